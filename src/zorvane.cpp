// zorvane.cpp - the library interface: the engine state, the options, the
// error convention and every exported function.
//
// This is the only file that reads or writes the engine state and the last
// error. Everything below it (frame core, detection, inpainting, model
// runtime, image files, the video job) gets its networks, options and an
// error buffer as arguments. No C++ exception leaves this file.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <locale.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>

#include "engine.h"
#include "frame.h"
#include "image.h"
#include "recognize.h"
#include "subtitles.h"
#include "temporal.h"
#include "video.h"
#include "zorvane.h"

// Turns plain C calls into jobs on one process-wide engine. A job claims the engine, checks that
// the required networks are loaded, checks its arguments, and passes networks, options and an
// error buffer to the layers below. Failures leave their reason in a per-thread buffer, and
// returned texts also live in per-thread strings. Initialization has to succeed before any job,
// and it resets the options, so options are set after it. Progress and the cancel flag are used
// without the claim, so another thread can poll or stop a running job. A stream holds the claim
// from open to close.
zv_engine S;
// Belongs to the thread whose call failed; another thread asking for the last error sees its own
// buffer. Many lower functions write straight into it, which is why their failures return without
// set_error.
thread_local char errbuf[2048];

namespace {

// Backs the pointer returned by both detection calls, so that pointer holds until the next
// detection on the same thread.
thread_local std::string json_text;
// Must be read on the thread that ran the video job. It is also filled when the run fails.
thread_local std::string video_warnings;

const char *const k_not_ready = "not initialized — call zorvane_init first";
const char *const k_busy = "busy: another job is running (one job at a time)";

// The attribute makes the compiler check the arguments against the format. Text longer than the
// buffer is cut, still terminated. An argument must not point into errbuf, because vsnprintf would
// read what it is overwriting; callers that add text around a lower message collect it in a local
// msg first.
__attribute__((format(printf, 1, 2))) void set_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errbuf, sizeof errbuf, fmt, ap);
    va_end(ap);
}

void clear_error() { errbuf[0] = 0; }

// Only required roles count, so an engine without the optional recognition network is still ready.
// Calls that need recognition test for it themselves.
bool engine_ready() {
    for (int r = 0; r < ZV_ROLE_COUNT; r++)
        if (zv_roles[r].required && !zv_net_loaded(S.nets[r])) return false;
    return true;
}

// The context holds pointers into S, not copies, so it may be used only while the claim is held.
// The recogniser and its characters are set together or are both null. A caller that passes its
// own options must keep them alive as long as the context.
zv_frame_ctx frame_ctx(const zv_options *opt = &S.opt) {
    const zv_net *rec = &S.nets[ZV_ROLE_RECOGNIZE];
    const bool has_rec = zv_net_loaded(*rec);
    zv_frame_ctx ctx{&S.nets[ZV_ROLE_DETECT], &S.nets[ZV_ROLE_FILL], has_rec ? rec : nullptr, opt};
    ctx.rec_chars = has_rec ? &S.rec_chars : nullptr;
    return ctx;
}

const char *const k_no_rec = "no recognition network loaded (" ZV_RECOGNIZE_FILE
                             " and " ZV_RECOGNIZE_KEYS_FILE " in the model folder)";

// Hands out the addresses of the shared counters, so a job's progress shows in zorvane_progress
// and a zorvane_cancel from another thread reaches the job while it runs.
zv_job_control job_control() { return zv_job_control{&S.progress, &S.cancel_requested}; }

// Holds the engine for one call; a second call meanwhile fails with k_busy.
struct engine_claim {
    // Remembers whether this object took the flag. Without it, a refused second call would clear
    // the busy flag of the job still running when it returns.
    bool held;
    // The exchange sets the flag and reads its old value in one atomic step, so when two threads
    // arrive together exactly one of them sees false and gets the engine.
    engine_claim() : held(!S.busy.exchange(true)) {}
    ~engine_claim() {
        if (held) S.busy.store(false);
    }
};

// The common start of a job: the engine free and loaded.
bool start_job(const engine_claim &claim) {
    if (!claim.held) {
        set_error("%s", k_busy);
        return false;
    }
    // Looked at only once the claim is held, because an init or cleanup on another thread may be
    // replacing the networks until then.
    if (!engine_ready()) {
        set_error("%s", k_not_ready);
        return false;
    }
    return true;
}

// A job's result as the C interface gives it; the message of a failure is
// already in the last error.
int job_result(int rc) {
    // Cancelling has its own result, -2, so a host can tell it from a failure, and its message
    // replaces whatever the lower layer wrote.
    if (rc == ZV_CANCELLED) {
        set_error("cancelled by zorvane_cancel()");
        return -2;
    }
    if (rc != 0) return -1;
    // Success wipes the message of an earlier failure, so zorvane_last_error then answers "no
    // error".
    clear_error();
    return 0;
}

}  // namespace

void zv_format(char *buf, size_t size, const char *fmt, ...) {
    // A caller that wants no message may pass a null or zero-sized buffer; the call then does
    // nothing.
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// ---- lifecycle ----------------------------------------------------------------

namespace {

constexpr size_t k_path_size = 2048;

// The file of role r in model_dir; false when the path would not fit.
bool role_path(const char *model_dir, int r, char path[k_path_size]) {
    // snprintf returns the length the whole path needs, without the terminator. With 2048 bytes,
    // 2047 still fits, while 2048 means the path was cut.
    const int n = snprintf(path, k_path_size, "%s/%s", model_dir, zv_roles[r].file);
    return n >= 0 && n <= (int)k_path_size - 1;
}

// Loads every role's network into `nets`; an optional one only when its file exists.
int load_networks(const char *model_dir, zv_net nets[ZV_ROLE_COUNT]) {
    for (int r = 0; r < ZV_ROLE_COUNT; r++) {
        char path[k_path_size];
        // The result needs no test here: zorvane_init has already built every role's path from the
        // same folder and refused one that does not fit.
        role_path(model_dir, r, path);
        struct stat st;
        // A missing optional file leaves that entry empty, which zv_net_loaded reports as not
        // loaded. An optional file that exists but does not load is still an error and fails the
        // whole init.
        if (!zv_roles[r].required && stat(path, &st) != 0) continue;
        char msg[ZV_ERR_SIZE] = {0};
        if (zv_net_load(path, &nets[r], msg, sizeof msg) != 0) {
            set_error("load %s model failed: %s", zv_roles[r].label, msg);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// A refusal over the claim or the path leaves the engine as it was. After that the old networks
// are dropped before new ones are read, so two sets are not held at once; a failure from there on
// leaves the engine not ready, with default options.
extern "C" ZORVANE_API int zorvane_init(const char *model_dir) {
    engine_claim claim;
    if (!claim.held) {
        set_error("%s", k_busy);
        return -1;
    }
    if (!model_dir) {
        set_error("model_dir is NULL");
        return -1;
    }
    for (int r = 0; r < ZV_ROLE_COUNT; r++) {
        char path[k_path_size];
        if (!role_path(model_dir, r, path)) {
            set_error("model_dir path too long");
            return -1;
        }
    }
    // The path is valid: only now give back what an earlier init loaded, so a
    // call refused above leaves a ready engine ready.
    for (zv_net &n : S.nets) n = zv_net{};
    S.opt = zv_options{};
    S.progress.store(0);
    S.cancel_requested.store(0);
    S.rec_chars = zv_charset{};
    // Networks are gathered here and moved into S.nets only after everything has loaded, the
    // character list included. A failure halfway therefore never leaves a partly filled engine.
    zv_net loaded[ZV_ROLE_COUNT];
    if (load_networks(model_dir, loaded) != 0) return -1;
    // ---- recognition: the network comes with its character list
    zv_charset chars = {};
    if (zv_net_loaded(loaded[ZV_ROLE_RECOGNIZE])) {
        char path[k_path_size], msg[ZV_ERR_SIZE] = {0};
        snprintf(path, sizeof path, "%s/%s", model_dir, ZV_RECOGNIZE_KEYS_FILE);
        // Once the recognition network has loaded, its character list is required: init fails
        // rather than continue with a recogniser whose output cannot be turned into text.
        if (zv_charset_load(path, &chars, msg, sizeof msg) != 0) {
            set_error("load rec character list failed: %s", msg);
            return -1;
        }
    }
    // Without a recognition network this moves in an empty list. The subtitle calls test
    // S.rec_chars.text to learn whether recognition is available.
    S.rec_chars = std::move(chars);
    // ----
    for (int r = 0; r < ZV_ROLE_COUNT; r++) S.nets[r] = std::move(loaded[r]);
    clear_error();
    return 0;
}

// Returns nothing, so a refusal because of a running job or an open stream shows only in the last
// error. Afterwards jobs are refused as not initialized until the next successful init.
extern "C" ZORVANE_API void zorvane_cleanup(void) {
    engine_claim claim;
    if (!claim.held) {
        set_error("%s", k_busy);  // the running job keeps its networks
        return;
    }
    for (zv_net &n : S.nets) n = zv_net{};
    S.rec_chars = zv_charset{};
    S.opt = zv_options{};
    S.progress.store(0);
    S.cancel_requested.store(0);
}

// ---- options ------------------------------------------------------------------

namespace {

// Reads the whole text as a number with the process's numeric locale.
bool parse_float(const char *s, float *out) {
    char *end = nullptr;
    errno = 0;
    float v = strtof(s, &end);
    if (end == s && *s != 0) return false;  // not a number at all
    // Trailing text is refused: "0.5x" stops at the x. Under a numeric locale with a decimal
    // comma, "0.5" stops at the point and is refused too.
    if (*end != 0) return false;
    *out = v;  // "" reads as 0; overflow saturates to +-HUGE_VALF
    return true;
}

// Base 10 only, and the whole text must be used, so "12.5" stops at the point and fails. A number
// too large becomes LLONG_MAX, which the range checks in set_radius and set_limit then refuse.
bool parse_int(const char *s, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s && *s != 0) return false;
    if (*end != 0) return false;
    *out = v;  // saturates to LLONG_MIN/LLONG_MAX
    return true;
}

// A value strictly between 0 and 1, such as a probability threshold.
int set_unit(const char *name, const char *value, float *out) {
    float v = 0;
    // NaN fails both comparisons; infinities fall outside the range.
    if (!parse_float(value, &v) || !(v > 0.0f && v < 1.0f)) {
        set_error("%s must be in (0,1)", name);
        return -1;
    }
    *out = v;
    return 0;
}

int set_threshold(const char *value) { return set_unit("threshold", value, &S.opt.threshold); }

int set_radius(const char *value) {
    long long v = 0;
    if (!parse_int(value, &v) || v < 0 || v > ZV_MAX_RADIUS) {
        set_error("inpaint_radius must be 0..%d", ZV_MAX_RADIUS);
        return -1;
    }
    S.opt.inpaint_radius = (int32_t)v;
    return 0;
}

// Both ends are allowed, and *out is written only on success. The value stays a long long until
// the range is checked, so callers can narrow it to int32_t without losing bits.
int set_limit(const char *name, const char *value, long long lo, long long hi, long long *out) {
    long long v = 0;
    if (!parse_int(value, &v) || v < lo || v > hi) {
        set_error("%s must be %lld..%lld", name, lo, hi);
        return -1;
    }
    *out = v;
    return 0;
}

// Encoder presets and tunings libx264 knows.
const char *const k_presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                 "medium", "slow", "slower", "veryslow", "placebo"};
const char *const k_tunes[] = {"none", "film", "animation", "grain", "stillimage",
                               "psnr", "ssim", "fastdecode", "zerolatency"};
constexpr int k_max_crf = 51;
constexpr long long k_max_video_bitrate = 1000000000;

// N is deduced from the table, so a name can be added to a list without touching a count. It must
// have at most 15 characters to fit the 16-byte option field.
template <size_t N>
int set_name(const char *name, const char *value, const char *const (&names)[N], char (&out)[16]) {
    for (const char *n : names)
        if (strcmp(value, n) == 0) {
            // "none" is stored as an empty string, meaning no tuning was chosen, so the encoder
            // side never receives it as a name.
            snprintf(out, sizeof out, "%s", strcmp(n, "none") == 0 ? "" : n);
            return 0;
        }
    std::string list;
    // Built from the same table that was searched, so the message always matches what is accepted.
    for (const char *n : names) list += std::string(list.empty() ? "" : ", ") + n;
    set_error("%s must be one of %s", name, list.c_str());
    return -1;
}

// Bits per second, with an optional k or M; "match" follows the input; 0 is constant quality.
int set_video_bitrate(const char *value) {
    if (strcmp(value, "match") == 0) {
        S.opt.video.bitrate = ZV_BITRATE_MATCH;
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    const double v = strtod(value, &end);
    double scale = 1;
    // strtod stops at the suffix, and stepping past it lets the end-of-text test below serve both
    // forms. "2.5M" gives v = 2.5, scale = 1e6 and 2500000 bits; "2500k" gives the same. A
    // lowercase m is left unread and so refused.
    if (end != value && (*end == 'k' || *end == 'K')) scale = 1e3, end++;
    else if (end != value && *end == 'M') scale = 1e6, end++;
    const double bits = v * scale;
    // The range is tested after scaling, so "2000M", being 2000000000, is over the limit. The
    // negated form also refuses NaN, for which both comparisons are false.
    if (end == value || *end != 0 || !(bits >= 0 && bits <= (double)k_max_video_bitrate)) {
        set_error("video_bitrate must be match, 0 (constant quality) or bits per second up to %lld "
                  "(a k or M suffix allowed)", k_max_video_bitrate);
        return -1;
    }
    // The cast drops a fraction of a bit: "1.2345k" is stored as 1234.
    S.opt.video.bitrate = (int64_t)bits;
    return 0;
}

// The encoder options; 1 when name is none of them.
int set_video_option(const char *name, const char *value) {
    if (strcmp(name, "crf") == 0) {
        long long v = 0;
        if (set_limit(name, value, 0, k_max_crf, &v) != 0) return -1;
        S.opt.video.crf = (int32_t)v;
        return 0;
    }
    if (strcmp(name, "preset") == 0) return set_name(name, value, k_presets, S.opt.video.preset);
    if (strcmp(name, "tune") == 0) return set_name(name, value, k_tunes, S.opt.video.tune);
    if (strcmp(name, "video_bitrate") == 0) return set_video_bitrate(value);
    // Lets zorvane_set_option report an unknown option; 0 and -1 both mean the name was recognised
    // and the result is final.
    return 1;
}

}  // namespace

extern "C" ZORVANE_API int zorvane_set_option(const char *name, const char *value) {
    if (!name || !value) {
        set_error("set_option: NULL arg");
        return -1;
    }
    // Running jobs read S.opt through pointers, so options may not change under them. An open
    // stream counts as a running job, so options have to be set before it is opened.
    engine_claim claim;
    if (!claim.held) {
        set_error("%s", k_busy);
        return -1;
    }
    if (strcmp(name, "device") == 0) {
        // Accepted for hosts that ask for a GPU; inference always runs on the CPU.
        if (strcmp(value, "cpu") != 0 && strcmp(value, "cuda") != 0) {
            set_error("device must be cpu or cuda");
            return -1;
        }
        return 0;
    }
    if (strcmp(name, "threshold") == 0) return set_threshold(value);
    // ---- recognition
    if (strcmp(name, "confirm") == 0) {
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            set_error("confirm must be 0 or 1");
            return -1;
        }
        // The test above lets only "0" and "1" through, so the first character decides.
        S.opt.confirm = value[0] == '1';
        return 0;
    }
    if (strcmp(name, "confirm_threshold") == 0) return set_unit(name, value, &S.opt.confirm_threshold);
    // ----
    if (strcmp(name, "inpaint_radius") == 0) return set_radius(value);
    long long v = 0;
    if (strcmp(name, "temporal") == 0) {
        if (set_limit(name, value, 0, 1, &v) != 0) return -1;
        S.opt.temporal = v != 0;
        return 0;
    }
    if (strcmp(name, "detect_every") == 0) {
        if (set_limit(name, value, 1, ZV_MAX_DETECT_EVERY, &v) != 0) return -1;
        S.opt.detect_every = (int32_t)v;
        return 0;
    }
    if (strcmp(name, "pipeline") == 0) {
        if (set_limit(name, value, 0, 1, &v) != 0) return -1;
        S.opt.pipeline = v != 0;
        return 0;
    }
    if (strcmp(name, "max_image_side") == 0) {
        if (set_limit(name, value, 16, 1 << 20, &v) != 0) return -1;
        S.opt.max_side = (int32_t)v;
        return 0;
    }
    if (strcmp(name, "max_image_pixels") == 0) {
        // The 1 is widened before the shift because 1 << 40 does not fit an int.
        if (set_limit(name, value, 256, (long long)1 << 40, &v) != 0) return -1;
        S.opt.max_pixels = (int64_t)v;
        return 0;
    }
    const int rc = set_video_option(name, value);
    if (rc <= 0) return rc;
    set_error("unknown option: %s", name);
    return -1;
}

// Takes no claim, so a second thread can poll it while a job holds the engine.
extern "C" ZORVANE_API int zorvane_progress(void) { return S.progress.load(); }

// Only raises a flag; the job stops when it next looks at it. Video jobs, subtitle extraction and
// opening a stream lower the flag as they start, so a cancel sent before that point is lost. The
// image and detection calls do not pass the flag on.
extern "C" ZORVANE_API int zorvane_cancel(void) {
    S.cancel_requested.store(1);
    return 0;
}

// The pointer refers to this thread's buffer, whose text changes with later calls on the thread. A
// caller that wants to keep the message has to copy it.
extern "C" ZORVANE_API const char *zorvane_last_error(void) {
    return errbuf[0] ? errbuf : "no error";
}

// ---- detection ----------------------------------------------------------------

namespace {

// Appends one box element. The number is always printed with a '.' decimal
// point: a C locale is installed for this thread only, so the host's locale
// (shared with its other threads) is never changed.
void append_box(std::string *out, const zv_box &b) {
    // Created once, on first use, and kept for the life of the process. Should that fail, the
    // number is printed in the thread's current locale.
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    locale_t old = c_locale ? uselocale(c_locale) : (locale_t)0;
    char buf[160];
    // The list starts as "[", one character long, so the first box gets no comma and each later
    // one does. A confidence of 0.98765 is printed as 0.988.
    snprintf(buf, sizeof buf, "%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"conf\":%.3f}",
             out->size() > 1 ? "," : "", b.x, b.y, b.w, b.h, (double)b.conf);
    // uselocale affects the calling thread, which belongs to the host, so its former locale has to
    // be back before returning.
    if (c_locale) uselocale(old);
    out->append(buf);
}

// Detects text in an RGB image and returns the boxes as JSON, or NULL. With
// a recogniser each box also carries its "text", after the other keys.
const char *detect_json(const uint8_t *rgb, int w, int h, size_t stride) {
    zv_detection det = {};
    const zv_frame_ctx ctx = frame_ctx();
    // One entry for each box a detection can hold, so entry i is the text of box i.
    heap_ptr<zv_line_text> texts = heap_alloc<zv_line_text>(ZV_MAX_BOXES);
    if (!texts) {
        set_error("oom (box texts)");
        return nullptr;
    }
    if (zv_detect_frame_text(ctx, rgb, w, h, stride, zv_rows{}, &det, texts.get(), errbuf,
                             sizeof errbuf) != 0) {
        zv_detection_free(&det);
        return nullptr;
    }
    // Growing the string can throw, and no exception may cross the C interface. The detection is
    // freed by hand here as on the other ways out.
    try {
        json_text.assign("[");
        for (int i = 0; i < det.count; i++) {
            append_box(&json_text, det.boxes[i]);
            if (!ctx.rec) continue;
            char buf[8 * ZV_MAX_TEXT];  // every byte escaped as \u00XX at worst
            // append_box has closed the object already. {"x":1, ... "conf":0.988} loses its brace,
            // the text key is added, and the brace is put back.
            json_text.pop_back();      // the closing brace
            zv_json_text(buf, sizeof buf, texts.get()[i].utf8);
            json_text.append(buf).append("}");
        }
        json_text.append("]");
    } catch (const std::bad_alloc &) {
        zv_detection_free(&det);
        set_error("oom (detection text)");
        return nullptr;
    }
    zv_detection_free(&det);
    clear_error();
    return json_text.c_str();
}

}  // namespace

extern "C" ZORVANE_API const char *zorvane_detect(const char *image_path) {
    engine_claim claim;
    if (!start_job(claim)) return nullptr;
    if (!image_path) {
        set_error("detect: NULL path");
        return nullptr;
    }
    zv_image img;
    if (zv_load_image(image_path, zv_image_limits_of(S.opt), &img, errbuf, sizeof errbuf) != 0)
        return nullptr;
    // Of an animation only the first frame is examined. Loaded images have no padding between
    // rows, hence a stride of width x 3.
    return detect_json(img.frame_rgb(0), img.width, img.height, (size_t)img.width * 3);
}

// ---- images -------------------------------------------------------------------

// Reads only the start of the file; needs no engine and touches no job state.
extern "C" ZORVANE_API int zorvane_file_kind(const char *path) {
    switch (zv_sniff(path)) {
        case ZV_KIND_IMAGE: return ZORVANE_FILE_IMAGE;
        case ZV_KIND_VIDEO: return ZORVANE_FILE_VIDEO;
        default: return ZORVANE_FILE_NEITHER;
    }
}

extern "C" ZORVANE_API int zorvane_process_image(const char *input_path, const char *output_path) {
    engine_claim claim;
    if (!start_job(claim)) return -1;
    if (!input_path || !output_path) {
        set_error("process_image: NULL path");
        return -1;
    }
    // The output's name and layout are checked before any work: an animation
    // is cleaned frame by frame and refused where it cannot be written whole.
    if (zv_check_output_name(output_path, errbuf, sizeof errbuf) != 0) return -1;
    zv_image img;
    if (zv_load_image(input_path, zv_image_limits_of(S.opt), &img, errbuf, sizeof errbuf) != 0) return -1;
    // Has to wait for the loaded image, because the answer depends on its frames as well as on the
    // name.
    if (zv_check_save(output_path, img, errbuf, sizeof errbuf) != 0) return -1;
    char msg[ZV_ERR_SIZE] = {0};
    for (int f = 0; f < img.frames; f++) {
        // Frames are cleaned in place inside img. The first failure returns before the save, so no
        // output is written with only some frames cleaned.
        if (zv_clean_frame(frame_ctx(), img.frame_rgb(f), img.width, img.height,
                           (size_t)img.width * 3, zv_rows{}, msg, sizeof msg) != 0) {
            set_error("%s", msg);
            return -1;
        }
    }
    if (zv_save_image(output_path, img, errbuf, sizeof errbuf) != 0) return -1;
    clear_error();
    return 0;
}

// ---- videos -------------------------------------------------------------------

namespace {

// subtitles_path: also write the subtitles read in the band (null: none).
// range: only that part of the input (null: all of it).
int run_video(const char *input_path, const char *output_path, const zv_band &band,
              const char *subtitles_path = nullptr, const zv_video_range *range = nullptr) {
    // Held until the function returns, so the networks and options that the contexts below point
    // to stay unchanged through the whole run.
    engine_claim claim;
    if (!start_job(claim)) return -1;
    // Cleared only after the claim succeeds: a call refused as busy leaves the previous job's
    // warnings readable.
    video_warnings.clear();
    if (!input_path || !output_path) {
        set_error("process_video: NULL path");
        return -1;
    }
    if (!zv_video_container(output_path, errbuf, sizeof errbuf)) return -1;
    // Refused before any decoding or encoding, since a run without a recogniser could produce no
    // subtitles.
    if (subtitles_path && !S.rec_chars.text) {
        set_error("%s", k_no_rec);
        return -1;
    }
    // Writing the MP4 over its own input would destroy it before it is read.
    // Compare files, not names: other spellings and links name the same inode.
    struct stat st_in, st_out;
    // An output that does not exist yet fails the first stat and passes. Otherwise device and
    // inode together identify a file.
    if (stat(output_path, &st_out) == 0 && stat(input_path, &st_in) == 0 &&
        st_in.st_dev == st_out.st_dev && st_in.st_ino == st_out.st_ino) {
        set_error("output file is the input file");
        return -1;
    }
    S.cancel_requested.store(0);
    S.progress.store(0);
    zv_options frame_opt = S.opt;
    // Video cleaning uses a wider radius than the caller set, capped at ZV_MAX_RADIUS. It is
    // changed in a copy, so S.opt keeps the caller's value and repeated jobs do not add the margin
    // again. The copy must outlive the processors, whose context points to it.
    frame_opt.inpaint_radius = std::min(S.opt.inpaint_radius + ZV_VIDEO_RADIUS_MARGIN, ZV_MAX_RADIUS);
    zv_per_frame_state state{frame_ctx(&frame_opt), band};
    zv_processor p = zv_per_frame_processor(&state);
    // Owns the temporal job on every way out. Being declared after frame_opt, it is destroyed
    // first, while the options it was given still exist.
    std::unique_ptr<zv_temporal_job, void (*)(zv_temporal_job *)> temporal(nullptr,
                                                                          zv_temporal_job_destroy);
    if (S.opt.temporal) {
        temporal.reset(zv_temporal_job_create(frame_ctx(&frame_opt), band, errbuf, sizeof errbuf));
        if (!temporal) return -1;
        p = zv_temporal_processor(temporal.get());
    }
    // ---- subtitles: a tap before the clean reads the original frames
    std::unique_ptr<zv_subtitle_tap> tap;
    if (subtitles_path) {
        // The tap receives p as chosen so far, per-frame or temporal, and then takes its place, so
        // this has to follow that choice. Its own context uses S.opt, without the wider radius.
        tap.reset(new (std::nothrow) zv_subtitle_tap{frame_ctx(), band, {}, p, {}, false});
        if (!tap) {
            set_error("oom (subtitles)");
            return -1;
        }
        if (zv_probe_video(input_path, &tap->info, errbuf, sizeof errbuf) != 0) return -1;
        p = zv_subtitle_tap_processor(tap.get());
    }
    // ----
    std::string warnings;
    // The context lengths are overwritten below whatever the caller put there. Without a range,
    // part goes unused and the whole input is run.
    zv_video_range part = range ? *range : zv_video_range{};
    // The temporal fill looks this far on either side of a frame.
    part.before = S.opt.temporal ? ZV_TEMPORAL_BEFORE : 0;
    part.after = S.opt.temporal ? ZV_TEMPORAL_AFTER : 0;
    int rc = range ? zv_run_video_range(input_path, output_path, p, S.opt, part, job_control(),
                                        &warnings, errbuf, sizeof errbuf)
                   : zv_run_video(input_path, output_path, p, S.opt, job_control(), &warnings,
                                  errbuf, sizeof errbuf);
    // Handed over before the result is examined, so the warnings survive a failed or cancelled
    // run.
    video_warnings.swap(warnings);
    // Subtitles are written only after the video run has succeeded. A failure here returns
    // directly, because job_result(0) would clear its message.
    if (rc == 0 && tap && zv_subtitle_tap_write(tap.get(), subtitles_path, errbuf, sizeof errbuf) != 0)
        return -1;
    return job_result(rc);
}

}  // namespace

// Never null; with no warnings it is an empty text. The pointer is good until the next video job
// on this thread.
extern "C" ZORVANE_API const char *zorvane_video_warnings(void) { return video_warnings.c_str(); }

extern "C" ZORVANE_API int zorvane_process_video(const char *input_path, const char *output_path) {
    return run_video(input_path, output_path, zv_band{});
}

extern "C" ZORVANE_API int zorvane_process_video_region(const char *input_path,
                                                       const char *output_path, int y_start_pct,
                                                       int y_end_pct) {
    if (!(0 <= y_start_pct && y_start_pct < y_end_pct && y_end_pct <= 100)) {
        set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
        return -1;
    }
    // The second flag says the two numbers are percentages of the height; band_from_rows passes
    // false there for pixel rows. For example, 70 and 100 select the lowest 30 percent.
    return run_video(input_path, output_path, zv_band{true, true, y_start_pct, y_end_pct});
}

extern "C" ZORVANE_API int zorvane_process_video_range(const char *input_path,
                                                      const char *output_path, double start_s,
                                                      double end_s, int y_start_pct,
                                                      int y_end_pct) {
    if (!(0 <= y_start_pct && y_start_pct < y_end_pct && y_end_pct <= 100)) {
        set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
        return -1;
    }
    // A NaN start fails the first comparison, but a NaN end would pass the last one, so it is
    // tested by name. Start 10 with end 5 is refused; start 10 with end -1 runs to the end of the
    // input.
    if (!(start_s >= 0 && std::isfinite(start_s)) || std::isnan(end_s) ||
        (end_s >= 0 && !(end_s > start_s))) {
        set_error("range: need 0 <= start_s < end_s (end_s < 0: to the end), got %g and %g",
                  start_s, end_s);
        return -1;
    }
    // The full height becomes the default band, exactly what zorvane_process_video passes.
    const zv_band band = y_start_pct == 0 && y_end_pct == 100
                             ? zv_band{}
                             : zv_band{true, true, y_start_pct, y_end_pct};
    const zv_video_range range{start_s, end_s, 0, 0};  // run_video sets the context
    return run_video(input_path, output_path, band, nullptr, &range);
}

namespace {

// Kept apart from the detection text, so listing key frames does not invalidate a detection result
// the host still holds.
thread_local std::string keyframes_text;

// Shortest text that reads back as the same double, with a '.' decimal point.
void append_seconds(std::string *out, double v) {
    static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    locale_t old = c_locale ? uselocale(c_locale) : (locale_t)0;
    char buf[40];
    // Tries ever more digits until the text reads back unchanged. 0.1 is done at 6 digits, one
    // third needs 16, and 17 are enough for any finite double.
    for (int digits = 6; digits <= 17; digits++) {
        snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (strtod(buf, nullptr) == v) break;
    }
    // Restored only after the loop, since strtod must read the text under the same locale that
    // printed it.
    if (c_locale) uselocale(old);
    out->append(buf);
}

}  // namespace

// Takes no claim and uses no network, so it works before init and while a job is running.
extern "C" ZORVANE_API const char *zorvane_video_keyframes(const char *input_path) {
    if (!input_path) {
        set_error("video_keyframes: NULL path");
        return nullptr;
    }
    try {
        std::vector<double> times;
        if (zv_video_keyframes(input_path, &times, errbuf, sizeof errbuf) != 0) return nullptr;
        keyframes_text.assign("[");
        for (size_t i = 0; i < times.size(); i++) {
            if (i) keyframes_text.append(",");
            append_seconds(&keyframes_text, times[i]);
        }
        keyframes_text.append("]");
    } catch (const std::bad_alloc &) {
        set_error("oom (key frame list)");
        return nullptr;
    }
    clear_error();
    return keyframes_text.c_str();
}

// ---- subtitles ----------------------------------------------------------------------

namespace {

int extract(const char *input_video, const char *output_path, const zv_band &band) {
    engine_claim claim;
    if (!start_job(claim)) return -1;
    if (!input_video || !output_path) {
        set_error("extract_subtitles: NULL path");
        return -1;
    }
    if (!S.rec_chars.text) {
        set_error("%s", k_no_rec);
        return -1;
    }
    // Lowered only when all checks have passed, so a refused call leaves the progress of the last
    // job standing.
    S.cancel_requested.store(0);
    S.progress.store(0);
    const int rc = zv_extract_subtitles(frame_ctx(), input_video, output_path, band, job_control(),
                                        errbuf, sizeof errbuf);
    return job_result(rc);
}

// An empty band, such as 70 and 70, is refused as well as one out of order.
bool check_region(int y_start_pct, int y_end_pct) {
    if (0 <= y_start_pct && y_start_pct < y_end_pct && y_end_pct <= 100) return true;
    set_error("region: need 0 <= y_start_pct < y_end_pct <= 100");
    return false;
}

}  // namespace

extern "C" ZORVANE_API int zorvane_extract_subtitles(const char *input_video,
                                                    const char *output_path) {
    return extract(input_video, output_path, zv_band{});
}

extern "C" ZORVANE_API int zorvane_extract_subtitles_region(const char *input_video,
                                                           const char *output_path,
                                                           int y_start_pct, int y_end_pct) {
    if (!check_region(y_start_pct, y_end_pct)) return -1;
    return extract(input_video, output_path, zv_band{true, true, y_start_pct, y_end_pct});
}

extern "C" ZORVANE_API int zorvane_process_video_subtitles(const char *input_path,
                                                          const char *output_path,
                                                          const char *subtitles_path,
                                                          int y_start_pct, int y_end_pct) {
    // Tested here because run_video takes a null subtitles path to mean that none are wanted, and
    // would clean the video without writing any.
    if (!subtitles_path) {
        set_error("process_video_subtitles: NULL subtitles path");
        return -1;
    }
    if (!check_region(y_start_pct, y_end_pct)) return -1;
    const zv_band band = y_start_pct == 0 && y_end_pct == 100
                             ? zv_band{}
                             : zv_band{true, true, y_start_pct, y_end_pct};
    return run_video(input_path, output_path, band, subtitles_path);
}

// ---- frames in memory -----------------------------------------------------------

namespace {

// Checks a caller's RGB24 buffer description against the limits.
bool check_buffer(const char *what, const void *buf, int width, int height, int stride) {
    // Reads the limits from S.opt, so the caller must hold the claim; the stream calls rely on the
    // one their stream keeps.
    if (!buf) {
        set_error("%s: NULL buffer", what);
        return false;
    }
    if (width <= 0 || height <= 0) {
        set_error("%s: size %dx%d is not positive", what, width, height);
        return false;
    }
    // The product is taken in 64 bits, as two sides of 1 << 20 give 1 << 40 pixels. Bounding the
    // sides first also keeps width * 3 below within an int: 3 x 1048576 is 3145728.
    if (width > S.opt.max_side || height > S.opt.max_side ||
        (int64_t)width * height > S.opt.max_pixels) {
        set_error("%s: size %dx%d is above the limit (%d a side, %lld pixels)", what, width, height,
                  (int)S.opt.max_side, (long long)S.opt.max_pixels);
        return false;
    }
    if (stride < width * 3) {
        set_error("%s: stride %d is below width x 3 (%d)", what, stride, width * 3);
        return false;
    }
    return true;
}

// Pixel rows of a caller's band; (0, 0) is the whole frame.
bool band_from_rows(int y0, int y1, int height, zv_band *out) {
    if (y0 == 0 && y1 == 0) {
        *out = zv_band{};
        return true;
    }
    if (!(0 <= y0 && y0 < y1 && y1 <= height)) {
        set_error("band: need 0 <= band_y0 < band_y1 <= height (%d), or 0 and 0", height);
        return false;
    }
    *out = zv_band{true, false, y0, y1};
    return true;
}

}  // namespace

extern "C" ZORVANE_API const char *zorvane_detect_rgb(const unsigned char *rgb, int width,
                                                     int height, int stride) {
    engine_claim claim;
    if (!start_job(claim)) return nullptr;
    if (!check_buffer("detect_rgb", rgb, width, height, stride)) return nullptr;
    return detect_json(rgb, width, height, (size_t)stride);
}

extern "C" ZORVANE_API int zorvane_clean_rgb(const unsigned char *src, int src_stride,
                                            unsigned char *dst, int dst_stride, int width,
                                            int height, int band_y0, int band_y1) {
    engine_claim claim;
    if (!start_job(claim)) return -1;
    if (!check_buffer("clean_rgb", src, width, height, src_stride) ||
        !check_buffer("clean_rgb", dst, width, height, dst_stride))
        return -1;
    zv_band band;
    if (!band_from_rows(band_y0, band_y1, height, &band)) return -1;
    // Cleaning works in place on dst, so the source is copied there first unless both describe the
    // same buffer. Only the pixel bytes of each row are copied; padding in dst is left alone.
    if (dst != src || dst_stride != src_stride)
        for (int y = 0; y < height; y++)
            memmove(dst + (size_t)y * dst_stride, src + (size_t)y * src_stride, (size_t)width * 3);
    char msg[ZV_ERR_SIZE] = {0};
    if (zv_clean_frame(frame_ctx(), dst, width, height, (size_t)dst_stride,
                       zv_band_rows(band, height), msg, sizeof msg) != 0) {
        set_error("%s", msg);
        return -1;
    }
    clear_error();
    return 0;
}

// ---- streams ----------------------------------------------------------------------

struct zorvane_stream {
    // As the first member it is destroyed last, so the processor state and queued frames are gone
    // before another job can take the engine.
    engine_claim claim;  // the engine stays this stream's until it is closed
    int width = 0;
    int height = 0;
    // 0 means the length is unknown, and popping then leaves the progress at 0.
    int total = 0;
    int64_t pushed = 0;
    int64_t popped = 0;
    bool flushed = false;
    // proc keeps a pointer to this state, so a stream must stay at its address; it is only ever
    // created on the heap and passed by pointer.
    zv_per_frame_state state{};
    zv_processor proc{};
    // Finished frames waiting for zorvane_stream_pop, oldest at the front. Nothing here bounds the
    // queue, so a host should pop as it pushes.
    std::deque<zv_frame> ready;
};

namespace {

// The sink the processor calls for each finished frame. It takes over the frame, and turns a
// failed allocation into an error code so that no exception travels through the processor.
int stream_put(void *self, zv_frame &&f, char *err, size_t errsz) {
    auto *s = static_cast<zorvane_stream *>(self);
    try {
        s->ready.push_back(std::move(f));
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom (stream queue)");
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" ZORVANE_API zorvane_stream *zorvane_stream_open(int width, int height, int band_y0,
                                                          int band_y1, int total_frames) {
    zorvane_stream *s = new (std::nothrow) zorvane_stream;
    if (!s) {
        set_error("oom (stream)");
        return nullptr;
    }
    zv_band band;
    // The claim comes first because check_buffer reads the options. There are no pixels yet, so s
    // merely serves as a non-null pointer and the stride is the smallest allowed: only the size
    // tests matter.
    if (!start_job(s->claim) || !check_buffer("stream_open", s, width, height, width * 3) ||
        !band_from_rows(band_y0, band_y1, height, &band)) {
        // Also gives the engine back if this stream had claimed it.
        delete s;
        return nullptr;
    }
    s->width = width;
    s->height = height;
    s->total = total_frames > 0 ? total_frames : 0;
    // Streams use the per-frame processor whatever the temporal option says, with the radius as
    // the caller set it. The context may point to S.opt, since the claim keeps it unchanged until
    // close.
    s->state = zv_per_frame_state{frame_ctx(), band};
    s->proc = zv_per_frame_processor(&s->state);
    S.cancel_requested.store(0);
    S.progress.store(0);
    clear_error();
    return s;
}

extern "C" ZORVANE_API int zorvane_stream_push(zorvane_stream *s, const unsigned char *rgb,
                                              int stride) {
    if (!s) {
        set_error("stream_push: NULL stream");
        return -1;
    }
    if (s->flushed) {
        set_error("stream_push: the stream was flushed");
        return -1;
    }
    if (!check_buffer("stream_push", rgb, s->width, s->height, stride)) return -1;
    // Nothing lowers the flag while the stream is open, so after a cancel every later push returns
    // -2. Frames already finished can still be popped.
    if (S.cancel_requested.load()) {
        set_error("cancelled by zorvane_cancel()");
        return -2;
    }
    // The pixels are copied into a frame of the stream's own, so the caller may reuse its buffer
    // as soon as the call returns.
    zv_frame f;
    if (zv_frame_alloc(&f, s->width, s->height) != 0) {
        set_error("oom (stream frame)");
        return -1;
    }
    for (int y = 0; y < s->height; y++)
        memcpy(f.rgb.get() + (size_t)y * f.stride, rgb + (size_t)y * stride, f.stride);
    // Numbers frames from 0: the third push gets index and pts 2. The count has moved on by the
    // time an error is reported, hence pushed - 1 in that message.
    f.index = f.pts = s->pushed++;
    char msg[ZV_ERR_SIZE] = {0};
    // The processor takes the frame and delivers finished ones through stream_put into the ready
    // queue.
    const int rc = s->proc.push(s->proc.self, std::move(f), zv_frame_sink{stream_put, s}, msg, sizeof msg);
    if (rc != 0) {
        set_error("frame processing failed at frame %lld: %s", (long long)(s->pushed - 1), msg);
        return rc == ZV_CANCELLED ? -2 : -1;
    }
    clear_error();
    return 0;
}

extern "C" ZORVANE_API int zorvane_stream_pop(zorvane_stream *s, unsigned char *rgb, int stride) {
    if (!s) {
        set_error("stream_pop: NULL stream");
        return -1;
    }
    if (!check_buffer("stream_pop", rgb, s->width, s->height, stride)) return -1;
    // 0 means no frame is ready, which is not a failure: push more or flush. 1 means rgb was
    // filled.
    if (s->ready.empty()) return 0;
    const zv_frame &f = s->ready.front();
    for (int y = 0; y < s->height; y++)
        memcpy(rgb + (size_t)y * stride, f.rgb.get() + (size_t)y * f.stride, f.stride);
    // The reference f dies here, so the rows have to be copied before.
    s->ready.pop_front();
    s->popped++;
    // With a total of 200, the 50th pop reports 25. The total is the caller's own figure, so
    // popping past it stays at 100.
    if (s->total > 0) S.progress.store((int)(s->popped >= s->total ? 100 : s->popped * 100 / s->total));
    return 1;
}

extern "C" ZORVANE_API int zorvane_stream_flush(zorvane_stream *s) {
    if (!s) {
        set_error("stream_flush: NULL stream");
        return -1;
    }
    if (s->flushed) return 0;
    // Set before the processor finishes, so finish runs at most once, even if it fails; a second
    // flush then returns 0.
    s->flushed = true;
    char msg[ZV_ERR_SIZE] = {0};
    // Frames the processor still held arrive in the ready queue here, so the host goes on popping
    // after a flush until it gets 0.
    const int rc = s->proc.finish(s->proc.self, zv_frame_sink{stream_put, s}, msg, sizeof msg);
    if (rc != 0) {
        set_error("frame processing failed at the end: %s", msg);
        return rc == ZV_CANCELLED ? -2 : -1;
    }
    return 0;
}

// Frees the engine for other jobs and drops frames not yet popped. A null stream is allowed, as
// delete ignores it.
extern "C" ZORVANE_API void zorvane_stream_close(zorvane_stream *s) { delete s; }
