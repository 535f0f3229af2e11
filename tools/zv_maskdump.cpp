// zv_maskdump - cleans one image and writes the inpainting mask the library used.
//
//   zv_maskdump MODEL_DIR IN_IMAGE OUT_CLEANED OUT_MASK.png [--overlay OUT.png]
//               [NAME=VALUE ...]
//
// NAME=VALUE pairs are handed to zorvane_set_option after init
// (inpaint_radius=10, threshold=0.2).
// OUT_CLEANED comes from zorvane_process_image. OUT_MASK is the frame's
// removal mask (255 where set, 0 elsewhere) as the frame core builds it from
// the same detection; a frame without boxes gives an all-zero mask. --overlay
// also writes the input with the mask laid over it in red and the boxes
// outlined in green. Prints one line "boxes N crops M" on success; on failure
// prints the message and exits with 1. Used by bench/quality.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mask.h"
#include "zv_internal.h"

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};

int fail(const char *what, const char *msg) {
    std::fprintf(stderr, "zv_maskdump: %s: %s\n", what, msg);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: zv_maskdump MODEL_DIR IN_IMAGE OUT_CLEANED OUT_MASK.png "
                     "[NAME=VALUE ...]\n");
        return 2;
    }
    const char *models = argv[1], *in = argv[2], *cleaned = argv[3], *mask_out = argv[4];
    if (zorvane_init(models) != 0) return fail("init", zorvane_last_error());
    struct cleanup {
        ~cleanup() { zorvane_cleanup(); }
    } at_exit;
    const char *overlay_out = nullptr;
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--overlay") == 0 && i + 1 < argc) {
            overlay_out = argv[++i];
            continue;
        }
        std::string opt = argv[i];
        const size_t eq = opt.find('=');
        if (eq == std::string::npos) return fail("option", "expected NAME=VALUE");
        if (zorvane_set_option(opt.substr(0, eq).c_str(), opt.substr(eq + 1).c_str()) != 0)
            return fail("option", zorvane_last_error());
    }

    if (zorvane_process_image(in, cleaned) != 0) return fail("process", zorvane_last_error());

    char err[512] = {0};
    int w = 0, h = 0;
    std::unique_ptr<uint8_t, free_deleter> rgb(zv_load_image(in, &w, &h, err, sizeof err));
    if (!rgb) return fail("load", err);
    const zv_frame_ctx ctx{&S.nets[ZV_ROLE_DETECT], &S.nets[ZV_ROLE_FILL], nullptr, &S.opt};
    zv_detection det = {};
    if (zv_detect_frame(ctx, rgb.get(), w, h, size_t(w) * 3, zv_rows{}, &det, err, sizeof err) != 0) {
        zv_detection_free(&det);
        return fail("detect", err);
    }
    // As the frame core does: translucent boxes undone, then the mask.
    std::vector<uint8_t> unveiled(rgb.get(), rgb.get() + size_t(w) * h * 3);
    if (zv_unveil_boxes(unveiled.data(), w, h, size_t(w) * 3, det, err, sizeof err) < 0) {
        zv_detection_free(&det);
        return fail("unveil", err);
    }
    std::vector<uint8_t> mask(size_t(w) * h, 0);
    if (zv_mask_frame(ctx, unveiled.data(), w, h, size_t(w) * 3, det, zv_rows{}, mask.data(), err,
                      sizeof err) != 0) {
        zv_detection_free(&det);
        return fail("mask", err);
    }
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int n = zv_mask_regions(mask.data(), w, h, zv_region_pad(S.opt), regions);
    int crops = 0;
    for (int r = 0; r < n; ++r) {
        zv_crop tiles[ZV_MAX_TILES];
        crops += zv_crop_tiles(&regions[r], w, h, tiles, ZV_MAX_TILES);
    }
    if (overlay_out) {
        std::vector<uint8_t> over(rgb.get(), rgb.get() + size_t(w) * h * 3);
        for (size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) {
                over[i * 3] = uint8_t((over[i * 3] + 255) / 2);
                over[i * 3 + 1] = uint8_t(over[i * 3 + 1] / 2);
                over[i * 3 + 2] = uint8_t(over[i * 3 + 2] / 2);
            }
        for (int b = 0; b < det.count; ++b) {
            const zv_box &x = det.boxes[b];
            for (int i = x.y; i < x.y + x.h; ++i)
                for (int j = x.x; j < x.x + x.w; ++j)
                    if (i == x.y || i == x.y + x.h - 1 || j == x.x || j == x.x + x.w - 1) {
                        uint8_t *p = &over[(size_t(i) * w + j) * 3];
                        p[0] = 0, p[1] = 255, p[2] = 0;
                    }
        }
        if (zv_save_image(overlay_out, over.data(), w, h, err, sizeof err) != 0) {
            zv_detection_free(&det);
            return fail("save overlay", err);
        }
    }
    std::vector<uint8_t> frame_mask(size_t(w) * h * 3, 0);
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) frame_mask[i * 3] = frame_mask[i * 3 + 1] = frame_mask[i * 3 + 2] = 255;
    const int boxes = det.count;
    zv_detection_free(&det);
    if (zv_save_image(mask_out, frame_mask.data(), w, h, err, sizeof err) != 0)
        return fail("save mask", err);
    std::printf("boxes %d crops %d\n", boxes, crops);
    return 0;
}
