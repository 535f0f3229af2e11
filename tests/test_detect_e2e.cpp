// The real detection network on a real photograph with a burned-in subtitle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "det_helpers.h"

namespace {

// Runs the exported detect call with the real detection model and checks its boxes against a
// subtitle position measured from the pictures themselves. A fixture pair holds the same photo
// with and without the subtitle, and comparing the two pixel by pixel gives the rectangle the text
// occupies. The JSON answer is parsed into the same half-open rectangles, so both sides compare
// directly. Boxes sharing rows with the subtitle must stay close to it and together cover it,
// while the others must turn up again when the clean picture is detected.
struct rect {
    int x0, y0, x1, y1;  // x1, y1 exclusive
};

std::vector<rect> parse_boxes(const char *json) {
    std::vector<rect> out;
    const char *p = json;
    int x, y, w, h, n = 0;
    float conf;
    while ((p = strchr(p, '{')) != nullptr) {
        // sscanf leaves %n out of its result, so 5 means all five numbers were read; n then
        // carries p past this element to the next brace.
        if (sscanf(p, "{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"conf\":%f}%n", &x, &y, &w, &h, &conf,
                   &n) != 5) {
            ADD_FAILURE() << "unreadable element in " << json;
            break;
        }
        out.push_back(rect{x, y, x + w, y + h});
        p += n;
    }
    return out;
}

// The subtitled photo and its clean twin, made once and kept in the build tree.
struct photo_pair {
    std::string sub, clean;
};

photo_pair fixture(const std::string &photo, const std::string &style) {
    const std::string dir = std::string(ZV_BUILD_DIR) + "/tests/fixtures";
    const std::string stem = dir + "/detect_" + photo + "_" + style;
    photo_pair f{stem + "_sub.png", stem + "_clean.png"};
    // One script run writes both pictures, so if either is missing the pair is made again
    // together.
    if (access(f.sub.c_str(), F_OK) != 0 || access(f.clean.c_str(), F_OK) != 0) {
        mkdir(dir.c_str(), 0755);
        const std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR +
                                "/tests/make_fixtures.py image " + f.sub + " --clean " + f.clean +
                                " --photo " + photo + " --size 1280x720 --style " + style;
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    return f;
}

// Where the two pictures differ: the subtitle's own pixels.
rect difference(const photo_pair &f) {
    char err[512];
    int w = 0, h = 0, w2 = 0, h2 = 0;
    uint8_t *a = zv_load_image(f.sub.c_str(), &w, &h, err, sizeof err);
    uint8_t *b = zv_load_image(f.clean.c_str(), &w2, &h2, err, sizeof err);
    // Starts inside out, so the first differing pixel sets all four edges. Identical pictures
    // leave x0 above x1, which the caller's ASSERT_LT rejects.
    rect r{w, h, -1, -1};
    if (a && b && w == w2 && h == h2) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (memcmp(a + ((size_t)y * w + x) * 3, b + ((size_t)y * w + x) * 3, 3) != 0) {
                    r.x0 = std::min(r.x0, x);
                    r.y0 = std::min(r.y0, y);
                    // The + 1 keeps the end exclusive: a lone differing pixel at x = 100 gives 100
                    // to 101.
                    r.x1 = std::max(r.x1, x + 1);
                    r.y1 = std::max(r.y1, y + 1);
                }
    } else {
        ADD_FAILURE() << "fixtures unreadable: " << err;
    }
    free(a);
    free(b);
    return r;
}

class RealDetector : public zvt::engine_fixture,
                     public ::testing::WithParamInterface<std::pair<const char *, const char *>> {};

INSTANTIATE_TEST_SUITE_P(Photos, RealDetector,
                         ::testing::Values(std::make_pair("astronaut", "white"),
                                           std::make_pair("coffee", "two_lines")));

TEST_P(RealDetector, FindsTheSubtitleAndNothingFarFromIt) {
    const photo_pair f = fixture(GetParam().first, GetParam().second);
    const rect s = difference(f);
    ASSERT_LT(s.x0, s.x1);
    // Half of the 720 rows that fixture() asks the script for.
    ASSERT_GT(s.y0, 720 / 2) << "subtitle expected in the lower half";

    load(std::string(ZV_MODELS_DIR) + "/" ZV_DETECT_FILE, "fill.onnx");
    const char *json = zorvane_detect(f.sub.c_str());
    ASSERT_NE(json, nullptr) << zorvane_last_error();
    EXPECT_STREQ(zorvane_last_error(), "no error");
    const std::vector<rect> boxes = parse_boxes(json);
    ASSERT_FALSE(boxes.empty()) << json;

    // Boxes on the subtitle's rows lie on the text and together span it; every
    // other box must be text the photo itself carries (found on the clean picture too).
    const int margin = 12;
    // With no box on the subtitle's rows these stay at their extremes, and the width below becomes
    // -1 - 2^30, which fails the coverage check without overflowing.
    int covered_x0 = 1 << 30, covered_x1 = -1, covered_y0 = 1 << 30, covered_y1 = -1;
    std::vector<rect> elsewhere;
    for (const rect &b : boxes) {
        // Half-open overlap: for a subtitle on rows 600 to 640, a box ending at 600 shares no row
        // and counts as elsewhere, while one starting at 639 is on the band.
        const bool on_band = b.y1 > s.y0 && b.y0 < s.y1;
        if (on_band) {
            EXPECT_GE(b.y0, s.y0 - margin) << json;
            EXPECT_LE(b.y1, s.y1 + margin) << json;
            EXPECT_GE(b.x0, s.x0 - margin) << json;
            EXPECT_LE(b.x1, s.x1 + margin) << json;
            covered_x0 = std::min(covered_x0, b.x0);
            covered_x1 = std::max(covered_x1, b.x1);
            covered_y0 = std::min(covered_y0, b.y0);
            covered_y1 = std::max(covered_y1, b.y1);
        } else {
            elsewhere.push_back(b);
        }
    }
    // The network marks the core of the glyphs, inside their outline: the boxes
    // span at least 90 % of the line's width and the middle of its height.
    const int mid = (s.y0 + s.y1) / 2;
    // Only the outer ends are compared, so gaps between words do not count against the boxes.
    EXPECT_GE(covered_x1 - covered_x0, (s.x1 - s.x0) * 9 / 10) << json;
    EXPECT_LE(covered_y0, mid) << json;
    EXPECT_GE(covered_y1, mid) << json;
    EXPECT_GE(covered_y1 - covered_y0, (s.y1 - s.y0) * 4 / 10) << json;

    if (!elsewhere.empty()) {
        // Copied because the failure message below still needs this text after the second detect
        // call.
        const std::string first = json;
        const char *clean_json = zorvane_detect(f.clean.c_str());
        ASSERT_NE(clean_json, nullptr) << zorvane_last_error();
        const std::vector<rect> own = parse_boxes(clean_json);
        for (const rect &b : elsewhere) {
            bool found = false;
            // Each edge may move by up to 4 pixels on its own, since the two pictures give the
            // network different input: 100 against 104 matches, 100 against 105 does not.
            for (const rect &o : own)
                found |= std::abs(o.x0 - b.x0) <= 4 && std::abs(o.y0 - b.y0) <= 4 &&
                         std::abs(o.x1 - b.x1) <= 4 && std::abs(o.y1 - b.y1) <= 4;
            EXPECT_TRUE(found) << "box (" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1
                               << ") away from the subtitle in " << first << "; clean: " << clean_json;
        }
    }
}

}  // namespace
