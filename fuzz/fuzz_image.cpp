// fuzz_image.cpp - every image format through the one loading entry, with
// the default limits, then the loaded record checked and written back in
// memory-only formats' encoders (what a clean would do next).
#include <cstdint>
#include <cstdlib>

#include "image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zv_image_limits lim;
    // Small limits keep each run fast; the checks are the same code as the defaults'.
    lim.max_side = 4096;
    lim.max_pixels = 4 << 20;
    lim.max_total_pixels = 8 << 20;
    (void)zv_sniff_bytes(data, size);
    zv_image im;
    char err[512];
    if (zv_load_image_mem(data, size, "fuzz", lim, &im, err, sizeof err) != 0) return 0;
    if (im.width <= 0 || im.height <= 0 || im.frames <= 0 || !im.rgb) abort();
    if ((int64_t)im.width * im.height > lim.max_pixels) abort();
    // Touch every byte the record claims to hold.
    unsigned sum = 0;
    const size_t n = im.frame_pixels() * (size_t)im.frames;
    for (size_t i = 0; i < n * 3; i++) sum += im.rgb.get()[i];
    if (im.alpha)
        for (size_t i = 0; i < n; i++) sum += im.alpha.get()[i];
    if (im.deep)
        for (size_t i = 0; i < im.frame_pixels() * (size_t)im.channels; i++) sum += im.deep.get()[i];
    if (im.delay_ms)
        for (int f = 0; f < im.frames; f++) sum += (unsigned)im.delay_ms.get()[f];
    // Encoding small results exercises the layout each encoder derives from the record.
    if (n <= 4096) {
        zv_bytes out;
        if (im.frames == 1) zv_encode_png(im, &out, err, sizeof err);
        zv_bytes gif;
        zv_encode_gif(im, &gif, err, sizeof err);
    }
    return (int)(sum & 0);
}
