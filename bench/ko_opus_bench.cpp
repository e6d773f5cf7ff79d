/* The Opus codec beside the bare library of the same build: encode and
 * decode of one 20 ms frame at 16 kHz (25 kbit/s, complexity 1, in-band
 * FEC, delayed FEC on the wrapper's side), and splitting a three-frame
 * packet. The wrapper is held to 1.1x and 1.2x of the bare calls, timed
 * in alternating batches; the median ratio of five repetitions is printed
 * after the run. */
#include <pjmedia-codec/ko_opus.h>

#include <pjmedia/endpoint.h>

#include <opus.h>
#include <opus_ext.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The three sizes are tied: 320 samples are 20 ms at 16000 Hz, and 50 frames of 320 make 16000
// samples, exactly one second. Change one and the others must follow.
const unsigned kRate = 16000;
const unsigned kFrame = 320;
const unsigned kFrames = 50;

/* One second of a voiced sound: pulses at a gliding pitch through two
 * resonators, in syllables. */
std::vector<pj_int16_t> speech()
{
    std::vector<pj_int16_t> out(kFrame * kFrames);
    double phase = 0, y1[2] = {0, 0}, y2[2] = {0, 0};
    const double formant[2] = {720, 1200};
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = (double)i / kRate;
        // Phase counts pitch periods, and the pitch swings between 100 and 130 Hz. At 115 Hz it
        // grows by 115/16000 per sample, so a pulse comes about every 139 samples. Subtracting 1
        // rather than zeroing keeps the fraction, so the pitch doesn't drift.
        phase += (115 + 15 * std::sin(2 * M_PI * 0.7 * t)) / kRate;
        double x = 0;
        if (phase >= 1) {
            phase -= 1;
            x = 1;
        }
        double v = 0;
        for (int k = 0; k < 2; ++k) {
            const double w = 2 * M_PI * formant[k] / kRate;
            // Two-pole resonator with poles at radius 0.97 and angle w. A radius below 1 makes
            // each pulse ring and die away; at 1 or above the output would not decay.
            const double y = x + 2 * 0.97 * std::cos(w) * y1[k] - 0.97 * 0.97 * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            v += y;
        }
        // Half a sine per quarter second gives four syllables. The envelope is zero at the start
        // and nearly zero at the end, so cycling from frame 49 back to frame 0 makes no click.
        const double env = std::sin(M_PI * std::fmod(t * 4, 1.0));
        // The clamp comes before the cast because converting an out-of-range double to a 16-bit
        // integer is undefined.
        out[i] = (pj_int16_t)std::fmax(-32768, std::fmin(32767, v * env * 700));
    }
    return out;
}

// Holds the endpoint with the Opus codec registered on it and the one input signal that both sides
// encode. The codec is registered after the endpoint exists, and codec() relies on that
// registration.
struct Env
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    std::vector<pj_int16_t> pcm = speech();

    Env()
    {
        pj_log_set_level(1);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt);
        pjmedia_codec_opus_init(endpt);
    }
    // Each call allocates and opens a separate mono 16 kHz instance with the manager's default
    // parameters, or returns null if a step fails. The caller hands the instance back through
    // release().
    pjmedia_codec *codec()
    {
        pjmedia_codec_info info;
        std::memset(&info, 0, sizeof(info));
        info.type = PJMEDIA_TYPE_AUDIO;
        info.pt = 120;
        info.encoding_name = pj_str(const_cast<char *>("opus"));
        info.clock_rate = kRate;
        info.channel_cnt = 1;
        info.lib = PJMEDIA_CODEC_LIB_BUILTIN;
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
        pjmedia_codec_param p;
        pjmedia_codec *c = nullptr;
        if (pjmedia_codec_mgr_get_default_param(mgr, &info, &p) != PJ_SUCCESS ||
            pjmedia_codec_mgr_alloc_codec(mgr, &info, &c) != PJ_SUCCESS ||
            c->op->open(c, &p) != PJ_SUCCESS)
            return nullptr;
        return c;
    }
    void release(pjmedia_codec *c)
    {
        pjmedia_codec_mgr_dealloc_codec(pjmedia_endpt_get_codec_mgr(endpt), c);
    }
};

Env &env()
{
    // Built on the first call, which the benchmarks make before their timed loops, so synthesis
    // and registration stay out of the figures.
    static Env e;
    return e;
}

/* The bare encoder with the requests the wrapper makes at open. */
OpusEncoder *bare_encoder()
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(25000));
    opus_encoder_ctl(enc, OPUS_SET_FORCE_CHANNELS(1));
    opus_encoder_ctl(enc, OPUS_SET_VAD_USE(OPUS_VAD_USE_DEFAULT));
    opus_encoder_ctl(enc, OPUS_SET_VAD_MODE(OPUS_VAD_MODE_ACTIVITY));
    return enc;
}

/* Three 20 ms frames of the bare encoder as one packet. */
std::vector<unsigned char> three_frames()
{
    OpusEncoder *enc = bare_encoder();
    OpusRepacketizer *rp = opus_repacketizer_create();
    // The repacketizer keeps pointers into these buffers instead of copying, so each frame needs
    // its own, alive until opus_repacketizer_out has run. At 25 kbit/s a 20 ms frame averages
    // about 62 bytes, well under 400.
    unsigned char parts[3][400];
    for (int i = 0; i < 3; ++i) {
        const opus_int32 n = opus_encode(enc, &env().pcm[(10 + i) * kFrame], kFrame, parts[i],
                                         400);
        opus_repacketizer_cat(rp, parts[i], n);
    }
    std::vector<unsigned char> out(1500);
    // The 1500 bytes are the capacity offered; the vector then shrinks to the length written.
    out.resize((size_t)opus_repacketizer_out(rp, out.data(), (opus_int32)out.size()));
    opus_repacketizer_destroy(rp);
    opus_encoder_destroy(enc);
    return out;
}

/* ns per call of f over n calls. */
template <class F> double batch_ns(F &&f, int n)
{
    // The clock is read once before and once after the batch, so its cost is spread over n calls.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        f();
    const auto t1 = std::chrono::steady_clock::now();
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count() / n;
}

/* Each iteration times a batch through the wrapper, then one through the
 * bare library, so both see the same load of a shared machine. */
void report(benchmark::State &state, double wrapper_ns, double bare_ns)
{
    // The arguments are sums of per-call times, one term per iteration. Sums of 3000 and 2000 over
    // 10 iterations give 300 ns, 200 ns and a ratio of 1.5; the count cancels out of the ratio. A
    // ratio of -1 means no bare time was measured.
    const double n = (double)state.iterations();
    state.counters["wrapper_ns"] = wrapper_ns / n;
    state.counters["bare_ns"] = bare_ns / n;
    state.counters["ratio"] = bare_ns > 0 ? wrapper_ns / bare_ns : -1;
}

void BM_EncodeDecode(benchmark::State &state)
{
    Env &e = env();
    pjmedia_codec *enc = e.codec();
    pjmedia_codec *dec = e.codec();
    OpusEncoder *benc = bare_encoder();
    int err = 0;
    OpusDecoder *bdec = opus_decoder_create(kRate, 1, &err);
    if (!enc || !dec || !benc || !bdec) {
        state.SkipWithError("no codec");
        return;
    }
    opus_decoder_ctl(bdec, OPUS_SET_VAD_USE(OPUS_VAD_USE_DEFAULT));
    opus_decoder_ctl(bdec, OPUS_SET_VAD_MODE(OPUS_VAD_MODE_ACTIVITY));
    pj_uint8_t pkt[1500];
    pj_int16_t out[kFrame];
    // Separate counters make both sides walk the same frames: in the first iteration each takes
    // frames 0 to 9, in the sixth they are back at 0. Codec state carries over from call to call,
    // so matching input matters.
    unsigned wf = 0, bf = 0;
    auto wrapper = [&] {
        pjmedia_frame in, ef, df;
        std::memset(&in, 0, sizeof(in));
        std::memset(&ef, 0, sizeof(ef));
        std::memset(&df, 0, sizeof(df));
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = &e.pcm[(wf++ % kFrames) * kFrame];
        // Size is in bytes: 320 samples of 16 bits are 640.
        in.size = kFrame * 2;
        ef.buf = pkt;
        ef.capacity = sizeof(pkt);
        enc->op->encode(enc, &in, sizeof(pkt), &ef);
        df.buf = out;
        df.capacity = sizeof(out);
        // The encoder's output frame is the decoder's input as it stands, so encode has to come
        // first.
        dec->op->decode(dec, &ef, sizeof(out), &df);
        benchmark::DoNotOptimize(out[0]);
    };
    auto bare = [&] {
        const opus_int32 n = opus_encode(benc, &e.pcm[(bf++ % kFrames) * kFrame], kFrame, pkt,
                                         sizeof(pkt));
        benchmark::DoNotOptimize(opus_decode(bdec, pkt, n, out, kFrame, 0));
    };
    double w = 0, b = 0;
    // The library's own time column covers both batches, ten calls of each side per iteration; the
    // counters set by report() separate them.
    for (auto _ : state) {
        w += batch_ns(wrapper, 10);
        b += batch_ns(bare, 10);
    }
    report(state, w, b);
    opus_decoder_destroy(bdec);
    opus_encoder_destroy(benc);
    e.release(enc);
    e.release(dec);
}
BENCHMARK(BM_EncodeDecode)->Repetitions(5);

void BM_Parse(benchmark::State &state)
{
    Env &e = env();
    pjmedia_codec *c = e.codec();
    std::vector<unsigned char> pkt = three_frames();
    pjmedia_frame frames[KO_OPUS_MAX_FRAMES];
    pj_timestamp ts;
    ts.u64 = 1000000;
    OpusRepacketizer *rp = opus_repacketizer_create();
    // One row per frame of the packet. The bare loop writes a row for each frame it finds, so a
    // packet with more frames needs more rows here.
    unsigned char buf[3][kFrame * 2];
    if (!c || !rp) {
        state.SkipWithError("no codec");
        return;
    }
    auto wrapper = [&] {
        // Passed by address with the array's capacity, so it is set afresh on every call.
        unsigned cnt = KO_OPUS_MAX_FRAMES;
        c->op->parse(c, pkt.data(), pkt.size(), &ts, 120, &cnt, frames);
        benchmark::DoNotOptimize(frames[2].size);
    };
    auto bare = [&] {
        unsigned char toc;
        const unsigned char *fr[48];
        // 48 is the most frames an Opus packet can hold: 120 ms in 2.5 ms frames.
        opus_int16 sizes[48];
        const int n = opus_packet_parse(pkt.data(), (opus_int32)pkt.size(), &toc, fr, sizes,
                                        nullptr);
        // Drops the frames of the previous call. Without it they would pile up, and a third 60 ms
        // packet would pass the 120 ms the repacketizer accepts.
        opus_repacketizer_init(rp);
        opus_repacketizer_cat(rp, pkt.data(), (opus_int32)pkt.size());
        const int cnt = opus_repacketizer_get_nb_frames(rp);
        // Writes each frame out again as a packet of its own, the bare counterpart of splitting.
        for (int i = 0; i < cnt && i < n; ++i)
            benchmark::DoNotOptimize(opus_repacketizer_out_range(rp, i, i + 1, buf[i],
                                                                 sizeof(buf[i])));
    };
    double w = 0, b = 0;
    for (auto _ : state) {
        // A split takes far less time than an encode and decode, so the batch is 200 calls to keep
        // the clock reads a small share.
        w += batch_ns(wrapper, 200);
        b += batch_ns(bare, 200);
    }
    report(state, w, b);
    opus_repacketizer_destroy(rp);
    e.release(c);
}
BENCHMARK(BM_Parse)->Repetitions(5);

/* Keeps each benchmark's ratio per repetition; the median is printed. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("ratio");
            // With repetitions the library also reports aggregates such as mean and deviation,
            // which carry the same counters; only real runs are kept. The key is the bare function
            // name, without the suffix that repetitions add to the full name.
            if (r.run_type == Run::RT_Iteration && it != r.counters.end())
                ratios_[r.run_name.function_name].push_back(it->second.value);
        }
    }
    double median(const char *name) const
    {
        auto it = ratios_.find(name);
        if (it == ratios_.end() || it->second.empty())
            return -1;
        // Sorts a copy, since the method is const. Five values give index 2, the middle one; an
        // even count would give the upper of the two middle ones.
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> ratios_;
};

} // namespace

int main(int argc, char **argv)
{
    // Initialize removes the flags it knows from argv, so whatever the next check finds is unknown
    // and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The medians exist only once the run is over. A benchmark left out by a filter prints as
    // -1.000.
    std::printf("encode+decode per 20 ms frame, wrapper/bare: %.3f (at most 1.1)\n",
                reporter.median("BM_EncodeDecode"));
    std::printf("parse of a three-frame packet, wrapper/bare: %.3f (at most 1.2)\n",
                reporter.median("BM_Parse"));
    benchmark::Shutdown();
    return 0;
}
