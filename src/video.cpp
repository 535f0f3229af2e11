// video.cpp - the video pipeline: demux, decode, RGB conversion, the per-frame
// callback, H.264 encoding and MP4 muxing with the first audio stream copied.
//
// One call of zv_process_video_pct is one run. Its state lives in a
// zv_video_job whose members release themselves; they are declared so that
// destruction (bottom-up) runs in the teardown order the run relies on:
// buffers and frames first, codecs next, then the output and last the input.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zv_internal.h"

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

struct zv_video_job {
    // Destroyed in reverse: rgb, pkt, in_frame, out_frame, sws_in, sws_out,
    // enc_ctx, dec_ctx, out_ctx (file closed, then context), in_ctx.
    std::unique_ptr<AVFormatContext, input_closer> in_ctx;
    std::unique_ptr<AVFormatContext, output_closer> out_ctx;
    std::unique_ptr<AVCodecContext, codec_closer> dec_ctx;
    std::unique_ptr<AVCodecContext, codec_closer> enc_ctx;
    std::unique_ptr<SwsContext, sws_closer> sws_out;
    std::unique_ptr<SwsContext, sws_closer> sws_in;
    std::unique_ptr<AVFrame, frame_closer> out_frame;
    std::unique_ptr<AVFrame, frame_closer> in_frame;
    std::unique_ptr<AVPacket, packet_closer> pkt;
    heap_ptr<uint8_t> rgb;

    int video_index = -1;
    int audio_index = -1;
    int out_video_index = -1;
    int out_audio_index = -1;
    AVStream *out_video = nullptr;
    int width = 0;  // decoder size at setup: the size of rgb and of every encoded frame
    int height = 0;
    double duration_s = 0.0;
    double time_base_s = 0.0;
    int64_t start_pts = AV_NOPTS_VALUE;  // video stream's start time, in its time base
    int64_t frame_duration = 0;          // one frame at the input's rate, in the encoder's time base
    int frame_count = 0;
    frame_fn callback = nullptr;
    void *user = nullptr;
    int result = 0;
    char msg[512] = {};
};

__attribute__((format(printf, 2, 3))) int fail(zv_video_job &j, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(j.msg, sizeof j.msg, fmt, ap);
    va_end(ap);
    j.result = -1;
    return -1;
}

int cancelled(zv_video_job &j) {
    snprintf(j.msg, sizeof j.msg, "%s", "cancelled");
    j.result = -2;
    return -2;
}

bool cancel_seen() { return S.cancel_requested.load() != 0; }

// A stream copy keeps the input's tag only when MP4 uses that tag for this
// codec; a tag from another container (AVI's 0x55 for MP3, say) makes the
// muxer refuse the header, while 0 lets it pick its own.
void fit_audio_tag(const AVOutputFormat *fmt, AVCodecParameters *par) {
    if (par->codec_tag == 0 || !fmt->codec_tag) return;
    if (av_codec_get_id(fmt->codec_tag, par->codec_tag) != par->codec_id) par->codec_tag = 0;
}

// libx264 takes the crf/preset/profile options below. Look it up by name so
// that another H.264 encoder registered before it cannot be chosen; without
// it, any H.264 encoder is used and the options it does not know are dropped.
const AVCodec *find_h264_encoder() {
    const AVCodec *c = avcodec_find_encoder_by_name("libx264");
    if (c && c->id == AV_CODEC_ID_H264) return c;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

int setup(zv_video_job &j, const char *input_path, const char *output_path) {
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, input_path, nullptr, nullptr) != 0)
        return fail(j, "cannot open input: %s", input_path);
    j.in_ctx.reset(ic);
    if (avformat_find_stream_info(ic, nullptr) < 0)
        return fail(j, "avformat_find_stream_info failed: %s", input_path);

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVMediaType t = ic->streams[i]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO && j.video_index < 0) j.video_index = (int)i;
        if (t == AVMEDIA_TYPE_AUDIO && j.audio_index < 0) j.audio_index = (int)i;
    }
    if (j.video_index < 0) return fail(j, "no video stream in %s", input_path);
    AVStream *in_video = ic->streams[j.video_index];

    AVFormatContext *oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mp4", output_path) != 0 || !oc) {
        if (oc) avformat_free_context(oc);
        return fail(j, "cannot alloc output context for %s", output_path);
    }
    j.out_ctx.reset(oc);

    const AVCodec *dec = avcodec_find_decoder(in_video->codecpar->codec_id);
    if (!dec) return fail(j, "no decoder for codec %d", (int)in_video->codecpar->codec_id);
    j.dec_ctx.reset(avcodec_alloc_context3(dec));
    if (!j.dec_ctx) return fail(j, "avcodec_alloc_context3 failed");
    AVCodecContext *dc = j.dec_ctx.get();
    if (avcodec_parameters_to_context(dc, in_video->codecpar) != 0)
        return fail(j, "avcodec_parameters_to_context failed");
    if (avcodec_open2(dc, dec, nullptr) != 0) return fail(j, "avcodec_open2 (decode) failed");
    j.width = dc->width;
    j.height = dc->height;

    const AVCodec *enc = find_h264_encoder();
    if (!enc) return fail(j, "libx264 encoder not available");
    j.enc_ctx.reset(avcodec_alloc_context3(enc));
    if (!j.enc_ctx) return fail(j, "avcodec_alloc_context3 (enc) failed");
    AVCodecContext *ec = j.enc_ctx.get();
    ec->width = dc->width;
    ec->height = dc->height;
    ec->time_base = in_video->time_base;
    ec->bit_rate = 8000000;
    ec->pix_fmt = AV_PIX_FMT_YUV420P;
    ec->framerate = AVRational{30, 1};
    ec->max_b_frames = 2;
    ec->gop_size = 250;

    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "crf", "18", 0);
    av_dict_set(&opts, "preset", "medium", 0);
    av_dict_set(&opts, "profile", "high", 0);
    int rc = avcodec_open2(ec, enc, &opts);
    av_dict_free(&opts);
    if (rc != 0) return fail(j, "avcodec_open2 (encode) failed");

    AVStream *vs = avformat_new_stream(oc, nullptr);
    if (!vs) return fail(j, "avformat_new_stream failed");
    j.out_video_index = (int)oc->nb_streams - 1;
    if (avcodec_parameters_from_context(vs->codecpar, ec) != 0)
        return fail(j, "copy enc params failed");
    vs->time_base = ec->time_base;
    vs->codecpar->codec_tag = 0;
    j.out_video = vs;

    if (j.audio_index >= 0) {
        AVStream *in_audio = ic->streams[j.audio_index];
        AVStream *as = avformat_new_stream(oc, nullptr);
        if (!as) return fail(j, "avformat_new_stream (audio) failed");
        j.out_audio_index = (int)oc->nb_streams - 1;
        if (avcodec_parameters_copy(as->codecpar, in_audio->codecpar) < 0)
            return fail(j, "copy audio params failed");
        as->time_base = in_audio->time_base;
        fit_audio_tag(oc->oformat, as->codecpar);
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        if (avio_open(&oc->pb, output_path, AVIO_FLAG_WRITE) < 0)
            return fail(j, "cannot open output file: %s", output_path);
    }
    if (avformat_write_header(oc, nullptr) < 0) return fail(j, "avformat_write_header failed");

    j.sws_out.reset(sws_getContext(j.width, j.height, AV_PIX_FMT_RGB24, ec->width, ec->height,
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!j.sws_out) return fail(j, "sws_getContext (out) failed");

    j.in_frame.reset(av_frame_alloc());
    j.out_frame.reset(av_frame_alloc());
    j.pkt.reset(av_packet_alloc());
    if (!j.in_frame || !j.out_frame || !j.pkt) return fail(j, "alloc failed");

    AVFrame *of = j.out_frame.get();
    of->format = AV_PIX_FMT_YUV420P;
    of->width = ec->width;
    of->height = ec->height;
    if (av_frame_get_buffer(of, 32) < 0) return fail(j, "av_frame_get_buffer failed");

    // swscale's SIMD readers fetch up to 16 bytes past the last RGB pixel;
    // the slack keeps those reads inside the block (frames never use it).
    j.rgb.reset(static_cast<uint8_t *>(
        malloc((size_t)((int64_t)j.width * j.height * 3) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!j.rgb) return fail(j, "oom rgb");

    if (ic->duration > 0)
        j.duration_s = (double)ic->duration / AV_TIME_BASE;
    else if (in_video->duration > 0)
        j.duration_s = (double)in_video->duration * av_q2d(in_video->time_base);
    j.time_base_s = (double)in_video->time_base.num / (double)in_video->time_base.den;
    // The container's duration spans from the first time stamp, which need not be 0.
    j.start_pts = in_video->start_time;
    AVRational rate = in_video->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = in_video->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        j.frame_duration = av_rescale_q(1, av_inv_q(rate), ec->time_base);
    return 0;
}

// Writes whatever the encoder has ready; `write_msg` names a failed write.
int write_encoded(zv_video_job &j, const char *write_msg) {
    AVCodecContext *ec = j.enc_ctx.get();
    AVPacket *pkt = j.pkt.get();
    while (avcodec_receive_packet(ec, pkt) == 0) {
        // libx264 leaves durations at 0; the MP4 muxer then ends the track (and
        // its edit list) at the last frame's start, which hides that frame.
        if (pkt->duration <= 0) pkt->duration = j.frame_duration;
        av_packet_rescale_ts(pkt, ec->time_base, j.out_video->time_base);
        pkt->stream_index = j.out_video_index;
        int rc = av_interleaved_write_frame(j.out_ctx.get(), pkt);
        av_packet_unref(pkt);
        if (rc < 0) return fail(j, "%s", write_msg);
    }
    return 0;
}

void update_progress(zv_video_job &j) {
    const AVFrame *in = j.in_frame.get();
    if (!(j.duration_s > 0) || in->pts == AV_NOPTS_VALUE || j.frame_count % 5 != 0) return;
    double pts = (double)in->pts;
    if (j.start_pts != AV_NOPTS_VALUE) pts -= (double)j.start_pts;
    double v = pts * j.time_base_s / j.duration_s * 100.0;
    // Clamped before the conversion, so NaN or huge values never reach the cast.
    int pct = !(v > 0) ? 0 : v > 100 ? 100 : (int)v;
    S.progress.store(pct);
}

// Everything one decoded frame goes through, from in_frame to the encoder.
int per_frame(zv_video_job &j) {
    if (cancel_seen()) return cancelled(j);
    AVFrame *in = j.in_frame.get();
    // Always into the setup size: a frame of another size or format is scaled
    // to it, so rgb never receives more than width * height * 3 bytes.
    SwsContext *sc = sws_getCachedContext(
        j.sws_in.release(), in->width, in->height, (AVPixelFormat)in->format, j.width, j.height,
        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    j.sws_in.reset(sc);
    if (!sc) return fail(j, "sws_getContext (in) failed fmt=%d", in->format);

    uint8_t *rgb_planes[4] = {j.rgb.get(), nullptr, nullptr, nullptr};
    int rgb_strides[4] = {j.width * 3, 0, 0, 0};
    if (sws_scale(sc, in->data, in->linesize, 0, in->height, rgb_planes, rgb_strides) < 0)
        return fail(j, "sws_scale (in) failed at frame %d", j.frame_count);

    int cb = j.callback(j.rgb.get(), j.width, j.height, j.user);
    if (cb == -2) return cancelled(j);
    if (cb != 0) return fail(j, "frame processing failed at frame %d", j.frame_count);

    AVFrame *of = j.out_frame.get();
    // The encoder may still hold a reference to the previous picture; this
    // copies only then, so normally the one set of buffers is reused.
    if (av_frame_make_writable(of) < 0 ||
        sws_scale(j.sws_out.get(), rgb_planes, rgb_strides, 0, j.height, of->data, of->linesize) <
            0)
        return fail(j, "sws_scale (out) failed at frame %d", j.frame_count);

    of->pts = in->pts != AV_NOPTS_VALUE ? in->pts : j.frame_count;
    if (avcodec_send_frame(j.enc_ctx.get(), of) < 0) return fail(j, "avcodec_send_frame failed");
    if (write_encoded(j, "av_interleaved_write_frame (video) failed") != 0) return -1;
    j.frame_count += 1;
    update_progress(j);
    return 0;
}

// Runs every frame the decoder has ready through per_frame.
int receive_frames(zv_video_job &j) {
    while (avcodec_receive_frame(j.dec_ctx.get(), j.in_frame.get()) == 0) {
        int rc = per_frame(j);
        if (rc != 0) return rc;
    }
    return 0;
}

int frame_loop(zv_video_job &j) {
    if (cancel_seen()) return cancelled(j);
    j.frame_count = 0;
    AVFormatContext *ic = j.in_ctx.get();
    AVFormatContext *oc = j.out_ctx.get();
    AVPacket *pkt = j.pkt.get();

    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == j.video_index) {
            int rc = avcodec_send_packet(j.dec_ctx.get(), pkt);
            if (rc >= 0 || rc == AVERROR(EAGAIN)) {
                rc = receive_frames(j);
                if (rc != 0) {
                    av_packet_unref(pkt);
                    return rc;
                }
            }
            av_packet_unref(pkt);
        } else if (j.audio_index >= 0 && pkt->stream_index == j.audio_index) {
            av_packet_rescale_ts(pkt, ic->streams[j.audio_index]->time_base,
                                 oc->streams[j.out_audio_index]->time_base);
            pkt->stream_index = j.out_audio_index;
            int rc = av_interleaved_write_frame(oc, pkt);
            av_packet_unref(pkt);
            if (rc < 0) return fail(j, "av_interleaved_write_frame (audio) failed");
        } else {
            av_packet_unref(pkt);
        }
        if (cancel_seen()) return cancelled(j);
    }

    // End of input (or a read error, treated alike): the decoder still holds
    // the frames it kept back for reordering; they get the full per-frame steps.
    avcodec_send_packet(j.dec_ctx.get(), nullptr);
    int rc = receive_frames(j);
    if (rc != 0) return rc;

    avcodec_send_frame(j.enc_ctx.get(), nullptr);
    if (write_encoded(j, "flush write failed") != 0) return -1;
    av_write_trailer(oc);
    S.progress.store(100);
    return 0;
}

}  // namespace

int zv_process_video_pct(const char *input_path, const char *output_path, frame_fn callback,
                         void *user) {
    int result = 0;
    char msg[512];
    {
        zv_video_job j;
        j.callback = callback;
        j.user = user;
        if (setup(j, input_path, output_path) == 0) frame_loop(j);
        result = j.result;
        memcpy(msg, j.msg, sizeof msg);
    }  // teardown: j releases everything here
    if (result != 0) zv_set_error("%s", msg);
    return result;
}
