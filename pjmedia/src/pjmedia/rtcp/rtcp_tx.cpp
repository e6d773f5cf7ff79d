/* Send accounting of the RTCP session, in the group's shared send state. */
#include <pjmedia/rtcp/rtcp.h>

#include <pj/errno.h>

#include <pjmedia/stream/meter_clock.h>

#include <climits>

PJ_DEF(pj_status_t) pjmedia_rtcp_tx_rtp(pjmedia_rtcp_session *sess, const pj_timestamp *tx_ts,
                                        pj_uint32_t rtp_ts, unsigned payload)
{
    if (!sess || !sess->tx)
        return PJ_EINVAL;
    pjmedia_rtcp_tx_state *tx = sess->tx;
    /* The send time serves the meter too: the clock is read once per
     * packet at most, by the sender that has it already. */
    pj_timestamp now;
    now.u64 = 0;
    if (tx_ts)
        now = *tx_ts;
    else
        meter_clock_now(&now);

    /* Counters wrap as the peer's 32-bit fields do. */
    tx->stat.rtp_pkt = (pj_int32_t)((pj_uint32_t)tx->stat.rtp_pkt + 1);
    tx->stat.bytes = (pj_int32_t)((pj_uint32_t)tx->stat.bytes + payload);
    tx->last_rtp_ts = (pj_int32_t)rtp_ts;
    pjmedia_rtcp_get_ntp_time(tx, &now, &tx->last_tx_ntp);

    const pj_uint64_t bits = (pj_uint64_t)payload * 8;
    bitrate_meter_add(&tx->stat.meter, bits > UINT32_MAX ? UINT32_MAX : (pj_uint32_t)bits, &now);
    const pj_uint32_t rate = bitrate_meter_get_bps(&tx->stat.meter, &now);
    if (rate >= tx->stat.peak_bitrate)
        tx->stat.peak_bitrate = rate;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_rtcp_tx_rtp_failed(pjmedia_rtcp_session *sess)
{
    if (!sess || !sess->tx)
        return PJ_EINVAL;
    sess->tx->stat.rtp_fail = (pj_int32_t)((pj_uint32_t)sess->tx->stat.rtp_fail + 1);
    return PJ_SUCCESS;
}
