/* RTP header extenders. */
#include <pjmedia/stream/rtp_extender.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pj/string.h>

#include <atomic>
#include <cmath>

// Puts RTP header extensions into packets in two phases: a value is sized and written when the
// packet is built, and whatever depends on the moment of sending is stamped into the finished
// packet later. A kind is a struct starting with an rtp_extender, driven through a table of tag,
// size, write and update functions. pjmedia_rtp_ext_build_header_ext runs tag, size and write;
// pjmedia_rtp_ext_update_sent finds the extension again and runs update. Size has to run before
// write, because several kinds settle there what write puts out. multi_ext packs other extenders
// behind one header and passes both phases on to them.
#define THIS_FILE "rtp_extender.cpp"

namespace {

// Null means that pj_get_timestamp is used. Shared by all extenders of the process, hence atomic.
std::atomic<rtp_extender_clock_fn *> g_clock{nullptr};
std::atomic<void *> g_clock_user{nullptr};

// Reads the installed clock or the pj one. The outputs are set on success alone, and a zero
// frequency is turned into PJ_EBUG because callers divide by it.
pj_status_t clock_now(pj_uint64_t *now, pj_uint64_t *freq)
{
    pj_timestamp n, f;
    pj_status_t st;
    // The function is loaded before its user pointer, the reverse of the store order in
    // rtp_extender_set_clock, so a newly seen function does not run with the pointer from before
    // it.
    rtp_extender_clock_fn *fn = g_clock.load(std::memory_order_acquire);
    if (fn) {
        st = fn(&n, &f, g_clock_user.load(std::memory_order_acquire));
    } else {
        st = pj_get_timestamp(&n);
        if (st == PJ_SUCCESS)
            st = pj_get_timestamp_freq(&f);
    }
    if (st != PJ_SUCCESS || f.u64 == 0)
        return st != PJ_SUCCESS ? st : PJ_EBUG;
    *now = n.u64;
    *freq = f.u64;
    return PJ_SUCCESS;
}

/* Whole milliseconds in a signed count of counter ticks, truncated toward
 * zero. The runtime's counter runs in nanoseconds: that divisor is a
 * constant, a multiply instead of a division per stamp, and gives what the
 * division in doubles gives for spans below 26 days (the double's rounding
 * stays under a tick's share of a millisecond). */
inline pj_int64_t ticks_to_ms(pj_int64_t ticks, pj_uint64_t freq)
{
    if (freq == 1000000000u && ticks < ((pj_int64_t)1 << 51) && ticks > -((pj_int64_t)1 << 51))
        return ticks / 1000000;
    return (pj_int64_t)((double)ticks * 1000.0 / (double)freq);
}

/* Milliseconds between two counter readings (0 when the clock fails). */
pj_uint64_t ms_between(pj_uint64_t from, pj_uint64_t to, pj_uint64_t freq)
{
    // A failed reading reaches this point as to == 0 and freq == 0, so callers may skip the status
    // check and simply see no time passing.
    if (to <= from || freq == 0)
        return 0;
    const pj_uint64_t d = to - from;
    // Only spans below 2^51 ticks are passed on as signed; a larger unsigned span might not fit
    // pj_int64_t and is converted to double directly.
    if (d < ((pj_uint64_t)1 << 51))
        return (pj_uint64_t)ticks_to_ms((pj_int64_t)d, freq);
    return (pj_uint64_t)((double)d * 1000.0 / (double)freq);
}

// For start times that are merely stored: a clock failure becomes 0 instead of failing the caller.
pj_uint64_t now_or_zero()
{
    pj_uint64_t n = 0, f = 0;
    return clock_now(&n, &f) == PJ_SUCCESS ? n : 0;
}

/* One reading of the clock for every kind stamped on one packet: they all
 * describe the same moment of sending, and the reading costs more than the
 * rest of the stamp. Taken on first use. */
struct stamp_clock
{
    bool taken = false;
    pj_status_t st = PJ_SUCCESS;
    pj_uint64_t now = 0;
    pj_uint64_t freq = 0;

    /* As clock_now: on failure the outputs are left as they were. */
    pj_status_t get(pj_uint64_t *n, pj_uint64_t *f)
    {
        // A failed reading is remembered as well, so the remaining stamps of the packet see the
        // same failure and do not try the clock again.
        if (!taken) {
            st = clock_now(&now, &freq);
            taken = true;
        }
        if (st == PJ_SUCCESS) {
            *n = now;
            *f = freq;
        }
        return st;
    }
};

// Limits to the signed 16-bit range before the cast, which would be undefined for a double too
// large for the integer. The fraction is dropped toward zero, so callers floor or round first.
pj_int32_t clamp16(double v)
{
    if (v < -32768.0)
        return -32768;
    if (v > 32767.0)
        return 32767;
    return (pj_int32_t)v;
}

pj_int32_t clamp16i(pj_int64_t v)
{
    return v < -32768 ? -32768 : v > 32767 ? 32767 : (pj_int32_t)v;
}

// The memory is zeroed, so a new extender starts with its flags off and its counters at 0;
// creators set what differs. T must have its rtp_extender as first member, since the table
// functions cast the base pointer back to T.
template <typename T> T *alloc(pj_pool_t *pool, const rtp_extender_op *op)
{
    T *e = (T *)pj_pool_zalloc(pool, sizeof(T));
    if (e)
        e->base.op = op;
    return e;
}

// Opens a creator: declares e in the caller's scope and returns from the caller on bad arguments
// or lack of memory. The table is taken by address, and that address later identifies the kind.
#define CREATE(T, ops)                                                       \
    if (!pool || !out)                                                       \
        return PJ_EINVAL;                                                    \
    T *e = alloc<T>(pool, &ops);                                             \
    if (!e)                                                                  \
        return PJ_ENOMEM;

pj_status_t size_fixed(pj_size_t n, pj_size_t *size)
{
    *size = n;
    return PJ_SUCCESS;
}

// Write step of kinds whose real value is known only at sending. multiple_ext_header_add compares
// against this function to skip the call for its children.
pj_status_t write_zero(rtp_extender *, const pj_uint8_t *, pj_uint8_t *, pj_size_t)
{
    return PJ_SUCCESS; /* the builder zeroed the value */
}

// Defines a get_tag function with constant answers: the two-character tag for standing alone, and
// the id for being an element of a multiple header.
#define TAG_FN(name, b0, b1, num)                                            \
    pj_status_t name(rtp_extender *, pj_uint16_t *tag, pj_uint8_t *id)       \
    {                                                                        \
        *tag = RTP_EXT_TAG(b0, b1);                                          \
        *id = num;                                                           \
        return PJ_SUCCESS;                                                   \
    }

/* ---- transmission offsets ("TO", "to") ---- */

struct offset_ext
{
    // Must stay first; see alloc.
    rtp_extender base;
    unsigned clock_rate;
    // RTP timestamp and clock reading (ts_base) of the same starting point; the offset is how far
    // the two have drifted apart since.
    pj_uint32_t rtp_ts_base;
    pj_uint64_t ts_base;
    // Read by the short form alone: selects rounding of the exact difference over
    // whole-millisecond arithmetic.
    pj_bool_t precise;
};

TAG_FN(to_tag, 'T', 'O', 2)
TAG_FN(short_to_tag, 't', 'o', 6)

pj_status_t to_size(rtp_extender *, pj_size_t *s) { return size_fixed(4, s); }
pj_status_t short_to_size(rtp_extender *, pj_size_t *s) { return size_fixed(2, s); }

// Offset in RTP clock units: time since ts_base converted to that clock, minus the advance of the
// packet's timestamp. At 90000 Hz, 50 ms after the base is 4500 units; a packet stamped 3000 past
// rtp_ts_base gets 1500. The result is positive when the packet leaves later than its timestamp
// suggests. A failed clock gives 0.
pj_status_t to_update_at(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                         pj_size_t len, stamp_clock &clk)
{
    offset_ext *e = (offset_ext *)x;
    if (len < 4)
        return PJ_EBUG;
    pj_uint64_t now, freq;
    pj_int32_t val = 0;
    if (clk.get(&now, &freq) == PJ_SUCCESS) {
        // The difference is taken unsigned and then read as signed, so a reading before ts_base
        // gives a negative time instead of a huge one.
        double elapsed = (double)(pj_int64_t)(now - e->ts_base) *
                         e->clock_rate / (double)freq;
        // Bytes 4 to 7 of the RTP header are the timestamp. Unsigned subtraction carries over its
        // wrap: base 0xFFFFFF00 and timestamp 0x00000100 give 0x200.
        pj_uint32_t ts_diff = ko_be_get32(hdr + 4) - e->rtp_ts_base;
        val = clamp16(std::floor(elapsed) - (double)ts_diff);
    }
    // Clamped to 16 bits but sent sign-extended in 32, so -1 goes out as FF FF FF FF.
    ko_be_put32(v, (pj_uint32_t)val);
    return PJ_SUCCESS;
}

pj_status_t to_update(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                      pj_size_t len, pj_size_t)
{
    stamp_clock clk;
    return to_update_at(x, hdr, v, len, clk);
}

// Same offset as to_update_at, but in milliseconds and in two bytes. The clock rate is a divisor
// here, so a rate of 0 sends 0.
pj_status_t short_to_update_at(rtp_extender *x, const pj_uint8_t *hdr,
                               pj_uint8_t *v, pj_size_t len, stamp_clock &clk)
{
    offset_ext *e = (offset_ext *)x;
    if (len < 2)
        return PJ_EBUG;
    pj_uint64_t now, freq;
    pj_int32_t val = 0;
    if (clk.get(&now, &freq) == PJ_SUCCESS && e->clock_rate) {
        pj_int64_t ticks = (pj_int64_t)(now - e->ts_base);
        pj_uint32_t ts_diff = ko_be_get32(hdr + 4) - e->rtp_ts_base;
        if (e->precise) {
            // Both spans are brought to the common denominator rate * freq and rounded once to the
            // nearest millisecond, where the other branch truncates each span by itself.
            float num = ((float)ticks * (float)e->clock_rate -
                         (float)ts_diff * (float)freq) * 1000.0f;
            float den = (float)e->clock_rate * (float)freq;
            val = clamp16(std::round(num / den));
        } else {
            pj_int64_t ms = ticks_to_ms(ticks, freq);
            // Timestamp units per millisecond, 90 at 90000 Hz: an advance of 3000 counts as 33 ms,
            // so 50 ms of elapsed time gives 17. A rate below 1000 would make this 0, and the
            // timestamp then counts as 0 ms rather than dividing by zero.
            unsigned per_ms = e->clock_rate / 1000;
            pj_int64_t ts_ms = per_ms ? (pj_int64_t)(ts_diff / per_ms) : 0;
            val = clamp16i(ms - ts_ms);
        }
    }
    // The cast through pj_int16_t keeps the two's complement pattern: -1 is sent as FF FF.
    ko_be_put16(v, (pj_uint16_t)(pj_int16_t)val);
    return PJ_SUCCESS;
}

pj_status_t short_to_update(rtp_extender *x, const pj_uint8_t *hdr,
                            pj_uint8_t *v, pj_size_t len, pj_size_t)
{
    stamp_clock clk;
    return short_to_update_at(x, hdr, v, len, clk);
}

const rtp_extender_op to_ops = {to_tag, to_size, write_zero, to_update};
const rtp_extender_op short_to_ops = {short_to_tag, short_to_size, write_zero,
                                      short_to_update};

/* ---- media frame info ("VO") ---- */

struct vo_ext
{
    rtp_extender base;
    // Bit 0x80 is a local "new value" mark that vo_size strips; the other seven bits are what gets
    // sent.
    pj_uint8_t info;
};

TAG_FN(vo_tag, 'V', 'O', 3)

pj_status_t vo_size(rtp_extender *x, pj_size_t *s)
{
    vo_ext *e = (vo_ext *)x;
    if (e->info & 0x80) {
        /* The stream marks a new value so that a zero one is skipped once. */
        e->info &= 0x7F;
        if (e->info == 0)
            return PJ_EIGNORED;
    }
    return size_fixed(1, s);
}

pj_status_t vo_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    // Relies on vo_size having run for this packet, otherwise the mark would go out with the
    // value.
    v[0] = ((vo_ext *)x)->info;
    return PJ_SUCCESS;
}

const rtp_extender_op vo_ops = {vo_tag, vo_size, vo_write, nullptr};

/* ---- congestion ("CN") ---- */

enum { CN_RING = 21 };

struct cn_ext
{
    rtp_extender base;
    // Last sequence number sent in each of the recent milliseconds, used as a circle.
    pj_uint16_t ring[CN_RING];
    // Clock reading at which index last moved.
    pj_uint64_t last_step;
    // Slot of the current millisecond, kept below CN_RING.
    unsigned index;
};

TAG_FN(cn_tag, 'C', 'N', 4)

pj_status_t cn_size(rtp_extender *, pj_size_t *s) { return size_fixed(1, s); }

// Sends how many sequence numbers went out in about the last 20 ms: the packet's own number minus
// the one held by the oldest slot. With 110 now and 100 in the oldest slot, the byte is 10. A
// failed clock counts as no time passed, so the number just replaces the current slot.
pj_status_t cn_update_at(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                         pj_size_t len, stamp_clock &clk)
{
    cn_ext *e = (cn_ext *)x;
    if (len == 0)
        return PJ_EBUG;
    pj_uint16_t seq = ko_be_get16(hdr + 2);
    pj_uint64_t now = 0, freq = 0;
    clk.get(&now, &freq);
    pj_uint64_t ms = ms_between(e->last_step, now, freq);
    // Milliseconds without a packet are filled with the last number sent before them, so the
    // oldest slot still tells how far the count had come at that time. After 21 steps the whole
    // ring holds that number and further steps would change nothing.
    pj_uint16_t t = e->ring[e->index];
    /* One slot per millisecond: the slot after the current one is the
     * newest sequence sent 20 ms ago. */
    for (pj_uint64_t i = 0; i < ms && i < CN_RING; ++i) {
        e->index = (e->index + 1) % CN_RING;
        e->ring[e->index] = t;
    }
    e->ring[e->index] = seq;
    // Left alone while less than a millisecond has passed, so short gaps add up. With packets 0.4
    // ms apart, moving it each time would keep ms at 0 and the ring would never advance.
    if (ms != 0)
        e->last_step = now;
    pj_uint16_t c = e->ring[(e->index + 1) % CN_RING];
    // 255 means "255 or more, or not known": it is also sent when the oldest number is not below
    // the current one, as after the 16-bit sequence wraps.
    v[0] = (c < seq && seq - c < 255) ? (pj_uint8_t)(seq - c) : 255;
    return PJ_SUCCESS;
}

pj_status_t cn_update(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                      pj_size_t len, pj_size_t)
{
    stamp_clock clk;
    return cn_update_at(x, hdr, v, len, clk);
}

const rtp_extender_op cn_ops = {cn_tag, cn_size, write_zero, cn_update};

/* ---- initial bandwidth ("IB") ---- */

struct ib_ext
{
    rtp_extender base;
    pj_bool_t enabled;
    // Both rates are kept in units of 8000 bits per second, ready to send.
    pj_uint8_t first;
    pj_uint8_t second;
};

TAG_FN(ib_tag, 'I', 'B', 5)

pj_status_t ib_size(rtp_extender *x, pj_size_t *s)
{
    return ((ib_ext *)x)->enabled ? size_fixed(2, s) : PJ_EINVAL;
}

pj_status_t ib_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    ib_ext *e = (ib_ext *)x;
    v[0] = e->first;
    v[1] = e->second;
    return PJ_SUCCESS;
}

// Repeats the write on the finished packet. The length test keeps it from writing past a shorter
// value, which is left as it is.
pj_status_t ib_update(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v,
                      pj_size_t len, pj_size_t)
{
    if (len >= 2)
        ib_write(x, nullptr, v, len);
    return PJ_SUCCESS;
}

const rtp_extender_op ib_ops = {ib_tag, ib_size, ib_write, ib_update};

/* ---- audio piggyback ("AP") ---- */

struct ap_ext
{
    rtp_extender base;
};

TAG_FN(ap_tag, 'A', 'P', 7)

pj_status_t ap_size(rtp_extender *, pj_size_t *s) { return size_fixed(2, s); }

// The value sent is the caller's bound argument itself, low 16 bits in network order; multi_write
// hands its own bound on unchanged.
pj_status_t ap_write(rtp_extender *, const pj_uint8_t *, pj_uint8_t *v, pj_size_t bound)
{
    ko_be_put16(v, (pj_uint16_t)bound);
    return PJ_SUCCESS;
}

const rtp_extender_op ap_ops = {ap_tag, ap_size, ap_write, nullptr};

/* ---- LTR flags ("LT") ---- */

struct lt_ext
{
    rtp_extender base;
    // Asked with 1 for the first index and 2 for the second; null means neither is available.
    rtp_ext_ref_index_fn *ref_index;
    void *codec;
    // first is fetched by ltr_flags_extender_update and kept between packets, while second is
    // fetched anew by lt_size.
    pj_bool_t first_present;
    pj_uint8_t first;
    pj_bool_t second_present;
    pj_uint8_t second;
    pj_bool_t flag_c;
    pj_bool_t flag_d;
};

TAG_FN(lt_tag, 'L', 'T', 8)

pj_status_t lt_size(rtp_extender *x, pj_size_t *s)
{
    lt_ext *e = (lt_ext *)x;
    e->second_present = e->ref_index &&
                        e->ref_index(e->codec, 2, &e->second) == PJ_SUCCESS;
    return size_fixed(e->second_present ? 3 : 2, s);
}

pj_status_t lt_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    lt_ext *e = (lt_ext *)x;
    // Bits 0 and 1 tell the reader which index bytes follow. With flag_c and both indexes present
    // the byte is 0x04 | 0x01 | 0x02 = 0x07, and all three bytes are used. The present indexes are
    // packed without gaps, so a reserved byte that is not needed stays 0 at the end.
    pj_uint8_t f = (e->flag_c ? 0x04 : 0) | (e->flag_d ? 0x08 : 0) |
                   (e->first_present ? 0x01 : 0) | (e->second_present ? 0x02 : 0);
    pj_size_t p = 0;
    v[p++] = f;
    if (e->first_present)
        v[p++] = e->first;
    if (e->second_present)
        v[p++] = e->second;
    return PJ_SUCCESS;
}

const rtp_extender_op lt_ops = {lt_tag, lt_size, lt_write, nullptr};

/* ---- probing ("PB") ---- */

struct pb_ext
{
    rtp_extender base;
    // Off after creation; the element is left out until probing_extender_set_enabled.
    pj_bool_t enabled;
    pj_uint8_t cluster;
    pj_uint8_t index;
};

TAG_FN(pb_tag, 'P', 'B', 9)

pj_status_t pb_size(rtp_extender *x, pj_size_t *s)
{
    return ((pb_ext *)x)->enabled ? size_fixed(2, s) : PJ_EINVAL;
}

pj_status_t pb_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    pb_ext *e = (pb_ext *)x;
    v[0] = e->cluster;
    v[1] = e->index;
    return PJ_SUCCESS;
}

const rtp_extender_op pb_ops = {pb_tag, pb_size, pb_write, nullptr};

/* ---- fast ramp ("FR") ---- */

struct fr_ext
{
    rtp_extender base;
    pj_bool_t enabled;
    // Adds the second word, with stop and rx_kbps, to the value.
    pj_bool_t four_byte;
    pj_uint16_t state_a;
    pj_uint16_t state_b;
    // Selects whether time is sent as the clock's own reading or relative to base_time plus
    // offset_ms.
    pj_bool_t absolute;
    pj_int32_t offset_ms;
    // In ticks of the same counter that clock_now reads.
    pj_uint64_t base_time;
    pj_uint16_t stop;
    pj_uint16_t rx_kbps;
};

TAG_FN(fr_tag, 'F', 'R', 9)

pj_status_t fr_size(rtp_extender *x, pj_size_t *s)
{
    fr_ext *e = (fr_ext *)x;
    if (!e->enabled)
        return PJ_EINVAL;
    return size_fixed(e->four_byte ? 4 : 2, s);
}

// Builds the whole value at sending, so the table has no write and the packet holds zeros until
// then. First word from the top: two bits state_a, two bits state_b, one bit absolute, eleven bits
// time. A value shorter than two bytes is left untouched.
pj_status_t fr_update_at(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v,
                         pj_size_t len, stamp_clock &clk)
{
    fr_ext *e = (fr_ext *)x;
    if (len < 2)
        return PJ_SUCCESS;
    pj_uint64_t now = 0, freq = 0;
    clk.get(&now, &freq);
    pj_int64_t t = e->absolute
                       ? (pj_int64_t)ms_between(0, now, freq)
                       : (pj_int64_t)ms_between(e->base_time, now, freq) + e->offset_ms;
    // Time in steps of 16 ms, rounded to the nearest, modulo 2048 steps (32768 ms). 1000 ms gives
    // 1008 >> 4 = 63. A negative relative time wraps the same way: -24 ms gives 2047.
    pj_uint16_t tf = (pj_uint16_t)(((pj_uint64_t)(t + 8) >> 4) & 0x7FF);
    if (tf == 0)
        tf = 1; /* 0 would read as "no time" */
    // state_a needs no mask, as the cast to 16 bits drops all but its lowest two. With state_a 1,
    // state_b 2, absolute set and time 63 the word is 0x683F.
    pj_uint16_t w = (pj_uint16_t)((e->state_a << 14) | ((e->state_b & 3) << 12) |
                                  ((e->absolute ? 1 : 0) << 11) | tf);
    ko_be_put16(v, w);
    // Decided by the room in the packet, not by four_byte, which may have changed since the packet
    // was sized. Three bits of stop, then thirteen of rx_kbps.
    if (len >= 4)
        ko_be_put16(v + 2, (pj_uint16_t)((e->stop << 13) | (e->rx_kbps & 0x1FFF)));
    return PJ_SUCCESS;
}

pj_status_t fr_update(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                      pj_size_t len, pj_size_t)
{
    stamp_clock clk;
    return fr_update_at(x, hdr, v, len, clk);
}

const rtp_extender_op fr_ops = {fr_tag, fr_size, nullptr, fr_update};

/* ---- frame checksum ("CR") ---- */

struct cr_ext
{
    rtp_extender base;
    pj_bool_t enabled;
    pj_uint16_t value;
};

TAG_FN(cr_tag, 'C', 'R', 10)

pj_status_t cr_size(rtp_extender *x, pj_size_t *s)
{
    // Disabled is reported as PJ_EIGNORED, not PJ_EINVAL; a multiple header treats both as "leave
    // out", but a caller building this kind alone sees the difference.
    return ((cr_ext *)x)->enabled ? size_fixed(2, s) : PJ_EIGNORED;
}

pj_status_t cr_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    ko_be_put16(v, ((cr_ext *)x)->value);
    return PJ_SUCCESS;
}

const rtp_extender_op cr_ops = {cr_tag, cr_size, cr_write, nullptr};

/* ---- loss info ("LS") ---- */

struct ls_ext
{
    rtp_extender base;
    pj_uint8_t first;
    pj_uint8_t second;
};

TAG_FN(ls_tag, 'L', 'S', 11)

pj_status_t ls_size(rtp_extender *, pj_size_t *s) { return size_fixed(2, s); }

// Written at sending, so values set after the build still get into the packet. The order is
// reversed: the low four bits of second go first, then first in full.
pj_status_t ls_update(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v,
                      pj_size_t len, pj_size_t)
{
    ls_ext *e = (ls_ext *)x;
    if (len < 2)
        return PJ_EBUG;
    v[0] = e->second & 0x0F;
    v[1] = e->first;
    return PJ_SUCCESS;
}

const rtp_extender_op ls_ops = {ls_tag, ls_size, nullptr, ls_update};

/* ---- LTR index ("LI") ---- */

struct li_pair
{
    pj_bool_t present;
    pj_uint8_t byte;
    pj_uint16_t value;
};

struct li_ext
{
    rtp_extender base;
    pj_bool_t index_on;
    pj_uint8_t index;
    pj_bool_t marked_on;
    pj_uint8_t marked;
    // Chooses between two layouts: plain bytes told apart by their top bit, or a leading flag byte
    // that says what follows.
    pj_bool_t multi;
    li_pair pair[2]; /* [0] first (sent), [1] second (held) */
};

TAG_FN(li_tag, 'L', 'I', 8)

pj_status_t li_size(rtp_extender *x, pj_size_t *s)
{
    li_ext *e = (li_ext *)x;
    pj_size_t n = (e->index_on ? 1 : 0) + (e->marked_on ? 1 : 0);
    if (e->multi)
        return size_fixed(1 + n + (e->pair[0].present ? 3 : 0), s);
    if (n == 0)
        return PJ_EIGNORED;
    return size_fixed(n, s);
}

pj_status_t li_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    li_ext *e = (li_ext *)x;
    pj_size_t p = 0;
    if (!e->multi) {
        // Without a flag byte the top bit tells the two apart, leaving seven bits for the number:
        // index 5 is sent as 0x05, marked 5 as 0x85.
        if (e->index_on)
            v[p++] = e->index & 0x7F;
        if (e->marked_on)
            v[p++] = e->marked | 0x80;
        return PJ_SUCCESS;
    }
    // The flag byte tells the reader which fields follow, so here the numbers keep all eight bits.
    // Only pair[0] is sent; its presence sets both bits 2 and 3.
    v[p++] = (e->index_on ? 0x01 : 0) | (e->marked_on ? 0x02 : 0) |
             (e->pair[0].present ? 0x0C : 0);
    if (e->index_on)
        v[p++] = e->index;
    if (e->marked_on)
        v[p++] = e->marked;
    if (e->pair[0].present) {
        v[p++] = e->pair[0].byte;
        ko_be_put16(v + p, e->pair[0].value);
    }
    return PJ_SUCCESS;
}

const rtp_extender_op li_ops = {li_tag, li_size, li_write, nullptr};

/* ---- stream subscription ("SS") ---- */

struct ss_state
{
    pj_uint8_t count;
    pj_bool_t subscribe;
    pj_uint16_t update_seq;
    pj_uint32_t ssrc[4];
};

struct ss_ext
{
    rtp_extender base;
    pj_bool_t active;
    // Time after the last update during which the subscription is still sent.
    unsigned lifetime_ms;
    pj_uint64_t last_update;
    pj_bool_t updated;
    // What the next packet will carry; changed by stream_subscription_extender_update.
    ss_state pending;
    // Copy taken by ss_size, the one that ss_write reads.
    ss_state sent;
};

TAG_FN(ss_tag, 'S', 'S', 14)

pj_status_t ss_size(rtp_extender *x, pj_size_t *s)
{
    ss_ext *e = (ss_ext *)x;
    if (e->active && e->updated) {
        pj_uint64_t now = 0, freq = 0;
        clock_now(&now, &freq);
        if (ms_between(e->last_update, now, freq) > e->lifetime_ms)
            e->active = PJ_FALSE;
    }
    if (!e->active)
        return PJ_EINVAL;
    /* Size and write of one packet must agree even if an update comes
     * between them. */
    e->sent = e->pending;
    // Flag and count byte, two bytes of update number, four per SSRC: two SSRCs make 3 + 8 = 11.
    return size_fixed(3 + 4 * (pj_size_t)e->sent.count, s);
}

pj_status_t ss_write(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v,
                     pj_size_t bound)
{
    ss_ext *e = (ss_ext *)x;
    if (bound < 3)
        return PJ_ETOOSMALL;
    // Top bit is subscribe, the rest the number of SSRCs: subscribing to two gives 0x82.
    v[0] = (pj_uint8_t)(((e->sent.subscribe ? 1 : 0) << 7) | (e->sent.count & 0x7F));
    ko_be_put16(v + 1, e->sent.update_seq);
    pj_size_t p = 3;
    // Stops before an SSRC that would not fit in bound; the count byte has been written by then
    // and keeps the full number.
    for (unsigned i = 0; i < e->sent.count && p + 4 <= bound; ++i, p += 4)
        ko_be_put32(v + p, e->sent.ssrc[i]);
    return PJ_SUCCESS;
}

const rtp_extender_op ss_ops = {ss_tag, ss_size, ss_write, nullptr};

/* ---- transport-wide sequence (id 13) ---- */

struct tsn_ext
{
    rtp_extender base;
    // Kept in sending order so that the stamp is a plain copy.
    pj_uint8_t seq[2]; /* network order */
};

pj_status_t tsn_tag(rtp_extender *, pj_uint16_t *tag, pj_uint8_t *id)
{
    *tag = RTP_EXT_SIG_RFC;
    *id = 13;
    return PJ_SUCCESS;
}

pj_status_t tsn_size(rtp_extender *, pj_size_t *s) { return size_fixed(2, s); }

// Copies the number at sending, so it may be assigned after the packet was built.
pj_status_t tsn_update(rtp_extender *x, const pj_uint8_t *, pj_uint8_t *v,
                       pj_size_t len, pj_size_t)
{
    if (len < 2)
        return PJ_EBUG;
    pj_memcpy(v, ((tsn_ext *)x)->seq, 2);
    return PJ_SUCCESS;
}

const rtp_extender_op tsn_ops = {tsn_tag, tsn_size, write_zero, tsn_update};

/* ---- multiple-extension header ---- */

/* The kinds of this file: their tag and id never change, so a header
 * learns a child's wire id once, when the child is added. */
bool is_builtin(const rtp_extender_op *op)
{
    static const rtp_extender_op *const kinds[] = {
        &to_ops, &short_to_ops, &vo_ops, &cn_ops, &ib_ops, &ap_ops, &lt_ops,
        &pb_ops, &fr_ops, &cr_ops, &ls_ops, &li_ops, &ss_ops, &tsn_ops};
    for (const rtp_extender_op *k : kinds)
        if (op == k)
            return true;
    return false;
}

// An update that takes the packet's shared clock reading instead of the packet length.
typedef pj_status_t timed_update_fn(rtp_extender *x, const pj_uint8_t *hdr,
                                    pj_uint8_t *v, pj_size_t len, stamp_clock &clk);

/* The stamp of a kind that reads the clock, to share one reading. */
timed_update_fn *timed_update_of(const rtp_extender_op *op)
{
    // ss_ops is absent because it reads the clock in its size step, not in an update.
    if (op == &to_ops)
        return to_update_at;
    if (op == &short_to_ops)
        return short_to_update_at;
    if (op == &cn_ops)
        return cn_update_at;
    if (op == &fr_ops)
        return fr_update_at;
    return nullptr;
}

/* The size of a kind that always answers the same, 0 for the others. */
pj_uint8_t fixed_size_of(const rtp_extender_op *op)
{
    // multi_size trusts these numbers and does not call get_size. They must equal what the kind's
    // own size function answers, and a kind whose size may fail or vary has to stay at 0.
    if (op == &to_ops)
        return 4;
    if (op == &short_to_ops || op == &ap_ops || op == &ls_ops || op == &tsn_ops)
        return 2;
    if (op == &cn_ops)
        return 1;
    return 0;
}

// Both marks lie outside the useful values: an element's id has four bits, and child indexes stay
// below 28.
enum { kAskChild = 0xFF, kNoChild = 0xFF };

// Holds other extenders by pointer and in the order they were added, which is also their order on
// the wire. The arrays run in parallel, with slot i belonging to child[i].
struct multi_ext
{
    rtp_extender base;
    pj_bool_t allow_empty;
    pj_bool_t rfc_mode;
    // Wire ids that replace the ids 13 and 2, in that order; used in rfc_mode.
    pj_uint32_t ext_id_map[2];
    pj_uint64_t count;
    rtp_extender *child[28];
    // Result of the last multi_size, read by multi_write; 0 means the child is not in this packet.
    pj_uint32_t child_size[28];
    /* Learnt when a child is added: its wire id (kAskChild for a kind from
     * elsewhere, asked each time), its clock-reading stamp, and per wire
     * id the first child that has it, used while every child is known. */
    pj_uint8_t wire[28];
    timed_update_fn *timed[28];
    /* A known child's slots, read here instead of through its table; no
     * write for a kind that writes zeros (the room is zeroed already). */
    pj_uint8_t fixed_size[28];
    pj_status_t (*size_fn[28])(rtp_extender *ext, pj_size_t *size);
    pj_status_t (*write_fn[28])(rtp_extender *ext, const pj_uint8_t *ext_hdr,
                                pj_uint8_t *value, pj_size_t bound);
    // Indexed by the four-bit id of an element, kNoChild where no child has it.
    pj_uint8_t child_of_id[16];
    // Cleared by the first child of another kind; multi_update then searches the children instead
    // of using child_of_id.
    pj_bool_t all_builtin;
};

pj_status_t multi_tag(rtp_extender *x, pj_uint16_t *tag, pj_uint8_t *id);
pj_status_t multi_size(rtp_extender *x, pj_size_t *s);
pj_status_t multi_write(rtp_extender *x, const pj_uint8_t *ext_hdr,
                        pj_uint8_t *v, pj_size_t bound);
pj_status_t multi_update(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                         pj_size_t len, pj_size_t pkt_len);

// Three tables with the same functions: the address of the one in use records which signature the
// header has.
const rtp_extender_op multi_rev_ops = {multi_tag, multi_size, multi_write, multi_update};
const rtp_extender_op multi_zr_ops = {multi_tag, multi_size, multi_write, multi_update};
const rtp_extender_op multi_rfc_ops = {multi_tag, multi_size, multi_write, multi_update};

bool is_multi(const rtp_extender *x)
{
    return x && (x->op == &multi_rev_ops || x->op == &multi_zr_ops ||
                 x->op == &multi_rfc_ops);
}

bool is_sig(pj_uint16_t sig)
{
    return sig == RTP_EXT_SIG_REVERSED || sig == RTP_EXT_SIG_ZERO_RATE ||
           sig == RTP_EXT_SIG_RFC;
}

pj_uint8_t wire_id(const multi_ext *m, pj_uint8_t id)
{
    // Ids are mapped according to rfc_mode, which is set apart from the signature in use.
    return m->rfc_mode ? multiple_ext_header_map_id(m->ext_id_map, id) : id;
}

// The signature follows from the table in use, so multiple_ext_header_change_sig has only to
// exchange the table.
pj_status_t multi_tag(rtp_extender *x, pj_uint16_t *tag, pj_uint8_t *id)
{
    *tag = x->op == &multi_rev_ops  ? (pj_uint16_t)RTP_EXT_SIG_REVERSED
           : x->op == &multi_zr_ops ? (pj_uint16_t)RTP_EXT_SIG_ZERO_RATE
                                    : (pj_uint16_t)RTP_EXT_SIG_RFC;
    *id = RTP_EXT_ID_MULTI;
    return PJ_SUCCESS;
}

// Sums the elements and records in child_size which children take part; multi_write depends on
// that record. A four-byte and a one-byte child need 5 + 2 = 7 bytes, padding not included. If all
// children decline, the size is 0 and the call still succeeds.
pj_status_t multi_size(rtp_extender *x, pj_size_t *s)
{
    multi_ext *m = (multi_ext *)x;
    // Without children, a header is allowed for the zero-rate signature alone, as four bytes with
    // no elements.
    if (m->count == 0) {
        if (x->op == &multi_zr_ops && m->allow_empty)
            return size_fixed(0, s);
        return PJ_EINVAL;
    }
    if (m->count > RTP_EXT_MULTI_MAX_CHILDREN)
        return PJ_EINVAL;
    pj_size_t total = 0;
    for (unsigned i = 0; i < m->count; ++i) {
        pj_size_t cs = m->fixed_size[i];
        const pj_status_t st = cs ? PJ_SUCCESS
                               : m->size_fn[i] ? m->size_fn[i](m->child[i], &cs)
                                               : rtp_extender_get_size(m->child[i], &cs);
        // A child that reports an error is skipped for this packet and asked again for the next
        // one.
        if (st != PJ_SUCCESS) {
            m->child_size[i] = 0;
            continue;
        }
        // An element's length field stores size minus one, so an empty value cannot be expressed
        // and takes one byte.
        if (cs == 0)
            cs = 1;
        if (cs > 16) {
            /* A one-byte element carries at most 16 value bytes. */
            PJ_LOG(4, (THIS_FILE, "EXT_HDR: child of %u bytes left out of "
                                  "multiple header", (unsigned)cs));
            m->child_size[i] = 0;
            continue;
        }
        m->child_size[i] = (pj_uint32_t)cs;
        // One more for the element's own id and length byte.
        total += cs + 1;
    }
    if (total > RTP_EXT_MULTI_MAX_BYTES) {
        PJ_LOG(2, (THIS_FILE, "EXT_HDR: cannot reserve space for multiple "
                              "header %d > %d",
                   (int)total, (int)RTP_EXT_MULTI_MAX_BYTES));
        return PJ_EINVAL;
    }
    return size_fixed(total, s);
}

/* A child's wire id, learnt or asked. */
pj_uint8_t child_wire_id(const multi_ext *m, unsigned i, pj_status_t *st)
{
    *st = PJ_SUCCESS;
    if (m->wire[i] != kAskChild)
        return m->wire[i];
    // A kind from elsewhere may change its answer, so its tag function is called each time and the
    // id mapped afresh.
    pj_uint16_t tag;
    pj_uint8_t id = 0;
    *st = rtp_extender_get_tag(m->child[i], &tag, &id);
    return wire_id(m, id);
}

// Writes the elements in child order. It needs the signature and word count already in ext_hdr and
// a multi_size call for the same packet, whose child_size it follows instead of asking the
// children again.
pj_status_t multi_write(rtp_extender *x, const pj_uint8_t *ext_hdr,
                        pj_uint8_t *v, pj_size_t bound)
{
    multi_ext *m = (multi_ext *)x;
    if (!ext_hdr || !is_sig(RTP_EXT_TAG(ext_hdr[0], ext_hdr[1])))
        return PJ_EINVAL;
    pj_size_t room = 4 * (pj_size_t)ko_be_get16(ext_hdr + 2);
    pj_size_t p = 0;
    for (unsigned i = 0; i < m->count && i < RTP_EXT_MULTI_MAX_CHILDREN; ++i) {
        pj_uint32_t s = m->child_size[i];
        if (s == 0)
            continue;
        if (p + 1 + s > room)
            return PJ_EINVAL;
        pj_status_t tag_st;
        // Id in the high four bits, size minus one in the low four: id 2 with four bytes gives
        // 0x23.
        v[p] = (pj_uint8_t)((child_wire_id(m, i, &tag_st) << 4) | ((s - 1) & 0x0F));
        // A null write leaves the value as zeros, for update to fill in at sending.
        auto write = m->wire[i] != kAskChild ? m->write_fn[i] : m->child[i]->op->write;
        if (write) {
            pj_status_t st = write(m->child[i], ext_hdr, v + p + 1, bound);
            if (st != PJ_SUCCESS)
                return st;
        }
        p += 1 + s;
    }
    // The padded elements must fill the announced words exactly: 7 bytes need a room of 8 and get
    // one zero. A mismatch means the sizes and the header were not made for each other.
    pj_size_t padded = (p + 3) & ~(pj_size_t)3;
    if (padded != room)
        return PJ_EINVAL;
    while (p < padded)   /* at most 3 bytes */
        v[p++] = 0;
    return PJ_SUCCESS;
}

// Walks the elements found in the packet rather than the list of children, because some children
// may have been left out when it was built and child_size may already describe a later packet.
pj_status_t multi_update(rtp_extender *x, const pj_uint8_t *hdr, pj_uint8_t *v,
                         pj_size_t len, pj_size_t pkt_len)
{
    multi_ext *m = (multi_ext *)x;
    if (m->count < 1 || m->count > RTP_EXT_MULTI_MAX_CHILDREN)
        return PJ_SUCCESS;
    pj_status_t last = PJ_SUCCESS;
    // Created per call, so it lives for one packet and its children share one reading.
    stamp_clock clk;
    pj_size_t p = 0;
    while (p < len) {
        unsigned id = v[p] >> 4;
        pj_size_t n = (v[p] & 0x0F) + 1;
        // Id 0 is the padding, which multi_write puts after the last element, so nothing follows
        // it. An element that claims more bytes than are left ends the walk too.
        if (id == 0 || id == RTP_EXT_ID_MULTI || p + 1 + n > len)
            break;
        unsigned i = kNoChild;
        // With known kinds alone the ids were learnt at adding, and a table lookup replaces the
        // search.
        if (m->all_builtin) {
            i = m->child_of_id[id];
        } else {
            for (unsigned k = 0; k < m->count; ++k) {
                pj_status_t tag_st;
                const pj_uint8_t cid = child_wire_id(m, k, &tag_st);
                if (tag_st == PJ_SUCCESS && cid == id) {
                    i = k;
                    break;
                }
            }
        }
        // Elements without a matching child are stepped over unchanged.
        if (i != kNoChild) {
            rtp_extender *c = m->child[i];
            pj_status_t st = PJ_SUCCESS;
            if (m->timed[i])
                st = m->timed[i](c, hdr, v + p + 1, n, clk);
            else if (c->op->update)
                st = c->op->update(c, hdr, v + p + 1, n, pkt_len);
            // One failing child does not keep the others from being stamped; the last failure is
            // what the caller gets.
            if (st != PJ_SUCCESS)
                last = st;
        }
        p += 1 + n;
    }
    return last;
}

// Checked cast used by the setters: null if x is null or of another kind, recognised by its table
// address. That is why a setter called on the wrong extender does nothing.
template <typename T> T *as(rtp_extender *x, const rtp_extender_op *op)
{
    return (x && (!op || x->op == op)) ? (T *)x : nullptr;
}

} // namespace

PJ_DEF(void) rtp_extender_set_clock(rtp_extender_clock_fn *fn, void *user)
{
    // Stored before the function, so that whoever sees the new function finds its pointer in
    // place. A null fn goes back to pj_get_timestamp.
    g_clock_user.store(user, std::memory_order_release);
    g_clock.store(fn, std::memory_order_release);
}

// rtp_ts_base and ts_base should describe the same instant, as offsets are measured from that
// pair. A null ts_base means counter value 0.
PJ_DEF(pj_status_t) transmission_offset_extender_create(pj_pool_t *pool,
        unsigned clock_rate, pj_uint32_t rtp_ts_base,
        const pj_timestamp *ts_base, rtp_extender **out)
{
    CREATE(offset_ext, to_ops)
    e->clock_rate = clock_rate;
    e->rtp_ts_base = rtp_ts_base;
    e->ts_base = ts_base ? ts_base->u64 : 0;
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: transmission_offset_extender_create "
                          "rtp_ts_base: %u, ts_base: %llu, clock rate: %u",
               rtp_ts_base, (unsigned long long)e->ts_base, clock_rate));
    *out = &e->base;
    return PJ_SUCCESS;
}

// Shares offset_ext with the four-byte kind; the table decides on size and unit.
PJ_DEF(pj_status_t) short_offset_extender_create(pj_pool_t *pool,
        unsigned clock_rate, pj_uint32_t rtp_ts_base,
        const pj_timestamp *ts_base, pj_bool_t precise, rtp_extender **out)
{
    CREATE(offset_ext, short_to_ops)
    e->clock_rate = clock_rate;
    e->rtp_ts_base = rtp_ts_base;
    e->ts_base = ts_base ? ts_base->u64 : 0;
    e->precise = precise;
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: short_offset_extender_create "
                          "rtp_ts_base: %u, ts_base: %llu, clock rate: %u",
               rtp_ts_base, (unsigned long long)e->ts_base, clock_rate));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) media_frame_info_extender(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(vo_ext, vo_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: media_frame_info_extender created"));
    *out = &e->base;
    return PJ_SUCCESS;
}

// The history starts at creation with all slots 0, so the first packets are measured against
// sequence number 0.
PJ_DEF(pj_status_t) congestion_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(cn_ext, cn_ops)
    e->last_step = now_or_zero();
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: congestion_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) initial_bandwidth_extender_create(pj_pool_t *pool,
        pj_uint32_t first_bps, pj_uint32_t second_bps, pj_bool_t enabled,
        rtp_extender **out)
{
    CREATE(ib_ext, ib_ops)
    e->enabled = enabled;
    // Whole units of 8000 bits per second: 300000 becomes 37. The byte holds rates up to 2047999.
    e->first = (pj_uint8_t)(first_bps / 8000);
    e->second = (pj_uint8_t)(second_bps / 8000);
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: initial_bandwidth_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) audio_piggyback_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(ap_ext, ap_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: audio_piggyback_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

// codec is kept as a pointer and passed to the callback from lt_size and
// ltr_flags_extender_update, so it has to stay valid as long as the extender is in use.
PJ_DEF(pj_status_t) ltr_flags_extender_create(pj_pool_t *pool,
        rtp_ext_ref_index_fn *get_reference_index, void *codec,
        rtp_extender **out)
{
    CREATE(lt_ext, lt_ops)
    e->ref_index = get_reference_index;
    e->codec = codec;
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(pb_ext, pb_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: probing_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

// Starts disabled: nothing is sent until fast_ramp_extender_set_enabled.
PJ_DEF(pj_status_t) fast_ramp_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(fr_ext, fr_ops)
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) crc_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(cr_ext, cr_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: crc_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) loss_info_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(ls_ext, ls_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: loss_info_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ltr_index_extender_create(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(li_ext, li_ops)
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: ltr_index_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

// Carries nothing until the first stream_subscription_extender_update makes it active.
PJ_DEF(pj_status_t) stream_subscription_extender_create(pj_pool_t *pool,
        unsigned lifetime_ms, rtp_extender **out)
{
    CREATE(ss_ext, ss_ops)
    e->lifetime_ms = lifetime_ms;
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: stream_subscription_extender_create"));
    *out = &e->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) transport_seq_num_extender(pj_pool_t *pool, rtp_extender **out)
{
    CREATE(tsn_ext, tsn_ops)
    PJ_LOG(3, (THIS_FILE, "EXT_HDR: transport_seq_num_extender created"));
    *out = &e->base;
    return PJ_SUCCESS;
}

// Set bit 0x80 together with the value to have a zero skipped once; see vo_size.
PJ_DEF(void) media_frame_info_extender_set_info(rtp_extender *x, pj_uint8_t info)
{
    if (vo_ext *e = as<vo_ext>(x, &vo_ops))
        e->info = info;
}

PJ_DEF(void) initial_bandwidth_extender_set_enabled(rtp_extender *x, pj_bool_t on)
{
    if (ib_ext *e = as<ib_ext>(x, &ib_ops))
        e->enabled = on;
}

// Refreshes the first index along with the flags. Call it before the packet is built, as lt_write
// sends what was stored here.
PJ_DEF(void) ltr_flags_extender_update(rtp_extender *x, pj_bool_t c, pj_bool_t d)
{
    lt_ext *e = as<lt_ext>(x, &lt_ops);
    if (!e)
        return;
    e->flag_c = c;
    e->flag_d = d;
    e->first_present = e->ref_index &&
                       e->ref_index(e->codec, 1, &e->first) == PJ_SUCCESS;
}

PJ_DEF(void) probing_extender_set_enabled(rtp_extender *x, pj_bool_t on)
{
    if (pb_ext *e = as<pb_ext>(x, &pb_ops))
        e->enabled = on;
}

PJ_DEF(void) probing_extender_set_cluster(rtp_extender *x, pj_uint8_t cluster,
                                          pj_uint8_t index)
{
    if (pb_ext *e = as<pb_ext>(x, &pb_ops)) {
        e->cluster = cluster;
        e->index = index;
    }
}

PJ_DEF(void) fast_ramp_extender_set_enabled(rtp_extender *x, pj_bool_t on,
                                            pj_bool_t four_byte)
{
    if (fr_ext *e = as<fr_ext>(x, &fr_ops)) {
        e->enabled = on;
        e->four_byte = four_byte;
    }
}

// Two bits of each state reach the packet.
PJ_DEF(void) fast_ramp_extender_set_state(rtp_extender *x, pj_uint16_t a, pj_uint16_t b)
{
    if (fr_ext *e = as<fr_ext>(x, &fr_ops)) {
        e->state_a = a;
        e->state_b = b;
    }
}

PJ_DEF(void) fast_ramp_extender_set_timing(rtp_extender *x, pj_bool_t absolute,
                                           pj_int32_t offset_ms, const pj_timestamp *base)
{
    if (fr_ext *e = as<fr_ext>(x, &fr_ops)) {
        e->absolute = absolute;
        e->offset_ms = offset_ms;
        // A null base keeps the one set before.
        if (base)
            e->base_time = base->u64;
    }
}

PJ_DEF(void) fast_ramp_extender_set_stop_notification(rtp_extender *x, pj_uint16_t stop,
                                                      pj_uint16_t rx_kbps)
{
    if (fr_ext *e = as<fr_ext>(x, &fr_ops)) {
        e->stop = stop;
        e->rx_kbps = rx_kbps;
    }
}

// Has to come before the build, since the value is written there and not touched at sending.
PJ_DEF(void) crc_extender_set_crc(rtp_extender *x, pj_uint16_t crc)
{
    if (cr_ext *e = as<cr_ext>(x, &cr_ops))
        e->value = crc;
}

PJ_DEF(void) crc_extender_set_enabled(rtp_extender *x, pj_bool_t on)
{
    if (cr_ext *e = as<cr_ext>(x, &cr_ops))
        e->enabled = on;
}

PJ_DEF(void) loss_info_extender_set_values(rtp_extender *x, pj_uint8_t first,
                                           pj_uint8_t second)
{
    if (ls_ext *e = as<ls_ext>(x, &ls_ops)) {
        e->first = first;
        e->second = second;
    }
}

PJ_DEF(void) ltr_index_extender_set_index(rtp_extender *x, pj_uint8_t index)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->index = index;
}

PJ_DEF(void) ltr_index_extender_set_marked_index(rtp_extender *x, pj_uint8_t index)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->marked = index;
}

PJ_DEF(void) ltr_index_extender_enable_index(rtp_extender *x, pj_bool_t on)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->index_on = on;
}

PJ_DEF(void) ltr_index_extender_enable_marked_index(rtp_extender *x, pj_bool_t on)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->marked_on = on;
}

PJ_DEF(void) ltr_index_extender_set_multi_format(rtp_extender *x, pj_bool_t on)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->multi = on;
}

PJ_DEF(void) ltr_index_extender_set_pair(rtp_extender *x, pj_uint8_t byte,
                                         pj_uint16_t value, int which)
{
    if (li_ext *e = as<li_ext>(x, &li_ops)) {
        // Nonzero which selects the pair that is sent; zero selects the held one, which can only
        // be read back through ltr_index_extender_get_pair.
        li_pair &p = e->pair[which ? 0 : 1];
        p.present = PJ_TRUE;
        p.byte = byte;
        p.value = value;
    }
}

PJ_DEF(void) ltr_index_extender_clear_pair(rtp_extender *x, int which)
{
    if (li_ext *e = as<li_ext>(x, &li_ops))
        e->pair[which ? 0 : 1].present = PJ_FALSE;
}

PJ_DEF(int) ltr_index_extender_get_pair(rtp_extender *x, pj_uint8_t *byte,
                                        pj_uint16_t *value, int which)
{
    // A wrong kind and an absent pair look alike to the caller: the outputs become 0 and the
    // result is 0. Either output may be null.
    li_ext *e = as<li_ext>(x, &li_ops);
    const li_pair *p = e ? &e->pair[which ? 0 : 1] : nullptr;
    bool have = p && p->present;
    if (byte)
        *byte = have ? p->byte : 0;
    if (value)
        *value = have ? p->value : 0;
    return have ? 1 : 0;
}

PJ_DEF(void) transport_seq_num_extender_set_seq(rtp_extender *x, pj_uint16_t seq)
{
    if (tsn_ext *e = as<tsn_ext>(x, &tsn_ops))
        ko_be_put16(e->seq, seq);
}

// Replaces the pending subscription and restarts its lifetime. A packet already sized still goes
// out with the earlier state, held in sent.
PJ_DEF(pj_status_t) stream_subscription_extender_update(rtp_extender *x,
                                                        const rtp_ext_subscription *sub)
{
    ss_ext *e = as<ss_ext>(x, &ss_ops);
    if (!e || !sub)
        return PJ_EINVAL;
    e->active = PJ_TRUE;
    // Copies all four entries whatever the count, so the source array must have four.
    pj_memcpy(e->pending.ssrc, sub->ssrc, sizeof(e->pending.ssrc));
    e->pending.subscribe = sub->subscribe ? PJ_TRUE : PJ_FALSE;
    e->pending.count = sub->count > 4 ? 4 : sub->count;
    // Lets a receiver tell updates apart: the first is number 1, and 65535 is followed by 0.
    e->pending.update_seq = (pj_uint16_t)(e->pending.update_seq + 1);
    e->last_update = now_or_zero();
    e->updated = PJ_TRUE;
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: stream_subscription_extender_update with "
                          "%d SSRCs to be %s",
               (int)e->pending.count,
               e->pending.subscribe ? "subscribed" : "unsubscribed"));
    return PJ_SUCCESS;
}

// Null for an unknown signature, which is how the callers validate it.
PJ_DEF(const rtp_extender_op *) multiple_ext_header_ops_for_sig(pj_uint16_t sig)
{
    switch (sig) {
    case RTP_EXT_SIG_REVERSED:
        return &multi_rev_ops;
    case RTP_EXT_SIG_ZERO_RATE:
        return &multi_zr_ops;
    case RTP_EXT_SIG_RFC:
        return &multi_rfc_ops;
    default:
        return nullptr;
    }
}

// Takes its table at run time from the signature, so it allocates directly instead of using
// CREATE.
PJ_DEF(pj_status_t) multiple_ext_header_create(pj_pool_t *pool, pj_uint16_t sig,
                                               pj_bool_t rfc_mode,
                                               const pj_uint32_t ext_id_map[2],
                                               rtp_extender **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    const rtp_extender_op *ops = multiple_ext_header_ops_for_sig(sig);
    if (!ops) {
        PJ_LOG(1, (THIS_FILE, "EXT_HDR: invalid mult_hdr_sig %04x", sig));
        return PJ_EINVAL;
    }
    multi_ext *m = alloc<multi_ext>(pool, ops);
    if (!m)
        return PJ_ENOMEM;
    // Has an effect for the zero-rate signature alone; see multi_size.
    m->allow_empty = PJ_TRUE;
    m->all_builtin = PJ_TRUE;
    // The zeroed memory would otherwise read as "child 0" for every id.
    pj_memset(m->child_of_id, kNoChild, sizeof(m->child_of_id));
    m->rfc_mode = rfc_mode;
    // Without a map, 13 and 2 stand for themselves.
    m->ext_id_map[0] = ext_id_map ? ext_id_map[0] : 13;
    m->ext_id_map[1] = ext_id_map ? ext_id_map[1] : 2;
    PJ_LOG(4, (THIS_FILE, "EXT_HDR: created multiple_ext_%04x_header", sig));
    *out = &m->base;
    return PJ_SUCCESS;
}

// Appends a child and learns what is constant about it, so that later packets need fewer calls. A
// multiple header cannot be a child of another. The child is not copied and must outlive the
// header's use.
PJ_DEF(pj_status_t) multiple_ext_header_add(rtp_extender *hdr, rtp_extender *child)
{
    if (!hdr || !child || !is_multi(hdr) || is_multi(child))
        return PJ_EINVAL;
    multi_ext *m = (multi_ext *)hdr;
    if (m->count >= RTP_EXT_MULTI_MAX_CHILDREN)
        return PJ_ETOOMANY;
    const unsigned i = (unsigned)m->count;
    m->child[i] = child;
    // Defaults for a kind from elsewhere: ask the child itself each time.
    m->wire[i] = kAskChild;
    m->timed[i] = nullptr;
    m->fixed_size[i] = 0;
    m->size_fn[i] = nullptr;
    m->write_fn[i] = nullptr;
    pj_uint16_t tag;
    pj_uint8_t id = 0;
    if (is_builtin(child->op) && rtp_extender_get_tag(child, &tag, &id) == PJ_SUCCESS) {
        m->wire[i] = wire_id(m, id);
        m->timed[i] = timed_update_of(child->op);
        m->fixed_size[i] = fixed_size_of(child->op);
        m->size_fn[i] = child->op->get_size;
        m->write_fn[i] = child->op->write != write_zero ? child->op->write : nullptr;
        // The first child added with a wire id keeps it, matching the search in multi_update,
        // which also stops at the first match.
        if (m->wire[i] < 16 && m->child_of_id[m->wire[i]] == kNoChild)
            m->child_of_id[m->wire[i]] = (pj_uint8_t)i;
    } else {
        m->all_builtin = PJ_FALSE;
    }
    ++m->count;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) multiple_ext_header_change_sig(rtp_extender *hdr, pj_uint16_t sig)
{
    if (!is_multi(hdr))
        return PJ_EINVAL;
    const rtp_extender_op *ops = multiple_ext_header_ops_for_sig(sig);
    if (!ops) {
        PJ_LOG(1, (THIS_FILE, "EXT_HDR: change mult-extender with invalid sig %04x",
                   sig));
        return PJ_EINVAL;
    }
    // Children, learnt ids and rfc_mode stay as they are; the next build uses the new signature. A
    // packet built before the change no longer matches the tag check in
    // pjmedia_rtp_ext_update_sent.
    hdr->op = ops;
    return PJ_SUCCESS;
}

// With the map {5, 3}, id 13 becomes 5 and id 2 becomes 3; other ids pass through unchanged.
PJ_DEF(pj_uint8_t) multiple_ext_header_map_id(const pj_uint32_t ext_id_map[2],
                                              pj_uint8_t id)
{
    if (!ext_id_map)
        return id;
    if (id == 13)
        return (pj_uint8_t)ext_id_map[0];
    if (id == 2)
        return (pj_uint8_t)ext_id_map[1];
    return id;
}

PJ_DEF(pj_status_t) multiple_ext_header_set_allow_empty(rtp_extender *hdr, pj_bool_t on)
{
    // Refused unless the header has the zero-rate signature at the time of the call.
    if (!hdr || hdr->op != &multi_zr_ops)
        return PJ_EINVAL;
    ((multi_ext *)hdr)->allow_empty = on;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) rtp_extender_is_multiple(const rtp_extender *ext)
{
    return is_multi(ext) ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) rtp_extender_get_tag(rtp_extender *ext, pj_uint16_t *tag,
                                         pj_uint8_t *id)
{
    if (!ext || !ext->op || !ext->op->get_tag || !tag || !id)
        return PJ_EINVAL;
    return ext->op->get_tag(ext, tag, id);
}

PJ_DEF(pj_status_t) rtp_extender_get_size(rtp_extender *ext, pj_size_t *size)
{
    if (!ext || !ext->op || !ext->op->get_size || !size)
        return PJ_EINVAL;
    return ext->op->get_size(ext, size);
}

// Builds a complete extension in buf, and *len is set on success alone. A size status such as
// PJ_EIGNORED comes back before anything is written, and the caller then has a packet without
// extension.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_build_header_ext(rtp_extender *ext,
                                                     pj_uint8_t *rtp_hdr,
                                                     pj_uint8_t *buf, pj_size_t cap,
                                                     pj_size_t bound, pj_size_t *len)
{
    if (!ext || !rtp_hdr || !buf || !len)
        return PJ_EINVAL;
    pj_uint16_t tag;
    pj_uint8_t id;
    pj_size_t size;
    pj_status_t st = rtp_extender_get_tag(ext, &tag, &id);
    if (st == PJ_SUCCESS)
        st = rtp_extender_get_size(ext, &size);
    if (st != PJ_SUCCESS)
        return st;
    // The length field counts 32-bit words in 16 bits, so sizes are rounded up: 7 bytes make 2
    // words and a *len of 12.
    pj_size_t words = (size + 3) / 4;
    if (words > 0xFFFF || cap < 4 + 4 * words)
        return PJ_ETOOSMALL;
    // The tag holds its first wire byte in the low half, the order RTP_EXT_TAG takes when the tag
    // is read back from a packet.
    buf[0] = (pj_uint8_t)tag;
    buf[1] = (pj_uint8_t)(tag >> 8);
    ko_be_put16(buf + 2, (pj_uint16_t)words);
    st = pjmedia_rtp_ext_write_prepared(ext, rtp_hdr, buf, cap, bound);
    if (st != PJ_SUCCESS)
        return st;
    *len = 4 + 4 * words;
    return PJ_SUCCESS;
}

// Second half of the build, also for callers that have put the tag and word count into buf
// themselves. They must have asked for the size of this packet first, as several writes use what
// that call recorded.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_write_prepared(rtp_extender *ext,
                                                   pj_uint8_t *rtp_hdr,
                                                   pj_uint8_t *buf, pj_size_t cap,
                                                   pj_size_t bound)
{
    if (!ext || !ext->op || !rtp_hdr || !buf || cap < 4)
        return PJ_EINVAL;
    pj_size_t room = 4 * (pj_size_t)ko_be_get16(buf + 2);
    if (cap - 4 < room)
        return PJ_ETOOSMALL;
    /* The session's area, whole, in two fixed stores rather than a call
     * for the few bytes of this packet; the bytes behind the room are not
     * sent. */
    if (room <= 32 && cap >= 4 + 32)
        pj_bzero(buf + 4, 32);
    else
        pj_bzero(buf + 4, room);
    if (ext->op->write) {
        pj_status_t st = ext->op->write(ext, buf, buf + 4, bound);
        if (st != PJ_SUCCESS)
            return st;
    }
    // The RTP extension bit is set last, so a failed write leaves the header without a claim to
    // have one.
    rtp_hdr[0] |= 0x10;
    return PJ_SUCCESS;
}

// Called on the finished packet just before it is sent. Locates the extension, checks that it is
// the one this extender builds, and lets update overwrite the value in place; the length of the
// packet does not change.
PJ_DEF(pj_status_t) pjmedia_rtp_ext_update_sent(rtp_extender *ext, pj_uint8_t *pkt,
                                                pj_size_t pkt_len)
{
    if (!ext || !pkt || pkt_len < 12 || !(pkt[0] & 0x10))
        return PJ_EINVAL;
    // The extension follows the 12 fixed bytes and four for each contributing source: a count of 2
    // puts it at byte 20.
    pj_size_t start = 12 + 4 * (pj_size_t)(pkt[0] & 0x0F);
    if (pkt_len < start + 4)
        return PJ_EINVAL;
    pj_uint16_t tag;
    pj_uint8_t id;
    if (rtp_extender_get_tag(ext, &tag, &id) != PJ_SUCCESS ||
        RTP_EXT_TAG(pkt[start], pkt[start + 1]) != tag)
        return PJ_EINVAL;
    // Kinds without an update were finished at the build.
    if (!ext->op->update)
        return PJ_SUCCESS;
    pj_size_t vlen = 4 * (pj_size_t)ko_be_get16(pkt + start + 2);
    if (pkt_len < start + 4 + vlen)
        return PJ_EINVAL; /* never stamp past the packet */
    return ext->op->update(ext, pkt, pkt + start + 4, vlen, pkt_len);
}
