/* The VoIP parameter switch: a stored raw set becomes the live record. */
#include <pjmedia/params/ko_voip_params_switch.h>

#include <pjmedia/params/ko_voip_params_defaults.h>
#include "ko_voip_params_print.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_voip_params";

// The level is pasted into the function name, so it must be a literal digit: SW_LOG(2, ...) calls
// pj_log_2. The arguments are evaluated only when that level is enabled, so they must carry no
// side effects. The do/while wrapper keeps the macro a single statement under an unbraced if.
#define SW_LOG(level, ...) \
    do { \
        if ((level) <= pj_log_get_level()) \
            pj_log_##level(kSender, __VA_ARGS__); \
    } while (0)

const char *marker_name(pj_int32_t marker)
{
    switch (marker) {
    case KO_VOIP_PARAMS_IN_USE_NONE:
        return "none";
    case KO_VOIP_PARAMS_IN_USE_AUDIO:
        return "audio";
    case KO_VOIP_PARAMS_IN_USE_VIDEO:
        return "video";
    default:
        return "unknown";
    }
}

// pjlib exposes the address families as run-time values, which cannot be case labels, hence the
// chain of ifs.
const char *af_name(pj_uint16_t af)
{
    if (af == pj_AF_INET())
        return "IPv4";
    if (af == pj_AF_INET6())
        return "IPv6";
    return "unspecified";
}

/* The members whose change forces streams to be re-created. */
struct recreate_view
{
    // All four are widened to 64 bits, so members of different integer types fit the braced
    // initialiser below without narrowing.
    pj_int64_t enable_ssrc_demux;
    pj_int64_t bwe_impl;
    pj_int64_t enable_fast_ramp_feature;
    pj_int64_t frame_length_ms;
};

// Taken twice per switch: once before the live record is overwritten and once after all
// adjustments, so values forced by choose_estimator count as changes too.
recreate_view recreate_view_of(const voip_params_t *p)
{
    return recreate_view{
        p->enable_ssrc_demux,
        p->bwe.bwe_impl,
        p->rate_control.video.def.strm_param.fr.enable_fast_ramp_feature,
        p->encoder.frame_length_ms,
    };
}

/* The first change, in order, that needs the audio (or the video) stream
 * re-created; NULL when none. The frame length matters to audio only. */
const char *recreate_reason(const recreate_view &was, const recreate_view &now,
                            bool audio)
{
    // The order only decides which member is named in the log; the caller acts on the result being
    // non-NULL.
    if (was.enable_ssrc_demux != now.enable_ssrc_demux)
        return "enable_ssrc_demux";
    if (was.bwe_impl != now.bwe_impl)
        return "bwe.bwe_impl";
    if (was.enable_fast_ramp_feature != now.enable_fast_ramp_feature)
        return "rate_control.video.def.strm_param.fr.enable_fast_ramp_feature";
    if (audio && was.frame_length_ms != now.frame_length_ms)
        return "encoder.frame_length_ms";
    return nullptr;
}

// A value of 0 leaves the padding the factory already has, so a set without the parameter does not
// undo an earlier one.
void apply_pool_padding(ko_call_ctx_t *ctx, const voip_params_t *live)
{
    pj_uint32_t n = live->pool_padding_entropy;
    if (n == 0 || !ctx->pool_factory)
        return;
    /* The value comes from the network and sizes every pool allocation. */
    if (n > KO_VOIP_POOL_PADDING_ENTROPY_MAX) {
        SW_LOG(2, "pool_padding_entropy %u clamped to %u", n,
               KO_VOIP_POOL_PADDING_ENTROPY_MAX);
        n = KO_VOIP_POOL_PADDING_ENTROPY_MAX;
    }
    // The padding is a multiple of 8 and starts at nothing: n = 1 gives 0 bytes, n = 4 gives 24.
    // With n = 0 the unsigned subtraction would wrap to a huge size, which the early return above
    // prevents.
    pj_pool_factory_set_padding(ctx->pool_factory, (pj_size_t)n * 8 - 8);
}

void apply_endpoint(ko_call_ctx_t *ctx, const voip_params_t *live)
{
    if (!ctx->endpt)
        return;
    if (live->tp.enable_endpt_event_for_graceful_exit) {
        // Failure here is only logged; the switch goes on without the events, and the poll timeout
        // below is still set.
        pj_status_t status = pjmedia_endpt_create_worker_events(ctx->endpt);
        if (status != PJ_SUCCESS)
            SW_LOG(2, "pjmedia_endpt_create_worker_events failed: %d", status);
    }
    pjmedia_endpt_set_poll_timeout(ctx->endpt,
                                   static_cast<pj_int32_t>(live->tp.endpt_polling_timeout_msec));
}

// Normalises the estimator choice in the live record for the kind of call. Afterwards bwe_impl is
// 2 or 5 for audio, and 2, 3 or 5 for video. The raw set keeps its own values when it is a
// separate record, so a later switch to video starts again from what was stored.
void choose_estimator(voip_params_t *live, bool video)
{
    voip_bwe_params_t *bwe = &live->bwe;
    if (video) {
        // Only an unset mode gets the video default of 4; any other stored mode is kept.
        if (bwe->webrtc.bwe_mode == 0)
            bwe->webrtc.bwe_mode = 4;
        // The record carries one reset flag per call kind, and this copies the matching one into
        // the common member.
        bwe->webrtc.reset_bwe_on_stream_active =
            bwe->webrtc.reset_bwe_on_stream_active_for_video_call;
    } else {
        bwe->webrtc.bwe_mode = 0;
        if (bwe->bwe_impl == 3) {
            /* Without the sender-side estimator, keep video packets even. */
            bwe->bwe_impl = 2;
            live->rate_control.video.def.encoder_param.equalize_packet_sizes = 1;
            live->rate_control.video.def.encoder_param.min_packets_per_frame = 2;
            live->rate_control.video.def.encoder_param.min_fragmentation_size = 200;
        }
        bwe->webrtc.reset_bwe_on_stream_active =
            bwe->webrtc.reset_bwe_on_stream_active_for_audio_call;
    }
    // Whatever the branches left, a value other than 3 or 5 falls back to 2, so for example 0 or 7
    // becomes 2.
    if (bwe->bwe_impl != 3 && bwe->bwe_impl != 5)
        bwe->bwe_impl = 2;
}

/* A video start below this is too low to show a picture: such a value is
 * taken for a mistake and replaced. */
constexpr pj_int64_t kVidMinInitBitrateBps = 25000;
/* The start a video call gets instead. */
constexpr pj_int64_t kVidFallbackInitBitrateBps = 128000;
/* The record's member is 32-bit. */
constexpr pj_int64_t kVidMaxInitBitrateBps = 0x7fffffff;

// Leaves a start bitrate between 25000 and 0x7fffffff. For example -300000 becomes 300000, while 0
// and -10000 both end as 128000. The sign is lost here, which is why apply_transport_estimators
// looks for a negative value in the target and not in the live record.
void fix_vid_init_bitrate(voip_params_t *live)
{
    auto *init_bitrate = &live->rate_control.video.def.init_bitrate;
    pj_int64_t v = *init_bitrate;
    if (v < 0)
        v = -v;             /* in 64 bits: the most negative value has no 32-bit opposite */
    if (v > kVidMaxInitBitrateBps)
        v = kVidMaxInitBitrateBps;
    if (v < kVidMinInitBitrateBps)
        v = kVidFallbackInitBitrateBps;
    *init_bitrate = static_cast<pj_int32_t>(v);
}

void apply_relay_af(ko_call_ctx_t *ctx, const ko_voip_params_switch_hooks *h,
                    const voip_params_t *target)
{
    // The address family is chosen only while no call is active; during a call ctx->relay_af keeps
    // its value and only the log line tells so.
    if (!ko_call_ctx_is_call_active(ctx)) {
        pj_int64_t ip_config = target->ip_config;
        if (h->transport_select_af)
            ctx->relay_af = h->transport_select_af(ctx, static_cast<pj_int32_t>(ip_config),
                                                   &target->rte_addr);
    } else {
        SW_LOG(3, "call is active, use current IP version [%s].", af_name(ctx->relay_af));
    }
    // Runs in both cases, active call or not. A record without an address passes NULL, so the hook
    // is also told when there is no such address.
    if (h->transport_set_rte_addr)
        h->transport_set_rte_addr(ctx,
                                  pj_sockaddr_has_addr(&target->rte_addr) ? &target->rte_addr
                                                                          : nullptr);
}

/* RTP header extension ids run 1..14 in the one-byte form (15 is
 * reserved); id n is bit n-1 of the mask. */
constexpr pj_int64_t kRtpExtIdFirst = 1;
constexpr pj_int64_t kRtpExtIdLast = 14;

void apply_rtp_ext(ko_call_ctx_t *ctx, const ko_voip_params_switch_hooks *h,
                   voip_params_t *live)
{
    // The bit is added to whatever mask the record already holds: type 5 sets 1 << 4, that is
    // 0x10. Types outside 1..14 leave the mask alone, and the check also keeps the shift count
    // within 0..13.
    pj_int64_t ext = live->rtp_config_ext_type;
    if (ext >= kRtpExtIdFirst && ext <= kRtpExtIdLast)
        live->rtp_ext_type_mask |= (pj_int32_t)(1u << (ext - kRtpExtIdFirst));
    /* precise_rx_timestamps_mask is not applied. */
    if (h->transport_set_precise_rx_mask)
        h->transport_set_precise_rx_mask(ctx, 0);
}

void apply_transport_estimators(ko_call_ctx_t *ctx, const ko_voip_params_switch_hooks *h,
                                const voip_params_t *target, const voip_params_t *live,
                                bool video)
{
    const voip_init_bwe_params_t *ib = &live->init_bwe;
    // A video switch turns probing on either through a negative start bitrate in the target or
    // through enabled_for_video_call. An audio switch turns it on only through
    // enabled_for_video_upgrade, and then video_call stays false while enabled is true.
    bool video_part = video && (target->rate_control.video.def.init_bitrate < 0 ||
                                ib->enabled_for_video_call);
    bool enabled = video_part || (!video && ib->enabled_for_video_upgrade);

    if (h->transport_configure_init_bwe) {
        ko_voip_init_bwe_settings_t s;
        // Clears the whole structure first, so a setting added to it but not assigned below
        // reaches the hook as zero and not as stack garbage.
        pj_bzero(&s, sizeof(s));
        s.enabled = enabled;
        s.video_call = video_part;
        s.max_bitrate = ib->max_bitrate;
        s.max_tx_rott_based_bitrate = ib->max_tx_rott_based_bitrate;
        s.max_bytes = ib->max_bytes;
        s.delay_ms = ib->delay_ms;
        s.stop_probing_after_call_start = ib->stop_probing_after_call_start;
        s.bwe_clamp_scheme_after_call_start = ib->bwe_clamp_scheme_after_call_start != 0;
        s.max_iterations = ib->max_iterations;
        s.additional_iter_threshold = ib->additional_iter_threshold;
        s.byte_multiplier_per_iter = ib->byte_multiplier_per_iter;
        s.bitrate_multiplier_per_iter = ib->bitrate_multiplier_per_iter;
        s.need_higher_estimate_each_iter = ib->need_higher_estimate_each_iter;
        h->transport_configure_init_bwe(ctx, &s);
    }

    if (h->transport_configure_one_side_bwe) {
        ko_voip_one_side_bwe_settings_t s;
        pj_bzero(&s, sizeof(s));
        // One-sided probing needs its own switch on top of the common condition, so it can be off
        // while the settings passed above are enabled.
        s.enabled = enabled && ib->enable_one_side_mode;
        s.video_call = video_part;
        s.stop_probing_after_call_start = ib->stop_probing_after_call_start;
        s.max_bitrate = ib->max_bitrate;
        s.max_bytes = ib->max_bytes;
        s.probing_pkt_size = ib->probing_pkt_size;
        s.probing_req_timeout_ms = ib->probing_req_timeout_ms;
        s.probing_res_timeout_ms = ib->probing_res_timeout_ms;
        s.init_secondary_video_stream_bitrate = ib->init_secondary_video_stream_bitrate;
        s.cap_estimated_bitrate = ib->cap_estimated_bitrate;
        s.enable_peer_bwe_based_clamping = ib->enable_peer_bwe_based_clamping;
        s.enable_hist_based = ib->enable_hist_based;
        s.max_hist_init_bitrate = ib->max_hist_init_bitrate;
        h->transport_configure_one_side_bwe(ctx, &s);
    }
}

void apply_low_data_mode(ko_call_ctx_t *ctx, const ko_voip_params_switch_hooks *h,
                         voip_params_t *live)
{
    // Both conditions only raise the mode; neither clears a mode the record itself asked for. This
    // has to run before the audio defaults are copied to in_use, or the running audio settings
    // would miss it.
    if (ctx->app_settings.low_data_usage)
        live->rate_control.audio.def.low_data_usage_mode = 1;
    // The hook is asked only when the record enables the feature, and a missing hook counts as no
    // data saver.
    if (live->enable_adaptive_tp_when_data_saver && h->mobile_data_saver &&
        h->mobile_data_saver(ctx)) {
        live->rate_control.audio.def.low_data_usage_mode = 1;
        live->tp.transport_protocol_policy = VOIP_TP_POLICY_UDP | VOIP_TP_POLICY_TCP;
    }
}

/* Rule states of the audio rate control: one per rule, zeroed on every
 * switch, grown (never shrunk) from the call pool. */
pj_status_t reset_aud_rule_states(ko_call_ctx_t *ctx, voip_params_t *live)
{
    pj_uint32_t count = live->rate_control.audio.dyn_count;
    /* The record holds no more rules; a larger count would size the array
     * from a value that came from outside. */
    if (count > VOIP_PARAMS_MAX_DYN) {
        SW_LOG(2, "rate_control.audio.dyn_count %u clamped to %d", count, VOIP_PARAMS_MAX_DYN);
        count = VOIP_PARAMS_MAX_DYN;
        live->rate_control.audio.dyn_count = (pj_uint8_t)count;
    }
    // Growing takes a new block and forgets the old one, since pool memory is given back only with
    // the pool. On failure the old pointer and capacity are left as they were.
    if (count > ctx->aud_rc_rule_states_cap) {
        void *states = ctx->call_pool ? pj_pool_alloc(ctx->call_pool, (pj_size_t)count *
                                                                KO_AUD_RC_RULE_STATE_SIZE)
                                 : nullptr;
        if (!states) {
            SW_LOG(1, "update_voip_params_in_use, no memory for %u audio rule states", count);
            return PJ_ENOMEM;
        }
        ctx->aud_rc_rule_states = states;
        ctx->aud_rc_rule_states_cap = count;
    }
    // The full capacity is cleared, not just count entries: after a switch from 8 rules to 3, all
    // 8 states are zeroed, so none is stale if the count rises again.
    if (ctx->aud_rc_rule_states)
        pj_bzero(ctx->aud_rc_rule_states,
                 (pj_size_t)ctx->aud_rc_rule_states_cap * KO_AUD_RC_RULE_STATE_SIZE);
    return PJ_SUCCESS;
}

void apply_video(ko_call_ctx_t *ctx, const ko_voip_params_switch_hooks *h,
                 const voip_params_t *live, bool video)
{
    if (live->enable_non_dyn_codec_param_fix &&
        h->vid_stream_update_non_dyn_codec_params) {
        /* The streams get a copy of their own to take from. */
        vid_rc_params_t copy = live->rate_control.video.def;
        h->vid_stream_update_non_dyn_codec_params(ctx, &copy);
    }
    // Both slots are reset for audio switches as well, and before the early return for non-video
    // below.
    for (unsigned slot = 0; slot < 2; ++slot) {
        if (h->vid_rate_control_reset_dyn_rules)
            h->vid_rate_control_reset_dyn_rules(ctx, slot, ctx->voip_params_store.pool,
                                                &live->rate_control.video.def);
    }
    if (h->vid_quality_manager_update_config)
        h->vid_quality_manager_update_config(ctx, live);

    if (!video)
        return;
    const auto *psnr_interval = &live->rate_control.video.def.encoder_param.comb_psnr_sample_interval;
    const auto *fmt_update = &live->enable_frame_info_based_fmt_update;
    for (unsigned stream = 0; stream < 2; ++stream) {
        if (h->capture_port_set_scaling_psnr_interval)
            h->capture_port_set_scaling_psnr_interval(ctx, stream,
                                                      static_cast<pj_int32_t>(*psnr_interval));
        if (h->capture_port_enable_render_fmt_update)
            h->capture_port_enable_render_fmt_update(ctx, stream, *fmt_update != 0);
    }
}

/* Stands in for a missing hook table: every slot empty. */
const ko_voip_params_switch_hooks kNoHooks = {};

} // namespace

// Copies the raw set for the type into ctx->voip_params, corrects the copy for this call, then
// pushes it through the hooks. Hooks are optional except transport_present and
// self_participant_present, without which the switch returns PJ_EBUG. The two out parameters may
// be NULL and are only ever set to 1, so the caller must clear them first.
PJ_DEF(pj_status_t) update_voip_params_in_use(ko_call_ctx_t *ctx, int type,
                                              pj_bool_t force, pj_int32_t *recreate_audio,
                                              pj_int32_t *recreate_video)
{
    if (!ctx)
        return PJ_EINVAL;
    const ko_voip_params_switch_hooks *h = ctx->switch_hooks ? ctx->switch_hooks : &kNoHooks;

    // Every type other than audio is handled as video.
    const bool video = type != VOIP_PARAMS_TYPE_AUDIO;
    const voip_params_t *target = get_raw_voip_params(&ctx->voip_params_store, type);
    const pj_int32_t marker = video ? KO_VOIP_PARAMS_IN_USE_VIDEO : KO_VOIP_PARAMS_IN_USE_AUDIO;
    const bool compare = recreate_audio || (video && recreate_video);

    // force bypasses only this check; the conditions below still apply.
    if (ctx->voip_params_in_use == marker && !force) {
        SW_LOG(4, "update_voip_params_in_use target settings %s already applied",
               marker_name(marker));
        return PJ_EEXISTS;
    }
    // A missing hook counts as a missing transport, so with the empty table every switch that gets
    // this far ends here, before anything is changed.
    if (!h->transport_present || !h->transport_present(ctx)) {
        SW_LOG(1, "update_voip_params_in_use, transport_p2p is not initialized");
        return PJ_EBUG;
    }
    if (!target) {
        SW_LOG(3, "update_voip_params_in_use, target settings %s doesn't exist",
               marker_name(marker));
        return PJ_EIGNORED;
    }

    voip_params_t *live = &ctx->voip_params;
    /* Only the members the re-creation rules compare need keeping. */
    const recreate_view was = recreate_view_of(live);
    // The store may hand back the live record itself, and memcpy must not be given overlapping
    // blocks.
    if (target != live)
        pj_memcpy(live, target, sizeof(*live));

    // Must follow the copy, which would otherwise overwrite the flag with the stored value.
    if (ctx->relay_binds_failed_event)
        live->re.relay_binds_failed_event_value = 1;
    apply_pool_padding(ctx, live);
    apply_endpoint(ctx, live);

    if (h->capabilities_set)
        h->capabilities_set(ctx, live);
    if (h->capabilities_reset)
        h->capabilities_reset(ctx, live);

    choose_estimator(live, video);
    fix_vid_init_bitrate(live);

    // At this point the live record is already overwritten, but voip_params_in_use still names the
    // previous set.
    if (!h->self_participant_present || !h->self_participant_present(ctx))
        return PJ_EBUG;

    apply_relay_af(ctx, h, target);
    apply_rtp_ext(ctx, h, live);
    apply_transport_estimators(ctx, h, target, live, video);
    if (h->apply_delay_based_bwe_settings)
        h->apply_delay_based_bwe_settings(ctx, live);
    apply_low_data_mode(ctx, h, live);

    if (h->transport_set_user_allow_alt_network) {
        pj_int32_t allow = video ? ctx->app_settings.allow_alt_network_video
                                 : ctx->app_settings.allow_alt_network_audio;
        h->transport_set_user_allow_alt_network(ctx, allow);
        SW_LOG(3, "user_allow_alt_network set to %d", allow);
    }

    for (unsigned slot = 0; slot < 2; ++slot) {
        if (h->vid_rate_control_set_params)
            h->vid_rate_control_set_params(ctx, slot, &live->rate_control.video.def);
    }
    // The running audio settings start from the adjusted defaults, low data mode included.
    live->rate_control.audio.in_use = live->rate_control.audio.def;

    // An empty mask would clear every negotiated rate in the next statement.
    if (live->audio_caps == 0)
        live->audio_caps = ko_audio_caps_default;
    // Rates are only ever removed here: one dropped by an earlier switch does not come back with a
    // wider mask.
    ctx->negotiated_audio_sampling_rates &= live->audio_caps;
    if (ctx->device_sampling_rate_count && h->configure_audio_pipeline_sampling_rates) {
        pj_status_t status = h->configure_audio_pipeline_sampling_rates(ctx);
        if (status != PJ_SUCCESS)
            return status;
    }

    // Logged before the marker changes, since the line names both the old and the new set.
    SW_LOG(4, "switch voip params from %s to %s, force=%d",
           marker_name(ctx->voip_params_in_use), marker_name(marker), force);
    ctx->voip_params_in_use = marker;
    print_voip_params("Configured voip params", live, &ctx->voip_params_store.tables);

    pj_status_t status = reset_aud_rule_states(ctx, live);
    if (status != PJ_SUCCESS)
        return status;
    apply_video(ctx, h, live, video);

    if (compare) {
        // With a frame length going from 20 to 60 and nothing else changed, a video switch sets
        // *recreate_audio and leaves *recreate_video alone.
        const recreate_view now = recreate_view_of(live);
        const char *reason;
        if (recreate_audio && (reason = recreate_reason(was, now, true)) != nullptr) {
            *recreate_audio = 1;
            SW_LOG(4, "%s was changed, need to recreate audio stream", reason);
        }
        if (video && recreate_video && (reason = recreate_reason(was, now, false)) != nullptr) {
            *recreate_video = 1;
            SW_LOG(4, "%s was changed, need to recreate video stream", reason);
        }
    }

    // Only switched on here; a later set without the SFU does not switch it off.
    if (live->sfu.enable_vorn_sfu || ctx->sfu_bwe_started)
        ctx->always_update_audio_stream = 1;
    return PJ_SUCCESS;
}

// For callers with no interest in stream re-creation: the two NULLs skip the comparison, and all
// other effects and return codes are the same.
PJ_DEF(pj_status_t) apply_voip_params_in_use(ko_call_ctx_t *ctx, int type, pj_bool_t force)
{
    return update_voip_params_in_use(ctx, type, force, nullptr, nullptr);
}
