// video_tracks.h - the streams of a video job beside the picture: audio,
// soft subtitles, cover pictures, attachments and chapters.
//
// Each input stream other than the cleaned picture is kept, in order, where
// the output container can hold it: copied as it is, or, when the container
// cannot carry its codec, audio encoded to AAC and text subtitles converted
// (mov_text in MP4/MOV, SubRip in Matroska). What cannot be kept is named in
// the job's warnings.
//
//   zv_tracks t;
//   zv_tracks_plan(in, video_index, out, &t, &warnings, err, errsz);  // before the header
//   zv_tracks_put(t, out, pkt, err, errsz);      // every packet of another stream
//   zv_tracks_finish(t, out, err, errsz);        // before the trailer
#ifndef ZV_VIDEO_TRACKS_H
#define ZV_VIDEO_TRACKS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVPacket;
struct AVDictionary;
struct zv_track;

struct zv_track_deleter {
    void operator()(zv_track *t) const;
};

struct zv_tracks {
    std::vector<std::unique_ptr<zv_track, zv_track_deleter>> list;
    std::vector<int> by_input;  // input stream -> index in list, or -1
};

// Adds an output stream for every input stream kept (all but video_index),
// copies chapters, and appends a line to *warnings for each one dropped.
int zv_tracks_plan(AVFormatContext *in, int video_index, AVFormatContext *out, zv_tracks *t,
                   std::string *warnings, char *err, size_t errsz);

// Writes (or converts and writes) one packet of a kept stream; others are ignored.
int zv_tracks_put(zv_tracks &t, AVFormatContext *out, AVPacket *pkt, char *err, size_t errsz);

// Drains the converters.
int zv_tracks_finish(zv_tracks &t, AVFormatContext *out, char *err, size_t errsz);

// Copies a stream's or the container's metadata, without the tags that
// describe the old encoding (encoder, durations and statistics of the old file).
void zv_copy_metadata(AVDictionary **dst, const AVDictionary *src);

#endif  // ZV_VIDEO_TRACKS_H
