/* Feeds arbitrary datagrams into the receive path with its unwrapping
 * switched on and off: the scrambler, vorn parsing with and without the
 * vorn checks, the filter before the call is accepted. A stream is
 * attached and reads every byte it is given, so a length past the packet
 * is caught; it must never be handed a packet off the datagram's word
 * alignment, nor be called with a transport mutex held.
 *
 * Byte 0: bit 0 scrambler, bit 1 vorn parsing, bit 2 vorn checks, bit 3
 * the audio sequence-number rule, bit 4 the relay bound, bit 5 the filter
 * before accept, bits 6-7 the source (relay, the relay IPv4-mapped, a
 * stranger, the relay again). Byte 1: how far the clock moves, in 100 ms
 * steps; its bit 7 signs the datagram as a peer check (its length field set
 * and an integrity attribute with the receive key appended), bit 6 turns on
 * the round-trip time stamps. The rest is the datagram, in a buffer that ends
 * where it does, at an offset of (byte 1 & 3) from a word boundary. A pair
 * towards the stranger is set up, so peer check messages reach the parser
 * and, signed, the request and response handling. */
#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/ko_bytebuf.h>

#include <pj/log.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

pj_uint64_t g_now = 1000000;
pj_uint64_t scripted(void *) { return g_now; }

struct Fixture
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    pj_sockaddr src[4];
};

Fixture *g_fixture = nullptr;
const pj_uint8_t kRxKey[16] = {0x70, 0x32, 0x70, 0x2d, 0x72, 0x78, 0x2d, 0x6b,
                               0x65, 0x79, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x31};
volatile pj_uint8_t g_sink;

bool holds_any(transport_p2p *t)
{
    ko_mutex_t *const m[] = {t->rrx_mutex, t->list_mutex, t->rapi_mutex, t->rc_mutex};
    for (ko_mutex_t *x : m)
        if (__atomic_load_n(&x->owner, __ATOMIC_RELAXED) == pj_thread_this())
            return true;
    return false;
}

/* The datagram being received. */
const pj_uint8_t *g_at = nullptr;
size_t g_len = 0;

/* A packet handed up is either word-aligned (a vorn payload is copied to
 * be) or sits in the datagram a whole number of words from its start (the
 * scrambler's prefix), so it is aligned whenever the datagram is. */
void touch(void *pkt, pj_ssize_t size)
{
    const pj_uint8_t *p = static_cast<const pj_uint8_t *>(pkt);
    const bool inside = p >= g_at && p < g_at + g_len;
    if (size <= 0 || holds_any(g_fixture->t))
        std::abort();
    if (inside && (size_t)(p - g_at) + (size_t)size > g_len)
        std::abort();
    const bool aligned = (reinterpret_cast<std::uintptr_t>(pkt) & 3u) == 0;
    if (!aligned && !(inside && (size_t)(p - g_at) % 4u == 0))
        std::abort();
    pj_uint8_t x = 0;
    for (pj_ssize_t i = 0; i < size; ++i)
        x ^= p[i];
    g_sink = x;
}

void on_rtp(void *, void *pkt, pj_ssize_t size) { touch(pkt, size); }
void on_rtcp(void *, void *pkt, pj_ssize_t size, int, pj_uint32_t) { touch(pkt, size); }

Fixture *make_fixture()
{
    pj_init();
    pj_log_set_level(0);
    Fixture *f = new (std::nothrow) Fixture();
    if (!f)
        return nullptr;
    pj_caching_pool_init(&f->cp, nullptr, 0);
    if (pjmedia_endpt_create(&f->cp.factory, nullptr, 0, &f->endpt) != PJ_SUCCESS ||
        ko_transport_p2p_create(f->endpt, nullptr, nullptr, nullptr, 0, 0, nullptr, PJ_TRUE, 0,
                                nullptr, &f->tp) != PJ_SUCCESS)
        std::abort();
    f->t = ko_tp_from(f->tp);
    ko_tp_clock_t clock{&scripted, &scripted, nullptr};
    if (ko_tp_set_clock(f->t, &clock, PJ_TRUE) != PJ_SUCCESS ||
        f->tp->op->attach(f->tp, nullptr, &on_rtp, &on_rtcp, nullptr, 120, 0) != PJ_SUCCESS)
        std::abort();
    pj_str_t ip = pj_str(const_cast<char *>("127.0.0.1"));
    pj_sockaddr_init(pj_AF_INET(), &f->src[0], &ip, 3478);
    pj_str_t mapped = pj_str(const_cast<char *>("::ffff:127.0.0.1"));
    pj_sockaddr_init(pj_AF_INET6(), &f->src[1], &mapped, 3478);
    pj_str_t other = pj_str(const_cast<char *>("127.0.0.2"));
    pj_sockaddr_init(pj_AF_INET(), &f->src[2], &other, 3478);
    f->src[3] = f->src[0];

    transport_p2p *t = f->t;
    ko_transport_lock_all(t);
    t->cfg.relay_count = 1;
    t->cfg.relays[0].slots[KO_TP_SLOT_UDP_FIRST].addr = f->src[0];
    t->cfg.relays[0].slots[KO_TP_SLOT_UDP_FIRST].set = 1;
    t->cfg.xor_cipher.p1 = VOIP_XOR_CIPHER_DEFAULT_P1;
    t->cfg.xor_cipher.p2 = VOIP_XOR_CIPHER_DEFAULT_P2;
    t->cfg.save_early_rtcp = 1;
    t->cfg.re.caller_implicit_active = 1;
    t->pipeline_ready = 1;
    /* Peer-to-peer on, keys set and one pair: this side's host candidate
     * on interface 0 and the stranger as remote candidate. */
    t->cfg.p2p_enabled = 1;
    t->p2p_runtime_enabled = 1;
    t->started = 1;
    std::memcpy(t->cfg.p2p_rx_key, kRxKey, sizeof(kRxKey));
    std::memcpy(t->cfg.p2p_tx_key, kRxKey, sizeof(kRxKey));
    pj_str_t own = pj_str(const_cast<char *>("127.0.0.1"));
    pj_sockaddr host;
    pj_sockaddr_init(pj_AF_INET(), &host, &own, 5000);
    if (ko_tp_add_local_cand(t, &host, &t->ifaces[0], nullptr) != 1)
        std::abort();
    ko_transport_cand_t *r = &t->cfg.remote_cands[t->cfg.remote_cand_count++];
    pj_bzero(r, sizeof(*r));
    r->addr = f->src[2];
    r->priority = 2;
    if (update_cand_pairs_with_remote(t, r, 1) != PJ_SUCCESS || t->cand_pair_count != 1)
        std::abort();
    ko_transport_unlock_all(t);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    if (!g_fixture)
        g_fixture = make_fixture();
    Fixture *f = g_fixture;
    if (!f || size < 2)
        return 0;
    transport_p2p *t = f->t;
    const pj_uint8_t mode = data[0];
    g_now += (pj_uint64_t)data[1] * 100u;
    ko_transport_lock_all(t);
    t->cfg.xor_cipher.enabled = mode & 1;
    t->cfg.sfu.enable_vorn_sfu_msg_parsing = (mode >> 1) & 1;
    t->cfg.sfu.enable_vorn_sfu_bwe = (mode >> 2) & 1;
    t->cfg.sfu.enable_vorn_retransmit_sn = (mode >> 3) & 1;
    t->conns[0].bound = (mode >> 4) & 1;
    t->conns[0].bind[0].bound = t->conns[0].bound;
    t->cfg.tp.discard_peer_packets_for_non_contact = (mode >> 5) & 1;
    t->cfg.tp.rtt_stats_enable_collection = (data[1] >> 6) & 1;
    ko_transport_unlock_all(t);

    size_t len = size - 2;
    const bool sign = (data[1] & 0x80) && len >= STUN_HDR_LEN &&
                      len + STUN_INTEGRITY_ATTR_LEN <= KO_TP_MAX_RX_DATAGRAM;
    const size_t room = len + (sign ? STUN_INTEGRITY_ATTR_LEN : 0);
    const size_t shift = data[1] & 3u;
    /* new[] hands out 16-byte aligned memory; the buffer ends where the
     * datagram does. */
    pj_uint8_t *buf = new (std::nothrow) pj_uint8_t[room + shift + 1];
    if (!buf)
        return 0;
    pj_uint8_t *at = buf + shift;
    if (len)
        std::memcpy(at, data + 2, len);
    if (sign) {
        const size_t body = len - STUN_HDR_LEN + STUN_INTEGRITY_ATTR_LEN;
        at[2] = (pj_uint8_t)(body >> 8);
        at[3] = (pj_uint8_t)body;
        ko_bytebuf msg, hdr;
        if (ko_bytebuf_init(&msg, at, room) == PJ_SUCCESS) {
            hdr = msg;
            if (ko_bytebuf_set_pos(&msg, len) == PJ_SUCCESS &&
                add_stun_attr_message_integrity_s(&msg, &hdr, kRxKey, sizeof(kRxKey),
                                                  t->cfg.tp.use_correct_order_for_hmac_sha1
                                                      ? PJ_TRUE
                                                      : PJ_FALSE) == PJ_SUCCESS)
                len = room;
        }
    }
    g_at = at;
    g_len = len;
    (void)ko_tp_receive(t, 0, len ? at : nullptr, len, &f->src[mode >> 6]);
    delete[] buf;
    ko_tp_check_rx_traffic(t);
    (void)ko_tp_step(t);
    return 0;
}
