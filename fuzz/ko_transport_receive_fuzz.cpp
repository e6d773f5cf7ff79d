/* Feeds arbitrary datagrams into the call transport's receive path, as its
 * socket callback hands them over: relay replies (allocate answers and
 * errors, pings, the legacy "OK"), media and junk. One transport is made
 * once, on an endpoint without I/O workers, with one installed relay that
 * has a relay key; no worker thread runs, the queued events are drained
 * after every input.
 *
 * The first byte picks the datagram's source (bit 0: the relay's UDP
 * address, else an address no relay has), whether the relay is marked
 * bound (bit 1) and how far the transport's clock moves on before it
 * arrives (bits 2-7, in steps of 250 ms: round trips and silences vary);
 * the rest is the datagram, in a buffer of exactly its size so that a
 * read past it is caught. Afterwards the elected relay must be none or an
 * installed one. */
#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/log.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const pj_uint8_t kKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                             0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};
const char kToken[] = "call-token-1";
/* The relay at 127.0.0.1:3478 (UDP) and :3479 (TCP). */
const pj_uint8_t kRelayIp[4] = {127, 0, 0, 1};
const pj_uint16_t kRelayUdpPort = 3478;
/* The transaction id the seeds answer: the one bind request on record. */
const pj_uint8_t kTid[STUN_TID_LEN] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct Fixture
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    pj_sockaddr relay_src;
    pj_sockaddr unknown_src;
};

const pj_uint64_t kMonoStart = 1000000;
const pj_uint64_t kWallStart = 1700000000000ull;
const pj_uint64_t kStepMs = 250;
/* Only the fuzzing thread reads and moves it. */
pj_uint64_t g_elapsed = 0;
pj_uint64_t scripted_mono(void *) { return kMonoStart + g_elapsed; }
pj_uint64_t scripted_wall(void *) { return kWallStart + g_elapsed; }

bool install_relay(Fixture *f)
{
    ko_call_relay_list_t list{};
    ko_call_relay_entry_t *e = &list.relays[0];
    e->relay_id = 1;
    for (int proto = 0; proto < 2; ++proto) {
        std::memcpy(e->addr[proto].ipv4, kRelayIp, 4);
        e->addr[proto].ipv4_port = pj_htons((pj_uint16_t)(kRelayUdpPort + proto));
    }
    list.count = 1;
    ko_call_relay_token_t tok{};
    std::memcpy(tok.bytes, kToken, sizeof(kToken) - 1);
    tok.length = sizeof(kToken) - 1;
    char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {"peer@u/1"};
    pj_uint16_t pids[1] = {1};
    pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
    return ko_transport_p2p_set_relay_info(f->tp, &list, 1, jids, pids, ssrcs, &tok, 1, 0, kKey,
                                           sizeof(kKey), 0) == PJ_SUCCESS &&
           ko_transport_p2p_set_peers_connected(f->tp, jids, 1, PJ_FALSE) == PJ_SUCCESS;
}

Fixture *make_fixture()
{
    pj_init();
    pj_log_set_level(0);
    Fixture *f = new (std::nothrow) Fixture();
    if (!f)
        return nullptr;
    pj_caching_pool_init(&f->cp, nullptr, 0);
    if (pjmedia_endpt_create(&f->cp.factory, nullptr, 0, &f->endpt) != PJ_SUCCESS ||
        ko_transport_p2p_create(f->endpt, nullptr, nullptr, nullptr, 0, 0, nullptr, PJ_FALSE, 0,
                                nullptr, &f->tp) != PJ_SUCCESS)
        std::abort();
    f->t = ko_tp_from(f->tp);
    ko_tp_clock_t clock{&scripted_mono, &scripted_wall, nullptr};
    if (ko_tp_set_clock(f->t, &clock, PJ_TRUE) != PJ_SUCCESS)
        std::abort();

    pj_pool_t *pool = pj_pool_create(&f->cp.factory, "fuzz", 4000, 4000);
    voip_params_t *params = new (std::nothrow) voip_params_t();
    ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
    if (!pool || !params ||
        ko_voip_params_fill_defaults(pool, params, &opus, nullptr) != PJ_SUCCESS)
        std::abort();
    voip_tp_params_t tpo = params->tp;
    tpo.transport_protocol_policy = VOIP_TP_POLICY_UDP;
    tpo.disable_p2p_transport = 1;
    ko_transport_p2p_call_opts_t call{};
    if (ko_transport_p2p_apply_options(f->tp, &tpo, &params->xor_cipher, &params->re,
                                       &params->sfu, &call) != PJ_SUCCESS ||
        !install_relay(f))
        std::abort();
    delete params;
    pj_pool_release(pool);

    /* Fixed ids: the seeds' answers are to the current request. */
    transport_p2p *t = f->t;
    ko_transport_lock_all(t);
    pj_bzero(t->cfg.prev_tid, STUN_TID_LEN);
    std::memcpy(t->cfg.cur_tid, kTid, STUN_TID_LEN);
    ko_tp_bind_rec_t *b = &t->conns[0].bind[0];
    t->conns[0].relay = &t->cfg.relays[0];
    std::memcpy(b->ring[0].tid, kTid, STUN_TID_LEN);
    b->ring[0].wall_ms = kWallStart - 40;
    b->ring_count = 1;
    b->ring_next = 1;
    b->last_req_ms = kMonoStart - 40;
    b->last_req_wall_ms = b->ring[0].wall_ms;
    b->last_type = STUN_MSG_ALLOCATE_REQUEST;
    /* Video would otherwise wait for a media pipeline that never comes. */
    t->pipeline_ready = 1;
    ko_transport_unlock_all(t);

    pj_str_t ip = pj_str(const_cast<char *>("127.0.0.1"));
    pj_sockaddr_init(pj_AF_INET(), &f->relay_src, &ip, kRelayUdpPort);
    pj_str_t other = pj_str(const_cast<char *>("127.0.0.2"));
    pj_sockaddr_init(pj_AF_INET(), &f->unknown_src, &other, kRelayUdpPort);
    return f;
}

/* The fixture lives to the end of the process: the transport owns pools
 * and mutexes that a per-input teardown would only churn. */
Fixture *fixture()
{
    static Fixture *f = make_fixture();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    Fixture *f = fixture();
    if (!f || size < 1)
        return 0;
    transport_p2p *t = f->t;
    const pj_uint8_t mode = data[0];
    g_elapsed += (pj_uint64_t)(mode >> 2) * kStepMs;
    ko_transport_lock_all(t);
    t->conns[0].bound = (mode & 2) ? 1 : 0;
    t->conns[0].bind[0].bound = t->conns[0].bound;
    ko_transport_unlock_all(t);

    const size_t len = size - 1;
    pj_uint8_t *copy = new (std::nothrow) pj_uint8_t[len ? len : 1];
    if (!copy)
        return 0;
    if (len)
        std::memcpy(copy, data + 1, len);
    (void)ko_tp_receive(t, 0, copy, len, (mode & 1) ? &f->relay_src : &f->unknown_src);
    delete[] copy;
    (void)ko_tp_step(t);

    ko_mutex_lock(t->rapi_mutex);
    const int elected = t->cfg.elected_relay;
    const unsigned count = t->cfg.relay_count;
    ko_mutex_unlock(t->rapi_mutex);
    if (elected != -1 && (elected < 0 || (unsigned)elected >= count))
        std::abort();
    return 0;
}
