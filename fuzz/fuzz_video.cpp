// fuzz_video.cpp - opening a video and decoding its first frames through the
// library's own reader (the video job with a processor that only reads). The input is handed over as a file (an in-memory
// one), as a user's file would be; the per-frame callback reads every byte of
// each frame it gets and stops the run after a few frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "video.h"

namespace {

const int k_frames = 3;
char g_input[64];
char g_output[128];
int g_fd = -1;

// Reads every byte of each frame it gets; cancels the job after a few.
struct reading_state {
    int frames = 0;
    unsigned sum = 0;
};

int read_push(void *self, zv_frame &&f, const zv_frame_sink &, char *, size_t) {
    reading_state *st = static_cast<reading_state *>(self);
    if (f.width <= 0 || f.height <= 0 || f.stride < (size_t)f.width * 3 || !f.rgb) abort();
    unsigned s = 0;
    for (int y = 0; y < f.height; y++)
        for (size_t x = 0; x < (size_t)f.width * 3; x++) s += f.rgb.get()[(size_t)y * f.stride + x];
    st->sum += s;
    return ++st->frames >= k_frames ? ZV_CANCELLED : ZV_OK;
}
int read_finish(void *, const zv_frame_sink &, char *, size_t) { return ZV_OK; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    g_fd = memfd_create("fuzz_video_input", 0);
    if (g_fd < 0) abort();
    snprintf(g_input, sizeof g_input, "/proc/self/fd/%d", g_fd);
    const char *tmp = getenv("TMPDIR");
    snprintf(g_output, sizeof g_output, "%s/fuzz_video_%d.mp4", tmp ? tmp : "/tmp", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != (ssize_t)size) abort();
    reading_state st;
    const zv_processor p{read_push, read_finish, &st};
    char err[ZV_ERR_SIZE];
    const int rc = zv_run_video(g_input, g_output, p, zv_job_control{}, err, sizeof err);
    // A failed or cancelled job leaves nothing at the output path.
    if (rc != ZV_OK && access(g_output, F_OK) == 0) abort();
    unlink(g_output);
    return 0;
}
