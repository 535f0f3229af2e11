// A video job over a time range: consecutive ranges write every frame of the
// input once, with no gap, around key frames, at the ends of the input and
// on inputs whose times do not start at 0; context frames go through the
// processor but are not written; bad ranges are refused; the key-frame list.
// A processor with a history starts a range's context where its history
// starts (the last frame without text), within the warm-up's reach, and
// samples the frames the whole input's run samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "temporal.h"
#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

constexpr int k_frames = 35;  // 3.5 s at 10 fps, a key frame every 10 frames, B-frames
constexpr int k_context = 6;
const std::string k_keyed_args = std::string(lavfi_video()) +
                                 " -f lavfi -i sine=f=440:r=44100 -t 3.5 -c:v libx264 -pix_fmt yuv420p"
                                 " -x264-params keyint=10:min-keyint=10:scenecut=0 -c:a aac -shortest";

std::string keyed_mp4() { return clip("keyed.mp4", k_keyed_args); }
// Matroska (times in milliseconds, seeks by its cues) whose times start at 10 s.
std::string keyed_late_mkv() { return clip("keyed_late.mkv", k_keyed_args + " -output_ts_offset 10"); }

// MPEG-TS: the demuxer seeks by searching the file for a time, not to a key frame.
std::string keyed_ts() { return clip("keyed.ts", k_keyed_args); }

// Sorted presentation times of the first video stream's packets, in seconds.
std::vector<double> times_of(const std::string &path) {
    std::vector<double> t;
    std::istringstream lines(capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
                                     "-of csv=p=0 '" + path + "' 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) t.push_back(atof(line.c_str()));
    std::sort(t.begin(), t.end());
    return t;
}

// Holds up to `hold` frames before handing the oldest on, as the temporal
// window does, and notes the time stamp of every frame it is given.
struct holder {
    size_t hold = k_context;
    std::vector<zv_frame> held;
    std::vector<int64_t> pushed;
};

int hand_on(holder &h, size_t keep, const zv_frame_sink &out, char *err, size_t errsz) {
    while (h.held.size() > keep) {
        const int rc = out.put(out.self, std::move(h.held.front()), err, errsz);
        h.held.erase(h.held.begin());
        if (rc != 0) return rc;
    }
    return 0;
}

zv_processor holding(holder *h) {
    auto push = [](void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
        holder &h = *static_cast<holder *>(self);
        h.pushed.push_back(f.pts);
        h.held.push_back(std::move(f));
        return hand_on(h, h.hold, out, err, errsz);
    };
    auto finish = [](void *self, const zv_frame_sink &out, char *err, size_t errsz) {
        return hand_on(*static_cast<holder *>(self), 0, out, err, errsz);
    };
    return zv_processor{push, finish, h};
}

struct segment {
    int rc;
    std::string msg;
    std::vector<int64_t> pushed;  // input time stamps the processor saw
};

segment run_range(const std::string &in, const std::string &out, double start, double end) {
    holder h;
    zv_video_range range{start, end, k_context, k_context};
    char msg[1024] = "";
    std::string warnings;
    const int rc = zv_run_video_range(in.c_str(), out.c_str(), holding(&h), zv_options{}, range,
                                      zv_job_control{}, &warnings, msg, sizeof msg);
    return {rc, msg, h.pushed};
}

std::vector<double> keyframes(const std::string &path) {
    std::vector<double> t;
    char msg[512] = "";
    EXPECT_EQ(zv_video_keyframes(path.c_str(), &t, msg, sizeof msg), 0) << msg;
    return t;
}

// Input frames with start <= t < end (end < 0: to the end).
std::vector<double> within(const std::vector<double> &t, double start, double end) {
    std::vector<double> v;
    for (double x : t)
        if (x >= start - 1e-9 && (end < 0 || x < end - 1e-9)) v.push_back(x);
    return v;
}

}  // namespace

// ---- every frame once ----

TEST(VideoRange, ConsecutiveRangesHoldEveryFrameOnce) {
    const std::string mp4 = keyed_mp4(), mkv = keyed_late_mkv(), ts = keyed_ts();
    const std::vector<double> ts_keys = keyframes(ts);
    ASSERT_EQ(ts_keys.size(), 4u);
    ASSERT_EQ(keyframes(mp4), (std::vector<double>{0, 1, 2, 3}));
    struct {
        std::string in;
        std::vector<double> starts;  // the last range runs to the end
        double last_end;
    } cases[] = {
        {mp4, {0, 1, 2, 3}, -1},           // at the key frames
        {mp4, {0, 1.35, 2.05, 2.95}, -1},  // between key frames and between frames
        {mp4, {0, 3.4}, -1},               // the last range holds the last frame only
        {mp4, {0, 2}, 100},                // an end past the input
        {mkv, {10, 11, 12, 13}, -1},       // times that start at 10 s
        {mkv, {0, 10.5, 12}, -1},          // a first range from before the input's start
        {ts, ts_keys, -1},
        {ts, {0, ts_keys[1] + 0.05, ts_keys[2] + 0.35}, -1},
    };
    for (const auto &c : cases) {
        const std::vector<double> input = times_of(c.in);
        ASSERT_EQ(input.size(), (size_t)k_frames) << c.in;
        zv_video_info info;
        char msg[512] = "";
        ASSERT_EQ(zv_probe_video(c.in.c_str(), &info, msg, sizeof msg), 0) << msg;
        const double tb = (double)info.time_base_num / info.time_base_den;
        std::vector<double> joined;
        for (size_t k = 0; k < c.starts.size(); k++) {
            const double a = c.starts[k], b = k + 1 < c.starts.size() ? c.starts[k + 1] : c.last_end;
            const std::string out = temp_dir("range") + "/seg.mp4";
            SCOPED_TRACE(c.in + " [" + std::to_string(a) + ", " + std::to_string(b) + ")");
            const segment s = run_range(c.in, out, a, b);
            ASSERT_EQ(s.rc, 0) << s.msg;
            EXPECT_EQ(streams(out).size(), 1u) << "the picture only";
            const std::vector<double> want = within(input, a, b), got = times_of(out);
            ASSERT_EQ(got.size(), want.size());
            ASSERT_FALSE(got.empty());
            EXPECT_NEAR(got[0], 0.0, 1e-6) << "a segment starts at 0";
            for (double t : got) joined.push_back(t + want[0]);
            // Context: the frames just before the start and just after the end
            // went through the processor; no more than `after` past the end.
            int before = 0, after = 0;
            for (int64_t pts : s.pushed) {
                const double t = pts * tb;
                before += t < want.front() - 1e-9;
                after += t > want.back() + 1e-9;
            }
            const int avail_before = (int)(std::lower_bound(input.begin(), input.end(), want.front() - 1e-9) -
                                           input.begin());
            const int avail_after = (int)input.size() - avail_before - (int)want.size();
            EXPECT_GE(before, std::min(k_context, avail_before));
            EXPECT_EQ(after, std::min(k_context, avail_after));
        }
        ASSERT_EQ(joined.size(), input.size()) << c.in;
        for (size_t i = 0; i < input.size(); i++) EXPECT_NEAR(joined[i], input[i], 1e-3) << c.in << " frame " << i;
    }
}

TEST(VideoRange, RangePastTheLastFrameFailsAndLeavesNothing) {
    const std::string dir = temp_dir("range_empty"), out = dir + "/seg.mp4";
    for (double start : {3.45, 5.0, 1e30}) {
        const segment s = run_range(keyed_mp4(), out, start, -1);
        EXPECT_EQ(s.rc, -1) << start;
        EXPECT_NE(s.msg.find("no frame of the input is in the range"), std::string::npos) << s.msg;
        EXPECT_TRUE(dir_names(dir).empty()) << start;
    }
}

// ---- the C interface ----

TEST(VideoRangeArgs, BadRangesAndBandsAreRefusedBeforeWorkStarts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        double start, end;
        int y0, y1;
        const char *error;
    } bad[] = {
        {-1, 2, 0, 100, "range: need 0 <= start_s < end_s"}, {2, 2, 0, 100, "range: need 0 <= start_s < end_s"},
        {3, 1, 0, 100, "range: need 0 <= start_s < end_s"},  {nan, 1, 0, 100, "range: need 0 <= start_s < end_s"},
        {0, nan, 0, 100, "range: need 0 <= start_s < end_s"}, {inf, -1, 0, 100, "range: need 0 <= start_s < end_s"},
        {0, 1, 50, 50, "region: need 0 <= y_start_pct < y_end_pct <= 100"},
        {0, 1, 0, 101, "region: need 0 <= y_start_pct < y_end_pct <= 100"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(zorvane_process_video_range("in.mp4", "out.mp4", b.start, b.end, b.y0, b.y1), -1);
        EXPECT_EQ(std::string(zorvane_last_error()).rfind(b.error, 0), 0u)
            << b.start << " " << b.end << ": " << zorvane_last_error();
    }
}

TEST(VideoKeyframes, JsonOfTheKeyFrameTimesWithoutAnEngine) {
    zorvane_cleanup();
    const std::string audio_only =
        clip("tone.m4a", "-f lavfi -i sine=f=440:r=44100 -t 1 -c:a aac");
    struct {
        std::string in;
        const char *json;   // null: fails
        const char *error;  // the start of the message
    } cases[] = {
        {keyed_mp4(), "[0,1,2,3]", nullptr},
        {keyed_late_mkv(), "[10,11,12,13]", nullptr},
        {plain_clip(), "[0]", nullptr},  // one key frame at the start
        {audio_only, nullptr, "no video stream"},
        {"/nonexistent/clip.mp4", nullptr, "cannot open input"},
    };
    for (const auto &c : cases) {
        const char *json = zorvane_video_keyframes(c.in.c_str());
        if (c.json) {
            ASSERT_NE(json, nullptr) << c.in << ": " << zorvane_last_error();
            EXPECT_STREQ(json, c.json) << c.in;
        } else {
            EXPECT_EQ(json, nullptr) << c.in;
            EXPECT_EQ(std::string(zorvane_last_error()).rfind(c.error, 0), 0u) << zorvane_last_error();
        }
    }
    EXPECT_EQ(zorvane_video_keyframes(nullptr), nullptr);
}

// The real job (temporal fill, stand-in networks) over the key-frame ranges:
// the segments join with a stream copy into every frame of the input.
TEST(VideoRange, KeyFrameSegmentsThroughTheLibraryJoinIntoTheWholeInput) {
    const std::string nets = ZV_TESTNETS_DIR;
    ASSERT_EQ(zorvane_init(zvt::model_dir(nets + "/det_red.onnx", nets + "/lama_identity.onnx").c_str()), 0)
        << zorvane_last_error();
    const std::string in = keyed_mp4(), dir = temp_dir("range_api");
    const char *json = zorvane_video_keyframes(in.c_str());
    ASSERT_STREQ(json, "[0,1,2,3]");
    const double starts[] = {0, 1, 2, 3};
    std::string listing = "ffconcat version 1.0\n";
    for (int k = 0; k < 4; k++) {
        const std::string seg = dir + "/seg" + std::to_string(k) + ".mp4";
        ASSERT_EQ(zorvane_process_video_range(in.c_str(), seg.c_str(), starts[k], k < 3 ? starts[k + 1] : -1,
                                              50, 100),
                  0)
            << zorvane_last_error();
        EXPECT_EQ(zorvane_progress(), 100);
        EXPECT_EQ(packets(seg, "v:0"), k < 3 ? 10 : 5);
        EXPECT_EQ(streams(seg).size(), 1u) << "the picture only";
        listing += "file '" + seg + "'\n";
    }
    write_file(dir + "/list.txt", listing);
    const std::string joined = dir + "/joined.mp4";
    ASSERT_EQ(system(("ffmpeg -nostdin -v error -f concat -safe 0 -i '" + dir + "/list.txt' -c copy '" + joined +
                      "'").c_str()),
              0);
    EXPECT_EQ(decoded_frames(joined), k_frames);
    const std::vector<double> a = times_of(in), b = times_of(joined);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) EXPECT_NEAR(a[i], b[i], 1e-3) << i;
    zorvane_cleanup();
}

// ---- the warm-up: a range sees the history the whole input's run has ----

namespace {

// 6 s at 10 fps, a key frame every 10 frames; a white bar in the lower rows
// stands for a cue: frames 5..21 and 26..54 show it (gaps 0..4, 22..25, 55..59).
constexpr int k_w = 64, k_h = 48, k_band_y = 32, k_bar_y = 34, k_bar_h = 10;
std::string bar_clip(const char *name, const char *enable) {
    char args[512];
    snprintf(args, sizeof args,
             "-f lavfi -i \"color=c=0x406080:s=%dx%d:r=10,drawbox=x=8:y=%d:w=48:h=%d:color=white:t=fill%s\""
             " -t 6 -c:v libx264 -pix_fmt yuv420p -x264-params keyint=10:min-keyint=10:scenecut=0",
             k_w, k_h, k_bar_y, k_bar_h, enable);
    return clip(name, args);
}
std::string gaps_clip() { return bar_clip("bar_gaps.mp4", ":enable='between(t,0.5,2.15)+between(t,2.55,5.45)'"); }
std::string always_clip() { return bar_clip("bar_always.mp4", ""); }

bool bar_in(const zv_frame &f) {
    double sum = 0;
    for (int y = k_bar_y + 2; y < k_bar_y + k_bar_h - 2; y++)
        for (int x = 12; x < 52; x++) sum += f.rgb.get()[y * f.stride + 3 * x + 1];
    return sum / ((k_bar_h - 4) * 40) > 200;
}

// A processor whose output depends on the frames before, as the temporal
// fill's does: a frame showing the bar gets its lower rows painted a grey
// that grows with the frames since the last one without it.
struct carry {
    int since = 0;
    bool ask_fails = false;
    std::vector<int64_t> pushed, asked;  // time stamps
    std::vector<std::pair<int64_t, int64_t>> numbered;  // (pts, index) of each pushed frame
};

zv_processor carrying(carry *c) {
    auto push = [](void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
        carry &c = *static_cast<carry *>(self);
        c.pushed.push_back(f.pts);
        c.numbered.emplace_back(f.pts, f.index);
        c.since = bar_in(f) ? c.since + 1 : 0;
        if (c.since > 0)
            for (int y = k_band_y; y < f.height; y++)
                memset(f.rgb.get() + y * f.stride, std::min(250, 20 + 6 * c.since), (size_t)f.width * 3);
        return out.put(out.self, std::move(f), err, errsz);
    };
    auto finish = [](void *, const zv_frame_sink &, char *, size_t) { return 0; };
    auto shows = [](void *self, const zv_frame &f, char *err, size_t errsz) {
        carry &c = *static_cast<carry *>(self);
        c.asked.push_back(f.pts);
        if (c.ask_fails) {
            zv_format(err, errsz, "detector down");
            return -1;
        }
        return bar_in(f) ? 1 : 0;
    };
    return zv_processor{push, finish, c, false, shows};
}

// Mean of each output frame's painted rows (away from the band's edge).
std::vector<double> band_means(const std::string &path) {
    const std::string rgb = decode_rgb(path);
    const size_t frame = (size_t)k_w * k_h * 3;
    std::vector<double> v;
    for (size_t at = 0; at + frame <= rgb.size(); at += frame) {
        double sum = 0;
        for (int y = k_band_y + 2; y < k_h - 2; y++)
            for (int x = 0; x < k_w * 3; x++) sum += (uint8_t)rgb[at + (size_t)y * k_w * 3 + x];
        v.push_back(sum / ((k_h - k_band_y - 4) * k_w * 3));
    }
    return v;
}

}  // namespace

TEST(VideoRangeWarmup, ContextStartsAtTheLastFrameWithoutTextWithinReach) {
    struct {
        std::string in;
        std::vector<double> starts;  // ranges from each to the next, the last to the end
        double warmup_s;
        double context_from;  // where the last range's frames pushed start, s
        bool same;            // its frames are the whole run's
    } cases[] = {
        // mid-cue at 4 s: the gap's last asked frame is 2.4 s, minus 6 frames of context
        {gaps_clip(), {0, 2, 4}, 30, 1.8, true},
        // the range at 2 s reaches back to the gap before the first cue
        {gaps_clip(), {0, 2}, 30, 0.0, true},
        {gaps_clip(), {0, 0.1}, 30, 0.0, true},  // the look back reads from the input's start
        // a bar from the first frame: the history starts at the input's start
        {always_clip(), {0, 3}, 30, 0.0, true},
        // beyond reach: the usual context, from the key frame before 4 s - 6 frames
        {gaps_clip(), {4}, 1.0, 3.0, false},
        {always_clip(), {4}, 1.0, 3.0, false},
        {gaps_clip(), {4}, 0, 3.0, false},  // no warm-up
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " from " + std::to_string(c.starts.back()) + ", warm-up " + std::to_string(c.warmup_s));
        const std::string dir = temp_dir("range_warm");
        char msg[1024] = "";
        carry whole_c;
        ASSERT_EQ(zv_run_video(c.in.c_str(), (dir + "/whole.mp4").c_str(), carrying(&whole_c), zv_options{},
                               zv_job_control{}, nullptr, msg, sizeof msg),
                  0)
            << msg;
        const std::vector<double> whole = band_means(dir + "/whole.mp4");
        ASSERT_EQ(whole.size(), 60u);
        zv_video_info info;
        ASSERT_EQ(zv_probe_video(c.in.c_str(), &info, msg, sizeof msg), 0) << msg;
        const double tb = (double)info.time_base_num / info.time_base_den;
        for (size_t k = 0; k < c.starts.size(); k++) {
            const double a = c.starts[k], b = k + 1 < c.starts.size() ? c.starts[k + 1] : -1;
            const std::string out = dir + "/seg" + std::to_string(k) + ".mp4";
            carry cr;
            zv_video_range range{a, b, k_context, k_context};
            range.warmup_s = c.warmup_s;
            ASSERT_EQ(zv_run_video_range(c.in.c_str(), out.c_str(), carrying(&cr), zv_options{}, range,
                                         zv_job_control{}, nullptr, msg, sizeof msg),
                      0)
                << msg;
            // Frames carry their index in the input, so a schedule samples alike.
            for (const auto &[pts, index] : cr.numbered) EXPECT_EQ(index, llround(pts * tb * 10)) << pts;
            const std::vector<double> got = band_means(out);
            const size_t from = (size_t)llround(a * 10);
            ASSERT_EQ(got.size(), (b < 0 ? 60 : (size_t)llround(b * 10)) - from) << "frames once each";
            if (k + 1 < c.starts.size() || c.same) {
                for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], whole[from + i], 1.0) << "frame " << from + i;
                continue;
            }
            // The last range of a case: where its context started, and what it was asked.
            ASSERT_FALSE(cr.pushed.empty());
            EXPECT_NEAR(cr.pushed.front() * tb, c.context_from, 1e-6);
            for (int64_t t : cr.asked) EXPECT_GE(t * tb, a - c.warmup_s - 1e-6) << "asked beyond reach";
            double worst = 0;
            for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::fabs(got[i] - whole[from + i]));
            EXPECT_GT(worst, 10.0) << "a context that starts late paints other greys";
        }
        if (c.same) {
            carry last;
            zv_video_range range{c.starts.back(), -1, k_context, k_context};
            range.warmup_s = c.warmup_s;
            ASSERT_EQ(zv_run_video_range(c.in.c_str(), (dir + "/again.mp4").c_str(), carrying(&last), zv_options{},
                                         range, zv_job_control{}, nullptr, msg, sizeof msg),
                      0)
                << msg;
            ASSERT_FALSE(last.pushed.empty());
            EXPECT_NEAR(last.pushed.front() * tb, c.context_from, 1e-6);
            for (int64_t t : last.asked) EXPECT_EQ(llround(t * tb * 10) % 2, 0) << "every other frame asked";
        }
    }
}

TEST(VideoRangeWarmup, FailedLookBackFailsTheJobAndLeavesNothing) {
    const std::string dir = temp_dir("range_warm_fail");
    carry c;
    c.ask_fails = true;
    char msg[512] = "";
    const zv_video_range range{4, -1, k_context, k_context};
    EXPECT_EQ(zv_run_video_range(gaps_clip().c_str(), (dir + "/seg.mp4").c_str(), carrying(&c), zv_options{},
                                 range, zv_job_control{}, nullptr, msg, sizeof msg),
              -1);
    EXPECT_NE(std::string(msg).find("detector down"), std::string::npos) << msg;
    EXPECT_TRUE(c.pushed.empty());
    EXPECT_TRUE(dir_names(dir).empty());
}

// The temporal processor samples by the frames' index: a part of an input
// detects the frames the whole input's run detects (beside its own first).
TEST(VideoRangeWarmup, DetectionScheduleSamplesByTheFramesIndex) {
    struct log {
        std::set<int64_t> detected;
    };
    auto detect = [](void *user, int64_t index, const uint8_t *, int, int, size_t, zv_box *, int *count,
                     uint8_t *, char *, size_t) {
        static_cast<log *>(user)->detected.insert(index);
        *count = 0;
        return 0;
    };
    auto fill = [](void *, uint8_t *, int, int, size_t, const uint8_t *, char *, size_t) { return 0; };
    auto run = [&](int64_t from, int64_t to) {
        log l;
        const zv_temporal_hooks hooks{detect, fill, &l};
        zv_temporal_options opt;
        opt.every = 4;
        char err[256] = "";
        zv_temporal *tp = zv_temporal_create(&hooks, &opt, err, sizeof err);
        EXPECT_NE(tp, nullptr) << err;
        zv_frame out;
        for (int64_t i = from; i < to; i++) {
            zv_frame f;
            EXPECT_EQ(zv_frame_alloc(&f, 32, 24), 0);
            memset(f.rgb.get(), 90, f.stride * 24);
            f.index = i;
            f.pts = i;
            EXPECT_EQ(zv_temporal_push(tp, &f, err, sizeof err), 0) << err;
            while (zv_temporal_pop(tp, &out)) {
            }
        }
        EXPECT_EQ(zv_temporal_finish(tp, err, sizeof err), 0) << err;
        zv_temporal_destroy(tp);
        return l.detected;
    };
    const std::set<int64_t> whole = run(0, 40), part = run(13, 40);
    std::set<int64_t> whole_tail, part_inner;
    for (int64_t i : whole)
        if (i > 13) whole_tail.insert(i);
    for (int64_t i : part)
        if (i != 13) part_inner.insert(i);
    EXPECT_EQ(part_inner, whole_tail);
    EXPECT_TRUE(part.count(13)) << "a segment's first frame is detected";
    EXPECT_TRUE(whole.count(16) && whole.count(36) && !whole.count(17));
}
