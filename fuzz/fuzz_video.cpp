// fuzz_video.cpp - opening a video and decoding its first frames through the
// library's own pipeline. The input is handed over as a file (an in-memory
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

#include "zv_internal.h"

namespace {

const int k_frames = 3;
char g_input[64];
char g_output[128];

struct run_state {
    int frames;
    unsigned sum;
};

int read_frame(uint8_t *rgb, int width, int height, void *user) {
    run_state *st = static_cast<run_state *>(user);
    const size_t n = (size_t)width * height * 3;
    unsigned s = 0;
    for (size_t i = 0; i < n; i++) s += rgb[i];
    st->sum += s;
    return ++st->frames >= k_frames ? -2 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    const int fd = memfd_create("fuzz_video_input", 0);
    if (fd < 0) abort();
    snprintf(g_input, sizeof g_input, "/proc/self/fd/%d", fd);
    const char *tmp = getenv("TMPDIR");
    snprintf(g_output, sizeof g_output, "%s/fuzz_video_%d.mp4", tmp ? tmp : "/tmp", (int)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int fd = atoi(g_input + sizeof "/proc/self/fd/" - 1);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) abort();
    run_state st{0, 0};
    S.cancel_requested.store(0);
    zv_process_video_pct(g_input, g_output, read_frame, &st);
    unlink(g_output);
    return 0;
}
