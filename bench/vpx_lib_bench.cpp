/* The engine's VP8 build beside the system's stock runtime (libvpx.so.7,
 * opened through a shim on the unpatched headers), one run: 640x480
 * encode and decode with the extensions idle, held to 1.05x of the stock
 * library; then what the per-frame hash and PSNR cost on top, reported
 * without a limit. Thirty frames of a moving pattern, cycled. */
#include <pjmedia/video/vpx_hash.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ko_bench_ratio.h"
#include "vpx_stock/vpx_stock_shim.h"

namespace {

// The frame rate is not set here: timestamps count frames in the library's default time base.
const int kW = 640, kH = 480, kKbps = 800, kFrames = 30;

/* I420, planes packed. */
const std::vector<std::vector<std::uint8_t>> &pictures()
{
    static const std::vector<std::vector<std::uint8_t>> pics = [] {
        std::vector<std::vector<std::uint8_t>> v;
        for (int t = 0; t < kFrames; ++t) {
            std::vector<std::uint8_t> p((size_t)kW * kH * 3 / 2);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x) {
                    // A diagonal ramp that moves by 5 per frame and wraps at 256: x = 10, y = 5, t
                    // = 2 gives 30 + 10 + 10 = 50.
                    int c = (x * 3 + y * 2 + t * 5) & 0xff;
                    // One 32x32 block is inverted and jumps each frame. The picture has 640 / 32 =
                    // 20 columns and 480 / 32 = 15 rows of them, so the remainders always name a
                    // block inside it: t = 16 gives column 16, row 1.
                    if (x / 32 == t % 20 && y / 32 == t % 15)
                        c = 255 - c;
                    p[(size_t)y * kW + x] = (std::uint8_t)c;
                }
            // Both chroma planes in one pass, with values from 128 to 143 that shift by one place
            // per frame.
            for (size_t i = (size_t)kW * kH; i < p.size(); ++i)
                p[i] = (std::uint8_t)(128 + ((i + t) & 15));
            v.push_back(std::move(p));
        }
        return v;
    }();
    return pics;
}

// An encoder from the library linked into the program. Its configuration and speed control repeat
// those of encoder_create in the shim; a change to one must be made in the other, or the ratio
// compares different work.
struct Patched
{
    vpx_codec_ctx_t ctx;
    bool ok;
    explicit Patched(vpx_codec_flags_t flags = 0)
    {
        vpx_codec_enc_cfg_t cfg;
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
        cfg.g_w = kW;
        cfg.g_h = kH;
        cfg.g_threads = 1;
        cfg.g_lag_in_frames = 0;
        cfg.rc_end_usage = VPX_CBR;
        cfg.rc_target_bitrate = kKbps;
        // No key frames are placed automatically, so after the first one the encode runs time
        // P-frames.
        cfg.kf_mode = VPX_KF_DISABLED;
        ok = vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, flags) == VPX_CODEC_OK;
        if (ok)
            vpx_codec_control(&ctx, VP8E_SET_CPUUSED, -6);
    }
    ~Patched()
    {
        if (ok)
            vpx_codec_destroy(&ctx);
    }
    // t picks the picture by remainder and is also the timestamp, which must keep rising, so
    // callers pass a running count. flags apply to this frame only.
    bool encode(int t, vpx_enc_frame_flags_t flags, std::vector<std::uint8_t> *out)
    {
        vpx_image_t img;
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1,
                     const_cast<std::uint8_t *>(pictures()[t % kFrames].data()));
        if (vpx_codec_encode(&ctx, &img, t, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
            return false;
        vpx_codec_iter_t it = nullptr;
        // The packets are drained even when out is null. Other kinds, such as PSNR packets, are
        // passed over and do not end up in the stream.
        while (const vpx_codec_cx_pkt_t *p = vpx_codec_get_cx_data(&ctx, &it))
            if (p->kind == VPX_CODEC_CX_FRAME_PKT && out) {
                const std::uint8_t *b = (const std::uint8_t *)p->data.frame.buf;
                out->insert(out->end(), b, b + p->data.frame.sz);
            }
        return true;
    }
};

/* The stream both decoders take: a key frame, then P-frames. */
const std::vector<std::vector<std::uint8_t>> &stream()
{
    static const std::vector<std::vector<std::uint8_t>> s = [] {
        std::vector<std::vector<std::uint8_t>> v;
        Patched enc;
        // If the encoder did not open, the stream stays empty, which both decode benchmarks check.
        for (int t = 0; t < kFrames && enc.ok; ++t) {
            std::vector<std::uint8_t> f;
            enc.encode(t, 0, &f);
            v.push_back(std::move(f));
        }
        return v;
    }();
    return s;
}

void encode_patched(benchmark::State &state, vpx_enc_frame_flags_t flags, bool hash)
{
    // Each run states the hash setting itself, before its encoder exists, so an idle run does not
    // depend on which benchmark ran before it.
    ko_vpx_hash_install(hash ? PJ_TRUE : PJ_FALSE);
    Patched enc;
    if (!enc.ok) {
        state.SkipWithError("encoder init failed");
        return;
    }
    int t = 0;
    for (auto _ : state)
        if (!enc.encode(t++, flags, nullptr)) {
            state.SkipWithError("encode failed");
            break;
        }
    ko_vpx_hash_install(PJ_FALSE);
}

// No frame flags and no hash: the figure held against the stock library, and also the base for the
// cost of the extensions.
void BM_EncodePatched(benchmark::State &state)
{
    encode_patched(state, 0, false);
}

// The same encode with hash and PSNR requested for each frame, so its ratio to the idle run is
// what the two add together.
void BM_EncodePatchedHashPsnr(benchmark::State &state)
{
    encode_patched(state, VPX_EFLAG_CALC_HASH | VPX_EFLAG_CALC_PSNR, true);
}

void BM_EncodeStock(benchmark::State &state)
{
    ko_vpx_stock::Encoder *enc = ko_vpx_stock::encoder_create(kW, kH, kKbps);
    if (!enc) {
        state.SkipWithError("libvpx.so.7 not available");
        return;
    }
    std::vector<std::uint8_t> out;
    int t = 0;
    for (auto _ : state) {
        // clear() keeps the capacity, so after the first frames the vector seldom allocates. It is
        // needed because the shim appends.
        out.clear();
        if (!ko_vpx_stock::encode(enc, pictures()[t % kFrames].data(), t, &out)) {
            state.SkipWithError("encode failed");
            break;
        }
        ++t;
    }
    ko_vpx_stock::encoder_destroy(enc);
}

// Shared by the idle and the hash run, which differ only in the hash setting and in reading the
// hash after each frame.
void decode_patched(benchmark::State &state, bool hash)
{
    ko_vpx_hash_install(hash ? PJ_TRUE : PJ_FALSE);
    vpx_codec_ctx_t dec;
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = 1;
    if (stream().empty() ||
        vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        state.SkipWithError("decoder init failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps from the last P-frame to the opening key frame, which resets the
        // references, so one decoder can run through many cycles.
        const std::vector<std::uint8_t> &f = stream()[i++ % stream().size()];
        if (vpx_codec_decode(&dec, f.data(), (unsigned)f.size(), nullptr, 0) != VPX_CODEC_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        vpx_codec_iter_t it = nullptr;
        // The frames are fetched and dropped, as the shim's decode does, so neither side pays for
        // a copy.
        while (vpx_codec_get_frame(&dec, &it)) {
        }
        if (hash) {
            pj_uint16_t h;
            benchmark::DoNotOptimize(vpx_codec_get_frame_hash(&dec, &h));
        }
    }
    vpx_codec_destroy(&dec);
    ko_vpx_hash_install(PJ_FALSE);
}

void BM_DecodePatched(benchmark::State &state)
{
    decode_patched(state, false);
}

void BM_DecodePatchedHash(benchmark::State &state)
{
    decode_patched(state, true);
}

void BM_DecodeStock(benchmark::State &state)
{
    ko_vpx_stock::Decoder *dec = ko_vpx_stock::decoder_create();
    if (!dec || stream().empty()) {
        // decoder_destroy accepts null, so this one path serves both a missing decoder and an
        // empty stream.
        ko_vpx_stock::decoder_destroy(dec);
        state.SkipWithError("libvpx.so.7 not available");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> &f = stream()[i++ % stream().size()];
        if (!ko_vpx_stock::decode(dec, f.data(), f.size())) {
            state.SkipWithError("decode failed");
            break;
        }
    }
    ko_vpx_stock::decoder_destroy(dec);
}

/* Whole cycles of the thirty frames, so each side codes the same pictures. */
BENCHMARK(BM_EncodeStock)->Iterations(10 * kFrames)->Repetitions(5);
// 300 encodes per repetition, ten whole cycles, the same count as the stock run it is divided by.
BENCHMARK(BM_EncodePatched)->Iterations(10 * kFrames)->Repetitions(5);
BENCHMARK(BM_EncodePatchedHashPsnr)->Iterations(10 * kFrames)->Repetitions(5);
BENCHMARK(BM_DecodeStock)->Iterations(20 * kFrames)->Repetitions(5);
BENCHMARK(BM_DecodePatched)->Iterations(20 * kFrames)->Repetitions(5);
BENCHMARK(BM_DecodePatchedHash)->Iterations(20 * kFrames)->Repetitions(5);

} // namespace

int main(int argc, char **argv)
{
    return ko_bench::run_with_ratios(
               &argc, argv,
               {{"BM_EncodePatched", "BM_EncodeStock", 1.05},
                {"BM_DecodePatched", "BM_DecodeStock", 1.05},
                {"BM_EncodePatchedHashPsnr", "BM_EncodePatched", 0},
                {"BM_DecodePatchedHash", "BM_DecodePatched", 0}})
               ? 0
               : 1;
}
