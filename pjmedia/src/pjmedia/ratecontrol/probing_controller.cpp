/*
 * Keeps the sender's state of one bandwidth probing cluster at a time and fills the receiver's
 * record of an arriving one. A cluster is opened by the start call, which clears the counters;
 * each probe packet sent is then added to them and its position is passed to the registered
 * extenders. The end call switches the extenders off and judges packet count and duration, so the
 * state goes from probing to sent or failed. The sender's calls share the controller under its
 * mutex. The receive handler works without that mutex, on a record its caller supplies.
 */
#include <pjmedia/ratecontrol/probing_controller.h>

#include <pjmedia/stream/meter_clock.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#define THIS_FILE "probing_controller.cpp"

struct probing_controller
{
    // Borrowed, so it must outlive its use here or be replaced first. Null is allowed: probing
    // then reads as off and the minimum packet count is zero.
    const vid_rc_params_t *rc;
    // The first ext_count entries are in use without gaps; the loops depend on that.
    rtp_extender *ext[PROBING_CONTROLLER_MAX_STREAMS];
    pj_uint8_t ext_count;
    pj_uint8_t state;
    pj_uint8_t started;
    pj_uint8_t cluster_id;
    pj_uint8_t packets;
    pj_uint32_t bytes;
    pj_uint64_t first_pkt;       /* meter_clock ticks, 0 = none yet */
    pj_uint64_t last_pkt;
    // Stored at the start of a cluster and handed back by get_info; no decision here uses it.
    pj_uint32_t target;
    // Counts failed clusters too, while clusters_sent counts those that passed both checks.
    pj_uint32_t clusters_ended;
    pj_uint32_t clusters_sent;
    pj_uint64_t last_end;
    ko_mutex_t *mutex;
};

namespace {

// Holds the mutex up to the end of the scope, so early returns release it as well. It dereferences
// pc at once, so null checks must come first.
class lock
{
public:
    explicit lock(probing_controller *pc) : pc_(pc) { ko_mutex_lock(pc_->mutex); }
    ~lock() { ko_mutex_unlock(pc_->mutex); }
    lock(const lock &) = delete;
    lock &operator=(const lock &) = delete;

private:
    probing_controller *pc_;
};

pj_uint64_t now_ticks()
{
    pj_timestamp t;
    meter_clock_now(&t);
    return t.u64;
}

// The caller must hold the mutex. Turning enable_bitrate_probing off makes this false at once
// without touching the state.
bool probing_on(const probing_controller *pc)
{
    return pc->rc && pc->rc->enable_bitrate_probing && pc->state == PROBING_STATE_PROBING;
}

void set_enabled_all(probing_controller *pc, pj_bool_t on)
{
    for (unsigned i = 0; i < pc->ext_count; ++i)
        probing_extender_set_enabled(pc->ext[i], on);
}

pj_uint32_t add_sat(pj_uint32_t a, pj_uint32_t b)
{
    // Tests for overflow without forming the sum: with a = 0xFFFFFFF0 and b = 0x20 the limit is
    // 0xFFFFFFDF, so the result sticks at the maximum.
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

} // namespace

PJ_DEF(pj_status_t) probing_controller_create(pj_pool_t *pool, const vid_rc_params_t *rc,
                                              probing_controller **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    probing_controller *pc = PJ_POOL_ZALLOC_T(pool, probing_controller);
    if (!pc) {
        PJ_LOG(2, (THIS_FILE, "No memory for the probing controller"));
        return PJ_ENOMEM;
    }
    /* Outside the engine's order: a leaf, taken by the streams' send and
     * set-up paths under their own locks; nothing is locked or called back
     * while it is held. */
    pj_status_t st = ko_mutex_create_simple(pool, "probing", KO_MUTEX_UNCHECKED, &pc->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "Probing controller mutex error %d", st));
        return st;
    }
    pc->rc = rc;
    *out = pc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_destroy(probing_controller *pc)
{
    if (!pc)
        return PJ_EINVAL;
    // No other call may be running or follow, since they all lock this mutex. The record itself
    // belongs to the pool.
    ko_mutex_destroy(pc->mutex);
    pc->mutex = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_set_rate_control(probing_controller *pc,
                                                        const vid_rc_params_t *rc)
{
    if (!pc)
        return PJ_EINVAL;
    // The swap is locked because other calls test rc and then read through it.
    lock l(pc);
    pc->rc = rc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_register_extender(probing_controller *pc,
                                                         rtp_extender *ext)
{
    if (!pc || !ext)
        return PJ_EINVAL;
    lock l(pc);
    // Looked up before the capacity check, so registering a known extender succeeds even when the
    // table is full, and one unregister is enough to remove it.
    for (unsigned i = 0; i < pc->ext_count; ++i)
        if (pc->ext[i] == ext)
            return PJ_SUCCESS;
    if (pc->ext_count >= PROBING_CONTROLLER_MAX_STREAMS) {
        PJ_LOG(2, (THIS_FILE, "Probing controller holds %d streams already", pc->ext_count));
        return PJ_ETOOMANY;
    }
    pc->ext[pc->ext_count++] = ext;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_unregister_extender(probing_controller *pc,
                                                           rtp_extender *ext)
{
    if (!pc || !ext)
        return PJ_EINVAL;
    lock l(pc);
    for (unsigned i = 0; i < pc->ext_count; ++i) {
        if (pc->ext[i] != ext)
            continue;
        // Closes the gap and keeps the order: removing the first of A, B, C leaves B, C and a
        // cleared third slot.
        for (unsigned j = i + 1; j < pc->ext_count; ++j)
            pc->ext[j - 1] = pc->ext[j];
        pc->ext[--pc->ext_count] = nullptr;
        return PJ_SUCCESS;
    }
    return PJ_ENOTFOUND;
}

PJ_DEF(pj_status_t) probing_controller_start_cluster(probing_controller *pc, pj_uint32_t value)
{
    if (!pc)
        return PJ_EINVAL;
    lock l(pc);
    // Raised before use, so the first cluster has id 1. A cluster still open is replaced without
    // being counted as ended.
    ++pc->cluster_id;
    pc->bytes = 0;
    pc->packets = 0;
    pc->first_pkt = 0;
    pc->last_pkt = 0;
    pc->started = 1;
    pc->state = PROBING_STATE_PROBING;
    pc->target = value;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) probing_controller_is_probing(probing_controller *pc)
{
    if (!pc)
        return PJ_FALSE;
    lock l(pc);
    return probing_on(pc) ? PJ_TRUE : PJ_FALSE;
}

// Differs from is_probing between the start of a cluster and its first counted bytes: probing is
// already on, but nothing has been sent.
PJ_DEF(pj_status_t) probing_controller_is_sending(probing_controller *pc, pj_bool_t *out)
{
    if (!pc || !out)
        return PJ_EINVAL;
    lock l(pc);
    *out = probing_on(pc) && pc->bytes > 0 ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_mark_streams(probing_controller *pc)
{
    if (!pc)
        return PJ_EINVAL;
    lock l(pc);
    // Reaches the extenders registered by now; one added later is not switched on by this call.
    set_enabled_all(pc, PJ_TRUE);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_on_probe_sent(probing_controller *pc, pj_uint32_t size)
{
    if (!pc)
        return PJ_EINVAL;
    // Read before locking, so that waiting for the mutex does not count as sending time.
    const pj_uint64_t now = now_ticks();
    lock l(pc);
    if (!pc->first_pkt)
        pc->first_pkt = now;
    pc->last_pkt = now;
    pc->bytes = add_sat(pc->bytes, size);
    /* A wrapped count would send index 0 again and judge a long cluster as
     * too short. */
    if (pc->packets < 255)
        ++pc->packets;
    // The extenders get the count that includes this packet: 1 after the first probe, 2 after the
    // second.
    for (unsigned i = 0; i < pc->ext_count; ++i)
        probing_extender_set_cluster(pc->ext[i], pc->cluster_id, pc->packets);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_end_cluster(probing_controller *pc)
{
    if (!pc)
        return PJ_EINVAL;
    const pj_uint64_t now = now_ticks();
    lock l(pc);
    pc->last_end = now;
    ++pc->clusters_ended;
    // Done before the checks, so the failure returns leave the extenders off too.
    set_enabled_all(pc, PJ_FALSE);

    const int min_pkts = pc->rc ? pc->rc->bitrate_probing_min_pkts_for_cluster : 0;
    if ((int)pc->packets < min_pkts) {
        pc->state = PROBING_STATE_FAILED;
        PJ_LOG(2, (THIS_FILE, "Did not send enough packets for latest probing cluster, %d",
                   pc->packets));
        return PJ_EINVAL;
    }
    pj_uint64_t ms = meter_clock_ms_between(pc->first_pkt, pc->last_pkt);
    // A single packet or a fast burst can span 0 ms, and the bitrate below divides by this.
    if (ms == 0)
        ms = 1;
    if (ms > PROBING_CLUSTER_MAX_MS) {
        pc->state = PROBING_STATE_FAILED;
        PJ_LOG(2, (THIS_FILE, "Failed probing, cluster took too long to send, %dms", (int)ms));
        return PJ_EINVAL;
    }
    pc->state = PROBING_STATE_SENT;
    ++pc->clusters_sent;
    // Bits per millisecond equal kbps: 50000 bytes in 20 ms give 20000. The product is 64-bit
    // because bytes * 8 can exceed 32 bits.
    PJ_LOG(3, (THIS_FILE, "Probing cluster sent, total %d pkts, %u bytes, %u ms, %dkbps",
               pc->packets, pc->bytes, (unsigned)ms, (int)((pj_uint64_t)pc->bytes * 8 / ms)));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_get_info(probing_controller *pc,
                                                probing_controller_info *out)
{
    if (!pc || !out)
        return PJ_EINVAL;
    lock l(pc);
    out->state = pc->state;
    out->started = pc->started;
    out->cluster_id = pc->cluster_id;
    out->packets = pc->packets;
    out->stream_count = pc->ext_count;
    out->bytes = pc->bytes;
    out->target = pc->target;
    out->clusters_ended = pc->clusters_ended;
    out->clusters_sent = pc->clusters_sent;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) probing_controller_handle_probe_packet(probing_rx_cluster *rec,
                                                           pj_uint32_t size,
                                                           pj_int64_t arrival_us,
                                                           pj_uint8_t cluster_id,
                                                           pj_uint8_t index)
{
    PJ_LOG(4, (THIS_FILE, "Received a probing packet, id: %d, idx: %d", cluster_id, index));
    if (!rec)
        return PJ_EINVAL;
    /* Serial order modulo 256: after the sender's id wraps, 0 follows 255. */
    const pj_int8_t ahead = (pj_int8_t)(pj_uint8_t)(cluster_id - rec->highest_id);
    // With highest_id 254, id 1 gives 3 and is newer, while id 250 gives -4 and is a late packet
    // of an older cluster.
    if (rec->state == PROBING_STATE_RECEIVING && ahead < 0)
        return PJ_EIGNORED;
    // A record that is not receiving accepts whatever id comes, even a lower one. An equal id
    // skips this block and adds to the running cluster.
    if (rec->state != PROBING_STATE_RECEIVING || ahead > 0) {
        rec->state = PROBING_STATE_RECEIVING;
        rec->highest_id = cluster_id;
        rec->packets = 0;
        rec->first_arrival_us = arrival_us;
        rec->bytes = 0;
        rec->first_size = size;
        meter_clock_now(&rec->first_local);
    }
    if (rec->packets < 0xFFFF)
        ++rec->packets;
    rec->bytes = add_sat(rec->bytes, size);
    // The index of the latest arrival, not the highest, so reordering can make it go down.
    rec->last_index = index;
    rec->last_arrival_us = arrival_us;
    return PJ_SUCCESS;
}
