// image_codec.h - the per-format decoders and encoders behind image.h.
//
// Decoders take the whole file in memory and report a reason without the
// path (the caller adds it); encoders append the file's bytes to a zv_bytes.
#ifndef ZV_IMAGE_CODEC_H
#define ZV_IMAGE_CODEC_H

#include <cstddef>
#include <cstdint>

#include "image.h"

// A growable byte buffer; push fails (false) only when memory runs out.
struct zv_bytes {
    heap_ptr<uint8_t> data;
    size_t size = 0;
    size_t cap = 0;
    bool push(const void *p, size_t n);
};

// -1 with "W x H ..." against the limit when a frame (or all frames) is too large.
int zv_check_limits(int64_t width, int64_t height, int64_t frames, const zv_image_limits &lim,
                    char *err, size_t errsz);
// Allocates rgb (and alpha when wanted) for `frames` frames of the image's size.
int zv_image_alloc(zv_image *im, int frames, bool with_alpha, char *err, size_t errsz);
// Drops an alpha plane that is 255 everywhere.
void zv_drop_opaque_alpha(zv_image *im);

int zv_decode_png(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                  char *err, size_t errsz);
int zv_decode_jpeg(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                   char *err, size_t errsz);
int zv_decode_gif(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                  char *err, size_t errsz);
int zv_decode_webp(const uint8_t *data, size_t size, const zv_image_limits &lim, zv_image *im,
                   char *err, size_t errsz);
// BMP, TGA and PNM through libavcodec.
int zv_decode_av(zv_image_format fmt, const uint8_t *data, size_t size,
                 const zv_image_limits &lim, zv_image *im, char *err, size_t errsz);

// EXIF orientation (1..8) of a TIFF-structured EXIF block, 1 when absent or damaged.
int zv_exif_orientation(const uint8_t *tiff, size_t size);
// Turns every frame upright for the given orientation (swaps the sides for 5..8).
int zv_apply_orientation(zv_image *im, int orientation, char *err, size_t errsz);

int zv_encode_png(const zv_image &im, zv_bytes *out, char *err, size_t errsz);
int zv_encode_jpeg(const zv_image &im, zv_bytes *out, char *err, size_t errsz);
int zv_encode_gif(const zv_image &im, zv_bytes *out, char *err, size_t errsz);
int zv_encode_webp(const zv_image &im, zv_bytes *out, char *err, size_t errsz);
int zv_encode_bmp_tga(const zv_image &im, bool tga, zv_bytes *out, char *err, size_t errsz);

#endif  // ZV_IMAGE_CODEC_H
