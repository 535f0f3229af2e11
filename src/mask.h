// mask.h - which pixels of a frame belong to a rendered subtitle.
//
// The detector marks a shrunk core of each text line. Two pure steps turn
// that into what must be removed:
//
//   zv_grow_box      grows a core's box back to the text's full extent, by
//                    offset = area x ratio / perimeter of the box (the
//                    detector's training shrank the regions by that rule).
//   zv_subtitle_mask marks, inside every grown box, the subtitle's own pixels:
//                    glyphs of any colour with their outline, anti-aliased
//                    edges and shadow, found by keying the box's colours
//                    against its surroundings and keeping what connects to the
//                    detector's core; an outline too dark to key against a
//                    dark picture is measured as a ring around the glyph
//                    fill, a shadow by its offset; an opaque box is marked
//                    whole. Where the strokes cannot be told from the
//                    background, a confident, line-shaped box is marked as
//                    its rectangle and anything
//                    else only where the map reaches the threshold (textures
//                    that fool the detector are not widened). The result is
//                    widened by `radius` (the inpaint_radius option).
//
// Both are safe to call from several threads with separate outputs. OpenCV
// does the image work; its exceptions stop at these functions.
#ifndef ZV_MASK_H
#define ZV_MASK_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "detect.h"
#include "inpaint.h"

// Offset ratio of the detector's standard post-processing.
constexpr float ZV_GROW_RATIO = 1.5f;

// One detected component: its bounding box in image pixels (x1, y1 exclusive).
struct zv_component {
    int32_t x0, y0, x1, y1;
};

// The component's box grown on every side by area x ratio / perimeter of the
// box, clipped to the W x H image. conf is left 0.
zv_box zv_grow_box(const zv_component &c, float ratio, int W, int H);

// Full-frame mask (W x H bytes, 0/1) of the subtitle pixels inside the
// detection's (grown) boxes, widened by the options' radius, and only in the
// band's rows. The detection's map is stretched over the frame; rgb has
// `stride` bytes per row. 0, or -1 with the reason in err.
int zv_subtitle_mask(const uint8_t *rgb, int W, int H, size_t stride, const zv_detection &d,
                     const zv_options &opt, const zv_rows &band, uint8_t *mask, char *err,
                     size_t errsz);

// Undoes translucent background boxes around the detection's (grown) boxes in
// place: where a box's four edges darken the picture alike (only where the
// picture is bright enough to show it: an edge may run over black), its
// colour and opacity are fitted across the edges, and when that blend explains
// most edge pixels it is inverted, so the picture under it comes back instead
// of being filled. Call before the mask.
// The number of boxes undone, or -1 with the reason in err.
int zv_unveil_boxes(uint8_t *rgb, int W, int H, size_t stride, const zv_detection &d, char *err,
                    size_t errsz);

// ---- crops (inpaint.cpp) ------------------------------------------------------

enum { ZV_MAX_TILES = 8 };

// The squares that cover a region: one centred square as zv_crop_square gives
// when the region fits in it, else squares overlapping by a quarter side,
// spread evenly over the region's whole length (at most cap). When only the
// length outruns that square, the squares are as many as its side needs but
// shrunk to the least side that still covers the region: a subtitle line is
// seen larger on the grid, and the squares overlap no more than they must.
// 0 when the region gives no square of at least ZV_MIN_CROP pixels.
int zv_crop_tiles(const zv_region *r, int W, int H, zv_crop *out, int cap);

#endif  // ZV_MASK_H
