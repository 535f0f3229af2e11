// Untrusted videos and full disks: sizes above the limits are refused before
// any frame buffer exists, and a write that fails anywhere (header, frames,
// index) fails the job with the system's reason and leaves the output path
// as it was, with no temporary file beside it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <string>

#include "video_clips.h"
#include "zv_internal.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vclip;

namespace {

const int quiet_ffmpeg = (av_log_set_level(AV_LOG_QUIET), 0);

struct outcome {
    int rc = 0;
    std::string err;
};

outcome run(const std::string &in, const std::string &out, const zv_options &opt = zv_options{}) {
    char msg[1024] = {0};
    outcome o;
    o.rc = zv_run_video(in.c_str(), out.c_str(), zv_passthrough_processor(), opt, zv_job_control{}, nullptr,
                        msg, sizeof msg);
    o.err = msg;
    return o;
}

// The job in a child process whose files may not grow past `limit` bytes
// (SIGXFSZ ignored, so a write fails with EFBIG as on a full disk).
outcome run_limited(const std::string &in, const std::string &out, rlim_t limit) {
    int fds[2];
    if (pipe(fds) != 0) return {-9, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        const outcome o = run(in, out);
        const std::string msg = std::to_string(o.rc) + "|" + o.err;
        ssize_t n = write(fds[1], msg.data(), msg.size());
        (void)n;
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const size_t bar = text.find('|');
    if (!WIFEXITED(status) || bar == std::string::npos) return {-9, "child died: " + text};
    return {atoi(text.c_str()), text.substr(bar + 1)};
}

std::string audio_clip_for(const char *ext) {
    return clip(std::string("limits_noise2") + ext,
                "-f lavfi -i testsrc2=s=320x180:r=10,noise=alls=20:allf=t -f lavfi -i sine=f=440:r=44100"
                " -t 2 -c:v libx264 -bf 0"
                                             " -pix_fmt yuv420p -c:a aac -shortest");
}

}  // namespace

// Each container fails at its header, in the middle of its data (where
// Matroska may still hold its cluster), and at its index (the last bytes
// written), at limits found from a full run.
TEST(VideoWriteFailure, EveryStageFailsWithTheSystemsReason) {
    for (const char *ext : {".mp4", ".mkv"}) {
        const std::string in = audio_clip_for(".mp4");
        const std::string dir = temp_dir("fsize");
        const std::string whole = dir + "/whole" + ext;
        ASSERT_EQ(run(in, whole).rc, 0);
        const off_t size = (off_t)read_file(whole).size();
        ASSERT_GT(size, 150000) << ext;  // several times the writer's buffer
        struct {
            rlim_t limit;
            const char *stage;  // what the message names
        } cases[] = {{16, "header"}, {(rlim_t)size / 2, "writing the output"},
                     {(rlim_t)size - 64, "index"}};
        for (auto &c : cases) {
            const std::string out = dir + "/out" + ext;
            write_file(out, "the earlier file");
            const outcome o = run_limited(in, out, c.limit);
            EXPECT_EQ(o.rc, -1) << ext << " at " << c.limit << ": " << o.err;
            EXPECT_NE(o.err.find("File too large"), std::string::npos) << ext << " at " << c.limit << ": " << o.err;
            EXPECT_NE(o.err.find(c.stage), std::string::npos) << ext << " at " << c.limit << ": " << o.err;
            EXPECT_EQ(read_file(out), "the earlier file") << ext << " at " << c.limit;
            for (const std::string &n : dir_names(dir)) EXPECT_EQ(n.find(".zv-"), std::string::npos) << n;
        }
    }
}

// Sizes are checked from the stream's headers, before the decoder or any
// frame buffer is set up; a raised limit lets the same file through.
TEST(VideoLimits, SizeAboveTheLimitsIsRefusedBeforeDecoding) {
    const std::string in = plain_clip();  // 320 x 180
    const std::string dir = temp_dir("limits");
    struct {
        int32_t side;
        int64_t pixels;
        bool ok;
    } cases[] = {{319, 1 << 20, false}, {4096, 320 * 180 - 1, false}, {320, 320 * 180, true}};
    for (auto &c : cases) {
        zv_options opt;
        opt.max_side = c.side;
        opt.max_pixels = c.pixels;
        const std::string out = dir + "/out.mp4";
        const outcome o = run(in, out, opt);
        if (c.ok) {
            EXPECT_EQ(o.rc, 0) << o.err;
            continue;
        }
        EXPECT_EQ(o.rc, -1);
        const std::string want = in + ": video size 320x180 is above the limit (" + std::to_string(c.side) +
                                 " a side, " + std::to_string(c.pixels) + " pixels)";
        EXPECT_EQ(o.err, want);
        EXPECT_FALSE(exists(out));
    }
}

// A raw AVI whose headers claim 16000 x 12000 (192 megapixels; FFmpeg's own
// check stops larger claims) is refused under the default limits.
TEST(VideoLimits, HugeDeclaredSizeIsRefused) {
    const std::string huge = derived(
        "huge_size.avi", clip("raw.avi", "-f lavfi -i testsrc2=s=32x18:r=10 -t 1 -c:v rawvideo -pix_fmt bgr24"),
        [](std::string &d) {
            const int32_t w = 16000, h = 12000;
            for (size_t at : {d.find("strf") + 12, d.find("avih") + 40}) {
                memcpy(&d[at], &w, 4);
                memcpy(&d[at + 4], &h, 4);
            }
        });
    const outcome o = run(huge, temp_dir("limits") + "/out.mp4");
    EXPECT_EQ(o.rc, -1);
    EXPECT_NE(o.err.find("video size 16000x12000 is above the limit (16384 a side, 128000000 pixels)"), std::string::npos) << o.err;
}
