// The two video entry points: argument checks, the band, refusing to write
// over the input, progress and cancellation seen from the host, and a whole
// job with the real detector on a subtitled clip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

const std::string k_region = "region: need 0 <= y_start_pct < y_end_pct <= 100";
const std::string k_not_ready = "not initialized — call zorvane_init first";

std::string last_error() { return zorvane_last_error(); }

using zvt::model_dir;

std::string test_net(const char *name) { return std::string(ZV_TESTNETS_DIR) + "/" + name; }

// Black frames: the red-plane detector finds nothing, so a frame costs one small run.
std::string black_clip(int seconds) {
    return clip("black" + std::to_string(seconds) + ".mp4",
                "-f lavfi -i color=c=black:s=320x180:r=10 -t " + std::to_string(seconds) +
                    " -c:v libx264 -bf 0 -pix_fmt yuv420p");
}

class VideoJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(zorvane_init(model_dir(test_net("det_red.onnx"), test_net("lama_identity.onnx")).c_str()), 0)
            << last_error();
    }
    void TearDown() override { zorvane_cleanup(); }
};

}  // namespace

// ---- arguments ----

TEST(VideoJobArgs, BadBandIsRefusedBeforeEverythingElse) {
    zorvane_cleanup();
    struct {
        int y0, y1;
    } bad[] = {{-1, 50}, {50, 50}, {60, 40}, {0, 101}};
    for (auto &b : bad) {
        EXPECT_EQ(zorvane_process_video_region("in.mp4", "out.mp4", b.y0, b.y1), -1);
        EXPECT_EQ(last_error(), k_region) << b.y0 << ".." << b.y1;
        EXPECT_EQ(zorvane_process_video_region(nullptr, nullptr, b.y0, b.y1), -1);
        EXPECT_EQ(last_error(), k_region) << b.y0 << ".." << b.y1;
    }
    // A valid band goes on to the engine check.
    EXPECT_EQ(zorvane_process_video_region(nullptr, nullptr, 0, 100), -1);
    EXPECT_EQ(last_error(), k_not_ready);
}

TEST(VideoJobArgs, BandPercentagesToRows) {
    struct {
        int y0_pct, y1_pct, height, y0, y1;
    } cases[] = {
        {80, 100, 1080, 864, 1080}, {75, 100, 720, 540, 720}, {10, 11, 50, 5, 5},
        {0, 100, 360, 0, 360},      {33, 67, 7, 2, 4},
    };
    for (auto &c : cases) {
        const zv_rows r = zv_band_rows(zv_band{true, true, c.y0_pct, c.y1_pct}, c.height);
        EXPECT_TRUE(r.active);
        EXPECT_EQ(r.y0, c.y0) << c.y0_pct << ".." << c.y1_pct << " of " << c.height;
        EXPECT_EQ(r.y1, c.y1) << c.y0_pct << ".." << c.y1_pct << " of " << c.height;
    }
    EXPECT_FALSE(zv_band_rows(zv_band{}, 1080).active);  // no band: the whole frame
    // A band that holds no whole row meets no box at all.
    const zv_rows thin = zv_band_rows(zv_band{true, true, 10, 11}, 50);
    EXPECT_FALSE(zv_rows_meet(thin, 0, 50));
    EXPECT_TRUE(zv_rows_meet(zv_rows{}, 0, 1));
}

TEST_F(VideoJobs, NullPaths) {
    EXPECT_EQ(zorvane_process_video(nullptr, "out.mp4"), -1);
    EXPECT_EQ(last_error(), "process_video: NULL path");
    EXPECT_EQ(zorvane_process_video("in.mp4", nullptr), -1);
    EXPECT_EQ(last_error(), "process_video: NULL path");
    EXPECT_EQ(zorvane_process_video_region("in.mp4", nullptr, 10, 20), -1);
    EXPECT_EQ(last_error(), "process_video: NULL path");
}

// The input must survive byte for byte, whatever name the output gives it.
TEST_F(VideoJobs, OutputThatIsTheInputIsRefused) {
    std::string dir = temp_dir("self");
    std::string in = dir + "/in.mp4";
    write_file(in, read_file(black_clip(1)));
    std::string before = read_file(in);
    std::string base = dir.substr(dir.rfind('/') + 1);
    ASSERT_EQ(symlink(in.c_str(), (dir + "/sym.mp4").c_str()), 0);
    ASSERT_EQ(link(in.c_str(), (dir + "/hard.mp4").c_str()), 0);
    S.progress.store(42);
    for (std::string out : {in, dir + "/../" + base + "/in.mp4", dir + "/./in.mp4",
                            dir + "/sym.mp4", dir + "/hard.mp4"}) {
        EXPECT_EQ(zorvane_process_video(in.c_str(), out.c_str()), -1) << out;
        EXPECT_EQ(last_error(), "output file is the input file") << out;
        EXPECT_EQ(zorvane_process_video_region(in.c_str(), out.c_str(), 50, 100), -1) << out;
        EXPECT_EQ(last_error(), "output file is the input file") << out;
    }
    EXPECT_EQ(read_file(in), before);
    EXPECT_EQ(S.progress.load(), 42);  // refused before the job started

    // An output that does not exist yet has nothing to compare with.
    std::string fresh = dir + "/fresh.mp4";
    EXPECT_EQ(zorvane_process_video(in.c_str(), fresh.c_str()), 0) << last_error();
    EXPECT_EQ(decoded_frames(fresh), 10);
    EXPECT_EQ(read_file(in), before);
}

TEST_F(VideoJobs, SuccessClearsTheErrorAndEndsAtHundred) {
    std::string in = black_clip(1), out = temp_dir("ok") + "/out.mp4";
    snprintf(errbuf, sizeof errbuf, "%s", "stale");
    zorvane_cancel();  // before the job: forgotten when it starts
    EXPECT_EQ(zorvane_process_video_region(in.c_str(), out.c_str(), 0, 100), 0) << last_error();
    EXPECT_EQ(last_error(), "no error");
    EXPECT_EQ(zorvane_progress(), 100);
    EXPECT_FALSE(S.busy.load());
    EXPECT_EQ(decoded_frames(out), 10);
}

TEST_F(VideoJobs, PipelineMessagesReachTheHost) {
    std::string missing = temp_dir("missing") + "/none.mp4";
    EXPECT_EQ(zorvane_process_video(missing.c_str(), "out.mp4"), -1);
    EXPECT_EQ(last_error(), "cannot open input: " + missing + " (No such file or directory)");
    EXPECT_FALSE(S.busy.load());
}

// A detector whose output does not fit fails on the first frame; the message
// names the frame and keeps the detector's own reason.
TEST(VideoJobFrames, DetectionFailureEndsTheJobAtThatFrame) {
    ASSERT_EQ(zorvane_init(model_dir(test_net("det_big.onnx"), test_net("lama_identity.onnx")).c_str()), 0)
        << last_error();
    std::string out = temp_dir("detfail") + "/out.mp4";
    EXPECT_EQ(zorvane_process_video(black_clip(1).c_str(), out.c_str()), -1);
    EXPECT_EQ(last_error().rfind("frame processing failed at frame 0: detect: det session: out[0] has ", 0), 0u)
        << last_error();
    EXPECT_FALSE(exists(out));
    zorvane_cleanup();
}

// ---- stopping a job from another thread ----

// The host's side of it, with networks; its program is not in the
// ThreadSanitizer set (the detector's thread pool is invisible to it):
// VideoCancel.FromAnotherThreadMidRun covers the same threads without networks.
TEST_F(VideoJobs, HostStopsTheJobMidwayFromAnotherThread) {
    std::string in = black_clip(8), out = temp_dir("cancel") + "/out.mp4";
    std::atomic<int> seen{0};
    std::thread host([&] {
        while ((seen = zorvane_progress()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zorvane_cancel();
    });
    int rc = zorvane_process_video(in.c_str(), out.c_str());
    host.join();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(last_error(), "cancelled by zorvane_cancel()");
    EXPECT_GE(zorvane_progress(), seen.load());  // the last value reached stays
    EXPECT_LT(zorvane_progress(), 100);
    EXPECT_FALSE(S.busy.load());
    EXPECT_EQ(S.cancel_requested.load(), 1);  // stays set until the next job
    EXPECT_FALSE(exists(out));

    // The next job starts with the flag cleared.
    EXPECT_EQ(zorvane_process_video(black_clip(1).c_str(), out.c_str()), 0) << last_error();
    EXPECT_EQ(zorvane_progress(), 100);
}

// ---- a whole job with the real detector ----

namespace {

std::string real_detector() { return std::string(ZV_MODELS_DIR) + "/ch_PP-OCRv4_det_infer.onnx"; }

// The project's own fill network, as the build generates it for the tests.
std::string fill_network() { return test_net("fill.onnx"); }

// A still photo with a subtitle burned in, and the same clip without it.
void subtitle_clips(std::string *sub, std::string *ref) {
    *sub = clip_dir() + "/subtitled.mp4";
    *ref = clip_dir() + "/subtitled_clean.mp4";
    if (exists(*sub) && exists(*ref)) return;
    std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR + "/tests/make_fixtures.py clip '" +
                      *sub + "' --clean '" + *ref + "' --size 640x360 --seconds 1 --fps 5";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
}

}  // namespace

TEST(VideoEndToEnd, SubtitleBandChangesTheRestStays) {
    ASSERT_TRUE(exists(real_detector())) << "no detector in " << ZV_MODELS_DIR << " (run scripts/bootstrap.sh)";
    ASSERT_EQ(zorvane_init(model_dir(real_detector(), fill_network()).c_str()), 0) << last_error();
    std::string in, clean;
    subtitle_clips(&in, &clean);
    std::string out = temp_dir("e2e") + "/out.mp4";
    ASSERT_EQ(zorvane_process_video_region(in.c_str(), out.c_str(), 70, 100), 0) << last_error();
    zorvane_cleanup();

    const int W = 640, H = 360, band_y0 = 252;
    std::string a = decode_rgb(in), b = decode_rgb(clean), c = decode_rgb(out);
    ASSERT_EQ(a.size(), (size_t)W * H * 3 * 5);
    ASSERT_EQ(b.size(), a.size());
    ASSERT_EQ(c.size(), a.size());
    double above = 0, text = 0;
    long n_above = 0, n_text = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int y = (int)(i / 3 / W % H);
        int in_px = (uint8_t)a[i], clean_px = (uint8_t)b[i], out_px = (uint8_t)c[i];
        int d = std::abs(out_px - in_px);
        if (y < band_y0) {
            above += d;
            n_above++;
        } else if (std::abs(in_px - clean_px) > 60) {  // a subtitle pixel
            text += d;
            n_text++;
        }
    }
    ASSERT_GT(n_text, 1000);
    EXPECT_LT(above / n_above, 2.5);  // re-encoding alone
    EXPECT_GT(text / n_text, 30.0);   // the subtitle was replaced
}
