// video.h - the video job: a reader that decodes the input into owned RGB
// frames, a processor that cleans them (it may hold several before it gives
// any back), and a writer that encodes H.264 into the container the output's
// extension names (.mp4/.m4v/.mov: MP4/MOV, .mkv: Matroska) with every other
// stream kept (video_tracks.h).
//
// The picture keeps the input's size, bit depth and chroma layout (where
// H.264 has them), colour tags, aspect, rotation and HDR metadata. Each frame
// carries its decoded picture beside the RGB copy; the writer converts back
// from RGB only the rows the processor changed, and in those only the pixels
// it changed (planar layouts), so the rest of the picture is encoded from
// the decoder's own pixels.
//
// The job writes to a temporary file beside the output and renames it into
// place only when complete: a failed or cancelled job leaves the output path
// as it found it.
//
// Threads (opt.pipeline, the default): the reader runs on a thread of its
// own, the writer on another, the processor on the caller's thread, with
// bounded queues between them, so decoding, cleaning and encoding of
// different frames overlap while memory stays bounded. The first failure
// (or a cancel) stops every stage; both threads are joined before the job
// returns. Frames reach the processor and the writer in decoding order;
// packets of the other streams go from the reader to the writer in the
// order they were read. Without opt.pipeline the three stages take turns on
// the caller's thread.
#ifndef ZV_VIDEO_H
#define ZV_VIDEO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base.h"

// The decoded picture a frame came from (the reader's, opaque to processors).
struct zv_frame_source;
struct zv_source_deleter {
    void operator()(zv_frame_source *s) const;
};

// A frame's RGB buffer: malloc'd, or lent by a job's frame pool (below),
// to which it goes back when released.
struct zv_frame_pool;
struct zv_rgb_deleter {
    std::shared_ptr<zv_frame_pool> pool;  // null: malloc'd
    size_t bytes = 0;                     // of a pooled buffer
    zv_rgb_deleter() = default;
    zv_rgb_deleter(zv_free_deleter) {}  // so heap_alloc'd buffers can be assigned
    void operator()(uint8_t *p) const;
};
using zv_rgb_ptr = std::unique_ptr<uint8_t, zv_rgb_deleter>;

// One decoded frame, RGB24, `height` rows of `stride` bytes.
struct zv_frame {
    zv_rgb_ptr rgb;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    int64_t pts = 0;    // in the input stream's time base
    // Position in the input, 0, 1, ... in decoding order; a range job's
    // frames carry the numbers they have in the whole input.
    int64_t index = 0;
    // Moved along with the frame by processors that hand on the frame they
    // got; a frame without it is encoded whole from its RGB.
    std::unique_ptr<zv_frame_source, zv_source_deleter> source;
};

// Gives f a buffer for w x h pixels (with the slack swscale's SIMD reads need).
int zv_frame_alloc(zv_frame *f, int w, int h);

// ---- frame buffers of one job ------------------------------------------------------
//
// A 4K frame is 25 MB: freed from one thread and asked for on another, such
// buffers pile up in malloc's arenas, whose memory the process keeps. A job
// takes its frames from a pool of its own: buffers mapped from the system, of
// the size last asked for, up to `idle` of them kept for reuse, the others
// (and any of another size) given back at once. Thread-safe; buffers keep
// their pool alive, so they may outlive the job.
//
//   std::shared_ptr<zv_frame_pool> pool = zv_frame_pool_create(ZV_POOL_IDLE);
//   zv_frame f;  if (zv_frame_pool_alloc(pool, &f, w, h) != 0) fail();
constexpr int ZV_POOL_IDLE = 4;
std::shared_ptr<zv_frame_pool> zv_frame_pool_create(int idle);
int zv_frame_pool_alloc(const std::shared_ptr<zv_frame_pool> &pool, zv_frame *f, int w, int h);
// Buffers lent and not given back, and buffers kept for reuse.
int zv_frame_pool_lent(const zv_frame_pool &pool);
int zv_frame_pool_idle(const zv_frame_pool &pool);

// ---- RGB rows made on demand ---------------------------------------------------------
//
// A frame that carries its decoded picture need not hold all its RGB: a
// window of 4K frames keeps the pictures, and RGB only for the rows it
// reads. Rows [y0, y1) of the RGB are valid (all at first); the writer takes
// the others from the picture as it takes unchanged rows.

// Valid RGB rows of f (all, for a frame without its picture).
void zv_frame_rgb_rows(const zv_frame &f, int *y0, int *y1);
// Releases the memory of every RGB row outside [y0, y1) (within the valid
// rows); their contents are then undefined. Only a pooled frame with its
// picture gives memory back; 1 when f is one, else 0 (nothing changes).
int zv_frame_keep_rows(zv_frame *f, int y0, int y1);
// Makes rows [y0, y1) valid, converting from the picture the rows missing
// (and those between them and the valid ones), exactly as the reader did.
// 0, or -1 with the reason in err.
int zv_frame_need_rows(zv_frame *f, int y0, int y1, char *err, size_t errsz);
// Bytes a frame holds: its RGB rows and its picture.
size_t zv_frame_bytes(const zv_frame &f);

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
    // The processor, not the encoder, sets the job's pace (it runs networks):
    // the encoder then works on fewer threads and a shorter lookahead, which
    // hold many large frames (video_budget.h).
    bool sets_pace = false;
    // Optional: whether f shows text where the processor cleans: 1, 0, or -1
    // (reason in err). A processor whose output depends on the frames before
    // starts afresh at a frame without text; a range job asks this to begin
    // its context there. Called before the first push, never beside one.
    int (*shows_text)(void *self, const zv_frame &f, char *err, size_t errsz) = nullptr;
    // Optional: true when the processor makes the RGB rows of frames whose
    // RGB takes `rgb_bytes` and picture `picture_bytes` itself, as it reads
    // them (zv_frame_need_rows): the reader then hands such frames on with
    // their pictures and no valid rows, so a 4K frame waits in the queue
    // without its 25 MB of RGB. Called on the reader's thread, beside pushes.
    bool (*rgb_on_demand)(const void *self, int64_t rgb_bytes, int64_t picture_bytes) = nullptr;
};

// Hands each frame straight on.
zv_processor zv_passthrough_processor();

// Where a video job's time went: wall time, and the seconds each stage spent
// working (not waiting for its neighbours). Their shares of the wall time
// add up to more than 1 when the stages overlap.
struct zv_video_stats {
    double wall_s = 0;
    double read_s = 0;     // demux, decode, conversion to RGB
    double process_s = 0;  // the processor's push and finish
    double write_s = 0;    // conversion back, encoding, muxing
    int64_t frames = 0;    // written
    bool pipelined = false;
};

// The muxer for an output name, by its extension ("mp4", "mov", "matroska"),
// or null with the reason in err.
const char *zv_video_container(const char *output_path, char *err, size_t errsz);

// Decodes input_path, runs every frame through p, writes output_path.
// Sizes above opt's limits are refused before any frame is decoded; the
// picture is encoded with opt.video. What the output could not keep is
// appended to *warnings (may be null), one line each.
// 0, -1 with the reason in err, or -2 when ctl asked to cancel.
int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_options &opt, const zv_job_control &ctl, std::string *warnings,
                 char *err, size_t errsz);
// The same with the default options and no warnings.
int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_job_control &ctl, char *err, size_t errsz);

// ---- a part of the input, for jobs cut into segments -------------------------------

// The frames whose time (pts * time base of the video stream, in seconds)
// is in [start_s, end_s) are written, the first at time 0 and the others
// after it as in the input; `before` frames ahead of the range and `after`
// frames behind it go through the processor as context and are not
// written. Only the picture is written (the segments' audio is the whole
// input's, muxed in after they are joined). A frame belongs to the range
// whose start, rounded to the nearest pts, is at or before its pts, so
// ranges that meet at a time hold every frame once.
//
// A processor that answers shows_text gets a longer warm-up: its context
// starts `before` frames ahead of the last frame before the range that shows
// no text (found by asking it of every other frame, going back key frame
// by key frame), or at the start of the input when every frame before
// the range shows text, so the range sees the history the whole-input run
// has. When no such frame is within `warmup_s` of the start, the context is
// the usual one.
constexpr double ZV_RANGE_WARMUP_S = 30.0;
struct zv_video_range {
    double start_s = 0.0;
    double end_s = -1.0;  // < 0: to the end of the input
    int before = 0;
    int after = 0;
    double warmup_s = ZV_RANGE_WARMUP_S;  // <= 0: no warm-up
};

// zv_run_video over a range: the reader starts at a key frame at or before
// the first context frame. A range that holds no frame fails.
int zv_run_video_range(const char *input_path, const char *output_path, const zv_processor &p,
                       const zv_options &opt, const zv_video_range &range,
                       const zv_job_control &ctl, std::string *warnings, char *err, size_t errsz);

// Times in seconds (as above) of the key frames of the input's video stream,
// ascending, from the demuxer's packets (nothing is decoded). 0 or -1.
int zv_video_keyframes(const char *input_path, std::vector<double> *times, char *err, size_t errsz);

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
