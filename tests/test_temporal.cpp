// The window-of-frames processor on small synthetic clips, with stand-in
// detect and fill steps: alignment, fill from neighbouring frames, held and
// dropped boxes, and the window's order, drain and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "temporal.h"

namespace {

// A smooth pattern with structure at several scales, defined everywhere, so a
// moved camera's frame and the truth behind a box are exact.
uint8_t pattern(double x, double y, int c) {
    double v = 128 + 45 * std::sin(0.21 * x + 0.05 * y + c) + 35 * std::sin(0.13 * y - 0.07 * x + 2 * c) +
               25 * std::sin(0.37 * x + 0.29 * y + 0.5 * c) + 12 * std::sin(0.9 * x - 0.6 * y);
    return (uint8_t)std::lround(std::min(255.0, std::max(0.0, v)));
}

struct rect {
    int x, y, w, h;
};

const uint8_t kText[3] = {255, 255, 255};
const uint8_t kPainted[3] = {0, 255, 0};  // what the stand-in spatial fill writes
const uint8_t kOutline[3] = {255, 0, 255};

// A clip: frame i shows the pattern moved by (dx, dy) * i, with the text
// boxes boxes[i] painted white.
struct clip {
    int w = 96, h = 72;
    double dx = 0, dy = 0;
    std::vector<std::vector<rect>> text;   // painted into frame i
    std::vector<std::vector<rect>> found;  // what the detector reports for frame i
    int outline = 0;  // text drawn with an outline this wide, beyond the detector's mask
    int moving_from = 0;  // rows above this stand still (a fixed picture above a moving one)

    uint8_t truth(int i, int x, int y, int c) const {
        if (y < moving_from) return pattern(x, y + 1000, c);
        return pattern(x + dx * i, y + dy * i, c);
    }

    zv_frame frame(int i) const {
        zv_frame f;
        f.width = w;
        f.height = h;
        f.stride = w * 3 + 5;  // padded rows
        f.rgb = heap_alloc<uint8_t>((size_t)f.stride * h);
        f.pts = 1000 + 40 * i;
        f.index = i;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++) f.rgb.get()[y * f.stride + 3 * x + c] = truth(i, x, y, c);
        if (i < (int)text.size())
            for (const rect &r : text[i]) {
                const int o = outline;
                paint(f, rect{r.x - o, r.y - o, r.w + 2 * o, r.h + 2 * o}, kOutline);
                paint(f, r, kText);
            }
        return f;
    }

    static void paint(zv_frame &f, const rect &r, const uint8_t *rgb) {
        for (int y = std::max(0, r.y); y < std::min(f.height, r.y + r.h); y++)
            for (int x = std::max(0, r.x); x < std::min(f.width, r.x + r.w); x++)
                memcpy(f.rgb.get() + y * f.stride + 3 * x, rgb, 3);
    }
};

// Stand-in frame core: detection reports the clip's boxes (mask = the boxes
// grown by 2 pixels); the spatial fill paints green. Either can be told to fail.
struct stand_in {
    const clip *c = nullptr;
    int detect_calls = 0;
    int fill_calls = 0;
    int fail_detect_at = -1;
    int fail_fill_at = -1;
    int64_t residual_pixels = 0;
    const clip *next = nullptr;  // frames from index next_from on are this clip's
    int64_t next_from = 0;
    std::set<int> detected;    // frame indices the detector saw
};

int detect_hook(void *user, int64_t index, const uint8_t *, int w, int h, size_t, zv_box *boxes,
                int *count, uint8_t *mask, char *err, size_t errsz) {
    stand_in *s = static_cast<stand_in *>(user);
    if (s->detect_calls++ == s->fail_detect_at) {
        zv_format(err, errsz, "detector failed at %d", (int)index);
        return -1;
    }
    s->detected.insert((int)index);
    const bool second = s->next && index >= s->next_from;
    const clip &c = second ? *s->next : *s->c;
    const int i = (int)(second ? index - s->next_from : index);
    *count = 0;
    if (i < 0 || i >= (int)c.found.size()) return 0;
    for (const rect &r : c.found[i]) {
        boxes[(*count)++] = zv_box{r.x, r.y, r.w, r.h, 0.9f};
        for (int y = std::max(0, r.y - 2); y < std::min(h, r.y + r.h + 2); y++)
            for (int x = std::max(0, r.x - 2); x < std::min(w, r.x + r.w + 2); x++) mask[y * w + x] = 1;
    }
    return 0;
}

int fill_hook(void *user, uint8_t *rgb, int w, int h, size_t stride, const uint8_t *mask, char *err,
              size_t errsz) {
    stand_in *s = static_cast<stand_in *>(user);
    if (s->fill_calls++ == s->fail_fill_at) {
        zv_format(err, errsz, "fill failed");
        return -1;
    }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (mask[y * w + x]) {
                memcpy(rgb + y * stride + 3 * x, kPainted, 3);
                s->residual_pixels++;
            }
    return 0;
}

// The stand-in with a detector that takes its time, counting the hooks
// running at any moment (from any thread).
struct slow_stand_in {
    stand_in base;
    int delay_ms = 0;
    std::atomic<int> active{0}, calls{0};
};

int slow_detect_hook(void *user, int64_t index, const uint8_t *rgb, int w, int h, size_t stride,
                     zv_box *boxes, int *count, uint8_t *mask, char *err, size_t errsz) {
    slow_stand_in *s = static_cast<slow_stand_in *>(user);
    s->active++;
    s->calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(s->delay_ms));
    const int rc = detect_hook(&s->base, index, rgb, w, h, stride, boxes, count, mask, err, errsz);
    s->active--;
    return rc;
}

int slow_fill_hook(void *user, uint8_t *rgb, int w, int h, size_t stride, const uint8_t *mask,
                   char *err, size_t errsz) {
    slow_stand_in *s = static_cast<slow_stand_in *>(user);
    s->active++;
    s->calls++;
    const int rc = fill_hook(&s->base, rgb, w, h, stride, mask, err, errsz);
    s->active--;
    return rc;
}

struct run_result {
    std::vector<zv_frame> out;
    int rc = 0;
    std::string err;
    int max_held = 0;
    int64_t detections = 0;  // the detector runs the processor counted
};

// Pushes frames 0..n-1 of the clip, popping as it goes, then finishes.
run_result run_hooks(const clip &c, int n, const zv_temporal_hooks &hooks, zv_temporal_options opt = {}) {
    char err[256] = "";
    run_result r;
    zv_temporal *tp = zv_temporal_create(&hooks, &opt, err, sizeof err);
    EXPECT_NE(tp, nullptr) << err;
    if (!tp) return r;
    zv_frame f;
    for (int i = 0; i < n && r.rc == 0; i++) {
        zv_frame in = c.frame(i);
        r.rc = zv_temporal_push(tp, &in, err, sizeof err);
        EXPECT_FALSE(in.rgb) << "push takes the buffer";
        r.max_held = std::max(r.max_held, zv_temporal_held(tp));
        while (zv_temporal_pop(tp, &f)) r.out.push_back(std::move(f));
    }
    if (r.rc == 0) r.rc = zv_temporal_finish(tp, err, sizeof err);
    while (zv_temporal_pop(tp, &f)) r.out.push_back(std::move(f));
    r.err = err;
    r.detections = zv_temporal_detections(tp);
    zv_temporal_destroy(tp);
    return r;
}

run_result run(const clip &c, int n, stand_in &s, zv_temporal_options opt = {}) {
    s.c = &c;
    return run_hooks(c, n, zv_temporal_hooks{detect_hook, fill_hook, &s}, opt);
}

// Mean |output - truth| over a rectangle of frame i.
double error_in(const clip &c, const zv_frame &f, int i, const rect &r) {
    double sum = 0;
    int n = 0;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++)
            for (int ch = 0; ch < 3; ch++, n++)
                sum += std::abs((int)f.rgb.get()[y * f.stride + 3 * x + ch] - (int)c.truth(i, x, y, ch));
    return sum / n;
}

// Share of a rectangle's pixels still white (the text left in).
double text_left(const zv_frame &f, const rect &r) {
    int hit = 0;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) hit += memcmp(f.rgb.get() + y * f.stride + 3 * x, kText, 3) == 0;
    return (double)hit / (r.w * r.h);
}

clip with_box(int n, rect box, std::set<int> missed = {}) {
    clip c;
    for (int i = 0; i < n; i++) {
        c.text.push_back({box});
        c.found.push_back(missed.count(i) ? std::vector<rect>{} : std::vector<rect>{box});
    }
    return c;
}

// ---- alignment ----

TEST(TemporalAlign, RecoversZoomAndPanDespiteAStaticBox) {
    const int w = 160, h = 120;
    const double s = 1.012, tx = 2.3, ty = -1.6;  // cur -> prev: x' = s x + t
    std::vector<uint8_t> prev(w * h), cur(w * h), mask(w * h, 0);
    const rect box{40, 80, 80, 16};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            prev[y * w + x] = pattern(x, y, 0);
            cur[y * w + x] = pattern(s * x + tx, s * y + ty, 0);
            bool in = x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
            if (in) prev[y * w + x] = cur[y * w + x] = 255, mask[y * w + x] = 1;
        }
    double hm[9];
    char err[256] = "";
    ASSERT_EQ(zv_align_pair(prev.data(), mask.data(), cur.data(), mask.data(), w, h, hm, err, sizeof err), 0) << err;
    for (double px : {0.0, (double)w}) {
        for (double py : {0.0, (double)h}) {
            double z = hm[6] * px + hm[7] * py + hm[8];
            double ex = (hm[0] * px + hm[1] * py + hm[2]) / z - (s * px + tx);
            double ey = (hm[3] * px + hm[4] * py + hm[5]) / z - (s * py + ty);
            EXPECT_LT(std::hypot(ex, ey), 0.15) << "corner " << px << "," << py;
        }
    }
}

TEST(TemporalAlign, StillFramesGiveTheIdentity) {
    const int w = 96, h = 72;
    std::vector<uint8_t> g(w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) g[y * w + x] = pattern(x, y, 1);
    double hm[9];
    char err[256] = "";
    ASSERT_EQ(zv_align_pair(g.data(), nullptr, g.data(), nullptr, w, h, hm, err, sizeof err), 0);
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; i++) EXPECT_NEAR(hm[i], id[i], 1e-3);
}

// A still camera over a picture sliding under a still one, with a fixed box
// over the slide: frame to frame the fit must hold the still part and leave
// the slide out, chained over many frames without drifting, also where the
// slide is most of the picture (and has most of its corners).
TEST(TemporalAlign, StillCameraOverASlidingLayerChainsToTheIdentity) {
    const int w = 160, h = 120, n = 30;
    const rect box{40, 96, 80, 12};
    struct slide_case {
        double dx;
        int moving_from;
    };
    for (const slide_case &sc : {slide_case{1.3, 80}, slide_case{2.7, 80}, slide_case{2.7, 40}}) {
        const double dx = sc.dx;
        const int moving_from = sc.moving_from;
        SCOPED_TRACE(::testing::Message() << dx << " from row " << moving_from);
        auto frame = [&](int i) {
            std::vector<uint8_t> g(w * h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const bool in = x >= box.x && x < box.x + box.w && y >= box.y && y < box.y + box.h;
                    g[y * w + x] = in ? 255 : y < moving_from ? pattern(x, y + 1000, 0) : pattern(x + dx * i, y, 0);
                }
            return g;
        };
        std::vector<uint8_t> mask(w * h, 0);
        for (int y = box.y; y < box.y + box.h; y++)
            for (int x = box.x; x < box.x + box.w; x++) mask[y * w + x] = 1;
        double chain[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        std::vector<uint8_t> prev = frame(0);
        for (int i = 1; i < n; i++) {
            std::vector<uint8_t> cur = frame(i);
            double hm[9], next[9];
            char err[256] = "";
            ASSERT_EQ(zv_align_pair(prev.data(), mask.data(), cur.data(), mask.data(), w, h, hm, err, sizeof err), 0) << err;
            for (int r = 0; r < 3; r++)  // frame i -> frame 0
                for (int c = 0; c < 3; c++)
                    next[3 * r + c] = chain[3 * r] * hm[c] + chain[3 * r + 1] * hm[3 + c] + chain[3 * r + 2] * hm[6 + c];
            memcpy(chain, next, sizeof chain);
            prev = std::move(cur);
        }
        for (double px : {0.0, (double)w})
            for (double py : {0.0, (double)h}) {
                const double z = chain[6] * px + chain[7] * py + chain[8];
                const double ex = (chain[0] * px + chain[1] * py + chain[2]) / z - px;
                const double ey = (chain[3] * px + chain[4] * py + chain[5]) / z - py;
                EXPECT_LT(std::hypot(ex, ey), 0.05) << "corner " << px << "," << py;
            }
    }
}

// ---- fill from neighbouring frames ----

TEST(TemporalFill, PannedPatternComesBackUnderAFixedBox) {
    const rect box{30, 30, 36, 10};
    clip c = with_box(14, box);
    c.dx = 1.7;
    c.dy = 3.1;  // sub-pixel pan: every spot under the box shows within the frames after it
    stand_in s;
    run_result r = run(c, 14, s);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.out.size(), 14u);
    for (int i = 0; i < 14; i++) EXPECT_LT(error_in(c, r.out[i], i, box), 3.0) << "frame " << i;
    EXPECT_EQ(s.residual_pixels, 0) << "nothing should need the spatial fill";
}

// Pixels of a rectangle close to a colour the truth there is not close to.
int near_colour(const clip &c, const zv_frame &f, int i, const rect &r, const uint8_t *rgb) {
    auto dist = [&](auto px) { return std::abs(px(0) - rgb[0]) + std::abs(px(1) - rgb[1]) + std::abs(px(2) - rgb[2]); };
    int hit = 0;
    for (int y = r.y; y < r.y + r.h; y++)
        for (int x = r.x; x < r.x + r.w; x++) {
            const uint8_t *p = f.rgb.get() + y * f.stride + 3 * x;
            hit += dist([&](int ch) { return (int)p[ch]; }) < 60 &&
                   dist([&](int ch) { return (int)c.truth(i, x, y, ch); }) >= 60;
        }
    return hit;
}

// Static text whose outline the mask misses, over a picture sliding behind a
// fixed one (the camera still): the sources show the outline right beside
// their masks, and the motion carries those spots under frame t's mask. None
// may come back, directly or through the fill of the frame before.
TEST(TemporalFill, MovingBackgroundUnderStaticTextTakesNoSourcesOutline) {
    const rect box{30, 94, 36, 10};
    for (int every : {1, ZV_DEFAULT_DETECT_EVERY}) {
        SCOPED_TRACE(every);
        clip c = with_box(16, box);
        c.w = 120;
        c.h = 120;
        c.outline = 3;
        c.moving_from = 86;  // the fixed picture is most of the frame: the camera reads as still
        c.dx = 1.7;
        stand_in s;
        zv_temporal_options opt;
        opt.every = every;
        run_result r = run(c, 16, s, opt);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(r.out.size(), 16u);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(near_colour(c, r.out[i], i, box, kOutline), 0) << "frame " << i;
            EXPECT_EQ(near_colour(c, r.out[i], i, box, kText), 0) << "frame " << i;
        }
    }
}

// A picture sliding rigidly under a fixed box wider than the window's
// motion reveals, the rest of the frame still: the middle of the box is
// carried from fill to fill for the whole run, and must neither stand still
// nor drift from the picture moving around it.
TEST(TemporalFill, SlidingPictureStaysTrueUnderAFixedBoxForManyFrames) {
    const int n = 60;
    const rect box{36, 94, 48, 10};
    for (double dx : {1.3, 2.7}) {
        SCOPED_TRACE(dx);
        clip c = with_box(n, box);
        c.w = 120;
        c.h = 120;
        c.moving_from = 80;  // the fixed picture is most of the frame
        c.dx = dx;
        stand_in s;
        run_result r = run(c, n, s);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(r.out.size(), (size_t)n);
        for (int i = n - 10; i < n; i++) EXPECT_LT(error_in(c, r.out[i], i, box), 4.0) << "frame " << i;
    }
}

// The temporal error of frames [from, to) over a rectangle: how far the
// frame-to-frame change of the output strays from the truth's, against the
// truth's own change (0: the fill moves exactly as the picture does).
double flicker_in(const clip &c, const std::vector<zv_frame> &out, int from, int to, const rect &r) {
    double off = 0, moved = 0;
    for (int i = std::max(1, from); i < to; i++)
        for (int y = r.y; y < r.y + r.h; y++)
            for (int x = r.x; x < r.x + r.w; x++)
                for (int ch = 0; ch < 3; ch++) {
                    const auto px = [&](int k) { return (int)out[k].rgb.get()[y * out[k].stride + 3 * x + ch]; };
                    const int truth = (int)c.truth(i, x, y, ch) - (int)c.truth(i - 1, x, y, ch);
                    off += std::abs(px(i) - px(i - 1) - truth);
                    moved += std::abs(truth);
                }
    return off / std::max(moved, 1.0);
}

// A long line over a picture sliding under it, far wider than the window's
// frames reveal, shown from frame kShownFrom on: its middle is filled from
// what the frames before showed, and after a long cue must still be true to
// the picture and move with it (the error of a fill carried from frame to
// frame, resampled each time, adds up).
TEST(TemporalFill, SlidingPictureUnderALongLineStaysTrueToTheEnd) {
    const int n = 100, kShownFrom = 8;
    const rect box{60, 124, 120, 12};
    struct slide_case {
        double dx;
        double max_error;    // mean |output - truth| in the box, the last 10 frames
        double max_flicker;  // flicker_in over the last 20 frames
    };
    for (const slide_case &sc : {slide_case{1.3, 3.0, 0.18}, slide_case{2.7, 1.75, 0.09}}) {
        SCOPED_TRACE(sc.dx);
        clip c = with_box(n, box);
        for (int i = 0; i < kShownFrom; i++) c.text[i].clear(), c.found[i].clear();
        c.w = 240;
        c.h = 160;
        c.moving_from = 100;  // the fixed picture is most of the frame
        c.dx = sc.dx;
        stand_in s;
        run_result r = run(c, n, s);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(r.out.size(), (size_t)n);
        for (int i = n - 10; i < n; i++) EXPECT_LT(error_in(c, r.out[i], i, box), sc.max_error) << "frame " << i;
        EXPECT_LT(flicker_in(c, r.out, n - 20, n, box), sc.max_flicker);
    }
}

TEST(TemporalFill, NeverRevealedBackgroundTakesTheSpatialFillOnceAndKeepsIt) {
    const rect box{30, 30, 36, 10};
    clip c = with_box(10, box);  // static camera
    stand_in s;
    run_result r = run(c, 10, s);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.out.size(), 10u);
    EXPECT_EQ(s.fill_calls, 1) << "later frames reuse the first frame's fill";
    for (int i = 0; i < 10; i++) {
        const uint8_t *p = r.out[i].rgb.get() + (box.y + 5) * r.out[i].stride + 3 * (box.x + 18);
        EXPECT_EQ(memcmp(p, kPainted, 3), 0) << "frame " << i;
    }
}

// ---- steady detection ----

struct track_case {
    const char *name;
    std::set<int> text_frames;   // frames showing the text (and, unless missed, reporting it)
    std::set<int> missed;        // frames whose detector misses it
    int step_y;                  // the text moves this many rows per frame
    int check;                   // frame looked at
    bool removed;                // whether the text is gone there
};

class TemporalTrack : public ::testing::TestWithParam<track_case> {};

void check_track(const track_case &tc, int every);

TEST_P(TemporalTrack, HoldsMissesDropsSingleFrameBoxes) {
    const track_case &tc = GetParam();
    for (int every : {1, ZV_DEFAULT_DETECT_EVERY}) {
        SCOPED_TRACE(every);
        check_track(tc, every);
    }
}

// ---- the detection schedule ----

// A clip of n frames with cues (first frame, last frame, box) over a pattern
// moved by (dx, 0) a frame; the detector finds each cue wherever it shows.
clip with_cues(int n, double dx, const std::vector<std::pair<std::pair<int, int>, rect>> &cues) {
    clip c;
    c.dx = dx;
    c.text.resize(n);
    for (const auto &cue : cues)
        for (int i = cue.first.first; i <= cue.first.second; i++) c.text[i].push_back(cue.second);
    c.found = c.text;
    return c;
}

// Whether frame i came out exactly as it went in.
bool untouched(const clip &c, const zv_frame &out, int i) {
    zv_frame in = c.frame(i);
    for (int y = 0; y < c.h; y++)
        if (memcmp(in.rgb.get() + y * in.stride, out.rgb.get() + y * in.stride, (size_t)c.w * 3))
            return false;
    return true;
}

// Every frame of a cue cleaned, every other frame left as it came: the
// schedule found each cue's first and last frame, with fewer detector runs
// than frames.
void expect_exact_cues(const clip &c, const run_result &r, const stand_in &s, int n) {
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ((int)r.out.size(), n);
    for (int i = 0; i < n; i++) {
        if (c.text[i].empty()) {
            EXPECT_TRUE(untouched(c, r.out[i], i)) << "frame " << i << " has no cue";
        } else {
            for (const rect &b : c.text[i]) EXPECT_LT(text_left(r.out[i], b), 0.02) << "frame " << i;
        }
    }
    EXPECT_LT((int)s.detected.size(), n);
}

TEST(TemporalSchedule, FindsEachCuesFirstAndLastFrame) {
    const int n = 48;
    for (double dx : {0.0, 1.3}) {  // still camera and a pan
        SCOPED_TRACE(dx);
        // cues start and end between sampled frames; the second follows the
        // first after one frame, in another place; the third is two frames long
        clip c = with_cues(n, dx, {{{5, 14}, {20, 20, 50, 10}},
                                   {{16, 29}, {14, 40, 60, 10}},
                                   {{35, 36}, {30, 12, 40, 10}}});
        stand_in s;
        run_result r = run(c, n, s);
        expect_exact_cues(c, r, s, n);
        for (int i : {4, 5, 14, 15, 16, 29, 30, 34, 35, 36, 37})
            EXPECT_TRUE(s.detected.count(i)) << "the change at frame " << i << " triggers detection";
    }
}

TEST(TemporalSchedule, DetectorSpeedChangesNoPixelNorWhatIsDetected) {
    // A sampled frame is detected from its push on, beside the plan that
    // takes it in: a slow detector is waited for, a fast one was done long
    // before, and either way the same frames are detected and come out alike.
    const int n = 40;
    clip c = with_cues(n, 1.3, {{{5, 14}, {20, 20, 50, 10}}, {{16, 29}, {14, 40, 60, 10}}});
    c.dy = 0.4;
    std::vector<zv_frame> first;
    std::set<int> first_detected;
    int first_fills = 0;
    for (int delay : {0, 12}) {
        SCOPED_TRACE(delay);
        slow_stand_in s;
        s.base.c = &c;
        s.delay_ms = delay;
        run_result r = run_hooks(c, n, zv_temporal_hooks{slow_detect_hook, slow_fill_hook, &s});
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ((int)r.out.size(), n);
        EXPECT_EQ(s.base.detect_calls, (int)s.base.detected.size()) << "each frame detected once";
        EXPECT_EQ(s.base.detect_calls, r.detections);
        if (first.empty()) {
            first = std::move(r.out);
            first_detected = s.base.detected;
            first_fills = s.base.fill_calls;
            continue;
        }
        EXPECT_EQ(s.base.detected, first_detected);
        EXPECT_EQ(s.base.fill_calls, first_fills);
        for (int i = 0; i < n; i++)
            for (int y = 0; y < c.h; y++)
                ASSERT_EQ(memcmp(first[i].rgb.get() + y * first[i].stride,
                                 r.out[i].rgb.get() + y * first[i].stride, (size_t)c.w * 3), 0)
                    << "frame " << i << " row " << y;
    }
}

TEST(TemporalSchedule, FramesBetweenSamplesTakeTheirBoxes) {
    // The detector would miss the line everywhere but on the sampled frames:
    // the frames between take the boxes of the samples around them.
    const int n = 40;
    const zv_temporal_options opt{};
    clip c = with_cues(n, 0.9, {{{0, n - 1}, {20, 44, 50, 10}}});
    for (int i = 0; i < n; i++)
        if (i % opt.every && i != n - 1) c.found[i].clear();
    stand_in s;
    run_result r = run(c, n, s, opt);
    expect_exact_cues(c, r, s, n);
    for (int i : s.detected)
        EXPECT_TRUE(i % opt.every == 0 || i == n - 1) << "frame " << i << " needed no detector run";
}

TEST(TemporalSchedule, SearchesBetweenSamplesWhenTheyDisagree) {
    // A line the detector finds only from frame 11 on (as a cue fading in)
    // makes no sharp change: the samples around frame 11 disagree, and the
    // frames between are searched for the first one that shows it.
    const int n = 32;
    clip c = with_cues(n, 0, {{{0, n - 1}, {20, 30, 50, 10}}});
    for (int i = 0; i < 11; i++) c.found[i].clear();
    stand_in s;
    run_result r = run(c, n, s);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ((int)r.out.size(), n);
    EXPECT_TRUE(s.detected.count(10) && s.detected.count(11)) << "the first frame is pinned down";
    for (int i = 0; i < 11; i++) EXPECT_TRUE(untouched(c, r.out[i], i)) << "frame " << i;
    EXPECT_LT((int)s.detected.size(), n / 2);
}

TEST(TemporalSchedule, CueStartingBetweenSamplesUnderAPanIsFilledFromAlignedFrames) {
    // A line appears at frame 11, between sampled frames, while the camera
    // pans: its first frames are aligned before their own mask is known.
    // Static text over a moving picture must not pull the alignment towards
    // no motion, else the fill pastes a shifted background (the frames before
    // the cue show the truth, so the first frames can be near exact).
    const int n = 20, start = 11;
    const rect box{16, 44, 60, 10};
    clip c = with_cues(n, 1.3, {{{start, n - 1}, box}});
    c.dy = 0.4;
    for (int every : {1, 8}) {
        SCOPED_TRACE(::testing::Message() << "every " << every);
        stand_in s;
        zv_temporal_options opt{};
        opt.every = every;
        run_result r = run(c, n, s, opt);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ((int)r.out.size(), n);
        for (int i = start; i < n; i++) EXPECT_LT(text_left(r.out[i], box), 0.02) << "frame " << i;
        for (int i = start; i < start + 3; i++) EXPECT_LT(error_in(c, r.out[i], i, box), 5.0) << "frame " << i;
    }
}

TEST(TemporalSchedule, FailureAtAnyDetectorOrFillRunJoinsTheWorkers) {
    // Detections run beside the cleaning and the alignment: a failure in any
    // of them, at any point, is reported once everything is joined, and the
    // processor refuses further work. (ThreadSanitizer runs this program.)
    const int n = 30;
    clip c = with_cues(n, 0.8, {{{3, 12}, {20, 20, 50, 10}}, {{17, 18}, {14, 40, 60, 10}}});
    for (int every : {1, 8})
        for (bool in_fill : {false, true})
            for (int at : {0, 1, 3, 6}) {
                SCOPED_TRACE(::testing::Message() << "every " << every << (in_fill ? " fill " : " detect ") << at);
                stand_in s;
                (in_fill ? s.fail_fill_at : s.fail_detect_at) = at;
                zv_temporal_options opt{};
                opt.every = every;
                opt.before = opt.after = 0;  // every masked pixel goes to the fill
                run_result r = run(c, n, s, opt);
                EXPECT_EQ(r.rc, -1);
                EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
                EXPECT_LT((int)r.out.size(), n);
            }
}

TEST(TemporalSchedule, DestroyMidStreamWaitsForTheDetectionsUnderWay) {
    // A job that stops (cancelled) destroys the processor without finishing
    // it: detections that run on past their push are waited for, and no hook
    // runs after destroy returns.
    clip c = with_box(40, rect{20, 20, 50, 10});
    for (int stop : {1, 9, 17, 26}) {
        SCOPED_TRACE(stop);
        slow_stand_in s;
        s.base.c = &c;
        s.delay_ms = 15;
        const zv_temporal_hooks hooks{slow_detect_hook, slow_fill_hook, &s};
        char err[256] = "";
        zv_temporal *tp = zv_temporal_create(&hooks, nullptr, err, sizeof err);
        ASSERT_NE(tp, nullptr) << err;
        zv_frame f;
        for (int i = 0; i < stop; i++) {
            zv_frame in = c.frame(i);
            ASSERT_EQ(zv_temporal_push(tp, &in, err, sizeof err), 0) << err;
            while (zv_temporal_pop(tp, &f)) {
            }
        }
        zv_temporal_destroy(tp);
        EXPECT_EQ(s.active.load(), 0) << "a hook still running after destroy";
        const int calls = s.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * s.delay_ms));
        EXPECT_EQ(s.calls.load(), calls) << "a hook called after destroy";
        EXPECT_GT(calls, 0);
    }
}

// ---- the track cases, under either schedule ----

void check_track(const track_case &tc, int every) {
    const int n = 12;
    clip c;
    rect at_check{};
    for (int i = 0; i < n; i++) {
        rect b{20, 8 + tc.step_y * i, 50, 10};
        if (i == tc.check) at_check = b;
        bool shows = tc.text_frames.count(i) > 0;
        c.text.push_back(shows ? std::vector<rect>{b} : std::vector<rect>{});
        c.found.push_back(shows && !tc.missed.count(i) ? std::vector<rect>{b} : std::vector<rect>{});
    }
    stand_in s;
    zv_temporal_options opt{};
    opt.every = every;
    run_result r = run(c, n, s, opt);
    ASSERT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ((int)r.out.size(), n);
    if (tc.removed) {
        EXPECT_LT(text_left(r.out[tc.check], at_check), 0.02);
    } else {
        zv_frame in = c.frame(tc.check);
        for (int y = 0; y < c.h; y++)
            ASSERT_EQ(memcmp(in.rgb.get() + y * in.stride, r.out[tc.check].rgb.get() + y * in.stride,
                             (size_t)c.w * 3), 0)
                << "the frame must be left as it came, row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TemporalTrack,
    ::testing::Values(
        track_case{"OneFrameMissHeld", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {5}, 0, 5, true},
        track_case{"TwoFrameMissHeld", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {5, 6}, 0, 6, true},
        track_case{"MissInFirstFrameHeldNot", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0}, 0, 0, false},
        track_case{"OneFrameFalseBoxDropped", {5}, {}, 0, 5, false},
        track_case{"TwoFrameCueKept", {5, 6}, {}, 0, 5, true},
        track_case{"ScrollingTextRemovedEveryFrame", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, 5, 9, true},
        track_case{"ScrollingTextMissHeld", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {4}, 5, 4, true}),
    [](const ::testing::TestParamInfo<track_case> &i) { return std::string(i.param.name); });

// ---- the window ----

TEST(TemporalWindow, EveryFrameOnceInOrderWithItsTimeStamp) {
    const zv_temporal_options opt{};
    // the schedule holds frames until the next detected one settles them, and
    // detections under way may hold up to zv_temporal_plan_ahead() more
    const int bound = opt.before + opt.after + opt.reach + 2 + opt.every + ZV_TEMPORAL_DECIDE_LAG +
                      zv_temporal_plan_ahead(opt.every);
    for (int n : {1, 2, 5, 40}) {  // shorter than, about as long as, and longer than the window
        SCOPED_TRACE(n);
        clip c = with_box(n, rect{10, 10, 30, 8});
        stand_in s;
        run_result r = run(c, n, s, opt);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ((int)r.out.size(), n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(r.out[i].index, i);
            EXPECT_EQ(r.out[i].pts, 1000 + 40 * i);
            EXPECT_EQ(r.out[i].width, c.w);
        }
        EXPECT_LE(r.max_held, bound) << "memory stays bounded";
    }
}

// Frames may wait the lag to be cleaned, with the next one prepared beside
// each cleaning: when a frame is cleaned changes nothing of what it becomes,
// and the frames waiting to be cleaned take the place of those waiting on a
// detection, so the bound holds whatever the lag.
TEST(TemporalWindow, CleaningLagChangesNoPixel) {
    const int n = 30;
    clip c = with_cues(n, 1.3, {{{2, 13}, {20, 20, 50, 10}}, {{16, 27}, {14, 44, 60, 10}}});
    c.dy = 0.6;
    std::vector<zv_frame> first;
    for (int lag : {0, -1, 3, 20}) {
        SCOPED_TRACE(lag);
        stand_in s;
        zv_temporal_options opt{};
        opt.lag = lag;
        run_result r = run(c, n, s, opt);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ((int)r.out.size(), n);
        EXPECT_LE(r.max_held, zv_temporal_most_held(opt) + zv_temporal_plan_ahead(opt.every));
        if (first.empty()) {
            first = std::move(r.out);
            continue;
        }
        for (int i = 0; i < n; i++)
            for (int y = 0; y < c.h; y++)
                ASSERT_EQ(memcmp(first[i].rgb.get() + y * first[i].stride,
                                 r.out[i].rgb.get() + y * first[i].stride, (size_t)c.w * 3), 0)
                    << "frame " << i << " row " << y;
    }
}

TEST(TemporalWindow, FramesComeOutBeforeTheEndOnceTheWindowIsFull) {
    clip c = with_box(30, rect{10, 10, 30, 8});
    stand_in s;
    s.c = &c;
    zv_temporal_hooks hooks{detect_hook, fill_hook, &s};
    zv_temporal_options opt{2, 3, 1, 1};
    char err[256];
    zv_temporal *tp = zv_temporal_create(&hooks, &opt, err, sizeof err);
    ASSERT_NE(tp, nullptr);
    zv_frame f;
    int first_out = -1;
    for (int i = 0; i < 30 && first_out < 0; i++) {
        zv_frame in = c.frame(i);
        ASSERT_EQ(zv_temporal_push(tp, &in, err, sizeof err), 0) << err;
        if (zv_temporal_pop(tp, &f)) first_out = i;
    }
    // frame 0 is settled after reach more, cleaned after `after` more, released `before`
    // later; each push's cleaning waits for the next push; detections still
    // under way (a slow machine) may hold it a bounded number of frames more
    const int soonest = opt.reach + opt.after + opt.before + 1;
    EXPECT_GE(first_out, soonest);
    EXPECT_LE(first_out, soonest + zv_temporal_plan_ahead(opt.every));
    zv_temporal_destroy(tp);
}

TEST(TemporalWindow, SizeChangeStartsANewSegment) {
    clip a = with_box(5, rect{10, 10, 30, 8}), b = with_box(4, rect{12, 20, 30, 8});
    b.w = 80;
    b.h = 60;
    stand_in s;
    s.c = &a;
    s.next = &b;
    s.next_from = 5;
    zv_temporal_hooks hooks{detect_hook, fill_hook, &s};
    char err[256] = "";
    zv_temporal *tp = zv_temporal_create(&hooks, nullptr, err, sizeof err);
    ASSERT_NE(tp, nullptr);
    std::vector<zv_frame> out;
    zv_frame f;
    for (int i = 0; i < 9; i++) {
        const clip &c = i < 5 ? a : b;
        zv_frame in = c.frame(i < 5 ? i : i - 5);
        in.index = i;
        ASSERT_EQ(zv_temporal_push(tp, &in, err, sizeof err), 0) << err;
        while (zv_temporal_pop(tp, &f)) out.push_back(std::move(f));
    }
    ASSERT_EQ(zv_temporal_finish(tp, err, sizeof err), 0) << err;
    while (zv_temporal_pop(tp, &f)) out.push_back(std::move(f));
    zv_temporal_destroy(tp);
    ASSERT_EQ(out.size(), 9u);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(out[i].index, i);
        EXPECT_EQ(out[i].width, i < 5 ? 96 : 80);
        const rect box = i < 5 ? rect{10, 10, 30, 8} : rect{12, 20, 30, 8};
        EXPECT_LT(text_left(out[i], box), 0.02) << "frame " << i;
    }
}

TEST(TemporalWindow, FailureInTheMiddleIsReportedAndSticks) {
    for (bool in_fill : {false, true}) {
        SCOPED_TRACE(in_fill ? "fill" : "detect");
        clip c = with_box(20, rect{10, 10, 30, 8});
        stand_in s;
        (in_fill ? s.fail_fill_at : s.fail_detect_at) = in_fill ? 0 : 2;
        run_result r = run(c, 20, s);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.err.find("failed"), std::string::npos) << r.err;
        EXPECT_LT(r.out.size(), 20u);
    }
}

TEST(TemporalWindow, RefusesBadOptionsAndFrames) {
    stand_in s;
    zv_temporal_hooks hooks{detect_hook, fill_hook, &s};
    char err[256] = "";
    zv_temporal_options bad{-1, 2, 2};
    EXPECT_EQ(zv_temporal_create(&hooks, &bad, err, sizeof err), nullptr);
    zv_temporal_hooks none{nullptr, fill_hook, &s};
    EXPECT_EQ(zv_temporal_create(&none, nullptr, err, sizeof err), nullptr);
    zv_temporal *tp = zv_temporal_create(&hooks, nullptr, err, sizeof err);
    ASSERT_NE(tp, nullptr);
    zv_frame f;
    f.width = 10;
    f.height = 10;
    f.stride = 20;  // shorter than a row
    f.rgb = heap_alloc<uint8_t>(200);
    EXPECT_EQ(zv_temporal_push(tp, &f, err, sizeof err), -1);
    zv_temporal_destroy(tp);
}

}  // namespace

// A byte budget for the held frames: a segment whose frames do not fit the
// window asked for gets a shorter one and a denser schedule, holds no more
// than the budget, and still cleans every frame of a panned clip from its
// neighbours (the pan reveals the box's rows within the two frames after
// each); a budget that fits changes nothing.
TEST(TemporalWindow, ByteBudgetBoundsTheFramesHeld) {
    const rect box{30, 30, 36, 10};
    clip c = with_box(40, box);
    c.dx = 1.7;
    c.dy = 7.3;
    const int64_t frame_bytes = (int64_t)(c.w * 3 + 5) * c.h;  // as clip::frame makes them
    const zv_temporal_options asked{};
    struct budget_case {
        int64_t frames;  // budget in frames; 0: none
        bool shrinks;
    };
    for (const budget_case &bc : {budget_case{0, false}, budget_case{40, false}, budget_case{16, true}}) {
        SCOPED_TRACE(bc.frames);
        zv_temporal_options opt = asked;
        opt.budget = bc.frames * frame_bytes;
        const zv_temporal_options fit = zv_temporal_fit(opt, c.h, (size_t)c.w * 3 + 5);
        const int bound = zv_temporal_most_held(fit);
        EXPECT_EQ(bound < zv_temporal_most_held(asked), bc.shrinks);
        if (bc.frames) {
            EXPECT_LE(bound, bc.frames);
        }
        EXPECT_GE(fit.before, (int)ZV_TEMPORAL_MIN_SIDE);
        EXPECT_GE(fit.every, (int)ZV_TEMPORAL_MIN_EVERY);
        stand_in s;
        run_result r = run(c, 40, s, opt);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(r.out.size(), 40u);
        EXPECT_LE(r.max_held, bound);
        for (int i = 0; i < 40; i++) {
            EXPECT_EQ(r.out[i].index, i);
            EXPECT_LT(error_in(c, r.out[i], i, box), 3.0) << "frame " << i;
        }
        // The shorter window leaves a few spots of the first and last frames to the spatial fill.
        const int64_t masked = 40 * (box.w + 4) * (box.h + 4);
        EXPECT_LE(s.residual_pixels, bc.shrinks ? masked / 100 : 0);
    }
}

// The fit is per segment: small frames keep the window asked for, the large
// ones after them get the budget's, and the small ones after those the full
// one again.
TEST(TemporalWindow, ByteBudgetFollowsTheFrameSize) {
    zv_temporal_options opt{};
    const size_t small = 96 * 3, large = 960 * 3;
    opt.budget = (int64_t)zv_temporal_most_held(opt) * (int64_t)small * 72;
    const zv_temporal_options a = zv_temporal_fit(opt, 72, small), b = zv_temporal_fit(opt, 720, large);
    EXPECT_EQ(a.before, opt.before);
    EXPECT_EQ(a.after, opt.after);
    EXPECT_EQ(a.every, opt.every);
    EXPECT_LT(zv_temporal_most_held(b), zv_temporal_most_held(opt));
    zv_temporal_options every_frame = opt;
    every_frame.every = 1;  // no schedule to make denser: the window alone shrinks
    const zv_temporal_options e = zv_temporal_fit(every_frame, 720, large);
    EXPECT_EQ(e.every, 1);
    EXPECT_EQ(e.before, (int)ZV_TEMPORAL_MIN_SIDE);
}
