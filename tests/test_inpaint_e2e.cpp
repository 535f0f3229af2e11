// The image job end to end: the real detection network on a photograph with a
// burned-in subtitle, with the test network that paints a known colour and
// with the project's own fill network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mask.h"
#include "det_helpers.h"

namespace {

// Made once and kept in the build tree (the detector tests share the files).
struct photo_pair {
    std::string sub, clean;
};

photo_pair fixture() {
    const std::string dir = std::string(ZV_BUILD_DIR) + "/tests/fixtures";
    const std::string stem = dir + "/detect_astronaut_white";
    photo_pair f{stem + "_sub.png", stem + "_clean.png"};
    if (access(f.sub.c_str(), F_OK) != 0 || access(f.clean.c_str(), F_OK) != 0) {
        mkdir(dir.c_str(), 0755);
        const std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR +
                                "/tests/make_fixtures.py image " + f.sub + " --clean " + f.clean +
                                " --photo astronaut --size 1280x720 --style white";
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    return f;
}

struct picture {
    int w = 0, h = 0;
    uint8_t *px = nullptr;
    explicit picture(const std::string &path) {
        char err[512] = {0};
        px = zv_load_image(path.c_str(), &w, &h, err, sizeof err);
        EXPECT_NE(px, nullptr) << err;
    }
    ~picture() { free(px); }
    picture(const picture &) = delete;
    picture &operator=(const picture &) = delete;
    const uint8_t *at(int x, int y) const { return px + ((size_t)y * w + x) * 3; }
};

class RealPhoto : public zvt::engine_fixture {};

// The crops the job forms: the same detector on the same pixels, its mask
// and the regions of that mask.
std::vector<zv_crop> crops_of(const picture &p) {
    std::vector<zv_crop> crops;
    char err[512] = {0};
    zv_detection det{};
    const zv_frame_ctx ctx = zvt::engine_fixture::ctx();
    EXPECT_EQ(zv_detect_frame(ctx, p.px, p.w, p.h, (size_t)p.w * 3, zv_rows{}, &det, err, sizeof err), 0)
        << err;
    EXPECT_GE(det.count, 1);
    std::vector<uint8_t> mask((size_t)p.w * p.h);
    EXPECT_EQ(zv_mask_frame(ctx, p.px, p.w, p.h, (size_t)p.w * 3, det, zv_rows{}, mask.data(), err,
                            sizeof err),
              0);
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int n = zv_mask_regions(mask.data(), p.w, p.h, zv_region_pad(S.opt), regions);
    for (int i = 0; i < n; i++) {
        zv_crop tiles[ZV_MAX_TILES];
        const int nt = zv_crop_tiles(&regions[i], p.w, p.h, tiles, ZV_MAX_TILES);
        for (int t = 0; t < nt; t++) crops.push_back(tiles[t]);
    }
    zv_detection_free(&det);
    return crops;
}

bool in_any(const std::vector<zv_crop> &crops, int x, int y) {
    for (const auto &c : crops)
        if (x >= c.left && x < c.left + c.side && y >= c.top && y < c.top + c.side) return true;
    return false;
}

TEST_F(RealPhoto, SubtitleBandChangesAndNothingOutsideTheCrops) {
    load(std::string(ZV_MODELS_DIR) + "/" ZV_DETECT_FILE, "lama_color.onnx");
    const photo_pair f = fixture();
    picture sub(f.sub), clean(f.clean);
    ASSERT_TRUE(sub.px && clean.px);
    ASSERT_EQ(sub.w, 1280);
    ASSERT_EQ(sub.h, 720);
    const std::vector<zv_crop> crops = crops_of(sub);
    ASSERT_FALSE(crops.empty());
    auto in_crop = [&](int x, int y) { return in_any(crops, x, y); };

    const std::string dir = zvt::temp_dir("e2e");
    const std::string out_path = dir + "/out.png";
    ASSERT_EQ(zorvane_process_image(f.sub.c_str(), out_path.c_str()), 0) << zorvane_last_error();
    picture out(out_path);
    zvt::remove_tree(dir);
    ASSERT_TRUE(out.px);
    ASSERT_EQ(out.w, sub.w);
    ASSERT_EQ(out.h, sub.h);

    long outside_changed = 0, text_in = 0, text_out = 0, painted = 0, touched = 0, band_changed = 0;
    for (int y = 0; y < sub.h; y++)
        for (int x = 0; x < sub.w; x++) {
            const bool crop = in_crop(x, y);
            const bool changed = memcmp(out.at(x, y), sub.at(x, y), 3) != 0;
            if (!crop && changed) outside_changed++;
            if (y >= 600 && changed) band_changed++;
            if (memcmp(sub.at(x, y), clean.at(x, y), 3) == 0) continue;  // not a subtitle pixel
            if (!crop) {
                text_out++;
                continue;
            }
            text_in++;
            touched += changed;
            const uint8_t *p = out.at(x, y);
            painted += p[0] == 10 && p[1] == 200 && p[2] == 30;
        }
    EXPECT_EQ(outside_changed, 0);
    EXPECT_GT(band_changed, 20000);
    // A crop is a square of at most the frame height, so a line wider than that
    // keeps its ends; most of the subtitle lies inside.
    ASSERT_GT(text_in, 3 * text_out);
    // Within the crop the subtitle lies under the mask, most of it under the full mask.
    EXPECT_GT(touched, text_in * 95 / 100) << touched << " of " << text_in;
    EXPECT_GT(painted, text_in * 85 / 100) << painted << " of " << text_in;  // 89 % measured
}

// With the project's own fill network the subtitle fades into the photo: the
// cleaned text pixels come much closer to the clean picture than they were.
TEST_F(RealPhoto, OwnFillNetworkBringsTheBandBackTowardsTheCleanPhoto) {
    load(std::string(ZV_MODELS_DIR) + "/" ZV_DETECT_FILE, "fill.onnx");
    const photo_pair f = fixture();
    picture sub(f.sub), clean(f.clean);
    ASSERT_TRUE(sub.px && clean.px);
    const std::vector<zv_crop> crops = crops_of(sub);
    ASSERT_FALSE(crops.empty());

    const std::string dir = zvt::temp_dir("e2e_fill");
    const std::string out_path = dir + "/out.png";
    ASSERT_EQ(zorvane_process_image(f.sub.c_str(), out_path.c_str()), 0) << zorvane_last_error();
    picture out(out_path);
    zvt::remove_tree(dir);
    ASSERT_TRUE(out.px);

    long outside_changed = 0;
    double before = 0, after = 0;  // summed channel error against the clean photo
    for (int y = 0; y < sub.h; y++)
        for (int x = 0; x < sub.w; x++) {
            const bool crop = in_any(crops, x, y);
            if (!crop) {
                outside_changed += memcmp(out.at(x, y), sub.at(x, y), 3) != 0;
                continue;
            }
            if (memcmp(sub.at(x, y), clean.at(x, y), 3) == 0) continue;
            for (int k = 0; k < 3; k++) {
                before += std::abs(sub.at(x, y)[k] - clean.at(x, y)[k]);
                after += std::abs(out.at(x, y)[k] - clean.at(x, y)[k]);
            }
        }
    EXPECT_EQ(outside_changed, 0);
    ASSERT_GT(before, 0);
    EXPECT_LT(after, before * 0.5) << "error against the clean photo: " << after << " after, "
                                   << before << " before";
}

}  // namespace
