// image.cpp - image files: any file stb_image reads, as RGB8; PNG, BMP, TGA or JPEG out.
//
// stb_image and stb_image_write are compiled here and only here, with every
// function static, so none of their symbols leaves the library.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image.h"

#include "base.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wtype-limits"
#include <stb_image.h>
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// stb_image_write keeps sizes and offsets in int and some header fields in 16
// bits without checking either; these limits keep every write well defined.
//  - JPEG and TGA store width and height in 16 bits.
//  - Every writer indexes the pixels as (row * width + col) * 3 in int.
//  - PNG filters into one int-sized buffer of (width * 3 + 1) * height bytes and
//    deflates it into a buffer that grows by doubling an int capacity; the
//    fixed-Huffman output is at most 9/8 of its input, so 896 MiB filtered keeps
//    the compressed stream, and the capacity doubled from below it, inside int.
//  - BMP writes 54 + padded rows as its 32-bit file size, computed in int.
const int64_t k_max_16bit_side = 65535;
const int64_t k_max_png_filtered = int64_t(896) << 20;

// The reason a write would be unsound, or nullptr when the writer may run.
const char *save_refusal(const char *ext, int width, int height) {
    if (width <= 0 || height <= 0) return "bad image size";
    const int64_t w = width, h = height;
    if (w * h * 3 > INT_MAX) return "image data larger than 2 GiB";
    if (strcmp(ext, ".png") == 0) {
        if ((w * 3 + 1) * h > k_max_png_filtered) return "PNG data is limited to 896 MiB";
    } else if (strcmp(ext, ".bmp") == 0) {
        const int64_t row = (w * 3 + 3) & ~int64_t(3);
        if (54 + row * h > INT_MAX) return "BMP files are limited to 2 GiB";
    } else if (w > k_max_16bit_side || h > k_max_16bit_side) {
        return "JPEG/TGA sizes are limited to 65535";
    }
    return nullptr;
}

}  // namespace

uint8_t *zv_load_image(const char *path, int *width, int *height, char *err, size_t errsz) {
    int w = 0, h = 0, comp = 0;
    stbi_uc *px = nullptr;
    file_ptr f(path ? fopen(path, "rb") : nullptr);
    if (!f) {
        stbi__err("can't fopen", "Unable to open file");
    } else {
        px = stbi_load_from_file(f.get(), &w, &h, &comp, 3);
    }
    if (!px) {
        const char *why = stbi_failure_reason();
        zv_format(err, errsz, "stbi_load failed: %s (stbi: %s)", path ? path : "(null)",
                  why ? why : "unknown");
        return nullptr;
    }
    *width = w;
    *height = h;
    return px;
}

int zv_save_image(const char *path, const uint8_t *rgb, int width, int height, char *err,
                  size_t errsz) {
    if (!path || !rgb) {
        zv_format(err, errsz, "save failed: %s", path ? path : "(null)");
        return -1;
    }
    const char *dot = strrchr(path, '.');
    const char *ext = dot ? dot : "";
    if (const char *why = save_refusal(ext, width, height)) {
        zv_format(err, errsz, "save failed: %s (%s)", path, why);
        return -1;
    }
    int ok;
    if (strcmp(ext, ".png") == 0)
        ok = stbi_write_png(path, width, height, 3, rgb, width * 3);
    else if (strcmp(ext, ".bmp") == 0)
        ok = stbi_write_bmp(path, width, height, 3, rgb);
    else if (strcmp(ext, ".tga") == 0)
        ok = stbi_write_tga(path, width, height, 3, rgb);
    else
        ok = stbi_write_jpg(path, width, height, 3, rgb, 95);
    if (!ok) {
        zv_format(err, errsz, "save failed: %s", path);
        return -1;
    }
    return 0;
}
