/* The Offer: built from the call and its target participants, kept as
 * the target's saved offer, sent now or at its deadline. */
#include <pjmedia/signaling/ko_call_setup_send.h>

#include <pjmedia/signaling/ko_call_send.h>
#include "ko_call_setup_send_util.h"
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_video_codec.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_orientation.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>


using namespace ko_setup_send;

// Builds an offer from the call and its targets, then sends it or leaves it on the peer with a
// deadline. The builder resolves the first target to a participant, fills the header, group or
// device data, destinations, keys and capability in that order, and saves the record on the peer
// before any send. The video helper runs before the group info when settings_loaded is set and
// after the keys otherwise. The record lives in the call pool, so no path here frees it.
PJ_DEF(pj_status_t) fill_offer_videos(ko_call_ctx_t *ctx, ko_call_offer_t *offer,
                                      ko_call_participant_t *self, pj_bool_t set_decoder)
{
    if (!ctx || !offer || !self)
        return PJ_EINVAL;
    (void)refresh_capture_video_orientation(ctx);
    (void)init_video_codec_capabilities(
        ctx, reinterpret_cast<video_codec_caps_fn>(ko_call_get_video_codec_caps_callback()));

    // At most three codecs are collected below, so this array and the offer's video entries need
    // room for three.
    pj_uint32_t codecs[KO_CALL_MSG_MAX_VIDEOS];
    unsigned n = 0;
    if (ctx->self_support_h26x)
        codecs[n++] = KO_CALL_VIDEO_CODEC_H264;
    if (ctx->self_support_vpx)
        codecs[n++] = KO_CALL_VIDEO_CODEC_VP8;
    // The combined codec needs its own flag and both single ones. With all three flags set, n is 3
    // and H264 is entry 0; with only self_support_vpx, n is 1 and VP8 is entry 0.
    if (ctx->self_support_hybrid && ctx->self_support_h26x && ctx->self_support_vpx)
        codecs[n++] = KO_CALL_VIDEO_CODEC_VP8_H264;
    for (unsigned i = 0; i < n; ++i) {
        ko_call_video_info_t *v = &offer->videos[i];
        fill_self_video(v, self, i == 0 ? PJ_TRUE : PJ_FALSE);
        v->codec = codecs[i];
    }
    offer->video_count = n;
    if (n == 0)
        return PJ_SUCCESS;

    pj_status_t st = decoder_caps_text(ctx, offer->videos[0].dec, sizeof(offer->videos[0].dec));
    if (st != PJ_SUCCESS)
        return st;
    // The call made before the group info passes PJ_TRUE, so self is given the string before
    // call_get_group_info runs. The later call passes PJ_FALSE and does not set it.
    if (set_decoder) {
        (void)ko_call_participant_set_vid_dec_capability(self, offer->videos[0].dec);
        PJ_LOG(3, (kSender, "Setting vid dec capability string to %s", offer->videos[0].dec));
    }
    return PJ_SUCCESS;
}

// Only the first target picks the peer, so with several targets the saved offer and the deadline
// still land on that one participant. PJ_SUCCESS can mean handed to the sender or merely kept for
// later.
PJ_DEF(pj_status_t) make_and_send_offer(ko_call_ctx_t *ctx, ko_call_participant_jid *const *targets,
                                        unsigned n, pj_bool_t resume)
{
    if (!ctx)
        return PJ_EINVAL;
    // The stream mutex has to be held on entry; it is checked here, not taken.
    if (!stream_mutex_held())
        return PJ_EBUG;
    // An offer waits only in a group call that is already active and has a nonzero delay.
    const bool delayed = ctx->is_group_call && ctx->call_state == kCallStateCallActive &&
                         ctx->voip_params.call_offer_delay != 0;

    const ko_call_participant_jid *first = targets && n > 0 ? targets[0] : nullptr;
    const ko_call_jid *target_jid =
        first ? (ko_call_participant_jid_device_count(first) > 0
                     ? ko_call_participant_jid_get_device(first, 0)
                     : ko_call_participant_jid_user(first))
              : nullptr;
    if (!target_jid) {
        PJ_LOG(1, (kSender, "make_and_send_offer: invalid peer participant jid"));
        return PJ_EINVAL;
    }
    char target[KO_CALL_MSG_JID_SIZE] = {};
    set_jid_text(target, sizeof(target), target_jid);

    ko_call_participant_t *self = get_self_participant(ctx);
    ko_call_participant_t *peer = find_active_participant_by_name(ctx, target);
    /* The call start names the participant by its user JID; only a primary
     * device's text is that same text, so a call to another device of the
     * user finds its participant by the user JID. */
    const ko_call_jid *user_jid = ko_call_participant_jid_user(first);
    if (!peer && user_jid) {
        char user[KO_CALL_MSG_JID_SIZE] = {};
        set_jid_text(user, sizeof(user), user_jid);
        peer = find_active_participant_by_name(ctx, user);
    }
    // In a one-to-one call only the caller may offer; a group call lifts that limit.
    if (!self || !peer || (!ctx->is_caller && !ctx->is_group_call))
        return PJ_EBUG;

    // The zeroed memory matters: with video disabled nothing here writes video_count, so it stays
    // 0.
    ko_call_offer_t *offer =
        ctx->call_pool ? PJ_POOL_ZALLOC_T(ctx->call_pool, ko_call_offer_t) : nullptr;
    if (!offer) {
        PJ_LOG(1, (kSender, "make_and_send_offer: allocation error"));
        return PJ_ENOMEM;
    }

    char dest[KO_CALL_MSG_JID_SIZE] = {};
    // A single target is addressed by its own JID, several by the call JID. Without a group text
    // that JID is made from the call id, so id ABC gives ABC@call.
    if (n < 2) {
        std::memcpy(dest, target, sizeof(dest));
    } else if (ctx->group && ctx->group->call_jid_text[0]) {
        set_text(dest, sizeof(dest), ctx->group->call_jid_text);
    } else {
        char id[KO_CALL_MSG_CALL_ID_SIZE] = {};
        std::memcpy(id, ctx->call_id, strnlen(ctx->call_id, sizeof(id) - 1));
        make_call_jid_string(id, dest);
    }
    fill_outgoing_message_header_to(ctx, kMessageTypeOffer, &offer->hdr, dest);
    /* The medium of the default network: the alternative-network path is
     * the network watch's, which does not exist yet. */
    offer->net_medium = (pj_uint32_t)ctx->network_medium;
    offer->resume = resume ? 1 : 0;

    pj_status_t st;
    if (ctx->video_enabled && ctx->settings_loaded) {
        st = fill_offer_videos(ctx, offer, self, PJ_TRUE);
        if (st != PJ_SUCCESS)
            return st;
    }

    if (ctx->is_group_call) {
        st = call_get_group_info(ctx, n < 2 ? target : nullptr, n < 2 ? PJ_TRUE : PJ_FALSE,
                                 ctx->is_group_call_created_on_server ? PJ_FALSE : PJ_TRUE,
                                 PJ_TRUE, ctx->settings_loaded ? PJ_TRUE : PJ_FALSE,
                                 &offer->group_info);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "make_and_send_offer: call_get_group_info error %d", st));
            return st;
        }
    } else {
        set_text(offer->device, sizeof(offer->device), self->active_device.device_text);
    }
    if (ctx->group_jid)
        set_jid_text(offer->group_jid, sizeof(offer->group_jid), ctx->group_jid);

    // This has to precede the fanout count, which reads offer->destinations.
    st = handle_destination_device_on_send_offer(targets, n, offer);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "make_and_send_offer: handle_destination_device_on_send_offer error %d",
                   st));
        return st;
    }

    if (n < 2) {
        ctx->call_offer_fanout_count += ko_call_destination_list_count(&offer->destinations);
    } else {
        // Participants with a single device add nothing: device counts of 1, 3 and 2 raise the
        // fanout count by 5.
        const unsigned parts = ko_call_group_info_participant_count(&offer->group_info);
        for (unsigned i = 0; i < parts; ++i) {
            const unsigned d = ko_call_participant_device_count(&offer->group_info.participants[i]);
            if (d > 1)
                ctx->call_offer_fanout_count += d;
        }
    }

    st = handle_keys_on_send_offer(ctx, offer);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "make_and_send_offer: handle_keys_on_send_offer error %d", st));
        return st;
    }

    offer->audio_rates = (pj_uint32_t)ctx->negotiated_audio_sampling_rates;
    if (ctx->video_enabled && !ctx->settings_loaded) {
        st = fill_offer_videos(ctx, offer, self, PJ_FALSE);
        if (st != PJ_SUCCESS)
            return st;
    }

    // Version -1 stands unless serialization succeeds in a one-to-one call. A failure there does
    // not stop the offer; the mask is cleared so that no partial bytes remain. len goes in as the
    // mask's capacity and is then stored as its length.
    offer->capability.version = -1;
    if (!ctx->is_group_call) {
        pj_size_t len = sizeof(offer->capability.mask);
        if (ko_call_serialize_capabilities(pjmedia_voip_capabilities_get_self(), 1,
                                           offer->capability.mask, &len, PJ_TRUE) == 0) {
            offer->capability.version = 1;
            offer->capability.length = (pj_uint32_t)len;
        } else {
            pj_bzero(offer->capability.mask, sizeof(offer->capability.mask));
        }
    }

    // The peer gets the pointer before the delay check, so a waiting offer can be found later and
    // a failed send still leaves it saved.
    ko_call_participant_set_saved_offer(peer, reinterpret_cast<ko_call_msg *>(offer));

    if (delayed) {
        // The deadline is the current clock stamp plus the delay in milliseconds; on_offer_sent is
        // not called on this path.
        peer->offer_deadline =
            ko_call_stamp_add_ms(ko_call_clock_stamp(), ctx->voip_params.call_offer_delay);
        return PJ_SUCCESS;
    }

    PJ_LOG(4, (kSender, "make_and_send_offer: sending offer (len: %zu):", sizeof(*offer)));
    st = send_outgoing_message(ctx, reinterpret_cast<const ko_call_msg *>(offer), sizeof(*offer));
    if (st == PJ_SUCCESS)
        on_offer_sent(ctx, offer, peer);
    return st;
}
