// image.h - image files: content sniffing, bounded decoding, checked writing.
//
// Reading: PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib), WebP (libwebp)
// and BMP, TGA, PNM (libavcodec's decoders). Every decoder is one that is
// bounds-checked and fuzzed upstream; the declared size of a file is checked
// against zv_image_limits before any pixel buffer is allocated. Other formats
// (PSD, Radiance HDR, Softimage PIC, ...) are refused by name.
//
// The record keeps what a round trip needs: RGB8 for the cleaning code, the
// alpha plane beside it (never inpainted), the source's 16-bit samples, its
// channel layout, and every frame of an animation with its delay. A JPEG's
// EXIF orientation is applied on load, so pixels are always upright.
//
// Writing picks the format from the output's extension (.png .jpg .jpeg .bmp
// .tga .webp .gif, any case); other names are refused by zv_check_output_name
// before work starts. The file is written beside the output under a temporary
// name and renamed over it only when complete; on failure the temporary file
// is removed and the output path keeps what it had.
#ifndef ZV_IMAGE_H
#define ZV_IMAGE_H

#include <cstddef>
#include <cstdint>

#include "base.h"

enum zv_kind { ZV_KIND_UNKNOWN = 0, ZV_KIND_IMAGE, ZV_KIND_VIDEO };

enum zv_image_format {
    ZV_IMG_UNKNOWN = 0,
    ZV_IMG_PNG,
    ZV_IMG_JPEG,
    ZV_IMG_GIF,
    ZV_IMG_WEBP,
    ZV_IMG_BMP,
    ZV_IMG_TGA,
    ZV_IMG_PNM,
    ZV_IMG_REFUSED,  // an image format recognised but not read (PSD, HDR, PIC, ...)
};

// Sizes a file may declare. The defaults (base.h) are generous for
// photographs: 16384 pixels a side, 128 megapixels a frame; an animation's
// frames together may hold as many pixels as one frame may.
struct zv_image_limits {
    int64_t max_side = ZV_DEFAULT_MAX_SIDE;
    int64_t max_pixels = ZV_DEFAULT_MAX_PIXELS;        // one frame
    int64_t max_total_pixels = ZV_DEFAULT_MAX_PIXELS;  // frames x pixels of an animation
};

// The limits the engine's options set (max_image_side, max_image_pixels).
inline zv_image_limits zv_image_limits_of(const zv_options &opt) {
    zv_image_limits l;
    l.max_side = opt.max_side;
    l.max_pixels = opt.max_pixels;
    l.max_total_pixels = opt.max_pixels;
    return l;
}

struct zv_image {
    int width = 0, height = 0;
    int frames = 0;              // 1 for a still picture
    heap_ptr<uint8_t> rgb;       // frames x height x width x 3, RGB8, upright
    heap_ptr<uint8_t> alpha;     // frames x height x width, or null when opaque
    heap_ptr<uint16_t> deep;     // 16-bit sources: the frame's samples as stored
                                 // (height x width x channels), or null
    heap_ptr<int32_t> delay_ms;  // per frame, animations only
    int loop_count = 0;          // animations: 0 loops forever
    int channels = 3;            // source layout: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int bit_depth = 8;           // 8 or 16
    zv_image_format format = ZV_IMG_UNKNOWN;
    bool lossy = false;          // the source was JPEG or lossy WebP

    size_t frame_pixels() const { return (size_t)width * (size_t)height; }
    uint8_t *frame_rgb(int f) const { return rgb.get() + frame_pixels() * 3 * (size_t)f; }
    uint8_t *frame_alpha(int f) const {
        return alpha ? alpha.get() + frame_pixels() * (size_t)f : nullptr;
    }
};

// What a file holds, judged by its content only: an image format (also one
// that is refused), a container FFmpeg would open as a video, or neither.
zv_kind zv_sniff(const char *path);
zv_kind zv_sniff_bytes(const uint8_t *data, size_t size);
zv_image_format zv_image_format_of(const uint8_t *data, size_t size);

// 0 with *im filled, or -1 with "image load failed: PATH (REASON)" in err;
// *im is left empty on failure.
int zv_load_image(const char *path, const zv_image_limits &lim, zv_image *im, char *err,
                  size_t errsz);
// The same from bytes in memory; `name` stands for the path in messages.
int zv_load_image_mem(const uint8_t *data, size_t size, const char *name,
                      const zv_image_limits &lim, zv_image *im, char *err, size_t errsz);

// 0 when zv_save_image writes a format for this name, else -1 with the reason.
int zv_check_output_name(const char *path, char *err, size_t errsz);
// zv_check_output_name, and whether the format holds this image (its size,
// its frame count): what zv_save_image would refuse, known before any work.
int zv_check_save(const char *path, const zv_image &im, char *err, size_t errsz);
// Writes the image in the format of the output's extension: 0, or -1 with
// "save failed: PATH (REASON)" (the system's reason for a failed write).
int zv_save_image(const char *path, const zv_image &im, char *err, size_t errsz);

// RGB8 conveniences for the tools and benchmarks, default limits: the first
// frame, upright, alpha dropped; the result is malloc'd.
uint8_t *zv_load_image(const char *path, int *width, int *height, char *err, size_t errsz);
int zv_save_image(const char *path, const uint8_t *rgb, int width, int height, char *err,
                  size_t errsz);

// A still RGB8 image (copies the pixels); null fields on allocation failure.
zv_image zv_image_from_rgb(const uint8_t *rgb, int width, int height);

#endif  // ZV_IMAGE_H
