// video_budget.h - how much of a video job's memory each part may take.
//
// A 4K picture is 12 MB in YUV and 25 MB in RGB, and the parts of a job that
// hold frames (the decoder's threads, the queues between the stages, the
// temporal processor's window, libx264's threads and lookahead) each hold
// from a few to dozens of them: with the libraries' own defaults a 4K job
// took about 3 GB. Each part gets a budget in bytes, named below, and sizes
// its frame count from the frame's size: at 1080p and below every budget
// leaves the defaults as they are (on up to about 16 CPUs), above it the
// frame counts shrink.
//
//   zv_x264_bounds b = zv_encoder_bounds(picture_bytes, av_cpu_count(), "medium", "");
//   if (b.threads) ctx->thread_count = b.threads;
//   if (b.lookahead >= 0) av_dict_set_int(&opts, "rc-lookahead", b.lookahead, 0);
#ifndef ZV_VIDEO_BUDGET_H
#define ZV_VIDEO_BUDGET_H

#include <cstddef>
#include <cstdint>

constexpr int64_t ZV_MIB = 1 << 20;
// B-frames between references in every output.
constexpr int ZV_MAX_B_FRAMES = 2;
// What libx264's frames may take: its frame threads, lookahead, B-frames and
// references each hold about two pictures' bytes (the picture and its
// analysis planes; measured at 4K with /usr/bin/time and heaptrack).
constexpr int64_t ZV_ENCODER_BUDGET = 512 * ZV_MIB;
constexpr int ZV_X264_FRAME_COST = 2;  // pictures' bytes a frame held by libx264 takes
// The decoder's frame threads each hold a picture.
constexpr int64_t ZV_DECODER_BUDGET = 96 * ZV_MIB;
// Each queue between the stages: at most this many bytes of frames, and at
// most ZV_QUEUE_FRAMES frames (a few give every stage work at hand).
constexpr int64_t ZV_QUEUE_BUDGET = 80 * ZV_MIB;
constexpr int ZV_QUEUE_FRAMES = 4;
// The temporal processor's window of frames (RGB and picture each).
constexpr int64_t ZV_WINDOW_BUDGET = 320 * ZV_MIB;

// libx264 settings within the budget. threads 0: libx264's own count;
// lookahead -1: the preset's.
struct zv_x264_bounds {
    int threads = 0;
    int lookahead = -1;
};

// For pictures of `picture_bytes` (one decoded frame in the encoder's pixel
// format) on `cpus` CPUs with the given preset and tune (libx264's names).
// The lookahead is only ever lowered from the preset's.
zv_x264_bounds zv_encoder_bounds(int64_t picture_bytes, int cpus, const char *preset,
                                 const char *tune);
// Frames libx264 holds with these settings (an estimate, for the budget).
int zv_encoder_frames(const zv_x264_bounds &b, int cpus, const char *preset, const char *tune);

// Decoder threads (0: FFmpeg's one per CPU) for pictures of that size.
int zv_decoder_threads(int64_t picture_bytes, int cpus);

// A frame's weight in a queue of capacity ZV_QUEUE_BUDGET: its bytes, and at
// least a ZV_QUEUE_FRAMES-th of the capacity.
size_t zv_queue_weight(size_t frame_bytes);

#endif  // ZV_VIDEO_BUDGET_H
