#include <pjmedia-audiodev/device_manager.h>

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct seen_event
{
    pj_int32_t type;
    pj_int32_t event;
    std::u16string id;
    std::thread::id thread;

    bool operator==(const seen_event &o) const
    {
        return type == o.type && event == o.event && id == o.id;
    }
};

/* Collects deliveries; waits on them with a bound that only a broken
 * watcher reaches. */
class recorder
{
public:
    device_event_callback callback()
    {
        return [this](pj_int32_t type, pj_int32_t event, const std::u16string &id) {
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back({type, event, id, std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return events_.size() >= n; });
    }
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

device_info device(pj_int32_t type, const std::u16string &id, pj_uint8_t is_default = 0,
                   const std::u16string &name = u"Device")
{
    return device_info{name, id, type, 1, is_default, 0};
}

std::vector<std::u16string> ids(device_manager &mgr, pj_int32_t type)
{
    std::vector<device_info> list;
    EXPECT_EQ(mgr.get_devices(&list, type), PJ_SUCCESS);
    std::vector<std::u16string> out;
    for (const device_info &d : list)
        out.push_back(d.id);
    return out;
}

std::u16string selected(device_manager &mgr, pj_int32_t type)
{
    std::u16string id;
    EXPECT_EQ(mgr.get_selected_device_id(type, &id), PJ_SUCCESS);
    return id;
}

class DeviceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::shared_ptr<device_manager> made = create_device_manager(u"", u"", u"");
        ASSERT_TRUE(made);
        mgr_ = std::dynamic_pointer_cast<memory_device_manager>(made);
        ASSERT_TRUE(mgr_);
    }
    std::shared_ptr<memory_device_manager> mgr_;
};

TEST_F(DeviceManagerTest, DefaultListHasOneDefaultDevicePerTypeInUse)
{
    const struct
    {
        pj_int32_t type;
        const char16_t *id;
    } cases[] = {
        {kDeviceAudioCapture, memory_device_capture_id},
        {kDeviceAudioPlayback, memory_device_playback_id},
        {kDeviceVideoCapture, memory_device_camera_id},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<device_info> list;
        ASSERT_EQ(mgr_->get_devices(&list, c.type), PJ_SUCCESS);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, c.id);
        EXPECT_FALSE(list[0].name.empty());
        EXPECT_EQ(list[0].device_type, c.type);
        EXPECT_EQ(list[0].connected, 1);
        EXPECT_EQ(list[0].is_default, 1);
        EXPECT_EQ(list[0].is_selected, 1);
        std::u16string id;
        EXPECT_EQ(mgr_->get_default_device_id(c.type, &id), PJ_SUCCESS);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(selected(*mgr_, c.type), c.id);
    }
}

TEST(DeviceManagerCreate, InitialIdsChooseTheDevicesInUse)
{
    std::shared_ptr<device_manager> mgr = create_device_manager(u"usb-mic", u"", u"cam-2");
    ASSERT_TRUE(mgr);
    EXPECT_EQ(selected(*mgr, kDeviceAudioCapture), u"usb-mic");
    EXPECT_EQ(selected(*mgr, kDeviceAudioPlayback), memory_device_playback_id);
    EXPECT_EQ(selected(*mgr, kDeviceVideoCapture), u"cam-2");
    std::vector<device_info> list;
    ASSERT_EQ(mgr->get_devices(&list, kDeviceAudioCapture), PJ_SUCCESS);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].is_default, 1);
    EXPECT_EQ(list[0].is_selected, 0);
    /* The current camera: nothing to switch. */
    EXPECT_EQ(mgr->select_video_device(u"cam-2"), 0);
}

TEST_F(DeviceManagerTest, SelectionAnswers)
{
    std::vector<std::u16string> video_calls;
    std::vector<std::pair<std::u16string, std::u16string>> audio_calls;
    int answer = 0;
    ASSERT_EQ(mgr_->set_video_selection_callback([&](const std::u16string &id) {
        video_calls.push_back(id);
        return answer;
    }), PJ_SUCCESS);
    ASSERT_EQ(mgr_->set_audio_selection_callback(
                  [&](const std::u16string &cap, const std::u16string &play) {
                      audio_calls.push_back({cap, play});
                      return answer;
                  }), PJ_SUCCESS);

    /* Each row runs after the ones above it; a failed switch still stores
     * the ids, so the same ids again change nothing. */
    const struct
    {
        const char *what;
        bool video;
        std::u16string a, b;
        int answer;
        int want;
        bool switches;
    } cases[] = {
        {"camera unchanged", true, u"", u"", 5, 0, false},
        {"new camera", true, u"cam-1", u"", 0, 0, true},
        {"new camera, switch fails", true, u"cam-\u00e9", u"", 9, 9, true},
        {"failed camera again", true, u"cam-\u00e9", u"", 9, 0, false},
        {"audio unchanged", false, u"", u"", 5, 0, false},
        {"new playback only", false, u"", u"spk-2", 0, 0, true},
        {"new capture, switch fails", false, u"mic-2", u"spk-2", -3, -3, true},
        {"audio pair again", false, u"mic-2", u"spk-2", 4, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        size_t before = c.video ? video_calls.size() : audio_calls.size();
        int r = c.video ? mgr_->select_video_device(c.a) : mgr_->select_audio_devices(c.a, c.b);
        EXPECT_EQ(r, c.want);
        size_t after = c.video ? video_calls.size() : audio_calls.size();
        ASSERT_EQ(after, before + (c.switches ? 1 : 0));
        if (c.switches && c.video) {
            EXPECT_EQ(video_calls.back(), c.a);
        }
        if (c.switches && !c.video) {
            EXPECT_EQ(audio_calls.back(), std::make_pair(c.a, c.b));
        }
        if (c.video) {
            EXPECT_EQ(selected(*mgr_, kDeviceVideoCapture), c.a.empty() ? memory_device_camera_id : c.a);
        }
    }
    EXPECT_EQ(selected(*mgr_, kDeviceAudioCapture), u"mic-2");
    EXPECT_EQ(selected(*mgr_, kDeviceAudioPlayback), u"spk-2");

    /* Without a callback a change is stored and succeeds. */
    mgr_->clear_video_selection_callback();
    mgr_->clear_audio_selection_callback();
    answer = 7;
    EXPECT_EQ(mgr_->select_video_device(u"cam-3"), 0);
    EXPECT_EQ(mgr_->select_audio_devices(u"mic-3", u"spk-3"), 0);
    EXPECT_EQ(video_calls.size(), 2u);
    EXPECT_EQ(audio_calls.size(), 2u);
    EXPECT_EQ(selected(*mgr_, kDeviceVideoCapture), u"cam-3");
}

TEST_F(DeviceManagerTest, ListsKeepTheirOrderAndOneDefault)
{
    const pj_int32_t t = kDeviceAudioPlayback;
    const std::u16string first = memory_device_playback_id;
    ASSERT_EQ(mgr_->add_device(device(t, u"b")), PJ_SUCCESS);
    ASSERT_EQ(mgr_->add_device(device(t, u"a")), PJ_SUCCESS);
    ASSERT_EQ(mgr_->add_device(device(t, u"c")), PJ_SUCCESS);
    EXPECT_EQ(ids(*mgr_, t), (std::vector<std::u16string>{first, u"b", u"a", u"c"}));
    EXPECT_EQ(ids(*mgr_, kDeviceAudioCapture).size(), 1u);

    ASSERT_EQ(mgr_->remove_device(t, u"a"), PJ_SUCCESS);
    EXPECT_EQ(ids(*mgr_, t), (std::vector<std::u16string>{first, u"b", u"c"}));

    /* A new default takes the mark, and with an empty selection also the
     * use; an update keeps the device's place. */
    ASSERT_EQ(mgr_->update_device(device(t, u"c", 1, u"Renamed")), PJ_SUCCESS);
    std::vector<device_info> list;
    ASSERT_EQ(mgr_->get_devices(&list, t), PJ_SUCCESS);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].id, u"c");
    EXPECT_EQ(list[2].name, u"Renamed");
    EXPECT_EQ(list[0].is_default, 0);
    EXPECT_EQ(list[2].is_default, 1);
    EXPECT_EQ(list[0].is_selected, 0);
    EXPECT_EQ(list[2].is_selected, 1);
    device_info info;
    ASSERT_EQ(mgr_->get_device_info(t, u"c", &info), PJ_SUCCESS);
    EXPECT_EQ(info.is_selected, 1);

    ASSERT_EQ(mgr_->add_device(device(t, u"d", 1)), PJ_SUCCESS);
    std::u16string id;
    ASSERT_EQ(mgr_->get_default_device_id(t, &id), PJ_SUCCESS);
    EXPECT_EQ(id, u"d");

    /* get_devices appends, so one list can take every type in turn. */
    std::vector<device_info> all;
    for (pj_int32_t type = 0; type < DEVICE_TYPE_COUNT; ++type)
        ASSERT_EQ(mgr_->get_devices(&all, type), PJ_SUCCESS);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0].device_type, kDeviceAudioCapture);
    EXPECT_EQ(all[1].device_type, kDeviceAudioPlayback);
    EXPECT_EQ(all[5].device_type, kDeviceVideoCapture);
}

TEST_F(DeviceManagerTest, RefusesWhatItCannotDo)
{
    const pj_int32_t t = kDeviceVideoCapture;
    std::vector<device_info> list;
    std::u16string id;
    device_info info;
    EXPECT_EQ(mgr_->add_device(device(t, memory_device_camera_id)), PJ_EEXISTS);
    EXPECT_EQ(mgr_->add_device(device(t, u"")), PJ_EINVAL);
    EXPECT_EQ(mgr_->add_device(device(3, u"x")), PJ_EINVAL);
    EXPECT_EQ(mgr_->remove_device(t, u"missing"), PJ_ENOTFOUND);
    EXPECT_EQ(mgr_->update_device(device(t, u"missing")), PJ_ENOTFOUND);
    EXPECT_EQ(mgr_->get_device_info(t, u"missing", &info), PJ_ENOTFOUND);
    for (pj_int32_t bad : {-1, 3}) {
        EXPECT_EQ(mgr_->get_devices(&list, bad), PJ_EINVAL);
        EXPECT_EQ(mgr_->get_default_device_id(bad, &id), PJ_EINVAL);
        EXPECT_EQ(mgr_->get_selected_device_id(bad, &id), PJ_EINVAL);
        EXPECT_EQ(mgr_->remove_device(bad, u"x"), PJ_EINVAL);
    }
    EXPECT_EQ(mgr_->get_devices(nullptr, t), PJ_EINVAL);
    EXPECT_TRUE(list.empty());

    /* A manager whose init never ran has nothing to watch with. */
    memory_device_manager bare;
    EXPECT_EQ(bare.start_watching([](pj_int32_t, pj_int32_t, const std::u16string &) {}),
              DEVICE_WATCH_E_FAIL);
    EXPECT_EQ(bare.add_device(device(t, u"x")), PJ_SUCCESS);
    EXPECT_EQ(bare.stop_watching(), PJ_SUCCESS);

    /* Without its default and with an empty selection, a type has no
     * device in use. */
    ASSERT_EQ(mgr_->remove_device(t, memory_device_camera_id), PJ_SUCCESS);
    EXPECT_EQ(mgr_->get_default_device_id(t, &id), PJ_ENOTFOUND);
    EXPECT_EQ(mgr_->get_selected_device_id(t, &id), PJ_ENOTFOUND);
    ASSERT_EQ(mgr_->get_devices(&list, t), PJ_SUCCESS);
    EXPECT_TRUE(list.empty());
}

TEST_F(DeviceManagerTest, WatcherDeliversChangesInOrderOnItsOwnThread)
{
    recorder rec;
    /* Changes before watching are not reported. */
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioCapture, u"early")), PJ_SUCCESS);
    ASSERT_EQ(mgr_->start_watching(rec.callback()), DEVICE_WATCH_OK);
    const std::u16string odd = u"usb\\caf\u00e9\U0001F3A5";
    ASSERT_EQ(mgr_->add_device(device(kDeviceVideoCapture, odd)), PJ_SUCCESS);
    ASSERT_EQ(mgr_->update_device(device(kDeviceVideoCapture, odd, 1)), PJ_SUCCESS);
    ASSERT_EQ(mgr_->remove_device(kDeviceAudioCapture, u"early"), PJ_SUCCESS);
    ASSERT_EQ(mgr_->remove_device(kDeviceAudioCapture, u"early"), PJ_ENOTFOUND);
    ASSERT_TRUE(rec.wait_for(3));
    ASSERT_EQ(mgr_->stop_watching(), PJ_SUCCESS);
    std::vector<seen_event> got = rec.events();
    const std::vector<seen_event> want = {
        {kDeviceVideoCapture, kDeviceAdded, odd, {}},
        {kDeviceVideoCapture, kDeviceUpdated, odd, {}},
        {kDeviceAudioCapture, kDeviceRemoved, u"early", {}},
    };
    EXPECT_EQ(got, want);
    for (const seen_event &e : got) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.thread, got[0].thread);
    }
}

TEST_F(DeviceManagerTest, StopWaitsForTheDeliveryInProgressAndDropsTheRest)
{
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;
    int calls = 0;
    ASSERT_EQ(mgr_->start_watching([&](pj_int32_t, pj_int32_t, const std::u16string &) {
        std::unique_lock<std::mutex> lock(m);
        ++calls;
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    }), DEVICE_WATCH_OK);
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioCapture, u"one")), PJ_SUCCESS);
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioCapture, u"two")), PJ_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside; }));
    }
    std::future<pj_status_t> stopped =
        std::async(std::launch::async, [&] { return mgr_->stop_watching(); });
    /* The first delivery holds the watcher; stop cannot have joined yet. */
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> guard(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(stopped.get(), PJ_SUCCESS);
    /* Joined: "two" may or may not have been picked up before the quit,
     * but nothing is delivered from now on. */
    int after_stop;
    {
        std::lock_guard<std::mutex> guard(m);
        after_stop = calls;
    }
    EXPECT_GE(after_stop, 1);
    EXPECT_LE(after_stop, 2);
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioCapture, u"unwatched")), PJ_SUCCESS);
    EXPECT_EQ(mgr_->stop_watching(), PJ_SUCCESS);
    {
        std::lock_guard<std::mutex> guard(m);
        EXPECT_EQ(calls, after_stop);
    }

    /* Watching again reports only new changes. */
    recorder rec;
    ASSERT_EQ(mgr_->start_watching(rec.callback()), DEVICE_WATCH_OK);
    ASSERT_EQ(mgr_->remove_device(kDeviceAudioCapture, u"unwatched"), PJ_SUCCESS);
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(mgr_->stop_watching(), PJ_SUCCESS);
    EXPECT_EQ(rec.events(),
              (std::vector<seen_event>{{kDeviceAudioCapture, kDeviceRemoved, u"unwatched", {}}}));
}

TEST_F(DeviceManagerTest, CallbackCanReadTheManagerAndReplaceItself)
{
    recorder second;
    std::promise<pj_status_t> stop_inside;
    std::promise<std::u16string> read_inside;
    bool first = true;
    memory_device_manager *mgr = mgr_.get();
    ASSERT_EQ(mgr_->start_watching([&, mgr](pj_int32_t type, pj_int32_t, const std::u16string &) {
        if (!first)
            return;
        first = false;
        std::u16string id;
        (void)mgr->get_selected_device_id(type, &id);
        read_inside.set_value(id);
        stop_inside.set_value(mgr->stop_watching());
        (void)mgr->start_watching(second.callback());
    }), DEVICE_WATCH_OK);
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioPlayback, u"p1")), PJ_SUCCESS);
    EXPECT_EQ(read_inside.get_future().get(), memory_device_playback_id);
    EXPECT_EQ(stop_inside.get_future().get(), PJ_EINVALIDOP);
    ASSERT_EQ(mgr_->add_device(device(kDeviceAudioPlayback, u"p2")), PJ_SUCCESS);
    ASSERT_TRUE(second.wait_for(1));
    EXPECT_EQ(second.events()[0].id, u"p2");
    EXPECT_EQ(mgr_->stop_watching(), PJ_SUCCESS);
}

TEST(DeviceManagerLifetime, DestructorJoinsTheWatcher)
{
    std::shared_ptr<device_manager> mgr = create_device_manager(u"", u"", u"");
    recorder rec;
    ASSERT_EQ(mgr->start_watching(rec.callback()), DEVICE_WATCH_OK);
    auto mem = std::dynamic_pointer_cast<memory_device_manager>(mgr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(mem->add_device(device(kDeviceAudioCapture, u"x" + std::u16string(1, u'a' + i % 26) +
                                                                  std::u16string(1, u'a' + i / 26))),
                  PJ_SUCCESS);
    mem.reset();
    mgr.reset();
    /* Joined: the count can no longer change. */
    size_t n = rec.events().size();
    EXPECT_LE(n, 100u);
    EXPECT_EQ(rec.events().size(), n);
}

TEST(DeviceManagerLifetime, LastOwnerLetGoInsideADelivery)
{
    std::shared_ptr<device_manager> holder = create_device_manager(u"", u"", u"");
    std::weak_ptr<device_manager> watch_it = holder;
    std::mutex m;
    std::condition_variable cv;
    bool dropped = false, gone = false;
    ASSERT_EQ(holder->start_watching([&](pj_int32_t, pj_int32_t, const std::u16string &) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return dropped; });
        std::shared_ptr<device_manager> last;
        last.swap(holder);
        if (!last)
            return;
        /* The manager goes here, on its own watcher thread. */
        last.reset();
        gone = true;
        cv.notify_all();
    }), DEVICE_WATCH_OK);
    std::shared_ptr<memory_device_manager> mem;
    {
        std::lock_guard<std::mutex> guard(m);
        mem = std::dynamic_pointer_cast<memory_device_manager>(holder);
    }
    ASSERT_EQ(mem->add_device(device(kDeviceAudioCapture, u"a")), PJ_SUCCESS);
    ASSERT_EQ(mem->add_device(device(kDeviceAudioCapture, u"b")), PJ_SUCCESS);
    mem.reset();
    std::unique_lock<std::mutex> lock(m);
    dropped = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return gone; }));
    EXPECT_TRUE(watch_it.expired());
}

} // namespace
