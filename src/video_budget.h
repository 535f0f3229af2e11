// video_budget.h - how much of a video job's memory each part may take.
//
// A 4K picture is 12 MB in YUV and 25 MB in RGB, and the parts of a job that
// hold frames (the decoder's threads, the queues between the stages, the
// temporal processor's window, libx264's threads and lookahead) each hold
// from a few to dozens of them: with the libraries' own defaults a 4K job
// took about 3 GB. Each part gets a budget in bytes, named below, and sizes
// its frame counts from the frame's size; at 720p and 1080p the budgets leave
// the counts as they were (on up to about 16 CPUs), except libx264's threads
// under a processor that sets the pace.
//
//   zv_x264_bounds b = zv_encoder_bounds(picture_bytes, av_cpu_count(), paced, "medium", "");
//   if (b.threads) ctx->thread_count = b.threads;
//   if (b.lookahead >= 0) av_dict_set_int(&opts, "rc-lookahead", b.lookahead, 0);
#ifndef ZV_VIDEO_BUDGET_H
#define ZV_VIDEO_BUDGET_H

#include <cstddef>
#include <cstdint>

constexpr int64_t ZV_MIB = 1 << 20;
// B-frames between references in every output.
constexpr int ZV_MAX_B_FRAMES = 2;

// What libx264 may take under a processor that sets the job's pace (it runs
// networks, and 2 frame threads encode 4K faster than it cleans), and under
// one that does not (the pass-through: enough threads to keep pace with
// the ffmpeg tool).
constexpr int64_t ZV_ENCODER_BUDGET = 448 * ZV_MIB;
constexpr int64_t ZV_ENCODER_FAST_BUDGET = 1024 * ZV_MIB;
// libx264's memory in pictures' bytes, measured at 4K (peak RSS over
// threads 1..8 x lookahead 0..20, bench_video passthrough): each reference,
// B-frame and the frames in flight keep their half-pel planes (about 4
// pictures each), a frame thread about 6 pictures, a lookahead frame 2.
constexpr int ZV_X264_REF_PICTURES = 4;
constexpr int ZV_X264_THREAD_PICTURES = 6;
constexpr int ZV_X264_LOOKAHEAD_PICTURES = 2;

// The decoder's frame threads each hold a picture (3 threads decode 4K at
// about 60 fps, three times the pass-through's pace). Under a processor that
// sets the pace (a 4K job cleans 2 frames a second, one thread decodes 40),
// the decoder need only keep ahead of it: fewer threads, at least one.
constexpr int64_t ZV_DECODER_BUDGET = 48 * ZV_MIB;
constexpr int64_t ZV_DECODER_PACED_BUDGET = 16 * ZV_MIB;
// Each queue between the stages: at most this many bytes of frames, and at
// most ZV_QUEUE_FRAMES frames (a few give every stage work at hand).
constexpr int64_t ZV_QUEUE_BUDGET = 48 * ZV_MIB;
constexpr int ZV_QUEUE_FRAMES = 4;
// A frame of at least this many bytes (a 4K picture alone is 11.9 MiB; a
// 1080p frame with its RGB 8.9 MiB) goes through a queue alone: a 4K job's
// processor cleans 2-3 frames a second, and one frame at hand keeps the
// writer busy, while each more held in the writer's queue is a picture
// beside the window's at the job's peak.
constexpr int64_t ZV_QUEUE_ALONE_BYTES = 10 * ZV_MIB;

// The temporal processor's window: its frames' RGB (their pictures, which
// travel with them to the writer, take half as much again).
constexpr int64_t ZV_WINDOW_BUDGET = 256 * ZV_MIB;

// The frame buffers a job's pool keeps for reuse (video.h): at most
// ZV_POOL_IDLE, and no more bytes than this (one frame at least).
constexpr int64_t ZV_POOL_BUDGET = 32 * ZV_MIB;

// Frames of at least this many bytes (a 4K frame with its picture; a 1080p
// one is 9 MB) return malloc's free pages to the system once written.
constexpr int64_t ZV_TRIM_FRAME_BYTES = 16 * ZV_MIB;

// Slices of one frame encoded at once where frame threads do not fit
// (sliced threads): more cost compression for little speed.
constexpr int ZV_X264_MAX_SLICES = 8;

// libx264 settings. threads 0: libx264's own count; lookahead -1: the
// preset's; sync_lookahead -1: libx264's (a frame thread's worth of whole
// pictures buffered for the lookahead's thread), 0: the lookahead runs on
// the encoding threads. sliced: `threads` encode slices of one frame at a
// time (one frame in flight) instead of a frame each.
struct zv_x264_bounds {
    int threads = 0;
    int lookahead = -1;
    int sync_lookahead = -1;
    bool sliced = false;
    int refs = -1;          // reference frames; -1: the preset's
    bool b_pyramid = true;  // false: no B-frame is a reference
};

// For pictures of `picture_bytes` (one frame in the encoder's pixel format)
// on `cpus` CPUs with the given preset and tune (libx264's names), `paced`
// by the processor or not: the defaults when they fit the budget, else,
// paced, fewer threads (at least 2) and then a shorter lookahead, not paced,
// a shorter lookahead and then fewer threads (the lookahead at least 8 and
// never longer than the preset's); paced and cut, no buffer for the
// lookahead's thread either (it only lets that thread run ahead). Paced,
// where even the least frame threads do not fit (4K), sliced threads: the
// memory of one frame thread at about the speed of several, a lookahead of
// 4, at most 2 reference frames and no B-frame kept as a reference.
zv_x264_bounds zv_encoder_bounds(int64_t picture_bytes, int cpus, bool paced, const char *preset,
                                 const char *tune);
// Pictures' bytes libx264 holds with these settings (the estimate above).
int zv_encoder_pictures(const zv_x264_bounds &b, int cpus, const char *preset, const char *tune);

// Decoder threads (0: FFmpeg's one per CPU) for pictures of that size,
// `paced` by the processor or not.
int zv_decoder_threads(int64_t picture_bytes, int cpus, bool paced);

// A frame's weight in a queue of capacity ZV_QUEUE_BUDGET: its bytes, and at
// least a ZV_QUEUE_FRAMES-th of the capacity; from ZV_QUEUE_ALONE_BYTES on,
// all of the capacity but that share (no second frame fits beside it).
size_t zv_queue_weight(size_t frame_bytes);

#endif  // ZV_VIDEO_BUDGET_H
