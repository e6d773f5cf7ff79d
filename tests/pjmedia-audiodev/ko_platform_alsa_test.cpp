/* The ALSA platform over PCMs that need no sound card: null ones for
 * states and counts, file ones (over null) for the samples themselves,
 * and device lists and watchers over an in-memory configuration and
 * directories of the test's own. Never for timing: null is not paced. */
#include "ko_test.h"

#include <pjmedia-audiodev/errno.h>
#include <pjmedia-audiodev/ko_platform_alsa.h>

#include <pj/errno.h>

#include "ko_platform_alsa_devices.h"
#include "ko_platform_alsa_pcm.h"
#include "ko_platform_alsa_sync.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Long enough for any completion on a loaded machine; a wait ends as soon
 * as what it waits for has happened. */
constexpr auto kBound = std::chrono::seconds(10);

// Frame counts in these tests come from this rate: kRate / 100 is 160 frames or 10 ms, kRate / 50
// is 320 frames or 20 ms, and kRate / 4 is 4000 frames or 250 ms.
constexpr pj_uint32_t kRate = 16000;

// Builds a 16-bit PCM format whose derived fields agree: for 2 channels at 16000 Hz, block_align
// is 4 and avg_bytes_per_sec is 64000. The refusal cases start from this and spoil one field, so a
// refusal there has a single cause.
ko_wave_format pcm_format(pj_uint16_t channels, pj_uint32_t rate = kRate)
{
    ko_wave_format f = {};
    f.format_tag = KO_WAVE_FORMAT_PCM;
    f.channels = channels;
    f.samples_per_sec = rate;
    f.bits_per_sample = 16;
    f.block_align = (pj_uint16_t)(channels * 2);
    f.avg_bytes_per_sec = rate * f.block_align;
    return f;
}

// Turns the activation callback into something a test can wait for. The callback stores its
// outcome under the lock and wakes the waiter; calls_ both marks that an answer came and lets a
// test see whether it came more than once.
class Activation : public ko_platform_activation_handler
{
public:
    void activate_completed(ko_hresult result,
                            const std::shared_ptr<ko_platform_audio_client> &client) override
    {
        std::lock_guard<std::mutex> g(lock_);
        result_ = result;
        client_ = client;
        // Counted after result_ and client_ are stored and under the same lock, so a waiter that
        // sees calls_ above zero sees both of them too.
        ++calls_;
        done_.notify_all();
    }
    /* The result once told, or a failure of the test. */
    ko_hresult wait(std::shared_ptr<ko_platform_audio_client> *client)
    {
        // Blocks until the callback has run or kBound has passed. After a timeout it records a
        // test failure and returns KO_E_FAIL, so a caller comparing with KO_S_OK fails as well.
        std::unique_lock<std::mutex> g(lock_);
        EXPECT_TRUE(done_.wait_for(g, kBound, [&] { return calls_ > 0; }));
        // Moved, not copied: the handler may still be referenced elsewhere, and a reference left
        // in it would keep the PCM open after the test drops its own. A second wait would give the
        // same result but an empty client.
        if (client)
            *client = std::move(client_);
        return calls_ > 0 ? result_ : KO_E_FAIL;
    }
    // Reads the count as it stands, without waiting, so it is of use after wait has returned.
    int calls()
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    ko_hresult result_ = KO_E_FAIL;
    std::shared_ptr<ko_platform_audio_client> client_;
    int calls_ = 0;
};

/* Watcher events as they arrive. */
struct WatchLog
{
    // Meant to be called from watcher callbacks while the test thread waits; the lock covers the
    // list, and the notify lets wait_count look at the size again.
    void add(int kind, const std::u16string &id)
    {
        std::lock_guard<std::mutex> g(lock);
        events.emplace_back(kind, id);
        changed.notify_all();
    }
    // Waits for at least n events since the last take, not exactly n. An extra event that has
    // already arrived shows up when the test compares what take returns with its full expected
    // list.
    bool wait_count(size_t n)
    {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, kBound, [&] { return events.size() >= n; });
    }
    // Swaps the list out under the lock, so no event is lost or seen twice, and the next
    // wait_count counts from zero again.
    std::vector<std::pair<int, std::u16string>> take()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::pair<int, std::u16string>> r;
        r.swap(events);
        return r;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, std::u16string>> events;
};

std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

// Gives a test a private directory and a platform that looks only there. The usual order is
// make_platform, open_client, start, then render or capture. These share buffer_event_, which
// belongs to the client opened last, so a test that builds its client by hand must set
// buffer_event_ before it calls wait_buffer.
class AlsaPlatformTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // A writable array, because mkdtemp replaces the X's in place with the name it made.
        char tmpl[] = "/tmp/ko_alsa_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // First, because it joins the platform's activation thread: the directory and ALSA's
        // global configuration go next, and nothing should be using them by then.
        platform_.reset();
        // The overload with an error code does not throw, so a failed removal is reported and the
        // rest of the teardown still runs.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        EXPECT_FALSE(ec) << ec.message();
        /* The machine's configuration ALSA caches on first use. */
        snd_config_update_free_global();
        EngineTest::TearDown();
    }

    // Builds platform_ from a configuration text, replacing the one a previous call made. A failed
    // ASSERT in here leaves only this helper, not the test that called it.
    void make_platform(const std::string &config, bool unpaced = false)
    {
        ko_platform_alsa_options o;
        o.config_text = config;
        o.unpaced_pcms = unpaced;
        // Not created here: the watcher test makes this directory itself to see that its
        // appearance is noticed. The parent dir_ serves as the video directory, so files named
        // like camera nodes go straight into it.
        o.sound_dir = dir_ + "/snd";
        o.video_dir = dir_;
        ASSERT_EQ(ko_platform_alsa::create(o, &platform_), PJ_SUCCESS);
    }

    // A failure can come by two ways: at once from the call, for an id that is refused outright,
    // or later through the handler. Waiting after an immediate refusal would be waiting for an
    // answer the call has already given, so that result is returned directly.
    ko_hresult activate(const std::u16string &id, std::shared_ptr<ko_platform_audio_client> *c)
    {
        auto h = std::make_shared<Activation>();
        ko_hresult hr = platform_->activate_audio_client(id, h);
        if (KO_FAILED(hr))
            return hr;
        return h->wait(c);
    }

    /* Activated and initialised, buffer event set. */
    void open_client(const std::u16string &id, pj_uint16_t channels,
                     std::shared_ptr<ko_platform_audio_client> *c)
    {
        ASSERT_EQ(activate(id, c), KO_S_OK);
        ASSERT_TRUE(*c);
        // Initialises before the event is set and leaves the stream stopped; the caller starts it
        // when the test is ready.
        ASSERT_EQ((*c)->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, pcm_format(channels)),
                  KO_S_OK);
        // The two flags are manual reset and initially set, in that order. The buffer event is an
        // auto-reset one, so a wait that returns it also clears it.
        ASSERT_EQ(platform_->create_event(false, false, &buffer_event_), KO_S_OK);
        ASSERT_EQ((*c)->set_event_handle(buffer_event_), KO_S_OK);
    }

    /* Waits the way the drivers do: stop first, then the buffer event. */
    int wait_buffer(pj_uint32_t timeout_ms)
    {
        // A fresh stop event that nobody sets, so index 0 cannot come back. A return of 1 means
        // the buffer event, and KO_WAIT_TIMEOUT means the stream was not ready within the time.
        std::shared_ptr<ko_platform_event> stop;
        EXPECT_EQ(platform_->create_event(false, false, &stop), KO_S_OK);
        ko_platform_event *evs[2] = {stop.get(), buffer_event_.get()};
        return platform_->wait_any(evs, 2, timeout_ms);
    }

    /* Renders frames in claims of at most one period, each claim filled by
     * fill (sample index -> value); the frames written. */
    pj_uint32_t render(ko_platform_audio_client *c, pj_uint32_t frames, unsigned channels,
                       pj_int16_t (*fill)(pj_uint32_t))
    {
        std::shared_ptr<ko_platform_render_client> rc;
        EXPECT_EQ(c->get_render_client(&rc), KO_S_OK);
        pj_uint32_t buffer = 0, done = 0;
        EXPECT_EQ(c->get_buffer_size(&buffer), KO_S_OK);
        // A quarter of the buffer stands for the period here. With a buffer of 640 frames the
        // claims are at most 160, so rendering 4037 frames takes 25 full claims and a last one of
        // 37, given room each time.
        const pj_uint32_t claim = buffer / 4;
        // The guard bounds the loop should waits keep succeeding while no room appears. Running
        // out of it, or a wait that times out, ends the loop with a short count, which the
        // caller's comparison then reports.
        for (int guard = 0; done < frames && guard < 10000; ++guard) {
            if (wait_buffer(2000) != 1)
                break;
            pj_uint32_t padding = 0;
            EXPECT_EQ(c->get_current_padding(&padding), KO_S_OK);
            EXPECT_LE(padding, buffer);
            // The least of the room left, one claim and what is still owed. With a buffer of 640
            // and a padding of 560 the room is 80, so 80 frames are claimed even when a period is
            // 160.
            pj_uint32_t n = std::min(std::min(buffer - padding, claim), frames - done);
            if (n == 0)
                continue;
            pj_uint8_t *data = nullptr;
            EXPECT_EQ(rc->get_buffer(n, &data), KO_S_OK);
            pj_int16_t *s = reinterpret_cast<pj_int16_t *>(data);
            // The index given to fill counts samples, not frames, and runs on across claims: in
            // stereo, after 160 frames, the next claim starts at sample 320. This is what lets the
            // output file be compared with one unbroken ramp.
            for (pj_uint32_t i = 0; i < n * channels; ++i)
                s[i] = fill(done * channels + i);
            EXPECT_EQ(rc->release_buffer(n, 0), KO_S_OK);
            done += n;
        }
        return done;
    }

    /* Captures at least frames, packet by packet; the samples in order. */
    std::vector<pj_int16_t> capture(ko_platform_audio_client *c, pj_uint32_t frames,
                                    unsigned channels, std::vector<pj_uint32_t> *flags = nullptr)
    {
        std::shared_ptr<ko_platform_capture_client> cc;
        EXPECT_EQ(c->get_capture_client(&cc), KO_S_OK);
        std::vector<pj_int16_t> got;
        // Packets are kept whole, so the result may hold more than was asked for; callers check
        // for at least the wanted length. As in render, the guard and the timed wait keep a
        // stalled stream from hanging the test.
        for (int guard = 0; got.size() < (size_t)frames * channels && guard < 10000; ++guard) {
            if (wait_buffer(2000) != 1)
                break;
            pj_uint8_t *data = nullptr;
            pj_uint32_t n = 0, f = 0;
            ko_hresult hr = cc->get_buffer(&data, &n, &f);
            // An empty buffer is a success code and not an error, so it is compared by value
            // before the KO_S_OK check. It means wait again, at the cost of one step of the guard.
            if (hr == KO_AUDCLNT_S_BUFFER_EMPTY)
                continue;
            EXPECT_EQ(hr, KO_S_OK);
            if (hr != KO_S_OK)
                break;
            const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(data);
            // Copied before the release, since the packet's memory is the client's to reuse once
            // release_buffer has been called.
            got.insert(got.end(), s, s + (size_t)n * channels);
            if (flags)
                flags->push_back(f);
            EXPECT_EQ(cc->release_buffer(n), KO_S_OK);
        }
        return got;
    }

    std::string dir_;
    std::shared_ptr<ko_platform_alsa> platform_;
    std::shared_ptr<ko_platform_event> buffer_event_;
};

// Sample values that show a shift, a gap or a repeat at once: ramp(0) is 11, ramp(1) is 48, and
// ramp(886) has wrapped to -32743. As 37 is odd, 65536 samples in a row all differ. The first
// value is not zero, so silence cannot pass for the start of the ramp.
pj_int16_t ramp(pj_uint32_t i)
{
    return (pj_int16_t)(i * 37u + 11u);
}

/* --- null PCMs: the client's states and counts ------------------------------- */

struct DirectionCase
{
    // Becomes part of the gtest name, which allows letters, digits and underscores.
    const char *name;
    // The part before the slash picks the direction and the rest names the PCM in the
    // configuration, so both rows open the same pcm.nul.
    const char16_t *id;
    bool capture;
};

const DirectionCase kDirections[] = {
    {"render", u"render/nul", false},
    {"capture", u"capture/nul", true},
};

class AlsaNullClient : public AlsaPlatformTest,
                       public ::testing::WithParamInterface<DirectionCase>
{
};

// Walks one client through its whole life: refused before initialize, initialised once, stopped
// and silent, then two rounds of start, transfer, stop and reset. The second round shows that stop
// and reset leave a client that can run again.
TEST_P(AlsaNullClient, RunsStopsAndRestartsMovingFramesThroughTheSeam)
{
    const DirectionCase &dc = GetParam();
    make_platform("pcm.nul { type null }\n");
    std::shared_ptr<ko_platform_audio_client> c;
    ASSERT_EQ(activate(dc.id, &c), KO_S_OK);

    /* Nothing works before initialize; then only once. */
    pj_uint32_t frames = 0;
    EXPECT_EQ(c->get_buffer_size(&frames), KO_AUDCLNT_E_NOT_INITIALIZED);
    EXPECT_EQ(c->start(), KO_AUDCLNT_E_NOT_INITIALIZED);
    ko_wave_format mix = {};
    // The mix format can be asked for before initialize. The check after it pins two bytes a
    // sample, whatever number of channels the PCM prefers.
    ASSERT_EQ(c->get_mix_format(&mix), KO_S_OK);
    EXPECT_EQ(mix.block_align, mix.channels * 2);
    ASSERT_EQ(c->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, pcm_format(1)), KO_S_OK);
    EXPECT_EQ(c->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, pcm_format(1)),
              KO_AUDCLNT_E_ALREADY_INITIALIZED);
    ASSERT_EQ(platform_->create_event(false, false, &buffer_event_), KO_S_OK);
    ASSERT_EQ(c->set_event_handle(buffer_event_), KO_S_OK);
    pj_uint32_t buffer = 0;
    ASSERT_EQ(c->get_buffer_size(&buffer), KO_S_OK);
    // 2 * 16000 / 100 is 320 frames, so the buffer must hold at least 20 ms.
    EXPECT_GE(buffer, 2u * kRate / 100);

    /* Only the endpoint's own half. */
    std::shared_ptr<ko_platform_render_client> rc;
    std::shared_ptr<ko_platform_capture_client> cc;
    // Compares success with the direction, so it tests both halves at once: a render client must
    // be given to a render endpoint and refused to a capture one, and the next line is the mirror
    // of it.
    EXPECT_EQ(KO_SUCCEEDED(c->get_render_client(&rc)), !dc.capture);
    EXPECT_EQ(KO_SUCCEEDED(c->get_capture_client(&cc)), dc.capture);

    /* A stopped stream is never ready: the drivers' 500 ms wait would
     * otherwise spin. */
    EXPECT_EQ(wait_buffer(0), KO_WAIT_TIMEOUT);
    if (dc.capture) {
        pj_uint8_t *data;
        // Starts at 1 so that the zero the client must write for an empty buffer can be told from
        // a variable it left alone.
        pj_uint32_t n = 1, f = 1;
        EXPECT_EQ(cc->get_buffer(&data, &n, &f), KO_AUDCLNT_S_BUFFER_EMPTY);
        EXPECT_EQ(n, 0u);
    }

    const pj_uint32_t want = kRate / 4;     /* 250 ms of frames, in no time */
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(c->start(), KO_S_OK);
        // A running stream refuses both a second start and a reset, and the transfer below shows
        // that neither refused call disturbed it.
        EXPECT_EQ(c->start(), KO_AUDCLNT_E_NOT_STOPPED);
        EXPECT_EQ(c->reset(), KO_AUDCLNT_E_NOT_STOPPED);
        if (dc.capture) {
            std::vector<pj_int16_t> got = capture(c.get(), want, 1);
            ASSERT_GE(got.size(), (size_t)want);
            /* Null hands back bytes it never wrote: the client makes them
             * silence. */
            size_t loud = 0;
            for (pj_int16_t s : got)
                loud += s != 0;
            EXPECT_EQ(loud, 0u);
        } else {
            EXPECT_EQ(render(c.get(), want, 1, &ramp), want);
        }
        EXPECT_EQ(c->stop(), KO_S_OK);
        // A second stop is not an error but reports that there was nothing to do. The wait after
        // it must time out even though null itself counts as ready.
        EXPECT_EQ(c->stop(), KO_S_FALSE);
        EXPECT_EQ(wait_buffer(0), KO_WAIT_TIMEOUT);
        EXPECT_EQ(c->reset(), KO_S_OK);
    }

}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaNullClient, ::testing::ValuesIn(kDirections),
                         [](const auto &i) { return std::string(i.param.name); });

class AlsaUnpaced : public AlsaPlatformTest, public ::testing::WithParamInterface<DirectionCase>
{
};

/* A driver's transfer step runs until the client says there is nothing
 * (capture) or no room (render); over null that never happens unless each
 * wait hands out only what the PCM had when it was found ready. */
TEST_P(AlsaUnpaced, EachReadyWaitHandsOutWhatThePcmHadThen)
{
    const DirectionCase &dc = GetParam();
    // The second argument turns on unpaced_pcms, the option this test is about. Without it the
    // inner loops below would have no end over a null PCM.
    make_platform("pcm.nul { type null }\n", true);
    std::shared_ptr<ko_platform_audio_client> c;
    open_client(dc.id, 1, &c);
    pj_uint32_t buffer = 0;
    ASSERT_EQ(c->get_buffer_size(&buffer), KO_S_OK);
    std::shared_ptr<ko_platform_render_client> rc;
    std::shared_ptr<ko_platform_capture_client> cc;
    ASSERT_EQ(dc.capture ? c->get_capture_client(&cc) : c->get_render_client(&rc), KO_S_OK);
    ASSERT_EQ(c->start(), KO_S_OK);
    /* Nothing before the first wait. */
    pj_uint32_t padding = 0;
    ASSERT_EQ(c->get_current_padding(&padding), KO_S_OK);
    // Render shows a full buffer and capture an empty one, so a driver that transfers before it
    // has waited finds no room and no data.
    EXPECT_EQ(padding, dc.capture ? 0u : buffer);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(wait_buffer(2000), 1);
        pj_uint32_t moved = 0;
        int steps = 0;
        // The cap turns an endless transfer into a failure with a message. A quarter of the buffer
        // at a time needs only a handful of steps, so 1000 is far out of reach of a correct run.
        for (; steps < 1000; ++steps) {
            pj_uint8_t *data = nullptr;
            if (dc.capture) {
                pj_uint32_t n = 0, flags = 0;
                ko_hresult hr = cc->get_buffer(&data, &n, &flags);
                if (hr == KO_AUDCLNT_S_BUFFER_EMPTY)
                    break;
                ASSERT_EQ(hr, KO_S_OK);
                ASSERT_EQ(cc->release_buffer(n), KO_S_OK);
                moved += n;
            } else {
                ASSERT_EQ(c->get_current_padding(&padding), KO_S_OK);
                // With a buffer of 640 the padding goes 0, 160, 320, 480, and at 640 n is 0 and
                // the step ends with 640 moved. If the buffer does not divide by four, the last
                // claim is the small remainder.
                pj_uint32_t n = std::min(buffer - padding, buffer / 4);
                if (n == 0)
                    break;
                ASSERT_EQ(rc->get_buffer(n, &data), KO_S_OK);
                // While a claim is open even a claim of zero frames is refused, and the release
                // that follows shows that the open claim is still good.
                EXPECT_EQ(rc->get_buffer(0, &data), KO_AUDCLNT_E_BUFFER_ERROR);
                ASSERT_EQ(rc->release_buffer(n, KO_AUDCLNT_BUFFERFLAGS_SILENT), KO_S_OK);
                moved += n;
            }
        }
        ASSERT_LT(steps, 1000) << "the transfer step never ended";
        EXPECT_EQ(moved, buffer);       /* null always has the whole buffer */
    }
    EXPECT_EQ(c->stop(), KO_S_OK);
}

INSTANTIATE_TEST_SUITE_P(Directions, AlsaUnpaced, ::testing::ValuesIn(kDirections),
                         [](const auto &i) { return std::string(i.param.name); });

// Render and capture services are held by their own references and may be used after the client
// has gone. They must then report a lost device instead of reaching for the closed PCM, and the
// event must let go of the PCM as well.
TEST_F(AlsaPlatformTest, ServicesOutliveTheirClientButThePcmDoesNot)
{
    /* Made here, not by an activation, so this reference is the last. */
    std::shared_ptr<ko_alsa_config> config;
    ASSERT_EQ(ko_alsa_config::load("pcm.nul { type null }\n", &config), PJ_SUCCESS);
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture);
        std::shared_ptr<ko_platform_audio_client> c;
        // Built straight from the configuration with no platform, hence no activation thread that
        // might still hold the client when this test drops it.
        ASSERT_EQ(ko_alsa_create_client(*config, "nul", capture, &c), KO_S_OK);
        ASSERT_EQ(c->initialize(0, 0, 0, pcm_format(1)), KO_S_OK);
        ASSERT_EQ(ko_alsa_event::create(false, false, &buffer_event_), KO_S_OK);
        ASSERT_EQ(c->set_event_handle(buffer_event_), KO_S_OK);
        std::shared_ptr<ko_platform_render_client> rc;
        std::shared_ptr<ko_platform_capture_client> cc;
        ASSERT_EQ(capture ? c->get_capture_client(&cc) : c->get_render_client(&rc), KO_S_OK);
        ASSERT_EQ(c->start(), KO_S_OK);
        ko_platform_event *ev = buffer_event_.get();
        EXPECT_EQ(ko_alsa_wait_any(&ev, 1, 0), 0);      /* null is always ready */
        // Destroys the client while its stream is still running, without a stop first, so closing
        // has to cope with that too.
        c.reset();
        pj_uint8_t *data;
        pj_uint32_t n, f;
        EXPECT_EQ(capture ? cc->get_buffer(&data, &n, &f) : rc->get_buffer(1, &data),
                  KO_AUDCLNT_E_DEVICE_INVALIDATED);
        /* The event no longer waits on the closed PCM. */
        EXPECT_EQ(ko_alsa_wait_any(&ev, 1, 0), KO_WAIT_TIMEOUT);
    }
}

// Checks the rules of a claim: one at a time, no larger than the buffer, released with no more
// frames than claimed, and ended by a successful release. The output file then shows which frames
// were really written.
TEST_F(AlsaPlatformTest, RenderWritesWhatTheReleaseSaysOneClaimAtATime)
{
    std::string out = dir_ + "/out.raw";
    make_platform("pcm.spk { type file slave { pcm { type null } } file \"" + out +
                  "\" format raw }\n");
    std::shared_ptr<ko_platform_audio_client> c;
    open_client(u"render/spk", 1, &c);
    std::shared_ptr<ko_platform_render_client> rc;
    ASSERT_EQ(c->get_render_client(&rc), KO_S_OK);
    pj_uint32_t buffer = 0, padding = 1;
    ASSERT_EQ(c->get_buffer_size(&buffer), KO_S_OK);
    ASSERT_EQ(c->get_current_padding(&padding), KO_S_OK);
    EXPECT_EQ(padding, 0u);
    ASSERT_EQ(c->start(), KO_S_OK);

    // Half the buffer, so that both claims fit without a wait in between: n plus n / 2 is three
    // quarters of it. With 640 frames, n is 320 and the file must hold 480 frames or 960 bytes.
    const pj_uint32_t n = buffer / 2;
    pj_uint8_t *data = nullptr;
    EXPECT_EQ(rc->get_buffer(buffer + 1, &data), KO_AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(rc->release_buffer(1, 0), KO_AUDCLNT_E_BUFFER_ERROR);      /* nothing claimed */
    /* A silent release writes zeros whatever the buffer holds. */
    ASSERT_EQ(rc->get_buffer(n, &data), KO_S_OK);
    // Filled with non-zero samples on purpose, so the zeros expected in the file can come only
    // from the silent flag.
    for (pj_uint32_t i = 0; i < n; ++i)
        reinterpret_cast<pj_int16_t *>(data)[i] = ramp(i);
    EXPECT_EQ(rc->get_buffer(1, &data), KO_AUDCLNT_E_BUFFER_ERROR);      /* one at a time */
    // Refused without ending the claim: the release of exactly n on the next line still succeeds,
    // and the one after that finds nothing claimed.
    EXPECT_EQ(rc->release_buffer(n + 1, 0), KO_AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(rc->release_buffer(n, KO_AUDCLNT_BUFFERFLAGS_SILENT), KO_S_OK);
    EXPECT_EQ(rc->release_buffer(n, 0), KO_AUDCLNT_E_BUFFER_ERROR);
    /* Fewer frames released than claimed: only those are played. */
    ASSERT_EQ(rc->get_buffer(n, &data), KO_S_OK);
    for (pj_uint32_t i = 0; i < n; ++i)
        reinterpret_cast<pj_int16_t *>(data)[i] = ramp(i);
    ASSERT_EQ(rc->release_buffer(n / 2, 0), KO_S_OK);
    ASSERT_EQ(c->stop(), KO_S_OK);
    c.reset();
    platform_.reset();      /* joins the activation thread: the PCM closes */

    std::ifstream f(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), (size_t)(n + n / 2) * 2);
    const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(bytes.data());
    for (pj_uint32_t i = 0; i < n + n / 2; ++i) {
        // The first n samples are the silent release, and the ramp starts afresh after them. With
        // n at 320, sample 320 is ramp(0) and the last one, sample 479, is ramp(159).
        pj_int16_t want = i < n ? 0 : ramp(i - n);
        if (s[i] != want) {
            ADD_FAILURE() << "sample " << i << ": " << s[i] << " != " << want;
            break;
        }
    }
}

// Follows one packet through a refused second read, a release that is too large and a release of
// zero, none of which may consume it. Only the full release moves the stream on to the next
// packet.
TEST_F(AlsaPlatformTest, CapturePacketKeptByAZeroReleaseComesAgain)
{
    std::string in = dir_ + "/in.raw";
    {
        std::ofstream f(in, std::ios::binary);
        // One second of samples, so that the packets read here come from the file's data.
        for (pj_uint32_t i = 0; i < kRate; ++i) {
            pj_int16_t s = ramp(i);
            f.write(reinterpret_cast<const char *>(&s), sizeof(s));
        }
    }
    // The infile entry supplies the captured samples, while the null slave below it makes the PCM
    // ready without any hardware.
    make_platform("pcm.cap { type file slave { pcm { type null } } file \"" + dir_ +
                  "/unused.raw\" infile \"" + in + "\" format raw }\n");
    std::shared_ptr<ko_platform_audio_client> c;
    open_client(u"capture/cap", 1, &c);
    std::shared_ptr<ko_platform_capture_client> cc;
    ASSERT_EQ(c->get_capture_client(&cc), KO_S_OK);
    ASSERT_EQ(c->start(), KO_S_OK);
    ASSERT_EQ(wait_buffer(2000), 1);

    pj_uint32_t padding = 0;
    ASSERT_EQ(c->get_current_padding(&padding), KO_S_OK);
    pj_uint8_t *data = nullptr;
    pj_uint32_t n = 0, flags = 0;
    ASSERT_EQ(cc->get_buffer(&data, &n, &flags), KO_S_OK);
    EXPECT_EQ(n, padding);      /* the padding is the next packet */
    EXPECT_EQ(flags, 0u);
    pj_uint8_t *other = nullptr;
    pj_uint32_t n_other = 0, flags_other = 0;
    // Uses variables of its own so that n and data still describe the packet being held when the
    // later lines need them.
    EXPECT_EQ(cc->get_buffer(&other, &n_other, &flags_other), KO_AUDCLNT_E_BUFFER_ERROR);
    EXPECT_EQ(cc->release_buffer(n + 1), KO_AUDCLNT_E_INVALID_SIZE);
    ASSERT_EQ(cc->release_buffer(0), KO_S_OK);

    pj_uint8_t *again = nullptr;
    pj_uint32_t n2 = 0;
    ASSERT_EQ(cc->get_buffer(&again, &n2, &flags), KO_S_OK);
    ASSERT_EQ(n2, n);
    EXPECT_EQ(reinterpret_cast<pj_int16_t *>(again)[0], ramp(0));
    // Checking both ends shows that the packet came back whole and did not slide forward: with 160
    // frames, the first sample is ramp(0) and the last is ramp(159).
    EXPECT_EQ(reinterpret_cast<pj_int16_t *>(again)[n - 1], ramp(n - 1));
    ASSERT_EQ(cc->release_buffer(n2), KO_S_OK);
    ASSERT_EQ(cc->get_buffer(&data, &n, &flags), KO_S_OK);
    // The next packet must begin right after the one released: had that one 160 frames, this
    // begins with ramp(160), which is 5931. A packet delivered twice or a skipped one would give
    // another value.
    EXPECT_EQ(reinterpret_cast<pj_int16_t *>(data)[0], ramp(n2));
    EXPECT_EQ(cc->release_buffer(n), KO_S_OK);
}

/* --- file PCMs: the samples ---------------------------------------------------- */

struct ChannelCase
{
    const char *name;
    pj_uint16_t channels;
    pj_uint32_t frames;         /* not a whole number of periods */
};

// With periods of 160 frames, 4037 is 25 periods and 37 frames, and 2503 is 15 periods and 103
// frames. Both therefore end inside a period, where a partial last transfer could be lost or
// padded.
const ChannelCase kChannels[] = {
    {"mono", 1, 4000 + 37},
    {"stereo", 2, 2500 + 3},
};

class AlsaFilePcm : public AlsaPlatformTest, public ::testing::WithParamInterface<ChannelCase>
{
};

// Reads past the end of the input file and compares both parts: the ramp sample for sample, then
// zeros. The stereo case would also show swapped or misaligned channels, since the ramp numbers
// samples and not frames.
TEST_P(AlsaFilePcm, CapturedSamplesAreTheInfileSampleForSampleThenSilence)
{
    const ChannelCase &cc = GetParam();
    std::string in = dir_ + "/in.raw";
    // Sized in samples: the stereo case has 2503 * 2 or 5006 of them, which makes a file of 10012
    // bytes.
    std::vector<pj_int16_t> file(cc.frames * cc.channels);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = ramp((pj_uint32_t)i);
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char *>(file.data()), file.size() * 2);
    }
    /* The same whether each wait hands out what the PCM had or not. */
    for (bool unpaced : {false, true}) {
        SCOPED_TRACE(unpaced);
        make_platform("pcm.cap { type file slave { pcm { type null } } file \"" + dir_ +
                          "/unused.raw\" infile \"" + in + "\" format raw }\n",
                      unpaced);
        std::shared_ptr<ko_platform_audio_client> c;
        // The client lives inside the loop, so the first pass has closed its PCM before the second
        // pass replaces the platform. The input file is read from its start both times.
        open_client(u"capture/cap", cc.channels, &c);
        ASSERT_EQ(c->start(), KO_S_OK);
        /* A period past the file's end. */
        std::vector<pj_int16_t> got = capture(c.get(), cc.frames + kRate / 50, cc.channels);
        // kRate / 50 frames beyond the file, times the channels: at least 320 more samples in mono
        // and 640 in stereo must have come, or the silence check below would have too little to
        // look at.
        ASSERT_GE(got.size(), file.size() + kRate / 50 * cc.channels);
        for (size_t i = 0; i < file.size(); ++i) {
            // Stops at the first difference: after a shift nearly all later samples differ too,
            // and thousands of failures would hide where it began.
            if (got[i] != file[i]) {
                ADD_FAILURE() << "sample " << i << ": " << got[i] << " != " << file[i];
                break;
            }
        }
        size_t loud = 0;
        for (size_t i = file.size(); i < got.size(); ++i)
            loud += got[i] != 0;
        EXPECT_EQ(loud, 0u);
    }
}

TEST_P(AlsaFilePcm, RenderedFramesLandInTheFile)
{
    const ChannelCase &cc = GetParam();
    for (bool unpaced : {false, true}) {
        SCOPED_TRACE(unpaced);
        // A file for each pass, so the second pass cannot succeed on what the first one left
        // behind.
        std::string out = dir_ + (unpaced ? "/out_unpaced.raw" : "/out.raw");
        make_platform("pcm.spk { type file slave { pcm { type null } } file \"" + out +
                          "\" format raw }\n",
                      unpaced);
        std::shared_ptr<ko_platform_audio_client> c;
        open_client(u"render/spk", cc.channels, &c);
        ASSERT_EQ(c->start(), KO_S_OK);
        ASSERT_EQ(render(c.get(), cc.frames, cc.channels, &ramp), cc.frames);
        ASSERT_EQ(c->stop(), KO_S_OK);
        /* The PCM writes out what it holds as it closes, with the client's
         * last reference: the activation thread's goes when it is joined. */
        c.reset();
        platform_.reset();

        std::ifstream f(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        // An exact size, unlike the capture test: a claim written twice, or a last partial period
        // rounded up, would make the file too long even if its beginning were right.
        ASSERT_EQ(bytes.size(), (size_t)cc.frames * cc.channels * 2);
        const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(bytes.data());
        for (size_t i = 0; i < (size_t)cc.frames * cc.channels; ++i) {
            if (s[i] != ramp((pj_uint32_t)i)) {
                ADD_FAILURE() << "sample " << i << ": " << s[i] << " != "
                              << ramp((pj_uint32_t)i);
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, AlsaFilePcm, ::testing::ValuesIn(kChannels),
                         [](const auto &i) { return std::string(i.param.name); });

/* --- refusals -------------------------------------------------------------------- */

TEST_F(AlsaPlatformTest, RefusedOpensAndFormatsReportTheirError)
{
    // Separates the two ways to be refused. An id of the right shape naming an unknown PCM is
    // accepted and fails through the handler, while a malformed id fails in the call itself.
    make_platform("pcm.nul { type null }\n");
    std::shared_ptr<ko_platform_audio_client> c;
    /* No such PCM: the handler is told, once, with no client. */
    auto h = std::make_shared<Activation>();
    ASSERT_EQ(platform_->activate_audio_client(u"render/nosuch", h), KO_S_OK);
    EXPECT_EQ(h->wait(&c), KO_E_NOT_FOUND);
    EXPECT_FALSE(c);
    EXPECT_EQ(h->calls(), 1);
    /* Not an id of this platform at all. */
    EXPECT_EQ(platform_->activate_audio_client(u"nul", h), KO_E_INVALIDARG);
    EXPECT_EQ(platform_->activate_audio_client(u"speaker/nul", h), KO_E_INVALIDARG);
    EXPECT_EQ(platform_->activate_audio_client(u"render/", h), KO_E_INVALIDARG);
    // Well formed apart from its length, so it is the limit on the name that refuses it.
    EXPECT_EQ(platform_->activate_audio_client(u"render/" + std::u16string(300, u'x'), h),
              KO_E_INVALIDARG);
    // D800 is a high surrogate with no low one after it, so the name has no UTF-8 form to give to
    // ALSA.
    EXPECT_EQ(platform_->activate_audio_client(u"render/\xD800", h), KO_E_INVALIDARG);

    // Each case changes one property of a good format. For bad_block, two 16-bit channels need a
    // block of 4 bytes and the case says 2; for 24_bit the block is set to 3, so the sample size
    // alone is at fault.
    struct FormatCase
    {
        const char *name;
        ko_wave_format format;
    } cases[] = {
        {"24_bit", [] { ko_wave_format f = pcm_format(1); f.bits_per_sample = 24;
                        f.block_align = 3; return f; }()},
        {"float_tag", [] { ko_wave_format f = pcm_format(1); f.format_tag = 3; return f; }()},
        {"no_channels", [] { ko_wave_format f = pcm_format(1); f.channels = 0; return f; }()},
        {"bad_block", [] { ko_wave_format f = pcm_format(2); f.block_align = 2; return f; }()},
        {"rate_zero", pcm_format(1, 0)},
        {"rate_huge", pcm_format(1, 4000000)},
    };
    for (const FormatCase &fc : cases) {
        SCOPED_TRACE(fc.name);
        // A new client for each case, because a client that has been initialised with a good
        // format refuses another initialize whatever the format is.
        ASSERT_EQ(activate(u"render/nul", &c), KO_S_OK);
        EXPECT_EQ(c->initialize(0, 0, 0, fc.format), KO_AUDCLNT_E_UNSUPPORTED_FORMAT);
        /* Still open to a good format afterwards. */
        EXPECT_EQ(c->initialize(0, 0, 0, pcm_format(1)), KO_S_OK);
    }
}

// A refused text must give no platform from create and change nothing in replace_config. The two
// statuses tell a text ALSA cannot parse from one that is too big.
TEST_F(AlsaPlatformTest, ConfigurationTextsAlsaRefusesAreRefused)
{
    struct ConfigCase
    {
        const char *name;
        std::string text;
        pj_status_t status;
    } cases[] = {
        {"unbalanced", "pcm.a { type null\n", PJMEDIA_EAUD_SYSERR},
        {"too_long", "pcm.a { type null }\n" + std::string(300 * 1024, '#'), PJ_ETOOBIG},
    };
    for (const ConfigCase &cc : cases) {
        SCOPED_TRACE(cc.name);
        ko_platform_alsa_options o;
        o.config_text = cc.text;
        std::shared_ptr<ko_platform_alsa> p;
        EXPECT_EQ(ko_platform_alsa::create(o, &p), cc.status);
        EXPECT_FALSE(p);
    }
    make_platform("pcm.a { type null }\n");
    EXPECT_EQ(platform_->replace_config("pcm.a {"), PJMEDIA_EAUD_SYSERR);
    /* The old configuration stays. */
    std::shared_ptr<ko_platform_audio_client> c;
    // Opening a PCM of the first configuration shows that the failed replacement did not clear or
    // half replace it.
    EXPECT_EQ(activate(u"capture/a", &c), KO_S_OK);
}

/* --- lists ------------------------------------------------------------------------ */

struct Listed
{
    // A plain copy of a listed device in narrow strings, so that gtest can compare whole lists,
    // order included, and print them when they differ.
    std::string id;
    std::string name;
    bool is_default;
    bool operator==(const Listed &o) const
    {
        return id == o.id && name == o.name && is_default == o.is_default;
    }
};

// gtest uses this to print a list that does not match; without it a failure would show raw bytes.
std::ostream &operator<<(std::ostream &os, const Listed &l)
{
    return os << l.id << " '" << l.name << "'" << (l.is_default ? " default" : "");
}

// Makes the asynchronous listing synchronous: the callback fills r and result under the lock, and
// the wait takes the same lock, so both are complete when this returns.
std::vector<Listed> find_all(ko_platform *p, int device_class, ko_hresult *result)
{
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    std::vector<Listed> r;
    EXPECT_EQ(p->find_all_async(device_class,
                                [&](ko_hresult hr, const std::vector<ko_platform_device> &list) {
                                    std::lock_guard<std::mutex> g(lock);
                                    *result = hr;
                                    for (const ko_platform_device &d : list) {
                                        EXPECT_TRUE(d.is_enabled);
                                        std::string name;
                                        // Names can hold any text and are converted properly, with
                                        // a failed conversion reported; ids are ASCII here, so
                                        // narrow is enough for them.
                                        EXPECT_TRUE(ko_alsa_utf16_to_utf8(d.name, &name));
                                        r.push_back({narrow(d.id), name, d.is_default});
                                    }
                                    done = true;
                                    cv.notify_all();
                                }),
              KO_S_OK);
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(cv.wait_for(g, kBound, [&] { return done; }));
    return r;
}

// One rule to an entry. ioid limits mic and spk to one direction; both has no hint, so it is
// listed in both directions under its own name. The last three are absent from the expected lists:
// one is hidden, one takes an argument and one is merely another name for both.
const char kListConfig[] =
    "pcm.mic { type null hint { description \"Desk\nMicrophone\" ioid Input } }\n"
    "pcm.spk { type null hint { description \"Speaker\" ioid Output } }\n"
    "pcm.both { type null }\n"
    "pcm.hidden { type null hint { show off description \"Hidden\" } }\n"
    "pcm.takes_args { @args [ X ] @args.X { type string } type null }\n"
    "pcm.alias \"both\"\n";

struct ListCase
{
    const char *name;
    const char *extra;          /* appended to kListConfig */
    std::vector<Listed> capture;
    std::vector<Listed> render;
};

// The rows differ in how the default is found. Without a PCM called default, the first device of
// each direction is the default; with one, it takes that place whether or not it is itself listed.
const ListCase kListCases[] = {
    {"no_default_pcm", "",
     {{"capture/mic", "Desk, Microphone", true}, {"capture/both", "both", false}},
     {{"render/spk", "Speaker", true}, {"render/both", "both", false}}},
    /* "default" opens: it is the default wherever it is listed. */
    {"default_pcm_listed", "pcm.default { type null hint.description \"Default\" }\n",
     {{"capture/mic", "Desk, Microphone", false},
      {"capture/both", "both", false},
      {"capture/default", "Default", true}},
     {{"render/spk", "Speaker", false},
      {"render/both", "both", false},
      {"render/default", "Default", true}}},
    /* "default" opens but is no device of the list: it comes first. */
    {"default_pcm_unlisted", "pcm.default { type null hint.show off }\n",
     {{"capture/default", "Default", true},
      {"capture/mic", "Desk, Microphone", false},
      {"capture/both", "both", false}},
     {{"render/default", "Default", true},
      {"render/spk", "Speaker", false},
      {"render/both", "both", false}}},
};

class AlsaLists : public AlsaPlatformTest, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(AlsaLists, ListsEachDirectionWithItsDefault)
{
    const ListCase &lc = GetParam();
    make_platform(std::string(kListConfig) + lc.extra);
    ko_hresult hr = KO_E_FAIL;
    // The comparison covers order as well as content, so a default that is added or moved to the
    // wrong place fails here.
    EXPECT_EQ(find_all(platform_.get(), KO_DEVICE_CLASS_AUDIO_CAPTURE, &hr), lc.capture);
    EXPECT_EQ(hr, KO_S_OK);
    EXPECT_EQ(find_all(platform_.get(), KO_DEVICE_CLASS_AUDIO_RENDER, &hr), lc.render);
    EXPECT_EQ(hr, KO_S_OK);

    std::u16string id;
    ASSERT_EQ(platform_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_CAPTURE,
                                              KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id),
              KO_S_OK);
    // The single lookup must name the very device that the list marks. Each row of the table marks
    // one device per direction, so this comparison is made once for each list.
    for (const Listed &l : lc.capture) {
        if (l.is_default) {
            EXPECT_EQ(narrow(id), l.id);
        }
    }
    ASSERT_EQ(platform_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_RENDER,
                                              KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id),
              KO_S_OK);
    for (const Listed &l : lc.render) {
        if (l.is_default) {
            EXPECT_EQ(narrow(id), l.id);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Configs, AlsaLists, ::testing::ValuesIn(kListCases),
                         [](const auto &i) { return std::string(i.param.name); });

// Looks devices up by id in a configuration with an output only, which leaves the capture
// direction without any device and so without a default.
TEST_F(AlsaPlatformTest, LooksUpOneDeviceAndHasNoDefaultWithoutDevices)
{
    make_platform("pcm.spk { type null hint { description \"Speaker\" ioid Output } }\n");
    // A device that is not found still calls the handler, with an empty name. An unknown id, an
    // empty one and one with the wrong direction all give the same result.
    struct IdCase
    {
        const char16_t *id;
        ko_hresult result;
        const char *name;
    } cases[] = {
        {u"render/spk", KO_S_OK, "Speaker"},
        {u"capture/spk", KO_E_NOT_FOUND, ""},       /* output only */
        {u"render/nosuch", KO_E_NOT_FOUND, ""},
        {u"", KO_E_NOT_FOUND, ""},
    };
    for (const IdCase &ic : cases) {
        SCOPED_TRACE(narrow(ic.id));
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        ko_hresult got = KO_E_FAIL;
        std::string name;
        ASSERT_EQ(platform_->create_from_id_async(
                      ic.id,
                      [&](ko_hresult hr, const ko_platform_device &d) {
                          std::lock_guard<std::mutex> g(lock);
                          got = hr;
                          name = narrow(d.name);
                          done = true;
                          cv.notify_all();
                      }),
                  KO_S_OK);
        // Taken after the request is made, so the callback can get in first; done is then already
        // true and the wait returns at once.
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return done; }));
        EXPECT_EQ(got, ic.result);
        EXPECT_EQ(name, ic.name);
    }
    std::u16string id = u"left";
    EXPECT_EQ(platform_->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_CAPTURE,
                                              KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id),
              KO_E_NOT_FOUND);
    // A class that has no audio default is a bad argument, unlike the audio class above, which is
    // valid but has no device.
    EXPECT_EQ(platform_->get_default_audio_id(KO_DEVICE_CLASS_VIDEO_CAPTURE,
                                              KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id),
              KO_E_INVALIDARG);
    // Starts with an entry, so an empty list afterwards shows that the call cleared it.
    std::vector<pj_int32_t> effects = {1};
    EXPECT_EQ(platform_->get_audio_effects(u"render/spk", false,
                                           KO_AUDIO_CATEGORY_COMMUNICATIONS, &effects),
              KO_S_OK);
    EXPECT_TRUE(effects.empty());
}

// A name alone must not make a camera: video0 and video12 are well-formed node names but ordinary
// files, and the other three do not fit the pattern. The listing still succeeds and is empty.
TEST_F(AlsaPlatformTest, CamerasAreOnlyNodesThatCaptureVideo)
{
    /* Files named like nodes but no V4L2 devices, and names that are not
     * nodes at all. */
    for (const char *n : {"video0", "video12", "videox", "video", "video1234"}) {
        std::ofstream f(dir_ + "/" + n);
        f << "x";
    }
    make_platform("pcm.nul { type null }\n");
    ko_hresult hr = KO_E_FAIL;
    EXPECT_TRUE(find_all(platform_.get(), KO_DEVICE_CLASS_VIDEO_CAPTURE, &hr).empty());
    EXPECT_EQ(hr, KO_S_OK);
    // A class that is not known is refused by the return value of the call, so there is no
    // callback to wait for.
    EXPECT_EQ(platform_->find_all_async(0, [](ko_hresult, const std::vector<ko_platform_device> &) {
    }), KO_E_INVALIDARG);
}

// The cut is made at 256 bytes of UTF-8. Of 300 two-byte characters, 600 bytes in all, 128 fit;
// and 255 letters followed by a three-byte character leave room for one byte of it, so the
// character is dropped.
TEST_F(AlsaPlatformTest, DescriptionsAreCutAtACharacterAndCleanedOfControls)
{
    /* 300 two-byte characters: cut to the 128 that fit whole; a tab and a
     * bell go, newlines become separators. */
    std::string longname;
    for (int i = 0; i < 300; ++i)
        longname += "\xC3\xA9";
    make_platform("pcm.long { type null hint { ioid Output description \"" + longname +
                  "\" } }\n"
                  "pcm.ctl { type null hint { ioid Output description \"a\tb\x07\nc\" } }\n"
                  "pcm.split { type null hint { ioid Output description \"" +
                  std::string(255, 'a') + "\xE2\x82\xAC\" } }\n");
    ko_hresult hr = KO_E_FAIL;
    std::vector<Listed> render = find_all(platform_.get(), KO_DEVICE_CLASS_AUDIO_RENDER, &hr);
    ASSERT_EQ(render.size(), 3u);
    /* The cut falls inside the last character, which goes whole. */
    EXPECT_EQ(render[2].name, std::string(255, 'a'));
    std::u16string name;
    // Converted to UTF-16 so that characters are counted and not bytes: the 256 bytes must come
    // back as 128 whole characters.
    ASSERT_TRUE(ko_alsa_utf8_to_utf16(render[0].name, &name));
    EXPECT_EQ(name, std::u16string(128, u'\u00E9'));
    // From a, tab, b, bell, newline, c: the tab and the bell vanish and the newline turns into a
    // comma and a space.
    EXPECT_EQ(render[1].name, "ab, c");
}

TEST(AlsaText, Utf8ToUtf16TakesOnlyWellFormedText)
{
    // The refused cases are easy to let through by mistake. C0 AF and E0 80 AF are long forms of
    // the slash, ED A0 80 encodes the surrogate D800, and F4 90 80 80 would be 110000, one past
    // the last code point. The accepted four-byte character becomes a surrogate pair, so it tests
    // more than single units.
    struct Case
    {
        const char *name;
        std::string utf8;
        bool ok;
        std::u16string utf16;
    } cases[] = {
        {"ascii", "hw:CARD=PCH,DEV=0", true, u"hw:CARD=PCH,DEV=0"},
        {"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", true,
         u"\u00E9\u20AC\U0001F3A4"},
        {"empty", "", true, u""},
        {"overlong_slash", "\xC0\xAF", false, u""},
        {"overlong_three", "\xE0\x80\xAF", false, u""},
        {"surrogate_encoded", "\xED\xA0\x80", false, u""},
        {"past_last_plane", "\xF4\x90\x80\x80", false, u""},
        {"cut_sequence", "ab\xE2\x82", false, u""},
        {"lone_continuation", "a\x80", false, u""},
        {"bad_continuation", "\xC3\x41", false, u""},
        {"five_byte_lead", "\xF8\x88\x80\x80\x80", false, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand to show that a failed conversion leaves the output as it was, with no
        // partial text in it; cut_sequence would otherwise leave ab behind.
        std::u16string out = u"untouched";
        EXPECT_EQ(ko_alsa_utf8_to_utf16(c.utf8, &out), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out, u"untouched");
            continue;
        }
        EXPECT_EQ(out, c.utf16);
        std::string back;
        // Going back must give the same bytes, which checks the reverse conversion with the same
        // table, surrogate pair included.
        ASSERT_TRUE(ko_alsa_utf16_to_utf8(out, &back));
        EXPECT_EQ(back, c.utf8);
    }
    std::string out;
    EXPECT_FALSE(ko_alsa_utf16_to_utf8(u"a\xD800", &out));          /* lone high half */
    // A low half with nothing before it, where the line above has a high half with nothing after
    // it.
    EXPECT_FALSE(ko_alsa_utf16_to_utf8(std::u16string(1, u'\xDC00'), &out));
}

/* --- watchers ----------------------------------------------------------------------- */

TEST_F(AlsaPlatformTest, WatcherReportsPresentDevicesThenRelistsOnSoundDirChanges)
{
    const std::string a = "pcm.a { type null hint.ioid Output }\n";
    const std::string b = "pcm.b { type null hint.ioid Output }\n";
    const std::string def = "pcm.default { type null hint.show off }\n";
    // default is hidden from the list but can be opened, so it is put first, as in the
    // default_pcm_unlisted case, and is the default at the start.
    make_platform(a + def);
    std::shared_ptr<ko_platform_device_watcher> w;
    ASSERT_EQ(platform_->create_watcher(KO_DEVICE_CLASS_AUDIO_RENDER, &w), KO_S_OK);
    WatchLog log;
    // Indexed by the event kind, so the kinds from KO_WATCHER_ADDED to
    // KO_WATCHER_ENUMERATION_COMPLETED have to lie within 0 to 3.
    pj_int64_t tokens[4];
    for (int kind = KO_WATCHER_ADDED; kind <= KO_WATCHER_ENUMERATION_COMPLETED; ++kind) {
        ASSERT_EQ(w->add_handler(kind,
                                 [&log, kind](int k, ko_hresult hr, const std::u16string &id) {
                                     EXPECT_EQ(k, kind);
                                     EXPECT_EQ(hr, KO_S_OK);
                                     log.add(k, id);
                                 },
                                 &tokens[kind]),
                  KO_S_OK);
    }
    WatchLog defaults;
    pj_int64_t default_token = 0;
    ASSERT_EQ(platform_->add_default_changed_handler(
                  KO_DEVICE_CLASS_AUDIO_RENDER, KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS,
                  [&](ko_hresult hr, const std::u16string &id) {
                      // Reduced to 0 for success and 1 for failure, so the expected lists below
                      // also check that a default was found.
                      defaults.add(KO_SUCCEEDED(hr) ? 0 : 1, id);
                  },
                  &default_token),
              KO_S_OK);
    ASSERT_EQ(w->start(), KO_S_OK);
    EXPECT_EQ(w->start(), KO_E_ILLEGAL_METHOD_CALL);
    ASSERT_TRUE(log.wait_count(3));
    using E = std::vector<std::pair<int, std::u16string>>;
    // The devices present come first, in list order, and the completion event with an empty id
    // ends them.
    EXPECT_EQ(log.take(), (E{{KO_WATCHER_ADDED, u"render/default"},
                             {KO_WATCHER_ADDED, u"render/a"},
                             {KO_WATCHER_ENUMERATION_COMPLETED, u""}}));

    /* The sound directory appears with a node: b is new, and default is
     * gone, which moves the default to a. */
    ASSERT_EQ(platform_->replace_config(a + b), PJ_SUCCESS);
    ASSERT_EQ(mkdir((dir_ + "/snd").c_str(), 0755), 0);
    ASSERT_TRUE(log.wait_count(3));
    // Removals are reported first, then changes, then additions. a has the same id and name as
    // before and counts as updated because it has become the default.
    EXPECT_EQ(log.take(), (E{{KO_WATCHER_REMOVED, u"render/default"},
                             {KO_WATCHER_UPDATED, u"render/a"},
                             {KO_WATCHER_ADDED, u"render/b"}}));
    ASSERT_TRUE(defaults.wait_count(1));
    EXPECT_EQ(defaults.take(), (E{{0, u"render/a"}}));

    /* A node inside it goes: so does a. */
    ASSERT_EQ(platform_->replace_config(b), PJ_SUCCESS);
    {
        // Creating the file is the change that is noticed; nothing is written to it. It also shows
        // that the directory itself is being watched now, though it did not exist when the watcher
        // started.
        std::ofstream f(dir_ + "/snd/pcmC0D0p");
    }
    ASSERT_TRUE(log.wait_count(2));
    EXPECT_EQ(log.take(), (E{{KO_WATCHER_REMOVED, u"render/a"},
                             {KO_WATCHER_UPDATED, u"render/b"}}));
    ASSERT_TRUE(defaults.wait_count(1));
    EXPECT_EQ(defaults.take(), (E{{0, u"render/b"}}));

    /* Stopped, removed: silence. A change that lists nothing new reports
     * nothing either way, so a later start shows the state afresh. */
    ASSERT_EQ(platform_->remove_default_changed_handler(default_token), KO_S_OK);
    EXPECT_EQ(platform_->remove_default_changed_handler(default_token), KO_E_NOT_FOUND);
    ASSERT_EQ(w->stop(), KO_S_OK);
    // Swaps b for a while the watcher is stopped, then touches the directory. Had the stopped
    // watcher kept listening or kept its old list, b would be reported as removed after the
    // restart.
    ASSERT_EQ(platform_->replace_config(a), PJ_SUCCESS);
    ASSERT_EQ(unlink((dir_ + "/snd/pcmC0D0p").c_str()), 0);
    ASSERT_EQ(w->start(), KO_S_OK);
    ASSERT_TRUE(log.wait_count(2));
    EXPECT_EQ(log.take(), (E{{KO_WATCHER_ADDED, u"render/a"},
                             {KO_WATCHER_ENUMERATION_COMPLETED, u""}}));
    // The default did move from b to a, but the handler had been removed before that, so it must
    // not have heard of it.
    EXPECT_TRUE(defaults.take().empty());
    for (pj_int64_t t : tokens)
        EXPECT_EQ(w->remove_handler(t), KO_S_OK);
}

// Once remove_handler has returned, the caller may free what the handler uses. The test holds a
// handler in mid-call, removes it from another thread and checks that the removal returned only
// after the call had ended.
TEST_F(AlsaPlatformTest, RemovingAHandlerWaitsForItsRunningCall)
{
    make_platform("pcm.a { type null }\n");
    std::shared_ptr<ko_platform_device_watcher> w;
    ASSERT_EQ(platform_->create_watcher(KO_DEVICE_CLASS_AUDIO_CAPTURE, &w), KO_S_OK);
    std::mutex lock;
    std::condition_variable cv;
    bool inside = false, release = false;
    std::atomic<bool> returned{false};
    pj_int64_t token = 0, self_token = 0;
    ASSERT_EQ(w->add_handler(KO_WATCHER_ADDED,
                             [&](int, ko_hresult, const std::u16string &) {
                                 std::unique_lock<std::mutex> g(lock);
                                 inside = true;
                                 cv.notify_all();
                                 cv.wait(g, [&] { return release; });
                                 // Unlocks and yields before setting returned, which widens the
                                 // gap in which a removal that did not wait would come back and
                                 // read false.
                                 g.unlock();
                                 std::this_thread::yield();
                                 returned = true;
                             },
                             &token),
              KO_S_OK);
    /* A handler removing itself does not wait for itself. */
    ko_platform_device_watcher *wp = w.get();
    ASSERT_EQ(w->add_handler(KO_WATCHER_ENUMERATION_COMPLETED,
                             [&self_token, wp](int, ko_hresult, const std::u16string &) {
                                 EXPECT_EQ(wp->remove_handler(self_token), KO_S_OK);
                                 EXPECT_EQ(wp->stop(), KO_S_OK);
                             },
                             &self_token),
              KO_S_OK);
    ASSERT_EQ(w->start(), KO_S_OK);
    {
        // Makes sure the handler is running before the removal begins. Removed any earlier, it
        // might not run at all and returned would stay false.
        std::unique_lock<std::mutex> g(lock);
        ASSERT_TRUE(cv.wait_for(g, kBound, [&] { return inside; }));
    }
    std::thread remover([&] {
        EXPECT_EQ(w->remove_handler(token), KO_S_OK);
        EXPECT_TRUE(returned.load());
    });
    {
        std::lock_guard<std::mutex> g(lock);
        release = true;
        cv.notify_all();
    }
    remover.join();
    // The handlers refer to the lock, the condition variable and the flags, which are declared
    // after w and so are destroyed before it. Dropping the watcher here ends it while they still
    // exist.
    w.reset();
}

// Uses the machine's own configuration instead of a test's, so the expectations are relations that
// hold whatever is listed, and not fixed names.
TEST_F(AlsaPlatformTest, MachineConfigurationWorksWithoutSoundDevices)
{
    /* Whatever the machine has (in CI: no card, no /dev/snd) listing and
     * watching succeed, and the default is one of the listed devices. */
    std::shared_ptr<ko_platform> p;
    ASSERT_EQ(ko_platform_alsa_create(&p), PJ_SUCCESS);
    ko_hresult hr = KO_E_FAIL;
    std::vector<Listed> render = find_all(p.get(), KO_DEVICE_CLASS_AUDIO_RENDER, &hr);
    EXPECT_EQ(hr, KO_S_OK);
    std::u16string id;
    hr = p->get_default_audio_id(KO_DEVICE_CLASS_AUDIO_RENDER,
                                 KO_AUDIO_DEVICE_ROLE_COMMUNICATIONS, &id);
    if (render.empty()) {
        EXPECT_EQ(hr, KO_E_NOT_FOUND);
    } else {
        ASSERT_EQ(hr, KO_S_OK);
        size_t defaults = 0;
        // Counts devices that are both marked as default and named by the lookup. Exactly one
        // means that the two ways of asking agree.
        for (const Listed &l : render)
            defaults += l.is_default && l.id == narrow(id);
        EXPECT_EQ(defaults, 1u);
    }
    std::shared_ptr<ko_platform_device_watcher> w;
    ASSERT_EQ(p->create_watcher(KO_DEVICE_CLASS_AUDIO_CAPTURE, &w), KO_S_OK);
    WatchLog log;
    pj_int64_t token;
    ASSERT_EQ(w->add_handler(KO_WATCHER_ENUMERATION_COMPLETED,
                             [&](int k, ko_hresult, const std::u16string &i) { log.add(k, i); },
                             &token),
              KO_S_OK);
    ASSERT_EQ(w->start(), KO_S_OK);
    EXPECT_TRUE(log.wait_count(1));
    // Dropped by hand because log is declared after w and would otherwise be destroyed first,
    // while a handler could still write to it.
    w.reset();
    p.reset();
}

/* --- events, waits, threads --------------------------------------------------------- */

TEST_F(AlsaPlatformTest, WaitsTakeTheLowestSignalledEventAndResetOnlyAutoOnes)
{
    make_platform("pcm.nul { type null }\n");
    std::shared_ptr<ko_platform_event> autos, manual;
    ASSERT_EQ(platform_->create_event(false, false, &autos), KO_S_OK);
    ASSERT_EQ(platform_->create_event(true, true, &manual), KO_S_OK);
    // The order in the array is the priority: when both events are set, autos at index 0 is the
    // one reported.
    ko_platform_event *both[2] = {autos.get(), manual.get()};
    EXPECT_EQ(platform_->wait_any(both, 2, 0), 1);
    EXPECT_EQ(platform_->wait_any(both, 2, 0), 1);      /* manual stays set */
    ASSERT_EQ(autos->set(), KO_S_OK);
    ASSERT_EQ(autos->set(), KO_S_OK);                   /* twice is once */
    // Two sets leave one signal: this wait takes it and clears the event, so the next wait falls
    // through to the manual one at index 1.
    EXPECT_EQ(platform_->wait_any(both, 2, 0), 0);
    EXPECT_EQ(platform_->wait_any(both, 2, 0), 1);
    ASSERT_EQ(manual->reset(), KO_S_OK);
    EXPECT_EQ(platform_->wait_any(both, 2, 0), KO_WAIT_TIMEOUT);

    /* Set from another thread while waiting without a limit. */
    std::thread setter([&] { autos->set(); });
    EXPECT_EQ(platform_->wait_any(both, 2, KO_WAIT_INFINITE), 0);
    setter.join();

    // Waits that cannot be valid fail instead of timing out: no events, no array, or one more than
    // KO_WAIT_MAX_EVENTS. The array for the last one is filled with a usable event, so its length
    // is the only reason.
    EXPECT_EQ(platform_->wait_any(both, 0, 0), KO_WAIT_FAILED);
    EXPECT_EQ(platform_->wait_any(nullptr, 1, 0), KO_WAIT_FAILED);
    ko_platform_event *many[KO_WAIT_MAX_EVENTS + 1];
    for (auto &e : many)
        e = autos.get();
    EXPECT_EQ(platform_->wait_any(many, KO_WAIT_MAX_EVENTS + 1, 0), KO_WAIT_FAILED);

    /* An event the platform did not make cannot be waited for. */
    struct Foreign : ko_platform_event
    {
        ko_hresult set() override { return KO_S_OK; }
        ko_hresult reset() override { return KO_S_OK; }
    } foreign;
    ko_platform_event *mixed[2] = {autos.get(), &foreign};
    EXPECT_EQ(platform_->wait_any(mixed, 2, 0), KO_WAIT_FAILED);

    pj_uint64_t t0 = platform_->now_us();
    // Not less, and not strictly greater, because two readings can fall within the same
    // microsecond.
    EXPECT_GE(platform_->now_us(), t0);
}

// A thread that joined itself would wait for its own end for ever, so it must get an error
// instead. Joining from outside may be repeated, and the body has still run only once.
TEST_F(AlsaPlatformTest, ThreadRunsOnceAndCannotJoinItself)
{
    make_platform("pcm.nul { type null }\n");
    std::unique_ptr<ko_platform_thread> t;
    std::atomic<int> runs{0};
    std::atomic<ko_hresult> self_join{KO_S_OK};
    ko_platform_thread *raw = nullptr;
    std::shared_ptr<ko_platform_event> ready;
    ASSERT_EQ(platform_->create_event(true, false, &ready), KO_S_OK);
    ASSERT_EQ(platform_->create_thread(
                  [&] {
                      ko_platform_event *e = ready.get();
                      // raw is assigned after create_thread has returned, possibly after the
                      // thread has begun. Waiting for ready keeps the body from reading it too
                      // early.
                      platform_->wait_any(&e, 1, KO_WAIT_INFINITE);
                      self_join = raw->join();
                      ++runs;
                  },
                  &t),
              KO_S_OK);
    raw = t.get();
    ready->set();
    EXPECT_EQ(t->join(), KO_S_OK);
    EXPECT_EQ(t->join(), KO_S_OK);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(self_join.load(), KO_E_ILLEGAL_METHOD_CALL);
    EXPECT_EQ(platform_->create_thread(nullptr, &t), KO_E_POINTER);
}

} // namespace

/* --- xruns, on a PCM the test runs itself ------------------------------------------ */

namespace {

/* An I/O plugin whose hardware position moves only when the test says,
 * and which reports an xrun on command. Capture data is a ramp; playback
 * data is kept. */
class ScriptedPcm
{
public:
    // Registers this object as an ALSA I/O plugin and limits the PCM to what the callbacks can
    // handle. Failure is kept in ok_ for the test to assert, as a constructor has no result to
    // return.
    explicit ScriptedPcm(snd_pcm_stream_t stream)
    {
        // ALSA keeps a pointer to this table, so it must outlive the constructor. Being static, it
        // is shared by all instances, and private_data leads each callback back to its own object.
        static const snd_pcm_ioplug_callback_t cb = [] {
            snd_pcm_ioplug_callback_t c = {};
            c.start = [](snd_pcm_ioplug_t *io) { return self(io)->on_start(); };
            c.stop = [](snd_pcm_ioplug_t *) { return 0; };
            c.pointer = [](snd_pcm_ioplug_t *io) { return self(io)->on_pointer(); };
            c.transfer = [](snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                            snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
                return self(io)->on_transfer(areas, offset, size);
            };
            c.prepare = [](snd_pcm_ioplug_t *io) { return self(io)->on_prepare(); };
            return c;
        }();
        // A counter of 1 makes the descriptor readable, and it is writable too as the counter is
        // far from its limit. Nothing reads it, so polls for capture and for playback both succeed
        // from here on.
        poll_fd_ = eventfd(1, EFD_CLOEXEC);     /* always ready: the test paces */
        io_.version = SND_PCM_IOPLUG_VERSION;
        io_.name = "scripted";
        io_.callback = &cb;
        io_.private_data = this;
        io_.poll_fd = poll_fd_;
        io_.poll_events = stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
        ok_ = snd_pcm_ioplug_create(&io_, "scripted", stream, SND_PCM_NONBLOCK) == 0;
        if (!ok_)
            return;
        // Interleaved, 16-bit, mono and exactly kRate: with no other choice to negotiate,
        // on_transfer can treat the memory as a plain run of samples. The period limits of 64
        // bytes to 64 KiB are 32 to 32768 frames.
        unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
        unsigned format[] = {SND_PCM_FORMAT_S16_LE};
        ok_ = snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_ACCESS, 1, access) == 0 &&
              snd_pcm_ioplug_set_param_list(&io_, SND_PCM_IOPLUG_HW_FORMAT, 1, format) == 0 &&
              snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1) == 0 &&
              snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_RATE, kRate, kRate) == 0 &&
              snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                              64 * 1024) == 0 &&
              snd_pcm_ioplug_set_param_minmax(&io_, SND_PCM_IOPLUG_HW_PERIODS, 2, 64) == 0;
    }
    // Closes only the descriptor, since the PCM belongs to the client. The client therefore has to
    // be gone first, as the PCM still refers to this object and its descriptor.
    ~ScriptedPcm() { close(poll_fd_); }
    bool ok() const { return ok_; }
    /* Handed to a client, which closes it. */
    snd_pcm_t *pcm() { return io_.pcm; }

    /* The hardware moves by frames; the next pointer read is an xrun. */
    void advance(snd_pcm_uframes_t frames) { pos_ += frames; }
    // Arms a single xrun: on_pointer clears the flag when it reports it, so the recovery that
    // follows finds a healthy stream.
    void xrun() { xrun_ = true; }
    int starts() const { return starts_; }
    const std::vector<pj_int16_t> &played() const { return played_; }

private:
    static ScriptedPcm *self(snd_pcm_ioplug_t *io)
    {
        return static_cast<ScriptedPcm *>(io->private_data);
    }
    int on_start()
    {
        ++starts_;
        return 0;
    }
    int on_prepare()
    {
        // Prepare puts the hardware position back to the start of the buffer, but leaves next_
        // alone, so capture data runs on across a recovery.
        pos_ = 0;
        return 0;
    }
    snd_pcm_sframes_t on_pointer()
    {
        if (xrun_) {
            xrun_ = false;
            return -EPIPE;
        }
        // pos_ counts frames since prepare, while ALSA wants a place within the buffer: with a
        // buffer of 640, a pos_ of 700 is reported as 60.
        return (snd_pcm_sframes_t)(pos_ % io_.buffer_size);
    }
    snd_pcm_sframes_t on_transfer(const snd_pcm_channel_area_t *areas,
                                  snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
    {
        // Channel areas are described in bits. For mono 16-bit data the step is 16, so an offset
        // of 10 frames is 160 bits or 20 bytes past the start.
        pj_int16_t *p = reinterpret_cast<pj_int16_t *>(
            static_cast<char *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8);
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            if (io_.stream == SND_PCM_STREAM_CAPTURE)
                p[i] = ramp(next_++);
            else
                played_.push_back(p[i]);
        }
        return (snd_pcm_sframes_t)size;
    }

    snd_pcm_ioplug_t io_ = {};
    int poll_fd_ = -1;
    bool ok_ = false;
    bool xrun_ = false;
    snd_pcm_uframes_t pos_ = 0;
    pj_uint32_t next_ = 0;
    int starts_ = 0;
    std::vector<pj_int16_t> played_;
};

class AlsaXrun : public ko_test::EngineTest
{
protected:
    // Hands the scripted PCM to a client and brings it to a started state with its event set. From
    // then on the client owns the PCM, and the plugin object serves to move the hardware and to
    // look at what happened.
    void open(bool capture)
    {
        pcm_.reset(new ScriptedPcm(capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK));
        ASSERT_TRUE(pcm_->ok());
        ASSERT_EQ(ko_alsa_client_over(pcm_->pcm(), capture, &client_), KO_S_OK);
        ASSERT_EQ(client_->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, pcm_format(1)),
                  KO_S_OK);
        ASSERT_EQ(ko_alsa_event::create(false, false, &event_), KO_S_OK);
        ASSERT_EQ(client_->set_event_handle(event_), KO_S_OK);
        ASSERT_EQ(client_->get_buffer_size(&buffer_), KO_S_OK);
        ASSERT_EQ(client_->start(), KO_S_OK);
    }
    void TearDown() override
    {
        client_.reset();    /* closes the PCM before the plugin goes */
        pcm_.reset();
        EngineTest::TearDown();
    }
    std::unique_ptr<ScriptedPcm> pcm_;
    std::shared_ptr<ko_platform_audio_client> client_;
    std::shared_ptr<ko_platform_event> event_;
    pj_uint32_t buffer_ = 0;
};

// Runs a table of steps over one stream: data, nothing, an xrun, data after it, and more data. The
// discontinuity flag must appear on the first packet after the xrun and be gone on the one after
// that.
TEST_F(AlsaXrun, CaptureRecoversRunsOnAndFlagsTheNextPacketOnly)
{
    open(true);
    ScriptedPcm &pcm = *pcm_;
    std::shared_ptr<ko_platform_capture_client> cc;
    ASSERT_EQ(client_->get_capture_client(&cc), KO_S_OK);
    const pj_uint32_t period = kRate / 100;

    pj_uint8_t *data = nullptr;
    // next counts the samples received so far and so is the ramp index at which the following
    // packet has to begin.
    pj_uint32_t n = 0, flags = 0, next = 0;
    struct Step
    {
        const char *name;
        bool xrun;
        pj_uint32_t advance;
        ko_hresult result;
        pj_uint32_t flags;
    } steps[] = {
        {"first_packet", false, period, KO_S_OK, 0},
        {"nothing_yet", false, 0, KO_AUDCLNT_S_BUFFER_EMPTY, 0},
        {"xrun_recovered", true, 0, KO_AUDCLNT_S_BUFFER_EMPTY, 0},
        {"after_xrun", false, period, KO_S_OK, KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY},
        {"flag_once", false, period, KO_S_OK, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.xrun)
            pcm.xrun();
        pcm.advance(s.advance);
        ko_platform_event *ev = event_.get();
        // Succeeds even in steps without data, because the plugin's descriptor is always ready.
        // get_buffer has to find out for itself that there is nothing to read.
        EXPECT_EQ(ko_alsa_wait_any(&ev, 1, 0), 0);
        ASSERT_EQ(cc->get_buffer(&data, &n, &flags), s.result);
        /* Running again as soon as the xrun is recovered, before any read
         * (a read may start some PCMs on its own, hardware does not). */
        EXPECT_EQ(snd_pcm_state(pcm.pcm()), SND_PCM_STATE_RUNNING);
        if (s.result != KO_S_OK)
            continue;
        ASSERT_EQ(n, period);
        EXPECT_EQ(flags, s.flags);
        /* The samples run on across the xrun (the ramp never restarts). */
        EXPECT_EQ(reinterpret_cast<pj_int16_t *>(data)[0], ramp(next));
        next += n;
        ASSERT_EQ(cc->release_buffer(n), KO_S_OK);
    }
    EXPECT_EQ(pcm.starts(), 2);     /* start, and again after the recovery */
}

// Playback needs data before it can run, so starts are counted around the writes: none after start
// alone, one after the first write, and one more with the first write after the xrun.
TEST_F(AlsaXrun, RenderRecoversAndStartsAgainWithItsNextWrite)
{
    open(false);
    ScriptedPcm &pcm = *pcm_;
    std::shared_ptr<ko_platform_render_client> rc;
    ASSERT_EQ(client_->get_render_client(&rc), KO_S_OK);
    const pj_uint32_t period = kRate / 100;
    EXPECT_EQ(pcm.starts(), 0);     /* empty: it starts with the first write */
    pj_uint8_t *none = nullptr;
    ASSERT_EQ(rc->get_buffer(0, &none), KO_S_OK);
    ASSERT_EQ(rc->release_buffer(0, 0), KO_S_OK);
    EXPECT_EQ(pcm.starts(), 0);     /* nor with a write of nothing */

    pj_uint32_t written = 0;
    // Writes the next stretch of one continuous ramp, with written as its running index. It does
    // not wait for room, so the test has to keep within the buffer.
    auto write = [&](pj_uint32_t frames) {
        pj_uint8_t *data = nullptr;
        ASSERT_EQ(rc->get_buffer(frames, &data), KO_S_OK);
        for (pj_uint32_t i = 0; i < frames; ++i)
            reinterpret_cast<pj_int16_t *>(data)[i] = ramp(written + i);
        ASSERT_EQ(rc->release_buffer(frames, 0), KO_S_OK);
        written += frames;
    };
    write(period);
    EXPECT_EQ(pcm.starts(), 1);
    pj_uint32_t padding = 0;
    ASSERT_EQ(client_->get_current_padding(&padding), KO_S_OK);
    // The padding is what was written less what the hardware has taken: 160 now, and 0 once the
    // position has advanced by a period.
    EXPECT_EQ(padding, period);
    pcm.advance(period);
    ASSERT_EQ(client_->get_current_padding(&padding), KO_S_OK);
    EXPECT_EQ(padding, 0u);

    /* The xrun empties the buffer; the next write starts it again. */
    pcm.xrun();
    ASSERT_EQ(client_->get_current_padding(&padding), KO_S_OK);
    EXPECT_EQ(padding, 0u);
    write(period);
    EXPECT_EQ(pcm.starts(), 2);
    ASSERT_EQ(client_->get_current_padding(&padding), KO_S_OK);
    EXPECT_EQ(padding, period);
    ASSERT_EQ(client_->stop(), KO_S_OK);

    // Two writes of 160 frames make 320 samples. Comparing the whole vector shows that both
    // reached the plugin in order and that the recovery neither dropped a sample nor sent one
    // again.
    std::vector<pj_int16_t> want(written);
    for (pj_uint32_t i = 0; i < written; ++i)
        want[i] = ramp(i);
    EXPECT_EQ(pcm.played(), want);
}

} // namespace
