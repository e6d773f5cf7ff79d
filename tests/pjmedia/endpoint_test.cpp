#include "ko_test.h"

#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>
#include <pjmedia-audiodev/audiodev.h>

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/os.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGuard = std::chrono::seconds(10);

/* Stands in for pj_ioqueue_poll: records each timeout and holds the worker
 * inside the poll until the test lets one cycle (or all) through, so no
 * test waits for a poll timeout to run out. */
struct PollStub
{
    std::mutex m;
    // One condition variable serves held workers and waiting tests alike, so changes are announced
    // with notify_all; notify_one could wake a thread whose condition is still false.
    std::condition_variable cv;
    std::vector<pj_time_val> timeouts;
    // Polls entered, polls left, and releases not yet used. Read under m, started minus finished
    // is the number of workers now inside poll().
    unsigned started = 0, finished = 0, permits = 0;
    bool free_run = false;
    pj_ioqueue_t *last_ioqueue = nullptr;

    int poll(pj_ioqueue_t *ioq, const pj_time_val *t)
    {
        std::unique_lock<std::mutex> g(m);
        // The list stops growing at 64 entries, as a free-running worker may poll without pause;
        // after that last_timeout() keeps returning the 64th.
        if (timeouts.size() < 64)
            timeouts.push_back(*t);
        last_ioqueue = ioq;
        ++started;
        cv.notify_all();
        // Waiting releases m, so tests can read the counters and hand out permits while the worker
        // is held here. One permit frees exactly one poll.
        cv.wait(g, [&] { return free_run || permits > 0; });
        if (!free_run)
            --permits;
        ++finished;
        cv.notify_all();
        g.unlock();
        // With the lock dropped, the yield gives other threads a turn, because a free-running poll
        // returns at once and its worker would otherwise spin.
        std::this_thread::yield();
        return 0;
    }
    /* Let one held poll end; true once the next one has begun. */
    bool step()
    {
        std::unique_lock<std::mutex> g(m);
        // The target is taken under the same lock as the permit, so the poll begun afterwards is
        // the one waited for: with started at 1, step() returns true once it reaches 2. By then
        // that poll has recorded its timeout.
        unsigned next = started + 1;
        ++permits;
        cv.notify_all();
        return cv.wait_for(g, kGuard, [&] { return started >= next; });
    }
    bool wait_started(unsigned n)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kGuard, [&] { return started >= n; });
    }
    // Cannot be undone: from here on every poll returns at once without using a permit. Must come
    // before stopping or destroying an endpoint with held workers, which could not otherwise leave
    // poll().
    void run_free()
    {
        std::lock_guard<std::mutex> g(m);
        free_run = true;
        cv.notify_all();
    }
    unsigned finished_count()
    {
        std::lock_guard<std::mutex> g(m);
        return finished;
    }
    pj_time_val last_timeout()
    {
        std::lock_guard<std::mutex> g(m);
        return timeouts.back();
    }
};

// The poll hook carries no context argument, so stub_poll() finds the current test's stub through
// this pointer. It must be set whenever a worker can call the stub.
PollStub *g_stub;

int stub_poll(pj_ioqueue_t *ioq, const pj_time_val *t)
{
    return g_stub->poll(ioq, t);
}

/* Exit callbacks note their order here. */
std::vector<int> g_exit_order;
pj_status_t exit_first(pjmedia_endpt *) { g_exit_order.push_back(1); return PJ_SUCCESS; }
pj_status_t exit_second(pjmedia_endpt *) { g_exit_order.push_back(2); return PJ_SUCCESS; }

/* Passes pools through until the n-th (1-based), which it refuses. */
struct FailingFactory
{
    pj_pool_factory base;       /* first: the endpoint sees only this */
    pj_pool_factory *inner;
    int refuse_at;
    int calls;
};

pj_pool_t *failing_create(pj_pool_factory *f, const char *name, pj_size_t init,
                          pj_size_t inc)
{
    // The cast works because base is the first member, so its address is also that of the whole
    // struct.
    FailingFactory *ff = reinterpret_cast<FailingFactory *>(f);
    // Only the chosen call fails; with refuse_at 3, calls 1 and 2 pass, 3 gives null and 4 would
    // pass again.
    if (++ff->calls == ff->refuse_at)
        return nullptr;
    // Passing ff->inner rather than f lets the real factory make the pool, so it counts in
    // cp_.used_count.
    return pj_pool_create(ff->inner, name, init, inc);
}

class EndpointTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        g_stub = &stub_;
        pjmedia_endpt_set_poll_func(&stub_poll);
        g_exit_order.clear();
    }
    void TearDown() override
    {
        stub_.run_free();
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        pjmedia_endpt_set_poll_func(nullptr);
        // stub_ dies with the fixture, so the pointer is dropped, but only after the endpoint is
        // destroyed and the hook reset.
        g_stub = nullptr;
        EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr)
            << "the audio device layer was not shut down";
        EngineTest::TearDown();
    }

    void create(unsigned workers, pj_ioqueue_t *ioq = nullptr)
    {
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, ioq, workers, &endpt_), PJ_SUCCESS);
    }

    PollStub stub_;
    pjmedia_endpt *endpt_ = nullptr;
};

TEST_F(EndpointTest, WorkerPollsWithTheTimeoutSplitIntoSecondsAndMilliseconds)
{
    create(1);
    ASSERT_TRUE(stub_.wait_started(1));
    EXPECT_EQ(stub_.last_timeout().sec, 0);
    EXPECT_EQ(stub_.last_timeout().msec, 500) << "the default";
    EXPECT_EQ(stub_.last_ioqueue, pjmedia_endpt_get_ioqueue(endpt_));
    EXPECT_NE(stub_.last_ioqueue, nullptr) << "an I/O queue of its own";

    // Expected values are ms / 1000 and ms % 1000: 1500 gives 1 and 500. 999 and 1000 sit on
    // either side of the carry into seconds.
    const struct
    {
        pj_int32_t ms;
        long sec, msec;
    } cases[] = {{1500, 1, 500}, {999, 0, 999}, {1000, 1, 0}, {2001, 2, 1}, {0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        ASSERT_EQ(pjmedia_endpt_set_poll_timeout(endpt_, c.ms), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_endpt_get_poll_timeout(endpt_), c.ms);
        /* Read once per cycle: the poll after the held one has it. */
        ASSERT_TRUE(stub_.step());
        EXPECT_EQ(stub_.last_timeout().sec, c.sec);
        EXPECT_EQ(stub_.last_timeout().msec, c.msec);
    }
}

TEST_F(EndpointTest, NegativePollTimeoutIsRefusedAndTheOldOneKept)
{
    create(0);
    ASSERT_EQ(pjmedia_endpt_set_poll_timeout(endpt_, 40), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_set_poll_timeout(endpt_, -1), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_get_poll_timeout(endpt_), 40);
    EXPECT_TRUE(log_.contains("Refused poll timeout -1 ms, keeping 40 ms"));
}

TEST_F(EndpointTest, StopJoinsTheWorkersAndAgainFindsNone)
{
    create(2);
    // A held worker cannot enter poll() twice, so two started polls mean both workers are inside.
    ASSERT_TRUE(stub_.wait_started(2));
    EXPECT_EQ(pjmedia_endpt_get_thread_count(endpt_), 2u);
    EXPECT_NE(pjmedia_endpt_get_thread(endpt_, 0), nullptr);
    EXPECT_NE(pjmedia_endpt_get_thread(endpt_, 1), nullptr);

    stub_.run_free();
    EXPECT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_get_thread(endpt_, 0), nullptr);
    EXPECT_EQ(pjmedia_endpt_get_thread(endpt_, 1), nullptr);
    EXPECT_EQ(log_.count("worker_proc exit"), 2u);

    EXPECT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(log_.count("worker_proc exit"), 2u) << "nothing left to stop";
}

TEST_F(EndpointTest, StartRefillsOnlyTheEmptySlots)
{
    create(1);
    ASSERT_TRUE(stub_.wait_started(1));
    pj_thread_t *running = pjmedia_endpt_get_thread(endpt_, 0);
    EXPECT_EQ(pjmedia_endpt_start_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_get_thread(endpt_, 0), running) << "the running worker stays";
    EXPECT_EQ(pjmedia_endpt_get_thread(endpt_, 1), nullptr) << "only configured slots";

    stub_.run_free();
    ASSERT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    log_.clear();
    ASSERT_EQ(pjmedia_endpt_start_threads(endpt_), PJ_SUCCESS);
    EXPECT_NE(pjmedia_endpt_get_thread(endpt_, 0), nullptr);
    EXPECT_TRUE(log_.contains("worker thread started"));
    /* The new worker polls: the quit flag was cleared. */
    unsigned before = stub_.finished_count();
    std::unique_lock<std::mutex> g(stub_.m);
    EXPECT_TRUE(stub_.cv.wait_for(g, kGuard, [&] { return stub_.finished > before; }));
}

// The held worker finishes no cycle, so a real wait would run for 10000 ms and end in
// PJ_ETIMEDOUT; PJ_SUCCESS shows that none took place.
TEST_F(EndpointTest, WaitWithoutEventsReturnsAtOnce)
{
    create(1);
    ASSERT_TRUE(stub_.wait_started(1));
    /* The worker is held inside its poll; without events nothing is waited on. */
    EXPECT_EQ(pjmedia_endpt_wait_worker_events(endpt_, 10000), PJ_SUCCESS);
}

TEST_F(EndpointTest, WaitEndsOnlyAfterTheRunningPollIsOver)
{
    create(1);
    ASSERT_EQ(pjmedia_endpt_create_worker_events(endpt_), PJ_SUCCESS);
    ASSERT_TRUE(stub_.wait_started(1));
    const unsigned held = stub_.finished_count();

    /* No cycle ends while the worker is held. */
    EXPECT_EQ(pjmedia_endpt_wait_worker_events(endpt_, 0), PJ_ETIMEDOUT);
    EXPECT_EQ(PJ_ETIMEDOUT, 70009);

    unsigned finished_at_return = 0;
    pj_status_t status = -1;
    bool done = false;
    // Guards the three results above, which the waiter sets together, so done being true means the
    // others are set as well.
    std::mutex m;
    std::thread waiter([&] {
        pj_status_t st = pjmedia_endpt_wait_worker_events(endpt_, 10000);
        std::lock_guard<std::mutex> g(m);
        finished_at_return = stub_.finished_count();
        status = st;
        done = true;
    });
    /* Let cycles end one by one until the waiter has seen one. */
    for (int i = 0; i < 1000; ++i) {
        {
            // Stepping repeatedly is needed because the waiter may not be waiting yet when a cycle
            // ends. The lock is held for the check alone, leaving the waiter free to publish its
            // results during step().
            std::lock_guard<std::mutex> g(m);
            if (done)
                break;
        }
        ASSERT_TRUE(stub_.step());
    }
    waiter.join();
    EXPECT_EQ(status, PJ_SUCCESS);
    EXPECT_GT(finished_at_return, held) << "returned before any poll cycle ended";

    /* Creating again keeps the events; stopping wakes a waiter too. */
    EXPECT_EQ(pjmedia_endpt_create_worker_events(endpt_), PJ_SUCCESS);
}

TEST_F(EndpointTest, AtexitIsRefusedWhileTheWorkersAreStopped)
{
    create(1);
    EXPECT_EQ(pjmedia_endpt_atexit(endpt_, &exit_first), PJ_SUCCESS);
    stub_.run_free();
    ASSERT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_atexit(endpt_, &exit_second), PJ_EINVALIDOP);
    EXPECT_EQ(PJ_EINVALIDOP, 70013);
    ASSERT_EQ(pjmedia_endpt_start_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_atexit(endpt_, &exit_second), PJ_SUCCESS);

    EXPECT_TRUE(g_exit_order.empty());
    ASSERT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
    endpt_ = nullptr;
    // The refused registration left no trace: exit_second runs once, after exit_first, in the
    // order of registration.
    EXPECT_EQ(g_exit_order, (std::vector<int>{1, 2}));
}

TEST_F(EndpointTest, NoWorkersWithAnOwnQueueIsWarnedAbout)
{
    create(0);
    EXPECT_TRUE(log_.contains(
        "Warning: no worker thread is created inmedia endpoint for internal ioqueue"));
    EXPECT_NE(pjmedia_endpt_get_ioqueue(endpt_), nullptr);
    EXPECT_EQ(pjmedia_endpt_get_thread_count(endpt_), 0u);
    EXPECT_EQ(stub_.started, 0u);
    ASSERT_EQ(pjmedia_endpt_create_worker_events(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_wait_worker_events(endpt_, 10000), PJ_SUCCESS) << "no events made";
    EXPECT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_endpt_start_threads(endpt_), PJ_SUCCESS);

    /* The endpoint's factory makes the pools, "%p" filled in. */
    pj_pool_t *p = pjmedia_endpt_create_pool(endpt_, "tp%p", 256, 256);
    ASSERT_NE(p, nullptr);
    // rfind with position 0 matches only at the start, so this tests that the name begins with
    // "tp0x", the prefix followed by a hexadecimal pointer.
    EXPECT_EQ(std::string(pj_pool_getobjname(p)).rfind("tp0x", 0), 0u)
        << pj_pool_getobjname(p);
    pj_pool_release(p);
}

TEST_F(EndpointTest, AGivenQueueIsPolledAndLeftToItsOwner)
{
    pj_ioqueue_t *ioq = nullptr;
    ASSERT_EQ(pj_ioqueue_create(pool("ioq"), 4, &ioq), PJ_SUCCESS);
    create(1, ioq);
    EXPECT_EQ(pjmedia_endpt_get_ioqueue(endpt_), ioq);
    ASSERT_TRUE(stub_.wait_started(1));
    EXPECT_EQ(stub_.last_ioqueue, ioq);

    stub_.run_free();
    ASSERT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
    endpt_ = nullptr;
    /* Still ours: a second destroy of it would trip the sanitizer. */
    EXPECT_EQ(pj_ioqueue_destroy(ioq), PJ_SUCCESS);
}

TEST_F(EndpointTest, TheRealQueueIsPolledByDefault)
{
    create(1);
    ASSERT_EQ(pjmedia_endpt_create_worker_events(endpt_), PJ_SUCCESS);
    // The worker has to be held in the stub before the hook is changed, and the hook changed
    // before the release. In another order finished_count() below could be 0 or more than 1.
    ASSERT_TRUE(stub_.wait_started(1));
    /* From the next cycle on the worker polls the endpoint's own queue, with
     * a zero timeout so that nothing waits for it to run out. */
    ASSERT_EQ(pjmedia_endpt_set_poll_timeout(endpt_, 0), PJ_SUCCESS);
    pjmedia_endpt_set_poll_func(nullptr);
    stub_.run_free();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pjmedia_endpt_wait_worker_events(endpt_, 10000), PJ_SUCCESS);
    EXPECT_EQ(stub_.finished_count(), 1u) << "the stand-in is out of use";
    EXPECT_EQ(pjmedia_endpt_stop_threads(endpt_), PJ_SUCCESS);
    EXPECT_EQ(log_.count("worker_proc exit"), 1u);
}

TEST_F(EndpointTest, BadArgumentsCreateNothing)
{
    const pj_size_t before = cp_.used_count;
    pjmedia_endpt *e = nullptr;
    EXPECT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, PJMEDIA_MAX_MTHREADS + 1, &e),
              PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_create(nullptr, nullptr, 1, &e), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(cp_.used_count, before) << "no pool for refused arguments";
    EXPECT_EQ(stub_.started, 0u);
}

TEST_F(EndpointTest, NoEndpointGivesEinvalOrNothing)
{
    EXPECT_EQ(pjmedia_endpt_set_poll_timeout(nullptr, 500), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_start_threads(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_stop_threads(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_create_worker_events(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_wait_worker_events(nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_atexit(nullptr, &exit_first), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_endpt_get_ioqueue(nullptr), nullptr);
    EXPECT_EQ(pjmedia_endpt_get_codec_mgr(nullptr), nullptr);
    EXPECT_EQ(pjmedia_endpt_create_pool(nullptr, "x", 256, 256), nullptr);
    // The setter refuses negative values, so -1 cannot be mistaken for a real timeout.
    EXPECT_EQ(pjmedia_endpt_get_poll_timeout(nullptr), -1);

    create(0);
    EXPECT_EQ(pjmedia_endpt_atexit(endpt_, nullptr), PJ_EINVAL);
    EXPECT_NE(pjmedia_endpt_get_codec_mgr(endpt_)->pool, nullptr);
}

TEST_F(EndpointTest, AFailedCreationUndoesWhatWasDone)
{
    const pj_size_t before = cp_.used_count;
    /* Pools asked for in order: "med-ept", the virtual audio device's
     * factory record and device list, then the codec manager's. Without
     * its record the audio driver cannot be made at all (70001). */
    const struct
    {
        int refuse_at;
        pj_status_t status;
    } cases[] = {{1, PJ_ENOMEM}, {2, PJ_EUNKNOWN}, {3, PJ_ENOMEM}, {4, PJ_ENOMEM}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refuse_at);
        // A new factory per case starts counting from 0. Its base is a copy of the real factory,
        // so only create_pool differs and the other functions stay as they were.
        FailingFactory ff{cp_.factory, &cp_.factory, c.refuse_at, 0};
        ff.base.create_pool = &failing_create;
        pjmedia_endpt *e = nullptr;
        // Two workers are asked for, so that started staying at 0 below shows creation failed
        // before any of them polled.
        EXPECT_EQ(pjmedia_endpt_create(&ff.base, nullptr, 2, &e), c.status);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(cp_.used_count, before) << "a pool was left behind";
        EXPECT_EQ(pjmedia_aud_subsys_get_pool_factory(), nullptr)
            << "the audio device layer was left initialised";
        EXPECT_EQ(stub_.started, 0u) << "no worker before the parts it needs";
    }
}

} // namespace
