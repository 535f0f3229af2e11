// inpaint.cpp - boxes to square crops, crop masks, the 512 x 512 inpainting run,
// feathering and blending back into the frame.
//
// All pixel arithmetic is single precision and evaluated in the order the
// formulas are written, so results are reproducible to the byte. Speed comes
// from tables of positions and weights built once per row, column or byte
// value with the very same expressions the per-pixel formulas use; nothing is
// refactored algebraically. Allocation failures skip work silently.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zv_internal.h"

namespace {

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

template <typename T>
heap_ptr<T> alloc(size_t count) {
    return heap_ptr<T>(static_cast<T *>(malloc(count * sizeof(T))));
}

constexpr int k_net = ZV_NET;
constexpr size_t k_net_px = (size_t)k_net * k_net;

// Source position of one destination row or column, corner-aligned.
struct axis_pos {
    int i0, i1;
    float f;   // weight of i1
    float rf;  // 1 - f, weight of i0
};

inline axis_pos corner_aligned(int d, int src, int dst) {
    axis_pos p;
    if (src >= 2) {
        float s = (float)d * (float)(src - 1) / (float)(dst - 1);
        p.i0 = (int)s;
        p.f = s - (float)p.i0;
        p.i1 = p.i0 + 1 < src ? p.i0 + 1 : src - 1;
    } else {
        p.i0 = 0;
        p.f = 0.0f;
        p.i1 = src - 1;
    }
    p.rf = 1.0f - p.f;
    return p;
}

// Column tables are built per chunk so that no destination width needs a heap table.
constexpr int k_chunk = 512;

// Corner-aligned bilinear resize of a C-channel byte image. Every channel is
// computed on its own, so a one-channel plane gives the bytes that each
// channel of its three-channel copy would get.
template <int C>
void resize_bytes(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh) {
    axis_pos col[k_chunk];
    for (int xs = 0; xs < dw; xs += k_chunk) {
        const int xe = dw - xs < k_chunk ? dw : xs + k_chunk;
        for (int x = xs; x < xe; x++) col[x - xs] = corner_aligned(x, sw, dw);
        for (int y = 0; y < dh; y++) {
            const axis_pos r = corner_aligned(y, sh, dh);
            const uint8_t *row0 = src + (size_t)r.i0 * sw * C;
            const uint8_t *row1 = src + (size_t)r.i1 * sw * C;
            uint8_t *out = dst + ((size_t)y * dw + xs) * C;
            for (int x = xs; x < xe; x++) {
                const axis_pos &c = col[x - xs];
                const uint8_t *a0 = row0 + (size_t)c.i0 * C, *a1 = row0 + (size_t)c.i1 * C;
                const uint8_t *b0 = row1 + (size_t)c.i0 * C, *b1 = row1 + (size_t)c.i1 * C;
                for (int k = 0; k < C; k++) {
                    float v = (float)a0[k] * c.rf * r.rf + (float)a1[k] * c.f * r.rf +
                              (float)b0[k] * c.rf * r.f + (float)b1[k] * c.f * r.f;
                    *out++ = (uint8_t)(int)(v + 0.5f);
                }
            }
        }
    }
}

// Cell of the bilinear sampler along one axis: index clamped so that the 2-wide
// cell lies inside, weight left unclamped (positions outside extrapolate).
struct cell_pos {
    int i;
    float f, rf;
};

inline cell_pos sampler_cell(float p, int n) {
    cell_pos c;
    c.i = (int)p;
    if (c.i < 0) c.i = 0;
    if (c.i >= n - 1) c.i = n - 2;
    c.f = p - (float)c.i;
    c.rf = 1.0f - c.f;
    return c;
}

// Tables of byte / 255 and of 1 - byte / 255, the divisions done once per value.
struct byte_tables {
    float unit[256];
    float rest[256];
    byte_tables() {
        for (int b = 0; b < 256; b++) {
            unit[b] = (float)b / 255.0f;
            rest[b] = 1.0f - unit[b];
        }
    }
};
const byte_tables k_bytes;

}  // namespace

void resize_rgb(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh) {
    resize_bytes<3>(src, sw, sh, dst, dw, dh);
}

void zv_resize_plane(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh) {
    resize_bytes<1>(src, sw, sh, dst, dw, dh);
}

int sample_u8_bilinear(const uint8_t *plane, int width, int height, float x, float y) {
    const cell_pos cx = sampler_cell(x, width), cy = sampler_cell(y, height);
    const uint8_t *r0 = plane + (size_t)cy.i * width + cx.i;
    const uint8_t *r1 = r0 + width;
    float v = (float)r0[0] * cx.rf * cy.rf + (float)r0[1] * cx.f * cy.rf +
              (float)r1[0] * cx.rf * cy.f + (float)r1[1] * cx.f * cy.f;
    return (int)(v + 0.5f);
}

// ---- region planning ------------------------------------------------------------

int zv_plan_regions(const zv_box *boxes, int count, int W, int H, int band_y0, int band_y1,
                    zv_region regions[ZV_MAX_WORK_REGIONS]) {
    const int pad = S.inpaint_radius > 0 ? 24 : 8;
    const int bs = band_y0 > 0 ? band_y0 : 0;
    const int be = band_y1 < H ? band_y1 : H;
    const bool band = be > bs;
    int n = 0;
    for (int b = 0; b < count; b++) {
        if (b > 0 && n >= ZV_MAX_WORK_REGIONS) break;
        const zv_box &bx = boxes[b];
        int x0 = bx.x - pad > 0 ? bx.x - pad : 0;
        int y0 = bx.y - pad > 0 ? bx.y - pad : 0;
        int x1 = bx.x + bx.w + pad < W ? bx.x + bx.w + pad : W;
        int y1 = bx.y + bx.h + pad < H ? bx.y + bx.h + pad : H;
        if (band) {
            if (y0 < bs) y0 = bs;
            if (y1 > be) y1 = be;
        }
        if (x1 - x0 <= 7 || y1 - y0 <= 7) continue;
        bool merged = false;
        for (int r = 0; r < n && !merged; r++) {
            zv_region &R = regions[r];
            if (R.x0 < x1 - 16 && x0 < R.x1 - 16 && R.y0 < y1 - 16 && y0 < R.y1 - 16) {
                if (x0 < R.x0) R.x0 = x0;
                if (y0 < R.y0) R.y0 = y0;
                if (x1 > R.x1) R.x1 = x1;
                if (y1 > R.y1) R.y1 = y1;
                merged = true;
            }
        }
        if (!merged) regions[n++] = zv_region{x0, y0, x1, y1};
    }
    return n > ZV_MAX_REGIONS ? ZV_MAX_REGIONS : n;
}

bool zv_crop_square(const zv_region *r, int W, int H, zv_crop *out) {
    int side = r->x1 - r->x0 > r->y1 - r->y0 ? r->x1 - r->x0 : r->y1 - r->y0;
    const int small = W < H ? W : H;
    if (side > small) side = small;
    if (side <= 15) return false;
    int left = (r->x0 + r->x1) / 2 - side / 2;
    if (left < 0) left = 0;
    if (left + side > W) left = W - side;
    int top = (r->y0 + r->y1) / 2 - side / 2;
    if (top < 0) top = 0;
    if (top + side > H) top = H - side;
    *out = zv_crop{left, top, side};
    return true;
}

// ---- crop mask ------------------------------------------------------------------

namespace {

// Separable maximum filter of radius R over a side x side 0/1 plane, clipped to
// the plane. Each pass is a forward and a backward sweep that track the
// distance to the nearest 1, so the cost does not grow with R.
void dilate(uint8_t *mask, int side, int R) {
    const size_t n = (size_t)side * side;
    heap_ptr<uint8_t> scratch = alloc<uint8_t>(n);
    heap_ptr<int> last = alloc<int>((size_t)side);
    if (!scratch || !last) return;
    uint8_t *sc = scratch.get();
    int *lp = last.get();
    const int far = -(R + 1) - side;  // no 1 seen yet: out of reach of every index

    for (int i = 0; i < side; i++) {
        const uint8_t *m = mask + (size_t)i * side;
        uint8_t *s = sc + (size_t)i * side;
        int seen = far;
        for (int j = 0; j < side; j++) {
            if (m[j]) seen = j;
            s[j] = j - seen <= R;
        }
        seen = 2 * side + R + 1;
        for (int j = side - 1; j >= 0; j--) {
            if (m[j]) seen = j;
            s[j] |= seen - j <= R;
        }
    }

    for (int j = 0; j < side; j++) lp[j] = far;
    for (int i = 0; i < side; i++) {
        const uint8_t *s = sc + (size_t)i * side;
        uint8_t *m = mask + (size_t)i * side;
        for (int j = 0; j < side; j++) {
            if (s[j]) lp[j] = i;
            m[j] = i - lp[j] <= R;
        }
    }
    for (int j = 0; j < side; j++) lp[j] = 2 * side + R + 1;
    for (int i = side - 1; i >= 0; i--) {
        const uint8_t *s = sc + (size_t)i * side;
        uint8_t *m = mask + (size_t)i * side;
        for (int j = 0; j < side; j++) {
            if (s[j]) lp[j] = i;
            m[j] |= lp[j] - i <= R;
        }
    }
}

}  // namespace

bool zv_build_crop_mask(const zv_detection *d, int W, int H, const zv_crop *c, uint8_t *mask) {
    const float threshold = S.threshold;
    const int R = S.inpaint_radius;
    const int side = c->side;
    const int mw = d->map_w, mh = d->map_h;
    const float *prob = d->prob;

    cell_pos col[k_chunk];
    for (int js = 0; js < side; js += k_chunk) {
        const int je = side - js < k_chunk ? side : js + k_chunk;
        for (int j = js; j < je; j++) {
            float gx = ((float)(c->left + j) + 0.5f) * (float)(mw - 1) / (float)(W - 1);
            col[j - js] = sampler_cell(gx, mw);
        }
        for (int i = 0; i < side; i++) {
            float gy = ((float)(c->top + i) + 0.5f) * (float)(mh - 1) / (float)(H - 1);
            const cell_pos r = sampler_cell(gy, mh);
            const float *p0 = prob + (size_t)r.i * mw;
            const float *p1 = p0 + mw;
            uint8_t *m = mask + (size_t)i * side;
            for (int j = js; j < je; j++) {
                const cell_pos &q = col[j - js];
                float v = p0[q.i] * q.rf * r.rf + p0[q.i + 1] * q.f * r.rf +
                          p1[q.i] * q.rf * r.f + p1[q.i + 1] * q.f * r.f;
                m[j] = v >= threshold;  // NaN compares false
            }
        }
    }

    for (int b = 0; b < d->count; b++) {
        const zv_box &bx = d->boxes[b];
        // Crop-relative, half-open; 64-bit so that no radius or box overflows.
        int64_t x0 = (int64_t)bx.x - R - c->left, x1 = (int64_t)bx.x + bx.w + R - c->left;
        int64_t y0 = (int64_t)bx.y - R - c->top, y1 = (int64_t)bx.y + bx.h + R - c->top;
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 > side) x1 = side;
        if (y1 > side) y1 = side;
        for (int64_t i = y0; i < y1 && x0 < x1; i++) memset(mask + i * side + x0, 1, (size_t)(x1 - x0));
    }

    const size_t n = (size_t)side * side;
    bool any = false;
    for (size_t k = 0; k < n && !any; k++) any = mask[k] != 0;
    // Dilation cannot empty a mask, nor fill an empty one.
    if (any && R > 0) dilate(mask, side, R);
    return any;
}

// ---- one crop -------------------------------------------------------------------

void zv_network_mask(const uint8_t *mask, int side, uint8_t *net) {
    cell_pos col[k_net];
    for (int j = 0; j < k_net; j++) {
        float x = (((float)j + 0.5f) * (float)side) * (1.0f / 512.0f);
        col[j] = sampler_cell(x, side);
    }
    for (int i = 0; i < k_net; i++) {
        float y = (((float)i + 0.5f) * (float)side) * (1.0f / 512.0f);
        const cell_pos r = sampler_cell(y, side);
        const uint8_t *r0 = mask + (size_t)r.i * side;
        const uint8_t *r1 = r0 + side;
        uint8_t *o = net + (size_t)i * k_net;
        for (int j = 0; j < k_net; j++) {
            const cell_pos &q = col[j];
            float v = (float)r0[q.i] * q.rf * r.rf + (float)r0[q.i + 1] * q.f * r.rf +
                      (float)r1[q.i] * q.rf * r.f + (float)r1[q.i + 1] * q.f * r.f;
            // sample x 255 kept to its low byte: 1 -> 255, 2 -> 254, -1 -> 1
            o[j] = (uint8_t)((unsigned)(int)(v + 0.5f) * 255u);
        }
    }
}

void zv_output_to_rgb(const float *out, uint8_t *rgb) {
    for (int k = 0; k < 3; k++) {
        const float *p = out + (size_t)k * k_net_px;
        for (size_t i = 0; i < k_net_px; i++) {
            const float v = p[i];
            uint8_t b;
            if (v > 255.0f)
                b = 255;
            else if (v >= 0.0f)
                b = (uint8_t)(int)(v + 0.5f);
            else
                b = 0;  // below 0, or NaN
            rgb[i * 3 + k] = b;
        }
    }
}

void zv_feather(uint8_t *plane, uint16_t *scratch) {
    const int n = k_net;
    for (int pass = 0; pass < 2; pass++) {
        // Horizontal sums of three (two at the ends), then vertical sums of those:
        // the integer 3 x 3 sum, divided by the number of pixels inside.
        for (int i = 0; i < n; i++) {
            const uint8_t *p = plane + (size_t)i * n;
            uint16_t *h = scratch + (size_t)i * n;
            h[0] = (uint16_t)(p[0] + p[1]);
            for (int j = 1; j < n - 1; j++) h[j] = (uint16_t)(p[j - 1] + p[j] + p[j + 1]);
            h[n - 1] = (uint16_t)(p[n - 2] + p[n - 1]);
        }
        for (int i = 0; i < n; i++) {
            const uint16_t *up = scratch + (size_t)(i > 0 ? i - 1 : i) * n;
            const uint16_t *mid = scratch + (size_t)i * n;
            const uint16_t *dn = scratch + (size_t)(i < n - 1 ? i + 1 : i) * n;
            uint8_t *o = plane + (size_t)i * n;
            if (i > 0 && i < n - 1) {
                o[0] = (uint8_t)((up[0] + mid[0] + dn[0]) / 6);
                for (int j = 1; j < n - 1; j++) o[j] = (uint8_t)((up[j] + mid[j] + dn[j]) / 9);
                o[n - 1] = (uint8_t)((up[n - 1] + mid[n - 1] + dn[n - 1]) / 6);
            } else {
                const uint16_t *other = i == 0 ? dn : up;
                o[0] = (uint8_t)((mid[0] + other[0]) / 4);
                for (int j = 1; j < n - 1; j++) o[j] = (uint8_t)((mid[j] + other[j]) / 6);
                o[n - 1] = (uint8_t)((mid[n - 1] + other[n - 1]) / 4);
            }
        }
    }
}

void zv_blend_crop(uint8_t *frame, int W, const zv_crop *c, const uint8_t *result,
                   const uint8_t *blend) {
    const int side = c->side;
    for (int i = 0; i < side; i++) {
        uint8_t *f = frame + ((size_t)(c->top + i) * W + c->left) * 3;
        const uint8_t *r = result + (size_t)i * side * 3;
        const uint8_t *a = blend + (size_t)i * side;
        for (int j = 0; j < side; j++) {
            const float alpha = k_bytes.unit[a[j]];
            if (alpha < 0.02f) continue;
            const float keep = k_bytes.rest[a[j]];
            for (int k = 0; k < 3; k++) {
                float v = (float)r[j * 3 + k] * alpha + (float)f[j * 3 + k] * keep + 0.5f;
                f[j * 3 + k] = (uint8_t)(int)v;
            }
        }
    }
}

void zv_inpaint_crop(uint8_t *frame, int W, const zv_crop *c, zv_crop_buffers *b,
                     float *image_t, float *mask_t, float *out_t) {
    const int side = c->side;

    {
        heap_ptr<uint8_t> scaled = alloc<uint8_t>(k_net_px * 3);
        if (!scaled) return;
        resize_rgb(b->pixels, side, side, scaled.get(), k_net, k_net);
        const uint8_t *s = scaled.get();
        for (int k = 0; k < 3; k++) {
            float *plane = image_t + (size_t)k * k_net_px;
            for (size_t i = 0; i < k_net_px; i++) plane[i] = k_bytes.unit[s[i * 3 + k]];
        }
    }

    // The network mask bytes are kept: feathering starts from the same bytes.
    heap_ptr<uint8_t> feather = alloc<uint8_t>(k_net_px);
    if (!feather) return;
    zv_network_mask(b->mask, side, feather.get());
    for (size_t i = 0; i < k_net_px; i++) mask_t[i] = k_bytes.unit[feather.get()[i]];

    char err[512];
    memset(err, 0, sizeof err);
    const float *inputs[2] = {image_t, mask_t};
    const tensor_shape in_shapes[2] = {{{1, 3, k_net, k_net}}, {{1, 1, k_net, k_net}}};
    float *outputs[1] = {out_t};
    tensor_shape out_shape = {{1, 3, k_net, k_net}};
    const size_t caps[1] = {k_net_px * 3};
    int rc = ort_session_run(&S.lama, inputs, in_shapes, 2, outputs, &out_shape, caps, 1, err,
                             sizeof err);
    if (rc == 0) {
        const int64_t *d = out_shape.d;
        if (d[0] != 1 || d[1] != 3 || d[2] != k_net || d[3] != k_net) {
            // Anything else leaves part of the output buffer unwritten.
            zv_format(err, sizeof err, "output shape (%lld, %lld, %lld, %lld), expected (1, 3, 512, 512)",
                      (long long)d[0], (long long)d[1], (long long)d[2], (long long)d[3]);
            rc = -1;
        }
    }
    if (rc != 0) {
        fprintf(stderr, "[inpaint] LAMA FAIL: %s\n", err);
        return;
    }

    heap_ptr<uint8_t> result = alloc<uint8_t>(k_net_px * 3);
    if (!result) return;
    zv_output_to_rgb(out_t, result.get());

    {
        heap_ptr<uint16_t> scratch = alloc<uint16_t>(k_net_px);
        if (scratch) zv_feather(feather.get(), scratch.get());
    }

    resize_rgb(result.get(), k_net, k_net, b->result, side, side);
    zv_resize_plane(feather.get(), k_net, k_net, b->blend, side, side);
    zv_blend_crop(frame, W, c, b->result, b->blend);
}

// ---- one frame ------------------------------------------------------------------

void zv_inpaint_frame(uint8_t *frame, int W, int H, const zv_detection *d, int band_y0,
                      int band_y1) {
    if (d->count <= 0) return;
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int n = zv_plan_regions(d->boxes, d->count, W, H, band_y0, band_y1, regions);
    if (n == 0) return;

    heap_ptr<float> image_t = alloc<float>(k_net_px * 3);
    heap_ptr<float> mask_t = alloc<float>(k_net_px);
    heap_ptr<float> out_t = alloc<float>(k_net_px * 3);
    if (!image_t || !mask_t || !out_t) return;

    for (int r = 0; r < n; r++) {
        zv_crop c;
        if (!zv_crop_square(&regions[r], W, H, &c)) continue;
        const size_t px = (size_t)c.side * c.side;
        heap_ptr<uint8_t> pixels = alloc<uint8_t>(px * 3);
        heap_ptr<uint8_t> mask = alloc<uint8_t>(px);
        heap_ptr<uint8_t> result = alloc<uint8_t>(px * 3);
        heap_ptr<uint8_t> blend = alloc<uint8_t>(px);
        if (!pixels || !mask || !result || !blend) continue;
        // Copied now, so a crop overlapping an earlier one sees that one's result.
        for (int i = 0; i < c.side; i++)
            memcpy(pixels.get() + (size_t)i * c.side * 3,
                   frame + ((size_t)(c.top + i) * W + c.left) * 3, (size_t)c.side * 3);
        if (!zv_build_crop_mask(d, W, H, &c, mask.get())) continue;
        zv_crop_buffers b = {pixels.get(), mask.get(), result.get(), blend.get()};
        zv_inpaint_crop(frame, W, &c, &b, image_t.get(), mask_t.get(), out_t.get());
    }
}
