// detect.cpp - subtitle detection: image -> network input, the detector run,
// probability map -> filtered and merged text boxes.
//
// The input is resampled by OpenCV (corner-aligned bilinear, fixed-point
// weights); the map's post-processing is single precision in a fixed order of
// operations, so boxes follow from the map to the last bit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detect.h"
#include "mask.h"
#include "planar.h"

namespace {

constexpr int k_max_side = ZV_DETECT_MAX_SIDE;
// A component's box must be wider than this and taller than that, in pixels,
constexpr int k_min_box_w = 5, k_min_box_h = 3;
// and cover no more than this share of the image.
constexpr double k_max_box_share = 0.3;

inline int up32(int v) { return (v + ZV_DETECT_ALIGN - 1) & ~(ZV_DETECT_ALIGN - 1); }

// Corner-aligned bilinear positions of one axis: destination index i samples
// source position i * (src - 1) / (dst - 1) between lo[i] and hi[i]. Network
// sides never exceed 960, so the tables live on the stack.
struct axis_table {
    int32_t lo[k_max_side], hi[k_max_side];
    float f[k_max_side], g[k_max_side];  // g = 1 - f

    void build(int src, int dst) {
        const float num = (float)(src - 1);
        const float den = (float)(dst - 1);
        for (int i = 0; i < dst; i++) {
            int a = 0;
            float fa = 0.0f;
            if (src > 1) {
                const float s = (float)i * num / den;
                a = (int)s;
                fa = s - (float)a;
            }
            lo[i] = a;
            hi[i] = a + 1 >= src ? src - 1 : a + 1;
            f[i] = fa;
            g[i] = 1.0f - fa;
        }
    }
};

// Resamples the model's output plane (wo x ho) onto the map (wn x hn).
void resample_map(const float *o, int wo, int ho, float *map, int wn, int hn) {
    axis_table ax, ay;
    ax.build(wo, wn);
    ay.build(ho, hn);
    const int32_t *x0 = ax.lo, *x1 = ax.hi;
    const float *fx = ax.f, *gx = ax.g;
    for (int y = 0; y < hn; y++) {
        const float *r0 = o + (size_t)ay.lo[y] * wo;
        const float *r1 = o + (size_t)ay.hi[y] * wo;
        const float fy = ay.f[y], gy = ay.g[y];
        float *dst = map + (size_t)y * wn;
        for (int x = 0; x < wn; x++) {
            dst[x] = r0[x0[x]] * gx[x] * gy + r0[x1[x]] * fx[x] * gy + r1[x0[x]] * gx[x] * fy +
                     r1[x1[x]] * fx[x] * fy;
        }
    }
}

struct point {
    int32_t c, r;
};

}  // namespace

// Merges overlapping boxes until no pair overlaps; each merge restarts the
// examination from the first pair, so cascades settle completely.
void zv_merge_boxes(zv_box *b, int32_t *count) {
    bool merged = true;
    while (merged && *count >= 2) {
        merged = false;
        for (int i = 0; i < *count && !merged; i++) {
            for (int j = i + 1; j < *count; j++) {
                const zv_box a = b[i], o = b[j];
                const int left = std::min(a.x, o.x), top = std::min(a.y, o.y);
                const int right = std::max(a.x + a.w, o.x + o.w);
                const int bottom = std::max(a.y + a.h, o.y + o.h);
                // 64-bit: the common box of two far-apart boxes on a huge image may pass 2^31.
                const int64_t u = (int64_t)(right - left) * (bottom - top);
                const int64_t v = (int64_t)a.w * a.h + (int64_t)o.w * o.h - u;
                if (v <= 0) continue;
                b[i] = zv_box{left, top, right - left, bottom - top, std::max(a.conf, o.conf)};
                memmove(&b[j], &b[j + 1], sizeof(zv_box) * (size_t)(*count - j - 1));
                (*count)--;
                merged = true;
                break;
            }
        }
    }
}

void zv_network_size(int width, int height, int *wn, int *hn) {
    if (width >= height) {
        if (width <= k_max_side) {
            *wn = up32(width);
            *hn = up32(height);
        } else {
            const int s = (int)((float)height * (float)k_max_side / (float)width + 0.5f);
            *wn = k_max_side;
            *hn = up32(std::max(1, s));
        }
    } else {
        if (height <= k_max_side) {
            *wn = up32(width);
            *hn = up32(height);
        } else {
            const int s = (int)((float)width * (float)k_max_side / (float)height + 0.5f);
            *hn = k_max_side;
            *wn = up32(std::max(1, s));
        }
    }
}

int zv_detect_prepare(const uint8_t *rgb, int width, int height, size_t stride, int wn, int hn,
                      float *tensor) {
    return zv_detect_prepare_rows(rgb, width, height, stride, wn, hn, 0, hn, tensor);
}

int zv_detect_prepare_rows(const uint8_t *rgb, int width, int height, size_t stride, int wn,
                           int hn, int r0, int r1, float *tensor) {
    // Corner-aligned bilinear: network pixel (x, y) samples the image at
    // (x (width - 1) / (wn - 1), y (height - 1) / (hn - 1)); rows r0.. only.
    auto scale = [](int src, int dst) { return src > 1 && dst > 1 ? (double)(src - 1) / (dst - 1) : 0.0; };
    try {
        const cv::Mat img(height, width, CV_8UC3, const_cast<uint8_t *>(rgb), stride);
        cv::Mat small(r1 - r0, wn, CV_8UC3);
        const double sx = scale(width, wn), sy = scale(height, hn);
        const cv::Matx23d m(sx, 0.0, 0.0, 0.0, sy, sy * r0);
        cv::warpAffine(img, small, m, small.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REPLICATE);
        // (v / 255 - 0.5) x 2, and 255 may come out a rounding above 1.
        const zv_byte_table t = zv_byte_table_of(2.0 / 255.0, -1.0, 1.0);
        zv_planar_from_rgb(small.data, small.step, wn, r1 - r0, t, tensor, (size_t)wn * (r1 - r0));
    } catch (const std::exception &) {
        return -1;
    }
    return 0;
}

namespace {

// One connected component of the thresholded map, in map cells.
struct component {
    int minc, maxc, minr, maxr;
    int32_t label;
};

// Flood-fills the component that starts at (c0, r0) with `label`; `stk` has room for every cell.
component flood(const float *m, int32_t *lab, point *stk, int wn, int hn, int c0, int r0,
                int32_t label, float t) {
    component k{c0, c0, r0, r0, label};
    lab[(size_t)r0 * wn + c0] = label;
    size_t top = 0;
    point cur{c0, r0};
    for (;;) {
        k.minc = std::min(k.minc, (int)cur.c);
        k.maxc = std::max(k.maxc, (int)cur.c);
        k.minr = std::min(k.minr, (int)cur.r);
        k.maxr = std::max(k.maxr, (int)cur.r);
        const int ra = std::max(cur.r - 1, 0), rb = std::min(cur.r + 1, hn - 1);
        const int ca = std::max(cur.c - 1, 0), cb = std::min(cur.c + 1, wn - 1);
        for (int r = ra; r <= rb; r++) {
            const size_t row = (size_t)r * wn;
            for (int c = ca; c <= cb; c++) {
                if (lab[row + c] == 0 && m[row + c] >= t) {
                    lab[row + c] = label;
                    stk[top++] = point{c, r};
                }
            }
        }
        if (top == 0) break;
        cur = stk[--top];
    }
    return k;
}

// Mean probability over the component's own cells.
float component_conf(const float *m, const int32_t *lab, int wn, const component &k) {
    double sum = 0.0;
    int64_t pixels = 0;
    for (int r = k.minr; r <= k.maxr; r++) {
        const size_t row = (size_t)r * wn;
        for (int c = k.minc; c <= k.maxc; c++) {
            if (lab[row + c] == k.label) {
                sum += m[row + c];
                pixels++;
            }
        }
    }
    return (float)(sum / (double)pixels);
}

// A growable list of candidate boxes, in scan order.
struct box_list {
    heap_ptr<zv_box> v;
    int32_t count = 0, cap = 0;
    bool push(const zv_box &b) {
        if (count == cap) {
            const int32_t ncap = cap ? cap * 2 : ZV_MAX_BOXES;
            zv_box *p = static_cast<zv_box *>(realloc(v.get(), sizeof(zv_box) * (size_t)ncap));
            if (!p) return false;
            v.release();
            v.reset(p);
            cap = ncap;
        }
        v.get()[count++] = b;
        return true;
    }
};

// Keeps at most ZV_MAX_BOXES boxes: those that meet the band, the most
// confident first, in their scan order. A busy frame thus cannot crowd the
// subtitle line out before it is reached.
int32_t select_boxes(const box_list &all, const zv_rows &band, zv_box *out) {
    const zv_box *b = all.v.get();
    int32_t n = 0;
    heap_ptr<int32_t> keep = heap_alloc<int32_t>((size_t)all.count + 1);
    if (!keep) return -1;
    for (int32_t i = 0; i < all.count; i++)
        if (zv_rows_meet(band, b[i].y, b[i].y + b[i].h)) keep.get()[n++] = i;
    int32_t *k = keep.get();
    if (n > ZV_MAX_BOXES) {
        std::stable_sort(k, k + n, [b](int32_t x, int32_t y) { return b[x].conf > b[y].conf; });
        n = ZV_MAX_BOXES;
        std::sort(k, k + n);
    }
    for (int32_t i = 0; i < n; i++) out[i] = b[k[i]];
    return n;
}

}  // namespace

int zv_detect_boxes(float *map_in, int wn, int hn, int width, int height, float threshold,
                    const zv_rows &band, zv_detection *d, char *err, size_t errsz) {
    heap_ptr<float> map(map_in);
    *d = zv_detection{};
    const size_t n = (size_t)wn * hn;
    heap_ptr<int32_t> labels(static_cast<int32_t *>(calloc(n, sizeof(int32_t))));
    heap_ptr<point> stack = heap_alloc<point>(n);
    heap_ptr<zv_box> boxes(static_cast<zv_box *>(calloc(ZV_MAX_BOXES, sizeof(zv_box))));
    if (!labels || !stack || !boxes) {
        zv_format(err, errsz, "oom");
        return -1;
    }

    const float t = threshold;
    const float sx = (float)width / (float)wn;
    const float sy = (float)height / (float)hn;
    const double area = (double)width * height;
    const float *m = map.get();
    int32_t *lab = labels.get();
    // The cells at or above the threshold, found a word of eight at a time:
    // almost all of a frame's map is below it.
    cv::Mat above;
    try {
        cv::compare(cv::Mat(hn, wn, CV_32FC1, map.get()), t, above, cv::CMP_GE);  // NaN never reaches it
    } catch (const std::exception &e) {
        zv_format(err, errsz, "map: %s", e.what());
        return -1;
    }
    box_list all;
    int32_t next_label = 0;
    for (int r0 = 0; r0 < hn; r0++) {
        const uint8_t *on = above.ptr<uint8_t>(r0);
        for (int c0 = 0; c0 < wn; c0++) {
            if (c0 % 8 == 0 && c0 + 8 <= wn) {
                uint64_t word;
                memcpy(&word, on + c0, 8);
                if (word == 0) {
                    c0 += 7;
                    continue;
                }
            }
            const size_t i0 = (size_t)r0 * wn + c0;
            if (!on[c0] || lab[i0] != 0) continue;
            const component k = flood(m, lab, stack.get(), wn, hn, c0, r0, ++next_label, t);
            const int x0 = (int)((float)k.minc * sx);
            const int y0 = (int)((float)k.minr * sy);
            const int x1 = std::min(width, (int)((float)(k.maxc + 1) * sx + 1e-6f));
            const int y1 = std::min(height, (int)((float)(k.maxr + 1) * sy + 1e-6f));
            const int bw = x1 - x0, bh = y1 - y0;
            if (!(bw > k_min_box_w && bh > k_min_box_h)) continue;
            if ((double)((int64_t)bw * bh) > area * k_max_box_share) continue;
            const float conf = component_conf(m, lab, wn, k);
            if (conf < t) continue;
            // The map marks a shrunk core of the text: the box is grown back to its extent.
            zv_box grown = zv_grow_box(zv_component{x0, y0, x1, y1}, ZV_GROW_RATIO, width, height);
            grown.conf = conf;
            if (!all.push(grown)) {
                zv_format(err, errsz, "oom");
                return -1;
            }
        }
    }
    labels.reset();
    stack.reset();

    int32_t count = select_boxes(all, band, boxes.get());
    if (count < 0) {
        zv_format(err, errsz, "oom");
        return -1;
    }
    zv_merge_boxes(boxes.get(), &count);

    d->prob = map.release();
    d->map_w = wn;
    d->map_h = hn;
    d->count = count;
    d->boxes = boxes.release();
    return 0;
}

void zv_detect_band_rows(const zv_rows &band, int height, int hn, int *r0, int *r1) {
    *r0 = 0;
    *r1 = hn;
    if (!band.active || band.y0 >= band.y1 || height <= 0) return;
    const int align = ZV_DETECT_ALIGN;
    int a = (int)((int64_t)band.y0 * hn / height) - ZV_DETECT_BAND_MARGIN;
    int b = (int)(((int64_t)band.y1 * hn + height - 1) / height) + ZV_DETECT_BAND_MARGIN;
    a = std::max(0, a);
    b = std::min(hn, b);
    const int rows = up32(std::max(1, b - a));
    if (rows >= hn - align) return;  // hardly smaller: the whole frame
    b = a + rows;
    if (b > hn) {
        a -= b - hn;
        b = hn;
    }
    *r0 = a;
    *r1 = b;
}

int zv_detect_run(const zv_net &det, const zv_options &opt, const uint8_t *rgb, int width,
                  int height, size_t stride, const zv_rows &band, zv_detection *d, char *err,
                  size_t errsz) {
    *d = zv_detection{};
    if (width < ZV_MIN_IMAGE_SIDE || height < ZV_MIN_IMAGE_SIDE) {
        zv_format(err, errsz, "image too small: %dx%d", width, height);
        return -1;
    }
    int wn = 0, hn = 0;
    zv_network_size(width, height, &wn, &hn);
    // With a band, the network sees its rows (and a margin) only, at the
    // scale of the whole frame; the map outside them stays empty.
    int r0 = 0, r1 = hn;
    zv_detect_band_rows(band, height, hn, &r0, &r1);
    const int hc = r1 - r0;
    const size_t n = (size_t)wn * hc;
    heap_ptr<float> tensor = heap_alloc<float>(3 * n);
    heap_ptr<float> output = heap_alloc<float>(n);
    if (!tensor || !output) {
        zv_format(err, errsz, "oom");
        return -1;
    }
    if (zv_detect_prepare_rows(rgb, width, height, stride, wn, hn, r0, r1, tensor.get()) != 0) {
        zv_format(err, errsz, "det: cannot prepare the input");
        return -1;
    }

    const tensor_shape in_shape{{1, 3, hc, wn}};
    tensor_shape out_shape{{1, 1, 0, 0}};
    const size_t cap = n;
    const float *inputs[1] = {tensor.get()};
    float *outputs[1] = {output.get()};
    char msg[ZV_ERR_SIZE] = {0};
    const int rc = zv_net_run(det, inputs, &in_shape, 1, outputs, &out_shape, &cap, 1, msg, sizeof msg);
    tensor.reset();
    if (rc != 0) {
        zv_format(err, errsz, "det session: %s", msg);
        return -1;
    }

    const int ho = (int)(int32_t)out_shape.d[2];
    const int wo = (int)(int32_t)out_shape.d[3];
    if (wo <= 0 || ho <= 0) {
        zv_format(err, errsz, "det: bad output dims %dx%d", wo, ho);
        return -1;
    }
    heap_ptr<float> map;
    if (wo == wn && ho == hc && hc == hn) {
        map = std::move(output);
    } else {
        map = heap_alloc<float>((size_t)wn * hn);
        if (!map) {
            zv_format(err, errsz, "oom");
            return -1;
        }
        float *rows = map.get() + (size_t)r0 * wn;
        if (wo == wn && ho == hc)
            memcpy(rows, output.get(), n * sizeof(float));
        else
            resample_map(output.get(), wo, ho, rows, wn, hc);
        memset(map.get(), 0, (size_t)r0 * wn * sizeof(float));
        memset(rows + n, 0, (size_t)(hn - r1) * wn * sizeof(float));
        output.reset();
    }

    float *p = map.get();
    for (size_t i = 0; i < (size_t)wn * hn; i++) {
        if (p[i] < 0.0f) p[i] = 0.0f;
        if (p[i] > 1.0f) p[i] = 1.0f;
    }
    return zv_detect_boxes(map.release(), wn, hn, width, height, opt.threshold, band, d, err, errsz);
}

void zv_detection_free(zv_detection *d) {
    if (!d) return;
    free(d->prob);
    free(d->boxes);
    *d = zv_detection{};
}
