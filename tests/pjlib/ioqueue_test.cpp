/* The engine's I/O queue on loopback sockets (127.0.0.1 only). The queue's
 * clock is a manual one, so the key-reuse delay and the statistics' times
 * are checked without sleeping; real waits are only for loopback packets,
 * bounded by poll timeouts. */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/os.h>
#include <pj/os_ext.h>
#include <pj/sock.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

/* The queue's clock; a test moves it by hand. Starts away from 0, which
 * the queue reads as "not stamped". */
struct ManualClock
{
    pj_timestamp now;
    ManualClock() { now.u64 = 1000000000ull; }
    void advance_ms(unsigned ms) { pj_add_timestamp_msec(&now, ms); }
    // Has the signature the queue expects of a clock; `user` is the ManualClock given to
    // pj_ioqueue_set_clock, so that object must live as long as the queue may read it. Time stands
    // still between calls of advance_ms, which is why the tests can expect exact millisecond
    // values.
    static void read(void *user, pj_timestamp *ts) { *ts = static_cast<ManualClock *>(user)->now; }
};

// Port 0, the default, lets the system choose a free port at bind; callers learn it through
// getsockname.
pj_sockaddr_in loopback(pj_uint16_t port = 0)
{
    pj_sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = pj_AF_INET();
    a.sin_addr.s_addr = pj_htonl(0x7f000001);
    a.sin_port = pj_htons(port);
    return a;
}

/* What a key's callbacks saw; the key's user data. */
struct Seen
{
    // One finished read or write. The operation pointer lets a test check which request completed,
    // and `bytes` holds a negated status when the operation did not succeed.
    struct Io
    {
        pj_ioqueue_op_key_t *op;
        pj_ssize_t bytes;
    };
    std::vector<Io> reads, writes;
    std::vector<pj_status_t> connects;
    std::vector<pj_status_t> accepts;
    std::vector<pj_sock_t> accepted;
    std::function<void(pj_ioqueue_key_t *)> after_write;   /* runs inside on_write_complete */
    std::function<void(pj_ioqueue_key_t *)> during_read;   /* runs inside on_read_complete */

    // Gives null for a key registered without user data. The callbacks below dereference the
    // result, so such a key must not get completions.
    static Seen *of(pj_ioqueue_key_t *key) { return static_cast<Seen *>(pj_ioqueue_get_user_data(key)); }
    static void on_read(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op, pj_ssize_t bytes)
    {
        Seen *s = of(key);
        // Recorded before the hook runs, because the hook may queue the same operation again or
        // unregister the key.
        s->reads.push_back({op, bytes});
        if (s->during_read)
            s->during_read(key);
    }
    static void on_write(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *op, pj_ssize_t bytes)
    {
        Seen *s = of(key);
        s->writes.push_back({op, bytes});
        if (s->after_write)
            s->after_write(key);
    }
    static void on_accept(pj_ioqueue_key_t *key, pj_ioqueue_op_key_t *, pj_sock_t sock,
                          pj_status_t status)
    {
        // Both vectors grow together, so the status and the socket of one accept share an index.
        of(key)->accepts.push_back(status);
        of(key)->accepted.push_back(sock);
    }
    static void on_connect(pj_ioqueue_key_t *key, pj_status_t status)
    {
        of(key)->connects.push_back(status);
    }
};

const pj_ioqueue_callback kCallbacks = {
    .on_read_complete = &Seen::on_read,
    .on_write_complete = &Seen::on_write,
    .on_accept_complete = &Seen::on_accept,
    .on_connect_complete = &Seen::on_connect,
};

// An operation key that is initialised on construction. The overloaded operator& yields the inner
// key, so a test can write &op both when it queues an operation and when it compares the pointer a
// callback reported. The object must stay at its address while its operation is pending.
struct OpKey
{
    pj_ioqueue_op_key_t key;
    OpKey() { pj_ioqueue_op_key_init(&key, sizeof(key)); }
    pj_ioqueue_op_key_t *operator&() { return &key; }
};

/* Waits (bounded) until fd is readable, then reads one datagram or chunk. */
std::string raw_recv(pj_sock_t fd, int wait_ms = 2000)
{
    struct pollfd p = {(int)fd, POLLIN, 0};
    // A timeout gives "<nothing>" and a failed read "<error>", so a comparison with the expected
    // payload fails with a readable text. A wait of 0 only looks at what has already arrived.
    if (::poll(&p, 1, wait_ms) != 1)
        return "<nothing>";
    char buf[2048];
    ssize_t n = ::recv((int)fd, buf, sizeof(buf), MSG_DONTWAIT);
    return n < 0 ? "<error>" : std::string(buf, (size_t)n);
}

// Waits without taking the data, so a following queue operation still finds it.
bool wait_readable(pj_sock_t fd, int wait_ms = 2000)
{
    struct pollfd p = {(int)fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
}

// Fixture with one 64-key queue on a manual clock. Sockets have one of two owners: those in raw_
// are closed by the fixture, those registered with a queue are closed by unregistration. A test
// that registers a raw socket must therefore take it out of raw_, or it would be closed twice.
class IoqueueTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        p_ = pool("ioq", 4000, 4000);
        ASSERT_EQ(pj_ioqueue_create(p_, 64, &ioq_), PJ_SUCCESS);
        // Set before any key exists, so all time stamps of a test come from the same clock.
        ASSERT_EQ(pj_ioqueue_set_clock(ioq_, &ManualClock::read, &clock_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Keys go first, since unregistering needs a live queue; then the queue, then the sockets
        // it never owned.
        for (pj_ioqueue_key_t *k : keys_)
            pj_ioqueue_unregister(k);   /* a no-op for keys a test unregistered */
        if (ioq_) {
            EXPECT_EQ(pj_ioqueue_destroy(ioq_), PJ_SUCCESS);
        }
        for (pj_sock_t s : raw_)
            pj_sock_close(s);
        EngineTest::TearDown();
    }

    /* A socket the test keeps (closed at teardown). */
    pj_sock_t raw_socket(int type, pj_sockaddr_in *bound = nullptr)
    {
        pj_sock_t s = PJ_INVALID_SOCKET;
        EXPECT_EQ(pj_sock_socket(pj_AF_INET(), type, 0, &s), PJ_SUCCESS);
        pj_sockaddr_in a = loopback();
        EXPECT_EQ(pj_sock_bind(s, &a, sizeof(a)), PJ_SUCCESS);
        if (bound) {
            int len = sizeof(*bound);
            // Read after the bind, when the system has already replaced port 0 with a real one.
            EXPECT_EQ(pj_sock_getsockname(s, bound, &len), PJ_SUCCESS);
        }
        raw_.push_back(s);
        return s;
    }

    /* A socket the queue owns once registered (closed by unregistration). */
    pj_ioqueue_key_t *register_sock(pj_sock_t s, Seen *seen, pj_ioqueue_t *ioq = nullptr)
    {
        pj_ioqueue_key_t *key = nullptr;
        EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq ? ioq : ioq_, s, seen, &kCallbacks, &key),
                  PJ_SUCCESS);
        // A refused registration leaves the key null, and null must not reach the teardown loop.
        if (key)
            keys_.push_back(key);
        return key;
    }

    // Makes a bound UDP socket and hands it straight to the queue, which is why it is not added to
    // raw_. The optional descriptor is for waiting on the socket or sending around the queue; the
    // caller must not close it.
    pj_ioqueue_key_t *udp_key(Seen *seen, pj_sockaddr_in *bound = nullptr,
                              pj_sock_t *fd = nullptr)
    {
        pj_sock_t s = PJ_INVALID_SOCKET;
        EXPECT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &s), PJ_SUCCESS);
        pj_sockaddr_in a = loopback();
        EXPECT_EQ(pj_sock_bind(s, &a, sizeof(a)), PJ_SUCCESS);
        if (bound) {
            int len = sizeof(*bound);
            EXPECT_EQ(pj_sock_getsockname(s, bound, &len), PJ_SUCCESS);
        }
        if (fd)
            *fd = s;
        return register_sock(s, seen);
    }

    /* A connected TCP pair: the client side and the server's accepted side,
     * both plain blocking sockets. */
    void tcp_pair(pj_sock_t *client, pj_sock_t *server)
    {
        pj_sockaddr_in addr;
        pj_sock_t listener = raw_socket(pj_SOCK_STREAM(), &addr);
        ASSERT_EQ(pj_sock_listen(listener, 1), PJ_SUCCESS);
        ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_STREAM(), 0, client), PJ_SUCCESS);
        // The blocking connect can finish before accept is called because the kernel completes the
        // handshake for a listening socket. Only the server side is put in raw_; the client side
        // is left to the caller, and the tests here hand it to the queue.
        ASSERT_EQ(pj_sock_connect(*client, &addr, sizeof(addr)), PJ_SUCCESS);
        ASSERT_EQ(pj_sock_accept(listener, server, nullptr, nullptr), PJ_SUCCESS);
        raw_.push_back(*server);
    }

    /* Polls until done() or about 5 s of real time; returns done(). */
    bool poll_until(const std::function<bool()> &done)
    {
        const pj_time_val tick = {0, 100};
        // The condition is tested before each poll, so one that already holds costs no wait; 50
        // polls of 100 ms are the bound.
        for (int i = 0; i < 50 && !done(); ++i)
            pj_ioqueue_poll(ioq_, &tick);
        return done();
    }

    int poll_once(long msec = 1000)
    {
        // Splits the wait into seconds and milliseconds: 1000 becomes {1, 0} and 10 becomes {0,
        // 10}. The result is the number of events handled, not a status.
        pj_time_val t = {msec / 1000, msec % 1000};
        return pj_ioqueue_poll(ioq_, &t);
    }

    pj_ioqueue_send_stat stat_of(pj_ioqueue_key_t *key)
    {
        pj_ioqueue_send_stat st;
        // Filled with a non-zero pattern so that a field the call forgets to write shows up as a
        // wrong number instead of passing for a zero counter.
        memset(&st, 0xab, sizeof(st));
        EXPECT_EQ(pj_ioqueue_get_send_stat(key, &st), PJ_SUCCESS);
        return st;
    }

    pj_pool_t *p_ = nullptr;
    pj_ioqueue_t *ioq_ = nullptr;
    ManualClock clock_;
    // Keys to unregister at teardown. A key may be listed although a test already unregistered it,
    // and may even be listed twice, because repeated unregistration does nothing.
    std::vector<pj_ioqueue_key_t *> keys_;
    std::vector<pj_sock_t> raw_;
};

/* ---- send statistics ----------------------------------------------------- */

TEST_F(IoqueueTest, ThreeQueuedDatagramsDrainInOnePollAndAreCountedOnce)
{
    Seen seen;
    pj_sockaddr_in dst;
    pj_sock_t rx = raw_socket(pj_SOCK_DGRAM(), &dst);
    pj_ioqueue_key_t *key = udp_key(&seen);
    ASSERT_NE(key, nullptr);

    const char *payload[3] = {"one", "two", "three"};
    OpKey op[3];
    /* The first skips the immediate send; the others queue behind it
     * because a write is already queued. */
    for (int i = 0; i < 3; ++i) {
        pj_ssize_t len = (pj_ssize_t)strlen(payload[i]);
        EXPECT_EQ(pj_ioqueue_sendto(key, &op[i], payload[i], &len,
                                    i == 0 ? PJ_IOQUEUE_ALWAYS_ASYNC : 0, &dst, sizeof(dst)),
                  PJ_EPENDING)
            << i;
        // The three writes are stamped at 0, 10 and 20 ms and the clock then stands at 30, which
        // is the waiting time of the oldest one below.
        clock_.advance_ms(10);
    }
    pj_ioqueue_send_stat st = stat_of(key);
    EXPECT_EQ(st.num_async_write_queued, 3u);
    // Only the first write found the list empty, so the three queued writes make one list start.
    EXPECT_EQ(st.num_write_list_started, 1u);
    EXPECT_EQ(st.num_async_write_dispatched, 0u);
    EXPECT_EQ(st.num_write_list_flushed, 0u);
    EXPECT_EQ(st.cur_time_in_msec_async_write_waiting_in_queue, 30u);

    clock_.advance_ms(20);   /* queued at 0, 10, 20; dispatched at 50 */
    // The result counts completed writes, not sockets: a single key yields 3 here.
    EXPECT_EQ(poll_once(), 3);

    ASSERT_EQ(seen.writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Completions come in the order of queueing, and an operation key is free for reuse once
        // its callback has run.
        EXPECT_EQ(seen.writes[i].op, &op[i]);
        EXPECT_EQ(seen.writes[i].bytes, (pj_ssize_t)strlen(payload[i]));
        EXPECT_FALSE(pj_ioqueue_is_pending(key, &op[i]));
    }
    st = stat_of(key);
    EXPECT_EQ(st.num_async_write_queued, 3u);
    EXPECT_EQ(st.num_write_list_started, 1u);
    EXPECT_EQ(st.num_async_write_dispatched, 3u);
    EXPECT_EQ(st.num_write_list_flushed, 1u);
    // Dispatch is at 50 ms for all three, so their waits are 50, 40 and 30 and add up to 120. The
    // list itself ran once from 0 to 50 and adds 50, not the sum. Its start stamp then goes back
    // to 0, the value for "not stamped".
    EXPECT_EQ(st.total_time_in_msec_async_write_queue_to_dispatch, 50u + 40u + 30u);
    EXPECT_EQ(st.total_time_in_msec_write_list_start_to_flush, 50u);
    EXPECT_EQ(st.cur_time_in_msec_async_write_waiting_in_queue, 0u);
    EXPECT_EQ(st.write_list_start_stamp.u64, 0u);

    for (const char *p : payload)
        EXPECT_EQ(raw_recv(rx), p);
}

TEST_F(IoqueueTest, StatisticsTellTheOldestWaitAndGrowWithoutReset)
{
    Seen seen;
    pj_sockaddr_in dst;
    raw_socket(pj_SOCK_DGRAM(), &dst);
    pj_ioqueue_key_t *key = udp_key(&seen);
    ASSERT_NE(key, nullptr);

    EXPECT_EQ(stat_of(key).cur_time_in_msec_async_write_waiting_in_queue, 0u) << "empty list";

    OpKey a, b;
    pj_ssize_t len = 4;
    ASSERT_EQ(pj_ioqueue_sendto(key, &a, "aaaa", &len, PJ_IOQUEUE_ALWAYS_ASYNC, &dst, sizeof(dst)),
              PJ_EPENDING);
    clock_.advance_ms(25);
    // Passes no flag and is still queued: a direct send would overtake the write ahead of it.
    ASSERT_EQ(pj_ioqueue_sendto(key, &b, "bbbb", &len, 0, &dst, sizeof(dst)), PJ_EPENDING);
    clock_.advance_ms(15);

    /* The oldest queued write has waited 40 ms; reading resets nothing. */
    EXPECT_EQ(stat_of(key).cur_time_in_msec_async_write_waiting_in_queue, 40u);
    EXPECT_EQ(stat_of(key).cur_time_in_msec_async_write_waiting_in_queue, 40u);
    EXPECT_EQ(stat_of(key).num_async_write_queued, 2u);

    ASSERT_EQ(poll_once(), 2);
    EXPECT_EQ(stat_of(key).cur_time_in_msec_async_write_waiting_in_queue, 0u);

    /* A second burst starts the list again; totals keep growing. */
    ASSERT_EQ(pj_ioqueue_sendto(key, &a, "aaaa", &len, PJ_IOQUEUE_ALWAYS_ASYNC, &dst, sizeof(dst)),
              PJ_EPENDING);
    clock_.advance_ms(5);
    ASSERT_EQ(poll_once(), 1);
    pj_ioqueue_send_stat st = stat_of(key);
    EXPECT_EQ(st.num_async_write_queued, 3u);
    EXPECT_EQ(st.num_write_list_started, 2u);
    EXPECT_EQ(st.num_write_list_flushed, 2u);
    EXPECT_EQ(st.num_async_write_dispatched, 3u);
    // In the first burst a waited 25 + 15 = 40 ms and b 15; in the second a waited 5, together 60.
    // The list times are 40 and 5, together 45, because each burst counts from its first write to
    // its flush.
    EXPECT_EQ(st.total_time_in_msec_async_write_queue_to_dispatch, 40u + 15u + 5u);
    EXPECT_EQ(st.total_time_in_msec_write_list_start_to_flush, 40u + 5u);
}

TEST_F(IoqueueTest, ImmediateDatagramSendIsNotQueuedNorCounted)
{
    Seen seen;
    pj_sockaddr_in dst;
    pj_sock_t rx = raw_socket(pj_SOCK_DGRAM(), &dst);
    pj_ioqueue_key_t *key = udp_key(&seen);
    OpKey op;
    pj_ssize_t len = 5;
    // With nothing queued and no flag, the datagram is sent inside the call. The caller gets
    // PJ_SUCCESS and the byte count in `len`, and must not wait for a callback, as the empty
    // `writes` below confirms.
    EXPECT_EQ(pj_ioqueue_sendto(key, &op, "quick", &len, 0, &dst, sizeof(dst)), PJ_SUCCESS);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(raw_recv(rx), "quick");
    EXPECT_EQ(stat_of(key).num_async_write_queued, 0u);
    EXPECT_EQ(poll_once(0), 0);
    EXPECT_TRUE(seen.writes.empty());
}

TEST_F(IoqueueTest, StreamSendsChangeNoCounter)
{
    pj_sock_t client, server;
    tcp_pair(&client, &server);
    Seen seen;
    pj_ioqueue_key_t *key = register_sock(client, &seen);
    ASSERT_NE(key, nullptr);

    OpKey q, now;
    pj_ssize_t len = 5;
    // Forced through the queue just like the datagrams above, yet the counters stay at 0: they
    // cover datagram writes only.
    EXPECT_EQ(pj_ioqueue_send(key, &q, "hello", &len, PJ_IOQUEUE_ALWAYS_ASYNC), PJ_EPENDING);
    pj_ioqueue_send_stat st = stat_of(key);
    EXPECT_EQ(st.num_async_write_queued, 0u);
    EXPECT_EQ(st.num_write_list_started, 0u);
    EXPECT_EQ(st.cur_time_in_msec_async_write_waiting_in_queue, 0u) << "not stamped";
    // Moves the clock while the write waits, so that a stream write counted by mistake would add
    // 30 ms to the totals checked below.
    clock_.advance_ms(30);
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.writes.size(), 1u);
    EXPECT_EQ(seen.writes[0].bytes, 5);

    len = 6;
    // The list is empty again after the poll, so this send goes out directly and cannot overtake
    // "hello".
    EXPECT_EQ(pj_ioqueue_send(key, &now, " world", &len, 0), PJ_SUCCESS);

    st = stat_of(key);
    EXPECT_EQ(st.num_async_write_queued, 0u);
    EXPECT_EQ(st.num_async_write_dispatched, 0u);
    EXPECT_EQ(st.num_write_list_started, 0u);
    EXPECT_EQ(st.num_write_list_flushed, 0u);
    EXPECT_EQ(st.total_time_in_msec_async_write_queue_to_dispatch, 0u);
    EXPECT_EQ(st.total_time_in_msec_write_list_start_to_flush, 0u);

    std::string got;
    // A stream keeps no message borders: the two sends may arrive together or in pieces, so the
    // text is collected until all 11 bytes are there.
    while (got.size() < 11 && wait_readable(server))
        got += raw_recv(server);
    EXPECT_EQ(got, "hello world");
}

TEST_F(IoqueueTest, UnfinishedStreamWriteStaysQueuedUntilAllIsSent)
{
    pj_sock_t client, server;
    tcp_pair(&client, &server);
    /* A send buffer far smaller than the data: each poll sends a part. */
    int small = 4096;
    ASSERT_EQ(setsockopt((int)client, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    Seen seen;
    pj_ioqueue_key_t *key = register_sock(client, &seen);
    ASSERT_NE(key, nullptr);

    std::vector<char> data(1 << 20);
    // The i / 251 term shifts the pattern as it goes, so a block that is lost, repeated or sent
    // from a wrong offset does not match its neighbours by chance.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 7 + i / 251);
    OpKey op;
    pj_ssize_t len = (pj_ssize_t)data.size();
    ASSERT_EQ(pj_ioqueue_send(key, &op, data.data(), &len, PJ_IOQUEUE_ALWAYS_ASYNC), PJ_EPENDING);

    std::vector<char> got;
    int polls = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // This thread both sends and receives. If it did not empty the peer's socket between polls,
    // the kernel buffers would fill up and the write could never finish; the 10 s deadline ends
    // the loop in that case.
    while (seen.writes.empty() && std::chrono::steady_clock::now() < deadline) {
        /* Short polls: the peer is drained between them, by this thread. */
        polls += poll_once(10) > 0;
        char buf[65536];
        ssize_t n;
        while ((n = ::recv((int)server, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            got.insert(got.end(), buf, buf + n);
    }
    ASSERT_EQ(seen.writes.size(), 1u) << "one completion for the whole buffer";
    EXPECT_EQ(seen.writes[0].bytes, (pj_ssize_t)data.size());
    // A poll that sends only part of the buffer counts as an event although no callback runs, so
    // several counted polls go with a single completion.
    EXPECT_GT(polls, 1) << "the buffer needed several polls";
    // Completion means that the kernel took the last byte, not that the peer has read it, so the
    // rest is still to be collected here.
    while (got.size() < data.size() && wait_readable(server)) {
        char buf[65536];
        ssize_t n = ::recv((int)server, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    // Compared as a bool, so that a mismatch does not print two buffers of a megabyte each.
    EXPECT_TRUE(got == data);
}

/* ---- keys ---------------------------------------------------------------- */

TEST_F(IoqueueTest, CreateAcceptsOneToSixtyFourKeysAndLogsTheQueue)
{
    pj_ioqueue_t *q = nullptr;
    // The valid range is 1 to 64, so the values just outside both ends are tried. None of the
    // refused calls may touch q.
    EXPECT_EQ(pj_ioqueue_create(p_, 0, &q), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_create(p_, 65, &q), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_create(nullptr, 1, &q), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_create(p_, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(q, nullptr);
    log_.clear();
    ASSERT_EQ(pj_ioqueue_create(p_, 1, &q), PJ_SUCCESS);
    char line[64];
    snprintf(line, sizeof(line), "epoll I/O Queue created (%p)", (void *)q);
    EXPECT_TRUE(log_.contains(line));
    EXPECT_STREQ(pj_ioqueue_name(), "epoll");
    EXPECT_EQ(pj_ioqueue_destroy(q), PJ_SUCCESS);
}

TEST_F(IoqueueTest, SixtyFifthKeyIsRefusedAndAFreedKeyReturnsAfterTheDelay)
{
    std::vector<pj_ioqueue_key_t *> keys;
    for (int i = 0; i < 64; ++i) {
        // No user data: these keys only take up slots and never have an operation queued, so their
        // callbacks do not run.
        pj_ioqueue_key_t *k = udp_key(nullptr);
        ASSERT_NE(k, nullptr) << i;
        keys.push_back(k);
    }
    EXPECT_TRUE(log_.contains("active count 64"));

    pj_sock_t extra = raw_socket(pj_SOCK_DGRAM());
    pj_ioqueue_key_t *key = keys[0];   /* must come back cleared */
    // The key variable starts out non-null on purpose, to show that a refusal overwrites it and a
    // caller is not left with a stale pointer.
    EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq_, extra, nullptr, &kCallbacks, &key), PJ_ETOOMANY);
    EXPECT_EQ(key, nullptr);

    log_.clear();
    ASSERT_EQ(pj_ioqueue_unregister(keys[10]), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("remaining count 63"));

    /* Fewer than 64 registered, but the freed key waits 500 ms. */
    EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq_, extra, nullptr, &kCallbacks, &key), PJ_ETOOMANY);
    // The delay runs on the manual clock and its end is inclusive: refused at 499 ms, granted at
    // exactly 500.
    clock_.advance_ms(499);
    EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq_, extra, nullptr, &kCallbacks, &key), PJ_ETOOMANY);
    clock_.advance_ms(1);
    ASSERT_EQ(pj_ioqueue_register_sock(p_, ioq_, extra, nullptr, &kCallbacks, &key), PJ_SUCCESS);
    EXPECT_EQ(key, keys[10]) << "the only free key";
    // `extra` is the last entry because udp_key adds nothing to raw_.
    raw_.pop_back();   /* the queue owns it now */
    // This pointer is already in keys_ from its first use; the second unregistration at teardown
    // has no effect.
    keys_.push_back(key);
}

TEST_F(IoqueueTest, KeyUnregisteredInsideACallbackIsReusedOnlyAfterThePollLetsGo)
{
    pj_ioqueue_t *one = nullptr;
    // With room for a single key, a registration can succeed only if that very key has become
    // reusable.
    ASSERT_EQ(pj_ioqueue_create(p_, 1, &one), PJ_SUCCESS);
    ASSERT_EQ(pj_ioqueue_set_clock(one, &ManualClock::read, &clock_), PJ_SUCCESS);

    Seen seen;
    pj_sockaddr_in self;
    pj_sock_t s = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &s), PJ_SUCCESS);
    pj_sockaddr_in a = loopback();
    ASSERT_EQ(pj_sock_bind(s, &a, sizeof(a)), PJ_SUCCESS);
    int alen = sizeof(self);
    ASSERT_EQ(pj_sock_getsockname(s, &self, &alen), PJ_SUCCESS);
    pj_ioqueue_key_t *key = register_sock(s, &seen, one);
    ASSERT_NE(key, nullptr);

    /* A pending read with data waiting, and a queued write to itself: one
     * poll collects both; the write's callback unregisters the key. */
    pj_sock_t tx = raw_socket(pj_SOCK_DGRAM());
    ASSERT_EQ(::sendto((int)tx, "x", 1, 0, (const sockaddr *)&self, sizeof(self)), 1);
    // The datagram has to be there before the poll; otherwise the poll might collect only the
    // write and the read would not be tested against a closing key.
    ASSERT_TRUE(wait_readable(s));
    OpKey r, w;
    char buf[16];
    pj_ssize_t rlen = sizeof(buf), wlen = 1;
    // The flag keeps the waiting datagram from being read at once, so that read and write are both
    // pending when the poll starts.
    ASSERT_EQ(pj_ioqueue_recv(key, &r, buf, &rlen, PJ_IOQUEUE_ALWAYS_ASYNC), PJ_EPENDING);
    ASSERT_EQ(pj_ioqueue_sendto(key, &w, "y", &wlen, PJ_IOQUEUE_ALWAYS_ASYNC, &self, sizeof(self)),
              PJ_EPENDING);
    // Unregisters from inside the poll, while the same poll still has the key's read to deal with.
    seen.after_write = [](pj_ioqueue_key_t *k) { EXPECT_EQ(pj_ioqueue_unregister(k), PJ_SUCCESS); };

    pj_time_val t = {1, 0};
    EXPECT_EQ(pj_ioqueue_poll(one, &t), 2) << "the closing key's read counts as handled";
    EXPECT_EQ(seen.writes.size(), 1u);
    EXPECT_TRUE(seen.reads.empty()) << "no callback for a closing key";

    /* The poll dropped the last reference at the clock's "now". */
    Seen other;
    pj_sock_t s2 = raw_socket(pj_SOCK_DGRAM());
    pj_ioqueue_key_t *k2 = nullptr;
    // No time has passed since the poll let go of the key, so its 500 ms delay has only begun and
    // the single slot is still blocked.
    EXPECT_EQ(pj_ioqueue_register_sock(p_, one, s2, &other, &kCallbacks, &k2), PJ_ETOOMANY);
    clock_.advance_ms(500);
    EXPECT_EQ(pj_ioqueue_register_sock(p_, one, s2, &other, &kCallbacks, &k2), PJ_SUCCESS);
    raw_.pop_back();
    EXPECT_EQ(pj_ioqueue_unregister(k2), PJ_SUCCESS);
    // The listed key belongs to `one`, which is destroyed next, so teardown must not touch it.
    keys_.clear();
    EXPECT_EQ(pj_ioqueue_destroy(one), PJ_SUCCESS);
}

TEST_F(IoqueueTest, RegistrationFailureOnABadDescriptorLosesNoKey)
{
    pj_ioqueue_t *one = nullptr;
    ASSERT_EQ(pj_ioqueue_create(p_, 1, &one), PJ_SUCCESS);
    int bad = 900;
    // F_GETFD fails for a descriptor that is not open, so the loop stops at the first unused
    // number from 900 up.
    while (fcntl(bad, F_GETFD) != -1)
        ++bad;
    pj_ioqueue_key_t *key = nullptr;
    EXPECT_EQ(pj_ioqueue_register_sock(p_, one, bad, nullptr, &kCallbacks, &key),
              PJ_STATUS_FROM_OS(EBADF));
    EXPECT_EQ(key, nullptr);

    pj_sock_t s = raw_socket(pj_SOCK_DGRAM());
    // The queue has one key and the clock has not moved. Success here shows that the failed
    // attempt gave its key back at once, without the reuse delay of an unregistered key.
    ASSERT_EQ(pj_ioqueue_register_sock(p_, one, s, nullptr, &kCallbacks, &key), PJ_SUCCESS);
    raw_.pop_back();
    EXPECT_EQ(pj_ioqueue_unregister(key), PJ_SUCCESS);
    EXPECT_EQ(pj_ioqueue_destroy(one), PJ_SUCCESS);
}

TEST_F(IoqueueTest, DescriptorAboveSixtyFourWorks)
{
    pj_sockaddr_in addr;
    pj_sock_t s = raw_socket(pj_SOCK_DGRAM(), &addr);
    int high = 200;
    while (fcntl(high, F_GETFD) != -1)
        ++high;
    // Both descriptors now refer to one bound socket. The low one is closed and removed from raw_,
    // so that only the high one, 200 or above, is left to register; the address in `addr` stays
    // valid throughout.
    ASSERT_EQ(dup2((int)s, high), high);
    raw_.pop_back();
    pj_sock_close(s);

    Seen seen;
    pj_ioqueue_key_t *key = register_sock(high, &seen);
    ASSERT_NE(key, nullptr);
    pj_sockaddr_in peer_addr;
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM(), &peer_addr);

    OpKey r, w;
    char buf[32];
    pj_sockaddr_in from;
    int fromlen = sizeof(from);
    pj_ssize_t rlen = sizeof(buf);
    // Nothing has been sent yet, so the read is queued. The buffer, `from` and `fromlen` are
    // filled by a later poll and must stay alive until then.
    ASSERT_EQ(pj_ioqueue_recvfrom(key, &r, buf, &rlen, 0, &from, &fromlen), PJ_EPENDING);
    pj_ssize_t wlen = 4;
    ASSERT_EQ(pj_ioqueue_sendto(key, &w, "high", &wlen, PJ_IOQUEUE_ALWAYS_ASYNC, &peer_addr,
                                sizeof(peer_addr)),
              PJ_EPENDING);
    ASSERT_EQ(::sendto((int)peer, "ping", 4, 0, (const sockaddr *)&addr, sizeof(addr)), 4);

    // Read and write may finish in different polls, so the test waits for both before it looks at
    // either.
    ASSERT_TRUE(poll_until([&] { return !seen.reads.empty() && !seen.writes.empty(); }));
    EXPECT_EQ(seen.reads[0].bytes, 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(from.sin_port, peer_addr.sin_port);
    EXPECT_EQ(seen.writes[0].bytes, 4);
    EXPECT_EQ(raw_recv(peer), "high");
}

TEST_F(IoqueueTest, AtMostSixteenEventsArePolledAtOnce)
{
    constexpr int kKeys = 20;
    Seen seen;
    std::vector<pj_ioqueue_key_t *> keys;
    // Sized once and never grown: the queue holds pointers to these operation keys and to the
    // buffers while the reads are pending.
    std::vector<OpKey> ops(kKeys);
    std::vector<std::vector<char>> bufs(kKeys, std::vector<char>(16));
    pj_sock_t tx = raw_socket(pj_SOCK_DGRAM());
    std::vector<pj_sock_t> fds;
    for (int i = 0; i < kKeys; ++i) {
        pj_sockaddr_in a;
        pj_sock_t fd;
        pj_ioqueue_key_t *k = udp_key(&seen, &a, &fd);
        ASSERT_NE(k, nullptr);
        pj_ssize_t len = 16;
        ASSERT_EQ(pj_ioqueue_recv(k, &ops[i], bufs[i].data(), &len, 0), PJ_EPENDING);
        ASSERT_EQ(::sendto((int)tx, "d", 1, 0, (const sockaddr *)&a, sizeof(a)), 1);
        keys.push_back(k);
        fds.push_back(fd);
    }
    // All 20 sockets must be readable before the first poll, or it could return fewer than 16
    // because data is missing and not because of the limit.
    for (pj_sock_t fd : fds)
        ASSERT_TRUE(wait_readable(fd));
    EXPECT_EQ(poll_once(), PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL);
    EXPECT_EQ(seen.reads.size(), 16u);
    // The 4 reads left over are not lost; the next poll picks them up.
    EXPECT_EQ(poll_once(), kKeys - 16);
    EXPECT_EQ(seen.reads.size(), (size_t)kKeys);
}

/* ---- reads --------------------------------------------------------------- */

TEST_F(IoqueueTest, RecvfromCompletesAtOnceWhenDataIsThere)
{
    Seen seen;
    pj_sockaddr_in addr, peer_addr;
    pj_sock_t fd;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr, &fd);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM(), &peer_addr);
    ASSERT_EQ(::sendto((int)peer, "ready", 5, 0, (const sockaddr *)&addr, sizeof(addr)), 5);
    ASSERT_TRUE(wait_readable(fd));

    OpKey op;
    char buf[32];
    pj_sockaddr_in from;
    int fromlen = sizeof(from);
    pj_ssize_t len = sizeof(buf);
    // With data waiting and no flag, the read is served inside the call: length, payload and
    // sender are valid on return, the operation key is not pending, and no callback follows.
    ASSERT_EQ(pj_ioqueue_recvfrom(key, &op, buf, &len, 0, &from, &fromlen), PJ_SUCCESS);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(buf, 5), "ready");
    EXPECT_EQ(fromlen, (int)sizeof(pj_sockaddr_in));
    EXPECT_EQ(from.sin_port, peer_addr.sin_port);
    EXPECT_FALSE(pj_ioqueue_is_pending(key, &op));
    EXPECT_EQ(poll_once(0), 0);
    EXPECT_TRUE(seen.reads.empty()) << "no callback for an immediate read";
}

TEST_F(IoqueueTest, RecvfromWithoutDataIsQueuedAndCompletedByPoll)
{
    Seen seen;
    pj_sockaddr_in addr, peer_addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM(), &peer_addr);

    OpKey op;
    char buf[32];
    pj_sockaddr_in from;
    memset(&from, 0, sizeof(from));
    int fromlen = sizeof(from);
    pj_ssize_t len = sizeof(buf);
    ASSERT_EQ(pj_ioqueue_recvfrom(key, &op, buf, &len, 0, &from, &fromlen), PJ_EPENDING);
    EXPECT_TRUE(pj_ioqueue_is_pending(key, &op));
    // A poll with nothing to read returns 0 and leaves the operation queued.
    EXPECT_EQ(poll_once(0), 0) << "nothing arrived yet";

    ASSERT_EQ(::sendto((int)peer, "later", 5, 0, (const sockaddr *)&addr, sizeof(addr)), 5);
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.reads.size(), 1u);
    EXPECT_EQ(seen.reads[0].op, &op);
    EXPECT_EQ(seen.reads[0].bytes, 5);
    EXPECT_EQ(std::string(buf, 5), "later");
    // The sender's address was written during the poll into the variable passed when the read was
    // queued.
    EXPECT_EQ(from.sin_port, peer_addr.sin_port);
    EXPECT_FALSE(pj_ioqueue_is_pending(key, &op));
}

TEST_F(IoqueueTest, AlwaysAsyncQueuesARecvEvenWithDataWaiting)
{
    Seen seen;
    pj_sockaddr_in addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM());
    ASSERT_EQ(::sendto((int)peer, "wait", 4, 0, (const sockaddr *)&addr, sizeof(addr)), 4);

    OpKey op;
    char buf[32];
    pj_ssize_t len = sizeof(buf);
    // Without the flag this call could return PJ_SUCCESS, because the datagram has already been
    // sent. With it the read must go through the poll and its callback.
    ASSERT_EQ(pj_ioqueue_recv(key, &op, buf, &len, PJ_IOQUEUE_ALWAYS_ASYNC), PJ_EPENDING);
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.reads.size(), 1u);
    EXPECT_EQ(seen.reads[0].bytes, 4) << "the flag bit did not reach recv()";
}

TEST_F(IoqueueTest, StreamRecvImmediateAndPending)
{
    pj_sock_t client, server;
    tcp_pair(&client, &server);
    Seen seen;
    pj_ioqueue_key_t *key = register_sock(client, &seen);
    ASSERT_NE(key, nullptr);

    OpKey op;
    char buf[32];
    pj_ssize_t len = sizeof(buf);
    ASSERT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_EPENDING);
    ASSERT_EQ(::send((int)server, "abc", 3, 0), 3);
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.reads.size(), 1u);
    EXPECT_EQ(seen.reads[0].bytes, 3);

    ASSERT_EQ(::send((int)server, "defg", 4, 0), 4);
    // Makes sure the bytes have arrived, so that the next call takes the immediate path instead of
    // being queued.
    ASSERT_TRUE(wait_readable(client));
    // `len` is both the buffer size on entry and the byte count on immediate success, so it is set
    // again before each read.
    len = sizeof(buf);
    EXPECT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_SUCCESS);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(std::string(buf, 4), "defg");

    /* The peer's close reaches a pending read as 0 bytes. */
    len = sizeof(buf);
    ASSERT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_EPENDING);
    ::shutdown((int)server, SHUT_WR);
    // Only the sending direction of the peer was shut down; a pending read completes with 0 bytes,
    // which is the end of the stream and not an error.
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.reads.size(), 2u);
    EXPECT_EQ(seen.reads[1].bytes, 0);
}

/* ---- connect and accept -------------------------------------------------- */

TEST_F(IoqueueTest, RefusedConnectReportsAFailure)
{
    /* A loopback port nobody listens on: bound once, then closed. */
    pj_sockaddr_in closed;
    {
        pj_sock_t t = PJ_INVALID_SOCKET;
        ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_STREAM(), 0, &t), PJ_SUCCESS);
        pj_sockaddr_in a = loopback();
        ASSERT_EQ(pj_sock_bind(t, &a, sizeof(a)), PJ_SUCCESS);
        int len = sizeof(closed);
        ASSERT_EQ(pj_sock_getsockname(t, &closed, &len), PJ_SUCCESS);
        // After the close nothing listens on this port, so a connection to it is refused.
        pj_sock_close(t);
    }
    pj_sock_t s = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_STREAM(), 0, &s), PJ_SUCCESS);
    Seen seen;
    pj_ioqueue_key_t *key = register_sock(s, &seen);
    ASSERT_NE(key, nullptr);

    pj_status_t rc = pj_ioqueue_connect(key, &closed, sizeof(closed));
    // The system may refuse a loopback connect during the call or only later; both ways are
    // accepted, each with its own check.
    if (rc == PJ_EPENDING) {
        EXPECT_EQ(pj_ioqueue_connect(key, &closed, sizeof(closed)), PJ_EPENDING)
            << "a connect already in progress";
        ASSERT_TRUE(poll_until([&] { return !seen.connects.empty(); }));
        // The second connect call above was answered with PJ_EPENDING and must not bring a second
        // callback.
        ASSERT_EQ(seen.connects.size(), 1u);
        EXPECT_LT(seen.connects[0], 0);
        // The callback gets the status negated, while the immediate path below returns the same
        // status as a positive value.
        EXPECT_EQ(seen.connects[0], -PJ_STATUS_FROM_OS(ECONNREFUSED));
        EXPECT_EQ(poll_once(0), 0) << "the socket left the sets";
    } else {
        EXPECT_EQ(rc, PJ_STATUS_FROM_OS(ECONNREFUSED));
    }
}

TEST_F(IoqueueTest, ConnectAndAcceptCompleteThroughThePoll)
{
    pj_sockaddr_in laddr;
    pj_sock_t ls = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_STREAM(), 0, &ls), PJ_SUCCESS);
    pj_sockaddr_in a = loopback();
    ASSERT_EQ(pj_sock_bind(ls, &a, sizeof(a)), PJ_SUCCESS);
    int alen = sizeof(laddr);
    ASSERT_EQ(pj_sock_getsockname(ls, &laddr, &alen), PJ_SUCCESS);
    ASSERT_EQ(pj_sock_listen(ls, 4), PJ_SUCCESS);
    Seen lseen, cseen;
    pj_ioqueue_key_t *lkey = register_sock(ls, &lseen);

    OpKey aop;
    pj_sock_t accepted = PJ_INVALID_SOCKET;
    pj_sockaddr_in local, remote;
    int addrlen = sizeof(remote);
    // No client exists yet, so the accept is queued. The new socket and both addresses are written
    // when a poll completes it, so these variables must live until then.
    ASSERT_EQ(pj_ioqueue_accept(lkey, &aop, &accepted, &local, &remote, &addrlen), PJ_EPENDING);

    pj_sock_t cs = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_STREAM(), 0, &cs), PJ_SUCCESS);
    pj_ioqueue_key_t *ckey = register_sock(cs, &cseen);
    pj_status_t rc = pj_ioqueue_connect(ckey, &laddr, sizeof(laddr));
    ASSERT_TRUE(rc == PJ_EPENDING || rc == PJ_SUCCESS) << rc;

    ASSERT_TRUE(poll_until([&] {
        // A connect that succeeded at once brings no callback, so its completion is awaited only
        // if the call returned PJ_EPENDING.
        return !lseen.accepts.empty() && (rc == PJ_SUCCESS || !cseen.connects.empty());
    }));
    if (rc == PJ_EPENDING) {
        EXPECT_EQ(cseen.connects.at(0), PJ_SUCCESS);
    }
    EXPECT_EQ(lseen.accepts.at(0), PJ_SUCCESS);
    ASSERT_NE(accepted, PJ_INVALID_SOCKET);
    EXPECT_EQ(lseen.accepted.at(0), accepted);
    // The queue does not own the accepted socket, so the fixture has to close it.
    raw_.push_back(accepted);
    EXPECT_EQ(local.sin_port, laddr.sin_port) << "local address filled";
    EXPECT_EQ(remote.sin_addr.s_addr, pj_htonl(0x7f000001));
}

/* ---- unregistration and closing keys ------------------------------------- */

TEST_F(IoqueueTest, UnregisterWithOperationsQueuedClosesAndCallsNothing)
{
    Seen seen;
    pj_sockaddr_in addr, peer_addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM(), &peer_addr);

    OpKey r, w;
    char buf[16];
    pj_ssize_t rlen = sizeof(buf), wlen = 3;
    ASSERT_EQ(pj_ioqueue_recv(key, &r, buf, &rlen, 0), PJ_EPENDING);
    ASSERT_EQ(pj_ioqueue_sendto(key, &w, "out", &wlen, PJ_IOQUEUE_ALWAYS_ASYNC, &peer_addr,
                                sizeof(peer_addr)),
              PJ_EPENDING);
    ASSERT_EQ(::sendto((int)peer, "in", 2, 0, (const sockaddr *)&addr, sizeof(addr)), 2);

    log_.clear();
    // At this point a read with data already sent to it and a write are both queued. Unregistering
    // drops them silently: neither gets a callback, not even one that reports a cancellation.
    ASSERT_EQ(pj_ioqueue_unregister(key), PJ_SUCCESS);
    EXPECT_EQ(log_.count("pj_ioqueue_unregister: removed socket"), 1u);
    EXPECT_EQ(poll_once(0), 0);
    EXPECT_TRUE(seen.reads.empty());
    EXPECT_TRUE(seen.writes.empty());
    /* Loopback delivers within sendto(), so nothing now means never. */
    EXPECT_EQ(raw_recv(peer, 0), "<nothing>") << "the queued write was dropped";

    EXPECT_EQ(pj_ioqueue_unregister(key), PJ_SUCCESS) << "a second one does nothing";
    EXPECT_EQ(log_.count("pj_ioqueue_unregister: removed socket"), 1u);
}

TEST_F(IoqueueTest, EveryOperationOnAClosingKeyIsCancelled)
{
    Seen seen;
    pj_sockaddr_in addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    ASSERT_EQ(pj_ioqueue_unregister(key), PJ_SUCCESS);

    OpKey op;
    char buf[8] = "data";
    // The arguments are all valid, so the result can only come from the state of the key. That
    // holds even for accept and connect, which a datagram key would not normally be used for.
    pj_ssize_t len = 4;
    int addrlen = sizeof(addr);
    pj_sock_t ns;
    EXPECT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_ECANCELLED);
    EXPECT_EQ(pj_ioqueue_recvfrom(key, &op, buf, &len, 0, &addr, &addrlen), PJ_ECANCELLED);
    EXPECT_EQ(pj_ioqueue_send(key, &op, buf, &len, 0), PJ_ECANCELLED);
    EXPECT_EQ(pj_ioqueue_sendto(key, &op, buf, &len, 0, &addr, sizeof(addr)), PJ_ECANCELLED);
    EXPECT_EQ(pj_ioqueue_accept(key, &op, &ns, nullptr, nullptr, nullptr), PJ_ECANCELLED);
    EXPECT_EQ(pj_ioqueue_connect(key, &addr, sizeof(addr)), PJ_ECANCELLED);
    EXPECT_FALSE(pj_ioqueue_is_pending(key, &op));
}

TEST_F(IoqueueTest, MissingArgumentsAreRefused)
{
    Seen seen;
    pj_sockaddr_in addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    OpKey op;
    char buf[8];
    pj_ssize_t len = 8;
    pj_sock_t ns;
    // Each call on the live key spoils one argument and keeps the others valid, so a refusal can
    // be traced to that argument.
    EXPECT_EQ(pj_ioqueue_recv(nullptr, &op, buf, &len, 0), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_recv(key, nullptr, buf, &len, 0), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_recv(key, &op, nullptr, &len, 0), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_recv(key, &op, buf, nullptr, 0), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_recvfrom(key, &op, nullptr, &len, 0, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_send(key, &op, nullptr, &len, 0), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_sendto(key, &op, buf, nullptr, 0, &addr, sizeof(addr)), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_accept(key, &op, nullptr, nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_accept(nullptr, &op, &ns, nullptr, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_connect(key, nullptr, sizeof(addr)), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_unregister(nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_set_concurrency(nullptr, PJ_TRUE), PJ_EINVAL);
    EXPECT_EQ(pj_ioqueue_get_user_data(nullptr), nullptr);
    EXPECT_EQ(pj_ioqueue_get_send_stat(nullptr, nullptr), PJ_EINVAL);
    // Poll returns a count of events, so an error comes back as a negative value.
    EXPECT_EQ(pj_ioqueue_poll(nullptr, nullptr), -PJ_EINVAL);

    pj_ioqueue_key_t *k = nullptr;
    EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq_, PJ_INVALID_SOCKET, nullptr, &kCallbacks, &k),
              PJ_EINVAL);
    // Descriptor 0 is not the invalid-socket value, so it is the null callback table that is
    // refused here.
    EXPECT_EQ(pj_ioqueue_register_sock(p_, ioq_, 0, nullptr, nullptr, &k), PJ_EINVAL);
    // The refused calls left the key as it was.
    EXPECT_EQ(pj_ioqueue_get_user_data(key), &seen);
}

TEST_F(IoqueueTest, BusyOperationKeyAndOversizedAddressAreRefused)
{
    Seen seen;
    pj_sockaddr_in dst;
    raw_socket(pj_SOCK_DGRAM(), &dst);
    pj_ioqueue_key_t *key = udp_key(&seen);
    OpKey op;
    pj_ssize_t len = 1;
    ASSERT_EQ(pj_ioqueue_sendto(key, &op, "1", &len, PJ_IOQUEUE_ALWAYS_ASYNC, &dst, sizeof(dst)),
              PJ_EPENDING);
    // The operation key still belongs to the queued write. Accepting it again would overwrite a
    // request that has not been sent, so the call fails and changes no counter.
    EXPECT_EQ(pj_ioqueue_sendto(key, &op, "2", &len, 0, &dst, sizeof(dst)), PJ_EBUSY);
    EXPECT_EQ(stat_of(key).num_async_write_queued, 1u) << "the refused one is not counted";

    OpKey other;
    char big[64] = {};
    memcpy(big, &dst, sizeof(dst));
    // An address may be as long as pj_sockaddr and no longer. The larger buffer starts with a
    // valid address, so only the stated length differs: one byte too many is refused, the exact
    // size is queued behind the first write.
    EXPECT_EQ(pj_ioqueue_sendto(key, &other, "3", &len, 0, big, (int)sizeof(pj_sockaddr) + 1),
              PJ_EBUG);
    EXPECT_EQ(pj_ioqueue_sendto(key, &other, "3", &len, 0, big, (int)sizeof(pj_sockaddr)),
              PJ_EPENDING)
        << "28 bytes fit";

    // The two accepted writes complete; the two refused ones leave no trace.
    EXPECT_EQ(poll_once(), 2);
    EXPECT_EQ(seen.writes.size(), 2u);
}

/* ---- concurrency and completion posting ---------------------------------- */

struct ConcurrencyCase
{
    const char *name;
    pj_bool_t allow;
    // The expected outcome: with concurrency allowed, another thread can take the key's lock while
    // a callback runs.
    bool other_thread_gets_lock;
};

void PrintTo(const ConcurrencyCase &c, std::ostream *os) { *os << c.name; }

// Runs each TEST_P below once with concurrency allowed and once without.
class IoqueueConcurrency : public IoqueueTest,
                           public ::testing::WithParamInterface<ConcurrencyCase>
{
};

TEST_P(IoqueueConcurrency, CallbackRunsUnderTheKeyLockOnlyWithoutConcurrency)
{
    Seen seen;
    pj_sockaddr_in addr;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr);
    ASSERT_EQ(pj_ioqueue_set_concurrency(key, GetParam().allow), PJ_SUCCESS);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM());

    // -1 means that the probe never ran, which keeps a missing callback apart from a refused lock
    // (0).
    std::atomic<int> got_lock{-1};
    seen.during_read = [&](pj_ioqueue_key_t *k) {
        // The probe needs a thread of its own: the polling thread may already hold the lock, and a
        // recursive lock would let it in again. Joining inside the callback makes sure the attempt
        // falls within the callback's run time.
        std::thread t([&] {
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            // PJLIB wants a foreign thread registered before it calls other functions; the
            // descriptor must live as long as the thread uses PJLIB.
            pj_thread_register("ioq-probe", desc, &th);
            pj_status_t rc = pj_ioqueue_trylock_key(k);
            got_lock = rc == PJ_SUCCESS;
            if (rc == PJ_SUCCESS)
                pj_ioqueue_unlock_key(k);
        });
        t.join();
    };
    OpKey op;
    char buf[8];
    pj_ssize_t len = sizeof(buf);
    ASSERT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_EPENDING);
    ASSERT_EQ(::sendto((int)peer, "c", 1, 0, (const sockaddr *)&addr, sizeof(addr)), 1);
    ASSERT_EQ(poll_once(), 1);
    EXPECT_EQ(got_lock.load(), GetParam().other_thread_gets_lock ? 1 : 0);
}

/* A read that its callback queues again finds the datagrams already there
 * in the same poll, up to the per-poll limit; the last one queued is armed
 * when the poll leaves the key, so a later datagram still completes it. */
TEST_P(IoqueueConcurrency, RequeuedReadDrainsWaitingDataWithinTheLimitAndStaysArmed)
{
    Seen seen;
    pj_sockaddr_in addr;
    pj_sock_t fd;
    pj_ioqueue_key_t *key = udp_key(&seen, &addr, &fd);
    ASSERT_EQ(pj_ioqueue_set_concurrency(key, GetParam().allow), PJ_SUCCESS);
    pj_sock_t peer = raw_socket(pj_SOCK_DGRAM());

    OpKey op;
    char buf[8];
    // One operation key and one buffer serve all reads. That works because an operation is no
    // longer pending when its callback runs, so the callback may queue it again. The flag makes
    // the read go to the queue even though more datagrams are waiting.
    auto queue_read = [&](pj_ioqueue_key_t *k) {
        pj_ssize_t len = sizeof(buf);
        EXPECT_EQ(pj_ioqueue_recv(k, &op, buf, &len, PJ_IOQUEUE_ALWAYS_ASYNC), PJ_EPENDING);
    };
    seen.during_read = queue_read;
    queue_read(key);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::sendto((int)peer, "d", 1, 0, (const sockaddr *)&addr, sizeof(addr)), 1);
    ASSERT_TRUE(wait_readable(fd));

    // Each callback queues the next read, so one poll goes on through the waiting datagrams until
    // the limit of 16 stops it; the second poll takes the remaining 4.
    EXPECT_EQ(poll_once(), PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL);
    EXPECT_EQ(poll_once(), 20 - PJ_IOQUEUE_MAX_EVENTS_IN_SINGLE_POLL);
    EXPECT_EQ(poll_once(0), 0) << "nothing left";
    ASSERT_EQ(::sendto((int)peer, "e", 1, 0, (const sockaddr *)&addr, sizeof(addr)), 1);
    // The last callback of the earlier polls left a read queued. That this datagram completes it
    // shows the key was still being watched; it makes 16 + 4 + 1 = 21 reads.
    EXPECT_EQ(poll_once(), 1);
    ASSERT_EQ(seen.reads.size(), 21u);
    for (const Seen::Io &r : seen.reads)
        EXPECT_EQ(r.bytes, 1);
    EXPECT_EQ(buf[0], 'e');
}

/* Keys in ping-pong over loopback, each with its read and its write queued
 * by turns, polled by several threads: every datagram completes once and in
 * order, and without concurrency no two callbacks of a key overlap. Keys
 * are unregistered while the other threads still poll. */
TEST_P(IoqueueConcurrency, PollersShareKeysWithoutLosingOrRepeatingCompletions)
{
    // The test's own thread is one of the four pollers, so three more are started.
    constexpr int kPairs = 3, kPollers = 4, kRounds = 300;
    struct Side
    {
        pj_ioqueue_key_t *key = nullptr;
        pj_sockaddr_in peer{};
        OpKey rop, wop;
        // Buffers of the pending read and write; the queue keeps pointers to them, so a Side must
        // not move once its read is queued.
        pj_uint32_t in = 0, out = 0;
        pj_uint32_t expect = 0;           /* next sequence number due here */
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0}, bad{0};
        std::atomic<bool> *finished = nullptr;
        bool last_side = false;

        // exchange returns the previous value, so it adds 1 exactly when another callback of this
        // side had entered and not yet left.
        void enter() { overlaps += inside.exchange(1); }
        void leave() { inside = 0; }
        pj_status_t read()
        {
            pj_ssize_t len = sizeof(in);
            return pj_ioqueue_recv(key, &rop, &in, &len, PJ_IOQUEUE_ALWAYS_ASYNC);
        }
        pj_status_t write(pj_uint32_t seq)
        {
            // Overwriting is fine: a side writes again only after it received the answer to its
            // previous number, so that datagram has already left this buffer.
            out = seq;
            pj_ssize_t len = sizeof(out);
            return pj_ioqueue_sendto(key, &wop, &out, &len, PJ_IOQUEUE_ALWAYS_ASYNC, &peer,
                                     sizeof(peer));
        }
        static Side *of(pj_ioqueue_key_t *k) { return static_cast<Side *>(pj_ioqueue_get_user_data(k)); }
        static void on_read(pj_ioqueue_key_t *k, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
        {
            Side *s = of(k);
            s->enter();
            // Copied out before the read is queued again, because the next datagram lands in the
            // same variable.
            pj_uint32_t seq = s->in;
            if (bytes != (pj_ssize_t)sizeof(seq) || seq != s->expect)
                ++s->bad;
            // The two sides take turns, so each sees every second number. This must be set before
            // read() below, after which another poller may already run the next callback.
            s->expect = seq + 2;
            // Numbers run from 0 to 299: the side that receives 299 sends no answer and marks the
            // pair as finished.
            if (seq + 1 < (pj_uint32_t)kRounds)
                s->write(seq + 1);
            else
                *s->finished = true;
            // Queued after the state is up to date but before leave(). With concurrency allowed,
            // the next callback can start in that gap and count as an overlap, which is why
            // overlaps are checked only in the other mode.
            s->read();
            s->leave();
        }
        static void on_write(pj_ioqueue_key_t *k, pj_ioqueue_op_key_t *, pj_ssize_t bytes)
        {
            Side *s = of(k);
            s->enter();
            if (bytes != (pj_ssize_t)sizeof(pj_uint32_t))
                ++s->bad;
            s->leave();
        }
    };
    static const pj_ioqueue_callback cb = {
        .on_read_complete = &Side::on_read,
        .on_write_complete = &Side::on_write,
    };

    std::vector<std::atomic<bool>> finished(kPairs);
    // Created at full size, as the atomics make a Side impossible to copy or move; the addresses
    // given to the queue as user data stay valid.
    std::vector<Side> sides(2 * kPairs);
    for (int p = 0; p < kPairs; ++p) {
        pj_sockaddr_in addr[2];
        pj_sock_t fd[2];
        // Both sockets are bound before either side is set up, because each needs the address of
        // the other.
        for (int i = 0; i < 2; ++i)
            fd[i] = raw_socket(pj_SOCK_DGRAM(), &addr[i]);
        for (int i = 0; i < 2; ++i) {
            Side &s = sides[2 * p + i];
            s.peer = addr[1 - i];
            s.expect = i == 1 ? 0u : 1u;   /* side 1 gets the even numbers */
            s.finished = &finished[p];
            ASSERT_EQ(pj_ioqueue_register_sock(p_, ioq_, fd[i], &s, &cb, &s.key), PJ_SUCCESS);
            // The queue owns the socket now. The other socket of the pair may come after it in
            // raw_, so it is searched for instead of popped.
            raw_.erase(std::find(raw_.begin(), raw_.end(), fd[i]));
            keys_.push_back(s.key);
            ASSERT_EQ(pj_ioqueue_set_concurrency(s.key, GetParam().allow), PJ_SUCCESS);
            ASSERT_EQ(s.read(), PJ_EPENDING);
        }
        // Side 0 opens with number 0, after both sides have a read queued. Nothing moves until a
        // poll runs.
        ASSERT_EQ(sides[2 * p].write(0), PJ_EPENDING);
    }

    std::atomic<bool> quit{false};
    std::vector<std::thread> pollers;
    for (int t = 1; t < kPollers; ++t) {
        pollers.emplace_back([&] {
            pj_thread_desc desc = {};
            pj_thread_t *th = nullptr;
            pj_thread_register("ioq-poller", desc, &th);
            // Short waits let each poller notice `quit` within a few milliseconds.
            const pj_time_val tick = {0, 5};
            while (!quit)
                pj_ioqueue_poll(ioq_, &tick);
        });
    }
    auto all_finished = [&] {
        for (auto &f : finished)
            if (!f)
                return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This thread polls as well; the deadline turns a lost completion into a failure instead of an
    // endless wait.
    while (!all_finished() && std::chrono::steady_clock::now() < deadline)
        poll_once(5);
    EXPECT_TRUE(all_finished());

    // Done before `quit` is set, so that the keys are unregistered while the other threads are
    // still inside their polling loops.
    for (Side &s : sides)
        EXPECT_EQ(pj_ioqueue_unregister(s.key), PJ_SUCCESS);
    quit = true;
    for (std::thread &t : pollers)
        t.join();

    // Read after the joins, since `expect` is a plain integer that the poller threads wrote.
    for (int i = 0; i < 2 * kPairs; ++i) {
        const Side &s = sides[i];
        EXPECT_EQ(s.bad.load(), 0) << "side " << i;
        // Side 1 receives 298 last and then expects 300; side 0 receives 299 last and then expects
        // 301. Any other value means that the exchange stopped early or went out of step.
        EXPECT_EQ(s.expect, (pj_uint32_t)kRounds + (i % 2 == 1 ? 0u : 1u)) << "side " << i;
        if (!GetParam().allow) {
            EXPECT_EQ(s.overlaps.load(), 0) << "side " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, IoqueueConcurrency,
                         ::testing::Values(ConcurrencyCase{"allowed", PJ_TRUE, true},
                                           ConcurrencyCase{"disallowed", PJ_FALSE, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(IoqueueTest, PostedCompletionEndsAQueuedRead)
{
    Seen seen;
    pj_ioqueue_key_t *key = udp_key(&seen);
    OpKey op, never;
    char buf[8];
    pj_ssize_t len = sizeof(buf);
    ASSERT_EQ(pj_ioqueue_recv(key, &op, buf, &len, 0), PJ_EPENDING);
    // The callback runs inside this call, without a poll, and gets the posted value as its byte
    // count. The operation leaves the queue as part of it.
    EXPECT_EQ(pj_ioqueue_post_completion(key, &op, -PJ_ECANCELLED), PJ_SUCCESS);
    ASSERT_EQ(seen.reads.size(), 1u);
    EXPECT_EQ(seen.reads[0].bytes, -PJ_ECANCELLED);
    EXPECT_FALSE(pj_ioqueue_is_pending(key, &op));
    // An operation key that was never queued has nothing to complete, so it is refused.
    EXPECT_EQ(pj_ioqueue_post_completion(key, &never, 0), PJ_EINVALIDOP);
}

TEST_F(IoqueueTest, ClockCanBeRestoredToTheRealOne)
{
    Seen seen;
    pj_sockaddr_in dst;
    raw_socket(pj_SOCK_DGRAM(), &dst);
    // Passing no clock function brings back the real one. It is done before a write is queued, so
    // that the stamp and the later reading come from the same clock.
    ASSERT_EQ(pj_ioqueue_set_clock(ioq_, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pj_ioqueue_set_clock(nullptr, nullptr, nullptr), PJ_EINVAL);
    pj_ioqueue_key_t *key = udp_key(&seen);
    OpKey op;
    pj_ssize_t len = 1;
    ASSERT_EQ(pj_ioqueue_sendto(key, &op, "r", &len, PJ_IOQUEUE_ALWAYS_ASYNC, &dst, sizeof(dst)),
              PJ_EPENDING);
    /* The manual clock is far from the real one: a real stamp reads small. */
    EXPECT_LT(stat_of(key).cur_time_in_msec_async_write_waiting_in_queue, 60000u);
    EXPECT_EQ(poll_once(), 1);
    EXPECT_EQ(stat_of(key).num_async_write_dispatched, 1u);
}

} // namespace
