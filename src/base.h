// base.h - what every subsystem shares: malloc-backed buffers, the message
// convention, boxes, tensor shapes, the options and the job controls.
//
// Nothing here reads or writes engine state: routines below the library
// interface get their networks, options, scratch and an error buffer as
// arguments, so several frames can be worked on at once on different threads.
#ifndef ZV_BASE_H
#define ZV_BASE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// ---- heap buffers -------------------------------------------------------------

// Working buffers come from malloc, so a failed allocation is a null pointer
// (reported by the caller), never an exception.
struct zv_free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, zv_free_deleter>;

template <typename T>
heap_ptr<T> heap_alloc(size_t count) {
    return heap_ptr<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

// printf-style into a caller's buffer, cut to its size; nothing when buf is NULL or size 0.
void zv_format(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Result codes of jobs and stages.
enum { ZV_OK = 0, ZV_FAILED = -1, ZV_CANCELLED = -2 };

// Size of the message buffers the layers hand down.
constexpr size_t ZV_ERR_SIZE = 1024;

// ---- names and defaults, defined once -------------------------------------------

constexpr float ZV_DEFAULT_THRESHOLD = 0.3f;
constexpr int ZV_DEFAULT_RADIUS = 2;
// Frames decoded from a video file carry the codec's ringing a little past the
// burned-in text: their mask grows by this much more than the radius.
constexpr int ZV_VIDEO_RADIUS_MARGIN = 2;
// The same defaults as the CLI prints them.
constexpr int ZV_MAX_RADIUS = 128;
#define ZV_DEFAULT_THRESHOLD_TEXT "0.3"
#define ZV_DEFAULT_RADIUS_TEXT "2"
#define ZV_DETECT_FILE "ch_PP-OCRv4_det_infer.onnx"
#define ZV_FILL_FILE "lama_fp32.onnx"
#define ZV_RECOGNIZE_FILE "ch_PP-OCRv4_rec_infer.onnx"
#define ZV_RECOGNIZE_KEYS_FILE "ppocr_keys_v1.txt"  // the recogniser's character list
// Recognition confidence a box needs to be removed as text (measured on
// subtitled and clean textured photos: bench/subtitles/photos.py).
constexpr float ZV_DEFAULT_CONFIRM = 0.75f;
// A video's detector sees every n-th frame and the frames where cues change
// (1: every frame).
constexpr int ZV_DEFAULT_DETECT_EVERY = 8;
#define ZV_DEFAULT_DETECT_EVERY_TEXT "8"
constexpr int ZV_MAX_DETECT_EVERY = 32;

// ---- shared records -------------------------------------------------------------

struct zv_box {
    int32_t x, y, w, h;
    float conf;
};

// Dimensions of a rank-4 tensor: batch, channels, height, width.
struct tensor_shape {
    int64_t d[4];
};

// Largest image or video frame accepted, unless an option raises it.
constexpr int32_t ZV_DEFAULT_MAX_SIDE = 16384;
constexpr int64_t ZV_DEFAULT_MAX_PIXELS = 128000000;

// How a video job encodes its picture.
constexpr int ZV_DEFAULT_CRF = 18;
#define ZV_DEFAULT_CRF_TEXT "18"
#define ZV_DEFAULT_PRESET "medium"
constexpr int64_t ZV_BITRATE_MATCH = -1;  // follow the input's bit rate
struct zv_encode_settings {
    int32_t crf = ZV_DEFAULT_CRF;      // used when bitrate is 0
    char preset[16] = ZV_DEFAULT_PRESET;
    char tune[16] = "";                // none
    int64_t bitrate = 0;               // bits/s; 0: constant quality; ZV_BITRATE_MATCH
};

// What the routines below the interface read of the engine's options.
struct zv_options {
    float threshold = ZV_DEFAULT_THRESHOLD;
    int32_t inpaint_radius = ZV_DEFAULT_RADIUS;
    int32_t max_side = ZV_DEFAULT_MAX_SIDE;
    int64_t max_pixels = ZV_DEFAULT_MAX_PIXELS;
    bool temporal = true;  // video jobs clean each frame from its neighbours (else on its own)
    int32_t detect_every = ZV_DEFAULT_DETECT_EVERY;  // temporal video jobs' detection schedule
    // Video jobs decode, clean and encode different frames at once on threads
    // of their own (else one stage after the other on the caller's thread,
    // with a one-thread decoder).
    bool pipeline = true;
    // With a recognition network: remove only boxes that read as text.
    bool confirm = true;
    float confirm_threshold = ZV_DEFAULT_CONFIRM;
    zv_encode_settings video;
};

// Rows of a frame to clean. Inactive: the whole frame. Active with
// y0 >= y1: no row (a band too thin to hold a whole row cleans nothing).
struct zv_rows {
    bool active = false;
    int32_t y0 = 0;  // inclusive
    int32_t y1 = 0;  // exclusive
};

// Whether a row range [a, b) meets the rows.
inline bool zv_rows_meet(const zv_rows &r, int a, int b) {
    return !r.active || (a < r.y1 && r.y0 < b && r.y0 < r.y1);
}

// A band as the caller gives it: rows in pixels, or percent of the height.
struct zv_band {
    bool active = false;
    bool percent = false;
    int32_t start = 0;
    int32_t end = 0;
};

// The band's rows in a frame of `height` rows.
inline zv_rows zv_band_rows(const zv_band &b, int height) {
    zv_rows r;
    if (!b.active) return r;
    r.active = true;
    if (b.percent) {
        r.y0 = (int32_t)((int64_t)b.start * height / 100);
        r.y1 = (int32_t)((int64_t)b.end * height / 100);
    } else {
        r.y0 = b.start < 0 ? 0 : b.start > height ? height : b.start;
        r.y1 = b.end < 0 ? 0 : b.end > height ? height : b.end;
    }
    return r;
}

// Where a video job's time went (video.h); filled when the job returns.
struct zv_video_stats;

// A running job's link to its host: progress written by the job, cancel
// requested by any thread, and optionally its timings. Any may be null.
struct zv_job_control {
    std::atomic<int32_t> *progress = nullptr;
    const std::atomic<int32_t> *cancel = nullptr;
    zv_video_stats *stats = nullptr;
    bool cancelled() const { return cancel && cancel->load() != 0; }
    void report(int pct) const {
        if (progress) progress->store(pct);
    }
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "progress/cancel need lock-free atomics");

#endif  // ZV_BASE_H
