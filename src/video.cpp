// video.cpp - the video job: reader (demux, decode, RGB conversion), the
// caller's processor, and writer (H.264 encoding into the container the
// output's name asks for, the other streams through video_tracks.cpp),
// written to a temporary file renamed on success.
//
// The reader's and the writer's FFmpeg objects are unique_ptr members whose
// declaration order is the reverse of their teardown: packets and frames
// first, scalers and codecs next, the format contexts last. Any path out of
// a job, success, failure or cancel, releases everything.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
}

#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "av_ptr.h"
#include "pipeline.h"
#include "video.h"
#include "video_budget.h"
#include "video_tracks.h"

namespace {

struct input_closer {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
struct output_closer {
    void operator()(AVFormatContext *c) const {
        if (!(c->oformat->flags & AVFMT_NOFILE) && c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};

// Encoder settings of every output.
constexpr int k_gop = 250;
constexpr int k_progress_every = 5;  // frames between progress updates
constexpr AVRational k_fallback_rate = {25, 1};
// Stream side data that describes the picture and stays true after re-encoding.
constexpr AVPacketSideDataType k_kept_side_data[] = {
    AV_PKT_DATA_DISPLAYMATRIX, AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
    AV_PKT_DATA_CONTENT_LIGHT_LEVEL};
// Scaler flags. Into RGB (every frame): bilinear chroma, swscale's fast
// paths. Back from RGB (the changed rows only) and between YUV formats:
// exact rounding, so what the processor left alone keeps its values.
constexpr int k_sws_flags_in = SWS_BILINEAR;
constexpr int k_sws_flags = SWS_BILINEAR | SWS_ACCURATE_RND;

// Output names and their muxers.
struct container {
    const char *ext;
    const char *muxer;
};
constexpr container k_containers[] = {
    {".mp4", "mp4"}, {".m4v", "mp4"}, {".mov", "mov"}, {".mkv", "matroska"}};

// FFmpeg's own words for an error code.
std::string av_reason(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, rc);
    return buf;
}

// The swscale matrix of a colour space; unspecified ones read as BT.601, the
// same both ways, so a frame converted out and back in is unchanged.
const int *sws_matrix(AVColorSpace cs) {
    switch (cs) {
        case AVCOL_SPC_BT709: return sws_getCoefficients(SWS_CS_ITU709);
        case AVCOL_SPC_FCC: return sws_getCoefficients(SWS_CS_FCC);
        case AVCOL_SPC_SMPTE240M: return sws_getCoefficients(SWS_CS_SMPTE240M);
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return sws_getCoefficients(SWS_CS_BT2020);
        default: return sws_getCoefficients(SWS_CS_DEFAULT);
    }
}

// A damaged stream can leave numbers outside FFmpeg's enumerations in the
// colour fields: they are read as plain ints, and an unknown one becomes
// `fallback` (reading it as the enumeration would be undefined).
template <typename E>
E known(const E &field, int count, E fallback) {
    static_assert(sizeof(E) == sizeof(int), "FFmpeg's colour enumerations are ints");
    int v = 0;
    memcpy(&v, &field, sizeof v);
    return v >= 0 && v < count ? static_cast<E>(v) : fallback;
}

// Sets the YUV side of a scaler between YUV and RGB (RGB is always full range).
void set_colorspace(SwsContext *sc, AVColorSpace cs, bool full_range, bool yuv_is_source) {
    const int *m = sws_matrix(cs);
    if (yuv_is_source)
        sws_setColorspaceDetails(sc, m, full_range, m, 1, 0, 1 << 16, 1 << 16);
    else
        sws_setColorspaceDetails(sc, m, 1, m, full_range, 0, 1 << 16, 1 << 16);
}

// A fingerprint of one row, to find the rows a processor changed. Every
// frame's rows are hashed twice (when decoded, and before encoding), so four
// independent lanes let the CPU overlap the multiplications: twice as fast
// as one chain over the same bytes.
uint64_t row_hash(const uint8_t *p, size_t n) {
    constexpr uint64_t k_prime = 1099511628211ull;
    uint64_t h[4] = {1469598103934665603ull, 0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull,
                     0x94d049bb133111ebull};
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; k++) {
            uint64_t v;
            memcpy(&v, p + i + 8 * k, 8);
            h[k] = (h[k] ^ v) * k_prime;
            h[k] ^= h[k] >> 29;
        }
    uint64_t r = h[0] ^ (h[1] * 3) ^ (h[2] * 5) ^ (h[3] * 7);
    for (; i < n; i++) r = (r ^ p[i]) * k_prime;
    return r;
}

}  // namespace

// The decoded picture and a fingerprint of each RGB row made from it.
struct zv_frame_source {
    std::unique_ptr<AVFrame, frame_closer> frame;
    heap_ptr<uint64_t> rows;     // each row's hash, as the picture's conversion makes it
    int rgb_y0 = 0, rgb_y1 = 0;  // the frame's valid RGB rows
    bool hashed = true;          // false until the RGB is first made (rows made on demand)
};

void zv_source_deleter::operator()(zv_frame_source *s) const { delete s; }

// ---- the frame pool

struct zv_frame_pool {
    std::mutex lock;
    size_t bytes = 0;  // of the buffers kept for reuse
    std::vector<uint8_t *> idle;
    int keep = 0;
    int lent = 0;
    ~zv_frame_pool() {
        for (uint8_t *p : idle) munmap(p, bytes);
    }
};

namespace {

size_t page_size() {
    static const size_t n = (size_t)sysconf(_SC_PAGESIZE);
    return n;
}
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

void give_back(zv_frame_pool &pool, uint8_t *p, size_t bytes) {
    {
        std::lock_guard<std::mutex> g(pool.lock);
        pool.lent--;
        const bool room = (int)pool.idle.size() < pool.keep &&
                          (pool.idle.empty() || (int64_t)((pool.idle.size() + 1) * bytes) <= ZV_POOL_BUDGET);
        if (bytes == pool.bytes && room) {
            pool.idle.push_back(p);
            return;
        }
    }
    munmap(p, bytes);
}

}  // namespace

void zv_rgb_deleter::operator()(uint8_t *p) const {
    if (pool)
        give_back(*pool, p, bytes);
    else
        free(p);
}

std::shared_ptr<zv_frame_pool> zv_frame_pool_create(int idle) {
    std::shared_ptr<zv_frame_pool> pool(new (std::nothrow) zv_frame_pool);
    if (pool) pool->keep = std::max(0, idle);
    return pool;
}

int zv_frame_pool_alloc(const std::shared_ptr<zv_frame_pool> &pool, zv_frame *f, int w, int h) {
    if (!pool) return zv_frame_alloc(f, w, h);
    f->width = w;
    f->height = h;
    f->stride = (size_t)w * 3;
    f->source.reset();
    f->rgb.reset();
    const size_t bytes = round_up(f->stride * (size_t)h + AV_INPUT_BUFFER_PADDING_SIZE, page_size());
    uint8_t *p = nullptr;
    std::vector<uint8_t *> stale;  // of another size: unmapped outside the lock
    size_t stale_bytes = 0;
    {
        std::lock_guard<std::mutex> g(pool->lock);
        if (bytes != pool->bytes) {
            stale.swap(pool->idle);
            stale_bytes = pool->bytes;
            pool->bytes = bytes;
        }
        if (!pool->idle.empty()) {
            p = pool->idle.back();
            pool->idle.pop_back();
        }
        pool->lent++;
    }
    for (uint8_t *q : stale) munmap(q, stale_bytes);
    if (!p) {
        void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            std::lock_guard<std::mutex> g(pool->lock);
            pool->lent--;
            return -1;
        }
        p = static_cast<uint8_t *>(m);
    }
    zv_rgb_deleter d;
    d.pool = pool;
    d.bytes = bytes;
    f->rgb = zv_rgb_ptr(p, d);
    return 0;
}

int zv_frame_pool_lent(const zv_frame_pool &pool) {
    std::lock_guard<std::mutex> g(const_cast<zv_frame_pool &>(pool).lock);
    return pool.lent;
}

int zv_frame_pool_idle(const zv_frame_pool &pool) {
    std::lock_guard<std::mutex> g(const_cast<zv_frame_pool &>(pool).lock);
    return (int)pool.idle.size();
}

const char *zv_video_container(const char *output_path, char *err, size_t errsz) {
    const char *dot = output_path ? strrchr(output_path, '.') : nullptr;
    const char *slash = output_path ? strrchr(output_path, '/') : nullptr;
    if (dot && (!slash || dot > slash))
        for (const container &c : k_containers)
            if (!strcasecmp(dot, c.ext)) return c.muxer;
    zv_format(err, errsz,
              "unsupported video output name: %s (use .mp4, .m4v or .mov for MP4, .mkv for Matroska)",
              output_path ? output_path : "(null)");
    return nullptr;
}

namespace {

// ---- reader ---------------------------------------------------------------------

struct reader {
    std::unique_ptr<AVFormatContext, input_closer> in;
    std::unique_ptr<AVCodecContext, codec_closer> dec;
    std::unique_ptr<SwsContext, sws_closer> sws;
    std::unique_ptr<AVFrame, frame_closer> frame;
    std::unique_ptr<AVPacket, packet_closer> pkt;
    std::shared_ptr<zv_frame_pool> pool;  // the frames' buffers
    int video_index = -1;
    int width = 0;  // decoder size at open: the size of every frame handed on
    int height = 0;
    AVRational time_base{0, 1};
    AVRational rate{0, 1};
    int64_t frame_duration = 1;  // one frame at the input's rate, in time_base
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t origin = 0;  // the stream's first time
    int64_t decoded = 0;
    // After a seek, frames are numbered from the first one's time, so they
    // carry the index they have when the input is decoded from its start.
    int64_t index_offset = 0;
    bool renumber = false;
    int64_t packets = 0;  // of the video stream, read
    bool draining = false;
    bool read_failed = false;  // the demuxer stopped on an error, not at the end
    char damage[256] = {0};  // the decoder's first complaint, for a job that then fails
    // The processor's zv_processor::rgb_on_demand, once the job runs.
    bool (*rgb_on_demand)(const void *self, int64_t rgb_bytes, int64_t picture_bytes) = nullptr;
    const void *processor = nullptr;
};

// Called with every packet of another stream than the video.
struct packet_sink {
    int (*put)(void *self, AVPacket *pkt, char *err, size_t errsz);
    void *self;
};

// The picture stream: the first video stream that is not a cover picture.
int find_video(const AVFormatContext *ic) {
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVStream *s = ic->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return (int)i;
    }
    return -1;
}

bool within_limits(int w, int h, const zv_options &opt) {
    return w <= opt.max_side && h <= opt.max_side && (int64_t)w * h <= opt.max_pixels;
}

// Bytes of one w x h picture in that format (a 4:2:0 guess for one FFmpeg cannot size).
int64_t picture_bytes(int format, int w, int h) {
    const int n = format < 0 ? -1 : av_image_get_buffer_size((AVPixelFormat)format, w, h, 1);
    return n > 0 ? n : (int64_t)w * h * 3 / 2;
}

// paced: the processor sets the job's pace (the decoder need only keep ahead of it).
int open_decoder(reader &r, const char *path, const zv_options &opt, bool paced, char *err,
                 size_t errsz) {
    AVStream *vs = r.in->streams[r.video_index];
    const AVCodecParameters *par = vs->codecpar;
    if (par->width <= 0 || par->height <= 0) {
        zv_format(err, errsz, "%s: the video stream has no picture size", path);
        return -1;
    }
    // Refused before the decoder allocates anything for it.
    if (!within_limits(par->width, par->height, opt)) {
        zv_format(err, errsz, "%s: video size %dx%d is above the limit (%d a side, %lld pixels)", path,
                  par->width, par->height, (int)opt.max_side, (long long)opt.max_pixels);
        return -1;
    }
    const AVCodec *dec = avcodec_find_decoder(par->codec_id);
    if (!dec) {
        zv_format(err, errsz, "no decoder for codec %s", avcodec_get_name(par->codec_id));
        return -1;
    }
    r.dec.reset(avcodec_alloc_context3(dec));
    if (!r.dec || avcodec_parameters_to_context(r.dec.get(), par) != 0) {
        zv_format(err, errsz, "cannot set up the decoder");
        return -1;
    }
    r.dec->pkt_timebase = vs->time_base;
    r.dec->max_pixels = opt.max_pixels;  // a later frame that claims more is refused too
    if (opt.pipeline) {
        // FFmpeg's own count (one a CPU the process may run on, so a job
        // pinned to 2 CPUs decodes on 2), fewer where the pictures are large.
        r.dec->thread_count =
            zv_decoder_threads(picture_bytes(par->format, par->width, par->height), av_cpu_count(), paced);
        r.dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    } else {
        r.dec->thread_count = 1;
    }
    const int rc = avcodec_open2(r.dec.get(), dec, nullptr);
    if (rc != 0) {
        zv_format(err, errsz, "%s: cannot open the %s decoder: %s", path, dec->name, av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

int reader_open(reader &r, const char *path, const zv_options &opt, bool paced, char *err,
                size_t errsz) {
    AVFormatContext *ic = nullptr;
    int rc = avformat_open_input(&ic, path, nullptr, nullptr);
    if (rc != 0) {
        zv_format(err, errsz, "cannot open input: %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    r.in.reset(ic);
    rc = avformat_find_stream_info(ic, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "cannot read the streams of %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    r.video_index = find_video(ic);
    if (r.video_index < 0) {
        zv_format(err, errsz, "no video stream in %s", path);
        return -1;
    }
    if (open_decoder(r, path, opt, paced, err, errsz) != 0) return -1;
    AVStream *vs = ic->streams[r.video_index];
    r.width = r.dec->width;
    r.height = r.dec->height;
    r.time_base = vs->time_base;
    r.rate = vs->avg_frame_rate;
    if (r.rate.num <= 0 || r.rate.den <= 0) r.rate = vs->r_frame_rate;
    if (r.rate.num <= 0 || r.rate.den <= 0) r.rate = k_fallback_rate;
    r.frame_duration = av_rescale_q(1, av_inv_q(r.rate), r.time_base);
    if (r.frame_duration <= 0) r.frame_duration = 1;
    r.origin = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
    r.frame.reset(av_frame_alloc());
    r.pkt.reset(av_packet_alloc());
    r.pool = zv_frame_pool_create(ZV_POOL_IDLE);
    if (!r.frame || !r.pkt || !r.pool) {
        zv_format(err, errsz, "oom (decoder frame)");
        return -1;
    }
    return 0;
}

// A frame without a time stamp (raw streams) or with one that does not move
// on gets the previous frame's plus one frame at the input's rate, so the
// encoder and the muxer see strictly increasing times.
int64_t frame_pts(reader &r, const AVFrame *in) {
    int64_t pts = in->best_effort_timestamp != AV_NOPTS_VALUE ? in->best_effort_timestamp : in->pts;
    if (r.last_pts != AV_NOPTS_VALUE && (pts == AV_NOPTS_VALUE || pts <= r.last_pts))
        pts = r.last_pts + r.frame_duration;
    if (pts == AV_NOPTS_VALUE) pts = 0;
    r.last_pts = pts;
    return pts;
}

// A fingerprint of each RGB row of a frame converted whole from its picture.
void hash_rows(zv_frame &f) {
    for (int y = 0; y < f.height; y++) f.source->rows.get()[y] = row_hash(f.rgb.get() + y * f.stride, f.width * 3);
    f.source->hashed = true;
}

// Keeps the decoded picture with the frame. `converted`: f's RGB is the
// picture's (its rows are fingerprinted); else no row is valid yet.
void attach_source(zv_frame &f, AVFrame *in, bool converted) {
    std::unique_ptr<zv_frame_source, zv_source_deleter> src(new (std::nothrow) zv_frame_source);
    if (!src) return;  // the frame is then encoded from its RGB alone
    src->rows = heap_alloc<uint64_t>((size_t)f.height);
    src->frame.reset(av_frame_alloc());
    if (!src->rows || !src->frame || av_frame_ref(src->frame.get(), in) < 0) return;
    f.source = std::move(src);
    if (converted) {
        hash_rows(f);
        f.source->rgb_y1 = f.height;
    } else {
        f.source->hashed = false;
    }
}

// The scaler from a decoded picture to w x h RGB (cached in *sws); its
// output is what every RGB row made from that picture must be.
SwsContext *rgb_scaler(std::unique_ptr<SwsContext, sws_closer> *sws, const AVFrame *in, int w, int h,
                       char *err, size_t errsz) {
    SwsContext *sc = sws_getCachedContext(sws->release(), in->width, in->height,
                                          (AVPixelFormat)in->format, w, h, AV_PIX_FMT_RGB24,
                                          k_sws_flags_in, nullptr, nullptr, nullptr);
    sws->reset(sc);
    if (!sc) {
        zv_format(err, errsz, "sws_getContext (in) failed for %s",
                  av_get_pix_fmt_name((AVPixelFormat)in->format));
        return nullptr;
    }
    set_colorspace(sc, known(in->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED),
                   known(in->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED) == AVCOL_RANGE_JPEG,
                   true);
    return sc;
}

int to_rgb(SwsContext *sc, const AVFrame *in, zv_frame &f) {
    uint8_t *planes[4] = {f.rgb.get(), nullptr, nullptr, nullptr};
    int strides[4] = {(int)f.stride, 0, 0, 0};
    return sws_scale(sc, in->data, in->linesize, 0, in->height, planes, strides);
}

// Converts the decoder's frame into an owned RGB frame of the open size; a
// frame of another size or format is scaled to it.
int convert_frame(reader &r, zv_frame *out, char *err, size_t errsz) {
    AVFrame *in = r.frame.get();
    SwsContext *sc = rgb_scaler(&r.sws, in, r.width, r.height, err, errsz);
    if (!sc) return -1;
    zv_frame f;
    if (zv_frame_pool_alloc(r.pool, &f, r.width, r.height) != 0) {
        zv_format(err, errsz, "oom (frame of %dx%d)", r.width, r.height);
        return -1;
    }
    // Frames of the open size carry their picture; the processor may make
    // their RGB itself, as it reads rows.
    const bool own = in->width == r.width && in->height == r.height;
    bool later = own && r.rgb_on_demand &&
                 r.rgb_on_demand(r.processor, (int64_t)f.stride * f.height,
                                 picture_bytes(in->format, in->width, in->height));
    if (later) {
        attach_source(f, in, false);
        later = f.source != nullptr;  // without its picture, the frame needs its RGB now
    }
    if (!later) {
        if (to_rgb(sc, in, f) < 0) {
            zv_format(err, errsz, "sws_scale (in) failed at frame %lld", (long long)r.decoded);
            return -1;
        }
        if (own) attach_source(f, in, true);
    }
    f.pts = frame_pts(r, in);
    if (r.renumber) {
        r.index_offset = llrint((double)(f.pts - r.origin) / (double)r.frame_duration) - r.decoded;
        r.renumber = false;
    }
    f.index = r.decoded++ + r.index_offset;
    av_frame_unref(in);
    *out = std::move(f);
    return 0;
}

// The next decoded frame: 1 with *out set, 0 at the end of the input, -1 on
// failure. Packets of other streams go to `other` as they are read. A read
// error ends the input like its end: the decoder's held frames still come
// out. A damaged packet is skipped, as players do; its reason is kept.
int reader_next(reader &r, zv_frame *out, const packet_sink &other, char *err, size_t errsz) {
    for (;;) {
        int rc = avcodec_receive_frame(r.dec.get(), r.frame.get());
        if (rc == 0) return convert_frame(r, out, err, errsz) == 0 ? 1 : -1;
        if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF && !r.damage[0])
            zv_format(r.damage, sizeof r.damage, "decoding frame %lld: %s", (long long)r.decoded,
                      av_reason(rc).c_str());
        if (rc == AVERROR_EOF || r.draining) return 0;
        AVPacket *pkt = r.pkt.get();
        rc = av_read_frame(r.in.get(), pkt);
        if (rc < 0) {
            if (rc != AVERROR_EOF) {
                r.read_failed = true;
                zv_format(r.damage, sizeof r.damage, "reading the input: %s", av_reason(rc).c_str());
            }
            avcodec_send_packet(r.dec.get(), nullptr);
            r.draining = true;
            continue;
        }
        if (pkt->stream_index == r.video_index) {
            r.packets++;
            rc = avcodec_send_packet(r.dec.get(), pkt);
            if (rc < 0 && rc != AVERROR(EAGAIN) && !r.damage[0])
                zv_format(r.damage, sizeof r.damage, "decoding frame %lld: %s", (long long)r.decoded,
                          av_reason(rc).c_str());
            av_packet_unref(pkt);
        } else {
            rc = other.put(other.self, pkt, err, errsz);
            av_packet_unref(pkt);
            if (rc != 0) return -1;
        }
    }
}

// Moves the reader to a key frame at or before `ts` (the video stream's time
// base); the decoder starts afresh there.
int reader_seek(reader &r, int64_t ts, char *err, size_t errsz) {
    const int rc = av_seek_frame(r.in.get(), r.video_index, ts, AVSEEK_FLAG_BACKWARD);
    if (rc < 0) {
        zv_format(err, errsz, "cannot seek in the input: %s", av_reason(rc).c_str());
        return -1;
    }
    avcodec_flush_buffers(r.dec.get());
    r.last_pts = AV_NOPTS_VALUE;
    r.draining = false;
    r.renumber = true;
    return 0;
}

}  // namespace

namespace {

// ---- writer ---------------------------------------------------------------------

struct writer {
    std::unique_ptr<AVFormatContext, output_closer> out;
    std::unique_ptr<AVCodecContext, codec_closer> enc;
    std::unique_ptr<SwsContext, sws_closer> sws_rgb;  // RGB rows -> encoder format
    std::unique_ptr<SwsContext, sws_closer> sws_src;  // decoded picture -> encoder format
    std::unique_ptr<SwsContext, sws_closer> sws_orig; // decoded rows -> RGB, as the reader made them
    std::vector<uint8_t> orig_rgb, kept, unchanged, block;  // keep_unchanged()'s rows
    std::unique_ptr<AVFrame, frame_closer> frame;     // the picture being sent
    std::unique_ptr<AVPacket, packet_closer> pkt;
    zv_tracks tracks;
    AVStream *video = nullptr;
    const AVPixFmtDescriptor *desc = nullptr;  // of the encoder's format
    int64_t frame_duration = 0;  // one frame at the input's rate, in the encoder's time base
    int64_t rows_converted = 0;  // rows made from RGB, for the tests' look at pass-through
};

// libx264 takes the crf/preset/profile options below. Look it up by name so
// that another H.264 encoder registered before it cannot be chosen; without
// it, any H.264 encoder is used and the options it does not know are dropped.
const AVCodec *find_h264_encoder() {
    const AVCodec *c = avcodec_find_encoder_by_name("libx264");
    if (c && c->id == AV_CODEC_ID_H264) return c;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

bool encoder_takes(const AVCodec *c, AVPixelFormat f) {
    if (!c->pix_fmts) return f == AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat *p = c->pix_fmts; *p != AV_PIX_FMT_NONE; p++)
        if (*p == f) return true;
    return false;
}

// H.264 formats by chroma layout (0: 4:2:0, 1: 4:2:2, 2: 4:4:4) and depth, with their profiles.
struct h264_format {
    AVPixelFormat fmt8, fmt10;
    const char *profile8, *profile10;
};
constexpr h264_format k_h264_formats[] = {
    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, "high", "high10"},
    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P10LE, "high422", "high422"},
    {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE, "high444", "high444"},
};

// The encoder format nearest the decoded one: its depth (8 or 10 bits) and
// chroma layout, widened where the size needs it (H.264 crops in chroma
// units, so an odd width needs 4:4:4 and an odd height at least 4:2:2).
AVPixelFormat pick_format(const AVCodec *c, AVPixelFormat src, int w, int h, const char **profile) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(src);
    int layout = 0;
    bool deep = false;
    if (d) {
        deep = d->comp[0].depth > 8;
        if (d->flags & AV_PIX_FMT_FLAG_RGB) layout = 2;
        else if (d->nb_components >= 3 && d->log2_chroma_w == 0 && d->log2_chroma_h == 0) layout = 2;
        else if (d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 0) layout = 1;
    }
    if (h % 2 && layout < 1) layout = 1;
    if (w % 2) layout = 2;
    const h264_format &f = k_h264_formats[layout];
    if (deep && encoder_takes(c, f.fmt10)) {
        *profile = f.profile10;
        return f.fmt10;
    }
    *profile = f.profile8;
    return encoder_takes(c, f.fmt8) ? f.fmt8 : AV_PIX_FMT_YUV420P;
}

// The input's video bit rate, for the "match" setting; 0 when unknown.
int64_t input_video_rate(const reader &r) {
    const AVStream *vs = r.in->streams[r.video_index];
    if (vs->codecpar->bit_rate > 0) return vs->codecpar->bit_rate;
    int64_t rate = r.in->bit_rate;
    for (unsigned i = 0; rate > 0 && i < r.in->nb_streams; i++)
        if ((int)i != r.video_index) rate -= r.in->streams[i]->codecpar->bit_rate;
    return rate > 0 ? rate : 0;
}

void copy_picture_tags(AVCodecContext *ec, const AVCodecContext *dc) {
    ec->sample_aspect_ratio = dc->sample_aspect_ratio;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(dc->pix_fmt);
    // yuvj formats are full range whether or not the stream says so.
    const AVColorRange range = known(dc->color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    ec->color_range = range != AVCOL_RANGE_UNSPECIFIED ? range
                      : d && strstr(d->name, "yuvj") ? AVCOL_RANGE_JPEG
                                                     : AVCOL_RANGE_UNSPECIFIED;
    ec->color_primaries = known(dc->color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    ec->color_trc = known(dc->color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
    ec->colorspace = known(dc->colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    ec->chroma_sample_location =
        known(dc->chroma_sample_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
}

// paced: the processor sets the job's pace (zv_processor::sets_pace).
int open_encoder(writer &w, const reader &r, const zv_encode_settings &set, bool paced,
                 std::string *warnings, char *err, size_t errsz) {
    const AVCodec *enc = find_h264_encoder();
    if (!enc) {
        zv_format(err, errsz, "libx264 encoder not available");
        return -1;
    }
    w.enc.reset(avcodec_alloc_context3(enc));
    if (!w.enc) {
        zv_format(err, errsz, "avcodec_alloc_context3 (enc) failed");
        return -1;
    }
    AVCodecContext *ec = w.enc.get();
    const char *profile = "high";
    ec->width = r.width;
    ec->height = r.height;
    ec->pix_fmt = pick_format(enc, r.dec->pix_fmt, r.width, r.height, &profile);
    ec->time_base = r.time_base;
    ec->framerate = r.rate;
    copy_picture_tags(ec, r.dec.get());
    ec->max_b_frames = ZV_MAX_B_FRAMES;
    ec->gop_size = k_gop;
    // Up to 1080p without networks, libx264's own choice (1.5 threads a CPU
    // the process may run on, the preset's lookahead): the ffmpeg tool's
    // default; with it the job's pass-through took 0.86..1.12 x the tool's
    // transcode time at 720p and 1080p on 15 CPUs and on 2
    // (bench/video_bench.sh). Larger pictures, or a processor that sets the
    // pace: fewer threads and a shorter lookahead, within the encoder's budget.
    const zv_x264_bounds bound =
        zv_encoder_bounds(picture_bytes(ec->pix_fmt, ec->width, ec->height), av_cpu_count(), paced,
                          set.preset, set.tune);
    ec->thread_count = bound.threads;
    if (w.out->oformat->flags & AVFMT_GLOBALHEADER) ec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int64_t rate = set.bitrate == ZV_BITRATE_MATCH ? input_video_rate(r) : set.bitrate;
    if (set.bitrate == ZV_BITRATE_MATCH && rate == 0 && warnings)
        *warnings += "the input's video bit rate is unknown: encoded at constant quality instead\n";
    AVDictionary *opts = nullptr;
    if (rate > 0)
        ec->bit_rate = rate;
    else
        av_dict_set_int(&opts, "crf", set.crf, 0);
    av_dict_set(&opts, "preset", set.preset, 0);
    if (set.tune[0]) av_dict_set(&opts, "tune", set.tune, 0);
    av_dict_set(&opts, "profile", profile, 0);
    if (bound.lookahead >= 0) av_dict_set_int(&opts, "rc-lookahead", bound.lookahead, 0);
    if (bound.refs >= 0) ec->refs = bound.refs;
    if (!bound.b_pyramid) av_dict_set(&opts, "b-pyramid", "none", 0);
    if (bound.sync_lookahead >= 0 || bound.sliced) {
        char params[64];
        snprintf(params, sizeof params, "sliced-threads=%d:sync-lookahead=%d", bound.sliced ? 1 : 0,
                 std::max(0, bound.sync_lookahead));
        av_dict_set(&opts, "x264-params", params, 0);
    }
    const int rc = avcodec_open2(ec, enc, &opts);
    av_dict_free(&opts);
    if (rc != 0) {
        zv_format(err, errsz, "cannot open the H.264 encoder (%s, %dx%d, preset %s%s%s): %s",
                  av_get_pix_fmt_name(ec->pix_fmt), ec->width, ec->height, set.preset,
                  set.tune[0] ? ", tune " : "", set.tune, av_reason(rc).c_str());
        return -1;
    }
    w.desc = av_pix_fmt_desc_get(ec->pix_fmt);
    w.frame_duration = av_rescale_q(1, av_inv_q(r.rate), ec->time_base);
    return 0;
}

int add_video_stream(writer &w, const reader &r, char *err, size_t errsz) {
    AVFormatContext *oc = w.out.get();
    const AVStream *in = r.in->streams[r.video_index];
    AVStream *vs = avformat_new_stream(oc, nullptr);
    if (!vs || avcodec_parameters_from_context(vs->codecpar, w.enc.get()) < 0) {
        zv_format(err, errsz, "cannot add the video stream");
        return -1;
    }
    vs->time_base = w.enc->time_base;
    // Matroska keeps the rate only as a default frame duration, taken from
    // here; without it readers guess 1000 frames a second from the time base.
    vs->avg_frame_rate = w.enc->framerate;
    vs->sample_aspect_ratio = w.enc->sample_aspect_ratio;
    vs->codecpar->codec_tag = 0;
    vs->disposition = in->disposition;
    zv_copy_metadata(&vs->metadata, in->metadata);
    av_dict_set(&vs->metadata, "encoder", LIBAVCODEC_IDENT " libx264", 0);
    for (AVPacketSideDataType t : k_kept_side_data) {
        size_t n = 0;
        const uint8_t *src = av_stream_get_side_data(in, t, &n);
        if (!src || n == 0) continue;
        uint8_t *dst = av_stream_new_side_data(vs, t, n);
        if (!dst) {
            zv_format(err, errsz, "oom (stream side data)");
            return -1;
        }
        memcpy(dst, src, n);
    }
    w.video = vs;
    return 0;
}

int setup_frames(writer &w, const reader &r, char *err, size_t errsz) {
    const AVPixelFormat fmt = w.enc->pix_fmt;
    w.frame.reset(av_frame_alloc());
    w.pkt.reset(av_packet_alloc());
    if (!w.frame || !w.pkt) {
        zv_format(err, errsz, "cannot set up the encoder's frame");
        return -1;
    }
    AVFrame *of = w.frame.get();
    of->format = fmt;
    of->width = r.width;
    of->height = r.height;
    if (av_frame_get_buffer(of, 0) < 0) {
        zv_format(err, errsz, "av_frame_get_buffer failed");
        return -1;
    }
    return 0;
}

// other_streams: keep the input's other streams and chapters (else the picture only).
int writer_open(writer &w, const reader &r, const char *path, const char *muxer,
                const zv_encode_settings &set, bool paced, bool other_streams, std::string *warnings,
                char *err, size_t errsz) {
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, muxer, path) < 0 || !oc) {
        zv_format(err, errsz, "cannot alloc output context for %s", path);
        return -1;
    }
    w.out.reset(oc);
    zv_copy_metadata(&oc->metadata, r.in->metadata);
    if (open_encoder(w, r, set, paced, warnings, err, errsz) != 0 || add_video_stream(w, r, err, errsz) != 0 ||
        (other_streams &&
         zv_tracks_plan(r.in.get(), r.video_index, oc, &w.tracks, warnings, err, errsz) != 0))
        return -1;
    int rc = avio_open(&oc->pb, path, AVIO_FLAG_WRITE);
    if (rc < 0) {
        zv_format(err, errsz, "cannot open output file: %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    rc = avformat_write_header(oc, nullptr);
    if (rc >= 0) avio_flush(oc->pb);
    if (rc >= 0 && oc->pb->error < 0) rc = oc->pb->error;
    if (rc < 0) {
        zv_format(err, errsz, "writing the output's header failed: %s", av_reason(rc).c_str());
        return -1;
    }
    return setup_frames(w, r, err, errsz);
}

// Writes whatever the encoder has ready.
int write_encoded(writer &w, char *err, size_t errsz) {
    AVPacket *pkt = w.pkt.get();
    while (avcodec_receive_packet(w.enc.get(), pkt) == 0) {
        // libx264 leaves durations at 0; the MP4 muxer then ends the track (and
        // its edit list) at the last frame's start, which hides that frame.
        if (pkt->duration <= 0) pkt->duration = w.frame_duration;
        av_packet_rescale_ts(pkt, w.enc->time_base, w.video->time_base);
        pkt->stream_index = w.video->index;
        const int rc = av_interleaved_write_frame(w.out.get(), pkt);
        av_packet_unref(pkt);
        if (rc < 0) {
            zv_format(err, errsz, "writing the output failed (video): %s", av_reason(rc).c_str());
            return -1;
        }
    }
    return 0;
}

// Rows [y0, y1) that differ from the decoded picture's; y0 == y1 when none do.
void changed_rows(const zv_frame &f, int *y0, int *y1) {
    const uint64_t *h = f.source->rows.get();
    int a = f.source->rgb_y0, b = f.source->rgb_y1;
    while (a < b && row_hash(f.rgb.get() + a * f.stride, f.width * 3) == h[a]) a++;
    while (b > a && row_hash(f.rgb.get() + (b - 1) * f.stride, f.width * 3) == h[b - 1]) b--;
    *y0 = a;
    *y1 = b;
}

// The decoded picture in the encoder's format, in w.frame.
int picture_from_source(writer &w, const zv_frame &f, char *err, size_t errsz) {
    const AVFrame *src = f.source->frame.get();
    AVFrame *of = w.frame.get();
    // The same layout: a plain copy (what the scaler would do, slower).
    if (src->format == of->format && src->width == of->width && src->height == of->height &&
        av_frame_copy(of, src) >= 0)
        return 0;
    SwsContext *sc = sws_getCachedContext(w.sws_src.release(), src->width, src->height,
                                          (AVPixelFormat)src->format, of->width, of->height,
                                          (AVPixelFormat)of->format, k_sws_flags, nullptr, nullptr, nullptr);
    w.sws_src.reset(sc);
    if (!sc) {
        zv_format(err, errsz, "sws_getContext (picture) failed for %s",
                  av_get_pix_fmt_name((AVPixelFormat)src->format));
        return -1;
    }
    const int *m = sws_matrix(w.enc->colorspace);
    const int full = w.enc->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(sc, m, full, m, full, 0, 1 << 16, 1 << 16);
    if (sws_scale(sc, src->data, src->linesize, 0, src->height, of->data, of->linesize) < 0) {
        zv_format(err, errsz, "sws_scale (picture) failed at frame %lld", (long long)f.index);
        return -1;
    }
    return 0;
}

// Converts RGB rows [y0, y1) (whole chroma rows) into w.frame.
int rows_from_rgb(writer &w, const zv_frame &f, int y0, int y1, char *err, size_t errsz) {
    AVFrame *of = w.frame.get();
    const int n = y1 - y0;
    SwsContext *sc = sws_getCachedContext(w.sws_rgb.release(), f.width, n, AV_PIX_FMT_RGB24, f.width, n,
                                          (AVPixelFormat)of->format, k_sws_flags, nullptr, nullptr, nullptr);
    w.sws_rgb.reset(sc);
    if (!sc) {
        zv_format(err, errsz, "sws_getContext (out) failed");
        return -1;
    }
    set_colorspace(sc, w.enc->colorspace, w.enc->color_range == AVCOL_RANGE_JPEG, false);
    const uint8_t *planes[4] = {f.rgb.get() + (size_t)y0 * f.stride, nullptr, nullptr, nullptr};
    const int strides[4] = {(int)f.stride, 0, 0, 0};
    uint8_t *dst[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int p = 0; p < 4 && of->data[p]; p++) {
        const int shift = (p == 1 || p == 2) ? w.desc->log2_chroma_h : 0;
        dst[p] = of->data[p] + (size_t)(y0 >> shift) * of->linesize[p];
    }
    if (sws_scale(sc, planes, strides, 0, n, dst, of->linesize) < 0) {
        zv_format(err, errsz, "sws_scale (out) failed at frame %lld", (long long)f.index);
        return -1;
    }
    w.rows_converted += n;
    return 0;
}

// Rows decoded again around the changed ones: the reader's scaler
// interpolates chroma across rows, so a crop's edge rows may differ.
constexpr int k_orig_margin = 16;

// Whether the encoder's frame is the decoded picture itself, in planes of
// one component each (what keep_unchanged() restores).
bool planar_copy(const writer &w, const zv_frame &f) {
    const AVFrame *src = f.source->frame.get();
    const AVFrame *of = w.frame.get();
    if (src->format != of->format || src->width != f.width || src->height != f.height) return false;
    if (!(w.desc->flags & AV_PIX_FMT_FLAG_PLANAR) || (w.desc->flags & AV_PIX_FMT_FLAG_RGB)) return false;
    for (int c = 0; c < w.desc->nb_components; c++)
        if (w.desc->comp[c].plane != c || w.desc->comp[c].offset != 0) return false;
    return true;
}

// The RGB the reader made of rows [a, b) of the decoded picture, into
// w.orig_rgb (f.stride a row); false where it cannot be made.
bool original_rows(writer &w, const zv_frame &f, int a, int b) {
    AVFrame view = *f.source->frame;  // a header over the rows, never freed
    for (int p = 0; p < 4 && view.data[p]; p++) {
        const int shift = (p == 1 || p == 2) ? w.desc->log2_chroma_h : 0;
        view.data[p] += (ptrdiff_t)(a >> shift) * view.linesize[p];
    }
    view.height = b - a;
    char err[64];
    SwsContext *sc = rgb_scaler(&w.sws_orig, &view, f.width, b - a, err, sizeof err);
    if (!sc) return false;
    w.orig_rgb.resize(f.stride * (size_t)(b - a) + AV_INPUT_BUFFER_PADDING_SIZE);
    uint8_t *planes[4] = {w.orig_rgb.data(), nullptr, nullptr, nullptr};
    int strides[4] = {(int)f.stride, 0, 0, 0};
    return sws_scale(sc, view.data, view.linesize, 0, view.height, planes, strides) >= 0;
}

// Pixels of rows [y0, y1) whose RGB the processor left as the reader made
// it keep the decoded picture's own values: converted back from RGB they come
// out a level off here and there, a rounding that differs from frame to
// frame and so flickers around every cleaned line. Marks them in
// w.unchanged and saves the picture's values of those rows in w.kept;
// restore_unchanged() puts them back once the rows are converted.
bool keep_unchanged(writer &w, const zv_frame &f, int y0, int y1) {
    if (!planar_copy(w, f)) return false;
    const int a = std::max(0, y0 - k_orig_margin), b = std::min(f.height, y1 + k_orig_margin);
    if (!original_rows(w, f, a, b)) return false;
    const int n = y1 - y0;
    w.unchanged.assign((size_t)f.width * n, 0);
    const size_t row = (size_t)f.width * 3;
    for (int y = y0; y < y1; y++) {
        const uint8_t *orig = w.orig_rgb.data() + (size_t)(y - a) * f.stride;
        // A row decoded again unlike the reader's counts as changed throughout.
        if (row_hash(orig, row) != f.source->rows.get()[y]) continue;
        const uint8_t *now = f.rgb.get() + (size_t)y * f.stride;
        uint8_t *u = w.unchanged.data() + (size_t)(y - y0) * f.width;
        for (int x = 0; x < f.width; x++)
            u[x] = now[3 * x] == orig[3 * x] && now[3 * x + 1] == orig[3 * x + 1] && now[3 * x + 2] == orig[3 * x + 2];
    }
    const AVFrame *of = w.frame.get();
    w.kept.clear();
    for (int p = 0; p < w.desc->nb_components; p++) {
        const int shift = p ? w.desc->log2_chroma_h : 0;
        const size_t bytes = (size_t)of->linesize[p] * ((y1 >> shift) - (y0 >> shift));
        const uint8_t *from = of->data[p] + (size_t)(y0 >> shift) * of->linesize[p];
        w.kept.insert(w.kept.end(), from, from + bytes);
    }
    return true;
}

// Puts the saved values back where every pixel a sample covers is unchanged.
void restore_unchanged(writer &w, const zv_frame &f, int y0, int y1) {
    AVFrame *of = w.frame.get();
    const int bps = (w.desc->comp[0].depth + 7) / 8;
    const uint8_t *kept = w.kept.data();
    for (int p = 0; p < w.desc->nb_components; p++) {
        const int sx = p ? w.desc->log2_chroma_w : 0, sy = p ? w.desc->log2_chroma_h : 0;
        const int cw = AV_CEIL_RSHIFT(f.width, sx), r0 = y0 >> sy, r1 = y1 >> sy;
        for (int r = r0; r < r1; r++) {
            w.block.assign((size_t)cw, 1);
            for (int y = r << sy; y < std::min(y1, (r + 1) << sy); y++) {
                const uint8_t *u = w.unchanged.data() + (size_t)(y - y0) * f.width;
                for (int x = 0; x < f.width; x++) w.block[x >> sx] &= u[x];
            }
            uint8_t *dst = of->data[p] + (size_t)r * of->linesize[p];
            const uint8_t *src = kept + (size_t)(r - r0) * of->linesize[p];
            for (int cx = 0; cx < cw; cx++)
                if (w.block[cx]) memcpy(dst + (size_t)cx * bps, src + (size_t)cx * bps, bps);
        }
        kept += (size_t)of->linesize[p] * (r1 - r0);
    }
}

int writer_put(writer &w, const zv_frame &f, char *err, size_t errsz) {
    AVFrame *of = w.frame.get();
    // The encoder may still hold a reference to the previous picture; this
    // copies only then, so normally the one set of buffers is reused.
    if (av_frame_make_writable(of) < 0) {
        zv_format(err, errsz, "oom (encoder frame)");
        return -1;
    }
    const bool same = f.source && f.width == of->width && f.height == of->height;
    int y0 = 0, y1 = f.height;
    if (same) {
        if (picture_from_source(w, f, err, errsz) != 0) return -1;
        changed_rows(f, &y0, &y1);
        const int unit = 1 << w.desc->log2_chroma_h;
        y0 -= y0 % unit;
        y1 = y1 % unit ? y1 + unit - y1 % unit : y1;
        if (y1 > f.height) y1 = f.height;
    }
    const bool keep = same && y0 < y1 && keep_unchanged(w, f, y0, y1);
    if (y0 < y1 && rows_from_rgb(w, f, y0, y1, err, errsz) != 0) return -1;
    if (keep) restore_unchanged(w, f, y0, y1);
    of->pts = f.pts;
    const int rc = avcodec_send_frame(w.enc.get(), of);
    if (rc < 0) {
        zv_format(err, errsz, "avcodec_send_frame failed: %s", av_reason(rc).c_str());
        return -1;
    }
    return write_encoded(w, err, errsz);
}

// Flushes the file's buffer; a write the buffer held back fails here.
int flush_output(writer &w, const char *what, char *err, size_t errsz) {
    AVIOContext *pb = w.out->pb;
    avio_flush(pb);
    if (pb->error < 0) {
        zv_format(err, errsz, "writing the output failed (%s): %s", what, av_reason(pb->error).c_str());
        return -1;
    }
    return 0;
}

// Drains the encoders, writes the trailer and closes the file, each checked.
int writer_finish(writer &w, char *err, size_t errsz) {
    avcodec_send_frame(w.enc.get(), nullptr);
    if (write_encoded(w, err, errsz) != 0) return -1;
    if (zv_tracks_finish(w.tracks, w.out.get(), err, errsz) != 0) return -1;
    int rc = av_write_trailer(w.out.get());
    if (rc < 0) {
        zv_format(err, errsz, "writing the output's index failed: %s", av_reason(rc).c_str());
        return -1;
    }
    if (flush_output(w, "index", err, errsz) != 0) return -1;
    rc = avio_closep(&w.out->pb);
    if (rc < 0) {
        zv_format(err, errsz, "closing the output failed: %s", av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int zv_frame_alloc(zv_frame *f, int w, int h) {
    f->width = w;
    f->height = h;
    f->stride = (size_t)w * 3;
    f->source.reset();
    // swscale's SIMD readers fetch up to 16 bytes past the last RGB pixel;
    // the slack keeps those reads inside the block (frames never use it).
    f->rgb.reset(static_cast<uint8_t *>(malloc(f->stride * (size_t)h + AV_INPUT_BUFFER_PADDING_SIZE)));
    return f->rgb ? 0 : -1;
}

// ---- RGB rows on demand

namespace {

// Valid rows start and end on a chroma row of every H.264 layout, so that
// the writer's rows from RGB (whole chroma rows) are all valid ones.
constexpr int k_row_unit = 2;

bool has_picture(const zv_frame &f) { return f.source && f.source->frame; }

void no_free(void *, uint8_t *) {}

// Rows [a, b) of the picture's RGB into f's rows, computed as the whole
// picture's conversion computes them (the scaler's output slices), without
// a whole frame's buffer (25 MB at 4K) for the rest. < 0 on failure.
int rows_to_rgb(SwsContext *sc, const AVFrame *in, zv_frame &f, int a, int b) {
    if (b <= a) return 0;
    std::unique_ptr<AVFrame, frame_closer> dst(av_frame_alloc());
    if (!dst) return AVERROR(ENOMEM);
    const size_t bytes = f.stride * (size_t)f.height;
    // The frame's own buffer, lent to the scaler (which would allocate one
    // for a destination without it).
    dst->buf[0] = av_buffer_create(f.rgb.get(), bytes, no_free, nullptr, 0);
    if (!dst->buf[0]) return AVERROR(ENOMEM);
    dst->data[0] = f.rgb.get();
    dst->linesize[0] = (int)f.stride;
    dst->width = f.width;
    dst->height = f.height;
    dst->format = AV_PIX_FMT_RGB24;
    int rc = sws_frame_start(sc, dst.get(), in);
    if (rc >= 0) rc = sws_send_slice(sc, 0, (unsigned)in->height);
    if (rc >= 0) rc = sws_receive_slice(sc, (unsigned)a, (unsigned)(b - a));
    sws_frame_end(sc);
    return rc;
}

}  // namespace

void zv_frame_rgb_rows(const zv_frame &f, int *y0, int *y1) {
    *y0 = has_picture(f) ? f.source->rgb_y0 : 0;
    *y1 = has_picture(f) ? f.source->rgb_y1 : f.height;
}

int zv_frame_keep_rows(zv_frame *f, int y0, int y1) {
    if (!has_picture(*f) || !f->rgb || !f->rgb.get_deleter().pool) return 0;
    zv_frame_source &s = *f->source;
    y0 = std::max(0, y0);
    y0 = std::max(s.rgb_y0, y0 - y0 % k_row_unit);
    y1 = std::min(s.rgb_y1, (int)std::min<size_t>(f->height, round_up((size_t)std::max(y1, 0), k_row_unit)));
    if (y0 >= y1) y0 = y1 = 0;
    const size_t page = page_size(), end = f->rgb.get_deleter().bytes;
    uint8_t *base = f->rgb.get();
    // Whole pages only: the rows' neighbours on a shared page keep their bytes.
    auto release = [&](size_t from, size_t to) {
        from = round_up(from, page);
        to = to / page * page;
        if (to > from) madvise(base + from, to - from, MADV_DONTNEED);
    };
    if (y0 == y1) {
        release(0, end);
    } else {
        release(0, (size_t)y0 * f->stride);
        release((size_t)y1 * f->stride, end);
    }
    s.rgb_y0 = y0;
    s.rgb_y1 = y1;
    return 1;
}

int zv_frame_need_rows(zv_frame *f, int y0, int y1, char *err, size_t errsz) {
    if (!has_picture(*f)) return 0;
    zv_frame_source &s = *f->source;
    y0 = std::max(0, y0);
    y0 -= y0 % k_row_unit;
    y1 = (int)std::min<size_t>(f->height, round_up((size_t)std::max(y1, 0), k_row_unit));
    if (y0 >= y1 || (y0 >= s.rgb_y0 && y1 <= s.rgb_y1)) return 0;
    if (s.rgb_y0 < s.rgb_y1) {  // one run of valid rows: the gap between is made too
        y0 = std::min(y0, s.rgb_y0);
        y1 = std::max(y1, s.rgb_y1);
    }
    // The whole picture, as the reader converted it, and the rows wanted from
    // it, kept apart from the valid rows (the cleaning may have changed them).
    std::unique_ptr<SwsContext, sws_closer> sws;
    SwsContext *sc = rgb_scaler(&sws, s.frame.get(), f->width, f->height, err, errsz);
    if (!sc) return -1;
    if (s.rgb_y0 >= s.rgb_y1) {
        // No rows to keep: converted in place, so no second frame (25 MB at 4K) is made.
        if (to_rgb(sc, s.frame.get(), *f) < 0) {
            zv_format(err, errsz, "sws_scale (rows) failed at frame %lld", (long long)f->index);
            return -1;
        }
        if (!s.hashed) hash_rows(*f);  // its first conversion: the reader left it to us
        s.rgb_y0 = 0;
        s.rgb_y1 = f->height;
        if (y0 > 0 || y1 < f->height) zv_frame_keep_rows(f, y0, y1);
        return 0;
    }
    // Only the rows missing, beside the valid ones (the cleaning may have
    // changed those).
    if (rows_to_rgb(sc, s.frame.get(), *f, y0, s.rgb_y0) < 0 ||
        rows_to_rgb(sc, s.frame.get(), *f, s.rgb_y1, y1) < 0) {
        zv_format(err, errsz, "sws_scale (rows) failed at frame %lld", (long long)f->index);
        return -1;
    }
    s.rgb_y0 = y0;
    s.rgb_y1 = y1;
    return 0;
}

size_t zv_frame_bytes(const zv_frame &f) {
    int y0 = 0, y1 = 0;
    zv_frame_rgb_rows(f, &y0, &y1);
    size_t n = f.rgb ? f.stride * (size_t)(y1 - y0) : 0;
    if (has_picture(f))
        n += (size_t)picture_bytes(f.source->frame->format, f.source->frame->width,
                                   f.source->frame->height);
    return n;
}

namespace {

int pass_push(void *, zv_frame &&f, const zv_frame_sink &out, char *err, size_t errsz) {
    return out.put(out.self, std::move(f), err, errsz);
}
int pass_finish(void *, const zv_frame_sink &, char *, size_t) { return 0; }

// ---- the job ----------------------------------------------------------------------

// A temporary file beside the output: removed on every path but success.
struct temp_output {
    std::string path;
    bool keep = false;
    ~temp_output() {
        if (!keep && !path.empty()) unlink(path.c_str());
    }
};

int make_temp(const char *output_path, temp_output *t, char *err, size_t errsz) {
    std::string dir = ".", base = output_path;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : base.substr(0, slash);
        base = base.substr(slash + 1);
    }
    std::string tmpl = dir + "/." + base + ".zv-XXXXXX";
    const int fd = mkstemp(&tmpl[0]);
    if (fd < 0) {
        zv_format(err, errsz, "cannot create a file beside %s (%s)", output_path, strerror(errno));
        return -1;
    }
    // mkstemp makes the file private; the output gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    t->path = tmpl;
    return 0;
}

// A job over a part of the input (zv_video_range), in the stream's time base.
struct range_state {
    const zv_video_range *want = nullptr;  // null: the whole input
    int64_t first = 0;                     // the range is [first, end)
    int64_t end = INT64_MAX;
    int64_t shift = AV_NOPTS_VALUE;  // pts of the first frame written
    int tail = 0;                    // frames read at or past `end`
    int64_t skip_before = INT64_MIN;  // earlier frames are decoded and dropped
    zv_frame pending;                 // decoded while finding the start
    bool has_pending = false;
    bool moved = false;  // the reader is no longer at the input's start
};

struct job {
    // Released in reverse: the writer (its file, then its context) before the reader.
    reader r;
    writer w;
    const zv_job_control *ctl = nullptr;
    double duration_s = 0.0;
    int64_t start_pts = AV_NOPTS_VALUE;
    int64_t written = 0;
    range_state range;
    double write_s = 0;  // spent in put_frame and put_packet
    bool paced = false;  // the processor sets the pace (zv_processor::sets_pace)
};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Adds the time from its making to its end to *total.
struct busy_clock {
    double *total;
    double t0 = seconds_now();
    explicit busy_clock(double *t) : total(t) {}
    ~busy_clock() { *total += seconds_now() - t0; }
};

void update_progress(job &j, const zv_frame &f) {
    if (!(j.duration_s > 0) || j.written % k_progress_every != 0) return;
    double pts = (double)f.pts;
    if (j.start_pts != AV_NOPTS_VALUE) pts -= (double)j.start_pts;
    const double v = pts * av_q2d(j.r.time_base) / j.duration_s * 100.0;
    // Clamped before the conversion, so NaN or huge values never reach the cast.
    j.ctl->report(!(v > 0) ? 0 : v > 100 ? 100 : (int)v);
}

// The buffers of large frames and of their masks and working images, freed
// on one thread and taken on another, leave free pages in malloc's arenas
// (one per thread), which stay in the process's memory: given back after
// each large frame is processed and written.
void trim_after(size_t frame_bytes) {
#ifdef __GLIBC__
    if (frame_bytes >= (size_t)ZV_TRIM_FRAME_BYTES) malloc_trim(0);
#else
    (void)frame_bytes;
#endif
}

// Where every cleaned frame goes to the writer (on the writer's thread when pipelined).
int put_frame(void *self, zv_frame &&f, char *err, size_t errsz) {
    job &j = *static_cast<job *>(self);
    // A processor that holds frames hands several on at the end of the input:
    // a cancel made meanwhile still stops the job.
    if (j.ctl->cancelled()) return ZV_CANCELLED;
    range_state &rs = j.range;
    if (rs.want) {
        if (f.pts < rs.first || f.pts >= rs.end) return 0;  // context only
        if (rs.shift == AV_NOPTS_VALUE) rs.shift = f.pts;
        f.pts -= rs.shift;
    }
    busy_clock clock(&j.write_s);
    const size_t bytes = zv_frame_bytes(f);
    if (writer_put(j.w, f, err, errsz) != 0) return -1;
    j.written++;
    trim_after(bytes);
    update_progress(j, f);
    return 0;
}

int put_packet(void *self, AVPacket *pkt, char *err, size_t errsz) {
    job &j = *static_cast<job *>(self);
    busy_clock clock(&j.write_s);
    return zv_tracks_put(j.w.tracks, j.w.out.get(), pkt, err, errsz);
}

void set_duration(job &j) {
    const AVFormatContext *ic = j.r.in.get();
    const AVStream *vs = ic->streams[j.r.video_index];
    if (ic->duration > 0)
        j.duration_s = (double)ic->duration / AV_TIME_BASE;
    else if (vs->duration > 0)
        j.duration_s = (double)vs->duration * av_q2d(vs->time_base);
    // The container's duration spans from the first time stamp, which need not be 0.
    j.start_pts = vs->start_time;
}

// A damaged or cut input fails the job rather than give a shorter film: no
// frame decoded, the demuxer stopped on an error, or (when the whole input
// was read) fewer pictures read than its index lists.
int check_complete(const reader &r, bool whole, char *err, size_t errsz) {
    // Only an MP4/MOV index counts every picture exactly.
    const bool exact_index = whole && !strncmp(r.in->iformat->name, "mov,", 4);
    const int64_t listed = exact_index ? r.in->streams[r.video_index]->nb_frames : 0;
    const char *sep = r.damage[0] ? ": " : "";
    if (r.decoded == 0) {
        zv_format(err, errsz, "no frame could be decoded%s%s", sep, r.damage);
        return -1;
    }
    if (r.read_failed) {
        zv_format(err, errsz, "the input is damaged after frame %lld: %s", (long long)r.decoded, r.damage);
        return -1;
    }
    if (listed > 0 && r.packets < listed) {
        zv_format(err, errsz, "the input is cut short: %lld of the %lld frames its index lists%s%s",
                  (long long)r.packets, (long long)listed, sep, r.damage);
        return -1;
    }
    return 0;
}

// ---- a range of the input

// Seconds to the nearest pts; saturates instead of overflowing.
int64_t pts_of(double s, AVRational tb) {
    const double v = s * tb.den / tb.num;
    if (!(v < 9e18)) return INT64_MAX;
    if (!(v > -9e18)) return INT64_MIN;
    return llrint(v);
}

// The next frame, the one found while seeking first; none before the warm-up.
int next_frame(job &j, zv_frame *f, const packet_sink &other, char *err, size_t errsz) {
    range_state &rs = j.range;
    if (rs.has_pending) {
        *f = std::move(rs.pending);
        rs.has_pending = false;
        if (f->pts >= rs.skip_before) return 1;
    }
    for (;;) {
        const int got = reader_next(j.r, f, other, err, errsz);
        if (got != 1 || f->pts >= rs.skip_before) return got;
    }
}

// True once the context after the range has been read (f is then not needed).
bool range_done(range_state &rs, const zv_frame &f) {
    return rs.want && f.pts >= rs.end && rs.tail++ >= rs.want->after;
}

int drop_packet(void *, AVPacket *, char *, size_t) { return 0; }

// Positions the reader so that the next frame is at or before `target`:
// at a key frame. A demuxer's seek may land later than asked (by decoding
// times, or, in MPEG-TS, on any packet: the decoder then starts at the next
// key frame); when the first frame decoded comes after `target`, the seek
// goes twice as far back, to the start of the input at worst (where no seek
// is needed; after a seek the input is opened afresh, as a seek to the start
// may land late too). That frame is kept for the frame loop.
int position_at(job &j, const char *path, const zv_options &opt, int64_t target, char *err,
                size_t errsz) {
    range_state &rs = j.range;
    const packet_sink none{drop_packet, nullptr};
    rs.has_pending = false;
    for (int64_t back = j.r.frame_duration;; back *= 2) {
        if (target < j.r.origin || back > target - j.r.origin || back > INT64_MAX / 4) {  // from the start
            if (!rs.moved) return ZV_OK;
            rs.moved = false;
            j.r = reader();
            return reader_open(j.r, path, opt, j.paced, err, errsz);
        }
        if (reader_seek(j.r, target - back, err, errsz) != 0) return ZV_FAILED;
        rs.moved = true;
        const int got = reader_next(j.r, &rs.pending, none, err, errsz);
        if (got < 0) return ZV_FAILED;
        if (got == 0 || rs.pending.pts <= target) {
            rs.has_pending = got == 1;
            return ZV_OK;
        }
    }
}

// Frames asked whether they show text while the warm-up looks for a gap
// between cues: every this many (by index), as a gap lasts a few frames.
constexpr int64_t k_gap_step = 2;

// Where the frames before the range start to show text, scanning back from
// the range's start one key frame's worth at a time: 1 with *gap the time of
// the last frame before the range the processor finds without text (INT64_MIN
// when every frame from the input's start shows text), 0 when there is no
// such frame within the warm-up, -1 on failure (-2 cancelled). Only asks;
// nothing is pushed.
int find_gap(job &j, const zv_processor &p, const char *path, const zv_options &opt,
             int64_t *gap, char *err, size_t errsz) {
    range_state &rs = j.range;
    const packet_sink none{drop_packet, nullptr};
    // A warm-up longer than any input stands for no limit, without overflow.
    const double reach_s = std::min(rs.want->warmup_s, 1e7);
    const int64_t limit = rs.first - pts_of(reach_s, j.r.time_base);
    int64_t cursor = rs.first;  // frames from here on are scanned
    int64_t step = j.r.frame_duration;
    while (cursor > limit) {
        bool at_start = cursor - step <= j.r.origin;
        if (at_start) {
            j.r = reader();
            if (reader_open(j.r, path, opt, j.paced, err, errsz) != 0) return ZV_FAILED;
        } else if (reader_seek(j.r, cursor - step, err, errsz) != 0) {
            return ZV_FAILED;
        }
        rs.moved = true;  // read from here on: the frame loop's start is found afresh
        zv_frame f;
        int got = reader_next(j.r, &f, none, err, errsz);
        if (got < 0) return ZV_FAILED;
        if (got == 0 || f.pts >= cursor) {  // landed no earlier: go further back
            if (at_start) {  // everything before `cursor` has been asked
                *gap = INT64_MIN;
                return 1;
            }
            step *= 2;
            continue;
        }
        const int64_t landing = f.pts;
        at_start = at_start || landing <= j.r.origin;
        int64_t found = INT64_MIN;
        for (; got == 1 && f.pts < cursor; got = reader_next(j.r, &f, none, err, errsz)) {
            if (j.ctl->cancelled()) return ZV_CANCELLED;
            if (f.pts < limit || f.index % k_gap_step != 0) continue;
            char msg[ZV_ERR_SIZE] = {0};
            const int text = p.shows_text(p.self, f, msg, sizeof msg);
            if (text < 0) {
                zv_format(err, errsz, "frame processing failed at frame %lld: %s", (long long)f.index, msg);
                return ZV_FAILED;
            }
            if (text == 0) found = f.pts;
        }
        if (got < 0) return ZV_FAILED;
        if (found != INT64_MIN) {
            *gap = found;
            return 1;
        }
        if (at_start) {
            if (landing < limit) return 0;
            *gap = INT64_MIN;
            return 1;
        }
        cursor = landing;
        step = j.r.frame_duration;
    }
    return 0;
}

// Positions the reader for a range: `before` frames ahead of the range, or of
// the warm-up's gap when the processor can tell where its history starts.
int range_open(job &j, const zv_processor &p, const char *path, const zv_options &opt,
               const zv_video_range &want, char *err, size_t errsz) {
    range_state &rs = j.range;
    const reader &r = j.r;
    rs.want = &want;
    rs.first = pts_of(want.start_s, r.time_base);
    rs.end = want.end_s < 0 ? INT64_MAX : pts_of(want.end_s, r.time_base);
    // Progress counts from the range's start, in written (shifted) times.
    const double total = j.duration_s;
    j.start_pts = 0;
    j.duration_s = (want.end_s < 0 ? total : std::min(total, want.end_s)) - want.start_s;
    const int64_t context = (int64_t)want.before * r.frame_duration;
    if (p.shows_text && want.warmup_s > 0 && rs.first > r.origin) {
        int64_t gap = 0;
        const int rc = find_gap(j, p, path, opt, &gap, err, errsz);
        if (rc < 0) return rc;
        if (rc == 1) {
            rs.skip_before = gap == INT64_MIN ? INT64_MIN : gap - context;
            return position_at(j, path, opt, rs.skip_before, err, errsz);
        }
    }
    return position_at(j, path, opt, rs.first - context, err, errsz);
}

// One frame through the processor, its failure named after the frame.
int process_frame(const zv_processor &p, zv_frame &&f, const zv_frame_sink &sink, char *err,
                  size_t errsz) {
    const int64_t index = f.index;
    char msg[ZV_ERR_SIZE] = {0};
    const int rc = p.push(p.self, std::move(f), sink, msg, sizeof msg);
    if (rc == ZV_CANCELLED || rc == 0) return rc;
    zv_format(err, errsz, "frame processing failed at frame %lld: %s", (long long)index, msg);
    return ZV_FAILED;
}

int process_finish(const zv_processor &p, const zv_frame_sink &sink, char *err, size_t errsz) {
    char msg[ZV_ERR_SIZE] = {0};
    const int rc = p.finish(p.self, sink, msg, sizeof msg);
    if (rc == ZV_CANCELLED || rc == 0) return rc;
    zv_format(err, errsz, "frame processing failed at the end: %s", msg);
    return ZV_FAILED;
}

// The end of the output, once every frame is in.
int write_end(job &j, char *err, size_t errsz) {
    if (j.ctl->cancelled()) return ZV_CANCELLED;
    if (j.range.want && j.written == 0) {
        const zv_video_range &want = *j.range.want;
        char end[32] = "the end";
        if (want.end_s >= 0) snprintf(end, sizeof end, "%.3f s", want.end_s);
        zv_format(err, errsz, "no frame of the input is in the range from %.3f s to %s",
                  want.start_s, end);
        return ZV_FAILED;
    }
    busy_clock clock(&j.write_s);
    if (writer_finish(j.w, err, errsz) != 0) return ZV_FAILED;
    j.ctl->report(100);
    return ZV_OK;
}

// Every frame from the reader through the processor to the writer, one
// stage after the other on this thread.
int frame_loop(job &j, const zv_processor &p, zv_video_stats *st, char *err, size_t errsz) {
    const zv_frame_sink sink{put_frame, &j};
    const packet_sink other{put_packet, &j};
    // Reading and processing write packets and frames as they go: the
    // writer's share is taken out of theirs.
    auto timed = [&](double *total, auto &&step) {
        const double t0 = seconds_now(), w0 = j.write_s;
        const int rc = step();
        *total += seconds_now() - t0 - (j.write_s - w0);
        return rc;
    };
    for (;;) {
        if (j.ctl->cancelled()) return ZV_CANCELLED;
        zv_frame f;
        const int got = timed(&st->read_s, [&] { return next_frame(j, &f, other, err, errsz); });
        if (got < 0) return ZV_FAILED;
        if (got == 0 || range_done(j.range, f)) break;
        const int rc =
            timed(&st->process_s, [&] { return process_frame(p, std::move(f), sink, err, errsz); });
        if (rc != 0) return rc;
    }
    if (check_complete(j.r, !j.range.want, err, errsz) != 0) return ZV_FAILED;
    const int rc = timed(&st->process_s, [&] { return process_finish(p, sink, err, errsz); });
    if (rc != 0) return rc;
    return write_end(j, err, errsz);
}

// ---- the stages on threads of their own ---------------------------------------------

// Frames the reader may decode ahead of the processor, and frames waiting
// for the writer: a few each, so every stage has work at hand, and fewer
// where they are large (a 4K RGB frame with its picture is about 37 MB).
// Packets of other streams travel in the writer's queue too, lighter than a
// frame: a frame's worth of audio is a few packets.
constexpr size_t k_packets_per_frame = 8;

size_t frame_weight(const zv_frame &f) { return zv_queue_weight(zv_frame_bytes(f)); }

// What the writer is given: a frame, or else a packet of another stream.
struct write_item {
    zv_frame frame;
    std::unique_ptr<AVPacket, packet_closer> pkt;
};

size_t item_weight(const write_item &item) {
    return item.pkt ? zv_queue_weight(0) / k_packets_per_frame : frame_weight(item.frame);
}

struct pipeline {
    job &j;
    zv_queue<zv_frame> frames{(size_t)ZV_QUEUE_BUDGET, frame_weight};
    zv_queue<write_item> to_writer{(size_t)ZV_QUEUE_BUDGET, item_weight};
    std::mutex lock;
    int rc = ZV_OK;  // the first failure's, or the cancel's
    char msg[ZV_ERR_SIZE] = {0};
    double read_s = 0, process_s = 0;
    double handing_s = 0;  // of process_s: waiting for room in the writer's queue
    explicit pipeline(job &jj) : j(jj) {}

    // The first failure wins; the other stages stop at their next wait.
    void fail(int code, const char *text) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (rc != ZV_OK) return;
            rc = code;
            zv_format(msg, sizeof msg, "%s", code == ZV_CANCELLED ? "cancelled" : text);
        }
        frames.abort();
        to_writer.abort();
    }
    int result() {
        std::lock_guard<std::mutex> g(lock);
        return rc;
    }
};

// A stage that finds the pipeline stopped reports the reason it stopped for.
int stopped(pipeline &pl, char *err, size_t errsz) {
    const int rc = pl.result();
    zv_format(err, errsz, "stopped");
    return rc == ZV_CANCELLED ? ZV_CANCELLED : ZV_FAILED;
}

int queue_packet(void *self, AVPacket *pkt, char *err, size_t errsz) {
    pipeline &pl = *static_cast<pipeline *>(self);
    write_item item;
    item.pkt.reset(av_packet_alloc());
    if (!item.pkt) {
        zv_format(err, errsz, "oom (packet)");
        return ZV_FAILED;
    }
    av_packet_move_ref(item.pkt.get(), pkt);
    return pl.to_writer.push(std::move(item)) ? 0 : stopped(pl, err, errsz);
}

int queue_frame(void *self, zv_frame &&f, char *err, size_t errsz) {
    pipeline &pl = *static_cast<pipeline *>(self);
    write_item item;
    item.frame = std::move(f);
    busy_clock clock(&pl.handing_s);
    return pl.to_writer.push(std::move(item)) ? 0 : stopped(pl, err, errsz);
}

void read_stage(pipeline &pl) {
    char err[ZV_ERR_SIZE] = {0};
    const packet_sink other{queue_packet, &pl};
    size_t last_weight = 0;
    for (;;) {
        // A frame is decoded once the queue can take it: a 4K one (37 MB)
        // would otherwise wait here beside the one queued.
        if (last_weight && !pl.frames.wait_room(last_weight)) return;
        if (pl.j.ctl->cancelled()) return pl.fail(ZV_CANCELLED, nullptr);
        zv_frame f;
        int got;
        {
            busy_clock clock(&pl.read_s);
            got = next_frame(pl.j, &f, other, err, sizeof err);
        }
        if (got < 0) return pl.fail(ZV_FAILED, err);
        if (got == 0 || range_done(pl.j.range, f)) break;
        const size_t bytes = zv_frame_bytes(f);
        last_weight = frame_weight(f);
        if (!pl.frames.push(std::move(f))) return;
        trim_after(bytes);
    }
    if (check_complete(pl.j.r, !pl.j.range.want, err, sizeof err) != 0) return pl.fail(ZV_FAILED, err);
    pl.frames.close();
}

void write_stage(pipeline &pl) {
    char err[ZV_ERR_SIZE] = {0};
    write_item item;
    while (pl.to_writer.pop(&item)) {
        const int rc = item.pkt ? put_packet(&pl.j, item.pkt.get(), err, sizeof err)
                                : put_frame(&pl.j, std::move(item.frame), err, sizeof err);
        if (rc != 0) return pl.fail(rc, err);
        item = write_item{};
    }
    if (pl.to_writer.aborted()) return;
    const int rc = write_end(pl.j, err, sizeof err);
    if (rc != 0) pl.fail(rc, err);
}

// The processor's side, on the caller's thread.
void process_stage(pipeline &pl, const zv_processor &p) {
    char err[ZV_ERR_SIZE] = {0};
    const zv_frame_sink sink{queue_frame, &pl};
    zv_frame f;
    while (pl.frames.pop(&f)) {
        busy_clock clock(&pl.process_s);
        const size_t bytes = zv_frame_bytes(f);
        const int rc = process_frame(p, std::move(f), sink, err, sizeof err);
        if (rc != 0) return pl.fail(rc, err);
        trim_after(bytes);
    }
    if (pl.frames.aborted()) return;
    {
        busy_clock clock(&pl.process_s);
        const int rc = process_finish(p, sink, err, sizeof err);
        if (rc != 0) return pl.fail(rc, err);
    }
    pl.to_writer.close();
}

// Every frame from the reader through the processor to the writer, the
// three working on different frames at once.
int pipeline_loop(job &j, const zv_processor &p, zv_video_stats *st, char *err, size_t errsz) {
    if (j.ctl->cancelled()) return ZV_CANCELLED;
    pipeline pl(j);
    {
        zv_joined_thread reading, writing;
        try {
            writing.t = std::thread(write_stage, std::ref(pl));
            reading.t = std::thread(read_stage, std::ref(pl));
        } catch (const std::system_error &) {
            pl.fail(ZV_FAILED, "cannot start the job's threads");
        }
        if (reading.t.joinable()) process_stage(pl, p);
    }  // both joined here, on every path
    st->read_s = pl.read_s;
    st->process_s = pl.process_s - pl.handing_s;
    if (pl.rc != ZV_OK) zv_format(err, errsz, "%s", pl.msg);
    return pl.rc;
}

// FFmpeg explains many failures only in its log ("Only audio, video, and
// subtitles are supported for Matroska"): while a job runs, the last error
// line is kept so the job's message can carry it. FFmpeg has one log
// callback per process and no way to read it back, so the default one is in
// place again after the job.
struct log_capture {
    std::mutex lock;
    std::string last;
};
log_capture g_log;

void capture_log(void *avcl, int level, const char *fmt, va_list vl) {
    if (level <= AV_LOG_ERROR) {
        char line[512];
        int prefix = 1;
        va_list copy;
        va_copy(copy, vl);
        av_log_format_line2(avcl, level, fmt, copy, line, sizeof line, &prefix);
        va_end(copy);
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        std::lock_guard<std::mutex> g(g_log.lock);
        g_log.last = text;
    }
    av_log_default_callback(avcl, level, fmt, vl);
}

struct log_scope {
    log_scope() {
        {
            std::lock_guard<std::mutex> g(g_log.lock);
            g_log.last.clear();
        }
        av_log_set_callback(capture_log);
    }
    ~log_scope() { av_log_set_callback(av_log_default_callback); }
    // Appends FFmpeg's last complaint to a failure's message, unless it says it already.
    void explain(char *err, size_t errsz) {
        std::lock_guard<std::mutex> g(g_log.lock);
        if (g_log.last.empty() || !err || strstr(err, g_log.last.c_str())) return;
        const std::string msg = err;
        zv_format(err, errsz, "%s (FFmpeg: %s)", msg.c_str(), g_log.last.c_str());
    }
};

}  // namespace

zv_processor zv_passthrough_processor() { return zv_processor{pass_push, pass_finish, nullptr}; }

namespace {

// The job over the whole input, or over `range` (may be null).
int run_job(const char *input_path, const char *output_path, const zv_processor &p,
            const zv_options &opt, const zv_video_range *range, const zv_job_control &ctl,
            std::string *warnings, char *err, size_t errsz) {
    if (ctl.cancelled()) {
        zv_format(err, errsz, "cancelled");
        return ZV_CANCELLED;
    }
    const char *muxer = zv_video_container(output_path, err, errsz);
    if (!muxer) return ZV_FAILED;
    temp_output tmp;
    log_scope log;
    zv_video_stats st;
    int rc = ZV_FAILED;
    {
        job j;
        j.ctl = &ctl;
        j.paced = p.sets_pace;
        if (reader_open(j.r, input_path, opt, j.paced, err, errsz) == 0 && make_temp(output_path, &tmp, err, errsz) == 0 &&
            writer_open(j.w, j.r, tmp.path.c_str(), muxer, opt.video, p.sets_pace, !range, warnings,
                        err, errsz) == 0) {
            set_duration(j);
            rc = range ? range_open(j, p, input_path, opt, *range, err, errsz) : ZV_OK;
            j.r.rgb_on_demand = p.rgb_on_demand;  // the range's look-back reads whole frames
            j.r.processor = p.self;
            const double t0 = seconds_now();
            if (rc == ZV_OK)
                rc = opt.pipeline ? pipeline_loop(j, p, &st, err, errsz) : frame_loop(j, p, &st, err, errsz);
            st.wall_s = seconds_now() - t0;
            st.write_s = j.write_s;
            st.frames = j.written;
            st.pipelined = opt.pipeline;
        }
    }  // teardown: everything is released here, the file closed
    if (ctl.stats) *ctl.stats = st;
    if (rc == ZV_FAILED) log.explain(err, errsz);
    if (rc == ZV_CANCELLED) zv_format(err, errsz, "cancelled");
    if (rc != ZV_OK) return rc;
    if (rename(tmp.path.c_str(), output_path) != 0) {
        zv_format(err, errsz, "cannot move the output into place: %s (%s)", output_path,
                  strerror(errno));
        return ZV_FAILED;
    }
    tmp.keep = true;
    return ZV_OK;
}

}  // namespace

int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_options &opt, const zv_job_control &ctl, std::string *warnings,
                 char *err, size_t errsz) {
    return run_job(input_path, output_path, p, opt, nullptr, ctl, warnings, err, errsz);
}

int zv_run_video_range(const char *input_path, const char *output_path, const zv_processor &p,
                       const zv_options &opt, const zv_video_range &range,
                       const zv_job_control &ctl, std::string *warnings, char *err, size_t errsz) {
    if (!(range.start_s >= 0 && std::isfinite(range.start_s)) || std::isnan(range.end_s) ||
        (range.end_s >= 0 && !(range.end_s > range.start_s)) || range.before < 0 || range.after < 0) {
        zv_format(err, errsz, "range: need 0 <= start < end (end < 0: to the end), got %g and %g",
                  range.start_s, range.end_s);
        return ZV_FAILED;
    }
    return run_job(input_path, output_path, p, opt, &range, ctl, warnings, err, errsz);
}

int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_job_control &ctl, char *err, size_t errsz) {
    return zv_run_video(input_path, output_path, p, zv_options{}, ctl, nullptr, err, errsz);
}

// ---- key frames ---------------------------------------------------------------------

int zv_video_keyframes(const char *input_path, std::vector<double> *times, char *err, size_t errsz) {
    times->clear();
    AVFormatContext *raw = nullptr;
    int rc = avformat_open_input(&raw, input_path, nullptr, nullptr);
    if (rc != 0) {
        zv_format(err, errsz, "cannot open input: %s (%s)", input_path, av_reason(rc).c_str());
        return ZV_FAILED;
    }
    std::unique_ptr<AVFormatContext, input_closer> ic(raw);
    // Containers whose header lists no stream (MPEG-TS) find them in the packets.
    int vi = find_video(raw);
    if (vi < 0 && avformat_find_stream_info(raw, nullptr) >= 0) vi = find_video(raw);
    if (vi < 0) {
        zv_format(err, errsz, "no video stream in %s", input_path);
        return ZV_FAILED;
    }
    // Demuxers that honour it skip reading the other streams. (Not
    // AVDISCARD_NONKEY on the picture: the MP4 demuxer then gives wrong times.)
    for (unsigned i = 0; i < raw->nb_streams; i++)
        if ((int)i != vi) raw->streams[i]->discard = AVDISCARD_ALL;
    const AVRational tb = raw->streams[vi]->time_base;
    std::unique_ptr<AVPacket, packet_closer> pkt(av_packet_alloc());
    if (!pkt) {
        zv_format(err, errsz, "oom (packet)");
        return ZV_FAILED;
    }
    try {
        while ((rc = av_read_frame(raw, pkt.get())) >= 0) {
            const AVPacket &p = *pkt;
            const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
            if (p.stream_index == vi && (p.flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE)
                times->push_back((double)ts * tb.num / tb.den);
            av_packet_unref(pkt.get());
        }
        std::sort(times->begin(), times->end());
        times->erase(std::unique(times->begin(), times->end()), times->end());
    } catch (const std::bad_alloc &) {
        zv_format(err, errsz, "oom (key frame list)");
        return ZV_FAILED;
    }
    if (rc != AVERROR_EOF) {
        zv_format(err, errsz, "reading %s failed: %s", input_path, av_reason(rc).c_str());
        return ZV_FAILED;
    }
    return ZV_OK;
}

// ---- decoding only (subtitle reading) ----------------------------------------------

namespace {

struct decode_job {
    reader r;
    const zv_job_control *ctl = nullptr;
    double duration_s = 0.0;
    int64_t start_pts = 0;
    int64_t seen = 0;
};

int drop_frame(void *self, zv_frame &&f, char *, size_t) {
    decode_job &j = *static_cast<decode_job *>(self);
    if (j.duration_s > 0 && j.seen++ % k_progress_every == 0) {
        const double v = (double)(f.pts - j.start_pts) * av_q2d(j.r.time_base) / j.duration_s * 100.0;
        j.ctl->report(!(v > 0) ? 0 : v > 99 ? 99 : (int)v);
    }
    return 0;
}

void describe(const reader &r, zv_video_info *info) {
    const AVStream *vs = r.in->streams[r.video_index];
    info->width = r.width;
    info->height = r.height;
    info->time_base_num = r.time_base.num;
    info->time_base_den = r.time_base.den;
    info->start_pts = vs->start_time != AV_NOPTS_VALUE ? vs->start_time : 0;
    info->fps = av_q2d(r.rate);
}

}  // namespace

int zv_probe_video(const char *input_path, zv_video_info *info, char *err, size_t errsz) {
    reader r;
    zv_options opt;
    opt.pipeline = false;  // no frame is decoded: no decoder threads to start
    if (reader_open(r, input_path, opt, false, err, errsz) != 0) return ZV_FAILED;
    describe(r, info);
    return ZV_OK;
}

int zv_decode_video(const char *input_path, const zv_processor &p, const zv_job_control &ctl,
                    char *err, size_t errsz) {
    decode_job j;
    j.ctl = &ctl;
    if (reader_open(j.r, input_path, zv_options{}, false, err, errsz) != 0) return ZV_FAILED;
    zv_video_info info;
    describe(j.r, &info);
    j.start_pts = info.start_pts;
    const AVFormatContext *ic = j.r.in.get();
    const AVStream *vs = ic->streams[j.r.video_index];
    if (ic->duration > 0) j.duration_s = (double)ic->duration / AV_TIME_BASE;
    else if (vs->duration > 0) j.duration_s = (double)vs->duration * av_q2d(vs->time_base);
    const zv_frame_sink sink{drop_frame, &j};
    const packet_sink other{drop_packet, &j};
    char msg[ZV_ERR_SIZE] = {0};
    for (;;) {
        if (ctl.cancelled()) return ZV_CANCELLED;
        zv_frame f;
        const int got = reader_next(j.r, &f, other, err, errsz);
        if (got < 0) return ZV_FAILED;
        if (got == 0) break;
        const int64_t index = f.index;
        const int rc = p.push(p.self, std::move(f), sink, msg, sizeof msg);
        if (rc == ZV_CANCELLED) return ZV_CANCELLED;
        if (rc != 0) {
            zv_format(err, errsz, "frame processing failed at frame %lld: %s", (long long)index, msg);
            return ZV_FAILED;
        }
    }
    const int rc = p.finish(p.self, sink, msg, sizeof msg);
    if (rc == ZV_CANCELLED) return ZV_CANCELLED;
    if (rc != 0) {
        zv_format(err, errsz, "frame processing failed at the end: %s", msg);
        return ZV_FAILED;
    }
    ctl.report(100);
    return ZV_OK;
}
