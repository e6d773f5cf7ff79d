/* The estimators' call wrappers and the transport-feedback drain. */
#include <pjmedia/ratecontrol/bwe_ops.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "bwe";

/* The slot of an object's table, or NULL for a missing object or an
 * empty slot. */
template <typename Obj, typename Ops, typename Slot>
Slot slot_of(Obj *o, Slot Ops::*member)
{
    // The table pointer is tested as well as the object, so a head whose table was never set also
    // gives NULL. The three cases look alike to the caller; wrappers that must tell them apart
    // test the object themselves.
    return o && o->op ? o->op->*member : nullptr;
}

/* The receive side's "none" is 0, the local one's all bits set; neither is
 * a bitrate a sender may be given. */
bool valid_estimate(pj_uint32_t bps)
{
    return bps != 0 && bps != BWE_ESTIMATE_NONE;
}

} // namespace

// Flattens the two-level parameters into one record: the implementation choice, the short offset
// pair and the sender-side switch come from the outer level, the rest from its webrtc member. A
// NULL argument leaves the output untouched.
PJ_DEF(pj_status_t) bwe_options_from_params(const voip_bwe_params_t *params, bwe_options *out)
{
    if (!params || !out)
        return PJ_EINVAL;
    const voip_bwe_webrtc_params_t &w = params->webrtc;
    // Cleared first so that an option not assigned below reads as 0 and never as leftover memory.
    // A new option needs its own line here.
    pj_bzero(out, sizeof(*out));
    out->max_unknown_on_rate_increase = w.max_unknown_on_rate_increase;
    out->use_audio_packet_rate = w.use_audio_packet_rate;
    out->reset_rcc_on_bwe_reset = w.reset_rcc_on_bwe_reset;
    out->reset_oud_timestamp_on_bwe_reset = w.reset_oud_timestamp_on_bwe_reset;
    out->action_on_rtp_marker = w.action_on_rtp_marker;
    out->reset_bwe_on_stream_active_for_audio_call = w.reset_bwe_on_stream_active_for_audio_call;
    out->reset_bwe_on_stream_active_for_video_call = w.reset_bwe_on_stream_active_for_video_call;
    out->override_fec_ssrc_with_rtp_ssrc = w.override_fec_ssrc_with_rtp_ssrc;
    out->start_remb_with_init_bwe = w.start_remb_with_init_bwe;
    out->start_remb_with_init_bwe_multiplier = w.start_remb_with_init_bwe_multiplier;
    out->bwe_mode = w.bwe_mode;
    out->bwe_impl = params->bwe_impl;
    out->enable_short_offset = params->enable_short_offset;
    out->short_offset_precise = params->short_offset_precise;
    out->run_bwe_on_sender_side = params->run_bwe_on_sender_side;
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ sender side */

PJ_DEF(void) sender_bwe_clamp(sender_bwe_t *s, pj_uint32_t lower, pj_uint32_t upper)
{
    // With no operation the bounds are dropped silently; the void return gives the caller no sign
    // of it.
    if (auto f = slot_of(s, &sender_bwe_ops::clamp))
        f(s, lower, upper);
}

// The answer 0 covers a missing estimator, a missing operation and an estimator that itself
// reports 0.
PJ_DEF(pj_uint32_t) sender_bwe_get_combined_bwe(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::get_combined_bwe);
    return f ? f(s) : 0;
}

// The object is tested apart from the slot because the two failures differ: no estimator gives
// PJ_EINVAL, while an estimator that lacks the operation gives PJ_EINVALIDOP.
PJ_DEF(pj_status_t) sender_bwe_update(sender_bwe_t *s, const struct rtcp_rc_stats *stats,
                                      int source)
{
    if (!s || !s->op)
        return PJ_EINVAL;
    auto f = s->op->update;
    return f ? f(s, stats, source) : PJ_EINVALIDOP;
}

// Splits the failures the same way as sender_bwe_update. The drain below ignores the result.
PJ_DEF(pj_status_t) sender_bwe_set_remote_bwe(sender_bwe_t *s, pj_uint32_t bps)
{
    if (!s || !s->op)
        return PJ_EINVAL;
    auto f = s->op->set_remote_bwe;
    return f ? f(s, bps) : PJ_EINVALIDOP;
}

PJ_DEF(pj_uint32_t) sender_bwe_get_remote_bwe(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::get_remote_bwe);
    return f ? f(s) : 0;
}

PJ_DEF(pj_uint32_t) sender_bwe_get_bwe(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::get_bwe);
    return f ? f(s) : 0;
}

PJ_DEF(int) sender_bwe_rx_bwe_hit_tx_bwe(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::rx_bwe_hit_tx_bwe);
    return f ? f(s) : 0;
}

// A loss of 0 is also the answer when nothing can measure it.
PJ_DEF(float) sender_bwe_get_packet_loss(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::get_packet_loss);
    return f ? f(s) : 0.0f;
}

// The output is not written when the operation is missing, so a caller that reads it regardless
// has to fill it beforehand.
PJ_DEF(void) sender_bwe_get_stats(sender_bwe_t *s, sender_bwe_stats *out)
{
    if (auto f = slot_of(s, &sender_bwe_ops::get_stats))
        f(s, out);
}

// An optional hook: even a NULL estimator counts as success, so the packet path needs no test of
// its own. The TFRC table leaves this slot empty.
PJ_DEF(pj_status_t) sender_bwe_on_rtp_sent(sender_bwe_t *s, const void *pkt, pj_size_t len)
{
    auto f = slot_of(s, &sender_bwe_ops::on_rtp_sent);
    return f ? f(s, pkt, len) : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) sender_bwe_on_rtp_received(sender_bwe_t *s, const pjmedia_rtp_ext_info *hdr)
{
    auto f = slot_of(s, &sender_bwe_ops::on_rtp_received);
    return f ? f(s, hdr) : PJ_SUCCESS;
}

// Success does not prove that the shaper was taken; with an empty slot the pointer is simply
// dropped.
PJ_DEF(pj_status_t) sender_bwe_set_traffic_shaper(sender_bwe_t *s, ko_traffic_shaper_t *shaper)
{
    auto f = slot_of(s, &sender_bwe_ops::set_traffic_shaper);
    return f ? f(s, shaper) : PJ_SUCCESS;
}

PJ_DEF(void) sender_bwe_take_probed_bwe(sender_bwe_t *s, pj_uint32_t probed, pj_uint32_t lower,
                                        pj_uint32_t upper)
{
    if (auto f = slot_of(s, &sender_bwe_ops::take_probed_bwe))
        f(s, probed, lower, upper);
}

PJ_DEF(void) sender_bwe_reset_stats(sender_bwe_t *s)
{
    if (auto f = slot_of(s, &sender_bwe_ops::reset_stats))
        f(s);
}

// Success may come with both outputs unwritten when the slot is empty, so they need initial
// values.
PJ_DEF(pj_status_t) sender_bwe_get_ceiling(sender_bwe_t *s, pj_uint32_t *ceiling,
                                           pj_uint32_t *congestion_ceiling)
{
    auto f = slot_of(s, &sender_bwe_ops::get_ceiling);
    return f ? f(s, ceiling, congestion_ceiling) : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) sender_bwe_set_fast_ramp_controller(sender_bwe_t *s,
                                                        struct fast_ramp_controller *frc)
{
    auto f = slot_of(s, &sender_bwe_ops::set_fast_ramp_controller);
    return f ? f(s, frc) : PJ_SUCCESS;
}

PJ_DEF(struct fast_ramp_controller *) sender_bwe_get_fast_ramp_controller(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::get_fast_ramp_controller);
    return f ? f(s) : nullptr;
}

PJ_DEF(int) sender_bwe_has_ramped_down(sender_bwe_t *s)
{
    auto f = slot_of(s, &sender_bwe_ops::has_ramped_down);
    return f ? f(s) : 0;
}

/* ----------------------------------------------------------- packet-fed */

PJ_DEF(void) bwe_destroy(bwe_t *b)
{
    if (auto f = slot_of(b, &bwe_ops::destroy))
        f(b);
}

// NULL means no estimator, no operation or a refusal by the estimator. The stream wrappers below
// accept that NULL and do nothing or return an error.
PJ_DEF(bwe_stream_t *) bwe_attach_stream(bwe_t *b, pj_uint32_t clock_rate, pj_bool_t is_audio)
{
    auto f = slot_of(b, &bwe_ops::attach_stream);
    return f ? f(b, clock_rate, is_audio) : nullptr;
}

PJ_DEF(void) bwe_update_rtt(bwe_t *b, pj_uint32_t rtt_ms)
{
    if (auto f = slot_of(b, &bwe_ops::update_rtt))
        f(b, rtt_ms);
}

// The local estimator's table has no such step, and the call then does nothing.
PJ_DEF(void) bwe_process(bwe_t *b)
{
    if (auto f = slot_of(b, &bwe_ops::process))
        f(b);
}

// Two values mean "no estimate": 0, also given for a missing estimator, and BWE_ESTIMATE_NONE from
// the local one. Callers have to rule out both, as the drain does.
PJ_DEF(pj_uint32_t) bwe_get_estimate(bwe_t *b)
{
    auto f = slot_of(b, &bwe_ops::get_estimate);
    return f ? f(b) : 0;
}

PJ_DEF(void) bwe_reset(bwe_t *b)
{
    if (auto f = slot_of(b, &bwe_ops::reset))
        f(b);
}

PJ_DEF(void) bwe_transport_changed(bwe_t *b)
{
    if (auto f = slot_of(b, &bwe_ops::transport_changed))
        f(b);
}

PJ_DEF(void) bwe_rx_rtp_marker(bwe_t *b)
{
    if (auto f = slot_of(b, &bwe_ops::rx_rtp_marker))
        f(b);
}

PJ_DEF(rtp_extender *) bwe_get_rtp_extender(bwe_t *b)
{
    auto f = slot_of(b, &bwe_ops::get_rtp_extender);
    return f ? f(b) : nullptr;
}

/* ------------------------------------------------------ stream attachment */

PJ_DEF(void) bwe_stream_set_offset(bwe_stream_t *st, pj_uint32_t ntp_mid, pj_uint32_t rtp_ts)
{
    // The local stream table leaves this slot empty, so offsets given to such a stream are
    // ignored.
    if (auto f = slot_of(st, &bwe_stream_ops::set_offset))
        f(st, ntp_mid, rtp_ts);
}

PJ_DEF(void) bwe_stream_incoming_packet(bwe_stream_t *st, const pjmedia_rtp_arrival_info *info)
{
    if (auto f = slot_of(st, &bwe_stream_ops::incoming_packet))
        f(st, info);
}

// Both failures give a plain -1, unlike the PJ_ codes of the sender wrappers, so callers can only
// compare with PJ_SUCCESS. The log line appears only for a stream that has a table.
PJ_DEF(pj_status_t) bwe_stream_configure_bitrates(bwe_stream_t *st, pj_int32_t min_bps,
                                                  pj_int32_t max_bps)
{
    if (!st || !st->op)
        return -1;
    PJ_LOG(4, (kSender, "bwe_stream_configure_bitrates min %d, max %d", min_bps, max_bps));
    auto f = st->op->configure_bitrates;
    return f ? f(st, min_bps, max_bps) : -1;
}

PJ_DEF(void) bwe_stream_set_bwe(bwe_stream_t *st, pj_uint32_t bps, pj_uint32_t time)
{
    if (auto f = slot_of(st, &bwe_stream_ops::set_bwe))
        f(st, bps, time);
}

/* ---------------------------------------------------------------- drain */

PJ_DEF(pj_status_t) bwe_apply_transport_feedback(const tfsb_store *ring, pj_int32_t first,
                                                 pj_int32_t last, bwe_t *b, bwe_stream_t *stream,
                                                 sender_bwe_t *sender)
{
    /* An index outside the ring would be read past its end, and the walk
     * would never meet it. */
    if (!ring || first < 0 || first >= TFSB_STORE_LEN || last < 0 || last >= TFSB_STORE_LEN)
        return PJ_EINVAL;
    // Without an estimator or a stream the replay is skipped, and the call still succeeds.
    if (b && stream) {
        pj_int32_t i = first;
        // The count limits the walk to one turn of the ring. With first at TFSB_STORE_LEN - 1 and
        // last at 1, it visits the final slot, then 0 and 1; with first equal to last it visits
        // one slot.
        for (int n = 0; n < TFSB_STORE_LEN; ++n) {
            const tfsb_entry &e = ring->entry[i];
            /* No arrival: lost, or not acknowledged yet. */
            if (e.arrival_ms > 0) {
                pjmedia_rtp_arrival_info info;
                // Fields that the ring entry does not supply stay 0 for the estimator.
                pj_bzero(&info, sizeof(info));
                info.ssrc = e.ssrc;
                info.seq = e.seq;
                info.size = (pj_uint32_t)e.size;
                info.rtp_time_ms = e.send_ms;
                info.arrival_ms = (pj_int64_t)e.arrival_ms;
                bwe_stream_incoming_packet(stream, &info);
            }
            // Tested after the entry is fed, which makes last inclusive.
            if (i == last)
                break;
            i = i + 1 < TFSB_STORE_LEN ? i + 1 : 0;
        }
    }
    // Comes after the whole range is fed and before the estimate is read, so an estimator with a
    // periodic step can count these packets. A NULL estimator is accepted by the wrapper.
    bwe_process(b);
    if (b && sender) {
        // An estimate that says "none" is not passed on, so the sender keeps the remote value it
        // had.
        const pj_uint32_t estimate = bwe_get_estimate(b);
        if (valid_estimate(estimate))
            (void)sender_bwe_set_remote_bwe(sender, estimate);
    }
    return PJ_SUCCESS;
}
