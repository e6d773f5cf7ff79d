/* The engine's I/O queue, built on poll(2).
 *
 * A proactor over non-blocking sockets: an operation that cannot complete at
 * once is queued on its key, the key's socket joins the read, write or
 * exception "set" (here a bit mask per key), and whichever thread polls the
 * queue completes it and calls the key's callback. Keys are preallocated; a
 * key whose last reference went waits PJ_IOQUEUE_KEY_FREE_DELAY ms on the
 * closing list before reuse, so that a poll that still holds a pointer to it
 * never sees it reused. Each key also keeps the send statistics of its
 * queued sendto writes. */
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
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#define THIS_FILE "ioq_select"

namespace {

// Also sizes the two arrays that pj_ioqueue_poll keeps on its stack, so raising it makes every
// poll use more stack.
constexpr unsigned kMaxKeys = PJ_IOQUEUE_MAX_HANDLES;
static_assert(kMaxKeys == 64, "the queue's limit is 64 keys");
// Bounds the events one poll may collect. Whatever does not fit is left for a later poll, which
// reports the socket again because poll(2) is level-triggered.
constexpr int kMaxEvents = PJ_IOQUEUE_MAX_CAND_EVENTS;
// How many times a write yields the processor, waiting for its operation key to come free, before
// it gives up with PJ_EBUSY.
constexpr int kPendingRetry = 2;
// The pj_sock_* calls return OS errors folded into pj_status_t, so the "try later" codes are
// folded the same way once here and can then be compared directly.
constexpr pj_status_t kWouldBlock = PJ_STATUS_FROM_OS(PJ_BLOCKING_ERROR_VAL);
constexpr pj_status_t kConnectInProgress = PJ_STATUS_FROM_OS(PJ_BLOCKING_CONNECT_ERROR_VAL);

/* Bits of a key's membership in the queue's three sets. */
enum : unsigned { SET_READ = 1, SET_WRITE = 2, SET_EXCEPT = 4 };

enum event_type { READABLE_EVENT, WRITEABLE_EVENT, EXCEPTION_EVENT };

} // namespace

/* A pending operation, kept in the caller's pj_ioqueue_op_key_t. One record
 * for all kinds, so that the lists need no casts between unrelated types. */
struct ioq_op
{
    PJ_DECL_LIST_MEMBER(struct ioq_op);
    // Anything but PJ_IOQUEUE_OP_NONE marks the record as taken. It is reset before the callback
    // runs, so the callback can start the next operation with the same key.
    pj_ioqueue_operation_e op;
    // Only the pointer is kept: the caller's buffer must stay valid and, for writes, unchanged
    // until the operation completes.
    void *buf;
    pj_size_t size;
    pj_ssize_t written;             /* writes: bytes sent so far, or -status */
    unsigned flags;
    pj_sockaddr_t *rmt_addr_out;    /* reads, accepts: where the peer goes */
    int *rmt_addrlen;
    pj_sock_t *accept_fd;
    pj_sockaddr_t *local_addr;
    // A copy, unlike the data buffer, so the caller's address may go as soon as the sendto
    // returns.
    pj_sockaddr rmt_addr;           /* sendto: the destination (up to 28 bytes) */
    int rmt_addr_len;
    pj_timestamp queue_stamp;       /* sendto: when queued; 0 when not stamped */
};
static_assert(sizeof(ioq_op) <= sizeof(((pj_ioqueue_op_key_t *)0)->internal__),
              "a pending operation must fit the caller's operation key");

// One registered socket. Outside the short steps that move it, a key is on exactly one of the
// queue's active, closing and free lists, linked by its list member. The key lock guards the
// operation lists, connecting and send_stat, while the queue lock guards sets and the list the key
// is on.
struct pj_ioqueue_key_t
{
    PJ_DECL_LIST_MEMBER(struct pj_ioqueue_key_t);
    pj_ioqueue_t *ioqueue;
    // When set, it replaces lock in pj_ioqueue_lock_key and its siblings, so the key shares one
    // lock with the other members of the group.
    pj_grp_lock_t *grp_lock;
    pj_lock_t *lock;
    pj_bool_t inside_callback;
    pj_bool_t destroy_requested;
    pj_bool_t allow_concurrent;
    pj_sock_t fd;
    // Socket type read at registration. It decides whether a write may be finished in parts
    // (stream) or is taken off the list before it is sent (datagram).
    int fd_type;
    void *user_data;
    pj_ioqueue_callback cb;
    // Non-zero while a connect is in progress. A connect has no operation record, so a key can
    // have just one at a time.
    int connecting;
    ioq_op read_list;
    ioq_op write_list;
    ioq_op accept_list;
    pj_ioqueue_send_stat send_stat;
    // One for the registration plus one for each event a poll has collected but not yet finished
    // with. Guarded by ref_cnt_mutex.
    unsigned ref_count;
    pj_bool_t closing;
    pj_time_val free_time;
    unsigned sets;                  /* SET_* bits; guarded by the queue lock */
};

// Lock order is key lock, then queue lock, then ref_cnt_mutex. The poll therefore drops the queue
// lock before it dispatches, since dispatching takes key locks and goes back to the queue lock
// from inside them.
struct pj_ioqueue_t
{
    pj_lock_t *lock;
    pj_bool_t auto_delete_lock;
    pj_bool_t default_concurrency;
    // count covers registered keys only. Keys waiting on the closing list are not in it, though
    // they still use up some of the max preallocated keys.
    unsigned max, count;
    int nfds;                       /* descriptors handed to the last poll() */
    pj_ioqueue_key_t active_list;
    // Lets a poll see at once that no socket is watched, without walking the active list.
    unsigned set_count[3];          /* sockets in the read, write, exception sets */
    pj_mutex_t *ref_cnt_mutex;
    pj_ioqueue_key_t closing_list;
    pj_ioqueue_key_t free_list;
    pj_ioqueue_clock_func *clock;
    void *clock_user;
};

namespace {

/* ---- time ---------------------------------------------------------------- */

pj_timestamp now_stamp(pj_ioqueue_t *ioq)
{
    pj_timestamp ts;
    // Zeroed first, so a clock function that leaves the stamp alone gives 0 and not stack garbage.
    // The custom clock has to tick in the units of pj_get_timestamp, because pj_elapsed_msec does
    // the conversion to milliseconds.
    ts.u64 = 0;
    if (ioq->clock)
        ioq->clock(ioq->clock_user, &ts);
    else
        pj_get_timestamp(&ts);
    return ts;
}

pj_uint32_t msec_between(const pj_timestamp &from, const pj_timestamp &to)
{
    // The stamps are unsigned, so a clock that stepped back would otherwise give a huge time. Such
    // a step counts as 0 ms.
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
    // For example, 12345 ms becomes 12 s and 345 ms, already in the normalised form that
    // PJ_TIME_VAL_GTE needs.
    tv.sec = (long)(ms / 1000);
    tv.msec = (long)(ms % 1000);
    return tv;
}

/* ---- sets ---------------------------------------------------------------- */

unsigned set_bit(event_type t)
{
    return t == READABLE_EVENT ? SET_READ : t == WRITEABLE_EVENT ? SET_WRITE : SET_EXCEPT;
}

/* Under the queue lock. */
void sets_add(pj_ioqueue_t *ioq, pj_ioqueue_key_t *key, unsigned bits)
{
    // Bits already set are skipped, so each counter stays equal to the number of keys holding its
    // bit, however often an operation is queued. A key with sets 1 that gets bits 6 ends with 7,
    // and only slots 1 and 2 go up.
    for (unsigned i = 0; i < 3; ++i) {
        unsigned b = 1u << i;
        if ((bits & b) && !(key->sets & b)) {
            key->sets |= b;
            ++ioq->set_count[i];
        }
    }
}

// Needs the queue lock, like sets_add. Clearing a bit the key does not hold changes nothing, so
// callers need not check first and the unsigned counters cannot run below zero.
void sets_remove(pj_ioqueue_t *ioq, pj_ioqueue_key_t *key, unsigned bits)
{
    for (unsigned i = 0; i < 3; ++i) {
        unsigned b = 1u << i;
        if ((bits & b) && (key->sets & b)) {
            key->sets &= ~b;
            --ioq->set_count[i];
        }
    }
}

// Takes the queue lock itself, so the caller may hold the key lock but must not hold the queue
// lock, which pj_ioqueue_create makes as a simple, non-recursive mutex.
void ioqueue_add_to_set(pj_ioqueue_t *ioq, pj_ioqueue_key_t *key, event_type t)
{
    pj_lock_acquire(ioq->lock);
    sets_add(ioq, key, set_bit(t));
    pj_lock_release(ioq->lock);
}

void ioqueue_remove_from_set(pj_ioqueue_t *ioq, pj_ioqueue_key_t *key, event_type t)
{
    pj_lock_acquire(ioq->lock);
    sets_remove(ioq, key, set_bit(t));
    pj_lock_release(ioq->lock);
}

/* ---- key references ------------------------------------------------------ */

/* Under the queue lock: closing keys whose delay has passed become free. */
void scan_closing_keys(pj_ioqueue_t *ioq)
{
    // No timer drives this: it runs when a socket is registered and when a poll finds nothing to
    // watch. Keys may thus stay on the closing list well past their delay.
    pj_time_val now = now_tick(ioq);
    pj_ioqueue_key_t *h = ioq->closing_list.next;
    while (h != &ioq->closing_list) {
        // Read before the move, because pushing h onto the free list overwrites its links.
        pj_ioqueue_key_t *next = h->next;
        if (PJ_TIME_VAL_GTE(now, h->free_time)) {
            pj_list_erase(h);
            pj_list_push_back(&ioq->free_list, h);
        }
        h = next;
    }
}

// The poll calls this with the queue lock held, so the key cannot reach the closing list between
// being picked and being referenced.
void increment_counter(pj_ioqueue_key_t *key)
{
    pj_mutex_lock(key->ioqueue->ref_cnt_mutex);
    ++key->ref_count;
    pj_mutex_unlock(key->ioqueue->ref_cnt_mutex);
}

/* The last reference moves the key to the closing list, from where it is
 * reused only after the delay. */
void decrement_counter(pj_ioqueue_key_t *key)
{
    pj_ioqueue_t *ioq = key->ioqueue;
    // The queue lock covers the move between lists and the mutex covers the count. Both are held
    // together so that nobody sees a count of 0 on a key still in the active list.
    pj_lock_acquire(ioq->lock);
    pj_mutex_lock(ioq->ref_cnt_mutex);
    // The check for 0 keeps the unsigned count from wrapping round.
    if (key->ref_count > 0 && --key->ref_count == 0) {
        pj_assert(key->closing);
        key->free_time = now_tick(ioq);
        key->free_time.msec += PJ_IOQUEUE_KEY_FREE_DELAY;
        // The addition can push msec past 999. With a delay of 500 ms, 12 s 800 ms would become 12
        // s 1300 ms and is normalised to 13 s 300 ms.
        pj_time_val_normalize(&key->free_time);
        pj_list_erase(key);
        pj_list_push_back(&ioq->closing_list, key);
    }
    pj_mutex_unlock(ioq->ref_cnt_mutex);
    pj_lock_release(ioq->lock);
}

/* ---- helpers ------------------------------------------------------------- */

ioq_op *op_of(pj_ioqueue_op_key_t *op_key)
{
    // The record lives inside the caller's operation key, so queueing allocates nothing, but the
    // key must stay in place and alive while the operation is pending.
    return reinterpret_cast<ioq_op *>(op_key->internal__);
}

pj_ioqueue_op_key_t *op_key_of(ioq_op *op)
{
    /* internal__ is the first member of the operation key. */
    return reinterpret_cast<pj_ioqueue_op_key_t *>(op);
}

// An empty list is a head linked to itself, so a head needs init_list before its first use; zeroed
// memory would not read as empty.
bool list_empty(const ioq_op *list) { return list->next == list; }

/* Socket error of a connect that has completed, 0 when none. */
int connect_error(pj_sock_t fd)
{
    int value = 0;
    socklen_t len = sizeof(value);
    // Reading SO_ERROR also clears it, so the result of a connect can be fetched only once.
    if (getsockopt((int)fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return 0;
    return value;
}

/* After the callback decision: unlock now when concurrency is allowed (and
 * return false), or keep the lock over the callback (and return true). */
bool release_before_callback(pj_ioqueue_key_t *h)
{
    // In either case a caller that gets true must unlock the key itself after the callback, and
    // one that gets false must not touch the lock again.
    if (h->allow_concurrent) {
        pj_ioqueue_unlock_key(h);
        return false;
    }
    return true;
}

/* Statistics of a finished write, under the key lock; list_now_empty tells
 * whether the write list has no other write left. */
void account_finished_write(pj_ioqueue_key_t *h, ioq_op *w, bool list_now_empty)
{
    // Say two sendto writes are queued at 100 and 130 ms and finish at 150 and 160 ms. The waiting
    // total grows by 50 and then 30, with two writes dispatched; the second one empties the list,
    // which adds one flush of 160 - 100 = 60 ms.
    pj_ioqueue_send_stat &st = h->send_stat;
    // A plain send carries no stamp. It matters here only when it empties a list whose busy period
    // a sendto had started; otherwise the clock need not be read.
    if (w->queue_stamp.u64 == 0 && !(list_now_empty && st.write_list_start_stamp.u64))
        return;
    pj_timestamp now = now_stamp(h->ioqueue);
    if (w->queue_stamp.u64 != 0) {
        st.total_time_in_msec_async_write_queue_to_dispatch += msec_between(w->queue_stamp, now);
        ++st.num_async_write_dispatched;
        // Cleared so that the record cannot be counted a second time.
        w->queue_stamp.u64 = 0;
    }
    if (list_now_empty && st.write_list_start_stamp.u64 != 0) {
        ++st.num_write_list_flushed;
        st.total_time_in_msec_write_list_start_to_flush +=
            msec_between(st.write_list_start_stamp, now);
        st.write_list_start_stamp.u64 = 0;
    }
}

/* ---- dispatch ------------------------------------------------------------ */

bool dispatch_connect_result(pj_ioqueue_t *ioq, pj_ioqueue_key_t *h, bool exception)
{
    // Entered with the key lock held, from a write or an exception event, and leaves with it
    // released. Clearing connecting first makes this the single report of the connect: a later
    // event for the key finds it 0 and goes on to queued writes or ends.
    h->connecting = 0;
    /* Writes queued while connecting keep the socket in the write set. */
    if (list_empty(&h->write_list))
        ioqueue_remove_from_set(ioq, h, WRITEABLE_EVENT);
    ioqueue_remove_from_set(ioq, h, EXCEPTION_EVENT);

    /* poll() reports a refused connect as writable too: the socket error
     * decides, and only a clean socket is a success. */
    int err = connect_error(h->fd);
    // An exception event whose socket shows no error is still reported as a failure, with -1.
    pj_status_t status = err ? -PJ_STATUS_FROM_OS(err) : (exception ? -1 : PJ_SUCCESS);

    bool has_lock = release_before_callback(h);
    if (h->cb.on_connect_complete && !h->closing)
        h->cb.on_connect_complete(h, status);
    if (has_lock)
        pj_ioqueue_unlock_key(h);
    return true;
}

// Completes at most one queued write, or a pending connect, since both show up as a writable
// socket. True means the event counts as processed, false that nothing was achieved. The key lock
// is released on every path out once it was taken.
bool dispatch_write_event(pj_ioqueue_t *ioq, pj_ioqueue_key_t *h)
{
    // Trying instead of waiting keeps a poller from stalling behind a thread that is busy with
    // this key. Nothing is lost, as a socket that is still ready is reported by the next poll.
    if (pj_ioqueue_trylock_key(h) != PJ_SUCCESS)
        return false;
    if (h->closing) {
        pj_ioqueue_unlock_key(h);
        return true;
    }
    if (h->connecting)
        return dispatch_connect_result(ioq, h, false);
    if (list_empty(&h->write_list)) {
        /* Another poller took it. */
        pj_ioqueue_unlock_key(h);
        return false;
    }

    ioq_op *w = h->write_list.next;
    const bool dgram = h->fd_type == pj_SOCK_DGRAM();
    if (dgram) {
        /* Off the list before the send, so other threads may send meanwhile. */
        pj_list_erase(w);
        if (list_empty(&h->write_list))
            ioqueue_remove_from_set(ioq, h, WRITEABLE_EVENT);
    }

    // What is left of the write. A stream write of 1000 bytes that has sent 400 offers 600 now,
    // starting at buf + 400. For a datagram written is still 0, so the whole is offered.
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
        /* Writable was a stale report (several events for one key, or
         * several pollers): the write keeps its place for the next poll. */
        if (dgram) {
            // Back to the front, not the end, so the order of the queued datagrams holds. The set
            // bit may have been cleared above when this was the last write, hence the add.
            pj_list_insert_after(&h->write_list, w);
            ioqueue_add_to_set(ioq, h, WRITEABLE_EVENT);
        }
        pj_ioqueue_unlock_key(h);
        return false;
    }

    if (rc == PJ_SUCCESS)
        w->written += sent;
    else
        w->written = -rc;

    // No callback for a partial send: the caller hears once, when the whole buffer has gone or the
    // send failed. The write also stays at the head, so no later write can slip into the middle of
    // its data.
    if (rc == PJ_SUCCESS && !dgram && w->written < (pj_ssize_t)w->size) {
        /* A stream write not finished stays queued for the next poll. */
        pj_ioqueue_unlock_key(h);
        return true;
    }

    // The key becomes reusable before the callback, which commonly starts the next write with it.
    w->op = PJ_IOQUEUE_OP_NONE;
    if (!dgram) {
        // A stream write leaves the list only now that it is finished. Until then its place there
        // stops start_write from sending newer data directly.
        pj_list_erase(w);
        if (list_empty(&h->write_list))
            ioqueue_remove_from_set(ioq, h, WRITEABLE_EVENT);
    }
    // Runs before the lock is let go, because send_stat is guarded by the key lock.
    account_finished_write(h, w, list_empty(&h->write_list));

    // Copied while the lock is held. Once the callback starts, or another thread gets the lock,
    // the record may already hold a new write with written back at 0.
    pj_ssize_t result = w->written;
    bool has_lock = release_before_callback(h);
    if (h->cb.on_write_complete && !h->closing)
        h->cb.on_write_complete(h, op_key_of(w), result);
    if (has_lock)
        pj_ioqueue_unlock_key(h);
    return true;
}

// Completes one queued accept or, with none queued, one queued read, since a listening socket and
// one with data both show up as readable. Lock handling and return value follow
// dispatch_write_event.
bool dispatch_read_event(pj_ioqueue_t *ioq, pj_ioqueue_key_t *h)
{
    if (pj_ioqueue_trylock_key(h) != PJ_SUCCESS)
        return false;
    if (h->closing) {
        pj_ioqueue_unlock_key(h);
        return true;
    }

    if (!list_empty(&h->accept_list)) {
        ioq_op *a = h->accept_list.next;
        pj_list_erase(a);
        pj_status_t rc = pj_sock_accept(h->fd, a->accept_fd, a->rmt_addr_out, a->rmt_addrlen);
        if (rc == kWouldBlock) {
            /* The connection went to another poller or was reset. */
            pj_list_insert_after(&h->accept_list, a);
            pj_ioqueue_unlock_key(h);
            return false;
        }
        a->op = PJ_IOQUEUE_OP_NONE;
        // Accepts and reads share the read bit, so it may go only when both lists are empty.
        if (list_empty(&h->accept_list) && list_empty(&h->read_list))
            ioqueue_remove_from_set(ioq, h, READABLE_EVENT);
        // rmt_addrlen serves both addresses: the accept stored the peer's length there, and this
        // call takes it as the room for the local address and overwrites it. A failure here
        // reaches the callback as the status of the accept.
        if (rc == PJ_SUCCESS && a->local_addr && a->rmt_addrlen)
            rc = pj_sock_getsockname(*a->accept_fd, a->local_addr, a->rmt_addrlen);

        bool has_lock = release_before_callback(h);
        if (h->cb.on_accept_complete && !h->closing)
            h->cb.on_accept_complete(h, op_key_of(a), *a->accept_fd, rc);
        if (has_lock)
            pj_ioqueue_unlock_key(h);
        return true;
    }

    if (list_empty(&h->read_list)) {
        pj_ioqueue_unlock_key(h);
        return false;
    }

    ioq_op *r = h->read_list.next;
    pj_list_erase(r);
    // Goes in as the room in the buffer and comes back as the number of bytes received.
    pj_ssize_t bytes = (pj_ssize_t)r->size;
    pj_status_t rc;
    if (r->op == PJ_IOQUEUE_OP_RECV_FROM)
        rc = pj_sock_recvfrom(h->fd, r->buf, &bytes, r->flags, r->rmt_addr_out, r->rmt_addrlen);
    else
        rc = pj_sock_recv(h->fd, r->buf, &bytes, r->flags);
    if (rc == kWouldBlock) {
        /* Nothing to read after all: keep the read in front. */
        pj_list_insert_after(&h->read_list, r);
        pj_ioqueue_unlock_key(h);
        return false;
    }
    r->op = PJ_IOQUEUE_OP_NONE;
    if (list_empty(&h->read_list))
        ioqueue_remove_from_set(ioq, h, READABLE_EVENT);
    // The callback gets a single number: negative is an error status turned round, zero or more is
    // a byte count. On a stream, 0 means that the peer has closed its side.
    if (rc != PJ_SUCCESS)
        bytes = -rc;

    bool has_lock = release_before_callback(h);
    if (h->cb.on_read_complete && !h->closing)
        h->cb.on_read_complete(h, op_key_of(r), bytes);
    if (has_lock)
        pj_ioqueue_unlock_key(h);
    return true;
}

bool dispatch_exception_event(pj_ioqueue_t *ioq, pj_ioqueue_key_t *h)
{
    if (pj_ioqueue_trylock_key(h) != PJ_SUCCESS)
        return false;
    if (!h->connecting || h->closing) {
        /* Already handled by another poller, or going away. */
        pj_ioqueue_unlock_key(h);
        return true;
    }
    // Passes on the key lock taken above; dispatch_connect_result releases it.
    return dispatch_connect_result(ioq, h, true);
}

/* ---- operations ---------------------------------------------------------- */

void init_list(ioq_op *list)
{
    pj_list_init(list);
}

/* Appends op to list and adds the key to the set, unless the key closed
 * meanwhile (70014). */
pj_status_t queue_op(pj_ioqueue_key_t *key, ioq_op *list, ioq_op *op, event_type t)
{
    // Callers looked at closing without the lock, so it is checked again here, where
    // pj_ioqueue_unregister cannot run at the same time. Without this an operation could join a
    // key that is being given up.
    pj_ioqueue_lock_key(key);
    if (key->closing) {
        pj_ioqueue_unlock_key(key);
        op->op = PJ_IOQUEUE_OP_NONE;
        return PJ_ECANCELLED;
    }
    // Inserting before the head appends at the tail, so operations complete in the order they were
    // queued.
    pj_list_insert_before(list, op);
    ioqueue_add_to_set(key->ioqueue, key, t);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

// Common path of recv and recvfrom. It tries the socket first and returns PJ_SUCCESS with the
// count in *length, in which case no callback follows. Only when the socket would block is the
// read recorded and PJ_EPENDING returned, and the result then comes through on_read_complete.
pj_status_t start_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key, void *buffer,
                       pj_ssize_t *length, pj_uint32_t flags, pj_sockaddr_t *addr,
                       int *addrlen, pj_ioqueue_operation_e kind)
{
    if (!key || !op_key || !buffer || !length)
        return PJ_EINVAL;
    if (key->closing)
        return PJ_ECANCELLED;
    ioq_op *r = op_of(op_key);
    if (r->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EPENDING;   /* still queued: the stock answer */

    // PJ_IOQUEUE_ALWAYS_ASYNC skips the direct attempt, so the result is sure to come through the
    // callback.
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
    // The flag means something to this queue only, so it is taken out before the flags reach the
    // socket call.
    r->flags = flags & ~PJ_IOQUEUE_ALWAYS_ASYNC;
    r->rmt_addr_out = addr;
    r->rmt_addrlen = addrlen;
    return queue_op(key, &key->read_list, r, READABLE_EVENT);
}

// Common path of send and sendto. An immediate send returns PJ_SUCCESS and brings no callback, and
// on a stream *length may then be less than was asked. Otherwise the write is recorded in the
// operation key, queued, and finished by dispatch_write_event.
pj_status_t start_write(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key, const void *data,
                        pj_ssize_t *length, pj_uint32_t flags, const pj_sockaddr_t *addr,
                        int addrlen, pj_ioqueue_operation_e kind)
{
    if (!key || !op_key || !data || !length)
        return PJ_EINVAL;
    // An address length of 0 is allowed and needs no address; a positive one does.
    if (kind == PJ_IOQUEUE_OP_SEND_TO && (addrlen < 0 || (addrlen > 0 && !addr)))
        return PJ_EINVAL;
    if (key->closing)
        return PJ_ECANCELLED;

    const bool always_async = (flags & PJ_IOQUEUE_ALWAYS_ASYNC) != 0;
    flags &= ~PJ_IOQUEUE_ALWAYS_ASYNC;

    /* Only with no write queued, or the order of the data would break. The
     * unlocked look is the stock one: the caller keeps the key registered
     * while it sends. */
    if (!always_async && list_empty(&key->write_list)) {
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

    // Keeps the copy into rmt_addr below within bounds. The direct attempt above used the caller's
    // own address, so the limit applies only to writes that have to be queued.
    if (kind == PJ_IOQUEUE_OP_SEND_TO && addrlen > (int)sizeof(pj_sockaddr))
        return PJ_EBUG;

    ioq_op *w = op_of(op_key);
    // A poller may be just about to finish the earlier write on this key. Sleeping for 0 ms yields
    // the processor to it.
    for (int retry = 0; w->op != PJ_IOQUEUE_OP_NONE && retry < kPendingRetry; ++retry)
        pj_thread_sleep(0);
    if (w->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EBUSY;   /* the operation key still holds a queued write */

    w->op = kind;
    w->buf = const_cast<void *>(data);
    w->size = (pj_size_t)*length;
    w->written = 0;
    w->flags = flags;
    // Stays 0 for a plain send, which marks it as outside the statistics.
    w->queue_stamp.u64 = 0;
    w->rmt_addr_len = 0;
    if (kind == PJ_IOQUEUE_OP_SEND_TO) {
        if (addrlen > 0)
            pj_memcpy(&w->rmt_addr, addr, (pj_size_t)addrlen);
        w->rmt_addr_len = addrlen;
    }

    pj_ioqueue_lock_key(key);
    // Checked again under the lock for the same reason as in queue_op. The operation is reset so
    // that its key does not look pending for ever.
    if (key->closing) {
        pj_ioqueue_unlock_key(key);
        w->op = PJ_IOQUEUE_OP_NONE;
        return PJ_ECANCELLED;
    }
    if (kind == PJ_IOQUEUE_OP_SEND_TO) {
        pj_ioqueue_send_stat &st = key->send_stat;
        w->queue_stamp = now_stamp(key->ioqueue);
        ++st.num_async_write_queued;
        // Has to come before the insertion below, as an empty list is what marks the start of a
        // new busy period. account_finished_write ends that period when the list runs empty again.
        if (list_empty(&key->write_list)) {
            ++st.num_write_list_started;
            st.write_list_start_stamp = w->queue_stamp;
        }
    }
    pj_list_insert_before(&key->write_list, w);
    ioqueue_add_to_set(key->ioqueue, key, WRITEABLE_EVENT);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

} // namespace

/* ---- the queue ----------------------------------------------------------- */

PJ_DEF(const char *) pj_ioqueue_name(void)
{
    return "poll";
}

// Allocates everything the queue will need from the pool: the queue itself, max_fd keys and their
// locks. Registering a socket later only takes a key off the free list. On failure the locks made
// so far are destroyed, while the memory stays with the pool.
PJ_DEF(pj_status_t) pj_ioqueue_create(pj_pool_t *pool, pj_size_t max_fd,
                                      pj_ioqueue_t **p_ioqueue)
{
    if (!pool || !p_ioqueue || max_fd < 1 || max_fd > kMaxKeys)
        return PJ_EINVAL;

    // The zero fill matters: pj_ioqueue_set_lock reads lock and auto_delete_lock below, and finds
    // no old lock to destroy.
    pj_ioqueue_t *ioq = PJ_POOL_ZALLOC_T(pool, pj_ioqueue_t);
    if (!ioq)
        return PJ_ENOMEM;
    ioq->default_concurrency = PJ_IOQUEUE_DEFAULT_ALLOW_CONCURRENCY;
    ioq->max = (unsigned)max_fd;
    pj_list_init(&ioq->active_list);
    pj_list_init(&ioq->closing_list);
    pj_list_init(&ioq->free_list);

    pj_status_t rc = pj_mutex_create_simple(pool, nullptr, &ioq->ref_cnt_mutex);
    if (rc != PJ_SUCCESS)
        return rc;

    for (unsigned i = 0; i < ioq->max; ++i) {
        pj_ioqueue_key_t *key = PJ_POOL_ZALLOC_T(pool, pj_ioqueue_key_t);
        // Recursive, because with concurrency off the callback runs under this lock and may itself
        // send, receive or unregister on the same key.
        if (key)
            rc = pj_lock_create_recursive_mutex(pool, nullptr, &key->lock);
        else
            rc = PJ_ENOMEM;
        if (rc != PJ_SUCCESS) {
            // A key joins the free list only after its lock was created, so every key found here
            // has one to destroy.
            for (pj_ioqueue_key_t *k = ioq->free_list.next; k != &ioq->free_list; k = k->next)
                pj_lock_destroy(k->lock);
            pj_mutex_destroy(ioq->ref_cnt_mutex);
            return rc;
        }
        key->fd = PJ_INVALID_SOCKET;
        pj_list_push_back(&ioq->free_list, key);
    }

    pj_lock_t *lock;
    rc = pj_lock_create_simple_mutex(pool, "ioq%p", &lock);
    if (rc == PJ_SUCCESS)
        rc = pj_ioqueue_set_lock(ioq, lock, PJ_TRUE);
    if (rc != PJ_SUCCESS) {
        for (pj_ioqueue_key_t *k = ioq->free_list.next; k != &ioq->free_list; k = k->next)
            pj_lock_destroy(k->lock);
        pj_mutex_destroy(ioq->ref_cnt_mutex);
        return rc;
    }

    PJ_LOG(4, ("pjlib", "select() I/O Queue created (%p)", ioq));
    *p_ioqueue = ioq;
    return PJ_SUCCESS;
}

// The caller must make sure that no other thread is polling or using the queue or its keys any
// more. Sockets still registered are not closed here; that is the work of pj_ioqueue_unregister.
PJ_DEF(pj_status_t) pj_ioqueue_destroy(pj_ioqueue_t *ioq)
{
    if (!ioq)
        return PJ_EINVAL;

    pj_lock_acquire(ioq->lock);
    // The three lists together hold all preallocated keys, and each key keeps its lock from
    // creation until here, even while it is free.
    for (pj_ioqueue_key_t *list : {&ioq->active_list, &ioq->closing_list, &ioq->free_list})
        for (pj_ioqueue_key_t *k = list->next; k != list; k = k->next)
            pj_lock_destroy(k->lock);
    pj_mutex_destroy(ioq->ref_cnt_mutex);
    ioq->ref_cnt_mutex = nullptr;

    // Released before it is destroyed, since a mutex must not be destroyed while held. With
    // auto_delete_lock off, the lock is left to whoever supplied it.
    pj_lock_release(ioq->lock);
    if (ioq->auto_delete_lock && ioq->lock) {
        pj_status_t rc = pj_lock_destroy(ioq->lock);
        ioq->lock = nullptr;
        return rc;
    }
    return PJ_SUCCESS;
}

// Swaps the lock without taking the old one or the new one, so it belongs right after creation,
// before other threads use the queue. With auto_delete set, the queue destroys the lock when it is
// replaced or when the queue goes.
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

// Acts on later registrations only, as each key copies the value when it is registered. Use
// pj_ioqueue_set_concurrency for a key that exists.
PJ_DEF(pj_status_t) pj_ioqueue_set_default_concurrency(pj_ioqueue_t *ioq, pj_bool_t allow)
{
    if (!ioq)
        return PJ_EINVAL;
    ioq->default_concurrency = allow;
    return PJ_SUCCESS;
}

// The clock feeds both the send statistics and the reuse delay of closed keys. A null func returns
// the queue to pj_get_timestamp.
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

// Takes a key off the free list, resets it for the socket and puts it on the active list, all
// under the queue lock so that no poll sees it half set up. On failure *p_key is null and the
// socket remains the caller's to close.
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
    // Can be empty even though count is below max. With max 4 and four sockets, unregistering one
    // brings count to 3, yet a new socket is refused until the closed key has served its delay.
    if (pj_list_empty(&ioq->free_list)) {
        pj_lock_release(ioq->lock);
        return PJ_ETOOMANY;
    }
    pj_ioqueue_key_t *key = ioq->free_list.next;
    pj_list_erase(key);

    key->ioqueue = ioq;
    key->fd = sock;
    key->user_data = user_data;
    key->cb = *cb;
    init_list(&key->read_list);
    init_list(&key->write_list);
    init_list(&key->accept_list);
    key->connecting = 0;
    key->inside_callback = PJ_FALSE;
    key->destroy_requested = PJ_FALSE;
    pj_assert(key->ref_count == 0);
    // The registration's own reference, dropped by pj_ioqueue_unregister.
    key->ref_count = 1;
    key->closing = PJ_FALSE;
    key->allow_concurrent = ioq->default_concurrency;
    key->sets = 0;
    pj_bzero(&key->send_stat, sizeof(key->send_stat));

    int optlen = sizeof(key->fd_type);
    if (pj_sock_getsockopt(sock, pj_SOL_SOCKET(), pj_SO_TYPE(), &key->fd_type, &optlen) !=
        PJ_SUCCESS)
        key->fd_type = pj_SOCK_STREAM();

    key->grp_lock = grp_lock;
    // Keeps the group lock alive as long as the socket is registered, since the key locks through
    // it.
    if (grp_lock)
        pj_grp_lock_add_ref_dbg(grp_lock, "ioqueue", 0);

    int value = 1;
    // The whole queue depends on this: direct attempts and dispatches expect a "would block"
    // answer, and a blocking socket would hang a poller while it holds the key lock.
    if (ioctl((int)sock, FIONBIO, &value) != 0) {
        // Fetched first, before the cleanup calls below can overwrite errno.
        pj_status_t rc = pj_get_netos_error();
        if (grp_lock)
            pj_grp_lock_dec_ref_dbg(grp_lock, "ioqueue", 0);
        /* Back to the free list: a key that is in no list could not be
         * unregistered safely, so none is handed out. */
        key->ref_count = 0;
        key->fd = PJ_INVALID_SOCKET;
        key->closing = PJ_TRUE;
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

// Closes the socket and gives up the key; operations still queued end without a callback. If a
// poll holds references, the key moves to the closing list only when the last of them goes.
// Calling it from one of the key's own callbacks works, because the key lock is recursive.
PJ_DEF(pj_status_t) pj_ioqueue_unregister(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    pj_ioqueue_t *ioq = key->ioqueue;

    /* No callback of this key runs past this lock with concurrency off. */
    pj_ioqueue_lock_key(key);
    // A second call for a key already closing succeeds and does nothing, so the count and the
    // reference go down once.
    if (key->closing) {
        pj_ioqueue_unlock_key(key);
        return PJ_SUCCESS;
    }

    pj_lock_acquire(ioq->lock);
    if (ioq->count > 0)
        --ioq->count;
    else
        PJ_LOG(1, (THIS_FILE, "Bad ioqueue count in key unregistration!"));
    if (key->fd != PJ_INVALID_SOCKET) {
        // Done under the queue lock together with the close, so a poll building its list sees
        // either a watched open socket or an invalid one, never a closed descriptor.
        sets_remove(ioq, key, SET_READ | SET_WRITE | SET_EXCEPT);
        PJ_LOG(4, (THIS_FILE,
                   "pj_ioqueue_unregister: removed socket %ld for key %p remaining count %d",
                   (long)key->fd, key, (int)ioq->count));
        pj_sock_close(key->fd);
        // A poll that copied the old descriptor compares it with this field afterwards and so
        // drops the stale result.
        key->fd = PJ_INVALID_SOCKET;
    }
    key->cb.on_accept_complete = nullptr;
    key->cb.on_connect_complete = nullptr;
    key->cb.on_read_complete = nullptr;
    key->cb.on_write_complete = nullptr;
    /* Released before the reference goes: decrement_counter takes it. */
    pj_lock_release(ioq->lock);

    // Must precede decrement_counter, which asserts it when the last reference goes.
    key->closing = PJ_TRUE;
    decrement_counter(key);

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

// Read just before each callback. When true, the key is unlocked first and several pollers may run
// callbacks of this key at once; when false, the callback runs under the key lock and they take
// turns.
PJ_DEF(pj_status_t) pj_ioqueue_set_concurrency(pj_ioqueue_key_t *key, pj_bool_t allow)
{
    if (!key)
        return PJ_EINVAL;
    key->allow_concurrent = allow;
    return PJ_SUCCESS;
}

// This function, pj_ioqueue_trylock_key and pj_ioqueue_unlock_key must pick the same lock, so
// grp_lock may not change while the key is locked.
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

// Needed before the first use of an operation key: zeroed, its op reads as PJ_IOQUEUE_OP_NONE,
// whereas leftover memory could look like a pending operation.
PJ_DEF(void) pj_ioqueue_op_key_init(pj_ioqueue_op_key_t *op_key, pj_size_t size)
{
    if (op_key)
        pj_bzero(op_key, size);
}

PJ_DEF(pj_bool_t) pj_ioqueue_is_pending(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key)
{
    PJ_UNUSED_ARG(key);
    // The record alone tells, as op is set when an operation is queued and reset when it
    // completes.
    return op_key && op_of(op_key)->op != PJ_IOQUEUE_OP_NONE;
}

// Completes a queued operation by hand: takes it off its list and calls the matching callback with
// the caller's result, without touching the socket.
PJ_DEF(pj_status_t) pj_ioqueue_post_completion(pj_ioqueue_key_t *key,
                                               pj_ioqueue_op_key_t *op_key,
                                               pj_ssize_t bytes_status)
{
    if (!key || !op_key)
        return PJ_EINVAL;
    ioq_op *target = op_of(op_key);

    pj_ioqueue_lock_key(key);
    // Searched by address, since the operation may have completed already or belong to another
    // key; only one found on this key's lists may be unlinked.
    for (ioq_op *list : {&key->read_list, &key->write_list, &key->accept_list}) {
        for (ioq_op *op = list->next; op != list; op = op->next) {
            if (op != target)
                continue;
            pj_list_erase(op);
            op->op = PJ_IOQUEUE_OP_NONE;
            // Clears the set bit only when nothing else needs it. Reads and accepts share the read
            // bit, and a connect in progress needs the write bit even with no write queued.
            if (list == &key->read_list && list_empty(list) && list_empty(&key->accept_list))
                ioqueue_remove_from_set(key->ioqueue, key, READABLE_EVENT);
            else if (list == &key->accept_list && list_empty(list) &&
                     list_empty(&key->read_list))
                ioqueue_remove_from_set(key->ioqueue, key, READABLE_EVENT);
            else if (list == &key->write_list && list_empty(list) && !key->connecting)
                ioqueue_remove_from_set(key->ioqueue, key, WRITEABLE_EVENT);
            // Unlocked before the callback whatever allow_concurrent says, unlike in the dispatch
            // functions.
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

    if (key->connecting) {
        key->connecting = 0;
        ioqueue_remove_from_set(key->ioqueue, key, WRITEABLE_EVENT);
        ioqueue_remove_from_set(key->ioqueue, key, EXCEPTION_EVENT);
    }
    pj_ioqueue_unlock_key(key);
    return PJ_EINVALIDOP;
}

PJ_DEF(pj_status_t) pj_ioqueue_clear_key(pj_ioqueue_key_t *key)
{
    if (!key)
        return PJ_EINVAL;
    pj_ioqueue_lock_key(key);
    init_list(&key->read_list);
    init_list(&key->write_list);
    init_list(&key->accept_list);
    key->connecting = 0;
    // The set bits need the queue lock on top of the key lock, taken in that order as elsewhere.
    pj_lock_acquire(key->ioqueue->lock);
    sets_remove(key->ioqueue, key, SET_READ | SET_WRITE | SET_EXCEPT);
    pj_lock_release(key->ioqueue->lock);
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

// Tries to accept at once and returns PJ_SUCCESS without a callback when a connection was waiting.
// Otherwise the output pointers are recorded and must stay valid until on_accept_complete has run.
PJ_DEF(pj_status_t) pj_ioqueue_accept(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op_key,
                                      pj_sock_t *new_sock, pj_sockaddr_t *local,
                                      pj_sockaddr_t *remote, int *addrlen)
{
    if (!key || !op_key || !new_sock)
        return PJ_EINVAL;
    if (key->closing)
        return PJ_ECANCELLED;
    ioq_op *a = op_of(op_key);
    if (a->op != PJ_IOQUEUE_OP_NONE)
        return PJ_EPENDING;

    // With accepts already queued, a new one goes behind them instead of taking the next
    // connection ahead of its turn.
    if (list_empty(&key->accept_list)) {
        pj_status_t rc = pj_sock_accept(key->fd, new_sock, remote, addrlen);
        if (rc == PJ_SUCCESS) {
            if (local && addrlen) {
                rc = pj_sock_getsockname(*new_sock, local, addrlen);
                if (rc != PJ_SUCCESS) {
                    // The caller gets an error and no socket, so the accepted connection has to be
                    // closed here or its descriptor would leak.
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
    return queue_op(key, &key->accept_list, a, READABLE_EVENT);
}

// PJ_SUCCESS means connected at once, with no callback to follow. PJ_EPENDING means that the
// result will come through on_connect_complete.
PJ_DEF(pj_status_t) pj_ioqueue_connect(pj_ioqueue_key_t *key, const pj_sockaddr_t *addr,
                                       int addrlen)
{
    if (!key || !addr || !addrlen)
        return PJ_EINVAL;
    if (key->closing)
        return PJ_ECANCELLED;
    if (key->connecting)
        return PJ_EPENDING;

    pj_status_t rc = pj_sock_connect(key->fd, addr, addrlen);
    if (rc == PJ_SUCCESS)
        return PJ_SUCCESS;
    if (rc != kConnectInProgress)
        return rc;

    pj_ioqueue_lock_key(key);
    if (key->closing) {
        pj_ioqueue_unlock_key(key);
        return PJ_ECANCELLED;
    }
    key->connecting = 1;
    pj_lock_acquire(key->ioqueue->lock);
    // A connect that finishes makes the socket writable, and one that fails may show as an error;
    // joining both sets catches either. dispatch_connect_result leaves them again.
    sets_add(key->ioqueue, key, SET_WRITE | SET_EXCEPT);
    pj_lock_release(key->ioqueue->lock);
    pj_ioqueue_unlock_key(key);
    return PJ_EPENDING;
}

// Copies the counters under the key lock, so they belong together, and works out on the spot how
// long the write at the head has been waiting. Queued at 100 ms and asked at 130 ms, it reports
// 30.
PJ_DEF(pj_status_t) pj_ioqueue_get_send_stat(pj_ioqueue_key_t *key, pj_ioqueue_send_stat *stat)
{
    if (!key || !stat)
        return PJ_EINVAL;
    pj_ioqueue_lock_key(key);
    *stat = key->send_stat;
    stat->cur_time_in_msec_async_write_waiting_in_queue = 0;
    if (!list_empty(&key->write_list)) {
        const ioq_op *first = key->write_list.next;
        // A plain send at the head carries no stamp, so the waiting time stays 0.
        if (first->queue_stamp.u64 != 0)
            stat->cur_time_in_msec_async_write_waiting_in_queue =
                msec_between(first->queue_stamp, now_stamp(key->ioqueue));
    }
    pj_ioqueue_unlock_key(key);
    return PJ_SUCCESS;
}

/* ---- polling ------------------------------------------------------------- */

PJ_DEF(int) pj_ioqueue_poll(pj_ioqueue_t *ioq, const pj_time_val *timeout)
{
    if (!ioq)
        return -PJ_EINVAL;

    // The poll works in four steps: copy the watched sockets under the queue lock, wait without
    // it, match the results to keys under it again while taking references, then dispatch without
    // it. It returns the number of events processed, or a negative status.
    struct pollfd pfd[kMaxKeys];
    pj_ioqueue_key_t *pkey[kMaxKeys];
    int n = 0;

    pj_lock_acquire(ioq->lock);
    // With nothing to watch, it only sleeps for the timeout, so that a polling loop does not spin.
    // A null timeout returns at once here, unlike below.
    if (ioq->set_count[0] == 0 && ioq->set_count[1] == 0 && ioq->set_count[2] == 0) {
        scan_closing_keys(ioq);
        pj_lock_release(ioq->lock);
        if (timeout && PJ_TIME_VAL_MSEC(*timeout) > 0)
            pj_thread_sleep((unsigned)PJ_TIME_VAL_MSEC(*timeout));
        return 0;
    }
    for (pj_ioqueue_key_t *h = ioq->active_list.next; h != &ioq->active_list && n < (int)kMaxKeys;
         h = h->next) {
        // Idle keys are left out, because poll(2) would report a hang-up on them again and again
        // with no operation to receive it.
        if (h->fd == PJ_INVALID_SOCKET || h->sets == 0)
            continue;
        pfd[n].fd = (int)h->fd;
        /* Errors and hang-ups are reported whatever is asked; the exception
         * set (a connect in progress) needs nothing more. */
        pfd[n].events = (short)(((h->sets & SET_READ) ? POLLIN : 0) |
                                ((h->sets & SET_WRITE) ? POLLOUT : 0));
        pfd[n].revents = 0;
        // Kept at the same index as its pollfd, which is how results find their key again.
        pkey[n] = h;
        ++n;
    }
    ioq->nfds = n;
    // Not held during the wait, so other threads can queue operations and unregister keys
    // meanwhile. What they add is not in this copy and is first seen by the next poll.
    pj_lock_release(ioq->lock);

    // For poll(2), -1 waits without limit, which is what a null timeout means. A negative timeout
    // becomes 0, so it cannot turn into an endless wait by accident.
    int wait_ms = -1;
    if (timeout) {
        long ms = PJ_TIME_VAL_MSEC(*timeout);
        wait_ms = ms < 0 ? 0 : (int)ms;
    }
    int count = poll(pfd, (nfds_t)n, wait_ms);
    if (count == 0)
        return 0;
    // An interrupted wait ends up here too, so a signal can make the poll return a negative
    // status.
    if (count < 0)
        return -PJ_STATUS_FROM_OS(errno);

    struct event
    {
        pj_ioqueue_key_t *key;
        event_type type;
    } ev[kMaxEvents];
    int ev_cnt = 0;
    // Any of these wakes a queued operation as if the socket were ready; the socket call made in
    // the dispatch then brings out the actual error.
    const short kAnyError = POLLERR | POLLHUP | POLLNVAL;

    pj_lock_acquire(ioq->lock);
    /* A key is skipped when it went or changed its socket since the copy. */
    auto still_watched = [&](int i) {
        pj_ioqueue_key_t *h = pkey[i];
        // An unregistered key has an invalid fd by now, so it no longer matches the copied
        // descriptor.
        return pfd[i].revents != 0 && h->fd == (pj_sock_t)pfd[i].fd && !h->closing;
    };
    /* Pass 1, as select() would: one write, one read and one exception event
     * per key, writes first to handle piggy-backed data. */
    for (int i = 0; i < n && ev_cnt < kMaxEvents; ++i) {
        if (!still_watched(i))
            continue;
        pj_ioqueue_key_t *h = pkey[i];
        const short re = pfd[i].revents;
        // A connecting key gets an exception event or a write event, never both, so one connect is
        // not reported twice by this pass.
        if (h->connecting && (re & POLLERR)) {
            increment_counter(h);
            ev[ev_cnt++] = {h, EXCEPTION_EVENT};
        } else if ((h->connecting || !list_empty(&h->write_list)) &&
                   (re & (POLLOUT | kAnyError))) {
            // The reference keeps the key off the closing list, and so from being reused, until
            // its event has been dealt with in the last loop.
            increment_counter(h);
            ev[ev_cnt++] = {h, WRITEABLE_EVENT};
        }
        if ((!list_empty(&h->read_list) || !list_empty(&h->accept_list)) &&
            (re & (POLLIN | kAnyError)) && ev_cnt < kMaxEvents) {
            increment_counter(h);
            ev[ev_cnt++] = {h, READABLE_EVENT};
        }
    }
    /* Pass 2: room left goes to further queued datagrams of writable keys,
     * so that a burst of queued sends drains in one poll. */
    for (int i = 0; i < n && ev_cnt < kMaxEvents; ++i) {
        if (!still_watched(i))
            continue;
        pj_ioqueue_key_t *h = pkey[i];
        if (h->connecting || h->fd_type != pj_SOCK_DGRAM() || !(pfd[i].revents & POLLOUT))
            continue;
        const ioq_op *w = h->write_list.next;
        if (w == &h->write_list)
            continue;
        // Starts at the second write because pass 1 already made an event for the first. Five
        // queued datagrams thus get one event there and up to four here, and each dispatch sends
        // one.
        for (w = w->next; w != &h->write_list && ev_cnt < kMaxEvents; w = w->next) {
            increment_counter(h);
            ev[ev_cnt++] = {h, WRITEABLE_EVENT};
        }
    }
    // A second kind of reference: the dispatch locks the key through its group lock, which must
    // outlive an unregister by another thread in between.
    for (int i = 0; i < ev_cnt; ++i)
        if (ev[i].key->grp_lock)
            pj_grp_lock_add_ref_dbg(ev[i].key->grp_lock, "ioqueue", 0);
    pj_lock_release(ioq->lock);

    int processed = 0;
    for (int i = 0; i < ev_cnt; ++i) {
        pj_ioqueue_key_t *h = ev[i].key;
        // Past the limit events are no longer dispatched, but the loop goes on, because each
        // collected event still holds references to give back. The sockets left out are reported
        // again by the next poll.
        if (processed < PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL) {
            bool done = false;
            switch (ev[i].type) {
            case READABLE_EVENT:
                done = dispatch_read_event(ioq, h);
                break;
            case WRITEABLE_EVENT:
                done = dispatch_write_event(ioq, h);
                break;
            case EXCEPTION_EVENT:
                done = dispatch_exception_event(ioq, h);
                break;
            }
            // Events that turned out stale, or whose key was locked by another thread, are not
            // counted.
            processed += done ? 1 : 0;
        }
        /* The key (and its group lock) may go with this reference. */
        pj_grp_lock_t *grp_lock = h->grp_lock;
        // Takes the queue lock, so it runs after the dispatch has released the key. It can put the
        // key on the closing list, if it was unregistered meanwhile.
        decrement_counter(h);
        if (grp_lock)
            pj_grp_lock_dec_ref_dbg(grp_lock, "ioqueue", 0);
    }
    return processed;
}
