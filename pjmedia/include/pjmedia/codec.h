/* The audio codec manager.
 *
 * The media endpoint embeds one manager; the manager owns a pool and a
 * recursive mutex from the endpoint's pool factory, which the codec
 * factories registered with it later draw from. Until the Opus factory
 * registers, the manager knows Opus itself: its rate table and default
 * attributes answer the default-parameter requests. */
#ifndef __PJMEDIA_CODEC_H__
#define __PJMEDIA_CODEC_H__

#include <pjmedia/types.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Room for format parameters on each side of a codec. */
#define PJMEDIA_CODEC_MAX_FMTP_CNT 16

/* Longest codec id text ("opus/16000/1"), terminator included. */
#define PJMEDIA_CODEC_ID_SIZE 32

/* The settings word of pjmedia_codec_param. */
#define PJMEDIA_CODEC_PLC_SHIFT 3
#define PJMEDIA_CODEC_PLC_MASK (3u << PJMEDIA_CODEC_PLC_SHIFT)  /* loss concealment */
#define PJMEDIA_CODEC_ENC_FEC (1u << 5)         /* encoder in-band FEC */
#define PJMEDIA_CODEC_DEC_FEC (1u << 6)
#define PJMEDIA_CODEC_DEC_DELAY_FEC (1u << 7)   /* decoder FEC one frame late */
#define PJMEDIA_CODEC_DTX (1u << 8)

typedef struct pjmedia_codec_info
{
    pjmedia_type type;
    unsigned pt;                /* RTP payload type */
    pj_str_t encoding_name;
    unsigned clock_rate;
    unsigned channel_cnt;
    unsigned lib;               /* 1 normal, 2 an external library */
} pjmedia_codec_info;

typedef struct pjmedia_codec_fmtp
{
    pj_uint8_t cnt;
    struct
    {
        pj_str_t name;
        pj_str_t val;
    } param[PJMEDIA_CODEC_MAX_FMTP_CNT];
} pjmedia_codec_fmtp;

/* The parameters the manager fills; texts point at storage the manager
 * keeps for the process. */
typedef struct pjmedia_codec_param
{
    struct
    {
        unsigned clock_rate;
        unsigned channel_cnt;
        pj_uint32_t avg_bps;
        pj_uint32_t min_bps;
        pj_uint32_t max_bps;
        pj_uint8_t frm_per_pkt;
        pj_uint16_t frm_ptime;          /* ms */
        pj_uint8_t pcm_bits_per_sample;
        pj_uint8_t pt;
    } info;
    struct
    {
        pj_int32_t enc_vad_use;
        pj_int32_t enc_vad_mode;
        pj_int32_t dec_vad_use;
        pj_int32_t dec_vad_mode;
        pj_uint32_t flags;              /* PJMEDIA_CODEC_PLC_MASK and the bits above */
        pj_uint8_t vad_threshold;
        pj_uint16_t non_speech_bitrate;
        pjmedia_codec_fmtp enc_fmtp;
        pjmedia_codec_fmtp dec_fmtp;
        pj_uint32_t max_cpu;            /* percent; 0 leaves it to the codec */
    } setting;
} pjmedia_codec_param;

typedef struct pjmedia_codec_mgr
{
    pj_pool_factory *pf;
    pj_pool_t *pool;            /* "codec-mgr" */
    pj_mutex_t *mutex;          /* recursive */
} pjmedia_codec_mgr;

/* Zeroes mgr, then creates its pool and mutex. PJ_EINVAL without mgr or
 * factory, PJ_ENOMEM without a pool, or the mutex's error (nothing is left
 * behind on failure). */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr,
                                            pj_pool_factory *pf);

/* Destroys the mutex and releases the pool; mgr is zeroed and may be
 * initialised again. PJ_EINVAL without mgr. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr);

/* Fills param with the default parameters of the codec info names: audio
 * "opus" (any case) at 8000, 12000, 16000, 24000 or 48000 Hz; a rate
 * without a row of its own takes the 16000 Hz row. The maximum bitrate is
 * raised to the average and the minimum lowered to it where they cross.
 * PJ_EINVAL without an argument or for an encoding name whose id would
 * not fit PJMEDIA_CODEC_ID_SIZE; PJ_EINVALIDOP for a manager that is not
 * initialised; PJMEDIA_CODEC_EUNSUP for any other codec. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr *mgr,
                                                         const pjmedia_codec_info *info,
                                                         pjmedia_codec_param *param);

PJ_END_DECL

#endif /* __PJMEDIA_CODEC_H__ */
