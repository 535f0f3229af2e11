// recognize.h - reading the text of detected lines with a CTC recognition network.
//
// The network takes a batch of line images (N, 3, 48, W), RGB in [-1, 1], and
// gives per column step (W / 8 of them) a probability for every class: class 0
// is the CTC blank, classes 1..K the K characters of the character list (one
// UTF-8 character a line), class K + 1 a space.
//
//   zv_charset cs = {};
//   if (zv_charset_load("models/ppocr_keys_v1.txt", &cs, err, sizeof err) != 0) ...
//   zv_line_text texts[ZV_MAX_BOXES];
//   zv_recognize_boxes(net, cs, rgb, w, h, stride, boxes, n, texts, err, sizeof err);
//   if (zv_text_confirmed(texts[i], opt.confirm_threshold)) ...   // keep box i
//
// Decoding is greedy: the most probable class of every step, repeats
// collapsed, blanks dropped; the confidence is the mean probability of the
// characters kept (0 for an empty text).
#ifndef ZV_RECOGNIZE_H
#define ZV_RECOGNIZE_H

#include <cstddef>
#include <cstdint>

#include "base.h"
#include "detect.h"
#include "model.h"

enum {
    ZV_REC_HEIGHT = 48,      // the network's input height
    ZV_REC_STEP = 8,         // input columns per output step
    ZV_REC_MAX_WIDTH = 1600, // wider lines are squeezed to this width
    ZV_REC_BATCH = 8,        // lines per network run
    ZV_MAX_TEXT = 1024,      // bytes of one line's UTF-8 text, NUL included
};

// The character list: class c's UTF-8 text is text + offset[c] (NUL-ended).
struct zv_charset {
    heap_ptr<char> text;
    heap_ptr<uint32_t> offset;
    int32_t classes;  // blank + characters + space
};

// Reads a list of one character a line (a last line without '\n' counts; a
// '\r' before '\n' is dropped). Empty lines are refused: they would shift
// every later class. 0, or -1 with the reason in err.
int zv_charset_load(const char *path, zv_charset *cs, char *err, size_t errsz);
// Class c's text: "" for the blank, " " for the space, "" out of range.
const char *zv_charset_char(const zv_charset &cs, int c);

struct zv_line_text {
    char utf8[ZV_MAX_TEXT];
    float conf;
};

// Appends `,"text":"..."` with the text escaped for JSON; the length written,
// or -1 (nothing written) when it does not fit in room bytes with its NUL.
int zv_json_text(char *dst, size_t room, const char *utf8);

// Greedy CTC decoding of steps x classes probabilities (row-major).
void zv_ctc_decode(const float *probs, int steps, int classes, const zv_charset &cs,
                   zv_line_text *out);

// Network input width of a crop of w x h pixels: height 48 with the aspect
// ratio kept, rounded up to a multiple of 8, at least 8, at most the cap.
int zv_rec_width(int w, int h);
// The box grown by a share of its height on each side (the detector's boxes
// hug the glyph cores), clipped to the frame.
zv_box zv_rec_crop_box(const zv_box &b, int width, int height);

// Reads the text of each box of a frame (boxes in frame pixels). Lines are
// run in batches of similar width, each padded to its widest. 0, or -1.
int zv_recognize_boxes(const zv_net &net, const zv_charset &cs, const uint8_t *rgb, int width,
                       int height, size_t stride, const zv_box *boxes, int count, zv_line_text *out,
                       char *err, size_t errsz);

// Reads the boxes of d that meet the rows (the others keep an empty text);
// when `drop`, keeps only the confirmed ones of those and every box outside
// the rows (in their order), and clears the probability map under the dropped
// ones outside the kept ones, so no mask built from the map brings them back.
// texts[i] is the text of box i as d holds it afterwards. 0, or -1 (d unchanged).
int zv_confirm_detection(const zv_net &net, const zv_charset &cs, const uint8_t *rgb, int width,
                         int height, size_t stride, const zv_rows &rows, float min_conf, bool drop,
                         zv_detection *d, zv_line_text *texts, char *err, size_t errsz);

// True when the text reaches the confidence and holds at least one letter,
// digit or CJK character (punctuation and symbols alone do not count).
bool zv_text_confirmed(const zv_line_text &t, float min_conf);
// True when the UTF-8 text holds a letter, digit or CJK character.
bool zv_text_has_word_char(const char *utf8);

#endif  // ZV_RECOGNIZE_H
