/* The video codec interface: what video codecs and their users share.
 *
 * A codec lives behind two tables of operations. Through the factory table
 * the video codec manager lists, tests, configures and allocates codecs;
 * through the codec table a video stream opens, drives and queries one
 * instance, which serves exactly one direction. The records below are
 * copied by value between stream, manager and codec.
 *
 * Calling order: the manager calls enum_info once when a factory
 * registers, test_alloc then alloc_codec to create, default_attr when it
 * has no stored parameter, dealloc_codec at the end. The stream calls init,
 * then open with the whole parameter (dir, cpu_cores and standard_formats
 * set), then per raw frame encode_begin and encode_more while has_more is
 * set, or per assembled frame decode; modify when rate control or the
 * capture format changes; close before dealloc_codec. The other operations
 * may come at any time after open from the stream's threads. Encoder and
 * decoder operations may come from different threads: each codec
 * serialises its own state, and callers hold no codec lock across calls.
 *
 * Statuses callers tell apart (all others are failures to log):
 *   PJ_EINVAL           bad argument, or an operation the direction lacks
 *   PJ_EBUG             argument of another direction; sub-codec missing
 *   PJ_ENOTSUP          operation empty or absent in the current sub-codec;
 *                       LTR of the wrong size
 *   PJ_EIGNORED         nothing done (LTR pool off, format does not match)
 *   PJ_EUNKNOWN         operation on a closed instance
 *   PJMEDIA_CODEC_EUNSUP         codec not offered by this factory
 *   PJMEDIA_CODEC_EFAILED        library failure while encoding or opening
 *   PJMEDIA_CODEC_EKEYFRAMENEEDED  frames discarded until a key frame (or a
 *                                usable LTRP) arrives
 *   PJMEDIA_CODEC_ENOFRAME       no frame: empty input, no more packets, or
 *                                older than a frame already delivered
 *   PJMEDIA_CODEC_EOPENFAILED    no sub-codec opens for a received format
 *   PJMEDIA_CODEC_EFAILEDLTRP    an LTRP frame could not be decoded
 *   PJMEDIA_CODEC_EFRAMEHASH     decoded picture's hash differs from the
 *                                sender's
 *   PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME  a sub-codec's EDECNEEDKEYFRAME right
 *                                after a decoder switch
 *   PJMEDIA_CODEC_ELTRTOOOLD     the LTR is older than its validity limit
 *   PJMEDIA_EVID_NOTREADY        no reference frame yet
 *   PJMEDIA_EVID_INVCAP          reference-frame control is off */
#ifndef __PJMEDIA_VIDEO_VID_CODEC_H__
#define __PJMEDIA_VIDEO_VID_CODEC_H__

#include <pjmedia/codec.h>
#include <pjmedia/errno.h>
#include <pjmedia/format.h>
#include <pjmedia/frame.h>
#include <pjmedia/ko_codec_names.h>
#include <pjmedia/params/ko_voip_params_vid_codec.h>
#include <pjmedia/types.h>
#include <pjmedia-videodev/errno.h>

#include <pj/list.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Frame rates a codec information lists at most. */
#define PJMEDIA_VID_CODEC_MAX_FPS_CNT 16
/* Decoded formats a codec information lists at most. */
#define PJMEDIA_VID_CODEC_MAX_DEC_FMT_CNT 8

/* Largest output packet, payload descriptor included: the default, and
 * what pjmedia_vid_codec_open() caps every parameter to. */
#define PJMEDIA_VID_CODEC_MAX_MTU 1380

/* packings of the information, packing of the parameter. */
#define PJMEDIA_VID_PACKING_PACKETS 1u

/* rc_mode of the video format detail. */
#define PJMEDIA_VID_RC_MODE_VBR 2u

/* hash_mode_mask of the information: directions whose sub-codecs live in
 * keyed slots. */
#define PJMEDIA_VID_CODEC_HASH_ENCODING 1u
#define PJMEDIA_VID_CODEC_HASH_DECODING 2u

/* The hybrid codec's own FourCC. */
#define PJMEDIA_FORMAT_HYBRID PJMEDIA_FOURCC('H', 'Y', 'B', 'R')

/* One codec a factory offers, per direction. */
typedef struct pjmedia_vid_codec_info
{
    pj_uint32_t fmt_id;             /* encoded format's FourCC */
    unsigned pt;                    /* RTP payload type */
    pj_str_t encoding_name;         /* "VP8" */
    pj_str_t encoding_desc;
    unsigned clock_rate;            /* 90000 */
    pjmedia_dir dir;                /* PJMEDIA_DIR_ENCODING or _DECODING */
    pj_uint32_t packings;           /* PJMEDIA_VID_PACKING_* bits */
    unsigned fps_cnt;
    pjmedia_ratio fps[PJMEDIA_VID_CODEC_MAX_FPS_CNT];
    pj_uint32_t codec_impl;         /* VID_CODEC_IMPL_* bit of this codec */
    pj_uint32_t scheme;             /* the call's codec scheme; codecs ignore it */
    /* Hybrid only, in codec type bits: sub-codecs made on first use, and
     * sub-codecs to have at all. */
    pj_uint8_t lazy_create_mask;
    pj_uint8_t supported_mask;
    unsigned dec_fmt_id_cnt;
    pj_uint32_t dec_fmt_id[PJMEDIA_VID_CODEC_MAX_DEC_FMT_CNT];
    pj_uint32_t hash_mode_mask;     /* hybrid only: PJMEDIA_VID_CODEC_HASH_* */
} pjmedia_vid_codec_info;

/* A codec instance's parameters. The vid_rc records are whole copies of
 * the parameter section's; the format details carry size, frame rate,
 * key-frame interval, bitrates, rc_mode and codec_impl. */
typedef struct pjmedia_vid_codec_param
{
    pjmedia_dir dir;                /* the one direction the instance serves */
    pj_uint32_t packing;            /* PJMEDIA_VID_PACKING_PACKETS */
    vid_common_params_t common_param;
    pjmedia_format enc_fmt;         /* the encoded stream */
    pjmedia_codec_fmtp enc_fmtp;
    unsigned enc_mtu;               /* at most PJMEDIA_VID_CODEC_MAX_MTU */
    pj_uint32_t raw_fmt_id;         /* raw frames handed to the encoder ("I420") */
    vid_encoder_params_t encoder_param;
    pjmedia_format dec_fmt;         /* decoded frames ("I420") */
    pjmedia_codec_fmtp dec_fmtp;
    vid_decoder_params_t decoder_param;
    pj_uint32_t no_fmt_changed_event;   /* nonzero: the decoder publishes none */
    unsigned cpu_cores;             /* set by the stream before open */
    pj_uint32_t standard_formats;   /* the call's standard-format switch */
} pjmedia_vid_codec_param;

/* Per-frame options of encode_begin. The codec works on a copy: it may
 * set force_keyframe, force_golden and encode_ltrp, and always takes
 * refresh_golden_altref from its encode session controller. */
typedef struct pjmedia_vid_encode_opt
{
    pj_bool_t force_keyframe;
    pj_bool_t force_golden;
    pj_bool_t encode_ltrp;
    pj_bool_t refresh_golden_altref;
    pj_bool_t want_psnr;
    pj_bool_t want_frame_hash;
    pj_bool_t save_ltr;
} pjmedia_vid_encode_opt;

/* flags of pjmedia_vid_frame_info. */
#define PJMEDIA_VID_FRM_INFO_START_OF_PARTITION 1u
#define PJMEDIA_VID_FRM_INFO_HAS_TID 2u
#define PJMEDIA_VID_FRM_INFO_LAYER_SYNC 4u
#define PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX 8u

/* What get_frame_info reads from one received packet. */
typedef struct pjmedia_vid_frame_info
{
    pj_bool_t key_frame;
    pj_uint32_t flags;              /* PJMEDIA_VID_FRM_INFO_* */
    pj_uint8_t tid;                 /* temporal layer id */
    pj_uint8_t tl0picidx;
    pj_uint16_t picture_id;
    pj_uint64_t desc_len;           /* bytes of the payload descriptor */
} pjmedia_vid_frame_info;

/* Room of a statistics block's codec name, terminator included. */
#define PJMEDIA_VID_CODEC_STAT_NAME_SIZE 128

/* One direction's statistics; codecs other than the VPX one fill more. */
typedef struct pjmedia_vid_codec_dir_stat
{
    char codec_name[PJMEDIA_VID_CODEC_STAT_NAME_SIZE];
    pj_uint32_t err_cnt;
    pj_uint32_t zero;               /* always 0 */
    pj_uint32_t frame_cnt;
    pj_uint32_t avg_frame_ms;       /* average time per frame */
} pjmedia_vid_codec_dir_stat;

/* get_stat's dir bits choose the blocks: 1 encoder, 2 decoder. */
typedef struct pjmedia_vid_codec_stat
{
    pjmedia_vid_codec_dir_stat enc;
    pjmedia_vid_codec_dir_stat dec;
} pjmedia_vid_codec_stat;

/* Regions of interest set_roi takes at most. */
#define PJMEDIA_VID_CODEC_MAX_ROI 3

/* A region of interest: a segment and a rectangle in pixels, valid when
 * 0 <= x0 < x1 < width and 0 <= y0 < y1 < height. */
typedef struct pjmedia_vid_codec_roi
{
    pj_uint8_t segment_id;          /* 1 to 3 */
    pj_int32_t x0;
    pj_int32_t y0;
    pj_int32_t x1;
    pj_int32_t y1;
} pjmedia_vid_codec_roi;

/* reason of request_keyframe. */
#define PJMEDIA_VID_KEYFRAME_REASON_KEY 0u
#define PJMEDIA_VID_KEYFRAME_REASON_RECOVERY 1u   /* an LTRP when it can */

typedef struct pjmedia_vid_codec pjmedia_vid_codec;
typedef struct pjmedia_vid_codec_factory pjmedia_vid_codec_factory;

/* A codec's operations, in this order. An empty entry counts as
 * PJ_ENOTSUP (is_ltr_usable and need_reopen as 0): call them through the
 * wrappers below. The first nine keep their usual meaning. */
typedef struct pjmedia_vid_codec_op
{
    pj_status_t (*init)(pjmedia_vid_codec *codec, pj_pool_t *pool);
    /* On return param holds what the codec actually uses. A failed open
     * leaves the instance closed. */
    pj_status_t (*open)(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param);
    /* Idempotent. */
    pj_status_t (*close)(pjmedia_vid_codec *codec);
    /* A changed size, frame rate, bitrate or encoder setting, without a
     * reopen. */
    pj_status_t (*modify)(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param);
    pj_status_t (*get_param)(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param);
    /* Encodes one raw frame and gives its first packet; *has_more tells
     * whether encode_more has more of the same frame. */
    pj_status_t (*encode_begin)(pjmedia_vid_codec *codec, const pjmedia_vid_encode_opt *opt,
                                const pjmedia_frame *input, unsigned out_size,
                                pjmedia_frame *output, pj_bool_t *has_more);
    /* The next packet, or a side packet (PSNR, frame hash) folded into the
     * output frame's fields. */
    pj_status_t (*encode_more)(pjmedia_vid_codec *codec, unsigned out_size,
                               pjmedia_frame *output, pj_bool_t *has_more);
    /* One frame from count received packets; a count of 0 flushes. */
    pj_status_t (*decode)(pjmedia_vid_codec *codec, pj_size_t count, pjmedia_frame packets[],
                          unsigned out_size, pjmedia_frame *output);
    pj_status_t (*recover)(pjmedia_vid_codec *codec, unsigned out_size,
                           pjmedia_frame *output);
    /* dir must be the codec's own direction (PJ_EBUG otherwise). */
    pj_status_t (*get_stat)(pjmedia_vid_codec *codec, unsigned dir,
                            pjmedia_vid_codec_stat *stat);
    /* As get_stat for one sub-codec; empty: callers use get_stat. */
    pj_status_t (*get_codec_stat)(pjmedia_vid_codec *codec, unsigned dir, pj_uint32_t fmt_id,
                                  pj_uint32_t impl, pjmedia_vid_codec_stat *stat);
    /* PJMEDIA_VID_KEYFRAME_REASON_*; nonzero or empty: the stream asks the
     * capture device instead. */
    pj_status_t (*request_keyframe)(pjmedia_vid_codec *codec, unsigned reason);
    /* The payload descriptor of one received packet. */
    pj_status_t (*get_frame_info)(pjmedia_vid_codec *codec, unsigned pt, const pj_uint8_t *data,
                                  pj_size_t len, pjmedia_vid_frame_info *info);
    /* Encoder: the golden reference waiting for acknowledgement; decoder:
     * the last decoding reference, reported once. */
    pj_status_t (*get_reference_index)(pjmedia_vid_codec *codec, unsigned dir,
                                       pj_uint8_t *index);
    /* The peer acknowledged this reference (with its LTR identity when the
     * LTR pool is on). */
    pj_status_t (*ack_reference_frame)(pjmedia_vid_codec *codec, unsigned dir,
                                       pj_uint8_t index, pj_uint16_t rtp_id);
    /* At most PJMEDIA_VID_CODEC_MAX_ROI regions. */
    pj_status_t (*set_roi)(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param,
                           const pjmedia_vid_codec_roi *regions, unsigned count);
    /* Keeps the LTR of index (ring to hold list) and tells its identity. */
    pj_status_t (*hold_ltr)(pjmedia_vid_codec *codec, pj_uint8_t index, pj_uint16_t *rtp_id);
    /* Takes the peer's pending LTRP request and tells whether the LTR it
     * names is usable. */
    pj_status_t (*get_reference_frame)(pjmedia_vid_codec *codec, pj_bool_t *has_request,
                                       pj_uint8_t *index, pj_uint16_t *rtp_id,
                                       pj_bool_t *usable);
    /* A boolean, not a status: 1 when an LTRP could be coded from this LTR
     * now. */
    pj_bool_t (*is_ltr_usable)(pjmedia_vid_codec *codec, pj_uint8_t index, pj_uint16_t rtp_id);
    /* Hybrid only: makes the sub-codec of param's format the encoder. */
    pj_status_t (*prepare_encoder)(pjmedia_vid_codec *codec, unsigned dir,
                                   const pjmedia_vid_codec_param *param);
    /* Hybrid only: closes every open sub-codec that allows it. */
    pj_status_t (*deactivate_all)(pjmedia_vid_codec *codec);
    /* Nonzero when deactivate_all closes the codec and prepare_encoder
     * reopens it. */
    pj_bool_t (*need_reopen)(pjmedia_vid_codec *codec);
} pjmedia_vid_codec_op;

/* One instance, from its factory's alloc_codec and back through the same
 * factory's dealloc_codec only. */
struct pjmedia_vid_codec
{
    PJ_DECL_LIST_MEMBER(struct pjmedia_vid_codec);
    void *codec_data;               /* the implementation's */
    pjmedia_vid_codec_factory *factory;
    pjmedia_vid_codec_op *op;
};

/* A factory's operations, in this order. Each rejects any factory but its
 * own with PJ_EINVAL. */
typedef struct pjmedia_vid_codec_factory_op
{
    /* 0 when the factory offers the info's format id, direction and
     * codec_impl; PJMEDIA_CODEC_EUNSUP otherwise; PJ_EINVAL for a
     * direction other than 1 or 2. */
    pj_status_t (*test_alloc)(pjmedia_vid_codec_factory *factory,
                              const pjmedia_vid_codec_info *info);
    /* The whole parameter, with the factory's defaults for that codec. */
    pj_status_t (*default_attr)(pjmedia_vid_codec_factory *factory,
                                const pjmedia_vid_codec_info *info,
                                pjmedia_vid_codec_param *param);
    /* *count: nonzero room in (enough for every codec offered), entries
     * written out. */
    pj_status_t (*enum_info)(pjmedia_vid_codec_factory *factory, unsigned *count,
                             pjmedia_vid_codec_info info[]);
    /* An instance for the info's direction (PJ_EINVAL for another);
     * PJ_ENOMEM when memory runs out. */
    pj_status_t (*alloc_codec)(pjmedia_vid_codec_factory *factory,
                               const pjmedia_vid_codec_info *info, pjmedia_vid_codec **codec);
    /* Destroys an instance of this factory, its pool with it. */
    pj_status_t (*dealloc_codec)(pjmedia_vid_codec_factory *factory, pjmedia_vid_codec *codec);
} pjmedia_vid_codec_factory_op;

/* Each implementation has exactly one, static. */
struct pjmedia_vid_codec_factory
{
    PJ_DECL_LIST_MEMBER(struct pjmedia_vid_codec_factory);
    void *factory_data;
    pjmedia_vid_codec_factory_op *op;
};

/* ---- Calls through the codec table ------------------------------------
 * Each answers PJ_EINVAL for a NULL codec or table and PJ_ENOTSUP for an
 * empty entry, else the operation's status. */

PJ_DECL(pj_status_t) pjmedia_vid_codec_init(pjmedia_vid_codec *codec, pj_pool_t *pool);
/* Caps param->enc_mtu to PJMEDIA_VID_CODEC_MAX_MTU before the codec sees
 * it (PJ_EINVAL, and no change, for a NULL param). */
PJ_DECL(pj_status_t) pjmedia_vid_codec_open(pjmedia_vid_codec *codec,
                                            pjmedia_vid_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_vid_codec_close(pjmedia_vid_codec *codec);
PJ_DECL(pj_status_t) pjmedia_vid_codec_modify(pjmedia_vid_codec *codec,
                                              const pjmedia_vid_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_param(pjmedia_vid_codec *codec,
                                                 pjmedia_vid_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_vid_codec_encode_begin(pjmedia_vid_codec *codec,
                                                    const pjmedia_vid_encode_opt *opt,
                                                    const pjmedia_frame *input,
                                                    unsigned out_size, pjmedia_frame *output,
                                                    pj_bool_t *has_more);
PJ_DECL(pj_status_t) pjmedia_vid_codec_encode_more(pjmedia_vid_codec *codec, unsigned out_size,
                                                   pjmedia_frame *output,
                                                   pj_bool_t *has_more);
PJ_DECL(pj_status_t) pjmedia_vid_codec_decode(pjmedia_vid_codec *codec, pj_size_t count,
                                              pjmedia_frame packets[], unsigned out_size,
                                              pjmedia_frame *output);
PJ_DECL(pj_status_t) pjmedia_vid_codec_recover(pjmedia_vid_codec *codec, unsigned out_size,
                                               pjmedia_frame *output);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_stat(pjmedia_vid_codec *codec, unsigned dir,
                                                pjmedia_vid_codec_stat *stat);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_codec_stat(pjmedia_vid_codec *codec, unsigned dir,
                                                      pj_uint32_t fmt_id, pj_uint32_t impl,
                                                      pjmedia_vid_codec_stat *stat);
PJ_DECL(pj_status_t) pjmedia_vid_codec_request_keyframe(pjmedia_vid_codec *codec,
                                                        unsigned reason);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_frame_info(pjmedia_vid_codec *codec, unsigned pt,
                                                      const pj_uint8_t *data, pj_size_t len,
                                                      pjmedia_vid_frame_info *info);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_reference_index(pjmedia_vid_codec *codec,
                                                           unsigned dir, pj_uint8_t *index);
PJ_DECL(pj_status_t) pjmedia_vid_codec_ack_reference_frame(pjmedia_vid_codec *codec,
                                                           unsigned dir, pj_uint8_t index,
                                                           pj_uint16_t rtp_id);
PJ_DECL(pj_status_t) pjmedia_vid_codec_set_roi(pjmedia_vid_codec *codec,
                                               const pjmedia_vid_codec_param *param,
                                               const pjmedia_vid_codec_roi *regions,
                                               unsigned count);
PJ_DECL(pj_status_t) pjmedia_vid_codec_hold_ltr(pjmedia_vid_codec *codec, pj_uint8_t index,
                                                pj_uint16_t *rtp_id);
PJ_DECL(pj_status_t) pjmedia_vid_codec_get_reference_frame(pjmedia_vid_codec *codec,
                                                           pj_bool_t *has_request,
                                                           pj_uint8_t *index,
                                                           pj_uint16_t *rtp_id,
                                                           pj_bool_t *usable);
/* 0 for a NULL codec or an empty entry. */
PJ_DECL(pj_bool_t) pjmedia_vid_codec_is_ltr_usable(pjmedia_vid_codec *codec, pj_uint8_t index,
                                                   pj_uint16_t rtp_id);
PJ_DECL(pj_status_t) pjmedia_vid_codec_prepare_encoder(pjmedia_vid_codec *codec, unsigned dir,
                                                       const pjmedia_vid_codec_param *param);
PJ_DECL(pj_status_t) pjmedia_vid_codec_deactivate_all(pjmedia_vid_codec *codec);
/* 0 for a NULL codec or an empty entry. */
PJ_DECL(pj_bool_t) pjmedia_vid_codec_need_reopen(pjmedia_vid_codec *codec);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VID_CODEC_H__ */
