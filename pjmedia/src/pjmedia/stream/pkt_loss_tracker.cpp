/* Judges sequences received or lost behind a reordering window. */
#include <pjmedia/stream/pkt_loss_tracker.h>

#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>

#define THIS_FILE "pkt_loss_tracker.cpp"

namespace {

/* Extended sequences count modulo this: a multiple of both the slot count
 * and the 16-bit sequence space. */
const pj_int32_t EXT_MOD = PKT_LOSS_TRACKER_SLOTS * 65536;

// Signed distance from b to a the short way round the 16-bit circle, so a wrap reads as a small
// step: diff16(2, 65535) is 3 and diff16(65535, 2) is -3.
int diff16(int a, int b)
{
    return (pj_int16_t)(pj_uint16_t)(a - b);
}

pj_int32_t ext_add(pj_int32_t ext, int delta)
{
    // The remainder takes the sign of the sum, so stepping back past zero needs the modulus added:
    // ext 5 with delta -10 becomes EXT_MOD - 5.
    pj_int32_t r = (ext + delta) % EXT_MOD;
    return r < 0 ? r + EXT_MOD : r;
}

/* The slot of the sequence `delta` away from the highest. */
pj_int32_t &slot_at(pkt_loss_tracker *tr, int delta)
{
    return tr->slot[ext_add(tr->highest_ext, delta) % PKT_LOSS_TRACKER_SLOTS];
}

void empty_slots(pkt_loss_tracker *tr)
{
    // Stored sequences are 0 to 65535, so -1 can't be mistaken for one, while 0 could.
    for (int i = 0; i < PKT_LOSS_TRACKER_SLOTS; ++i)
        tr->slot[i] = -1;
}

} // namespace

PJ_DEF(pj_status_t) pkt_loss_tracker_create(pj_pool_t *pool, int depth, int window_ms,
                                            pkt_loss_tracker **out)
{
    if (!pool || !out || depth <= 0 || window_ms <= 0) {
        PJ_LOG(4, (THIS_FILE, "Loss tracker refused: depth %d, window %d ms", depth, window_ms));
        return PJ_EINVAL;
    }
    *out = nullptr;
    pkt_loss_tracker *tr = PJ_POOL_ZALLOC_T(pool, pkt_loss_tracker);
    if (!tr) {
        PJ_LOG(2, (THIS_FILE, "No memory for the loss tracker"));
        return PJ_ENOMEM;
    }
    tr->depth = depth > PKT_LOSS_TRACKER_MAX_DEPTH ? PKT_LOSS_TRACKER_MAX_DEPTH : depth;
    tr->window_ms = window_ms;
    pj_status_t st = windowed_counters_create(pool, (pj_uint32_t)window_ms, &tr->counters);
    if (st != PJ_SUCCESS)
        return st;
    // Must follow the creation of the counters, which it resets too. It can't be left out: in
    // zeroed memory, sequence 0 would already count as the highest.
    pkt_loss_tracker_reset(tr);
    *out = tr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pkt_loss_tracker_destroy(pkt_loss_tracker *tr)
{
    if (!tr)
        return PJ_EINVAL;
    return pkt_loss_tracker_reset(tr);
}

PJ_DEF(pj_status_t) pkt_loss_tracker_reset(pkt_loss_tracker *tr)
{
    if (!tr)
        return PJ_EINVAL;
    tr->started = 0;
    tr->lost_total = 0;
    empty_slots(tr);
    tr->highest = -1;
    tr->highest_ext = 0;
    return windowed_counters_reset(tr->counters);
}

PJ_DEF(pj_status_t) pkt_loss_tracker_on_rx_seq(pkt_loss_tracker *tr, int seq,
                                               const pj_timestamp *t)
{
    if (!tr)
        return PJ_EINVAL;
    if (seq < 0 || seq > 0xFFFF) {
        PJ_LOG(4, (THIS_FILE, "Loss tracker ignores sequence %d out of range", seq));
        return PJ_EINVAL;
    }
    if (tr->highest < 0) {
        tr->highest = seq;
        tr->highest_ext = seq;
    } else {
        const int d = diff16(seq, tr->highest);
        // A jump this large, forwards or back, starts the window over without judging the gap; the
        // lost total and the windowed counters keep their values.
        if (d > PKT_LOSS_TRACKER_MAX_JUMP || d < -PKT_LOSS_TRACKER_MAX_JUMP) {
            empty_slots(tr);
            tr->started = 0;
            tr->highest = seq;
            tr->highest_ext = seq;
        }
    }

    const int ahead = diff16(seq, tr->highest);
    if (-ahead > tr->depth)
        return PJ_SUCCESS;      /* already judged */

    if (ahead > 0) {
        /* One reading of "now" for every judgement of this packet. */
        pj_timestamp at;
        if (!t) {
            at.u64 = 0;
            meter_clock_now(&at);
            t = &at;
        }
        /* Sequences highest - depth .. seq - depth - 1 leave the window. */
        for (int k = 0; k < ahead; ++k) {
            // With depth 3, highest 10 and seq 12, the two steps judge sequences 7 and 8.
            const int delta = k - tr->depth;
            const int e = (pj_uint16_t)(tr->highest + delta);
            const pj_int32_t held = slot_at(tr, delta);
            // Empty places before the first sequence received are passed over, so joining a stream
            // midway doesn't begin with losses.
            if (!tr->started && held < 0)
                continue;
            tr->started = 1;
            // When the step ahead exceeds the depth, delta reaches slots past the highest, which
            // may still hold a sequence from an earlier turn. Comparing with e counts those as
            // lost too, where a test for -1 would not.
            const bool lost = held != e;
            if (lost)
                ++tr->lost_total;
            windowed_counters_add(tr->counters, 1, lost ? 1 : 0, t);
        }
        const int n = ahead < PKT_LOSS_TRACKER_SLOTS ? ahead : PKT_LOSS_TRACKER_SLOTS;
        for (int k = 1; k <= n; ++k)
            slot_at(tr, k) = -1;
        tr->highest = seq;
        tr->highest_ext = ext_add(tr->highest_ext, ahead);
    }
    // The offset is 0 for a new highest and negative for a late packet within the depth, which
    // fills its gap before it is judged. A duplicate rewrites the same value.
    slot_at(tr, diff16(seq, tr->highest)) = seq;
    return PJ_SUCCESS;
}

PJ_DEF(float) pkt_loss_tracker_get_loss_ratio(pkt_loss_tracker *tr, const pj_timestamp *t)
{
    if (!tr)
        return 0.0f;
    return windowed_counters_get_ratio(tr->counters, t);
}

PJ_DEF(pj_uint64_t) pkt_loss_tracker_get_lost_count(const pkt_loss_tracker *tr)
{
    return tr ? tr->lost_total : 0;
}
