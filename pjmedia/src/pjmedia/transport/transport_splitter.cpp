/* The transport splitter: one slot per attached stream, received packets
 * handed to the stream of their payload type (and peer SSRC with the V2
 * demux), sent packets through the stream's transmit hook and the shaper
 * to the member transport, and the transmit rate compared with the sender
 * estimate per sample window. */
#include <pjmedia/transport/transport_splitter.h>
#include <pjmedia/ko_byte_order.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

namespace {

const char *const kSender = "tp_splitter";
const pj_int32_t kTypeSplitter = KO_TRANSPORT_TYPE_SPLITTER;
const pj_size_t kRtpHeader = 12;

// A slot whose bytes are zero is free, since pt 0 marks it so; attach and detach clear it with
// memset. The splitter lock guards the registration and the closing mark, while the three busy
// counters change under sync->mx so that a detach can wait on them without the splitter lock.
struct stream_slot
{
    pj_int32_t token;
    // Compared with incoming packets when the V2 demux is on; attach also uses it to recognise a
    // repeated registration, with V2 on or off.
    pj_uint32_t peer_ssrc;
    pj_uint8_t pt;              /* 0: free */
    // Set to 0 or 1 by attach from the payload type; incoming RTCP carries no payload type here,
    // so this is what picks its slot.
    pj_int32_t is_video;
    void *user_data;
    /* Counters rather than flags: one callback may run on several threads
     * at once (relay thread and media workers, shaper and stream thread). */
    pj_int32_t rtp_busy;
    pj_int32_t rtcp_busy;
    pj_int32_t tx_busy;
    // At most one of rtp_cb and rtp_cb_plain is set: transport_splitter_attach fills this one, the
    // table's attach the plain one, which gets neither payload type nor SSRC.
    transport_splitter_rtp_cb *rtp_cb;
    transport_splitter_rtcp_cb *rtcp_cb;
    transport_splitter_tx_hook *tx_hook;
    pjmedia_transport_rtp_cb *rtp_cb_plain;     /* attached through the table */
    pj_int32_t closing;         /* detach waits for its callbacks: no new entry */
};

/* The waits of detach and destroy. The mutex is a leaf: taken only for a
 * counter change or a wait, never held while another lock is taken or a
 * callback runs, so it sits outside the engine's lock order. */
struct splitter_sync
{
    std::mutex mx;
    // One condition serves waits for different slots and for the inflight count, so wakers use
    // notify_all: a single wake could reach a waiter whose own condition still does not hold.
    std::condition_variable cv;
    std::atomic<pj_int32_t> destroying{0};
    std::atomic<pj_int32_t> inflight{0};    /* threads inside an entry point */
    /* Leaf as well: only the statistics step runs under it. Senders of
     * several streams update the statistics at once without a shaper. */
    std::mutex stats_mx;
};

struct transport_splitter
{
    // Must stay the first member: from() casts the base pointer back to the whole splitter, and
    // what is handed out to callers, member and shaper is the address of this field.
    pjmedia_transport base;
    pj_int32_t destroy_member;
    pj_pool_t *pool;
    /* A pool-owned runtime lock: guards slots, count, V2 flag, estimator
     * and miss counter. Never held across a callback into a stream, hook
     * or member, so it stays outside the engine's lock order. */
    pj_lock_t *lock;
    pj_int32_t v2_demux;
    // Handed out under the lock, starting at 1, one per new slot, so with V2 a stale token does
    // not match a slot that was later reused for another stream.
    pj_int32_t next_token;
    stream_slot slots[TRANSPORT_SPLITTER_SLOTS];
    pj_int32_t attach_count;
    transport_splitter_tx_stats_t stats;
    voip_transport_splitter_params_t cfg;
    // Counts unmatched packets of both directions together, so the log at every tenth miss may
    // follow a mix of sent and received ones.
    pj_uint32_t miss_count;
    ko_traffic_shaper_t *shaper;
    void *bwe;
    pjmedia_transport *member;      /* the destroying flag is sync->destroying */
    pjmedia_endpt *endpt;
    /* Hooks copied at creation, so installing others later cannot change
     * a live splitter. */
    transport_splitter_hooks hooks;
    transport_splitter_clock_fn *clock;
    void *clock_user;
    splitter_sync *sync;
};

/* Leaf: held only to copy the record in or out. */
std::mutex g_hooks_mx;
transport_splitter_hooks g_hooks;
bool g_hooks_set = false;

/* What this thread is inside of, so that a detach or destroy called from
 * within a callback does not wait for itself. */
struct tl_entry
{
    const transport_splitter *s;
    int slot;                   /* -1: an entry point, else a stream callback */
};
// Entries nested deeper than this are not stored but counted in tl_overflow, so that pushes and
// pops still pair up.
const int kTlMax = 16;
thread_local tl_entry tl_stack[kTlMax];
thread_local int tl_depth = 0;
thread_local int tl_overflow = 0;

void tl_push(const transport_splitter *s, int slot)
{
    if (tl_depth < kTlMax)
        tl_stack[tl_depth++] = tl_entry{s, slot};
    else
        ++tl_overflow;
}

void tl_pop()
{
    // The overflowed entries are the newest, so they go first. With 16 stored and one in overflow,
    // the first pop brings tl_overflow to 0 and leaves the 16 stored entries; the next pop takes
    // the sixteenth.
    if (tl_overflow)
        --tl_overflow;
    else if (tl_depth > 0)
        --tl_depth;
}

// Counts rather than answers yes or no, because one thread can be in the same slot more than once.
// An RTP callback of slot 3 that sends a packet whose hook is also in slot 3 gives 2, matching the
// two busy counts this thread raised.
int tl_own(const transport_splitter *s, int slot)
{
    int n = 0;
    for (int i = 0; i < tl_depth; ++i)
        if (tl_stack[i].s == s && tl_stack[i].slot == slot)
            ++n;
    return n;
}

pj_status_t op_get_info(pjmedia_transport *tp, void *info);
pj_status_t op_attach(pjmedia_transport *tp, void *user_data, pjmedia_transport_rtp_cb *rtp_cb,
                      pjmedia_transport_rtcp_cb *rtcp_cb, void *tx_hook, int pt,
                      pj_uint32_t peer_ssrc);
pj_status_t op_detach(pjmedia_transport *tp, void *user_data);
pj_status_t op_send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *token);
pj_status_t op_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token);
pj_status_t op_send_rtp3(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token, int pt);
pj_status_t op_send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size);
pj_status_t op_send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *addr, unsigned addr_len,
                          const void *pkt, pj_size_t size);
pj_status_t op_media_start(pjmedia_transport *tp, pj_pool_t *pool, const void *sdp_local,
                           const void *sdp_remote, unsigned media_index);
pj_status_t op_media_stop(pjmedia_transport *tp);
pj_status_t op_destroy(pjmedia_transport *tp);
pj_status_t op_set_sender_bwe(pjmedia_transport *tp, void *bwe);
pj_status_t op_resend_rtp(pjmedia_transport *tp, int cache_kind, pj_uint16_t seq,
                          unsigned age_ms, pj_size_t *sent);
pj_status_t op_set_v2_demux(pjmedia_transport *tp, void *demux);
pj_status_t op_get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out);

// The entries are positional and must follow the member order of pjmedia_transport_op. Two
// operations are left null. The table's address also serves as the identity check in from().
pjmedia_transport_op kOps = {
    &op_get_info,   &op_attach,       &op_detach,     &op_send_rtp,        &op_send_rtp2,
    &op_send_rtp3,  &op_send_rtcp,    &op_send_rtcp2, nullptr,             nullptr,
    &op_media_start, &op_media_stop,  &op_destroy,    &op_set_sender_bwe,  &op_resend_rtp,
    &op_set_v2_demux, &op_get_packet_cache};

transport_splitter *from(pjmedia_transport *tp)
{
    // Both the type and the table address must fit before the cast, so a transport of another
    // kind, or null, yields null and the entry points return an error instead of reading foreign
    // memory.
    if (!tp || tp->type != kTypeSplitter || tp->op != &kOps)
        return nullptr;
    return reinterpret_cast<transport_splitter *>(tp);
}

pj_uint64_t system_now_ms(void *)
{
    pj_timestamp ts, freq;
    if (pj_get_timestamp(&ts) != PJ_SUCCESS || pj_get_timestamp_freq(&freq) != PJ_SUCCESS ||
        !freq.u64)
        return 0;
    // The product is formed in long double because ticks times 1000 would overflow 64 bits: at a 1
    // GHz clock that happens after about 213 days of ticks. With 2,500,000,000 ticks at that rate
    // the result is 2500. A failed clock read gives 0.
    return (pj_uint64_t)((long double)ts.u64 * 1000.0L / (long double)freq.u64);
}

/* An entry point of a thread that may race destroy: false once destroy has
 * begun (the caller returns at once). */
bool enter(transport_splitter *s)
{
    // The count goes up before the flag is read, while op_destroy sets the flag before it reads
    // the count. Whichever comes first, either this thread sees the flag and backs out, or destroy
    // sees the count and waits. Testing the flag first would leave a gap between the two.
    s->sync->inflight.fetch_add(1);
    if (s->sync->destroying.load()) {
        std::lock_guard<std::mutex> g(s->sync->mx);
        s->sync->inflight.fetch_sub(1);
        s->sync->cv.notify_all();
        return false;
    }
    tl_push(s, -1);
    return true;
}

void leave(transport_splitter *s)
{
    tl_pop();
    // The count drops under the mutex that the waiter holds while it checks its condition. Without
    // it, the drop and the notify could fall between that check and the sleep, and the wake-up
    // would be lost.
    std::lock_guard<std::mutex> g(s->sync->mx);
    s->sync->inflight.fetch_sub(1);
    s->sync->cv.notify_all();
}

/* Under the splitter lock. */
void mark_busy(transport_splitter *s, pj_int32_t *busy)
{
    // The callers hold the splitter lock from choosing the slot until this count is up. Detach
    // sets closing under the same lock, so it either hides the slot before the choice or finds the
    // raised count when it waits.
    std::lock_guard<std::mutex> g(s->sync->mx);
    ++*busy;
}

void clear_busy(transport_splitter *s, pj_int32_t *busy)
{
    std::lock_guard<std::mutex> g(s->sync->mx);
    --*busy;
    s->sync->cv.notify_all();
}

bool matches_send(const transport_splitter *s, const stream_slot &sl, int pt, pj_int32_t token)
{
    // Without V2 the token is ignored and the lowest slot with the payload type wins; with V2 the
    // token must fit too. Payload type 0 matches no slot, since it marks a free one.
    return sl.pt != 0 && !sl.closing && sl.pt == pt && (!s->v2_demux || sl.token == token);
}

/* Waits until no callback of slot i runs, other than the caller's own. No
 * time limit: the stream may be freed as soon as detach returns. */
void ensure_callbacks_not_busy(transport_splitter *s, int i)
{
    const int own = tl_own(s, i);
    stream_slot &sl = s->slots[i];
    std::unique_lock<std::mutex> g(s->sync->mx);
    // The three counters are added up because a detach must outlast RTP, RTCP and transmit
    // callbacks alike. The caller's own entries are allowed to remain: with own 1, a sum of 1 ends
    // the wait, a sum of 2 means another thread is still inside.
    auto idle = [&] { return sl.rtp_busy + sl.rtcp_busy + sl.tx_busy <= own; };
    if (idle())
        return;
    const pj_int32_t token = sl.token;
    // The mutex is dropped for the log call, as it is a leaf. A callback that ends in the meantime
    // is not missed, because the wait below tests the condition before it sleeps.
    g.unlock();
    PJ_LOG(4, (kSender, "ensure_callbacks_not_busy waiting for stream %d", token));
    g.lock();
    s->sync->cv.wait(g, idle);
}

pj_status_t do_attach(transport_splitter *s, void *user_data, transport_splitter_rtp_cb *rtp_cb,
                      pjmedia_transport_rtp_cb *rtp_cb_plain, transport_splitter_rtcp_cb *rtcp_cb,
                      transport_splitter_tx_hook *tx_hook, int pt, pj_uint32_t peer_ssrc,
                      pj_int32_t *token);

// Folds the running streak into the totals; outside a streak it does nothing, so it can be called
// at each window that does not overshoot. Three overshooting windows of 1000 ms end as 3000 ms
// added to the total, one more streak, and 3000 as the longest if that beats the old value.
void splitter_tx_stats_end_streak(transport_splitter_tx_stats_t *st)
{
    if (!st->in_streak)
        return;
    st->total_streak_ms += st->current_streak_ms;
    ++st->streak_count;
    if (st->current_streak_ms > st->longest_streak_ms)
        st->longest_streak_ms = st->current_streak_ms;
    st->in_streak = 0;
    st->current_streak_ms = 0;
}

// Adds one sent packet to the statistics and first closes the sample window if it has run its
// time. There is no timer: a window is judged when the next packet arrives, and that packet counts
// towards the new window. The caller holds stats_mx.
void splitter_tx_stats_update(transport_splitter_tx_stats_t *st,
                              const voip_transport_splitter_params_t *cfg, pj_uint64_t now,
                              pj_size_t size, pj_uint32_t bwe_sample)
{
    // Zero means not started, so the first packet opens the window and also serves as the point
    // from which the gap to the first overshoot is measured.
    if (!st->window_start_ms)
        st->window_start_ms = now;
    if (!st->last_overshoot_ms)
        st->last_overshoot_ms = now;
    // A clock that steps back gives 0 instead of a huge unsigned difference, so the window simply
    // stays open.
    const pj_uint64_t elapsed = now >= st->window_start_ms ? now - st->window_start_ms : 0;
    if (elapsed >= cfg->sample_interval_ms) {
        // The packet count divides the sum of the estimates below, so an empty window must not get
        // that far.
        if (!st->window_packets)
            return;
        // The estimate is sampled once per packet, and the mean over the window is what the sent
        // bits are held against. A mean of 0, as without an estimator, skips the judgement but
        // still starts a new window.
        const pj_uint64_t expected = st->window_bwe_sum / st->window_packets;
        if (expected) {
            // Positive means more was sent than estimated. With 3600 bytes in the window and a
            // mean estimate of 24000, diff is 28800 - 24000 = 4800 and perc becomes 20.
            const pj_int32_t diff = (pj_int32_t)(st->window_bytes * 8u - expected);
            const pj_uint64_t mag = diff < 0 ? (pj_uint64_t)(-(pj_int64_t)diff) : (pj_uint64_t)diff;
            /* In 64 bits: a 32-bit product overflows past 42.9 Mbit. */
            const pj_uint32_t perc = (pj_uint32_t)(mag * 100u / expected);
            static const pj_uint32_t kThresh[3] = {10, 20, 40};
            pj_uint32_t *counters = diff > 0 ? st->overshoot : st->undershoot;
            // The counters are cumulative: a deviation of 20 percent raises the 10 and the 20
            // counter but not the 40 one. An exact hit has perc 0 and raises none, so it does not
            // matter that it selects undershoot.
            for (int i = 0; i < 3 && perc >= kThresh[i]; ++i)
                ++counters[i];
            // The streak has its own configured margin, apart from the three fixed thresholds. An
            // overshoot below that margin may raise a counter above and still end the streak.
            if (diff <= 0 || perc < cfg->overshoot_margin_perc) {
                splitter_tx_stats_end_streak(st);
            } else {
                // Measures from the close of the last overshooting window to the start of this
                // one. Since a close also starts the next window, two overshooting windows in a
                // row give a gap of 0.
                const pj_uint64_t gap = st->window_start_ms > st->last_overshoot_ms
                                            ? st->window_start_ms - st->last_overshoot_ms
                                            : 0;
                // A new streak adds the pause before it to total_between_ms, except for the first
                // one, which has no earlier streak to be measured from; had_streak remembers that
                // difference.
                if (!st->in_streak) {
                    st->in_streak = 1;
                    if (st->had_streak)
                        st->total_between_ms += (pj_uint32_t)gap;
                    else
                        st->had_streak = 1;
                }
                st->current_streak_ms += (pj_uint32_t)elapsed;
                /* since_last[] is 1 s .. 30 s; counted from 30 s down. */
                static const pj_uint32_t kSince[5] = {1000, 5000, 10000, 15000, 30000};
                // Each counter includes the shorter gaps, so the walk goes from the longest limit
                // down and stops at the first one exceeded. A gap of 6000 ms raises the 30, 15 and
                // 10 s counters and stops at 5000; a gap of 0 raises all five.
                for (int i = 4; i >= 0 && gap <= kSince[i]; --i)
                    ++st->since_last[i];
                st->last_overshoot_ms = now;
            }
        }
        st->window_start_ms = now;
        st->window_bytes = 0;
        st->window_bwe_sum = 0;
        st->window_packets = 0;
    }
    // Runs after a possible close, so the packet that found the old window over is the first of
    // the new one.
    st->window_bytes += size;
    st->window_bwe_sum += bwe_sample;
    ++st->window_packets;
}

/* The send step below the shaper. */
pj_status_t send_rtp_impl(void *user_data, const void *pkt, pj_size_t size, pj_uint32_t flags,
                          void *token, int pt)
{
    // Reached in two ways: directly from op_send_rtp3 when there is no shaper, or from the shaper,
    // which received this function and the base pointer through shaper_start. It therefore checks
    // the pointer and enters for itself.
    transport_splitter *s = from(static_cast<pjmedia_transport *>(user_data));
    if (!s || !pkt)
        return PJ_EINVAL;
    if (!enter(s))
        return PJ_EINVALIDOP;
    const pj_int32_t tok = TRANSPORT_SPLITTER_TOKEN_OF(token);
    /* One pass under the lock for the stream's hook and the estimator. */
    void *bwe;
    // A packet shorter than an RTP header gets no hook and is not counted as a miss, but it is
    // still reported to the estimator, counted in the statistics and handed to the member.
    if (size >= kRtpHeader) {
        pj_lock_acquire(s->lock);
        bwe = s->bwe;
        int found = -1;
        for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
            if (matches_send(s, s->slots[i], pt, tok)) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            stream_slot &sl = s->slots[found];
            transport_splitter_tx_hook *hook = sl.tx_hook;
            void *user = sl.user_data;
            if (hook)
                mark_busy(s, &sl.tx_busy);
            // The hook runs without the lock, so it may call back into the splitter from this or
            // another thread. The hook and its user pointer were copied before the release; the
            // busy count keeps a detach on another thread waiting until the hook returns.
            pj_lock_release(s->lock);
            if (hook) {
                tl_push(s, found);
                hook(user, pkt, size, pt);
                tl_pop();
                clear_busy(s, &sl.tx_busy);
            }
        } else {
            // A miss does not stop the packet: it skips the hook but still goes on to the member.
            // The number is copied under the lock, and the log follows at 10, 20, 30 and so on to
            // keep a steady stream of misses from flooding it.
            const pj_uint32_t miss = ++s->miss_count;
            pj_lock_release(s->lock);
            if (miss % 10 == 0)
                PJ_LOG(4, (kSender, "send_rtp_impl error: failed with invalid token %d", tok));
        }
    } else {
        pj_lock_acquire(s->lock);
        bwe = s->bwe;
        pj_lock_release(s->lock);
    }
    if (bwe && s->hooks.bwe_on_rtp_sent)
        s->hooks.bwe_on_rtp_sent(bwe, pkt, size);
    const pj_uint32_t sample = bwe && s->hooks.bwe_get_combined ? s->hooks.bwe_get_combined(bwe)
                                                                : 0;
    {
        // The clock is read under the same mutex because transport_splitter_set_clock replaces the
        // function and its argument under it; the two must be read as a pair.
        std::lock_guard<std::mutex> g(s->sync->stats_mx);
        splitter_tx_stats_update(&s->stats, &s->cfg, s->clock(s->clock_user), size, sample);
    }
    // This remains the result when there is no member or it has no send_rtp2. The hook, the
    // estimator and the statistics have already seen the packet by then, whatever the member
    // returns.
    pj_status_t status = PJ_EINVAL;
    if (s->member && s->member->op && s->member->op->send_rtp2)
        status = s->member->op->send_rtp2(s->member, pkt, size, flags, token);
    leave(s);
    return status;
}

/* RTP from the member. The table's callback carries neither payload type
 * nor SSRC: both come from the header, which must be whole. */
void splitter_rtp_cb(void *user_data, void *pkt, pj_ssize_t size)
{
    transport_splitter *s = from(static_cast<pjmedia_transport *>(user_data));
    if (!s || !pkt || size < (pj_ssize_t)kRtpHeader)
        return;
    if (!enter(s))
        return;
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(pkt);
    // The top bit of the second byte is the RTP marker and must not enter the comparison: 0xE0
    // gives payload type 96, just as 0x60 does.
    const int pt = b[1] & 0x7F;
    const pj_uint32_t ssrc = ko_be_get32(b + 8);
    pj_lock_acquire(s->lock);
    int chosen = -1;
    bool matched = false;
    for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
        const stream_slot &sl = s->slots[i];
        if (sl.pt == 0 || sl.closing || sl.pt != pt || (s->v2_demux && sl.peer_ssrc != ssrc))
            continue;
        // Matched and chosen are kept apart: a slot that fits but has no RTP callback lets the
        // search go on, and if nothing better follows, the packet is dropped without counting as a
        // miss.
        matched = true;
        if (sl.rtp_cb || sl.rtp_cb_plain) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        pj_uint32_t miss = 0;
        if (!matched)
            miss = ++s->miss_count;
        pj_lock_release(s->lock);
        if (!matched && miss % 10 == 0)
            PJ_LOG(2, (kSender, "splitter rtp cb error: unknown pt %d peer_ssrc %08X", pt, ssrc));
        leave(s);
        return;
    }
    stream_slot &sl = s->slots[chosen];
    transport_splitter_rtp_cb *cb = sl.rtp_cb;
    pjmedia_transport_rtp_cb *plain = sl.rtp_cb_plain;
    void *user = sl.user_data;
    // The order matters: the count goes up while the lock is still held, and the callback and user
    // pointer are already copied. From the release on, a detach can mark the slot closing but must
    // wait for the count to drop before clearing it.
    mark_busy(s, &sl.rtp_busy);
    pj_lock_release(s->lock);
    tl_push(s, chosen);
    if (cb)
        cb(user, pkt, size, pt, ssrc);
    else
        plain(user, pkt, size);
    tl_pop();
    clear_busy(s, &sl.rtp_busy);
    leave(s);
}

void splitter_rtcp_cb(void *user_data, void *pkt, pj_ssize_t size, int is_video,
                      pj_uint32_t peer_ssrc)
{
    transport_splitter *s = from(static_cast<pjmedia_transport *>(user_data));
    if (!s || !pkt || size <= 0)
        return;
    if (!enter(s))
        return;
    // Slots hold exactly 0 or 1, so any other nonzero value from the member has to be reduced to 1
    // before the comparison.
    const int video = is_video ? 1 : 0;
    pj_lock_acquire(s->lock);
    int chosen = -1;
    for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
        const stream_slot &sl = s->slots[i];
        // Without V2 the lowest slot of the same media kind with an RTCP callback takes the
        // packet, even if several streams of that kind are attached; the SSRC separates them once
        // V2 is on.
        if (sl.pt == 0 || sl.closing || sl.is_video != video ||
            (s->v2_demux && sl.peer_ssrc != peer_ssrc))
            continue;
        if (sl.rtcp_cb) {
            chosen = i;
            break;
        }
    }
    if (chosen < 0) {
        pj_lock_release(s->lock);
        PJ_LOG(3, (kSender,
                   "splitter rtcp cb error: no callback is registerd for is_video %d "
                   "peer_ssrc %08X",
                   video, peer_ssrc));
        leave(s);
        return;
    }
    stream_slot &sl = s->slots[chosen];
    transport_splitter_rtcp_cb *cb = sl.rtcp_cb;
    void *user = sl.user_data;
    mark_busy(s, &sl.rtcp_busy);
    pj_lock_release(s->lock);
    tl_push(s, chosen);
    cb(user, pkt, size, video, peer_ssrc);
    tl_pop();
    clear_busy(s, &sl.rtcp_busy);
    leave(s);
}

pj_status_t do_attach(transport_splitter *s, void *user_data, transport_splitter_rtp_cb *rtp_cb,
                      pjmedia_transport_rtp_cb *rtp_cb_plain, transport_splitter_rtcp_cb *rtcp_cb,
                      transport_splitter_tx_hook *tx_hook, int pt, pj_uint32_t peer_ssrc,
                      pj_int32_t *token)
{
    // Payload type 0 is refused because it marks a free slot, and 127 is the largest value that
    // fits the seven bits of the RTP header.
    if (pt <= 0 || pt > 127) {
        PJ_LOG(4, (kSender, "transport_attach invalid payload type %d", pt));
        return PJ_EINVAL;
    }
    pj_status_t status = pj_lock_acquire(s->lock);
    if (status != PJ_SUCCESS)
        return status;
    for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
        const stream_slot &sl = s->slots[i];
        // An identical registration gets its old token back, with no second slot, no higher count
        // and no call to the member, so one detach undoes both calls. A slot that is closing does
        // not qualify: its owner is leaving, and the new registration needs a slot of its own.
        if (sl.pt != 0 && !sl.closing && sl.peer_ssrc == peer_ssrc && sl.pt == pt &&
            sl.rtp_cb == rtp_cb && sl.rtp_cb_plain == rtp_cb_plain && sl.rtcp_cb == rtcp_cb &&
            sl.tx_hook == tx_hook && sl.user_data == user_data) {
            *token = sl.token;
            PJ_LOG(3, (kSender,
                       "transport_need_attach the same callbacks have already been registered "
                       "at index %d, peer_ssrc 0x%X with stream_token %d",
                       i, peer_ssrc, sl.token));
            return pj_lock_release(s->lock);
        }
    }
    int idx = -1;
    for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
        // A closing slot keeps its payload type until detach has cleared it, so it cannot be
        // handed out while its callbacks are still running.
        if (s->slots[i].pt == 0) {
            idx = i;
            break;
        }
    }
    if (idx < 0) {
        pj_lock_release(s->lock);
        PJ_LOG(4, (kSender, "transport_attach not enough space for callbacks"));
        return PJ_ETOOMANY;
    }
    stream_slot &sl = s->slots[idx];
    std::memset(&sl, 0, sizeof(sl));
    sl.token = s->next_token++;
    sl.peer_ssrc = peer_ssrc;
    sl.pt = (pj_uint8_t)pt;
    // Payload types 96 to 104 are taken as video, the rest as audio. For example, 98 gives 1 and
    // 111 gives 0. The RTCP path relies on this, so a video type outside the range would not
    // receive video RTCP.
    sl.is_video = (pt >= 96 && pt <= 104) ? 1 : 0;
    sl.user_data = user_data;
    sl.rtp_cb = rtp_cb;
    sl.rtp_cb_plain = rtp_cb_plain;
    sl.rtcp_cb = rtcp_cb;
    sl.tx_hook = tx_hook;
    const pj_int32_t tok = sl.token;
    *token = tok;
    PJ_LOG(4, (kSender,
               "transport_attach payload %d is registered at index %d, peer_ssrc 0x%X, stream "
               "token %d",
               pt, idx, peer_ssrc, tok));
    // The shaper starts with the attachment that takes the count from 0 to 1, and do_detach stops
    // it on the way back from 1 to 0.
    if (s->attach_count++ == 0 && s->shaper && s->hooks.shaper_start)
        (void)s->hooks.shaper_start(s->shaper, &s->base, &send_rtp_impl);
    pj_lock_release(s->lock);

    // The member is told after the slot is filled and the lock released, so a packet it delivers
    // at once already finds its stream. It gets the splitter as user data and no transmit hook, as
    // the splitter calls the hooks itself.
    if (s->member && s->member->op && s->member->op->attach) {
        status = s->member->op->attach(s->member, &s->base, &splitter_rtp_cb, &splitter_rtcp_cb,
                                       nullptr, pt, peer_ssrc);
        if (status != PJ_SUCCESS) {
            /* An earlier attachment already brought packets in: one may
             * have found this slot meanwhile. */
            pj_lock_acquire(s->lock);
            // Undoing takes the same two steps as a detach: close the slot, wait without the lock,
            // then clear it.
            s->slots[idx].closing = 1;
            pj_lock_release(s->lock);
            ensure_callbacks_not_busy(s, idx);
            pj_lock_acquire(s->lock);
            std::memset(&s->slots[idx], 0, sizeof(stream_slot));
            --s->attach_count;
            pj_lock_release(s->lock);
            PJ_LOG(4, (kSender, "transport_attach member refused payload %d: %d", pt, status));
            return status;
        }
    }
    return PJ_SUCCESS;
}

/* find(slot) -> index under the lock, then the shared detach tail. */
template <typename Match>
pj_status_t do_detach(transport_splitter *s, void *user_data, int pt, pj_int32_t token,
                      Match match)
{
    if (s->member && s->member->op && s->member->op->detach)
        (void)s->member->op->detach(s->member, &s->base);
    pj_lock_acquire(s->lock);
    /* The slot of the stream that asks goes first: without V2 several
     * streams share a payload type, and freeing another's slot would leave
     * this one reachable after its owner is gone. */
    int idx = -1, first = -1;
    for (int i = 0; i < TRANSPORT_SPLITTER_SLOTS; ++i) {
        // Slots already closing are passed over, so two detaches running at once cannot both pick
        // and clear the same slot.
        if (s->slots[i].pt != 0 && !s->slots[i].closing && match(s->slots[i])) {
            if (first < 0)
                first = i;
            if (user_data && s->slots[i].user_data == user_data) {
                idx = i;
                break;
            }
        }
    }
    // Falls back to the lowest matching slot when none belongs to the caller. If streams A and B
    // hold slots 0 and 1 with the same payload type, a detach by B takes slot 1, while one with a
    // null user_data takes slot 0.
    if (idx < 0)
        idx = first;
    if (idx < 0) {
        const pj_int32_t remaining = s->attach_count;
        pj_lock_release(s->lock);
        PJ_LOG(4, (kSender, "transport_detach stream failed with invalid token %d", token));
        PJ_LOG(4, (kSender, "transport_detach stream %d at index %d remaining count %d", token,
                   -1, remaining));
        (void)pt;
        return PJ_ENOTFOUND;
    }
    // From here on no search picks the slot, so its busy counts can only fall. The wait then runs
    // without the lock, because a callback may need that lock to finish, for instance to send a
    // packet.
    s->slots[idx].closing = 1;
    pj_lock_release(s->lock);

    ensure_callbacks_not_busy(s, idx);

    pj_lock_acquire(s->lock);
    const pj_int32_t tok = s->slots[idx].token;
    std::memset(&s->slots[idx], 0, sizeof(stream_slot));
    const pj_int32_t before = s->attach_count;
    // The count may already be 0, because op_destroy resets it; the test keeps it from going
    // negative.
    if (s->attach_count > 0)
        --s->attach_count;
    const pj_int32_t remaining = s->attach_count;
    pj_lock_release(s->lock);
    PJ_LOG(4, (kSender, "transport_detach stream %d at index %d remaining count %d", tok, idx,
               remaining));
    // Requires the step from 1 to 0 in this very call. If op_destroy has reset the count, before
    // is 0 and the shaper is not stopped a second time from here.
    if (before == 1 && remaining == 0 && s->shaper && s->hooks.shaper_stop)
        (void)s->hooks.shaper_stop(s->shaper);
    return PJ_SUCCESS;
}

pj_status_t op_get_info(pjmedia_transport *tp, void *info)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->get_info)
        return PJ_ENOTSUP;
    return s->member->op->get_info(s->member, info);
}

// Registers the table's callback as the plain one and drops the token, since this interface has no
// way to return it. With V2 on, a sender needs the token from transport_splitter_attach for its
// hook to be found.
pj_status_t op_attach(pjmedia_transport *tp, void *user_data, pjmedia_transport_rtp_cb *rtp_cb,
                      pjmedia_transport_rtcp_cb *rtcp_cb, void *tx_hook, int pt,
                      pj_uint32_t peer_ssrc)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    pj_int32_t token = 0;
    return do_attach(s, user_data, nullptr, rtp_cb, rtcp_cb,
                     reinterpret_cast<transport_splitter_tx_hook *>(tx_hook), pt, peer_ssrc,
                     &token);
}

/* The table's detach names only the stream: its lowest slot goes. */
pj_status_t op_detach(pjmedia_transport *tp, void *user_data)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    // The token -1 serves the log alone; the match goes by user_data.
    return do_detach(s, user_data, 0, -1,
                     [&](const stream_slot &sl) { return sl.user_data == user_data; });
}

pj_status_t op_send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *token)
{
    return op_send_rtp2(tp, pkt, size, 0, token);
}

pj_status_t op_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token)
{
    if (!pkt)
        return PJ_EINVAL;
    // Takes the payload type from the header when the caller gives none. A packet under two bytes
    // has no such field and gets 0, which matches no slot.
    const int pt = size >= 2 ? (static_cast<const pj_uint8_t *>(pkt)[1] & 0x7F) : 0;
    return op_send_rtp3(tp, pkt, size, flags, token, pt);
}

pj_status_t op_send_rtp3(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token, int pt)
{
    transport_splitter *s = from(tp);
    if (!s || !pkt)
        return PJ_EINVAL;
    // Without a shaper the send step runs at once in the caller's thread. With one, the packet
    // goes to shaper_send, which the creation check guarantees to exist, and reaches send_rtp_impl
    // through the shaper.
    if (!s->shaper)
        return send_rtp_impl(&s->base, pkt, size, flags, token, pt);
    if (!enter(s))
        return PJ_EINVALIDOP;
    const pj_status_t status = s->hooks.shaper_send(s->shaper, pkt, size, flags, token, pt);
    leave(s);
    return status;
}

// RTCP goes straight to the member: no shaper, no transmit hook and no share in the rate
// statistics.
pj_status_t op_send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->send_rtcp)
        return PJ_EINVAL;
    if (!enter(s))
        return PJ_EINVALIDOP;
    const pj_status_t status = s->member->op->send_rtcp(s->member, pkt, size);
    leave(s);
    return status;
}

pj_status_t op_send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *addr, unsigned addr_len,
                          const void *pkt, pj_size_t size)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->send_rtcp2)
        return PJ_EINVAL;
    if (!enter(s))
        return PJ_EINVALIDOP;
    const pj_status_t status = s->member->op->send_rtcp2(s->member, addr, addr_len, pkt, size);
    leave(s);
    return status;
}

pj_status_t op_media_start(pjmedia_transport *tp, pj_pool_t *pool, const void *sdp_local,
                           const void *sdp_remote, unsigned media_index)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->media_start)
        return PJ_EINVAL;
    return s->member->op->media_start(s->member, pool, sdp_local, sdp_remote, media_index);
}

pj_status_t op_media_stop(pjmedia_transport *tp)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->media_stop)
        return PJ_EINVAL;
    return s->member->op->media_stop(s->member);
}

pj_status_t op_set_sender_bwe(pjmedia_transport *tp, void *bwe)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    pj_lock_acquire(s->lock);
    // Stored under the lock because send_rtp_impl reads it there for each packet. A null pointer
    // turns off both the reports and the samples, which then count as 0.
    s->bwe = bwe;
    if (s->member && s->member->op && s->member->op->set_sender_bwe)
        (void)s->member->op->set_sender_bwe(s->member, bwe);
    return pj_lock_release(s->lock);
}

pj_status_t op_resend_rtp(pjmedia_transport *tp, int cache_kind, pj_uint16_t seq,
                          unsigned age_ms, pj_size_t *sent)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->resend_rtp)
        return PJ_EINVALIDOP;
    // A resend is the member's own business and passes neither the hook nor the shaper nor the
    // statistics of this splitter.
    return s->member->op->resend_rtp(s->member, cache_kind, seq, age_ms, sent);
}

/* The table carries the flag as a pointer-sized integer. */
pj_status_t op_set_v2_demux(pjmedia_transport *tp, void *demux)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    const int enabled = demux ? 1 : 0;
    pj_lock_acquire(s->lock);
    PJ_LOG(4, (kSender, "set V2 demux enabled = %d", enabled));
    s->v2_demux = enabled;
    pj_lock_release(s->lock);
    return PJ_SUCCESS;
}

pj_status_t op_get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out)
{
    transport_splitter *s = from(tp);
    if (!s || !s->member || !s->member->op || !s->member->op->get_packet_cache)
        return PJ_EINVAL;
    return s->member->op->get_packet_cache(s->member, out);
}

void graceful_exit_wait(transport_splitter *s)
{
    ko_mutex_t *m = s->hooks.stream_mutex ? s->hooks.stream_mutex() : nullptr;
    int held = 0;
    // If this thread owns the stream mutex, it gives up all its levels before the wait, so that
    // workers needing the mutex can go on. The unlocked read of owner is enough for this question,
    // as it asks about the calling thread itself. A failed unlock sets held to 0, so nothing is
    // locked again below.
    if (m && __atomic_load_n(&m->owner, __ATOMIC_RELAXED) == pj_thread_this() &&
        ko_mutex_unlock_all(m, &held) != PJ_SUCCESS)
        held = 0;
    PJ_LOG(4, (kSender, "transport splitter waiting endpoint event"));
    const unsigned timeout = s->cfg.tp_splitter_endpt_event_waiting_timeout_msec;
    // A timeout is logged and the teardown goes on; the wait for threads still inside the splitter
    // follows in op_destroy, without a time limit.
    if (pjmedia_endpt_wait_worker_events(s->endpt, timeout) != PJ_SUCCESS)
        PJ_LOG(1, (kSender, "transport splitter timeout for waiting event for graceful exit (%u)",
                   timeout));
    PJ_LOG(4, (kSender, "transport splitter waiting endpoint event done"));
    // Restores the depth the caller had, so its own unlock calls still balance.
    if (m && held > 0)
        (void)ko_mutex_lock_n(m, held);
}

pj_status_t op_destroy(pjmedia_transport *tp)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    // Must come first: from here enter() turns new threads away, so the inflight count that is
    // awaited below can run down.
    s->sync->destroying.store(1);
    /* Streams still attached left the shaper running: its thread sends
     * through this splitter, so it stops before anything goes. */
    pj_lock_acquire(s->lock);
    const pj_int32_t attached = s->attach_count;
    // Resetting the count under the lock leaves the stop of the shaper to this function; a detach
    // that comes later sees 0 and does not repeat it.
    s->attach_count = 0;
    pj_lock_release(s->lock);
    if (attached > 0 && s->shaper && s->hooks.shaper_stop)
        (void)s->hooks.shaper_stop(s->shaper);
    if (s->destroy_member && s->member && s->member->op && s->member->op->destroy)
        (void)s->member->op->destroy(s->member);
    PJ_LOG(4, (kSender, "transport_destroy"));
    if (s->cfg.enable_tp_splitter_endpt_event_for_graceful_exit && s->endpt)
        graceful_exit_wait(s);
    /* A thread that passed the destroying check before it was set may still
     * be inside; the pool goes only after it left. */
    {
        const int own = tl_own(s, -1);
        std::unique_lock<std::mutex> g(s->sync->mx);
        // Stream callbacks and hooks run between enter and leave, so this one count covers them
        // too and the slots need no waits of their own. Entries of the calling thread are
        // deducted, since they cannot end while it waits here.
        s->sync->cv.wait(g, [&] { return s->sync->inflight.load() <= own; });
    }
    // The splitter itself lives in the pool, so the pool goes last. The sync object was made with
    // new and needs its own delete, while s is still readable.
    pj_lock_destroy(s->lock);
    delete s->sync;
    pj_pool_release(s->pool);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) transport_splitter_set_hooks(const transport_splitter_hooks *hooks)
{
    std::lock_guard<std::mutex> g(g_hooks_mx);
    // Null leaves the old table in place and clears the flag instead; splitters created from then
    // on start with no hooks, and existing ones keep their copies.
    if (hooks)
        g_hooks = *hooks;
    g_hooks_set = hooks != nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_transport_splitter_create(
    pjmedia_endpt *endpt, const char *name, pjmedia_transport *member, int destroy_member,
    ko_traffic_shaper_t *shaper, const voip_transport_splitter_params_t *cfg,
    pjmedia_transport **out)
{
    if (!endpt || !cfg || !out)
        return PJ_EINVAL;
    transport_splitter_hooks hooks;
    std::memset(&hooks, 0, sizeof(hooks));
    {
        std::lock_guard<std::mutex> g(g_hooks_mx);
        if (g_hooks_set)
            hooks = g_hooks;
    }
    // op_send_rtp3 calls shaper_send without testing it whenever a shaper is set, so the pair has
    // to be complete here. The start and stop hooks are optional and tested where they are used.
    if (shaper && !hooks.shaper_send) {
        PJ_LOG(2, (kSender, "transport splitter: a shaper was given but no shaper hooks exist"));
        return PJ_EINVALIDOP;
    }
    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, name ? name : "tpad%p", 512, 512);
    if (!pool)
        return PJ_ENOMEM;
    // The zeroed memory is the initial state: free slots, V2 off, no estimator, empty statistics
    // and a statistics window not yet started.
    transport_splitter *s =
        static_cast<transport_splitter *>(pj_pool_zalloc(pool, sizeof(transport_splitter)));
    // Allocated apart from the pool because the mutexes and the condition variable need their
    // constructors and destructors run, which zeroed pool memory does not provide.
    splitter_sync *sync = s ? new (std::nothrow) splitter_sync() : nullptr;
    if (!s || !sync) {
        PJ_LOG(1, (kSender, "transport splitter: out of memory"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    std::strncpy(s->base.name, pj_pool_getobjname(pool), sizeof(s->base.name) - 1);
    // strncpy writes no terminator when the pool name fills the field, so the last byte is set by
    // hand.
    s->base.name[sizeof(s->base.name) - 1] = '\0';
    s->base.type = kTypeSplitter;
    s->base.op = &kOps;
    s->pool = pool;
    s->sync = sync;
    PJ_LOG(4, (kSender, "splitter->mutex"));
    pj_status_t status = pj_lock_create_recursive_mutex(pool, s->base.name, &s->lock);
    if (status != PJ_SUCCESS) {
        delete sync;
        pj_pool_release(pool);
        return status;
    }
    s->shaper = shaper;
    // A null member is accepted; the operations that forward to it test for it, and an attach then
    // simply registers the stream here.
    s->member = member;
    s->destroy_member = destroy_member;
    s->next_token = 1;
    s->cfg = *cfg;
    s->endpt = endpt;
    s->hooks = hooks;
    s->clock = &system_now_ms;
    *out = &s->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) transport_splitter_attach(pjmedia_transport *tp, void *user_data,
                                              transport_splitter_rtp_cb *rtp_cb,
                                              transport_splitter_rtcp_cb *rtcp_cb,
                                              transport_splitter_tx_hook *tx_hook, int pt,
                                              pj_uint32_t peer_ssrc, pj_int32_t *token)
{
    transport_splitter *s = from(tp);
    if (!s || !token)
        return PJ_EINVAL;
    return do_attach(s, user_data, rtp_cb, nullptr, rtcp_cb, tx_hook, pt, peer_ssrc, token);
}

PJ_DEF(pj_status_t) transport_splitter_detach(pjmedia_transport *tp, void *user_data, int pt,
                                              pj_int32_t token)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    /* Read under the lock inside the match: the flag may change. */
    return do_detach(s, user_data, pt, token, [&](const stream_slot &sl) {
        // Without V2 the token is ignored, and do_detach prefers the matching slot whose user_data
        // is the caller's.
        return sl.pt == pt && (!s->v2_demux || sl.token == token);
    });
}

PJ_DEF(pj_status_t) transport_splitter_set_v2_demux(pjmedia_transport *tp, int enabled)
{
    if (!from(tp))
        return PJ_EINVAL;
    // The table takes a pointer, so the flag travels as null or as a non-null token pointer;
    // op_set_v2_demux tests it for null and does not dereference it.
    return tp->op->set_v2_demux(tp, enabled ? TRANSPORT_SPLITTER_TOKEN_PTR(1) : nullptr);
}

PJ_DEF(pj_status_t) transport_splitter_set_clock(pjmedia_transport *tp,
                                                 transport_splitter_clock_fn *now_ms,
                                                 void *user_data)
{
    transport_splitter *s = from(tp);
    if (!s)
        return PJ_EINVAL;
    // Function and argument change together under the mutex that the send path holds while reading
    // the clock, so a sender cannot combine a new function with an old argument. Null brings back
    // the system clock and clears the argument.
    std::lock_guard<std::mutex> g(s->sync->stats_mx);
    s->clock = now_ms ? now_ms : &system_now_ms;
    s->clock_user = now_ms ? user_data : nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) transport_splitter_get_tx_stats(pjmedia_transport *tp,
                                                    transport_splitter_tx_stats_t *out)
{
    transport_splitter *s = from(tp);
    if (!s || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(s->sync->stats_mx);
    *out = s->stats;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) transport_splitter_get_miss_count(pjmedia_transport *tp, pj_uint32_t *out)
{
    transport_splitter *s = from(tp);
    if (!s || !out)
        return PJ_EINVAL;
    // The miss counter belongs to the splitter lock, unlike the transmit statistics, which have
    // stats_mx.
    pj_lock_acquire(s->lock);
    *out = s->miss_count;
    pj_lock_release(s->lock);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) transport_splitter_get_field_stats(pjmedia_transport *tp,
                                                       transport_splitter_field_stats_t *out)
{
    transport_splitter *s = from(tp);
    if (!s || !out)
        return PJ_EINVAL;
    // When the configuration turns these figures off, the call returns before touching the
    // statistics or the output, so no streak is closed.
    if (!s->cfg.get_transport_stats)
        return PJ_EIGNORED;
    /* Figures taken and the streak closed in one step; logged after. */
    transport_splitter_tx_stats_t before;
    pj_uint32_t longest_ms;
    {
        std::lock_guard<std::mutex> g(s->sync->stats_mx);
        transport_splitter_tx_stats_t *st = &s->stats;
        // The copy is taken before the running streak is closed, so the log and the averages cover
        // finished streaks, while longest_ms below includes the running one. With a finished
        // streak of 3000 ms and a running one of 5000, the log shows 3 s and the caller receives
        // 5.
        before = *st;
        splitter_tx_stats_end_streak(st);
        longest_ms = st->longest_streak_ms;
        st->longest_streak_ms = 0;
        st->total_between_ms = 0;
        // Starts a new period for the gaps: the next streak counts as the first again and adds no
        // pause that reaches back before this call. The threshold and since_last counters are not
        // reset and keep growing from call to call.
        st->had_streak = 0;
        st->streak_count = 0;
    }
    const transport_splitter_tx_stats_t *st = &before;
    PJ_LOG(3, (kSender,
               "Transport layer stats: overshoot(10%%, 20%%, 40%%):  %d, %d, %d, "
               "undershoot(10%%, 20%%, 40%%): %d, %d, %d",
               st->overshoot[0], st->overshoot[1], st->overshoot[2], st->undershoot[0],
               st->undershoot[1], st->undershoot[2]));
    PJ_LOG(3, (kSender,
               "Transport layer stats: overshoot count since last(1s, 5s, 10s, 15s, 30s):  %d, "
               "%d, %d, %d, %d",
               st->since_last[0], st->since_last[1], st->since_last[2], st->since_last[3],
               st->since_last[4]));
    // -1 marks a missing figure and avoids dividing by zero when no streak has finished.
    const float avg_streak =
        st->streak_count ? (float)st->total_streak_ms / ((float)st->streak_count * 1000.0f)
                         : -1.0f;
    // Two streaks have one pause between them, hence the divisor of one less than the count and
    // the need for at least two. Two finished streaks 4000 ms apart give 4.0 s.
    const float avg_between =
        st->streak_count >= 2
            ? (float)st->total_between_ms / ((float)(st->streak_count - 1) * 1000.0f)
            : -1.0f;
    PJ_LOG(3, (kSender,
               "Transport layer stats: overshoot (longest streak, avg streak, avg between "
               "streak):  %ds, %.3fs, %.3fs",
               (int)(st->longest_streak_ms / 1000u), (double)avg_streak, (double)avg_between));
    for (int i = 0; i < 3; ++i) {
        out->overshoot[i] = st->overshoot[i];
        out->undershoot[i] = st->undershoot[i];
    }
    for (int i = 0; i < 5; ++i)
        out->since_last[i] = st->since_last[i];
    // Whole seconds, rounded down: 5999 ms is reported as 5. The two averages keep their
    // fractions.
    out->longest_streak_s = longest_ms / 1000u;
    out->avg_streak_s = avg_streak;
    out->avg_between_s = avg_between;
    return PJ_SUCCESS;
}
