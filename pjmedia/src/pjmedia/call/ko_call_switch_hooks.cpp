/* The call engine's side of the parameter switch. */
#include <pjmedia/call/ko_call_switch_hooks.h>

#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_capability_rules.h>

#include <pj/log.h>

namespace {

// Adapts the call context to the table of callbacks that the parameter switch works through. The
// two capability callbacks flatten the group's in-use participants into a stack array, wrap it in
// a view with the call's group flags and pass that to the capability rules together with the
// parameters. The reset callback also copies results back into the participants, which is why the
// flattening step records the source slot of every entry it fills.
pj_bool_t transport_present(ko_call_ctx_t *ctx)
{
    return ctx->transport_p2p ? PJ_TRUE : PJ_FALSE;
}

pj_bool_t self_participant_present(ko_call_ctx_t *ctx)
{
    return get_self_participant(ctx) ? PJ_TRUE : PJ_FALSE;
}

/* The capability rules see the allocated slots in slot order. */
unsigned build_view(ko_call_ctx_t *ctx, ko_cap_participant_t *out,
                    ko_call_participant_t **slots)
{
    // n counts filled entries and falls behind i once a slot is skipped. With slots 0 and 2 in use
    // out of three, participant 2 lands in out[1] and slots[1], so both arrays stay dense and
    // share one index.
    unsigned n = 0;
    const ko_call_group_t *g = ctx->group;
    unsigned allocated = g ? ko_call_group_get_allocated_count(g) : 0;
    for (unsigned i = 0; i < allocated && n < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!participant_slot_in_use(p))
            continue;
        ko_cap_participant_t &v = out[n];
        // The callers' arrays start uninitialised, so the entry is reset before its fields are
        // filled.
        v = ko_cap_participant_t();
        v.jid = p->info.device_raw_jid;
        v.caps = p->active_device.caps;
        v.is_self = p->info.is_self ? PJ_TRUE : PJ_FALSE;
        v.connected = participant_is_connected(p);
        v.is_audio_video_switch_supported = p->info.is_audio_video_switch_supported;
        v.is_audio_video_switch_enabled = p->info.is_audio_video_switch_enabled;
        slots[n++] = p;
    }
    return n;
}

ko_cap_call_view_t view_of(ko_call_ctx_t *ctx, ko_cap_participant_t *parts, unsigned n)
{
    ko_cap_call_view_t view;
    // The view borrows the caller's array, which must outlive it.
    view.participants = parts;
    view.count = n;
    view.is_group_call = ctx->is_group_call ? PJ_TRUE : PJ_FALSE;
    view.created_on_server = ctx->is_group_call_created_on_server ? PJ_TRUE : PJ_FALSE;
    return view;
}

void capabilities_set(ko_call_ctx_t *ctx, voip_params_t *params)
{
    ko_cap_participant_t parts[KO_CALL_GROUP_MAX_PARTICIPANTS];
    ko_call_participant_t *slots[KO_CALL_GROUP_MAX_PARTICIPANTS];
    unsigned n = build_view(ctx, parts, slots);
    ko_cap_call_view_t view = view_of(ctx, parts, n);
    pjmedia_voip_capabilities_set_voip_params_from_capability(&view, params);
}

void capabilities_reset(ko_call_ctx_t *ctx, voip_params_t *params)
{
    ko_cap_participant_t parts[KO_CALL_GROUP_MAX_PARTICIPANTS];
    ko_call_participant_t *slots[KO_CALL_GROUP_MAX_PARTICIPANTS];
    unsigned n = build_view(ctx, parts, slots);
    ko_cap_call_view_t view = view_of(ctx, parts, n);
    // A failed reset returns before the write-back, so the participants keep the flags they had.
    if (pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&view, params) !=
        PJ_SUCCESS)
        return;
    for (unsigned i = 0; i < n; ++i) {
        // The self entry takes part in the rules, but its flags are not copied back.
        if (parts[i].is_self)
            continue;
        slots[i]->info.is_audio_video_switch_supported = parts[i].is_audio_video_switch_supported;
        slots[i]->info.is_audio_video_switch_enabled = parts[i].is_audio_video_switch_enabled;
    }
}

// Entries are matched to hooks by position. The set and reset callbacks have the same signature,
// so swapping them would still compile.
const ko_voip_params_switch_hooks kHooks = {
    &transport_present,
    nullptr, /* transport_select_af: the transport keeps the call's family */
    nullptr, /* transport_set_rte_addr */
    nullptr, /* transport_set_precise_rx_mask */
    nullptr, /* transport_set_user_allow_alt_network */
    nullptr, /* transport_configure_init_bwe: no estimators yet */
    nullptr, /* transport_configure_one_side_bwe */
    nullptr, /* apply_delay_based_bwe_settings */
    nullptr, /* mobile_data_saver */
    &capabilities_set,
    &capabilities_reset,
    &self_participant_present,
    nullptr, /* vid_rate_control_set_params: no video rate control yet */
    nullptr, /* vid_rate_control_reset_dyn_rules */
    nullptr, /* vid_quality_manager_update_config */
    nullptr, /* vid_stream_update_non_dyn_codec_params */
    nullptr, /* capture_port_set_scaling_psnr_interval */
    nullptr, /* capture_port_enable_render_fmt_update */
    &configure_audio_pipeline_sampling_rates,
};

} // namespace

PJ_DEF(const ko_voip_params_switch_hooks *) ko_call_switch_hooks(void)
{
    return &kHooks;
}
