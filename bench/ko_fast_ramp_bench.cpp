/* The fast ramp's work per packet beside the bare meter and loss-tracker
 * updates it makes. Per iteration one packet arrives (the controller takes
 * its "FR" values, meters it and tracks its sequence number) and one is
 * sent (the controller fills the extender). The peer's step stays open, so
 * every arrival also runs the grant check with the loss tracker's ratio:
 * the most a packet costs before the ramp ends. The baseline reads the
 * clock once and makes the same two updates. */
#include <benchmark/benchmark.h>

#include "ko_bench_ratio.h"

#include <pjmedia/ratecontrol/fast_ramp_controller.h>
#include <pjmedia/stream/bitrate_meter.h>
#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/pkt_loss_tracker.h>

#include <pj/os.h>
#include <pj/pool.h>

namespace {

pj_uint64_t g_ticks;
pj_uint64_t g_tick_ms = 1;

/* A packet a millisecond, without a system call per reading. */
void bench_clock(pj_timestamp *now) { now->u64 = g_ticks; }

struct Env
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;

    Env()
    {
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "bench", 4000, 4000, nullptr);
        pj_timestamp f;
        pj_get_timestamp_freq(&f);
        g_tick_ms = f.u64 / 1000 ? f.u64 / 1000 : 1;
        g_ticks = f.u64 * 1000;
        meter_clock_set(bench_clock);
    }
    ~Env()
    {
        meter_clock_set(nullptr);
        pj_pool_release(pool);
        pj_caching_pool_destroy(&cp);
    }
};

fast_ramp_config bench_config()
{
    fast_ramp_config c{};
    c.enable_fast_ramp_feature = 1;
    c.enable_fr_basic = 1;
    c.enable_fr_bwe_clamp = 1;
    c.fr_rtt_msec_above_min_thr = 100;
    c.fr_rtt_ema_alpha = 0.25f;
    c.fr_msec_thr_for_peer_ramp_up = 200;
    c.fr_msec_thr_coeff_of_rtt_for_peer_ramp_up = 0.5f;
    c.fr_bits_thr_for_peer_ramp_up = 0xFFFFFFFF;   /* the step stays open */
    c.fr_max_action_notification_count = 3;
    c.fr_bwe_clamp_rx_bitrate_multiplier = 1.0f;
    c.fr_bitrate_win_msec = 1000;
    c.fr_use_packet_loss = 1;
    c.fr_pl_max_out_of_order_distance = 10;
    c.fr_pl_ratio_window_size_ms = 2000;
    c.fr_pl_total_thr = 0xFFFFFFFF;
    c.fr_plr_perc_thr = 101;
    return c;
}

void BM_BareMeterAndLossTracker(benchmark::State &state)
{
    Env env;
    const fast_ramp_config cfg = bench_config();
    bitrate_meter meter;
    bitrate_meter_init(&meter, cfg.fr_bitrate_win_msec);
    pkt_loss_tracker *loss = nullptr;
    if (pkt_loss_tracker_create(env.pool, (int)cfg.fr_pl_max_out_of_order_distance,
                                (int)cfg.fr_pl_ratio_window_size_ms, &loss) != PJ_SUCCESS) {
        state.SkipWithError("no tracker");
        return;
    }
    pj_uint16_t seq = 0;
    for (auto _ : state) {
        g_ticks += g_tick_ms;
        pj_timestamp now;
        meter_clock_now(&now);
        bitrate_meter_add(&meter, 1200 * 8, &now);
        pkt_loss_tracker_on_rx_seq(loss, seq++, &now);
        benchmark::DoNotOptimize(meter.total);
        benchmark::ClobberMemory();
    }
    pkt_loss_tracker_destroy(loss);
}
BENCHMARK(BM_BareMeterAndLossTracker);

void BM_FastRampPerPacket(benchmark::State &state)
{
    Env env;
    const fast_ramp_config cfg = bench_config();
    fast_ramp_controller *fr = nullptr;
    rtp_extender *ext = nullptr;
    if (fast_ramp_controller_create(env.pool, &cfg, &fr) != PJ_SUCCESS ||
        fast_ramp_extender_create(env.pool, &ext) != PJ_SUCCESS) {
        state.SkipWithError("no controller");
        return;
    }
    fast_ramp_controller_set_tracked_ssrc(fr, 0x2222);
    pjmedia_rtp_ext_info info{};
    info.present = RTP_EXT_P_FR;
    pjmedia_rtp_arrival_info arr{};
    arr.ssrc = 0x2222;
    arr.size = 1200;
    pj_uint32_t n = 0;
    for (auto _ : state) {
        g_ticks += g_tick_ms;
        /* The peer's own time and our echoed one, in turn: an RTT of
         * 40 to 55 ms. */
        arr.arrival_ms = (pj_int64_t)n + 100;
        info.fr_time_absolute = n & 1;
        info.fr_time_ms = (pj_uint16_t)((((pj_uint32_t)arr.arrival_ms - 40) & 0x7FF0) | 16);
        arr.seq = (pj_uint16_t)n;
        arr.arrival_ts = g_ticks;
        fast_ramp_controller_on_rtp_received(fr, &arr, &info);
        fast_ramp_controller_set_ext_flags(fr, ext);
        fast_ramp_controller_set_ext_feedback(fr, ext);
        ++n;
        benchmark::ClobberMemory();
    }
    fast_ramp_controller_info i{};
    fast_ramp_controller_get_info(fr, &i);
    if (state.iterations() > 2 && !i.rtt_measured)
        state.SkipWithError("no RTT measured");
    fast_ramp_controller_destroy(fr);
}
BENCHMARK(BM_FastRampPerPacket);

}  // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_FastRampPerPacket", "BM_BareMeterAndLossTracker", 3.0}})
               ? 0
               : 1;
}
