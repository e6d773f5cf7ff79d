/* The call's sound port for the call tests: a port on the virtual device
 * over the simulated audio machine, connected to the call's bridge master
 * port, and the bridge's links as its log lines tell them.
 *
 * The port stamps its callbacks with the call clock the test moves (ms);
 * the device runs on the simulated platform's clock, which stands still
 * until the test lets device time pass with ticks. */
#ifndef KO_TEST_SOUND_PORT_H
#define KO_TEST_SOUND_PORT_H

#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_test_sim_audio.h"

#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/clock.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <utility>

namespace ko_test {

class TestSoundPort
{
public:
    /* call_now: the call clock's stamp in ms. */
    using now_fn = pj_uint64_t (*)();

    explicit TestSoundPort(now_fn call_now)
    {
        s_call_now = call_now;
    }
    ~TestSoundPort()
    {
        s_call_now = nullptr;
        if (s_audio == &audio_)
            s_audio = nullptr;
    }

    /* Call before the engine comes up. The device layer keeps the pool
     * factory of the first endpoint that brought it up while any endpoint
     * holds it: the program's shared endpoint, made inside an engine's
     * lifetime, would leave it on the engine's factory once that goes. */
    static void before_engine() { (void)shared_endpt(); }

    /* Installs the port's timer and the simulated machine (this thread
     * attached to its clock), brings the device layer up when nobody has
     * and opens a two-way port at rate/spf on the virtual device,
     * connected to the master port of ctx's bridge (made here when ctx
     * has none). */
    pj_status_t open(ko_call_ctx_t *ctx, pj_pool_t *pool, unsigned rate = 16000,
                     unsigned spf = 320)
    {
        pj_status_t st = pjmedia_snd_port_set_timer(&port_timer_);
        if (st == PJ_SUCCESS && !audio_.sim())
            st = audio_.install();
        if (st != PJ_SUCCESS)
            return st;
        s_audio = &audio_;
        frame_ms_ = spf * 1000 / rate;
        if (!pjmedia_aud_subsys_get_pool_factory()) {
            pj_caching_pool_init(&cp_, nullptr, 0);
            cp_made_ = true;
            st = pjmedia_aud_subsys_init(&cp_.factory);
            if (st != PJ_SUCCESS)
                return st;
            subsys_made_ = true;
        }
        if (!ctx->conf_bridge) {
            st = pjmedia_conf_create(pool, 16, rate, 1, spf, 16, PJMEDIA_CONF_NO_DEVICE, nullptr,
                                     &ctx->conf_bridge);
            if (st != PJ_SUCCESS)
                return st;
        }
        pjmedia_snd_port_param prm;
        pjmedia_snd_port_param_default(&prm);
        st = pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &prm.base);
        if (st != PJ_SUCCESS)
            return st;
        prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        prm.base.rec_id = PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
        prm.base.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
        prm.base.clock_rate = rate;
        prm.base.samples_per_frame = spf;
        prm.base.channel_count = 1;
        prm.base.bits_per_sample = 16;
        pjmedia_snd_port *port = nullptr;
        st = pjmedia_snd_port_create2(pool, &prm, &port);
        if (st != PJ_SUCCESS)
            return st;
        ctx->sound_port = port;
        return connect(ctx);
    }

    /* Disconnects and destroys ctx's port when it still has one and puts
     * the timer, the device layer and the machine back. */
    void close(ko_call_ctx_t *ctx)
    {
        if (ctx->sound_port) {
            EXPECT_EQ(pjmedia_snd_port_disconnect(ctx->sound_port), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_snd_port_destroy(ctx->sound_port), PJ_SUCCESS);
            ctx->sound_port = nullptr;
        }
        if (subsys_made_)
            pjmedia_aud_subsys_shutdown();
        if (cp_made_)
            pj_caching_pool_destroy(&cp_);
        subsys_made_ = cp_made_ = false;
        if (s_audio == &audio_)
            s_audio = nullptr;
        audio_.uninstall();
        pjmedia_snd_port_set_timer(nullptr);
    }

    pj_status_t connect(ko_call_ctx_t *ctx)
    {
        return pjmedia_snd_port_connect(ctx->sound_port,
                                        pjmedia_conf_get_master_port(ctx->conf_bridge));
    }

    /* n frames of device time at the call clock's current stamp; false
     * when the speaker played no period in it. On return no device
     * callback runs: a period at the very end of a run wakes the drivers
     * as it returns, so time goes on a millisecond at a time (time moves
     * only once every driver waits again) until a millisecond passes
     * without a period. */
    bool ticks(pjmedia_snd_port *port, unsigned n = 2)
    {
        if (!pjmedia_snd_port_get_snd_stream(port) || !audio_.sim())
            return false;
        const pj_uint64_t before = audio_.stat(kSimSpeaker).periods;
        if (audio_.run_for(n * frame_ms_) != PJ_SUCCESS)
            return false;
        const bool played = audio_.stat(kSimSpeaker).periods > before;
        for (int i = 0; i < 3; ++i) {
            const pj_uint64_t last = periods();
            if (audio_.run_for(1) != PJ_SUCCESS)
                return false;
            if (periods() == last)
                break;
        }
        return played;
    }

    /* Whether the device stream exists with both endpoints running. */
    static bool running(pjmedia_snd_port *port)
    {
        SimAudio *a = s_audio;
        return a && pjmedia_snd_port_get_snd_stream(port) && a->stat(kSimMic).started &&
               a->stat(kSimSpeaker).started;
    }

    SimAudio &audio() { return audio_; }

private:
    pj_uint64_t periods() const
    {
        return audio_.stat(kSimMic).periods + audio_.stat(kSimSpeaker).periods;
    }

    /* The port's stamps: the call clock, in ms. */
    static pj_status_t call_ts(void *, pj_timestamp *ts)
    {
        ts->u64 = s_call_now ? s_call_now() : 0;
        return PJ_SUCCESS;
    }
    static pj_status_t ms_freq(void *, pj_timestamp *f)
    {
        f->u64 = 1000;
        return PJ_SUCCESS;
    }
    static void no_sleep(void *, unsigned) {}

    static inline now_fn s_call_now = nullptr;
    /* The machine of the open port, for running(). */
    static inline SimAudio *s_audio = nullptr;

    SimAudio audio_;
    unsigned frame_ms_ = 20;
    pjmedia_clock_timer port_timer_{&call_ts, &ms_freq, &no_sleep, nullptr};
    pj_caching_pool cp_{};
    bool cp_made_ = false;
    bool subsys_made_ = false;
};

/* The bridge's links (source, sink) now, from its connect, disconnect and
 * removal lines since its creation line. */
inline std::set<std::pair<unsigned, unsigned>> conf_links(const LogCapture &log)
{
    static const std::regex link(R"(Port (\d+) \(.*\) (stop )?transmitting to port (\d+) \()");
    static const std::regex removed(R"(Removed port (\d+) )");
    std::set<std::pair<unsigned, unsigned>> links;
    for (const LogLine &l : log.lines()) {
        std::smatch m;
        if (l.text.find("Creating conference bridge") != std::string::npos) {
            links.clear();
        } else if (std::regex_search(l.text, m, link)) {
            const std::pair<unsigned, unsigned> k((unsigned)std::stoul(m[1]),
                                                  (unsigned)std::stoul(m[3]));
            if (m[2].matched)
                links.erase(k);
            else
                links.insert(k);
        } else if (std::regex_search(l.text, m, removed)) {
            const unsigned slot = (unsigned)std::stoul(m[1]);
            for (auto it = links.begin(); it != links.end();)
                it = it->first == slot || it->second == slot ? links.erase(it) : std::next(it);
        }
    }
    return links;
}

inline bool conf_linked(const LogCapture &log, unsigned source, unsigned sink)
{
    return conf_links(log).count({source, sink}) != 0;
}

} // namespace ko_test

#endif
