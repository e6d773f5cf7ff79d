/* What the relay-transport benchmarks share: the runtime, an endpoint with
 * two I/O workers (they run the transports' socket callbacks), the
 * loopback relay and the default parameters, set up once per program; and
 * two transports that signal to each other directly and elect the relay;
 * the programs' main, which tears down only what was set up. */
#ifndef KO_RELAY_BENCH_ENV_H
#define KO_RELAY_BENCH_ENV_H

#include "../pjmedia/src/pjmedia/transport/ko_transport_p2p_int.h"
#include <ko_relay_server.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include "ko_bench_ratio.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <pj/os.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace ko_bench {

const pj_uint8_t kRelayKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                                  0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};

const char kToken[] = "call-token-1";
const int kSetupMs = 5000;

struct Env
{
    pj_caching_pool cp;
    bool cp_up = false;
    pjmedia_endpt *endpt = nullptr;
    ko_relay_server *relay = nullptr;
    pj_pool_t *pool = nullptr;
    voip_params_t *params = nullptr;
    bool ok = false;
};

inline Env g_env;

using Clock = std::chrono::steady_clock;

/* Tears down what env_up made, and only that: a program whose filter
 * matches nothing never set anything up. */
inline void env_down()
{
    Env &e = g_env;
    if (e.relay)
        (void)ko_relay_server_destroy(e.relay);
    if (e.endpt)
        (void)pjmedia_endpt_destroy(e.endpt);
    delete e.params;
    if (e.pool)
        pj_pool_release(e.pool);
    if (e.cp_up)
        pj_caching_pool_destroy(&e.cp);
    e = Env();
}

inline bool env_make()
{
    Env &e = g_env;
    pj_caching_pool_init(&e.cp, nullptr, 0);
    e.cp_up = true;
    if (pjmedia_endpt_create(&e.cp.factory, nullptr, 2, &e.endpt) != PJ_SUCCESS)
        return false;
    ko_relay_server_cfg cfg;
    ko_relay_server_cfg_default(&cfg);
    cfg.ip = "127.0.0.1";
    std::memcpy(cfg.key, kRelayKey, sizeof(kRelayKey));
    cfg.key_len = sizeof(kRelayKey);
    if (ko_relay_server_create(&cfg, &e.relay) != PJ_SUCCESS)
        return false;
    e.pool = pj_pool_create(&e.cp.factory, "bench", 4000, 4000);
    e.params = new (std::nothrow) voip_params_t();
    if (!e.pool || !e.params)
        return false;
    ko_voip_opus_defaults_t opus = {9, 1, 0, 77, 0, 0, 1, 0, 24000, 32000};
    return ko_voip_params_fill_defaults(e.pool, e.params, &opus, nullptr) == PJ_SUCCESS;
}

/* A failed set-up is undone at once, so a later call starts afresh. */
inline bool env_up()
{
    if (g_env.ok)
        return true;
    if (!env_make()) {
        env_down();
        return false;
    }
    g_env.ok = true;
    return true;
}

/* The programs' main: the runtime, quiet per-packet logging (those paths
 * log at level 4 and above), the benchmarks with their ratios, then what
 * they set up. */
inline int run_main(int argc, char **argv, std::vector<Pair> pairs)
{
    if (pj_init() != PJ_SUCCESS)
        return 2;
    pj_log_set_level(1);
    const bool ok = run_with_ratios(&argc, argv, std::move(pairs));
    env_down();
    pj_shutdown();
    return ok ? 0 : 1;
}

/* ------------------------------------------------------ two transports */

inline pj_sockaddr relay_addr(int proto)
{
    pj_sockaddr a;
    std::memset(&a, 0, sizeof(a));
    (void)ko_relay_server_get_addr(g_env.relay, proto, &a);
    return a;
}

inline pj_uint64_t wall_now()
{
    pj_time_val tv;
    pj_gettimeofday(&tv);
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

/* A scripted monotonic clock (it stands still while measuring, so no
 * upkeep runs) and the real wall clock the relay's stamps are read with. */
inline std::atomic<pj_uint64_t> g_mono{1000000};
inline pj_uint64_t mono_ms(void *) { return g_mono.load(); }
inline pj_uint64_t wall_ms(void *) { return wall_now(); }

struct Side
{
    pjmedia_transport *tp = nullptr;
    transport_p2p *t = nullptr;
    Side *other = nullptr;
    const char *self_id = nullptr;
    std::atomic<std::int64_t> rtp{0};   /* RTP that reached this side */
    std::atomic<int> elected_events{0};
};

/* Signaling as a direct line: latencies (6) and elections (7) go to the
 * other side. */
inline pj_status_t on_event(int code, const void *data, void *user)
{
    Side *s = static_cast<Side *>(user);
    if (!data || !s->other)
        return PJ_SUCCESS;
    if (code == KO_TP_EVENT_RELAY_LATENCY) {
        const auto *ev = static_cast<const ko_tp_event_relay_latency_t *>(data);
        (void)ko_transport_p2p_set_remote_relay_latencies(
            s->other->tp, s->self_id, (pj_int32_t)ev->transaction_id, &ev->relay, 1);
    } else if (code == KO_TP_EVENT_RELAY_ELECTED) {
        ++s->elected_events;
        (void)ko_transport_p2p_handle_relay_election(
            s->other->tp, s->self_id, static_cast<const ko_transport_relay_election_t *>(data));
    }
    return PJ_SUCCESS;
}

void on_rtp(void *user, void *, pj_ssize_t) { ++static_cast<Side *>(user)->rtp; }
void on_rtcp(void *, void *, pj_ssize_t, int, pj_uint32_t) {}

inline bool make_side(Side *s, bool callee, const char *self_id)
{
    ko_transport_p2p_cbs_t cbs{};
    cbs.on_event = &on_event;
    s->self_id = self_id;
    if (ko_transport_p2p_create(g_env.endpt, &cbs, nullptr, s, 0, 0, nullptr,
                                callee ? PJ_TRUE : PJ_FALSE, 0, nullptr, &s->tp) != PJ_SUCCESS)
        return false;
    s->t = ko_tp_from(s->tp);
    ko_tp_clock_t c{&mono_ms, &wall_ms, nullptr};
    if (ko_tp_set_clock(s->t, &c, PJ_TRUE) != PJ_SUCCESS)
        return false;
    voip_tp_params_t tpo = g_env.params->tp;
    tpo.transport_protocol_policy = VOIP_TP_POLICY_UDP;
    tpo.disable_p2p_transport = 1;
    ko_transport_p2p_call_opts_t call{};
    return ko_transport_p2p_apply_options(s->tp, &tpo, &g_env.params->xor_cipher,
                                          &g_env.params->re, &g_env.params->sfu,
                                          &call) == PJ_SUCCESS;
}

inline bool install(Side *s, const char *peer_id)
{
    ko_call_relay_list_t list{};
    ko_call_relay_entry_t *e = &list.relays[0];
    e->relay_id = 1;
    for (int proto = 0; proto < 2; ++proto) {
        const pj_sockaddr a = relay_addr(proto);
        std::memcpy(e->addr[proto].ipv4, &a.ipv4.sin_addr, 4);
        e->addr[proto].ipv4_port = a.ipv4.sin_port;
    }
    list.count = 1;
    ko_call_relay_token_t tok{};
    std::memcpy(tok.bytes, kToken, sizeof(kToken) - 1);
    tok.length = sizeof(kToken) - 1;
    char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {};
    std::snprintf(jids[0], sizeof(jids[0]), "%s", peer_id);
    pj_uint16_t pids[1] = {1};
    pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
    return ko_transport_p2p_set_relay_info(s->tp, &list, 1, jids, pids, ssrcs, &tok, 1, 0, kRelayKey,
                                           sizeof(kRelayKey), 0) == PJ_SUCCESS &&
           ko_transport_p2p_set_peers_connected(s->tp, jids, 1, PJ_FALSE) == PJ_SUCCESS;
}

inline int elected(Side *s)
{
    ko_mutex_lock(s->t->rapi_mutex);
    const int r = s->t->cfg.elected_relay;
    ko_mutex_unlock(s->t->rapi_mutex);
    return r;
}

/* Runs both workers' loops by hand until pred holds. */
inline bool pump_until(Side *a, Side *b, const std::function<bool()> &pred)
{
    const auto end = Clock::now() + std::chrono::milliseconds(kSetupMs);
    while (Clock::now() < end) {
        (void)ko_tp_step(a->t);
        (void)ko_tp_step(b->t);
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/* The caller and callee as a call has them: both transports made, the
 * relay installed on each, binds started and the relay elected on both.
 * Returns what failed, or null. */
inline const char *connect_pair(Side *caller, Side *callee)
{
    caller->other = callee;
    callee->other = caller;
    if (!make_side(caller, false, "caller@u/1") || !make_side(callee, true, "callee@u/1"))
        return "transport setup failed";
    if (!install(caller, "callee@u/1") || !install(callee, "caller@u/1"))
        return "relay information refused";
    if (ko_transport_p2p_start_relay_binds(caller->tp) != PJ_SUCCESS ||
        ko_transport_p2p_start_relay_binds(callee->tp) != PJ_SUCCESS)
        return "binds did not start";
    if (!pump_until(caller, callee, [&] {
            return caller->elected_events.load() > 0 && elected(callee) >= 0;
        }))
        return "no relay elected";
    return nullptr;
}

} // namespace ko_bench

#endif
