/*
 * Exercises the engine's mutex, polling-wait and semaphore wrappers through gtest. Mutexes carry a
 * level, and the tests provoke misuse such as locking against the level order, re-entry or
 * unlocking by a non-owner. They then check the returned status, the mutex's owner and count, the
 * log text and the recorded anomaly code. That code is shared state: the first one recorded stays
 * until it is read, so a test has to read it before it provokes the next misuse. Work that needs a
 * second thread goes through a helper with a time limit, and the polling wait runs against a fake
 * sleep, so its timing is exact.
 */
#include "ko_test.h"

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/os.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

/* Runs fn on a thread registered with the runtime under name, and waits for
 * it; a lock that wrongly stays taken shows up as a timeout, not a hang. */
template <typename Fn>
::testing::AssertionResult on_thread(const char *name, Fn fn)
{
    std::packaged_task<void()> task([&] {
        // The descriptor is the storage PJLIB keeps for a registered foreign thread, so it lives
        // on this thread's stack for as long as fn runs.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register(name, desc, &th);
        fn();
    });
    // The future has to be taken before the task is moved into the thread; afterwards this object
    // no longer holds a task.
    auto done = task.get_future();
    std::thread t(std::move(task));
    // Both ways out deal with the thread, by detach here or by join below, because destroying a
    // joinable std::thread ends the process.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        t.detach();
        return ::testing::AssertionFailure() << name << " blocked";
    }
    t.join();
    // Success only means that fn came back in time. Expectations that fail inside fn are reported
    // by gtest on their own, and an ASSERT there leaves the lambda, not the calling test.
    return ::testing::AssertionSuccess();
}

// Holds one mutex on each of four levels. The log texts checked below show the api mutex as 0, the
// list mutex as 4 and the call-info mutex as 7; level 3 stays empty unless a test fills it.
class KoOsTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        p_ = pool("mutexes");
        ASSERT_EQ(ko_mutex_create_recursive(p_, "api-mutex", KO_MUTEX_API, &api_), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_create_recursive(p_, "stream-mutex", KO_MUTEX_STREAM, &stream_),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_create_simple(p_, "tp_p2p-list-mutex", KO_MUTEX_TP_LIST, &list_),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_create_recursive(p_, "call-info-mutex", KO_MUTEX_CALL_INFO, &info_),
                  PJ_SUCCESS);
        // Reading the code here proves that setup recorded nothing, so whatever a test reads later
        // comes from its own steps.
        ASSERT_EQ(take_anomaly(), 0);
    }
    void TearDown() override
    {
        // Destroying a mutex gives its level back. Without this the next creation on the same
        // level would be recorded as a duplicate and get an unchecked mutex.
        for (ko_mutex_t *m : {info_, list_, stream_, api_})
            EXPECT_EQ(ko_mutex_destroy(m), PJ_SUCCESS);
        EngineTest::TearDown();
    }
    pj_pool_t *p_ = nullptr;
    ko_mutex_t *api_ = nullptr, *stream_ = nullptr, *list_ = nullptr, *info_ = nullptr;
};

/* A transport's mutexes come and go while other threads lock theirs:
 * the order check those locks run reads the registry the creation and
 * destruction write (a race the thread sanitizer reports otherwise). */
TEST_F(KoOsTest, MutexesComeAndGoWhileOthersLock)
{
    std::atomic<bool> stop{false};
    std::atomic<unsigned> locks{0};
    std::thread locker([&] {
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        pj_thread_register("locker", desc, &th);
        // Each round locks and unlocks, so the order check keeps running while the main thread
        // changes the set of mutexes.
        while (!stop.load()) {
            EXPECT_EQ(ko_mutex_lock(stream_), PJ_SUCCESS);
            EXPECT_EQ(ko_mutex_unlock(stream_), PJ_SUCCESS);
            ++locks;
        }
    });
    // Goes on until there have been at least 200 create and destroy rounds and also 200 locks. A
    // locker that starts late therefore still overlaps with the changes.
    for (int i = 0; i < 200 || locks.load() < 200; ++i) {
        ko_mutex_t *rrx = nullptr;
        ASSERT_EQ(ko_mutex_create_simple(p_, "tp_p2p-rrx-mutex", KO_MUTEX_TP_RRX, &rrx),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_destroy(rrx), PJ_SUCCESS);
    }
    // The flag must be set before the join, as the locker leaves its loop only when it sees it.
    stop = true;
    locker.join();
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoOsTest, LockAgainstTheOrderIsRefusedAndTheMutexStaysFree)
{
    ASSERT_TRUE(on_thread("holder", [&] {
        ASSERT_EQ(ko_mutex_lock(info_), PJ_SUCCESS);
        // Level 7 is held, so asking for level 0 goes against the order. The call still answers
        // PJ_SUCCESS and the caller carries on without the mutex; owner and count show that it was
        // not taken.
        EXPECT_EQ(ko_mutex_lock(api_), PJ_SUCCESS) << "refused, not failed";
        EXPECT_EQ(api_->owner, nullptr);
        EXPECT_EQ(api_->lock_count, 0);

        /* Another thread can still take the refused mutex meanwhile. */
        EXPECT_TRUE(on_thread("other", [&] {
            EXPECT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
            EXPECT_EQ(api_->lock_count, 1);
            EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
        }));
        // Only the call-info mutex is given back, since the refused one was never held by this
        // thread.
        EXPECT_EQ(ko_mutex_unlock(info_), PJ_SUCCESS);
    }));
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_LOCK_ORDER);
    // The refusal also logs the state of the levels: 0 is free, 7 belongs to the thread registered
    // as "holder", and 3 has no mutex because the fixture creates none there.
    EXPECT_TRUE(log_.contains("check_locking_order wrong order for mutex 0"));
    EXPECT_TRUE(log_.contains("Mutex 0: owner=NONE, taken=0"));
    EXPECT_TRUE(log_.contains("Mutex 7: owner=holder, taken=1"));
    EXPECT_TRUE(log_.contains("Mutex 3: NULL"));
}

TEST_F(KoOsTest, RecursiveHoldThenHigherLevelPasses)
{
    ASSERT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(stream_), PJ_SUCCESS);
    // Taking the higher level in between leaves the recursive count at 2, so two unlocks are
    // needed before the owner is cleared.
    EXPECT_EQ(api_->lock_count, 2);
    EXPECT_EQ(ko_mutex_unlock(stream_), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
    EXPECT_EQ(api_->owner, nullptr);
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoOsTest, ReleasingLowerWhileHoldingHigherIsRecordedButDone)
{
    ASSERT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(info_), PJ_SUCCESS);
    // Level 0 is released while level 7 is still held. Unlike a lock against the order this is
    // carried out, and only the anomaly code tells of it.
    EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_UNLOCK_ORDER);
    EXPECT_EQ(api_->owner, nullptr);
    EXPECT_TRUE(on_thread("other", [&] {
        EXPECT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
    })) << "api-mutex is really free";
    EXPECT_EQ(ko_mutex_unlock(info_), PJ_SUCCESS);
}

TEST_F(KoOsTest, SimpleReentryIsRefusedAndTheOuterHoldStays)
{
    ASSERT_EQ(ko_mutex_lock(list_), PJ_SUCCESS);
    // A simple mutex cannot nest, so the second lock is refused but reported as success. The count
    // stays at 1, and the refusal is remembered so that the matching unlock can be swallowed.
    EXPECT_EQ(ko_mutex_lock(list_), PJ_SUCCESS) << "refused, caller goes on";
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_REENTRY);
    EXPECT_TRUE(log_.contains("check_locking_order re-entrance into 4, recursive=0"));
    EXPECT_EQ(list_->lock_count, 1);

    /* The inner section's unlock must not drop the outer hold. */
    EXPECT_EQ(ko_mutex_unlock(list_), PJ_SUCCESS);
    EXPECT_EQ(list_->lock_count, 1);
    EXPECT_NE(list_->owner, nullptr);
    EXPECT_TRUE(on_thread("other", [&] {
        // The check looks at the calling thread's own hold. For a thread that does not own the
        // mutex it answers true and leaves the real owner's hold alone.
        EXPECT_TRUE(ko_mutex_check_unlocked(list_)) << "not ours";
        EXPECT_NE(list_->owner, nullptr) << "still held by the first thread";
    }));

    // The refusal was used up by the previous unlock, so this one really releases the mutex.
    EXPECT_EQ(ko_mutex_unlock(list_), PJ_SUCCESS);
    EXPECT_EQ(list_->owner, nullptr);
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoOsTest, UnlockByANonOwnerIsRefused)
{
    ASSERT_EQ(ko_mutex_lock(stream_), PJ_SUCCESS);
    pj_thread_t *me = pj_thread_this();
    EXPECT_TRUE(on_thread("intruder", [&] {
        // The refused unlock answers PJ_SUCCESS too, so a caller learns of it only through the
        // anomaly code; owner and count stay as they were.
        EXPECT_EQ(ko_mutex_unlock(stream_), PJ_SUCCESS);
    }));
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_NOT_OWNER);
    EXPECT_EQ(stream_->owner, me);
    EXPECT_EQ(stream_->lock_count, 1);
    EXPECT_EQ(ko_mutex_unlock(stream_), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_unlock(stream_), PJ_SUCCESS) << "refused: not the owner any more";
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_NOT_OWNER);
}

TEST_F(KoOsTest, OnlyTheFirstCodeIsKeptUntilRead)
{
    // The ignored code is not kept, so the next one becomes the first. The third is dropped
    // because a code is already waiting, and reading clears it, which is why the second read gives
    // 0.
    ko_os_set_last_error(KO_OS_ERR_IGNORED);
    ko_os_set_last_error(KO_OS_ERR_NOT_OWNER);
    ko_os_set_last_error(KO_OS_ERR_LOCK_ORDER);
    EXPECT_EQ(ko_os_get_last_error(), KO_OS_ERR_NOT_OWNER);
    EXPECT_EQ(ko_os_get_last_error(), 0);
}

TEST_F(KoOsTest, SecondMutexForATakenLevelWorksUnchecked)
{
    ko_mutex_t *dup = nullptr;
    ASSERT_EQ(ko_mutex_create_simple(p_, "dup", KO_MUTEX_TP_LIST, &dup), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_CREATED);
    EXPECT_TRUE(log_.contains("ko_mutex_create 4 already created"));
    EXPECT_EQ(dup->priority, KO_MUTEX_UNCHECKED);
    ASSERT_EQ(ko_mutex_lock(info_), PJ_SUCCESS);
    // With level 7 held, a checked mutex on level 4 would be refused here. This one lost its level
    // when it was created as a duplicate, so it locks with no anomaly recorded.
    EXPECT_EQ(ko_mutex_lock(dup), PJ_SUCCESS);   /* no order check */
    EXPECT_EQ(dup->lock_count, 0) << "no bookkeeping";
    EXPECT_EQ(ko_mutex_unlock(dup), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_unlock(info_), PJ_SUCCESS);
    EXPECT_EQ(ko_mutex_destroy(dup), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), 0);

    ko_mutex_t *high = nullptr;
    // A level above the highest one, 8, does not make creation fail either; the mutex works but
    // stays outside the order check.
    ASSERT_EQ(ko_mutex_create_recursive(p_, "high", 9, &high), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ko_mutex_create priority 9 > 8"));
    EXPECT_EQ(high->priority, KO_MUTEX_UNCHECKED);
    EXPECT_EQ(ko_mutex_destroy(high), PJ_SUCCESS);
}

/* A try-lock never waits: another thread's hold answers busy and leaves the
 * owner as it was; a free mutex is taken, counted and owned like a lock. */
TEST_F(KoOsTest, TryLockAnswersBusyWithoutWaiting)
{
    ASSERT_EQ(ko_mutex_lock(api_), PJ_SUCCESS);
    pj_thread_t *me = pj_thread_this();
    // Starts as the opposite of the expected answer, so a try-lock that never ran cannot pass for
    // a busy one. The second half relies on the same trick, as the value left here is then a
    // failure.
    pj_status_t other = PJ_SUCCESS;
    ASSERT_TRUE(on_thread("try-busy", [&] { other = ko_mutex_trylock(api_); }));
    EXPECT_NE(other, PJ_SUCCESS);
    EXPECT_EQ(api_->owner, me);
    EXPECT_EQ(api_->lock_count, 1);
    ASSERT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);

    ASSERT_TRUE(on_thread("try-free", [&] {
        other = ko_mutex_trylock(api_);
        if (other == PJ_SUCCESS) {
            EXPECT_EQ(api_->owner, pj_thread_this());
            EXPECT_EQ(api_->lock_count, 1);
            EXPECT_EQ(ko_mutex_unlock(api_), PJ_SUCCESS);
        }
    }));
    EXPECT_EQ(other, PJ_SUCCESS);
    EXPECT_EQ(api_->owner, nullptr);
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoOsTest, FullReleaseAndRetake)
{
    // Takes three holds in one call. The release writes the 3 into n, and passing n back restores
    // the same depth, so a caller can let go completely and later return to where it was.
    ASSERT_EQ(ko_mutex_lock_n(api_, 3), PJ_SUCCESS);
    int n = 0;
    ASSERT_EQ(ko_mutex_unlock_all(api_, &n), PJ_SUCCESS);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(api_->owner, nullptr);
    ASSERT_EQ(ko_mutex_lock_n(api_, n), PJ_SUCCESS);
    EXPECT_EQ(api_->lock_count, 3);
    ASSERT_EQ(ko_mutex_unlock_all(api_, &n), PJ_SUCCESS);

    // With nothing to release the call fails with PJ_EBUG, unlike the refused unlocks above, which
    // answer success.
    EXPECT_EQ(ko_mutex_unlock_all(api_, &n), PJ_EBUG) << "not held";
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_NOT_LOCKED);
    EXPECT_TRUE(log_.contains("mutexes 0... (total 1) not locked"));
}

/* Dropping every hold, whatever refused re-entries came before: a caller
 * that gives up its locks to wait for a worker must not keep one. */
struct DropCase
{
    const char *name;
    bool recursive;
    int extra_locks;        /* after the first; refused for a simple mutex */
    bool check_unlocked;    /* drop with ko_mutex_check_unlocked */
};

const DropCase kDrops[] = {
    {"simple_no_reentry", false, 0, false},
    {"simple_one_refused", false, 1, false},
    {"simple_three_refused", false, 3, false},
    {"recursive_once", true, 0, false},
    {"recursive_three_deep", true, 2, false},
    {"check_simple_one_refused", false, 1, true},
    {"check_simple_three_refused", false, 3, true},
    {"check_recursive_three_deep", true, 2, true},
};

class KoMutexDrop : public KoOsTest, public ::testing::WithParamInterface<DropCase>
{
};

TEST_P(KoMutexDrop, LeavesTheMutexFreeForAnotherThread)
{
    const DropCase &c = GetParam();
    ko_mutex_t *m = c.recursive ? info_ : list_;
    ASSERT_EQ(ko_mutex_lock_n(m, 1 + c.extra_locks), PJ_SUCCESS);
    // Refused re-entries add no hold. Four lock attempts on the simple mutex leave a count of 1
    // and three refusals, while three on the recursive one leave a count of 3.
    const int held = c.recursive ? 1 + c.extra_locks : 1;
    ASSERT_EQ(m->lock_count, held);

    if (c.check_unlocked) {
        EXPECT_FALSE(ko_mutex_check_unlocked(m)) << "it was held";
    } else {
        // No case can hold -1 times, so an n that was never written fails the comparison.
        int n = -1;
        ASSERT_EQ(ko_mutex_unlock_all(m, &n), PJ_SUCCESS);
        EXPECT_EQ(n, held);
    }
    EXPECT_EQ(m->owner, nullptr);
    EXPECT_EQ(m->lock_count, 0);
    // A refusal left behind would make a later, genuine unlock do nothing and keep the mutex
    // locked.
    EXPECT_EQ(m->refused_reentries, 0);

    // Tries the underlying PJLIB mutex directly from another thread, going past the wrapper's
    // owner and count, so a hold the bookkeeping has lost track of still shows. The PJ_EBUG start
    // value makes a try that never ran count as not free.
    auto free_elsewhere = [&] {
        pj_status_t got = PJ_EBUG;
        EXPECT_TRUE(on_thread("worker", [&] {
            got = pj_mutex_trylock(m->mutex);
            if (got == PJ_SUCCESS)
                pj_mutex_unlock(m->mutex);
        }));
        return got == PJ_SUCCESS;
    };
    EXPECT_TRUE(free_elsewhere());

    /* No refusal is left over to swallow the unlock of the next hold. */
    ASSERT_EQ(ko_mutex_lock(m), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_unlock(m), PJ_SUCCESS);
    EXPECT_EQ(m->owner, nullptr);
    EXPECT_TRUE(free_elsewhere());

    // Only the first code is kept. In the cases that refuse a re-entry and then drop with the
    // check, the re-entry came earlier and hides the still-held code, so it has to be tested for
    // first.
    const int first = take_anomaly();
    if (!c.recursive && c.extra_locks > 0)
        EXPECT_EQ(first, KO_OS_ERR_REENTRY);
    else if (c.check_unlocked)
        EXPECT_EQ(first, KO_OS_ERR_STILL_HELD);
    else
        EXPECT_EQ(first, 0);
}

// gtest uses the names as test name suffixes, so a new case needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KoMutexDrop, ::testing::ValuesIn(kDrops),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoOsTest, AssertAndCheckUnlocked)
{
    ko_mutex_t *set[2] = {stream_, info_};
    // An empty set passes with nothing held, whereas a null array with a count of 2 does not.
    EXPECT_TRUE(ko_mutex_assert_locked(set, 0));
    EXPECT_FALSE(ko_mutex_assert_locked(nullptr, 2));
    EXPECT_FALSE(ko_mutex_assert_locked(set, 2));
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_NOT_LOCKED);
    ASSERT_EQ(ko_mutex_lock(info_), PJ_SUCCESS);
    EXPECT_TRUE(ko_mutex_assert_locked(set, 2)) << "one of them is enough";

    // The second hold makes the count 2, which the log line reports. The check releases both and
    // answers false because it found something to release, so asking again gives true.
    ASSERT_EQ(ko_mutex_lock(info_), PJ_SUCCESS);
    EXPECT_FALSE(ko_mutex_check_unlocked(info_));
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_STILL_HELD);
    EXPECT_TRUE(log_.contains("mutex 7 locked 2 times, unlocking..."));
    EXPECT_EQ(info_->owner, nullptr);
    EXPECT_TRUE(ko_mutex_check_unlocked(info_));
    EXPECT_FALSE(ko_mutex_check_unlocked(nullptr));
}

TEST_F(KoOsTest, DestroyWhileLockedIsRecorded)
{
    ko_mutex_t *m = nullptr;
    ASSERT_EQ(ko_mutex_create_simple(p_, "tp_p2p-rrx-mutex", KO_MUTEX_TP_RRX, &m), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(m), PJ_SUCCESS);
    /* The caller's own hold is given back before the runtime mutex goes. */
    EXPECT_EQ(ko_mutex_destroy(m), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_DESTROY_LOCKED);
    EXPECT_TRUE(log_.contains("ko_mutex_destroy 3 not unlocked n=1, owner="));
    // Destroying takes the mutex out of its level but leaves the struct readable; the level is
    // reset to unchecked.
    EXPECT_EQ(m->priority, KO_MUTEX_UNCHECKED);

    /* The slot is free for the next call's transport. */
    ko_mutex_t *again = nullptr;
    ASSERT_EQ(ko_mutex_create_simple(p_, "tp_p2p-rrx-mutex", KO_MUTEX_TP_RRX, &again),
              PJ_SUCCESS);
    EXPECT_EQ(again->priority, KO_MUTEX_TP_RRX);
    EXPECT_EQ(ko_mutex_destroy(again), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoOsTest, NullArguments)
{
    ko_mutex_t *m = nullptr;
    // Null arguments give a real error status, in contrast to refused locks and unlocks, which
    // answer PJ_SUCCESS.
    EXPECT_EQ(ko_mutex_lock(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_unlock(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_lock_n(nullptr, 1), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_unlock_all(nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_destroy(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_create(nullptr, "x", KO_MUTEX_SIMPLE, -1, &m), PJ_EINVAL);
    EXPECT_EQ(ko_mutex_create(p_, "x", KO_MUTEX_SIMPLE, -1, nullptr), PJ_EINVAL);
}

/* --- polling wait --------------------------------------------------------- */

struct SleepRecorder
{
    static inline int sleeps = 0;
    static inline volatile pj_int32_t *drop_after_two = nullptr;
    static void sleep(unsigned ms)
    {
        EXPECT_EQ(ms, 16u);
        // On the second sleep it can clear a counter, playing the part of another thread finishing
        // its work in the middle of the wait.
        if (++sleeps == 2 && drop_after_two)
            *drop_after_two = 0;
    }
};

class WaitZeroTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        SleepRecorder::sleeps = 0;
        SleepRecorder::drop_after_two = nullptr;
        ko_os_set_sleep_func(&SleepRecorder::sleep);
    }
    void TearDown() override
    {
        // Takes the recorder out again so that it does not see sleeps from later tests.
        ko_os_set_sleep_func(nullptr);
        EngineTest::TearDown();
    }
};

TEST_F(WaitZeroTest, TimesOutAfterTimeoutOverSixteenTries)
{
    volatile pj_int32_t counters[3] = {0, 1, 0};
    // The wait polls in steps of 16 ms, and 100 / 16 rounds down to 6 sleeps. The result is the
    // number of counters still not zero, here 1 of 3.
    EXPECT_EQ(ko_os_wait_until_all_zero(counters, 3, 100), 1u);
    EXPECT_EQ(SleepRecorder::sleeps, 6);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_WAIT_TIMEOUT);
    EXPECT_TRUE(log_.contains("ko_os_wait_until_all_zero timed out 1/3"));
}

TEST_F(WaitZeroTest, ShortTimeoutGivesUpWithoutSleeping)
{
    volatile pj_int32_t counters[2] = {1, 1};
    // 15 / 16 rounds down to 0 tries, so it gives up at once and reports both counters.
    EXPECT_EQ(ko_os_wait_until_all_zero(counters, 2, 15), 2u);
    EXPECT_EQ(SleepRecorder::sleeps, 0);
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_WAIT_TIMEOUT);
}

TEST_F(WaitZeroTest, ReturnsOnceTheCountersDrop)
{
    volatile pj_int32_t counters[1] = {1};
    SleepRecorder::drop_after_two = &counters[0];
    // The timeout would allow 1000 / 16 = 62 sleeps, but the counter drops during the second and
    // the wait ends there with 0.
    EXPECT_EQ(ko_os_wait_until_all_zero(counters, 1, 1000), 0u);
    EXPECT_EQ(SleepRecorder::sleeps, 2);
    EXPECT_EQ(ko_os_wait_until_all_zero(counters, 0, 0), 0u);
}

/* --- semaphores ------------------------------------------------------------ */

class KoSemTest : public ko_test::EngineTest
{
};

TEST_F(KoSemTest, CountsUpToItsMaximum)
{
    ko_sem_t *s = nullptr;
    ASSERT_EQ(ko_sem_create(pool(), 0, 2, &s), PJ_SUCCESS);
    EXPECT_EQ(ko_sem_wait_for(s, 0), PJ_ETIMEDOUT);
    EXPECT_EQ(ko_sem_post(s), PJ_SUCCESS);
    EXPECT_EQ(ko_sem_post(s), PJ_SUCCESS);
    // The third post exceeds the maximum of 2 and is rejected without raising the count: two waits
    // succeed afterwards and the third times out.
    EXPECT_EQ(ko_sem_post(s), PJ_ETOOMANY);
    EXPECT_EQ(ko_sem_wait_for(s, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_sem_wait_for(s, 0), PJ_SUCCESS);
    EXPECT_EQ(ko_sem_wait_for(s, 0), PJ_ETIMEDOUT);
    EXPECT_EQ(ko_sem_destroy(s), PJ_SUCCESS);
}

TEST_F(KoSemTest, WakesAWaiterOnAnotherThread)
{
    ko_sem_t *s = nullptr;
    ASSERT_EQ(ko_sem_create(pool(), 0, 1, &s), PJ_SUCCESS);
    pj_status_t got = PJ_EBUG;
    std::thread waiter([&] { got = ko_sem_wait_for(s, 10000); });
    // It does not matter whether the post comes before or after the wait begins, since the
    // semaphore keeps the count. The result is read only after the join, when the waiter has
    // finished writing it.
    EXPECT_EQ(ko_sem_post(s), PJ_SUCCESS);
    waiter.join();
    EXPECT_EQ(got, PJ_SUCCESS);
    EXPECT_EQ(ko_sem_destroy(s), PJ_SUCCESS);
}

TEST_F(KoSemTest, RejectsBadArguments)
{
    ko_sem_t *s = nullptr;
    // An initial count of 3 cannot fit under a maximum of 2.
    EXPECT_EQ(ko_sem_create(pool(), 3, 2, &s), PJ_EINVAL);
    EXPECT_EQ(ko_sem_post(nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_sem_wait_for(nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(ko_sem_destroy(nullptr), PJ_EINVAL);
}

} // namespace
