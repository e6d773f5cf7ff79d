/* The whole device path: the simulated microphone through its driver, the
 * virtual stream, the device layer, the sound port and a bridge to a port
 * that loops it back, and out through the render driver to the simulated
 * speaker, from memory and from WAV files. */
#include "audio_measure.h"
#include "sound_port_fixture.h"

#include <pjmedia/audio/conference.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using namespace snd_test;

constexpr unsigned kRate = 16000;
constexpr unsigned kSpf = 320;

/* A 1 kHz sine whose lowest bit carries a pseudo-random sequence: a pure
 * tone repeats in every 20 ms frame, the sequence does not, so a frame
 * lost or repeated anywhere breaks the sample-for-sample match (and the
 * bit costs the sine less than 1 dB of its 60). Its phase keeps every
 * sample away from 0, so silence in the output is never signal. */
Samples marked_sine(size_t n)
{
    Samples x(n);
    pj_uint32_t lfsr = 0xACE1u;
    for (size_t i = 0; i < n; ++i) {
        lfsr = (lfsr >> 1) ^ (-(lfsr & 1u) & 0xB400u);
        const long v = lrint(12000 * sin(2 * M_PI * 1000 * (double)i / kRate + M_PI / 16));
        x[i] = (pj_int16_t)((v & ~1L) | (long)(lfsr & 1u));
    }
    return x;
}

/* The loop through the bridge: the sound port on the master port, the
 * looping test port in a slot connected both ways. */
struct BridgeLoop
{
    pjmedia_conf *conf = nullptr;
    TestPort tp{kRate, kSpf};

    pj_status_t make(pj_pool_t *pool, pjmedia_snd_port *p)
    {
        tp.set_loopback(true);
        unsigned slot = 0;
        pj_status_t st = pjmedia_conf_create(pool, 4, kRate, 1, kSpf, 16,
                                             PJMEDIA_CONF_NO_DEVICE, nullptr, &conf);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_add_port(conf, pool, tp.port(), nullptr, &slot);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(conf, 0, slot, 0);
        if (st == PJ_SUCCESS)
            st = pjmedia_conf_connect_port(conf, slot, 0, 0);
        if (st == PJ_SUCCESS)
            st = pjmedia_snd_port_connect(p, pjmedia_conf_get_master_port(conf));
        return st;
    }
    ~BridgeLoop()
    {
        if (conf)
            pjmedia_conf_destroy(conf);
    }
};

/* What the speaker gave back for what the microphone played. The two
 * drivers wake on their own threads, so at the start a frame may meet an
 * empty loop and the speaker plays one frame of silence: silence is cut
 * out first (the input has no zero sample), allowed for one frame in the
 * first half second only. What remains must be the input sample for
 * sample from its first sample to the end of the output: no frame lost
 * or repeated. The 1 kHz peak and 60 dB of SNR are measured on the output
 * as it is, once the start has settled. */
void judge(const Samples &in, const Samples &out, size_t expect_at_least)
{
    ASSERT_GE(out.size(), expect_at_least);
    size_t first = 0;
    while (first < out.size() && out[first] == 0)
        ++first;
    ASSERT_LT(first, out.size()) << "the input never came out";
    EXPECT_LT(first, (size_t)kRate / 5) << "round trip under 200 ms";
    Samples heard;
    size_t gap = 0, last_gap_at = 0;
    for (size_t i = first; i < out.size(); ++i) {
        if (out[i] == 0) {
            ++gap;
            last_gap_at = i;
        } else {
            heard.push_back(out[i]);
        }
    }
    EXPECT_LE(gap, (size_t)kSpf) << "silence inside the output";
    EXPECT_LT(last_gap_at, first + kRate / 2) << "silence after the start";
    const size_t n = std::min(in.size(), heard.size());
    ASSERT_GE(n + kRate / 5, expect_at_least);
    size_t first_diff = n;
    double sig = 0, res = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double)heard[i] - in[i];
        sig += (double)in[i] * in[i];
        res += d * d;
        if (d != 0 && first_diff == n)
            first_diff = i;
    }
    EXPECT_EQ(first_diff, n) << "a frame lost or repeated at input sample " << first_diff;
    const double match_db = 10 * log10(sig / std::max(res, 1e-3));

    const size_t from = first + kRate / 2, to = std::min(out.size(), from + 4 * kRate);
    ASSERT_GT(to, from + kRate);
    const double f = goertzel_peak(out, from, to, kRate, 900, 1100, 1);
    EXPECT_LE(fabs(f - 1000) / 1000, 0.01) << f;
    const double snr = sine_snr_db(out, from, to, 1000, kRate);
    EXPECT_GE(snr, 60.0);
    std::printf("first sound at %zu, %zu samples of silence, peak %.0f Hz, SNR %.1f dB, "
                "match %.1f dB over %zu samples\n",
                first, gap, f, snr, match_db, n);
}

/* Ten seconds of the test clock, from and to memory: nothing lost, nothing
 * repeated, the endpoints' counts exact. */
TEST_F(SoundPortTest, SineRoundTripThroughDriversPortAndBridge)
{
    const Samples in = marked_sine(10 * kRate);
    ASSERT_EQ(audio_.feed(in), PJ_SUCCESS);
    pjmedia_snd_port *p;
    ASSERT_EQ(make(kRate, kSpf, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    BridgeLoop loop;
    ASSERT_EQ(loop.make(pool(), p), PJ_SUCCESS);

    ASSERT_EQ(pjmedia_snd_port_start_audio_stream(p), PJ_SUCCESS);
    ASSERT_EQ(audio_.run_for(1000), PJ_SUCCESS);
    const ko_platform_sim_endpoint_stat warm = audio_.stat(ko_test::kSimSpeaker);
    ASSERT_EQ(audio_.run_for(9000), PJ_SUCCESS);
    const ko_platform_sim_endpoint_stat mic = audio_.stat(ko_test::kSimMic);
    const ko_platform_sim_endpoint_stat spk = audio_.stat(ko_test::kSimSpeaker);
    ASSERT_EQ(pjmedia_snd_port_stop_audio_stream(p), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_disconnect(p), PJ_SUCCESS);

    EXPECT_EQ(mic.capture_lost_frames, 0u);
    EXPECT_EQ(spk.render_underrun_frames, warm.render_underrun_frames)
        << "the speaker never ran dry once running";
    /* Ten seconds of periods, give or take the one in flight. */
    EXPECT_NEAR((double)mic.frames_captured, 10.0 * kRate, kSpf);
    EXPECT_NEAR((double)spk.frames_rendered, 10.0 * kRate, kSpf);
    /* The bridge's port saw every captured frame whole. */
    const Samples looped = loop.tp.captured();
    EXPECT_EQ(looped.size() % kSpf, 0u);
    EXPECT_GE(looped.size() + 2 * kSpf, (size_t)mic.frames_captured);

    const Samples out = audio_.take();
    EXPECT_EQ(out.size(), (size_t)spk.frames_rendered);
    judge(in, out, 9 * kRate);
}

std::string temp_dir()
{
    char tmpl[] = "/tmp/ko_snd_dev_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

void put_le(std::string *b, pj_uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b->push_back((char)((v >> (8 * i)) & 0xFF));
}

bool write_wav(const std::string &path, const Samples &x)
{
    std::string b = "RIFF";
    const pj_uint32_t data = (pj_uint32_t)(x.size() * 2);
    put_le(&b, 36 + data, 4);
    b += "WAVEfmt ";
    put_le(&b, 16, 4);
    put_le(&b, 1, 2);
    put_le(&b, 1, 2);
    put_le(&b, kRate, 4);
    put_le(&b, kRate * 2, 4);
    put_le(&b, 2, 2);
    put_le(&b, 16, 2);
    b += "data";
    put_le(&b, data, 4);
    for (pj_int16_t s : x)
        put_le(&b, (pj_uint16_t)s, 2);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

/* The samples of a 16-bit mono WAV file's data chunk. */
bool read_wav(const std::string &path, Samples *x)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::string b;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        b.append(buf, n);
    fclose(f);
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return false;
    auto le = [&](size_t at, int bytes) {
        pj_uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= (pj_uint32_t)(unsigned char)b[at + i] << (8 * i);
        return v;
    };
    for (size_t at = 12; at + 8 <= b.size();) {
        const pj_uint32_t len = le(at + 4, 4);
        if (b.compare(at, 4, "data") == 0) {
            const size_t end = std::min(b.size(), at + 8 + (size_t)len);
            x->clear();
            for (size_t i = at + 8; i + 1 < end; i += 2)
                x->push_back((pj_int16_t)le(i, 2));
            return true;
        }
        at += 8 + len + (len & 1);
    }
    return false;
}

/* The same loop from and to WAV files named by the settings, for three
 * seconds; the endpoints tell when their first samples moved. */
TEST_F(SoundPortTest, SineRoundTripFromAndToWavFiles)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    ko_platform_sim_settings settings;
    settings.capture_wav = dir + "/mic.wav";
    settings.render_wav = dir + "/speaker.wav";
    const Samples in = marked_sine(3 * kRate);
    ASSERT_TRUE(write_wav(settings.capture_wav, in));
    audio_.uninstall();
    ASSERT_EQ(audio_.install(&settings), PJ_SUCCESS);

    pjmedia_snd_port *p;
    ASSERT_EQ(make(kRate, kSpf, 0, 0, PJMEDIA_SND_PORT_NO_AUTO_START, &p), PJ_SUCCESS);
    BridgeLoop loop;
    ASSERT_EQ(loop.make(pool(), p), PJ_SUCCESS);
    const pj_uint64_t started_us = audio_.sim()->now_us();
    ASSERT_EQ(pjmedia_snd_port_start_audio_stream(p), PJ_SUCCESS);
    ASSERT_EQ(audio_.run_for(3000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_stop_audio_stream(p), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_snd_port_disconnect(p), PJ_SUCCESS);
    destroy(p);

    const ko_platform_sim_endpoint_stat mic = audio_.stat(ko_test::kSimMic);
    const ko_platform_sim_endpoint_stat spk = audio_.stat(ko_test::kSimSpeaker);
    for (pj_uint64_t first : {mic.first_capture_us, spk.first_render_us}) {
        EXPECT_GE(first, started_us);
        EXPECT_LE(first, started_us + 100000) << "within 100 ms of the start";
    }
    ASSERT_EQ(audio_.sim()->flush_files(), PJ_SUCCESS);
    Samples out;
    ASSERT_TRUE(read_wav(settings.render_wav, &out));
    EXPECT_EQ(out.size(), (size_t)spk.frames_rendered);
    judge(in, out, 2 * kRate);

    unlink(settings.capture_wav.c_str());
    unlink(settings.render_wav.c_str());
    rmdir(dir.c_str());
}

} // namespace
