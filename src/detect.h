// detect.h - text detection: image -> network input, the detector run,
// probability map -> filtered and merged text boxes.
#ifndef ZV_DETECT_H
#define ZV_DETECT_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "model.h"

struct zv_detection {
    float *prob;  // map_w x map_h, row-major, values in [0, 1]
    int32_t map_w;
    int32_t map_h;
    int32_t count;
    zv_box *boxes;  // room for ZV_MAX_BOXES
};

enum {
    ZV_MAX_BOXES = 64,          // boxes kept per frame, the most confident first
    ZV_DETECT_MAX_SIDE = 960,   // the network's input is scaled to fit this side
    ZV_DETECT_ALIGN = 32,       // and its sides rounded up to this multiple
    ZV_MIN_IMAGE_SIDE = 8,
    ZV_DETECT_BAND_MARGIN = 32,  // network rows seen above and below a band
};

// Runs the detector on an RGB image with the given row stride (bytes). With
// an active band, only boxes that meet its rows count towards the cap.
int zv_detect_run(const zv_net &det, const zv_options &opt, const uint8_t *rgb, int width,
                  int height, size_t stride, const zv_rows &band, zv_detection *d, char *err,
                  size_t errsz);
void zv_detection_free(zv_detection *d);

// Stages of zv_detect_run, exposed for tests and benchmarks.
void zv_network_size(int width, int height, int *wn, int *hn);
// Fills `tensor` (3 x hn x wn, planar RGB, values in [-1, 1]) from the image,
// corners on corners. 0, or -1 when OpenCV fails (no memory).
int zv_detect_prepare(const uint8_t *rgb, int width, int height, size_t stride, int wn, int hn,
                      float *tensor);
// Rows [r0, r1) of that input (tensor: 3 x (r1 - r0) x wn).
int zv_detect_prepare_rows(const uint8_t *rgb, int width, int height, size_t stride, int wn,
                           int hn, int r0, int r1, float *tensor);
// The network rows [r0, r1) a band's detection runs on: the band's and a
// margin, a whole number of ZV_DETECT_ALIGN rows; all hn without a band.
void zv_detect_band_rows(const zv_rows &band, int height, int hn, int *r0, int *r1);
// Post-processing: takes ownership of `map` (wn x hn, clamped), fills d. 0 or -1 ("oom").
int zv_detect_boxes(float *map, int wn, int hn, int width, int height, float threshold,
                    const zv_rows &band, zv_detection *d, char *err, size_t errsz);
// Merges overlapping boxes in place (the last step of zv_detect_boxes).
void zv_merge_boxes(zv_box *boxes, int32_t *count);

#endif  // ZV_DETECT_H
