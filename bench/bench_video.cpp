// Timings of the video pipeline for bench/video_bench.sh, one run per call:
//
//   bench_video passthrough IN OUT [PIPE]     the job with a processor that does nothing
//   bench_video full IN OUT MODEL_DIR [PIPE [INTRA SPIN]]
//                                             the video job's default (temporal) processor,
//                                             the networks' runs on INTRA threads, spinning or not
//   bench_video stages IN OUT MODEL_DIR       per-frame detection and inpainting timed apart
//   bench_video decode IN                     demux + decode + conversion to RGB24 only
//
// PIPE is 1 (default: stages on threads of their own) or 0 (one after the
// other). Each prints one line of key=value pairs: wall and cpu seconds,
// frames, peak RSS in MB, the busy seconds of the job's reader, processor
// and writer, and for `stages` the seconds spent in detection and in
// inpainting.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "malloc_arenas.h"
#include "temporal.h"
#include "zv_internal.h"

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1e-6 * (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

struct counters {
    int frames = 0;
    double detect_s = 0, inpaint_s = 0;
    int boxes = 0;
};

int count_push(void *user, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    static_cast<counters *>(user)->frames++;
    return out.put(out.self, std::move(f), err, errsz);
}

// The frame core's steps with a clock around detection and around mask + fill.
int stages_push(void *user, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    counters *c = static_cast<counters *>(user);
    c->frames++;
    const zv_frame_ctx ctx{&S.nets[ZV_ROLE_DETECT], &S.nets[ZV_ROLE_FILL], nullptr, &S.opt};
    zv_detection det = {};
    double t0 = now();
    int rc = zv_detect_frame(ctx, f.rgb.get(), f.width, f.height, f.stride, zv_rows{}, &det, err, errsz);
    double t1 = now();
    if (rc == 0 && det.count > 0) {
        std::vector<uint8_t> mask((size_t)f.width * f.height);
        rc = zv_mask_frame(ctx, f.rgb.get(), f.width, f.height, f.stride, det, zv_rows{}, mask.data(),
                           err, errsz);
        if (rc == 0) rc = zv_fill_frame(ctx, f.rgb.get(), f.width, f.height, f.stride, mask.data(), zv_rows{}, err,
                                        errsz);
    }
    double t2 = now();
    c->detect_s += t1 - t0;
    c->inpaint_s += t2 - t1;
    c->boxes += det.count;
    zv_detection_free(&det);
    if (rc != 0) return -1;
    return out.put(out.self, std::move(f), err, errsz);
}

int no_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

zv_video_stats g_stats;

int run_with(const char *in, const char *out, zv_processor p) {
    char msg[1024] = {0};
    const zv_job_control ctl{&S.progress, &S.cancel_requested, &g_stats};
    const int rc = zv_run_video(in, out, p, S.opt, ctl, nullptr, msg, sizeof msg);
    if (rc != 0) fprintf(stderr, "%s\n", msg);
    return rc;
}

// What zorvane_process_video runs, with the job's timings kept.
int full_job(const char *in, const char *out) {
    char msg[1024] = {0};
    const zv_frame_ctx ctx{&S.nets[ZV_ROLE_DETECT], &S.nets[ZV_ROLE_FILL], nullptr, &S.opt};
    zv_temporal_job *job = zv_temporal_job_create(ctx, zv_band{}, msg, sizeof msg);
    if (!job) {
        fprintf(stderr, "%s\n", msg);
        return -1;
    }
    const int rc = run_with(in, out, zv_temporal_processor(job));
    zv_temporal_job_destroy(job);
    return rc;
}

// Reloads the detection and fill networks with other thread settings.
int reload_nets(const char *dir, int intra, int spin) {
    const zv_net_threads t{intra, spin};
    char msg[1024] = {0};
    for (zv_role r : {ZV_ROLE_DETECT, ZV_ROLE_FILL}) {
        const std::string path = std::string(dir) + "/" + zv_roles[r].file;
        if (zv_net_load(path.c_str(), &S.nets[r], t, msg, sizeof msg) != 0) {
            fprintf(stderr, "%s\n", msg);
            return -1;
        }
    }
    return 0;
}

double peak_rss_mb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

// The pipeline's decoding half: every frame of the first video stream to RGB24.
int decode_only(const char *path, counters *c) {
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path, nullptr, nullptr) != 0) return -1;
    int rc = -1;
    AVCodecContext *dc = nullptr;
    AVFrame *f = av_frame_alloc();
    AVPacket *p = av_packet_alloc();
    SwsContext *sws = nullptr;
    uint8_t *rgb = nullptr;
    int vi = -1;
    if (avformat_find_stream_info(ic, nullptr) >= 0)
        vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi >= 0) {
        const AVCodec *dec = avcodec_find_decoder(ic->streams[vi]->codecpar->codec_id);
        dc = avcodec_alloc_context3(dec);
        if (dc && avcodec_parameters_to_context(dc, ic->streams[vi]->codecpar) == 0 &&
            avcodec_open2(dc, dec, nullptr) == 0) {
            rgb = static_cast<uint8_t *>(malloc((size_t)dc->width * dc->height * 3));
            uint8_t *planes[4] = {rgb};
            int strides[4] = {dc->width * 3};
            auto drain = [&] {
                while (avcodec_receive_frame(dc, f) == 0) {
                    sws = sws_getCachedContext(sws, f->width, f->height, (AVPixelFormat)f->format,
                                               dc->width, dc->height, AV_PIX_FMT_RGB24,
                                               SWS_BILINEAR, nullptr, nullptr, nullptr);
                    sws_scale(sws, f->data, f->linesize, 0, f->height, planes, strides);
                    c->frames++;
                }
            };
            while (av_read_frame(ic, p) >= 0) {
                if (p->stream_index == vi && avcodec_send_packet(dc, p) >= 0) drain();
                av_packet_unref(p);
            }
            avcodec_send_packet(dc, nullptr);
            drain();
            rc = 0;
        }
    }
    free(rgb);
    sws_freeContext(sws);
    av_packet_free(&p);
    av_frame_free(&f);
    avcodec_free_context(&dc);
    avformat_close_input(&ic);
    return rc;
}

int usage() {
    fprintf(stderr,
            "usage: bench_video passthrough IN OUT [PIPE] | full IN OUT MODEL_DIR [PIPE] |"
            " stages IN OUT MODEL_DIR | decode IN\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    av_log_set_level(AV_LOG_ERROR);
    const char *mode = argv[1];
    counters c;
    int rc = 0;
    double t0 = 0, cpu0 = 0;
    auto start = [&] {
        t0 = now();
        cpu0 = cpu_seconds();
    };
    if (!strcmp(mode, "decode")) {
        start();
        rc = decode_only(argv[2], &c);
    } else if (!strcmp(mode, "passthrough") && (argc == 4 || argc == 5)) {
        S.opt.pipeline = argc == 4 || strcmp(argv[4], "0") != 0;
        start();
        rc = run_with(argv[2], argv[3], zv_processor{count_push, no_finish, &c});
    } else if ((!strcmp(mode, "full") && argc >= 5 && argc <= 8 && argc != 7) ||
               (!strcmp(mode, "stages") && argc == 5)) {
        zv_share_malloc_arenas(zv_video_pixels(argv[2]));  // as the tool does
        if (zorvane_init(argv[4]) != 0) {
            fprintf(stderr, "init: %s\n", zorvane_last_error());
            return 1;
        }
        S.opt.pipeline = argc == 5 || strcmp(argv[5], "0") != 0;
        // "Before" is the job as it was: one stage at a time, the detector on every frame.
        if (!S.opt.pipeline) S.opt.detect_every = 1;
        if (argc == 8 && reload_nets(argv[4], atoi(argv[6]), atoi(argv[7])) != 0) return 1;
        start();
        if (!strcmp(mode, "full"))
            rc = full_job(argv[2], argv[3]);
        else
            rc = run_with(argv[2], argv[3], zv_processor{stages_push, no_finish, &c});
    } else {
        return usage();
    }
    double wall = now() - t0, cpu = cpu_seconds() - cpu0;
    if (rc != 0) {
        fprintf(stderr, "%s failed: %s\n", mode, zorvane_last_error());
        return 1;
    }
    if (g_stats.frames) c.frames = (int)g_stats.frames;
    printf("wall=%.3f cpu=%.3f frames=%d rss_mb=%.0f read=%.3f process=%.3f write=%.3f detect=%.3f "
           "inpaint=%.3f boxes=%d\n",
           wall, cpu, c.frames, peak_rss_mb(), g_stats.read_s, g_stats.process_s, g_stats.write_s,
           c.detect_s, c.inpaint_s, c.boxes);
    zorvane_cleanup();
    return 0;
}
