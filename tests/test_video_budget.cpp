// The video job's memory budgets: the frame counts chosen for each part stay
// within its budget at 4K and above, and leave 720p and 1080p as they were.
#include <gtest/gtest.h>

#include <algorithm>

#include "video_budget.h"

namespace {

int64_t yuv420(int w, int h) { return (int64_t)w * h * 3 / 2; }

struct size_case {
    int w, h;
};
constexpr size_case k_sizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}, {7680, 4320}};

TEST(EncoderBudget, WithinTheBudgetOrTheLeastSettings) {
    for (const size_case &s : k_sizes)
        for (int cpus : {2, 15})
            for (bool paced : {false, true})
                for (const char *preset : {"ultrafast", "veryfast", "medium", "veryslow"}) {
                    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " cpus " << cpus << " paced "
                                                    << paced << " " << preset);
                    const int64_t pic = yuv420(s.w, s.h);
                    const zv_x264_bounds b = zv_encoder_bounds(pic, cpus, paced, preset, "");
                    const int64_t budget = paced ? ZV_ENCODER_BUDGET : ZV_ENCODER_FAST_BUDGET;
                    const int64_t bytes = zv_encoder_pictures(b, cpus, preset, "") * pic;
                    const bool shortest = b.lookahead == (b.sliced ? 4 : 8) || b.lookahead == -1;
                    const bool least = (b.sliced || b.threads == 2) && shortest;
                    EXPECT_TRUE(bytes <= budget || least) << bytes / ZV_MIB << " MiB";
                    const zv_x264_bounds defaults;
                    EXPECT_LE(bytes, zv_encoder_pictures(defaults, cpus, preset, "") * pic);
                    EXPECT_NE(b.threads, 1);
                    EXPECT_TRUE(paced || !b.sliced) << "the pass-through keeps frame threads";
                    EXPECT_TRUE(b.lookahead == -1 || b.lookahead >= (b.sliced ? 4 : 8)) << b.lookahead;
                }
}

TEST(EncoderBudget, DefaultsUpTo1080pWithoutNetworks) {
    for (int cpus : {2, 15})
        for (const size_case &s : {k_sizes[0], k_sizes[1]}) {
            const zv_x264_bounds b = zv_encoder_bounds(yuv420(s.w, s.h), cpus, false, "medium", "");
            EXPECT_EQ(b.threads, 0);
            EXPECT_EQ(b.lookahead, -1);
        }
    // A paced 1080p job keeps the preset's lookahead: only threads are cut.
    const zv_x264_bounds p = zv_encoder_bounds(yuv420(1920, 1080), 15, true, "medium", "");
    EXPECT_EQ(p.lookahead, -1);
    EXPECT_GE(p.threads, 4);
}

TEST(EncoderBudget, FourKIsBounded) {
    const int64_t pic = yuv420(3840, 2160);
    const zv_x264_bounds fast = zv_encoder_bounds(pic, 15, false, "medium", "");
    const zv_x264_bounds paced = zv_encoder_bounds(pic, 15, true, "medium", "");
    // The pass-through keeps more threads than a paced job; both hold far
    // fewer frames than libx264's own choice.
    EXPECT_FALSE(fast.sliced);
    const zv_x264_bounds defaults;
    EXPECT_LT(2 * zv_encoder_pictures(paced, 15, "medium", ""), zv_encoder_pictures(defaults, 15, "medium", ""));
    EXPECT_LE(zv_encoder_pictures(fast, 15, "medium", "") * pic, ZV_ENCODER_FAST_BUDGET);
}

// Paced at 4K even two frame threads and the shortest lookahead are over the
// budget: slices of one frame on several threads hold less than they do.
TEST(EncoderBudget, PacedFourKEncodesSlicesOfOneFrame) {
    const int64_t pic = yuv420(3840, 2160);
    for (int cpus : {2, 15}) {
        SCOPED_TRACE(cpus);
        const zv_x264_bounds b = zv_encoder_bounds(pic, cpus, true, "medium", "");
        EXPECT_TRUE(b.sliced);
        EXPECT_EQ(b.threads, std::min(cpus, ZV_X264_MAX_SLICES));
        EXPECT_EQ(b.sync_lookahead, 0);
        EXPECT_EQ(b.lookahead, 4);
        EXPECT_EQ(b.refs, 2);
        EXPECT_FALSE(b.b_pyramid);
        zv_x264_bounds frame_threads = b;
        frame_threads.sliced = false;
        frame_threads.threads = 2;
        EXPECT_LT(zv_encoder_pictures(b, cpus, "medium", ""), zv_encoder_pictures(frame_threads, cpus, "medium", ""));
    }
    // Where two frame threads fit, they stay.
    for (const size_case &s : {k_sizes[0], k_sizes[1]})
        for (int cpus : {2, 15}) EXPECT_FALSE(zv_encoder_bounds(yuv420(s.w, s.h), cpus, true, "medium", "").sliced);
}

TEST(EncoderBudget, LookaheadNeverLongerThanThePresets) {
    const int64_t pic = yuv420(7680, 4320);
    for (bool paced : {false, true}) {
        EXPECT_EQ(zv_encoder_bounds(pic, 15, paced, "ultrafast", "").lookahead, -1);
        EXPECT_EQ(zv_encoder_bounds(pic, 15, paced, "medium", "zerolatency").lookahead, -1);
        const zv_x264_bounds b = zv_encoder_bounds(pic, 15, paced, "veryfast", "");
        EXPECT_TRUE(b.lookahead == -1 || b.lookahead <= 10) << b.lookahead;
    }
}

TEST(DecoderBudget, ThreadsFromThePictureSize) {
    EXPECT_EQ(zv_decoder_threads(yuv420(1920, 1080), 15, false), 0) << "FFmpeg's own count";
    EXPECT_EQ(zv_decoder_threads(yuv420(1280, 720), 8, true), 0);
    EXPECT_EQ(zv_decoder_threads(yuv420(3840, 2160), 2, false), 0);
    EXPECT_EQ(zv_decoder_threads(yuv420(16384, 7800), 15, false), 2) << "at least two";
    // Each thread holds a picture: the count stays within its budget, at the
    // least count (paced: one, else two) where even that is over.
    for (bool paced : {false, true})
        for (const size_case &s : k_sizes)
            for (int cpus : {2, 15}) {
                SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " cpus " << cpus << " paced " << paced);
                const int64_t pic = yuv420(s.w, s.h);
                const int t = zv_decoder_threads(pic, cpus, paced);
                const int64_t budget = paced ? ZV_DECODER_PACED_BUDGET : ZV_DECODER_BUDGET;
                if (t == 0) {
                    EXPECT_LE(cpus * pic, budget);
                } else {
                    EXPECT_LE(t, std::max(cpus, 2));
                    EXPECT_TRUE(t * pic <= budget || t == (paced ? 1 : 2)) << t;
                }
            }
    EXPECT_EQ(zv_decoder_threads(yuv420(3840, 2160), 15, true), 1) << "paced 4K";
    EXPECT_GE(zv_decoder_threads(yuv420(3840, 2160), 15, false), 2);
}

// Frames a queue of ZV_QUEUE_BUDGET holds, as zv_queue counts them: pushed
// while the load stays within the capacity, and one alone however heavy.
int frames_held(size_t frame_bytes) {
    const size_t w = zv_queue_weight(frame_bytes);
    int n = 1;
    while ((n + 1) * w <= (size_t)ZV_QUEUE_BUDGET) n++;
    return n;
}

TEST(QueueBudget, FewerFramesWhenTheyAreLarge) {
    const size_t hd = 1920 * 1080 * 3 + yuv420(1920, 1080), uhd = 3840 * 2160 * 3 + yuv420(3840, 2160);
    EXPECT_EQ(frames_held(1280 * 720 * 3 + yuv420(1280, 720)), ZV_QUEUE_FRAMES);
    EXPECT_EQ(frames_held(hd), ZV_QUEUE_FRAMES);
    EXPECT_EQ(frames_held(uhd), 1);
    EXPECT_EQ(frames_held(8 * uhd), 1);
    // A thin 4K frame (its picture and a band of RGB rows) goes alone too.
    EXPECT_EQ(frames_held(yuv420(3840, 2160) + 3840 * 3 * 200), 1);
    EXPECT_EQ(frames_held(yuv420(3840, 2160)), 1);
}

}  // namespace
