// The subtitle mask: boxes grown back from the detector's core, the stroke
// mask on small drawn frames (outlined glyphs, a thick outline on a dark busy
// picture, a drop shadow, an opaque box, textures without text), translucent
// boxes undone, and the tiling of wide regions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mask.h"

namespace {

// ---- growth -----------------------------------------------------------------------

TEST(Grow, OffsetIsAreaTimesRatioOverPerimeter) {
    const struct {
        zv_component c;
        int W, H;
        zv_box want;
    } cases[] = {
        // 200 x 20: 4000 x 1.5 / 440 = 13.6 -> 14 on every side
        {{100, 100, 300, 120}, 1280, 720, {86, 86, 228, 48, 0}},
        // 20 x 20: 400 x 1.5 / 80 = 7.5 -> 8
        {{50, 50, 70, 70}, 1280, 720, {42, 42, 36, 36, 0}},
        // clipped by the image on the left, top and right
        {{2, 3, 630, 23}, 640, 360, {0, 0, 640, 38, 0}},
        // an empty component does not move
        {{10, 10, 10, 30}, 640, 360, {10, 10, 0, 20, 0}},
    };
    for (const auto &t : cases) {
        const zv_box b = zv_grow_box(t.c, ZV_GROW_RATIO, t.W, t.H);
        EXPECT_EQ(b.x, t.want.x) << t.c.x0;
        EXPECT_EQ(b.y, t.want.y) << t.c.x0;
        EXPECT_EQ(b.w, t.want.w) << t.c.x0;
        EXPECT_EQ(b.h, t.want.h) << t.c.x0;
    }
}

TEST(Grow, DetectionBoxesCoverMoreThanTheCore) {
    // A 60 x 8 core in a 320 x 160 map of the same size as the image.
    const int w = 320, h = 160;
    float *map = static_cast<float *>(calloc((size_t)w * h, sizeof(float)));
    for (int y = 80; y < 88; y++)
        for (int x = 100; x < 160; x++) map[(size_t)y * w + x] = 0.9f;
    zv_detection d{};
    char err[64];
    ASSERT_EQ(zv_detect_boxes(map, w, h, w, h, 0.3f, zv_rows{}, &d, err, sizeof err), 0);
    ASSERT_EQ(d.count, 1);
    const zv_box want = zv_grow_box(zv_component{100, 80, 160, 88}, ZV_GROW_RATIO, w, h);
    EXPECT_EQ(d.boxes[0].x, want.x);
    EXPECT_EQ(d.boxes[0].y, want.y);
    EXPECT_EQ(d.boxes[0].w, want.w);
    EXPECT_EQ(d.boxes[0].h, want.h);
    EXPECT_LT(d.boxes[0].y, 80 - 4);
    EXPECT_GT(d.boxes[0].y + d.boxes[0].h, 88 + 4);
    EXPECT_NEAR(d.boxes[0].conf, 0.9f, 1e-6);
    zv_detection_free(&d);
}

// ---- stroke mask --------------------------------------------------------------------

// A frame with a detector map of the same size, so map and frame pixels coincide.
struct scene {
    int W = 320, H = 120;
    std::vector<uint8_t> rgb;
    std::vector<float> prob;
    std::vector<uint8_t> mask;
    std::vector<uint8_t> text;  // 1 where something of the subtitle was drawn

    scene() : rgb((size_t)W * H * 3), prob((size_t)W * H, 0.0f), mask((size_t)W * H, 7), text((size_t)W * H, 0) {
        // A busy mid-tone texture, as a photo's: no pure white or black in it.
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> v(70, 180);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint8_t *p = px(x, y);
                const int base = v(rng);
                p[0] = (uint8_t)base;
                p[1] = (uint8_t)(base * 3 / 4 + 20);
                p[2] = (uint8_t)(base / 2 + 30);
            }
    }
    uint8_t *px(int x, int y) { return &rgb[((size_t)y * W + x) * 3]; }
    void fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                uint8_t *p = px(x, y);
                p[0] = r, p[1] = g, p[2] = b;
                text[(size_t)y * W + x] = 1;
            }
    }
    // Glyph-like bars: `n` white strokes 4 wide and 20 tall, 14 apart, from
    // (x0, y0), each in a black outline of `outline` pixels.
    void glyphs(int x0, int y0, int n, int outline) {
        for (int k = 0; k < n; k++) {
            const int x = x0 + 14 * k;
            fill(x - outline, y0 - outline, x + 4 + outline, y0 + 20 + outline, 8, 8, 8);
            fill(x, y0, x + 4, y0 + 20, 250, 250, 250);
        }
    }
    void core(int x0, int y0, int x1, int y1, float v) {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) prob[(size_t)y * W + x] = v;
    }
    // A detector core of confidence v and its box, grown as detection grows it.
    zv_box detect(int x0, int y0, int x1, int y1, float v) {
        core(x0, y0, x1, y1, v);
        zv_box b = zv_grow_box(zv_component{x0, y0, x1, y1}, ZV_GROW_RATIO, W, H);
        b.conf = v;
        return b;
    }
    int run(zv_box b, int radius, const zv_rows &band = zv_rows{}) {
        zv_detection d{prob.data(), W, H, 1, &b};
        zv_options opt;
        opt.inpaint_radius = radius;
        char err[128] = {0};
        return zv_subtitle_mask(rgb.data(), W, H, (size_t)W * 3, d, opt, band, mask.data(), err,
                                sizeof err);
    }
    bool at(int x, int y) const { return mask[(size_t)y * W + x] != 0; }
    // Share left unmasked of n columns x0, x0 + pitch, ... over rows y0..y1.
    double open_share(int n, int x0, int pitch, int y0, int y1) const {
        int open = 0;
        for (int k = 0; k < n; k++)
            for (int y = y0; y < y1; y++) open += !at(x0 + pitch * k, y);
        return (double)open / (n * (y1 - y0));
    }
    // Share of the drawn subtitle pixels the mask leaves out.
    double missed() const {
        int n = 0, miss = 0;
        for (size_t i = 0; i < text.size(); i++)
            if (text[i]) n++, miss += mask[i] == 0;
        return n ? (double)miss / n : 1.0;
    }
    int count() const {
        int n = 0;
        for (uint8_t m : mask) n += m != 0;
        return n;
    }
};

// Share of channel values off by more than `tol` from `clean` outside the
// glyphs, over rows y0..y1 and columns x0..x1 (exclusive).
double share_off(const scene &s, const scene &clean, int y0, int y1, int x0, int x1, int tol) {
    int off = 0, n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            if (s.text[(size_t)y * s.W + x]) continue;
            const uint8_t *p = &s.rgb[((size_t)y * s.W + x) * 3], *q = &clean.rgb[((size_t)y * s.W + x) * 3];
            for (int c = 0; c < 3; c++) off += std::abs(p[c] - q[c]) > tol;
            n += 3;
        }
    return n ? (double)off / n : 1.0;
}

// A line of 14 outlined glyphs at rows 50..70, columns 60..250; its core is
// the middle rows, as the detector marks it, grown as detection does.
zv_box line_box(scene &s) {
    s.glyphs(60, 50, 14, 2);
    return s.detect(60, 56, 246, 64, 0.9f);
}

TEST(StrokeMask, GlyphsWithOutlineAndNotTheGapsBetweenThem) {
    scene s;
    const zv_box b = line_box(s);
    ASSERT_EQ(s.run(b, 0), 0);
    for (uint8_t m : s.mask) ASSERT_LE(m, 1);
    EXPECT_LT(s.missed(), 0.02);
    // Between two outlined strokes (columns 66..72 of a 14 pitch) the middle
    // columns show the picture and stay unmasked.
    EXPECT_GT(s.open_share(13, 69, 14, 52, 68), 0.8);
    // Far from the line nothing is marked.
    EXPECT_FALSE(s.at(10, 10));
    EXPECT_FALSE(s.at(300, 110));
}

// Two lines of one subtitle lie close: each line's surroundings hold the other
// line's glyphs, which must not make the text's colours pass for the picture's.
TEST(StrokeMask, TwoCloseLinesAreBothKeyedAsStrokes) {
    scene s;
    zv_box boxes[2];
    for (int l = 0; l < 2; l++) {
        const int y0 = 28 + 30 * l;
        s.glyphs(60, y0, 14, 2);
        boxes[l] = s.detect(60, y0 + 6, 246, y0 + 14, 0.9f);
    }
    zv_detection d{s.prob.data(), s.W, s.H, 2, boxes};
    zv_options opt;
    opt.inpaint_radius = 0;
    char err[128] = {0};
    ASSERT_EQ(zv_subtitle_mask(s.rgb.data(), s.W, s.H, (size_t)s.W * 3, d, opt, zv_rows{},
                               s.mask.data(), err, sizeof err),
              0)
        << err;
    EXPECT_LT(s.missed(), 0.02);
    for (int l = 0; l < 2; l++) {
        SCOPED_TRACE(l);
        EXPECT_GT(s.open_share(13, 69, 14, 30 + 30 * l, 46 + 30 * l), 0.8);
    }
}

TEST(StrokeMask, RadiusWidensTheMaskBySquares) {
    scene a, b;
    const zv_box ba = line_box(a), bb = line_box(b);
    ASSERT_EQ(a.run(ba, 0), 0);
    ASSERT_EQ(b.run(bb, 3), 0);
    for (int y = 3; y < a.H - 3; y++)
        for (int x = 3; x < a.W - 3; x++) {
            bool near = false;
            for (int dy = -3; dy <= 3 && !near; dy++)
                for (int dx = -3; dx <= 3 && !near; dx++) near = a.at(x + dx, y + dy);
            ASSERT_EQ(b.at(x, y), near) << x << "," << y;
        }
}

TEST(StrokeMask, DropShadowIsMasked) {
    scene s;
    // A dark shadow 5 pixels down and right of each stroke, then the strokes.
    for (int k = 0; k < 14; k++) {
        const int x = 60 + 14 * k;
        for (int y = 55; y < 75; y++)
            for (int xx = x + 5; xx < x + 9; xx++) {
                uint8_t *p = s.px(xx, y);
                p[0] = (uint8_t)(p[0] / 3), p[1] = (uint8_t)(p[1] / 3), p[2] = (uint8_t)(p[2] / 3);
                s.text[(size_t)y * s.W + xx] = 1;
            }
    }
    s.glyphs(60, 50, 14, 0);
    zv_box b = s.detect(60, 56, 246, 64, 0.9f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LT(s.missed(), 0.05);
}

TEST(StrokeMask, OpaqueBoxIsMaskedWholeEvenPastTheGrownBox) {
    // An opaque box reaching 16 columns and 10 rows past the text on each side.
    scene s;
    s.fill(44, 36, 266, 84, 16, 16, 16);
    zv_box b = line_box(s);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_EQ(s.missed(), 0.0);
    EXPECT_FALSE(s.at(40, 60));
    EXPECT_FALSE(s.at(270, 60));
}

TEST(Unveil, TranslucentBoxIsUndoneAndItsTextStaysToBeMasked) {
    // A black box at half opacity over a smooth picture (as a photo's
    // neighbouring pixels are alike), reaching past the grown box, with the
    // outlined glyphs drawn on it.
    auto smooth = [](scene &sc) {
        for (int y = 0; y < sc.H; y++)
            for (int x = 0; x < sc.W; x++) {
                uint8_t *p = sc.px(x, y);
                p[0] = (uint8_t)(120 + 50 * std::sin(x / 17.0) + 20 * std::cos(y / 11.0));
                p[1] = (uint8_t)(110 + 40 * std::cos(x / 23.0 + y / 19.0));
                p[2] = (uint8_t)(90 + 45 * std::sin((x + y) / 29.0));
            }
    };
    scene s, clean;
    smooth(s);
    smooth(clean);
    for (int y = 36; y < 84; y++)
        for (int x = 44; x < 266; x++) {
            uint8_t *p = s.px(x, y);
            for (int c = 0; c < 3; c++) p[c] = (uint8_t)(p[c] / 2);
        }
    zv_box b = line_box(s);
    zv_detection d{s.prob.data(), s.W, s.H, 1, &b};
    char err[128] = {0};
    ASSERT_EQ(zv_unveil_boxes(s.rgb.data(), s.W, s.H, (size_t)s.W * 3, d, err, sizeof err), 1) << err;
    // Away from the glyphs the picture is back, to rounding.
    EXPECT_LT(share_off(s, clean, 36, 84, 44, 266, 3), 0.02);
    // The glyphs are still there, and the mask finds them without the box.
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LT(s.missed(), 0.02);
    EXPECT_FALSE(s.at(50, 40));

    // Nothing to undo on the picture without a box.
    scene t;
    smooth(t);
    zv_box tb = line_box(t);
    zv_detection td{t.prob.data(), t.W, t.H, 1, &tb};
    const std::vector<uint8_t> before = t.rgb;
    EXPECT_EQ(zv_unveil_boxes(t.rgb.data(), t.W, t.H, (size_t)t.W * 3, td, err, sizeof err), 0);
    EXPECT_EQ(t.rgb, before);
}

// Part of the box lies over black space, which looks the same with the box
// as without: that part of each edge shows no darkening, and must not keep
// the rest of the edge, over the lit picture, from being found and undone.
TEST(Unveil, TranslucentBoxPartlyOverBlackSpaceIsUndone) {
    auto picture = [](scene &sc) {
        for (int y = 0; y < sc.H; y++)
            for (int x = 0; x < sc.W; x++) {
                uint8_t *p = sc.px(x, y);
                const bool space = x >= 160;
                p[0] = space ? 0 : (uint8_t)(140 + 40 * std::sin(x / 13.0 + y / 17.0));
                p[1] = space ? 0 : (uint8_t)(100 + 30 * std::cos(x / 19.0));
                p[2] = space ? 0 : (uint8_t)(60 + 25 * std::sin(y / 9.0));
            }
    };
    scene s, clean;
    picture(s);
    picture(clean);
    // A dark grey box at 60 % opacity (inside = 0.4 x picture + 0.6 x 20),
    // as far past the grown box on the left as on the right.
    for (int y = 36; y < 84; y++)
        for (int x = 40; x < 266; x++) {
            uint8_t *p = s.px(x, y);
            for (int c = 0; c < 3; c++) p[c] = (uint8_t)std::lround(0.4 * p[c] + 12);
        }
    zv_box b = line_box(s);
    zv_detection d{s.prob.data(), s.W, s.H, 1, &b};
    char err[128] = {0};
    ASSERT_EQ(zv_unveil_boxes(s.rgb.data(), s.W, s.H, (size_t)s.W * 3, d, err, sizeof err), 1) << err;
    EXPECT_LT(share_off(s, clean, 36, 84, 40, 266, 4), 0.02);
}

// A line over a plain wall that runs off the bottom of the frame, its first
// and last glyphs at the grown box's ends: the wall is no opaque box, and the
// frame's border is not taken for a box's edge.
TEST(StrokeMask, PlainWallRunningOffTheFrameIsNoBox) {
    scene s;
    s.fill(0, 0, s.W, s.H, 190, 180, 170);
    std::fill(s.text.begin(), s.text.end(), 0);
    s.glyphs(60, 80, 14, 2);
    zv_box b = s.detect(68, 84, 238, 96, 0.9f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LT(s.missed(), 0.02);
    EXPECT_GT(s.open_share(13, 69, 14, 82, 98), 0.8);
    EXPECT_FALSE(s.at(150, 115));
    EXPECT_FALSE(s.at(150, 70));
}

// Dots over the glyphs (as on an i or j) are apart from the detector's core
// by a gap of picture, and are strokes all the same.
TEST(StrokeMask, DotsApartFromTheCoreAreMasked) {
    scene s;
    // Short outlined bars (rows 56..70), every third with an outlined dot
    // (rows 49..51) a row of picture above its outline.
    for (int k = 0; k < 14; k++) {
        const int x = 60 + 14 * k;
        s.fill(x - 2, 54, x + 6, 72, 8, 8, 8);
        s.fill(x, 56, x + 4, 70, 250, 250, 250);
        if (k % 3) continue;
        s.fill(x - 2, 47, x + 6, 53, 8, 8, 8);
        s.fill(x, 49, x + 4, 51, 250, 250, 250);
    }
    zv_box b = s.detect(60, 56, 246, 64, 0.9f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LT(s.missed(), 0.02);
    for (int k = 0; k < 14; k += 3) EXPECT_TRUE(s.at(60 + 14 * k + 2, 50)) << k;
}

// Bold white glyphs in a thick black outline over a dark, busy picture with
// plenty of pure black: the outline's colour is as common around the line as
// in it, so only its place, a ring next to the keyed fill, gives it away.
TEST(StrokeMask, ThickDarkOutlineOnADarkTexturedPictureIsMaskedWhole) {
    scene s;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> v(0, 90), black(0, 9);
    for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++) {
            uint8_t *p = s.px(x, y);
            const int g = black(rng) < 3 ? 0 : v(rng);
            p[0] = (uint8_t)g, p[1] = (uint8_t)(g * 7 / 8), p[2] = (uint8_t)(g * 3 / 4);
        }
    // Nine strokes 6 wide, 24 apart, each in a 5 pixel outline: short ones,
    // tall ones and ones with a descender, as letters are.
    constexpr int outline = 5, pitch = 24;
    for (int k = 0; k < 9; k++) {
        const int x = 50 + pitch * k, top = k % 3 == 0 ? 46 : 56, bottom = k % 3 == 1 ? 80 : 72;
        s.fill(x - outline, top - outline, x + 6 + outline, bottom + outline, 0, 0, 0);
        s.fill(x, top, x + 6, bottom, 250, 250, 250);
    }
    zv_box b = s.detect(50, 55, 248, 69, 0.9f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LT(s.missed(), 0.02);
    // The picture midway between two outlines stays unmasked.
    EXPECT_GT(s.open_share(8, 65, pitch, 58, 70), 0.8);
}

// Share of the pixels the subtitle changed by more than `tol` (in some
// channel) that the mask leaves out.
double missed_visible(const scene &s, const scene &clean, int tol) {
    int n = 0, miss = 0;
    for (size_t i = 0; i < s.mask.size(); i++) {
        int d = 0;
        for (int c = 0; c < 3; c++) d = std::max(d, std::abs(s.rgb[i * 3 + c] - clean.rgb[i * 3 + c]));
        if (d > tol) n++, miss += s.mask[i] == 0;
    }
    return n ? (double)miss / n : 1.0;
}

// A soft outline, as a renderer blurs a thick one, is wider at some glyphs
// than at others: here thin sharp outlines and thick ones that fade out over
// four pixels, in a dark grey with noise (no flat colour to key). The
// outline's share falls most steeply where the thin ones end, and the thick
// ones, still visible well past that, must be masked too.
TEST(StrokeMask, SoftOutlineIsMaskedWhereverItShows) {
    scene s;
    const scene clean;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dark(0, 30);
    constexpr int pitch = 34, top = 40, bottom = 80;
    for (int k = 0; k < 8; k++) {
        const int x = 30 + pitch * k;
        const bool thick = k % 5 >= 2;
        const int solid = thick ? 8 : 5, soft = thick ? 4 : 0;
        for (int ring = solid + soft; ring >= 1; ring--) {
            // Each ring a blend of the outline's grey over the picture.
            const double a = ring <= solid ? 1.0 : 1.0 - (ring - solid) / (soft + 1.0);
            for (int y = top - ring; y < bottom + ring; y++)
                for (int xx = x - ring; xx < x + 6 + ring; xx++) {
                    if (std::max(std::max(top - y, y - bottom + 1), std::max(x - xx, xx - x - 5)) != ring) continue;
                    uint8_t *p = s.px(xx, y);
                    const int g = dark(rng);
                    for (int c = 0; c < 3; c++) p[c] = (uint8_t)std::lround(a * g + (1 - a) * p[c]);
                }
        }
        s.fill(x, top, x + 6, bottom, 250, 250, 250);
    }
    zv_box b = s.detect(30, 48, 274, 72, 0.9f);
    for (int radius : {0, 2}) {
        SCOPED_TRACE(radius);
        ASSERT_EQ(s.run(b, radius), 0);
        EXPECT_LT(missed_visible(s, clean, 40), 0.03);
    }
}

// Where no outline can be measured (plain white strokes on the picture) the
// mask keeps a few pixels' margin however small the radius, and a larger
// radius still widens it.
TEST(StrokeMask, UnmeasuredOutlineKeepsItsMarginAtAnyRadius) {
    scene s;
    s.glyphs(60, 50, 14, 0);
    const zv_box b = s.detect(60, 56, 246, 64, 0.9f);
    std::vector<int> counts;
    for (int radius : {0, 4, 6}) {
        ASSERT_EQ(s.run(b, radius), 0);
        counts.push_back(s.count());
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_GT(counts[2], counts[1]);
    // Four columns left of the first stroke are still masked at radius 0.
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_TRUE(s.at(60 - 4, 60));
}

// A crop of grass as a photo shows it: blades of many greens from shadow to
// sunlit highlight, with sensor noise, and the weak false core the detector
// gives on it. Nothing there is a flat subtitle colour, and nothing is widened.
TEST(StrokeMask, GrassLikeCropWithoutTextStaysUnmasked) {
    scene s;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> xs(0, s.W - 1), ys(0, s.H - 1), len(8, 20), lean(-4, 4),
        shade(0, 255), noise(-4, 4);
    for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++) {
            uint8_t *p = s.px(x, y);
            p[0] = 40, p[1] = 70, p[2] = 25;
        }
    for (int n = 0; n < 1500; n++) {
        const int x0 = xs(rng), y0 = ys(rng), l = len(rng), dx = lean(rng), t = shade(rng);
        const uint8_t c[3] = {(uint8_t)(10 + t * 3 / 4), (uint8_t)(35 + t * 3 / 4), (uint8_t)(5 + t / 2)};
        for (int i = 0; i < l; i++) {
            const int x = x0 + dx * i / l, y = y0 - i;
            if (x < 0 || x >= s.W - 1 || y < 0) break;
            for (int w = 0; w < 2; w++) std::copy(c, c + 3, s.px(x + w, y));
        }
    }
    for (uint8_t &p : s.rgb) p = (uint8_t)std::min(std::max(p + noise(rng), 0), 255);
    zv_box b = s.detect(100, 40, 220, 52, 0.45f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_LE(s.count(), 120 * 12);
    EXPECT_FALSE(s.at(b.x + 2, b.y + 2));
    EXPECT_FALSE(s.at(b.x + b.w - 3, b.y + b.h - 3));
}

TEST(StrokeMask, TextureWithoutTextIsNotWidenedIntoARectangle) {
    // The texture alone, with a weak false core as grass or bark can give.
    scene s;
    zv_box b = s.detect(100, 40, 200, 52, 0.45f);
    ASSERT_EQ(s.run(b, 0), 0);
    // At most the core itself, never the grown rectangle.
    EXPECT_LE(s.count(), 100 * 12);
    EXPECT_FALSE(s.at(b.x + 2, b.y + 2));
}

TEST(StrokeMask, TallBlobIsLeftAloneAndASmallOneKeepsItsCore) {
    // What the detector marks on an object of the picture: a box not shaped
    // like a line. Over 30 % of the frame's height it is no text at all.
    scene s;
    zv_box b = s.detect(100, 20, 160, 80, 0.95f);
    ASSERT_EQ(s.run(b, 3), 0);
    EXPECT_EQ(s.count(), 0);
    // A smaller one keeps what the map itself marks (about its 24 x 12 core).
    scene t;
    t.core(100, 55, 124, 67, 0.95f);
    b = zv_grow_box(zv_component{100, 55, 124, 67}, ZV_GROW_RATIO, t.W, t.H);
    b.conf = 0.95f;
    ASSERT_EQ(t.run(b, 0), 0);
    EXPECT_GE(t.count(), 24 * 12);
    EXPECT_LE(t.count(), 26 * 14);
    EXPECT_FALSE(t.at(b.x + 1, b.y + 1));
}

TEST(StrokeMask, PlainTextLineThatCannotBeKeyedFallsBackToItsRectangle) {
    // White glyphs on a white background: nothing tells them apart, but a
    // confident line-shaped detection is still removed whole.
    scene s;
    s.fill(0, 0, s.W, s.H, 250, 250, 250);
    std::fill(s.text.begin(), s.text.end(), 0);
    zv_box b = s.detect(60, 56, 246, 64, 0.9f);
    ASSERT_EQ(s.run(b, 0), 0);
    EXPECT_EQ(s.count(), b.w * b.h);
    EXPECT_TRUE(s.at(b.x, b.y));
    EXPECT_TRUE(s.at(b.x + b.w - 1, b.y + b.h - 1));
}

TEST(StrokeMask, OnlyTheBandsRowsAreMasked) {
    scene s;
    const zv_box b = line_box(s);
    zv_rows band;
    band.active = true;
    band.y0 = 60;
    band.y1 = 200;  // past the frame: clipped
    ASSERT_EQ(s.run(b, 2, band), 0);
    int above = 0, inside = 0;
    for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++) (y < 60 ? above : inside) += s.at(x, y);
    EXPECT_EQ(above, 0);
    EXPECT_GT(inside, 0);
    band.y0 = band.y1 = 70;  // no whole row: nothing
    ASSERT_EQ(s.run(b, 2, band), 0);
    EXPECT_EQ(s.count(), 0);
}

TEST(StrokeMask, NoBoxesGiveAnEmptyMaskAndBadInputFails) {
    scene s;
    zv_detection d{s.prob.data(), s.W, s.H, 0, nullptr};
    const zv_options opt;
    char err[128] = {0};
    ASSERT_EQ(zv_subtitle_mask(s.rgb.data(), s.W, s.H, (size_t)s.W * 3, d, opt, zv_rows{},
                               s.mask.data(), err, sizeof err),
              0);
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(zv_subtitle_mask(s.rgb.data(), s.W, s.H, (size_t)s.W * 2, d, opt, zv_rows{},
                               s.mask.data(), err, sizeof err),
              -1);
    EXPECT_NE(std::string(err).find("mask"), std::string::npos);
}

// ---- tiling ---------------------------------------------------------------------------

TEST(Tiles, EveryColumnAndRowOfAWideOrTallRegionIsCovered) {
    const struct {
        zv_region r;
        int W, H, want;
    } cases[] = {
        {{186, 900, 1734, 1060}, 1920, 1080, 2},  // 1548 wide, squares of 1080
        {{0, 600, 1280, 700}, 1280, 720, 3},      // the whole width, squares of 720
        {{10, 0, 350, 1900}, 360, 1920, 7},       // a tall region in a portrait frame
        {{100, 100, 300, 160}, 1280, 720, 1},     // fits one square
    };
    for (const auto &t : cases) {
        zv_crop tiles[ZV_MAX_TILES];
        const int n = zv_crop_tiles(&t.r, t.W, t.H, tiles, ZV_MAX_TILES);
        ASSERT_EQ(n, t.want) << t.r.x0 << "," << t.r.y0;
        std::vector<uint8_t> cover((size_t)t.W * t.H, 0);
        for (int k = 0; k < n; k++) {
            const zv_crop &c = tiles[k];
            ASSERT_GE(c.left, 0);
            ASSERT_GE(c.top, 0);
            ASSERT_LE(c.left + c.side, t.W);
            ASSERT_LE(c.top + c.side, t.H);
            for (int y = c.top; y < c.top + c.side; y++)
                for (int x = c.left; x < c.left + c.side; x++) cover[(size_t)y * t.W + x] = 1;
        }
        for (int y = t.r.y0; y < t.r.y1; y++)
            for (int x = t.r.x0; x < t.r.x1; x++)
                ASSERT_TRUE(cover[(size_t)y * t.W + x]) << x << "," << y;
        if (n == 1) {
            zv_crop one;
            ASSERT_TRUE(zv_crop_square(&t.r, t.W, t.H, &one));
            EXPECT_EQ(tiles[0].left, one.left);
            EXPECT_EQ(tiles[0].top, one.top);
            EXPECT_EQ(tiles[0].side, one.side);
        }
    }
}

TEST(Tiles, TooSmallAFrameGivesNone) {
    const zv_region r{0, 0, 40, 15};
    zv_crop tiles[ZV_MAX_TILES];
    EXPECT_EQ(zv_crop_tiles(&r, 40, 15, tiles, ZV_MAX_TILES), 0);
}

}  // namespace
