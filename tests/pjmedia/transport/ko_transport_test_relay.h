/* What the tests of transports bound to the in-process relay share: the
 * relay key and token, installing relays with one connected peer, and
 * stepping the transports' workers while their sockets run. */
#ifndef KO_TRANSPORT_TEST_RELAY_H
#define KO_TRANSPORT_TEST_RELAY_H

#include "ko_transport_p2p_int.h"

#include "ko_test.h"
#include "ko_test_endpt.h"

#include <ko_relay_server.h>

#include <pj/os.h>

#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ko_tp_test {

/* The wall clock starts at the real time: the relay stamps its answers
 * with its own, and one-way latencies are its stamp minus ours. Atomic:
 * the sockets' threads read it. */
inline pj_uint64_t real_wall_ms()
{
    pj_time_val tv;
    pj_gettimeofday(&tv);
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

struct RelayClock
{
    std::atomic<pj_uint64_t> mono{1000000};
    std::atomic<pj_uint64_t> wall{real_wall_ms()};
    void advance(pj_uint64_t ms)
    {
        mono += ms;
        wall += ms;
    }
};

inline pj_uint64_t relay_clock_mono(void *u) { return static_cast<RelayClock *>(u)->mono.load(); }
inline pj_uint64_t relay_clock_wall(void *u) { return static_cast<RelayClock *>(u)->wall.load(); }

/* A test with its own media endpoint (two I/O workers) for the sockets and
 * the parameters' defaults. */
class RelayEndptTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        endpt_ = std::make_unique<ko_test::TestEndpt>(2);
        ASSERT_NE(endpt_->get(), nullptr);
        ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
        params_ = std::make_unique<voip_params_t>();
        ASSERT_EQ(ko_voip_params_fill_defaults(pool(), params_.get(), &opus, nullptr),
                  PJ_SUCCESS);
    }

    std::unique_ptr<ko_test::TestEndpt> endpt_;
    std::unique_ptr<voip_params_t> params_;
};

const pj_uint8_t kKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                             0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};
const char kToken[] = "call-token-1";

/* The relays' UDP and TCP addresses as signaling hands them over. */
inline ko_call_relay_list_t relay_list(const std::vector<ko_relay_server *> &relays)
{
    ko_call_relay_list_t list{};
    for (size_t i = 0; i < relays.size() && i < KO_CALL_MAX_RELAYS; ++i) {
        ko_call_relay_entry_t *e = &list.relays[i];
        e->relay_id = (pj_uint8_t)(i + 1);
        for (int proto = 0; proto < 2; ++proto) {
            pj_sockaddr a;
            EXPECT_EQ(ko_relay_server_get_addr(relays[i], proto, &a), PJ_SUCCESS);
            std::memcpy(e->addr[proto].ipv4, &a.ipv4.sin_addr, 4);
            e->addr[proto].ipv4_port = a.ipv4.sin_port;
        }
    }
    list.count = (pj_uint8_t)relays.size();
    return list;
}

/* Installs the relays with kToken and kKey and one peer, then marks the
 * peer connected: streaming has started, so the election counts it. */
inline void install_relays(pjmedia_transport *tp, const std::vector<ko_relay_server *> &relays,
                           const char *peer_id)
{
    ko_call_relay_list_t list = relay_list(relays);
    ko_call_relay_token_t tok{};
    std::memcpy(tok.bytes, kToken, sizeof(kToken) - 1);
    tok.length = sizeof(kToken) - 1;
    char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {};
    std::snprintf(jids[0], sizeof(jids[0]), "%s", peer_id);
    pj_uint16_t pids[1] = {1};
    pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
    ASSERT_EQ(ko_transport_p2p_set_relay_info(tp, &list, 1, jids, pids, ssrcs, &tok, 1, 0, kKey,
                                              sizeof(kKey), 0),
              PJ_SUCCESS);
    ASSERT_EQ(ko_transport_p2p_set_peers_connected(tp, jids, 1, PJ_FALSE), PJ_SUCCESS);
}

/* Steps every worker and waits for I/O (not for a timer) until pred holds. */
inline bool pump_until(const std::vector<transport_p2p *> &workers,
                       const std::function<bool()> &pred, unsigned timeout_ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        for (transport_p2p *t : workers)
            (void)ko_tp_step(t);
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace ko_tp_test

#endif
