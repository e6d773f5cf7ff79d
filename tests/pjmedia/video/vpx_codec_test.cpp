/* The VPX codec's factory, configuration and lifecycle: the infos and
 * defaults, open at the largest size, the encoder's configuration and
 * controls (recorded through a library table of the test's own), the
 * temporal patterns, the region-of-interest map, modify, close, the
 * statistics lines on a fake clock, buffer growth and the failure paths. */
#include "ko_test.h"

#include "vpx_codec_priv.h"

#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>

#include <pj/errno.h>

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

/* ---- A library table that records what the codec asks for ------------ */

struct Control
{
    int id;
    int value;                      /* int controls */
    /* The ROI map as the library saw it. */
    std::vector<unsigned char> map;
    unsigned rows = 0, cols = 0;
    int delta_q[4] = {}, delta_lf[4] = {};
    unsigned static_threshold[4] = {};
};

struct Recorder
{
    std::vector<Control> controls;
    vpx_codec_err_t config_default_err = VPX_CODEC_OK;
    vpx_codec_err_t enc_init_err = VPX_CODEC_OK;
    vpx_codec_err_t config_set_err = VPX_CODEC_OK;
    int enc_inits = 0;
    int destroys = 0;
    vpx_codec_enc_cfg_t last_set{};     /* the last enc_config_set */
    int config_sets = 0;
    std::vector<int> ids() const
    {
        std::vector<int> v;
        for (const Control &c : controls)
            v.push_back(c.id);
        return v;
    }
    const Control *find(int id) const
    {
        for (const Control &c : controls)
            if (c.id == id)
                return &c;
        return nullptr;
    }
};

Recorder *rec;

/* The controls that take a pointer. */
bool pointer_control(int id)
{
    return id == VP8E_SET_ROI_MAP || id == VP8_SET_REFERENCE ||
           id == VP8E_COPY_LAST_REF_BORDERED || id == VP8E_SET_ENTROPY_CONTEXT ||
           id == VP8E_GET_ENTROPY_CONTEXT || id == VP8E_GET_LAST_QUANTIZER;
}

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
    if (rec)
        rec->controls.push_back(c);
    return err;
}

vpx_codec_err_t rec_config_default(vpx_codec_iface_t *iface, vpx_codec_enc_cfg_t *cfg,
                                   unsigned usage)
{
    if (rec && rec->config_default_err != VPX_CODEC_OK)
        return rec->config_default_err;
    return vpx_codec_enc_config_default(iface, cfg, usage);
}

vpx_codec_err_t rec_enc_init(vpx_codec_ctx_t *ctx, vpx_codec_iface_t *iface,
                             const vpx_codec_enc_cfg_t *cfg, vpx_codec_flags_t flags, int ver)
{
    if (rec)
        rec->enc_inits++;
    if (rec && rec->enc_init_err != VPX_CODEC_OK)
        return rec->enc_init_err;
    return vpx_codec_enc_init_ver(ctx, iface, cfg, flags, ver);
}

vpx_codec_err_t rec_config_set(vpx_codec_ctx_t *ctx, const vpx_codec_enc_cfg_t *cfg)
{
    if (rec) {
        rec->config_sets++;
        rec->last_set = *cfg;
        if (rec->config_set_err != VPX_CODEC_OK)
            return rec->config_set_err;
    }
    return vpx_codec_enc_config_set(ctx, cfg);
}

vpx_codec_err_t rec_destroy(vpx_codec_ctx_t *ctx)
{
    if (rec)
        rec->destroys++;
    return vpx_codec_destroy(ctx);
}

struct FakeClock
{
    pj_uint64_t ms = 1000000;
};

pj_uint64_t fake_now(void *user)
{
    return static_cast<FakeClock *>(user)->ms;
}

/* ---- Fixture ---------------------------------------------------------- */

class VpxCodecTest : public ko_test::EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!pjmedia_video_format_mgr_instance())
            ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 64, 0, &fmt_mgr_),
                      PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        table_ = *ko_vpx_lib_default();
        table_.codec_control_ = &rec_control;
        table_.codec_enc_config_default = &rec_config_default;
        table_.codec_enc_init_ver = &rec_enc_init;
        table_.codec_enc_config_set = &rec_config_set;
        table_.codec_destroy = &rec_destroy;
        rec = &rec_;
        ko_vpx_codec_set_defaults(&table_, &fake_now, &clock_);
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        for (pjmedia_vid_codec *c : codecs_)
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, c), PJ_SUCCESS);
        codecs_.clear();
        EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        ko_vpx_codec_set_defaults(nullptr, nullptr, nullptr);
        rec = nullptr;
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        EngineTest::TearDown();
    }

    pjmedia_vid_codec *alloc(pjmedia_dir dir = PJMEDIA_DIR_ENCODING, unsigned pt = RTP_PT_VP8)
    {
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, pt, dir, 0, &info), PJ_SUCCESS);
        if (!info)
            return nullptr;
        pjmedia_vid_codec *c = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &c), PJ_SUCCESS);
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
        std::memset(&p, 0, sizeof(p));
        const pjmedia_vid_codec_info *info = nullptr;
        EXPECT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, pt, dir, 0, &info), PJ_SUCCESS);
        if (info)
            EXPECT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
        p.enc_fmt.det.vid.size = {w, h};
        p.enc_fmt.det.vid.fps = {30, 1};
        p.enc_fmt.det.vid.avg_bps = 500000;
        p.enc_fmt.det.vid.max_bps = 500000;
        p.cpu_cores = 4;
        p.encoder_param.vpx_cpu = -6;
        p.encoder_param.vpx_noise_sensitivity = 0;
        p.encoder_param.vpx_min_qp = -1;
        p.encoder_param.vpx_max_qp = -1;
        p.encoder_param.vpx_roi_delta_lf = NAN;
        p.encoder_param.vpx_bg_delta_lf = NAN;
        p.encoder_param.vpx_roi_delta_qp = NAN;
        p.encoder_param.vpx_bg_delta_qp = NAN;
        return p;
    }

    static ko_vpx_codec *vpx(pjmedia_vid_codec *c)
    {
        return static_cast<ko_vpx_codec *>(c->codec_data);
    }

    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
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
    p.enc_mtu = 1500;
    ASSERT_EQ(pjmedia_vid_codec_init(c, pool()), PJ_SUCCESS);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_TRUE(vpx(c)->opened);
    EXPECT_TRUE(vpx(c)->enc_inited);
    EXPECT_EQ(p.enc_mtu, 1380u);    /* capped, and handed back */
    EXPECT_EQ(vpx(c)->enc_cfg.g_w, 640u);
    EXPECT_EQ(vpx(c)->enc_cfg.g_h, 480u);
    EXPECT_EQ(vpx(c)->enc_cfg.rc_target_bitrate, 500u);
    EXPECT_EQ(vpx(c)->enc_cfg.kf_max_dist, 1800u);
    EXPECT_EQ(vpx(c)->rtp_duration, 3000u);
    EXPECT_NE(vpx(c)->esc, nullptr);
    EXPECT_GE(vpx(c)->enc_out_size, vpx(c)->enc_vafp.framebytes / 4);

    /* A second open is a no-op. */
    EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(rec_.enc_inits, 1);
    EXPECT_TRUE(log_.contains("ko_vpx_encoder_open codec already opened"));

    EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    EXPECT_FALSE(vpx(c)->opened);
    EXPECT_EQ(vpx(c)->buf_pool, nullptr);
    EXPECT_EQ(vpx(c)->esc, nullptr);
    EXPECT_EQ(rec_.destroys, 1);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_close VP8 success"));
    EXPECT_EQ(pjmedia_vid_codec_close(c), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("ko_vpx_codec_close VP8 codec already closed"));
    /* And it opens again. */
    EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(rec_.enc_inits, 2);
}

} // namespace
