/* Protect and unprotect of one RTP packet (160 and 1,200 bytes of payload
 * and header) through the SRTP transport, beside bare libsrtp calls on the
 * very same sessions: the adapter's lock, lookups, buffer and callbacks
 * over what libsrtp costs. Both rounds copy the packet once into a send
 * buffer and once on the way back, as the chain does. */
#include <benchmark/benchmark.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <srtp2/srtp.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct member
{
    pjmedia_transport base;
    pjmedia_transport_op op;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    /* the receiving side's member, handed each packet at once */
    member *peer = nullptr;
    // Room for the largest packet measured, 1200 bytes, plus what SRTP appends. m_send_rtp2 copies
    // without checking the size, so a larger Arg needs larger buffers here and in BM_BareLibsrtp.
    alignas(8) pj_uint8_t wire[1600];
};

pj_status_t m_attach(pjmedia_transport *tp, void *u, pjmedia_transport_rtp_cb *r,
                     pjmedia_transport_rtcp_cb *, void *, int, pj_uint32_t)
{
    member *m = reinterpret_cast<member *>(tp);
    // Kept for the peer's m_send_rtp2, which calls rtp_cb without a null check: the receiving
    // member must be attached before the first send.
    m->user = u;
    m->rtp_cb = r;
    return PJ_SUCCESS;
}

/* Sends straight up the peer's chain, as a loopback wire would. */
pj_status_t m_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t, void *)
{
    member *m = reinterpret_cast<member *>(tp);
    // The way back's one copy, matching the memcpy into rx_buf in the bare round.
    std::memcpy(m->peer->wire, pkt, size);
    m->peer->rtp_cb(m->peer->user, m->peer->wire, (pj_ssize_t)size);
    return PJ_SUCCESS;
}

void init_member(member *m)
{
    // Operations other than the two set below stay null.
    std::memset(&m->base, 0, sizeof(m->base));
    std::memset(&m->op, 0, sizeof(m->op));
    m->op.attach = &m_attach;
    m->op.send_rtp2 = &m_send_rtp2;
    m->base.op = &m->op;
}

// Grows inside the send call itself, on the same thread, so a plain integer is enough for
// BM_Transport to see a delivery.
pj_size_t g_received = 0;
void on_rtp(void *, void *, pj_ssize_t size)
{
    g_received += (pj_size_t)size;
}

struct Chain
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    member tx_m, rx_m;
    pjmedia_transport *tx = nullptr;
    pjmedia_transport *rx = nullptr;
    // Borrowed from the two transports, not created here, so the bare round must not deallocate
    // them.
    srtp_t tx_session = nullptr;
    srtp_t rx_session = nullptr;
    // Wraps from 65535 to 0 in long runs; libsrtp follows the wrap with its rollover counter as
    // long as numbers keep rising in order.
    pj_uint16_t seq = 1;
};

void die(const char *what)
{
    std::fprintf(stderr, "ko_transport_srtp_bench: %s\n", what);
    std::abort();
}

Chain *chain()
{
    // Built on the first call and kept until the process ends, so repeated runs and both
    // benchmarks reuse the same sessions.
    static Chain *c = [] {
        pj_log_set_level(0);
        pj_init();
        Chain *k = new Chain();
        pj_caching_pool_init(&k->cp, nullptr, 0);
        if (pjmedia_endpt_create(&k->cp.factory, nullptr, 0, &k->endpt) != PJ_SUCCESS)
            die("endpoint");
        init_member(&k->tx_m);
        init_member(&k->rx_m);
        k->tx_m.peer = &k->rx_m;
        // Static because the crypto descriptions point at it and the captureless lambda below
        // names it.
        static pj_uint8_t key[30];
        // Bytes go 5, 18, 31 and wrap past 255: i = 20 gives 265, stored as 9.
        for (int i = 0; i < 30; ++i)
            key[i] = (pj_uint8_t)(i * 13 + 5);
        auto crypto = [](const char *jid, int dir) {
            pjmedia_srtp_crypto c;
            std::memset(&c, 0, sizeof(c));
            c.direction = dir;
            c.key.ptr = reinterpret_cast<char *>(key);
            c.key.slen = 30;
            c.name = pj_str(const_cast<char *>(KO_SRTP_SUITE_DEFAULT));
            c.jid = pj_str(const_cast<char *>(jid));
            // Must equal bytes 8 to 11 written by packet(), 11 22 33 44. Both directions use it,
            // because what tx sends as self is what rx receives from its peer.
            c.ssrcs[0] = 0x11223344;
            c.ssrc_count = 1;
            return c;
        };
        pjmedia_srtp_crypto t = crypto("self@u", KO_SRTP_DIRECTION_SELF);
        pjmedia_srtp_crypto r = crypto("peer@u", KO_SRTP_DIRECTION_PEER);
        if (transport_srtp_create(k->endpt, &k->tx_m.base, nullptr, &k->tx) != PJ_SUCCESS ||
            transport_srtp_create(k->endpt, &k->rx_m.base, nullptr, &k->rx) != PJ_SUCCESS ||
            pjmedia_transport_srtp_start(k->tx, &t, 1) != PJ_SUCCESS ||
            pjmedia_transport_srtp_start(k->rx, &r, 1) != PJ_SUCCESS ||
            k->rx->op->attach(k->rx, k, &on_rtp, nullptr, nullptr, 0, 0) != PJ_SUCCESS)
            die("transports");
        void *s = nullptr;
        if (ko_transport_srtp_get_session(k->tx, 0, &s) != PJ_SUCCESS)
            die("tx session");
        k->tx_session = static_cast<srtp_t>(s);
        if (ko_transport_srtp_get_session(k->rx, 0, &s) != PJ_SUCCESS)
            die("rx session");
        k->rx_session = static_cast<srtp_t>(s);
        return k;
    }();
    return c;
}

std::vector<pj_uint8_t> packet(size_t size)
{
    std::vector<pj_uint8_t> p(size, 0x5a);
    // RTP version 2 with no padding, extension or CSRCs, hence a 12-byte header; size must be at
    // least that.
    p[0] = 0x80;
    p[1] = 0x6f;
    p[8] = 0x11;
    p[9] = 0x22;
    p[10] = 0x33;
    p[11] = 0x44;
    return p;
}

void set_seq(std::vector<pj_uint8_t> &p, pj_uint16_t seq)
{
    p[2] = (pj_uint8_t)(seq >> 8);
    p[3] = (pj_uint8_t)seq;
}

/* Both rounds share the sessions, so they share one sequence: every
 * packet is new to the replay check. */
void BM_BareLibsrtp(benchmark::State &state)
{
    Chain *c = chain();
    std::vector<pj_uint8_t> plain = packet((size_t)state.range(0));
    alignas(8) static pj_uint8_t tx_buf[1600], rx_buf[1600];
    for (auto _ : state) {
        set_seq(plain, c->seq++);
        std::memcpy(tx_buf, plain.data(), plain.size());
        // Goes in as 160, comes back from protect larger by the authentication tag, and is 160
        // again after unprotect, so the copy between them must use len.
        int len = (int)plain.size();
        if (srtp_protect(c->tx_session, tx_buf, &len) != srtp_err_status_ok)
            die("protect");
        std::memcpy(rx_buf, tx_buf, (size_t)len);
        if (srtp_unprotect(c->rx_session, rx_buf, &len) != srtp_err_status_ok)
            die("unprotect");
        on_rtp(nullptr, rx_buf, len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_BareLibsrtp)->Arg(160)->Arg(1200);

void BM_Transport(benchmark::State &state)
{
    Chain *c = chain();
    std::vector<pj_uint8_t> plain = packet((size_t)state.range(0));
    for (auto _ : state) {
        set_seq(plain, c->seq++);
        const pj_size_t before = g_received;
        // The send returns only after the peer's callbacks have run, so an unchanged count means
        // the receiving side dropped the packet.
        if (c->tx->op->send_rtp2(c->tx, plain.data(), plain.size(), 0, nullptr) != PJ_SUCCESS ||
            g_received == before)
            die("round trip");
        benchmark::ClobberMemory();
    }
    // Counts each packet once at its unprotected size, as the bare round does, so the two rates
    // compare directly.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Transport)->Arg(160)->Arg(1200);

} // namespace

BENCHMARK_MAIN();
