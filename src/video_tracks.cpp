// video_tracks.cpp - audio, subtitles, pictures, attachments and chapters of
// a video job: copied where the output container holds them, converted where
// it holds only another codec, named in a warning where it holds neither.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>
#include <string>

#include "base.h"
#include "av_ptr.h"
#include "video_tracks.h"

namespace {

// swr_free takes the address of the pointer, so it clears this by-value copy. The unique_ptr that
// called has already given its pointer up.
struct swr_closer {
    void operator()(SwrContext *s) const { swr_free(&s); }
};
struct fifo_closer {
    void operator()(AVAudioFifo *f) const { av_audio_fifo_free(f); }
};
using codec_ptr = std::unique_ptr<AVCodecContext, codec_closer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer>;

// Re-encoded audio: bits/s per channel, and never less than for mono.
constexpr int64_t k_aac_rate_per_channel = 64000;
constexpr int64_t k_aac_rate_min = 96000;
constexpr int64_t k_aac_rate_max = 512000;
// Used by pick_sample_rate when the encoder lists its rates and the source's is not among them.
constexpr int k_aac_fallback_sample_rate = 48000;
// Room for one encoded subtitle event.
constexpr int k_sub_buffer = 1 << 16;

std::string av_reason(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_make_error_string(buf, sizeof buf, rc);
    return buf;
}

}  // namespace

// copy: packets as they are; aac, text: converted; attachment: written with
// the header (Matroska holds a cover picture as an attached file).
enum class track_mode { copy, aac, text, attachment };

// One kept input stream. What is filled depends on mode: copy and attachment tracks leave the
// codec members null, text tracks have dec, enc and pkt, and aac tracks add the resampler, the
// FIFO and both frames.
struct zv_track {
    track_mode mode = track_mode::copy;
    int in_index = -1;
    int out_index = -1;
    // Time base of the packets that arrive for this track, saved when the track is planned so that
    // writing needs no access to the input context.
    AVRational in_tb{0, 1};
    codec_ptr dec, enc;
    frame_ptr frame, chunk;
    std::unique_ptr<AVPacket, packet_closer> pkt;
    std::unique_ptr<SwrContext, swr_closer> swr;
    std::unique_ptr<AVAudioFifo, fifo_closer> fifo;
    int64_t next_pts = AV_NOPTS_VALUE;  // next encoded sample, in the encoder's time base
    // What the resampler takes: a stream's frames may change their layout,
    // rate or format mid-stream (an MPEG audio frame carries its own header).
    AVChannelLayout in_layout = {};
    // -1 and 0 mean no resampler has been set up yet; setup_resampler sets format, rate and
    // in_layout together, and same_input compares frames against all three.
    int in_format = -1;
    int in_rate = 0;
    // A layout in custom order owns a heap-allocated channel map, which a plain struct member
    // would leak.
    ~zv_track() { av_channel_layout_uninit(&in_layout); }
};

// Defined here, where zv_track is a complete type, so the delete runs its destructor and with it
// frees the codecs, frames and buffers.
void zv_track_deleter::operator()(zv_track *t) const { delete t; }

// Copies tags from src into *dst, replacing entries of the same key there. Tags that exist only in
// *dst stay, so defaults set earlier survive unless the source has its own.
void zv_copy_metadata(AVDictionary **dst, const AVDictionary *src) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(src, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const char *k = e->key;
        // These tags describe the source's encoding (its encoder, length, frame and byte counts,
        // bit rate) and need not hold for the output. The 11 is the length of "_STATISTICS", so
        // longer keys that start with it are dropped too.
        if (!strcasecmp(k, "encoder") || !strcasecmp(k, "duration") || !strncmp(k, "_STATISTICS", 11) ||
            !strcasecmp(k, "NUMBER_OF_FRAMES") || !strcasecmp(k, "NUMBER_OF_BYTES") ||
            !strcasecmp(k, "BPS"))
            continue;
        av_dict_set(dst, k, e->value, 0);
    }
}

namespace {

bool is_mp4_family(const AVOutputFormat *f) {
    return !strcmp(f->name, "mp4") || !strcmp(f->name, "mov");
}

// Audio codecs copied into MP4/MOV: the ones its players and the muxer take
// without experimental flags; PCM only in MOV.
bool mp4_audio_copyable(const AVOutputFormat *f, AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_ALAC:
            return true;
        default:
            break;
    }
    // PCM must pass two tests in MOV: the descriptor's name has the pcm_ prefix, and the muxer
    // answers exactly 1. A negative answer, which means the muxer cannot tell, counts as no.
    const AVCodecDescriptor *d = avcodec_descriptor_get(id);
    return !strcmp(f->name, "mov") && d && !strncmp(d->name, "pcm_", 4) &&
           avformat_query_codec(f, id, FF_COMPLIANCE_NORMAL) == 1;
}

// True when the packets can go into container f untouched. For a stream that fails here,
// choose_mode looks for a conversion before giving it up.
bool copyable(const AVOutputFormat *f, const AVStream *st) {
    const AVCodecParameters *par = st->codecpar;
    const bool picture = par->codec_id == AV_CODEC_ID_MJPEG || par->codec_id == AV_CODEC_ID_PNG;
    // Cover pictures are settled before the general query below. Otherwise a muxer that accepts
    // MJPEG or PNG as video would get the cover as a one-frame video track; for Matroska,
    // choose_mode turns it into an attachment instead.
    if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) && picture) return is_mp4_family(f);
    if (is_mp4_family(f)) {
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) return mp4_audio_copyable(f, par->codec_id);
        if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) return par->codec_id == AV_CODEC_ID_MOV_TEXT;
        // Any other kind, such as data, attachments or a further video stream, is not copied into
        // MP4 or MOV.
        return false;
    }
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) return true;
    return avformat_query_codec(f, par->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

// Tells text subtitles from bitmap ones by the codec's descriptor. An id without a descriptor
// counts as not text.
bool is_text_subtitle(AVCodecID id) {
    const AVCodecDescriptor *d = avcodec_descriptor_get(id);
    return d && d->type == AVMEDIA_TYPE_SUBTITLE && (d->props & AV_CODEC_PROP_TEXT_SUB);
}

// A stream's name in warnings: "stream 3 (subtitle, hdmv_pgs_subtitle, lang ger)".
std::string describe(const AVStream *s) {
    const char *type = av_get_media_type_string(s->codecpar->codec_type);
    std::string d = "stream " + std::to_string(s->index) + " (" + (type ? type : "data") + ", " +
                    avcodec_get_name(s->codecpar->codec_id);
    if (const AVDictionaryEntry *l = av_dict_get(s->metadata, "language", nullptr, 0))
        d += std::string(", language ") + l->value;
    return d + ")";
}

// Opens t.dec for the stream's codec. On failure err is filled and -1 returned; what was allocated
// stays in t and is freed with it.
int open_decoder(zv_track &t, const AVStream *in, char *err, size_t errsz) {
    const AVCodec *c = avcodec_find_decoder(in->codecpar->codec_id);
    t.dec.reset(c ? avcodec_alloc_context3(c) : nullptr);
    if (!t.dec || avcodec_parameters_to_context(t.dec.get(), in->codecpar) < 0) {
        zv_format(err, errsz, "no decoder for %s", avcodec_get_name(in->codecpar->codec_id));
        return -1;
    }
    // Lets the decoder interpret packet times. For subtitles, avcodec_decode_subtitle2 needs it to
    // fill sub.pts in AV_TIME_BASE units, which put_text prefers over the packet's own time.
    t.dec->pkt_timebase = in->time_base;
    const int rc = avcodec_open2(t.dec.get(), c, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "cannot open the %s decoder: %s", c->name, av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

// Keeps the source's rate if the encoder takes it, so the resampler need not change it. A null
// list means no restriction; otherwise the list ends with 0. For example, 44100 stays 44100, while
// 192000, which AAC does not list, becomes 48000.
int pick_sample_rate(const AVCodec *c, int want) {
    if (!c->supported_samplerates) return want;
    for (const int *r = c->supported_samplerates; *r; r++)
        if (*r == want) return want;
    return k_aac_fallback_sample_rate;
}

// The list ends with an entry of zero channels, and a null list means no restriction. The compare
// returns 0 for equal layouts, and both a difference and an error count as no match.
bool layout_supported(const AVCodec *c, const AVChannelLayout &l) {
    if (!c->ch_layouts) return true;
    for (const AVChannelLayout *p = c->ch_layouts; p->nb_channels; p++)
        if (!av_channel_layout_compare(p, &l)) return true;
    return false;
}

// `from` with its channels in the default order where it names none, into
// *to (released first).
void ordered_layout(AVChannelLayout *to, const AVChannelLayout &from) {
    // `to` must be zeroed or hold a valid layout, and must not be the same object as `from`, since
    // its content is released before `from` is read.
    av_channel_layout_uninit(to);
    // An unspecified order gives a channel count without speaker positions, from which no mix can
    // be derived. The default layout for that count is assumed, for instance stereo for 2.
    if (from.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(to, from.nb_channels);
    else
        av_channel_layout_copy(to, &from);
}

// (Re)builds the resampler from samples of that layout, format and rate to
// the encoder's.
int setup_resampler(zv_track &t, const AVChannelLayout &layout, int format, int rate, char *err,
                    size_t errsz) {
    // The encoder must be open by now, as its layout, format and rate are the target. The target
    // stays the same for the whole track; just the input side changes when this is called again.
    AVCodecContext *e = t.enc.get();
    ordered_layout(&t.in_layout, layout);
    t.in_format = format;
    t.in_rate = rate;
    // Samples still inside the old resampler are lost here, so resample_changed moves them to the
    // FIFO before it calls this.
    t.swr.reset();
    SwrContext *swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &e->ch_layout, e->sample_fmt, e->sample_rate, &t.in_layout,
                                 (AVSampleFormat)format, rate, 0, nullptr);
    // Owned before the result is checked, so a failing swr_init leaks nothing. If the allocation
    // itself failed, the || below skips swr_init.
    t.swr.reset(swr);
    if (rc < 0 || (rc = swr_init(swr)) < 0) {
        zv_format(err, errsz, "cannot set up the audio resampler: %s", av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

// Builds the chain decoder, resampler, FIFO, AAC encoder for one track. The encoder is opened
// before the resampler and the FIFO, because they depend on its final parameters, frame_size among
// them.
int open_aac(zv_track &t, const AVStream *in, AVFormatContext *out, char *err, size_t errsz) {
    if (open_decoder(t, in, err, errsz) != 0) return -1;
    const AVCodec *c = avcodec_find_encoder_by_name("aac");
    t.enc.reset(c ? avcodec_alloc_context3(c) : nullptr);
    if (!t.enc) {
        zv_format(err, errsz, "the AAC encoder is not available");
        return -1;
    }
    AVCodecContext *d = t.dec.get(), *e = t.enc.get();
    AVChannelLayout layout = {};  // zeroed: a copy into it first releases what it holds
    // A decoder may not know its channels before the first frame. Without positions the default
    // layout for the count is used, and without a count, stereo.
    if (d->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || d->ch_layout.nb_channels <= 0)
        av_channel_layout_default(&layout, d->ch_layout.nb_channels > 0 ? d->ch_layout.nb_channels : 2);
    else
        av_channel_layout_copy(&layout, &d->ch_layout);
    if (!layout_supported(c, layout)) {
        av_channel_layout_uninit(&layout);
        av_channel_layout_default(&layout, 2);  // downmixed by the resampler
    }
    av_channel_layout_copy(&e->ch_layout, &layout);
    av_channel_layout_uninit(&layout);
    // FFmpeg's own "aac" encoder, chosen by name above, takes planar float samples; the resampler
    // converts whatever the decoder delivers to that.
    e->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e->sample_rate = pick_sample_rate(c, d->sample_rate);
    // One tick is one sample, which is why encode_fifo can advance next_pts by the number of
    // samples.
    e->time_base = AVRational{1, e->sample_rate};
    const int64_t rate = k_aac_rate_per_channel * e->ch_layout.nb_channels;
    e->bit_rate = rate < k_aac_rate_min ? k_aac_rate_min : rate > k_aac_rate_max ? k_aac_rate_max : rate;
    // Containers with this flag keep the codec's setup data in their header rather than in the
    // packets. It must be set before avcodec_open2, which produces that data.
    if (out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int rc = avcodec_open2(e, c, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "cannot open the AAC encoder: %s", av_reason(rc).c_str());
        return -1;
    }
    // Set up from what the decoder declares before decoding. If the first frame turns out
    // different, resample_changed rebuilds it.
    if (setup_resampler(t, d->ch_layout, d->sample_fmt, d->sample_rate, err, errsz) != 0) return -1;
    // frame_size is just the starting capacity: av_audio_fifo_write enlarges the FIFO when more
    // samples arrive.
    t.fifo.reset(av_audio_fifo_alloc(e->sample_fmt, e->ch_layout.nb_channels, e->frame_size));
    t.frame.reset(av_frame_alloc());
    t.chunk.reset(av_frame_alloc());
    t.pkt.reset(av_packet_alloc());
    if (!t.fifo || !t.frame || !t.chunk || !t.pkt) {
        zv_format(err, errsz, "oom (audio encoder)");
        return -1;
    }
    return 0;
}

// Opens the decoder and the encoder of the target text codec `to`. They are joined by the
// decoder's subtitle header, handed over before the encoder opens.
int open_text(zv_track &t, const AVStream *in, AVCodecID to, char *err, size_t errsz) {
    if (open_decoder(t, in, err, errsz) != 0) return -1;
    const AVCodec *c = avcodec_find_encoder(to);
    t.enc.reset(c ? avcodec_alloc_context3(c) : nullptr);
    if (!t.enc) {
        zv_format(err, errsz, "no %s encoder", avcodec_get_name(to));
        return -1;
    }
    t.enc->time_base = AVRational{1, 1000};
    // FFmpeg's text decoders deliver events in ASS form, with the styles in this header, and the
    // text encoders parse it while opening. It comes from av_mallocz because the codec context
    // frees it, and the extra byte keeps it zero-terminated.
    if (t.dec->subtitle_header_size > 0) {
        t.enc->subtitle_header = static_cast<uint8_t *>(av_mallocz(t.dec->subtitle_header_size + 1));
        if (!t.enc->subtitle_header) {
            zv_format(err, errsz, "oom (subtitle header)");
            return -1;
        }
        memcpy(t.enc->subtitle_header, t.dec->subtitle_header, t.dec->subtitle_header_size);
        t.enc->subtitle_header_size = t.dec->subtitle_header_size;
    }
    const int rc = avcodec_open2(t.enc.get(), c, nullptr);
    if (rc < 0) {
        zv_format(err, errsz, "cannot open the %s encoder: %s", c->name, av_reason(rc).c_str());
        return -1;
    }
    t.pkt.reset(av_packet_alloc());
    if (!t.pkt) {
        zv_format(err, errsz, "oom (subtitle packet)");
        return -1;
    }
    return 0;
}

// Chooses how stream `in` is kept: 1 kept (mode set), 0 dropped with *why.
int choose_mode(const AVOutputFormat *f, const AVStream *in, track_mode *mode, AVCodecID *text_to,
                std::string *why) {
    // The tests run from least to most change: copy, cover as attachment, then conversion.
    // *text_to is set just for text mode, and *why just for a dropped stream.
    const AVCodecParameters *par = in->codecpar;
    if (copyable(f, in)) {
        *mode = track_mode::copy;
        return 1;
    }
    // The picture's bytes must be at hand already, since an attachment is written with the header,
    // before any packet is read.
    if ((in->disposition & AV_DISPOSITION_ATTACHED_PIC) && in->attached_pic.size > 0 &&
        !strcmp(f->name, "matroska") &&
        (par->codec_id == AV_CODEC_ID_MJPEG || par->codec_id == AV_CODEC_ID_PNG)) {
        *mode = track_mode::attachment;
        return 1;
    }
    // Having a decoder is enough to choose conversion. If it then fails to open, add_track reports
    // an error and the stream is not quietly dropped.
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && avcodec_find_decoder(par->codec_id)) {
        *mode = track_mode::aac;
        return 1;
    }
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && is_text_subtitle(par->codec_id) &&
        avcodec_find_decoder(par->codec_id)) {
        *mode = track_mode::text;
        *text_to = is_mp4_family(f) ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP;
        return 1;
    }
    *why = std::string("the ") + f->name + " container cannot hold it";
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) *why += " (a picture subtitle; use .mkv)";
    if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) *why += " (attachments need .mkv)";
    return 0;
}

// A cover picture as a Matroska attachment, which players read back as the cover.
int cover_attachment(const AVStream *in, AVStream *os) {
    // The Matroska muxer takes an attachment's content from extradata, so the whole picture is
    // copied there. The cover's packet, when it comes later, is ignored by zv_tracks_put.
    const bool png = in->codecpar->codec_id == AV_CODEC_ID_PNG;
    AVCodecParameters *par = os->codecpar;
    par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    par->codec_id = in->codecpar->codec_id;
    // From the av_malloc family because the output stream's parameters own it and free it with the
    // context. The zeroed padding is what FFmpeg requires after extradata, and is not counted in
    // extradata_size.
    par->extradata = static_cast<uint8_t *>(av_mallocz(in->attached_pic.size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return AVERROR(ENOMEM);
    memcpy(par->extradata, in->attached_pic.data, in->attached_pic.size);
    par->extradata_size = in->attached_pic.size;
    // Defaults only: add_track copies the source's tags afterwards, and a filename or mimetype
    // among them replaces these.
    av_dict_set(&os->metadata, "filename", png ? "cover.png" : "cover.jpg", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&os->metadata, "mimetype", png ? "image/png" : "image/jpeg", AV_DICT_DONT_OVERWRITE);
    return 0;
}

// Returns 0 both for a stream that is kept and for one dropped with a warning, -1 on an error that
// ends the plan. The output stream belongs to oc from its creation, also when a later step fails.
int add_track(AVFormatContext *ic, int i, AVFormatContext *oc, zv_tracks *t, std::string *warnings,
              char *err, size_t errsz) {
    AVStream *in = ic->streams[i];
    track_mode mode = track_mode::copy;
    AVCodecID text_to = AV_CODEC_ID_NONE;
    std::string why;
    // Decided before avformat_new_stream, so a dropped stream leaves no empty output stream
    // behind, and its by_input entry stays -1.
    if (!choose_mode(oc->oformat, in, &mode, &text_to, &why)) {
        if (warnings) *warnings += "not kept: " + describe(in) + ": " + why + "\n";
        return 0;
    }
    std::unique_ptr<zv_track, zv_track_deleter> tr(new (std::nothrow) zv_track);
    AVStream *os = avformat_new_stream(oc, nullptr);
    if (!tr || !os) {
        zv_format(err, errsz, "oom (output stream)");
        return -1;
    }
    tr->mode = mode;
    tr->in_index = i;
    tr->out_index = os->index;
    tr->in_tb = in->time_base;
    int rc = 0;
    if (mode == track_mode::attachment) {
        rc = cover_attachment(in, os);
    } else if (mode == track_mode::copy) {
        rc = avcodec_parameters_copy(os->codecpar, in->codecpar);
        // A tag from another container (AVI's 0x55 for MP3) makes the muxer
        // refuse the header; 0 lets it pick its own.
        if (rc >= 0 && os->codecpar->codec_tag && oc->oformat->codec_tag &&
            av_codec_get_id(oc->oformat->codec_tag, os->codecpar->codec_tag) != os->codecpar->codec_id)
            os->codecpar->codec_tag = 0;
        // A request, not a promise: the muxer may choose another time base when it writes the
        // header. The writing functions therefore read the output stream's time base again for
        // each packet.
        os->time_base = in->time_base;
    } else {
        // Both openers have already put a precise message into err, so this returns at once and
        // does not reach the general message below.
        if ((mode == track_mode::aac ? open_aac(*tr, in, oc, err, errsz)
                                     : open_text(*tr, in, text_to, err, errsz)) != 0)
            return -1;
        // Valid only after the encoder is open, because opening fills in the extradata and frame
        // size that the header needs.
        rc = avcodec_parameters_from_context(os->codecpar, tr->enc.get());
        os->time_base = tr->enc->time_base;
        if (warnings)
            *warnings += "converted: " + describe(in) + " to " + tr->enc->codec->name + " (the " +
                         oc->oformat->name + " container cannot hold it as it is)\n";
    }
    if (rc < 0) {
        zv_format(err, errsz, "cannot set up output %s", describe(in).c_str());
        return -1;
    }
    // The source's attached-picture flag describes a video stream and would not fit the attachment
    // made from it.
    if (mode != track_mode::attachment) os->disposition = in->disposition;
    zv_copy_metadata(&os->metadata, in->metadata);
    // MP4 readers show a track's handler name as its title.
    const AVDictionaryEntry *title = av_dict_get(in->metadata, "title", nullptr, 0);
    // After the tag copy on purpose, so the title wins over a handler name carried over from the
    // source.
    if (is_mp4_family(oc->oformat) && title)
        av_dict_set(&os->metadata, "handler_name", title->value, 0);
    // zv_copy_metadata dropped the source's encoder tag; a converted track names the encoder that
    // made it, a copied one goes without.
    if (tr->enc) av_dict_set(&os->metadata, "encoder", (std::string(LIBAVCODEC_IDENT " ") + tr->enc->codec->name).c_str(), 0);
    // The size before the push is the index the track gets. Registered last, so by_input never
    // points to a half-built track.
    t->by_input[i] = (int)t->list.size();
    t->list.push_back(std::move(tr));
    return 0;
}

// Chapters are built by hand in the output context, which owns them from then on and frees them
// with av_free; hence the av_ allocators.
int copy_chapters(const AVFormatContext *ic, AVFormatContext *oc, char *err, size_t errsz) {
    if (ic->nb_chapters == 0) return 0;
    oc->chapters = static_cast<AVChapter **>(av_calloc(ic->nb_chapters, sizeof(AVChapter *)));
    if (!oc->chapters) {
        zv_format(err, errsz, "oom (chapters)");
        return -1;
    }
    for (unsigned i = 0; i < ic->nb_chapters; i++) {
        const AVChapter *src = ic->chapters[i];
        AVChapter *c = static_cast<AVChapter *>(av_mallocz(sizeof(AVChapter)));
        if (!c) {
            zv_format(err, errsz, "oom (chapters)");
            return -1;
        }
        c->id = src->id;
        c->time_base = src->time_base;
        c->start = src->start;
        c->end = src->end;
        av_dict_copy(&c->metadata, src->metadata, 0);
        // The count grows only once the entry is complete, so if a later allocation fails the
        // context frees exactly the chapters that exist.
        oc->chapters[oc->nb_chapters++] = c;
    }
    return 0;
}

// av_interleaved_write_frame takes over the packet's data, on failure too, and leaves pkt blank.
// Callers can reuse it at once but must not read it afterwards. The muxer may hold packets back
// for interleaving, so an error can concern an earlier one.
int write_packet(AVFormatContext *oc, AVPacket *pkt, const char *what, char *err, size_t errsz) {
    const int rc = av_interleaved_write_frame(oc, pkt);
    if (rc < 0) {
        zv_format(err, errsz, "writing the output failed (%s): %s", what, av_reason(rc).c_str());
        return -1;
    }
    return 0;
}

// Writes whatever the audio encoder has ready.
int drain_encoder(zv_track &t, AVFormatContext *oc, char *err, size_t errsz) {
    AVPacket *p = t.pkt.get();
    for (;;) {
        int rc = avcodec_receive_packet(t.enc.get(), p);
        // Both are normal ends: EAGAIN means the encoder wants more samples, EOF that it has been
        // flushed and is empty.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) {
            zv_format(err, errsz, "AAC encoding failed: %s", av_reason(rc).c_str());
            return -1;
        }
        // From samples to the muxer's units: at 48000 Hz, pts 1024 becomes 21 in a stream counted
        // in milliseconds.
        av_packet_rescale_ts(p, t.enc->time_base, oc->streams[t.out_index]->time_base);
        p->stream_index = t.out_index;
        if (write_packet(oc, p, "audio", err, errsz) != 0) return -1;
    }
}

// Encodes full encoder frames from the FIFO; with `all`, the last short one too.
int encode_fifo(zv_track &t, AVFormatContext *oc, bool all, char *err, size_t errsz) {
    AVCodecContext *e = t.enc.get();
    // With a frame_size of 1024 and 2500 samples waiting, two frames are sent and 452 samples stay
    // for the next call. With `all`, a third frame of 452 follows; AAC accepts a short frame only
    // as the last one.
    while (av_audio_fifo_size(t.fifo.get()) >= e->frame_size ||
           (all && av_audio_fifo_size(t.fifo.get()) > 0)) {
        const int n = FFMIN(av_audio_fifo_size(t.fifo.get()), e->frame_size);
        AVFrame *c = t.chunk.get();
        // The encoder may still hold a reference to the previous buffer, so each round takes a new
        // one. Unref also resets the frame's fields, which is why they are all set again.
        av_frame_unref(c);
        c->nb_samples = n;
        c->format = e->sample_fmt;
        c->sample_rate = e->sample_rate;
        if (av_channel_layout_copy(&c->ch_layout, &e->ch_layout) < 0 || av_frame_get_buffer(c, 0) < 0 ||
            av_audio_fifo_read(t.fifo.get(), (void **)c->data, n) != n) {
            zv_format(err, errsz, "oom (audio frame)");
            return -1;
        }
        c->pts = t.next_pts;
        t.next_pts += n;
        const int rc = avcodec_send_frame(e, c);
        if (rc < 0) {
            zv_format(err, errsz, "AAC encoding failed: %s", av_reason(rc).c_str());
            return -1;
        }
        // Emptied after each frame, so the encoder has room for the next avcodec_send_frame.
        if (drain_encoder(t, oc, err, errsz) != 0) return -1;
    }
    return 0;
}

// Resamples one decoded frame (or, with null, what the resampler holds) into the FIFO.
int resample(zv_track &t, const AVFrame *in, char *err, size_t errsz) {
    frame_ptr out(av_frame_alloc());
    if (!out) {
        zv_format(err, errsz, "oom (audio frame)");
        return -1;
    }
    AVCodecContext *e = t.enc.get();
    out->format = e->sample_fmt;
    out->sample_rate = e->sample_rate;
    av_channel_layout_copy(&out->ch_layout, &e->ch_layout);
    const int64_t delay = swr_get_delay(t.swr.get(), e->sample_rate);
    // An upper bound on the output: samples held back, the new ones at the encoder's rate, and
    // some slack. 1152 samples from 44100 to 48000 Hz give 1254, plus 32, plus the delay.
    // swr_convert returns the real count, and just that many go into the FIFO.
    out->nb_samples = (int)(delay + (in ? av_rescale(in->nb_samples, e->sample_rate, in->sample_rate) : 0) + 32);
    if (out->nb_samples <= 0) return 0;
    int rc = av_frame_get_buffer(out.get(), 0);
    // A null input with count 0 makes the resampler release its tail. extended_data rather than
    // data, because planar audio with more than 8 channels does not fit into data.
    if (rc >= 0) rc = swr_convert(t.swr.get(), out->data, out->nb_samples,
                                  in ? (const uint8_t **)in->extended_data : nullptr, in ? in->nb_samples : 0);
    if (rc < 0) {
        zv_format(err, errsz, "audio resampling failed: %s", av_reason(rc).c_str());
        return -1;
    }
    if (rc > 0 && av_audio_fifo_write(t.fifo.get(), (void **)out->data, rc) < rc) {
        zv_format(err, errsz, "oom (audio buffer)");
        return -1;
    }
    return 0;
}

bool same_input(const zv_track &t, const AVFrame *f) {
    // Zeroed because ordered_layout releases it first. Both sides have passed through that
    // function, so a frame with 2 unspecified channels equals a stereo setup and causes no
    // rebuild.
    AVChannelLayout l = {};
    ordered_layout(&l, f->ch_layout);
    const bool same = f->format == t.in_format && f->sample_rate == t.in_rate &&
                      !av_channel_layout_compare(&l, &t.in_layout);
    av_channel_layout_uninit(&l);
    return same;
}

// Where a frame's samples differ from what the resampler takes, the samples
// it holds go first and it is rebuilt for the new ones. 1: a frame that
// names no rate, channels or format, skipped as a damaged one.
int resample_changed(zv_track &t, const AVFrame *f, char *err, size_t errsz) {
    if (same_input(t, f)) return 0;
    if (f->sample_rate <= 0 || f->ch_layout.nb_channels <= 0 || f->format < 0) return 1;
    // The old tail goes into the FIFO ahead of the new samples. Both are already in the encoder's
    // format there, so a switch from 5.1 to stereo, say, needs no new encoder.
    if (resample(t, nullptr, err, errsz) != 0) return -1;
    return setup_resampler(t, f->ch_layout, f->format, f->sample_rate, err, errsz);
}

// Decodes what the decoder has ready and encodes it to AAC.
int pump_audio(zv_track &t, AVFormatContext *oc, char *err, size_t errsz) {
    AVFrame *f = t.frame.get();
    for (;;) {
        int rc = avcodec_receive_frame(t.dec.get(), f);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
        if (rc < 0) return 0;  // a damaged frame is skipped, as players do
        // Happens once per track: afterwards next_pts advances by encoded samples alone and frame
        // times are no longer read. A first frame at 500 in a 1/1000 time base gives 24000 at
        // 48000 Hz.
        if (t.next_pts == AV_NOPTS_VALUE) {
            const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
            // The first sample keeps its time, so the track stays in sync with the picture.
            t.next_pts = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, t.in_tb, t.enc->time_base);
        }
        rc = resample_changed(t, f, err, errsz);
        if (rc == 0) rc = resample(t, f, err, errsz);
        // Released before any result is examined, so the skip and error paths do not hold on to
        // the frame.
        av_frame_unref(f);
        if (rc > 0) continue;
        // Full encoder frames go out now; the remainder waits in the FIFO for the next decoded
        // frame or for zv_tracks_finish.
        if (rc != 0 || encode_fifo(t, oc, false, err, errsz) != 0) return -1;
    }
}

// Decodes one subtitle packet, re-encodes it and writes it. An event that fails to decode or
// encode is left out and returns 0, so the job goes on; a failed write returns -1.
int put_text(zv_track &t, AVFormatContext *oc, AVPacket *pkt, char *err, size_t errsz) {
    AVSubtitle sub;
    int got = 0;
    const int64_t pkt_pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (avcodec_decode_subtitle2(t.dec.get(), &sub, &got, pkt) < 0 || !got) return 0;  // skipped, as players do
    int rc = 0;
    // An event without rectangles has no text to show, so nothing is written for it.
    if (sub.num_rects > 0) {
        int64_t pts = sub.pts != AV_NOPTS_VALUE ? sub.pts : av_rescale_q(pkt_pts, t.in_tb, AV_TIME_BASE_Q);
        // The event's start offset moves into pts, and its end becomes a length. With pts 10 s,
        // start 500 ms and end 2500 ms, this gives 10.5 s and 2000 ms. The end must be adjusted
        // before the start is zeroed.
        pts += av_rescale_q(sub.start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        sub.end_display_time -= sub.start_display_time;
        sub.start_display_time = 0;
        heap_ptr<uint8_t> buf = heap_alloc<uint8_t>(k_sub_buffer);
        const int n = buf ? avcodec_encode_subtitle(t.enc.get(), buf.get(), k_sub_buffer, &sub) : -1;
        if (n > 0) {
            AVPacket *p = t.pkt.get();
            av_packet_unref(p);
            if (av_new_packet(p, n) == 0) {
                memcpy(p->data, buf.get(), n);
                const AVRational otb = oc->streams[t.out_index]->time_base;
                // Subtitles are not reordered, so decoding and presentation time are the same.
                p->pts = p->dts = av_rescale_q(pts, AV_TIME_BASE_Q, otb);
                // The encoded text carries no timing of its own, so the duration is what tells the
                // muxer when the event ends.
                p->duration = av_rescale_q(sub.end_display_time, AVRational{1, 1000}, otb);
                p->stream_index = t.out_index;
                rc = write_packet(oc, p, "subtitles", err, errsz);
            }
        }
    }
    // The decoded rectangles belong to sub and are freed on each path after a successful decode,
    // also when writing failed.
    avsubtitle_free(&sub);
    return rc;
}

}  // namespace

// Must run before the output header is written, since it adds streams, attachments and chapters.
// Returns -1 on an error; what the container cannot hold just adds a warning.
int zv_tracks_plan(AVFormatContext *ic, int video_index, AVFormatContext *oc, zv_tracks *t,
                   std::string *warnings, char *err, size_t errsz) {
    // -1 marks an input stream without a track. The video stream, discarded streams and dropped
    // ones keep it, and zv_tracks_put ignores their packets.
    t->by_input.assign(ic->nb_streams, -1);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        // The demuxer's own bookkeeping (an MP4's chapter track) is kept as chapters.
        if ((int)i == video_index || ic->streams[i]->discard == AVDISCARD_ALL) continue;
        if (add_track(ic, (int)i, oc, t, warnings, err, errsz) != 0) return -1;
    }
    if (ic->nb_chapters > 0 && !is_mp4_family(oc->oformat) && strcmp(oc->oformat->name, "matroska")) {
        if (warnings) *warnings += "not kept: chapters\n";
        return 0;
    }
    return copy_chapters(ic, oc, err, errsz);
}

int zv_tracks_put(zv_tracks &t, AVFormatContext *oc, AVPacket *pkt, char *err, size_t errsz) {
    // Some demuxers find further streams while reading. Those have no entry in by_input and no
    // output stream, so their packets are ignored.
    if (pkt->stream_index < 0 || pkt->stream_index >= (int)t.by_input.size()) return 0;
    const int k = t.by_input[pkt->stream_index];
    if (k < 0) return 0;
    zv_track &tr = *t.list[k];
    switch (tr.mode) {
        case track_mode::copy:
            av_packet_rescale_ts(pkt, tr.in_tb, oc->streams[tr.out_index]->time_base);
            pkt->stream_index = tr.out_index;
            // The byte position refers to the input file and means nothing in the output.
            pkt->pos = -1;
            return write_packet(oc, pkt, "stream copy", err, errsz);
        case track_mode::aac:
            // The decoder has room for this packet because pump_audio takes out all its ready
            // frames after each one.
            if (avcodec_send_packet(tr.dec.get(), pkt) < 0) return 0;  // damaged: skipped
            return pump_audio(tr, oc, err, errsz);
        case track_mode::text:
            return put_text(tr, oc, pkt, err, errsz);
        case track_mode::attachment:
            return 0;
    }
    return 0;
}

// Call once after the last packet and before the trailer. Each stage is emptied in the order the
// samples pass through: decoder, resampler, FIFO, encoder. Flushing one early would cut off what
// the stages before it still hold.
int zv_tracks_finish(zv_tracks &t, AVFormatContext *oc, char *err, size_t errsz) {
    for (auto &p : t.list) {
        zv_track &tr = *p;
        // Copied tracks pass packets straight on and text tracks write each event at once, so
        // neither has anything left to flush.
        if (tr.mode != track_mode::aac) continue;
        avcodec_send_packet(tr.dec.get(), nullptr);
        if (pump_audio(tr, oc, err, errsz) != 0) return -1;
        // No frame was ever decoded, so no start time was taken; 0 gives encode_fifo a number it
        // can count from.
        if (tr.next_pts == AV_NOPTS_VALUE) tr.next_pts = 0;
        if (resample(tr, nullptr, err, errsz) != 0 || encode_fifo(tr, oc, true, err, errsz) != 0)
            return -1;
        avcodec_send_frame(tr.enc.get(), nullptr);
        if (drain_encoder(tr, oc, err, errsz) != 0) return -1;
    }
    return 0;
}
