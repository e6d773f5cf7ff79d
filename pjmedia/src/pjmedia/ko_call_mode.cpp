/* Process-wide account mode of the engine. */
#include <pjmedia/ko_call_mode.h>

#include <atomic>

namespace {
std::atomic<int> g_non_md_mode{0};
}

PJ_DEF(int) ko_call_is_non_md_mode(void)
{
    return g_non_md_mode.load();
}

PJ_DEF(void) ko_call_set_non_md_mode(int non_md)
{
    g_non_md_mode.store(non_md ? 1 : 0);
}
