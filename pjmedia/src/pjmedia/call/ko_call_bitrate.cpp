/* Initial video bitrate and the last-call records. */
#include "ko_call_bitrate.h"

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char *const kSender = "ko_call_bitrate";


/* Unsigned parameters above INT_MAX would turn negative as bitrates. */
pj_int32_t to_bitrate(pj_int64_t v)
{
    // The limits are applied in 64 bits before the cast: 3000000000 becomes 2147483647 instead of
    // a negative number.
    return (pj_int32_t)std::clamp<pj_int64_t>(v, INT_MIN, INT_MAX);
}

// One record for the whole process, so what one call stored is there for the next. Its stamps
// start at zero, which is_recent rejects, so nothing matches before a first store.
ko_last_call_record_t g_record = {0, KO_CALL_NETWORK_NONE};

/* The network fields are written by the application's thread and the
 * transport's while a call reads them under another lock. */
pj_int32_t load_net(const pj_int32_t &field)
{
    // The atomic view needs a non-const object, hence the cast; the value is only read. Relaxed
    // order makes each field whole on its own but does not tie fields together, so a reader may
    // see a new medium beside an old mtu.
    return std::atomic_ref<pj_int32_t>(const_cast<pj_int32_t &>(field))
        .load(std::memory_order_relaxed);
}

void store_net(pj_int32_t &field, pj_int32_t value)
{
    std::atomic_ref<pj_int32_t>(field).store(value, std::memory_order_relaxed);
}

void bump_net(pj_int32_t &field)
{
    // A single atomic step, so two reports arriving together cannot lose a count.
    std::atomic_ref<pj_int32_t>(field).fetch_add(1, std::memory_order_relaxed);
}

std::atomic<pj_int32_t> g_dbwe_bitrate_estimator{0};
std::atomic<pj_int32_t> g_dbwe_trendline_filter{0};
std::atomic<pj_int32_t> g_dbwe_set{0};

/* JID texts are copied whole or not at all: a cut text would match
 * another peer. */
void copy_jid_text(char (&dst)[KO_LAST_CALL_JID_TEXT_SIZE], const char *src)
{
    // The destination is emptied first, so a null or overlong source leaves an empty text and not
    // the previous peer's.
    dst[0] = '\0';
    if (!src)
        return;
    // The scan stops at the size of the destination. A length equal to that size means there is no
    // room for the terminator, so the longest text accepted is one character shorter.
    size_t len = strnlen(src, sizeof(dst));
    if (len >= sizeof(dst)) {
        PJ_LOG(1, (kSender, "COPY_KO_STR_TO_CSTR bad length %zu at %s:%u", len, __FILE__,
                   (unsigned)__LINE__));
        return;
    }
    std::memcpy(dst, src, len + 1);
}

bool same_text(const char *stored, const char *peer)
{
    // A null peer is compared as an empty text, so it matches a memory stored without a peer.
    // Stored texts end inside the bound, so a longer peer text cannot match by its beginning.
    return std::strncmp(stored, peer ? peer : "", KO_LAST_CALL_JID_TEXT_SIZE) == 0;
}

pj_int32_t window_sec(const ko_init_vbr_config_t *cfg, const ko_last_call_record_t *rec)
{
    // The current medium decides, not the one in use when the memory was stored. No record, or any
    // medium other than wifi, takes the cellular window.
    return rec && load_net(rec->self_network_medium) == KO_CALL_NETWORK_WIFI
               ? cfg->his_recent_call_threshold_sec_wifi
               : cfg->his_recent_call_threshold_sec_cell;
}

/* A stamp is younger than the window when it is set, not after now, and
 * less than window seconds old. An unset stamp never counts as recent:
 * the counter starts near zero after boot. */
bool is_recent(pj_uint64_t stamp, pj_uint64_t now, pj_int32_t window)
{
    // Rejecting a stamp later than now keeps the difference from going wrong, for instance when a
    // stored stamp is ahead of the one passed in.
    if (stamp == 0 || now < stamp || window <= 0)
        return false;
    pj_timestamp a, b;
    a.u64 = stamp;
    b.u64 = now;
    // Strictly less: with a window of 60 seconds, 59999 ms is recent and 60000 ms is not. The
    // product is formed in 64 bits, so a large window does not overflow.
    return pj_elapsed_msec64(&a, &b) < (pj_uint64_t)window * 1000u;
}

/* The stamp and change counts every memory carries beside its bitrates. */
template <typename Memory>
void stamp_memory(Memory &m, const ko_last_call_record_t *rec, const char *peer_jid_text,
                  pj_uint64_t stamp)
{
    m.stamp = stamp;
    // The counts are those at the time of storing. A later network change moves the record's count
    // on, and ko_init_vbr_choose then sees that the memory belongs to another network.
    m.self_change_count = load_net(rec->self_network_change_count);
    m.peer_change_count = load_net(rec->peer_network_change_count);
    copy_jid_text(m.peer_jid_text, peer_jid_text);
}

/* Stops one fast ramp; msg is its log line. */
void stop_fast_ramp(ko_init_vbr_env_t *env, const char *msg, pj_int32_t bitrate,
                    pj_uint32_t threshold, ko_fast_ramp_direction direction)
{
    // msg is used as the format, so it must take exactly a signed and an unsigned value in this
    // order.
    PJ_LOG(3, (kSender, msg, (int)bitrate, (unsigned)threshold));
    // The callback is optional; without it only the log line is written.
    if (env->fast_ramp_stop)
        env->fast_ramp_stop(env->user, direction);
}

/* The one-to-one call's record, or why there is none to update. */
pj_status_t one_to_one_record(const ko_call_ctx_t *ctx, ko_last_call_record_t **rec)
{
    // rec is written only on PJ_SUCCESS, so callers must check the status before using it.
    // PJ_EIGNORED separates a group call from a bad argument.
    if (!ctx || !ctx->last_call_record)
        return PJ_EINVAL;
    /* Group calls leave no one-to-one memory. */
    if (ctx->is_group_call)
        return PJ_EIGNORED;
    *rec = ctx->last_call_record;
    return PJ_SUCCESS;
}

} // namespace

/* --------------------------------------------- network and last-call record */

PJ_DEF(ko_last_call_record_t *) ko_call_get_last_call_record(void)
{
    return &g_record;
}

// Zeroing also resets the stamps, which by itself makes every memory too old to use. The fields
// are written plainly here, not through store_net, so the record must not be in use by another
// thread.
PJ_DEF(void) ko_call_last_call_record_clear(ko_last_call_record_t *rec)
{
    if (!rec)
        return;
    pj_bzero(rec, sizeof(*rec));
    rec->self_network_medium = KO_CALL_NETWORK_NONE;
    rec->self_network_mtu = 0;
}

PJ_DEF(void) ko_last_call_record_set_self_network(ko_last_call_record_t *rec, pj_int32_t medium,
                                                  pj_int32_t mtu)
{
    if (!rec)
        return;
    // Counts only a real change of medium or mtu. Reporting the same network again leaves the
    // count alone, so memories of the last call stay usable; a first report after a clear counts
    // as a change if it differs from the cleared values.
    if (load_net(rec->self_network_medium) != medium || load_net(rec->self_network_mtu) != mtu)
        bump_net(rec->self_network_change_count);
    store_net(rec->self_network_medium, medium);
    store_net(rec->self_network_mtu, mtu);
}

PJ_DEF(void) ko_last_call_record_on_peer_network(ko_last_call_record_t *rec, pj_int32_t medium)
{
    if (!rec)
        return;
    store_net(rec->peer_network_medium, medium);
    // Each report counts, even with an unchanged medium. Of the memories, only the video segment
    // is checked against this count when a bitrate is chosen.
    bump_net(rec->peer_network_change_count);
}

/* ------------------------------------------------------------- inputs */

PJ_DEF(pj_status_t) ko_init_vbr_config_from_params(const voip_params_t *params,
                                                   ko_init_vbr_config_t *cfg)
{
    if (!params || !cfg)
        return PJ_EINVAL;
    // The null check above leaves cfg untouched on failure; from here on it is reset first, so a
    // field not copied below reads as zero.
    const voip_init_bwe_params_t &b = params->init_bwe;
    *cfg = ko_init_vbr_config_t{};
    cfg->enabled_for_video_upgrade = b.enabled_for_video_upgrade;
    cfg->min_bitrate = to_bitrate(b.min_bitrate);
    cfg->max_tx_rott_based_bitrate = to_bitrate(b.max_tx_rott_based_bitrate);
    cfg->his_enable = b.his_enable;
    cfg->his_recent_call_threshold_sec_wifi = b.his_recent_call_threshold_sec_wifi;
    cfg->his_recent_call_threshold_sec_cell = b.his_recent_call_threshold_sec_cell;
    cfg->his_match_peer_jid = b.his_match_peer_jid;
    cfg->his_always_use_if_avail = b.his_always_use_if_avail;
    cfg->his_use_local_rx_bitrate = b.his_use_local_rx_bitrate;
    cfg->his_bitrate_multiplier = b.his_bitrate_multiplier;
    cfg->his_use_recent_probing = b.his_use_recent_probing;
    cfg->his_use_recent_probing_rx_bitrate = b.his_use_recent_probing_rx_bitrate;
    cfg->use_local_probing_rx_bitrate = b.use_local_probing_rx_bitrate;
    cfg->enable_one_side_mode = b.enable_one_side_mode;
    cfg->init_secondary_video_stream_bitrate = to_bitrate(b.init_secondary_video_stream_bitrate);
    cfg->init_high_end_bitrate = to_bitrate(b.init_high_end_bitrate);
    cfg->enable_reuse_bwe_last_video_segment =
        (pj_int32_t)params->enable_reuse_bwe_last_video_segment;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vid_rc_limits_from_params(const voip_params_t *params,
                                                 ko_vid_rc_limits_t *rc)
{
    if (!params || !rc)
        return PJ_EINVAL;
    // These limits go through to_bitrate, so an oversized parameter becomes the largest bitrate
    // and not a negative one. A negative initial bitrate is passed on; ko_init_vbr_choose takes
    // its absolute value.
    rc->min_bitrate = to_bitrate(params->rate_control.video.def.min_target_bitrate);
    rc->max_bitrate = to_bitrate(params->rate_control.video.def.max_target_bitrate);
    rc->init_bitrate = to_bitrate(params->rate_control.video.def.init_bitrate);
    rc->fast_ramp_enabled = (pj_int32_t)params->rate_control.video.def.strm_param.fr.enable_fast_ramp_feature;
    rc->fast_ramp_stop_outbound = (pj_int32_t)params->rate_control.video.def.strm_param.fr.fr_use_init_bitrate_for_out_ramp;
    rc->fast_ramp_stop_inbound = (pj_int32_t)params->rate_control.video.def.strm_param.fr.fr_use_init_bitrate_for_in_ramp;
    rc->fast_ramp_threshold = (pj_uint32_t)params->rate_control.video.def.strm_param.fr.fr_min_init_bitrate_bps;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ choice */

PJ_DEF(void) init_bwe(ko_init_bwe_view_t *bwe, pj_int32_t source, pj_int32_t *last,
                      pj_int32_t bitrate, const char *reason)
{
    // When the value equals the last one recorded, neither bitrate nor source changes, so the
    // source names the step that first reached it. With last at 0 a first bitrate of 0 is skipped
    // too; without last each call writes.
    if (!bwe || (last && *last == bitrate))
        return;
    PJ_LOG(4, (kSender, "init_bwe: %s: %d", reason ? reason : "", (int)bitrate));
    bwe->bitrate = bitrate;
    bwe->source = source;
    if (last)
        *last = bitrate;
}

// Picks the initial bitrate in stages: the configured value, then the running estimator, then the
// last call or video segment, then recent probing, and finally the limits. It also writes the view
// behind env->bwe and may stop the fast ramps, so it is not a pure query.
PJ_DEF(pj_int32_t) ko_init_vbr_choose(const ko_init_vbr_config_t *cfg,
                                      const ko_init_vbr_call_t *call, ko_init_vbr_env_t *env,
                                      pj_int32_t *source)
{
    // Null inputs are replaced by zeroed ones, so the code below needs no further checks for them.
    // With no env both limits are 0 and the result is 0.
    static const ko_init_vbr_config_t kNoConfig{};
    static const ko_init_vbr_call_t kNoCall{};
    ko_init_vbr_env_t no_env{};
    if (!cfg)
        cfg = &kNoConfig;
    if (!call)
        call = &kNoCall;
    if (!env)
        env = &no_env;

    const ko_vid_rc_limits_t &rc = env->rc;
    const ko_last_call_record_t *rec = call->rec;
    const char *peer = call->peer_jid_text ? call->peer_jid_text : "";
    ko_init_bwe_view_t *bwe = env->bwe;

    // The arithmetic is done in 64 bits, so the absolute value of even the smallest 32-bit number
    // is valid.
    pj_int64_t lo = rc.min_bitrate, hi = rc.max_bitrate;
    pj_int64_t e = std::llabs((long long)rc.init_bitrate);
    pj_int32_t window = window_sec(cfg, rec);
    // Set once a stage has supplied a value; the history and probing stages read it to decide
    // whether they may still step in.
    bool found = false;
    pj_int32_t last = 0;

    // Without a transport or an enabled estimator, found stays false and the configured value goes
    // on to the history stages.
    if (env->has_transport && bwe && bwe->enabled) {
        pj_int64_t c = bwe->bitrate_ceiling;
        pj_int64_t m = cfg->min_bitrate;
        /* A ceiling that was never set does not cap. */
        auto clamp_to_estimator = [&] {
            // The limits are only ever tightened, so running this a second time from the local
            // receive branch below changes nothing.
            lo = std::max(lo, m);
            if (c > 0)
                hi = std::min(hi, c);
        };
        // The bitrate already in use wins over an estimate and leaves the limits as they are. In
        // the video upgrade mode it is passed over in favour of the estimate.
        if (bwe->used_tx_bitrate > 0 && !cfg->enabled_for_video_upgrade) {
            PJ_LOG(4, (kSender, "get_init_video_bitrate: use used tx bitrate %u",
                       (unsigned)bwe->used_tx_bitrate));
            found = true;
            e = bwe->used_tx_bitrate;
        } else if (bwe->est_tx_bitrate > 0) {
            PJ_LOG(4, (kSender, "get_init_video_bitrate: use estimated tx bitrate %u",
                       (unsigned)bwe->est_tx_bitrate));
            found = true;
            e = bwe->est_tx_bitrate;
            clamp_to_estimator();
        }
        // Tells whether an estimate exists, even when the used bitrate was taken instead.
        bwe->has_estimate = bwe->est_tx_bitrate > 0;
        // The local receive rate stands in only while the peer has reported none. It can lower the
        // value but not raise it: from 800000 with 500000 received, the result is 500000.
        if (cfg->use_local_probing_rx_bitrate && bwe->e2e_rx_bitrate > 0 &&
            bwe->e2e_peer_rx_bitrate <= 0) {
            PJ_LOG(4, (kSender, "get_init_video_bitrate: use local e2e rx bitrate %u",
                       (unsigned)bwe->e2e_rx_bitrate));
            found = true;
            clamp_to_estimator();
            // The source is set directly, not through init_bwe, so last stays 0 and the stages
            // below compare against a fresh start.
            bwe->source = KO_INIT_BWE_SRC_LOCAL_E2E_RX;
            e = std::min<pj_int64_t>(e, bwe->e2e_rx_bitrate);
        }
    }

    if (env->has_transport && bwe && rec) {
        // The segment is chosen over the whole call only if the configuration allows it and the
        // call is marked as having stored one, which update_last_active_video_segment does.
        const bool use_segment =
            call->last_video_segment_valid && cfg->enable_reuse_bwe_last_video_segment;
        const char *rec_peer;
        pj_uint64_t rec_stamp;
        pj_int32_t rec_self_count;
        pj_int32_t peer_br, local_br;
        // Stays true for the whole-call memory, which is not checked against the peer's network
        // changes.
        bool unchanged = true;
        if (use_segment) {
            const ko_last_active_video_segment_t &s = rec->last_active_video_segment;
            unchanged = load_net(rec->peer_network_change_count) == s.peer_change_count;
            PJ_LOG(4, (kSender, "Use last_active_video_segment_info, peer_network_unchanged = %d",
                       (int)unchanged));
            rec_peer = s.peer_jid_text;
            rec_stamp = s.stamp;
            rec_self_count = s.self_change_count;
            peer_br = s.peer_rx_ema_bitrate;
            local_br = s.rx_ema_bitrate;
        } else {
            const ko_last_active_call_t &s = rec->last_active_call;
            PJ_LOG(4, (kSender, "Use last_active_call_info"));
            rec_peer = s.peer_jid_text;
            rec_stamp = s.stamp;
            rec_self_count = s.self_change_count;
            peer_br = s.peer_rx_total_bitrate;
            local_br = s.rx_total_bitrate;
        }
        const pj_int32_t self_count = load_net(rec->self_network_change_count);
        // All conditions must hold: same own network, young enough, and the same peer if the
        // configuration asks for it. Without that option a memory of a call with someone else
        // counts as well.
        bool match = unchanged && rec_self_count == self_count &&
                     is_recent(rec_stamp, env->now, window) &&
                     (!cfg->his_match_peer_jid || same_text(rec_peer, peer));
        if (match) {
            // Reports that a memory fits, whether or not the configuration lets it influence the
            // bitrate.
            bwe->history_matched = PJ_TRUE;
            // A live value from the estimator keeps history out unless the configuration says to
            // use history whenever there is some.
            if (cfg->his_enable && (!found || cfg->his_always_use_if_avail)) {
                pj_int32_t br = 0, src = 0;
                const char *reason = nullptr;
                // The peer's receive rate is preferred; this side's own is used only when the
                // peer's is absent and the configuration permits it.
                if (peer_br > 0) {
                    br = peer_br;
                    src = KO_INIT_BWE_SRC_LAST_CALL_PEER_RX;
                    reason = "use peer rx vid bitrate in last call";
                } else if (cfg->his_use_local_rx_bitrate && local_br > 0) {
                    br = local_br;
                    src = KO_INIT_BWE_SRC_LAST_CALL_LOCAL_RX;
                    reason = "use rx vid bitrate in last call";
                }
                if (br > 0) {
                    PJ_LOG(4, (kSender,
                               "get_init_video_bitrate: use estimated peer rx bitrate ema %u, br %d",
                               (unsigned)peer_br, (int)br));
                    // History can only lower the value. With a multiplier of 0.8 a remembered
                    // 1000000 gives 800000, which replaces 1200000 but not 600000. The comparison
                    // comes before the cast, so the cast never sees a number too large for 64
                    // bits.
                    double scaled = (double)br * (double)cfg->his_bitrate_multiplier;
                    if (scaled < (double)e)
                        e = scaled > 0 ? (pj_int64_t)scaled : 0;
                    // Called even when e was not lowered, so the source names the last call as the
                    // basis of the value.
                    init_bwe(bwe, src, &last, to_bitrate(e), reason);
                    found = true;
                }
            }
        }

        const ko_last_probing_t &p = rec->last_probing;
        // Probing uses the same window and the same peer rule, but takes no account of the peer's
        // network changes.
        bool probe_match = p.self_change_count == self_count &&
                           is_recent(p.stamp, env->now, window) &&
                           (!cfg->his_match_peer_jid || same_text(p.peer_jid_text, peer));
        if (probe_match) {
            bwe->history_matched = PJ_TRUE;
            // Probing steps in when nothing was found, or when the view's source is still the rott
            // estimate. That source may have been set before this call, so the incoming view
            // matters. A history value recorded above changes the source and so shuts this stage
            // out.
            if (cfg->his_enable && cfg->his_use_recent_probing && (!found || bwe->source == KO_INIT_BWE_SRC_ROTT_TX_ESTIMATE)) {
                // Each step can only lower the value. From e = 900000, a peer rate of 700000 and a
                // rott rate of 600000 give 700000 and then 600000. Were the rott rate 800000, the
                // value would stay at 700000 and init_bwe would leave the source at the peer step.
                pj_int64_t l = (p.e2e_peer_rx_bitrate > 0 && p.e2e_peer_rx_bitrate < e)
                                   ? p.e2e_peer_rx_bitrate
                                   : e;
                init_bwe(bwe, KO_INIT_BWE_SRC_RECENT_E2E_PEER_RX, &last, to_bitrate(l),
                         "use recent e2e probing peer rx");
                e = (p.rott_tx_bitrate > 0 && p.rott_tx_bitrate < l) ? p.rott_tx_bitrate : l;
                init_bwe(bwe, KO_INIT_BWE_SRC_RECENT_ROTT, &last, to_bitrate(e),
                         "use recent rott tx to relay");
                if (cfg->his_use_recent_probing_rx_bitrate && p.e2e_rx_bitrate > 0) {
                    // Runs last, so a lower local rate also becomes the recorded source; an equal
                    // or higher one leaves both as they were.
                    e = std::min<pj_int64_t>(e, p.e2e_rx_bitrate);
                    init_bwe(bwe, KO_INIT_BWE_SRC_RECENT_LOCAL_RX, &last, to_bitrate(e),
                             "use recent probing local rx");
                }
            }
        }
    }

    // The upper limit is applied last and wins if the two cross: a lower limit of 300000 and an
    // upper one of 200000 give 200000. std::clamp is undefined for crossed limits, so it cannot be
    // used here.
    pj_int32_t bitrate = to_bitrate(std::min(hi, std::max(lo, e)));
    // Replaces what the stages wrote with the limited value; the source stays that of the stage.
    if (bwe)
        bwe->bitrate = bitrate;

    // Both sides are widened to 64 bits, because comparing a signed bitrate with an unsigned
    // threshold would turn a negative bitrate into a huge one.
    if (rc.fast_ramp_enabled && env->has_fast_ramp_controller &&
        (pj_int64_t)bitrate < (pj_int64_t)rc.fast_ramp_threshold) {
        if (rc.fast_ramp_stop_outbound)
            stop_fast_ramp(env, "fast ramp: stop outbound due to initial bitrate %d < threshold %u",
                           bitrate, rc.fast_ramp_threshold, KO_FAST_RAMP_OUTBOUND);
        if (rc.fast_ramp_stop_inbound)
            stop_fast_ramp(env, "fast ramp: stop inbound due to initial bitrate %d < threshold %u",
                           bitrate, rc.fast_ramp_threshold, KO_FAST_RAMP_INBOUND);
    }

    pj_int32_t src = bwe ? bwe->source : KO_INIT_BWE_SRC_NONE;
    PJ_LOG(4, (kSender, "get_init_video_bitrate set bitrate %d, source %d", (int)bitrate, (int)src));
    if (source)
        *source = src;
    return bitrate;
}

// Only the primary stream 0 can reach ko_init_vbr_choose; the other paths return a configured or
// callback value and leave the estimator view and the fast ramps untouched.
PJ_DEF(pj_int32_t) ko_init_vbr_for_stream(const ko_init_vbr_config_t *cfg,
                                          const ko_init_vbr_call_t *call, ko_init_vbr_env_t *env,
                                          int stream_id)
{
    static const ko_init_vbr_config_t kNoConfig{};
    if (!cfg)
        cfg = &kNoConfig;
    pj_int32_t bitrate;
    if (stream_id != 0 && stream_id != 1) {
        bitrate = cfg->max_tx_rott_based_bitrate;
    } else if (stream_id == 1) {
        bitrate = cfg->init_secondary_video_stream_bitrate;
    } else {
        // Without call data the platform is 0. The three platforms tested here get a fixed
        // bitrate, ahead of both one-side mode and estimation.
        pj_int32_t platform = call ? call->peer_platform : 0;
        if (platform == KO_PLATFORM_WINDOWS || platform == KO_PLATFORM_PORTAL ||
            platform == KO_PLATFORM_MAC_OS_ELECTRON)
            bitrate = cfg->init_high_end_bitrate;
        else if (cfg->enable_one_side_mode && env && env->one_side_init_bitrate)
            bitrate = env->one_side_init_bitrate(env->user);
        else
            bitrate = ko_init_vbr_choose(cfg, call, env, nullptr);
    }
    PJ_LOG(4, (kSender, "get_init_video_bitrate_by_stream_id bitrate %d, self_vid_stream_id %d",
               (int)bitrate, stream_id));
    return bitrate;
}

namespace {

// Only pointers to the record and the peer text are taken over, so the result must not outlive
// ctx.
ko_init_vbr_call_t call_of(const ko_call_ctx_t *ctx)
{
    ko_init_vbr_call_t call{};
    call.rec = ctx->last_call_record;
    call.peer_jid_text = ctx->peer_jid_text;
    call.last_video_segment_valid = ctx->last_video_segment_valid != 0;
    call.peer_platform = ctx->peer_platform;
    return call;
}

} // namespace

PJ_DEF(pj_int32_t) get_init_video_bitrate(const ko_call_ctx_t *ctx, ko_init_vbr_env_t *env)
{
    // 0 means no choice was made; neither the view nor the fast ramps are touched.
    if (!ctx || !env)
        return 0;
    ko_init_vbr_config_t cfg;
    // The status can be ignored: the only failures are null arguments, and both are addresses of
    // existing objects.
    ko_init_vbr_config_from_params(&ctx->voip_params, &cfg);
    ko_init_vbr_call_t call = call_of(ctx);
    return ko_init_vbr_choose(&cfg, &call, env, nullptr);
}

PJ_DEF(pj_int32_t) get_init_video_bitrate_by_stream_id(const ko_call_ctx_t *ctx,
                                                       ko_init_vbr_env_t *env, int stream_id)
{
    // The checks match get_init_video_bitrate, but here the stream decides whether the estimator
    // is consulted at all.
    if (!ctx || !env)
        return 0;
    ko_init_vbr_config_t cfg;
    ko_init_vbr_config_from_params(&ctx->voip_params, &cfg);
    ko_init_vbr_call_t call = call_of(ctx);
    return ko_init_vbr_for_stream(&cfg, &call, env, stream_id);
}

PJ_DEF(pj_int32_t) get_init_video_bitrate_primary_stream(const ko_call_ctx_t *ctx,
                                                         ko_init_vbr_env_t *env)
{
    return get_init_video_bitrate_by_stream_id(ctx, env, 0);
}

/* ---------------------------------------------------------- memories */

PJ_DEF(pj_status_t) ko_last_call_record_store_call(ko_last_call_record_t *rec,
                                                   const ko_last_call_sample_t *sample,
                                                   const char *peer_jid_text, pj_uint64_t stamp)
{
    if (!rec || !sample)
        return PJ_EINVAL;
    ko_last_active_call_t &c = rec->last_active_call;
    c.rx_total_bitrate = sample->rx_total_bitrate;
    c.self_audio_rx_bitrate = sample->self_audio_rx_bitrate;
    c.peer_rx_total_bitrate = sample->peer_rx_total_bitrate;
    c.peer_audio_stat = sample->peer_audio_stat;
    // Stamped with the network counts of this moment, so a network change during the call does not
    // spoil the memory but one after it does.
    stamp_memory(c, rec, peer_jid_text, stamp);
    PJ_LOG(4, (kSender,
               "Last active call info updated: rx total bitrate %d, peer rx total bitrate %d, "
               "last net medium idx %d, last peer net medium idx %d",
               (int)c.rx_total_bitrate, (int)c.peer_rx_total_bitrate,
               (int)load_net(rec->self_network_medium), (int)load_net(rec->peer_network_medium)));
    return PJ_SUCCESS;
}

// Keeps both the last and the averaged rates; the choice of an initial bitrate reads the averaged
// ones. The previous segment is replaced as a whole, including its peer.
PJ_DEF(pj_status_t) ko_last_call_record_store_segment(ko_last_call_record_t *rec,
                                                      const ko_last_segment_sample_t *sample,
                                                      const char *peer_jid_text,
                                                      pj_uint64_t stamp)
{
    if (!rec || !sample)
        return PJ_EINVAL;
    ko_last_active_video_segment_t &s = rec->last_active_video_segment;
    s.rx_last_bitrate = sample->rx_last_bitrate;
    s.rx_ema_bitrate = sample->rx_ema_bitrate;
    s.self_audio_rx_bitrate = sample->self_audio_rx_bitrate;
    s.peer_rx_last_bitrate = sample->peer_rx_last_bitrate;
    s.peer_rx_ema_bitrate = sample->peer_rx_ema_bitrate;
    s.peer_stat = sample->peer_stat;
    stamp_memory(s, rec, peer_jid_text, stamp);
    PJ_LOG(4, (kSender,
               "Last active video segment updated: rx last bitrate %d, peer rx last bitrate %d, "
               "rx ema bitrate %d, peer rx ema bitrate %d, last net medium idx %d, "
               "last peer net medium idx %d",
               (int)s.rx_last_bitrate, (int)s.peer_rx_last_bitrate, (int)s.rx_ema_bitrate,
               (int)s.peer_rx_ema_bitrate, (int)load_net(rec->self_network_medium),
               (int)load_net(rec->peer_network_medium)));
    return PJ_SUCCESS;
}

// Merges results that arrive one at a time, where the other two stores replace theirs. The probing
// memory is continued only for the same network and peer and within the window, and is wiped
// otherwise.
PJ_DEF(pj_status_t) ko_last_call_record_store_probing(ko_last_call_record_t *rec,
                                                      const ko_init_vbr_config_t *cfg,
                                                      const ko_init_bwe_view_t *bwe,
                                                      const char *peer_jid_text,
                                                      pj_uint64_t stamp)
{
    if (!rec || !cfg || !bwe)
        return PJ_EINVAL;
    if (!bwe->enabled)
        return PJ_EIGNORED;
    ko_last_probing_t &p = rec->last_probing;
    pj_int32_t window = window_sec(cfg, rec);
    // Read once, so the value compared below and the value stored at the end agree even if the
    // network changes in between.
    const pj_int32_t self_count = load_net(rec->self_network_change_count);
    // The peer is compared here whatever his_match_peer_jid says, so rates of two peers are not
    // mixed in one memory. A memory never written has a zero stamp and is wiped as well.
    if (p.self_change_count != self_count ||
        !is_recent(p.stamp, stamp, window) || !same_text(p.peer_jid_text, peer_jid_text))
        pj_bzero(&p, sizeof(p));
    // Rates of zero or less mean nothing new and keep the earlier value. A first report with only
    // a rott rate of 600000 and a second with only a peer rate of 700000 leave both in the memory.
    if (bwe->rott_tx_bitrate > 0)
        p.rott_tx_bitrate = bwe->rott_tx_bitrate;
    if (bwe->e2e_peer_rx_bitrate > 0)
        p.e2e_peer_rx_bitrate = bwe->e2e_peer_rx_bitrate;
    if (bwe->e2e_rx_bitrate > 0)
        p.e2e_rx_bitrate = bwe->e2e_rx_bitrate;
    p.self_change_count = self_count;
    // Each store renews the stamp for all three rates. With a window of 60 seconds, a rate stored
    // at 10 s and followed by another at 50 s still counts until 110 s.
    p.stamp = stamp;
    copy_jid_text(p.peer_jid_text, peer_jid_text);
    PJ_LOG(4, (kSender,
               "Last probing info updated: rott_tx_bitrate %d, e2e_peer_rx_bitrate %d, "
               "e2e_rx_bitrate %d, last net medium idx %d",
               (int)p.rott_tx_bitrate, (int)p.e2e_peer_rx_bitrate, (int)p.e2e_rx_bitrate,
               (int)load_net(rec->self_network_medium)));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) update_last_active_call_info(ko_call_ctx_t *ctx,
                                                 const ko_last_call_sample_t *sample,
                                                 pj_uint64_t stamp)
{
    ko_last_call_record_t *rec;
    pj_status_t s = one_to_one_record(ctx, &rec);
    if (s != PJ_SUCCESS)
        return s;
    // A null sample is rejected by the store, with the previous memory left intact.
    return ko_last_call_record_store_call(rec, sample, ctx->peer_jid_text, stamp);
}

PJ_DEF(pj_status_t) update_last_active_video_segment(ko_call_ctx_t *ctx,
                                                     const ko_last_segment_sample_t *sample,
                                                     pj_uint64_t stamp)
{
    ko_last_call_record_t *rec;
    pj_status_t s = one_to_one_record(ctx, &rec);
    if (s != PJ_SUCCESS)
        return s;
    s = ko_last_call_record_store_segment(rec, sample, ctx->peer_jid_text, stamp);
    // Set only after a successful store, since ko_init_vbr_choose takes the flag as leave to read
    // the segment instead of the whole call.
    if (s == PJ_SUCCESS)
        ctx->last_video_segment_valid = 1;
    return s;
}

PJ_DEF(pj_status_t) update_last_probing_info(ko_call_ctx_t *ctx, const ko_init_bwe_view_t *bwe,
                                             pj_uint64_t stamp)
{
    if (!ctx || !ctx->last_call_record)
        return PJ_EINVAL;
    // No estimator view is a normal case with nothing to remember, so it is told apart from a
    // missing context or record. Group calls are not turned away here, unlike in the two updates
    // above.
    if (!bwe)
        return PJ_EIGNORED;
    ko_init_vbr_config_t cfg;
    ko_init_vbr_config_from_params(&ctx->voip_params, &cfg);
    return ko_last_call_record_store_probing(ctx->last_call_record, &cfg, bwe,
                                             ctx->peer_jid_text, stamp);
}

/* ------------------------------------ delay-based estimator settings */

PJ_DEF(pj_status_t) apply_delay_based_bwe_settings(const voip_params_t *params)
{
    if (!params)
        return PJ_EINVAL;
    g_dbwe_bitrate_estimator = params->bwe.delay_based_bwe_bitrate_estimator_enabled;
    g_dbwe_trendline_filter = params->bwe.delay_based_bwe_trendline_filter_enabled;
    // Stored last, so a reader that sees the mark also sees the switches of the first apply.
    // During a later apply the mark is already set, and a reader may catch one new switch beside
    // one old.
    g_dbwe_set = 1;
    return PJ_SUCCESS;
}

// Returns a copy. Until apply_delay_based_bwe_settings has run, is_set is 0 and the switches are
// only their initial zeros, so callers must look at is_set first.
PJ_DEF(ko_delay_based_bwe_settings_t) ko_delay_based_bwe_settings_get(void)
{
    ko_delay_based_bwe_settings_t s;
    /* The mark first: once it reads set, the switches stored before it are
     * seen too. */
    s.is_set = g_dbwe_set;
    s.bitrate_estimator_enabled = g_dbwe_bitrate_estimator;
    s.trendline_filter_enabled = g_dbwe_trendline_filter;
    return s;
}
