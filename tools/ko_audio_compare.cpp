/* Measures a received recording against the sent one:
 *   ko_audio_compare sent.wav received.wav [--expect-delay-ms N --tolerance-ms M]
 *                    [--threshold-db X] [--min-delay-ms A] [--max-delay-ms B]
 * Prints one line per figure (delay_ms=, gain=, segsnr_db=, correlation=,
 * segments=). Exit 0 when every check given holds, 1 when one does not,
 * 2 for bad usage, 3 for a file that cannot be read or is not mono 16-bit
 * at one rate, 4 when nothing can be measured (silence, no peak). */
#include <ko_audio_compare.h>

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns the exit code for bad usage, so main can return the call itself.
int usage(const char *why)
{
    std::fprintf(stderr,
                 "ko_audio_compare: %s\n"
                 "usage: ko_audio_compare sent.wav received.wav [--expect-delay-ms N "
                 "--tolerance-ms M]\n"
                 "                        [--threshold-db X] [--min-delay-ms A] "
                 "[--max-delay-ms B]\n",
                 why);
    return 2;
}

/* A finite decimal number, the whole text. */
bool parse_number(const char *text, double *out)
{
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // Empty text has to be tested on its own, since strtod then stops at the terminator and *end
    // is 0 as well. isfinite refuses "nan", "inf" and numbers too large for a double.
    if (!*text || *end || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

} // namespace

// All options are checked before pjlib is started, so the usage exits need no shutdown.
int main(int argc, char **argv)
{
    if (argc < 3)
        return usage("two files wanted");
    ko_audio_cmp_cfg cfg;
    ko_audio_cmp_cfg_default(&cfg);
    // A tolerance of -1 means not given; the option accepts only values from 0 up, so the two
    // cannot be confused.
    double expect = 0, tolerance = -1, threshold = 0;
    bool has_expect = false, has_threshold = false;
    // Options come in pairs of name and number. A repeated option overrides the earlier one.
    for (int i = 3; i < argc; i += 2) {
        const char *opt = argv[i];
        double v = 0;
        if (i + 1 >= argc || !parse_number(argv[i + 1], &v)) {
            std::fprintf(stderr, "ko_audio_compare: %s wants a number\n", opt);
            return usage("bad option");
        }
        // A negative value fails this condition and falls through to the final else, where it is
        // refused.
        if (!std::strcmp(opt, "--expect-delay-ms") && v >= 0) {
            expect = v;
            has_expect = true;
        } else if (!std::strcmp(opt, "--tolerance-ms") && v >= 0) {
            tolerance = v;
        } else if (!std::strcmp(opt, "--threshold-db")) {
            threshold = v;
            has_threshold = true;
        } else if (!std::strcmp(opt, "--min-delay-ms") && v >= 0 &&
                   v <= KO_AUDIO_CMP_MAX_RANGE_MS) {
            // The fraction is dropped: 12.7 becomes 12 ms. The range test above keeps the
            // conversion to unsigned defined.
            cfg.min_delay_ms = (unsigned)v;
        } else if (!std::strcmp(opt, "--max-delay-ms") && v >= 0 &&
                   v <= KO_AUDIO_CMP_MAX_RANGE_MS) {
            cfg.max_delay_ms = (unsigned)v;
        } else {
            std::fprintf(stderr, "ko_audio_compare: %s %s refused\n", opt, argv[i + 1]);
            return usage("bad option");
        }
    }
    // Refuses either option without the other.
    if (has_expect != (tolerance >= 0))
        return usage("--expect-delay-ms and --tolerance-ms go together");
    if (cfg.min_delay_ms > cfg.max_delay_ms)
        return usage("--min-delay-ms above --max-delay-ms");

    // The comparison logs its reasons at level 3, so they are shown.
    pj_log_set_level(3);
    if (pj_init() != PJ_SUCCESS)
        return 3;
    ko_audio_cmp_result res;
    pj_status_t st = ko_audio_cmp_files(argv[1], argv[2], &cfg, &res);
    // The text is fetched while pjlib is still up, before pj_shutdown. Codes from
    // PJMEDIA_ERRNO_START up belong to pjmedia and need its own lookup.
    char why[80];
    pj_str_t why_str = st >= PJMEDIA_ERRNO_START ? pjmedia_strerror(st, why, sizeof(why))
                                                 : pj_strerror(st, why, sizeof(why));
    pj_shutdown();
    // Must precede the general error test: a failure reason means the files were read but gave no
    // measurement, exit 4, while a missing file leaves it at KO_AUDIO_CMP_OK and exits with 3.
    if (st != PJ_SUCCESS && res.failure != KO_AUDIO_CMP_OK) {
        std::fprintf(stderr, "ko_audio_compare: %s\n", ko_audio_cmp_failure_text(res.failure));
        return 4;
    }
    if (st != PJ_SUCCESS) {
        std::fprintf(stderr, "ko_audio_compare: cannot compare %s with %s: %.*s\n", argv[1],
                     argv[2], (int)why_str.slen, why_str.ptr);
        return 3;
    }
    // The figures go to standard output even if a check below fails; the complaints go to standard
    // error.
    std::printf("delay_ms=%.1f\ngain=%.3f\nsegsnr_db=%.1f\ncorrelation=%.3f\nsegments=%u\n",
                res.delay_ms, res.gain, res.segsnr_db, res.correlation, res.segments);
    int rc = 0;
    // A delay exactly at the tolerance passes: with 150 and 5, 155.0 holds and 155.1 does not.
    // This check does not return early, so a low SNR is reported in the same run.
    if (has_expect && std::fabs(res.delay_ms - expect) > tolerance) {
        std::fprintf(stderr, "ko_audio_compare: delay %.1f ms outside %.1f +- %.1f ms\n",
                     res.delay_ms, expect, tolerance);
        rc = 1;
    }
    if (has_threshold && res.segsnr_db < threshold) {
        std::fprintf(stderr, "ko_audio_compare: segmental SNR %.1f dB below %.1f dB\n",
                     res.segsnr_db, threshold);
        rc = 1;
    }
    return rc;
}
