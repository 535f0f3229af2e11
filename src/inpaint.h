// inpaint.h - the removal mask from a detection, and the spatial fill: masked
// areas to square crops, the 512 x 512 fill-network run, feathering and
// blending back into the frame.
//
// Every routine takes the network, the options and the buffers it needs as
// arguments; none keeps state, so frames may be filled on several threads at
// once (one zv_net serves them all).
#ifndef ZV_INPAINT_H
#define ZV_INPAINT_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "detect.h"
#include "model.h"

struct zv_region {
    int32_t x0, y0, x1, y1;  // x0, y0 inclusive; x1, y1 exclusive
};

struct zv_crop {
    int32_t left, top, side;
};

enum {
    ZV_NET = 512,              // the fill network's square input side
    ZV_MAX_WORK_REGIONS = 48,  // regions planned per frame
    ZV_MAX_REGIONS = 12,       // of which this many are filled
    ZV_MIN_CROP = 16,          // a crop needs at least this side
    ZV_PAD_GROWN = 24,         // context around a region when the mask is grown (radius > 0)
    ZV_PAD_TIGHT = 8,          // and when it is not
    ZV_MERGE_OVERLAP = 16,     // regions overlapping by more than this on both axes merge
};

// The context around each region for these options.
inline int zv_region_pad(const zv_options &opt) {
    return opt.inpaint_radius > 0 ? ZV_PAD_GROWN : ZV_PAD_TIGHT;
}

// The four per-crop buffers, side x side pixels each: pixels and result are RGB8,
// mask (0/1) and blend (feathered mask, 0..255) one byte per pixel. The result
// is written only in the rows where the blend mask blends.
struct zv_crop_buffers {
    uint8_t *pixels;
    uint8_t *mask;
    uint8_t *result;
    uint8_t *blend;
};

// The three 512-grid tensors of one fill run.
struct zv_fill_tensors {
    float *image;  // 3 x 512 x 512
    float *mask;   // 512 x 512
    float *out;    // 3 x 512 x 512
};

// Boxes grown by `pad`, clipped to the band's rows, merged where they overlap.
int zv_plan_regions(const zv_box *boxes, int count, int W, int H, int pad, const zv_rows &band,
                    zv_region regions[ZV_MAX_WORK_REGIONS]);
// False when the region cannot give a crop of at least ZV_MIN_CROP pixels.
bool zv_crop_square(const zv_region *r, int W, int H, zv_crop *out);
// The removal mask of one crop (0/1, side x side): map cells at or above the
// threshold and the boxes, both grown by the radius.
bool zv_build_crop_mask(const zv_detection &d, const zv_options &opt, int W, int H,
                        const zv_crop *c, uint8_t *mask);

// The removal mask of a frame (W x H bytes, 0/1): the crop masks of the
// regions the boxes plan, within the band's rows only.
int zv_build_mask(const zv_detection &d, const zv_options &opt, int W, int H, const zv_rows &band,
                  uint8_t *mask, char *err, size_t errsz);
// Regions to fill: the masked areas grown by `pad`, merged where they overlap.
int zv_mask_regions(const uint8_t *mask, int W, int H, int pad,
                    zv_region regions[ZV_MAX_WORK_REGIONS]);
// Fills the masked pixels of an RGB frame (row stride in bytes) with the fill
// network; rows outside the band are never written. 0, or -1 with the reason
// (a failed run, a wrong output, no memory).
int zv_fill_masked(const zv_net &fill, const zv_options &opt, uint8_t *frame, int W, int H,
                   size_t stride, const uint8_t *mask, const zv_rows &band, char *err,
                   size_t errsz);

// One crop through the network and back into the frame, within the band's rows.
int zv_inpaint_crop(const zv_net &fill, uint8_t *frame, size_t stride, const zv_crop *c,
                    zv_crop_buffers *b, const zv_fill_tensors &t, const zv_rows &band, char *err,
                    size_t errsz);

// Stages of zv_inpaint_crop, exposed for tests and benchmarks.
// resize_rgb's arithmetic on a one-channel plane.
void zv_resize_plane(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh);
// resize_rgb writing only the destination rows whose flag is set (all when null).
void zv_resize_rgb_rows(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh,
                        const uint8_t *rows);
// The crop mask sampled onto the 512 grid: 255 where the rounded sample is 1
// or more (extrapolation past the edge clamps, never wraps), else 0.
void zv_network_mask(const uint8_t *mask, int side, uint8_t *net);
// The crop pixels (RGB8, side x side) rescaled by resize_rgb to 512 x 512 and
// stored as the planar image tensor, byte / 255.
void zv_image_tensor(const uint8_t *pixels, int side, float *image_t);
// Network mask bytes to the mask tensor, byte / 255.
void zv_mask_tensor(const uint8_t *net, float *mask_t);
// Planar 3 x 512 x 512 output (0..255 scale) to interleaved RGB8, clamped, NaN -> 0;
// only the rows whose flag is set (all when `rows` is null).
void zv_output_to_rgb(const float *out, uint8_t *rgb, const uint8_t *rows);
// Two 3 x 3 box-mean passes over a 512 x 512 plane; scratch holds 512 x 512 values.
void zv_feather(uint8_t *plane, uint16_t *scratch);
// Flags the crop rows in which the blend mask blends anything (alpha >= 0.02);
// false when none does.
bool zv_blend_rows(const uint8_t *blend, int side, uint8_t *rows);
// The 512-grid rows that resizing the flagged crop rows reads.
void zv_network_rows(const uint8_t *rows, int side, uint8_t net_rows[ZV_NET]);
// Blends the crop result into the frame by the crop's one-channel blend mask,
// in the flagged rows only (all rows when `rows` is null).
void zv_blend_crop(uint8_t *frame, size_t stride, const zv_crop *c, const uint8_t *result,
                   const uint8_t *blend, const uint8_t *rows);

#endif  // ZV_INPAINT_H
