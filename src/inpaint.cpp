// inpaint.cpp - the removal mask, masked areas to square crops, the 512 x 512
// fill run, feathering and blending back into the frame.
//
// All pixel arithmetic is single precision with a fixed order of operations,
// so results are reproducible to the byte. Speed comes
// from work done once instead of per pixel with the very same expressions:
// positions and weights per row and column, the horizontal products of a
// source row shared by the destination rows that use it, divisions by 255 per
// byte value; nothing is refactored algebraically. A failed run or allocation fails
// the frame; only the dilation, an optimisation-free refinement, is skipped
// when its scratch cannot be had.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "inpaint.h"
#include "mask.h"

namespace {

constexpr int k_net = ZV_NET;
constexpr size_t k_net_px = (size_t)k_net * k_net;

// Source position of one destination row or column: the two source indices
// and their weights (rf for i0, f for i1).
struct axis_pos {
    int i0, i1;
    float f;
    float rf;  // 1 - f
};

// Corner-aligned position of destination index d (resize_rgb).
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

// Cell of the bilinear sampler at position p: index clamped so that the 2-wide
// cell lies inside, weight left unclamped (positions outside extrapolate). A
// one-sample axis has the degenerate cell (0, 0).
inline axis_pos sampler_cell(float p, int n) {
    axis_pos c;
    c.i0 = (int)p;
    if (c.i0 >= n - 1) c.i0 = n - 2;
    if (c.i0 < 0) c.i0 = 0;
    c.i1 = n > 1 ? c.i0 + 1 : 0;
    c.f = p - (float)c.i0;
    c.rf = 1.0f - c.f;
    return c;
}

// Destination columns are handled in chunks, so the column tables and row
// caches live on the stack whatever the destination width.
constexpr int k_chunk = 256;

// Runs f(0) .. f(n - 1) in blocks of fixed length, which the compiler
// vectorises at any optimisation level, then the remainder.
template <typename F>
inline void blocked(int n, F f) {
    constexpr int blk = 16;
    int e = 0;
    for (; e + blk <= n; e += blk)
        for (int k = 0; k < blk; k++) f(e + k);
    for (; e < n; e++) f(e);
}

// Every bilinear value here is v = p00*rx*ry + p01*fx*ry + p10*rx*fy + p11*fx*fy,
// each term (sample x horizontal weight) x vertical weight, added in that order.
// The horizontal products of a source row do not depend on the destination row,
// so they are computed once per source row and chunk and kept in two slots
// (destination rows visit source rows in order); what remains per destination
// element is four products and three sums over contiguous arrays.
template <typename T, int C>
struct row_cache {
    // Per destination element of the chunk: source offsets within a row and weights.
    int off0[k_chunk * C], off1[k_chunk * C];
    float w0[k_chunk * C], w1[k_chunk * C];
    float lo[2][k_chunk * C];  // sample at i0 x rx
    float hi[2][k_chunk * C];  // sample at i1 x fx
    bool zero[2] = {false, false};  // every sample of the slot's row is a zero byte
    int row[2] = {-1, -1};
    int count = 0;

    void columns(const axis_pos *col, int n) {
        count = n * C;
        for (int x = 0; x < n; x++)
            for (int k = 0; k < C; k++) {
                off0[x * C + k] = col[x].i0 * C + k;
                off1[x * C + k] = col[x].i1 * C + k;
                w0[x * C + k] = col[x].rf;
                w1[x * C + k] = col[x].f;
            }
        row[0] = row[1] = -1;
    }
    void fill(int s, const T *src_row) {
        float *a = lo[s], *b = hi[s];
        zero[s] = false;
        if constexpr (std::is_same<T, uint8_t>::value) {
            // Masks and feather planes are mostly zero: such rows need no products.
            const T *p = src_row + off0[0];
            const int span = off1[count - 1] - off0[0] + 1;
            uint8_t any = 0;
            blocked(span, [&](int e) { any |= (uint8_t)p[e]; });
            if (!any) {
                memset(a, 0, (size_t)count * sizeof *a);
                memset(b, 0, (size_t)count * sizeof *b);
                zero[s] = true;
                return;
            }
        }
        for (int e = 0; e < count; e++) {
            a[e] = (float)src_row[off0[e]] * w0[e];
            b[e] = (float)src_row[off1[e]] * w1[e];
        }
    }
    // Slot holding source row r, filled if needed without evicting row `keep`.
    int get(int r, int keep, const T *src, size_t stride) {
        if (row[0] == r) return 0;
        if (row[1] == r) return 1;
        const int s = row[0] == keep ? 1 : 0;
        fill(s, src + (size_t)r * stride);
        row[s] = r;
        return s;
    }
};

// The four vertical products of one destination element, summed in order.
struct row_terms {
    const float *a0, *b0, *a1, *b1;
    float ry, fy;
    float operator()(int e) const { return a0[e] * ry + b0[e] * ry + a1[e] * fy + b1[e] * fy; }
};

// Applies out(e, v) to the n bilinear values of one destination row.
template <typename Out>
inline void each_element(const row_terms &t, int n, Out out) {
    blocked(n, [&](int e) { out(e, t(e)); });
}

// Bilinear pass over a destination of dw x dh elements (C channels) from a
// source with `sw` columns: colpos(x) and rowpos(y) give the source cells,
// emit(y, x_start, terms, element count, zero) writes one row of one chunk;
// `zero` says that all its samples are zero bytes. With `rows`, only
// destination rows whose flag is set are visited.
template <typename T, int C, typename ColPos, typename RowPos, typename Emit>
void bilinear_pass(const T *src, int sw, int dw, int dh, ColPos colpos, RowPos rowpos, Emit emit,
                   const uint8_t *rows = nullptr) {
    axis_pos col[k_chunk];
    row_cache<T, C> cache;
    const size_t stride = (size_t)sw * C;
    for (int xs = 0; xs < dw; xs += k_chunk) {
        const int n = dw - xs < k_chunk ? dw - xs : k_chunk;
        for (int x = 0; x < n; x++) col[x] = colpos(xs + x);
        cache.columns(col, n);
        for (int y = 0; y < dh; y++) {
            if (rows && !rows[y]) continue;
            const axis_pos r = rowpos(y);
            const int t = cache.get(r.i0, r.i1, src, stride);
            const int b = cache.get(r.i1, r.i0, src, stride);
            emit(y, xs, row_terms{cache.lo[t], cache.hi[t], cache.lo[b], cache.hi[b], r.rf, r.f},
                 n * C, cache.zero[t] && cache.zero[b]);
        }
    }
}

// Corner-aligned bilinear resize of a C-channel byte image. Every channel is
// computed on its own, so a one-channel plane gives the bytes that each
// channel of its three-channel copy would get.
template <int C>
void resize_bytes(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh,
                  const uint8_t *rows = nullptr) {
    bilinear_pass<uint8_t, C>(
        src, sw, dw, dh, [&](int x) { return corner_aligned(x, sw, dw); },
        [&](int y) { return corner_aligned(y, sh, dh); },
        [&](int y, int xs, const row_terms &t, int n, bool zero) {
            uint8_t *o = dst + ((size_t)y * dw + xs) * C;
            if (zero)
                memset(o, 0, (size_t)n);  // v = 0 gives byte 0
            else
                each_element(t, n, [o](int e, float v) { o[e] = (uint8_t)(int)(v + 0.5f); });
        },
        rows);
}

// Tables of byte / 255 and of 1 - byte / 255, the divisions done once per value.
struct byte_tables {
    float unit[256];
    float rest[256];
    int first_blend = 255;  // smallest byte whose weight reaches 0.02
    byte_tables() {
        for (int b = 255; b >= 0; b--) {
            unit[b] = (float)b / 255.0f;
            rest[b] = 1.0f - unit[b];
            if (!(unit[b] < 0.02f)) first_blend = b;
        }
    }
};
const byte_tables k_bytes;

}  // namespace

void zv_resize_plane(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh) {
    resize_bytes<1>(src, sw, sh, dst, dw, dh);
}

void zv_resize_rgb_rows(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh,
                        const uint8_t *rows) {
    resize_bytes<3>(src, sw, sh, dst, dw, dh, rows);
}

// ---- region planning ------------------------------------------------------------

namespace {

// Adds a region, merged into the first one it overlaps by more than
// ZV_MERGE_OVERLAP on both axes; n counts the regions.
void add_region(zv_region regions[ZV_MAX_WORK_REGIONS], int *n, zv_region a) {
    constexpr int o = ZV_MERGE_OVERLAP;
    for (int r = 0; r < *n; r++) {
        zv_region &R = regions[r];
        if (R.x0 < a.x1 - o && a.x0 < R.x1 - o && R.y0 < a.y1 - o && a.y0 < R.y1 - o) {
            if (a.x0 < R.x0) R.x0 = a.x0;
            if (a.y0 < R.y0) R.y0 = a.y0;
            if (a.x1 > R.x1) R.x1 = a.x1;
            if (a.y1 > R.y1) R.y1 = a.y1;
            return;
        }
    }
    regions[(*n)++] = a;
}

}  // namespace

int zv_plan_regions(const zv_box *boxes, int count, int W, int H, int pad, const zv_rows &band,
                    zv_region regions[ZV_MAX_WORK_REGIONS]) {
    const int bs = band.active ? std::max(0, (int)band.y0) : 0;
    const int be = band.active ? std::min(H, (int)band.y1) : H;
    if (be <= bs) return 0;
    int n = 0;
    for (int b = 0; b < count; b++) {
        if (b > 0 && n >= ZV_MAX_WORK_REGIONS) break;
        const zv_box &bx = boxes[b];
        int x0 = bx.x - pad > 0 ? bx.x - pad : 0;
        int y0 = bx.y - pad > 0 ? bx.y - pad : 0;
        int x1 = bx.x + bx.w + pad < W ? bx.x + bx.w + pad : W;
        int y1 = bx.y + bx.h + pad < H ? bx.y + bx.h + pad : H;
        if (y0 < bs) y0 = bs;
        if (y1 > be) y1 = be;
        if (x1 - x0 < ZV_MIN_CROP / 2 || y1 - y0 < ZV_MIN_CROP / 2) continue;
        add_region(regions, &n, zv_region{x0, y0, x1, y1});
    }
    return n > ZV_MAX_REGIONS ? ZV_MAX_REGIONS : n;
}

bool zv_crop_square(const zv_region *r, int W, int H, zv_crop *out) {
    int side = r->x1 - r->x0 > r->y1 - r->y0 ? r->x1 - r->x0 : r->y1 - r->y0;
    const int small = W < H ? W : H;
    if (side > small) side = small;
    if (side < ZV_MIN_CROP) return false;
    int left = (r->x0 + r->x1) / 2 - side / 2;
    if (left < 0) left = 0;
    if (left + side > W) left = W - side;
    int top = (r->y0 + r->y1) / 2 - side / 2;
    if (top < 0) top = 0;
    if (top + side > H) top = H - side;
    *out = zv_crop{left, top, side};
    return true;
}

int zv_crop_tiles(const zv_region *r, int W, int H, zv_crop *out, int cap) {
    zv_crop one;
    if (cap <= 0 || !zv_crop_square(r, W, H, &one)) return 0;
    const int side = one.side;
    // Along an axis the region outruns the square on, squares overlapping by a
    // quarter side are spread evenly from its start to its end.
    auto starts = [side](int a0, int a1, int limit, int centred, int *v, int cap_axis) {
        const int len = a1 - a0;
        if (len <= side) {
            v[0] = centred;
            return 1;
        }
        const int step = side - side / 4;
        int n = (len - side + step - 1) / step + 1;
        if (n > cap_axis) n = cap_axis;
        for (int k = 0; k < n; k++) {
            int s = n > 1 ? a0 + (int)((int64_t)(len - side) * k / (n - 1)) : a0;
            if (s < 0) s = 0;
            if (s + side > limit) s = limit - side;
            v[k] = s;
        }
        return n;
    };
    int xs[ZV_MAX_TILES], ys[ZV_MAX_TILES];
    const int ncap = cap < ZV_MAX_TILES ? cap : ZV_MAX_TILES;
    const int nx = starts(r->x0, r->x1, W, one.left, xs, ncap);
    const int ny = starts(r->y0, r->y1, H, one.top, ys, ncap / nx > 0 ? ncap / nx : 1);
    int n = 0;
    for (int j = 0; j < ny; j++)
        for (int i = 0; i < nx && n < ncap; i++) out[n++] = zv_crop{xs[i], ys[j], side};
    return n;
}

// ---- crop mask ------------------------------------------------------------------

namespace {

// Separable maximum filter of radius R over a side x side 0/1 plane, clipped to
// the plane. Both passes keep a running count of the ones inside the window,
// so the cost does not grow with R; rows without a one are skipped.
void dilate(uint8_t *mask, int side, int R) {
    const size_t n = (size_t)side * side;
    heap_ptr<uint8_t> scratch = heap_alloc<uint8_t>(n + (size_t)side);
    heap_ptr<uint16_t> count = heap_alloc<uint16_t>((size_t)side);
    if (!scratch || !count) return;
    uint8_t *sc = scratch.get();
    uint8_t *row_any = sc + n;
    uint16_t *cnt = count.get();

    for (int i = 0; i < side; i++) {
        const uint8_t *m = mask + (size_t)i * side;
        uint8_t *s = sc + (size_t)i * side;
        row_any[i] = memchr(m, 1, (size_t)side) != nullptr;
        if (!row_any[i]) {
            memset(s, 0, (size_t)side);
            continue;
        }
        int c = 0;  // ones in columns j - R .. j + R
        for (int k = 0; k <= R && k < side; k++) c += m[k];
        for (int j = 0; j < side; j++) {
            s[j] = c > 0;
            if (j + R + 1 < side) c += m[j + R + 1];
            if (j - R >= 0) c -= m[j - R];
        }
    }

    // Per column, the ones in rows i - R .. i + R; `live` counts the non-empty
    // rows among them.
    memset(cnt, 0, (size_t)side * sizeof *cnt);
    int live = 0;
    auto add = [&](int k, int sign) {
        if (!row_any[k]) return;
        const uint8_t *s = sc + (size_t)k * side;
        blocked(side, [&](int j) { cnt[j] = (uint16_t)(cnt[j] + sign * s[j]); });
        live += sign;
    };
    for (int k = 0; k <= R && k < side; k++) add(k, 1);
    for (int i = 0; i < side; i++) {
        uint8_t *m = mask + (size_t)i * side;
        if (live == 0)
            memset(m, 0, (size_t)side);
        else
            blocked(side, [&](int j) { m[j] = cnt[j] > 0; });
        if (i + R + 1 < side) add(i + R + 1, 1);
        if (i - R >= 0) add(i - R, -1);
    }
}

}  // namespace

bool zv_build_crop_mask(const zv_detection &det, const zv_options &opt, int W, int H,
                        const zv_crop *c, uint8_t *mask) {
    const zv_detection *d = &det;
    const float threshold = opt.threshold;
    const int R = opt.inpaint_radius;
    const int side = c->side;
    const int mw = d->map_w, mh = d->map_h;

    bilinear_pass<float, 1>(
        d->prob, mw, side, side,
        [&](int j) {
            float gx = ((float)(c->left + j) + 0.5f) * (float)(mw - 1) / (float)(W - 1);
            return sampler_cell(gx, mw);
        },
        [&](int i) {
            float gy = ((float)(c->top + i) + 0.5f) * (float)(mh - 1) / (float)(H - 1);
            return sampler_cell(gy, mh);
        },
        [&](int i, int js, const row_terms &t, int n, bool) {
            uint8_t *m = mask + (size_t)i * side + js;
            each_element(t, n, [m, threshold](int e, float v) { m[e] = v >= threshold; });  // NaN: 0
        });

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

    const bool any = memchr(mask, 1, (size_t)side * side) != nullptr;
    // Dilation cannot empty a mask, nor fill an empty one.
    if (any && R > 0) dilate(mask, side, R);
    return any;
}

// ---- one crop -------------------------------------------------------------------

void zv_network_mask(const uint8_t *mask, int side, uint8_t *net) {
    auto pos = [side](int d) {
        float p = (((float)d + 0.5f) * (float)side) * (1.0f / 512.0f);
        return sampler_cell(p, side);
    };
    bilinear_pass<uint8_t, 1>(mask, side, k_net, k_net, pos, pos,
                              [net](int i, int js, const row_terms &t, int n, bool zero) {
                                  uint8_t *o = net + (size_t)i * k_net + js;
                                  if (zero) {
                                      memset(o, 0, (size_t)n);
                                      return;
                                  }
                                  // Past the last cell the sampler extrapolates (a rounded 2
                                  // or -1): clamp, so that it stays masked or unmasked.
                                  each_element(t, n, [o](int e, float v) {
                                      o[e] = (int)(v + 0.5f) >= 1 ? 255 : 0;
                                  });
                              });
}

void zv_image_tensor(const uint8_t *pixels, int side, float *image_t) {
    // Each row of rescaled bytes goes straight into the three planes, so the
    // rescaled crop never exists as a whole.
    bilinear_pass<uint8_t, 3>(
        pixels, side, k_net, k_net, [side](int x) { return corner_aligned(x, side, k_net); },
        [side](int y) { return corner_aligned(y, side, k_net); },
        [image_t](int y, int xs, const row_terms &t, int n, bool) {
            uint8_t bytes[k_chunk * 3];
            each_element(t, n, [&bytes](int e, float v) { bytes[e] = (uint8_t)(int)(v + 0.5f); });
            for (int k = 0; k < 3; k++) {
                float *plane = image_t + (size_t)k * k_net_px + (size_t)y * k_net + xs;
                for (int x = 0; x < n / 3; x++) plane[x] = k_bytes.unit[bytes[x * 3 + k]];
            }
        });
}

void zv_mask_tensor(const uint8_t *net, float *mask_t) {
    for (size_t i = 0; i < k_net_px; i++) mask_t[i] = k_bytes.unit[net[i]];
}

void zv_output_to_rgb(const float *out, uint8_t *rgb, const uint8_t *rows) {
    for (int i = 0; i < k_net; i++) {
        if (rows && !rows[i]) continue;
        for (int k = 0; k < 3; k++) {
            const float *p = out + (size_t)k * k_net_px + (size_t)i * k_net;
            uint8_t *o = rgb + (size_t)i * k_net * 3 + k;
            for (int j = 0; j < k_net; j++) {
                float v = p[j] >= 0.0f ? p[j] : 0.0f;  // NaN fails the test too
                v = v > 255.0f ? 255.0f : v;
                o[j * 3] = (uint8_t)(int)(v + 0.5f);
            }
        }
    }
}

void zv_feather(uint8_t *plane, uint16_t *scratch) {
    constexpr int n = k_net;
    for (int pass = 0; pass < 2; pass++) {
        // Rows of zeros with zero neighbours stay zero; only the others are worked.
        uint8_t any[n];
        for (int i = 0; i < n; i++) {
            const uint8_t *p = plane + (size_t)i * n;
            uint8_t a = 0;
            blocked(n, [&](int j) { a |= p[j]; });
            any[i] = a != 0;
        }
        // Horizontal sums of three, a missing neighbour counting as 0.
        for (int i = 0; i < n; i++) {
            if (!any[i]) continue;
            const uint8_t *p = plane + (size_t)i * n;
            uint16_t *h = scratch + (size_t)i * n;
            h[0] = (uint16_t)(p[0] + p[1]);
            for (int j = 1; j < n - 1; j++) h[j] = (uint16_t)(p[j - 1] + p[j] + p[j + 1]);
            h[n - 1] = (uint16_t)(p[n - 2] + p[n - 1]);
        }
        // Vertical sums of those give the 3 x 3 sums, divided by the number of
        // pixels inside the plane: 9 inside, 6 along an edge, 4 at a corner.
        uint16_t sum[n];
        for (int i = 0; i < n; i++) {
            const bool has_up = i > 0, has_dn = i < n - 1;
            const bool up = has_up && any[i - 1], dn = has_dn && any[i + 1];
            if (!up && !any[i] && !dn) continue;
            const uint16_t *mid = scratch + (size_t)i * n;
            if (any[i])
                for (int j = 0; j < n; j++) sum[j] = mid[j];
            else
                memset(sum, 0, sizeof sum);
            if (up)
                for (int j = 0; j < n; j++) sum[j] = (uint16_t)(sum[j] + mid[j - n]);
            if (dn)
                for (int j = 0; j < n; j++) sum[j] = (uint16_t)(sum[j] + mid[j + n]);
            uint8_t *o = plane + (size_t)i * n;
            if (has_up && has_dn) {
                for (int j = 0; j < n; j++) o[j] = (uint8_t)(sum[j] / 9u);
                o[0] = (uint8_t)(sum[0] / 6u);
                o[n - 1] = (uint8_t)(sum[n - 1] / 6u);
            } else {
                for (int j = 0; j < n; j++) o[j] = (uint8_t)(sum[j] / 6u);
                o[0] = (uint8_t)(sum[0] / 4u);
                o[n - 1] = (uint8_t)(sum[n - 1] / 4u);
            }
        }
    }
}

bool zv_blend_rows(const uint8_t *blend, int side, uint8_t *rows) {
    bool any = false;
    for (int i = 0; i < side; i++) {
        const uint8_t *a = blend + (size_t)i * side;
        const uint8_t first = (uint8_t)k_bytes.first_blend;
        uint8_t hit = 0;
        blocked(side, [&](int j) { hit |= a[j] >= first; });
        rows[i] = hit;
        any |= hit != 0;
    }
    return any;
}

void zv_network_rows(const uint8_t *rows, int side, uint8_t *net_rows) {
    memset(net_rows, 0, k_net);
    for (int y = 0; y < side; y++)
        if (rows[y]) {
            const axis_pos r = corner_aligned(y, k_net, side);
            net_rows[r.i0] = net_rows[r.i1] = 1;
        }
}

void zv_blend_crop(uint8_t *frame, size_t stride, const zv_crop *c, const uint8_t *result,
                   const uint8_t *blend, const uint8_t *rows) {
    const int side = c->side;
    for (int i = 0; i < side; i++) {
        if (rows && !rows[i]) continue;
        uint8_t *f = frame + (size_t)(c->top + i) * stride + (size_t)c->left * 3;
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

namespace {

// The fill network's output must be exactly (1, 3, 512, 512): anything else
// leaves part of the output buffer unwritten.
int run_fill(const zv_net &fill, const zv_fill_tensors &t, char *err, size_t errsz) {
    const float *inputs[2] = {t.image, t.mask};
    const tensor_shape in_shapes[2] = {{{1, 3, k_net, k_net}}, {{1, 1, k_net, k_net}}};
    float *outputs[1] = {t.out};
    tensor_shape out_shape = {{1, 3, k_net, k_net}};
    const size_t caps[1] = {k_net_px * 3};
    char msg[ZV_ERR_SIZE] = {0};
    if (zv_net_run(fill, inputs, in_shapes, 2, outputs, &out_shape, caps, 1, msg, sizeof msg) != 0) {
        zv_format(err, errsz, "fill network: %s", msg);
        return -1;
    }
    const int64_t *d = out_shape.d;
    if (d[0] != 1 || d[1] != 3 || d[2] != k_net || d[3] != k_net) {
        zv_format(err, errsz, "fill network: output shape (%lld, %lld, %lld, %lld), expected (1, 3, %d, %d)",
                  (long long)d[0], (long long)d[1], (long long)d[2], (long long)d[3], k_net, k_net);
        return -1;
    }
    return 0;
}

}  // namespace

int zv_inpaint_crop(const zv_net &fill, uint8_t *frame, size_t stride, const zv_crop *c,
                    zv_crop_buffers *b, const zv_fill_tensors &t, const zv_rows &band, char *err,
                    size_t errsz) {
    const int side = c->side;
    // The network mask bytes are kept: feathering starts from the same bytes.
    heap_ptr<uint8_t> feather = heap_alloc<uint8_t>(k_net_px);
    heap_ptr<uint8_t> result = heap_alloc<uint8_t>(k_net_px * 3);
    heap_ptr<uint16_t> scratch = heap_alloc<uint16_t>(k_net_px);
    heap_ptr<uint8_t> rows = heap_alloc<uint8_t>((size_t)side);
    if (!feather || !result || !scratch || !rows) {
        zv_format(err, errsz, "oom (fill buffers)");
        return -1;
    }
    zv_image_tensor(b->pixels, side, t.image);
    zv_network_mask(b->mask, side, feather.get());
    zv_mask_tensor(feather.get(), t.mask);
    if (run_fill(fill, t, err, errsz) != 0) return -1;

    zv_feather(feather.get(), scratch.get());
    zv_resize_plane(feather.get(), k_net, k_net, b->blend, side, side);

    // The result is needed only where it is blended: other crop rows are not
    // resized, and network rows that no blended crop row reads are not converted.
    uint8_t net_rows[k_net];
    if (!zv_blend_rows(b->blend, side, rows.get())) return 0;
    // The feathered edge must not reach rows outside the band.
    for (int i = 0; i < side && band.active; i++)
        if (c->top + i < band.y0 || c->top + i >= band.y1) rows.get()[i] = 0;
    zv_network_rows(rows.get(), side, net_rows);
    zv_output_to_rgb(t.out, result.get(), net_rows);
    zv_resize_rgb_rows(result.get(), k_net, k_net, b->result, side, side, rows.get());
    zv_blend_crop(frame, stride, c, b->result, b->blend, rows.get());
    return 0;
}

// ---- the frame's mask -------------------------------------------------------------

int zv_build_mask(const zv_detection &d, const zv_options &opt, int W, int H, const zv_rows &band,
                  uint8_t *mask, char *err, size_t errsz) {
    memset(mask, 0, (size_t)W * H);
    if (d.count <= 0) return 0;
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int n = zv_plan_regions(d.boxes, d.count, W, H, zv_region_pad(opt), band, regions);
    heap_ptr<uint8_t> crop;
    size_t crop_cap = 0;
    for (int r = 0; r < n; r++) {
        zv_crop c;
        if (!zv_crop_square(&regions[r], W, H, &c)) continue;
        const size_t px = (size_t)c.side * c.side;
        if (px > crop_cap) {
            crop = heap_alloc<uint8_t>(px);
            crop_cap = px;
            if (!crop) {
                zv_format(err, errsz, "oom (mask)");
                return -1;
            }
        }
        if (!zv_build_crop_mask(d, opt, W, H, &c, crop.get())) continue;
        for (int i = 0; i < c.side; i++) {
            const int y = c.top + i;
            if (band.active && (y < band.y0 || y >= band.y1)) continue;
            uint8_t *dst = mask + (size_t)y * W + c.left;
            const uint8_t *src = crop.get() + (size_t)i * c.side;
            for (int j = 0; j < c.side; j++) dst[j] |= src[j];
        }
    }
    return 0;
}

namespace {

constexpr int k_block = 8;  // masked areas are found on a grid of blocks this size

// Bounds of the masked pixels of each block (x0 > x1 when it has none).
struct block_bounds {
    int16_t x0, y0, x1, y1;
};

void mark_blocks(const uint8_t *mask, int W, int H, int bw, int bh, block_bounds *blk) {
    for (int i = 0; i < bw * bh; i++) blk[i] = block_bounds{INT16_MAX, INT16_MAX, -1, -1};
    for (int y = 0; y < H; y++) {
        const uint8_t *row = mask + (size_t)y * W;
        if (!memchr(row, 1, (size_t)W)) continue;
        for (int x = 0; x < W; x++) {
            if (!row[x]) continue;
            block_bounds &b = blk[(y / k_block) * bw + x / k_block];
            const int16_t lx = (int16_t)(x % k_block), ly = (int16_t)(y % k_block);
            b.x0 = std::min(b.x0, lx);
            b.x1 = std::max(b.x1, lx);
            b.y0 = std::min(b.y0, ly);
            b.y1 = std::max(b.y1, ly);
        }
    }
}

}  // namespace

int zv_mask_regions(const uint8_t *mask, int W, int H, int pad,
                    zv_region regions[ZV_MAX_WORK_REGIONS]) {
    const int bw = (W + k_block - 1) / k_block, bh = (H + k_block - 1) / k_block;
    const size_t nb = (size_t)bw * bh;
    heap_ptr<block_bounds> blk = heap_alloc<block_bounds>(nb);
    heap_ptr<int32_t> stack = heap_alloc<int32_t>(nb);
    heap_ptr<uint8_t> seen(static_cast<uint8_t *>(calloc(nb, 1)));
    if (!blk || !stack || !seen) return -1;
    mark_blocks(mask, W, H, bw, bh, blk.get());
    const block_bounds *b = blk.get();
    uint8_t *sn = seen.get();
    int32_t *stk = stack.get();
    int n = 0;
    for (size_t start = 0; start < nb && n < ZV_MAX_WORK_REGIONS; start++) {
        if (b[start].x1 < 0 || sn[start]) continue;
        // Flood over 8-connected marked blocks, taking the bounds of their
        // pixels; a block is marked seen when pushed, so each is pushed once.
        zv_region a{W, H, 0, 0};
        size_t top = 0;
        stk[top++] = (int32_t)start;
        sn[start] = 1;
        while (top > 0) {
            const int i = stk[--top];
            const block_bounds &q = b[i];
            const int bx = i % bw, by = i / bw;
            a.x0 = std::min(a.x0, bx * k_block + q.x0);
            a.y0 = std::min(a.y0, by * k_block + q.y0);
            a.x1 = std::max(a.x1, bx * k_block + q.x1 + 1);
            a.y1 = std::max(a.y1, by * k_block + q.y1 + 1);
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++) {
                    const int nx = bx + dx, ny = by + dy;
                    if (nx < 0 || ny < 0 || nx >= bw || ny >= bh) continue;
                    const int j = ny * bw + nx;
                    if (b[j].x1 < 0 || sn[j]) continue;
                    sn[j] = 1;
                    stk[top++] = j;
                }
        }
        a.x0 = std::max(0, a.x0 - pad);
        a.y0 = std::max(0, a.y0 - pad);
        a.x1 = std::min(W, a.x1 + pad);
        a.y1 = std::min(H, a.y1 + pad);
        add_region(regions, &n, a);
    }
    return n > ZV_MAX_REGIONS ? ZV_MAX_REGIONS : n;
}

int zv_fill_masked(const zv_net &fill, const zv_options &opt, uint8_t *frame, int W, int H,
                   size_t stride, const uint8_t *mask, const zv_rows &band, char *err,
                   size_t errsz) {
    zv_region regions[ZV_MAX_WORK_REGIONS];
    const int n = zv_mask_regions(mask, W, H, zv_region_pad(opt), regions);
    if (n < 0) {
        zv_format(err, errsz, "oom (fill regions)");
        return -1;
    }
    if (n == 0) return 0;
    heap_ptr<float> image_t = heap_alloc<float>(k_net_px * 3);
    heap_ptr<float> mask_t = heap_alloc<float>(k_net_px);
    heap_ptr<float> out_t = heap_alloc<float>(k_net_px * 3);
    if (!image_t || !mask_t || !out_t) {
        zv_format(err, errsz, "oom (fill tensors)");
        return -1;
    }
    const zv_fill_tensors t{image_t.get(), mask_t.get(), out_t.get()};
    // The crop buffers serve every tile: sized once for the largest, so a
    // frame's tiles do not each map and fault in megabytes of fresh memory.
    zv_crop tiles[ZV_MAX_REGIONS][ZV_MAX_TILES];
    int counts[ZV_MAX_REGIONS];
    size_t most = 0;
    for (int r = 0; r < n; r++) {
        // A region wider or taller than the largest square is covered by
        // overlapping squares; each later one starts from the earlier results.
        counts[r] = zv_crop_tiles(&regions[r], W, H, tiles[r], ZV_MAX_TILES);
        for (int k = 0; k < counts[r]; k++)
            most = std::max(most, (size_t)tiles[r][k].side * tiles[r][k].side);
    }
    heap_ptr<uint8_t> pixels = heap_alloc<uint8_t>(most * 3);
    heap_ptr<uint8_t> cmask = heap_alloc<uint8_t>(most);
    heap_ptr<uint8_t> result = heap_alloc<uint8_t>(most * 3);
    heap_ptr<uint8_t> blend = heap_alloc<uint8_t>(most);
    if (most > 0 && (!pixels || !cmask || !result || !blend)) {
        zv_format(err, errsz, "oom (crops of %zu pixels)", most);
        return -1;
    }
    for (int r = 0; r < n; r++) {
        for (int k = 0; k < counts[r]; k++) {
            const zv_crop &c = tiles[r][k];
            // Copied now, so a crop overlapping an earlier one sees that one's result.
            bool any = false;
            for (int i = 0; i < c.side; i++) {
                memcpy(pixels.get() + (size_t)i * c.side * 3,
                       frame + (size_t)(c.top + i) * stride + (size_t)c.left * 3, (size_t)c.side * 3);
                const uint8_t *m = mask + (size_t)(c.top + i) * W + c.left;
                memcpy(cmask.get() + (size_t)i * c.side, m, (size_t)c.side);
                any = any || memchr(m, 1, (size_t)c.side) != nullptr;
            }
            if (!any) continue;
            zv_crop_buffers b = {pixels.get(), cmask.get(), result.get(), blend.get()};
            if (zv_inpaint_crop(fill, frame, stride, &c, &b, t, band, err, errsz) != 0) return -1;
        }
    }
    return 0;
}
