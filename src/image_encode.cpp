// image_encode.cpp - a zv_image into the bytes of a PNG, JPEG, BMP, TGA, WebP
// or GIF file, in memory; image.cpp writes them out.
//
// The source's layout comes back where the format has it: PNG keeps grey,
// grey + alpha, RGBA and 16 bits (samples the cleaning left alone keep their
// 16-bit value); WebP, BMP and TGA keep alpha; GIF keeps transparency and
// the frames' timing; JPEG keeps grey. stb_image_write is compiled here and
// only here, with every function static.
#include <png.h>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image_codec.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// Scale is 0 to 100 for both lossy encoders. JPEG uses this one for each image it writes, WebP
// uses its own only when the image is marked lossy.
const int k_jpeg_quality = 95;
const float k_webp_quality = 95.0f;

// Rec. 601 luma, exact for grey input (R = G = B).
inline uint8_t luma(const uint8_t *p) {
    // The weights add up to 1000 and the 500 rounds to nearest, so the result cannot pass 255. For
    // (200, 100, 50) the sum is 124200, plus 500 and divided by 1000 gives 124.
    return (uint8_t)((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
}

// An image without an alpha plane gives a null pointer here and counts as fully opaque, so callers
// need no separate case.
inline uint8_t alpha_at(const zv_image &im, int f, size_t i) {
    const uint8_t *a = im.frame_alpha(f);
    return a ? a[i] : 255;
}

// Frame f as RGBA8 (alpha 255 where the image has none).
std::vector<uint8_t> frame_rgba(const zv_image &im, int f) {
    const size_t n = im.frame_pixels();
    std::vector<uint8_t> out(n * 4);
    const uint8_t *rgb = im.frame_rgb(f);
    for (size_t i = 0; i < n; i++) {
        memcpy(&out[i * 4], rgb + i * 3, 3);
        out[i * 4 + 3] = alpha_at(im, f, i);
    }
    return out;
}

// ---- PNG ------------------------------------------------------------------------

struct png_sink {
    // Borrowed from the caller: libpng's error and write callbacks reach this struct through the
    // pointers registered in png_encode_raw.
    zv_bytes *out;
    char msg[160];
};

// libpng does not allow an error handler to return, so this keeps the message and jumps to the
// setjmp in png_encode_raw, which cleans up and reports it.
void png_sink_fail(png_structp p, png_const_charp m) {
    png_sink *s = static_cast<png_sink *>(png_get_error_ptr(p));
    snprintf(s->msg, sizeof s->msg, "%s", m);
    png_longjmp(p, 1);
}
void png_sink_quiet(png_structp, png_const_charp) {}
void png_sink_write(png_structp p, png_bytep d, size_t n) {
    png_sink *s = static_cast<png_sink *>(png_get_io_ptr(p));
    // png_error does not return: it ends in png_sink_fail, so a failed push leaves through the
    // same path as libpng's own errors.
    if (!s->out->push(d, n)) png_error(p, "out of memory");
}
void png_sink_flush(png_structp) {}

// The rows to write, in the output layout (big-endian 16-bit samples).
bool png_rows(const zv_image &im, int channels, int depth, std::vector<uint8_t> *rows) {
    const size_t n = im.frame_pixels(), ch = (size_t)channels, bytes = (size_t)depth / 8;
    rows->assign(n * ch * bytes, 0);
    const uint8_t *rgb = im.frame_rgb(0);
    // A null pointer here selects the 8-bit path for all samples below.
    const uint16_t *deep = depth == 16 ? im.deep.get() : nullptr;
    const size_t src_ch = (size_t)im.channels;
    for (size_t i = 0; i < n; i++) {
        uint8_t s[4] = {0, 0, 0, 0};
        if (ch >= 3) memcpy(s, rgb + i * 3, 3);
        else s[0] = luma(rgb + i * 3);
        // Alpha is the last channel in both layouts that have it, index 1 for grey + alpha and 3
        // for RGBA.
        if (ch == 2 || ch == 4) s[ch - 1] = alpha_at(im, 0, i);
        for (size_t c = 0; c < ch; c++) {
            uint8_t *o = rows->data() + (i * ch + c) * bytes;
            if (!deep) {
                o[0] = s[c];
                continue;
            }
            // A sample the cleaning left alone keeps all 16 bits.
            const unsigned orig = deep[i * src_ch + c];
            // The 16-bit sample is scaled to 8 bits with rounding and compared with the current
            // byte. 4660 scales to 18: if the byte is still 18, 4660 is written. If it is now 200,
            // the sample becomes 200 * 257 = 51400, which spreads 0..255 exactly over 0..65535.
            const unsigned v = (orig * 255u + 32767u) / 65535u == s[c] ? orig : s[c] * 257u;
            o[0] = (uint8_t)(v >> 8);
            o[1] = (uint8_t)v;
        }
    }
    return true;
}

// Writes prepared rows through libpng into out. Pixels must be tightly packed in the layout that
// channels and depth describe, with 16-bit samples high byte first. Returns 0, or -1 with err set;
// out may then already hold part of a file.
int png_encode_raw(const zv_image &im, int channels, int depth, const uint8_t *pixels,
                   zv_bytes *out, char *err, size_t errsz) {
    png_sink sink{out, {0}};
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_sink_fail, png_sink_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failures, since info stays null when the write struct could not be made; the
    // destroy call accepts a null struct.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return zv_format(err, errsz, "out of memory"), -1;
    }
    // Assigned after setjmp and read after a longjmp, so it must be volatile to have a defined
    // value in the handler. It starts null so that an error before the allocation frees nothing.
    png_bytep *volatile rows = nullptr;
    // Must come before the first libpng call that can fail, because png_sink_fail jumps here.
    if (setjmp(png_jmpbuf(png))) {
        free(rows);
        png_destroy_write_struct(&png, &info);
        zv_format(err, errsz, "png: %s", sink.msg);
        return -1;
    }
    // Indexed by channel count, 1 to 4; entry 0 only fills the place.
    static const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                 PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
    png_set_IHDR(png, info, (png_uint_32)im.width, (png_uint_32)im.height, depth, types[channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const size_t stride = (size_t)im.width * channels * (depth / 8);
    rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * (size_t)im.height));
    if (!rows) {
        // No libpng call failed here, so the message is set by hand before jumping to the shared
        // cleanup.
        snprintf(sink.msg, sizeof sink.msg, "out of memory");
        png_longjmp(png, 1);
    }
    // Row pointers refer straight into the caller's buffer, which must outlive the write; the cast
    // is there because libpng's row type is not const.
    for (int y = 0; y < im.height; y++) rows[y] = (png_bytep)pixels + stride * y;
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    free(rows);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// ---- JPEG -----------------------------------------------------------------------

struct jpeg_sink_err {
    // Must stay the first member: libjpeg only knows this part, and jpeg_sink_fail casts its
    // address back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
    char msg[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. The text is formatted before
// the jump, while the library's error state is still at hand.
void jpeg_sink_fail(j_common_ptr c) {
    jpeg_sink_err *e = reinterpret_cast<jpeg_sink_err *>(c->err);
    (*c->err->format_message)(c, e->msg);
    longjmp(e->jump, 1);
}

int jpeg_encode_raw(const uint8_t *pixels, int w, int h, int comps, zv_bytes *out, char *err,
                    size_t errsz) {
    jpeg_compress_struct c;
    jpeg_sink_err e;
    // With the struct zeroed, jpeg_destroy_compress in the error path has nothing to release if
    // creation itself failed.
    memset(&c, 0, sizeof c);
    c.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = jpeg_sink_fail;
    e.msg[0] = 0;
    unsigned char *volatile buf = nullptr;
    unsigned long size = 0;
    if (setjmp(e.jump)) {
        jpeg_destroy_compress(&c);
        free(buf);
        zv_format(err, errsz, "jpeg: %s", e.msg);
        return -1;
    }
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    // Starting from a null pointer makes libjpeg allocate and grow the buffer itself. The pointer
    // and size are only brought up to date by jpeg_finish_compress, so they are not read before
    // it.
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = comps;
    c.in_color_space = comps == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are chosen from in_color_space, so that must be set first, and the quality call
    // must follow or it would be overwritten.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, k_jpeg_quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the next
    // row.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)pixels + (size_t)c.next_scanline * w * comps;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    buf = mem;
    jpeg_destroy_compress(&c);
    // The result is kept in a flag so that libjpeg's buffer is freed whether or not the copy
    // succeeded.
    const bool ok = out->push(buf, size);
    free(buf);
    if (!ok) return zv_format(err, errsz, "out of memory"), -1;
    return 0;
}

// ---- GIF ------------------------------------------------------------------------

int gif_write(GifFileType *g, const GifByteType *d, int n) {
    zv_bytes *out = static_cast<zv_bytes *>(g->UserData);
    // giflib takes a count other than n as a write error, so returning 0 makes the failed push
    // surface in the call that caused it.
    return out->push(d, (size_t)n) ? n : 0;
}

struct gif_writer_closer {
    // Runs on the early returns of zv_encode_gif, where an error has already been reported, so the
    // close status is dropped. The successful path closes by hand.
    void operator()(GifFileType *g) const {
        int e = 0;
        EGifCloseFile(g, &e);
    }
};
struct colour_map_closer {
    void operator()(ColorMapObject *m) const { GifFreeMapObject(m); }
};

const int k_gif_transparent = 255;  // palette slot kept for transparency

// Red sits in the high bits, so sorting packed colours orders them by red, then green, then blue.
inline uint32_t pack(const uint8_t *p) { return (uint32_t)p[0] << 16 | p[1] << 8 | p[2]; }

// A frame's palette: its own colours when they fit, else a 6 x 7 x 6 cube.
// Colours that are not in an exact palette (painted by the cleaning) take
// the nearest entry.
struct gif_palette {
    std::vector<uint32_t> exact;  // sorted, empty for the cube
    GifColorType colours[256] = {};

    // Expects a fresh palette, as nothing is cleared first. A frame with no opaque pixel leaves
    // exact empty, like the cube, but then index is not called for it, because the encoder applies
    // the same alpha test.
    void build(const uint8_t *rgb, const uint8_t *alpha, size_t n) {
        // Open addressing over 512 slots: stops at the 256th distinct colour.
        uint32_t slot[512];
        bool used[512] = {};
        size_t count = 0;
        // The loop ends once count reaches 256, one more than fits beside the transparent slot. At
        // most 256 of the 512 slots are ever taken, so the probing below always meets a free one.
        for (size_t i = 0; i < n && count <= (size_t)k_gif_transparent; i++) {
            if (alpha && alpha[i] < 128) continue;
            const uint32_t c = pack(rgb + i * 3);
            // The product wraps at 32 bits and the shift keeps its top 9, a slot from 0 to 511.
            size_t h = (c * 2654435761u) >> 23;
            while (used[h] && slot[h] != c) h = (h + 1) & 511;
            if (!used[h]) used[h] = true, slot[h] = c, count++;
        }
        // Up to 255 colours take entries 0 to 254, which leaves entry 255 free for transparency.
        if (count <= (size_t)k_gif_transparent) {
            for (size_t h = 0; h < 512; h++)
                if (used[h]) exact.push_back(slot[h]);
            std::sort(exact.begin(), exact.end());
            for (size_t i = 0; i < exact.size(); i++)
                colours[i] = GifColorType{(GifByteType)(exact[i] >> 16),
                                          (GifByteType)(exact[i] >> 8), (GifByteType)exact[i]};
            return;
        }
        // The cube fills entries 0 to 251, so it stays clear of the transparent slot too. Green,
        // which weighs most in brightness, gets the seventh level.
        for (int r = 0; r < 6; r++)
            for (int g = 0; g < 7; g++)
                for (int b = 0; b < 6; b++)
                    colours[(r * 7 + g) * 6 + b] = GifColorType{
                        (GifByteType)(r * 51), (GifByteType)(g * 255 / 6), (GifByteType)(b * 51)};
    }

    // Must follow build, and its cube arithmetic must match the order in which build lays the cube
    // out.
    GifPixelType index(const uint8_t *p) const {
        if (exact.empty()) {
            // Each component is rounded to its nearest level. (200, 100, 50) gives levels 4, 2 and
            // 1, so entry (4 * 7 + 2) * 6 + 1 = 181, whose colour is (204, 85, 51).
            const int r = (p[0] * 5 + 127) / 255, g = (p[1] * 6 + 127) / 255,
                      b = (p[2] * 5 + 127) / 255;
            return (GifPixelType)((r * 7 + g) * 6 + b);
        }
        const uint32_t c = pack(p);
        auto it = std::lower_bound(exact.begin(), exact.end(), c);
        if (it != exact.end() && *it == c) return (GifPixelType)(it - exact.begin());
        size_t best = 0;
        int best_d = INT32_MAX;
        for (size_t i = 0; i < exact.size(); i++) {
            const int dr = colours[i].Red - p[0], dg = colours[i].Green - p[1],
                      db = colours[i].Blue - p[2];
            // At most 3 * 255 * 255 = 195075, well inside an int; on a tie the lower entry wins.
            const int d = dr * dr + dg * dg + db * db;
            if (d < best_d) best_d = d, best = i;
        }
        return (GifPixelType)best;
    }
};

int gif_extension(GifFileType *g, int code, const void *d, int n) {
    return EGifPutExtension(g, code, n, d);
}

}  // namespace

// Settles channel count and depth, then has png_rows lay out the samples and png_encode_raw write
// them.
int zv_encode_png(const zv_image &im, zv_bytes *out, char *err, size_t errsz) {
    if (im.frames != 1) return zv_format(err, errsz, "PNG holds one frame"), -1;
    // A channel count outside 1..4 falls back to RGB. The next two lines then make the count agree
    // with the alpha plane: 4 without alpha becomes 3, 1 with alpha becomes 2.
    int channels = im.channels >= 1 && im.channels <= 4 ? im.channels : 3;
    if (!im.alpha && (channels == 2 || channels == 4)) channels -= 1;
    if (im.alpha && (channels == 1 || channels == 3)) channels += 1;
    // 16 bits are kept only if the channel count was not changed above, because png_rows pairs
    // output channel c with channel c of the deep samples.
    const int depth = im.deep && im.bit_depth == 16 && channels == im.channels ? 16 : 8;
    std::vector<uint8_t> rows;
    png_rows(im, channels, depth, &rows);
    return png_encode_raw(im, channels, depth, rows.data(), out, err, errsz);
}

int zv_encode_jpeg(const zv_image &im, zv_bytes *out, char *err, size_t errsz) {
    if (im.frames != 1) return zv_format(err, errsz, "JPEG holds one frame"), -1;
    // One or two source channels are written as grey, more as RGB. JPEG has no alpha, so an alpha
    // plane is ignored.
    if (im.channels > 2) return jpeg_encode_raw(im.frame_rgb(0), im.width, im.height, 3, out, err, errsz);
    const size_t n = im.frame_pixels();
    std::vector<uint8_t> grey(n);
    for (size_t i = 0; i < n; i++) grey[i] = luma(im.frame_rgb(0) + i * 3);
    return jpeg_encode_raw(grey.data(), im.width, im.height, 1, out, err, errsz);
}

int zv_encode_bmp_tga(const zv_image &im, bool tga, zv_bytes *out, char *err, size_t errsz) {
    if (im.frames != 1) return zv_format(err, errsz, "%s holds one frame", tga ? "TGA" : "BMP"), -1;
    struct sink {
        zv_bytes *out;
        // stb's write callback returns nothing, so a failed push is remembered here and checked
        // after the encoder returns.
        bool ok;
    } s{out, true};
    // Captures nothing, so it converts to the plain function pointer stb expects; its state comes
    // in through ctx.
    auto put = [](void *ctx, void *d, int n) {
        sink *k = static_cast<sink *>(ctx);
        if (!k->out->push(d, (size_t)n)) k->ok = false;
    };
    // Declared outside the branch because px points into it until the encoder has run.
    std::vector<uint8_t> rgba;
    const void *px = im.frame_rgb(0);
    int comps = 3;
    if (im.alpha) {
        rgba = frame_rgba(im, 0);
        px = rgba.data();
        comps = 4;
    }
    const int ok = tga ? stbi_write_tga_to_func(put, &s, im.width, im.height, comps, px)
                       : stbi_write_bmp_to_func(put, &s, im.width, im.height, comps, px);
    if (!ok || !s.ok) return zv_format(err, errsz, "out of memory"), -1;
    return 0;
}

// Stills and animations both go through the animation encoder, a still being a single frame.
// Returns 0, or -1 with err set.
int zv_encode_webp(const zv_image &im, zv_bytes *out, char *err, size_t errsz) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return zv_format(err, errsz, "webp: version"), -1;
    config.lossless = im.lossy ? 0 : 1;
    // In lossless mode this number sets compression effort, not picture quality.
    config.quality = im.lossy ? k_webp_quality : 75.0f;
    config.exact = 1;  // keep the colour under transparent pixels

    WebPAnimEncoderOptions aopt;
    if (!WebPAnimEncoderOptionsInit(&aopt)) return zv_format(err, errsz, "webp: version"), -1;
    aopt.anim_params.loop_count = im.loop_count;
    // Keeps all frames in the mode chosen above instead of letting the encoder mix lossy and
    // lossless ones.
    aopt.allow_mixed = 0;
    WebPAnimEncoder *enc = WebPAnimEncoderNew(im.width, im.height, &aopt);
    if (!enc) return zv_format(err, errsz, "webp: out of memory"), -1;
    int ts = 0, rc = 0;
    for (int f = 0; f < im.frames && rc == 0; f++) {
        WebPPicture pic;
        if (!WebPPictureInit(&pic)) {
            rc = -1;
            break;
        }
        pic.use_argb = 1;
        pic.width = im.width;
        pic.height = im.height;
        std::vector<uint8_t> rgba = frame_rgba(im, f);
        if (!WebPPictureImportRGBA(&pic, rgba.data(), im.width * 4) ||
            !WebPAnimEncoderAdd(enc, &pic, ts, &config))
            rc = -1;
        // Needed on failure as well: the picture was initialised, so freeing it is valid even if
        // the import did not finish.
        WebPPictureFree(&pic);
        // ts is the start time of the next frame in milliseconds, with 100 per frame when no
        // delays are given. Delays of 100 and 40 give starts 0 and 100, and an end of 140.
        ts += im.delay_ms ? im.delay_ms.get()[f] : 100;
    }
    WebPData data;
    // Leaves data empty, so the clear at the end is valid even when nothing was assembled.
    WebPDataInit(&data);
    // The null frame closes the animation at ts; that is how the last frame gets its duration, as
    // only start times were passed before.
    if (rc == 0 && (!WebPAnimEncoderAdd(enc, nullptr, ts, nullptr) ||
                    !WebPAnimEncoderAssemble(enc, &data)))
        rc = -1;
    if (rc != 0) {
        // The text belongs to the encoder, so it has to be copied into err before the encoder is
        // deleted.
        const char *why = WebPAnimEncoderGetError(enc);
        zv_format(err, errsz, "webp: %s", why && *why ? why : "encoding failed");
    } else if (!out->push(data.bytes, data.size)) {
        zv_format(err, errsz, "out of memory");
        rc = -1;
    }
    WebPDataClear(&data);
    WebPAnimEncoderDelete(enc);
    return rc;
}

int zv_encode_gif(const zv_image &im, zv_bytes *out, char *err, size_t errsz) {
    int code = 0;
    // Owns the handle through the early returns below; out is passed as UserData, where gif_write
    // picks it up.
    std::unique_ptr<GifFileType, gif_writer_closer> g(EGifOpen(out, gif_write, &code));
    auto gif_fail = [&](int e) {
        const char *why = GifErrorString(e);
        zv_format(err, errsz, "gif: %s", why ? why : "write failed");
        return -1;
    };
    if (!g) return gif_fail(code);
    // The graphics control and application extensions used below belong to GIF89a, so that version
    // is asked for before the header is written.
    EGifSetGifVersion(g.get(), true);
    // No global colour map is given, as each frame brings its own.
    if (EGifPutScreenDesc(g.get(), im.width, im.height, 8, 0, nullptr) != GIF_OK)
        return gif_fail(g->Error);
    const bool animated = im.frames > 1;
    if (animated) {
        const uint8_t app[11] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
        // The block holds an id of 1, then the loop count low byte first: 300 becomes 44, 1. A
        // count of 0 means loop forever.
        const uint8_t loop[3] = {1, (uint8_t)(im.loop_count & 0xff), (uint8_t)(im.loop_count >> 8)};
        if (EGifPutExtensionLeader(g.get(), APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
            EGifPutExtensionBlock(g.get(), sizeof app, app) != GIF_OK ||
            EGifPutExtensionBlock(g.get(), sizeof loop, loop) != GIF_OK ||
            EGifPutExtensionTrailer(g.get()) != GIF_OK)
            return gif_fail(g->Error);
    }
    const size_t n = im.frame_pixels();
    std::vector<GifPixelType> line((size_t)im.width);
    for (int f = 0; f < im.frames; f++) {
        const uint8_t *rgb = im.frame_rgb(f), *alpha = im.frame_alpha(f);
        gif_palette pal;
        pal.build(rgb, alpha, n);
        GraphicsControlBlock gcb{};
        // Every frame is a whole picture: clear before the next one draws.
        gcb.DisposalMode = animated ? DISPOSE_BACKGROUND : DISPOSAL_UNSPECIFIED;
        // GIF counts in hundredths of a second, so milliseconds are rounded to the nearest ten: 44
        // gives 4 and 45 gives 5.
        gcb.DelayTime = animated && im.delay_ms ? (im.delay_ms.get()[f] + 5) / 10 : 0;
        gcb.TransparentColor = alpha ? k_gif_transparent : NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        const size_t len = EGifGCBToExtension(&gcb, ext);
        // This block applies to the image that follows it, so it must precede the image
        // descriptor. A single opaque frame needs none.
        if ((animated || alpha) && gif_extension(g.get(), GRAPHICS_EXT_FUNC_CODE, ext, (int)len) != GIF_OK)
            return gif_fail(g->Error);
        // giflib requires a power of two here, and the full 256 entries also make slot 255 exist
        // for transparent pixels.
        std::unique_ptr<ColorMapObject, colour_map_closer> map(GifMakeMapObject(256, pal.colours));
        if (!map) return gif_fail(E_GIF_ERR_NOT_ENOUGH_MEM);
        if (EGifPutImageDesc(g.get(), 0, 0, im.width, im.height, false, map.get()) != GIF_OK)
            return gif_fail(g->Error);
        for (int y = 0; y < im.height; y++) {
            for (int x = 0; x < im.width; x++) {
                const size_t i = (size_t)y * im.width + x;
                // GIF alpha is on or off. The cut at 128 must match the one in build, or a pixel
                // left out of the palette would be looked up in it.
                line[x] = alpha && alpha[i] < 128 ? k_gif_transparent : pal.index(rgb + i * 3);
            }
            if (EGifPutLine(g.get(), line.data(), im.width) != GIF_OK) return gif_fail(g->Error);
        }
    }
    // Closing writes the file's trailer, which can fail as well. Releasing the handle first lets
    // that status be checked and keeps the deleter from closing it twice.
    GifFileType *raw = g.release();
    if (EGifCloseFile(raw, &code) != GIF_OK) return gif_fail(code);
    return 0;
}
