/* The test relay driven from outside: raw UDP and TCP sockets on loopback
 * and the transport's own message codec, plus the socket-free seam for the
 * timing faults and byte-exact output. */
#include "ko_test.h"
#include "ko_test_bytes.h"

#include <ko_relay_server.h>

#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/transport/ko_tls_record.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Tests a relay server from two sides. RelayServerTest starts one with real sockets and talks to
// it through UDP and TCP clients on loopback; DetachedRelayTest feeds bytes and clock steps
// straight in and collects the output in out_, which allows exact checks of bytes and timing.
// Requests are built and replies parsed with the transport's message codec. Over sockets the relay
// works on its own time, so tests wait for a reply or a counter before they read statistics or
// change faults. Both fixtures destroy the server left in srv_ during TearDown.
typedef std::vector<pj_uint8_t> Bytes;

// Neither key has a terminating zero, so sizeof is the key length. Both are 12 bytes long, so a
// refusal of the other one is due to its content and not its length.
const pj_uint8_t kKey[] = {'r', 'e', 'l', 'a', 'y', '-', 'k', 'e', 'y', '-', '1', '6'};
const pj_uint8_t kOtherKey[] = {'w', 'r', 'o', 'n', 'g', '-', 'k', 'e', 'y', '-', '1', '6'};
// start() puts this into the server's configuration, and the allocate reply has to bring it back.
const int kPriority = 77;
// An upper limit for one wait and not a pause: poll and the counter wait return as soon as their
// condition holds.
const int kWaitMs = 3000;

using ko_test::hex;

Bytes str_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// Real time rather than monotonic, because it is compared with the timestamp in the relay's
// replies. Nanoseconds are rounded down to whole milliseconds.
pj_uint64_t wall_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (pj_uint64_t)ts.tv_sec * 1000u + (pj_uint64_t)ts.tv_nsec / 1000000u;
}

// Builds an IPv4 address whose first byte is 10 and whose last byte is d, so tests can name peers
// by a small number. Port and address are stored in network byte order.
pj_sockaddr ipv4(pj_uint8_t d, pj_uint16_t port)
{
    pj_sockaddr a;
    std::memset(&a, 0, sizeof(a));
    sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl((10u << 24) | d);
    return a;
}

/* An RTP-looking packet: never taken for a relay message. */
Bytes media(pj_uint8_t tag, size_t len = 40)
{
    // The first byte 0x80 has its top bits set to 10, RTP version 2, whereas a STUN message starts
    // with 00. The tag fills the rest so that packets can be told apart. len must be at least 1.
    Bytes b(len, tag);
    b[0] = 0x80;
    return b;
}

// Keeps the transaction id beside the encoded message, so that a test can match a reply to the
// request it belongs to.
struct Request
{
    Bytes bytes;
    pj_uint8_t tid[STUN_TID_LEN];
};

// Builds an allocate, probing allocate or deallocate, depending on type. A null key with length 0
// gives a message without integrity. Requests within one test take different tid_seed values when
// their replies have to be told apart.
Request alloc_request(pj_uint16_t type, const std::string &token, const pj_uint8_t *key,
                      unsigned key_len, bool padded = false, pj_uint8_t tid_seed = 1)
{
    Request r;
    std::memset(r.tid, tid_seed, sizeof(r.tid));
    stream_subscription_set_t subs;
    std::memset(&subs, 0, sizeof(subs));
    pj_sockaddr relay = ipv4(1, 3478);
    r.bytes.resize(512);
    pj_ssize_t n = build_stun_alloc_msg(r.bytes.data(), r.bytes.size(), type, r.tid,
                                        reinterpret_cast<const pj_uint8_t *>(token.data()),
                                        token.size(), &subs, PJ_FALSE, padded ? 1 : 0,
                                        &relay, key, key_len);
    EXPECT_GT(n, 0);
    // The 512 bytes were just room to build in; the message is cut to its real length. A failed
    // build becomes an empty message besides the failure reported above.
    r.bytes.resize(n > 0 ? (size_t)n : 0);
    return r;
}

// Without a payload this builds the bare ping, and the key is not used. With one, the payload form
// is built and signed if a key is given.
Request ping_request(const stun_ping_payload_t *payload, const pj_uint8_t *key,
                     unsigned key_len, pj_uint8_t tid_seed = 7)
{
    Request r;
    std::memset(r.tid, tid_seed, sizeof(r.tid));
    r.bytes.resize(2048);
    pj_sockaddr dest = ipv4(1, 3478);
    pj_ssize_t n = payload ? build_stun_ping_payload_msg(r.bytes.data(), r.bytes.size(), r.tid,
                                                         payload, PJ_FALSE, &dest, key, key_len)
                           : build_stun_ping_msg(r.bytes.data(), r.bytes.size(), r.tid);
    EXPECT_GT(n, 0);
    r.bytes.resize(n > 0 ? (size_t)n : 0);
    return r;
}

/* A reply as the transport reads it. */
struct Reply
{
    stun_msg_hdr_t hdr;
    // Starts as a failure and stays so when the header cannot be read. An empty reply after a
    // timeout therefore fails the callers' check of this field.
    pj_status_t parse_status = -1;
    stun_attr_slot_t mapped, ts, prio, error, refl, integrity;
};

// Parses a reply into one slot per attribute the tests look at. padded must match the way the
// request was built, as the relay answers in the same form. An attribute that was not in the
// message leaves its found flag unset.
Reply read_reply(const Bytes &msg, bool padded, const pj_uint8_t *key, unsigned key_len)
{
    Reply r;
    std::memset(&r.hdr, 0, sizeof(r.hdr));
    ko_bytebuf whole, attrs;
    ko_bytebuf_init(&whole, msg.data(), msg.size());
    // Two cursors over the same bytes: attrs moves past the header, while whole stays at the first
    // byte for the parser, which takes both.
    attrs = whole;
    if (read_stun_msg_hdr(&attrs, &r.hdr) != PJ_SUCCESS)
        return r;
    stun_attr_slot_t slots[6];
    const pj_uint16_t types[6] = {STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_SERVER_TIMESTAMP,
                                  STUN_ATTR_RELAY_PRIORITY,     STUN_ATTR_ERROR_CODE,
                                  STUN_ATTR_REFLEXIVE_PAYLOAD,  STUN_ATTR_MESSAGE_INTEGRITY};
    // The order in types[] decides which slot is which. The copies after the parse go by index, so
    // the two have to be changed together.
    for (int i = 0; i < 6; ++i) {
        std::memset(&slots[i], 0, sizeof(slots[i]));
        slots[i].type = types[i];
    }
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.padded = padded;
    ctx.hmac_order = PJ_TRUE;
    std::memcpy(ctx.tid, r.hdr.tid, STUN_TID_LEN);
    // Without a key the context stays zeroed and the null pointer is not touched.
    if (key_len) {
        std::memcpy(ctx.key, key, key_len);
        ctx.key_len = key_len;
    }
    r.parse_status = parse_stun_attrs(&attrs, &whole, slots, 6, &ctx);
    r.mapped = slots[0];
    r.ts = slots[1];
    r.prio = slots[2];
    r.error = slots[3];
    r.refl = slots[4];
    r.integrity = slots[5];
    return r;
}

/* ------------------------------------------------------------ clients */

int wait_readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    // Returns what poll returns: above 0 when there is something to read, 0 on timeout, below 0 on
    // error. A closed connection or a pending socket error also ends the wait.
    return ::poll(&p, 1, ms);
}

// A UDP socket bound to loopback on a port the system picks, then connected to the relay. Being
// connected, it receives from the relay alone, and it learns about a closed relay port through an
// error on recv.
class UdpClient
{
public:
    explicit UdpClient(const pj_sockaddr &server)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any;
        std::memset(&any, 0, sizeof(any));
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof(any));
        ::connect(fd_, reinterpret_cast<const sockaddr *>(&server), sizeof(sockaddr_in));
    }
    ~UdpClient() { ::close(fd_); }
    // The ASSERT leaves this method alone and not the calling test, which goes on and fails at its
    // next check.
    void send(const Bytes &b) { ASSERT_EQ((ssize_t)b.size(), ::send(fd_, b.data(), b.size(), 0)); }
    /* The next datagram, or an empty one after the wait. */
    Bytes recv(int ms = kWaitMs)
    {
        if (wait_readable(fd_, ms) <= 0)
            return Bytes();
        Bytes b(4096);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        // Tells an error from an empty datagram, as recv() returns an empty packet for both. A
        // timeout returns earlier and leaves the old value in place.
        last_errno_ = n < 0 ? errno : 0;
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
    // The address the relay should see as the sender, and so the one expected back in the mapped
    // address.
    pj_sockaddr local() const
    {
        pj_sockaddr a;
        std::memset(&a, 0, sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }
    int last_errno() const { return last_errno_; }

private:
    int fd_;
    int last_errno_ = 0;
};

enum Framing { kPlain, kTls, kXor };

// Constant bytes in place of random ones make the ClientHello the same on each run.
pj_status_t fixed_random(void *buf, pj_size_t len, void *)
{
    std::memset(buf, 0x5A, len);
    return PJ_SUCCESS;
}

/* A TCP client that frames like the transport's media sockets. */
class TcpClient
{
public:
    TcpClient(const pj_sockaddr &server, Framing framing) : framing_(framing)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The result is stored and not asserted, because one test expects the connection to be
        // refused.
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&server),
                               sizeof(sockaddr_in)) == 0;
        // Both directions use these parameters: frame() scrambles with them and take_packet()
        // descrambles the relay's output with them.
        xor_prm_.p1 = VOIP_XOR_CIPHER_DEFAULT_P1;
        xor_prm_.p2 = VOIP_XOR_CIPHER_DEFAULT_P2;
        xor_prm_.enabled = 1;
    }
    ~TcpClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    pj_sockaddr local() const
    {
        pj_sockaddr a;
        std::memset(&a, 0, sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return a;
    }

    /* The ClientHello, and the relay's handshake record back. */
    bool handshake()
    {
        voip_tls_config_t tls;
        std::memset(&tls, 0, sizeof(tls));
        ko_tls_random rnd = {fixed_random, nullptr};
        pj_uint8_t hello[512];
        pj_size_t n = 0;
        if (ko_tls_build_client_hello(hello, sizeof(hello), &tls, &rnd, &n) != PJ_SUCCESS)
            return false;
        // The hello goes out raw, since it already is a full TLS record and must not be framed
        // again.
        send_raw(Bytes(hello, hello + n));
        Bytes rec;
        // Checks that a handshake record arrives and looks no further into it. Bytes that came
        // after the record stay in rx_ for the next read.
        return read_record(&rec, KO_TLS_TYPE_HANDSHAKE);
    }

    // MSG_NOSIGNAL makes a write to a connection the relay has closed fail with an error;
    // otherwise SIGPIPE would end the whole test program.
    void send_raw(const Bytes &b) { ASSERT_EQ((ssize_t)b.size(), ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL)); }

    // Puts the header for the chosen framing before the packet. Plain framing is a two-byte length
    // with the high byte first, so 300 bytes give 01 2C. The payload itself is appended unchanged
    // in all three forms.
    Bytes frame(const Bytes &p)
    {
        pj_uint8_t out[4200];
        pj_size_t head = 0;
        if (framing_ == kTls) {
            EXPECT_EQ(PJ_SUCCESS, ko_tls_build_app_data_header(out, sizeof(out), p.size(), &head));
        } else {
            out[0] = (pj_uint8_t)(p.size() >> 8);
            out[1] = (pj_uint8_t)p.size();
            head = 2;
            if (framing_ == kXor) {
                // Scrambles just the two length bytes. head grows from 2 to take in the prefix put
                // before them, and xor_x_ is passed by pointer because its state runs on from one
                // frame to the next.
                EXPECT_EQ(PJ_SUCCESS, ko_xor_scramble(&xor_x_, out, sizeof(out), 2, &xor_prm_, &head));
            }
        }
        Bytes b(out, out + head);
        b.insert(b.end(), p.begin(), p.end());
        return b;
    }
    void send(const Bytes &p) { send_raw(frame(p)); }

    /* The next packet as the relay framed it; empty on timeout or EOF. */
    Bytes recv()
    {
        // Looks in the buffer before reading from the socket, so two packets that arrived in one
        // read are handed out by two calls without waiting for more data.
        for (;;) {
            Bytes out;
            if (take_packet(&out))
                return out;
            if (!fill())
                return Bytes();
        }
    }
    /* True when the relay closed the connection. */
    bool eof()
    {
        // Reads away whatever is still in flight until nothing more comes. A timeout also ends the
        // loop but leaves eof_ false, so a connection that is merely quiet does not count as
        // closed.
        while (fill()) {
        }
        return eof_;
    }

private:
    bool fill()
    {
        if (wait_readable(fd_, kWaitMs) <= 0)
            return false;
        pj_uint8_t buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        // End of stream and a receive error such as a reset both count as closed.
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        rx_.insert(rx_.end(), buf, buf + n);
        return true;
    }
    bool read_record(Bytes *body, pj_uint8_t want)
    {
        // A failed parse is taken to mean that bytes are missing, so a malformed record shows up
        // as a timeout and not as an error of its own.
        for (;;) {
            ko_tls_record_view v;
            if (ko_tls_record_read(rx_.data(), rx_.size(), &v) == PJ_SUCCESS) {
                pj_uint8_t type = v.type;
                body->assign(v.body, v.body + v.body_len);
                // The body has been copied out by now, as this erase moves the bytes in rx_. The
                // record is used up even when its type is not the wanted one.
                rx_.erase(rx_.begin(), rx_.begin() + v.record_len);
                return type == want;
            }
            if (!fill())
                return false;
        }
    }
    bool take_packet(Bytes *out)
    {
        if (framing_ == kTls) {
            ko_tls_record_view v;
            if (ko_tls_record_read(rx_.data(), rx_.size(), &v) != PJ_SUCCESS)
                return false;
            // handshake() has consumed the relay's handshake record by this time, so what follows
            // should be application data.
            EXPECT_EQ(KO_TLS_TYPE_APP_DATA, v.type);
            out->assign(v.body, v.body + v.body_len);
            rx_.erase(rx_.begin(), rx_.begin() + v.record_len);
            return true;
        }
        size_t prefix = 0;
        if (framing_ == kXor) {
            // Descrambling changes the bytes in place. Working on a copy keeps rx_ as received
            // while a packet is still incomplete, so the next attempt starts from the original
            // bytes again.
            Bytes copy = rx_;
            if (ko_xor_descramble(copy.data(), copy.size(), 2, &xor_prm_, &prefix) != PJ_SUCCESS)
                return false;
            // After descrambling, the length sits right behind the prefix. A packet takes up
            // prefix + 2 + n bytes, and that many are erased from rx_ once they are all there.
            size_t n = (size_t)(copy[prefix] << 8 | copy[prefix + 1]);
            if (copy.size() < prefix + 2 + n)
                return false;
            out->assign(copy.begin() + prefix + 2, copy.begin() + prefix + 2 + n);
            rx_.erase(rx_.begin(), rx_.begin() + prefix + 2 + n);
            return true;
        }
        if (rx_.size() < 2)
            return false;
        // Bytes 00 04 give n = 4, so the packet is complete with 6 bytes in the buffer. A shorter
        // buffer is left untouched.
        size_t n = (size_t)(rx_[0] << 8 | rx_[1]);
        if (rx_.size() < 2 + n)
            return false;
        out->assign(rx_.begin() + 2, rx_.begin() + 2 + n);
        rx_.erase(rx_.begin(), rx_.begin() + 2 + n);
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool eof_ = false;
    Framing framing_;
    Bytes rx_;
    pj_uint32_t xor_x_ = 0x12345678u;
    voip_xor_cipher_params_t xor_prm_;
};

/* A client of either kind behind one face, for the tables. */
enum Transport { kUdp, kTcpPlain, kTcpTls, kTcpXor };

const char *transport_name(Transport t)
{
    switch (t) {
    case kUdp: return "udp";
    case kTcpPlain: return "tcp";
    case kTcpTls: return "tls";
    default: return "xor";
    }
}

// Holds exactly one of udp_ and tcp_, and the calls go to whichever is set. The members are public
// because some tests need what the common face does not offer, such as eof() or last_errno().
class Client
{
public:
    Client(ko_relay_server *srv, Transport t) : t_(t)
    {
        pj_sockaddr addr;
        // Index 0 asks for the relay's UDP address and 1 for its TCP address.
        EXPECT_EQ(PJ_SUCCESS, ko_relay_server_get_addr(srv, t == kUdp ? 0 : 1, &addr));
        if (t == kUdp) {
            udp_.reset(new UdpClient(addr));
        } else {
            tcp_.reset(new TcpClient(addr, t == kTcpTls ? kTls : t == kTcpXor ? kXor : kPlain));
            EXPECT_TRUE(tcp_->connected());
            if (t == kTcpTls) {
                // The handshake is done here, so that the first packet a test receives is
                // application data and not the relay's handshake record.
                EXPECT_TRUE(tcp_->handshake());
            }
        }
    }
    void send(const Bytes &b)
    {
        if (udp_)
            udp_->send(b);
        else
            tcp_->send(b);
    }
    Bytes recv() { return udp_ ? udp_->recv() : tcp_->recv(); }
    pj_sockaddr local() const { return udp_ ? udp_->local() : tcp_->local(); }

    Transport t_;
    std::unique_ptr<UdpClient> udp_;
    std::unique_ptr<TcpClient> tcp_;
};

/* ------------------------------------------------------------ fixture */

class RelayServerTest : public ko_test::EngineTest
{
protected:
    // Starts a relay with real sockets. With the key set, requests have to be signed with kKey,
    // which is what allocate() does. The XOR framing is used with its own tcp_mode, while plain
    // and TLS clients run under the automatic one.
    void start(bool with_key = true, int tcp_mode = KO_RELAY_TCP_AUTO)
    {
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        if (with_key) {
            std::memcpy(cfg.key, kKey, sizeof(kKey));
            cfg.key_len = sizeof(kKey);
        }
        cfg.priority = kPriority;
        cfg.tcp_mode = tcp_mode;
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_create(&cfg, &srv_));
    }
    void TearDown() override
    {
        // srv_ is null when a test created no server or was skipped after a failed create. The
        // server goes before the base class tears its own part down.
        if (srv_) {
            EXPECT_EQ(PJ_SUCCESS, ko_relay_server_destroy(srv_));
        }
        srv_ = nullptr;
        EngineTest::TearDown();
    }
    ko_relay_server_stats stats()
    {
        ko_relay_server_stats s;
        EXPECT_EQ(PJ_SUCCESS, ko_relay_server_get_stats(srv_, &s));
        return s;
    }
    // Replaces the whole fault record, so passing an empty one switches the earlier faults off.
    void faults(const ko_relay_faults &f) { ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &f)); }
    /* Waits until the named counter reaches n. */
    void wait_count(unsigned ko_relay_server_stats::*field, unsigned n)
    {
        // The predicate is a C callback, so the lambda cannot capture and gets its data through
        // the void pointer. want may live on the stack because the wait ends before this method
        // returns.
        struct Want
        {
            unsigned ko_relay_server_stats::*field;
            unsigned n;
        } want = {field, n};
        auto pred = [](const ko_relay_server_stats *s, void *u) -> int {
            const Want *w = static_cast<const Want *>(u);
            // At least n, not exactly n: the relay may have counted further by the time the
            // predicate runs.
            return s->*(w->field) >= w->n;
        };
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_wait_stats(srv_, pred, &want, kWaitMs));
    }
    /* Allocates token for c and checks the success reply. */
    void allocate(Client *c, const std::string &token, pj_uint8_t tid_seed = 1)
    {
        // Signs with kKey and sends without padding, so it needs a relay started with the key.
        Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, token, kKey, sizeof(kKey), false,
                                  tid_seed);
        c->send(r.bytes);
        Bytes reply = c->recv();
        ASSERT_GE(reply.size(), (size_t)STUN_HDR_LEN);
        // 0x0103 is the type of the allocate success reply.
        ASSERT_EQ(0x01, reply[0]);
        ASSERT_EQ(0x03, reply[1]);
        // The transaction id begins at byte 8, after two bytes of type, two of length and four of
        // magic cookie. A failed check ends this helper and not the test that called it.
        ASSERT_EQ(0, std::memcmp(reply.data() + 8, r.tid, STUN_TID_LEN));
    }

    ko_relay_server *srv_ = nullptr;
};

/* ------------------------------------------------------------ allocate */

struct AllocCase
{
    Transport transport;
    bool padded;
    const char *token;
};

TEST_F(RelayServerTest, AllocateAnswersWithSignedMappedAddressTimestampAndPriority)
{
    start();
    // Padding rounds an attribute up to a multiple of four: "tok-5" has five bytes and takes three
    // more, "tokn" has four and takes none.
    const AllocCase cases[] = {
        {kUdp, false, "tok-5"},
        {kUdp, true, "tok-5"},
        {kUdp, false, "tokn"},         /* reads the same padded or not */
        {kTcpPlain, false, "tok-5"},
        {kTcpTls, true, "tok-5"},
    };
    for (const AllocCase &c : cases) {
        SCOPED_TRACE(std::string(transport_name(c.transport)) + (c.padded ? " padded" : ""));
        Client client(srv_, c.transport);
        Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, c.token, kKey, sizeof(kKey),
                                  c.padded);
        // before and after enclose the relay's work, so its timestamp has to lie between them;
        // both ends are allowed because milliseconds are coarse.
        pj_uint64_t before = wall_ms();
        client.send(r.bytes);
        Bytes reply = client.recv();
        pj_uint64_t after = wall_ms();
        ASSERT_GE(reply.size(), (size_t)STUN_MIN_INTEGRITY_MSG);

        EXPECT_TRUE(verify_stun_msg_integrity(reply.data(), reply.size(), kKey, sizeof(kKey),
                                              PJ_TRUE));
        // The same reply checked with the other key has to fail, which shows that the check above
        // depends on the key.
        EXPECT_FALSE(verify_stun_msg_integrity(reply.data(), reply.size(), kOtherKey,
                                               sizeof(kOtherKey), PJ_TRUE));
        Reply rp = read_reply(reply, c.padded, kKey, sizeof(kKey));
        ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
        EXPECT_EQ(STUN_MSG_ALLOCATE_RESPONSE, rp.hdr.type);
        EXPECT_EQ(STUN_MAGIC_COOKIE, rp.hdr.magic);
        EXPECT_EQ(0, std::memcmp(rp.hdr.tid, r.tid, STUN_TID_LEN));
        EXPECT_TRUE(rp.integrity.found);

        pj_sockaddr mapped;
        ASSERT_EQ(PJ_SUCCESS, stun_attr_get_xor_address(&rp.mapped, &mapped));
        /* Over TCP the relay sees the connection's peer. */
        pj_sockaddr local = client.local();
        EXPECT_EQ(0, pj_sockaddr_cmp(&mapped, &local));

        pj_uint64_t ts = 0;
        ASSERT_EQ(PJ_SUCCESS, stun_attr_get_u64(&rp.ts, &ts));
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        ASSERT_TRUE(rp.prio.found);
        // The priority is in the second byte of the attribute's value.
        EXPECT_EQ(kPriority, rp.prio.value[1]);
    }
    // One allocation per row of the table; a change to the table changes this number.
    EXPECT_EQ(5u, stats().allocs);
}

struct RefusedCase
{
    const char *name;
    Bytes request;
    // A pointer to member lets a row of the table name the counter its request has to raise.
    unsigned ko_relay_server_stats::*counter;
};

/* Requests with a lying length or a token that runs past the end. */
Bytes broken_request(bool lying_length)
{
    // The message is signed first and damaged afterwards, so its signature no longer fits either.
    // The test still expects it under unknown and not under bad_integrity.
    Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", kKey, sizeof(kKey));
    if (lying_length) {
        // Adds 4 to the low byte of the header's length field, so the header promises four bytes
        // more than are sent.
        r.bytes[3] = (pj_uint8_t)(r.bytes[3] + 4);
    } else {
        /* token attribute length claims more than the message holds */
        r.bytes[STUN_HDR_LEN + 2] = 0x0F;
        // The token is the first attribute: two bytes of type follow the header, then its length.
        // 0x0FFF claims 4095 bytes, far more than the message holds.
        r.bytes[STUN_HDR_LEN + 3] = 0xFF;
    }
    return r.bytes;
}

TEST_F(RelayServerTest, AllocatesThatFailTheChecksAreDroppedAndCounted)
{
    start();
    /* No token: header and integrity only. */
    Bytes no_token(64, 0);
    {
        pj_uint8_t tid[STUN_TID_LEN];
        std::memset(tid, 3, sizeof(tid));
        ko_bytebuf msg, hdr;
        ko_bytebuf_init(&msg, no_token.data(), no_token.size());
        // hdr stays at the start of the message while msg moves on with the writing.
        // finish_stun_msg takes both to complete the header and sign the message.
        hdr = msg;
        ASSERT_EQ(PJ_SUCCESS, write_stun_msg_hdr(&msg, STUN_MSG_ALLOCATE_REQUEST, 0,
                                                 STUN_MAGIC_SEL_COOKIE, tid, PJ_FALSE));
        ASSERT_EQ(PJ_SUCCESS, finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, kKey, sizeof(kKey),
                                              PJ_TRUE));
        // msg.pos is the length written so far; the rest of the 64 bytes was spare room.
        no_token.resize(msg.pos);
    }
    const RefusedCase cases[] = {
        {"wrong key", alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", kOtherKey,
                                    sizeof(kOtherKey)).bytes,
         &ko_relay_server_stats::bad_integrity},
        {"no integrity", alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", nullptr, 0).bytes,
         &ko_relay_server_stats::bad_integrity},
        {"wrong key on probe", alloc_request(STUN_MSG_PROBE_ALLOCATE_REQUEST, "tok-5",
                                             kOtherKey, sizeof(kOtherKey)).bytes,
         &ko_relay_server_stats::bad_integrity},
        {"no token", no_token, &ko_relay_server_stats::unknown},
        {"length field lies", broken_request(true), &ko_relay_server_stats::unknown},
        {"token runs past the end", broken_request(false), &ko_relay_server_stats::unknown},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Counters start at zero for each case, so the exact values checked at the end belong to
        // this case alone.
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_clear_stats(srv_));
        Client client(srv_, kUdp);
        client.send(c.request);
        /* The next reply is the good request's: the bad one got none. */
        Request good = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", kKey, sizeof(kKey),
                                     false, 0x44);
        client.send(good.bytes);
        Bytes reply = client.recv();
        ASSERT_GE(reply.size(), (size_t)STUN_HDR_LEN);
        // Had the bad request been answered, its reply would have come first with a different id.
        // This proves silence without waiting for a timeout.
        EXPECT_EQ(0, std::memcmp(reply.data() + 8, good.tid, STUN_TID_LEN));
        ko_relay_server_stats s = stats();
        EXPECT_EQ(1u, s.*(c.counter));
        // Just the good request was allocated.
        EXPECT_EQ(1u, s.allocs);
    }
}

TEST_F(RelayServerTest, WithoutKeyTheReplyCarriesNoIntegrity)
{
    // A relay without a key accepts an unsigned allocate, the same kind of request that the relay
    // with a key counts as bad_integrity.
    start(false);
    Client client(srv_, kUdp);
    Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", nullptr, 0);
    client.send(r.bytes);
    Bytes reply = client.recv();
    Reply rp = read_reply(reply, false, nullptr, 0);
    ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
    EXPECT_EQ(STUN_MSG_ALLOCATE_RESPONSE, rp.hdr.type);
    EXPECT_TRUE(rp.mapped.found);
    EXPECT_FALSE(rp.integrity.found);
}

/* ------------------------------------------------------------ forwarding */

struct ForwardCase
{
    Transport a, b;
};

TEST_F(RelayServerTest, MediaFlowsBothWaysBetweenAllocationsOfOneToken)
{
    const ForwardCase cases[] = {
        {kUdp, kUdp}, {kTcpPlain, kUdp}, {kTcpTls, kTcpTls}, {kTcpTls, kTcpPlain},
    };
    start();
    for (const ForwardCase &c : cases) {
        SCOPED_TRACE(std::string(transport_name(c.a)) + "-" + transport_name(c.b));
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_clear_stats(srv_));
        // The third client allocates another token and has to be left out. The count at the end
        // shows this without waiting for a packet that should not come.
        Client a(srv_, c.a), b(srv_, c.b), other(srv_, kUdp);
        /* A token per case: allocations of earlier UDP clients stay. */
        std::string token = std::string("call-") + transport_name(c.a) + transport_name(c.b);
        allocate(&a, token);
        allocate(&b, token);
        allocate(&other, token + "-other");

        Bytes m1 = media(0x11, 160);
        a.send(m1);
        EXPECT_EQ(m1, b.recv());
        Bytes m2 = media(0x22, 1200);
        b.send(m2);
        EXPECT_EQ(m2, a.recv());
        /* One copy each way: the other token's allocation got nothing. */
        EXPECT_EQ(2u, stats().forwarded);
    }
}

TEST_F(RelayServerTest, XorFramedConnectionsCarryMedia)
{
    // This framing is chosen in the relay's configuration, unlike the plain and TLS clients
    // elsewhere, which share the automatic mode.
    start(true, KO_RELAY_TCP_XOR);
    Client a(srv_, kTcpXor), b(srv_, kTcpXor);
    allocate(&a, "call-x");
    allocate(&b, "call-x");
    Bytes m = media(0x33, 300);
    // Traffic in both directions tests the relay's descrambling of input and the scrambling of its
    // own output, which recv() has to undo.
    a.send(m);
    EXPECT_EQ(m, b.recv());
    b.send(m);
    EXPECT_EQ(m, a.recv());
}

TEST_F(RelayServerTest, DeallocateAndProbeLeaveNoAllocationBehind)
{
    start();
    Client a(srv_, kUdp), b(srv_, kUdp), probe(srv_, kUdp);
    allocate(&a, "call-1");
    allocate(&b, "call-1");
    /* A probing allocate is answered but forwards nothing. */
    Request p = alloc_request(STUN_MSG_PROBE_ALLOCATE_REQUEST, "call-1", kKey, sizeof(kKey));
    probe.send(p.bytes);
    Bytes reply = probe.recv();
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(0x01, reply[0]);
    EXPECT_EQ(0x03, reply[1]);

    // No reply is read for the deallocate; the wait on its counter makes sure that it has taken
    // effect before a sends media.
    b.send(alloc_request(STUN_MSG_DEALLOCATE_REQUEST, "call-1", kKey, sizeof(kKey), false, 9).bytes);
    wait_count(&ko_relay_server_stats::deallocs, 1);
    a.send(media(0x44));
    a.send(str_bytes("health"));
    // The ping serves as a marker. It was sent after the media on the same socket, so once OK is
    // back the relay has dealt with the media, and forwarded can be checked at once.
    EXPECT_EQ(str_bytes("OK"), a.recv());
    ko_relay_server_stats s = stats();
    // Zero covers both the client that deallocated and the one that merely probed.
    EXPECT_EQ(0u, s.forwarded);
    EXPECT_EQ(1u, s.probe_allocs);
    /* b's media is no longer from an allocation. */
    b.send(media(0x45));
    // b's address no longer belongs to an allocation, so its packet is counted as unknown and goes
    // nowhere.
    wait_count(&ko_relay_server_stats::unknown, 1);
}

TEST_F(RelayServerTest, OversizeDatagramsAndFramesAreDroppedAndTheStreamGoesOn)
{
    start();
    Client a(srv_, kUdp), b(srv_, kTcpPlain);
    allocate(&a, "call-1");
    allocate(&b, "call-1");

    // One byte over the limit. The next datagram has exactly the limit and must get through, so
    // the two fix the boundary from both sides.
    a.send(media(0x51, KO_RELAY_MAX_DATAGRAM + 1));
    Bytes edge = media(0x52, KO_RELAY_MAX_DATAGRAM);
    a.send(edge);
    EXPECT_EQ(edge, b.recv());

    /* An oversize frame is skipped whole; the frame after it still counts. */
    b.send(media(0x53, 3000));
    Bytes after = media(0x54, 100);
    // This frame arrives whole just when the relay skips exactly 3000 bytes before it; any other
    // count would leave the stream out of step.
    b.send(after);
    EXPECT_EQ(after, a.recv());
    ko_relay_server_stats s = stats();
    // Two drops are the datagram and the frame over the limit; two forwards are the packet at the
    // limit and the one after the long frame.
    EXPECT_EQ(2u, s.dropped);
    EXPECT_EQ(2u, s.forwarded);
}

/* ------------------------------------------------------------ pings */

TEST_F(RelayServerTest, PingsAreAnsweredAsTheClientReadsThem)
{
    start();
    Client c(srv_, kUdp);

    // The plain text ping is answered with plain text and counted under legacy_pings, apart from
    // the STUN pings.
    c.send(str_bytes("health"));
    EXPECT_EQ(str_bytes("OK"), c.recv());

    /* A bare ping: 20 bytes back, length 0, same id. */
    Request bare = ping_request(nullptr, nullptr, 0);
    c.send(bare.bytes);
    Bytes reply = c.recv();
    // Type 0802, length 0 and the magic cookie make 8 bytes; the 12 bytes of transaction id bring
    // the reply to 20.
    Bytes want = hex("0802 0000 2112a442");
    want.insert(want.end(), bare.tid, bare.tid + STUN_TID_LEN);
    EXPECT_EQ(want, reply);

    /* A ping with a reflexive payload gets it back with the server time. */
    pj_uint64_t counter = 0x0102030405060708ull;
    stun_ping_payload_t pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.sender_ts = &counter;
    Request refl = ping_request(&pl, nullptr, 0);
    c.send(refl.bytes);
    Reply rp = read_reply(c.recv(), false, nullptr, 0);
    ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
    EXPECT_EQ(STUN_MSG_PING_RESPONSE, rp.hdr.type);
    EXPECT_TRUE(rp.ts.found);
    ASSERT_TRUE(rp.refl.found);
    EXPECT_EQ(STUN_REFLEXIVE_PAYLOAD_TIMESTAMP, rp.refl.value[0]);
    pj_uint64_t echoed;
    // The value is one byte of type followed by the counter exactly as the client stored it. It is
    // copied with memcpy since value + 1 need not be aligned for a 64-bit read.
    std::memcpy(&echoed, rp.refl.value + 1, sizeof(echoed));
    EXPECT_EQ(counter, echoed);

    ko_relay_server_stats s = stats();
    EXPECT_EQ(1u, s.legacy_pings);
    // The bare ping and the one with the reflexive payload; the text ping is not among them.
    EXPECT_EQ(2u, s.pings);
}

struct PayloadCase
{
    pj_uint16_t asked;
    size_t expect_len;      /* 0: no bigger than the bare reply */
};

TEST_F(RelayServerTest, PayloadPingsComeBackAtTheRequestedSize)
{
    start();
    const PayloadCase cases[] = {
        {400, 400},
        {KO_RELAY_MAX_RESPONSE, KO_RELAY_MAX_RESPONSE},
        {60000, KO_RELAY_MAX_RESPONSE},     /* bounded */
        {30, 0},                            /* below the reply itself: no padding */
    };
    Client c(srv_, kUdp);
    pj_uint64_t counter = 42;
    for (const PayloadCase &pc : cases) {
        SCOPED_TRACE(pc.asked);
        stun_ping_payload_t pl;
        std::memset(&pl, 0, sizeof(pl));
        pl.sender_ts = &counter;
        // Asking for a reply size makes this a payload ping: the answer comes with its own message
        // type and is counted under payload_pings.
        pl.resp_size = pc.asked;
        Request r = ping_request(&pl, kKey, sizeof(kKey));
        c.send(r.bytes);
        Bytes reply = c.recv();
        // Without padding the reply is the header, 12 bytes of timestamp attribute (4 + 8), 13 of
        // reflexive payload (4 + 1 + 8) and the integrity attribute. That is already more than the
        // 30 bytes asked for in the last row.
        if (pc.expect_len)
            EXPECT_EQ(pc.expect_len, reply.size());
        else
            EXPECT_EQ((size_t)(STUN_HDR_LEN + 12 + 13 + STUN_INTEGRITY_ATTR_LEN), reply.size());
        EXPECT_TRUE(verify_stun_msg_integrity(reply.data(), reply.size(), kKey, sizeof(kKey),
                                              PJ_TRUE));
        Reply rp = read_reply(reply, false, kKey, sizeof(kKey));
        ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
        EXPECT_EQ(STUN_MSG_PING_PAYLOAD_RESPONSE, rp.hdr.type);
        EXPECT_TRUE(rp.refl.found);
    }
    EXPECT_EQ(4u, stats().payload_pings);

    /* A payload ping signed with another key is not answered. */
    stun_ping_payload_t pl;
    std::memset(&pl, 0, sizeof(pl));
    pl.sender_ts = &counter;
    pl.resp_size = 100;
    c.send(ping_request(&pl, kOtherKey, sizeof(kOtherKey)).bytes);
    // Waiting for the counter shows that the ping was refused without sitting out a receive
    // timeout.
    wait_count(&ko_relay_server_stats::bad_integrity, 1);
}

/* ------------------------------------------------------------ faults */

TEST_F(RelayServerTest, DroppingAndMutingAnswerNothingUntilSwitchedOff)
{
    /* Each fault sees an allocate and a legacy ping; the counter tells when
     * the relay has seen both. */
    struct Case
    {
        const char *name;
        ko_relay_faults f;
        unsigned ko_relay_server_stats::*counter;
        // How far the counter must go before both datagrams are known to be handled. Drops count
        // both of them. A muted relay still counts the legacy ping, which is sent second, so 1 is
        // enough there.
        unsigned count;
    };
    ko_relay_faults drop_all = {}, drop_udp = {}, mute = {};
    drop_all.drop_pct = 100;
    drop_udp.drop_udp = 1;
    mute.mute = 1;
    const Case cases[] = {
        {"drop 100 %", drop_all, &ko_relay_server_stats::dropped, 2},
        {"drop udp", drop_udp, &ko_relay_server_stats::dropped, 2},
        {"mute", mute, &ko_relay_server_stats::legacy_pings, 1},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_clear_stats(srv_));
        Client client(srv_, kUdp);
        faults(c.f);
        client.send(alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok", kKey, sizeof(kKey), false, 1).bytes);
        client.send(str_bytes("health"));
        // This has to come before the fault is lifted. Otherwise a datagram still in the queue
        // could be handled afterwards and answered, and the test would fail by chance.
        wait_count(c.counter, c.count);
        faults(ko_relay_faults{});
        Request second = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok", kKey, sizeof(kKey),
                                       false, 2);
        client.send(second.bytes);
        Bytes reply = client.recv();
        ASSERT_GE(reply.size(), (size_t)STUN_HDR_LEN);
        // The first allocate carried id bytes of 1 and this one 2. A late answer to the first, or
        // to the ping, would be read here instead and fail the comparison.
        EXPECT_EQ(0, std::memcmp(reply.data() + 8, second.tid, STUN_TID_LEN));
    }
}

TEST_F(RelayServerTest, MutedRelayStillForwardsMedia)
{
    start();
    Client a(srv_, kUdp), b(srv_, kUdp);
    // Both allocations are made before muting, because allocate() needs the replies that a muted
    // relay holds back.
    allocate(&a, "call-1");
    allocate(&b, "call-1");
    ko_relay_faults f = {};
    f.mute = 1;
    faults(f);
    Bytes m = media(0x61);
    a.send(m);
    EXPECT_EQ(m, b.recv());
}

TEST_F(RelayServerTest, AllocErrorAnswersWithTheCodeAndAllocatesNothing)
{
    start();
    const int codes[] = {401, 450, 451, 452};
    for (int code : codes) {
        SCOPED_TRACE(code);
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_clear_stats(srv_));
        ko_relay_faults f = {};
        f.alloc_error = code;
        faults(f);
        Client c(srv_, kUdp), peer(srv_, kUdp);
        Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "call-e", kKey, sizeof(kKey));
        c.send(r.bytes);
        // Parsed without a key, as the test looks just at the type, the id and the error
        // attribute.
        Reply rp = read_reply(c.recv(), false, nullptr, 0);
        ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
        EXPECT_EQ(STUN_MSG_ALLOCATE_ERROR, rp.hdr.type);
        EXPECT_EQ(0, std::memcmp(rp.hdr.tid, r.tid, STUN_TID_LEN));
        int got = 0;
        const char *reason = nullptr;
        ASSERT_EQ(PJ_SUCCESS, stun_attr_get_error_code(&rp.error, &got, &reason));
        EXPECT_EQ(code, got);
        EXPECT_FALSE(rp.mapped.found);

        faults(ko_relay_faults{});
        // With the fault lifted, a second client takes the same token. If the refused request had
        // left an allocation behind, the media from c would now be forwarded to this client;
        // instead it counts as unknown.
        allocate(&peer, "call-e");
        c.send(media(0x71));
        wait_count(&ko_relay_server_stats::unknown, 1);
        EXPECT_EQ(0u, stats().forwarded);
    }
}

TEST_F(RelayServerTest, KilledRelayClosesEverySocket)
{
    start();
    Client udp(srv_, kUdp), tcp(srv_, kTcpPlain);
    allocate(&udp, "call-1");
    allocate(&tcp, "call-1");
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_kill(srv_));

    // The relay has to close the accepted connection as well as the listening socket, which the
    // refused new connection below checks.
    EXPECT_TRUE(tcp.tcp_->eof());
    pj_sockaddr tcp_addr;
    // The address can still be asked for after the kill, so the test knows which port to try.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_get_addr(srv_, 1, &tcp_addr));
    TcpClient late(tcp_addr, kPlain);
    EXPECT_FALSE(late.connected());
    /* The closed UDP port answers with a refusal, not a reply. */
    udp.send(str_bytes("health"));
    Bytes none = udp.udp_->recv();
    EXPECT_TRUE(none.empty());
    // On a connected UDP socket the system reports a closed port as an error on the next receive.
    // That tells a closed socket from a relay that is merely silent.
    EXPECT_EQ(ECONNREFUSED, udp.udp_->last_errno());
    // Killing a relay twice is allowed and succeeds again.
    EXPECT_EQ(PJ_SUCCESS, ko_relay_server_kill(srv_));
}

TEST_F(RelayServerTest, Ipv6ClientGetsItsOwnAddressBack)
{
    ko_relay_server_cfg cfg;
    ko_relay_server_cfg_default(&cfg);
    cfg.ip = "::1";
    cfg.no_tcp = 1;
    std::memcpy(cfg.key, kKey, sizeof(kKey));
    cfg.key_len = sizeof(kKey);
    // A create that fails is taken as a host without IPv6 and skips the test. srv_ is then still
    // null, and TearDown leaves it alone.
    if (ko_relay_server_create(&cfg, &srv_) != PJ_SUCCESS)
        GTEST_SKIP() << "no IPv6 loopback here";
    pj_sockaddr tcp;
    // With no_tcp set there is no TCP address to give, which is reported as not found and not as a
    // bad argument.
    EXPECT_EQ(PJ_ENOTFOUND, ko_relay_server_get_addr(srv_, 1, &tcp));
    pj_sockaddr server;
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_get_addr(srv_, 0, &server));

    // The client classes above handle IPv4 alone, so this test works with a socket of its own.
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 any;
    std::memset(&any, 0, sizeof(any));
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any)));
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof(sockaddr_in6)));
    pj_sockaddr local;
    std::memset(&local, 0, sizeof(local));
    socklen_t len = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);

    /* A transaction id whose 4-byte groups are no palindromes, so the
     * address mask is the engine's own. */
    pj_uint8_t tid[STUN_TID_LEN];
    for (int i = 0; i < STUN_TID_LEN; ++i)
        tid[i] = (pj_uint8_t)(0x10 + i);
    stream_subscription_set_t subs;
    std::memset(&subs, 0, sizeof(subs));
    Request r;
    r.bytes.resize(512);
    // For IPv6 the XOR mask runs over the magic cookie and then the transaction id, which is why
    // this test brings its own id in place of the one repeated byte that alloc_request() uses.
    pj_ssize_t built = build_stun_alloc_msg(r.bytes.data(), r.bytes.size(),
                                            STUN_MSG_ALLOCATE_REQUEST, tid,
                                            reinterpret_cast<const pj_uint8_t *>("tok-6"), 5,
                                            &subs, PJ_FALSE, PJ_FALSE, &server, kKey,
                                            sizeof(kKey));
    ASSERT_GT(built, 0);
    r.bytes.resize((size_t)built);
    ASSERT_EQ((ssize_t)r.bytes.size(), ::send(fd, r.bytes.data(), r.bytes.size(), 0));
    ASSERT_GT(wait_readable(fd, kWaitMs), 0);
    Bytes reply(2048);
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    ASSERT_GT(n, 0);
    reply.resize((size_t)n);
    Reply rp = read_reply(reply, false, kKey, sizeof(kKey));
    ASSERT_EQ(PJ_SUCCESS, rp.parse_status);
    pj_sockaddr mapped;
    ASSERT_EQ(PJ_SUCCESS, stun_attr_get_xor_address(&rp.mapped, &mapped));
    // Compares address and port, so both have to survive the masking.
    EXPECT_EQ(0, pj_sockaddr_cmp(&mapped, &local));
}

TEST_F(RelayServerTest, BadArgumentsAreRefused)
{
    ko_relay_server_cfg cfg;
    ko_relay_server_cfg_default(&cfg);
    ko_relay_server *srv = nullptr;
    // One byte more than the longest key. The defaults are loaded again before each later attempt,
    // so one wrong field at a time is put to the test.
    cfg.key_len = KO_RELAY_KEY_MAX + 1;
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_create(&cfg, &srv));
    ko_relay_server_cfg_default(&cfg);
    cfg.ip = "not-an-address";
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_create(&cfg, &srv));
    ko_relay_server_cfg_default(&cfg);
    cfg.tcp_mode = 4;
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_create(&cfg, &srv));
    // None of the three refused creates has written to the output pointer.
    EXPECT_EQ(nullptr, srv);

    start();
    ko_relay_faults f = {};
    f.drop_pct = 101;
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_set_faults(srv_, &f));
    // Clears the percentage first, so that the refusal below is due to the error code alone.
    f = {};
    f.alloc_error = 99;
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_set_faults(srv_, &f));
    pj_sockaddr a;
    // 0 and 1 are the valid choices, UDP and TCP; 2 is the first value beyond them.
    EXPECT_EQ(PJ_EINVAL, ko_relay_server_get_addr(srv_, 2, &a));
}

/* ------------------------------------------------- socket-free seam */

struct Out
{
    // 0 for a datagram and 1 for stream data, the same numbers that ko_relay_server_get_addr
    // takes. conn is the connection slot and has a meaning for stream data.
    int proto;
    unsigned conn;
    pj_sockaddr dst;
    Bytes data;
};

class DetachedRelayTest : public ko_test::EngineTest
{
protected:
    // By default without a key, so that the unsigned requests from alloc() are accepted.
    void make(bool with_key = false)
    {
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        if (with_key) {
            std::memcpy(cfg.key, kKey, sizeof(kKey));
            cfg.key_len = sizeof(kKey);
        }
        // The fixture passes itself as the user pointer, which is how the static callback finds
        // its way back to out_.
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_create_detached(&cfg, on_out, this, &srv_));
    }
    void TearDown() override
    {
        if (srv_)
            ko_relay_server_destroy(srv_);
        EngineTest::TearDown();
    }
    static void on_out(void *user, int proto, unsigned conn, const pj_sockaddr *dst,
                       const void *data, pj_size_t len)
    {
        const pj_uint8_t *p = static_cast<const pj_uint8_t *>(data);
        // Makes its own copy of the bytes, so out_ does not depend on how long the relay keeps its
        // buffer.
        static_cast<DetachedRelayTest *>(user)->out_.push_back({proto, conn, *dst, Bytes(p, p + len)});
    }
    void feed(const pj_sockaddr &src, const Bytes &b)
    {
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_datagram(srv_, &src, b.data(), b.size()));
    }
    void alloc(const pj_sockaddr &src, const std::string &token)
    {
        // The relay's answer lands in out_ as well. Tests that count packets therefore clear out_
        // after allocating.
        feed(src, alloc_request(STUN_MSG_ALLOCATE_REQUEST, token, nullptr, 0).bytes);
    }
    ko_relay_server_stats stats()
    {
        ko_relay_server_stats s;
        EXPECT_EQ(PJ_SUCCESS, ko_relay_server_get_stats(srv_, &s));
        return s;
    }

    ko_relay_server *srv_ = nullptr;
    std::vector<Out> out_;
};

TEST_F(DetachedRelayTest, ErrorReplyAndStreamFramingAreByteExact)
{
    make();
    ko_relay_faults f = {};
    f.alloc_error = 450;
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &f));
    pj_sockaddr a = ipv4(1, 5000);
    Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", nullptr, 0);
    feed(a, r.bytes);
    ASSERT_EQ(1u, out_.size());
    // Length 0x18 is 24: four bytes of attribute header and 20 of value.
    Bytes want = hex("0113 0018 2112a442");
    want.insert(want.end(), r.tid, r.tid + STUN_TID_LEN);
    // Value length 0x14 is 20: four bytes of code and the 16 characters of the reason. The code is
    // split into hundreds and rest, so 04 32 reads 4 * 100 + 50 = 450.
    Bytes attr = hex("0009 0014 0000 0432");
    want.insert(want.end(), attr.begin(), attr.end());
    Bytes reason = str_bytes("refused by relay");
    want.insert(want.end(), reason.begin(), reason.end());
    EXPECT_EQ(want, out_[0].data);
    EXPECT_EQ(0, pj_sockaddr_cmp(&a, &out_[0].dst));

    /* Media to a plain and a TLS-speaking connection. */
    ko_relay_faults none = {};
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &none));
    out_.clear();
    alloc(a, "tok-5");
    Bytes plain_alloc;
    {
        Request t = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-5", nullptr, 0);
        plain_alloc = hex("00");
        // One byte holds the low half of the length, with the high half fixed at 00. This works as
        // long as the request stays below 256 bytes.
        plain_alloc.push_back((pj_uint8_t)t.bytes.size());
        plain_alloc.insert(plain_alloc.end(), t.bytes.begin(), t.bytes.end());
        Bytes tls = hex("170303 00");
        tls.push_back((pj_uint8_t)t.bytes.size());
        tls.insert(tls.end(), t.bytes.begin(), t.bytes.end());
        pj_sockaddr p1 = ipv4(2, 6000), p2 = ipv4(3, 6000);
        // The second argument is the connection slot and the last one tells whether the connection
        // closes. Slot 0 sends a plain frame and slot 1 a TLS hello, and each has to be answered
        // in its own form.
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 0, &p1, plain_alloc.data(),
                                                          plain_alloc.size(), 0));
        /* The TLS client opens with its ClientHello. */
        voip_tls_config_t tcfg;
        std::memset(&tcfg, 0, sizeof(tcfg));
        ko_tls_random rnd = {fixed_random, nullptr};
        pj_uint8_t hello[512];
        pj_size_t n = 0;
        ASSERT_EQ(PJ_SUCCESS, ko_tls_build_client_hello(hello, sizeof(hello), &tcfg, &rnd, &n));
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 1, &p2, hello, n, 0));
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 1, &p2, tls.data(), tls.size(), 0));
    }
    // Drops the replies to the allocates and the handshake record, so that just the forwarded
    // media is counted below.
    out_.clear();
    feed(a, hex("80 01 02 03"));
    // One copy per connection, and none back to the sender, although it holds the same token.
    ASSERT_EQ(2u, out_.size());
    for (const Out &o : out_) {
        EXPECT_EQ(1, o.proto);
        // The order of the two copies is left open. The same four bytes carry a bare length on
        // slot 0 and a record header with type 17 and version 0303 on slot 1.
        if (o.conn == 0)
            EXPECT_EQ(hex("0004 80010203"), o.data);
        else
            EXPECT_EQ(hex("1703030004 80010203"), o.data);
    }
}

TEST_F(DetachedRelayTest, ServerHandshakeRecordPassesTheClientsCheck)
{
    make();
    voip_tls_config_t tcfg;
    std::memset(&tcfg, 0, sizeof(tcfg));
    ko_tls_random rnd = {fixed_random, nullptr};
    pj_uint8_t hello[512];
    pj_size_t n = 0;
    ASSERT_EQ(PJ_SUCCESS, ko_tls_build_client_hello(hello, sizeof(hello), &tcfg, &rnd, &n));
    pj_sockaddr p = ipv4(2, 6000);
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 0, &p, hello, n, 0));
    ASSERT_EQ(1u, out_.size());
    const Bytes &rec = out_[0].data;
    ko_tls_record_view v;
    ASSERT_EQ(PJ_SUCCESS, ko_tls_record_read(rec.data(), rec.size(), &v));
    EXPECT_EQ(KO_TLS_TYPE_HANDSHAKE, v.type);
    // The output is one whole record with nothing behind it.
    EXPECT_EQ(rec.size(), v.record_len);
    /* The client's own rule: inner 24-bit length + 5 = record length. */
    size_t inner = (size_t)rec[6] << 16 | (size_t)rec[7] << 8 | rec[8];
    EXPECT_EQ(v.body_len, inner + 5);
}

TEST_F(DetachedRelayTest, StreamSplitAnywhereParsesTheSame)
{
    // Pieces of 1 to 3 bytes cut through the length fields and record headers, 64 falls inside the
    // packets, and 100000 is more than the whole stream, so everything arrives in one call.
    const size_t chunks[] = {1, 2, 3, 7, 64, 100000};
    const Framing framings[] = {kPlain, kTls, kXor};
    for (Framing fr : framings) {
        for (size_t chunk : chunks) {
            SCOPED_TRACE(std::to_string(fr) + "/" + std::to_string(chunk));
            if (srv_)
                ko_relay_server_destroy(srv_);
            // Cleared so that TearDown does not destroy the old server again if the create below
            // fails.
            srv_ = nullptr;
            out_.clear();
            ko_relay_server_cfg cfg;
            ko_relay_server_cfg_default(&cfg);
            cfg.tcp_mode = fr == kXor ? KO_RELAY_TCP_XOR : KO_RELAY_TCP_AUTO;
            ASSERT_EQ(PJ_SUCCESS, ko_relay_server_create_detached(&cfg, on_out, this, &srv_));

            pj_sockaddr udp_peer = ipv4(9, 7000);
            // The receiver for the test: whatever the relay makes of the stream shows up as
            // datagrams to this peer.
            alloc(udp_peer, "tok-s");
            out_.clear();

            /* The stream: [hello,] allocate, oversize frame, two media. */
            Bytes stream;
            voip_xor_cipher_params_t prm = {VOIP_XOR_CIPHER_DEFAULT_P1,
                                            VOIP_XOR_CIPHER_DEFAULT_P2, 1};
            pj_uint32_t x = 0xCAFEu;
            // Frames a packet as TcpClient::frame() does but appends it to the stream. x is
            // captured by reference because the scrambler's state has to run on across all frames.
            auto frame = [&](const Bytes &p) {
                pj_uint8_t out[4200];
                pj_size_t head = 0;
                if (fr == kTls) {
                    ko_tls_build_app_data_header(out, sizeof(out), p.size(), &head);
                } else {
                    out[0] = (pj_uint8_t)(p.size() >> 8);
                    out[1] = (pj_uint8_t)p.size();
                    head = 2;
                    if (fr == kXor)
                        ko_xor_scramble(&x, out, sizeof(out), 2, &prm, &head);
                }
                stream.insert(stream.end(), out, out + head);
                stream.insert(stream.end(), p.begin(), p.end());
            };
            // A TLS client opens with its hello, so the record parser is tested across the change
            // from handshake to application data.
            if (fr == kTls) {
                voip_tls_config_t tcfg;
                std::memset(&tcfg, 0, sizeof(tcfg));
                ko_tls_random rnd = {fixed_random, nullptr};
                pj_uint8_t hello[512];
                pj_size_t n = 0;
                ASSERT_EQ(PJ_SUCCESS, ko_tls_build_client_hello(hello, sizeof(hello), &tcfg, &rnd, &n));
                stream.insert(stream.end(), hello, hello + n);
            }
            frame(alloc_request(STUN_MSG_ALLOCATE_REQUEST, "tok-s", nullptr, 0).bytes);
            // 2500 bytes are over the relay's limit and 2000 in the last frame are within it. The
            // small frame in between shows that the parser picks up again directly after the
            // skipped one.
            frame(media(0x01, 2500));
            frame(media(0x02, 10));
            frame(media(0x03, 2000));

            pj_sockaddr tcp_peer = ipv4(8, 7001);
            for (size_t off = 0; off < stream.size(); off += chunk) {
                // The last piece is whatever remains, so nothing past the end of the stream is
                // read.
                size_t n = std::min(chunk, stream.size() - off);
                ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 4, &tcp_peer,
                                                                  stream.data() + off, n, 0));
            }
            std::vector<Bytes> to_udp;
            // The stream's own connection receives output too, such as the allocate reply. Just
            // what went to the UDP peer is compared.
            for (const Out &o : out_)
                if (o.proto == 0)
                    to_udp.push_back(o.data);
            ASSERT_EQ(2u, to_udp.size());
            EXPECT_EQ(media(0x02, 10), to_udp[0]);
            EXPECT_EQ(media(0x03, 2000), to_udp[1]);
            EXPECT_EQ(1u, stats().dropped);
        }
    }
}

TEST_F(DetachedRelayTest, BrokenStreamsCloseTheConnection)
{
    struct Case
    {
        const char *name;
        int tcp_mode;
        Bytes junk;
    };
    // The rows show a record without content, a handshake whose inner length is 9 and would need a
    // record length of 14 by the + 5 rule but says 6, and 40 equal bytes that do not form a valid
    // scrambler prefix.
    const Case cases[] = {
        {"tls zero-length record", KO_RELAY_TCP_TLS, hex("1703030000")},
        {"tls handshake inner length lies", KO_RELAY_TCP_TLS, hex("1603030006 01 000009 00 0000")},
        {"xor prefix out of sequence", KO_RELAY_TCP_XOR, Bytes(40, 0x77)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (srv_)
            ko_relay_server_destroy(srv_);
        out_.clear();
        ko_relay_server_cfg cfg;
        ko_relay_server_cfg_default(&cfg);
        cfg.tcp_mode = c.tcp_mode;
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_create_detached(&cfg, on_out, this, &srv_));
        pj_sockaddr p = ipv4(4, 1234);
        // Broken input is no error for the caller: the call succeeds, and the relay counts the
        // bytes as unknown and gives the connection up.
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 2, &p, c.junk.data(),
                                                          c.junk.size(), 0));
        EXPECT_EQ(1u, stats().unknown);
        /* The slot is free again: new bytes open a fresh connection. */
        ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 2, &p, c.junk.data(), 1, 0));
        // The counter goes up with each connection opened and does not fall when one closes, so 2
        // means that the last byte began a new one.
        EXPECT_EQ(2u, stats().tcp_conns);
    }
}

TEST_F(DetachedRelayTest, ClosedConnectionTakesItsAllocationAlong)
{
    make();
    pj_sockaddr udp_peer = ipv4(1, 5000), tcp_peer = ipv4(2, 5001);
    alloc(udp_peer, "t");
    Request r = alloc_request(STUN_MSG_ALLOCATE_REQUEST, "t", nullptr, 0);
    Bytes framed = hex("00");
    framed.push_back((pj_uint8_t)r.bytes.size());
    framed.insert(framed.end(), r.bytes.begin(), r.bytes.end());
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 3, &tcp_peer, framed.data(),
                                                      framed.size(), 0));
    out_.clear();
    feed(udp_peer, media(0x01));
    ASSERT_EQ(1u, out_.size());
    // Proves that forwarding to the connection worked before it closes; otherwise the silence
    // afterwards would mean nothing.
    EXPECT_EQ(1, out_[0].proto);

    // No data and a last argument of 1: the peer has closed the connection.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 3, &tcp_peer, nullptr, 0, 1));
    out_.clear();
    // Remembered and compared afterwards, as the packet sent before the close has already been
    // counted.
    unsigned forwarded = stats().forwarded;
    feed(udp_peer, media(0x02));
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(forwarded, stats().forwarded);
    /* A new connection in the same slot is not the old allocation. */
    Bytes m = hex("0004 80000000");
    // Same slot and same peer address as before, but no allocate on the new connection, so its
    // media is unknown.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_feed_stream(srv_, 3, &tcp_peer, m.data(), m.size(), 0));
    EXPECT_TRUE(out_.empty());
    EXPECT_EQ(1u, stats().unknown);
}

TEST_F(DetachedRelayTest, AllocationTableDropsTheOldest)
{
    make();
    // The loop runs to the limit inclusive, one source more than the table holds. Source 0 is the
    // oldest and has to make room.
    for (unsigned i = 0; i <= KO_RELAY_MAX_ALLOCS; ++i)
        alloc(ipv4((pj_uint8_t)i, (pj_uint16_t)(4000 + i)), "shared");
    out_.clear();
    /* The first allocation gave way to the 65th. */
    feed(ipv4(0, 4000), media(0x01));
    EXPECT_EQ(1u, stats().unknown);
    EXPECT_TRUE(out_.empty());
    feed(ipv4((pj_uint8_t)KO_RELAY_MAX_ALLOCS, 4000 + KO_RELAY_MAX_ALLOCS), media(0x02));
    // The newest source reaches everyone but itself: with a table of 64 that is 63 copies.
    EXPECT_EQ(KO_RELAY_MAX_ALLOCS - 1, out_.size());
    /* Re-allocating from a known source takes no new entry. */
    alloc(ipv4(1, 4001), "shared");
    out_.clear();
    feed(ipv4(2, 4002), media(0x03));
    // Again 63 copies, so source 2 still has its entry and the table is still full.
    EXPECT_EQ(KO_RELAY_MAX_ALLOCS - 1, out_.size());
}

TEST_F(DetachedRelayTest, DelayHoldsEveryDatagramOnTheInjectedClock)
{
    make();
    ko_relay_faults f = {};
    f.delay_ms = 100;
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &f));
    pj_sockaddr a = ipv4(1, 5000);
    feed(a, str_bytes("health"));
    // Shows that the answer is not sent within the feed call, as it would be without the delay.
    EXPECT_TRUE(out_.empty());
    // One millisecond short of the delay nothing may leave yet; the step to 100 releases the
    // answer.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_advance(srv_, 99));
    EXPECT_TRUE(out_.empty());
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_advance(srv_, 100));
    ASSERT_EQ(1u, out_.size());
    EXPECT_EQ(str_bytes("OK"), out_[0].data);
}

TEST_F(DetachedRelayTest, ReorderSendsTheHeldDatagramAfterTheNextOne)
{
    make();
    pj_sockaddr a = ipv4(1, 5000), b = ipv4(2, 5000);
    alloc(a, "t");
    alloc(b, "t");
    out_.clear();
    ko_relay_faults f = {};
    // At 100 % no chance is involved, so the test can tell beforehand which packet is held back.
    f.reorder_pct = 100;
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &f));
    feed(a, media(0x01));
    // The first packet waits for a follower. b is the one receiver, so each packet gives one entry
    // in out_.
    EXPECT_TRUE(out_.empty());
    feed(a, media(0x02));
    ASSERT_EQ(2u, out_.size());
    EXPECT_EQ(media(0x02), out_[0].data);
    EXPECT_EQ(media(0x01), out_[1].data);
    /* A held last datagram is not lost: it goes after the fallback time. */
    feed(a, media(0x03));
    EXPECT_EQ(2u, out_.size());
    // Without a follower the clock has to free the packet. 1000 ms lies beyond the fallback time,
    // whose exact value is not tested here.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_advance(srv_, 1000));
    ASSERT_EQ(3u, out_.size());
    EXPECT_EQ(media(0x03), out_[2].data);
}

TEST_F(DetachedRelayTest, DelayedAndReorderedDatagramsLeaveInSwappedPairs)
{
    make();
    pj_sockaddr a = ipv4(1, 5000), b = ipv4(2, 5000);
    alloc(a, "t");
    alloc(b, "t");
    out_.clear();
    ko_relay_faults f = {};
    f.delay_ms = 50;
    f.reorder_pct = 100;
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_set_faults(srv_, &f));
    feed(a, media(0x01));
    feed(a, media(0x02));
    // Both packets are still inside the delay, so swapping must not let either of them out early.
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_advance(srv_, 49));
    EXPECT_TRUE(out_.empty());
    /* The second is due first and takes the held one along. */
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_advance(srv_, 50));
    // Both leave on the same step, the second one first: the delay does not undo the swap.
    ASSERT_EQ(2u, out_.size());
    EXPECT_EQ(media(0x02), out_[0].data);
    EXPECT_EQ(media(0x01), out_[1].data);
}

TEST_F(DetachedRelayTest, KilledDetachedRelayAnswersNothing)
{
    make();
    pj_sockaddr a = ipv4(1, 5000);
    ASSERT_EQ(PJ_SUCCESS, ko_relay_server_kill(srv_));
    // feed() checks for success, so a killed relay still accepts the call and simply does nothing
    // with the data.
    feed(a, str_bytes("health"));
    EXPECT_TRUE(out_.empty());
    // The ping is not even counted, unlike under the mute fault, where the relay counts it and
    // just holds back the answer.
    EXPECT_EQ(0u, stats().legacy_pings);
}

} // namespace
