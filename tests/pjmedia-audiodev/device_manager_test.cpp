/*
 * Drives a device manager against a simulated platform and checks what it lists, which ids it
 * selects, when it calls selection callbacks and which changes it reports to a watcher. The
 * fixture builds the simulator, makes it the current platform and only then creates the manager,
 * because creation takes the platform from that global setting. Tests change devices through sim_
 * and read the effect through mgr_. Watch events come in asynchronously, so tests collect them in
 * a locked recorder and use a probe device as a marker before they conclude that nothing more is
 * coming. Threaded tests pin down that clearing a callback or destroying the manager waits for a
 * running call.
 */
#include "ko_test.h"

#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform_sim.h>

#include <pj/errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One delivery as the watcher saw it. The id is held by value, so it can still be compared after
// the callback has returned.
struct seen_event
{
    int type;
    int event;
    std::u16string id;

    bool operator==(const seen_event &o) const
    {
        return type == o.type && event == o.event && id == o.id;
    }
};

// Lets a failed vector comparison print readable events. It sits in the same namespace as
// seen_event so that argument-dependent lookup finds it; characters outside ASCII come out as '?'.
std::ostream &operator<<(std::ostream &os, const seen_event &e)
{
    os << "{" << e.type << ", " << e.event << ", ";
    for (char16_t c : e.id)
        os << (c < 128 ? (char)c : '?');
    return os << "}";
}

/* Collects deliveries; the wait's bound is reached only by a broken
 * watcher, never by a passing run. */
class recorder
{
public:
    // The returned callable holds a bare pointer to this recorder, so the recorder must stay alive
    // for as long as the callable may run. It takes the mutex because deliveries can come from
    // another thread than the one that waits.
    device_event_callback callback()
    {
        return [this](int type, int event, const std::u16string &id) {
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back({type, event, id});
            changed_.notify_all();
        };
    }
    // Returns true once at least n events have come in. The predicate is tested before sleeping,
    // so events that arrived before the call count too, and a spurious wakeup does not end the
    // wait.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return events_.size() >= n; });
    }
    // Gives a copy made under the lock, so the caller can compare it while further events are
    // still being added.
    std::vector<seen_event> events()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<seen_event> events_;
};

// Derives the name from the id: "mic-1" gets "Name of mic-1". The listing and info tests expect
// exactly this text, so a change here must be carried over to them.
ko_platform_sim_device sim_device(int device_class, const std::u16string &id,
                                  bool enabled = true, bool is_default = false)
{
    return ko_platform_sim_device{device_class, id, u"Name of " + id, enabled, is_default, 0, 0};
}

// Keeps the order of the list, so comparing the result checks the listing order as well as its
// content.
std::vector<std::u16string> ids_of(const std::vector<device_info> &list)
{
    std::vector<std::u16string> out;
    for (const device_info &d : list)
        out.push_back(d.id);
    return out;
}

/* A simulated machine on the virtual clock: two microphones (the second
 * the default), a disabled one, two speakers and two cameras of which
 * none carries the platform's default flag. */
class DeviceManagerTest : public ko_test::EngineTest
{
protected:
    // Order matters: devices and defaults must be in place before the manager is created, because
    // empty ids are resolved to the defaults at that moment and later default changes do not move
    // them.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim_), PJ_SUCCESS);
        ASSERT_EQ(sim_->attach_thread(), PJ_SUCCESS);
        const ko_platform_sim_device devices[] = {
            sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-1"),
            sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-off", false),
            sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-2"),
            sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-1"),
            sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-2"),
            sim_device(KO_DEVICE_CLASS_VIDEO_CAPTURE, u"cam-1"),
            sim_device(KO_DEVICE_CLASS_VIDEO_CAPTURE, u"cam-2"),
        };
        for (const ko_platform_sim_device &d : devices)
            ASSERT_EQ(sim_->add_device(d), PJ_SUCCESS);
        // The default microphone is deliberately not the first one listed. A manager that just
        // took the first entry would pick mic-1 and fail the tests.
        ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-2"), PJ_SUCCESS);
        ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-1"), PJ_SUCCESS);
        ASSERT_EQ(ko_platform_set_current(sim_), PJ_SUCCESS);
        mgr_ = create_device_manager(u"", u"", u"");
        ASSERT_TRUE(mgr_);
    }
    // Undoes SetUp in reverse, with the manager released while its platform is still current.
    // GoogleTest runs this even when an assertion in SetUp failed, so sim_ can still be null here
    // and is checked before use.
    void TearDown() override
    {
        mgr_.reset();
        (void)set_shared_device_manager(nullptr);
        (void)ko_platform_set_current(nullptr);
        if (sim_)
            (void)sim_->detach_thread();
        sim_.reset();
        EngineTest::TearDown();
    }

    /* Once every change made so far has been delivered: the platform
     * delivers in order, so a probe device seen by a second manager comes
     * after them. */
    void flush_deliveries()
    {
        // Counts on across tests in the same process, giving "probe-a", then "probe-b" and so on,
        // so two flushes in one test never add the same id twice.
        static int probes = 0;
        std::shared_ptr<device_manager> other = create_device_manager(u"", u"", u"");
        ASSERT_TRUE(other);
        recorder rec;
        ASSERT_TRUE(KO_SUCCEEDED(other->start_watching(rec.callback())));
        const std::u16string id = u"probe-" + std::u16string(1, (char16_t)(u'a' + probes++));
        // The probe stays in the simulator afterwards. A manager that is still watching gets an
        // event for it, and tests that flush have to allow for that.
        ASSERT_EQ(sim_->add_device(sim_device(KO_DEVICE_CLASS_VIDEO_CAPTURE, id)), PJ_SUCCESS);
        ASSERT_TRUE(rec.wait_for(1));
        (void)other->stop_watching();
    }

    std::shared_ptr<ko_platform_sim> sim_;
    std::shared_ptr<device_manager> mgr_;
};

TEST_F(DeviceManagerTest, EmptyIdsSelectTheDefaultsAndGivenIdsStay)
{
    // mic-2 can only come from the platform's default setting, since mic-1 is listed before it.
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioCapture), u"mic-2");
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioPlayback), u"spk-1");
    /* No camera is flagged: the first listed one counts as default. */
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceVideoCapture), u"cam-1");
    // A type that has no selection, whether kDeviceNone or an unknown number such as 9, reads as
    // an empty id instead of failing.
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceNone), u"");
    EXPECT_EQ(mgr_->get_selected_device_id(9), u"");

    /* A given id is kept even when no device has it. */
    std::shared_ptr<device_manager> given = create_device_manager(u"mic-1", u"gone", u"");
    ASSERT_TRUE(given);
    EXPECT_EQ(given->get_selected_device_id(kDeviceAudioCapture), u"mic-1");
    EXPECT_EQ(given->get_selected_device_id(kDeviceAudioPlayback), u"gone");
    // Each id is resolved on its own: the empty camera id falls back to the default although the
    // two audio ids were given.
    EXPECT_EQ(given->get_selected_device_id(kDeviceVideoCapture), u"cam-1");
}

TEST_F(DeviceManagerTest, ListingHoldsEnabledDevicesWithTheirFlags)
{
    // Selects the devices that are not the defaults, so is_default and is_selected must differ on
    // each entry. With the initial selection both flags would coincide and a mix-up would go
    // unnoticed.
    ASSERT_EQ(mgr_->select_audio_devices(u"mic-1", u"spk-2"), 0);
    std::vector<device_info> mics = mgr_->get_devices(kDeviceAudioCapture);
    // mic-off was added between these two but is disabled, so the listing leaves it out.
    ASSERT_EQ(ids_of(mics), (std::vector<std::u16string>{u"mic-1", u"mic-2"}));
    for (const device_info &d : mics) {
        EXPECT_EQ(d.name, u"Name of " + d.id);
        EXPECT_EQ(d.type, kDeviceAudioCapture);
        EXPECT_TRUE(d.enabled);
        EXPECT_EQ(d.is_default, d.id == u"mic-2");
        EXPECT_EQ(d.is_selected, d.id == u"mic-1");
    }
    std::vector<device_info> speakers = mgr_->get_devices(kDeviceAudioPlayback);
    ASSERT_EQ(ids_of(speakers), (std::vector<std::u16string>{u"spk-1", u"spk-2"}));
    EXPECT_TRUE(speakers[0].is_default && !speakers[0].is_selected);
    EXPECT_TRUE(!speakers[1].is_default && speakers[1].is_selected);

    /* Cameras: the first stands in for a missing platform default... */
    std::vector<device_info> cams = mgr_->get_devices(kDeviceVideoCapture);
    ASSERT_EQ(ids_of(cams), (std::vector<std::u16string>{u"cam-1", u"cam-2"}));
    EXPECT_TRUE(cams[0].is_default);
    EXPECT_FALSE(cams[1].is_default);
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceVideoCapture), u"cam-1");
    /* ...and the platform's flag wins once one is set. */
    ko_platform_sim_device cam2 = sim_device(KO_DEVICE_CLASS_VIDEO_CAPTURE, u"cam-2", true, true);
    // The manager is not recreated, so the new flag can only show up if the listing is read afresh
    // from the platform.
    ASSERT_EQ(sim_->update_device(cam2), PJ_SUCCESS);
    cams = mgr_->get_devices(kDeviceVideoCapture);
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_FALSE(cams[0].is_default);
    EXPECT_TRUE(cams[1].is_default);
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceVideoCapture), u"cam-2");

    EXPECT_TRUE(mgr_->get_devices(kDeviceNone).empty());
    /* Any other type lists the microphones under its own type, which
     * has no default and no selection. */
    std::vector<device_info> other = mgr_->get_devices(7);
    EXPECT_EQ(ids_of(other), ids_of(mics));
    for (const device_info &d : other) {
        EXPECT_EQ(d.type, 7);
        EXPECT_FALSE(d.is_default || d.is_selected);
    }
}

// Separates two notions: the default id is looked up on each call and follows the platform, while
// the selected id was fixed when the manager was created.
TEST_F(DeviceManagerTest, DefaultIdsFollowThePlatform)
{
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceAudioCapture), u"mic-2");
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceAudioPlayback), u"spk-1");
    ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-2"), PJ_SUCCESS);
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceAudioPlayback), u"spk-2");
    EXPECT_EQ(mgr_->get_default_device_id(kDeviceNone), u"");
    /* A new default does not move the selection. */
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioPlayback), u"spk-1");
}

TEST_F(DeviceManagerTest, DeviceInfoOfOneDevice)
{
    // The answer for an id that is not found. Callers recognise it by the type kDeviceNone, not by
    // an error code.
    const device_info none{u"", u"", kDeviceNone, false, false, false};
    // Unlike the listing, a lookup by id also finds a disabled device and reports it with enabled
    // false. cam-1 counts as default through the first-camera rule and as selected because the
    // manager was created with an empty camera id.
    const struct
    {
        const char *name;
        std::u16string id;
        int type;
        device_info want;
    } cases[] = {
        {"the default and selected mic", u"mic-2", kDeviceAudioCapture,
         {u"Name of mic-2", u"mic-2", kDeviceAudioCapture, true, true, true}},
        {"another mic", u"mic-1", kDeviceAudioCapture,
         {u"Name of mic-1", u"mic-1", kDeviceAudioCapture, true, false, false}},
        {"a disabled mic", u"mic-off", kDeviceAudioCapture,
         {u"Name of mic-off", u"mic-off", kDeviceAudioCapture, false, false, false}},
        {"a camera", u"cam-1", kDeviceVideoCapture,
         {u"Name of cam-1", u"cam-1", kDeviceVideoCapture, true, true, true}},
        {"an id that names no device", u"nothing", kDeviceAudioCapture, none},
        {"an empty id", u"", kDeviceAudioPlayback, none},
    };
    // Compares field by field, so a failure names the field that differs and the trace names the
    // row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_info got = mgr_->get_device_info(c.id, c.type);
        EXPECT_EQ(got.name, c.want.name);
        EXPECT_EQ(got.id, c.want.id);
        EXPECT_EQ(got.type, c.want.type);
        EXPECT_EQ(got.enabled, c.want.enabled);
        EXPECT_EQ(got.is_default, c.want.is_default);
        EXPECT_EQ(got.is_selected, c.want.is_selected);
    }
}

TEST_F(DeviceManagerTest, ListFaultsGiveEmptyResults)
{
    const struct
    {
        const char *name;
        ko_hresult result;
        bool never;
    } cases[] = {
        {"the platform fails", KO_E_FAIL, false},
        /* The audio defaults are read at once, without a wait. */
        {"the platform never answers", KO_S_OK, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fault stays set until it is cleared at the end of the iteration, so it covers all
        // the calls in the loop below.
        ASSERT_EQ(sim_->set_list_fault(c.result, c.never), PJ_SUCCESS);
        const pj_uint64_t before = sim_->now_us();
        for (int type = 0; type < DEVICE_TYPE_COUNT; ++type) {
            SCOPED_TRACE(type);
            EXPECT_TRUE(mgr_->get_devices(type).empty());
            // When the listing never answers, audio defaults can still be read, so an empty id is
            // expected then only for cameras, whose default is worked out from the listing. When
            // the platform fails outright, all types give an empty id.
            if (!c.never || type == kDeviceVideoCapture) {
                EXPECT_EQ(mgr_->get_default_device_id(type), u"");
            }
            EXPECT_EQ(mgr_->get_device_info(u"mic-1", type).type, kDeviceNone);
        }
        // now_us counts microseconds of the simulator's clock. Seven waits of 2000 ms make
        // 14,000,000 us, which divides to the 14000 ms used as the lower bound.
        const pj_uint64_t waited_ms = (sim_->now_us() - before) / 1000;
        if (c.never) {
            /* Each listing and lookup gave up after 2000 ms of platform
             * time, never earlier. */
            EXPECT_GE(waited_ms, 2000u * 7);
            EXPECT_TRUE(log_.contains("timed out"));
        } else {
            // A platform that answers with a failure must be believed at once; even a single
            // timeout would reach 2000 ms and break this bound.
            EXPECT_LT(waited_ms, 2000u);
        }
        /* The selection is untouched by the failures. */
        EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioCapture), u"mic-2");
        ASSERT_EQ(sim_->set_list_fault(KO_S_OK, false), PJ_SUCCESS);
    }
    // Shows that a fault leaves no lasting mark: the same manager lists both enabled microphones
    // again once the platform answers.
    EXPECT_EQ(mgr_->get_devices(kDeviceAudioCapture).size(), 2u);
}

TEST_F(DeviceManagerTest, SelectionCallsItsCallbackOnlyOnAChange)
{
    std::vector<std::u16string> audio_calls, video_calls;
    // Captured by reference in both callbacks, so each step can set what the next switch returns.
    int answer = 0;
    // The getters are called from inside the callback, so the manager must not hold a lock here
    // that they need.
    mgr_->set_audio_selection_callback(
        [&](const std::u16string &capture, const std::u16string &render) {
            /* The new ids are in place while the switch runs. */
            EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioCapture), capture);
            EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioPlayback), render);
            audio_calls.push_back(capture + u"|" + render);
            return answer;
        });
    mgr_->set_video_selection_callback([&](const std::u16string &camera) {
        video_calls.push_back(camera);
        return answer;
    });
    // The steps build on each other. Reselecting mic-2 and spk-1 returns 0 although the callback
    // would answer 5, so it was not called. Moving to mic-1 and spk-2 returns the callback's 7 but
    // keeps the new pair; asking for that pair again is therefore no change and returns 0, with
    // the call count still 2.
    const struct
    {
        const char *name;
        bool audio;
        std::u16string a, b;
        int answer;
        int want;
        size_t calls;       /* of that kind, so far */
    } steps[] = {
        {"audio, the current pair", true, u"mic-2", u"spk-1", 5, 0, 0},
        {"audio, the capture id changes", true, u"mic-1", u"spk-1", 0, 0, 1},
        {"audio, the render id changes, the switch fails", true, u"mic-1", u"spk-2", 7, 7, 2},
        {"audio, the failed pair again", true, u"mic-1", u"spk-2", 7, 0, 2},
        {"video, the current camera", false, u"cam-1", u"", 5, 0, 0},
        {"video, another camera, the switch fails", false, u"cam-2", u"", -1, -1, 1},
        {"video, an empty id is an id", false, u"", u"", 0, 0, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        answer = s.answer;
        int got = s.audio ? mgr_->select_audio_devices(s.a, s.b) : mgr_->select_video_device(s.a);
        EXPECT_EQ(got, s.want);
        EXPECT_EQ((s.audio ? audio_calls : video_calls).size(), s.calls);
        // Checks the first id only; the render id is checked inside the audio callback, against
        // the value passed to it.
        EXPECT_EQ(mgr_->get_selected_device_id(s.audio ? kDeviceAudioCapture : kDeviceVideoCapture),
                  s.a);
    }
    EXPECT_EQ(audio_calls, (std::vector<std::u16string>{u"mic-1|spk-1", u"mic-1|spk-2"}));

    /* Cleared, a change is stored without a call. */
    mgr_->clear_audio_selection_callback();
    // At this point the selection is mic-1, spk-2 and an empty camera id, so both selections below
    // are real changes. The counts stay at 2 because no callback is left to call.
    mgr_->clear_video_selection_callback();
    EXPECT_EQ(mgr_->select_audio_devices(u"mic-2", u"spk-1"), 0);
    EXPECT_EQ(mgr_->select_video_device(u"cam-1"), 0);
    EXPECT_EQ(audio_calls.size(), 2u);
    EXPECT_EQ(video_calls.size(), 2u);
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceVideoCapture), u"cam-1");
}

// Runs a selection on a second thread and clears the callback while that call is still inside.
// Clearing must not return before the call has finished, because the callback uses locals that its
// owner may drop right afterwards.
TEST_F(DeviceManagerTest, ClearingWaitsForARunningSelectionCallback)
{
    for (bool audio : {true, false}) {
        SCOPED_TRACE(audio ? "audio" : "video");
        // A handshake: entered tells the main thread that the callback is running, clearing lets
        // the callback go on, and returned is set as its last act.
        std::atomic<bool> entered{false}, clearing{false}, returned{false};
        auto body = [&]() {
            entered = true;
            while (!clearing)
                std::this_thread::yield();
            /* Time for the clearer to get inside; the outcome does not
             * depend on it when the wait is right. */
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            returned = true;
            return 0;
        };
        if (audio)
            mgr_->set_audio_selection_callback(
                [&](const std::u16string &, const std::u16string &) { return body(); });
        else
            mgr_->set_video_selection_callback([&](const std::u16string &) { return body(); });
        // The ids differ from the current selection in both rounds; selecting the current ones
        // would not call the callback, and the loop below would spin forever.
        std::thread selector([&] {
            if (audio)
                (void)mgr_->select_audio_devices(u"mic-1", u"spk-2");
            else
                (void)mgr_->select_video_device(u"cam-2");
        });
        while (!entered)
            std::this_thread::yield();
        clearing = true;
        if (audio)
            mgr_->clear_audio_selection_callback();
        else
            mgr_->clear_video_selection_callback();
        // Must be read before join, since after the join the flag would be true even if clearing
        // had not waited.
        EXPECT_TRUE(returned.load());
        selector.join();
    }
}

// The outer selection of mic-1 makes call 1, which selects mic-2 and so triggers call 2. Call 2
// returns 12 to the inner selection, then call 1 returns 11 to the outer one. mic-2 stays selected
// because the inner change was the last.
TEST_F(DeviceManagerTest, ACallbackMayReenterTheManager)
{
    int calls = 0;
    mgr_->set_audio_selection_callback([&](const std::u16string &, const std::u16string &) {
        ++calls;
        /* Reading, selecting back and clearing itself from inside: none
         * waits for the running call. */
        EXPECT_EQ(mgr_->get_devices(kDeviceAudioCapture).size(), 2u);
        // Copied because the nested call raises calls to 2 before this one returns; 10 + calls
        // would give 12 here instead of 11.
        const int mine = calls;
        if (mine == 1) {
            EXPECT_EQ(mgr_->select_audio_devices(u"mic-2", u"spk-1"), 12);
        }
        // Another thread that clears has to wait for the running call, but the thread inside the
        // call must not, or it would wait for itself.
        mgr_->clear_audio_selection_callback();
        return 10 + mine;
    });
    EXPECT_EQ(mgr_->select_audio_devices(u"mic-1", u"spk-1"), 11);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioCapture), u"mic-2");
    EXPECT_EQ(mgr_->select_audio_devices(u"mic-1", u"spk-1"), 0);
    EXPECT_EQ(calls, 2);
}

// Makes five changes and expects five events in the same order. Disabling a speaker counts as an
// update, not a removal, and a new default is reported as an update of the device that becomes the
// default.
TEST_F(DeviceManagerTest, WatchingReportsChangesAfterTheInitialEnumerationOnly)
{
    recorder rec;
    ASSERT_TRUE(KO_SUCCEEDED(mgr_->start_watching(rec.callback())));
    ASSERT_EQ(sim_->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-3")), PJ_SUCCESS);
    ASSERT_EQ(sim_->update_device(sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-2", false)),
              PJ_SUCCESS);
    ASSERT_EQ(sim_->remove_device(u"cam-1"), PJ_SUCCESS);
    ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-3"), PJ_SUCCESS);
    ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-2"), PJ_SUCCESS);
    ASSERT_TRUE(rec.wait_for(5));
    flush_deliveries();
    /* None of the seven devices present at start is reported added. */
    const std::vector<seen_event> want = {
        {kDeviceAudioCapture, kDeviceAdded, u"mic-3"},
        {kDeviceAudioPlayback, kDeviceUpdated, u"spk-2"},
        {kDeviceVideoCapture, kDeviceRemoved, u"cam-1"},
        {kDeviceAudioCapture, kDeviceUpdated, u"mic-3"},
        {kDeviceAudioPlayback, kDeviceUpdated, u"spk-2"},
    };
    std::vector<seen_event> got = rec.events();
    /* flush_deliveries' probe camera reaches this manager too. */
    ASSERT_GE(got.size(), want.size());
    // The probe camera may or may not have reached this recorder yet, so it holds the five events
    // and perhaps a sixth. Cutting to five makes the comparison independent of that timing.
    got.resize(want.size());
    EXPECT_EQ(got, want);
    /* Default changes leave the selection alone. */
    EXPECT_EQ(mgr_->get_selected_device_id(kDeviceAudioCapture), u"mic-2");
}

TEST_F(DeviceManagerTest, StopWatchingEndsDeliveries)
{
    recorder rec;
    ASSERT_TRUE(KO_SUCCEEDED(mgr_->start_watching(rec.callback())));
    ASSERT_EQ(sim_->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-3")), PJ_SUCCESS);
    ASSERT_TRUE(rec.wait_for(1));
    // From here on the recorder must stay as it is, though the platform keeps changing.
    EXPECT_TRUE(KO_SUCCEEDED(mgr_->stop_watching()));
    ASSERT_EQ(sim_->remove_device(u"spk-3"), PJ_SUCCESS);
    ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-2"), PJ_SUCCESS);
    flush_deliveries();
    const std::vector<seen_event> want = {{kDeviceAudioPlayback, kDeviceAdded, u"spk-3"}};
    // An exact match, unlike in the previous test: this manager no longer watches, so not even the
    // probe may appear.
    EXPECT_EQ(rec.events(), want);
    EXPECT_TRUE(KO_SUCCEEDED(mgr_->stop_watching()));     /* twice is harmless */
}

TEST_F(DeviceManagerTest, DestructionWaitsForAnEventInDelivery)
{
    std::atomic<bool> entered{false}, returned{false};
    ASSERT_TRUE(KO_SUCCEEDED(mgr_->start_watching([&](int, int, const std::u16string &) {
        // Only the first event takes the slow path; a later one leaves at once and cannot disturb
        // the flags.
        if (entered.exchange(true))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        returned = true;
    })));
    ASSERT_EQ(sim_->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-3")), PJ_SUCCESS);
    while (!entered)
        std::this_thread::yield();
    // Drops the only reference, so the destructor runs here, while the callback is still sleeping.
    // It has to wait, because the callback writes to locals of this test.
    mgr_.reset();
    EXPECT_TRUE(returned.load());
}

TEST_F(DeviceManagerTest, DestructionStopsWatching)
{
    std::atomic<int> calls{0};
    ASSERT_TRUE(KO_SUCCEEDED(
        mgr_->start_watching([&](int, int, const std::u16string &) { ++calls; })));
    // Destroyed without stop_watching, so ending the watch is left to the destructor.
    mgr_.reset();
    ASSERT_EQ(sim_->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-3")), PJ_SUCCESS);
    ASSERT_EQ(sim_->set_default_audio(KO_DEVICE_CLASS_AUDIO_RENDER, u"spk-3"), PJ_SUCCESS);
    // A second manager receives the probe, which proves that the platform went on delivering; the
    // zero below is then not just a matter of checking too early.
    flush_deliveries();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(DeviceManagerTest, SharedManagerAndMissingPlatform)
{
    // Relies on TearDown clearing the shared manager, so that one set by another test is not found
    // here.
    EXPECT_FALSE(get_shared_device_manager());
    ASSERT_EQ(set_shared_device_manager(mgr_), PJ_SUCCESS);
    EXPECT_EQ(get_shared_device_manager(), mgr_);
    ASSERT_EQ(set_shared_device_manager(nullptr), PJ_SUCCESS);
    EXPECT_FALSE(get_shared_device_manager());

    ASSERT_EQ(ko_platform_set_current(nullptr), PJ_SUCCESS);
    // Without a current platform, creation gives an empty pointer, so callers have to test the
    // result.
    EXPECT_FALSE(create_device_manager(u"", u"", u""));
    /* A manager made earlier keeps its own platform. */
    EXPECT_EQ(mgr_->get_devices(kDeviceAudioCapture).size(), 2u);
}

} // namespace
