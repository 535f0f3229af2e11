// recognize.cpp - line crops -> recognition network -> greedy CTC text.
//
// Crops are resized with OpenCV (area averaging when shrinking, bilinear when
// enlarging) straight from the caller's frame; nothing here throws past the
// functions declared in recognize.h.
#include "recognize.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <exception>


#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// An array rather than a pointer, so sizeof counts the space and its terminator, the 2 bytes
// zv_charset_load copies.
const char k_space[] = " ";
// Each side of a box grows by this share of its height before it is read.
// Boxes come grown back from the detector's cores (by about 0.75 of a core's
// height a side); the recogniser reads the spaces between words best with a
// total margin of 0.4 to 1.5 core heights (measured on 720p and 1080p
// subtitles), so a little more is added: about 1.1 core heights in all.
const float k_grow = 0.15f;

// One UTF-8 code point from s (advanced); malformed bytes read as U+FFFD.
uint32_t next_codepoint(const char *&s) {
    // The lead byte tells how many continuation bytes follow, and a continuation byte in this
    // place is malformed. The caller must stop at the terminator, since this byte is consumed
    // whatever it is.
    const unsigned char c = (unsigned char)*s++;
    if (c < 0x80) return c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for 1, 2 or 3 following bytes.
    // For C3 A9, 3 is kept, then (3 << 6) | 0x29 gives U+00E9.
    uint32_t cp = c & (0x3F >> more);
    for (int i = 0; i < more; i++) {
        const unsigned char d = (unsigned char)*s;
        // The offending byte is left unread, so it starts the next code point. This also keeps a
        // sequence cut short by the end of the string from running past the terminator.
        if ((d & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (d & 0x3F);
        s++;
    }
    return cp;
}

// Tells letters and digits from punctuation and symbols. Or-ing 0x20 folds ASCII capitals onto
// small letters. U+FFFD lies in none of the ranges, so malformed text never counts as a word.
bool word_codepoint(uint32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return (c >= 0x00C0 && c <= 0x024F && c != 0xD7 && c != 0xF7) ||  // Latin letters
           (c >= 0x0370 && c <= 0x052F) ||                            // Greek, Cyrillic
           (c >= 0x3040 && c <= 0x30FF) ||                            // kana
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||  // CJK
           (c >= 0xAC00 && c <= 0xD7AF) ||                            // Hangul
           (c >= 0xFF10 && c <= 0xFF19) || (c >= 0xFF21 && c <= 0xFF3A) ||
           (c >= 0xFF41 && c <= 0xFF5A);                              // full-width
}

// Writes the crop of box b, resized to tw x 48, into one planar tensor slot
// of width tensor_w (the slot is zero beyond tw: the padding reads as grey).
void fill_slot(const cv::Mat &frame, const zv_box &b, int tw, int tensor_w, float *slot) {
    // A view into the frame, not a copy. The box must be non-empty and lie inside the frame or
    // OpenCV throws, which zv_rec_crop_box and the filter in zv_recognize_boxes prevent.
    const cv::Mat crop = frame(cv::Rect(b.x, b.y, b.w, b.h));
    const int interp = (b.h > ZV_REC_HEIGHT) ? cv::INTER_AREA : cv::INTER_LINEAR;
    cv::Mat line;
    cv::resize(crop, line, cv::Size(tw, ZV_REC_HEIGHT), 0, 0, interp);
    // The planes are spaced by the batch's width, not by this crop's own tw, because all slots of
    // a tensor share one shape.
    const size_t plane = (size_t)ZV_REC_HEIGHT * tensor_w;
    std::fill(slot, slot + 3 * plane, 0.0f);
    for (int y = 0; y < ZV_REC_HEIGHT; y++) {
        const uint8_t *p = line.ptr<uint8_t>(y);
        for (int x = 0; x < tw; x++)
            for (int c = 0; c < 3; c++)
                slot[c * plane + (size_t)y * tensor_w + x] = p[3 * x + c] / 127.5f - 1.0f;
    }
}

// Runs one batch of boxes (indices order[0..n)) padded to the widest.
int run_batch(const zv_net &net, const zv_charset &cs, const cv::Mat &frame, const zv_box *crops,
              const int *order, int n, zv_line_text *out, char *err, size_t errsz) {
    // Every crop keeps its own width inside its slot; only the tensor takes the widest one.
    int tensor_w = ZV_REC_STEP;
    for (int i = 0; i < n; i++)
        tensor_w = std::max(tensor_w, zv_rec_width(crops[order[i]].w, crops[order[i]].h));
    const size_t slot = (size_t)3 * ZV_REC_HEIGHT * tensor_w;
    const int steps = tensor_w / ZV_REC_STEP;
    // The network gives one row of class scores per ZV_REC_STEP columns. The same number serves as
    // the buffer's capacity, so a larger output makes the run fail instead of overflowing.
    const size_t out_count = (size_t)n * steps * cs.classes;
    heap_ptr<float> in = heap_alloc<float>(slot * n);
    heap_ptr<float> prob = heap_alloc<float>(out_count);
    if (!in || !prob) {
        zv_format(err, errsz, "oom");
        return -1;
    }
    for (int i = 0; i < n; i++) {
        const zv_box &b = crops[order[i]];
        fill_slot(frame, b, zv_rec_width(b.w, b.h), tensor_w, in.get() + slot * i);
    }
    const tensor_shape in_shape{{n, 3, ZV_REC_HEIGHT, tensor_w}};
    // The output is (n, steps, classes); a rank-3 shape is kept as preset.
    tensor_shape out_shape{{n, steps, cs.classes, 1}};
    const float *inputs[1] = {in.get()};
    float *outputs[1] = {prob.get()};
    char msg[512] = {0};
    if (zv_net_run(net, inputs, &in_shape, 1, outputs, &out_shape, &out_count, 1, msg,
                        sizeof msg) != 0) {
        zv_format(err, errsz, "recognizer: %s", msg);
        return -1;
    }
    // Each line has its own block of steps * classes scores. Going through order[i] puts the text
    // back at the index of its box.
    for (int i = 0; i < n; i++)
        zv_ctc_decode(prob.get() + (size_t)i * steps * cs.classes, steps, cs.classes, cs,
                      &out[order[i]]);
    return 0;
}

}  // namespace

// Turns the file into one block of terminated strings plus an offset for each class. Class 0 is
// the blank, line k of the file is class k, and the last class is the space. *cs is emptied first
// and filled only at the end, so a failure leaves it empty.
int zv_charset_load(const char *path, zv_charset *cs, char *err, size_t errsz) {
    *cs = zv_charset{};
    FILE *f = fopen(path, "rb");
    if (!f) {
        zv_format(err, errsz, "cannot open character list %s", path);
        return -1;
    }
    // From here on every return closes the file.
    std::unique_ptr<FILE, int (*)(FILE *)> file(f, fclose);
    if (fseek(f, 0, SEEK_END) != 0) return zv_format(err, errsz, "cannot read %s", path), -1;
    const long size = ftell(f);
    // ftell reports failure as -1, which the lower bound catches too.
    if (size <= 0 || size > (64L << 20)) {
        zv_format(err, errsz, "character list %s is empty or too large", path);
        return -1;
    }
    rewind(f);
    // Room for the blank "" in front and the space " " behind.
    heap_ptr<char> text = heap_alloc<char>((size_t)size + 4);
    // For the file "a", newline, "b", the size is 3 and 7 bytes are needed: the blank's
    // terminator, two bytes each for "a" and "b", and two for the space.
    if (!text) return zv_format(err, errsz, "oom"), -1;
    char *t = text.get();
    t[0] = 0;
    if (fread(t + 1, 1, (size_t)size, f) != (size_t)size)
        return zv_format(err, errsz, "cannot read %s", path), -1;
    size_t end = 1 + (size_t)size;
    // Ending the last line as well lets the loops below treat every line alike.
    if (t[end - 1] != '\n') t[end++] = '\n';

    int lines = 0;
    for (size_t i = 1; i < end; i++) lines += t[i] == '\n';
    // One entry per line, plus one for the blank and one for the space.
    heap_ptr<uint32_t> offset = heap_alloc<uint32_t>((size_t)lines + 2);
    if (!offset) return zv_format(err, errsz, "oom"), -1;
    uint32_t *o = offset.get();
    o[0] = 0;
    int c = 1;
    size_t start = 1;
    for (size_t i = 1; i < end; i++) {
        if (t[i] != '\n') continue;
        // A carriage return before the newline is left out of the character. A line holding
        // nothing else counts as empty.
        size_t stop = i;
        if (stop > start && t[stop - 1] == '\r') stop--;
        if (stop == start) {
            // An empty line is an error, not skipped, because skipping it would shift every later
            // class by one. c is the class being filled, which is also the line number counted
            // from 1.
            zv_format(err, errsz, "character list %s: line %d is empty", path, c);
            return -1;
        }
        t[stop] = 0;
        o[c++] = (uint32_t)start;
        start = i + 1;
    }
    memcpy(t + end, k_space, sizeof k_space);
    o[c++] = (uint32_t)end;
    cs->text = std::move(text);
    cs->offset = std::move(offset);
    cs->classes = c;
    return 0;
}

// Appends a text member to a JSON object under construction, so it starts with a comma and leaves
// the object open. Returns the length without the terminator, or -1 when it does not fit; dst may
// then hold an unterminated part. The text a"b gives 14 characters and needs a room of 15.
int zv_json_text(char *dst, size_t room, const char *utf8) {
    static const char head[] = ",\"text\":\"";
    size_t n = 0;
    auto put = [&](const char *s, size_t len) {
        // The strict comparison keeps one byte for the terminator. n grows even when the piece is
        // not written, so nothing later can slip in behind a gap and the final check sees the full
        // length.
        if (n + len < room) memcpy(dst + n, s, len);
        n += len;
    };
    put(head, sizeof head - 1);
    for (const unsigned char *p = (const unsigned char *)utf8; *p; p++) {
        char esc[8];
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\', esc[1] = (char)*p;
            put(esc, 2);
        } else if (*p < 0x20) {
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            put(esc, 6);
        } else {
            put((const char *)p, 1);
        }
    }
    put("\"", 1);
    if (n >= room) return -1;
    dst[n] = 0;
    return (int)n;
}

// The result points into the charset's own block and stays valid only as long as that does. The
// blank and classes out of range give an empty string.
const char *zv_charset_char(const zv_charset &cs, int c) {
    if (c <= 0 || c >= cs.classes) return "";
    return cs.text.get() + cs.offset.get()[c];
}

// Takes the best class of each step, joins repeats and skips blanks. Best classes 0, 5, 5, 0, 5
// give character 5 twice, because the blank between them resets prev. If the two kept steps score
// 0.9 and 0.7, conf is 0.8; the repeated step adds nothing.
void zv_ctc_decode(const float *probs, int steps, int classes, const zv_charset &cs,
                   zv_line_text *out) {
    size_t len = 0;
    double sum = 0.0;
    int kept = 0, prev = -1;
    for (int t = 0; t < steps; t++) {
        const float *p = probs + (size_t)t * classes;
        const int best = (int)(std::max_element(p, p + classes) - p);
        if (best != 0 && best != prev) {
            const char *ch = zv_charset_char(cs, best);
            const size_t n = strlen(ch);
            // A character that does not fit with its terminator is left out whole, so UTF-8 is
            // never cut in the middle, and it does not count towards conf.
            if (len + n < sizeof out->utf8) {
                memcpy(out->utf8 + len, ch, n);
                len += n;
                sum += p[best];
                kept++;
            }
        }
        prev = best;
    }
    // The space class at either end is margin, not text.
    size_t start = 0;
    while (start < len && out->utf8[start] == ' ') start++;
    while (len > start && out->utf8[len - 1] == ' ') len--;
    // Source and destination overlap when leading spaces were cut, hence memmove.
    memmove(out->utf8, out->utf8 + start, len - start);
    out->utf8[len - start] = 0;
    out->conf = kept ? (float)(sum / kept) : 0.0f;
}

// Gives the width a crop has once scaled to ZV_REC_HEIGHT, rounded up to a whole number of steps
// and limited to ZV_REC_MAX_WIDTH. A crop beyond the limit is squeezed sideways by fill_slot, not
// cut. Batching and filling both call this, so they agree on each width.
int zv_rec_width(int w, int h) {
    if (w <= 0 || h <= 0) return ZV_REC_STEP;
    const double scaled = (double)w * ZV_REC_HEIGHT / h;
    int tw = ((int)std::ceil(scaled) + ZV_REC_STEP - 1) / ZV_REC_STEP * ZV_REC_STEP;
    return std::min(std::max(tw, (int)ZV_REC_STEP), (int)ZV_REC_MAX_WIDTH);
}

// Adds the margin and clips to the image. A box at 2, 100 of 200 x 40 in a 1280 x 720 image grows
// by 6 a side and becomes 0, 94 of 208 x 52, the left side being clipped. A box wholly outside
// gets a width or height of 0.
zv_box zv_rec_crop_box(const zv_box &b, int width, int height) {
    const int g = (int)(b.h * k_grow + 0.5f);
    const int x0 = std::max(0, b.x - g), y0 = std::max(0, b.y - g);
    const int x1 = std::min(width, b.x + b.w + g), y1 = std::min(height, b.y + b.h + g);
    return zv_box{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0), b.conf};
}

// out[i] receives the text of boxes[i], whatever order the batches run in. If a batch fails, the
// texts of earlier batches are already written.
int zv_recognize_boxes(const zv_net &net, const zv_charset &cs, const uint8_t *rgb, int width,
                       int height, size_t stride, const zv_box *boxes, int count, zv_line_text *out,
                       char *err, size_t errsz) {
    if (count <= 0) return 0;
    // The local arrays hold ZV_MAX_BOXES entries. A charset that was never loaded has too few
    // classes and is refused here as well.
    if (count > ZV_MAX_BOXES || cs.classes < 2) {
        zv_format(err, errsz, "recognizer: bad arguments");
        return -1;
    }
    try {
        const cv::Mat frame(height, width, CV_8UC3, const_cast<uint8_t *>(rgb), stride);
        zv_box crops[ZV_MAX_BOXES];
        int order[ZV_MAX_BOXES];
        int n = 0;
        for (int i = 0; i < count; i++) {
            // Each text is reset before anything runs, so a box with an empty crop, which joins no
            // batch, still gets a defined result.
            out[i] = zv_line_text{};
            crops[i] = zv_rec_crop_box(boxes[i], width, height);
            if (crops[i].w > 0 && crops[i].h > 0) order[n++] = i;
        }
        // Similar widths share a batch, so little of it is padding.
        std::sort(order, order + n, [&](int a, int b) {
            return zv_rec_width(crops[a].w, crops[a].h) < zv_rec_width(crops[b].w, crops[b].h);
        });
        for (int i = 0; i < n; i += ZV_REC_BATCH) {
            const int m = std::min((int)ZV_REC_BATCH, n - i);
            if (run_batch(net, cs, frame, crops, order + i, m, out, err, errsz) != 0) return -1;
        }
        return 0;
    } catch (const std::exception &e) {
        zv_format(err, errsz, "recognizer: %s", e.what());
        return -1;
    }
}

namespace {

// Map cells [c0, c1) x [r0, r1) under a box of the image.
void box_cells(const zv_box &b, const zv_detection &d, int width, int height, int *c0, int *c1,
               int *r0, int *r1) {
    *c0 = (int)((int64_t)b.x * d.map_w / width);
    *r0 = (int)((int64_t)b.y * d.map_h / height);
    *c1 = std::min(d.map_w, (int)(((int64_t)(b.x + b.w) * d.map_w + width - 1) / width));
    *r1 = std::min(d.map_h, (int)(((int64_t)(b.y + b.h) * d.map_h + height - 1) / height));
}

// Zeroes the map under the dropped boxes, except for cells that a kept box also covers. d->boxes
// and d->count must already hold only the kept boxes.
void clear_dropped(zv_detection *d, const zv_box *dropped, int n_dropped, int width, int height) {
    if (!d->prob) return;
    for (int k = 0; k < n_dropped; k++) {
        int c0, c1, r0, r1;
        // Starts round down and ends round up, so partly covered cells count. With a map 320 wide
        // for an image of 1280, a box from x 10 to 30 covers cells 2 to 7.
        box_cells(dropped[k], *d, width, height, &c0, &c1, &r0, &r1);
        for (int r = r0; r < r1; r++) {
            for (int c = c0; c < c1; c++) {
                bool in_kept = false;
                for (int i = 0; i < d->count && !in_kept; i++) {
                    int k0, k1, q0, q1;
                    box_cells(d->boxes[i], *d, width, height, &k0, &k1, &q0, &q1);
                    in_kept = c >= k0 && c < k1 && r >= q0 && r < q1;
                }
                if (!in_kept) d->prob[(size_t)r * d->map_w + c] = 0.0f;
            }
        }
    }
}

}  // namespace

// Reads the boxes that meet rows and, when drop is set, removes those whose text is not confirmed.
// Boxes outside rows are kept unread. texts runs parallel to d->boxes, before and after the
// removal. d->count must not exceed ZV_MAX_BOXES. If reading fails, *d is unchanged.
int zv_confirm_detection(const zv_net &net, const zv_charset &cs, const uint8_t *rgb, int width,
                         int height, size_t stride, const zv_rows &rows, float min_conf, bool drop,
                         zv_detection *d, zv_line_text *texts, char *err, size_t errsz) {
    zv_box read[ZV_MAX_BOXES];
    int where[ZV_MAX_BOXES];
    int n_read = 0;
    for (int i = 0; i < d->count; i++) {
        texts[i] = zv_line_text{};
        if (zv_rows_meet(rows, d->boxes[i].y, d->boxes[i].y + d->boxes[i].h)) {
            where[n_read] = i;
            read[n_read++] = d->boxes[i];
        }
    }
    // At least one entry is requested, so a null result can only mean that memory ran out, even
    // with no box to read.
    heap_ptr<zv_line_text> got = heap_alloc<zv_line_text>(n_read ? n_read : 1);
    if (!got) {
        zv_format(err, errsz, "oom");
        return -1;
    }
    if (zv_recognize_boxes(net, cs, rgb, width, height, stride, read, n_read, got.get(), err,
                           errsz) != 0)
        return -1;
    bool outside[ZV_MAX_BOXES];
    for (int i = 0; i < d->count; i++) outside[i] = true;
    for (int k = 0; k < n_read; k++) {
        // where leads from the k-th box read back to its index in d->boxes.
        texts[where[k]] = got.get()[k];
        outside[where[k]] = false;
    }
    if (!drop) return 0;
    zv_box dropped[ZV_MAX_BOXES];
    int n_dropped = 0, kept = 0;
    for (int i = 0; i < d->count; i++) {
        if (outside[i] || zv_text_confirmed(texts[i], min_conf)) {
            // Compacts in place. kept never passes i, so no entry is overwritten before it has
            // been looked at.
            d->boxes[kept] = d->boxes[i];
            if (kept != i) texts[kept] = texts[i];
            kept++;
        } else {
            dropped[n_dropped++] = d->boxes[i];
        }
    }
    // The count has to shrink before the map is cleared, because clear_dropped spares the cells of
    // every box still listed. Only the first d->count texts belong to boxes afterwards.
    d->count = kept;
    clear_dropped(d, dropped, n_dropped, width, height);
    return 0;
}

bool zv_text_has_word_char(const char *s) {
    // next_codepoint moves s forward by at least one byte, so the loop ends at the terminator.
    while (*s)
        if (word_codepoint(next_codepoint(s))) return true;
    return false;
}

bool zv_text_confirmed(const zv_line_text &t, float min_conf) {
    // A confident reading of punctuation alone, such as "--", is still refused. A confidence equal
    // to min_conf passes.
    return t.conf >= min_conf && zv_text_has_word_char(t.utf8);
}
