/* The transport-wide feedback body: building from arrivals, the chunk
 * encoding, and parsing a received body. */
#include <pjmedia/rtcp/transport_feedback_packet.h>

#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

#define THIS_FILE "transport_feedback_packet.cpp"

namespace {

const unsigned kMaxRunLength = 8191;
const unsigned kOneBitCapacity = 14;
const unsigned kTwoBitCapacity = 7;
const pj_int64_t kMaxStatusCount = 65535;

/* One status chunk covering symbols [i, i + *used). Long runs go into a
 * run-length chunk; the rest into one-bit vectors unless a large delta is
 * among the symbols a one-bit vector would take. */
pj_uint16_t next_chunk(const std::vector<pj_uint8_t> &sym, size_t i, size_t *used)
{
    const size_t n = sym.size() - i;
    const pj_uint8_t s = sym[i];
    size_t run = 1;
    while (run < n && run < kMaxRunLength && sym[i + run] == s)
        ++run;
    const size_t vec_cap = s == TF_SYMBOL_LARGE_DELTA ? kTwoBitCapacity : kOneBitCapacity;
    if (run > vec_cap || run == n) {
        *used = run;
        return (pj_uint16_t)((s << 13) | run);
    }
    const size_t look = n < kOneBitCapacity ? n : kOneBitCapacity;
    bool large = false;
    for (size_t k = 0; k < look; ++k)
        large = large || sym[i + k] == TF_SYMBOL_LARGE_DELTA;
    pj_uint16_t chunk;
    if (large) {
        chunk = 0xC000;
        *used = n < kTwoBitCapacity ? n : kTwoBitCapacity;
        for (size_t k = 0; k < *used; ++k)
            chunk = (pj_uint16_t)(chunk | (sym[i + k] << (2 * (kTwoBitCapacity - 1 - k))));
    } else {
        chunk = 0x8000;
        *used = look;
        for (size_t k = 0; k < *used; ++k)
            chunk = (pj_uint16_t)(chunk | ((sym[i + k] & 1) << (kOneBitCapacity - 1 - k)));
    }
    return chunk;
}

size_t chunk_count(const std::vector<pj_uint8_t> &sym)
{
    size_t count = 0;
    for (size_t i = 0, used = 0; i < sym.size(); i += used) {
        next_chunk(sym, i, &used);
        ++count;
    }
    return count;
}

/* The symbol, not the value, says how wide a delta is: a parsed body may
 * carry a small value as a large delta. */
size_t delta_bytes(const transport_feedback_packet *pkt)
{
    size_t bytes = 0;
    for (pj_uint8_t s : pkt->symbols)
        bytes += s == TF_SYMBOL_SMALL_DELTA ? 1 : s == TF_SYMBOL_LARGE_DELTA ? 2 : 0;
    return bytes;
}

/* Rounds to the nearest tick, halves away from zero. */
pj_int64_t to_ticks(pj_int64_t us)
{
    if (us >= 0)
        return (us + TF_PACKET_TICK_US / 2) / TF_PACKET_TICK_US;
    return -((-us + TF_PACKET_TICK_US / 2) / TF_PACKET_TICK_US);
}

void append_symbols(std::vector<pj_uint8_t> &sym, pj_uint8_t s, size_t count)
{
    sym.insert(sym.end(), count, s);
}

} // namespace

PJ_DEF(pj_status_t) tf_packet_init(transport_feedback_packet *pkt)
{
    if (!pkt)
        return PJ_EINVAL;
    pkt->sender_ssrc = 0;
    pkt->media_ssrc = 0;
    pkt->base_seq = 0;
    pkt->ref_time = 0;
    pkt->fb_count = 0;
    pkt->has_base = PJ_FALSE;
    pkt->last_seq = -1;
    pkt->running_us = 0;
    pkt->symbols.clear();
    pkt->deltas.clear();
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tf_packet_set_ssrcs(transport_feedback_packet *pkt, pj_uint32_t sender_ssrc,
                                        pj_uint32_t media_ssrc)
{
    if (!pkt)
        return PJ_EINVAL;
    pkt->sender_ssrc = sender_ssrc;
    pkt->media_ssrc = media_ssrc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tf_packet_set_base(transport_feedback_packet *pkt, pj_uint16_t seq,
                                       pj_int64_t arrival_us)
{
    if (!pkt)
        return PJ_EINVAL;
    pkt->base_seq = seq;
    /* Floor division, so that the base never lies after the arrival. */
    pj_int64_t ref = arrival_us / TF_PACKET_REF_TIME_US;
    if (arrival_us < 0 && arrival_us % TF_PACKET_REF_TIME_US)
        --ref;
    pkt->ref_time = (pj_int32_t)(ref & 0xFFFFFF);
    pkt->running_us = ref * TF_PACKET_REF_TIME_US;
    pkt->has_base = PJ_TRUE;
    pkt->last_seq = -1;
    pkt->symbols.clear();
    pkt->deltas.clear();
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) tf_packet_add_received(transport_feedback_packet *pkt, pj_uint16_t seq,
                                         pj_int64_t arrival_us)
{
    if (!pkt || !pkt->has_base)
        return PJ_FALSE;
    pj_int64_t unwrapped;
    if (pkt->last_seq < 0) {
        if (seq != pkt->base_seq)
            return PJ_FALSE;
        unwrapped = pkt->base_seq;
    } else {
        unwrapped = pkt->last_seq + (pj_int16_t)(pj_uint16_t)(seq - (pj_uint16_t)pkt->last_seq);
        if (unwrapped <= pkt->last_seq)
            return PJ_FALSE;
    }

    /* Wrapping subtraction: no overflow on extreme arrivals; anything far
     * outside the tick range is refused before rounding. */
    const pj_int64_t diff = (pj_int64_t)((pj_uint64_t)arrival_us - (pj_uint64_t)pkt->running_us);
    const pj_int64_t ticks = (diff > 16000000 || diff < -16000000) ? 1 << 20 : to_ticks(diff);
    if (ticks < -32768 || ticks > 32767) {
        PJ_LOG(2, (THIS_FILE, "Delta value too large ( >= 2^16 ticks )"));
        return PJ_FALSE;
    }
    const pj_int64_t first = pkt->last_seq < 0 ? pkt->base_seq : pkt->last_seq + 1;
    const pj_int64_t missing = unwrapped - first;
    if ((pj_int64_t)pkt->symbols.size() + missing + 1 > kMaxStatusCount) {
        PJ_LOG(2, (THIS_FILE, "Packet status count too large ( >= 2^16 )"));
        return PJ_FALSE;
    }
    const pj_uint8_t s = (ticks >= 0 && ticks < 256) ? TF_SYMBOL_SMALL_DELTA : TF_SYMBOL_LARGE_DELTA;
    /* Worst case growth: a two-bit chunk per 7 statuses, 2 delta bytes. */
    const pj_size_t worst = TF_PACKET_HDR_LEN + 2 * ((pkt->symbols.size() + missing + 1) / 7 + 1) +
                            2 * (pkt->deltas.size() + 1) + 3;
    if (worst > TF_PACKET_MAX_LEN)
        return PJ_FALSE;

    append_symbols(pkt->symbols, TF_SYMBOL_NOT_RECEIVED, (size_t)missing);
    pkt->symbols.push_back(s);
    pkt->deltas.push_back((pj_int16_t)ticks);
    pkt->running_us += ticks * TF_PACKET_TICK_US;
    pkt->last_seq = unwrapped;
    return PJ_TRUE;
}

PJ_DEF(pj_size_t) tf_packet_body_size(const transport_feedback_packet *pkt)
{
    if (!pkt || pkt->symbols.empty())
        return 0;
    pj_size_t len = TF_PACKET_HDR_LEN + 2 * chunk_count(pkt->symbols) + delta_bytes(pkt);
    return (len + 3) & ~(pj_size_t)3;
}

PJ_DEF(pj_bool_t) tf_packet_write_body(const transport_feedback_packet *pkt, pj_uint8_t *buf,
                                       pj_size_t *pos, pj_size_t room)
{
    if (!pkt || !buf || !pos)
        return PJ_FALSE;
    const pj_size_t size = tf_packet_body_size(pkt);
    if (size == 0 || *pos > room || room - *pos < size)
        return PJ_FALSE;
    pj_uint8_t *p = buf + *pos;
    memset(p, 0, size);
    ko_be_put32(p, pkt->sender_ssrc);
    ko_be_put32(p + 4, pkt->media_ssrc);
    ko_be_put16(p + 8, pkt->base_seq);
    ko_be_put16(p + 10, (pj_uint16_t)pkt->symbols.size());
    p[12] = (pj_uint8_t)(pkt->ref_time >> 16);
    p[13] = (pj_uint8_t)(pkt->ref_time >> 8);
    p[14] = (pj_uint8_t)pkt->ref_time;
    p[15] = pkt->fb_count;
    pj_uint8_t *w = p + TF_PACKET_HDR_LEN;
    for (size_t i = 0, used = 0; i < pkt->symbols.size(); i += used) {
        ko_be_put16(w, next_chunk(pkt->symbols, i, &used));
        w += 2;
    }
    size_t d = 0;
    for (pj_uint8_t s : pkt->symbols) {
        if (s == TF_SYMBOL_NOT_RECEIVED || d >= pkt->deltas.size())
            continue;
        if (s == TF_SYMBOL_SMALL_DELTA) {
            *w++ = (pj_uint8_t)pkt->deltas[d++];
        } else {
            ko_be_put16(w, (pj_uint16_t)pkt->deltas[d++]);
            w += 2;
        }
    }
    *pos += size;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) tf_packet_write(const transport_feedback_packet *pkt, pj_uint8_t *buf,
                                  pj_size_t *pos, pj_size_t room)
{
    if (!pkt || !buf || !pos)
        return PJ_FALSE;
    const pj_size_t size = tf_packet_body_size(pkt);
    if (size == 0 || *pos > room || room - *pos < size + 4)
        return PJ_FALSE;
    pj_uint8_t *p = buf + *pos;
    p[0] = (pj_uint8_t)(0x80 | TF_PACKET_FMT);
    p[1] = PJMEDIA_RTCP_RTPFB;
    ko_be_put16(p + 2, (pj_uint16_t)((size + 4) / 4 - 1));
    pj_size_t body_pos = *pos + 4;
    if (!tf_packet_write_body(pkt, buf, &body_pos, room))
        return PJ_FALSE;
    *pos = body_pos;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) tf_packet_parse(transport_feedback_packet *pkt, const pj_uint8_t *body,
                                  pj_size_t len)
{
    if (!pkt || (!body && len))
        return PJ_FALSE;
    tf_packet_init(pkt);
    if (len < TF_PACKET_MIN_LEN) {
        PJ_LOG(2, (THIS_FILE, "Buffer too small (%u bytes) to fit a FeedbackPacket. Minimum size = %u",
                   (unsigned)len, (unsigned)TF_PACKET_MIN_LEN));
        return PJ_FALSE;
    }
    pkt->sender_ssrc = ko_be_get32(body);
    pkt->media_ssrc = ko_be_get32(body + 4);
    pkt->base_seq = ko_be_get16(body + 8);
    const pj_uint32_t count = ko_be_get16(body + 10);
    pj_int32_t ref = (pj_int32_t)(((pj_uint32_t)body[12] << 16) | ((pj_uint32_t)body[13] << 8) | body[14]);
    if (ref & 0x800000)
        ref -= 0x1000000;
    pkt->ref_time = ref;
    pkt->fb_count = body[15];
    if (count == 0) {
        PJ_LOG(2, (THIS_FILE, "Empty feedback messages not allowed."));
        return PJ_FALSE;
    }

    pj_size_t off = TF_PACKET_HDR_LEN;
    pkt->symbols.reserve(count);
    while (pkt->symbols.size() < count) {
        if (len - off < 2) {
            PJ_LOG(2, (THIS_FILE, "Buffer overflow while parsing packet."));
            return PJ_FALSE;
        }
        const pj_uint16_t chunk = ko_be_get16(body + off);
        off += 2;
        const size_t left = count - pkt->symbols.size();
        if (!(chunk & 0x8000)) {
            pj_uint8_t s = (pj_uint8_t)((chunk >> 13) & 3);
            if (s == 3)
                s = TF_SYMBOL_NOT_RECEIVED;
            const size_t run = chunk & 0x1FFF;
            if (run > left) {
                PJ_LOG(2, (THIS_FILE, "Header/body mismatch. RLE block of size %u but only %u left to read.",
                           (unsigned)run, (unsigned)left));
                return PJ_FALSE;
            }
            append_symbols(pkt->symbols, s, run);
        } else if (!(chunk & 0x4000)) {
            const size_t n = left < kOneBitCapacity ? left : kOneBitCapacity;
            for (size_t k = 0; k < n; ++k)
                pkt->symbols.push_back((pj_uint8_t)((chunk >> (kOneBitCapacity - 1 - k)) & 1));
        } else {
            const size_t n = left < kTwoBitCapacity ? left : kTwoBitCapacity;
            for (size_t k = 0; k < n; ++k) {
                pj_uint8_t s = (pj_uint8_t)((chunk >> (2 * (kTwoBitCapacity - 1 - k))) & 3);
                pkt->symbols.push_back(s == 3 ? (pj_uint8_t)TF_SYMBOL_NOT_RECEIVED : s);
            }
        }
    }

    for (pj_uint8_t s : pkt->symbols) {
        if (s == TF_SYMBOL_SMALL_DELTA) {
            if (len - off < 1) {
                PJ_LOG(2, (THIS_FILE, "Buffer overflow while parsing packet."));
                return PJ_FALSE;
            }
            pkt->deltas.push_back(body[off]);
            off += 1;
        } else if (s == TF_SYMBOL_LARGE_DELTA) {
            if (len - off < 2) {
                PJ_LOG(2, (THIS_FILE, "Buffer overflow while parsing packet."));
                return PJ_FALSE;
            }
            pkt->deltas.push_back((pj_int16_t)ko_be_get16(body + off));
            off += 2;
        }
    }
    pkt->has_base = PJ_TRUE;
    return PJ_TRUE;
}

PJ_DEF(pj_uint16_t) tf_packet_get_base_seq(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->base_seq : 0;
}

PJ_DEF(pj_int64_t) tf_packet_get_base_time_us(const transport_feedback_packet *pkt)
{
    return pkt ? (pj_int64_t)pkt->ref_time * TF_PACKET_REF_TIME_US : 0;
}

PJ_DEF(pj_uint32_t) tf_packet_get_status_count(const transport_feedback_packet *pkt)
{
    return pkt ? (pj_uint32_t)pkt->symbols.size() : 0;
}

PJ_DEF(const pj_uint8_t *) tf_packet_get_symbols(const transport_feedback_packet *pkt)
{
    return pkt && !pkt->symbols.empty() ? pkt->symbols.data() : nullptr;
}

PJ_DEF(pj_uint32_t) tf_packet_get_delta_count(const transport_feedback_packet *pkt)
{
    return pkt ? (pj_uint32_t)pkt->deltas.size() : 0;
}

PJ_DEF(const pj_int16_t *) tf_packet_get_deltas(const transport_feedback_packet *pkt)
{
    return pkt && !pkt->deltas.empty() ? pkt->deltas.data() : nullptr;
}

PJ_DEF(pj_uint32_t) tf_packet_get_media_ssrc(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->media_ssrc : 0;
}

PJ_DEF(pj_uint32_t) tf_packet_get_sender_ssrc(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->sender_ssrc : 0;
}
