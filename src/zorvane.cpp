// zorvane.cpp - the library interface: the engine state, the options, the
// error convention, the per-frame core and the job entry points.
//
// Every exported function lives here. Jobs check that both networks are loaded,
// call into the subsystems with `errbuf` (or a local buffer) for messages, and
// clear `errbuf` when they succeed. No C++ exception leaves this file: the
// subsystems below do not throw (they use malloc and status codes).
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <sys/stat.h>

#include "image.h"
#include "zv_internal.h"

zv_state S;
char errbuf[2048];

static char jsonbuf[1048576];

static const char *const k_not_ready = "not initialized — call zorvane_init first";

void zv_state_reset(zv_state *s) {
    memset(s->model_dir, 0, sizeof s->model_dir);
    memset(&s->det, 0, sizeof s->det);
    memset(&s->lama, 0, sizeof s->lama);
    s->det_ready = 0;
    s->lama_ready = 0;
    s->threshold = 0.0f;
    s->inpaint_radius = 0;
    memset(s->device, 0, sizeof s->device);
    s->progress.store(0);
    s->cancel_requested.store(0);
    s->video_running = 0;
}

void zv_format(char *buf, size_t size, const char *fmt, ...) {
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

void zv_set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errbuf, sizeof errbuf, fmt, ap);
    va_end(ap);
}

static bool engine_ready() { return S.det_ready == 1 && S.lama_ready == 1; }

// ---- lifecycle ----------------------------------------------------------------

extern "C" ZORVANE_API int zorvane_init(const char *model_dir) {
    if (!model_dir) {
        zv_set_error("model_dir is NULL");
        return -1;
    }
    char det_path[2048], lama_path[2048];
    int n = snprintf(det_path, sizeof det_path, "%s/%s", model_dir, "ch_PP-OCRv4_det_infer.onnx");
    if (n < 0 || n > 2047) {
        zv_set_error("model_dir path too long");
        return -1;
    }
    n = snprintf(lama_path, sizeof lama_path, "%s/%s", model_dir, "lama_fp32.onnx");
    if (n < 0 || n > 2047) {
        zv_set_error("model_dir path too long");
        return -1;
    }

    // Both paths are valid: only now give back what an earlier init loaded,
    // so a call refused above leaves a ready engine ready.
    if (S.det_ready) ort_session_destroy(&S.det);
    if (S.lama_ready) ort_session_destroy(&S.lama);
    zv_state_reset(&S);

    snprintf(S.model_dir, sizeof S.model_dir, "%s", model_dir);
    snprintf(S.device, sizeof S.device, "%s", "cpu");
    S.threshold = 0.3f;
    S.inpaint_radius = 5;

    char msg[1024] = {0};
    if (ort_session_create(det_path, &S.det, msg, sizeof msg) != 0) {
        zv_set_error("load det model failed: %s", msg);
        return -1;
    }
    S.det_ready = 1;
    if (ort_session_create(lama_path, &S.lama, msg, sizeof msg) != 0) {
        zv_set_error("load lama model failed: %s", msg);
        ort_session_destroy(&S.det);
        S.det_ready = 0;
        return -1;
    }
    S.lama_ready = 1;
    errbuf[0] = 0;
    return 0;
}

extern "C" ZORVANE_API void zorvane_cleanup(void) {
    if (S.det_ready) ort_session_destroy(&S.det);
    if (S.lama_ready) ort_session_destroy(&S.lama);
    zv_state_reset(&S);
}

// Reads the whole text as a number with the process's numeric locale.
static bool parse_float(const char *s, float *out) {
    char *end = nullptr;
    errno = 0;
    float v = strtof(s, &end);
    if (end == s && *s != 0) return false;  // not a number at all
    if (*end != 0) return false;
    *out = v;  // "" reads as 0; overflow saturates to +-HUGE_VALF
    return true;
}

static bool parse_int(const char *s, long *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s && *s != 0) return false;
    if (*end != 0) return false;
    *out = v;  // saturates to LONG_MIN/LONG_MAX
    return true;
}

extern "C" ZORVANE_API int zorvane_set_option(const char *name, const char *value) {
    if (!name || !value) {
        zv_set_error("set_option: NULL arg");
        return -1;
    }
    if (strcmp(name, "device") == 0) {
        if (strcmp(value, "cpu") != 0 && strcmp(value, "cuda") != 0) {
            zv_set_error("device must be cpu or cuda");
            return -1;
        }
        snprintf(S.device, sizeof S.device, "%s", "cpu");  // inference always runs on the CPU
        return 0;
    }
    if (strcmp(name, "threshold") == 0) {
        float v = 0;
        // NaN fails both comparisons; infinities fall outside the range.
        if (!parse_float(value, &v) || !(v > 0.0f && v < 1.0f)) {
            zv_set_error("threshold must be in (0,1)");
            return -1;
        }
        S.threshold = v;
        return 0;
    }
    if (strcmp(name, "inpaint_radius") == 0) {
        long v = 0;
        if (!parse_int(value, &v) || v < 0 || v > 128) {
            zv_set_error("inpaint_radius must be 0..128");
            return -1;
        }
        S.inpaint_radius = static_cast<int32_t>(v);
        return 0;
    }
    zv_set_error("unknown option: %s", name);
    return -1;
}

extern "C" ZORVANE_API int zorvane_progress(void) { return S.progress.load(); }

extern "C" ZORVANE_API int zorvane_cancel(void) {
    S.cancel_requested.store(1);
    return 0;
}

extern "C" ZORVANE_API const char *zorvane_last_error(void) {
    return errbuf[0] ? errbuf : "no error";
}

// ---- detection ----------------------------------------------------------------

// Appends one box element. The number is always printed with a '.' decimal
// point: a C locale is installed for this thread only, so the host's locale
// (shared with its other threads) is never changed.
static int format_box(char *dst, size_t room, const char *sep, const zv_box *b) {
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    locale_t old = c_locale ? uselocale(c_locale) : (locale_t)0;
    int n = snprintf(dst, room, "%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"conf\":%.3f}", sep, b->x,
                     b->y, b->w, b->h, (double)b->conf);
    if (c_locale) uselocale(old);
    return n;
}

extern "C" ZORVANE_API const char *zorvane_detect(const char *image_path) {
    if (!engine_ready()) {
        zv_set_error("%s", k_not_ready);
        return nullptr;
    }
    if (!image_path) {
        zv_set_error("detect: NULL path");
        return nullptr;
    }
    zv_image img;
    if (zv_load_image(image_path, zv_image_limits{}, &img, errbuf, sizeof errbuf) != 0)
        return nullptr;
    zv_detection det = {};
    int rc = zv_detect_run(img.frame_rgb(0), img.width, img.height, &det, errbuf, sizeof errbuf);
    if (rc != 0) {
        zv_detection_free(&det);
        return nullptr;
    }
    const size_t cap = sizeof jsonbuf;
    size_t pos = 0;
    jsonbuf[pos++] = '[';
    for (int i = 0; i < det.count; i++) {
        if (i > 0 && pos > cap - 129) break;
        int n = format_box(jsonbuf + pos, cap - pos, i ? "," : "", &det.boxes[i]);
        if (n > 0) pos += ((size_t)n < cap - pos) ? (size_t)n : cap - pos - 1;
    }
    snprintf(jsonbuf + pos, cap - pos, "]");
    zv_detection_free(&det);
    errbuf[0] = 0;
    return jsonbuf;
}

// ---- frames and images --------------------------------------------------------

int zv_process_frame_rgb(uint8_t *rgb, int width, int height, int band_y0, int band_y1) {
    char msg[512] = {0};
    zv_detection det = {};
    if (zv_detect_run(rgb, width, height, &det, msg, sizeof msg) != 0) {
        zv_set_error("detect: %s", msg);
        zv_detection_free(&det);
        return -1;
    }
    if (det.count > 0) zv_inpaint_frame(rgb, width, height, &det, band_y0, band_y1);
    zv_detection_free(&det);
    return 0;
}

extern "C" ZORVANE_API int zorvane_process_image(const char *input_path, const char *output_path) {
    if (!engine_ready()) {
        zv_set_error("%s", k_not_ready);
        return -1;
    }
    if (!input_path || !output_path) {
        zv_set_error("process_image: NULL path");
        return -1;
    }
    if (zv_check_output_name(output_path, errbuf, sizeof errbuf) != 0) return -1;
    zv_image img;
    if (zv_load_image(input_path, zv_image_limits{}, &img, errbuf, sizeof errbuf) != 0) return -1;
    if (zv_check_save(output_path, img, errbuf, sizeof errbuf) != 0) return -1;
    for (int f = 0; f < img.frames; f++)
        if (zv_process_frame_rgb(img.frame_rgb(f), img.width, img.height, 0, 0) != 0) return -1;
    if (zv_save_image(output_path, img, errbuf, sizeof errbuf) != 0) return -1;
    errbuf[0] = 0;
    return 0;
}

// ---- videos -------------------------------------------------------------------

void zv_band_rows(const zv_band *band, int height, int *y0, int *y1) {
    if (band->y_end_pct <= 0) {
        *y0 = 0;
        *y1 = 0;
        return;
    }
    *y0 = (int)((int64_t)band->y_start_pct * height / 100);
    *y1 = (int)((int64_t)band->y_end_pct * height / 100);
}

int frame_cb(uint8_t *rgb, int width, int height, void *user) {
    int y0 = 0, y1 = 0;
    zv_band_rows(static_cast<const zv_band *>(user), height, &y0, &y1);
    return zv_process_frame_rgb(rgb, width, height, y0, y1);
}

int run_video(const char *input_path, const char *output_path, int y_start_pct, int y_end_pct) {
    if (!engine_ready()) {
        zv_set_error("%s", k_not_ready);
        return -1;
    }
    if (!input_path || !output_path) {
        zv_set_error("process_video: NULL path");
        return -1;
    }
    // Writing the MP4 over its own input would destroy it before it is read.
    // Compare files, not names: other spellings and links name the same inode.
    struct stat st_in, st_out;
    if (stat(output_path, &st_out) == 0 && stat(input_path, &st_in) == 0 &&
        st_in.st_dev == st_out.st_dev && st_in.st_ino == st_out.st_ino) {
        zv_set_error("output file is the input file");
        return -1;
    }
    S.cancel_requested.store(0);
    S.progress.store(0);
    S.video_running = 1;
    zv_band band = {y_start_pct, y_end_pct};
    int rc = zv_process_video_pct(input_path, output_path, frame_cb, &band);
    S.video_running = 0;
    if (rc == -2) {
        zv_set_error("cancelled by zorvane_cancel()");
        return -2;
    }
    if (rc != 0) return -1;
    errbuf[0] = 0;
    return 0;
}

extern "C" ZORVANE_API int zorvane_process_video(const char *input_path, const char *output_path) {
    return run_video(input_path, output_path, 0, 0);
}

extern "C" ZORVANE_API int zorvane_process_video_region(const char *input_path,
                                                       const char *output_path, int y_start_pct,
                                                       int y_end_pct) {
    if (!(0 <= y_start_pct && y_start_pct < y_end_pct && y_end_pct <= 100)) {
        zv_set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
        return -1;
    }
    return run_video(input_path, output_path, y_start_pct, y_end_pct);
}
