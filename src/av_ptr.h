// av_ptr.h - deleters that let unique_ptr own FFmpeg's codec contexts,
// frames, packets and scalers; shared by the video job, its other streams
// and the image decoders that go through libavcodec.
#ifndef ZV_AV_PTR_H
#define ZV_AV_PTR_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

struct codec_closer {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frame_closer {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packet_closer {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct sws_closer {
    void operator()(SwsContext *c) const { sws_freeContext(c); }
};

#endif  // ZV_AV_PTR_H
