/* The Opus codec factory's registration. */
#include <pjmedia/codec_opus.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <atomic>
#include <mutex>

#define THIS_FILE "codec_opus.cpp"

namespace {

struct opus_factory
{
    pj_pool_t *pool;
    pj_mutex_t *mutex;  /* the factory's own, for the codecs it will hand out */
};

opus_factory g_factory;
std::atomic<bool> g_registered{false};

/* A leaf lock outside the engine order: it only serialises init against
 * deinit around the factory's own pool and mutex and is never held while
 * an engine lock is taken or across a callback. */
std::mutex g_once;

} // namespace

PJ_DEF(pj_status_t) pjmedia_codec_opus_init(pjmedia_endpt *endpt)
{
    if (g_registered.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    if (!endpt)
        return PJ_EINVAL;

    std::lock_guard<std::mutex> lock(g_once);
    if (g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;

    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, "opus codecs", 4000, 4000);
    if (!pool) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: no pool"));
        return PJ_ENOMEM;
    }
    pj_mutex_t *mutex = nullptr;
    pj_status_t status = pj_mutex_create_simple(pool, "opus codec", &mutex);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: mutex error %d", status));
        pj_pool_release(pool);
        return status;
    }
    const pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
    if (!mgr || !mgr->pool) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_opus_init: endpoint has no codec manager"));
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        return PJ_EINVALIDOP;
    }

    g_factory.pool = pool;
    g_factory.mutex = mutex;
    g_registered.store(true, std::memory_order_release);
    PJ_LOG(4, (THIS_FILE, "pjmedia_codec_opus_init success"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_codec_opus_deinit(void)
{
    std::lock_guard<std::mutex> lock(g_once);
    if (!g_registered.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    g_registered.store(false, std::memory_order_release);
    pj_mutex_destroy(g_factory.mutex);
    pj_pool_release(g_factory.pool);
    g_factory.mutex = nullptr;
    g_factory.pool = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_codec_opus_is_registered(void)
{
    return g_registered.load(std::memory_order_acquire) ? PJ_TRUE : PJ_FALSE;
}
