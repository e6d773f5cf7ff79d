/* What the sound port's tests share: scripted time, the simulated audio
 * machine under the device layer, a downstream test port, device frames
 * handed to the callbacks, and signal measures. */
#ifndef SOUND_PORT_FIXTURE_H
#define SOUND_PORT_FIXTURE_H

#include "ko_test.h"
#include "ko_test_sim_audio.h"
#include "sound_port_int.h"

#include <math.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace snd_test {

using Samples = std::vector<pj_int16_t>;

/* Scripted time in microseconds. The clock threads move it when they
 * sleep, unless the test stalls them: a stalled sleep waits until the
 * stall is lifted, so a clock thread makes no tick while the test runs the
 * callbacks and moves the time itself. */
struct FakeTime
{
    static constexpr pj_uint64_t kFreq = 1000000;

    static pj_status_t get_ts(void *u, pj_timestamp *ts)
    {
        FakeTime *t = static_cast<FakeTime *>(u);
        if (t->on_read)
            t->on_read();
        ts->u64 = t->now.load();
        return PJ_SUCCESS;
    }
    static pj_status_t get_freq(void *, pj_timestamp *f)
    {
        f->u64 = kFreq;
        return PJ_SUCCESS;
    }
    static void sleep(void *u, unsigned msec)
    {
        FakeTime *t = static_cast<FakeTime *>(u);
        {
            std::unique_lock<std::mutex> g(t->mu);
            if (t->stalled) {
                ++t->parked;
                t->cv.notify_all();
                t->cv.wait(g, [&] { return !t->stalled; });
                --t->parked;
            }
        }
        t->now += msec ? (pj_uint64_t)msec * kFreq / 1000 : kFreq / 10000;
        std::this_thread::yield();
    }
    void stall(bool on)
    {
        std::lock_guard<std::mutex> g(mu);
        stalled = on;
        cv.notify_all();
    }
    void advance_ms(unsigned ms) { now += (pj_uint64_t)ms * kFreq / 1000; }
    /* Returns once n clock threads sleep in the stall: a thread that has
     * not reached its first sleep yet would otherwise tick on the time the
     * test moves. */
    void wait_parked(int n)
    {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [&] { return parked >= n; });
    }

    std::atomic<pj_uint64_t> now{1000000};
    /* Runs at every read; set and cleared while no other thread reads. */
    std::function<void()> on_read;
    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false;
    int parked = 0;                     /* threads held by the stall */
    pjmedia_clock_timer rec{&get_ts, &get_freq, &sleep, this};
};

/* The downstream port: keeps what is put (samples and stamps) and answers
 * get_frame from a queue of frames (no audio when empty), or from what was
 * put when it loops back. A callback may run on put. */
class TestPort
{
public:
    TestPort(unsigned rate, unsigned spf, unsigned channels = 1, unsigned bits = 16)
        : spf_(spf)
    {
        pj_str_t name = pj_str(const_cast<char *>("test"));
        pjmedia_port_info_init(&port_.info, &name, PJMEDIA_FOURCC('T', 'E', 'S', 'T'), rate,
                               channels, bits, spf);
        port_.port_data.pdata = this;
        port_.put_frame = &on_put;
        port_.get_frame = &on_get;
    }
    pjmedia_port *port() { return &port_; }

    void queue(const Samples &frame)
    {
        std::lock_guard<std::mutex> g(mu_);
        play_.push_back(frame);
    }
    void set_loopback(bool on) { loopback_ = on; }
    void set_get_status(pj_status_t st) { get_status_ = st; }

    Samples captured()
    {
        std::lock_guard<std::mutex> g(mu_);
        return captured_;
    }
    std::vector<pj_uint64_t> stamps()
    {
        std::lock_guard<std::mutex> g(mu_);
        return stamps_;
    }
    std::vector<pj_size_t> sizes()
    {
        std::lock_guard<std::mutex> g(mu_);
        return sizes_;
    }
    unsigned gets() const { return gets_.load(); }
    unsigned puts() const { return puts_.load(); }

    /* Runs inside put_frame, with no lock of the port held. */
    std::function<void()> on_put_hook;

private:
    static pj_status_t on_put(pjmedia_port *p, pjmedia_frame *f)
    {
        TestPort *t = static_cast<TestPort *>(p->port_data.pdata);
        ++t->puts_;
        {
            std::lock_guard<std::mutex> g(t->mu_);
            const pj_int16_t *s = static_cast<const pj_int16_t *>(f->buf);
            t->captured_.insert(t->captured_.end(), s, s + f->size / 2);
            t->stamps_.push_back(f->timestamp.u64);
            t->sizes_.push_back(f->size);
            if (t->loopback_)
                t->play_.emplace_back(s, s + f->size / 2);
        }
        if (t->on_put_hook)
            t->on_put_hook();
        return PJ_SUCCESS;
    }
    static pj_status_t on_get(pjmedia_port *p, pjmedia_frame *f)
    {
        TestPort *t = static_cast<TestPort *>(p->port_data.pdata);
        ++t->gets_;
        if (t->get_status_ != PJ_SUCCESS)
            return t->get_status_;
        std::lock_guard<std::mutex> g(t->mu_);
        if (t->play_.empty() || f->capacity < t->spf_ * 2) {
            f->type = PJMEDIA_FRAME_TYPE_NONE;
            return PJ_SUCCESS;
        }
        Samples &s = t->play_.front();
        pj_memcpy(f->buf, s.data(), s.size() * 2);
        f->size = s.size() * 2;
        f->type = PJMEDIA_FRAME_TYPE_AUDIO;
        t->play_.pop_front();
        return PJ_SUCCESS;
    }

    pjmedia_port port_{};
    unsigned spf_;
    std::mutex mu_;
    std::deque<Samples> play_;
    Samples captured_;
    std::vector<pj_uint64_t> stamps_;
    std::vector<pj_size_t> sizes_;
    bool loopback_ = false;
    pj_status_t get_status_ = PJ_SUCCESS;
    std::atomic<unsigned> gets_{0}, puts_{0};
};

/* One device frame through a callback: the record callback reads in,
 * the playback callback fills out. */
inline pj_status_t device_record(pjmedia_snd_port *p, Samples in)
{
    pjmedia_frame f{};
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = in.data();
    f.size = f.capacity = in.size() * 2;
    return snd_port_rec_cb(p, &f);
}
inline pj_status_t device_play(pjmedia_snd_port *p, Samples *out, pj_uint64_t ts = 0)
{
    pjmedia_frame f{};
    f.buf = out->data();
    f.size = f.capacity = out->size() * 2;
    f.timestamp.u64 = ts;
    return snd_port_play_cb(p, &f);
}

/* The engine fixture with the scripted time installed for the clocks and
 * the sound port, and the device layer up over the simulated machine
 * (whose own clock paces the device streams). */
class SoundPortTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_clock_set_timer(&time_.rec), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_snd_port_set_timer(&time_.rec), PJ_SUCCESS);
        ASSERT_EQ(audio_.install(), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_aud_subsys_init(&cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        time_.stall(false);
        for (pjmedia_snd_port *p : ports_)
            EXPECT_EQ(pjmedia_snd_port_destroy(p), PJ_SUCCESS);
        pjmedia_aud_subsys_shutdown();
        audio_.uninstall();
        pjmedia_snd_port_set_timer(nullptr);
        pjmedia_clock_set_timer(nullptr);
        EngineTest::TearDown();
    }

    /* A two-way port on the virtual device; device_rate 0 keeps the
     * port's rate. */
    pj_status_t make(unsigned rate, unsigned spf, unsigned dev_rate, unsigned dev_spf,
                     unsigned options, pjmedia_snd_port **out, unsigned channels = 1,
                     const pjmedia_echo_settings *ec = nullptr, unsigned ec_tail = 0)
    {
        pjmedia_snd_port_param prm;
        pjmedia_snd_port_param_default(&prm);
        pj_status_t st = pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV,
                                                       &prm.base);
        if (st != PJ_SUCCESS)
            return st;
        prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        prm.base.clock_rate = rate;
        prm.base.samples_per_frame = spf;
        prm.base.channel_count = channels;
        prm.base.bits_per_sample = 16;
        prm.device_clock_rate = dev_rate;
        prm.device_samples_per_frame = dev_spf;
        prm.options = options;
        if (ec) {
            prm.ec_settings = *ec;
            prm.base.flags |= PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
            prm.base.ec_tail_ms = ec_tail;
        }
        *out = nullptr;
        st = pjmedia_snd_port_create2(pool("snd", 64000, 64000), &prm, out);
        if (st == PJ_SUCCESS)
            ports_.push_back(*out);
        return st;
    }
    void destroy(pjmedia_snd_port *p)
    {
        ports_.erase(std::remove(ports_.begin(), ports_.end(), p), ports_.end());
        EXPECT_EQ(pjmedia_snd_port_destroy(p), PJ_SUCCESS);
    }

    FakeTime time_;
    ko_test::SimAudio audio_;
    std::vector<pjmedia_snd_port *> ports_;
};

/* The software canceller's settings. */
inline pjmedia_echo_settings webrtc_ec(pj_uint8_t kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC)
{
    pjmedia_echo_settings s{};
    s.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
    s.kind = kind;
    s.nlp_mode = 1;
    return s;
}

/* --- measures ------------------------------------------------------------ */

inline double goertzel_power(const Samples &x, size_t from, size_t to, double freq,
                             double rate)
{
    const double w = 2 * M_PI * freq / rate, c = 2 * cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

/* The strongest frequency between lo and hi, in steps of step Hz. */
inline double goertzel_peak(const Samples &x, size_t from, size_t to, double rate, double lo,
                            double hi, double step)
{
    double best_f = lo, best = -1;
    for (double f = lo; f <= hi; f += step) {
        const double p = goertzel_power(x, from, to, f, rate);
        if (p > best) {
            best = p;
            best_f = f;
        }
    }
    return best_f;
}

/* Signal to residual of the best-fitting sine of freq (amplitude and
 * phase by least squares), in dB. */
inline double sine_snr_db(const Samples &x, size_t from, size_t to, double freq, double rate)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = from; i < to; ++i) {
        const double s = sin(2 * M_PI * freq * i / rate), c = cos(2 * M_PI * freq * i / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    double sig = 0, res = 0;
    for (size_t i = from; i < to; ++i) {
        const double fit = a * sin(2 * M_PI * freq * i / rate) +
                           b * cos(2 * M_PI * freq * i / rate);
        sig += fit * fit;
        res += (x[i] - fit) * (x[i] - fit);
    }
    return 10 * log10(sig / std::max(res, 1e-9));
}

} // namespace snd_test

#endif
