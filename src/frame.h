// frame.h - the frame core: one RGB frame through detection, the removal mask
// and the fill. The image job, the video job and the in-memory API all clean
// frames through these calls.
//
// Nothing here keeps state: the context names the networks and options, the
// caller owns the frame and every call allocates its own scratch. Several
// frames may be cleaned at the same time on different threads with one
// context (ONNX Runtime sessions allow concurrent runs).
#ifndef ZV_FRAME_H
#define ZV_FRAME_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "detect.h"
#include "model.h"
#include "recognize.h"

struct zv_frame_ctx {
    const zv_net *det;
    const zv_net *fill;
    const zv_net *rec;  // may be null
    const zv_options *opt;
    const zv_charset *rec_chars = nullptr;  // the recogniser's character list, with rec
};

// Text boxes of the frame; with an active band, only boxes meeting its rows count.
// With a recogniser and the confirm option, boxes in the band that do not
// read as text are dropped.
int zv_detect_frame(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h, size_t stride,
                    const zv_rows &band, zv_detection *d, char *err, size_t errsz);
// zv_detect_frame that also gives each box's text (texts: ZV_MAX_BOXES
// records; all empty without a recogniser).
int zv_detect_frame_text(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h,
                         size_t stride, const zv_rows &band, zv_detection *d, zv_line_text *texts,
                         char *err, size_t errsz);
// The removal mask (w x h bytes, 0/1) of a detection, within the band's rows.
int zv_mask_frame(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h, size_t stride,
                  const zv_detection &d, const zv_rows &band, uint8_t *mask, char *err,
                  size_t errsz);
// Fills the masked pixels with the fill network, writing no row outside the band.
int zv_fill_frame(const zv_frame_ctx &ctx, uint8_t *rgb, int w, int h, size_t stride,
                  const uint8_t *mask, const zv_rows &band, char *err, size_t errsz);
// detect -> mask -> fill, in place.
int zv_clean_frame(const zv_frame_ctx &ctx, uint8_t *rgb, int w, int h, size_t stride,
                   const zv_rows &band, char *err, size_t errsz);

// ---- the per-frame video processor -------------------------------------------------

struct zv_processor;

// Cleans each video frame on its own, in place, and hands it straight on.
// `state` must outlive the processor.
struct zv_per_frame_state {
    zv_frame_ctx ctx;
    zv_band band;
};
zv_processor zv_per_frame_processor(zv_per_frame_state *state);

#endif  // ZV_FRAME_H
