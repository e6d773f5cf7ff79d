/* Measures the audio-path tests judge output by: mean power over masked
 * samples, and the peak of the normalised cross-correlation. */
#ifndef KO_TEST_AUDIO_MEASURE_H
#define KO_TEST_AUDIO_MEASURE_H

#include <pj/types.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace audio_test {

/* Mean square of x over the masked samples in [from, to); 0 without any. */
inline double power(const std::vector<pj_int16_t> &x, size_t from, size_t to,
                    const std::vector<bool> &mask)
{
    double e = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < x.size() && i < mask.size(); ++i)
        if (mask[i]) {
            e += (double)x[i] * x[i];
            ++n;
        }
    return n ? e / n : 0;
}

/* Largest normalised cross-correlation of a and b over the masked samples
 * in [from, to) for lags up to max_lag (b later than a by the lag). The
 * masked samples are walked as runs through plain pointers: the sanitizer
 * builds run this loop unoptimised. */
inline double xcorr_peak(const std::vector<pj_int16_t> &a, const std::vector<pj_int16_t> &b,
                         size_t from, size_t to, const std::vector<bool> &mask,
                         size_t max_lag)
{
    to = std::min({to, a.size(), b.size(), mask.size()});
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = from; i < to;) {
        if (!mask[i]) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < to && mask[j])
            ++j;
        runs.emplace_back(i, j);
        i = j;
    }
    const pj_int16_t *pa = a.data(), *pb = b.data();
    double best = 0;
    for (size_t lag = 0; lag <= max_lag && lag < to; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (const auto &r : runs) {
            const size_t end = std::min(r.second, to - lag);
            for (size_t i = r.first; i < end; ++i) {
                const double x = pa[i], y = pb[i + lag];
                ab += x * y;
                aa += x * x;
                bb += y * y;
            }
        }
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

} // namespace audio_test

#endif
