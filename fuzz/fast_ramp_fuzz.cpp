/* The fast-ramp controller and the probe cluster records driven by hostile
 * input.
 *
 * Input: 16 bytes of configuration (switches, RTT filter weight and
 * threshold, grant wait and bits, notification count, loss-tracker depth,
 * window and thresholds), then operations, each an opcode byte and its
 * arguments: received packets with any "FR" values, arrival time, sequence
 * number, SSRC and size; sent packets built, stamped and parsed back;
 * clock steps; a new configuration, stops and resets; probe packets into a
 * receive record; the sender's cluster operations. Steps stay within 2
 * bits, stop notifications within the largest count configured, RTT
 * samples within half the 15-bit circle, and a receive record follows the
 * cluster it reports. */
#include <pjmedia/event.h>
#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/ratecontrol/probing_controller.h>
#include <pjmedia/stream/meter_clock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

// Turns one byte string into a configuration and a run of operations on a fast-ramp controller, a
// probing controller and a probe receive record, and checks their visible state as it goes. Both
// clock hooks read g_ms through ticks(), so time moves only when an operation steps it and an
// input does not depend on real time. Process-wide setup happens on the first input; the pool,
// controllers and record are made anew for each one. send_one covers the outgoing path by parsing
// back the packet it has just built, and check_state runs after every operation.
pj_uint64_t g_ms = 1000000;
// Replaced during the one-time setup by the platform's tick rate, or by 1000, one tick per
// millisecond, if that reads zero.
pj_uint64_t g_freq = 1;

// Multiplying before dividing keeps the fraction: at 10,000,000 ticks a second, the starting
// 1,000,000 ms become 10,000,000,000 ticks.
pj_uint64_t ticks() { return g_ms * g_freq / 1000; }

void meter_now(pj_timestamp *now) { now->u64 = ticks(); }

pj_status_t ext_now(pj_timestamp *now, pj_timestamp *freq, void *)
{
    now->u64 = ticks();
    freq->u64 = g_freq;
    return PJ_SUCCESS;
}

// The order of these reads is the input format, so moving one changes what saved inputs mean.
fast_ramp_config read_config(Reader &r)
{
    fast_ramp_config c{};
    const pj_uint8_t sw = r.u8();
    // The feature itself stays on, so that no input is spent on a controller that is switched off.
    c.enable_fast_ramp_feature = 1;
    // Inverted, unlike the other switches: a zero byte leaves the basic mode on.
    c.enable_fr_basic = (sw & 0x01) ? 0 : 1;
    c.enable_fr_bwe_clamp = (sw >> 1) & 1;
    c.fr_use_packet_loss = (sw >> 2) & 1;
    c.fr_use_in_cong_signal_for_out_ramp = (sw >> 3) & 1;
    c.fr_use_in_pl_signal_for_out_ramp = (sw >> 4) & 1;
    c.fr_rtt_ema_alpha = (float)r.u8() / 200.0f;     /* past 1 too */
    c.fr_rtt_msec_above_min_thr = r.u16();
    c.fr_msec_thr_for_peer_ramp_up = r.u16();
    c.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up = (float)r.u8() / 64.0f;
    c.fr_bits_thr_for_peer_ramp_up = (pj_uint32_t)r.u16() * 8;
    c.fr_max_action_notification_count = r.u8() & 0x0F;
    c.fr_bwe_clamp_rx_bitrate_multiplier = (float)r.u8() / 64.0f;
    c.fr_bitrate_win_msec = r.u8() * 20u;
    c.fr_pl_max_out_of_order_distance = r.u8();
    c.fr_pl_ratio_window_size_ms = r.u8() * 50u;
    c.fr_pl_total_thr = r.u8();
    c.fr_plr_perc_thr = r.u8();
    // The byte is taken as signed, so negative multipliers occur too: 0x80 gives -8.0 and 0x7F
    // gives 7.9375.
    c.fr_max_target_bitrate_multiplier = (float)(pj_int8_t)r.u8() / 16.0f;
    return c;
}

// max_notifications is the largest limit of any configuration this input has set, not the current
// one, so a count reached under an earlier, higher limit still passes.
void check_state(fast_ramp_controller *fr, pj_uint32_t max_notifications)
{
    fast_ramp_controller_info i{};
    check(fast_ramp_controller_get_info(fr, &i) == PJ_SUCCESS);
    check(i.own_step < 4 && i.granted_step < 4);
    check(i.peer_step < 4 || i.peer_step == 255);
    check(i.last_stop_grant < 4 || i.last_stop_grant == 255);
    check(i.stop_notifications <= max_notifications);
    check(i.rtt_last_ms <= 0x3FFF);
    check(!(i.rtt_avg_ms < 0) && !(i.rtt_min_ms < 0));
}

void send_one(fast_ramp_controller *fr, rtp_extender *ext, Reader &r)
{
    // A bare 12-byte RTP header: version 2, payload type 96, sequence number 1, SSRC 10.
    pj_uint8_t hdr[12] = {0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xA};
    pj_uint8_t buf[16];
    pj_size_t len = 0;
    fast_ramp_controller_set_ext_flags(fr, ext);
    fast_ramp_controller_set_ext_feedback(fr, ext);
    const pj_size_t payload = r.u8();
    if (pjmedia_rtp_ext_build_header_ext(ext, hdr, buf, sizeof(buf), payload, &len) !=
        PJ_SUCCESS)
        return;
    // Must hold before the copy below, which would otherwise read past buf.
    check(len <= sizeof(buf));
    std::vector<pj_uint8_t> pkt(12 + len + payload, 0);
    std::memcpy(pkt.data(), hdr, 12);
    std::memcpy(pkt.data() + 12, buf, len);
    // Stamping needs the assembled packet, and must come before the parse that expects a non-zero
    // time.
    pjmedia_rtp_ext_update_sent(ext, pkt.data(), pkt.size());
    pjmedia_rtp_ext_info info{};
    if (pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &info) == PJ_SUCCESS &&
        (info.present & RTP_EXT_P_FR)) {
        fast_ramp_controller_info i{};
        fast_ramp_controller_get_info(fr, &i);
        // The values read back from the wire must match what the controller reports about itself.
        check(info.fr_state_a == i.own_step && info.fr_state_b == i.granted_step);
        check(info.fr_time_ms != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static pj_caching_pool cp;
    // The initialiser of a function-local static runs on the first call only, which keeps the
    // library, the clocks and the parser from being set up again for each input.
    static bool once = [] {
        pj_log_set_level(0);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pj_timestamp f;
        pj_get_timestamp_freq(&f);
        g_freq = f.u64 ? f.u64 : 1000;
        meter_clock_set(meter_now);
        rtp_extender_set_clock(ext_now, nullptr);
        fast_ramp_ext_register_parser();
        /* Events go through a manager without subscribers. */
        pjmedia_event_mgr_create(pj_pool_create(&cp.factory, "evt", 1000, 1000, nullptr),
                                 PJMEDIA_EVENT_MGR_NO_THREAD, nullptr);
        return true;
    }();
    (void)once;

    Reader r{data, size};
    // Rewound so that a result does not depend on the inputs run before it.
    g_ms = 1000000;
    pj_pool_t *pool = pj_pool_create(&cp.factory, "fuzz", 4000, 4000, nullptr);
    fast_ramp_config cfg = read_config(r);
    pj_uint32_t max_notifications = cfg.fr_max_action_notification_count;
    fast_ramp_controller *fr = nullptr;
    rtp_extender *ext = nullptr;
    vid_rc_params_t *rc = PJ_POOL_ZALLOC_T(pool, vid_rc_params_t);
    probing_controller *pc = nullptr;
    // A refused creation is an ordinary end of the input, not a finding.
    if (fast_ramp_controller_create(pool, &cfg, &fr) != PJ_SUCCESS ||
        fast_ramp_extender_create(pool, &ext) != PJ_SUCCESS ||
        probing_controller_create(pool, rc, &pc) != PJ_SUCCESS) {
        pj_pool_release(pool);
        return 0;
    }
    rtp_extender *pb = nullptr;
    probing_extender_create(pool, &pb);
    probing_controller_register_extender(pc, pb);
    rc->enable_bitrate_probing = 1;
    // Kept across operations, so that successive probe packets build on one another.
    probing_rx_cluster rec{};
    const pj_uint32_t tracked = 0x2222;
    fast_ramp_controller_set_tracked_ssrc(fr, tracked);

    // The cap bounds the time a long input can take.
    for (int ops = 0; r.more() && ops < 4000; ++ops) {
        switch (r.u8() % 7) {
        case 0: {
            pjmedia_rtp_ext_info e{};
            // One byte sets several fields. 0xCD, for example, means FR present, state a 2, state
            // b 1, time not absolute, an arrival timestamp and the tracked SSRC.
            const pj_uint8_t f = r.u8();
            e.present = (f & 1) ? RTP_EXT_P_FR : 0;
            e.fr_state_a = (f >> 1) & 3;
            e.fr_state_b = (f >> 3) & 3;
            e.fr_time_absolute = (f >> 5) & 1;
            e.fr_time_ms = r.u16();
            const pj_uint16_t w2 = r.u16();
            // The top three bits are the stop value and the lower thirteen the rate: 0x6005 gives
            // 3 and 5.
            e.fr_stop = w2 >> 13;
            e.fr_rx_kbps = w2 & 0x1FFF;
            pjmedia_rtp_arrival_info a{};
            // Going through the signed 32-bit type lets arrival times be negative: 0xFFFFFFFF
            // becomes -1.
            a.arrival_ms = (pj_int64_t)(pj_int32_t)r.u32();
            a.arrival_ts = (f & 0x40) ? ticks() : 0;
            a.seq = r.u16();
            a.ssrc = (f & 0x80) ? tracked : 0x3333;
            a.size = r.u16();
            // A missing FR element is tried in two forms: a null pointer when bit 6 is set and bit
            // 0 clear, and a record without the present flag when both are clear.
            fast_ramp_controller_on_rtp_received(fr, &a, (f & 0x40) && !(f & 1) ? nullptr : &e);
            break;
        }
        case 1:
            send_one(fr, ext, r);
            break;
        case 2:
            g_ms += r.u16();
            break;
        case 3: {
            const pj_uint8_t what = r.u8();
            if (what & 1) {
                cfg = read_config(r);
                // Raised before the new configuration takes effect and never lowered, as
                // check_state relies on it.
                if (cfg.fr_max_action_notification_count > max_notifications)
                    max_notifications = cfg.fr_max_action_notification_count;
                fast_ramp_controller_set_config(fr, &cfg);
            }
            if (what & 2)
                fast_ramp_controller_stop(fr, (what >> 2) & 3);
            if (what & 0x10)
                fast_ramp_controller_reset(fr);
            pj_uint32_t rtt = 0;
            if (fast_ramp_controller_get_rtt(fr, &rtt) == PJ_SUCCESS)
                check(rtt <= 0x3FFF);
            fast_ramp_controller_exceeds_max_target(fr, r.u32(), r.u32());
            break;
        }
        case 4: {
            const pj_uint32_t sz = r.u16();
            const pj_int64_t at = (pj_int64_t)(pj_int32_t)r.u32();
            const pj_uint8_t id = r.u8();
            const pj_uint8_t index = r.u8();
            // Saved before the call, which may change the record it is compared with.
            const pj_uint8_t before = rec.highest_id;
            const bool was = rec.state == PROBING_STATE_RECEIVING;
            const pj_status_t st =
                probing_controller_handle_probe_packet(&rec, sz, at, id, index);
            // An accepted packet must leave its own id and index in the record and be counted
            // there, even if it started a new cluster.
            if (st == PJ_SUCCESS) {
                check(rec.highest_id == id && rec.last_index == index);
                check(rec.packets >= 1 && rec.bytes >= sz);
            } else {
                // The one refusal allowed is PJ_EIGNORED, from a record that was already
                // receiving, and it must leave the highest id alone.
                check(st == PJ_EIGNORED && was && rec.highest_id == before);
            }
            break;
        }
        case 5: {
            const pj_uint8_t what = r.u8();
            // The upper five bits set the minimum and the lower three choose start, mark and end,
            // run in that order: 0x2F sets 5 and does all three.
            rc->bitrate_probing_min_pkts_for_cluster = what >> 3;
            if (what & 1)
                probing_controller_start_cluster(pc, r.u32());
            if (what & 2)
                probing_controller_mark_streams(pc);
            if (what & 4)
                probing_controller_end_cluster(pc);
            break;
        }
        case 6: {
            probing_controller_on_probe_sent(pc, r.u16());
            probing_controller_info pi{};
            probing_controller_get_info(pc, &pi);
            check(pi.packets <= 255);
            break;
        }
        }
        check_state(fr, max_notifications);
    }
    // Unregistered while both objects still exist; the pool goes last because the controllers were
    // created from it.
    probing_controller_unregister_extender(pc, pb);
    probing_controller_destroy(pc);
    fast_ramp_controller_destroy(fr);
    pj_pool_release(pool);
    return 0;
}
