/* The engine's I/O queue: the stock pjlib proactor API (same types and
 * signatures, so the stock active socket builds against it), driven by
 * epoll(7) with one-shot arming, with per-key send statistics of queued
 * writes and an injectable clock for tests.
 *
 * Limits: at most PJ_IOQUEUE_MAX_HANDLES (64) keys per queue, at most
 * PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL (16) events handled per poll, and a
 * freed key is reused only PJ_IOQUEUE_KEY_FREE_DELAY (500) ms after its last
 * reference went. Descriptors of any value work (no fd_set bitmaps), and a
 * poll costs the same however many idle sockets are registered. A read that
 * its callback queues again may complete within the same poll when data is
 * already there. */
#ifndef __PJ_IOQUEUE_H__
#define __PJ_IOQUEUE_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* Caller-owned memory of one asynchronous operation. The queue keeps its
 * pending-operation record in internal__; the other two members are the
 * caller's (the stock active socket uses activesock_data). */
typedef struct pj_ioqueue_op_key_t
{
    void *internal__[32];
    void *activesock_data;
    void *user_data;
} pj_ioqueue_op_key_t;

/* Completion callbacks. A negative bytes_read / bytes_sent is a negated
 * status. on_connect_complete gets 0 on success and a negative value (the
 * negated socket error, or -1 when none can be read) on failure. */
typedef struct pj_ioqueue_callback
{
    void (*on_read_complete)(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                             pj_ssize_t bytes_read);
    void (*on_write_complete)(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                              pj_ssize_t bytes_sent);
    void (*on_accept_complete)(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                               pj_sock_t sock, pj_status_t status);
    void (*on_connect_complete)(pj_ioqueue_key_t *key, pj_status_t status);
} pj_ioqueue_callback;

/* Operation codes kept in a pending operation. */
typedef enum pj_ioqueue_operation_e
{
    PJ_IOQUEUE_OP_NONE      = 0,
    PJ_IOQUEUE_OP_READ      = 1,
    PJ_IOQUEUE_OP_RECV      = 2,
    PJ_IOQUEUE_OP_RECV_FROM = 4,
    PJ_IOQUEUE_OP_WRITE     = 8,
    PJ_IOQUEUE_OP_SEND      = 16,
    PJ_IOQUEUE_OP_SEND_TO   = 32,
#if defined(PJ_HAS_TCP) && PJ_HAS_TCP != 0
    PJ_IOQUEUE_OP_ACCEPT    = 64,
    PJ_IOQUEUE_OP_CONNECT   = 128
#endif
} pj_ioqueue_operation_e;

/* Events handled by one pj_ioqueue_poll() at most. */
#ifndef PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL
#   define PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL     (16)
#endif

/* Candidate events collected by one poll (never fewer than handled). */
#if !defined(PJ_IOQUEUE_MAX_CAND_EVENTS) || \
    PJ_IOQUEUE_MAX_CAND_EVENTS < PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL
#   undef  PJ_IOQUEUE_MAX_CAND_EVENTS
#   define PJ_IOQUEUE_MAX_CAND_EVENTS   PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL
#endif

/* In the flags of recv, recvfrom, send or sendto: skip the immediate socket
 * call and queue the operation. The bit never reaches the socket. */
#define PJ_IOQUEUE_ALWAYS_ASYNC     ((pj_uint32_t)1 << (pj_uint32_t)31)

/* Send statistics of one key (queued writes; all counters grow for the
 * key's lifetime and reading does not reset them). Only sendto stamps, so
 * writes queued with pj_ioqueue_send change no counter. */
typedef struct pj_ioqueue_send_stat
{
    pj_uint32_t num_async_write_dispatched;   /* queued writes completed by a poll */
    pj_uint32_t num_async_write_queued;       /* writes that had to be queued */
    pj_uint32_t num_write_list_started;       /* queued while the write list was empty */
    pj_uint32_t num_write_list_flushed;       /* write list emptied after such a start */
    pj_uint32_t cur_time_in_msec_async_write_waiting_in_queue; /* filled on read only */
    pj_uint32_t total_time_in_msec_async_write_queue_to_dispatch;
    pj_uint32_t total_time_in_msec_write_list_start_to_flush;
    pj_timestamp write_list_start_stamp;      /* 0 while the write list is empty */
} pj_ioqueue_send_stat;

PJ_DECL(const char *) pj_ioqueue_name(void);

PJ_DECL(pj_status_t) pj_ioqueue_create(pj_pool_t *pool, pj_size_t max_fd,
                                       pj_ioqueue_t **ioqueue);
PJ_DECL(pj_status_t) pj_ioqueue_destroy(pj_ioqueue_t *ioque);
PJ_DECL(pj_status_t) pj_ioqueue_set_lock(pj_ioqueue_t *ioque, pj_lock_t *lock,
                                         pj_bool_t auto_delete);
PJ_DECL(pj_status_t) pj_ioqueue_set_default_concurrency(pj_ioqueue_t *ioqueue,
                                                        pj_bool_t allow);

PJ_DECL(pj_status_t) pj_ioqueue_register_sock(pj_pool_t *pool, pj_ioqueue_t *ioque,
                                              pj_sock_t sock, void *user_data,
                                              const pj_ioqueue_callback *cb,
                                              pj_ioqueue_key_t **key);
PJ_DECL(pj_status_t) pj_ioqueue_register_sock2(pj_pool_t *pool, pj_ioqueue_t *ioque,
                                               pj_sock_t sock, pj_grp_lock_t *grp_lock,
                                               void *user_data,
                                               const pj_ioqueue_callback *cb,
                                               pj_ioqueue_key_t **key);
PJ_DECL(pj_status_t) pj_ioqueue_unregister(pj_ioqueue_key_t *key);

PJ_DECL(void *) pj_ioqueue_get_user_data(pj_ioqueue_key_t *key);
PJ_DECL(pj_status_t) pj_ioqueue_set_user_data(pj_ioqueue_key_t *key, void *user_data,
                                              void **old_data);
PJ_DECL(pj_status_t) pj_ioqueue_set_concurrency(pj_ioqueue_key_t *key, pj_bool_t allow);
PJ_DECL(pj_status_t) pj_ioqueue_lock_key(pj_ioqueue_key_t *key);
PJ_DECL(pj_status_t) pj_ioqueue_trylock_key(pj_ioqueue_key_t *key);
PJ_DECL(pj_status_t) pj_ioqueue_unlock_key(pj_ioqueue_key_t *key);

PJ_DECL(void) pj_ioqueue_op_key_init(pj_ioqueue_op_key_t *op_key, pj_size_t size);
PJ_DECL(pj_bool_t) pj_ioqueue_is_pending(pj_ioqueue_key_t *key,
                                         pj_ioqueue_op_key_t *op_key);
PJ_DECL(pj_status_t) pj_ioqueue_post_completion(pj_ioqueue_key_t *key,
                                                pj_ioqueue_op_key_t *op_key,
                                                pj_ssize_t bytes_status);
PJ_DECL(pj_status_t) pj_ioqueue_clear_key(pj_ioqueue_key_t *key);

#if defined(PJ_HAS_TCP) && PJ_HAS_TCP != 0
PJ_DECL(pj_status_t) pj_ioqueue_accept(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                       pj_sock_t *new_sock, pj_sockaddr_t *local,
                                       pj_sockaddr_t *remote, int *addrlen);
PJ_DECL(pj_status_t) pj_ioqueue_connect(pj_ioqueue_key_t *key, const pj_sockaddr_t *addr,
                                        int addrlen);
#endif

/* Number of events processed, 0, or a negated socket error. */
PJ_DECL(int) pj_ioqueue_poll(pj_ioqueue_t *ioque, const pj_time_val *timeout);

PJ_DECL(pj_status_t) pj_ioqueue_recv(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                     void *buffer, pj_ssize_t *length,
                                     pj_uint32_t flags);
PJ_DECL(pj_status_t) pj_ioqueue_recvfrom(pj_ioqueue_key_t *key,
                                         pj_ioqueue_op_key_t *op_key, void *buffer,
                                         pj_ssize_t *length, pj_uint32_t flags,
                                         pj_sockaddr_t *addr, int *addrlen);
PJ_DECL(pj_status_t) pj_ioqueue_send(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                     const void *data, pj_ssize_t *length,
                                     pj_uint32_t flags);
PJ_DECL(pj_status_t) pj_ioqueue_sendto(pj_ioqueue_key_t *key,
                                       pj_ioqueue_op_key_t *op_key, const void *data,
                                       pj_ssize_t *length, pj_uint32_t flags,
                                       const pj_sockaddr_t *addr, int addrlen);

/* Copies the key's send statistics; cur_time_in_msec_async_write_waiting_in_queue
 * is the age of the oldest queued write (0 with an empty write list). */
PJ_DECL(pj_status_t) pj_ioqueue_get_send_stat(pj_ioqueue_key_t *key,
                                              pj_ioqueue_send_stat *stat);

/* The clock of a queue: a high-resolution timestamp counting
 * pj_get_timestamp_freq() ticks. It times the key-reuse delay and the send
 * statistics. Tests install a manual clock (set it before the queue is in
 * use); NULL restores pj_get_timestamp(). */
typedef void pj_ioqueue_clock_func(void *user_data, pj_timestamp *now);
PJ_DECL(pj_status_t) pj_ioqueue_set_clock(pj_ioqueue_t *ioqueue,
                                          pj_ioqueue_clock_func *func,
                                          void *user_data);

PJ_END_DECL

#endif /* __PJ_IOQUEUE_H__ */
