// temporal.h - cleaning a video frame from its neighbours.
//
// A window of frames slides over the stream. The detector sees every n-th
// frame, the frames where the picture changes the way a cue's start or end
// changes it, and, between two detected frames that disagree, the frames a
// search needs to find where they differ; the others take the boxes of the
// detected frame nearest them. Boxes are followed across the frames around
// each frame (a line missed in one frame is held, a box seen in one frame only
// is dropped), and frame t
// is cleaned once the frames after it are in: every masked pixel takes the
// background from the nearest frame, forward or backward, that shows that
// spot after alignment (a homography refined by ECC, chained frame to frame,
// exactly none where much of the picture stands still; plus dense flow where
// the background itself moves, and one shift where it follows a single layer
// sliding behind a still one: such a layer's shift, measured on the farthest
// frames, moves them and the fill carried from frame to frame), and only
// what no frame shows goes to the spatial fill. Earlier cleaned frames are sources too, so
// a never-revealed background stays the same from frame to frame; the
// previous cleaned frame's fill follows any motion around the hole, so that
// it does not stand still over a moving picture.
//
//   zv_temporal *tp = zv_temporal_create(&hooks, &opt, err, sizeof err);
//   for each decoded frame f:  zv_temporal_push(tp, &f, err, sizeof err);
//                              while (zv_temporal_pop(tp, &out)) write(out);
//   zv_temporal_finish(tp, err, sizeof err);  while (zv_temporal_pop(tp, &out)) write(out);
//   zv_temporal_destroy(tp);
//
// The video job uses it as a processor over the frame core:
//   zv_temporal_job *job = zv_temporal_job_create(ctx, band, err, sizeof err);
//   zv_run_video(in, out, zv_temporal_processor(job), ctl, err, sizeof err);
//   zv_temporal_job_destroy(job);
//
// Frames come out once each, in the order they went in, with their pts and
// index. A frame of another size than the one before it starts a new
// segment: the frames held are cleaned with what they have, first.
//
// Threads: the processor's detections run on a thread of their own, and may
// go on past the push that began them (over later pushes, and between them)
// until done or until the frames waiting on them reach a bound; each frame's
// alignment runs on a thread from its push to the one three pushes later;
// the cleaning runs on the caller's, with the next frame's preparation (what
// of its cleaning does not depend on the frame before) on a thread beside
// it, which may go on past the push. So the detect hook may run at the same
// time as the fill hook, and outside a push. Finish, a failure's report and destroy
// wait for all of them: none outlives zv_temporal_destroy, and the hooks'
// user data must live until then. Not safe to share one processor between
// threads; separate processors are.
#ifndef ZV_TEMPORAL_H
#define ZV_TEMPORAL_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "frame.h"
#include "video.h"

// Frames held before and after the one being cleaned, and how far (in frames)
// a box is followed to decide whether it is held or dropped.
enum { ZV_TEMPORAL_BEFORE = 6, ZV_TEMPORAL_AFTER = 6, ZV_TEMPORAL_REACH = 2 };
// Frames decided (sampled or not) this many pushes after they arrive, when
// the detector does not see every frame: the change that triggers detection
// is judged against the frames on both sides, once both are aligned.
enum { ZV_TEMPORAL_DECIDE_LAG = 3 };
// Frames that detections still under way may keep undecided beyond that,
// before a push waits for them (detection step `every`).
constexpr int zv_temporal_plan_ahead(int every) { return every + ZV_TEMPORAL_DECIDE_LAG; }

// What the processor asks of the frame core. Both return 0, or -1 with the
// reason in err.
struct zv_temporal_hooks {
    // The text boxes of one frame (at most ZV_MAX_BOXES into boxes, the number
    // into *count) and its full-frame removal mask (width * height bytes, 0/1).
    // `index` is the frame's own (zv_frame::index).
    int (*detect)(void *user, int64_t index, const uint8_t *rgb, int width, int height,
                  size_t stride, zv_box *boxes, int *count, uint8_t *mask, char *err,
                  size_t errsz);
    // Spatial fill of the masked pixels (mask as above), in place.
    int (*fill)(void *user, uint8_t *rgb, int width, int height, size_t stride,
                const uint8_t *mask, char *err, size_t errsz);
    void *user;
};

// every: the detector runs on every every-th frame of a segment, on the
// frames where the picture changes the way a cue's start or end changes it
// (and the frame before), and between two such frames that disagree (halving
// the gap until each cue's first and last frame is found); the frames between
// two that agree take their boxes. 1: every frame.
// lag: frames that may wait to be cleaned once they could be (-1: every - 1).
// A detection makes up to `every` frames cleanable at once; cleaned over the
// pushes that follow (at least one a push) rather than in one, they leave the
// alignments and the reader running beside the cleaning. The frames held do
// not grow: those waiting to be cleaned take the place of those that waited
// on the detection. The output is the same whatever the lag, and whatever
// the detector's speed: the schedule's detections are taken in at fixed
// pushes (zv_temporal_plan_ahead), not when they happen to be done.
// budget: bytes the held frames' RGB may take (0: no bound); a segment of
// frames too large for the window asked for gets a shorter one (before and
// after down to ZV_TEMPORAL_MIN_SIDE) and then a denser detection schedule
// (every down to ZV_TEMPORAL_MIN_EVERY), the fewest frames it then holds.
struct zv_temporal_options {
    int before = ZV_TEMPORAL_BEFORE;
    int after = ZV_TEMPORAL_AFTER;
    int reach = ZV_TEMPORAL_REACH;
    int every = ZV_DEFAULT_DETECT_EVERY;
    int64_t budget = 0;
    int lag = -1;
};
// The lag these options give (see above).
int zv_temporal_lag(const zv_temporal_options &o);
enum { ZV_TEMPORAL_MIN_SIDE = 2, ZV_TEMPORAL_MIN_EVERY = 4 };

// The window a segment of w x h frames gets (RGB rows of `stride` bytes).
zv_temporal_options zv_temporal_fit(const zv_temporal_options &asked, int height, size_t stride);
// The same for frames of `frame_bytes` each.
zv_temporal_options zv_temporal_fit_bytes(const zv_temporal_options &asked, int64_t frame_bytes);

// The window a segment gets from its first frame, each frame counted whole
// (its RGB and its decoded picture, zv_frame_bytes). When the window asked
// for does not fit the budget so, and the frames carry their pictures, the
// window is thin: each frame keeps its picture and RGB only for the rows the
// stages read (its lines' band, whole while detected or filled by the
// network), made again from the picture as asked for, so that the cleaning
// is the same; it is fitted counting a ZV_THIN_RGB_SHARE-th of the RGB.
enum { ZV_THIN_RGB_SHARE = 4 };
struct zv_temporal_window {
    zv_temporal_options opt;
    bool thin = false;
};
zv_temporal_window zv_temporal_fit_window(const zv_temporal_options &asked, const zv_frame &first);
// Whether frames whose RGB takes `rgb_bytes` and picture `picture_bytes` (0:
// none) get a thin window.
bool zv_temporal_thin(const zv_temporal_options &asked, int64_t rgb_bytes, int64_t picture_bytes);
// Frames a processor with these options holds at most (pushed, not yet popped).
int zv_temporal_most_held(const zv_temporal_options &o);

struct zv_temporal;

// NULL with the reason in err when the options are out of range (0..32 each,
// every 1..32, lag -1..32) or memory runs out.
zv_temporal *zv_temporal_create(const zv_temporal_hooks *hooks, const zv_temporal_options *opt,
                                char *err, size_t errsz);
void zv_temporal_destroy(zv_temporal *tp);
// Takes the frame's buffer (f->rgb is empty afterwards, whatever the result).
// 0, or -1: the processor is then failed and every later push fails.
int zv_temporal_push(zv_temporal *tp, zv_frame *f, char *err, size_t errsz);
// No more frames: the ones held are cleaned and become ready. 0 or -1.
int zv_temporal_finish(zv_temporal *tp, char *err, size_t errsz);
// Moves the next cleaned frame into *out: 1, or 0 when none is ready.
int zv_temporal_pop(zv_temporal *tp, zv_frame *out);
// Frames pushed and not yet popped.
int zv_temporal_held(const zv_temporal *tp);
// Detector runs so far.
int64_t zv_temporal_detections(const zv_temporal *tp);
// Bytes of the frames held (zv_frame_bytes), between pushes.
int64_t zv_temporal_held_bytes(const zv_temporal *tp);

// ---- the video processor ---------------------------------------------------------

// The processor over the frame core: detection and mask within the band's
// rows, the fill network for what no frame shows. NULL with the reason in err.
struct zv_temporal_job;
zv_temporal_job *zv_temporal_job_create(const zv_frame_ctx &ctx, const zv_band &band, char *err,
                                        size_t errsz);
void zv_temporal_job_destroy(zv_temporal_job *job);
// Valid while the job lives.
zv_processor zv_temporal_processor(zv_temporal_job *job);
// Detector runs of the job so far.
int64_t zv_temporal_job_detections(const zv_temporal_job *job);

// ---- stages, exposed for tests and benchmarks ----------------------------------

// Homography (row-major 3x3) taking pixel coordinates of `cur` to those of
// `prev`, fitted to the pixels neither mask (0/1 bytes, may be NULL) covers:
// tracked corners and RANSAC, refined by ECC over the pixels that fit does
// not leave far off. The identity when most corners, or a large share of the
// textured pixels, stand still (a still camera, however much of the rest
// moves), and when the background gives no reliable fit. Greys are width x
// height, packed.
int zv_align_pair(const uint8_t *grey_prev, const uint8_t *mask_prev, const uint8_t *grey_cur,
                  const uint8_t *mask_cur, int width, int height, double h[9], char *err,
                  size_t errsz);

#endif  // ZV_TEMPORAL_H
