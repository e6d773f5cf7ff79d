/* Media formats and the video format registry.
 *
 * A pjmedia_format names its media with a four-character id and carries an
 * audio or video detail. For video, the registry tells for each id its
 * colour model, bits per pixel, planes and how a frame of a given size is
 * laid out in memory; frame sizes and nominal bitrates are computed from
 * it. The registry is filled at start-up and read without a lock. */
#ifndef __PJMEDIA_FORMAT_H__
#define __PJMEDIA_FORMAT_H__

#include <pjmedia/types.h>

PJ_BEGIN_DECL

/* --- format ids --------------------------------------------------------- */

enum pjmedia_format_id
{
    PJMEDIA_FORMAT_L16 = 0,                 /* audio PCM */
    PJMEDIA_FORMAT_PCM = PJMEDIA_FORMAT_L16,

    PJMEDIA_FORMAT_RGB24 = PJMEDIA_FOURCC('R', 'G', 'B', '3'),
    PJMEDIA_FORMAT_RGBA = PJMEDIA_FOURCC('R', 'G', 'B', 'A'),
    PJMEDIA_FORMAT_BGRA = PJMEDIA_FOURCC('B', 'G', 'R', 'A'),
    PJMEDIA_FORMAT_DIB = PJMEDIA_FOURCC('D', 'I', 'B', ' '),
    PJMEDIA_FORMAT_GBRP = PJMEDIA_FOURCC('G', 'B', 'R', 'P'),
    PJMEDIA_FORMAT_AYUV = PJMEDIA_FOURCC('A', 'Y', 'U', 'V'),
    PJMEDIA_FORMAT_YUY2 = PJMEDIA_FOURCC('Y', 'U', 'Y', '2'),
    PJMEDIA_FORMAT_UYVY = PJMEDIA_FOURCC('U', 'Y', 'V', 'Y'),
    PJMEDIA_FORMAT_YVYU = PJMEDIA_FOURCC('Y', 'V', 'Y', 'U'),
    PJMEDIA_FORMAT_I420 = PJMEDIA_FOURCC('I', '4', '2', '0'),
    PJMEDIA_FORMAT_YV12 = PJMEDIA_FOURCC('Y', 'V', '1', '2'),
    PJMEDIA_FORMAT_NV21 = PJMEDIA_FOURCC('N', 'V', '2', '1'),
    PJMEDIA_FORMAT_NV12 = PJMEDIA_FOURCC('N', 'V', '1', '2'),
    PJMEDIA_FORMAT_I422 = PJMEDIA_FOURCC('I', '4', '2', '2'),
    PJMEDIA_FORMAT_I420JPEG = PJMEDIA_FOURCC('J', '4', '2', '0'),
    PJMEDIA_FORMAT_I422JPEG = PJMEDIA_FOURCC('J', '4', '2', '2'),

    PJMEDIA_FORMAT_H264 = PJMEDIA_FOURCC('H', '2', '6', '4'),
    PJMEDIA_FORMAT_H265 = PJMEDIA_FOURCC('H', '2', '6', '5'),
    PJMEDIA_FORMAT_VP8 = PJMEDIA_FOURCC('L', 'V', 'P', '8'),
    PJMEDIA_FORMAT_VP9 = PJMEDIA_FOURCC('L', 'V', 'P', '9')
};

/* --- format record ------------------------------------------------------ */

typedef enum pjmedia_format_detail_type
{
    PJMEDIA_FORMAT_DETAIL_NONE = 0,
    PJMEDIA_FORMAT_DETAIL_AUDIO = 1,
    PJMEDIA_FORMAT_DETAIL_VIDEO = 2
} pjmedia_format_detail_type;

typedef struct pjmedia_audio_format_detail
{
    pj_uint32_t clock_rate;
    pj_uint32_t channel_count;
    pj_uint32_t frame_time_usec;
    pj_uint32_t bits_per_sample;
    pj_uint32_t avg_bps;
    pj_uint32_t max_bps;
} pjmedia_audio_format_detail;

typedef struct pjmedia_video_format_detail
{
    pjmedia_rect_size size;
    pjmedia_ratio fps;
    /* Seconds between key frames when positive, a frame count when
     * negative; 0 leaves it to the encoder. */
    pj_int16_t keyframe_interval;
    pj_uint32_t avg_bps;
    pj_uint32_t max_bps;
    pj_uint32_t profile;
    pj_uint32_t level;
    pjmedia_ratio color_range;  /* chroma reduction num / denum; 0 = none */
    pj_uint32_t rc_mode;        /* encoder rate control: 2 variable, else constant */
    pj_uint32_t codec_impl;     /* implementation bit of ko_codec_names.h; 0 any */
} pjmedia_video_format_detail;

/* Room for details of other users. */
#define PJMEDIA_FORMAT_DETAIL_USER_SIZE 64

typedef struct pjmedia_format
{
    pj_uint32_t id;             /* pjmedia_format_id */
    pj_uint32_t type;           /* pjmedia_type: 1 audio, 2 video */
    pj_uint32_t detail_type;    /* pjmedia_format_detail_type */
    union
    {
        pjmedia_audio_format_detail aud;
        pjmedia_video_format_detail vid;
        char user[PJMEDIA_FORMAT_DETAIL_USER_SIZE];
    } det;
} pjmedia_format;

/* An audio format with audio detail. */
PJ_DECL(pj_status_t) pjmedia_format_init_audio(pjmedia_format *fmt,
                                               pj_uint32_t fmt_id,
                                               pj_uint32_t clock_rate,
                                               pj_uint32_t channel_count,
                                               pj_uint32_t bits_per_sample,
                                               pj_uint32_t frame_time_usec,
                                               pj_uint32_t avg_bps,
                                               pj_uint32_t max_bps);

/* A video format with video detail. When the global registry knows the id,
 * both bitrates are the frame bytes x 8 x fps, saturated at the largest
 * 32-bit value; otherwise they are 0. The format is always filled;
 * PJ_EINVAL for a zero fps denominator (bitrates 0), or the layout's
 * status when the size cannot be laid out. */
PJ_DECL(pj_status_t) pjmedia_format_init_video(pjmedia_format *fmt,
                                               pj_uint32_t fmt_id,
                                               pj_uint32_t width,
                                               pj_uint32_t height,
                                               pj_uint32_t fps_num,
                                               pj_uint32_t fps_denum);

/* Frame bytes of a video format at its size, from the global registry;
 * the largest 32-bit value when the id is unknown, the size cannot be
 * laid out or the frame does not fit 32 bits. */
PJ_DECL(pj_uint32_t) pjmedia_format_get_video_frame_size(const pjmedia_format *fmt);

/* The detail when detail_type says so, else NULL. check is accepted for
 * callers that pass it; a mismatch gives NULL either way. */
PJ_DECL(pjmedia_audio_format_detail *)
pjmedia_format_get_audio_format_detail(const pjmedia_format *fmt, pj_bool_t check);
PJ_DECL(pjmedia_video_format_detail *)
pjmedia_format_get_video_format_detail(const pjmedia_format *fmt, pj_bool_t check);

PJ_DECL(pj_status_t) pjmedia_format_copy(pjmedia_format *dst,
                                         const pjmedia_format *src);

/* --- video format registry ---------------------------------------------- */

typedef enum pjmedia_color_model
{
    PJMEDIA_COLOR_MODEL_NONE = 0,   /* encoded */
    PJMEDIA_COLOR_MODEL_RGB = 1,
    PJMEDIA_COLOR_MODEL_YUV = 2
} pjmedia_color_model;

#define PJMEDIA_MAX_VIDEO_PLANES 4

/* Layout of one frame: in size and buffer (NULL to compute sizes only);
 * out frame bytes and, per plane, stride, pointer into buffer (NULL without
 * buffer) and byte count. Unused planes are 0 / NULL. */
typedef struct pjmedia_video_apply_fmt_param
{
    pjmedia_rect_size size;
    pj_uint8_t *buffer;
    pj_size_t framebytes;
    pj_int32_t strides[PJMEDIA_MAX_VIDEO_PLANES];
    pj_uint8_t *planes[PJMEDIA_MAX_VIDEO_PLANES];
    pj_size_t plane_bytes[PJMEDIA_MAX_VIDEO_PLANES];
} pjmedia_video_apply_fmt_param;

typedef struct pjmedia_video_format_info pjmedia_video_format_info;

/* PJ_EINVAL when the size cannot be laid out in the machine's words. */
typedef pj_status_t pjmedia_video_apply_fmt(const pjmedia_video_format_info *vfi,
                                            pjmedia_video_apply_fmt_param *vafp);

struct pjmedia_video_format_info
{
    pj_uint32_t id;
    char name[8];
    pj_uint32_t color_model;    /* pjmedia_color_model */
    pj_uint8_t bpp;             /* bits per pixel */
    pj_uint8_t plane_cnt;
    pjmedia_video_apply_fmt *apply_fmt;
};

typedef struct pjmedia_video_format_mgr
{
    unsigned max_info;
    unsigned info_cnt;
    /* Sorted by id as an unsigned number; the rows are the registrants'. */
    const pjmedia_video_format_info **infos;
} pjmedia_video_format_mgr;

/* Number of built-in formats every registry starts with. */
#define PJMEDIA_VIDEO_FORMAT_BUILTIN_CNT 20

/* A registry of capacity rows in pool, with the built-in formats. The first
 * registry created while there is no global one becomes the global one.
 * PJ_EINVAL without pool or with options other than 0; PJ_ETOOMANY when
 * the capacity cannot hold the built-ins. p_mgr may be NULL. */
PJ_DECL(pj_status_t) pjmedia_video_format_mgr_create(pj_pool_t *pool,
                                                     unsigned capacity,
                                                     unsigned options,
                                                     pjmedia_video_format_mgr **p_mgr);
/* Forgets the registry (and stops it being the global one); its memory
 * goes with its pool. */
PJ_DECL(pj_status_t) pjmedia_video_format_mgr_destroy(pjmedia_video_format_mgr *mgr);
PJ_DECL(pjmedia_video_format_mgr *) pjmedia_video_format_mgr_instance(void);
/* NULL leaves no global registry. */
PJ_DECL(pj_status_t) pjmedia_video_format_mgr_set_instance(pjmedia_video_format_mgr *mgr);

/* Registers a row (kept by pointer) in mgr, or the global registry for
 * NULL; a row with a registered id replaces it. PJ_EINVALIDOP without a
 * registry, PJ_ETOOMANY when it is full. */
PJ_DECL(pj_status_t) pjmedia_register_video_format_info(pjmedia_video_format_mgr *mgr,
                                                        const pjmedia_video_format_info *vfi);
/* The row of id in mgr or the global registry, or NULL. */
PJ_DECL(const pjmedia_video_format_info *)
pjmedia_get_video_format_info(const pjmedia_video_format_mgr *mgr, pj_uint32_t id);

PJ_END_DECL

#endif /* __PJMEDIA_FORMAT_H__ */
