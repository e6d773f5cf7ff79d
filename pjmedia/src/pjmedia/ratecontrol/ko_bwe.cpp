/* The estimators' records and their operation tables. */
#include <pjmedia/ratecontrol/ko_bwe.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstddef>

namespace {

const char *const kSender = "ko_bwe";

/* Actions of the marker and transport-change options. */
constexpr pj_uint8_t kActionFullReset = 2;

/* The record behind a head; the heads are its first member. */
ko_bwe_t *of(sender_bwe_t *s)
{
    // Valid only for heads that sit inside a ko_bwe_t.
    return reinterpret_cast<ko_bwe_t *>(s);
}

ko_bwe_t *of(bwe_t *b)
{
    return reinterpret_cast<ko_bwe_t *>(b);
}

ko_bwe_stream_t *of(bwe_stream_t *st)
{
    return reinterpret_cast<ko_bwe_stream_t *>(st);
}

// Destroying an estimator only changes its kind and the pool keeps the memory, so this can still
// be asked afterwards.
bool alive(const ko_bwe_t *b)
{
    return b->kind != KO_BWE_KIND_NONE;
}

/* ---------------------------------------------------------- TFRC sender */

void set_estimate(ko_bwe_t *b, pj_uint32_t bps)
{
    // The mark stays once set; a later rise does not clear it.
    if ((pj_int32_t)bps < b->estimate_bps)
        b->ramped_down = 1;
    b->estimate_bps = (pj_int32_t)bps;
}

// A bound of 0 means no bound. The lower one is applied last and wins a conflict: 500 with upper
// 300 and lower 400 becomes 300, then 400.
pj_uint32_t bounded(const ko_bwe_t *b, pj_uint32_t bps)
{
    if (b->upper_bps && bps > b->upper_bps)
        bps = b->upper_bps;
    if (b->lower_bps && bps < b->lower_bps)
        bps = b->lower_bps;
    return bps;
}

// The bounds are stored first because bounded reads them. The current estimate is then pulled
// inside at once, and a drop caused this way counts as ramping down.
void tfrc_clamp(sender_bwe_t *s, pj_uint32_t lower, pj_uint32_t upper)
{
    ko_bwe_t *b = of(s);
    b->lower_bps = lower;
    b->upper_bps = upper;
    set_estimate(b, bounded(b, (pj_uint32_t)b->estimate_bps));
}

// Fills both the plain and the combined estimate slots; the remote value is not mixed in.
pj_uint32_t tfrc_get_bwe(sender_bwe_t *s)
{
    return (pj_uint32_t)of(s)->estimate_bps;
}

/* The least form has no report statistics to estimate from. */
pj_status_t tfrc_update(sender_bwe_t *, const struct rtcp_rc_stats *, int)
{
    return PJ_EIGNORED;
}

pj_status_t tfrc_set_remote_bwe(sender_bwe_t *s, pj_uint32_t bps)
{
    // 0 carries no estimate, so the last remote value is kept. It is stored apart from
    // estimate_bps and does not change it.
    if (bps)
        of(s)->remote_bps = bps;
    return PJ_SUCCESS;
}

pj_uint32_t tfrc_get_remote_bwe(sender_bwe_t *s)
{
    return of(s)->remote_bps;
}

int tfrc_rx_hit_tx(sender_bwe_t *)
{
    return 0;
}

float tfrc_get_packet_loss(sender_bwe_t *)
{
    return 0.0f;
}

void tfrc_get_stats(sender_bwe_t *s, sender_bwe_stats *out)
{
    if (!out)
        return;
    // Statistics this form does not gather read as 0; only the mode flag is filled in.
    pj_bzero(out, sizeof(*out));
    out->conservative_mode_enabled = of(s)->sender_settings.conservative_mode_enabled;
}

// The caller's range is applied first and the stored bounds second, so the stored ones win: a
// probe of 900 with upper 800 and a stored upper of 600 ends at 600.
void tfrc_take_probed_bwe(sender_bwe_t *s, pj_uint32_t probed, pj_uint32_t lower,
                          pj_uint32_t upper)
{
    ko_bwe_t *b = of(s);
    if (upper && probed > upper)
        probed = upper;
    if (probed < lower)
        probed = lower;
    // A result of 0 means the probe found nothing and no lower limit was given; the estimate then
    // stays.
    if (probed)
        set_estimate(b, bounded(b, probed));
}

void tfrc_reset_stats(sender_bwe_t *) {}

// Either output may be NULL. The ceiling is the stored upper bound, so 0 means that none is set.
pj_status_t tfrc_get_ceiling(sender_bwe_t *s, pj_uint32_t *ceiling, pj_uint32_t *congestion)
{
    if (ceiling)
        *ceiling = of(s)->upper_bps;
    if (congestion)
        *congestion = 0;
    return PJ_SUCCESS;
}

pj_status_t tfrc_set_frc(sender_bwe_t *s, struct fast_ramp_controller *frc)
{
    // Only the pointer is kept, so the controller has to live as long as callers may fetch it
    // here. NULL removes it.
    of(s)->fast_ramp_controller = frc;
    return PJ_SUCCESS;
}

struct fast_ramp_controller *tfrc_get_frc(sender_bwe_t *s)
{
    return of(s)->fast_ramp_controller;
}

int tfrc_has_ramped_down(sender_bwe_t *s)
{
    return of(s)->ramped_down;
}

/* Sent and received packets and the shaper stay empty. */
const sender_bwe_ops kTfrcOps = {
    .clamp = &tfrc_clamp,
    .get_combined_bwe = &tfrc_get_bwe,
    .update = &tfrc_update,
    .set_remote_bwe = &tfrc_set_remote_bwe,
    .get_remote_bwe = &tfrc_get_remote_bwe,
    .get_bwe = &tfrc_get_bwe,
    .rx_bwe_hit_tx_bwe = &tfrc_rx_hit_tx,
    .get_packet_loss = &tfrc_get_packet_loss,
    .get_stats = &tfrc_get_stats,
    .on_rtp_sent = nullptr,
    .on_rtp_received = nullptr,
    .set_traffic_shaper = nullptr,
    .take_probed_bwe = &tfrc_take_probed_bwe,
    .reset_stats = &tfrc_reset_stats,
    .get_ceiling = &tfrc_get_ceiling,
    .set_fast_ramp_controller = &tfrc_set_frc,
    .get_fast_ramp_controller = &tfrc_get_frc,
    .has_ramped_down = &tfrc_has_ramped_down,
};

/* ----------------------------------------------- receive side and local */

void stream_detach(bwe_stream_t *st)
{
    // Frees the slot for reuse. The handle must not be used afterwards, since the next attachment
    // may get the same slot.
    of(st)->in_use = 0;
}

void stream_set_offset(bwe_stream_t *st, pj_uint32_t ntp_mid, pj_uint32_t rtp_ts)
{
    of(st)->offset_ntp = ntp_mid;
    of(st)->offset_rtp = rtp_ts;
}

// Only counts; the arrival details are not read and do not move the estimate.
void stream_incoming_packet(bwe_stream_t *st, const pjmedia_rtp_arrival_info *)
{
    ++of(st)->packets;
}

pj_status_t stream_configure_bitrates(bwe_stream_t *st, pj_int32_t min_bps, pj_int32_t max_bps)
{
    of(st)->min_bps = min_bps;
    of(st)->max_bps = max_bps;
    return PJ_SUCCESS;
}

/* The least form keeps no detector: the state is "normal" and no SSRC is
 * known. */
int stream_get_usage_state(bwe_stream_t *, pj_uint32_t, pj_uint8_t *state)
{
    if (state)
        *state = 0;
    return 0;
}

// Writes to the owner's record, so all its streams share one estimate and the latest call wins.
// The flag is what makes the estimate getters report it.
void stream_set_bwe(bwe_stream_t *st, pj_uint32_t bps, pj_uint32_t)
{
    ko_bwe_t *b = of(st->owner);
    b->estimate_bps = (pj_int32_t)bps;
    b->has_estimate = 1;
}

const bwe_stream_ops kRemoteStreamOps = {
    .detach = &stream_detach,
    .set_offset = &stream_set_offset,
    .incoming_packet = &stream_incoming_packet,
    .configure_bitrates = &stream_configure_bitrates,
    .get_usage_state = &stream_get_usage_state,
    .set_bwe = &stream_set_bwe,
};

/* The local estimator has no sender-report alignment. */
const bwe_stream_ops kLocalStreamOps = {
    .detach = &stream_detach,
    .set_offset = nullptr,
    .incoming_packet = &stream_incoming_packet,
    .configure_bitrates = &stream_configure_bitrates,
    .get_usage_state = &stream_get_usage_state,
    .set_bwe = &stream_set_bwe,
};

void reset_estimate(ko_bwe_t *b)
{
    ++b->reset_count;
    // The start value is restored, but with the flag cleared below the getters of the packet-fed
    // kinds answer "none" until a new estimate is set.
    b->estimate_bps = b->kind == KO_BWE_KIND_TFRC_SENDER ? b->init_bps : b->min_bps;
    b->has_estimate = 0;
}

// Changing the kind makes later attachments and resets do nothing, and the streams are released
// with their owner. The memory stays with the pool.
void fed_destroy(bwe_t *h)
{
    ko_bwe_t *b = of(h);
    b->kind = KO_BWE_KIND_NONE;
    for (ko_bwe_stream_t &st : b->streams)
        st.in_use = 0;
}

// Mode 0 takes audio only, mode 1 everything but audio, and other modes take both.
bool mode_takes(pj_int32_t mode, pj_bool_t is_audio)
{
    if (mode == 0)
        return is_audio;
    if (mode == 1)
        return !is_audio;
    return true;
}

bwe_stream_t *fed_attach_stream(bwe_t *h, pj_uint32_t clock_rate, pj_bool_t is_audio)
{
    ko_bwe_t *b = of(h);
    if (!alive(b) || !mode_takes(b->settings.webrtc.bwe_mode, is_audio))
        return nullptr;
    // The first free slot is used, and slots freed by a detach are found again.
    for (ko_bwe_stream_t &st : b->streams) {
        if (st.in_use)
            continue;
        // A used slot still holds its last stream's counters, bitrates and offsets. The clearing
        // must come before in_use is set, as it wipes that too.
        pj_bzero(&st, sizeof(st));
        st.base.op = b->kind == KO_BWE_KIND_LOCAL ? &kLocalStreamOps : &kRemoteStreamOps;
        // stream_set_bwe finds the shared record through this pointer.
        st.base.owner = h;
        st.in_use = 1;
        st.is_audio = is_audio ? 1 : 0;
        st.clock_rate = clock_rate;
        return &st.base;
    }
    PJ_LOG(4, (kSender, "bwe_attach_stream: all %d stream slots taken", KO_BWE_MAX_STREAMS));
    return nullptr;
}

void fed_update_rtt(bwe_t *h, pj_uint32_t rtt_ms)
{
    // 0 means no measurement, so the last RTT stays.
    if (rtt_ms)
        of(h)->rtt_ms = rtt_ms;
}

void fed_process(bwe_t *) {}

pj_uint32_t remote_get_estimate(bwe_t *h)
{
    const ko_bwe_t *b = of(h);
    return b->has_estimate ? (pj_uint32_t)b->estimate_bps : 0;
}

// Differs from the remote form only in its "none" value, which is why the two tables have separate
// getters.
pj_uint32_t local_get_estimate(bwe_t *h)
{
    const ko_bwe_t *b = of(h);
    return b->has_estimate ? (pj_uint32_t)b->estimate_bps : BWE_ESTIMATE_NONE;
}

// Adds up the minimums of attached streams and passes over unset or negative ones: 30000, 0 and
// 50000 give 80000.
pj_uint32_t fed_get_min_bitrate(bwe_t *h)
{
    pj_uint32_t sum = 0;
    for (const ko_bwe_stream_t &st : of(h)->streams) {
        if (st.in_use && st.min_bps > 0)
            sum += (pj_uint32_t)st.min_bps;
    }
    return sum;
}

void fed_reset(bwe_t *h)
{
    ko_bwe_t *b = of(h);
    if (alive(b))
        reset_estimate(b);
}

/* Timestamps are all a least form would reset short of everything. */
void fed_act(ko_bwe_t *b, pj_uint8_t action)
{
    // Other actions are ignored, as is a request on a destroyed estimator.
    if (alive(b) && action == kActionFullReset)
        reset_estimate(b);
}

// The 0 passed on is not the full reset, so the estimate survives a change of transport.
void fed_transport_changed(bwe_t *h)
{
    /* No parameter sets the transport-change action. */
    fed_act(of(h), 0);
}

void fed_rx_rtp_marker(bwe_t *h)
{
    // The estimate is reset on a marker only if the option holds kActionFullReset.
    fed_act(of(h), of(h)->settings.webrtc.action_on_rtp_marker);
}

const bwe_ops kRemoteOps = {
    .destroy = &fed_destroy,
    .attach_stream = &fed_attach_stream,
    .update_rtt = &fed_update_rtt,
    .process = &fed_process,
    .get_estimate = &remote_get_estimate,
    .get_min_bitrate = &fed_get_min_bitrate,
    .reset = &fed_reset,
    .transport_changed = &fed_transport_changed,
    .rx_rtp_marker = &fed_rx_rtp_marker,
    .get_rtp_extender = nullptr,
};

/* The local estimator runs on each feedback record: no periodic step. */
const bwe_ops kLocalOps = {
    .destroy = &fed_destroy,
    .attach_stream = &fed_attach_stream,
    .update_rtt = &fed_update_rtt,
    .process = nullptr,
    .get_estimate = &local_get_estimate,
    .get_min_bitrate = &fed_get_min_bitrate,
    .reset = &fed_reset,
    .transport_changed = &fed_transport_changed,
    .rx_rtp_marker = &fed_rx_rtp_marker,
    .get_rtp_extender = nullptr,
};

// The record starts zeroed, with no estimate and no streams. The kind and the table have to agree,
// because the kind later decides which of the two heads is handed out.
ko_bwe_t *alloc_bwe(pj_pool_t *pool, ko_bwe_kind_t kind)
{
    ko_bwe_t *b = PJ_POOL_ZALLOC_T(pool, ko_bwe_t);
    if (!b) {
        PJ_LOG(4, (kSender, "bwe alloc failed"));
        return nullptr;
    }
    if (kind == KO_BWE_KIND_TFRC_SENDER)
        b->head.sender.op = &kTfrcOps;
    else
        b->head.bwe.op = kind == KO_BWE_KIND_LOCAL ? &kLocalOps : &kRemoteOps;
    b->kind = kind;
    return b;
}

// The casts in of() rely on this; a member placed before the head would break each operation.
static_assert(offsetof(ko_bwe_t, head) == 0, "the tables are reached through the record");
static_assert(offsetof(ko_bwe_stream_t, base) == 0, "the table is reached through the record");

}  // namespace

PJ_DEF(ko_bwe_t *) webrtc_bwe_create(pj_pool_t *pool, unsigned clock_rate, int min_bps,
                                     const voip_bwe_params_t *settings)
{
    if (!pool || !settings)
        return nullptr;
    PJ_LOG(4, (kSender, "webrtc_bwe_create sampling_freq %d, min_bps %d", (int)clock_rate,
               min_bps));
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_REMOTE);
    if (!b)
        return nullptr;
    b->clock_rate = clock_rate;
    b->min_bps = min_bps;
    // The minimum is only a start value: has_estimate is still 0, so the getter reports no
    // estimate until one is set.
    b->estimate_bps = min_bps;
    // Copied, so the caller's settings may change or go away afterwards.
    b->settings = *settings;
    return b;
}

PJ_DEF(ko_bwe_t *) webrtc_bwe_local_create(pj_pool_t *pool, int min_bps,
                                           const voip_bwe_params_t *settings)
{
    if (!pool || !settings)
        return nullptr;
    PJ_LOG(4, (kSender, "webrtc_bwe_local_create min_bps %d", min_bps));
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_LOCAL);
    if (!b)
        return nullptr;
    b->min_bps = min_bps;
    b->estimate_bps = min_bps;
    b->settings = *settings;
    // Changes only this estimator's own copy. mode_takes accepts both audio and video in either
    // mode.
    if (b->settings.webrtc.bwe_mode == 4)
        b->settings.webrtc.bwe_mode = 2;
    return b;
}

PJ_DEF(pj_status_t) webrtc_bwe_destroy(ko_bwe_t *bwe)
{
    // A TFRC record has a sender table in its head, so it must not be destroyed through the
    // packet-fed one. A second call finds the kind cleared and gets PJ_EINVAL.
    if (!bwe || !alive(bwe) || bwe->kind == KO_BWE_KIND_TFRC_SENDER)
        return PJ_EINVAL;
    bwe->head.bwe.op->destroy(&bwe->head.bwe);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfrc_sender_bwe_create(pj_pool_t *pool, const vid_rc_params_t *settings,
                                           int init_bwe, ko_bwe_t **out, int index)
{
    if (!pool || !settings || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // The output was cleared just before, so a failed allocation leaves the caller with NULL.
    ko_bwe_t *b = alloc_bwe(pool, KO_BWE_KIND_TFRC_SENDER);
    if (!b)
        return PJ_ENOMEM;
    // The start value is kept apart because estimate_bps changes with clamps and probes.
    b->init_bps = init_bwe;
    b->estimate_bps = init_bwe;
    b->stream_index = index;
    b->sender_settings = *settings;
    *out = b;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfrc_sender_bwe_destroy(ko_bwe_t *bwe)
{
    if (!bwe || bwe->kind != KO_BWE_KIND_TFRC_SENDER)
        return PJ_EINVAL;
    // Only the kind changes: ko_bwe_sender then gives NULL, while the memory remains with the
    // pool.
    bwe->kind = KO_BWE_KIND_NONE;
    return PJ_SUCCESS;
}

// Gives NULL for a missing, destroyed or packet-fed record, and the sender wrappers accept that
// NULL. The kind test keeps the head from being read as the wrong type.
PJ_DEF(sender_bwe_t *) ko_bwe_sender(ko_bwe_t *bwe)
{
    return bwe && bwe->kind == KO_BWE_KIND_TFRC_SENDER ? &bwe->head.sender : nullptr;
}

// The counterpart for the remote and local kinds; a TFRC or destroyed record gives NULL.
PJ_DEF(bwe_t *) ko_bwe_packet_fed(ko_bwe_t *bwe)
{
    return bwe && (bwe->kind == KO_BWE_KIND_REMOTE || bwe->kind == KO_BWE_KIND_LOCAL)
               ? &bwe->head.bwe
               : nullptr;
}
