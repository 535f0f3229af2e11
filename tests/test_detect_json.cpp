// zorvane_detect: the JSON text, its failures, and its number format under a
// host locale with a decimal comma.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "det_helpers.h"

namespace {

using zvt::rgb_image;

// det_red reads the red channel as probability; 64 x 64 pictures map 1:1 onto the map.
class DetectJson : public zvt::engine_fixture {
  protected:
    void SetUp() override {
        load("det_red.onnx");
        files_ = zvt::temp_dir("json");
    }
    void TearDown() override {
        zvt::remove_tree(files_);
        engine_fixture::TearDown();
    }
    std::string save(const rgb_image &im, const char *name) {
        std::string p = files_ + "/" + name;
        char err[256];
        EXPECT_EQ(zv_save_image(p.c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0) << err;
        return p;
    }
    std::string detect(const std::string &path) {
        const char *j = zorvane_detect(path.c_str());
        EXPECT_NE(j, nullptr) << zorvane_last_error();
        return j ? j : "";
    }
    std::string files_;
};

// A 10 x 10 block whose mean is (74 * 223 + 26 * 222) / 25500 = 0.873490...
rgb_image mean_0873() {
    rgb_image im(64, 64, 0);
    im.red(20, 20, 30, 30, 222);
    for (int k = 0; k < 74; k++) im.at(20 + k % 10, 20 + k / 10)[0] = 223;
    return im;
}

TEST_F(DetectJson, EmptyOneAndManyBoxes) {
    ASSERT_EQ(zorvane_detect(nullptr), nullptr);  // leaves an error to be cleared
    EXPECT_EQ(detect(save(rgb_image(64, 64, 0), "empty.png")), "[]");
    EXPECT_STREQ(zorvane_last_error(), "no error");

    // Each box is its core grown by area x 1.5 / perimeter (clipped to the
    // image): the 20 x 10 core at (10, 20) by 5 on every side.
    rgb_image one(64, 64, 0);
    one.red(10, 20, 30, 30, 255);
    EXPECT_EQ(detect(save(one, "one.png")), R"([{"x":5,"y":15,"w":30,"h":20,"conf":1.000}])");

    rgb_image three(64, 64, 0);
    three.red(4, 2, 14, 8, 255);
    three.red(30, 20, 38, 25, 128);
    three.red(2, 40, 22, 48, 204);
    EXPECT_EQ(detect(save(three, "three.png")),
              R"([{"x":1,"y":0,"w":16,"h":11,"conf":1.000},)"
              R"({"x":28,"y":18,"w":12,"h":9,"conf":0.502},)"
              R"({"x":0,"y":36,"w":26,"h":16,"conf":0.800}])");

    EXPECT_EQ(detect(save(mean_0873(), "mean.png")), R"([{"x":16,"y":16,"w":18,"h":18,"conf":0.873}])");
}

TEST_F(DetectJson, FailuresKeepTheEarlierText) {
    rgb_image one(64, 64, 0);
    one.red(10, 20, 30, 30, 255);
    const char *first = zorvane_detect(save(one, "one.png").c_str());
    ASSERT_NE(first, nullptr);
    const std::string kept = first;

    EXPECT_EQ(zorvane_detect(nullptr), nullptr);
    EXPECT_STREQ(zorvane_last_error(), "detect: NULL path");

    const std::string missing = files_ + "/missing.png";
    EXPECT_EQ(zorvane_detect(missing.c_str()), nullptr);
    EXPECT_EQ(std::string(zorvane_last_error()),
              "image load failed: " + missing + " (No such file or directory)");

    // The detector's own message, without a prefix.
    EXPECT_EQ(zorvane_detect(save(rgb_image(7, 100, 0), "narrow.png").c_str()), nullptr);
    EXPECT_STREQ(zorvane_last_error(), "image too small: 7x100");

    EXPECT_EQ(std::string(first), kept);

    zorvane_cleanup();
    EXPECT_EQ(zorvane_detect(nullptr), nullptr);
    EXPECT_STREQ(zorvane_last_error(), "not initialized — call zorvane_init first");
    EXPECT_EQ(std::string(first), kept);
}

// A de_DE.UTF-8 locale built for the tests (the machine need not have one).
std::string german_locale_dir() {
    const std::string dir = std::string(ZV_BUILD_DIR) + "/tests/locale";
    const std::string done = dir + "/de_DE.UTF-8/LC_NUMERIC";
    if (access(done.c_str(), F_OK) == 0) return dir;
    mkdir(dir.c_str(), 0755);
    // Built aside and renamed, so a concurrent run never sees half a locale.
    const std::string aside = dir + "/tmp." + std::to_string(getpid());
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + aside + " 2>&1";
    int rc = system(cmd.c_str());
    if (rename(aside.c_str(), (dir + "/de_DE.UTF-8").c_str()) != 0) zvt::remove_tree(aside);
    if (access(done.c_str(), F_OK) != 0) ADD_FAILURE() << cmd << " failed (" << rc << ")";
    return dir;
}

struct numeric_locale_guard {
    ~numeric_locale_guard() {
        setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
    }
};

TEST_F(DetectJson, DecimalPointUnderAHostLocaleWithComma) {
    const std::string dir = german_locale_dir();
    numeric_locale_guard guard;
    ASSERT_EQ(setenv("LOCPATH", dir.c_str(), 1), 0);
    ASSERT_NE(setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "de_DE.UTF-8 not usable from " << dir;
    char probe[16];
    snprintf(probe, sizeof probe, "%.3f", 0.5);
    ASSERT_STREQ(probe, "0,500") << "the host locale is not in effect";

    EXPECT_EQ(detect(save(mean_0873(), "mean.png")), R"([{"x":16,"y":16,"w":18,"h":18,"conf":0.873}])");

    // The host's own formatting is untouched, and options follow its locale.
    snprintf(probe, sizeof probe, "%.3f", 0.5);
    EXPECT_STREQ(probe, "0,500");
    EXPECT_EQ(zorvane_set_option("threshold", "0,5"), 0) << zorvane_last_error();
    EXPECT_EQ(S.opt.threshold, 0.5f);
    EXPECT_EQ(zorvane_set_option("threshold", "0.25"), -1);
    EXPECT_EQ(S.opt.threshold, 0.5f);
}

}  // namespace
