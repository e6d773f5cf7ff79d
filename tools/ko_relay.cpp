/* The test relay as a program, for the demo:
 *   ko_relay --ip 127.0.0.1 --udp-port N --tcp-port M --key HEX [--priority P]
 * Prints "relay listening udp=<port> tcp=<port>" once both sockets are
 * bound, then runs until SIGINT or SIGTERM. */
#include <ko_relay_server.h>

#include <pj/log.h>
#include <pj/os.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: ko_relay --ip IP --udp-port N --tcp-port M --key HEX "
                         "[--priority P]\n");
    return 2;
}

bool parse_port(const char *text, pj_uint16_t *out)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535)
        return false;
    *out = (pj_uint16_t)v;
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

} // namespace

int main(int argc, char **argv)
{
    ko_relay_server_cfg cfg;
    ko_relay_server_cfg_default(&cfg);
    for (int i = 1; i < argc; ++i) {
        const char *opt = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char *val = argv[++i];
        bool ok = true;
        if (!std::strcmp(opt, "--ip")) {
            cfg.ip = val;
        } else if (!std::strcmp(opt, "--udp-port")) {
            ok = parse_port(val, &cfg.udp_port);
        } else if (!std::strcmp(opt, "--tcp-port")) {
            ok = parse_port(val, &cfg.tcp_port);
        } else if (!std::strcmp(opt, "--key")) {
            ok = parse_key(val, &cfg);
        } else if (!std::strcmp(opt, "--priority")) {
            char *end = nullptr;
            long p = std::strtol(val, &end, 10);
            ok = *val && !*end && p >= 0 && p <= 0xFFFF;
            cfg.priority = (int)p;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "ko_relay: bad option %s %s\n", opt, val);
            return usage();
        }
    }

    /* Blocked before the server thread starts, so only sigwait sees them. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    /* Before pj_init: its own start-up line would precede ours. */
    pj_log_set_level(3);
    if (pj_init() != PJ_SUCCESS)
        return 1;
    ko_relay_server *srv = nullptr;
    pj_status_t st = ko_relay_server_create(&cfg, &srv);
    if (st != PJ_SUCCESS) {
        std::fprintf(stderr, "ko_relay: cannot start: status %d\n", st);
        pj_shutdown();
        return 1;
    }
    pj_sockaddr udp, tcp;
    ko_relay_server_get_addr(srv, 0, &udp);
    ko_relay_server_get_addr(srv, 1, &tcp);
    std::printf("relay listening udp=%u tcp=%u\n", pj_sockaddr_get_port(&udp),
                pj_sockaddr_get_port(&tcp));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    ko_relay_server_destroy(srv);
    pj_shutdown();
    return 0;
}
