/* Small helpers of the video pipeline: the text of a media format for log
 * lines, and the per-frame-kind counters each codec keeps in a statistics
 * table. */
#ifndef __PJMEDIA_VIDEO_VID_UTIL_H__
#define __PJMEDIA_VIDEO_VID_UTIL_H__

#include <pjmedia/format.h>
#include <pjmedia/ko_codec_names.h>

PJ_BEGIN_DECL

/* Room of a format text, terminator included: every text fits. */
#define PJMEDIA_FORMAT_STR_SIZE 256

/* The format's text by its type: 0 "NONE format", 1 "AUDIO format",
 * 3 "Application format", 4 "UNKNOWN format", and for 2
 *   "VIDEO format = I420, size = 640 x 480, avg 500kb, @30:1 fps,
 *    key frame interval: 0 sec, profile(level): 0(0)"
 * (one line: the FourCC as four characters in memory order, the average
 * bitrate in kb/s rounded down); other types give "".
 *
 * The text is always terminated at len - 1. A text that does not fit is
 * cut, logged at level 2 ("Insufficient buffer size for logging") and
 * answered with PJ_ETOOSMALL. PJ_EINVAL, and nothing written, for a NULL
 * format or buffer or a len of 0. */
PJ_DECL(pj_status_t) pjmedia_format_to_str(const pjmedia_format *fmt, char *buf,
                                           pj_size_t len);

/* Frame kinds of the counter table. */
typedef enum vid_codec_frame_kind
{
    VID_CODEC_FRAME_P = 0,          /* P frame on the previous frame */
    VID_CODEC_FRAME_KEY = 1,
    VID_CODEC_FRAME_LTRP = 2,       /* P frame on a long-term reference */
    VID_CODEC_FRAME_KIND_COUNT = 3
} vid_codec_frame_kind;

/* Counters of one frame kind of one codec. */
typedef struct vid_codec_frame_stat
{
    pj_uint32_t count;
    pj_uint32_t gen_fail;           /* frames of this kind that failed */
    pj_uint64_t total_size;         /* bytes */
    pj_uint64_t qp_total;
    pj_uint32_t qp_count;
} vid_codec_frame_stat;

/* A caller's table: frame kind by codec (table index of ko_codec_names.h). */
typedef vid_codec_frame_stat vid_codec_frame_stat_table[VID_CODEC_FRAME_KIND_COUNT]
                                                       [VID_CODEC_COUNT];

/* The entry of kind and the codec of fourcc in table; NULL for a NULL
 * table, a kind above 2 or a FourCC of none of the four codecs. */
PJ_DECL(vid_codec_frame_stat *) vid_codec_frame_stat_entry(unsigned kind, pj_uint32_t fourcc,
                                                           vid_codec_frame_stat_table *table);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VID_UTIL_H__ */
