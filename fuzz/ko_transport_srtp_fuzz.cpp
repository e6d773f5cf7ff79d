/* Hands arbitrary packets up through the SRTP transport, as its member's
 * receive path would. Two SRTP transports are made once over members of
 * the fuzzer's own: a sender with the transmit key and a receiver with two
 * receive contexts (so SSRCs decide), the first holding SSRC 0xDECAFBAD.
 *
 * The first byte picks: bit 0 RTCP instead of RTP, bit 1 an unaligned
 * buffer, bit 2 protect the rest with the sender first (so the packet is
 * genuine, then bit 3 flips one byte chosen by bits 4-7 before it goes
 * up). The rest is the packet, in a buffer of exactly its size. A made-up
 * RTP packet with bit 4 set first sets its SSRC's rollover counter to its
 * bytes 12-15, as a vorn message would (making the stream of an SSRC that
 * has none yet). A genuine untouched packet must come up unchanged; a
 * touched or made-up one must never come up (only a 2^-32 forgery could). */
#include <pjmedia/endpoint.h>
#include <pjmedia/transport/ko_transport_srtp.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ko_fuzz.h"

namespace {

struct member
{
    pjmedia_transport base;
    pjmedia_transport_op op;
    void *user = nullptr;
    pjmedia_transport_rtp_cb *rtp_cb = nullptr;
    pjmedia_transport_rtcp_cb *rtcp_cb = nullptr;
    std::vector<pj_uint8_t> sent;
};

member *of(pjmedia_transport *tp)
{
    return reinterpret_cast<member *>(tp);
}

pj_status_t m_attach(pjmedia_transport *tp, void *u, pjmedia_transport_rtp_cb *r,
                     pjmedia_transport_rtcp_cb *c, void *, int, pj_uint32_t)
{
    of(tp)->user = u;
    of(tp)->rtp_cb = r;
    of(tp)->rtcp_cb = c;
    return PJ_SUCCESS;
}

pj_status_t m_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t, void *)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    of(tp)->sent.assign(p, p + size);
    return PJ_SUCCESS;
}

pj_status_t m_send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *, unsigned, const void *pkt,
                         pj_size_t size)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    of(tp)->sent.assign(p, p + size);
    return PJ_SUCCESS;
}

void init_member(member *m)
{
    std::memset(&m->base, 0, sizeof(m->base));
    std::memset(&m->op, 0, sizeof(m->op));
    m->op.attach = &m_attach;
    m->op.send_rtp2 = &m_send_rtp2;
    m->op.send_rtcp2 = &m_send_rtcp2;
    m->base.op = &m->op;
}

struct up
{
    int count = 0;
    std::vector<pj_uint8_t> last;
};

void on_rtp(void *u, void *pkt, pj_ssize_t size)
{
    check(size >= 0 && size <= 2048);
    up *s = static_cast<up *>(u);
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    s->last.assign(p, p + size);
    ++s->count;
}

void on_rtcp(void *u, void *pkt, pj_ssize_t size, int, pj_uint32_t)
{
    on_rtp(u, pkt, size);
}

pj_uint8_t g_key[30];
pj_uint8_t g_key2[30];

pjmedia_srtp_crypto crypto(pj_uint8_t *key, const char *jid, int dir, pj_uint32_t ssrc)
{
    pjmedia_srtp_crypto c;
    std::memset(&c, 0, sizeof(c));
    c.direction = dir;
    c.key.ptr = reinterpret_cast<char *>(key);
    c.key.slen = 30;
    c.name = pj_str(const_cast<char *>(KO_SRTP_SUITE_DEFAULT));
    c.jid = pj_str(const_cast<char *>(jid));
    c.ssrcs[0] = ssrc;
    c.ssrc_count = 1;
    return c;
}

struct Fixture
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    member tx_m, rx_m;
    pjmedia_transport *tx = nullptr;
    pjmedia_transport *rx = nullptr;
    up sink;
};

Fixture *make_fixture()
{
    pj_log_set_level(0);
    pj_init();
    Fixture *f = new (std::nothrow) Fixture();
    check(f != nullptr);
    pj_caching_pool_init(&f->cp, nullptr, 0);
    check(pjmedia_endpt_create(&f->cp.factory, nullptr, 0, &f->endpt) == PJ_SUCCESS);
    init_member(&f->tx_m);
    init_member(&f->rx_m);
    for (int i = 0; i < 30; ++i) {
        g_key[i] = (pj_uint8_t)(i * 7 + 1);
        g_key2[i] = (pj_uint8_t)(i * 11 + 3);
    }
    check(transport_srtp_create(f->endpt, &f->tx_m.base, nullptr, &f->tx) == PJ_SUCCESS);
    check(transport_srtp_create(f->endpt, &f->rx_m.base, nullptr, &f->rx) == PJ_SUCCESS);
    pjmedia_srtp_crypto t = crypto(g_key, "self@u", KO_SRTP_DIRECTION_SELF, 0xdecafbad);
    pjmedia_srtp_crypto r[2] = {crypto(g_key, "peer@u", KO_SRTP_DIRECTION_PEER, 0xdecafbad),
                                crypto(g_key2, "peer2@u", KO_SRTP_DIRECTION_PEER, 0x1234)};
    check(pjmedia_transport_srtp_start(f->tx, &t, 1) == PJ_SUCCESS);
    check(pjmedia_transport_srtp_start(f->rx, r, 2) == PJ_SUCCESS);
    check(f->rx->op->attach(f->rx, &f->sink, &on_rtp, &on_rtcp, nullptr, 0, 0) == PJ_SUCCESS);
    check(f->tx->op->attach(f->tx, &f->sink, &on_rtp, &on_rtcp, nullptr, 0, 0) == PJ_SUCCESS);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Fixture *f = make_fixture();
    if (size < 1)
        return 0;
    const pj_uint8_t mode = data[0];
    const bool rtcp = mode & 1, unaligned = mode & 2, genuine = mode & 4, flip = mode & 8;
    std::vector<pj_uint8_t> pkt(data + 1, data + size);

    if (genuine) {
        if (pkt.size() < 12 || pkt.size() > KO_SRTP_MAX_PACKET)
            return 0;
        /* the sender's SSRC, so the receiver's first context answers */
        const pj_uint32_t ssrc = 0xdecafbad;
        pj_uint8_t *at = rtcp ? &pkt[4] : &pkt[8];
        at[0] = (pj_uint8_t)(ssrc >> 24);
        at[1] = (pj_uint8_t)(ssrc >> 16);
        at[2] = (pj_uint8_t)(ssrc >> 8);
        at[3] = (pj_uint8_t)ssrc;
        const pj_status_t st = rtcp ? f->tx->op->send_rtcp(f->tx, pkt.data(), pkt.size())
                                    : f->tx->op->send_rtp2(f->tx, pkt.data(), pkt.size(), 0, nullptr);
        if (st != PJ_SUCCESS)
            return 0;       /* a header libsrtp will not protect, or a repeated index */
        const std::vector<pj_uint8_t> plain = pkt;
        pkt = f->tx_m.sent;
        if (flip)
            pkt[(mode >> 4) % pkt.size()] ^= 0x40;
        const int before = f->sink.count;
        std::vector<pj_uint8_t> buf(pkt.size() + 1);
        pj_uint8_t *p = buf.data() + (unaligned ? 1 : 0);
        std::memcpy(p, pkt.data(), pkt.size());
        if (rtcp)
            f->rx_m.rtcp_cb(f->rx_m.user, p, (pj_ssize_t)pkt.size(), 0, ssrc);
        else
            f->rx_m.rtp_cb(f->rx_m.user, p, (pj_ssize_t)pkt.size());
        if (!flip) {
            /* an RTP packet older than the replay window is refused */
            if (f->sink.count == before + 1)
                check(f->sink.last == plain);
        } else {
            check(f->sink.count == before);
        }
        return 0;
    }

    /* made up: exactly its size, aligned or not */
    std::vector<pj_uint8_t> buf(pkt.size() + 1);
    pj_uint8_t *p = buf.data() + (unaligned ? 1 : 0);
    if (!pkt.empty())
        std::memcpy(p, pkt.data(), pkt.size());
    std::vector<pj_uint8_t> exact(p, p + pkt.size());
    pj_uint8_t *q = unaligned ? p : exact.data();
    const pj_ssize_t n = (pj_ssize_t)pkt.size();
    if (n == 0)
        return 0;
    const int before = f->sink.count;
    if (rtcp) {
        const pj_uint32_t ssrc = n >= 8 ? ((pj_uint32_t)q[4] << 24 | (pj_uint32_t)q[5] << 16 |
                                           (pj_uint32_t)q[6] << 8 | q[7])
                                        : 0;
        f->rx_m.rtcp_cb(f->rx_m.user, q, n, 0, ssrc);
    } else {
        if ((mode & 0x10) && n >= 16) {
            const pj_uint32_t ssrc = (pj_uint32_t)q[8] << 24 | (pj_uint32_t)q[9] << 16 |
                                     (pj_uint32_t)q[10] << 8 | q[11];
            const pj_uint32_t roc = (pj_uint32_t)q[12] << 24 | (pj_uint32_t)q[13] << 16 |
                                    (pj_uint32_t)q[14] << 8 | q[15];
            (void)pjmedia_transport_srtp_update_roc(f->rx, ssrc, roc);
        }
        f->rx_m.rtp_cb(f->rx_m.user, q, n);
    }
    check(f->sink.count == before);
    return 0;
}
