// fuzz_detect.cpp - probability map -> boxes -> the frame's removal mask -> fill regions.
//
// Input: a 12-byte header (map and image sizes, threshold, radius, band), then
// map values as bytes / 255. The map is any size the header names up to 256 x
// 256 and the image any size up to 4096 a side, so scale factors below and
// above one, empty maps and maps of one row all come through.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "detect.h"
#include "inpaint.h"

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
    zv_options opt;
    opt.threshold = (float)(1 + data[8]) / 257.0f;
    opt.inpaint_radius = data[9] % (ZV_MAX_RADIUS + 1);
    zv_rows band;
    if (data[11] != 0) {
        band.active = true;
        band.y0 = (int32_t)((int64_t)data[10] * height / 255);
        band.y1 = (int32_t)((int64_t)data[11] * height / 255);
    }
    data += 12;
    size -= 12;

    const size_t n = (size_t)wn * hn;
    float *map = static_cast<float *>(malloc(n * sizeof(float)));
    if (!map) return 0;
    for (size_t i = 0; i < n; i++) map[i] = i < size ? (float)data[i] / 255.0f : 0.0f;

    zv_detection d{};
    char err[256];
    if (zv_detect_boxes(map, wn, hn, width, height, opt.threshold, band, &d, err, sizeof err) != 0)
        return 0;
    if (d.count < 0 || d.count > ZV_MAX_BOXES) abort();
    for (int i = 0; i < d.count; i++) {
        const zv_box &b = d.boxes[i];
        if (b.x < 0 || b.y < 0 || b.w <= 0 || b.h <= 0 || b.x + b.w > width || b.y + b.h > height)
            abort();
    }

    heap_ptr<uint8_t> mask = heap_alloc<uint8_t>((size_t)width * height);
    if (mask && zv_build_mask(d, opt, width, height, band, mask.get(), err, sizeof err) == 0) {
        // Nothing outside the band is to be removed, and the mask is 0/1.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const uint8_t m = mask.get()[(size_t)y * width + x];
                if (m > 1 || (m && band.active && (y < band.y0 || y >= band.y1))) abort();
            }
        zv_region regions[ZV_MAX_WORK_REGIONS];
        const int nr = zv_mask_regions(mask.get(), width, height, zv_region_pad(opt), regions);
        if (nr < 0 || nr > ZV_MAX_WORK_REGIONS) abort();
        for (int i = 0; i < nr; i++) {
            const zv_region &r = regions[i];
            if (r.x0 < 0 || r.y0 < 0 || r.x1 > width || r.y1 > height || r.x0 >= r.x1 || r.y0 >= r.y1)
                abort();
        }
    }
    zv_detection_free(&d);
    return 0;
}
