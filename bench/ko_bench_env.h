/* The runtime a benchmark program stands on: pjlib initialised once, quiet
 * logging and one caching pool factory for the whole run. */
#ifndef KO_BENCH_ENV_H
#define KO_BENCH_ENV_H

#include <pj/log.h>
#include <pj/pool.h>
#include <pjlib.h>

namespace ko_bench {

struct Env
{
    pj_caching_pool cp;
    Env()
    {
        pj_log_set_level(1);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
    }
};

inline Env &env()
{
    static Env e;
    return e;
}

} // namespace ko_bench

#endif
