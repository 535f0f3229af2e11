// mask.cpp - grown text boxes and the stroke mask of a rendered subtitle.
//
// A burned-in subtitle is drawn in a few flat colours (fill, outline, box,
// shadow) over the picture. Inside a grown box those colours are far more
// common than in a ring of picture just around it, while the picture's own
// colours are about as common in both: keying every box pixel by that ratio
// (exact values first, which a renderer paints and a photo rarely holds, then
// a coarse histogram), then keeping the keyed areas that touch the detector's
// core, finds the strokes and leaves the picture between them alone. An
// outline the key misses because the picture is as dark is found by its
// place instead, a ring of one grey around the fill whose width is measured
// per line; a drop shadow by how much darker the picture is at some offset
// down and right than up and left. An opaque box is found by its plain edges
// and taken whole; a translucent one by edges that darken the picture alike,
// and undone before the mask is made. See mask.h.
#include "mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int k_bits = 4;                      // colour histogram bits per channel
constexpr int k_bins = 1 << (3 * k_bits);
constexpr int k_ring_min = 4;                  // ring width at least, pixels
constexpr int k_ring_div = 3;                  // ring width = box height / this
constexpr int k_ring_pixels_min = 64;          // fewer: no surroundings to key against
constexpr float k_key_ratio = 4.0f;            // text colour: this many times commoner inside
constexpr float k_key_share = 0.002f;          // ... and at least this share of the box
constexpr float k_flat_share = 0.03f;          // a flat text colour: this share of the core at least
constexpr int k_flat_min = 16;                 // ... and this many pixels
constexpr int k_flat_tol = 6;                  // pixels within this of it in every channel are keyed
constexpr float k_separable = 0.12f;           // keyed share of the core that shows strokes
constexpr float k_opaque = 0.80f;              // keyed share of the box that means a box
constexpr float k_line_conf = 0.6f;            // a confident detection ...
constexpr int k_line_aspect = 3;               // ... at least this many heights wide
constexpr int k_subtitle_aspect = 2;           // a subtitle line is at least this many heights wide
constexpr double k_blob_height = 0.3;          // a box not shaped so, taller than this share of the frame, is no text
constexpr double k_veil_jump = 6.0;            // grey levels a translucent box's edge darkens by at least
constexpr double k_veil_edge_share = 0.7;      // ... over this share of the edge's pixels
constexpr double k_veil_visible = 24.0;        // grey outside a box edge below which no darkening shows
constexpr double k_veil_seen_share = 0.25;     // ... and the share of an edge that must be brighter
constexpr double k_veil_fit_tol = 16.0;        // a pair lies on the fitted blend within this
constexpr double k_veil_fit_share = 0.6;       // ... for this share of the edge's bright pairs
constexpr int k_veil_probe = 2;                // lines ahead an edge is looked for
constexpr int k_veil_gap = 1;                  // pixels either side of the edge the blend is fitted on
constexpr double k_veil_min_keep = 0.15;       // the picture shows through with this weight at least
constexpr double k_veil_max_keep = 0.9;        // ... and at most (else there is nothing to undo)
constexpr int k_outline_div = 16;              // outline margin = box height / this
constexpr int k_outline_reach_div = 4;         // an outline is looked for up to box height / this out
constexpr double k_outline_contrast = 60.0;    // grey levels an outline lies from the glyph fill
constexpr int k_outline_tol = 40;              // ... and its pixels from the outline's own grey
constexpr double k_outline_peak = 0.6;         // share of the ring two out in the outline's grey
constexpr double k_outline_drop = 0.25;        // ... above the share far out
constexpr int k_outline_keyed = -1;            // outline_width: the outline is among the strokes
constexpr double k_fill_quantile = 0.9;        // the glyph fill's grey among the strokes
constexpr int k_outline_rim = 2;               // anti-aliased rim past a measured outline
constexpr double k_outline_tail = 0.25;        // an outline ends where its share falls below this of its rise
constexpr int k_unmeasured_margin = 4;         // least growth past strokes whose outline was not measured
constexpr float k_plain_share = 0.6f;          // a line this much of one colour is plain
constexpr int k_plain_tol = 24;                // ... within this of it in every channel
constexpr float k_edge_share = 0.45f;          // past a box's edge at most this much of it
constexpr int k_reach_x_div = 2;               // strokes looked for height / this past the box
constexpr int k_reach_y_div = 4;               // ... sideways, and this above and below
constexpr int k_shadow_div = 4;                // shadow reach = box height / this
constexpr double k_shadow_dark = 6.0;          // grey levels darker that mean a shadow

inline int colour_bin(const uint8_t *p) {
    constexpr int s = 8 - k_bits;
    return ((p[0] >> s) << (2 * k_bits)) | ((p[1] >> s) << k_bits) | (p[2] >> s);
}

struct map_view {
    const float *prob;
    int mw, mh;
    float threshold;
};

// One axis of the map's stretch over the frame: frame pixel centre i + 0.5
// lies at map cell (i + 0.5) (n_map - 1) / (n_frame - 1), edges clamped.
struct stretch {
    std::vector<int> lo;
    std::vector<float> t;  // weight of cell lo + 1
};

stretch stretch_of(int from, int count, int n_map, int n_frame) {
    stretch s;
    s.lo.resize((size_t)count);
    s.t.resize((size_t)count);
    const double k = (double)(n_map - 1) / std::max(n_frame - 1, 1);
    for (int i = 0; i < count; i++) {
        const double p = std::min(std::max((from + i + 0.5) * k, 0.0), (double)(n_map - 1));
        const int c = std::min((int)p, n_map - 2);
        s.lo[(size_t)i] = c;
        s.t[(size_t)i] = (float)(p - c);
    }
    return s;
}

// The detector's core inside `box`: 1 where the bilinear map reaches the
// threshold. The stretch is separable: a map row pair is blended once per
// frame row, over the columns the box reads.
cv::Mat core_of(const map_view &m, const cv::Rect &box, int W, int H) {
    const stretch sx = stretch_of(box.x, box.width, m.mw, W);
    const stretch sy = stretch_of(box.y, box.height, m.mh, H);
    const int c0 = sx.lo.front(), c1 = sx.lo.back() + 2;
    std::vector<float> row((size_t)(c1 - c0));
    cv::Mat core(box.size(), CV_8U);
    for (int i = 0; i < box.height; i++) {
        const float *a = m.prob + (size_t)sy.lo[(size_t)i] * m.mw, *b = a + m.mw;
        const float t = sy.t[(size_t)i];
        for (int c = c0; c < c1; c++) row[(size_t)(c - c0)] = a[c] + t * (b[c] - a[c]);
        uint8_t *o = core.ptr<uint8_t>(i);
        for (int j = 0; j < box.width; j++) {
            const float *r = &row[(size_t)(sx.lo[(size_t)j] - c0)];
            const float v = r[0] + sx.t[(size_t)j] * (r[1] - r[0]);
            o[j] = v >= m.threshold;  // NaN never reaches it
        }
    }
    return core;
}

// The ring around a box that its colours are keyed against, without the
// other text boxes (`skip`: 1 there, over `outer`).
struct key_ring {
    cv::Rect outer;
    cv::Mat skip;
};

key_ring ring_around(const cv::Mat &frame, const cv::Rect &box, const std::vector<cv::Rect> &others) {
    const cv::Rect full(0, 0, frame.cols, frame.rows);
    const int g = std::max(k_ring_min, box.height / k_ring_div);
    key_ring kr;
    kr.outer = cv::Rect(box.x - g, box.y - g, box.width + 2 * g, box.height + 2 * g) & full;
    kr.skip = cv::Mat::zeros(kr.outer.size(), CV_8U);
    for (const cv::Rect &o : others) {
        const cv::Rect r = o & kr.outer;
        if (!r.empty()) kr.skip(r - kr.outer.tl()).setTo(1);
    }
    return kr;
}

// Each row in up to three spans (ring, box, ring), so no pixel asks which it
// is in: ring(row, skip_row, x0, x1) and in_box(row, x0, x1), x1 exclusive.
template <typename Ring, typename InBox>
void scan_ring(const cv::Mat &frame, const key_ring &kr, const cv::Rect &box, Ring &&ring, InBox &&in_box) {
    const cv::Rect &outer = kr.outer;
    for (int y = outer.y; y < outer.br().y; y++) {
        const uint8_t *row = frame.ptr<uint8_t>(y);
        const uint8_t *sk = kr.skip.ptr<uint8_t>(y - outer.y) - outer.x;
        if (y < box.y || y >= box.br().y) {
            ring(row, sk, outer.x, outer.br().x);
            continue;
        }
        ring(row, sk, outer.x, box.x);
        in_box(row, box.x, box.br().x);
        ring(row, sk, box.br().x, outer.br().x);
    }
}

// Colours of the box that its surroundings do not explain: 1 per keyed pixel,
// or an empty Mat when the ring is too small to key against. The ring leaves
// out the other text boxes (`others`): a second line of the same subtitle
// there would make the text's own colours look common in the picture.
cv::Mat key_colours(const cv::Mat &frame, const cv::Rect &box, const std::vector<cv::Rect> &others) {
    const key_ring kr = ring_around(frame, box, others);
    const int64_t n_in = (int64_t)box.area();
    int64_t n_ring = 0;
    std::vector<int32_t> in(k_bins, 0), ring(k_bins, 0);
    auto count_ring = [&](const uint8_t *row, const uint8_t *sk, int x0, int x1) {
        for (int x = x0; x < x1; x++)
            if (!sk[x]) {
                ring[colour_bin(row + 3 * x)]++;
                n_ring++;
            }
    };
    scan_ring(frame, kr, box, count_ring, [&](const uint8_t *row, int x0, int x1) {
        for (int x = x0; x < x1; x++) in[colour_bin(row + 3 * x)]++;
    });
    if (n_ring < k_ring_pixels_min) return cv::Mat();
    // A colour near one of the ring's counts as the ring's: neighbouring bins
    // are summed, so a photo's gradients do not pass for text.
    constexpr int q = 1 << k_bits;
    std::vector<int32_t> near(k_bins, 0);
    for (int r = 0; r < q; r++)
        for (int g2 = 0; g2 < q; g2++)
            for (int b = 0; b < q; b++) {
                const int32_t v = ring[(r << (2 * k_bits)) | (g2 << k_bits) | b];
                if (!v) continue;
                for (int dr = std::max(r - 1, 0); dr <= std::min(r + 1, q - 1); dr++)
                    for (int dg = std::max(g2 - 1, 0); dg <= std::min(g2 + 1, q - 1); dg++)
                        for (int db = std::max(b - 1, 0); db <= std::min(b + 1, q - 1); db++)
                            near[(dr << (2 * k_bits)) | (dg << k_bits) | db] += v;
            }
    std::vector<uint8_t> text(k_bins);
    const float min_count = std::max(3.0f, k_key_share * (float)n_in);
    for (int b = 0; b < k_bins; b++)
        text[b] = (float)in[b] >= min_count &&
                  (double)in[b] * (double)n_ring > k_key_ratio * (double)near[b] * (double)n_in;

    cv::Mat keyed(box.size(), CV_8U);
    for (int i = 0; i < box.height; i++) {
        const uint8_t *row = frame.ptr<uint8_t>(box.y + i) + 3 * box.x;
        uint8_t *k = keyed.ptr<uint8_t>(i);
        for (int j = 0; j < box.width; j++) k[j] = text[colour_bin(row + 3 * j)];
    }
    return keyed;
}

inline uint32_t rgb_key(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

inline bool near_colour(const uint8_t *p, const cv::Vec3b &t) {
    return std::abs(p[0] - t[0]) <= k_flat_tol && std::abs(p[1] - t[1]) <= k_flat_tol &&
           std::abs(p[2] - t[2]) <= k_flat_tol;
}

// The subtitle's own flat colours: a renderer paints fill, outline and box
// in exact colours, so each is one exact value over a good share of the
// detector's core, and far rarer in the ring around the box. Exact values
// tell a yellow fill from the photo's yellows that a coarse histogram lumps
// with it, which keeps the strokes tight on busy pictures. 1 per pixel within
// a few levels of such a colour, or an empty Mat when there is none.
cv::Mat flat_key(const cv::Mat &frame, const cv::Rect &box, const cv::Mat &core,
                 const std::vector<cv::Rect> &others) {
    // Exact values are counted only in the coarse bins that hold enough of
    // the core for one: the picture's many scattered values never reach the map.
    std::vector<int32_t> bins(k_bins, 0);
    int core_n = 0;
    for (int i = 0; i < box.height; i++) {
        const uint8_t *row = frame.ptr<uint8_t>(box.y + i) + 3 * box.x;
        const uint8_t *c = core.ptr<uint8_t>(i);
        for (int j = 0; j < box.width; j++)
            if (c[j]) bins[colour_bin(row + 3 * j)]++, core_n++;
    }
    const int least = std::max(k_flat_min, (int)(k_flat_share * (float)core_n));
    std::unordered_map<uint32_t, int> counts;
    for (int i = 0; i < box.height; i++) {
        const uint8_t *row = frame.ptr<uint8_t>(box.y + i) + 3 * box.x;
        const uint8_t *c = core.ptr<uint8_t>(i);
        for (int j = 0; j < box.width; j++)
            if (c[j] && bins[colour_bin(row + 3 * j)] >= least) counts[rgb_key(row + 3 * j)]++;
    }
    std::vector<cv::Vec3b> cand;
    std::vector<int> in_core;
    for (const auto &[key, n] : counts)
        if (n >= least) {
            cand.emplace_back((uint8_t)(key >> 16), (uint8_t)(key >> 8), (uint8_t)key);
            in_core.push_back(n);
        }
    if (cand.empty()) return cv::Mat();

    const key_ring kr = ring_around(frame, box, others);
    std::vector<int> in_ring(cand.size(), 0);
    int64_t n_ring = 0;
    auto count_ring = [&](const uint8_t *row, const uint8_t *sk, int x0, int x1) {
        for (int x = x0; x < x1; x++) {
            if (sk[x]) continue;
            n_ring++;
            for (size_t c = 0; c < cand.size(); c++) in_ring[c] += near_colour(row + 3 * x, cand[c]);
        }
    };
    scan_ring(frame, kr, box, count_ring, [](const uint8_t *, int, int) {});
    if (n_ring < k_ring_pixels_min) return cv::Mat();
    std::vector<cv::Vec3b> text;
    for (size_t c = 0; c < cand.size(); c++)
        if ((double)in_core[c] * (double)n_ring > k_key_ratio * (double)in_ring[c] * core_n)
            text.push_back(cand[c]);
    if (text.empty()) return cv::Mat();

    cv::Mat keyed(box.size(), CV_8U);
    for (int i = 0; i < box.height; i++) {
        const uint8_t *p = frame.ptr<uint8_t>(box.y + i) + 3 * box.x;
        uint8_t *k = keyed.ptr<uint8_t>(i);
        for (int j = 0; j < box.width; j++, p += 3) {
            bool hit = false;
            for (const cv::Vec3b &t : text) hit |= near_colour(p, t);
            k[j] = hit;
        }
    }
    return keyed;
}

// Share of the pixels of frame line [a, b) (a row when `row`, else a column)
// within k_plain_tol of colour c in every channel.
double plain_share(const cv::Mat &frame, bool row, int at, int a, int b, const cv::Vec3b &c) {
    int hit = 0;
    for (int k = a; k < b; k++) {
        const cv::Vec3b &p = row ? frame.at<cv::Vec3b>(at, k) : frame.at<cv::Vec3b>(k, at);
        hit += std::abs(p[0] - c[0]) <= k_plain_tol && std::abs(p[1] - c[1]) <= k_plain_tol &&
               std::abs(p[2] - c[2]) <= k_plain_tol;
    }
    return b > a ? (double)hit / (b - a) : 0.0;
}

// A background box around a grown box from how far each side reaches past
// it (top, bottom, left, right; -1 where no edge was found). Boxes are laid
// out symmetrically around their text, so a side whose edge is lost in a
// background of the box's own colour mirrors the opposite side; at most one
// side may be lost. Empty when the box cannot be told.
cv::Rect mirrored(const cv::Rect &box, int pad[4], const cv::Rect &full) {
    int lost = 0;
    for (int k = 0; k < 4; k++) lost += pad[k] < 0;
    if (lost > 1) return cv::Rect();
    for (int k = 0; k < 4; k++)
        if (pad[k] < 0) pad[k] = pad[k ^ 1];
    return cv::Rect(box.x - pad[2], box.y - pad[0], box.width + pad[2] + pad[3],
                    box.height + pad[0] + pad[1]) &
           full;
}

// An opaque background box around the text: the grown box's edge lies in one
// plain colour, which ends at a sharp edge within a box height on every side.
// The box's rectangle, or an empty one.
cv::Rect opaque_box(const cv::Mat &frame, const cv::Rect &box) {
    const cv::Rect full(0, 0, frame.cols, frame.rows);
    std::vector<cv::Vec3b> edge;
    for (int x = box.x; x < box.br().x; x++) {
        edge.push_back(frame.at<cv::Vec3b>(box.y, x));
        edge.push_back(frame.at<cv::Vec3b>(box.br().y - 1, x));
    }
    std::vector<uint8_t> ch(edge.size());
    cv::Vec3b c;
    for (int k = 0; k < 3; k++) {
        for (size_t i = 0; i < edge.size(); i++) ch[i] = edge[i][k];
        std::nth_element(ch.begin(), ch.begin() + ch.size() / 2, ch.end());
        c[k] = ch[ch.size() / 2];
    }
    if (plain_share(frame, true, box.y, box.x, box.br().x, c) < k_plain_share ||
        plain_share(frame, true, box.br().y - 1, box.x, box.br().x, c) < k_plain_share)
        return cv::Rect();
    // Outwards on each side while the next line is still the plain colour,
    // to a sharp edge (a gradient fades out over several lines instead). The
    // frame's border is no edge: a plain wall running off the frame is not a
    // box, and a box is drawn inside the frame's margins.
    const int reach = box.height;
    auto walk = [&](bool row, int from, int step, int a, int b) {
        const int limit = row ? full.height : full.width;
        for (int n = 0; n < reach; n++) {
            const int next = from + step * (n + 1);
            if (next < 0 || next >= limit) return -1;
            const double share = plain_share(frame, row, next, a, b, c);
            if (share < k_edge_share) return n;
            if (share < k_plain_share) return -1;
        }
        return -1;
    };
    int pad[4] = {walk(true, box.y, -1, box.x, box.br().x),
                  walk(true, box.br().y - 1, 1, box.x, box.br().x),
                  walk(false, box.x, -1, box.y, box.br().y),
                  walk(false, box.br().x - 1, 1, box.y, box.br().y)};
    return mirrored(box, pad, full);
}

// The keyed areas that touch the core.
cv::Mat connected_to(const cv::Mat &keyed, const cv::Mat &core) {
    cv::Mat labels;
    const int n = cv::connectedComponents(keyed, labels, 8, CV_32S);
    std::vector<uint8_t> keep((size_t)n, 0);
    for (int i = 0; i < labels.rows; i++) {
        const int32_t *l = labels.ptr<int32_t>(i);
        const uint8_t *c = core.ptr<uint8_t>(i);
        for (int j = 0; j < labels.cols; j++)
            if (c[j] && l[j] > 0) keep[(size_t)l[j]] = 1;
    }
    cv::Mat out(keyed.size(), CV_8U);
    for (int i = 0; i < labels.rows; i++) {
        const int32_t *l = labels.ptr<int32_t>(i);
        uint8_t *o = out.ptr<uint8_t>(i);
        for (int j = 0; j < labels.cols; j++) o[j] = keep[(size_t)l[j]];
    }
    return out;
}

// The outline's width around the keyed glyph fill: the rings of pixels at
// each distance from the fill are read outwards, and the outline is where they
// stay mostly of one grey far from the fill's, up to where that share falls
// halfway to what it is far out (where the picture beyond shows). A dark
// picture makes a dark outline no commoner inside than out, so it escapes the
// colour key; its width, measured on the whole line, does not. 0: no outline
// found; k_outline_keyed: the strokes' rim is the outline already.
int outline_width(const cv::Mat &grey, const cv::Mat &strokes, int reach) {
    if (reach < 2) return 0;
    cv::Mat dist, inside;
    cv::distanceTransform(strokes == 0, dist, cv::DIST_L2, 3);
    cv::erode(strokes, inside, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    // One pass gathers every grey histogram needed: the strokes', their rim's,
    // and each ring's at distance 1..reach out.
    std::vector<int> all_hist(256, 0), rim_hist(256, 0), ring_hist((size_t)(reach + 1) * 256, 0);
    for (int i = 0; i < grey.rows; i++) {
        const float *d = dist.ptr<float>(i);
        const uint8_t *g = grey.ptr<uint8_t>(i), *st = strokes.ptr<uint8_t>(i), *in = inside.ptr<uint8_t>(i);
        for (int j = 0; j < grey.cols; j++) {
            if (st[j]) {
                all_hist[g[j]]++;
                if (!in[j]) rim_hist[g[j]]++;
            } else if (d[j] >= 0.5f && d[j] < reach + 0.5f) {
                ring_hist[(size_t)(d[j] + 0.5f) * 256 + g[j]]++;
            }
        }
    }
    auto quantile = [](const int *h, double q) {
        int n = 0;
        for (int v = 0; v < 256; v++) n += h[v];
        if (n == 0) return -1;
        const int want = std::min((int)(q * n), n - 1);
        for (int v = 0, seen = 0; v < 256; v++)
            if ((seen += h[v]) > want) return v;
        return 255;
    };
    // The strokes' own rim tells what was keyed: the glyph fill alone when it
    // is light, the outline with it when it is already dark.
    const int fill = quantile(rim_hist.data(), 0.5);
    if (fill < 0) return 0;
    if (quantile(all_hist.data(), k_fill_quantile) - fill >= k_outline_contrast) return k_outline_keyed;
    // The ring two out is past the anti-aliased edge and inside any outline.
    const int ink = quantile(&ring_hist[2 * 256], 0.5);
    if (ink < 0 || fill - ink < k_outline_contrast) return 0;
    auto share = [&](int k) {
        const int *h = &ring_hist[(size_t)k * 256];
        int n = 0, hit = 0;
        for (int v = 0; v < 256; v++) {
            n += h[v];
            if (std::abs(v - ink) <= k_outline_tol) hit += h[v];
        }
        return n ? (double)hit / n : 0.0;
    };
    const double peak = share(2), far = share(reach);
    if (peak < k_outline_peak || peak - far < k_outline_drop) return 0;
    // The outline ends where its share falls most steeply: where the picture
    // beyond is as dark as the outline the share stays up, elsewhere it
    // drops, and that edge is the same all along the line.
    int w = 2;
    for (int k = 3; k < reach; k++)
        if (share(k) - share(k + 1) > share(w) - share(w + 1)) w = k;
    // A thick or soft outline fades out over several rings past its steepest
    // fall: it reaches on while its share stays well above the picture's.
    while (w + 1 < reach && share(w + 1) - far > k_outline_tail * (peak - far)) w++;
    return w;
}

// A drop shadow falls down and to the right of the strokes, at an offset
// that grows with the text: the offsets up to `reach` are tried, the one where
// the picture just past the strokes is darkest against the same offset up and
// to the left is the shadow's, and when that contrast is clear the strokes are
// smeared along that diagonal to the farthest offset still at least half as
// dark.
void add_shadow(const cv::Mat &grey, int reach, cv::Mat &strokes) {
    const cv::Mat outside = strokes == 0;
    // Mean grey of the picture `s` pixels down and right of the strokes (up
    // and left when s < 0), outside them.
    auto halo_mean = [&](int s) {
        const int a = std::abs(s), w = strokes.cols - a, h = strokes.rows - a;
        if (w <= 0 || h <= 0) return -1.0;
        const cv::Rect from(s > 0 ? 0 : a, s > 0 ? 0 : a, w, h), to(s > 0 ? a : 0, s > 0 ? a : 0, w, h);
        // Every other row is enough for a mean, at half the cost.
        auto rows2 = [](const cv::Mat &m) { return cv::Mat((m.rows + 1) / 2, m.cols, m.type(), m.data, m.step * 2); };
        cv::Mat halo;
        cv::bitwise_and(rows2(strokes(from)), rows2(outside(to)), halo);
        return cv::countNonZero(halo) > 0 ? cv::mean(rows2(grey(to)), halo)[0] : -1.0;
    };
    std::vector<std::pair<int, double>> dark;  // offset, how much darker down than up
    double best = 0.0;
    for (int s = 2; s <= reach; s = std::max(s + 1, s * 3 / 2)) {
        const double down = halo_mean(s), up = halo_mean(-s);
        if (down < 0 || up < 0) break;
        dark.emplace_back(s, up - down);
        best = std::max(best, up - down);
        if (best >= k_shadow_dark && up - down < 0.5 * best) break;  // past the shadow
    }
    if (best < k_shadow_dark) return;
    int d = 0;
    for (const auto &[s, c] : dark)
        if (c >= 0.5 * best) d = s;
    cv::dilate(strokes, strokes, cv::Mat::eye(d + 1, d + 1, CV_8U), cv::Point(d, d));
}

// The subtitle pixels of one grown box, OR-ed into the frame mask; the
// rectangle outside which nothing was written.
cv::Rect mark_box(const cv::Mat &frame, const map_view &m, const zv_box &b,
                  const std::vector<cv::Rect> &others, int radius, cv::Mat &mask) {
    const cv::Rect full(0, 0, frame.cols, frame.rows);
    const cv::Rect box = cv::Rect(b.x, b.y, b.w, b.h) & full;
    if (box.empty()) return cv::Rect();
    if (box.width < k_subtitle_aspect * box.height) {
        // Not shaped like a subtitle line (an object in the picture, a texture):
        // only what the detector itself marks, and nothing of a large blob.
        if ((double)box.height > k_blob_height * (double)full.height) return cv::Rect();
        const cv::Mat core = core_of(m, box, frame.cols, frame.rows);
        cv::Mat out = mask(box);
        cv::bitwise_or(out, core, out);
        return box;
    }
    const cv::Rect plain = opaque_box(frame, box);
    if (!plain.empty()) {
        // One pixel more all round: the box's own anti-aliased edge.
        const cv::Rect edge = cv::Rect(plain.x - 1, plain.y - 1, plain.width + 2, plain.height + 2) & full;
        mask(edge).setTo(1);
        return edge;
    }
    // Strokes are looked for a little past the box too: the growth is a
    // typical extent, and a first or last glyph may reach beyond it.
    const int ex = box.height / k_reach_x_div, ey = box.height / k_reach_y_div;
    const cv::Rect work = cv::Rect(box.x - ex, box.y - ey, box.width + 2 * ex, box.height + 2 * ey) & full;
    const cv::Rect inner = box - work.tl();
    cv::Mat out = mask(work);
    const cv::Mat core = core_of(m, work, frame.cols, frame.rows);
    const int core_n = cv::countNonZero(core);

    // The core may stop short of a line's first and last glyphs, and dots,
    // accents and punctuation stand apart from it: keyed areas within half a
    // height of it, sideways or up and down, still count.
    cv::Mat near_core;
    const int reach = std::max(5, box.height / k_reach_x_div) | 1;
    cv::dilate(core, near_core, cv::Mat::ones(reach, reach, CV_8U));
    cv::Mat strokes;
    double separable = 0.0;
    auto take = [&](const cv::Mat &keyed) {
        if (keyed.empty() || core_n == 0) return false;
        strokes = connected_to(keyed, near_core);
        cv::Mat hit;
        cv::bitwise_and(strokes, core, hit);
        separable = (double)cv::countNonZero(hit) / core_n;
        return separable >= k_separable;
    };
    // The exact colours first; the coarse key where the text is not flat.
    if (!take(flat_key(frame, work, core, others))) take(key_colours(frame, work, others));

    if (separable < k_separable) {
        const bool line = b.conf >= k_line_conf && box.width >= k_line_aspect * box.height;
        if (line)
            out(inner).setTo(1);
        else
            cv::bitwise_or(out, core, out);
        return work;
    }
    if (cv::countNonZero(strokes(inner)) > k_opaque * box.area()) {
        out(cv::boundingRect(strokes)).setTo(1);
        return work;
    }
    // Anti-aliased edges sit between the keyed colours: close the gaps, then
    // take a margin that grows with the text, or, where the keying missed an
    // outline, what reaches past its measured width and anti-aliased rim once
    // the radius has widened the mask.
    const cv::Mat k3 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::morphologyEx(strokes, strokes, cv::MORPH_CLOSE, k3);
    cv::Mat grey;
    cv::cvtColor(frame(work), grey, cv::COLOR_RGB2GRAY);
    const int ow = outline_width(grey, strokes, box.height / k_outline_reach_div);
    const int om = ow == k_outline_keyed ? 0
                   : ow > 0              ? std::max(0, ow + k_outline_rim - radius)
                                         : std::max(1, box.height / k_outline_div);
    if (om > 0)
        cv::dilate(strokes, strokes,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * om + 1, 2 * om + 1)));
    add_shadow(grey, std::max(2, box.height / k_shadow_div), strokes);
    // Where no outline was measured its width is a guess: whatever the
    // radius, the mask reaches a few pixels past it (after the shadow, which
    // is looked for just past the strokes).
    const int late = ow == 0 ? std::max(0, k_unmeasured_margin - radius) : 0;
    if (late > 0)
        cv::dilate(strokes, strokes,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * late + 1, 2 * late + 1)));
    cv::bitwise_or(out, strokes, out);
    return work;
}

// Maximum filter of the given radius over the part of the mask that is set,
// all of it inside `written`.
void widen(cv::Mat &mask, const cv::Rect &written, int radius) {
    if (radius <= 0 || written.empty()) return;
    cv::Rect set = cv::boundingRect(mask(written));
    if (set.empty()) return;
    set += written.tl();
    const cv::Rect reach = cv::Rect(set.x - radius, set.y - radius, set.width + 2 * radius,
                                    set.height + 2 * radius) &
                           cv::Rect(0, 0, mask.cols, mask.rows);
    const cv::Mat src = mask(reach).clone();
    cv::Mat dst = mask(reach);
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * radius + 1, 2 * radius + 1));
    cv::dilate(src, dst, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
}

// ---- translucent boxes ------------------------------------------------------------

// Mean grey of a row (or column) span, and how many of its pixels lie below the
// matching pixels of another line by more than the edge jump.
struct line_stats {
    double mean;
    int darker;
};

double grey_at(const cv::Mat &f, int y, int x) {
    const cv::Vec3b &p = f.at<cv::Vec3b>(y, x);
    return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Where one side of a translucent box lies: walking outward from the grown
// box up to `reach` lines, the first place where the next line is clearly
// brighter than this one over most of the span. Only pixels bright enough
// outside for a darkening to show take part: a box edge over black space
// looks the same on both sides, and must not hide the rest of the edge.
// -1 when there is none. `step` is -1 or +1; rows when `row`, else columns;
// the span is [a, b).
int veil_edge(const cv::Mat &f, bool row, int from, int step, int reach, int a, int b) {
    const int limit = row ? f.rows : f.cols;
    auto grey = [&](int line, int t) { return row ? grey_at(f, line, t) : grey_at(f, t, line); };
    for (int k = 0; k < reach; k++) {
        const int in = from + step * k, out = in + step * (k_veil_probe + 1);
        if (in < 0 || in >= limit || out < 0 || out >= limit) return -1;
        int darker = 0, seen = 0;
        double sum = 0;
        for (int t = a; t < b; t++) {
            const double go = grey(out, t);
            if (go < k_veil_visible) continue;
            const double gi = grey(in, t);
            seen++;
            darker += go - gi > k_veil_jump;
            sum += go - gi;
        }
        if (seen < k_veil_seen_share * (b - a) || darker < k_veil_edge_share * seen ||
            sum / seen <= k_veil_jump)
            continue;
        // The probe looks a few lines ahead: step on to the box's last line.
        int last = in;
        for (int e = 1; e <= k_veil_probe; e++) {
            const int next = in + step * e;
            double gap = 0;
            for (int t = a; t < b; t++) {
                const double go = grey(out, t);
                if (go >= k_veil_visible) gap += go - grey(next, t);
            }
            if (gap / seen > k_veil_jump) last = next;
        }
        return last;
    }
    return -1;
}

// The blend inside a translucent box, per channel: inside = add + keep x picture.
struct veil {
    cv::Rect rect;
    double add[3], keep[3];
};

// Fits the blend on pixel pairs just inside and just outside the box's edges,
// and takes it only when it explains them: across a real box's edge the
// picture barely changes, so nearly every pair bright enough to show the
// blend lies on it, while a shadow or an object's edge in the photo does not.
bool fit_veil(const cv::Mat &f, veil &v) {
    const cv::Rect &r = v.rect;
    std::vector<std::pair<cv::Vec3b, cv::Vec3b>> pairs;  // inside, outside
    const int d = k_veil_gap;
    auto pair = [&](int yi, int xi, int yo, int xo) {
        pairs.emplace_back(f.at<cv::Vec3b>(yi, xi), f.at<cv::Vec3b>(yo, xo));
    };
    for (int x = r.x; x < r.br().x; x++) {
        pair(r.y + d, x, r.y - d - 1, x);
        pair(r.br().y - 1 - d, x, r.br().y + d, x);
    }
    for (int y = r.y; y < r.br().y; y++) {
        pair(y, r.x + d, y, r.x - d - 1);
        pair(y, r.br().x - 1 - d, y, r.br().x + d);
    }
    // One opacity for all channels (the box's colour may differ per channel):
    // inside_c = add_c + keep x outside_c, fitted jointly.
    double sx[3] = {0}, sy[3] = {0}, sxx[3] = {0}, sxy[3] = {0};
    for (const auto &[pi, po] : pairs)
        for (int c = 0; c < 3; c++) {
            sx[c] += po[c], sy[c] += pi[c], sxx[c] += (double)po[c] * po[c], sxy[c] += (double)po[c] * pi[c];
        }
    const double n = (double)pairs.size();
    double cov = 0, var = 0;
    for (int c = 0; c < 3; c++) {
        cov += n * sxy[c] - sx[c] * sy[c];
        var += n * sxx[c] - sx[c] * sx[c];
    }
    if (pairs.empty() || var < 1e-6) return false;  // a flat surround cannot tell colour from opacity
    const double keep = cov / var;
    if (keep < k_veil_min_keep || keep > k_veil_max_keep) return false;
    for (int c = 0; c < 3; c++) {
        v.keep[c] = keep;
        v.add[c] = (sy[c] - keep * sx[c]) / n;
    }
    int seen = 0, fit = 0;
    for (const auto &[pi, po] : pairs) {
        if (0.299 * po[0] + 0.587 * po[1] + 0.114 * po[2] < k_veil_visible) continue;
        seen++;
        bool near = true;
        for (int c = 0; c < 3; c++) near &= std::abs(pi[c] - (v.add[c] + keep * po[c])) <= k_veil_fit_tol;
        fit += near;
    }
    return seen > 0 && fit >= k_veil_fit_share * seen;
}

// A translucent box around a grown box: dark edges on all four sides within a
// box height, and a blend that fits them.
bool find_veil(const cv::Mat &f, const cv::Rect &box, veil &v) {
    const int reach = box.height;
    const int top = veil_edge(f, true, box.y, -1, reach, box.x, box.br().x);
    const int bottom = veil_edge(f, true, box.br().y - 1, 1, reach, box.x, box.br().x);
    const int left = veil_edge(f, false, box.x, -1, reach, box.y, box.br().y);
    const int right = veil_edge(f, false, box.br().x - 1, 1, reach, box.y, box.br().y);
    int pad[4] = {top < 0 ? -1 : box.y - top, bottom < 0 ? -1 : bottom - (box.br().y - 1),
                  left < 0 ? -1 : box.x - left, right < 0 ? -1 : right - (box.br().x - 1)};
    v.rect = mirrored(box, pad, cv::Rect(0, 0, f.cols, f.rows));
    if (v.rect.empty()) return false;
    const int d = k_veil_gap + 1;
    if (v.rect.x < d || v.rect.y < d || v.rect.br().x + d > f.cols || v.rect.br().y + d > f.rows)
        return false;
    return fit_veil(f, v);
}

// Inverts the blend inside the box, so the picture comes back unmasked.
void lift_veil(cv::Mat &f, const veil &v) {
    for (int y = v.rect.y; y < v.rect.br().y; y++) {
        uint8_t *p = f.ptr<uint8_t>(y) + 3 * v.rect.x;
        for (int x = 0; x < v.rect.width; x++, p += 3)
            for (int c = 0; c < 3; c++) {
                const double u = (p[c] - v.add[c]) / v.keep[c];
                p[c] = (uint8_t)(u < 0 ? 0 : u > 255 ? 255 : u + 0.5);
            }
    }
}

}  // namespace

zv_box zv_grow_box(const zv_component &c, float ratio, int W, int H) {
    const float w = (float)(c.x1 - c.x0), h = (float)(c.y1 - c.y0);
    const float d = w > 0 && h > 0 ? w * h * ratio / (2.0f * (w + h)) : 0.0f;
    const int g = (int)std::lround(d);
    const int x0 = std::max(c.x0 - g, 0), y0 = std::max(c.y0 - g, 0);
    const int x1 = std::min(c.x1 + g, W), y1 = std::min(c.y1 + g, H);
    return zv_box{x0, y0, x1 - x0, y1 - y0, 0.0f};
}

int zv_subtitle_mask(const uint8_t *rgb, int W, int H, size_t stride, const zv_detection &d,
                     const zv_options &opt, const zv_rows &band, uint8_t *mask, char *err,
                     size_t errsz) {
    if (W <= 0 || H <= 0 || stride < (size_t)W * 3 || d.map_w < 2 || d.map_h < 2 || !d.prob) {
        zv_format(err, errsz, "mask: bad frame %dx%d (stride %zu) or map %dx%d", W, H, stride,
                  d.map_w, d.map_h);
        return -1;
    }
    memset(mask, 0, (size_t)W * H);
    try {
        const cv::Mat frame(H, W, CV_8UC3, const_cast<uint8_t *>(rgb), stride);
        cv::Mat out(H, W, CV_8U, mask);
        const map_view m{d.prob, d.map_w, d.map_h, opt.threshold};
        std::vector<cv::Rect> others;
        cv::Rect written;
        for (int i = 0; i < d.count; i++) {
            others.clear();
            for (int j = 0; j < d.count; j++)
                if (j != i) others.emplace_back(d.boxes[j].x, d.boxes[j].y, d.boxes[j].w, d.boxes[j].h);
            written |= mark_box(frame, m, d.boxes[i], others, opt.inpaint_radius, out);
        }
        widen(out, written, opt.inpaint_radius);
    } catch (const std::exception &e) {
        zv_format(err, errsz, "mask: %s", e.what());
        return -1;
    }
    if (band.active) {
        const int y0 = std::min(std::max(band.y0, 0), H), y1 = std::max(std::min(band.y1, H), y0);
        memset(mask, 0, (size_t)y0 * W);
        memset(mask + (size_t)y1 * W, 0, (size_t)(H - y1) * W);
    }
    return 0;
}

int zv_unveil_boxes(uint8_t *rgb, int W, int H, size_t stride, const zv_detection &d, char *err,
                    size_t errsz) {
    if (W <= 0 || H <= 0 || stride < (size_t)W * 3) {
        zv_format(err, errsz, "unveil: bad frame %dx%d (stride %zu)", W, H, stride);
        return -1;
    }
    int lifted = 0;
    try {
        cv::Mat frame(H, W, CV_8UC3, rgb, stride);
        const cv::Rect full(0, 0, W, H);
        for (int i = 0; i < d.count; i++) {
            const cv::Rect box = cv::Rect(d.boxes[i].x, d.boxes[i].y, d.boxes[i].w, d.boxes[i].h) & full;
            if (box.width < k_subtitle_aspect * box.height || box.height < 2) continue;
            veil v;
            if (!find_veil(frame, box, v)) continue;
            lift_veil(frame, v);
            lifted++;
        }
    } catch (const std::exception &e) {
        zv_format(err, errsz, "unveil: %s", e.what());
        return -1;
    }
    return lifted;
}
