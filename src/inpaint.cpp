// inpaint.cpp - the removal mask, masked areas to square crops, the 512 x 512
// fill run, feathering and blending back into the frame.
//
// The crop work is OpenCV's: bilinear resampling to the grid and back with
// pixel centres on pixel centres (cv::resize for the whole grid, warpAffine
// for a sub-rectangle of a resampled image), the feather (box means), and all
// of the way back over the rectangle the mask reaches rather than the whole
// crop. The detector's map is still sampled here for zv_build_mask (its own
// sampler, extrapolating past the edge). OpenCV's exceptions stop at
// zv_fill_masked. A failed run or allocation fails the frame; only the
// dilation, an optimisation-free refinement, is skipped when its scratch
// cannot be had.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "inpaint.h"
#include "mask.h"
#include "planar.h"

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

}  // namespace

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

namespace {

// Squares overlap by this share of their side along the axis they are spread on.
constexpr int k_overlap_div = 4;

// The side of the squares covering a region longer than `side` on one axis
// only: as many squares as that side needs, shrunk to the least side that
// still covers the long axis with them and the short axis whole, so that
// they overlap no more than they must and the grid sees the text larger.
int tile_side(const zv_region *r, int side, int cap) {
    const int w = r->x1 - r->x0, h = r->y1 - r->y0;
    const int len = std::max(w, h), across = std::min(w, h);
    if (len <= side || across > side) return side;
    const int step = side - side / k_overlap_div;
    const int n = std::min(cap, (len - side + step - 1) / step + 1);
    // n squares of side s spread evenly cover len when (len - s) / (n - 1) <= s - s / 4.
    int s = (int)std::ceil((double)len / (1.0 + (n - 1) * (1.0 - 1.0 / k_overlap_div)));
    while (s < side && (len - s + (n - 2)) / std::max(1, n - 1) > s - s / k_overlap_div) s++;
    return std::clamp(std::max(s, across), (int)ZV_MIN_CROP, side);
}

}  // namespace

int zv_crop_tiles(const zv_region *r, int W, int H, zv_crop *out, int cap) {
    zv_crop one;
    if (cap <= 0 || !zv_crop_square(r, W, H, &one)) return 0;
    const int side = tile_side(r, one.side, std::min(cap, (int)ZV_MAX_TILES));
    if (side != one.side) {
        // Centred across the long axis as the single square would be.
        one.side = side;
        one.left = std::clamp((r->x0 + r->x1) / 2 - side / 2, 0, W - side);
        one.top = std::clamp((r->y0 + r->y1) / 2 - side / 2, 0, H - side);
    }
    // Along an axis the region outruns the square on, squares overlapping by a
    // quarter side are spread evenly from its start to its end.
    auto starts = [side](int a0, int a1, int limit, int centred, int *v, int cap_axis) {
        const int len = a1 - a0;
        if (len <= side) {
            v[0] = centred;
            return 1;
        }
        const int step = side - side / k_overlap_div;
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

namespace {

// Weights below this share of the result (0.02) leave the frame pixel alone.
constexpr int k_min_alpha_byte = 6;
// Grid cells converted around those a resampling reads: its fixed-point
// positions may round up to the next cell.
constexpr int k_grid_margin = 1;
constexpr int k_feather_passes = 2;  // 3 x 3 box means
// A square's fill is trusted but for side / this along its inner edges
// (tiles overlap by a quarter side, so the next square sees half the overlap).
constexpr int k_settle_margin_div = 8;

cv::Rect rect_of(const zv_region &a) { return cv::Rect(a.x0, a.y0, a.x1 - a.x0, a.y1 - a.y0); }

// dst = src sampled at (sx * x + tx, sy * y + ty) for every dst pixel, bilinear,
// edges replicated (samples past an edge take the edge's value).
void sample(const cv::Mat &src, cv::Mat &dst, double sx, double tx, double sy, double ty) {
    const cv::Matx23d m(sx, 0.0, tx, 0.0, sy, ty);
    cv::warpAffine(src, dst, m, dst.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
}

// Source position of destination pixel d, pixel centres on pixel centres:
// (d + 0.5) * scale - 0.5, as cv::resize places them.
double centre_offset(double scale) { return 0.5 * scale - 0.5; }

// The bounding rectangle of the non-zero bytes of a one-byte plane, read a
// word at a time (cv::boundingRect reads byte by byte).
cv::Rect bytes_rect(const cv::Mat &plane) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte k of a word is pixel k");
    int x0 = plane.cols, x1 = -1, y0 = -1, y1 = -1;
    const int words = plane.cols / 8;
    for (int y = 0; y < plane.rows; y++) {
        const uint8_t *p = plane.ptr<uint8_t>(y);
        int first = -1, last = -1;
        for (int w = 0; w < words && first < 0; w++) {
            uint64_t v;
            memcpy(&v, p + 8 * w, 8);
            if (v) first = 8 * w + __builtin_ctzll(v) / 8;
        }
        for (int x = 8 * words; x < plane.cols && first < 0; x++)
            if (p[x]) first = x;
        if (first < 0) continue;
        for (int x = plane.cols - 1; x >= 8 * words && last < 0; x--)
            if (p[x]) last = x;
        for (int w = words - 1; w >= 0 && last < 0; w--) {
            uint64_t v;
            memcpy(&v, p + 8 * w, 8);
            if (v) last = 8 * w + 7 - __builtin_clzll(v) / 8;
        }
        if (y0 < 0) y0 = y;
        y1 = y;
        x0 = std::min(x0, first);
        x1 = std::max(x1, last);
    }
    return y0 < 0 ? cv::Rect() : cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

// The bounding rectangle of the non-zero bytes of a plane, grown by `grow`
// and clipped to it; empty when there are none.
cv::Rect nonzero_rect(const cv::Mat &plane, int grow) {
    const cv::Rect r = bytes_rect(plane);
    if (r.empty()) return r;
    const cv::Rect g(r.x - grow, r.y - grow, r.width + 2 * grow, r.height + 2 * grow);
    return g & cv::Rect(0, 0, plane.cols, plane.rows);
}

}  // namespace

void zv_resample(const uint8_t *src, int sw, int sh, size_t sstride, int channels, uint8_t *dst,
                 int dw, int dh, size_t dstride, const zv_region *area) {
    const int type = CV_8UC(channels);
    const cv::Mat s(sh, sw, type, const_cast<uint8_t *>(src), sstride);
    cv::Mat d(dh, dw, type, dst, dstride);
    const zv_region a = area ? *area : zv_region{0, 0, dw, dh};
    if (a.x1 <= a.x0 || a.y1 <= a.y0) return;
    cv::Mat out = d(rect_of(a));
    const double sx = (double)sw / dw, sy = (double)sh / dh;
    sample(s, out, sx, centre_offset(sx) + sx * a.x0, sy, centre_offset(sy) + sy * a.y0);
}

void zv_network_mask(const uint8_t *mask, int side, size_t stride, uint8_t *net) {
    const cv::Mat m(side, side, CV_8UC1, const_cast<uint8_t *>(mask), stride);
    cv::Mat n(k_net, k_net, CV_8UC1, net);
    n.setTo(0);
    // Only the grid cells whose samples can reach a masked pixel are sampled.
    const cv::Rect r = nonzero_rect(m, 2);
    if (r.empty()) return;
    const double s = (double)side / k_net, g = (double)k_net / side;
    const cv::Rect cells(cv::Point((int)std::floor(r.x * g), (int)std::floor(r.y * g)),
                         cv::Point((int)std::ceil(r.br().x * g) + 1, (int)std::ceil(r.br().y * g) + 1));
    cv::Mat roi = n(cells & cv::Rect(0, 0, k_net, k_net));
    const cv::Point o = (cells & cv::Rect(0, 0, k_net, k_net)).tl();
    // On the 0..255 scale, so that a cell any masked pixel reaches stays
    // masked: a cell of half text and half picture is no known picture.
    const cv::Mat full = m(r) * 255;
    sample(full, roi, s, centre_offset(s) + s * o.x - r.x, s, centre_offset(s) + s * o.y - r.y);
    cv::compare(roi, 0, roi, cv::CMP_GT);
}

void zv_image_tensor(const uint8_t *pixels, int side, size_t stride, float *image_t,
                     uint8_t *grid_rgb) {
    const cv::Mat src(side, side, CV_8UC3, const_cast<uint8_t *>(pixels), stride);
    cv::Mat grid(k_net, k_net, CV_8UC3, grid_rgb);
    cv::resize(src, grid, grid.size(), 0, 0, cv::INTER_LINEAR);
    const zv_byte_table t = zv_byte_table_of(1.0 / 255.0, 0.0, 1.0);
    zv_planar_from_rgb(grid_rgb, (size_t)k_net * 3, k_net, k_net, t, image_t, k_net_px);
}

void zv_mask_tensor(const uint8_t *net, float *mask_t) {
    const cv::Mat n(k_net, k_net, CV_8UC1, const_cast<uint8_t *>(net));
    cv::Mat t(k_net, k_net, CV_32FC1, mask_t);
    n.convertTo(t, CV_32F, 1.0 / 255.0);
}

namespace {

// The output planes as bytes inside r, with `alpha` (a 512 x 512 plane) as a
// fourth channel when given.
void output_bytes(float *out, const uint8_t *alpha, uint8_t *dst, const cv::Rect &r) {
    if (r.empty()) return;
    cv::Mat bytes[4];
    for (int k = 0; k < 3; k++) {
        cv::Mat p = cv::Mat(k_net, k_net, CV_32FC1, out + (size_t)k * k_net_px)(r);
        cv::patchNaNs(p, 0.0);
        cv::min(p, 255.0, p);  // infinities too
        cv::max(p, 0.0, p);
        p.convertTo(bytes[k], CV_8U);
    }
    const int n = alpha ? 4 : 3;
    if (alpha) bytes[3] = cv::Mat(k_net, k_net, CV_8UC1, const_cast<uint8_t *>(alpha))(r);
    cv::Mat d = cv::Mat(k_net, k_net, CV_8UC(n), dst)(r);
    cv::merge(bytes, n, d);
}

}  // namespace

void zv_output_to_rgb(float *out, uint8_t *rgb, const zv_region *area) {
    output_bytes(out, nullptr, rgb, area ? rect_of(*area) : cv::Rect(0, 0, k_net, k_net));
}

void zv_output_to_rgba(float *out, const uint8_t *alpha, uint8_t *rgba, const zv_region *area) {
    output_bytes(out, alpha, rgba, area ? rect_of(*area) : cv::Rect(0, 0, k_net, k_net));
}

void zv_feather(uint8_t *plane) {
    cv::Mat p(k_net, k_net, CV_8UC1, plane);
    // Each pass spreads one cell: outside the grown rectangle all stays zero,
    // and the filter reads the zeros around it as they are.
    const cv::Rect r = nonzero_rect(p, k_feather_passes);
    if (r.empty()) return;
    cv::Mat roi = p(r);
    const cv::Mat masked = roi.clone();
    for (int pass = 0; pass < k_feather_passes; pass++)
        cv::blur(roi, roi, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    // The edge fades outwards only: a masked cell is replaced whole, or the
    // text's edge would show through.
    cv::max(roi, masked, roi);
}

bool zv_blend_area(const uint8_t *feather, int side, zv_region *area) {
    const cv::Rect g = bytes_rect(cv::Mat(k_net, k_net, CV_8UC1, const_cast<uint8_t *>(feather)));
    if (g.empty()) return false;
    // Crop pixel i samples grid cells floor(p) and the next, p = (i + 0.5) s - 0.5,
    // s = 512 / side: those touching the grid's rectangle, with a pixel to spare.
    const double s = (double)k_net / side;
    auto first = [&](int g0) { return std::max(0, (int)std::floor((g0 - 0.5) / s - 0.5) - 1); };
    auto end = [&](int g1) { return std::min(side, (int)std::ceil((g1 + 0.5) / s - 0.5) + 1); };
    *area = zv_region{first(g.x), first(g.y), end(g.x + g.width), end(g.y + g.height)};
    return true;
}

zv_region zv_grid_area(const zv_region &area, int side) {
    // Crop pixel i reads cells floor(p) and the next, p = (i + 0.5) s - 0.5.
    const double s = (double)k_net / side;
    auto cell = [&](int i) { return (int)std::floor((i + 0.5) * s - 0.5); };
    auto lo = [&](int i) { return std::max(0, cell(i) - k_grid_margin); };
    auto hi = [&](int i) { return std::min(k_net, cell(i) + 2 + k_grid_margin); };
    return zv_region{lo(area.x0), lo(area.y0), hi(area.x1 - 1), hi(area.y1 - 1)};
}

void zv_blend_crop(uint8_t *frame, size_t stride, const zv_crop *c, const uint8_t *result,
                   const zv_region *area) {
    const int side = c->side;
    const zv_region a = area ? *area : zv_region{0, 0, side, side};
    for (int i = a.y0; i < a.y1; i++) {
        uint8_t *f = frame + (size_t)(c->top + i) * stride + (size_t)c->left * 3;
        const uint8_t *r = result + (size_t)i * side * 4;
        for (int j = a.x0; j < a.x1; j++) {
            // A weight of 0 gives the frame's own value back exactly, so the
            // loop needs no branch and the compiler may widen it.
            const uint32_t alpha = r[4 * j + 3] < k_min_alpha_byte ? 0u : r[4 * j + 3];
            const uint32_t keep = 255u - alpha;
            uint8_t *fp = f + j * 3;
            const uint8_t *rp = r + j * 4;
            fp[0] = (uint8_t)((rp[0] * alpha + fp[0] * keep + 127u) / 255u);
            fp[1] = (uint8_t)((rp[1] * alpha + fp[1] * keep + 127u) / 255u);
            fp[2] = (uint8_t)((rp[2] * alpha + fp[2] * keep + 127u) / 255u);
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

int zv_inpaint_crop(const zv_net &fill, uint8_t *frame, size_t stride, const uint8_t *mask,
                    size_t mask_stride, const zv_crop *c, const zv_crop_buffers &b,
                    const zv_fill_tensors &t, const zv_rows &band, char *err, size_t errsz) {
    const int side = c->side;
    const uint8_t *px = frame + (size_t)c->top * stride + (size_t)c->left * 3;
    const uint8_t *m = mask;
    // The grid's RGB image is needed only for the tensor: it takes the first
    // three quarters of the RGBA grid, which the output overwrites.
    zv_image_tensor(px, side, stride, t.image, b.grid_rgba);
    // The network mask bytes are kept: feathering starts from the same bytes.
    zv_network_mask(m, side, mask_stride, b.grid_mask);
    zv_mask_tensor(b.grid_mask, t.mask);
    if (run_fill(fill, t, err, errsz) != 0) return -1;

    // The result is needed only where it is blended: the crop rectangle the
    // feathered mask reaches, within the band's rows.
    zv_feather(b.grid_mask);
    zv_region area;
    if (!zv_blend_area(b.grid_mask, side, &area)) return 0;
    if (band.active) {
        area.y0 = std::max(area.y0, (int)band.y0 - c->top);
        area.y1 = std::min(area.y1, (int)band.y1 - c->top);
        if (area.y1 <= area.y0) return 0;
    }
    // Result and blend weight go back to the crop in one 4-channel pass.
    const zv_region grid = zv_grid_area(area, side);
    zv_output_to_rgba(t.out, b.grid_mask, b.grid_rgba, &grid);
    zv_resample(b.grid_rgba, k_net, k_net, (size_t)k_net * 4, 4, b.result, side, side,
                (size_t)side * 4, &area);
    zv_blend_crop(frame, stride, c, b.result, &area);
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
    static_assert(k_block == 8, "a block row is read as one 64-bit word");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte k of the word is pixel k");
    for (int i = 0; i < bw * bh; i++) blk[i] = block_bounds{INT16_MAX, INT16_MAX, -1, -1};
    const int full = W / k_block;  // blocks whose row lies whole inside the frame
    for (int y = 0; y < H; y++) {
        const uint8_t *row = mask + (size_t)y * W;
        if (!memchr(row, 1, (size_t)W)) continue;
        const int16_t ly = (int16_t)(y % k_block);
        block_bounds *brow = blk + (size_t)(y / k_block) * bw;
        for (int bx = 0; bx < bw; bx++) {
            uint64_t word = 0;  // byte k = pixel bx * 8 + k (little-endian load)
            if (bx < full) {
                memcpy(&word, row + bx * k_block, sizeof word);
            } else {
                for (int k = 0; bx * k_block + k < W; k++)
                    word |= (uint64_t)(row[bx * k_block + k] != 0) << (8 * k);
            }
            if (!word) continue;
            block_bounds &b = brow[bx];
            const int16_t lx0 = (int16_t)(__builtin_ctzll(word) / 8);
            const int16_t lx1 = (int16_t)(7 - __builtin_clzll(word) / 8);
            b.x0 = std::min(b.x0, lx0);
            b.x1 = std::max(b.x1, lx1);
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

namespace {

// The crop's square of the frame mask, side x side.
void copy_mask(const uint8_t *mask, int W, const zv_crop &c, uint8_t *out) {
    for (int i = 0; i < c.side; i++)
        memcpy(out + (size_t)i * c.side, mask + (size_t)(c.top + i) * W + c.left, (size_t)c.side);
}

// Clears, in crop c's mask, the pixels an earlier square e has filled: its
// square but for a margin along the edges it shares with the frame's inside,
// within the band's rows (the only ones filled).
void settle(uint8_t *crop_mask, const zv_crop &c, const zv_crop &e, int W, int H, const zv_rows &band) {
    const int m = e.side / k_settle_margin_div;
    int x0 = e.left > 0 ? e.left + m : 0, x1 = e.left + e.side < W ? e.left + e.side - m : W;
    int y0 = e.top > 0 ? e.top + m : 0, y1 = e.top + e.side < H ? e.top + e.side - m : H;
    if (band.active) {
        y0 = std::max(y0, (int)band.y0);
        y1 = std::min(y1, (int)band.y1);
    }
    x0 = std::max(x0, c.left) - c.left, x1 = std::min(x1, c.left + c.side) - c.left;
    y0 = std::max(y0, c.top) - c.top, y1 = std::min(y1, c.top + c.side) - c.top;
    for (int y = y0; y < y1 && x0 < x1; y++) memset(crop_mask + (size_t)y * c.side + x0, 0, (size_t)(x1 - x0));
}

bool any_masked(const uint8_t *mask, int W, const zv_crop &c) {
    for (int i = 0; i < c.side; i++)
        if (memchr(mask + (size_t)(c.top + i) * W + c.left, 1, (size_t)c.side)) return true;
    return false;
}

int fill_regions(const zv_net &fill, uint8_t *frame, int W, size_t stride, const uint8_t *mask,
                 const zv_region *regions, int n, int H, const zv_rows &band, char *err,
                 size_t errsz) {
    heap_ptr<float> image_t = heap_alloc<float>(k_net_px * 3);
    heap_ptr<float> mask_t = heap_alloc<float>(k_net_px);
    heap_ptr<float> out_t = heap_alloc<float>(k_net_px * 3);
    heap_ptr<uint8_t> grid_rgba = heap_alloc<uint8_t>(k_net_px * 4);
    heap_ptr<uint8_t> grid_mask = heap_alloc<uint8_t>(k_net_px);
    if (!image_t || !mask_t || !out_t || !grid_rgba || !grid_mask) {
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
    heap_ptr<uint8_t> result = heap_alloc<uint8_t>(most * 4);
    if (most > 0 && !result) {
        zv_format(err, errsz, "oom (crops of %zu pixels)", most);
        return -1;
    }
    // Squares after the first of a region take the earlier ones' fill as
    // known picture, but for a margin at their edges, where that fill had no
    // picture beyond: they continue it rather than start over beside it.
    heap_ptr<uint8_t> own = heap_alloc<uint8_t>(most);
    if (most > 0 && !own) {
        zv_format(err, errsz, "oom (crop mask of %zu pixels)", most);
        return -1;
    }
    const zv_crop_buffers b{result.get(), grid_rgba.get(), grid_mask.get()};
    for (int r = 0; r < n; r++)
        for (int k = 0; k < counts[r]; k++) {
            const zv_crop &c = tiles[r][k];
            // Read from the frame itself, so a crop overlapping an earlier one
            // sees that one's result.
            if (!any_masked(mask, W, c)) continue;
            const uint8_t *m = mask + (size_t)c.top * W + c.left;
            size_t ms = (size_t)W;
            if (k > 0) {
                copy_mask(mask, W, c, own.get());
                for (int e = 0; e < k; e++) settle(own.get(), c, tiles[r][e], W, H, band);
                m = own.get();
                ms = (size_t)c.side;
            }
            if (zv_inpaint_crop(fill, frame, stride, m, ms, &c, b, t, band, err, errsz) != 0) return -1;
        }
    return 0;
}

}  // namespace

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
    try {
        return fill_regions(fill, frame, W, stride, mask, regions, n, H, band, err, errsz);
    } catch (const cv::Exception &e) {
        zv_format(err, errsz, "fill: %s", e.what());
    } catch (const std::exception &e) {
        zv_format(err, errsz, "fill: %s", e.what());
    }
    return -1;
}
