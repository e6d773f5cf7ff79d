/* A small relay for tests and the demo: answers the transport's allocate,
 * deallocate and ping messages over UDP and TCP (plain length frames,
 * TLS-looking records or a scrambled length) and forwards media between
 * the allocations that share a relay token.
 *
 * One server thread polls every socket; a self-pipe wakes it for the quit
 * flag and for kill. Faults can be switched on at run time so tests can
 * watch the client react to a relay that drops, delays, reorders, refuses
 * or dies.
 *
 * Choices of this relay:
 * - An allocate or deallocate without a relay token, or (with a key)
 *   without valid integrity, is dropped unanswered; a bad integrity counts
 *   bad_integrity, the rest counts unknown. A client drops a reply that
 *   fails its own check anyway, and 401 stays a fault to switch on.
 * - A probing allocate (0x0803) is answered like an allocate but records
 *   nothing: it binds without an allocation.
 * - Replies use the attribute padding the request used; a request that
 *   reads the same both ways (every value a multiple of 4) is answered
 *   unpadded unless attr_mode says otherwise.
 * - Mute ignores control messages: they are counted, not acted upon. */
#ifndef __KO_RELAY_SERVER_H__
#define __KO_RELAY_SERVER_H__

#include <pj/sock.h>
#include <pj/types.h>
#include <pjmedia/params/ko_voip_params_bwe.h>

PJ_BEGIN_DECL

#define KO_RELAY_MAX_DATAGRAM   2000u   /* larger datagrams and frames are dropped */
#define KO_RELAY_MAX_ALLOCS     64u     /* the oldest allocation gives way */
#define KO_RELAY_MAX_TCP_CONNS  16u
#define KO_RELAY_MAX_RESPONSE   1500u   /* bound of a requested ping response size */
#define KO_RELAY_MAX_PENDING    256u    /* datagrams held for delay or reorder */
#define KO_RELAY_KEY_MAX        24u

#define KO_RELAY_TCP_AUTO   0   /* TLS when the first byte is 0x16, else plain */
#define KO_RELAY_TCP_PLAIN  1
#define KO_RELAY_TCP_TLS    2
#define KO_RELAY_TCP_XOR    3

#define KO_RELAY_ATTRS_AUTO      0  /* like the request */
#define KO_RELAY_ATTRS_UNPADDED  1
#define KO_RELAY_ATTRS_PADDED    2

typedef struct ko_relay_server ko_relay_server;

typedef struct ko_relay_server_cfg
{
    const char *ip;                     /* "127.0.0.1" or "::1" */
    pj_uint16_t udp_port, tcp_port;     /* 0 = ephemeral */
    int no_tcp;                         /* 1: no TCP listener */
    pj_uint8_t key[KO_RELAY_KEY_MAX];
    unsigned key_len;                   /* 0 = no integrity */
    int priority;                       /* relay priority attribute, -1 = none */
    int tcp_mode;                       /* KO_RELAY_TCP_* */
    voip_xor_cipher_params_t xor_params;/* for KO_RELAY_TCP_XOR */
    int attr_mode;                      /* KO_RELAY_ATTRS_* */
} ko_relay_server_cfg;

PJ_DECL(void) ko_relay_server_cfg_default(ko_relay_server_cfg *cfg);

/* Binds the sockets and starts the server thread. */
PJ_DECL(pj_status_t) ko_relay_server_create(const ko_relay_server_cfg *cfg,
                                            ko_relay_server **out);
/* Stops the thread (quit flag, wake, join) and closes every socket. */
PJ_DECL(pj_status_t) ko_relay_server_destroy(ko_relay_server *srv);

/* The bound address of the UDP socket (proto 0) or the TCP listener (1);
 * PJ_ENOTFOUND without that socket. */
PJ_DECL(pj_status_t) ko_relay_server_get_addr(ko_relay_server *srv, int proto,
                                              pj_sockaddr *out);

typedef struct ko_relay_faults
{
    unsigned drop_pct;      /* share of arriving datagrams dropped, 0..100 */
    unsigned delay_ms;      /* every forwarded or answered datagram held this long */
    unsigned reorder_pct;   /* share held back and sent after the next one */
    int drop_udp;           /* drop everything that arrives over UDP */
    int mute;               /* stop answering control messages */
    int alloc_error;        /* answer allocates with 0x0113 and this code, 0 = off */
    unsigned seed;          /* for the shares */
} ko_relay_faults;

/* PJ_EINVAL for a share above 100 or an error code outside 300..699. */
PJ_DECL(pj_status_t) ko_relay_server_set_faults(ko_relay_server *srv,
                                                const ko_relay_faults *f);

/* Closes every socket and stops answering for good; returns once the
 * sockets are closed. */
PJ_DECL(pj_status_t) ko_relay_server_kill(ko_relay_server *srv);

typedef struct ko_relay_server_stats
{
    unsigned allocs, probe_allocs, deallocs, pings, legacy_pings, payload_pings,
        bad_integrity, unknown, forwarded, dropped, tcp_conns;
} ko_relay_server_stats;

PJ_DECL(pj_status_t) ko_relay_server_get_stats(ko_relay_server *srv,
                                               ko_relay_server_stats *out);
PJ_DECL(pj_status_t) ko_relay_server_clear_stats(ko_relay_server *srv);

/* Waits (condition variable, bounded) until pred holds over the stats:
 * PJ_ETIMEDOUT when it does not within timeout_ms. */
PJ_DECL(pj_status_t) ko_relay_server_wait_stats(ko_relay_server *srv,
                                                int (*pred)(const ko_relay_server_stats *,
                                                            void *),
                                                void *user, unsigned timeout_ms);

/* ------------------------------------------------- socket-free seam */

/* What the server sends: proto 0 a datagram to dst, proto 1 the framed
 * bytes for connection conn. Called with the server's lock held: it must
 * not call back into the server. */
typedef void (*ko_relay_output_cb)(void *user, int proto, unsigned conn,
                                   const pj_sockaddr *dst, const void *data,
                                   pj_size_t len);

/* A server without sockets or thread, for fuzzing and unit tests: input
 * comes from the feed calls, output goes to cb, and time is the clock
 * given to ko_relay_server_advance (starting at 0). */
PJ_DECL(pj_status_t) ko_relay_server_create_detached(const ko_relay_server_cfg *cfg,
                                                     ko_relay_output_cb cb, void *user,
                                                     ko_relay_server **out);

/* One datagram from src, as if it came over UDP. */
PJ_DECL(pj_status_t) ko_relay_server_feed_datagram(ko_relay_server *srv,
                                                   const pj_sockaddr *src,
                                                   const void *data, pj_size_t len);

/* Stream bytes on connection conn (below KO_RELAY_MAX_TCP_CONNS), opened
 * with peer address src on first use; close = 1 closes it afterwards. */
PJ_DECL(pj_status_t) ko_relay_server_feed_stream(ko_relay_server *srv, unsigned conn,
                                                 const pj_sockaddr *src, const void *data,
                                                 pj_size_t len, int close);

/* Sets the detached clock and sends what is due by then. */
PJ_DECL(pj_status_t) ko_relay_server_advance(ko_relay_server *srv, pj_uint64_t now_ms);

PJ_END_DECL

#endif /* __KO_RELAY_SERVER_H__ */
