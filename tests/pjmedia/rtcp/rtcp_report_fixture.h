/* Sessions in registrar-like groups for the report, SDES/BYE and
 * dispatcher tests, on the hand-set clock. */
#ifndef RTCP_REPORT_FIXTURE_H
#define RTCP_REPORT_FIXTURE_H

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/rtcp_report.h>

#include "ko_test.h"
#include "rtcp_test_clock.h"

#include <pj/log.h>

#include <cstring>
#include <memory>
#include <vector>

namespace rtcp_test {

using Bytes = std::vector<pj_uint8_t>;

/* One group: its shared send state and its sessions. */
struct Group {
    // Declared before the sessions, so it is destroyed after them and their tx pointers stay valid
    // until they are gone.
    std::unique_ptr<pjmedia_rtcp_tx_state> tx{new pjmedia_rtcp_tx_state()};
    std::vector<std::unique_ptr<pjmedia_rtcp_session>> sess;

    // Returns a borrowed pointer that stays valid as the group grows, because the vector moves the
    // owning pointers and not the sessions. The setting is a copy, so one setting can serve
    // several sessions.
    pjmedia_rtcp_session *add(pjmedia_rtcp_session_setting setting)
    {
        sess.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = sess.back().get();
        s->tx = tx.get();
        if (pjmedia_rtcp_init2(s, &setting) != PJ_SUCCESS ||
            pjmedia_rtcp_reset_session_stat(s, PJMEDIA_RTCP_RESET_RX_BLOCK) != PJ_SUCCESS)
            ADD_FAILURE() << "session set-up failed";
        return s;
    }
};

class RtcpReportFixture : public ko_test::EngineTest
{
protected:
    ManualClock clock;

    void SetUp() override
    {
        ko_test::EngineTest::SetUp();
        // Level 6 lets the report messages reach the log that tests search.
        pj_log_set_level(6);
    }

    static pjmedia_rtcp_session_setting setting(pj_uint32_t ssrc, pj_uint32_t fec_ssrc = 0,
                                                bool video = false)
    {
        pjmedia_rtcp_session_setting s;
        pjmedia_rtcp_session_setting_default(&s);
        strcpy(s.cname, "peer@example");
        // Audio packets last 960 / 48000 = 20 ms and video frames 3000 / 90000 = 1/30 s. Expected
        // jitter and loss periods depend on these numbers.
        s.clock_rate = video ? 90000 : 48000;
        s.samples_per_frame = video ? 3000 : 960;
        s.ssrc = ssrc;
        s.fec_ssrc = fec_ssrc;
        s.is_video = video;
        s.opt.cur_rx_bitrate_calc_win_sz = 1000;
        return s;
    }
};

inline Bytes bytes_of(const void *p, int len)
{
    const pj_uint8_t *b = (const pj_uint8_t *)p;
    return Bytes(b, b + len);
}

} // namespace rtcp_test

#endif
