/* The simulated platform's clock, events, threads and device lists. */
#include "ko_test.h"

#include <pjmedia-audiodev/ko_platform_sim.h>

#include <pj/errno.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The clock reading, in microseconds, of a newly made virtual simulator. Waits take milliseconds,
// so an expected time is this plus the milliseconds spent times 1000: a 500 ms wait ends at kStart
// + 500000.
const pj_uint64_t kStart = 1000000;

// Gives each test its own simulator on the virtual clock, with the test thread known to it.
// Simulated time therefore stands still while a test body runs and moves only when the body waits,
// joins or calls run_for, which is what lets the tests compare times exactly.
class KoPlatformSim : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim_));
        // From here the clock counts this thread as working whenever it is outside a simulator
        // wait. Without this, time could move on between two statements of a test.
        ASSERT_EQ(PJ_SUCCESS, sim_->attach_thread());
    }
    void TearDown() override
    {
        // The simulator goes before the engine underneath it, the reverse of SetUp. Events and
        // threads local to a test body are already gone by now.
        sim_.reset();
        EngineTest::TearDown();
    }

    // The event starts unset, so a wait on it ends only by set() or by its timeout. It resets
    // itself after releasing a wait unless manual is true.
    std::shared_ptr<ko_platform_event> event(bool manual = false)
    {
        std::shared_ptr<ko_platform_event> ev;
        EXPECT_EQ(KO_S_OK, sim_->create_event(manual, false, &ev));
        return ev;
    }
    std::unique_ptr<ko_platform_thread> thread(std::function<void()> fn)
    {
        std::unique_ptr<ko_platform_thread> t;
        EXPECT_EQ(KO_S_OK, sim_->create_thread(std::move(fn), &t));
        return t;
    }
    /* Queued deliveries have run once time can move again. */
    void settle() { ASSERT_EQ(PJ_SUCCESS, sim_->run_for(1)); }

    std::shared_ptr<ko_platform_sim> sim_;
};

TEST_F(KoPlatformSim, TimedWaitsEndExactlyOnTheVirtualClock)
{
    ASSERT_EQ(kStart, sim_->now_us());
    std::shared_ptr<ko_platform_event> ev = event();
    ko_platform_event *evs[] = {ev.get()};
    EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 500));
    EXPECT_EQ(kStart + 500000, sim_->now_us());
    // A zero timeout only polls: it reports the timeout at once and leaves the clock where it was.
    EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 0));
    EXPECT_EQ(kStart + 500000, sim_->now_us());
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(1500));
    // The first wait spent 500 ms and run_for another 1500, hence 2000 ms in all; the poll added
    // nothing.
    EXPECT_EQ(kStart + 2000000, sim_->now_us());

    /* A thread the platform does not know counts as waiting only inside
     * its wait. */
    ASSERT_EQ(PJ_SUCCESS, sim_->detach_thread());
    // A plain variable is enough, because the join orders the outsider's write before the read
    // below.
    pj_uint64_t seen = 0;
    std::thread outsider([&]() {
        EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 250));
        seen = sim_->now_us();
    });
    outsider.join();
    EXPECT_EQ(kStart + 2250000, seen);
}

TEST_F(KoPlatformSim, TimeStandsWhileAKnownThreadWorks)
{
    std::shared_ptr<ko_platform_event> waiting = event();
    std::atomic<pj_uint64_t> woke{0};
    std::unique_ptr<ko_platform_thread> t = thread([&]() {
        std::shared_ptr<ko_platform_event> never = event();
        ko_platform_event *evs[] = {never.get()};
        // Set before the timed wait begins, so the test thread may wake first. That does no harm:
        // once awake it holds the clock still, and the 100 ms cannot run out before it joins.
        waiting->set();
        EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 100));
        woke = sim_->now_us();
    });
    ko_platform_event *evs[] = {waiting.get()};
    ASSERT_EQ(0, sim_->wait_any(evs, 1, KO_WAIT_INFINITE));
    /* The thread waits, this one works: no time passes however long. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 20 ms slept were real time, which the virtual clock ignores because this attached thread
    // was not in a simulator wait.
    EXPECT_EQ(kStart, sim_->now_us());
    EXPECT_EQ(0u, woke.load());
    // Joining counts as waiting. Now both threads wait, so the clock can move to the worker's
    // deadline at kStart + 100000, which wakes it and lets the join finish.
    ASSERT_EQ(KO_S_OK, t->join());
    EXPECT_EQ(kStart + 100000, woke.load());
    EXPECT_EQ(kStart + 100000, sim_->now_us());
}

TEST_F(KoPlatformSim, AnEventSetByAnotherThreadEndsTheWaitEarly)
{
    std::shared_ptr<ko_platform_event> ev = event();
    std::unique_ptr<ko_platform_thread> t = thread([&]() {
        // The worker's 120 ms end before the test thread's 1000 ms, so the clock stops there first
        // and the event is set at exactly that time.
        sim_->run_for(120);
        ev->set();
    });
    std::shared_ptr<ko_platform_event> other = event();
    ko_platform_event *evs[] = {other.get(), ev.get()};
    // The result is the index of the event that ended the wait: ev is second in the array, so 1.
    // The rest of the 1000 ms is not spent.
    EXPECT_EQ(1, sim_->wait_any(evs, 2, 1000));
    EXPECT_EQ(kStart + 120000, sim_->now_us());
    ASSERT_EQ(KO_S_OK, t->join());
    // The worker has nothing left to wait for after set(), so joining it costs no simulated time.
    EXPECT_EQ(kStart + 120000, sim_->now_us());
}

TEST_F(KoPlatformSim, EventsResetAsMade)
{
    struct Case
    {
        bool manual;
        int second_wait;
    };
    // The first wait uses up an automatic event, so the second times out. A manual event stays set
    // and gives index 0 again until reset() clears it.
    const Case cases[] = {{false, KO_WAIT_TIMEOUT}, {true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manual ? "manual" : "auto");
        std::shared_ptr<ko_platform_event> ev = event(c.manual);
        ko_platform_event *evs[] = {ev.get()};
        ev->set();
        EXPECT_EQ(0, sim_->wait_any(evs, 1, 0));
        EXPECT_EQ(c.second_wait, sim_->wait_any(evs, 1, 0));
        // This matters for the manual event; the automatic one is already unset, and resetting it
        // again changes nothing.
        ev->reset();
        EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 0));
    }
}

TEST_F(KoPlatformSim, AutoResetEventReleasesOneWaiterPerSet)
{
    std::shared_ptr<ko_platform_event> ev = event();
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<ko_platform_thread>> threads;
    for (int i = 0; i < 2; ++i)
        threads.push_back(thread([&]() {
            ko_platform_event *evs[] = {ev.get()};
            if (sim_->wait_any(evs, 1, 1000) == 0)
                ++woken;
        }));
    // Lets both threads enter their waits at kStart before the event is set. Each deadline is
    // therefore kStart + 1000000, not 10 ms later.
    sim_->run_for(10);
    ev->set();
    for (auto &t : threads)
        t->join();
    // One set releases one thread with index 0. The other waits out its full 1000 ms, which is why
    // the clock ends at kStart + 1000000.
    EXPECT_EQ(1, woken.load());
    EXPECT_EQ(kStart + 1000000, sim_->now_us());
}

TEST_F(KoPlatformSim, WaitsRefuseWhatTheyCannotWaitFor)
{
    std::shared_ptr<ko_platform_sim> other;
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &other));
    std::shared_ptr<ko_platform_event> foreign;
    // Made already set, so a wait that wrongly accepted it would return its index, 1, at once and
    // not be mistaken for a refusal.
    ASSERT_EQ(KO_S_OK, other->create_event(false, true, &foreign));
    std::shared_ptr<ko_platform_event> mine = event();
    // Every entry is a valid event of this simulator, so neither a null nor a foreign event can be
    // the cause of the refusal below.
    std::vector<ko_platform_event *> nine(9, mine.get());
    ko_platform_event *mixed[] = {mine.get(), foreign.get()};
    ko_platform_event *null_one[] = {nullptr};
    EXPECT_EQ(KO_WAIT_FAILED, sim_->wait_any(mixed, 2, 10));
    EXPECT_EQ(KO_WAIT_FAILED, sim_->wait_any(null_one, 1, 10));
    EXPECT_EQ(KO_WAIT_FAILED, sim_->wait_any(nine.data(), 9, 10));
    // Waiting forever on nothing could never end, so it has to be refused at the call.
    EXPECT_EQ(KO_WAIT_FAILED, sim_->wait_any(nullptr, 0, KO_WAIT_INFINITE));
    // A refused wait returns at once: none of the 10 ms timeouts above was spent.
    EXPECT_EQ(kStart, sim_->now_us());
}

TEST_F(KoPlatformSim, JoinWaitsOnTheClockAndRefusesTheThreadItself)
{
    // Declared ahead of the thread because the thread's own function uses this handle.
    std::unique_ptr<ko_platform_thread> t;
    std::atomic<ko_hresult> self_join{0};
    ASSERT_EQ(KO_S_OK, sim_->create_thread(
                           [&]() {
                               // Besides giving the join something to wait for, this makes sure t
                               // is filled in before the thread uses it. The clock cannot pass 300
                               // ms until the test thread itself waits, and it first does so in
                               // t->join(), after create_thread has stored the handle.
                               sim_->run_for(300);
                               self_join = t->join();
                           },
                           &t));
    ASSERT_EQ(KO_S_OK, t->join());
    // A thread waiting for its own end would hang, so the call is refused with an error and the
    // thread runs on to finish normally.
    EXPECT_EQ(KO_E_ILLEGAL_METHOD_CALL, self_join.load());
    EXPECT_EQ(kStart + 300000, sim_->now_us());
    // Joining a thread that has already been joined succeeds again.
    EXPECT_EQ(KO_S_OK, t->join());
}

TEST_F(KoPlatformSim, RealTimeClockFollowsTheMachine)
{
    std::shared_ptr<ko_platform_sim> rt;
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_REAL_TIME, &rt));
    std::shared_ptr<ko_platform_event> ev;
    ASSERT_EQ(KO_S_OK, rt->create_event(false, false, &ev));
    ko_platform_event *evs[] = {ev.get()};
    pj_uint64_t t0 = rt->now_us();
    auto m0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KO_WAIT_TIMEOUT, rt->wait_any(evs, 1, 30));
    auto waited = std::chrono::steady_clock::now() - m0;
    // Only lower bounds are checked, since a busy machine may wake the thread late. The steady
    // clock is read as well to show that the wait took real time and did not merely advance the
    // simulator's own reading.
    EXPECT_GE(rt->now_us() - t0, 30000u);
    EXPECT_GE(waited, std::chrono::milliseconds(30));
}

/* --- device lists ----------------------------------------------------------- */

struct Seen
{
    int kind;
    std::u16string id;
    bool operator==(const Seen &o) const { return kind == o.kind && id == o.id; }
};

// Lets a failed comparison print the events in readable form. Each UTF-16 unit is cut to one char,
// which is enough for the plain ASCII ids used here.
std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << s.kind << ":" << std::string(s.id.begin(), s.id.end());
}

/* Records a watcher's events of every kind. */
struct WatchLog
{
    // Registers one handler per kind by counting from the first constant to the last, so it relies
    // on the KO_WATCHER_ values being consecutive. The tokens are dropped, so these handlers
    // cannot be removed one by one.
    void attach(ko_platform_device_watcher *w)
    {
        for (int kind = KO_WATCHER_ADDED; kind <= KO_WATCHER_ENUMERATION_COMPLETED; ++kind) {
            pj_int64_t token = 0;
            ASSERT_EQ(KO_S_OK, w->add_handler(
                                   kind,
                                   [this](int k, ko_hresult r, const std::u16string &id) {
                                       EXPECT_EQ(KO_S_OK, r);
                                       // Deliveries come on a platform thread while the test
                                       // thread may be in take(), so both sides lock.
                                       std::lock_guard<std::mutex> lk(mu);
                                       seen.push_back({k, id});
                                   },
                                   &token));
        }
    }
    // Empties the log as it returns it, so each call shows only what arrived since the previous
    // one.
    std::vector<Seen> take()
    {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
    std::mutex mu;
    std::vector<Seen> seen;
};

// An enabled capture device whose name is derived from its id: "off" becomes "Mic off". Tests
// change single fields of the result to make their variants.
ko_platform_sim_device mic(const std::u16string &id, bool is_default = false)
{
    return {KO_DEVICE_CLASS_AUDIO_CAPTURE, id, u"Mic " + id, true, is_default, 0, 0};
}

TEST_F(KoPlatformSim, WatcherReportsPresentDevicesThenChangesInOrder)
{
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    // Added before the watcher starts, so it has to be reported as already present, ahead of the
    // completion event.
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"usb")));
    std::shared_ptr<ko_platform_device_watcher> w;
    ASSERT_EQ(KO_S_OK, sim_->create_watcher(KO_DEVICE_CLASS_AUDIO_CAPTURE, &w));
    WatchLog log;
    log.attach(w.get());
    ASSERT_EQ(KO_S_OK, w->start());
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"headset")));
    // Updates find their device by id, so the same id with another name changes the existing
    // entry.
    ko_platform_sim_device renamed = mic(u"usb");
    renamed.name = u"USB mic";
    ASSERT_EQ(PJ_SUCCESS, sim_->update_device(renamed));
    ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"sim-mic"));
    /* Another class's device is not this watcher's. */
    ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"sim-speaker"));
    // The changes above only queued their events; the log is complete once this has run.
    settle();
    // The devices reported as present are those at start(): sim-mic is still announced although it
    // was removed before anything was settled, and headset comes after the completion event. The
    // speaker's removal leaves no entry.
    const std::vector<Seen> expected = {
        {KO_WATCHER_ADDED, u"sim-mic"},      {KO_WATCHER_ADDED, u"usb"},
        {KO_WATCHER_ENUMERATION_COMPLETED, u""}, {KO_WATCHER_ADDED, u"headset"},
        {KO_WATCHER_UPDATED, u"usb"},        {KO_WATCHER_REMOVED, u"sim-mic"},
    };
    EXPECT_EQ(expected, log.take());

    /* Stopped, it hears nothing; restarted, it enumerates again. */
    ASSERT_EQ(KO_S_OK, w->stop());
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"late")));
    settle();
    EXPECT_TRUE(log.take().empty());
    ASSERT_EQ(KO_S_OK, w->start());
    settle();
    // Three capture devices remain, usb, headset and late, and the completion event makes four.
    // late was missed while the watcher was stopped and turns up only in the new enumeration.
    EXPECT_EQ(4u, log.take().size());
}

TEST_F(KoPlatformSim, DeviceControlsRefuseBadRequests)
{
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    ko_platform_sim_device bad_class = mic(u"x");
    bad_class.device_class = 3;
    // This id exists, but under another class. The update is therefore refused as invalid, not as
    // unknown: a device cannot change class.
    ko_platform_sim_device camera_as_mic = mic(u"sim-camera");
    EXPECT_EQ(PJ_EINVAL, sim_->add_device(bad_class));
    EXPECT_EQ(PJ_EINVAL, sim_->add_device(mic(u"")));
    EXPECT_EQ(PJ_EEXISTS, sim_->add_device(mic(u"sim-mic")));
    EXPECT_EQ(PJ_ENOTFOUND, sim_->remove_device(u"nope"));
    EXPECT_EQ(PJ_ENOTFOUND, sim_->update_device(mic(u"nope")));
    EXPECT_EQ(PJ_EINVAL, sim_->update_device(camera_as_mic));
    // The id is known, but not among the render devices, so the lookup within that class finds
    // nothing.
    EXPECT_EQ(PJ_ENOTFOUND, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"sim-mic"));
    // Only the audio classes have a default, so the class itself is refused here.
    EXPECT_EQ(PJ_EINVAL, sim_->set_default_audio(KO_DEVICE_CLASS_VIDEO_CAPTURE, u"sim-camera"));
    std::shared_ptr<ko_platform_device_watcher> w;
    EXPECT_EQ(KO_E_INVALIDARG, sim_->create_watcher(3, &w));
}

TEST_F(KoPlatformSim, DefaultChangesReachTheirClassHandlers)
{
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    std::mutex mu;
    std::vector<std::pair<ko_hresult, std::u16string>> seen;
    pj_int64_t token = 0, other = 0;
    ASSERT_EQ(KO_S_OK, sim_->add_default_changed_handler(
                           KO_DEVICE_CLASS_AUDIO_CAPTURE, KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS,
                           [&](ko_hresult r, const std::u16string &id) {
                               std::lock_guard<std::mutex> lk(mu);
                               seen.push_back({r, id});
                           },
                           &token));
    // No render default changes in this test, so any call of this handler is a failure.
    ASSERT_EQ(KO_S_OK, sim_->add_default_changed_handler(
                           KO_DEVICE_CLASS_AUDIO_RENDER, KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS,
                           [&](ko_hresult, const std::u16string &) { ADD_FAILURE(); }, &other));
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"usb")));           /* not the default */
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"headset", true))); /* the new default */
    ASSERT_EQ(PJ_SUCCESS, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"usb"));
    // usb is already the default, so this repeat must not be reported; the expected list names it
    // once.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"usb"));
    ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"usb"));             /* the first left takes over */
    // This leaves the class with no default at all. The handler is told so with KO_E_NOT_FOUND,
    // and the query below gets the same answer.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u""));
    settle();
    std::u16string id;
    EXPECT_EQ(KO_E_NOT_FOUND,
              sim_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_CAPTURE, 1, &id));
    EXPECT_EQ(KO_S_OK, sim_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_RENDER, 1, &id));
    EXPECT_EQ(u"sim-speaker", id);
    const std::vector<std::pair<ko_hresult, std::u16string>> expected = {
        {KO_S_OK, u"headset"}, {KO_S_OK, u"usb"}, {KO_S_OK, u"sim-mic"}, {KO_E_NOT_FOUND, u""}};
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(KO_S_OK, sim_->remove_default_changed_handler(token));
    // A token works for one removal; using it again is an error.
    EXPECT_EQ(KO_E_INVALIDARG, sim_->remove_default_changed_handler(token));
}

/* The device manager's teardown relies on removal waiting for a running
 * delivery, and on a handler removing itself without waiting for itself. */
TEST_F(KoPlatformSim, EndingAHandlerWaitsForItsRunningDelivery)
{
    // The ways a handler can end: by its token on the simulator, by its token on the watcher, or
    // by dropping the last reference to the watcher.
    enum End { DEFAULT_REMOVED, WATCH_REMOVED, WATCHER_DROPPED };
    const End cases[] = {DEFAULT_REMOVED, WATCH_REMOVED, WATCHER_DROPPED};
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(mic(u"usb")));
    for (End end : cases) {
        SCOPED_TRACE(end);
        std::shared_ptr<ko_platform_event> entered = event(), release = event();
        std::atomic<bool> inside{false};
        // Holds a delivery open until the test releases it. inside is true for that whole time,
        // set before entered so that whoever sees the event also sees the flag. Waiting on a
        // simulator event, not a plain lock, lets the clock run on meanwhile.
        auto blocking = [&]() {
            inside = true;
            entered->set();
            ko_platform_event *evs[] = {release.get()};
            sim_->wait_any(evs, 1, KO_WAIT_INFINITE);
            inside = false;
        };
        pj_int64_t token = 0;
        std::shared_ptr<ko_platform_device_watcher> w;
        if (end == DEFAULT_REMOVED) {
            ASSERT_EQ(KO_S_OK, sim_->add_default_changed_handler(
                                   KO_DEVICE_CLASS_AUDIO_CAPTURE, 1,
                                   [&](ko_hresult, const std::u16string &) { blocking(); },
                                   &token));
            // The default was sim-mic, so this is a real change and brings one delivery.
            ASSERT_EQ(PJ_SUCCESS, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"usb"));
        } else {
            ASSERT_EQ(KO_S_OK, sim_->create_watcher(KO_DEVICE_CLASS_AUDIO_CAPTURE, &w));
            ASSERT_EQ(KO_S_OK, w->add_handler(
                                   KO_WATCHER_ADDED,
                                   [&](int, ko_hresult, const std::u16string &) { blocking(); },
                                   &token));
            ASSERT_EQ(KO_S_OK, w->start());
        }
        ko_platform_event *evs[] = {entered.get()};
        // Once this returns, the delivery is known to be running, so the removal below meets it
        // midway and not before it has begun.
        ASSERT_EQ(0, sim_->wait_any(evs, 1, 1000));
        std::atomic<bool> ended{false};
        std::unique_ptr<ko_platform_thread> ender = thread([&]() {
            if (end == DEFAULT_REMOVED)
                EXPECT_EQ(KO_S_OK, sim_->remove_default_changed_handler(token));
            else if (end == WATCH_REMOVED)
                EXPECT_EQ(KO_S_OK, w->remove_handler(token));
            else
                w.reset();
            // Checked right after the ending call returns: by then the handler must have left, or
            // its owner could free what it still uses.
            EXPECT_FALSE(inside.load());
            ended = true;
        });
        // The clock can pass 50 ms only while the ender waits too, so finding ended still false
        // shows that it is held up by the delivery and has not merely been slow to start.
        sim_->run_for(50);
        EXPECT_FALSE(ended.load());
        // An automatic event, so this frees one delivery. Were the handler called again for the
        // second device, it would block with inside true, and the last check of the loop would
        // catch it.
        release->set();
        ASSERT_EQ(KO_S_OK, ender->join());
        EXPECT_TRUE(ended.load());
        /* The second device's event finds the handler gone. */
        settle();
        EXPECT_FALSE(inside.load());
    }

    pj_int64_t self_token = 0;
    // Starts at a value other than KO_S_OK, so the check below also fails if the handler never
    // ran.
    std::atomic<ko_hresult> self_removal{1};
    ASSERT_EQ(KO_S_OK, sim_->add_default_changed_handler(
                           KO_DEVICE_CLASS_AUDIO_CAPTURE, 1,
                           [&](ko_hresult, const std::u16string &) {
                               self_removal = sim_->remove_default_changed_handler(self_token);
                           },
                           &self_token));
    // The first case above left usb as the default, so going back to sim-mic is a change and
    // triggers the handler. Its token has been stored by now, since add_default_changed_handler
    // has returned.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"sim-mic"));
    settle();
    EXPECT_EQ(KO_S_OK, self_removal.load());
}

TEST_F(KoPlatformSim, ListOperationsCompleteOnAPlatformThreadOrFail)
{
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    // A disabled device is still listed: it is the second of the two found below, told apart only
    // by its flag.
    ko_platform_sim_device off = mic(u"off");
    off.is_enabled = false;
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device(off));
    struct Case
    {
        const char *name;
        ko_hresult fault;
        bool never;
        std::u16string id;
        ko_hresult find_all;            /* 1: never completes */
        size_t found;
        ko_hresult from_id;
    };
    // An unknown id fails only the lookup by id, while a fault reaches both operations. In the
    // last row neither callback runs, so the starting value 1 remains in both results.
    const Case cases[] = {
        {"plain", KO_S_OK, false, u"off", KO_S_OK, 2, KO_S_OK},
        {"unknown id", KO_S_OK, false, u"gone", KO_S_OK, 2, KO_E_NOT_FOUND},
        {"failing", KO_E_FAIL, false, u"off", KO_E_FAIL, 0, KO_E_FAIL},
        {"never", KO_S_OK, true, u"off", 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the operations start. Starting them succeeds even then; the fault shows only
        // in what the callbacks receive.
        ASSERT_EQ(PJ_SUCCESS, sim_->set_list_fault(c.fault, c.never));
        ko_hresult all = 1, one = 1;
        std::vector<ko_platform_device> devices;
        ko_platform_device device{};
        std::thread::id on;
        ASSERT_EQ(KO_S_OK, sim_->find_all_async(
                               KO_DEVICE_CLASS_AUDIO_CAPTURE,
                               [&](ko_hresult r, const std::vector<ko_platform_device> &d) {
                                   all = r;
                                   devices = d;
                                   on = std::this_thread::get_id();
                               }));
        ASSERT_EQ(KO_S_OK, sim_->create_from_id_async(
                               c.id, [&](ko_hresult r, const ko_platform_device &d) {
                                   one = r;
                                   device = d;
                               }));
        // Both callbacks write to plain locals of this loop, which are read only after this has
        // let the queued completions run.
        settle();
        EXPECT_EQ(c.find_all, all);
        EXPECT_EQ(c.found, devices.size());
        EXPECT_EQ(c.from_id, one);
        if (c.find_all == KO_S_OK) {
            // The completion must not run on the calling thread, so a caller cannot count on
            // having the result when the call returns.
            EXPECT_NE(std::this_thread::get_id(), on);
            EXPECT_EQ(u"sim-mic", devices[0].id);
            EXPECT_TRUE(devices[0].is_default && devices[0].is_enabled);
            EXPECT_FALSE(devices[1].is_default || devices[1].is_enabled);
        }
        if (c.from_id == KO_S_OK) {
            EXPECT_EQ(u"Mic off", device.name);
        }
    }
    std::u16string id;
    // The fault also reaches the default query, which has no callback and returns it directly.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_list_fault(KO_E_FAIL, false));
    EXPECT_EQ(KO_E_FAIL, sim_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_CAPTURE, 1, &id));
    // The class is checked first: even with the fault set, a class without an audio default gives
    // KO_E_INVALIDARG and not KO_E_FAIL.
    EXPECT_EQ(KO_E_INVALIDARG,
              sim_->get_default_audio_id(KO_DEVICE_CLASS_VIDEO_CAPTURE, 1, &id));
}

} // namespace
