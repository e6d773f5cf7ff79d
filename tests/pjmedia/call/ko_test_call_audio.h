/* The simulated audio machine under a call fixture, for the sound port
 * the call's bridge set-up opens on its default devices when the streams
 * start. A failed attempt does not pause. The devices stand still until a
 * test lets the machine's time pass, so the port is only there to be
 * made; tests of the sound itself run their own machine. */
#ifndef KO_TEST_CALL_AUDIO_H
#define KO_TEST_CALL_AUDIO_H

#include "ko_test_endpt.h"
#include "ko_test_sim_audio.h"

#include <pjmedia/audio/sound_port.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>

namespace ko_test {

class CallAudio
{
public:
    /* Before the engine comes up: the device layer keeps the pool factory
     * of the first endpoint that brought it up while any endpoint holds
     * it, which must not be an engine's that goes with its test. */
    static void before_engine() { (void)shared_endpt(); }

    /* On the test's thread, which the machine's clock then waits for. */
    pj_status_t install()
    {
        pj_status_t st = audio_.install();
        if (st != PJ_SUCCESS)
            return st;
        const ko_call_sound_setup_hooks_t hooks = {nullptr, &no_pause, nullptr};
        ko_call_sound_setup_set_hooks(&hooks);
        return PJ_SUCCESS;
    }

    /* The machine comes up with the first port, on the thread that makes
     * it: for engines whose streams start on the transport's thread, or
     * in a process forked from the test's. */
    pj_status_t install_on_demand()
    {
        const ko_call_sound_setup_hooks_t hooks = {&create_on_demand, &no_pause, this};
        ko_call_sound_setup_set_hooks(&hooks);
        return PJ_SUCCESS;
    }

    /* ctx's port goes before the machine its drivers run on. */
    void uninstall(ko_call_ctx_t *ctx)
    {
        if (ctx && ctx->sound_port) {
            (void)pjmedia_snd_port_disconnect(ctx->sound_port);
            (void)pjmedia_snd_port_destroy(ctx->sound_port);
            ctx->sound_port = nullptr;
        }
        ko_call_sound_setup_set_hooks(nullptr);
        audio_.uninstall();
    }

    SimAudio &audio() { return audio_; }

private:
    static void no_pause(void *, unsigned) {}
    /* Under the call's stream and conference mutexes, so one at a time. */
    static pj_status_t create_on_demand(void *user, pj_pool_t *pool,
                                        const pjmedia_snd_port_param *prm,
                                        pjmedia_snd_port **out)
    {
        SimAudio &audio = static_cast<CallAudio *>(user)->audio_;
        pj_status_t st = audio.sim() ? PJ_SUCCESS : audio.install();
        return st == PJ_SUCCESS ? pjmedia_snd_port_create2(pool, prm, out) : st;
    }

    SimAudio audio_;
};

} // namespace ko_test

#endif
