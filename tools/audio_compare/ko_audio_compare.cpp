/*
 * Finds how far a received signal lags behind the sent one, then how closely it matches once
 * shifted and scaled. Two files are read whole, checked for equal rates and handed to the sample
 * comparison, which turns away silence, correlates by FFT, picks the peak lag, fits one gain and
 * averages the SNR of the loud segments. The order matters: gain and SNR are taken at the chosen
 * lag, so a false peak would make both meaningless, and the peak is tested before they are
 * computed. Nothing is kept between calls; figures go into the caller's result.
 */
#include "ko_audio_compare.h"

#include <pjmedia-audiodev/ko_wav_file.h>
#include <pjmedia/errno.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

#include <cmath>
#include <complex>
#include <new>
#include <vector>

namespace {

const char *kSender = "audio_cmp";

typedef std::complex<double> cplx;

/* In-place radix-2 transform; n a power of two, tw the n/2 twiddles
 * exp(-2 pi i k / n). inverse conjugates them and leaves the 1/n out. */
void fft(std::vector<cplx> &a, const std::vector<cplx> &tw, bool inverse)
{
    const size_t n = a.size();
    // Bit-reversal order, j being i with its bits mirrored: for n = 8, i = 1 pairs with j = 4 and
    // i = 3 with j = 6. The in-place butterflies need it. Swapping only when i < j keeps a pair
    // from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    /* Plain doubles in the butterflies: std::complex's operators stay
     * calls in unoptimised (sanitizer) builds. */
    double *d = reinterpret_cast<double *>(a.data());
    const double *t = reinterpret_cast<const double *>(tw.data());
    const double sign = inverse ? -1.0 : 1.0;
    for (size_t len = 2; len <= n; len <<= 1) {
        // A stage needs exp(-2 pi i k / len), which is entry k * step of the table made for n:
        // with n = 8 and len = 4, step is 2 and k = 1 reads tw[2].
        const size_t half = len / 2, step = n / len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < half; ++k) {
                const double wr = t[2 * k * step], wi = sign * t[2 * k * step + 1];
                double *u = d + 2 * (i + k), *v = d + 2 * (i + k + half);
                const double vr = v[0] * wr - v[1] * wi, vi = v[0] * wi + v[1] * wr;
                // v is written first because both outputs need the old u.
                v[0] = u[0] - vr;
                v[1] = u[1] - vi;
                u[0] += vr;
                u[1] += vi;
            }
    }
}

/* c[j] = sum over n of s[n] * r[n + first + j], j < lags, r zero outside
 * its samples. Blocks of the sent signal keep the transform at about twice
 * the lag count whatever the length; sent and received share one complex
 * transform (real and imaginary parts). */
pj_status_t cross_correlate(const pj_int16_t *s, size_t ns, const pj_int16_t *r, size_t nr,
                            size_t first, size_t lags, std::vector<double> &c)
{
    size_t f = 4096;
    while (f < 2 * lags)
        f <<= 1;
    // With this block size, sample k of a block at lag j reaches index k + j <= f - 1, so the
    // circular transform never wraps for the lags kept. At 8000 Hz and 0..2000 ms, lags is 16001,
    // f becomes 32768 and block 16768.
    const size_t block = f - lags + 1;
    try {
        std::vector<cplx> tw(f / 2), z(f), p(f);
        for (size_t k = 0; k < f / 2; ++k)
            tw[k] = std::polar(1.0, -2.0 * M_PI * (double)k / (double)f);
        c.assign(lags, 0.0);
        for (size_t b = 0; b < ns; b += block) {
            for (size_t k = 0; k < f; ++k) {
                double x = (k < block && b + k < ns) ? s[b + k] : 0.0;
                // The received window starts first samples after the block, so output j of each
                // block belongs to lag first + j and the blocks can simply be summed.
                size_t ri = b + first + k;
                double y = (k < block + lags - 1 && ri < nr) ? r[ri] : 0.0;
                z[k] = cplx(x, y);
            }
            fft(z, tw, false);
            /* X = (Z[k] + conj Z[-k]) / 2, Y = (Z[k] - conj Z[-k]) / 2i; keep conj(X) Y. */
            for (size_t k = 0; k < f; ++k) {
                // The modulo maps k = 0 to itself; without it z[f] would be read past the end.
                cplx zk = z[k], zm = std::conj(z[(f - k) % f]);
                cplx x = (zk + zm) * 0.5, y = (zk - zm) * cplx(0.0, -0.5);
                p[k] = std::conj(x) * y;
            }
            fft(p, tw, true);
            // Outputs from lags upwards hold wrapped sums and are dropped. The division supplies
            // the 1/n that fft leaves out.
            for (size_t j = 0; j < lags; ++j)
                c[j] += p[j].real() / (double)f;
        }
    } catch (const std::bad_alloc &) {
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

double energy(const pj_int16_t *x, size_t n)
{
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += (double)x[i] * x[i];
    return e;
}

/* The loudest whole segment's mean square. */
double loudest_segment(const pj_int16_t *x, size_t n, size_t seg)
{
    double best = 0;
    // seg must be above zero, as the loop steps by it. A partial segment at the end is not
    // counted.
    for (size_t i = 0; i + seg <= n; i += seg)
        best = std::max(best, energy(x + i, seg) / (double)seg);
    // A signal shorter than one segment is judged as a whole; an empty one stays at 0.
    if (n < seg && n > 0)
        best = energy(x, n) / (double)n;
    return best;
}

// Records the reason and yields the status in one step. The reason is what tells this PJ_ENOTFOUND
// from one returned by the WAV reader.
pj_status_t fail(ko_audio_cmp_result *res, ko_audio_cmp_failure why)
{
    res->failure = why;
    PJ_LOG(3, (kSender, "No measurement: %s", ko_audio_cmp_failure_text(why)));
    return PJ_ENOTFOUND;
}

} // namespace

PJ_DEF(void) ko_audio_cmp_cfg_default(ko_audio_cmp_cfg *cfg)
{
    cfg->min_delay_ms = 0;
    cfg->max_delay_ms = 2000;
    cfg->silence_dbfs = -50.0;
    cfg->min_correlation = 0.2;
}

PJ_DEF(const char *) ko_audio_cmp_failure_text(ko_audio_cmp_failure failure)
{
    switch (failure) {
    case KO_AUDIO_CMP_OK:
        return "ok";
    case KO_AUDIO_CMP_SENT_SILENT:
        return "the sent signal is silent";
    case KO_AUDIO_CMP_RECEIVED_SILENT:
        return "the received signal is silent";
    case KO_AUDIO_CMP_NO_PEAK:
        return "no correlation peak in the delay range";
    case KO_AUDIO_CMP_NO_OVERLAP:
        return "the received signal ends before the sent one's tonal part";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

PJ_DEF(pj_status_t) ko_audio_cmp_samples(const pj_int16_t *sent, pj_size_t sent_count,
                                         const pj_int16_t *received, pj_size_t received_count,
                                         unsigned rate, const ko_audio_cmp_cfg *cfg,
                                         ko_audio_cmp_result *res)
{
    PJ_ASSERT_RETURN(cfg && res && (sent || !sent_count) && (received || !received_count),
                     PJ_EINVAL);
    *res = ko_audio_cmp_result();
    if (rate < KO_WAV_MIN_RATE || rate > KO_WAV_MAX_RATE ||
        cfg->min_delay_ms > cfg->max_delay_ms || cfg->max_delay_ms > KO_AUDIO_CMP_MAX_RANGE_MS) {
        PJ_LOG(3, (kSender, "Bad rate %u or delay range %u..%u ms", rate, cfg->min_delay_ms,
                   cfg->max_delay_ms));
        return PJ_EINVAL;
    }
    const pj_size_t max_count = (pj_size_t)KO_AUDIO_CMP_MAX_SECONDS * rate;
    if (sent_count > max_count || received_count > max_count) {
        PJ_LOG(3, (kSender, "Signals longer than %u s refused", KO_AUDIO_CMP_MAX_SECONDS));
        return PJ_ETOOBIG;
    }
    const size_t seg = (size_t)rate * KO_AUDIO_CMP_SEGMENT_MS / 1000;
    // Turns dBFS into a mean square, to compare with energies without a root: -50 dBFS is an
    // amplitude of about 103.6 and a floor of about 10737.
    const double floor_amp = 32768.0 * std::pow(10.0, cfg->silence_dbfs / 20.0);
    const double floor_ms = floor_amp * floor_amp;
    if (loudest_segment(sent, sent_count, seg) < floor_ms)
        return fail(res, KO_AUDIO_CMP_SENT_SILENT);
    if (loudest_segment(received, received_count, seg) < floor_ms)
        return fail(res, KO_AUDIO_CMP_RECEIVED_SILENT);

    const size_t first = (size_t)cfg->min_delay_ms * rate / 1000;
    // Both ends of the range are searched, hence the + 1: 100..300 ms at 8000 Hz gives first = 800
    // and lags = 1601.
    const size_t lags = (size_t)cfg->max_delay_ms * rate / 1000 - first + 1;
    std::vector<double> c;
    pj_status_t st = cross_correlate(sent, sent_count, received, received_count, first, lags, c);
    if (st != PJ_SUCCESS)
        return st;
    size_t best = 0;
    // The comparison is signed, so an inverted copy does not count as a peak; among equal values
    // the smallest delay wins.
    for (size_t j = 1; j < lags; ++j)
        if (c[j] > c[best])
            best = j;
    const size_t d = first + best;
    // Must come before the overlap is computed, since received_count - d is unsigned and would
    // wrap.
    if (d >= received_count)
        return fail(res, KO_AUDIO_CMP_NO_OVERLAP);
    const size_t overlap = std::min<size_t>(sent_count, received_count - d);
    const double es = energy(sent, overlap), er = energy(received + d, overlap);
    // c[best] sums over exactly these overlap samples, as the correlation takes received as zero
    // past its end, so the quotient stays within -1..1 apart from rounding. It is stored even when
    // the test below fails.
    res->correlation = (es > 0 && er > 0) ? c[best] / std::sqrt(es * er) : 0.0;
    if (res->correlation < cfg->min_correlation) {
        PJ_LOG(3, (kSender, "Correlation %.3f at %.1f ms, below %.2f", res->correlation,
                   (double)d * 1000.0 / rate, cfg->min_correlation));
        return fail(res, KO_AUDIO_CMP_NO_PEAK);
    }
    double frac = 0;
    // A peak at either end of the range lacks a neighbour and stays unrefined. Otherwise the
    // vertex of the parabola is used: values 8, 10, 9 give den = -3 and frac = 0.17, towards the
    // larger neighbour.
    if (best > 0 && best + 1 < lags) {
        double y0 = c[best - 1], y1 = c[best], y2 = c[best + 1], den = y0 - 2 * y1 + y2;
        if (den < 0)
            frac = std::max(-0.5, std::min(0.5, 0.5 * (y0 - y2) / den));
    }
    // The delay is already filled in when one of the later checks fails, so callers must go by the
    // status and not by the fields.
    res->delay_samples = (long)d;
    res->delay_ms = ((double)d + frac) * 1000.0 / rate;

    /* The gain over the tonal segments, then each segment's SNR with it. */
    const pj_int16_t *y = received + d;
    double sy = 0, ss = 0;
    std::vector<size_t> tonal;
    // Segments are cut from the start of sent, and only whole ones inside the overlap count. y is
    // already shifted by d, so the same index serves both signals.
    for (size_t i = 0; i + seg <= overlap; i += seg) {
        double e = energy(sent + i, seg);
        if (e < floor_ms * (double)seg)
            continue;
        tonal.push_back(i);
        ss += e;
        for (size_t k = i; k < i + seg; ++k)
            sy += (double)sent[k] * y[k];
    }
    if (tonal.empty())
        return fail(res, KO_AUDIO_CMP_NO_OVERLAP);
    // The g that minimises the sum of (y - g * sent)^2: sent 100, 200 and received 50, 100 give
    // 25000 / 50000 = 0.5.
    const double g = sy / ss;
    // The correlation covered the whole overlap but g only the kept segments, so g can still be
    // zero or negative here. Zero would leave no reference to measure against.
    if (g <= 0)
        return fail(res, KO_AUDIO_CMP_NO_PEAK);
    double sum_db = 0;
    for (size_t i : tonal) {
        double sig = 0, err = 0;
        for (size_t k = i; k < i + seg; ++k) {
            double ref = g * sent[k], e = y[k] - ref;
            sig += ref * ref;
            err += e * e;
        }
        // An exact match has err = 0 and takes the maximum instead of dividing by zero. A segment
        // received as pure zeros has err equal to sig and scores 0 dB.
        double db = err > 0 ? 10.0 * std::log10(sig / err) : KO_AUDIO_CMP_SNR_MAX_DB;
        sum_db += std::max(KO_AUDIO_CMP_SNR_MIN_DB, std::min(KO_AUDIO_CMP_SNR_MAX_DB, db));
    }
    res->gain = g;
    res->segments = (unsigned)tonal.size();
    res->segsnr_db = sum_db / (double)tonal.size();
    return PJ_SUCCESS;
}

// On success the caller owns the buffer and releases it with ko_audio_free. On failure the outputs
// are left untouched.
PJ_DEF(pj_status_t) ko_audio_read_mono(const char *path, pj_int16_t **p_samples,
                                       pj_size_t *p_count, unsigned *p_rate)
{
    PJ_ASSERT_RETURN(path && p_samples && p_count && p_rate, PJ_EINVAL);
    ko_wav_reader *rd = nullptr;
    pj_status_t st = ko_wav_reader_create(path, &rd);
    if (st != PJ_SUCCESS)
        return st;
    ko_wav_info info;
    ko_wav_reader_get_info(rd, &info);
    if (info.channels != 1) {
        PJ_LOG(3, (kSender, "%s: %u channels, want mono", path, info.channels));
        ko_wav_reader_destroy(rd);
        return PJMEDIA_EWAVEUNSUPP;
    }
    const pj_size_t count = info.data_bytes / 2;
    // Checked before allocating, so the size given by the file cannot ask for an unbounded buffer.
    if (count > (pj_size_t)KO_AUDIO_CMP_MAX_SECONDS * info.sample_rate) {
        PJ_LOG(3, (kSender, "%s: longer than %u s", path, KO_AUDIO_CMP_MAX_SECONDS));
        ko_wav_reader_destroy(rd);
        return PJ_ETOOBIG;
    }
    pj_int16_t *buf = new (std::nothrow) pj_int16_t[count + 1];
    if (!buf) {
        ko_wav_reader_destroy(rd);
        return PJ_ENOMEM;
    }
    pj_size_t got = 0;
    while (got < count && st == PJ_SUCCESS) {
        pj_size_t n = 0;
        st = ko_wav_reader_read(rd, buf + got, count - got, &n);
        // A read that delivers nothing ends the loop without an error; the caller then gets got,
        // which may be less than count.
        if (n == 0)
            break;
        got += n;
    }
    ko_wav_reader_destroy(rd);
    if (st != PJ_SUCCESS) {
        delete[] buf;
        return st;
    }
    *p_samples = buf;
    *p_count = got;
    *p_rate = info.sample_rate;
    return PJ_SUCCESS;
}

// Pairs with the new[] in ko_audio_read_mono; null is allowed.
PJ_DEF(void) ko_audio_free(pj_int16_t *samples)
{
    delete[] samples;
}

PJ_DEF(pj_status_t) ko_audio_cmp_files(const char *sent_path, const char *received_path,
                                       const ko_audio_cmp_cfg *cfg, ko_audio_cmp_result *res)
{
    PJ_ASSERT_RETURN(sent_path && received_path && cfg && res, PJ_EINVAL);
    *res = ko_audio_cmp_result();
    // Null from the start, so both can be freed at the end whichever read failed.
    pj_int16_t *s = nullptr, *r = nullptr;
    pj_size_t ns = 0, nr = 0;
    unsigned rate_s = 0, rate_r = 0;
    pj_status_t st = ko_audio_read_mono(sent_path, &s, &ns, &rate_s);
    if (st == PJ_SUCCESS)
        st = ko_audio_read_mono(received_path, &r, &nr, &rate_r);
    if (st == PJ_SUCCESS && rate_s != rate_r) {
        PJ_LOG(3, (kSender, "Rates differ: %u and %u Hz", rate_s, rate_r));
        st = PJMEDIA_EWAVEUNSUPP;
    }
    if (st == PJ_SUCCESS)
        st = ko_audio_cmp_samples(s, ns, r, nr, rate_s, cfg, res);
    ko_audio_free(s);
    ko_audio_free(r);
    return st;
}
