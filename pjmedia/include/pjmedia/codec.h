/* The audio codec interface and the audio codec manager.
 *
 * A codec factory offers codecs (pjmedia_codec_info) and hands out codec
 * instances; the manager keeps the registered factories in registration
 * order and the codecs they offer in a table sorted by priority. The media
 * endpoint embeds one manager; its pool and recursive mutex come from the
 * endpoint's pool factory. The manager knows no codec itself: default
 * parameters and instances come from the factories. */
#ifndef __PJMEDIA_CODEC_H__
#define __PJMEDIA_CODEC_H__

#include <pjmedia/frame.h>
#include <pjmedia/types.h>
#include <pj/list.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* Room for format parameters on each side of a codec. */
#define PJMEDIA_CODEC_MAX_FMTP_CNT 16

/* Longest codec id text ("opus/16000/1"), terminator included. */
#define PJMEDIA_CODEC_ID_SIZE 32

/* Codecs the manager keeps at once, over all factories. */
#define PJMEDIA_CODEC_MGR_MAX_CODECS 32

/* Codec priorities: a registered codec starts at NORMAL; HIGHEST given by
 * a caller only places a codec first (it is kept as NEXT_HIGHER). */
#define PJMEDIA_CODEC_PRIO_HIGHEST 255
#define PJMEDIA_CODEC_PRIO_NEXT_HIGHER 254
#define PJMEDIA_CODEC_PRIO_NORMAL 128
#define PJMEDIA_CODEC_PRIO_DISABLED 0

/* lib of pjmedia_codec_info. */
#define PJMEDIA_CODEC_LIB_BUILTIN 1
#define PJMEDIA_CODEC_LIB_EXTERNAL 2    /* asks the codec for an external library */

/* The settings word of pjmedia_codec_param. */
#define PJMEDIA_CODEC_VAD (1u << 0)
#define PJMEDIA_CODEC_PLC_SHIFT 3
#define PJMEDIA_CODEC_PLC_MASK (3u << PJMEDIA_CODEC_PLC_SHIFT)  /* loss concealment */
#define PJMEDIA_CODEC_ENC_FEC (1u << 5)         /* encoder in-band FEC */
#define PJMEDIA_CODEC_DEC_FEC (1u << 6)
#define PJMEDIA_CODEC_DEC_DELAY_FEC (1u << 7)   /* decoder FEC one frame late */
#define PJMEDIA_CODEC_DTX (1u << 8)

/* modify_flags of pjmedia_codec_param: change only the voice-activity
 * threshold of the encoder's redundancy frames (new_lbrr_vad_threshold). */
#define PJMEDIA_CODEC_MODIFY_LBRR_VAD_THRESHOLD (1u << 0)

/* app_mode of pjmedia_codec_param. */
#define PJMEDIA_CODEC_APP_VOIP 0
#define PJMEDIA_CODEC_APP_AUDIO 1
#define PJMEDIA_CODEC_APP_LOW_DELAY 2

/* which of get_stat. */
#define PJMEDIA_CODEC_STAT_ENCODER (1u << 0)
#define PJMEDIA_CODEC_STAT_DECODER (1u << 1)

/* which of the repacketizer operations: bit 0 set selects the first of a
 * codec's two repacketizers, clear the second. */
#define PJMEDIA_CODEC_REPACK_FIRST (1u << 0)
#define PJMEDIA_CODEC_REPACK_SECOND 0u

typedef struct pjmedia_codec_info
{
    pjmedia_type type;
    unsigned pt;                /* RTP payload type */
    pj_str_t encoding_name;
    unsigned clock_rate;
    unsigned channel_cnt;
    unsigned lib;               /* PJMEDIA_CODEC_LIB_* */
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

/* A codec's parameters. Texts point at storage of whoever filled them
 * (a factory's defaults: the factory's, kept for the process). */
typedef struct pjmedia_codec_param
{
    struct
    {
        unsigned clock_rate;
        unsigned channel_cnt;
        pj_uint32_t avg_bps;
        pj_uint32_t min_bps;
        pj_uint32_t max_bps;
        pj_uint8_t frm_per_pkt;         /* most frames per packet */
        pj_uint16_t frm_ptime;          /* ms */
        pj_uint16_t enc_ptime;          /* encoder frame length, ms; 0: frm_ptime */
        pj_uint8_t pcm_bits_per_sample;
        pj_uint8_t pt;
        pj_uint32_t fmt_id;             /* 0 linear PCM */
        unsigned max_rx_frame_size;     /* bytes */
    } info;
    struct
    {
        pj_uint8_t frm_per_pkt;         /* frames per packet asked for */
        pj_int32_t enc_vad_use;
        pj_int32_t enc_vad_mode;
        pj_int32_t dec_vad_use;
        pj_int32_t dec_vad_mode;
        pj_uint32_t flags;              /* PJMEDIA_CODEC_VAD, _PLC_MASK and the bits above */
        pj_uint8_t vad_threshold;       /* percent, for the redundancy frames */
        pj_uint16_t non_speech_bitrate; /* bps */
        pjmedia_codec_fmtp enc_fmtp;
        pjmedia_codec_fmtp dec_fmtp;
        pj_uint32_t max_cpu;            /* percent; 0 leaves it to the codec */
        pj_int32_t app_mode;            /* PJMEDIA_CODEC_APP_* */

        /* For modify: a non-zero bitrate_only changes the bitrate alone;
         * else PJMEDIA_CODEC_MODIFY_LBRR_VAD_THRESHOLD in modify_flags
         * changes the redundancy threshold alone. */
        pj_uint32_t bitrate_only;       /* bps */
        pj_uint32_t modify_flags;
        pj_uint8_t new_lbrr_vad_threshold;

        pj_uint8_t calc_audio_level;    /* encoded frames carry the level byte */
        pj_uint8_t restart_inactive_cnt; /* the encoder restarts its count of
                                          * inactive frames (extension 4103) */
    } setting;
} pjmedia_codec_param;

/* The statistics of get_stat, in this order; a block not asked for (which)
 * stays as it was, the words marked 0 stay 0. */
typedef struct pjmedia_codec_stat
{
    /* PJMEDIA_CODEC_STAT_ENCODER */
    pj_uint32_t avg_enc_time;       /* ms per second of audio */
    pj_uint32_t avg_bitrate;        /* time-weighted, bps */
    pj_uint32_t complexity;
    pj_uint32_t one;                /* always 1 */
    pj_uint32_t cur_bitrate;        /* bps */
    pj_uint32_t lbrr_sent;          /* packets with redundancy */
    pj_uint32_t voice_pkts;
    pj_uint32_t nonvoice_pkts;
    pj_uint32_t lib_kind;
    pj_uint32_t enc_reserved[4];    /* 0 */
    /* PJMEDIA_CODEC_STAT_DECODER */
    pj_uint32_t avg_dec_time;       /* ms per second of audio */
    pj_uint32_t last_parse_cnt;     /* frames of the last parsed packet */
    pj_uint32_t plc_cnt;
    pj_uint32_t fec_cnt;
    pj_uint32_t lbrr_rcvd;          /* packets with redundancy */
    pj_uint32_t dec_reserved[4];    /* 0 */
} pjmedia_codec_stat;

typedef struct pjmedia_codec pjmedia_codec;
typedef struct pjmedia_codec_factory pjmedia_codec_factory;

/* A codec's operations; an empty entry counts as PJ_ENOTSUP. A codec has
 * no lock: its user serialises the calls. */
typedef struct pjmedia_codec_op
{
    pj_status_t (*init)(pjmedia_codec *codec, pj_pool_t *pool);
    pj_status_t (*open)(pjmedia_codec *codec, pjmedia_codec_param *param);
    pj_status_t (*close)(pjmedia_codec *codec);
    pj_status_t (*modify)(pjmedia_codec *codec, const pjmedia_codec_param *param);
    /* Splits a packet into frames: *frame_cnt is the room of frames in and
     * the count out. pt is the packet's payload type as the stream read it. */
    pj_status_t (*parse)(pjmedia_codec *codec, void *pkt, pj_size_t pkt_size,
                         const pj_timestamp *ts, unsigned pt, unsigned *frame_cnt,
                         pjmedia_frame frames[]);
    /* 1 when a packet was produced. */
    pj_status_t (*encode)(pjmedia_codec *codec, const pjmedia_frame *input,
                          unsigned out_size, pjmedia_frame *output);
    pj_status_t (*decode)(pjmedia_codec *codec, const pjmedia_frame *input,
                          unsigned out_size, pjmedia_frame *output);
    pj_status_t (*recover)(pjmedia_codec *codec, unsigned out_size, pjmedia_frame *output);
    pj_status_t (*get_stat)(pjmedia_codec *codec, unsigned which, pjmedia_codec_stat *stat);
    pj_status_t (*get_in_dtx)(pjmedia_codec *codec, pj_bool_t *in_dtx);
    pj_status_t (*repacketizer_init)(pjmedia_codec *codec, unsigned which);
    pj_status_t (*repacketizer_cat)(pjmedia_codec *codec, unsigned which,
                                    const pjmedia_frame *frame, unsigned limit);
    /* *len is the room in and the emitted size out. */
    pj_status_t (*repacketizer_out)(pjmedia_codec *codec, unsigned which,
                                    pj_uint32_t content_flags, unsigned *len,
                                    pjmedia_frame *frame);
    pj_status_t (*repacketizer_out_range)(pjmedia_codec *codec, unsigned which,
                                          pj_uint32_t content_flags, int first, int last,
                                          unsigned *len, pjmedia_frame *frame);
    pj_status_t (*repacketizer_out_fit)(pjmedia_codec *codec, unsigned which,
                                        pj_uint32_t content_flags, int first, int *last,
                                        unsigned *len, pjmedia_frame *frame);
} pjmedia_codec_op;

struct pjmedia_codec
{
    PJ_DECL_LIST_MEMBER(struct pjmedia_codec);
    void *codec_data;
    pjmedia_codec_factory *factory;
    pjmedia_codec_op *op;
};

/* A factory's operations. The manager calls test_alloc, default_attr,
 * alloc_codec and enum_info under its mutex; destroy is factory-wide and
 * is expected to unregister the factory. */
typedef struct pjmedia_codec_factory_op
{
    /* 0 when the factory can make this codec. */
    pj_status_t (*test_alloc)(pjmedia_codec_factory *factory, const pjmedia_codec_info *info);
    pj_status_t (*default_attr)(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                                pjmedia_codec_param *param);
    /* *count is the room of codecs in and the entries written out. */
    pj_status_t (*enum_info)(pjmedia_codec_factory *factory, unsigned *count,
                             pjmedia_codec_info codecs[]);
    pj_status_t (*alloc_codec)(pjmedia_codec_factory *factory, const pjmedia_codec_info *info,
                               pjmedia_codec **codec);
    pj_status_t (*dealloc_codec)(pjmedia_codec_factory *factory, pjmedia_codec *codec);
    pj_status_t (*destroy)(void);
} pjmedia_codec_factory_op;

struct pjmedia_codec_factory
{
    PJ_DECL_LIST_MEMBER(struct pjmedia_codec_factory);
    void *factory_data;
    pjmedia_codec_factory_op *op;
};

/* One codec a registered factory offers. */
typedef struct pjmedia_codec_desc
{
    pjmedia_codec_info info;            /* texts stay the factory's */
    char id[PJMEDIA_CODEC_ID_SIZE];
    pj_uint8_t prio;
    pjmedia_codec_factory *factory;
    /* Cached default parameters, owned by their own pool and released with
     * the descriptor; nothing fills them yet. */
    pj_pool_t *param_pool;
    pjmedia_codec_param *param;
} pjmedia_codec_desc;

typedef struct pjmedia_codec_mgr
{
    pj_pool_factory *pf;
    pj_pool_t *pool;                    /* "codec-mgr" */
    pj_mutex_t *mutex;                  /* "codec-mgr", recursive */
    pjmedia_codec_factory factory_list; /* in registration order */
    unsigned codec_cnt;
    pjmedia_codec_desc codec_desc[PJMEDIA_CODEC_MGR_MAX_CODECS]; /* highest priority first */
} pjmedia_codec_mgr;

/* Writes the id "<encoding name>/<clock rate>/<channel count>" into id
 * (size bytes, terminator included). PJ_ETOOSMALL with an empty id when it
 * does not fit; PJ_EINVAL without info or id, or for size 0. */
PJ_DECL(pj_status_t) pjmedia_codec_info_to_id(const pjmedia_codec_info *info, char *id,
                                              unsigned size);

/* Zeroes mgr, then creates its pool and mutex. PJ_EINVAL without mgr or
 * factory, PJ_ENOMEM without a pool, or the mutex's error (nothing is left
 * behind on failure). */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_init(pjmedia_codec_mgr *mgr,
                                            pj_pool_factory *pf);

/* Calls every registered factory's destroy (which unregisters it), then
 * releases the cached parameters, the mutex and the pool; mgr is zeroed
 * and may be initialised again. PJ_EINVAL without mgr. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_destroy(pjmedia_codec_mgr *mgr);

/* Adds the codecs of factory->op->enum_info with priority NORMAL and
 * appends the factory. PJ_ENOTSUP for a factory without destroy, the
 * enumeration's error, PJ_ETOOMANY when the codecs would exceed
 * PJMEDIA_CODEC_MGR_MAX_CODECS (nothing changes). PJ_EINVALIDOP for a
 * manager that is not initialised. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_register_factory(pjmedia_codec_mgr *mgr,
                                                        pjmedia_codec_factory *factory);

/* Removes the factory and its codecs; the other codecs keep their order.
 * PJ_ENOTFOUND for a factory that is not registered. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_unregister_factory(pjmedia_codec_mgr *mgr,
                                                          pjmedia_codec_factory *factory);

/* Sets prio on every codec whose id starts with id_prefix (any case; an
 * empty or NULL prefix matches all) and re-sorts. PJ_ENOTFOUND when none
 * matched. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_set_codec_priority(pjmedia_codec_mgr *mgr,
                                                          const pj_str_t *id_prefix,
                                                          pj_uint8_t prio);

/* Fills param from the first factory, in registration order, that accepts
 * info and gives defaults; the maximum bitrate is then raised to the
 * average and the minimum lowered to it where they cross. PJ_EINVAL
 * without an argument or for an id that does not fit PJMEDIA_CODEC_ID_SIZE;
 * PJ_EINVALIDOP for a manager that is not initialised;
 * PJMEDIA_CODEC_EUNSUP when no factory gives them. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_get_default_param(pjmedia_codec_mgr *mgr,
                                                         const pjmedia_codec_info *info,
                                                         pjmedia_codec_param *param);

/* *codec becomes an instance from the first factory, in registration
 * order, that accepts info and allocates it; NULL on any failure.
 * PJMEDIA_CODEC_EUNSUP when none does. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_alloc_codec(pjmedia_codec_mgr *mgr,
                                                   const pjmedia_codec_info *info,
                                                   pjmedia_codec **codec);

/* Gives codec back to its factory. PJ_EINVAL without an argument. */
PJ_DECL(pj_status_t) pjmedia_codec_mgr_dealloc_codec(pjmedia_codec_mgr *mgr,
                                                     pjmedia_codec *codec);

PJ_END_DECL

#endif /* __PJMEDIA_CODEC_H__ */
