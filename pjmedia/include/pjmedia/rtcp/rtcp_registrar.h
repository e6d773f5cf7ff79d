/* The process-wide registrar of RTCP sessions, and the small helpers of
 * the call media that sit with it (mean PCM level, Opus registration).
 *
 * One group for audio and one for each of the two local video streams;
 * a group's sessions (one per remote participant) share the group's send
 * state, so one SR/RR covers every participant and all send with one SSRC
 * and one set of counters. */
#ifndef __PJMEDIA_RTCP_REGISTRAR_H__
#define __PJMEDIA_RTCP_REGISTRAR_H__

#include <pjmedia/endpoint.h>
#include <pjmedia/rtcp/rtcp.h>

#include <pj/os.h>
#include <pj/pool.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define PJMEDIA_RTCP_REGISTRAR_SLOTS    7
#define PJMEDIA_RTCP_REGISTRAR_VIDEO    2   /* local video streams */

typedef struct pjmedia_rtcp_registrar_slot
{
    pj_uint32_t in_use;
    pjmedia_rtcp_session session;   /* session.tx points at its group's tx */
} pjmedia_rtcp_registrar_slot;

typedef struct pjmedia_rtcp_registrar_group
{
    pj_mutex_t *lock;               /* "rtcp-group": its sessions' calls */
    pjmedia_rtcp_tx_state tx;
    pj_uint32_t active;             /* 0..PJMEDIA_RTCP_REGISTRAR_SLOTS */
    pjmedia_rtcp_registrar_slot slot[PJMEDIA_RTCP_REGISTRAR_SLOTS];
} pjmedia_rtcp_registrar_group;

typedef struct pjmedia_rtcp_registrar
{
    pj_mutex_t *mutex;              /* "rtcp_registrar_mutex" */
    pj_pool_t *pool;                /* the caller's, holds the mutex */
    pjmedia_rtcp_registrar_group audio;
    pjmedia_rtcp_registrar_group video[PJMEDIA_RTCP_REGISTRAR_VIDEO];
} pjmedia_rtcp_registrar;

/* Zeroes the registrar, keeps pool and creates the mutex and each group's
 * lock in it. PJ_EINVAL without a pool; a mutex error is returned and
 * leaves the registrar without locks. Must not overlap with
 * registrations. */
PJ_DECL(pj_status_t) pjmedia_rtcp_registrar_init(pj_pool_t *pool);

/* Destroys the mutex and zeroes the registrar, discarding every session:
 * streams must have let go of their sessions before. Always 0. */
PJ_DECL(pj_status_t) pjmedia_rtcp_registrar_deinit(void);

/* Takes the lowest free slot of the audio group (is_audio) or of video
 * group video_slot, initialises its session from setting and hands it out
 * in p_sess with the group's lock. The first session of an empty group
 * zeroes the group's send
 * state first, so the group takes this setting's SSRC and clock bases.
 * PJ_EINVAL without setting or p_sess or for a video slot other than 0
 * and 1, PJ_ETOOMANY when the group is full. */
PJ_DECL(pj_status_t) pjmedia_rtcp_registrar_register_session(
    const pjmedia_rtcp_session_setting *setting, pj_bool_t is_audio, unsigned video_slot,
    pjmedia_rtcp_session **p_sess);

/* Frees the first in-use slot of the group whose session's CNAME is jid
 * (compared over at most PJMEDIA_RTCP_CNAME_LEN characters). A jid that no
 * slot holds changes nothing and is 0. PJ_EBUG without jid, PJ_EINVAL for
 * a video slot other than 0 and 1. */
PJ_DECL(pj_status_t) pjmedia_rtcp_registrar_unregister_session(pj_bool_t is_audio,
                                                               const char *jid,
                                                               unsigned video_slot);

/* The group's active session count. PJ_EINVAL without count or for a
 * video slot other than 0 and 1. */
PJ_DECL(pj_status_t) pjmedia_rtcp_registrar_get_active_count(pj_bool_t is_audio,
                                                             unsigned video_slot,
                                                             unsigned *count);

/* Mean of |sample| over count 16-bit samples; 0 for count 0 or no samples. */
PJ_DECL(pj_uint32_t) pjmedia_audio_calc_mean_abs_level(const pj_int16_t *samples,
                                                       unsigned count);

/* What the call media configures of the Opus registration. */
typedef struct pjmedia_codec_opus_config
{
    pj_uint32_t frm_ptime;          /* frame duration, ms */
} pjmedia_codec_opus_config;

#define PJMEDIA_CODEC_OPUS_DEFAULT_PTIME 30

PJ_DECL(pj_status_t) pjmedia_codec_opus_config_default(pjmedia_codec_opus_config *cfg);

/* Registers Opus (pjmedia_codec_opus_init) when the frame duration of cfg,
 * or of the defaults without cfg, is 20 or 30 ms, and returns its status.
 * PJ_EINVAL without an endpoint or for any other duration. */
PJ_DECL(pj_status_t) pjmedia_codec_opus_init_with_config(pjmedia_endpt *endpt,
                                                         const pjmedia_codec_opus_config *cfg);

PJ_END_DECL

#endif /* __PJMEDIA_RTCP_REGISTRAR_H__ */
