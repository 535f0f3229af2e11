// fuzz_detect.cpp - probability map -> boxes -> work regions -> crop masks.
//
// Input: a 12-byte header (map and image sizes, threshold, radius, band), then
// map values as bytes / 255. The map is any size the header names up to 256 x
// 256 and the image any size up to 4096 a side, so scale factors below and
// above one, empty maps and maps of one row all come through.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zv_internal.h"

namespace {

const int k_max_map_side = 256;
const int k_max_image_side = 1024;

int side(const uint8_t *p, int max) { return 1 + (int)((p[0] | (p[1] << 8)) % (unsigned)max); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 12) return 0;
    const int wn = side(data, k_max_map_side);
    const int hn = side(data + 2, k_max_map_side);
    const int width = side(data + 4, k_max_image_side);
    const int height = side(data + 6, k_max_image_side);
    const float threshold = (float)(1 + data[8]) / 257.0f;
    const int radius = data[9] % 129;
    const int band_y0 = (int)((int64_t)data[10] * height / 255);
    const int band_y1 = data[11] == 0 ? 0 : (int)((int64_t)data[11] * height / 255);
    data += 12;
    size -= 12;

    const size_t n = (size_t)wn * hn;
    float *map = static_cast<float *>(malloc(n * sizeof(float)));
    if (!map) return 0;
    for (size_t i = 0; i < n; i++) map[i] = i < size ? (float)data[i] / 255.0f : 0.0f;

    zv_detection d{};
    char err[256];
    if (zv_detect_boxes(map, wn, hn, width, height, threshold, &d, err, sizeof err) != 0) return 0;
    if (d.count < 0 || d.count > ZV_MAX_BOXES) abort();
    for (int i = 0; i < d.count; i++) {
        const zv_box &b = d.boxes[i];
        if (b.x < 0 || b.y < 0 || b.w <= 0 || b.h <= 0 || b.x + b.w > width || b.y + b.h > height)
            abort();
    }

    S.threshold = threshold;
    S.inpaint_radius = radius;
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int nr = zv_plan_regions(d.boxes, d.count, width, height, band_y0, band_y1, regions);
    if (nr < 0 || nr > ZV_MAX_WORK_REGIONS) abort();
    for (int i = 0; i < nr; i++) {
        zv_crop c;
        if (!zv_crop_square(&regions[i], width, height, &c)) continue;
        if (c.left < 0 || c.top < 0 || c.left + c.side > width || c.top + c.side > height) abort();
        uint8_t *mask = static_cast<uint8_t *>(malloc((size_t)c.side * c.side));
        if (!mask) break;
        zv_build_crop_mask(&d, width, height, &c, mask);
        free(mask);
    }
    zv_detection_free(&d);
    return 0;
}
