/* The VPX codec beside the bare library it drives, one run: a 640x480
 * frame encoded through encode_begin and encode_more into packets of at
 * most 1200 bytes, and decoded from those packets into the packed picture,
 * against the same library called directly with the configuration and the
 * controls the codec sets. Held to 1.05x. Thirty frames of the moving
 * pattern, cycled; no hash, PSNR or LTR on either side. */
#include <pjmedia/format.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/os.h>
#include <pj/pool.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../tests/support/ko_test_video.h"
#include "ko_bench_ratio.h"

namespace {

// kKbps is in kilobits, the unit of rc_target_bitrate, so the bare side takes 800 as it stands
// while make_param multiplies it to 800000 bits per second. At kFps 30 a frame lasts 90000 / 30 =
// 3000 ticks of the 90 kHz clock on both sides.
const unsigned kW = 640, kH = 480, kFps = 30, kKbps = 800, kMtu = 1200;
// kFrames is the length of the picture cycle and the unit of the iteration counts at the end of
// the file. kCpu goes to both encoders; a different value on one side would change its bytes and
// make same_settings fail.
const int kFrames = 30, kCpu = -6;

// The pictures are built on the first call and kept for the process, so both sides read the same
// buffers and the references handed out stay valid.
const std::vector<ko_test::I420> &pictures()
{
    static const std::vector<ko_test::I420> pics = [] {
        std::vector<ko_test::I420> v;
        for (int t = 0; t < kFrames; ++t)
            v.push_back(ko_test::moving_pattern(kW, kH, t));
        return v;
    }();
    return pics;
}

/* The runtime, the registries and the codec's factory, once. */
struct Runtime
{
    // The pools and the codec factory draw on cp.factory, so cp has to live as long as they do. It
    // does, as the one Runtime is a static.
    pj_caching_pool cp;
    pj_pool_t *pool = nullptr;
    pjmedia_vid_codec_mgr *mgr = nullptr;
    bool ok = false;
    Runtime()
    {
        // An early return leaves ok false and mgr null; make_param tests ok before it uses mgr.
        if (pj_init() != PJ_SUCCESS)
            return;
        // Level 1 keeps the log to errors, so that ordinary log lines do not add to the measured
        // time.
        pj_log_set_level(1);
        pj_caching_pool_init(&cp, nullptr, 0);
        pool = pj_pool_create(&cp.factory, "bench", 4000, 4000);
        pjmedia_video_format_mgr *fmt = nullptr;
        // The order follows the dependencies: the managers are allocated from the pool and the VPX
        // factory registers with mgr. The first failure stops the chain and leaves ok false.
        ok = pool && pjmedia_video_format_mgr_create(pool, 32, 0, &fmt) == PJ_SUCCESS &&
             pjmedia_vid_codec_mgr_create(pool, &mgr) == PJ_SUCCESS &&
             pjmedia_codec_vpx_init(mgr, &cp.factory) == PJ_SUCCESS;
    }
};

Runtime &runtime()
{
    static Runtime rt;
    return rt;
}

/* What a stream opens the codec with; the bare side copies the rate
 * control values from the same library defaults. */
bool make_param(pjmedia_dir dir, pjmedia_vid_codec_param *p,
                const pjmedia_vid_codec_info **info)
{
    Runtime &rt = runtime();
    // The three steps depend on each other: the manager must exist, the codec's info is looked up
    // in it, and the defaults are asked for with that info. The fields set further down then
    // override the defaults.
    if (!rt.ok ||
        pjmedia_vid_codec_mgr_get_codec_info(rt.mgr, RTP_PT_VP8, dir, 0, info) != PJ_SUCCESS ||
        pjmedia_vid_codec_mgr_get_default_param(rt.mgr, *info, p) != PJ_SUCCESS)
        return false;
    vpx_codec_enc_cfg_t lib;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &lib, 0);
    pjmedia_video_format_detail &v = p->enc_fmt.det.vid;
    v.size.w = kW;
    v.size.h = kH;
    v.fps.num = kFps;
    v.fps.denum = 1;
    // Average and maximum are equal, which leaves no headroom above the constant rate the bare
    // side asks for with VPX_CBR.
    v.avg_bps = v.max_bps = kKbps * 1000;
    // The bare side states its key frame distance as kFps * 60 = 1800 frames. Change the two
    // together.
    v.keyframe_interval = 60;
    p->dec_fmt.det.vid.size = v.size;
    p->dec_fmt.det.vid.fps = v.fps;
    p->enc_mtu = kMtu;
    p->cpu_cores = 1;
    vid_encoder_params_t &e = p->encoder_param;
    e.vpx_cpu = kCpu;
    // Bare starts from the same default configuration and leaves these quantizer and buffer fields
    // alone. Reading them from the library here, not writing numbers, keeps both sides equal when
    // its defaults move.
    e.vpx_min_qp = (pj_int32_t)lib.rc_min_quantizer;
    e.vpx_max_qp = (pj_int32_t)lib.rc_max_quantizer;
    e.vpx_rc_undershoot_pct = (pj_int32_t)lib.rc_undershoot_pct;
    e.vpx_rc_overshoot_pct = (pj_int32_t)lib.rc_overshoot_pct;
    e.vpx_rc_buf_sz = (pj_int32_t)lib.rc_buf_sz;
    e.vpx_rc_buf_initial_sz = (pj_int32_t)lib.rc_buf_initial_sz;
    e.vpx_rc_buf_optimal_sz = (pj_int32_t)lib.rc_buf_optimal_sz;
    e.vpx_max_width = kW;
    e.vpx_max_height = kH;
    p->decoder_param.vpx_max_width = kW;
    p->decoder_param.vpx_max_height = kH;
    return true;
}

struct Codec
{
    // A null codec is how the constructor reports failure; the benchmarks and stream() test it
    // before use.
    pjmedia_vid_codec *codec = nullptr;
    pj_pool_t *pool = nullptr;
    explicit Codec(pjmedia_dir dir)
    {
        pjmedia_vid_codec_param p;
        std::memset(&p, 0, sizeof(p));
        const pjmedia_vid_codec_info *info = nullptr;
        if (!make_param(dir, &p, &info) ||
            pjmedia_vid_codec_mgr_alloc_codec(runtime().mgr, info, &codec) != PJ_SUCCESS)
            return;
        pool = pj_pool_create(&runtime().cp.factory, "codec", 1000, 1000);
        // init comes before open and hands the codec its pool. If either fails, release() sets
        // codec back to null, so that a half-opened codec is never seen by a caller.
        if (pjmedia_vid_codec_init(codec, pool) != PJ_SUCCESS ||
            pjmedia_vid_codec_open(codec, &p) != PJ_SUCCESS) {
            release();
            return;
        }
    }
    ~Codec() { release(); }
    void release()
    {
        // The codec is closed, then returned to its manager, and only then is the pool it was
        // initialised with released. Both pointers are nulled because the destructor calls this
        // again after a failed constructor.
        if (codec) {
            pjmedia_vid_codec_close(codec);
            pjmedia_vid_codec_mgr_dealloc_codec(runtime().mgr, codec);
            codec = nullptr;
        }
        if (pool)
            pj_pool_release(pool);
        pool = nullptr;
    }
};

/* One frame through the codec: every packet, kept in packets when given. */
bool codec_encode(pjmedia_vid_codec *enc, int t, std::vector<std::vector<pj_uint8_t>> *packets)
{
    // One buffer of 1264 bytes serves every call, so each packet overwrites the one before and
    // must be copied to be kept. Being static, it also ties this function to one thread at a time.
    static std::vector<pj_uint8_t> buf(kMtu + 64);
    // The picture wraps but the timestamp below does not: t = 30 gives picture 0 again with
    // timestamp 30 * 3000 = 90000, so time runs on evenly across cycles.
    const ko_test::I420 &pic = pictures()[t % kFrames];
    pjmedia_frame in;
    std::memset(&in, 0, sizeof(in));
    in.type = PJMEDIA_FRAME_TYPE_VIDEO;
    in.buf = const_cast<pj_uint8_t *>(pic.bytes.data());
    in.size = in.capacity = pic.bytes.size();
    in.timestamp.u64 = (pj_uint64_t)t * (90000 / kFps);
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = buf.data();
    out.capacity = buf.size();
    pjmedia_vid_encode_opt opt;
    std::memset(&opt, 0, sizeof(opt));
    pj_bool_t more = PJ_FALSE;
    pj_status_t st =
        pjmedia_vid_codec_encode_begin(enc, &opt, &in, (unsigned)buf.size(), &out, &more);
    // encode_begin codes the picture and yields the first packet; encode_more hands out the rest
    // until more is false. Leaving the loop early would drop the tail of the frame. An empty
    // output is not stored, so a frame without data ends with no packets, which stream() treats as
    // a failure.
    while (st == PJ_SUCCESS) {
        if (packets && out.size)
            packets->emplace_back(buf.data(), buf.data() + out.size);
        benchmark::DoNotOptimize(out.size);
        if (!more)
            break;
        // out is both input and output, so the buffer and its full capacity are stated again
        // before each call.
        out.buf = buf.data();
        out.capacity = buf.size();
        st = pjmedia_vid_codec_encode_more(enc, (unsigned)buf.size(), &out, &more);
    }
    return st == PJ_SUCCESS;
}

/* The same library with the configuration and controls the codec gives it. */
struct Bare
{
    // ctx holds a live encoder only when ok is true, which is why the destructor tests ok first.
    vpx_codec_ctx_t ctx;
    vpx_image_t img;
    bool ok = false;
    Bare()
    {
        vpx_codec_enc_cfg_t cfg;
        if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
            return;
        cfg.g_w = kW;
        cfg.g_h = kH;
        cfg.g_pass = VPX_RC_ONE_PASS;
        cfg.g_threads = 1;
        cfg.rc_end_usage = VPX_CBR;
        // A time base of 1/90000 lets encode() pass the same 90 kHz timestamps as the codec side;
        // rate control works from these times.
        cfg.g_timebase.num = 1;
        cfg.g_timebase.den = 90000;
        cfg.rc_target_bitrate = kKbps;
        cfg.kf_mode = VPX_KF_AUTO;
        cfg.kf_max_dist = kFps * 60;
        cfg.g_error_resilient = 0;
        // Without lag the encoder holds no pictures back, so the packet of a frame comes out of
        // the same encode() call.
        cfg.g_lag_in_frames = 0;
        // With frame dropping off, pictures are not skipped to save bits, and the frames of the
        // two sides can be compared one to one.
        cfg.rc_dropframe_thresh = 0;
        cfg.rc_resize_allowed = 0;
        ok = vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0) == VPX_CODEC_OK;
        if (!ok)
            return;
        // Controls act on an initialised context, so they follow the init. Zero selects PSNR
        // tuning and a single token partition in the last two; the partition count and the speed
        // setting both change the output bytes.
        vpx_codec_control(&ctx, VP8E_SET_CPUUSED, kCpu);
        vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 0);
        vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 0);
        vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
        vpx_codec_control(&ctx, VP8E_SET_TUNING, 0);
        vpx_codec_control(&ctx, VP8E_SET_TOKEN_PARTITIONS, 0);
    }
    ~Bare()
    {
        if (ok)
            vpx_codec_destroy(&ctx);
    }
    // The timed loop passes no frame, so nothing is copied out there; same_settings passes an
    // empty vector, to which the data is appended.
    bool encode(int t, std::vector<pj_uint8_t> *frame = nullptr)
    {
        const ko_test::I420 &pic = pictures()[t % kFrames];
        // Wrapping only points img at the picture's memory. Alignment 1 means rows without
        // padding, with the chroma planes straight after luma.
        vpx_img_wrap(&img, VPX_IMG_FMT_I420, kW, kH, 1, const_cast<pj_uint8_t *>(pic.y()));
        if (vpx_codec_encode(&ctx, &img, (vpx_codec_pts_t)t * (90000 / kFps), 90000 / kFps, 0,
                             VPX_DL_REALTIME) != VPX_CODEC_OK)
            return false;
        // A null iterator starts the list of packets, and the loop runs until the library has no
        // more. The packet memory belongs to the encoder, hence the copy.
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t *p = vpx_codec_get_cx_data(&ctx, &it)) {
            benchmark::DoNotOptimize(p->data.frame.sz);
            if (frame && p->kind == VPX_CODEC_CX_FRAME_PKT) {
                const pj_uint8_t *b = (const pj_uint8_t *)p->data.frame.buf;
                frame->insert(frame->end(), b, b + p->data.frame.sz);
            }
        }
        return true;
    }
};

/* The codec's packets of the thirty frames, and each frame's VP8 data. */
struct Stream
{
    // Indexed by frame, then packet, then byte. frames has the same frame index and holds the
    // packets of that frame joined without their descriptors: the codec decodes the first form,
    // the bare library the second.
    std::vector<std::vector<std::vector<pj_uint8_t>>> packets;
    std::vector<std::vector<pj_uint8_t>> frames;
};

const Stream &stream()
{
    static const Stream s = [] {
        Stream st;
        Codec enc(PJMEDIA_DIR_ENCODING);
        for (int t = 0; enc.codec && t < kFrames; ++t) {
            std::vector<std::vector<pj_uint8_t>> pk;
            // A failure discards what was gathered so far, so readers need only test for an empty
            // stream. If the codec did not open, the loop does not run and the result is empty
            // too.
            if (!codec_encode(enc.codec, t, &pk) || pk.empty())
                return Stream();
            std::vector<pj_uint8_t> f;
            for (const auto &p : pk) {
                pjmedia_vid_frame_info fi;
                if (pjmedia_vid_codec_get_frame_info(enc.codec, RTP_PT_VP8, p.data(), p.size(),
                                                     &fi) != PJ_SUCCESS)
                    return Stream();
                // desc_len is the length of the RTP payload descriptor that leads each packet. A
                // packet of 1200 bytes with a descriptor of 1 adds 1199 bytes, and joining in
                // packet order restores the encoder's frame.
                f.insert(f.end(), p.begin() + (long)fi.desc_len, p.end());
            }
            st.packets.push_back(std::move(pk));
            st.frames.push_back(std::move(f));
        }
        return st;
    }();
    return s;
}

/* Whether the bare library, set up as above, codes the codec's bytes:
 * else the two sides do not run the same encoder and the ratio means
 * nothing. */
bool same_settings()
{
    const Stream &s = stream();
    Bare enc;
    // A fresh encoder starts at frame 0 because each frame's bytes depend on those before it; one
    // differing setting usually shows within a few frames.
    for (int t = 0; enc.ok && t < (int)s.frames.size(); ++t) {
        std::vector<pj_uint8_t> f;
        if (!enc.encode(t, &f) || f != s.frames[(size_t)t])
            return false;
    }
    // With an empty stream or a failed init the loop compares nothing, so these cases are turned
    // into a mismatch here.
    return enc.ok && !s.frames.empty();
}

void BM_EncodeCodec(benchmark::State &state)
{
    // Each run opens its own encoder, so it begins with a key frame and fresh rate control state,
    // as the bare run does.
    Codec enc(PJMEDIA_DIR_ENCODING);
    if (!enc.codec) {
        state.SkipWithError("codec open failed");
        return;
    }
    int t = 0;
    for (auto _ : state)
        if (!codec_encode(enc.codec, t++, nullptr)) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("encode failed");
            break;
        }
}

void BM_EncodeBare(benchmark::State &state)
{
    // The comparison runs once per process, before any timing, and the repetitions share its
    // result.
    static const bool same = same_settings();
    if (!same) {
        state.SkipWithError("the bare encoder codes other bytes than the codec");
        return;
    }
    Bare enc;
    if (!enc.ok) {
        state.SkipWithError("encoder init failed");
        return;
    }
    int t = 0;
    for (auto _ : state)
        if (!enc.encode(t++)) {
            state.SkipWithError("encode failed");
            break;
        }
}

void BM_DecodeCodec(benchmark::State &state)
{
    const Stream &s = stream();
    Codec dec(PJMEDIA_DIR_DECODING);
    if (!dec.codec || s.packets.empty()) {
        state.SkipWithError("codec open or stream failed");
        return;
    }
    /* The receive side's packets, the descriptor marked as not payload. */
    std::vector<std::vector<std::vector<pj_uint8_t>>> data = s.packets;
    // The frame descriptions are built ahead of the loop so that only decoding is timed. They
    // point into data, which must not be resized or freed while they are in use.
    std::vector<std::vector<pjmedia_frame>> frames(data.size());
    for (size_t f = 0; f < data.size(); ++f)
        for (auto &p : data[f]) {
            pjmedia_frame pk;
            std::memset(&pk, 0, sizeof(pk));
            pjmedia_vid_frame_info fi;
            pjmedia_vid_codec_get_frame_info(dec.codec, RTP_PT_VP8, p.data(), p.size(), &fi);
            pk.type = PJMEDIA_FRAME_TYPE_VIDEO;
            pk.buf = p.data();
            pk.size = pk.capacity = p.size();
            pk.payload_offset = fi.desc_len;
            pk.timestamp.u64 = f * (90000 / kFps);
            // Only the first packet of the first frame carries the key frame mark, as the stream
            // opens with a key frame.
            if (f == 0 && frames[f].empty())
                pk.bit_info = PJMEDIA_VID_FRM_KEYFRAME;
            frames[f].push_back(pk);
        }
    // I420 takes 640 * 480 * 3 / 2 = 460800 bytes, and the decoder must report exactly this size
    // for each frame.
    std::vector<pj_uint8_t> picture((size_t)kW * kH * 3 / 2);
    size_t i = 0;
    for (auto _ : state) {
        // After frame 29 the index wraps to frame 0, a key frame, so the decoder can start the
        // cycle again without a reset.
        std::vector<pjmedia_frame> &f = frames[i++ % frames.size()];
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = picture.data();
        out.capacity = picture.size();
        if (pjmedia_vid_codec_decode(dec.codec, f.size(), f.data(), (unsigned)picture.size(),
                                     &out) != PJ_SUCCESS ||
            out.size != picture.size()) {
            state.SkipWithError("decode failed");
            break;
        }
    }
}

void BM_DecodeBare(benchmark::State &state)
{
    const Stream &s = stream();
    vpx_codec_ctx_t dec;
    vpx_codec_dec_cfg_t cfg = {};
    cfg.threads = 1;
    // The stream is tested first, so no decoder is opened for an empty one and the early return
    // has nothing to destroy.
    if (s.frames.empty() ||
        vpx_codec_dec_init(&dec, vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
        state.SkipWithError("decoder init failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<pj_uint8_t> &f = s.frames[i++ % s.frames.size()];
        if (vpx_codec_decode(&dec, f.data(), (unsigned)f.size(), nullptr, 1) != VPX_CODEC_OK) {
            state.SkipWithError("decode failed");
            break;
        }
        vpx_codec_iter_t it = nullptr;
        // The picture stays in the decoder's own memory and only its pointer is read. Filling the
        // packed picture is therefore part of the codec side's cost.
        while (vpx_image_t *img = vpx_codec_get_frame(&dec, &it))
            benchmark::DoNotOptimize(img->planes[0]);
    }
    vpx_codec_destroy(&dec);
}

/* Whole cycles of the thirty frames, so each side codes the same pictures. */
BENCHMARK(BM_EncodeBare)->Iterations(10 * kFrames)->Repetitions(9);
BENCHMARK(BM_EncodeCodec)->Iterations(10 * kFrames)->Repetitions(9);
// That is 20 * 30 = 600 frames per repetition; a fixed count keeps the library from choosing its
// own, which could stop in the middle of a cycle.
BENCHMARK(BM_DecodeBare)->Iterations(20 * kFrames)->Repetitions(9);
BENCHMARK(BM_DecodeCodec)->Iterations(20 * kFrames)->Repetitions(9);

} // namespace

int main(int argc, char **argv)
{
    /* The two sides' repetitions interleaved, so that a change in the
     * machine's load meets both; the command line may say otherwise. */
    std::vector<char *> args(argv, argv + argc);
    // argv holds pointers to writable characters, so this is an array and not a string literal.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    // It goes right after the program name, ahead of the user's arguments, so that a later flag of
    // the same name takes effect.
    args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    // The closing null is not counted: a program run without arguments gives three entries and
    // argc 2.
    argc = (int)args.size() - 1;
    argv = args.data();
    return ko_bench::run_with_ratios(&argc, argv,
                                     {{"BM_EncodeCodec", "BM_EncodeBare", 1.05},
                                      {"BM_DecodeCodec", "BM_DecodeBare", 1.05}})
               ? 0
               : 1;
}
