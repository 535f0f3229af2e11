// temporal.cpp - the window-of-frames processor: alignment, box tracking,
// temporal fill. See temporal.h.
//
// Positions: the processor numbers the frames of a segment (frames of one
// size in a row) from 0. Each slot holds a frame, its raw detections (box +
// the mask components that belong to it), the homography to the previous
// frame and, once its neighbours' detections are in, its steady mask. A
// frame is settled `reach` frames after it arrives, cleaned `after` frames
// after it is settled, and leaves `before` frames after it is cleaned, so
// that it still serves as a source for the frames after it.
//
// OpenCV throws; every entry point catches and reports.
#include "temporal.h"

#include "detect.h"
#include "video_budget.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

namespace {

// ---- tuning ---------------------------------------------------------------------

constexpr int kAlignSide = 960;         // alignment runs on greys at most this wide/high
constexpr int kMaskGuard = 3;           // alignment ignores pixels this close to a mask (align scale)
constexpr int kCorners = 600;           // corners tracked for the first fit
constexpr int kMinInliers = 24;         // fewer RANSAC inliers: no feature fit
constexpr double kRansacPx = 1.5;       // RANSAC reprojection threshold (align scale)
constexpr double kStillTrack = 0.1;     // a corner moved less than this (align scale) stood still
constexpr double kStillShare = 0.5;     // still corners against the fit's inliers: a still camera
constexpr int kStillTexture = 16;       // grey change per pixel of a textured pixel (align scale) ...
constexpr int kStillNoise = 3;          // ... that changes by at most this between frames: it stood still
constexpr double kStillPixels = 0.3;    // share of textured pixels standing still: a still camera
constexpr int kAgreeWindow = 5;         // residual averaged over this many pixels (ECC scale) ...
constexpr int kAgreeGrey = 6;           // ... under this: the pixel follows that motion
constexpr int kOtherLayer = 16;         // ... over this under the start fit: another layer, left out of ECC
constexpr int kAgreeShare = 4;          // fewer than 1/kAgreeShare of the pixels agree: ECC takes all
constexpr int kLayerShare = 10;         // ... as when under 1/kLayerShare of them are another layer's
constexpr int kEccIterations = 40;
constexpr double kEccEps = 1e-5;
constexpr double kMinEccRho = 0.8;      // a worse correlation is not trusted
constexpr double kAffineOnly = 5e-5;    // perspective terms below this: affine ECC (ECC scale)
constexpr int kEccSide = 640;           // ECC runs on greys at most this wide/high
constexpr int kRoiMargin = 48;          // context kept around the mask when filling
constexpr int kSourceGuard = 2;         // a source's own mask is grown by this before use
constexpr int kCheckGap = 6;            // consistency checks skip pixels this close to the mask
constexpr int kNearWindow = 41;         // consistency check neighbourhood (pixels)
constexpr int kFarWindow = 161;         // ... where the near one sees no unmasked pixel
constexpr float kMinSupport = 0.03f;    // share of unmasked pixels a window needs
constexpr float kMaxLocalDiff = 7.0f;   // mean |grey difference| a sample's surroundings may show
constexpr float kFlowDiff = 4.0f;       // ring disagreement above which dense flow is tried
constexpr int kMaxFlows = 2;            // sources per frame moved by dense flow, besides the fallback
constexpr int kRigidStep = 4;           // flow sampled on this grid for the layer's motion
constexpr float kRigidPx = 0.5f;        // flow this close to a layer's shift follows it (pixels)
constexpr int kShiftCandidates = 64;    // flow samples proposing the layer's shift
constexpr double kMinLayerRho = 0.95;   // a layer's shift from a worse correlation is not trusted
constexpr float kOffSource = 1e4f;      // a map's place for pixels no motion explains
constexpr float kRigidShare = 0.3f;     // share of the flow one motion must explain to be used
constexpr int kMinRigidPoints = 64;     // fewer flow samples: no layer motion
constexpr int kStepFrames = 20;         // a layer's shift per frame averaged over this many frames
constexpr int kSnapEvery = 8;           // a moving layer's frames are kept this many frames apart ...
constexpr int kSnaps = 6;               // ... this many of them
constexpr int kBeforeRunFrames = 100;   // a frame before a run serves the run's frames this far on
constexpr int kMeanStep = 4;           // grid step of the sample check's local means (pixels)
constexpr int kFeather = 3;             // seam blend width inside the mask
constexpr int kMinGain = 100;           // a source giving under 1/kMinGain of what is needed is skipped
// At most this many pixels left per 1280 x 720 of frame (slivers by the
// letters' counters scale with the picture), and at most 1/kSmallShare of
// the mask: filled from around them, not by a network run.
constexpr int kSmallResidual = 600;
constexpr int kSmallShare = 20;
constexpr float kSizeRatio = 0.7f;      // boxes of one track: width and height within this ratio
constexpr float kMatchIou = 0.3f;
constexpr double kStillShift = 0.05;    // camera moved less than this (pixels): a still frame pair
constexpr float kStillDiff = 1.5f;      // mean |grey difference| around a spot that did not change
constexpr int kJump = 40;               // grey change (align scale) a cue's start or end makes
constexpr int kSteady = 12;             // grey change of a pixel that stands still on screen
constexpr int kTriggerPixels = 64;      // that many pixels changing as a cue does: detect
constexpr int kSolid = 3;               // a starting line's changed pixels survive an opening this wide
constexpr int kMaskReach = 2;           // a known line's pixels, grown by this (align scale)
constexpr float kSameIou = 0.8f;        // two detections' lines agree: boxes this close
constexpr int kSameText = 24;           // ... and most of their mask pixels within this grey difference
constexpr int kSameErode = 3;           // those pixels taken this far inside both masks
constexpr int kStalePixels = 64;        // a pair's lines its alignment missed (align scale): aligned again
constexpr int kRowGrowFrom = 8;         // masks are grown by rows from this radius on (faster there)

// ---- small helpers ----------------------------------------------------------------

cv::Rect box_rect(const zv_box &b) { return cv::Rect(b.x, b.y, b.w, b.h); }

float iou(const cv::Rect &a, const cv::Rect &b) {
    float inter = (float)(a & b).area();
    float uni = (float)a.area() + (float)b.area() - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

cv::Point2f centre(const cv::Rect &r) { return {r.x + r.width * 0.5f, r.y + r.height * 0.5f}; }

// r widened by pad on every side, clipped to a picture of the given size.
cv::Rect padded(const cv::Rect &r, int pad, cv::Size within) {
    return cv::Rect(r.x - pad, r.y - pad, r.width + 2 * pad, r.height + 2 * pad) & cv::Rect(cv::Point(0, 0), within);
}

// The half widths of an ellipse structuring element's rows, each a run
// centred on the anchor; empty if one is not.
std::vector<int> ellipse_rows(const cv::Mat &k) {
    const int r = k.rows / 2;
    std::vector<int> half(k.rows);
    for (int i = 0; i < k.rows; i++) {
        const uint8_t *row = k.ptr<uint8_t>(i);
        int lo = -1, hi = -1, n = 0;
        for (int j = 0; j < k.cols; j++)
            if (row[j]) {
                if (lo < 0) lo = j;
                hi = j;
                n++;
            }
        if (n == 0 || n != hi - lo + 1 || lo != k.cols - 1 - hi) return {};
        half[i] = r - lo;
    }
    return half;
}

// cv::dilate by the ellipse, to the bit: the mask is dilated along rows by
// each half width in turn (each from the one before), and every kernel row
// takes its width's result into the rows its offset reaches. A wide
// ellipse's dilation costs a pass per kernel pixel; this, a few per row.
cv::Mat grow_by_rows(const cv::Mat &m, const std::vector<int> &half) {
    const int r = (int)half.size() / 2, rows = m.rows, cols = m.cols;
    cv::Mat out = cv::Mat::zeros(m.size(), CV_8U), along = m.clone();
    for (int h = 0; h <= r; h++) {
        if (h > 0 && h < cols) {
            cv::Mat a = along.colRange(h, cols), b = along.colRange(0, cols - h);
            cv::max(a, m.colRange(0, cols - h), a);
            cv::max(b, m.colRange(h, cols), b);
        }
        for (int i = 0; i < (int)half.size(); i++) {
            if (half[i] != h) continue;
            const int dy = i - r;  // output row y takes row y + dy
            const int y0 = std::max(0, -dy), y1 = std::min(rows, rows - dy);
            if (y0 >= y1) continue;
            cv::Mat o = out.rowRange(y0, y1);
            cv::max(o, along.rowRange(y0 + dy, y1 + dy), o);
        }
    }
    return out;
}

// Whether m is a whole matrix, not a view into a larger one (whose pixels
// around it cv::dilate would read).
bool whole_matrix(const cv::Mat &m) {
    cv::Size whole;
    cv::Point at;
    m.locateROI(whole, at);
    return whole == m.size();
}

cv::Mat grow(const cv::Mat &m, int r) {
    if (r <= 0) return m.clone();
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * r + 1, 2 * r + 1));
    if (r >= kRowGrowFrom && m.type() == CV_8U && !m.empty() && whole_matrix(m)) {
        const std::vector<int> half = ellipse_rows(k);
        if (!half.empty()) return grow_by_rows(m, half);
    }
    cv::Mat out;
    cv::dilate(m, out, k);
    return out;
}

// Rows and columns of an 8-bit frame as a Mat header (no copy).
cv::Mat rgb_view(const zv_frame &f) {
    return cv::Mat(f.height, f.width, CV_8UC3, f.rgb.get(), (size_t)f.stride);
}

cv::Matx33d scale_h(const cv::Matx33d &h, double s) {
    cv::Matx33d sm(s, 0, 0, 0, s, 0, 0, 0, 1), si(1 / s, 0, 0, 0, 1 / s, 0, 0, 0, 1);
    return si * h * sm;
}

// ---- alignment ------------------------------------------------------------------

// Pixels alignment ignores, at align scale: either frame's mask and a guard.
cv::Mat align_bad(const cv::Mat &mask_prev, const cv::Mat &mask_cur, cv::Size small) {
    cv::Mat both = cv::Mat::zeros(mask_prev.empty() ? mask_cur.size() : mask_prev.size(), CV_8U);
    if (!mask_prev.empty()) both |= mask_prev;
    if (!mask_cur.empty()) both |= mask_cur;
    cv::Mat s;
    cv::resize(both, s, small, 0, 0, cv::INTER_AREA);
    return grow(s > 0, kMaskGuard);
}

// Corners of cur tracked into prev, at align scale.
struct tracks {
    std::vector<cv::Point2f> cur, prev;
};

tracks track_corners(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &valid) {
    tracks t;
    std::vector<cv::Point2f> pc, pp;
    cv::goodFeaturesToTrack(cur, pc, kCorners, 0.01, 8, valid, 5);
    if ((int)pc.size() < kMinInliers) return t;
    std::vector<uchar> st;
    std::vector<float> er;
    cv::calcOpticalFlowPyrLK(cur, prev, pc, pp, st, er, cv::Size(21, 21), 3);
    for (size_t i = 0; i < pc.size(); i++)
        if (st[i]) {
            t.cur.push_back(pc[i]);
            t.prev.push_back(pp[i]);
        }
    return t;
}

// Homography cur -> prev from the tracks and its inlier count; false when
// unreliable.
bool feature_fit(const tracks &t, cv::Matx33d *h, int *inliers) {
    if ((int)t.cur.size() < kMinInliers) return false;
    std::vector<uchar> inl;
    cv::Mat hm = cv::findHomography(t.cur, t.prev, cv::RANSAC, kRansacPx, inl);
    *inliers = hm.empty() ? 0 : cv::countNonZero(inl);
    if (*inliers < kMinInliers) return false;
    *h = cv::Matx33d(hm);
    return true;
}

// Corners that did not move between the frames.
int still_tracks(const tracks &t) {
    int n = 0;
    for (size_t i = 0; i < t.cur.size(); i++)
        n += std::hypot(t.cur[i].x - t.prev[i].x, t.cur[i].y - t.prev[i].y) < kStillTrack;
    return n;
}

// ECC refinement (cur is the template, prev the input warped onto it).
// Between two frames the perspective part of a camera's motion is far below
// a pixel, and the affine model converges in a fraction of the homography's
// time; a start point with a visible perspective part keeps the full model.
bool ecc_refine(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &valid, cv::Matx33d *h) {
    const cv::Matx33d &m = *h;
    const bool perspective = std::abs(m(2, 0)) > kAffineOnly || std::abs(m(2, 1)) > kAffineOnly;
    const int rows = perspective ? 3 : 2;
    cv::Mat w(rows, 3, CV_32F);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < 3; c++) w.at<float>(r, c) = (float)(m(r, c) / m(2, 2));
    double rho = 0;
    try {
        // The mask marks valid pixels of the input image; masks are screen-fixed
        // and the motion between two frames small, so one mask serves both.
        rho = cv::findTransformECC(cur, prev, w, perspective ? cv::MOTION_HOMOGRAPHY : cv::MOTION_AFFINE,
                                   cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                                    kEccIterations, kEccEps),
                                   valid, 3);
    } catch (const cv::Exception &) {
        return false;  // no convergence: the caller keeps the start point
    }
    if (!(rho > kMinEccRho)) return false;
    cv::Matx33d out = cv::Matx33d::eye();
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < 3; c++) out(r, c) = w.at<float>(r, c);
    *h = out;
    return true;
}

// Small grey for alignment and the factor small / full.
cv::Mat align_grey(const cv::Mat &grey, double *scale) {
    double s = std::min(1.0, (double)kAlignSide / std::max(grey.cols, grey.rows));
    *scale = s;
    if (s >= 1.0) return grey.clone();
    cv::Mat out;
    cv::resize(grey, out, cv::Size(), s, s, cv::INTER_AREA);
    return out;
}

// Whether a large share of the textured background did not change at all:
// a still camera, however much of the rest of the picture moves (its
// corners may outnumber the still part's).
bool still_pixels(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &valid) {
    cv::Mat gx, gy, grad, d;
    cv::Sobel(cur, gx, CV_16S, 1, 0);
    cv::Sobel(cur, gy, CV_16S, 0, 1);
    grad = (cv::abs(gx) + cv::abs(gy)) >= kStillTexture * 8;  // Sobel weighs a step by 8
    cv::absdiff(prev, cur, d);
    const cv::Mat textured = valid & grad;
    const int n = cv::countNonZero(textured);
    return n > 0 && (double)cv::countNonZero(textured & (d <= kStillNoise)) >= kStillPixels * n;
}

// Mean |difference| over the valid pixels after warping prev onto cur with h.
double warp_error(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &valid,
                  const cv::Matx33d &h) {
    cv::Mat w, inb;
    cv::warpPerspective(prev, w, cv::Mat(h), cur.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, 0);
    cv::warpPerspective(cv::Mat(prev.size(), CV_8U, cv::Scalar(255)), inb, cv::Mat(h), cur.size(),
                        cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    cv::Mat d;
    cv::absdiff(w, cur, d);
    cv::Mat use = valid & inb;
    if (cv::countNonZero(use) == 0) return 1e9;
    return cv::mean(d, use)[0];
}

// The valid pixels less those the start fit leaves far off (another layer
// moving its own way): ECC over them follows the start's layer alone. All
// valid pixels when few are far off (leaving out the worst-fitting pixels of
// one layer only slows ECC down) or when too few are left.
cv::Mat agreeing(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &valid,
                 const cv::Matx33d &h) {
    cv::Mat w, d, local;
    cv::warpPerspective(prev, w, cv::Mat(h), cur.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    cv::absdiff(w, cur, d);
    cv::blur(d, local, cv::Size(kAgreeWindow, kAgreeWindow));
    cv::Mat out = valid & (local < kOtherLayer);
    const int all = cv::countNonZero(valid), kept = cv::countNonZero(out);
    const bool layered = (all - kept) * kLayerShare >= all && kept * kAgreeShare >= all;
    return layered ? out : valid;
}

// prev/cur at align scale; masks full size (0/255, may be empty). A still
// camera (most tracked corners, or a large share of the textured pixels,
// standing still) is exactly the identity, so that chaining adds no drift
// however the rest of the picture moves. Else the corners' consensus gives
// the start, and ECC at a coarser scale, over the pixels that start does not
// leave far off, the sub-pixel fit; the better of the two (or no motion) is kept.
cv::Matx33d align_small(const cv::Mat &prev, const cv::Mat &cur, const cv::Mat &mprev,
                        const cv::Mat &mcur) {
    const cv::Matx33d ident = cv::Matx33d::eye();
    const bool masked = !(mprev.empty() && mcur.empty());
    cv::Mat bad = masked ? align_bad(mprev, mcur, cur.size()) : cv::Mat::zeros(cur.size(), CV_8U);
    cv::Mat valid = bad == 0;
    const tracks t = track_corners(prev, cur, valid);
    cv::Matx33d h = ident;
    int inliers = 0;
    if (!feature_fit(t, &h, &inliers)) h = ident, inliers = 0;
    const int still = still_tracks(t);
    if ((still >= kMinInliers && still >= kStillShare * inliers) || still_pixels(prev, cur, valid))
        return ident;

    const double e = std::min(1.0, (double)kEccSide / std::max(cur.cols, cur.rows));
    cv::Mat pe, ce, ve;
    cv::resize(prev, pe, cv::Size(), e, e, cv::INTER_AREA);
    cv::resize(cur, ce, cv::Size(), e, e, cv::INTER_AREA);
    cv::resize(valid, ve, pe.size(), 0, 0, cv::INTER_NEAREST);
    const cv::Matx33d start = scale_h(h, 1.0 / e);
    cv::Matx33d refined = start;  // left as it is when ECC does not converge
    const bool ok = ecc_refine(pe, ce, agreeing(pe, ce, ve, start), &refined);
    cv::Matx33d best = ident;
    double e_best = warp_error(pe, ce, ve, ident);
    const double e_start = warp_error(pe, ce, ve, start);
    if (e_start < e_best) e_best = e_start, best = start;
    if (ok && warp_error(pe, ce, ve, refined) < e_best) best = refined;
    return scale_h(best, e);
}

// ---- tracks -----------------------------------------------------------------------

// One detected line: its box, and the mask pixels that belong to it (a crop).
struct piece {
    cv::Rect box;
    cv::Rect rect;  // the crop's place in the frame
    cv::Mat mask;   // 0/255, rect.size()
    bool boxless = false;  // mask pixels no box claimed: always kept
};

bool similar(const cv::Rect &a, const cv::Rect &b) {
    auto ratio = [](int x, int y) { return (float)std::min(x, y) / (float)std::max(1, std::max(x, y)); };
    return ratio(a.width, b.width) >= kSizeRatio && ratio(a.height, b.height) >= kSizeRatio;
}

// Same line `gap` frames apart: overlapping, or of one size and moved by at
// most a line height per frame (scrolling text).
bool same_line(const piece &a, const piece &b, int gap) {
    if (a.boxless || b.boxless) return false;
    if (iou(a.box, b.box) >= kMatchIou) return true;
    if (!similar(a.box, b.box)) return false;
    cv::Point2f d = centre(a.box) - centre(b.box);
    float reach = (float)gap * (float)std::max(a.box.height, b.box.height);
    return std::hypot(d.x, d.y) <= reach;
}

// Splits a full-frame mask into pieces: each connected component goes to the
// box it overlaps most.
std::vector<piece> split_pieces(const cv::Mat &mask, const zv_box *boxes, int count) {
    std::vector<piece> out;
    // Labelled within the set pixels' bounds (a 4K frame's labels take 33 MB),
    // from an even corner, so that the labels come out as over the whole frame.
    const cv::Rect set = cv::boundingRect(mask);
    const cv::Rect bounds(set.x & ~1, set.y & ~1, set.x + set.width - (set.x & ~1),
                          set.y + set.height - (set.y & ~1));
    cv::Mat labels, stats, cents;
    int n = 1;
    if (set.area() > 0) n = cv::connectedComponentsWithStats(mask(bounds), labels, stats, cents, 8, CV_32S);
    std::vector<int> owner(n, -1);
    cv::Rect frame(0, 0, mask.cols, mask.rows);
    for (int i = 0; i < count; i++) {
        piece p;
        p.box = box_rect(boxes[i]) & frame;
        out.push_back(p);
    }
    for (int c = 1; c < n; c++) {
        cv::Rect r(stats.at<int>(c, cv::CC_STAT_LEFT) + bounds.x, stats.at<int>(c, cv::CC_STAT_TOP) + bounds.y,
                   stats.at<int>(c, cv::CC_STAT_WIDTH), stats.at<int>(c, cv::CC_STAT_HEIGHT));
        int best = -1, best_area = 0;
        for (int i = 0; i < count; i++) {
            int a = (r & out[i].box).area();
            if (a > best_area) best_area = a, best = i;
        }
        if (best < 0) {
            piece p;
            p.box = r;
            p.boxless = true;
            out.push_back(p);
            best = (int)out.size() - 1;
        }
        owner[c] = best;
        out[best].rect = out[best].rect.area() ? (out[best].rect | r) : r;
    }
    for (size_t i = 0; i < out.size(); i++) {
        piece &p = out[i];
        if (p.rect.area() == 0) continue;
        p.mask = cv::Mat::zeros(p.rect.size(), CV_8U);
        cv::Mat lab = labels(p.rect - bounds.tl());
        for (int y = 0; y < p.rect.height; y++) {
            const int *l = lab.ptr<int>(y);
            uint8_t *m = p.mask.ptr<uint8_t>(y);
            for (int x = 0; x < p.rect.width; x++)
                if (l[x] > 0 && owner[l[x]] == (int)i) m[x] = 255;
        }
    }
    // A box with no mask pixels (the mask left it out, e.g. outside the band) removes nothing.
    out.erase(std::remove_if(out.begin(), out.end(), [](const piece &p) { return p.mask.empty(); }),
              out.end());
    return out;
}

// ORs a piece's mask into a full-frame mask, moved by d.
void paint(cv::Mat &full, const piece &p, cv::Point d) {
    cv::Rect dst = cv::Rect(p.rect.tl() + d, p.rect.size()) & cv::Rect(0, 0, full.cols, full.rows);
    if (dst.area() == 0) return;
    cv::Rect src(dst.tl() - p.rect.tl() - d, dst.size());
    full(dst) |= p.mask(src);
}

cv::Point rounded(cv::Point2f p) { return {(int)std::lround(p.x), (int)std::lround(p.y)}; }

// body() with OpenCV's exceptions (and std::bad_alloc) turned into -1 and a
// message: none may leave the processor.
template <typename F>
int caught(char *err, size_t errsz, F &&body) {
    try {
        return body();
    } catch (const std::exception &e) {  // cv::Exception is one
        zv_format(err, errsz, "temporal: %s", e.what());
    }
    return -1;
}

// ---- masks kept as crops ------------------------------------------------------------

// A slot's masks cover a subtitle's lines, a small share of the frame: kept
// whole, four frame-sized masks a slot were most of a 4K window's memory.
struct crop_mask {
    cv::Rect rect;  // the set pixels' bounding box in the frame; empty: none set
    cv::Mat m;      // 0/255, rect.size()
};

// The set pixels of m (0/255), whose top left corner is at `tl` in the frame.
crop_mask crop_of(const cv::Mat &m, cv::Point tl = {0, 0}) {
    crop_mask c;
    const cv::Rect r = cv::boundingRect(m);
    if (r.area() == 0) return c;
    c.m = m(r).clone();
    c.rect = r + tl;
    return c;
}

// The set pixels of both.
crop_mask crop_union(const crop_mask &a, const crop_mask &b) {
    if (a.rect.area() == 0) return b;
    if (b.rect.area() == 0) return a;
    crop_mask c;
    c.rect = a.rect | b.rect;
    c.m = cv::Mat::zeros(c.rect.size(), CV_8U);
    c.m(a.rect - c.rect.tl()) |= a.m;
    c.m(b.rect - c.rect.tl()) |= b.m;
    return c;
}

// The crop as a frame-sized mask, made for a reader that needs the whole
// frame (alignment, scaling); empty when no pixel is set.
cv::Mat full_of(const crop_mask &c, cv::Size frame) {
    if (c.rect.area() == 0) return cv::Mat();
    cv::Mat out = cv::Mat::zeros(frame, CV_8U);
    c.m.copyTo(out(c.rect));
    return out;
}

// The crop's pixels within roi, as a roi-sized mask.
cv::Mat crop_in(const crop_mask &c, const cv::Rect &roi) {
    cv::Mat out = cv::Mat::zeros(roi.size(), CV_8U);
    const cv::Rect both = c.rect & roi;
    if (both.area() > 0) c.m(both - c.rect.tl()).copyTo(out(both - roi.tl()));
    return out;
}

// Whether `m` moves pixels by whole pixels alone (*d: by how much).
bool integer_shift(const cv::Matx33d &m, cv::Point *d) {
    constexpr double kFar = 1 << 28;  // beyond any frame, and within an int
    const double x = m(0, 2), y = m(1, 2);
    if (m(0, 0) != 1 || m(0, 1) != 0 || m(1, 0) != 0 || m(1, 1) != 1 || m(2, 0) != 0 ||
        m(2, 1) != 0 || m(2, 2) != 1 || x != std::floor(x) || y != std::floor(y) ||
        std::fabs(x) > kFar || std::fabs(y) > kFar)
        return false;
    *d = cv::Point((int)x, (int)y);
    return true;
}

// The crop seen through `m` (roi-sized output pixels -> frame pixels), linear,
// 0 outside the crop.
cv::Mat warp_crop(const crop_mask &c, const cv::Matx33d &m, cv::Size size) {
    if (c.rect.area() == 0) return cv::Mat::zeros(size, CV_8U);
    const cv::Matx33d to_crop = cv::Matx33d(1, 0, -c.rect.x, 0, 1, -c.rect.y, 0, 0, 1) * m;
    // A still camera's masks move by whole pixels: linear weights there take
    // each pixel as it is, and a copy gives the same.
    cv::Point d;
    if (integer_shift(to_crop, &d)) {
        cv::Mat out = cv::Mat::zeros(size, CV_8U);
        const cv::Rect from = cv::Rect(d, size) & cv::Rect(cv::Point(0, 0), c.m.size());
        if (from.area() > 0) c.m(from).copyTo(out(from - d));
        return out;
    }
    cv::Mat out;
    cv::warpPerspective(c.m, out, cv::Mat(to_crop), size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                        cv::BORDER_CONSTANT, 0);
    return out;
}

// Sets the output pixels whose place in the frame (through m, as above)
// lies outside a width x height frame, or where a linear sample would reach
// past its edge.
void mark_outside(cv::Mat &out, const cv::Matx33d &m, int width, int height) {
    auto inside = [&](double x, double y) {
        const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
        const double sx = (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w;
        const double sy = (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w;
        return w > 0 && sx >= 0 && sy >= 0 && sx <= width - 1 && sy <= height - 1;
    };
    // A homography that keeps w > 0 over the output maps it onto a convex
    // shape: with its corners inside the frame, every pixel is.
    const double r = out.cols - 1, b = out.rows - 1;
    if (inside(0, 0) && inside(r, 0) && inside(0, b) && inside(r, b)) return;
    for (int y = 0; y < out.rows; y++) {
        uint8_t *o = out.ptr<uint8_t>(y);
        for (int x = 0; x < out.cols; x++)
            if (!inside(x, y)) o[x] = 255;
    }
}

// ---- the processor ------------------------------------------------------------------

struct joiner {
    std::thread t;
    ~joiner() { join(); }
    void join() {
        if (t.joinable()) t.join();
    }
};

// Runs `work` on the joiner's thread; here when no thread is to be had.
template <typename F>
void beside(joiner &j, F &&work) {
    try {
        j.t = std::thread(work);
    } catch (const std::system_error &) {
        work();
    }
}

struct plan_job;

// One frame's alignment, running from its push to the start of the one
// kAlignPushes later: an alignment takes longer than cleaning a frame, so
// several run beside the cleaning (and one slot more takes the new frame's).
// A plan begun at push p reads the change maps of frames before
// p + 1 - ZV_TEMPORAL_DECIDE_LAG, so alignments may run that long.
constexpr int kAlignPushes = ZV_TEMPORAL_DECIDE_LAG;
constexpr int kAlignsInFlight = kAlignPushes + 1;
struct align_job {
    joiner j;
    int rc = 0;
    char err[ZV_ERR_SIZE] = "";
};

// local_mean2's two windows for several values under one weight. Means over
// windows this wide are smooth: they are taken on a grid kMeanStep times
// coarser and brought back by interpolation.
struct window_weights {
    cv::Mat w;                 // full size
    cv::Mat near_sum, far_sum; // coarse
    cv::Mat near_coarse;       // the near window has support (coarse)
    cv::Mat ok;                // either window has (full size)
};

// What cleaning a frame needs that cleaning the frames before it does not
// change: its mask within the ROI, the pixels compared around it, and which
// sources may give any of it. Prepared for the next frame beside the
// cleaning of the one before (clean()).
struct clean_prep {
    cv::Rect roi;
    cv::Mat m, unmasked, ring;
    std::vector<int64_t> order;  // sources, nearest first
    std::vector<uint8_t> gives;  // whether each may give any pixel of m
    // The previous frame's masks as the fallback source (warp_masks), if it has one.
    cv::Mat fallback_valid, fallback_shown;
    // The fallback's sample weights over the whole ROI (take_samples), empty
    // when it has none, and the seam blend's distances over seam_box(m) (feather).
    window_weights fallback_weights;
    cv::Mat seam_dist;
};

struct slot;

// A sampled frame's detection, begun at its push. The schedule takes a
// plan in at a fixed push, and a plan begun only then would have a push or
// two for the detection its frame was ready for several pushes before; the
// plan takes this result in its place (detect_slot).
struct early_detect {
    std::vector<piece> pieces;
    crop_mask raw;
    int rc = 0;
    char err[ZV_ERR_SIZE] = "";
    joiner j;  // last: joined before what the job writes goes
};

// Everything clean_prep is made from, gathered on the caller's thread: the
// job then reads no window state the pushes change.
struct prep_input {
    const slot *me = nullptr;
    cv::Rect roi;
    std::vector<int64_t> order;
    std::vector<const slot *> src;
    std::vector<cv::Matx33d> to_src;
    int prev = -1;  // the index of the frame before in order; -1: none
};

struct prep_job {
    int64_t t = -1;  // position being prepared; -1: none
    bool ok = false;
    clean_prep out;
    joiner j;  // last: joined before what the job writes goes
};

struct slot {
    // In a thin window (zv_temporal_window) the frame keeps its decoded
    // picture and RGB only for the rows read lately (rgb_rows() makes them).
    zv_frame f;
    bool thin = false;
    std::unique_ptr<std::mutex> rows_lock = std::make_unique<std::mutex>();
    cv::Mat small;              // align-scale grey, until the next frame is aligned
    // Align-scale pixels (0/255) that, since the previous frame, jumped after
    // alignment, jumped on screen, and stood still on screen.
    cv::Mat jump_aligned, jump_screen, steady;
    cv::Matx33d small_to_prev = cv::Matx33d::eye();  // to_prev at align scale
    // Frame masks kept as crops (full_of() makes them whole where read).
    crop_mask align_mask;       // the known mask its alignment to the previous frame stood on
    crop_mask raw;              // the detector's mask, or the one taken over; until settled
    std::vector<piece> pieces;  // raw detections, or those taken over
    bool known = false;         // pieces are in (detected or taken over)
    bool detected = false;
    crop_mask mask;             // steady mask once settled
    crop_mask bad;              // where, as a source, it may show text (its mask, guarded)
    crop_mask fill_inside;      // once cleaned, where its fill is background alone
    cv::Matx33d to_prev = cv::Matx33d::eye();  // this frame's pixels -> the previous frame's
    bool settled = false;
    bool cleaned = false;
    std::unique_ptr<early_detect> early;  // a detection under way since its push
};

// A moving layer's shift per frame as one cleaned frame measured it.
struct layer_measure {
    int64_t index;  // the frame's
    cv::Vec2f step;
};

// A frame's rows around the mask, kept while a layer slides behind a still
// camera: what the window's frames never show under a long line showed
// earlier, and is taken from here resampled once.
struct layer_snapshot {
    int64_t index = -1;     // the frame's (-1: none)
    int y0 = 0;             // its first row in the frame
    cv::Mat rgb;            // the rows, whole width (as decoded, or cleaned)
    cv::Mat seen;           // 255 where they show the picture (no text, or the fill's inside)
    cv::Vec2f shift{0, 0};  // snapshot pixel = the pixel of the frame being cleaned + shift
};

}  // namespace

struct zv_temporal {
    zv_temporal_hooks hooks{};
    zv_temporal_options asked{};  // as created
    zv_temporal_options opt{};    // this segment's (zv_temporal_fit)
    // Held by every detector run: the early ones and a plan's never call the hook at once.
    std::mutex detecting;
    std::deque<slot> win;        // win[0] is position `first` of the segment
    int64_t first = 0;           // segment position of win[0]
    int64_t pushed = 0;          // frames of this segment pushed
    int64_t settled = 0;         // positions < settled are settled
    int64_t cleaned = 0;         // positions < cleaned are cleaned
    int64_t decided = 0;         // positions < decided are scheduled (detected or waiting)
    int64_t last_detected = -1;  // positions <= last_detected are known
    int64_t realigned = 1;       // positions < realigned have their alignment checked
    int64_t phase = 0;           // index of the segment's first frame: the sampling's phase
    crop_mask last_mask;         // the newest known raw mask (alignment's stand-in)
    int64_t detections = 0;
    double scale = 1.0;          // align scale of this segment
    bool thin = false;           // this segment's frames keep RGB rows on demand
    // A moving layer's shift per frame behind a still camera, as the last
    // cleaned frame measured it, and that frame's index (-1: none).
    cv::Vec2f layer_step{0, 0};
    int64_t layer_step_of = -1;
    std::deque<layer_measure> layer_steps;  // the shifts steady_step averages
    std::deque<layer_snapshot> snapshots;   // newest last
    // The frame before the masked run under way, if it showed no text and
    // the camera has stood still since (index -1: none).
    layer_snapshot before_run;
    std::deque<zv_frame> ready;
    bool failed = false;
    int64_t aligned = 0;         // positions < aligned have their alignment onto the previous frame
    // The schedule's detections under way (a plan), the alignments (the
    // newest frames', by their position modulo kAlignsInFlight) and the next
    // frame's preparation. Last, so that they are joined before the window goes.
    std::unique_ptr<plan_job> planning;
    align_job aligning[kAlignsInFlight];
    prep_job preparing;
};

namespace {

slot &at(zv_temporal &tp, int64_t pos) { return tp.win[(size_t)(pos - tp.first)]; }
const slot &at(const zv_temporal &tp, int64_t pos) { return tp.win[(size_t)(pos - tp.first)]; }
cv::Size frame_size(const slot &s) { return {s.f.width, s.f.height}; }
// The raw mask, frame-sized (empty when none is set).
cv::Mat raw_of(const slot &s) { return full_of(s.raw, frame_size(s)); }
bool held(const zv_temporal &tp, int64_t pos) {
    return pos >= tp.first && pos < tp.first + (int64_t)tp.win.size();
}

// Whether a line at a and one at b (a < b) are one line held across the
// frames between: in the same place, or moving as the line moves on the
// other side of the gap (two cues near each other are no scrolling line).
bool steady_motion(const zv_temporal &tp, int64_t a, const piece &p, int64_t b, const piece &q) {
    if (iou(p.box, q.box) >= kMatchIou) return true;
    const cv::Point2f step = (centre(q.box) - centre(p.box)) / (float)(b - a);
    const float tolerance = 0.5f * (float)std::max(p.box.height, q.box.height);
    auto moves_alike = [&](int64_t n, const piece &x, float dir) {
        if (!held(tp, n) || n >= tp.last_detected + 1) return false;
        for (const piece &o : at(tp, n).pieces) {
            if (!same_line(o, x, 1)) continue;
            const cv::Point2f d = (centre(x.box) - centre(o.box)) * dir;
            if (std::hypot(d.x - step.x, d.y - step.y) <= tolerance) return true;
        }
        return false;
    };
    return moves_alike(a - 1, p, 1.0f) || moves_alike(b + 1, q, -1.0f);
}

// Rows a thin slot keeps around the rows it was last asked for: sources
// of the next frames are read a few rows further, as the camera moves.
constexpr int kThinRowMargin = 64;

// The slot's RGB with rows [y0, y1) valid (all of it outside a thin
// window). The rows are a cache of the decoded picture, made on demand
// from any stage's thread: logically const.
cv::Mat rgb_rows(const slot &s, int y0, int y1) {
    zv_frame &f = const_cast<zv_frame &>(s.f);
    if (s.thin) {
        char err[ZV_ERR_SIZE] = "";
        std::lock_guard<std::mutex> g(*s.rows_lock);
        if (zv_frame_need_rows(&f, y0 - kThinRowMargin, y1 + kThinRowMargin, err, sizeof err) != 0)
            throw std::runtime_error(err);
    }
    return rgb_view(f);
}
cv::Mat rgb_rows(const slot &s, const cv::Rect &r) { return rgb_rows(s, r.y, r.y + r.height); }

// A thin slot lets go of its rows outside [y0, y1) (and the margin).
void keep_rows(slot &s, int y0, int y1) {
    if (!s.thin) return;
    std::lock_guard<std::mutex> g(*s.rows_lock);
    if (y0 >= y1) zv_frame_keep_rows(&s.f, 0, 0);
    else zv_frame_keep_rows(&s.f, y0 - kThinRowMargin, y1 + kThinRowMargin);
}

// A settled frame as a source: the pixels that may hold text (its mask,
// grown by the guard) and, for once it is cleaned, its mask's inside away
// from the seam. A cleaned frame lends only that inside: what the mask
// missed (a line's outline or shadow) would otherwise be carried into the
// next frame's mask by the motion, and from there on.
// `full` is the steady mask, frame-sized.
void source_masks(slot &s, const cv::Mat &full) {
    s.mask = crop_of(full);
    if (s.mask.rect.area() == 0) return;
    // Margins wider than either operation's reach: the crops come out as the
    // whole frame's would.
    const int pad = std::max(kSourceGuard, kFeather) + 1;
    const cv::Rect r = padded(s.mask.rect, pad, full.size());
    s.bad = crop_of(grow(full(r), kSourceGuard), r.tl());
    // Exactly the pixels the seam blend leaves pure fill (see clean()).
    cv::Mat dist;
    cv::distanceTransform(full(r), dist, cv::DIST_L2, cv::DIST_MASK_5);
    s.fill_inside = crop_of(dist >= (float)kFeather, r.tl());
}

// The steady mask of position s from the raw detections around it.
void settle(zv_temporal &tp, int64_t s) {
    slot &me = at(tp, s);
    const int reach = tp.opt.reach;
    cv::Mat mask = cv::Mat::zeros(me.f.height, me.f.width, CV_8U);
    int64_t lo = std::max(tp.first, s - reach), hi = std::min(tp.pushed - 1, s + reach);
    bool alone = lo == s && hi == s;
    // Kept lines, with the masks of the same line in the next frames on either side.
    for (const piece &p : me.pieces) {
        bool seen = alone || p.boxless || reach == 0;
        for (int64_t n = lo; n <= hi && !seen; n++) {
            if (n == s) continue;
            for (const piece &q : at(tp, n).pieces)
                if (same_line(p, q, (int)std::llabs(n - s))) seen = true;
        }
        if (!seen) continue;  // one frame only: a false box
        paint(mask, p, {0, 0});
        for (int64_t n : {s - 1, s + 1}) {
            if (n < lo || n > hi) continue;
            for (const piece &q : at(tp, n).pieces)
                if (same_line(p, q, 1)) paint(mask, q, rounded(centre(p.box) - centre(q.box)));
        }
    }
    // Held lines: the same line before and after s, missed in s.
    std::vector<cv::Rect> added;
    for (int64_t a = s - 1; a >= lo; a--)
        for (const piece &p : at(tp, a).pieces)
            for (int64_t b = s + 1; b <= hi; b++)
                for (const piece &q : at(tp, b).pieces) {
                    if (!same_line(p, q, (int)(b - a)) || !steady_motion(tp, a, p, b, q)) continue;
                    float k = (float)(s - a) / (float)(b - a);
                    cv::Point2f mid = centre(p.box) + (centre(q.box) - centre(p.box)) * k;
                    cv::Rect guess(rounded(mid - cv::Point2f(p.box.width * 0.5f, p.box.height * 0.5f)),
                                   p.box.size());
                    piece g;
                    g.box = guess;
                    bool there = false;
                    for (const piece &o : me.pieces) there = there || same_line(o, g, 1);
                    for (const cv::Rect &r : added) there = there || iou(r, guess) >= kMatchIou;
                    if (there) continue;
                    added.push_back(guess);
                    paint(mask, p, rounded(mid - centre(p.box)));
                    paint(mask, q, rounded(mid - centre(q.box)));
                }
    source_masks(me, mask);
    me.settled = true;
}

// Homography taking position t's pixels to position n's (full scale).
cv::Matx33d chain(zv_temporal &tp, int64_t t, int64_t n) {
    cv::Matx33d m = cv::Matx33d::eye();
    if (n < t)
        for (int64_t k = t; k > n; k--) m = at(tp, k).to_prev * m;
    else
        for (int64_t k = t + 1; k <= n; k++) m = at(tp, k).to_prev.inv() * m;
    return m;
}

// Mean of `v` over the window, weighted by `w`; `support` gets the weights' mean.
cv::Mat local_mean(const cv::Mat &v, const cv::Mat &w, int win, cv::Mat *support) {
    cv::Mat vw, sums[2];
    cv::multiply(v, w, vw);
    // The two sums side by side: a window this wide costs a few passes over the frame each.
    const cv::Mat *in[2] = {&vw, &w};
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range &r) {
        for (int i = r.start; i < r.end; i++)
            cv::boxFilter(*in[i], sums[i], CV_32F, cv::Size(win, win), cv::Point(-1, -1), true,
                          cv::BORDER_CONSTANT);
    });
    const cv::Mat &a = sums[0], &b = sums[1];
    *support = b;
    cv::Mat out;
    cv::divide(a, cv::max(b, 1e-6f), out);
    return out;
}

// local_mean at single pixels: integral images of the weights and of each
// value times them. For whole-number values under 0/1 weights (all its
// callers') the sums are exact in double, so a window's sums, and its mean,
// are the box filter's to the bit.
struct window_sums {
    cv::Mat w;
    std::vector<cv::Mat> vw;
};

window_sums sums_of(const std::vector<cv::Mat> &v, const cv::Mat &w) {
    window_sums s;
    cv::integral(w, s.w, CV_64F);
    s.vw.resize(v.size());
    cv::Mat vw;
    for (size_t i = 0; i < v.size(); i++) {
        cv::multiply(v[i], w, vw);
        cv::integral(vw, s.vw[i], CV_64F);
    }
    return s;
}

// The means (one per value) of the win x win window around p, as local_mean
// gives them; false where the weights' mean is below kMinSupport.
bool means_at(const window_sums &s, cv::Point p, int win, float *mean) {
    const int r = win / 2, w = s.w.cols - 1, h = s.w.rows - 1;
    const int x0 = std::max(0, p.x - r), x1 = std::min(w, p.x + r + 1);
    const int y0 = std::max(0, p.y - r), y1 = std::min(h, p.y + r + 1);
    auto box = [&](const cv::Mat &t) {
        return t.at<double>(y1, x1) - t.at<double>(y0, x1) - t.at<double>(y1, x0) + t.at<double>(y0, x0);
    };
    const double scale = 1.0 / (win * win);
    const float support = (float)(box(s.w) * scale);
    if (!(support >= kMinSupport)) return false;
    for (size_t i = 0; i < s.vw.size(); i++) mean[i] = (float)(box(s.vw[i]) * scale) / std::max(support, 1e-6f);
    return true;
}

// Two scales of local_mean: the near window where it has support, else the far one.
cv::Mat local_mean2(const cv::Mat &v, const cv::Mat &w, cv::Mat *ok) {
    cv::Mat s1, s2;
    cv::Mat m1 = local_mean(v, w, kNearWindow, &s1);
    cv::Mat m2 = local_mean(v, w, kFarWindow, &s2);
    cv::Mat near = s1 >= kMinSupport;
    m2.copyTo(m1, ~near);
    *ok = near | (s2 >= kMinSupport);
    return m1;
}

int coarse_window(int win) { return ((win + kMeanStep - 1) / kMeanStep) | 1; }

cv::Size coarse_size(cv::Size s) {
    return {(s.width + kMeanStep - 1) / kMeanStep, (s.height + kMeanStep - 1) / kMeanStep};
}

window_weights weigh(const cv::Mat &w) {
    window_weights ww;
    ww.w = w;
    cv::Mat ws;
    cv::resize(w, ws, coarse_size(w.size()), 0, 0, cv::INTER_AREA);
    const int nw = coarse_window(kNearWindow), fw = coarse_window(kFarWindow);
    cv::boxFilter(ws, ww.near_sum, CV_32F, cv::Size(nw, nw), cv::Point(-1, -1), true, cv::BORDER_CONSTANT);
    cv::boxFilter(ws, ww.far_sum, CV_32F, cv::Size(fw, fw), cv::Point(-1, -1), true, cv::BORDER_CONSTANT);
    ww.near_coarse = ww.near_sum >= kMinSupport;
    cv::Mat ok = ww.near_coarse | (ww.far_sum >= kMinSupport);
    cv::resize(ok, ww.ok, w.size(), 0, 0, cv::INTER_NEAREST);
    return ww;
}

// local_mean2 of `v` under precomputed weights.
cv::Mat local_mean2(const cv::Mat &v, const window_weights &ww) {
    cv::Mat vw, vs, a1, a2, m1, m2, out;
    cv::multiply(v, ww.w, vw);
    cv::resize(vw, vs, ww.near_sum.size(), 0, 0, cv::INTER_AREA);
    vw.release();  // full size, like `out` below: not both at once
    const int nw = coarse_window(kNearWindow), fw = coarse_window(kFarWindow);
    cv::boxFilter(vs, a1, CV_32F, cv::Size(nw, nw), cv::Point(-1, -1), true, cv::BORDER_CONSTANT);
    cv::boxFilter(vs, a2, CV_32F, cv::Size(fw, fw), cv::Point(-1, -1), true, cv::BORDER_CONSTANT);
    cv::divide(a1, cv::max(ww.near_sum, 1e-6f), m1);
    cv::divide(a2, cv::max(ww.far_sum, 1e-6f), m2);
    m2.copyTo(m1, ~ww.near_coarse);
    cv::resize(m1, out, v.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

// Completes a flow field across the pixels `hole` marks, from the ones around.
void complete_flow(cv::Mat &flow, const cv::Mat &hole) {
    cv::Mat w;
    cv::Mat(hole == 0).convertTo(w, CV_32F, 1.0 / 255);
    std::vector<cv::Mat> ch;
    cv::split(flow, ch);
    cv::Mat ok;
    for (cv::Mat &c : ch) {
        cv::Mat m = local_mean2(c, w, &ok);
        m.copyTo(c, hole);
    }
    cv::merge(ch, flow);
}

// One source aligned onto the ROI of frame t.
struct aligned {
    cv::Mat rgb;    // CV_8UC3, roi size
    cv::Mat valid;  // 255 where the sample may be taken
    cv::Mat shown;  // 255 where it shows the source's own background (what agreement is judged on)
};

cv::Matx33d roi_map(const cv::Matx33d &t_to_src, const cv::Rect &roi) {
    return t_to_src * cv::Matx33d(1, 0, roi.x, 0, 1, roi.y, 0, 0, 1);
}

// A source's masks aligned onto the ROI of frame t, without its pixels
// (warp_pixels adds them): most sources of a frame whose text stays put give
// nothing, and are judged on these alone. all_pixels: the source is a cleaned frame.
aligned warp_masks(const slot &src, const cv::Matx33d &t_to_src, const cv::Rect &roi,
                   bool all_pixels) {
    const cv::Matx33d m = roi_map(t_to_src, roi);
    aligned a;
    // Linear and any trace counts: a sample near a masked spot, or from
    // outside the frame, is not taken.
    cv::Mat bad = warp_crop(src.bad, m, roi.size());
    mark_outside(bad, m, src.f.width, src.f.height);
    a.shown = bad == 0;
    // Own buffers: an expression assigned to a Mat sharing shown's would write into shown.
    a.valid = all_pixels ? cv::Mat(warp_crop(src.fill_inside, m, roi.size()) == 255) : a.shown.clone();
    return a;
}

// The still-needed pixels a source would give (warp_masks' valid ones),
// counted over the bounding box of `need` alone: most sources of a frame
// whose text stays put give nothing, and warping their masks over the whole
// ROI to find that out was most of the cost of cleaning a frame.
int source_gain(const slot &src, const cv::Matx33d &t_to_src, const cv::Rect &roi,
                const cv::Mat &need, bool all_pixels) {
    const cv::Rect box = cv::boundingRect(need);
    if (box.area() == 0) return 0;
    const aligned a = warp_masks(src, t_to_src, box + roi.tl(), all_pixels);
    return cv::countNonZero(need(box) & a.valid);
}

// Local mean |grey difference| between g0 and g1 moved by m (its pixel at
// m(x, y) taken to (x, y)).
cv::Mat residual(const cv::Mat &g0, const cv::Mat &g1, const cv::Matx23d &m) {
    cv::Mat w, d, out;
    cv::warpAffine(g1, w, cv::Mat(m), g1.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    cv::absdiff(w, g0, d);
    cv::blur(d, out, cv::Size(kAgreeWindow, kAgreeWindow));
    return out;
}

// The translation most of the flow samples where `fit` marks them follow:
// each of a spread of samples proposes its own, the one with the most samples
// within kRigidPx wins, refined to their mean. False when too few samples,
// or too few of them follow one shift.
bool flow_shift(const cv::Mat &flow, const cv::Mat &fit, cv::Vec2f *out) {
    std::vector<cv::Vec2f> d;
    for (int y = kRigidStep / 2; y < flow.rows; y += kRigidStep) {
        const uint8_t *ok = fit.ptr<uint8_t>(y);
        const cv::Vec2f *f = flow.ptr<cv::Vec2f>(y);
        for (int x = kRigidStep / 2; x < flow.cols; x += kRigidStep)
            if (ok[x]) d.push_back(f[x]);
    }
    if ((int)d.size() < kMinRigidPoints) return false;
    auto near = [](const cv::Vec2f &a, const cv::Vec2f &b) { return std::hypot(a[0] - b[0], a[1] - b[1]) <= kRigidPx; };
    const size_t step = std::max<size_t>(1, d.size() / kShiftCandidates);
    cv::Vec2f best(0, 0);
    int most = -1;
    for (size_t i = 0; i < d.size(); i += step) {
        int n = 0;
        for (const cv::Vec2f &v : d) n += near(v, d[i]);
        if (n > most) most = n, best = d[i];
    }
    cv::Vec2f sum(0, 0);
    int n = 0;
    for (const cv::Vec2f &v : d)
        if (near(v, best)) sum += v, n++;
    if ((float)n < kRigidShare * (float)d.size()) return false;
    *out = sum / (float)n;
    return true;
}

// The pixels of `known` that a still layer does not explain, away from
// where the two meet (there the local residual sees both).
cv::Mat not_still(const cv::Mat &known, const cv::Mat &r0) {
    cv::Mat out;
    cv::erode(known & (r0 >= kAgreeGrey), out,
              cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kAgreeWindow + 2, kAgreeWindow + 2)));
    return out;
}

// The shift of the layer the pixels of `fit` follow, refined by ECC on them
// from `guess` (source pixel = frame t's pixel + shift); false when ECC does
// not converge. shown: where the source has its own background.
bool layer_shift(const cv::Mat &g0, const cv::Mat &g1, const cv::Mat &fit, const cv::Mat &shown,
                 cv::Vec2f guess, double min_rho, cv::Vec2f *out) {
    if (cv::countNonZero(fit) < kMinRigidPoints) return false;
    const cv::Matx23d start(1, 0, guess[0], 0, 1, guess[1]);
    // ECC's mask marks the input's (the source's) pixels: frame t's, moved
    // to where the source has them, and not where the source's own mask is.
    cv::Mat in_source;
    cv::warpAffine(fit, in_source, cv::Mat(start), fit.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    in_source &= shown;
    cv::Mat w(start, true);
    w.convertTo(w, CV_32F);
    double rho = 0;
    try {
        rho = cv::findTransformECC(
            g0, g1, w, cv::MOTION_TRANSLATION,
            cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kEccIterations, kEccEps),
            in_source, 1);  // unblurred: a blur carries the other layer's pixels into the fit
    } catch (const cv::Exception &) {
        return false;
    }
    if (!(rho > min_rho)) return false;
    *out = cv::Vec2f(w.at<float>(0, 2), w.at<float>(1, 2));
    if (std::hypot((*out)[0], (*out)[1]) < kStillShift) *out = cv::Vec2f(0, 0);
    return true;
}

// Where the moving layer's shift comes from: the dense flow's main shift
// refined by ECC, a guess refined by ECC, or a shift known already.
struct layer_guess {
    const cv::Mat *flow = nullptr;
    cv::Vec2f shift{0, 0};
    bool refine = true;
    double min_rho = kMinLayerRho;
};

// The source is aligned to the camera, so a still background needs no motion
// at all; what it leaves unexplained may follow one shift of its own (a
// picture sliding behind a fixed one). Each pixel belongs to the layer that
// explains the pixels of `known` nearest it best (label 1: the still one, 2:
// the moving one; 0: neither): a hole's pixels take the motion of the layer
// around them. False when no moving layer is found.
bool layer_map(const cv::Mat &g0, const cv::Mat &g1, const cv::Mat &known, const cv::Mat &shown,
               const layer_guess &lg, cv::Vec2f *shift, cv::Mat *label) {
    const cv::Mat r0 = residual(g0, g1, cv::Matx23d(1, 0, 0, 0, 1, 0));
    cv::Vec2f guess = lg.shift;
    *shift = guess;
    if (lg.refine) {
        const cv::Mat left = not_still(known, r0);
        // A main shift within the flow's own error of none is no second layer.
        if (lg.flow && (!flow_shift(*lg.flow, left, &guess) || std::hypot(guess[0], guess[1]) <= kRigidPx))
            return false;
        if (!layer_shift(g0, g1, left, shown, guess, lg.min_rho, shift)) return false;
    }
    const cv::Mat r1 = residual(g0, g1, cv::Matx23d(1, 0, (*shift)[0], 0, 1, (*shift)[1]));
    cv::Mat own = cv::Mat::zeros(g0.size(), CV_8U);
    own.setTo(2, known & (r1 < kAgreeGrey) & (r1 < r0));
    own.setTo(1, known & (r0 < kAgreeGrey) & (r0 <= r1));
    // Each pixel's nearest known pixel: the labels distanceTransform gives
    // the known pixels, mapped to those pixels' layers.
    cv::Mat dist, nearest;
    cv::distanceTransform(known == 0, dist, nearest, cv::DIST_L2, 3, cv::DIST_LABEL_PIXEL);
    std::vector<uint8_t> layer_of(1, 0);
    for (int y = 0; y < known.rows; y++) {
        const uint8_t *k = known.ptr<uint8_t>(y), *o = own.ptr<uint8_t>(y);
        const int *l = nearest.ptr<int>(y);
        for (int x = 0; x < known.cols; x++)
            if (k[x]) {
                if ((size_t)l[x] >= layer_of.size()) layer_of.resize((size_t)l[x] + 1, 0);
                layer_of[(size_t)l[x]] = o[x];
            }
    }
    *label = cv::Mat(g0.size(), CV_8U);
    for (int y = 0; y < known.rows; y++) {
        const int *l = nearest.ptr<int>(y);
        uint8_t *o = label->ptr<uint8_t>(y);
        for (int x = 0; x < known.cols; x++) o[x] = (size_t)l[x] < layer_of.size() ? layer_of[(size_t)l[x]] : 0;
    }
    return true;
}

// The source rows a warp of the ROI reads (its corners' rows, and cubic's reach).
void mapped_rows(const cv::Matx33d &m, const cv::Rect &roi, int height, int *y0, int *y1) {
    double lo = 1e18, hi = -1e18;
    for (int cx : {0, roi.width})
        for (int cy : {0, roi.height}) {
            const cv::Vec3d p = m * cv::Vec3d(cx, cy, 1);
            if (!(p[2] > 1e-9)) lo = -1e18, hi = 1e18;  // behind the camera: any row
            else lo = std::min(lo, p[1] / p[2]), hi = std::max(hi, p[1] / p[2]);
        }
    *y0 = (int)std::max(0.0, std::min((double)height, std::floor(lo) - 2));
    *y1 = (int)std::max(0.0, std::min((double)height, std::ceil(hi) + 3));
}

// Whether `m` moves a w x h ROI by whole pixels onto pixels all inside a
// w_src x h_src frame (*at: where the ROI lands).
bool whole_shift(const cv::Matx33d &m, int w, int h, int w_src, int h_src, cv::Point *at) {
    cv::Point d;
    if (!integer_shift(m, &d)) return false;
    const cv::Rect to(d.x, d.y, w, h);
    *at = to.tl();
    return (to & cv::Rect(0, 0, w_src, h_src)) == to;
}

void warp_pixels(aligned &a, const slot &src, const cv::Matx33d &t_to_src, const cv::Rect &roi) {
    const cv::Matx33d m = roi_map(t_to_src, roi);
    // A still camera's sources need no resampling: cubic weights at whole
    // pixels take each pixel as it is.
    cv::Point at;
    if (whole_shift(m, roi.width, roi.height, src.f.width, src.f.height, &at)) {
        const cv::Rect from(at, roi.size());
        a.rgb = rgb_rows(src, from)(from).clone();
        return;
    }
    int y0 = 0, y1 = 0;
    mapped_rows(m, roi, src.f.height, &y0, &y1);
    // Cubic: a bilinear sample loses a visible share of fine texture's contrast.
    cv::warpPerspective(rgb_rows(src, y0, y1), a.rgb, cv::Mat(m), roi.size(),
                        cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
}

// Moves the aligned source by `map` (frame t's pixel -> the source's).
void remap_source(aligned &a, const cv::Mat &map) {
    cv::Mat rgb, valid, shown;
    cv::remap(a.rgb, rgb, map, cv::noArray(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    cv::remap(a.valid, valid, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    cv::remap(a.shown, shown, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    a.rgb = rgb;
    a.valid = valid;
    a.shown = shown;
}

// The map moving each pixel by its layer's motion (label 1: none, 2: shift);
// label 0 by the dense flow, or, without one, out of the source.
cv::Mat layer_remap(const cv::Mat &label, cv::Vec2f shift, const cv::Mat *flow) {
    cv::Mat map(label.size(), CV_32FC2);
    for (int y = 0; y < map.rows; y++) {
        const uint8_t *l = label.ptr<uint8_t>(y);
        const cv::Vec2f *f = flow ? flow->ptr<cv::Vec2f>(y) : nullptr;
        cv::Vec2f *m = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < map.cols; x++) {
            const cv::Vec2f at((float)x, (float)y);
            m[x] = l[x] == 1 ? at : l[x] == 2 ? at + shift : f ? at + f[x] : cv::Vec2f(-kOffSource, -kOffSource);
        }
    }
    return map;
}

cv::Mat grey_of(const cv::Mat &rgb) {
    cv::Mat g;
    cv::cvtColor(rgb, g, cv::COLOR_RGB2GRAY);
    return g;
}

// Moves the aligned source by dense flow towards frame t where the background
// itself moves; the flow inside the masks comes from around them. Where the
// pixels around a spot follow one shift (a picture sliding behind a still
// one) or none, that motion moves it. *shift gets the moving layer's shift
// when one is found (lg.flow is set here).
bool follow_flow(aligned &a, const cv::Mat &cur, const cv::Mat &hole, layer_guess lg, cv::Vec2f *shift) {
    const cv::Mat g0 = grey_of(cur), g1 = grey_of(a.rgb);
    cv::Mat flow;
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
    dis->calc(g0, g1, flow);
    const cv::Mat unknown = grow(hole, kCheckGap) | (a.shown == 0);
    cv::Mat label;
    lg.flow = &flow;
    const bool layered = layer_map(g0, g1, unknown == 0, a.shown, lg, shift, &label);
    complete_flow(flow, hole | (a.shown == 0));
    if (!layered) {
        label = cv::Mat::zeros(flow.size(), CV_8U);
        *shift = {0, 0};
    }
    remap_source(a, layer_remap(label, *shift, &flow));
    return layered;
}

// Moves the aligned source by the still layer and the moving one (far
// sources, whose shift the dense flow would miss); what neither explains is
// left out. False when no moving layer is found.
bool follow_layers(aligned &a, const cv::Mat &cur, const cv::Mat &hole, const layer_guess &lg,
                   cv::Vec2f *shift) {
    const cv::Mat g0 = grey_of(cur), g1 = grey_of(a.rgb);
    const cv::Mat unknown = grow(hole, kCheckGap) | (a.shown == 0);
    cv::Mat label;
    if (!layer_map(g0, g1, unknown == 0, a.shown, lg, shift, &label)) return false;
    remap_source(a, layer_remap(label, *shift, nullptr));
    return true;
}

// Mean |grey difference| between source and frame t on t's unmasked pixels the source shows.
float ring_diff(const aligned &a, const cv::Mat &cur, const cv::Mat &ring) {
    cv::Mat d, g;
    cv::absdiff(a.rgb, cur, d);
    cv::cvtColor(d, g, cv::COLOR_RGB2GRAY);
    cv::Mat use = ring & a.shown;
    if (cv::countNonZero(use) == 0) return 1e9f;
    return (float)cv::mean(g, use)[0];
}

// Where a source's samples are compared with frame t: both show their own
// background there (1, else 0).
cv::Mat sample_weights(const cv::Mat &unmasked, const cv::Mat &shown) {
    cv::Mat w;
    cv::Mat(unmasked & shown).convertTo(w, CV_32F, 1.0 / 255);
    return w;
}

// Takes the source's samples for the still-needed pixels whose surroundings
// agree with frame t, corrected by the local colour offset; clears them in need.
void take_samples(const aligned &a, const cv::Mat &cur, const cv::Mat &unmasked, cv::Mat &filled,
                  cv::Mat &need, const window_weights *whole = nullptr) {
    const cv::Mat cand_full = need & a.valid;
    if (cv::countNonZero(cand_full) == 0) return;
    // Only the candidates' neighbourhoods matter: the widest window around
    // them holds every pixel their means see.
    const int reach = kFarWindow / 2;
    const cv::Rect r = padded(cv::boundingRect(cand_full), reach, need.size());
    const cv::Mat cand = cand_full(r);
    // Weights made beforehand for the whole ROI serve when the window is all of it.
    window_weights ww;
    if (whole && !whole->w.empty() && r.size() == need.size()) {
        ww = *whole;
    } else {
        ww = weigh(sample_weights(unmasked(r), a.shown(r)));
    }
    // At 4K a band's float copies are 10 MB each: the arithmetic runs in
    // place and each copy goes once it is read for the last time; the
    // source's float copy is made only where it is added to.
    cv::Mat sd;  // the signed difference, per channel
    cv::subtract(cur(r), a.rgb(r), sd, cv::noArray(), CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(sd, ch);
    sd.release();
    cv::Mat absg = (cv::abs(ch[0]) + cv::abs(ch[1]) + cv::abs(ch[2])) / 3.0f;
    // The agreement's mean and the channels' offsets side by side: four means
    // of the cleaning's widest windows, the offsets wasted only where no
    // sample agrees.
    std::vector<cv::Mat> means(ch.size() + 1);
    cv::parallel_for_(cv::Range(0, (int)means.size()), [&](const cv::Range &rg) {
        for (int i = rg.start; i < rg.end; i++) {
            cv::Mat &v = i < (int)ch.size() ? ch[i] : absg;
            means[i] = local_mean2(v, ww);
            v.release();  // read by its mean only
        }
    });
    cv::Mat agree = cand & ww.ok & (means.back() < kMaxLocalDiff);
    absg.release();
    if (cv::countNonZero(agree) == 0) return;
    means.pop_back();
    ch = std::move(means);
    cv::Mat offset, sample, af;
    cv::merge(ch, offset);
    ch.clear();
    a.rgb(r).convertTo(af, CV_32FC3);
    af += offset;  // the sample, its colour matched to the frame around it
    offset.release();
    af.convertTo(sample, CV_8UC3);
    af.release();
    cv::Mat filled_r = filled(r), need_r = need(r);
    sample.copyTo(filled_r, agree);
    need_r.setTo(0, agree);
}

// Whether the camera moved the ROI's corners since the previous frame.
bool camera_moved(const slot &me, const cv::Rect &roi) {
    for (int cx : {roi.x, roi.x + roi.width})
        for (int cy : {roi.y, roi.y + roi.height}) {
            const cv::Vec3d p = me.to_prev * cv::Vec3d(cx, cy, 1);
            if (std::hypot(p[0] / p[2] - cx, p[1] / p[2] - cy) > kStillShift) return true;
        }
    return false;
}

// Where the camera and the scene around the hole stand still since the
// previous frame, the previous cleaned frame's pixels are taken as they are
// (marked in `exact`), so that a background no frame reveals stays the same
// from frame to frame.
void take_still(const zv_temporal &tp, int64_t t, const cv::Rect &roi, const cv::Mat &cur,
                const cv::Mat &unmasked, cv::Mat &filled, cv::Mat &need, cv::Mat &exact) {
    if (!held(tp, t - 1)) return;
    const slot &me = at(tp, t), &prev = at(tp, t - 1);
    if (camera_moved(me, roi)) return;
    // Only the needed pixels' windows are summed.
    const int reach = kNearWindow / 2;
    const cv::Rect box = padded(cv::boundingRect(need), reach, need.size());
    if (box.area() == 0) return;
    cv::Mat before = rgb_rows(prev, roi)(roi)(box), d, g, w;
    cv::absdiff(before, cur(box), d);
    cv::cvtColor(d, g, cv::COLOR_RGB2GRAY);
    g.convertTo(g, CV_32F);
    // Compared where neither frame was masked (the previous one shows its fill there).
    const cv::Mat apart = unmasked & (grow(crop_in(prev.mask, roi), kCheckGap) == 0);
    apart(box).convertTo(w, CV_32F, 1.0 / 255);
    const window_sums sums = sums_of({g}, w);
    cv::Mat filled_b = filled(box), need_b = need(box), exact_b = exact(box);
    std::vector<cv::Point> needed;
    cv::findNonZero(need_b, needed);
    for (const cv::Point &p : needed) {
        float change;
        if (!means_at(sums, p, kNearWindow, &change) || !(change < kStillDiff)) continue;
        filled_b.at<cv::Vec3b>(p) = before.at<cv::Vec3b>(p);
        exact_b.at<uint8_t>(p) = 255;
        need_b.at<uint8_t>(p) = 0;
    }
}

// A first guess of the shift per frame of a layer moving behind a still
// camera: the previous frame's, where it found one, else the nearest
// frame's dense flow's (the less reliable). m: frame t's mask, as in clean().
bool first_step(zv_temporal &tp, int64_t t, const cv::Rect &roi, const cv::Mat &cur,
                const cv::Mat &m, const cv::Mat &ring, cv::Vec2f *first) {
    if (held(tp, t - 1) && tp.layer_step_of == at(tp, t - 1).f.index) {
        *first = tp.layer_step;
        return true;
    }
    const int64_t near = held(tp, t - 1) ? t - 1 : t + 1;
    if (!held(tp, near)) return false;
    const cv::Matx33d t_to_near = chain(tp, t, near);
    aligned a = warp_masks(at(tp, near), t_to_near, roi, false);
    warp_pixels(a, at(tp, near), t_to_near, roi);
    layer_guess lg;
    lg.min_rho = kMinEccRho;
    if (ring_diff(a, cur, ring) <= kFlowDiff || !follow_flow(a, cur, m, lg, first)) return false;
    *first /= (float)(t - near);
    return true;
}

// The shift per frame the carried fill moves by: the mean of the shifts
// measured on the last kStepFrames frames of an unbroken run (`run`: the
// previous frame found the layer too). Each measurement wavers with the
// sub-pixel phase of the frames it compares, and the carried fill adds up
// every error of the shifts it is moved by.
cv::Vec2f steady_step(zv_temporal &tp, bool run, int64_t index, const std::vector<cv::Vec2f> &measured) {
    std::deque<layer_measure> &h = tp.layer_steps;
    if (!run) h.clear();
    for (const cv::Vec2f &v : measured) h.push_back({index, v});
    while (h.front().index <= index - kStepFrames) h.pop_front();
    cv::Vec2f sum(0, 0);
    for (const layer_measure &m : h) sum += m.step;
    return sum / (float)h.size();
}

// Frame t's ROI seen in a snapshot (false when its rows are not kept).
bool from_snapshot(const layer_snapshot &sn, const cv::Rect &roi, aligned *a) {
    if (roi.y < sn.y0 || roi.y + roi.height > sn.y0 + sn.rgb.rows || roi.x + roi.width > sn.rgb.cols)
        return false;
    const cv::Matx23d m(1, 0, roi.x + sn.shift[0], 0, 1, roi.y - sn.y0 + sn.shift[1]);
    cv::Mat seen;
    // Linear and any trace counts, as for a frame's masks (warp_masks).
    cv::warpAffine(sn.seen, seen, cv::Mat(m), roi.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, 0);
    a->shown = seen == 255;
    a->valid = a->shown.clone();
    cv::warpAffine(sn.rgb, a->rgb, cv::Mat(m), roi.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    return true;
}

// Frame s's rows across the ROI, the whole width (`seen` is the caller's).
layer_snapshot snapshot_rows(const slot &s, const cv::Rect &roi) {
    layer_snapshot k;
    k.index = s.f.index;
    k.y0 = roi.y;
    k.rgb = rgb_rows(s, roi)(cv::Rect(0, roi.y, s.f.width, roi.height)).clone();
    return k;
}

// Keeps the previous frame's rows, cleaned, every kSnapEvery frames, moves
// the snapshots on by the layer's step and takes their samples: first the
// frame before the run's (keep_before_run), then the others oldest first. A
// fill resampled once from a frame long gone, where the chain of cleaned
// frames would resample it every frame. A broken run of the layer's steps
// (`run`: unbroken) leaves no snapshot but the frame before the run.
void use_snapshots(zv_temporal &tp, int64_t t, bool run, cv::Vec2f step, const cv::Rect &roi,
                   const cv::Mat &cur, const cv::Mat &unmasked, cv::Mat &filled, cv::Mat &need) {
    std::deque<layer_snapshot> &sn = tp.snapshots;
    if (!run) sn.clear();
    if (run && at(tp, t - 1).cleaned &&
        (sn.empty() || sn.back().index <= at(tp, t - 1).f.index - kSnapEvery)) {
        const slot &prev = at(tp, t - 1);
        layer_snapshot s = snapshot_rows(prev, roi);
        const cv::Rect rows(0, s.y0, s.rgb.cols, s.rgb.rows);
        s.seen = (crop_in(prev.bad, rows) == 0) | crop_in(prev.fill_inside, rows);
        sn.push_back(std::move(s));
        if ((int)sn.size() > kSnaps) sn.pop_front();
    }
    for (layer_snapshot &s : sn) s.shift += step;
    layer_snapshot &first = tp.before_run;
    aligned a;
    if (first.index >= 0 && at(tp, t).f.index - first.index > kBeforeRunFrames) first = layer_snapshot();
    if (first.index >= 0) {
        first.shift = step * (float)(at(tp, t).f.index - first.index);
        if (from_snapshot(first, roi, &a)) take_samples(a, cur, unmasked, filled, need);
    }
    for (auto it = sn.begin(); it != sn.end() && cv::countNonZero(need); ++it)
        if (from_snapshot(*it, roi, &a)) take_samples(a, cur, unmasked, filled, need);
}

// Keeps the previous frame's rows as they were decoded when it showed no
// text and frame t (masked) begins a run: the one frame that shows all of
// the picture sliding under the line, resampled once for every frame of the
// run (use_snapshots). A moved camera, or a new segment, lets it go.
void keep_before_run(zv_temporal &tp, int64_t t, const cv::Rect &roi) {
    layer_snapshot &k = tp.before_run;
    if (!held(tp, t - 1) || camera_moved(at(tp, t), roi)) {
        k = layer_snapshot();
        return;
    }
    const slot &prev = at(tp, t - 1);
    if (prev.mask.rect.area() > 0) return;
    k = snapshot_rows(prev, roi);
    k.seen = cv::Mat(k.rgb.size(), CV_8U, cv::Scalar(255));
}

// Under a still camera the frames' masks cover the same spot: a picture
// moving behind it shows there only once moved with it. The first guess of
// its shift per frame moves the farthest frames on either side, which show
// the most, by as many times that; refined there, it gives the carried fill
// the shift per frame to a fraction of the error one frame apart would
// (*step, averaged over the frames before: steady_step; false when none is
// found). The earlier one's fill is taken too, moved by that step: a fill
// carried that far at a time is resampled, and its error added, a fraction
// as often as one carried frame to frame. Arguments as in clean().
bool moved_sources(zv_temporal &tp, int64_t t, const cv::Rect &roi, const cv::Mat &cur,
                   const cv::Mat &m, const cv::Mat &ring, const cv::Mat &unmasked, cv::Mat &filled,
                   cv::Mat &need, cv::Vec2f *step) {
    cv::Vec2f first;
    std::vector<cv::Vec2f> measured;
    if (!first_step(tp, t, roi, cur, m, ring, &first)) return false;
    const int64_t earlier = t - tp.opt.before;
    for (int64_t n : {earlier, t + tp.opt.after}) {
        if (n == t || !held(tp, n) || cv::countNonZero(need) == 0) continue;
        const cv::Matx33d t_to_n = chain(tp, t, n);
        aligned b = warp_masks(at(tp, n), t_to_n, roi, false);
        warp_pixels(b, at(tp, n), t_to_n, roi);
        layer_guess far;
        far.shift = first * (float)(t - n);
        cv::Vec2f got;
        if (!follow_layers(b, cur, m, far, &got)) continue;
        take_samples(b, cur, unmasked, filled, need);
        measured.push_back(got / (float)(t - n));
    }
    const int64_t index = at(tp, t).f.index;
    const bool run = held(tp, t - 1) && tp.layer_step_of == at(tp, t - 1).f.index;
    tp.layer_step_of = measured.empty() ? -1 : index;
    if (measured.empty()) {
        tp.layer_steps.clear();
        tp.snapshots.clear();
        return false;
    }
    *step = steady_step(tp, run, index, measured);
    tp.layer_step = *step;
    use_snapshots(tp, t, run, *step, roi, cur, unmasked, filled, need);
    if (earlier < t && held(tp, earlier) && at(tp, earlier).cleaned && cv::countNonZero(need)) {
        const cv::Matx33d t_to_n = chain(tp, t, earlier);
        aligned c = warp_masks(at(tp, earlier), t_to_n, roi, true);
        warp_pixels(c, at(tp, earlier), t_to_n, roi);
        layer_guess known;
        known.shift = *step * (float)(t - earlier);
        known.refine = false;
        cv::Vec2f got;
        if (follow_layers(c, cur, m, known, &got)) take_samples(c, cur, unmasked, filled, need);
    }
    return true;
}

// The ROI of a frame's cleaning and its sources: the window's frames around
// it, nearest first, the earlier one of each pair before the later. Reads
// only settled frames, which the pushes leave as they are.
prep_input gather(zv_temporal &tp, int64_t t) {
    prep_input in;
    const slot &me = at(tp, t);
    in.me = &me;
    const cv::Rect &r = me.mask.rect;
    in.roi = padded(r, kRoiMargin, frame_size(me));
    const int span = std::max(tp.opt.before, tp.opt.after);
    for (int d = 1; d <= span; d++) {
        if (d <= tp.opt.before && held(tp, t - d)) in.order.push_back(t - d);
        if (d <= tp.opt.after && held(tp, t + d)) in.order.push_back(t + d);
    }
    for (int64_t n : in.order) {
        if (n == t - 1) in.prev = (int)in.src.size();
        in.src.push_back(&at(tp, n));
        in.to_src.push_back(chain(tp, t, n));
    }
    return in;
}

// The box of mask m the seam blend works in: with a margin past the blend's
// reach, for the distance transform (empty when m is).
cv::Rect seam_box(const cv::Mat &m) {
    const cv::Rect box = cv::boundingRect(m);
    if (box.area() == 0) return box;
    const int pad = kFeather + 1;
    return padded(box, pad, m.size());
}

// What is needed only shrinks as sources are taken, so a source that gives
// nothing of the whole mask gives nothing later: those are found here, all
// at once and in parallel, and only the others are tried in turn.
clean_prep prepare(const prep_input &in) {
    clean_prep p;
    p.roi = in.roi;
    p.order = in.order;
    p.m = crop_in(in.me->mask, p.roi);
    // Comparisons keep a gap to the mask: what the mask left of the text's
    // edges would otherwise read as disagreement.
    p.unmasked = grow(p.m, kCheckGap) == 0;
    p.ring = p.unmasked & grow(p.m, kRoiMargin / 2);
    p.gives.assign(in.order.size(), 1);
    cv::parallel_for_(cv::Range(0, (int)in.order.size()), [&](const cv::Range &r) {
        for (int i = r.start; i < r.end; i++) {
            try {
                p.gives[i] = source_gain(*in.src[i], in.to_src[i], p.roi, p.m, false) > 0;
            } catch (const std::exception &) {
                // left to the pass in turn, which reports it
            }
        }
    });
    if (in.prev >= 0) {
        const aligned a = warp_masks(*in.src[in.prev], in.to_src[in.prev], p.roi, true);
        p.fallback_valid = a.valid;
        p.fallback_shown = a.shown;
        p.fallback_weights = weigh(sample_weights(p.unmasked, p.fallback_shown));
    }
    const cv::Rect seam = seam_box(p.m);
    if (seam.area() > 0) cv::distanceTransform(p.m(seam), p.seam_dist, cv::DIST_L2, cv::DIST_MASK_5);
    return p;
}

// Begins preparing position t on the prep job's thread.
void start_prep(zv_temporal &tp, int64_t t) {
    prep_job &pj = tp.preparing;
    pj.j.join();
    pj.t = t;
    pj.ok = false;
    prep_input in = gather(tp, t);
    beside(pj.j, [&pj, in] {
        try {
            pj.out = prepare(in);
            pj.ok = true;
        } catch (const std::exception &) {
            // made again on the caller's thread, which reports it
        }
    });
}

// Position t's clean_prep: the one prepared beside the last cleaning, or made now.
clean_prep take_prep(zv_temporal &tp, int64_t t) {
    prep_job &pj = tp.preparing;
    pj.j.join();
    const bool ready = pj.t == t && pj.ok;
    pj.t = -1;
    if (ready) return std::move(pj.out);
    return prepare(gather(tp, t));
}

// Writes the temporal fill into `out` (the ROI of the frame, `cur` its
// pixels), blended over kFeather pixels inside the mask's edge; `exact`
// pixels are taken whole, `need` ones left as they are. Outside the mask
// nothing changes, so only the mask's box (with a margin past the blend's
// reach, for the distance transform) is blended. `dist_made`: that
// transform of m over seam_box(m), if made beforehand.
void feather(cv::Mat out, const cv::Mat &cur, const cv::Mat &filled, const cv::Mat &m,
             const cv::Mat &exact, const cv::Mat &need, const cv::Mat &dist_made) {
    const cv::Rect box = seam_box(m);
    if (box.area() == 0) return;
    cv::Mat dist = dist_made, alpha;
    if (dist.size() != box.size()) cv::distanceTransform(m(box), dist, cv::DIST_L2, cv::DIST_MASK_5);
    alpha = cv::min(dist / (float)kFeather, 1.0f);
    alpha.setTo(1, exact(box));
    alpha.setTo(0, need(box));
    // ff * a3 + cf * (1 - a3), each step in place: at 4K a band's float
    // copies are several MB each, and the expression's own temporaries
    // would hold seven of them at once.
    cv::Mat a3, cf, ff;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, a3);
    filled(box).convertTo(ff, CV_32FC3);
    cv::multiply(ff, a3, ff);
    cv::subtract(cv::Scalar::all(1.0), a3, a3);
    cur(box).convertTo(cf, CV_32FC3);
    cv::multiply(cf, a3, cf);
    a3.release();
    ff += cf;
    cf.release();
    cv::Mat dst = out(box);
    ff.convertTo(dst, CV_8UC3);
}

// Fills the few pixels left in `need` with the mean of their unmasked
// surroundings (local_mean2, per channel) and clears those it fills. Only
// their windows are summed: a few hundred pixels of a band of a few hundred
// thousand.
void fill_from_surroundings(cv::Mat &filled, cv::Mat &need) {
    const int reach = kFarWindow / 2;
    const cv::Rect r = padded(cv::boundingRect(need), reach, need.size());
    cv::Mat filled_r = filled(r), need_r = need(r);
    cv::Mat w, ff;
    cv::Mat(need_r == 0).convertTo(w, CV_32F, 1.0 / 255);
    filled_r.convertTo(ff, CV_32FC3);
    std::vector<cv::Mat> ch;
    cv::split(ff, ch);
    const window_sums sums = sums_of(ch, w);
    std::vector<cv::Point> left;
    cv::findNonZero(need_r, left);
    for (const cv::Point &p : left) {
        float mean[3];
        if (!means_at(sums, p, kNearWindow, mean) && !means_at(sums, p, kFarWindow, mean)) continue;
        uint8_t *px = filled_r.ptr<uint8_t>(p.y) + 3 * p.x;
        for (int c = 0; c < 3; c++) px[c] = cv::saturate_cast<uint8_t>(mean[c]);
        need_r.at<uint8_t>(p) = 0;
    }
}

// Cleans position t in place from the frames around it.
// `next`: a position after t that may be cleaned next (its preparation
// begins beside this cleaning), or -1.
int clean(zv_temporal &tp, int64_t t, int64_t next, char *err, size_t errsz) {
    slot &me = at(tp, t);
    me.cleaned = true;
    const bool masked = me.mask.rect.area() > 0;
    clean_prep prep;
    if (masked) prep = take_prep(tp, t);
    if (next >= 0 && at(tp, next).mask.rect.area() > 0) start_prep(tp, next);
    if (!masked) return 0;
    const cv::Rect &roi = prep.roi;
    const cv::Mat &m = prep.m, &unmasked = prep.unmasked, &ring = prep.ring;
    cv::Mat frame = rgb_rows(me, roi);
    cv::Mat cur = frame(roi).clone();
    cv::Mat filled = cur.clone(), need = m.clone(), exact = cv::Mat::zeros(m.size(), CV_8U);
    keep_before_run(tp, t, roi);
    take_still(tp, t, roi, cur, unmasked, filled, need, exact);

    const bool fallback = held(tp, t - 1) && tp.opt.before > 0;
    int flows = 0;
    bool stepped = false;    // a moving layer's shift per frame is known (below)
    cv::Vec2f step(0, 0);
    auto use = [&](int64_t n, bool all_pixels) {
        const cv::Matx33d t_to_n = chain(tp, t, n);
        bool ready = all_pixels && !prep.fallback_valid.empty();  // its masks as prepared
        const int gain = ready ? cv::countNonZero(need & prep.fallback_valid)
                               : source_gain(at(tp, n), t_to_n, roi, need, all_pixels);
        // A sliver is not worth a pass when the previous cleaned frame covers everything.
        if (gain == 0 || (!all_pixels && fallback && gain * kMinGain < cv::countNonZero(need))) return;
        aligned a;
        if (ready) {
            a.valid = prep.fallback_valid.clone();  // changed in place below
            a.shown = prep.fallback_shown.clone();
        } else {
            a = warp_masks(at(tp, n), t_to_n, roi, all_pixels);
        }
        warp_pixels(a, at(tp, n), t_to_n, roi);
        // The fallback is carried from frame to frame: any motion around the
        // hole must move it, or the fill stands still over a moving picture.
        if (ring_diff(a, cur, ring) > (all_pixels ? kStillDiff : kFlowDiff)) {
            // Dense flow is the costly step: the nearest sources and the fallback only.
            if (!all_pixels && flows >= kMaxFlows) return;
            if (!all_pixels) flows++;
            // The carried fill moves by the shift the far frames measured:
            // refined frame to frame, a small shift's error would add up.
            layer_guess lg;
            lg.shift = step;
            lg.refine = !(all_pixels && stepped);
            cv::Vec2f shift;
            follow_flow(a, cur, m, lg, &shift);
            ready = false;  // its masks moved
        }
        // Under a moving camera the cleaned frame lends all it shows, its seam
        // too; under a still one the spot stays masked, and only content
        // moving on its own would carry into it what the mask missed.
        if (all_pixels && camera_moved(at(tp, t), roi)) {
            a.valid.setTo(255);
            a.shown.setTo(255);
            ready = false;
        }
        take_samples(a, cur, unmasked, filled, need, ready ? &prep.fallback_weights : nullptr);
    };
    for (size_t i = 0; i < prep.order.size() && cv::countNonZero(need); i++)
        if (prep.gives[i]) use(prep.order[i], false);
    if (!camera_moved(me, roi) && cv::countNonZero(need))
        stepped = moved_sources(tp, t, roi, cur, m, ring, unmasked, filled, need, &step);
    // What the window never shows: the previous cleaned frame's fill keeps it steady.
    if (cv::countNonZero(need) && fallback) use(t - 1, true);
    // A few pixels left (where no source agreed with the surroundings): the
    // mean of their surroundings, rather than a network run.
    const int left = cv::countNonZero(need);
    const int64_t small = (int64_t)kSmallResidual * me.f.width * me.f.height / (1280 * 720);
    if (left > 0 && left <= std::max<int64_t>(small, kSmallResidual) &&
        left * kSmallShare <= cv::countNonZero(m)) {
        fill_from_surroundings(filled, need);
    }

    // Seams: feather the temporal fill into the frame inside the mask.
    feather(frame(roi), cur, filled, m, exact, need, prep.seam_dist);

    if (cv::countNonZero(need) == 0) return 0;
    heap_ptr<uint8_t> residual = heap_alloc<uint8_t>((size_t)me.f.width * me.f.height);
    if (!residual) {
        zv_format(err, errsz, "oom residual mask");
        return -1;
    }
    cv::Mat res(me.f.height, me.f.width, CV_8U, residual.get());
    res.setTo(0);
    cv::Mat(need / 255).copyTo(res(roi));
    // The network reads context anywhere in the frame; it writes only the mask.
    rgb_rows(me, 0, me.f.height);
    if (tp.hooks.fill(tp.hooks.user, me.f.rgb.get(), me.f.width, me.f.height, me.f.stride,
                      residual.get(), err, errsz) != 0)
        return -1;
    keep_rows(me, roi.y, roi.y + roi.height);
    return 0;
}

// Settles, cleans and releases whatever the positions pushed so far allow;
// `all` at the end of a segment; `drain`: with no frames left for later pushes.
int advance(zv_temporal &tp, bool all, char *err, size_t errsz, bool drain = false) {
    const int64_t known = tp.last_detected + 1;
    // A frame's motion is read from when it is settled (the chains of the
    // frames cleaned before it reach it).
    int64_t settle_to = all ? known : std::min(std::min(tp.pushed, known) - tp.opt.reach, tp.aligned);
    for (; tp.settled < settle_to; tp.settled++) settle(tp, tp.settled);
    // A settled frame's raw mask is read again only while it is the newest detected one.
    for (int64_t p = tp.first; p < std::min(tp.settled, tp.last_detected); p++) at(tp, p).raw = crop_mask();
    // The newest detected frame stays as it is: the schedule reads it beside the cleaning.
    int64_t clean_to = all ? tp.settled : std::min(tp.settled - tp.opt.after, tp.last_detected);
    for (int n = 0; tp.cleaned < clean_to; tp.cleaned++, n++) {
        if (!all && !drain && n >= 1 && clean_to - tp.cleaned <= zv_temporal_lag(tp.opt)) break;
        const int64_t next = tp.cleaned + 1 < clean_to ? tp.cleaned + 1 : -1;
        if (clean(tp, tp.cleaned, next, err, errsz) != 0) return -1;
    }
    int64_t keep = std::max(tp.opt.before, tp.opt.reach);
    while (!tp.win.empty() &&
           (all ? tp.first < tp.cleaned
                : tp.first < tp.cleaned - keep && tp.first < tp.last_detected)) {
        tp.ready.push_back(std::move(tp.win.front().f));
        tp.win.pop_front();
        tp.first++;
    }
    return 0;
}

// ---- the detection schedule -----------------------------------------------------------

// Detection and mask pieces of one frame, into *pieces and *raw. Runs
// beside the cleaning of earlier frames and the alignment: it touches only
// frames not yet known. `lock`: held while the detector runs.
int detect_into(const zv_temporal_hooks &hooks, std::mutex &lock, slot &s, std::vector<piece> *pieces,
                crop_mask *raw_out, char *err, size_t errsz) {
    const int w = s.f.width, h = s.f.height;
    heap_ptr<uint8_t> mbuf = heap_alloc<uint8_t>((size_t)w * h);
    if (!mbuf) {
        zv_format(err, errsz, "oom mask");
        return -1;
    }
    memset(mbuf.get(), 0, (size_t)w * h);
    zv_box boxes[ZV_MAX_BOXES];
    int count = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        rgb_rows(s, 0, h);
        if (hooks.detect(hooks.user, s.f.index, s.f.rgb.get(), w, h, s.f.stride, boxes, &count,
                         mbuf.get(), err, errsz) != 0)
            return -1;
    }
    count = std::max(0, std::min(count, (int)ZV_MAX_BOXES));
    const cv::Mat raw = cv::Mat(h, w, CV_8U, mbuf.get()) * 255;  // 0/255
    *pieces = split_pieces(raw, boxes, count);
    *raw_out = crop_of(raw);
    // The rows of its lines are read again (its cleaning, and as a source).
    const cv::Rect lines = raw_out->rect;
    keep_rows(s, lines.y - kRoiMargin, lines.y + lines.height + kRoiMargin);
    return 0;
}

// Begins detecting the newest frame `s` beside the pushes that follow.
void start_early(const zv_temporal_hooks &hooks, std::mutex &lock, slot &s) {
    s.early = std::make_unique<early_detect>();
    early_detect *e = s.early.get();
    slot *me = &s;
    beside(e->j, [hooks, &lock, me, e] {
        e->rc = caught(e->err, sizeof e->err,
                       [&] { return detect_into(hooks, lock, *me, &e->pieces, &e->raw, e->err, sizeof e->err); });
    });
}

// Detects frame `s`, or takes in its early detection.
int detect_slot(const zv_temporal_hooks &hooks, std::mutex &lock, slot &s, char *err, size_t errsz) {
    if (s.early) {
        const std::unique_ptr<early_detect> e = std::move(s.early);
        e->j.join();
        if (e->rc != 0) {
            zv_format(err, errsz, "%s", e->err);
            return -1;
        }
        s.pieces = std::move(e->pieces);
        s.raw = std::move(e->raw);
    } else if (detect_into(hooks, lock, s, &s.pieces, &s.raw, err, errsz) != 0) {
        return -1;
    }
    s.known = s.detected = true;
    return 0;
}

// Whether two detected frames show the same lines in the same place: boxes
// matched one to one, and the frames alike under both masks (a new cue in
// the old one's place changes the pixels there).
bool agree(const slot &a, const slot &b) {
    if (a.pieces.size() != b.pieces.size()) return false;
    if (a.pieces.empty()) return true;
    for (const slot *x : {&a, &b}) {
        const slot &y = x == &a ? b : a;
        for (const piece &p : x->pieces) {
            bool match = false;
            for (const piece &q : y.pieces)
                match = match || (p.boxless == q.boxless && iou(p.box, q.box) >= kSameIou);
            if (!match) return false;
        }
    }
    // Both masks' common pixels, eroded, within their crops' overlap and a
    // margin of zeros as wide as the erosion (as if eroded over the frame).
    const cv::Rect common = a.raw.rect & b.raw.rect;
    if (common.area() == 0) return false;
    const cv::Rect roi = padded(common, kSameErode, frame_size(a));
    cv::Mat both_roi;
    cv::erode(crop_in(a.raw, roi) & crop_in(b.raw, roi), both_roi,
              cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * kSameErode + 1, 2 * kSameErode + 1)));
    const cv::Rect in_roi = cv::boundingRect(both_roi);
    if (in_roi.area() == 0) return false;
    const cv::Rect r = in_roi + roi.tl();
    const cv::Mat both = both_roi(in_roi);
    cv::Mat ga, gb, d;
    cv::cvtColor(rgb_rows(a, r)(r), ga, cv::COLOR_RGB2GRAY);
    cv::cvtColor(rgb_rows(b, r)(r), gb, cv::COLOR_RGB2GRAY);
    cv::absdiff(ga, gb, d);
    // Most of them: the mask's edges show the background, which may move.
    return 2 * cv::countNonZero((d <= kSameText) & both) >= cv::countNonZero(both);
}

// A cue starting at a frame changes many pixels after alignment that stand
// still on screen in the next frame (the text stays put while the camera may
// move); a cue ending changes its line's pixels, which stood still on screen
// before. `known` is the newest known mask at align scale (0/255, may be empty).
bool triggered(const slot *prev, const slot &me, const slot *next, const cv::Mat &known) {
    if (me.jump_aligned.empty()) return false;
    cv::Mat appear = me.jump_aligned.clone();
    if (next && !next->steady.empty()) appear &= next->steady;
    if (!known.empty()) appear.setTo(0, known);
    // Moving texture leaves scattered pixels that happen to settle; a line's strokes are solid.
    cv::morphologyEx(appear, appear, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kSolid, kSolid)));
    if (cv::countNonZero(appear) >= kTriggerPixels) return true;
    if (known.empty()) return false;
    cv::Mat vanish = me.jump_screen & known;
    if (prev && !prev->steady.empty()) vanish &= prev->steady;
    return cv::countNonZero(vanish) >= kTriggerPixels;
}

// Work of one push for the schedule, run beside the cleaning: the frames
// from `from` to `to` (exclusive) are decided. at[i] is position base + i;
// base is the newest detected position (or `from` when there is none).
struct plan {
    std::vector<slot *> at;
    int64_t base = 0, from = 0, to = 0;
    int64_t last = -1;  // newest detected position
    bool end = false;   // the segment ends at to - 1
    int every = 1;
    int64_t phase = 0;  // sampled: positions whose frame index is a multiple of `every`
    int64_t runs = 0;   // detector runs
    std::mutex *lock = nullptr;  // zv_temporal::detecting
    slot &pos(int64_t p) const { return *at[(size_t)(p - base)]; }
};

// The schedule's detections of a plan, on a thread of their own; they run on
// over the pushes after the one that began them, until the frames waiting on
// them reach a bound.
struct plan_job {
    plan pl;
    joiner j;
    std::atomic<bool> stop{false};  // the processor goes: detect no further
    int rc = 0;
    char err[ZV_ERR_SIZE] = "";
    ~plan_job() {
        stop.store(true);
        j.join();
    }
};

// The newest detected frame's mask at align scale, grown (0/255; empty when none).
cv::Mat known_small(const plan &pl, cv::Size small) {
    if (pl.last < 0 || small.area() == 0) return cv::Mat();
    const cv::Mat raw = raw_of(pl.pos(pl.last));
    if (raw.empty()) return cv::Mat();
    cv::Mat s;
    cv::resize(raw, s, small, 0, 0, cv::INTER_AREA);
    return grow(s > 0, kMaskReach);
}

// The lines of two agreeing detections, each with the union of its two masks.
std::vector<piece> merged(const std::vector<piece> &a, const std::vector<piece> &b) {
    std::vector<piece> out;
    for (const piece &p : a) {
        piece m = p;
        for (const piece &q : b) {
            if (p.boxless != q.boxless || iou(p.box, q.box) < kSameIou) continue;
            m.rect = p.rect | q.rect;
            m.mask = cv::Mat::zeros(m.rect.size(), CV_8U);
            p.mask.copyTo(m.mask(cv::Rect(p.rect.tl() - m.rect.tl(), p.rect.size())));
            m.mask(cv::Rect(q.rect.tl() - m.rect.tl(), q.rect.size())) |= q.mask;
            break;
        }
        out.push_back(m);
    }
    return out;
}

int detect_at(const zv_temporal_hooks &hooks, plan &pl, int64_t p, char *err, size_t errsz) {
    pl.runs++;
    return detect_slot(hooks, *pl.lock, pl.pos(p), err, errsz);
}

// Makes every position between two detected ones known: taken over from the
// nearer one when they agree, else the middle one is detected and both halves
// are treated alike, so that a cue's first and last frames are found exactly.
int resolve(const zv_temporal_hooks &hooks, plan &pl, int64_t a, int64_t b, char *err,
            size_t errsz) {
    if (b - a <= 1) return 0;
    const slot &sa = pl.pos(a), &sb = pl.pos(b);
    if (agree(sa, sb)) {
        // Both ends' masks: one detection may cover a line's edges less well.
        std::vector<piece> both = merged(sa.pieces, sb.pieces);
        const crop_mask raw = crop_union(sa.raw, sb.raw);
        for (int64_t k = a + 1; k < b; k++) {
            slot &s = pl.pos(k);
            s.pieces = both;
            s.raw = raw;
            s.known = true;
        }
        return 0;
    }
    const int64_t m = a + (b - a) / 2;
    if (detect_at(hooks, pl, m, err, errsz) != 0) return -1;
    return resolve(hooks, pl, a, m, err, errsz) || resolve(hooks, pl, m, b, err, errsz) ? -1 : 0;
}

int detect_and_resolve(const zv_temporal_hooks &hooks, plan &pl, int64_t p, char *err,
                       size_t errsz) {
    if (detect_at(hooks, pl, p, err, errsz) != 0) return -1;
    const int64_t a = pl.last;
    pl.last = p;
    return a < 0 ? 0 : resolve(hooks, pl, a, p, err, errsz);
}

// Each position: detected when sampled, at the end, or when its change
// triggers (then with the frame before it, so that the change falls between
// two detected neighbours).
int run_plan(const zv_temporal_hooks &hooks, plan &pl, const std::atomic<bool> &stop, char *err,
             size_t errsz) {
    return caught(err, errsz, [&] {
        for (int64_t q = pl.from; q < pl.to && !stop.load(); q++) {
            const bool last = pl.end && q == pl.to - 1;
            bool detect = pl.every <= 1 || q == 0 || (q + pl.phase) % pl.every == 0 || last;
            if (pl.every > 1 && q > pl.base) {
                const slot *next = q + 1 < pl.base + (int64_t)pl.at.size() ? &pl.pos(q + 1) : nullptr;
                if (triggered(&pl.pos(q - 1), pl.pos(q), next, known_small(pl, pl.pos(q).steady.size()))) {
                    if (q - 1 > pl.last && detect_and_resolve(hooks, pl, q - 1, err, errsz) != 0)
                        return -1;
                    detect = true;
                }
            }
            if (detect && detect_and_resolve(hooks, pl, q, err, errsz) != 0) return -1;
        }
        return 0;
    });
}

// The plan deciding positions up to `to` (exclusive); `fresh` is position
// tp.pushed when `to` reaches it.
plan make_plan(zv_temporal &tp, int64_t to, bool end, slot *fresh) {
    plan pl;
    pl.from = tp.decided;
    pl.to = std::max(to, pl.from);
    pl.end = end;
    pl.every = tp.opt.every;
    pl.phase = tp.phase;
    pl.lock = &tp.detecting;
    pl.last = tp.last_detected;
    pl.base = tp.last_detected >= 0 ? tp.last_detected : pl.from;
    for (int64_t p = pl.base; p < std::min(pl.to, tp.pushed); p++) pl.at.push_back(&at(tp, p));
    if (pl.to > tp.pushed && fresh) pl.at.push_back(fresh);
    return pl;
}

void commit(zv_temporal &tp, const plan &pl) {
    tp.decided = pl.to;
    // The change maps are read while a frame or the one after it is decided.
    for (int64_t p = tp.first; p < tp.decided - 1 && held(tp, p); p++) {
        slot &s = at(tp, p);
        s.jump_aligned.release(), s.jump_screen.release(), s.steady.release();
    }
    tp.detections += pl.runs;
    if (pl.last != tp.last_detected) tp.last_mask = at(tp, pl.last).raw;
    tp.last_detected = pl.last;
}

// Whether the pixels alignment should have left out for `proper` (0/255,
// may be empty) include many it took in under `used`.
bool uncovered(const cv::Mat &proper, const cv::Mat &used, cv::Size small) {
    if (proper.empty() || cv::countNonZero(proper) == 0) return false;
    const cv::Mat want = align_bad(proper, cv::Mat(), small);
    if (used.empty()) return cv::countNonZero(want) >= kStalePixels;
    return cv::countNonZero(want & ~align_bad(used, cv::Mat(), small)) >= kStalePixels;
}

// A frame is aligned as it arrives, on the newest known mask. Where a cue
// began in the frames since, its own lines were taken for background: static
// text against a moving camera pulls the fit towards no motion, and the fill
// carries that error through the whole cue. Once both frames' lines are
// known the pair is aligned again without them. Runs between pushes, so no
// detection is under way.
void realign(zv_temporal &tp) {
    const int64_t upto = std::min(tp.last_detected, tp.aligned - 1);
    for (int64_t p = std::max(tp.realigned, tp.first + 1); p <= upto; p++) {
        slot &me = at(tp, p);
        const slot &prev = at(tp, p - 1);
        if (me.small.empty() || prev.small.empty()) continue;
        const crop_mask proper = crop_union(prev.raw, me.raw);
        const cv::Size size = frame_size(me);
        if (!uncovered(full_of(proper, size), full_of(me.align_mask, size), me.small.size())) continue;
        me.small_to_prev = align_small(prev.small, me.small, raw_of(prev), raw_of(me));
        me.to_prev = scale_h(me.small_to_prev, tp.scale);
        me.align_mask = proper;
    }
    tp.realigned = std::max(tp.realigned, upto + 1);
    // The newest checked frame keeps its grey for the pair after it.
    for (int64_t p = tp.first; p < upto; p++) at(tp, p).small.release();
}

// Begins the plan deciding the positions up to `to` (exclusive) on its own
// thread; `end`: the segment ends at to - 1.
void start_plan(zv_temporal &tp, int64_t to, slot *fresh, bool end = false) {
    std::unique_ptr<plan_job> job(new plan_job);
    job->pl = make_plan(tp, to, end, fresh);
    if (job->pl.to <= job->pl.from) return;
    plan_job *pj = job.get();
    tp.planning = std::move(job);
    const zv_temporal_hooks hooks = tp.hooks;
    beside(pj->j, [pj, hooks] {
        pj->rc = run_plan(hooks, pj->pl, pj->stop, pj->err, sizeof pj->err);
    });
}

// Waits for the alignments under way; every pushed frame is aligned after.
int join_aligning(zv_temporal &tp, char *err, size_t errsz) {
    int rc = 0;
    for (align_job &a : tp.aligning) {
        a.j.join();
        if (a.rc != 0 && rc == 0) {
            zv_format(err, errsz, "%s", a.err);
            rc = -1;
        }
    }
    if (rc == 0) tp.aligned = tp.pushed;
    return rc;
}

// Waits for the plan under way, if any, and takes in its decisions.
int finish_plan(zv_temporal &tp, char *err, size_t errsz) {
    if (!tp.planning) return 0;
    tp.planning->j.join();
    const std::unique_ptr<plan_job> job = std::move(tp.planning);
    if (job->rc != 0) {
        zv_format(err, errsz, "%s", job->err);
        return -1;
    }
    commit(tp, job->pl);
    return 0;
}

// The frames still waiting are decided beside the cleaning of those known
// already, as between pushes; then the rest are cleaned.
int end_segment(zv_temporal &tp, char *err, size_t errsz) {
    if (finish_plan(tp, err, errsz) != 0 || join_aligning(tp, err, errsz) != 0) return -1;
    start_plan(tp, tp.pushed, nullptr, true);
    if (advance(tp, false, err, errsz, true) != 0) {
        tp.planning.reset();  // stopped and joined
        return -1;
    }
    if (finish_plan(tp, err, errsz) != 0) return -1;
    realign(tp);
    return advance(tp, true, err, errsz);
}

// The new frame's change maps against the previous one.
void changes(const cv::Mat &prev_small, slot &s) {
    cv::Mat warped, d;
    cv::warpPerspective(prev_small, warped, cv::Mat(s.small_to_prev), s.small.size(),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    cv::absdiff(warped, s.small, d);
    s.jump_aligned = d > kJump;
    cv::absdiff(prev_small, s.small, d);
    s.jump_screen = d > kJump;
    s.steady = d < kSteady;
}

// The new frame's alignment onto the previous one, and its change maps. Its
// own mask is not known yet: the newest known one stands in (subtitles stay
// put, and a new cue's lines are a small share of the corners; realign()
// corrects the pair once they are known).
int align_new(const cv::Mat &stand_in, double scale, bool sampled, const slot &prev, slot &s,
              char *err, size_t errsz) {
    return caught(err, errsz, [&] {
        s.small_to_prev = align_small(prev.small, s.small, stand_in, cv::Mat());
        s.to_prev = scale_h(s.small_to_prev, scale);
        if (sampled) changes(prev.small, s);
        return 0;
    });
}

// Four things run at once: the schedule's detections on a thread of their
// own, the newest frames' alignments on others, and here the cleaning the
// frames before allowed, with the next frame's preparation beside it. An
// alignment runs on over kAlignPushes pushes, so that several frames are
// aligned at once; a plan's detections run on over as many pushes as they
// take, within a bound, so that a detector run does not stall the cleaning.
// They touch disjoint state: the detections only frames not yet known, an
// alignment only its frame's motion fields (and reads the greys of its frame
// and the one before), the cleaning and its preparation only known, settled
// frames (the preparation only their masks and motion).
int push_frame(zv_temporal &tp, zv_frame *f, char *err, size_t errsz) {
    if (!tp.win.empty() &&
        (tp.win.back().f.width != f->width || tp.win.back().f.height != f->height)) {
        if (end_segment(tp, err, errsz) != 0) return -1;
        tp.first = tp.pushed = tp.settled = tp.cleaned = tp.decided = tp.aligned = 0;
        tp.last_detected = -1;
        tp.realigned = 1;
        tp.preparing.j.join();
        tp.preparing.t = -1;
        tp.last_mask = crop_mask();
    }
    // The reader may have left the RGB to be made here (zv_processor::rgb_on_demand).
    if (zv_frame_need_rows(f, 0, f->height, err, errsz) != 0) return -1;
    if (tp.pushed == 0) {
        const zv_temporal_window w = zv_temporal_fit_window(tp.asked, *f);
        tp.opt = w.opt;
        tp.thin = w.thin;
        // A part of an input samples the frames the whole input's run samples.
        tp.phase = f->index;
    }
    const int64_t me_pos = tp.pushed;
    {
        slot s;
        s.f = std::move(*f);
        cv::Mat grey;
        cv::cvtColor(rgb_view(s.f), grey, cv::COLOR_RGB2GRAY);
        double scale = 1.0;
        s.small = align_grey(grey, &scale);
        // Its rows are made again where read: most frames are read in a band.
        s.thin = tp.thin && zv_frame_keep_rows(&s.f, 0, 0) == 1;
        if (me_pos == 0) tp.scale = scale;  // no alignment is under way
        tp.win.push_back(std::move(s));     // a deque keeps the others where they are
    }
    slot &me = tp.win.back();
    const bool has_prev = me_pos > 0;
    // A sampled frame is detected whatever the plans around it decide.
    if (has_prev && tp.opt.every > 1 && (me_pos + tp.phase) % tp.opt.every == 0)
        start_early(tp.hooks, tp.detecting, me);
    // Sampled, a frame waits until the one after it is in (its change is
    // judged against both sides) and aligned; every frame detected, it is
    // detected now. A segment's first frame is always detected, and at once.
    const int64_t decide_to = tp.opt.every <= 1 || me_pos == 0
                                  ? me_pos + 1
                                  : me_pos + 1 - ZV_TEMPORAL_DECIDE_LAG;
    // The alignment begun kAlignPushes ago: the plan begun below reads its change maps.
    if (me_pos >= kAlignPushes) {
        align_job &a = tp.aligning[(me_pos - kAlignPushes) % kAlignsInFlight];
        a.j.join();
        if (a.rc != 0) {
            zv_format(err, errsz, "%s", a.err);
            return -1;
        }
    }
    tp.aligned = std::max<int64_t>(0, me_pos - kAlignPushes + 1);
    // What the frames known so far allow is cleaned first, while the plan
    // taken in below may still be detecting: a wait for it comes after.
    if (advance(tp, false, err, errsz) != 0) return -1;
    // A plan is taken in once the frames it keeps undecided reach the bound,
    // never sooner because it happens to be done: what it decides reaches the
    // alignments' stand-in masks at the same push in every run, so the output
    // does not depend on how fast the detector ran.
    if (tp.planning && me_pos + 1 - tp.decided > zv_temporal_plan_ahead(tp.opt.every)) {
        if (finish_plan(tp, err, errsz) != 0) return -1;
        realign(tp);
    }
    if (!tp.planning) start_plan(tp, decide_to, &me);

    if (has_prev) {
        align_job &a = tp.aligning[me_pos % kAlignsInFlight];  // joined a push ago
        const slot &prev = at(tp, me_pos - 1);
        const cv::Mat stand_in = full_of(tp.last_mask, frame_size(me));
        me.align_mask = tp.last_mask;  // before the alignment runs: realign() reads it
        const double scale = tp.scale;
        const bool sampled = tp.opt.every > 1;
        beside(a.j, [&a, &prev, &me, stand_in, scale, sampled] {
            a.rc = align_new(stand_in, scale, sampled, prev, me, a.err, sizeof a.err);
        });
    }
    tp.pushed++;
    // A segment's first frame is known once its push returns (a detector that
    // cannot run at all fails there, at that frame).
    if (tp.planning && me_pos == 0 && finish_plan(tp, err, errsz) != 0)
        return -1;
    realign(tp);
    return 0;
}

template <typename F>
int guarded(zv_temporal *tp, char *err, size_t errsz, F &&body) {
    if (tp->failed) {
        zv_format(err, errsz, "temporal processor already failed");
        return -1;
    }
    const int rc = caught(err, errsz, body);
    if (rc != 0) tp->failed = true;
    return rc;
}

}  // namespace

zv_temporal *zv_temporal_create(const zv_temporal_hooks *hooks, const zv_temporal_options *opt,
                                char *err, size_t errsz) {
    zv_temporal_options o = opt ? *opt : zv_temporal_options{};
    auto in_range = [](int v) { return v >= 0 && v <= 32; };
    if (!hooks || !hooks->detect || !hooks->fill) {
        zv_format(err, errsz, "temporal: detect and fill hooks needed");
        return nullptr;
    }
    if (!in_range(o.before) || !in_range(o.after) || !in_range(o.reach) || o.every < 1 ||
        o.every > ZV_MAX_DETECT_EVERY || o.lag < -1 || o.lag > 32) {
        zv_format(err, errsz,
                  "temporal: window sizes must be 0..32, the detection step 1..%d, the lag -1..32",
                  ZV_MAX_DETECT_EVERY);
        return nullptr;
    }
    // OpenCV makes its matrix allocator and expression singletons on first
    // use; made here, before any worker thread starts, they are never first
    // touched by two threads at once.
    try {
        const cv::Mat warm = cv::Mat::zeros(2, 2, CV_8U) * 255;
        (void)warm;
    } catch (const cv::Exception &e) {
        zv_format(err, errsz, "temporal: %s", e.what());
        return nullptr;
    }
    zv_temporal *tp = new (std::nothrow) zv_temporal;
    if (!tp) {
        zv_format(err, errsz, "oom temporal processor");
        return nullptr;
    }
    tp->hooks = *hooks;
    tp->asked = tp->opt = o;
    return tp;
}

void zv_temporal_destroy(zv_temporal *tp) { delete tp; }

int zv_temporal_lag(const zv_temporal_options &o) {
    return o.lag >= 0 ? o.lag : o.every > 1 ? o.every - 1 : 0;
}

int zv_temporal_most_held(const zv_temporal_options &o) {
    // Cleaned `after` frames after it is settled, settled `reach` after it
    // is known, known at the next sampled detection (up to `every` and the
    // decision's lag later), kept `before` frames after it is cleaned, and
    // the frame being pushed and the one released.
    // Frames waiting out the lag are ones a detection made cleanable: they
    // take the place of those that waited on it, and add none.
    return o.before + o.after + o.reach + (o.every > 1 ? o.every + ZV_TEMPORAL_DECIDE_LAG : 0) + 2;
}

zv_temporal_options zv_temporal_fit(const zv_temporal_options &asked, int height, size_t stride) {
    return zv_temporal_fit_bytes(asked, (int64_t)stride * height);
}

bool zv_temporal_thin(const zv_temporal_options &asked, int64_t rgb_bytes, int64_t picture_bytes) {
    return asked.budget > 0 && picture_bytes > 0 &&
           zv_temporal_most_held(asked) * (rgb_bytes + picture_bytes) > asked.budget;
}

zv_temporal_window zv_temporal_fit_window(const zv_temporal_options &asked, const zv_frame &first) {
    zv_temporal_window w;
    const int64_t whole = (int64_t)zv_frame_bytes(first);
    int y0 = 0, y1 = 0;
    zv_frame_rgb_rows(first, &y0, &y1);
    const int64_t rgb = (int64_t)first.stride * (y1 - y0);
    w.thin = zv_temporal_thin(asked, rgb, whole - rgb);
    w.opt = zv_temporal_fit_bytes(asked, w.thin ? whole - rgb + rgb / ZV_THIN_RGB_SHARE : whole);
    return w;
}

zv_temporal_options zv_temporal_fit_bytes(const zv_temporal_options &asked, int64_t frame) {
    zv_temporal_options o = asked;
    if (o.budget <= 0 || frame <= 0) return o;
    const int64_t fit = o.budget / frame;
    // v brought down to `to`, but not below `least` (nor raised to it).
    auto shrink = [](int v, int64_t to, int least) {
        return (int)std::max<int64_t>(std::min<int64_t>(least, v), std::min<int64_t>(v, to));
    };
    if (zv_temporal_most_held(o) <= fit) return o;
    const int64_t others = zv_temporal_most_held(o) - o.before - o.after;
    const int side = shrink(std::min(o.before, o.after), (fit - others) / 2, ZV_TEMPORAL_MIN_SIDE);
    o.before = std::min(o.before, side);
    o.after = std::min(o.after, side);
    if (zv_temporal_most_held(o) > fit && o.every > ZV_TEMPORAL_MIN_EVERY) {
        const int64_t rest = fit - (zv_temporal_most_held(o) - o.every);
        o.every = shrink(o.every, rest, ZV_TEMPORAL_MIN_EVERY);
    }
    return o;
}

int zv_temporal_push(zv_temporal *tp, zv_frame *f, char *err, size_t errsz) {
    if (!f || !f->rgb || f->width <= 0 || f->height <= 0 || f->stride < (size_t)f->width * 3) {
        if (f) f->rgb.reset();
        zv_format(err, errsz, "temporal: bad frame");
        return -1;
    }
    int rc = guarded(tp, err, errsz, [&] { return push_frame(*tp, f, err, errsz); });
    f->rgb.reset();
    return rc;
}

int zv_temporal_finish(zv_temporal *tp, char *err, size_t errsz) {
    return guarded(tp, err, errsz, [&] { return end_segment(*tp, err, errsz); });
}

int zv_temporal_pop(zv_temporal *tp, zv_frame *out) {
    if (tp->ready.empty()) return 0;
    *out = std::move(tp->ready.front());
    tp->ready.pop_front();
    return 1;
}

int zv_temporal_held(const zv_temporal *tp) { return (int)(tp->win.size() + tp->ready.size()); }

int64_t zv_temporal_detections(const zv_temporal *tp) { return tp->detections; }

int64_t zv_temporal_held_bytes(const zv_temporal *tp) {
    int64_t n = 0;
    for (const slot &s : tp->win) {
        std::lock_guard<std::mutex> g(*s.rows_lock);  // a detection may be making its rows
        n += (int64_t)zv_frame_bytes(s.f);
    }
    for (const zv_frame &f : tp->ready) n += (int64_t)zv_frame_bytes(f);
    return n;
}

int zv_align_pair(const uint8_t *grey_prev, const uint8_t *mask_prev, const uint8_t *grey_cur,
                  const uint8_t *mask_cur, int width, int height, double h[9], char *err,
                  size_t errsz) {
    try {
        cv::Mat gp(height, width, CV_8U, const_cast<uint8_t *>(grey_prev));
        cv::Mat gc(height, width, CV_8U, const_cast<uint8_t *>(grey_cur));
        cv::Mat mp, mc;
        if (mask_prev) mp = cv::Mat(height, width, CV_8U, const_cast<uint8_t *>(mask_prev)) * 255;
        if (mask_cur) mc = cv::Mat(height, width, CV_8U, const_cast<uint8_t *>(mask_cur)) * 255;
        double s = 1.0;
        cv::Mat sp = align_grey(gp, &s), sc = align_grey(gc, &s);
        cv::Matx33d m = scale_h(align_small(sp, sc, mp, mc), s);
        for (int i = 0; i < 9; i++) h[i] = m.val[i] / m.val[8];
        return 0;
    } catch (const cv::Exception &e) {
        zv_format(err, errsz, "align: %s", e.what());
        return -1;
    }
}

// ---- the video processor over the frame core ---------------------------------------

struct zv_temporal_job {
    zv_frame_ctx ctx{};
    zv_band band{};
    zv_temporal *tp = nullptr;
    ~zv_temporal_job() { zv_temporal_destroy(tp); }
};

namespace {

int core_detect(void *user, int64_t, const uint8_t *rgb, int w, int h, size_t stride,
                zv_box *boxes, int *count, uint8_t *mask, char *err, size_t errsz) {
    const zv_temporal_job &job = *static_cast<const zv_temporal_job *>(user);
    const zv_rows rows = zv_band_rows(job.band, h);
    zv_detection d = {};
    int rc = zv_detect_frame(job.ctx, rgb, w, h, stride, rows, &d, err, errsz);
    *count = 0;
    if (rc == 0 && d.count > 0) {
        *count = std::min((int)d.count, (int)ZV_MAX_BOXES);
        memcpy(boxes, d.boxes, sizeof(zv_box) * (size_t)*count);
        rc = zv_mask_frame(job.ctx, rgb, w, h, stride, d, rows, mask, err, errsz);
    }
    zv_detection_free(&d);
    return rc;
}

int core_fill(void *user, uint8_t *rgb, int w, int h, size_t stride, const uint8_t *mask,
              char *err, size_t errsz) {
    const zv_temporal_job &job = *static_cast<const zv_temporal_job *>(user);
    return zv_fill_frame(job.ctx, rgb, w, h, stride, mask, zv_band_rows(job.band, h), err, errsz);
}

int hand_on(zv_temporal *tp, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_frame f;
    while (zv_temporal_pop(tp, &f)) {
        const int rc = out.put(out.self, std::move(f), err, errsz);
        if (rc != 0) return rc;  // -2 (cancelled) passes through as it is
    }
    return 0;
}

int job_push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_temporal *tp = static_cast<zv_temporal_job *>(self)->tp;
    zv_frame in = std::move(f);
    if (zv_temporal_push(tp, &in, err, errsz) != 0) return -1;
    return hand_on(tp, out, err, errsz);
}

// A thin window makes its frames' RGB rows from their pictures as it reads
// them. On the reader's thread: reads only the options asked for, which
// stay as they were created.
bool job_rgb_on_demand(const void *self, int64_t rgb_bytes, int64_t picture_bytes) {
    return zv_temporal_thin(static_cast<const zv_temporal_job *>(self)->tp->asked, rgb_bytes, picture_bytes);
}

// The detector alone: a frame without boxes in the band is copied, and
// carries nothing of the frames before it to those after.
int job_shows_text(void *self, const zv_frame &f, char *err, size_t errsz) {
    const zv_temporal_job &job = *static_cast<const zv_temporal_job *>(self);
    zv_detection d = {};
    const int rc = caught(err, errsz, [&] {
        return zv_detect_frame(job.ctx, f.rgb.get(), f.width, f.height, f.stride,
                               zv_band_rows(job.band, f.height), &d, err, errsz);
    });
    const bool text = d.count > 0;
    zv_detection_free(&d);
    return rc != 0 ? -1 : text ? 1 : 0;
}

int job_finish(void *self, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_temporal *tp = static_cast<zv_temporal_job *>(self)->tp;
    if (zv_temporal_finish(tp, err, errsz) != 0) return -1;
    return hand_on(tp, out, err, errsz);
}

}  // namespace

zv_temporal_job *zv_temporal_job_create(const zv_frame_ctx &ctx, const zv_band &band, char *err,
                                        size_t errsz) {
    zv_temporal_job *job = new (std::nothrow) zv_temporal_job;
    if (!job) {
        zv_format(err, errsz, "oom temporal job");
        return nullptr;
    }
    job->ctx = ctx;
    job->band = band;
    const zv_temporal_hooks hooks{core_detect, core_fill, job};
    zv_temporal_options opt;
    opt.every = ctx.opt ? ctx.opt->detect_every : ZV_DEFAULT_DETECT_EVERY;
    opt.budget = ZV_WINDOW_BUDGET;
    job->tp = zv_temporal_create(&hooks, &opt, err, errsz);
    if (!job->tp) {
        delete job;
        return nullptr;
    }
    return job;
}

void zv_temporal_job_destroy(zv_temporal_job *job) { delete job; }

zv_processor zv_temporal_processor(zv_temporal_job *job) {
    return zv_processor{job_push, job_finish, job, true, job_shows_text, job_rgb_on_demand};
}

int64_t zv_temporal_job_detections(const zv_temporal_job *job) {
    return zv_temporal_detections(job->tp);
}
