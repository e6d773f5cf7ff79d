/* Runtime self-check: initialises the runtime, then exercises the log,
 * pools and lock order the way the engine does at start-up, and prints the
 * log lines. */
#include <ko_os.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <stdio.h>

static const char *const kSender = "ko_selfcheck";

int main()
{
    pj_status_t st = pj_init();
    if (st != PJ_SUCCESS) {
        fprintf(stderr, "pj_init failed: %d\n", st);
        return 1;
    }
    pj_log_init();
    pj_log_set_level(4);
    // The new flag is added to the decoration already in force, so the other fields of a log line
    // stay as they were.
    pj_log_set_decor(pj_log_get_decor() | PJ_LOG_HAS_LEVEL_PREFIX);

    pj_caching_pool cp;
    if ((st = pj_caching_pool_init(&cp, nullptr, 1 << 20)) != PJ_SUCCESS) {
        fprintf(stderr, "caching pool failed: %d\n", st);
        return 1;
    }
    // 8 * 4 - 8 is 24, binary 11000, so a value masked with it is 0, 8, 16 or 24 and keeps an
    // 8-byte alignment.
    cp.factory.policy.padding_mask = 8 * 4 - 8;
    cp.factory.policy.flags |= PJ_POOL_FACTORY_RANDOM_PADDING;

    pj_pool_t *pool = pj_pool_create(&cp.factory, "selfcheck%p", 1000, 1000);
    if (!pool)
        return 1;
    // 100 blocks of 40 bytes make 4000 bytes, more than the 1000 the pool starts with, so it has
    // to grow.
    for (int i = 0; i < 100; ++i)
        pj_pool_alloc(pool, 40);

    ko_mutex_t *api = nullptr, *info = nullptr;
    ko_mutex_create_recursive(pool, "api-mutex", KO_MUTEX_API, &api);
    ko_mutex_create_recursive(pool, "call-info-mutex", KO_MUTEX_CALL_INFO, &info);
    // The locks nest, the API one outside, and are released in reverse; the error read further
    // down decides the exit status.
    ko_mutex_lock(api);
    ko_mutex_lock(info);
    ko_mutex_unlock(info);
    ko_mutex_unlock(api);

    char text[16];
    PJ_SPRINTF_S(text, sizeof(text), "%s", "runtime ready");
    PJ_LOG(3, (kSender, "%s: pool %s holds %zu bytes, %zu of them padding", text,
               pj_pool_getobjname(pool), pj_pool_get_capacity(pool),
               pool->random_padding_total));
    pj_pool_factory_dump(&cp.factory, PJ_TRUE);

    int anomaly = ko_os_get_last_error();
    PJ_LOG(3, (kSender, "lock-order anomalies: %d", anomaly));

    // Both mutexes were created from the pool, so they go before it is released.
    ko_mutex_destroy(info);
    ko_mutex_destroy(api);
    pj_pool_release(pool);
    pj_caching_pool_destroy(&cp);
    pj_shutdown();
    return anomaly == 0 ? 0 : 1;
}
