/* What the relay-transport benchmarks share: the runtime, an endpoint with
 * two I/O workers (they run the transports' socket callbacks), the
 * loopback relay and the default parameters. Set up once per program. */
#ifndef KO_RELAY_BENCH_ENV_H
#define KO_RELAY_BENCH_ENV_H

#include <ko_relay_server.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/pool.h>

#include <cstring>
#include <new>

namespace ko_bench {

const pj_uint8_t kRelayKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                                  0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};

struct Env
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    ko_relay_server *relay = nullptr;
    pj_pool_t *pool = nullptr;
    voip_params_t *params = nullptr;
    bool ok = false;
};

inline Env g_env;

inline bool env_up()
{
    if (g_env.ok)
        return true;
    Env &e = g_env;
    pj_caching_pool_init(&e.cp, nullptr, 0);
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
    if (ko_voip_params_fill_defaults(e.pool, e.params, &opus, nullptr) != PJ_SUCCESS)
        return false;
    e.ok = true;
    return true;
}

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
    pj_caching_pool_destroy(&e.cp);
    e = Env();
}

} // namespace ko_bench

#endif
