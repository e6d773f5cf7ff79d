/* Relay binding and pinging on a scripted clock: bursts and the request
 * ring, retry limits, which allocate responses bind, the strict
 * transaction-id check, ping replies and their statistics, integrity
 * drops, relay liveness and the relay reset. The in-process relay is
 * muted: it only counts what it receives, and the replies are crafted by
 * the test and handed to the receive path as if they came from it. */
#include "ko_test.h"
#include "ko_test_endpt.h"
#include "ko_transport_test_relay.h"
#include "ko_transport_p2p_int.h"

#include <ko_relay_server.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params.h>
#include <pjmedia/params/ko_voip_params_defaults.h>

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One key serves both ends: start() gives it to the relay, install() gives it to the transport,
// and alloc_ok() signs replies with it by default. Changing it in one place only would make the
// genuine replies fail the integrity check.
const pj_uint8_t kKey[16] = {0x6b, 0x65, 0x79, 0x2d, 0x6f, 0x66, 0x2d, 0x74,
                             0x68, 0x65, 0x2d, 0x72, 0x65, 0x6c, 0x61, 0x79};
// Installed without its terminating NUL, so 12 bytes go into the token attribute. The byte count
// in RetriesStopAtTheLimitOfTheFamily depends on that length.
const char kToken[] = "call-token-1";

typedef std::vector<pj_uint8_t> Bytes;
typedef std::array<pj_uint8_t, STUN_TID_LEN> Tid;

/* Atomic: the relay's replies may be fed from a thread of the test. */
struct Clock
{
    // Starts well above zero because the transport's stamps use 0 for "has not happened", as the
    // liveness and reset tests rely on. A ping sent at time 0 would look like no ping at all.
    std::atomic<pj_uint64_t> mono{1000000};
    // Tests that compare a logged server_ts with 1700000000000 need this start value and must not
    // move the clock before the reply is built.
    std::atomic<pj_uint64_t> wall{1700000000000ull};
};

// The clock callbacks get the fixture's clock_ as their user pointer, so the transport reads
// scripted time and no test has to sleep for a timeout.
pj_uint64_t clock_mono(void *u) { return static_cast<Clock *>(u)->mono.load(); }
pj_uint64_t clock_wall(void *u) { return static_cast<Clock *>(u)->wall.load(); }

/* ref + n as a 96-bit big-endian counter (n may be negative). */
Tid tid_plus(const pj_uint8_t *ref, int n)
{
    Tid t;
    std::memcpy(t.data(), ref, STUN_TID_LEN);
    int carry = n;
    for (int i = STUN_TID_LEN - 1; i >= 0 && carry; --i) {
        int v = t[i] + carry;
        carry = 0;
        // A loop rather than a single correction, because |n| can exceed 256. A byte of 10 with n
        // = -300 gives -290, which takes two rounds to reach 222 and leaves a borrow of 2.
        while (v < 0) {
            v += 256;
            --carry;
        }
        while (v > 255) {
            v -= 256;
            ++carry;
        }
        t[i] = (pj_uint8_t)v;
    }
    return t;
}

// Must match the form the transport logs, since the strict-check test searches the log for this
// exact text: two lower-case digits per byte, single spaces between them and none in front.
std::string tid_hex(const Tid &t)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < t.size(); ++i) {
        std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", t[i]);
        s += b;
    }
    return s;
}

/* The 20-byte ping response of length 0 (type, length, cookie, tid). */
Bytes plain_ping_response(const Tid &tid)
{
    Bytes b = {0x08, 0x02, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    b.insert(b.end(), tid.begin(), tid.end());
    return b;
}

/* An allocate response or error the way a relay signs it. */
Bytes alloc_reply(pj_uint16_t type, const Tid &tid_in, const pj_sockaddr *refl,
                  pj_uint64_t server_ts, int error_code, const pj_uint8_t *key,
                  unsigned key_len, int priority = -1)
{
    pj_uint8_t buf[256] = {0};
    ko_bytebuf msg, hdr;
    EXPECT_EQ(ko_bytebuf_init(&msg, buf, sizeof(buf)), PJ_SUCCESS);
    // Copied before anything is written, so hdr still points at the start of the message while msg
    // moves forward. finish_stun_msg needs both positions.
    hdr = msg;
    Tid tid = tid_in;
    EXPECT_EQ(write_stun_msg_hdr(&msg, type, 0, 0, tid.data(), PJ_FALSE), PJ_SUCCESS);
    if (refl) {
        EXPECT_EQ(add_stun_attr_xor_address(&msg, STUN_ATTR_XOR_MAPPED_ADDRESS, refl, tid.data()),
                  PJ_SUCCESS);
    }
    pj_uint8_t ts[8];
    // Big-endian: the first byte takes the shift of 56 and the last one the shift of 0.
    // 1700000000000 becomes 00 00 01 8b cf e5 68 00.
    for (int i = 0; i < 8; ++i)
        ts[i] = (pj_uint8_t)(server_ts >> (56 - 8 * i));
    EXPECT_EQ(add_stun_attr_binary(&msg, STUN_ATTR_SERVER_TIMESTAMP, ts, 8, PJ_FALSE),
              PJ_SUCCESS);
    // Zero is a real priority and is written; a negative value alone means that the attribute is
    // left out.
    if (priority >= 0) {
        EXPECT_EQ(add_stun_attr_uint16(&msg, STUN_ATTR_RELAY_PRIORITY, (pj_uint16_t)priority,
                                       PJ_FALSE),
                  PJ_SUCCESS);
    }
    if (error_code) {
        // STUN carries the code as a hundreds digit and a remainder, so 451 is stored as 4 and 51.
        // The reason text follows, and the error test expects to find it in the log as "nope".
        pj_uint8_t ec[8] = {0, 0, (pj_uint8_t)(error_code / 100), (pj_uint8_t)(error_code % 100),
                            'n', 'o', 'p', 'e'};
        EXPECT_EQ(add_stun_attr_binary(&msg, STUN_ATTR_ERROR_CODE, ec, sizeof(ec), PJ_FALSE),
                  PJ_SUCCESS);
    }
    // With no key the integrity attribute is not requested. That gives the unsigned reply which is
    // dropped when the transport has a relay key and accepted when it has none.
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, key_len ? PJ_TRUE : PJ_FALSE, nullptr, key, key_len,
                              PJ_TRUE),
              PJ_SUCCESS);
    // The message ends at msg.pos; the rest of the 256-byte buffer is unused and must not be fed
    // to the receive path.
    return Bytes(buf, buf + msg.pos);
}

// The settings a test may vary; start() copies them into the relay configuration and the transport
// options. With the defaults one request has gone out when start() returns, so the answer to it
// carries prev_tid() + 1.
struct Knobs
{
    int af = 0;                 /* 0: IPv4 */
    // Packets per bind round. A round of three still counts as a single retry but uses three
    // transaction ids.
    pj_uint32_t burst = 1;
    pj_uint32_t retries = 8;
    pj_uint32_t ping_rounds = 10;
    bool strict_tid = false;
    bool new_ping_format = false;
    // Decides how silence and resets are handled: in these tests protocol 0 lowers the bias on a
    // reset and leaves it alone under 1, and a rebind of a single relay is seen under 1.
    int election_proto = 0;
    // Takes the key away from both the relay and the transport; removing it on one side only would
    // leave the two disagreeing about integrity.
    bool no_key = false;
};

// Holds one muted relay and one transport at a time. A test calls start(), then moves the scripted
// clock with advance() or skip(), hands in replies with feed() and inspects the transport through
// t_. start() may be called again for the next case and replaces both objects, but clock_ runs on,
// so later cases must compare times relative to it.
class TransportBindTest : public ko_tp_test::RelayEndptTest
{
protected:
    void SetUp() override
    {
        RelayEndptTest::SetUp();
        if (HasFatalFailure())
            return;
    }

    // The transport was created on the endpoint, so it goes first, then the endpoint, then the
    // engine underneath. The engine's TearDown is called directly, which is why the endpoint is
    // released here.
    void TearDown() override
    {
        drop();
        endpt_.reset();
        EngineTest::TearDown();
    }

    // Can be called at any time, also twice or before the first start(), because both pointers are
    // tested and then cleared. The checks are EXPECTs so that a failed transport destroy does not
    // keep the relay from being destroyed.
    void drop()
    {
        if (tp_) {
            EXPECT_EQ(ko_transport_p2p_destroy(tp_), PJ_SUCCESS);
        }
        tp_ = nullptr;
        t_ = nullptr;
        if (relay_) {
            EXPECT_EQ(ko_relay_server_destroy(relay_), PJ_SUCCESS);
        }
        relay_ = nullptr;
    }

    /* A muted relay, one transport with the knobs and that relay, and the
     * first bind round sent. */
    /* One forced bind burst, sent as the worker would send it. */
    void bind_once()
    {
        // ko_tp_bind_relay is called with rapi_mutex held throughout these tests. The lock is
        // given back before ko_tp_flush_sends, so that it is not held while the burst goes out.
        ko_mutex_lock(t_->rapi_mutex);
        EXPECT_EQ(ko_tp_bind_relay(t_, 0, 0, PJ_TRUE), PJ_SUCCESS);
        ko_mutex_unlock(t_->rapi_mutex);
        ko_tp_flush_sends(t_);
    }

    // Brings up one case from nothing: relay, mute, transport, clock, address family, options,
    // relay information and finally the binds. The binds come last because the first burst goes
    // out inside that call and must already see the options, the key and the scripted clock. An
    // ASSERT that fails here ends only this helper, so the calling test carries on.
    void start(const Knobs &k)
    {
        drop();
        const int af = k.af ? k.af : pj_AF_INET();
        ko_relay_server_cfg rc;
        ko_relay_server_cfg_default(&rc);
        rc.ip = af == pj_AF_INET6() ? "::1" : "127.0.0.1";
        std::memcpy(rc.key, kKey, sizeof(kKey));
        rc.key_len = k.no_key ? 0 : sizeof(kKey);
        ASSERT_EQ(ko_relay_server_create(&rc, &relay_), PJ_SUCCESS);
        ko_relay_faults f{};
        // Set before the transport knows the address, so not even the first allocate is answered
        // and the replies the transport handles are the ones the test feeds.
        f.mute = 1;
        ASSERT_EQ(ko_relay_server_set_faults(relay_, &f), PJ_SUCCESS);
        ASSERT_EQ(ko_relay_server_get_addr(relay_, 0, &relay_addr_), PJ_SUCCESS);

        ko_transport_p2p_cbs_t cbs{};
        ASSERT_EQ(ko_transport_p2p_create(endpt_->get(), &cbs, nullptr, this, 0, 0, nullptr,
                                          PJ_FALSE, 0, nullptr, &tp_),
                  PJ_SUCCESS);
        t_ = ko_tp_from(tp_);
        ko_tp_clock_t c{&clock_mono, &clock_wall, &clock_};
        // Installed before the first bind, because the ring entries and last-request times are
        // stamped from this clock and compared with it exactly.
        ASSERT_EQ(ko_tp_set_clock(t_, &c, PJ_TRUE), PJ_SUCCESS);
        /* A transport starts in IPv4: naming it again changes nothing. */
        ASSERT_EQ(ko_transport_p2p_set_relay_af(tp_, af),
                  af == pj_AF_INET() ? PJ_EIGNORED : PJ_SUCCESS);
        // Works on copies of the default parameters, so one case's settings do not leak into the
        // next. UDP only and no peer-to-peer keep the packet counters to relay traffic, and they
        // are why unbinding reports that no TCP bind request was set.
        voip_tp_params_t tpo = params_->tp;
        tpo.transport_protocol_policy = VOIP_TP_POLICY_UDP;
        tpo.disable_p2p_transport = 1;
        tpo.enable_strict_stun_tid_check = k.strict_tid ? 1 : 0;
        tpo.use_new_ping_format = k.new_ping_format ? 1 : 0;
        voip_re_params_t re = params_->re;
        re.relay_bind_params[0].num_binds_in_a_burst = k.burst;
        re.relay_bind_params[0].max_bind_retries = k.retries;
        re.ping_rounds = k.ping_rounds;
        re.proto = k.election_proto;
        re.relay_binds_failed_event_value = 0;
        ko_transport_p2p_call_opts_t call{};
        ASSERT_EQ(ko_transport_p2p_apply_options(tp_, &tpo, &params_->xor_cipher, &re,
                                                 &params_->sfu, &call),
                  PJ_SUCCESS);
        install(af, !k.no_key);
        // Sends the first round. On return the bind record shows one retry and as many ring
        // entries as the burst has packets.
        ASSERT_EQ(ko_transport_p2p_start_relay_binds(tp_), PJ_SUCCESS);
    }

    // Describes the relay to the transport as a list of one entry with its addresses for both
    // protocols. The entry carries relay_id 1, but the tests and the log messages refer to it by
    // its index, 0.
    void install(int af, bool with_key)
    {
        ko_call_relay_list_t list{};
        ko_call_relay_entry_t *e = &list.relays[0];
        e->relay_id = 1;
        for (int proto = 0; proto < 2; ++proto) {
            pj_sockaddr a;
            ASSERT_EQ(ko_relay_server_get_addr(relay_, proto, &a), PJ_SUCCESS);
            if (af == pj_AF_INET6()) {
                std::memcpy(e->addr[proto].ipv6, &a.ipv6.sin6_addr, 16);
                // Address and port are copied as they stand in the socket address, already in
                // network byte order; a conversion here would swap the port.
                e->addr[proto].ipv6_port = a.ipv6.sin6_port;
            } else {
                std::memcpy(e->addr[proto].ipv4, &a.ipv4.sin_addr, 4);
                e->addr[proto].ipv4_port = a.ipv4.sin_port;
            }
        }
        list.count = 1;
        ko_call_relay_token_t tok{};
        std::memcpy(tok.bytes, kToken, sizeof(kToken) - 1);
        tok.length = sizeof(kToken) - 1;
        char jids[1][KO_TRANSPORT_P2P_JID_TEXT] = {"callee@u/1"};
        pj_uint16_t pids[1] = {1};
        pj_uint32_t ssrcs[1][KO_TRANSPORT_P2P_DEVICE_SSRCS] = {};
        // Installs the relay list, the token and the key in one call. Without a key both pointer
        // and length are cleared, and unsigned replies are then accepted.
        ASSERT_EQ(ko_transport_p2p_set_relay_info(tp_, &list, 1, jids, pids, ssrcs, &tok, 1, 0,
                                                  with_key ? kKey : nullptr,
                                                  with_key ? sizeof(kKey) : 0, 0),
                  PJ_SUCCESS);
    }

    /* Moves the clock on in upkeep steps, running the worker each time. */
    void advance(pj_uint64_t ms)
    {
        // Time moves in whole upkeep steps, so an ms that is not a multiple of KO_TP_UPKEEP_MS is
        // rounded up. The clock moves before the worker runs, so a deadline that falls on a step
        // is seen in that same step.
        for (pj_uint64_t done = 0; done < ms; done += KO_TP_UPKEEP_MS) {
            clock_.mono += KO_TP_UPKEEP_MS;
            clock_.wall += KO_TP_UPKEEP_MS;
            (void)ko_tp_step(t_);
        }
    }

    /* Moves the clock without the worker. */
    void skip(pj_uint64_t ms)
    {
        // Deadlines that pass here are not acted on until the next advance(). That lets a test age
        // a request or give a reply an exact round trip without a ping or retry slipping in
        // between.
        clock_.mono += ms;
        clock_.wall += ms;
    }

    // Takes the message by value because the receive path is given a writable buffer; the caller's
    // bytes stay intact and can be fed again. The source is the relay's own address, so the
    // transport attributes the message to relay 0.
    pj_status_t feed(Bytes b)
    {
        return ko_tp_receive(t_, 0, b.data(), b.size(), &relay_addr_);
    }

    Bytes alloc_ok(const Tid &tid, const pj_uint8_t *key = kKey, unsigned key_len = sizeof(kKey),
                   int priority = -1)
    {
        pj_sockaddr refl;
        pj_str_t ip = pj_str(const_cast<char *>(
            relay_addr_.addr.sa_family == pj_AF_INET6() ? "::1" : "127.0.0.1"));
        EXPECT_EQ(pj_sockaddr_init(relay_addr_.addr.sa_family, &refl, &ip, 40000), PJ_SUCCESS);
        return alloc_reply(STUN_MSG_ALLOCATE_RESPONSE, tid, &refl, clock_.wall, 0, key, key_len,
                           priority);
    }

    // The id installed with the relay information. Requests count up from it: the first one sent
    // carries +1, the seventeenth +17. The pointer leads into the transport, so it is invalid
    // after the next start() or drop().
    const pj_uint8_t *prev_tid() const { return t_->cfg.prev_tid; }
    // Relay 0's UDP bind record. It lives inside the transport, so a reference must be taken after
    // start() and not kept across another one.
    ko_tp_bind_rec_t &udp_bind() { return t_->conns[0].bind[0]; }

    /* What the relay has seen, waited for since its socket is its own. */
    bool relay_saw(unsigned allocs, unsigned pings)
    {
        struct Want
        {
            unsigned allocs, pings;
        } want{allocs, pings};
        return ko_relay_server_wait_stats(
                   relay_,
                   [](const ko_relay_server_stats *st, void *u) {
                       const Want *w = static_cast<const Want *>(u);
                       return st->allocs == w->allocs &&
                                      st->pings + st->legacy_pings == w->pings
                                  ? 1
                                  : 0;
                   },
                   &want, 5000) == PJ_SUCCESS;
    }

    /* Steps the worker until the next ping goes out. */
    void next_ping()
    {
        const pj_uint32_t before = t_->conns[0].ping_requests;
        for (int i = 0; i < 40 && t_->conns[0].ping_requests == before; ++i)
            advance(KO_TP_UPKEEP_MS);
        ASSERT_EQ(t_->conns[0].ping_requests, before + 1);
        ASSERT_EQ(t_->conns[0].last_ping_ms, clock_.mono.load());
    }

    /* Binds relay 0 with an answer to the newest request and makes it the
     * elected relay, so that the ping round pings it. */
    void bind_and_elect()
    {
        ASSERT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1))), PJ_SUCCESS);
        ASSERT_TRUE(udp_bind().bound);
        ko_mutex_lock(t_->rapi_mutex);
        t_->cfg.elected_relay = 0;
        ko_mutex_unlock(t_->rapi_mutex);
    }

    // The transport keeps a pointer to this, so drop() has to destroy the transport before the
    // fixture goes away. It is not reset by start().
    Clock clock_;
    ko_relay_server *relay_ = nullptr;
    pj_sockaddr relay_addr_;
    pjmedia_transport *tp_ = nullptr;
    // The internal view of tp_, obtained from it in start(). It is not destroyed separately and is
    // cleared together with tp_.
    transport_p2p *t_ = nullptr;
};

/* ---------------------------------------------------------------- binds */

TEST_F(TransportBindTest, ABurstSendsConsecutiveTransactionIdsIntoTheRing)
{
    for (pj_uint32_t burst : {1u, 3u}) {
        SCOPED_TRACE(burst);
        Knobs k;
        k.burst = burst;
        start(k);
        ko_tp_bind_rec_t &b = udp_bind();
        // Retries count rounds, not packets: a burst of three leaves this at 1 while the ring and
        // bind_pkts show 3.
        EXPECT_EQ(b.retries, 1);
        EXPECT_EQ(b.ring_count, burst);
        EXPECT_EQ(b.ring_next, burst);
        for (unsigned i = 0; i < burst; ++i) {
            // Slot i holds the id prev_tid + i + 1, so a burst of three fills slots 0 to 2 with
            // +1, +2 and +3.
            const Tid want = tid_plus(prev_tid(), (int)i + 1);
            EXPECT_EQ(std::memcmp(b.ring[i].tid, want.data(), STUN_TID_LEN), 0) << i;
            EXPECT_EQ(b.ring[i].wall_ms, clock_.wall.load());
        }
        EXPECT_EQ(b.last_type, STUN_MSG_ALLOCATE_REQUEST);
        EXPECT_EQ(t_->stats.bind_pkts, burst);
        EXPECT_TRUE(relay_saw(burst, 0));
    }
}

// IPv6 gives up after two rounds even when more are configured, and a lower configured limit still
// applies: 5 becomes 2, but 1 stays 1. IPv4 uses the configured value.
TEST_F(TransportBindTest, RetriesStopAtTheLimitOfTheFamily)
{
    struct Case
    {
        int af;
        pj_uint32_t max_retries;
        int want;
    } cases[] = {
        {pj_AF_INET(), 5, 5},
        {pj_AF_INET6(), 5, 2},
        {pj_AF_INET6(), 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "af " << c.af << " max " << c.max_retries);
        Knobs k;
        k.af = c.af;
        k.retries = c.max_retries;
        start(k);
        ASSERT_EQ(relay_addr_.addr.sa_family, c.af);
        const pj_uint32_t timeout = params_->re.relay_bind_params[0].bind_timeout_in_msec;
        // Eight timeouts are more than the five rounds the largest case allows, so the count stops
        // at the limit and not because time ran out.
        advance(8 * (pj_uint64_t)timeout);
        EXPECT_EQ(udp_bind().retries, c.want);
        EXPECT_TRUE(relay_saw((unsigned)c.want, 0));
        /* Header 20, token 4 + 12, relayed address 4 + 8 (IPv6 4 + 20),
         * integrity 24; plus IP and UDP headers of 28 (IPv6 48). */
        const pj_uint64_t each = c.af == pj_AF_INET6() ? 84 + 48 : 72 + 28;
        EXPECT_EQ(t_->stats.bind_pkts, (pj_uint64_t)c.want);
        // By the sizes above, an IPv4 request costs 100 bytes and five of them 500; an IPv6
        // request costs 132 bytes and two of them 264.
        EXPECT_EQ(t_->stats.bind_bytes, (pj_uint64_t)c.want * each);
    }
}

/* Which allocate successes bind: only one newer than the transaction id
 * installed with the relay information. */
TEST_F(TransportBindTest, OnlyAResponseNewerThanThePreviousTransactionIdBinds)
{
    struct Case
    {
        int offset;
        bool binds;
    } cases[] = {{-1, false}, {-300, false}, {0, false}, {1, true}, {5, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        start(Knobs());
        log_.clear();
        // An old response is still a well-formed, signed message, so the receive path reports
        // success; just the bind is withheld.
        EXPECT_EQ(feed(alloc_ok(tid_plus(prev_tid(), c.offset))), PJ_SUCCESS);
        EXPECT_EQ(udp_bind().bound != 0, c.binds);
        EXPECT_EQ(t_->conns[0].bound != 0, c.binds);
        EXPECT_EQ(log_.contains("Ignoring alloc response for the previous relay_transaction_id"),
                  !c.binds);
        /* The reflexive address counts either way. */
        EXPECT_TRUE(log_.contains("Server reflexive addr 127.0.0.1:40000 (relay 0)"));
    }
}

/* With the strict check, only the ids of the last 16 requests are known:
 * the 17th request overwrote the first one's entry. */
TEST_F(TransportBindTest, StrictCheckKnowsTheLastSixteenRequests)
{
    struct Case
    {
        int request;    /* 1 is the first one sent */
        bool known;
    } cases[] = {{1, false}, {2, true}, {16, true}, {17, true}, {18, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Knobs k;
        k.strict_tid = true;
        start(k);
        // With the request from start() this makes 17. The ring holds 16, so the last one lands in
        // slot 0 over request 1 and ring_next moves on to 1.
        for (int i = 1; i < 17; ++i)
            bind_once();
        ASSERT_EQ(udp_bind().ring_count, (unsigned)KO_TP_BIND_RING);
        ASSERT_EQ(udp_bind().ring_next, 1u);
        const Tid tid = tid_plus(prev_tid(), c.request);
        log_.clear();
        const pj_status_t st = feed(alloc_ok(tid));
        // Request 1 has been overwritten and request 18 was never sent, so both are refused.
        // Requests 2 and 16 still have their slots, and 17 has taken over the first.
        EXPECT_EQ(st, c.known ? PJ_SUCCESS : PJ_EIGNORED);
        EXPECT_EQ(udp_bind().bound != 0, c.known);
        const std::string line =
            "Unknown STUN tid [" + tid_hex(tid) + "] for incoming allocate response, ignored";
        EXPECT_EQ(log_.contains(line), !c.known) << line;
        // An unknown id is refused before the reflexive address is read, unlike an old id without
        // the strict check, whose address still counts.
        EXPECT_EQ(log_.contains("Server reflexive addr"), c.known);
    }
}

// Without the strict check an id just has to be newer than prev_tid. Request 1 has lost its ring
// slot here, but +1 is newer, so its answer binds.
TEST_F(TransportBindTest, WithoutTheStrictCheckAnOverwrittenRequestStillBinds)
{
    start(Knobs());
    for (int i = 1; i < 17; ++i)
        bind_once();
    EXPECT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1))), PJ_SUCCESS);
    EXPECT_TRUE(udp_bind().bound);
}

TEST_F(TransportBindTest, RepliesFailingIntegrityAreDropped)
{
    // As long as the real key, so the digest differs because of the key's content and not its
    // length.
    const pj_uint8_t other_key[16] = {1, 2, 3};
    struct Case
    {
        const char *name;
        // Built on demand because the reply needs prev_tid(), the clock and the relay address of
        // the transport that start() creates for this very case.
        std::function<Bytes()> make;
        bool dropped;
    } cases[] = {
        {"signed with the relay key",
         [&] { return alloc_ok(tid_plus(prev_tid(), 1)); }, false},
        {"another key",
         [&] {
             return alloc_ok(tid_plus(prev_tid(), 1), other_key, sizeof(other_key));
         },
         true},
        {"a flipped digest byte",
         [&] {
             Bytes b = alloc_ok(tid_plus(prev_tid(), 1));
             b.back() ^= 0x01;
             return b;
         },
         true},
        {"a flipped attribute byte",
         [&] {
             Bytes b = alloc_ok(tid_plus(prev_tid(), 1));
             // The mapped address is the first attribute: four bytes of attribute header, one
             // reserved, one for the family, then the port. Offset 6 is the high byte of the port,
             // so the message still parses and the digest is what fails.
             b[STUN_HDR_LEN + 6] ^= 0x40;
             return b;
         },
         true},
        {"no integrity at all",
         [&] {
             // A relay key on the transport makes the integrity attribute mandatory: leaving it
             // out is treated like a wrong digest.
             return alloc_ok(tid_plus(prev_tid(), 1), nullptr, 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(Knobs());
        log_.clear();
        const pj_status_t st = feed(c.make());
        EXPECT_EQ(st == PJ_SUCCESS, !c.dropped);
        EXPECT_EQ(log_.contains("Error: Dropping incoming relay message (integrity check failed)."),
                  c.dropped);
        EXPECT_EQ(udp_bind().bound != 0, !c.dropped);
        EXPECT_EQ(log_.contains("Server reflexive addr"), !c.dropped);
    }
}

// An error response is a handled message, hence the success status. It leaves its trace in
// alloc_error_mask, where code 451 shows up as the value 4, and the relay stays unbound.
TEST_F(TransportBindTest, AnAllocateErrorSetsItsMaskBitAndDoesNotBind)
{
    start(Knobs());
    const Bytes b = alloc_reply(STUN_MSG_ALLOCATE_ERROR, tid_plus(prev_tid(), 1), nullptr,
                                clock_.wall, 451, kKey, sizeof(kKey));
    log_.clear();
    EXPECT_EQ(feed(b), PJ_SUCCESS);
    EXPECT_EQ(t_->alloc_error_mask, 4u);
    EXPECT_FALSE(udp_bind().bound);
    EXPECT_TRUE(log_.contains("Received alloc error response (code:451, reason:nope)."));
}

TEST_F(TransportBindTest, TheReflexiveAddressIsLoggedWithThePriority)
{
    struct Case
    {
        // -1 leaves the attribute out of the reply. The transport then logs a priority of 128,
        // without claiming to have received one.
        int priority;
        const char *received;   /* nullptr: no such line */
        const char *refl;
    } cases[] = {
        {-1, nullptr, "Server reflexive addr 127.0.0.1:40000 (relay 0), server_ts: "
                      "1700000000000, priority: 128"},
        {9, "Received priority 9 from allocate response",
         "Server reflexive addr 127.0.0.1:40000 (relay 0), server_ts: 1700000000000, "
         "priority: 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.priority);
        start(Knobs());
        log_.clear();
        EXPECT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1), kKey, sizeof(kKey), c.priority)),
                  PJ_SUCCESS);
        EXPECT_EQ(log_.contains("Received priority"), c.received != nullptr);
        if (c.received) {
            EXPECT_TRUE(log_.contains(c.received));
        }
        EXPECT_TRUE(log_.contains(c.refl)) << c.refl;
    }
}

/* A pending subscription is confirmed by an answer to a request that
 * carried it, also once the relay is bound. */
TEST_F(TransportBindTest, ASubscriptionIsConfirmedByAnAnswerToARequestThatCarriedIt)
{
    struct Case
    {
        const char *name;
        bool bound_first;
        int answered;   /* 1: sent before the subscription, 2: with it */
        bool confirmed;
    } cases[] = {
        {"answer to the request with it", false, 2, true},
        {"answer to the request with it, already bound", true, 2, true},
        {"answer to an earlier request", false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(Knobs());
        if (c.bound_first) {
            ASSERT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1))), PJ_SUCCESS);
            ASSERT_TRUE(udp_bind().bound);
        }
        ko_mutex_lock(t_->rapi_mutex);
        // Set under the same lock as the forced burst, so that burst carries the subscription. No
        // flush is needed, because the answer is crafted from the ids and the request need not
        // reach the relay.
        udp_bind().sub_pending = 1;
        EXPECT_EQ(ko_tp_bind_relay(t_, 0, 0, PJ_TRUE), PJ_SUCCESS);
        ko_mutex_unlock(t_->rapi_mutex);
        // Slot 0 was filled by start() before the flag was set, slot 1 by the burst just made. An
        // answer with +1 therefore proves nothing about the subscription, while one with +2
        // confirms it.
        EXPECT_FALSE(udp_bind().ring[0].carried_sub);
        EXPECT_TRUE(udp_bind().ring[1].carried_sub);
        log_.clear();
        EXPECT_EQ(feed(alloc_ok(tid_plus(prev_tid(), c.answered))), PJ_SUCCESS);
        EXPECT_EQ(udp_bind().sub_pending == 0, c.confirmed);
        EXPECT_EQ(log_.contains("Subscription succeeds on relay 0"), c.confirmed);
    }
}

// A deallocate is owed only for a real allocate request. When the last request was a probing one,
// the unbind of that record is skipped, so its bound flag stays set while the relay's own flag is
// cleared.
TEST_F(TransportBindTest, UnbindingDeallocatesWhatWasRequested)
{
    struct Case
    {
        const char *name;
        bool probing;
        unsigned deallocs;
        const char *udp_log;
    } cases[] = {
        {"allocated", false, 1, "Relay UDP unbind sent for relay: 0"},
        {"probing only", true, 0,
         "Relay unbind: no AllocReq only probing alloc for UDP bind request set yet, skip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        drop();
        start(Knobs());
        if (c.probing) {
            /* Again from the start, now with probing allocates. */
            ko_mutex_lock(t_->rapi_mutex);
            // The forced round after this sends a probing allocate as the newest request, and
            // unbinding goes by the type of the last request.
            t_->probing_alloc = 1;
            EXPECT_EQ(ko_tp_bind_relay(t_, 0, 0, PJ_TRUE), PJ_SUCCESS);
            ko_mutex_unlock(t_->rapi_mutex);
            ASSERT_EQ(udp_bind().last_type, STUN_MSG_PROBE_ALLOCATE_REQUEST);
        }
        ASSERT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1))), PJ_SUCCESS);
        ASSERT_TRUE(t_->conns[0].bound);
        log_.clear();
        EXPECT_EQ(ko_transport_p2p_unbind_relays(tp_), PJ_SUCCESS);
        EXPECT_TRUE(log_.contains(c.udp_log)) << c.udp_log;
        EXPECT_TRUE(log_.contains("Relay unbind: no TCP bind request set yet, skip"));
        EXPECT_EQ(udp_bind().bound != 0, c.probing);
        /* No error: the relay's own flag is cleared either way. */
        EXPECT_FALSE(t_->conns[0].bound);
        struct Want
        {
            unsigned deallocs;
        } want{c.deallocs};
        EXPECT_EQ(ko_relay_server_wait_stats(
                      relay_,
                      [](const ko_relay_server_stats *st, void *u) {
                          return st->deallocs == static_cast<Want *>(u)->deallocs ? 1 : 0;
                      },
                      &want, 5000),
                  PJ_SUCCESS);
    }
}

/* ---------------------------------------------------------------- pings */

TEST_F(TransportBindTest, PingRoundsOfOneHundredThousandDisableEveryPing)
{
    struct Case
    {
        pj_uint32_t rounds;
        bool new_format;
        unsigned want_pings;
    } cases[] = {
        {100000, false, 0},
        {100001, true, 0},
        {99999, false, 2},
        {99999, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rounds << " new " << c.new_format);
        Knobs k;
        k.ping_rounds = c.rounds;
        k.new_ping_format = c.new_format;
        start(k);
        bind_and_elect();
        /* One ping at the first upkeep, the next not before 3,000 ms. */
        advance(KO_TP_PING_MIN_INTERVAL_MS);
        EXPECT_EQ(t_->conns[0].ping_requests, c.want_pings ? 1u : 0u);
        // The first ping leaves one upkeep step in, so the minimum interval ends one step after
        // the first advance(). This extra step is where the second ping falls due.
        advance(KO_TP_UPKEEP_MS);
        EXPECT_EQ(t_->conns[0].ping_requests, c.want_pings);
        EXPECT_EQ(t_->stats.ping_pkts, c.want_pings);
        const pj_uint64_t size = c.new_format ? STUN_HDR_LEN : STUN_LEGACY_PING_LEN;
        // The 28 are the IPv4 and UDP headers. In the new format a ping is a bare 20-byte STUN
        // header, so two of them count as 2 * 48 = 96 bytes.
        EXPECT_EQ(t_->stats.ping_bytes, c.want_pings * (size + 28));
        EXPECT_TRUE(relay_saw(1, c.want_pings));
    }
}

/* "OK" and a 0x0802 of length 0 both take the time since the last ping as
 * the round trip. */
TEST_F(TransportBindTest, PlainPingRepliesUpdateTheStatisticsAlike)
{
    struct Result
    {
        pj_uint32_t responses;
        rtt_stat_t rtt;
        pj_uint64_t pong_at;
    };
    struct Case
    {
        const char *name;
        bool legacy;
        const char *log;
    } cases[] = {
        {"OK", true, "ping response from relay 0, latency: (last 51, min 37, avg 44).total ping "
                     "requests 2, responses 2"},
        {"0x0802", false, "ping response from relay (new format) 0, latency: (last 51, min 37, "
                          "avg 44).total ping requests 2, responses 2"},
    };
    std::vector<Result> results;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(Knobs());
        bind_and_elect();
        log_.clear();
        // Two round trips of 37 and 51 ms average to 44. The new-format reply carries an id that
        // no request used, since a plain reply is timed against the last ping and not matched by
        // id.
        for (pj_uint64_t rtt : {37u, 51u}) {
            next_ping();
            skip(rtt);
            const Bytes reply = c.legacy ? Bytes{'O', 'K'}
                                         : plain_ping_response(tid_plus(prev_tid(), 9));
            EXPECT_EQ(feed(reply), PJ_SUCCESS);
        }
        EXPECT_TRUE(log_.contains(c.log));
        Result r{t_->conns[0].ping_responses, t_->conns[0].rtt, t_->conns[0].last_pong_ms};
        // The clock runs on between the two cases, so the absolute stamps differ. As a distance
        // from now, both must be 0, because the last reply arrived at the current time.
        r.pong_at -= clock_.mono.load();
        results.push_back(r);
    }
    for (const Result &r : results) {
        EXPECT_EQ(r.responses, 2u);
        EXPECT_EQ(r.pong_at, 0u);
        EXPECT_EQ(r.rtt.count, 2u);
        EXPECT_EQ(r.rtt.min, 37);
        EXPECT_EQ(r.rtt.max, 51);
        EXPECT_EQ(r.rtt.last, 51);
        EXPECT_EQ(r.rtt.avg, 44);
        EXPECT_FLOAT_EQ(r.rtt.mean, 44.0f);
        /* (37 - 37) * (37 - 0) + (51 - 44) * (51 - 37) */
        EXPECT_EQ(r.rtt.sum_sq, 98);
    }
}

/* Replies arrive on I/O threads while the worker pings: both sides of a
 * plain reply's accounting are under the relay lock. */
TEST_F(TransportBindTest, PlainRepliesAndPingsFromTwoThreads)
{
    Knobs k;
    k.new_ping_format = true;
    start(k);
    bind_and_elect();
    const Bytes reply = plain_ping_response(tid_plus(prev_tid(), 3));
    const unsigned kReplies = 300;
    /* A reply before any ping measures nothing and is not counted: the
     * first ping leaves before the replies start. */
    advance(KO_TP_PING_MIN_INTERVAL_MS);
    ASSERT_NE(t_->conns[0].last_ping_ms, 0u);
    std::thread io([&] {
        /* The endpoint's I/O threads are the runtime's threads. */
        pj_thread_desc desc;
        // pjlib requires a thread it did not create to register before it uses the library. The
        // descriptor has to outlive the thread's use of it, which holds here because it is on that
        // thread's own stack.
        pj_thread_t *self = nullptr;
        pj_bzero(desc, sizeof(desc));
        ASSERT_EQ(pj_thread_register("bind_test_io", desc, &self), PJ_SUCCESS);
        for (unsigned i = 0; i < kReplies; ++i) {
            Bytes b = reply;
            (void)ko_tp_receive(t_, 0, b.data(), b.size(), &relay_addr_);
        }
    });
    // One ping has already gone out; each of these 19 rounds spans one minimum interval and adds
    // one more, for a total of 20 whatever the replies do meanwhile.
    for (int i = 1; i < 20; ++i)
        advance(KO_TP_PING_MIN_INTERVAL_MS);
    io.join();
    ko_mutex_lock(t_->rapi_mutex);
    // Exact totals: an update lost between the two threads would leave the response or sample
    // count below 300.
    EXPECT_EQ(t_->conns[0].ping_responses, kReplies);
    EXPECT_EQ(t_->conns[0].rtt.count, kReplies);
    EXPECT_EQ(t_->conns[0].ping_requests, 20u);
    ko_mutex_unlock(t_->rapi_mutex);
}

TEST_F(TransportBindTest, AShortPingResponseIsRefused)
{
    start(Knobs());
    bind_and_elect();
    log_.clear();
    const pj_uint8_t msg[STUN_HDR_LEN] = {0x08, 0x02, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Called directly with a length one byte short of the 20-byte header. The bytes themselves
    // form a valid header, so the length is the sole reason for the refusal.
    EXPECT_EQ(handle_ping_response(t_, 0, 0, msg, 19, PJ_FALSE), PJ_ETOOSMALL);
    EXPECT_TRUE(log_.contains("Server ping response too short: 19 bytes"));
    EXPECT_EQ(t_->conns[0].ping_responses, 0u);
}

/* A 0x0802 that carries attributes is no plain reply: it needs the
 * server timestamp and a reflexive payload of type 1. */
TEST_F(TransportBindTest, PingResponsesWithAttributesAreChecked)
{
    // An attribute header with length 8, then 1700000000000 in big-endian, which is the wall
    // clock's start value.
    const Bytes ts = {0x40, 0x02, 0x00, 0x08, 0, 0, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00};
    /* Type 1 and the counter value 1,000,000 (0xF4240). */
    const Bytes payload1 = {0x40, 0x03, 0x00, 0x09, 0x01, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40};
    const Bytes payload2 = {0x40, 0x03, 0x00, 0x09, 0x02, 0, 0, 0, 0, 0, 0x0f, 0x42, 0x40};
    // Claims 16 bytes but has only 8. Going by the claimed length takes in the first 8 bytes of
    // the payload attribute, and the 5 left over read as an attribute of length 0x0F42, or 3906,
    // far past the end.
    const Bytes lying_ts = {0x40, 0x02, 0x00, 0x10, 0, 0, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00};
    struct Case
    {
        const char *name;
        std::vector<Bytes> attrs;
        // -1 accepts any failure, because the status of the attribute parser is not fixed by this
        // test. The other cases must match exactly.
        pj_status_t want;
        const char *log;
    } cases[] = {
        {"timestamp and payload", {ts, payload1}, PJ_SUCCESS, nullptr},
        {"no payload", {ts}, PJ_EINVAL, nullptr},
        {"no timestamp", {payload1}, PJ_EINVAL, nullptr},
        {"payload type 2", {ts, payload2}, PJ_EIGNORED, "Unrecognized reflexive payload type 2"},
        {"a lying attribute length", {lying_ts, payload1}, -1, "Error parsing ping response: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(Knobs());
        bind_and_elect();
        Bytes msg = {0x08, 0x02, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        const Tid tid = tid_plus(prev_tid(), 2);
        msg.insert(msg.end(), tid.begin(), tid.end());
        for (const Bytes &a : c.attrs)
            msg.insert(msg.end(), a.begin(), a.end());
        // The STUN length leaves out the header. The longest message here has 12 + 13 = 25 bytes
        // of attributes, so the low byte of the field is enough.
        msg[3] = (pj_uint8_t)(msg.size() - STUN_HDR_LEN);
        log_.clear();
        const pj_status_t st = feed(msg);
        if (c.want >= 0) {
            EXPECT_EQ(st, c.want);
        } else {
            EXPECT_NE(st, PJ_SUCCESS);
        }
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log)) << c.log;
        }
        /* Never counted as a plain reply. */
        EXPECT_EQ(t_->conns[0].ping_responses, 0u);
        EXPECT_EQ(t_->conns[0].rtt.count, 0u);
    }
}

TEST_F(TransportBindTest, AnUnknownRelayMessageIsIgnored)
{
    start(Knobs());
    Bytes msg = {0x01, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Pads the message to a full header with a made-up transaction id, so it is refused for its
    // type and not for its size.
    msg.resize(STUN_HDR_LEN, 0x5a);
    log_.clear();
    EXPECT_EQ(feed(msg), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Info: received unknown relay message (type: 0111)."));
    EXPECT_FALSE(udp_bind().bound);
}

// The counterpart of the "no integrity at all" case: the same unsigned reply binds once no relay
// key is installed.
TEST_F(TransportBindTest, WithoutARelayKeyAnUnsignedResponseBinds)
{
    Knobs k;
    k.no_key = true;
    start(k);
    log_.clear();
    EXPECT_EQ(feed(alloc_ok(tid_plus(prev_tid(), 1), nullptr, 0)), PJ_SUCCESS);
    EXPECT_TRUE(udp_bind().bound);
    EXPECT_FALSE(log_.contains("integrity check failed"));
}

/* ------------------------------------------------------ rtt statistics */

TEST(RttStatAdd, FollowsTheSamplesByHand)
{
    struct Case
    {
        std::vector<pj_int32_t> samples;
        // sum_sq adds (x - old mean) * (x - new mean) for each sample and keeps an integer after
        // every step. For 0, 0, 9 the mean goes from 0 to 3, so the last step adds 9 * 6 = 54.
        pj_int32_t min, max, last, avg, sum_sq;
        float mean;
    } cases[] = {
        {{42}, 42, 42, 42, 42, 0, 42.0f},
        /* The first sample sets both ends, even when later ones are lower. */
        {{50, 70}, 50, 70, 70, 60, 200, 60.0f},
        /* Means 10, 15, 20: 0 + 5 * 10 + 10 * 15. */
        {{10, 20, 30}, 10, 30, 30, 20, 200, 20.0f},
        /* 1.5 rounds up; 0.5 * 1 truncates to 0. */
        {{1, 2}, 1, 2, 2, 2, 0, 1.5f},
        /* Means 5, 3, 4.67, 4.25: 0 + 8 + 16 (16.67) + 2 (2.08). */
        {{5, 1, 8, 3}, 1, 8, 3, 4, 26, 4.25f},
        {{0, 0, 9}, 0, 9, 9, 3, 54, 3.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "samples " << c.samples.size() << " first "
                                        << c.samples[0]);
        rtt_stat_t st{};
        for (pj_int32_t x : c.samples)
            rtt_stat_add(&st, x, 0);
        EXPECT_EQ(st.count, c.samples.size());
        EXPECT_EQ(st.min, c.min);
        EXPECT_EQ(st.max, c.max);
        EXPECT_EQ(st.last, c.last);
        EXPECT_EQ(st.avg, c.avg);
        EXPECT_EQ(st.sum_sq, c.sum_sq);
        EXPECT_FLOAT_EQ(st.mean, c.mean);
    }
}

class RttStatLogTest : public ko_test::EngineTest
{
};

// A record is two 32-bit words, the time since log_start_ms and the sample: 5250 - 5000 gives 250
// and then 33, 8000 - 5000 gives 3000 and then 44.
TEST_F(RttStatLogTest, WritesTwoWordsPerSampleAndStopsOnAWriteFailure)
{
    rtt_stat_t st{};
    st.log_file = std::tmpfile();
    ASSERT_NE(st.log_file, nullptr);
    st.log_start_ms = 5000;
    rtt_stat_add(&st, 33, 5250);
    rtt_stat_add(&st, 44, 8000);
    // Kept aside because st.log_file is replaced below, and this stream is closed by the test. The
    // flush and rewind are needed before a stream that was written to can be read.
    FILE *f = st.log_file;
    ASSERT_EQ(std::fflush(f), 0);
    std::rewind(f);
    pj_uint32_t rec[5] = {};
    // Asks for five words and must get four, which also shows that nothing beyond the two records
    // was written.
    EXPECT_EQ(std::fread(rec, 4, 5, f), 4u);
    EXPECT_EQ(rec[0], 250u);
    EXPECT_EQ(rec[1], 33u);
    EXPECT_EQ(rec[2], 3000u);
    EXPECT_EQ(rec[3], 44u);
    std::fclose(f);

    /* A stream that cannot be written: the file is closed, the sample kept. */
    st.log_file = std::fopen("/dev/null", "r");
    ASSERT_NE(st.log_file, nullptr);
    rtt_stat_add(&st, 55, 9000);
    EXPECT_EQ(st.log_file, nullptr);
    EXPECT_EQ(st.count, 3u);
    EXPECT_EQ(st.last, 55);
    EXPECT_TRUE(log_.contains("Closing file and stopping future logging."));
}

/* ------------------------------------------------------------- liveness */

/* Election protocol 1, relay 0 elected and silent for 16 s: what the
 * pings and the last bind request decide. */
TEST_F(TransportBindTest, LivenessWithElectionProtocolOne)
{
    // Four possible results of one check: nothing, a reset because pings went unanswered, a reset
    // because a recent bind request brought nothing, or a fresh bind request.
    enum Outcome
    {
        kNothing,
        kResetPings,
        kResetAfterRebind,
        kRebind
    };
    struct Case
    {
        const char *name;
        pj_uint32_t responses;
        // Ages in milliseconds before now. pong_ago is ignored when responses is 0, and a
        // reset_ago of 0 means that no reset has happened yet.
        pj_int64_t pong_ago, ping_ago, bind_ago, rx_ago, reset_ago;
        // For a relay that never answered, the age of the last bind request decides: 7,000 ms is
        // too early to judge, 7,500 to 15,000 ms leads to a reset, and 15,001 ms to a rebind. A
        // relay heard from 14 s ago or a reset 10 s ago holds off both.
        Outcome want;
    } cases[] = {
        {"pings unanswered", 3, 16000, 8000, 1000, 16000, 0, kResetPings},
        {"last ping too recent", 3, 16000, 7500, 1000, 16000, 0, kNothing},
        {"answer too recent", 3, 15000, 8000, 1000, 16000, 0, kNothing},
        {"never answered, bind 15 s ago", 0, 0, 8000, 15001, 16000, 0, kRebind},
        {"never answered, bind 10 s ago", 0, 0, 8000, 10000, 16000, 0, kResetAfterRebind},
        {"never answered, bind 15,000 ms ago", 0, 0, 8000, 15000, 16000, 0, kResetAfterRebind},
        {"never answered, bind 7,500 ms ago", 0, 0, 8000, 7500, 16000, 0, kResetAfterRebind},
        {"never answered, bind 7 s ago", 0, 0, 8000, 7000, 16000, 0, kNothing},
        {"heard from 14 s ago", 3, 16000, 8000, 10000, 14000, 0, kNothing},
        {"reset 10 s ago", 3, 16000, 8000, 10000, 16000, 10000, kNothing},
        {"reset 16 s ago", 0, 0, 8000, 10000, 16000, 16000, kResetAfterRebind},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        k.election_proto = 1;
        start(k);
        bind_and_elect();
        ASSERT_TRUE(relay_saw(1, 0));
        skip(20000);
        const pj_uint64_t now = clock_.mono.load();
        // list_mutex is taken before rapi_mutex, and the liveness check runs with both held. Keep
        // this order wherever the two are nested, since the opposite order in another thread could
        // deadlock.
        ko_mutex_lock(t_->list_mutex);
        ko_mutex_lock(t_->rapi_mutex);
        t_->relay_active = 1;
        t_->best_cand_pair_idx = -1;
        connection_t *cn = &t_->conns[0];
        cn->ping_responses = c.responses;
        cn->last_pong_ms = c.responses ? now - c.pong_ago : 0;
        cn->last_ping_ms = now - c.ping_ago;
        cn->bind[0].last_req_ms = now - c.bind_ago;
        cn->last_rx_ms = now - c.rx_ago;
        t_->last_relay_reset_ms = c.reset_ago ? now - c.reset_ago : 0;
        // Taken just before the check, since start() has already sent a bind packet; what matters
        // is the change that this one call makes.
        const unsigned resets = t_->relay_resets;
        const pj_uint64_t binds = t_->stats.bind_pkts;
        log_.clear();
        ko_tp_relay_liveness(t_);
        const unsigned resets_after = t_->relay_resets;
        const pj_uint64_t binds_after = t_->stats.bind_pkts;
        const pj_uint64_t req_at = cn->bind[0].last_req_ms;
        const pj_int32_t bound = cn->bind[0].bound;
        ko_mutex_unlock(t_->rapi_mutex);
        ko_mutex_unlock(t_->list_mutex);

        EXPECT_EQ(log_.contains("No data and pings from relay 0 resetting relay contexts"),
                  c.want == kResetPings);
        EXPECT_EQ(log_.contains(
                      "No data from relay 0 after rebind attempt, resetting relay contexts"),
                  c.want == kResetAfterRebind);
        const bool reset = c.want == kResetPings || c.want == kResetAfterRebind;
        EXPECT_EQ(resets_after, resets + (reset ? 1 : 0));
        if (reset) {
            EXPECT_EQ(t_->last_relay_reset_ms, now);
            EXPECT_EQ(t_->cfg.elected_relay, -1);
        }
        /* A rebind clears the records and sends a forced burst. */
        EXPECT_EQ(binds_after, binds + (c.want == kRebind ? 1 : 0));
        if (c.want == kRebind) {
            EXPECT_EQ(req_at, now);
            EXPECT_EQ(udp_bind().retries, 1);
            EXPECT_EQ(udp_bind().ring_count, 1u);
        }
        // Both kinds of reset and the rebind drop the bound flag, so it survives only when nothing
        // was done.
        EXPECT_EQ(bound != 0, c.want == kNothing);
    }
}

/* Only what the relay really said keeps it alive: an accepted reply or
 * media. Anyone on the path can send from its address. */
TEST_F(TransportBindTest, OnlyAcceptedRepliesAndMediaKeepARelayAlive)
{
    const pj_uint8_t other_key[16] = {1, 2, 3};
    struct Case
    {
        const char *name;
        std::function<Bytes()> make;
        // Needed for the reply with +40: without the strict check an id that is newer than the
        // previous one would be accepted, although no request carried it.
        bool strict_tid;
        bool alive;
    } cases[] = {
        {"seven bytes of junk", [] { return Bytes{1, 2, 3, 4, 5, 6, 7}; }, false, false},
        {"an allocate response failing its integrity check",
         [&] { return alloc_ok(tid_plus(prev_tid(), 2), other_key, sizeof(other_key)); },
         false, false},
        {"an allocate response for a request never sent",
         [&] { return alloc_ok(tid_plus(prev_tid(), 40)); }, true, false},
        {"a relay message of no known type",
         [] {
             Bytes b = {0x01, 0x11, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
             b.resize(STUN_HDR_LEN, 0x5a);
             return b;
         },
         false, false},
        {"an estimator probe",
         [] {
             Bytes b(20, 0);
             b[0] = 0x80;
             b[1] = 0xC7;
             return b;
         },
         false, false},
        {"an accepted allocate response", [&] { return alloc_ok(tid_plus(prev_tid(), 1)); },
         false, true},
        {"an allocate error",
         [&] {
             return alloc_reply(STUN_MSG_ALLOCATE_ERROR, tid_plus(prev_tid(), 1), nullptr,
                                clock_.wall, 451, kKey, sizeof(kKey));
         },
         false, true},
        {"a plain ping response", [&] { return plain_ping_response(tid_plus(prev_tid(), 9)); },
         false, true},
        {"RTP", [] { return Bytes{0x80, 120, 0, 1, 0, 0, 0, 0x10, 1, 2, 3, 4, 0xA0}; }, false,
         true},
        {"an RTCP receiver report", [] { return Bytes{0x80, 201, 0, 1, 1, 2, 3, 4}; }, false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Knobs k;
        k.strict_tid = c.strict_tid;
        start(k);
        bind_and_elect();
        /* A ping out, so that a reply to it is one. */
        ko_mutex_lock(t_->rapi_mutex);
        t_->conns[0].last_ping_ms = clock_.mono.load();
        ko_mutex_unlock(t_->rapi_mutex);
        const pj_uint64_t heard = __atomic_load_n(&t_->conns[0].last_rx_ms, __ATOMIC_RELAXED);
        // The accepted answer in bind_and_elect() has set this stamp. A zero would make the
        // comparison below meaningless.
        ASSERT_NE(heard, 0u);
        // Moves time away from the old stamp, so a refreshed one equals the clock and an untouched
        // one still equals heard.
        skip(5000);
        (void)feed(c.make());
        EXPECT_EQ(__atomic_load_n(&t_->conns[0].last_rx_ms, __ATOMIC_RELAXED),
                  c.alive ? clock_.mono.load() : heard);
    }
}

/* A relay that sends only junk is as silent as one that sends nothing:
 * the liveness check rebinds or resets it on time. */
TEST_F(TransportBindTest, JunkFromASilentRelayDoesNotHoldOffTheRebind)
{
    struct Case
    {
        int election_proto;
        bool rebind; /* else a reset of every relay */
    } cases[] = {{0, false}, {1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "election protocol " << c.election_proto);
        Knobs k;
        k.election_proto = c.election_proto;
        start(k);
        /* The bind request goes 10 s before the answer: with protocol 1 a
         * silent relay is then rebound rather than reset. */
        skip(10000);
        // The answer comes 10 s after the request. When the relay has been silent for 15 s the
        // request is 25 s old, past the 15,000 ms up to which protocol 1 resets instead of
        // rebinding.
        bind_and_elect();
        ko_mutex_lock(t_->list_mutex);
        ko_mutex_lock(t_->rapi_mutex);
        t_->relay_active = 1;
        t_->best_cand_pair_idx = -1;
        const unsigned resets = t_->relay_resets;
        const pj_uint64_t binds = t_->stats.bind_pkts;
        ko_mutex_unlock(t_->rapi_mutex);
        ko_mutex_unlock(t_->list_mutex);
        // True once either remedy has been applied: a reset of the relays or another bind packet.
        // Both are compared with the values taken before the junk started.
        auto acted = [&] {
            ko_mutex_lock(t_->rapi_mutex);
            const bool a = t_->relay_resets != resets || t_->stats.bind_pkts != binds;
            ko_mutex_unlock(t_->rapi_mutex);
            return a;
        };
        log_.clear();
        const Bytes junk = {1, 2, 3, 4, 5, 6, 7};
        // Fourteen seconds here and 900 ms after the loop make 14,900 ms since the accepted
        // answer, just short of the limit. The junk is refused each time and must not restart the
        // count.
        for (int s = 0; s < 14; ++s) {
            advance(1000);
            EXPECT_EQ(feed(junk), PJ_EINVAL);
        }
        advance(900);
        EXPECT_FALSE(acted()) << "14,900 ms of junk";
        advance(KO_TP_UPKEEP_MS);
        ASSERT_TRUE(acted()) << "15,000 ms of junk";
        ko_mutex_lock(t_->rapi_mutex);
        EXPECT_EQ(t_->relay_resets, resets + (c.rebind ? 0 : 1));
        EXPECT_EQ(t_->stats.bind_pkts, binds + (c.rebind ? 1 : 0));
        EXPECT_EQ(udp_bind().bound, 0);
        if (c.rebind) {
            EXPECT_EQ(udp_bind().last_req_ms, clock_.mono.load());
        } else {
            EXPECT_EQ(t_->last_relay_reset_ms, clock_.mono.load());
        }
        ko_mutex_unlock(t_->rapi_mutex);
        EXPECT_EQ(log_.contains("No data from relays, resetting relay contexts"), !c.rebind);
    }
}

// The round is a counter from 0 to 63, so 63 goes to 0. Under protocol 0 a reset lowers the bias
// by 100,000, taking 5000 to -95000; under protocol 1 the bias is unchanged.
TEST_F(TransportBindTest, ResetOfTheRelaysAdvancesTheRoundAndLowersTheBias)
{
    struct Case
    {
        int proto;
        pj_uint8_t round;
        pj_int32_t bias;
        pj_uint8_t want_round;
        pj_int32_t want_bias;
    } cases[] = {
        {0, 10, 5000, 11, -95000},
        {0, 63, 0, 0, -100000},
        {1, 63, 5000, 0, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "proto " << c.proto << " round " << (int)c.round);
        Knobs k;
        k.election_proto = c.proto;
        start(k);
        bind_and_elect();
        ko_mutex_lock(t_->rapi_mutex);
        connection_t *cn = &t_->conns[0];
        relay_info_t *r = &t_->cfg.relays[0];
        t_->cfg.round = c.round;
        t_->cfg.bias = c.bias;
        // This and the assignments that follow give the fields values other than their cleared
        // ones, so that the checks after the reset show that it cleared them.
        t_->last_rx_relay = 0;
        cn->ping_requests = 4;
        cn->ping_responses = 3;
        cn->last_ping_ms = cn->last_pong_ms = clock_.mono.load();
        rtt_stat_add(&cn->rtt, 20, 0);
        r->mark = 2;
        r->latency_sent = 1;
        r->own_lat[0].state = KO_TP_LAT_MEASURED;
        r->own_lat[0].priority = 3;
        // Called with rapi_mutex held, and the results are read under the same lock, before the
        // worker or a receive could change them.
        reset_relays_info(t_);
        EXPECT_EQ(t_->cfg.round, c.want_round);
        EXPECT_EQ(t_->cfg.bias, c.want_bias);
        EXPECT_EQ(t_->cfg.elected_relay, -1);
        // -1 stands for "no relay" here and in elected_relay, because 0 is the index of a real
        // one.
        EXPECT_EQ(t_->last_rx_relay, -1);
        EXPECT_TRUE(t_->relays_reset);
        EXPECT_FALSE(cn->bound);
        EXPECT_FALSE(cn->bind[0].bound);
        EXPECT_EQ(cn->bind[0].ring_count, 0u);
        EXPECT_EQ(cn->bind[0].retries, 0);
        EXPECT_EQ(cn->last_rx_ms, 0u);
        EXPECT_EQ(cn->last_ping_ms, 0u);
        EXPECT_EQ(cn->last_pong_ms, 0u);
        EXPECT_EQ(cn->ping_requests, 0u);
        /* What was measured stays. */
        EXPECT_EQ(cn->ping_responses, 3u);
        EXPECT_EQ(cn->rtt.count, 1u);
        EXPECT_EQ(r->mark, 0);
        EXPECT_EQ(r->latency_sent, 0);
        EXPECT_EQ(r->own_lat[0].state, KO_TP_LAT_NONE);
        // Goes back to the unknown marker and not to 0, which would pass for a real priority.
        EXPECT_EQ(r->own_lat[0].priority, KO_TP_PRIORITY_UNKNOWN);
        ko_mutex_unlock(t_->rapi_mutex);
        EXPECT_TRUE(log_.contains("reset_relays_info"));
    }
}

} // namespace
