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
#include "ko_transport_test_sides.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_transport_recv.h>

#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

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

class TransportMediaTest : public TwoSidesTest
{
protected:
    void TearDown() override
    {
        if (stray_ != PJ_INVALID_SOCKET)
            (void)pj_sock_close(stray_);
        TwoSidesTest::TearDown();
    }

    /* Both sides bound to a relay over the policy's protocol, the relay
     * path active, streams attached and media started. */
    void connect(int relay_tcp_mode, pj_uint32_t policy, bool tls)
    {
        ko_relay_server *relay = start_relay(-1, relay_tcp_mode);
        relay_ = relay;
        tweak_ = [tls](voip_tp_params_t *tpo) {
            tpo->ko_asock_cfg.enable_tls_connection = tls ? 1 : 0;
        };
        start_call({relay}, policy, &caller_, &callee_);
    }

    /* Everything of a case, so the next starts afresh. */
    void drop()
    {
        drop_sides();
        drop_relays();
        caller_ = callee_ = nullptr;
        relay_ = nullptr;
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

    ko_relay_server *relay_ = nullptr;
    pj_sock_t stray_ = PJ_INVALID_SOCKET;
    Side *caller_ = nullptr;
    Side *callee_ = nullptr;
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
        connect(c.relay_tcp_mode, c.policy, c.tls);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(caller_->t->proto, c.proto);
        EXPECT_EQ(callee_->t->proto, c.proto);
        ko_relay_server_stats st;
        ASSERT_EQ(ko_relay_server_get_stats(relay_, &st), PJ_SUCCESS);
        EXPECT_EQ(st.tcp_conns, c.proto == 1 ? 2u : 0u);
        if (c.scrambled) {
            /* The test relay reads its control messages in the clear and
             * forwards media as it comes: scrambling starts once bound. */
            set_scrambler(caller_, true);
            set_scrambler(callee_, true);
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
            send(caller_, to_callee[i]);
            send(callee_, to_caller[i]);
        }
        ASSERT_TRUE(pump_until([&] {
            return callee_->received() == to_callee.size() &&
                   caller_->received() == to_caller.size();
        })) << callee_->received() << " " << caller_->received();
        {
            std::lock_guard<std::mutex> g1(caller_->mu), g2(callee_->mu);
            /* The relay and loopback keep the order; nothing else came
             * up, RTCP included. */
            EXPECT_EQ(callee_->media, to_callee);
            EXPECT_EQ(caller_->media, to_caller);
        }
        if (c.scrambled) {
            pj_mutex_lock(caller_->t->ioq_key_cache);
            EXPECT_GE(caller_->t->scrambled_pkts, to_callee.size());
            pj_mutex_unlock(caller_->t->ioq_key_cache);
            ko_mutex_lock(callee_->t->rrx_mutex);
            EXPECT_GE(callee_->t->xor_rx_count, to_callee.size());
            ko_mutex_unlock(callee_->t->rrx_mutex);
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
    connect(KO_RELAY_TCP_AUTO, VOIP_TP_POLICY_UDP, false);
    ASSERT_FALSE(HasFatalFailure());
    open_stray();
    ASSERT_FALSE(HasFatalFailure());
    /* Traffic has started both ways before the strays come. */
    send(caller_, rtp_packet(120, 0, 0x11111111, 20));
    send(callee_, rtp_packet(120, 0, 0x22222222, 20));
    ASSERT_TRUE(pump_until([&] {
        return callee_->received() == 1 && callee_->count(KO_TP_EVENT_RX_TRAFFIC_STARTED) == 1;
    }));

    pj_uint16_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const RxCounts before = rx_counts(callee_->t);
        const size_t events_before = callee_->codes().size();
        send_stray(callee_, c.datagram);
        ASSERT_TRUE(pump_until([&] {
            return rx_counts(callee_->t).*c.counter == before.*c.counter + 1;
        }));
        /* The next datagram through the relay is delivered, and it is the
         * only thing that was. */
        const Bytes next = rtp_packet(120, seq++, 0x11111111, 40);
        send(caller_, next);
        ASSERT_TRUE(pump_until([&] { return callee_->received() == seq; }));
        const RxCounts after = rx_counts(callee_->t);
        EXPECT_EQ(after.pkts, before.pkts + 1);
        EXPECT_EQ(after.oversize + after.unknown_src, before.oversize + before.unknown_src + 1);
        EXPECT_EQ(callee_->codes().size(), events_before);
        std::lock_guard<std::mutex> g(callee_->mu);
        /* RTP and RTCP alike: the stray never came up. */
        EXPECT_EQ(callee_->media.size(), (size_t)seq);
        EXPECT_EQ(callee_->media.back(), next);
    }
    EXPECT_TRUE(relay_active(callee_));
}

} // namespace
