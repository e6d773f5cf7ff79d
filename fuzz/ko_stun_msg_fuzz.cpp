/* The relay message parser over hostile datagrams.
 *
 * Input: byte 0 holds the parse switches (bit 0 padded mode, bit 1 verify
 * with the key "relaykey", bit 2 HMAC order), bytes 1..12 the transaction
 * id of the context, the rest the message, copied into a buffer of exactly
 * its size. Whatever parses is written again with the module's writers and
 * must parse to the same record. */
#include <pjmedia/transport/ko_stun_msg.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

// Eight characters without a terminator, so sizeof is the key length.
const pj_uint8_t kKey[] = {'r', 'e', 'l', 'a', 'y', 'k', 'e', 'y'};

// Slot i belongs to kTypes[i] in every slot array here. The order matters: the entry point reads
// message integrity as slot 6, and rebuild writes attributes in this order rather than the order
// received.
const pj_uint16_t kTypes[] = {
    STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_RELAY_PRIORITY,   STUN_ATTR_SERVER_TIMESTAMP,
    STUN_ATTR_ERROR_CODE,         STUN_ATTR_REFLEXIVE_PAYLOAD, STUN_ATTR_REFLEXIVE_TIMESTAMP,
    STUN_ATTR_MESSAGE_INTEGRITY,
};
const unsigned kCount = sizeof(kTypes) / sizeof(kTypes[0]);

// Labels each slot with the type it should collect, then parses what follows the header. A message
// shorter than the header is refused before the attribute parser runs.
pj_status_t parse(const pj_uint8_t *data, size_t size, const stun_parse_ctx_t *ctx,
                  stun_attr_slot_t *slots)
{
    for (unsigned i = 0; i < kCount; ++i) {
        std::memset(&slots[i], 0, sizeof(slots[i]));
        slots[i].type = kTypes[i];
    }
    ko_bytebuf whole, attrs;
    ko_bytebuf_init(&whole, data, size);
    // A copy of the cursor: advancing attrs past the header leaves whole at the first byte, and
    // the parser gets both.
    attrs = whole;
    if (ko_bytebuf_advance(&attrs, STUN_HDR_LEN) != PJ_SUCCESS)
        return PJ_ETOOSMALL;
    return parse_stun_attrs(&attrs, &whole, slots, kCount, ctx);
}

// Big-endian, filled from the last byte back: 0x0102 ends up as six zero bytes, then 1 and 2.
void put64(pj_uint8_t *p, pj_uint64_t v)
{
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = (pj_uint8_t)v;
}

/* The parsed record written out again. */
size_t rebuild(const pj_uint8_t *orig, const stun_parse_ctx_t *ctx,
               const stun_attr_slot_t *slots, pj_uint8_t *out, size_t cap)
{
    ko_bytebuf msg, hdr;
    check(ko_bytebuf_init(&msg, out, cap) == PJ_SUCCESS);
    // Stays at the start of the message while msg moves on with each writer; finish_stun_msg takes
    // both.
    hdr = msg;
    pj_uint8_t tid[STUN_TID_LEN];
    std::memcpy(tid, orig + 8, STUN_TID_LEN);
    pj_uint32_t magic = ((pj_uint32_t)orig[4] << 24) | ((pj_uint32_t)orig[5] << 16) |
                        ((pj_uint32_t)orig[6] << 8) | orig[7];
    check(write_stun_msg_hdr(&msg, (pj_uint16_t)((orig[0] << 8) | orig[1]), 0,
                             magic == STUN_MAGIC_ALT ? 1 : 0, tid, PJ_FALSE) == PJ_SUCCESS);
    // The header writer is only told which of two magic values to use. A message with another
    // value gets its own bytes 4 to 7 copied over the result, and this has to precede
    // finish_stun_msg so that a new digest covers the final header.
    bool cookie_or_alt = magic == STUN_MAGIC_COOKIE || magic == STUN_MAGIC_ALT;
    if (!cookie_or_alt)
        std::memcpy(out + 4, orig + 4, 4);

    // Held back until the loop ends, because the digest has to cover the attributes written before
    // it.
    const stun_attr_slot_t *integrity = nullptr;
    for (unsigned i = 0; i < kCount; ++i) {
        const stun_attr_slot_t *s = &slots[i];
        if (!s->found)
            continue;
        pj_uint8_t v[16];
        pj_status_t st = PJ_SUCCESS;
        switch (s->hdr.type) {
        case STUN_ATTR_XOR_MAPPED_ADDRESS: {
            pj_sockaddr a;
            check(stun_attr_get_xor_address(s, &a) == PJ_SUCCESS);
            // Uses the context's transaction id, not the one in the message header: the two come
            // from different input bytes and may differ, and the second parse decodes with the
            // context's.
            st = add_stun_attr_xor_address(&msg, s->hdr.type, &a, ctx->tid);
            break;
        }
        case STUN_ATTR_SERVER_TIMESTAMP: {
            pj_uint64_t t;
            check(stun_attr_get_u64(s, &t) == PJ_SUCCESS);
            put64(v, t);
            st = add_stun_attr_binary(&msg, s->hdr.type, v, 8, ctx->padded);
            break;
        }
        case STUN_ATTR_REFLEXIVE_PAYLOAD:
            // The length test guards the read of value[0]; an empty payload takes the other branch
            // and is copied as it is. A timestamp payload is rebuilt as its kind byte plus 8 bytes
            // of time, 9 in all.
            if (s->hdr.length >= 1 && s->value[0] == STUN_REFLEXIVE_PAYLOAD_TIMESTAMP) {
                pj_uint64_t t;
                check(stun_attr_get_u64(s, &t) == PJ_SUCCESS);
                v[0] = STUN_REFLEXIVE_PAYLOAD_TIMESTAMP;
                put64(v + 1, t);
                st = add_stun_attr_binary(&msg, s->hdr.type, v, 9, ctx->padded);
            } else {
                st = add_stun_attr_binary(&msg, s->hdr.type, s->value, s->hdr.length,
                                          ctx->padded);
            }
            break;
        case STUN_ATTR_REFLEXIVE_TIMESTAMP: {
            pj_uint32_t ts;
            pj_uint16_t delay;
            check(stun_attr_get_reflexive_timestamp(s, &ts, &delay) == PJ_SUCCESS);
            if (ts != 0) {
                // The writer takes two times and the delay is their difference: a delay of 25 is
                // passed as 1000 and 1025.
                st = add_stun_attr_reflexive_timestamp_at(&msg, ts, 1000, 1000 + delay);
            } else {
                // A zero timestamp bypasses that writer and is laid out by hand: four zero bytes,
                // then the delay high byte first, so 300 becomes 0x01, 0x2C.
                v[0] = v[1] = v[2] = v[3] = 0;
                v[4] = (pj_uint8_t)(delay >> 8);
                v[5] = (pj_uint8_t)delay;
                st = add_stun_attr_binary(&msg, s->hdr.type, v, 6, ctx->padded);
            }
            break;
        }
        case STUN_ATTR_MESSAGE_INTEGRITY:
            integrity = s;
            break;
        default:    /* relay priority, error code: kept as received */
            st = add_stun_attr_binary(&msg, s->hdr.type, s->value, s->hdr.length,
                                      ctx->padded);
            break;
        }
        // One check serves every case; the integrity case writes nothing yet and leaves st at
        // success.
        check(st == PJ_SUCCESS);
    }
    // With a key the digest is computed afresh over the rebuilt message. Without one it cannot be,
    // so the received digest is written back as a plain attribute and finish_stun_msg is told to
    // add none.
    if (integrity && ctx->key_len) {
        check(finish_stun_msg(&msg, &hdr, PJ_TRUE, nullptr, ctx->key, ctx->key_len,
                              ctx->hmac_order) == PJ_SUCCESS);
    } else {
        if (integrity)
            check(add_stun_attr_binary(&msg, STUN_ATTR_MESSAGE_INTEGRITY, integrity->value,
                                       STUN_HMAC_LEN, ctx->padded) == PJ_SUCCESS);
        check(finish_stun_msg(&msg, &hdr, PJ_FALSE, nullptr, nullptr, 0, 0) == PJ_SUCCESS);
    }
    // The cursor began at the start of out, so its position is the length written.
    return msg.pos;
}

// Compares two parses slot by slot, which works because both were labelled from kTypes. Slots
// found in neither are skipped, since their contents mean nothing.
bool same(const stun_attr_slot_t *a, const stun_attr_slot_t *b)
{
    for (unsigned i = 0; i < kCount; ++i) {
        if (a[i].found != b[i].found)
            return false;
        if (!a[i].found)
            continue;
        if (a[i].hdr.type != b[i].hdr.type || a[i].hdr.length != b[i].hdr.length)
            return false;
        size_t n = a[i].hdr.length;
        if (a[i].hdr.type == STUN_ATTR_ERROR_CODE)
            n += 1;     /* the terminator */
        /* A digest is recomputed when a key verified it. */
        if (a[i].hdr.type == STUN_ATTR_MESSAGE_INTEGRITY)
            continue;
        /* The leading byte of an address is not read: the writer puts 0. */
        size_t from = a[i].hdr.type == STUN_ATTR_XOR_MAPPED_ADDRESS ? 1 : 0;
        if (std::memcmp(a[i].value + from, b[i].value + from, n - from) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    // Exactly 13 bytes is accepted and gives an empty message; anything less would put the start
    // of the message past the end of the input.
    if (size < 1 + STUN_TID_LEN)
        return 0;
    stun_parse_ctx_t ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    // A first byte of 6 means unpadded, with the key and with the HMAC order set.
    ctx.padded = (data[0] & 1) != 0;
    ctx.hmac_order = (data[0] & 4) != 0;
    if (data[0] & 2) {
        std::memcpy(ctx.key, kKey, sizeof(kKey));
        ctx.key_len = sizeof(kKey);
    }
    std::memcpy(ctx.tid, data + 1, STUN_TID_LEN);
    std::vector<pj_uint8_t> msg(data + 1 + STUN_TID_LEN, data + size);
    const pj_uint8_t *m = msg.empty() ? nullptr : msg.data();

    (void)is_relay_control_msg(m, msg.size());
    (void)is_relay_stun_msg(m, msg.size());
    (void)verify_stun_msg_integrity(m, msg.size(), kKey, sizeof(kKey), ctx.hmac_order);

    stun_attr_slot_t first[kCount];
    // Most checks apply only to messages the parser accepts; a refusal is a normal end.
    if (parse(m, msg.size(), &ctx, first) != PJ_SUCCESS)
        return 0;
    // A digest accepted during the parse must also pass the stand-alone verifier, with the same
    // key and order.
    if (first[6].found && ctx.key_len)
        check(verify_stun_msg_integrity(m, msg.size(), ctx.key, ctx.key_len, ctx.hmac_order));

    pj_uint8_t out[2048];
    size_t len = rebuild(m, &ctx, first, out, sizeof(out));
    // Copied to its exact length, so the second parse cannot read into the unused rest of out
    // unnoticed by a memory checker.
    std::vector<pj_uint8_t> again(out, out + len);
    stun_attr_slot_t second[kCount];
    // The context must be the same one: its id decodes the address again and its key verifies the
    // new digest.
    check(parse(again.data(), again.size(), &ctx, second) == PJ_SUCCESS);
    check(same(first, second));
    return 0;
}
