/* The per-packet paths of transport-wide feedback under a counting,
 * switchable-failing operator new.
 *
 * The program is linked with --wrap for the global allocation functions,
 * so every call of them in the program and its static libraries comes
 * here first (the sanitizers' runtimes define operator new themselves, so
 * a replacement definition would not link under TSan). Only the thread
 * that armed the gate is counted or failed; log lines are written with
 * the gate open, since the capturing writer is the test's, not the
 * engine's. */
#include <pjmedia/rtcp/rtcp_report.h>
#include <pjmedia/rtcp/rtcp_tf.h>

#include "ko_test.h"
#include "rtcp_test_clock.h"
#include "rtcp_tf_side.h"

#include <pj/errno.h>
#include <pj/log.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace heap {

enum Mode { OFF, COUNT, FAIL };

thread_local int t_mode = OFF;
thread_local long t_calls = 0;

/* Counts and, when failing, refuses; false: refuse. */
bool pass()
{
    if (t_mode == OFF)
        return true;
    ++t_calls;
    return t_mode != FAIL;
}

/* Arms the gate on this thread for its lifetime. */
class Gate
{
public:
    explicit Gate(Mode m) : prev_(t_mode)
    {
        t_calls = 0;
        t_mode = m;
    }
    ~Gate() { t_mode = prev_; }
    long calls() const { return t_calls; }

private:
    int prev_;
};

} // namespace heap

#include "ko_heap_wrap.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::uint64_t kT0 = 64000ull * 3;
const std::uint32_t kSsrcA = 0x1111;
const std::uint32_t kSsrcB = 0x2222;

pj_log_func *g_log_writer = nullptr;

/* The test's log capture allocates: it runs with the gate open. */
void open_gate_writer(int level, const char *data, int len)
{
    const int mode = heap::t_mode;
    heap::t_mode = heap::OFF;
    g_log_writer(level, data, len);
    heap::t_mode = mode;
}

/* One side of a call: its RTCP session and its two stores. */
using Side = RtcpTfSide;

/* The stores live in a pool of their own factory, which a test that found
 * a thread stuck on one of their mutexes leaves behind instead of freeing
 * memory that thread still waits on. */
class RtcpTfHeapTest : public ko_test::EngineTest
{
protected:
    rtcp_test::ManualClock clock;
    pj_caching_pool *store_cp = new pj_caching_pool;
    pj_pool_t *store_pool = nullptr;
    bool leak_stores = false;
    Side a;     /* sends media, receives feedback */
    Side b;     /* receives media, sends feedback */

    void SetUp() override
    {
        EngineTest::SetUp();
        g_log_writer = pj_log_get_log_func();
        pj_log_set_log_func(&open_gate_writer);
        pj_caching_pool_init(store_cp, nullptr, 0);
        store_pool = pj_pool_create(&store_cp->factory, "tfb-heap", 4000, 4000, nullptr);
        ASSERT_NE(nullptr, store_pool);
    }
    void TearDown() override
    {
        pj_log_set_log_func(g_log_writer);
        if (!leak_stores) {
            tfb_stores_destroy(&a.rx_store, &a.tx_store);
            tfb_stores_destroy(&b.rx_store, &b.tx_store);
            pj_pool_release(store_pool);
            pj_caching_pool_destroy(store_cp);
            delete store_cp;
        }
        EngineTest::TearDown();
    }

    void start(bool std_fb)
    {
        tfb_stores_destroy(&a.rx_store, &a.tx_store);
        tfb_stores_destroy(&b.rx_store, &b.tx_store);
        a.init(store_pool, kSsrcA, kSsrcB, std_fb);
        b.init(store_pool, kSsrcB, kSsrcA, std_fb);
    }

    /* One round: a sends n packets, b receives all but every lost_every-th,
     * builds its feedback, a takes it in and applies it to its sent store. */
    void round(int from, int n, int lost_every)
    {
        for (int i = from; i < from + n; ++i) {
            pj_timestamp t = clock.now_ts();
            pj_uint16_t tw = 0;
            ASSERT_EQ(PJ_SUCCESS, tfsb_store_add_sent_packet(a.tx_store, kSsrcA, (pj_uint16_t)i,
                                                             160, 0, &t, &tw));
            if (lost_every && i % lost_every == 0)
                continue;
            ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, kSsrcA, tw,
                                                          kT0 + 20000u * (unsigned)i));
        }
        pj_uint8_t msg[1500];
        pj_size_t len = sizeof(msg);
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_tf(b.sess.get(), msg, &len, b.rx_store));
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_rx_rtcp(a.sess.get(), msg, len, 0, 0, 0));
        ASSERT_LT(0u, a.sess->tf_item_count);
        ASSERT_EQ(PJ_SUCCESS, tfsb_store_lock(a.tx_store));
        pj_int32_t first = -1, last = -1;
        pj_status_t st = tfsb_store_apply_feedback(a.tx_store, a.sess->tf_items,
                                                   a.sess->tf_item_count, &first, &last);
        if (st == PJ_SUCCESS)
            st = pjmedia_rtcp_calc_tf_stats(a.tx_store, first, last, a.sess.get());
        if (st == PJ_SUCCESS)
            st = tfsb_store_release_upto(a.tx_store, last);
        tfsb_store_unlock(a.tx_store);
        ASSERT_EQ(PJ_SUCCESS, st);
    }

    /* Runs call with every allocation refused; the test reports what it
     * saw only after the gate is open again, as reporting allocates. */
    template <class F> pj_status_t refused(F call, bool *threw)
    {
        heap::Gate gate(heap::FAIL);
        *threw = false;
        try {
            return call();
        } catch (const std::bad_alloc &) {
            *threw = true;
            return PJ_EUNKNOWN;
        }
    }

    /* Records one received packet on another thread; false when it did
     * not return within the bound (a ring mutex left locked). */
    bool add_returns(pj_uint16_t seq)
    {
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            pj_status_t st = PJ_EUNKNOWN;
        };
        auto done = std::make_shared<Done>();
        tfb_store *store = b.rx_store;
        std::thread t([done, store, seq] {
            pj_status_t st = tfb_store_add_rx_packet(store, kSsrcA, seq, kT0);
            std::lock_guard<std::mutex> g(done->m);
            done->st = st;
            done->done = true;
            done->cv.notify_one();
        });
        std::unique_lock<std::mutex> g(done->m);
        if (!done->cv.wait_for(g, std::chrono::seconds(10), [&] { return done->done; })) {
            t.detach();
            leak_stores = true;
            return false;
        }
        g.unlock();
        t.join();
        EXPECT_EQ(PJ_SUCCESS, done->st);
        return true;
    }
};

/* Once warmed, a whole round of both stores and both sessions takes no
 * heap memory, in both message layouts. */
TEST_F(RtcpTfHeapTest, PerPacketPathsDoNotAllocate)
{
    for (bool std_fb : {false, true}) {
        SCOPED_TRACE(std_fb ? "standard layout" : "engine layout");
        start(std_fb);
        round(0, 30, 0);
        heap::Gate gate(heap::COUNT);
        round(30, 300, 7);
        EXPECT_EQ(0, gate.calls());
    }
}

/* With every allocation refused, the build and the receive return a status
 * (no exception leaves them) and the build leaves no ring mutex locked: the
 * media receive path can still record the next packet. */
TEST_F(RtcpTfHeapTest, RefusedAllocationsLeaveNoLockBehind)
{
    start(false);
    round(0, 30, 0);
    auto receive = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            ASSERT_EQ(PJ_SUCCESS, tfb_store_add_rx_packet(b.rx_store, kSsrcA, (pj_uint16_t)i,
                                                          kT0 + 20000u * (unsigned)i));
    };
    /* A received feedback of 30 items, built with the allocator working. */
    receive(30, 60);
    pj_uint8_t in[1500];
    pj_size_t in_len = sizeof(in);
    ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_build_rtcp_tf(b.sess.get(), in, &in_len, b.rx_store));

    receive(60, 90);
    pj_uint8_t out[1500];
    pj_size_t out_len = sizeof(out);
    bool threw = false;
    pj_status_t st = refused([&] {
        return pjmedia_rtcp_build_rtcp_tf(b.sess.get(), out, &out_len, b.rx_store);
    }, &threw);
    EXPECT_FALSE(threw) << "std::bad_alloc left pjmedia_rtcp_build_rtcp_tf";
    EXPECT_EQ(PJ_SUCCESS, st);
    ASSERT_TRUE(add_returns(90)) << "a ring mutex stayed locked after the build";

    st = refused([&] { return pjmedia_rtcp_rx_rtcp(a.sess.get(), in, in_len, 0, 0, 0); }, &threw);
    EXPECT_FALSE(threw) << "std::bad_alloc left pjmedia_rtcp_rx_rtcp";
    EXPECT_EQ(PJ_SUCCESS, st);
    EXPECT_EQ(30u, a.sess->tf_item_count);
}

} // namespace
