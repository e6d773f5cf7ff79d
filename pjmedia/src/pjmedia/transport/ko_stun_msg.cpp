/* STUN-shaped relay and peer-to-peer messages. */
#include <pjmedia/transport/ko_stun_msg.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/rand.h>
#include <pj/string.h>
#include <pjlib-util/hmac_sha1.h>

#include <cstdio>
#include <cstring>

namespace {

const char *const kSender = "ko_stun_msg.cc";

/* 70008: a known attribute with a value length of the wrong size. */
const pj_status_t kBadLength = PJ_EBUG;

/* A message length field is 16 bits. */
const pj_size_t kMaxMsgLen = STUN_HDR_LEN + 0xFFFFu;

// The magic cookie in wire order. Address bytes are also in network order in memory, so the two
// can be XORed byte by byte on a host of either endianness.
const pj_uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

// Builds the value from two big-endian halves, the first being the high one, so the result is in
// host order whatever the CPU and p needs no alignment.
pj_uint64_t get64(const pj_uint8_t *p)
{
    return ((pj_uint64_t)ko_be_get32(p) << 32) | ko_be_get32(p + 4);
}

/* The cursor's answer for n bytes that do not fit. */
pj_status_t room(const ko_bytebuf *buf, pj_size_t n)
{
    pj_size_t left = ko_bytebuf_remaining(buf);
    if (left >= n)
        return PJ_SUCCESS;
    return left == 0 ? PJ_EEOF : PJ_ETOOSMALL;
}

pj_size_t pad_of(pj_size_t len)
{
    // The outer modulo turns 4 into 0 for lengths already aligned: 5 gives 3, 8 gives 0 and not 4.
    return (4 - len % 4) % 4;
}

/* Padding after a value: 0x4006 always reaches a multiple of 4, 0x4023 is
 * never padded, the rest only in padded mode. */
pj_size_t attr_pad(pj_uint16_t type, pj_size_t len, pj_bool_t padded)
{
    if (type == STUN_ATTR_REFLEXIVE_TIMESTAMP)
        return pad_of(len);
    if (type == STUN_ATTR_STREAM_SUB_V2)
        return 0;
    return padded ? pad_of(len) : 0;
}

/* Mask bytes 4..15 of the IPv6 X-Address: each 4-byte group of the
 * transaction id reversed. */
void ipv6_mask(const pj_uint8_t tid[STUN_TID_LEN], pj_uint8_t mask[16])
{
    std::memcpy(mask, kCookieBytes, 4);
    for (int g = 0; g < 3; ++g)
        for (int i = 0; i < 4; ++i)
            mask[4 + g * 4 + i] = tid[g * 4 + 3 - i];
}

// Computes HMAC-SHA1 in one of two argument orders. With order set, msg is the data and key is the
// HMAC key; otherwise the roles are swapped and the message acts as the key. Sender and receiver
// must use the same order or the digests differ.
void hmac(const pj_uint8_t *msg, pj_size_t msg_len, const pj_uint8_t *key,
          unsigned key_len, pj_bool_t order, pj_uint8_t digest[STUN_HMAC_LEN])
{
    static const pj_uint8_t kNone = 0;
    // An absent key becomes a pointer to a dummy byte, so pj_hmac_sha1 gets a valid pointer. The
    // writer lets a null key through only with key_len 0, so the byte itself doesn't enter the
    // hash.
    if (!key)
        key = &kNone;
    if (order)
        pj_hmac_sha1(msg, (unsigned)msg_len, key, key_len, digest);
    else
        pj_hmac_sha1(key, key_len, msg, (unsigned)msg_len, digest);
}

/* Equal in time independent of where the first difference lies. */
bool digest_equal(const pj_uint8_t *a, const pj_uint8_t *b)
{
    // Every differing bit is collected and tested after the loop, so there is no early exit.
    // volatile keeps the compiler from turning the accumulation into one.
    volatile pj_uint8_t diff = 0;
    for (int i = 0; i < STUN_HMAC_LEN; ++i)
        diff = (pj_uint8_t)(diff | (a[i] ^ b[i]));
    return diff == 0;
}

/* The header cursor's first byte and the message length up to msg. */
pj_status_t message_span(const ko_bytebuf *msg, const ko_bytebuf *hdr,
                         pj_uint8_t **start, pj_size_t *len)
{
    if (!msg || !hdr || !msg->data || hdr->data != msg->data || hdr->pos > msg->pos ||
        msg->pos > msg->size)
        return PJ_EINVAL;
    *start = hdr->data + hdr->pos;
    *len = msg->pos - hdr->pos;
    return PJ_SUCCESS;
}

// A failed clock read gives 0. Seconds are widened before the multiplication, because seconds
// since the epoch times 1000 do not fit in 32 bits.
pj_uint64_t wall_clock_ms()
{
    pj_time_val tv;
    if (pj_gettimeofday(&tv) != PJ_SUCCESS)
        return 0;
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

// Must pass before a subscription is serialized: the stack arrays in the v1 and v2 writers are
// sized for exactly these maximum counts.
pj_status_t check_subscription(const stream_subscription_t *s)
{
    if (s->ssrc_count > STUN_SUB_MAX_SSRCS || s->pid_count > STUN_SUB_MAX_PIDS)
        return PJ_EINVAL;
    return PJ_SUCCESS;
}

} // namespace

/* ---------------------------------------------------------------- writers */

PJ_DEF(pj_status_t) write_stun_msg_hdr(ko_bytebuf *buf, pj_uint16_t type,
                                       pj_uint16_t length, int magic_sel,
                                       pj_uint8_t tid[STUN_TID_LEN], pj_bool_t advance)
{
    if (!buf || !tid)
        return PJ_EINVAL;
    // Room is checked before the id moves on, so a header that doesn't fit does not use up a
    // transaction id.
    pj_status_t status = room(buf, STUN_HDR_LEN);
    if (status != PJ_SUCCESS)
        return status;
    if (advance)
        next_stun_tid(tid, nullptr);
    pj_uint8_t h[STUN_HDR_LEN];
    ko_be_put16(h, type);
    ko_be_put16(h + 2, length);
    ko_be_put32(h + 4, magic_sel == STUN_MAGIC_SEL_ALT ? STUN_MAGIC_ALT : STUN_MAGIC_COOKIE);
    std::memcpy(h + 8, tid, STUN_TID_LEN);
    return ko_bytebuf_write(buf, h, sizeof(h));
}

// Writes type, length, value and padding as one unit. The length field holds the unpadded size: 5
// bytes in padded mode give a length of 5 but take 4 + 5 + 3 = 12 bytes. A null value with a
// non-zero len writes that many zeros, which the ping builder uses for its filler attribute.
PJ_DEF(pj_status_t) add_stun_attr_binary(ko_bytebuf *buf, pj_uint16_t type,
                                         const void *value, pj_size_t len,
                                         pj_bool_t padded)
{
    if (!buf)
        return PJ_EINVAL;
    if (len > 0xFFFFu)
        return PJ_ETOOBIG;
    pj_size_t pad = attr_pad(type, len, padded);
    // Header, value and padding are checked together, so the writes below go straight into the
    // buffer and the cursor moves once at the end. On failure the position is unchanged.
    pj_status_t status = room(buf, STUN_ATTR_HDR_LEN + len + pad);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to write binary data attr payload (%p, %d)", value,
                   status));
        return status;
    }
    pj_uint8_t *p = ko_bytebuf_cur(buf);
    ko_be_put16(p, type);
    ko_be_put16(p + 2, (pj_uint16_t)len);
    /* Zeroed rather than skipped: the buffer need not come zeroed. */
    if (value && len)
        std::memcpy(p + STUN_ATTR_HDR_LEN, value, len);
    else if (len)
        std::memset(p + STUN_ATTR_HDR_LEN, 0, len);
    if (pad)
        std::memset(p + STUN_ATTR_HDR_LEN + len, 0, pad);
    return ko_bytebuf_advance(buf, STUN_ATTR_HDR_LEN + len + pad);
}

// Takes 6 bytes, or 8 in padded mode, where two zero bytes follow the value. The length field
// stays 2 in both cases.
PJ_DEF(pj_status_t) add_stun_attr_uint16(ko_bytebuf *buf, pj_uint16_t type,
                                         pj_uint16_t value, pj_bool_t padded)
{
    if (!buf)
        return PJ_EINVAL;
    pj_size_t total = STUN_ATTR_HDR_LEN + 2 + (padded ? 2 : 0);
    pj_status_t status = room(buf, total);
    if (status != PJ_SUCCESS) {
        // Checks again without the padding, just to log which part did not fit. With 6 or 7 bytes
        // left in padded mode the value fits and the padding is reported.
        if (room(buf, STUN_ATTR_HDR_LEN + 2) != PJ_SUCCESS)
            PJ_LOG(2, (kSender, "add_stun_attr_uint16 failed to write attr value (%d)",
                       status));
        else
            PJ_LOG(2, (kSender, "add_stun_attr_uint16 failed to write padding (%d)",
                       status));
        return status;
    }
    pj_uint8_t a[8] = {0};
    ko_be_put16(a, type);
    ko_be_put16(a + 2, 2);
    ko_be_put16(a + 4, value);
    return ko_bytebuf_write(buf, a, total);
}

// Encodes an address as a zero byte, family (1 for IPv4, 2 for IPv6), masked port and masked IP.
// The attribute takes 12 bytes for IPv4 and 24 for IPv6, sizes build_stun_ping_payload_msg counts
// on. No padding is needed, as both are multiples of 4. tid must be the id in this message's own
// header, since the IPv6 mask depends on it.
PJ_DEF(pj_status_t) add_stun_attr_xor_address(ko_bytebuf *buf, pj_uint16_t type,
                                              const pj_sockaddr *addr,
                                              const pj_uint8_t tid[STUN_TID_LEN])
{
    if (!buf || !addr || !tid)
        return PJ_EINVAL;
    pj_uint8_t a[STUN_ATTR_HDR_LEN + 20] = {0};
    pj_size_t vlen;
    pj_uint16_t port;
    if (addr->addr.sa_family == pj_AF_INET()) {
        vlen = 8;
        port = pj_ntohs(addr->ipv4.sin_port);
        a[5] = 1;
        const pj_uint8_t *ip = (const pj_uint8_t *)&addr->ipv4.sin_addr;
        for (int i = 0; i < 4; ++i)
            a[8 + i] = ip[i] ^ kCookieBytes[i];
    } else if (addr->addr.sa_family == pj_AF_INET6()) {
        vlen = 20;
        port = pj_ntohs(addr->ipv6.sin6_port);
        a[5] = 2;
        pj_uint8_t mask[16];
        ipv6_mask(tid, mask);
        const pj_uint8_t *ip = (const pj_uint8_t *)&addr->ipv6.sin6_addr;
        for (int i = 0; i < 16; ++i)
            a[8 + i] = ip[i] ^ mask[i];
    } else {
        return PJ_EINVAL;
    }
    // Unlike the other writers, lack of space is reported as PJ_EINVAL here, the same status as
    // for an unsupported address family.
    if (ko_bytebuf_remaining(buf) < STUN_ATTR_HDR_LEN + vlen)
        return PJ_EINVAL;
    ko_be_put16(a, type);
    ko_be_put16(a + 2, (pj_uint16_t)vlen);
    // The port is XORed with the upper half of the cookie. Port 5000 is 0x1388 and goes out as
    // 0x329A.
    ko_be_put16(a + 6, (pj_uint16_t)(port ^ 0x2112));
    return ko_bytebuf_write(buf, a, STUN_ATTR_HDR_LEN + vlen);
}

// Writes a 6-byte value, a 32-bit timestamp and a 16-bit delay, plus two zero bytes of padding, 12
// bytes in all. The time is a parameter, so the result depends on the arguments alone;
// add_stun_attr_reflexive_timestamp passes in the wall clock.
PJ_DEF(pj_status_t) add_stun_attr_reflexive_timestamp_at(ko_bytebuf *buf,
                                                         pj_uint32_t echoed_ts,
                                                         pj_uint64_t rx_ms,
                                                         pj_uint64_t now_ms)
{
    if (!buf)
        return PJ_EINVAL;
    pj_uint8_t a[STUN_ATTR_HDR_LEN + 8] = {0};
    ko_be_put16(a, STUN_ATTR_REFLEXIVE_TIMESTAMP);
    ko_be_put16(a + 2, 6);
    // Zero means there is nothing to echo: the low 32 bits of the local time go out with a delay
    // of 0. Otherwise the peer's timestamp is returned unchanged, with the time that passed since
    // it was received.
    if (echoed_ts == 0) {
        ko_be_put32(a + 4, (pj_uint32_t)now_ms);
    } else {
        // Received at 1000 and sent at 1050 gives a delay of 50. A clock that has stepped back
        // gives 0 rather than a huge unsigned difference.
        pj_uint64_t delay = now_ms > rx_ms ? now_ms - rx_ms : 0;
        ko_be_put32(a + 4, echoed_ts);
        ko_be_put16(a + 8, (pj_uint16_t)delay);
    }
    pj_status_t status = room(buf, sizeof(a));
    if (status != PJ_SUCCESS)
        return status;
    return ko_bytebuf_write(buf, a, sizeof(a));
}

PJ_DEF(pj_status_t) add_stun_attr_reflexive_timestamp(ko_bytebuf *buf,
                                                      pj_uint32_t echoed_ts,
                                                      pj_uint64_t rx_ms)
{
    return add_stun_attr_reflexive_timestamp_at(buf, echoed_ts, rx_ms, wall_clock_ms());
}

// Appends a 24-byte integrity attribute whose digest covers everything from the header up to the
// current position, not the attribute itself. The header's length field is part of that data, so
// it must already count these 24 bytes; finish_stun_msg sets it just before calling. A null key is
// accepted when key_len is 0.
PJ_DEF(pj_status_t) add_stun_attr_message_integrity_s(ko_bytebuf *msg,
                                                      const ko_bytebuf *hdr,
                                                      const pj_uint8_t *key,
                                                      unsigned key_len,
                                                      pj_bool_t hmac_order)
{
    pj_uint8_t *start;
    pj_size_t len;
    pj_status_t status = message_span(msg, hdr, &start, &len);
    if (status == PJ_SUCCESS && (!key && key_len))
        status = PJ_EINVAL;
    if (status == PJ_SUCCESS)
        status = room(msg, STUN_INTEGRITY_ATTR_LEN);
    // Without this bound the finished message could be longer than its 16-bit length field can
    // express.
    if (status == PJ_SUCCESS && len + STUN_INTEGRITY_ATTR_LEN > kMaxMsgLen)
        status = PJ_ETOOBIG;
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "add_stun_attr_message_integrity_s failed with status %d",
                   status));
        return status;
    }
    pj_uint8_t a[STUN_INTEGRITY_ATTR_LEN];
    ko_be_put16(a, STUN_ATTR_MESSAGE_INTEGRITY);
    ko_be_put16(a + 2, STUN_HMAC_LEN);
    hmac(start, len, key, key_len, hmac_order, a + STUN_ATTR_HDR_LEN);
    return ko_bytebuf_write(msg, a, sizeof(a));
}

// The last step of building a message: nothing may be appended afterwards, as the length and the
// digest would no longer match. Without integrity it patches the length field and ignores relayed,
// key and order. With integrity it may add the relayed address, then sets the final length and
// then signs. On failure the message may be partly extended, so the builders below give up on it.
PJ_DEF(pj_status_t) finish_stun_msg(ko_bytebuf *msg, const ko_bytebuf *hdr,
                                    pj_bool_t with_integrity, const pj_sockaddr *relayed,
                                    const pj_uint8_t *key, unsigned key_len,
                                    pj_bool_t hmac_order)
{
    pj_uint8_t *start;
    pj_size_t len;
    if (message_span(msg, hdr, &start, &len) != PJ_SUCCESS ||
        ko_bytebuf_remaining(hdr) < STUN_HDR_LEN)
        return PJ_EINVAL;
    if (len < STUN_HDR_LEN)
        return PJ_ETOOSMALL;
    if (!with_integrity) {
        if (len > kMaxMsgLen)
            return PJ_ETOOBIG;
        ko_be_put16(start + 2, (pj_uint16_t)(len - STUN_HDR_LEN));
        return PJ_SUCCESS;
    }
    pj_status_t status;
    if (relayed) {
        // start + 8 is the transaction id already in the header, so the address mask matches what
        // a receiver will read there.
        status = add_stun_attr_xor_address(msg, STUN_ATTR_XOR_RELAYED_ADDRESS, relayed,
                                           start + 8);
        if (status != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "failed to add xor-relayed-address."));
            return status;
        }
        // The address has moved the cursor, so the span is measured again before the limit check
        // and the length calculation.
        len = msg->pos - hdr->pos;
    }
    if (len + STUN_INTEGRITY_ATTR_LEN > kMaxMsgLen) {
        PJ_LOG(2, (kSender, "failed to add message-integrity."));
        return PJ_ETOOBIG;
    }
    // Must precede the digest, which covers this field. A 48-byte message so far gets 48 - 20 + 24
    // = 52, the length once the integrity attribute is in place.
    ko_be_put16(start + 2, (pj_uint16_t)(len - STUN_HDR_LEN + STUN_INTEGRITY_ATTR_LEN));
    status = add_stun_attr_message_integrity_s(msg, hdr, key, key_len, hmac_order);
    if (status != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "failed to add message-integrity."));
    return status;
}

// Writes one attribute per subscription: a 16-bit SSRC count, the 32-bit SSRCs, then the 16-bit
// payload ids. The ids have no count of their own; their number follows from the attribute length.
// An empty set writes nothing and succeeds. If one fails, the subscriptions before it stay in the
// buffer.
PJ_DEF(pj_status_t) add_stun_attr_stream_subscriptions_v2(
    ko_bytebuf *buf, const stream_subscription_set_t *set)
{
    if (!buf || !set || set->count > STUN_SUB_MAX_SUBS)
        return PJ_EINVAL;
    for (unsigned i = 0; i < set->count; ++i) {
        const stream_subscription_t *s = &set->subs[i];
        if (check_subscription(s) != PJ_SUCCESS)
            return PJ_EINVAL;
        pj_uint8_t v[2 + 4 * STUN_SUB_MAX_SSRCS + 2 * STUN_SUB_MAX_PIDS];
        pj_size_t n = 0;
        ko_be_put16(v, s->ssrc_count);
        n += 2;
        for (unsigned k = 0; k < s->ssrc_count; ++k, n += 4)
            ko_be_put32(v + n, s->ssrcs[k]);
        for (unsigned k = 0; k < s->pid_count; ++k, n += 2)
            ko_be_put16(v + n, s->pids[k]);
        // This type is never padded, so the next attribute may start off a 4-byte boundary: one
        // SSRC and no ids make a 6-byte value and a 10-byte attribute.
        pj_status_t status = add_stun_attr_binary(buf, STUN_ATTR_STREAM_SUB_V2, v, n,
                                                  PJ_FALSE);
        if (status != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "failed to write sscr (%d)", status));
            return status;
        }
    }
    return PJ_SUCCESS;
}

// The text form of the same data: a one-byte SSRC count, binary SSRCs, each payload id as a length
// byte plus decimal digits, and a closing zero byte. One SSRC with ids 5 and 120 takes 1 + 4 + 2 +
// 4 + 1 = 12 bytes.
PJ_DEF(pj_status_t) add_stun_attr_stream_subscriptions_v1(
    ko_bytebuf *buf, const stream_subscription_set_t *set, pj_bool_t padded)
{
    if (!buf || !set || set->count > STUN_SUB_MAX_SUBS)
        return PJ_EINVAL;
    for (unsigned i = 0; i < set->count; ++i) {
        const stream_subscription_t *s = &set->subs[i];
        if (check_subscription(s) != PJ_SUCCESS)
            return PJ_EINVAL;
        /* Count, SSRCs, per id a length byte and up to 5 digits, the end. */
        pj_uint8_t v[1 + 4 * STUN_SUB_MAX_SSRCS + 6 * STUN_SUB_MAX_PIDS + 1];
        pj_size_t n = 0;
        v[n++] = s->ssrc_count;
        for (unsigned k = 0; k < s->ssrc_count; ++k, n += 4)
            ko_be_put32(v + n, s->ssrcs[k]);
        for (unsigned k = 0; k < s->pid_count; ++k) {
            char text[8];
            int tl = std::snprintf(text, sizeof(text), "%d", (int)s->pids[k]);
            // Five digits is what v reserves per id, besides the length byte. A longer text would
            // break that size calculation, so it is refused before the copy.
            if (tl <= 0 || tl > 5) {
                PJ_LOG(2, (kSender, "failed to write pid (%d)", PJ_EINVAL));
                return PJ_EINVAL;
            }
            v[n++] = (pj_uint8_t)tl;
            std::memcpy(v + n, text, (size_t)tl);
            n += (pj_size_t)tl;
        }
        v[n++] = 0;
        pj_size_t pad = padded ? pad_of(n) : 0;
        // add_stun_attr_binary checks the room too; doing it here first lets the log tell a
        // missing value from missing padding.
        pj_status_t status = room(buf, STUN_ATTR_HDR_LEN + n + pad);
        if (status != PJ_SUCCESS) {
            if (room(buf, STUN_ATTR_HDR_LEN + n) != PJ_SUCCESS)
                PJ_LOG(2, (kSender, "failed to write sscr (%d)", status));
            else
                PJ_LOG(2, (kSender, "failed to add padding length %zu bytes.", (size_t)pad));
            return status;
        }
        status = add_stun_attr_binary(buf, STUN_ATTR_STREAM_SUB_V1, v, n, padded);
        if (status != PJ_SUCCESS)
            return status;
    }
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------------- parsing */

PJ_DEF(pj_status_t) read_stun_msg_hdr(ko_bytebuf *buf, stun_msg_hdr_t *hdr)
{
    if (!buf || !hdr)
        return PJ_EINVAL;
    pj_uint8_t h[STUN_HDR_LEN];
    pj_status_t status = ko_bytebuf_read(buf, h, sizeof(h));
    if (status != PJ_SUCCESS)
        return status;
    hdr->type = ko_be_get16(h);
    hdr->length = ko_be_get16(h + 2);
    hdr->magic = ko_be_get32(h + 4);
    std::memcpy(hdr->tid, h + 8, STUN_TID_LEN);
    return PJ_SUCCESS;
}

// Takes a whole message from its header on, recomputes the digest over everything but the last 24
// bytes and compares. Unlike the writer it requires a non-empty key; a missing key gives false.
// hmac_order must match the sender's.
PJ_DEF(pj_bool_t) verify_stun_msg_integrity(const pj_uint8_t *msg, pj_size_t len,
                                            const pj_uint8_t *key, unsigned key_len,
                                            pj_bool_t hmac_order)
{
    if (!msg || !key || key_len == 0 || len < STUN_MIN_INTEGRITY_MSG || len > kMaxMsgLen)
        return PJ_FALSE;
    /* The length field must describe these bytes, and the last 24 bytes
     * must be an integrity attribute, not any 24 bytes that happen to hash. */
    if (ko_be_get16(msg + 2) != len - STUN_HDR_LEN)
        return PJ_FALSE;
    const pj_uint8_t *attr = msg + len - STUN_INTEGRITY_ATTR_LEN;
    if (ko_be_get16(attr) != STUN_ATTR_MESSAGE_INTEGRITY || ko_be_get16(attr + 2) != STUN_HMAC_LEN)
        return PJ_FALSE;
    pj_uint8_t digest[STUN_HMAC_LEN];
    // The length field is hashed as received, already counting the integrity attribute, just as
    // finish_stun_msg had it when signing.
    hmac(msg, len - STUN_INTEGRITY_ATTR_LEN, key, key_len, hmac_order, digest);
    return digest_equal(digest, attr + STUN_ATTR_HDR_LEN) ? PJ_TRUE : PJ_FALSE;
}

namespace {

// Checks the value of one attribute and converts it in place, so that slot->value afterwards holds
// multi-byte numbers in host order, except for an IPv6 address, which stays in network order. The
// stun_attr_get_ functions rely on this layout. memcpy is used throughout because the fields need
// not be aligned for their types.
pj_status_t decode_value(stun_attr_slot_t *slot, const ko_bytebuf *msg,
                         const stun_parse_ctx_t *ctx)
{
    pj_uint8_t *v = slot->value;
    pj_uint16_t len = slot->hdr.length;
    switch (slot->hdr.type) {
    case STUN_ATTR_MESSAGE_INTEGRITY:
        if (len != STUN_HMAC_LEN)
            return kBadLength;
        // The digest is checked over the entire message behind msg, not against the copy in the
        // slot. With key_len 0 just the attribute's length is checked.
        if (ctx->key_len &&
            !verify_stun_msg_integrity(ko_bytebuf_cur(msg), ko_bytebuf_remaining(msg),
                                       ctx->key, ctx->key_len, ctx->hmac_order)) {
            PJ_LOG(2, (kSender, "Error parsing stun message integrity."));
            return PJ_EINVAL;
        }
        return PJ_SUCCESS;
    case STUN_ATTR_ERROR_CODE:
        v[len] = 0;     /* len <= STUN_ATTR_VALUE_MAX - 1, checked by the caller */
        return PJ_SUCCESS;
    case STUN_ATTR_XOR_MAPPED_ADDRESS: {
        // The len < 2 test comes first, as v[1] is otherwise left over from an earlier use of the
        // slot. Family and length must agree: 1 with 8 bytes or 2 with 20.
        if (len < 2 || !((v[1] == 1 && len == 8) || (v[1] == 2 && len == 20)))
            return kBadLength;
        pj_uint16_t port = (pj_uint16_t)(ko_be_get16(v + 2) ^ 0x2112);
        std::memcpy(v + 2, &port, 2);
        if (v[1] == 1) {
            pj_uint32_t ip = ko_be_get32(v + 4) ^ STUN_MAGIC_COOKIE;
            std::memcpy(v + 4, &ip, 4);
        } else {
            pj_uint8_t mask[16];
            ipv6_mask(ctx->tid, mask);
            for (int i = 0; i < 16; ++i)
                v[4 + i] ^= mask[i];
        }
        return PJ_SUCCESS;
    }
    case STUN_ATTR_RELAY_PRIORITY:
        return len == 2 ? PJ_SUCCESS : kBadLength;
    case STUN_ATTR_SERVER_TIMESTAMP: {
        if (len != 8)
            return kBadLength;
        pj_uint64_t t = get64(v);
        std::memcpy(v, &t, 8);
        return PJ_SUCCESS;
    }
    case STUN_ATTR_REFLEXIVE_PAYLOAD:
        // Just the timestamp type is decoded: one type byte and eight bytes of time. Another type,
        // or an empty value, is logged and accepted undecoded, and stun_attr_get_u64 later refuses
        // it.
        if (len >= 1 && v[0] == STUN_REFLEXIVE_PAYLOAD_TIMESTAMP) {
            if (len != 9)
                return kBadLength;
            pj_uint64_t t = get64(v + 1);
            std::memcpy(v + 1, &t, 8);
        } else {
            PJ_LOG(4, (kSender, "Unsupported reflexive payload type"));
        }
        return PJ_SUCCESS;
    case STUN_ATTR_REFLEXIVE_TIMESTAMP: {
        if (len != 6)
            return kBadLength;
        pj_uint32_t ts = ko_be_get32(v);
        pj_uint16_t delay = ko_be_get16(v + 4);
        std::memcpy(v, &ts, 4);
        std::memcpy(v + 4, &delay, 2);
        return PJ_SUCCESS;
    }
    // Reached when the caller has listed a type in its slots that has no decoder here. That ends
    // the whole parse with PJ_ENOTFOUND, whereas an attribute without a slot is skipped.
    default:
        PJ_LOG(2, (kSender, "Unsupported attribute type (%04x)", slot->hdr.type));
        return PJ_ENOTFOUND;
    }
}

} // namespace

// Walks the attributes and fills the slot whose type matches. The caller sets each slot's type,
// places attrs just past the header and msg at the header itself. Success means the walk reached
// the end, not that all slots were filled, so found must be checked per slot. The first bad
// attribute stops the walk, and slots filled before it keep found set.
PJ_DEF(pj_status_t) parse_stun_attrs(ko_bytebuf *attrs, const ko_bytebuf *msg,
                                     stun_attr_slot_t *slots, unsigned count,
                                     const stun_parse_ctx_t *ctx)
{
    if (!attrs || !msg || !ctx || (count && !slots) || ctx->key_len > STUN_KEY_MAX)
        return PJ_EINVAL;
    /* The length field against the bytes really there, both ways: a longer
     * claim would walk past the datagram, a shorter one leaves bytes that
     * the integrity check would cover but the walk would not. */
    pj_size_t msg_len = ko_bytebuf_remaining(msg);
    const pj_uint8_t *m = ko_bytebuf_cur(msg);
    if (msg_len < STUN_HDR_LEN || !m) {
        PJ_LOG(2, (kSender, "stun message of %zu bytes is shorter than its header",
                   (size_t)msg_len));
        return PJ_ETOOSMALL;
    }
    // A 100-byte datagram must claim 80, and attrs must have exactly those 80 bytes left. This
    // also catches an attrs cursor that doesn't stand right behind the header.
    pj_size_t claimed = ko_be_get16(m + 2);
    if (claimed != msg_len - STUN_HDR_LEN ||
        ko_bytebuf_remaining(attrs) != claimed) {
        PJ_LOG(2, (kSender, "stun message length %zu does not match %zu bytes received",
                   (size_t)claimed, (size_t)(msg_len - STUN_HDR_LEN)));
        return PJ_ETOOSMALL;
    }
    // Done after the length checks, so the found marks are left untouched when one of those fails.
    for (unsigned i = 0; i < count; ++i)
        slots[i].found = 0;

    for (;;) {
        pj_uint8_t h[STUN_ATTR_HDR_LEN];
        pj_status_t status = ko_bytebuf_read(attrs, h, sizeof(h));
        // PJ_EEOF at an attribute boundary is the normal end of the walk. One to three stray bytes
        // can't form a header and end it with an error instead.
        if (status == PJ_EEOF)
            return PJ_SUCCESS;
        if (status != PJ_SUCCESS)
            return status;
        pj_uint16_t type = ko_be_get16(h);
        pj_uint16_t len = ko_be_get16(h + 2);

        stun_attr_slot_t *slot = nullptr;
        // The first slot with this type wins, so listing a type twice leaves the second slot
        // unfilled.
        for (unsigned i = 0; i < count && !slot; ++i)
            if (slots[i].type == type)
                slot = &slots[i];

        // An attribute nobody asked for is stepped over, but its length must still fit in the
        // message.
        if (!slot) {
            status = ko_bytebuf_advance(attrs, len);
            if (status != PJ_SUCCESS) {
                PJ_LOG(2, (kSender, "Error reading unexpected attribute (%04x) %u bytes.",
                           type, (unsigned)len));
                return status;
            }
            PJ_LOG(4, (kSender, "Received unexpected attribute (%04x) %u bytes, ignored.",
                       type, (unsigned)len));
        } else {
            PJ_LOG(4, (kSender, "Found expected attr type = %04x", type));
            slot->hdr.type = type;
            slot->hdr.length = len;
            // Cleared again because a repeated attribute overwrites its slot: the last one counts,
            // and if it proves bad the slot does not keep the mark of the earlier one.
            slot->found = 0;
            /* The error reason gets a terminator inside the same buffer. */
            pj_size_t cap = type == STUN_ATTR_ERROR_CODE ? STUN_ATTR_VALUE_MAX - 1
                                                         : STUN_ATTR_VALUE_MAX;
            if (len > cap) {
                PJ_LOG(2, (kSender, "Invalid stun atrribute hdr length %u bytes.",
                           (unsigned)len));
                return PJ_ETOOSMALL;
            }
            if (len) {
                status = ko_bytebuf_read(attrs, slot->value, len);
                if (status != PJ_SUCCESS) {
                    PJ_LOG(2, (kSender, "Error reading stun attribute (%04x), %u bytes.",
                               type, (unsigned)len));
                    /* Truncated data is too small, also right at the end. */
                    return PJ_ETOOSMALL;
                }
            }
            // Runs before the padding is skipped. found is set only once the value is decoded, so
            // the getters never see raw data from this walk.
            status = decode_value(slot, msg, ctx);
            if (status != PJ_SUCCESS)
                return status;
            slot->found = 1;
        }

        // Applies to skipped attributes as well, and to the last one: in padded mode a message
        // that ends without its final padding is an error.
        pj_size_t pad = attr_pad(type, len, ctx->padded);
        if (pad) {
            status = ko_bytebuf_advance(attrs, pad);
            if (status != PJ_SUCCESS) {
                PJ_LOG(2, (kSender, "Error reading stun attribute padding %zu bytes (%d)",
                           (size_t)pad, status));
                return status;
            }
        }
    }
}

// Accepts either of two magics. Seeing the alternative switches the caller's selector from the
// cookie to the alternative, and nothing here switches it back. The selector is the value
// write_stun_msg_hdr takes as magic_sel, so replies can follow the peer's choice. A null magic_sel
// skips the switch but not the check.
PJ_DEF(pj_bool_t) check_stun_magic(const stun_msg_hdr_t *hdr, int *magic_sel)
{
    if (!hdr)
        return PJ_FALSE;
    if (hdr->magic == STUN_MAGIC_COOKIE)
        return PJ_TRUE;
    if (hdr->magic == STUN_MAGIC_ALT) {
        if (magic_sel && *magic_sel == STUN_MAGIC_SEL_COOKIE) {
            *magic_sel = STUN_MAGIC_SEL_ALT;
            PJ_LOG(4, (kSender, "stun_sig: Changing over to stun signature magic in "
                                "handle_incoming_peer_msg"));
        }
        return PJ_TRUE;
    }
    PJ_LOG(2, (kSender, "Error: Dropping incoming P2P message (wrong magic cookie 0x%X)",
               hdr->magic));
    return PJ_FALSE;
}

// Needs a slot decoded by parse_stun_attrs. The port and an IPv4 address are in host order there
// and go back to network order for the sockaddr; IPv6 bytes are copied as they are. addr is
// cleared first, so fields not set here are zero.
PJ_DEF(pj_status_t) stun_attr_get_xor_address(const stun_attr_slot_t *slot,
                                              pj_sockaddr *addr)
{
    if (!slot || !addr || !slot->found || slot->hdr.type != STUN_ATTR_XOR_MAPPED_ADDRESS)
        return PJ_EINVAL;
    pj_uint16_t port;
    std::memcpy(&port, slot->value + 2, 2);
    std::memset(addr, 0, sizeof(*addr));
    if (slot->value[1] == 1 && slot->hdr.length == 8) {
        pj_uint32_t ip;
        std::memcpy(&ip, slot->value + 4, 4);
        addr->ipv4.sin_family = (pj_uint16_t)pj_AF_INET();
        addr->ipv4.sin_port = pj_htons(port);
        addr->ipv4.sin_addr.s_addr = pj_htonl(ip);
        return PJ_SUCCESS;
    }
    if (slot->value[1] == 2 && slot->hdr.length == 20) {
        addr->ipv6.sin6_family = (pj_uint16_t)pj_AF_INET6();
        addr->ipv6.sin6_port = pj_htons(port);
        std::memcpy(&addr->ipv6.sin6_addr, slot->value + 4, 16);
        return PJ_SUCCESS;
    }
    return PJ_EINVAL;
}

// The class is in the low three bits of byte 2 and the number in byte 3: 4 and 1 give 401. The
// reason points into the slot, so it lives no longer than the slot and changes when the slot is
// parsed into again. With a length of 4 it is an empty string, thanks to the terminator added
// while decoding.
PJ_DEF(pj_status_t) stun_attr_get_error_code(const stun_attr_slot_t *slot, int *code,
                                             const char **reason)
{
    if (!slot || !code || !slot->found || slot->hdr.type != STUN_ATTR_ERROR_CODE ||
        slot->hdr.length < 4)
        return PJ_EINVAL;
    *code = (slot->value[2] & 7) * 100 + slot->value[3];
    if (reason)
        *reason = (const char *)slot->value + 4;
    return PJ_SUCCESS;
}

// Serves both attributes that carry a 64-bit time. In the reflexive payload the number follows the
// type byte, hence the offset of 1. The value is already in host order, so it must not be swapped
// again with stun_ntohll.
PJ_DEF(pj_status_t) stun_attr_get_u64(const stun_attr_slot_t *slot, pj_uint64_t *value)
{
    if (!slot || !value || !slot->found)
        return PJ_EINVAL;
    if (slot->hdr.type == STUN_ATTR_SERVER_TIMESTAMP) {
        std::memcpy(value, slot->value, 8);
        return PJ_SUCCESS;
    }
    if (slot->hdr.type == STUN_ATTR_REFLEXIVE_PAYLOAD && slot->hdr.length == 9 &&
        slot->value[0] == STUN_REFLEXIVE_PAYLOAD_TIMESTAMP) {
        std::memcpy(value, slot->value + 1, 8);
        return PJ_SUCCESS;
    }
    return PJ_EINVAL;
}

// Both results are in host order. The length needs no check here, since decoding sets found for
// this type only when the value has 6 bytes.
PJ_DEF(pj_status_t) stun_attr_get_reflexive_timestamp(const stun_attr_slot_t *slot,
                                                      pj_uint32_t *ts, pj_uint16_t *delay)
{
    if (!slot || !ts || !delay || !slot->found ||
        slot->hdr.type != STUN_ATTR_REFLEXIVE_TIMESTAMP)
        return PJ_EINVAL;
    std::memcpy(ts, slot->value, 4);
    std::memcpy(delay, slot->value + 4, 2);
    return PJ_SUCCESS;
}

/* -------------------------------------------------------- transaction ids */

PJ_DEF(void) init_stun_tid(pj_uint8_t tid[STUN_TID_LEN])
{
    if (!tid)
        return;
    pj_uint32_t w[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = (pj_uint32_t)pj_rand();
        ko_be_put32(tid + 4 * i, w[i]);
    }
    /* Keeps the first increments far from wrapping the 96-bit counter. */
    if (w[0] == 0xFFFFFFFFu && w[1] == 0xFFFFFFFFu)
        tid[0] = 0xFE;
}

// Treats the id as a 96-bit big-endian number and adds one in place; out gets a copy of the new
// value. Big-endian storage is what lets is_stun_tid_newer compare ids with memcmp.
PJ_DEF(void) next_stun_tid(pj_uint8_t tid[STUN_TID_LEN], pj_uint8_t *out)
{
    if (!tid)
        return;
    (void)increment_be_counter(tid, STUN_TID_LEN);  /* a wrap is harmless here */
    if (out)
        std::memcpy(out, tid, STUN_TID_LEN);
}

// True when cand lies strictly between ref and ref + 2^32. The upper bound keeps an unrelated
// random id from passing as newer just because it is larger. With ref ending in 00000001 00000005,
// an end of 00000001 00000006 is newer, while 00000002 00000005 equals the limit and is not.
PJ_DEF(pj_bool_t) is_stun_tid_newer(const pj_uint8_t ref[STUN_TID_LEN],
                                    const pj_uint8_t cand[STUN_TID_LEN])
{
    if (!ref || !cand || std::memcmp(cand, ref, STUN_TID_LEN) <= 0)
        return PJ_FALSE;
    pj_uint8_t limit[STUN_TID_LEN];
    std::memcpy(limit, ref, STUN_TID_LEN);
    /* ref + 2^32: the top 8 bytes as a counter. */
    if (increment_be_counter(limit, 8) != PJ_SUCCESS)
        return PJ_TRUE;
    return std::memcmp(cand, limit, STUN_TID_LEN) < 0 ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_bool_t) is_stun_tid_in_list(const pj_uint8_t tid[STUN_TID_LEN],
                                      const pj_uint8_t (*list)[STUN_TID_LEN],
                                      unsigned count)
{
    if (!tid || !list)
        return PJ_FALSE;
    for (unsigned i = 0; i < count; ++i)
        if (std::memcmp(tid, list[i], STUN_TID_LEN) == 0)
            return PJ_TRUE;
    return PJ_FALSE;
}

// Reads the bytes of v as a big-endian number: a swap on little-endian hosts and no change on
// big-endian ones. Applying it twice gives v back, so it also converts from host to network order.
PJ_DEF(pj_uint64_t) stun_ntohll(pj_uint64_t v)
{
    pj_uint8_t b[8];
    std::memcpy(b, &v, 8);
    return get64(b);
}

/* ---------------------------------------------------- received datagrams */

PJ_DEF(pj_bool_t) is_relay_stun_msg(const void *data, pj_size_t len)
{
    const pj_uint8_t *p = (const pj_uint8_t *)data;
    return p && len >= STUN_HDR_LEN && (p[0] & 0xC0) == 0 &&
           ko_be_get32(p + 4) == STUN_MAGIC_COOKIE;
}

// Looks at the type field alone, once a full header is present; success and error replies both
// count. The magic and the attributes are left to the other checks.
PJ_DEF(pj_bool_t) is_stun_allocate_response(const void *data, pj_size_t len)
{
    const pj_uint8_t *p = (const pj_uint8_t *)data;
    if (!p || len < STUN_HDR_LEN)
        return PJ_FALSE;
    pj_uint16_t t = ko_be_get16(p);
    return t == STUN_MSG_ALLOCATE_RESPONSE || t == STUN_MSG_ALLOCATE_ERROR;
}

PJ_DEF(pj_bool_t) is_stun_ping_response(const void *data, pj_size_t len)
{
    const pj_uint8_t *p = (const pj_uint8_t *)data;
    if (!p || len < STUN_HDR_LEN)
        return PJ_FALSE;
    pj_uint16_t t = ko_be_get16(p);
    return t == STUN_MSG_PING_RESPONSE || t == STUN_MSG_PING_PAYLOAD_RESPONSE;
}

// The reply is exactly the two letters with no terminator, so a longer datagram starting with them
// does not match.
PJ_DEF(pj_bool_t) is_legacy_ping_reply(const void *data, pj_size_t len)
{
    return data && len == 2 && std::memcmp(data, "OK", 2) == 0;
}

PJ_DEF(pj_bool_t) is_relay_control_msg(const void *data, pj_size_t len)
{
    return is_stun_allocate_response(data, len) || is_stun_ping_response(data, len) ||
           is_legacy_ping_reply(data, len);
}

/* ------------------------------------------------------- built messages */

PJ_DEF(pj_ssize_t) build_stun_alloc_msg(pj_uint8_t *out, pj_size_t size, pj_uint16_t type,
                                        pj_uint8_t tid[STUN_TID_LEN],
                                        const pj_uint8_t *token, pj_size_t token_len,
                                        const stream_subscription_set_t *subs,
                                        pj_bool_t sub_v2, pj_bool_t padded,
                                        const pj_sockaddr *relay, const pj_uint8_t *key,
                                        unsigned key_len)
{
    if (!out || !tid || (token_len && !token) || token_len > STUN_RELAY_TOKEN_MAX ||
        (key_len && !key))
        return -1;
    ko_bytebuf msg, hdr;
    if (ko_bytebuf_init(&msg, out, size) != PJ_SUCCESS)
        return -1;
    // hdr is a copy of the cursor before anything is written. It keeps marking the start of the
    // message while msg moves on, and finish_stun_msg needs both.
    hdr = msg;
    if (write_stun_msg_hdr(&msg, type, 0, STUN_MAGIC_SEL_COOKIE, tid, PJ_TRUE) != PJ_SUCCESS)
        return -1;
    // The token attribute is written even when token_len is 0, then with an empty value.
    if (add_stun_attr_binary(&msg, STUN_ATTR_RELAY_TOKEN, token, token_len, padded) !=
        PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to add relay token."));
        return -1;
    }
    if (type == STUN_MSG_ALLOCATE_REQUEST && subs && subs->count > 0) {
        pj_status_t status = sub_v2 ? add_stun_attr_stream_subscriptions_v2(&msg, subs)
                                    : add_stun_attr_stream_subscriptions_v1(&msg, subs,
                                                                            padded);
        if (status != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "failed to add stream subscription."));
            return -1;
        }
    }
    pj_bool_t integrity = key_len > 0;
    if (finish_stun_msg(&msg, &hdr, integrity, integrity ? relay : nullptr, key, key_len,
                        PJ_TRUE) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to update stun msg length and integrity for "
                            "alloc/dealloc request."));
        return -1;
    }
    return (pj_ssize_t)msg.pos;
}

PJ_DEF(pj_ssize_t) build_stun_ping_msg(pj_uint8_t *out, pj_size_t size,
                                       pj_uint8_t tid[STUN_TID_LEN])
{
    if (!out || !tid)
        return -1;
    // The buffer must be larger than the header; exactly 20 bytes is refused too. The check
    // precedes the increment, so a refused ping leaves tid as it was.
    if (size <= STUN_HDR_LEN) {
        PJ_LOG(4, (kSender, "unable to build ping message of size %zu, exceeding buffer "
                            "space of %zu", (size_t)STUN_HDR_LEN, (size_t)size));
        return -1;
    }
    /* The header alone, written in place: pings go out every interval to
     * every relay in use, and the room is already known. */
    next_stun_tid(tid, nullptr);
    ko_be_put16(out, STUN_MSG_PING_REQUEST);
    ko_be_put16(out + 2, 0);
    ko_be_put32(out + 4, STUN_MAGIC_COOKIE);
    std::memcpy(out + 8, tid, STUN_TID_LEN);
    return STUN_HDR_LEN;
}

// Builds a ping with optional timestamp, RTP packet, requested response size and filler. An RTP
// packet or a response size makes it a payload request; a timestamp alone keeps it a plain ping,
// which is not signed even if a key is given. A signed message needs dest, which goes in as the
// relayed address. Returns the size or -1.
PJ_DEF(pj_ssize_t) build_stun_ping_payload_msg(pj_uint8_t *out, pj_size_t size,
                                               pj_uint8_t tid[STUN_TID_LEN],
                                               const stun_ping_payload_t *payload,
                                               pj_bool_t padded, const pj_sockaddr *dest,
                                               const pj_uint8_t *key, unsigned key_len)
{
    if (!out || !tid || !payload || (payload->rtp_len && !payload->rtp) || (key_len && !key))
        return -1;
    pj_uint16_t type = (payload->resp_size || payload->rtp_len)
                           ? (pj_uint16_t)STUN_MSG_PING_PAYLOAD_REQUEST
                           : (pj_uint16_t)STUN_MSG_PING_REQUEST;
    bool integrity = type == STUN_MSG_PING_PAYLOAD_REQUEST && key_len > 0;
    if (integrity && !dest)
        return -1;
    ko_bytebuf msg, hdr;
    if (ko_bytebuf_init(&msg, out, size) != PJ_SUCCESS)
        return -1;
    hdr = msg;
    if (write_stun_msg_hdr(&msg, type, 0, STUN_MAGIC_SEL_COOKIE, tid, PJ_TRUE) != PJ_SUCCESS)
        return -1;
    if (payload->sender_ts) {
        pj_uint8_t v[9];
        // One type byte, then the 64-bit time as two big-endian halves, the layout decode_value
        // expects.
        v[0] = STUN_REFLEXIVE_PAYLOAD_TIMESTAMP;
        ko_be_put32(v + 1, (pj_uint32_t)(*payload->sender_ts >> 32));
        ko_be_put32(v + 5, (pj_uint32_t)*payload->sender_ts);
        if (add_stun_attr_binary(&msg, STUN_ATTR_REFLEXIVE_PAYLOAD, v, sizeof(v), padded) !=
            PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "failed to add reflexive payload for ping request."));
            return -1;
        }
    }
    if (payload->rtp_len &&
        add_stun_attr_binary(&msg, STUN_ATTR_RTP_PACKET, payload->rtp, payload->rtp_len,
                             padded) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to add rtp packet for ping request."));
        return -1;
    }
    if (payload->resp_size &&
        add_stun_attr_uint16(&msg, STUN_ATTR_RESPONSE_SIZE, payload->resp_size, padded) !=
            PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to add resp payload size for ping request."));
        return -1;
    }
    if (payload->target_size) {
        /* The relayed address and the integrity still to come count. */
        pj_size_t l = msg.pos;
        // What finish_stun_msg will append: 24 bytes of integrity plus 12 for an IPv4 address or
        // 24 for IPv6.
        if (integrity)
            l += dest->addr.sa_family == pj_AF_INET6() ? 48 : 36;
        // At position 60 with a signed IPv4 message and a target of 200, l is 96 and the filler
        // value 200 - 96 - 4 = 100 bytes, so the total is 60 + 104 + 36 = 200. In padded mode the
        // value is rounded up, and the result may exceed the target by up to 3 bytes. A message
        // already at or within 4 bytes of the target gets no filler.
        if (l + STUN_ATTR_HDR_LEN < payload->target_size &&
            add_stun_attr_binary(&msg, STUN_ATTR_PADDING, nullptr,
                                 payload->target_size - l - STUN_ATTR_HDR_LEN,
                                 padded) != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "failed to add padding attr for ping request."));
            return -1;
        }
    }
    if (finish_stun_msg(&msg, &hdr, integrity, integrity ? dest : nullptr, key, key_len,
                        PJ_TRUE) != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "failed to update stun msg length and integrity for ping "
                            "request."));
        return -1;
    }
    return (pj_ssize_t)msg.pos;
}
