/*
 * Synthesizes repeatable 16-bit mono input and drives a pair of Opus encoders with it. The
 * speech-like signal runs a pulse-and-noise source through three resonators in series, then a
 * second pass scales the whole buffer to a fixed peak. The scenario builder feeds two equally
 * configured encoders the same frames and compares their packets byte for byte. That agreement is
 * what lets the second encoder's redundancy-only packet stand in for the first one's regular
 * packet at the chosen frame, so the switch must come after the comparison of all earlier frames.
 */
#include "opus_test_signal.h"

#include <opus.h>
#include <opus_ext.h>

#include <math.h>

#include <algorithm>
#include <memory>

namespace ko_opus_test {

namespace {

struct Lcg
{
    uint32_t s;
    /* Uniform in [-1, 1). */
    double next()
    {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits give 0 to 2^24 - 1; dividing by 2^23 maps that to 0 up to just under 2,
        // so 0 becomes -1.0.
        return (s >> 8) / double(1 << 23) - 1.0;
    }
};

/* Two-pole resonator at f Hz with bandwidth bw Hz. */
struct Resonator
{
    double a1 = 0, a2 = 0, y1 = 0, y2 = 0;
    void tune(double f, double bw, int rate)
    {
        // A positive bandwidth keeps the pole radius below 1, so the filter decays: 80 Hz at 16000
        // gives about 0.984. Retuning leaves y1 and y2 alone, so the sound carries on across a
        // syllable border.
        const double r = exp(-M_PI * bw / rate);
        a1 = 2 * r * cos(2 * M_PI * f / rate);
        a2 = -r * r;
    }
    double run(double x)
    {
        const double y = x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct Vowel
{
    double f1, f2, f3;
};
const Vowel vowels[] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                        {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410}};

struct OpusEncoderDeleter
{
    void operator()(OpusEncoder *e) const { opus_encoder_destroy(e); }
};
using encoder_ptr = std::unique_ptr<OpusEncoder, OpusEncoderDeleter>;

encoder_ptr lbrr_encoder()
{
    int err = 0;
    encoder_ptr enc(opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err));
    if (!enc || err != OPUS_OK)
        return nullptr;
    if (opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(25000)) != OPUS_OK ||
        opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(1)) != OPUS_OK ||
        opus_encoder_ctl(enc.get(), OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) != OPUS_OK ||
        opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(1)) != OPUS_OK ||
        opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(20)) != OPUS_OK)
        return nullptr;
    return enc;
}

} // namespace

std::vector<int16_t> speech_like(int rate, int ms)
{
    const size_t n = size_t(rate) * ms / 1000;
    const size_t syllable = size_t(rate) / 4; // 4 syllables a second
    std::vector<double> out(n);
    Lcg noise{12345};
    Resonator f1, f2, f3;
    double phase = 1.0, tilt1 = 0, tilt2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i / syllable;
        const double t = double(i) / rate;
        const double in_syl = double(i % syllable) / syllable;
        if (i % syllable == 0) {
            // Stepping by 5 through 6 entries visits each vowel before repeating: 2, 1, 0, 5, 4,
            // 3.
            const Vowel &v = vowels[(k * 5 + 2) % (sizeof vowels / sizeof vowels[0])];
            f1.tune(v.f1, 80, rate);
            f2.tune(v.f2, 110, rate);
            f3.tune(std::min(v.f3, 0.45 * rate), 160, rate);
        }
        // Every fifth syllable is a pause between words.
        const bool pause = k % 5 == 4;
        // A squared half sine over the first three quarters of the syllable, peaking at 0.375,
        // then silence.
        const double env = pause || in_syl > 0.75 ? 0.0 : pow(sin(M_PI * in_syl / 0.75), 2);
        const double f0 = 120 + 18 * sin(2 * M_PI * 0.7 * t) + 6 * double(k % 3);
        phase += f0 / rate;
        double pulse = 0;
        if (phase >= 1.0) {
            // Subtracting 1 instead of clearing keeps the fraction, so a period of 133.33 samples
            // (120 Hz at 16000) stays right on average.
            phase -= 1.0;
            pulse = 1.0;
        }
        // Glottal spectral tilt: two one-pole low-pass stages.
        tilt1 = 0.9 * tilt1 + pulse;
        tilt2 = 0.9 * tilt2 + tilt1;
        const double source = env * (tilt2 + 0.05 * noise.next());
        out[i] = f3.run(f2.run(f1.run(source)) * 0.02) + 2.0 * noise.next() / 32768;
    }
    // The tiny start value keeps the division below defined for an empty or all-zero signal.
    double peak = 1e-9;
    for (double v : out)
        peak = std::max(peak, fabs(v));
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; ++i)
        pcm[i] = static_cast<int16_t>(lrint(out[i] / peak * 12000));
    return pcm;
}

std::vector<int16_t> low_noise(int rate, int ms, int amplitude)
{
    std::vector<int16_t> pcm(size_t(rate) * ms / 1000);
    Lcg noise{777};
    for (auto &s : pcm)
        s = static_cast<int16_t>(lrint(noise.next() * amplitude));
    return pcm;
}

bool make_lbrr_scenario(int at, LbrrScenario *out, std::string *why)
{
    const int frame = 320;
    // Two frames more than the index, so the regular packets include the one after frame `at`: 9
    // gives 11 frames, 220 ms, 3520 samples.
    const int frames = at + 2;
    const std::vector<int16_t> pcm = speech_like(16000, frames * 20);
    encoder_ptr a = lbrr_encoder(), b = lbrr_encoder();
    if (!a || !b) {
        *why = "encoder set-up failed";
        return false;
    }
    out->regular.clear();
    out->at = at;
    unsigned char buf[1276];
    for (int f = 0; f < frames; ++f) {
        const opus_int32 n = opus_encode(a.get(), &pcm[size_t(f) * frame], frame, buf, sizeof buf);
        if (n < 1) {
            *why = "regular encode failed at frame " + std::to_string(f);
            return false;
        }
        out->regular.emplace_back(buf, buf + n);
        if (f < at) {
            unsigned char twin[1276];
            const opus_int32 m =
                opus_encode(b.get(), &pcm[size_t(f) * frame], frame, twin, sizeof twin);
            // The lengths are compared first, so std::equal reads only bytes the second encoder
            // wrote.
            if (m != n || !std::equal(buf, buf + n, twin)) {
                *why = "the two encoders differ at frame " + std::to_string(f);
                return false;
            }
        } else if (f == at) {
            if (opus_encoder_ctl(b.get(), OPUS_SET_LBRR_ONLY(1)) != OPUS_OK) {
                *why = "redundancy-only request refused";
                return false;
            }
            // One sample where a frame is due: a redundancy-only encode never
            // reads the input (the sanitizer builds would see it).
            const opus_int16 one_sample = 0;
            // Reusing buf is fine here because the regular packet was already copied out of it.
            const opus_int32 m = opus_encode(b.get(), &one_sample, frame, buf, sizeof buf);
            if (m < 1) {
                *why = "redundancy-only encode failed: " + std::to_string(m);
                return false;
            }
            out->lbrr_only.assign(buf, buf + m);
        }
    }
    return true;
}

} // namespace ko_opus_test
