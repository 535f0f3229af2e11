// A video job over a time range: consecutive ranges write every frame of the
// input once, with no gap, around key frames, at the ends of the input and
// on inputs whose times do not start at 0; context frames go through the
// processor but are not written; bad ranges are refused; the key-frame list.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
