// Helpers shared by the detection and image-file tests: temporary folders,
// model folders of test networks, and small RGB pictures.
#ifndef ZV_TESTS_DET_HELPERS_H
#define ZV_TESTS_DET_HELPERS_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zv_internal.h"

namespace zvt {

inline std::string temp_dir(const char *tag) {
    std::string t = std::string("/tmp/zv_") + tag + "_XXXXXX";
    if (!mkdtemp(&t[0])) ADD_FAILURE() << "mkdtemp failed";
    return t;
}

inline void remove_tree(const std::string &dir) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

inline std::string read_file(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

inline void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
}

// A folder holding the given networks under the library's two file names.
// A bare name is taken from the generated test networks, a path as it is.
inline std::string model_dir(const std::string &det, const std::string &lama) {
    std::string d = temp_dir("models");
    auto full = [](const std::string &n) {
        return n.find('/') == std::string::npos ? std::string(ZV_TESTNETS_DIR) + "/" + n : n;
    };
    EXPECT_EQ(symlink(full(det).c_str(), (d + "/ch_PP-OCRv4_det_infer.onnx").c_str()), 0);
    EXPECT_EQ(symlink(full(lama).c_str(), (d + "/lama_fp32.onnx").c_str()), 0);
    return d;
}

// An engine loaded from test networks for the length of one test.
class engine_fixture : public ::testing::Test {
  protected:
    void load(const std::string &det, const std::string &lama = "lama_color.onnx") {
        dir_ = model_dir(det, lama);
        ASSERT_EQ(zorvane_init(dir_.c_str()), 0) << zorvane_last_error();
    }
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
