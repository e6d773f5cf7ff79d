/* Hostile compound RTCP through the receive dispatcher.
 *
 * Input: byte 0 holds the session's switches (bit 0 standard feedback,
 * bit 1 video, bit 2 sender-side estimation, bit 3 second NACK type,
 * bit 4 always SR, bit 5 the report arrival stamp), the rest the compound
 * packet, copied into a buffer of exactly its size. The packet-kind
 * classifier walks it first. The session is set up
 * afresh for every input and a report is built from what was parsed, so
 * hostile values also pass through the builders. */
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/rtcp_report.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ko_fuzz.h"

namespace {

bool in_store(const pjmedia_rtcp_session *s, const pj_str_t &r)
{
    if (!r.ptr)
        return r.slen == 0;
    return r.ptr >= s->sdes_buf && r.slen >= 0 &&
           r.ptr + r.slen <= s->sdes_buf + sizeof(s->sdes_buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static bool once = [] {
        pj_init();
        pj_log_set_level(0);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    static std::unique_ptr<pjmedia_rtcp_tx_state> tx(new pjmedia_rtcp_tx_state());
    static std::unique_ptr<pjmedia_rtcp_session> sess(new pjmedia_rtcp_session());

    const pj_uint8_t sw = data[0];
    pjmedia_rtcp_session_setting st;
    pjmedia_rtcp_session_setting_default(&st);
    std::strcpy(st.cname, "fuzz@example");
    st.is_video = (sw >> 1) & 1;
    st.clock_rate = st.is_video ? 90000 : 48000;
    st.samples_per_frame = st.is_video ? 3000 : 960;
    st.ssrc = 0x11223344;
    st.fec_ssrc = 0x55667788;
    st.std_fb = sw & 1;
    st.fb_fmt = 15;
    st.always_send_sr = (sw >> 4) & 1;
    st.opt.cur_rx_bitrate_calc_win_sz = 1000;
    st.opt.rtt_adjust_threshold_ms = 100;
    st.opt.rtt_ema_num_samples = (sw >> 6) & 3;
    sess->tx = tx.get();
    check(pjmedia_rtcp_reset_session_stat(sess.get(), PJMEDIA_RTCP_RESET_TX_STATE) == PJ_SUCCESS);
    check(pjmedia_rtcp_init2(sess.get(), &st) == PJ_SUCCESS);
    check(pjmedia_rtcp_reset_session_stat(sess.get(), PJMEDIA_RTCP_RESET_RX_BLOCK) == PJ_SUCCESS);
    sess->peer_ssrc = 0xCAFE;
    if (sw & 0x20) {
        pj_time_val now;
        pjmedia_rtcp_wall_now(&now);
        pjmedia_rtcp_set_rx_time(sess.get(), (pj_int64_t)now.sec * 1000000 + now.msec * 1000 - 5000);
    }

    std::vector<pj_uint8_t> pkt(data + 1, data + size);
    /* The classifier walks the same bytes first, as the transport does. */
    pj_uint32_t mask = 0;
    pj_status_t mrc = pjmedia_rtcp_get_pkt_type_mask(pkt.empty() ? nullptr : pkt.data(),
                                                     pkt.size(), &mask, st.std_fb, st.fb_fmt);
    check(mrc == PJ_SUCCESS || mrc == PJ_EBUG || mrc == PJ_EINVAL);
    check(mrc == PJ_SUCCESS || mask == 0);
    pj_status_t rc = pjmedia_rtcp_rx_rtcp(sess.get(), pkt.empty() ? nullptr : pkt.data(),
                                          pkt.size(), (sw >> 2) & 1, (sw >> 3) & 1,
                                          st.is_video);
    if (pkt.empty()) {
        check(rc == PJ_EINVAL);
        return 0;
    }
    check(rc == PJ_SUCCESS || rc == PJ_ETOOSMALL);
    check(sess->rx.rtcp_pkt == 1);
    check(sess->rx.rtcp_overrun == (rc == PJ_ETOOSMALL ? 1 : 0));
    for (const pj_str_t *r : {&sess->sdes_cname, &sess->sdes_name, &sess->sdes_email,
                              &sess->sdes_phone, &sess->sdes_loc, &sess->sdes_tool,
                              &sess->sdes_note})
        check(in_store(sess.get(), *r));
    check(sess->stat.peer.fraction_lost <= 255);
    check(sess->stat.peer.cum_lost <= 0xFFFFFF);
    check(sess->stat.rtt_raw.n == 0 || (sess->stat.rtt_raw.last >= 0 &&
                                        sess->stat.rtt_raw.last <= 30000000));
    check(sess->stat.peer_fc_bitrate <= PJMEDIA_RTCP_FC_MAX_BITRATE);
    check(sess->stat.peer_fc_max_width <= PJMEDIA_RTCP_FC_MAX_WIDTH);
    check(sess->stat.peer_fc_fps <= PJMEDIA_RTCP_FC_MAX_FPS);

    /* The reply built from the parsed state. */
    void *out = nullptr;
    int len = 0;
    check(pjmedia_rtcp_build_rtcp(sess.get(), sess->stat.peer_rbe, sess->stat.peer_ext5,
                                  sess->stat.peer_cur_rx_bitrate, &out, &len) == PJ_SUCCESS);
    check(len == 56 || len == 76);
    check(pjmedia_rtcp_is_rtcp_pkt(out, (pj_size_t)len));
    return 0;
}
