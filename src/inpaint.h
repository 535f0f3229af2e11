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

// The per-crop buffers: the result of side x side pixels (RGBA8, alpha the
// blend weight 0..255), written only inside the rectangle blended; the grid's
// RGBA8 image (512 x 512 x 4 bytes) and mask byte plane (512 x 512).
struct zv_crop_buffers {
    uint8_t *result;
    uint8_t *grid_rgba;
    uint8_t *grid_mask;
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
// (a failed run, a wrong output, no memory, an OpenCV error).
int zv_fill_masked(const zv_net &fill, const zv_options &opt, uint8_t *frame, int W, int H,
                   size_t stride, const uint8_t *mask, const zv_rows &band, char *err,
                   size_t errsz);

// One crop through the network and back into the frame, within the band's
// rows; the crop's pixels are read in place, its mask (0/1 bytes, side x side,
// mask_stride bytes a row) from `mask`.
// Throws what OpenCV throws.
int zv_inpaint_crop(const zv_net &fill, uint8_t *frame, size_t stride, const uint8_t *mask,
                    size_t mask_stride, const zv_crop *c, const zv_crop_buffers &b,
                    const zv_fill_tensors &t, const zv_rows &band, char *err, size_t errsz);

// Stages of zv_inpaint_crop, exposed for tests and benchmarks. They throw
// what OpenCV throws.
// Corner-aligned bilinear resampling of a byte image (1 to 4 channels):
// dst(x, y) = src(x (sw - 1) / (dw - 1), y (sh - 1) / (dh - 1)), corners on
// corners; only the destination rectangle `area` is written (all when null).
void zv_resample(const uint8_t *src, int sw, int sh, size_t sstride, int channels, uint8_t *dst,
                 int dw, int dh, size_t dstride, const zv_region *area);
// The crop mask (0/1) sampled onto the 512 grid at the grid's pixel centres,
// bilinear: 255 wherever the sample is above 0 (a cell any masked pixel
// reaches), else 0; past the edge the edge's value.
void zv_network_mask(const uint8_t *mask, int side, size_t stride, uint8_t *net);
// The crop pixels (RGB8) resampled to the grid (kept in grid_rgb) and stored
// as the planar image tensor, byte / 255.
void zv_image_tensor(const uint8_t *pixels, int side, size_t stride, float *image_t,
                     uint8_t *grid_rgb);
// Network mask bytes to the mask tensor, byte / 255.
void zv_mask_tensor(const uint8_t *net, float *mask_t);
// Planar 3 x 512 x 512 output (0..255 scale) to interleaved RGB8, clamped,
// rounded, NaN -> 0, inside the grid rectangle `area` (all when null). NaNs
// in `out` are replaced there.
void zv_output_to_rgb(float *out, uint8_t *rgb, const zv_region *area);
// The same to interleaved RGBA8, alpha from the 512 x 512 plane `alpha`.
void zv_output_to_rgba(float *out, const uint8_t *alpha, uint8_t *rgba, const zv_region *area);
// Two 3 x 3 box-mean passes over a 512 x 512 plane, edges replicated, never
// below the plane's own value: the edge fades outwards only.
void zv_feather(uint8_t *plane);
// The crop rectangle in which the feathered grid mask, resampled to the crop,
// can be non-zero; false when the mask is empty.
bool zv_blend_area(const uint8_t *feather, int side, zv_region *area);
// The grid cells that resampling the crop rectangle `area` reads, with a margin.
zv_region zv_grid_area(const zv_region &area, int side);
// Blends the crop result (RGBA8, side x side) into the frame by its alpha
// (weights under 0.02 leave the frame alone), inside the crop rectangle
// `area` (all when null).
void zv_blend_crop(uint8_t *frame, size_t stride, const zv_crop *c, const uint8_t *result,
                   const zv_region *area);

#endif  // ZV_INPAINT_H
