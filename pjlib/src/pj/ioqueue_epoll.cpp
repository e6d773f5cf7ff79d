/* The engine's I/O queue, built on epoll(7).
 *
 * A proactor over non-blocking sockets: an operation that cannot complete at
 * once is queued on its key, and whichever thread polls the queue completes
 * it and calls the key's callback. Each socket joins the epoll set once, at
 * registration, and is armed one-shot with what its queued operations wait
 * for: a report goes to one poller only and disarms the socket until that
 * poller (or a thread queueing a new operation) arms it again. So pollers
 * neither race for the same event nor share a lock, and a poll costs the
 * same whatever number of idle sockets is registered. A poller tries a read
 * its callback queued again before arming for it, and takes one report at a
 * time while other threads poll: work stays with a running thread instead
 * of waking a sleeping one, and no report waits behind another's callbacks.
 *
 * Keys are preallocated; a key whose last reference went waits
 * PJ_IOQUEUE_KEY_FREE_DELAY ms on the closing list before reuse. An epoll
 * report names the key's slot and registration, so one still in flight for
 * an earlier registration of the slot is dropped. Each key also keeps the
 * send statistics of its queued sendto writes. */
#include <pj/ioqueue.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/list.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <errno.h>
#include <initializer_list>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#define THIS_FILE "ioq_epoll"

namespace {

constexpr unsigned kMaxKeys = PJ_IOQUEUE_MAX_HANDLES;
static_assert(kMaxKeys == 64, "the queue's limit is 64 keys");
constexpr int kMaxEvents = PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL;
constexpr int kPendingRetry = 2;
constexpr pj_status_t kWouldBlock = PJ_STATUS_FROM_OS(PJ_BLOCKING_ERROR_VAL);
constexpr pj_status_t kConnectInProgress = PJ_STATUS_FROM_OS(PJ_BLOCKING_CONNECT_ERROR_VAL);

/* An epoll report's data: the key's slot in the low bits, its registration
 * number above. */
constexpr unsigned kSlotBits = 8;
static_assert(kMaxKeys <= (1u << kSlotBits), "slots fit the report");

/* Fields read without the key lock are accessed atomically. */
template <typename T>
T load(const T &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T, typename U>
void store(T &v, U x)
{
    __atomic_store_n(&v, (T)x, __ATOMIC_RELEASE);
}

} // namespace

/* A pending operation, kept in the caller's pj_ioqueue_op_key_t. One record
 * for all kinds, so that the lists need no casts between unrelated types. */
struct ioq_op
{
    PJ_DECL_LIST_MEMBER(struct ioq_op);
    pj_ioqueue_operation_e op;
    void *buf;
    pj_size_t size;
    pj_ssize_t written;             /* writes: bytes sent so far, or -status */
    unsigned flags;
    pj_sockaddr_t *rmt_addr_out;    /* reads, accepts: where the peer goes */
    int *rmt_addrlen;
    pj_sock_t *accept_fd;
    pj_sockaddr_t *local_addr;
    pj_sockaddr rmt_addr;           /* sendto: the destination (up to 28 bytes) */
    int rmt_addr_len;
    pj_timestamp queue_stamp;       /* sendto: when queued; 0 when not stamped */
};
static_assert(sizeof(ioq_op) <= sizeof(((pj_ioqueue_op_key_t *)0)->internal__),
              "a pending operation must fit the caller's operation key");

struct pj_ioqueue_key_t
{
    PJ_DECL_LIST_MEMBER(struct pj_ioqueue_key_t);   /* under the queue lock */
    pj_ioqueue_t *ioqueue;
    unsigned slot;
    pj_grp_lock_t *grp_lock;
    pj_lock_t *lock;
    pj_sock_t fd;
    int fd_type;
    void *user_data;
    pj_ioqueue_callback cb;
    pj_ioqueue_send_stat send_stat;
    pj_time_val free_time;
    /* Under the key lock. */
    int connecting;
    ioq_op read_list;
    ioq_op write_list;
    ioq_op accept_list;
    unsigned armed;                 /* EPOLLIN/OUT armed; 0 once a report disarmed it */
    /* Atomic. */
    pj_bool_t closing;
    pj_bool_t allow_concurrent;
    unsigned writes_queued;         /* for the unlocked look before an immediate send */
    unsigned ref_count;
    pj_uint64_t registration;
};

struct pj_ioqueue_t
{
    pj_lock_t *lock;                /* key lists and counts, never held over I/O */
    pj_bool_t auto_delete_lock;
    pj_bool_t default_concurrency;
    int epfd;
    unsigned max, count;
    pj_ioqueue_key_t *keys;         /* max slots */
    pj_ioqueue_key_t active_list;
    pj_ioqueue_key_t closing_list;
    pj_ioqueue_key_t free_list;
    pj_uint64_t registrations;
    unsigned pollers;               /* threads inside pj_ioqueue_poll; atomic */
    pj_ioqueue_clock_func *clock;
    void *clock_user;
};

namespace {

/* ---- time ---------------------------------------------------------------- */

pj_timestamp now_stamp(pj_ioqueue_t *ioq)
{
    pj_timestamp ts;
    ts.u64 = 0;
    if (ioq->clock)
        ioq->clock(ioq->clock_user, &ts);
    else
        pj_get_timestamp(&ts);
    return ts;
}

pj_uint32_t msec_between(const pj_timestamp &from, const pj_timestamp &to)
{
    if (to.u64 <= from.u64)
        return 0;
    return pj_elapsed_msec(&from, &to);
}

/* The queue's clock as (seconds, milliseconds) since its origin. */
pj_time_val now_tick(pj_ioqueue_t *ioq)
{
    pj_timestamp zero, now = now_stamp(ioq);
    zero.u64 = 0;
    pj_uint64_t ms = pj_elapsed_msec64(&zero, &now);
    pj_time_val tv;
    tv.sec = (long)(ms / 1000);
    tv.msec = (long)(ms % 1000);
    return tv;
}

/* ---- helpers ------------------------------------------------------------- */

ioq_op *op_of(pj_ioqueue_op_key_t *op_key)
{
    return reinterpret_cast<ioq_op *>(op_key->internal__);
}

pj_ioqueue_op_key_t *op_key_of(ioq_op *op)
{
    /* internal__ is the first member of the operation key. */
    return reinterpret_cast<pj_ioqueue_op_key_t *>(op);
}

bool list_empty(const ioq_op *list) { return list->next == list; }

void push_write(pj_ioqueue_key_t *key, ioq_op *w, bool front)
{
    if (front)
        pj_list_insert_after(&key->write_list, w);
    else
        pj_list_insert_before(&key->write_list, w);
    __atomic_add_fetch(&key->writes_queued, 1, __ATOMIC_RELEASE);
}

void erase_write(pj_ioqueue_key_t *key, ioq_op *w)
{
    pj_list_erase(w);
    __atomic_sub_fetch(&key->writes_queued, 1, __ATOMIC_RELEASE);
}

/* Socket error of a connect that has completed, 0 when none. */
int connect_error(pj_sock_t fd)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt((int)fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return 0;
    return value;
}

/* ---- arming -------------------------------------------------------------- */

/* What the key's queued operations wait for; under the key lock. */
unsigned wanted_events(const pj_ioqueue_key_t *key)
{
    unsigned ev = 0;
    if (!list_empty(&key->read_list) || !list_empty(&key->accept_list))
        ev |= EPOLLIN;
    if (key->connecting || !list_empty(&key->write_list))
        ev |= EPOLLOUT;
    return ev;
}

/* Arms the key for what it waits for, unless armed for it already; under
 * the key lock. Nothing when the key closes: its descriptor left the set
 * (and its number may belong to another key by now). */
pj_status_t arm(pj_ioqueue_key_t *key)
{
    unsigned want = wanted_events(key);
    if (want == 0 || want == key->armed || load(key->closing))
        return PJ_SUCCESS;
    struct epoll_event ev;
    ev.events = want | EPOLLONESHOT;
    ev.data.u64 = (load(key->registration) << kSlotBits) | key->slot;
    if (epoll_ctl(key->ioqueue->epfd, EPOLL_CTL_MOD, (int)key->fd, &ev) != 0)
        return PJ_STATUS_FROM_OS(errno);
    key->armed = want;
    return PJ_SUCCESS;
}

/* The key whose callback this thread runs for a poll, if any. */
thread_local pj_ioqueue_key_t *tls_dispatched_key;

/* Arms the key after an operation was queued, unless the operation comes
 * from a callback of this key's poller: the poller arms on leaving, after
 * trying a queued read at once. */
void arm_for_new_op(pj_ioqueue_key_t *key)
{
    if (tls_dispatched_key != key)
        arm(key);
}

/* ---- key references ------------------------------------------------------ */

/* Under the queue lock: closing keys whose delay has passed become free. */
void scan_closing_keys(pj_ioqueue_t *ioq)
{
    pj_time_val now = now_tick(ioq);
    pj_ioqueue_key_t *h = ioq->closing_list.next;
    while (h != &ioq->closing_list) {
        pj_ioqueue_key_t *next = h->next;
        if (PJ_TIME_VAL_GTE(now, h->free_time)) {
            pj_list_erase(h);
            pj_list_push_back(&ioq->free_list, h);
        }
        h = next;
    }
}

void add_ref(pj_ioqueue_key_t *key)
{
    __atomic_add_fetch(&key->ref_count, 1, __ATOMIC_ACQ_REL);
}

/* The last reference moves a closed key to the closing list, from where it
 * is reused only after the delay. A stale report may take and drop a
 * reference on a key that is free or registered anew: the queue lock and a
 * second look keep such a key where it is. */
void release_ref(pj_ioqueue_key_t *key)
{
    if (__atomic_sub_fetch(&key->ref_count, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    pj_ioqueue_t *ioq = key->ioqueue;
    pj_lock_acquire(ioq->lock);
    if (load(key->ref_count) == 0 && load(key->closing)) {
        key->free_time = now_tick(ioq);
        key->free_time.msec += PJ_IOQUEUE_KEY_FREE_DELAY;
        pj_time_val_normalize(&key->free_time);
        pj_list_erase(key);
        pj_list_push_back(&ioq->closing_list, key);
    }
    pj_lock_release(ioq->lock);
}

/* ---- dispatch ------------------------------------------------------------ */

/* Statistics of a finished write, under the key lock; list_now_empty tells
 * whether the write list has no other write left. */
void account_finished_write(pj_ioqueue_key_t *h, ioq_op *w, bool list_now_empty)
{
    pj_ioqueue_send_stat &st = h->send_stat;
    if (w->queue_stamp.u64 == 0 && !(list_now_empty && st.write_list_start_stamp.u64))
        return;
    pj_timestamp now = now_stamp(h->ioqueue);
    if (w->queue_stamp.u64 != 0) {
        st.total_time_in_msec_async_write_queue_to_dispatch += msec_between(w->queue_stamp, now);
        ++st.num_async_write_dispatched;
        w->queue_stamp.u64 = 0;
    }
    if (list_now_empty && st.write_list_start_stamp.u64 != 0) {
        ++st.num_write_list_flushed;
        st.total_time_in_msec_write_list_start_to_flush +=
            msec_between(st.write_list_start_stamp, now);
        st.write_list_start_stamp.u64 = 0;
    }
}

/* Runs a completion's callback, entered and left with the key lock held.
 * With concurrency allowed the lock is let go over the callback, and the
 * key armed first so that other pollers may take its other operations;
 * otherwise the callback runs under the lock. A closing key calls nothing. */
template <typename Call>
void complete(pj_ioqueue_key_t *h, Call call)
{
    if (load(h->closing))
        return;
    pj_ioqueue_key_t *outer = tls_dispatched_key;
    tls_dispatched_key = h;
    if (load(h->allow_concurrent)) {
        arm(h);
        pj_ioqueue_unlock_key(h);
        call();
        pj_ioqueue_lock_key(h);
    } else {
        call();
    }
    tls_dispatched_key = outer;
}

void complete_connect(pj_ioqueue_key_t *h, pj_uint32_t revents)
{
    h->connecting = 0;
    /* A refused connect is reported as an error (and writable too): the
     * socket error decides, and only a clean socket is a success. */
    int err = connect_error(h->fd);
    pj_status_t status =
        err ? -PJ_STATUS_FROM_OS(err) : ((revents & EPOLLERR) ? -1 : PJ_SUCCESS);
    auto *cb = h->cb.on_connect_complete;
    complete(h, [&] {
        if (cb)
            cb(h, status);
    });
}

/* Sends the first queued write; 1 when it made progress, 0 when the socket
 * would block after all. */
int write_one(pj_ioqueue_key_t *h)
{
    ioq_op *w = h->write_list.next;
    const bool dgram = h->fd_type == pj_SOCK_DGRAM();
    if (dgram) {
        /* Off the list before the send, so other threads may send meanwhile. */
        erase_write(h, w);
    }

    pj_ssize_t sent = (pj_ssize_t)w->size - w->written;
    pj_status_t rc;
    const char *from = static_cast<const char *>(w->buf) + w->written;
    if (w->op == PJ_IOQUEUE_OP_SEND)
        rc = pj_sock_send(h->fd, from, &sent, w->flags);
    else if (w->op == PJ_IOQUEUE_OP_SEND_TO)
        rc = pj_sock_sendto(h->fd, from, &sent, w->flags, &w->rmt_addr, w->rmt_addr_len);
    else
        rc = PJ_EBUG;

    if (rc == kWouldBlock) {
        /* A stale report: the write keeps its place for the next one. */
        if (dgram)
            push_write(h, w, true);
        return 0;
    }
    if (rc == PJ_SUCCESS)
        w->written += sent;
    else
        w->written = -rc;
    if (rc == PJ_SUCCESS && !dgram && w->written < (pj_ssize_t)w->size)
        return 1;   /* a stream write not finished stays queued */

    w->op = PJ_IOQUEUE_OP_NONE;
    if (!dgram)
        erase_write(h, w);
    account_finished_write(h, w, list_empty(&h->write_list));

    pj_ssize_t result = w->written;
    auto *cb = h->cb.on_write_complete;
    complete(h, [&] {
        if (cb)
            cb(h, op_key_of(w), result);
    });
    return 1;
}

/* Completes the first queued accept, or else the first queued read; 1 when
 * it did, 0 when the socket would block after all. */
int read_one(pj_ioqueue_key_t *h)
{
    if (!list_empty(&h->accept_list)) {
        ioq_op *a = h->accept_list.next;
        pj_list_erase(a);
        pj_status_t rc = pj_sock_accept(h->fd, a->accept_fd, a->rmt_addr_out, a->rmt_addrlen);
        if (rc == kWouldBlock) {
            /* The connection went to another thread or was reset. */
            pj_list_insert_after(&h->accept_list, a);
            return 0;
        }
        a->op = PJ_IOQUEUE_OP_NONE;
        if (rc == PJ_SUCCESS && a->local_addr && a->rmt_addrlen)
            rc = pj_sock_getsockname(*a->accept_fd, a->local_addr, a->rmt_addrlen);
        auto *cb = h->cb.on_accept_complete;
        complete(h, [&] {
            if (cb)
                cb(h, op_key_of(a), *a->accept_fd, rc);
        });
        return 1;
    }
    if (list_empty(&h->read_list))
        return 0;

    ioq_op *r = h->read_list.next;
    pj_list_erase(r);
    pj_ssize_t bytes = (pj_ssize_t)r->size;
    pj_status_t rc;
    if (r->op == PJ_IOQUEUE_OP_RECV_FROM)
        rc = pj_sock_recvfrom(h->fd, r->buf, &bytes, r->flags, r->rmt_addr_out, r->rmt_addrlen);
    else
        rc = pj_sock_recv(h->fd, r->buf, &bytes, r->flags);
    if (rc == kWouldBlock) {
        pj_list_insert_after(&h->read_list, r);
        return 0;
    }
    r->op = PJ_IOQUEUE_OP_NONE;
    if (rc != PJ_SUCCESS)
        bytes = -rc;
    auto *cb = h->cb.on_read_complete;
    complete(h, [&] {
        if (cb)
            cb(h, op_key_of(r), bytes);
    });
    return 1;
}

/* One epoll report of a key: a connect result, or its queued writes (every
 * datagram the allowance takes, one send of a stream), then one read or
 * accept, as select() would report them, writes first to handle
 * piggy-backed data. A read the callback queued again is tried at once, so
 * that data the callback's own send brought back is taken by this thread
 * rather than by another poller woken for it. Returns the operations
 * handled, at most allowance; a read left over stays ready and is reported
 * again. */
int dispatch_report(pj_ioqueue_key_t *h, pj_uint32_t revents, int allowance)
{
    pj_ioqueue_lock_key(h);
    h->armed = 0;   /* the report disarmed it */
    if (load(h->closing)) {
        pj_ioqueue_unlock_key(h);
        return 1;
    }

    const bool failed = (revents & (EPOLLERR | EPOLLHUP)) != 0;
    const bool writable = (revents & EPOLLOUT) || failed;
    const bool readable = (revents & EPOLLIN) || failed;
    const bool read_queued = !list_empty(&h->read_list) || !list_empty(&h->accept_list);
    int done = 0;

    if (h->connecting && writable) {
        complete_connect(h, revents);
        ++done;
    } else if (writable) {
        while (done < allowance && !load(h->closing) && !h->connecting &&
               !list_empty(&h->write_list)) {
            if (!write_one(h))
                break;
            ++done;
            if (h->fd_type != pj_SOCK_DGRAM())
                break;
        }
    }
    if (readable && read_queued && done < allowance) {
        /* The read of a key closed by the write's callback counts as handled. */
        if (load(h->closing)) {
            ++done;
        } else if (read_one(h)) {
            ++done;
            while (done < allowance && !load(h->closing) && read_one(h))
                ++done;
        }
    }

    arm(h);
    pj_ioqueue_unlock_key(h);
    return done;
}

/* ---- operations ---------------------------------------------------------- */

/* Appends op to list and arms the key, unless the key closed meanwhile. */
pj_status_t queue_op(pj_ioqueue_key_t *key, ioq_op *list, ioq_op *op)
{
    pj_ioqueue_lock_key(key);
    if (load(key->closing)) {
        pj_ioqueue_unlock_key(key);
        op->op = PJ_IOQUEUE_OP_NONE;
        return PJ_ECANCELLED;
    }
    pj_list_insert_before(list, op);
    arm_for_new_op(key);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

pj_status_t start_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key, void *buffer,
                       pj_ssize_t *length, pj_uint32_t flags, pj_sockaddr_t *addr,
                       int *addrlen, pj_ioqueue_operation_e kind)
{
    if (!key || !op_key || !buffer || !length)
        return PJ_EINVAL;
    if (load(key->closing))
        return PJ_ECANCELLED;
    ioq_op *r = op_of(op_key);
    if (r->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EPENDING;   /* still queued: the stock answer */

    if ((flags & PJ_IOQUEUE_ALWAYS_ASYNC) == 0) {
        pj_ssize_t size = *length;
        pj_status_t rc = kind == PJ_IOQUEUE_OP_RECV_FROM
                             ? pj_sock_recvfrom(key->fd, buffer, &size, flags, addr, addrlen)
                             : pj_sock_recv(key->fd, buffer, &size, flags);
        if (rc == PJ_SUCCESS) {
            *length = size;
            return PJ_SUCCESS;
        }
        if (rc != kWouldBlock)
            return rc;
    }

    r->op = kind;
    r->buf = buffer;
    r->size = (pj_size_t)*length;
    r->flags = flags & ~PJ_IOQUEUE_ALWAYS_ASYNC;
    r->rmt_addr_out = addr;
    r->rmt_addrlen = addrlen;
    return queue_op(key, &key->read_list, r);
}

pj_status_t start_write(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key, const void *data,
                        pj_ssize_t *length, pj_uint32_t flags, const pj_sockaddr_t *addr,
                        int addrlen, pj_ioqueue_operation_e kind)
{
    if (!key || !op_key || !data || !length)
        return PJ_EINVAL;
    if (kind == PJ_IOQUEUE_OP_SEND_TO && (addrlen < 0 || (addrlen > 0 && !addr)))
        return PJ_EINVAL;
    if (load(key->closing))
        return PJ_ECANCELLED;

    const bool always_async = (flags & PJ_IOQUEUE_ALWAYS_ASYNC) != 0;
    flags &= ~PJ_IOQUEUE_ALWAYS_ASYNC;

    /* Only with no write queued, or the order of the data would break. The
     * unlocked look is the stock one: the caller keeps the key registered
     * while it sends. */
    if (!always_async && load(key->writes_queued) == 0) {
        pj_ssize_t sent = *length;
        pj_status_t rc = kind == PJ_IOQUEUE_OP_SEND_TO
                             ? pj_sock_sendto(key->fd, data, &sent, flags, addr, addrlen)
                             : pj_sock_send(key->fd, data, &sent, flags);
        if (rc == PJ_SUCCESS) {
            *length = sent;
            return PJ_SUCCESS;
        }
        if (rc != kWouldBlock)
            return rc;
    }

    if (kind == PJ_IOQUEUE_OP_SEND_TO && addrlen > (int)sizeof(pj_sockaddr))
        return PJ_EBUG;

    ioq_op *w = op_of(op_key);
    for (int retry = 0; w->op != PJ_IOQUEUE_OP_NONE && retry < kPendingRetry; ++retry)
        pj_thread_sleep(0);
    if (w->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EBUSY;   /* the operation key still holds a queued write */

    w->op = kind;
    w->buf = const_cast<void *>(data);
    w->size = (pj_size_t)*length;
    w->written = 0;
    w->flags = flags;
    w->queue_stamp.u64 = 0;
    w->rmt_addr_len = 0;
    if (kind == PJ_IOQUEUE_OP_SEND_TO) {
        if (addrlen > 0)
            pj_memcpy(&w->rmt_addr, addr, (pj_size_t)addrlen);
        w->rmt_addr_len = addrlen;
    }

    pj_ioqueue_lock_key(key);
    if (load(key->closing)) {
        pj_ioqueue_unlock_key(key);
        w->op = PJ_IOQUEUE_OP_NONE;
        return PJ_ECANCELLED;
    }
    if (kind == PJ_IOQUEUE_OP_SEND_TO) {
        pj_ioqueue_send_stat &st = key->send_stat;
        w->queue_stamp = now_stamp(key->ioqueue);
        ++st.num_async_write_queued;
        if (list_empty(&key->write_list)) {
            ++st.num_write_list_started;
            st.write_list_start_stamp = w->queue_stamp;
        }
    }
    push_write(key, w, false);
    arm_for_new_op(key);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

void destroy_key_locks(pj_ioqueue_t *ioq, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        if (ioq->keys[i].lock)
            pj_lock_destroy(ioq->keys[i].lock);
}

} // namespace

/* ---- the queue ----------------------------------------------------------- */

PJ_DEF(const char *) pj_ioqueue_name(void)
{
    return "epoll";
}

PJ_DEF(pj_status_t) pj_ioqueue_create(pj_pool_t *pool, pj_size_t max_fd,
                                      pj_ioqueue_t **p_ioqueue)
{
    if (!pool || !p_ioqueue || max_fd < 1 || max_fd > kMaxKeys)
        return PJ_EINVAL;

    pj_ioqueue_t *ioq = PJ_POOL_ZALLOC_T(pool, pj_ioqueue_t);
    if (!ioq)
        return PJ_ENOMEM;
    ioq->default_concurrency = PJ_IOQUEUE_DEFAULT_ALLOW_CONCURRENCY;
    ioq->max = (unsigned)max_fd;
    pj_list_init(&ioq->active_list);
    pj_list_init(&ioq->closing_list);
    pj_list_init(&ioq->free_list);
    ioq->keys = static_cast<pj_ioqueue_key_t *>(
        pj_pool_calloc(pool, ioq->max, sizeof(pj_ioqueue_key_t)));
    if (!ioq->keys)
        return PJ_ENOMEM;

    ioq->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (ioq->epfd < 0)
        return PJ_STATUS_FROM_OS(errno);

    pj_status_t rc = PJ_SUCCESS;
    for (unsigned i = 0; i < ioq->max && rc == PJ_SUCCESS; ++i) {
        pj_ioqueue_key_t *key = &ioq->keys[i];
        rc = pj_lock_create_recursive_mutex(pool, nullptr, &key->lock);
        key->ioqueue = ioq;
        key->slot = i;
        key->fd = PJ_INVALID_SOCKET;
        key->closing = PJ_TRUE;
        pj_list_push_back(&ioq->free_list, key);
    }
    pj_lock_t *lock = nullptr;
    if (rc == PJ_SUCCESS)
        rc = pj_lock_create_simple_mutex(pool, "ioq%p", &lock);
    if (rc == PJ_SUCCESS)
        rc = pj_ioqueue_set_lock(ioq, lock, PJ_TRUE);
    if (rc != PJ_SUCCESS) {
        destroy_key_locks(ioq, ioq->max);
        close(ioq->epfd);
        return rc;
    }

    PJ_LOG(4, ("pjlib", "epoll I/O Queue created (%p)", ioq));
    *p_ioqueue = ioq;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_destroy(pj_ioqueue_t *ioq)
{
    if (!ioq)
        return PJ_EINVAL;

    pj_lock_acquire(ioq->lock);
    destroy_key_locks(ioq, ioq->max);
    if (ioq->epfd >= 0)
        close(ioq->epfd);
    ioq->epfd = -1;
    pj_lock_release(ioq->lock);
    if (ioq->auto_delete_lock && ioq->lock) {
        pj_status_t rc = pj_lock_destroy(ioq->lock);
        ioq->lock = nullptr;
        return rc;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_set_lock(pj_ioqueue_t *ioq, pj_lock_t *lock,
                                        pj_bool_t auto_delete)
{
    if (!ioq || !lock)
        return PJ_EINVAL;
    if (ioq->auto_delete_lock && ioq->lock)
        pj_lock_destroy(ioq->lock);
    ioq->lock = lock;
    ioq->auto_delete_lock = auto_delete;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_set_default_concurrency(pj_ioqueue_t *ioq, pj_bool_t allow)
{
    if (!ioq)
        return PJ_EINVAL;
    ioq->default_concurrency = allow;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_set_clock(pj_ioqueue_t *ioq, pj_ioqueue_clock_func *func,
                                         void *user_data)
{
    if (!ioq)
        return PJ_EINVAL;
    pj_lock_acquire(ioq->lock);
    ioq->clock = func;
    ioq->clock_user = func ? user_data : nullptr;
    pj_lock_release(ioq->lock);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_register_sock2(pj_pool_t *pool, pj_ioqueue_t *ioq,
                                              pj_sock_t sock, pj_grp_lock_t *grp_lock,
                                              void *user_data, const pj_ioqueue_callback *cb,
                                              pj_ioqueue_key_t **p_key)
{
    if (p_key)
        *p_key = nullptr;
    if (!pool || !ioq || sock == PJ_INVALID_SOCKET || sock < 0 || !cb || !p_key)
        return PJ_EINVAL;

    pj_lock_acquire(ioq->lock);

    if (ioq->count >= ioq->max) {
        pj_lock_release(ioq->lock);
        return PJ_ETOOMANY;
    }
    scan_closing_keys(ioq);
    if (pj_list_empty(&ioq->free_list)) {
        pj_lock_release(ioq->lock);
        return PJ_ETOOMANY;
    }
    pj_ioqueue_key_t *key = ioq->free_list.next;

    int value = 1;
    if (ioctl((int)sock, FIONBIO, &value) != 0) {
        pj_status_t rc = pj_get_netos_error();
        pj_lock_release(ioq->lock);
        return rc;
    }
    pj_list_erase(key);

    /* A stale report may hold a reference meanwhile: counted, not set. */
    add_ref(key);
    store(key->registration, ++ioq->registrations);
    key->fd = sock;
    key->user_data = user_data;
    key->cb = *cb;
    pj_list_init(&key->read_list);
    pj_list_init(&key->write_list);
    pj_list_init(&key->accept_list);
    store(key->writes_queued, 0u);
    key->connecting = 0;
    key->armed = 0;
    store(key->allow_concurrent, ioq->default_concurrency);
    pj_bzero(&key->send_stat, sizeof(key->send_stat));

    int optlen = sizeof(key->fd_type);
    if (pj_sock_getsockopt(sock, pj_SOL_SOCKET(), pj_SO_TYPE(), &key->fd_type, &optlen) !=
        PJ_SUCCESS)
        key->fd_type = pj_SOCK_STREAM();

    key->grp_lock = grp_lock;
    if (grp_lock)
        pj_grp_lock_add_ref_dbg(grp_lock, "ioqueue", 0);
    store(key->closing, PJ_FALSE);

    /* In the set from now on, armed for nothing until an operation waits. */
    struct epoll_event ev;
    ev.events = EPOLLONESHOT;
    ev.data.u64 = (key->registration << kSlotBits) | key->slot;
    if (epoll_ctl(ioq->epfd, EPOLL_CTL_ADD, (int)sock, &ev) != 0) {
        pj_status_t rc = PJ_STATUS_FROM_OS(errno);
        store(key->closing, PJ_TRUE);
        if (grp_lock)
            pj_grp_lock_dec_ref_dbg(grp_lock, "ioqueue", 0);
        key->grp_lock = nullptr;
        key->fd = PJ_INVALID_SOCKET;
        __atomic_sub_fetch(&key->ref_count, 1, __ATOMIC_ACQ_REL);
        pj_list_push_front(&ioq->free_list, key);
        pj_lock_release(ioq->lock);
        return rc;
    }

    pj_list_insert_before(&ioq->active_list, key);
    ++ioq->count;
    PJ_LOG(4, (THIS_FILE, "pj_ioqueue_register_sock: added socket %ld for key %p active count %d",
               (long)sock, key, (int)ioq->count));
    *p_key = key;
    pj_lock_release(ioq->lock);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_register_sock(pj_pool_t *pool, pj_ioqueue_t *ioq,
                                             pj_sock_t sock, void *user_data,
                                             const pj_ioqueue_callback *cb,
                                             pj_ioqueue_key_t **p_key)
{
    return pj_ioqueue_register_sock2(pool, ioq, sock, nullptr, user_data, cb, p_key);
}

PJ_DEF(pj_status_t) pj_ioqueue_unregister(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    pj_ioqueue_t *ioq = key->ioqueue;

    /* No callback of this key runs past this lock with concurrency off. */
    pj_ioqueue_lock_key(key);
    if (load(key->closing)) {
        pj_ioqueue_unlock_key(key);
        return PJ_SUCCESS;
    }
    /* Closing first: nothing arms the key from here on. */
    store(key->closing, PJ_TRUE);

    pj_lock_acquire(ioq->lock);
    if (ioq->count > 0)
        --ioq->count;
    else
        PJ_LOG(1, (THIS_FILE, "Bad ioqueue count in key unregistration!"));
    if (key->fd != PJ_INVALID_SOCKET) {
        struct epoll_event ev = {};
        epoll_ctl(ioq->epfd, EPOLL_CTL_DEL, (int)key->fd, &ev);
        PJ_LOG(4, (THIS_FILE,
                   "pj_ioqueue_unregister: removed socket %ld for key %p remaining count %d",
                   (long)key->fd, key, (int)ioq->count));
        pj_sock_close(key->fd);
        key->fd = PJ_INVALID_SOCKET;
    }
    key->cb.on_accept_complete = nullptr;
    key->cb.on_connect_complete = nullptr;
    key->cb.on_read_complete = nullptr;
    key->cb.on_write_complete = nullptr;
    /* Released before the reference goes: release_ref takes it. */
    pj_lock_release(ioq->lock);

    release_ref(key);

    if (key->grp_lock) {
        /* The group lock stays set: a poll may still be about to try it. */
        pj_grp_lock_t *grp_lock = key->grp_lock;
        pj_grp_lock_dec_ref_dbg(grp_lock, "ioqueue", 0);
        pj_grp_lock_release(grp_lock);
    } else {
        pj_ioqueue_unlock_key(key);
    }
    return PJ_SUCCESS;
}

PJ_DEF(void *) pj_ioqueue_get_user_data(pj_ioqueue_key_t *key)
{
    return key ? key->user_data : nullptr;
}

PJ_DEF(pj_status_t) pj_ioqueue_set_user_data(pj_ioqueue_key_t *key, void *user_data,
                                             void **old_data)
{
    if (!key)
        return PJ_EINVAL;
    if (old_data)
        *old_data = key->user_data;
    key->user_data = user_data;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_set_concurrency(pj_ioqueue_key_t *key, pj_bool_t allow)
{
    if (!key)
        return PJ_EINVAL;
    store(key->allow_concurrent, allow);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_lock_key(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    return key->grp_lock ? pj_grp_lock_acquire(key->grp_lock) : pj_lock_acquire(key->lock);
}

PJ_DEF(pj_status_t) pj_ioqueue_trylock_key(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    return key->grp_lock ? pj_grp_lock_tryacquire(key->grp_lock)
                         : pj_lock_tryacquire(key->lock);
}

PJ_DEF(pj_status_t) pj_ioqueue_unlock_key(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    return key->grp_lock ? pj_grp_lock_release(key->grp_lock) : pj_lock_release(key->lock);
}

PJ_DEF(void) pj_ioqueue_op_key_init(pj_ioqueue_op_key_t *op_key, pj_size_t size)
{
    if (op_key)
        pj_bzero(op_key, size);
}

PJ_DEF(pj_bool_t) pj_ioqueue_is_pending(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key)
{
    PJ_UNUSED_ARG(key);
    return op_key && op_of(op_key)->op != PJ_IOQUEUE_OP_NONE;
}

/* A key armed for an operation that went here is reported once more and
 * then left disarmed: nothing waits for the report. */
PJ_DEF(pj_status_t) pj_ioqueue_post_completion(pj_ioqueue_key_t *key,
                                               pj_ioqueue_op_key_t *op_key,
                                               pj_ssize_t bytes_status)
{
    if (!key || !op_key)
        return PJ_EINVAL;
    ioq_op *target = op_of(op_key);

    pj_ioqueue_lock_key(key);
    for (ioq_op *list : {&key->read_list, &key->write_list, &key->accept_list}) {
        for (ioq_op *op = list->next; op != list; op = op->next) {
            if (op != target)
                continue;
            if (list == &key->write_list)
                erase_write(key, op);
            else
                pj_list_erase(op);
            op->op = PJ_IOQUEUE_OP_NONE;
            pj_ioqueue_unlock_key(key);

            if (list == &key->read_list && key->cb.on_read_complete)
                key->cb.on_read_complete(key, op_key, bytes_status);
            else if (list == &key->write_list && key->cb.on_write_complete)
                key->cb.on_write_complete(key, op_key, bytes_status);
            else if (list == &key->accept_list && key->cb.on_accept_complete)
                key->cb.on_accept_complete(key, op_key, PJ_INVALID_SOCKET,
                                           (pj_status_t)bytes_status);
            return PJ_SUCCESS;
        }
    }

    key->connecting = 0;
    pj_ioqueue_unlock_key(key);
    return PJ_EINVALIDOP;
}

PJ_DEF(pj_status_t) pj_ioqueue_clear_key(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    pj_ioqueue_lock_key(key);
    pj_list_init(&key->read_list);
    pj_list_init(&key->write_list);
    pj_list_init(&key->accept_list);
    store(key->writes_queued, 0u);
    key->connecting = 0;
    pj_ioqueue_unlock_key(key);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pj_ioqueue_recv(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                    void *buffer, pj_ssize_t *length, pj_uint32_t flags)
{
    return start_read(key, op_key, buffer, length, flags, nullptr, nullptr,
                      PJ_IOQUEUE_OP_RECV);
}

PJ_DEF(pj_status_t) pj_ioqueue_recvfrom(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                        void *buffer, pj_ssize_t *length, pj_uint32_t flags,
                                        pj_sockaddr_t *addr, int *addrlen)
{
    return start_read(key, op_key, buffer, length, flags, addr, addrlen,
                      PJ_IOQUEUE_OP_RECV_FROM);
}

PJ_DEF(pj_status_t) pj_ioqueue_send(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                    const void *data, pj_ssize_t *length, pj_uint32_t flags)
{
    return start_write(key, op_key, data, length, flags, nullptr, 0, PJ_IOQUEUE_OP_SEND);
}

PJ_DEF(pj_status_t) pj_ioqueue_sendto(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                      const void *data, pj_ssize_t *length, pj_uint32_t flags,
                                      const pj_sockaddr_t *addr, int addrlen)
{
    return start_write(key, op_key, data, length, flags, addr, addrlen, PJ_IOQUEUE_OP_SEND_TO);
}

PJ_DEF(pj_status_t) pj_ioqueue_accept(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                      pj_sock_t *new_sock, pj_sockaddr_t *local,
                                      pj_sockaddr_t *remote, int *addrlen)
{
    if (!key || !op_key || !new_sock)
        return PJ_EINVAL;
    if (load(key->closing))
        return PJ_ECANCELLED;
    ioq_op *a = op_of(op_key);
    if (a->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EPENDING;

    pj_ioqueue_lock_key(key);
    const bool none_queued = list_empty(&key->accept_list);
    pj_ioqueue_unlock_key(key);
    if (none_queued) {
        pj_status_t rc = pj_sock_accept(key->fd, new_sock, remote, addrlen);
        if (rc == PJ_SUCCESS) {
            if (local && addrlen) {
                rc = pj_sock_getsockname(*new_sock, local, addrlen);
                if (rc != PJ_SUCCESS) {
                    pj_sock_close(*new_sock);
                    *new_sock = PJ_INVALID_SOCKET;
                    return rc;
                }
            }
            return PJ_SUCCESS;
        }
        if (rc != kWouldBlock)
            return rc;
    }

    a->op = PJ_IOQUEUE_OP_ACCEPT;
    a->accept_fd = new_sock;
    a->rmt_addr_out = remote;
    a->rmt_addrlen = addrlen;
    a->local_addr = local;
    return queue_op(key, &key->accept_list, a);
}

PJ_DEF(pj_status_t) pj_ioqueue_connect(pj_ioqueue_key_t *key, const pj_sockaddr_t *addr,
                                       int addrlen)
{
    if (!key || !addr || !addrlen)
        return PJ_EINVAL;
    if (load(key->closing))
        return PJ_ECANCELLED;

    pj_ioqueue_lock_key(key);
    const bool connecting = key->connecting != 0;
    pj_ioqueue_unlock_key(key);
    if (connecting)
        return PJ_EPENDING;

    pj_status_t rc = pj_sock_connect(key->fd, addr, addrlen);
    if (rc == PJ_SUCCESS)
        return PJ_SUCCESS;
    if (rc != kConnectInProgress)
        return rc;

    pj_ioqueue_lock_key(key);
    if (load(key->closing)) {
        pj_ioqueue_unlock_key(key);
        return PJ_ECANCELLED;
    }
    key->connecting = 1;
    arm_for_new_op(key);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

PJ_DEF(pj_status_t) pj_ioqueue_get_send_stat(pj_ioqueue_key_t *key, pj_ioqueue_send_stat *stat)
{
    if (!key || !stat)
        return PJ_EINVAL;
    pj_ioqueue_lock_key(key);
    *stat = key->send_stat;
    stat->cur_time_in_msec_async_write_waiting_in_queue = 0;
    if (!list_empty(&key->write_list)) {
        const ioq_op *first = key->write_list.next;
        if (first->queue_stamp.u64 != 0)
            stat->cur_time_in_msec_async_write_waiting_in_queue =
                msec_between(first->queue_stamp, now_stamp(key->ioqueue));
    }
    pj_ioqueue_unlock_key(key);
    return PJ_SUCCESS;
}

/* ---- polling ------------------------------------------------------------- */

namespace {

/* Waits for at most max_reports reports and dispatches them. */
int poll_reports(pj_ioqueue_t *ioq, int wait_ms, int max_reports)
{
    struct epoll_event ev[kMaxEvents];
    int n = epoll_wait(ioq->epfd, ev, max_reports, wait_ms);
    if (n <= 0)
        return n == 0 || errno == EINTR ? 0 : -PJ_STATUS_FROM_OS(errno);

    int processed = 0;
    for (int i = 0; i < n; ++i) {
        const pj_uint64_t data = ev[i].data.u64;
        pj_ioqueue_key_t *h = &ioq->keys[data & ((1u << kSlotBits) - 1)];
        /* Every later report keeps one of the events handled per poll. */
        const int allowance = PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL - processed - (n - 1 - i);

        /* The reference first: the key may be unregistered meanwhile, and
         * the slot reused for a later registration. */
        add_ref(h);
        if (load(h->registration) != (data >> kSlotBits) || load(h->closing)) {
            release_ref(h);
            continue;
        }
        pj_grp_lock_t *grp_lock = h->grp_lock;
        if (grp_lock)
            pj_grp_lock_add_ref_dbg(grp_lock, "ioqueue", 0);
        processed += dispatch_report(h, ev[i].events, allowance);
        /* The key (and its group lock) may go with this reference. */
        release_ref(h);
        if (grp_lock)
            pj_grp_lock_dec_ref_dbg(grp_lock, "ioqueue", 0);
    }
    return processed;
}

} // namespace

PJ_DEF(int) pj_ioqueue_poll(pj_ioqueue_t *ioq, const pj_time_val *timeout)
{
    if (!ioq)
        return -PJ_EINVAL;

    int wait_ms = -1;
    if (timeout) {
        long ms = PJ_TIME_VAL_MSEC(*timeout);
        wait_ms = ms < 0 ? 0 : (int)ms;
    }
    /* As select() with nothing to watch: no endless wait on an empty queue. */
    if (!timeout) {
        pj_lock_acquire(ioq->lock);
        const bool empty = ioq->count == 0;
        pj_lock_release(ioq->lock);
        if (empty)
            return 0;
    }

    /* With other threads polling too, one report per wait: reports held
     * here behind another key's callbacks would leave those threads idle. */
    const unsigned pollers = __atomic_add_fetch(&ioq->pollers, 1, __ATOMIC_RELAXED);
    int processed = poll_reports(ioq, wait_ms, pollers > 1 ? 1 : kMaxEvents);
    __atomic_sub_fetch(&ioq->pollers, 1, __ATOMIC_RELAXED);
    return processed;
}
