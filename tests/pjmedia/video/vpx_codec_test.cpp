/* The VPX codec's factory, configuration and lifecycle: the infos and
 * defaults, open at the largest size, the encoder's configuration and
 * controls (recorded through a library table of the test's own), the
 * temporal patterns, the region-of-interest map, modify, close, the
 * statistics lines on a fake clock, buffer growth and the failure paths. */
#include "ko_fail_pool.h"
#include "ko_test.h"

#include "vpx_codec_priv.h"

#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

/* ---- A library table that records what the codec asks for ------------ */

struct Control
{
    int id;
    int value;                      /* int controls */
    /* The ROI map as the library saw it. */
    std::vector<unsigned char> map;
    // Size of the map in macroblocks; map holds rows * cols bytes, row by row.
    unsigned rows = 0, cols = 0;
    int delta_q[4] = {}, delta_lf[4] = {};
    unsigned static_threshold[4] = {};
};

struct Recorder
{
    // Kept in the order sent, which the tests compare. A control made to fail is recorded too.
    std::vector<Control> controls;
    vpx_codec_err_t config_default_err = VPX_CODEC_OK;
    vpx_codec_err_t enc_init_err = VPX_CODEC_OK;
    vpx_codec_err_t config_set_err = VPX_CODEC_OK;
    // No control has the id -1, so by default nothing is made to fail.
    int fail_id = -1;                   /* this control fails */
    int enc_inits = 0;
    int destroys = 0;
    // Copied before config_set_err is looked at, so it also shows a configuration that was
    // refused.
    vpx_codec_enc_cfg_t last_set{};     /* the last enc_config_set */
    int config_sets = 0;
    std::vector<int> ids() const
    {
        std::vector<int> v;
        for (const Control &c : controls)
            v.push_back(c.id);
        return v;
    }
    // Returns the first record with this id, or null. The pointer goes into the controls vector,
    // so it must not be used after the vector is cleared or another control is recorded.
    const Control *find(int id) const
    {
        for (const Control &c : controls)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

// The library table holds plain functions without a user argument, so the wrappers reach the
// running test's recorder through this global. While it is null they just pass calls on to the
// library.
Recorder *rec;

/* The controls that take a pointer. */
bool pointer_control(int id)
{
    // rec_control must read its variadic argument with the type the caller passed, and the id is
    // the one thing that tells it. Reading a pointer as an int would be undefined, so a pointer
    // control the codec starts to use must be listed here.
    return id == VP8E_SET_ROI_MAP || id == VP8_SET_REFERENCE ||
           id == VP8E_COPY_LAST_REF_BORDERED || id == VP8E_SET_ENTROPY_CONTEXT ||
           id == VP8E_GET_ENTROPY_CONTEXT || id == VP8E_GET_LAST_QUANTIZER;
}

// Stands in for the library's control call: it reads the one variadic argument, records it, and
// hands it to the real encoder. The encoder under test therefore has the setting as well, and its
// real answer comes back unless the test asked for a failure.
vpx_codec_err_t rec_control(vpx_codec_ctx_t *ctx, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    vpx_codec_err_t err;
    Control c{id, 0};
    if (pointer_control(id)) {
        void *arg = va_arg(ap, void *);
        if (id == VP8E_SET_ROI_MAP) {
            const vpx_roi_map_t *m = static_cast<const vpx_roi_map_t *>(arg);
            c.rows = m->rows;
            c.cols = m->cols;
            // The bytes are copied because the map belongs to the caller and may change after this
            // call. Widening to size_t makes the product safe from unsigned overflow; a 64 x 48
            // picture gives 3 * 4 = 12 bytes.
            c.map.assign(m->roi_map, m->roi_map + (size_t)m->rows * m->cols);
            for (int s = 0; s < 4; ++s) {
                c.delta_q[s] = m->delta_q[s];
                c.delta_lf[s] = m->delta_lf[s];
                c.static_threshold[s] = m->static_threshold[s];
            }
        }
        err = vpx_codec_control_(ctx, id, arg);
    } else {
        c.value = va_arg(ap, int);
        err = vpx_codec_control_(ctx, id, c.value);
    }
    va_end(ap);
    if (rec) {
        rec->controls.push_back(c);
        // The error replaces the answer after the real call was made: the library may have taken
        // the value while the codec is told it did not.
        if (id == rec->fail_id)
            err = VPX_CODEC_INVALID_PARAM;
    }
    return err;
}

vpx_codec_err_t rec_config_default(vpx_codec_iface_t *iface, vpx_codec_enc_cfg_t *cfg,
                                   unsigned usage)
{
    // Returns before the library fills cfg, as a failing library would leave it.
    if (rec && rec->config_default_err != VPX_CODEC_OK)
        return rec->config_default_err;
    return vpx_codec_enc_config_default(iface, cfg, usage);
}

vpx_codec_err_t rec_enc_init(vpx_codec_ctx_t *ctx, vpx_codec_iface_t *iface,
                             const vpx_codec_enc_cfg_t *cfg, vpx_codec_flags_t flags, int ver)
{
    // Counts attempts, so an init that is made to fail below is included.
    if (rec)
        rec->enc_inits++;
    // The context stays uninitialised on this path, which is why the failed-open test expects no
    // destroy for it.
    if (rec && rec->enc_init_err != VPX_CODEC_OK)
        return rec->enc_init_err;
    return vpx_codec_enc_init_ver(ctx, iface, cfg, flags, ver);
}

vpx_codec_err_t rec_config_set(vpx_codec_ctx_t *ctx, const vpx_codec_enc_cfg_t *cfg)
{
    if (rec) {
        // Counted and copied before the injected error, so a refused call still leaves a trace.
        rec->config_sets++;
        rec->last_set = *cfg;
        if (rec->config_set_err != VPX_CODEC_OK)
            return rec->config_set_err;
    }
    return vpx_codec_enc_config_set(ctx, cfg);
}

vpx_codec_err_t rec_destroy(vpx_codec_ctx_t *ctx)
{
    // Lets tests match destroyed contexts against opened ones: one for a normal close, none when
    // the open failed before a context existed.
    if (rec)
        rec->destroys++;
    return vpx_codec_destroy(ctx);
}

struct FakeClock
{
    // Time stands still until a test writes this field, so the periods in the statistics lines
    // come out exact.
    pj_uint64_t ms = 1000000;
};

pj_uint64_t fake_now(void *user)
{
    // user is the address of the fixture's clock_, handed over in SetUp.
    return static_cast<FakeClock *>(user)->ms;
}

/* ---- Fixture ---------------------------------------------------------- */

class VpxCodecTest : public ko_test::EngineTest
{
  protected:
    // Builds the codec on top of the real library with five calls rerouted through the recorder.
    // The table and the clock have to be installed before any codec is allocated, and the factory
    // is registered last with the fixture's own manager.
    void SetUp() override
    {
        EngineTest::SetUp();
        // A format manager that exists already is used as it is. fmt_mgr_ then stays null, so
        // TearDown does not destroy what this fixture did not create.
        if (!pjmedia_video_format_mgr_instance()) {
            ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 64, 0, &fmt_mgr_),
                      PJ_SUCCESS);
        }
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        // Starts from a copy of the library's table, so the entries not replaced below still reach
        // the library directly.
        table_ = *ko_vpx_lib_default();
        table_.codec_control_ = &rec_control;
        table_.codec_enc_config_default = &rec_config_default;
        table_.codec_enc_init_ver = &rec_enc_init;
        table_.codec_enc_config_set = &rec_config_set;
        table_.codec_destroy = &rec_destroy;
        rec = &rec_;
        // Hands over addresses of fixture members; TearDown has to take them back before the
        // fixture goes.
        ko_vpx_codec_set_defaults(&table_, &fake_now, &clock_);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }
    // Undoes SetUp from the top down: the codecs go back while their factory and manager exist,
    // then the factory is unregistered, then the defaults and the recorder are dropped, and the
    // managers go last.
    void TearDown() override
    {
        // Some tests leave their codecs open here, which is allowed because giving one back closes
        // it first.
        for (pjmedia_vid_codec *c : codecs_)
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        codecs_.clear();
        // Succeeds as well when the test has already called deinit.
        EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        ko_vpx_codec_set_defaults(nullptr, nullptr, nullptr);
        rec = nullptr;
        // InitOncePerProcess destroys the manager itself and nulls the pointer, so this must not
        // run twice.
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        EngineTest::TearDown();
    }

    // Gets a codec instance through the manager, as an application would, by payload type and
    // direction. Returns null after a recorded failure, so callers check before they use it.
    pjmedia_vid_codec *alloc(pjmedia_dir dir = PJMEDIA_DIR_ENCODING, unsigned pt = RTP_PT_VP8)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, pt, dir, 0, &info), PJ_SUCCESS);
        if (!info)
            return nullptr;
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &c), PJ_SUCCESS);
        // Remembered for TearDown. A test that gives the codec back itself must also take it out
        // of this list, or it would be returned twice.
        if (c)
            codecs_.push_back(c);
        return c;
    }

    /* The factory's defaults, at w x h and 30 fps, 500 kbit/s. */
    pjmedia_vid_codec_param param(unsigned w = 640, unsigned h = 480,
                                  pjmedia_dir dir = PJMEDIA_DIR_ENCODING,
                                  unsigned pt = RTP_PT_VP8)
    {
        pjmedia_vid_codec_param p;
        // Clears all fields first, so a failed lookup below leaves zeros and not stack garbage.
        std::memset(&p, 0, sizeof(p));
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, pt, dir, 0, &info), PJ_SUCCESS);
        if (info) {
            // The factory fills the block first and the lines below override it. The other order
            // would lose the size, the rates and the encoder settings.
            EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
        }
        p.enc_fmt.det.vid.size = {w, h};
        p.enc_fmt.det.vid.fps = {30, 1};
        p.enc_fmt.det.vid.avg_bps = 500000;
        p.enc_fmt.det.vid.max_bps = 500000;
        // The thread count is scaled from this: with 4 cores a multiplier of 2.0 asks for 8
        // threads before the limits apply.
        p.cpu_cores = 4;
        p.encoder_param.vpx_cpu = -6;
        p.encoder_param.vpx_noise_sensitivity = 0;
        // -1 means not set, here and for the maximum: the library's own quantizers 4 and 63 stay
        // in force.
        p.encoder_param.vpx_min_qp = -1;
        p.encoder_param.vpx_max_qp = -1;
        // NAN marks a delta as unset, since 0 is a usable value. With all four unset, no region
        // map is sent even when regions are given.
        p.encoder_param.vpx_roi_delta_lf = NAN;
        p.encoder_param.vpx_bg_delta_lf = NAN;
        p.encoder_param.vpx_roi_delta_qp = NAN;
        p.encoder_param.vpx_bg_delta_qp = NAN;
        return p;
    }

    static ko_vpx_codec *vpx(pjmedia_vid_codec *c)
    {
        // Opens the codec's private state to the tests. The struct outlives close, so fields can
        // still be read afterwards, but not once the codec was given back.
        return static_cast<ko_vpx_codec *>(c->codec_data);
    }

    // Null when the format manager was there before SetUp.
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    // The codec's defaults point here while a test runs, so it must live as long as they do.
    ko_vpx_lib table_{};
    Recorder rec_;
    FakeClock clock_;
    std::vector<pjmedia_vid_codec *> codecs_;
};

/* ---- Open and close --------------------------------------------------- */

TEST_F(VpxCodecTest, EncoderOpensAndClosesOnce)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    // Above the codec's limit on purpose: open lowers it to 1380 in the caller's own parameter
    // block.
    p.enc_mtu = 1500;
    ASSERT_EQ(pjmedia_vid_codec_init(c, pool()), PJ_SUCCESS);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_TRUE(vpx(c)->opened);
    EXPECT_TRUE(vpx(c)->enc_inited);
    EXPECT_EQ(p.enc_mtu, 1380u);    /* capped, and handed back */
    EXPECT_EQ(vpx(c)->enc_cfg.g_w, 640u);
    EXPECT_EQ(vpx(c)->enc_cfg.g_h, 480u);
    // 500000 bit/s becomes 500 because the library counts in kbit/s.
    EXPECT_EQ(vpx(c)->enc_cfg.rc_target_bitrate, 500u);
    // At 30 fps, 1800 frames are 60 seconds between key frames at most.
    EXPECT_EQ(vpx(c)->enc_cfg.kf_max_dist, 1800u);
    // The RTP clock runs at 90000 Hz, so a frame at 30 fps lasts 90000 / 30 = 3000 ticks.
    EXPECT_EQ(vpx(c)->rtp_duration, 3000u);
    EXPECT_NE(vpx(c)->esc, nullptr);
    // A 640 x 480 I420 picture has 640 * 480 * 3 / 2 = 460800 bytes, so the output buffer starts
    // with at least 115200.
    EXPECT_GE(vpx(c)->enc_out_size, vpx(c)->enc_vafp.framebytes / 4);

    /* A second open is a no-op. */
    EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Still one init: the second open returned success without making another library context.
    EXPECT_EQ(rec_.enc_inits, 1);
    EXPECT_TRUE(log_.contains("ko_vpx_encoder_open codec already opened"));

    EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    EXPECT_FALSE(vpx(c)->opened);
    // The frame buffers go with their pool at close, while the instance itself stays and can be
    // opened again.
    EXPECT_EQ(vpx(c)->buf_pool, nullptr);
    EXPECT_EQ(vpx(c)->esc, nullptr);
    EXPECT_EQ(rec_.destroys, 1);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_close VP8 success"));
    // Closing twice is harmless: it returns success and just logs that there was nothing to close.
    EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_close VP8 codec already closed"));
    /* And it opens again. */
    EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(rec_.enc_inits, 2);
}


/* ---- The factory ------------------------------------------------------ */

TEST_F(VpxCodecTest, FactoryListsFourInfosInOrder)
{
    pjmedia_vid_codec_factory *f = nullptr;
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    // The test has no direct handle on the factory, so it takes it from a codec the factory made.
    f = c->factory;
    pjmedia_vid_codec_info infos[32];
    // Goes in as the room in infos and comes back as the number filled in.
    unsigned cnt = 32;
    ASSERT_EQ(f->op->enum_info(f, &cnt, infos), PJ_SUCCESS);
    ASSERT_EQ(cnt, 4u);
    struct
    {
        pj_uint32_t fmt;
        unsigned pt;
        pjmedia_dir dir;
        const char *name, *desc;
    } const want[] = {
        {PJMEDIA_FORMAT_VP8, 102, PJMEDIA_DIR_ENCODING, "VP8", "WebRTC libvpx VP8"},
        {PJMEDIA_FORMAT_VP8, 102, PJMEDIA_DIR_DECODING, "VP8", "WebRTC libvpx VP8"},
        {PJMEDIA_FORMAT_VP9, 104, PJMEDIA_DIR_ENCODING, "VP9", "WebRTC libvpx VP9"},
        {PJMEDIA_FORMAT_VP9, 104, PJMEDIA_DIR_DECODING, "VP9", "WebRTC libvpx VP9"},
    };
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const pjmedia_vid_codec_info &in = infos[i];
        EXPECT_EQ(in.fmt_id, want[i].fmt);
        EXPECT_EQ(in.pt, want[i].pt);
        EXPECT_EQ(in.dir, want[i].dir);
        // A pj_str_t carries its length and need not end in a zero, so the string is built from
        // pointer and length.
        EXPECT_EQ(std::string(in.encoding_name.ptr, in.encoding_name.slen), want[i].name);
        EXPECT_EQ(std::string(in.encoding_desc.ptr, in.encoding_desc.slen), want[i].desc);
        EXPECT_EQ(in.clock_rate, 90000u);
        EXPECT_EQ(in.packings, 1u);
        ASSERT_EQ(in.fps_cnt, 3u);
        // Folds two rates into one check: 15 * 100 + 25 = 1525.
        EXPECT_EQ(in.fps[0].num * 100 + in.fps[1].num, 1525);
        EXPECT_EQ(in.fps[2].num, 30);
        EXPECT_EQ(in.codec_impl, (pj_uint32_t)VID_CODEC_IMPL_SW);
        ASSERT_EQ(in.dec_fmt_id_cnt, 1u);
        EXPECT_EQ(in.dec_fmt_id[0], (pj_uint32_t)PJMEDIA_FORMAT_I420);
    }
    // The manager's own list agrees: the four infos were registered once.
    EXPECT_EQ(mgr_->codec_cnt, 4u);
}

TEST_F(VpxCodecTest, FactoryTestsDefaultsAndAllocates)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_factory *f = c->factory;
    pjmedia_vid_codec_info info;
    unsigned cnt = 32;
    pjmedia_vid_codec_info infos[32];
    ASSERT_EQ(f->op->enum_info(f, &cnt, infos), PJ_SUCCESS);

    struct
    {
        const char *name;
        pj_uint32_t fmt;
        pjmedia_dir dir;
        pj_uint32_t impl;
        unsigned pt;
        // Expected results of test_alloc, default_attr and alloc_codec, where 0 is PJ_SUCCESS.
        // They differ on purpose: implementation 2 is refused by test_alloc alone, H.264 gets a
        // different error from default_attr than from the other two, and a combined direction is
        // refused by all three.
        pj_status_t test, attr, alloc;
    } const cases[] = {
        {"vp8_enc", PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_ENCODING, 1, 102, 0, 0, 0},
        {"vp9_dec", PJMEDIA_FORMAT_VP9, PJMEDIA_DIR_DECODING, 1, 104, 0, 0, 0},
        {"hw_impl", PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_ENCODING, 2, 102, PJMEDIA_CODEC_EUNSUP, 0,
         0},
        {"h264", PJMEDIA_FORMAT_H264, PJMEDIA_DIR_ENCODING, 1, 97, PJMEDIA_CODEC_EUNSUP,
         PJ_EINVAL, PJMEDIA_CODEC_EUNSUP},
        {"both_dirs", PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_ENCODING_DECODING, 1, 102, PJ_EINVAL,
         PJ_EINVAL, PJ_EINVAL},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Starts from a valid info, so a refusal comes from one of the four fields replaced below.
        info = infos[0];
        info.fmt_id = k.fmt;
        info.dir = k.dir;
        info.codec_impl = k.impl;
        info.pt = k.pt;
        EXPECT_EQ(f->op->test_alloc(f, &info), k.test);
        pjmedia_vid_codec_param p;
        // A non-zero fill shows whether default_attr clears the block: vpx_max_width must read 0
        // afterwards, not 0xABABABAB.
        std::memset(&p, 0xAB, sizeof(p));
        EXPECT_EQ(f->op->default_attr(f, &info, &p), k.attr);
        if (k.attr == PJ_SUCCESS) {
            EXPECT_EQ(p.dir, k.dir);
            EXPECT_EQ(p.packing, 1u);
            EXPECT_EQ(p.enc_fmt.id, k.fmt);
            EXPECT_EQ(p.enc_fmt.det.vid.size.w, 720u);
            EXPECT_EQ(p.enc_fmt.det.vid.size.h, 600u);
            EXPECT_EQ(p.enc_fmt.det.vid.fps.num, 15);
            EXPECT_EQ(p.enc_fmt.det.vid.fps.denum, 1);
            EXPECT_EQ(p.enc_fmt.det.vid.avg_bps, 256000u);
            EXPECT_EQ(p.enc_fmt.det.vid.max_bps, 256000u);
            EXPECT_EQ(p.enc_mtu, 1380u);
            EXPECT_EQ(p.raw_fmt_id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
            EXPECT_EQ(p.dec_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
            EXPECT_EQ(p.dec_fmt.det.vid.size.w, 720u);
            EXPECT_EQ(p.enc_fmtp.cnt, 0u);
            EXPECT_EQ(p.encoder_param.vpx_max_width, 0u);  /* zeroed, not left */
        }
        pjmedia_vid_codec *n = nullptr;
        EXPECT_EQ(f->op->alloc_codec(f, &info, &n), k.alloc);
        // Tests the pointer and not the status, so an instance is given back even if an
        // expectation above did not hold.
        if (n) {
            EXPECT_EQ(vpx(n)->dir, k.dir);
            EXPECT_STREQ(pj_pool_getobjname(vpx(n)->pool), k.pt == 102 ? "vp8" : "vp9");
            // These instances come straight from the factory and are not in codecs_, so they have
            // to be returned here.
            EXPECT_EQ(f->op->dealloc_codec(f, n), PJ_SUCCESS);
        }
    }
    /* Another factory's pointer is refused. */
    pjmedia_vid_codec_factory other{};
    // Sharing the operations table makes the address the one difference that matters here: the
    // factory compares the pointer, not its operations.
    other.op = f->op;
    EXPECT_EQ(f->op->test_alloc(&other, &infos[0]), PJ_EINVAL);
    EXPECT_EQ(f->op->enum_info(&other, &cnt, infos), PJ_EINVAL);
}

/* Once per process: a second init registers nothing, deinit makes init
 * possible again, and a missing default manager is refused. */
TEST_F(VpxCodecTest, InitOncePerProcess)
{
    // SetUp has already registered the codec, so this call returns success while the count stays
    // at 4 and the log line stays single.
    EXPECT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 4u);
    EXPECT_EQ(log_.count("VPX codec initialized"), 1u);

    EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 0u);
    // A second deinit finds nothing registered and still succeeds, which TearDown relies on.
    EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);

    /* NULL means the default manager, the first one created. */
    ASSERT_EQ(pjmedia_vid_codec_mgr_instance(), mgr_);
    EXPECT_EQ(pjmedia_codec_vpx_init(nullptr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 4u);
    EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);

    pjmedia_vid_codec_mgr_destroy(mgr_);
    // Keeps TearDown from destroying the manager again.
    mgr_ = nullptr;
    // Comparing the pool count shows that the refused init keeps no memory.
    const pj_size_t pools = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_vpx_init(nullptr, &cp_.factory), PJ_EINVAL);
    EXPECT_EQ(cp_.used_count, pools);
}

/* The library's own lines reach the engine's log through the hook. */
extern "C" void vpx_internal_log(int level, const char *fmt, ...);

TEST_F(VpxCodecTest, LibraryLogReachesEngineLog)
{
    // The text and the argument take the whole way: the hook formats "probe %d" with 7 and puts
    // "VPX: " in front.
    vpx_internal_log(1, "probe %d", 7);
    EXPECT_TRUE(log_.contains("VPX: probe 7"));
}

/* ---- Open -------------------------------------------------------------- */

/* The library opens at the largest width it will be asked for. */
TEST_F(VpxCodecTest, OpensAtLargestWidth)
{
    // Scaling keeps the picture's shape and ignores max_h: 320 x 240 widened to 640 gives 240 *
    // 640 / 320 = 480. In portrait, 320 * 640 / 240 = 853.3 is cut to 853. With fix set, the
    // maximum height is taken as given. A picture already at or above the maximum width, or a
    // maximum of 0, leaves the size alone.
    struct
    {
        const char *name;
        unsigned w, h, max_w, max_h;
        int fix;
        unsigned want_w, want_h;
    } const cases[] = {
        {"scaled", 320, 240, 640, 360, 0, 640, 480},
        {"init_res_fix", 320, 240, 640, 360, 1, 640, 360},
        {"portrait_scaled", 240, 320, 640, 480, 0, 640, 853},
        {"at_max", 640, 480, 640, 360, 1, 640, 480},
        {"above_max", 1280, 720, 640, 360, 1, 1280, 720},
        {"no_max", 320, 240, 0, 0, 1, 320, 240},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param(k.w, k.h);
        p.encoder_param.vpx_max_width = k.max_w;
        p.encoder_param.vpx_max_height = k.max_h;
        p.encoder_param.enable_init_res_fix = k.fix;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        EXPECT_EQ(vpx(c)->enc_cfg.g_w, k.want_w);
        EXPECT_EQ(vpx(c)->enc_cfg.g_h, k.want_h);
        // Open writes the size it chose back into the caller's parameters, so the caller can see
        // that it differs from the one requested.
        EXPECT_EQ(p.enc_fmt.det.vid.size.w, k.want_w);
        EXPECT_EQ(p.enc_fmt.det.vid.size.h, k.want_h);
        EXPECT_EQ(vpx(c)->enc_vafp.size.w, k.want_w);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    }
}

/* A zero size or frame-rate term is refused before anything divides by
 * it, at open and at modify, and leaves nothing behind. */
TEST_F(VpxCodecTest, ZeroSizeOrFrameRateRefused)
{
    struct
    {
        const char *name;
        unsigned w, h;
        unsigned num, den;
    } const cases[] = {
        {"zero_width", 0, 480, 30, 1},
        {"zero_height", 640, 0, 30, 1},
        {"zero_fps_num", 640, 480, 0, 1},
        {"zero_fps_den", 640, 480, 30, 0},
    };
    // One instance serves all the rows, so anything a refused open left behind would disturb the
    // next one.
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        pjmedia_vid_codec_param p = param(k.w, k.h);
        p.encoder_param.vpx_max_width = 1280;   /* the scaling divides by the width */
        p.enc_fmt.det.vid.fps = {k.num, k.den};
        const pj_size_t pools = cp_.used_count;
        EXPECT_EQ(c->op->open(c, &p), PJ_EINVAL);
        EXPECT_FALSE(vpx(c)->opened);
        // The same number of pools as before: the refusal gave back whatever it took.
        EXPECT_EQ(cp_.used_count, pools);
        // The library was not reached at all.
        EXPECT_EQ(rec_.enc_inits, 0);

        pjmedia_vid_codec_param good = param();
        ASSERT_EQ(c->op->open(c, &good), PJ_SUCCESS);
        // A copy, because the codec's own configuration is what the refused modify might have
        // changed.
        const vpx_codec_enc_cfg_t before = vpx(c)->enc_cfg;
        // Without the maximum width, the zero width itself has to be what modify refuses.
        p.encoder_param.vpx_max_width = 0;
        EXPECT_EQ(c->op->modify(c, &p), PJ_EINVAL);
        EXPECT_EQ(rec_.config_sets, 0);
        EXPECT_EQ(vpx(c)->enc_cfg.g_w, before.g_w);
        EXPECT_EQ(vpx(c)->rtp_duration, 3000u);
        // Reads the codec's stored parameters back: still 640 wide at 30 fps, so the refused
        // values were not saved.
        pjmedia_vid_codec_param now;
        ASSERT_EQ(c->op->get_param(c, &now), PJ_SUCCESS);
        EXPECT_EQ(now.enc_fmt.det.vid.size.w, 640u);
        EXPECT_EQ(now.enc_fmt.det.vid.fps.num, 30);
        ASSERT_EQ(c->op->close(c), PJ_SUCCESS);
        // The good open above counted one init. Back to 0, or the next row's check that the
        // library was not reached would fail.
        rec_.enc_inits = 0;
    }
}

/* Every open failure releases what the open made: the frame-buffer pool,
 * the library context, the controller registration. */
TEST_F(VpxCodecTest, FailedOpenLeavesNothingBehind)
{
    // The rows fail ever later in open: at the default configuration, at the library's init, at
    // the choice of interface or format, and in the LTR pool when the library context already
    // exists.
    struct
    {
        const char *name;
        vpx_codec_err_t default_err, init_err;
        pj_uint32_t fmt;
        int ltr_ring, ltr_width;
        pj_status_t want;
        // The id in the H.264 row is the four characters read as a little-endian number: 'H' 0x48,
        // '2' 0x32, '6' 0x36, '4' 0x34 give 34363248.
        const char *line;
    } const cases[] = {
        {"config_default", VPX_CODEC_ERROR, VPX_CODEC_OK, PJMEDIA_FORMAT_VP8, 0, 0,
         PJMEDIA_CODEC_EFAILED, "vpx_codec_enc_config_default failed: 1"},
        {"enc_init", VPX_CODEC_OK, VPX_CODEC_MEM_ERROR, PJMEDIA_FORMAT_VP8, 0, 0,
         PJMEDIA_CODEC_EFAILED, "ko_vpx_encoder_open failed: Memory allocation error"},
        {"vp9_encoder", VPX_CODEC_OK, VPX_CODEC_OK, PJMEDIA_FORMAT_VP9, 0, 0,
         PJMEDIA_CODEC_EFAILED, "no encoder interface"},
        {"h264_format", VPX_CODEC_OK, VPX_CODEC_OK, PJMEDIA_FORMAT_H264, 0, 0, PJ_EINVAL,
         "ko_vpx_encoder_open unsupported format id: 34363248"},
        {"ltr_pool_too_wide", VPX_CODEC_OK, VPX_CODEC_OK, PJMEDIA_FORMAT_VP8, 4, 100000,
         PJ_ETOOBIG, "ltr pool failed"},
    };
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Cleared per row, so the expected line has to come from this row's failure.
        log_.clear();
        rec_.config_default_err = k.default_err;
        rec_.enc_init_err = k.init_err;
        // Counted per row. The LTR row gets as far as a live context and expects one destroy; the
        // other rows expect none, since destroying a context that was not made would be an error
        // of its own.
        rec_.destroys = 0;
        pjmedia_vid_codec_param p = param();
        p.enc_fmt.id = k.fmt;
        // Asks for the LTR pool in the last row alone; its width of 100000 is what makes the pool
        // fail.
        p.common_param.enable_ltr_pool = k.ltr_ring > 0;
        p.common_param.ltr_frame_max_width = k.ltr_width;
        p.encoder_param.ltr_pool_ring_buf_max_frames = k.ltr_ring;
        p.common_param.ltrp_setting = 1;
        const pj_size_t pools = cp_.used_count;
        EXPECT_EQ(c->op->open(c, &p), k.want);
        EXPECT_TRUE(log_.contains(k.line));
        EXPECT_FALSE(vpx(c)->opened);
        EXPECT_FALSE(vpx(c)->enc_inited);
        EXPECT_EQ(vpx(c)->esc, nullptr);
        EXPECT_EQ(vpx(c)->buf_pool, nullptr);
        EXPECT_EQ(vpx(c)->enc_ltr, nullptr);
        // Pools opened on the way to the failure are all back.
        EXPECT_EQ(cp_.used_count, pools);
        /* A context the library made was destroyed. */
        EXPECT_EQ(rec_.destroys, k.ltr_ring > 0 ? 1 : 0);
    }
    /* Then a good open works: no stale registration or context. */
    rec_.config_default_err = VPX_CODEC_OK;
    rec_.enc_init_err = VPX_CODEC_OK;
    pjmedia_vid_codec_param p = param();
    p.common_param.ltrp_setting = 1;
    // Uses the instance that has just failed five times. It has to open as if new, which a
    // leftover context or controller registration would prevent.
    EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_NE(vpx(c)->esc, nullptr);
}

TEST_F(VpxCodecTest, OpenChecksDirectionAndDecoderInterface)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param(640, 480, PJMEDIA_DIR_DECODING);
    // The instance was allocated for encoding, so parameters for decoding do not match it.
    EXPECT_EQ(c->op->open(c, &p), PJ_EBUG);

    /* VP9 is listed, but has no library: its decoder cannot open. */
    pjmedia_vid_codec *d = alloc(PJMEDIA_DIR_DECODING, RTP_PT_VP9);
    ASSERT_NE(d, nullptr);
    pjmedia_vid_codec_param q = param(640, 480, PJMEDIA_DIR_DECODING, RTP_PT_VP9);
    const pj_size_t pools = cp_.used_count;
    EXPECT_EQ(d->op->open(d, &q), PJ_ENOMEM);
    EXPECT_FALSE(vpx(d)->opened);
    // The failed decoder open returned what it had allocated.
    EXPECT_EQ(cp_.used_count, pools);
}

TEST_F(VpxCodecTest, LtrPoolFollowsItsRingSize)
{
    // The flag alone is not enough: with a ring of 0, open still succeeds but makes no pool,
    // clears the flag in the caller's parameters and logs why. With enable_all_ltrp set, one entry
    // is held back, as the hold of 1 in the second row shows.
    struct
    {
        int ring, all_ltrp;
        bool pool, stays_enabled;
        pj_size_t hold;
    } const cases[] = {
        {3, 0, true, true, 0},
        {2, 1, true, true, 1},
        {0, 0, false, false, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ring);
        log_.clear();
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param();
        p.common_param.enable_ltr_pool = 1;
        p.common_param.enable_all_ltrp = k.all_ltrp;
        p.common_param.ltr_frame_max_width = 640;
        p.encoder_param.ltr_pool_ring_buf_max_frames = k.ring;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        // Fatal on a mismatch, because the lines below read through the pointer.
        ASSERT_EQ(vpx(c)->enc_ltr != nullptr, k.pool);
        if (k.pool) {
            EXPECT_EQ(vpx(c)->enc_ltr->ring_size, (pj_size_t)k.ring);
            EXPECT_EQ(vpx(c)->enc_ltr->hold_size, k.hold);
        }
        EXPECT_EQ(p.common_param.enable_ltr_pool != 0, k.stays_enabled);
        EXPECT_EQ(log_.contains("ltr pool is enabled, but ltr pool ring buf capacity is 0"),
                  !k.pool);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
        EXPECT_EQ(vpx(c)->enc_ltr, nullptr);
    }
}

/* ---- Configuration ---------------------------------------------------- */

/* The parameter's share of the configuration, from open. */
TEST_F(VpxCodecTest, UpdateStepSetsQuantizersThreadsAndTarget)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Quantizers count from 0 to 63, and a maximum is taken when it lies above the minimum, so 20
    // and 20 leaves 63. Threads are cores times multiplier, rounded down: 4 * 0.6 = 2.4 gives 2,
    // and 4 * 2.0 = 8 is held to 3. Huge or infinite multipliers end at 64 threads. The rate is
    // 500 * 1.5 = 750, capped at 1000000. NAN counts as not set.
    struct
    {
        const char *name;
        int min_qp, max_qp;
        float thread_mult;
        int min_thr, max_thr;
        float rate_mult;
        unsigned want_min, want_max, want_threads, want_kbps;
    } const cases[] = {
        /* The library's defaults: quantizers 4..63, one thread. */
        {"defaults", -1, -1, 0, 0, 0, 0, 4, 63, 1, 500},
        {"min_alone", 40, -1, 0, 0, 0, 0, 40, 63, 1, 500},
        {"max_qp_64_ignored", -1, 64, 0, 0, 0, 0, 4, 63, 1, 500},
        {"min_qp_64_ignored", 64, 50, 0, 0, 0, 0, 4, 50, 1, 500},
        {"max_not_above_min", 20, 20, 0, 0, 0, 0, 20, 63, 1, 500},
        {"zero_min", 0, 1, 0, 0, 0, 0, 0, 1, 1, 500},
        {"threads_rounded", -1, -1, 0.6f, 0, 0, 0, 4, 63, 2, 500},
        {"threads_clamped_by_min_max", -1, -1, 2.0f, 2, 3, 0, 4, 63, 3, 500},
        {"threads_raised_to_min", -1, -1, 0, 2, 6, 0, 4, 63, 2, 500},
        {"threads_huge_multiplier", -1, -1, 1e30f, 0, 0, 0, 4, 63, 64, 500},
        {"threads_inf_multiplier", -1, -1, inf, 0, 0, 0, 4, 63, 64, 500},
        {"threads_nan_multiplier", -1, -1, nan, 0, 0, 0, 4, 63, 1, 500},
        {"threads_tiny_multiplier", -1, -1, 1e-30f, 0, 0, 0, 4, 63, 1, 500},
        {"rate_multiplier", -1, -1, 0, 0, 0, 1.5f, 4, 63, 1, 750},
        {"rate_multiplier_nan", -1, -1, 0, 0, 0, nan, 4, 63, 1, 500},
        {"rate_multiplier_huge", -1, -1, 0, 0, 0, 1e30f, 4, 63, 1, 1000000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param();
        p.encoder_param.vpx_min_qp = k.min_qp;
        p.encoder_param.vpx_max_qp = k.max_qp;
        p.encoder_param.vpx_enc_thread_multiplier = k.thread_mult;
        p.encoder_param.vpx_enc_min_threads = k.min_thr;
        p.encoder_param.vpx_enc_max_threads = k.max_thr;
        p.encoder_param.vpx_bitrate_multiplier = k.rate_mult;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        // Refers to the configuration inside the codec, so the checks have to come before close.
        const vpx_codec_enc_cfg_t &cfg = vpx(c)->enc_cfg;
        EXPECT_EQ(cfg.rc_min_quantizer, k.want_min);
        EXPECT_EQ(cfg.rc_max_quantizer, k.want_max);
        EXPECT_EQ(cfg.g_threads, k.want_threads);
        EXPECT_EQ(cfg.rc_target_bitrate, k.want_kbps);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    }

    /* A minimum above the maximum in force raises it. */
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    p.encoder_param.vpx_max_qp = 30;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    ASSERT_EQ(vpx(c)->enc_cfg.rc_max_quantizer, 30u);
    p.encoder_param.vpx_min_qp = 40;
    // -1 keeps the 30 that open stored. The new minimum of 40 is above it, so both end at 40; a
    // minimum left above the maximum would not be a valid range for the library.
    p.encoder_param.vpx_max_qp = -1;
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
    EXPECT_EQ(rec_.last_set.rc_min_quantizer, 40u);
    EXPECT_EQ(rec_.last_set.rc_max_quantizer, 40u);
}

TEST_F(VpxCodecTest, OpenCopiesRateControlAndRecoveryWeights)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    // The log below shows this mode as 2, while the configuration must hold the library's own
    // VPX_VBR: the two enums number their modes differently, so the codec has to translate.
    p.enc_fmt.det.vid.rc_mode = PJMEDIA_VID_RC_MODE_VBR;
    vid_encoder_params_t &e = p.encoder_param;
    e.vpx_g_lag_in_frames = 0;
    e.vpx_drop_frame_threshold = 25;
    e.vpx_rc_resize_allowed = 1;
    e.vpx_rc_resize_up_thresh = 60;
    e.vpx_rc_resize_down_thresh = 30;
    e.vpx_rc_undershoot_pct = 90;
    e.vpx_rc_overshoot_pct = 15;
    e.vpx_rc_buf_sz = 1000;
    e.vpx_rc_buf_initial_sz = 500;
    e.vpx_rc_buf_optimal_sz = 600;
    // These weights are sums of powers of two and convert from float to double exactly, so they
    // can be compared with == further down. A value such as 0.1 could not.
    e.ltrp_kf_frame_size_wt = 0.25f;
    e.ltrp_kf_correction_factor_wt = 0.5f;
    e.ltrp_kf_bpmb_wt = 0.75f;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    const vpx_codec_enc_cfg_t &cfg = vpx(c)->enc_cfg;
    EXPECT_EQ(cfg.rc_end_usage, VPX_VBR);
    EXPECT_EQ(cfg.g_pass, VPX_RC_ONE_PASS);
    EXPECT_EQ(cfg.g_timebase.num, 1);
    // With time counted in 1/90000 s, timestamps are in RTP clock units and a frame at 30 fps
    // advances by 3000.
    EXPECT_EQ(cfg.g_timebase.den, 90000);
    EXPECT_EQ(cfg.kf_mode, VPX_KF_AUTO);
    EXPECT_EQ(cfg.ss_number_layers, 1u);
    // Off because there is a single temporal layer here; layers or LTRP switch it on.
    EXPECT_EQ(cfg.g_error_resilient, 0u);
    EXPECT_EQ(cfg.rc_dropframe_thresh, 25u);
    EXPECT_EQ(cfg.rc_resize_allowed, 1u);
    EXPECT_EQ(cfg.rc_resize_up_thresh, 60u);
    EXPECT_EQ(cfg.rc_resize_down_thresh, 30u);
    EXPECT_EQ(cfg.rc_undershoot_pct, 90u);
    EXPECT_EQ(cfg.rc_overshoot_pct, 15u);
    EXPECT_EQ(cfg.rc_buf_sz, 1000u);
    EXPECT_EQ(cfg.rc_buf_initial_sz, 500u);
    EXPECT_EQ(cfg.rc_buf_optimal_sz, 600u);
    EXPECT_EQ(cfg.rc_recovery_size_weight, 0.25);
    EXPECT_EQ(cfg.rc_recovery_cf_weight, 0.5);
    EXPECT_EQ(cfg.rc_recovery_bpm_weight, 0.75);
    EXPECT_TRUE(log_.contains("ko_vpx_encoder_open VP8 rc_mode 2, vpx_bitrate_multiplier "
                              "0.000000, vpx_drop_frame_threshold 25, vpx_error_resilient 0, "
                              "vpx_min_qp -1, vpx_max_qp -1, vpx_ltr_pool_ring_size 0, "
                              "vpx_ltr_frame_max_width 0"));
    EXPECT_TRUE(log_.contains("ko_vpx_encoder_open VP8 success, size 640x480, cpu speed: -6"));
}

/* The controls after init, in order, with their values; a failing control
 * is logged and the rest still go. */
TEST_F(VpxCodecTest, ControlsSentInOrder)
{
    using Sent = std::vector<std::pair<int, int>>;   /* id, value */
    // Read as id and value: 13 is the CPU speed, 17 the static threshold, 27 the intra bitrate
    // limit, 15 the noise level and 24 the tuning. Noise levels 5 and -1 are out of range, so
    // control 15 is left out and the library keeps its own setting; 0 is in range and is sent.
    struct
    {
        const char *name;
        int noise;
        int roi;
        Sent sent;
    } const cases[] = {
        {"all", 3, 0, {{13, -8}, {17, 200}, {27, 450}, {15, 3}, {24, 1}, {18, 0}}},
        {"noise_5_sends_none", 5, 0, {{13, -8}, {17, 200}, {27, 450}, {24, 1}, {18, 0}}},
        {"noise_negative_sends_none", -1, 0,
         {{13, -8}, {17, 200}, {27, 450}, {24, 1}, {18, 0}}},
        /* ROI on but no region stored yet: no map. */
        {"roi_without_regions", 0, 1,
         {{13, -8}, {17, 200}, {27, 450}, {15, 0}, {24, 1}, {18, 0}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Keeps the record to this row's open.
        rec_.controls.clear();
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param();
        p.encoder_param.vpx_cpu = -8;
        p.encoder_param.vpx_static_threshold = 200;
        p.encoder_param.vpx_max_intra_bitrate_pct = 450;
        p.encoder_param.vpx_noise_sensitivity = k.noise;
        p.encoder_param.vpx_tuning_type = 1;
        p.encoder_param.enable_roi_encoding = k.roi;
        // A delta is set in all rows, so the missing map in the last one comes from having no
        // region, not from having no delta.
        p.encoder_param.vpx_roi_delta_qp = 5;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        Sent sent;
        for (const Control &x : rec_.controls)
            sent.emplace_back(x.id, x.value);
        EXPECT_EQ(sent, k.sent);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    }

    /* A control the library refuses is logged, the others still go. */
    rec_.controls.clear();
    log_.clear();
    pjmedia_vid_codec *c = alloc();
    pjmedia_vid_codec_param p = param();
    // The first control of the list fails, which shows best that the rest are still sent. Open
    // succeeds in spite of it.
    rec_.fail_id = VP8E_SET_CPUUSED;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(rec_.ids(), (std::vector<int>{13, 17, 27, 15, 24, 18}));
    EXPECT_TRUE(log_.contains("vpx_codec_control `VP8E_SET_CPUUSED` failed : Invalid parameter"));
}

/* ---- Temporal layers -------------------------------------------------- */

struct TsGolden
{
    int mode;
    // periodicity is the length of the layer pattern. The flags may need a longer cycle before
    // they repeat: mode 3 alternates two layers but has eight flag words.
    unsigned layers, periodicity;
    std::vector<unsigned> decimators, layer_ids;  /* per frame of the flag period */
    std::vector<pj_uint32_t> flags;
    // Running totals: an entry is the rate of its layer together with all lower ones, so the last
    // equals the full target.
    std::vector<unsigned> targets;                /* at 500 kbit/s */
    const char *text;
};

// The shares of the target by layer are 60 and 100 percent for modes 1 and 3, 50 and 100 for mode
// 2, 45, 65 and 100 for mode 4, and 40, 60, 75 and 100 for mode 5. So mode 4 at 500 gives 225, 325
// and 500. Its decimators 4, 2, 1 mean that at 30 fps the lower layers add up to 7.5, 15 and 30
// frames a second.
const TsGolden kTsGolden[] = {
    {1, 2, 2, {2, 1}, {0, 1}, {0xC00000, 0xD40000}, {300, 500},
     "set_temporal_layer_pattern [0, 1]"},
    {2, 2, 3, {3, 1}, {0, 1, 1}, {0xC00000, 0xD40000, 0xD40000}, {250, 500},
     "set_temporal_layer_pattern [0, 1, 1]"},
    {3, 2, 2, {2, 1}, {0, 1, 0, 1, 0, 1, 0, 1},
     {0x820000, 0x860000, 0xC20000, 0x840000, 0xC20000, 0x840000, 0xC20000, 0xD40000},
     {300, 500}, "set_temporal_layer_pattern [0, 1] x 4"},
    {4, 3, 4, {4, 2, 1}, {0, 2, 1, 2, 0, 2, 1, 2},
     {0x820000, 0xD60000, 0x860000, 0xD40000, 0xC20000, 0xD40000, 0x840000, 0xD40000},
     {225, 325, 500}, "set_temporal_layer_pattern [0, 2, 1, 2] x 2"},
    {5, 4, 8, {8, 4, 2, 1}, {0, 3, 2, 3, 1, 3, 2, 3, 0, 3, 2, 3, 1, 3, 2, 3},
     {0xE20000, 0xD40000, 0x660000, 0xD40000, 0xA60000, 0xD40000, 0x440000, 0xD40000,
      0xE20000, 0xD40000, 0x440000, 0xD40000, 0xA40000, 0xD40000, 0x440000, 0xD40000},
     {200, 300, 375, 500}, "set_temporal_layer_pattern [0, 3, 2, 3, 1, 3, 2, 3] x 2"},
};

/* Each pattern as the library is opened with it: it accepts them all. */
TEST_F(VpxCodecTest, TemporalPatternsGolden)
{
    for (const TsGolden &g : kTsGolden) {
        SCOPED_TRACE(g.mode);
        log_.clear();
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param();
        p.encoder_param.vpx_temporal_mode = (pj_int8_t)g.mode;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        const ko_vpx_codec *v = vpx(c);
        const vpx_codec_enc_cfg_t &cfg = v->enc_cfg;
        EXPECT_EQ(cfg.ts_number_layers, g.layers);
        EXPECT_EQ(cfg.ts_periodicity, g.periodicity);
        // Compares as many entries as there are layers; the library's arrays are longer.
        EXPECT_EQ(std::vector<unsigned>(cfg.ts_rate_decimator,
                                        cfg.ts_rate_decimator + g.layers),
                  g.decimators);
        EXPECT_EQ(std::vector<unsigned>(cfg.ts_target_bitrate,
                                        cfg.ts_target_bitrate + g.layers),
                  g.targets);
        // Fatal, because the next lines read ts_period entries of the flag table.
        ASSERT_EQ(v->ts_period, g.flags.size());
        EXPECT_EQ(std::vector<pj_uint32_t>(v->ts_flags, v->ts_flags + v->ts_period), g.flags);
        std::vector<unsigned> ids;
        // Layer ids repeat with the shorter periodicity, flags with ts_period. In mode 3, frame 5
        // takes id 5 % 2 = 1 but flag word 5.
        for (unsigned i = 0; i < v->ts_period; ++i)
            ids.push_back(cfg.ts_layer_id[i % cfg.ts_periodicity]);
        EXPECT_EQ(ids, g.layer_ids);
        EXPECT_EQ(cfg.g_error_resilient, 1u);   /* layers need it */
        EXPECT_EQ(log_.count(g.text), 1u);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    }
}

TEST_F(VpxCodecTest, TemporalModeZeroOrUnknownIsOneLayer)
{
    // 6 lies past the last pattern, and -1 read as a byte is 255, so neither names one.
    for (int mode : {0, 6, -1}) {
        SCOPED_TRACE(mode);
        log_.clear();
        pjmedia_vid_codec *c = alloc();
        ASSERT_NE(c, nullptr);
        pjmedia_vid_codec_param p = param();
        p.encoder_param.vpx_temporal_mode = (pj_int8_t)mode;
        ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        EXPECT_EQ(vpx(c)->enc_cfg.ts_number_layers, 1u);
        EXPECT_EQ(vpx(c)->ts_period, 0u);
        EXPECT_FALSE(log_.contains("set_temporal_layer_pattern"));
        /* The codec reads the mode as a byte at open. */
        EXPECT_EQ(vpx(c)->ts_mode, mode & 0xff);
        // Error resilience follows the mode being non-zero, not the number of layers: 6 and -1
        // switch it on although one layer is coded.
        EXPECT_EQ(vpx(c)->enc_cfg.g_error_resilient, mode == 0 ? 0u : 1u);
        EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    }
    ko_vpx_codec probe{};
    vpx_codec_enc_cfg_t cfg{};
    // Starts at 3 so that the 1 expected below has to be written by the call, even though it
    // returns PJ_EINVAL.
    cfg.ts_number_layers = 3;
    EXPECT_EQ(ko_vpx_set_temporal_layer_pattern(&probe, 0, &cfg), PJ_EINVAL);
    EXPECT_EQ(cfg.ts_number_layers, 1u);
}

/* ---- Modify ------------------------------------------------------------ */

/* Each layer's rate follows the overall target on every modify, not only
 * when the pattern changes: the library takes it from there. */
TEST_F(VpxCodecTest, ModifyMovesLayerTargetsWithBitrate)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    p.encoder_param.vpx_temporal_mode = 4;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);

    // Mode 4 shares out 45, 65 and 100 percent: 1000 kbit/s gives 450, 650 and 1000. With 200 and
    // a multiplier of 2, the shares are taken from 400: 180, 260, 400. Mode 1 uses 60 percent, so
    // 800 gives 480. The last step changes the rate within the same mode, where stale layer rates
    // would show.
    struct
    {
        pj_uint32_t bps;
        int mode;
        float mult;
        std::vector<unsigned> targets;
    } const steps[] = {
        {1000000, 4, 0, {450, 650, 1000}},
        {200000, 4, 0, {90, 130, 200}},
        {200000, 4, 2.0f, {180, 260, 400}},    /* after the multiplier */
        {800000, 1, 0, {480, 800}},
        {400000, 1, 0, {240, 400}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.bps);
        p.enc_fmt.det.vid.avg_bps = s.bps;
        p.encoder_param.vpx_temporal_mode = (pj_int8_t)s.mode;
        // A multiplier of 0 means none, so the rate is used as it is.
        p.encoder_param.vpx_bitrate_multiplier = s.mult;
        ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
        const vpx_codec_enc_cfg_t &set = rec_.last_set;
        ASSERT_EQ(set.ts_number_layers, s.targets.size());
        EXPECT_EQ(std::vector<unsigned>(set.ts_target_bitrate,
                                        set.ts_target_bitrate + set.ts_number_layers),
                  s.targets);
        // The top layer's running total must be the overall target, multiplier included.
        EXPECT_EQ(set.rc_target_bitrate, s.targets.back());
    }
}

TEST_F(VpxCodecTest, ModifyAppliesSizeRateAndControls)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param(320, 240);
    p.encoder_param.vpx_max_width = 640;
    p.encoder_param.vpx_max_height = 480;
    p.encoder_param.enable_init_res_fix = 1;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Opened at the maximum of 640 x 480, not at the 320 x 240 asked for, which leaves room for
    // the size change below.
    EXPECT_EQ(vpx(c)->enc_cfg.g_w, 640u);
    rec_.controls.clear();
    log_.clear();

    /* The real size, a new rate and frame rate. */
    pjmedia_vid_codec_param m = param(320, 240);
    // Half the frame rate doubles the RTP step: 90000 / 15 = 6000.
    m.enc_fmt.det.vid.fps = {15, 1};
    m.enc_fmt.det.vid.avg_bps = 300000;
    m.common_param.ltrp_setting = 2;
    // With temporal layers off, the error resilience checked below can come from the LTRP setting
    // alone.
    m.encoder_param.vpx_temporal_mode = 0;
    ASSERT_EQ(c->op->modify(c, &m), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_modify VP8: res changed, w 640 -> 320, "
                              "h 480 -> 240"));
    EXPECT_EQ(rec_.config_sets, 1);
    EXPECT_EQ(rec_.last_set.g_w, 320u);
    EXPECT_EQ(rec_.last_set.g_h, 240u);
    EXPECT_EQ(rec_.last_set.rc_target_bitrate, 300u);
    EXPECT_EQ(rec_.last_set.g_error_resilient, 1u);    /* LTRP on */
    EXPECT_EQ(vpx(c)->enc_vafp.size.w, 320u);
    EXPECT_EQ(vpx(c)->enc_vafp.framebytes, 320u * 240u * 3u / 2u);
    EXPECT_EQ(vpx(c)->rtp_duration, 6000u);
    // The same controls as at open, but without 18, which goes out at open only.
    EXPECT_EQ(rec_.ids(), (std::vector<int>{13, 17, 27, 15, 24}));

    /* A refused configuration is returned, and the controls still go. */
    rec_.controls.clear();
    // The refusal comes from the recorder, so the library's own configuration is not touched by
    // this call.
    rec_.config_set_err = VPX_CODEC_INVALID_PARAM;
    EXPECT_EQ(c->op->modify(c, &m), PJMEDIA_CODEC_EFAILED);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_modify error: Invalid parameter"));
    EXPECT_EQ(rec_.ids(), (std::vector<int>{13, 17, 27, 15, 24}));

    /* Another direction, or a closed codec. */
    m.dir = PJMEDIA_DIR_DECODING;
    // Direction is checked while the codec is open; the check on the closed codec follows and
    // gives a different error.
    EXPECT_EQ(c->op->modify(c, &m), PJ_EINVAL);
    m.dir = PJMEDIA_DIR_ENCODING;
    ASSERT_EQ(c->op->close(c), PJ_SUCCESS);
    EXPECT_EQ(c->op->modify(c, &m), PJ_EUNKNOWN);
}

/* ---- Regions of interest ---------------------------------------------- */

TEST_F(VpxCodecTest, RoiMapMarksValidRegions)
{
    /* 64 x 48: 4 x 3 macroblocks. */
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param(64, 48);
    p.encoder_param.enable_roi_encoding = 1;
    p.encoder_param.vpx_static_threshold = 100;
    // Converted by dropping the fraction: -10.7 becomes -10, not -11.
    p.encoder_param.vpx_roi_delta_qp = -10.7f;
    p.encoder_param.vpx_bg_delta_qp = 5.0f;
    p.encoder_param.vpx_roi_delta_lf = 3.0f;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Drops what open sent, so the map is the first record below.
    rec_.controls.clear();
    log_.clear();

    // The first number is the value written into the map; the rest are x0, y0, x1, y1 with both
    // ends included. Dividing by 16 gives the blocks: 0..20 covers columns 0 and 1, and 40..63
    // covers 40 / 16 = 2 to 63 / 16 = 3. The last valid x at width 64 is 63.
    const pjmedia_vid_codec_roi regions[] = {
        {1, 0, 0, 20, 10},      /* rows 0, columns 0..1 */
        {2, 40, 16, 63, 47},    /* rows 1..2, columns 2..3 */
        {3, 0, 0, 64, 10},      /* x1 at the width: invalid */
    };
    // One bad region does not fail the call: it is logged and skipped, and the other two are
    // mapped.
    ASSERT_EQ(c->op->set_roi(c, &p, regions, 3), PJ_SUCCESS);
    EXPECT_EQ(log_.count("Incorrect ROI area set"), 1u);
    ASSERT_EQ(rec_.controls.size(), 1u);
    const Control &m = rec_.controls[0];
    EXPECT_EQ(m.id, VP8E_SET_ROI_MAP);
    EXPECT_EQ(m.rows, 3u);
    EXPECT_EQ(m.cols, 4u);
    // clang-format off
    const std::vector<unsigned char> want = {
        1, 1, 0, 0,
        0, 0, 2, 2,
        0, 0, 2, 2,
    };
    // clang-format on
    EXPECT_EQ(m.map, want);
    // Entry 0 is the background and entries 1 to 3 are the regions, which share one delta.
    const int dq[4] = {5, -10, -10, -10};
    // The background's loop-filter delta was left unset and goes out as 0.
    const int dlf[4] = {0, 3, 3, 3};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(m.delta_q[s], dq[s]) << s;
        EXPECT_EQ(m.delta_lf[s], dlf[s]) << s;
        EXPECT_EQ(m.static_threshold[s], 100u) << s;
    }
    // A refused control would be logged by its name, so the silence shows that the real library
    // accepted the map.
    EXPECT_FALSE(log_.contains("VP8E_SET_ROI_MAP"));   /* the library took it */

    /* The stored regions go again with every modify's controls. */
    rec_.controls.clear();
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
    // modify sends other controls as well, so the map is looked up by id and not by position.
    const Control *again = rec_.find(VP8E_SET_ROI_MAP);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->map, want);
}

TEST_F(VpxCodecTest, RoiStepEdgeCases)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param(64, 48);
    p.encoder_param.enable_roi_encoding = 1;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Four equal regions, one more than a call may pass; the rows choose how many are used.
    const pjmedia_vid_codec_roi r[4] = {
        {1, 0, 0, 20, 10}, {1, 0, 0, 20, 10}, {1, 0, 0, 20, 10}, {1, 0, 0, 20, 10}};

    // Too many regions and a switched-off feature are errors. Having nothing to say, with no
    // region or no delta, is success without a control. In the loop-filter row the 12 zeros are
    // the 4 x 3 blocks: regions are marked when a quantizer delta is set.
    struct
    {
        const char *name;
        int roi_on;
        float roi_qp, bg_lf;
        unsigned count;
        pj_status_t want;
        bool sent;
        std::vector<unsigned char> map;
    } const cases[] = {
        {"four_regions", 1, 4, NAN, 4, PJ_EINVAL, false, {}},
        {"roi_off", 0, 4, NAN, 1, PJ_EBUG, false, {}},
        {"all_deltas_unset", 1, NAN, NAN, 1, PJ_SUCCESS, false, {}},
        {"no_regions", 1, 4, NAN, 0, PJ_SUCCESS, false, {}},
        /* Only a loop-filter delta: the map stays all background. */
        {"lf_only", 1, NAN, 2, 1, PJ_SUCCESS, true, std::vector<unsigned char>(12, 0)},
        {"q_delta", 1, 4, NAN, 1, PJ_SUCCESS, true, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        rec_.controls.clear();
        // A fresh copy per row, so one row's settings do not reach the next.
        pjmedia_vid_codec_param q = p;
        q.encoder_param.enable_roi_encoding = k.roi_on;
        q.encoder_param.vpx_roi_delta_qp = k.roi_qp;
        q.encoder_param.vpx_bg_delta_lf = k.bg_lf;
        EXPECT_EQ(c->op->set_roi(c, &q, r, k.count), k.want);
        // Fatal, because the map is then read from the first record.
        ASSERT_EQ(rec_.controls.size(), k.sent ? 1u : 0u);
        if (k.sent) {
            EXPECT_EQ(rec_.controls[0].map, k.map);
        }
    }
}

/* ---- Statistics -------------------------------------------------------- */

TEST_F(VpxCodecTest, AverageTimeIsOverTheRingEntries)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    ko_vpx_codec *v = vpx(c);
    pjmedia_vid_codec_stat st;

    // The average covers the last 15 frame times. After 20 frames taking 1 to 20 ms, entries 6 to
    // 20 remain: 195 / 15 = 13, where an average over all would give 10. With no frames it is 0,
    // without a division by zero.
    struct
    {
        unsigned frames;
        pj_uint32_t avg;
    } const checks[] = {
        {0, 0}, {3, 2} /* (1+2+3)/3 */, {15, 8} /* 120/15 */, {20, 13} /* (6..20)/15 */};
    // Carries on from row to row: the frames add up to 3, 15 and 20 in total.
    unsigned done = 0;
    for (const auto &k : checks) {
        SCOPED_TRACE(k.frames);
        for (; done < k.frames; ++done) {
            // Adds one for each odd index, which makes frames / 2 in total: 1 after 3 frames, 7
            // after 15, 10 after 20. get_stat reports these as errors.
            v->enc_stat.no_output += done % 2;
            ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, done + 1, 100);
        }
        ASSERT_EQ(c->op->get_stat(c, PJMEDIA_DIR_ENCODING, &st), PJ_SUCCESS);
        EXPECT_STREQ(st.enc.codec_name, "VP8");
        EXPECT_EQ(st.enc.frame_cnt, k.frames);
        EXPECT_EQ(st.enc.avg_frame_ms, k.avg);
        EXPECT_EQ(st.enc.err_cnt, k.frames / 2);
        EXPECT_EQ(st.enc.zero, 0u);
    }
    // An encoder instance has no decoding statistics to give.
    EXPECT_EQ(c->op->get_stat(c, PJMEDIA_DIR_DECODING, &st), PJ_EBUG);
    EXPECT_EQ(c->op->get_codec_stat(c, PJMEDIA_DIR_ENCODING, PJMEDIA_FORMAT_VP8, 1, &st),
              PJ_SUCCESS);
    EXPECT_EQ(c->op->get_codec_stat(c, PJMEDIA_DIR_ENCODING, PJMEDIA_FORMAT_H264, 1, &st),
              PJ_EINVAL);
    pjmedia_vid_codec bare{};
    // Has the operations but no private data, so get_stat must notice that before it reads any
    // counters.
    bare.op = c->op;
    EXPECT_EQ(bare.op->get_stat(&bare, PJMEDIA_DIR_ENCODING, &st), PJ_EIGNORED);
}

/* A line every 5 s of the codec's clock, over the counts since the last. */
TEST_F(VpxCodecTest, StatisticsLinesOnTheClock)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    ko_vpx_codec *v = vpx(c);
    log_.clear();

    // The clock has not moved since open, so the first period starts here.
    const pj_uint64_t t0 = clock_.ms;
    // Nine frames from 0 to 4000 ms. With the ones at 4999 and 5000 that makes 11.
    for (int i = 0; i < 9; ++i) {
        clock_.ms = t0 + 500u * (unsigned)i;
        ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, 4, 1000);
    }
    clock_.ms = t0 + 4999;
    ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, 4, 1000);
    EXPECT_EQ(log_.count("Video encode"), 0u);      /* 1 ms early */
    v->enc_stat.no_output = 2;
    v->enc_stat.errors = 1;
    clock_.ms = t0 + 5000;
    // This frame closes the period and is counted in it: 11 frames in 5 s give 2.2, printed as 2,
    // and 11 * 1000 bytes * 8 / 5000 ms gives 17.60 kbit/s.
    ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, 4, 1000);
    EXPECT_TRUE(log_.contains(
        "Video encode VP8 stats (5000ms) FPS: 2(target 30), frame count 11, dropped count: 2, "
        "error count: 1, bitrate: 17.60kbps(target 500kb), avg. encode time: 4ms, frame rtp "
        "duration: 3000"));
    /* The next period counts from the snapshot. */
    clock_.ms = t0 + 9999;
    // Only 4999 ms after the last line, so none is written yet.
    ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, 4, 500);
    EXPECT_EQ(log_.count("Video encode"), 1u);
    clock_.ms = t0 + 12000;
    // 7000 ms after the last line. The rates use the two new frames: 2 / 7 prints as 0 FPS and 2 *
    // 500 * 8 / 7000 as 1.14 kbit/s. The frame, dropped and error counts run on from the start,
    // hence 13, 2 and 1.
    ko_vpx_stat_frame(v, PJMEDIA_DIR_ENCODING, 4, 500);
    EXPECT_TRUE(log_.contains("Video encode VP8 stats (7000ms) FPS: 0(target 30), frame "
                              "count 13, dropped count: 2, error count: 1, bitrate: 1.14kbps"));

    /* The decoder's line, from its own counters. */
    for (int i = 0; i < 30; ++i) {
        // The clock goes back to t0 because the decoder keeps a period of its own. Its 26th frame
        // falls on 5000 ms: 26 / 5 prints as 5 FPS, and 26 * 250 * 8 / 5000 is 10.40 kbit/s.
        clock_.ms = t0 + 200u * (unsigned)i;
        ko_vpx_stat_frame(v, PJMEDIA_DIR_DECODING, 2, 250);
    }
    EXPECT_TRUE(log_.contains("Video decode VP8 stats (5000ms) FPS: 5, frame count 26, error "
                              "count: 0, bitrate: 10.40kbps, avg. decode time: 2ms"));
}

/* ---- Buffers ----------------------------------------------------------- */

TEST_F(VpxCodecTest, BuffersGrowByDoublingUpToTheCap)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    ko_vpx_codec *v = vpx(c);
    pj_uint8_t *buf = nullptr;
    pj_size_t size = 0;
    /* No frame-buffer pool before open. */
    EXPECT_EQ(ko_vpx_buf_grow(v, &buf, &size, 10), PJ_EINVALIDOP);
    pjmedia_vid_codec_param p = param();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);

    // The new size is the larger of twice the old one and what is needed, held at the cap. So 150
    // makes 100 into 200, while 1000 is more than 400 and is taken as it is. Twice 3000000 passes
    // the cap, and the cap is used instead.
    struct
    {
        pj_size_t needed;
        pj_status_t want;
        pj_size_t size;
    } const steps[] = {
        {100, PJ_SUCCESS, 100},             /* the first: what is needed */
        {100, PJ_SUCCESS, 100},             /* fits: no change */
        {150, PJ_SUCCESS, 200},             /* doubles */
        {1000, PJ_SUCCESS, 1000},           /* more than double: what is needed */
        {3000000, PJ_SUCCESS, 3000000},
        {3000001, PJ_SUCCESS, KO_VPX_BUF_CAP},   /* doubling stops at the cap */
        {KO_VPX_BUF_CAP, PJ_SUCCESS, KO_VPX_BUF_CAP},
        {KO_VPX_BUF_CAP + 1, PJ_EINVALIDOP, KO_VPX_BUF_CAP},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.needed);
        pj_uint8_t *before = buf;
        const pj_size_t old = size;
        // Marks the whole old buffer so that the copy can be checked after a move.
        if (buf)
            std::memset(buf, 0x5A, old);
        EXPECT_EQ(ko_vpx_buf_grow(v, &buf, &size, s.needed), s.want);
        EXPECT_EQ(size, s.size);
        ASSERT_NE(buf, nullptr);
        // A refused request leaves the caller's buffer and size as they were, still usable.
        if (s.want != PJ_SUCCESS) {
            EXPECT_EQ(buf, before);
        }
        /* The old content moves along. */
        if (before && buf != before) {
            // Samples at a stride of 997 bytes, about three thousand checks on the largest copy
            // instead of three million.
            for (pj_size_t i = 0; i < old; i += 997)
                ASSERT_EQ(buf[i], 0x5A) << i;
        }
    }
}

/* ---- Key frames and teardown ------------------------------------------ */

TEST_F(VpxCodecTest, KeyFrameRequestGoesToTheController)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    // There is no controller before open, so the request is dropped and still reported as success.
    EXPECT_EQ(c->op->request_keyframe(c, 0), PJ_SUCCESS);    /* closed: nothing */
    pjmedia_vid_codec_param p = param();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // A value that is none of the states compared below, so the check relies on the call having
    // written it.
    unsigned state = 99;
    // Tells the controller that a frame was encoded, which takes it to the inter state. Without
    // this step, the key state at the end would not show that the request caused it.
    ASSERT_EQ(pjmedia_vid_encode_session_controller_frame_encoded(vpx(c)->esc), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_state(vpx(c)->esc, &state, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(state, PJMEDIA_VID_ESC_STATE_INTER);
    EXPECT_EQ(c->op->request_keyframe(c, PJMEDIA_VID_KEYFRAME_REASON_KEY), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_encode_session_controller_get_state(vpx(c)->esc, &state, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(state, PJMEDIA_VID_ESC_STATE_KEY);
}

/* Giving back an open instance closes it first: its context is destroyed
 * and its controller registration goes, so a new encoder can register. */
TEST_F(VpxCodecTest, DeallocOfOpenInstanceCloses)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Taken while open, so the difference below is what giving the instance back releases.
    const pj_size_t pools = cp_.used_count;
    ASSERT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
    // c is gone now; leaving it listed would make TearDown return it a second time.
    codecs_.clear();
    EXPECT_EQ(rec_.destroys, 1);
    /* The frame buffers, the instance and the controller it was alone on. */
    EXPECT_EQ(cp_.used_count, pools - 3);
    pjmedia_vid_codec *d = alloc();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->op->open(d, &p), PJ_SUCCESS);
    EXPECT_NE(vpx(d)->esc, nullptr);
}


/* Events leave through the event thread, with the codec as publisher. */
TEST_F(VpxCodecTest, EventsArePostedFromTheCodec)
{
    pjmedia_event_mgr *evm = nullptr;
    // With options 0 the event manager runs its own thread, which is the one that calls the
    // subscriber.
    ASSERT_EQ(pjmedia_event_mgr_create(pool("evt"), 0, &evm), PJ_SUCCESS);
    struct Seen
    {
        std::mutex m;
        std::condition_variable cv;
        std::vector<pjmedia_event> events;
        std::thread::id thread;
    } seen;
    // Runs on the event thread while the test thread waits, so the shared record is written under
    // its mutex. It captures nothing, which lets it convert to the plain function pointer that
    // subscribe takes; seen arrives through user.
    auto cb = [](pjmedia_event *ev, void *user) -> pj_status_t {
        Seen *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> g(s->m);
        s->events.push_back(*ev);
        s->thread = std::this_thread::get_id();
        s->cv.notify_all();
        return PJ_SUCCESS;
    };
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    // Subscribes to events published by this codec, so the codec's address has to match the
    // event's publisher.
    ASSERT_EQ(pjmedia_event_subscribe(evm, cb, &seen, c), PJ_SUCCESS);

    pjmedia_format fmt;
    ASSERT_EQ(pjmedia_format_init_video(&fmt, PJMEDIA_FORMAT_I420, 320, 240, 30, 1),
              PJ_SUCCESS);
    ASSERT_EQ(ko_vpx_post_event(vpx(c), PJMEDIA_EVENT_FMT_CHANGED, &fmt, PJMEDIA_DIR_DECODING),
              PJ_SUCCESS);
    {
        std::unique_lock<std::mutex> g(seen.m);
        // The predicate covers an event that arrived before the wait began and wakeups without
        // one. The limit turns a lost event into a failure instead of a hang.
        ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(10),
                                     [&] { return !seen.events.empty(); }));
        const pjmedia_event &ev = seen.events[0];
        EXPECT_EQ(ev.type, PJMEDIA_EVENT_FMT_CHANGED);
        EXPECT_EQ(ev.epub, c);
        EXPECT_EQ(ev.src, c);
        // A different thread id proves that the event was queued and not delivered from inside the
        // post call.
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        ko_vpx_fmt_event data;
        // The event carries its payload as raw bytes; copying it out avoids reading the struct
        // through a buffer of another type.
        std::memcpy(&data, ev.data.buf, sizeof(data));
        EXPECT_EQ(data.dir, PJMEDIA_DIR_DECODING);
        EXPECT_EQ(data.fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
        EXPECT_EQ(data.fmt.det.vid.size.w, 320u);
        EXPECT_EQ(data.fmt.det.vid.size.h, 240u);
    }
    // Must come before seen goes out of scope, since the callback writes to it. The lock was
    // released with the block above, so a callback still running is not blocked by this thread.
    EXPECT_EQ(pjmedia_event_unsubscribe(evm, cb, &seen, c), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_event_mgr_destroy(evm), PJ_SUCCESS);
}


/* Memory running out at any allocation of the instance (pool 1 of a run)
 * or of open's frame buffers (pool 2): an error, and every pool made so
 * far released. Pool 0 is the factory's, pool 3 the controller's. */
TEST_F(VpxCodecTest, EveryAllocationFailureIsClean)
{
    // The factory from SetUp draws on the normal pools; it has to go before one with the limited
    // pools can be registered.
    ASSERT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
    // Index of the pool that runs out: 2 is the frame buffers, 1 the instance.
    std::vector<unsigned> limits = {2u};
#ifdef NDEBUG
    /* The runtime asserts on a mutex it cannot allocate in debug builds:
     * the instance's own pool runs out only where it does not. */
    limits.push_back(1u);
#endif
    for (unsigned limited : limits) {
        SCOPED_TRACE(limited);
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, limited), PJ_SUCCESS);
        unsigned failures = 0;
        // Each run builds everything anew, from init to deinit, so pool numbers start over and the
        // failure point is the one thing that changes. It goes on until ko_fail_pool_next_run
        // returns false.
        do {
            ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &f.base), PJ_SUCCESS);
            const pjmedia_vid_codec_info *info = nullptr;
            ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8,
                                                           PJMEDIA_DIR_ENCODING, 0, &info),
                      PJ_SUCCESS);
            pjmedia_vid_codec *c = nullptr;
            pj_status_t st = pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &c);
            if (limited == 1 && st != PJ_SUCCESS) {
                /* The manager reports any factory failure as unsupported. */
                EXPECT_EQ(c, nullptr);
                // What is left is the factory's own pool.
                EXPECT_EQ(f.live, 1u);
                ++failures;
            } else {
                ASSERT_EQ(st, PJ_SUCCESS);
                pjmedia_vid_codec_param p = param(64, 48);
                // Switches on the LTR pool, and below it the region map, so that their allocations
                // are among those that can fail.
                p.common_param.enable_ltr_pool = 1;
                p.common_param.ltr_frame_max_width = 64;
                p.encoder_param.ltr_pool_ring_buf_max_frames = 2;
                p.encoder_param.enable_roi_encoding = 1;
                p.encoder_param.vpx_roi_delta_qp = 3;
                st = c->op->open(c, &p);
                if (st != PJ_SUCCESS) {
                    EXPECT_TRUE(st == PJ_ENOMEM || st == PJ_EINVALIDOP) << st;
                    EXPECT_FALSE(vpx(c)->opened);
                    // The factory's pool and the instance's: a failed open gives back its frame
                    // buffers but not the instance, which the caller still owns.
                    EXPECT_EQ(f.live, 2u);
                    ++failures;
                } else {
                    const pjmedia_vid_codec_roi r = {1, 0, 0, 20, 20};
                    EXPECT_EQ(c->op->set_roi(c, &p, &r, 1), PJ_SUCCESS);
                }
                // Needed after a failed open too. These codecs are not in codecs_, because they
                // must be gone before deinit.
                EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
            }
            ASSERT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
            // Checked on each run, so a leak is tied to the failure point that caused it.
            ASSERT_EQ(f.live, 0u);
        } while (ko_fail_pool_next_run(&f));
        // Guards the test itself: a loop in which no allocation failed would have proved nothing.
        EXPECT_GT(failures, 0u);
        EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    }
    // Puts the factory back on the fixture's pools, the state SetUp left it in.
    ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
}


/* modify on one thread while another asks for key frames, statistics and
 * regions: the locks serialise them (TSan watches). */
TEST_F(VpxCodecTest, ModifyBesideOtherCallersIsSerialised)
{
    pjmedia_vid_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_vid_codec_param p = param(64, 48);
    p.encoder_param.enable_roi_encoding = 1;
    p.encoder_param.vpx_roi_delta_qp = 2;
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Both threads read p, this one through set_roi and the other by copying it, so p must not be
    // changed until the join. The recorder has no lock of its own: set_roi and modify both add to
    // its controls vector, which is sound just as long as the codec makes its library calls one at
    // a time.
    std::thread other([&] {
        const pjmedia_vid_codec_roi r = {1, 0, 0, 20, 20};
        pjmedia_vid_codec_stat st;
        for (int i = 0; i < 200; ++i) {
            // Alternates between the reasons 0 and 1.
            EXPECT_EQ(c->op->request_keyframe(c, (unsigned)i % 2), PJ_SUCCESS);
            EXPECT_EQ(c->op->get_stat(c, PJMEDIA_DIR_ENCODING, &st), PJ_SUCCESS);
            EXPECT_EQ(c->op->set_roi(c, &p, &r, 1), PJ_SUCCESS);
        }
    });
    for (int i = 0; i < 200; ++i) {
        pjmedia_vid_codec_param m = p;
        // Moves the target from 100 to 299 kbit/s, so that each modify really has a new
        // configuration to set.
        m.enc_fmt.det.vid.avg_bps = 100000u + 1000u * (unsigned)i;
        EXPECT_EQ(c->op->modify(c, &m), PJ_SUCCESS);
    }
    // Has to come before the recorder is read and before c, p and the lambda's other captures go
    // away.
    other.join();
    // One configuration call for each of the 200 modifies, so none was lost to the other thread.
    EXPECT_GE(rec_.config_sets, 200);
}

} // namespace
