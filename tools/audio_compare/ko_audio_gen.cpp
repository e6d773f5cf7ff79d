/*
 * Synthesises repeatable test signals and writes them as WAV files. Writing fills a memory buffer
 * first and creates the file only once that has succeeded, so a refused rate or kind leaves no
 * file behind. Each sample follows from its index, the rate and, for tones and noise, a generator
 * started from the seed; the requested length plays no part, so a short signal is the beginning of
 * a longer one. The tonal signals share one peak level and one ramp shape, and every sample is
 * rounded and limited on its way out.
 */
#include "ko_audio_gen.h"

#include <pjmedia-audiodev/ko_wav_file.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

const unsigned ko_audio_gen_tone_hz[KO_AUDIO_GEN_TONE_COUNT] = {350,  520,  770,  1030,
                                                                1400, 1850, 2450, 3150};

namespace {

const char *kSender = "audio_gen";
// 0.3 of full scale is 9830, or -10.5 dBFS.
const double kPeak = 0.3 * 32767.0;
const double kRampMs = 5.0;

// A small shift-and-xor generator, repeatable from its seed. A state of zero would stay zero for
// ever, so seed 0 is replaced by a fixed constant.
struct xorshift
{
    pj_uint32_t x;
    explicit xorshift(pj_uint32_t seed) : x(seed ? seed : 0x9E3779B9u) {}
    pj_uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // next() never returns 0, so the result lies strictly between -1 and 1.
    double uniform() { return (double)next() / 4294967296.0 * 2.0 - 1.0; }
};

/* Raised-cosine ramps at both ends of a stretch of len_ms, so bursts do
 * not click (a click spreads over every band the codec codes). */
double ramp(double t_ms, double len_ms)
{
    // Distance to the nearer end, so one formula serves both ramps: 2.5 ms from either end gives
    // 0.5. Outside the stretch it is negative and the gain is 0.
    double edge = std::min(t_ms, len_ms - t_ms);
    if (edge >= kRampMs)
        return 1.0;
    if (edge <= 0)
        return 0.0;
    return 0.5 - 0.5 * std::cos(M_PI * edge / kRampMs);
}

// The limits are applied before the cast because converting an out-of-range double to an integer
// is undefined.
pj_int16_t clip(double v)
{
    v = std::round(v);
    return (pj_int16_t)std::max(-32768.0, std::min(32767.0, v));
}

void fill_tones(unsigned rate, unsigned seed, pj_int16_t *out, pj_size_t count)
{
    const size_t burst = (size_t)rate * KO_AUDIO_GEN_BURST_MS / 1000;
    const size_t period = burst + (size_t)rate * KO_AUDIO_GEN_GAP_MS / 1000;
    xorshift rnd(seed);
    unsigned order[KO_AUDIO_GEN_TONE_COUNT];
    for (pj_size_t i = 0; i < count; ++i) {
        // n is the burst number and k the position in it. At 8000 Hz burst is 1920 and period
        // 2400, so i = 5000 is sample 200 of burst 2.
        size_t n = i / period, k = i % period;
        // True at i = 0 as well, so order is filled before its first use. rnd carries on from run
        // to run, so later runs get their own shuffles.
        if (n % KO_AUDIO_GEN_TONE_COUNT == 0 && k == 0) {
            for (unsigned t = 0; t < KO_AUDIO_GEN_TONE_COUNT; ++t)
                order[t] = t;
            // Fisher-Yates shuffle: each place from the last down swaps with one at or below it,
            // so no tone is lost or doubled.
            for (unsigned t = KO_AUDIO_GEN_TONE_COUNT - 1; t > 0; --t)
                std::swap(order[t], order[rnd.next() % (t + 1)]);
        }
        if (k >= burst) {
            out[i] = 0;
            continue;
        }
        double hz = ko_audio_gen_tone_hz[order[n % KO_AUDIO_GEN_TONE_COUNT]];
        double t_ms = (double)k * 1000.0 / rate;
        // The phase counts from k, so each burst starts at zero phase.
        out[i] = clip(kPeak * ramp(t_ms, KO_AUDIO_GEN_BURST_MS) *
                      std::sin(2.0 * M_PI * hz * (double)k / rate));
    }
}

void fill_sweep(unsigned rate, pj_int16_t *out, pj_size_t count)
{
    const size_t period = (size_t)rate * KO_AUDIO_GEN_SWEEP_MS / 1000;
    const double p_s = KO_AUDIO_GEN_SWEEP_MS / 1000.0;
    // The frequency ratio is 17, so halfway through, at 1 s, the sweep is at 200 * sqrt(17), about
    // 825 Hz.
    const double ln_k = std::log(KO_AUDIO_GEN_SWEEP_HIGH_HZ / KO_AUDIO_GEN_SWEEP_LOW_HZ);
    for (pj_size_t i = 0; i < count; ++i) {
        double t = (double)(i % period) / rate;
        /* Phase of f(t) = low * k^(t/p): its integral. */
        double phase = 2.0 * M_PI * KO_AUDIO_GEN_SWEEP_LOW_HZ * p_s / ln_k *
                       (std::exp(ln_k * t / p_s) - 1.0);
        out[i] = clip(kPeak * ramp(t * 1000.0, KO_AUDIO_GEN_SWEEP_MS) * std::sin(phase));
    }
}

void fill_noise(unsigned rate, unsigned seed, pj_int16_t *out, pj_size_t count)
{
    xorshift rnd(seed);
    for (pj_size_t i = 0; i < count; ++i) {
        /* Four uniforms on -1..1 (variance 1/3 each): near Gaussian, scaled to unit variance. */
        double g = (rnd.uniform() + rnd.uniform() + rnd.uniform() + rnd.uniform()) * 0.8660254;
        double t = (double)i / rate;
        // g has unit variance, so db is the RMS level, with a cycle of 0.4 s. The largest possible
        // sample is about 4125 * 3.46 = 14290, so the noise is never clipped.
        double db = -30.0 + 12.0 * std::sin(2.0 * M_PI * 2.5 * t);
        out[i] = clip(32768.0 * std::pow(10.0, db / 20.0) * g);
    }
}

} // namespace

PJ_DEF(pj_status_t) ko_audio_gen_parse_kind(const char *name, ko_audio_gen_kind *kind)
{
    PJ_ASSERT_RETURN(name && kind, PJ_EINVAL);
    static const struct
    {
        const char *name;
        ko_audio_gen_kind kind;
    } kKinds[] = {{"tones", KO_AUDIO_GEN_TONES},
                  {"sweep", KO_AUDIO_GEN_SWEEP},
                  {"noise", KO_AUDIO_GEN_NOISE}};
    // Names must match exactly, case included; kind is left untouched when none does.
    for (const auto &k : kKinds)
        if (!std::strcmp(name, k.name)) {
            *kind = k.kind;
            return PJ_SUCCESS;
        }
    return PJ_EINVAL;
}

PJ_DEF(pj_status_t) ko_audio_gen_fill(ko_audio_gen_kind kind, unsigned rate, unsigned seed,
                                      pj_int16_t *out, pj_size_t count)
{
    PJ_ASSERT_RETURN(out || !count, PJ_EINVAL);
    if (rate < KO_AUDIO_GEN_MIN_RATE || rate > KO_WAV_MAX_RATE) {
        PJ_LOG(3, (kSender, "Rate %u Hz out of %u..%u", rate, KO_AUDIO_GEN_MIN_RATE,
                   KO_WAV_MAX_RATE));
        return PJ_EINVAL;
    }
    switch (kind) {
    case KO_AUDIO_GEN_TONES:
        fill_tones(rate, seed, out, count);
        return PJ_SUCCESS;
    case KO_AUDIO_GEN_SWEEP:
        fill_sweep(rate, out, count);
        return PJ_SUCCESS;
    case KO_AUDIO_GEN_NOISE:
        fill_noise(rate, seed, out, count);
        return PJ_SUCCESS;
    }
    return PJ_EINVAL;
}

PJ_DEF(pj_status_t) ko_audio_gen_write(const char *path, ko_audio_gen_kind kind, unsigned rate,
                                       double seconds, unsigned seed)
{
    PJ_ASSERT_RETURN(path, PJ_EINVAL);
    // Written as a negated range so that NaN is refused too.
    if (!(seconds > 0 && seconds <= KO_AUDIO_GEN_MAX_SECONDS)) {
        PJ_LOG(3, (kSender, "Length %g s out of 0..%u", seconds, KO_AUDIO_GEN_MAX_SECONDS));
        return PJ_EINVAL;
    }
    // A length under half a sample rounds to zero, which ko_audio_gen_fill accepts even with a
    // null buffer.
    const pj_size_t count = (pj_size_t)std::llround(seconds * rate);
    std::vector<pj_int16_t> buf;
    try {
        buf.resize(count);
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    pj_status_t st = ko_audio_gen_fill(kind, rate, seed, buf.data(), count);
    if (st != PJ_SUCCESS)
        return st;
    ko_wav_writer *w = nullptr;
    st = ko_wav_writer_create(path, rate, 1, &w);
    if (st != PJ_SUCCESS)
        return st;
    st = ko_wav_writer_write(w, buf.data(), count);
    // The writer is destroyed even after a failed write. Its own status is returned only when the
    // write succeeded, so the first error wins.
    pj_status_t st2 = ko_wav_writer_destroy(w);
    return st != PJ_SUCCESS ? st : st2;
}
