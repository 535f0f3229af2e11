// image_decode.cpp - PNG, JPEG, GIF, WebP and (through libavcodec) BMP, TGA
// and PNM into a zv_image, every size checked before its buffer exists.
//
// libpng and libjpeg report errors by longjmp. The functions that call them
// hold only plain pointers across setjmp and release them on both paths;
// C++ objects are built after the library is done.
#include <png.h>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/demux.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "image_codec.h"
#include "av_ptr.h"

// ---- shared ---------------------------------------------------------------------

bool zv_bytes::push(const void *p, size_t n) {
    // Tested before the addition below, so size + n can't wrap around to a small number that would
    // seem to fit.
    if (n > SIZE_MAX - size) return false;
    if (size + n > cap) {
        // Capacity starts at 4096 and doubles until the data fits: 10000 bytes into an empty
        // buffer go 4096, 8192, 16384. When one more doubling would overflow size_t, the exact
        // need is taken instead.
        size_t c = cap ? cap : 4096;
        while (c < size + n) c = c > SIZE_MAX / 2 ? size + n : c * 2;
        // If realloc fails the old block is still valid and still owned by data, so a false return
        // leaves the contents and size as they were. On success the old pointer is dead; it is
        // released, not freed, before the new one is stored.
        uint8_t *d = static_cast<uint8_t *>(realloc(data.get(), c));
        if (!d) return false;
        (void)data.release();
        data.reset(d);
        cap = c;
    }
    // An empty push into a fresh buffer gets here with data still null, which memcpy must not be
    // given even for zero bytes.
    if (n) memcpy(data.get() + size, p, n);
    size += n;
    return true;
}

// Refusals leave their text in err and return -1. The sides are tested before the product, so w *
// h is worked out only once both are within max_side. A frames value of 0 or 1 skips the animation
// limit and is judged by max_pixels alone.
int zv_check_limits(int64_t w, int64_t h, int64_t frames, const zv_image_limits &lim, char *err,
                    size_t errsz) {
    if (w <= 0 || h <= 0) {
        zv_format(err, errsz, "bad image size %lld x %lld", (long long)w, (long long)h);
        return -1;
    }
    if (w > lim.max_side || h > lim.max_side || w * h > lim.max_pixels) {
        zv_format(err, errsz,
                  "image is %lld x %lld pixels, over the limit of %lld a side and %lld pixels",
                  (long long)w, (long long)h, (long long)lim.max_side, (long long)lim.max_pixels);
        return -1;
    }
    if (frames > 1 && w * h * frames > lim.max_total_pixels) {
        zv_format(err, errsz,
                  "animation is %lld frames of %lld x %lld pixels, over the limit of %lld pixels "
                  "in all frames",
                  (long long)frames, (long long)w, (long long)h, (long long)lim.max_total_pixels);
        return -1;
    }
    return 0;
}

// Width and height must be set, and should have passed zv_check_limits, before this call: the
// plane sizes come from them and the multiplications here are unchecked. With with_alpha false the
// alpha member is left as it was. After a failure one plane may already be allocated; it stays
// with the image.
int zv_image_alloc(zv_image *im, int frames, bool with_alpha, char *err, size_t errsz) {
    const size_t n = im->frame_pixels() * (size_t)frames;
    im->frames = frames;
    im->rgb = heap_alloc<uint8_t>(n * 3);
    if (with_alpha) im->alpha = heap_alloc<uint8_t>(n);
    if (!im->rgb || (with_alpha && !im->alpha)) {
        zv_format(err, errsz, "out of memory for %d x %d pixels", im->width, im->height);
        return -1;
    }
    return 0;
}

// Leaves im->channels alone, so a caller that reports a channel count has to lower it when alpha
// is gone afterwards. The scan stops at the first byte that isn't 255; only an opaque image is
// read to the end.
void zv_drop_opaque_alpha(zv_image *im) {
    if (!im->alpha) return;
    const size_t n = im->frame_pixels() * (size_t)im->frames;
    const uint8_t *a = im->alpha.get();
    for (size_t i = 0; i < n; i++)
        if (a[i] != 255) return;
    im->alpha.reset();
}

namespace {

// RGBA8 rows into the record's planes; alpha only when the record has one.
void split_rgba(const uint8_t *rgba, size_t pixels, uint8_t *rgb, uint8_t *alpha) {
    // Input is interleaved with alpha last and not premultiplied by anything here; the fourth byte
    // is skipped when alpha is null.
    for (size_t i = 0; i < pixels; i++) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
        if (alpha) alpha[i] = rgba[i * 4 + 3];
    }
}

// ---- PNG ------------------------------------------------------------------------

// Ancillary chunks (text, ICC profiles) may not make libpng allocate more.
const png_alloc_size_t k_png_chunk_max = 8u << 20;

// One object serves as both libpng's error pointer and its read pointer. It lives in
// png_decode_raw's frame, so msg is still there after the jump. The reader keeps pos <= size.
struct png_src {
    const uint8_t *data;
    size_t size, pos;
    char msg[160];
};

// libpng requires that an error handler does not return. The text is copied first because m may
// point into a stack frame that the jump abandons.
void png_fail(png_structp p, png_const_charp m) {
    png_src *s = static_cast<png_src *>(png_get_error_ptr(p));
    snprintf(s->msg, sizeof s->msg, "%s", m);
    png_longjmp(p, 1);
}
// Given to libpng so that its default handler doesn't print warnings to stderr.
void png_quiet(png_structp, png_const_charp) {}

// Since pos never passes size the subtraction can't wrap. png_error jumps away, so the copy runs
// only when all n bytes are there.
void png_read_mem(png_structp p, png_bytep out, size_t n) {
    png_src *s = static_cast<png_src *>(png_get_io_ptr(p));
    if (n > s->size - s->pos) png_error(p, "file is truncated");
    memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

// What the raw PNG decode hands over: rows of `channels` samples at `depth`
// bits (8 or 16, big-endian) in one malloc'd block.
struct png_raw {
    // Set only when the decode succeeds; the caller then owns the block and frees it.
    uint8_t *pixels;
    int width, height, channels, depth;
    size_t rowbytes;
};

// Plain C in spirit: nothing with a destructor lives across the setjmp.
int png_decode_raw(const uint8_t *data, size_t size, const zv_image_limits &lim, png_raw *raw,
                   char *err, size_t errsz) {
    png_src src{data, size, 0, {0}};
    // Returns null on lack of memory or when the library doesn't match the header version; both
    // end in the branch below, where png_destroy_read_struct accepts a null png.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        zv_format(err, errsz, "out of memory");
        return -1;
    }
    // A local changed after setjmp has an indeterminate value after longjmp unless it is volatile.
    // The pointers themselves are volatile, not the bytes they point to, so the handler frees what
    // was really allocated.
    uint8_t *volatile pixels = nullptr;
    png_bytep *volatile rows = nullptr;
    // The single error exit from here on: libpng arrives through png_fail, and this function's own
    // checks fill src.msg and jump here too. Either pointer may still be null, which free ignores.
    if (setjmp(png_jmpbuf(png))) {
        free(pixels);
        free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        zv_format(err, errsz, "png: %s", src.msg);
        return -1;
    }
    png_set_read_fn(png, &src, png_read_mem);
    // libpng's own side limit stays above ours, so that ours gives the message.
    const png_uint_32 side = (png_uint_32)std::min<int64_t>(lim.max_side + 1, PNG_UINT_31_MAX);
    // With max_side 10000 libpng accepts sides up to 10001, so an image 10001 wide gets as far as
    // zv_check_limits; wider ones are refused inside png_read_info. The cap at PNG_UINT_31_MAX
    // keeps the cast in range.
    png_set_user_limits(png, side, side);
    png_set_chunk_malloc_max(png, k_png_chunk_max);
    // Reads the chunks up to the first image data, so the size can be checked before any pixels
    // are decompressed.
    png_read_info(png, info);

    png_uint_32 w = 0, h = 0;
    int depth = 0, color = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &color, nullptr, nullptr, nullptr);
    // The text goes to src.msg instead of err so that the handler adds the "png: " prefix and
    // frees the library structs.
    if (zv_check_limits(w, h, 1, lim, src.msg, sizeof src.msg) != 0) png_longjmp(png, 1);

    // These transforms reduce PNG's layouts to 1 to 4 channels of 8 or 16 bits. A palette becomes
    // RGB, low-depth grey is scaled to the full 0..255 range (a 1-bit 1 becomes 255), and a tRNS
    // chunk turns into a real alpha channel, so palette plus tRNS ends as 4 channels.
    if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_set_interlace_handling(png);
    // Applies the transforms to info. The channel count, depth and row size have to be asked for
    // after this call; before it they would describe the file's own layout.
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    const int out_depth = png_get_bit_depth(png, info);
    const size_t rowbytes = png_get_rowbytes(png, info);
    // The conversion loop finds samples by arithmetic alone, so rows must be tightly packed: 100
    // RGB pixels at 16 bits must give exactly 100 * 3 * 2 = 600 bytes.
    if (channels < 1 || channels > 4 || (out_depth != 8 && out_depth != 16) ||
        rowbytes != (size_t)w * channels * (out_depth / 8)) {
        snprintf(src.msg, sizeof src.msg, "unexpected layout");
        png_longjmp(png, 1);
    }
    pixels = static_cast<uint8_t *>(malloc(rowbytes * h));
    rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * h));
    if (!pixels || !rows) {
        snprintf(src.msg, sizeof src.msg, "out of memory for %u x %u pixels", w, h);
        png_longjmp(png, 1);
    }
    // The row pointers all lead into one block, back to back, which lets the caller walk the
    // picture as a flat array.
    for (png_uint_32 y = 0; y < h; y++) rows[y] = pixels + rowbytes * y;
    // Runs every interlace pass itself. Damaged or truncated data jumps back to the setjmp above,
    // which frees both buffers.
    png_read_image(png, rows);
    // The rest of the file (text after the image, the end chunk) is not needed.
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    *raw = png_raw{pixels, (int)w, (int)h, channels, out_depth, rowbytes};
    return 0;
}

}  // namespace

int zv_decode_png(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                  char *err, size_t errsz) {
    png_raw raw{};
    if (png_decode_raw(data, size, lim, &raw, err, errsz) != 0) return -1;
    // From here the block is owned by a C++ object, so every early return below frees it. That is
    // allowed now because no libpng call, and so no longjmp, follows.
    heap_ptr<uint8_t> pixels(raw.pixels);
    im->width = raw.width;
    im->height = raw.height;
    im->channels = raw.channels;
    im->bit_depth = raw.depth;
    // Two channels mean grey plus alpha, four mean RGB plus alpha.
    const bool has_alpha = raw.channels == 2 || raw.channels == 4;
    if (zv_image_alloc(im, 1, has_alpha, err, errsz) != 0) return -1;
    const size_t n = im->frame_pixels(), ch = (size_t)raw.channels;
    // Sixteen-bit files keep their full samples in deep, interleaved with the file's own channel
    // count (alpha included), besides the 8-bit planes.
    if (raw.depth == 16) {
        im->deep = heap_alloc<uint16_t>(n * ch);
        if (!im->deep) {
            zv_format(err, errsz, "out of memory");
            return -1;
        }
    }
    const uint8_t *p = pixels.get();
    uint8_t *rgb = im->rgb.get(), *alpha = im->alpha.get();
    uint16_t *deep = im->deep.get();
    const bool colour = ch >= 3;
    for (size_t i = 0; i < n; i++) {
        uint8_t s8[4] = {0, 0, 0, 0};
        for (size_t c = 0; c < ch; c++) {
            if (raw.depth == 16) {
                const size_t at = (i * ch + c) * 2;
                // PNG stores 16-bit samples with the high byte first, whatever the host's byte
                // order.
                const unsigned v = ((unsigned)p[at] << 8) | p[at + 1];
                deep[i * ch + c] = (uint16_t)v;
                // Rounds to the nearest 8-bit value instead of cutting off the low byte: 128 gives
                // 0, 129 gives 1, 32768 gives 128 and 65535 gives 255. The product stays below
                // 2^24, well inside an unsigned.
                s8[c] = (uint8_t)((v * 255u + 32767u) / 65535u);
            } else {
                s8[c] = p[i * ch + c];
            }
        }
        rgb[i * 3] = s8[0];
        // Grey is repeated in all three bytes. With grey plus alpha s8[1] holds the alpha, so it
        // must not be taken for green.
        rgb[i * 3 + 1] = colour ? s8[1] : s8[0];
        rgb[i * 3 + 2] = colour ? s8[2] : s8[0];
        // Alpha is the last sample: index 1 with two channels, 3 with four.
        if (alpha) alpha[i] = s8[ch - 1];
    }
    return 0;
}

// ---- JPEG -----------------------------------------------------------------------

namespace {

// A progressive file may repeat scans without end; real ones have a dozen.
const int k_jpeg_max_scans = 500;
// 1 << 30 is 1 GiB, given to libjpeg's memory manager as its limit in jpeg_decode_raw.
const long k_jpeg_max_memory = 1L << 30;

// pub has to stay the first member: libjpeg knows only a pointer to it, and the callbacks cast
// that pointer back to the whole struct to reach jump and msg.
struct jpeg_fail_mgr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char msg[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which ends the process. It must not return; the jump
// lands in the setjmp of jpeg_decode_raw.
void jpeg_fail(j_common_ptr c) {
    jpeg_fail_mgr *e = reinterpret_cast<jpeg_fail_mgr *>(c->err);
    (*c->err->format_message)(c, e->msg);
    longjmp(e->jump, 1);
}

// Warnings are ignored, except the end of the data inside the image: the
// decoder would paint the missing part grey and call it a picture.
void jpeg_warn(j_common_ptr c, int level) {
    // libjpeg passes a negative level for a warning and zero or more for trace output. Other
    // warnings about corrupt data fall through and decoding goes on.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

// libjpeg calls this as its progress monitor while it works through the data, including the stage
// where a multi-scan file is read in whole. Scan 500 still passes, scan 501 stops the decode with
// a jump.
void jpeg_scan_guard(j_common_ptr c) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > k_jpeg_max_scans) {
        jpeg_fail_mgr *e = reinterpret_cast<jpeg_fail_mgr *>(c->err);
        snprintf(e->msg, sizeof e->msg, "more than %d scans", k_jpeg_max_scans);
        longjmp(e->jump, 1);
    }
}

struct jpeg_raw {
    uint8_t *pixels;  // width x height x channels (1 grey, 3 RGB)
    int width, height, channels;
    // Read while the marker list still exists and carried out with the pixels, so that the turning
    // can wait until the library is finished.
    int orientation;
};

// The length is tested before the compare, so a short marker isn't read past its end. At least one
// byte remains after the prefix.
bool is_exif(const jpeg_saved_marker_ptr m) {
    return m->marker == JPEG_APP0 + 1 && m->data_length > 6 && memcmp(m->data, "Exif\0\0", 6) == 0;
}

void cmyk_to_rgb(uint8_t *px, size_t n, bool inverted) {
    // In place, 4 bytes in, 3 out, front to back.
    for (size_t i = 0; i < n; i++) {
        // All four inputs are copied out before anything is written. Pixel i writes up to byte i *
        // 3 + 2, which lies before the next pixel's first byte at i * 4 + 4, so unread input is
        // never overwritten.
        int c = px[i * 4], m = px[i * 4 + 1], y = px[i * 4 + 2], k = px[i * 4 + 3];
        // From here on 255 means no ink in both cases, which lets one formula serve both.
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        // Scales the colour by the light the black channel lets through, rounded: c = 200 and k =
        // 128 give (25600 + 127) / 255 = 100.
        px[i * 3] = (uint8_t)((c * k + 127) / 255);
        px[i * 3 + 1] = (uint8_t)((m * k + 127) / 255);
        px[i * 3 + 2] = (uint8_t)((y * k + 127) / 255);
    }
}

int jpeg_decode_raw(const uint8_t *data, size_t size, const zv_image_limits &lim, jpeg_raw *raw,
                    char *err, size_t errsz) {
    jpeg_decompress_struct d;
    jpeg_fail_mgr e;
    jpeg_progress_mgr progress;
    // The error branch may run before the decompressor has been set up; with a zeroed struct
    // jpeg_destroy_decompress finds no memory manager and does nothing.
    memset(&d, 0, sizeof d);
    // The defaults are filled in first and two of them replaced after. All of it must be in place
    // before jpeg_create_decompress, which can already report an error.
    d.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = jpeg_fail;
    e.pub.emit_message = jpeg_warn;
    e.msg[0] = 0;
    uint8_t *volatile pixels = nullptr;
    // Set before the first call that can fail. Errors from libjpeg and from the checks below come
    // back here with their text in e.msg.
    if (setjmp(e.jump)) {
        free(pixels);
        jpeg_destroy_decompress(&d);
        zv_format(err, errsz, "jpeg: %s", e.msg);
        return -1;
    }
    jpeg_create_decompress(&d);
    // The memory manager exists only after jpeg_create_decompress, and that call also clears the
    // struct, so this limit and the progress hook can't be set earlier.
    d.mem->max_memory_to_use = k_jpeg_max_memory;
    progress.progress_monitor = jpeg_scan_guard;
    d.progress = &progress;
    jpeg_mem_src(&d, data, (unsigned long)size);
    // Must come before jpeg_read_header, since APP1 markers are otherwise skipped. 0xffff is more
    // than a marker can hold, so no EXIF block is cut short.
    jpeg_save_markers(&d, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&d, TRUE);
    // The sides are known from the header; the check runs before jpeg_start_decompress allocates
    // its working buffers for them.
    if (zv_check_limits(d.image_width, d.image_height, 1, lim, e.msg, sizeof e.msg) != 0)
        longjmp(e.jump, 1);

    int orientation = 1;
    for (jpeg_saved_marker_ptr m = d.marker_list; m; m = m->next)
        if (is_exif(m)) {
            // Skips the 6-byte "Exif" prefix to reach the TIFF header. The first EXIF block
            // decides, and the marker data belongs to d, so it is read before d is destroyed.
            orientation = zv_exif_orientation(m->data + 6, m->data_length - 6);
            break;
        }
    // libjpeg turns YCCK into CMYK but doesn't turn CMYK into RGB, so four-channel files are taken
    // out as CMYK and converted by cmyk_to_rgb below.
    const bool cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    const bool grey = d.num_components == 1;
    d.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d);
    const size_t w = d.output_width, h = d.output_height, ch = (size_t)d.output_components;
    // The buffer size and row offsets rest on these values. No scaling was requested, so the
    // output sides must equal the header's.
    if (w != d.image_width || h != d.image_height || ch != (cmyk ? 4u : grey ? 1u : 3u)) {
        snprintf(e.msg, sizeof e.msg, "unexpected layout");
        longjmp(e.jump, 1);
    }
    pixels = static_cast<uint8_t *>(malloc(w * h * ch));
    if (!pixels) {
        snprintf(e.msg, sizeof e.msg, "out of memory for %zu x %zu pixels", w, h);
        longjmp(e.jump, 1);
    }
    // jpeg_read_scanlines advances output_scanline itself, and the row pointer is worked out from
    // it on each turn.
    while (d.output_scanline < h) {
        JSAMPROW row = pixels + (size_t)d.output_scanline * w * ch;
        jpeg_read_scanlines(&d, &row, 1);
    }
    // Still reads on to the end marker and can therefore still jump; pixels remains covered by the
    // error branch.
    jpeg_finish_decompress(&d);
    // Copied out before d is destroyed. An Adobe marker is taken to mean that the CMYK values are
    // stored inverted.
    const bool adobe_inverted = d.saw_Adobe_marker;
    jpeg_destroy_decompress(&d);
    // Works inside the four-byte-per-pixel block, so the RGB result fills only its first three
    // quarters.
    if (cmyk) cmyk_to_rgb(pixels, w * h, adobe_inverted);
    *raw = jpeg_raw{pixels, (int)w, (int)h, cmyk ? 3 : (int)ch, orientation};
    return 0;
}

}  // namespace

int zv_decode_jpeg(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                   char *err, size_t errsz) {
    // jpeg_mem_src takes an unsigned long, which has 32 bits on some platforms such as Windows; a
    // larger size would be cut down by the cast.
    if (size > ULONG_MAX) {
        zv_format(err, errsz, "jpeg: file too large");
        return -1;
    }
    jpeg_raw raw{};
    if (jpeg_decode_raw(data, size, lim, &raw, err, errsz) != 0) return -1;
    heap_ptr<uint8_t> pixels(raw.pixels);
    im->width = raw.width;
    im->height = raw.height;
    im->channels = raw.channels;
    im->lossy = true;
    // Three-channel output already has the layout of the rgb plane, so the buffer is handed over
    // without a copy. frames is set by hand because zv_image_alloc isn't called on this path.
    if (raw.channels == 3) {
        im->frames = 1;
        im->rgb = std::move(pixels);
    } else {
        if (zv_image_alloc(im, 1, false, err, errsz) != 0) return -1;
        const size_t n = im->frame_pixels();
        for (size_t i = 0; i < n; i++) memset(im->rgb.get() + i * 3, pixels.get()[i], 3);
    }
    // Comes last because it may swap width and height and needs the finished planes.
    return zv_apply_orientation(im, raw.orientation, err, errsz);
}

// ---- EXIF orientation -------------------------------------------------------------

int zv_exif_orientation(const uint8_t *t, size_t size) {
    // The TIFF header takes 8 bytes: byte order, the number 42 and the offset of the first
    // directory. This test also keeps size - 2 below from wrapping.
    if (size < 8) return 1;
    const bool le = t[0] == 'I' && t[1] == 'I';
    if (!le && !(t[0] == 'M' && t[1] == 'M')) return 1;
    // Neither reader checks bounds; each use below is preceded by a test that its bytes lie inside
    // the block.
    auto u16 = [&](size_t at) -> unsigned {
        return le ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return le ? (uint32_t)u16(at) | ((uint32_t)u16(at + 2) << 16)
                  : ((uint32_t)u16(at) << 16) | (uint32_t)u16(at + 2);
    };
    if (u16(2) != 42) return 1;
    const uint32_t ifd = u32(4);
    // Leaves room for the two-byte entry count at ifd.
    if (ifd > size - 2) return 1;
    const unsigned count = u16(ifd);
    // Entries are 12 bytes: tag (2), type (2), count (4), value (4). With the directory at 8 the
    // first entry starts at 10 and its value at 18. The entry count comes from the file, so each
    // entry is checked against size before it is read.
    for (unsigned i = 0; i < count; i++) {
        const size_t at = (size_t)ifd + 2 + (size_t)i * 12;
        if (at + 12 > size) return 1;
        // 0x0112 is the TIFF tag for orientation.
        if (u16(at) != 0x0112) continue;
        // SHORT, one value, stored in the first two bytes of the value field.
        if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
        const unsigned v = u16(at + 8);
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

namespace {

// Source position of upright pixel (x, y) for an orientation; w, h are the
// upright sides, sw the stored width.
inline size_t oriented_source(int o, int x, int y, int w, int h, int sw) {
    // Worked example: a stored 4 x 2 picture with orientation 6 becomes w = 2, h = 4. Upright (0,
    // 0) gives sx = 0, sy = 1, index 4, the stored bottom-left pixel; upright (1, 0) gives index
    // 0, the stored top-left. That is a quarter turn clockwise.
    int sx = x, sy = y;
    switch (o) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = w - 1 - x; break;
        case 7: sx = h - 1 - y, sy = w - 1 - x; break;
        case 8: sx = h - 1 - y, sy = x; break;
        default: break;
    }
    return (size_t)sy * sw + sx;
}

}  // namespace

int zv_apply_orientation(zv_image *im, int o, char *err, size_t errsz) {
    // Orientation 1 is already upright, and values outside 1..8 are treated the same way.
    if (o <= 1 || o > 8) return 0;
    const int sw = im->width, sh = im->height;
    const bool swap = o >= 5;
    const int w = swap ? sh : sw, h = swap ? sw : sh;
    // Swapping the sides doesn't change the product, so the pixel count and the frame offsets hold
    // for both the old and the new shape.
    const size_t n = im->frame_pixels() * (size_t)im->frames;
    // The turned picture is built in new planes, because in place it would overwrite pixels still
    // to be read. If memory runs out here the image is left unchanged.
    heap_ptr<uint8_t> rgb = heap_alloc<uint8_t>(n * 3);
    heap_ptr<uint8_t> alpha = im->alpha ? heap_alloc<uint8_t>(n) : nullptr;
    if (!rgb || (im->alpha && !alpha)) {
        zv_format(err, errsz, "out of memory");
        return -1;
    }
    for (int f = 0; f < im->frames; f++) {
        const size_t base = im->frame_pixels() * (size_t)f;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const size_t s = base + oriented_source(o, x, y, w, h, sw);
                const size_t d = base + (size_t)y * w + x;
                memcpy(rgb.get() + d * 3, im->rgb.get() + s * 3, 3);
                if (alpha) alpha.get()[d] = im->alpha.get()[s];
            }
    }
    // The image changes only after all frames are turned; until then the loops depend on its old
    // planes and sides.
    im->rgb = std::move(rgb);
    im->alpha = std::move(alpha);
    im->width = w;
    im->height = h;
    return 0;
}

// ---- GIF ------------------------------------------------------------------------

namespace {

// Needed besides the pixel limits: on a 1 x 1 canvas those alone would allow as many frames as
// max_total_pixels.
const int k_gif_max_frames = 100000;

struct gif_src {
    const uint8_t *data;
    size_t size, pos;
};

// Near the end of the data it returns fewer bytes than asked for, which giflib takes as a read
// failure. A negative n counts as 0, and pos stays <= size.
int gif_read_mem(GifFileType *g, GifByteType *out, int n) {
    gif_src *s = static_cast<gif_src *>(g->UserData);
    const size_t k = std::min((size_t)std::max(n, 0), s->size - s->pos);
    memcpy(out, s->data + s->pos, k);
    s->pos += k;
    return (int)k;
}

struct gif_closer {
    void operator()(GifFileType *g) const {
        int e = 0;
        DGifCloseFile(g, &e);
    }
};

// Frame state carried from one image record to the next.
struct gif_frame_state {
    // The defaults apply to an image with no graphics control block. Colour indices are 0..255, so
    // transparent = -1 matches none of them.
    int delay_cs = 0, transparent = -1, disposal = 0;
};

// run() walks the records: extension() stores timing and disposal in next, then image() draws onto
// canvas, appends a copy to frames and prepares the canvas for the following image. The canvas
// must be allocated and zeroed before run(). zv_decode_gif fills this struct by position, so its
// initialiser depends on the order of the fields.
struct gif_decoder {
    GifFileType *g;
    const zv_image_limits &lim;
    int w, h;
    heap_ptr<uint8_t> canvas;    // RGBA, the composed picture so far
    heap_ptr<uint8_t> previous;  // RGBA, for "restore to previous", made when first needed
    zv_bytes frames;             // RGBA canvas after each frame
    zv_bytes delays;             // int32 per frame
    int count = 0;
    int loop = 0;
    gif_frame_state next;
    char *err;
    size_t errsz;

    // Returns -1 so that callers can report and leave in one statement.
    int fail(const char *what) {
        zv_format(err, errsz, "gif: %s", what);
        return -1;
    }
    // GifErrorString gives null for codes it doesn't know.
    int gif_error() { return fail(GifErrorString(g->Error) ? GifErrorString(g->Error) : "error"); }

    int extension() {
        int code = 0;
        GifByteType *block = nullptr;
        if (DGifGetExtension(g, &code, &block) != GIF_OK) return gif_error();
        bool first = true, netscape = false;
        // giflib returns each sub-block with its length in block[0] and the data from block[1],
        // and null at the end. All blocks are read, even those of unknown extensions, so that the
        // next record starts at the right place.
        while (block) {
            if (code == GRAPHICS_EXT_FUNC_CODE && first) {
                GraphicsControlBlock gcb;
                // A control block of the wrong length is refused here and ignored; next keeps its
                // earlier values.
                if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
                    next.delay_cs = gcb.DelayTime;
                    next.transparent = gcb.TransparentColor;
                    next.disposal = gcb.DisposalMode;
                }
            } else if (code == APPLICATION_EXT_FUNC_CODE && first) {
                // The length is compared first, which keeps memcmp inside the block.
                netscape = block[0] == 11 && memcmp(block + 1, "NETSCAPE2.0", 11) == 0;
            } else if (netscape && block[0] >= 3 && block[1] == 1) {
                // The count is little-endian: a block with the bytes 3, 1, 5, 0 sets loop to 5.
                loop = block[2] | (block[3] << 8);
            }
            first = false;
            if (DGifGetExtensionNext(g, &block) != GIF_OK) return gif_error();
        }
        return 0;
    }

    int image() {
        if (DGifGetImageDesc(g) != GIF_OK) return gif_error();
        const GifImageDesc &id = g->Image;
        // A frame's own colour table takes precedence over the file's shared one.
        const ColorMapObject *map = id.ColorMap ? id.ColorMap : g->SColorMap;
        if (!map || !map->Colors || map->ColorCount <= 0) return fail("no colour table");
        if (id.Width <= 0 || id.Height <= 0) return fail("empty frame");
        // Clipped to the canvas, but its lines are still decoded: its own size counts too.
        if ((int64_t)id.Width * id.Height > lim.max_pixels) return fail("frame larger than the limit");
        // Counts the frame about to be drawn, so the limit on all frames is enforced before its
        // copy is added to memory. zv_check_limits has already written its message, hence the bare
        // -1.
        if (count + 1 > k_gif_max_frames ||
            zv_check_limits(w, h, count + 1, lim, err, errsz) != 0)
            return count + 1 > k_gif_max_frames ? fail("too many frames") : -1;
        // A frame may claim any size; it is decoded a line at a time and clipped to the canvas.
        heap_ptr<GifPixelType> line = heap_alloc<GifPixelType>((size_t)id.Width);
        if (!line) return fail("out of memory");
        const size_t px = (size_t)w * h;
        uint8_t *c = canvas.get();
        // Saved before drawing, since dispose() must bring back the canvas as it was without this
        // frame. The buffer is made once and used again.
        if (next.disposal == DISPOSE_PREVIOUS) {
            if (!previous) previous = heap_alloc<uint8_t>(px * 4);
            if (!previous) return fail("out of memory");
            memcpy(previous.get(), c, px * 4);
        }
        // Interlaced rows arrive in four passes. For a height of 10 the order is 0, 8, then 4,
        // then 2, 6, then 1, 3, 5, 7, 9.
        static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        const int passes = id.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; pass++) {
            for (int r = id.Interlace ? start[pass] : 0; r < id.Height;
                 r += id.Interlace ? step[pass] : 1) {
                // Lines come from one sequential compressed stream, so rows outside the canvas
                // have to be read as well and are dropped only afterwards.
                if (DGifGetLine(g, line.get(), id.Width) != GIF_OK) return gif_error();
                const int y = id.Top + r;
                if (y < 0 || y >= h) continue;
                for (int i = 0; i < id.Width; i++) {
                    const int x = id.Left + i;
                    const int v = line.get()[i];
                    // A transparent pixel leaves what earlier frames put on the canvas.
                    if (x < 0 || x >= w || v == next.transparent) continue;
                    // An index beyond the colour table is drawn as opaque black instead of being
                    // read from past the table.
                    const GifColorType col = v < map->ColorCount ? map->Colors[v] : GifColorType{0, 0, 0};
                    uint8_t *p = c + ((size_t)y * w + x) * 4;
                    p[0] = col.Red, p[1] = col.Green, p[2] = col.Blue, p[3] = 255;
                }
            }
        }
        // GIF counts hundredths of a second: a delay of 7 becomes 70 ms.
        const int32_t delay = next.delay_cs * 10;
        // The canvas is stored before dispose() changes it, because disposal takes effect only
        // after the frame has been shown.
        if (!frames.push(c, px * 4) || !delays.push(&delay, sizeof delay)) return fail("out of memory");
        count++;
        dispose(id);
        // Reset only now, as dispose() still reads next.disposal. A control block thus applies to
        // a single image.
        next = gif_frame_state{};
        return 0;
    }

    void dispose(const GifImageDesc &id) {
        const size_t px = (size_t)w * h;
        if (next.disposal == DISPOSE_PREVIOUS) {
            // previous is filled at this point: image() saved it under the same disposal value
            // before drawing.
            memcpy(canvas.get(), previous.get(), px * 4);
        } else if (next.disposal == DISPOSE_BACKGROUND) {
            // The frame's rectangle is clipped to the canvas and cleared to transparent. For a
            // frame wholly off to one side x1 <= x0, and the test in the loop keeps a negative
            // width from becoming a huge size_t.
            const int x0 = std::max(id.Left, 0), x1 = std::min(id.Left + id.Width, w);
            const int y0 = std::max(id.Top, 0), y1 = std::min(id.Top + id.Height, h);
            for (int y = y0; y < y1; y++)
                if (x1 > x0) memset(canvas.get() + ((size_t)y * w + x0) * 4, 0, (size_t)(x1 - x0) * 4);
        }
    }

    int run() {
        for (;;) {
            GifRecordType rec;
            // Only a failure to read the next record is forgiven, and only once a frame is
            // complete. An error inside image() or extension() fails the whole file, however many
            // frames came before.
            if (DGifGetRecordType(g, &rec) != GIF_OK) {
                // Trailing garbage or a missing end marker after complete frames is accepted.
                if (count > 0) return 0;
                return gif_error();
            }
            if (rec == TERMINATE_RECORD_TYPE) return count > 0 ? 0 : fail("no frames");
            if (rec == EXTENSION_RECORD_TYPE && extension() != 0) return -1;
            if (rec == IMAGE_DESC_RECORD_TYPE && image() != 0) return -1;
        }
    }
};

}  // namespace

int zv_decode_gif(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                  char *err, size_t errsz) {
    // Declared before g so that it outlives it: giflib holds a pointer to src until it is closed.
    gif_src src{data, size, 0};
    int code = 0;
    std::unique_ptr<GifFileType, gif_closer> g(DGifOpen(&src, gif_read_mem, &code));
    if (!g) {
        const char *why = GifErrorString(code);
        zv_format(err, errsz, "gif: %s", why ? why : "cannot open");
        return -1;
    }
    const int w = g->SWidth, h = g->SHeight;
    // DGifOpen has already read the screen size. This covers the canvas; the total over all frames
    // is checked as they arrive in image().
    if (zv_check_limits(w, h, 1, lim, err, errsz) != 0) return -1;
    gif_decoder dec{g.get(), lim, w, h, heap_alloc<uint8_t>((size_t)w * h * 4),
                    nullptr, {}, {}, 0, 0, {}, err, errsz};
    if (!dec.canvas) {
        zv_format(err, errsz, "gif: out of memory");
        return -1;
    }
    // All zero is transparent black, so areas that no frame paints keep alpha 0.
    memset(dec.canvas.get(), 0, (size_t)w * h * 4);
    if (dec.run() != 0) return -1;
    // The working canvases are freed before the final planes are allocated, to keep the peak
    // memory lower.
    dec.canvas.reset();
    dec.previous.reset();

    im->width = w;
    im->height = h;
    im->channels = 4;
    if (zv_image_alloc(im, dec.count, true, err, errsz) != 0) return -1;
    for (int f = 0; f < dec.count; f++)
        split_rgba(dec.frames.data.get() + im->frame_pixels() * 4 * f, im->frame_pixels(),
                   im->frame_rgb(f), im->frame_alpha(f));
    dec.frames.data.reset();
    // A single-frame GIF is treated as a still: its delay and loop count are not passed on.
    if (dec.count > 1) {
        im->delay_ms = heap_alloc<int32_t>((size_t)dec.count);
        if (!im->delay_ms) {
            zv_format(err, errsz, "gif: out of memory");
            return -1;
        }
        memcpy(im->delay_ms.get(), dec.delays.data.get(), sizeof(int32_t) * dec.count);
        im->loop_count = dec.loop;
    }
    zv_drop_opaque_alpha(im);
    // Keeps the channel count in step with the planes when alpha turned out to be opaque.
    if (!im->alpha) im->channels = 3;
    return 0;
}

// ---- WebP -----------------------------------------------------------------------

namespace {

struct anim_closer {
    void operator()(WebPAnimDecoder *d) const { WebPAnimDecoderDelete(d); }
};
struct demux_closer {
    void operator()(WebPDemuxer *d) const { WebPDemuxDelete(d); }
};

int webp_animation(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                   char *err, size_t errsz) {
    WebPData wd{data, size};
    // The frame count is known from the container before any canvas exists.
    std::unique_ptr<WebPDemuxer, demux_closer> demux(WebPDemux(&wd));
    if (!demux) {
        zv_format(err, errsz, "webp: damaged animation");
        return -1;
    }
    const int w = (int)WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const int h = (int)WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    const int frames = (int)WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    if (frames <= 0) {
        zv_format(err, errsz, "webp: no frames");
        return -1;
    }
    if (zv_check_limits(w, h, frames, lim, err, errsz) != 0) return -1;
    // Only the three numbers were needed; the animation decoder below parses the data on its own.
    demux.reset();

    WebPAnimDecoderOptions opt;
    // Fails when the library's interface version doesn't match the header.
    if (!WebPAnimDecoderOptionsInit(&opt)) return zv_format(err, errsz, "webp: version"), -1;
    // Plain RGBA with alpha not premultiplied, in the byte order split_rgba expects.
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    std::unique_ptr<WebPAnimDecoder, anim_closer> dec(WebPAnimDecoderNew(&wd, &opt));
    WebPAnimInfo info;
    // The limits and the planes rest on the demuxer's numbers, so the decoder must agree with them
    // before the loop copies frame_pixels() pixels from each canvas.
    if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) || (int)info.canvas_width != w ||
        (int)info.canvas_height != h || (int)info.frame_count != frames) {
        zv_format(err, errsz, "webp: damaged animation");
        return -1;
    }
    im->width = w;
    im->height = h;
    im->channels = 4;
    if (zv_image_alloc(im, frames, true, err, errsz) != 0) return -1;
    im->delay_ms = heap_alloc<int32_t>((size_t)frames);
    if (!im->delay_ms) return zv_format(err, errsz, "webp: out of memory"), -1;
    int prev = 0;
    for (int f = 0; f < frames; f++) {
        uint8_t *buf = nullptr;
        int ts = 0;
        // buf is a full composed canvas owned by the decoder and overwritten by the next call, so
        // it is copied out at once.
        if (!WebPAnimDecoderGetNext(dec.get(), &buf, &ts)) {
            zv_format(err, errsz, "webp: damaged frame %d", f);
            return -1;
        }
        split_rgba(buf, im->frame_pixels(), im->frame_rgb(f), im->frame_alpha(f));
        // Timestamps mark the end of each frame, counted from the start: 100 then 250 give delays
        // of 100 and 150 ms.
        im->delay_ms.get()[f] = ts - prev;
        prev = ts;
    }
    im->loop_count = (int)info.loop_count;
    return 0;
}

// The orientation in a WebP file's EXIF chunk (the TIFF data, sometimes with
// the JPEG-style "Exif\0\0" prefix), 1 when there is none.
int webp_orientation(const uint8_t *data, size_t size) {
    WebPData wd{data, size};
    std::unique_ptr<WebPDemuxer, demux_closer> demux(WebPDemux(&wd));
    WebPChunkIterator it;
    if (!demux || !WebPDemuxGetChunk(demux.get(), "EXIF", 1, &it)) return 1;
    const uint8_t *t = it.chunk.bytes;
    size_t n = it.chunk.size;
    if (n > 6 && memcmp(t, "Exif\0\0", 6) == 0) t += 6, n -= 6;
    // Evaluated while the iterator and demux are still open, since t points at the chunk they
    // describe.
    const int o = zv_exif_orientation(t, n);
    WebPDemuxReleaseChunkIterator(&it);
    return o;
}

}  // namespace

int zv_decode_webp(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                   char *err, size_t errsz) {
    WebPBitstreamFeatures f;
    // Looks only at the header, which gives the size and the alpha and animation flags before any
    // pixels are decoded.
    if (WebPGetFeatures(data, size, &f) != VP8_STATUS_OK) {
        zv_format(err, errsz, "webp: damaged or truncated header");
        return -1;
    }
    int rc;
    if (f.has_animation) {
        rc = webp_animation(data, size, lim, im, err, errsz);
    } else {
        if (zv_check_limits(f.width, f.height, 1, lim, err, errsz) != 0) return -1;
        im->width = f.width;
        im->height = f.height;
        im->channels = f.has_alpha ? 4 : 3;
        if (zv_image_alloc(im, 1, f.has_alpha, err, errsz) != 0) return -1;
        const size_t n = im->frame_pixels();
        bool ok;
        // With alpha the pixels pass through a temporary interleaved buffer and are split. Without
        // it they are decoded straight into the rgb plane, which has the same layout.
        if (f.has_alpha) {
            heap_ptr<uint8_t> rgba = heap_alloc<uint8_t>(n * 4);
            ok = rgba && WebPDecodeRGBAInto(data, size, rgba.get(), n * 4, f.width * 4);
            if (ok) split_rgba(rgba.get(), n, im->frame_rgb(0), im->frame_alpha(0));
        } else {
            ok = WebPDecodeRGBInto(data, size, im->rgb.get(), n * 3, f.width * 3) != nullptr;
        }
        if (!ok) {
            zv_format(err, errsz, "webp: damaged or truncated image data");
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) return -1;
    // 1 is libwebp's code for lossy; 2 (lossless) and 0 (undefined or mixed) leave the flag false.
    im->lossy = f.format == 1;
    // Done before the turning, so an opaque alpha plane isn't rotated for nothing.
    zv_drop_opaque_alpha(im);
    if (!im->alpha) im->channels = 3;
    return zv_apply_orientation(im, webp_orientation(data, size), err, errsz);
}

// ---- BMP, TGA, PNM through libavcodec ------------------------------------------------

namespace {


// Put together as unsigned, because shifting into the sign bit of an int is not portable. The
// bytes FE FF FF FF give -2.
int32_t le32(const uint8_t *p) {
    return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                     ((uint32_t)p[3] << 24));
}

// Skips PNM whitespace and comments; false at the end of the data.
bool pnm_number(const uint8_t *d, size_t size, size_t *at, int64_t *v) {
    // Works on a copy of the position: *at and *v change only when a number was found.
    size_t i = *at;
    for (;;) {
        while (i < size && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n')) i++;
        // After a comment the loop starts over, since more whitespace or another comment may
        // follow.
        if (i < size && d[i] == '#') {
            while (i < size && d[i] != '\n') i++;
            continue;
        }
        break;
    }
    if (i >= size || d[i] < '0' || d[i] > '9') return false;
    // Digits are taken only while n is below INT32_MAX, so n ends at 21474836469 at the highest
    // and can't overflow 64 bits. A value that large is left for zv_check_limits to refuse.
    int64_t n = 0;
    while (i < size && d[i] >= '0' && d[i] <= '9' && n < INT32_MAX) n = n * 10 + (d[i++] - '0');
    *at = i;
    *v = n;
    return true;
}

// The size a BMP, TGA or PNM header declares, read before the decoder runs.
bool declared_size(zv_image_format fmt, const uint8_t *d, size_t size, int64_t *w, int64_t *h) {
    if (fmt == ZV_IMG_BMP) {
        // 26 bytes reach to the end of the height field in the longer of the two layouts.
        if (size < 26) return false;
        const int32_t hs = le32(d + 14);
        if (hs == 12) {  // OS/2 core header: 16-bit sides
            *w = d[18] | (d[19] << 8);
            *h = d[20] | (d[21] << 8);
        } else {
            *w = le32(d + 18);
            *h = le32(d + 22);
            // A negative height marks a BMP stored top to bottom. The negation is done in 64 bits,
            // so even INT32_MIN is fine. A negative width is kept and refused by zv_check_limits.
            if (*h < 0) *h = -*h;
        }
        return true;
    }
    if (fmt == ZV_IMG_TGA) {
        if (size < 18) return false;
        *w = d[12] | (d[13] << 8);
        *h = d[14] | (d[15] << 8);
        return true;
    }
    if (size < 3) return false;
    // Skips the two-byte signature, such as "P6".
    size_t at = 2;
    if (d[1] == '7') {  // PAM: WIDTH and HEIGHT lines
        *w = *h = 0;
        // Looks for the keywords at each offset in the first 4096 bytes; i + 6 < size keeps both
        // compares inside the data. A missing keyword leaves its value 0, which fails the test
        // after the loop.
        for (size_t i = 2; i + 6 < size && i < 4096; i++) {
            size_t p = i;
            if (memcmp(d + i, "WIDTH", 5) == 0) p = i + 5, pnm_number(d, size, &p, w);
            if (memcmp(d + i, "HEIGHT", 6) == 0) p = i + 6, pnm_number(d, size, &p, h);
        }
        return *w > 0 && *h > 0;
    }
    // The order matters: the first call moves at past the width, and the second goes on from
    // there.
    return pnm_number(d, size, &at, w) && pnm_number(d, size, &at, h);
}

AVCodecID av_codec_for(zv_image_format fmt, const uint8_t *d) {
    if (fmt == ZV_IMG_BMP) return AV_CODEC_ID_BMP;
    if (fmt == ZV_IMG_TGA) return AV_CODEC_ID_TARGA;
    // The text and binary forms of a format share one decoder. d[1] exists because declared_size
    // has already refused PNM data shorter than 3 bytes.
    switch (d[1]) {
        case '1': case '4': return AV_CODEC_ID_PBM;
        case '2': case '5': return AV_CODEC_ID_PGM;
        case '3': case '6': return AV_CODEC_ID_PPM;
        default: return AV_CODEC_ID_PAM;
    }
}

int av_decode_frame(AVCodecID id, const uint8_t *data, size_t size, const zv_image_limits &lim,
                    AVFrame *frame, char *err, size_t errsz) {
    const AVCodec *codec = avcodec_find_decoder(id);
    if (!codec) return zv_format(err, errsz, "no decoder"), -1;
    std::unique_ptr<AVCodecContext, codec_closer> ctx(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, packet_closer> pkt(av_packet_alloc());
    // Packet sizes are int, and av_new_packet adds padding behind the data, so the sum of both
    // must fit.
    if (!ctx || !pkt || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE ||
        av_new_packet(pkt.get(), (int)size) < 0)
        return zv_format(err, errsz, "out of memory"), -1;
    // The copy is needed for that padding: libavcodec's readers may run past the end of the input,
    // which the caller's buffer doesn't allow for.
    memcpy(pkt->data, data, size);
    // A second barrier inside the decoder, should it read a larger size than declared_size did.
    ctx->max_pixels = lim.max_pixels;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return zv_format(err, errsz, "decoder"), -1;
    int rc = avcodec_send_packet(ctx.get(), pkt.get());
    if (rc >= 0) {
        // The null packet signals the end of input, so a decoder that holds its picture back gives
        // it out now.
        avcodec_send_packet(ctx.get(), nullptr);
        // The frame holds its own reference to the pixel buffers and stays valid after ctx is
        // freed on return.
        rc = avcodec_receive_frame(ctx.get(), frame);
    }
    if (rc < 0) {
        char why[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, why, sizeof why);
        zv_format(err, errsz, "%s: %s", codec->name, why);
        return -1;
    }
    return 0;
}

}  // namespace

int zv_decode_av(zv_image_format fmt, const uint8_t *data, size_t size,
                 const zv_image_limits &lim, zv_image *im, char *err, size_t errsz) {
    const char *name = fmt == ZV_IMG_BMP ? "bmp" : fmt == ZV_IMG_TGA ? "tga" : "pnm";
    int64_t w = 0, h = 0;
    if (!declared_size(fmt, data, size, &w, &h)) {
        zv_format(err, errsz, "%s: damaged header", name);
        return -1;
    }
    if (zv_check_limits(w, h, 1, lim, err, errsz) != 0) return -1;
    std::unique_ptr<AVFrame, frame_closer> frame(av_frame_alloc());
    if (!frame) return zv_format(err, errsz, "out of memory"), -1;
    if (av_decode_frame(av_codec_for(fmt, data), data, size, lim, frame.get(), err, errsz) != 0)
        return -1;
    const AVPixelFormat src = (AVPixelFormat)frame->format;
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(src);
    // The limits were applied to the header's size as read by declared_size, so a picture of any
    // other size is refused.
    if (!desc || frame->width != w || frame->height != h) {
        zv_format(err, errsz, "%s: decoded size differs from the header", name);
        return -1;
    }
    const bool has_alpha = (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    // One or two components mean grey or grey plus alpha, except in palette formats, whose single
    // component is an index to a colour.
    const bool grey = desc->nb_components <= 2 && !(desc->flags & AV_PIX_FMT_FLAG_PAL);
    im->width = frame->width;
    im->height = frame->height;
    im->channels = (grey ? 1 : 3) + (has_alpha ? 1 : 0);
    if (zv_image_alloc(im, 1, has_alpha, err, errsz) != 0) return -1;
    const size_t n = im->frame_pixels();
    // The slack behind the last row leaves room for vector code in the scaler that writes past the
    // end of a row.
    heap_ptr<uint8_t> rgba = heap_alloc<uint8_t>(n * 4 + AV_INPUT_BUFFER_PADDING_SIZE);
    // Source and target sides are equal, so this only converts the pixel format. Samples deeper
    // than 8 bits are reduced to 8 here.
    std::unique_ptr<SwsContext, sws_closer> sws(
        sws_getContext(frame->width, frame->height, src, frame->width, frame->height,
                       AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr));
    if (!rgba || !sws) return zv_format(err, errsz, "%s: cannot convert pixels", name), -1;
    uint8_t *dst[4] = {rgba.get(), nullptr, nullptr, nullptr};
    int stride[4] = {frame->width * 4, 0, 0, 0};
    if (sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, stride) < 0)
        return zv_format(err, errsz, "%s: cannot convert pixels", name), -1;
    split_rgba(rgba.get(), n, im->frame_rgb(0), im->frame_alpha(0));
    zv_drop_opaque_alpha(im);
    // Takes off only the alpha: 4 becomes 3, and grey plus alpha goes from 2 to 1.
    if (!im->alpha && has_alpha) im->channels -= 1;
    return 0;
}
