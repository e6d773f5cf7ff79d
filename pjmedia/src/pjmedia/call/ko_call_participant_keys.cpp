/* Participant keys, SSRCs, estimators and the cellular share of peers. */
#include <pjmedia/call/ko_call_participant_keys.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/ratecontrol/ko_bwe.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <ko_os.h>

#include <pj/log.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Derives per-device keys and stream SSRCs for call participants, and manages the bandwidth
// estimators and the cellular share of peers. A new raw key is stored in the call context, then
// each eligible participant gets keys derived from it and its SRTP context is added or refreshed
// from those keys and the active device's SSRCs. SSRCs are generated per device and copied to the
// active device, so they must exist before the SRTP request is built. Estimators hang on the
// participants, and the P2P transport is given a rebuilt list whenever one is attached or
// detached.
const char *const kSender = "ko_call_participant_keys";

/* Bit rates of the receive-side estimators. */
constexpr int kDefaultMinBitrate = 6000;
constexpr unsigned kVideoClockRate = 96000;
/* bwe_impl value that selects the local delay-based estimator. */
constexpr pj_int32_t kBweImplLocal = 5;
/* The text of video stream 1 is the JID text, "_" and the index. */
constexpr pj_size_t kStreamTextSize = 90;

// Atomic, so the generator can be swapped while another thread draws numbers. Null selects
// runtime_random32().
std::atomic<ko_call_ssrc_random_func *> g_ssrc_random{nullptr};

pj_uint32_t runtime_random32()
{
    /* pj_rand() gives at least 15 random bits per draw. */
    pj_uint32_t v = 0;
    // Three draws are needed: two would cover only 30 of the 32 bits. With three, the surplus high
    // bits are shifted out.
    for (int i = 0; i < 3; ++i)
        v = (v << 15) ^ (pj_uint32_t)pj_rand();
    return v;
}

// Also false when the stream mutex does not exist, so callers treat a missing mutex like one that
// is not held.
pj_bool_t stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

void secure_wipe(void *buf, pj_size_t len)
{
    // The volatile pointer keeps the compiler from dropping the writes as dead stores when the
    // buffer is about to go out of scope.
    volatile pj_uint8_t *b = static_cast<volatile pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        b[i] = 0;
}

/* The JID text of a device: its JID's text, else the fallback. */
const pj_str_t *device_text(const ko_call_device_t *d)
{
    // Null tells the caller that there is no JID text, and each caller decides what follows: key
    // generation passes an empty string, the SRTP request falls back to device_raw_jid, and SSRC
    // generation fails.
    return d && d->device_jid ? ko_call_jid_get_str(d->device_jid) : nullptr;
}

/* The device of p's list with the active device's JID, or NULL. */
ko_call_device_t *listed_active_device(ko_call_participant_t *p)
{
    // The null test on the list sits in the loop condition, so a participant without a list simply
    // yields no match. The first match wins.
    for (pj_uint64_t i = 0; p->devices && i < p->device_count; ++i)
        if (ko_call_jid_equals(p->devices[i].device_jid, p->active_device.device_jid))
            return &p->devices[i];
    return nullptr;
}

// One row for each of the three SSRCs of a stream: the kind to request for audio, the kind for
// video, and the suffix used in the failure log.
struct ssrc_step_t
{
    int kind_audio;
    int kind_video;
    const char *suffix;
};

// The row index is also the index in the output array, so this order fixes the layout: main SSRC,
// then FEC, then out-of-band NACK. Reordering the rows would change which SSRC lands in which SRTP
// slot.
const ssrc_step_t kSsrcSteps[3] = {
    {KO_CALL_SSRC_KIND_AUDIO, KO_CALL_SSRC_KIND_VIDEO, "ssrc"},
    {KO_CALL_SSRC_KIND_AUDIO_FEC, KO_CALL_SSRC_KIND_VIDEO_FEC, "fec_ssrc"},
    {KO_CALL_SSRC_KIND_AUDIO_OOB_NACK, KO_CALL_SSRC_KIND_VIDEO_OOB_NACK, "oob_nack_ssrc"},
};

}  // namespace

// Affects only the SSRCs drawn at random for self. Passing null restores the built-in generator.
PJ_DEF(pj_status_t) ko_call_set_ssrc_random_func(ko_call_ssrc_random_func *func)
{
    g_ssrc_random.store(func);
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------------ keys */

PJ_DEF(pj_status_t) call_update_participant_keys(ko_call_ctx_t *ctx, const void *raw_key,
                                                 int raw_len, int keygen_ver)
{
    if (!ctx || !raw_key || raw_len <= 0)
        return PJ_EBUG;
    // The caller must already hold the stream mutex; this function does not take it.
    if (!stream_mutex_held())
        return PJ_EBUG;
    if (keygen_ver != KO_CALL_KEYGEN_VERSION) {
        PJ_LOG(1, (kSender, "Unsupported keygen ver %d", keygen_ver));
        return PJ_EINVAL;
    }
    // A call that is ending reports success but keeps its old key and leaves the participants
    // alone.
    if (ctx->call_ending)
        return PJ_SUCCESS;

    ko_call_group_t *group = ctx->group;
    PJ_LOG(4, (kSender,
               "call_update_participant_keys for %d participants, raw_e2e_len %d, "
               "e2e_keygen_ver %d",
               group ? (int)group->participant_count : 0, raw_len, keygen_ver));
    if (raw_len > (int)sizeof(ctx->raw_e2e_key)) {
        /* A length left above the copied bytes would make later readers
         * run past the key area. */
        secure_wipe(ctx->raw_e2e_key, sizeof(ctx->raw_e2e_key));
        // With the length at zero, key generation refuses to run and the SRTP step does nothing,
        // until a key that fits arrives.
        ctx->raw_e2e_len = 0;
        PJ_LOG(1, (kSender, "call_update_participant_keys: raw e2e key of %d bytes does not fit",
                   raw_len));
        return PJ_EINVAL;
    }
    // Wiping first removes the tail of a longer old key that a shorter new one would not
    // overwrite. For the same reason raw_key must not point into this area, as it would be erased
    // before the copy.
    secure_wipe(ctx->raw_e2e_key, sizeof(ctx->raw_e2e_key));
    std::memcpy(ctx->raw_e2e_key, raw_key, (pj_size_t)raw_len);
    ctx->raw_e2e_len = raw_len;
    ctx->keygen_version = KO_CALL_KEYGEN_VERSION;

    pj_status_t status = PJ_SUCCESS;
    // Walks the allocated slots rather than participant_count, because slots may be empty in
    // between.
    for (unsigned i = 0; group && i < group->allocated_slots; ++i) {
        ko_call_participant_t *p = group->participants[i];
        if (!p || p->info.device_raw_jid[0] == '\0')
            continue;
        // In a group call created on the server, participants who are not connected get no keys in
        // this pass.
        if (ctx->is_group_call_created_on_server && !participant_is_connected(p))
            continue;
        // Keys must come before the SRTP step, which hands the participant's srtp_key to the
        // transport.
        status = generate_keys_for_participant(ctx, p);
        // The first failure ends the pass: participants in earlier slots already have keys from
        // the new raw key, while later ones keep what they had.
        if (status != PJ_SUCCESS)
            break;
        status = call_create_or_update_srtp_context_for_participant(ctx, p);
        if (status != PJ_SUCCESS)
            break;
    }
    ctx->e2e_key_update_stamp = ko_call_clock_stamp();
    return status;
}

// Every participant's keys come from the same raw key. The JID text of the active device goes in
// as the info string, and that is what sets one device's keys apart from another's.
PJ_DEF(pj_status_t) generate_keys_for_participant(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    voip_crypto_callbacks_t cbs;
    ko_call_get_crypto_callbacks(&cbs);
    // The raw key and its version must have been stored by call_update_participant_keys() first,
    // and the application must have registered the derivation callback.
    if (ctx->raw_e2e_len <= 0 || ctx->raw_e2e_len > (int)sizeof(ctx->raw_e2e_key) ||
        ctx->keygen_version != KO_CALL_KEYGEN_VERSION || !cbs.get_e2e_keys_from_random_bytes_v2)
        return PJ_EBUG;

    char info[KO_CALL_GROUP_JID_TEXT] = "";
    const pj_str_t *text = device_text(&p->active_device);
    if (text && COPY_KO_STR_TO_CSTR(info, text) != PJ_SUCCESS)
        info[0] = '\0';

    voip_e2e_keys_t keys;
    // If the callback reports success without setting the lengths, they read as zero and the
    // length check below rejects them.
    pj_bzero(&keys, sizeof(keys));
    pj_status_t status = cbs.get_e2e_keys_from_random_bytes_v2(
        ctx->raw_e2e_key, (pj_size_t)ctx->raw_e2e_len, &keys, cbs.user_data, info);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (kSender,
                   "generate_keys_for_participant failed: failed "
                   "get_e2e_keys_from_random_bytes_v2 %d",
                   status));
        // Every exit after the callback wipes the local key copy, including this one, since a
        // failed callback may have written part of it.
        secure_wipe(&keys, sizeof(keys));
        return PJ_EBUG;
    }
    /* The application's lengths are checked: short keys would leave stale
     * bytes in use. */
    if (keys.key_len < KO_CALL_SRTP_KEY_USED || keys.key_len > sizeof(keys.key) ||
        keys.key2_len < KO_CALL_P2P_KEY_USED || keys.key2_len > sizeof(keys.key2)) {
        PJ_LOG(1, (kSender,
                   "generate_keys_for_participant failed: key lengths %u and %u too short",
                   keys.key_len, keys.key2_len));
        secure_wipe(&keys, sizeof(keys));
        return PJ_EBUG;
    }
    // The participant is written only once all checks have passed, so a failure leaves the
    // previous keys whole.
    std::memcpy(p->srtp_key, keys.key, KO_CALL_SRTP_KEY_USED);
    std::memcpy(p->p2p_key, keys.key2, KO_CALL_P2P_KEY_USED);
    secure_wipe(&keys, sizeof(keys));
    return PJ_SUCCESS;
}

// The filled request borrows its data: the key points into the participant and the JID text into
// the device's JID or the participant's raw JID. It must not be used after either goes away or
// changes.
PJ_DEF(pj_status_t) fill_participant_srtp_crypto(ko_call_participant_t *p,
                                                 pjmedia_srtp_crypto *out)
{
    if (!p || !out)
        return PJ_EINVAL;
    pj_bzero(out, sizeof(*out));
    out->direction = p->info.is_self ? KO_SRTP_DIRECTION_SELF : KO_SRTP_DIRECTION_PEER;
    out->key.ptr = reinterpret_cast<char *>(p->srtp_key);
    out->key.slen = KO_CALL_SRTP_KEY_USED;
    out->name = pj_str(const_cast<char *>(KO_CALL_SRTP_SUITE));
    const pj_str_t *text = device_text(&p->active_device);
    if (text) {
        out->jid.ptr = const_cast<char *>(ko_call_jid_str_ptr(text));
        out->jid.slen = (pj_ssize_t)ko_call_jid_str_len(text);
    } else {
        out->jid.ptr = p->info.device_raw_jid;
        out->jid.slen = (pj_ssize_t)std::strlen(p->info.device_raw_jid);
    }
    const ko_call_device_t *d = &p->active_device;
    // The nine slots run audio 0 to 2, first video stream 3 to 5, second video stream 6 to 8.
    // Within each group the order is main, FEC, out-of-band NACK, so slot 7 is the FEC SSRC of the
    // second video stream.
    std::memcpy(&out->ssrcs[0], d->audio_ssrcs, sizeof(d->audio_ssrcs));
    std::memcpy(&out->ssrcs[3], d->video_ssrcs[0], sizeof(d->video_ssrcs[0]));
    std::memcpy(&out->ssrcs[6], d->video_ssrcs[1], sizeof(d->video_ssrcs[1]));
    out->ssrc_count = KO_SRTP_SSRC_COUNT;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_create_or_update_srtp_context_for_participant(ko_call_ctx_t *ctx,
                                                                       ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    // Having no transport or no raw key yet counts as success, so callers need not check whether
    // SRTP is ready.
    if (!ctx->transport_srtp || ctx->call_ending || ctx->raw_e2e_len <= 0) {
        PJ_LOG(4, (kSender,
                   "call_create_or_update_srtp_context_for_participant NO operation. "
                   "transport_srtp %p, call ending %d, raw e2e length %d",
                   (void *)ctx->transport_srtp, (int)ctx->call_ending, ctx->raw_e2e_len));
        return PJ_SUCCESS;
    }
    pjmedia_srtp_crypto req;
    pj_status_t status = fill_participant_srtp_crypto(p, &req);
    if (status != PJ_SUCCESS)
        return status;
    return pjmedia_transport_srtp_add(ctx->transport_srtp, &req);
}

/* ----------------------------------------------------------------- SSRCs */

PJ_DEF(pj_status_t) call_generate_ssrc_for_participant(pj_pool_t *pool, const char *call_id,
                                                       const char *device_jid_text,
                                                       int stream_index, pj_bool_t is_audio,
                                                       pj_bool_t is_self, pj_bool_t secure,
                                                       pj_uint32_t out[3])
{
    if (!pool || !call_id || !device_jid_text || !out)
        return PJ_EINVAL;
    // Audio ignores the stream index, which is why the device loop can pass -1 for it.
    if (!is_audio && stream_index != 0 && stream_index != 1)
        return PJ_EINVAL;
    const char *media = is_audio ? "audio" : "video";
    const int id = is_audio ? 0 : stream_index;

    // Without secure derivation only self gets random SSRCs. A peer's are set to zero, as its
    // random choice cannot be worked out on this side.
    if (!secure) {
        // Loaded once, so all three draws use the same generator even if it is replaced meanwhile.
        ko_call_ssrc_random_func *rnd = g_ssrc_random.load();
        // The modulo and the added 1 keep results within 1 to 0xFFFFFFFE, so self never gets the
        // zero used for peers. A draw of 0xFFFFFFFE becomes 1, and 0xFFFFFFFD becomes 0xFFFFFFFE.
        for (int i = 0; i < 3; ++i)
            out[i] = is_self ? ((rnd ? rnd() : runtime_random32()) % 0xFFFFFFFEu) + 1u : 0u;
    } else {
        voip_crypto_callbacks_t cbs;
        ko_call_get_crypto_callbacks(&cbs);
        if (!cbs.get_secure_ssrc) {
            PJ_LOG(3, (kSender,
                       "call_generate_ssrc_for_participant failed: get_secure_ssrc callback "
                       "not set"));
            return KO_CALL_ENOSECURESSRC;
        }
        char info[kStreamTextSize];
        const int len = (int)strnlen(device_jid_text, KO_CALL_GROUP_JID_TEXT);
        // For the text "abc", audio and video stream 0 both use "abc" and differ only by the
        // requested kind. Stream 1 would request the same kinds as stream 0, so it uses "abc_1" to
        // get other values.
        if (!is_audio && stream_index == 1)
            std::snprintf(info, sizeof(info), "%.*s_%d", len, device_jid_text, stream_index);
        else
            std::snprintf(info, sizeof(info), "%.*s", len, device_jid_text);
        for (int i = 0; i < 3; ++i) {
            const ssrc_step_t &step = kSsrcSteps[i];
            pj_uint32_t v = 0;
            pj_status_t status = cbs.get_secure_ssrc(
                call_id, info, is_audio ? step.kind_audio : step.kind_video, cbs.user_data, &v);
            if (status != PJ_SUCCESS) {
                PJ_LOG(3, (kSender, "call_generate_ssrc_for_participant failed: failed generate %s_%s",
                           media, step.suffix));
                return status;
            }
            // Stored one at a time, so a failure on a later step leaves the earlier entries
            // already overwritten.
            out[i] = v;
        }
    }

    // The level is tested here because the JID is parsed just for the log text. This is also the
    // only use of the pool, and a failed parse only means that the raw text is shown.
    if (pj_log_get_level() >= 4) {
        ko_call_jid *jid = nullptr;
        const char *shown = device_jid_text;
        int shown_len = (int)strnlen(device_jid_text, KO_CALL_GROUP_JID_TEXT);
        if (ko_call_jid_parse_device(pool, &jid, device_jid_text) == PJ_SUCCESS && jid) {
            shown = ko_call_jid_log_ptr(jid);
            shown_len = ko_call_jid_log_len(jid);
        }
        PJ_LOG(4, (kSender,
                   "call_generate_ssrc_for_participant: %.*s's %s stream, id %d, demux %d, "
                   "ssrcs: [0x%X, 0x%X, 0x%X]",
                   shown_len, shown, media, id, (int)secure, out[0], out[1], out[2]));
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_generate_device_ssrcs_for_participant(ko_call_group_t *group,
                                                               ko_call_participant_t *p,
                                                               const char *call_id)
{
    if (!group)
        return PJ_EBUG;
    if (!p || !call_id || !group->pool)
        return PJ_EINVAL;
    // Without a device list the active device is the only one handled, and its SSRCs are written
    // in place.
    const pj_uint64_t count = p->devices ? p->device_count : 1;
    PJ_LOG(4, (kSender, "call_generate_device_ssrcs_for_participant %s with device_count: %d",
               p->info.device_raw_jid, (int)count));
    for (pj_uint64_t i = 0; i < count; ++i) {
        ko_call_device_t *d = p->devices ? &p->devices[i] : &p->active_device;
        char text[KO_CALL_GROUP_JID_TEXT] = "";
        const pj_str_t *s = device_text(d);
        // A device without a JID stops the whole run, since the SSRCs are derived from that text.
        // Devices handled before it keep their new values.
        if (!s)
            return PJ_EINVAL;
        pj_status_t status = COPY_KO_STR_TO_CSTR(text, s);
        if (status != PJ_SUCCESS)
            return status;
        status = call_generate_ssrc_for_participant(group->pool, call_id, text, -1, PJ_TRUE,
                                                    p->info.is_self, PJ_TRUE, d->audio_ssrcs);
        if (status != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "Error generating audio ssrc"));
            return status;
        }
        for (int v = 0; v < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++v) {
            status = call_generate_ssrc_for_participant(group->pool, call_id, text, v, PJ_FALSE,
                                                        p->info.is_self, PJ_TRUE,
                                                        d->video_ssrcs[v]);
            if (status != PJ_SUCCESS) {
                PJ_LOG(1, (kSender, "Error generating video ssrc"));
                return status;
            }
        }
    }
    /* The active device is kept apart from the list; it carries the SSRCs
     * its SRTP context is made with. */
    const ko_call_device_t *listed = listed_active_device(p);
    // No match leaves the active device's SSRCs alone. That is the normal outcome without a list,
    // where the loop has already written them directly.
    if (listed) {
        std::memcpy(p->active_device.audio_ssrcs, listed->audio_ssrcs,
                    sizeof(listed->audio_ssrcs));
        std::memcpy(p->active_device.video_ssrcs, listed->video_ssrcs,
                    sizeof(listed->video_ssrcs));
    }
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ estimators */

PJ_DEF(int) call_reset_stream_bwes(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->group)
        return 0;
    void *bwes[KO_CALL_GROUP_MAX_PARTICIPANTS];
    unsigned n = 0;
    const ko_call_group_t *g = ctx->group;
    for (unsigned i = 0; i < g->allocated_slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
        const ko_call_participant_t *p = g->participants[i];
        // Only connected peers that have an estimator go in, packed without gaps, so an index in
        // this array is not a slot number.
        if (p && !p->info.is_self && participant_is_connected(p) && p->bwe)
            bwes[n++] = p->bwe;
    }
    // The list is sent even when n is 0, so detaching the last estimator also replaces the old
    // list. A result of 0 can thus mean an empty list, no transport or a refused update.
    if (!ctx->transport_p2p ||
        ko_transport_p2p_set_stream_bwes(ctx->transport_p2p, bwes, n) != PJ_SUCCESS)
        return 0;
    return (int)n;
}

PJ_DEF(pj_status_t) call_create_participant_bwe(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!p || !ctx)
        return PJ_EINVAL;
    if (p->info.is_self) {
        /* Slots 0 and 1 stay empty until the video rate control exists;
         * self's stream runs without a sender-side estimator. */
        PJ_LOG(3, (kSender, "call_create_participant_bwe: no sender-side estimator for %s, "
                            "the video rate control is not built",
                   p->info.device_raw_jid));
        return PJ_SUCCESS;
    }
    // An existing estimator is kept and PJ_EIGNORED returned, so a repeated call neither replaces
    // nor leaks it.
    if (p->bwe) {
        PJ_LOG(3, (kSender, "call_create_participant_bwe: %s already has a bwe",
                   p->info.device_raw_jid));
        return PJ_EIGNORED;
    }
    if (!ctx->call_pool)
        return PJ_EINVAL;
    const voip_params_t *vp = &ctx->voip_params;
    // An encoder minimum below 1 counts as unset and becomes 6000. Video then adds its own minimum
    // on top: an unset encoder value and a min_bwe of 20000 give a floor of 26000.
    int min_bps = vp->encoder.min_bitrate < 1 ? kDefaultMinBitrate : vp->encoder.min_bitrate;
    if (ctx->video_enabled)
        min_bps += vp->rate_control.video.def.min_bwe;
    ko_bwe_t *bwe;
    if (vp->bwe.bwe_impl == kBweImplLocal) {
        bwe = webrtc_bwe_local_create(ctx->call_pool, min_bps, &vp->bwe);
    } else {
        // The clock rate follows whether video was on when the call started, while the floor above
        // follows whether it is on now.
        const unsigned rate = ctx->video_enabled_at_call_start ? kVideoClockRate
                                                               : vp->encoder.sampling_rate;
        bwe = webrtc_bwe_create(ctx->call_pool, rate, min_bps, &vp->bwe);
    }
    if (!bwe) {
        PJ_LOG(1, (kSender, "call_create_participant_bwe: cannot create bwe for %s",
                   p->info.device_raw_jid));
        return PJ_ENOMEM;
    }
    // Attached before the reset, because the reset collects estimators from the participants.
    p->bwe = bwe;
    (void)call_reset_stream_bwes(ctx);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_destroy_participant_bwe(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    if (p->info.is_self)
        return PJ_ENOTSUP;
    if (!p->bwe)
        return PJ_EIGNORED;
    ko_bwe_t *bwe = static_cast<ko_bwe_t *>(p->bwe);
    // The order matters: detach, rebuild the transport's list without this estimator, and only
    // then destroy it. Destroying it first would leave a freed pointer in that list.
    p->bwe = nullptr;
    (void)call_reset_stream_bwes(ctx);
    PJ_LOG(4, (kSender, "Destroying bwe for participant %s", p->info.device_raw_jid));
    return webrtc_bwe_destroy(bwe);
}

/* ------------------------------------------------------ cellular share */

PJ_DEF(pj_status_t) update_cellular_peer_pct(ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    int pct = 0;
    const ko_call_group_t *g = ctx->group;
    int in_use = 0;
    int connected_peers = 0;
    for (unsigned i = 0; g && i < g->allocated_slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS;
         ++i) {
        const ko_call_participant_t *p = g->participants[i];
        if (!p || !participant_slot_in_use(p))
            continue;
        // Self is counted here but not among the connected peers, so in_use > 1 below means that
        // somebody besides self holds a slot.
        ++in_use;
        if (!p->info.is_self && participant_is_connected(p))
            ++connected_peers;
    }
    // If any condition fails, the share is reported as 0. The test on connected_peers also guards
    // the division and implies that the group exists.
    if (ctx->voip_params.enable_network_medium_bc && in_use > 1 && ctx->transport_p2p &&
        connected_peers > 0) {
        int cellular = 0;
        for (unsigned i = 0; i < g->allocated_slots && i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
            const ko_call_participant_t *p = g->participants[i];
            if (!p || !participant_slot_in_use(p) || p->info.is_self ||
                !participant_is_connected(p))
                continue;
            // A connected peer with an empty JID cannot be looked up. It counts as not cellular
            // but stays in the divisor.
            if (p->info.device_raw_jid[0] &&
                ko_transport_p2p_get_peer_network_medium(ctx->transport_p2p,
                                                         p->info.device_raw_jid) ==
                    KO_CALL_NETWORK_CELLULAR)
                ++cellular;
        }
        // Integer division rounds down: 2 cellular peers out of 3 connected give 66.
        pct = 100 * cellular / connected_peers;
        /* entries of peers that are not connected can outnumber the connected */
        if (pct > 100)
            pct = 100;
    }
    PJ_LOG(3, (kSender, "update cellular_peer_pct: %d%% => %d%%", ctx->cellular_peer_pct, pct));
    ctx->cellular_peer_pct = pct;
    return PJ_SUCCESS;
}
