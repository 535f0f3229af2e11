// Keeping everything but the subtitle: each kind of file people's videos come
// in (made by make_fixtures.py) goes through the video job with a processor
// that repaints the bottom band, and fidelity.py compares the result with the
// input (streams, size, rotation, aspect, colour, pixel format, frames,
// chapters, metadata, a flat patch against a plain re-encode).
// Set ZV_FIDELITY_TABLE=1 to see the table rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

// The bottom quarter painted grey, as a fill would change the subtitle band.
int paint_push(void *, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    for (int y = f.height * 3 / 4; y < f.height; y++) memset(f.rgb.get() + y * f.stride, 128, f.width * 3);
    return out.put(out.self, std::move(f), err, errsz);
}
int paint_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

// Made once and shared by the test processes that run side by side: each
// writes its own copy (keeping the extension, which names the format) and
// renames it into place, so no process reads a clip another is still writing.
std::string kind_clip(const std::string &kind) {
    const std::string path = clip_dir() + "/kind-" + kind;
    if (exists(path)) return path;
    const std::string mine = clip_dir() + "/part-" + std::to_string(getpid()) + "-" + kind;
    const std::string cmd = std::string(ZV_PYTHON) + " " ZV_SOURCE_DIR "/tests/make_fixtures.py kind " +
                            kind + " '" + mine + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(rename(mine.c_str(), path.c_str()), 0) << mine;
    return path;
}

struct run_result {
    int rc;
    std::string err, warnings;
};

run_result clean(const std::string &in, const std::string &out, const zv_options &opt = zv_options{}) {
    char msg[1024] = {0};
    std::string warnings;
    const zv_processor p{paint_push, paint_finish, nullptr};
    const int rc = zv_run_video(in.c_str(), out.c_str(), p, opt, zv_job_control{}, &warnings, msg, sizeof msg);
    return {rc, msg, warnings};
}

struct fidelity_case {
    const char *kind;      // input, a make_fixtures.py kind
    const char *out_ext;   // the output's container
    const char *may_drop;  // stream types the output container cannot hold
    const char *warning;   // a text the warnings must hold ("" for none at all)
};

// One row per kind of file, and per output container where they differ.
const fidelity_case k_cases[] = {
    {"h264_aac.mp4", ".mp4", "", ""},
    {"h264_aac.mp4", ".mkv", "", ""},
    {"mjpeg_pcm.mov", ".mov", "", ""},
    {"mjpeg_pcm.mov", ".mp4", "", "to aac"},
    {"mjpeg_pcm.avi", ".mp4", "", "to aac"},
    {"h264_flac.mkv", ".mkv", "", ""},
    {"h264_flac.mkv", ".mp4", "", "to aac"},
    {"odd_853x480.mkv", ".mp4", "", ""},
    {"odd_641x361.mkv", ".mkv", "", ""},
    {"rotated.mp4", ".mp4", "", ""},
    {"bt709.mp4", ".mp4", "", ""},
    {"hdr10.mkv", ".mkv", "", ""},
    {"hdr10.mkv", ".mp4", "", ""},
    {"hdr10.mp4", ".mp4", "", ""},  // with mastering display and light level metadata
    {"hdr10.mp4", ".mkv", "", ""},
    {"yuv444.mp4", ".mp4", "", ""},
    {"yuv422_10.mkv", ".mkv", "", ""},
    {"sar43.mp4", ".mp4", "", ""},
    {"tracks.mp4", ".mp4", "", ""},
    {"tracks.mp4", ".mkv", "", "to srt"},
    {"tracks.mkv", ".mkv", "", ""},
    {"tracks.mkv", ".mp4", "attachment", "not kept: stream 4 (attachment"},
};

class Fidelity : public ::testing::TestWithParam<fidelity_case> {};

TEST_P(Fidelity, KeepsEverythingButTheBand) {
    const fidelity_case &c = GetParam();
    const std::string in = kind_clip(c.kind);
    const std::string out = temp_dir("fidelity") + "/out" + c.out_ext;
    const run_result r = clean(in, out);
    ASSERT_EQ(r.rc, 0) << r.err;
    if (c.warning[0]) {
        EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << r.warnings;
    } else if (!c.may_drop[0]) {
        EXPECT_EQ(r.warnings, "");
    }
    const std::string cmd = std::string(ZV_PYTHON) + " " ZV_SOURCE_DIR "/tests/fidelity.py '" + in + "' '" +
                            out + "' --may-drop '" + c.may_drop + "' 2>&1";
    const std::string report = capture(cmd + "; echo exit=$?");
    if (getenv("ZV_FIDELITY_TABLE")) printf("%s", report.c_str());
    EXPECT_NE(report.find("exit=0"), std::string::npos) << report << r.warnings;
}

std::string case_name(const ::testing::TestParamInfo<fidelity_case> &i) {
    std::string n = std::string(i.param.kind) + "_to" + i.param.out_ext;
    for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fidelity, ::testing::ValuesIn(k_cases), case_name);

// Outside the repainted band the encoder gets the decoder's own pixels: a
// 10-bit picture keeps its fine steps there rather than 8-bit RGB's.
TEST(FidelityPicture, TenBitKeepsItsStepsOutsideTheBand) {
    const std::string in = kind_clip("ramp10.mkv");
    const std::string out = temp_dir("fidelity") + "/out.mkv";
    ASSERT_EQ(clean(in, out).rc, 0);
    // Distinct 10-bit luma values in the top rows: the ramp's 40, where an
    // 8-bit round trip would leave about 10.
    const std::string top = capture("ffmpeg -nostdin -v error -i '" + out +
                                    "' -frames:v 1 -vf crop=iw:ih/2:0:0 -f rawvideo -pix_fmt gray10le -");
    ASSERT_FALSE(top.empty());
    std::vector<bool> seen(1024);
    int distinct = 0;
    for (size_t i = 0; i + 1 < top.size(); i += 2) {
        const unsigned v = ((unsigned char)top[i] | (unsigned char)top[i + 1] << 8) & 1023;
        if (!seen[v]) seen[v] = true, distinct++;
    }
    EXPECT_GE(distinct, 36);
}

// A patch in the middle of some rows, as a cleaned line changes them.
constexpr int k_patch_x0 = 48, k_patch_x1 = 96, k_patch_y0 = 40, k_patch_y1 = 58;
int patch_push(void *, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    for (int y = k_patch_y0; y < k_patch_y1; y++)
        memset(f.rgb.get() + y * f.stride + k_patch_x0 * 3, 128, (k_patch_x1 - k_patch_x0) * 3);
    return out.put(out.self, std::move(f), err, errsz);
}

// The pixels of the changed rows the processor left alone come out as
// those of untouched rows do, not a level off from a round trip through RGB
// (which, different from frame to frame, flickers): exactly, where the
// encoding is lossless (8 bits), and no more often off than the untouched
// rows' pixels where it is not (10 bits: 34 % against 29 %, where a round
// trip left 87 %).
TEST(FidelityPicture, PixelsLeftAloneInChangedRowsKeepTheirValues) {
    const int w = 160, h = 96;
    for (const char *format : {"yuv444p", "yuv444p10le"}) {
        SCOPED_TRACE(format);
        const size_t bytes = strstr(format, "10") ? 2 : 1;  // a sample's
        const std::string in = clip(std::string("lossless_") + format + ".mkv",
                                    std::string(lavfi_video(w, h)) + " -t 0.5 -c:v libx264 -crf 0 -pix_fmt " + format);
        const std::string out = temp_dir("fidelity") + "/patched.mkv";
        zv_options opt;
        opt.video.crf = 0;
        char msg[1024] = {0};
        std::string warnings;
        const zv_processor p{patch_push, paint_finish, nullptr};
        ASSERT_EQ(zv_run_video(in.c_str(), out.c_str(), p, opt, zv_job_control{}, &warnings, msg, sizeof msg), 0)
            << msg;
        auto planes = [&](const std::string &path) {
            return capture("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt " + format + " -");
        };
        const std::string a = planes(in), b = planes(out);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(a.size() % ((size_t)w * h * 3 * bytes), 0u);
        // Samples in the patch, beside it in its rows, and in the other rows: how many, how many off.
        size_t n[3] = {0, 0, 0}, off[3] = {0, 0, 0};
        for (size_t i = 0; i < a.size() / bytes; i++) {
            const int x = (int)(i % w), y = (int)(i / w % h);
            const bool rows = y >= k_patch_y0 && y < k_patch_y1;
            const int where = rows && x >= k_patch_x0 && x < k_patch_x1 ? 0 : rows ? 1 : 2;
            n[where]++;
            off[where] += memcmp(&a[i * bytes], &b[i * bytes], bytes) != 0;
        }
        const double beside = (double)off[1] / n[1], others = (double)off[2] / n[2];
        EXPECT_LE(beside, others * 1.25 + 0.01) << off[1] << "/" << n[1] << " against " << off[2] << "/" << n[2];
        if (bytes == 1) {
            EXPECT_EQ(off[2], 0u);  // lossless indeed
        }
        EXPECT_GT(off[0], n[0] / 2);           // the patch itself was encoded
    }
}

TEST(FidelityOutput, RefusesOtherExtensionsBeforeWork) {
    const std::string dir = temp_dir("fidelity");
    for (const char *name : {"out.avi", "out.webm", "out", "out.mp4.part"}) {
        const run_result r = clean(kind_clip("h264_aac.mp4"), dir + "/" + name);
        EXPECT_EQ(r.rc, -1) << name;
        EXPECT_NE(r.err.find("unsupported video output name"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(dir_names(dir).empty());
}

TEST(FidelityOutput, EncoderSettingsReachTheStream) {
    zv_options opt;
    opt.video.crf = 40;
    strcpy(opt.video.preset, "ultrafast");
    const std::string in = kind_clip("h264_aac.mp4");
    const std::string dir = temp_dir("fidelity");
    ASSERT_EQ(clean(in, dir + "/low.mp4", opt).rc, 0);
    ASSERT_EQ(clean(in, dir + "/default.mp4").rc, 0);
    // x264 writes its settings into the stream.
    const std::string low = read_file(dir + "/low.mp4");
    EXPECT_NE(low.find("crf=40.0"), std::string::npos);
    EXPECT_NE(read_file(dir + "/default.mp4").find("crf=18.0"), std::string::npos);
    opt.video.bitrate = ZV_BITRATE_MATCH;
    ASSERT_EQ(clean(in, dir + "/match.mp4", opt).rc, 0);
    EXPECT_NE(read_file(dir + "/match.mp4").find("rc=abr"), std::string::npos);
}

// The encoder options as the C interface takes them.
TEST(FidelityOutput, EncoderOptionsAreCheckedAndKept) {
    struct {
        const char *name, *value;
        bool ok;
    } cases[] = {{"crf", "0", true},         {"crf", "51", true},          {"crf", "52", false},
                 {"crf", "x", false},        {"preset", "veryslow", true}, {"preset", "quick", false},
                 {"tune", "film", true},     {"tune", "none", true},       {"tune", "movie", false},
                 {"video_bitrate", "4M", true}, {"video_bitrate", "2500k", true},
                 {"video_bitrate", "match", true}, {"video_bitrate", "-1", false},
                 {"video_bitrate", "4G", false}, {"video_bitrate", "", false}};
    for (auto &c : cases)
        EXPECT_EQ(zorvane_set_option(c.name, c.value), c.ok ? 0 : -1) << c.name << "=" << c.value;
    EXPECT_EQ(zorvane_set_option("crf", "23"), 0);
    EXPECT_EQ(zorvane_set_option("preset", "fast"), 0);
    EXPECT_EQ(zorvane_set_option("tune", "grain"), 0);
    EXPECT_EQ(zorvane_set_option("video_bitrate", "2500k"), 0);
    EXPECT_EQ(S.opt.video.crf, 23);
    EXPECT_STREQ(S.opt.video.preset, "fast");
    EXPECT_STREQ(S.opt.video.tune, "grain");
    EXPECT_EQ(S.opt.video.bitrate, 2500000);
    EXPECT_EQ(zorvane_set_option("video_bitrate", "match"), 0);
    EXPECT_EQ(S.opt.video.bitrate, ZV_BITRATE_MATCH);
    EXPECT_EQ(zorvane_set_option("tune", "none"), 0);
    EXPECT_STREQ(S.opt.video.tune, "");
    S.opt = zv_options{};
}

}  // namespace
