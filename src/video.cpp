// video.cpp - the video job: reader (demux, decode, RGB conversion), the
// caller's processor, and writer (H.264 encoding, MP4 muxing with the first
// audio stream copied), written to a temporary file renamed on success.
//
// The reader's and the writer's FFmpeg objects are unique_ptr members whose
// declaration order is the reverse of their teardown: packets and frames
// first, scalers and codecs next, the format contexts last. Any path out of
// a job, success, failure or cancel, releases everything.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "video.h"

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
struct codec_closer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct sws_closer {
    void operator()(SwsContext *c) const { sws_freeContext(c); }
};
struct frame_closer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_closer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// Encoder settings of every output.
constexpr const char *k_crf = "18";
constexpr const char *k_preset = "medium";
constexpr const char *k_profile = "high";
constexpr int64_t k_bit_rate = 8000000;
constexpr int k_max_b_frames = 2;
constexpr int k_gop = 250;
constexpr int k_progress_every = 5;  // frames between progress updates
constexpr AVRational k_fallback_rate = {25, 1};

// FFmpeg's own words for an error code.
std::string av_reason(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, rc);
    return buf;
}

// ---- reader ---------------------------------------------------------------------

struct reader {
    std::unique_ptr<AVFormatContext, input_closer> in;
    std::unique_ptr<AVCodecContext, codec_closer> dec;
    std::unique_ptr<SwsContext, sws_closer> sws;
    std::unique_ptr<AVFrame, frame_closer> frame;
    std::unique_ptr<AVPacket, packet_closer> pkt;
    int video_index = -1;
    int audio_index = -1;
    int width = 0;  // decoder size at open: the size of every frame handed on
    int height = 0;
    AVRational time_base{0, 1};
    AVRational rate{0, 1};
    int64_t frame_duration = 1;  // one frame at the input's rate, in time_base
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t decoded = 0;
    bool draining = false;
};

// Called with every packet of another stream than the video.
struct packet_sink {
    int (*put)(void *self, AVPacket *pkt, char *err, size_t errsz);
    void *self;
};

int reader_open(reader &r, const char *path, char *err, size_t errsz) {
    AVFormatContext *ic = nullptr;
    int rc = avformat_open_input(&ic, path, nullptr, nullptr);
    if (rc != 0) {
        zv_format(err, errsz, "cannot open input: %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    r.in.reset(ic);
    rc = avformat_find_stream_info(ic, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "avformat_find_stream_info failed: %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVMediaType t = ic->streams[i]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO && r.video_index < 0) r.video_index = (int)i;
        if (t == AVMEDIA_TYPE_AUDIO && r.audio_index < 0) r.audio_index = (int)i;
    }
    if (r.video_index < 0) {
        zv_format(err, errsz, "no video stream in %s", path);
        return -1;
    }
    AVStream *vs = ic->streams[r.video_index];
    const AVCodec *dec = avcodec_find_decoder(vs->codecpar->codec_id);
    if (!dec) {
        zv_format(err, errsz, "no decoder for codec %s", avcodec_get_name(vs->codecpar->codec_id));
        return -1;
    }
    r.dec.reset(avcodec_alloc_context3(dec));
    if (!r.dec || avcodec_parameters_to_context(r.dec.get(), vs->codecpar) != 0) {
        zv_format(err, errsz, "cannot set up the decoder");
        return -1;
    }
    rc = avcodec_open2(r.dec.get(), dec, nullptr);
    if (rc != 0) {
        zv_format(err, errsz, "avcodec_open2 (decode) failed: %s", av_reason(rc).c_str());
        return -1;
    }
    r.width = r.dec->width;
    r.height = r.dec->height;
    r.time_base = vs->time_base;
    r.rate = vs->avg_frame_rate;
    if (r.rate.num <= 0 || r.rate.den <= 0) r.rate = vs->r_frame_rate;
    if (r.rate.num <= 0 || r.rate.den <= 0) r.rate = k_fallback_rate;
    r.frame_duration = av_rescale_q(1, av_inv_q(r.rate), r.time_base);
    if (r.frame_duration <= 0) r.frame_duration = 1;
    r.frame.reset(av_frame_alloc());
    r.pkt.reset(av_packet_alloc());
    if (!r.frame || !r.pkt) {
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

// Converts the decoder's frame into an owned RGB frame of the open size; a
// frame of another size or format is scaled to it.
int convert_frame(reader &r, zv_frame *out, char *err, size_t errsz) {
    AVFrame *in = r.frame.get();
    SwsContext *sc = sws_getCachedContext(r.sws.release(), in->width, in->height,
                                          (AVPixelFormat)in->format, r.width, r.height,
                                          AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    r.sws.reset(sc);
    if (!sc) {
        zv_format(err, errsz, "sws_getContext (in) failed for %s",
                  av_get_pix_fmt_name((AVPixelFormat)in->format));
        return -1;
    }
    zv_frame f;
    if (zv_frame_alloc(&f, r.width, r.height) != 0) {
        zv_format(err, errsz, "oom (frame of %dx%d)", r.width, r.height);
        return -1;
    }
    uint8_t *planes[4] = {f.rgb.get(), nullptr, nullptr, nullptr};
    int strides[4] = {(int)f.stride, 0, 0, 0};
    if (sws_scale(sc, in->data, in->linesize, 0, in->height, planes, strides) < 0) {
        zv_format(err, errsz, "sws_scale (in) failed at frame %lld", (long long)r.decoded);
        return -1;
    }
    f.pts = frame_pts(r, in);
    f.index = r.decoded++;
    av_frame_unref(in);
    *out = std::move(f);
    return 0;
}

// The next decoded frame: 1 with *out set, 0 at the end of the input, -1 on
// failure. Packets of other streams go to `other` as they are read. A read
// error ends the input like its end: the decoder's held frames still come out.
int reader_next(reader &r, zv_frame *out, const packet_sink &other, char *err, size_t errsz) {
    for (;;) {
        int rc = avcodec_receive_frame(r.dec.get(), r.frame.get());
        if (rc == 0) return convert_frame(r, out, err, errsz) == 0 ? 1 : -1;
        if (rc != AVERROR(EAGAIN) || r.draining) return 0;
        AVPacket *pkt = r.pkt.get();
        if (av_read_frame(r.in.get(), pkt) < 0) {
            avcodec_send_packet(r.dec.get(), nullptr);
            r.draining = true;
            continue;
        }
        if (pkt->stream_index == r.video_index) {
            avcodec_send_packet(r.dec.get(), pkt);  // a damaged packet is skipped, as players do
            av_packet_unref(pkt);
        } else {
            rc = other.put(other.self, pkt, err, errsz);
            av_packet_unref(pkt);
            if (rc != 0) return -1;
        }
    }
}

}  // namespace

namespace {

// ---- writer ---------------------------------------------------------------------

struct writer {
    std::unique_ptr<AVFormatContext, output_closer> out;
    std::unique_ptr<AVCodecContext, codec_closer> enc;
    std::unique_ptr<SwsContext, sws_closer> sws;
    std::unique_ptr<AVFrame, frame_closer> frame;
    std::unique_ptr<AVPacket, packet_closer> pkt;
    AVStream *video = nullptr;
    int audio_index = -1;  // output stream of the copied audio, or -1
    AVRational in_audio_tb{0, 1};
    int64_t frame_duration = 0;  // one frame at the input's rate, in the encoder's time base
};

// libx264 takes the crf/preset/profile options below. Look it up by name so
// that another H.264 encoder registered before it cannot be chosen; without
// it, any H.264 encoder is used and the options it does not know are dropped.
const AVCodec *find_h264_encoder() {
    const AVCodec *c = avcodec_find_encoder_by_name("libx264");
    if (c && c->id == AV_CODEC_ID_H264) return c;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

// A stream copy keeps the input's tag only when MP4 uses that tag for this
// codec; a tag from another container (AVI's 0x55 for MP3, say) makes the
// muxer refuse the header, while 0 lets it pick its own.
void fit_audio_tag(const AVOutputFormat *fmt, AVCodecParameters *par) {
    if (par->codec_tag == 0 || !fmt->codec_tag) return;
    if (av_codec_get_id(fmt->codec_tag, par->codec_tag) != par->codec_id) par->codec_tag = 0;
}

int open_encoder(writer &w, const reader &r, char *err, size_t errsz) {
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
    ec->width = r.width;
    ec->height = r.height;
    ec->time_base = r.time_base;
    ec->framerate = r.rate;
    ec->sample_aspect_ratio = r.dec->sample_aspect_ratio;
    ec->bit_rate = k_bit_rate;
    ec->pix_fmt = AV_PIX_FMT_YUV420P;
    ec->max_b_frames = k_max_b_frames;
    ec->gop_size = k_gop;
    if (w.out->oformat->flags & AVFMT_GLOBALHEADER) ec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "crf", k_crf, 0);
    av_dict_set(&opts, "preset", k_preset, 0);
    av_dict_set(&opts, "profile", k_profile, 0);
    const int rc = avcodec_open2(ec, enc, &opts);
    av_dict_free(&opts);
    if (rc != 0) {
        zv_format(err, errsz, "avcodec_open2 (encode) failed: %s", av_reason(rc).c_str());
        return -1;
    }
    w.frame_duration = av_rescale_q(1, av_inv_q(r.rate), ec->time_base);
    return 0;
}

int add_streams(writer &w, const reader &r, char *err, size_t errsz) {
    AVFormatContext *oc = w.out.get();
    AVStream *vs = avformat_new_stream(oc, nullptr);
    if (!vs || avcodec_parameters_from_context(vs->codecpar, w.enc.get()) < 0) {
        zv_format(err, errsz, "cannot add the video stream");
        return -1;
    }
    vs->time_base = w.enc->time_base;
    vs->sample_aspect_ratio = w.enc->sample_aspect_ratio;
    vs->codecpar->codec_tag = 0;
    w.video = vs;
    if (r.audio_index < 0) return 0;
    AVStream *in_audio = r.in->streams[r.audio_index];
    AVStream *as = avformat_new_stream(oc, nullptr);
    if (!as) {
        zv_format(err, errsz, "avformat_new_stream (audio) failed");
        return -1;
    }
    w.audio_index = as->index;
    if (avcodec_parameters_copy(as->codecpar, in_audio->codecpar) < 0) {
        zv_format(err, errsz, "copy audio params failed");
        return -1;
    }
    as->time_base = in_audio->time_base;
    w.in_audio_tb = in_audio->time_base;
    fit_audio_tag(oc->oformat, as->codecpar);
    return 0;
}

int writer_open(writer &w, const reader &r, const char *path, char *err, size_t errsz) {
    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", path) < 0 || !oc) {
        zv_format(err, errsz, "cannot alloc output context for %s", path);
        return -1;
    }
    w.out.reset(oc);
    if (open_encoder(w, r, err, errsz) != 0 || add_streams(w, r, err, errsz) != 0) return -1;
    int rc = avio_open(&oc->pb, path, AVIO_FLAG_WRITE);
    if (rc < 0) {
        zv_format(err, errsz, "cannot open output file: %s (%s)", path, av_reason(rc).c_str());
        return -1;
    }
    rc = avformat_write_header(oc, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "avformat_write_header failed: %s", av_reason(rc).c_str());
        return -1;
    }
    w.sws.reset(sws_getContext(r.width, r.height, AV_PIX_FMT_RGB24, r.width, r.height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    w.frame.reset(av_frame_alloc());
    w.pkt.reset(av_packet_alloc());
    if (!w.sws || !w.frame || !w.pkt) {
        zv_format(err, errsz, "cannot set up the encoder's frame");
        return -1;
    }
    AVFrame *of = w.frame.get();
    of->format = AV_PIX_FMT_YUV420P;
    of->width = r.width;
    of->height = r.height;
    if (av_frame_get_buffer(of, 32) < 0) {
        zv_format(err, errsz, "av_frame_get_buffer failed");
        return -1;
    }
    return 0;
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
            zv_format(err, errsz, "av_interleaved_write_frame (video) failed: %s", av_reason(rc).c_str());
            return -1;
        }
    }
    return 0;
}

int writer_put(writer &w, const zv_frame &f, char *err, size_t errsz) {
    AVFrame *of = w.frame.get();
    const uint8_t *planes[4] = {f.rgb.get(), nullptr, nullptr, nullptr};
    const int strides[4] = {(int)f.stride, 0, 0, 0};
    // The encoder may still hold a reference to the previous picture; this
    // copies only then, so normally the one set of buffers is reused.
    if (av_frame_make_writable(of) < 0 ||
        sws_scale(w.sws.get(), planes, strides, 0, f.height, of->data, of->linesize) < 0) {
        zv_format(err, errsz, "sws_scale (out) failed at frame %lld", (long long)f.index);
        return -1;
    }
    of->pts = f.pts;
    const int rc = avcodec_send_frame(w.enc.get(), of);
    if (rc < 0) {
        zv_format(err, errsz, "avcodec_send_frame failed: %s", av_reason(rc).c_str());
        return -1;
    }
    return write_encoded(w, err, errsz);
}

int writer_copy(writer &w, AVPacket *pkt, char *err, size_t errsz) {
    av_packet_rescale_ts(pkt, w.in_audio_tb, w.out->streams[w.audio_index]->time_base);
    pkt->stream_index = w.audio_index;
    const int rc = av_interleaved_write_frame(w.out.get(), pkt);
    if (rc < 0) {
        zv_format(err, errsz, "av_interleaved_write_frame (audio) failed: %s", av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

// Drains the encoder, writes the trailer and closes the file, each checked.
int writer_finish(writer &w, char *err, size_t errsz) {
    avcodec_send_frame(w.enc.get(), nullptr);
    if (write_encoded(w, err, errsz) != 0) return -1;
    int rc = av_write_trailer(w.out.get());
    if (rc < 0) {
        zv_format(err, errsz, "av_write_trailer failed: %s", av_reason(rc).c_str());
        return -1;
    }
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
    // swscale's SIMD readers fetch up to 16 bytes past the last RGB pixel;
    // the slack keeps those reads inside the block (frames never use it).
    f->rgb.reset(static_cast<uint8_t *>(malloc(f->stride * (size_t)h + AV_INPUT_BUFFER_PADDING_SIZE)));
    return f->rgb ? 0 : -1;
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

struct job {
    // Released in reverse: the writer (its file, then its context) before the reader.
    reader r;
    writer w;
    const zv_job_control *ctl = nullptr;
    double duration_s = 0.0;
    int64_t start_pts = AV_NOPTS_VALUE;
    int64_t written = 0;
};

void update_progress(job &j, const zv_frame &f) {
    if (!(j.duration_s > 0) || j.written % k_progress_every != 0) return;
    double pts = (double)f.pts;
    if (j.start_pts != AV_NOPTS_VALUE) pts -= (double)j.start_pts;
    const double v = pts * av_q2d(j.r.time_base) / j.duration_s * 100.0;
    // Clamped before the conversion, so NaN or huge values never reach the cast.
    j.ctl->report(!(v > 0) ? 0 : v > 100 ? 100 : (int)v);
}

int put_frame(void *self, zv_frame &&f, char *err, size_t errsz) {
    job &j = *static_cast<job *>(self);
    if (writer_put(j.w, f, err, errsz) != 0) return -1;
    j.written++;
    update_progress(j, f);
    return 0;
}

int put_packet(void *self, AVPacket *pkt, char *err, size_t errsz) {
    job &j = *static_cast<job *>(self);
    if (j.w.audio_index < 0 || pkt->stream_index != j.r.audio_index) return 0;
    return writer_copy(j.w, pkt, err, errsz);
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

// Every frame from the reader through the processor to the writer.
int frame_loop(job &j, const zv_processor &p, char *err, size_t errsz) {
    const zv_frame_sink sink{put_frame, &j};
    const packet_sink other{put_packet, &j};
    for (;;) {
        if (j.ctl->cancelled()) return ZV_CANCELLED;
        zv_frame f;
        const int got = reader_next(j.r, &f, other, err, errsz);
        if (got < 0) return ZV_FAILED;
        if (got == 0) break;
        const int64_t index = f.index;
        char msg[ZV_ERR_SIZE] = {0};
        const int rc = p.push(p.self, std::move(f), sink, msg, sizeof msg);
        if (rc == ZV_CANCELLED) return ZV_CANCELLED;
        if (rc != 0) {
            zv_format(err, errsz, "frame processing failed at frame %lld: %s", (long long)index, msg);
            return ZV_FAILED;
        }
    }
    char msg[ZV_ERR_SIZE] = {0};
    const int rc = p.finish(p.self, sink, msg, sizeof msg);
    if (rc == ZV_CANCELLED) return ZV_CANCELLED;
    if (rc != 0) {
        zv_format(err, errsz, "frame processing failed at the end: %s", msg);
        return ZV_FAILED;
    }
    if (writer_finish(j.w, err, errsz) != 0) return ZV_FAILED;
    j.ctl->report(100);
    return ZV_OK;
}

}  // namespace

zv_processor zv_passthrough_processor() { return zv_processor{pass_push, pass_finish, nullptr}; }

int zv_run_video(const char *input_path, const char *output_path, const zv_processor &p,
                 const zv_job_control &ctl, char *err, size_t errsz) {
    if (ctl.cancelled()) {
        zv_format(err, errsz, "cancelled");
        return ZV_CANCELLED;
    }
    temp_output tmp;
    int rc = ZV_FAILED;
    {
        job j;
        j.ctl = &ctl;
        if (reader_open(j.r, input_path, err, errsz) != 0) return ZV_FAILED;
        if (make_temp(output_path, &tmp, err, errsz) != 0) return ZV_FAILED;
        if (writer_open(j.w, j.r, tmp.path.c_str(), err, errsz) != 0) return ZV_FAILED;
        set_duration(j);
        rc = frame_loop(j, p, err, errsz);
    }  // teardown: everything is released here, the file closed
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

int drop_packet(void *, AVPacket *, char *, size_t) { return 0; }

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
    if (reader_open(r, input_path, err, errsz) != 0) return ZV_FAILED;
    describe(r, info);
    return ZV_OK;
}

int zv_decode_video(const char *input_path, const zv_processor &p, const zv_job_control &ctl,
                    char *err, size_t errsz) {
    decode_job j;
    j.ctl = &ctl;
    if (reader_open(j.r, input_path, err, errsz) != 0) return ZV_FAILED;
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
