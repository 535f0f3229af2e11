// bench_schedule - how often the temporal video job runs the detector.
//
//   bench_schedule IN OUT MODEL_DIR [EVERY ...]
//
// Cleans IN into OUT with the temporal processor once for each detection
// step given (default: the library's default step, then 1 = every frame) and
// prints one line per run: the step, the detector runs and the wall seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "temporal.h"
#include "zv_internal.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_schedule IN OUT MODEL_DIR [EVERY ...]\n");
        return 2;
    }
    if (zorvane_init(argv[3]) != 0) {
        fprintf(stderr, "init: %s\n", zorvane_last_error());
        return 1;
    }
    std::vector<int> steps;
    for (int i = 4; i < argc; i++) steps.push_back(atoi(argv[i]));
    if (steps.empty()) steps = {ZV_DEFAULT_DETECT_EVERY, 1};
    for (int every : steps) {
        S.opt.detect_every = every;
        const zv_frame_ctx ctx{&S.nets[ZV_ROLE_DETECT], &S.nets[ZV_ROLE_FILL], nullptr, &S.opt};
        char err[ZV_ERR_SIZE] = "";
        zv_temporal_job *job = zv_temporal_job_create(ctx, zv_band{}, err, sizeof err);
        if (!job) {
            fprintf(stderr, "job: %s\n", err);
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = zv_run_video(argv[1], argv[2], zv_temporal_processor(job), zv_job_control{},
                                    err, sizeof err);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t runs = zv_temporal_job_detections(job);
        zv_temporal_job_destroy(job);
        if (rc != 0) {
            fprintf(stderr, "run: %s\n", err);
            return 1;
        }
        printf("every=%d detections=%lld wall=%.2f\n", every, (long long)runs, wall);
        fflush(stdout);
    }
    zorvane_cleanup();
    return 0;
}
