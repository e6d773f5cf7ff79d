/* The I/O queue's cost per UDP packet on loopback (127.0.0.1): sendto at
 * once and through the write queue, recvfrom at once and completed by a
 * poll. Each iteration moves one packet; the other side is a plain socket. */
#include <benchmark/benchmark.h>

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/sock.h>

#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace {

struct Runtime
{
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
    static Runtime rt;
    return rt;
}

pj_sock_t bound_udp(pj_sockaddr_in *addr)
{
    pj_sock_t s = PJ_INVALID_SOCKET;
    if (pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &s) != PJ_SUCCESS)
        return PJ_INVALID_SOCKET;
    pj_sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = pj_AF_INET();
    a.sin_addr.s_addr = pj_htonl(0x7f000001);
    int len = sizeof(*addr);
    if (pj_sock_bind(s, &a, sizeof(a)) != PJ_SUCCESS ||
        pj_sock_getsockname(s, addr, &len) != PJ_SUCCESS) {
        pj_sock_close(s);
        return PJ_INVALID_SOCKET;
    }
    return s;
}

/* Re-arms the pending read at once, so that the next packet finds it queued. */
struct Reader
{
    pj_ioqueue_op_key_t op;
    char buf[2048];
    pj_sockaddr_in from;
    int fromlen;
    long completed = 0;

    pj_status_t arm(pj_ioqueue_key_t *key)
    {
        pj_ssize_t len = sizeof(buf);
        fromlen = sizeof(from);
        return pj_ioqueue_recvfrom(key, &op, buf, &len, PJ_IOQUEUE_ALWAYS_ASYNC, &from, &fromlen);
    }
    static void on_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
    {
        Reader *r = static_cast<Reader *>(pj_ioqueue_get_user_data(key));
        r->completed += bytes > 0;
        r->arm(key);
    }
};

void on_write(pj_ioqueue_key_t *, pj_ioqueue_op_key_t *, pj_ssize_t) {}

const pj_ioqueue_callback kCallbacks = {
    .on_read_complete = &Reader::on_read,
    .on_write_complete = &on_write,
};

/* A queue with one registered socket and a plain peer socket. */
class Loopback
{
public:
    explicit Loopback(void *user_data)
    {
        pool_ = pj_pool_create(&runtime().cp.factory, "ioq-bench", 4000, 4000);
        pj_ioqueue_create(pool_, 4, &ioq_);
        pj_sock_t s = bound_udp(&key_addr_);
        peer_ = bound_udp(&peer_addr_);
        pj_ioqueue_register_sock(pool_, ioq_, s, user_data, &kCallbacks, &key_);
    }
    ~Loopback()
    {
        if (key_)
            pj_ioqueue_unregister(key_);
        if (peer_ != PJ_INVALID_SOCKET)
            pj_sock_close(peer_);
        if (ioq_)
            pj_ioqueue_destroy(ioq_);
        pj_pool_release(pool_);
    }
    bool ok() const { return key_ && peer_ != PJ_INVALID_SOCKET; }

    pj_ioqueue_t *ioq() { return ioq_; }
    pj_ioqueue_key_t *key() { return key_; }
    pj_sock_t peer() { return peer_; }
    const pj_sockaddr_in &key_addr() const { return key_addr_; }
    const pj_sockaddr_in &peer_addr() const { return peer_addr_; }

    /* Takes one packet off the peer (waiting at most 1 s). */
    bool peer_recv(char *buf, size_t size)
    {
        struct pollfd p = {(int)peer_, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1)
            return false;
        return ::recv((int)peer_, buf, size, MSG_DONTWAIT) > 0;
    }

private:
    pj_pool_t *pool_ = nullptr;
    pj_ioqueue_t *ioq_ = nullptr;
    pj_ioqueue_key_t *key_ = nullptr;
    pj_sock_t peer_ = PJ_INVALID_SOCKET;
    pj_sockaddr_in key_addr_{}, peer_addr_{};
};

void BM_SendtoImmediate(benchmark::State &state)
{
    Loopback lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt((size_t)state.range(0), 'm');
    char rx[2048];
    pj_ioqueue_op_key_t op;
    pj_ioqueue_op_key_init(&op, sizeof(op));
    for (auto _ : state) {
        pj_ssize_t len = (pj_ssize_t)pkt.size();
        if (pj_ioqueue_sendto(lo.key(), &op, pkt.data(), &len, 0, &lo.peer_addr(),
                              sizeof(pj_sockaddr_in)) != PJ_SUCCESS ||
            !lo.peer_recv(rx, sizeof(rx))) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendtoImmediate)->Arg(160)->Arg(1200);

/* Queued with PJ_IOQUEUE_ALWAYS_ASYNC, then sent and counted by one poll. */
void BM_SendtoQueuedAndPolled(benchmark::State &state)
{
    Loopback lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt((size_t)state.range(0), 'q');
    char rx[2048];
    pj_ioqueue_op_key_t op;
    pj_ioqueue_op_key_init(&op, sizeof(op));
    const pj_time_val wait = {1, 0};
    for (auto _ : state) {
        pj_ssize_t len = (pj_ssize_t)pkt.size();
        if (pj_ioqueue_sendto(lo.key(), &op, pkt.data(), &len, PJ_IOQUEUE_ALWAYS_ASYNC,
                              &lo.peer_addr(), sizeof(pj_sockaddr_in)) != PJ_EPENDING ||
            pj_ioqueue_poll(lo.ioq(), &wait) != 1 || !lo.peer_recv(rx, sizeof(rx))) {
            state.SkipWithError("queued send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendtoQueuedAndPolled)->Arg(160)->Arg(1200);

/* The packet is already there: recvfrom returns it at once. */
void BM_RecvfromImmediate(benchmark::State &state)
{
    Loopback lo(nullptr);
    if (!lo.ok()) {
        state.SkipWithError("no loopback socket");
        return;
    }
    std::vector<char> pkt((size_t)state.range(0), 'r');
    char rx[2048];
    pj_sockaddr_in from;
    pj_ioqueue_op_key_t op;
    pj_ioqueue_op_key_init(&op, sizeof(op));
    for (auto _ : state) {
        ::sendto((int)lo.peer(), pkt.data(), pkt.size(), 0, (const sockaddr *)&lo.key_addr(),
                 sizeof(pj_sockaddr_in));
        pj_ssize_t len = sizeof(rx);
        int fromlen = sizeof(from);
        pj_status_t rc = pj_ioqueue_recvfrom(lo.key(), &op, rx, &len, 0, &from, &fromlen);
        if (rc == PJ_EPENDING) {
            /* Not delivered yet on a busy host: let the poll finish it. */
            const pj_time_val wait = {1, 0};
            pj_ioqueue_poll(lo.ioq(), &wait);
        } else if (rc != PJ_SUCCESS) {
            state.SkipWithError("recvfrom failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecvfromImmediate)->Arg(160)->Arg(1200);

/* A pending recvfrom completed by a poll, re-armed from its callback. */
void BM_RecvfromPendingAndPolled(benchmark::State &state)
{
    Reader reader;
    pj_ioqueue_op_key_init(&reader.op, sizeof(reader.op));
    Loopback lo(&reader);
    if (!lo.ok() || reader.arm(lo.key()) != PJ_EPENDING) {
        state.SkipWithError("no pending read");
        return;
    }
    std::vector<char> pkt((size_t)state.range(0), 'p');
    const pj_time_val wait = {1, 0};
    for (auto _ : state) {
        ::sendto((int)lo.peer(), pkt.data(), pkt.size(), 0, (const sockaddr *)&lo.key_addr(),
                 sizeof(pj_sockaddr_in));
        if (pj_ioqueue_poll(lo.ioq(), &wait) != 1) {
            state.SkipWithError("poll found nothing");
            break;
        }
    }
    state.counters["completed"] = (double)reader.completed;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecvfromPendingAndPolled)->Arg(160)->Arg(1200);

} // namespace

BENCHMARK_MAIN();
