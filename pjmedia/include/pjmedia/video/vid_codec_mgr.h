/* The video codec manager: the registry of video codec factories.
 *
 * Factories register when the call media builds the video path; the video
 * stream asks the manager for codec information by payload type or format,
 * for default parameters and for instances. The first manager created is
 * the process's default, and every call takes a NULL manager to mean it.
 *
 * Every lookup and change holds the manager's recursive "vid-codec-mgr"
 * mutex, also across the factory calls (the hybrid factory's alloc_codec
 * calls back into the manager). A descriptor keeps its slot for as long as
 * its factory stays registered, so an info pointer the lookups hand out
 * keeps naming its codec after later registrations; only the table order
 * (an index of slots) is re-sorted. */
#ifndef __PJMEDIA_VIDEO_VID_CODEC_MGR_H__
#define __PJMEDIA_VIDEO_VID_CODEC_MGR_H__

#include <pjmedia/video/vid_codec.h>

#include <pj/math.h>
#include <pj/os.h>
#include <pj/pool.h>

PJ_BEGIN_DECL

/* RTP payload types of video, the key of the codec informations. */
#define RTP_PT_H264 97
#define RTP_PT_H265 101
#define RTP_PT_VP8 102
#define RTP_PT_VID_FEC 103      /* video FEC packets, no codec */
#define RTP_PT_VP9 104

/* "RTP_PT_VP8" and so on; "UNKNOWN VIDEO PAYLOAD TYPE" for any other. */
PJ_DECL(const char *) pjmedia_vid_codec_pt_name(unsigned pt);

/* Codec descriptors a manager holds at most. */
#define PJMEDIA_VID_CODEC_MGR_MAX_CODECS 32

/* Room of a codec id text ("VP8/102"), terminator included. */
#define PJMEDIA_VID_CODEC_ID_SIZE 32

/* A codec's priority is the base plus its implementation bits (software
 * 129, hardware 130, pass-through 132); 0 is never chosen. */
#define PJMEDIA_VID_CODEC_PRIO_BASE 128u
#define PJMEDIA_VID_CODEC_PRIO_HIGHEST 255u
#define PJMEDIA_VID_CODEC_PRIO_NEXT_HIGHER 254u
/* Implementation bits a registered codec may have: the base plus them
 * stays within a priority. */
#define PJMEDIA_VID_CODEC_IMPL_MAX 127u

/* One codec a registered factory offers. */
typedef struct pjmedia_vid_codec_desc
{
    pjmedia_vid_codec_info info;        /* texts stay the factory's */
    char id[PJMEDIA_VID_CODEC_ID_SIZE]; /* empty when it did not fit */
    pj_uint8_t prio;
    pjmedia_vid_codec_factory *factory; /* NULL: a free slot */
    /* A stored default-parameter override; nothing stores one yet. */
    pj_pool_t *def_param_pool;
    pjmedia_vid_codec_param *def_param;
} pjmedia_vid_codec_desc;

typedef struct pjmedia_vid_codec_mgr
{
    pj_pool_factory *pf;                    /* of the pool it came from */
    pj_mutex_t *mutex;                      /* "vid-codec-mgr", recursive */
    pjmedia_vid_codec_factory factory_list; /* in registration order */
    unsigned codec_cnt;
    /* Slots: a descriptor never moves while its factory is registered. */
    pjmedia_vid_codec_desc codec_desc[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
    /* The table order: slot numbers, highest priority first, equal
     * priorities in registration order. codec_cnt of them are used. */
    pj_uint8_t order[PJMEDIA_VID_CODEC_MGR_MAX_CODECS];
} pjmedia_vid_codec_mgr;

/* A manager from pool (its mutex from the pool too), made the default
 * when there is none. PJ_EINVAL for a NULL pool or out pointer, PJ_ENOMEM,
 * or the mutex's status (*mgr is then NULL). */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_create(pj_pool_t *pool,
                                                  pjmedia_vid_codec_mgr **mgr);

/* Destroys the mutex; the default manager, when mgr is it, is none again.
 * Its memory stays in the creator's pool. PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_destroy(pjmedia_vid_codec_mgr *mgr);

/* The default manager; NULL before the first creation. */
PJ_DECL(pjmedia_vid_codec_mgr *) pjmedia_vid_codec_mgr_instance(void);

/* Adds every codec of the factory's enum_info, each with priority base
 * plus its implementation bits, re-sorts the table and appends the
 * factory. PJ_EINVAL without a manager, factory or table, or for a codec
 * with implementation bits above PJMEDIA_VID_CODEC_IMPL_MAX; PJ_ENOTSUP
 * without enum_info; the enumeration's status; PJ_EEXISTS for a factory
 * already registered; PJ_ETOOMANY when the table would pass 32. Nothing
 * is added on failure. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_register_factory(pjmedia_vid_codec_mgr *mgr,
                                                            pjmedia_vid_codec_factory *factory);

/* Removes the factory and its codecs (their slots become free, info
 * pointers to them stop naming them); the others keep their slots and
 * order. PJ_EINVAL without a manager or factory, PJ_ENOTFOUND for one
 * that is not registered. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_unregister_factory(
    pjmedia_vid_codec_mgr *mgr, pjmedia_vid_codec_factory *factory);

/* The codec for a payload type and direction. With a nonzero impl, the
 * last codec in table order with exactly those bits; otherwise, or when
 * none has them, the codec of the highest nonzero priority (the first of
 * equals). *info points into the manager's table. PJ_EINVAL for a NULL
 * out pointer or no manager; PJMEDIA_CODEC_EUNSUP (*info NULL) when none
 * matches. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_get_codec_info(pjmedia_vid_codec_mgr *mgr,
                                                          unsigned pt, pjmedia_dir dir,
                                                          pj_uint32_t impl,
                                                          const pjmedia_vid_codec_info **info);

/* The same selection by encoded format id. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_get_codec_info2(pjmedia_vid_codec_mgr *mgr,
                                                           pj_uint32_t fmt_id,
                                                           pjmedia_dir dir, pj_uint32_t impl,
                                                           const pjmedia_vid_codec_info **info);

/* The OR of the implementation bits of every codec of that format and
 * direction (0 for none). PJ_EINVAL for a NULL out pointer or no
 * manager. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_get_codec_mask2(pjmedia_vid_codec_mgr *mgr,
                                                           pj_uint32_t fmt_id,
                                                           pjmedia_dir dir,
                                                           pj_uint32_t *mask);

/* Default parameters for info: a stored override of the codec with the
 * same id (any case), else the first factory in registration order whose
 * test_alloc and default_attr succeed. param changes only on success.
 * PJ_EINVAL for NULL arguments, no manager, or an id that cannot be
 * built; PJMEDIA_CODEC_EUNSUP when no factory gives them. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_get_default_param(pjmedia_vid_codec_mgr *mgr,
                                                             const pjmedia_vid_codec_info *info,
                                                             pjmedia_vid_codec_param *param);

/* *codec (cleared first) from the first factory in registration order
 * whose test_alloc and then alloc_codec succeed; the instance records that
 * factory. PJ_EINVAL for a NULL info or out pointer or no manager;
 * PJMEDIA_CODEC_EUNSUP when none does. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_alloc_codec(pjmedia_vid_codec_mgr *mgr,
                                                       const pjmedia_vid_codec_info *info,
                                                       pjmedia_vid_codec **codec);

/* Gives codec back to the factory it records. PJ_EINVAL for a NULL codec,
 * one without a factory, or no manager; PJ_ENOTSUP for a factory without
 * dealloc_codec; else the factory's status. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_mgr_dealloc_codec(pjmedia_vid_codec_mgr *mgr,
                                                         pjmedia_vid_codec *codec);

/* Writes "<encoding name>/<payload type>" into id (len bytes, terminator
 * included) and returns id; NULL with id emptied when the text would be
 * empty or does not fit, NULL for NULL arguments or len 0. */
PJ_DECL(char *) pjmedia_vid_codec_info_to_id(const pjmedia_vid_codec_info *info, char *id,
                                             unsigned len);

/* A copy of param from pool, its encoder and decoder fmtp names and values
 * copied into the pool too. NULL for NULL arguments, an fmtp count above
 * PJMEDIA_CODEC_MAX_FMTP_CNT, or no memory. */
PJ_DECL(pjmedia_vid_codec_param *) pjmedia_vid_codec_param_clone(
    pj_pool_t *pool, const pjmedia_vid_codec_param *param);

/* Copies what a codec's modify may change: packing, common_param, enc_fmt,
 * enc_fmtp, enc_mtu, raw_fmt_id and encoder_param (never dir nor the
 * decoder side from dec_fmt on; fmtp texts are shared). PJ_EINVAL for
 * NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_param_copy_settings(pjmedia_vid_codec_param *dst,
                                                           const pjmedia_vid_codec_param *src);

/* The running statistics a video statistics block keeps after its
 * counters. */
#define PJMEDIA_VID_CODEC_RUN_STAT_CNT 3
typedef struct pjmedia_vid_codec_run_stat
{
    pj_math_stat stat[PJMEDIA_VID_CODEC_RUN_STAT_CNT];
} pjmedia_vid_codec_run_stat;

/* Zeroes the three statistics (a fresh block: no debug file is closed).
 * PJ_EINVAL for NULL. */
PJ_DECL(pj_status_t) pjmedia_vid_codec_stat_reset(pjmedia_vid_codec_run_stat *stat);

/* 1 when count > 0 and every one of the count packets has has_ext_tag set
 * and the first packet's ext_tag; else 0 (NULL frames too). */
PJ_DECL(pj_bool_t) pjmedia_vid_codec_frames_same_tag(pj_size_t count,
                                                     const pjmedia_frame frames[]);

PJ_END_DECL

#endif /* __PJMEDIA_VIDEO_VID_CODEC_MGR_H__ */
