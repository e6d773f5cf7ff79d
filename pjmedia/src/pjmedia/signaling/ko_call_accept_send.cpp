/* The Accept: the callee's answer with its candidates, video and
 * capability. */
#include <pjmedia/signaling/ko_call_setup_send.h>

#include <pjmedia/signaling/ko_call_send.h>
#include "ko_call_setup_send_util.h"
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/ko_call_mode.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_orientation.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>


using namespace ko_setup_send;

// Builds the callee's Accept in a zeroed record from the call pool and hands it to
// send_outgoing_message while the stream mutex is held. The header, audio and candidates go in
// first, then the device names, the video part and the capability blob, all read from the call
// context and its participants. Missing candidates or decoder capabilities are only logged and the
// Accept still goes out, while a missing participant or P2P transport stops it before anything is
// sent.
PJ_DEF(pj_status_t) make_and_send_accept(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    if (!stream_mutex_held())
        return PJ_EBUG;
    ko_call_accept_t *m =
        ctx->call_pool ? PJ_POOL_ZALLOC_T(ctx->call_pool, ko_call_accept_t) : nullptr;
    // A call without a pool leaves m null too, so both cases end here as PJ_ENOMEM.
    if (!m) {
        PJ_LOG(1, (kSender, "Accept allocation error"));
        return PJ_ENOMEM;
    }

    fill_outgoing_message_header(ctx, kMessageTypeAccept, &m->hdr, nullptr);
    m->keygen = (pj_uint32_t)ctx->keygen_version;
    m->audio_rates = (pj_uint32_t)ctx->negotiated_audio_sampling_rates;
    /* The default network's medium; see the offer. */
    m->net_medium = (pj_uint32_t)ctx->network_medium;
    if (!is_p2p_disabled(ctx)) {
        pj_status_t st = fill_local_candidates(ctx, &m->candidates);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "Sending accept without local candidates: %d", st));
            // A failed fill may leave a partial list, so it is cleared and the Accept goes out
            // with no candidates.
            pj_bzero(&m->candidates, sizeof(m->candidates));
        }
    }

    ko_call_participant_t *peer = find_participant_by_jid(ctx, ctx->peer_jid);
    ko_call_participant_t *self = get_self_participant(ctx);
    if (!peer || !self)
        return PJ_EBUG;
    set_text(m->peer_device, sizeof(m->peer_device), peer->active_device.device_text);
    set_text(m->device, sizeof(m->device), self->active_device.device_text);

    if (ctx->video_enabled) {
        (void)refresh_capture_video_orientation(ctx);
        fill_self_video(&m->video, self, PJ_FALSE);
        // The video answer takes one of two forms: decoder capabilities as text in dec, or the
        // single scheme number in codec. The field not chosen stays zero from the allocation.
        if ((ctx->lobby_rejoin_offer && ctx->settings_loaded) ||
            is_one_way_vid_codec_nego_enabled(&ctx->voip_params)) {
            pj_status_t st = decoder_caps_text(ctx, m->video.dec, sizeof(m->video.dec));
            if (st != PJ_SUCCESS)
                PJ_LOG(2, (kSender, "Sending accept without decoder capabilities: %d", st));
        } else {
            m->video.codec = (pj_uint32_t)ctx->video_codec_scheme;
        }
    }
    if (!ctx->transport_p2p)
        return PJ_EINVAL;
    /* The relay latency and bandwidth of the one-side estimator belong
     * here when enable_one_side_mode is set; that estimator does not exist
     * yet, so the accept carries none. */

    if (ko_call_is_non_md_mode() || ctx->lobby_rejoin_offer) {
        if (ctx->video_enabled) {
            m->video.screen_width = self->active_device.video_info.screen_width;
            m->video.screen_height = self->active_device.video_info.screen_height;
        }
        // A lobby rejoin reports the version of our own device's capabilities; otherwise the
        // version comes from the peer's active device.
        const ko_call_device_t *d = ctx->lobby_rejoin_offer ? &self->active_device
                                                            : &peer->active_device;
        fill_capability_blob(pjmedia_voip_capabilities_get_version(d->caps), &m->capability);
        PJ_LOG(4, (kSender, "Sending accept (voip_capability.version: %d):",
                   m->capability.version));
    } else {
        // The record was zeroed, so -1 is written explicitly to keep "no version" apart from
        // version 0.
        m->capability.version = -1;
    }

    PJ_LOG(4, (kSender, "Sending accept, #candidates: %d, audio_caps: %d",
               (int)ko_call_candidate_list_count(&m->candidates), (int)m->audio_rates));
    pj_status_t st =
        send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(m), sizeof(*m));
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "Could not send accept, status: %d", st));
    return st;
}
