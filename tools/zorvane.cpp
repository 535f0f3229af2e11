// zorvane - command-line front end of libzorvane.
//
//   zorvane [OPTIONS] detect IMAGE...
//   zorvane [OPTIONS] clean INPUT OUTPUT
//   zorvane [OPTIONS] clean INPUT... -o DIR
//   zorvane [OPTIONS] subtitles VIDEO [-o FILE]
//
// Drives the library through its public C interface only. Exit statuses:
// 0 success, 1 a job failed, 2 bad usage, 130 interrupted (SIGINT/SIGTERM).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "base.h"  // the option defaults, shared with the library
#include "malloc_arenas.h"
#include "zorvane.h"

#ifndef ZV_VERSION
// Fallback for a build that does not define the version; parse_option prints this text for
// --version.
#define ZV_VERSION "unknown"
#endif

namespace {

// Values returned from main. 130 follows the shell convention of 128 plus the signal number, here
// SIGINT's 2, and SIGTERM is reported with the same value. parse_option and parse_args use -1 for
// "go on", so no status here may be negative.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130 };

const char *const kDefaultThreshold = ZV_DEFAULT_THRESHOLD_TEXT;
const char *const kDefaultRadius = ZV_DEFAULT_RADIUS_TEXT;
const char *const kDefaultDevice = "cpu";

// ---- signals --------------------------------------------------------------------

// Written by the handler, read by both threads: a lock-free atomic is both
// async-signal-safe and free of data races.
std::atomic<int> g_signal{0};
// The macro's value 2 means the type is lock-free for every object. A value of 1 would allow a
// lock in some cases, and a handler that waits for a lock held by the thread it interrupted would
// hang.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal flag must be lock-free");

// exchange stores the new signal and hands back the old one in a single step. The first signal
// finds 0 and is just recorded; the work stops later, where interrupted() is polled. Any second
// signal, also SIGTERM after SIGINT, finds a non-zero value and ends the process.
extern "C" void on_signal(int sig) {
    if (g_signal.exchange(sig) != 0) {
        // Second signal: the user insists; die the default way.
        std::signal(sig, SIG_DFL);
        // The signal being handled is blocked while its handler runs, so the raised one stays
        // pending and kills the process as soon as the handler returns.
        std::raise(sig);
    }
}

void install_signal_handlers() {
    struct sigaction sa;
    // Zeroing leaves sa_flags at 0. Without SA_RESETHAND the handler stays installed after the
    // first signal, which the second-signal branch of on_signal depends on.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_signal.load() != 0; }

// ---- small helpers ----------------------------------------------------------------

bool g_quiet = false;

// Shared tail of say and error. The caller owns the va_list and must call va_start and va_end
// around this; vfprintf uses the list up, so it can be formatted once. The newline is added here,
// so formats passed in do not end with one.
void report(const char *prefix, const char *fmt, va_list ap) {
    std::fputs(prefix, stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

// The separate declaration carries the attribute, since GCC does not accept it after the
// declarator of a definition. With it the compiler checks the arguments against the format: 1 is
// the format's position, 2 the first variable argument's.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    if (g_quiet) return;
    va_list ap;
    va_start(ap, fmt);
    report("zorvane: ", fmt, ap);
    va_end(ap);
}

void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Unlike say, this ignores g_quiet, so --quiet still shows why a job failed.
void error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    report("zorvane: error: ", fmt, ap);
    va_end(ap);
}

// JSON string literal of arbitrary bytes: valid UTF-8 passes through, control
// characters are escaped and stray bytes become U+FFFD, so the line always parses.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: std::snprintf(buf, sizeof buf, "\\u%04x", c); out += buf;
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // Sequence length from the lead byte: 0xc2..0xdf gives 2, 0xe0..0xef gives 3,
            // 0xf0..0xf4 gives 4. Continuation bytes 0x80..0xbf and the overlong leads 0xc0 and
            // 0xc1 give 0, which marks a stray byte.
            size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            // Bytes from 0xf5 up fall into the "at least 0xe0" case above and come out as 3, so
            // they are reset here; no UTF-8 sequence starts with them.
            if (c >= 0xf5) len = 0;
            // The length test must come before the loop, which reads up to len - 1 bytes past i. A
            // sequence cut off by the end of the string fails here.
            bool ok = len != 0 && i + len <= n;
            for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xc0) == 0x80;
            if (ok && len == 3) {
                unsigned cp = (c & 0x0fu) << 12 | (p[i + 1] & 0x3fu) << 6 | (p[i + 2] & 0x3fu);
                // Refuses overlong forms and UTF-16 surrogates. E0 80 80 decodes to 0, below
                // 0x800, and ED A0 80 decodes to 0xD800; both have well-formed continuation bytes
                // and would pass without this test.
                ok = cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff);
            } else if (ok && len == 4) {
                // The top nine bits are enough, because the low twelve cannot move a value across
                // either limit. F4 90 gives 0x100000 + 0x10000 = 0x110000 and is refused; F0 80
                // gives 0 and is refused as overlong.
                unsigned cp = (c & 0x07u) << 18 | (p[i + 1] & 0x3fu) << 12;
                ok = cp >= 0x10000 && cp <= 0x10ffff;
            }
            if (ok) {
                out.append(s, i, len);
                i += len;
            } else {
                out += "\\ufffd";
                // Skips just the bad byte, not the length its lead announced, so a valid character
                // right after a broken sequence is still found.
                ++i;
            }
        }
    }
    out += '"';
    return out;
}

std::string dir_name(const std::string &path) {
    // "/usr/bin/x" gives "/usr/bin", "/x" gives "/" and a bare "x" gives ".". The root case is
    // separate because cutting at position 0 would give an empty string.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool is_directory(const std::string &path) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as one. A path that does not exist
    // or cannot be examined gives false, the same answer as for a plain file.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string real_path(const std::string &path) {
    // realpath needs a buffer of PATH_MAX bytes when the caller supplies one. Failure comes back
    // as an empty string, which default_models_dir tests for.
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The model folder used without --models: the install tree's when this binary
// runs from an installed bin/ folder, the build tree's when it runs where it
// was built. Found from the executable itself so an installed tree can move.
std::string default_models_dir() {
#if defined(ZV_BUILD_BIN_DIR) && defined(ZV_BUILD_MODELS_DIR) && defined(ZV_INSTALL_MODELS_REL)
    std::string exe = real_path("/proc/self/exe");
    if (exe.empty()) return ZV_BUILD_MODELS_DIR;
    std::string here = dir_name(exe);
    // Both sides have been through realpath, so links or a different spelling of the build folder
    // do not matter. When the build folder no longer exists its side is empty and cannot match,
    // and the install layout is used.
    if (here == real_path(ZV_BUILD_BIN_DIR)) return ZV_BUILD_MODELS_DIR;
    std::string rel = ZV_INSTALL_MODELS_REL;
    if (!rel.empty() && rel[0] == '/') return rel;  // an absolute install datadir
    // Each leading "../" removes one level from the binary's folder. With here "/opt/z/bin" and
    // rel "../share/m", one turn leaves "/opt/z" and "share/m", joined to "/opt/z/share/m". The
    // loop stops at the root, where there is no level left to drop.
    while (rel.compare(0, 3, "../") == 0 && here != "/") {
        here = dir_name(here);
        rel.erase(0, 3);
    }
    return (here == "/" ? "" : here) + "/" + rel;
#else
    return "models";
#endif
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string clock_text(double s) {
    // Rounds to the nearest second before splitting, so 59.6 shows as 1:00 and not 0:60. 3725.4
    // becomes 3725 and prints as 1:02:05. Negative times are shown as zero.
    long t = s < 0 ? 0 : static_cast<long>(s + 0.5);
    char buf[32];
    if (t >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
    return buf;
}

// ---- command line -------------------------------------------------------------------

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string models;
    std::optional<std::string> threshold;  // unset: the library's default
    std::optional<std::string> radius;
    std::optional<std::string> temporal;
    std::optional<std::string> detect_every;
    std::optional<std::string> pipeline;
    std::optional<std::string> device;
    // Kept as the text typed. The library checks these values when start_engine hands them over,
    // so the rules for them are not repeated here.
    std::optional<std::string> crf, preset, tune, video_bitrate;  // video encoding
    // Value of -o; empty means the option was not given. For clean it is a folder, but
    // run_subtitles uses it as the path of the output file.
    std::string out_dir;
    bool band = false;
    // Percent of the frame height, counted when band is set; the defaults cover the whole frame.
    int band_start = 0, band_end = 100;
    bool range = false;  // clean of one video: only [range_start, range_end) seconds
    // A range_end of -1 stands for "to the end"; parse_seconds refuses negative numbers, so it
    // cannot be confused with a typed time.
    double range_start = 0, range_end = -1;
    bool json = false;
    // subtitles (recognition network)
    std::string srt;       // clean --srt FILE
    bool text = false;     // detect --text
    bool no_confirm = false;
};

void print_help(FILE *f) {
    // The %s conversions take the arguments at the end by position, so text moved around here
    // needs the same move there. The detect-every default is instead joined into the format
    // itself, which works because its macro is a string literal. Any literal percent sign added to
    // the text must be doubled.
    std::fprintf(f,
        "Usage: zorvane [OPTIONS] detect IMAGE...\n"
        "       zorvane [OPTIONS] clean INPUT OUTPUT\n"
        "       zorvane [OPTIONS] clean INPUT... -o DIR\n"
        "       zorvane [OPTIONS] subtitles VIDEO [-o FILE]\n"
        "\n"
        "Removes burned-in text (subtitles) from images and videos.\n"
        "\n"
        "Commands:\n"
        "  detect IMAGE...       print the text boxes of each image as JSON\n"
        "                        (one image: the array; several or --json: one\n"
        "                        {\"file\": NAME, \"boxes\": [...]} object per line)\n"
        "  clean INPUT OUTPUT    paint the text out of an image or a video; the\n"
        "                        input's content decides which; images are written\n"
        "                        in the format of OUTPUT's extension (.png, .bmp,\n"
        "                        .tga, else JPEG); videos as H.264 in MP4 (.mp4,\n"
        "                        .m4v, .mov) or Matroska (.mkv), keeping every audio\n"
        "                        and subtitle track, chapters and metadata\n"
        "  subtitles VIDEO       write the burned-in subtitles of VIDEO as SRT to\n"
        "                        standard output, or to FILE with -o (WebVTT when\n"
        "                        FILE ends in .vtt); needs the recognition network\n"
        "\n"
        "Options:\n"
        "  --models DIR          model folder (default: %s)\n"
        "  --threshold T         text probability threshold in (0,1) (default: %s)\n"
        "  --radius R            mask growth in pixels, 0..128 (default: %s)\n"
        "  --temporal 0|1        videos: clean each frame from its neighbours (default: 1)\n"
        "  --detect-every N      videos, with --temporal 1: run the detector on every\n"
        "                        N-th frame and where cues change, 1..32 (default: "
        ZV_DEFAULT_DETECT_EVERY_TEXT "; 1: every frame)\n"
        "  --pipeline 0|1        videos: decode and encode on threads of their own\n"
        "                        beside the cleaning (default: 1)\n"
        "  --device D            cpu or cuda (default: %s; inference runs on the CPU)\n"
        "  --band START END      videos: only remove text between START and END\n"
        "                        percent of the frame height (default: 0 100)\n"
        "  --range START END     clean of one video: only the frames from START to\n"
        "                        END seconds (END 'end': to the end), the picture\n"
        "                        only, its times from 0; ranges that meet hold\n"
        "                        every frame once (start them at key frames)\n"
        "  -o, --output-dir DIR  clean every INPUT into DIR (videos keep a .mp4, .m4v,\n"
        "                        .mov or .mkv name, others become .mp4)\n"
        "  --srt FILE            clean of one video: also write the subtitles it\n"
        "                        removes to FILE (SRT, or WebVTT for .vtt)\n"
        "  --text                detect: print the text read in each box, one line\n"
        "                        a box (with --json the boxes carry \"text\")\n"
        "  --no-confirm          remove every detected box, also those that do not\n"
        "                        read as text (default: confirm them when the\n"
        "                        recognition network is in the model folder)\n"
        "  --json                machine-readable results on stdout, one object\n"
        "                        per line\n"
        "  -q, --quiet           no progress or summary lines\n"
        "  -h, --help            show this help and exit\n"
        "  -V, --version         show the version and exit\n"
        "\n"
        "Video encoding:\n"
        "  --crf N               constant quality, 0 (lossless) .. 51; lower is\n"
        "                        better and larger (default: %s)\n"
        "  --preset P            encoding speed against file size: ultrafast,\n"
        "                        superfast, veryfast, faster, fast, medium, slow,\n"
        "                        slower, veryslow (default: %s)\n"
        "  --tune T              none, film, animation, grain, stillimage, psnr,\n"
        "                        ssim, fastdecode, zerolatency (default: none)\n"
        "  --video-bitrate B     a bit rate instead of constant quality (4000000,\n"
        "                        4000k, 4M), or 'match' to follow the input's\n"
        "\n"
        "Exit status: 0 success, 1 a job failed, 2 bad usage, 130 interrupted.\n",
        default_models_dir().c_str(), kDefaultThreshold, kDefaultRadius, kDefaultDevice,
        ZV_DEFAULT_CRF_TEXT, ZV_DEFAULT_PRESET);
}

// Thrown while the command line is read and caught once in main, which prints the message with a
// pointer to --help and returns kUsage.
struct UsageError {
    std::string message;
};

// A finite number of seconds, 0 or more.
bool parse_seconds(const std::string &s, double *out) {
    if (s.empty()) return false;
    // strtod sets errno on a range error but does not clear it on success, so it must be zeroed
    // first or an older error would reject a good number.
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // *end catches trailing text such as "5s" and also input with no number in it, where end stays
    // at the start. "1e999" sets errno, while "inf" and "nan" parse without error and need the
    // isfinite test. The output is left untouched on failure.
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

bool parse_int(const std::string &s, int *out) {
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    // Where long is wider than int, a value such as 3000000000 parses without error, so the limits
    // are tested before the cast. Trailing characters, as in "50%", fail on *end.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// One option of the command line. `value` fetches its argument (inline after
// '=' or the next word); `next` takes the next word for options with two.
// Returns -1 to go on, or an exit status (help, version).
struct option_reader {
    std::string name;
    std::function<std::string(const char *what)> value;
    // Called by the options that are plain switches; throws when the user wrote one with '=', as
    // in --json=1.
    std::function<void()> no_value;
    std::function<std::string()> next;  // throws when there is none
};

// Unknown names and bad values throw UsageError. Help and version return at once, so words after
// them are not looked at, but a usage error in an earlier word is reported first.
int parse_option(const option_reader &r, Options *o) {
    const std::string &name = r.name;
    if (name == "-h" || name == "--help") {
        r.no_value();
        print_help(stdout);
        return kOk;
    }
    if (name == "-V" || name == "--version") {
        r.no_value();
        std::printf("zorvane %s\n", ZV_VERSION);
        return kOk;
    }
    if (name == "-q" || name == "--quiet") {
        r.no_value();
        g_quiet = true;
    } else if (name == "--json") {
        r.no_value();
        o->json = true;
    } else if (name == "--models") {
        o->models = r.value("a folder");
        // An empty folder must be refused because start_engine reads an empty models string as
        // "use the default", which --models= would then select silently.
        if (o->models.empty()) throw UsageError{"--models needs a folder"};
    } else if (name == "--threshold") {
        o->threshold = r.value("a value");
    } else if (name == "--radius") {
        o->radius = r.value("a value");
    } else if (name == "--temporal") {
        o->temporal = r.value("0 or 1");
    } else if (name == "--detect-every") {
        o->detect_every = r.value("a value");
    } else if (name == "--pipeline") {
        o->pipeline = r.value("0 or 1");
    } else if (name == "--device") {
        o->device = r.value("a value");
    } else if (name == "--crf") {
        o->crf = r.value("a value");
    } else if (name == "--preset") {
        o->preset = r.value("a value");
    } else if (name == "--tune") {
        o->tune = r.value("a value");
    } else if (name == "--video-bitrate") {
        o->video_bitrate = r.value("a value");
    } else if (name == "-o" || name == "--output-dir") {
        o->out_dir = r.value("a folder");
        // Emptiness is how the rest of the program tells that -o was not given, so an empty value
        // cannot be let through.
        if (o->out_dir.empty()) throw UsageError{name + " needs a folder"};
    } else if (name == "--srt") {
        o->srt = r.value("a file");
        if (o->srt.empty()) throw UsageError{"--srt needs a file"};
    } else if (name == "--text") {
        r.no_value();
        o->text = true;
    } else if (name == "--no-confirm") {
        r.no_value();
        o->no_confirm = true;
    } else if (name == "--band") {
        // The two initialisers run left to right, so s is the first word and e the second. As
        // arguments of one call their order would not be fixed.
        std::string s = r.next(), e = r.next();
        if (!parse_int(s, &o->band_start) || !parse_int(e, &o->band_end))
            throw UsageError{"--band: START and END must be whole percentages, got '" + s + "' '" + e + "'"};
        // The strict START < END rules out an empty band: 0 100 and 40 41 pass, 50 50 is refused.
        if (!(0 <= o->band_start && o->band_start < o->band_end && o->band_end <= 100))
            throw UsageError{"--band: need 0 <= START < END <= 100"};
        o->band = true;
    } else if (name == "--range") {
        std::string s = r.next(), e = r.next();
        const bool to_end = e == "end";
        if (!parse_seconds(s, &o->range_start) || (!to_end && !parse_seconds(e, &o->range_end)))
            throw UsageError{"--range: START and END must be seconds (END may be 'end'), got '" + s + "' '" +
                             e + "'"};
        // Sets the marker again in case an earlier --range on the same line stored a real end; the
        // last --range wins. "--range 5 end" leaves 5 and -1.
        if (to_end) o->range_end = -1;
        if (!to_end && !(o->range_end > o->range_start)) throw UsageError{"--range: need START < END"};
        o->range = true;
    } else {
        throw UsageError{"unknown option '" + name + "'"};
    }
    return -1;
}

// The command and its arguments, checked against the options given.
void check_command(const std::vector<std::string> &positional, Options *o) {
    // Runs after the whole line is read, because options may stand before or after the command and
    // its arguments. The first positional word is the command, the rest are its arguments; any
    // mismatch throws.
    if (positional.empty())
        throw UsageError{"no command given\n"
                         "Usage: zorvane [OPTIONS] detect IMAGE...\n"
                         "       zorvane [OPTIONS] clean INPUT OUTPUT\n"
                         "       zorvane [OPTIONS] clean INPUT... -o DIR\n"
                         "       zorvane [OPTIONS] subtitles VIDEO [-o FILE]"};
    o->command = positional[0];
    o->args.assign(positional.begin() + 1, positional.end());
    if (o->command == "detect") {
        if (o->args.empty()) throw UsageError{"detect needs at least one IMAGE"};
        if (!o->out_dir.empty()) throw UsageError{"-o is an option of clean"};
        if (o->band) throw UsageError{"--band is an option of clean"};
    } else if (o->command == "subtitles") {
        if (o->range) throw UsageError{"--range is an option of clean"};
        if (o->args.size() != 1) throw UsageError{"subtitles needs one VIDEO"};
    } else if (o->command == "clean") {
        // Without -o there must be exactly two words, input and output. With -o every word is an
        // input, so one is enough and there is no upper limit.
        if (o->out_dir.empty()) {
            if (o->args.size() < 2) throw UsageError{"clean needs INPUT and OUTPUT (or -o DIR)"};
            if (o->args.size() > 2)
                throw UsageError{"several inputs need -o DIR to name the output folder"};
        } else if (o->args.empty()) {
            throw UsageError{"clean needs at least one INPUT"};
        }
    } else {
        throw UsageError{"unknown command '" + o->command + "'"};
    }
    if (o->text && o->command != "detect") throw UsageError{"--text is an option of detect"};
    // The out_dir test is needed beside the count: "clean a.mp4 b.mp4 -o d" also has two
    // arguments, but both are inputs, and one subtitle file could not serve two videos.
    if (!o->srt.empty() && (o->command != "clean" || o->args.size() != 2 || !o->out_dir.empty()))
        throw UsageError{"--srt needs a clean of one INPUT to one OUTPUT"};
    if (o->range && (o->command != "clean" || o->args.size() != 2 || !o->out_dir.empty() || !o->srt.empty()))
        throw UsageError{"--range needs a clean of one INPUT to one OUTPUT, without --srt"};
}

// Returns -1 to go on, or an exit status (help, version).
int parse_args(int argc, char **argv, Options *o) {
    std::vector<std::string> positional;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An empty word and a lone "-" count as positional, and the empty test also guards a[0].
        // After "--" every word is positional, which lets a file name start with a dash.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        option_reader r;
        r.name = a;
        std::string inline_value;
        bool has_inline = false;
        const size_t eq = a.find('=');
        // Only long options are split at '='. "--crf=20" becomes the name "--crf" with value "20",
        // while "-o=dir" keeps its full text as the name and is refused as unknown.
        if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            r.name = a.substr(0, eq);
            inline_value = a.substr(eq + 1);
            has_inline = true;
        }
        // The lambdas capture by reference: ++i moves the loop's own index, so the word taken as a
        // value is not read again as an option. They refer to locals of this iteration and must
        // not outlive it. A value may start with a dash, since the next word is taken as it is.
        r.value = [&](const char *what) -> std::string {
            if (has_inline) return inline_value;
            if (i + 1 >= argc) throw UsageError{r.name + " needs " + what};
            return argv[++i];
        };
        r.no_value = [&] {
            if (has_inline) throw UsageError{r.name + " takes no value"};
        };
        r.next = [&]() -> std::string {
            // Options with two values have no inline form, so "--band=10 90" is refused even
            // though a word follows.
            if (has_inline || i + 1 >= argc) throw UsageError{r.name + " needs START END"};
            return argv[++i];
        };
        const int rc = parse_option(r, o);
        if (rc >= 0) return rc;
    }
    check_command(positional, o);
    return -1;
}

// ---- engine -------------------------------------------------------------------------

struct Engine {
    // Set once zorvane_init has succeeded, so the destructor does not call cleanup for a library
    // that failed to start. main holds the object, and each later return there releases the
    // library.
    bool up = false;
    ~Engine() {
        if (up) zorvane_cleanup();
    }
};

// Loads the networks, then applies the options (init resets them).
int start_engine(const Options &o, Engine *e) {
    std::string dir = o.models.empty() ? default_models_dir() : o.models;
    if (zorvane_init(dir.c_str()) != 0) {
        error("cannot load the networks from %s: %s", dir.c_str(), zorvane_last_error());
        return kFailed;
    }
    // Must come before the options are applied: a refused value returns early, and the library is
    // already running and needs its cleanup.
    e->up = true;
    const struct {
        const char *flag, *key;
        // A reference into the Options of the caller, so the table copies no strings; it lives no
        // longer than this call.
        const std::optional<std::string> &value;
    } settings[] = {{"--threshold", "threshold", o.threshold},
                    {"--radius", "inpaint_radius", o.radius},
                    {"--temporal", "temporal", o.temporal},
                    {"--detect-every", "detect_every", o.detect_every},
                    {"--pipeline", "pipeline", o.pipeline},
                    {"--device", "device", o.device},
                    {"--crf", "crf", o.crf},
                    {"--preset", "preset", o.preset},
                    {"--tune", "tune", o.tune},
                    {"--video-bitrate", "video_bitrate", o.video_bitrate}};
    for (const auto &s : settings) {
        // Skipping unset options keeps the library's own default. An option given with an empty
        // value is set, and still goes to the library to be judged.
        if (!s.value) continue;
        if (zorvane_set_option(s.key, s.value->c_str()) != 0) {
            // The library names its own key ("inpaint_radius must be ..."): say the flag typed.
            std::string msg = zorvane_last_error();
            // The space is part of the match, so a key is cut just where it stands as a whole
            // word. A message "inpaint_radius must be X" for --radius 900 is shown as "--radius
            // '900': must be X".
            const std::string key = std::string(s.key) + " ";
            if (msg.compare(0, key.size(), key) == 0) msg.erase(0, key.size());
            error("%s '%s': %s", s.flag, s.value->c_str(), msg.c_str());
            return kUsage;
        }
    }
    if (o.no_confirm && zorvane_set_option("confirm", "0") != 0) {
        error("--no-confirm: %s", zorvane_last_error());
        return kUsage;
    }
    return kOk;
}

// ---- detect -------------------------------------------------------------------------

// Whether FFmpeg reads a moving picture from the file (a video stream that
// is not a lone still picture), to say so when detect was given one.
bool is_video_file(const std::string &path) {
    AVFormatContext *ic = nullptr;
    // On failure avformat_open_input frees the context itself, so returning without a close leaks
    // nothing. A file FFmpeg cannot open counts as not a video.
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) != 0) return false;
    bool video = false;
    if (avformat_find_stream_info(ic, nullptr) >= 0)
        for (unsigned i = 0; i < ic->nb_streams && !video; i++) {
            const AVStream *st = ic->streams[i];
            // An attached picture is cover art, as in a music file, and does not count. The format
            // tests leave out still images, which FFmpeg also presents as a video stream: its
            // image demuxers are named like "png_pipe" or "image2".
            video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                    !(ic->iformat->flags & AVFMT_NOTIMESTAMPS) && strstr(ic->iformat->name, "_pipe") == nullptr &&
                    strcmp(ic->iformat->name, "image2") != 0;
        }
    avformat_close_input(&ic);
    return video;
}

// The "text" values of a detection's JSON, one line each (prefixed with the
// file's name when given). The library writes them escaped (quote, backslash, \u00XX).
int print_texts(const std::string &file, const char *json) {
    const char key[] = "\"text\":\"";
    const char *p = std::strstr(json, key);
    // A JSON without '{' has no boxes, so nothing is printed and the result is 0. Boxes without a
    // "text" key are an error, and run_detect then stops instead of going on to the next file.
    if (std::strchr(json, '{') && !p) {
        error("no text in the boxes: the model folder has no recognition network");
        return -1;
    }
    for (; p; p = std::strstr(p, key)) {
        std::string text;
        // sizeof key counts the terminator, so this steps over the 8 characters of the key to the
        // value's first one. The inner loop leaves p on the closing quote or the end of the
        // string, where the next search starts. Quotes inside a value are escaped, so they neither
        // end it nor look like the key.
        for (p += sizeof key - 1; *p && *p != '"'; p++) {
            if (*p == '\\' && p[1]) {
                p++;
                if (*p == 'u' && std::strlen(p) >= 5) {
                    text += static_cast<char>(std::strtol(std::string(p + 1, 4).c_str(), nullptr, 16));
                    p += 4;
                    continue;
                }
                text += *p == 'n' ? '\n' : *p;
            } else {
                text += *p;
            }
        }
        if (!file.empty()) std::printf("%s: ", file.c_str());
        std::printf("%s\n", text.c_str());
    }
    return 0;
}

int run_detect(const Options &o) {
    // Several files need the file name beside each result, so they use the object form even
    // without --json. A single file without --json prints the bare array.
    bool lines = o.json || o.args.size() > 1;
    int status = kOk;
    for (const std::string &path : o.args) {
        if (interrupted()) {
            error("interrupted; %s and the files after it were not examined", path.c_str());
            return kInterrupted;
        }
        const char *boxes = zorvane_detect(path.c_str());
        // FFmpeg is asked only after detection has failed, to give a clearer message; images that
        // work are not opened a second time. A failed file sets the status and the loop goes on,
        // and later successes do not clear it.
        if (!boxes && is_video_file(path)) {
            error("%s: detect takes images, and this is a video (clean takes videos)", path.c_str());
            status = kFailed;
            continue;
        }
        if (!boxes) {
            error("%s: %s", path.c_str(), zorvane_last_error());
            status = kFailed;
            continue;
        }
        if (o.text && !o.json) {
            if (print_texts(o.args.size() > 1 ? path : "", boxes) != 0) return kFailed;
        } else if (lines) {
            std::printf("{\"file\": %s, \"boxes\": %s}\n", json_string(path).c_str(), boxes);
        } else {
            std::printf("%s\n", boxes);
        }
        // Pushes each result out as soon as it exists, so a program reading from a pipe can follow
        // the run and an interruption loses no finished result.
        std::fflush(stdout);
    }
    return status;
}

// ---- clean --------------------------------------------------------------------------

enum class Kind { Image, Video, Neither };

struct Job {
    std::string input, output;
    Kind kind = Kind::Video;
    std::string unreadable;  // why the input cannot be read; the job then only reports it
};

// By content, as the library sees it; the name plays no part.
Kind probe(const std::string &path) {
    switch (zorvane_file_kind(path.c_str())) {
        case ZORVANE_FILE_IMAGE: return Kind::Image;
        case ZORVANE_FILE_VIDEO: return Kind::Video;
        default: return Kind::Neither;
    }
}

// Name of an input's output inside DIR. Videos become .mp4; images keep an
// extension the image writer knows and otherwise become PNG.
std::string output_name(const std::string &input, Kind kind) {
    std::string base = base_name(input);
    size_t dot = base.find_last_of('.');
    // A dot in first place belongs to a hidden file's name and does not start an extension:
    // ".clip" has the stem ".clip" and no extension, so as a video it becomes ".clip.mp4".
    std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    std::string lower = ext;
    // tolower is undefined for negative values, which bytes above 0x7f are where char is signed;
    // hence the cast to unsigned char.
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A known container keeps its extension as typed: "Trip.MOV" stays "Trip.MOV", while
    // "trip.avi" becomes "trip.mp4".
    if (kind == Kind::Video)
        return stem + (lower == ".mp4" || lower == ".m4v" || lower == ".mov" || lower == ".mkv" ? ext : ".mp4");
    if (lower == ".png" || lower == ".bmp" || lower == ".tga" || lower == ".webp" ||
        lower == ".gif")
        return stem + lower;
    // JPEG names keep the case they came with, so "A.JPG" stays "A.JPG", whereas "A.PNG" above
    // turns into "A.png".
    if (lower == ".jpg" || lower == ".jpeg") return stem + ext;
    return stem + ".png";
}

// Progress of a video job, polled from a second thread. While a signal is
// pending it asks the library to cancel on every poll: a cancel that lands
// before the library's job has begun is forgotten there.
class ProgressWatch {
public:
    ProgressWatch(const std::string &name, bool show) : name_(name), show_(show) {
        tty_ = isatty(STDERR_FILENO) == 1;
        // Read before the thread starts and before the caller begins its job, so it holds what the
        // last job left behind, and loop can tell that from real progress.
        stale_ = zorvane_progress();  // the previous job's value until this one resets it
        t0_ = std::chrono::steady_clock::now();
        // Started last, when the fields loop reads are set. The thread holds this, so the object
        // must stay where it is until stop has joined it.
        thread_ = std::thread([this] { loop(); });
    }
    ~ProgressWatch() { stop(); }

    void stop() {
        // Makes stop safe to call twice: the callers stop the watch themselves to end the progress
        // line before they print, and the destructor calls it again.
        if (!thread_.joinable()) return;
        done_.store(true);
        thread_.join();
        if (show_ && tty_ && drawn_) {
            int p = zorvane_progress();
            // Drawn after the join, so the loop's fields can be read without a race. Comparing p
            // with stale_ once more covers a job that moved after the last poll; if the value did
            // not change at all, 0 is shown.
            draw(fresh_ || p != stale_ ? p : 0, seconds_since(t0_), "\r");
            std::fputc('\n', stderr);
        }
    }

private:
    void loop() {
        double last_line = 0;
        int last_pct = -1;
        while (!done_.load()) {
            if (interrupted()) zorvane_cancel();
            int p = zorvane_progress();
            // Once set this stays set. If the last job ended at 100, the display shows 0 until the
            // value leaves 100; when the new job itself reaches 100, that counts as real.
            if (!fresh_ && p != stale_) fresh_ = true;
            int pct = fresh_ ? p : 0;
            double t = seconds_since(t0_);
            if (show_) {
                if (tty_) {
                    // On a terminal the line is redrawn when the percentage changes, and otherwise
                    // about once a second so that the elapsed time keeps moving.
                    if (pct != last_pct || t - last_line >= 1.0) {
                        draw(pct, t, "\r");
                        last_line = t;
                        last_pct = pct;
                    }
                } else if (pct > 0 && pct < 100 &&
                           (last_pct < 0 || pct >= last_pct + 10 ||
                            (pct != last_pct && t - last_line >= 10.0))) {
                    // Without a terminal each report is a line of its own, so they are thinned
                    // out: the first percentage above 0, then after a gain of 10 points, or any
                    // change once 10 seconds have passed. After a line at 3 the next comes at 13
                    // or, on a slow job, earlier. 0 and 100 are not printed.
                    draw(pct, t, "");
                    last_line = t;
                    last_pct = pct;
                }
            }
            // Sets both the polling rate and the wait in stop, which may have to sit out one sleep
            // before the thread sees done_.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void draw(int pct, double t, const char *lead) {
        // Assumes the rest runs at the average speed so far: 25 percent after 30 seconds gives 30
        // * 75 / 25 = 90, shown as 1:30. At 0 percent there is nothing to divide by, so dashes are
        // shown.
        std::string eta = pct > 0 ? clock_text(t * (100 - pct) / pct) : "--:--";
        // On a terminal the leading carriage return goes back to the line's start and the closing
        // escape sequence erases what a longer earlier text left behind. Elsewhere the line ends
        // with a newline.
        std::fprintf(stderr, "%szorvane: %s %3d%%  elapsed %s  ETA %s%s", lead, name_.c_str(), pct,
                     clock_text(t).c_str(), eta.c_str(), tty_ ? "\033[K" : "\n");
        std::fflush(stderr);
        drawn_ = true;
    }

    std::string name_;
    // drawn_ and fresh_ are plain fields: the watching thread writes them and stop reads them
    // after the join. The one field both threads use while the loop runs is done_, which is
    // atomic.
    bool show_, tty_ = false, drawn_ = false, fresh_ = false;
    int stale_ = 0;
    std::chrono::steady_clock::time_point t0_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct Result {
    // run_clean goes by this value: 0 is success, -2 a cancelled job that ends the whole run, and
    // anything else a failure after which the next input is tried.
    int code = 0;  // the library's: 0, -1, -2
    std::string message;
    double seconds = 0;
};

Result run_job(const Options &o, const Job &j) {
    Result r;
    auto t0 = std::chrono::steady_clock::now();
    // Settled without calling the library; seconds stays 0, and the run goes on with the next
    // input.
    if (j.kind == Kind::Neither) {
        r.code = -1;
        r.message = "not an image or video file: " + j.input;
        return r;
    }
    if (j.kind == Kind::Image) {
        if (o.band) say("note: --band applies to videos; %s is cleaned whole", j.input.c_str());
        if (o.range) say("note: --range applies to videos; %s is cleaned whole", j.input.c_str());
        r.code = zorvane_process_image(j.input.c_str(), j.output.c_str());
    } else {
        ProgressWatch watch(base_name(j.input), !g_quiet);
        // check_command refuses --range together with --srt, so the order of these two tests hides
        // nothing. Without --band the limits passed are 0 and 100, the whole frame height.
        if (o.range)
            r.code = zorvane_process_video_range(j.input.c_str(), j.output.c_str(), o.range_start,
                                                 o.range_end, o.band ? o.band_start : 0,
                                                 o.band ? o.band_end : 100);
        else if (!o.srt.empty())
            r.code = zorvane_process_video_subtitles(j.input.c_str(), j.output.c_str(),
                                                     o.srt.c_str(), o.band ? o.band_start : 0,
                                                     o.band ? o.band_end : 100);
        else
            r.code = o.band ? zorvane_process_video_region(j.input.c_str(), j.output.c_str(),
                                                           o.band_start, o.band_end)
                            : zorvane_process_video(j.input.c_str(), j.output.c_str());
        // Has to come before the warnings, or the thread could redraw its progress line in the
        // middle of them.
        watch.stop();
        // What the output could not keep as it was, one line each.
        std::string w = zorvane_video_warnings();
        // Splits the text at newlines; a last line without one ends at the string's end, and empty
        // lines are skipped. The lines go straight to stderr and not through say, so --quiet does
        // not hide them.
        for (size_t at = 0, nl; at < w.size(); at = nl + 1) {
            nl = w.find('\n', at);
            if (nl == std::string::npos) nl = w.size();
            if (nl > at) std::fprintf(stderr, "zorvane: %s: %s\n", j.input.c_str(), w.substr(at, nl - at).c_str());
        }
    }
    r.seconds = seconds_since(t0);
    r.message = zorvane_last_error();
    return r;
}

void print_json_result(const Job &j, const Result &r) {
    std::printf("{\"input\": %s, \"output\": %s, \"kind\": \"%s\", \"result\": %d, "
                "\"message\": %s, \"seconds\": %.3f}\n",
                json_string(j.input).c_str(), json_string(j.output).c_str(),
                j.kind == Kind::Image ? "image" : "video", r.code, json_string(r.message).c_str(),
                r.seconds);
    // One complete object per job reaches the reader as soon as that job is done.
    std::fflush(stdout);
}

// The folder the outputs go to: it must exist (-o DIR is made when missing)
// and be writable, checked before any work.
int check_output_folder(const Options &o, const std::vector<Job> &jobs) {
    std::string dir = o.out_dir;
    if (dir.empty()) {
        // front() needs at least one job; check_command guarantees an input for clean and
        // plan_clean makes one job for each.
        const std::string &out = jobs.front().output;
        const size_t slash = out.find_last_of('/');
        // "out.png" gives ".", "/out.png" gives "/" and "a/b.png" gives "a". When the second
        // argument was an existing folder, the output already lies inside it, so that folder is
        // the one checked.
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    } else if (!is_directory(dir)) {
        return kOk;  // made later, with its own error
    }
    struct stat st;
    if (!is_directory(dir)) {
        // The second stat only picks the wording: when it succeeds something other than a folder
        // has that name, otherwise nothing could be found there.
        error(stat(dir.c_str(), &st) == 0 ? "the output folder %s is not a folder; nothing was cleaned"
                                           : "the output folder %s does not exist; nothing was cleaned",
              dir.c_str());
        return kFailed;
    }
    // Creating a file in a folder takes write permission for the new entry and search permission
    // to reach it, so both are asked for.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        error("cannot write into the output folder %s: %s; nothing was cleaned", dir.c_str(),
              std::strerror(errno));
        return kFailed;
    }
    return kOk;
}

// Plans every job and refuses the lot before any work when one would write
// over an input or two would write the same file.
int plan_clean(const Options &o, std::vector<Job> *jobs) {
    std::vector<std::string> inputs = o.args;
    std::string dir = o.out_dir;
    if (dir.empty()) {
        inputs.resize(1);  // the second argument is the output
        // "clean INPUT DIR" with an existing folder works like a copy command: the file keeps its
        // name, adjusted by output_name, inside DIR.
        if (is_directory(o.args[1])) dir = o.args[1];
    }

    for (const std::string &in : inputs) {
        Job j;
        j.input = in;
        // An input that cannot be read is reported in its turn; the others still run.
        int fd = open(in.c_str(), O_RDONLY);
        if (fd < 0)
            j.unreadable = std::string("cannot read ") + in + ": " + std::strerror(errno);
        else
            close(fd);
        // Opening a folder for reading succeeds, so the open test above does not catch it.
        if (fd >= 0 && is_directory(in)) j.unreadable = in + " is a folder, not an image or a video";
        // Image is a placeholder for an input that cannot be read: it avoids probing the file, and
        // run_clean reports the job before the kind could choose any work.
        j.kind = j.unreadable.empty() ? probe(in) : Kind::Image;
        if (dir.empty())
            j.output = o.args[1];
        else
            j.output = (dir.back() == '/' ? dir : dir + "/") + output_name(in, j.kind);
        jobs->push_back(j);
    }

    if (check_output_folder(o, *jobs) != kOk) return kFailed;
    struct stat so, si;
    for (size_t a = 0; a < jobs->size(); ++a) {
        const Job &ja = (*jobs)[a];
        // Device and inode identify the file itself, so "./a.png", a symbolic link and a hard link
        // to a.png are all recognised. An output that does not exist yet cannot be an input.
        if (stat(ja.output.c_str(), &so) == 0) {
            // Compares with the inputs of all jobs, not just its own, because one job's output
            // could otherwise replace a file that a later job still has to read.
            for (const Job &jb : *jobs) {
                if (stat(jb.input.c_str(), &si) == 0 && si.st_dev == so.st_dev &&
                    si.st_ino == so.st_ino) {
                    error("%s: output file is the input file %s; nothing was cleaned",
                          ja.output.c_str(), jb.input.c_str());
                    return kFailed;
                }
            }
        }
        for (size_t b = 0; b < a; ++b) {
            // Compared by name, since the outputs may not exist yet and have no inode. With -o d,
            // "x/a.png" and "y/a.png" both map to "d/a.png", and the second would replace the
            // first.
            if ((*jobs)[b].output == ja.output) {
                error("%s and %s would both be written to %s; nothing was cleaned",
                      (*jobs)[b].input.c_str(), ja.input.c_str(), ja.output.c_str());
                return kFailed;
            }
        }
    }
    // Left to the end so that a refused plan does not leave an empty folder behind. mkdir makes
    // one level, so the parent must exist; the umask trims the 0777.
    if (!o.out_dir.empty() && !is_directory(o.out_dir) && mkdir(o.out_dir.c_str(), 0777) != 0) {
        error("cannot create the folder %s: %s", o.out_dir.c_str(), std::strerror(errno));
        return kFailed;
    }
    return kOk;
}

// Before the networks' threads start (malloc_arenas.h).
void share_arenas_for_large_videos(const std::vector<Job> &jobs) {
    int64_t most = 0;
    for (const Job &j : jobs)
        if (j.unreadable.empty() && j.kind == Kind::Video) most = std::max(most, zv_video_pixels(j.input.c_str()));
    zv_share_malloc_arenas(most);
}

int run_clean(const Options &o, const std::vector<Job> &jobs) {
    int status = kOk;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job &j = jobs[i];
        // A signal does not stop an image job, as no ProgressWatch runs beside it to pass on the
        // cancel; it is noticed here before the next input starts.
        if (interrupted()) {
            error("interrupted; %s%s was not started", j.input.c_str(),
                  i + 1 < jobs.size() ? " and the inputs after it" : "");
            return kInterrupted;
        }
        if (!j.unreadable.empty()) {
            Result r{-1, j.unreadable, 0};
            if (o.json) print_json_result(j, r);
            error("%s", j.unreadable.c_str());
            status = kFailed;
            continue;
        }
        Result r = run_job(o, j);
        // Printed before the code is examined, so failed and cancelled jobs also get their object.
        // Jobs not started because of an interruption get none.
        if (o.json) print_json_result(j, r);
        if (r.code == 0) {
            say("%s -> %s (%s, %.1f s)", j.input.c_str(), j.output.c_str(),
                j.kind == Kind::Image ? "image" : "video", r.seconds);
        } else if (r.code == -2) {
            error("%s: cancelled; the partial output file %s is incomplete", j.input.c_str(),
                  j.output.c_str());
            return kInterrupted;
        } else {
            error("%s: %s", j.input.c_str(), r.message.c_str());
            status = kFailed;
        }
    }
    return status;
}

// ---- subtitles ----------------------------------------------------------------------

// Standard output gets the file through a private temporary one: the library
// opens its output for writing from the start, which on a redirected standard
// output would write over what is already there.
struct StdoutCopy {
    // Empty until make succeeds, which tells the destructor whether there is a file to remove. The
    // file goes away on each way out of run_subtitles, also after a failure or a cancel.
    std::string path;
    ~StdoutCopy() {
        if (!path.empty()) unlink(path.c_str());
    }
    bool make() {
        // A writable array, because mkstemps replaces the X's in place. The 4 is the length of
        // ".srt", which must stay at the end: the library chooses the subtitle format by the
        // extension.
        char tmpl[] = "/tmp/zorvane-subtitles-XXXXXX.srt";
        int fd = mkstemps(tmpl, 4);
        if (fd < 0) return false;
        // The file now exists under a name nobody else has; the library opens it again by that
        // name, so the descriptor is not needed.
        close(fd);
        path = tmpl;
        return true;
    }
    bool copy_out() const {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        char buf[65536];
        size_t n;
        bool ok = true;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) ok = ok && std::fwrite(buf, 1, n, stdout) == n;
        std::fclose(f);
        // fwrite may only fill stdio's buffer, so an error such as a full disk can show up first
        // at the flush; both results are needed to call the copy complete.
        return std::fflush(stdout) == 0 && ok;
    }
};

int run_subtitles(const Options &o) {
    const std::string &in = o.args[0];
    StdoutCopy to_stdout;
    if (o.out_dir.empty() && !to_stdout.make()) {
        error("cannot create a temporary file: %s", std::strerror(errno));
        return kFailed;
    }
    // Either way the library is given a path to write to. to_stdout is declared earlier and lives
    // to the end of the function, so the temporary file is still there for copy_out.
    const std::string out = o.out_dir.empty() ? to_stdout.path : o.out_dir;
    auto t0 = std::chrono::steady_clock::now();
    ProgressWatch watch(base_name(in), !g_quiet);
    int rc = o.band ? zorvane_extract_subtitles_region(in.c_str(), out.c_str(), o.band_start,
                                                       o.band_end)
                    : zorvane_extract_subtitles(in.c_str(), out.c_str());
    // Ends the progress line first, so neither the messages below nor subtitles shown on the same
    // terminal run into it.
    watch.stop();
    if (rc == -2) {
        error("%s: cancelled", in.c_str());
        return kInterrupted;
    }
    if (rc != 0) {
        error("%s: %s", in.c_str(), zorvane_last_error());
        return kFailed;
    }
    // Reached only after success, so a failed or cancelled run writes nothing to standard output.
    // No summary line is printed in this case.
    if (o.out_dir.empty()) {
        if (!to_stdout.copy_out()) {
            error("cannot write the subtitles to standard output");
            return kFailed;
        }
        return kOk;
    }
    say("%s -> %s (%.1f s)", in.c_str(), out.c_str(), seconds_since(t0));
    return kOk;
}

}  // namespace

int main(int argc, char **argv) {
    // Comes first so that a signal during planning or while the networks load is recorded and met
    // by the check further down.
    install_signal_handlers();
    // The encoder's chatter would break up the progress line; errors still show.
    av_log_set_level(AV_LOG_ERROR);
    Options o;
    try {
        int rc = parse_args(argc, argv, &o);
        if (rc >= 0) return rc;
    } catch (const UsageError &e) {
        std::fprintf(stderr, "zorvane: %s\nTry 'zorvane --help' for more information.\n",
                     e.message.c_str());
        return kUsage;
    }

    std::vector<Job> jobs;
    if (o.command == "clean") {
        // Planned before the engine starts, so a wrong path or a clash of names is reported
        // without waiting for the networks to load.
        int rc = plan_clean(o, &jobs);
        if (rc != kOk) return rc;
        share_arenas_for_large_videos(jobs);
    }

    // Declared in main's own scope, so its destructor shuts the library down after run_detect,
    // run_clean or run_subtitles has returned and their progress threads are joined.
    Engine engine;
    int rc = start_engine(o, &engine);
    if (rc != kOk) return rc;
    // Loading does not look at the signal flag, so a signal that arrived meanwhile is acted on
    // here, before any output is opened.
    if (interrupted()) {
        error("interrupted before the job started; nothing was written");
        return kInterrupted;
    }
    if (o.command == "subtitles") return run_subtitles(o);
    return o.command == "detect" ? run_detect(o) : run_clean(o, jobs);
}
