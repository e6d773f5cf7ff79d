/* Call waiting: the process-wide pending and saved-call holder. */
#include <pjmedia/call/ko_call_waiting.h>

#include <pj/string.h>

namespace {
ko_call_waiting_holder_t g_holder;
}

PJ_DEF(void) call_waiting_init(void)
{
    if (g_holder.pending_pool)
        pj_pool_release(g_holder.pending_pool);
    pj_bzero(&g_holder, sizeof(g_holder));
}

PJ_DEF(ko_call_waiting_holder_t *) ko_call_waiting_holder(void)
{
    return &g_holder;
}
