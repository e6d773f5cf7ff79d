/*
 * Turns the argument vector into a relay configuration and an optional set of faults, one option
 * and its value at a time. The address and the key are handled on their own; the other options are
 * looked up in a table that gives the largest value and the wording of a refusal, and the accepted
 * number is then stored by name. Defaults are filled in first, so an option left out keeps its
 * default. Parsing stops at the first error, when the output may be partly filled.
 */
#include "ko_relay_args.h"

#include <pj/assert.h>
#include <pj/errno.h>

#include <cstdio>
#include <cstring>

namespace {

/* Plain decimal up to max; strtoul would take a sign, spaces and wrap. */
bool parse_uint(const char *text, unsigned long max, unsigned long *out)
{
    if (!*text)
        return false;
    unsigned long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned d = (unsigned)(*p - '0');
        // Tested before multiplying, so v * 10 + d can neither pass max nor wrap. With max 65535
        // and v 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes, digit 6 gives 6552 and is
        // refused. max must be at least 9, or max - d could wrap.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_key(const char *text, ko_relay_server_cfg *cfg)
{
    size_t n = std::strlen(text);
    // Two digits make one byte. An empty text passes and gives a key of length 0.
    if (n % 2 || n / 2 > KO_RELAY_KEY_MAX)
        return false;
    for (size_t i = 0; i < n; i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        cfg->key[i / 2] = (pj_uint8_t)(hi * 16 + lo);
    }
    cfg->key_len = (unsigned)(n / 2);
    return true;
}

struct number_opt
{
    const char *name;
    unsigned long max;
    const char *what;       /* the reason when refused */
};

const number_opt kNumbers[] = {
    {"--udp-port", 65535, "a port 0..65535"},
    {"--tcp-port", 65535, "a port 0..65535"},
    {"--priority", 0xFFFF, "a priority 0..65535"},
    {"--drop-percent", 100, "a percentage 0..100"},
    {"--delay-ms", KO_RELAY_ARGS_MAX_DELAY_MS, "milliseconds 0..2000"},
    {"--reorder-percent", 100, "a percentage 0..100"},
    {"--seed", 0xFFFFFFFFul, "a number 0..4294967295"},
};

// The last branch takes whatever name is left as the seed, so a new entry in kNumbers needs a
// branch of its own here.
void store(ko_relay_args *a, const char *name, unsigned long v)
{
    if (!std::strcmp(name, "--udp-port")) {
        a->cfg.udp_port = (pj_uint16_t)v;
    } else if (!std::strcmp(name, "--tcp-port")) {
        a->cfg.tcp_port = (pj_uint16_t)v;
    } else if (!std::strcmp(name, "--priority")) {
        a->cfg.priority = (int)v;
    } else {
        // Set even for a value of 0: giving the option is what counts.
        a->has_faults = 1;
        if (!std::strcmp(name, "--drop-percent"))
            a->faults.drop_pct = (unsigned)v;
        else if (!std::strcmp(name, "--delay-ms"))
            a->faults.delay_ms = (unsigned)v;
        else if (!std::strcmp(name, "--reorder-percent"))
            a->faults.reorder_pct = (unsigned)v;
        else
            a->faults.seed = (unsigned)v;
    }
}

} // namespace

PJ_DEF(const char *) ko_relay_args_usage(void)
{
    return "usage: ko_relay --ip IP --udp-port N --tcp-port M [--key HEX] [--priority P]\n"
           "                [--drop-percent 0..100] [--delay-ms 0..2000]\n"
           "                [--reorder-percent 0..100] [--seed N]\n";
}

PJ_DEF(pj_status_t) ko_relay_args_parse(int argc, const char *const *argv, ko_relay_args *out,
                                        char *err, pj_size_t err_size)
{
    PJ_ASSERT_RETURN(argv && out && err && err_size > 0, PJ_EINVAL);
    err[0] = '\0';
    std::memset(out, 0, sizeof(*out));
    ko_relay_server_cfg_default(&out->cfg);
    for (int i = 1; i < argc; ++i) {
        const char *opt = argv[i];
        if (i + 1 >= argc) {
            std::snprintf(err, err_size, "%s needs a value", opt);
            return PJ_EINVAL;
        }
        // The next argument is the value whatever it looks like, so a forgotten value swallows the
        // following option.
        const char *val = argv[++i];
        if (!std::strcmp(opt, "--ip")) {
            out->cfg.ip = val;
            continue;
        }
        if (!std::strcmp(opt, "--key")) {
            if (!parse_key(val, &out->cfg)) {
                std::snprintf(err, err_size, "--key %s: want up to %u bytes in hex", val,
                              KO_RELAY_KEY_MAX);
                return PJ_EINVAL;
            }
            continue;
        }
        const number_opt *num = nullptr;
        for (const auto &n : kNumbers)
            if (!std::strcmp(opt, n.name))
                num = &n;
        if (!num) {
            std::snprintf(err, err_size, "unknown option %s", opt);
            return PJ_EINVAL;
        }
        unsigned long v = 0;
        if (!parse_uint(val, num->max, &v)) {
            std::snprintf(err, err_size, "%s %s: want %s", opt, val, num->what);
            return PJ_EINVAL;
        }
        store(out, opt, v);
    }
    return PJ_SUCCESS;
}
