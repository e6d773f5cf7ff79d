/*
 * Checks the byte layout of STUN messages against fixed hex strings, in both directions. Builders
 * and attribute writers append to a byte buffer whose position marks how much has been written;
 * finishing a message sets the header length and can append a keyed digest. The parser walks the
 * attributes and copies the wanted ones into slots, which typed getters then read. Some layouts
 * depart from standard STUN, such as the optional attribute padding and the IPv6 address mask, so
 * expected bytes cannot simply be taken from the standard.
 */
#include "ko_test.h"
#include "ko_test_bytes.h"

#include <pjmedia/transport/ko_stun_msg.h>

#include <pj/errno.h>
#include <pj/sock.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

using ko_test::hex;

// The address bytes are given in wire order and the port in host order; the port is converted
// here.
pj_sockaddr ipv4(pj_uint8_t a, pj_uint8_t b, pj_uint8_t c, pj_uint8_t d, pj_uint16_t port)
{
    pj_sockaddr s;
    std::memset(&s, 0, sizeof(s));
    s.ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
    s.ipv4.sin_port = pj_htons(port);
    pj_uint8_t ip[4] = {a, b, c, d};
    std::memcpy(&s.ipv4.sin_addr, ip, 4);
    return s;
}

pj_sockaddr ipv6(const Bytes &ip, pj_uint16_t port)
{
    pj_sockaddr s;
    std::memset(&s, 0, sizeof(s));
    s.ipv6.sin6_family = (pj_uint16_t)pj_AF_INET6();
    s.ipv6.sin6_port = pj_htons(port);
    // Copies 16 bytes whatever the vector's size, so ip has to hold a full IPv6 address.
    std::memcpy(&s.ipv6.sin6_addr, ip.data(), 16);
    return s;
}

// The twelve bytes all differ, so an id that is reversed or shifted in a message shows up in the
// expected hex.
const pj_uint8_t kTid[STUN_TID_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                       0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
const pj_uint8_t kKey[] = {'r', 'e', 'l', 'a', 'y', 'k', 'e', 'y'};

// Takes the bytes from buf up to the writer's position; b must have been initialised on that same
// buf.
Bytes written(const pj_uint8_t *buf, const ko_bytebuf &b)
{
    return Bytes(buf, buf + b.pos);
}

/* Parses a whole message with one slot per wanted type. */
struct Parsed
{
    pj_status_t status;
    // Tests read these after parse() has freed the message, so a slot has to contain a copy of its
    // value and not a pointer into the message.
    std::vector<stun_attr_slot_t> slots;
};

Parsed parse(const Bytes &msg, std::initializer_list<pj_uint16_t> types, bool padded,
             const pj_uint8_t *key = nullptr, unsigned key_len = 0,
             const pj_uint8_t *tid = kTid, bool order = true)
{
    Parsed p;
    for (pj_uint16_t t : types) {
        stun_attr_slot_t s;
        // Filled with junk so that the parser has to set the found mark itself, to 0 as well as to
        // 1. The type is the one field it can rely on.
        std::memset(&s, 0xA5, sizeof(s));
        s.type = t;
        p.slots.push_back(s);
    }
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.padded = padded;
    ctx.hmac_order = order;
    // The id used to unmask addresses comes from the context, not from the message header, so a
    // test can pass a different one.
    std::memcpy(ctx.tid, tid, STUN_TID_LEN);
    // Without a key the context keeps key length 0, and a digest in the message is then not
    // verified.
    if (key) {
        std::memcpy(ctx.key, key, key_len);
        ctx.key_len = key_len;
    }
    /* The bytes in a heap block of exactly their size: ASan sees any over-read. */
    pj_uint8_t *copy = new pj_uint8_t[msg.size() ? msg.size() : 1];
    if (!msg.empty())
        std::memcpy(copy, msg.data(), msg.size());
    ko_bytebuf whole, attrs;
    ko_bytebuf_init(&whole, copy, msg.size());
    // Two views of the same bytes: attrs moves past the header, while whole stays at the start so
    // that the parser can check the header length and the digest.
    attrs = whole;
    // A message shorter than the header is passed on without the advance; the parser is expected
    // to refuse it by itself.
    if (msg.size() >= STUN_HDR_LEN)
        ko_bytebuf_advance(&attrs, STUN_HDR_LEN);
    p.status = parse_stun_attrs(&attrs, &whole, p.slots.data(), (unsigned)p.slots.size(),
                                &ctx);
    delete[] copy;
    return p;
}

class StunMsgTest : public ko_test::EngineTest
{
protected:
    ko_test::LogCapture log_;
};

/* ------------------------------------------------------ built messages */

TEST_F(StunMsgTest, PingIsTwentyBytesWithTheNextTransactionId)
{
    pj_uint8_t tid[STUN_TID_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    pj_uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof(buf));
    // The id is advanced before it is written, in the caller's array too: its last byte goes from
    // 12 to 13, and the message carries 0d.
    ASSERT_EQ(build_stun_ping_msg(buf, sizeof(buf), tid), 20);
    EXPECT_EQ(Bytes(buf, buf + 20),
              hex("0801 0000 2112a442 0102030405060708090a0b0d"));
    // The byte after the message still has its fill value, so nothing was written past the 20
    // bytes.
    EXPECT_EQ(buf[20], 0xEE);
    EXPECT_EQ(tid[11], 13);

    /* The buffer must be larger than the ping. */
    EXPECT_LT(build_stun_ping_msg(buf, 20, tid), 0);
    EXPECT_TRUE(log_.contains("unable to build ping message of size 20, exceeding buffer space of 20"));
}

TEST_F(StunMsgTest, AllocateRequestWithTokenAndIntegrity)
{
    // The header length leaves out the 20-byte header. Unpadded it is 9 + 12 + 24 = 45, or 2d;
    // with the token's 3 padding bytes it is 48, or 30. The address is masked with the cookie:
    // port 3478 is 0d96, and 0d96 xor 2112 gives 2c84.
    struct Case
    {
        bool padded;
        const char *expect;
    } cases[] = {
        /* The 5-byte token is followed directly by the next attribute. */
        {false, "0003 002d 2112a442 0102030405060708090a0b0d"
                "4000 0005 6162636465"
                "0016 0008 0001 2c84 e112a643"
                "0008 0014 5875968df293a1e6b92ee0bd7fda1eeff73ee382"},
        /* In padded mode by 3 zero bytes; the length never counts them. */
        {true, "0003 0030 2112a442 0102030405060708090a0b0d"
               "4000 0005 6162636465 000000"
               "0016 0008 0001 2c84 e112a643"
               "0008 0014 8e4c077ee92486274c58a59cb6b3024ee7fa92bc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.padded ? "padded" : "unpadded");
        // Set up again for each case, because building a message advances the id.
        pj_uint8_t tid[STUN_TID_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        pj_sockaddr relay = ipv4(192, 0, 2, 1, 3478);
        pj_uint8_t buf[128];
        pj_ssize_t len = build_stun_alloc_msg(buf, sizeof(buf), STUN_MSG_ALLOCATE_REQUEST, tid,
                                              (const pj_uint8_t *)"abcde", 5, nullptr,
                                              PJ_FALSE, c.padded, &relay, kKey, sizeof(kKey));
        ASSERT_GT(len, 0);
        Bytes msg(buf, buf + len);
        EXPECT_EQ(msg, hex(c.expect));
        EXPECT_TRUE(verify_stun_msg_integrity(msg.data(), msg.size(), kKey, sizeof(kKey), 1));
        // Requests are signed in order 1, so checking the same bytes in order 0 has to fail.
        EXPECT_FALSE(verify_stun_msg_integrity(msg.data(), msg.size(), kKey, sizeof(kKey), 0));
    }
}

TEST_F(StunMsgTest, AllocateRequestWithoutKeyHasNoIntegrity)
{
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_sockaddr relay = ipv4(192, 0, 2, 1, 3478);
    pj_uint8_t buf[64];
    // Without a key the relay address is left out along with the digest, although it is passed in.
    // What remains is 20 + 4 + 2 bytes and 2 of padding, 28 in all.
    pj_ssize_t len = build_stun_alloc_msg(buf, sizeof(buf), STUN_MSG_DEALLOCATE_REQUEST, tid,
                                          (const pj_uint8_t *)"ab", 2, nullptr, PJ_FALSE,
                                          PJ_TRUE, &relay, nullptr, 0);
    ASSERT_EQ(len, 28);
    EXPECT_EQ(Bytes(buf, buf + len),
              hex("0800 0008 2112a442 000000000000000000000001 4000 0002 6162 0000"));
}

TEST_F(StunMsgTest, AllocateRequestCarriesSubscriptionsOnlyForAllocate)
{
    stream_subscription_set_t set;
    std::memset(&set, 0, sizeof(set));
    set.count = 1;
    set.subs[0].ssrc_count = 1;
    set.subs[0].ssrcs[0] = 0x01020304;
    set.subs[0].pid_count = 1;
    set.subs[0].pids[0] = 9;
    // The flag picks one of two encodings of the same subscription, both 8 bytes long here. One
    // writes id 9 as the 16-bit number 0009, the other as text: a length of 1, then 39, the digit
    // 9. The probe request gets neither, although it is given the same set.
    struct Case
    {
        pj_uint16_t type;
        bool v2;
        const char *expect;
    } cases[] = {
        {STUN_MSG_ALLOCATE_REQUEST, true,
         "0003 0014 2112a442 000000000000000000000001 4000 0001 41 000000"
         "4023 0008 0001 01020304 0009"},
        {STUN_MSG_ALLOCATE_REQUEST, false,
         "0003 0014 2112a442 000000000000000000000001 4000 0001 41 000000"
         "0022 0008 01 01020304 01 39 00 "},
        {STUN_MSG_PROBE_ALLOCATE_REQUEST, true,
         "0803 0008 2112a442 000000000000000000000001 4000 0001 41 000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        pj_uint8_t tid[STUN_TID_LEN] = {0};
        pj_uint8_t buf[64];
        pj_ssize_t len = build_stun_alloc_msg(buf, sizeof(buf), c.type, tid,
                                              (const pj_uint8_t *)"A", 1, &set, c.v2,
                                              PJ_TRUE, nullptr, nullptr, 0);
        ASSERT_GT(len, 0);
        EXPECT_EQ(Bytes(buf, buf + len), hex(c.expect));
    }
}

TEST_F(StunMsgTest, PingWithPayload)
{
    const pj_uint64_t ts = 0x0102030405060708ull;
    const pj_uint8_t rtp[4] = {0x80, 0x60, 0x00, 0x01};
    pj_sockaddr dest = ipv4(192, 0, 2, 1, 3478);
    struct Case
    {
        const char *name;
        // A timestamp is sent as a type byte 01 and 8 bytes of number, so its attribute has length
        // 9 and takes 3 bytes of padding.
        stun_ping_payload_t payload;
        const char *expect;
    } cases[] = {
        /* Padding counts the relayed address and integrity to come: 100 bytes. */
        {"rtp, response size, padded to 100", {&ts, rtp, sizeof(rtp), 512, 100},
         "0804 0050 2112a442 000000000000000000000001"
         "4003 0009 01 0102030405060708 000000"
         "4005 0004 80600001"
         "4007 0002 0200 0000"
         "4004 0008 0000000000000000"
         "0016 0008 0001 2c84 e112a643"
         "0008 0014 92e980096719d4d4fb0aff2b66158c79a23ccc3f"},
        /* Without either, type 0x0801 and no integrity even with a key. */
        {"timestamp only, padded to 48", {&ts, nullptr, 0, 0, 48},
         "0801 001c 2112a442 000000000000000000000001"
         "4003 0009 01 0102030405060708 000000"
         "4004 0008 0000000000000000"},
        {"target already reached", {&ts, nullptr, 0, 0, 40},
         "0801 0010 2112a442 000000000000000000000001"
         "4003 0009 01 0102030405060708 000000"},
    };
    // The first case stands at 52 bytes after the response size. With 12 for the address and 24
    // for the digest still to come that makes 88, so the padding attribute takes 12: a 4-byte
    // header and 8 zeros. With target 48 it fills the gap from 36 in the same way. With target 40
    // the message stays at 36 and gets no padding attribute.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pj_uint8_t tid[STUN_TID_LEN] = {0};
        pj_uint8_t buf[128];
        pj_ssize_t len = build_stun_ping_payload_msg(buf, sizeof(buf), tid, &c.payload, PJ_TRUE,
                                                     &dest, kKey, sizeof(kKey));
        ASSERT_GT(len, 0);
        EXPECT_EQ(Bytes(buf, buf + len), hex(c.expect));
    }

    /* Out of room for the RTP packet. */
    stun_ping_payload_t big = {nullptr, rtp, sizeof(rtp), 0, 0};
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    pj_uint8_t small[24];
    EXPECT_EQ(build_stun_ping_payload_msg(small, sizeof(small), tid, &big, PJ_TRUE, &dest,
                                          kKey, sizeof(kKey)),
              -1);
    EXPECT_TRUE(log_.contains("failed to add rtp packet for ping request."));
}

/* ------------------------------------------------------------ writers */

TEST_F(StunMsgTest, XorAddressesWithAFixedTransactionId)
{
    const Bytes v6 = hex("20010db8 00000000 00000000 00000001");
    // An IPv4 address is masked with the cookie alone, so the transaction id has no effect on it.
    // For IPv6 the first group is 20010db8 xor 2112a442 = 0113a9fa, and the last is bbaa9988 xor
    // 00000001 = bbaa9989.
    struct Case
    {
        pj_sockaddr addr;
        const char *expect;
    } cases[] = {
        {ipv4(192, 0, 2, 1, 3478), "0020 0008 0001 2c84 e112a643"},
        /* Mask: cookie, then each 4-byte group of the id reversed. */
        {ipv6(v6, 0x1234), "0020 0014 0002 3326 0113a9fa 33221100 77665544 bbaa9989"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        pj_uint8_t buf[32];
        ko_bytebuf b;
        ko_bytebuf_init(&b, buf, sizeof(buf));
        ASSERT_EQ(add_stun_attr_xor_address(&b, STUN_ATTR_XOR_MAPPED_ADDRESS, &c.addr, kTid),
                  PJ_SUCCESS);
        Bytes attr = written(buf, b);
        EXPECT_EQ(attr, hex(c.expect));

        /* Back through the parser with the same transaction id. */
        Bytes msg = hex("0103 0000 2112a442 00112233445566778899aabb");
        // The attribute has 12 or 24 bytes, so the low byte of the header length is enough.
        msg[3] = (pj_uint8_t)attr.size();
        msg.insert(msg.end(), attr.begin(), attr.end());
        Parsed p = parse(msg, {STUN_ATTR_XOR_MAPPED_ADDRESS}, true);
        ASSERT_EQ(p.status, PJ_SUCCESS);
        pj_sockaddr got;
        ASSERT_EQ(stun_attr_get_xor_address(&p.slots[0], &got), PJ_SUCCESS);
        EXPECT_EQ(pj_sockaddr_cmp(&got, &c.addr), 0);
        EXPECT_EQ(pj_sockaddr_get_port(&got), pj_sockaddr_get_port(&c.addr));
    }
}

TEST_F(StunMsgTest, Ipv6MaskIsNotTheStandardOne)
{
    const Bytes v6 = hex("20010db8 00000000 00000000 00000001");
    pj_sockaddr addr = ipv6(v6, 80);
    pj_uint8_t buf[32];
    ko_bytebuf b;
    ko_bytebuf_init(&b, buf, sizeof(buf));
    ASSERT_EQ(add_stun_attr_xor_address(&b, STUN_ATTR_XOR_MAPPED_ADDRESS, &addr, kTid),
              PJ_SUCCESS);
    /* The standard mask would leave the id bytes in order: 00112233... */
    Bytes standard = hex("0113a9fa 00112233 44556677 8899aabb");
    EXPECT_NE(Bytes(buf + 8, buf + 24), standard);

    /* Parsed with another transaction id the address comes out different. */
    Bytes msg = hex("0103 0018 2112a442 00112233445566778899aabb");
    // The 24 bytes are the attribute header, 4 bytes of family and port, and 16 of address,
    // matching the length 0018 above.
    msg.insert(msg.end(), buf, buf + 24);
    pj_uint8_t other[STUN_TID_LEN] = {0};
    // The context id does not match the one in the header, and the parse still succeeds. A wrong
    // id is not reported as an error; it shows as a wrong address.
    Parsed p = parse(msg, {STUN_ATTR_XOR_MAPPED_ADDRESS}, true, nullptr, 0, other);
    ASSERT_EQ(p.status, PJ_SUCCESS);
    pj_sockaddr got;
    ASSERT_EQ(stun_attr_get_xor_address(&p.slots[0], &got), PJ_SUCCESS);
    EXPECT_NE(pj_sockaddr_cmp(&got, &addr), 0);
}

TEST_F(StunMsgTest, XorAddressRefusesOtherFamiliesAndShortRoom)
{
    pj_uint8_t buf[32] = {0};
    ko_bytebuf b;
    pj_sockaddr bad;
    std::memset(&bad, 0, sizeof(bad));
    bad.addr.sa_family = 77;
    ko_bytebuf_init(&b, buf, sizeof(buf));
    EXPECT_EQ(add_stun_attr_xor_address(&b, STUN_ATTR_XOR_MAPPED_ADDRESS, &bad, kTid), PJ_EINVAL);
    pj_sockaddr v4 = ipv4(1, 2, 3, 4, 5);
    // One byte less than the 12 an IPv4 attribute takes. This writer reports missing room as
    // PJ_EINVAL, where others here use PJ_ETOOSMALL, and leaves the position unchanged.
    ko_bytebuf_init(&b, buf, 11);
    EXPECT_EQ(add_stun_attr_xor_address(&b, STUN_ATTR_XOR_MAPPED_ADDRESS, &v4, kTid), PJ_EINVAL);
    EXPECT_EQ(b.pos, 0u);
}

TEST_F(StunMsgTest, AttributeWritersPadByMode)
{
    struct Case
    {
        const char *name;
        bool padded;
        const char *expect;
    } cases[] = {
        {"uint16 padded", true, "4007 0002 0200 0000"},
        {"uint16 unpadded", false, "4007 0002 0200"},
    };
    // Both modes write 2 as the attribute length; the padding after the value is never counted in
    // it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pj_uint8_t buf[16];
        ko_bytebuf b;
        ko_bytebuf_init(&b, buf, sizeof(buf));
        ASSERT_EQ(add_stun_attr_uint16(&b, STUN_ATTR_RESPONSE_SIZE, 512, c.padded), PJ_SUCCESS);
        EXPECT_EQ(written(buf, b), hex(c.expect));
    }

    /* Without a value the bytes are zero, even over a dirty buffer. */
    pj_uint8_t buf[16];
    std::memset(buf, 0xFF, sizeof(buf));
    ko_bytebuf b;
    ko_bytebuf_init(&b, buf, sizeof(buf));
    ASSERT_EQ(add_stun_attr_binary(&b, STUN_ATTR_PADDING, nullptr, 3, PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(written(buf, b), hex("4004 0003 000000 00"));
}

TEST_F(StunMsgTest, WritersOutOfRoomWriteNothing)
{
    pj_uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof(buf));
    ko_bytebuf b;
    ko_bytebuf_init(&b, buf, sizeof(buf));
    /* 4 + 5 + 3 padding does not fit in 8. */
    EXPECT_EQ(add_stun_attr_binary(&b, STUN_ATTR_RELAY_TOKEN, "abcde", 5, PJ_TRUE),
              PJ_ETOOSMALL);
    EXPECT_EQ(b.pos, 0u);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_TRUE(log_.contains("failed to write binary data attr payload"));
    /* uint16 in padded mode: the value fits, the padding does not. */
    ko_bytebuf_init(&b, buf, 7);
    EXPECT_EQ(add_stun_attr_uint16(&b, STUN_ATTR_RESPONSE_SIZE, 1, PJ_TRUE), PJ_ETOOSMALL);
    EXPECT_TRUE(log_.contains("add_stun_attr_uint16 failed to write padding"));
    /* Exactly at the end. */
    ko_bytebuf_init(&b, buf, sizeof(buf));
    ASSERT_EQ(ko_bytebuf_advance(&b, 8), PJ_SUCCESS);
    // A buffer with nothing left gives PJ_EEOF; one with some room, but too little, gives
    // PJ_ETOOSMALL.
    EXPECT_EQ(add_stun_attr_uint16(&b, STUN_ATTR_RESPONSE_SIZE, 1, PJ_FALSE), PJ_EEOF);
    EXPECT_EQ(add_stun_attr_reflexive_timestamp_at(&b, 0, 0, 0), PJ_EEOF);
}

TEST_F(StunMsgTest, ReflexiveTimestampFromAnInjectedClock)
{
    // An echoed timestamp of 0 marks the first ping, for which the receive time is ignored.
    // Otherwise the delay is now minus receive time: 1300 - 1000 = 300, or 012c. A delay of 70000
    // keeps its low 16 bits, 70000 - 65536 = 4464, or 1170.
    struct Case
    {
        pj_uint32_t echoed;
        pj_uint64_t rx_ms, now_ms;
        const char *expect;
    } cases[] = {
        /* First ping: now, truncated to 32 bits, and no delay. */
        {0, 5, 0x123456789ull, "4006 0006 23456789 0000 0000"},
        {0xDEADBEEF, 1000, 1300, "4006 0006 deadbeef 012c 0000"},
        /* A receive time after now clamps at 0; a long one keeps 16 bits. */
        {7, 2000, 1000, "4006 0006 00000007 0000 0000"},
        {7, 0, 70000, "4006 0006 00000007 1170 0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expect);
        pj_uint8_t buf[16];
        ko_bytebuf b;
        ko_bytebuf_init(&b, buf, sizeof(buf));
        ASSERT_EQ(add_stun_attr_reflexive_timestamp_at(&b, c.echoed, c.rx_ms, c.now_ms),
                  PJ_SUCCESS);
        EXPECT_EQ(written(buf, b), hex(c.expect));
    }
}

TEST_F(StunMsgTest, StreamSubscriptionForms)
{
    stream_subscription_set_t set;
    std::memset(&set, 0, sizeof(set));
    set.count = 2;
    // The second form writes the SSRC count in 2 bytes and ids as 16-bit numbers without a count:
    // 2 + 8 + 4 = 14 bytes, and 1234 is 04d2. The first form writes ids as text with a length
    // before each and a zero at the end: 1 + 8 + 2 + 5 + 1 = 17 bytes, or 11 in hex.
    set.subs[0].ssrc_count = 2;
    set.subs[0].ssrcs[0] = 0x11223344;
    set.subs[0].ssrcs[1] = 0xAABBCCDD;
    set.subs[0].pid_count = 2;
    set.subs[0].pids[0] = 7;
    set.subs[0].pids[1] = 1234;
    /* An empty subscription still gives its attribute. */

    struct Case
    {
        const char *name;
        int form;
        bool padded;
        const char *expect;
    } cases[] = {
        {"second form, never padded", 2, true,
         "4023 000e 0002 11223344 aabbccdd 0007 04d2"
         "4023 0002 0000"},
        {"first form padded", 1, true,
         "0022 0011 02 11223344 aabbccdd 01 37 04 31323334 00 000000"
         "0022 0002 00 00 0000"},
        {"first form unpadded", 1, false,
         "0022 0011 02 11223344 aabbccdd 01 37 04 31323334 00"
         "0022 0002 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pj_uint8_t buf[96];
        ko_bytebuf b;
        ko_bytebuf_init(&b, buf, sizeof(buf));
        // The second form takes no padding argument, so the padded value in its case has no
        // effect.
        pj_status_t s = c.form == 2 ? add_stun_attr_stream_subscriptions_v2(&b, &set)
                                    : add_stun_attr_stream_subscriptions_v1(&b, &set, c.padded);
        ASSERT_EQ(s, PJ_SUCCESS);
        EXPECT_EQ(written(buf, b), hex(c.expect));
    }
}

TEST_F(StunMsgTest, StreamSubscriptionCountsAreBounded)
{
    struct Case
    {
        const char *name;
        pj_uint8_t set_count, ssrcs, pids;
    } cases[] = {
        {"4 ssrcs", 1, 4, 0},
        {"5 ids", 1, 0, 5},
        {"4 subscriptions", 4, 0, 0},
    };
    // One count at a time is set too high while the others stay acceptable. Both writers have to
    // refuse before the first byte, which the unchanged position shows.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_subscription_set_t set;
        std::memset(&set, 0, sizeof(set));
        set.count = c.set_count;
        set.subs[0].ssrc_count = c.ssrcs;
        set.subs[0].pid_count = c.pids;
        pj_uint8_t buf[96];
        ko_bytebuf b;
        ko_bytebuf_init(&b, buf, sizeof(buf));
        EXPECT_EQ(add_stun_attr_stream_subscriptions_v2(&b, &set), PJ_EINVAL);
        EXPECT_EQ(add_stun_attr_stream_subscriptions_v1(&b, &set, PJ_TRUE), PJ_EINVAL);
        EXPECT_EQ(b.pos, 0u);
    }
}

TEST_F(StunMsgTest, FinishRefusesBadSpans)
{
    pj_uint8_t buf[64] = {0};
    ko_bytebuf msg, hdr;
    ko_bytebuf_init(&msg, buf, sizeof(buf));
    // A copy left at the start of the message. Finishing needs both: this one to reach the header,
    // and msg to tell how far the message goes.
    hdr = msg;
    // Ten bytes written are less than a header, so there is no message to finish.
    ASSERT_EQ(ko_bytebuf_advance(&msg, 10), PJ_SUCCESS);
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_FALSE, nullptr, nullptr, 0, 1), PJ_ETOOSMALL);
    // Here the buffer itself is smaller than the 20-byte header, which is reported as PJ_EINVAL.
    ko_bytebuf_init(&hdr, buf, 19);
    msg = hdr;
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_FALSE, nullptr, nullptr, 0, 1), PJ_EINVAL);
    /* Integrity that does not fit is refused with nothing appended. */
    ko_bytebuf_init(&msg, buf, 40);
    hdr = msg;
    // A header in a 40-byte buffer leaves 20 bytes, while the digest attribute needs 4 + 20 = 24.
    ASSERT_EQ(ko_bytebuf_advance(&msg, 20), PJ_SUCCESS);
    EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, kKey, sizeof(kKey), 1), PJ_ETOOSMALL);
    EXPECT_EQ(msg.pos, 20u);
    EXPECT_TRUE(log_.contains("failed to add message-integrity."));
}

/* ------------------------------------------------------------ parser */

/* An allocate response of every decoded attribute, padded. */
const char *const kResponse =
    "0103 0048 2112a442 00112233445566778899aabb"
    "0020 0008 0001 2c84 e112a643"
    "0021 0002 00 2a 0000"
    "4002 0008 0000018c 2f3e4d5c"
    "0009 0007 0000 04 1e 426164 00"
    "4003 0009 01 0102030405060708 000000"
    "4006 0006 deadbeef 012c 0000";

TEST_F(StunMsgTest, ParsesEveryDecodedAttribute)
{
    // The slots follow the order of this list, and the indexes below depend on it. The last type
    // does not occur in the message.
    Parsed p = parse(hex(kResponse),
                     {STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_RELAY_PRIORITY,
                      STUN_ATTR_SERVER_TIMESTAMP, STUN_ATTR_ERROR_CODE,
                      STUN_ATTR_REFLEXIVE_PAYLOAD, STUN_ATTR_REFLEXIVE_TIMESTAMP,
                      STUN_ATTR_MESSAGE_INTEGRITY},
                     true);
    ASSERT_EQ(p.status, PJ_SUCCESS);
    for (size_t i = 0; i + 1 < p.slots.size(); ++i)
        EXPECT_EQ(p.slots[i].found, 1u) << i;
    EXPECT_EQ(p.slots.back().found, 0u);

    pj_sockaddr addr, want = ipv4(192, 0, 2, 1, 3478);
    ASSERT_EQ(stun_attr_get_xor_address(&p.slots[0], &addr), PJ_SUCCESS);
    EXPECT_EQ(pj_sockaddr_cmp(&addr, &want), 0);
    // The priority is a 16-bit number in network order, so its low byte 2a, which is 42, is the
    // second one.
    EXPECT_EQ(p.slots[1].value[1], 42);
    pj_uint64_t u64 = 0;
    ASSERT_EQ(stun_attr_get_u64(&p.slots[2], &u64), PJ_SUCCESS);
    EXPECT_EQ(u64, 0x0000018c2f3e4d5cull);
    int code = 0;
    const char *reason = nullptr;
    ASSERT_EQ(stun_attr_get_error_code(&p.slots[3], &code, &reason), PJ_SUCCESS);
    // The error code is sent as a hundreds byte and a remainder: 04 and 1e give 4 * 100 + 30.
    EXPECT_EQ(code, 430);
    EXPECT_STREQ(reason, "Bad");
    // The same getter serves this attribute, although its value begins with the type byte 01; that
    // byte is not part of the number returned.
    ASSERT_EQ(stun_attr_get_u64(&p.slots[4], &u64), PJ_SUCCESS);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    pj_uint32_t ts = 0;
    pj_uint16_t delay = 0;
    ASSERT_EQ(stun_attr_get_reflexive_timestamp(&p.slots[5], &ts, &delay), PJ_SUCCESS);
    EXPECT_EQ(ts, 0xDEADBEEFu);
    EXPECT_EQ(delay, 300);
}

TEST_F(StunMsgTest, UnpaddedParseStillSkipsTheReflexiveTimestampPadding)
{
    Bytes msg = hex("0805 0010 2112a442 00112233445566778899aabb"
                    "4006 0006 00000001 0002 0000"
                    "0021 0002 0005");
    // Replaces the length in the literal with the real one: 12 bytes for the padded timestamp and
    // 6 for the priority make 18.
    msg[3] = (pj_uint8_t)(msg.size() - 20);
    Parsed p = parse(msg, {STUN_ATTR_REFLEXIVE_TIMESTAMP, STUN_ATTR_RELAY_PRIORITY}, false);
    // The writer pads this attribute in both modes, so the parser has to skip its 2 bytes in
    // unpadded mode too. Otherwise it would read the next header 2 bytes early and miss the
    // priority.
    ASSERT_EQ(p.status, PJ_SUCCESS);
    EXPECT_EQ(p.slots[1].found, 1u);
    EXPECT_EQ(p.slots[1].value[1], 5);
}

TEST_F(StunMsgTest, UnexpectedAttributesAreSkipped)
{
    // Neither attribute was asked for. They are skipped by their length and padding, an empty one
    // included, and the parse still succeeds with the wanted slot marked as not found.
    Parsed p = parse(hex("0101 000c 2112a442 00112233445566778899aabb"
                         "4000 0003 616263 00"
                         "0021 0000"),
                     {STUN_ATTR_SERVER_TIMESTAMP}, true);
    EXPECT_EQ(p.status, PJ_SUCCESS);
    EXPECT_EQ(p.slots[0].found, 0u);
    EXPECT_TRUE(log_.contains("Received unexpected attribute (4000) 3 bytes, ignored."));
}

TEST_F(StunMsgTest, TruncatedAndLyingLengthsAreRefused)
{
    struct Case
    {
        const char *name;
        bool padded;
        pj_uint16_t want;
        const char *msg;
        pj_status_t status;
    } cases[] = {
        {"no attributes", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0000 2112a442 00112233445566778899aabb", PJ_SUCCESS},
        {"header cut short", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0000 2112a442 00112233445566778899aa", PJ_ETOOSMALL},
        {"length above the bytes", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0010 2112a442 00112233445566778899aabb 0021 0002 0001 0000", PJ_ETOOSMALL},
        {"length below the bytes", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0004 2112a442 00112233445566778899aabb 0021 0002 0001 0000", PJ_ETOOSMALL},
        {"ends inside an attribute header", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 000a 2112a442 00112233445566778899aabb 0021 0002 0001 0000 0021", PJ_ETOOSMALL},
        {"expected value past the end", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0006 2112a442 00112233445566778899aabb 0021 0004 0001", PJ_ETOOSMALL},
        {"unexpected value past the end", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0006 2112a442 00112233445566778899aabb 4000 0040 0001", PJ_ETOOSMALL},
        {"padding missing at the end", true, STUN_ATTR_RELAY_PRIORITY,
         "0103 0006 2112a442 00112233445566778899aabb 0021 0002 0001", PJ_ETOOSMALL},
        {"same bytes unpadded", false, STUN_ATTR_RELAY_PRIORITY,
         "0103 0006 2112a442 00112233445566778899aabb 0021 0002 0001", PJ_SUCCESS},
        {"value longer than the slot", true, STUN_ATTR_SERVER_TIMESTAMP,
         "0103 0004 2112a442 00112233445566778899aabb 4002 0086", PJ_ETOOSMALL},
        {"priority of 3 bytes", false, STUN_ATTR_RELAY_PRIORITY,
         "0103 0007 2112a442 00112233445566778899aabb 0021 0003 000102", PJ_EBUG},
        {"timestamp of 4 bytes", false, STUN_ATTR_SERVER_TIMESTAMP,
         "0103 0008 2112a442 00112233445566778899aabb 4002 0004 00010203", PJ_EBUG},
        {"IPv4 address of IPv6 length", false, STUN_ATTR_XOR_MAPPED_ADDRESS,
         "0103 0018 2112a442 00112233445566778899aabb 0020 0014 0001 0000"
         "00000000 00000000 00000000 00000000", PJ_EBUG},
        {"address without family", false, STUN_ATTR_XOR_MAPPED_ADDRESS,
         "0103 0005 2112a442 00112233445566778899aabb 0020 0001 00", PJ_EBUG},
        {"reflexive payload type 1 short", false, STUN_ATTR_REFLEXIVE_PAYLOAD,
         "0103 0006 2112a442 00112233445566778899aabb 4003 0002 0100", PJ_EBUG},
        {"reflexive timestamp of 4 bytes", false, STUN_ATTR_REFLEXIVE_TIMESTAMP,
         "0103 0008 2112a442 00112233445566778899aabb 4006 0004 00000000", PJ_EBUG},
        {"integrity of 19 bytes", false, STUN_ATTR_MESSAGE_INTEGRITY,
         "0103 0017 2112a442 00112233445566778899aabb 0008 0013"
         "00000000000000000000000000000000000000", PJ_EBUG},
        {"expected but not decodable", false, STUN_ATTR_RELAY_TOKEN,
         "0103 0005 2112a442 00112233445566778899aabb 4000 0001 41", PJ_ENOTFOUND},
    };
    // Three results are told apart. PJ_ETOOSMALL means the lengths do not fit the bytes; the
    // header length has to match exactly, so 16 or 4 is refused over 8 bytes. PJ_EBUG means a
    // wanted value has the wrong size for its type, and PJ_ENOTFOUND that a wanted type has no
    // decoder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases with a misshapen value are parsed unpadded; in padded mode the absent padding
        // could be reported first and hide the status they look for.
        Parsed p = parse(hex(c.msg), {c.want}, c.padded);
        EXPECT_EQ(p.status, c.status);
    }
}

/* The reason text and its terminator share the 133-byte slot: 132 bytes
 * fit, 133 would put the terminator one past the end. */
TEST_F(StunMsgTest, ErrorReasonKeepsItsTerminatorInsideTheSlot)
{
    for (unsigned len : {132u, 133u}) {
        SCOPED_TRACE(len);
        Bytes msg = hex("0113 0000 2112a442 00112233445566778899aabb 0009 0000");
        // The header length covers the 4-byte attribute header and the value: 136 for a value of
        // 132. The attribute starts at byte 20, so its own length sits in bytes 22 and 23.
        msg[2] = (pj_uint8_t)((4 + len) >> 8);
        msg[3] = (pj_uint8_t)(4 + len);
        msg[22] = (pj_uint8_t)(len >> 8);
        msg[23] = (pj_uint8_t)len;
        Bytes value = hex("0000 05 00");
        // The text is filled with x up to the end and carries no terminator, so the parser has to
        // add one.
        value.resize(len, 'x');
        msg.insert(msg.end(), value.begin(), value.end());
        Parsed p = parse(msg, {STUN_ATTR_ERROR_CODE}, false);
        if (len == 132) {
            ASSERT_EQ(p.status, PJ_SUCCESS);
            int code;
            const char *reason;
            ASSERT_EQ(stun_attr_get_error_code(&p.slots[0], &code, &reason), PJ_SUCCESS);
            EXPECT_EQ(code, 500);
            // Of the 132 bytes, 4 hold the code, which leaves 128 of text.
            EXPECT_EQ(std::strlen(reason), 128u);
        } else {
            EXPECT_EQ(p.status, PJ_ETOOSMALL);
            EXPECT_TRUE(log_.contains("Invalid stun atrribute hdr length 133 bytes."));
        }
    }
}

/* --------------------------------------------------------- integrity */

class StunIntegrityTest : public StunMsgTest
{
protected:
    // Builds a small response of 52 bytes: 20 of header, 8 for the padded priority and 24 for the
    // digest attribute.
    Bytes signed_msg(bool order)
    {
        pj_uint8_t buf[64] = {0};
        ko_bytebuf msg, hdr;
        ko_bytebuf_init(&msg, buf, sizeof(buf));
        hdr = msg;
        pj_uint8_t tid[STUN_TID_LEN];
        std::memcpy(tid, kTid, sizeof(tid));
        // The length goes in as 0, because it is not known yet; finish_stun_msg() puts the real
        // one in. The id is written as given here, without the advance that the request builders
        // make.
        EXPECT_EQ(write_stun_msg_hdr(&msg, STUN_MSG_ALLOCATE_RESPONSE, 0, 0, tid, PJ_FALSE),
                  PJ_SUCCESS);
        EXPECT_EQ(add_stun_attr_uint16(&msg, STUN_ATTR_RELAY_PRIORITY, 9, PJ_TRUE), PJ_SUCCESS);
        EXPECT_EQ(finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, kKey, sizeof(kKey), order),
                  PJ_SUCCESS);
        return Bytes(buf, buf + msg.pos);
    }
};

TEST_F(StunIntegrityTest, DigestInBothOrders)
{
    struct Case
    {
        bool order;
        const char *digest;
    } cases[] = {
        /* Order 1: the message is the input, "relaykey" the key. */
        {true, "c7d4a8215b5a2b5a6530393764fa9f5973b2f79b"},
        /* Order 0: the two swapped. */
        {false, "35266ea2aaf6bc01c39a8387417f09720c25152a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.order);
        Bytes m = signed_msg(c.order);
        // The length 0020 is 32: 8 bytes of priority and 24 of digest attribute. The digest
        // attribute itself is therefore counted.
        Bytes want = hex("0103 0020 2112a442 00112233445566778899aabb 0021 0002 0009 0000"
                         "0008 0014");
        Bytes d = hex(c.digest);
        want.insert(want.end(), d.begin(), d.end());
        EXPECT_EQ(m, want);
        EXPECT_TRUE(verify_stun_msg_integrity(m.data(), m.size(), kKey, sizeof(kKey), c.order));
        // Each order has to reject what the other one signed, so both ends must agree on it.
        EXPECT_FALSE(verify_stun_msg_integrity(m.data(), m.size(), kKey, sizeof(kKey), !c.order));
    }
}

TEST_F(StunIntegrityTest, ParserVerifiesWithTheContextKey)
{
    Bytes m = signed_msg(true);
    Parsed ok = parse(m, {STUN_ATTR_RELAY_PRIORITY, STUN_ATTR_MESSAGE_INTEGRITY}, true, kKey,
                      sizeof(kKey));
    ASSERT_EQ(ok.status, PJ_SUCCESS);
    EXPECT_EQ(ok.slots[1].found, 1u);

    /* Any changed byte fails: type, transaction id, attribute, padding,
     * first and last digest byte; a changed length is already a lying one. */
    struct Flip
    {
        size_t pos;
        pj_status_t status;
    } flips[] = {{1, PJ_EINVAL}, {3, PJ_ETOOSMALL}, {8, PJ_EINVAL}, {19, PJ_EINVAL},
                 {25, PJ_EINVAL}, {26, PJ_EINVAL}, {32, PJ_EINVAL}, {51, PJ_EINVAL}};
    // The offsets follow the layout: 8 to 19 is the id, 25 the low byte of the priority, 26 its
    // padding and 32 to 51 the digest. The flip at 3 turns length 32 into 33, which is refused
    // before the digest is looked at. The others give PJ_EINVAL.
    for (const Flip &f : flips) {
        SCOPED_TRACE(f.pos);
        Bytes bad = m;
        bad[f.pos] ^= 0x01;
        Parsed p = parse(bad, {STUN_ATTR_RELAY_PRIORITY, STUN_ATTR_MESSAGE_INTEGRITY}, true,
                         kKey, sizeof(kKey));
        EXPECT_EQ(p.status, f.status);
    }
    // The right key with its last byte cut off is a different key, and the digest must not match.
    Parsed wrong = parse(m, {STUN_ATTR_MESSAGE_INTEGRITY}, true, kKey, sizeof(kKey) - 1);
    EXPECT_EQ(wrong.status, PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Error parsing stun message integrity."));
    /* Without a key the attribute is only checked for its length. */
    Parsed unkeyed = parse(m, {STUN_ATTR_MESSAGE_INTEGRITY}, true);
    EXPECT_EQ(unkeyed.status, PJ_SUCCESS);
}

TEST_F(StunIntegrityTest, VerifyRefusesShortAndMisshapenMessages)
{
    Bytes m = signed_msg(true);
    // A header and a digest attribute take 20 + 24 = 44 bytes, so 43 cannot hold both. The call
    // after this one has a valid message but an empty key, which is refused as well.
    EXPECT_FALSE(verify_stun_msg_integrity(m.data(), 43, kKey, sizeof(kKey), 1));
    EXPECT_FALSE(verify_stun_msg_integrity(m.data(), m.size(), kKey, 0, 1));
    /* The same digest under a header length that does not match the bytes. */
    Bytes longer = m;
    // The message is now 53 bytes long while its header still announces 20 + 32 = 52.
    longer.push_back(0);
    EXPECT_FALSE(verify_stun_msg_integrity(longer.data(), longer.size(), kKey, sizeof(kKey), 1));
    /* A valid digest whose attribute header is not MESSAGE-INTEGRITY. */
    Bytes retyped = m;
    // The digest attribute takes the last 24 bytes, from 28 on. Index 52 - 23 = 29 is the low byte
    // of its type, and the change turns 0008 into 0009.
    retyped[m.size() - 23] = 0x09;
    EXPECT_FALSE(verify_stun_msg_integrity(retyped.data(), retyped.size(), kKey, sizeof(kKey), 1));
}

/* ----------------------------------------------- magic, ids, classifiers */

TEST_F(StunMsgTest, AlternativeMagicSwitchesTheSelectorOnce)
{
    stun_msg_hdr_t h;
    std::memset(&h, 0, sizeof(h));
    // The selector belongs to the caller and moves from 0 to 1 on the first message with the
    // alternative magic. It does not move back: the standard cookie is still accepted afterwards
    // and leaves it at 1, and the change is logged once.
    int sel = 0;
    h.magic = STUN_MAGIC_ALT;
    EXPECT_TRUE(check_stun_magic(&h, &sel));
    EXPECT_EQ(sel, 1);
    EXPECT_EQ(log_.count("Changing over to stun signature magic"), 1u);
    EXPECT_TRUE(check_stun_magic(&h, &sel));
    EXPECT_EQ(log_.count("Changing over to stun signature magic"), 1u);
    h.magic = STUN_MAGIC_COOKIE;
    EXPECT_TRUE(check_stun_magic(&h, &sel));
    EXPECT_EQ(sel, 1);
    h.magic = 0x2112A443;
    EXPECT_FALSE(check_stun_magic(&h, &sel));
    EXPECT_TRUE(log_.contains("Error: Dropping incoming P2P message (wrong magic cookie 0x2112A443)"));

    /* The alternative magic on the wire is "zork" in network order. */
    pj_uint8_t buf[20];
    pj_uint8_t tid[STUN_TID_LEN] = {0};
    ko_bytebuf b;
    ko_bytebuf_init(&b, buf, sizeof(buf));
    // The fourth argument is such a selector; 1 makes the writer use the alternative magic.
    ASSERT_EQ(write_stun_msg_hdr(&b, STUN_MSG_P2P_BINDING_REQUEST, 0, 1, tid, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 8), hex("0001 0000 7a6f726b"));
}

TEST_F(StunMsgTest, TransactionIdCounter)
{
    struct Case
    {
        const char *from, *to;
    } cases[] = {
        {"000000000000000000000000", "000000000000000000000001"},
        {"0000000000000000000000ff", "000000000000000000000100"},
        {"00ffffffffffffffffffffff", "010000000000000000000000"},
        {"ffffffffffffffffffffffff", "000000000000000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        // The output starts with a different value, because the call has two results: it advances
        // the id in place and also copies the new value out.
        Bytes t = hex(c.from), out(STUN_TID_LEN, 0xEE);
        next_stun_tid(t.data(), out.data());
        // The id counts as one 96-bit number with its most significant byte first, so a carry runs
        // from the last byte towards the first, and the highest value goes round to zero.
        EXPECT_EQ(t, hex(c.to));
        EXPECT_EQ(out, hex(c.to));
    }
}

TEST_F(StunMsgTest, NewerTransactionIdWindow)
{
    // A candidate is newer when it lies strictly between ref and ref + 2^32. An equal id is not
    // newer, and neither is one too far ahead.
    struct Case
    {
        const char *ref, *cand;
        bool newer;
    } cases[] = {
        {"000000000000000100000005", "000000000000000100000005", false},
        {"000000000000000100000005", "000000000000000100000004", false},
        {"000000000000000100000005", "000000000000000100000006", true},
        /* ref + 2^32 exactly is out of the window, one below is in. */
        {"000000000000000100000005", "000000000000000200000005", false},
        {"000000000000000100000005", "000000000000000200000004", true},
        /* Near the top the window cannot be formed: anything larger is newer. */
        {"ffffffffffffffff00000000", "ffffffffffffffffffffffff", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " " + c.cand);
        // Both byte vectors are temporaries; they live until the end of this statement, which
        // covers the call that reads them.
        EXPECT_EQ(is_stun_tid_newer(hex(c.ref).data(), hex(c.cand).data()) != 0, c.newer);
    }

    pj_uint8_t list[2][STUN_TID_LEN] = {{0}, {0}};
    // The match sits in the second entry, so a search limited to one entry must not find it.
    list[1][11] = 9;
    pj_uint8_t probe[STUN_TID_LEN] = {0};
    probe[11] = 9;
    EXPECT_TRUE(is_stun_tid_in_list(probe, list, 2));
    EXPECT_FALSE(is_stun_tid_in_list(probe, list, 1));
    // The last byte still matches, but now the first does not: the whole id is compared, not just
    // its end.
    probe[0] = 1;
    EXPECT_FALSE(is_stun_tid_in_list(probe, list, 2));
}

TEST_F(StunMsgTest, ClassifiesReceivedDatagrams)
{
    struct Case
    {
        const char *name;
        Bytes data;
        bool relay, alloc, ping, legacy;
    } cases[] = {
        {"allocate response", hex("0103 0000 2112a442 000000000000000000000000"), true, true,
         false, false},
        {"allocate error", hex("0113 0000 2112a442 000000000000000000000000"), true, true, false,
         false},
        {"ping response", hex("0805 0000 2112a442 000000000000000000000000"), true, false, true,
         false},
        {"alternative magic", hex("0802 0000 7a6f726b 000000000000000000000000"), false, false,
         true, false},
        {"RTP-looking first byte", hex("8103 0000 2112a442 000000000000000000000000"), false,
         false, false, false},
        {"19 bytes", hex("0103 0000 2112a442 0000000000000000000000"), false, false, false,
         false},
        {"legacy OK", Bytes{'O', 'K'}, false, false, false, true},
        {"OK and more", Bytes{'O', 'K', 0}, false, false, false, false},
    };
    // The classifiers differ in strictness. The relay test wants the standard cookie, while the
    // ping test also takes the alternative magic. A first byte of 81 is refused, since RTP packets
    // begin with 80 to bf, and 19 bytes are too few for a header. The legacy reply has to be
    // exactly the two letters.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_relay_stun_msg(c.data.data(), c.data.size()) != 0, c.relay);
        EXPECT_EQ(is_stun_allocate_response(c.data.data(), c.data.size()) != 0, c.alloc);
        EXPECT_EQ(is_stun_ping_response(c.data.data(), c.data.size()) != 0, c.ping);
        EXPECT_EQ(is_legacy_ping_reply(c.data.data(), c.data.size()) != 0, c.legacy);
        // The control test is the union of the three narrower ones. The relay test is not part of
        // it.
        EXPECT_EQ(is_relay_control_msg(c.data.data(), c.data.size()) != 0,
                  c.alloc || c.ping || c.legacy);
    }
}

TEST_F(StunMsgTest, NetworkOrder64)
{
    pj_uint8_t wire[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    pj_uint64_t raw;
    // Copied as raw bytes, so the number in raw depends on the host's byte order. The converted
    // result must not: the first byte on the wire is the most significant one on any host.
    std::memcpy(&raw, wire, 8);
    EXPECT_EQ(stun_ntohll(raw), 0x0102030405060708ull);
}

} // namespace
