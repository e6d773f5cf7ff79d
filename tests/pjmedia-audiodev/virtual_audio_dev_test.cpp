/*
 * Runs the whole audio device layer, from subsystem and factory down to the capture and playback
 * drivers, on simulated endpoints. A test feeds samples to a microphone, creates and starts a
 * stream, moves the simulated clock with run_for, and then compares what the callbacks noted and
 * what the speaker took with rising sample values, where a gap or repeat shows at once. Callbacks
 * come from worker threads, so their notes are shared under a mutex. Faults set on an endpoint
 * lead through the failure paths, and selections change endpoints under a live stream.
 */
#include "ko_test.h"
#include "ko_test_sim_audio.h"

#include <pjmedia-audiodev/errno.h>
#include <pjmedia-audiodev/virtual_audio_dev.h>

#include <pj/errno.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::kSimMic;
using ko_test::kSimSpeaker;

/* One callback as the test saw it. */
struct Call
{
    char kind;                          /* 'r' record, 'p' playback */
    pj_uint64_t ts;
    pj_size_t size;
    std::vector<pj_int16_t> samples;    /* record: what arrived */
};

/* The device layer over the simulated machine. */
class VirtualAudTest : public ko_test::EngineTest
{
protected:
    // The simulated machine has to be in place before the subsystem starts on top of it; TearDown
    // undoes the two in reverse, after the stream.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(audio_.install(), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        if (strm_) {
            // The result is ignored, because a test may have stopped the stream already or never
            // started it. Destroying it must succeed in either case.
            pjmedia_aud_stream_stop(strm_);
            EXPECT_EQ(pjmedia_aud_stream_destroy(strm_), PJ_SUCCESS);
        }
        pjmedia_aud_subsys_shutdown();
        audio_.uninstall();
        EngineTest::TearDown();
    }

    // Starts from the defaults of device 0 and replaces only the format and direction. The fixture
    // goes along as user data, which is how the static callbacks find it again. The stream lands
    // in strm_, where TearDown picks it up.
    pj_status_t create(unsigned dir, unsigned rate, unsigned channels, unsigned spf,
                       unsigned bits = 16)
    {
        pjmedia_aud_param p;
        pj_status_t st = pjmedia_aud_dev_default_param(0, &p);
        if (st != PJ_SUCCESS)
            return st;
        p.dir = dir;
        p.clock_rate = rate;
        p.channel_count = channels;
        p.samples_per_frame = spf;
        p.bits_per_sample = bits;
        return pjmedia_aud_stream_create(&p, &on_rec, &on_play, this, &strm_);
    }
    void destroy()
    {
        ASSERT_EQ(pjmedia_aud_stream_destroy(strm_), PJ_SUCCESS);
        // Cleared so that TearDown does not destroy the stream a second time.
        strm_ = nullptr;
    }

    /* Record frames keep their samples; playback frames are filled with
     * the playback counter, sample by sample, from 1. */
    static pj_status_t on_rec(void *user, pjmedia_frame *f)
    {
        VirtualAudTest *t = static_cast<VirtualAudTest *>(user);
        const pj_int16_t *s = static_cast<const pj_int16_t *>(f->buf);
        // The size is in bytes and covers all channels, so half of it is the number of samples.
        // They are copied out, because the buffer belongs to the caller of the callback.
        t->note({'r', f->timestamp.u64, f->size, std::vector<pj_int16_t>(s, s + f->size / 2)});
        return PJ_SUCCESS;
    }
    static pj_status_t on_play(void *user, pjmedia_frame *f)
    {
        VirtualAudTest *t = static_cast<VirtualAudTest *>(user);
        pj_int16_t *s = static_cast<pj_int16_t *>(f->buf);
        // The counter runs on from frame to frame, so the speaker's samples form one unbroken
        // series. Starting at 1 sets the first real sample apart from the silence before it.
        for (pj_size_t i = 0; i < f->size / 2; ++i)
            s[i] = (pj_int16_t)(++t->play_counter_);
        t->note({'p', f->timestamp.u64, f->size, {}});
        return PJ_SUCCESS;
    }
    void note(Call c)
    {
        // Record and playback notes may come from different threads while the test thread reads.
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(std::move(c));
    }
    // Returns a copy, so the checks run without the lock and are not disturbed by frames that
    // arrive later.
    std::vector<Call> calls(char kind)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Call> out;
        for (const Call &c : calls_)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
    void clear_calls()
    {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }

    ko_test::SimAudio audio_;
    pjmedia_aud_stream *strm_ = nullptr;
    std::mutex mu_;
    std::vector<Call> calls_;
    pj_int16_t play_counter_ = 0;       /* render worker only */
};

/* Samples from the first non-zero one: what a source of 1, 2, 3 ... gave
 * once the endpoint's leading silence is over. */
std::vector<pj_int16_t> from_first_sound(const std::vector<pj_int16_t> &x)
{
    // Only leading zeros are dropped. Pure silence gives an empty vector, which counts_up accepts,
    // so callers must also check the length.
    size_t i = 0;
    while (i < x.size() && x[i] == 0)
        ++i;
    return std::vector<pj_int16_t>(x.begin() + (long)i, x.end());
}

/* Whether x runs first, first + 1, ... with no gap or repeat. */
::testing::AssertionResult counts_up(const std::vector<pj_int16_t> &x, pj_int16_t first)
{
    // The cast makes the expected value wrap like the samples do: 32767 is followed by -32768. An
    // empty vector passes.
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i] != (pj_int16_t)(first + i))
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << x[i] << ", not " << (pj_int16_t)(first + i);
    return ::testing::AssertionSuccess();
}

TEST_F(VirtualAudTest, DefaultParameters)
{
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
    EXPECT_EQ(p.dir, (pj_uint32_t)PJMEDIA_DIR_CAPTURE_PLAYBACK);
    EXPECT_EQ(p.rec_id, 0);
    EXPECT_EQ(p.play_id, 0);
    EXPECT_EQ(p.clock_rate, 8000u);
    EXPECT_EQ(p.channel_count, 1u);
    EXPECT_EQ(p.samples_per_frame, 160u);
    EXPECT_EQ(p.bits_per_sample, 16u);
    EXPECT_EQ(p.flags, (unsigned)PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING);
    EXPECT_EQ(p.input_latency_ms, 100u);
    EXPECT_EQ(p.output_latency_ms, 140u);
    EXPECT_EQ(p.ext_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_L16);
    /* Every word after the latencies is zero. */
    const unsigned char *tail = reinterpret_cast<const unsigned char *>(&p.input_vol);
    // The range goes to the end of the structure, so any padding bytes count as well and the whole
    // structure has to be cleared, not just its fields.
    const unsigned char *end = reinterpret_cast<const unsigned char *>(&p + 1);
    for (const unsigned char *b = tail; b < end; ++b)
        ASSERT_EQ(*b, 0) << "byte " << (b - tail) << " after the latencies";
    EXPECT_TRUE(log_.contains("virtual_audio_factory_default_param clock = 8000 flags = 16 "
                              "spf = 160"));
    // These two lines stem from the fixture's initialization, so the log must not be cleared
    // before this point.
    EXPECT_TRUE(log_.contains("Virtual audio factory initialized"));
    EXPECT_TRUE(log_.contains("Added sound device default"));
}

TEST_F(VirtualAudTest, FactoryOperationsRefuseBadIndexes)
{
    // The operations are called straight through the factory's own table. There is one device, so
    // index 0 is the only good one and 1 is the first bad one.
    pjmedia_aud_dev_factory *f = pjmedia_virtual_aud_factory(&cp_.factory);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pjmedia_virtual_aud_factory(nullptr), nullptr);
    ASSERT_EQ(f->op->init(f), PJ_SUCCESS);
    EXPECT_EQ(f->op->get_dev_count(f), 1u);
    // This entry of the table is empty, so a caller has to test it before calling.
    EXPECT_EQ(f->op->need_refresh, nullptr);
    pjmedia_aud_dev_info info;
    pjmedia_aud_param p;
    EXPECT_EQ(f->op->get_dev_info(f, 1, &info), PJ_EINVAL);
    EXPECT_EQ(f->op->default_param(f, 1, &p), PJ_EINVAL);
    EXPECT_EQ(f->op->get_dev_info(f, 0, nullptr), PJ_EINVAL);

    /* A refresh rebuilds the same record. */
    log_.clear();
    ASSERT_EQ(f->op->refresh(f), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("virtual_audio_factory_refresh()"));
    ASSERT_EQ(f->op->get_dev_info(f, 0, &info), PJ_SUCCESS);
    EXPECT_STREQ(info.name, "default");
    EXPECT_EQ(f->op->destroy(f), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("virtual_audio_factory_destroy()"));
}

TEST_F(VirtualAudTest, CapabilitiesAnswerOnlyOutputVolume)
{
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    // Set to a value the stream would not report, so that the zero read back proves the call wrote
    // it.
    unsigned v = 77;
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJ_SUCCESS);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_EC, &v),
              PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_get_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING,
                                         nullptr), PJ_EINVAL);
    // The volume can be read but not set. The next call pairs a null value with another capability
    // and expects PJ_EINVAL, so the null check comes before the capability check.
    EXPECT_EQ(pjmedia_aud_stream_set_cap(strm_, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &v),
              PJMEDIA_EAUD_INVCAP);
    EXPECT_EQ(pjmedia_aud_stream_set_cap(strm_, PJMEDIA_AUD_DEV_CAP_EC_TAIL, nullptr),
              PJ_EINVAL);

    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_stream_get_param(strm_, &p), PJ_SUCCESS);
    EXPECT_EQ(p.rec_id, 0);
    EXPECT_EQ(p.play_id, 0);
    EXPECT_EQ(p.clock_rate, 8000u);
}

struct BadParamCase
{
    const char *name;
    unsigned rate, channels, spf, bits;
    pj_status_t status;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the structure.
void PrintTo(const BadParamCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each row breaks one rule and keeps the rest. Nine channels come with 180 samples, 20 per
// channel, so the division is not at fault; 161 samples cannot be split over two channels; 8001 is
// one sample more than a second at 8000 Hz. Only the sample size has a status of its own.
const BadParamCase kBadParams[] = {
    {"eight_bits", 8000, 1, 160, 8, PJMEDIA_EAUD_SAMPFORMAT},
    {"rate_0", 0, 1, 160, 16, PJ_EINVAL},
    {"rate_too_high", 384000, 1, 7680, 16, PJ_EINVAL},
    {"channels_0", 8000, 0, 160, 16, PJ_EINVAL},
    {"channels_9", 8000, 9, 180, 16, PJ_EINVAL},
    {"frame_0", 8000, 1, 0, 16, PJ_EINVAL},
    {"frame_split_channel", 8000, 2, 161, 16, PJ_EINVAL},
    {"frame_over_a_second", 8000, 1, 8001, 16, PJ_EINVAL},
};

class VirtualAudBadParam : public VirtualAudTest,
                           public ::testing::WithParamInterface<BadParamCase>
{
};

TEST_P(VirtualAudBadParam, IsRefusedWithALine)
{
    const BadParamCase &c = GetParam();
    EXPECT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, c.rate, c.channels, c.spf, c.bits),
              c.status);
    // A failed create leaves the pointer null, and TearDown relies on that to skip the destroy.
    EXPECT_EQ(strm_, nullptr);
    EXPECT_TRUE(log_.contains("Error creating devices : " + std::to_string(c.status)));
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, VirtualAudBadParam, ::testing::ValuesIn(kBadParams),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VirtualAudTest, WithoutADeviceManagerNoStreamIsMade)
{
    ASSERT_EQ(set_shared_device_manager(nullptr), PJ_SUCCESS);
    EXPECT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJMEDIA_EAUD_SYSERR);
    EXPECT_EQ(strm_, nullptr);
    EXPECT_TRUE(log_.contains("Error creating devices : "));
    // The refusal comes before any driver is tried: neither endpoint was activated even once.
    EXPECT_EQ(audio_.stat(kSimMic).activations + audio_.stat(kSimSpeaker).activations, 0u);
    // Put back so that tear-down works on the same shared manager that set-up left.
    ASSERT_EQ(set_shared_device_manager(audio_.shared_manager()), PJ_SUCCESS);
}

struct FrameCase
{
    const char *name;
    unsigned rate, channels, spf;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

// These give 50, 100 and 50 frames in a second. Stereo counts both channels: 16000 * 2 / 640 = 50.
const FrameCase kFrameCases[] = {
    {"narrowband_20ms", 8000, 1, 160},
    {"wideband_10ms", 16000, 1, 160},
    {"stereo_16k_20ms", 16000, 2, 640},
};

class VirtualAudFrames : public VirtualAudTest, public ::testing::WithParamInterface<FrameCase>
{
};

/* A second of both directions: the microphone's samples reach the record
 * callback in order, what the playback callback wrote reaches the speaker
 * in order, each frame holds spf samples of all channels and both stamps
 * advance by one frame's sample frames. The drivers open playback first. */
TEST_P(VirtualAudFrames, CarryTheEndpointsSamplesInOrder)
{
    const FrameCase &c = GetParam();
    // Two seconds of samples for a run of one second, so the microphone does not run dry. The
    // longest ramp has 64000 values, fewer than 65536, so the wrapping cast never yields a zero
    // that could pass for silence.
    std::vector<pj_int16_t> ramp(2 * c.rate * c.channels);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (pj_int16_t)(1 + i);
    ASSERT_EQ(audio_.feed(ramp), PJ_SUCCESS);
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, c.rate, c.channels, c.spf), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(audio_.run_for(1000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);

    const unsigned per_second = c.rate * c.channels / c.spf;
    // Stamps count sample frames, not samples: 640 stereo samples advance them by 320.
    const pj_uint64_t inc = c.spf / c.channels;
    std::vector<pj_int16_t> recorded;
    for (char kind : {'r', 'p'}) {
        SCOPED_TRACE(kind);
        const std::vector<Call> got = calls(kind);
        /* Playback runs ahead by the driver's two frames and the device
         * buffer. */
        EXPECT_GE(got.size() + 2, per_second);
        // Together with the bound above, a rate of 50 frames a second allows 48 to 54.
        EXPECT_LE(got.size(), per_second + 4);
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_EQ(got[k].size, c.spf * 2u) << "frame " << k;
            // Stamps start at zero and follow the frame's index exactly, so a dropped, repeated or
            // reordered frame fails here.
            ASSERT_EQ(got[k].ts, k * inc) << "frame " << k;
            if (kind == 'r')
                recorded.insert(recorded.end(), got[k].samples.begin(), got[k].samples.end());
        }
    }
    const std::vector<pj_int16_t> heard = from_first_sound(recorded);
    // The allowance is added on the left rather than subtracted on the right, since the sizes are
    // unsigned and a difference could wrap.
    EXPECT_GE(heard.size() + 2 * c.spf, recorded.size()) << "at most two frames of silence";
    EXPECT_TRUE(counts_up(heard, 1));
    // The check below allows for two frames and a 25th of a second. For 16 kHz stereo that is 2 *
    // 640 + 32000 / 25 = 2560 samples, or 80 ms.
    const std::vector<pj_int16_t> played = from_first_sound(audio_.take());
    /* Unplayed at the stop: the driver's two frames and the device buffer
     * with a period in flight. */
    EXPECT_GE(played.size() + 2 * c.spf + c.rate * c.channels / 25, calls('p').size() * c.spf);
    EXPECT_TRUE(counts_up(played, 1));

    const std::vector<ko_test::LogLine> lines = log_.lines();
    // The number of lines stands for not found. Both must be found before their order means
    // anything, or a missing capture line would pass as being later.
    size_t pb = lines.size(), cap = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("Successfully initialize playback driver with device_id "
                               "sim-speaker") != std::string::npos)
            pb = i;
        if (lines[i].text.find("Successfully initialize capture driver with device_id "
                               "sim-mic") != std::string::npos)
            cap = i;
    }
    ASSERT_LT(pb, lines.size());
    ASSERT_LT(cap, lines.size());
    EXPECT_LT(pb, cap) << "playback is set up first";
    EXPECT_TRUE(log_.contains("Builtin AEC capability: 0"));
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualAudFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* One direction opens and starts only its own driver. */
TEST_F(VirtualAudTest, OneDirectionUsesOnlyItsEndpoint)
{
    struct Case
    {
        const char *name;
        unsigned dir;
        char kind, other;
        // The rows refer to the endpoint names and do not copy them, so they may only name objects
        // that outlive the loop.
        const std::u16string &used, &unused;
    } cases[] = {
        {"playback", PJMEDIA_DIR_PLAYBACK, 'p', 'r', kSimSpeaker, kSimMic},
        {"capture", PJMEDIA_DIR_CAPTURE, 'r', 'p', kSimMic, kSimSpeaker},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_calls();
        // Activations add up over the rows: the speaker left unused in the second row was used in
        // the first. The counts are therefore compared with these earlier ones and not with zero.
        const ko_platform_sim_endpoint_stat before = audio_.stat(c.unused);
        ASSERT_EQ(create(c.dir, 8000, 1, 160), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
        ASSERT_EQ(audio_.run_for(200), PJ_SUCCESS);
        EXPECT_TRUE(audio_.stat(c.used).started);
        ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);
        EXPECT_FALSE(audio_.stat(c.used).started);
        // 200 ms hold ten frames of 20 ms; asking for more than five leaves room for the start.
        EXPECT_GT(calls(c.kind).size(), 5u);
        EXPECT_TRUE(calls(c.other).empty());
        EXPECT_EQ(audio_.stat(c.unused).activations, before.activations) << "no driver for it";
        EXPECT_EQ(audio_.stat(c.unused).clients_started, before.clients_started);
        destroy();
    }
}

/* A driver that cannot open its endpoint leaves no stream, and the line
 * names the driver and the endpoint; playback is tried first. */
TEST_F(VirtualAudTest, ADriverThatCannotOpenLeavesNoStream)
{
    struct Case
    {
        const char *name;
        const std::u16string &failing;
        const char *line;
        // The two rows differ here. If playback fails, capture is not tried at all, so neither its
        // success nor its error line may appear. If capture fails, playback has already opened, so
        // only its error line must be absent.
        const char *absent;
    } cases[] = {
        {"playback", kSimSpeaker,
         "Error: failed to initialize playback driver with device_id: sim-speaker, error code: ",
         "initialize capture driver"},
        {"capture", kSimMic,
         "Error: failed to initialize capture driver with device_id: sim-mic, error code: ",
         "Error: failed to initialize playback driver"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ASSERT_EQ(audio_.sim()->set_fault(c.failing, KO_SIM_FAULT_ACTIVATE_FAILS, KO_E_FAIL),
                  PJ_SUCCESS);
        EXPECT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJMEDIA_EAUD_SYSERR);
        EXPECT_EQ(strm_, nullptr);
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_FALSE(log_.contains(c.absent));
        EXPECT_TRUE(log_.contains("Error creating devices : "));
        // A fault left on the speaker would make the next row fail at playback, before it reached
        // the microphone.
        ASSERT_EQ(audio_.sim()->clear_faults(c.failing), PJ_SUCCESS);
    }
    /* Nothing is left selected-into: a stream opens afterwards. */
    EXPECT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
}

/* A driver that fails to start gives 420014 and its line, and neither
 * direction is left running. */
TEST_F(VirtualAudTest, StartFailuresGive420014)
{
    // Playback is stopped in both rows, whichever driver failed, and capture never reports that it
    // started.
    struct Case
    {
        const char *name;
        const std::u16string &failing;
        const char *line;
        const char *absent;
    } cases[] = {
        {"playback", kSimSpeaker, "[pb] Error starting virtual audio playback stream:0x",
         "[cap ] Started"},
        {"capture", kSimMic, "[cap ] Error starting virtual audio capture stream:0x",
         "[cap ] Started"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
        // Set after the create, so that both drivers open normally and only the start meets the
        // fault.
        ASSERT_EQ(audio_.sim()->set_fault(c.failing, KO_SIM_FAULT_START_FAILS, KO_E_FAIL),
                  PJ_SUCCESS);
        EXPECT_EQ(pjmedia_aud_stream_start(strm_), PJMEDIA_EAUD_START_FAILED);
        // The clock moves on after the failure, so that a driver still running would have time to
        // show itself.
        ASSERT_EQ(audio_.run_for(100), PJ_SUCCESS);
        EXPECT_FALSE(audio_.stat(kSimSpeaker).started);
        EXPECT_FALSE(audio_.stat(kSimMic).started);
        EXPECT_TRUE(log_.contains("[pb] Stopped virtual audio playback stream"));
        EXPECT_TRUE(log_.contains(c.line));
        EXPECT_FALSE(log_.contains(c.absent));
        ASSERT_EQ(audio_.sim()->clear_faults(c.failing), PJ_SUCCESS);
        destroy();
    }
}

ko_platform_sim_device sim_device(int cls, const char16_t *id)
{
    return ko_platform_sim_device{cls, id, id, true, false, 0, 0};
}

/* A selection during a running stream moves both drivers to the new
 * endpoints without stopping the stream: the stamps run on, the new
 * microphone is heard and the new speaker plays. */
TEST_F(VirtualAudTest, ASelectionSwitchesARunningStream)
{
    ASSERT_EQ(audio_.sim()->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-2")),
              PJ_SUCCESS);
    ASSERT_EQ(audio_.sim()->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_RENDER, u"speaker-2")),
              PJ_SUCCESS);
    // The values tell the microphones apart: the first gives a constant 100, the second rises from
    // 5000 to 12999.
    std::vector<pj_int16_t> low(8000, 100), high(8000);
    for (size_t i = 0; i < high.size(); ++i)
        high[i] = (pj_int16_t)(5000 + i);
    ASSERT_EQ(audio_.feed(low), PJ_SUCCESS);
    ASSERT_EQ(audio_.feed(high, false, u"mic-2"), PJ_SUCCESS);
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(audio_.run_for(200), PJ_SUCCESS);

    // Comes 200 ms into the stream and returns 0 when the switch has worked.
    EXPECT_EQ(audio_.manager()->select_audio_devices(u"mic-2", u"speaker-2"), 0);
    ASSERT_EQ(audio_.run_for(400), PJ_SUCCESS);
    EXPECT_TRUE(audio_.stat(u"mic-2").started);
    EXPECT_TRUE(audio_.stat(u"speaker-2").started);
    EXPECT_FALSE(audio_.stat(kSimMic).started);
    EXPECT_FALSE(audio_.stat(kSimSpeaker).started);
    // Has to come before the stop below, which ends the drivers and would log such a line itself.
    EXPECT_FALSE(log_.contains("Stopped virtual audio")) << "the stream kept running";
    ASSERT_EQ(pjmedia_aud_stream_stop(strm_), PJ_SUCCESS);

    const std::vector<Call> rec = calls('r');
    // 600 ms make 30 frames of 20 ms; the bound leaves a few for the start and the switch.
    ASSERT_GT(rec.size(), 25u);
    for (size_t k = 0; k < rec.size(); ++k)
        ASSERT_EQ(rec[k].ts, k * 160) << "frame " << k;
    // Frame 5 covers 100 to 120 ms of the stream, well before the selection at 200 ms.
    EXPECT_EQ(rec[5].samples.back(), 100) << "the first microphone before the switch";
    std::vector<pj_int16_t> last = rec.back().samples;
    EXPECT_GE(last.front(), 5000) << "the new microphone is heard";
    // The series is checked from the frame's own first value, as the point where the new
    // microphone joined is not fixed.
    EXPECT_TRUE(counts_up(last, last.front()));
    const std::vector<pj_int16_t> played = audio_.take(u"speaker-2");
    // At least 300 ms of the 400 ms after the selection, at 8 samples per millisecond: 2400
    // samples.
    EXPECT_GE(played.size(), 300u * 8);
}

/* destroy while a selection is switching the drivers (its activation never
 * completes, so the switch waits out its bound): the selection ends first,
 * then destroy, and nothing runs on a destroyed stream. */
TEST_F(VirtualAudTest, DestroyDuringASelectionWaitsForIt)
{
    ASSERT_EQ(audio_.sim()->add_device(sim_device(KO_DEVICE_CLASS_AUDIO_CAPTURE, u"mic-3")),
              PJ_SUCCESS);
    // Set before the selection starts, so its activation hangs and the switch lasts until its time
    // limit.
    ASSERT_EQ(audio_.sim()->set_fault(u"mic-3", KO_SIM_FAULT_ACTIVATE_NEVER, 0), PJ_SUCCESS);
    ASSERT_EQ(create(PJMEDIA_DIR_CAPTURE_PLAYBACK, 8000, 1, 160), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(strm_), PJ_SUCCESS);
    ASSERT_EQ(audio_.run_for(100), PJ_SUCCESS);

    // Simulated time, the same clock that the wait inside the selection follows.
    const pj_uint64_t t0 = audio_.sim()->now_us();
    std::atomic<int> selected{0};
    std::atomic<bool> selection_done{false};
    /* The selecting thread waits on the platform's clock: attached. */
    std::thread selector([&] {
        audio_.sim()->attach_thread();
        selected = audio_.manager()->select_audio_devices(u"mic-3", kSimSpeaker);
        selection_done = true;
        audio_.sim()->detach_thread();
    });
    // Waits until the switch has really begun to activate the microphone. Without this, destroy
    // could win the race and the test would not cover the overlap.
    while (audio_.stat(u"mic-3").activations == 0)
        std::this_thread::yield();

    /* Not attached: it waits for the selection, which the clock ends. */
    std::atomic<pj_uint64_t> destroyed_at{0};
    pjmedia_aud_stream *strm = strm_;
    // The other thread now owns the stream through the local copy. With the member cleared,
    // TearDown leaves the stream alone.
    strm_ = nullptr;
    std::thread destroyer([&] {
        EXPECT_EQ(pjmedia_aud_stream_destroy(strm), PJ_SUCCESS);
        // Taken only once destroy has returned, so it marks the end of the wait and not its start.
        destroyed_at = audio_.sim()->now_us();
    });
    // This thread moves the clock that both others depend on. 3000 ms go past the limit of the
    // switch; joining first would wait for time that never passes.
    ASSERT_EQ(audio_.run_for(3000), PJ_SUCCESS);
    selector.join();
    destroyer.join();
    EXPECT_TRUE(selection_done.load());
    EXPECT_NE(selected.load(), 0) << "the switch failed at its bound";
    // The limit is two simulated seconds, 2000000 us. A destroy that did not wait would have
    // returned soon after t0.
    EXPECT_GE(destroyed_at.load() - t0, 2000000u) << "destroy waited for the selection";
    EXPECT_FALSE(audio_.stat(kSimSpeaker).started) << "destroy stopped the drivers";
    /* The callback went with the stream. */
    EXPECT_EQ(audio_.manager()->select_audio_devices(kSimMic, kSimSpeaker), 0);
}

} // namespace
