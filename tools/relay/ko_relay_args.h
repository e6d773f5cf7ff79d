/* The ko_relay program's command line, apart from the program so its
 * checks can be tested:
 *   --ip IP --udp-port N --tcp-port M [--key HEX] [--priority P]
 *   [--drop-percent 0..100] [--delay-ms 0..KO_RELAY_ARGS_MAX_DELAY_MS]
 *   [--reorder-percent 0..100] [--seed N]
 * Numbers are plain decimal: no sign, space or suffix. */
#ifndef __KO_RELAY_ARGS_H__
#define __KO_RELAY_ARGS_H__

#include <ko_relay_server.h>

PJ_BEGIN_DECL

/* The relay holds at most KO_RELAY_MAX_PENDING datagrams: at a call's
 * hundred or so datagrams a second a longer delay would overflow it and
 * turn into loss. */
#define KO_RELAY_ARGS_MAX_DELAY_MS 2000u

typedef struct ko_relay_args
{
    ko_relay_server_cfg cfg;    /* cfg.ip points into argv */
    ko_relay_faults faults;
    int has_faults;             /* 1: a fault flag was given */
} ko_relay_args;

PJ_DECL(const char *) ko_relay_args_usage(void);

/* argv[0] is the program. PJ_EINVAL for an unknown option, a missing value
 * or a value out of range, with the reason (one line) in err. */
PJ_DECL(pj_status_t) ko_relay_args_parse(int argc, const char *const *argv, ko_relay_args *out,
                                         char *err, pj_size_t err_size);

PJ_END_DECL

#endif /* __KO_RELAY_ARGS_H__ */
