// subtitles.cpp - cue grouping over sampled frame reads, the frame window of
// the subtitle sink, line joining and the SRT / WebVTT writers.
//
// Strings and vectors may throw std::bad_alloc; the sink and the writer catch
// it and report "oom", the pure grouping functions leave that to their caller.
#include "subtitles.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

namespace {

// Code points of s with whitespace runs made one space and the ends trimmed.
std::vector<uint32_t> normalised_codepoints(const std::string &s) {
    std::vector<uint32_t> out;
    bool space = false;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        // The lead byte tells the length of the sequence. A stray continuation byte (0x80 to 0xBF)
        // falls through to 1 and stands for itself, so malformed text still yields code points.
        int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A sequence cut off by the end of the string is taken as single bytes, otherwise the loop
        // below would read past the end.
        if (i + n > s.size()) n = 1;
        // 0x7F >> n keeps the payload bits of the lead byte: for E4 B8 AD, n is 3, E4 & 0x0F gives
        // 4, and the two following bytes make it 0x4E2D.
        uint32_t cp = n == 1 ? c : (uint32_t)(c & (0x7F >> n));
        for (int k = 1; k < n; k++) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
        i += n;
        if (cp == ' ' || cp == '\n' || cp == '\t' || cp == '\r') {
            // Whitespace is only remembered here and written when the next visible character
            // comes, so a trailing run is never written, and a leading one is forgotten because
            // out is still empty.
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(cp);
    }
    return out;
}

// Levenshtein distance in a single row: after pass i, row[j] is the distance between the first i
// code points of a and the first j of b.
size_t edit_distance(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // diag carries the previous pass's row[j - 1], which the single row has already
        // overwritten by the time column j needs it.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t up = row[j];
            // The three choices are dropping a code point of a, inserting one of b, and pairing
            // the two, which costs 1 only when they differ.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// A run of neighbouring reads with alike texts: frames [first, next run's first).
struct run {
    // Both ends are inclusive, so a run's length is last - first + 1.
    int64_t first, last;
    // Pointers into the track's reads, valid only while that vector is left unchanged.
    std::vector<const std::string *> texts;
};

// Counts every text against all others of the run, which must hold at least one. The strict
// comparison lets the earliest text win a tie.
const std::string &most_frequent(const run &r) {
    const std::string *best = r.texts.front();
    size_t best_n = 0;
    for (const std::string *t : r.texts) {
        size_t n = 0;
        for (const std::string *u : r.texts) n += *u == *t;
        if (n > best_n) best = t, best_n = n;
    }
    return *best;
}

// Each read is compared with the one just before it, not with the start of the run, so a text may
// change gradually within one run. Reads must be in frame order. With "A" at 0 and 5, "B" at 6 and
// 10 frames, the runs are 0 to 5 and 6 to 9.
std::vector<run> runs_of(const std::vector<zv_read> &reads, int64_t frame_count) {
    std::vector<run> runs;
    for (size_t i = 0; i < reads.size(); i++) {
        if (reads[i].frame >= frame_count) break;
        if (runs.empty() || !zv_same_text(reads[i - 1].text, reads[i].text)) {
            if (!runs.empty()) runs.back().last = reads[i].frame - 1;
            // A new run provisionally lasts to the end of the video; the next run, if one follows,
            // shortens it.
            runs.push_back(run{reads[i].frame, frame_count - 1, {}});
        }
        runs.back().texts.push_back(&reads[i].text);
    }
    return runs;
}

// A short run between two runs of alike text is a recognition slip: one run.
void join_slips(std::vector<run> &runs) {
    for (size_t i = 1; i + 1 < runs.size();) {
        run &mid = runs[i];
        // Runs "A" 0 to 4, "B" 5 to 5 and "A" 6 to 9 become a single run 0 to 9. The texts of all
        // three are kept, so the slip still has its vote in most_frequent.
        if (mid.last - mid.first + 1 <= ZV_SLIP_FRAMES &&
            zv_same_text(most_frequent(runs[i - 1]), most_frequent(runs[i + 1]))) {
            run &prev = runs[i - 1];
            prev.last = runs[i + 1].last;
            prev.texts.insert(prev.texts.end(), mid.texts.begin(), mid.texts.end());
            prev.texts.insert(prev.texts.end(), runs[i + 1].texts.begin(), runs[i + 1].texts.end());
            // i stays put after the erase: the run that moves into its place is tested next,
            // against the run just enlarged.
            runs.erase(runs.begin() + (long)i, runs.begin() + (long)i + 2);
        } else {
            i++;
        }
    }
}

// Negative times are written as zero. 3723004 ms gives 01:02:03,004; the hours take more digits
// when they pass 99.
void append_time(std::string &out, int64_t ms, char sep) {
    if (ms < 0) ms = 0;
    char buf[48];
    snprintf(buf, sizeof buf, "%02" PRId64 ":%02d:%02d%c%03d", ms / 3600000,
             (int)(ms / 60000 % 60), (int)(ms / 1000 % 60), sep, (int)(ms % 1000));
    out += buf;
}

void append_vtt_text(std::string &out, const std::string &text) {
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
}

}  // namespace

// "abcd" and "abed" differ in one of four code points, giving 0.25. Texts of whitespace alone
// normalise to nothing, hence the guard against dividing by zero.
double zv_text_distance(const std::string &a, const std::string &b) {
    const std::vector<uint32_t> ca = normalised_codepoints(a), cb = normalised_codepoints(b);
    const size_t longer = std::max(ca.size(), cb.size());
    return longer ? (double)edit_distance(ca, cb) / (double)longer : 0.0;
}

bool zv_same_text(const std::string &a, const std::string &b) {
    // Emptiness is decided on the raw strings, so a blank read is never alike to one with text,
    // and a cue always ends at it.
    if (a.empty() || b.empty()) return a.empty() == b.empty();
    // Equal strings skip the quadratic distance. For ten code points, three changes are still
    // alike and four are not.
    return a == b || zv_text_distance(a, b) <= ZV_SAME_TEXT;
}

int zv_sample_step(double fps) {
    // Written as a negation so that NaN also ends up here.
    if (!(fps > 0.0)) return 1;
    // 25 fps gives 5 and 30 gives 6; 2 fps rounds to 0 and is raised to 1, while 120 fps would
    // give 24 and is held at 12.
    return std::clamp((int)std::lround(fps / 5.0), 1, (int)ZV_MAX_SAMPLE_STEP);
}

void zv_track_add(zv_cue_track &t, int64_t frame, std::string text, std::vector<zv_box> boxes) {
    // The binary search relies on reads being sorted by frame, and inserting at the position found
    // keeps them so.
    auto it = std::lower_bound(t.reads.begin(), t.reads.end(), frame,
                               [](const zv_read &r, int64_t f) { return r.frame < f; });
    if (it != t.reads.end() && it->frame == frame) return;
    const size_t at = (size_t)(it - t.reads.begin());
    t.reads.insert(it, zv_read{frame, std::move(text), std::move(boxes)});
    // A read inserted before the settled index moves the index back to it. The midpoint that
    // zv_track_wanted asks for goes in just after the index, so the index stays and the left half
    // is examined next.
    if (at < t.settled) t.settled = at;
}

bool zv_track_wanted(zv_cue_track &t, int64_t *frame, size_t *before, size_t *after) {
    // The index is kept in the track, so pairs already passed are not compared again on later
    // calls. It stops at a wanted pair, which is returned again until a read is added.
    for (; t.settled + 1 < t.reads.size(); t.settled++) {
        const zv_read &a = t.reads[t.settled], &b = t.reads[t.settled + 1];
        // A gap of at least 2 puts the midpoint strictly between the two reads. With "A" at 0 and
        // "B" at 8, frame 4 is wanted; if it reads "A", frame 6 comes next, until the change lies
        // between adjacent frames.
        if (b.frame - a.frame > 1 && !zv_same_text(a.text, b.text)) {
            *frame = a.frame + (b.frame - a.frame) / 2;
            if (before) *before = t.settled;
            if (after) *after = t.settled + 1;
            return true;
        }
    }
    return false;
}

std::vector<zv_cue> zv_track_cues(const zv_cue_track &t, int64_t frame_count) {
    std::vector<run> runs = runs_of(t.reads, frame_count);
    // Slips are joined before the length test: "A" for two frames, a one-frame slip and "A" for
    // two more make a cue of five, whereas each part alone would be dropped.
    join_slips(runs);
    std::vector<zv_cue> cues;
    for (const run &r : runs) {
        const std::string &text = most_frequent(r);
        // Blank runs separate cues but are not cues themselves.
        if (text.empty() || r.last - r.first + 1 < ZV_MIN_CUE_FRAMES) continue;
        cues.push_back(zv_cue{r.first, r.last, text});
    }
    return cues;
}

// ---- the sink ---------------------------------------------------------------------

namespace {

// The window is a ring with one slot per frame number modulo step, so a slot holds the asked frame
// only while that frame is among the last step pushed.
const uint8_t *window_frame(const zv_subtitle_sink *s, int64_t frame) {
    return s->window[(size_t)(frame % s->step)].get();
}

int read_frame(zv_subtitle_sink *s, int64_t frame, char *err, size_t errsz) {
    std::string text;
    std::vector<zv_box> boxes;
    // Window rows are packed, so the stride is width * 3. The boxes come back in band coordinates,
    // which read_at later needs for the same kind of image.
    if (s->reader.read(s->reader.user, window_frame(s, frame), s->width, s->band_rows,
                       s->width * 3, &text, &boxes, err, errsz) != 0)
        return -1;
    zv_track_add(s->track, frame, std::move(text), std::move(boxes));
    return 0;
}

// A frame between reads a and b that shows one of them: its text read again
// at that read's boxes matches. Between a blank read and a cue, a frame that
// does not show the cue is blank. 1 when decided (and added), 0 when not.
int check_frame(zv_subtitle_sink *s, int64_t frame, size_t ia, size_t ib, char *err,
                size_t errsz) {
    if (!s->reader.read_at) return 0;
    // Copies, because adding a read can reallocate the vector and shift its elements.
    const zv_read a = s->track.reads[ia], b = s->track.reads[ib];
    // The earlier read is tried first, so a frame alike to both is given to it.
    for (const zv_read *c : {&a, &b}) {
        if (c->text.empty()) continue;
        std::string text;
        if (s->reader.read_at(s->reader.user, window_frame(s, frame), s->width, s->band_rows,
                              s->width * 3, c->boxes, &text, err, errsz) != 0)
            return -1;
        if (zv_same_text(text, c->text)) {
            // The neighbour's own text is stored rather than the fresh reading, so the two are
            // identical and the pair between them needs no further frames.
            zv_track_add(s->track, frame, c->text, c->boxes);
            return 1;
        }
    }
    // With text on both sides and no match, the frame may show a third text or nothing, which only
    // a full read can tell.
    if (!a.text.empty() && !b.text.empty()) return 0;
    // The reads of a wanted pair differ, so exactly one of them is blank here.
    zv_track_add(s->track, frame, std::string(), {});
    return 1;
}

// Reads the frames the track wants; they all lie in the window.
int resolve(zv_subtitle_sink *s, int64_t newest, char *err, size_t errsz) {
    int64_t f = 0;
    size_t ia = 0, ib = 0;
    // Each pass adds a read strictly inside an unlike pair, so the gaps shrink and the loop ends.
    // A gap of 8 with a single change takes three passes.
    while (zv_track_wanted(s->track, &f, &ia, &ib)) {
        // The window reaches from newest - step + 1 to newest. With step 5 and newest 10 it holds
        // 6 to 10, and the frames between the samples 5 and 10 are all there.
        if (f <= newest - s->step || f > newest) {
            zv_format(err, errsz, "subtitles: frame %" PRId64 " left the window", f);
            return -1;
        }
        const int decided = check_frame(s, f, ia, ib, err, errsz);
        if (decided < 0) return -1;
        if (!decided && read_frame(s, f, err, errsz) != 0) return -1;
    }
    return 0;
}

}  // namespace

int zv_sink_open(zv_subtitle_sink *s, int width, int height, int band_y0, int band_y1, int step,
                 const zv_line_reader &reader, char *err, size_t errsz) {
    if (band_y0 == 0 && band_y1 == 0) band_y1 = height;
    // The arguments are checked before *s is touched, so a refused call leaves the sink as it was.
    if (width <= 0 || height <= 0 || band_y0 < 0 || band_y1 > height || band_y0 >= band_y1 ||
        step < 1 || !reader.read) {
        zv_format(err, errsz, "subtitles: bad frame size, band or step");
        return -1;
    }
    try {
        *s = zv_subtitle_sink{};
        s->reader = reader;
        s->width = width;
        s->band_y0 = band_y0;
        s->band_rows = band_y1 - band_y0;
        s->step = step;
        for (int i = 0; i < step; i++) {
            s->window.push_back(heap_alloc<uint8_t>((size_t)width * 3 * s->band_rows));
            // A failed allocation joins the path of the vector exceptions, where the half-filled
            // sink is reset.
            if (!s->window.back()) throw std::bad_alloc();
        }
        return 0;
    } catch (const std::bad_alloc &) {
        *s = zv_subtitle_sink{};
        zv_format(err, errsz, "oom");
        return -1;
    }
}

int zv_sink_push(zv_subtitle_sink *s, const uint8_t *rgb, int stride, int64_t time_ms, char *err,
                 size_t errsz) {
    try {
        // The number of times stored so far is the index of this frame, so times_ms and the window
        // slots stay in step.
        const int64_t frame = (int64_t)s->times_ms.size();
        s->times_ms.push_back(time_ms);
        uint8_t *dst = s->window[(size_t)(frame % s->step)].get();
        const size_t row = (size_t)s->width * 3;
        // Rows are copied one at a time because the caller's stride may be wider than a packed
        // row.
        for (int y = 0; y < s->band_rows; y++)
            memcpy(dst + row * y, rgb + (size_t)stride * (s->band_y0 + y), row);
        // Frames between samples are only stored. With step 5, frames 0, 5 and 10 are read at
        // once.
        if (frame % s->step != 0) return 0;
        if (read_frame(s, frame, err, errsz) != 0) return -1;
        // Every change up to this sample must be pinned down now, since the next pushes overwrite
        // the window.
        return resolve(s, frame, err, errsz);
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom");
        return -1;
    }
}

int zv_sink_finish(zv_subtitle_sink *s, int64_t frame_ms, std::vector<zv_timed_cue> *cues,
                   char *err, size_t errsz) {
    try {
        cues->clear();
        const int64_t n = (int64_t)s->times_ms.size();
        if (n == 0) return 0;
        // The last frame closes the last cue exactly.
        if ((n - 1) % s->step != 0) {
            if (read_frame(s, n - 1, err, errsz) != 0 || resolve(s, n - 1, err, errsz) != 0)
                return -1;
        }
        for (zv_cue &c : zv_track_cues(s->track, n)) {
            // A cue ends when the next frame appears, which follows uneven frame times. At 40 ms a
            // frame, a cue on frames 10 to 14 runs from 400 to 600 ms. The video's last frame has
            // no successor, so frame_ms is added.
            const int64_t end = c.last + 1 < n ? s->times_ms[(size_t)c.last + 1]
                                               : s->times_ms[(size_t)c.last] + frame_ms;
            cues->push_back(zv_timed_cue{s->times_ms[(size_t)c.first], end, std::move(c.text)});
        }
        return 0;
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom");
        return -1;
    }
}

// ---- lines --------------------------------------------------------------------------

std::string zv_join_lines(const zv_box *boxes, const char *const *texts, const bool *keep, int n) {
    std::vector<int> idx;
    for (int i = 0; i < n; i++)
        if ((!keep || keep[i]) && texts[i] && texts[i][0]) idx.push_back(i);
    // Sorts by vertical centre, doubled to stay free of division.
    std::sort(idx.begin(), idx.end(), [&](int a, int b) {
        return 2 * boxes[a].y + boxes[a].h < 2 * boxes[b].y + boxes[b].h;
    });
    // Lines as lists of box indices, each line kept in top-to-bottom order.
    std::vector<std::vector<int>> lines;
    for (int i : idx) {
        const zv_box &b = boxes[i];
        bool placed = false;
        if (!lines.empty()) {
            // Boxes come in centre order, so only the last line can still take one. It is measured
            // against that line's first box, which keeps a slanting row of boxes from chaining
            // several lines together.
            const zv_box &o = boxes[lines.back().front()];
            const int overlap = std::min(o.y + o.h, b.y + b.h) - std::max(o.y, b.y);
            // Heights 20 at y 10 and 24 at y 18 overlap by 12 rows, and 24 >= 20 makes them one
            // line. Boxes that do not touch give a negative overlap and start a new line.
            if (2 * overlap >= std::min(o.h, b.h)) lines.back().push_back(i), placed = true;
        }
        if (!placed) lines.push_back({i});
    }
    std::string out;
    for (auto &line : lines) {
        std::sort(line.begin(), line.end(), [&](int a, int b) { return boxes[a].x < boxes[b].x; });
        if (!out.empty()) out += '\n';
        for (size_t k = 0; k < line.size(); k++) {
            if (k) out += ' ';
            out += texts[line[k]];
        }
    }
    return out;
}

// ---- files --------------------------------------------------------------------------

zv_sub_format zv_sub_format_for(const char *path) {
    const size_t n = path ? strlen(path) : 0;
    // The length test comes first so that path + n - 4 stays inside the string; a null path has
    // length 0 and gives SRT.
    return n >= 4 && strcasecmp(path + n - 4, ".vtt") == 0 ? ZV_SUB_VTT : ZV_SUB_SRT;
}

std::string zv_format_subtitles(const std::vector<zv_timed_cue> &cues, zv_sub_format f) {
    std::string out;
    if (f == ZV_SUB_VTT) out += "WEBVTT\n\n";
    int number = 0;
    for (const zv_timed_cue &c : cues) {
        if (f == ZV_SUB_SRT) out += std::to_string(++number) + "\n";
        const char sep = f == ZV_SUB_SRT ? ',' : '.';
        append_time(out, c.start_ms, sep);
        out += " --> ";
        append_time(out, c.end_ms, sep);
        out += '\n';
        if (f == ZV_SUB_VTT) append_vtt_text(out, c.text);
        else out += c.text;
        out += "\n\n";
    }
    return out;
}

int zv_write_subtitles(const char *path, const std::vector<zv_timed_cue> &cues, char *err,
                       size_t errsz) {
    try {
        // The text is built before the file is opened, so running out of memory here does not
        // truncate an existing file.
        const std::string text = zv_format_subtitles(cues, zv_sub_format_for(path));
        std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "wb"), fclose);
        if (!f) {
            zv_format(err, errsz, "cannot write %s", path);
            return -1;
        }
        if (fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
            zv_format(err, errsz, "cannot write %s", path);
            return -1;
        }
        // Ownership is released so the file can be closed by hand, exactly once, and the result
        // checked: buffered data may fail to reach the disk only at this point.
        FILE *raw = f.release();
        if (fclose(raw) != 0) {
            zv_format(err, errsz, "cannot write %s", path);
            return -1;
        }
        return 0;
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom");
        return -1;
    }
}

// ---- video jobs ---------------------------------------------------------------------

namespace {

int read_lines(void *user, const uint8_t *rgb, int w, int h, int stride, std::string *text,
               std::vector<zv_box> *boxes, char *err, size_t errsz) {
    const zv_frame_ctx &ctx = *static_cast<const zv_frame_ctx *>(user);
    // The options and the context are copied so that confirmation can be forced on for this read
    // without changing the caller's settings.
    zv_options opt = *ctx.opt;
    opt.confirm = true;
    zv_frame_ctx reading = ctx;
    reading.opt = &opt;
    zv_detection d = {};
    heap_ptr<zv_line_text> texts = heap_alloc<zv_line_text>(ZV_MAX_BOXES);
    if (!texts) {
        zv_format(err, errsz, "oom (box texts)");
        return -1;
    }
    // The image is already cut to the band, so no rows are given.
    const int rc = zv_detect_frame_text(reading, rgb, w, h, (size_t)stride, zv_rows{}, &d,
                                        texts.get(), err, errsz);
    if (rc == 0) {
        const char *lines[ZV_MAX_BOXES];
        // These pointers lead into texts and last only for this call; zv_join_lines copies what it
        // uses.
        for (int i = 0; i < d.count; i++) lines[i] = texts.get()[i].utf8;
        *text = zv_join_lines(d.boxes, lines, nullptr, d.count);
        boxes->assign(d.boxes, d.boxes + d.count);
    }
    // Reached after a failed detection as well, so d is released either way.
    zv_detection_free(&d);
    return rc;
}

int read_lines_at(void *user, const uint8_t *rgb, int w, int h, int stride,
                  const std::vector<zv_box> &boxes, std::string *text, char *err, size_t errsz) {
    const zv_frame_ctx &ctx = *static_cast<const zv_frame_ctx *>(user);
    // The count is capped to the size of the fixed arrays below.
    const int n = std::min((int)boxes.size(), (int)ZV_MAX_BOXES);
    heap_ptr<zv_line_text> texts = heap_alloc<zv_line_text>(ZV_MAX_BOXES);
    if (!texts) {
        zv_format(err, errsz, "oom (box texts)");
        return -1;
    }
    if (zv_recognize_boxes(*ctx.rec, *ctx.rec_chars, rgb, w, h, (size_t)stride, boxes.data(), n,
                           texts.get(), err, errsz) != 0)
        return -1;
    const char *lines[ZV_MAX_BOXES];
    bool keep[ZV_MAX_BOXES];
    for (int i = 0; i < n; i++) {
        lines[i] = texts.get()[i].utf8;
        // Unconfirmed lines are left out. If none remain the text is empty, which check_frame
        // takes as no match.
        keep[i] = zv_text_confirmed(texts.get()[i], ctx.opt->confirm_threshold);
    }
    *text = zv_join_lines(boxes.data(), lines, keep, n);
    return 0;
}

int tap_push(void *self, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_subtitle_tap &t = *static_cast<zv_subtitle_tap *>(self);
    if (!t.opened) {
        const zv_rows rows = zv_band_rows(t.band, f.height);
        const int y0 = rows.active ? rows.y0 : 0, y1 = rows.active ? rows.y1 : f.height;
        // The sink's reader keeps the address of t.ctx, so the tap must not be moved once it is
        // open.
        if (zv_sink_open(&t.sink, f.width, f.height, y0, y1, zv_sample_step(t.info.fps),
                         zv_frame_line_reader(&t.ctx), err, errsz) != 0)
            return -1;
        t.opened = true;
    }
    const zv_video_info &v = t.info;
    // Multiplying before dividing keeps the precision: 3600 ticks of 1/90000 s give 40 ms. Without
    // a usable time base, frames are taken as 40 ms apart.
    const int64_t ms = v.time_base_den > 0 ? (f.pts - v.start_pts) * 1000 * v.time_base_num /
                                                 v.time_base_den
                                           : f.index * 40;
    // The sink copies the band before the frame is moved on to the next stage, which may change or
    // release it.
    if (zv_sink_push(&t.sink, f.rgb.get(), (int)f.stride, ms, err, errsz) != 0) return -1;
    return t.next.push(t.next.self, std::move(f), out, err, errsz);
}

int tap_finish(void *self, const zv_frame_sink &out, char *err, size_t errsz) {
    zv_subtitle_tap &t = *static_cast<zv_subtitle_tap *>(self);
    // The sink is not finished here; zv_subtitle_tap_write does that once the frames have ended.
    return t.next.finish(t.next.self, out, err, errsz);
}

}  // namespace

zv_line_reader zv_frame_line_reader(const zv_frame_ctx *ctx) {
    // The cast only fits the void pointer; both callbacks use the context as const. It must
    // outlive the reader.
    return zv_line_reader{read_lines, read_lines_at, const_cast<zv_frame_ctx *>(ctx)};
}

zv_processor zv_subtitle_tap_processor(zv_subtitle_tap *t) {
    return zv_processor{tap_push, tap_finish, t, t->next.sets_pace};
}

int zv_subtitle_tap_write(zv_subtitle_tap *t, const char *path, char *err, size_t errsz) {
    std::vector<zv_timed_cue> cues;
    // If no frame arrived, the sink was never opened, and a file without cues is still written.
    if (t->opened) {
        const int64_t frame_ms = t->info.fps > 0 ? (int64_t)std::lround(1000.0 / t->info.fps) : 40;
        if (zv_sink_finish(&t->sink, frame_ms, &cues, err, errsz) != 0) return -1;
    }
    return zv_write_subtitles(path, cues, err, errsz);
}

int zv_extract_subtitles(const zv_frame_ctx &ctx, const char *input_path,
                         const char *output_path, const zv_band &band, const zv_job_control &ctl,
                         char *err, size_t errsz) {
    try {
        std::unique_ptr<zv_subtitle_tap> t(new zv_subtitle_tap{ctx, band, {}, zv_passthrough_processor(), {}, false});
        // The probe must come before decoding, because tap_push takes the frame rate and the time
        // base from info.
        if (zv_probe_video(input_path, &t->info, err, errsz) != 0) return -1;
        const int rc = zv_decode_video(input_path, zv_subtitle_tap_processor(t.get()), ctl, err, errsz);
        // A cancelled or failed decode returns its own code, and no subtitle file is written.
        if (rc != 0) return rc;
        return zv_subtitle_tap_write(t.get(), output_path, err, errsz);
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom");
        return -1;
    }
}
