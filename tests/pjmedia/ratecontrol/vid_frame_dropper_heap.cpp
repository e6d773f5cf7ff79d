/* The frame dropper's creation when the heap refuses.
 *
 * The program is linked with --wrap for the global allocation functions,
 * so every call of them comes here first; only the thread that armed the
 * gate is refused, and only while it is armed. */
#include <pjmedia/ratecontrol/vid_frame_dropper.h>

#include "ko_test.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace heap {

thread_local bool t_fail = false;
thread_local long t_refused = 0;

bool pass()
{
    if (!t_fail)
        return true;
    ++t_refused;
    return false;
}

/* Refuses this thread's allocations for its lifetime. */
class Refuse
{
public:
    Refuse() { t_refused = 0; t_fail = true; }
    ~Refuse() { t_fail = false; }
};

}  // namespace heap

#include "ko_heap_wrap.h"

namespace {

pj_log_func *g_log_writer = nullptr;

/* The test's log capture allocates: it runs with the gate open. */
void open_gate_writer(int level, const char *data, int len)
{
    const bool fail = heap::t_fail;
    heap::t_fail = false;
    g_log_writer(level, data, len);
    heap::t_fail = fail;
}

class KoVidFrameDropperHeap : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        ko_test::EngineTest::SetUp();
        g_log_writer = pj_log_get_log_func();
        pj_log_set_log_func(&open_gate_writer);
    }
    void TearDown() override
    {
        pj_log_set_log_func(g_log_writer);
        ko_test::EngineTest::TearDown();
    }
};

TEST_F(KoVidFrameDropperHeap, CreateGivesNullWhenTheHeapRunsOut)
{
    pj_pool_t *p = pool();
    vid_frame_dropper *d = reinterpret_cast<vid_frame_dropper *>(1);
    bool threw = false;
    long refused = 0;
    {
        heap::Refuse gate;
        try {
            d = vid_frame_dropper_create(p);
        } catch (...) {
            threw = true;
        }
        refused = heap::t_refused;
    }
    EXPECT_FALSE(threw);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(refused, 1);

    /* With the heap back the same pool gives a working dropper. */
    d = vid_frame_dropper_create(p);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vid_frame_dropper_drop_frame(d), 0);
    EXPECT_EQ(vid_frame_dropper_destroy(d), PJ_SUCCESS);
}

}  // namespace
