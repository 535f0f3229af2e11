// image.cpp - the image files' entry points: sniffing, loading, the output
// name check and the checked, all-or-nothing write (see image.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "image_codec.h"

#include "base.h"

namespace {

// Enough of a file to tell its format; FFmpeg's probe looks at as much.
const size_t k_sniff_bytes = 4096;
// Files are read whole; none that fits the pixel limits comes near this.
const int64_t k_max_file_bytes = int64_t(1) << 31;

// The length test comes first, so memcmp never reads past a short buffer. The magic's length is
// passed in because some signatures contain a zero byte, where strlen would stop early.
bool starts(const uint8_t *d, size_t n, const char *magic, size_t len) {
    return n >= len && memcmp(d, magic, len) == 0;
}

// TGA has no signature: its header's fields must all make sense.
bool looks_like_tga(const uint8_t *d, size_t n) {
    if (n < 18) return false;
    const int cmap = d[1], type = d[2], depth = d[16];
    // Two-byte fields are put together low byte first, whatever the host's byte order: d[12] =
    // 0x80 and d[13] = 0x02 give a width of 640.
    const int cmap_len = d[5] | (d[6] << 8), cmap_depth = d[7];
    const int w = d[12] | (d[13] << 8), h = d[14] | (d[15] << 8);
    if (w == 0 || h == 0 || cmap > 1) return false;
    const bool mapped = type == 1 || type == 9, grey = type == 3 || type == 11;
    const bool truecolour = type == 2 || type == 10;
    if (!mapped && !grey && !truecolour) return false;
    // Colour-map flag and image type must agree: types 1 and 9 need cmap 1, the other accepted
    // types need cmap 0. Each such cross-check lowers the chance that arbitrary bytes pass for a
    // TGA.
    if (mapped != (cmap == 1)) return false;
    if (mapped && (cmap_len == 0 || (cmap_depth != 15 && cmap_depth != 16 && cmap_depth != 24 &&
                                     cmap_depth != 32)))
        return false;
    if (mapped && depth != 8) return false;
    if (grey && depth != 8 && depth != 16) return false;
    if (truecolour && depth != 15 && depth != 16 && depth != 24 && depth != 32) return false;
    return (d[17] & 0xc0) == 0;
}

bool looks_like_bmp(const uint8_t *d, size_t n) {
    // Two letters alone would match plain text, so the info header's size at offset 14 must also
    // be a known one. 26 bytes cover the 14-byte file header and the smallest info header of 12.
    if (!starts(d, n, "BM", 2) || n < 26) return false;
    const uint32_t hs = d[14] | (d[15] << 8) | (d[16] << 16) | ((uint32_t)d[17] << 24);
    return hs == 12 || hs == 40 || hs == 52 || hs == 56 || hs == 64 || hs == 108 || hs == 124;
}

bool looks_like_pnm(const uint8_t *d, size_t n) {
    // The whitespace after the digit is required, so text that merely begins with "P1x" is not
    // taken for a picture.
    return n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7' &&
           (d[2] == ' ' || d[2] == '\t' || d[2] == '\r' || d[2] == '\n');
}

// Image formats that FFmpeg's probe also claims: not videos for this library.
bool is_image_demuxer(const char *name) {
    // FFmpeg names its single-image demuxers after the format with this ending, such as
    // "png_pipe", so a substring test covers them as a group. The other names are compared whole.
    return strstr(name, "_pipe") != nullptr || strcmp(name, "image2") == 0 ||
           strcmp(name, "gif") == 0 || strcmp(name, "apng") == 0;
}

// A container whose only streams can be text (subtitles, captions) is no video.
bool is_text_demuxer(const char *name) {
    static const char *const text[] = {"ass", "srt", "webvtt", "subviewer", "subviewer1",
                                       "microdvd", "mpl2", "pjs", "realtext", "sami", "stl",
                                       "jacosub", "vplayer", "lrc", "tty", "sup", "mpsub",
                                       "aqtitle", "scc", "txt"};
    for (const char *t : text)
        if (strcmp(name, t) == 0) return true;
    return false;
}

struct file_closer {
    // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// The whole file, or -1 with the system's reason.
int read_whole(const char *path, zv_bytes *out, char *err, size_t errsz) {
    file_ptr f(fopen(path, "rb"));
    if (!f) return zv_format(err, errsz, "%s", strerror(errno)), -1;
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0) return zv_format(err, errsz, "%s", strerror(errno)), -1;
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // reported here with the proper reason.
    if (S_ISDIR(st.st_mode)) return zv_format(err, errsz, "%s", strerror(EISDIR)), -1;
    // Only a regular file's st_size tells how much will be read. Pipes and files that grow
    // meanwhile are held to the same cap by the loop below.
    if (S_ISREG(st.st_mode) && st.st_size > k_max_file_bytes)
        return zv_format(err, errsz, "file is larger than %lld bytes", (long long)k_max_file_bytes),
               -1;
    uint8_t buf[65536];
    for (;;) {
        const size_t n = fread(buf, 1, sizeof buf, f.get());
        if (n > 0 && ((int64_t)(out->size + n) > k_max_file_bytes || !out->push(buf, n)))
            return zv_format(err, errsz, "file too large to read"), -1;
        // A short read means end of file or an error, which ferror tells apart after the loop. A
        // file of exactly 65536 bytes takes a second read that returns 0, which pushes nothing and
        // ends the loop.
        if (n < sizeof buf) break;
    }
    if (ferror(f.get())) return zv_format(err, errsz, "%s", strerror(errno ? errno : EIO)), -1;
    return 0;
}

// One table serves two callers: zv_image_format_of only asks whether there is a name, and
// zv_load_image_mem puts that name in its message. A signature added here is therefore sniffed as
// an image and refused on load without further changes.
const char *refused_name(const uint8_t *d, size_t n) {
    if (starts(d, n, "8BPS", 4)) return "PSD";
    if (starts(d, n, "#?RADIANCE", 10) || starts(d, n, "#?RGBE", 6)) return "Radiance HDR";
    if (starts(d, n, "\x53\x80\xf6\x34", 4)) return "Softimage PIC";
    if (starts(d, n, "II*\0", 4) || starts(d, n, "MM\0*", 4)) return "TIFF";
    // In this container the first four bytes are the box's size, so the type "ftyp" sits at offset
    // 4 and the major brand at offset 8.
    if (n >= 12 && memcmp(d + 4, "ftyp", 4) == 0 &&
        (memcmp(d + 8, "avif", 4) == 0 || memcmp(d + 8, "heic", 4) == 0 ||
         memcmp(d + 8, "mif1", 4) == 0))
        return "HEIF/AVIF";
    if (starts(d, n, "\x76\x2f\x31\x01", 4)) return "OpenEXR";
    if (starts(d, n, "qoif", 4)) return "QOI";
    return nullptr;
}

}  // namespace

// Formats with real signatures are tried first and TGA last, because its test rests on plausible
// header fields alone and could claim another format's bytes. Refused formats come before TGA for
// the same reason.
zv_image_format zv_image_format_of(const uint8_t *d, size_t n) {
    if (starts(d, n, "\x89PNG\r\n\x1a\n", 8)) return ZV_IMG_PNG;
    if (starts(d, n, "\xff\xd8\xff", 3)) return ZV_IMG_JPEG;
    if (starts(d, n, "GIF87a", 6) || starts(d, n, "GIF89a", 6)) return ZV_IMG_GIF;
    if (n >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0) return ZV_IMG_WEBP;
    if (looks_like_bmp(d, n)) return ZV_IMG_BMP;
    if (looks_like_pnm(d, n)) return ZV_IMG_PNM;
    if (refused_name(d, n)) return ZV_IMG_REFUSED;
    if (looks_like_tga(d, n)) return ZV_IMG_TGA;
    return ZV_IMG_UNKNOWN;
}

zv_kind zv_sniff_bytes(const uint8_t *data, size_t size) {
    // Refused formats count as images too, so such a file gets the image loader's message naming
    // its format instead of being offered to FFmpeg as a video.
    if (zv_image_format_of(data, size) != ZV_IMG_UNKNOWN) return ZV_KIND_IMAGE;
    if (size == 0) return ZV_KIND_UNKNOWN;
    // FFmpeg's probe wants zeroed padding after the data, and no file name:
    // a name would let it guess by extension.
    const size_t n = std::min(size, k_sniff_bytes);
    std::string buf((const char *)data, n);
    buf.append(AVPROBE_PADDING_SIZE, '\0');
    AVProbeData pd{};
    pd.filename = "";
    pd.buf = (unsigned char *)&buf[0];
    // The size given excludes the padding, so the appended zeros are not probed as file content.
    pd.buf_size = (int)n;
    int score = 0;
    const AVInputFormat *fmt = av_probe_input_format3(&pd, 1, &score);
    // A weak guess is not enough to call something a video. With FFmpeg's maximum score of 100 the
    // threshold is 25: a score of 24 is unknown, 25 is accepted.
    if (!fmt || score < AVPROBE_SCORE_MAX / 4) return ZV_KIND_UNKNOWN;
    if (is_image_demuxer(fmt->name)) return ZV_KIND_IMAGE;
    if (is_text_demuxer(fmt->name)) return ZV_KIND_UNKNOWN;
    return ZV_KIND_VIDEO;
}

zv_kind zv_sniff(const char *path) {
    if (!path) return ZV_KIND_UNKNOWN;
    file_ptr f(fopen(path, "rb"));
    if (!f) return ZV_KIND_UNKNOWN;
    uint8_t buf[k_sniff_bytes];
    // A short read is fine, as a small file simply gives fewer bytes; an empty one gives n = 0 and
    // ends up as ZV_KIND_UNKNOWN.
    const size_t n = fread(buf, 1, sizeof buf, f.get());
    return zv_sniff_bytes(buf, n);
}

int zv_load_image_mem(const uint8_t *data, size_t size, const char *name,
                      const zv_image_limits &lim, zv_image *im, char *err, size_t errsz) {
    *im = zv_image{};
    // The content alone picks the decoder; `name` is used in messages only, so a JPEG named .png
    // still loads as a JPEG.
    const zv_image_format fmt = zv_image_format_of(data, size);
    char why[512] = {0};
    int rc = -1;
    switch (fmt) {
        case ZV_IMG_PNG: rc = zv_decode_png(data, size, lim, im, why, sizeof why); break;
        case ZV_IMG_JPEG: rc = zv_decode_jpeg(data, size, lim, im, why, sizeof why); break;
        case ZV_IMG_GIF: rc = zv_decode_gif(data, size, lim, im, why, sizeof why); break;
        case ZV_IMG_WEBP: rc = zv_decode_webp(data, size, lim, im, why, sizeof why); break;
        case ZV_IMG_BMP:
        case ZV_IMG_TGA:
        case ZV_IMG_PNM: rc = zv_decode_av(fmt, data, size, lim, im, why, sizeof why); break;
        case ZV_IMG_REFUSED:
            zv_format(why, sizeof why, "%s images are not supported", refused_name(data, size));
            break;
        case ZV_IMG_UNKNOWN: zv_format(why, sizeof why, "not an image file"); break;
    }
    // A decoder may fail after filling part of the record, so it is emptied again to keep the
    // promise that a failed load leaves *im empty.
    if (rc != 0) {
        *im = zv_image{};
        zv_format(err, errsz, "image load failed: %s (%s)", name ? name : "(null)", why);
        return -1;
    }
    im->format = fmt;
    return 0;
}

int zv_load_image(const char *path, const zv_image_limits &lim, zv_image *im, char *err,
                  size_t errsz) {
    *im = zv_image{};
    zv_bytes file;
    char why[256] = {0};
    // The null test short-circuits, so read_whole always has a path. `why` is filled separately
    // because the final message wraps it together with the path.
    if (!path || read_whole(path, &file, why, sizeof why) != 0) {
        zv_format(err, errsz, "image load failed: %s (%s)", path ? path : "(null)",
                  path ? why : "no path");
        return -1;
    }
    return zv_load_image_mem(file.data.get(), file.size, path, lim, im, err, errsz);
}

zv_image zv_image_from_rgb(const uint8_t *rgb, int width, int height) {
    zv_image im;
    im.width = width;
    im.height = height;
    // The signs are tested before frame_pixels casts the sizes to size_t, where a negative one
    // would become huge. The source rows are taken as tightly packed, width x 3 bytes each.
    if (width > 0 && height > 0 && zv_image_alloc(&im, 1, false, nullptr, 0) == 0)
        memcpy(im.rgb.get(), rgb, im.frame_pixels() * 3);
    else
        im = zv_image{};
    return im;
}

// ---- writing ----------------------------------------------------------------------

namespace {

enum out_format { OUT_NONE, OUT_PNG, OUT_JPEG, OUT_BMP, OUT_TGA, OUT_WEBP, OUT_GIF };

out_format output_format(const char *path) {
    const char *slash = strrchr(path, '/');
    // The dot is looked for only after the last slash, so a dot in a directory name does not
    // count: "out.png/frame" has no extension and gives OUT_NONE.
    const char *dot = strrchr(slash ? slash + 1 : path, '.');
    if (!dot) return OUT_NONE;
    static const struct {
        const char *ext;
        out_format fmt;
    } table[] = {{".png", OUT_PNG},   {".jpg", OUT_JPEG}, {".jpeg", OUT_JPEG}, {".bmp", OUT_BMP},
                 {".tga", OUT_TGA},   {".webp", OUT_WEBP}, {".gif", OUT_GIF}};
    for (const auto &t : table)
        if (strcasecmp(dot, t.ext) == 0) return t.fmt;
    return OUT_NONE;
}

// Writes all of buf to fd; -1 with errno set.
int write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        // A signal that interrupts the call before any byte is written is no failure. Partial
        // writes are handled below by moving p and n on by the k bytes taken.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // A write of 0 bytes sets no errno, so EIO is stored to give the caller's strerror a
            // reason to print.
            if (k == 0) errno = EIO;
            return -1;
        }
        p += k;
        n -= (size_t)k;
    }
    return 0;
}

// A new file beside `path` for the bytes, created with mode 0666 so that the
// process's umask applies as to any file it creates (the umask itself is
// never changed: other threads may be creating files).
int create_aside(const std::string &dir, const std::string &base, std::string *tmp) {
    // The process id separates processes and the atomic counter separates threads and calls. With
    // pid 42 and counter 0, "out/a.png" gets "out/.a.png.zvtmp-42-0".
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; attempt++) {
        char suffix[64];
        snprintf(suffix, sizeof suffix, ".zvtmp-%d-%u", (int)getpid(), counter.fetch_add(1));
        *tmp = dir + "/." + base + suffix;
        const int fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // O_EXCL makes open fail rather than reuse an existing file. Only that clash is worth
        // another name; other errors return at once with errno set for the caller.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The bytes into a temporary file beside `path`, renamed over it when whole.
int write_atomically(const char *path, const zv_bytes &bytes, char *err, size_t errsz) {
    std::string dir = ".", base = path;
    // The temporary file must share the target's directory, since rename cannot cross file
    // systems. For "/a.png" the part before the slash is empty and becomes "/"; a bare name uses
    // ".".
    if (const char *slash = strrchr(path, '/')) {
        dir.assign(path, (size_t)(slash - path));
        if (dir.empty()) dir = "/";
        base = slash + 1;
    }
    std::string tmp;
    const int fd = create_aside(dir, base, &tmp);
    if (fd < 0) return zv_format(err, errsz, "%s", strerror(errno)), -1;
    int rc = write_all(fd, bytes.data.get(), bytes.size);
    // The data is flushed before the rename, so that the output name does not come to point at
    // bytes that were never stored.
    if (rc == 0) rc = fsync(fd);
    // close may overwrite errno, so the reason for an earlier write or fsync failure is kept and
    // restored. When only close fails, its own errno stands.
    const int saved = errno;
    if (close(fd) != 0 && rc == 0) rc = -1;
    else if (rc != 0) errno = saved;
    if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = -1;
    if (rc != 0) {
        // The message is built before unlink, which could change errno.
        zv_format(err, errsz, "%s", strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The largest sizes each writer handles: 16-bit header fields (TGA, GIF),
// libjpeg's and libwebp's own maxima, stb's int-sized BMP arithmetic.
const char *size_refusal(out_format fmt, int64_t w, int64_t h) {
    if (w <= 0 || h <= 0) return "bad image size";
    // The common bound counts four bytes a pixel whatever the layout: 23170 x 23170 gives
    // 2147395600 and passes, 23171 x 23171 gives 2147580964 and is refused.
    if (w * h * 4 > INT_MAX) return "image data larger than 2 GiB";
    switch (fmt) {
        case OUT_JPEG: return w > 65500 || h > 65500 ? "JPEG sizes are limited to 65500" : nullptr;
        case OUT_TGA: return w > 65535 || h > 65535 ? "TGA sizes are limited to 65535" : nullptr;
        case OUT_GIF: return w > 65535 || h > 65535 ? "GIF sizes are limited to 65535" : nullptr;
        case OUT_WEBP: return w > 16383 || h > 16383 ? "WebP sizes are limited to 16383" : nullptr;
        default: return nullptr;
    }
}

}  // namespace

int zv_check_output_name(const char *path, char *err, size_t errsz) {
    if (!path || output_format(path) == OUT_NONE) {
        zv_format(err, errsz,
                  "unknown image output type: %s (use .png, .jpg, .jpeg, .bmp, .tga, .webp or .gif)",
                  path ? path : "(null)");
        return -1;
    }
    return 0;
}

namespace {

// With need_pixels false, a record that holds only sizes and a frame count can be judged before
// any pixels are copied.
const char *save_refusal(out_format fmt, const zv_image &im, bool need_pixels) {
    if ((need_pixels && !im.rgb) || im.frames <= 0) return "no pixels";
    if (im.frames > 1 && fmt != OUT_GIF && fmt != OUT_WEBP)
        return "an animation can be written as .gif or .webp only";
    return size_refusal(fmt, im.width, im.height);
}

int check_save(const char *path, const zv_image &im, bool need_pixels, char *err, size_t errsz) {
    // The name check also rejects a null path, so output_format below always gets a string.
    if (zv_check_output_name(path, err, errsz) != 0) return -1;
    if (const char *why = save_refusal(output_format(path), im, need_pixels)) {
        zv_format(err, errsz, "save failed: %s (%s)", path, why);
        return -1;
    }
    return 0;
}

int zv_check_save_size(const char *path, const zv_image &im, char *err, size_t errsz) {
    return check_save(path, im, false, err, errsz);
}

}  // namespace

int zv_check_save(const char *path, const zv_image &im, char *err, size_t errsz) {
    return check_save(path, im, true, err, errsz);
}

int zv_save_image(const char *path, const zv_image &im, char *err, size_t errsz) {
    // Refusals come before encoding, and the image is encoded wholly in memory before a file is
    // created. A refused or failed encoding therefore leaves the output path untouched.
    if (zv_check_save(path, im, err, errsz) != 0) return -1;
    const out_format fmt = output_format(path);
    char why[256] = {0};
    int rc = -1;
    zv_bytes bytes;
    switch (fmt) {
        case OUT_PNG: rc = zv_encode_png(im, &bytes, why, sizeof why); break;
        case OUT_JPEG: rc = zv_encode_jpeg(im, &bytes, why, sizeof why); break;
        case OUT_BMP: rc = zv_encode_bmp_tga(im, false, &bytes, why, sizeof why); break;
        case OUT_TGA: rc = zv_encode_bmp_tga(im, true, &bytes, why, sizeof why); break;
        case OUT_WEBP: rc = zv_encode_webp(im, &bytes, why, sizeof why); break;
        case OUT_GIF: rc = zv_encode_gif(im, &bytes, why, sizeof why); break;
        // The check above has already refused such names; rc would still be -1 here, so nothing
        // would be written.
        case OUT_NONE: break;
    }
    if (rc == 0) rc = write_atomically(path, bytes, why, sizeof why);
    if (rc != 0) {
        zv_format(err, errsz, "save failed: %s (%s)", path, why);
        return -1;
    }
    return 0;
}

// ---- RGB8 conveniences ---------------------------------------------------------------

uint8_t *zv_load_image(const char *path, int *width, int *height, char *err, size_t errsz) {
    zv_image im;
    if (zv_load_image(path, zv_image_limits{}, &im, err, errsz) != 0) return nullptr;
    *width = im.width;
    *height = im.height;
    // Ownership passes to the caller. For an animation the buffer still holds all its frames,
    // though width and height describe just one.
    return im.rgb.release();  // the first frame comes first
}

int zv_save_image(const char *path, const uint8_t *rgb, int width, int height, char *err,
                  size_t errsz) {
    if (!rgb || width <= 0 || height <= 0) {
        zv_format(err, errsz, "save failed: %s (bad image size)", path ? path : "(null)");
        return -1;
    }
    // Refusals first: the caller's buffer is read only for a size the writer takes.
    zv_image probe;
    probe.width = width;
    probe.height = height;
    probe.frames = 1;
    // The probe has sizes but no pixels, hence the variant that does not ask for them. The full
    // check runs again inside zv_save_image once the copy exists.
    if (zv_check_save_size(path, probe, err, errsz) != 0) return -1;
    zv_image im = zv_image_from_rgb(rgb, width, height);
    if (!im.rgb) {
        zv_format(err, errsz, "save failed: %s (out of memory)", path ? path : "(null)");
        return -1;
    }
    return zv_save_image(path, im, err, errsz);
}
