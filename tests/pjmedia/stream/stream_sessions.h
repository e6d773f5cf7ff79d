/* RTCP sessions as the registrar hands them out to the stream tests: one
 * send state for the group (or one apart), a CNAME each, and the SSRCs
 * the streams' info uses. */
#ifndef STREAM_SESSIONS_H
#define STREAM_SESSIONS_H

#include "ko_test_stream.h"

#include <pjmedia/rtcp/rtcp.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace stream_test {

using ko_test::kFecSsrc;
using ko_test::kMediaSsrc;
using ko_test::kOobSsrc;

/* Sessions of streams whose RTP clock is clock_rate, spf samples a frame. */
class Sessions
{
public:
    explicit Sessions(unsigned clock_rate = 16000, unsigned spf = 320)
        : clock_rate_(clock_rate), spf_(spf)
    {
    }
    /* One of the group: the group's send state. */
    pjmedia_rtcp_session *make(const std::string &cname, pj_uint32_t ssrc = kMediaSsrc)
    {
        return add(cname, ssrc, &tx_);
    }
    /* With a send state of its own, as another group's. */
    pjmedia_rtcp_session *make_apart(const std::string &cname, pj_uint32_t ssrc = kMediaSsrc)
    {
        txs_.emplace_back(new pjmedia_rtcp_tx_state());
        return add(cname, ssrc, txs_.back().get());
    }
    size_t size() const { return all_.size(); }

private:
    pjmedia_rtcp_session *add(const std::string &cname, pj_uint32_t ssrc,
                              pjmedia_rtcp_tx_state *tx)
    {
        all_.emplace_back(new pjmedia_rtcp_session());
        pjmedia_rtcp_session *s = all_.back().get();
        EXPECT_EQ(ko_test::init_rtcp_session(s, tx, cname.c_str(), ssrc, clock_rate_, spf_),
                  PJ_SUCCESS);
        EXPECT_EQ(pjmedia_rtcp_reset_session_stat(s, PJMEDIA_RTCP_RESET_RX_BLOCK), PJ_SUCCESS);
        return s;
    }

    unsigned clock_rate_, spf_;
    pjmedia_rtcp_tx_state tx_ = {};
    std::vector<std::unique_ptr<pjmedia_rtcp_tx_state>> txs_;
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
