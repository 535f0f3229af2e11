// Inpainting: resampling, region planning, crop masks, the 512-grid stages and
// the whole-frame driver with small test networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "det_helpers.h"
#include "mask.h"

namespace {

std::vector<uint8_t> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)(rng() & 0xff);
    return v;
}

// Bilinear sample of channel k of a C-channel byte image at (x, y), positions
// clamped to the image (edges replicated).
float sample_ref(const uint8_t *src, int sw, int sh, int C, float x, float y, int k) {
    auto cell = [](float p, int n, int *i0, int *i1, float *f) {
        p = std::min(std::max(p, 0.0f), (float)(n - 1));
        *i0 = (int)p;
        *i1 = std::min(*i0 + 1, n - 1);
        *f = p - (float)*i0;
    };
    int x0, x1, y0, y1;
    float fx, fy;
    cell(x, sw, &x0, &x1, &fx);
    cell(y, sh, &y0, &y1, &fy);
    auto p = [&](int yy, int xx) { return (float)src[((size_t)yy * sw + xx) * C + k]; };
    return p(y0, x0) * (1 - fx) * (1 - fy) + p(y0, x1) * fx * (1 - fy) + p(y1, x0) * (1 - fx) * fy +
           p(y1, x1) * fx * fy;
}

// Pixel centres on pixel centres, as the grid and the crop are mapped onto each other.
std::vector<uint8_t> resample_ref(const std::vector<uint8_t> &src, int sw, int sh, int C, int dw, int dh) {
    std::vector<uint8_t> dst((size_t)dw * dh * C);
    const float sx = (float)sw / dw, sy = (float)sh / dh;
    for (int y = 0; y < dh; y++)
        for (int x = 0; x < dw; x++)
            for (int k = 0; k < C; k++)
                dst[((size_t)y * dw + x) * C + k] = (uint8_t)(int)(
                    sample_ref(src.data(), sw, sh, C, (x + 0.5f) * sx - 0.5f, (y + 0.5f) * sy - 0.5f, k) + 0.5f);
    return dst;
}

// An image with edges and gradients but no pixel-to-pixel noise, where
// fixed-point sampling stays within a grey level or two of the exact value.
std::vector<uint8_t> smooth(int w, int h, int C, unsigned seed) {
    std::vector<uint8_t> v((size_t)w * h * C);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int k = 0; k < C; k++) {
                const float s = 127 + 100 * std::sin(0.05f * (x + 3 * k + (int)seed) + 0.03f * y) +
                                (x > w / 3 && y > h / 2 ? 25 : 0);
                v[((size_t)y * w + x) * C + k] = (uint8_t)std::min(255.0f, std::max(0.0f, s));
            }
    return v;
}

int max_diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    int m = 0;
    for (size_t i = 0; i < a.size(); i++) m = std::max(m, std::abs((int)a[i] - (int)b[i]));
    return m;
}

// ---- resampling -------------------------------------------------------------------

struct resize_case {
    int sw, sh, dw, dh, C;
};

class ResizeSizes : public ::testing::TestWithParam<resize_case> {};

// Within two grey levels of the exact bilinear value, whole or by parts: a
// rectangle at the far edge, one in the middle, one of a single pixel come
// out as the pixels of the whole (within a level: positions are fixed-point
// from the rectangle's corner), and nothing outside them is written.
TEST_P(ResizeSizes, NearTheExactValuesAndARectangleIsThatPartOfTheWhole) {
    const resize_case c = GetParam();
    auto src = smooth(c.sw, c.sh, c.C, 7u + c.sw);
    std::vector<uint8_t> whole((size_t)c.dw * c.dh * c.C, 0xAA);
    zv_resample(src.data(), c.sw, c.sh, (size_t)c.sw * c.C, c.C, whole.data(), c.dw, c.dh,
                (size_t)c.dw * c.C, nullptr);
    EXPECT_LE(max_diff(whole, resample_ref(src, c.sw, c.sh, c.C, c.dw, c.dh)), 2);
    const zv_region parts[] = {{c.dw / 2, c.dh / 3, c.dw, c.dh},
                               {c.dw / 4, c.dh / 4, c.dw / 2 + 1, c.dh / 2 + 1},
                               {c.dw - 1, 0, c.dw, 1}};
    for (const zv_region &a : parts) {
        std::vector<uint8_t> part(whole.size(), 0xAA);
        zv_resample(src.data(), c.sw, c.sh, (size_t)c.sw * c.C, c.C, part.data(), c.dw, c.dh,
                    (size_t)c.dw * c.C, &a);
        for (int y = 0; y < c.dh; y++)
            for (int x = 0; x < c.dw; x++)
                for (int k = 0; k < c.C; k++) {
                    const size_t i = ((size_t)y * c.dw + x) * c.C + k;
                    const bool in = x >= a.x0 && x < a.x1 && y >= a.y0 && y < a.y1;
                    if (in)
                        ASSERT_NEAR(part[i], whole[i], 1) << x << "," << y << " of " << a.x0 << "," << a.y0;
                    else
                        ASSERT_EQ(part[i], 0xAA) << x << "," << y;
                }
    }
}

// Odd sizes, up and down, one column, and widths past 512.
INSTANTIATE_TEST_SUITE_P(Inpaint, ResizeSizes,
                         ::testing::Values(resize_case{37, 23, 37, 23, 3}, resize_case{16, 16, 512, 512, 3},
                                           resize_case{512, 512, 148, 148, 1},
                                           resize_case{512, 512, 1081, 1081, 3},
                                           resize_case{700, 9, 1300, 5, 3}, resize_case{1, 5, 9, 4, 3},
                                           resize_case{789, 789, 512, 512, 1}));

TEST(Inpaint, PlaneResizeEqualsEachChannelOfTheRgbResize) {
    const int sw = 512, sh = 512, dw = 93, dh = 93;
    auto plane = noise((size_t)sw * sh, 3);
    std::vector<uint8_t> rgb((size_t)sw * sh * 3);
    for (size_t i = 0; i < plane.size(); i++) rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = plane[i];
    std::vector<uint8_t> out_rgb((size_t)dw * dh * 3), out_plane((size_t)dw * dh);
    zv_resample(rgb.data(), sw, sh, (size_t)sw * 3, 3, out_rgb.data(), dw, dh, (size_t)dw * 3, nullptr);
    zv_resample(plane.data(), sw, sh, (size_t)sw, 1, out_plane.data(), dw, dh, (size_t)dw, nullptr);
    for (size_t i = 0; i < out_plane.size(); i++)
        for (int k = 0; k < 3; k++) ASSERT_EQ(out_rgb[i * 3 + k], out_plane[i]) << i;
}

// ---- network mask ---------------------------------------------------------------

// 255 where the bilinear sample at the grid pixel's centre is above 0 (any
// masked pixel reaches it): exact wherever the sample is not within
// fixed-point reach of 0, on crops smaller and larger than the grid, read in
// place from a wider frame.
TEST(Inpaint, NetworkMaskMarksEveryCellAMaskedPixelReaches) {
    for (int side : {16, 37, 512, 600}) {
        const int W = side + 9;  // the crop sits in a frame row of W bytes
        auto frame = noise((size_t)W * side, side);
        for (auto &b : frame) b = (b & 7) == 0;  // sparse 0/1 plane
        frame[(size_t)(side - 1) * W + side - 1] = 1;  // the last pixel: samples past it clamp
        std::vector<uint8_t> m((size_t)side * side);
        for (int i = 0; i < side; i++) memcpy(&m[(size_t)i * side], &frame[(size_t)i * W], (size_t)side);
        std::vector<uint8_t> net(512 * 512, 7);
        zv_network_mask(frame.data(), side, (size_t)W, net.data());
        const float s = (float)side / 512.0f;
        size_t off = 0;
        for (int i = 0; i < 512; i++)
            for (int j = 0; j < 512; j++) {
                const float v = sample_ref(m.data(), side, side, 1, (j + 0.5f) * s - 0.5f, (i + 0.5f) * s - 0.5f, 0);
                const uint8_t got = net[(size_t)i * 512 + j];
                ASSERT_TRUE(got == 0 || got == 255) << (int)got;
                if (v == 0.0f || v > 0.04f) off += got != (v > 0.0f ? 255 : 0);  // positions are in 1/32 pixels
            }
        EXPECT_EQ(off, 0u) << side;
    }
    // Nothing masked: nothing on the grid.
    std::vector<uint8_t> empty(40 * 40, 0), net(512 * 512, 7);
    zv_network_mask(empty.data(), 40, 40, net.data());
    EXPECT_EQ(std::count(net.begin(), net.end(), 0), 512 * 512);
}

// The tensor is the grid image over 255, within two grey levels of the exact
// resampling, for a crop read in place from a frame wider than it.
TEST(Inpaint, ImageTensorIsTheResampledCropOver255) {
    for (int side : {16, 300, 1080}) {
        const int W = side + 5;
        auto frame = smooth(W, side, 3, side);
        std::vector<uint8_t> px((size_t)side * side * 3);
        for (int i = 0; i < side; i++)
            memcpy(&px[(size_t)i * side * 3], &frame[(size_t)i * W * 3], (size_t)side * 3);
        const auto want = resample_ref(px, side, side, 3, 512, 512);
        std::vector<float> t(3 * 512 * 512, -1.0f);
        std::vector<uint8_t> grid(512 * 512 * 3);
        zv_image_tensor(frame.data(), side, (size_t)W * 3, t.data(), grid.data());
        float worst = 0;
        for (size_t i = 0; i < 512 * 512; i++)
            for (int k = 0; k < 3; k++) {
                ASSERT_FLOAT_EQ(t[k * 512 * 512 + i], (float)grid[i * 3 + k] / 255.0f) << side << ": " << i;
                worst = std::max(worst, std::fabs(t[k * 512 * 512 + i] * 255.0f - want[i * 3 + k]));
            }
        EXPECT_LE(worst, 2.0f) << side;
    }
}

// Past the last column the samples take its value: the grid's last columns
// stay masked, and the first ones are not reached by wrapping.
TEST(Inpaint, NetworkMaskOfLastColumnClampsPastIt) {
    std::vector<uint8_t> m(16 * 16, 0);
    for (int i = 0; i < 16; i++) m[i * 16 + 15] = 1;
    std::vector<uint8_t> net(512 * 512);
    zv_network_mask(m.data(), 16, 16, net.data());
    for (int i = 0; i < 512; i += 37)
        for (int j = 0; j < 512; j++) {
            // Grid column j samples crop column (j + 0.5) / 32 - 0.5: past 14
            // from j = 464.
            uint8_t want = j < 464 ? 0 : 255;
            ASSERT_EQ(net[(size_t)i * 512 + j], want) << i << "," << j;
        }
}

// ---- region planning ------------------------------------------------------------

struct plan_case {
    const char *name;
    int W, H, radius, band0, band1;
    std::vector<zv_box> boxes;
    std::vector<zv_region> regions;
    std::vector<zv_crop> crops;  // one per region; side 0 = no crop
};

void PrintTo(const plan_case &c, std::ostream *os) { *os << c.name; }

class Plan : public ::testing::TestWithParam<plan_case> {};

TEST_P(Plan, RegionsAndCrops) {
    const plan_case &c = GetParam();
    zv_options opt;
    opt.inpaint_radius = c.radius;
    // (0, 0) stands for no band.
    const zv_rows band{c.band0 != 0 || c.band1 != 0, c.band0, c.band1};
    zv_region regions[ZV_MAX_WORK_REGIONS];
    int n = zv_plan_regions(c.boxes.data(), (int)c.boxes.size(), c.W, c.H, zv_region_pad(opt), band,
                            regions);
    ASSERT_EQ(n, (int)c.regions.size());
    for (int i = 0; i < n; i++) {
        const zv_region &g = regions[i], &w = c.regions[i];
        EXPECT_EQ(std::vector<int>({g.x0, g.y0, g.x1, g.y1}), std::vector<int>({w.x0, w.y0, w.x1, w.y1}))
            << "region " << i;
        zv_crop crop{-1, -1, -1};
        bool ok = zv_crop_square(&g, c.W, c.H, &crop);
        EXPECT_EQ(ok, c.crops[i].side != 0) << "crop " << i;
        if (ok) {
            EXPECT_EQ(std::vector<int>({crop.left, crop.top, crop.side}),
                      std::vector<int>({c.crops[i].left, c.crops[i].top, c.crops[i].side}))
                << "crop " << i;
        }
    }
}

zv_box B(int x, int y, int w, int h) { return zv_box{x, y, w, h, 0.9f}; }

std::vector<zv_box> separated(int n) {
    std::vector<zv_box> v;
    for (int i = 0; i < n; i++) v.push_back(B(60 + (i % 10) * 120, 60 + (i / 10) * 100, 20, 10));
    return v;
}

std::vector<plan_case> plan_cases() {
    std::vector<plan_case> v = {
        {"one_box_r5", 1280, 720, 5, 0, 0, {B(200, 400, 100, 30)}, {{176, 376, 324, 454}}, {{176, 341, 148}}},
        {"one_box_r0", 1280, 720, 0, 0, 0, {B(200, 400, 100, 30)}, {{192, 392, 308, 438}}, {{192, 357, 116}}},
        {"overlap_16_stays_apart", 1280, 720, 5, 0, 0, {B(100, 600, 100, 40), B(232, 600, 100, 40)},
         {{76, 576, 224, 664}, {208, 576, 356, 664}}, {{76, 546, 148}, {208, 546, 148}}},
        {"overlap_17_merges", 1280, 720, 5, 0, 0, {B(100, 600, 100, 40), B(231, 600, 100, 40)},
         {{76, 576, 355, 664}}, {{76, 441, 279}}},
        {"band_clips", 1280, 720, 5, 600, 700, {B(100, 650, 200, 30)}, {{76, 626, 324, 700}}, {{76, 472, 248}}},
        {"band_discards", 1280, 720, 5, 600, 700, {B(100, 500, 200, 30)}, {}, {}},
        {"band_zero_is_whole_frame", 1280, 720, 5, 0, 0, {B(100, 500, 200, 30)}, {{76, 476, 324, 554}}, {{76, 391, 248}}},
        {"band_without_rows_plans_nothing", 1280, 720, 5, 700, 600, {B(100, 500, 200, 30)}, {}, {}},
        {"band_outside_frame_plans_nothing", 1280, 720, 5, 800, 900, {B(100, 500, 200, 30)}, {}, {}},
        {"band_negative_start", 1280, 720, 5, -50, 520, {B(100, 500, 200, 30)}, {{76, 476, 324, 520}}, {{76, 374, 248}}},
        {"corner", 640, 360, 5, 0, 0, {B(5, 5, 50, 20)}, {{0, 0, 79, 49}}, {{0, 0, 79}}},
        {"wider_than_frame_height", 1920, 1080, 5, 0, 0, {B(210, 920, 1500, 20)}, {{186, 896, 1734, 964}}, {{420, 0, 1080}}},
        {"frame_below_16", 40, 15, 5, 0, 0, {B(10, 4, 10, 5)}, {{0, 0, 40, 15}}, {{0, 0, 0}}},
        // The third box overlaps both: the first region takes it and is not merged again.
        {"no_cascade", 1280, 720, 0, 0, 0, {B(100, 100, 100, 40), B(300, 100, 100, 40), B(180, 100, 140, 40)},
         {{92, 92, 328, 148}, {292, 92, 408, 148}}, {{92, 2, 236}, {292, 62, 116}}},
    };
    // Thirteen well-separated boxes: the thirteenth region is dropped.
    plan_case thirteen{"thirteen_boxes", 1280, 720, 0, 0, 0, separated(13), {}, {}};
    for (int i = 0; i < 12; i++) {
        const zv_box &b = thirteen.boxes[i];
        thirteen.regions.push_back({b.x - 8, b.y - 8, b.x + b.w + 8, b.y + b.h + 8});
        thirteen.crops.push_back({b.x - 8, b.y - 8 - 5, 36});
    }
    v.push_back(thirteen);
    // A box after the twelfth region still grows one of the first twelve.
    plan_case grow = thirteen;
    grow.name = "late_box_grows_early_region";
    grow.boxes.push_back(B(60, 45, 20, 20));
    grow.regions[0] = {52, 37, 88, 78};
    grow.crops[0] = {50, 37, 41};
    v.push_back(grow);
    // With 48 regions in the list the remaining boxes are not examined, not even to merge.
    plan_case full{"work_list_full", 1280, 720, 0, 0, 0, {}, {}, {}};
    for (int i = 0; i < 48; i++) full.boxes.push_back(B(10 + (i % 12) * 100, 10 + (i / 12) * 100, 20, 10));
    full.boxes.push_back(B(10, 5, 20, 10));  // would grow the first region to row 0
    for (int i = 0; i < 12; i++) {
        const zv_box &b = full.boxes[i];
        full.regions.push_back({b.x - 8, 2, b.x + b.w + 8, 28});
        full.crops.push_back({b.x - 8, 0, 36});
    }
    v.push_back(full);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Inpaint, Plan, ::testing::ValuesIn(plan_cases()),
                         [](const ::testing::TestParamInfo<plan_case> &i) { return std::string(i.param.name); });

// ---- crop mask ------------------------------------------------------------------

// A detection over a 64 x 64 frame whose 127 x 127 map puts frame pixel X at map
// index 2X + 1 exactly, so each mask byte reads exactly one map value.
struct exact_map {
    std::vector<float> prob = std::vector<float>(127 * 127, 0.0f);
    std::vector<zv_box> boxes;
    zv_detection det() {
        zv_detection d{};
        d.prob = prob.data();
        d.map_w = d.map_h = 127;
        d.count = (int32_t)boxes.size();
        d.boxes = boxes.data();
        return d;
    }
    void set(int X, int Y, float v) { prob[(size_t)(2 * Y + 1) * 127 + 2 * X + 1] = v; }
};

class Mask : public ::testing::Test {
  protected:
    void SetUp() override { opt_.inpaint_radius = 0; }
    zv_options opt_;
    // Builds the mask of crop c and returns the set pixels as "row,col" strings.
    std::vector<std::string> build(exact_map &m, zv_crop c, bool *any = nullptr) {
        std::vector<uint8_t> mask((size_t)c.side * c.side, 0x77);
        zv_detection d = m.det();
        bool r = zv_build_crop_mask(d, opt_, 64, 64, &c, mask.data());
        if (any) *any = r;
        std::vector<std::string> set;
        for (int i = 0; i < c.side; i++)
            for (int j = 0; j < c.side; j++) {
                uint8_t b = mask[(size_t)i * c.side + j];
                EXPECT_TRUE(b == 0 || b == 1) << (int)b;
                if (b) set.push_back(std::to_string(i) + "," + std::to_string(j));
            }
        EXPECT_EQ(r, !set.empty());
        return set;
    }
    static std::vector<std::string> block(int r0, int c0, int r1, int c1) {
        std::vector<std::string> v;
        for (int i = r0; i <= r1; i++)
            for (int j = c0; j <= c1; j++) v.push_back(std::to_string(i) + "," + std::to_string(j));
        return v;
    }
};

TEST_F(Mask, ThresholdIsInclusiveAndNaNNeverMarks) {
    exact_map m;
    m.set(3, 4, 0.3f);
    m.set(5, 6, std::nextafter(0.3f, 0.0f));
    m.set(7, 8, std::numeric_limits<float>::quiet_NaN());
    m.set(9, 9, 1.0f);
    EXPECT_EQ(build(m, zv_crop{0, 0, 16}), (std::vector<std::string>{"4,3", "9,9"}));
}

TEST_F(Mask, EmptyWhenNothingReachesTheCrop) {
    exact_map m;
    m.set(40, 40, 1.0f);                   // outside the crop
    m.boxes.push_back(B(20, 0, 4, 4));     // grown by 2 it ends at column 25, before the crop
    opt_.inpaint_radius = 2;
    bool any = true;
    EXPECT_TRUE(build(m, zv_crop{26, 0, 16}, &any).empty());
    EXPECT_FALSE(any);
}

TEST_F(Mask, DilationIsASquareClippedToTheCrop) {
    opt_.inpaint_radius = 2;
    exact_map m;
    m.set(10, 10, 1.0f);
    EXPECT_EQ(build(m, zv_crop{0, 0, 32}), block(8, 8, 12, 12));
    exact_map corner;
    corner.set(0, 0, 1.0f);
    EXPECT_EQ(build(corner, zv_crop{0, 0, 32}), block(0, 0, 2, 2));
    opt_.inpaint_radius = 0;
    EXPECT_EQ(build(m, zv_crop{0, 0, 32}), (std::vector<std::string>{"10,10"}));
}

TEST_F(Mask, BoxesAreGrownByTheRadiusThenDilated) {
    exact_map m;
    m.boxes.push_back(B(10, 12, 5, 3));
    EXPECT_EQ(build(m, zv_crop{0, 0, 32}), block(12, 10, 14, 14));  // radius 0: the bare box
    opt_.inpaint_radius = 1;
    EXPECT_EQ(build(m, zv_crop{0, 0, 32}), block(10, 8, 16, 16));  // 2R wider on every side
}

TEST_F(Mask, BoxStraddlingTheCropEdgeMarksItsInsidePart) {
    exact_map m;
    m.boxes.push_back(B(10, 20, 10, 4));  // columns 10..19, crop starts at 16
    m.boxes.push_back(B(40, 30, 30, 2));  // reaches past the crop's last column 47
    EXPECT_EQ(build(m, zv_crop{16, 16, 32}), [] {
        auto v = block(4, 0, 7, 3);
        auto w = block(14, 24, 15, 31);
        v.insert(v.end(), w.begin(), w.end());
        return v;
    }());
}

TEST_F(Mask, FullRadiusOnAFullCropStaysInside) {
    opt_.inpaint_radius = 128;
    exact_map m;
    m.set(62, 62, 1.0f);
    bool any = false;
    EXPECT_EQ(build(m, zv_crop{0, 0, 64}, &any).size(), 64u * 64u);
    EXPECT_TRUE(any);
}

// ---- output conversion, feathering, blending ---------------------------------------

TEST(Inpaint, OutputValuesAreClampedAndRounded) {
    // Halves may round either way (to even); everything else is exact.
    const struct {
        float v;
        int want, tol;
    } cases[] = {{-3.0f, 0, 0},        {300.0f, 255, 0}, {127.5f, 128, 1}, {127.49f, 127, 0},
                 {std::nanf(""), 0, 0}, {-0.0f, 0, 0},   {254.5f, 255, 1}, {255.0f, 255, 0},
                 {0.49f, 0, 0},         {0.51f, 1, 0},   {std::numeric_limits<float>::infinity(), 255, 0},
                 {-std::numeric_limits<float>::infinity(), 0, 0}};
    std::vector<float> out(3 * 512 * 512, 1.0f);
    const size_t plane = 512 * 512;
    int n = 0;
    for (const auto &c : cases) {
        out[0 * plane + (size_t)n * 1000] = c.v;        // red
        out[2 * plane + (size_t)n * 1000 + 1] = c.v;    // blue of the next pixel
        n++;
    }
    std::vector<uint8_t> rgb(3 * plane);
    zv_output_to_rgb(out.data(), rgb.data(), nullptr);
    n = 0;
    for (const auto &c : cases) {
        EXPECT_NEAR(rgb[(size_t)n * 1000 * 3 + 0], c.want, c.tol) << c.v;
        EXPECT_NEAR(rgb[((size_t)n * 1000 + 1) * 3 + 2], c.want, c.tol) << c.v;
        EXPECT_EQ(rgb[(size_t)n * 1000 * 3 + 1], 1);  // green untouched by the case
        n++;
    }
}

// The 4-channel grid carries the same colours as the 3-channel one, the
// weight plane as its alpha, and leaves the cells outside the area alone.
TEST(Inpaint, OutputToRgbaCarriesTheBlendWeight) {
    const size_t plane = 512 * 512;
    std::vector<float> out(3 * plane), out2;
    for (size_t i = 0; i < out.size(); i++) out[i] = (float)((i * 37) % 290) - 15.0f;
    out[5] = std::numeric_limits<float>::quiet_NaN();
    out2 = out;
    std::vector<uint8_t> alpha(plane);
    for (size_t i = 0; i < plane; i++) alpha[i] = (uint8_t)(i * 11);
    const zv_region area{3, 0, 300, 200};
    std::vector<uint8_t> rgb(3 * plane, 7), rgba(4 * plane, 7);
    zv_output_to_rgb(out.data(), rgb.data(), &area);
    zv_output_to_rgba(out2.data(), alpha.data(), rgba.data(), &area);
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 512; x++) {
            const size_t i = (size_t)y * 512 + x;
            const bool inside = x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1;
            for (int k = 0; k < 3; k++) ASSERT_EQ(rgba[4 * i + k], rgb[3 * i + k]) << x << "," << y;
            ASSERT_EQ(rgba[4 * i + 3], inside ? alpha[i] : 7) << x << "," << y;
            if (!inside) {
                ASSERT_EQ(rgb[3 * i], 7);
            }
        }
    EXPECT_EQ(rgba[4 * 5], 0);  // NaN -> 0
}

TEST(Inpaint, FeatheringAStepAndASingleByte) {
    std::vector<uint8_t> p(512 * 512);
    for (int i = 0; i < 512; i++)
        for (int j = 0; j < 512; j++) p[(size_t)i * 512 + j] = j < 256 ? 0 : 255;
    zv_feather(p.data());
    for (int i : {0, 1, 200, 511}) {
        const uint8_t *r = &p[(size_t)i * 512];
        EXPECT_EQ(r[253], 0);
        EXPECT_EQ(std::vector<int>({r[254], r[255], r[256], r[257]}), std::vector<int>({28, 85, 255, 255}));
        EXPECT_EQ(r[258], 255);
        EXPECT_EQ(r[511], 255) << "edge column of row " << i;
    }

    std::fill(p.begin(), p.end(), 0);
    p[100 * 512 + 100] = 255;
    zv_feather(p.data());
    for (int i = 0; i < 512; i++)
        for (int j = 0; j < 512; j++) {
            bool inside = std::abs(i - 100) <= 2 && std::abs(j - 100) <= 2;
            EXPECT_EQ(p[(size_t)i * 512 + j] != 0, inside) << i << "," << j;
        }
    EXPECT_EQ(p[100 * 512 + 100], 255);  // never below its own value
    EXPECT_EQ(p[99 * 512 + 100], 19);    // 255/9 = 28 once, then 6 x 28 / 9
    EXPECT_EQ(p[98 * 512 + 98], 3);      // 255/9 = 28 once, then 28/9

    // A full plane stays full: the edge and corner means count only their neighbours.
    std::fill(p.begin(), p.end(), 255);
    zv_feather(p.data());
    for (uint8_t b : p) ASSERT_EQ(b, 255);
}

TEST(Inpaint, BlendThresholdAndWeights) {
    const int W = 20, side = 16;
    zv_crop c{2, 1, side};
    const struct {
        uint8_t alpha;
        int want;
    } cases[] = {{0, 100}, {5, 100}, {6, 102}, {128, 150}, {254, 200}, {255, 200}};
    std::vector<uint8_t> frame((size_t)W * 20 * 3, 100), result((size_t)side * side * 4, 200);
    for (size_t n = 0; n < (size_t)side * side; n++) result[4 * n + 3] = 0;
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) result[4 * n + 3] = cases[n].alpha;
    zv_blend_crop(frame.data(), (size_t)W * 3, &c, result.data(), nullptr);
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(frame[((size_t)1 * W + 2 + n) * 3 + k], cases[n].want) << (int)cases[n].alpha;
    // Everything else had alpha 0 or lies outside the crop.
    for (size_t n = sizeof cases / sizeof cases[0]; n < (size_t)side; n++)
        EXPECT_EQ(frame[((size_t)1 * W + 2 + n) * 3], 100);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < W; x++)
            if (y != 1 || x < 2 || x >= 2 + (int)(sizeof cases / sizeof cases[0])) {
                ASSERT_EQ(frame[((size_t)y * W + x) * 3], 100) << x << "," << y;
            }
}

// ---- the frame driver with test networks --------------------------------------------

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        opt_.threshold = 0.3f;
        opt_.inpaint_radius = 5;
    }
    void load(const char *net) {
        char err[512] = {0};
        std::string path = std::string(ZV_TESTNETS_DIR) + "/" + net;
        ASSERT_EQ(zv_net_load(path.c_str(), &fill_, err, sizeof err), 0) << err;
    }
    // A detection with an all-zero map (2 x 2 suffices) and the given boxes.
    struct det_rec {
        float prob[4] = {0, 0, 0, 0};
        std::vector<zv_box> boxes;
        zv_detection get() {
            zv_detection d{};
            d.prob = prob;
            d.map_w = d.map_h = 2;
            d.count = (int32_t)boxes.size();
            d.boxes = boxes.data();
            return d;
        }
    };
    // The mask of a detection, then the fill of that mask; 0 or -1 with err_.
    int inpaint(uint8_t *frame, int W, int H, const zv_detection &d, zv_rows band = zv_rows{}) {
        std::vector<uint8_t> mask((size_t)W * H);
        err_[0] = 0;
        if (zv_build_mask(d, opt_, W, H, band, mask.data(), err_, sizeof err_) != 0) return -1;
        return zv_fill_masked(fill_, opt_, frame, W, H, (size_t)W * 3, mask.data(), band, err_, sizeof err_);
    }
    // Crops the fill forms for these boxes (to check what lies outside them).
    std::vector<zv_crop> crops_of(det_rec &r, int W, int H) {
        std::vector<uint8_t> mask((size_t)W * H);
        zv_detection d = r.get();
        EXPECT_EQ(zv_build_mask(d, opt_, W, H, zv_rows{}, mask.data(), err_, sizeof err_), 0);
        zv_region regions[ZV_MAX_WORK_REGIONS];
        int n = zv_mask_regions(mask.data(), W, H, zv_region_pad(opt_), regions);
        std::vector<zv_crop> v;
        for (int i = 0; i < n; i++) {
            zv_crop c;
            if (zv_crop_square(&regions[i], W, H, &c)) v.push_back(c);
        }
        return v;
    }
    static bool in_crops(const std::vector<zv_crop> &cs, int x, int y) {
        for (const auto &c : cs)
            if (x >= c.left && x < c.left + c.side && y >= c.top && y < c.top + c.side) return true;
        return false;
    }
    zv_options opt_;
    zv_net fill_;
    char err_[512] = {0};
};

TEST_F(Frame, PaintsTheBoxAndLeavesEverythingOutsideTheCropsAlone) {
    load("lama_color.onnx");
    zvt::rgb_image img(320, 200);
    auto px = noise(img.px.size(), 1);
    img.px = px;
    det_rec r;
    r.boxes = {B(40, 60, 60, 20), B(200, 150, 80, 20)};
    auto crops = crops_of(r, 320, 200);
    ASSERT_EQ(crops.size(), 2u);
    ASSERT_EQ(inpaint(img.px.data(), 320, 200, r.get()), 0) << err_;
    int changed = 0;
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) {
            const uint8_t *a = img.at(x, y), *b = &px[((size_t)y * 320 + x) * 3];
            if (!in_crops(crops, x, y)) {
                ASSERT_EQ(memcmp(a, b, 3), 0) << x << "," << y;
            } else {
                changed += memcmp(a, b, 3) != 0;
            }
        }
    EXPECT_GT(changed, 60 * 20 + 80 * 20);
    // Where the feathered mask is full the pixel is exactly the network's colour.
    for (auto [x, y] : {std::pair{70, 70}, std::pair{240, 160}, std::pair{40, 60}}) {
        EXPECT_EQ(std::vector<int>(img.at(x, y), img.at(x, y) + 3), std::vector<int>({10, 200, 30}))
            << x << "," << y;
    }
}

TEST_F(Frame, NothingPlannedOrNoCropLeavesTheFrame) {
    load("lama_color.onnx");
    det_rec r;
    r.boxes = {B(10, 10, 10, 5)};
    zvt::rgb_image small(40, 15, 90);
    zv_detection d = r.get();
    EXPECT_EQ(inpaint(small.px.data(), 40, 15, d), 0);  // no side of 16
    EXPECT_EQ(small.px, std::vector<uint8_t>(small.px.size(), 90));

    zvt::rgb_image img(100, 100, 90);
    EXPECT_EQ(inpaint(img.px.data(), 100, 100, d, zv_rows{true, 60, 100}), 0);  // box above the band
    EXPECT_EQ(img.px, std::vector<uint8_t>(img.px.size(), 90));
    EXPECT_EQ(inpaint(img.px.data(), 100, 100, d, zv_rows{true, 5, 5}), 0);  // a band of no row
    EXPECT_EQ(img.px, std::vector<uint8_t>(img.px.size(), 90));
    d.count = 0;
    EXPECT_EQ(inpaint(img.px.data(), 100, 100, d), 0);
    EXPECT_EQ(img.px, std::vector<uint8_t>(img.px.size(), 90));
}

// A fill that cannot be done fails the frame with the reason; nothing is
// reported as cleaned while text stays in it.
TEST_F(Frame, FillFailuresFailTheFrameWithTheReason) {
    struct {
        const char *net;
        const char *msg;
    } cases[] = {
        {"lama_small.onnx", "fill network: output shape (1, 3, 256, 256), expected (1, 3, 512, 512)"},
        {"lama_bright_fails.onnx", "fill network: output shape (1, 3, 256, 1024), expected (1, 3, 512, 512)"},
    };
    for (const auto &c : cases) {
        load(c.net);
        zvt::rgb_image img(320, 200, 40);
        img.red(40, 60, 45, 65, 250);  // a bright value in the first crop
        const auto before = img.px;
        det_rec r;
        r.boxes = {B(40, 60, 60, 20), B(200, 150, 80, 20)};
        EXPECT_EQ(inpaint(img.px.data(), 320, 200, r.get()), -1) << c.net;
        EXPECT_STREQ(err_, c.msg);
        EXPECT_EQ(img.px, before) << c.net;
    }
}

TEST_F(Frame, LaterCropSeesTheEarlierCropsResult) {
    load("lama_invert.onnx");
    const uint8_t base[3] = {50, 100, 150}, inv[3] = {205, 155, 105};
    zvt::rgb_image img(400, 200);
    for (int i = 0; i < 400 * 200; i++) memcpy(&img.px[(size_t)i * 3], base, 3);
    det_rec r;
    // Tall boxes whose masked areas lie apart but whose padded rectangles
    // overlap by 8 columns: two regions, and square crops wider than them
    // that overlap each other.
    opt_.inpaint_radius = 0;
    r.boxes = {B(100, 100, 20, 50), B(128, 100, 20, 50)};
    auto crops = crops_of(r, 400, 200);
    ASSERT_EQ(crops.size(), 2u);
    ASSERT_EQ(inpaint(img.px.data(), 400, 200, r.get()), 0) << err_;
    // Box 2's left part lies in both crops' masks: inverted by the first crop,
    // inverted back by the second, which copied the first one's result.
    ASSERT_TRUE(in_crops({crops[0]}, 130, 125) && in_crops({crops[1]}, 130, 125));
    EXPECT_EQ(std::vector<int>(img.at(130, 125), img.at(130, 125) + 3), std::vector<int>(base, base + 3));
    // Box 1's left part lies only in the first crop: inverted once.
    ASSERT_FALSE(in_crops({crops[1]}, 100, 125));
    EXPECT_EQ(std::vector<int>(img.at(100, 125), img.at(100, 125) + 3), std::vector<int>(inv, inv + 3));
}

// A bright band wider than the frame is tall, over a smooth picture, takes
// several squares. The picture comes back without a step where the squares
// meet and without a trace of the band's edge: grid cells the band half
// covers are holes, not known picture, and masked pixels are replaced whole
// (a feather that faded inwards let the band's edge through).
TEST_F(Frame, WideBandLeavesNoEdgeAndNoSeamBetweenSquares) {
    load("fill.onnx");
    const int W = 640, H = 100;
    zvt::rgb_image img(W, H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint8_t *p = img.at(x, y);
            p[0] = (uint8_t)(30 + x * 3 / 10), p[1] = (uint8_t)(60 + y), p[2] = (uint8_t)(200 - x / 5);
        }
    const auto clean = img.px;
    std::vector<uint8_t> mask((size_t)W * H, 0);
    for (int y = 35; y < 65; y++)
        for (int x = 20; x < 620; x++) {
            mask[(size_t)y * W + x] = 1;
            img.at(x, y)[0] = img.at(x, y)[1] = img.at(x, y)[2] = 250;  // the text
        }
    zv_region regions[ZV_MAX_WORK_REGIONS];
    ASSERT_EQ(zv_mask_regions(mask.data(), W, H, zv_region_pad(opt_), regions), 1);
    zv_crop tiles[ZV_MAX_TILES];
    ASSERT_GE(zv_crop_tiles(&regions[0], W, H, tiles, ZV_MAX_TILES), 3);
    ASSERT_EQ(zv_fill_masked(fill_, opt_, img.px.data(), W, H, (size_t)W * 3, mask.data(), zv_rows{}, err_,
                             sizeof err_),
              0)
        << err_;
    int step = 0, off = 0;
    for (int y = 35; y < 65; y++)
        for (int x = 20; x < 619; x++)
            for (int k = 0; k < 3; k++) {
                step = std::max(step, std::abs(img.at(x + 1, y)[k] - img.at(x, y)[k]));
                off = std::max(off, std::abs(img.at(x, y)[k] - clean[((size_t)y * W + x) * 3 + k]));
            }
    EXPECT_LE(step, 3);  // the picture's own steps are 0 or 1
    EXPECT_LE(off, 12);
}

// ---- the whole driver against the steps written out plainly ------------------------

// The mask of one crop, step by step: probability, grown boxes, square dilation.
std::vector<uint8_t> reference_crop_mask(int W, int H, const zv_detection &d, const zv_crop &c,
                                         const zv_options &opt) {
    const int side = c.side, R = opt.inpaint_radius;
    std::vector<uint8_t> m((size_t)side * side, 0);
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++) {
            const int X = c.left + j, Y = c.top + i;
            float gx = ((float)X + 0.5f) * (float)(d.map_w - 1) / (float)(W - 1);
            float gy = ((float)Y + 0.5f) * (float)(d.map_h - 1) / (float)(H - 1);
            int ix = (int)gx, iy = (int)gy;
            if (ix < 0) ix = 0;
            if (ix >= d.map_w - 1) ix = d.map_w - 2;
            if (iy < 0) iy = 0;
            if (iy >= d.map_h - 1) iy = d.map_h - 2;
            float fx = gx - ix, fy = gy - iy;
            auto p = [&](int yy, int xx) { return d.prob[(size_t)yy * d.map_w + xx]; };
            float v = p(iy, ix) * (1 - fx) * (1 - fy) + p(iy, ix + 1) * fx * (1 - fy) +
                      p(iy + 1, ix) * (1 - fx) * fy + p(iy + 1, ix + 1) * fx * fy;
            bool on = v >= opt.threshold;
            for (int b = 0; b < d.count; b++) {
                const zv_box &bx = d.boxes[b];
                on = on || (X >= bx.x - R && X < bx.x + bx.w + R && Y >= bx.y - R && Y < bx.y + bx.h + R);
            }
            m[(size_t)i * side + j] = on;
        }
    std::vector<uint8_t> dil = m;
    for (int i = 0; i < side && R > 0; i++)
        for (int j = 0; j < side; j++) {
            uint8_t on = 0;
            for (int a = std::max(i - R, 0); a <= std::min(i + R, side - 1); a++)
                for (int b = std::max(j - R, 0); b <= std::min(j + R, side - 1); b++) on |= m[(size_t)a * side + b];
            dil[(size_t)i * side + j] = on;
        }
    return dil;
}

// One fill crop, step by step, over the whole crop and grid, in exact
// arithmetic; its mask is the frame mask's square.
void reference_crop(std::vector<uint8_t> &frame, int W, const std::vector<uint8_t> &mask,
                    const zv_crop &c, const zv_net &fill) {
    const int side = c.side;
    std::vector<uint8_t> px((size_t)side * side * 3), dil((size_t)side * side);
    for (int i = 0; i < side; i++) {
        memcpy(&px[(size_t)i * side * 3], &frame[((size_t)(c.top + i) * W + c.left) * 3], (size_t)side * 3);
        memcpy(&dil[(size_t)i * side], &mask[(size_t)(c.top + i) * W + c.left], (size_t)side);
    }
    if (std::find(dil.begin(), dil.end(), 1) == dil.end()) return;

    const size_t np = 512 * 512;
    std::vector<uint8_t> scaled = resample_ref(px, side, side, 3, 512, 512);
    std::vector<float> image_t(np * 3), mask_t(np), out_t(np * 3);
    std::vector<uint8_t> net(np);
    for (size_t i = 0; i < np; i++)
        for (int k = 0; k < 3; k++) image_t[k * np + i] = (float)scaled[i * 3 + k] / 255.0f;
    // The grid mask is the library's (checked against the exact samples on
    // its own above): a cell whose sample is within fixed-point reach of one
    // half may fall either way, and one cell moves the feather by a tenth.
    zv_network_mask(dil.data(), side, (size_t)side, net.data());
    for (size_t i = 0; i < np; i++) mask_t[i] = (float)net[i] / 255.0f;
    const float *ins[2] = {image_t.data(), mask_t.data()};
    const tensor_shape shapes[2] = {{{1, 3, 512, 512}}, {{1, 1, 512, 512}}};
    float *outs[1] = {out_t.data()};
    tensor_shape out_shape = {{1, 3, 512, 512}};
    const size_t cap = np * 3;
    char err[512] = {0};
    ASSERT_EQ(zv_net_run(fill, ins, shapes, 2, outs, &out_shape, &cap, 1, err, sizeof err), 0) << err;
    std::vector<uint8_t> result(np * 3);
    for (size_t i = 0; i < np; i++)
        for (int k = 0; k < 3; k++) {
            float v = out_t[k * np + i];
            result[i * 3 + k] = std::isnan(v) || v < 0 ? 0 : v > 255 ? 255 : (uint8_t)(int)(v + 0.5f);
        }
    // Two 3 x 3 means, edges replicated, never below the mask.
    const std::vector<uint8_t> masked = net;
    for (int pass = 0; pass < 2; pass++) {
        std::vector<uint8_t> next(np);
        for (int i = 0; i < 512; i++)
            for (int j = 0; j < 512; j++) {
                int sum = 0;
                for (int a = i - 1; a <= i + 1; a++)
                    for (int b = j - 1; b <= j + 1; b++)
                        sum += net[(size_t)std::clamp(a, 0, 511) * 512 + std::clamp(b, 0, 511)];
                next[(size_t)i * 512 + j] = (uint8_t)((sum + 4) / 9);
            }
        net = next;
    }
    for (size_t i = 0; i < np; i++) net[i] = std::max(net[i], masked[i]);
    std::vector<uint8_t> res = resample_ref(result, 512, 512, 3, side, side);
    std::vector<uint8_t> blend = resample_ref(net, 512, 512, 1, side, side);
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++) {
            float alpha = (float)blend[(size_t)i * side + j] / 255.0f;
            if (alpha < 0.02f) continue;
            uint8_t *f = &frame[((size_t)(c.top + i) * W + c.left + j) * 3];
            for (int k = 0; k < 3; k++)
                f[k] = (uint8_t)(int)((float)res[((size_t)i * side + j) * 3 + k] * alpha + (float)f[k] * (1.0f - alpha) + 0.5f);
        }
}

TEST_F(Frame, DriverMatchesTheStepsWrittenOutPlainly) {
    load("lama_mix.onnx");
    const int W = 700, H = 400;
    opt_.inpaint_radius = 3;
    opt_.threshold = 0.5f;
    auto frame = smooth(W, H, 3, 21);
    // A map with smooth blobs around the threshold, at a size unlike the frame's.
    const int mw = 448, mh = 256;
    std::vector<float> prob((size_t)mw * mh);
    for (int y = 0; y < mh; y++)
        for (int x = 0; x < mw; x++)
            prob[(size_t)y * mw + x] = 0.5f + 0.6f * std::sin(x * 0.07f) * std::cos(y * 0.11f) - 0.3f;
    // A wide box (crop side above one column chunk), one overlapping its crop,
    // one at the frame's right edge where the map extrapolates.
    std::vector<zv_box> boxes = {B(100, 150, 300, 40), B(330, 60, 40, 30), B(640, 370, 60, 30)};
    zv_detection d{};
    d.prob = prob.data();
    d.map_w = mw;
    d.map_h = mh;
    d.count = (int32_t)boxes.size();
    d.boxes = boxes.data();
    // The mask: each box-planned crop's mask, united.
    zv_region regions[ZV_MAX_WORK_REGIONS];
    int n = zv_plan_regions(boxes.data(), (int)boxes.size(), W, H, zv_region_pad(opt_), zv_rows{}, regions);
    ASSERT_EQ(n, 3);
    std::vector<uint8_t> mask((size_t)W * H, 0);
    for (int r = 0; r < n; r++) {
        zv_crop c;
        ASSERT_TRUE(zv_crop_square(&regions[r], W, H, &c));
        const auto m = reference_crop_mask(W, H, d, c, opt_);
        for (int i = 0; i < c.side; i++)
            for (int j = 0; j < c.side; j++) mask[(size_t)(c.top + i) * W + c.left + j] |= m[(size_t)i * c.side + j];
    }
    std::vector<uint8_t> got_mask((size_t)W * H);
    ASSERT_EQ(zv_build_mask(d, opt_, W, H, zv_rows{}, got_mask.data(), err_, sizeof err_), 0);
    ASSERT_EQ(got_mask, mask);
    // The fill: the mask's regions, crop by crop.
    n = zv_mask_regions(mask.data(), W, H, zv_region_pad(opt_), regions);
    ASSERT_GE(n, 2);
    auto want = frame;
    bool wide = false;
    for (int r = 0; r < n; r++) {
        zv_crop c;
        if (!zv_crop_square(&regions[r], W, H, &c)) continue;
        wide = wide || c.side > 256;
        reference_crop(want, W, mask, c, fill_);
    }
    EXPECT_TRUE(wide);  // a crop side above one column chunk
    ASSERT_NE(want, frame);
    const auto frame0 = frame;
    ASSERT_EQ(inpaint(frame.data(), W, H, d), 0) << err_;
    // Fixed-point sampling moves values by a grey level or two at each of the
    // three resamplings (to the grid, the result and the feather back), which
    // rarely add up to more than three.
    size_t far = 0, changed = 0;
    for (size_t i = 0; i < frame.size(); i++) {
        far += std::abs((int)frame[i] - (int)want[i]) > 3;
        changed += want[i] != frame0[i];
    }
    EXPECT_LE(far, changed / 5000) << "of " << changed;
    EXPECT_LE(max_diff(frame, want), 8);
}

}  // namespace

namespace {

// ---- regions of a mask --------------------------------------------------------------

TEST(MaskRegions, BoundsOfEachMaskedAreaGrownByThePad) {
    const int W = 320, H = 200;
    std::vector<uint8_t> mask((size_t)W * H, 0);
    auto fill = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; y++) memset(&mask[(size_t)y * W + x0], 1, (size_t)(x1 - x0));
    };
    zv_region r[ZV_MAX_WORK_REGIONS];
    EXPECT_EQ(zv_mask_regions(mask.data(), W, H, 8, r), 0);
    // A solid block (every block's neighbours are marked) and a far single pixel.
    fill(30, 40, 190, 140);
    fill(300, 5, 301, 6);
    ASSERT_EQ(zv_mask_regions(mask.data(), W, H, 8, r), 2);
    EXPECT_EQ(std::vector<int>({r[0].x0, r[0].y0, r[0].x1, r[0].y1}), std::vector<int>({292, 0, 309, 14}));
    EXPECT_EQ(std::vector<int>({r[1].x0, r[1].y0, r[1].x1, r[1].y1}), std::vector<int>({22, 32, 198, 148}));
    // A checkerboard of single pixels joins into one area over the whole frame.
    std::fill(mask.begin(), mask.end(), 0);
    for (int y = 0; y < H; y += 2)
        for (int x = (y / 2) % 2; x < W; x += 2) mask[(size_t)y * W + x] = 1;
    ASSERT_EQ(zv_mask_regions(mask.data(), W, H, 8, r), 1);
    EXPECT_EQ(std::vector<int>({r[0].x0, r[0].y0, r[0].x1, r[0].y1}), std::vector<int>({0, 0, W, H}));
}

}  // namespace
