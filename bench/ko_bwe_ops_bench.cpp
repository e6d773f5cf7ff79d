/* Draining a full sent ring (3,400 acknowledged entries, the range wrapping
 * through the last slot) into an estimator that does nothing with what it
 * is given, beside a plain loop that builds the same arrival records and
 * hands them to the same estimator through its table directly. The drain
 * is held to 1.3x the loop; the ratio is printed after the run. */
#include <pjmedia/ratecontrol/bwe_ops.h>

#include <pj/log.h>
#include <pj/string.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "ko_bench_ratio.h"

namespace {

const pj_int32_t kFirst = TFSB_STORE_LEN / 2;
const pj_int32_t kLast = kFirst - 1;

/* The estimator keeps only what stops the records from being optimised
 * away. */
const bwe_ops kBwe = {
    .process = [](bwe_t *) {},
    .get_estimate = [](bwe_t *) -> pj_uint32_t { return 600000; },
};

const bwe_stream_ops kStream = {
    .incoming_packet = [](bwe_stream_t *, const pjmedia_rtp_arrival_info *info) {
        benchmark::DoNotOptimize(info->arrival_ms);
    },
};

const sender_bwe_ops kSender = {
    .set_remote_bwe = [](sender_bwe_t *, pj_uint32_t bps) -> pj_status_t {
        benchmark::DoNotOptimize(bps);
        return PJ_SUCCESS;
    },
};

struct Ring
{
    std::unique_ptr<tfsb_store> store{new tfsb_store()};
    Ring()
    {
        pj_log_set_level(1);
        for (int i = 0; i < TFSB_STORE_LEN; ++i) {
            tfsb_entry &e = store->entry[i];
            e.ssrc = 0xA1B2C3D4;
            e.seq = e.tw_seq = (pj_uint16_t)i;
            e.size = 1200;
            e.send_ms = 10000 + (pj_uint64_t)i * 2;
            e.arrival_ms = 10040 + (pj_uint64_t)i * 2;
        }
    }
};

Ring &ring()
{
    static Ring r;
    return r;
}

bwe_t g_bwe = {&kBwe};
bwe_stream_t g_stream = {&kStream, &g_bwe};
sender_bwe_t g_sender = {&kSender};

void BM_bwe_drain(benchmark::State &state)
{
    const tfsb_store *s = ring().store.get();
    for (auto _ : state) {
        pj_status_t st = bwe_apply_transport_feedback(s, kFirst, kLast, &g_bwe, &g_stream,
                                                      &g_sender);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations() * TFSB_STORE_LEN);
}

/* The baseline: the same walk and records, the table's slots called
 * without wrappers or checks. */
void BM_plain_handover(benchmark::State &state)
{
    const tfsb_store *s = ring().store.get();
    bwe_stream_t *stream = &g_stream;
    bwe_t *b = &g_bwe;
    for (auto _ : state) {
        pj_int32_t i = kFirst;
        for (int n = 0; n < TFSB_STORE_LEN; ++n) {
            const tfsb_entry &e = s->entry[i];
            if (e.arrival_ms > 0) {
                pjmedia_rtp_arrival_info info;
                pj_bzero(&info, sizeof(info));
                info.ssrc = e.ssrc;
                info.seq = e.seq;
                info.size = (pj_uint32_t)e.size;
                info.rtp_time_ms = e.send_ms;
                info.arrival_ms = (pj_int64_t)e.arrival_ms;
                stream->op->incoming_packet(stream, &info);
            }
            if (i == kLast)
                break;
            i = i + 1 < TFSB_STORE_LEN ? i + 1 : 0;
        }
        b->op->process(b);
        (void)g_sender.op->set_remote_bwe(&g_sender, b->op->get_estimate(b));
    }
    state.SetItemsProcessed(state.iterations() * TFSB_STORE_LEN);
}

BENCHMARK(BM_bwe_drain);
BENCHMARK(BM_plain_handover);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_bwe_drain", "BM_plain_handover", 1.3}})
               ? 0
               : 1;
}
