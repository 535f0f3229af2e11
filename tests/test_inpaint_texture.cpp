// The fill network's texture copy (tools/make_fill_network.py, step 5): a
// regular texture comes back under a hole where the smooth fill would invent a
// mean or stripes, a flat region and structureless noise are not given texture
// they do not have, and known pixels still pass exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv_internal.h"

namespace {

constexpr int N = ZV_NET;
constexpr size_t kPlane = size_t(N) * N;

const std::string k_network = std::string(ZV_TESTNETS_DIR) + "/fill.onnx";

using grey_fn = std::function<float(int, int)>;  // 0..255 at (y, x)
using hole_fn = std::function<bool(int, int)>;

// A grey picture (all three channels alike) with its hole, and the network's output.
struct filled {
    std::vector<float> image = std::vector<float>(3 * kPlane);
    std::vector<float> mask = std::vector<float>(kPlane, 0.0f);
    std::vector<float> out = std::vector<float>(3 * kPlane, -1.0f);
    std::vector<float> truth = std::vector<float>(kPlane);

    bool hole(int y, int x) const { return mask[size_t(y) * N + x] >= 0.5f; }
    float at(int c, int y, int x) const { return out[c * kPlane + size_t(y) * N + x]; }
    float want(int y, int x) const { return truth[size_t(y) * N + x]; }
};

filled run_fill(const grey_fn &grey, const hole_fn &in_hole) {
    filled f;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            const size_t i = size_t(y) * N + x;
            const bool h = in_hole(y, x);
            f.truth[i] = std::round(grey(y, x));
            f.mask[i] = h ? 1.0f : 0.0f;
            // white under the hole, as burned-in text would leave it
            for (int c = 0; c < 3; ++c) f.image[c * kPlane + i] = h ? 1.0f : f.truth[i] / 255.0f;
        }
    zv_net net;
    char err[512] = {0};
    EXPECT_EQ(zv_net_load(k_network.c_str(), &net, err, sizeof err), 0) << err;
    const float *ins[] = {f.image.data(), f.mask.data()};
    tensor_shape in_shapes[] = {{{1, 3, N, N}}, {{1, 1, N, N}}};
    float *outs[] = {f.out.data()};
    tensor_shape out_shape{{1, 3, N, N}};
    size_t caps[] = {f.out.size()};
    EXPECT_EQ(zv_net_run(net, ins, in_shapes, 2, outs, &out_shape, caps, 1, err, sizeof err), 0)
        << err;
    return f;
}

// Mean and largest absolute error over the hole, every channel.
struct errors {
    double mean = 0, max = 0, rms = 0;
    long count = 0;
};

errors hole_errors(const filled &f, const hole_fn &where) {
    errors e;
    double sum = 0, sq = 0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            if (!f.hole(y, x) || !where(y, x)) continue;
            for (int c = 0; c < 3; ++c) {
                const double d = std::fabs(f.at(c, y, x) - f.want(y, x));
                sum += d, sq += d * d, ++e.count;
                e.max = std::max(e.max, d);
            }
        }
    if (e.count > 0) e.mean = sum / e.count, e.rms = std::sqrt(sq / e.count);
    return e;
}

bool anywhere(int, int) { return true; }

// Textures of period 8 to 24 under holes several periods across: a subtitle
// band over a fence, a tiled wall, a striped shirt. The smooth fill brings
// back their mean (or stripes across them), tens of grey levels off.
TEST(FillTexture, RegularTextureComesBackUnderAWideHole) {
    struct texture_case {
        const char *name;
        grey_fn grey;
        hole_fn hole;
    };
    auto band = [](int y0, int y1, int x0, int x1) {
        return [=](int y, int x) { return y >= y0 && y < y1 && x >= x0 && x < x1; };
    };
    const texture_case cases[] = {
        {"vertical stripes, period 16, band 48 rows",
         [](int, int x) { return (x / 8) % 2 ? 190.0f : 60.0f; }, band(300, 348, 40, 470)},
        {"horizontal stripes, period 12, band 40 rows",
         [](int y, int) { return (y / 6) % 2 ? 180.0f : 70.0f; }, band(200, 240, 60, 450)},
        {"checker, period 16, 48 x 160 block",
         [](int y, int x) { return (x / 8 + y / 8) % 2 ? 200.0f : 50.0f; }, band(232, 280, 176, 336)},
        {"sine, period 24, band 40 rows",
         [](int y, int x) { return 128.0f + 60.0f * std::sin(6.2831853f * (x + 0.5f * y) / 24.0f); },
         band(120, 160, 30, 480)},
    };
    for (const texture_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        const filled f = run_fill(tc.grey, tc.hole);
        const errors e = hole_errors(f, anywhere);
        ASSERT_GT(e.count, 3 * 40 * 150);
        EXPECT_LT(e.mean, 2.0);
        EXPECT_LT(e.max, 8.0);
    }
}

// The texture stage must not disturb what is known: every pixel outside the
// hole is image x 255, bit for bit, textured or not, and nothing is out of range.
TEST(FillTexture, KnownPixelsPassExactlyAndTheOutputStaysInRange) {
    std::mt19937 rng(7);
    std::vector<float> noise(kPlane);
    for (float &v : noise) v = float(rng() % 256);
    const filled f = run_fill([&](int y, int x) { return (x / 8) % 2 ? noise[size_t(y) * N + x] : 255.0f; },
                              [](int y, int x) { return (y / 20) % 4 == 1 && x > 20; });
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const float v = f.at(c, y, x);
                ASSERT_TRUE(v >= 0.0f && v <= 255.0f) << c << "," << y << "," << x << ": " << v;
                if (!f.hole(y, x)) {
                    ASSERT_EQ(v, f.image[c * kPlane + size_t(y) * N + x] * 255.0f) << c << "," << y << "," << x;
                }
            }
}

// A band across a flat wall beside a striped one: the flat side's hole stays
// flat (the stripes are not copied across), the striped side gets its stripes.
TEST(FillTexture, FlatRegionStaysFlatBesideATexture) {
    const filled f = run_fill([](int, int x) { return x < 256 ? 117.0f : ((x / 8) % 2 ? 200.0f : 40.0f); },
                              [](int y, int) { return y >= 240 && y < 280; });
    const errors flat = hole_errors(f, [](int, int x) { return x < 256 - 48; });
    const errors striped = hole_errors(f, [](int, int x) { return x >= 256 + 48; });
    ASSERT_GT(flat.count, 0);
    EXPECT_LT(flat.max, 1.0);
    EXPECT_LT(striped.mean, 2.0);
}

// Noise without structure gives no place that matches: copying one anyway
// would double the error the smooth fill (the mean) makes. The fill stays
// close to the mean's error.
TEST(FillTexture, StructurelessNoiseIsNotCopied) {
    std::mt19937 rng(11);
    std::vector<float> noise(kPlane);
    std::uniform_real_distribution<float> u(-40.0f, 40.0f);
    for (float &v : noise) v = 128.0f + u(rng);
    const filled f = run_fill([&](int y, int x) { return noise[size_t(y) * N + x]; },
                              [](int y, int x) { return y >= 200 && y < 240 && x >= 40 && x < 470; });
    const errors e = hole_errors(f, anywhere);
    const double sigma = 80.0 / std::sqrt(12.0);  // the noise's own deviation from the mean
    EXPECT_LT(e.rms, 1.15 * sigma);
}

}  // namespace
