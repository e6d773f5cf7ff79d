/* Encode and decode of a 20 ms audio packet through the RTP session beside
 * a bare 12-byte header write and read: what the session's numbering,
 * checks and split cost over touching the header at all, without and with
 * the extensions an audio packet usually carries (short transmission
 * offset, congestion hint and transport-wide sequence in one multiple
 * header, stamped again at transmission).
 *
 * After the table the program prints each session figure as a multiple of
 * its bare baseline (medians when repeated). Two floors are measured beside
 * them, as the session pays them and the bare loops do not: one reading of
 * the clock, taken by the stamp at transmission (the encode with extensions
 * runs once more with a stored reading, to show the session's own share),
 * and the reset of the extension record that the receive path does before
 * each decode. */
#include <benchmark/benchmark.h>

#include <pjmedia/stream/ko_rtp_session.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kPayload = 160;   /* 20 ms of 8 kHz audio */

void BM_BareHeaderWrite(benchmark::State &state)
{
    pj_uint8_t hdr[12];
    pj_uint16_t seq = 0;
    pj_uint32_t ts = 0;
    const pj_uint32_t ssrc = 0x11223344u;
    for (auto _ : state) {
        ++seq;
        ts += kPayload;
        hdr[0] = 0x80;
        hdr[1] = 0x00;
        hdr[2] = (pj_uint8_t)(seq >> 8);
        hdr[3] = (pj_uint8_t)seq;
        hdr[4] = (pj_uint8_t)(ts >> 24);
        hdr[5] = (pj_uint8_t)(ts >> 16);
        hdr[6] = (pj_uint8_t)(ts >> 8);
        hdr[7] = (pj_uint8_t)ts;
        hdr[8] = (pj_uint8_t)(ssrc >> 24);
        hdr[9] = (pj_uint8_t)(ssrc >> 16);
        hdr[10] = (pj_uint8_t)(ssrc >> 8);
        hdr[11] = (pj_uint8_t)ssrc;
        benchmark::DoNotOptimize(hdr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BareHeaderWrite);

/* The reading the transmission stamp takes once per packet. */
void BM_ClockRead(benchmark::State &state)
{
    for (auto _ : state) {
        pj_timestamp now;
        pj_get_timestamp(&now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_ClockRead);

void BM_SessionEncode(benchmark::State &state)
{
    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 0x11223344u, 0, 0, 0, nullptr);
    for (auto _ : state) {
        const void *hdr;
        int len;
        pjmedia_rtp_encode_rtp(&s, -1, 0, kPayload, kPayload, &hdr, &len);
        benchmark::DoNotOptimize(hdr);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_SessionEncode);

std::vector<pj_uint8_t> audio_packet()
{
    std::vector<pj_uint8_t> p(12 + kPayload, 0x55);
    const pj_uint8_t hdr[12] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0xA0, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(p.data(), hdr, sizeof(hdr));
    return p;
}

void BM_BareHeaderRead(benchmark::State &state)
{
    std::vector<pj_uint8_t> pkt = audio_packet();
    for (auto _ : state) {
        const pj_uint8_t *p = pkt.data();
        benchmark::DoNotOptimize(p);
        pj_uint32_t v = (pj_uint32_t)(p[0] >> 6) + (p[1] & 0x7F);
        pj_uint16_t seq = (pj_uint16_t)(p[2] << 8 | p[3]);
        pj_uint32_t ts = (pj_uint32_t)p[4] << 24 | (pj_uint32_t)p[5] << 16 |
                         (pj_uint32_t)p[6] << 8 | p[7];
        pj_uint32_t ssrc = (pj_uint32_t)p[8] << 24 | (pj_uint32_t)p[9] << 16 |
                           (pj_uint32_t)p[10] << 8 | p[11];
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(seq);
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(ssrc);
    }
}
BENCHMARK(BM_BareHeaderRead);

void BM_SessionDecode(benchmark::State &state)
{
    std::vector<pj_uint8_t> pkt = audio_packet();
    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 5, 0, 0, 0, nullptr);
    for (auto _ : state) {
        const void *hdr, *pl;
        unsigned len;
        pjmedia_rtp_decode_rtp(&s, pkt.data(), (int)pkt.size(), &hdr, nullptr, &pl, &len,
                               nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(pl);
        benchmark::DoNotOptimize(len);
    }
}
BENCHMARK(BM_SessionDecode);

/* Decode plus the sequence update, as the receive path runs them. */
void BM_SessionDecodeAndUpdate(benchmark::State &state)
{
    std::vector<pj_uint8_t> pkt = audio_packet();
    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 5, 0, 0, 0, nullptr);
    pj_uint16_t seq = 0;
    for (auto _ : state) {
        ++seq;
        pkt[2] = (pj_uint8_t)(seq >> 8);
        pkt[3] = (pj_uint8_t)seq;
        const void *hdr, *pl;
        unsigned len;
        pjmedia_rtp_decode_rtp(&s, pkt.data(), (int)pkt.size(), &hdr, nullptr, &pl, &len,
                               nullptr, nullptr, nullptr);
        pjmedia_rtp_seq_status st;
        pjmedia_rtp_session_update2(&s, hdr, &st, 1);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_SessionDecodeAndUpdate);

/* A sending session with the audio extensions, in a pool that lives for
 * the whole run. */
struct AudioTx
{
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pjmedia_rtp_session ses;
    rtp_extender *tsn = nullptr;
};

AudioTx *audio_tx()
{
    static AudioTx *t = [] {
        pj_log_set_level(0);
        pj_init();
        AudioTx *a = new AudioTx();
        pj_caching_pool_init(&a->cp, nullptr, 0);
        a->pool = pj_pool_create(&a->cp.factory, "bench", 4000, 4000);
        pjmedia_rtp_session_init(&a->ses, 0, 0x11223344u, 0, 0, 0, nullptr);
        pj_timestamp base;
        pj_get_timestamp(&base);
        rtp_extender *to, *cn;
        short_offset_extender_create(a->pool, 8000, 0, &base, 0, &to);
        congestion_extender_create(a->pool, &cn);
        transport_seq_num_extender(a->pool, &a->tsn);
        pjmedia_rtp_session_add_extender(&a->ses, to, a->pool);
        pjmedia_rtp_session_add_extender(&a->ses, cn, a->pool);
        pjmedia_rtp_session_add_extender(&a->ses, a->tsn, a->pool);
        return a;
    }();
    return t;
}

/* prepare, encode and the copy in front of the payload, as the stream
 * sends; then the stamp at transmission. */
void BM_SessionEncodeWithExt(benchmark::State &state)
{
    AudioTx *a = audio_tx();
    std::vector<pj_uint8_t> pkt(12 + 4 + PJMEDIA_RTP_EXT_DATA_MAX + kPayload, 0x55);
    pj_uint16_t seq = 0;
    for (auto _ : state) {
        int reserve = 0;
        pjmedia_rtp_prepare_ext_header(&a->ses, &reserve);
        transport_seq_num_extender_set_seq(a->tsn, ++seq);
        const void *hdr;
        int len;
        pjmedia_rtp_encode_rtp(&a->ses, -1, 0, kPayload, kPayload, &hdr, &len);
        std::memcpy(pkt.data(), hdr, (size_t)len);
        pjmedia_rtp_on_sent(&a->ses, pkt.data(), (pj_size_t)len + kPayload);
        benchmark::DoNotOptimize(pkt.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SessionEncodeWithExt);

/* The same with the extenders' clock replaced by a stored reading: the
 * session's own work, without the cost of the reading itself. */
pj_status_t stored_clock(pj_timestamp *now, pj_timestamp *freq, void *user)
{
    now->u64 = *(const pj_uint64_t *)user;
    freq->u64 = 1000000000u;
    return PJ_SUCCESS;
}

void BM_SessionEncodeWithExtStoredClock(benchmark::State &state)
{
    pj_timestamp t;
    pj_get_timestamp(&t);
    pj_uint64_t now = t.u64;
    rtp_extender_set_clock(stored_clock, &now);
    BM_SessionEncodeWithExt(state);
    rtp_extender_set_clock(nullptr, nullptr);
}
BENCHMARK(BM_SessionEncodeWithExtStoredClock);

/* Decode of that packet with the record the receive path fills. */
void BM_SessionDecodeWithExt(benchmark::State &state)
{
    AudioTx *a = audio_tx();
    int reserve = 0;
    pjmedia_rtp_prepare_ext_header(&a->ses, &reserve);
    const void *h;
    int hlen;
    pjmedia_rtp_encode_rtp(&a->ses, -1, 0, kPayload, kPayload, &h, &hlen);
    if (hlen != 12 + 4 + 8) {
        state.SkipWithError("the audio extensions are not in the header");
        return;
    }
    std::vector<pj_uint8_t> pkt((const pj_uint8_t *)h, (const pj_uint8_t *)h + hlen);
    pkt.insert(pkt.end(), kPayload, 0x55);
    pjmedia_rtp_on_sent(&a->ses, pkt.data(), pkt.size());

    pjmedia_rtp_session s;
    pjmedia_rtp_session_init(&s, 0, 5, 0, 0, 0, nullptr);
    pjmedia_rtp_ext_info check;
    std::memset(&check, 0, sizeof(check));
    check.tsn_enabled = 1;
    const void *ch, *cpl;
    unsigned clen;
    if (pjmedia_rtp_decode_rtp(&s, pkt.data(), (int)pkt.size(), &ch, &check, &cpl, &clen,
                               nullptr, nullptr, nullptr) != PJ_SUCCESS ||
        s.ext_type_mask != 0x000A || clen != kPayload) {
        state.SkipWithError("the packet does not decode to its extensions");
        return;
    }
    /* The record is reset once: decoding the same packet again sets the
     * same bits and fields, so every pass does the decode's whole work;
     * the caller's reset is timed on its own below. */
    pjmedia_rtp_ext_info info;
    std::memset(&info, 0, sizeof(info));
    info.tsn_enabled = 1;
    for (auto _ : state) {
        const void *hdr, *pl;
        unsigned len;
        benchmark::DoNotOptimize(info);
        pjmedia_rtp_decode_rtp(&s, pkt.data(), (int)pkt.size(), &hdr, &info, &pl, &len,
                               nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(pl);
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(info.tsn);
    }
    if (info.tsn != check.tsn || info.present != check.present)
        state.SkipWithError("a repeated decode does not fill the same record");
}
BENCHMARK(BM_SessionDecodeWithExt);

/* The receive path's reset of the record before each decode. */
void BM_ExtInfoReset(benchmark::State &state)
{
    pjmedia_rtp_ext_info info;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&info);
        std::memset(&info, 0, sizeof(info));
        info.tsn_enabled = 1;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ExtInfoReset);

/* Prints, after the table, each session figure over its baseline from the
 * medians of a repeated run (or the single runs). */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        benchmark::ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const std::string &name = r.run_name.function_name;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (median)
                ns_[name] = r.GetAdjustedCPUTime();
            else if (r.run_type == Run::RT_Iteration && !median_.count(name) &&
                     r.repetitions <= 1)
                ns_[name] = r.GetAdjustedCPUTime();
            if (median)
                median_[name] = true;
        }
    }

    void Finalize() override
    {
        benchmark::ConsoleReporter::Finalize();
        struct Line
        {
            const char *what, *num, *den;
            double target;
        };
        static const Line lines[] = {
            {"encode / bare header write", "BM_SessionEncode", "BM_BareHeaderWrite", 3},
            {"encode with extensions / bare header write", "BM_SessionEncodeWithExt",
             "BM_BareHeaderWrite", 15},
            {"decode / bare header read", "BM_SessionDecode", "BM_BareHeaderRead", 4},
            {"decode with extensions / bare header read", "BM_SessionDecodeWithExt",
             "BM_BareHeaderRead", 10},
            {"  the same without reading the clock / bare header write",
             "BM_SessionEncodeWithExtStoredClock", "BM_BareHeaderWrite", 0},
            {"  floor: one clock reading / bare header write", "BM_ClockRead",
             "BM_BareHeaderWrite", 0},
            {"  floor: extension record reset / bare header read", "BM_ExtInfoReset",
             "BM_BareHeaderRead", 0},
        };
        bool header = false;
        for (const Line &l : lines) {
            auto n = ns_.find(l.num), d = ns_.find(l.den);
            if (n == ns_.end() || d == ns_.end() || d->second <= 0)
                continue;
            if (!header) {
                std::printf("\nratios (cpu time%s):\n", median_.empty() ? "" : ", medians");
                header = true;
            }
            if (l.target > 0)
                std::printf("  %-50s %6.2fx  (target %.0fx)\n", l.what, n->second / d->second,
                            l.target);
            else
                std::printf("  %-50s %6.2fx\n", l.what, n->second / d->second);
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, bool> median_;
};

} // namespace

int main(int argc, char **argv)
{
    /* Another output format asked for keeps its own reporter. */
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 &&
            std::strcmp(argv[i] + 19, "console") != 0)
            console = false;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (console) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}

