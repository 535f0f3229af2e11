// Image layouts a round trip keeps: alpha, grey, 16 bits, EXIF orientation,
// animations with their timing; on the fixture generator's small files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "det_helpers.h"
#include "image_codec.h"

namespace {

using zvt::read_file;

// Loads small generated images, saves them again and checks that layout, samples and frame timing
// survive. The suite's fixtures are generated once by a Python script and are only read by the
// tests, while each test writes into an output directory of its own. Most tests follow one path:
// load a fixture, save it under a name whose extension picks the format, reload that file and
// compare the two images plane by plane. The last test instead builds its picture in memory and
// sends it through zorvane_process_image, to check that alpha survives a run that changes the
// colours.
class ImageLayouts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixtures_ = new std::string(zvt::temp_dir("layouts"));
        const std::string cmd = std::string(ZV_PYTHON) + " " + ZV_SOURCE_DIR +
                                "/tests/make_fixtures.py formats " + *fixtures_;
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        zvt::remove_tree(*fixtures_);
        delete fixtures_;
    }
    void SetUp() override { out_ = zvt::temp_dir("layouts_out"); }
    void TearDown() override { zvt::remove_tree(out_); }

    static std::string in(const std::string &name) { return *fixtures_ + "/" + name; }
    std::string out(const std::string &name) const { return out_ + "/" + name; }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed load is
    // therefore recorded but the test goes on with whatever the image holds, so callers assert on
    // planes or sizes before reading samples.
    zv_image load(const std::string &path) {
        zv_image im;
        EXPECT_EQ(zv_load_image(path.c_str(), zv_image_limits{}, &im, err, sizeof err), 0) << err;
        return im;
    }

    // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite. in()
    // dereferences it, so it works only between those two calls.
    static std::string *fixtures_;
    std::string out_;
    char err[512] = {0};
};
std::string *ImageLayouts::fixtures_ = nullptr;

// n counts bytes, not pixels, and must not be 0, which would divide zero by zero. The bytes are
// promoted to int before subtracting, so 3 against 250 gives 247 rather than a wrapped value.
double mean_abs_diff(const uint8_t *a, const uint8_t *b, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; i++) s += std::abs(a[i] - b[i]);
    return s / (double)n;
}

TEST_F(ImageLayouts, EveryLayoutLoads) {
    // Width and height are those of the upright picture, which is why the exif6 files expect 32 x
    // 48 where the others expect 48 x 32.
    const struct {
        const char *name;
        int w, h, frames, channels, depth;
        bool alpha, lossy;
    } cases[] = {
        {"rgb.png", 48, 32, 1, 3, 8, false, false},     {"rgba.png", 48, 32, 1, 4, 8, true, false},
        {"grey.png", 48, 32, 1, 1, 8, false, false},    {"grey_alpha.png", 48, 32, 1, 2, 8, true, false},
        {"palette.png", 48, 32, 1, 3, 8, false, false}, {"grey16.png", 48, 32, 1, 1, 16, false, false},
        {"rgb.jpg", 48, 32, 1, 3, 8, false, true},      {"grey.jpg", 48, 32, 1, 1, 8, false, true},
        {"progressive.jpg", 48, 32, 1, 3, 8, false, true},
        {"exif6.jpg", 32, 48, 1, 3, 8, false, true},    {"exif3.jpg", 48, 32, 1, 3, 8, false, true},
        {"still.gif", 48, 32, 1, 3, 8, false, false},   {"anim.gif", 48, 32, 3, 3, 8, false, false},
        {"lossy.webp", 48, 32, 1, 3, 8, false, true},   {"lossless.webp", 48, 32, 1, 3, 8, false, false},
        {"alpha.webp", 48, 32, 1, 4, 8, true, false},   {"exif6.webp", 32, 48, 1, 3, 8, false, false},   {"anim.webp", 48, 32, 3, 3, 8, false, false},
        {"rgb.bmp", 48, 32, 1, 3, 8, false, false},     {"rgb.tga", 48, 32, 1, 3, 8, false, false},
        {"rle.tga", 48, 32, 1, 3, 8, false, false},     {"grey.pgm", 48, 32, 1, 1, 8, false, false},
        {"rgb.ppm", 48, 32, 1, 3, 8, false, false},
    };
    const zv_image ref = load(in("rgb.png"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zv_sniff(in(c.name).c_str()), ZV_KIND_IMAGE);
        zv_image im = load(in(c.name));
        ASSERT_TRUE(im.rgb);
        EXPECT_EQ(im.width, c.w);
        EXPECT_EQ(im.height, c.h);
        EXPECT_EQ(im.frames, c.frames);
        EXPECT_EQ(im.channels, c.channels);
        EXPECT_EQ(im.bit_depth, c.depth);
        EXPECT_EQ(im.alpha != nullptr, c.alpha);
        EXPECT_EQ(im.lossy, c.lossy);
        // Colour stills of the same photograph decode to the same picture.
        const std::string name = c.name;
        // The width test drops the exif6 files, which come out turned. exif3.jpg has the
        // reference's size but its stored data is upside down, so it has to be excluded by name.
        if (c.channels >= 3 && c.frames == 1 && c.w == 48 && name != "palette.png" &&
            name != "still.gif" && name != "exif3.jpg" && name != "alpha.webp") {
            // The lossless bound is nearly equality: 48 x 32 x 3 is 4608 samples, so a summed
            // difference of 46 passes and 47 fails.
            EXPECT_LT(mean_abs_diff(im.rgb.get(), ref.rgb.get(), im.frame_pixels() * 3),
                      c.lossy ? 8.0 : 0.01);
        }
    }
}

// Orientation 6 is stored turned a quarter to the left: upright is the stored
// picture turned clockwise; 3 is upside down.
TEST_F(ImageLayouts, ExifOrientationIsAppliedAndNotWrittenAgain) {
    // The three files hold the same JPEG data; only the tag differs.
    const zv_image ref = load(in("rgb.jpg"));
    const zv_image six = load(in("exif6.jpg")), three = load(in("exif3.jpg"));
    // The loops below index with fixed 48 and 32, so a wrong size must end the test before they
    // read outside the planes.
    ASSERT_EQ(six.width, 32);
    ASSERT_EQ(six.height, 48);
    ASSERT_EQ(three.width, 48);
    ASSERT_EQ(three.height, 32);
    int wrong6 = 0, wrong3 = 0;
    // Each mismatching pixel adds 1. Upright (0, 0) is compared with stored (0, 31), the bottom
    // left corner, at pixel offset 31 * 48 + 0, since stored rows are 48 wide and upright rows 32.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 32; x++)  // upright (x, y) shows stored (y, 31 - x)
            wrong6 += memcmp(six.rgb.get() + (y * 32 + x) * 3, ref.rgb.get() + ((31 - x) * 48 + y) * 3, 3) != 0;
    // A half turn reverses both axes: upright (0, 0) is compared with stored (47, 31), the last
    // pixel.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 48; x++)
            wrong3 += memcmp(three.rgb.get() + (y * 48 + x) * 3,
                             ref.rgb.get() + ((31 - y) * 48 + 47 - x) * 3, 3) != 0;
    EXPECT_EQ(wrong6, 0);
    EXPECT_EQ(wrong3, 0);
    // A lossless WebP with the same tag, against the PNG of the same picture.
    const zv_image png = load(in("rgb.png")), webp = load(in("exif6.webp"));
    ASSERT_EQ(webp.width, 32);
    int wrong_webp = 0;
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 32; x++)
            wrong_webp += memcmp(webp.rgb.get() + (y * 32 + x) * 3, png.rgb.get() + ((31 - x) * 48 + y) * 3, 3) != 0;
    EXPECT_EQ(wrong_webp, 0);

    ASSERT_EQ(zv_save_image(out("up.jpg").c_str(), six, err, sizeof err), 0) << err;
    const std::string bytes = read_file(out("up.jpg"));
    EXPECT_EQ(bytes.find("Exif"), std::string::npos) << "an orientation tag was written";
    // Reloading catches a tag written in another way too: if orientation 6 were applied a second
    // time, the size would come back as 48 x 32.
    const zv_image again = load(out("up.jpg"));
    EXPECT_EQ(again.width, 32);
    EXPECT_EQ(again.height, 48);
}

// Each source written back in its own layout: reloading gives the same layout
// and, for lossless targets, the same samples.
TEST_F(ImageLayouts, RoundTripsKeepTheLayout) {
    // Whether samples must match depends on the source as well as the target: .webp is exact from
    // rgba.png but only close from rgb.jpg.
    const struct {
        const char *src, *dst;
        int channels, depth;
        bool alpha, exact;
    } cases[] = {
        {"rgba.png", "rgba.png", 4, 8, true, true},
        {"grey.png", "grey.png", 1, 8, false, true},
        {"grey_alpha.png", "ga.png", 2, 8, true, true},
        {"grey16.png", "g16.png", 1, 16, false, true},
        {"rgba.png", "rgba.webp", 4, 8, true, true},
        {"alpha.webp", "alpha.webp", 4, 8, true, true},
        {"rgba.png", "rgba.tga", 4, 8, true, true},
        {"grey.pgm", "grey.jpg", 1, 8, false, false},
        {"rgb.jpg", "rgb.webp", 3, 8, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const zv_image a = load(in(c.src));
        ASSERT_EQ(zv_save_image(out(c.dst).c_str(), a, err, sizeof err), 0) << err;
        const zv_image b = load(out(c.dst));
        // The comparisons below take their length from the source image, so the reloaded one must
        // have the same size before its planes are read.
        ASSERT_EQ(b.width, a.width);
        ASSERT_EQ(b.height, a.height);
        EXPECT_EQ(b.channels, c.channels);
        EXPECT_EQ(b.bit_depth, c.depth);
        ASSERT_EQ(b.alpha != nullptr, c.alpha);
        const size_t n = a.frame_pixels();
        if (c.exact) {
            // The rgb plane has three bytes per pixel even for grey images, so one comparison
            // serves every channel count.
            EXPECT_EQ(memcmp(a.rgb.get(), b.rgb.get(), n * 3), 0);
            if (c.alpha) {
                EXPECT_EQ(memcmp(a.alpha.get(), b.alpha.get(), n), 0);
            }
            // The deep plane of this grey image has one two-byte sample per pixel, hence n * 2
            // bytes. The 8-bit plane alone would not show a loss of the low bits.
            if (c.depth == 16) {
                EXPECT_EQ(memcmp(a.deep.get(), b.deep.get(), n * 2), 0);
            }
        } else {
            EXPECT_LT(mean_abs_diff(a.rgb.get(), b.rgb.get(), n * 3), 3.0);
        }
    }
}

// Only the 8-bit plane is edited and deep keeps its old sample there. The save has to notice the
// disagreement at that pixel and take the 8-bit value, while using deep for the rest.
TEST_F(ImageLayouts, SixteenBitSamplesTheCleaningLeftAloneStayExact) {
    zv_image im = load(in("grey16.png"));
    ASSERT_TRUE(im.deep);
    // "Clean" one pixel: it takes the 8-bit value, the others keep 16 bits.
    memset(im.rgb.get() + (5 * 48 + 7) * 3, 200, 3);
    ASSERT_EQ(zv_save_image(out("g16.png").c_str(), im, err, sizeof err), 0) << err;
    const zv_image b = load(out("g16.png"));
    ASSERT_TRUE(b.deep);
    for (size_t i = 0; i < im.frame_pixels(); i++) {
        // Multiplying by 257 widens 8 bits to 16 by repeating the byte, so 255 becomes 65535 and
        // 200 becomes 51400. The edited pixel is index 5 * 48 + 7 = 247.
        const unsigned want = i == 5 * 48 + 7 ? 200u * 257u : im.deep.get()[i];
        ASSERT_EQ(b.deep.get()[i], want) << i;
    }
}

TEST_F(ImageLayouts, AnimationsKeepTheirFramesAndTiming) {
    const struct {
        const char *src, *dst;
        bool exact;
    } cases[] = {
        {"anim.gif", "a.gif", true},
        {"anim.gif", "a.webp", true},
        {"anim.webp", "a.webp", true},
        {"anim.webp", "a.gif", false},  // quantised to each frame's palette
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const zv_image a = load(in(c.src));
        ASSERT_EQ(a.frames, 3);
        ASSERT_TRUE(a.delay_ms);
        // The source delays are checked against fixed numbers, because comparing the copy with the
        // source alone would pass if both were read wrongly in the same way. All three are
        // multiples of 10 ms, the unit in which GIF stores delays.
        EXPECT_EQ(a.delay_ms.get()[0], 100);
        EXPECT_EQ(a.delay_ms.get()[1], 200);
        EXPECT_EQ(a.delay_ms.get()[2], 300);
        ASSERT_EQ(zv_save_image(out(c.dst).c_str(), a, err, sizeof err), 0) << err;
        const zv_image b = load(out(c.dst));
        ASSERT_EQ(b.frames, 3);
        ASSERT_TRUE(b.delay_ms);
        for (int f = 0; f < 3; f++) {
            EXPECT_EQ(b.delay_ms.get()[f], a.delay_ms.get()[f]) << f;
            // Frames are compared one at a time, so a swapped or repeated frame shows up under its
            // own index. For exact cases the mean is 0.0 only if every byte matches.
            const double d = mean_abs_diff(a.frame_rgb(f), b.frame_rgb(f), a.frame_pixels() * 3);
            if (c.exact) EXPECT_EQ(d, 0.0) << f;
            else EXPECT_LT(d, 16.0) << f;
        }
        EXPECT_EQ(b.loop_count, a.loop_count);
    }
    // Never cut to the first frame: a one-frame format is refused before any work.
    const zv_image a = load(in("anim.gif"));
    // Only the check is called here, so the refusal has to come from the file name and the image's
    // frame count, with no save attempted. The whole message is compared, including the path.
    for (const char *name : {"a.png", "a.jpg", "a.bmp", "a.tga"}) {
        EXPECT_EQ(zv_check_save(out(name).c_str(), a, err, sizeof err), -1);
        EXPECT_EQ(std::string(err), "save failed: " + out(name) +
                                        " (an animation can be written as .gif or .webp only)");
    }
}

// The C API on an RGBA PNG: the text (red, for the test detector) is painted
// over in RGB, the alpha plane comes back as it was.
class ImageJob : public zvt::engine_fixture {};

TEST_F(ImageJob, AlphaIsCarriedBesideTheCleanedPixels) {
    load("det_red.onnx", "lama_color.onnx");
    const std::string dir = zvt::temp_dir("imgjob");
    zv_image im;
    // Size and channels are set before zv_image_alloc, which gets no dimensions as arguments and
    // has to find them in the image.
    im.width = 96;
    im.height = 64;
    im.channels = 4;
    char err[256];
    ASSERT_EQ(zv_image_alloc(&im, 1, true, err, sizeof err), 0);
    for (size_t i = 0; i < im.frame_pixels(); i++) {
        const int x = (int)(i % 96), y = (int)(i / 96);
        uint8_t *p = im.rgb.get() + i * 3;
        // The bounds are half open: columns 20 to 75 and rows 40 to 49, a 56 x 10 block. Inside it
        // only the red channel differs from the background.
        const bool text = y >= 40 && y < 50 && x >= 20 && x < 76;
        p[0] = text ? 255 : 0, p[1] = 40, p[2] = 90;
        // The largest value is 95 * 2 + 63 = 253, so the gradient never wraps. Neighbouring pixels
        // differ, so a shifted alpha plane would not compare equal.
        im.alpha.get()[i] = (uint8_t)(x * 2 + y);
    }
    const std::string src = dir + "/in.png", dst = dir + "/out.png";
    ASSERT_EQ(zv_save_image(src.c_str(), im, err, sizeof err), 0) << err;
    ASSERT_EQ(zorvane_process_image(src.c_str(), dst.c_str()), 0) << zorvane_last_error();
    zv_image back;
    ASSERT_EQ(zv_load_image(dst.c_str(), zv_image_limits{}, &back, err, sizeof err), 0) << err;
    ASSERT_TRUE(back.alpha);
    EXPECT_EQ(memcmp(back.alpha.get(), im.alpha.get(), im.frame_pixels()), 0);
    // Without this check, a run that merely copied its input would pass the alpha comparison
    // above.
    EXPECT_NE(memcmp(back.rgb.get(), im.rgb.get(), im.frame_pixels() * 3), 0) << "nothing cleaned";
    zvt::remove_tree(dir);
}

}  // namespace
