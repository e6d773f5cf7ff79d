/* The test relay as a program, for the demo:
 *   ko_relay --ip 127.0.0.1 --udp-port N --tcp-port M --key HEX [--priority P]
 *            [--drop-percent P] [--delay-ms D] [--reorder-percent P] [--seed N]
 * Prints "relay listening udp=<port> tcp=<port>" once both sockets are
 * bound, then runs until SIGINT or SIGTERM. */
#include <ko_relay_args.h>
#include <ko_relay_server.h>

#include <pj/log.h>
#include <pj/os.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv)
{
    ko_relay_args args;
    char err[160];
    if (ko_relay_args_parse(argc, argv, &args, err, sizeof(err)) != PJ_SUCCESS) {
        std::fprintf(stderr, "ko_relay: %s\n%s", err, ko_relay_args_usage());
        return 2;
    }
    const ko_relay_server_cfg &cfg = args.cfg;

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
    if (args.has_faults && (st = ko_relay_server_set_faults(srv, &args.faults)) != PJ_SUCCESS) {
        std::fprintf(stderr, "ko_relay: faults refused: status %d\n", st);
        ko_relay_server_destroy(srv);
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
