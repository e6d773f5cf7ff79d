/* The sound port under its threads: capture and playback callbacks run
 * while a control thread replaces the canceller, reads the statistics and
 * disconnects and reconnects the port (run under TSan). */
#include "sound_port_fixture.h"

namespace {

using namespace snd_test;

/* Device threads call back once per frame time, not back to back: two
 * threads that always hold the read side of the echo lock between them
 * would starve its writer. */
void let_others_in()
{
    for (int i = 0; i < 20; ++i)
        std::this_thread::yield();
}

struct ThreadCase
{
    const char *name;
    unsigned options;
    unsigned dev_rate, dev_spf;
};

TEST_F(SoundPortTest, CallbacksMeetSetEcGetStatAndDisconnect)
{
    const ThreadCase cases[] = {
        {"direct at equal rates", 0, 0, 0},
        {"direct on a 48 kHz device", 0, 48000, 960},
        {"ring on a 48 kHz device", PJMEDIA_SND_PORT_REC_RING, 48000, 960},
    };
    const pjmedia_echo_settings ec = webrtc_ec();
    for (const ThreadCase &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_snd_port *p;
        ASSERT_EQ(make(16000, 320, c.dev_rate, c.dev_spf,
                       PJMEDIA_SND_PORT_NO_AUTO_START | c.options, &p),
                  PJ_SUCCESS);
        pj_pool_t *ec_pool = pool("ec", 256000, 256000);
        TestPort tp(16000, 320);
        ASSERT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
        const unsigned dev_spf = c.dev_spf ? c.dev_spf : 320;

        std::atomic<bool> stop{false};
        std::atomic<unsigned> recs{0}, plays{0};
        std::thread capture([&] {
            Samples f(dev_spf);
            for (unsigned i = 0; !stop.load() || i < 50; ++i) {
                for (unsigned k = 0; k < dev_spf; ++k)
                    f[k] = (pj_int16_t)((i * 37 + k * 11) % 4000 - 2000);
                device_record(p, f);
                ++recs;
                let_others_in();
            }
        });
        std::thread playback([&] {
            Samples out(dev_spf);
            for (unsigned i = 0; !stop.load() || i < 50; ++i) {
                if (i % 3)
                    tp.queue(Samples(320, (pj_int16_t)(i % 1000)));
                device_play(p, &out);
                ++plays;
                let_others_in();
            }
        });
        std::thread control([&] {
            pjmedia_snd_port_stat st;
            for (unsigned round = 0; round < 12; ++round) {
                EXPECT_EQ(pjmedia_snd_port_set_ec(p, ec_pool, round % 3 ? 128 : 0, 0, &ec),
                          PJ_SUCCESS);
                EXPECT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
                EXPECT_EQ(pjmedia_snd_port_reset_ec_state(p), PJ_SUCCESS);
                if (round % 4 == 3) {
                    EXPECT_EQ(pjmedia_snd_port_disconnect(p), PJ_SUCCESS);
                    EXPECT_EQ(pjmedia_snd_port_get_stat(p, &st), PJ_SUCCESS);
                    EXPECT_EQ(pjmedia_snd_port_connect(p, tp.port()), PJ_SUCCESS);
                }
                EXPECT_EQ(pjmedia_snd_port_reset_power_stat(p), PJ_SUCCESS);
                time_.advance_ms(20);
            }
            stop = true;
        });
        control.join();
        capture.join();
        playback.join();
        EXPECT_GE(recs.load(), 50u);
        EXPECT_GE(plays.load(), 50u);
        /* Direct mode hands every frame on while connected. */
        if (!(c.options & PJMEDIA_SND_PORT_REC_RING))
            EXPECT_GT(tp.puts(), 0u);
        destroy(p);
    }
}

} // namespace
