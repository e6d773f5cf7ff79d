/* One participant's audio stream: its set-up in steps, each undone when a
 * later one fails, its place on the bridge, its RTCP session and its
 * teardown. */
#include <pjmedia/callmedia/ko_call_audio_stream.h>

#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/callmedia/ko_call_media_events.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_call_stream_info.h>
#include <pjmedia/event.h>
#include <pjmedia/port.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_ctl.h>
#include <pjmedia/transport/ko_traffic_shaper.h>
#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia-audiodev/audiodev.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/rand.h>
#include <pj/string.h>

#include <atomic>
#include <cstdio>
#include <cstring>

// Builds one audio stream per call participant, puts it on the conference bridge and takes it down
// again: self's stream encodes what the microphone gives, a peer's stream decodes towards the
// speaker. The create call refreshes a stream that is already there, makes one if none stands,
// then connects and starts it; the created and started flags let a later call resume where an
// earlier one stopped. Self's stream has to exist before a peer's, because a peer's RTCP session
// is tied to both. Create and destroy need the stream mutex held by the caller and take the
// conference mutex after it. Teardown leaves the bridge first, then saves statistics, drops the
// RTCP session and destroys the stream.
#define AUDIO_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_media";

/* The registrar's audio group and the stream id an audio session has. */
constexpr pj_bool_t kAudioGroup = PJ_TRUE;
// Registering and unregistering must pass this same id, together with the group and the peer's
// name, to mean the same session.
constexpr unsigned kAudioStreamId = (unsigned)-1;

/* The bridge's master slot: the sound port's microphone and speaker. */
constexpr unsigned kMasterSlot = 0;

constexpr int kMaxVolume = 100;

// Null lets the steps run untouched. The pointer is atomic because it may be set while another
// thread is setting up a stream.
std::atomic<ko_call_audio_step_fn *> g_step_hook{nullptr};

bool stream_mutex_held()
{
    // A mutex that does not exist counts as not held, so the entry points then refuse with PJ_EBUG
    // instead of running unguarded.
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

bool is_self_of(const ko_call_ctx_t *ctx, const ko_call_participant_t *p)
{
    return p == get_self_participant(ctx);
}

/* The seam's say on a step about to run. */
pj_status_t step_gate(int step, ko_call_participant_t *p)
{
    // The pointer is loaded once, so the one tested is the one called even if the hook is cleared
    // in between.
    ko_call_audio_step_fn *fn = g_step_hook.load(std::memory_order_acquire);
    return fn ? fn(step, p) : PJ_SUCCESS;
}

/* The JID text a session is named by; the text need not be terminated
 * when it fills its array. */
void jid_text(const ko_call_participant_t *p, char (&out)[KO_CALL_INFO_JID_TEXT])
{
    const size_t n = strnlen(p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
    std::snprintf(out, sizeof(out), "%.*s", (int)n, p->info.device_raw_jid);
}

void *vorn_session(const ko_call_ctx_t *ctx)
{
    void *mcs = nullptr;
    // A lookup that fails leaves null, the same answer as a call without a P2P transport; callers
    // pass that null on as the session.
    if (ctx->transport_p2p && ko_transport_p2p_get_vorn_mcs(ctx->transport_p2p, &mcs) != 0)
        mcs = nullptr;
    return mcs;
}

/* The settings of p's stream; the one place that asks for them. */
pj_status_t fill_stream_info(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                             pjmedia_stream_info *si)
{
    // Each stream runs one way only: self's sends and a peer's receives. A participant never has
    // both directions in one stream.
    const unsigned dir =
        is_self_of(ctx, p) ? PJMEDIA_STREAM_DIR_ENCODING : PJMEDIA_STREAM_DIR_DECODING;
    // The input is made from the call alone and knows nothing of the participant, so direction and
    // name are put in after setup_stream_info has filled the structure.
    ko_call_stream_info_input_t in;
    pj_status_t st = ko_call_stream_info_input_of(ctx, &in);
    if (st == PJ_SUCCESS)
        st = setup_stream_info(si, &in);
    if (st != PJ_SUCCESS)
        return st;
    si->dir = dir;
    si->std_mode = ctx->pt111_enabled;
    /* The JID need not be terminated when it fills its array. */
    const size_t n = strnlen(p->info.device_raw_jid, sizeof(p->info.device_raw_jid));
    std::snprintf(si->name, sizeof(si->name), "%.*s", (int)n, p->info.device_raw_jid);
    return PJ_SUCCESS;
}

/* Step 1: a stream p keeps takes what the call says now of piggyback and
 * forwarding-server mode, NACK, payload type 111 and the downlink video
 * pause; self's encoder with payload type 111 also its MTU. */
pj_status_t refresh_stream(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool self = is_self_of(ctx, p);
    pjmedia_stream_info si;
    // A failure in these steps is logged and does not end the refresh: the stream keeps its old
    // settings and the function can still return success. Only a failed SFU association below is
    // handed back.
    pj_status_t st = fill_stream_info(ctx, p, &si);
    if (st == PJ_SUCCESS)
        st = setup_audio_stream_ssrc(ctx, p, &si);
    if (st == PJ_SUCCESS) {
        // The two masks differ in one bit, 0x08: 0x67 | 0x08 = 0x6F. That bit is the MTU update,
        // which a peer's decoder never asks for.
        const unsigned mask = self && ctx->pt111_enabled ? 0x6F : 0x67;
        st = pjmedia_stream_update_info(p->audio.stream, &si, mask);
    }
    if (st != PJ_SUCCESS)
        AUDIO_LOG(2, "cannot refresh the audio stream of %s: %d", p->info.device_raw_jid, st);
    // The session is looked up anew at each refresh, so the stream follows the transport's present
    // one. An error here stops the caller before it creates or starts anything.
    if (ctx->voip_params.sfu.enable_vorn_sfu_brc) {
        st = pjmedia_stream_associate_vorn_media_control_session(p->audio.stream,
                                                                 vorn_session(ctx));
        if (st != PJ_SUCCESS) {
            AUDIO_LOG(1, "Error associating SFU media control session: %d", st);
            (void)post_app_event(ctx, KO_CALL_EVENT_MEDIA_STREAM_ERROR);
            return st;
        }
    }
    return PJ_SUCCESS;
}

/* What one set-up attempt made, for its undo. */
struct Attempt
{
    // True only if this attempt made the estimator. One that p already had is left alone by the
    // undo.
    bool bwe_made = false;
    bool subscribed = false;
    bool port_added = false;
};

// Undoes the steps in an order that keeps users ahead of what they use: the port leaves the bridge
// before its stream dies, and the stream dies before the estimator it was given. It runs with both
// mutexes held, as its callers do, and copes with a failure at any step because each part is
// tested first.
void undo_attempt(ko_call_ctx_t *ctx, ko_call_participant_t *p, const Attempt &a)
{
    if (a.port_added && ctx->conf_bridge && p->conf_slot >= 0)
        (void)pjmedia_conf_remove_port(ctx->conf_bridge, (unsigned)p->conf_slot);
    p->conf_slot = -1;
    if (p->audio.stream) {
        if (a.subscribed)
            (void)pjmedia_event_unsubscribe(nullptr, &audio_stream_event_cb, ctx,
                                            p->audio.stream);
        // The pointer is set only when the association fully succeeded; a half-done one has
        // already been rolled back by associate_rtcp_session itself.
        if (p->audio.rtcp)
            (void)dissociate_audio_rtcp_session(p, get_self_participant(ctx));
        (void)close_time_series(p->audio.stream);
        const pj_status_t st = pjmedia_stream_destroy(p->audio.stream);
        if (st != PJ_SUCCESS)
            AUDIO_LOG(1, "pjmedia_stream_destroy error: %d", st);
    }
    // The pointers are dropped even when the destroy reports an error, so the next attempt begins
    // with a new stream.
    p->audio.stream = nullptr;
    p->audio.rtcp = nullptr;
    p->audio.created = 0;
    if (a.bwe_made)
        (void)call_destroy_participant_bwe(ctx, p);
}

/* A step's failure: its line, event 18 when asked, and the undo. */
pj_status_t fail(ko_call_ctx_t *ctx, ko_call_participant_t *p, const Attempt &a,
                 pj_status_t st, bool post18, const char *line)
{
    // The line serves as the format string and must hold exactly one %d, which takes the status.
    AUDIO_LOG(1, line, st);
    if (post18)
        (void)post_app_event(ctx, KO_CALL_EVENT_MEDIA_STREAM_ERROR);
    undo_attempt(ctx, p, a);
    return st;
}

/* The bridge failed the stream: event 19 carries the status. */
pj_status_t fail19(ko_call_ctx_t *ctx, ko_call_participant_t *p, const Attempt &a,
                   pj_status_t st, const char *line)
{
    AUDIO_LOG(1, "%s", line);
    // Here the line is plain text without a conversion; the status travels in the event's data
    // instead.
    pj_int32_t data = st;
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_AUDIO_INIT_ERROR, &data);
    undo_attempt(ctx, p, a);
    return st;
}

/* The stream's estimators and the initial bandwidth the peer learns. */
void fill_estimators(const ko_call_ctx_t *ctx, const ko_call_participant_t *p,
                     pjmedia_stream_info *si)
{
    // The estimator must already be in place when this runs, which is why make_stream calls it
    // after the BWE step and before the stream is created from si.
    si->bwe.bwe = static_cast<bwe_t *>(p->bwe);
    si->bwe.frc = static_cast<fast_ramp_controller *>(ctx->fast_ramp_controller);
    si->bwe.sender_bwe[0] = static_cast<sender_bwe_t *>(ctx->bwe[0]);
    si->bwe.sender_bwe[1] = static_cast<sender_bwe_t *>(ctx->bwe[1]);
    // Without a P2P transport these fields keep what setup_stream_info gave them.
    if (ctx->transport_p2p) {
        /* The transport's initial and one-side estimators keep their
         * figures to themselves: the stream starts from none. */
        si->bwe.initial_bw_on = ctx->voip_params.init_bwe.enable_one_side_mode ? 1 : 0;
        si->bwe.initial_bw_rate[0] = 0;
        si->bwe.initial_bw_rate[1] = 0;
    }
}

/* Steps 2.1 to 2.17: the stream made, registered, subscribed and on the
 * bridge. A failure leaves p as it was before. */
pj_status_t make_stream(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool self = is_self_of(ctx, p);
    Attempt a;
    pjmedia_stream_info si;
    // Each step asks the gate first, and a refusal takes the same path as the step's own failure.
    // This first step is the one failure that posts no event.
    pj_status_t st = step_gate(KO_CALL_AUDIO_STEP_STREAM_INFO, p);
    if (st == PJ_SUCCESS)
        st = fill_stream_info(ctx, p, &si);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, false, "Error: setup_stream_info: %d");

    st = step_gate(KO_CALL_AUDIO_STEP_SSRC, p);
    if (st == PJ_SUCCESS)
        st = setup_audio_stream_ssrc(ctx, p, &si);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error setting up SSRC: %d");

    st = step_gate(KO_CALL_AUDIO_STEP_SRTP, p);
    if (st == PJ_SUCCESS)
        st = call_create_or_update_srtp_context_for_participant(ctx, p);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error creating srtp context: %d");

    // The mask keeps the start between 0 and 32767: a random 0xC123 becomes 0x4123. Even from
    // 32767 a stream sends 32769 packets before the 16-bit number wraps to 0, which keeps an early
    // wrap, and the SRTP rollover it brings, away from the start. Each kind of RTP gets its own
    // number.
    if (!ctx->voip_params.enable_ssrc_demux) {
        for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
            si.tx.first_seq[k] = (pj_uint16_t)(pj_rand() & 0x7FFF);
    }

    st = step_gate(KO_CALL_AUDIO_STEP_BWE, p);
    // An estimator left from before is reused. A creation that reports success but leaves none is
    // not marked as made, so the undo has nothing to destroy.
    if (st == PJ_SUCCESS && !p->bwe) {
        st = call_create_participant_bwe(ctx, p);
        a.bwe_made = st == PJ_SUCCESS && p->bwe;
    }
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error creating bwe: %d");
    fill_estimators(ctx, p, &si);

    pjmedia_stream *stream = nullptr;
    st = step_gate(KO_CALL_AUDIO_STEP_CREATE, p);
    if (st == PJ_SUCCESS)
        st = pjmedia_stream_create(ctx->endpt, nullptr, &si, ctx->active_transport, ctx,
                                   &stream);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error creating stream: %d");
    // Stored before the next step because associate_rtcp_session and the undo read the stream from
    // p, not from the local variable. From here on a failure also destroys the stream.
    p->audio.stream = stream;

    // For a peer this fails with PJ_ENOTFOUND while self has no audio stream, so self has to be
    // set up first. For self it succeeds at once.
    st = step_gate(KO_CALL_AUDIO_STEP_RTCP, p);
    if (st == PJ_SUCCESS)
        st = associate_rtcp_session(ctx, p);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error associating RTCP session: %d");

    st = step_gate(KO_CALL_AUDIO_STEP_SFU, p);
    if (st == PJ_SUCCESS && ctx->voip_params.sfu.enable_vorn_sfu_brc)
        st = pjmedia_stream_associate_vorn_media_control_session(stream, vorn_session(ctx));
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error associating SFU media control session: %d");

    // Only peers' streams are logged, and only one while the flag stands. If opening the log fails
    // the flag stays clear, so the next peer's stream tries again; the set-up itself goes on.
    if (!self && ctx->voip_params.ko_log_time_series && !ctx->time_series_opened &&
        log_time_series(stream, ctx->call_pool, ctx->app_settings.log_dir) == PJ_SUCCESS)
        ctx->time_series_opened = 1;

    const voip_rc_params_t &rc = ctx->voip_params.rate_control.audio.def;
    // The result is ignored: a stream without these FEC settings is still usable, so the set-up
    // continues.
    if (rc.enable_audio_oob_fec_for_sender)
        (void)pjmedia_stream_set_fec_params(stream, rc.audio_oob_fec_ratio,
                                            (pj_uint8_t)rc.audio_oob_fec_max_pkts,
                                            (pj_uint8_t)rc.audio_oob_fec_min_pkts);

    (void)pjmedia_stream_set_transport_feedback_stores(stream, ctx->tfb_rx_store,
                                                       ctx->tfb_tx_store);
    st = step_gate(KO_CALL_AUDIO_STEP_SUBSCRIBE, p);
    if (st == PJ_SUCCESS)
        st = pjmedia_event_subscribe(nullptr, &audio_stream_event_cb, ctx, stream);
    // Set before the check so that the undo unsubscribes exactly when the subscription took hold.
    a.subscribed = st == PJ_SUCCESS;
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "Error subscribing to the audio stream: %d");

    pjmedia_port *port = nullptr;
    st = step_gate(KO_CALL_AUDIO_STEP_PORT, p);
    if (st == PJ_SUCCESS)
        st = pjmedia_stream_get_port(stream, &port);
    if (st != PJ_SUCCESS)
        return fail(ctx, p, a, st, true, "pjmedia_stream_get_port error (%d)");

    st = step_gate(KO_CALL_AUDIO_STEP_BRIDGE, p);
    // The bridge is made on demand by the first stream that gets this far; later participants join
    // the same one.
    if (st == PJ_SUCCESS && !ctx->conf_bridge)
        st = create_conf_bridge_and_sound_port(ctx);
    // A creation that reports success without leaving a bridge becomes an error here, since the
    // next step needs one.
    if (st == PJ_SUCCESS && !ctx->conf_bridge)
        st = KO_CALL_ENOCONF;
    if (st != PJ_SUCCESS)
        return fail19(ctx, p, a, st, "Error creating conf bridge");

    // All the streams share this port name, so it is the slot number that tells them apart on the
    // bridge.
    const pj_str_t name = pj_str(const_cast<char *>(KO_CALL_AUDIO_PORT_NAME));
    unsigned slot = 0;
    st = step_gate(KO_CALL_AUDIO_STEP_CONF_PORT, p);
    if (st == PJ_SUCCESS)
        st = pjmedia_conf_add_port(ctx->conf_bridge, ctx->call_pool, port, &name, &slot);
    if (st != PJ_SUCCESS)
        return fail19(ctx, p, a, st, "Error adding stream port to conf bridge");
    // The undo needs both the slot and the flag to remove the port, so they are set together,
    // after the add has succeeded. Nothing can fail after this point.
    p->conf_slot = (pj_int32_t)slot;
    a.port_added = true;
    p->audio.created = 1;
    return PJ_SUCCESS;
}

/* Step 3: the stream's slot joined to the master slot and started; a
 * start that fails leaves the stream on the bridge for the next try. */
pj_status_t connect_and_start(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    const bool self = is_self_of(ctx, p);
    AUDIO_LOG(4, "Audio stream created for %s", p->info.device_raw_jid);
    const unsigned slot = (unsigned)p->conf_slot;
    // The first slot is the source and the second the sink: self goes from the master slot
    // (microphone) to its stream, a peer from its stream to the master slot (speaker). Level 0
    // leaves the signal as it is.
    pj_status_t st = self ? pjmedia_conf_connect_port(ctx->conf_bridge, kMasterSlot, slot, 0)
                          : pjmedia_conf_connect_port(ctx->conf_bridge, slot, kMasterSlot, 0);
    // A failed connection is only logged; the start below overwrites the status and decides the
    // outcome.
    if (st != PJ_SUCCESS)
        AUDIO_LOG(1, "Error connecting audio stream port(%d) for participant %s: %d",
                  p->conf_slot, p->info.device_raw_jid, st);
    st = step_gate(KO_CALL_AUDIO_STEP_START, p);
    if (st == PJ_SUCCESS)
        st = pjmedia_stream_start(p->audio.stream);
    // Returning before started is set leaves created at 1 and started at 0, so the next create
    // call skips make_stream and comes straight back here with the same slot.
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "pjmedia_stream_start error (%d)", st);
        (void)post_app_event(ctx, KO_CALL_EVENT_MEDIA_STREAM_START_ERROR);
        return st;
    }
    (void)post_app_event(ctx, KO_CALL_EVENT_AUDIO_STREAM_STARTED);
    AUDIO_LOG(3, "Audio stream connected and started for %s", p->info.device_raw_jid);
    p->audio.started = 1;
    // There may be no sound port or no open device; the stream then runs on and only the volume
    // setting is skipped.
    pjmedia_aud_stream *dev =
        ctx->sound_port ? pjmedia_snd_port_get_snd_stream(ctx->sound_port) : nullptr;
    if (dev) {
        int volume = kMaxVolume;
        const pj_status_t vst =
            pjmedia_aud_stream_set_cap(dev, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &volume);
        AUDIO_LOG(4, "Set volume to max, result: %d", vst);
    }
    // A mute asked for before the stream existed is kept on the participant and applied now.
    // Peers' streams are not touched by it.
    if (self && p->info.is_muted)
        (void)pjmedia_stream_mute(p->audio.stream);
    // This runs for each stream that starts, so the shaper is given the figure of the latest one,
    // read back from the stream itself.
    if (ctx->traffic_shaper) {
        pjmedia_stream_info si;
        if (pjmedia_stream_get_info(p->audio.stream, &si) == PJ_SUCCESS)
            (void)ko_traffic_shaper_set_audio_bitrate(ctx->traffic_shaper,
                                                      si.param.info.avg_bps);
    }
    return PJ_SUCCESS;
}

/* Keeps the statistics (with the next sequence numbers) the stream ran
 * up, for the call information and the next stream. */
void save_stats(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    ko_call_stream_stat_block_t *block = &p->stream_stat;
    // The block comes from the call's pool on first use and is reused by later teardowns, so
    // repeated reconnects do not grow the pool. With no context and no earlier block the figures
    // are dropped.
    if (!block->stream_stat && ctx && ctx->call_pool)
        block->stream_stat = pj_pool_calloc(ctx->call_pool, 1, sizeof(pjmedia_stream_stat));
    if (!block->stream_stat)
        return;
    // A failed read clears the whole block, so figures of an earlier stream or a partial copy are
    // not taken for this one's.
    if (pjmedia_stream_get_stat_with_seq(p->audio.stream,
                                         static_cast<pjmedia_stream_stat *>(block->stream_stat)) !=
        PJ_SUCCESS)
        pj_bzero(block->stream_stat, sizeof(pjmedia_stream_stat));
}

} // namespace

PJ_DEF(void) ko_call_audio_stream_set_step_hook(ko_call_audio_step_fn *fn)
{
    // The release store pairs with the acquire load in step_gate: what the setter wrote beforehand
    // is visible to a step that sees the hook.
    g_step_hook.store(fn, std::memory_order_release);
}

PJ_DEF(pj_status_t) associate_rtcp_session(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    const bool self = is_self_of(ctx, p);
    AUDIO_LOG(4, "associate_rtcp_session for: %s, is_self: %d", p->info.device_raw_jid,
              self ? 1 : 0);
    // Self has no session of its own; its stream is added to each peer's session further down.
    if (self)
        return PJ_SUCCESS;
    pjmedia_stream_rtcp_setting set;
    pj_status_t st = pjmedia_stream_get_rtcp_setting(p->audio.stream, &set);
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "Error getting RTCP setting: %d", st);
        return st;
    }
    /* The session is found again by the peer's name. */
    char name[KO_CALL_INFO_JID_TEXT];
    jid_text(p, name);
    // Replaces the name the stream gave with the peer's JID text, which
    // dissociate_audio_rtcp_session builds again in the same way.
    std::snprintf(set.rtcp.cname, sizeof(set.rtcp.cname), "%s", name);
    pjmedia_rtcp_session *sess = nullptr;
    st = pjmedia_rtcp_registrar_register_session(&set.rtcp, kAudioGroup, kAudioStreamId, &sess);
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "Error registering RTCP session: %d", st);
        return st;
    }
    st = pjmedia_stream_associate_rtcp_session(p->audio.stream, sess, nullptr);
    if (st != PJ_SUCCESS) {
        AUDIO_LOG(1, "Error associating RTCP session for participant %s: %d", name, st);
        (void)pjmedia_rtcp_registrar_unregister_session(kAudioGroup, set.rtcp.cname,
                                                        kAudioStreamId);
        return st;
    }
    pjmedia_stream *self_stream = get_self_audio_stream(ctx);
    // The same session is tied to self's stream too, with the peer's stream as the third argument;
    // the peer's own association passes null there.
    st = self_stream ? pjmedia_stream_associate_rtcp_session(self_stream, sess, p->audio.stream)
                     : PJ_ENOTFOUND;
    // Rolls back in reverse order, first the peer's association and then the registration, so that
    // no registered session outlives the failure.
    if (st != PJ_SUCCESS) {
        if (self_stream)
            AUDIO_LOG(1, "Error associating RTCP session to local participant: %d", st);
        else
            AUDIO_LOG(1, "No local audio stream");
        (void)pjmedia_stream_dissociate_rtcp_session(p->audio.stream, set.rtcp.cname);
        (void)pjmedia_rtcp_registrar_unregister_session(kAudioGroup, set.rtcp.cname,
                                                        kAudioStreamId);
        return st;
    }
    // Set last, so a non-null pointer means both streams are tied to the session. The undo relies
    // on that.
    p->audio.rtcp = sess;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) dissociate_audio_rtcp_session(ko_call_participant_t *p,
                                                  ko_call_participant_t *self)
{
    if (!p)
        return PJ_EINVAL;
    // The flag is tested besides the pointer because self may be null when the caller has no self
    // participant.
    if (p == self || p->info.is_self)
        return PJ_SUCCESS;
    char name[KO_CALL_INFO_JID_TEXT];
    jid_text(p, name);
    // Failures on either stream are logged and passed over, so the registration is removed in any
    // case. The status returned is that of the unregistering alone.
    if (p->audio.stream &&
        pjmedia_stream_dissociate_rtcp_session(p->audio.stream, name) != PJ_SUCCESS)
        AUDIO_LOG(1, "Error dissociating RTCP session for participant %s", name);
    if (self && self->audio.stream &&
        pjmedia_stream_dissociate_rtcp_session(self->audio.stream, name) != PJ_SUCCESS)
        AUDIO_LOG(1, "Error dissociating RTCP session for self participant");
    p->audio.rtcp = nullptr;
    return pjmedia_rtcp_registrar_unregister_session(kAudioGroup, name, kAudioStreamId);
}

PJ_DEF(pj_status_t) create_and_connect_audio_stream_for_participant(ko_call_ctx_t *ctx,
                                                                    ko_call_participant_t *p)
{
    if (!ctx || !p)
        return PJ_EINVAL;
    const pj_uint64_t start = ko_call_clock_stamp();
    if (!stream_mutex_held())
        return PJ_EBUG;
    // An empty place or a participant not yet connected is no error: there is nothing to do until
    // a later call.
    if (!ko_call_participant_is_set(p) || !participant_is_connected(p))
        return PJ_SUCCESS;
    // Taken after the stream mutex, the same order as in teardown; the opposite order in one of
    // them could deadlock. It is held across refresh, set-up and start, so the bridge does not
    // change between the steps.
    ko_mutex_t *conf = ko_call_conf_mutex();
    (void)ko_mutex_lock(conf);
    pj_status_t st = PJ_SUCCESS;
    if (p->audio.stream)
        st = refresh_stream(ctx, p);
    // With created 0 and started 0 the stream is made and started; with 1 and 0 only connected and
    // started; with started 1 the refresh above was all. A call that is ending starts nothing new.
    if (st == PJ_SUCCESS && !p->audio.started && !ctx->call_ending) {
        AUDIO_LOG(3,
                  "create_and_connect_audio_stream_for_participant %s, state %s, audio "
                  "created %d, audio started %d",
                  p->info.device_raw_jid, participant_state_name(p->info.state),
                  p->audio.created, p->audio.started);
        if (!p->audio.created)
            st = make_stream(ctx, p);
        if (st == PJ_SUCCESS)
            st = connect_and_start(ctx, p);
    }
    (void)ko_mutex_unlock(conf);
    AUDIO_LOG(3,
              "create_and_connect_audio_stream_for_participant %s end with status %d, elapsed "
              "%d ms",
              p->info.device_raw_jid, st, (int)ko_call_stamp_diff_ms(start, ko_call_clock_stamp()));
    return st;
}

PJ_DEF(pj_status_t) disconnect_and_destroy_audio_stream_for_participant(
    ko_call_participant_t *p, ko_call_participant_t *self, ko_call_ctx_t *ctx,
    pjmedia_conf *bridge)
{
    if (!stream_mutex_held())
        return PJ_EBUG;
    if (!ko_call_participant_is_set(p))
        return PJ_SUCCESS;
    const bool is_self = p == self;
    // Carries only the outcome of removing the port. Other failures are logged and teardown goes
    // on, so that the stream is not left behind.
    pj_status_t result = PJ_SUCCESS;
    // A slot of -1 means the stream is not on the bridge. The conference mutex covers just this
    // part; the rest needs only the stream mutex.
    if (p->conf_slot >= 0) {
        const unsigned slot = (unsigned)p->conf_slot;
        ko_mutex_t *conf = ko_call_conf_mutex();
        (void)ko_mutex_lock(conf);
        if (bridge) {
            // Mirrors the direction used in connect_and_start: master to slot for self, slot to
            // master for a peer.
            pj_status_t st = is_self ? pjmedia_conf_disconnect_port(bridge, kMasterSlot, slot)
                                     : pjmedia_conf_disconnect_port(bridge, slot, kMasterSlot);
            if (st != PJ_SUCCESS)
                AUDIO_LOG(1, "Error disconnect audio stream port(%d) for participant %s: %d",
                          p->conf_slot, p->info.device_raw_jid, st);
            result = pjmedia_conf_remove_port(bridge, slot);
            if (result != PJ_SUCCESS)
                AUDIO_LOG(1, "Error removing audio stream port(%d) for participant %s: %d",
                          p->conf_slot, p->info.device_raw_jid, result);
        }
        // Forgotten even without a bridge or after a failed removal, so a second teardown does not
        // touch a slot that may by then belong to another port.
        p->conf_slot = -1;
        (void)ko_mutex_unlock(conf);
    }
    if (p->audio.stream) {
        AUDIO_LOG(3,
                  "disconnect_and_destroy_audio_stream_for_participant: Pausing audio media "
                  "stream for %s",
                  p->info.device_raw_jid);
        (void)pjmedia_stream_pause(p->audio.stream, PJMEDIA_STREAM_DIR_ENCODING |
                                                        PJMEDIA_STREAM_DIR_DECODING);
        // The counters live in the stream, so they are read after the pause and before the stream
        // is destroyed.
        save_stats(ctx, p);
        (void)dissociate_audio_rtcp_session(p, self);
        AUDIO_LOG(3,
                  "disconnect_and_destroy_audio_stream_for_participant: Destroying audio media "
                  "stream for %s",
                  p->info.device_raw_jid);
        /* The handler finds streams under the stream mutex this thread
         * holds: one still running after this sees the stream gone. */
        (void)pjmedia_event_unsubscribe(nullptr, &audio_stream_event_cb, nullptr,
                                        p->audio.stream);
        (void)close_time_series(p->audio.stream);
        const pj_status_t st = pjmedia_stream_destroy(p->audio.stream);
        if (st != PJ_SUCCESS)
            AUDIO_LOG(1, "pjmedia_stream_destroy error: %d", st);
        // The estimator goes after the stream, which was given a pointer to it at creation.
        // Without a context it is left in place.
        if (ctx && p->bwe)
            (void)call_destroy_participant_bwe(ctx, p);
        (void)clear_participant_audio_stream(p);
    }
    p->audio.rtcp = nullptr;
    // With created back at 0, a later create call builds a new stream from the first step.
    p->audio.created = 0;
    return result;
}
