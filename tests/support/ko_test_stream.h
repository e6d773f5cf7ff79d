/* What the audio stream's tests, fuzz target and benchmark stand on
 * without the test framework: a transport that takes every packet and
 * keeps nothing, the info of a 16 kHz Opus stream with the payload types
 * and SSRCs both directions use, and an RTCP session for such streams. */
#ifndef KO_TEST_STREAM_H
#define KO_TEST_STREAM_H

#include <pjmedia/endpoint.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/stream_info.h>
#include <pjmedia/transport/ko_transport.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <initializer_list>

namespace ko_test {

const pj_uint32_t kMediaSsrc = 0x11111111, kFecSsrc = 0x22222222, kOobSsrc = 0x33333333;

/* Attaches, detaches, sends RTCP and is destroyed, all answered with
 * success; a user sets the further operations it needs in ops. base comes
 * first, so the transport's address is the stub's. */
struct StubTransport
{
    pjmedia_transport base;
    pjmedia_transport_op ops;

    static pj_status_t attach(pjmedia_transport *, void *, pjmedia_transport_rtp_cb *,
                              pjmedia_transport_rtcp_cb *, void *, int, pj_uint32_t)
    {
        return PJ_SUCCESS;
    }
    static pj_status_t detach(pjmedia_transport *, void *) { return PJ_SUCCESS; }
    static pj_status_t send_rtcp(pjmedia_transport *, const void *, pj_size_t)
    {
        return PJ_SUCCESS;
    }
    static pj_status_t destroy(pjmedia_transport *) { return PJ_SUCCESS; }

    StubTransport()
    {
        std::memset(&base, 0, sizeof(base));
        std::memset(&ops, 0, sizeof(ops));
        ops.attach = &attach;
        ops.detach = &detach;
        ops.send_rtcp = &send_rtcp;
        ops.destroy = &destroy;
        base.op = &ops;
    }
    StubTransport(const StubTransport &) = delete;
    StubTransport &operator=(const StubTransport &) = delete;
};

/* A 16 kHz Opus stream of dir named name, the codec's default parameters
 * from endpt's manager (Opus registered there). */
inline pj_status_t opus_stream_info(pjmedia_endpt *endpt, unsigned dir, const char *name,
                                    pjmedia_stream_info *si)
{
    pjmedia_stream_info_default(si);
    std::snprintf(si->name, sizeof(si->name), "%s", name);
    si->dir = dir;
    si->fmt.type = PJMEDIA_TYPE_AUDIO;
    si->fmt.pt = 120;
    si->fmt.encoding_name = pj_str(const_cast<char *>("opus"));
    si->fmt.clock_rate = 16000;
    si->fmt.channel_cnt = 1;
    for (pjmedia_stream_rtp_ids *ids : {&si->tx, &si->rx}) {
        ids->pt[PJMEDIA_STREAM_RTP_MEDIA] = 120;
        ids->pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
        ids->pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 120;
        ids->ssrc[PJMEDIA_STREAM_RTP_MEDIA] = kMediaSsrc;
        ids->ssrc[PJMEDIA_STREAM_RTP_FEC] = kFecSsrc;
        ids->ssrc[PJMEDIA_STREAM_RTP_OOB_NACK] = kOobSsrc;
    }
    si->rtp_clock_khz = 16;
    return pjmedia_codec_mgr_get_default_param(pjmedia_endpt_get_codec_mgr(endpt), &si->fmt,
                                               &si->param);
}

/* sess made afresh on tx (which it may share with others) for streams of
 * clock_rate, spf samples a frame, sending from ssrc. */
inline pj_status_t init_rtcp_session(pjmedia_rtcp_session *sess, pjmedia_rtcp_tx_state *tx,
                                     const char *cname, pj_uint32_t ssrc, unsigned clock_rate,
                                     unsigned spf)
{
    std::memset(sess, 0, sizeof(*sess));
    pjmedia_rtcp_session_setting set;
    pjmedia_rtcp_session_setting_default(&set);
    std::snprintf(set.cname, sizeof(set.cname), "%s", cname);
    set.clock_rate = clock_rate;
    set.samples_per_frame = spf;
    set.ssrc = ssrc;
    set.opt.cur_rx_bitrate_calc_win_sz = 1000;
    sess->tx = tx;
    return pjmedia_rtcp_init2(sess, &set);
}

/* An RTP packet of pt, seq and ts from ssrc around payload. */
inline std::vector<pj_uint8_t> rtp_packet(int pt, pj_uint16_t seq, pj_uint32_t ts,
                                          const std::vector<pj_uint8_t> &payload,
                                          pj_uint32_t ssrc)
{
    std::vector<pj_uint8_t> p = {0x80,
                                 (pj_uint8_t)pt,
                                 (pj_uint8_t)(seq >> 8),
                                 (pj_uint8_t)seq,
                                 (pj_uint8_t)(ts >> 24),
                                 (pj_uint8_t)(ts >> 16),
                                 (pj_uint8_t)(ts >> 8),
                                 (pj_uint8_t)ts,
                                 (pj_uint8_t)(ssrc >> 24),
                                 (pj_uint8_t)(ssrc >> 16),
                                 (pj_uint8_t)(ssrc >> 8),
                                 (pj_uint8_t)ssrc};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

} // namespace ko_test

#endif
