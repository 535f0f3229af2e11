// planar.h - interleaved RGB8 to the planar float tensors of the networks in
// one pass, each byte looked up in a table of its 256 values.
//
// The table is made by cv::Mat::convertTo (and an optional cap by cv::min)
// on the bytes 0..255, so a tensor holds exactly what converting the split
// planes would give, without the split planes and the extra passes.
#ifndef ZV_PLANAR_H
#define ZV_PLANAR_H

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

struct zv_byte_table {
    float v[256];
};

// v[b] = b * scale + shift as convertTo computes it, then at most `cap`.
// Throws what OpenCV throws.
inline zv_byte_table zv_byte_table_of(double scale, double shift, double cap) {
    zv_byte_table t;
    cv::Mat bytes(1, 256, CV_8UC1);
    for (int b = 0; b < 256; b++) bytes.at<uint8_t>(0, b) = (uint8_t)b;
    cv::Mat out(1, 256, CV_32FC1, t.v);
    bytes.convertTo(out, CV_32F, scale, shift);
    cv::min(out, cap, out);
    return t;
}

// The w x h RGB8 image (row stride in bytes) to three planes of `plane`
// floats each, rows packed w floats apart.
inline void zv_planar_from_rgb(const uint8_t *rgb, size_t stride, int w, int h,
                               const zv_byte_table &t, float *planes, size_t plane) {
    float *p0 = planes, *p1 = planes + plane, *p2 = planes + 2 * plane;
    for (int y = 0; y < h; y++) {
        const uint8_t *s = rgb + (size_t)y * stride;
        const size_t o = (size_t)y * w;
        for (int x = 0; x < w; x++) {
            p0[o + x] = t.v[s[3 * x]];
            p1[o + x] = t.v[s[3 * x + 1]];
            p2[o + x] = t.v[s[3 * x + 2]];
        }
    }
}

#endif  // ZV_PLANAR_H
