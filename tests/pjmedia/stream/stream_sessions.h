/* RTCP sessions as the registrar hands them out to the stream tests: one
 * send state for the group, a CNAME each. */
#ifndef STREAM_SESSIONS_H
#define STREAM_SESSIONS_H

#include <pjmedia/rtcp/rtcp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stream_test {

class Sessions
{
public:
    pjmedia_rtcp_session *make(const std::string &cname, pj_uint32_t ssrc = 0x11111111)
    {
        all_.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = all_.back().get();
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        std::snprintf(set.cname, sizeof(set.cname), "%s", cname.c_str());
        set.clock_rate = 16000;
        set.samples_per_frame = 320;
        set.ssrc = ssrc;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        s->tx = &tx_;
        EXPECT_EQ(pjmedia_rtcp_init2(s, &set), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_reset_session_stat(s, PJMEDIA_RTCP_RESET_RX_BLOCK), PJ_SUCCESS);
        return s;
    }

private:
    pjmedia_rtcp_tx_state tx_ = {};
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> all_;
};

/* The RTCP packet types of one compound, in order. */
inline std::vector<int> rtcp_types(const std::vector<pj_uint8_t> &pkt)
{
    std::vector<int> out;
    size_t at = 0;
    while (at + 4 <= pkt.size()) {
        out.push_back(pkt[at + 1]);
        at += 4 * (((size_t)pkt[at + 2] << 8 | pkt[at + 3]) + 1);
    }
    return out;
}

} // namespace stream_test

#endif
