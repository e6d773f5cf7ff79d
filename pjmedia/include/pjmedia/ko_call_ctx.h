/* The call context: the single record of the current call.
 *
 * This is the part of it the VoIP parameter switch reads and writes; the
 * call engine grows the record with its state, JIDs, transports, streams,
 * participants and the rest. What the switch does to subsystems the
 * context does not hold yet goes through the hook table (see
 * ko_voip_params_switch.h). */
#ifndef __KO_CALL_CTX_H__
#define __KO_CALL_CTX_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/ko_voip_params.h>
#include <pjmedia/ko_voip_params_store.h>

PJ_BEGIN_DECL

/* Which raw set the live record came from. */
typedef enum ko_voip_params_in_use_t
{
    KO_VOIP_PARAMS_IN_USE_NONE = 0,
    KO_VOIP_PARAMS_IN_USE_AUDIO = 1,
    KO_VOIP_PARAMS_IN_USE_VIDEO = 2
} ko_voip_params_in_use_t;

/* Per-rule state of the audio rate control, one per audio rule. */
#define KO_AUD_RC_RULE_STATE_SIZE 68

/* What the application settings decide for a call; the switch only copies
 * them. */
typedef struct voip_app_settings_t
{
    pj_int32_t allow_alt_network_for_audio;
    pj_int32_t allow_alt_network_for_video;
    pj_int32_t low_data_usage;
} voip_app_settings_t;

typedef struct ko_voip_params_switch_hooks ko_voip_params_switch_hooks;

typedef struct ko_call_ctx_t
{
    pj_pool_factory *pool_factory;  /* the engine's one factory */
    pjmedia_endpt *endpt;           /* the media endpoint, or NULL */
    pj_pool_t *pool;                /* the call pool */

    voip_params_store_t voip_params_store;
    voip_params_t voip_params;      /* the live record */
    pj_int32_t voip_params_in_use;  /* ko_voip_params_in_use_t */

    /* Copied from the received offer (or group information); mirrored into
     * re.relay_binds_failed_event_value. */
    pj_int32_t relay_binds_failed_event;
    pj_int32_t audio_caps;          /* 1 8 kHz, 2 16 kHz, 4 24 kHz, 8 48 kHz */
    pj_uint32_t device_sampling_rate_count;     /* non-zero once devices were asked */
    pj_uint16_t relay_af;           /* address family chosen for the relays */

    /* KO_AUD_RC_RULE_STATE_SIZE bytes per audio rule, from the call pool. */
    void *aud_rc_rule_states;
    pj_uint32_t aud_rc_rule_states_cap;

    pj_bool_t call_active;          /* the state is CallActive */
    pj_bool_t sfu_bwe_started;      /* the forwarding server's estimator runs */
    pj_int32_t always_update_audio_stream;

    voip_app_settings_t app_settings;

    const ko_voip_params_switch_hooks *switch_hooks;    /* or NULL */
    void *switch_hooks_data;        /* for the hooks; the switch never reads it */
} ko_call_ctx_t;

PJ_END_DECL

#endif /* __KO_CALL_CTX_H__ */
