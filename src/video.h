// video.h - the video job: a reader that decodes the input into owned RGB
// frames, a processor that cleans them (it may hold several before it gives
// any back), and a writer that encodes H.264 and muxes MP4 with the first
// audio stream copied.
//
// The job writes to a temporary file beside the output and renames it into
// place only when complete: a failed or cancelled job leaves the output path
// as it found it.
#ifndef ZV_VIDEO_H
#define ZV_VIDEO_H

#include <cstddef>
#include <cstdint>

#include "base.h"

// One decoded frame, RGB24, `height` rows of `stride` bytes.
struct zv_frame {
    heap_ptr<uint8_t> rgb;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    int64_t pts = 0;    // in the input stream's time base
    int64_t index = 0;  // 0, 1, ... in decoding order
};

// Gives f a buffer for w x h pixels (with the slack swscale's SIMD reads need).
int zv_frame_alloc(zv_frame *f, int w, int h);

// Where a processor hands its cleaned frames, in input order.
struct zv_frame_sink {
    int (*put)(void *self, zv_frame &&f, char *err, size_t errsz);
    void *self;
};

// A stage that receives every decoded frame and gives each back once, in
// order, possibly later. Returns 0, -1 (failed, reason in err) or -2 (cancelled).
struct zv_processor {
    // Takes one frame; may hand earlier (or this) frames to `out`.
    int (*push)(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz);
    // End of input: hands every frame still held to `out`.
    int (*finish)(void *self, const zv_frame_sink &out, char *err, size_t errsz);
    void *self;
};

// Hands each frame straight on.
zv_processor zv_passthrough_processor();

// Decodes input_path, runs every frame through p, writes output_path.
// 0, -1 with the reason in err, or -2 when ctl asked to cancel.
int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_job_control &ctl, char *err, size_t errsz);

// ---- decoding only (subtitle reading) ----------------------------------------------

// The input's video stream: frame times are (pts - start_pts) * time_base seconds.
struct zv_video_info {
    int width = 0, height = 0;
    int64_t time_base_num = 0, time_base_den = 1;
    int64_t start_pts = 0;
    double fps = 0.0;
};

// Opens the input only to describe its video stream. 0 or -1.
int zv_probe_video(const char *input_path, zv_video_info *info, char *err, size_t errsz);
// Decodes input_path and runs every frame through p; what p hands on is
// dropped. No output. 0, -1, or -2 when ctl asked to cancel.
int zv_decode_video(const char *input_path, const zv_processor &p, const zv_job_control &ctl,
                    char *err, size_t errsz);

#endif  // ZV_VIDEO_H
