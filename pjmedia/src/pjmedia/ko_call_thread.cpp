/* Registration of threads the engine did not create. */
#include <pjmedia/ko_call_thread.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_call_thread";

/* The runtime keeps a pointer to the descriptor for the thread's life. */
thread_local pj_thread_desc t_desc;

} // namespace

PJ_DEF(pj_status_t) register_external_thread(void)
{
    if (pj_thread_is_registered())
        return PJ_SUCCESS;
    pj_thread_t *thread = nullptr;
    pj_bzero(t_desc, sizeof(t_desc));
    pj_status_t status = pj_thread_register("external", t_desc, &thread);
    if (status != PJ_SUCCESS) {
        if (1 <= pj_log_get_level())
            pj_log_1(kSender, "register_external_thread failed: %d", status);
        return KO_CALL_ETHREADREG;
    }
    return PJ_SUCCESS;
}
