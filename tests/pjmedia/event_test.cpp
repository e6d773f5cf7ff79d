/*
 * Tests the pjmedia event manager: who receives a published event, in which order, and what
 * happens when its queue is full. Events are either delivered synchronously on the publishing
 * thread or posted to a queue that a worker thread empties. Subscribers are Sub objects passed as
 * user data to sub_cb, which writes each delivery into a shared Journal and then runs the
 * subscriber's own action. Tests wait on the journal to follow the worker, and use a Gate to hold
 * it inside a callback while they fill the queue. The fixture creates the manager on request and
 * destroys it after the test body.
 */
#include "ko_test.h"

#include <pjmedia/event.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Upper bound on each wait, so that a lost event fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(10);

/* "EV01".."EV99": a distinct code per event, readable in the log. */
pjmedia_event_type numbered(int n)
{
    // The number is split into two digits: 31 gives '3' and '1', so the code reads "EV31". This
    // holds for 0 to 99; above that the first character is no longer a digit.
    return (pjmedia_event_type)PJMEDIA_FOURCC('E', 'V', '0' + n / 10, '0' + n % 10);
}

// Turns a code back into its four characters. The first character of a FOURCC sits in the lowest
// byte, so the bytes are read from the low end up.
std::string code_text(pjmedia_event_type t)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += (char)(((pj_uint32_t)t >> (8 * i)) & 0xff);
    return s;
}

/* What the subscribers saw, in order, across threads. */
struct Journal
{
    // Guards seen, which the worker and the test thread both use.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;      /* "<subscriber>:<code>" */

    void add(const std::string &who, const pjmedia_event *ev)
    {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(who + ":" + code_text(ev->type));
        cv.notify_all();
    }
    bool wait_for_count(size_t n)
    {
        std::unique_lock<std::mutex> g(m);
        // The predicate is checked before sleeping and after each wake-up, so entries made before
        // the call count and spurious wake-ups do no harm. It gives false when the time runs out.
        // More than n entries also satisfy it, so a test that cares about extras has to compare
        // the contents.
        return cv.wait_for(g, kGuard, [&] { return seen.size() >= n; });
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m);
        // Returns a copy made under the lock, so the caller can compare it while the worker goes
        // on adding.
        return seen;
    }
};

/* A subscriber: its name, the journal, and what it does on an event. */
struct Sub
{
    std::string name;
    Journal *journal;
    // May be empty, in which case the callback answers PJ_SUCCESS. Otherwise its status goes back
    // to the manager.
    std::function<pj_status_t(pjmedia_event *)> action;
};

/* The journal entry lets the test go on, and a test that ends takes its
 * subscribers with it while the worker may still be in here: nothing of
 * the subscriber is read after the entry. */
pj_status_t sub_cb(pjmedia_event *ev, void *user_data)
{
    Sub *s = static_cast<Sub *>(user_data);
    // The copy keeps the function itself alive, but not the locals it captured by reference. An
    // action that uses such locals must be known to have finished before the test returns, for
    // instance because a later event has been seen.
    std::function<pj_status_t(pjmedia_event *)> action = s->action;
    s->journal->add(s->name, ev);
    return action ? action(ev) : PJ_SUCCESS;
}

/* Holds the worker inside a callback until released. */
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    // Announces that the callback was reached before it waits, so wait_entered can return while
    // the worker is still held. The wait is bounded, which lets the worker go even if a failed
    // assertion skips release().
    void block()
    {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(g, kGuard, [&] { return open; });
    }
    bool wait_entered()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kGuard, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        // The flag stays set, so a block() that comes after the release passes straight through. A
        // gate therefore holds only once.
        open = true;
        cv.notify_all();
    }
};

class EventTest : public ko_test::EngineTest
{
protected:
    void TearDown() override
    {
        // The manager was made from the fixture's pool, so it goes before the base class tears
        // down. A test that destroys the manager itself must set mgr_ to null, or it would be
        // destroyed a second time here.
        if (mgr_) {
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }

    // With options 0 the manager has a worker thread. A failed ASSERT leaves only this helper, not
    // the calling test.
    void create(unsigned options = 0)
    {
        ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), options, &mgr_), PJ_SUCCESS);
    }

    pj_status_t publish(void *epub, pjmedia_event_type type, unsigned flags)
    {
        // The event lives in this stack frame, which is gone when a posted event reaches its
        // subscribers, so delivery relies on the queue having its own copy. The status is returned
        // unchecked because some tests expect one other than PJ_SUCCESS.
        pjmedia_event ev;
        pjmedia_event_init(&ev, type, nullptr, epub);
        return pjmedia_event_publish(mgr_, epub, &ev, flags);
    }

    // A null epub subscribes to the events of every publisher. The Sub is handed over by address
    // and must stay in place as long as events can reach it.
    void subscribe(Sub *s, void *epub = nullptr)
    {
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &sub_cb, s, epub), PJ_SUCCESS);
    }

    pjmedia_event_mgr *mgr_ = nullptr;
    // A member and not a local of the test, so it still exists while TearDown destroys the manager
    // and the worker may be adding to it.
    Journal journal_;
    int pub1_ = 0, pub2_ = 0;   /* publishers: only their addresses matter */
};

TEST_F(EventTest, PostingIntoAFullQueueLosesTheEventAndReportsDepth33)
{
    create();
    Gate gate;
    Sub s{"s", &journal_, [&](pjmedia_event *ev) {
              if (ev->type == numbered(1))
                  gate.block();
              return PJ_SUCCESS;
          }};
    subscribe(&s);

    ASSERT_EQ(publish(&pub1_, numbered(1), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    // Until the worker is known to be inside the callback, it could still finish event 1 and free
    // a slot, and the depths below would depend on timing.
    ASSERT_TRUE(gate.wait_entered());
    /* Event 1 keeps its slot while it is delivered: 31 more fill the queue.
     * The worker released the mutex around the callback, or these would
     * block. */
    for (int n = 2; n <= 32; ++n)
        ASSERT_EQ(publish(&pub1_, numbered(n), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 32);
    EXPECT_FALSE(log_.contains("Lost event"));

    EXPECT_EQ(publish(&pub1_, numbered(33), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS)
        << "a lost posted event is not a failure of the publisher";
    // The depth counts the event that found no room: 32 slots in use plus the lost one make 33.
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 33);
    EXPECT_EQ(log_.count("Lost event EV33 from publisher [0x"), 1u);
    EXPECT_EQ(log_.count("due to full queue."), 1u);
    // The log lists only the first four queued events, from EV01 at position 0, which is still
    // being delivered, to EV04 at position 3.
    EXPECT_EQ(log_.count("Event at "), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(log_.contains("Event at " + std::to_string(i) + " position in queue: " +
                                  code_text(numbered(i + 1))));

    gate.release();
    ASSERT_TRUE(journal_.wait_for_count(32));
    std::vector<std::string> expect;
    // The list ends at 32, so EV33 must not turn up after the queue has drained.
    for (int n = 1; n <= 32; ++n)
        expect.push_back("s:" + code_text(numbered(n)));
    EXPECT_EQ(journal_.get(), expect);
}

TEST_F(EventTest, DepthIsCountedWhenTheTailHasWrappedBelowTheHead)
{
    create();
    Gate gate;
    Sub s{"s", &journal_, [&](pjmedia_event *ev) {
              if (ev->type == numbered(31))
                  gate.block();
              return PJ_SUCCESS;
          }};
    subscribe(&s);

    /* One at a time: head and tail move on to slot 30 together. */
    for (int n = 1; n <= 30; ++n) {
        ASSERT_EQ(publish(&pub1_, numbered(n), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
        // Waiting after each post keeps events from piling up. Event n takes slot n - 1, so after
        // 30 of them the next free slot is 30.
        ASSERT_TRUE(journal_.wait_for_count((size_t)n));
    }
    // Drops the maximum left by the first 30 events, so that the depth checked below comes from
    // the wrapped queue.
    ASSERT_EQ(pjmedia_event_mgr_clear_max_depth(mgr_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 0);

    /* Slots 30 (held), 31, then 0 and 1 after the wrap: four queued. */
    ASSERT_EQ(publish(&pub1_, numbered(31), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    ASSERT_TRUE(gate.wait_entered());
    for (int n = 32; n <= 34; ++n)
        ASSERT_EQ(publish(&pub1_, numbered(n), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    // The head is at slot 30 and the next free slot is 2. The plain difference is -28, and adding
    // the queue size of 32 gives the 4 expected here.
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 4);

    gate.release();
    ASSERT_TRUE(journal_.wait_for_count(34));
}

TEST_F(EventTest, SubscribersReceiveTheirPublishersEventsOnce)
{
    create();
    Sub all{"all", &journal_, nullptr}, only1{"only1", &journal_, nullptr};
    subscribe(&all);
    subscribe(&only1, &pub1_);
    subscribe(&only1, &pub1_);  /* the same subscription again: no second delivery */

    // Flags of 0 deliver on this thread before publish returns, so the journal can be read without
    // waiting.
    EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_KEYFRAME_REQUESTED, 0), PJ_SUCCESS);
    EXPECT_EQ(publish(&pub2_, PJMEDIA_EVENT_NACK, 0), PJ_SUCCESS);
    // Subscribers are called in the order in which they subscribed. The event of pub2_ reaches
    // only the one that named no publisher.
    EXPECT_EQ(journal_.get(),
              (std::vector<std::string>{"all:KEYF", "only1:KEYF", "all:NACK"}));
}

TEST_F(EventTest, DuplicateSubscribe2KeepsTheFirstFlag)
{
    create();
    volatile pj_int32_t first = 0, second = 0;
    // Starting at -1 tells a callback that never ran from one that saw a cleared flag.
    pj_int32_t seen_first = -1, seen_second = -1;
    Sub s{"s", &journal_, [&](pjmedia_event *) {
              seen_first = first;
              seen_second = second;
              return PJ_SUCCESS;
          }};
    ASSERT_EQ(pjmedia_event_subscribe2(mgr_, &sub_cb, &s, &pub1_, &first), PJ_SUCCESS);
    // The repeated subscription succeeds but changes nothing: the second flag is not taken over
    // and stays 0 during the delivery.
    ASSERT_EQ(pjmedia_event_subscribe2(mgr_, &sub_cb, &s, &pub1_, &second), PJ_SUCCESS);

    EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_FMT_CHANGED, 0), PJ_SUCCESS);
    EXPECT_EQ(journal_.get().size(), 1u);
    EXPECT_EQ(seen_first, 1) << "set while the callback runs";
    EXPECT_EQ(seen_second, 0);
    EXPECT_EQ(first, 0) << "cleared after it";
}

/* A flag's owner polls it from its own thread, without the manager's
 * lock, to wait for a callback on the worker to leave (as a call does
 * before it frees a stream): the worker's set and clear race with the
 * polls unless they are atomic, which the thread checker shows. */
TEST_F(EventTest, TheOwnerPollsTheFlagWhileTheWorkerDelivers)
{
    create();
    Gate gate;
    Sub s{"s", &journal_, [&](pjmedia_event *) {
              gate.block();
              return PJ_SUCCESS;
          }};
    volatile pj_int32_t flag = 0;
    ASSERT_EQ(pjmedia_event_subscribe2(mgr_, &sub_cb, &s, &pub1_, &flag), PJ_SUCCESS);
    ASSERT_EQ(publish(&pub1_, numbered(1), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    ASSERT_TRUE(gate.wait_entered());
    // The manager sets the flag before it calls the subscriber, so it must read 1 once the gate
    // has been entered.
    EXPECT_EQ(__atomic_load_n(&flag, __ATOMIC_ACQUIRE), 1);
    gate.release();
    const auto until = std::chrono::steady_clock::now() + kGuard;
    // The flag is cleared some time after the gate opens, when the callback has returned, so it is
    // polled up to a time limit instead of being read once.
    while (__atomic_load_n(&flag, __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < until)
        pj_thread_sleep(0);
    EXPECT_EQ(__atomic_load_n(&flag, __ATOMIC_ACQUIRE), 0) << "the callback left";
    // The flag is a local whose address the manager was given, so the subscription ends before the
    // function returns.
    EXPECT_EQ(pjmedia_event_unsubscribe(mgr_, &sub_cb, &s, &pub1_), PJ_SUCCESS);
}

// Runs its tests once for each publish mode; the parameter is the flags value given to publish.
class EventDeliveryModeTest : public EventTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(EventDeliveryModeTest, UnsubscribingTheNextSubscriberSkipsToTheOneAfterIt)
{
    create();
    Sub b{"b", &journal_, nullptr}, c{"c", &journal_, nullptr};
    // While a is being called, it removes b, the entry the delivery loop would visit next. A loop
    // that had already remembered b as its next entry would call it or lose c.
    Sub a{"a", &journal_, [&](pjmedia_event *) {
              return pjmedia_event_unsubscribe(mgr_, &sub_cb, &b, nullptr);
          }};
    subscribe(&a);
    subscribe(&b);
    subscribe(&c);

    EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_NACK, GetParam()), PJ_SUCCESS);
    // In the synchronous mode the count has been reached already and this returns at once; only
    // the posted mode really waits.
    ASSERT_TRUE(journal_.wait_for_count(2));
    /* A second event shows b is gone for good and the list is intact. */
    EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_TRANSPORT_FEEDBACK, GetParam()), PJ_SUCCESS);
    ASSERT_TRUE(journal_.wait_for_count(4));
    // On the second event a unsubscribes b again although it is gone. That still gives PJ_SUCCESS,
    // which the synchronous run sees as the result of publish.
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a:NACK", "c:NACK", "a:TPFB", "c:TPFB"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, EventDeliveryModeTest,
                         ::testing::Values(PJMEDIA_EVENT_PUBLISH_DEFAULT,
                                           PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                         [](const auto &i) { return i.param ? "posted" : "synchronous"; });

TEST_F(EventTest, NestedSynchronousEventFollowsTheFirstWithinTheSamePublish)
{
    create();
    bool nested_done = false;
    // Publishes from inside a callback. The inner call only queues its event and returns, and the
    // outer publish delivers it once all subscribers have had the first one.
    Sub a{"a", &journal_, [&](pjmedia_event *ev) {
              if (ev->type == PJMEDIA_EVENT_KEYFRAME_REQUESTED) {
                  EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_KEYFRAME_FOUND, 0), PJ_SUCCESS);
                  /* Queued, not delivered yet: nothing recursed. */
                  nested_done = journal_.get().size() == 1;
              }
              return PJ_SUCCESS;
          }};
    // The two events get different statuses from b, so the result of the outer publish tells which
    // was kept: PJ_ENOTFOUND from the first event, not the later PJ_EBUG.
    Sub b{"b", &journal_, [&](pjmedia_event *ev) {
              return ev->type == PJMEDIA_EVENT_KEYFRAME_FOUND ? PJ_EBUG : PJ_ENOTFOUND;
          }};
    subscribe(&a);
    subscribe(&b);

    /* The first non-zero status of any callback, the nested ones included. */
    EXPECT_EQ(publish(&pub1_, PJMEDIA_EVENT_KEYFRAME_REQUESTED, 0), PJ_ENOTFOUND);
    EXPECT_TRUE(nested_done);
    // b gets KEYF before a gets IFRF; direct recursion would have put a:IFRF second.
    EXPECT_EQ(journal_.get(),
              (std::vector<std::string>{"a:KEYF", "b:KEYF", "a:IFRF", "b:IFRF"}));
}

TEST_F(EventTest, NestedSynchronousPublishingStopsAtTheQueueSize)
{
    create();
    Sub a{"a", &journal_, [&](pjmedia_event *ev) {
              if (ev->type == numbered(0)) {
                  for (int n = 1; n <= 32; ++n) {
                      // The 32nd call also returns PJ_SUCCESS although its event is dropped, just
                      // as when posting to a full queue.
                      EXPECT_EQ(publish(&pub1_, numbered(n), 0), PJ_SUCCESS) << n;
                  }
              }
              return PJ_SUCCESS;
          }};
    subscribe(&a);

    EXPECT_EQ(publish(&pub1_, numbered(0), 0), PJ_SUCCESS);
    /* The first event holds its slot: 31 nested ones fit, the 32nd is lost. */
    EXPECT_EQ(journal_.get().size(), 32u);
    // The journal holds EV00 to EV31, which makes 32 entries.
    EXPECT_EQ(journal_.get().back(), "a:EV31");
    EXPECT_EQ(log_.count("Lost event EV32 from publisher"), 1u);
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 33);
}

TEST_F(EventTest, ClearingDuringASynchronousPublishAlsoClearsItsQueue)
{
    create();
    Sub a{"a", &journal_, [&](pjmedia_event *ev) {
              if (ev->type == PJMEDIA_EVENT_NACK) {
                  publish(&pub1_, PJMEDIA_EVENT_NACK_AUDIO, 0);
                  publish(&pub1_, PJMEDIA_EVENT_LTRR, 0);
                  // Called with the first event still in delivery and two more waiting. Those two
                  // are delivered after the clear, and the zero expected below shows that
                  // delivering does not raise the depth again; only publishing does.
                  EXPECT_EQ(pjmedia_event_mgr_clear_max_depth(mgr_), PJ_SUCCESS);
              }
              return PJ_SUCCESS;
          }};
    subscribe(&a);
    ASSERT_EQ(publish(&pub1_, PJMEDIA_EVENT_NACK, 0), PJ_SUCCESS);
    /* Three were queued before the clear; the synchronous queue's depth
     * (which outlives a publish) went with it. */
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 0);

    ASSERT_EQ(publish(&pub2_, PJMEDIA_EVENT_NPSR, 0), PJ_SUCCESS);
    // A single event counts as 1. A 3 here would mean that the old depth had survived in the
    // synchronous queue.
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 1);
}

TEST_F(EventTest, PostedEventsWaitWithoutAWorker)
{
    // Without a worker nothing takes events out, so three posts give a depth of exactly 3. With
    // one, the depth would depend on how fast it delivers.
    create(PJMEDIA_EVENT_MGR_NO_THREAD);
    Sub a{"a", &journal_, nullptr};
    subscribe(&a);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(publish(&pub1_, numbered(n), PJMEDIA_EVENT_PUBLISH_POST_EVENT), PJ_SUCCESS);
    EXPECT_TRUE(journal_.get().empty());
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 3);
    EXPECT_EQ(pjmedia_event_mgr_clear_max_depth(mgr_), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_event_mgr_get_max_depth(mgr_), 0);
}

/* Same behaviour under another callback: never touched by unsubscribing
 * sub_cb. */
pj_status_t other_cb(pjmedia_event *ev, void *user_data)
{
    return sub_cb(ev, user_data);
}

TEST_F(EventTest, UnsubscribeMatchesUserDataAndPublisherWhenGiven)
{
    create();
    Sub u1{"u1", &journal_, nullptr}, u2{"u2", &journal_, nullptr};
    Sub other{"other", &journal_, nullptr};
    struct Case
    {
        const char *name;
        void *user_data;
        void *epub;
        std::vector<std::string> heard;     /* pub1 publishes NACK, then pub2 NAK2 */
    };
    // Each case starts from u1 on pub1_, u2 on pub1_, u1 on all publishers, and other on all, in
    // that order. A null argument to unsubscribe matches anything, but a given publisher does not
    // match a subscription to all: "publisher_only" removes the first two and leaves the third, so
    // u1 still hears both events.
    const Case cases[] = {
        {"both_given", &u1, &pub1_,
         {"u2:NACK", "u1:NACK", "other:NACK", "u1:NAK2", "other:NAK2"}},
        {"publisher_only", nullptr, &pub1_, {"u1:NACK", "other:NACK", "u1:NAK2", "other:NAK2"}},
        {"user_data_only", &u1, nullptr, {"u2:NACK", "other:NACK", "other:NAK2"}},
        {"neither", nullptr, nullptr, {"other:NACK", "other:NAK2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        subscribe(&u1, &pub1_);
        subscribe(&u2, &pub1_);
        subscribe(&u1, nullptr);
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &other_cb, &other, nullptr), PJ_SUCCESS);

        ASSERT_EQ(pjmedia_event_unsubscribe(mgr_, &sub_cb, c.user_data, c.epub), PJ_SUCCESS);
        // Cleared without the mutex, because this test publishes only synchronously and no other
        // thread adds entries.
        journal_.seen.clear();
        ASSERT_EQ(publish(&pub1_, PJMEDIA_EVENT_NACK, 0), PJ_SUCCESS);
        ASSERT_EQ(publish(&pub2_, PJMEDIA_EVENT_NACK_AUDIO, 0), PJ_SUCCESS);
        EXPECT_EQ(journal_.get(), c.heard);

        /* Start the next case empty; the records are reused from here on. */
        ASSERT_EQ(pjmedia_event_unsubscribe(mgr_, &sub_cb, nullptr, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_unsubscribe(mgr_, &other_cb, nullptr, nullptr), PJ_SUCCESS);
    }
    // The last case ended by unsubscribing both callbacks, so nobody may hear this event.
    journal_.seen.clear();
    ASSERT_EQ(publish(&pub1_, PJMEDIA_EVENT_NACK, 0), PJ_SUCCESS);
    EXPECT_TRUE(journal_.get().empty());
}

TEST_F(EventTest, InitNamedCutsALongNameAndLogsIt)
{
    pj_timestamp ts;
    ts.u64 = 123456789;
    pjmedia_event ev;
    // Filled with a non-zero pattern, so that a byte the function leaves alone can be told from
    // one it zeroes.
    std::memset(&ev, 0x5a, sizeof(ev));
    const std::string name(100, 'n');
    ASSERT_EQ(pjmedia_event_init_named(&ev, PJMEDIA_EVENT_RTCP, name.c_str(), &ts, &pub1_),
              PJ_SUCCESS);
    // The name field keeps 79 of the 100 characters plus the terminator. The call still returns
    // PJ_SUCCESS, and the cut shows only in the log.
    EXPECT_EQ(std::string(ev.name), std::string(79, 'n'));
    EXPECT_TRUE(log_.contains("pj_strcpy_s error 70019"));
    EXPECT_EQ(ev.type, PJMEDIA_EVENT_RTCP);
    EXPECT_EQ(ev.timestamp.u64, 123456789u);
    EXPECT_EQ(ev.src, &pub1_);
    EXPECT_EQ(ev.epub, &pub1_);
    EXPECT_EQ(ev.data.buf[PJMEDIA_EVENT_DATA_SIZE - 1], 0) << "zeroed first";

    log_.clear();
    // The same event is used again with its old name and time still in it, so the empty name and
    // zero timestamp show that null arguments reset them.
    ASSERT_EQ(pjmedia_event_init_named(&ev, PJMEDIA_EVENT_LTRP, nullptr, nullptr, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(ev.name[0], '\0');
    EXPECT_EQ(ev.timestamp.u64, 0u);
    EXPECT_FALSE(log_.contains("pj_strcpy_s"));
}

TEST_F(EventTest, TheLastCreatedManagerIsTheGlobalOneUntilDestroyed)
{
    create();
    EXPECT_EQ(pjmedia_event_mgr_instance(), mgr_);
    Sub a{"a", &journal_, nullptr};
    // A null manager stands for the global instance, so this subscription lands in mgr_.
    ASSERT_EQ(pjmedia_event_subscribe(nullptr, &sub_cb, &a, nullptr), PJ_SUCCESS);
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_BWVR, nullptr, &pub1_);
    EXPECT_EQ(pjmedia_event_publish(nullptr, &pub1_, &ev, 0), PJ_SUCCESS);
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a:BWVR"}));

    ASSERT_EQ(pjmedia_event_mgr_destroy(nullptr), PJ_SUCCESS);
    // The call above destroyed this very manager, so the pointer is cleared to keep TearDown from
    // destroying it again.
    mgr_ = nullptr;
    EXPECT_EQ(pjmedia_event_mgr_instance(), nullptr);
}

TEST_F(EventTest, MissingArgumentsOrManagerGiveEinval)
{
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_NACK, nullptr, &pub1_);
    Sub a{"a", &journal_, nullptr};

    /* Without any manager (a process-wide one made elsewhere would be it). */
    if (pjmedia_event_mgr_instance() == nullptr) {
        EXPECT_EQ(pjmedia_event_subscribe(nullptr, &sub_cb, &a, nullptr), PJ_EINVAL);
        EXPECT_EQ(pjmedia_event_unsubscribe(nullptr, &sub_cb, &a, nullptr), PJ_EINVAL);
        EXPECT_EQ(pjmedia_event_publish(nullptr, &pub1_, &ev, 0), PJ_EINVAL);
        EXPECT_EQ(pjmedia_event_mgr_destroy(nullptr), PJ_EINVAL);
        EXPECT_EQ(pjmedia_event_mgr_clear_max_depth(nullptr), PJ_EINVAL);
        EXPECT_EQ(pjmedia_event_mgr_get_max_depth(nullptr), 0);
    }
    EXPECT_EQ(pjmedia_event_mgr_create(nullptr, 0, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_event_init(nullptr, PJMEDIA_EVENT_NACK, nullptr, nullptr), PJ_EINVAL);

    // From here on a manager exists, so each PJ_EINVAL below comes from the one required argument
    // that is null.
    create();
    EXPECT_EQ(pjmedia_event_subscribe(mgr_, nullptr, &a, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_event_subscribe2(mgr_, nullptr, &a, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_event_unsubscribe(mgr_, nullptr, &a, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_event_publish(mgr_, nullptr, &ev, 0), PJ_EINVAL);
    EXPECT_EQ(pjmedia_event_publish(mgr_, &pub1_, nullptr, 0), PJ_EINVAL);
}

} // namespace
