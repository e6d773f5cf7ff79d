/*
 * Checks the tones a call plays through a PJMEDIA conference bridge: which of several requested
 * tones sounds, with what frequencies, cadence and level, and how tone descriptions are parsed
 * from text. The bridges have no sound device, so audio advances only when frames are pulled from
 * a bridge's master port, while the call clock is a separate fake that tests move by hand.
 * Expected sounds are tables of frequencies and on/off runs, compared with the pulled samples by a
 * Goertzel filter and a run-length count. Successive pulls carry on within the same cadence, so
 * what one step listens to decides where the next one picks up.
 */
#include "ko_test.h"

#include <ko_fail_pool.h>

#include <pjmedia/audio/conference.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/tonegen.h>

#include <pj/errno.h>
#include <pj/pool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// At 16 kHz there are 16 samples to a millisecond, and a frame of 320 samples lasts 20 ms. Bridge,
// managers and pulled buffers share these values.
constexpr unsigned kRate = 16000;
constexpr unsigned kSpf = 320;              /* 20 ms frames */
constexpr unsigned kSamplesPerMs = kRate / 1000;
const char *const kUkPeer = "447700900123@s.example.net";

struct FakeClock
{
    // In ticks of the 10 MHz clock below, so it starts at 300 ms. Nothing advances it except a
    // test writing to it; pulling audio leaves it alone.
    pj_uint64_t stamp = 3000000;
};
pj_uint64_t fake_stamp(void *u) { return static_cast<FakeClock *>(u)->stamp; }
/* 10 MHz, so a conversion that assumes milliseconds is caught. */
pj_uint64_t fake_freq(void *) { return 10000000; }
void fake_wall(void *, pj_time_val *tv) { *tv = {1700000000, 0}; }
// 10,000,000 ticks a second divided by 1000. Must change together with fake_freq.
constexpr pj_uint64_t kTicksPerMs = 10000;

/* What the speaker gets: frequencies that carry the first on part, ones
 * that must not, the cadence from the first sample (ms, positive on,
 * negative off) and the first on part's peak (0: not checked). The pull
 * is as long as the cadence. */
struct Sound
{
    std::vector<unsigned> freqs;
    std::vector<unsigned> absent;
    // The lengths should add up to a multiple of 20 ms, because pull works in whole frames: a
    // total of 510 would fetch 520 ms and leave 10 ms the table does not describe.
    std::vector<int> cadence;
    int peak;
};

// With no frequencies listed, only the cadence is checked: half a second in which no sample
// differs from zero.
const Sound kSilence = {{}, {}, {-500}, 0};

/* Share of x's energy at f (Goertzel): about 1 for a pure tone at f, 0.5
 * for each of two equal ones. */
double energy_share(const pj_int16_t *x, size_t n, double f)
{
    // The filter keeps just two past values, s1 and s2, and needs no table; f does not have to
    // fall on a whole number of cycles in the n samples.
    const double c = 2 * std::cos(2 * M_PI * f / kRate);
    double s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += (double)x[i] * x[i];
    }
    // For a sine of amplitude A, power comes to about (A * n / 2)^2 and total to n * A^2 / 2, so
    // the returned ratio is about 1 whatever the level or length. Input of zeros alone gives 0
    // instead of a division by zero.
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return total > 0 ? 2 * power / ((double)n * total) : 0;
}

/* On and off runs in whole milliseconds: a millisecond with any sample
 * sounds (the generator's off parts are exact zeros). */
std::vector<int> cadence_of(const std::vector<pj_int16_t> &x)
{
    std::vector<int> out;
    // Works on blocks of 16 samples and drops an incomplete last block. One sounding sample is
    // enough for a block, so a sine's zero crossings do not break up an on part. 32 sounding
    // samples followed by 16 zeros give {2, -1}.
    for (size_t b = 0; b + kSamplesPerMs <= x.size(); b += kSamplesPerMs) {
        bool on = false;
        for (size_t i = b; i < b + kSamplesPerMs; ++i)
            on = on || x[i] != 0;
        // The sign of the last run tells whether it is an on or an off part. A millisecond of the
        // same kind moves it one further from zero; otherwise a new run starts at 1 or -1, so no
        // run is ever 0.
        if (!out.empty() && (out.back() > 0) == on)
            out.back() += on ? 1 : -1;
        else
            out.push_back(on ? 1 : -1);
    }
    return out;
}

std::string show(const std::vector<int> &v)
{
    std::string s;
    for (int d : v)
        s += std::to_string(d) + " ";
    return s;
}

unsigned length_ms(const Sound &s)
{
    unsigned ms = 0;
    for (int d : s.cadence)
        ms += (unsigned)std::abs(d);
    return ms;
}

class KoToneTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // clock_ is handed over as the user pointer that fake_stamp casts back, which lets a test
        // move the call's time by writing clock_.stamp.
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, &clock_};
        ko_call_set_clock(&clk);
        params_.reset(new voip_params_t());
        // A fatal assertion inside a helper leaves only that helper. The wrapper makes SetUp stop
        // as well, so m_ and conf_ are not used half made; the tests wrap their own calls for the
        // same reason.
        ASSERT_NO_FATAL_FAILURE(make(kUkPeer, &m_, &conf_));
    }
    void TearDown() override
    {
        // Managers go before bridges because cleanup takes a manager's port out of its bridge,
        // which must still exist then. The status is ignored since some tests have already cleaned
        // up a manager that is listed here.
        for (ko_tone_playback_manager_t *m : managers_)
            (void)tone_playback_manager_cleanup(m);
        for (pjmedia_conf *c : bridges_)
            EXPECT_EQ(pjmedia_conf_destroy(c), PJ_SUCCESS);
        // The installed clock refers to clock_, a member of this fixture, so it is withdrawn
        // before the fixture goes away.
        ko_call_set_clock(nullptr);
        EngineTest::TearDown();
    }

    // Without a device nothing ticks the bridge in the background; the test takes that part
    // through the master port. Uses EXPECT and returns null on failure, as a fatal assertion needs
    // a function returning void. Each bridge is recorded for TearDown, so a test that destroys one
    // itself must also erase it from bridges_.
    pjmedia_conf *make_bridge()
    {
        pjmedia_conf *c = nullptr;
        EXPECT_EQ(pjmedia_conf_create(pool("conf"), 4, kRate, 1, kSpf, 16,
                                      PJMEDIA_CONF_NO_DEVICE, nullptr, &c),
                  PJ_SUCCESS);
        if (c)
            bridges_.push_back(c);
        return c;
    }

    /* A manager for peer on a bridge of its own. */
    void make(const char *peer, ko_tone_playback_manager_t **m, pjmedia_conf **conf)
    {
        *conf = make_bridge();
        ASSERT_NE(*conf, nullptr);
        ASSERT_EQ(tone_playback_manager_create(pool("tones"), *conf, params_.get(), peer, kRate,
                                               kSpf, m),
                  PJ_SUCCESS);
        managers_.push_back(*m);
    }

    /* ms of the bridge's playback signal, as the sound port pulls it. */
    static std::vector<pj_int16_t> pull(pjmedia_conf *conf, unsigned ms)
    {
        pjmedia_port *master = pjmedia_conf_get_master_port(conf);
        std::vector<pj_int16_t> out;
        std::vector<pj_int16_t> buf(kSpf);
        // Rounds up to whole 20 ms frames: 900 ms takes 45 of them. The generator keeps its
        // position between calls, so a second pull continues where the first one ended.
        for (unsigned t = 0; t < ms; t += kSpf / kSamplesPerMs) {
            pjmedia_frame f;
            // Set up afresh on each round because the port writes the type and size of what it
            // delivered back into the frame.
            std::memset(&f, 0, sizeof(f));
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = buf.data();
            f.size = f.capacity = buf.size() * sizeof(pj_int16_t);
            EXPECT_EQ(pjmedia_port_get_frame(master, &f), PJ_SUCCESS);
            // A port may answer with a frame that carries no audio and leave the buffer as it was.
            // Zeroing it keeps the previous frame's samples from being counted as sound.
            if (f.type != PJMEDIA_FRAME_TYPE_AUDIO || f.size == 0)
                std::fill(buf.begin(), buf.end(), 0);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    }

    // Pulls exactly as much as the cadence describes, then checks the cadence, the frequencies and
    // the peak in that order. A wrong cadence is reported without ending the check, so the
    // frequencies of a wrong tone show up in the same run.
    static void expect_sound(pjmedia_conf *conf, const Sound &s)
    {
        const std::vector<pj_int16_t> x = pull(conf, length_ms(s));
        const std::vector<int> got = cadence_of(x);
        bool same = got.size() == s.cadence.size();
        // Runs must agree in number and kind, and each in length to within 2 ms. The margin allows
        // for a fade or a sine near zero making a block at a run's edge look silent.
        for (size_t i = 0; same && i < got.size(); ++i)
            same = (got[i] > 0) == (s.cadence[i] > 0) && std::abs(got[i] - s.cadence[i]) <= 2;
        EXPECT_TRUE(same) << "cadence " << show(got) << "expected " << show(s.cadence);
        // Nothing more to measure when the pull begins with silence or the table names no
        // frequencies.
        if (got.empty() || got[0] < 0 || s.freqs.empty())
            return;
        /* The first on part without its fades. */
        const size_t from = 2 * kSamplesPerMs;
        // Leaves out 2 ms at both ends. An on part of 150 ms has 2400 samples, of which 2336 are
        // measured from sample 32 on.
        const size_t n = (size_t)got[0] * kSamplesPerMs - 2 * from;
        // Two equal frequencies hold about 0.5 of the energy each, so 0.3 accepts either kind of
        // tone with room for some imbalance, while one that must be absent may hold no more than
        // 0.05.
        for (unsigned f : s.freqs)
            EXPECT_GT(energy_share(&x[from], n, f), 0.3) << f << " Hz";
        for (unsigned f : s.absent)
            EXPECT_LT(energy_share(&x[from], n, f), 0.05) << f << " Hz";
        if (s.peak) {
            int peak = 0;
            for (size_t i = from; i < from + n; ++i)
                peak = std::max(peak, std::abs((int)x[i]));
            // 3 percent of the expected peak, as the samples need not hit the very top of the
            // sine: 5000 accepts 4850 to 5150.
            EXPECT_NEAR(peak, s.peak, s.peak * 0.03);
        }
    }

    // field must be an array of VOIP_TONE_DESC_SIZE bytes in params_. strncpy writes no terminator
    // when the text fills the space, hence the explicit zero; longer text is cut.
    void set_desc(char *field, const char *text)
    {
        std::strncpy(field, text, VOIP_TONE_DESC_SIZE - 1);
        field[VOIP_TONE_DESC_SIZE - 1] = '\0';
    }

    FakeClock clock_;
    std::unique_ptr<voip_params_t> params_;
    ko_tone_playback_manager_t *m_ = nullptr;
    pjmedia_conf *conf_ = nullptr;
    std::vector<ko_tone_playback_manager_t *> managers_;
    std::vector<pjmedia_conf *> bridges_;
};

/* The sounds of the fixed tables, each pulled for as long as its cadence
 * says; ringback is the peer's (calling code 44). */
const Sound kRingback = {{400, 450}, {425, 480}, {400, -200, 300}, 0};
const Sound kRingbackFromStart = {{400, 450}, {425, 480}, {400, -200, 400, -200}, 0};
const Sound kBusy = {{480, 620}, {400, 450}, {500, -500, 200}, 0};
// The rest after kBusy, which ended 200 ms into a 500 ms on part: 300 ms remain. A restarted tone
// would show 500 here and fail.
const Sound kBusyGoesOn = {{480, 620}, {400, 450}, {300, -500, 400}, 0};
const Sound kReconnecting = {{480}, {400, 620}, {200, -200, 100}, PJMEDIA_TONEGEN_DEFAULT_VOLUME};
// Follows kReconnecting, which used up 100 of the second 200 ms beep. What is left is 100 ms, then
// the 3000 ms pause and the next pair.
const Sound kReconnectingGoesOn = {{480}, {400, 620}, {100, -3000, 200, -200}, 0};
const Sound kShortTone = {{400}, {480}, {150, -50, 250, -550}, PJMEDIA_TONEGEN_DEFAULT_VOLUME};
/* Three times, then nothing. */
const Sound kPendingCall = {{600},
                            {480},
                            {150, -50, 150, -3000, 150, -50, 150, -3000, 150, -50, 150, -3490},
                            5000};
// The sound expected whenever the video upgrade parameter holds no usable description of its own.
const Sound kVideoUpgradeDefault = {{600}, {400, 700}, {150, -50, 150, -50}, 6000};

/* One request or withdrawal, what follows from it and what sounds then. */
struct Step
{
    enum Op { kStart, kStop } op;
    unsigned tone;
    pj_status_t status;
    // The tone that sounds, which need not be the one asked for: a request for KO_TONE_CONNECTING
    // is reported here as KO_TONE_RECONNECTING.
    unsigned playing;           /* afterwards */
    // Compared with a query for all 32 bits, so a bit left behind or set by mistake fails too. It
    // can differ from playing: a short tone plays with 0 here, and a bit that is no tone is kept
    // here with nothing playing.
    unsigned requested;         /* every tone bit that must be requested afterwards */
    // Null pulls nothing, which leaves the cadence where it was; the next step that listens hears
    // it from that point.
    const Sound *sound;
};

struct Sequence
{
    const char *name;
    std::vector<Step> steps;
};

// Each sequence runs on a manager and bridge of its own, its steps building on one another. A
// higher tone displaces a lower one, which restarts from its beginning once the higher is
// withdrawn, while a lower or repeated request leaves the sounding cadence untouched. Starting
// KO_TONE_NONE ends a ringback only if that is what plays; under busy, the ringback stays
// requested. Stopping KO_TONE_NONE succeeds and, as kReconnectingGoesOn shows, the interruption
// tone carries on from where it was instead of starting over.
const Sequence kSequences[] = {
    {"busy_over_ringback_then_ringback_from_its_start",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK,
       &kRingback},
      {Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_RINGBACK | KO_TONE_BUSY,
       &kBusy},
      {Step::kStop, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK,
       &kRingbackFromStart}}},
    {"lower_or_repeated_request_does_not_restart",
     {{Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY, &kBusy},
      {Step::kStart, KO_TONE_OFFER_SENT, PJ_SUCCESS, KO_TONE_BUSY,
       KO_TONE_BUSY | KO_TONE_OFFER_SENT, &kBusyGoesOn},
      {Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY | KO_TONE_OFFER_SENT,
       nullptr},
      /* The withdrawn tone is not the playing one. */
      {Step::kStop, KO_TONE_OFFER_SENT, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY, nullptr}}},
    {"connecting_plays_as_reconnecting_until_both_go",
     {{Step::kStart, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING, KO_TONE_CONNECTING,
       &kReconnecting},
      /* Withdrawing 128 alone leaves its cadence sounding. */
      {Step::kStop, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING, 0,
       &kReconnectingGoesOn},
      {Step::kStop, KO_TONE_RECONNECTING, PJ_SUCCESS, 0, 0, &kSilence}}},
    {"several_withdrawn_at_once",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK, nullptr},
      {Step::kStart, KO_TONE_CONNECTING, PJ_SUCCESS, KO_TONE_RECONNECTING,
       KO_TONE_RINGBACK | KO_TONE_CONNECTING, &kReconnecting},
      {Step::kStop, KO_TONE_RINGBACK | KO_TONE_CONNECTING | KO_TONE_RECONNECTING, PJ_SUCCESS, 0,
       0, &kSilence}}},
    {"none_stops_a_playing_ringback",
     {{Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK,
       &kRingback},
      {Step::kStart, KO_TONE_NONE, PJ_EIGNORED, 0, 0, &kSilence}}},
    {"none_leaves_other_tones",
     {{Step::kStart, KO_TONE_BUSY, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY, nullptr},
      {Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_BUSY, KO_TONE_BUSY | KO_TONE_RINGBACK,
       nullptr},
      {Step::kStart, KO_TONE_NONE, PJ_EIGNORED, KO_TONE_BUSY, KO_TONE_BUSY | KO_TONE_RINGBACK,
       &kBusy}}},
    {"short_tone_plays_once_and_is_never_kept",
     {{Step::kStart, KO_TONE_GROUP_CALL_EVENT_SHORT, PJ_SUCCESS, KO_TONE_GROUP_CALL_EVENT_SHORT,
       0, &kShortTone},
      {Step::kStart, KO_TONE_RINGBACK, PJ_SUCCESS, KO_TONE_RINGBACK, KO_TONE_RINGBACK, nullptr},
      /* With ringback gone nothing brings the short tone back. */
      {Step::kStop, KO_TONE_RINGBACK, PJ_SUCCESS, 0, 0, &kSilence}}},
    {"short_tone_under_a_higher_one",
     {{Step::kStart, KO_TONE_INCOMING_PENDING_CALL, PJ_SUCCESS, KO_TONE_INCOMING_PENDING_CALL,
       KO_TONE_INCOMING_PENDING_CALL, nullptr},
      {Step::kStart, KO_TONE_GROUP_CALL_EVENT_SHORT, PJ_SUCCESS, KO_TONE_INCOMING_PENDING_CALL,
       KO_TONE_INCOMING_PENDING_CALL, &kPendingCall}}},
    {"interruption_and_stop_zero_replays_the_top",
     {{Step::kStart, KO_TONE_INTERRUPTION, PJ_SUCCESS, KO_TONE_INTERRUPTION,
       KO_TONE_INTERRUPTION, &kReconnecting},
      {Step::kStop, KO_TONE_NONE, PJ_SUCCESS, KO_TONE_INTERRUPTION, KO_TONE_INTERRUPTION,
       &kReconnectingGoesOn}}},
    {"bits_that_are_no_tone",
     {{Step::kStart, 1024, -1, 0, 1024, &kSilence},
      {Step::kStop, 1024, -1, 0, 0, nullptr},
      {Step::kStart, KO_TONE_VIDEO_UPGRADE_REQUEST, PJ_SUCCESS, KO_TONE_VIDEO_UPGRADE_REQUEST,
       KO_TONE_VIDEO_UPGRADE_REQUEST, &kVideoUpgradeDefault},
      {Step::kStop, 1, -1, KO_TONE_VIDEO_UPGRADE_REQUEST, KO_TONE_VIDEO_UPGRADE_REQUEST,
       nullptr}}},
};

TEST_F(KoToneTest, HighestRequestedTonePlaysOnTheBridge)
{
    for (const Sequence &s : kSequences) {
        SCOPED_TRACE(s.name);
        ko_tone_playback_manager_t *m = nullptr;
        pjmedia_conf *conf = nullptr;
        ASSERT_NO_FATAL_FAILURE(make(kUkPeer, &m, &conf));
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step &st = s.steps[i];
            SCOPED_TRACE(i);
            pj_status_t status = st.op == Step::kStart
                                     ? tone_playback_manager_start_tone(m, st.tone)
                                     : tone_playback_manager_stop_tone(m, st.tone);
            // Status, playing tone and requested bits are read before any audio is pulled, so they
            // show the effect of the call alone. The checks are not fatal, and the two traces name
            // the sequence and step that failed.
            EXPECT_EQ(status, st.status);
            EXPECT_EQ(tone_playback_manager_playing_tone(m), st.playing);
            EXPECT_EQ(tone_playback_manager_query_tone(m, ~0u), st.requested);
            if (st.sound)
                expect_sound(conf, *st.sound);
        }
    }
}

// The manager picks the ringback from the digits that open the peer's address. In the multiplied
// case 425 Hz times 50 Hz is heard as 425 - 50 = 375 and 425 + 50 = 475, with nothing at 425
// itself, which is why 425 is listed as absent. An empty peer gets the same pair, 440 and 480, as
// a number without a row.
TEST_F(KoToneTest, RingbackFollowsThePeersCallingCode)
{
    struct Case
    {
        const char *peer;
        Sound sound;
    } cases[] = {
        {kUkPeer, {{400, 450}, {425}, {400, -200, 400, -2000, 400}, 0}},
        /* Multiplied: heard at the sum and the difference. */
        {"20100123456@s.example.net", {{375, 475}, {425}, {2000, -1000, 500}, 0}},
        /* No row: the first one, code 1. */
        {"999123@s.example.net", {{440, 480}, {460}, {2000, -4000, 500}, 0}},
        /* An on time of 0 is a long tone without pause. */
        {"256700000000@s.example.net", {{425}, {400}, {1000, -4000, 1500}, 0}},
        {"964700000000@s.example.net", {{400}, {425}, {2500}, 0}},
        {"", {{440, 480}, {460}, {2000, -500}, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peer);
        ko_tone_playback_manager_t *m = nullptr;
        pjmedia_conf *conf = nullptr;
        ASSERT_NO_FATAL_FAILURE(make(c.peer, &m, &conf));
        ASSERT_EQ(tone_playback_manager_start_tone(m, KO_TONE_RINGBACK), PJ_SUCCESS);
        expect_sound(conf, c.sound);
    }
}

// The texts are written into params_ after the manager has been created, so a case passes only if
// the manager reads them when the tone starts. The two tones treat a bad text differently:
// OfferSent fails with PJ_EINVAL and stays silent, the video upgrade request succeeds with its
// default sound.
TEST_F(KoToneTest, DescriptionsComeFromTheLiveParameters)
{
    struct Case
    {
        const char *name;
        unsigned tone;
        const char *desc;
        pj_status_t status;
        Sound sound;
    } cases[] = {
        {"offer_sent_bracketed", KO_TONE_OFFER_SENT, "[400,0,1000,3000,0]", PJ_SUCCESS,
         {{400}, {480}, {1000, -1000}, PJMEDIA_TONEGEN_DEFAULT_VOLUME}},
        /* A text opening with a digit describes nothing: OfferSent plays
         * nothing. */
        {"offer_sent_leading_digit", KO_TONE_OFFER_SENT, "400,0,1000,3000,0]", PJ_EINVAL,
         kSilence},
        {"offer_sent_empty", KO_TONE_OFFER_SENT, "", PJ_EINVAL, kSilence},
        {"video_upgrade_own", KO_TONE_VIDEO_UPGRADE_REQUEST, "[700,0,100,100,3000]", PJ_SUCCESS,
         {{700}, {600}, {100, -100, 100, -100}, 3000}},
        {"video_upgrade_unparsable", KO_TONE_VIDEO_UPGRADE_REQUEST, "700,0,100,100,3000",
         PJ_SUCCESS, kVideoUpgradeDefault},
        /* Would wrap to 400 Hz in 16 bits. */
        {"video_upgrade_value_too_big", KO_TONE_VIDEO_UPGRADE_REQUEST, "[65936,0,100,100,0]",
         PJ_SUCCESS, kVideoUpgradeDefault},
        /* A tone without length sounds nothing. */
        {"video_upgrade_tone_without_length", KO_TONE_VIDEO_UPGRADE_REQUEST,
         "[900,0,0,0,0][900,0,100,100,0]", PJ_SUCCESS, kVideoUpgradeDefault},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ko_tone_playback_manager_t *m = nullptr;
        pjmedia_conf *conf = nullptr;
        ASSERT_NO_FATAL_FAILURE(make(kUkPeer, &m, &conf));
        // All cases share params_, so both texts are emptied first; otherwise a case would inherit
        // what an earlier one had set.
        set_desc(params_->connecting_tone_desc, "");
        set_desc(params_->video_upgrade_requestee_tone_desc, "");
        set_desc(c.tone == KO_TONE_OFFER_SENT ? params_->connecting_tone_desc
                                              : params_->video_upgrade_requestee_tone_desc,
                 c.desc);
        EXPECT_EQ(tone_playback_manager_start_tone(m, c.tone), c.status);
        // A tone that could not start must not be reported as playing, although its bit stays
        // requested.
        EXPECT_EQ(tone_playback_manager_playing_tone(m), c.status == PJ_SUCCESS ? c.tone : 0u);
        /* Requested even when it cannot play. */
        EXPECT_EQ(tone_playback_manager_query_tone(m, c.tone), c.tone);
        expect_sound(conf, c.sound);
    }
}

TEST_F(KoToneTest, PlayingAgainTakesNoMemory)
{
    set_desc(params_->connecting_tone_desc, "[400,0,1000,3000,0] [450,0,100,100,0]");
    set_desc(params_->video_upgrade_requestee_tone_desc, "[700,0,100,100,3000]");
    pj_pool_t *p = pool("tones");   /* only this manager's */
    ko_tone_playback_manager_t *m = nullptr;
    ASSERT_EQ(tone_playback_manager_create(p, conf_, params_.get(), kUkPeer, kRate, kSpf, &m),
              PJ_SUCCESS);
    managers_.push_back(m);
    // Both tones play once before the measurement, because the port is made at the first tone and
    // that memory is expected.
    ASSERT_EQ(tone_playback_manager_start_tone(m, KO_TONE_OFFER_SENT), PJ_SUCCESS);
    ASSERT_EQ(tone_playback_manager_start_tone(m, KO_TONE_VIDEO_UPGRADE_REQUEST), PJ_SUCCESS);
    const pj_size_t used = pj_pool_get_used_size(p);
    for (int i = 0; i < 50; ++i) {
        // OfferSent remains requested throughout, so each withdrawal leaves a tone to return to.
        // Pool memory is given back only when the whole pool goes, so even a few bytes taken per
        // round would add up over a long call and show in the used size.
        ASSERT_EQ(tone_playback_manager_stop_tone(m, KO_TONE_VIDEO_UPGRADE_REQUEST), PJ_SUCCESS);
        ASSERT_EQ(tone_playback_manager_start_tone(m, KO_TONE_VIDEO_UPGRADE_REQUEST), PJ_SUCCESS);
    }
    EXPECT_EQ(pj_pool_get_used_size(p), used);
}

TEST_F(KoToneTest, ShortToneEndsOnTheCallClock)
{
    ASSERT_EQ(tone_playback_manager_start_tone(m_, KO_TONE_GROUP_CALL_EVENT_SHORT), PJ_SUCCESS);
    const pj_uint64_t started = clock_.stamp;
    // One millisecond short of the limit the tone must survive the check. Time passes only through
    // clock_.stamp, and the tone ends only when stop_expired_tone is called, not by itself.
    clock_.stamp = started + (KO_TONE_SHORT_TONE_MS - 1) * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), (unsigned)KO_TONE_GROUP_CALL_EVENT_SHORT);
    // The clock has moved almost to the limit but no audio has been pulled yet, so the cadence is
    // still heard from its first sample.
    expect_sound(conf_, {{400}, {}, {150, -50, 100}, 0});
    clock_.stamp = started + KO_TONE_SHORT_TONE_MS * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), 0u);
    expect_sound(conf_, kSilence);

    /* Only the short tone expires. */
    ASSERT_EQ(tone_playback_manager_start_tone(m_, KO_TONE_RINGBACK), PJ_SUCCESS);
    // An hour later by the call clock, 3,600,000 ms, and ringback still plays.
    clock_.stamp += 3600 * 1000 * kTicksPerMs;
    tone_playback_manager_stop_expired_tone(m_);
    EXPECT_EQ(tone_playback_manager_playing_tone(m_), (unsigned)KO_TONE_RINGBACK);
    expect_sound(conf_, kRingbackFromStart);
    // Returns no status; the check is that a null manager is tolerated.
    tone_playback_manager_stop_expired_tone(nullptr);
}

TEST_F(KoToneTest, CleanupTakesThePortOutOfTheBridge)
{
    /* Before any tone there is no port to remove. */
    EXPECT_EQ(tone_playback_manager_cleanup(m_), PJ_SUCCESS);
    // Has to come before the second manager is used: its cleanup logs this very line, and the log
    // keeps lines from the whole test.
    EXPECT_FALSE(log_.contains("Destroying ringback port"));

    ko_tone_playback_manager_t *m = nullptr;
    pjmedia_conf *conf = nullptr;
    ASSERT_NO_FATAL_FAILURE(make(kUkPeer, &m, &conf));
    ASSERT_EQ(tone_playback_manager_start_tone(m, KO_TONE_BUSY), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Ringback port created"));
    EXPECT_EQ(tone_playback_manager_cleanup(m), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Removing ringback port"));
    EXPECT_TRUE(log_.contains("Destroying ringback port"));
    EXPECT_EQ(tone_playback_manager_playing_tone(m), 0u);
    /* The bridge lives on without it: silent, and the slot is free again
     * (a 4-slot bridge takes three ports). */
    expect_sound(conf, kSilence);
    std::vector<pjmedia_port *> ports;
    // The bridge's master port holds one of the four slots. Were the manager's port still in the
    // bridge, the third of these additions would find no room.
    for (int i = 0; i < 3; ++i) {
        pjmedia_port *p = nullptr;
        ASSERT_EQ(pjmedia_tonegen_create2(pool(), nullptr, kRate, 1, kSpf, 16, 0, &p),
                  PJ_SUCCESS);
        unsigned slot = 0;
        EXPECT_EQ(pjmedia_conf_add_port(conf, pool(), p, nullptr, &slot), PJ_SUCCESS) << i;
        ports.push_back(p);
    }
    /* Nothing sounds on a manager whose bridge is gone. */
    EXPECT_EQ(tone_playback_manager_start_tone(m, KO_TONE_RINGBACK), PJ_EBUG);
    EXPECT_EQ(tone_playback_manager_cleanup(m), PJ_SUCCESS);
    // The bridge goes first, as it still refers to the three ports. Erasing it from the list keeps
    // TearDown from destroying it twice. The manager stays listed and is cleaned up once more
    // there, which works because its earlier cleanup already let go of the bridge.
    EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);
    bridges_.erase(std::find(bridges_.begin(), bridges_.end(), conf));
    for (pjmedia_port *p : ports)
        EXPECT_EQ(pjmedia_port_destroy(p), PJ_SUCCESS);
}

TEST_F(KoToneTest, NoManagerOrMissingArgumentIsRefused)
{
    EXPECT_EQ(tone_playback_manager_start_tone(nullptr, KO_TONE_RINGBACK), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_start_tone(nullptr, KO_TONE_NONE), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_stop_tone(nullptr, KO_TONE_RINGBACK), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_query_tone(nullptr, ~0u), 0u);
    EXPECT_EQ(tone_playback_manager_playing_tone(nullptr), 0u);
    EXPECT_EQ(tone_playback_manager_play_next_top_priority_tone(nullptr), PJ_EINVAL);
    EXPECT_EQ(tone_playback_manager_cleanup(nullptr), PJ_EINVAL);
    EXPECT_EQ(stop_playback_tone(nullptr, KO_TONE_BUSY), PJ_EINVAL);

    pj_pool_t *p = pool();
    const voip_params_t *prm = params_.get();
    ko_tone_playback_manager_t *m = nullptr;
    // Each row spoils exactly one argument and leaves the others valid, so a refusal can be traced
    // to that argument by the row's index.
    struct Case
    {
        pj_pool_t *pool;
        pjmedia_conf *conf;
        const voip_params_t *params;
        const char *peer;
        unsigned rate, spf;
        ko_tone_playback_manager_t **out;
    } cases[] = {
        {nullptr, conf_, prm, kUkPeer, kRate, kSpf, &m},
        {p, nullptr, prm, kUkPeer, kRate, kSpf, &m},
        {p, conf_, nullptr, kUkPeer, kRate, kSpf, &m},
        {p, conf_, prm, nullptr, kRate, kSpf, &m},
        {p, conf_, prm, kUkPeer, 0, kSpf, &m},
        {p, conf_, prm, kUkPeer, kRate, 0, &m},
        {p, conf_, prm, kUkPeer, kRate, kSpf, nullptr},
    };
    for (size_t i = 0; i < PJ_ARRAY_SIZE(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(tone_playback_manager_create(c.pool, c.conf, c.params, c.peer, c.rate, c.spf,
                                               c.out),
                  PJ_EINVAL)
            << i;
        // A refused call must not store anything in the caller's pointer, which starts out null.
        EXPECT_EQ(m, nullptr);
    }
}

/* Every allocation of the manager and its port failing in turn: an error,
 * nothing sounding, and the next tone tries again. */
TEST_F(KoToneTest, MemoryRunningOutLeavesNothingHalfMade)
{
#ifdef NDEBUG
    const bool play = true;
#else
    /* The runtime asserts on a mutex it cannot allocate in debug builds:
     * the port's runs only where it does not. */
    const bool play = false;
#endif
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
    unsigned failures = 0;
    do {
        // The bridge comes from the fixture's own pool, so the injected failures hit only what the
        // manager and its port allocate. A new one per run ensures that silence or sound stems
        // from this run.
        pjmedia_conf *conf = make_bridge();
        ASSERT_NE(conf, nullptr);
        pj_pool_t *p = pj_pool_create(&f.base, "tones", 64, 64, nullptr);
        ASSERT_NE(p, nullptr);
        ko_tone_playback_manager_t *m = nullptr;
        pj_status_t st = tone_playback_manager_create(p, conf, params_.get(), kUkPeer, kRate,
                                                      kSpf, &m);
        if (st == PJ_SUCCESS && play)
            st = tone_playback_manager_start_tone(m, KO_TONE_BUSY);
        if (st == PJ_SUCCESS) {
            if (play)
                expect_sound(conf, kBusy);
        } else {
            // Whichever allocation failed, the caller sees PJ_ENOMEM, and pulling the bridge
            // afterwards shows that no partly made port is left sounding in it.
            EXPECT_EQ(st, PJ_ENOMEM);
            ++failures;
            expect_sound(conf, kSilence);
        }
        // Creation may have succeeded with only the tone failing, so the manager is cleaned up in
        // both outcomes. This comes before the pool is released, since its memory holds the
        // manager and its port. For the same reason the manager is not added to managers_:
        // TearDown would reach it after its memory was gone.
        if (m) {
            EXPECT_EQ(tone_playback_manager_cleanup(m), PJ_SUCCESS);
        }
        pj_pool_release(p);
    } while (ko_fail_pool_next_run(&f));
    /* The record and the peer's text, then the port, its name and lock
     * and its bridge slot. */
    EXPECT_GE(failures, play ? 5u : 2u);
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

/* The bridge pulls the port on the device thread while the call's
 * threads change the tone. */
TEST_F(KoToneTest, TonesChangeWhileTheBridgeTicks)
{
    std::atomic<bool> done{false};
    // One 20 ms frame per round, so the flag is looked at after every frame. Only this thread
    // pulls conf_ while it runs.
    std::thread device([&] {
        while (!done.load())
            (void)pull(conf_, 20);
    });
    const unsigned tones[] = {KO_TONE_RINGBACK, KO_TONE_BUSY, KO_TONE_CONNECTING,
                              KO_TONE_INCOMING_PENDING_CALL, KO_TONE_GROUP_CALL_EVENT_SHORT};
    // 200 rounds start each of the five tones 40 times. Stopping on every third round reaches all
    // of them, as 3 and 5 share no factor: rounds 0, 3, 6, 9 and 12 stop entries 0, 3, 1, 4 and 2.
    // The checks here are not fatal because leaving the function with the thread unjoined would
    // end the program.
    for (int round = 0; round < 200; ++round) {
        const unsigned t = tones[round % PJ_ARRAY_SIZE(tones)];
        EXPECT_EQ(tone_playback_manager_start_tone(m_, t), PJ_SUCCESS);
        if (round % 3 == 0) {
            // KO_TONE_RECONNECTING is withdrawn along with the tone because a connecting request
            // plays under that bit and would otherwise keep sounding.
            EXPECT_EQ(tone_playback_manager_stop_tone(m_, t | KO_TONE_RECONNECTING), PJ_SUCCESS);
        }
    }
    // Done while the device thread is still pulling, so the port is also removed from a ticking
    // bridge. The thread is joined before TearDown destroys that bridge.
    EXPECT_EQ(tone_playback_manager_cleanup(m_), PJ_SUCCESS);
    done = true;
    device.join();
}

/* Parser cases. Values: first and second frequency, on, off, volume. */
struct ParseCase
{
    const char *name;
    // A std::string, so that a case can hold a zero byte in the middle and still know its full
    // length.
    std::string text;
    pj_status_t status;
    // Left empty for a failing case, and also for a successful one whose tones are not compared,
    // such as values_160.
    std::vector<pjmedia_tonegen_tone> tones;
    const char *log;            /* a line the case logs */
};

// Puts a comma before each number, so after the opening bracket the text does not begin with a
// digit. Every third value of five, the on time, is 100; the others are their own index: six
// values give ",0,1,100,3,4,5".
std::string values_text(unsigned n)
{
    std::string s;
    for (unsigned i = 0; i < n; ++i)
        s += "," + std::to_string(i % 5 == 2 ? 100 : i);
    return s;
}

// Values are runs of digits and whatever lies between them separates, so a minus sign has no
// effect. Five values make a tone. The volume is stored in 16 signed bits, so 40000 comes out as
// 40000 - 65536 = -25536 and 65535 as -1. Range is judged by value, not by digit count: 0000400 is
// read as 400, while 70000 behind a row of zeros is refused. 161 values are reported as too many,
// 32 * 5 = 160 being the limit, and not as a count that five does not divide.
const ParseCase kParseCases[] = {
    {"bracketed_one_tone", "[400,0,1000,3000,0]", PJ_SUCCESS, {{400, 0, 1000, 3000, 0, 0}},
     "number of tones parsed: 1."},
    {"leading_digit_describes_nothing", "400,0,1000,3000,0]", PJ_EINVAL, {},
     "does not describe any tones"},
    {"no_digits", "[ , ]", PJ_EINVAL, {}, "does not describe any tones"},
    {"empty", "", PJ_EINVAL, {}, "connecting_tone_desc string is empty."},
    {"minus_signs_are_skipped", "[-480,-620,500,500,-5]", PJ_SUCCESS,
     {{480, 620, 500, 500, 5, 0}}, nullptr},
    {"any_separators_two_tones", "a480 b620 c500 d500 e7000 /600/0/0/50/40000 ]]", PJ_SUCCESS,
     {{480, 620, 500, 500, 7000, 0}, {600, 0, 0, 50, (pj_int16_t)-25536, 0}}, nullptr},
    {"not_a_multiple_of_five", "[1,2,3,4]", PJ_EINVAL, {},
     "should be a multiple of 5, got 4 instead"},
    {"largest_value", "[65535,0,1,0,65535]", PJ_SUCCESS, {{65535, 0, 1, 0, -1, 0}}, nullptr},
    {"value_above_16_bits", "[65536,0,1,1,0]", PJ_EINVAL, {}, "out of range"},
    {"long_digit_run", "[400,0,1,1,000000000000000000000070000]", PJ_EINVAL, {},
     "out of range"},
    {"leading_zeros_are_read", "[0000400,0,1,1,0]", PJ_SUCCESS, {{400, 0, 1, 1, 0, 0}},
     nullptr},
    {"on_and_off_both_zero", "[400,0,1,1,0,450,0,0,0,0]", PJ_EINVAL, {},
     "tone 1 has neither on nor off time"},
    {"values_160", "[" + values_text(160), PJ_SUCCESS, {}, "number of tones parsed: 32."},
    {"values_161", "[" + values_text(161), PJ_EINVAL, {}, "expected at most 160"},
    {"stops_at_zero_byte", std::string("[400,0,1,1,0", 12) + '\0' + ",500,0,1,1,0", PJ_SUCCESS,
     {{400, 0, 1, 1, 0, 0}}, nullptr},
};

TEST_F(KoToneTest, DescriptionParser)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        /* Exactly the text's bytes, no terminator: a read past them is
         * caught. */
        std::unique_ptr<char[]> text(new char[c.text.size() ? c.text.size() : 1]);
        std::memcpy(text.get(), c.text.data(), c.text.size());
        // One element more than the parser is told about. With all 32 tones used, the spare one
        // still holds the fill pattern unless something wrote past the limit.
        pjmedia_tonegen_tone tones[KO_TONE_DESC_MAX_TONES + 1];
        std::memset(tones, 0x5a, sizeof(tones));
        // A value no case yields, so the 0 expected after a failure must have been written by the
        // parser.
        unsigned count = 99;
        EXPECT_EQ(ko_tone_desc_parse(text.get(), c.text.size(), tones, KO_TONE_DESC_MAX_TONES,
                                     &count),
                  c.status);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
        if (c.status != PJ_SUCCESS) {
            EXPECT_EQ(count, 0u);
            // A refused text must leave the caller's array untouched, even if its first tones were
            // readable, as in on_and_off_both_zero.
            EXPECT_EQ(((unsigned char *)tones)[0], 0x5a);
            continue;
        }
        EXPECT_EQ(((unsigned char *)&tones[count])[0], 0x5a) << "written past the tones";
        if (c.tones.empty())
            continue;
        ASSERT_EQ(count, c.tones.size());
        for (unsigned i = 0; i < count; ++i) {
            const pjmedia_tonegen_tone &a = tones[i], &e = c.tones[i];
            EXPECT_EQ(a.freq1, e.freq1) << i;
            EXPECT_EQ(a.freq2, e.freq2) << i;
            EXPECT_EQ(a.on_msec, e.on_msec) << i;
            EXPECT_EQ(a.off_msec, e.off_msec) << i;
            EXPECT_EQ(a.volume, e.volume) << i;
            // The fill pattern would show here if the parser left this field unset.
            EXPECT_EQ(a.flags, 0u) << i;
        }
    }
}

TEST_F(KoToneTest, DescriptionParserKeepsToTheCallersArray)
{
    pjmedia_tonegen_tone tones[3];
    unsigned count = 0;
    const std::string two = "[1,0,1,1,0,2,0,1,1,0]";
    // Room for one tone means at most 5 values; the ten in the text are refused outright, not cut
    // down to the first tone.
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), two.size(), tones, 1, &count), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("expected at most 5"));
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), two.size(), tones, 2, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 2u);
    /* The length bounds the text as a zero byte does. */
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), 11, tones, 2, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), two.size(), nullptr, 2, &count), PJ_EINVAL);
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), two.size(), tones, 0, &count), PJ_EINVAL);
    EXPECT_EQ(ko_tone_desc_parse(two.c_str(), two.size(), tones, 2, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_tone_desc_parse(nullptr, 5, tones, 2, &count), PJ_EINVAL);
}

} // namespace
