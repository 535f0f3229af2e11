// The per-frame core and the image job, with a detector whose map is the red
// channel and small inpainting networks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "det_helpers.h"

namespace {

using zvt::rgb_image;

class FrameJob : public zvt::engine_fixture {
  protected:
    void SetUp() override { files_ = zvt::temp_dir("frame"); }
    void TearDown() override {
        zvt::engine_fixture::TearDown();
        zvt::remove_tree(files_);
    }
    std::string path(const char *name) const { return files_ + "/" + name; }
    std::string save(const rgb_image &im, const char *name) {
        std::string p = path(name);
        char err[256] = {0};
        EXPECT_EQ(zv_save_image(p.c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0) << err;
        return p;
    }
    static rgb_image load_png(const std::string &p) {
        char err[256] = {0};
        int w = 0, h = 0;
        uint8_t *px = zv_load_image(p.c_str(), &w, &h, err, sizeof err);
        EXPECT_NE(px, nullptr) << err;
        rgb_image im(w, h);
        if (px) im.px.assign(px, px + (size_t)w * h * 3);
        free(px);
        return im;
    }
    static std::vector<int> at(rgb_image &im, int x, int y) {
        return std::vector<int>(im.at(x, y), im.at(x, y) + 3);
    }
    std::string files_;
};

// Grey picture with red kept below the threshold everywhere: nothing to find.
rgb_image textless(int w, int h) {
    rgb_image im(w, h);
    for (size_t i = 0; i < im.px.size(); i++) im.px[i] = (uint8_t)((i * 37) % 251);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) im.at(x, y)[0] = (uint8_t)((x + y) % 70);
    return im;
}

// The same with one "text" block the detector reports.
rgb_image with_text() {
    rgb_image im = textless(96, 96);
    im.red(30, 40, 60, 50, 255);
    return im;
}

TEST_F(FrameJob, ImageWithoutTextIsSavedWithItsPixels) {
    load("det_red.onnx");
    rgb_image im = textless(64, 48);
    std::string in = save(im, "in.png"), out = path("out.png");
    ASSERT_EQ(zorvane_detect(nullptr), nullptr);  // an error that success must clear
    ASSERT_EQ(zorvane_process_image(in.c_str(), out.c_str()), 0) << zorvane_last_error();
    EXPECT_STREQ(zorvane_last_error(), "no error");
    EXPECT_EQ(load_png(out).px, im.px);
}

TEST_F(FrameJob, TextIsPaintedOutAndTheFileMayBeItsOwnInput) {
    load("det_red.onnx");
    rgb_image im = with_text();
    std::string p = save(im, "same.png");
    ASSERT_EQ(zorvane_process_image(p.c_str(), p.c_str()), 0) << zorvane_last_error();
    rgb_image got = load_png(p);
    ASSERT_EQ(got.w, 96);
    EXPECT_EQ(at(got, 45, 45), std::vector<int>({10, 200, 30}));
    EXPECT_EQ(at(got, 30, 40), std::vector<int>({10, 200, 30}));
}

TEST_F(FrameJob, FailuresAndTheirMessages) {
    const std::string in = save(with_text(), "in.png"), out = path("out.png");
    EXPECT_EQ(zorvane_process_image(in.c_str(), out.c_str()), -1);
    EXPECT_STREQ(zorvane_last_error(), "not initialized \xe2\x80\x94 call zorvane_init first");

    load("det_red.onnx");
    const std::string missing = path("missing.png");
    const struct {
        const char *in, *out, *error;
    } cases[] = {
        // The paths are checked before the input is read.
        {missing.c_str(), nullptr, "process_image: NULL path"},
        {nullptr, out.c_str(), "process_image: NULL path"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zorvane_process_image(c.in, c.out), -1);
        EXPECT_STREQ(zorvane_last_error(), c.error);
    }
    EXPECT_EQ(zorvane_process_image(missing.c_str(), out.c_str()), -1);
    EXPECT_EQ(std::string(zorvane_last_error()), "image load failed: " + missing + " (No such file or directory)");

    for (auto [w, h] : {std::pair{7, 40}, std::pair{40, 7}}) {
        std::string small = save(rgb_image(w, h, 255), "small.png");
        EXPECT_EQ(zorvane_process_image(small.c_str(), out.c_str()), -1);
        EXPECT_EQ(std::string(zorvane_last_error()),
                  "detect: image too small: " + std::to_string(w) + "x" + std::to_string(h));
    }
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a failed job wrote its output";

    const std::string nowhere = path("no/such/folder/out.png");
    EXPECT_EQ(zorvane_process_image(in.c_str(), nowhere.c_str()), -1);
    EXPECT_EQ(std::string(zorvane_last_error()).rfind("save failed: ", 0), 0u) << zorvane_last_error();
}

// A fill that fails leaves the text in: the job fails with the reason and
// writes no image that would pass for a cleaned one.
TEST_F(FrameJob, InpainterFailureFailsTheJob) {
    load("det_red.onnx", "lama_small.onnx");
    rgb_image im = with_text();
    std::string in = save(im, "in.png"), out = path("out.png");
    EXPECT_EQ(zorvane_process_image(in.c_str(), out.c_str()), -1);
    EXPECT_STREQ(zorvane_last_error(), "fill network: output shape (1, 3, 256, 256), expected (1, 3, 512, 512)");
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// A stop request is for video jobs and streams: an image job runs to the end.
TEST_F(FrameJob, ImageJobIgnoresAStopRequest) {
    load("det_red.onnx");
    std::string in = save(with_text(), "in.png"), plain = path("plain.png"), cancelled = path("c.png");
    ASSERT_EQ(zorvane_process_image(in.c_str(), plain.c_str()), 0);
    zorvane_cancel();
    ASSERT_EQ(zorvane_process_image(in.c_str(), cancelled.c_str()), 0) << zorvane_last_error();
    EXPECT_EQ(zvt::read_file(cancelled), zvt::read_file(plain));
    rgb_image got = load_png(cancelled);
    EXPECT_EQ(at(got, 45, 45), std::vector<int>({10, 200, 30}));
    S.cancel_requested.store(0);
}

// Only text that meets the band is removed, and only the band's rows change.
TEST_F(FrameJob, BandLimitsWhereTextIsTreated) {
    load("det_red.onnx");
    // Text on rows 40..49 (a 96 x 96 picture is also the network size, so the
    // map is exact); its mask, the map's core widened by the default radius r, spans
    // rows 39 - r .. 49 + r.
    const rgb_image orig = with_text();
    const int top = 39 - zv_options{}.inpaint_radius, bottom = 49 + zv_options{}.inpaint_radius;
    const struct {
        int y0, y1;
        bool active, treated;
    } cases[] = {{0, 0, false, true},          {0, top, true, false},         {0, top + 1, true, true},
                 {45, 96, true, true},         {bottom, 96, true, true},      {bottom + 1, 96, true, false},
                 {60, 50, true, false},        {-10, 200, true, true}};
    char err[256] = {0};
    for (const auto &c : cases) {
        rgb_image im = orig;
        const zv_rows band{c.active, c.y0, c.y1};
        ASSERT_EQ(zv_clean_frame(ctx(), im.px.data(), im.w, im.h, (size_t)im.w * 3, band, err, sizeof err), 0)
            << err;
        EXPECT_EQ(im.px != orig.px, c.treated) << c.y0 << ".." << c.y1;
        for (int y = 0; y < im.h && c.active; y++) {
            if (y >= c.y0 && y < c.y1) continue;
            EXPECT_EQ(memcmp(im.at(0, y), &orig.px[(size_t)y * im.w * 3], (size_t)im.w * 3), 0)
                << "row " << y << " outside " << c.y0 << ".." << c.y1;
        }
    }
    rgb_image tiny(8, 7, 0);
    EXPECT_EQ(zv_clean_frame(ctx(), tiny.px.data(), 8, 7, 24, zv_rows{}, err, sizeof err), -1);
    EXPECT_STREQ(err, "detect: image too small: 8x7");
}

}  // namespace
