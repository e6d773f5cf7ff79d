/* The I/O queue against the stock select() queue (built beside it with a
 * stock_ prefix, see stock_ioqueue.cmake), same scenarios, one run:
 *
 *  - Throughput: as pjlib's own perf test, N worker threads polling one
 *    queue and M loopback socket pairs of 512-byte buffers: a pending read
 *    on one side, and each completed read sends the next buffer from the
 *    other (queued when the socket is full, the write completion then sends
 *    on); bytes received per second. Unlike the stock test, the read is
 *    re-queued with PJ_IOQUEUE_ALWAYS_ASYNC, so that every buffer goes
 *    through a poll instead of the callback looping on immediate reads.
 *  - PollWithIdle: one datagram completed by a poll while K other registered
 *    sockets wait with a pending read that never completes.
 *  - The per-packet costs of sendto and recvfrom, at once and queued.
 *
 * A table of ours/stock ratios follows the results (above 1: ours faster;
 * throughput as the median of three runs). The host should be otherwise
 * idle: the multi-threaded figures follow its load. */
#include <benchmark/benchmark.h>

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/sock.h>

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
// Both builds share the pj types, so the compiler cannot tell a stock queue or key from one of
// ours. Handles made through one set of functions must go back only to that same set.
pj_status_t stock_pj_ioqueue_create(pj_pool_t *, pj_size_t, pj_ioqueue_t **);
pj_status_t stock_pj_ioqueue_destroy(pj_ioqueue_t *);
pj_status_t stock_pj_ioqueue_set_default_concurrency(pj_ioqueue_t *, pj_bool_t);
pj_status_t stock_pj_ioqueue_register_sock(pj_pool_t *, pj_ioqueue_t *, pj_sock_t, void *,
                                           const pj_ioqueue_callback *, pj_ioqueue_key_t **);
pj_status_t stock_pj_ioqueue_unregister(pj_ioqueue_key_t *);
void *stock_pj_ioqueue_get_user_data(pj_ioqueue_key_t *);
void stock_pj_ioqueue_op_key_init(pj_ioqueue_op_key_t *, pj_size_t);
pj_status_t stock_pj_ioqueue_recv(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, void *,
                                  pj_ssize_t *, pj_uint32_t);
pj_status_t stock_pj_ioqueue_recvfrom(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, void *,
                                      pj_ssize_t *, pj_uint32_t, pj_sockaddr_t *, int *);
pj_status_t stock_pj_ioqueue_send(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, const void *,
                                  pj_ssize_t *, pj_uint32_t);
pj_status_t stock_pj_ioqueue_sendto(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, const void *,
                                    pj_ssize_t *, pj_uint32_t, const pj_sockaddr_t *, int);
int stock_pj_ioqueue_poll(pj_ioqueue_t *, const pj_time_val *);
}

namespace {

/* One queue implementation's entry points. */
struct ioq_api
{
    const char *name;
    pj_status_t (*create)(pj_pool_t *, pj_size_t, pj_ioqueue_t **);
    pj_status_t (*destroy)(pj_ioqueue_t *);
    // Takes true when callbacks of one key may run on several polling threads at the same time,
    // false to serialise them.
    pj_status_t (*set_default_concurrency)(pj_ioqueue_t *, pj_bool_t);
    pj_status_t (*register_sock)(pj_pool_t *, pj_ioqueue_t *, pj_sock_t, void *,
                                 const pj_ioqueue_callback *, pj_ioqueue_key_t **);
    pj_status_t (*unregister)(pj_ioqueue_key_t *);
    void *(*get_user_data)(pj_ioqueue_key_t *);
    void (*op_key_init)(pj_ioqueue_op_key_t *, pj_size_t);
    pj_status_t (*recv)(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, void *, pj_ssize_t *,
                        pj_uint32_t);
    pj_status_t (*recvfrom)(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, void *, pj_ssize_t *,
                            pj_uint32_t, pj_sockaddr_t *, int *);
    pj_status_t (*send)(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, const void *, pj_ssize_t *,
                        pj_uint32_t);
    pj_status_t (*sendto)(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, const void *,
                          pj_ssize_t *, pj_uint32_t, const pj_sockaddr_t *, int);
    int (*poll)(pj_ioqueue_t *, const pj_time_val *);
};

// The initialisers are positional and must follow the field order of the struct. The object is a
// constant with static storage, which lets it serve as a template argument by reference, so each
// scenario is instantiated once per queue.
constexpr ioq_api kOurs = {
    "ours", &pj_ioqueue_create, &pj_ioqueue_destroy, &pj_ioqueue_set_default_concurrency,
    &pj_ioqueue_register_sock, &pj_ioqueue_unregister, &pj_ioqueue_get_user_data,
    &pj_ioqueue_op_key_init, &pj_ioqueue_recv, &pj_ioqueue_recvfrom, &pj_ioqueue_send,
    &pj_ioqueue_sendto, &pj_ioqueue_poll,
};

constexpr ioq_api kStock = {
    "stock", &stock_pj_ioqueue_create, &stock_pj_ioqueue_destroy,
    &stock_pj_ioqueue_set_default_concurrency, &stock_pj_ioqueue_register_sock,
    &stock_pj_ioqueue_unregister, &stock_pj_ioqueue_get_user_data,
    &stock_pj_ioqueue_op_key_init, &stock_pj_ioqueue_recv, &stock_pj_ioqueue_recvfrom,
    &stock_pj_ioqueue_send, &stock_pj_ioqueue_sendto, &stock_pj_ioqueue_poll,
};

struct Runtime
{
    // pj_init comes before any other pjlib call. The last argument lets the caching pool keep up
    // to 1 MiB (1 << 20 bytes) of released blocks for reuse, so repeated runs need not return to
    // the heap for every pool.
    Runtime()
    {
        pj_init();
        pj_log_set_level(3);   /* no per-registration lines in the timings */
        pj_caching_pool_init(&cp, nullptr, 1 << 20);
    }
    pj_caching_pool cp;
};

Runtime &runtime()
{
    // Built on the first call, which main makes before registering anything, and kept until the
    // program exits. Every pool in the benchmarks comes from its factory.
    static Runtime rt;
    return rt;
}

// The port stays zero from the memset, so a bind to this address lets the system pick a free port;
// bound_socket reads the chosen one back.
pj_sockaddr_in loopback_addr()
{
    pj_sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = pj_AF_INET();
    a.sin_addr.s_addr = pj_htonl(0x7f000001);
    return a;
}

// Fills *addr with the address actually bound, port included, for senders to aim at. On failure
// nothing stays open and the cause is dropped: the caller sees only PJ_INVALID_SOCKET, which
// socket_pair reports as PJ_EUNKNOWN.
pj_sock_t bound_socket(int type, pj_sockaddr_in *addr)
{
    pj_sock_t s = PJ_INVALID_SOCKET;
    if (pj_sock_socket(pj_AF_INET(), type, 0, &s) != PJ_SUCCESS)
        return PJ_INVALID_SOCKET;
    pj_sockaddr_in a = loopback_addr();
    int len = sizeof(*addr);
    if (pj_sock_bind(s, &a, sizeof(a)) != PJ_SUCCESS ||
        pj_sock_getsockname(s, addr, &len) != PJ_SUCCESS) {
        pj_sock_close(s);
        return PJ_INVALID_SOCKET;
    }
    return s;
}

/* A connected pair: *rx only receives, *tx only sends. */
pj_status_t socket_pair(int type, pj_sock_t *rx, pj_sock_t *tx)
{
    pj_sockaddr_in addr;
    pj_sock_t server = bound_socket(type, &addr);
    if (server == PJ_INVALID_SOCKET)
        return PJ_EUNKNOWN;
    // The sending side is not bound explicitly; connecting it gives it a local port. For a
    // datagram socket the connect only fixes the destination, which is what lets stream_send use
    // send without an address.
    pj_status_t rc = pj_sock_socket(pj_AF_INET(), type, 0, tx);
    if (rc != PJ_SUCCESS) {
        pj_sock_close(server);
        return rc;
    }
    // One thread plays both ends here. A backlog of one is enough for the kernel to finish the
    // loopback handshake during connect, so the accept that follows finds its connection waiting.
    if (type == pj_SOCK_STREAM())
        rc = pj_sock_listen(server, 1);
    if (rc == PJ_SUCCESS)
        rc = pj_sock_connect(*tx, &addr, sizeof(addr));
    if (rc == PJ_SUCCESS && type == pj_SOCK_STREAM()) {
        pj_sock_t accepted;
        rc = pj_sock_accept(server, &accepted, nullptr, nullptr);
        // The listening socket has served its single connection; from here on server stands for
        // the accepted end, which becomes *rx.
        pj_sock_close(server);
        server = accepted;
    }
    if (rc != PJ_SUCCESS) {
        pj_sock_close(server);
        pj_sock_close(*tx);
        return rc;
    }
    *rx = server;
    return PJ_SUCCESS;
}

/* ---- throughput ---------------------------------------------------------- */

constexpr pj_ssize_t kBufferSize = 512;
// Length of one benchmark iteration. register_pair asks for five of them, so a run measures about
// half a second of traffic.
constexpr unsigned kWindowMs = 100;

// One object is the user data of both keys of a pair. The queue keeps pointers to it, to its
// operation keys and to its buffers while operations are pending, so it must stay at the same
// address until both keys are unregistered.
struct stream_pair
{
    const ioq_api *api;
    const std::atomic<bool> *quit;
    pj_ioqueue_key_t *rx_key, *tx_key;
    pj_ioqueue_op_key_t rx_op, tx_op;
    char in[kBufferSize], out[kBufferSize];
    std::mutex send_lock;   /* the read and the write callback both send */
    bool send_pending;
    // Atomic because any worker may add to it while the benchmark thread sums it up.
    std::atomic<pj_uint64_t> bytes_recv;
};

// Returns PJ_EPENDING when the read is queued, which the setup checks for. The local len may go
// out of scope after that: the callback receives the byte count as its own argument.
pj_status_t stream_recv(stream_pair *p)
{
    pj_ssize_t len = kBufferSize;
    return p->api->recv(p->rx_key, &p->rx_op, p->in, &len, PJ_IOQUEUE_ALWAYS_ASYNC);
}

/* One buffer, unless one is queued already (its completion sends the next);
 * with the send lock held. */
pj_status_t stream_send(stream_pair *p)
{
    // The pair has a single write operation key, and it must not be used again while the queue
    // still holds it.
    if (p->send_pending)
        return PJ_EPENDING;
    pj_ssize_t len = kBufferSize;
    pj_status_t rc = p->api->send(p->tx_key, &p->tx_op, p->out, &len, 0);
    // The flag is set after send returns, yet another worker may already have completed the write
    // by then. The held lock makes that worker's on_stream_write wait, so its clearing comes after
    // this assignment. Without the lock the flag could stay true with nothing queued and the write
    // side would stall.
    p->send_pending = rc == PJ_EPENDING;
    return rc;
}

// The callback gets only a key, and the function that turns a key into its user data differs
// between the two queues. Hence the queue is a template parameter here and not a field looked up
// at run time.
template <const ioq_api &A>
void on_stream_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
{
    stream_pair *p = static_cast<stream_pair *>(A.get_user_data(key));
    // Once quit is set no new read or write is started, so the traffic runs dry while the workers
    // leave their loops.
    if (p->quit->load(std::memory_order_relaxed))
        return;
    if (bytes > 0)
        p->bytes_recv.fetch_add((pj_uint64_t)bytes, std::memory_order_relaxed);
    // The read is queued again before the send, so the buffer sent next finds it waiting. With
    // concurrency allowed, another worker may then enter this callback for the same pair before
    // this one ends; the atomic counter and the send lock allow for that.
    stream_recv(p);
    std::lock_guard<std::mutex> g(p->send_lock);
    stream_send(p);
}

template <const ioq_api &A>
void on_stream_write(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
{
    stream_pair *p = static_cast<stream_pair *>(A.get_user_data(key));
    std::lock_guard<std::mutex> g(p->send_lock);
    // Cleared even when the write failed or the run is ending, since the operation key is free
    // again in either case. Only a successful write goes on to send the next buffer from here.
    p->send_pending = false;
    if (!p->quit->load(std::memory_order_relaxed) && bytes > 0)
        stream_send(p);
}

struct worker_arg
{
    const ioq_api *api;
    pj_ioqueue_t *ioq;
    const std::atomic<bool> *quit;
};

int worker_main(void *p)
{
    worker_arg *w = static_cast<worker_arg *>(p);
    // The wait is 10 ms, so a worker with no traffic still notices quit soon and the join after a
    // run stays short.
    const pj_time_val tick = {0, 10};
    while (!w->quit->load(std::memory_order_relaxed))
        w->api->poll(w->ioq, &tick);
    return 0;
}

template <const ioq_api &A>
void bm_throughput(benchmark::State &state, int type, unsigned threads, unsigned pairs,
                   bool concurrent)
{
    // Static, so one table per instantiation serves every run and outlives all the keys registered
    // with it.
    static const pj_ioqueue_callback cb = {
        .on_read_complete = &on_stream_read<A>,
        .on_write_complete = &on_stream_write<A>,
    };
    pj_pool_t *pool = pj_pool_create(&runtime().cp.factory, "ioq-tput", 4000, 4000, nullptr);
    pj_ioqueue_t *ioq = nullptr;
    std::atomic<bool> quit{false};
    // Sized once and never grown: the elements hold a mutex and an atomic, which cannot be moved,
    // and the queue keeps pointers into them.
    std::vector<stream_pair> items(pairs);
    std::vector<pj_thread_t *> workers;
    // Also sized up front, because each thread gets a pointer to its own element. The queue
    // pointer is still null here and is filled in just before the thread starts.
    std::vector<worker_arg> args(threads, worker_arg{&A, nullptr, &quit});
    // Every pair registers two sockets, so four pairs need room for eight keys.
    bool ok = A.create(pool, pairs * 2, &ioq) == PJ_SUCCESS &&
              A.set_default_concurrency(ioq, concurrent) == PJ_SUCCESS;

    for (stream_pair &p : items) {
        p.api = &A;
        p.quit = &quit;
        // Nulled before anything can fail, so that the teardown unregisters only the keys that
        // were really made.
        p.rx_key = p.tx_key = nullptr;
        p.bytes_recv = 0;
        p.send_pending = false;
        memset(p.out, 's', sizeof(p.out));
        A.op_key_init(&p.rx_op, sizeof(p.rx_op));
        A.op_key_init(&p.tx_op, sizeof(p.tx_op));
        pj_sock_t rx, tx;
        // The chain stops at the first failure, and ok then keeps later pairs from being set up.
        // No worker runs yet, so no callback is delivered while the pairs are being built.
        ok = ok && socket_pair(type, &rx, &tx) == PJ_SUCCESS &&
             A.register_sock(pool, ioq, rx, &p, &cb, &p.rx_key) == PJ_SUCCESS &&
             A.register_sock(pool, ioq, tx, &p, &cb, &p.tx_key) == PJ_SUCCESS &&
             stream_recv(&p) == PJ_EPENDING;
        if (ok) {
            std::lock_guard<std::mutex> g(p.send_lock);
            // This first buffer starts the cycle: its arrival completes the read, whose callback
            // sends the next one. Sent at once or queued are equally good starts.
            pj_status_t rc = stream_send(&p);
            ok = rc == PJ_SUCCESS || rc == PJ_EPENDING;
        }
    }
    // After a failed setup no thread is started, and control falls through to the same teardown
    // with an empty list of workers.
    for (unsigned i = 0; ok && i < threads; ++i) {
        pj_thread_t *t = nullptr;
        args[i].ioq = ioq;
        ok = pj_thread_create(pool, "ioqw", &worker_main, &args[i], 0, 0, &t) == PJ_SUCCESS;
        if (ok)
            workers.push_back(t);
    }

    auto moved = [&] {
        pj_uint64_t sum = 0;
        for (stream_pair &p : items)
            sum += p.bytes_recv.load(std::memory_order_relaxed);
        return sum;
    };
    // Taken after the workers have started, so bytes moved while the threads were being created
    // are subtracted from the total.
    pj_uint64_t before = moved();
    if (ok) {
        // The benchmark thread only sleeps while the workers move the data.
        for (auto _ : state)
            pj_thread_sleep(kWindowMs);
    } else {
        state.SkipWithError("setup failed");
    }
    // Read before quit is set, so that what still arrives during shutdown is not credited to the
    // measured time.
    pj_uint64_t total = moved() - before;

    // The order matters: the workers must be joined before the keys go, since they may be inside a
    // callback using them; then the keys before the queue, and the pool last, since it was handed
    // to the queue, the keys and the threads for their memory.
    quit = true;
    for (pj_thread_t *t : workers) {
        pj_thread_join(t);
        pj_thread_destroy(t);
    }
    for (stream_pair &p : items) {
        if (p.rx_key)
            A.unregister(p.rx_key);
        if (p.tx_key)
            A.unregister(p.tx_key);
    }
    if (ioq)
        A.destroy(ioq);
    pj_pool_release(pool);
    // The library divides this by the wall time of the run, as register_pair asks for real time.
    // For example, 50 MB over five windows of 100 ms is reported as 100 MB per second.
    state.SetBytesProcessed((int64_t)total);
}

/* ---- per-packet costs ---------------------------------------------------- */

/* Re-arms the pending read at once, so that the next packet finds it queued. */
struct Reader
{
    const ioq_api *api;
    // The operation key, the buffer and the address fields are members because the queue writes to
    // them after arm has returned. The Reader must therefore outlive the key it reads from.
    pj_ioqueue_op_key_t op;
    char buf[2048];
    pj_sockaddr_in from;
    int fromlen;
    long completed = 0;

    pj_status_t arm(pj_ioqueue_key_t *key)
    {
        pj_ssize_t len = sizeof(buf);
        // An in and out value: it must hold the full size again before each read.
        fromlen = sizeof(from);
        return api->recvfrom(key, &op, buf, &len, PJ_IOQUEUE_ALWAYS_ASYNC, &from, &fromlen);
    }
};

template <const ioq_api &A>
void on_reader_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
{
    Reader *r = static_cast<Reader *>(A.get_user_data(key));
    // Null for the idle sockets and for the send and recvfrom benchmarks, which register without a
    // Reader. Their completions are not counted or re-armed.
    if (r) {
        r->completed += bytes > 0;
        r->arm(key);
    }
}

// Write completions need no work here: bm_sendto_queued learns of them from the return value of
// the poll.
void on_ignore_write(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, pj_ssize_t) {}

/* A queue with one registered socket, a plain peer socket, and idle
 * registered sockets each with a read that never completes. */
template <const ioq_api &A>
class Loopback
{
public:
    // Failures are not thrown but left visible in the members, so the caller must check ok()
    // before using the object. A null user_data means that no read is ever re-armed on the main
    // key.
    explicit Loopback(void *user_data, unsigned idle = 0) : idle_(idle)
    {
        static const pj_ioqueue_callback cb = {
            .on_read_complete = &on_reader_read<A>,
            .on_write_complete = &on_ignore_write,
        };
        pool_ = pj_pool_create(&runtime().cp.factory, "ioq-bench", 4000, 4000, nullptr);
        // Only 1 + idle sockets are registered, so one place stays free: 46 idle sockets give a
        // capacity of 48 for 47 keys.
        A.create(pool_, 2 + idle, &ioq_);
        pj_sock_t s = bound_socket(pj_SOCK_DGRAM(), &key_addr_);
        peer_ = bound_socket(pj_SOCK_DGRAM(), &peer_addr_);
        A.register_sock(pool_, ioq_, s, user_data, &cb, &key_);
        for (unsigned i = 0; i < idle; ++i) {
            pj_sockaddr_in a;
            pj_ioqueue_key_t *k = nullptr;
            pj_sock_t fd = bound_socket(pj_SOCK_DGRAM(), &a);
            // Stopping early leaves fewer keys than asked for, which ok() reports by comparing the
            // count with idle_.
            if (fd == PJ_INVALID_SOCKET ||
                A.register_sock(pool_, ioq_, fd, nullptr, &cb, &k) != PJ_SUCCESS)
                break;
            idle_keys_.push_back(k);
        }
        // Sized before the first read is queued, because the queue keeps pointers to these
        // elements and a later resize could move them.
        idle_ops_.resize(idle_keys_.size());
        for (size_t i = 0; i < idle_keys_.size(); ++i) {
            A.op_key_init(&idle_ops_[i], sizeof(idle_ops_[i]));
            pj_ssize_t len = sizeof(idle_buf_);
            // All idle reads share one small buffer. Nothing sends to these sockets, so no two
            // reads ever compete for it.
            A.recv(idle_keys_[i], &idle_ops_[i], idle_buf_, &len, 0);
        }
    }
    // The keys go before the queue and the pool last. The peer was never registered, so it is
    // closed directly. The operation keys and the idle buffer are members and still exist while
    // the pending reads are being dropped.
    ~Loopback()
    {
        for (pj_ioqueue_key_t *k : idle_keys_)
            A.unregister(k);
        if (key_)
            A.unregister(key_);
        if (peer_ != PJ_INVALID_SOCKET)
            pj_sock_close(peer_);
        if (ioq_)
            A.destroy(ioq_);
        pj_pool_release(pool_);
    }
    bool ok() const { return key_ && peer_ != PJ_INVALID_SOCKET && idle_keys_.size() == idle_; }

    pj_ioqueue_t *ioq() { return ioq_; }
    pj_ioqueue_key_t *key() { return key_; }
    pj_sock_t peer() { return peer_; }
    const pj_sockaddr_in &key_addr() const { return key_addr_; }
    const pj_sockaddr_in &peer_addr() const { return peer_addr_; }

    /* Takes one packet off the peer (waiting at most 1 s). */
    bool peer_recv(char *buf, size_t size)
    {
        struct pollfd p = {(int)peer_, POLLIN, 0};
        // Zero means a timeout and a negative value an error; both count as no packet. An empty
        // datagram gives false as well, as the receive must return more than zero bytes.
        if (::poll(&p, 1, 1000) != 1)
            return false;
        return ::recv((int)peer_, buf, size, MSG_DONTWAIT) > 0;
    }

private:
    unsigned idle_;
    pj_pool_t *pool_ = nullptr;
    pj_ioqueue_t *ioq_ = nullptr;
    pj_ioqueue_key_t *key_ = nullptr;
    pj_sock_t peer_ = PJ_INVALID_SOCKET;
    pj_sockaddr_in key_addr_{}, peer_addr_{};
    std::vector<pj_ioqueue_key_t *> idle_keys_;
    std::vector<pj_ioqueue_op_key_t> idle_ops_;
    char idle_buf_[64];
};

/* A pending recvfrom completed by a poll, re-armed from its callback, with
 * idle sockets beside it. */
template <const ioq_api &A>
void bm_poll_with_idle(benchmark::State &state, unsigned idle)
{
    // Declared before the Loopback so that it is destroyed after it: the pending read points into
    // the Reader until the key is unregistered.
    Reader reader;
    reader.api = &A;
    A.op_key_init(&reader.op, sizeof(reader.op));
    Loopback<A> lo(&reader, idle);
    if (!lo.ok() || reader.arm(lo.key()) != PJ_EPENDING) {
        state.SkipWithError("no pending read");
        return;
    }
    char pkt[160];
    memset(pkt, 'p', sizeof(pkt));
    const pj_time_val wait = {1, 0};
    for (auto _ : state) {
        ::sendto((int)lo.peer(), pkt, sizeof(pkt), 0, (const sockaddr *)&lo.key_addr(),
                 sizeof(pj_sockaddr_in));
        // Exactly one event is expected, the datagram just sent, because the idle sockets never
        // become ready. The callback re-arms the read inside this poll, so the next iteration
        // starts with a read already queued. The one second wait is only a limit for a lost
        // packet.
        if (A.poll(lo.ioq(), &wait) != 1) {
            state.SkipWithError("poll found nothing");
            break;
        }
    }
    // Equals the iteration count when every poll delivered a datagram with data.
    state.counters["completed"] = (double)reader.completed;
    state.SetItemsProcessed(state.iterations());
}

template <const ioq_api &A>
void bm_sendto_immediate(benchmark::State &state, size_t size)
{
    Loopback<A> lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt(size, 'm');
    char rx[2048];
    pj_ioqueue_op_key_t op;
    A.op_key_init(&op, sizeof(op));
    for (auto _ : state) {
        pj_ssize_t len = (pj_ssize_t)pkt.size();
        // Taking the packet off the peer keeps its receive buffer from filling up. That cost is
        // timed too and is the same for both queues, which pulls the ratio towards 1: sends of 2
        // and 4 us with 2 us of draining show as 6 / 4 = 1.5, not 2.
        if (A.sendto(lo.key(), &op, pkt.data(), &len, 0, &lo.peer_addr(),
                     sizeof(pj_sockaddr_in)) != PJ_SUCCESS ||
            !lo.peer_recv(rx, sizeof(rx))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/* Queued with PJ_IOQUEUE_ALWAYS_ASYNC, then sent by one poll. */
template <const ioq_api &A>
void bm_sendto_queued(benchmark::State &state, size_t size)
{
    Loopback<A> lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt(size, 'q');
    char rx[2048];
    pj_ioqueue_op_key_t op;
    A.op_key_init(&op, sizeof(op));
    const pj_time_val wait = {1, 0};
    for (auto _ : state) {
        pj_ssize_t len = (pj_ssize_t)pkt.size();
        // The three steps must happen in this order: the send is only queued, the poll performs it
        // as its single event, and only then can the peer receive it. The operation key is free
        // for the next round once the poll has completed it.
        if (A.sendto(lo.key(), &op, pkt.data(), &len, PJ_IOQUEUE_ALWAYS_ASYNC, &lo.peer_addr(),
                     sizeof(pj_sockaddr_in)) != PJ_EPENDING ||
            A.poll(lo.ioq(), &wait) != 1 || !lo.peer_recv(rx, sizeof(rx))) {
            state.SkipWithError("queued send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/* The packet is already there: recvfrom returns it at once. */
template <const ioq_api &A>
void bm_recvfrom_immediate(benchmark::State &state, size_t size)
{
    Loopback<A> lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt(size, 'r');
    char rx[2048];
    pj_sockaddr_in from;
    pj_ioqueue_op_key_t op;
    A.op_key_init(&op, sizeof(op));
    for (auto _ : state) {
        ::sendto((int)lo.peer(), pkt.data(), pkt.size(), 0, (const sockaddr *)&lo.key_addr(),
                 sizeof(pj_sockaddr_in));
        pj_ssize_t len = sizeof(rx);
        int fromlen = sizeof(from);
        // The raw send above is part of the timed iteration for both queues alike, as the packet
        // must be in the socket before this call.
        pj_status_t rc = A.recvfrom(lo.key(), &op, rx, &len, 0, &from, &fromlen);
        if (rc == PJ_EPENDING) {
            /* Not delivered yet on a busy host: let the poll finish it. */
            const pj_time_val wait = {1, 0};
            A.poll(lo.ioq(), &wait);
        } else if (rc != PJ_SUCCESS) {
            state.SkipWithError("recvfrom failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

/* ---- registration and the ratio table ------------------------------------ */

/* Each scenario twice in a row, ours then stock. */
template <typename... Args>
void register_pair(const std::string &name, void (*ours)(benchmark::State &, Args...),
                   void (*stock)(benchmark::State &, Args...), bool windowed, Args... args)
{
    for (int i = 0; i < 2; ++i) {
        // The suffixes are what print_ratios uses to find the two halves of a pair, so they must
        // change together.
        std::string n = name + (i == 0 ? "/ours" : "/stock");
        auto *b = benchmark::RegisterBenchmark(n.c_str(), i == 0 ? ours : stock, args...);
        // The iteration count is fixed because each iteration is a sleep of known length, and real
        // time is used because the sleeping thread spends almost no CPU time. Only aggregates are
        // reported, and the median of the three repetitions enters the ratio table.
        if (windowed)
            b->UseRealTime()->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
    }
}

void register_all()
{
    // Each protocol gets nine combinations of threads and pairs and one round without concurrency,
    // so both together make 20 scenarios, each run for the two queues.
    for (int udp = 1; udp >= 0; --udp) {
        const int type = udp ? pj_SOCK_DGRAM() : pj_SOCK_STREAM();
        for (unsigned threads : {1u, 2u, 4u}) {
            for (unsigned pairs : {1u, 2u, 4u}) {
                char n[96];
                snprintf(n, sizeof(n), "Throughput/%s/threads:%u/pairs:%u",
                         udp ? "udp" : "tcp", threads, pairs);
                // The first true marks the scenario as windowed; the last one is the concurrent
                // argument of bm_throughput.
                register_pair(n, &bm_throughput<kOurs>, &bm_throughput<kStock>, true, type,
                              threads, pairs, true);
            }
        }
        /* The stock test's second round: callbacks under the key lock. */
        char n[96];
        snprintf(n, sizeof(n), "Throughput/%s/threads:4/pairs:4/no-concurrency",
                 udp ? "udp" : "tcp");
        register_pair(n, &bm_throughput<kOurs>, &bm_throughput<kStock>, true, type, 4u, 4u,
                      false);
    }
    for (unsigned idle : {0u, 16u, 46u})
        register_pair("PollWithIdle/idle:" + std::to_string(idle), &bm_poll_with_idle<kOurs>,
                      &bm_poll_with_idle<kStock>, false, idle);
    // The loop variable is size_t so that its type matches the parameter of the benchmark
    // functions, as register_pair deduces one argument list from all of them. Both sizes fit the
    // 2048-byte receive buffers.
    for (size_t size : {160u, 1200u}) {
        std::string s = "/" + std::to_string(size);
        register_pair("SendtoImmediate" + s, &bm_sendto_immediate<kOurs>,
                      &bm_sendto_immediate<kStock>, false, size);
        /* The stock queue always tries a write at once: ours only. */
        benchmark::RegisterBenchmark(("SendtoQueuedAndPolled" + s + "/ours").c_str(),
                                     &bm_sendto_queued<kOurs>, size);
        register_pair("RecvfromImmediate" + s, &bm_recvfrom_immediate<kOurs>,
                      &bm_recvfrom_immediate<kStock>, false, size);
    }
}

/* Prints the runs as usual and keeps a speed figure of each: bytes per
 * second where there is one, else iterations per second. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            // Mean, deviation and the like are dropped. Plain runs of scenarios without
            // repetitions pass this test and are kept.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("bytes_per_second");
            // The adjusted time is per iteration, so its inverse is a speed. Its unit cancels out
            // in the ratio: 500 ns for ours against 1000 ns for stock gives 2.00.
            double speed = it != r.counters.end() ? it->second.value
                                                  : 1.0 / r.GetAdjustedRealTime();
            // Keyed by the function name alone, without the iteration, repetition and real-time
            // parts the library appends to the full name; otherwise the names would not end in the
            // suffix looked for later.
            speed_[r.run_name.function_name] = speed;
        }
    }
    void print_ratios() const
    {
        printf("\n%-52s %10s\n", "ours vs stock (above 1: ours faster)", "ratio");
        for (const auto &[name, speed] : speed_) {
            const std::string suffix = "/ours";
            // The length check comes first, since the subtraction after it would wrap around for a
            // shorter name.
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string base = name.substr(0, name.size() - suffix.size());
            auto stock = speed_.find(base + "/stock");
            // A scenario without a stock figure, because it was filtered out, failed or has no
            // stock half such as SendtoQueuedAndPolled, gets no line.
            if (stock != speed_.end() && stock->second > 0)
                printf("%-52s %10.2f\n", base.c_str(), speed / stock->second);
        }
    }

private:
    std::map<std::string, double> speed_;
};

} // namespace

int main(int argc, char **argv)
{
    // pjlib has to be initialised before register_all asks it for socket types and before any
    // benchmark runs.
    runtime();
    register_all();
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the options it knows, so anything left is a mistake and ends
    // the program before a benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Possible only after all runs, as the two halves of a pair are reported separately.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
