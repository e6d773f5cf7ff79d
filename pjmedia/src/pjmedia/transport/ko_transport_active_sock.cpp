/*
 * Carries media packets for a caller over either a single UDP socket or a fixed table of TCP
 * connections looked up by destination, both built on PJLIB active sockets. A TCP send finds its
 * connection under the list mutex, then takes that connection's group lock to frame the packet
 * into a ring slot and write it, or to queue it while the connect is still running. Received TCP
 * bytes are cut back into frames by ko_transport_active_sock_feed_tcp and handed to the user's
 * receive callback, while UDP datagrams go straight through. A lost TCP connection stays closed
 * until a later send reopens it, within the configured retry limits. Close sets one atomic flag
 * that the socket callbacks check, then closes the sockets under their own locks.
 */
#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pjmedia/transport/ko_tls_record.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <ko_os.h>
#include <pj/activesock_stat.h>
#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/sock_qos.h>
#include <pj/string.h>

#include <pjmedia/transport/ko_tp_random.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

const char *const kSender = "ko_asock";

void logf(int level, const char *fmt, ...)
{
    // Tested before va_start, so a message above the current level costs no argument handling.
    if (level > pj_log_get_level())
        return;
    va_list ap;
    va_start(ap, fmt);
    pj_log(kSender, level, fmt, ap);
    va_end(ap);
}

/* The operation keys of one buffer. The ioqueue keeps a pointer to the
 * data while a write is pending and one key holds one write, so a buffer is
 * reused only once pending is back to 0. A buffer is written with `first`;
 * when that write pends or goes out only partly, the rest of the buffer
 * follows in one queued write with `rest`, so two keys always suffice. */
struct write_ops
{
    pj_ioqueue_op_key_t first;
    pj_ioqueue_op_key_t rest;
    // Writes of this buffer that the ioqueue still holds, from 0 to 2. write_locked raises it,
    // tcp_on_data_sent lowers it, and close_socket_locked sets it back to 0.
    unsigned pending;
};

/* One queued or sending frame. */
struct tx_slot
{
    pj_uint8_t data[KO_ASOCK_SLOT_LEN];
    // Header plus payload, which is the number of bytes that go on the wire.
    pj_uint64_t len;
    write_ops ops;
};

void write_ops_init(write_ops *w)
{
    pj_ioqueue_op_key_init(&w->first, sizeof(w->first));
    pj_ioqueue_op_key_init(&w->rest, sizeof(w->rest));
    // The completion callback receives just the key, so both keys point back to the counter they
    // share. This is set after the init calls, which may write the whole key.
    w->first.user_data = w;
    w->rest.user_data = w;
    w->pending = 0;
}

} // namespace

// One TCP connection to one destination. It outlives its sockets: a reconnect replaces asock but
// keeps the frame queue, the retry history and the statistics. Apart from in_use and dst, its
// changing state belongs to the connection's lock.
struct ko_conn_data
{
    ko_transport_active_sock *owner;
    unsigned index;
    pj_activesock_t *asock;
    pj_sock_t sock;
    pj_sockaddr dst;                /* with in_use, under the owner's list mutex */
    /* The connection's lock, outside the engine order: the group lock of
     * every socket it opens, so the I/O queue runs this connection's
     * callbacks under it (the stock active socket's own rule) and a close
     * from a sending thread is ordered with them. Taken by senders around
     * the connection's state and socket calls; no engine lock is taken
     * under it except by the user's callbacks, which must not wait for a
     * lock a sending thread may hold while it sends. */
    pj_grp_lock_t *lock;
    pj_pool_t *pool;                /* its sockets and their read buffers, under lock */
    // Attempts currently counted against the retry limit, from 0 up to
    // num_max_tcp_connection_retries. Once the limit is reached, a new attempt takes the place of
    // the oldest one, so the count stays there.
    pj_int32_t attempts;
    int in_use;
    // Set from the opening of a socket until its connect callback has done its work. While it is
    // set, send_tcp queues packets and does not write them.
    int connecting;
    // Ring of attempt start times with one entry per permitted retry; attempt_next is the entry
    // written next.
    pj_uint64_t *attempt_times;
    unsigned attempt_next;
    // Ring of frames waiting to be sent. Equal head and tail mean empty, and the slot before head
    // is kept free so that full and empty differ: a size of 4 holds 3 frames.
    unsigned head, tail, size;
    tx_slot *slots;
    pj_uint32_t completed;
    // Tells whether last_attempt_ms holds a real time, since 0 is a possible clock reading.
    int has_attempt;
    pj_uint64_t last_attempt_ms;
    pj_uint64_t total_connect_ms;
    pj_status_t last_error;
    ko_xor_state xor_state;         /* own keystream: connections send from many threads */
    // The ClientHello and ChangeCipherSpec are kept here and not on the stack, because a pending
    // write still reads from the buffer after the function has returned.
    pj_uint8_t hello[KO_ASOCK_CLIENT_HELLO_BUF_LEN];
    write_ops hello_ops;
    pj_uint8_t ccs[KO_TLS_CHANGE_CIPHER_SPEC_LEN];
    write_ops ccs_ops;
    /* The bytes handed up start on a 4-byte boundary. */
    alignas(4) pj_uint8_t aligned[KO_ASOCK_SLOT_LEN];
};

// The transport object, in the caller's pool. One kind is fixed at creation, so either the UDP
// fields or the TCP fields are in use; cfg and env are copies of what the caller passed.
struct ko_transport_active_sock
{
    pj_int32_t kind;
    pj_pool_t *pool;
    pj_ioqueue_t *ioqueue;
    pj_sockaddr addr;
    ko_transport_active_sock_cb user_cb;
    pj_activesock_cb asock_cb;
    void *user_data;
    // Goes from 0 to 1 once and is not set back. It is atomic because senders and callbacks read
    // it without holding a common lock.
    std::atomic<int> closed;
    unsigned read_flags;
    /* UDP */
    pj_activesock_t *asock;
    pj_sock_t sock;
    /* The socket's group lock: its callbacks run under it and close takes
     * it, so a close is ordered with them. */
    pj_grp_lock_t *udp_lock;
    // Set when the caller supplied the socket handle. The address query then returns the caller's
    // address and does not ask the system.
    int adopted;
    // Atomic because UDP sends update them without taking a lock.
    std::atomic<pj_uint32_t> num_send_os_error;
    std::atomic<pj_int32_t> last_send_os_error;
    /* TCP; the list mutex is a leaf lock: it guards only the in-use flags
     * and destinations while a sender looks for its connection. */
    pj_mutex_t *list_mutex;
    ko_conn_data conns[KO_ASOCK_MAX_TCP_CONNECTIONS];
    voip_asock_cfg_t cfg;
    ko_transport_active_sock_env env;
};

namespace {

// Milliseconds counted from a zero timestamp. The value is no wall-clock time; the code here uses
// the difference between two readings.
pj_uint64_t monotonic_ms()
{
    pj_timestamp zero, now;
    zero.u64 = 0;
    pj_get_timestamp(&now);
    return pj_elapsed_msec64(&zero, &now);
}

// A clock supplied in env takes precedence, and the retry limits and connect times then follow
// that clock.
pj_uint64_t now_ms(const ko_transport_active_sock *o)
{
    return o->env.now_ms ? o->env.now_ms(o->env.clock_user) : monotonic_ms();
}

// Has the signature that the TLS and XOR builders expect for a random source, with the transport
// object passed as the user pointer.
pj_status_t random_bytes(void *buf, pj_size_t len, void *user)
{
    auto *o = static_cast<ko_transport_active_sock *>(user);
    return ko_tp_random_bytes(o->env.get_random_bytes, o->env.random_user, buf, len);
}

// Builds the number from four bytes, highest first: 01 02 03 04 gives 0x01020304. A failing random
// source gives 0, which makes create_udp pick the lowest port of its range.
pj_uint32_t random_u32(ko_transport_active_sock *o)
{
    pj_uint8_t b[4] = {0, 0, 0, 0};
    if (random_bytes(b, sizeof(b), o) != PJ_SUCCESS)
        return 0;
    return (pj_uint32_t)b[0] << 24 | (pj_uint32_t)b[1] << 16 | (pj_uint32_t)b[2] << 8 | b[3];
}

// check_tcp_cfg refuses a configuration with both TLS and XOR enabled, so the order in which the
// two are tested does not change the result.
bool is_tls(const ko_transport_active_sock *o)
{
    return o->cfg.enable_tls_connection != 0;
}

bool is_xor(const ko_transport_active_sock *o)
{
    return o->cfg.tcp_xor_params.enabled != 0;
}

/* Header bytes in front of a packet framed next on conn. */
pj_size_t frame_header_len(const ko_conn_data *c)
{
    const ko_transport_active_sock *o = c->owner;
    if (is_tls(o))
        return KO_TLS_RECORD_HEADER_LEN;
    // The prefix length depends on the present keystream state. It must therefore be asked before
    // ko_xor_scramble is given that state to work on, and under the connection's lock.
    if (is_xor(o))
        return ko_xor_prefix_len(&o->cfg.tcp_xor_params, c->xor_state.x) + 2;
    return 2;
}

/* Frames len bytes into slot s. PJ_EINVAL when the frame exceeds a slot. */
pj_status_t frame_into(ko_conn_data *c, tx_slot *s, const void *data, pj_size_t len)
{
    ko_transport_active_sock *o = c->owner;
    const pj_size_t hdr = frame_header_len(c);
    // len is tested alone first, so that hdr + len cannot wrap round for a huge len.
    if (len > KO_ASOCK_SLOT_LEN || hdr + len > KO_ASOCK_SLOT_LEN)
        return PJ_EINVAL;
    pj_size_t written = 0;
    if (is_tls(o)) {
        pj_status_t st = ko_tls_build_app_data_header(s->data, sizeof(s->data), len, &written);
        if (st != PJ_SUCCESS)
            return PJ_EINVAL;
    } else {
        // The length goes out high byte first: a payload of 300 bytes is sent as 01 2C.
        s->data[0] = (pj_uint8_t)(len >> 8);
        s->data[1] = (pj_uint8_t)len;
        written = 2;
        if (is_xor(o)) {
            // Works in place on the two length bytes and sets written to the new header size,
            // prefix included. The payload is not scrambled; it is copied as it is behind the
            // header.
            pj_status_t st = ko_xor_scramble(&c->xor_state.x, s->data, sizeof(s->data), 2,
                                             &o->cfg.tcp_xor_params, &written);
            if (st != PJ_SUCCESS)
                return PJ_EINVAL;
        }
    }
    // The space check above relied on hdr. A header of another size would make that check
    // worthless, so nothing is copied in that case.
    if (written != hdr)
        return PJ_EBUG;
    // An empty packet may come with a null data pointer, which memcpy must not be given.
    if (len)
        std::memcpy(s->data + written, data, len);
    s->len = written + len;
    return PJ_SUCCESS;
}

/* ko_conn_data_enqueue: refused silently when full or too long. */
void conn_enqueue(ko_conn_data *c, const void *data, pj_size_t len)
{
    // With 4 slots, head 0 and tail 3, next is 0 and equals head: the ring is full with 3 frames
    // in it.
    const unsigned next = (c->tail + 1) % c->size;
    if (next == c->head)
        return;
    tx_slot *s = &c->slots[c->tail];
    // A slot can be outside the queue and still be in use, because flush_locked moves head past a
    // frame whose write is pending. Framing into it would change bytes the ioqueue has yet to
    // send.
    if (s->ops.pending)
        return;
    if (frame_into(c, s, data, len) != PJ_SUCCESS)
        return;
    // Moved last, so a packet that could not be framed leaves the queue as it was.
    c->tail = next;
}

void conn_lock(ko_conn_data *c)
{
    pj_grp_lock_acquire(c->lock);
}

void conn_unlock(ko_conn_data *c)
{
    pj_grp_lock_release(c->lock);
}

// Ends the current socket but leaves head and tail alone, so frames still queued go out on the
// next connection. Setting asock to null is also what makes later callbacks of the old socket fail
// their comparison and do nothing.
void close_socket_locked(ko_conn_data *c)
{
    if (c->asock) {
        pj_activesock_close(c->asock);
        c->asock = nullptr;
        c->sock = PJ_INVALID_SOCKET;
    }
    /* Writes of a closed socket never complete. */
    for (unsigned i = 0; i < c->size; ++i)
        c->slots[i].ops.pending = 0;
    c->hello_ops.pending = 0;
    c->ccs_ops.pending = 0;
    c->connecting = 0;
}

void log_status(int level, const char *fmt, pj_status_t st)
{
    logf(level, fmt, st);
}

} // namespace

static pj_bool_t tcp_on_data_read(pj_activesock_t *asock, void *data, pj_size_t size,
                                  pj_status_t status, pj_size_t *remainder);
static pj_bool_t tcp_on_data_sent(pj_activesock_t *asock, pj_ioqueue_op_key_t *key,
                                  pj_ssize_t sent);
static pj_bool_t tcp_on_connect_complete(pj_activesock_t *asock, pj_status_t status);
static pj_bool_t udp_on_data_recvfrom(pj_activesock_t *asock, void *data, pj_size_t size,
                                      const pj_sockaddr_t *src, int src_len, pj_status_t status);
static pj_bool_t udp_on_data_sent(pj_activesock_t *asock, pj_ioqueue_op_key_t *key,
                                  pj_ssize_t sent);

/* ko_create_active_sock_connection_with_qos_and_type */
static pj_status_t open_socket(ko_transport_active_sock *o, int type, const pj_sockaddr *bind,
                               pj_sock_t handle, void *cb_user, pj_pool_t *pool,
                               pj_grp_lock_t *lock, pj_activesock_t **out_asock,
                               pj_sock_t *out_sock)
{
    pj_sock_t s = handle;
    // A socket opened here is closed again when a later step fails; a handle passed in stays with
    // the caller if the active socket cannot be created.
    const bool own = handle == PJ_INVALID_SOCKET;
    pj_status_t st;
    if (own) {
        st = pj_sock_socket(o->addr.addr.sa_family, type, 0, &s);
        if (st != PJ_SUCCESS) {
            log_status(1, "pj_sock_socket failed: status = %d", st);
            return st;
        }
        if (bind) {
            st = pj_sock_bind(s, bind, pj_sockaddr_get_len(bind));
            if (st != PJ_SUCCESS) {
                log_status(1, "pj_sock_bind failed: status = %d", st);
                pj_sock_close(s);
                return st;
            }
        }
    } else {
        o->adopted = 1;
        logf(4, "alt_sock_fd = %ld", (long)handle);
    }
    pj_activesock_cfg acfg;
    pj_activesock_cfg_default(&acfg);
    // Makes the I/O queue run this socket's callbacks under the given lock and hold a reference to
    // the lock while the socket is registered.
    acfg.grp_lock = lock;
    if (type != pj_SOCK_STREAM() && o->cfg.allow_concurrent_asock_ioqueue_key) {
        /* The stock socket forces concurrency off while it completes
         * partial writes; datagrams have none. */
        acfg.whole_data = PJ_FALSE;
        acfg.concurrency = 1;
    }
    pj_activesock_t *a = nullptr;
    st = pj_activesock_create(pool, s, type, &acfg, o->ioqueue, &o->asock_cb, cb_user, &a);
    if (st != PJ_SUCCESS) {
        ko_os_set_last_error(600);
        if (own)
            pj_sock_close(s);
        log_status(1, "pj_activesock_create failed: status = %d", st);
        return st;
    }
    // Quality of service and TCP_NODELAY improve delivery but are not needed for it, so a failure
    // is logged and the socket is still used.
    pj_status_t q = pj_sock_set_qos_type(s, PJ_QOS_TYPE_VOICE);
    if (q != PJ_SUCCESS)
        log_status(2, "Warning: qos setting failed: status = %d", q);
    if (type == pj_SOCK_STREAM()) {
        int one = 1;
        // Turns off Nagle's algorithm, which would hold back small media packets while earlier
        // data is unacknowledged.
        q = pj_sock_setsockopt(s, pj_SOL_TCP(), pj_TCP_NODELAY(), &one, sizeof(one));
        if (q != PJ_SUCCESS)
            log_status(2, "Warning: TCP_NODELAY setting failed: status = %d", q);
    }
    *out_asock = a;
    *out_sock = s;
    return PJ_SUCCESS;
}

/* ko_conn_data_connect, under the connection's lock. */
static pj_status_t conn_connect_locked(ko_conn_data *c, const void *pkt, pj_size_t len)
{
    ko_transport_active_sock *o = c->owner;
    // Queued before the retry limits are looked at, so the packet stays in the ring for a later
    // connection even when this attempt is put off with PJ_EIGNORED.
    if (pkt)
        conn_enqueue(c, pkt, len);
    if (c->asock) {
        char txt[PJ_INET6_ADDRSTRLEN + 10];
        logf(4, "reset TCP connection to addr %s", pj_sockaddr_print(&c->dst, txt, sizeof(txt), 3));
    }
    // Comes before the limits as well: a call that is put off still leaves the connection closed,
    // and the next send sees a null asock and tries again.
    close_socket_locked(c);

    const pj_uint64_t now = now_ms(o);
    // Smallest gap between two attempts. With an interval of 1000 and the last attempt at 5000, a
    // call at 5600 is put off and one at 6000 goes ahead.
    if (c->has_attempt && now - c->last_attempt_ms < o->cfg.tcp_reconnect_interval_in_msec)
        return PJ_EIGNORED;
    const unsigned ring = o->cfg.num_max_tcp_connection_retries;
    // At most ring attempts may start within one reset window. With a limit of 3, a window of
    // 60000 and attempts at 0, 5000 and 10000, a call at 50000 is put off; at 60000 the one from 0
    // has aged out and is replaced.
    if ((pj_uint32_t)c->attempts >= ring) {
        // Steps back from the next entry by the number counted. With a full ring that is
        // attempt_next itself: ring 3, attempts 3 and attempt_next 1 give (1 + 3 - 3) % 3 = 1.
        const unsigned oldest = (c->attempt_next + ring - (unsigned)c->attempts) % ring;
        if (now - c->attempt_times[oldest] < o->cfg.tcp_reconnect_reset_window_in_msec)
            return PJ_EIGNORED;
        --c->attempts;
    }
    // Recorded before the socket is opened, so an attempt that fails at once counts against the
    // limits too.
    c->attempt_times[c->attempt_next] = now;
    c->attempt_next = (c->attempt_next + 1) % ring;
    ++c->attempts;
    c->has_attempt = 1;
    c->last_attempt_ms = now;

    pj_activesock_t *a = nullptr;
    pj_sock_t s = PJ_INVALID_SOCKET;
    pj_status_t st =
        open_socket(o, pj_SOCK_STREAM(), nullptr, PJ_INVALID_SOCKET, c, c->pool, c->lock, &a, &s);
    if (st != PJ_SUCCESS) {
        log_status(1, "ko_create_active_sock_connection_with_qos_and_type failed: status = %d", st);
        // Kept for send_tcp's log line and for the statistics; a later success does not clear it.
        c->last_error = st;
        return st;
    }
    c->asock = a;
    c->sock = s;
    c->connecting = 1;
    st = pj_activesock_start_connect(a, c->pool, &c->dst, pj_sockaddr_get_len(&c->dst));
    // PJ_EPENDING is the normal answer here: tcp_on_connect_complete carries on from this point.
    if (st == PJ_SUCCESS || st == PJ_EPENDING)
        return PJ_SUCCESS;
    log_status(1, "ko_transport_active_sock connect failed: status = %d", st);
    c->last_error = st;
    close_socket_locked(c);
    return st;
}

/* Writes len bytes of buf, in random segments when asked for: each
 * segment goes out at once until one pends or goes out partly; the rest of
 * the buffer then follows in one queued write behind it. 0, PJ_EPENDING or
 * the failing status. Under the connection's lock, which keeps the
 * segments of one frame from interleaving with another sender's. */
static pj_status_t write_locked(ko_conn_data *c, write_ops *w, const pj_uint8_t *buf,
                                pj_size_t len, bool segmented)
{
    ko_transport_active_sock *o = c->owner;
    if (!c->asock)
        return PJ_EINVALIDOP;
    // One of the two keys is still held by the ioqueue, and using it for a second write would
    // corrupt the first.
    if (w->pending)
        return PJ_EBUSY;
    // off is the count of bytes already sent or handed to the ioqueue. For 1000 bytes in segments
    // of 400, a full first segment and 150 bytes of the second give off 550, and the remaining 450
    // go out in one queued write.
    pj_size_t off = 0;
    while (off < len) {
        pj_size_t n = len - off;
        if (segmented)
            ko_tls_segment_len(n, o->cfg.tcp_segment_min_send_size,
                               o->cfg.tcp_segment_max_send_size, random_u32(o), &n);
        pj_ssize_t sz = (pj_ssize_t)n;
        pj_status_t st = pj_activesock_send(c->asock, &w->first, buf + off, &sz, 0);
        if (st == PJ_EPENDING) {
            ++w->pending;
            // The ioqueue now has the whole segment and will finish it, so the rest of the buffer
            // starts behind it.
            off += n;
        } else if (st == PJ_SUCCESS && sz >= 0 && (pj_size_t)sz <= n) {
            off += (pj_size_t)sz;
            // The segment went out completely, so its key is free and serves the next one.
            if ((pj_size_t)sz == n)
                continue;
        } else {
            return st == PJ_SUCCESS ? PJ_EBUG : st;
        }
        if (off < len) {
            sz = (pj_ssize_t)(len - off);
            // Forced to be queued, so it cannot overtake the write just made. It must use the
            // second key, because the first may still be pending.
            st = pj_activesock_send(c->asock, &w->rest, buf + off, &sz, PJ_IOQUEUE_ALWAYS_ASYNC);
            if (st != PJ_EPENDING && st != PJ_SUCCESS)
                return st;
            // Counted just when a completion callback will follow; otherwise the buffer would stay
            // marked as busy.
            if (st == PJ_EPENDING)
                ++w->pending;
        }
        return PJ_EPENDING;
    }
    return PJ_SUCCESS;
}

/* flush_all_queued_data, under the connection's lock. */
static void flush_locked(ko_conn_data *c)
{
    // Sends frames oldest first and unsegmented. A failed write leaves head on its frame, so a
    // later flush starts with that frame again.
    while (c->asock && c->head != c->tail) {
        tx_slot *s = &c->slots[c->head];
        pj_status_t st = write_locked(c, &s->ops, s->data, (pj_size_t)s->len, false);
        if (st != PJ_SUCCESS && st != PJ_EPENDING) {
            log_status(1, "flush_all_queued_data bad: connection: status = %d", st);
            return;
        }
        // A pending frame leaves the queue as well; its ops.pending keeps conn_enqueue and
        // send_tcp from reusing the slot until the write is done.
        c->head = (c->head + 1) % c->size;
    }
}

/* The user's callbacks once the object is closed: none. */
static const ko_transport_active_sock_cb *user_cb(ko_transport_active_sock *o)
{
    // Read again for each callback, so a close takes effect between two frames of the same read.
    return o->closed.load(std::memory_order_acquire) ? nullptr : &o->user_cb;
}

static void call_connect_complete(ko_conn_data *c)
{
    const ko_transport_active_sock_cb *cb = user_cb(c->owner);
    if (cb && cb->on_connect_complete &&
        !cb->on_connect_complete(c->owner, &c->dst, PJ_SUCCESS))
        logf(2, "Warning: user_cb on_connect_complete failed");
}

static pj_bool_t tcp_on_connect_complete(pj_activesock_t *asock, pj_status_t status)
{
    auto *c = static_cast<ko_conn_data *>(pj_activesock_get_user_data(asock));
    ko_transport_active_sock *o = c->owner;
    conn_lock(c);
    // A callback may belong to a socket that has since been replaced. Comparing it with the
    // current one keeps a late result from changing the new connection.
    if (c->asock != asock || o->closed.load()) {
        conn_unlock(c);
        return PJ_FALSE;
    }
    if (status != PJ_SUCCESS) {
        log_status(1, "TCP failed to connect: status = %d", status);
        c->last_error = status;
        // Closes the failed socket and tries again at once if the limits permit. If they do not,
        // the queued frames wait until a send starts the next attempt.
        conn_connect_locked(c, nullptr, 0);
        conn_unlock(c);
        return PJ_FALSE;
    }
    logf(4, "TCP connection completes");
    // The read buffer has the size of a slot, which is why ko_transport_active_sock_feed_tcp
    // refuses frames longer than that.
    pj_status_t st = pj_activesock_start_read(asock, c->pool, KO_ASOCK_SLOT_LEN, o->read_flags);
    if (st != PJ_SUCCESS) {
        log_status(1, "pj_activesock_start_read failed: status = %d", st);
        c->last_error = st;
        conn_connect_locked(c, nullptr, 0);
        conn_unlock(c);
        return PJ_FALSE;
    }
    ++c->completed;
    const pj_uint64_t now = now_ms(o);
    // Adds 0 when the clock has gone backwards, as the unsigned subtraction would otherwise give
    // an enormous time.
    c->total_connect_ms += now > c->last_attempt_ms ? now - c->last_attempt_ms : 0;
    // With TLS framing the ClientHello must be the first thing on the wire, and the user hears of
    // the connection when a handshake record comes back. Without it there is nothing to wait for
    // and the user is told here.
    if (is_tls(o)) {
        pj_size_t n = 0;
        ko_tls_random rnd = {&random_bytes, o};
        st = ko_tls_build_client_hello(c->hello, sizeof(c->hello), &o->cfg.tls_config, &rnd, &n);
        if (st == PJ_SUCCESS)
            st = write_locked(c, &c->hello_ops, c->hello, n, false);
        if (st != PJ_SUCCESS && st != PJ_EPENDING) {
            log_status(1, "TLS ClientHello failed: status = %d", st);
            c->last_error = st;
            conn_unlock(c);
            return PJ_TRUE;
        }
    } else {
        // This function's hold on the lock is given up around the user's callback, which may send
        // or close.
        conn_unlock(c);
        call_connect_complete(c);
        conn_lock(c);
        // The callback may have led to a close or a reconnect, and the queue must not be flushed
        // for a socket that is no longer the current one.
        if (c->asock != asock) {
            conn_unlock(c);
            return PJ_TRUE;
        }
    }
    // Cleared under the same hold of the lock as the flush, so no sender can write a new packet
    // ahead of the queued ones.
    c->connecting = 0;
    flush_locked(c);
    conn_unlock(c);
    return PJ_TRUE;
}

static pj_bool_t tcp_on_data_sent(pj_activesock_t *asock, pj_ioqueue_op_key_t *key, pj_ssize_t)
{
    auto *c = static_cast<ko_conn_data *>(pj_activesock_get_user_data(asock));
    // A completion from an earlier socket is ignored: its counters were already reset, and the
    // same buffer may have a new write pending on the present socket.
    conn_lock(c);
    /* Every write on these sockets is ours, with its write_ops as user data. */
    if (c->asock == asock && key && key->user_data) {
        auto *w = static_cast<write_ops *>(key->user_data);
        if (w->pending > 0)
            --w->pending;
    }
    conn_unlock(c);
    return PJ_TRUE;
}

static void deliver(ko_conn_data *c, const pj_uint8_t *body, pj_size_t len)
{
    const ko_transport_active_sock_cb *cb = user_cb(c->owner);
    if (!cb || !cb->on_data_recvfrom)
        return;
    /* SRTP above reads words. */
    void *p = const_cast<pj_uint8_t *>(body);
    // With the plain two-byte header and a buffer on a 4-byte boundary, the first body starts at
    // offset 2 and is copied. The copy fits because the frame was checked against the slot length,
    // and it lasts until the next such delivery on this connection.
    if (((pj_size_t)body & 3u) != 0) {
        std::memcpy(c->aligned, body, len);
        p = c->aligned;
    }
    if (!cb->on_data_recvfrom(c->owner, p, len, &c->dst, (int)sizeof(pj_sockaddr), PJ_SUCCESS))
        logf(2, "Warning: user_cb on_data_recvfrom failed");
}

/* Answers the server's handshake; false when reading must stop. */
static bool tls_handshake_answered(ko_conn_data *c)
{
    ko_transport_active_sock *o = c->owner;
    // In compatibility mode the ChangeCipherSpec is written before the user is told that the
    // connection is up.
    if (o->cfg.tls_config.enable_tls12_compatibility_mode) {
        conn_lock(c);
        pj_size_t n = 0;
        pj_status_t st = ko_tls_build_change_cipher_spec(c->ccs, sizeof(c->ccs), &n);
        if (st == PJ_SUCCESS)
            st = write_locked(c, &c->ccs_ops, c->ccs, n, false);
        conn_unlock(c);
        if (st != PJ_SUCCESS && st != PJ_EPENDING) {
            log_status(1, "TLS ChangeCipherSpec failed: status = %d", st);
            return false;
        }
    }
    call_connect_complete(c);
    return true;
}

// Such a frame could not be completed in the read buffer, and the start of the next frame is then
// unknown. The connection is therefore closed, and the next send opens a new one.
static pj_bool_t frame_too_long(ko_conn_data *c, pj_size_t need)
{
    logf(1, "TCP frame too long for the receive buffer: %lu bytes, closing connection %u",
           (unsigned long)need, c->index);
    conn_lock(c);
    c->last_error = PJ_ETOOBIG;
    close_socket_locked(c);
    conn_unlock(c);
    return PJ_FALSE;
}

// Takes apart the frames that are complete and leaves the tail for the next read. With plain
// framing, 00 03 a b c 00 05 d delivers a b c, moves the last 3 bytes to the front and sets
// remainder to 3. PJ_FALSE tells the active socket to stop reading.
PJ_DEF(pj_bool_t) ko_transport_active_sock_feed_tcp(ko_transport_active_sock *o,
                                                    unsigned conn_index, pj_uint8_t *data,
                                                    pj_size_t size, pj_size_t *remainder)
{
    if (remainder)
        *remainder = 0;
    if (!o || o->kind != KO_ASOCK_KIND_TCP || conn_index >= KO_ASOCK_MAX_TCP_CONNECTIONS ||
        !data || !remainder)
        return PJ_FALSE;
    ko_conn_data *c = &o->conns[conn_index];
    pj_size_t off = 0;
    if (is_tls(o)) {
        while (size - off >= KO_TLS_RECORD_HEADER_LEN) {
            const pj_uint8_t *p = data + off;
            // Bytes 3 and 4 of the record header hold the body length, high byte first: 01 2C is
            // 300.
            const pj_size_t rec = (pj_size_t)p[3] << 8 | p[4];
            if (rec == 0) {
                logf(1, "TLS record of length 0, reading stops");
                return PJ_FALSE;
            }
            if (KO_TLS_RECORD_HEADER_LEN + rec > KO_ASOCK_SLOT_LEN)
                return frame_too_long(c, KO_TLS_RECORD_HEADER_LEN + rec);
            // The record is not complete yet; off stays on its first byte, so it is read again in
            // full later.
            if (size - off < KO_TLS_RECORD_HEADER_LEN + rec)
                break;
            ko_tls_record_view v;
            pj_status_t st = ko_tls_record_read(p, size - off, &v);
            if (st != PJ_SUCCESS) {
                logf(1, "bad TLS record of type %u, reading stops: status = %d",
                       (unsigned)p[0], st);
                return PJ_FALSE;
            }
            off += v.record_len;
            // Records of other types are stepped over without being delivered.
            if (v.type == KO_TLS_TYPE_APP_DATA)
                deliver(c, v.body, v.body_len);
            else if (v.type == KO_TLS_TYPE_HANDSHAKE && !tls_handshake_answered(c))
                return PJ_FALSE;
        }
    } else if (is_xor(o)) {
        for (;;) {
            /* Descrambled in a copy, so a frame still incomplete is read
             * again from its first byte when more arrives. */
            pj_uint8_t hdr[KO_XOR_PREFIX_MAX_LEN + 2];
            pj_size_t avail = size - off;
            // Looks at no more than the longest possible header, so the copy fits in hdr whatever
            // the read size.
            if (avail > sizeof(hdr))
                avail = sizeof(hdr);
            std::memcpy(hdr, data + off, avail);
            pj_size_t plen = 0;
            pj_status_t st = ko_xor_descramble(hdr, avail, 2, &o->cfg.tcp_xor_params, &plen);
            // The header itself is still incomplete, so the loop stops and waits for more bytes.
            if (st == PJ_ETOOSMALL)
                break;
            if (st != PJ_SUCCESS) {
                /* The prefix was all there and does not follow the keystream:
                 * more bytes cannot help, and waiting would stall the stream. */
                logf(1, "scrambled TCP header does not check, closing connection %u", c->index);
                conn_lock(c);
                c->last_error = st;
                close_socket_locked(c);
                conn_unlock(c);
                return PJ_FALSE;
            }
            const pj_size_t len = (pj_size_t)hdr[plen] << 8 | hdr[plen + 1];
            // Prefix, two length bytes and body: a prefix of 4 and a length of 200 make 206 bytes.
            const pj_size_t need = plen + 2 + len;
            if (need > KO_ASOCK_SLOT_LEN)
                return frame_too_long(c, need);
            if (size - off < need)
                break;
            // Taken from the original buffer and not from the copy, since the scrambling covers
            // the header and not the body.
            deliver(c, data + off + plen + 2, len);
            off += need;
        }
    } else {
        while (size - off >= 2) {
            const pj_size_t len = (pj_size_t)data[off] << 8 | data[off + 1];
            if (2 + len > KO_ASOCK_SLOT_LEN)
                return frame_too_long(c, 2 + len);
            if (size - off < 2 + len)
                break;
            deliver(c, data + off + 2, len);
            off += 2 + len;
        }
    }
    // The active socket appends the next read behind the leftover bytes, which must therefore sit
    // at the start of the buffer. The ranges can overlap, hence memmove.
    if (off > 0 && off < size)
        std::memmove(data, data + off, size - off);
    *remainder = size - off;
    return PJ_TRUE;
}

static pj_bool_t tcp_on_data_read(pj_activesock_t *asock, void *data, pj_size_t size,
                                  pj_status_t status, pj_size_t *remainder)
{
    auto *c = static_cast<ko_conn_data *>(pj_activesock_get_user_data(asock));
    ko_transport_active_sock *o = c->owner;
    conn_lock(c);
    // Checked under the lock, but this function's hold is released before parsing, so that the
    // user's callbacks are not called inside it.
    const bool current = c->asock == asock && !o->closed.load();
    conn_unlock(c);
    if (!current)
        return PJ_FALSE;
    if (size == 0 || status != PJ_SUCCESS) {
        logf(1, "ko_transport_active_sock_on_data_read failure: size = %zu, status = %d",
               size, status);
        /* The peer is gone: the next send reconnects. */
        conn_lock(c);
        if (c->asock == asock) {
            // An orderly end of the stream arrives with size 0 and may carry a success status;
            // PJ_EEOF is stored so that the reason is not lost.
            c->last_error = status != PJ_SUCCESS ? status : PJ_EEOF;
            close_socket_locked(c);
        }
        conn_unlock(c);
        return PJ_FALSE;
    }
    return ko_transport_active_sock_feed_tcp(o, c->index, static_cast<pj_uint8_t *>(data), size,
                                             remainder);
}

// Errors reach the user too, through status. Returning PJ_TRUE keeps the socket reading, whatever
// the user's callback answered.
static pj_bool_t udp_on_data_recvfrom(pj_activesock_t *asock, void *data, pj_size_t size,
                                      const pj_sockaddr_t *src, int src_len, pj_status_t status)
{
    auto *o = static_cast<ko_transport_active_sock *>(pj_activesock_get_user_data(asock));
    const ko_transport_active_sock_cb *cb = user_cb(o);
    if (cb && cb->on_data_recvfrom && !cb->on_data_recvfrom(o, data, size, src, src_len, status))
        logf(2, "Warning: user_cb on_data_recvfrom failed");
    return PJ_TRUE;
}

// The key is the one the caller passed to ko_transport_active_sock_send, so the user can tell
// which packet has finished.
static pj_bool_t udp_on_data_sent(pj_activesock_t *asock, pj_ioqueue_op_key_t *key,
                                  pj_ssize_t sent)
{
    auto *o = static_cast<ko_transport_active_sock *>(pj_activesock_get_user_data(asock));
    const ko_transport_active_sock_cb *cb = user_cb(o);
    if (cb && cb->on_data_sent && !cb->on_data_sent(o, key, sent))
        logf(2, "Warning: user_cb on_data_sent failed");
    return PJ_TRUE;
}

static pj_status_t check_tcp_cfg(const voip_asock_cfg_t *cfg)
{
    // The retry count is the size of the attempt ring and the divisor in its index arithmetic, so
    // it must not be 0.
    if (cfg->num_max_tcp_connection_retries == 0 ||
        cfg->num_max_tcp_connection_retries > KO_ASOCK_TCP_RETRIES_MAX)
        return PJ_EINVAL;
    if (cfg->tcp_reconnect_interval_in_msec == 0 ||
        cfg->tcp_reconnect_interval_in_msec > KO_ASOCK_RECONNECT_MSEC_MAX ||
        cfg->tcp_reconnect_reset_window_in_msec > KO_ASOCK_RECONNECT_MSEC_MAX)
        return PJ_EINVAL;
    /* One slot of the ring always stays empty, so fewer than two hold nothing. */
    if (cfg->num_tcp_tunnel_buffer_slots < 2 ||
        cfg->num_tcp_tunnel_buffer_slots > KO_ASOCK_TCP_BUFFER_SLOTS_MAX)
        return PJ_EINVAL;
    // A connection uses one framing, and the sending and receiving side both choose it from these
    // two flags.
    if (cfg->enable_tls_connection && cfg->tcp_xor_params.enabled)
        return PJ_EINVAL;
    // The segment limits count just when segmenting is on, so leftover values in an unused setting
    // do no harm.
    if (cfg->tcp_enable_segment_send &&
        (cfg->tcp_segment_min_send_size > KO_ASOCK_SLOT_LEN ||
         cfg->tcp_segment_max_send_size > KO_ASOCK_SLOT_LEN))
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

static void release_pool(void *pool)
{
    pj_pool_release(static_cast<pj_pool_t *>(pool));
}

// Prepares the whole table in advance: frame slots, keys, locks and pools exist before the first
// send, and no socket is opened yet.
static pj_status_t create_tcp(ko_transport_active_sock *o)
{
    pj_status_t st = check_tcp_cfg(&o->cfg);
    if (st != PJ_SUCCESS) {
        logf(1, "bad TCP socket parameters");
        return st;
    }
    if ((st = pj_mutex_create_simple(o->pool, "ko_asock-list-mutex", &o->list_mutex)) != PJ_SUCCESS)
        return st;
    for (unsigned i = 0; i < KO_ASOCK_MAX_TCP_CONNECTIONS; ++i) {
        ko_conn_data *c = &o->conns[i];
        c->owner = o;
        c->index = i;
        c->sock = PJ_INVALID_SOCKET;
        c->size = o->cfg.num_tcp_tunnel_buffer_slots;
        c->attempt_times = static_cast<pj_uint64_t *>(
            pj_pool_calloc(o->pool, o->cfg.num_max_tcp_connection_retries, sizeof(pj_uint64_t)));
        c->slots = static_cast<tx_slot *>(pj_pool_calloc(o->pool, c->size, sizeof(tx_slot)));
        if (!c->attempt_times || !c->slots) {
            logf(1, "no memory for the TCP connections");
            return PJ_ENOMEM;
        }
        for (unsigned k = 0; k < c->size; ++k)
            write_ops_init(&c->slots[k].ops);
        write_ops_init(&c->hello_ops);
        write_ops_init(&c->ccs_ops);
        if (is_xor(o)) {
            ko_xor_random rnd = {&random_bytes, o};
            if ((st = ko_xor_init(&o->cfg.tcp_xor_params, &rnd, &c->xor_state)) != PJ_SUCCESS)
                return st;
        }
        if ((st = pj_grp_lock_create(o->pool, nullptr, &c->lock)) != PJ_SUCCESS)
            return st;
        // The transport's own reference, given back in ko_transport_active_sock_close. Without it
        // the lock would be destroyed with the connection's first socket, and a reconnect would
        // use a dead lock.
        pj_grp_lock_add_ref(c->lock);
        // PJLIB pools do no locking of their own. A separate pool lets two connections open
        // sockets at the same time, each under its own lock.
        c->pool = pj_pool_create(o->pool->factory, "ko_conn_data", 4000, 4000, nullptr);
        if (!c->pool) {
            logf(1, "no memory for the TCP connections");
            return PJ_ENOMEM;
        }
        /* The connection's sockets live in its pool: it goes with the last
         * reference to the lock, once the I/O queue is done with them. */
        if ((st = pj_grp_lock_add_handler(c->lock, o->pool, c->pool, &release_pool)) !=
            PJ_SUCCESS)
            return st;
    }
    return PJ_SUCCESS;
}

static void log_sobuf(pj_sock_t s)
{
    int v = 0;
    int len = sizeof(v);
    pj_status_t st = pj_sock_getsockopt(s, pj_SOL_SOCKET(), pj_SO_RCVBUF(), &v, &len);
    logf(3, "cur sobuf_rcv_size: %d (ret: %d)", v, st);
    v = 0;
    // Set again because getsockopt writes the length it returned into this variable.
    len = sizeof(v);
    st = pj_sock_getsockopt(s, pj_SOL_SOCKET(), pj_SO_SNDBUF(), &v, &len);
    logf(3, "cur sobuf_snd_size: %d (ret: %d)", v, st);
}

static pj_status_t create_udp(ko_transport_active_sock *o, pj_sock_t handle)
{
    pj_status_t st = pj_grp_lock_create(o->pool, nullptr, &o->udp_lock);
    if (st != PJ_SUCCESS)
        return st;
    // Held by the transport until close, independent of the reference the socket takes.
    pj_grp_lock_add_ref(o->udp_lock);
    st = PJ_EUNKNOWN;
    if (handle != PJ_INVALID_SOCKET) {
        st = open_socket(o, pj_SOCK_DGRAM(), nullptr, handle, o, o->pool, o->udp_lock, &o->asock,
                         &o->sock);
    } else {
        const unsigned lo = o->cfg.udp_pref_min_port, hi = o->cfg.udp_pref_max_port;
        // Both ends count: 10000 to 10099 gives 100 ports. A maximum below the minimum leaves just
        // the minimum port.
        const unsigned range = hi < lo ? 1u : hi - lo + 1u;
        unsigned tries = o->cfg.udp_pref_port_retries;
        if (tries > range)
            tries = range;
        if (tries > KO_ASOCK_UDP_PORT_TRIES_MAX)
            tries = KO_ASOCK_UDP_PORT_TRIES_MAX;
        pj_sockaddr bind = o->addr;
        // Makes tries random picks, which may repeat, and then one last pass with port 0, where
        // the system chooses a free port. With 5 retries and a range of 3 ports that is three
        // picks and the last pass.
        for (unsigned i = 0; i <= tries; ++i) {
            const unsigned port = i < tries ? lo + random_u32(o) % range : 0u;
            pj_sockaddr_set_port(&bind, (pj_uint16_t)port);
            st = open_socket(o, pj_SOCK_DGRAM(), &bind, PJ_INVALID_SOCKET, o, o->pool,
                             o->udp_lock, &o->asock, &o->sock);
            if (st == PJ_SUCCESS)
                break;
        }
    }
    if (st != PJ_SUCCESS) {
        logf(4, "failed to create active sock connection with qos and type");
        return st;
    }
    if (o->cfg.udp_sobuf_rcv_size) {
        int cur = 0;
        int len = sizeof(cur);
        pj_status_t r = pj_sock_getsockopt(o->sock, pj_SOL_SOCKET(), pj_SO_RCVBUF(), &cur, &len);
        logf(4, "cur sobuf_rcv_size (before set): %d (ret: %d)", cur, r);
        // The buffer is set just when it is smaller than requested, and the request is capped at
        // VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX.
        if (r == PJ_SUCCESS && (pj_uint32_t)cur < o->cfg.udp_sobuf_rcv_size) {
            int want = (int)(o->cfg.udp_sobuf_rcv_size > VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX
                                 ? VOIP_TP_UDP_SOBUF_RCV_SIZE_MAX
                                 : o->cfg.udp_sobuf_rcv_size);
            r = pj_sock_setsockopt(o->sock, pj_SOL_SOCKET(), pj_SO_RCVBUF(), &want, sizeof(want));
            logf(4, "target sobuf_rcv_size: %d (ret: %d)", want, r);
        }
    }
    // Read back from the socket, since the system may grant a size other than the one asked for.
    log_sobuf(o->sock);
    st = pj_activesock_start_recvfrom(o->asock, o->pool, KO_ASOCK_SLOT_LEN, o->read_flags);
    if (st != PJ_SUCCESS) {
        pj_activesock_close(o->asock);
        o->asock = nullptr;
    }
    return st;
}

PJ_DEF(pj_status_t) ko_transport_active_sock_create_with_sock(
    ko_transport_active_sock_kind kind, pj_pool_t *pool, pj_ioqueue_t *ioqueue,
    const pj_sockaddr *addr, const voip_asock_cfg_t *cfg, const ko_transport_active_sock_cb *cb,
    void *user_data, unsigned read_flags, ko_transport_active_sock **out, pj_sock_t sock,
    const ko_transport_active_sock_env *env)
{
    logf(4, "ko_transport_active_sock_create_with_sock starts\n");
    // Cleared before the arguments are checked, so a failed call leaves a null pointer behind.
    if (out)
        *out = nullptr;
    if (!out || !addr || !cfg || !pool || !ioqueue ||
        (kind != KO_ASOCK_KIND_UDP && kind != KO_ASOCK_KIND_TCP))
        return PJ_EINVAL;
    // TCP connections open their own sockets as destinations turn up, so there is no place for a
    // supplied one.
    if (kind == KO_ASOCK_KIND_TCP && sock != PJ_INVALID_SOCKET)
        return PJ_EINVAL;
    // The object lives in the caller's pool and close does not free it; the pool must last as long
    // as the object is used.
    void *mem = pj_pool_calloc(pool, 1, sizeof(ko_transport_active_sock));
    if (!mem) {
        logf(1, "no memory for the socket object");
        return PJ_ENOMEM;
    }
    // Constructed in place because the struct holds atomics; the empty parentheses also zero the
    // plain members, so an absent cb or env reads as null callbacks.
    auto *o = new (mem) ko_transport_active_sock();
    o->kind = kind;
    o->pool = pool;
    o->ioqueue = ioqueue;
    o->user_data = user_data;
    o->addr = *addr;
    if (cb)
        o->user_cb = *cb;
    o->cfg = *cfg;
    // The name is copied from the caller's fixed array, which may be filled to the last byte
    // without a terminator.
    o->cfg.tls_config.tls_server_name[sizeof(o->cfg.tls_config.tls_server_name) - 1] = '\0';
    if (env)
        o->env = *env;
    o->read_flags = read_flags;
    o->sock = PJ_INVALID_SOCKET;
    // Filled in before create_udp runs, because that already hands these callbacks to a socket and
    // starts reading.
    if (kind == KO_ASOCK_KIND_TCP) {
        o->asock_cb.on_data_read = &tcp_on_data_read;
        o->asock_cb.on_data_sent = &tcp_on_data_sent;
        o->asock_cb.on_connect_complete = &tcp_on_connect_complete;
    } else {
        o->asock_cb.on_data_recvfrom = &udp_on_data_recvfrom;
        o->asock_cb.on_data_sent = &udp_on_data_sent;
    }
    pj_status_t st = kind == KO_ASOCK_KIND_TCP ? create_tcp(o) : create_udp(o, sock);
    logf(4, "ko_transport_active_sock_create_with_sock finishes: status = %d", st);
    if (st == PJ_SUCCESS)
        *out = o;
    return st;
}

// Searching and claiming happen under one hold of the mutex, so two threads sending to a new
// destination cannot take two entries for it. The result is null when the table is full of other
// destinations.
static ko_conn_data *find_or_claim(ko_transport_active_sock *o, const pj_sockaddr_t *dst,
                                   bool *claimed)
{
    *claimed = false;
    ko_conn_data *free_conn = nullptr;
    ko_conn_data *found = nullptr;
    pj_mutex_lock(o->list_mutex);
    for (ko_conn_data &c : o->conns) {
        // The search goes on past a free entry, because the destination may already have one
        // further along.
        if (c.in_use) {
            if (pj_sockaddr_cmp(&c.dst, dst) == 0) {
                found = &c;
                break;
            }
        } else if (!free_conn) {
            free_conn = &c;
        }
    }
    if (!found && free_conn) {
        free_conn->in_use = 1;
        pj_sockaddr_cp(&free_conn->dst, dst);
        found = free_conn;
        *claimed = true;
    }
    pj_mutex_unlock(o->list_mutex);
    return found;
}

static pj_status_t send_tcp(ko_transport_active_sock *o, const void *data, pj_size_t len,
                            const pj_sockaddr_t *dst)
{
    // Tested with the shortest header, so that a hopeless packet does not claim a connection. The
    // exact header length is tested below, under the lock.
    if (len + 2 > KO_ASOCK_SLOT_LEN)
        return PJ_EINVAL;
    bool claimed = false;
    ko_conn_data *c = find_or_claim(o, dst, &claimed);
    if (!c) {
        logf(1, "No matching TCP connection found and all connection data has been used");
        return PJ_EIGNORED;
    }
    pj_status_t st;
    // The packet that claims an entry starts the connection and is not queued; the return value is
    // that of the connection attempt.
    if (claimed) {
        logf(4, "Start new TCP connection");
        conn_lock(c);
        st = conn_connect_locked(c, nullptr, 0);
        conn_unlock(c);
        if (st != PJ_SUCCESS) {
            pj_mutex_lock(o->list_mutex);
            // Frees the entry after a failed first attempt, so that an unreachable destination
            // does not use up the table.
            c->in_use = 0;
            pj_mutex_unlock(o->list_mutex);
        }
        return st;
    }
    conn_lock(c);
    if (!c->asock) {
        logf(1, "Connection is lost, restart new TCP connection, status %d",
               c->last_error);
        // The packet is queued for the new connection. The result may be PJ_EIGNORED when the
        // retry limits hold the attempt back, with the packet still in the ring.
        st = conn_connect_locked(c, data, len);
        conn_unlock(c);
        return st;
    }
    if (frame_header_len(c) + len > KO_ASOCK_SLOT_LEN) {
        conn_unlock(c);
        return PJ_EINVAL;
    }
    if (c->connecting) {
        conn_enqueue(c, data, len);
        conn_unlock(c);
        return PJ_SUCCESS;
    }
    if (c->head != c->tail) {
        /* Leftovers of a flush that stopped go first. */
        conn_enqueue(c, data, len);
        flush_locked(c);
        conn_unlock(c);
        return PJ_SUCCESS;
    }
    // Direct sends borrow the slot at tail as well, because the bytes must outlive this call if
    // the write pends.
    tx_slot *s = &c->slots[c->tail];
    // The ring has come round to a slot whose earlier write has not finished.
    if (s->ops.pending) {
        conn_unlock(c);
        return PJ_EBUSY;
    }
    st = frame_into(c, s, data, len);
    if (st == PJ_SUCCESS) {
        // Head and tail move together, so the queue stays empty while the next send gets another
        // slot: both at 3 become both at 4.
        c->tail = c->head = (c->tail + 1) % c->size;
        st = write_locked(c, &s->ops, s->data, (pj_size_t)s->len,
                          o->cfg.tcp_enable_segment_send != 0);
    }
    // PJ_EINVAL means that the packet could not be framed, which says nothing about the
    // connection, so the socket is kept. Other failures replace it and queue the packet again for
    // the new one.
    if (st != PJ_SUCCESS && st != PJ_EPENDING && st != PJ_EINVAL) {
        log_status(1, "ko_transport_active_sock_send failed: status = %d, restart new TCP connection",
                   st);
        c->last_error = st;
        st = conn_connect_locked(c, data, len);
    }
    conn_unlock(c);
    return st;
}

// For UDP, data and send_key go to the socket and must stay valid until on_data_sent when the
// result is PJ_EPENDING. For TCP the packet is copied into a slot, so the caller's buffer is free
// on return; send_key and flags are not used, and no on_data_sent follows.
PJ_DEF(pj_status_t) ko_transport_active_sock_send(ko_transport_active_sock *o,
                                                  pj_ioqueue_op_key_t *send_key, const void *data,
                                                  pj_ssize_t *len, unsigned flags,
                                                  const pj_sockaddr_t *dst)
{
    if (!o || o->closed.load())
        return PJ_EIGNORED;
    if (!len || *len < 0 || (*len > 0 && !data) || !dst)
        return PJ_EINVAL;
    if (o->kind == KO_ASOCK_KIND_UDP) {
        if (!o->asock || !send_key)
            return PJ_EINVAL;
        pj_status_t st = pj_activesock_sendto(o->asock, send_key, data, len, flags, dst,
                                              pj_sockaddr_get_len(dst));
        // PJLIB reports system errors shifted up by PJ_ERRNO_START_SYS; taking it off gives the
        // system's own number, so PJ_ERRNO_START_SYS + 11 is stored as 11.
        if (st >= PJ_ERRNO_START_SYS) {
            o->num_send_os_error.fetch_add(1);
            o->last_send_os_error.store(st - PJ_ERRNO_START_SYS);
        }
        return st;
    }
    return send_tcp(o, data, (pj_size_t)*len, dst);
}

PJ_DEF(pj_status_t) ko_transport_active_sock_close(ko_transport_active_sock *o)
{
    if (!o)
        return PJ_EINVAL;
    // The exchange lets the first caller alone do the work, and a repeated close succeeds without
    // effect. The flag is set before the sockets are closed, so callbacks already running call the
    // user no more.
    if (o->closed.exchange(1))
        return PJ_SUCCESS;
    if (o->kind == KO_ASOCK_KIND_UDP) {
        if (!o->udp_lock)
            return PJ_SUCCESS;
        pj_grp_lock_acquire(o->udp_lock);
        if (o->asock)
            pj_activesock_close(o->asock);
        o->asock = nullptr;
        pj_grp_lock_release(o->udp_lock);
        // Gives up the transport's reference; the lock itself lasts until the I/O queue has
        // dropped its own.
        pj_grp_lock_dec_ref(o->udp_lock);
        return PJ_SUCCESS;
    }
    /* Each lock goes with the last socket reference to it, and the
     * connection's pool with it. */
    for (ko_conn_data &c : o->conns) {
        if (!c.lock)
            continue;
        conn_lock(&c);
        close_socket_locked(&c);
        conn_unlock(&c);
        pj_grp_lock_dec_ref(c.lock);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_active_sock_get_stats(ko_transport_active_sock *o,
                                                       ko_transport_active_sock_stats *out,
                                                       pj_bool_t log_it)
{
    if (!o || !out)
        return PJ_EINVAL;
    std::memset(out, 0, sizeof(*out));
    out->kind = o->kind;
    if (o->kind == KO_ASOCK_KIND_TCP) {
        unsigned in_use = 0;
        pj_uint64_t attempts = 0, completed = 0, total_ms = 0;
        for (ko_conn_data &c : o->conns) {
            // The mutex is released before the connection's lock is taken, so the two are not held
            // together here.
            pj_mutex_lock(o->list_mutex);
            const int used = c.in_use;
            pj_mutex_unlock(o->list_mutex);
            conn_lock(&c);
            // Attempts are averaged over entries in use, while connect times also include entries
            // that have been given back.
            if (used) {
                ++in_use;
                attempts += (pj_uint64_t)c.attempts;
            }
            completed += c.completed;
            total_ms += c.total_connect_ms;
            // With errors on several connections, the one with the highest index is reported.
            if (c.last_error != PJ_SUCCESS)
                out->last_error = c.last_error;
            conn_unlock(&c);
        }
        // Attempts of 3 and 1 on two connections give 2.0; with no connection in use the result is
        // 0 and not a division by zero.
        out->avg_attempts_per_connection = in_use ? (double)attempts / in_use : 0.0;
        out->avg_connect_time_ms = completed ? (double)total_ms / (double)completed : 0.0;
        return PJ_SUCCESS;
    }
    out->num_send_os_error = o->num_send_os_error.load();
    out->last_send_os_error = o->last_send_os_error.load();
    // For UDP this is the plain system error number, whereas for TCP it is a PJLIB status.
    out->last_error = out->last_send_os_error;
    if (log_it && out->num_send_os_error) {
        logf(3, "activesock: num_send_os_error = %u", out->num_send_os_error);
        logf(3, "activesock: last_send_os_error = %d", out->last_send_os_error);
    }
    // The queue statistics are filled in whether or not they are logged.
    if (o->asock && pj_activesock_get_send_stat(o->asock, &out->ioqueue) == PJ_SUCCESS &&
        log_it) {
        const pj_ioqueue_send_stat &s = out->ioqueue;
        logf(3, "ioqueue: num_async_write_queued = %u", s.num_async_write_queued);
        logf(3, "ioqueue: ioqueue num_async_write_dispatched = %u",
               s.num_async_write_dispatched);
        logf(3, "ioqueue: num_write_list_started = %u", s.num_write_list_started);
        logf(3, "ioqueue: num_write_list_flushed = %u", s.num_write_list_flushed);
        logf(3, "ioqueue: cur_time_in_msec_async_write_waiting_in_queue = %u ms",
               s.cur_time_in_msec_async_write_waiting_in_queue);
        logf(3, "ioqueue: total_time_in_msec_async_write_queue_to_dispatch = %u ms",
               s.total_time_in_msec_async_write_queue_to_dispatch);
        logf(3, "ioqueue: total_time_in_msec_write_list_start_to_flush = %u ms",
               s.total_time_in_msec_write_list_start_to_flush);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_get_sock_bound_addr(ko_transport_active_sock *o,
                                                     pj_sockaddr *out)
{
    if (!o || !out)
        return PJ_EINVAL;
    // Asks the system, because the port may have been picked at random or by the system itself.
    // For TCP or a supplied socket, the address given at creation is returned.
    if (o->kind == KO_ASOCK_KIND_UDP && !o->adopted && o->sock != PJ_INVALID_SOCKET) {
        int len = sizeof(*out);
        return pj_sock_getsockname(o->sock, out, &len);
    }
    // Address family 0 means that no address was given.
    if (o->addr.addr.sa_family == 0)
        return KO_ASOCK_ENOADDR;
    *out = o->addr;
    return PJ_SUCCESS;
}

PJ_DEF(void *) ko_transport_active_sock_get_user_data(ko_transport_active_sock *o)
{
    return o ? o->user_data : nullptr;
}

// True for a socket the caller supplied; a null object counts as false.
PJ_DEF(pj_bool_t) ko_transport_active_sock_is_alt_sock(ko_transport_active_sock *o)
{
    return o && o->adopted ? PJ_TRUE : PJ_FALSE;
}
