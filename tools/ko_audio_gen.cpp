/* Writes a test signal for a call:
 *   ko_audio_gen out.wav --kind tones|sweep|noise --rate R --seconds S [--seed N]
 * 16-bit mono WAV. Exit 0 when written, 2 for bad usage, 3 when the file
 * cannot be written. */
#include <ko_audio_gen.h>

#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Gives back exit code 2 for main to return.
int usage(const char *why)
{
    std::fprintf(stderr,
                 "ko_audio_gen: %s\n"
                 "usage: ko_audio_gen out.wav --kind tones|sweep|noise --rate R --seconds S "
                 "[--seed N]\n",
                 why);
    return 2;
}

bool parse_number(const char *text, double *out)
{
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // The whole text must be one finite number: empty text, trailing characters such as "8k", and
    // "inf" or "nan" are refused.
    if (!*text || *end || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // A leading dash means an option stands where the file name belongs; without this test a file
    // of that name would be written.
    if (argc < 2 || argv[1][0] == '-')
        return usage("an output file wanted");
    ko_audio_gen_kind kind = KO_AUDIO_GEN_TONES;
    // Zero marks rate and seconds as not given, which works because neither option accepts it. The
    // seed is optional and stays 0.
    double rate = 0, seconds = 0, seed = 0;
    bool has_kind = false;
    for (int i = 2; i < argc; i += 2) {
        const char *opt = argv[i];
        if (i + 1 >= argc)
            return usage("an option without its value");
        const char *val = argv[i + 1];
        bool ok;
        // Each branch leaves its verdict in ok, so a bad value and an unknown option share the one
        // refusal below. Rate and seed must be whole numbers within limits that fit 32 bits, which
        // makes the later casts to unsigned exact.
        if (!std::strcmp(opt, "--kind"))
            ok = has_kind = ko_audio_gen_parse_kind(val, &kind) == PJ_SUCCESS;
        else if (!std::strcmp(opt, "--rate"))
            ok = parse_number(val, &rate) && rate == std::floor(rate) &&
                 rate >= KO_AUDIO_GEN_MIN_RATE && rate <= 384000;
        else if (!std::strcmp(opt, "--seconds"))
            ok = parse_number(val, &seconds) && seconds > 0 &&
                 seconds <= KO_AUDIO_GEN_MAX_SECONDS;
        else if (!std::strcmp(opt, "--seed"))
            ok = parse_number(val, &seed) && seed == std::floor(seed) && seed >= 0 &&
                 seed <= 4294967295.0;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "ko_audio_gen: %s %s refused\n", opt, val);
            return usage("bad option");
        }
    }
    // The kind needs its own flag because its initial value is a valid kind.
    if (!has_kind || rate == 0 || seconds == 0)
        return usage("--kind, --rate and --seconds wanted");

    pj_log_set_level(3);
    if (pj_init() != PJ_SUCCESS)
        return 3;
    // The library checks the rate again, against KO_WAV_MAX_RATE; a rate refused there ends in
    // exit 3, not 2.
    pj_status_t st = ko_audio_gen_write(argv[1], kind, (unsigned)rate, seconds, (unsigned)seed);
    char why[80];
    // Looked up before pj_shutdown, on success too, where the text goes unused.
    pj_str_t why_str = st >= PJMEDIA_ERRNO_START ? pjmedia_strerror(st, why, sizeof(why))
                                                 : pj_strerror(st, why, sizeof(why));
    pj_shutdown();
    if (st != PJ_SUCCESS) {
        std::fprintf(stderr, "ko_audio_gen: cannot write %s: %.*s\n", argv[1],
                     (int)why_str.slen, why_str.ptr);
        return 3;
    }
    return 0;
}
