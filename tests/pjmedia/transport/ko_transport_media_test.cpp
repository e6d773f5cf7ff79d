/* Media between two call transports through the in-process relay: RTP
 * handed to one transport's send operation arrives byte for byte at the
 * other's stream callback over UDP, over TCP, and over TCP in TLS-looking
 * records with the datagram scrambler on. Datagrams that do not come
 * through the relay (too large, or from a port the transport never
 * talked to) are counted and reach no stream and raise no event. The
 * workers run on a scripted clock that stands still: only the sockets and
 * the relay run on their own. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_recv.h>

#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

using ko_tp_test::kKey;
using Clock = ko_tp_test::RelayClock;
using ko_tp_test::relay_clock_mono;
using ko_tp_test::relay_clock_wall;

/* One transport and what reached its callbacks. */
struct Side
{
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    Side *other = nullptr;
    const char *own_id = nullptr;
    voip_tp_params_t tpo{};
    std::mutex mu;
    std::vector<int> events;
    std::vector<Bytes> rtp;
    std::vector<Bytes> rtcp;

    size_t rtp_count()
    {
        std::lock_guard<std::mutex> g(mu);
        return rtp.size();
    }
};

/* Signaling between the two: latencies and elections go straight across. */
pj_status_t on_event(int code, const void *data, void *user)
{
    Side *s = static_cast<Side *>(user);
    {
        std::lock_guard<std::mutex> g(s->mu);
        s->events.push_back(code);
    }
    if (!data || !s->other)
        return PJ_SUCCESS;
    if (code == KO_TP_EVENT_RELAY_LATENCY) {
        const auto *ev = static_cast<const ko_tp_event_relay_latency_t *>(data);
        (void)ko_transport_p2p_set_remote_relay_latencies(
            s->other->tp, s->own_id, (pj_int32_t)ev->transaction_id, &ev->relay, 1);
    } else if (code == KO_TP_EVENT_RELAY_ELECTED) {
        (void)ko_transport_p2p_handle_relay_election(
            s->other->tp, s->own_id, static_cast<const ko_transport_relay_election_t *>(data));
    }
    return PJ_SUCCESS;
}

void on_rtp(void *user, void *pkt, pj_ssize_t size)
{
    Side *s = static_cast<Side *>(user);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    std::lock_guard<std::mutex> g(s->mu);
    s->rtp.emplace_back(p, p + size);
}

void on_rtcp(void *user, void *pkt, pj_ssize_t size, int, pj_uint32_t)
{
    Side *s = static_cast<Side *>(user);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    std::lock_guard<std::mutex> g(s->mu);
    s->rtcp.emplace_back(p, p + size);
}

/* RTP: version 2, payload type pt, sequence seq, SSRC ssrc, then a
 * payload whose bytes follow the sequence so a swapped or cut packet
 * shows. */
Bytes rtp_packet(int pt, pj_uint16_t seq, pj_uint32_t ssrc, pj_size_t payload)
{
    Bytes p = {0x80, (pj_uint8_t)pt, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq, 0, 0, 0x03, 0xC0,
               (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16), (pj_uint8_t)(ssrc >> 8),
               (pj_uint8_t)ssrc};
    for (pj_size_t i = 0; i < payload; ++i)
        p.push_back((pj_uint8_t)(seq * 7 + i));
    return p;
}

class TransportMediaTest : public ko_tp_test::RelayEndptTest
{
protected:
    void SetUp() override
    {
        RelayEndptTest::SetUp();
        if (HasFatalFailure())
            return;
    }

    void TearDown() override
    {
        drop();
        if (stray_ != PJ_INVALID_SOCKET)
            (void)pj_sock_close(stray_);
        endpt_.reset();
        EngineTest::TearDown();
    }

    /* The transports, then the relay they were bound to. */
    void drop()
    {
        for (Side *s : {&caller_, &callee_}) {
            if (s->tp) {
                EXPECT_EQ(ko_transport_p2p_destroy(s->tp), PJ_SUCCESS);
            }
            s->tp = nullptr;
            s->t = nullptr;
            s->events.clear();
            s->rtp.clear();
            s->rtcp.clear();
        }
        if (relay_) {
            EXPECT_EQ(ko_relay_server_destroy(relay_), PJ_SUCCESS);
        }
        relay_ = nullptr;
    }

    void start_relay(int tcp_mode)
    {
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.ip = "127.0.0.1";
        std::memcpy(cfg.key, kKey, sizeof(kKey));
        cfg.key_len = sizeof(kKey);
        cfg.tcp_mode = tcp_mode;
        ASSERT_EQ(ko_relay_server_create(&cfg, &relay_), PJ_SUCCESS);
    }

    void make_side(Side *s, bool callee, const char *own_id, const char *peer_id,
                   pj_uint32_t policy, bool tls)
    {
        ko_transport_p2p_cbs_t cbs{};
        cbs.on_event = &on_event;
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, s, 0, 0, nullptr,
                                          callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &s->tp),
                  PJ_SUCCESS);
        s->t = ko_tp_from(s->tp);
        s->own_id = own_id;
        ko_tp_clock_t c{&relay_clock_mono, &relay_clock_wall, &clock_};
        ASSERT_EQ(ko_tp_set_clock(s->t, &c, PJ_TRUE), PJ_SUCCESS);
        s->tpo = params_->tp;
        s->tpo.transport_protocol_policy = policy;
        s->tpo.disable_p2p_transport = 1;
        s->tpo.ko_asock_cfg.enable_tls_connection = tls ? 1 : 0;
        set_scrambler(s, false);
        ko_tp_test::install_relays(s->tp, {relay_}, peer_id);
    }

    void set_scrambler(Side *s, bool on)
    {
        voip_xor_cipher_params_t xc = params_->xor_cipher;
        xc.enabled = on ? 1 : 0;
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(s->tp, &s->tpo, &xc, &params_->re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
    }

    /* Both sides bound to the relay over the policy's protocol, the relay
     * path active, streams attached and media started. */
    void connect(pj_uint32_t policy, bool tls)
    {
        make_side(&caller_, false, "caller@u/1", "callee@u/1", policy, tls);
        make_side(&callee_, true, "callee@u/1", "caller@u/1", policy, tls);
        EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
        caller_.other = &callee_;
        callee_.other = &caller_;
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(caller_.tp), PJ_SUCCESS);
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(callee_.tp), PJ_SUCCESS);
        ASSERT_TRUE(pump_until([&] { return relay_active(caller_.t) && relay_active(callee_.t); }));
        for (Side *s : {&caller_, &callee_}) {
            ASSERT_EQ(s->tp->op->attach(s->tp, s, &on_rtp, &on_rtcp, nullptr, 0, 0), PJ_SUCCESS);
            ASSERT_EQ(ko_transport_p2p_set_media_pipeline_ready(s->tp), PJ_SUCCESS);
            ASSERT_EQ(pjmedia_transport_media_start(s->tp, nullptr, nullptr, nullptr, 0),
                      PJ_SUCCESS);
        }
    }

    bool pump_until(const std::function<bool()> &pred, unsigned timeout_ms = 5000)
    {
        return ko_tp_test::pump_until({caller_.t, callee_.t}, pred, timeout_ms);
    }

    static bool relay_active(transport_p2p *t)
    {
        ko_mutex_lock(t->rapi_mutex);
        const bool on = t->relay_active != 0;
        ko_mutex_unlock(t->rapi_mutex);
        return on;
    }

    static void send(Side *s, const Bytes &p)
    {
        ASSERT_EQ(s->tp->op->send_rtp(s->tp, p.data(), p.size(), nullptr), PJ_SUCCESS);
    }

    struct RxCounts
    {
        pj_uint64_t pkts, oversize, unknown_src;
    };

    /* The receive counters are the I/O threads', kept under rrx. */
    static RxCounts rx_counts(transport_p2p *t)
    {
        ko_mutex_lock(t->rrx_mutex);
        const RxCounts c{t->stats.rx_pkts, t->stats.rx_dropped_oversize,
                         t->stats.rx_dropped_unknown_src};
        ko_mutex_unlock(t->rrx_mutex);
        return c;
    }

    /* A plain UDP socket on loopback, a port the transport never sent to. */
    void open_stray()
    {
        ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &stray_), PJ_SUCCESS);
        pj_sockaddr a;
        pj_str_t lo = pj_str(const_cast<char *>("127.0.0.1"));
        ASSERT_EQ(pj_sockaddr_init(pj_AF_INET(), &a, &lo, 0), PJ_SUCCESS);
        ASSERT_EQ(pj_sock_bind(stray_, &a, pj_sockaddr_get_len(&a)), PJ_SUCCESS);
    }

    void send_stray(Side *to, const Bytes &p)
    {
        pj_sockaddr dst;
        ASSERT_EQ(ko_transport_get_sock_bound_addr(to->t->ifaces[0].sock[0], &dst), PJ_SUCCESS);
        pj_ssize_t n = (pj_ssize_t)p.size();
        ASSERT_EQ(pj_sock_sendto(stray_, p.data(), &n, 0, &dst, pj_sockaddr_get_len(&dst)),
                  PJ_SUCCESS);
        ASSERT_EQ(n, (pj_ssize_t)p.size());
    }

    Clock clock_;
    ko_relay_server *relay_ = nullptr;
    pj_sock_t stray_ = PJ_INVALID_SOCKET;
    Side caller_, callee_;
};

TEST_F(TransportMediaTest, RtpArrivesByteExactBothWaysOverEveryRelayProtocol)
{
    struct Case
    {
        const char *name;
        pj_uint32_t policy;
        int relay_tcp_mode;
        bool tls;
        bool scrambled;
        int proto;
    } cases[] = {
        {"UDP", VOIP_TP_POLICY_UDP, KO_RELAY_TCP_AUTO, false, false, 0},
        {"TCP, length frames", VOIP_TP_POLICY_TCP, KO_RELAY_TCP_PLAIN, false, false, 1},
        {"TCP, TLS records, scrambled", VOIP_TP_POLICY_TCP, KO_RELAY_TCP_TLS, true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_relay(c.relay_tcp_mode);
        connect(c.policy, c.tls);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(caller_.t->proto, c.proto);
        EXPECT_EQ(callee_.t->proto, c.proto);
        ko_relay_server_stats st;
        ASSERT_EQ(ko_relay_server_get_stats(relay_, &st), PJ_SUCCESS);
        EXPECT_EQ(st.tcp_conns, c.proto == 1 ? 2u : 0u);
        if (c.scrambled) {
            /* The test relay reads its control messages in the clear and
             * forwards media as it comes: scrambling starts once bound. */
            set_scrambler(&caller_, true);
            set_scrambler(&callee_, true);
        }

        /* Audio and video of several sizes; the largest still fits the
         * relay's 2,000-byte bound with the longest scrambler prefix. */
        std::vector<Bytes> to_callee, to_caller;
        const pj_size_t sizes[] = {160, 1, 1200, 1960};
        for (pj_uint16_t i = 0; i < 4; ++i) {
            to_callee.push_back(rtp_packet(i % 2 ? 100 : 120, i, 0x11111111, sizes[i]));
            to_caller.push_back(
                rtp_packet(i % 2 ? 120 : 101, (pj_uint16_t)(0xFFFE + i), 0x22222222, sizes[3 - i]));
        }
        for (size_t i = 0; i < to_callee.size(); ++i) {
            send(&caller_, to_callee[i]);
            send(&callee_, to_caller[i]);
        }
        ASSERT_TRUE(pump_until([&] {
            return callee_.rtp_count() == to_callee.size() && caller_.rtp_count() == to_caller.size();
        })) << callee_.rtp_count() << " " << caller_.rtp_count();
        {
            std::lock_guard<std::mutex> g1(caller_.mu), g2(callee_.mu);
            /* The relay and loopback keep the order. */
            EXPECT_EQ(callee_.rtp, to_callee);
            EXPECT_EQ(caller_.rtp, to_caller);
            EXPECT_TRUE(callee_.rtcp.empty());
            EXPECT_TRUE(caller_.rtcp.empty());
        }
        if (c.scrambled) {
            pj_mutex_lock(caller_.t->ioq_key_cache);
            EXPECT_GE(caller_.t->scrambled_pkts, to_callee.size());
            pj_mutex_unlock(caller_.t->ioq_key_cache);
            ko_mutex_lock(callee_.t->rrx_mutex);
            EXPECT_GE(callee_.t->xor_rx_count, to_callee.size());
            ko_mutex_unlock(callee_.t->rrx_mutex);
        }
        drop();
    }
}

TEST_F(TransportMediaTest, StrayDatagramsAreCountedAndReachNoStream)
{
    typedef pj_uint64_t RxCounts::*Counter;
    /* An RTCP BYE for the SSRC the caller sends with. */
    const Bytes bye = {0x81, 203, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11};
    struct Case
    {
        const char *name;
        Bytes datagram;
        Counter counter;
    } cases[] = {
        {"2,100 bytes", Bytes(2100, 0x80), &RxCounts::oversize},
        /* At the bound the size passes; the source does not. */
        {"2,000 bytes from an unknown port", rtp_packet(120, 9, 0x11111111, 1988),
         &RxCounts::unknown_src},
        {"forged RTCP BYE from an unknown port", bye, &RxCounts::unknown_src},
    };
    start_relay(KO_RELAY_TCP_AUTO);
    connect(VOIP_TP_POLICY_UDP, false);
    ASSERT_FALSE(HasFatalFailure());
    open_stray();
    ASSERT_FALSE(HasFatalFailure());
    /* Traffic has started both ways before the strays come. */
    send(&caller_, rtp_packet(120, 0, 0x11111111, 20));
    send(&callee_, rtp_packet(120, 0, 0x22222222, 20));
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard<std::mutex> g(callee_.mu);
        return callee_.rtp.size() == 1 &&
               std::count(callee_.events.begin(), callee_.events.end(),
                          (int)KO_TP_EVENT_RX_TRAFFIC_STARTED) == 1;
    }));

    pj_uint16_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RxCounts before = rx_counts(callee_.t);
        size_t events_before;
        {
            std::lock_guard<std::mutex> g(callee_.mu);
            events_before = callee_.events.size();
        }
        send_stray(&callee_, c.datagram);
        ASSERT_TRUE(pump_until([&] {
            return rx_counts(callee_.t).*c.counter == before.*c.counter + 1;
        }));
        /* The next datagram through the relay is delivered, and it is the
         * only thing that was. */
        const Bytes next = rtp_packet(120, seq++, 0x11111111, 40);
        send(&caller_, next);
        ASSERT_TRUE(pump_until([&] { return callee_.rtp_count() == seq; }));
        const RxCounts after = rx_counts(callee_.t);
        EXPECT_EQ(after.pkts, before.pkts + 1);
        EXPECT_EQ(after.oversize + after.unknown_src, before.oversize + before.unknown_src + 1);
        std::lock_guard<std::mutex> g(callee_.mu);
        EXPECT_EQ(callee_.rtp.back(), next);
        EXPECT_TRUE(callee_.rtcp.empty());
        EXPECT_EQ(callee_.events.size(), events_before);
    }
    EXPECT_TRUE(relay_active(callee_.t));
}

} // namespace
