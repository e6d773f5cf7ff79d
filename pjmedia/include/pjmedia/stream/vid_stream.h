/* The video stream as far as this build has one.
 *
 * There is no encoder, decoder, RTP session or jitter buffer yet: the
 * stream is the record of what the call engine reads of it (statistics,
 * channel statistics of its encoder and decoder, codec parameters, the
 * received format, the jitter-buffer state). The video pipeline will fill
 * it through the setters below; until it exists only tests do. Records
 * are copied whole under the stream's own leaf lock. Stamps are the
 * caller's clock (the call clock of the engine). */
#ifndef __PJMEDIA_VID_STREAM_H__
#define __PJMEDIA_VID_STREAM_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/stream/stream.h>
#include <pjmedia/video/vid_codec.h>

PJ_BEGIN_DECL

typedef struct pjmedia_vid_stream pjmedia_vid_stream;

/* What pjmedia_vid_stream_get_stat() copies. */
typedef struct pjmedia_vid_stream_stat
{
    pj_uint64_t start_stamp;            /* creation, or the last reset */
    pj_uint32_t tx_pkt;
    pj_uint64_t tx_bytes;
    pj_uint32_t rx_pkt;
    pj_uint64_t rx_bytes;
    /* 8-bit loss fractions (of 256): the last report and its average. */
    pj_uint8_t rx_loss_fraction;
    pj_uint8_t rx_loss_fraction_ema;
    pj_uint8_t tx_loss_fraction;
    pj_uint8_t tx_loss_fraction_ema;
    pjmedia_stream_rtcp_stat rtcp;      /* as the audio stream's */
} pjmedia_vid_stream_stat;

/* Channel statistics: flag 1 the encoder part, 2 the decoder part. */
#define PJMEDIA_VID_CHANNEL_ENCODER 1
#define PJMEDIA_VID_CHANNEL_DECODER 2

typedef struct pjmedia_vid_enc_channel_stat
{
    pj_uint32_t active_ms;
    pj_uint32_t input_frames;
    pj_uint32_t output_frames;          /* the frame counter of the encode rate */
    pj_uint32_t key_frames;
    pj_uint32_t last_key_frame_pkts;    /* size of the last key frame */
} pjmedia_vid_enc_channel_stat;

typedef struct pjmedia_vid_dec_channel_stat
{
    pj_uint32_t active_ms;
    pj_uint32_t input_frames;
    pj_uint32_t output_frames;
    pj_uint32_t key_frames;
    pj_uint32_t last_key_frame_pkts;
    float frame_rate;
} pjmedia_vid_dec_channel_stat;

typedef struct pjmedia_vid_channel_stat
{
    pjmedia_vid_enc_channel_stat enc;
    pjmedia_vid_dec_channel_stat dec;
} pjmedia_vid_channel_stat;

/* A stream of dir (pjmedia_stream_dir bits) from pool, started at stamp.
 * 70004 for a NULL pool or out pointer, 70007 when out of memory. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_create(pj_pool_t *pool, unsigned dir,
                                               pj_uint64_t stamp, pjmedia_vid_stream **out);
/* The record goes with its pool. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_destroy(pjmedia_vid_stream *stream);

/* pjmedia_stream_dir bits; 0 for NULL. */
PJ_DECL(unsigned) pjmedia_vid_stream_get_dir(const pjmedia_vid_stream *stream);

/* dir is ignored: both directions are copied. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_stat(const pjmedia_vid_stream *stream, unsigned dir,
                                                 pjmedia_vid_stream_stat *out);
/* id must be 1; flags choose the parts copied (the others are zeroed);
 * reset clears the parts copied. 70004 for NULL, another id or no flag. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_channel_stat(pjmedia_vid_stream *stream, int id,
                                                         unsigned flags,
                                                         pjmedia_vid_channel_stat *out,
                                                         pj_bool_t reset);
/* A copy of the codec parameters (the encoded and the decoded format
 * give the sizes and the FourCC); all zero for NULL or before they are
 * set. */
PJ_DECL(pjmedia_vid_codec_param)
pjmedia_vid_stream_get_encoder_param(const pjmedia_vid_stream *stream);
/* The FourCC of the received video; 0 for none or NULL. */
PJ_DECL(pj_uint32_t) pjmedia_vid_stream_get_rx_fmt_id(const pjmedia_vid_stream *stream);
/* PJ_ENOTFOUND (70006) until a jitter-buffer state was set; 70004 for
 * NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_get_stat_jbuf(const pjmedia_vid_stream *stream,
                                                      pjmedia_jb_state *out);

/* ---- What the video pipeline reports -------------------------------- */

/* Each replaces its record whole. 70004 for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_stat(pjmedia_vid_stream *stream,
                                                 const pjmedia_vid_stream_stat *stat);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_channel_stat(pjmedia_vid_stream *stream,
                                                         const pjmedia_vid_channel_stat *stat);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_codec_param(pjmedia_vid_stream *stream,
                                                        const pjmedia_vid_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_rx_fmt_id(pjmedia_vid_stream *stream,
                                                      pj_uint32_t fmt_id);
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_stat_jbuf(pjmedia_vid_stream *stream,
                                                      const pjmedia_jb_state *state);
/* A stream whose statistics cannot be read (a pipeline being torn down):
 * pjmedia_vid_stream_get_stat() answers PJ_EINVALIDOP while set. */
PJ_DECL(pj_status_t) pjmedia_vid_stream_set_stat_unavailable(pjmedia_vid_stream *stream,
                                                             pj_bool_t on);

PJ_END_DECL

#endif /* __PJMEDIA_VID_STREAM_H__ */
