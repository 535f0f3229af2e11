// subtitles.h - subtitle cues from the text read in video frames, and the
// SRT and WebVTT files they are written to.
//
// A frame's read is its text lines joined top to bottom with '\n' ("" when it
// shows none). Reads are taken every few frames; where two neighbouring reads
// differ, the frames between them are read too (halving the interval) until
// the change is pinned to two adjacent frames, so every cue starts and ends
// exactly on a frame.
//
//   zv_cue_track: the reads and the frames still wanted (no frames, no networks)
//   zv_subtitle_sink: frames pushed in order, a window of the frames since the
//     last sample, a caller's line reader; gives timed cues at the end
//
// Samples get a full read (detection and recognition). A frame between two
// reads is first checked against them: the lines are read again only at the
// boxes of each neighbour (recognition alone); next to a blank read, a frame
// that does not show the other read's text is blank; otherwise, or without
// read_at, it gets a full read too.
//
//   zv_subtitle_sink sink;
//   zv_sink_open(&sink, w, h, band_y0, band_y1, zv_sample_step(fps), reader, err, n);
//   for each frame: zv_sink_push(&sink, rgb, stride, time_ms, err, n);
//   zv_sink_finish(&sink, frame_ms, &cues, err, n);
//   zv_write_subtitles("out.srt", cues, err, n);        // ".vtt" -> WebVTT
//
// Grouping: neighbouring reads whose texts are alike (normalised edit distance
// at most ZV_SAME_TEXT) are one cue, so small recognition differences do not
// split it; a run of one frame between two runs of alike text is a slip and
// joins them (a one-frame gap cannot be told from a slip); cues shorter than
// ZV_MIN_CUE_FRAMES are dropped. The cue's text is its most frequent read.
// Between two samples of alike text nothing more is read, so a gap shorter
// than the step between two cues of the same text can go unseen.
// Functions that return int give 0, or -1 with the reason in err.
#ifndef ZV_SUBTITLES_H
#define ZV_SUBTITLES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base.h"
#include "frame.h"
#include "video.h"

#define ZV_SAME_TEXT 0.3
enum { ZV_MIN_CUE_FRAMES = 3, ZV_SLIP_FRAMES = 1, ZV_MAX_SAMPLE_STEP = 12 };

// Edit distance over code points after whitespace runs become one space and
// the ends are trimmed, divided by the longer text's length (0 for two empty texts).
double zv_text_distance(const std::string &a, const std::string &b);
// Alike texts: both empty, or both non-empty and within ZV_SAME_TEXT.
bool zv_same_text(const std::string &a, const std::string &b);

// Frames between samples: about five reads a second.
int zv_sample_step(double fps);

struct zv_read {
    int64_t frame;
    std::string text;
    std::vector<zv_box> boxes;  // where the text's lines are (band pixels)
};

struct zv_cue {
    int64_t first, last;  // frame indices, both inclusive
    std::string text;
};

struct zv_cue_track {
    std::vector<zv_read> reads;  // by frame
    size_t settled = 0;          // pairs of reads before this index need no more frames
};

// Adds the read of a frame (any order; a frame read twice keeps the first).
void zv_track_add(zv_cue_track &t, int64_t frame, std::string text,
                  std::vector<zv_box> boxes = {});
// The next frame to read: the middle of the first pair of neighbouring reads
// that differ and are more than one frame apart, and those two reads' indices
// in t.reads (valid until the next add). False when there is none.
bool zv_track_wanted(zv_cue_track &t, int64_t *frame, size_t *before = nullptr,
                     size_t *after = nullptr);
// The cues of a video of frame_count frames.
std::vector<zv_cue> zv_track_cues(const zv_cue_track &t, int64_t frame_count);

// ---- frames ------------------------------------------------------------------------

// Reads the lines of band images (RGB8, w x h, stride bytes a row).
struct zv_line_reader {
    // The whole image: its text and the boxes of its lines.
    int (*read)(void *user, const uint8_t *rgb, int w, int h, int stride, std::string *text,
                std::vector<zv_box> *boxes, char *err, size_t errsz);
    // Only at the given boxes (may be null: every check becomes a full read).
    int (*read_at)(void *user, const uint8_t *rgb, int w, int h, int stride,
                   const std::vector<zv_box> &boxes, std::string *text, char *err, size_t errsz);
    void *user;
};

struct zv_timed_cue {
    int64_t start_ms, end_ms;  // end: when the cue's last frame gives way
    std::string text;
};

struct zv_subtitle_sink {
    zv_line_reader reader{};
    int width = 0, band_y0 = 0, band_rows = 0, step = 1;
    std::vector<heap_ptr<uint8_t>> window;  // band copies of the frames since the last sample
    std::vector<int64_t> times_ms;          // by frame index
    zv_cue_track track;
};

// band rows [y0, y1); (0, 0) is the whole frame.
int zv_sink_open(zv_subtitle_sink *s, int width, int height, int band_y0, int band_y1, int step,
                 const zv_line_reader &reader, char *err, size_t errsz);
int zv_sink_push(zv_subtitle_sink *s, const uint8_t *rgb, int stride, int64_t time_ms, char *err,
                 size_t errsz);
// frame_ms: the duration of the last frame (its end time is start + frame_ms).
int zv_sink_finish(zv_subtitle_sink *s, int64_t frame_ms, std::vector<zv_timed_cue> *cues,
                   char *err, size_t errsz);

// ---- lines -------------------------------------------------------------------------

// Joins the kept boxes' texts: boxes that overlap vertically by half the
// lower one's height are one line, left to right with a space; lines top to
// bottom with '\n'. keep may be null (all kept); empty texts are skipped.
std::string zv_join_lines(const zv_box *boxes, const char *const *texts, const bool *keep, int n);

// ---- files -------------------------------------------------------------------------

enum zv_sub_format { ZV_SUB_SRT, ZV_SUB_VTT };

// WebVTT when the name ends in ".vtt" (any case), SRT otherwise.
zv_sub_format zv_sub_format_for(const char *path);
// The whole file: SRT numbered from 1 with HH:MM:SS,mmm times; WebVTT with a
// "WEBVTT" header, HH:MM:SS.mmm times and &, <, > escaped. No cues: an empty
// SRT file, a header-only WebVTT file.
std::string zv_format_subtitles(const std::vector<zv_timed_cue> &cues, zv_sub_format f);
int zv_write_subtitles(const char *path, const std::vector<zv_timed_cue> &cues, char *err,
                       size_t errsz);

// ---- video jobs ---------------------------------------------------------------------

// A processor stage that reads the subtitles of every frame it sees (before
// the stage after it changes them) and hands the frame on to `next`.
struct zv_subtitle_tap {
    zv_frame_ctx ctx;     // detector and recogniser (rec must be set)
    zv_band band;         // rows read; inactive: the whole frame
    zv_video_info info;   // time base of the frames' pts
    zv_processor next;    // the stage after (zv_passthrough_processor() for none)
    zv_subtitle_sink sink;
    bool opened = false;
};
zv_processor zv_subtitle_tap_processor(zv_subtitle_tap *t);
// The cues the tap read, written to path (format by its extension).
int zv_subtitle_tap_write(zv_subtitle_tap *t, const char *path, char *err, size_t errsz);

// The line reader of video frames: detection, recognition and the
// confirmation rule (always, whatever the confirm option). user: a zv_frame_ctx.
zv_line_reader zv_frame_line_reader(const zv_frame_ctx *ctx);

// The whole extraction: decode only, read, write. 0, -1, -2 (cancelled).
int zv_extract_subtitles(const zv_frame_ctx &ctx, const char *input_path,
                         const char *output_path, const zv_band &band, const zv_job_control &ctl,
                         char *err, size_t errsz);

#endif  // ZV_SUBTITLES_H
