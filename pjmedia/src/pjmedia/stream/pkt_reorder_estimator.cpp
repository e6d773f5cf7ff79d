/*
 * Learns how long to wait for late RTP packets from a histogram of arrival delays that gradually
 * forgets. Each counted update first marks the sequence in a ring of arrival bits, which weeds out
 * duplicates and yields a delay measured from the last in-order packet. That delay then gets its
 * share of the histogram, whose weights are kept near a total of one in Q30, and the target moves
 * to the bin where the running sum reaches the configured percentile. No lock is taken here, so
 * updates and reads of one estimator need serializing by the caller.
 */
#include <pjmedia/stream/pkt_reorder_estimator.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

namespace {

const char *const kSender = "pkt_reorder";
const pj_int64_t kOneQ30 = (pj_int64_t)1 << 30;
/* The forgetting factor creeps back towards this after a restart. */
const pj_int32_t kForgetGoal = 31788;

const pj_uint16_t kNotInOrder = PJMEDIA_RTP_SEQ_RESTARTED | PJMEDIA_RTP_SEQ_PROBATION |
                                PJMEDIA_RTP_SEQ_BAD | PJMEDIA_RTP_SEQ_DUPLICATE |
                                PJMEDIA_RTP_SEQ_OUT_OF_ORDER;

const char *name_of(const pkt_reorder_estimator *est)
{
    return est->name ? est->name : kSender;
}

// A clock set by the caller must deliver timestamps in the units of pj_get_timestamp(), because
// pj_elapsed_msec() later turns their difference into milliseconds.
void now_of(const pkt_reorder_estimator *est, pj_timestamp *now)
{
    if (est->clock)
        est->clock(est->clock_user, now);
    else
        pj_get_timestamp(now);
}

pj_uint64_t bit(unsigned pos)
{
    return (pj_uint64_t)1 << (pos % PKT_REORDER_WINDOW);
}

/* The arrival's delay in ms, or -1 when it must not count. */
pj_int64_t classify(pkt_reorder_estimator *est, pj_uint16_t seq, pj_uint16_t flags,
                    pj_uint16_t step)
{
    pj_timestamp now;
    now_of(est, &now);

    if (!(flags & kNotInOrder) && step < PKT_REORDER_WINDOW) {
        est->last_in_order = now;
        // Unsigned 16-bit arithmetic carries this over a wrap: seq 2 after head 65534 gives 4.
        const pj_uint16_t ahead = (pj_uint16_t)(seq - est->head_seq);
        if (ahead >= PKT_REORDER_WINDOW) {
            /* Every bit of the window would be passed over. */
            est->arrived = 0;
            est->head_bit = (pj_uint16_t)((est->head_bit + ahead) % PKT_REORDER_WINDOW);
        } else {
            // Clears the place of each sequence stepped over, and of the new head. A bit left from
            // the previous turn of the ring would make a late packet look like a duplicate.
            for (unsigned i = 0; i < ahead; ++i) {
                est->head_bit = (pj_uint16_t)((est->head_bit + 1) % PKT_REORDER_WINDOW);
                est->arrived &= ~bit(est->head_bit);
            }
        }
        est->head_seq = seq;
        // The bit can still be set here only when ahead is 0, that is when the head itself has
        // come again.
        if (est->arrived & bit(est->head_bit))
            return -1;
        est->arrived |= bit(est->head_bit);
        return 0;
    }

    if (flags & (PJMEDIA_RTP_SEQ_BAD | PJMEDIA_RTP_SEQ_DUPLICATE))
        return -1;

    if (flags & PJMEDIA_RTP_SEQ_OUT_OF_ORDER) {
        const pj_uint16_t behind = (pj_uint16_t)(est->head_seq - seq);
        if (behind < PKT_REORDER_WINDOW) {
            // Walks back from the head's bit; adding the window first keeps the unsigned value
            // from going below zero.
            const unsigned pos =
                (est->head_bit + PKT_REORDER_WINDOW - behind) % PKT_REORDER_WINDOW;
            if (est->arrived & bit(pos)) {
                PJ_LOG(3, (name_of(est), "Out-of-order dup seq=%u", (unsigned)seq));
                return -1;
            }
            est->arrived |= bit(pos);
        } else {
            PJ_LOG(3, (name_of(est),
                       "Out-of-order %u exceeds reordering buffer size (seq=%u, flag=%x, "
                       "head=%u)",
                       (unsigned)behind, (unsigned)seq, (unsigned)flags,
                       (unsigned)est->head_seq));
        }
        // A packet too late for the ring can't be checked for duplicates, but its delay still
        // counts.
        return (pj_int64_t)pj_elapsed_msec(&est->last_in_order, &now);
    }

    /* Restarted, in probation or jumped beyond the window: start over here. */
    est->head_seq = seq;
    est->head_bit = 0;
    // All ones make sequences from before the new start read as already arrived, so stragglers are
    // dropped as duplicates instead of adding delays.
    est->arrived = ~(pj_uint64_t)0;
    est->last_in_order = now;
    // A small step means a restart or probation, so what was learned is discarded. After a jump
    // beyond the window the histogram and target are kept.
    if (step < PKT_REORDER_WINDOW) {
        pj_bzero(est->bins, sizeof(est->bins));
        // With a factor of 0 the next delay takes the whole weight: 32768 << 15 is one in Q30.
        est->forget_q15 = 0;
        est->target_ms = PKT_REORDER_DEFAULT_DELAY_MS;
        if (flags & PJMEDIA_RTP_SEQ_RESTARTED)
            PJ_LOG(3, (name_of(est),
                       "Reset packet reordering target delay %dms (seq=%u, flag=%x, diff=%u)",
                       est->target_ms, (unsigned)seq, (unsigned)flags, (unsigned)step));
    } else {
        PJ_LOG(3, (name_of(est), "Jump exceeds reordering buffer size (seq=%u, flag=%x, diff=%u)",
                   (unsigned)seq, (unsigned)flags, (unsigned)step));
    }
    return -1;
}

void add_delay(pkt_reorder_estimator *est, pj_int64_t delay_ms, pj_int64_t percentile)
{
    // Rounds up, so delay 0 goes to bin 0 and 1 ms already to bin 1; delays beyond the range share
    // the last bin.
    pj_int64_t b = (delay_ms + PKT_REORDER_BIN_MS - 1) / PKT_REORDER_BIN_MS;
    if (b > PKT_REORDER_BINS - 1)
        b = PKT_REORDER_BINS - 1;

    const pj_int64_t f = est->forget_q15;
    pj_int64_t sum = 0;
    for (int k = 0; k < PKT_REORDER_BINS; ++k) {
        est->bins[k] = (pj_int32_t)(((pj_int64_t)est->bins[k] * f) >> 15);
        sum += est->bins[k];
    }
    // The new delay gets the weight the ageing took away. At the goal factor 31788 that is 980 <<
    // 15, about 3% of the total.
    est->bins[b] = (pj_int32_t)(est->bins[b] + ((32768 - f) << 15));
    // The aged bins should add up to f in Q30; the shift rounds each one down, and err is the
    // difference.
    const pj_int64_t err = sum - f * 32768;
    // Closes a quarter of the gap per delay: from 0 to 7947, then 13907. Early delays thus weigh
    // heavily and later ones less and less.
    est->forget_q15 = (pj_int32_t)(f + ((kForgetGoal - f) >> 2));

    /* Spread the rounding error over the bins, at most 1/16 of each; what
     * they cannot absorb is dropped. */
    pj_int64_t left = err < 0 ? -err : err;
    pj_int64_t running = 0;
    bool found = false;
    for (int k = 0; k < PKT_REORDER_BINS; ++k) {
        pj_int64_t corr = est->bins[k] >> 4;
        if (corr > left)
            corr = left;
        est->bins[k] = (pj_int32_t)(err > 0 ? est->bins[k] - corr : est->bins[k] + corr);
        left -= corr;
        running += est->bins[k];
        if (!found && running >= percentile) {
            found = true;
            const pj_int32_t target = k * PKT_REORDER_BIN_MS;
            if (target != est->target_ms) {
                est->target_ms = target;
                PJ_LOG(3, (name_of(est), "New packet reordering target delay %ums",
                           (unsigned)target));
            }
            // Once the target is known, the loop goes on only while there is rounding error left
            // to spread.
            if (left == 0)
                break;
        }
    }
}

} // namespace

PJ_DEF(pj_status_t) pkt_reorder_estimator_create(pj_pool_t *pool, const char *name,
                                                 float percent, pkt_reorder_estimator **out)
{
    if (out)
        *out = nullptr;
    if (!pool || !out)
        return PJ_EINVAL;
    pkt_reorder_estimator *est = PJ_POOL_ZALLOC_T(pool, pkt_reorder_estimator);
    if (!est) {
        PJ_LOG(1, (kSender, "pkt_reorder_estimator_create: no memory"));
        return PJ_ENOMEM;
    }
    double pct = percent;
    if (!(pct >= -100.0))       /* NaN lands here too */
        pct = pct > 0 ? 100.0 : -100.0;
    if (pct > 100.0)
        pct = 100.0;
    // The sign survives as a mode: 95 and -95 give the same percentile, but a negative one makes
    // updates ignore packets recovered by FEC. Zero turns the estimator off.
    est->percentile_q30 = (pj_int32_t)(pct / 100.0 * (double)kOneQ30);
    est->target_ms = PKT_REORDER_DEFAULT_DELAY_MS;
    est->forget_q15 = PKT_REORDER_FORGET_Q15;
    // Just the pointer is kept, so the string must outlive the estimator.
    est->name = name;
    *out = est;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pkt_reorder_estimator_set_clock(pkt_reorder_estimator *est,
                                                    pkt_reorder_clock_fn *clock,
                                                    void *user_data)
{
    if (!est)
        return PJ_EINVAL;
    est->clock = clock;
    est->clock_user = user_data;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pkt_reorder_estimator_update(pkt_reorder_estimator *est,
                                                 pj_uint16_t seq,
                                                 const pjmedia_rtp_seq_status *seq_st,
                                                 pj_bool_t fec_recovered)
{
    if (!est || !seq_st)
        return PJ_EINVAL;
    pj_int64_t pct = est->percentile_q30;
    if (pct == 0)
        return PJ_ENOTSUP;
    if (pct < 0) {
        if (fec_recovered)
            return PJ_EIGNORED;
        pct = -pct;
    }
    const pj_int64_t delay = classify(est, seq, seq_st->flag, seq_st->diff);
    if (delay < 0)
        return PJ_EIGNORED;
    add_delay(est, delay, pct);
    return PJ_SUCCESS;
}

PJ_DEF(pj_int32_t) pkt_reorder_estimator_get_delay(const pkt_reorder_estimator *est)
{
    return est ? est->target_ms : PKT_REORDER_DEFAULT_DELAY_MS;
}
