/* One side of a transport-wide feedback exchange in the RTCP tests: its
 * RTCP session (48 kHz, 20 ms frames) and its receive and sent stores. */
#ifndef RTCP_TF_SIDE_H
#define RTCP_TF_SIDE_H

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

struct RtcpTfSide {
    pjmedia_rtcp_tx_state tx = {};
    std::unique_ptr<pjmedia_rtcp_session> sess{new pjmedia_rtcp_session()};
    tfb_store *rx_store = nullptr;
    tfsb_store *tx_store = nullptr;

    void init(pj_pool_t *pool, std::uint32_t own, std::uint32_t peer, bool std_fb)
    {
        pjmedia_rtcp_session_setting s;
        pjmedia_rtcp_session_setting_default(&s);
        s.clock_rate = 48000;
        s.samples_per_frame = 960;
        s.ssrc = own;
        s.std_fb = std_fb;
        s.fb_fmt = 15;
        s.opt.cur_rx_bitrate_calc_win_sz = 1000;
        sess->tx = &tx;
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &s));
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_reset_session_stat(sess.get(), 2));
        sess->peer_ssrc = peer;
        ASSERT_EQ(PJ_SUCCESS, tfb_stores_create(pool, &rx_store, &tx_store));
    }
};

#endif
