/* The RTP header extenders of an encoding stream's sessions, made on its
 * first RTCP association (the transmission offsets need the group's send
 * state, which the session brings). */
#include "stream_int.h"

#include <pjmedia/stream/stream_record.h>

#include <pjmedia/ratecontrol/bwe_ops.h>

#include <pj/errno.h>
#include <pj/log.h>

using stream_int::name_of;

namespace {

// Turns a bit mask of extension types into extender objects and attaches them to one RTP session.
// The public function checks the number asked for against this limit, applies the zero-rate
// signature and the caller's own extender, then has the local factory make one extender per set
// bit from the stream's pool. For some types the factory also keeps a pointer on the session or
// the encoding channel, through which the send path sets values later. A type that fails is logged
// and left out of the session's mask while the others go on.
const unsigned kMaxExtenders = 14;

pj_status_t create_rtp_extender(pjmedia_stream *s, pjmedia_rtp_session *ses, bool media,
                                const pjmedia_rtcp_session *rtcp, unsigned type,
                                rtp_extender **out)
{
    pj_pool_t *pool = s->pool;
    const pjmedia_rtcp_tx_state *tx = rtcp ? rtcp->tx : nullptr;
    pj_timestamp base;
    // Both offset extenders count from the send state's timestamp base; without an RTCP session or
    // its send state the base is 0.
    base.u64 = tx ? tx->ts_base : 0;
    const unsigned clock_hz = s->si.rtp_clock_khz * 1000;
    pj_status_t st;
    switch (type) {
    case 2:
        return transmission_offset_extender_create(pool, clock_hz, 0, &base, out);
    case 3:
        st = media_frame_info_extender(pool, out);
        // Only the media session's extender is kept here, because the cache flush sets its info
        // byte ahead of the media packets.
        if (st == PJ_SUCCESS && media && s->enc)
            s->enc->vo_ext = *out;
        return st;
    case 4:
        return congestion_extender_create(pool, out);
    case 5:
        st = initial_bandwidth_extender_create(pool, s->si.bwe.initial_bw_rate[0],
                                               s->si.bwe.initial_bw_rate[1],
                                               s->si.bwe.initial_bw_on ? PJ_TRUE : PJ_FALSE, out);
        if (st == PJ_SUCCESS)
            ses->initial_bw_ext = *out;
        return st;
    case 6:
        return short_offset_extender_create(pool, clock_hz, 0, &base,
                                            s->si.short_offset_precise ? PJ_TRUE : PJ_FALSE, out);
    case 9:
        st = fast_ramp_extender_create(pool, out);
        if (st == PJ_SUCCESS)
            ses->fast_ramp_ext = *out;
        return st;
    case 11:
        st = loss_info_extender_create(pool, out);
        if (st == PJ_SUCCESS)
            ses->loss_info_ext = *out;
        return st;
    case 14:
        st = stream_subscription_extender_create(pool, s->si.subscription_timeout_ms, out);
        if (st == PJ_SUCCESS)
            ses->subscription_ext = *out;
        return st;
    default:
        PJ_LOG(2, (name_of(s), "Unrecognized RTP extension type %d in create_rtp_extender",
                   (int)type));
        return PJ_EIGNORED;
    }
}

} // namespace

PJ_DEF(pj_status_t) create_rtp_extenders_of_types(pjmedia_stream *stream,
                                                  pjmedia_rtp_session *ses, pj_uint32_t types,
                                                  rtp_extender *extra)
{
    if (!stream || !ses)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    unsigned wanted = extra ? 1 : 0;
    // Type t lives in bit t - 1, so a mask of 0x104 asks for types 3 and 9; with an extra extender
    // that makes three wanted.
    for (unsigned t = 1; t <= 32; ++t)
        if (types & (1u << (t - 1)))
            ++wanted;
    // Checked before anything is attached, so a refused call leaves the session as it was.
    if (wanted > kMaxExtenders)
        return PJ_EINVAL;
    const bool media = s->enc && ses == &s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    if (!s->si.std_mode && s->si.zero_rate_sig == 1) {
        const pj_status_t st = pjmedia_rtp_session_set_zero_rate_sig(ses, s->pool);
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (name_of(s), "Failed to take the zero-rate signature: %d", st));
    }
    // The extra extender has no type bit, so its failure shows only in the log and never in the
    // mask.
    if (extra) {
        const pj_status_t st = pjmedia_rtp_session_add_extender(ses, extra, s->pool);
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (name_of(s), "Failed to add the estimator's RTP extension: %d", st));
    }
    const pjmedia_rtcp_session *rtcp = s->rtcp_cnt ? s->rtcp[0] : nullptr;
    pj_uint32_t made = types;
    for (unsigned t = 1; t <= 32; ++t) {
        const pj_uint32_t bit = 1u << (t - 1);
        if (!(types & bit))
            continue;
        rtp_extender *ext = nullptr;
        pj_status_t st = create_rtp_extender(s, ses, media, rtcp, t, &ext);
        if (st == PJ_SUCCESS)
            st = pjmedia_rtp_session_add_extender(ses, ext, s->pool);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (name_of(s), "Failed to create RTP extension (%d) type %d on encode", st,
                       (int)t));
            // Unknown types end here too, since the factory answers PJ_EIGNORED for them.
            made &= ~bit;
            continue;
        }
        PJ_LOG(4, (name_of(s), "Enabling RTP extension type %d on encode", (int)t));
    }
    // Types from earlier calls stay set. The call succeeds even when some types failed, so the
    // mask is what tells which ones are in use.
    ses->ext_type_mask |= made;
    return PJ_SUCCESS;
}
