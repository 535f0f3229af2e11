// frame.cpp - the frame core: detect -> mask -> fill for one RGB frame.
#include "frame.h"

#include <cstring>

#include "inpaint.h"
#include "mask.h"
#include "video.h"

// Takes one RGB frame through text detection, mask building and filling, and overwrites the
// frame's pixels in place. Detection runs the detector and, when the context has a recogniser and
// its character list, hands the boxes on for confirmation. The mask is built from the boxes that
// remain, and the fill rewrites the pixels it marks, so the stages must run in that order. The
// per-frame video processor wraps the same path and passes each cleaned frame to the sink before
// it returns.
int zv_detect_frame_text(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h,
                         size_t stride, const zv_rows &band, zv_detection *d, zv_line_text *texts,
                         char *err, size_t errsz) {
    if (zv_detect_run(*ctx.det, *ctx.opt, rgb, w, h, stride, band, d, err, errsz) != 0) return -1;
    if (!ctx.rec || !ctx.rec_chars) {
        // Without a recogniser the detector's boxes stand as they are. The caller's first d->count
        // records are still reset, so no text left from an earlier frame is read.
        if (texts)
            for (int i = 0; i < d->count; i++) texts[i] = zv_line_text{};
        return 0;
    }
    heap_ptr<zv_line_text> own;
    // The confirmation writes a record per box even when the caller wants no texts. Scratch room
    // for ZV_MAX_BOXES records takes them and is freed on return.
    if (!texts) {
        own = heap_alloc<zv_line_text>(ZV_MAX_BOXES);
        if (!own) {
            zv_format(err, errsz, "oom (box texts)");
            return -1;
        }
        texts = own.get();
    }
    return zv_confirm_detection(*ctx.rec, *ctx.rec_chars, rgb, w, h, stride, band,
                                ctx.opt->confirm_threshold, ctx.opt->confirm, d, texts, err,
                                errsz);
}

int zv_detect_frame(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h, size_t stride,
                    const zv_rows &band, zv_detection *d, char *err, size_t errsz) {
    // Without the confirmation the texts would be read for nothing.
    if (ctx.rec && !ctx.opt->confirm) {
        // The context is const and may be shared between threads, so the recogniser is cleared in
        // a local copy.
        zv_frame_ctx plain = ctx;
        plain.rec = nullptr;
        return zv_detect_frame_text(plain, rgb, w, h, stride, band, d, nullptr, err, errsz);
    }
    return zv_detect_frame_text(ctx, rgb, w, h, stride, band, d, nullptr, err, errsz);
}

int zv_mask_frame(const zv_frame_ctx &ctx, const uint8_t *rgb, int w, int h, size_t stride,
                  const zv_detection &d, const zv_rows &band, uint8_t *mask, char *err,
                  size_t errsz) {
    return zv_subtitle_mask(rgb, w, h, stride, d, *ctx.opt, band, mask, err, errsz);
}

int zv_fill_frame(const zv_frame_ctx &ctx, uint8_t *rgb, int w, int h, size_t stride,
                  const uint8_t *mask, const zv_rows &band, char *err, size_t errsz) {
    return zv_fill_masked(*ctx.fill, *ctx.opt, rgb, w, h, stride, mask, band, err, errsz);
}

int zv_clean_frame(const zv_frame_ctx &ctx, uint8_t *rgb, int w, int h, size_t stride,
                   const zv_rows &band, char *err, size_t errsz) {
    zv_detection d = {};
    char msg[ZV_ERR_SIZE] = {0};
    if (zv_detect_frame(ctx, rgb, w, h, stride, band, &d, msg, sizeof msg) != 0) {
        zv_format(err, errsz, "detect: %s", msg);
        zv_detection_free(&d);
        return -1;
    }
    int rc = 0;
    if (d.count > 0) {
        heap_ptr<uint8_t> mask = heap_alloc<uint8_t>((size_t)w * h);
        if (!mask) {
            zv_format(err, errsz, "oom (mask of %dx%d)", w, h);
            // The chain stops at the first failure. zv_unveil_boxes gets the writable frame before
            // the mask is computed from it, and only a negative result from it counts as failure.
            rc = -1;
        } else if (zv_unveil_boxes(rgb, w, h, stride, d, err, errsz) < 0 ||
                   zv_mask_frame(ctx, rgb, w, h, stride, d, band, mask.get(), err, errsz) != 0 ||
                   zv_fill_frame(ctx, rgb, w, h, stride, mask.get(), band, err, errsz) != 0) {
            rc = -1;
        }
    }
    zv_detection_free(&d);
    return rc;
}

namespace {

int per_frame_push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    const zv_per_frame_state &s = *static_cast<const zv_per_frame_state *>(self);
    const zv_rows rows = zv_band_rows(s.band, f.height);
    if (zv_clean_frame(s.ctx, f.rgb.get(), f.width, f.height, f.stride, rows, err, errsz) != 0)
        return -1;
    return out.put(out.self, std::move(f), err, errsz);
}

// Push holds no frame back, so there is nothing to flush at the end.
int per_frame_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

}  // namespace

zv_processor zv_per_frame_processor(zv_per_frame_state *state) {
    return zv_processor{per_frame_push, per_frame_finish, state, true};
}
