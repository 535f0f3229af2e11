// image.h - image files: load as RGB8, save by the output name's extension.
#ifndef ZV_IMAGE_H
#define ZV_IMAGE_H

#include <cstddef>
#include <cstdint>

uint8_t *zv_load_image(const char *path, int *width, int *height, char *err, size_t errsz);
int zv_save_image(const char *path, const uint8_t *rgb, int width, int height, char *err,
                  size_t errsz);

#endif  // ZV_IMAGE_H
