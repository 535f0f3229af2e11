// video_budget.cpp - frame counts from the memory budgets. See video_budget.h.
#include "video_budget.h"

#include <algorithm>
#include <cstring>

namespace {

// What libx264's presets set (its documentation's table): the lookahead's
// length and the reference frames.
struct preset_frames {
    const char *name;
    int lookahead;
    int refs;
};
constexpr preset_frames k_presets[] = {
    {"ultrafast", 0, 1}, {"superfast", 0, 1}, {"veryfast", 10, 1}, {"faster", 20, 2},
    {"fast", 30, 2},     {"medium", 40, 3},   {"slow", 50, 5},     {"slower", 60, 8},
    {"veryslow", 60, 16}, {"placebo", 60, 16}};
constexpr preset_frames k_default_preset = {"medium", 40, 3};

// Frame threads libx264 starts by itself.
int auto_threads(int cpus) { return std::max(1, cpus) * 3 / 2; }
// Fewer frame threads than this slow even a job whose processor sets the pace.
constexpr int k_min_threads = 2;
// A shorter lookahead costs visible quality in rate control and B-frame choice.
constexpr int k_min_lookahead = 8;
// With sliced threads (a paced job at 4K and above, where each lookahead
// frame holds about 24 MB) 4 frames: measured at 4K (CRF 16..20, preset
// medium, a pan over a photo and testsrc2), at the same file size PSNR
// +0.06 dB and SSIM +0.00002..0.00009 against 8 frames, at the same PSNR
// 0.6-0.9 % smaller files; libx264 held 97 MB less.
constexpr int k_sliced_lookahead = 4;
// And 2 reference frames with no B-frame kept as one (b-pyramid none):
// libx264 held 87 MB less at 4K (peak RSS 586 -> 499 MB, preset medium,
// sliced on 8 threads, CRF 18..22), at the same CRF files within 2.5 % of
// the size and PSNR -0.02..-0.11 dB on a photo pan and on film grain, +0.01
// on testsrc2; at the same size -0.04..-0.11 dB, and -0.23..-0.30 dB on
// testsrc2.
constexpr int k_sliced_refs = 2;

preset_frames preset_of(const char *preset, const char *tune) {
    preset_frames p = k_default_preset;
    for (const preset_frames &q : k_presets)
        if (preset && !strcmp(preset, q.name)) p = q;
    if (tune && strstr(tune, "zerolatency")) p.lookahead = 0;
    return p;
}

// References (a B-frame one among them, with b-pyramid), B-frames, and the
// frame being encoded.
int fixed_pictures(int refs, bool b_pyramid) {
    return ZV_X264_REF_PICTURES * (refs + (b_pyramid ? 1 : 0) + ZV_MAX_B_FRAMES + 1);
}
int fixed_pictures(const preset_frames &p) { return fixed_pictures(p.refs, true); }

// One frame thread's pictures, slices on up to ZV_X264_MAX_SLICES threads,
// a lookahead of k_sliced_lookahead frames (a longer one measured no
// better) and k_sliced_refs references.
zv_x264_bounds sliced_bounds(int cpus, const preset_frames &p) {
    zv_x264_bounds b;
    b.sliced = true;
    b.threads = std::max(1, std::min(cpus, ZV_X264_MAX_SLICES));
    b.sync_lookahead = 0;
    b.refs = std::min(p.refs, k_sliced_refs);
    b.b_pyramid = false;
    if (k_sliced_lookahead < p.lookahead) b.lookahead = k_sliced_lookahead;
    return b;
}

}  // namespace

int zv_encoder_pictures(const zv_x264_bounds &b, int cpus, const char *preset, const char *tune) {
    const preset_frames p = preset_of(preset, tune);
    const int threads = b.sliced ? 1 : b.threads > 0 ? b.threads : auto_threads(cpus);
    const int lookahead = b.lookahead >= 0 ? b.lookahead : p.lookahead;
    return fixed_pictures(b.refs >= 0 ? b.refs : p.refs, b.b_pyramid) + ZV_X264_THREAD_PICTURES * threads +
           ZV_X264_LOOKAHEAD_PICTURES * lookahead;
}

zv_x264_bounds zv_encoder_bounds(int64_t picture_bytes, int cpus, bool paced, const char *preset,
                                 const char *tune) {
    zv_x264_bounds b;
    const int64_t budget = paced ? ZV_ENCODER_BUDGET : ZV_ENCODER_FAST_BUDGET;
    const int64_t fit = budget / std::max<int64_t>(1, picture_bytes);
    if (zv_encoder_pictures(b, cpus, preset, tune) <= fit) return b;
    const preset_frames p = preset_of(preset, tune);
    // The lookahead's length is quality, the threads' count speed, which
    // matters only where the encoder sets the pace.
    const int lookahead_kept = paced ? p.lookahead : std::min(p.lookahead, k_min_lookahead);
    const int64_t room = fit - fixed_pictures(p) - ZV_X264_LOOKAHEAD_PICTURES * (int64_t)lookahead_kept;
    b.threads = (int)std::min<int64_t>(auto_threads(cpus),
                                       std::max<int64_t>(k_min_threads, room / ZV_X264_THREAD_PICTURES));
    const int64_t rest = fit - fixed_pictures(p) - ZV_X264_THREAD_PICTURES * (int64_t)b.threads;
    const int64_t lookahead = std::max<int64_t>(k_min_lookahead, rest / ZV_X264_LOOKAHEAD_PICTURES);
    if (lookahead < p.lookahead) b.lookahead = (int)lookahead;
    if (paced) b.sync_lookahead = 0;
    if (paced && zv_encoder_pictures(b, cpus, preset, tune) > fit) return sliced_bounds(cpus, p);
    return b;
}

int zv_decoder_threads(int64_t picture_bytes, int cpus, bool paced) {
    const int64_t budget = paced ? ZV_DECODER_PACED_BUDGET : ZV_DECODER_BUDGET;
    const int64_t fit = budget / std::max<int64_t>(1, picture_bytes);
    if (fit >= cpus) return 0;
    return (int)std::max<int64_t>(paced ? 1 : k_min_threads, fit);
}

size_t zv_queue_weight(size_t frame_bytes) {
    const size_t share = (size_t)(ZV_QUEUE_BUDGET / ZV_QUEUE_FRAMES);
    // Alone among frames, with a share left for the packets of other streams
    // (the writer's queue carries them too: a reader that cannot hand on its
    // audio waits).
    if (frame_bytes >= (size_t)ZV_QUEUE_ALONE_BYTES) return (size_t)ZV_QUEUE_BUDGET - share;
    return std::max(frame_bytes, share);
}
