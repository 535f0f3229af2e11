// The video job through a probing processor: what reaches the processor,
// what lands in the MP4, setup and loop failures, progress and cancellation.
// No network runs here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "malloc_arenas.h"
#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

// The encoder's statistics would bury the test output.
const int quiet_ffmpeg = (av_log_set_level(AV_LOG_ERROR), 0);

struct probe {
    std::atomic<int> calls{0};
    int width = -1, height = -1;
    bool size_constant = true;
    bool user_ok = true;
    std::vector<int> progress;  // S.progress as each call finds it
    int fail_at = -1;
    int stop_at = -1;
    int sleep_ms = 0;
    const uint8_t *paint = nullptr;  // RGB painted over the whole frame
};

int probe_cb(uint8_t *rgb, int w, int h, void *user) {
    probe *p = static_cast<probe *>(user);
    int n = p->calls.load();
    if (n == 0) {
        p->width = w;
        p->height = h;
    } else if (w != p->width || h != p->height) {
        p->size_constant = false;
    }
    p->progress.push_back(S.progress.load());
    p->calls.store(n + 1);
    if (p->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
    if (n == p->fail_at) return -1;
    if (n == p->stop_at) return -2;
    if (p->paint)
        for (int64_t i = 0; i < (int64_t)w * h; i++) memcpy(rgb + 3 * i, p->paint, 3);
    return 0;
}

int probe_push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    const int rc = probe_cb(f.rgb.get(), f.width, f.height, self);
    if (rc == -2) return -2;
    if (rc != 0) {
        zv_format(err, errsz, "probe refused");
        return -1;
    }
    return out.put(out.self, std::move(f), err, errsz);
}
int probe_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

std::string g_msg;  // the job's message of the last run

// The job as the library runs it, with the probe as its processor;
// pipelined unless asked for one stage after the other.
int run_job(const std::string &in, const std::string &out, probe &p, bool pipelined = true) {
    char msg[1024] = {0};
    const zv_processor proc{probe_push, probe_finish, &p};
    zv_options opt;
    opt.pipeline = pipelined;
    const int rc = zv_run_video(in.c_str(), out.c_str(), proc, opt,
                                zv_job_control{&S.progress, &S.cancel_requested}, nullptr, msg,
                                sizeof msg);
    g_msg = msg;
    return rc;
}

// With the fields the interface resets before a job.
int run(const std::string &in, const std::string &out, probe &p, int progress0 = 0,
        bool pipelined = true) {
    S.cancel_requested.store(0);
    S.progress.store(progress0);
    return run_job(in, out, p, pipelined);
}

// Progress as the processor saw it: with the stages one after the other,
// exactly `want`; pipelined, the writer lags the processor by some frames,
// so each value is one of those written, in order, and never ahead.
void expect_progress(const std::vector<int> &seen, const std::vector<int> &want, bool pipelined) {
    ASSERT_EQ(seen.size(), want.size());
    if (!pipelined) {
        EXPECT_EQ(seen, want);
        return;
    }
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_NE(std::find(want.begin(), want.end(), seen[i]), want.end()) << i;
        EXPECT_LE(seen[i], want[i]) << i;
        if (i) {
            EXPECT_LE(seen[i - 1], seen[i]) << i;
        }
    }
}

// A failed job leaves nothing in the output's folder but what was there.
void expect_nothing_left(const std::string &out) {
    EXPECT_FALSE(exists(out)) << out;
    const std::string dir = out.substr(0, out.rfind('/'));
    for (const std::string &n : dir_names(dir)) EXPECT_EQ(n.find(".zv-"), std::string::npos) << n;
}

std::string out_path(const char *tag, const char *name = "out.mp4") {
    return temp_dir(tag) + "/" + name;
}

std::string err() { return g_msg; }
bool starts(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

// ---- clips ----

std::string bframes_clip() {
    return clip("bframes.mp4", std::string(lavfi_video()) + " -t 2 -c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p");
}

std::string two_audio_clip() {
    return clip("two_audio.mkv", std::string(lavfi_video()) +
                                     " -f lavfi -i sine=f=440:r=44100 -f lavfi -i sine=f=880:r=48000"
                                     " -t 2 -map 0:v -map 1:a -map 2:a -c:v libx264 -bf 0"
                                     " -c:a:0 aac -ac:a:0 1 -c:a:1 libmp3lame -ac:a:1 2 -shortest");
}

std::string audio_first_clip() {
    return clip("audio_first.mp4", std::string(lavfi_video()) +
                                       " -f lavfi -i sine=f=440:r=44100 -t 2 -map 1:a -map 0:v"
                                       " -c:v libx264 -bf 0 -c:a aac -shortest");
}

std::string audio_only_clip() {
    return clip("audio_only.m4a", "-f lavfi -i sine=f=440:r=44100 -t 1 -c:a aac");
}

// Raw H.264 has neither a duration nor frame time stamps.
std::string raw_segment(int w, int h) {
    return clip("seg" + std::to_string(w) + ".h264",
                std::string(lavfi_video(w, h)) + " -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p");
}

std::string size_change_clip(int w0, int h0, int w1, int h1) {
    std::string a = raw_segment(w0, h0), b = raw_segment(w1, h1);
    std::string name = "sizes" + std::to_string(w0) + "to" + std::to_string(w1) + ".h264";
    return derived(name, a, [&](std::string &d) { d += read_file(b); });
}

}  // namespace

// ---- output layout ----

TEST(VideoPipeline, EveryFrameReachesCallbackAndMp4HoldsH264ThenAudio) {
    std::string in = audio_clip(), out = out_path("layout");
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    EXPECT_EQ(err(), "");
    EXPECT_EQ(p.calls.load(), 20);
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_TRUE(p.size_constant);
    EXPECT_EQ(S.progress.load(), 100);

    auto st = streams(out);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["codec_type"], "video");
    EXPECT_EQ(st[0]["codec_name"], "h264");
    EXPECT_GT(atoi(st[0]["extradata_size"].c_str()), 0);
    EXPECT_EQ(st[1]["codec_type"], "audio");
    EXPECT_EQ(st[1]["codec_name"], "aac");
    EXPECT_NE(read_file(out).find("avcC"), std::string::npos);
    EXPECT_EQ(packets(out, "v:0"), 20);
    EXPECT_EQ(packets(out, "a:0"), packets(in, "a:0"));
    EXPECT_EQ(decoded_frames(out), 20);
}

// The extension picks the container: MP4 and MOV share a layout, Matroska is EBML.
TEST(VideoPipeline, ContainerFollowsTheExtension) {
    std::string in = plain_clip();
    struct {
        const char *name;
        size_t at;
        std::string magic;
    } cases[] = {{"out.mp4", 4, "ftypisom"}, {"OUT.M4V", 4, "ftypisom"}, {"out.mov", 4, "ftypqt  "},
                 {"out.mkv", 0, "\x1a\x45\xdf\xa3"}};
    for (auto &c : cases) {
        std::string out = out_path("ext", c.name);
        probe p;
        ASSERT_EQ(run(in, out, p), 0) << c.name << ": " << err();
        EXPECT_EQ(read_file(out).substr(c.at, c.magic.size()), c.magic) << c.name;
        auto st = streams(out);
        ASSERT_EQ(st.size(), 1u) << c.name;  // no audio in, no audio out
        EXPECT_EQ(st[0]["codec_name"], "h264");
    }
}

TEST(VideoPipeline, AudioFirstInputGivesVideoFirstOutput) {
    std::string in = audio_first_clip(), out = out_path("afirst");
    ASSERT_EQ(streams(in)[0]["codec_type"], "audio");
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    auto st = streams(out);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["codec_type"], "video");
    EXPECT_EQ(st[1]["codec_type"], "audio");
    EXPECT_EQ(packets(out, "a:0"), packets(in, "a:0"));
}

TEST(VideoPipeline, EveryAudioStreamIsCopiedInOrder) {
    std::string in = two_audio_clip(), out = out_path("two");
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    auto st = streams(out), st_in = streams(in);
    ASSERT_EQ(st.size(), 3u);
    for (int i : {1, 2}) {
        EXPECT_EQ(st[i]["codec_name"], st_in[i]["codec_name"]) << i;
        EXPECT_EQ(st[i]["channels"], st_in[i]["channels"]) << i;
        EXPECT_EQ(packets(out, std::to_string(i)), packets(in, std::to_string(i))) << i;
    }
}

// AVI stores audio under WAVE tags that MP4 does not use; the copy must drop them.
TEST(VideoPipeline, AviAudioMp4CanCarryIsCopied) {
    for (const char *codec : {"libmp3lame", "aac"}) {
        std::string in = clip(std::string("avi_") + codec + ".avi",
                              std::string(lavfi_video()) +
                                  " -f lavfi -i sine=f=440:r=44100 -t 1 -c:v mpeg4 -c:a " + codec +
                                  " -shortest");
        std::string out = out_path("avi");
        probe p;
        ASSERT_EQ(run(in, out, p), 0) << codec << ": " << err();
        auto st = streams(out);
        ASSERT_EQ(st.size(), 2u) << codec;
        EXPECT_EQ(st[1]["codec_name"], streams(in)[1]["codec_name"]) << codec;
        EXPECT_EQ(packets(out, "a:0"), packets(in, "a:0")) << codec;
    }
}

// Where the first audio stream's samples start and end, in seconds, as a
// player shows them (AAC's priming samples cut off).
void audio_span(const std::string &path, double *start, double *end) {
    std::string out = capture("ffmpeg -nostdin -v info -i '" + path +
                              "' -map 0:a:0 -af ashowinfo -f null - 2>&1 | grep -o 'pts_time:[0-9.]*\\|nb_samples:[0-9]*\\|rate:[0-9]*'");
    std::istringstream in(out);
    std::string item;
    double t = -1, first = -1, rate = 0;
    long n = 0;
    while (in >> item) {
        if (!item.compare(0, 9, "pts_time:")) t = atof(item.c_str() + 9);
        if (!item.compare(0, 11, "nb_samples:")) n = atol(item.c_str() + 11);
        if (!item.compare(0, 5, "rate:")) {
            rate = atof(item.c_str() + 5);
            if (first < 0) first = t;
        }
    }
    *start = first;
    *end = rate > 0 ? t + n / rate : -1;
}

// MP4 has no PCM and no settled FLAC: they are encoded to AAC, starting
// where the input's audio starts, as long as it.
TEST(VideoPipeline, AudioMp4CannotCarryIsEncodedToAac) {
    for (const char *codec : {"pcm_s16le", "flac"}) {
        std::string in = clip(std::string("mkv_") + codec + ".mkv",
                              std::string(lavfi_video()) +
                                  " -f lavfi -i sine=f=440:r=44100 -t 1 -c:v libx264 -c:a " +
                                  codec + " -shortest");
        std::string out = out_path("pcm");
        probe p;
        ASSERT_EQ(run(in, out, p), 0) << codec << ": " << err();
        auto st = streams(out), st_in = streams(in);
        ASSERT_EQ(st.size(), 2u) << codec;
        EXPECT_EQ(st[1]["codec_name"], "aac") << codec;
        EXPECT_EQ(st[1]["channels"], st_in[1]["channels"]) << codec;
        double s0 = 0, e0 = 0, s1 = 0, e1 = 0;
        audio_span(in, &s0, &e0);
        audio_span(out, &s1, &e1);
        EXPECT_NEAR(s1, s0, 0.001) << codec;  // in sync with the picture
        EXPECT_NEAR(e1, e0, 0.03) << codec;   // one AAC frame at most
    }
}

// An MPEG audio frame carries its own header: a stream may go from stereo at
// 44.1 kHz to mono at 22.05 kHz mid-way (joined recordings, broadcasts). The
// re-encode follows the change and keeps the samples of both parts.
TEST(VideoPipeline, AudioThatChangesItsLayoutAndRateIsEncodedWhole) {
    const std::string a = clip("mp2_stereo44.mp2", "-f lavfi -i sine=f=440:r=44100 -t 1 -ac 2 -c:a mp2");
    const std::string b = clip("mp2_mono22.mp2", "-f lavfi -i sine=f=660:r=22050 -t 1 -ac 1 -c:a mp2");
    const std::string in = clip("mp2_changes.ts", std::string(lavfi_video()) + " -i 'concat:" + a + "|" + b +
                                                      "' -t 2 -c:v libx264 -c:a copy");
    const std::string out = out_path("mp2");
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    auto st = streams(out);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1]["codec_name"], "aac");
    double s = 0, e = 0;
    audio_span(out, &s, &e);
    EXPECT_NEAR(e - s, 2.0, 0.15);  // both seconds, give or take the codecs' frames
}

// ---- frames ----

// The decoder holds frames back for reordering; the end of the input drains them.
TEST(VideoPipeline, BFrameInputLosesNoFrame) {
    std::string in = bframes_clip(), out = out_path("bf");
    int in_frames = decoded_frames(in);
    ASSERT_EQ(in_frames, 20);
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    EXPECT_EQ(p.calls.load(), in_frames);
    EXPECT_EQ(packets(out, "v:0"), in_frames);
    EXPECT_EQ(decoded_frames(out), in_frames);
}

// Frames of another size are scaled to the size found at setup (under ASan a
// larger frame converted into the smaller buffer would be caught).
TEST(VideoPipeline, SizeChangeMidStreamKeepsTheFirstSize) {
    struct {
        int w0, h0, w1, h1;
    } cases[] = {{320, 180, 640, 360}, {640, 360, 320, 180}};
    for (auto &c : cases) {
        std::string in = size_change_clip(c.w0, c.h0, c.w1, c.h1), out = out_path("sizes");
        probe p;
        ASSERT_EQ(run(in, out, p), 0) << c.w0 << "->" << c.w1 << ": " << err();
        EXPECT_EQ(p.calls.load(), 20);
        EXPECT_EQ(p.width, c.w0);
        EXPECT_EQ(p.height, c.h0);
        EXPECT_TRUE(p.size_constant);
        // No time stamps in: each frame gets its number, so all of them survive.
        EXPECT_EQ(decoded_frames(out), 20);
        auto st = streams(out);
        ASSERT_EQ(st.size(), 1u);
    }
}

TEST(VideoPipeline, PaintedColourIsWhatGetsEncoded) {
    std::string in = plain_clip(), out = out_path("paint");
    const uint8_t green[3] = {10, 200, 30};
    probe p;
    p.paint = green;
    ASSERT_EQ(run(in, out, p), 0) << err();
    std::string rgb = decode_rgb(out);
    ASSERT_EQ(rgb.size(), (size_t)320 * 180 * 3 * 20);
    double sum[3] = {0, 0, 0};
    for (size_t i = 0; i < rgb.size(); i++) sum[i % 3] += (uint8_t)rgb[i];
    double px = (double)rgb.size() / 3;
    EXPECT_NEAR(sum[0] / px, 10, 4);
    EXPECT_NEAR(sum[1] / px, 200, 4);
    EXPECT_NEAR(sum[2] / px, 30, 4);
}

TEST(VideoPipeline, DamagedPacketIsSkipped) {
    std::string good = clip("for_damage.ts", std::string(lavfi_video()) +
                                                 " -t 2 -c:v libx264 -bf 0 -g 5 -pix_fmt yuv420p");
    // Garbage over the middle of the stream, TS packet headers included.
    std::string in = derived("damaged.ts", good, [](std::string &d) {
        for (size_t i = d.size() / 2; i < d.size() / 2 + 3000; i++) d[i] = (char)(i * 37);
    });
    std::string out = out_path("damaged");
    probe p;
    ASSERT_EQ(run(in, out, p), 0) << err();
    EXPECT_GT(p.calls.load(), 10);
    EXPECT_EQ(decoded_frames(out), p.calls.load());
    EXPECT_TRUE(has_trailer(out));
}

// An MP4 cut short behind its index fails with the reason and leaves nothing,
// rather than give a shorter film as if it were whole.
TEST(VideoPipeline, TruncatedFileFailsAndLeavesNothing) {
    std::string whole = clip("faststart.mp4", std::string(lavfi_video()) +
                                                  " -t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p"
                                                  " -movflags +faststart");
    std::string in = derived("truncated.mp4", whole,
                             [](std::string &d) { d.resize(d.size() * 6 / 10); });
    std::string out = out_path("trunc");
    probe p;
    EXPECT_EQ(run(in, out, p), -1);
    EXPECT_TRUE(starts(err(), "the input is cut short: ")) << err();
    EXPECT_NE(err().find("of the 20 frames its index lists"), std::string::npos) << err();
    expect_nothing_left(out);
    // Cut before the index: the demuxer's reason.
    std::string head = derived("half_moov_last.mp4", plain_clip(),
                               [](std::string &d) { d.resize(d.size() / 2); });
    EXPECT_EQ(run(head, out, p), -1);
    EXPECT_TRUE(starts(err(), "cannot open input: " + head)) << err();
    EXPECT_NE(err().find("(FFmpeg: "), std::string::npos) << err();  // its log's explanation
    EXPECT_NE(err().find("moov atom not found"), std::string::npos) << err();
    expect_nothing_left(out);
}

// ---- failures ----

TEST(VideoPipeline, ProcessorFailureOnFirstFrameLeavesNoOutput) {
    std::string in = audio_clip(), out = out_path("fail0");
    probe p;
    p.fail_at = 0;
    EXPECT_EQ(run(in, out, p), -1);
    EXPECT_EQ(err(), "frame processing failed at frame 0: probe refused");
    EXPECT_EQ(p.calls.load(), 1);
    expect_nothing_left(out);
    EXPECT_EQ(S.progress.load(), 0);
}

TEST(VideoPipeline, CallbackFailureNamesTheFrame) {
    std::string in = plain_clip(), out = out_path("fail7");
    for (bool pipelined : {false, true}) {
        probe p;
        p.fail_at = 7;
        EXPECT_EQ(run(in, out, p, 0, pipelined), -1);
        EXPECT_EQ(err(), "frame processing failed at frame 7: probe refused");
        // The last value reached stays; pipelined, the writer may have reached
        // it after the processor's last look.
        if (pipelined) {
            EXPECT_GE(S.progress.load(), p.progress.back());
            EXPECT_LT(S.progress.load(), 100);
        } else {
            EXPECT_EQ(S.progress.load(), p.progress.back());
        }
    }
}

TEST(VideoPipeline, SetupFailures) {
    std::string dir = temp_dir("setup");
    std::string text = dir + "/notes.txt";
    write_file(text, "not a video at all\n");
    std::string audio_only = audio_only_clip();
    std::string unknown = derived("unknown_codec.avi",
                                  clip("mpeg4.avi", std::string(lavfi_video()) + " -t 1 -c:v mpeg4"),
                                  [](std::string &d) {
                                      for (size_t i; (i = d.find("FMP4")) != std::string::npos;)
                                          d.replace(i, 4, "ZZZZ");
                                  });
    // Raw video in AVI takes its size from the headers only; zero them.
    std::string no_size = derived(
        "zero_size.avi", clip("raw.avi", "-f lavfi -i testsrc2=s=32x18:r=10 -t 1 -c:v rawvideo -pix_fmt bgr24"),
        [](std::string &d) {
            size_t f = d.find("strf"), a = d.find("avih");
            memset(&d[f + 12], 0, 8);  // BITMAPINFOHEADER width, height
            memset(&d[a + 40], 0, 8);  // AVIMAINHEADER width, height
        });
    std::string missing_dir_out = dir + "/no/such/dir/out.mp4";
    struct {
        std::string in, out, msg;  // msg: how the message starts
    } cases[] = {
        {dir + "/missing.mp4", dir + "/o1.mp4",
         "cannot open input: " + dir + "/missing.mp4 (No such file or directory)"},
        {text, dir + "/o2.mp4", "cannot open input: " + text + " (Invalid data found when processing input)"},
        {audio_only, dir + "/o3.mp4", "no video stream in " + audio_only},
        {unknown, dir + "/o4.mp4", "no decoder for codec none"},
        {no_size, dir + "/o5.mp4", no_size + ": the video stream has no picture size"},
        {plain_clip(), dir + "/o6.webm", "unsupported video output name: " + dir + "/o6.webm"},
        {plain_clip(), missing_dir_out,
         "cannot create a file beside " + missing_dir_out + " (No such file or directory)"},
    };
    for (auto &c : cases) {
        probe p;
        EXPECT_EQ(run(c.in, c.out, p), -1) << c.msg;
        EXPECT_TRUE(starts(err(), c.msg)) << err();
        EXPECT_EQ(p.calls.load(), 0) << c.msg;
        expect_nothing_left(c.out);
    }
}

// ---- cancellation ----

TEST(VideoCancel, CallbackStopOnThirdFrame) {
    std::string in = plain_clip(), out = out_path("stop2");
    probe p;
    p.stop_at = 2;
    EXPECT_EQ(run(in, out, p), -2);
    EXPECT_EQ(err(), "cancelled");
    EXPECT_EQ(p.calls.load(), 3);
    expect_nothing_left(out);
    EXPECT_EQ(S.progress.load(), 0);
}

TEST(VideoCancel, FlagSetBeforeTheLoopReadsNoPacket) {
    std::string in = audio_clip(), out = out_path("pre");
    probe p;
    S.progress.store(0);
    S.cancel_requested.store(1);
    EXPECT_EQ(run_job(in, out, p), -2);
    EXPECT_EQ(err(), "cancelled");
    EXPECT_EQ(p.calls.load(), 0);
    expect_nothing_left(out);
    EXPECT_EQ(S.progress.load(), 0);
    S.cancel_requested.store(0);
}

TEST(VideoCancel, FromAnotherThreadMidRun) {
    std::string in = long_clip(), out = out_path("thread");
    probe p;
    p.sleep_ms = 2;
    S.cancel_requested.store(0);
    S.progress.store(0);
    int seen = 0;
    std::thread canceller([&] {
        while ((seen = zorvane_progress()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zorvane_cancel();
    });
    int rc = run_job(in, out, p);
    canceller.join();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err(), "cancelled");
    EXPECT_GT(p.calls.load(), 0);
    EXPECT_LT(p.calls.load(), 80);
    EXPECT_GE(zorvane_progress(), seen);
    EXPECT_LT(zorvane_progress(), 100);
    expect_nothing_left(out);
    S.cancel_requested.store(0);
}

// ---- progress ----

// 12 frames at 12 fps over 1 s: updates after the 5th (4/12 s) and the 10th
// (9/12 s) frame. The caller's value (-5 here) shows that nothing else writes it.
TEST(VideoProgress, WrittenEveryFifthFrameAndHundredAtTheEnd) {
    std::string in = clip("twelve.mp4", "-f lavfi -i testsrc2=s=320x180:r=12 -frames:v 12 "
                                        "-c:v libx264 -bf 0 -pix_fmt yuv420p");
    std::string out = out_path("p12");
    for (bool pipelined : {false, true}) {
        probe p;
        ASSERT_EQ(run(in, out, p, -5, pipelined), 0) << err();
        expect_progress(p.progress, {-5, -5, -5, -5, -5, 33, 33, 33, 33, 33, 75, 75}, pipelined);
        EXPECT_EQ(S.progress.load(), 100);
    }
}

TEST(VideoProgress, NoDurationNotWrittenUntilTheEnd) {
    std::string in = raw_segment(320, 180), out = out_path("nodur");
    probe p;
    ASSERT_EQ(run(in, out, p, -5), 0) << err();
    ASSERT_EQ(p.calls.load(), 10);
    for (int v : p.progress) EXPECT_EQ(v, -5);
    EXPECT_EQ(S.progress.load(), 100);
}

// Time stamps start at 11.4 s (MPEG-TS delay plus a 10 s offset) over 2 s.
TEST(VideoProgress, MeasuredFromTheStreamStart) {
    std::string in = clip("offset.ts", std::string(lavfi_video()) +
                                           " -t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p"
                                           " -output_ts_offset 10");
    std::string out = out_path("offset");
    probe p;
    ASSERT_EQ(run(in, out, p, -5, false), 0) << err();
    ASSERT_EQ(p.calls.load(), 20);
    // After frames 5, 10 and 15 (pts 0.4, 0.9, 1.4 s past the start) of 2 s.
    EXPECT_EQ(p.progress[5], 20);
    EXPECT_EQ(p.progress[10], 45);
    EXPECT_EQ(p.progress[15], 70);
    EXPECT_EQ(S.progress.load(), 100);
}

TEST(VideoProgress, PolledFromAnotherThreadRisesToHundred) {
    std::string in = long_clip(), out = out_path("poll");
    probe p;
    std::atomic<bool> done{false};
    std::vector<int> polled;
    S.cancel_requested.store(0);
    S.progress.store(0);
    std::thread poller([&] {
        while (!done.load()) {
            polled.push_back(zorvane_progress());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int rc = run_job(in, out, p);
    done.store(true);
    poller.join();
    ASSERT_EQ(rc, 0) << err();
    EXPECT_EQ(zorvane_progress(), 100);
    ASSERT_FALSE(polled.empty());
    for (size_t i = 1; i < polled.size(); i++) {
        EXPECT_LE(polled[i - 1], polled[i]);
        EXPECT_LE(polled[i], 100);
    }
}

// ---- timing, shape and the output file ----

TEST(VideoTiming, RateAspectAndDurationFollowTheInput) {
    struct {
        const char *name, *args, *rate, *sar;
        int frames;
        double seconds;
    } cases[] = {
        {"ntsc.mp4", "-f lavfi -i testsrc2=s=320x180:r=24000/1001 -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p",
         "24000/1001", "1:1", 24, 24 * 1001 / 24000.0},
        {"sixty.mp4", "-f lavfi -i testsrc2=s=320x180:r=60 -t 0.5 -c:v libx264 -bf 0 -pix_fmt yuv420p",
         "60/1", "1:1", 30, 0.5},
        {"anamorphic.mp4",
         "-f lavfi -i testsrc2=s=320x180:r=10 -t 1 -vf setsar=4/3 -c:v libx264 -bf 0 -pix_fmt yuv420p",
         "10/1", "4:3", 10, 1.0},
        // Raw H.264 carries no time stamps: each frame is timed from the rate.
        {"raw25.h264", "-f lavfi -i testsrc2=s=320x180:r=25 -t 1 -c:v libx264 -bf 0 -pix_fmt yuv420p",
         "25/1", "1:1", 25, 1.0},
    };
    for (const auto &c : cases) {
        std::string in = clip(c.name, c.args), out = out_path("timing", (std::string(c.name) + ".mp4").c_str());
        probe p;
        ASSERT_EQ(run(in, out, p), 0) << c.name << ": " << err();
        auto st = streams(out);
        ASSERT_FALSE(st.empty()) << c.name;
        EXPECT_EQ(st[0]["avg_frame_rate"], c.rate) << c.name;
        EXPECT_EQ(st[0]["sample_aspect_ratio"], c.sar) << c.name;
        EXPECT_EQ(decoded_frames(out), c.frames) << c.name;
        EXPECT_NEAR(atof(st[0]["duration"].c_str()), c.seconds, c.seconds / c.frames) << c.name;
    }
}

// A failed or cancelled job leaves the output path as it was: an earlier file
// keeps its bytes, and no temporary file stays beside it.
TEST(VideoOutput, FailureOrCancelLeavesTheEarlierFile) {
    for (int stop : {0, 1}) {
        std::string dir = temp_dir("keep"), out = dir + "/out.mp4";
        write_file(out, "an earlier result");
        probe p;
        (stop ? p.stop_at : p.fail_at) = 3;
        EXPECT_EQ(run(plain_clip(), out, p), stop ? -2 : -1);
        EXPECT_EQ(read_file(out), "an earlier result");
        EXPECT_EQ(dir_names(dir), std::vector<std::string>{"out.mp4"});
    }
    // Success replaces it whole, with the usual file mode.
    std::string dir = temp_dir("replace"), out = dir + "/out.mp4";
    write_file(out, "an earlier result");
    probe p;
    ASSERT_EQ(run(plain_clip(), out, p), 0) << err();
    EXPECT_EQ(decoded_frames(out), 20);
    EXPECT_EQ(dir_names(dir), std::vector<std::string>{"out.mp4"});
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The tool sizes its malloc arenas from the largest picture of its video
// inputs, read before any network is loaded.
TEST(VideoPixels, FromTheHeaderOrTheFirstPackets) {
    using namespace vclip;
    const std::string big = clip("pixels_2560x1440.mp4", std::string(lavfi_video(2560, 1440)) +
                                                            " -t 0.2 -c:v libx264 -preset ultrafast");
    const std::string ts = clip("pixels.ts", std::string(lavfi_video(640, 360)) + " -t 0.5 -c:v libx264");
    const std::string sound = clip("pixels_sound.m4a", "-f lavfi -i sine=f=440:r=44100 -t 0.5 -c:a aac");
    const struct {
        std::string path;
        int64_t pixels;
    } cases[] = {{plain_clip(), 320 * 180},
                 {big, 2560 * 1440},
                 {ts, 640 * 360},
                 {sound, 0},
                 {clip_dir() + "/no_such_file.mp4", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(zv_video_pixels(c.path.c_str()), c.pixels);
    }
    // Below the size, glibc's default stays (the limit would be the process's for good).
    EXPECT_EQ(zv_share_malloc_arenas(ZV_SHARED_ARENA_PIXELS - 1), 0);
}
