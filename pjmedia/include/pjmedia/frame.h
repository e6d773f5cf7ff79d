/* Media frames and the bounded frame-buffer helpers.
 *
 * A frame's capacity is the room at buf; the helpers never write beyond
 * it. A capacity of 0 is no room: nothing is written and that is logged,
 * since trusting the length being written would let a producer that set
 * only the size write past its buffer. */
#ifndef __PJMEDIA_FRAME_H__
#define __PJMEDIA_FRAME_H__

#include <pjmedia/types.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

PJ_BEGIN_DECL

typedef enum pjmedia_frame_type
{
    PJMEDIA_FRAME_TYPE_NONE = 0,
    PJMEDIA_FRAME_TYPE_AUDIO = 1,
    PJMEDIA_FRAME_TYPE_EXTENDED = 2,
    PJMEDIA_FRAME_TYPE_VIDEO = 3
} pjmedia_frame_type;

/* bit_info of video frames. */
#define PJMEDIA_VID_FRM_ORIENTATION_MASK 0x3u   /* quarter turns */
#define PJMEDIA_VID_FRM_ORIENTATION      0x4u   /* orientation present */
#define PJMEDIA_VID_FRM_KEYFRAME         0x8u
#define PJMEDIA_VID_FRM_TL_SHIFT         4      /* temporal layer id, 2 bits */
#define PJMEDIA_VID_FRM_TL_MASK          0x30u
#define PJMEDIA_VID_FRM_GOLDEN           0x400u /* on packets: extension tag */
#define PJMEDIA_VID_FRM_LTRP             0x800u
#define PJMEDIA_VID_FRM_DROPPABLE        0x4000u

/* bit_info of audio frames: what the Opus payload holds. */
#define PJMEDIA_AUD_FRM_OPUS_REDUNDANCY  2u     /* redundancy only */
#define PJMEDIA_AUD_FRM_OPUS_REGULAR     4u

#define PJMEDIA_FRAME_PLANES 3

typedef struct pjmedia_frame
{
    pjmedia_frame_type type;
    union
    {
        pj_uint32_t fmt_id;     /* video: FourCC of the content */
        pj_uint32_t seq;        /* audio stream: RTP sequence number */
    };
    void *buf;
    pj_size_t size;             /* bytes of media in buf */
    pj_size_t capacity;         /* room at buf; 0 when unknown */
    pj_timestamp timestamp;
    pj_uint32_t bit_info;

    /* Audio. */
    pj_uint32_t vad;            /* voice activity */
    pj_uint32_t inband_fec;     /* decode from in-band FEC */
    pj_uint8_t audio_level;     /* bit 7 voice, bits 0-6 level in -dBov */

    /* Video. */
    pj_uint32_t has_ext_tag;
    pj_uint8_t ext_tag;
    pj_uint16_t width;
    pj_uint16_t height;
    pj_timestamp capture_tick;  /* counter value at capture */
    double psnr;                /* scaling PSNR; NaN when not measured */
    void *dropped_buf;
    pj_uint16_t rtp_seq;        /* received packet: the LTR identity */
    pj_uint64_t payload_offset; /* received packet: bytes before the payload */
    pj_uint32_t has_frame_hash;
    pj_uint16_t frame_hash;
    pj_uint32_t has_ref_index;
    pj_uint8_t ref_index;       /* golden reference index */
    pj_uint32_t ltr_marked;
    pj_uint8_t ltr_index;
    pj_uint16_t ltr_rtp_id;
    pj_uint32_t is_ltrp;
    pj_uint8_t ltrp_ref_index;
    pj_uint16_t ltrp_ref_rtp_id;
    /* Copied from the first packet to the decoded frame when set. */
    pj_uint32_t has_extra1;
    pj_uint32_t extra1;
    pj_uint32_t has_extra2;
    pj_uint32_t extra2;
    pj_uint32_t ltrp_fallback;
    pj_uint32_t ltr_missing;
    pj_uint32_t pause_all_ltrp;
    pj_int32_t qp;

    /* Camera frames in three planes (buf NULL): Y, U, V. */
    pj_uint8_t *plane[PJMEDIA_FRAME_PLANES];
    pj_int32_t plane_stride[PJMEDIA_FRAME_PLANES];
    pj_int32_t chroma_pixel_stride;
} pjmedia_frame;

/* Copies type, format id, timestamp, bit_info and the bytes of src into
 * dst, bounded by dst's capacity; dst's size becomes what was copied.
 * PJ_ETOOSMALL when src did not fit (the prefix that fits is copied,
 * nothing at capacity 0);
 * PJ_EINVAL when bytes are due but a buffer is missing (size 0). */
PJ_INLINE(pj_status_t) pjmedia_frame_buf_copy(pjmedia_frame *dst,
                                              const pjmedia_frame *src)
{
    pj_size_t room;
    pj_status_t rc;

    if (!dst || !src)
        return PJ_EINVAL;
    dst->type = src->type;
    dst->fmt_id = src->fmt_id;
    dst->timestamp = src->timestamp;
    dst->bit_info = src->bit_info;

    if (src->size == 0) {
        dst->size = 0;
        return PJ_SUCCESS;
    }
    if (!dst->buf || !src->buf) {
        dst->size = 0;
        return PJ_EINVAL;
    }

    room = dst->capacity;
    if (room == 0) {
        if (2 <= pj_log_get_level())
            pj_log_2("frame.h", "pjmedia_frame_buf_copy dst_frame->capacity is 0, at %s:%u",
                     __FILE__, (unsigned)__LINE__);
        dst->size = 0;
        return PJ_ETOOSMALL;
    }
    dst->size = src->size < room ? src->size : room;
    if (dst->buf == src->buf)
        return dst->size == src->size ? PJ_SUCCESS : PJ_ETOOSMALL;
    rc = PJ_MEMCPY_S(dst->buf, room, src->buf, src->size);
    return rc;
}

/* The body of the two offset writers below: who names the caller in the
 * log, move selects the overlap-safe copy. */
PJ_INLINE(pj_status_t) pjmedia_frame_buf_put_with_offset(pjmedia_frame *dst,
                                                         pj_size_t offset,
                                                         const void *src,
                                                         pj_size_t len,
                                                         const char *who,
                                                         pj_bool_t move)
{
    pj_size_t room;

    if (!dst || !dst->buf || (!src && len))
        return PJ_EINVAL;
    if (len == 0)
        return PJ_SUCCESS;
    room = dst->capacity;
    if (room == 0) {
        if (2 <= pj_log_get_level())
            pj_log_2("frame.h", "%s dst_frame->capacity is 0, at %s:%u", who,
                     __FILE__, (unsigned)__LINE__);
        return PJ_ETOOSMALL;
    }
    if (offset >= room)
        return PJ_ETOOSMALL;
    if (move)
        return PJ_MEMMOVE_S((pj_uint8_t *)dst->buf + offset, room - offset, src, len);
    return PJ_MEMCPY_S((pj_uint8_t *)dst->buf + offset, room - offset, src, len);
}

/* Copies len bytes from src to dst->buf + offset, bounded by dst's
 * capacity; dst's size is the caller's. PJ_ETOOSMALL when they did not fit
 * (the prefix that fits is copied; nothing when offset is past the room or
 * the capacity is 0). */
PJ_INLINE(pj_status_t) pjmedia_frame_buf_copy_with_offset(pjmedia_frame *dst,
                                                          pj_size_t offset,
                                                          const void *src,
                                                          pj_size_t len)
{
    return pjmedia_frame_buf_put_with_offset(dst, offset, src, len,
                                             "pjmedia_frame_buf_copy_with_offset", PJ_FALSE);
}

/* As pjmedia_frame_buf_copy_with_offset, for a source that may overlap
 * dst's buffer. */
PJ_INLINE(pj_status_t) pjmedia_frame_buf_move_with_offset(pjmedia_frame *dst,
                                                          pj_size_t offset,
                                                          const void *src,
                                                          pj_size_t len)
{
    return pjmedia_frame_buf_put_with_offset(dst, offset, src, len,
                                             "pjmedia_frame_buf_move_with_offset", PJ_TRUE);
}

PJ_END_DECL

#endif /* __PJMEDIA_FRAME_H__ */
