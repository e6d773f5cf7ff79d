/* A 20 s audio call between two sides in one process, on the pieces a
 * call's media graph is made of, beside the bare libraries doing the same
 * work on the same frames. (Two engines cannot share a process: the engine
 * is a process-wide singleton, so the pieces are put together here.)
 *
 * Side A: the simulated machine's microphone and speaker at 48 kHz on its
 * virtual clock, a sound port resampling to 16 kHz and cancelling echo,
 * a bridge, an Opus stream encoding and one decoding. Side B: a bridge
 * ticked by the benchmark thread as a sound port would, with its own pair
 * of streams. The streams' packets go through a loopback transport
 * straight into the other side's decoding stream. Each iteration is 20 ms
 * of the call: the machine's devices run side A (and A's packets into B),
 * then B's bridge ticks once (and B's packets into A); each side's time is
 * its own part of the iteration.
 *
 * Baselines, per 20 ms frame: side A, opus_encode and opus_decode of the
 * engine's Opus build, webrtc-audio-processing's reverse and forward
 * calls on two 10 ms blocks, libsamplerate 48 to 16 kHz and back, and a
 * two-input mix; side B, the same without the device's resampling and
 * echo canceller. Each side is held to 1.5x its baseline: the table after
 * the run compares the medians of five separate runs each; the call's benchmarks also run their
 * side's bare work in the same loop, in alternating order, and report that
 * ratio as over_bare, which a machine loaded by other work disturbs less.
 * Side B's tick always comes right after the wait in which side A's
 * devices run, so its codec state is cold, while the separate bare run
 * goes frame after frame: a bare frame after such a wait is slower too,
 * and that part of the separate ratio is no work of the call's.
 * Side A's time is the wall time of its devices' 20 ms on the virtual
 * clock, hand-offs between the device threads included.
 *
 * After the call the mouth-to-ear delay of each direction is measured
 * from what the speakers played (cross-correlation with the sent signal)
 * and the endpoints' first-sample times, and printed against 150 ms. */
#include "ko_bench_env.h"
#include "ko_bench_ratio.h"
#include "ko_test_stream.h"

#include <ko_audio_compare.h>
#include <ko_audio_gen.h>

#include <pjmedia-audiodev/audiodev.h>
#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia-audiodev/ko_platform_sim.h>
#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/audio/echo.h>
#include <pjmedia/audio/sound_port.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_rx.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>
#include <opus.h>
#include <samplerate.h>
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using ko_bench::env;
using Samples = std::vector<pj_int16_t>;

constexpr unsigned kRate = 16000, kSpf = 320;           /* bridge and codec */
constexpr unsigned kDevRate = 48000, kDevSpf = 960;     /* side A's devices */
constexpr unsigned kFrameMs = 20;
constexpr unsigned kCallFrames = 1000;                  /* 20 s */
constexpr double kMaxMouthToEarMs = 150;

/* Delivers every RTP packet at once to the other side's decoding stream
 * (a writable copy, as the splitter hands it). */
struct Loopback : ko_test::StubTransport
{
    pjmedia_stream *peer = nullptr;
    pj_uint8_t buf[2000];

    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        Loopback *l = reinterpret_cast<Loopback *>(tp);
        if (!l->peer || size < 12 || size > sizeof(l->buf))
            return PJ_SUCCESS;
        std::memcpy(l->buf, pkt, size);
        const pj_uint32_t ssrc = (pj_uint32_t)l->buf[8] << 24 | (pj_uint32_t)l->buf[9] << 16 |
                                 (pj_uint32_t)l->buf[10] << 8 | l->buf[11];
        on_rx_rtp(l->peer, l->buf, (pj_ssize_t)size, l->buf[1] & 0x7F, ssrc);
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return send_rtp2(tp, pkt, size, 0, token);
    }
    Loopback()
    {
        ops.send_rtp = &send_rtp;
        ops.send_rtp2 = &send_rtp2;
    }
};

pj_uint64_t sim_ms(void *user)
{
    return static_cast<ko_platform_sim *>(user)->now_us() / 1000;
}

void sim_jb_now(void *user, pj_timestamp *now)
{
    now->u64 = static_cast<ko_platform_sim *>(user)->now_us() / 1000;
}

/* One side's bridge with its encoding and decoding streams. */
struct Side
{
    pjmedia_conf *conf = nullptr;
    pjmedia_stream *enc = nullptr, *dec = nullptr;
    pjmedia_rtcp_session rtcp_enc{}, rtcp_dec{};
    pjmedia_rtcp_tx_state tx_enc{}, tx_dec{};
    Loopback out;
};

/* The whole call: made for one benchmark run, torn down after it. */
struct Call
{
    std::shared_ptr<ko_platform_sim> sim;
    std::shared_ptr<device_manager> manager;
    pj_pool_t *pool = nullptr;
    pjmedia_endpt *endpt = nullptr;
    Side a, b;
    pjmedia_snd_port *snd = nullptr;
    bool aud_init = false, ok = false;
    Samples b_mic, b_heard;
    pj_uint64_t b_first_us = 0;
    unsigned b_at = 0;

    pj_status_t make_stream(const char *name, unsigned dir, pjmedia_stream **out,
                            pjmedia_rtcp_session *rtcp, pjmedia_rtcp_tx_state *tx)
    {
        pjmedia_stream_info si;
        pj_status_t st = ko_test::opus_stream_info(endpt, dir, name, &si);
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_create(endpt, pool, &si, nullptr, nullptr, out);
        if (st != PJ_SUCCESS)
            return st;
        (void)pjmedia_stream_set_clock(*out, &sim_ms, sim.get());
        if ((*out)->jb)
            (void)pjmedia_jbuf_set_clock((*out)->jb, &sim_jb_now, sim.get(), 1000);
        st = ko_test::init_rtcp_session(rtcp, tx, name, ko_test::kMediaSsrc, kRate, kSpf);
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_associate_rtcp_session(*out, rtcp, nullptr);
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_start(*out);
        return st;
    }

    /* Slot 0 (the device) feeds the encoder; the decoder feeds slot 0. */
    pj_status_t make_side(Side &s, const char *enc_name, const char *dec_name)
    {
        pj_status_t st = pjmedia_conf_create(pool, 6, kRate, 1, kSpf, 16,
                                             PJMEDIA_CONF_NO_DEVICE | PJMEDIA_CONF_USE_LINEAR,
                                             nullptr, &s.conf);
        if (st == PJ_SUCCESS)
            st = make_stream(enc_name, PJMEDIA_STREAM_DIR_ENCODING, &s.enc, &s.rtcp_enc,
                             &s.tx_enc);
        if (st == PJ_SUCCESS)
            st = make_stream(dec_name, PJMEDIA_STREAM_DIR_DECODING, &s.dec, &s.rtcp_dec,
                             &s.tx_dec);
        if (st != PJ_SUCCESS)
            return st;
        s.enc->transport = &s.out.base;
        s.dec->transport = &s.out.base;
        pjmedia_port *enc_port = nullptr, *dec_port = nullptr;
        unsigned enc_slot = 0, dec_slot = 0;
        st = pjmedia_stream_get_port(s.enc, &enc_port);
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_get_port(s.dec, &dec_port);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_add_port(s.conf, pool, enc_port, nullptr, &enc_slot);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_add_port(s.conf, pool, dec_port, nullptr, &dec_slot);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(s.conf, 0, enc_slot, 0);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(s.conf, dec_slot, 0, 0);
        return st;
    }

    pj_status_t make_sound_port()
    {
        pjmedia_snd_port_param prm;
        pjmedia_snd_port_param_default(&prm);
        pj_status_t st = pjmedia_aud_dev_default_param(PJMEDIA_AUD_DEFAULT_CAPTURE_DEV, &prm.base);
        if (st != PJ_SUCCESS)
            return st;
        prm.base.dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        prm.base.clock_rate = kRate;
        prm.base.samples_per_frame = kSpf;
        prm.base.channel_count = 1;
        prm.base.bits_per_sample = 16;
        prm.device_clock_rate = kDevRate;
        prm.device_samples_per_frame = kDevSpf;
        /* Started once the call is set up, as the call media does. */
        prm.options = PJMEDIA_SND_PORT_NO_AUTO_START;
        prm.ec_settings.options = PJMEDIA_ECHO_USE_SW_ECHO | PJMEDIA_ECHO_USE_WEBRTC;
        prm.ec_settings.kind = PJMEDIA_ECHO_KIND_WEBRTC_AEC;
        prm.ec_settings.nlp_mode = 1;
        prm.base.flags |= PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL;
        prm.base.ec_tail_ms = 64;
        st = pjmedia_snd_port_create2(pool, &prm, &snd);
        if (st == PJ_SUCCESS)
            st = pjmedia_snd_port_connect(snd, pjmedia_conf_get_master_port(a.conf));
        return st;
    }

    Call()
    {
        env();
        if (ko_platform_sim::create(KO_PLATFORM_SIM_VIRTUAL, &sim) != PJ_SUCCESS ||
            ko_platform_sim_add_default_devices(sim.get()) != PJ_SUCCESS ||
            sim->attach_thread() != PJ_SUCCESS)
            return;
        ko_platform_set_current(sim);
        manager = create_device_manager(u"", u"", u"");
        if (!manager || set_shared_device_manager(manager) != PJ_SUCCESS ||
            pjmedia_aud_subsys_init(&env().cp.factory) != PJ_SUCCESS)
            return;
        aud_init = true;
        pool = pj_pool_create(&env().cp.factory, "call", 64000, 64000, nullptr);
        if (!pool || pjmedia_endpt_create(&env().cp.factory, nullptr, 0, &endpt) != PJ_SUCCESS ||
            pjmedia_codec_opus_init(endpt) != PJ_SUCCESS)
            return;
        if (make_side(a, "a-enc", "a-dec") != PJ_SUCCESS ||
            make_side(b, "b-enc", "b-dec") != PJ_SUCCESS)
            return;
        a.out.peer = b.dec;
        b.out.peer = a.dec;
        /* The microphones: tone bursts into A's, a sweep into B's. */
        const std::size_t seconds = kCallFrames * kFrameMs / 1000 + 1;
        Samples a_mic(seconds * kDevRate);
        b_mic.resize(seconds * kRate);
        if (ko_audio_gen_fill(KO_AUDIO_GEN_TONES, kDevRate, 1, a_mic.data(), a_mic.size()) !=
                PJ_SUCCESS ||
            ko_audio_gen_fill(KO_AUDIO_GEN_SWEEP, kRate, 2, b_mic.data(), b_mic.size()) !=
                PJ_SUCCESS ||
            sim->set_capture_samples(u"sim-mic", a_mic, false) != PJ_SUCCESS)
            return;
        b_heard.reserve(kCallFrames * kSpf);
        ok = make_sound_port() == PJ_SUCCESS &&
             pjmedia_snd_port_start_audio_stream(snd) == PJ_SUCCESS;
    }

    ~Call()
    {
        if (snd) {
            (void)pjmedia_snd_port_stop_audio_stream(snd);
            (void)pjmedia_snd_port_disconnect(snd);
            (void)pjmedia_snd_port_destroy(snd);
        }
        for (Side *s : {&a, &b}) {
            if (s->conf)
                (void)pjmedia_conf_destroy(s->conf);
            for (pjmedia_stream *st : {s->enc, s->dec})
                if (st)
                    (void)pjmedia_stream_destroy(st);
        }
        if (endpt) {
            (void)pjmedia_codec_opus_deinit();
            (void)pjmedia_endpt_destroy(endpt);
        }
        if (pool)
            pj_pool_release(pool);
        if (aud_init)
            pjmedia_aud_subsys_shutdown();
        set_shared_device_manager(nullptr);
        manager.reset();
        if (sim) {
            ko_platform_set_current(nullptr);
            sim->detach_thread();
        }
    }

    /* Side B's device for one frame: its microphone in, then the tick
     * whose mix it plays. */
    bool tick_b()
    {
        pjmedia_port *master = pjmedia_conf_get_master_port(b.conf);
        if (b_first_us == 0)
            b_first_us = sim->now_us();
        pjmedia_frame in{};
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = &b_mic[b_at];
        in.size = kSpf * 2;
        b_at = (b_at + kSpf) % (unsigned)(b_mic.size() - kSpf);
        pj_int16_t out_buf[kSpf];
        pjmedia_frame out{};
        out.buf = out_buf;
        out.size = out.capacity = sizeof(out_buf);
        if (master->put_frame(master, &in) != PJ_SUCCESS ||
            master->get_frame(master, &out) != PJ_SUCCESS)
            return false;
        if (out.type == PJMEDIA_FRAME_TYPE_AUDIO && out.size == sizeof(out_buf))
            b_heard.insert(b_heard.end(), out_buf, out_buf + kSpf);
        else
            b_heard.insert(b_heard.end(), kSpf, 0);
        return true;
    }
};

/* The mouth-to-ear delay of heard (at rate, first played at heard_us)
 * against sent (first captured at sent_us); negative when unmeasured. */
double mouth_to_ear_ms(const Samples &sent, pj_uint64_t sent_us, const Samples &heard,
                       pj_uint64_t heard_us, unsigned rate)
{
    ko_audio_cmp_cfg cfg;
    ko_audio_cmp_cfg_default(&cfg);
    cfg.max_delay_ms = 1000;
    ko_audio_cmp_result r;
    if (sent_us == 0 || heard_us == 0 ||
        ko_audio_cmp_samples(sent.data(), sent.size(), heard.data(), heard.size(), rate, &cfg,
                             &r) != PJ_SUCCESS)
        return -1;
    return r.delay_ms + ((double)heard_us - (double)sent_us) / 1000.0;
}

/* ---- the bare libraries on the same frames ---- */

struct BareOpus
{
    OpusEncoder *enc = nullptr;
    OpusDecoder *dec = nullptr;
    BareOpus()
    {
        int err = 0;
        enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
        dec = opus_decoder_create(kRate, 1, &err);
        if (enc) {
            /* The stream's defaults: 25 kbps, complexity 1, FEC, voice. */
            opus_encoder_ctl(enc, OPUS_SET_BITRATE(25000));
            opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
            opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
            opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
        }
    }
    ~BareOpus()
    {
        if (enc)
            opus_encoder_destroy(enc);
        if (dec)
            opus_decoder_destroy(dec);
    }
    /* Encodes this side's frame and decodes the other side's packet. */
    void frame(const pj_int16_t *in, const std::vector<unsigned char> &peer, pj_int16_t *out)
    {
        unsigned char pkt[1500];
        benchmark::DoNotOptimize(opus_encode(enc, in, kSpf, pkt, sizeof(pkt)));
        benchmark::DoNotOptimize(
            opus_decode(dec, peer.data(), (opus_int32)peer.size(), out, kSpf, 0));
    }
    /* The other side's packets, made before the timing starts. */
    std::vector<std::vector<unsigned char>> packets(const Samples &pcm)
    {
        std::vector<std::vector<unsigned char>> out;
        unsigned char pkt[1500];
        for (std::size_t at = 0; at + kSpf <= pcm.size(); at += kSpf) {
            opus_int32 n = opus_encode(enc, &pcm[at], kSpf, pkt, sizeof(pkt));
            out.emplace_back(pkt, pkt + (n > 0 ? n : 0));
        }
        return out;
    }
};

struct BareApm
{
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig cfg{(int)kRate, 1};
    float near_buf[kRate / 100], far_buf[kRate / 100];
    BareApm()
    {
        webrtc::Config config;
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm.reset(webrtc::AudioProcessing::Create(config));
        webrtc::ProcessingConfig pc;
        pc.input_stream() = cfg;
        pc.output_stream() = cfg;
        pc.reverse_input_stream() = cfg;
        pc.reverse_output_stream() = cfg;
        apm->Initialize(pc);
        apm->echo_cancellation()->enable_drift_compensation(false);
        apm->echo_cancellation()->Enable(true);
    }
    /* Two 10 ms blocks of a 20 ms frame. */
    void frame(const pj_int16_t *far, pj_int16_t *rec)
    {
        const unsigned n = kRate / 100;
        for (unsigned half = 0; half < 2; ++half) {
            float *const near_ch[1] = {near_buf};
            float *const far_ch[1] = {far_buf};
            for (unsigned i = 0; i < n; ++i) {
                far_buf[i] = far[half * n + i] / 32768.0f;
                near_buf[i] = rec[half * n + i] / 32768.0f;
            }
            apm->ProcessReverseStream(far_ch, cfg, cfg, far_ch);
            apm->set_stream_delay_ms(10);
            apm->ProcessStream(near_ch, cfg, cfg, near_ch);
            for (unsigned i = 0; i < n; ++i)
                rec[half * n + i] = (pj_int16_t)std::clamp(near_buf[i] * 32768.0f, -32768.0f,
                                                           32767.0f);
        }
    }
};

struct BareSrc
{
    SRC_STATE *src = nullptr;
    double ratio;
    std::vector<float> fin, fout;
    BareSrc(double r, unsigned in_n, unsigned out_n) : ratio(r), fin(in_n), fout(out_n)
    {
        int err = 0;
        src = src_new(SRC_SINC_FASTEST, 1, &err);
    }
    ~BareSrc()
    {
        if (src)
            src_delete(src);
    }
    void run(const pj_int16_t *in, pj_int16_t *out)
    {
        src_short_to_float_array(in, fin.data(), (int)fin.size());
        SRC_DATA d{};
        d.data_in = fin.data();
        d.data_out = fout.data();
        d.input_frames = (long)fin.size();
        d.output_frames = (long)fout.size();
        d.src_ratio = ratio;
        src_process(src, &d);
        src_float_to_short_array(fout.data(), out, (int)fout.size());
    }
};

void mix2(const pj_int16_t *x, const pj_int16_t *y, pj_int16_t *out)
{
    for (unsigned i = 0; i < kSpf; ++i)
        out[i] = (pj_int16_t)std::clamp((int)x[i] + (int)y[i], -32768, 32767);
}

/* One side's bare work on the frames of the call: as in the call, A's
 * microphone plays tones at 48 kHz, B's a sweep at 16 kHz, and each side
 * decodes the other's packets (made before the timing starts). */
struct BareSide
{
    const int side;
    const std::size_t n = (std::size_t)(kCallFrames + 1) * kSpf;
    Samples tones16, sweep16, tones48, out, dev, rec, mixed;
    BareOpus opus, peer;
    BareApm apm;
    BareSrc down{1.0 / 3, kDevSpf, kSpf}, up{3.0, kSpf, kDevSpf};
    std::vector<std::vector<unsigned char>> heard;
    std::size_t at = 0;
    bool ok = false;

    explicit BareSide(int which)
        : side(which), tones16(n), sweep16(n), tones48(n * 3), out(kSpf), dev(kDevSpf),
          rec(kSpf), mixed(kSpf)
    {
        ko_audio_gen_fill(KO_AUDIO_GEN_TONES, kRate, 1, tones16.data(), n);
        ko_audio_gen_fill(KO_AUDIO_GEN_SWEEP, kRate, 2, sweep16.data(), n);
        ko_audio_gen_fill(KO_AUDIO_GEN_TONES, kDevRate, 1, tones48.data(), n * 3);
        ok = opus.enc && opus.dec && peer.enc && down.src && up.src;
        if (ok)
            heard = peer.packets(side == 0 ? sweep16 : tones16);
    }

    /* One 20 ms frame. */
    void frame()
    {
        const pj_int16_t *mic = side == 0 ? &tones16[at] : &sweep16[at];
        if (side == 0) {
            /* Capture: device rate down, echo cancelled against what plays. */
            down.run(&tones48[at * 3], rec.data());
            apm.frame(mixed.data(), rec.data());
            mic = rec.data();
        }
        opus.frame(mic, heard[at / kSpf], out.data());
        mix2(out.data(), mic, mixed.data());
        if (side == 0)
            up.run(mixed.data(), dev.data());
        benchmark::DoNotOptimize(dev.data());
        benchmark::DoNotOptimize(mixed.data());
        at = (at + kSpf) % (n - kSpf);
    }
};

/* Each iteration runs 20 ms of the call and, in alternating order before
 * or after it, the side's bare work on a frame, so that a loaded machine
 * slows both alike: over_bare is the ratio measured that way. */
template <int kSide>
void BM_call(benchmark::State &state)
{
    Call call;
    BareSide bare(kSide);
    if (!call.ok || !bare.ok) {
        state.SkipWithError("the call's pieces could not be made");
        return;
    }
    using clock = std::chrono::steady_clock;
    double secs[2] = {0, 0}, bare_s = 0;
    bool bare_first = false;
    for (auto _ : state) {
        double tbare = 0;
        auto run_bare = [&] {
            auto b0 = clock::now();
            bare.frame();
            tbare = std::chrono::duration<double>(clock::now() - b0).count();
        };
        if (bare_first)
            run_bare();
        auto t0 = clock::now();
        pj_status_t st = call.sim->run_for(kFrameMs);
        auto t1 = clock::now();
        bool b_ok = call.tick_b();
        auto t2 = clock::now();
        if (!bare_first)
            run_bare();
        bare_first = !bare_first;
        if (st != PJ_SUCCESS || !b_ok) {
            state.SkipWithError("the call stopped");
            break;
        }
        const double ta = std::chrono::duration<double>(t1 - t0).count();
        const double tb = std::chrono::duration<double>(t2 - t1).count();
        secs[0] += ta;
        secs[1] += tb;
        bare_s += tbare;
        state.SetIterationTime(kSide == 0 ? ta : tb);
    }
    (void)pjmedia_snd_port_stop_audio_stream(call.snd);
    const double call_s = (double)state.iterations() * kFrameMs / 1000.0;
    state.counters["cpu_ms_per_call_s"] = secs[kSide] * 1000.0 / call_s;
    if (bare_s > 0)
        state.counters["over_bare"] = secs[kSide] / bare_s;
    if (kSide != 0)
        return;

    /* What each speaker played against what the other microphone sent. */
    ko_platform_sim_endpoint_stat mic{}, speaker{};
    call.sim->get_endpoint_stat(u"sim-mic", &mic);
    call.sim->get_endpoint_stat(u"sim-speaker", &speaker);
    Samples a_heard;
    call.sim->take_rendered_samples(u"sim-speaker", &a_heard);
    Samples a_sent16(call.b_heard.size() + kRate), b_sent48(a_heard.size() + kDevRate);
    ko_audio_gen_fill(KO_AUDIO_GEN_TONES, kRate, 1, a_sent16.data(), a_sent16.size());
    ko_audio_gen_fill(KO_AUDIO_GEN_SWEEP, kDevRate, 2, b_sent48.data(), b_sent48.size());
    const double a_to_b = mouth_to_ear_ms(a_sent16, mic.first_capture_us, call.b_heard,
                                          call.b_first_us, kRate);
    const double b_to_a = mouth_to_ear_ms(b_sent48, call.b_first_us, a_heard,
                                          speaker.first_render_us, kDevRate);
    state.counters["m2e_a_to_b_ms"] = a_to_b;
    state.counters["m2e_b_to_a_ms"] = b_to_a;
    std::printf("mouth-to-ear: A -> B %.1f ms, B -> A %.1f ms (under %.0f ms: %s)\n", a_to_b,
                b_to_a, kMaxMouthToEarMs,
                a_to_b > 0 && b_to_a > 0 && a_to_b < kMaxMouthToEarMs &&
                        b_to_a < kMaxMouthToEarMs
                    ? "ok"
                    : "FAILED");
}

template <int kSide>
void BM_bare(benchmark::State &state)
{
    env();
    BareSide bare(kSide);
    if (!bare.ok) {
        state.SkipWithError("a library could not be set up");
        return;
    }
    using clock = std::chrono::steady_clock;
    double secs = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        bare.frame();
        const double t = std::chrono::duration<double>(clock::now() - t0).count();
        secs += t;
        state.SetIterationTime(t);
    }
    state.counters["cpu_ms_per_call_s"] =
        secs * 1000.0 / ((double)state.iterations() * kFrameMs / 1000.0);
}

/* Each figure is the median of five runs: a single 20 s run swings with
 * what else the machine does (a cold start after side A's wait costs side
 * B up to a fifth), more than the limit leaves room for. */
constexpr int kRuns = 5;

BENCHMARK_TEMPLATE(BM_call, 0)
    ->Name("BM_call_side_a")->UseManualTime()->Iterations(kCallFrames)->Repetitions(kRuns);
BENCHMARK_TEMPLATE(BM_bare, 0)
    ->Name("BM_bare_side_a")->UseManualTime()->Iterations(kCallFrames)->Repetitions(kRuns);
BENCHMARK_TEMPLATE(BM_call, 1)
    ->Name("BM_call_side_b")->UseManualTime()->Iterations(kCallFrames)->Repetitions(kRuns);
BENCHMARK_TEMPLATE(BM_bare, 1)
    ->Name("BM_bare_side_b")->UseManualTime()->Iterations(kCallFrames)->Repetitions(kRuns);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_call_side_a", "BM_bare_side_a", 1.5},
                                      {"BM_call_side_b", "BM_bare_side_b", 1.5}})
               ? 0
               : 1;
}
