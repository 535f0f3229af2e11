// malloc_arenas.h - for programs that run video jobs (the tool, the benches):
// fewer of glibc's malloc arenas when the pictures are large.
//
// glibc gives threads that allocate at the same time arenas of their own
// (up to 8 a CPU), and an arena keeps what its threads freed for them alone.
// A 4K job's threads (decoder, networks, alignment, cleaning, encoder) each
// free frame-sized temporaries, so the arenas together held about 150 MB
// more at the peak than a few shared arenas do (CLI, 10 s 4K clip: 1460 MB
// against 1304 MB with 3 arenas, 2-5 % slower). At 1080p sharing cost 3-8 %
// of speed, so smaller pictures keep glibc's default.
//
// The limit is the process's and holds for good once glibc has made more
// than a few arenas: call this before the networks are loaded.
//
//   zv_share_malloc_arenas(zv_video_pixels(path));
#ifndef ZV_MALLOC_ARENAS_H
#define ZV_MALLOC_ARENAS_H

#include <malloc.h>

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

// Pictures of at least this many pixels (2560x1440 and up) share arenas.
constexpr int64_t ZV_SHARED_ARENA_PIXELS = 2560 * 1440;
constexpr int ZV_SHARED_ARENAS = 3;

// The largest picture of the file's video streams (cover pictures left
// out), in pixels; 0 when FFmpeg reads none from it.
inline int64_t zv_video_pixels(const char *path) {
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path, nullptr, nullptr) != 0) return 0;
    int64_t most = 0;
    // Containers without a header (MPEG-TS, raw streams) tell the size once
    // a few packets are read.
    for (int look = 0; look < 2 && most == 0; look++) {
        if (look == 1 && avformat_find_stream_info(ic, nullptr) < 0) break;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const AVStream *st = ic->streams[i];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
                continue;
            const int64_t n = (int64_t)st->codecpar->width * st->codecpar->height;
            if (n > most) most = n;
        }
    }
    avformat_close_input(&ic);
    return most;
}

// Limits the arenas when a job's pictures have `pixels` or more; 1 if it did.
inline int zv_share_malloc_arenas(int64_t pixels) {
    if (pixels < ZV_SHARED_ARENA_PIXELS) return 0;
    return mallopt(M_ARENA_MAX, ZV_SHARED_ARENAS) == 1 ? 1 : 0;
}

#endif  // ZV_MALLOC_ARENAS_H
