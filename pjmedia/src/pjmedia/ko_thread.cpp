/* Registration of threads the engine did not create. */
#include <pjmedia/ko_thread.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <new>

namespace {

/* The engine's utilities log under this name. */
const char *const kSender = "ko_call_utils";

/* The runtime keeps pointing into the descriptor after the thread is
 * gone (mutex owners, logs), so records live on the heap for the rest of
 * the process, linked from a list head that is swapped atomically. */
struct external_thread
{
    pj_thread_desc desc;
    external_thread *next;
};

std::atomic<external_thread *> g_threads{nullptr};
std::atomic<int> g_thread_count{0};

} // namespace

PJ_DEF(pj_status_t) register_external_thread(void)
{
    if (pj_thread_is_registered())
        return PJ_SUCCESS;
    external_thread *rec = new (std::nothrow) external_thread();
    if (!rec)
        return KO_CALL_ETHREADREG;
    pj_thread_t *thread = nullptr;
    pj_status_t status = pj_thread_register("external", rec->desc, &thread);
    if (status != PJ_SUCCESS) {
        delete rec;
        if (1 <= pj_log_get_level())
            pj_log_1(kSender, "register_external_thread failed: %d", status);
        return KO_CALL_ETHREADREG;
    }
    rec->next = g_threads.exchange(rec, std::memory_order_acq_rel);
    int count = g_thread_count.fetch_add(1) + 1;
    if (4 <= pj_log_get_level())
        pj_log_4(kSender, "Number of external threads now: %d", count);
    return PJ_SUCCESS;
}

PJ_DEF(int) ko_call_external_thread_count(void)
{
    return g_thread_count.load();
}
