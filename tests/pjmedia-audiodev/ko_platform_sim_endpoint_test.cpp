/* The simulated platform's endpoints: activation, the audio client's
 * halves, periods on the virtual clock, faults. */
#include "ko_test.h"

#include <pjmedia-audiodev/ko_platform_sim.h>
#include <pjmedia-audiodev/ko_wav_file.h>

#include <pj/errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Builds the format the tests ask for, deriving the dependent fields so that they agree: 48000 Hz,
// 2 channels, 16 bits gives a block_align of 4 and 192000 bytes per second. Nothing is checked
// here. ClientRefusesWhatItCannotDo relies on that to make formats with 0 channels or 24 bits.
ko_wave_format pcm(unsigned rate, unsigned channels, unsigned bits = 16)
{
    ko_wave_format f{};
    f.format_tag = KO_WAVE_FORMAT_PCM;
    f.channels = (pj_uint16_t)channels;
    f.samples_per_sec = rate;
    f.bits_per_sample = (pj_uint16_t)bits;
    f.block_align = (pj_uint16_t)(channels * bits / 8);
    f.avg_bytes_per_sec = rate * f.block_align;
    return f;
}

/* Keeps what activation told it and signals a platform event. */
struct Activation : ko_platform_activation_handler
{
    // Stores the outcome under the lock and signals done after leaving it, so a woken waiter finds
    // result and client complete and mu free. Without an event the outcome is still stored.
    void activate_completed(ko_hresult r,
                            const std::shared_ptr<ko_platform_audio_client> &c) override
    {
        {
            std::lock_guard<std::mutex> lk(mu);
            result = r;
            client = c;
            ++calls;
        }
        if (done)
            done->set();
    }
    std::mutex mu;
    // Starts at a value other than KO_S_OK, so an activation that has not completed cannot pass
    // for a successful one.
    ko_hresult result = 1;
    std::shared_ptr<ko_platform_audio_client> client;
    // Counts completions, which lets a test tell "never called" from "called with a failure";
    // client is null in both.
    int calls = 0;
    // Must be in place before the activation is requested, or a quick completion would go
    // unsignalled.
    std::shared_ptr<ko_platform_event> done;
};

/* A ramp that tells every sample apart. */
std::vector<pj_int16_t> ramp(size_t n)
{
    std::vector<pj_int16_t> v(n);
    // The cast wraps at 16 bits. Because 7 is odd, no value repeats within 65536 consecutive
    // samples, so a lost, doubled or shifted packet shows up in a comparison. The sequence starts
    // 1, 8, 15.
    for (size_t i = 0; i < n; ++i)
        v[i] = (pj_int16_t)(i * 7 + 1);
    return v;
}

class KoPlatformSimEndpoint : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim_));
        // The test thread joins the virtual clock's platform before any helper waits on it or runs
        // time.
        ASSERT_EQ(PJ_SUCCESS, sim_->attach_thread());
        // Supplies sim-mic and sim-speaker, the endpoints the tests address by name.
        ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(sim_.get()));
    }
    void TearDown() override
    {
        // The fixture lets go of the platform while the engine set up by the base class is still
        // there. A test may already have reset sim_; a second reset does nothing.
        sim_.reset();
        EngineTest::TearDown();
    }

    std::shared_ptr<ko_platform_event> event()
    {
        std::shared_ptr<ko_platform_event> ev;
        EXPECT_EQ(KO_S_OK, sim_->create_event(false, false, &ev));
        return ev;
    }

    /* Activation as the drivers make it, with a bounded wait. */
    std::shared_ptr<Activation> activate(const std::u16string &id)
    {
        auto a = std::make_shared<Activation>();
        // Set before the request, so the completion has an event to signal however early it comes.
        a->done = event();
        EXPECT_EQ(KO_S_OK, sim_->activate_audio_client(id, a));
        ko_platform_event *evs[] = {a->done.get()};
        // The result of the wait is dropped on purpose: a handler that was never called comes back
        // with calls at 0 and no client, and the caller judges that. The bound is 2000 ms of
        // virtual time, which ActivationFailsOrNeverCompletes measures as exactly 2000000 us.
        sim_->wait_any(evs, 1, 2000);
        return a;
    }

    /* An initialised client with its event, or null. */
    std::shared_ptr<ko_platform_audio_client> client(const std::u16string &id,
                                                     const ko_wave_format &f,
                                                     std::shared_ptr<ko_platform_event> *ev)
    {
        std::shared_ptr<Activation> a = activate(id);
        EXPECT_EQ(KO_S_OK, a->result);
        // The expectations here do not end the helper, so a missing client has to be caught before
        // it is used. Callers assert on the returned pointer for the same reason.
        if (!a->client)
            return nullptr;
        // Initialisation comes first, then the event, then the caller's start(), so the first
        // period already has an event to signal.
        EXPECT_EQ(KO_S_OK, a->client->initialize(KO_AUDCLNT_DRIVER_STREAMFLAGS, 0, 0, f));
        *ev = event();
        EXPECT_EQ(KO_S_OK, a->client->set_event_handle(*ev));
        return a->client;
    }

    /* A thread that moves every capture packet into the render buffer,
     * as a driver pair does, until quit. */
    std::unique_ptr<ko_platform_thread> move_packets(
        const std::shared_ptr<ko_platform_event> &cap_ev,
        const std::shared_ptr<ko_platform_capture_client> &cc,
        const std::shared_ptr<ko_platform_render_client> &rc, unsigned channels,
        std::atomic<bool> *quit)
    {
        // The lambda holds its own references to the event and both clients, but just a pointer to
        // quit. The caller must therefore keep quit alive until it has joined the thread.
        std::unique_ptr<ko_platform_thread> t;
        EXPECT_EQ(KO_S_OK, sim_->create_thread(
                               [this, cap_ev, cc, rc, channels, quit]() {
                                   ko_platform_event *evs[] = {cap_ev.get()};
                                   while (!*quit) {
                                       // Index 0 means the capture event was signalled. The 500 ms
                                       // bound brings the loop back to look at quit once capture
                                       // has stopped and no more events come.
                                       if (sim_->wait_any(evs, 1, 500) != 0)
                                           continue;
                                       pj_uint8_t *in, *out;
                                       pj_uint32_t frames, flags;
                                       // Drains the queue until get_buffer reports something other
                                       // than KO_S_OK, since one wake-up may stand for more than
                                       // one packet. Each packet is released before the next is
                                       // claimed, because a second claim on top of an open one is
                                       // refused.
                                       while (cc->get_buffer(&in, &frames, &flags) == KO_S_OK) {
                                           // A failed assertion in here returns from the lambda,
                                           // and so ends the mover thread, not the test function.
                                           ASSERT_EQ(KO_S_OK, rc->get_buffer(frames, &out));
                                           // The factor 2 is the size of a 16-bit sample: a
                                           // 480-frame stereo packet is 1920 bytes. Clients given
                                           // to this helper must use 16-bit PCM.
                                           memcpy(out, in, frames * channels * 2);
                                           ASSERT_EQ(KO_S_OK, rc->release_buffer(frames, 0));
                                           ASSERT_EQ(KO_S_OK, cc->release_buffer(frames));
                                       }
                                   }
                               },
                               &t));
        return t;
    }

    std::shared_ptr<ko_platform_sim> sim_;
};

/* A loop through both endpoints, as a driver pair moves it: each capture
 * packet goes straight into the render buffer. */
TEST_F(KoPlatformSimEndpoint, TenSecondsRunExactPeriodsAndEveryFrameComesOut)
{
    struct Case
    {
        unsigned rate, channels, buffer_ms, period_ms;
    };
    // Zeros select the device defaults, a 20 ms buffer and a 10 ms period. At 48000 Hz that is 960
    // and 480 frames, with 1000 periods in ten seconds. The second case has 960 and 320 frames,
    // with 500 periods.
    const Case cases[] = {{48000, 2, 0, 0}, {16000, 1, 60, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        // Buffer and period lengths belong to the device description, so each case replaces both
        // endpoints. The removal meets the default devices in the first round and those of the
        // previous case in the second.
        ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"sim-mic"));
        ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"sim-speaker"));
        ASSERT_EQ(PJ_SUCCESS, sim_->add_device({KO_DEVICE_CLASS_AUDIO_CAPTURE, u"sim-mic", u"m",
                                                true, true, c.buffer_ms, c.period_ms}));
        ASSERT_EQ(PJ_SUCCESS, sim_->add_device({KO_DEVICE_CLASS_AUDIO_RENDER, u"sim-speaker",
                                                u"s", true, true, c.buffer_ms, c.period_ms}));
        const unsigned period_ms = c.period_ms ? c.period_ms : 10;
        const size_t period_frames = c.rate * period_ms / 1000;
        const size_t periods = 10000 / period_ms;
        // Five periods more than the run consumes, so the source cannot run out before time stops.
        // The first case needs 1005 * 480 * 2 = 964800 samples.
        std::vector<pj_int16_t> src = ramp((periods + 5) * period_frames * c.channels);
        ASSERT_EQ(PJ_SUCCESS, sim_->set_capture_samples(u"sim-mic", src, false));

        std::shared_ptr<ko_platform_event> cap_ev, ren_ev;
        auto cap = client(u"sim-mic", pcm(c.rate, c.channels), &cap_ev);
        auto ren = client(u"sim-speaker", pcm(c.rate, c.channels), &ren_ev);
        ASSERT_TRUE(cap && ren);
        std::shared_ptr<ko_platform_capture_client> cc;
        std::shared_ptr<ko_platform_render_client> rc;
        ASSERT_EQ(KO_S_OK, cap->get_capture_client(&cc));
        ASSERT_EQ(KO_S_OK, ren->get_render_client(&rc));
        pj_uint32_t buffer = 0;
        ASSERT_EQ(KO_S_OK, ren->get_buffer_size(&buffer));
        EXPECT_EQ(c.rate * (c.buffer_ms ? c.buffer_ms : 20) / 1000, buffer);

        std::atomic<bool> quit{false};
        std::unique_ptr<ko_platform_thread> mover = move_packets(cap_ev, cc, rc, c.channels, &quit);
        // Read right before both starts. Virtual time does not move between them, so capture and
        // render share their period boundaries and the exact times below can be counted from t0.
        const pj_uint64_t t0 = sim_->now_us();
        ASSERT_EQ(KO_S_OK, cap->start());
        ASSERT_EQ(KO_S_OK, ren->start());
        ASSERT_EQ(PJ_SUCCESS, sim_->run_for(10000));
        EXPECT_EQ(t0 + 10000000, sim_->now_us());
        ASSERT_EQ(KO_S_OK, cap->stop());
        ASSERT_EQ(KO_S_OK, ren->stop());
        // Time has stopped and both clients are stopped before the mover is told to quit. Joining
        // it before the statistics are read makes sure that no packet is still on its way.
        quit = true;
        ASSERT_EQ(KO_S_OK, mover->join());

        ko_platform_sim_endpoint_stat cs, rs;
        ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &cs));
        ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-speaker", &rs));
        EXPECT_EQ(periods, cs.periods);
        EXPECT_EQ(periods, rs.periods);
        EXPECT_EQ(periods * period_frames, cs.frames_captured);
        /* The first render period comes before the first packet is moved;
         * the last packet is still queued when time stops. */
        EXPECT_EQ(period_frames, rs.render_underrun_frames);
        // In the first case 480000 frames are captured and 479520 rendered; the missing 480 are
        // the queued packet that the padding shows.
        EXPECT_EQ(cs.frames_captured, rs.frames_rendered + period_frames);
        pj_uint32_t padding = 0;
        ASSERT_EQ(KO_S_OK, ren->get_current_padding(&padding));
        EXPECT_EQ(period_frames, padding);
        EXPECT_EQ(0u, cs.capture_lost_frames);
        EXPECT_EQ(t0 + period_ms * 1000, cs.first_capture_us);
        // A packet captured at the end of period one is played at the end of period two: at 10 ms
        // periods, capture starts at t0 + 10000 us and render at t0 + 20000 us.
        EXPECT_EQ(t0 + 2 * period_ms * 1000, rs.first_render_us);
        std::vector<pj_int16_t> out;
        ASSERT_EQ(PJ_SUCCESS, sim_->take_rendered_samples(u"sim-speaker", &out));
        ASSERT_EQ(rs.frames_rendered * c.channels, out.size());
        // Compares as many samples as were rendered; the source is longer by the queued packet and
        // the spare periods. Underrun frames are not in the output, so it lines up with the source
        // from its first sample.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));
        // More time after stop() must add nothing, and the earlier take must have emptied the
        // store.
        sim_->run_for(100);
        ASSERT_EQ(PJ_SUCCESS, sim_->take_rendered_samples(u"sim-speaker", &out));
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(KoPlatformSimEndpoint, FullCaptureBufferLosesTheOldestPackets)
{
    std::vector<pj_int16_t> src = ramp(48000);
    ASSERT_EQ(PJ_SUCCESS, sim_->set_capture_samples(u"sim-mic", src, false));
    /* The first four packets flagged: the one kept of them shows which. */
    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_DISCONTINUITY, 4));
    std::shared_ptr<ko_platform_event> ev;
    auto cap = client(u"sim-mic", pcm(48000, 1), &ev);
    ASSERT_TRUE(cap);
    std::shared_ptr<ko_platform_capture_client> cc;
    ASSERT_EQ(KO_S_OK, cap->get_capture_client(&cc));
    pj_uint8_t *data = nullptr;
    // Set to 1 so that the zero expected from the empty call has to be written by get_buffer and
    // is not left over from here.
    pj_uint32_t frames = 1, flags = 1;
    EXPECT_EQ(KO_AUDCLNT_S_BUFFER_EMPTY, cc->get_buffer(&data, &frames, &flags));
    EXPECT_EQ(0u, frames);
    ASSERT_EQ(KO_S_OK, cap->start());
    /* Five 480-frame packets into a 960-frame buffer: three are lost. */
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(50));
    ko_platform_sim_endpoint_stat st;
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &st));
    EXPECT_EQ(5u, st.periods);
    EXPECT_EQ(3u * 480, st.capture_lost_frames);
    pj_uint32_t padding = 0;
    ASSERT_EQ(KO_S_OK, cap->get_current_padding(&padding));
    EXPECT_EQ(960u, padding);
    // Packets 0 to 4 arrive and 0, 1 and 2 are dropped. Packet 3 is the last of the four flagged
    // ones and packet 4 has no flag, which gives this pair.
    const pj_uint32_t expect_flags[] = {KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 0};
    for (unsigned k = 0; k < 2; ++k) {
        ASSERT_EQ(KO_S_OK, cc->get_buffer(&data, &frames, &flags));
        ASSERT_EQ(480u, frames);
        EXPECT_EQ(expect_flags[k], flags);
        const pj_int16_t *s = reinterpret_cast<const pj_int16_t *>(data);
        // Checks both ends of the packet. For k = 0 these are source samples 1440 and 1919, for k
        // = 1 they are 1920 and 2399.
        EXPECT_EQ(src[(3 + k) * 480], s[0]);
        EXPECT_EQ(src[(3 + k) * 480 + 479], s[479]);
        // With a packet claimed, a second claim is refused, and so is a release of a size other
        // than the packet's. Neither consumes the packet: it can be claimed once more and released
        // whole, and the next round still finds the following one.
        EXPECT_EQ(KO_AUDCLNT_E_BUFFER_ERROR, cc->get_buffer(&data, &frames, &flags));
        EXPECT_EQ(KO_AUDCLNT_E_INVALID_SIZE, cc->release_buffer(100));
        ASSERT_EQ(KO_S_OK, cc->get_buffer(&data, &frames, &flags));
        ASSERT_EQ(KO_S_OK, cc->release_buffer(frames));
    }
    EXPECT_EQ(KO_AUDCLNT_S_BUFFER_EMPTY, cc->get_buffer(&data, &frames, &flags));
    /* The source goes on where the lost packets left it. */
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(10));
    ASSERT_EQ(KO_S_OK, cc->get_buffer(&data, &frames, &flags));
    // Sample 2400 follows directly on packet 4. The source position moves with the periods,
    // whether or not anyone read the packets.
    EXPECT_EQ(src[5 * 480], reinterpret_cast<const pj_int16_t *>(data)[0]);
}

TEST_F(KoPlatformSimEndpoint, PacketFlagsFollowTheirCountedFaults)
{
    // Both faults count packets and run down independently, so the first packet uses up one of
    // each and the second takes the remaining silent one. From the third on no flag is left.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_SILENT_PACKETS, 2));
    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_DISCONTINUITY, 1));
    std::shared_ptr<ko_platform_event> ev;
    auto cap = client(u"sim-mic", pcm(8000, 1), &ev);
    ASSERT_TRUE(cap);
    std::shared_ptr<ko_platform_capture_client> cc;
    ASSERT_EQ(KO_S_OK, cap->get_capture_client(&cc));
    ASSERT_EQ(KO_S_OK, cap->start());
    const pj_uint32_t both =
        KO_AUDCLNT_BUFFERFLAGS_SILENT | KO_AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
    const pj_uint32_t expected[] = {both, KO_AUDCLNT_BUFFERFLAGS_SILENT, 0, 0};
    ko_platform_event *evs[] = {ev.get()};
    for (pj_uint32_t want : expected) {
        /* A wait as long as the period ends with the period's event. */
        pj_uint64_t before = sim_->now_us();
        // The wait itself moves the virtual clock. Timeout and period fall on the same instant,
        // and the result has to be the event, index 0, not a timeout.
        ASSERT_EQ(0, sim_->wait_any(evs, 1, 10));
        EXPECT_EQ(before + 10000, sim_->now_us());
        pj_uint8_t *data;
        pj_uint32_t frames, flags;
        ASSERT_EQ(KO_S_OK, cc->get_buffer(&data, &frames, &flags));
        EXPECT_EQ(want, flags);
        // Releasing in each round keeps the buffer from filling, so no packet is dropped and the
        // flags stay in step with the expected list.
        ASSERT_EQ(KO_S_OK, cc->release_buffer(frames));
    }
}

TEST_F(KoPlatformSimEndpoint, RenderBufferClaimsAndPlaysWhatWasReleased)
{
    std::shared_ptr<ko_platform_event> ev;
    auto ren = client(u"sim-speaker", pcm(48000, 2), &ev);
    ASSERT_TRUE(ren);
    std::shared_ptr<ko_platform_render_client> rc;
    ASSERT_EQ(KO_S_OK, ren->get_render_client(&rc));
    std::shared_ptr<ko_platform_capture_client> wrong;
    EXPECT_EQ(KO_E_NOINTERFACE, ren->get_capture_client(&wrong));
    pj_uint8_t *data = nullptr;
    // The buffer holds 20 ms at 48000 Hz, 960 frames, so 961 is one more than can ever be claimed.
    EXPECT_EQ(KO_AUDCLNT_E_BUFFER_TOO_LARGE, rc->get_buffer(961, &data));
    ASSERT_EQ(KO_S_OK, rc->get_buffer(720, &data));
    EXPECT_EQ(KO_AUDCLNT_E_BUFFER_ERROR, rc->get_buffer(10, &data));
    pj_int16_t *s = reinterpret_cast<pj_int16_t *>(data);
    for (int i = 0; i < 720 * 2; ++i)
        s[i] = (pj_int16_t)(i + 1);
    // More frames than claimed are refused and the claim of 720 stays open, which is why the next
    // release works. That one gives back fewer than claimed, and just those 600 frames are queued.
    EXPECT_EQ(KO_AUDCLNT_E_INVALID_SIZE, rc->release_buffer(721, 0));
    ASSERT_EQ(KO_S_OK, rc->release_buffer(600, 0));
    ASSERT_EQ(KO_S_OK, rc->get_buffer(100, &data));
    // The silent flag makes these 100 frames play as zeros, so nothing needs to be written to
    // data. The check on the last 200 samples of the output depends on it.
    ASSERT_EQ(KO_S_OK, rc->release_buffer(100, KO_AUDCLNT_BUFFERFLAGS_SILENT));
    pj_uint32_t padding = 0;
    ASSERT_EQ(KO_S_OK, ren->get_current_padding(&padding));
    EXPECT_EQ(700u, padding);
    ASSERT_EQ(KO_S_OK, ren->start());
    /* 480 frames a period: 700 queued, then 260 missing in the second. */
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(20));
    ASSERT_EQ(KO_S_OK, ren->get_current_padding(&padding));
    EXPECT_EQ(0u, padding);
    ko_platform_sim_endpoint_stat st;
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-speaker", &st));
    EXPECT_EQ(700u, st.frames_rendered);
    EXPECT_EQ(260u, st.render_underrun_frames);
    EXPECT_TRUE(st.started);
    std::vector<pj_int16_t> out;
    ASSERT_EQ(PJ_SUCCESS, sim_->take_rendered_samples(u"sim-speaker", &out));
    // 700 stereo frames make 1400 samples: 1200 written ones with the values 1 to 1200, then the
    // silent 200. The 260 missing frames are counted as underrun but not stored.
    ASSERT_EQ(1400u, out.size());
    EXPECT_EQ(1, out[0]);
    EXPECT_EQ(1200, out[1199]);
    EXPECT_EQ(std::vector<pj_int16_t>(200, 0), std::vector<pj_int16_t>(out.begin() + 1200,
                                                                        out.end()));
    // A running client refuses both start() and reset(). The refused start is not counted either,
    // as clients_started is still 1 at the end.
    EXPECT_EQ(KO_AUDCLNT_E_NOT_STOPPED, ren->start());
    EXPECT_EQ(KO_AUDCLNT_E_NOT_STOPPED, ren->reset());
    ASSERT_EQ(KO_S_OK, ren->stop());
    // Stopping a stopped client is no error, but KO_S_FALSE tells it apart from a stop that did
    // something.
    EXPECT_EQ(KO_S_FALSE, ren->stop());
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-speaker", &st));
    EXPECT_FALSE(st.started);
    EXPECT_EQ(1u, st.clients_started);
}

TEST_F(KoPlatformSimEndpoint, ClientRefusesWhatItCannotDo)
{
    // Uses activate() and not client(), because the first checks need a client that has not been
    // initialised.
    std::shared_ptr<Activation> a = activate(u"sim-mic");
    ASSERT_TRUE(a->client);
    auto &cl = *a->client;
    pj_uint32_t n;
    std::shared_ptr<ko_platform_capture_client> cc;
    EXPECT_EQ(KO_AUDCLNT_E_NOT_INITIALIZED, cl.start());
    EXPECT_EQ(KO_AUDCLNT_E_NOT_INITIALIZED, cl.get_buffer_size(&n));
    EXPECT_EQ(KO_AUDCLNT_E_NOT_INITIALIZED, cl.get_capture_client(&cc));
    ko_wave_format mix;
    // The mix format can be read before initialize(), unlike the calls above, so a caller can use
    // it to choose its format.
    ASSERT_EQ(KO_S_OK, cl.get_mix_format(&mix));
    EXPECT_EQ(48000u, mix.samples_per_sec);
    ko_wave_format odd_align = pcm(48000, 2);
    // 16-bit stereo takes 4 bytes a frame, so 3 contradicts the other fields.
    odd_align.block_align = 3;
    const ko_wave_format refused[] = {pcm(48000, 2, 24), pcm(48000, 0), odd_align};
    for (const ko_wave_format &f : refused)
        EXPECT_EQ(KO_AUDCLNT_E_UNSUPPORTED_FORMAT, cl.initialize(0, 0, 0, f));
    // The refusals above must leave the client uninitialised, otherwise this would return
    // KO_AUDCLNT_E_ALREADY_INITIALIZED. At 11025 Hz, 20 ms is 220.5 frames, which is rounded down
    // to 220.
    ASSERT_EQ(KO_S_OK, cl.initialize(0, 0, 0, pcm(11025, 1)));
    EXPECT_EQ(KO_AUDCLNT_E_ALREADY_INITIALIZED, cl.initialize(0, 0, 0, pcm(11025, 1)));
    ASSERT_EQ(KO_S_OK, cl.get_buffer_size(&n));
    EXPECT_EQ(220u, n);                 /* 20 ms at the client's rate */
    // A second platform serves to make an event that the client's own platform did not create; the
    // client must not accept it.
    std::shared_ptr<ko_platform_sim> other;
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &other));
    std::shared_ptr<ko_platform_event> foreign;
    ASSERT_EQ(KO_S_OK, other->create_event(false, false, &foreign));
    EXPECT_EQ(KO_E_INVALIDARG, cl.set_event_handle(foreign));

    // An unknown id is no failure of the request itself, which activate() expects to return
    // KO_S_OK. The error reaches the handler as its result, with no client.
    std::shared_ptr<Activation> gone = activate(u"no-such-device");
    EXPECT_EQ(KO_E_NOT_FOUND, gone->result);
    EXPECT_FALSE(gone->client);
}

TEST_F(KoPlatformSimEndpoint, FailingCallsReturnTheirFault)
{
    const ko_hresult kHr = KO_HR(0x88890099);
    struct Case
    {
        ko_platform_sim_fault fault;
        const char *call;
    };
    const Case cases[] = {
        {KO_SIM_FAULT_GET_BUFFER_SIZE_FAILS, "buffer_size"},
        {KO_SIM_FAULT_START_FAILS, "start"},
        {KO_SIM_FAULT_STOP_FAILS, "stop"},
        {KO_SIM_FAULT_GET_BUFFER_FAILS, "get_buffer"},
        {KO_SIM_FAULT_RELEASE_BUFFER_FAILS, "release_buffer"},
        {KO_SIM_FAULT_PADDING_FAILS, "padding"},
    };
    std::shared_ptr<ko_platform_event> ev;
    auto ren = client(u"sim-speaker", pcm(48000, 2), &ev);
    ASSERT_TRUE(ren);
    std::shared_ptr<ko_platform_render_client> rc;
    ASSERT_EQ(KO_S_OK, ren->get_render_client(&rc));
    pj_uint8_t *data;
    pj_uint32_t n;
    // Maps the names of the table to calls on the one shared render client, so state left by one
    // case carries over to the next. A name that matches nothing above falls through to the
    // padding call.
    auto call = [&](const std::string &name) -> ko_hresult {
        if (name == "buffer_size")
            return ren->get_buffer_size(&n);
        if (name == "start")
            return ren->start();
        if (name == "stop")
            return ren->stop();
        if (name == "get_buffer")
            return rc->get_buffer(10, &data);
        if (name == "release_buffer")
            return rc->release_buffer(10, 0);
        return ren->get_current_padding(&n);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        /* In this order the start case leaves the client running for
         * the stop case. */
        if (c.fault == KO_SIM_FAULT_RELEASE_BUFFER_FAILS) {
            // The release needs an open claim. It is made before the fault is set, and has to
            // survive the failing release so that the repeated call can succeed.
            ASSERT_EQ(KO_S_OK, rc->get_buffer(10, &data));
        }
        ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-speaker", c.fault, kHr));
        EXPECT_EQ(kHr, call(c.call));
        ASSERT_EQ(PJ_SUCCESS, sim_->clear_faults(u"sim-speaker"));
        // The same call must work once the fault is cleared, so a faulted call may not change the
        // client. Had the failed start left it running, this start would return
        // KO_AUDCLNT_E_NOT_STOPPED.
        EXPECT_TRUE(KO_SUCCEEDED(call(c.call)));
        if (c.fault == KO_SIM_FAULT_GET_BUFFER_FAILS) {
            // The successful get_buffer has left a claim of 10 frames open. Releasing 0 frames
            // closes it without queueing anything; otherwise the claim of the next case would be
            // refused.
            ASSERT_EQ(KO_S_OK, rc->release_buffer(0, 0));
        }
    }
    // Kept out of the table because it needs a client that is not yet initialised, which the
    // shared one is.
    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_INITIALIZE_FAILS, kHr));
    std::shared_ptr<Activation> a = activate(u"sim-mic");
    ASSERT_TRUE(a->client);
    EXPECT_EQ(kHr, a->client->initialize(0, 0, 0, pcm(48000, 1)));
}

TEST_F(KoPlatformSimEndpoint, ActivationFailsOrNeverCompletes)
{
    const ko_hresult kHr = KO_HR(0x80070005);
    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_ACTIVATE_FAILS, kHr));
    std::shared_ptr<Activation> failed = activate(u"sim-mic");
    // As with an unknown device, the fault value arrives through the handler and not from
    // activate_audio_client().
    EXPECT_EQ(kHr, failed->result);
    EXPECT_FALSE(failed->client);

    ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-speaker", KO_SIM_FAULT_ACTIVATE_NEVER, 0));
    pj_uint64_t before = sim_->now_us();
    std::shared_ptr<Activation> never = activate(u"sim-speaker");
    // With no completion to end it, the wait in activate() runs its full 2000 ms on the virtual
    // clock.
    EXPECT_EQ(before + 2000000, sim_->now_us());
    sim_->run_for(60000);
    EXPECT_EQ(0, never->calls);
    /* The platform keeps the handler until it goes itself. */
    EXPECT_EQ(2, never.use_count());
    ko_platform_sim_endpoint_stat st;
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-speaker", &st));
    // The request is counted although it never completed.
    EXPECT_EQ(1u, st.activations);
    // Dropping the platform must release the handler without calling it, so the count falls to the
    // test's own reference and calls stays 0.
    sim_.reset();
    EXPECT_EQ(1, never.use_count());
    EXPECT_EQ(0, never->calls);
}

TEST_F(KoPlatformSimEndpoint, StallStopsPeriodsAndEventsUntilCleared)
{
    /* Both ways of clearing end the stall the same way. */
    for (bool by_none : {false, true}) {
        SCOPED_TRACE(by_none ? "set_fault(NONE)" : "clear_faults");
        std::shared_ptr<ko_platform_event> ev;
        auto cap = client(u"sim-mic", pcm(48000, 1), &ev);
        ASSERT_TRUE(cap);
        ko_platform_sim_endpoint_stat st;
        ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &st));
        // The endpoint's count goes on from one client to the next, so the second round starts
        // from what the first one left and compares differences.
        const pj_uint64_t periods = st.periods;
        ASSERT_EQ(KO_S_OK, cap->start());
        ASSERT_EQ(PJ_SUCCESS, sim_->run_for(30));
        ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_STALL, 0));
        ko_platform_event *evs[] = {ev.get()};
        // The three periods before the stall have signalled the event and nobody waited for it.
        // Without the reset the next wait would end at once and hide the stall.
        ev->reset();
        pj_uint64_t stalled_at = sim_->now_us();
        EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 500));
        ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &st));
        EXPECT_EQ(periods + 3, st.periods);
        /* Cleared, periods resume one period later, with no burst. */
        if (by_none) {
            ASSERT_EQ(PJ_SUCCESS, sim_->set_fault(u"sim-mic", KO_SIM_FAULT_NONE, 0));
        } else {
            ASSERT_EQ(PJ_SUCCESS, sim_->clear_faults(u"sim-mic"));
        }
        ASSERT_EQ(0, sim_->wait_any(evs, 1, 500));
        // The 500 ms timeout plus one 10 ms period. The 50 periods that fell into the stall are
        // not made up, so the count grows by one.
        EXPECT_EQ(stalled_at + 510000, sim_->now_us());
        ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &st));
        EXPECT_EQ(periods + 4, st.periods);
        ASSERT_EQ(KO_S_OK, cap->stop());
    }
}

TEST_F(KoPlatformSimEndpoint, RemovedDeviceInvalidatesItsClient)
{
    std::shared_ptr<ko_platform_event> ev;
    auto cap = client(u"sim-mic", pcm(48000, 1), &ev);
    ASSERT_TRUE(cap);
    ASSERT_EQ(KO_S_OK, cap->start());
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(10));
    ASSERT_EQ(PJ_SUCCESS, sim_->remove_device(u"sim-mic"));
    pj_uint32_t n;
    EXPECT_EQ(KO_AUDCLNT_E_DEVICE_INVALIDATED, cap->get_current_padding(&n));
    ko_platform_event *evs[] = {ev.get()};
    // Clears the signal of the period that ran before the removal, so the timeout shows that the
    // removed device sends no further events.
    ev->reset();
    EXPECT_EQ(KO_WAIT_TIMEOUT, sim_->wait_any(evs, 1, 100));
}

TEST_F(KoPlatformSimEndpoint, EffectsApplyToCommunicationsStreams)
{
    const std::vector<pj_int32_t> fx = {KO_AUDIO_EFFECT_ACOUSTIC_ECHO_CANCELLATION,
                                        KO_AUDIO_EFFECT_NOISE_SUPPRESSION};
    ASSERT_EQ(PJ_SUCCESS, sim_->set_effects(u"sim-mic", fx));
    // The marker value shows that the call replaces the vector's content and does not append to
    // it. The category 0 call below then has to empty it again.
    std::vector<pj_int32_t> got = {99};
    EXPECT_EQ(KO_S_OK,
              sim_->get_audio_effects(u"sim-mic", true, KO_MEDIA_CATEGORY_COMMUNICATIONS, &got));
    EXPECT_EQ(fx, got);
    EXPECT_EQ(KO_S_OK, sim_->get_audio_effects(u"sim-mic", true, 0, &got));
    EXPECT_TRUE(got.empty());
    // The bool tells capture (true) from render (false), and each direction has its own
    // communications category constant. A direction that does not match the device is
    // KO_E_INVALIDARG, an unknown id KO_E_NOT_FOUND.
    EXPECT_EQ(KO_S_OK, sim_->get_audio_effects(u"sim-speaker", false,
                                               KO_AUDIO_CATEGORY_COMMUNICATIONS, &got));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(KO_E_INVALIDARG, sim_->get_audio_effects(u"sim-mic", false,
                                                       KO_AUDIO_CATEGORY_COMMUNICATIONS, &got));
    EXPECT_EQ(KO_E_NOT_FOUND, sim_->get_audio_effects(u"none", true, 1, &got));
    EXPECT_EQ(PJ_EINVAL, sim_->set_effects(u"sim-camera", fx));
}

/* The files of the settings: the default microphone plays one, the
 * default speaker writes the other; other endpoints stay in memory. */
TEST_F(KoPlatformSimEndpoint, DefaultEndpointsPlayAndWriteTheSettingsFiles)
{
    // The process id keeps test processes that run at the same time from sharing files.
    const std::string dir = ::testing::TempDir() + "ko_sim_" + std::to_string(getpid());
    const std::string in_path = dir + "_in.wav", out_path = dir + "_out.wav";
    std::vector<pj_int16_t> src = ramp(16000 * 2);          /* 1 s of 16 kHz stereo */
    ko_wav_writer *w = nullptr;
    ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_create(in_path.c_str(), 16000, 2, &w));
    ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_write(w, src.data(), src.size()));
    // The writer is finished before the platform gets to open the file for reading.
    ASSERT_EQ(PJ_SUCCESS, ko_wav_writer_destroy(w));

    ASSERT_EQ(0, setenv("KO_SIM_CAPTURE_WAV", in_path.c_str(), 1));
    ASSERT_EQ(0, setenv("KO_SIM_RENDER_WAV", out_path.c_str(), 1));
    ko_platform_sim_settings settings;
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_settings_from_env(&settings));
    // The variables are removed as soon as they have been read, so they do not reach later tests
    // in this process. The next check shows that settings keeps its own copy of the path.
    unsetenv("KO_SIM_CAPTURE_WAV");
    unsetenv("KO_SIM_RENDER_WAV");
    EXPECT_EQ(in_path, settings.capture_wav);
    ASSERT_EQ(PJ_SUCCESS, sim_->set_settings(settings));
    /* A device named like a file is still only a device: it opens no file,
     * so a format unlike the file's is fine. */
    ASSERT_EQ(PJ_SUCCESS, sim_->add_device({KO_DEVICE_CLASS_AUDIO_CAPTURE,
                                            std::u16string(in_path.begin(), in_path.end()), u"m",
                                            true, false, 0, 0}));
    std::shared_ptr<Activation> other = activate(std::u16string(in_path.begin(), in_path.end()));
    ASSERT_TRUE(other->client);
    ASSERT_EQ(KO_S_OK, other->client->initialize(0, 0, 0, pcm(8000, 1)));

    // The default microphone takes its samples from the 16 kHz stereo file, so a 48 kHz client is
    // refused. Activation itself still succeeds; the format is checked in initialize().
    std::shared_ptr<Activation> wrong = activate(u"sim-mic");
    ASSERT_TRUE(wrong->client);
    EXPECT_EQ(KO_AUDCLNT_E_UNSUPPORTED_FORMAT,
              wrong->client->initialize(0, 0, 0, pcm(48000, 2)));

    std::shared_ptr<ko_platform_event> cap_ev, ren_ev;
    auto cap = client(u"sim-mic", pcm(16000, 2), &cap_ev);
    auto ren = client(u"sim-speaker", pcm(16000, 2), &ren_ev);
    ASSERT_TRUE(cap && ren);
    std::shared_ptr<ko_platform_capture_client> cc;
    std::shared_ptr<ko_platform_render_client> rc;
    ASSERT_EQ(KO_S_OK, cap->get_capture_client(&cc));
    ASSERT_EQ(KO_S_OK, ren->get_render_client(&rc));
    std::atomic<bool> quit{false};
    std::unique_ptr<ko_platform_thread> mover = move_packets(cap_ev, cc, rc, 2, &quit);
    const pj_uint64_t t0 = sim_->now_us();
    ASSERT_EQ(KO_S_OK, cap->start());
    ASSERT_EQ(KO_S_OK, ren->start());
    /* Past the file's end the microphone plays silence. */
    ASSERT_EQ(PJ_SUCCESS, sim_->run_for(1200));
    ASSERT_EQ(KO_S_OK, cap->stop());
    ASSERT_EQ(KO_S_OK, ren->stop());
    quit = true;
    ASSERT_EQ(KO_S_OK, mover->join());
    // Needed before the output is read back while the platform still exists.
    ASSERT_EQ(PJ_SUCCESS, sim_->flush_files());

    ko_wav_reader *r = nullptr;
    ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_create(out_path.c_str(), &r));
    ko_wav_info info;
    ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_get_info(r, &info));
    EXPECT_EQ(16000u, info.sample_rate);
    EXPECT_EQ(2u, info.channels);
    /* 120 periods of 160 frames, the last still queued. */
    ASSERT_EQ(119u * 160 * 2 * 2, info.data_bytes);
    std::vector<pj_int16_t> out(info.data_bytes / 2);
    pj_size_t got = 0;
    ASSERT_EQ(PJ_SUCCESS, ko_wav_reader_read(r, out.data(), out.size(), &got));
    ASSERT_EQ(out.size(), got);
    ko_wav_reader_destroy(r);
    // The first 32000 samples are the file's one second, the remaining 6080 the silence after its
    // end. The ramp has no zero among its first 32000 values, so the border between the two is
    // sharp.
    EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
    EXPECT_EQ(std::vector<pj_int16_t>(out.size() - src.size(), 0),
              std::vector<pj_int16_t>(out.begin() + (std::ptrdiff_t)src.size(), out.end()));
    // What goes to the file is not kept in memory as well.
    std::vector<pj_int16_t> memory;
    ASSERT_EQ(PJ_SUCCESS, sim_->take_rendered_samples(u"sim-speaker", &memory));
    EXPECT_TRUE(memory.empty());

    ko_platform_sim_endpoint_stat cs, rs;
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-mic", &cs));
    ASSERT_EQ(PJ_SUCCESS, sim_->get_endpoint_stat(u"sim-speaker", &rs));
    EXPECT_EQ(t0 + 10000, cs.first_capture_us);
    EXPECT_EQ(t0 + 20000, rs.first_render_us);
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
}

TEST_F(KoPlatformSimEndpoint, UnreadableCaptureFileFailsInitialize)
{
    ko_platform_sim_settings settings;
    // The path is not looked at when the settings are handed over or the client is activated. The
    // failure comes from initialize(), and the log line tells the cause that KO_E_FAIL does not.
    settings.capture_wav = ::testing::TempDir() + "ko_sim_no_such_file.wav";
    ASSERT_EQ(PJ_SUCCESS, sim_->set_settings(settings));
    std::shared_ptr<Activation> a = activate(u"sim-mic");
    ASSERT_TRUE(a->client);
    EXPECT_EQ(KO_E_FAIL, a->client->initialize(0, 0, 0, pcm(16000, 1)));
    EXPECT_TRUE(log_.contains("capture file cannot be played"));
}

// Has no platform of its own: the test creates one in real-time mode, while the other fixture's is
// virtual.
class KoPlatformSimRealTime : public ko_test::EngineTest
{
};

/* The demo's mode: periods come from the platform's clock thread. */
TEST_F(KoPlatformSimRealTime, PeriodsRunAtTheMachinesPace)
{
    std::shared_ptr<ko_platform_sim> rt;
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim::create(KO_PLATFORM_SIM_REAL_TIME, &rt));
    ASSERT_EQ(PJ_SUCCESS, ko_platform_sim_add_default_devices(rt.get()));
    auto a = std::make_shared<Activation>();
    ASSERT_EQ(KO_S_OK, rt->create_event(false, false, &a->done));
    ASSERT_EQ(KO_S_OK, rt->activate_audio_client(u"sim-mic", a));
    ko_platform_event *done[] = {a->done.get()};
    // This timeout is real time. It is generous because it just limits a hang; a normal completion
    // ends the wait early.
    ASSERT_EQ(0, rt->wait_any(done, 1, 5000));
    ASSERT_TRUE(a->client);
    ASSERT_EQ(KO_S_OK, a->client->initialize(0, 0, 0, pcm(48000, 1)));
    std::shared_ptr<ko_platform_event> ev;
    ASSERT_EQ(KO_S_OK, rt->create_event(false, false, &ev));
    ASSERT_EQ(KO_S_OK, a->client->set_event_handle(ev));
    // Taken before start(), so three periods of 10 ms cannot end sooner than 30000 us after it.
    pj_uint64_t t0 = rt->now_us();
    ASSERT_EQ(KO_S_OK, a->client->start());
    ko_platform_event *evs[] = {ev.get()};
    // No reset between the waits, so each one has to be ended by a new signal.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, rt->wait_any(evs, 1, 5000));
    EXPECT_GE(rt->now_us() - t0, 30000u);
    ko_platform_sim_endpoint_stat st;
    ASSERT_EQ(PJ_SUCCESS, rt->get_endpoint_stat(u"sim-mic", &st));
    // Lower bounds only, here and for the elapsed time: a busy machine can delay the test thread,
    // and further periods may pass before the statistics are read.
    EXPECT_GE(st.periods, 3u);
    ASSERT_EQ(KO_S_OK, a->client->stop());
}

} // namespace
