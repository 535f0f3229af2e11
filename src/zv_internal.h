// zv_internal.h - engine state and the types shared by the library's subsystems.
//
// One global engine `S` and one last-error text `errbuf` live in zorvane.cpp.
// Lower layers report failures printf-style into a caller-given buffer; the
// library interface turns those into the last-error text. Records that a
// routine fills are cleared by the caller and released with the matching
// free routine whatever the result.
#ifndef ZV_INTERNAL_H
#define ZV_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "zorvane.h"

// ---- heap buffers -------------------------------------------------------------

// Working buffers come from malloc, so a failed allocation is a null pointer
// (reported or skipped by the caller), never an exception.
struct zv_free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, zv_free_deleter>;

template <typename T>
heap_ptr<T> heap_alloc(size_t count) {
    return heap_ptr<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

// ---- model runtime (ort.cpp) ------------------------------------------------

struct OrtEnv;
struct OrtSession;

// One loaded network. An all-zero record means nothing is loaded.
struct ort_model {
    OrtSession *session;
    int32_t input_count;
    int32_t output_count;
    char input_names[4][256];
    char output_names[4][256];
    OrtEnv *env;
};

// Dimensions of a rank-4 tensor: batch, channels, height, width.
struct tensor_shape {
    int64_t d[4];
};

int ort_session_create(const char *path, ort_model *m, char *err, size_t errsz);
void ort_session_destroy(ort_model *m);
// Runs the network on caller-owned float buffers. out_shapes is read (presets)
// and written (actual shape); out_caps are the output buffers' capacities in floats.
int ort_session_run(ort_model *m, const float *const *inputs, const tensor_shape *in_shapes,
                    int n_in, float *const *outputs, tensor_shape *out_shapes,
                    const size_t *out_caps, int n_out, char *err, size_t errsz);

// ---- engine state (zorvane.cpp) ---------------------------------------------

struct zv_state {
    char model_dir[1024];
    ort_model det;
    ort_model lama;
    int32_t det_ready;
    int32_t lama_ready;
    float threshold;
    int32_t inpaint_radius;
    char device[16];
    std::atomic<int32_t> progress;          // written by the video job, read by any thread
    std::atomic<int32_t> cancel_requested;  // written by any thread, read by the video job
    int32_t video_running;
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "progress/cancel need lock-free atomics");

extern zv_state S;
extern char errbuf[2048];

// Gives every field of s its zero (the state of a process that never called init).
void zv_state_reset(zv_state *s);
void zv_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// printf-style into a caller's buffer, cut to its size; nothing when buf is NULL or size 0.
void zv_format(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- detection (detect.cpp) ---------------------------------------------------

struct zv_box {
    int32_t x, y, w, h;
    float conf;
};

struct zv_detection {
    float *prob;  // map_w x map_h, row-major, values in [0, 1]
    int32_t map_w;
    int32_t map_h;
    int32_t count;
    zv_box *boxes;  // room for ZV_MAX_BOXES
};

enum { ZV_MAX_BOXES = 64 };

int zv_detect_run(const uint8_t *rgb, int width, int height, zv_detection *d, char *err,
                  size_t errsz);
void zv_detection_free(zv_detection *d);

// Stages of zv_detect_run, exposed for tests and benchmarks.
void zv_network_size(int width, int height, int *wn, int *hn);
// Fills `tensor` (3 x hn x wn, planar RGB, values in [-1, 1]) from the image.
void zv_detect_prepare(const uint8_t *rgb, int width, int height, int wn, int hn, float *tensor);
// Post-processing: takes ownership of `map` (wn x hn, clamped), fills d. 0 or -1 ("oom").
int zv_detect_boxes(float *map, int wn, int hn, int width, int height, float threshold,
                    zv_detection *d, char *err, size_t errsz);
// Merges overlapping boxes in place (the last step of zv_detect_boxes).
void zv_merge_boxes(zv_box *boxes, int32_t *count);

// ---- inpainting (inpaint.cpp) -------------------------------------------------

struct zv_region {
    int32_t x0, y0, x1, y1;  // x0, y0 inclusive; x1, y1 exclusive
};

struct zv_crop {
    int32_t left, top, side;
};

enum { ZV_NET = 512, ZV_MAX_WORK_REGIONS = 48, ZV_MAX_REGIONS = 12 };

// The four per-crop buffers, side x side pixels each: pixels and result are RGB8,
// mask (0/1) and blend (feathered mask, 0..255) one byte per pixel. The result
// is written only in the rows where the blend mask blends.
struct zv_crop_buffers {
    uint8_t *pixels;
    uint8_t *mask;
    uint8_t *result;
    uint8_t *blend;
};

void resize_rgb(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh);
int sample_u8_bilinear(const uint8_t *plane, int width, int height, float x, float y);
int zv_plan_regions(const zv_box *boxes, int count, int W, int H, int band_y0, int band_y1,
                    zv_region regions[ZV_MAX_WORK_REGIONS]);
// False when the region cannot give a crop of at least 16 pixels.
bool zv_crop_square(const zv_region *r, int W, int H, zv_crop *out);
bool zv_build_crop_mask(const zv_detection *d, int W, int H, const zv_crop *c, uint8_t *mask);
void zv_inpaint_crop(uint8_t *frame, int W, const zv_crop *c, zv_crop_buffers *b,
                     float *image_t, float *mask_t, float *out_t);
void zv_inpaint_frame(uint8_t *frame, int W, int H, const zv_detection *d, int band_y0,
                      int band_y1);

// Stages of zv_inpaint_crop, exposed for tests and benchmarks.
// resize_rgb's arithmetic on a one-channel plane.
void zv_resize_plane(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh);
// resize_rgb writing only the destination rows whose flag is set (all when null).
void zv_resize_rgb_rows(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh,
                        const uint8_t *rows);
// The crop mask sampled onto the 512 grid, sample x 255 kept to its low byte.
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
void zv_blend_crop(uint8_t *frame, int W, const zv_crop *c, const uint8_t *result,
                   const uint8_t *blend, const uint8_t *rows);

// ---- image files (image.cpp; the full record and its options are in image.h) -----

// RGB8 conveniences over zv_load_image / zv_save_image with default limits:
// the first frame, upright, alpha dropped; the result is malloc'd.
uint8_t *zv_load_image(const char *path, int *width, int *height, char *err, size_t errsz);
int zv_save_image(const char *path, const uint8_t *rgb, int width, int height, char *err,
                  size_t errsz);

// ---- video pipeline (video.cpp) -----------------------------------------------

// Per-frame callback: 0 go on, -2 stop as cancelled, anything else fails the run.
typedef int (*frame_fn)(uint8_t *rgb, int width, int height, void *user);

int zv_process_video_pct(const char *input_path, const char *output_path, frame_fn callback,
                         void *user);

// ---- library interface (zorvane.cpp) -----------------------------------------

struct zv_band {
    int32_t y_start_pct;
    int32_t y_end_pct;  // 0: whole frame
};

int zv_process_frame_rgb(uint8_t *rgb, int width, int height, int band_y0, int band_y1);
// The band as rows (first inclusive, end exclusive); (0, 0) is the whole frame.
void zv_band_rows(const zv_band *band, int height, int *y0, int *y1);
int frame_cb(uint8_t *rgb, int width, int height, void *user);
int run_video(const char *input_path, const char *output_path, int y_start_pct, int y_end_pct);

#endif  // ZV_INTERNAL_H
