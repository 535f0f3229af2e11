// A job's frame buffers: the pool hands out buffers of the size asked for,
// keeps a few for reuse and no more, gives back those of an old size when
// the size changes; RGB rows released and made again from the decoded
// picture come back exactly as the reader made them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "video.h"
#include "video_clips.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

void fill_all(zv_frame &f, uint8_t v) { memset(f.rgb.get(), v, f.stride * (size_t)f.height); }

// The first decoded frame of a clip, with its picture.
struct first_frame {
    zv_frame f;
    bool got = false;
};

int keep_first(void *self, zv_frame &&f, const zv_frame_sink &, char *, size_t) {
    first_frame &k = *static_cast<first_frame *>(self);
    if (!k.got) k.f = std::move(f), k.got = true;
    return 0;
}
int no_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

}  // namespace

TEST(FramePool, KeepsAFewBuffersOfTheSizeAskedFor) {
    std::shared_ptr<zv_frame_pool> pool = zv_frame_pool_create(2);
    ASSERT_TRUE(pool);
    {
        zv_frame a, b, c;
        for (zv_frame *f : {&a, &b, &c}) {
            ASSERT_EQ(zv_frame_pool_alloc(pool, f, 64, 48), 0);
            EXPECT_EQ(f->stride, (size_t)64 * 3);
            fill_all(*f, 7);
        }
        EXPECT_EQ(zv_frame_pool_lent(*pool), 3);
    }
    EXPECT_EQ(zv_frame_pool_lent(*pool), 0);
    EXPECT_EQ(zv_frame_pool_idle(*pool), 2) << "at most `idle` kept";

    // Reused: the same buffer comes back.
    zv_frame again;
    ASSERT_EQ(zv_frame_pool_alloc(pool, &again, 64, 48), 0);
    EXPECT_EQ(zv_frame_pool_idle(*pool), 1);

    // A size change mid-stream: the old size's idle buffers go, the new size
    // is whole, and a buffer of the old size given back later is not kept.
    zv_frame big;
    ASSERT_EQ(zv_frame_pool_alloc(pool, &big, 1000, 600), 0);
    EXPECT_EQ(zv_frame_pool_idle(*pool), 0);
    fill_all(big, 9);
    EXPECT_EQ(big.rgb.get()[big.stride * 600 - 1], 9);
    again = zv_frame{};
    EXPECT_EQ(zv_frame_pool_idle(*pool), 0);
    big = zv_frame{};
    EXPECT_EQ(zv_frame_pool_idle(*pool), 1);

    // A buffer outlives the job's handle on its pool.
    zv_frame late;
    ASSERT_EQ(zv_frame_pool_alloc(pool, &late, 1000, 600), 0);
    pool.reset();
    fill_all(late, 3);
}

// The first frame of `in`: its rows released and made again, in runs and
// gaps, come back as the reader made them.
static void rows_made_again(const std::string &in) {
    first_frame k;
    char err[1024] = "";
    ASSERT_EQ(zv_decode_video(in.c_str(), zv_processor{keep_first, no_finish, &k}, zv_job_control{},
                              err, sizeof err),
              0)
        << err;
    ASSERT_TRUE(k.got);
    zv_frame &f = k.f;
    const size_t n = f.stride * (size_t)f.height;
    const std::string original((const char *)f.rgb.get(), n);
    const size_t whole = zv_frame_bytes(f);
    int y0 = -1, y1 = -1;
    zv_frame_rgb_rows(f, &y0, &y1);
    EXPECT_EQ(y0, 0);
    EXPECT_EQ(y1, f.height);

    ASSERT_EQ(zv_frame_keep_rows(&f, 0, 0), 1);
    zv_frame_rgb_rows(f, &y0, &y1);
    EXPECT_EQ(y0, y1);
    // Without RGB rows the frame still weighs its picture (the queues and
    // the window count it): the RGB's bytes less, at least a luma plane.
    EXPECT_EQ(zv_frame_bytes(f), whole - n);
    EXPECT_GE(zv_frame_bytes(f), (size_t)f.width * f.height);

    // Rows asked for come back (widened to whole chroma rows), then the gap
    // between them and a later run.
    struct ask {
        int y0, y1, want0, want1;
    } asks[] = {{11, 40, 10, 40}, {100, 121, 10, 122}, {0, 2, 0, 122}};
    for (const ask &a : asks) {
        SCOPED_TRACE(testing::Message() << a.y0 << ".." << a.y1);
        ASSERT_EQ(zv_frame_need_rows(&f, a.y0, a.y1, err, sizeof err), 0) << err;
        zv_frame_rgb_rows(f, &y0, &y1);
        EXPECT_EQ(y0, a.want0);
        EXPECT_EQ(y1, a.want1);
        EXPECT_EQ(memcmp(f.rgb.get() + (size_t)y0 * f.stride, original.data() + (size_t)y0 * f.stride,
                         (size_t)(y1 - y0) * f.stride),
                  0);
    }
    // Keeping a part of the valid rows, then all of them again.
    ASSERT_EQ(zv_frame_keep_rows(&f, 50, 60), 1);
    zv_frame_rgb_rows(f, &y0, &y1);
    EXPECT_EQ(y0, 50);
    EXPECT_EQ(y1, 60);
    ASSERT_EQ(zv_frame_need_rows(&f, 0, f.height, err, sizeof err), 0) << err;
    EXPECT_EQ(memcmp(f.rgb.get(), original.data(), n), 0);
    EXPECT_EQ(zv_frame_bytes(f), whole);
}

TEST(FrameRows, RowsMadeAgainFromThePictureAreTheReadersOwn) {
    // The scaler's paths differ with the chroma layout and the bit depth
    // (vertical chroma interpolation, dithering down to 8 bits).
    const struct {
        const char *name, *pix_fmt;
    } layouts[] = {{"rows_420.mp4", "yuv420p"},     {"rows_422.mp4", "yuv422p"},
                   {"rows_444.mp4", "yuv444p"},     {"rows_420_10.mp4", "yuv420p10le"},
                   {"rows_422_10.mp4", "yuv422p10le"}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.pix_fmt);
        rows_made_again(clip(l.name, std::string(lavfi_video()) + " -t 0.2 -c:v libx264 -pix_fmt " + l.pix_fmt));
    }
}

TEST(FrameRows, AFrameWithoutItsPictureKeepsEveryRow) {
    int y0 = -1, y1 = -1;
    zv_frame bare;
    ASSERT_EQ(zv_frame_alloc(&bare, 16, 8), 0);
    EXPECT_EQ(zv_frame_keep_rows(&bare, 0, 0), 0);
    zv_frame_rgb_rows(bare, &y0, &y1);
    EXPECT_EQ(y1 - y0, 8);
}
