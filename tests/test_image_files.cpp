// Image files through the RGB8 conveniences: writing by extension, loading
// back, the failure messages and the size limits of the writers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "det_helpers.h"
#include "image.h"

namespace {

using zvt::read_file;
using zvt::rgb_image;
using zvt::write_file;

// GoogleTest builds a new fixture object per test, so err starts zeroed and dir_ is a folder of
// the test's own. Nothing clears err between calls inside a test, so its text counts only right
// after a call that failed. TearDown also runs when an ASSERT has ended the body early.
class ImageFiles : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zvt::temp_dir("imgfiles"); }
    void TearDown() override { zvt::remove_tree(dir_); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
    char err[512] = {0};
};

// Successive bytes step by 7919 / 8, about 990, which wraps to roughly -34: the first four are 0,
// 221, 187 and 153. Neighbours differ strongly, so swapped channels or a shifted row show up in a
// byte comparison.
rgb_image pattern(int w, int h) {
    rgb_image im(w, h);
    for (size_t i = 0; i < im.px.size(); i++) im.px[i] = (uint8_t)((i * 7919u) >> 3);
    return im;
}

// Judges a written file by its leading bytes, independent of the loader under test. compare()
// clamps its length to the string, so short or empty input falls through to "unknown", and the TGA
// test checks the size before it indexes up to byte 16.
std::string format_of(const std::string &bytes) {
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return "png";
    if (bytes.compare(0, 2, "BM") == 0) return "bmp";
    if (bytes.compare(0, 3, "\xff\xd8\xff") == 0) return "jpeg";
    // TGA has no magic: a run-length true-colour header (type 10) at 24 bits.
    if (bytes.size() > 18 && bytes[1] == 0 && bytes[2] == 10 && bytes[16] == 24) return "tga";
    // The second compare starts at byte 8 and would throw on a shorter string; && reaches it only
    // once "RIFF" has matched.
    if (bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WEBP") == 0) return "webp";
    if (bytes.compare(0, 6, "GIF89a") == 0) return "gif";
    return "unknown";
}

TEST_F(ImageFiles, FormatFollowsTheExtensionAndUnknownNamesAreRefused) {
    // With this folder in place, "frames.d/result" can be refused only for its name: the dot
    // belongs to the folder and is no extension. "dir.png/x" has no such folder, yet must report
    // the type too, so the name has to be judged before a file is opened.
    ASSERT_EQ(mkdir(path("frames.d").c_str(), 0755), 0);
    const struct {
        const char *name;
        const char *format;  // nullptr: refused
    } cases[] = {
        {"a.png", "png"},     {"a.bmp", "bmp"},      {"a.tga", "tga"},   {"a.PNG", "png"},
        {"a.jpg", "jpeg"},    {"a.JPEG", "jpeg"},    {"a.webp", "webp"}, {"a.gif", "gif"},
        {"a.png.bmp", "bmp"}, {"a.Tga", "tga"},      {"noext", nullptr}, {"frames.d/result", nullptr},
        {"a.tiff", nullptr},  {"a.png.txt", nullptr}, {"dir.png/x", nullptr},
    };
    rgb_image im = pattern(19, 11);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = zv_save_image(path(c.name).c_str(), im.px.data(), im.w, im.h, err, sizeof err);
        if (!c.format) {
            EXPECT_EQ(rc, -1);
            // A substring search, because the message may carry more text after the path.
            EXPECT_NE(std::string(err).find("unknown image output type: " + path(c.name)),
                      std::string::npos)
                << err;
            EXPECT_NE(access(path(c.name).c_str(), F_OK), 0) << "file created";
            continue;
        }
        ASSERT_EQ(rc, 0) << err;
        // The content must match as well as the return code: "a.png.bmp" has to hold a BMP, since
        // the last extension decides, and "a.PNG" a PNG, since case does not matter.
        EXPECT_EQ(format_of(read_file(path(c.name))), c.format);
        int w = 0, h = 0;
        uint8_t *back = zv_load_image(path(c.name).c_str(), &w, &h, err, sizeof err);
        ASSERT_NE(back, nullptr) << err;
        // Sizes are all that is compared here, because JPEG and GIF do not keep this pattern
        // exactly; the lossless formats have their own test below.
        EXPECT_EQ(w, 19);
        EXPECT_EQ(h, 11);
        free(back);
    }
}

// The odd width matters for BMP: a row of 37 pixels is 111 bytes, padded to 112 in the file, so a
// padding mistake would skew the rows that follow.
TEST_F(ImageFiles, LosslessFormatsRoundTripExactly) {
    rgb_image im = pattern(37, 23);
    for (const char *name : {"rt.png", "rt.bmp", "rt.tga", "rt.webp"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(zv_save_image(path(name).c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0);
        int w = 0, h = 0;
        uint8_t *back = zv_load_image(path(name).c_str(), &w, &h, err, sizeof err);
        ASSERT_NE(back, nullptr) << err;
        ASSERT_EQ(w, im.w);
        ASSERT_EQ(h, im.h);
        EXPECT_EQ(memcmp(back, im.px.data(), im.px.size()), 0);
        free(back);
    }
}

TEST_F(ImageFiles, JpegIsWrittenAtHighQuality) {
    // Quality 95 keeps this gradient within 2 levels; quality 90 already misses by 4.
    rgb_image im(64, 64);
    // Both ramps end at 63 * 4 = 252 and never wrap, so the picture has no hard edge that would
    // add compression error of its own.
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
            uint8_t *p = im.at(x, y);
            p[0] = (uint8_t)(x * 4);
            p[1] = (uint8_t)(y * 4);
            p[2] = 128;
        }
    ASSERT_EQ(zv_save_image(path("q.jpg").c_str(), im.px.data(), 64, 64, err, sizeof err), 0);
    int w = 0, h = 0;
    uint8_t *back = zv_load_image(path("q.jpg").c_str(), &w, &h, err, sizeof err);
    ASSERT_NE(back, nullptr);
    int worst = 0;
    // Both bytes are promoted to int before the subtraction, so 10 - 12 gives -2 and counts as 2
    // instead of wrapping.
    for (size_t i = 0; i < im.px.size(); i++) worst = std::max(worst, std::abs(back[i] - im.px[i]));
    free(back);
    // The bound lies between the two measured errors: 2 at quality 95 passes, 4 at quality 90
    // fails.
    EXPECT_LE(worst, 3);
}

TEST_F(ImageFiles, GreyAndRgbaLoadAsRgb) {
    // Binary PGM, 3 x 2 grey.
    write_file(path("g.pgm"), std::string("P5\n3 2\n255\n") + std::string("\x00\x40\x80\xc0\xff\x10", 6));
    int w = 0, h = 0;
    uint8_t *g = zv_load_image(path("g.pgm").c_str(), &w, &h, err, sizeof err);
    ASSERT_NE(g, nullptr) << err;
    ASSERT_EQ(w, 3);
    ASSERT_EQ(h, 2);
    // The same six samples as in the file; each must come back three times, as equal red, green
    // and blue.
    const uint8_t grey[] = {0x00, 0x40, 0x80, 0xc0, 0xff, 0x10};
    for (int i = 0; i < 6; i++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(g[i * 3 + c], grey[i]) << i;
    free(g);

    // Uncompressed 32-bit TGA, 2 x 1, stored top to bottom as B, G, R, A.
    std::string tga(18, '\0');
    // The header is zero except for these fields: type 2 (uncompressed true colour), width 2 and
    // height 1 as the low bytes of 16-bit values, 32 bits a pixel, and a descriptor of 0x20 for
    // top-to-bottom plus 8 alpha bits.
    tga[2] = 2;
    tga[12] = 2;
    tga[14] = 1;
    tga[16] = 32;
    tga[17] = 0x28;
    // The alphas are 0 and 255, so a loader that blended or premultiplied would alter the first
    // pixel. The explicit length keeps the zero byte, where a plain literal would end.
    tga += std::string("\x03\x02\x01\x00\x30\x20\x10\xff", 8);
    write_file(path("a.tga"), tga);
    uint8_t *a = zv_load_image(path("a.tga").c_str(), &w, &h, err, sizeof err);
    ASSERT_NE(a, nullptr) << err;
    ASSERT_EQ(w, 2);
    ASSERT_EQ(h, 1);
    const uint8_t want[] = {1, 2, 3, 0x10, 0x20, 0x30};
    EXPECT_EQ(memcmp(a, want, 6), 0);
    free(a);
}

TEST_F(ImageFiles, LoadFailuresNameThePathAndReason) {
    // No real image has a size of -5, so a store made by a failing load is visible.
    int w = -5, h = -5;
    std::string missing = path("missing.png");
    EXPECT_EQ(zv_load_image(missing.c_str(), &w, &h, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "image load failed: " + missing + " (No such file or directory)");

    write_file(path("notes.txt"), "just some words, not a picture\n");
    EXPECT_EQ(zv_load_image(path("notes.txt").c_str(), &w, &h, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "image load failed: " + path("notes.txt") + " (not an image file)");
    EXPECT_EQ(w, -5);  // sizes are stored only on success
    EXPECT_EQ(h, -5);

    EXPECT_EQ(zv_load_image(dir_.c_str(), &w, &h, err, sizeof err), nullptr);
    EXPECT_EQ(std::string(err), "image load failed: " + dir_ + " (Is a directory)");

    // The message is cut to the buffer, and terminated.
    char small[16];
    // Filled with a non-zero byte, so that a terminator found later must have been written by the
    // call.
    memset(small, 'x', sizeof small);
    EXPECT_EQ(zv_load_image(missing.c_str(), &w, &h, small, sizeof small), nullptr);
    // 16 bytes hold 15 characters and the terminator, which leaves "image load fail".
    EXPECT_EQ(std::string(small), std::string("image load failed: ").substr(0, 15));
}

TEST_F(ImageFiles, SaveIntoMissingFolderFailsWithTheReason) {
    rgb_image im = pattern(4, 4);
    // These names go to different writers, yet the system's reason must reach the message in the
    // same form from each.
    for (const char *name : {"nodir/x.png", "nodir/x.bmp", "nodir/x.tga", "nodir/x.jpg"}) {
        std::string p = path(name);
        EXPECT_EQ(zv_save_image(p.c_str(), im.px.data(), 4, 4, err, sizeof err), -1);
        EXPECT_EQ(std::string(err), "save failed: " + p + " (No such file or directory)");
    }
}

// The writers keep sizes in 16 bits (TGA, GIF), have maxima of their own
// (libjpeg 65500, libwebp 16383) or work in int (stb's BMP); such images are
// refused before the writer touches a pixel, so a 3-byte buffer stands for
// them here (AddressSanitizer would catch a read).
TEST_F(ImageFiles, SizesBeyondTheWritersAreRefusedUpFront) {
    const uint8_t tiny[3] = {1, 2, 3};
    // Most sizes are one past a limit. "long.bmp" has 1.8 billion bytes of pixels, below 2 GiB,
    // but its 3-byte rows are padded to 4 in a BMP, which makes 2.4 billion. "huge.png" has 2.5
    // billion pixels, already too many for an int.
    const struct {
        const char *name;
        int w, h;
        const char *reason;
    } cases[] = {
        {"wide.jpg", 65501, 1, "JPEG sizes are limited to 65500"},
        {"tall.jpg", 1, 65501, "JPEG sizes are limited to 65500"},
        {"wide.tga", 70000, 2, "TGA sizes are limited to 65535"},
        {"wide.gif", 65536, 2, "GIF sizes are limited to 65535"},
        {"wide.webp", 16384, 2, "WebP sizes are limited to 16383"},
        {"huge.png", 50000, 50000, "image data larger than 2 GiB"},
        {"long.bmp", 1, 600000000, "image data larger than 2 GiB"},
        {"zero.png", 0, 10, "bad image size"},
        {"neg.bmp", 10, -1, "bad image size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        EXPECT_EQ(zv_save_image(p.c_str(), tiny, c.w, c.h, err, sizeof err), -1);
        EXPECT_EQ(std::string(err), "save failed: " + p + " (" + c.reason + ")");
        EXPECT_NE(access(p.c_str(), F_OK), 0) << "file created";
    }
}

// The counterpart of the refusals above: the limits are inclusive, so an image exactly at the
// maximum must be written.
TEST_F(ImageFiles, LargestSidesOfEachWriterAreWritten) {
    const struct {
        const char *name;
        int side;
    } cases[] = {{"edge.tga", 65535}, {"edge.jpg", 65500}, {"edge.webp", 16383}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rgb_image im = pattern(c.side, 1);
        ASSERT_EQ(zv_save_image(path(c.name).c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0)
            << err;
        // Reading it back needs a side limit above the default.
        zv_image_limits lim;
        // Chosen to cover the widest case; the default of 16384 a side would refuse the TGA and
        // the JPEG.
        lim.max_side = 65535;
        zv_image back;
        ASSERT_EQ(zv_load_image(path(c.name).c_str(), lim, &back, err, sizeof err), 0) << err;
        EXPECT_EQ(back.width, c.side);
        EXPECT_EQ(back.height, 1);
    }
}

}  // namespace
