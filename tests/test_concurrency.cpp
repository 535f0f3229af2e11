// Several frames at once and one job at a time: frames cleaned on two threads
// with one set of networks give the bytes one thread gives; a job started
// while another runs fails at once with "busy" and leaves the running job alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "det_helpers.h"
#include "video_clips.h"

namespace {

using zvt::rgb_image;

// A noisy picture with "text" (bright red, which det_red reports) at a place of its own.
rgb_image picture(int seed) {
    rgb_image im(160, 120);
    for (size_t i = 0; i < im.px.size(); i++) im.px[i] = (uint8_t)((i * 31 + seed * 57) % 200);
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) im.at(x, y)[0] = (uint8_t)((x + y + seed) % 60);  // below the threshold
    im.red(20 + seed * 30, 30 + seed * 10, 80 + seed * 30, 45 + seed * 10, 255);
    return im;
}

class Concurrency : public zvt::engine_fixture {};

TEST_F(Concurrency, TwoThreadsGiveTheBytesOfOne) {
    load("det_red.onnx", "lama_invert.onnx");
    const zv_frame_ctx ctx = zvt::engine_fixture::ctx();
    const rgb_image a = picture(0), b = picture(1);
    auto clean = [&](rgb_image im) {
        char err[256] = {0};
        EXPECT_EQ(zv_clean_frame(ctx, im.px.data(), im.w, im.h, (size_t)im.w * 3, zv_rows{}, err, sizeof err), 0)
            << err;
        return im.px;
    };
    const std::vector<uint8_t> want_a = clean(a), want_b = clean(b);
    ASSERT_NE(want_a, a.px);
    ASSERT_NE(want_a, want_b);
    constexpr int k_rounds = 4;
    std::vector<std::vector<uint8_t>> got_a(k_rounds), got_b(k_rounds);
    std::thread ta([&] {
        for (auto &g : got_a) g = clean(a);
    });
    std::thread tb([&] {
        for (auto &g : got_b) g = clean(b);
    });
    ta.join();
    tb.join();
    for (int i = 0; i < k_rounds; i++) {
        EXPECT_EQ(got_a[i], want_a) << "round " << i;
        EXPECT_EQ(got_b[i], want_b) << "round " << i;
    }
}

// A video job runs on another thread; while it runs every other job, init,
// cleanup and option call is refused with "busy", and progress and cancel
// still reach the running job.
TEST_F(Concurrency, SecondJobWhileOneRunsIsBusy) {
    load("det_red.onnx", "lama_identity.onnx");
    const std::string dir = zvt::temp_dir("busy");
    const std::string in = vclip::long_clip(), out = dir + "/out.mp4";
    const rgb_image im = picture(0);
    const std::string img = dir + "/in.png";
    char err[256] = {0};
    ASSERT_EQ(zv_save_image(img.c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0) << err;

    std::atomic<int> rc{1};
    std::thread job([&] { rc = zorvane_process_video(in.c_str(), out.c_str()); });
    while (zorvane_progress() == 0 && rc.load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rc.load(), 1) << "the job ended before it could be watched";
    const std::string busy = "busy: another job is running (one job at a time)";
    std::vector<uint8_t> buf(im.px);
    EXPECT_EQ(zorvane_process_image(img.c_str(), (dir + "/o.png").c_str()), -1);
    EXPECT_EQ(std::string(zorvane_last_error()), busy);
    EXPECT_EQ(zorvane_detect(img.c_str()), nullptr);
    EXPECT_EQ(zorvane_process_video(in.c_str(), (dir + "/o2.mp4").c_str()), -1);
    EXPECT_EQ(zorvane_clean_rgb(buf.data(), im.w * 3, buf.data(), im.w * 3, im.w, im.h, 0, 0), -1);
    EXPECT_EQ(zorvane_stream_open(im.w, im.h, 0, 0, 0), nullptr);
    EXPECT_EQ(zorvane_set_option("threshold", "0.5"), -1);
    EXPECT_EQ(zorvane_init(dir_.c_str()), -1);
    zorvane_cleanup();
    EXPECT_EQ(std::string(zorvane_last_error()), busy);
    EXPECT_EQ(buf, im.px);
    EXPECT_FALSE(vclip::exists(dir + "/o.png"));
    EXPECT_FALSE(vclip::exists(dir + "/o2.mp4"));
    zorvane_cancel();
    job.join();
    EXPECT_EQ(rc.load(), -2);
    EXPECT_EQ(S.opt.threshold, ZV_DEFAULT_THRESHOLD);
    // Free again: the next job runs.
    EXPECT_EQ(zorvane_process_image(img.c_str(), (dir + "/o.png").c_str()), 0) << zorvane_last_error();
    zvt::remove_tree(dir);
}

}  // namespace
