// The window-of-frames processor inside the real video job (reader, writer,
// audio copy) with stand-in detect and fill steps: every frame out once, in
// order, with its time stamp, for clips shorter than the window and clips
// whose size changes; a cancel or a failure in the middle leaves no output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "temporal.h"
#include "video_clips.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

// Stand-in frame core: a fixed box in every frame; the fill paints it grey.
struct stand_in {
    int calls = 0;
    int fills = 0;
    int fail_at = -1;
    int cancel_at = -1;
    std::atomic<int32_t> cancel{0};
    std::atomic<int32_t> progress{0};
};

const int kBox[4] = {40, 120, 120, 24};  // x, y, w, h in a 320 x 180 frame

int detect_hook(void *user, int64_t, const uint8_t *, int w, int h, size_t, zv_box *boxes,
                int *count, uint8_t *mask, char *err, size_t errsz) {
    stand_in *s = static_cast<stand_in *>(user);
    const int i = s->calls++;
    if (i == s->fail_at) {
        zv_format(err, errsz, "stand-in detector failed at %d", i);
        return -1;
    }
    if (i == s->cancel_at) s->cancel.store(1);
    boxes[0] = zv_box{kBox[0], kBox[1], kBox[2], kBox[3], 0.9f};
    *count = 1;
    for (int y = kBox[1]; y < std::min(h, kBox[1] + kBox[3]); y++)
        memset(mask + (size_t)y * w + kBox[0], 1, (size_t)std::min(kBox[2], w - kBox[0]));
    return 0;
}

int fill_hook(void *user, uint8_t *rgb, int w, int h, size_t stride, const uint8_t *mask, char *,
              size_t) {
    static_cast<stand_in *>(user)->fills++;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (mask[(size_t)y * w + x]) memset(rgb + y * stride + 3 * x, 128, 3);
    return 0;
}

int put_all(zv_temporal *tp, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_frame f;
    while (zv_temporal_pop(tp, &f)) {
        const int rc = out.put(out.self, std::move(f), err, errsz);
        if (rc != 0) return rc;  // a cancel (-2) passes through
    }
    return 0;
}

int push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_temporal *tp = static_cast<zv_temporal *>(self);
    zv_frame in = std::move(f);
    if (zv_temporal_push(tp, &in, err, errsz) != 0) return -1;
    return put_all(tp, out, err, errsz);
}

int finish(void *self, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_temporal *tp = static_cast<zv_temporal *>(self);
    if (zv_temporal_finish(tp, err, errsz) != 0) return -1;
    return put_all(tp, out, err, errsz);
}

struct job_result {
    int rc;
    std::string msg;
};

job_result run(const std::string &in, const std::string &out, stand_in &s) {
    zv_temporal_hooks hooks{detect_hook, fill_hook, &s};
    char msg[1024] = "";
    zv_temporal *tp = zv_temporal_create(&hooks, nullptr, msg, sizeof msg);
    EXPECT_NE(tp, nullptr) << msg;
    if (!tp) return {-1, msg};
    const zv_processor p{push, finish, tp};
    const int rc = zv_run_video(in.c_str(), out.c_str(), p, zv_job_control{&s.progress, &s.cancel},
                                msg, sizeof msg);
    zv_temporal_destroy(tp);
    return {rc, msg};
}

std::string out_path(const char *tag) { return temp_dir(tag) + "/out.mp4"; }

std::vector<double> frame_times(const std::string &path) {
    std::vector<double> t;
    std::string csv = capture("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                              "-of csv=p=0 '" + path + "' 2>/dev/null");
    size_t pos = 0;
    while (pos < csv.size()) {
        size_t nl = csv.find('\n', pos);
        if (nl == std::string::npos) nl = csv.size();
        if (nl > pos) t.push_back(atof(csv.substr(pos, nl - pos).c_str()));
        pos = nl + 1;
    }
    return t;
}

// Mean |a - b| of two RGB frames, outside the box.
double diff_outside_box(const uint8_t *a, const uint8_t *b, int w, int h) {
    double sum = 0;
    long n = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (x >= kBox[0] && x < kBox[0] + kBox[2] && y >= kBox[1] && y < kBox[1] + kBox[3]) continue;
            for (int c = 0; c < 3; c++, n++) sum += std::abs((int)a[(y * w + x) * 3 + c] - (int)b[(y * w + x) * 3 + c]);
        }
    return sum / n;
}

std::string short_clip() {
    return clip("three.mp4", std::string(lavfi_video()) + " -frames:v 3 -c:v libx264 -bf 0 -pix_fmt yuv420p");
}

std::string size_change_clip() {
    std::string a = clip("tseg320.h264", std::string(lavfi_video(320, 180)) +
                                             " -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    std::string b = clip("tseg240.h264", std::string(lavfi_video(240, 136)) +
                                             " -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    return derived("tsizes.h264", a, [&](std::string &d) { d += read_file(b); });
}

}  // namespace

TEST(TemporalJob, EveryFrameOnceInOrderWithItsTimeAndTheAudio) {
    const std::string in = audio_clip(), out = out_path("tj_order");
    stand_in s;
    job_result r = run(in, out, s);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(s.progress.load(), 100);
    EXPECT_EQ(decoded_frames(out), 20);
    EXPECT_EQ(packets(out, "a:0"), packets(in, "a:0"));
    EXPECT_EQ(frame_times(out), frame_times(in));
    EXPECT_GE(s.fills, 1) << "the first frame's box shows in no other frame";
    // testsrc2 changes from frame to frame: output frame i is input frame i.
    const std::string a = decode_rgb(in), b = decode_rgb(out);
    const size_t fs = 320 * 180 * 3;
    ASSERT_EQ(a.size(), 20 * fs);
    ASSERT_EQ(b.size(), 20 * fs);
    auto px = [fs](const std::string &v, int i) { return (const uint8_t *)v.data() + fs * i; };
    for (int i = 0; i < 20; i++) {
        const double same = diff_outside_box(px(a, i), px(b, i), 320, 180);
        for (int j : {i - 1, i + 1})
            if (j >= 0 && j < 20) {
                EXPECT_LT(same, diff_outside_box(px(a, j), px(b, i), 320, 180)) << i;
            }
    }
}

TEST(TemporalJob, ClipShorterThanTheWindow) {
    const std::string in = short_clip(), out = out_path("tj_short");
    stand_in s;
    job_result r = run(in, out, s);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(decoded_frames(out), 3);
    EXPECT_EQ(frame_times(out), frame_times(in));
}

TEST(TemporalJob, SizeChangeMidStreamKeepsEveryFrame) {
    const std::string in = size_change_clip(), out = out_path("tj_sizes");
    stand_in s;
    job_result r = run(in, out, s);
    ASSERT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(decoded_frames(out), 20);
    EXPECT_EQ(s.calls, 20);
}

TEST(TemporalJob, CancelOrFailureInTheMiddleLeavesNoOutput) {
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "failure");
        const std::string in = long_clip(), out = out_path(cancel ? "tj_cancel" : "tj_fail");
        stand_in s;
        (cancel ? s.cancel_at : s.fail_at) = 30;
        job_result r = run(in, out, s);
        EXPECT_EQ(r.rc, cancel ? ZV_CANCELLED : ZV_FAILED) << r.msg;
        if (!cancel) {
            EXPECT_NE(r.msg.find("stand-in detector failed at 30"), std::string::npos) << r.msg;
        }
        // The detections already under way for frames read before it finish;
        // no frame read after it is detected.
        EXPECT_LE(s.calls, 31 + zv_temporal_plan_ahead(zv_temporal_options{}.every))
            << "the job stops soon after";
        EXPECT_FALSE(exists(out));
    }
}

namespace {

// The job above with the window's byte budget given, recording the most
// bytes the window held after any push.
struct budget_run {
    zv_temporal *tp = nullptr;
    zv_temporal_options opt;
    int64_t most = 0;
    int without_rgb = 0;  // frames the reader handed on with no valid rows
};

int push_counting(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    budget_run &b = *static_cast<budget_run *>(self);
    int y0 = 0, y1 = 0;
    zv_frame_rgb_rows(f, &y0, &y1);
    b.without_rgb += y0 == y1;
    const int rc = push(b.tp, std::move(f), out, err, errsz);
    b.most = std::max(b.most, zv_temporal_held_bytes(b.tp));
    return rc;
}

int finish_counting(void *self, const zv_frame_sink &out, char *err, size_t errsz) {
    return finish(static_cast<budget_run *>(self)->tp, out, err, errsz);
}

bool thin_counting(const void *self, int64_t rgb_bytes, int64_t picture_bytes) {
    return zv_temporal_thin(static_cast<const budget_run *>(self)->opt, rgb_bytes, picture_bytes);
}

// on_demand: the reader leaves the RGB of frames for a thin window to it.
int64_t run_with_budget(const std::string &in, const std::string &out, int64_t budget,
                        bool on_demand = false, int *without_rgb = nullptr) {
    stand_in s;
    zv_temporal_hooks hooks{detect_hook, fill_hook, &s};
    char msg[1024] = "";
    budget_run b;
    b.opt.budget = budget;
    b.tp = zv_temporal_create(&hooks, &b.opt, msg, sizeof msg);
    EXPECT_NE(b.tp, nullptr) << msg;
    if (!b.tp) return -1;
    zv_processor p{push_counting, finish_counting, &b};
    if (on_demand) p.rgb_on_demand = thin_counting;
    const int rc = zv_run_video(in.c_str(), out.c_str(), p, zv_job_control{&s.progress, &s.cancel},
                                msg, sizeof msg);
    zv_temporal_destroy(b.tp);
    EXPECT_EQ(rc, 0) << msg;
    if (without_rgb) *without_rgb = b.without_rgb;
    return b.most;
}

}  // namespace

// Tall frames whose box covers a small share of the rows: too large for the
// window whole, the frames keep their pictures and the rows around the box,
// the window stays within its budget, and the output is the same, whether
// the reader made their RGB or left it to the window.
TEST(TemporalJob, ThinWindowStaysWithinItsBudgetAndCleansTheSame) {
    const int w = 320, h = 1080;
    const std::string in = clip("tall.mp4", std::string(lavfi_video(w, h)) +
                                                " -frames:v 24 -c:v libx264 -bf 0 -pix_fmt yuv420p");
    const int64_t rgb = (int64_t)w * 3 * h, picture = (int64_t)w * h * 3 / 2;
    const zv_temporal_options asked;
    const int64_t budget = zv_temporal_most_held(asked) * (picture + rgb / 3);
    ASSERT_GT(zv_temporal_most_held(asked) * (rgb + picture), budget) << "whole frames would not fit";

    const std::string whole = out_path("tj_whole"), thin = out_path("tj_thin");
    const int64_t most_whole = run_with_budget(in, whole, 0);
    const int64_t most_thin = run_with_budget(in, thin, budget);
    EXPECT_GT(most_whole, budget);
    EXPECT_LE(most_thin, budget);
    EXPECT_GT(most_thin, 0);
    const std::string a = decode_rgb(whole), b = decode_rgb(thin);
    ASSERT_EQ(a.size(), (size_t)24 * rgb);
    EXPECT_TRUE(a == b) << "the thin window's output differs";

    const std::string later = out_path("tj_later");
    int without_rgb = 0, without_rgb_whole = 0;
    EXPECT_LE(run_with_budget(in, later, budget, true, &without_rgb), budget);
    EXPECT_EQ(without_rgb, 24) << "every frame's RGB left to the window";
    EXPECT_TRUE(decode_rgb(later) == a) << "RGB made by the window differs from the reader's";
    run_with_budget(in, out_path("tj_later_whole"), 0, true, &without_rgb_whole);
    EXPECT_EQ(without_rgb_whole, 0) << "a window that fits whole frames gets them whole";
}
