/* The media sockets under the relay/peer-to-peer transport.
 *
 * One object is either a UDP socket or a TCP "tunnel" of up to
 * KO_ASOCK_MAX_TCP_CONNECTIONS connections, one per destination. A TCP
 * connection frames every packet with a 2-byte big-endian length (the
 * length optionally XOR-scrambled), or carries it in a TLS-looking
 * application-data record; packets sent while it connects wait in its send
 * queue and leave when the connect completes. Reconnects are rate-limited
 * by the parameters' interval and window, read from an injectable clock. */
#ifndef __KO_TRANSPORT_ACTIVE_SOCK_H__
#define __KO_TRANSPORT_ACTIVE_SOCK_H__

#include <pj/activesock.h>
#include <pj/ioqueue.h>
#include <pj/sock.h>
#include <pj/types.h>
#include <pjmedia/params/ko_voip_params_transport.h>

#define KO_ASOCK_MAX_TCP_CONNECTIONS 8u
/* One framed packet: the receive buffer and every send-queue slot. */
#define KO_ASOCK_SLOT_LEN 4096u
#define KO_ASOCK_CLIENT_HELLO_BUF_LEN 512u

/* Bounds of the parameters that size memory or drive the rate limit;
 * larger values are refused with PJ_EINVAL at creation. */
#define KO_ASOCK_TCP_BUFFER_SLOTS_MAX VOIP_TP_TCP_TUNNEL_BUFFER_SLOTS_MAX
#define KO_ASOCK_TCP_RETRIES_MAX VOIP_TP_TCP_CONNECTION_RETRIES_MAX
#define KO_ASOCK_RECONNECT_MSEC_MAX 3600000u
#define KO_ASOCK_UDP_PORT_TRIES_MAX 20u

/* The bound address was never learnt. */
#define KO_ASOCK_ENOADDR (PJ_ERRNO_START_STATUS + 25)

PJ_BEGIN_DECL

typedef enum ko_transport_active_sock_kind
{
    KO_ASOCK_KIND_UDP = 0,
    KO_ASOCK_KIND_TCP = 1
} ko_transport_active_sock_kind;

typedef struct ko_transport_active_sock ko_transport_active_sock;

/* The user's callbacks. Each returns 0 when the user failed (logged). The
 * source of TCP media is the connection's destination; addr_len is
 * sizeof(pj_sockaddr). TCP media starts on a 4-byte boundary. They run on
 * the I/O queue's threads under the socket's lock (the connection's, for
 * TCP): a callback may send, but must not wait for a lock that a thread
 * sending on this object may hold. */
typedef struct ko_transport_active_sock_cb
{
    pj_bool_t (*on_data_recvfrom)(ko_transport_active_sock *sock, void *data, pj_size_t size,
                                  const pj_sockaddr_t *src_addr, int addr_len,
                                  pj_status_t status);
    pj_bool_t (*on_data_sent)(ko_transport_active_sock *sock, pj_ioqueue_op_key_t *send_key,
                              pj_ssize_t sent);
    pj_bool_t (*on_connect_complete)(ko_transport_active_sock *sock, const pj_sockaddr_t *addr,
                                     pj_status_t status);
} ko_transport_active_sock_cb;

/* Clock and random source. NULL members: the monotonic clock in ms and
 * OpenSSL's RAND_bytes. Random bytes size segments, pick UDP ports and fill
 * the ClientHello's random fields and the XOR start. */
typedef struct ko_transport_active_sock_env
{
    pj_uint64_t (*now_ms)(void *user);
    void *clock_user;
    pj_status_t (*get_random_bytes)(void *buf, pj_size_t len, void *user);
    void *random_user;
} ko_transport_active_sock_env;

typedef struct ko_transport_active_sock_stats
{
    pj_int32_t kind;
    double avg_attempts_per_connection;     /* over the connections in use */
    double avg_connect_time_ms;             /* over the completed connects */
    pj_status_t last_error;                 /* of the highest-numbered connection with one */
    /* UDP */
    pj_uint32_t num_send_os_error;
    pj_int32_t last_send_os_error;          /* status - PJ_ERRNO_START_SYS */
    pj_ioqueue_send_stat ioqueue;
} ko_transport_active_sock_stats;

/* Makes the object in pool (which must outlive it). UDP binds addr (a port
 * from the preferred range first) or adopts sock (pass PJ_INVALID_SOCKET
 * for none) and starts receiving; TCP keeps addr as the destination
 * template and opens no socket yet. read_flags go to the receive calls.
 * PJ_EINVAL for missing arguments or bad parameters, PJ_ENOMEM, or the
 * socket's status. */
PJ_DECL(pj_status_t) ko_transport_active_sock_create_with_sock(
    ko_transport_active_sock_kind kind, pj_pool_t *pool, pj_ioqueue_t *ioqueue,
    const pj_sockaddr *addr, const voip_asock_cfg_t *cfg, const ko_transport_active_sock_cb *cb,
    void *user_data, unsigned read_flags, ko_transport_active_sock **out, pj_sock_t sock,
    const ko_transport_active_sock_env *env);

/* Sends len bytes to dst. UDP: sendto with the caller's send_key (data
 * must stay until on_data_sent when PJ_EPENDING is returned). TCP: framed
 * into a send slot of the destination's connection; a new destination
 * starts a connection and the packet is dropped. PJ_EPENDING counts as
 * success. PJ_EIGNORED for a null object, a refused reconnect or no free
 * connection; PJ_EINVAL when the framed packet exceeds a slot; PJ_EBUSY
 * when the slot to use is still being written. */
PJ_DECL(pj_status_t) ko_transport_active_sock_send(ko_transport_active_sock *sock,
                                                   pj_ioqueue_op_key_t *send_key,
                                                   const void *data, pj_ssize_t *len,
                                                   unsigned flags, const pj_sockaddr_t *dst);

/* Forgets the user callbacks and closes every socket; each TCP
 * connection's own pool goes once the I/O queue has let go of its sockets.
 * The object lives in the caller's pool: release that only when the I/O
 * queue runs none of the object's callbacks any more (its workers stopped,
 * or polled past the close). */
PJ_DECL(pj_status_t) ko_transport_active_sock_close(ko_transport_active_sock *sock);

/* Fills out; with log_it, logs the UDP error and I/O queue counters. */
PJ_DECL(pj_status_t) ko_transport_active_sock_get_stats(ko_transport_active_sock *sock,
                                                        ko_transport_active_sock_stats *out,
                                                        pj_bool_t log_it);

/* The bound address of a UDP socket it opened, else the stored address
 * (KO_ASOCK_ENOADDR when unset). PJ_EINVAL without arguments. */
PJ_DECL(pj_status_t) ko_transport_get_sock_bound_addr(ko_transport_active_sock *sock,
                                                      pj_sockaddr *out);

PJ_DECL(void *) ko_transport_active_sock_get_user_data(ko_transport_active_sock *sock);

/* 1 when the UDP socket was handed in (the alternate network's). */
PJ_DECL(pj_bool_t) ko_transport_active_sock_is_alt_sock(ko_transport_active_sock *sock);

/* The TCP receive entry: de-frames size bytes received on connection
 * conn_index (the socket's read callback calls it with its buffer), hands
 * each whole packet to on_data_recvfrom and moves the unread bytes to the
 * start of data; *remainder is their count. Returns PJ_FALSE when reading
 * stops on that connection (a lying TLS record, a frame too long for the
 * receive buffer or a scrambled header that does not check: the connection
 * is closed then). Also the fuzzing seam. */
PJ_DECL(pj_bool_t) ko_transport_active_sock_feed_tcp(ko_transport_active_sock *sock,
                                                     unsigned conn_index, pj_uint8_t *data,
                                                     pj_size_t size, pj_size_t *remainder);

PJ_END_DECL

#endif /* __KO_TRANSPORT_ACTIVE_SOCK_H__ */
