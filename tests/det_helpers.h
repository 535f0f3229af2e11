// Helpers shared by the detection, image-file and inpainting tests: an engine
// loaded from chosen networks, and small RGB pictures.
#ifndef ZV_TESTS_DET_HELPERS_H
#define ZV_TESTS_DET_HELPERS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"
#include "zv_internal.h"

namespace zvt {

// An engine loaded from test networks for the length of one test.
class engine_fixture : public ::testing::Test {
  protected:
    void load(const std::string &det, const std::string &lama = "lama_color.onnx") {
        dir_ = model_dir(det, lama);
        ASSERT_EQ(zorvane_init(dir_.c_str()), 0) << zorvane_last_error();
    }
  public:
    static const zv_net &det() { return S.nets[ZV_ROLE_DETECT]; }
    static const zv_net &fill() { return S.nets[ZV_ROLE_FILL]; }
    static zv_frame_ctx ctx() { return zv_frame_ctx{&det(), &fill(), nullptr, &S.opt}; }

  protected:
    void TearDown() override {
        zorvane_cleanup();
        if (!dir_.empty()) remove_tree(dir_);
    }
    std::string dir_;
};

struct rgb_image {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    rgb_image(int w_, int h_, uint8_t v = 0) : w(w_), h(h_), px((size_t)w_ * h_ * 3, v) {}
    uint8_t *at(int x, int y) { return &px[((size_t)y * w + x) * 3]; }
    // Fills red over columns x0..x1-1 and rows y0..y1-1 (det_red reads red as probability).
    void red(int x0, int y0, int x1, int y1, uint8_t v) {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) at(x, y)[0] = v;
    }
};

}  // namespace zvt

#endif  // ZV_TESTS_DET_HELPERS_H
