// The detector's input when a video job is given a row band: the band's rows
// and a margin only, at the scale the whole frame would have, with the same
// boxes in the band as a whole-frame run. The test network reads red as text
// probability, so what it saw shows in the map.
#include <gtest/gtest.h>

#include <vector>

#include "det_helpers.h"

namespace {

using zvt::rgb_image;

class DetectBand : public zvt::engine_fixture {
  protected:
    int run(const rgb_image &im, const zv_rows &band, zv_detection *d) {
        return zv_detect_run(det(), S.opt, im.px.data(), im.w, im.h, (size_t)im.w * 3, band, d,
                             err_, sizeof err_);
    }
    char err_[256] = {0};
};

TEST(DetectBandRows, BandAndMarginInWholeBlocksOrTheWholeFrame) {
    struct tc {
        zv_rows band;
        int r0, r1;  // expected network rows of a 1080-row frame at 544
    } cases[] = {
        {zv_rows{}, 0, 544},                    // no band
        {zv_rows{true, 864, 1080}, 384, 544},   // bottom fifth: 435 - 32 = 403, grown to 5 x 32 up
        {zv_rows{true, 0, 108}, 0, 96},         // top tenth: 0 .. 55 + 32, rounded up
        {zv_rows{true, 500, 520}, 219, 315},    // thin: 251 - 32 .. 262 + 32 is 75 rows, made 96
        {zv_rows{true, 40, 1060}, 0, 544},      // nearly all: the whole frame
        {zv_rows{true, 600, 600}, 0, 544},      // empty band: the whole frame (no box counts)
    };
    for (const tc &c : cases) {
        int r0 = -1, r1 = -1;
        zv_detect_band_rows(c.band, 1080, 544, &r0, &r1);
        SCOPED_TRACE(testing::Message() << c.band.y0 << ".." << c.band.y1);
        EXPECT_EQ(r1 - r0, c.r1 - c.r0);
        EXPECT_EQ((r1 - r0) % ZV_DETECT_ALIGN, 0);
        if (c.band.active && c.band.y0 < c.band.y1 && c.r1 - c.r0 < 544) {
            EXPECT_LE(r0 * 1080 / 544, c.band.y0) << "the band's rows are inside";
            EXPECT_GE(r1 * 1080 / 544, c.band.y1);
        }
    }
}

TEST_F(DetectBand, SeesOnlyTheBandAndFindsTheWholeFramesBoxes) {
    load("det_red.onnx");
    rgb_image im(1920, 1080, 0);
    im.red(400, 900, 1200, 960, 230);  // a line in the band
    im.red(300, 100, 900, 160, 230);   // a line far above it
    const zv_rows band{true, 864, 1080};
    zv_detection whole = {}, part = {};
    ASSERT_EQ(run(im, zv_rows{}, &whole), 0) << err_;
    ASSERT_EQ(run(im, band, &part), 0) << err_;
    ASSERT_EQ(whole.count, 2);
    ASSERT_EQ(part.count, 1);
    EXPECT_EQ(part.map_w, whole.map_w);
    EXPECT_EQ(part.map_h, whole.map_h);
    const zv_box *in_band = whole.boxes[0].y > 500 ? &whole.boxes[0] : &whole.boxes[1];
    EXPECT_EQ(part.boxes[0].x, in_band->x);
    EXPECT_EQ(part.boxes[0].y, in_band->y);
    EXPECT_EQ(part.boxes[0].w, in_band->w);
    EXPECT_EQ(part.boxes[0].h, in_band->h);
    // The line above was never shown to the network.
    int r0 = 0, r1 = 0;
    zv_detect_band_rows(band, 1080, part.map_h, &r0, &r1);
    float seen_above = 0, whole_above = 0;
    for (int y = 0; y < r0; y++)
        for (int x = 0; x < part.map_w; x++) {
            seen_above += part.prob[(size_t)y * part.map_w + x];
            whole_above += whole.prob[(size_t)y * whole.map_w + x];
        }
    EXPECT_EQ(seen_above, 0.0f);
    EXPECT_GT(whole_above, 100.0f);
    zv_detection_free(&whole);
    zv_detection_free(&part);
}

}  // namespace
