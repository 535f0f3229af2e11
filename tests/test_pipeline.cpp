// The video job's stages on threads: the queue between them, every frame
// once and in order through a processor that holds frames, the same file as
// one stage after the other, and failures and cancels in each stage that
// leave no thread running and no output behind. No network runs here.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

#include "pipeline.h"
#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_QUIET), 0);

// Threads of this process now. A sanitizer's runtime starts a thread of its
// own when the process first makes one: that one is made before any count.
int thread_count() {
    static const bool runtime_threads_started = (std::thread([] {}).join(), true);
    (void)runtime_threads_started;
    return (int)dir_names("/proc/self/task").size();
}

// ---- the queue ----

TEST(Queue, ClosedQueueHandsOutWhatItHoldsThenEnds) {
    zv_queue<int> q(4);
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    q.close();
    EXPECT_FALSE(q.push(3));
    int v = 0;
    ASSERT_TRUE(q.pop(&v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(q.pop(&v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(q.pop(&v));
    EXPECT_FALSE(q.aborted());
}

TEST(Queue, FullQueueHoldsThePusherUntilAPop) {
    zv_queue<int> q(2);
    ASSERT_TRUE(q.push(1));
    ASSERT_TRUE(q.push(2));
    std::atomic<bool> pushed{false};
    std::thread t([&] {
        EXPECT_TRUE(q.push(3));
        pushed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pushed.load());
    EXPECT_EQ(q.size(), 2u);
    int v = 0;
    ASSERT_TRUE(q.pop(&v));
    t.join();
    EXPECT_TRUE(pushed.load());
    for (int want : {2, 3}) {
        ASSERT_TRUE(q.pop(&v));
        EXPECT_EQ(v, want);
    }
}

// Weighted items: frames and packets share the writer's queue, a frame
// counting as many packets. A heavy item waits for room; one heavier than
// the whole capacity still passes when the queue is empty.
TEST(Queue, WeightsCountAgainstTheCapacity) {
    zv_queue<int> q(8, [](const int &v) { return (size_t)v; });
    ASSERT_TRUE(q.push(5));
    ASSERT_TRUE(q.push(3));
    std::atomic<bool> pushed{false};
    std::thread t([&] {
        EXPECT_TRUE(q.push(4));
        pushed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pushed.load());  // 8 held, 4 more would make 12
    int v = 0;
    ASSERT_TRUE(q.pop(&v));  // 5 out: 3 + 4 fit
    t.join();
    ASSERT_TRUE(q.pop(&v));
    ASSERT_TRUE(q.pop(&v));
    EXPECT_EQ(v, 4);
    EXPECT_TRUE(q.push(20));
    EXPECT_EQ(q.size(), 1u);
}

// A producer may wait for room before it makes an item: with one 4K frame
// queued (the weight alone fills the capacity) the reader holds none in hand.
// The wait ends when the queue empties, at once when the item fits, and
// with false on abort.
TEST(Queue, WaitForRoomHoldsTheProducerUntilTheItemFits) {
    zv_queue<int> q(8, [](const int &v) { return (size_t)v; });
    EXPECT_TRUE(q.wait_room(20));  // empty: even an item heavier than the capacity goes in
    ASSERT_TRUE(q.push(6));
    EXPECT_TRUE(q.wait_room(2));  // 6 + 2 fit
    std::atomic<bool> room{false};
    std::thread t([&] {
        EXPECT_TRUE(q.wait_room(6));
        room.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(room.load());  // 6 + 6 would make 12
    int v = 0;
    ASSERT_TRUE(q.pop(&v));
    t.join();
    EXPECT_TRUE(room.load());
    ASSERT_TRUE(q.push(8));
    std::thread aborted([&] { EXPECT_FALSE(q.wait_room(1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.abort();
    aborted.join();
}

// Abort wakes a pusher waiting on a full queue and a popper waiting on an
// empty one, and releases what was held.
TEST(Queue, AbortWakesBothSidesAndReleasesTheItems) {
    auto held = std::make_shared<int>(7);
    zv_queue<std::shared_ptr<int>> full(1), empty(1);
    ASSERT_TRUE(full.push(std::shared_ptr<int>(held)));
    std::thread pusher([&] { EXPECT_FALSE(full.push(std::make_shared<int>(8))); });
    std::thread popper([&] {
        std::shared_ptr<int> v;
        EXPECT_FALSE(empty.pop(&v));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full.abort();
    empty.abort();
    pusher.join();
    popper.join();
    EXPECT_TRUE(full.aborted());
    EXPECT_EQ(held.use_count(), 1);
    std::shared_ptr<int> v;
    EXPECT_FALSE(full.pop(&v));
    EXPECT_FALSE(full.push(std::make_shared<int>(9)));
}

// ---- the job ----

// A processor that holds `window` frames before handing the oldest on, like
// the temporal one, and can fail or raise the cancel flag at one frame.
struct holder {
    int window = 5;
    int fail_at = -1;     // push of this frame fails
    int cancel_at = -1;   // push of this frame sets the cancel flag
    bool fail_finish = false;
    std::deque<zv_frame> held;
    std::vector<int64_t> index, pts;  // as pushed
    int finished = 0;
};

int holder_push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    holder &h = *static_cast<holder *>(self);
    const int n = (int)h.index.size();
    h.index.push_back(f.index);
    h.pts.push_back(f.pts);
    if (n == h.cancel_at) S.cancel_requested.store(1);
    if (n == h.fail_at) {
        zv_format(err, errsz, "holder refused");
        return -1;
    }
    h.held.push_back(std::move(f));
    while ((int)h.held.size() > h.window) {
        const int rc = out.put(out.self, std::move(h.held.front()), err, errsz);
        h.held.pop_front();
        if (rc != 0) return rc;
    }
    return 0;
}

int holder_finish(void *self, const zv_frame_sink &out, char *err, size_t errsz) {
    holder &h = *static_cast<holder *>(self);
    h.finished++;
    if (h.fail_finish) {
        zv_format(err, errsz, "holder refused the end");
        return -1;
    }
    while (!h.held.empty()) {
        const int rc = out.put(out.self, std::move(h.held.front()), err, errsz);
        h.held.pop_front();
        if (rc != 0) return rc;
    }
    return 0;
}

struct outcome {
    int rc = 0;
    std::string err;
    zv_video_stats stats;
};

outcome run(const std::string &in, const std::string &out, holder &h, bool pipelined = true) {
    S.cancel_requested.store(0);
    S.progress.store(0);
    zv_options opt;
    opt.pipeline = pipelined;
    outcome o;
    char msg[1024] = {0};
    const zv_job_control ctl{&S.progress, &S.cancel_requested, &o.stats};
    o.rc = zv_run_video(in.c_str(), out.c_str(), zv_processor{holder_push, holder_finish, &h}, opt, ctl,
                        nullptr, msg, sizeof msg);
    o.err = msg;
    return o;
}

void expect_nothing_left(const std::string &out) {
    EXPECT_FALSE(exists(out)) << out;
    const std::string dir = out.substr(0, out.rfind('/'));
    for (const std::string &n : dir_names(dir)) EXPECT_EQ(n.find(".zv-"), std::string::npos) << n;
}

// B-frames (decoded out of order), audio, and enough frames to fill every queue.
std::string av_clip() {
    return clip("pipeline_av.mp4", std::string(lavfi_video()) +
                                       " -f lavfi -i sine=f=440:r=44100 -t 4 -c:v libx264 -bf 3 -g 12"
                                       " -pix_fmt yuv420p -c:a aac -b:a 64k -shortest");
}

// One stream of a file, packet by packet (copied) or frame by frame (decoded).
std::string stream_md5(const std::string &path, const char *map, bool decode) {
    return capture(std::string("ffmpeg -nostdin -v error -i '") + path + "' -map " + map +
                   (decode ? "" : " -c copy") + " -f framemd5 - 2>/dev/null | grep -v '^#'");
}

TEST(PipelineJob, EveryFrameOnceInOrderAndTheSameFileAsOneStageAtATime) {
    const std::string in = av_clip(), dir = temp_dir("pipe_order");
    const int frames = decoded_frames(in);
    ASSERT_EQ(frames, 40);
    std::string video[2], audio[2];
    for (bool pipelined : {false, true}) {
        holder h;
        const std::string out = dir + (pipelined ? "/threads.mp4" : "/serial.mp4");
        const int before = thread_count();
        const outcome o = run(in, out, h, pipelined);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(thread_count(), before);
        ASSERT_EQ((int)h.index.size(), frames);
        for (int i = 0; i < frames; i++) {
            EXPECT_EQ(h.index[i], i);
            if (i) {
                EXPECT_GT(h.pts[i], h.pts[i - 1]) << i;
            }
        }
        EXPECT_EQ(h.finished, 1);
        EXPECT_EQ(o.stats.frames, frames);
        EXPECT_EQ(o.stats.pipelined, pipelined);
        EXPECT_GT(o.stats.wall_s, 0);
        EXPECT_EQ(S.progress.load(), 100);
        EXPECT_EQ(decoded_frames(out), frames);
        EXPECT_EQ(packets(out, "a:0"), packets(in, "a:0"));
        video[pipelined] = stream_md5(out, "0:v", true);
        audio[pipelined] = stream_md5(out, "0:a", false);
    }
    ASSERT_FALSE(video[0].empty());
    ASSERT_FALSE(audio[0].empty());
    EXPECT_EQ(video[1], video[0]);
    EXPECT_EQ(audio[1], audio[0]);
}

// The processor fails at the first frame, mid-stream (with frames already
// written), at the last frame and at the end; the reader fails when the
// input turns out cut short, after every frame it had went through.
TEST(PipelineJob, FailureInAnyStageStopsAllAndLeavesNothing) {
    const std::string in = av_clip(), dir = temp_dir("pipe_fail");
    // The index first, the media data cut short behind it.
    const std::string whole =
        clip("pipeline_faststart.mp4", std::string(lavfi_video()) +
                                           " -t 4 -c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p -movflags +faststart");
    const std::string cut =
        derived("pipeline_cut.mp4", whole, [](std::string &d) { d.resize(d.size() * 7 / 10); });
    struct {
        const char *name;
        const std::string *input;
        int fail_at;
        bool fail_finish;
        const char *want;
    } cases[] = {
        {"first", &in, 0, false, "frame processing failed at frame 0: holder refused"},
        {"middle", &in, 17, false, "frame processing failed at frame 17: holder refused"},
        {"last", &in, 39, false, "frame processing failed at frame 39: holder refused"},
        {"finish", &in, -1, true, "frame processing failed at the end: holder refused the end"},
        {"reader", &cut, -1, false, "the input is cut short"},
    };
    for (auto &c : cases) {
        holder h;
        h.fail_at = c.fail_at;
        h.fail_finish = c.fail_finish;
        const std::string out = dir + "/out.mp4";
        const int before = thread_count();
        const outcome o = run(*c.input, out, h);
        EXPECT_EQ(o.rc, -1) << c.name;
        EXPECT_EQ(o.err.rfind(c.want, 0), 0u) << c.name << ": " << o.err;
        EXPECT_EQ(thread_count(), before) << c.name;
        if (c.fail_at >= 0) {
            EXPECT_EQ((int)h.index.size(), c.fail_at + 1) << c.name;
        }
        expect_nothing_left(out);
    }
}

// The writer's file may not grow past half its size (SIGXFSZ ignored, so the
// write fails with EFBIG as on a full disk): it fails mid-stream while the
// reader and the processor are still busy.
TEST(PipelineJob, WriterFailureMidStreamStopsTheOthers) {
    const std::string in = av_clip(), dir = temp_dir("pipe_write");
    holder whole_run;
    ASSERT_EQ(run(in, dir + "/whole.mp4", whole_run).rc, 0);
    const rlim_t half = (rlim_t)read_file(dir + "/whole.mp4").size() / 2;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{half, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
    holder h;
    const std::string out = dir + "/out.mp4";
    const int before = thread_count();
    const outcome o = run(in, out, h);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find("File too large"), std::string::npos) << o.err;
    EXPECT_EQ(thread_count(), before);
    expect_nothing_left(out);
}

// A cancel raised while a frame is cleaned stops the reader within the
// queue's few frames; one from another thread at random moments stops the
// job wherever it is.
TEST(PipelineJob, CancelAtAnyPointStopsWithinAFewFrames) {
    const std::string in = av_clip(), dir = temp_dir("pipe_cancel");
    for (int at : {0, 9, 30}) {
        holder h;
        h.cancel_at = at;
        const std::string out = dir + "/out.mp4";
        const int before = thread_count();
        const outcome o = run(in, out, h);
        EXPECT_EQ(o.rc, -2) << at;
        EXPECT_EQ(o.err, "cancelled") << at;
        EXPECT_LE((int)h.index.size(), at + 8) << at;
        EXPECT_EQ(thread_count(), before) << at;
        expect_nothing_left(out);
    }
    std::mt19937 rng(12);
    for (int round = 0; round < 6; round++) {
        holder h;
        const std::string out = dir + "/out.mp4";
        const int before = thread_count();
        const int delay_us = (int)(rng() % 60000);
        S.cancel_requested.store(0);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            S.cancel_requested.store(1);
        });
        S.progress.store(0);
        zv_options opt;
        char msg[1024] = {0};
        // Not run(), which would reset a flag the canceller may have raised already.
        const zv_processor proc{holder_push, holder_finish, &h};
        const int rc = zv_run_video(in.c_str(), out.c_str(), proc, opt,
                                    zv_job_control{&S.progress, &S.cancel_requested}, nullptr, msg,
                                    sizeof msg);
        canceller.join();
        EXPECT_EQ(thread_count(), before) << delay_us;
        if (rc == 0) {
            EXPECT_TRUE(exists(out));
            unlink(out.c_str());
            continue;
        }
        EXPECT_EQ(rc, -2) << delay_us << ": " << msg;
        EXPECT_STREQ(msg, "cancelled");
        expect_nothing_left(out);
    }
    S.cancel_requested.store(0);
}

TEST(PipelineJob, OptionTurnsTheThreadsOffAndOn) {
    EXPECT_TRUE(S.opt.pipeline);
    for (const char *bad : {"2", "-1", "yes"}) EXPECT_EQ(zorvane_set_option("pipeline", bad), -1) << bad;
    EXPECT_TRUE(S.opt.pipeline);
    ASSERT_EQ(zorvane_set_option("pipeline", "0"), 0);
    EXPECT_FALSE(S.opt.pipeline);
    ASSERT_EQ(zorvane_set_option("pipeline", "1"), 0);
    EXPECT_TRUE(S.opt.pipeline);
}

}  // namespace
