// The project's own inpainting network (tools/make_fill_network.py): its tensor
// contract, what it does to known and masked pixels, and how the generator
// treats a file that is already in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_util.h"
#include "zv_internal.h"

namespace {

// These tests run the generated fill network on synthetic pictures, then run its Python generator
// as a separate process and compare the files it leaves. In the first half a test fills an inputs
// object, a session loads the network, and run() returns planar floats in 0..255 that are checked
// against the known pixels or the formula that drew the picture. Which pixels count as filled is
// decided by inputs::hole() rather than by a raw mask value. The generator tests each work in
// their own temporary directory, and one of them ties the two halves together by requiring a fresh
// file to match the network loaded here.
constexpr int N = ZV_NET;
constexpr size_t kPlane = size_t(N) * N;

const std::string k_generator = std::string(ZV_SOURCE_DIR) + "/tools/make_fill_network.py";
const std::string k_network = std::string(ZV_TESTNETS_DIR) + "/fill.onnx";

// The constructor uses EXPECT because ASSERT contains a return statement that a constructor does
// not allow. A failed load therefore marks the test as failed but does not stop its body.
struct session {
    zv_net m;
    session() {
        char err[512] = {0};
        int rc = zv_net_load(k_network.c_str(), &m, err, sizeof err);
        EXPECT_EQ(rc, 0) << err;
    }
};

// Planar RGB image (values 0..1) and mask, as the library hands them over.
struct inputs {
    std::vector<float> image = std::vector<float>(3 * kPlane, 0.0f);
    std::vector<float> mask = std::vector<float>(kPlane, 0.0f);
    // Planes lie one after another, rows within a plane: px(1, 2, 3) is element kPlane + 2 * N +
    // 3. The same layout is used by at() for the output.
    float &px(int c, int y, int x) { return image[c * kPlane + size_t(y) * N + x]; }
    float &m(int y, int x) { return mask[size_t(y) * N + x]; }
    // The threshold falls between two byte values: 127/255 is about 0.498 and stays known, 128/255
    // is about 0.502 and is a hole.
    bool hole(int y, int x) const { return mask[size_t(y) * N + x] >= 0.5f; }
};

// Pass shape_out to see the shape the network reported. As this function returns a value it can
// only use EXPECT, so after a failed run the caller still gets the buffer.
std::vector<float> run(session &s, const inputs &in, tensor_shape *shape_out = nullptr) {
    // Prefilled with -1, which lies outside 0..255, so an element the network never wrote fails
    // the range checks of the callers.
    std::vector<float> out(3 * kPlane, -1.0f);
    const float *ins[] = {in.image.data(), in.mask.data()};
    tensor_shape in_shapes[] = {{{1, 3, N, N}}, {{1, 1, N, N}}};
    float *outs[] = {out.data()};
    tensor_shape out_shape{{0, 0, 0, 0}};
    // The capacity is counted in floats, not bytes.
    size_t caps[] = {out.size()};
    char err[512] = {0};
    EXPECT_EQ(zv_net_run(s.m, ins, in_shapes, 2, outs, &out_shape, caps, 1, err, sizeof err),
              0)
        << err;
    if (shape_out) *shape_out = out_shape;
    return out;
}

// The library's float-to-byte rule for the network's output.
int to_byte(float v) {
    // Written as a negated comparison so that NaN, for which every comparison is false, becomes 0
    // along with the negatives.
    if (!(v >= 0.0f)) return 0;
    if (v > 255.0f) return 255;
    // Adding a half before truncating rounds to nearest: 107.999 becomes 108. The check above has
    // already capped the value, so the result cannot pass 255.
    return int(v + 0.5f);
}

float at(const std::vector<float> &out, int c, int y, int x) {
    return out[c * kPlane + size_t(y) * N + x];
}

// A picture with detail everywhere, in bytes / 255 as the library makes it.
void fill_pattern(inputs &in) {
    // Neighbours differ by 7 across, 13 down and 61 between channels before wrapping at 256, so a
    // shifted, transposed or channel-swapped output shows. For c = 1, y = 2, x = 3 the byte is 21
    // + 26 + 61 = 108.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                in.px(c, y, x) = float((x * 7 + y * 13 + c * 61) % 256) / 255.0f;
}

TEST(FillNetwork, HonoursTheInpaintingContract) {
    session s;
    // This one is an ASSERT because the next lines index two names. Their order matters too: run()
    // passes the image first and the mask second, by position.
    ASSERT_EQ(s.m.input_count, 2);
    EXPECT_STREQ(s.m.input_names[0], "image");
    EXPECT_STREQ(s.m.input_names[1], "mask");
    EXPECT_EQ(s.m.output_count, 1);

    inputs in;
    fill_pattern(in);
    for (int y = 200; y < 260; ++y)
        for (int x = 50; x < 450; ++x) in.m(y, x) = 1.0f;
    tensor_shape shape;
    std::vector<float> out = run(s, in, &shape);
    EXPECT_EQ(shape.d[0], 1);
    EXPECT_EQ(shape.d[1], 3);
    EXPECT_EQ(shape.d[2], N);
    EXPECT_EQ(shape.d[3], N);
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 255.0f);
    }
}

// Mask values as the library's sampler produces them: 0 and 1 inside the crop
// mask, 254/255 and 253/255 or 1/255 where it extrapolates past the last column.
TEST(FillNetwork, KnownPixelsComeOutAsInputTimes255AndOnlyHalfOrMoreIsAHole) {
    session s;
    inputs in;
    fill_pattern(in);
    const float values[] = {0.0f,         1.0f / 255,   127.0f / 255, 128.0f / 255,
                            253.0f / 255, 254.0f / 255, 1.0f};
    // Rows 24 to 47 of every 72 carry the mask, in columns 16 wide that step through the seven
    // values. Three of those stay below one half, so soft but known pixels sit right beside holes.
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            if ((y / 24) % 3 == 1) in.m(y, x) = values[(x / 16) % 7];
    // pure red under every hole: it must not survive into the fill
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            if (in.hole(y, x)) in.px(0, y, x) = 1.0f, in.px(1, y, x) = 0.0f, in.px(2, y, x) = 0.0f;

    std::vector<float> out = run(s, in);
    int holes = 0, red_left = 0;
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            if (in.hole(y, x)) {
                ++holes;
                // Counts pixels that are still nearly pure red, on the output's 0..255 scale. What
                // the fill should be instead is not checked here.
                red_left += at(out, 0, y, x) > 250.0f && at(out, 1, y, x) < 5.0f;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const float v = at(out, c, y, x);
                ASSERT_NEAR(v, in.px(c, y, x) * 255.0f, 1e-3f) << c << "," << y << "," << x;
                // The tolerance above is far below half a level, so the byte must match exactly:
                // an input of 108/255 has to come back as 108.
                ASSERT_EQ(to_byte(v), int(std::lround(in.px(c, y, x) * 255.0f)));
            }
        }
    // Guards against a mask that left too few holes for the red check to mean anything.
    EXPECT_GT(holes, 10000);
    EXPECT_EQ(red_left, 0);
}

// On a smooth gradient (red rises to the right, green downwards) a hole's
// fill stays within the range of the known pixels around it, whatever its
// shape and wherever it lies; a hole enclosed by known pixels also follows the
// gradient (at the picture's edge the fill levels off instead).
TEST(FillNetwork, FillsHolesInAGradientSmoothlyAndWithinItsRange) {
    // The predicate takes y first, then x. In "strokes", (x / 5) % 3 != 0 leaves 5 known columns
    // and then masks 10: 60 to 64 are known, 65 to 74 are hole.
    struct hole_case {
        const char *name;
        bool enclosed;
        std::function<bool(int, int)> in_hole;
    };
    const hole_case cases[] = {
        {"band", true, [](int y, int x) { return y >= 300 && y < 340 && x >= 40 && x < 470; }},
        {"strokes", true,
         [](int y, int x) {
             return y >= 200 && y < 260 && x >= 60 && x < 450 && (x / 5) % 3 != 0;
         }},
        {"bottom edge", false, [](int y, int) { return y >= 480; }},
        {"left edge", false, [](int, int x) { return x < 40; }},
        {"corner", false, [](int y, int x) { return y >= 440 && x >= 440; }},
        {"single pixel", true, [](int y, int x) { return y == 100 && x == 100; }},
        {"large block", true,
         [](int y, int x) { return y >= 100 && y < 400 && x >= 100 && x < 400; }},
    };
    session s;
    for (const hole_case &hc : cases) {
        SCOPED_TRACE(hc.name);
        inputs in;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const bool h = hc.in_hole(y, x);
                in.m(y, x) = h ? 1.0f : 0.0f;
                // Dividing by N - 1 makes the last column exactly 1. The white under the hole is a
                // trap: known blue is 102 throughout, so even a slight leak of the hidden 255
                // breaks the upper bound below.
                in.px(0, y, x) = h ? 1.0f : float(x) / (N - 1);  // text is white
                in.px(1, y, x) = h ? 1.0f : float(y) / (N - 1);
                in.px(2, y, x) = h ? 1.0f : 0.4f;
            }
        std::vector<float> out = run(s, in);
        // range of the known pixels within 8 of any hole pixel, per channel
        float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
        // The box starts inside out so that the first hole pixel sets all four sides.
        int y0 = N, y1 = -1, x0 = N, x1 = -1;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                if (in.hole(y, x)) {
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                }
        // The range is taken over the known pixels in the holes' bounding box grown by 8 and
        // clipped to the picture, gaps between strokes included. For the single pixel at 100,100
        // that is rows and columns 92 to 108.
        for (int y = std::max(y0 - 8, 0); y <= std::min(y1 + 8, N - 1); ++y)
            for (int x = std::max(x0 - 8, 0); x <= std::min(x1 + 8, N - 1); ++x)
                if (!in.hole(y, x)) {
                    for (int c = 0; c < 3; ++c) {
                        lo[c] = std::min(lo[c], in.px(c, y, x) * 255);
                        hi[c] = std::max(hi[c], in.px(c, y, x) * 255);
                    }
                }
        double err_sum = 0, err_max = 0;
        int count = 0;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                if (!in.hole(y, x)) continue;
                const float want[3] = {255.0f * x / (N - 1), 255.0f * y / (N - 1), 0.4f * 255};
                for (int c = 0; c < 3; ++c) {
                    const float v = at(out, c, y, x);
                    ASSERT_GE(v, lo[c] - 0.01f) << c << "," << y << "," << x;
                    ASSERT_LE(v, hi[c] + 0.01f) << c << "," << y << "," << x;
                    const double e = std::fabs(v - want[c]);
                    // Counts channel samples, three to a hole pixel, so the mean below covers all
                    // channels together.
                    err_sum += e, err_max = std::max(err_max, e), ++count;
                }
            }
        ASSERT_GT(count, 0);
        // Holes at the picture's edge have passed the range check by now and skip only the
        // comparison with the gradient.
        if (!hc.enclosed) continue;
        EXPECT_LT(err_sum / count, 1.0);
        EXPECT_LT(err_max, 5.0);
    }
}

// Stripes and a diagonal edge crossing a thin hole come out across it, not
// smeared into their mean: a subtitle stroke over a fence or a horizon.
TEST(FillNetwork, CarriesStripesAndEdgesAcrossAThinHole) {
    // The distance decides how strictly a pixel is judged. For stripes, x = 23 has x % 16 = 7 and
    // so lies 7 from an edge. For the diagonal, halving understates the true distance (x + y = 612
    // gives 6, really about 8.5), so fewer pixels get the strict check.
    struct picture_case {
        const char *name;
        std::function<float(int, int)> grey;   // 0..255
        std::function<int(int, int)> to_edge;  // distance to the nearest edge, pixels
    };
    const picture_case cases[] = {
        {"vertical stripes", [](int, int x) { return (x / 16) % 2 ? 200.0f : 40.0f; },
         [](int, int x) { return std::min(x % 16, 16 - x % 16); }},
        {"diagonal edge", [](int y, int x) { return x + y < 600 ? 50.0f : 210.0f; },
         [](int y, int x) { return std::abs(x + y - 600) / 2; }},
    };
    session s;
    for (const picture_case &pc : cases) {
        SCOPED_TRACE(pc.name);
        inputs in;
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                const bool h = y >= 250 && y < 266 && x >= 30 && x < 480;
                in.m(y, x) = h ? 1.0f : 0.0f;
                // All three channels get the same grey, which is why comparing channel 1 alone is
                // enough below.
                for (int c = 0; c < 3; ++c) in.px(c, y, x) = h ? 1.0f : pc.grey(y, x) / 255.0f;
            }
        std::vector<float> out = run(s, in);
        double sum = 0;
        int count = 0;
        for (int y = 250; y < 266; ++y)
            for (int x = 30; x < 480; ++x) {
                const double e = std::fabs(at(out, 1, y, x) - pc.grey(y, x));
                sum += e, ++count;
                // Within 6 pixels of an edge some blur is tolerated and counts only towards the
                // mean. In the stripes this leaves x % 16 from 6 to 10 under the strict limit.
                if (pc.to_edge(y, x) >= 6) {
                    ASSERT_LT(e, 3.0) << y << "," << x;
                }
            }
        // Filling the stripes with their mean of 120 would be off by 80 everywhere, far over this
        // limit.
        EXPECT_LT(sum / count, 16.0);
    }
}

// Two different pictures under a full mask must give exactly equal floats, since no known pixel is
// left to tell them apart.
TEST(FillNetwork, AllMaskedGivesFiniteValuesThatIgnoreTheHiddenImage) {
    session s;
    inputs a, b;
    fill_pattern(a);
    std::fill(a.mask.begin(), a.mask.end(), 1.0f);
    std::fill(b.image.begin(), b.image.end(), 1.0f);
    std::fill(b.mask.begin(), b.mask.end(), 1.0f);
    std::vector<float> oa = run(s, a), ob = run(s, b);
    for (size_t i = 0; i < oa.size(); ++i) {
        ASSERT_TRUE(std::isfinite(oa[i]));
        ASSERT_GE(oa[i], 0.0f);
        ASSERT_LE(oa[i], 255.0f);
        ASSERT_EQ(oa[i], ob[i]);
    }
}

// The mask keeps its default of zeros, which covers the case of no hole at all.
TEST(FillNetwork, AllKnownReturnsTheImage) {
    session s;
    inputs in;
    fill_pattern(in);
    std::vector<float> out = run(s, in);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], in.image[i] * 255.0f, 1e-3f) << i;
}

TEST(FillNetwork, SameInputGivesByteIdenticalOutputAcrossRunsAndSessions) {
    inputs in;
    fill_pattern(in);
    // Mixes strokes 8 pixels wide with a solid vertical strip, so thin and wide holes that cross
    // are both compared.
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x)
            if ((y > 150 && y < 190 && (x / 4) % 3) || (x > 300 && x < 330)) in.m(y, x) = 1.0f;
    std::vector<float> first, second, third;
    {
        session s;
        first = run(s, in);
        second = run(s, in);
    }
    {
        // A newly loaded network, so the match does not depend on state kept by the first session.
        session s;
        third = run(s, in);
    }
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 are equal as floats but
    // differ here.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(first.data(), third.data(), first.size() * sizeof(float)), 0);
}

// ---- the generator and a file already in its place -------------------------------

using zvt::read_file;
using zvt::write_file;

class Generator : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = zvt::temp_dir("fillgen");
    }
    // Runs after a failed ASSERT as well, and takes the log, links and networks of the test with
    // it.
    void TearDown() override { zvt::remove_tree(dir); }

    // Turns our output into what an earlier version might have written: same
    // marker, another version, another graph.
    void make_older(const std::string &path) {
        // Every metadata value becomes "0" while the keys stay, and the graph loses its last node.
        const std::string cmd = std::string(ZV_PYTHON) +
                                " -c \"import onnx, sys; m = onnx.load(sys.argv[1]); "
                                "[setattr(p, 'value', '0') for p in m.metadata_props]; "
                                "m.graph.node.pop(); onnx.save(m, sys.argv[1])\" '" +
                                path + "'";
        // A failed ASSERT returns only from this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Runs the generator; returns its exit status, its output in *said.
    int generate(const std::string &args, std::string *said = nullptr) {
        // Each run overwrites the log, so *said holds the output of the latest run only, both
        // streams together.
        const std::string log = dir + "/said.txt";
        const std::string cmd =
            std::string(ZV_PYTHON) + " '" + k_generator + "' " + args + " > '" + log + "' 2>&1";
        // This is the raw status from std::system, where an exit code of 1 reads as 256 on Linux,
        // so compare it with 0 only.
        int rc = std::system(cmd.c_str());
        if (said) *said = read_file(log);
        return rc;
    }
};

TEST_F(Generator, WritesAnAbsentFileAndTheSameBytesEveryTime) {
    // The directory sub does not exist yet, so the generator has to create it.
    const std::string a = dir + "/a.onnx", b = dir + "/sub/lama_fp32.onnx";
    ASSERT_EQ(generate("'" + a + "'"), 0);
    ASSERT_EQ(generate("--if-ours '" + b + "'"), 0);
    const std::string bytes = read_file(a);
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(read_file(b), bytes);
    // Fails when the network the other tests load was built by a different state of the generator.
    EXPECT_EQ(read_file(k_network), bytes);
}

TEST_F(Generator, LeavesAFileFromElsewhereAlone) {
    struct foreign {
        const char *name;
        std::string bytes;
    };
    const foreign files[] = {
        {"text", "not a network\n"},
        {"another network", read_file(std::string(ZV_TESTNETS_DIR) + "/lama_identity.onnx")},
        {"empty", ""},
    };
    // If this network read as empty, its case would silently become a second "empty" case.
    ASSERT_GT(files[1].bytes.size(), 0u);
    for (const foreign &f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir + "/" ZV_FILL_FILE;
        write_file(path, f.bytes);
        std::string said;
        // Leaving a foreign file alone counts as success, so the exit status must still be 0.
        ASSERT_EQ(generate("--if-ours '" + path + "'", &said), 0) << said;
        EXPECT_EQ(read_file(path), f.bytes);
        EXPECT_NE(said.find("leaving"), std::string::npos) << said;
        // The first newline must be the last character. Empty output would also satisfy this, as
        // both sides wrap to the same value, but the check for "leaving" has ruled that out.
        EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    }

    // a link stays a link, even to an older copy of ours
    const std::string ours = dir + "/elsewhere.onnx", link = dir + "/linked.onnx";
    ASSERT_EQ(generate("'" + ours + "'"), 0);
    // The target is made older so that a rewrite through the link would change its bytes. Named
    // directly, such a file is replaced, as the next test shows.
    ASSERT_NO_FATAL_FAILURE(make_older(ours));
    const std::string older = read_file(ours);
    ASSERT_EQ(symlink(ours.c_str(), link.c_str()), 0);
    ASSERT_EQ(generate("--if-ours '" + link + "'"), 0);
    struct stat st = {};
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(ours), older);
}

TEST_F(Generator, ReplacesItsOwnOlderOutputAndKeepsACurrentOne) {
    const std::string path = dir + "/" ZV_FILL_FILE;
    ASSERT_EQ(generate("'" + path + "'"), 0);
    const std::string current = read_file(path);

    ASSERT_NO_FATAL_FAILURE(make_older(path));
    // Without this, a make_older that changed nothing would let the replacement check below pass
    // for no reason.
    ASSERT_NE(read_file(path), current);
    std::string said;
    ASSERT_EQ(generate("--if-ours '" + path + "'", &said), 0) << said;
    EXPECT_EQ(read_file(path), current);

    // an up-to-date copy is not rewritten
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(generate("--if-ours '" + path + "'", &said), 0) << said;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The bytes alone cannot show a rewrite, as the generator produces the same ones each time. A
    // new inode would reveal a file renamed into place, a new modification time one written in
    // place.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(read_file(path), current);
}

}  // namespace
