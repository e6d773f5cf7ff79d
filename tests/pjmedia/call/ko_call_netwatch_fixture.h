/* An active one-to-one call for the network and media watch: relay
 * information received, a transport with its media started, the audio
 * streams the call starts for self and the peer, a sound port on the
 * virtual device connected to the call's bridge, a tone manager, a call
 * clock the test moves (ms stamps) that the streams' meters and the sound
 * port follow, and the events with the data of 19, 49 and 75 recorded.
 * The stream mutex is held between steps, as the fixtures below it do;
 * the helpers take the mutexes the way the transport's thread does (api,
 * then stream). */
#ifndef KO_CALL_NETWATCH_FIXTURE_H
#define KO_CALL_NETWATCH_FIXTURE_H

#include "../signaling/ko_call_incall_handle_fixture.h"
#include "ko_call_audio_release.h"
#include "ko_test_sound_port.h"
#include "ko_test_stream.h"
#include "ko_test_tones.h"

#include <pjmedia/callmedia/ko_call_audio_stream.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/call/ko_call_netwatch.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/signaling/ko_call_transport_msg.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace netwatch_test {

inline std::atomic<pj_uint64_t> g_now_ms{1000000};

struct Event
{
    int event;
    ko_call_peer_state_event_t peer;        /* 75 */
    ko_call_audio_restart_event_t restart;  /* 49 */
    intptr_t value;                         /* 19 */
};

class NetwatchTest : public incall_test::IncallTest
{
protected:
    void SetUp() override
    {
        ko_test::TestSoundPort::before_engine();
        g_now_ms = 1000000;
        ASSERT_EQ(meter_clock_set(&meter_now), PJ_SUCCESS);
        ko_call_clock_t clock = {&stamp_now, &stamp_freq, &wall_now, nullptr};
        ko_call_set_clock(&clock);
        IncallTest::SetUp();
        ko_call_register_event_callback(&record, this);
        auto *relay = static_cast<ko_call_relay_info_t *>(
            pj_pool_calloc(ctx_->call_pool, 1, sizeof(ko_call_relay_info_t)));
        ASSERT_NE(relay, nullptr);
        ko_call_relay_info_init(relay);
        ctx_->relay_info = relay;
        ASSERT_EQ(create_p2p_transport(ctx_), PJ_SUCCESS);
        transport_ = ctx_->transport_p2p;
        ASSERT_EQ(pjmedia_transport_media_start(ctx_->transport_p2p, ctx_->call_pool, nullptr,
                                                nullptr, 0),
                  PJ_SUCCESS);
        /* The transport's worker now ticks on its own; these tests drive
         * the ticks themselves, so its events do not reach the call. */
        ASSERT_EQ(ko_transport_p2p_set_callbacks(ctx_->transport_p2p, nullptr, nullptr),
                  PJ_SUCCESS);
        ctx_->network_medium = KO_CALL_NETWORK_WIFI;
        ctx_->network_mtu = 1200;
        /* The streams take the call's MTU only when the encoder is told to. */
        ctx_->voip_params.encoder.mtu_aware = 1;
        /* The port of these tests, on the bridge the streams then join,
         * with the tones the bridge's set-up would make. */
        ASSERT_EQ(sound_.open(ctx_, ctx_->call_pool, 16000, kSpf), PJ_SUCCESS);
        ASSERT_EQ(ko_test::make_call_tones(ctx_, ctx_->call_pool), PJ_SUCCESS);
        ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_NE(ctx_->tone_manager, nullptr);
        self_ = ko_call_group_get_self_participant(ctx_->group);
        ASSERT_NE(self_, nullptr);
        ASSERT_NE(self_->audio.stream, nullptr);
        ASSERT_NE(peer(), nullptr);
        ASSERT_NE(peer()->audio.stream, nullptr);

        ctx_->audio_device_samples_per_frame = (pj_int32_t)kSpf;
        got_.clear();
    }
    void TearDown() override
    {
        ko_call_set_restart_fault_hook(nullptr);
        /* The device threads call into the bridge until the port goes. */
        sound_.close(ctx_);
        if (ctx_->tone_manager) {
            EXPECT_EQ(tone_playback_manager_cleanup(ctx_->tone_manager), PJ_SUCCESS);
            ctx_->tone_manager = nullptr;
        }
        /* The streams go before the chain they are attached to. */
        ko_test::release_audio_streams(ctx_);
        /* The chain the streams' start built: the splitter takes SRTP. */
        if (ctx_->splitter) {
            EXPECT_EQ(ctx_->splitter->op->destroy(ctx_->splitter), PJ_SUCCESS);
            ctx_->splitter = ctx_->active_transport = ctx_->transport_srtp = nullptr;
        }
        destroy_traffic_shaper(ctx_);
        /* Its mutexes hold lock levels until it goes. */
        if (transport_) {
            EXPECT_EQ(ko_transport_p2p_destroy(transport_), PJ_SUCCESS);
        }
        ctx_->transport_p2p = nullptr;
        IncallTest::TearDown();
        ko_call_set_clock(nullptr);
        EXPECT_EQ(meter_clock_set(nullptr), PJ_SUCCESS);
    }

    static pj_uint64_t stamp_now(void *) { return g_now_ms.load(); }
    static pj_uint64_t stamp_freq(void *) { return 1000; }
    static void wall_now(void *, pj_time_val *tv)
    {
        tv->sec = 1700000000;
        tv->msec = 0;
    }
    /* The streams stamp packets with the meter clock; here it is the call
     * clock in the counter's ticks, as on a device. */
    static void meter_now(pj_timestamp *t)
    {
        pj_timestamp freq;
        freq.u64 = 0;
        (void)pj_get_timestamp_freq(&freq);
        const pj_uint64_t ms = g_now_ms.load();
        t->u64 = (ms / 1000) * freq.u64 + (ms % 1000) * freq.u64 / 1000;
    }
    static void advance(pj_uint64_t ms) { g_now_ms += ms; }
    static pj_uint64_t now() { return g_now_ms.load(); }

    static int record(int event, void *ud, void *data)
    {
        Event e{event, {}, {}, 0};
        if (event == KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED && data)
            std::memcpy(&e.peer, data, sizeof(e.peer));
        if (event == KO_CALL_EVENT_AUDIO_DRIVER_RESTART && data)
            std::memcpy(&e.restart, data, sizeof(e.restart));
        if (event == KO_CALL_EVENT_AUDIO_INIT_ERROR)
            e.value = reinterpret_cast<intptr_t>(data);
        static_cast<NetwatchTest *>(ud)->got_.push_back(e);
        return 0;
    }
    size_t count(int event) const
    {
        size_t n = 0;
        for (const Event &e : got_)
            n += e.event == event;
        return n;
    }
    const Event *last(int event) const
    {
        for (auto it = got_.rbegin(); it != got_.rend(); ++it)
            if (it->event == event)
                return &*it;
        return nullptr;
    }

    /* Runs f as the transport's thread would: api held, no stream hold
     * of this thread left over. */
    void as_transport_thread(const std::function<void()> &f)
    {
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_lock(ko_call_api_mutex()), PJ_SUCCESS);
        f();
        EXPECT_EQ(ko_mutex_unlock(ko_call_api_mutex()), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    }

    pj_status_t tick(ko_call_stream_stats_t *out = nullptr)
    {
        ko_call_stream_stats_t s;
        pj_status_t st = PJ_EBUG;
        as_transport_thread([&] { st = ko_call_get_stream_statistics(out ? out : &s); });
        return st;
    }

    /* The call starts streams for participants that joined since. */
    void restart_streams() { ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS); }

    /* A 60-byte packet self sent, as the encoding stream accounts it on
     * the session it reads (its first peer's; the send state is the
     * group's). */
    void send_packet()
    {
        ASSERT_NE(self_->audio.stream, nullptr);
        ASSERT_GT(self_->audio.stream->rtcp_cnt.load(), 0u);
        pjmedia_rtcp_session *sess = self_->audio.stream->rtcp[0];
        tx_ts_ += 320;
        pjmedia_rtcp_session_lock(sess);
        const pj_status_t st = pjmedia_rtcp_tx_rtp(sess, nullptr, tx_ts_, 60);
        pjmedia_rtcp_session_unlock(sess);
        ASSERT_EQ(st, PJ_SUCCESS);
    }
    /* An RTP packet from p (the peer by default) with a 60-byte payload,
     * handed to its decoding stream as the splitter does; its timestamp
     * follows the clock (16 per ms) unless given. */
    void receive_packet(ko_call_participant_t *p = nullptr, pj_int64_t rtp_ts = -1)
    {
        if (!p)
            p = peer();
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->audio.stream, nullptr);
        pjmedia_stream_info si;
        ASSERT_EQ(pjmedia_stream_get_info(p->audio.stream, &si), PJ_SUCCESS);
        const pj_uint32_t ts = rtp_ts >= 0 ? (pj_uint32_t)rtp_ts : (pj_uint32_t)(now() * 16);
        const pj_uint16_t seq = ++rx_seq_[p];
        const pj_uint32_t ssrc = si.rx.ssrc[PJMEDIA_STREAM_RTP_MEDIA];
        const pj_uint8_t pt = si.rx.pt[PJMEDIA_STREAM_RTP_MEDIA];
        /* One SILK narrowband 20 ms frame. */
        std::vector<pj_uint8_t> payload(60, 0);
        payload[0] = 0x08;
        std::vector<pj_uint8_t> pkt = ko_test::rtp_packet(pt, seq, ts, payload, ssrc);
        on_rx_rtp(p->audio.stream, pkt.data(), (pj_ssize_t)pkt.size(), pt, ssrc);
    }

    /* The device for the coming second: with no playback its stream is
     * stopped (no callback at all), with no recording the port has no
     * downstream port (a record callback then leaves no trace). */
    void device_pace(unsigned play_frames, unsigned rec_frames)
    {
        pjmedia_snd_port *port = ctx_->sound_port;
        if (!port || !pjmedia_snd_port_get_snd_stream(port))
            return;
        if (!play_frames) {
            ASSERT_EQ(pjmedia_snd_port_stop_audio_stream(port), PJ_SUCCESS);
            return;
        }
        if (!ko_test::TestSoundPort::running(port))
            ASSERT_EQ(pjmedia_snd_port_start_audio_stream(port), PJ_SUCCESS);
        const bool connected = pjmedia_snd_port_get_port(port) != nullptr;
        if (!rec_frames && connected)
            ASSERT_EQ(pjmedia_snd_port_disconnect(port), PJ_SUCCESS);
        else if (rec_frames && !connected)
            ASSERT_EQ(sound_.connect(ctx_), PJ_SUCCESS);
    }

    /* The call's sample counters for a second of the given frames, as the
     * port's listeners count them. */
    void count_samples(unsigned play_frames, unsigned rec_frames, pj_int16_t rec_value)
    {
        ctx_->audio_samples_played += (pj_int32_t)(play_frames * kSpf);
        ctx_->audio_samples_recorded += (pj_int32_t)(rec_frames * kSpf);
        ctx_->audio_frames_recorded += (pj_int32_t)rec_frames;
        if (rec_value == 0)
            ctx_->audio_zero_frames += (pj_int32_t)rec_frames;
        if (rec_value == 32767 || rec_value == -32768)
            ctx_->audio_max_energy_frames += (pj_int32_t)rec_frames;
    }

    /* Seconds of a healthy call: packets both ways and the given device
     * pace, one tick per second. The device calls back at the end of each
     * second it runs. */
    void run(unsigned seconds, unsigned play_frames = 50, unsigned rec_frames = 50,
             pj_int16_t rec_value = 1000)
    {
        for (unsigned s = 0; s < seconds; ++s) {
            device_pace(play_frames, rec_frames);
            advance(1000);
            send_packet();
            receive_packet();
            if (play_frames && ctx_->sound_port &&
                ko_test::TestSoundPort::running(ctx_->sound_port))
                ASSERT_TRUE(sound_.ticks(ctx_->sound_port));
            count_samples(play_frames, rec_frames, rec_value);
            ASSERT_EQ(tick(), PJ_SUCCESS);
        }
    }

    pjmedia_transport *tp() { return ctx_->transport_p2p; }
    ko_transport_p2p_steer_view_t steer()
    {
        ko_transport_p2p_steer_view_t v;
        EXPECT_EQ(ko_transport_p2p_get_steer_view(tp(), &v), PJ_SUCCESS);
        return v;
    }
    ko_transport_alt_view_t alt()
    {
        ko_transport_alt_view_t v;
        EXPECT_EQ(ko_transport_alt_get_view(tp(), &v), PJ_SUCCESS);
        return v;
    }

    static constexpr unsigned kSpf = 320;
    ko_test::TestSoundPort sound_{&now};
    ko_call_participant_t *self_ = nullptr;
    pjmedia_transport *transport_ = nullptr;
    std::vector<Event> got_;
    pj_uint32_t tx_ts_ = 0;
    std::map<const ko_call_participant_t *, pj_uint16_t> rx_seq_;
};

} // namespace netwatch_test

#endif
