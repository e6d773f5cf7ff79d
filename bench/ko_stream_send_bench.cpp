/* The audio stream's send path for one 20 ms frame (8 kHz PCM codec, one
 * frame per packet, straight onto a stub transport, its RTCP session from
 * the registrar as a call's is) beside the same packet built by hand: the
 * RTP session's header, the payload copied behind it and the stub's send.
 * The stream is held to 3x the hand-built packet; the ratio is printed
 * after the run. */
#include <pjmedia/endpoint.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/rtcp_registrar.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_send.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ko_bench_ratio.h"
#include "ko_pcm_codec.h"
#include "ko_test_stream.h"

namespace {

const unsigned kSamples = 160;

/* Takes every packet and keeps nothing. */
struct Stub : ko_test::StubTransport
{
    unsigned long sent = 0;

    static Stub *of(pjmedia_transport *tp) { return reinterpret_cast<Stub *>(tp); }
    static pj_status_t send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                 pj_uint32_t, void *)
    {
        benchmark::DoNotOptimize(pkt);
        of(tp)->sent += size;
        return PJ_SUCCESS;
    }
    static pj_status_t send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                void *token)
    {
        return send_rtp2(tp, pkt, size, 0, token);
    }
    Stub()
    {
        ops.send_rtp = &send_rtp;
        ops.send_rtp2 = &send_rtp2;
    }
};

struct Env
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pjmedia_endpt *endpt = nullptr;
    Stub stub;
    pjmedia_stream *stream = nullptr;
    pjmedia_rtcp_session *rtcp = nullptr;
    bool ok = false;

    Env()
    {
        pj_log_set_level(1);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "bench", 4000, 4000, nullptr);
        if (pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) != PJ_SUCCESS)
            return;
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
        if (ko_pcm_codec_register(mgr) != PJ_SUCCESS)
            return;
        pjmedia_stream_info si;
        pjmedia_stream_info_default(&si);
        si.dir = PJMEDIA_STREAM_DIR_ENCODING;
        si.fmt = ko_pcm_codec_info(8000);
        if (pjmedia_codec_mgr_get_default_param(mgr, &si.fmt, &si.param) != PJ_SUCCESS)
            return;
        si.tx.pt[PJMEDIA_STREAM_RTP_MEDIA] = si.tx.pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 120;
        si.tx.pt[PJMEDIA_STREAM_RTP_FEC] = PJMEDIA_STREAM_PT_FEC;
        si.tx.ssrc[0] = 0x1111;
        si.tx.ssrc[1] = 0x2222;
        si.tx.ssrc[2] = 0x3333;
        si.rtp_clock_khz = 8;
        si.rtp_ext_types = 0;
        si.rtcp_opt.sdes_off = 1;
        /* Straight onto the stub: the splitter has its own benchmark. */
        if (pjmedia_stream_create(endpt, pool, &si, nullptr, nullptr, &stream) != PJ_SUCCESS)
            return;
        stream->transport = &stub.base;
        /* A call's session: the group's lock and a send meter that runs. */
        pjmedia_rtcp_session_setting set;
        pjmedia_rtcp_session_setting_default(&set);
        std::snprintf(set.cname, sizeof(set.cname), "bench");
        set.clock_rate = 8000;
        set.samples_per_frame = kSamples;
        set.ssrc = 0x1111;
        set.opt.cur_rx_bitrate_calc_win_sz = 1000;
        if (pjmedia_rtcp_registrar_init(pool) != PJ_SUCCESS ||
            pjmedia_rtcp_registrar_register_session(&set, PJ_TRUE, 0, &rtcp) != PJ_SUCCESS)
            return;
        ok = pjmedia_stream_start(stream) == PJ_SUCCESS &&
             pjmedia_stream_associate_rtcp_session(stream, rtcp, nullptr) == PJ_SUCCESS;
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_stream_put_frame(benchmark::State &state)
{
    Env &e = env();
    pjmedia_port *port = nullptr;
    if (!e.ok || pjmedia_stream_get_port(e.stream, &port) != PJ_SUCCESS) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<pj_int16_t> pcm(kSamples, 1234);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = pcm.data();
    f.size = pcm.size() * sizeof(pj_int16_t);
    for (auto _ : state) {
        if (port->put_frame(port, &f) != PJ_SUCCESS) {
            state.SkipWithError("put_frame failed");
            break;
        }
    }
}

/* The baseline: header from an RTP session, the frame's bytes behind it
 * (head and samples as the codec lays them), the stub's send. */
void BM_packet_by_hand(benchmark::State &state)
{
    Env &e = env();
    pjmedia_rtp_session ses;
    if (pjmedia_rtp_session_init(&ses, 120, 0x1111, 1, 0, 0, nullptr) != PJ_SUCCESS) {
        state.SkipWithError("no session");
        return;
    }
    std::vector<pj_int16_t> pcm(kSamples, 1234);
    std::vector<pj_uint8_t> pkt(1500);
    const unsigned payload = 2 + kSamples * 2;
    for (auto _ : state) {
        int hl = PJMEDIA_RTP_HDR_LEN;
        (void)pjmedia_rtp_prepare_ext_header(&ses, &hl);
        const void *hdr = nullptr;
        if (pjmedia_rtp_encode_rtp(&ses, 120, 0, (int)payload, kSamples, &hdr, &hl) !=
            PJ_SUCCESS) {
            state.SkipWithError("encode failed");
            break;
        }
        std::memcpy(pkt.data(), hdr, (size_t)hl);
        pkt[hl] = 0x08;
        pkt[hl + 1] = 0x80;
        std::memcpy(pkt.data() + hl + 2, pcm.data(), kSamples * 2);
        (void)e.stub.ops.send_rtp(&e.stub.base, pkt.data(), (pj_size_t)hl + payload, nullptr);
    }
}

BENCHMARK(BM_stream_put_frame);
BENCHMARK(BM_packet_by_hand);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_stream_put_frame", "BM_packet_by_hand", 3.0}})
               ? 0
               : 1;
}
