/* The transport-wide feedback body: building from arrivals into the
 * owner's storage, the chunk encoding, and reading a received body in
 * place. */
#include <pjmedia/rtcp/transport_feedback_packet.h>

#include <pjmedia/rtcp/rtcp_hdr.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

// Encodes packet arrivals as a transport-wide feedback body and decodes such bodies. A writer
// calls tf_packet_init, then tf_packet_set_base, then tf_packet_add_received in rising sequence
// order, and finally one of the write functions. The packet holds one symbol per status but a
// delta just for received packets, both in arrays the caller lends. Sizing and writing share
// next_chunk, so they agree on the layout. For decoding, tf_packet_reader_open checks the whole
// body before tf_packet_reader_next walks it without further bounds checks; tf_packet_parse copies
// that walk into a packet.
#define THIS_FILE "transport_feedback_packet.cpp"

namespace {

// The largest value of a 13-bit run length.
const unsigned kMaxRunLength = 8191;
// Two tag bits of the 16-bit chunk leave 14, enough for 14 one-bit or 7 two-bit statuses.
const unsigned kOneBitCapacity = 14;
const unsigned kTwoBitCapacity = 7;
// The body's count field has 16 bits.
const pj_int64_t kMaxStatusCount = 65535;

/* One status chunk covering symbols [i, i + *used). Long runs go into a
 * run-length chunk; the rest into one-bit vectors unless a large delta is
 * among the symbols a one-bit vector would take. */
pj_uint16_t next_chunk(const pj_uint8_t *sym, size_t count, size_t i, size_t *used)
{
    const size_t n = count - i;
    const pj_uint8_t s = sym[i];
    size_t run = 1;
    while (run < n && run < kMaxRunLength && sym[i + run] == s)
        ++run;
    // A run chunk pays off once the run is longer than a vector could hold, or when it finishes
    // the list. Large deltas need two bits, so their vector holds 7.
    const size_t vec_cap = s == TF_SYMBOL_LARGE_DELTA ? kTwoBitCapacity : kOneBitCapacity;
    if (run > vec_cap || run == n) {
        *used = run;
        // The symbol sits above the 13-bit length: 20 small deltas give 0x2014.
        return (pj_uint16_t)((s << 13) | run);
    }
    const size_t look = n < kOneBitCapacity ? n : kOneBitCapacity;
    bool large = false;
    for (size_t k = 0; k < look; ++k)
        large = large || sym[i + k] == TF_SYMBOL_LARGE_DELTA;
    pj_uint16_t chunk;
    if (large) {
        // The first status takes the highest bits: symbols 1, 2, 0, 1, 0, 0, 1 give 0xD841.
        chunk = 0xC000;
        *used = n < kTwoBitCapacity ? n : kTwoBitCapacity;
        for (size_t k = 0; k < *used; ++k)
            chunk = (pj_uint16_t)(chunk | (sym[i + k] << (2 * (kTwoBitCapacity - 1 - k))));
    } else {
        // One-bit vectors also fill from the top: 1, 0, 1 at the end of the list gives 0xA800. The
        // unused low bits are ignored on reading, because the status count ends the vector.
        chunk = 0x8000;
        *used = look;
        for (size_t k = 0; k < *used; ++k)
            chunk = (pj_uint16_t)(chunk | ((sym[i + k] & 1) << (kOneBitCapacity - 1 - k)));
    }
    return chunk;
}

// Runs the encoder and discards its chunks. A chunk covers at least one status, so the loop moves
// on.
size_t chunk_count(const transport_feedback_packet *pkt)
{
    size_t count = 0;
    for (size_t i = 0, used = 0; i < pkt->status_count; i += used) {
        next_chunk(pkt->symbols, pkt->status_count, i, &used);
        ++count;
    }
    return count;
}

/* The symbol, not the value, says how wide a delta is: a parsed body may
 * carry a small value as a large delta. */
size_t delta_width(pj_uint8_t s)
{
    return s == TF_SYMBOL_SMALL_DELTA ? 1 : s == TF_SYMBOL_LARGE_DELTA ? 2 : 0;
}

size_t delta_bytes(const transport_feedback_packet *pkt)
{
    size_t bytes = 0;
    for (pj_uint32_t i = 0; i < pkt->status_count; ++i)
        bytes += delta_width(pkt->symbols[i]);
    return bytes;
}

/* Rounds to the nearest tick, halves away from zero. */
pj_int64_t to_ticks(pj_int64_t us)
{
    // Division truncates toward zero, so the two signs need their own rounding. With a 250 us
    // tick, 374 gives 1, 375 gives 2 and -375 gives -2.
    if (us >= 0)
        return (us + TF_PACKET_TICK_US / 2) / TF_PACKET_TICK_US;
    return -((-us + TF_PACKET_TICK_US / 2) / TF_PACKET_TICK_US);
}

/* Status k of a vector chunk; symbol 3 reads as not received. */
pj_uint8_t vector_symbol(pj_uint16_t chunk, pj_uint32_t k)
{
    if (!(chunk & 0x4000))
        return (pj_uint8_t)((chunk >> (kOneBitCapacity - 1 - k)) & 1);
    // Undoes the packing of next_chunk: status 1 of 0xD841 is (0xD841 >> 10) & 3 = 2.
    const pj_uint8_t s = (pj_uint8_t)((chunk >> (2 * (kTwoBitCapacity - 1 - k))) & 3);
    return s == 3 ? (pj_uint8_t)TF_SYMBOL_NOT_RECEIVED : s;
}

pj_uint8_t run_symbol(pj_uint16_t chunk)
{
    // Reading the reserved symbol 3 as not received means it takes no delta bytes.
    const pj_uint8_t s = (pj_uint8_t)((chunk >> 13) & 3);
    return s == 3 ? (pj_uint8_t)TF_SYMBOL_NOT_RECEIVED : s;
}

/* Statuses a chunk gives with left still to come. */
pj_uint32_t chunk_statuses(pj_uint16_t chunk, pj_uint32_t left)
{
    // A run length is returned uncut so that tf_packet_reader_open can reject one that is too
    // long. A vector is cut to what is left, since its tail may be filler: with 5 to come, a
    // 14-status vector gives 5.
    if (!(chunk & 0x8000))
        return chunk & 0x1FFF;
    const pj_uint32_t cap = (chunk & 0x4000) ? kTwoBitCapacity : kOneBitCapacity;
    return left < cap ? left : cap;
}

pj_uint8_t chunk_symbol(pj_uint16_t chunk, pj_uint32_t k)
{
    return (chunk & 0x8000) ? vector_symbol(chunk, k) : run_symbol(chunk);
}

// Leaves the borrowed arrays and their capacity in place, so a packet can be used again without
// another tf_packet_init.
void clear_body(transport_feedback_packet *pkt)
{
    pkt->sender_ssrc = 0;
    pkt->media_ssrc = 0;
    pkt->base_seq = 0;
    pkt->ref_time = 0;
    pkt->fb_count = 0;
    pkt->has_base = PJ_FALSE;
    pkt->last_seq = -1;
    pkt->running_us = 0;
    pkt->status_count = 0;
    pkt->delta_count = 0;
}

} // namespace

// The packet borrows both arrays, which need room for capacity entries and must outlive it. Null
// arrays are accepted for a capacity of 0.
PJ_DEF(pj_status_t) tf_packet_init(transport_feedback_packet *pkt, pj_uint8_t *symbols,
                                   pj_int16_t *deltas, pj_uint32_t capacity)
{
    if (!pkt || (capacity && (!symbols || !deltas)))
        return PJ_EINVAL;
    clear_body(pkt);
    pkt->symbols = symbols;
    pkt->deltas = deltas;
    pkt->capacity = capacity;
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
    // With 64 ms units, an arrival of -1 us gives unit -1, and the first delta then counts from
    // -64000 us.
    if (arrival_us < 0 && arrival_us % TF_PACKET_REF_TIME_US)
        --ref;
    // The wire field has 24 bits, but running_us keeps the full value so that deltas are taken
    // against unmasked arrival times.
    pkt->ref_time = (pj_int32_t)(ref & 0xFFFFFF);
    pkt->running_us = ref * TF_PACKET_REF_TIME_US;
    pkt->has_base = PJ_TRUE;
    // Setting a base drops statuses collected so far. It doesn't add the base packet: the first
    // tf_packet_add_received must bring the same sequence number.
    pkt->last_seq = -1;
    pkt->status_count = 0;
    pkt->delta_count = 0;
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
        // Extends the 16-bit number past a wrap: after 65535, sequence 2 is 3 ahead and becomes
        // 65538. Duplicates and older packets come out at or below last_seq and are refused.
        unwrapped = pkt->last_seq + (pj_int16_t)(pj_uint16_t)(seq - (pj_uint16_t)pkt->last_seq);
        if (unwrapped <= pkt->last_seq)
            return PJ_FALSE;
    }

    /* Wrapping subtraction: no overflow on extreme arrivals; anything far
     * outside the tick range is refused before rounding. */
    const pj_int64_t diff = (pj_int64_t)((pj_uint64_t)arrival_us - (pj_uint64_t)pkt->running_us);
    const pj_int64_t ticks = (diff > 16000000 || diff < -16000000) ? 1 << 20 : to_ticks(diff);
    // A large delta is a signed 16-bit field, about 8 seconds either way at 250 us per tick.
    if (ticks < -32768 || ticks > 32767) {
        PJ_LOG(2, (THIS_FILE, "Delta value too large ( >= 2^16 ticks )"));
        return PJ_FALSE;
    }
    const pj_int64_t first = pkt->last_seq < 0 ? pkt->base_seq : pkt->last_seq + 1;
    // Skipped numbers need statuses too: after 10, packet 13 has 2 missing before it and adds 3
    // statuses.
    const pj_int64_t missing = unwrapped - first;
    const pj_int64_t statuses = (pj_int64_t)pkt->status_count + missing + 1;
    if (statuses > kMaxStatusCount) {
        PJ_LOG(2, (THIS_FILE, "Packet status count too large ( >= 2^16 )"));
        return PJ_FALSE;
    }
    if (statuses > (pj_int64_t)pkt->capacity) {
        PJ_LOG(2, (THIS_FILE, "No room for %u packet statuses, only %u.", (unsigned)statuses,
                   (unsigned)pkt->capacity));
        return PJ_FALSE;
    }
    // A small delta is one unsigned byte, so a packet that arrived before its predecessor needs
    // the large form even for one tick.
    const pj_uint8_t s = (ticks >= 0 && ticks < 256) ? TF_SYMBOL_SMALL_DELTA : TF_SYMBOL_LARGE_DELTA;
    /* Worst case growth: a two-bit chunk per 7 statuses, 2 delta bytes. */
    const pj_size_t worst = TF_PACKET_HDR_LEN + 2 * ((pj_size_t)statuses / 7 + 1) +
                            2 * ((pj_size_t)pkt->delta_count + 1) + 3;
    if (worst > TF_PACKET_MAX_LEN)
        return PJ_FALSE;

    // The refusals are behind us; up to here the packet is unchanged.
    memset(pkt->symbols + pkt->status_count, TF_SYMBOL_NOT_RECEIVED, (size_t)missing);
    pkt->status_count += (pj_uint32_t)missing;
    pkt->symbols[pkt->status_count++] = s;
    pkt->deltas[pkt->delta_count++] = (pj_int16_t)ticks;
    // Advances by the rounded ticks, as the receiver will, so rounding errors don't add up. From
    // 0, arrivals at 375 and 750 us give 2 ticks and then 1, ending at 750; rounding the raw steps
    // would end at 1000.
    pkt->running_us += ticks * TF_PACKET_TICK_US;
    pkt->last_seq = unwrapped;
    return PJ_TRUE;
}

PJ_DEF(pj_size_t) tf_packet_body_size(const transport_feedback_packet *pkt)
{
    if (!pkt || pkt->status_count == 0)
        return 0;
    // Three small deltas take 16 + 2 + 3 = 21 bytes, padded to 24. The writers treat the 0 of an
    // empty packet as a refusal.
    pj_size_t len = TF_PACKET_HDR_LEN + 2 * chunk_count(pkt) + delta_bytes(pkt);
    return (len + 3) & ~(pj_size_t)3;
}

PJ_DEF(pj_bool_t) tf_packet_write_body(const transport_feedback_packet *pkt, pj_uint8_t *buf,
                                       pj_size_t *pos, pj_size_t room)
{
    if (!pkt || !buf || !pos)
        return PJ_FALSE;
    const pj_size_t size = tf_packet_body_size(pkt);
    // Testing *pos against room first keeps the unsigned subtraction from wrapping.
    if (size == 0 || *pos > room || room - *pos < size)
        return PJ_FALSE;
    pj_uint8_t *p = buf + *pos;
    // Zeroes the padding after the last delta as well.
    memset(p, 0, size);
    ko_be_put32(p, pkt->sender_ssrc);
    ko_be_put32(p + 4, pkt->media_ssrc);
    ko_be_put16(p + 8, pkt->base_seq);
    ko_be_put16(p + 10, (pj_uint16_t)pkt->status_count);
    p[12] = (pj_uint8_t)(pkt->ref_time >> 16);
    p[13] = (pj_uint8_t)(pkt->ref_time >> 8);
    p[14] = (pj_uint8_t)pkt->ref_time;
    p[15] = pkt->fb_count;
    pj_uint8_t *w = p + TF_PACKET_HDR_LEN;
    for (size_t i = 0, used = 0; i < pkt->status_count; i += used) {
        ko_be_put16(w, next_chunk(pkt->symbols, pkt->status_count, i, &used));
        w += 2;
    }
    // Deltas follow the last chunk, so the symbols are walked a second time. The index d moves for
    // received packets alone, and its bound stops reads past the stored deltas.
    size_t d = 0;
    for (pj_uint32_t i = 0; i < pkt->status_count; ++i) {
        const pj_uint8_t s = pkt->symbols[i];
        if (s == TF_SYMBOL_NOT_RECEIVED || d >= pkt->delta_count)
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
    // RTCP stores the length in 32-bit words minus one: a 24-byte body gives 28 / 4 - 1 = 6.
    ko_be_put16(p + 2, (pj_uint16_t)((size + 4) / 4 - 1));
    pj_size_t body_pos = *pos + 4;
    // The caller's position moves just when the body has been written too.
    if (!tf_packet_write_body(pkt, buf, &body_pos, room))
        return PJ_FALSE;
    *pos = body_pos;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) tf_packet_reader_open(tf_packet_reader *r, const pj_uint8_t *body,
                                        pj_size_t len)
{
    if (!r || (!body && len))
        return PJ_FALSE;
    // Cleared before the checks, so after a failed open body is null and tf_packet_reader_next
    // returns false.
    memset(r, 0, sizeof(*r));
    if (len < TF_PACKET_MIN_LEN) {
        PJ_LOG(2, (THIS_FILE, "Buffer too small (%u bytes) to fit a FeedbackPacket. Minimum size = %u",
                   (unsigned)len, (unsigned)TF_PACKET_MIN_LEN));
        return PJ_FALSE;
    }
    const pj_uint32_t count = ko_be_get16(body + 10);
    if (count == 0) {
        PJ_LOG(2, (THIS_FILE, "Empty feedback messages not allowed."));
        return PJ_FALSE;
    }

    /* Every chunk and delta is checked here, so that reading the statuses
     * afterwards cannot fail or run past len. */
    pj_size_t off = TF_PACKET_HDR_LEN;
    pj_uint32_t n = 0;
    pj_size_t deltas = 0;
    while (n < count) {
        if (len - off < 2) {
            PJ_LOG(2, (THIS_FILE, "Buffer overflow while parsing packet."));
            return PJ_FALSE;
        }
        const pj_uint16_t chunk = ko_be_get16(body + off);
        off += 2;
        const pj_uint32_t left = count - n;
        const pj_uint32_t k = chunk_statuses(chunk, left);
        if (!(chunk & 0x8000)) {
            // Vectors are cut to the remaining count, but a run that exceeds it contradicts the
            // header.
            if (k > left) {
                PJ_LOG(2, (THIS_FILE, "Header/body mismatch. RLE block of size %u but only %u left to read.",
                           (unsigned)k, (unsigned)left));
                return PJ_FALSE;
            }
            deltas += k * delta_width(run_symbol(chunk));
        } else {
            for (pj_uint32_t j = 0; j < k; ++j)
                deltas += delta_width(vector_symbol(chunk, j));
        }
        // A zero-length run adds nothing to n. The loop still ends, because off has moved by two
        // bytes.
        n += k;
    }
    // Just a shortage is an error; bytes left after the deltas are accepted as padding.
    if (len - off < deltas) {
        PJ_LOG(2, (THIS_FILE, "Buffer overflow while parsing packet."));
        return PJ_FALSE;
    }

    r->body = body;
    r->sender_ssrc = ko_be_get32(body);
    r->media_ssrc = ko_be_get32(body + 4);
    r->base_seq = ko_be_get16(body + 8);
    r->status_count = count;
    pj_int32_t ref =
        (pj_int32_t)(((pj_uint32_t)body[12] << 16) | ((pj_uint32_t)body[13] << 8) | body[14]);
    // Extends the sign of the 24-bit time: 0xFFFFFF reads as -1.
    if (ref & 0x800000)
        ref -= 0x1000000;
    r->ref_time = ref;
    r->fb_count = body[15];
    // Chunks and deltas are read through separate offsets; the deltas begin where the chunk scan
    // stopped.
    r->chunk_off = TF_PACKET_HDR_LEN;
    r->delta_off = off;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) tf_packet_reader_next(tf_packet_reader *r, pj_uint8_t *symbol,
                                        pj_int16_t *delta)
{
    if (!r || !r->body || r->index >= r->status_count)
        return PJ_FALSE;
    /* Run-length chunks of 0 give nothing. */
    while (r->chunk_pos >= r->chunk_len) {
        r->chunk = ko_be_get16(r->body + r->chunk_off);
        r->chunk_off += 2;
        r->chunk_pos = 0;
        // The same count that tf_packet_reader_open used, so both passes meet the same chunk
        // boundaries.
        r->chunk_len = chunk_statuses(r->chunk, r->status_count - r->index);
    }
    const pj_uint8_t s = chunk_symbol(r->chunk, r->chunk_pos++);
    ++r->index;
    pj_int16_t d = 0;
    if (s == TF_SYMBOL_SMALL_DELTA) {
        // A small delta is unsigned, so 0xFF is 255 ticks; a large one is signed, so 0xFFFF is -1.
        d = r->body[r->delta_off];
        r->delta_off += 1;
    } else if (s == TF_SYMBOL_LARGE_DELTA) {
        d = (pj_int16_t)ko_be_get16(r->body + r->delta_off);
        r->delta_off += 2;
    }
    if (symbol)
        *symbol = s;
    if (delta)
        *delta = d;
    return PJ_TRUE;
}

PJ_DEF(pj_bool_t) tf_packet_parse(transport_feedback_packet *pkt, const pj_uint8_t *body,
                                  pj_size_t len)
{
    if (!pkt || (!body && len))
        return PJ_FALSE;
    // The packet must have been through tf_packet_init, as its arrays and capacity are used below.
    // A failed parse leaves it empty.
    clear_body(pkt);
    tf_packet_reader r;
    if (!tf_packet_reader_open(&r, body, len))
        return PJ_FALSE;
    if (r.status_count > pkt->capacity) {
        PJ_LOG(2, (THIS_FILE, "No room for %u packet statuses, only %u.", (unsigned)r.status_count,
                   (unsigned)pkt->capacity));
        return PJ_FALSE;
    }
    pj_uint8_t s;
    pj_int16_t d;
    while (tf_packet_reader_next(&r, &s, &d)) {
        pkt->symbols[pkt->status_count++] = s;
        // Deltas are packed without holes, so a delta's index differs from its status index once a
        // packet is missing.
        if (s != TF_SYMBOL_NOT_RECEIVED)
            pkt->deltas[pkt->delta_count++] = d;
    }
    pkt->sender_ssrc = r.sender_ssrc;
    pkt->media_ssrc = r.media_ssrc;
    pkt->base_seq = r.base_seq;
    pkt->ref_time = r.ref_time;
    pkt->fb_count = r.fb_count;
    pkt->has_base = PJ_TRUE;
    return PJ_TRUE;
}

PJ_DEF(pj_uint16_t) tf_packet_get_base_seq(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->base_seq : 0;
}

PJ_DEF(pj_int64_t) tf_packet_get_base_time_us(const transport_feedback_packet *pkt)
{
    // Widened before multiplying, as a 24-bit count of 64 ms units exceeds 32 bits in
    // microseconds.
    return pkt ? (pj_int64_t)pkt->ref_time * TF_PACKET_REF_TIME_US : 0;
}

PJ_DEF(pj_uint32_t) tf_packet_get_status_count(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->status_count : 0;
}

PJ_DEF(const pj_uint8_t *) tf_packet_get_symbols(const transport_feedback_packet *pkt)
{
    return pkt && pkt->status_count ? pkt->symbols : nullptr;
}

PJ_DEF(pj_uint32_t) tf_packet_get_delta_count(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->delta_count : 0;
}

// Entries match the received symbols in order; walk tf_packet_get_symbols alongside to find the
// packet a delta belongs to.
PJ_DEF(const pj_int16_t *) tf_packet_get_deltas(const transport_feedback_packet *pkt)
{
    return pkt && pkt->delta_count ? pkt->deltas : nullptr;
}

PJ_DEF(pj_uint32_t) tf_packet_get_media_ssrc(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->media_ssrc : 0;
}

PJ_DEF(pj_uint32_t) tf_packet_get_sender_ssrc(const transport_feedback_packet *pkt)
{
    return pkt ? pkt->sender_ssrc : 0;
}
