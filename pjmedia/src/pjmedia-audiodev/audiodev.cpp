/* The audio device layer: its process-wide initialisation. */
#include <pjmedia-audiodev/audiodev.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <mutex>

namespace {

const char *const kSender = "audiodev";

struct aud_subsys
{
    unsigned init_count;
    pj_pool_factory *pf;
    unsigned refresh_count;
};

/* A leaf outside the lock order: the layer is process-wide and lives
 * before any pool; held only around the count and the factory. */
std::mutex g_lock;
aud_subsys g_subsys;

} // namespace

PJ_DEF(pj_status_t) pjmedia_aud_subsys_init(pj_pool_factory *pf)
{
    if (!pf)
        return PJ_EINVAL;
    pj_status_t status;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_subsys.init_count++ > 0)
            return PJ_SUCCESS;

        g_subsys.pf = pf;
        /* The same range with the same provider again answers 0, so a layer
         * initialised after a shutdown registers harmlessly; a refusal only
         * costs the texts, never the layer. */
        status = pj_register_strerror(PJMEDIA_AUDIODEV_ERRNO_START,
                                      PJMEDIA_AUDIODEV_ERRNO_SPACE,
                                      &pjmedia_audiodev_strerror);
    }
    /* Logged after the lock: the log writer is the application's. */
    if (status != PJ_SUCCESS && pj_log_get_level() >= 2)
        pj_log_2(kSender, "Audio device error texts not registered, status %d", status);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_aud_subsys_shutdown(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_subsys.init_count == 0)
        return PJMEDIA_EAUD_INIT;
    if (--g_subsys.init_count == 0)
        g_subsys.pf = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_pool_factory *) pjmedia_aud_subsys_get_pool_factory(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_subsys.pf;
}

PJ_DEF(pj_status_t) pjmedia_aud_dev_refresh(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_subsys.init_count == 0)
        return PJMEDIA_EAUD_INIT;
    ++g_subsys.refresh_count;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_aud_dev_refresh_count(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_subsys.refresh_count;
}
