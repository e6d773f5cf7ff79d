/* The VoIP parameter switch: makes a stored raw set the call's live
 * record and pushes the values that live outside the record into the
 * memory pools, the media endpoint, the transport, the estimators, the
 * video rate controls and the audio pipeline.
 *
 * The switch takes no lock of its own: it runs inside the call engine's
 * handlers. */
#ifndef __KO_VOIP_PARAMS_SWITCH_H__
#define __KO_VOIP_PARAMS_SWITCH_H__

#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/params/ko_voip_params.h>

PJ_BEGIN_DECL

/* The largest pool_padding_entropy applied: padding of up to 504 bytes
 * per allocation. Larger values from the document are clamped. */
#define KO_VOIP_POOL_PADDING_ENTROPY_MAX 64u

/* Settings of the transport's initial bandwidth prober. */
typedef struct ko_voip_init_bwe_settings_t
{
    pj_bool_t enabled;
    pj_bool_t video_call;
    pj_uint32_t max_bitrate;
    pj_uint32_t max_tx_rott_based_bitrate;
    pj_uint32_t max_bytes;
    pj_uint32_t delay_ms;
    pj_int32_t stop_probing_after_call_start;
    pj_int32_t bwe_clamp_scheme_after_call_start;   /* 0 or 1 */
    pj_int32_t max_iterations;
    float additional_iter_threshold;
    float byte_multiplier_per_iter;
    float bitrate_multiplier_per_iter;
    pj_int32_t need_higher_estimate_each_iter;
} ko_voip_init_bwe_settings_t;

/* Settings of the transport's one-side estimator. */
typedef struct ko_voip_one_side_bwe_settings_t
{
    pj_bool_t enabled;
    pj_bool_t video_call;
    pj_int32_t stop_probing_after_call_start;
    pj_uint32_t max_bitrate;
    pj_uint32_t max_bytes;
    pj_uint32_t probing_pkt_size;
    pj_uint32_t probing_req_timeout_ms;
    pj_uint32_t probing_res_timeout_ms;
    pj_uint32_t init_secondary_video_stream_bitrate;
    pj_int32_t cap_estimated_bitrate;
    pj_int32_t enable_peer_bwe_based_clamping;
    pj_int32_t enable_hist_based;
    pj_uint32_t max_hist_init_bitrate;
} ko_voip_one_side_bwe_settings_t;

/* What the switch needs of the call engine's subsystems. A missing slot
 * is skipped, except the two presence questions: a missing
 * transport_present or self_participant_present answers "not present".
 * Every slot gets the call context; slot and stream indexes are 0 and 1. */
struct ko_voip_params_switch_hooks
{
    /* Call transport. */
    pj_bool_t (*transport_present)(ko_call_ctx_t *ctx);
    /* ko_transport_select_af: the relay address family for ip_config and
     * the set's "rte" address. */
    pj_uint16_t (*transport_select_af)(ko_call_ctx_t *ctx, pj_int32_t ip_config,
                                       const pj_sockaddr *rte);
    /* The transport's copy of the "rte" address; NULL clears it. */
    void (*transport_set_rte_addr)(ko_call_ctx_t *ctx, const pj_sockaddr *rte);
    void (*transport_set_precise_rx_mask)(ko_call_ctx_t *ctx, pj_uint32_t mask);
    void (*transport_set_user_allow_alt_network)(ko_call_ctx_t *ctx, pj_int32_t allow);
    /* Applied only to an estimator the transport has. */
    void (*transport_configure_init_bwe)(ko_call_ctx_t *ctx,
                                         const ko_voip_init_bwe_settings_t *settings);
    void (*transport_configure_one_side_bwe)(ko_call_ctx_t *ctx,
                                             const ko_voip_one_side_bwe_settings_t *settings);

    /* apply_delay_based_bwe_settings: the delay-based estimator's
     * process-wide switches. */
    void (*apply_delay_based_bwe_settings)(ko_call_ctx_t *ctx, const voip_params_t *params);
    /* Whether the engine runs in mobile data-saver mode. */
    pj_bool_t (*mobile_data_saver)(ko_call_ctx_t *ctx);

    /* Participants' capabilities, on the live record. */
    void (*capabilities_set)(ko_call_ctx_t *ctx, voip_params_t *params);
    void (*capabilities_reset)(ko_call_ctx_t *ctx, voip_params_t *params);

    /* Self participant and video. */
    pj_bool_t (*self_participant_present)(ko_call_ctx_t *ctx);
    void (*vid_rate_control_set_params)(ko_call_ctx_t *ctx, unsigned slot,
                                        const vid_rc_params_t *block);
    void (*vid_rate_control_reset_dyn_rules)(ko_call_ctx_t *ctx, unsigned slot,
                                             pj_pool_t *pool, const vid_rc_params_t *block);
    void (*vid_quality_manager_update_config)(ko_call_ctx_t *ctx, const voip_params_t *params);
    /* To the video stream of every video slot of every allocated
     * participant. */
    void (*vid_stream_update_non_dyn_codec_params)(ko_call_ctx_t *ctx,
                                                   const vid_rc_params_t *block);
    /* On the self participant's capture port of stream, when it has one. */
    void (*capture_port_set_scaling_psnr_interval)(ko_call_ctx_t *ctx, unsigned stream,
                                                   pj_int32_t frames);
    void (*capture_port_enable_render_fmt_update)(ko_call_ctx_t *ctx, unsigned stream,
                                                  pj_bool_t enable);

    /* configure_audio_pipeline_sampling_rates. */
    pj_status_t (*configure_audio_pipeline_sampling_rates)(ko_call_ctx_t *ctx);
};

/* Makes the raw set of type (0 audio, other values video) the live record.
 * recreate_audio and recreate_video are optional; each is set to 1 when
 * the matching streams must be re-created and left alone otherwise (the
 * video flag only for video). Returns 0; PJ_EINVAL without ctx;
 * PJ_EEXISTS when that type is in use already and force is 0; PJ_EBUG
 * without transport or self participant; PJ_EIGNORED when no raw set of
 * the type is stored; PJ_ENOMEM when the rule states cannot grow; or the
 * error of the audio pipeline set-up. Nothing is rolled back once the live
 * record was replaced; the in-use marker moves only after the audio
 * pipeline set-up. */
PJ_DECL(pj_status_t) update_voip_params_in_use(ko_call_ctx_t *ctx, int type,
                                               pj_bool_t force, pj_int32_t *recreate_audio,
                                               pj_int32_t *recreate_video);

/* update_voip_params_in_use without re-creation flags. */
PJ_DECL(pj_status_t) apply_voip_params_in_use(ko_call_ctx_t *ctx, int type,
                                              pj_bool_t force);

/* The raw-set type that matches the call's media. */
PJ_INLINE(int) voip_params_type_of_call(const ko_call_ctx_t *ctx)
{
    return ctx->video_enabled ? VOIP_PARAMS_TYPE_VIDEO : VOIP_PARAMS_TYPE_AUDIO;
}

PJ_END_DECL

#endif /* __KO_VOIP_PARAMS_SWITCH_H__ */
