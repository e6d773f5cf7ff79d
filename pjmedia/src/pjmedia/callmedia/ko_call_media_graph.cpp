/* The call's media graph: the audio streams of the participants on the
 * conference bridge, the start sequence and the step that marks a call
 * active. */
#include <pjmedia/callmedia/ko_call_media_graph.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/callmedia/ko_call_transport_chain.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/port.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/errno.h>
#include <pj/log.h>

#define MEDIA_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_media";

/* A stream the participant kept takes what the call's parameters say now
 * of its RTCP options, NACK, RTCP-statistics events, SFU mode and, for
 * self's encoder, the MTU. A failure keeps the stream as it was. */
void refresh_stream_info(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool is_self = p == get_self_participant(ctx);
    pjmedia_stream_info si;
    ko_call_stream_info_input_t in;
    pj_status_t st = ko_call_stream_info_input_of(ctx, &in);
    if (st == PJ_SUCCESS)
        st = setup_stream_info(&si, &in);
    if (st == PJ_SUCCESS) {
        unsigned mask = PJMEDIA_STREAM_INFO_RTCP_OPT | PJMEDIA_STREAM_INFO_NACK |
                        PJMEDIA_STREAM_INFO_RTCP_EVENTS | PJMEDIA_STREAM_INFO_SFU;
        if (is_self)
            mask |= PJMEDIA_STREAM_INFO_MTU;
        st = pjmedia_stream_update_info(p->audio.stream, &si, mask);
    }
    if (st != PJ_SUCCESS)
        MEDIA_LOG(2, "cannot refresh the audio stream of %s: %d", p->info.device_raw_jid, st);
}

/* The audio stream of one participant, its port on its own bridge slot. */
pj_status_t start_participant_audio(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool kept = p->audio.stream != nullptr;
    pj_status_t st = ko_call_audio_stream_start(ctx, p);
    if (st != PJ_SUCCESS)
        return st;
    if (kept)
        refresh_stream_info(ctx, p);
    if (p->conf_slot < 0) {
        pjmedia_port *port = nullptr;
        unsigned slot = 0;
        st = pjmedia_stream_get_port(p->audio.stream, &port);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_add_port(ctx->conf_bridge, ctx->call_pool, port, nullptr, &slot);
        if (st != PJ_SUCCESS)
            return st;
        p->conf_slot = (pj_int32_t)slot;
    }
    return PJ_SUCCESS;
}

/* A participant leaving the group record: its port leaves the bridge,
 * then its stream goes with its RTCP session. */
pj_status_t teardown_participant_audio(ko_call_group_t *group, ko_call_participant_t *p,
                                       ko_call_participant_t *self, void *conf_bridge)
{
    (void)self;
    if (conf_bridge && p->conf_slot >= 0)
        (void)pjmedia_conf_remove_port(static_cast<pjmedia_conf *>(conf_bridge),
                                       (unsigned)p->conf_slot);
    p->conf_slot = -1;
    return ko_call_audio_stream_release(group, p);
}

} // namespace

PJ_DEF(pj_status_t) ko_call_media_install_hooks(void)
{
    ko_call_media_hooks_t h{};
    h.start_tone = &tone_playback_manager_start_tone;
    h.stop_tone = &tone_playback_manager_stop_tone;
    h.teardown_participant_audio = &teardown_participant_audio;
    return ko_call_set_media_hooks(&h);
}

PJ_DEF(pj_status_t) start_stream(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->call_pool || !ctx->group)
        return PJ_EINVAL;
    if (!ctx->conf_bridge) {
        pj_status_t st = create_conf_bridge_and_sound_port(ctx);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "start_stream: cannot create the conference bridge: %d", st);
            return st;
        }
    }
    /* The streams attach to the chain's splitter. */
    if (ctx->transport_p2p) {
        pj_status_t st = prepare_call_transport(ctx);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "failed to prepare_call_transport status %d", st);
            return st;
        }
    }
    /* Self encodes, every connected peer decodes into the bridge slot
     * that feeds self's port. A stream that cannot be made leaves its
     * participant without audio; the call goes on. No video streams
     * exist in this build. */
    ko_call_group_t *g = ctx->group;
    ko_call_participant_t *self = ko_call_group_get_self_participant(g);
    if (!self)
        return PJ_ENOTFOUND;
    pj_status_t st = start_participant_audio(ctx, self);
    if (st != PJ_SUCCESS) {
        MEDIA_LOG(1, "start_stream: no audio stream, the call goes on without audio: %d", st);
        return PJ_SUCCESS;
    }
    unsigned failed = 0;
    const unsigned n = ko_call_group_get_allocated_count(g);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(g, i);
        if (!p || p == self || !participant_is_connected(p))
            continue;
        st = start_participant_audio(ctx, p);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(ctx->conf_bridge, (unsigned)p->conf_slot,
                                           (unsigned)self->conf_slot, 0);
        if (st != PJ_SUCCESS) {
            MEDIA_LOG(1, "start_stream: no audio stream for %s: %d", p->info.device_raw_jid, st);
            ++failed;
        }
    }
    if (!failed)
        MEDIA_LOG(4, "start_stream: audio streams started (no video streams in this build)");
    return PJ_SUCCESS;
}

PJ_DEF(void) mark_call_active(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return;
    MEDIA_LOG(4, "mark_call_active: no rate control, sound port or video capture to start");
    pj_status_t status = change_call_state_and_notify(ctx, kCallStateCallActive);
    if (status != PJ_SUCCESS && status != PJ_EIGNORED)
        MEDIA_LOG(1, "mark_call_active: change_call_state failed: %d", status);
}

PJ_DEF(pj_status_t) update_streams_mtu(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!ctx->group)
        return PJ_SUCCESS;
    const unsigned mtu = ctx->network_mtu > 0 ? (unsigned)ctx->network_mtu : KO_CALL_DEFAULT_MTU;
    pj_status_t last = PJ_SUCCESS;
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    for (unsigned i = 0; i < n; ++i) {
        ko_call_participant_t *p = ko_call_group_get_participant(ctx->group, i);
        if (!p || !p->audio.stream)
            continue;
        pjmedia_stream_info si;
        pj_status_t st = pjmedia_stream_get_info(p->audio.stream, &si);
        if (st == PJ_SUCCESS) {
            si.mtu = mtu;
            st = pjmedia_stream_update_info(p->audio.stream, &si, PJMEDIA_STREAM_INFO_MTU);
        }
        if (st != PJ_SUCCESS)
            last = st;
    }
    return last;
}
