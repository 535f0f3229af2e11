// Frames from memory: zorvane_detect_rgb, zorvane_clean_rgb and the frame
// stream, with the red-channel detector and the painting fill network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "det_helpers.h"

namespace {

using zvt::rgb_image;

// Copies the message into a std::string, so the checks compare text and not pointers. Read it
// straight after the failing call, before another call can replace the message.
std::string last_error() { return zorvane_last_error(); }

// A W x H picture in rows of `stride` bytes, in a block that ends exactly at
// its last pixel, so that any read or write past it is caught (ASan).
struct tight_buffer {
    // Width and height are in pixels, the stride in bytes; the stride must be at least w * 3, or
    // rows would overlap.
    int w, h, stride;
    unsigned char *p;
    tight_buffer(int w_, int h_, int stride_) : w(w_), h(h_), stride(stride_) {
        p = static_cast<unsigned char *>(malloc(size()));
        // The fill value marks bytes that nobody has written, which lets a test see whether the
        // padding between rows was touched.
        memset(p, 0xEE, size());
    }
    ~tight_buffer() { free(p); }
    // The destructor frees p, so a copy would free the same block twice.
    tight_buffer(const tight_buffer &) = delete;
    // The last row carries no padding: 128 x 96 with a stride of 397 gives 95 * 397 + 384 = 38099
    // bytes.
    size_t size() const { return (size_t)(h - 1) * stride + (size_t)w * 3; }
    // Copies only the w * 3 pixel bytes of each row, leaving the padding as it was. The image must
    // have this buffer's width and height.
    void put(const rgb_image &im) {
        for (int y = 0; y < h; y++) memcpy(p + (size_t)y * stride, &im.px[(size_t)y * w * 3], (size_t)w * 3);
    }
    // Drops the padding, so the result compares directly with the packed px of an image.
    std::vector<uint8_t> pixels() const {
        std::vector<uint8_t> v((size_t)w * h * 3);
        for (int y = 0; y < h; y++) memcpy(&v[(size_t)y * w * 3], p + (size_t)y * stride, (size_t)w * 3);
        return v;
    }
};

// Grey noise with red kept low, and one "text" block of bright red.
rgb_image picture(int tag = 0) {
    rgb_image im(128, 96);
    // Each tag shifts the noise by 7 modulo 180, so frames with tags 0 to 4 differ and a swapped
    // or repeated one shows up in a comparison.
    for (size_t i = 0; i < im.px.size(); i++) im.px[i] = (uint8_t)((i * 29 + tag * 7) % 180);
    for (int y = 0; y < im.h; y++)
        for (int x = 0; x < im.w; x++) im.at(x, y)[0] = (uint8_t)((x + 2 * y) % 50);
    // Drawn last, because the loop above rewrites the red channel of the whole picture.
    im.red(20, 60, 90, 72, 255);
    return im;
}

class MemoryApi : public zvt::engine_fixture {
  protected:
    void SetUp() override { load("det_red.onnx", "lama_color.onnx"); }
};

TEST_F(MemoryApi, BadArgumentsAreRefusedWithTheReason) {
    std::vector<unsigned char> buf(64 * 64 * 3);
    unsigned char *b = buf.data();
    // Each row breaks one rule and keeps the others, so the message tells which check fired: 20000
    // x 3 is exactly the stride of 60000, leaving only the size limit to fail. That row describes
    // far more than the 12288 bytes of buf, so it has to be refused before any pixel is read.
    const struct {
        const unsigned char *src;
        int w, h, stride, y0, y1;
        const char *msg;
    } cases[] = {
        {nullptr, 64, 64, 192, 0, 0, "clean_rgb: NULL buffer"},
        {b, 0, 64, 192, 0, 0, "clean_rgb: size 0x64 is not positive"},
        {b, 64, -1, 192, 0, 0, "clean_rgb: size 64x-1 is not positive"},
        {b, 64, 64, 191, 0, 0, "clean_rgb: stride 191 is below width x 3 (192)"},
        {b, 20000, 1, 60000, 0, 0, "clean_rgb: size 20000x1 is above the limit (16384 a side, 128000000 pixels)"},
        {b, 64, 64, 192, 10, 10, "band: need 0 <= band_y0 < band_y1 <= height (64), or 0 and 0"},
        {b, 64, 64, 192, 0, 65, "band: need 0 <= band_y0 < band_y1 <= height (64), or 0 and 0"},
        {b, 64, 64, 192, -1, 5, "band: need 0 <= band_y0 < band_y1 <= height (64), or 0 and 0"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zorvane_clean_rgb(c.src, c.stride, b, c.stride, c.w, c.h, c.y0, c.y1), -1) << c.msg;
        EXPECT_EQ(last_error(), c.msg);
    }
    // The table passes b as the destination throughout, so a null destination needs its own call.
    EXPECT_EQ(zorvane_clean_rgb(b, 192, nullptr, 192, 64, 64, 0, 0), -1);
    EXPECT_EQ(last_error(), "clean_rgb: NULL buffer");
    EXPECT_EQ(zorvane_detect_rgb(b, 64, 64, 100), nullptr);
    EXPECT_EQ(last_error(), "detect_rgb: stride 100 is below width x 3 (192)");
    EXPECT_EQ(zorvane_stream_open(0, 10, 0, 0, 0), nullptr);
    EXPECT_EQ(last_error(), "stream_open: size 0x10 is not positive");
    // The limits follow the options.
    ASSERT_EQ(zorvane_set_option("max_image_side", "32"), 0);
    // The same buffer with a valid stride, now over the lowered side limit; the pixel limit in the
    // message is unchanged.
    EXPECT_EQ(zorvane_detect_rgb(b, 64, 64, 192), nullptr);
    EXPECT_EQ(last_error(), "detect_rgb: size 64x64 is above the limit (32 a side, 128000000 pixels)");
}

TEST_F(MemoryApi, DetectGivesTheFileJobsJson) {
    const rgb_image im = picture();
    const std::string dir = zvt::temp_dir("memdet"), path = dir + "/p.png";
    char err[256] = {0};
    ASSERT_EQ(zv_save_image(path.c_str(), im.px.data(), im.w, im.h, err, sizeof err), 0) << err;
    const char *from_file = zorvane_detect(path.c_str());
    ASSERT_NE(from_file, nullptr) << last_error();
    // Copied before the next detection, so the comparison does not depend on how long the returned
    // text stays valid.
    const std::string want = from_file;
    // Without this, two empty results would agree and the test would prove nothing.
    EXPECT_NE(want, "[]");
    tight_buffer buf(im.w, im.h, im.w * 3 + 13);  // a row stride with padding
    buf.put(im);
    const char *got = zorvane_detect_rgb(buf.p, im.w, im.h, buf.stride);
    ASSERT_NE(got, nullptr) << last_error();
    EXPECT_EQ(std::string(got), want);
    zvt::remove_tree(dir);
}

TEST_F(MemoryApi, CleanInPlaceOrIntoAnotherBufferWithinTheBand) {
    const rgb_image im = picture();
    rgb_image ref = im;
    char err[256] = {0};
    // The expected pixels come from the frame cleaner called directly on the packed image, so the
    // calls below must match it whatever their strides.
    ASSERT_EQ(zv_clean_frame(ctx(), ref.px.data(), im.w, im.h, (size_t)im.w * 3, zv_rows{}, err, sizeof err), 0);
    ASSERT_NE(ref.px, im.px);

    tight_buffer inplace(im.w, im.h, im.w * 3 + 5);
    inplace.put(im);
    ASSERT_EQ(zorvane_clean_rgb(inplace.p, inplace.stride, inplace.p, inplace.stride, im.w, im.h, 0, 0), 0)
        << last_error();
    EXPECT_EQ(inplace.pixels(), ref.px);

    tight_buffer src(im.w, im.h, im.w * 3), dst(im.w, im.h, im.w * 3 + 64);
    src.put(im);
    ASSERT_EQ(zorvane_clean_rgb(src.p, src.stride, dst.p, dst.stride, im.w, im.h, 0, 0), 0) << last_error();
    EXPECT_EQ(dst.pixels(), ref.px);
    EXPECT_EQ(src.pixels(), im.px);  // the source stays as it was
    EXPECT_EQ(dst.p[im.w * 3], 0xEE);  // the padding between rows is not the frame's

    // A band below the text leaves every pixel; one on it changes only its rows.
    dst.put(im);
    ASSERT_EQ(zorvane_clean_rgb(dst.p, dst.stride, dst.p, dst.stride, im.w, im.h, 80, 96), 0);
    EXPECT_EQ(dst.pixels(), im.px);
    // The previous call changed nothing, so dst still holds the original picture. The rows above
    // the band are the first 66 * 128 * 3 = 25344 packed bytes, and these must stay equal.
    ASSERT_EQ(zorvane_clean_rgb(dst.p, dst.stride, dst.p, dst.stride, im.w, im.h, 66, 96), 0);
    const std::vector<uint8_t> got = dst.pixels();
    EXPECT_NE(got, im.px);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + (size_t)66 * im.w * 3, im.px.begin()));
}

TEST_F(MemoryApi, StreamGivesEveryFrameOnceInOrder) {
    const int n = 5;
    const int w = 128, h = 96;
    zorvane_stream *s = zorvane_stream_open(w, h, 0, 0, n);
    ASSERT_NE(s, nullptr) << last_error();
    // The null buffer would be an error of its own; getting the busy message shows that the
    // running job is checked first.
    EXPECT_EQ(zorvane_detect_rgb(nullptr, w, h, w * 3), nullptr);  // the stream holds the engine
    EXPECT_EQ(last_error(), "busy: another job is running (one job at a time)");
    tight_buffer in(w, h, w * 3 + 3), out(w, h, w * 3);
    std::vector<std::vector<uint8_t>> want, got;
    for (int i = 0; i < n; i++) {
        rgb_image im = picture(i);
        rgb_image ref = im;
        char err[256] = {0};
        // Works on the context directly, so the busy check of the public calls does not stop it
        // while the stream is open.
        ASSERT_EQ(zv_clean_frame(ctx(), ref.px.data(), w, h, (size_t)w * 3, zv_rows{}, err, sizeof err), 0);
        want.push_back(ref.px);
        in.put(im);
        // A push need not yield a frame at once, so the loop after it takes whatever is ready,
        // possibly nothing. The input buffer is refilled on the next round, so a pending frame
        // must not depend on it.
        ASSERT_EQ(zorvane_stream_push(s, in.p, in.stride), 0) << last_error();
        while (zorvane_stream_pop(s, out.p, out.stride) == 1) got.push_back(out.pixels());
    }
    // Ends the input; the loop that follows collects the frames still held back.
    ASSERT_EQ(zorvane_stream_flush(s), 0);
    while (zorvane_stream_pop(s, out.p, out.stride) == 1) got.push_back(out.pixels());
    // Comparing the whole lists checks the number of frames, their order and their pixels
    // together.
    EXPECT_EQ(got, want);
    EXPECT_EQ(zorvane_progress(), 100);
    EXPECT_EQ(zorvane_stream_push(s, in.p, in.stride), -1);
    EXPECT_EQ(last_error(), "stream_push: the stream was flushed");
    zorvane_stream_close(s);
    zorvane_stream_close(nullptr);
    // Closed: the engine is free again, and a cancel stops the next stream's pushes.
    s = zorvane_stream_open(w, h, 0, 0, 0);
    ASSERT_NE(s, nullptr) << last_error();
    zorvane_cancel();
    // A cancelled push returns -2, apart from the -1 of an error, and leaves no frame to pop.
    EXPECT_EQ(zorvane_stream_push(s, in.p, in.stride), -2);
    EXPECT_EQ(zorvane_stream_pop(s, out.p, out.stride), 0);
    zorvane_stream_close(s);
}

}  // namespace
