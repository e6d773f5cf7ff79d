/* The media sockets over loopback: UDP both ways, TCP with each framing,
 * queueing while connecting, the reconnect rate limit on a scripted clock,
 * and the receive de-framing through its entry. */
#include "ko_test.h"

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/os.h>
#include <pj/sock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;
// Upper bound for one Events::wait, so a missing event ends as a failed check after about five
// seconds instead of a hung run.
constexpr auto kWait = std::chrono::seconds(5);

// What the callbacks saw, written on the poll thread and read by the test body under m. The three
// vectors grow together in on_recv, so one index describes one delivery: its bytes, its alignment
// and its source port.
struct Events
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> received;
    std::vector<bool> aligned;
    std::vector<pj_uint16_t> src_ports;
    int connects = 0;

    // Evaluates pred with m held, so a predicate may read the fields directly but must not lock m
    // itself. On timeout pred is asked one last time and that answer is returned. The lock is
    // released on return, so callers take m again before they look at the vectors.
    bool wait(const std::function<bool()> &pred)
    {
        std::unique_lock<std::mutex> g(m);
        auto until = std::chrono::steady_clock::now() + kWait;
        while (!pred()) {
            /* Log lines are not signalled: look again every few ms. */
            if (cv.wait_for(g, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
                std::chrono::steady_clock::now() > until)
                return pred();
        }
        return true;
    }
};

// Copies the bytes into a string, so later checks do not depend on the receive buffer. A failing
// status adds no entry but still wakes the waiter. Returning PJ_TRUE matters:
// FailingUserCallbackIsLogged shows that PJ_FALSE is reported as a failed callback.
pj_bool_t on_recv(ko_transport_active_sock *s, void *data, pj_size_t size,
                  const pj_sockaddr_t *src, int, pj_status_t status)
{
    auto *e = static_cast<Events *>(ko_transport_active_sock_get_user_data(s));
    std::lock_guard<std::mutex> g(e->m);
    if (status == PJ_SUCCESS) {
        e->received.emplace_back(static_cast<const char *>(data), size);
        // The two low address bits are zero on a 4-byte boundary: an address ending in 8 gives
        // true, one ending in 5 leaves 1 and gives false.
        e->aligned.push_back(((size_t)data & 3u) == 0);
        const auto *a = static_cast<const pj_sockaddr *>(src);
        // Port 0 stands for a source that is not IPv4.
        e->src_ports.push_back(a->addr.sa_family == pj_AF_INET() ? pj_sockaddr_get_port(a) : 0);
    }
    e->cv.notify_all();
    return PJ_TRUE;
}

// Counts calls, not successes: the status argument is ignored, so a connect reported as failed
// would raise the count too.
pj_bool_t on_connect(ko_transport_active_sock *s, const pj_sockaddr_t *, pj_status_t)
{
    auto *e = static_cast<Events *>(ko_transport_active_sock_get_user_data(s));
    std::lock_guard<std::mutex> g(e->m);
    ++e->connects;
    e->cv.notify_all();
    return PJ_TRUE;
}

// Hand-driven time source. The value is atomic because the test body sets it while the poll thread
// is running, and it moves only when a test assigns it.
struct Clock
{
    std::atomic<pj_uint64_t> ms{0};
    static pj_uint64_t now(void *u) { return static_cast<Clock *>(u)->ms.load(); }
};

// The sequence restarts on each call: 3, 10, 17, 24 and so on, modulo 256. Equal lengths therefore
// give equal bytes, which keeps runs repeatable.
pj_status_t fixed_random(void *buf, pj_size_t len, void *)
{
    auto *p = static_cast<pj_uint8_t *>(buf);
    for (pj_size_t i = 0; i < len; ++i)
        p[i] = (pj_uint8_t)(i * 7 + 3);
    return PJ_SUCCESS;
}

// A config that creation accepts, which the tests then change field by field. The limits of 3
// attempts, 2,000 ms apart, within 20,000 ms are the numbers the reconnect tests compute with, so
// changing them here means redoing those steps.
voip_asock_cfg_t default_cfg()
{
    voip_asock_cfg_t c;
    // Anything not set below stays zero, which leaves TLS and XOR framing off. The XOR parameters
    // are filled in regardless, so a test needs to set just the enabled flag.
    std::memset(&c, 0, sizeof(c));
    c.num_max_tcp_connection_retries = 3;
    c.tcp_reconnect_interval_in_msec = 2000;
    c.num_tcp_tunnel_buffer_slots = 200;
    c.tcp_reconnect_reset_window_in_msec = 20000;
    c.tcp_enable_segment_send = 1;
    c.tcp_segment_min_send_size = 10;
    c.tcp_segment_max_send_size = 100;
    c.tcp_xor_params.p1 = VOIP_XOR_CIPHER_DEFAULT_P1;
    c.tcp_xor_params.p2 = VOIP_XOR_CIPHER_DEFAULT_P2;
    c.udp_pref_min_port = 16393;
    c.udp_pref_max_port = 16402;
    return c;
}

pj_sockaddr loopback(pj_uint16_t port)
{
    pj_sockaddr a;
    std::memset(&a, 0, sizeof(a));
    a.ipv4.sin_family = pj_AF_INET();
    a.ipv4.sin_addr.s_addr = pj_htonl(0x7f000001);
    a.ipv4.sin_port = pj_htons(port);
    return a;
}

/* A plain blocking TCP listener on an ephemeral loopback port. */
struct Listener
{
    // Owned by this object and closed in its destructor, so a Listener must not be copied. A
    // vector built with a count constructs its elements in place.
    int fd = -1;
    pj_uint16_t port = 0;
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        // The bind asked for port 0, so the chosen port has to be read back before anyone can
        // connect to it.
        socklen_t l = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
        ::listen(fd, 8);
        // Five seconds, as with kWait. On Linux this option bounds accept as well as recv, so
        // accept_one fails instead of blocking forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Listener() { ::close(fd); }
    // Returns a negative value on failure, which callers check with ASSERT_GE. The descriptor
    // belongs to the caller, who closes it.
    int accept_one()
    {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        }
        return c;
    }
};

// Loops because one recv may return part of what was asked for. A close, an error or the receive
// timeout ends it early, and the shorter result then fails the caller's comparison.
Bytes read_exact(int fd, size_t n)
{
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    b.resize(got);
    return b;
}

/* A port with nothing listening: a connect there is refused. */
pj_uint16_t closed_port()
{
    // Binding proves the port was free. The port number is copied out before the destructor closes
    // the socket, after which nothing listens there.
    Listener l;
    return l.port;
}

// Fixture with one poll thread that drives the ioqueue, so callbacks arrive while the test body
// runs. Time and randomness come from env_, and sockets made with make() report into ev_. Tests
// that create a socket directly must add it to socks_ themselves to have it closed.
class ActiveSockTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        pool_ = pool("asock", 64000, 64000);
        ASSERT_EQ(pj_ioqueue_create(pool_, 64, &ioq_), PJ_SUCCESS);
        // The thread starts polling at once, so the ioqueue must exist by now. env_ can be filled
        // afterwards because the poll loop does not touch it and no socket has been created yet.
        ASSERT_EQ(pj_thread_create(pool_, "asock-poll", &ActiveSockTest::poll_main, this, 0, 0,
                                   &thread_),
                  PJ_SUCCESS);
        env_.now_ms = &Clock::now;
        env_.clock_user = &clock_;
        env_.get_random_bytes = &fixed_random;
    }
    // Order matters: sockets are closed while the ioqueue still exists, then the thread is stopped
    // and joined, and the ioqueue goes last because the loop polls it until it sees quit_.
    void TearDown() override
    {
        for (ko_transport_active_sock *s : socks_)
            ko_transport_active_sock_close(s);
        quit_ = true;
        pj_thread_join(thread_);
        pj_thread_destroy(thread_);
        pj_ioqueue_destroy(ioq_);
        EngineTest::TearDown();
    }
    static int poll_main(void *arg)
    {
        auto *self = static_cast<ActiveSockTest *>(arg);
        // Zero seconds and 5 ms: an idle poll returns after that time, so quit_ is noticed quickly
        // and the join in TearDown stays short.
        const pj_time_val tick = {0, 5};
        while (!self->quit_)
            pj_ioqueue_poll(self->ioq_, &tick);
        return 0;
    }
    // Creates a socket on loopback with the fixture's clock, random source and event sink. Only a
    // successful creation is recorded for TearDown. On failure *out is left as the call set it,
    // which BadParametersAreRefused checks to be null.
    pj_status_t make(ko_transport_active_sock_kind kind, const voip_asock_cfg_t &cfg,
                     ko_transport_active_sock **out, pj_uint16_t port = 0)
    {
        // The middle callback slot is left empty; these tests observe receives and connects.
        ko_transport_active_sock_cb cb = {&on_recv, nullptr, &on_connect};
        pj_sockaddr a = loopback(port);
        pj_status_t st = ko_transport_active_sock_create_with_sock(
            kind, pool_, ioq_, &a, &cfg, &cb, &ev_, 0, out, PJ_INVALID_SOCKET, &env_);
        if (st == PJ_SUCCESS)
            socks_.push_back(*out);
        return st;
    }
    // Used by the TCP tests, which all share the single key op_. The UDP test calls the API
    // directly with a key for each send.
    pj_status_t send(ko_transport_active_sock *s, const std::string &data, pj_uint16_t port)
    {
        pj_sockaddr dst = loopback(port);
        pj_ssize_t len = (pj_ssize_t)data.size();
        return ko_transport_active_sock_send(s, &op_, data.data(), &len, 0, &dst);
    }
    // The count is a running total, so waiting for a further occurrence means passing a higher n,
    // as the rate limit test does. Log lines do not signal the condition variable, so they are
    // noticed by the short polling inside Events::wait.
    bool wait_log(const std::string &needle, size_t n = 1)
    {
        return ev_.wait([&] { return log_.count(needle) >= n; });
    }

    pj_pool_t *pool_ = nullptr;
    pj_ioqueue_t *ioq_ = nullptr;
    pj_thread_t *thread_ = nullptr;
    std::atomic<bool> quit_{false};
    Events ev_;
    Clock clock_;
    ko_transport_active_sock_env env_{};
    pj_ioqueue_op_key_t op_{};
    std::vector<ko_transport_active_sock *> socks_;
};

TEST_F(ActiveSockTest, UdpCarriesDatagramsBothWays)
{
    voip_asock_cfg_t cfg = default_cfg();
    cfg.udp_pref_port_retries = 4;
    ko_transport_active_sock *a = nullptr, *b = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_UDP, cfg, &a), PJ_SUCCESS);
    ASSERT_EQ(make(KO_ASOCK_KIND_UDP, cfg, &b), PJ_SUCCESS);
    pj_sockaddr ba, bb;
    ASSERT_EQ(ko_transport_get_sock_bound_addr(a, &ba), PJ_SUCCESS);
    ASSERT_EQ(ko_transport_get_sock_bound_addr(b, &bb), PJ_SUCCESS);
    EXPECT_NE(pj_sockaddr_get_port(&ba), pj_sockaddr_get_port(&bb));
    EXPECT_FALSE(ko_transport_active_sock_is_alt_sock(a));

    // One key for each send, because the first may still be pending when the second starts. The
    // payloads are string literals, so they outlive a pending send.
    pj_ioqueue_op_key_t k1, k2;
    pj_ioqueue_op_key_init(&k1, sizeof(k1));
    pj_ioqueue_op_key_init(&k2, sizeof(k2));
    pj_ssize_t len = 3;
    pj_status_t st = ko_transport_active_sock_send(a, &k1, "a2b", &len, 0, &bb);
    EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_EPENDING);
    // The length is passed by pointer and may have been written by the first call, so it is set
    // again.
    len = 3;
    st = ko_transport_active_sock_send(b, &k2, "b2a", &len, 0, &ba);
    EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_EPENDING);
    ASSERT_TRUE(ev_.wait([&] { return ev_.received.size() >= 2; }));
    std::lock_guard<std::mutex> g(ev_.m);
    // Both sockets report into the same ev_, and nothing orders the two deliveries, so either
    // order is accepted.
    EXPECT_TRUE((ev_.received[0] == "a2b" && ev_.received[1] == "b2a") ||
                (ev_.received[0] == "b2a" && ev_.received[1] == "a2b"));
}

TEST_F(ActiveSockTest, BadParametersAreRefused)
{
    struct Case
    {
        const char *what;
        std::function<void(voip_asock_cfg_t &)> edit;
    };
    const Case cases[] = {
        {"no retries", [](voip_asock_cfg_t &c) { c.num_max_tcp_connection_retries = 0; }},
        {"too many retries",
         [](voip_asock_cfg_t &c) { c.num_max_tcp_connection_retries = KO_ASOCK_TCP_RETRIES_MAX + 1; }},
        {"no interval", [](voip_asock_cfg_t &c) { c.tcp_reconnect_interval_in_msec = 0; }},
        {"huge window",
         [](voip_asock_cfg_t &c) { c.tcp_reconnect_reset_window_in_msec = KO_ASOCK_RECONNECT_MSEC_MAX + 1; }},
        {"no slots", [](voip_asock_cfg_t &c) { c.num_tcp_tunnel_buffer_slots = 0; }},
        {"one slot holds nothing", [](voip_asock_cfg_t &c) { c.num_tcp_tunnel_buffer_slots = 1; }},
        {"too many slots",
         [](voip_asock_cfg_t &c) { c.num_tcp_tunnel_buffer_slots = KO_ASOCK_TCP_BUFFER_SLOTS_MAX + 1; }},
        {"TLS with XOR",
         [](voip_asock_cfg_t &c) {
             c.enable_tls_connection = 1;
             c.tcp_xor_params.enabled = 1;
         }},
    };
    for (const Case &c : cases) {
        // Each case starts from a valid config and spoils one setting, or one pair for TLS with
        // XOR, so the refusal can be tied to that edit.
        voip_asock_cfg_t cfg = default_cfg();
        c.edit(cfg);
        ko_transport_active_sock *s = nullptr;
        EXPECT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_EINVAL) << c.what;
        EXPECT_EQ(s, nullptr) << c.what;
    }
    // The config is valid from here on, so the refusals below come from the other arguments.
    voip_asock_cfg_t cfg = default_cfg();
    ko_transport_active_sock *s = nullptr;
    pj_sockaddr a = loopback(0);
    // The 5 stands in the socket argument; any value other than PJ_INVALID_SOCKET asks for
    // adoption, which the TCP kind refuses before the number matters.
    EXPECT_EQ(ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_TCP, pool_, ioq_, &a, &cfg,
                                                        nullptr, nullptr, 0, &s, 5, &env_),
              PJ_EINVAL)
        << "a TCP object adopts no socket";
    EXPECT_EQ(ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_TCP, pool_, ioq_, nullptr,
                                                        &cfg, nullptr, nullptr, 0, &s,
                                                        PJ_INVALID_SOCKET, &env_),
              PJ_EINVAL);
    // A null socket yields PJ_EIGNORED, the same status as a send held back by the rate limit, and
    // not PJ_EINVAL.
    pj_ssize_t len = 1;
    EXPECT_EQ(ko_transport_active_sock_send(nullptr, &op_, "x", &len, 0, &a), PJ_EIGNORED);
}

/* The framed length, header included, must fit one 4,096-byte slot. */
TEST_F(ActiveSockTest, FramedPacketMustFitASlot)
{
    struct Case
    {
        int tls, xr;
        size_t len;
        pj_status_t want;
    };
    // Plain framing adds 2 bytes: 4094 + 2 = 4096 fits, 4095 + 2 = 4097 does not. A TLS record
    // header adds 5: 4091 + 5 fits, 4092 + 5 does not. XOR adds a variable prefix before the
    // 2-byte length: 4079 bytes with a 16-byte prefix already make 4097, while 4066 leaves 30
    // bytes for prefix and length.
    const Case cases[] = {
        {0, 0, 4094, PJ_SUCCESS}, {0, 0, 4095, PJ_EINVAL},
        {1, 0, 4091, PJ_SUCCESS}, {1, 0, 4092, PJ_EINVAL},
        {0, 1, 4096 - 30, PJ_SUCCESS}, {0, 1, 4096 - 17, PJ_EINVAL},
    };
    // Nothing is accepted in this test. The kernel completes the six connections within the listen
    // backlog of 8.
    Listener l;
    for (const Case &c : cases) {
        voip_asock_cfg_t cfg = default_cfg();
        cfg.enable_tls_connection = c.tls;
        cfg.tcp_xor_params.enabled = c.xr;
        ko_transport_active_sock *s = nullptr;
        ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
        ASSERT_EQ(send(s, "first", l.port), PJ_SUCCESS);   /* starts the connection */
        // The length under test goes in the second send, because the packet that opens a
        // connection is not queued.
        EXPECT_EQ(send(s, std::string(c.len, 'x'), l.port), c.want)
            << "tls " << c.tls << " xor " << c.xr << " len " << c.len;
    }
}

TEST_F(ActiveSockTest, PlainTcpDropsFirstQueuesTheRestAndFlushesOnConnect)
{
    Listener l;
    voip_asock_cfg_t cfg = default_cfg();
    cfg.tcp_enable_segment_send = 0;
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
    // The packet that triggers the connect is discarded, yet the call reports success. Callers
    // cannot tell from the status that it was not sent.
    ASSERT_EQ(send(s, "dropped", l.port), PJ_SUCCESS);
    ASSERT_EQ(send(s, "abc", l.port), PJ_SUCCESS);
    ASSERT_EQ(send(s, "de", l.port), PJ_SUCCESS);
    int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    // Two frames, each a big-endian 16-bit length and its body: 3 with "abc", 2 with "de". No
    // trace of "dropped" may come before them.
    const Bytes want = {0x00, 0x03, 'a', 'b', 'c', 0x00, 0x02, 'd', 'e'};
    EXPECT_EQ(read_exact(fd, want.size()), want);
    ASSERT_TRUE(ev_.wait([&] { return ev_.connects == 1; }));

    /* Two frames, the second split, and an odd offset for the body. */
    const pj_uint8_t reply[] = {0x00, 0x01, 'z', 0x00, 0x04, 'w', 'o'};
    ASSERT_EQ(::send(fd, reply, sizeof(reply), 0), (ssize_t)sizeof(reply));
    const pj_uint8_t tail[] = {'r', 'd'};
    // Waiting for "z" shows the first chunk has been processed, so the tail arrives in a later
    // read and the split frame really has to be joined.
    ASSERT_TRUE(ev_.wait([&] { return ev_.received.size() == 1; }));
    ASSERT_EQ(::send(fd, tail, sizeof(tail), 0), (ssize_t)sizeof(tail));
    ASSERT_TRUE(ev_.wait([&] { return ev_.received.size() == 2; }));
    {
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.received[0], "z");
        EXPECT_EQ(ev_.received[1], "word");
        // In the reply the bodies start at offsets 2 and 5, neither a multiple of 4, so a pointer
        // straight into an aligned copy of the stream would fail this check.
        EXPECT_TRUE(ev_.aligned[0] && ev_.aligned[1]) << "media handed up on a word boundary";
        EXPECT_EQ(ev_.src_ports[0], l.port) << "the source is the connection's destination";
    }
    ::close(fd);
}

TEST_F(ActiveSockTest, ServerCloseMakesTheNextSendReconnect)
{
    Listener l;
    voip_asock_cfg_t cfg = default_cfg();
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
    ASSERT_EQ(send(s, "go", l.port), PJ_SUCCESS);
    int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(ev_.wait([&] { return ev_.connects == 1; }));
    ::close(fd);
    // The loss must have been noticed before the next send; otherwise "again" could be written to
    // the old connection and no reconnect would start.
    ASSERT_TRUE(wait_log("ko_transport_active_sock_on_data_read failure"));

    // The first attempt was made at 0, so 2000 is the earliest moment the 2,000 ms interval
    // permits another.
    clock_.ms = 2000;
    // Unlike the packet that opens a destination's first connection, this one is kept while
    // reconnecting and arrives framed on the new connection.
    ASSERT_EQ(send(s, "again", l.port), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Connection is lost, restart new TCP connection"));
    fd = l.accept_one();
    ASSERT_GE(fd, 0);
    const Bytes want = {0x00, 0x05, 'a', 'g', 'a', 'i', 'n'};
    EXPECT_EQ(read_exact(fd, want.size()), want) << "the packet waits for the new connection";
    ::close(fd);
}

/* Attempts at 0, 2 and 4 s; a fourth at 6 s is inside the 20 s window of
 * the first, one at 20 s is 2 s after the previous and 20 s after the
 * oldest. Connects go to a closed port, so each ends without a socket. */
TEST_F(ActiveSockTest, ReconnectsAreRateLimitedOnTheClock)
{
    const pj_uint16_t port = closed_port();
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, default_cfg(), &s), PJ_SUCCESS);
    struct Step
    {
        pj_uint64_t at_ms;
        pj_status_t want;
    };
    // 1999 and 19999 each fall one millisecond short, of the interval and of the window. At 6000
    // the interval has passed, but the attempts at 0, 2000 and 4000 already fill the limit of 3.
    const Step steps[] = {{0, PJ_SUCCESS},     {1999, PJ_EIGNORED}, {2000, PJ_SUCCESS},
                          {4000, PJ_SUCCESS},  {6000, PJ_EIGNORED}, {19999, PJ_EIGNORED},
                          {20000, PJ_SUCCESS}};
    size_t failed = 0;
    for (const Step &st : steps) {
        clock_.ms = st.at_ms;
        EXPECT_EQ(send(s, "p", port), st.want) << "at " << st.at_ms;
        if (st.want == PJ_SUCCESS) {
            // Each accepted step must finish failing before the next begins, because a send during
            // a pending connect would be queued rather than judged by the rate limit. The raised
            // count makes this wait for a new log line instead of an earlier one.
            ASSERT_TRUE(wait_log("TCP failed to connect", ++failed)) << "at " << st.at_ms;
        }
    }
    ko_transport_active_sock_stats stats;
    ASSERT_EQ(ko_transport_active_sock_get_stats(s, &stats, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(stats.kind, KO_ASOCK_KIND_TCP);
    // Four attempts were let through in all; the three still inside the 20 s window at this point
    // are those at 2000, 4000 and 20000.
    EXPECT_EQ(stats.avg_attempts_per_connection, 3.0);
    EXPECT_NE(stats.last_error, PJ_SUCCESS);
}

// One TCP object serves several destinations, each with its own connection data. When all eight
// are taken, a new destination is refused and none of the existing ones is evicted.
TEST_F(ActiveSockTest, EightDestinationsThenNoneFree)
{
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, default_cfg(), &s), PJ_SUCCESS);
    // All nine listeners are alive together, so their ports differ and each counts as a separate
    // destination.
    std::vector<Listener> ls(9);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(send(s, "x", ls[i].port), PJ_SUCCESS) << i;
    EXPECT_EQ(send(s, "x", ls[8].port), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("No matching TCP connection found and all connection data has been used"));
    EXPECT_EQ(send(s, "x", ls[3].port), PJ_SUCCESS) << "a known destination still sends";
}

TEST_F(ActiveSockTest, TlsRecordsAroundHandshakeAndMedia)
{
    Listener l;
    voip_asock_cfg_t cfg = default_cfg();
    cfg.enable_tls_connection = 1;
    cfg.tls_config.enable_tls12_compatibility_mode = 1;
    cfg.tcp_enable_segment_send = 0;
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
    ASSERT_EQ(send(s, "dropped", l.port), PJ_SUCCESS);
    ASSERT_EQ(send(s, "ab", l.port), PJ_SUCCESS);
    int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    /* ClientHello first (compatibility mode: 76 + 32 bytes), then the queued packet. */
    Bytes hello = read_exact(fd, 108);
    ASSERT_EQ(hello.size(), 108u);
    // Handshake record (0x16) of length 0x0067 = 103, which with the 5-byte record header makes
    // the 108 bytes read. The inner message has type 1 and length 0x62 = 98, five less than the
    // record length.
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 9),
              (Bytes{0x16, 0x03, 0x01, 0x00, 0x67, 0x01, 0x00, 0x00, 0x62}));
    // Application data record: type 0x17, version bytes 3 and 3, length 2, then the payload. It
    // must follow the ClientHello, so the queue is flushed after the handshake record is sent.
    EXPECT_EQ(read_exact(fd, 7), (Bytes{0x17, 0x03, 0x03, 0x00, 0x02, 'a', 'b'}));

    // A handshake record of 5 + 6 bytes and a media record of 5 + 1 in a single send, so the
    // reader has to carry on past the handshake within one chunk. The inner length 1 is again five
    // less than the record length 6.
    const pj_uint8_t server_hello[] = {0x16, 0x03, 0x03, 0x00, 0x06, 0x02, 0x00, 0x00, 0x01, 0x00,
                                       0x00, 0x17, 0x03, 0x03, 0x00, 0x01, 'm'};
    ASSERT_EQ(::send(fd, server_hello, sizeof(server_hello), 0), (ssize_t)sizeof(server_hello));
    // The client answers the server's handshake record with a one-byte change cipher spec record
    // (type 0x14).
    EXPECT_EQ(read_exact(fd, 6), (Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
    // Exactly one delivery is expected: the handshake record is consumed and not handed to the
    // user callback.
    ASSERT_TRUE(ev_.wait([&] { return ev_.connects == 1 && ev_.received.size() == 1; }));
    {
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.received[0], "m");
    }
    ::close(fd);
}

TEST_F(ActiveSockTest, XorFramingScramblesTheLength)
{
    Listener l;
    voip_asock_cfg_t cfg = default_cfg();
    cfg.tcp_xor_params.enabled = 1;
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
    ASSERT_EQ(send(s, "dropped", l.port), PJ_SUCCESS);
    ASSERT_EQ(send(s, "hello", l.port), PJ_SUCCESS);
    int fd = l.accept_one();
    ASSERT_GE(fd, 0);
    // The prefix length is not known in advance; it is worked out from the first word. Sixteen
    // bytes are read first, and the rest once p is known, which relies on p being at least 16.
    Bytes head = read_exact(fd, 16);
    ASSERT_EQ(head.size(), 16u);
    // The first four bytes are taken as a big-endian word.
    const pj_uint32_t x0 = (pj_uint32_t)head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
    const pj_size_t p = ko_xor_prefix_len(&cfg.tcp_xor_params, x0);
    // What remains is the tail of the prefix, the 2-byte length and the 5 bytes of "hello".
    Bytes rest = read_exact(fd, p - 16 + 2 + 5);
    head.insert(head.end(), rest.begin(), rest.end());
    pj_size_t plen = 0;
    // Works in place on head and reports the prefix length it found, which must agree with the one
    // computed from the first word. The length then reads 0, 5 right after the prefix.
    ASSERT_EQ(ko_xor_descramble(head.data(), head.size(), 2, &cfg.tcp_xor_params, &plen),
              PJ_SUCCESS);
    ASSERT_EQ(plen, p);
    EXPECT_EQ(head[p], 0);
    EXPECT_EQ(head[p + 1], 5);
    EXPECT_EQ(std::string(head.begin() + (long)p + 2, head.end()), "hello");
    ::close(fd);
}

/* Each segment size draws 4 random bytes: r % 90 = 0 gives the smallest
 * segment (11 bytes), 89 the largest (100); the frame arrives whole. */
TEST_F(ActiveSockTest, SegmentedSendKeepsTheFrameWhole)
{
    struct Case
    {
        pj_uint8_t r;
        int draws;
    };
    // The 100-byte packet becomes a 102-byte frame. With r = 0, segments of 11 bytes take 10 draws
    // (9 * 11 = 99, then 3). With r = 89 it splits into 100 + 2, and with r = 45 into 56 + 46, so
    // 2 draws each.
    const Case cases[] = {{0, 10}, {89, 2}, {45, 2}};
    for (const Case &c : cases) {
        // Random source that counts its calls and yields a chosen number. The counter is atomic
        // because the poll thread may draw as well.
        struct Counting
        {
            pj_uint8_t r;
            std::atomic<int> calls{0};
            static pj_status_t get(void *buf, pj_size_t len, void *u)
            {
                auto *self = static_cast<Counting *>(u);
                ++self->calls;
                auto *p = static_cast<pj_uint8_t *>(buf);
                std::memset(p, 0, len);
                // Only the last byte is set, so the four bytes read as a big-endian number equal
                // r.
                p[len - 1] = self->r;
                return PJ_SUCCESS;
            }
        } rnd;
        rnd.r = c.r;
        env_.get_random_bytes = &Counting::get;
        env_.random_user = &rnd;
        Listener l;
        ko_transport_active_sock *s = nullptr;
        ASSERT_EQ(make(KO_ASOCK_KIND_TCP, default_cfg(), &s), PJ_SUCCESS);
        // The connect count carries over from case to case, so each turn waits for one more than
        // it started with.
        const int before = ev_.connects;
        ASSERT_EQ(send(s, "first", l.port), PJ_SUCCESS);
        int fd = l.accept_one();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(ev_.wait([&] { return ev_.connects == before + 1; }));
        // Cleared after the connection is up, so draws made while connecting do not count towards
        // this packet.
        rnd.calls = 0;
        std::string pkt(100, '\0');
        // Bytes 0 to 99 are all different, so a lost, repeated or swapped segment shows in the
        // comparison.
        for (size_t i = 0; i < pkt.size(); ++i)
            pkt[i] = (char)i;
        ASSERT_EQ(send(s, pkt, l.port), PJ_SUCCESS);
        // Read as soon as send returns, so the whole frame has to be cut into segments within that
        // call.
        EXPECT_EQ(rnd.calls.load(), c.draws) << "r " << (int)c.r;
        Bytes want = {0x00, 0x64};
        want.insert(want.end(), pkt.begin(), pkt.end());
        EXPECT_EQ(read_exact(fd, want.size()), want) << "r " << (int)c.r;
        ko_transport_active_sock_close(s);
        ::close(fd);
    }
}

/* A frame longer than the receive buffer closes its connection only. */
TEST_F(ActiveSockTest, FrameTooLongClosesOnlyItsConnection)
{
    Listener la, lb;
    voip_asock_cfg_t cfg = default_cfg();
    cfg.tcp_enable_segment_send = 0;
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
    ASSERT_EQ(send(s, "a", la.port), PJ_SUCCESS);
    ASSERT_EQ(send(s, "b", lb.port), PJ_SUCCESS);
    int fa = la.accept_one(), fb = lb.accept_one();
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    ASSERT_TRUE(ev_.wait([&] { return ev_.connects == 2; }));

    // Length 0x0fff = 4095, and 4097 with its header, one more than 4,096. Only one body byte
    // follows, so the connection must be closed on the length alone, without waiting for the rest.
    const pj_uint8_t too_long[] = {0x0f, 0xff, 'x'};
    ASSERT_EQ(::send(fa, too_long, sizeof(too_long), 0), (ssize_t)sizeof(too_long));
    EXPECT_EQ(read_exact(fa, 1).size(), 0u) << "the client closed the connection";
    EXPECT_TRUE(log_.contains("frame too long"));

    // The other connection of the same object must still deliver, and the source port checked
    // below shows that the data came through it.
    const pj_uint8_t ok[] = {0x00, 0x02, 'o', 'k'};
    ASSERT_EQ(::send(fb, ok, sizeof(ok), 0), (ssize_t)sizeof(ok));
    ASSERT_TRUE(ev_.wait([&] { return ev_.received.size() == 1; }));
    std::lock_guard<std::mutex> g(ev_.m);
    EXPECT_EQ(ev_.received[0], "ok");
    EXPECT_EQ(ev_.src_ports[0], lb.port);
    ::close(fa);
    ::close(fb);
}

TEST_F(ActiveSockTest, AdoptedUdpSocketIsTheAltSocket)
{
    pj_sock_t fd = PJ_INVALID_SOCKET;
    ASSERT_EQ(pj_sock_socket(pj_AF_INET(), pj_SOCK_DGRAM(), 0, &fd), PJ_SUCCESS);
    pj_sockaddr any = loopback(0);
    ASSERT_EQ(pj_sock_bind(fd, &any, pj_sockaddr_get_len(&any)), PJ_SUCCESS);
    ko_transport_active_sock_cb cb = {&on_recv, nullptr, nullptr};
    // Port 4242 is given only as the stored address; the socket itself was bound with port 0.
    // Getting 4242 back shows that the address is reported as stored and not asked from the
    // system.
    pj_sockaddr stored = loopback(4242);
    voip_asock_cfg_t cfg = default_cfg();
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_UDP, pool_, ioq_, &stored,
                                                        &cfg, &cb, &ev_, 0, &s, fd, &env_),
              PJ_SUCCESS);
    // This socket was not created through make(), so it is registered here for TearDown to close.
    socks_.push_back(s);
    EXPECT_TRUE(ko_transport_active_sock_is_alt_sock(s));
    pj_sockaddr got;
    ASSERT_EQ(ko_transport_get_sock_bound_addr(s, &got), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_get_port(&got), 4242) << "an adopted socket reports the stored address";
    EXPECT_EQ(ko_transport_get_sock_bound_addr(s, nullptr), PJ_EINVAL);
    ko_transport_active_sock_stats st;
    ASSERT_EQ(ko_transport_active_sock_get_stats(s, &st, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(st.kind, KO_ASOCK_KIND_UDP);
    EXPECT_EQ(st.num_send_os_error, 0u);
}

/* The receive entry without a socket. */
class FeedTest : public ActiveSockTest
{
protected:
    // Uses EXPECT_EQ because ASSERT macros need a function returning void. On failure it can
    // return null, so callers check the result.
    ko_transport_active_sock *tcp(int tls, int xr, int compat = 0)
    {
        voip_asock_cfg_t cfg = default_cfg();
        cfg.enable_tls_connection = tls;
        cfg.tcp_xor_params.enabled = xr;
        cfg.tls_config.enable_tls12_compatibility_mode = compat;
        ko_transport_active_sock *s = nullptr;
        EXPECT_EQ(make(KO_ASOCK_KIND_TCP, cfg, &s), PJ_SUCCESS);
        return s;
    }
    // Runs the de-framer on the calling thread. It works inside buf: bytes of an unfinished frame
    // end up at the front and rem gives their count. PJ_FALSE means that reading must stop.
    pj_bool_t feed(ko_transport_active_sock *s, Bytes &buf, pj_size_t *rem)
    {
        return ko_transport_active_sock_feed_tcp(s, 0, buf.data(), buf.size(), rem);
    }
};

TEST_F(FeedTest, FramesAreDeliveredAndTheRestKept)
{
    struct Case
    {
        const char *what;
        int tls;
        Bytes in;
        std::vector<std::string> out;
        Bytes rest;
        bool reading;
    };
    // A plain zero-length frame is delivered as an empty packet, while a zero-length TLS record
    // stops reading. In the mixed TLS case the type 21 record is skipped with its 2 bytes, and the
    // last record has one of its two bytes, so all 6 bytes are kept. The long record is 0x0ffc =
    // 4092, plus 5 = 4097.
    const Case cases[] = {
        {"plain", 0, {0, 1, 'a', 0, 2, 'b', 'c', 0, 3, 'd'}, {"a", "bc"}, {0, 3, 'd'}, true},
        {"plain empty frame", 0, {0, 0, 0}, {""}, {0}, true},
        {"plain too long", 0, {0x0f, 0xff, 'a'}, {}, {}, false},
        {"tls app data and skip", 1,
         {23, 3, 3, 0, 1, 'q', 21, 3, 3, 0, 2, 1, 0, 23, 3, 3, 0, 2, 'r'}, {"q"},
         {23, 3, 3, 0, 2, 'r'}, true},
        {"tls zero length stops", 1, {23, 3, 3, 0, 0}, {}, {}, false},
        {"tls handshake bad inner length stops", 1,
         {22, 3, 3, 0, 6, 2, 0, 0, 9, 0, 0, 23, 3, 3, 0, 1, 'x'}, {}, {}, false},
        {"tls record too long", 1, {23, 3, 3, 0x0f, 0xfc}, {}, {}, false},
    };
    for (const Case &c : cases) {
        ko_transport_active_sock *s = tcp(c.tls, 0);
        ASSERT_NE(s, nullptr);
        {
            std::lock_guard<std::mutex> g(ev_.m);
            ev_.received.clear();
        }
        Bytes buf = c.in;
        // A value that no case expects, so a call that leaves rem unwritten is caught.
        pj_size_t rem = 99;
        EXPECT_EQ(feed(s, buf, &rem) == PJ_TRUE, c.reading) << c.what;
        // Locked after feed returns, because on_recv runs inside feed on this same thread and
        // takes the same mutex; holding it across the call would deadlock.
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.received, c.out) << c.what;
        // When reading stops there is no remainder to carry over, so rem and the buffer are
        // compared just for the cases that go on.
        if (c.reading) {
            ASSERT_EQ(rem, c.rest.size()) << c.what;
            EXPECT_EQ(Bytes(buf.begin(), buf.begin() + (long)rem), c.rest) << c.what;
        }
    }
    EXPECT_TRUE(log_.contains("frame too long"));
}

TEST_F(FeedTest, FailingUserCallbackIsLogged)
{
    voip_asock_cfg_t cfg = default_cfg();
    // This callback ignores its arguments, which is why null user data will do here; on_recv would
    // dereference it.
    ko_transport_active_sock_cb cb = {
        [](ko_transport_active_sock *, void *, pj_size_t, const pj_sockaddr_t *, int,
           pj_status_t) -> pj_bool_t { return PJ_FALSE; },
        nullptr, nullptr};
    pj_sockaddr a = loopback(0);
    ko_transport_active_sock *s = nullptr;
    ASSERT_EQ(ko_transport_active_sock_create_with_sock(KO_ASOCK_KIND_TCP, pool_, ioq_, &a, &cfg,
                                                        &cb, nullptr, 0, &s, PJ_INVALID_SOCKET,
                                                        &env_),
              PJ_SUCCESS);
    socks_.push_back(s);
    Bytes buf = {0, 1, 'a'};
    pj_size_t rem = 9;
    // A refusal by the user callback does not stop the stream: the frame counts as consumed, rem
    // drops to 0 and reading goes on.
    EXPECT_TRUE(feed(s, buf, &rem));
    EXPECT_EQ(rem, 0u);
    EXPECT_TRUE(log_.contains("Warning: user_cb on_data_recvfrom failed"));
}

TEST_F(FeedTest, XorFramesAreReadAcrossChunks)
{
    ko_transport_active_sock *s = tcp(0, 1);
    ASSERT_NE(s, nullptr);
    voip_asock_cfg_t cfg = default_cfg();
    // Scrambler state, passed by pointer and carried from the first frame to the second.
    pj_uint32_t x = 0x12345678;
    Bytes wire;
    for (const std::string &pkt : {std::string("one"), std::string("four")}) {
        // Room for the header as it grows: the 2-byte length goes in at the front, and n returns
        // the size with the prefix added. The spare bytes are cut off before the body is appended,
        // and the body itself is not scrambled.
        Bytes f(64);
        f[0] = 0;
        f[1] = (pj_uint8_t)pkt.size();
        pj_size_t n = 0;
        ASSERT_EQ(ko_xor_scramble(&x, f.data(), f.size(), 2, &cfg.tcp_xor_params, &n), PJ_SUCCESS);
        f.resize(n);
        f.insert(f.end(), pkt.begin(), pkt.end());
        wire.insert(wire.end(), f.begin(), f.end());
    }
    /* Byte by byte: every chunk short of the whole frame waits. */
    Bytes buf;
    for (pj_uint8_t b : wire) {
        buf.push_back(b);
        pj_size_t rem = 0;
        ASSERT_TRUE(feed(s, buf, &rem));
        // Keeps what the de-framer left over, so the next byte is added to the unfinished frame
        // just as a socket read would do.
        buf.resize(rem);
    }
    EXPECT_TRUE(buf.empty());
    {
        std::lock_guard<std::mutex> g(ev_.m);
        EXPECT_EQ(ev_.received, (std::vector<std::string>{"one", "four"}));
    }

    /* Plain framing on a scrambled connection: the prefix cannot check. */
    Bytes plain(40, 0);
    // 2 + 38 = 40, so this is a complete plain frame and is long enough for the prefix check to
    // reject it.
    plain[1] = 38;
    pj_size_t rem = 0;
    EXPECT_FALSE(feed(s, plain, &rem));
    EXPECT_TRUE(log_.contains("scrambled TCP header does not check"));
    Bytes short_plain = {0, 3, 'a', 'b', 'c'};
    EXPECT_TRUE(feed(s, short_plain, &rem)) << "too short to judge: wait for more";
    // All five bytes are kept, since too little has arrived to check a prefix.
    EXPECT_EQ(rem, short_plain.size());
}

} // namespace
