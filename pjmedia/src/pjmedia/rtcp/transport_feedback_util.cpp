/* The receive and sent stores of transport-wide feedback, the engine
 * payload built from the receive store, and the parsing of received
 * payloads into items. */
#include <pjmedia/rtcp/transport_feedback_util.h>

#include <pjmedia/rtcp/rtcp_hdr.h>
#include <pjmedia/rtcp/transport_feedback_packet.h>
#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdio>
#include <cstring>

// Remembers arrivals and sent packets until feedback about them is built or received. The receive
// store has a ring per SSRC whose slots follow sequence order; building a chunk writes a ring's
// arrivals as a feedback body and empties the ring. Received payloads become items, which
// tfsb_store_apply_feedback matches to sent entries before tfsb_store_release_upto drops the
// finished ones. Those two functions take no lock, so callers bracket them with tfsb_store_lock
// and tfsb_store_unlock. Where the store mutex and a ring mutex are held together, the store's is
// taken first.
#define THIS_FILE "transport_feedback_util.cpp"

namespace {

/* Distance from a to b along the sequence space, -32768..32767. */
pj_int32_t seq_diff(pj_uint16_t b, pj_uint16_t a)
{
    // The signed cast handles the wrap: from 65535 to 2 is 3, and the other way is -3.
    return (pj_int16_t)(pj_uint16_t)(b - a);
}

// Clearing the entries matters, because a slot inside the span with valid at 0 counts as a lost
// packet. The ring's ssrc and last_reported_seq are kept.
void ring_empty(tfb_ring *r)
{
    r->start = -1;
    r->end = -1;
    memset(r->entry, 0, sizeof(r->entry));
}

// Entries, next_tw_seq and the arrival unwrapping state stay as they are, so numbering carries on
// after a reset.
void sent_empty(tfsb_store *s)
{
    s->start = -1;
    s->end = -1;
}

// Copes with a partly created store by skipping null mutexes. The memory belongs to the pool and
// isn't freed here.
void destroy_rx(tfb_store *s)
{
    if (!s)
        return;
    for (unsigned i = 0; i < TFB_RING_COUNT; ++i) {
        if (s->ring[i].mutex)
            pj_mutex_destroy(s->ring[i].mutex);
        s->ring[i].mutex = nullptr;
    }
    if (s->mutex)
        pj_mutex_destroy(s->mutex);
    s->mutex = nullptr;
}

void destroy_tx(tfsb_store *s)
{
    if (s && s->mutex)
        pj_mutex_destroy(s->mutex);
    if (s)
        s->mutex = nullptr;
}

// The store is handed out before its mutexes exist, so that tfb_stores_create can destroy it when
// a later step fails.
pj_status_t create_rx(pj_pool_t *pool, tfb_store **out)
{
    tfb_store *s = (tfb_store *)pj_pool_zalloc(pool, sizeof(tfb_store));
    if (!s)
        return PJ_ENOMEM;
    *out = s;
    if (pj_mutex_create_simple(pool, "tfbs-mutex", &s->mutex) != PJ_SUCCESS) {
        s->mutex = nullptr;
        return PJ_EUNKNOWN;
    }
    for (unsigned i = 0; i < TFB_RING_COUNT; ++i) {
        tfb_ring *r = &s->ring[i];
        // -1 stands for nothing reported yet, as 0 is a valid sequence number.
        r->last_reported_seq = -1;
        ring_empty(r);
        char name[32];
        int n = snprintf(name, sizeof(name), "tfb-%d-mutex", (int)i);
        if (n < 0 || n >= (int)sizeof(name)) {
            PJ_LOG(1, (THIS_FILE, "pj_sprintf_s error %d, at %s:%u", n, __FILE__, (unsigned)__LINE__));
            return PJ_EUNKNOWN;
        }
        if (pj_mutex_create_simple(pool, name, &r->mutex) != PJ_SUCCESS) {
            r->mutex = nullptr;
            return PJ_EUNKNOWN;
        }
    }
    return PJ_SUCCESS;
}

pj_status_t create_tx(pj_pool_t *pool, tfsb_store **out)
{
    tfsb_store *s = (tfsb_store *)pj_pool_zalloc(pool, sizeof(tfsb_store));
    if (!s)
        return PJ_ENOMEM;
    *out = s;
    if (pj_mutex_create_simple(pool, "tfsb-mutex", &s->mutex) != PJ_SUCCESS) {
        s->mutex = nullptr;
        return PJ_EUNKNOWN;
    }
    sent_empty(s);
    // -1 marks that no arrival has been seen to unwrap against.
    s->last_arrival = -1;
    pj_timestamp now;
    meter_clock_now(&now);
    // Send times are kept as milliseconds since this moment.
    s->created_ts = now.u64;
    return PJ_SUCCESS;
}

/* Loss ratio of the drained entries. */
float ratio(pj_uint32_t lost, pj_uint32_t total)
{
    return total ? (float)lost / (float)total : 0.0f;
}

} // namespace

PJ_DEF(pj_status_t) tfb_stores_create(pj_pool_t *pool, tfb_store **rx, tfsb_store **tx)
{
    if (!pool || (!rx && !tx))
        return PJ_EINVAL;
    pj_status_t st = PJ_SUCCESS;
    // A slot that already holds a store is left alone.
    if (rx && !*rx)
        st = create_rx(pool, rx);
    if (st == PJ_SUCCESS && tx && !*tx)
        st = create_tx(pool, tx);
    // A failure tears down both slots and nulls them, including a store that existed before this
    // call.
    if (st != PJ_SUCCESS) {
        tfb_store *r = rx ? *rx : nullptr;
        tfsb_store *t = tx ? *tx : nullptr;
        tfb_stores_destroy(rx ? rx : &r, tx ? tx : &t);
    }
    return st;
}

PJ_DEF(pj_status_t) tfb_stores_reset(tfb_store *rx, tfsb_store *tx)
{
    pj_status_t result = PJ_SUCCESS;
    if (rx) {
        for (unsigned i = 0; i < TFB_RING_COUNT; ++i) {
            tfb_ring *r = &rx->ring[i];
            const pj_status_t st = pj_mutex_lock(r->mutex);
            if (st != PJ_SUCCESS) {
                // A failed lock doesn't stop the other rings from being reset; the last error is
                // returned.
                result = st;
                continue;
            }
            ring_empty(r);
            pj_mutex_unlock(r->mutex);
        }
    }
    if (tx) {
        const pj_status_t st = pj_mutex_lock(tx->mutex);
        if (st == PJ_SUCCESS) {
            sent_empty(tx);
            pj_mutex_unlock(tx->mutex);
        } else {
            result = st;
        }
    }
    return result;
}

PJ_DEF(pj_status_t) tfb_stores_destroy(tfb_store **rx, tfsb_store **tx)
{
    if (rx) {
        destroy_rx(*rx);
        *rx = nullptr;
    }
    if (tx) {
        destroy_tx(*tx);
        *tx = nullptr;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_store_add_rx_packet(tfb_store *store, pj_uint32_t ssrc, pj_uint16_t seq,
                                            pj_uint64_t arrival_us)
{
    // 0 marks an unclaimed ring and so can't serve as a key.
    if (!store || ssrc == 0)
        return PJ_EINVAL;

    tfb_ring *r = nullptr;
    pj_status_t st = pj_mutex_lock(store->mutex);
    if (st != PJ_SUCCESS)
        return st;
    // The rings are searched for the SSRC before a free one is claimed, or a stream could end up
    // with two. Both searches run under the store mutex, so two threads can't claim the same ring.
    for (unsigned i = 0; i < TFB_RING_COUNT && !r; ++i) {
        if (store->ring[i].ssrc == ssrc)
            r = &store->ring[i];
    }
    for (unsigned i = 0; i < TFB_RING_COUNT && !r && st == PJ_SUCCESS; ++i) {
        if (store->ring[i].ssrc == 0) {
            /* The key is also read under the ring mutex by the builder. */
            st = pj_mutex_lock(store->ring[i].mutex);
            if (st != PJ_SUCCESS)
                break;
            r = &store->ring[i];
            r->ssrc = ssrc;
            pj_mutex_unlock(r->mutex);
        }
    }
    // Released before the entry is stored, so streams on different rings don't wait for each other
    // there.
    pj_mutex_unlock(store->mutex);
    if (st != PJ_SUCCESS)
        return st;
    // The rings belong to other SSRCs. Emptying a ring doesn't free its key.
    if (!r)
        return PJ_EINVAL;

    st = pj_mutex_lock(r->mutex);
    if (st != PJ_SUCCESS)
        return st;
    pj_int32_t idx;
    if (r->start < 0) {
        r->start = r->end = idx = 0;
    } else {
        // A slot's place is its sequence distance from the newest entry, so reordered packets land
        // in order. A duplicate has distance 0 or hits its old slot and overwrites the arrival
        // time.
        const pj_int32_t d = seq_diff(seq, r->entry[r->end].seq);
        const pj_int32_t span = (r->end - r->start + TFB_RING_LEN) % TFB_RING_LEN + 1;
        // With 100 to 102 in slots 0 to 2, packet 98 has d = -4 and goes to slot TFB_RING_LEN - 2.
        // It is older than the start, so start moves there, and the slot for 99 stays invalid.
        if (d < 0 && -d <= TFB_RING_LEN - 2) {
            idx = (r->end + d + TFB_RING_LEN) % TFB_RING_LEN;
            if (seq_diff(seq, r->entry[r->start].seq) < 0)
                r->start = idx;
        } else if (d >= 0 && d + span <= TFB_RING_LEN - 1) {
            // Skipped slots stay invalid: 105 after 102 leaves two slots that will count as lost
            // unless 103 and 104 still arrive.
            idx = (r->end + d) % TFB_RING_LEN;
            r->end = idx;
        } else {
            PJ_LOG(2, (THIS_FILE,
                       "Could not find space to append a new transport feedback. base seq: %d, "
                       "seq %d, buf start idx %d, buf end idx %d",
                       (int)r->entry[r->start].seq, (int)seq, (int)r->start, (int)r->end));
            pj_mutex_unlock(r->mutex);
            return PJ_SUCCESS;
        }
    }
    r->entry[idx].valid = 1;
    r->entry[idx].seq = seq;
    r->entry[idx].arrival_us = arrival_us;
    pj_mutex_unlock(r->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_store_build_chunk(tfb_store *store, pj_size_t room, pj_uint8_t *buf,
                                          pj_bool_t with_hdr, pj_uint32_t *total,
                                          pj_uint32_t *lost, pj_size_t *pos, unsigned ring_idx)
{
    if (!store || !buf || !total || !lost || !pos || ring_idx >= TFB_RING_COUNT)
        return PJ_EINVAL;
    tfb_ring *r = &store->ring[ring_idx];

    const pj_status_t st = pj_mutex_lock(r->mutex);
    if (st != PJ_SUCCESS)
        return st;
    // Nothing arrived since the last build, which callers must tell apart from a failure.
    if (r->start < 0) {
        pj_mutex_unlock(r->mutex);
        return PJ_EIGNORED;
    }
    /* The body lives in the ring, so it is built and written under the
     * ring mutex; nothing here fails or calls out. */
    transport_feedback_packet pkt;
    // Both arrays have a slot per ring entry, and the span can't exceed that.
    tf_packet_init(&pkt, r->body_symbols, r->body_deltas, TFB_RING_LEN);
    tf_packet_set_ssrcs(&pkt, 1, r->ssrc);
    const pj_int32_t span = (r->end - r->start + TFB_RING_LEN) % TFB_RING_LEN + 1;
    /* Entries up to the last reported sequence went into the previous
     * feedback's count already. */
    pj_int32_t count_from = 0;
    const pj_uint16_t start_seq = r->entry[r->start].seq;
    // If 100 was reported last and a late 98 starts the ring, count_from is 3, so 98 to 100 are
    // left out of the loss figures. They still go into the body.
    if (r->last_reported_seq >= 0 && seq_diff(start_seq, (pj_uint16_t)r->last_reported_seq) <= 0)
        count_from = seq_diff((pj_uint16_t)(r->last_reported_seq + 1), start_seq);
    pj_bool_t based = PJ_FALSE;
    for (pj_int32_t i = 0; i < span; ++i) {
        const tfb_entry *e = &r->entry[(r->start + i) % TFB_RING_LEN];
        if (i >= count_from) {
            ++*total;
            if (!e->valid)
                ++*lost;
        }
        // Gaps need no call: tf_packet_add_received fills in the missing statuses from the jump in
        // sequence numbers.
        if (!e->valid)
            continue;
        // The first valid entry sets the base and is then added as the first status, its delta
        // being the rest above the base time.
        if (!based) {
            tf_packet_set_base(&pkt, e->seq, (pj_int64_t)e->arrival_us);
            based = PJ_TRUE;
        }
        // An arrival the packet refuses is left out, and the next accepted one marks it as not
        // received.
        tf_packet_add_received(&pkt, e->seq, (pj_int64_t)e->arrival_us);
    }
    // Read before ring_empty below clears the entry.
    r->last_reported_seq = r->entry[r->end].seq;

    const pj_size_t hdr = with_hdr ? 4 : 0;
    const pj_size_t body = tf_packet_body_size(&pkt);
    // The position is compared first, so that the unsigned subtraction can't wrap.
    const pj_bool_t fits = body != 0 && *pos <= room && room - *pos >= hdr + body;
    if (fits) {
        pj_size_t at = *pos + hdr;
        tf_packet_write_body(&pkt, buf, &at, room);
        if (with_hdr) {
            ko_be_put16(buf + *pos, TFB_CHUNK_BODY);
            ko_be_put16(buf + *pos + 2, (pj_uint16_t)body);
        }
        *pos = at;
    }
    // Emptied even if the body did not fit, so these arrivals won't appear in a later feedback.
    ring_empty(r);
    pj_mutex_unlock(r->mutex);

    if (!fits) {
        PJ_LOG(2, (THIS_FILE, "Does not have enough space to build a transport feedback chunk."));
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_store_build_feedback(tfb_store *store, pj_size_t room,
                                             const pj_uint32_t trailer[3], pj_uint8_t *buf,
                                             pj_size_t *len, float *loss_ratio)
{
    if (!store || !trailer || !buf || !len)
        return PJ_EINVAL;
    pj_uint32_t total = 0, lost = 0;
    pj_size_t pos = 0;
    pj_bool_t any = PJ_FALSE, partial = PJ_FALSE;
    for (unsigned i = 0; i < TFB_RING_COUNT; ++i) {
        // A ring that doesn't fit doesn't end the loop, since a later, smaller one still may.
        // total, lost and pos run on across the rings.
        pj_status_t st = tfb_store_build_chunk(store, room, buf, PJ_TRUE, &total, &lost, &pos, i);
        any = any || st != PJ_EIGNORED;
        partial = partial || st == PJ_ETOOSMALL;
    }
    // The trailer is added just behind at least one body, and dropped when the room is short.
    if (pos > 0 && room - pos >= 4 + TFB_TRAILER_LEN) {
        ko_be_put16(buf + pos, TFB_CHUNK_TRAILER);
        ko_be_put16(buf + pos + 2, TFB_TRAILER_LEN);
        for (unsigned w = 0; w < 3; ++w)
            ko_be_put32(buf + pos + 4 + 4 * w, trailer[w]);
        pos += 4 + TFB_TRAILER_LEN;
    }
    *len = pos;
    // The ratio covers drained rings whose body did not fit too.
    if (loss_ratio)
        *loss_ratio = ratio(lost, total);
    if (!any)
        return PJ_EIGNORED;
    // PJ_ETOOSMALL can come with usable chunks in buf; *len says how much was written.
    return partial ? PJ_ETOOSMALL : PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_store_build_standard_feedback(tfb_store *store, pj_size_t room,
                                                      pj_uint8_t *buf, pj_size_t *len,
                                                      float *loss_ratio)
{
    if (!store || !buf || !len)
        return PJ_EINVAL;
    pj_uint32_t total = 0, lost = 0;
    pj_size_t pos = 0;
    // A published body names a single media SSRC, so ring 0 alone is read, and no chunk header is
    // written.
    pj_status_t st = tfb_store_build_chunk(store, room, buf, PJ_FALSE, &total, &lost, &pos, 0);
    *len = pos;
    if (loss_ratio)
        *loss_ratio = ratio(lost, total);
    return st;
}

PJ_DEF(pj_status_t) tfsb_store_add_sent_packet(tfsb_store *store, pj_uint32_t ssrc,
                                               pj_uint16_t seq, pj_uint64_t size,
                                               pj_uint32_t marker, const pj_timestamp *send_ts,
                                               pj_uint16_t *tw_seq)
{
    if (!store || !send_ts)
        return PJ_EINVAL;
    const pj_status_t st = pj_mutex_lock(store->mutex);
    if (st != PJ_SUCCESS)
        return st;
    const pj_uint64_t t = meter_clock_ms_between(store->created_ts, send_ts->u64);
    // Drops expired entries from the oldest on. Dropping the last one sets start to -1, which ends
    // the loop.
    while (store->start >= 0 && t > store->entry[store->start].send_ms + TFSB_MAX_AGE_MS) {
        if (store->start == store->end)
            sent_empty(store);
        else
            store->start = (store->start + 1) % TFSB_STORE_LEN;
    }
    pj_int32_t idx;
    if (store->start < 0) {
        idx = store->start = 0;
    } else {
        idx = (store->end + 1) % TFSB_STORE_LEN;
        // The next slot is the oldest live entry, so the store is full. The call returns before a
        // number is used up, and *tw_seq is left untouched.
        if (idx == store->start) {
            pj_mutex_unlock(store->mutex);
            return PJ_ETOOSMALL;
        }
    }
    store->end = idx;
    tfsb_entry *e = &store->entry[idx];
    e->ssrc = ssrc;
    e->marker = marker;
    e->send_ms = t;
    // 0 means not acknowledged, the test that pjmedia_rtcp_calc_tf_stats relies on.
    e->arrival_ms = 0;
    e->size = size;
    e->tw_seq = store->next_tw_seq;
    // seq is what feedback is matched against: the transport-wide number if the caller asked for
    // one, otherwise its own.
    e->seq = tw_seq ? e->tw_seq : seq;
    if (tw_seq)
        *tw_seq = e->tw_seq;
    // Counts stored packets whether or not the caller takes the number, so tw_seq gives the send
    // order of the entries.
    ++store->next_tw_seq;
    pj_mutex_unlock(store->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfsb_store_lock(tfsb_store *store)
{
    return store ? pj_mutex_lock(store->mutex) : PJ_EINVAL;
}

PJ_DEF(pj_status_t) tfsb_store_unlock(tfsb_store *store)
{
    return store ? pj_mutex_unlock(store->mutex) : PJ_EINVAL;
}

PJ_DEF(pj_status_t) tfb_parse_trailer(const pj_uint8_t *value, pj_size_t len, pj_uint32_t words[3])
{
    if (!words)
        return PJ_EINVAL;
    words[0] = words[1] = words[2] = 0;
    if (!value || len < 4)
        return PJ_EINVAL;
    // A short trailer is accepted: 8 bytes fill two words and leave the third at 0.
    for (unsigned w = 0; w < 3 && len >= 4 * (w + 1); ++w)
        words[w] = ko_be_get32(value + 4 * w);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_parse_standard_chunk(const pj_uint8_t *body, pj_size_t len,
                                             pjmedia_rtcp_tf_item *items, unsigned capacity,
                                             unsigned *count)
{
    // Items are appended from *count on, so one payload can add several bodies; the caller sets
    // the start value.
    if (!body || !items || !count || *count > capacity)
        return PJ_EINVAL;
    /* Read in place: a body may carry up to 2^16 statuses, more than any
     * storage worth keeping per session. */
    tf_packet_reader r;
    if (!tf_packet_reader_open(&r, body, len)) {
        PJ_LOG(2, (THIS_FILE, "Failed to parse a feedback chunk."));
        return PJ_EINVAL;
    }
    pj_int64_t arrival = (pj_int64_t)r.ref_time * TF_PACKET_REF_TIME_US;
    pj_uint8_t s;
    pj_int16_t delta;
    // j counts missing statuses too, otherwise the sequence numbers after a gap would be too low.
    for (pj_uint32_t j = 0; tf_packet_reader_next(&r, &s, &delta); ++j) {
        if (s == TF_SYMBOL_NOT_RECEIVED)
            continue;
        // Deltas are relative to the previous received packet, so they add up from the reference
        // time.
        arrival += (pj_int64_t)delta * TF_PACKET_TICK_US;
        if (*count >= capacity) {
            PJ_LOG(3, (THIS_FILE, "Can not fit all feedbacks in output array."));
            return PJ_ETOOSMALL;
        }
        pjmedia_rtcp_tf_item *it = &items[(*count)++];
        it->ssrc = r.media_ssrc;
        // Wraps with the sequence space: base 65534 with j = 3 gives 1.
        it->seq = (pj_uint16_t)(r.base_seq + j);
        // Just 24 bits are kept, a range of about 16.8 seconds, which tfsb_store_apply_feedback
        // unwraps again.
        it->arrival_us = (pj_uint32_t)((pj_uint64_t)arrival & 0xFFFFFF);
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tfb_parse_feedback(const pj_uint8_t *payload, pj_size_t len,
                                       pjmedia_rtcp_tf_item *items, unsigned capacity,
                                       unsigned *count, pj_uint32_t trailer[3])
{
    if ((!payload && len) || !items || !count || !trailer)
        return PJ_EINVAL;
    *count = 0;
    trailer[0] = trailer[1] = trailer[2] = 0;
    pj_status_t result = PJ_SUCCESS;
    pj_size_t off = 0;
    // Up to 4 leftover bytes are ignored, which covers the padding of the RTCP message. off can't
    // pass len, because vlen is checked against what is left.
    while (len - off > 4) {
        const pj_uint16_t type = ko_be_get16(payload + off);
        const pj_size_t vlen = ko_be_get16(payload + off + 2);
        const pj_size_t left = len - off - 4;
        if (vlen > left) {
            PJ_LOG(2, (THIS_FILE, "Not enough buffer for feedback chunk. want: %d, max size: %d",
                       (int)vlen, (int)left));
            return PJ_EINVAL;
        }
        const pj_uint8_t *value = payload + off + 4;
        pj_status_t st = PJ_SUCCESS;
        // A chunk of another type is skipped by its length.
        if (type == TFB_CHUNK_BODY)
            st = tfb_parse_standard_chunk(value, vlen, items, capacity, count);
        else if (type == TFB_CHUNK_TRAILER)
            st = tfb_parse_trailer(value, vlen, trailer);
        if (st == PJ_ETOOSMALL)
            result = st;   /* items full; the trailer may still follow */
        else if (st != PJ_SUCCESS)
            return st;
        off += 4 + vlen;
    }
    return result;
}

PJ_DEF(pj_status_t) tfsb_store_apply_feedback(tfsb_store *store, const pjmedia_rtcp_tf_item *items,
                                              unsigned count, pj_int32_t *first, pj_int32_t *last)
{
    if (first)
        *first = -1;
    if (last)
        *last = -1;
    // An empty store has nothing to match. Both outputs are already -1 here.
    if (!store || store->start < 0)
        return PJ_EIGNORED;
    if (!items && count)
        return PJ_EINVAL;
    pj_int32_t f = -1, l = -1;
    const pj_int32_t n = (store->end - store->start + TFSB_STORE_LEN) % TFSB_STORE_LEN + 1;
    for (unsigned k = 0; k < count; ++k) {
        const pjmedia_rtcp_tf_item *it = &items[k];
        const pj_int64_t a = it->arrival_us & 0xFFFFFF;
        // A jump of about half the 24-bit range or more is taken as a wrap: 0xFFFFF0 followed by
        // 0x10 raises the offset by 0x1000000. The reverse jump, from a reordered packet, lowers
        // it again.
        if (store->last_arrival >= 0) {
            const pj_int64_t d = a - store->last_arrival;
            if (d >= 0x7FFFFF)
                store->arrival_offset_us -= 0x1000000;
            else if (d <= -0x7FFFFF)
                store->arrival_offset_us += 0x1000000;
        }
        // Kept between calls and updated for unmatched items too, since the next difference is
        // taken from this arrival.
        store->last_arrival = a;
        for (pj_int32_t i = 0; i < n; ++i) {
            const pj_int32_t idx = (store->start + i) % TFSB_STORE_LEN;
            tfsb_entry *e = &store->entry[idx];
            if (e->ssrc != it->ssrc || e->seq != it->seq)
                continue;
            /* 0 means not acknowledged: an arrival that rounds to 0 ms or
             * lies before the unwrap origin still counts. */
            const pj_int64_t ms = (store->arrival_offset_us + a + 500) / 1000;
            // With offset 0, 1499 us gives 1 ms, and 200 us rounds to 0 and is stored as 1.
            e->arrival_ms = ms > 0 ? (pj_uint64_t)ms : 1;
            if (f < 0) {
                f = l = idx;
            } else {
                // Items can come in any order and slots wrap, so first and last are chosen by
                // tw_seq. With both at 10, an entry numbered 8 is 2 before the first and becomes
                // it; its distance after the last is 65534, above the limit, so last stays.
                const pj_uint16_t before_first = (pj_uint16_t)(store->entry[f].tw_seq - e->tw_seq);
                const pj_uint16_t after_last = (pj_uint16_t)(e->tw_seq - store->entry[l].tw_seq);
                if (before_first > 0 && before_first <= 62136)
                    f = idx;
                if (after_last > 0 && after_last <= 62136)
                    l = idx;
            }
            break;
        }
    }
    if (first)
        *first = f;
    if (last)
        *last = l;
    return f >= 0 ? PJ_SUCCESS : PJ_EIGNORED;
}

PJ_DEF(pj_status_t) tfsb_store_release_upto(tfsb_store *store, pj_int32_t index)
{
    if (!store || store->start < 0 || index < 0 || index >= TFSB_STORE_LEN)
        return PJ_EINVAL;
    // Releasing the newest entry empties the store; moving start past end would make it look full.
    if (index == store->end) {
        sent_empty(store);
        return PJ_SUCCESS;
    }
    const pj_int32_t dist = (index - store->start + TFSB_STORE_LEN) % TFSB_STORE_LEN;
    const pj_int32_t span = (store->end - store->start + TFSB_STORE_LEN) % TFSB_STORE_LEN;
    // Refuses a slot outside the live range. From 5 to 9, index 7 has distance 2 of 4 and start
    // becomes 8; index 3 lies TFSB_STORE_LEN - 2 slots ahead and is refused.
    if (dist > span)
        return PJ_EINVAL;
    store->start = (index + 1) % TFSB_STORE_LEN;
    return PJ_SUCCESS;
}
