// Detection: network size, input resampling, the model output as a map,
// labelling, the filters, scores and the merging of boxes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "det_helpers.h"
#include "mask.h"

namespace {

using zvt::rgb_image;

// ---- network size ------------------------------------------------------------

TEST(DetectSize, NetworkSizeTable) {
    // Each expected side is a multiple of 32 between 32 and 960. A longer side above 960 is first
    // scaled down to 960 with the aspect kept, then sides round up: 1920x1080 halves to 960x540,
    // and 540 becomes 544. Small pictures are enlarged by the rounding alone (100x50 gives
    // 128x64), and 10000x8, whose height would shrink below one row, still gets 32.
    const struct {
        int w, h, wn, hn;
    } cases[] = {
        {8, 8, 32, 32},       {100, 50, 128, 64},   {640, 480, 640, 480},  {960, 540, 960, 544},
        {960, 960, 960, 960}, {961, 961, 960, 960}, {1280, 720, 960, 544}, {1920, 1080, 960, 544},
        {1920, 817, 960, 416}, {3840, 2160, 960, 544}, {540, 960, 544, 960}, {720, 1280, 544, 960},
        {10000, 8, 960, 32},  {8, 10000, 32, 960},  {33, 64, 64, 64},      {1000, 300, 960, 288},
    };
    for (const auto &c : cases) {
        int wn = 0, hn = 0;
        zv_network_size(c.w, c.h, &wn, &hn);
        EXPECT_EQ(wn, c.wn) << c.w << "x" << c.h;
        EXPECT_EQ(hn, c.hn) << c.w << "x" << c.h;
    }
}

// ---- input resampling ------------------------------------------------------------

// The formula in its plainest form, one element at a time.
float reference_input(const rgb_image &im, int wn, int hn, int c, int y, int x) {
    // Corner-aligned sampling: row 0 reads picture row 0 and row hn - 1 reads row im.h - 1. The
    // divisors cannot be zero because network sides start at 32.
    const float sy = (float)y * (float)(im.h - 1) / (float)(hn - 1);
    const float sx = (float)x * (float)(im.w - 1) / (float)(wn - 1);
    const int y0 = (int)sy, x0 = (int)sx;
    // On the last row or column the next neighbour would lie outside the picture, so the edge
    // pixel stands in for it; its weight is zero there when the position is exact.
    const int y1 = y0 + 1 >= im.h ? im.h - 1 : y0 + 1;
    const int x1 = x0 + 1 >= im.w ? im.w - 1 : x0 + 1;
    const float fy = sy - (float)y0, fx = sx - (float)x0;
    auto p = [&](int r, int k) { return (float)im.px[((size_t)r * im.w + k) * 3 + c] / 255.0f; };
    // The four bilinear weights add up to 1, so the result stays within the range of the pixels it
    // blends.
    const float v = p(y0, x0) * (1 - fx) * (1 - fy) + p(y0, x1) * fx * (1 - fy) +
                    p(y1, x0) * (1 - fx) * fy + p(y1, x1) * fx * fy;
    // Moves 0..1 to -1..1, the network's input range: black gives -1 and white gives 1.
    return (v - 0.5f) * 2;
}

std::vector<float> prepare(const rgb_image &im, int *wn, int *hn) {
    zv_network_size(im.w, im.h, wn, hn);
    // The fill value lies outside -1..1, so an element that zv_detect_prepare leaves unwritten
    // shows up in the comparisons instead of passing as a plausible input.
    std::vector<float> t((size_t)3 * *wn * *hn, -7.0f);
    zv_detect_prepare(im.px.data(), im.w, im.h, (size_t)im.w * 3, *wn, *hn, t.data());
    return t;
}

// Within two grey levels of the exact corner-aligned formula on pictures
// without pixel noise (the sampling is fixed-point), at odd sizes, wide and
// tall, and the same numbers whether the rows are prepared whole or as a band.
TEST(DetectInput, MatchesTheFormulaWithinTwoLevels) {
    // The sizes cover enlarging (8x8 to 32x32), reducing (1921x1081), and pictures much wider or
    // taller than square.
    for (auto sz : {std::pair<int, int>{100, 50}, {37, 29}, {1000, 300}, {300, 1000}, {8, 8}, {1921, 1081}}) {
        rgb_image im(sz.first, sz.second);
        for (int y = 0; y < im.h; y++)
            for (int x = 0; x < im.w; x++)
                for (int c = 0; c < 3; c++)
                    im.at(x, y)[c] = (uint8_t)(127 + 90 * std::sin(0.045 * x + 0.031 * y + c) +
                                               (x > im.w / 2 && y > im.h / 3 ? 30 : 0));
        int wn, hn;
        std::vector<float> t = prepare(im, &wn, &hn);
        float worst = 0;
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < hn; y++)
                for (int x = 0; x < wn; x++)
                    worst = std::max(worst, std::fabs(reference_input(im, wn, hn, c, y, x) -
                                                      t[((size_t)c * hn + y) * wn + x]));
        EXPECT_LE(worst, 4.0f / 255.0f) << im.w << "x" << im.h;  // two levels on the [-1, 1] scale
        // A band from the middle of the network input, a third of the way down and a quarter of
        // the height: with hn = 64 it is rows 21 to 36. Starting off row 0 exposes any confusion
        // between absolute and band-relative rows.
        const int r0 = hn / 3, r1 = hn / 3 + std::max(1, hn / 4);
        // The band's planes are r1 - r0 rows high, not hn, so plane c starts at c * (r1 - r0) * wn
        // and row y of the input is row y - r0 of the band.
        std::vector<float> band((size_t)3 * wn * (r1 - r0));
        ASSERT_EQ(zv_detect_prepare_rows(im.px.data(), im.w, im.h, (size_t)im.w * 3, wn, hn, r0, r1, band.data()), 0);
        for (int c = 0; c < 3; c++)
            for (int y = r0; y < r1; y++)
                for (int x = 0; x < wn; x++)
                    ASSERT_NEAR(band[((size_t)c * (r1 - r0) + y - r0) * wn + x], t[((size_t)c * hn + y) * wn + x],
                                2.5f / 255.0f)
                        << im.w << "x" << im.h << " c" << c << " y" << y << " x" << x;
    }
}

// Only the four corner pixels are lit, so a sampling grid shifted by half a pixel would blend in
// black and miss the expected values.
TEST(DetectInput, CornersFallOnImageCornersInRgbPlanes) {
    rgb_image im(100, 50, 0);
    const int corner[4][2] = {{0, 0}, {99, 0}, {0, 49}, {99, 49}};
    for (int k = 0; k < 4; k++) {
        uint8_t *p = im.at(corner[k][0], corner[k][1]);
        // The tens and hundreds tell the channel and the last digit tells the corner, so swapped
        // planes, mirrored axes or interleaved output each give a wrong number.
        p[0] = (uint8_t)(10 + k);
        p[1] = (uint8_t)(100 + k);
        p[2] = (uint8_t)(200 + k);
    }
    int wn, hn;
    std::vector<float> t = prepare(im, &wn, &hn);
    ASSERT_EQ(wn, 128);
    ASSERT_EQ(hn, 64);
    const int net[4][2] = {{0, 0}, {127, 0}, {0, 63}, {127, 63}};
    for (int k = 0; k < 4; k++)
        for (int c = 0; c < 3; c++) {
            const int base[3] = {10, 100, 200};
            const float want = ((float)(base[c] + k) / 255.0f - 0.5f) * 2.0f;
            // At a corner the whole weight falls on one pixel, which is why the tolerance here is
            // far tighter than the two grey levels allowed inside the picture.
            EXPECT_NEAR(t[((size_t)c * hn + net[k][1]) * wn + net[k][0]], want, 1e-6f) << k << " " << c;
        }
}

TEST(DetectInput, UniformImagesGiveUniformValues) {
    const struct {
        uint8_t v;
        float want;
        // Black must come out as exactly -1; the other two values allow for float rounding.
        float tol;
    } cases[] = {{0, -1.0f, 0.0f}, {255, 1.0f, 1e-6f}, {128, 128.0f / 255.0f * 2 - 1, 1e-6f}};
    for (const auto &c : cases) {
        rgb_image im(50, 70, c.v);
        int wn, hn;
        std::vector<float> t = prepare(im, &wn, &hn);
        // Both start outside the input range, so the first element replaces them.
        float lo = 9, hi = -9;
        for (float v : t) lo = std::min(lo, v), hi = std::max(hi, v);
        EXPECT_NEAR(lo, c.want, c.tol) << int(c.v);
        EXPECT_NEAR(hi, c.want, c.tol) << int(c.v);
        // Checked apart from the tolerance above: rounding must not push a value past either end
        // of the range.
        EXPECT_GE(lo, -1.0f);
        EXPECT_LE(hi, 1.0f);
    }
}

// ---- post-processing on maps drawn by hand ---------------------------------------

struct drawn_map {
    // A probability map stored row by row, zero where nothing is drawn.
    int w, h;
    std::vector<float> v;
    drawn_map(int w_, int h_) : w(w_), h(h_), v((size_t)w_ * h_, 0.0f) {}
    // Takes a corner and a size in map cells and does not clip, so the rectangle must lie within
    // the map. A later fill overwrites an earlier one.
    void fill(int c0, int r0, int cols, int rows, float value) {
        for (int r = r0; r < r0 + rows; r++)
            for (int c = c0; c < c0 + cols; c++) v[(size_t)r * w + c] = value;
    }
    // zv_detect_boxes is given a malloc'd map that the tests do not free themselves; it comes back
    // as the record's prob and goes with zv_detection_free. Handing over a copy leaves the drawing
    // intact for comparison and reuse.
    float *heap_copy() const {
        float *p = static_cast<float *>(malloc(v.size() * sizeof(float)));
        memcpy(p, v.data(), v.size() * sizeof(float));
        return p;
    }
};

// Releases the record at the end of the scope, also when a failed ASSERT leaves the test early.
// The record starts cleared, so the destructor is valid even if nothing was ever stored in it.
struct detection {
    zv_detection d = {};
    ~detection() { zv_detection_free(&d); }
};

// Boxes of a map covering an image of W x H (the map's own size by default).
void boxes_of(const drawn_map &m, detection &out, int W = 0, int H = 0, float t = 0.3f) {
    char err[64] = {0};
    // The result goes out through a parameter because ASSERT macros need a function that returns
    // void. The empty zv_rows means no band: the whole map counts.
    ASSERT_EQ(zv_detect_boxes(m.heap_copy(), m.w, m.h, W ? W : m.w, H ? H : m.h, t, zv_rows{}, &out.d, err,
                              sizeof err),
              0)
        << err;
    // Both buffers must exist even when no box was found.
    ASSERT_NE(out.d.prob, nullptr);
    ASSERT_NE(out.d.boxes, nullptr);
    EXPECT_EQ(out.d.map_w, m.w);
    EXPECT_EQ(out.d.map_h, m.h);
    // The map is returned bit for bit: thresholding and labelling must not write into it.
    EXPECT_EQ(memcmp(out.d.prob, m.v.data(), m.v.size() * sizeof(float)), 0);
}

void expect_box(const zv_box &b, int x, int y, int w, int h) {
    EXPECT_EQ(b.x, x);
    EXPECT_EQ(b.y, y);
    EXPECT_EQ(b.w, w);
    EXPECT_EQ(b.h, h);
}

// Boxes are reported grown from the component's core: the box a core of
// (x, y, w, h) gives in a W x H image.
zv_box grown(int x, int y, int w, int h, int W, int H) {
    // zv_component holds two corners, the second one exclusive, hence x + w and y + h. Expected
    // boxes come from the library's own growing, so these tests pin down the core and its filters;
    // the growth itself is checked with numbers in FullHdFrameGivesBoxInFramePixels.
    return zv_grow_box(zv_component{x, y, x + w, y + h}, ZV_GROW_RATIO, W, H);
}
void expect_grown(const zv_box &b, int x, int y, int w, int h, int W, int H) {
    const zv_box g = grown(x, y, w, h, W, H);
    expect_box(b, g.x, g.y, g.w, g.h);
}

TEST(DetectBoxes, EmptyMapStillAllocates) {
    drawn_map m(64, 32);
    // Just under the default threshold of 0.3, so no cell is foreground although the map is not
    // zero.
    m.fill(0, 0, 64, 32, 0.29f);
    detection r;
    boxes_of(m, r);
    EXPECT_EQ(r.d.count, 0);
}

TEST(DetectBoxes, ValueEqualToThresholdIsForeground) {
    drawn_map m(64, 32);
    m.fill(10, 10, 8, 6, 0.3f);
    detection at;
    boxes_of(m, at);
    ASSERT_EQ(at.d.count, 1);
    expect_grown(at.d.boxes[0], 10, 10, 8, 6, 64, 32);
    // The mean of equal values must be that value exactly, without drift from the summing.
    EXPECT_EQ(at.d.boxes[0].conf, 0.3f);

    // The largest float below the threshold: one step down turns the same block into background.
    m.fill(10, 10, 8, 6, std::nextafter(0.3f, 0.0f));
    detection below;
    boxes_of(m, below);
    EXPECT_EQ(below.d.count, 0);
}

TEST(DetectBoxes, DiagonalNeighboursJoinOneComponent) {
    // Two 3 x 3 blocks meeting at one corner: each alone is too narrow.
    drawn_map m(32, 32);
    // The blocks touch only between cells (12,12) and (13,13). Joined across the diagonal they
    // span 6 x 6 and pass the size filter; with neighbours counted along rows and columns alone,
    // both would be dropped and the count would be 0.
    m.fill(10, 10, 3, 3, 0.9f);
    m.fill(13, 13, 3, 3, 0.9f);
    detection r;
    boxes_of(m, r);
    ASSERT_EQ(r.d.count, 1);
    expect_grown(r.d.boxes[0], 10, 10, 6, 6, 32, 32);
}

// The map is as large as the image here, so cells are pixels. A core must be wider than 5 and
// taller than 3: 5x4 fails on width, 6x3 and 40x3 on height, and 7x9 shows that a shape taller
// than wide is kept.
TEST(DetectBoxes, SizeFilter) {
    const struct {
        int cols, rows;
        bool kept;
    } cases[] = {{5, 4, false}, {6, 4, true}, {6, 3, false}, {40, 3, false}, {7, 9, true}};
    for (const auto &c : cases) {
        drawn_map m(64, 64);
        m.fill(20, 20, c.cols, c.rows, 0.8f);
        detection r;
        boxes_of(m, r);
        EXPECT_EQ(r.d.count, c.kept ? 1 : 0) << c.cols << "x" << c.rows;
    }
}

TEST(DetectBoxes, ScaledToFullHdImage) {
    // 1920 x 1080 on a 960 x 544 map: sx = 2, so 1 or 2 map columns are too narrow.
    const struct {
        int cols;
        bool kept;
    } cases[] = {{1, false}, {2, false}, {3, true}};
    for (const auto &c : cases) {
        // The two axes scale differently, by 2 across and by 1080/544 = 1.985 down, so each needs
        // its own factor. Three columns from 100 become x = 200 and w = 6.
        drawn_map m(960, 544);
        m.fill(100, 50, c.cols, 10, 0.7f);
        detection r;
        boxes_of(m, r, 1920, 1080);
        ASSERT_EQ(r.d.count, c.kept ? 1 : 0) << c.cols;
        // y: trunc(50 * 1080/544) = 99, trunc(60 * 1080/544 + 1e-6) = 119.
        if (c.kept) expect_grown(r.d.boxes[0], 200, 99, 6, 20, 1920, 1080);
    }
}

TEST(DetectBoxes, AreaFilterKeepsExactlyThirtyPercent) {
    const struct {
        // The box is measured after scaling and truncating: 13 map rows onto 10 image rows give
        // 4.06, hence a height of 4, and 24 columns onto 8 give 6.
        int map_cols, map_rows, W, H;
        bool kept;
    } cases[] = {
        // 32 x 32 map onto 8 x 10: the component maps to a 6 x 4 box, 24 = 30 % of 80.
        {24, 13, 8, 10, true},
        // onto 8 x 8 the same box is 37.5 % of the area.
        {24, 16, 8, 8, false},
    };
    for (const auto &c : cases) {
        drawn_map m(32, 32);
        m.fill(0, 0, c.map_cols, c.map_rows, 0.9f);
        detection r;
        boxes_of(m, r, c.W, c.H);
        ASSERT_EQ(r.d.count, c.kept ? 1 : 0) << c.W << "x" << c.H;
        if (c.kept) expect_grown(r.d.boxes[0], 0, 0, 6, 4, c.W, c.H);  // filtered on the core
    }
    // A large bright region is not text.
    for (auto side : {std::pair<int, bool>{50, true}, {53, false}}) {
        drawn_map m(96, 96);  // 30 % of 9216 is 2764.8
        // 50 x 50 = 2500 cells lies under the limit and 53 x 53 = 2809 lies over it.
        m.fill(0, 0, side.first, side.first, 0.9f);
        detection r;
        boxes_of(m, r);
        EXPECT_EQ(r.d.count, side.second ? 1 : 0) << side.first;
    }
}

TEST(DetectBoxes, ScoreIsMeanOverTheComponentsOwnPixels) {
    drawn_map m(64, 64);
    // A ring of 0.5 around an isolated bright dot, which is a component of its own.
    m.fill(10, 10, 12, 1, 0.5f);
    m.fill(10, 19, 12, 1, 0.5f);
    m.fill(10, 10, 1, 10, 0.5f);
    m.fill(21, 10, 1, 10, 0.5f);
    // The dot is too small to become a box, and its value must not leak into the ring's score. A
    // mean over the ring's whole 12 x 10 rectangle would be (40 x 0.5 + 1) / 120 = 0.175 instead
    // of 0.5.
    m.fill(15, 14, 1, 1, 1.0f);
    // Rows alternating 0.4 and 0.8.
    for (int r = 40; r < 44; r++) m.fill(30, r, 10, 1, r % 2 ? 0.8f : 0.4f);
    detection r;
    boxes_of(m, r);
    ASSERT_EQ(r.d.count, 2);
    expect_grown(r.d.boxes[0], 10, 10, 12, 10, 64, 64);
    EXPECT_EQ(r.d.boxes[0].conf, 0.5f);
    expect_grown(r.d.boxes[1], 30, 40, 10, 4, 64, 64);
    // Compared exactly, so the expectation sums in double and rounds to float once at the end.
    EXPECT_EQ(r.d.boxes[1].conf, (float)((20.0 * 0.4f + 20.0 * 0.8f) / 40.0));
}

TEST(DetectBoxes, ThresholdChangesForeground) {
    drawn_map m(64, 64);
    m.fill(5, 5, 10, 5, 0.45f);
    m.fill(5, 30, 10, 5, 0.65f);
    // The same map read twice: at 0.5 the 0.45 block falls away and the lower, 0.65 block remains.
    detection low, high;
    boxes_of(m, low, 0, 0, 0.3f);
    boxes_of(m, high, 0, 0, 0.5f);
    EXPECT_EQ(low.d.count, 2);
    ASSERT_EQ(high.d.count, 1);
    EXPECT_EQ(high.d.boxes[0].y, grown(5, 30, 10, 5, 64, 64).y);
}

// Boxes come in the order in which a row-by-row scan first meets their components, so the block at
// (40,10) precedes the one at (5,11) although it lies further right. The dot is met before both
// and must leave no gap in the list.
TEST(DetectBoxes, ScanOrderIsTopRowThenLeftToRight) {
    drawn_map m(64, 64);
    m.fill(40, 10, 8, 5, 0.9f);  // top, right
    m.fill(5, 11, 8, 5, 0.9f);   // one row lower, left
    m.fill(20, 10, 1, 1, 0.9f);  // a dot: labelled, never a box
    m.fill(0, 30, 8, 5, 0.9f);   // lowest
    detection r;
    boxes_of(m, r);
    ASSERT_EQ(r.d.count, 3);
    expect_grown(r.d.boxes[0], 40, 10, 8, 5, 64, 64);
    expect_grown(r.d.boxes[1], 5, 11, 8, 5, 64, 64);
    expect_grown(r.d.boxes[2], 0, 30, 8, 5, 64, 64);
}

// A busy frame (240 weak blocks above) must not crowd out the subtitle line
// (the 16 confident blocks of the bottom row): the cap keeps the most
// confident boxes, in scan order, and a band counts only the boxes it meets.
TEST(DetectBoxes, CapKeepsTheMostConfidentAndTheBandsBoxes) {
    // Cells of 10 x 8 hold blocks of 6 x 4, which leaves 4 empty columns and rows between
    // neighbours, so the 256 blocks stay separate components and their grown boxes do not merge.
    drawn_map m(160, 128);
    for (int gy = 0; gy < 16; gy++)
        for (int gx = 0; gx < 16; gx++) m.fill(gx * 10 + 1, gy * 8 + 1, 6, 4, gy == 15 ? 0.9f : 0.5f);
    detection r;
    boxes_of(m, r);
    ASSERT_EQ(r.d.count, ZV_MAX_BOXES);
    int strong = 0;
    const int strong_y = grown(1, 121, 6, 4, 160, 128).y;
    // The strong row is recognised by the top edge of its grown boxes.
    for (int i = 0; i < r.d.count; i++) strong += r.d.boxes[i].y == strong_y;
    EXPECT_EQ(strong, 16);
    EXPECT_EQ(r.d.boxes[0].y, grown(1, 1, 6, 4, 160, 128).y);  // the rest: the first weak ones, in scan order
    // The 16 strong boxes leave 48 places, filled by the first three weak rows. Index 47 is
    // therefore the last block of grid row 2 (y = 2 x 8 + 1 = 17), and index 48 is the first
    // strong one.
    expect_grown(r.d.boxes[47], 151, 17, 6, 4, 160, 128);
    expect_grown(r.d.boxes[48], 1, 121, 6, 4, 160, 128);

    detection banded;
    char err[64] = {0};
    ASSERT_EQ(zv_detect_boxes(m.heap_copy(), m.w, m.h, m.w, m.h, 0.3f, zv_rows{true, 119, 128},
                              &banded.d, err, sizeof err),
              0);
    ASSERT_EQ(banded.d.count, 16);
    // Grown, the row above ends at row 118: the band meets only the bottom row.
    for (int i = 0; i < 16; i++) expect_grown(banded.d.boxes[i], i * 10 + 1, 121, 6, 4, 160, 128);
}

TEST(DetectBoxes, OverlappingComponentBoxesAreMerged) {
    // Two L shapes whose bounding boxes overlap without touching.
    drawn_map m(64, 64);
    // The first L fills columns 10 and 11 down to row 21 and the second starts at column 14, so
    // two empty columns keep them apart for the labelling while their rectangles, 20 x 12 at
    // (10,10) and 20 x 9 at (14,13), overlap.
    m.fill(10, 10, 20, 2, 0.6f);
    m.fill(10, 10, 2, 12, 0.6f);
    m.fill(14, 20, 20, 2, 0.8f);
    m.fill(32, 13, 2, 9, 0.8f);
    detection r;
    boxes_of(m, r);
    ASSERT_EQ(r.d.count, 1);
    // The two grown boxes, merged.
    const zv_box a = grown(10, 10, 20, 12, 64, 64), o = grown(14, 13, 20, 9, 64, 64);
    const int x0 = std::min(a.x, o.x), y0 = std::min(a.y, o.y);
    expect_box(r.d.boxes[0], x0, y0, std::max(a.x + a.w, o.x + o.w) - x0,
               std::max(a.y + a.h, o.y + o.h) - y0);
    // The merged box takes the larger score, not a mean of 0.6 and 0.8.
    EXPECT_EQ(r.d.boxes[0].conf, 0.8f);
}

// ---- merging ------------------------------------------------------------------------

TEST(DetectMerge, Cases) {
    struct box4 {
        int x, y, w, h;
    };
    // Shared area alone does not decide. "5 columns overlap" and "corner overlap stays" both share
    // a quarter of each box, but the first pair has all 10 rows in common and merges, while the
    // second has 5 of 10 and stays. In "restart" the first box only touches the other two; their
    // union, 12 x 12 at (20,0), covers it.
    const struct {
        const char *name;
        std::vector<box4> in, out;
    } cases[] = {
        {"shared edge stays", {{10, 10, 20, 10}, {30, 10, 20, 10}}, {{10, 10, 20, 10}, {30, 10, 20, 10}}},
        {"5 columns overlap", {{10, 10, 20, 10}, {25, 10, 20, 10}}, {{10, 10, 35, 10}}},
        {"corner overlap stays", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 10, 10}, {5, 5, 10, 10}}},
        {"large overlap", {{0, 0, 10, 10}, {2, 2, 10, 10}}, {{0, 0, 12, 12}}},
        {"inside", {{0, 0, 50, 20}, {10, 5, 5, 5}}, {{0, 0, 50, 20}}},
        {"later box further left", {{10, 0, 20, 10}, {0, 2, 25, 10}}, {{0, 0, 30, 12}}},
        {"cascade", {{0, 0, 10, 10}, {8, 0, 10, 10}, {16, 0, 10, 10}}, {{0, 0, 26, 10}}},
        // Only the merge of the last two reaches the first box: needs the restart.
        {"restart", {{20, 10, 2, 2}, {20, 0, 10, 10}, {22, 2, 10, 10}}, {{20, 0, 12, 12}}},
        {"merged keeps earlier place",
         {{0, 0, 10, 10}, {50, 0, 10, 10}, {2, 2, 10, 10}, {80, 0, 10, 10}},
         {{0, 0, 12, 12}, {50, 0, 10, 10}, {80, 0, 10, 10}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        zv_box b[8] = {};
        // Goes in as the number of boxes and comes back as the number left, with the survivors
        // packed at the front of b.
        int32_t n = (int32_t)c.in.size();
        for (int i = 0; i < n; i++) b[i] = zv_box{c.in[i].x, c.in[i].y, c.in[i].w, c.in[i].h, 0.5f};
        zv_merge_boxes(b, &n);
        ASSERT_EQ(n, (int32_t)c.out.size());
        for (int i = 0; i < n; i++) expect_box(b[i], c.out[i].x, c.out[i].y, c.out[i].w, c.out[i].h);
    }
}

TEST(DetectMerge, MergedBoxCarriesTheLargerScore) {
    // Both orders, so that neither "keep the first" nor "keep the last" could pass.
    for (auto confs : {std::pair<float, float>{0.4f, 0.9f}, {0.9f, 0.4f}}) {
        zv_box b[2] = {{0, 0, 10, 10, confs.first}, {2, 2, 10, 10, confs.second}};
        int32_t n = 2;
        zv_merge_boxes(b, &n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(b[0].conf, 0.9f);
    }
}

TEST(DetectRecord, FreeIsSafeOnClearedAndTwice) {
    zv_detection d = {};
    zv_detection_free(&d);
    drawn_map m(32, 32);
    m.fill(4, 4, 8, 6, 0.9f);
    char err[16];
    ASSERT_EQ(zv_detect_boxes(m.heap_copy(), 32, 32, 32, 32, 0.3f, zv_rows{}, &d, err, sizeof err), 0);
    EXPECT_EQ(d.count, 1);
    // The second round frees a record the first one has already cleared.
    for (int k = 0; k < 2; k++) {
        zv_detection_free(&d);
        EXPECT_EQ(d.prob, nullptr);
        EXPECT_EQ(d.boxes, nullptr);
        // The OR of the three is zero only when each of them is zero.
        EXPECT_EQ(d.map_w | d.map_h | d.count, 0);
    }
}

// ---- the whole routine with test networks ------------------------------------------

class DetectRun : public zvt::engine_fixture {
  protected:
    int run(const rgb_image &im) {
        // Drops the previous result first, so a test may run several pictures through one record.
        zv_detection_free(&r_.d);
        return zv_detect_run(det(), S.opt, im.px.data(), im.w, im.h, (size_t)im.w * 3, zv_rows{}, &r_.d,
                             err_, sizeof err_);
    }
    // Rows are map_w wide; x and y are map cells, not image pixels.
    float map_at(int x, int y) const { return r_.d.prob[(size_t)y * r_.d.map_w + x]; }
    detection r_;
    char err_[256] = {0};
};

TEST_F(DetectRun, TooSmallImagesAreRefusedUntouched) {
    load("det_red.onnx");
    // One side of 7 is enough for a refusal, whichever side it is; 8x8 below is accepted.
    for (auto sz : {std::pair<int, int>{7, 100}, {100, 7}}) {
        rgb_image im(sz.first, sz.second);
        zv_detection probe = {};
        probe.count = 5;  // a refused image leaves an empty record
        EXPECT_EQ(zv_detect_run(det(), S.opt, im.px.data(), im.w, im.h, (size_t)im.w * 3, zv_rows{},
                                &probe, err_, sizeof err_),
                  -1);
        EXPECT_EQ(std::string(err_), "image too small: " + std::to_string(sz.first) + "x" +
                                         std::to_string(sz.second));
        EXPECT_EQ(probe.count, 0);
    }
    rgb_image im(8, 8, 255);
    ASSERT_EQ(run(im), 0) << err_;
    EXPECT_EQ(r_.d.map_w, 32);
    EXPECT_EQ(r_.d.map_h, 32);
    EXPECT_EQ(r_.d.count, 0);  // the whole picture is bright: far above 30 % of it
}

TEST_F(DetectRun, FullHdFrameGivesBoxInFramePixels) {
    load("det_red.onnx");
    rgb_image im(1920, 1080, 0);
    // Red 230 reads as a probability of 230/255 = 0.902. The rectangle covers columns 400 to 1199
    // and rows 900 to 959.
    im.red(400, 900, 1200, 960, 230);
    ASSERT_EQ(run(im), 0) << err_;
    EXPECT_EQ(r_.d.map_w, 960);
    EXPECT_EQ(r_.d.map_h, 544);
    ASSERT_EQ(r_.d.count, 1);
    const zv_box &b = r_.d.boxes[0];
    // The 800 x 60 core, grown by 800 x 60 x 1.5 / 1720 = 42 on every side.
    EXPECT_NEAR(b.x, 400 - 42, 2);
    EXPECT_NEAR(b.y, 900 - 42, 3);
    EXPECT_NEAR(b.x + b.w, 1200 + 42, 2);
    EXPECT_NEAR(b.y + b.h, 960 + 42, 3);
    // Cells on the rectangle's rim blend with black and pull the mean a little below 0.902, so the
    // score is bounded from both sides instead of matched.
    EXPECT_GT(b.conf, 0.8f);
    EXPECT_LE(b.conf, 230.0f / 255.0f + 1e-5f);
}

TEST_F(DetectRun, HalfSizeOutputIsStretchedCornerToCorner) {
    load("det_half.onnx");
    rgb_image im(64, 64, 0);
    // A 2 x 2 patch covers one cell of the half-size output, so the corners hold 51/255 = 0.2,
    // 0.4, 0.6 and 0.8 with black between them.
    im.red(0, 0, 2, 2, 51);
    im.red(62, 0, 64, 2, 102);
    im.red(0, 62, 2, 64, 153);
    im.red(62, 62, 64, 64, 204);
    ASSERT_EQ(run(im), 0) << err_;
    ASSERT_EQ(r_.d.map_w, 64);
    ASSERT_EQ(r_.d.map_h, 64);
    EXPECT_NEAR(map_at(0, 0), 0.2f, 1e-5);
    EXPECT_NEAR(map_at(63, 0), 0.4f, 1e-5);
    EXPECT_NEAR(map_at(0, 63), 0.6f, 1e-5);
    EXPECT_NEAR(map_at(63, 63), 0.8f, 1e-5);
    // Column 1 lies at 31/63 of the way from output column 0 to 1.
    EXPECT_NEAR(map_at(1, 0), 0.2f * (1 - 31.0f / 63), 1e-5);
}

TEST_F(DetectRun, OutputIsClampedToUnitRange) {
    load("det_wide.onnx");  // red 0 -> -2, red 255 -> 2
    rgb_image im(32, 32, 0);
    im.red(0, 0, 16, 32, 255);
    // Red 128 gives 128/255 x 4 - 2 = 0.008, inside the range: a value that must pass through
    // unclamped.
    im.red(16, 0, 17, 32, 128);
    ASSERT_EQ(run(im), 0) << err_;
    float lo = 9, hi = -9;
    for (int i = 0; i < 32 * 32; i++) lo = std::min(lo, r_.d.prob[i]), hi = std::max(hi, r_.d.prob[i]);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    EXPECT_EQ(map_at(0, 0), 1.0f);
    EXPECT_EQ(map_at(31, 31), 0.0f);
    EXPECT_NEAR(map_at(16, 5), 128.0f / 255 * 4 - 2, 1e-5);
}

TEST_F(DetectRun, RankOneOutputBecomesOneRow) {
    load("det_rank1.onnx");
    rgb_image im(32, 32, 0);
    // Neighbouring values differ by 7 (modulo 256), so reading one element off would miss by at
    // least 7/255, far beyond the tolerance. Column 2 reads element 66: 462 wraps to 206.
    for (int k = 0; k < 32 * 32; k++) im.px[(size_t)k * 3] = (uint8_t)(k * 7);
    ASSERT_EQ(run(im), 0) << err_;
    // 1024 values stretched onto 32 columns: column x reads value 33 x.
    for (int y = 0; y < 32; y += 31)
        for (int x = 0; x < 32; x++)
            ASSERT_NEAR(map_at(x, y), (float)(uint8_t)(33 * x * 7) / 255, 1e-5) << x << "," << y;
}

TEST_F(DetectRun, RankFiveOutputUsesItsFirstFourDimensions) {
    load("det_rank5.onnx");  // (1,1,1,H,W) reads as (1,1,1,H): the first H values
    rgb_image im(32, 32, 0);
    for (int x = 0; x < 32; x++) im.at(x, 0)[0] = (uint8_t)(x * 8);
    // Every value after the first 32 is 255, so reading past them would show up as 1 in the map.
    im.red(0, 1, 32, 32, 255);
    ASSERT_EQ(run(im), 0) << err_;
    for (int y = 0; y < 32; y += 10)
        for (int x = 0; x < 32; x++) ASSERT_NEAR(map_at(x, y), x * 8 / 255.0f, 1e-5);
}

TEST_F(DetectRun, UnusableOutputsFailAndLeaveRecordClear) {
    const struct {
        const char *net;
        const char *message;
    } cases[] = {
        {"det_rank3.onnx", "det session: out[0] empty"},
        {"det_big.onnx", "det session: out[0] has 2048 elements, more than its buffer of 1024"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.net);
        // The fixture loads once per network here, so the networks of the previous round are
        // released before the next load.
        zorvane_cleanup();
        load(c.net);
        rgb_image im(32, 32, 200);
        EXPECT_EQ(run(im), -1);
        EXPECT_EQ(std::string(err_), c.message);
        // The record must be left empty after a failure, with no map or boxes for the caller to
        // read.
        EXPECT_EQ(r_.d.prob, nullptr);
        EXPECT_EQ(r_.d.boxes, nullptr);
        EXPECT_EQ(r_.d.map_w | r_.d.map_h | r_.d.count, 0);
        // TearDown removes just the directory named in dir_, so each round deletes its own and
        // clears the name to keep it from being removed again.
        zvt::remove_tree(dir_);
        dir_.clear();
    }
}

}  // namespace
