/* The VPX codec's factory, configuration and lifecycle: the library
 * table, the shared helpers, init and deinit, the factory, the codec
 * operation table, open (encoder configuration), modify, close and the
 * statistics. Encoding is vpx_encode.cpp, decoding vpx_decode.cpp. */
#include "vpx_codec_priv.h"

#include <pjmedia/video/vpx_codec.h>
#include <pjmedia/video/vpx_hash.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

// Presents VP8 and VP9 to the media framework as a codec factory and drives each instance from
// allocation to release. After init has registered the factory, an instance is allocated for one
// direction, then opened, modified and closed as often as needed, and finally given back. Settings
// flow from the caller's parameter into the instance's own copy, from there into the encoder
// configuration, and then to the library through the function table the instance took at
// allocation. Open, close and modify hold the encoder and decoder locks together, while
// statistics, key-frame requests and regions need one of them. A failed open releases all it made,
// so the instance can be opened again.
#define THIS_FILE KO_VPX_THIS_FILE

namespace {

/* ---- The library table ------------------------------------------------ */

const ko_vpx_lib g_builtin_lib = {
    &vpx_codec_control_,
    &vpx_codec_destroy,
    &vpx_codec_encode,
    &vpx_codec_enc_config_default,
    &vpx_codec_enc_config_set,
    &vpx_codec_vp8_cx,
    nullptr,                    /* no VP9 encoder in this build */
    &vpx_codec_get_cx_data,
    &vpx_codec_decode,
    &vpx_codec_vp8_dx,
    nullptr,                    /* no VP9 decoder either */
    &vpx_codec_get_frame,
    &vpx_set_frame_hash_callbacks,
    &vpx_codec_get_frame_hash,
    &vpx_img_wrap,
    &vpx_codec_err_to_string,
    &vpx_set_log_callback,
    &vpx_codec_enc_init_ver,
    &vpx_codec_dec_init_ver,
};

/* What new instances take; tests replace them before they allocate. */
std::atomic<const ko_vpx_lib *> g_lib{&g_builtin_lib};
// Null means the steady clock in ko_vpx_now_ms. Instances copy the pointer at allocation, so a
// later change doesn't reach them.
std::atomic<ko_vpx_clock_fn *> g_clock{nullptr};
// Handed back unchanged to the clock function on each call; cleared when no clock is set.
std::atomic<void *> g_clock_user{nullptr};

/* ---- The factory ------------------------------------------------------ */

struct vpx_factory_data
{
    // The manager init registered with, which may be the default one. Deinit must unregister from
    // this same manager.
    pjmedia_vid_codec_mgr *mgr;
    // Source of the pool behind each codec instance, and through the instance also of its frame
    // buffers.
    pj_pool_factory *pf;
    // Holds the mutex's memory, so it is released after the mutex is destroyed.
    pj_pool_t *pool;            /* "vpx_factory" */
    pj_mutex_t *mutex;          /* "vpx_factory" */
};

// Written by init and deinit under g_init_mutex. factory_alloc_codec reads pf from here without
// that mutex, so allocations belong between a finished init and the start of deinit.
vpx_factory_data g_fdata;
// The one factory object. Each factory operation compares its argument with this address and
// refuses any other factory with PJ_EINVAL.
pjmedia_vid_codec_factory vpx_factory;
// Becomes true only after the factory is registered and the library's callbacks are set, so a true
// value means there is nothing left to set up.
std::atomic<bool> g_inited{false};
/* Serialises init and deinit only: a leaf, taken before any engine lock
 * and never held across a callback, so it sits outside the lock order. */
std::mutex g_init_mutex;

/* Infos the factory offers, in the order enum_info gives them. */
constexpr unsigned kInfoCnt = 4;
// Size of the scratch array in factory_test_alloc. Only its first kInfoCnt entries are filled and
// read.
constexpr unsigned kRoomForInfos = 32;

// The default size, rate and bitrate are used by factory_default_attr; the size and rate serve
// both the encoded and the decoded format.
constexpr unsigned kDefWidth = 720;
constexpr unsigned kDefHeight = 600;
constexpr unsigned kDefFps = 15;
// In bit/s, as the format detail wants it. The library's configuration takes kbit/s, so this
// becomes 256 there.
constexpr pj_uint32_t kDefBitrate = 256000;

/* Most threads the encoder is given, whatever the multiplier says. */
constexpr float kMaxThreads = 64.0f;
/* Highest target in kbit/s a bitrate multiplier may give: the library
 * works in bit/s in an int. */
constexpr double kMaxTargetKbps = 1000000.0;

/* A wrapped image needs some data, or the library allocates its own; the
 * encoder points the planes at each input frame. */
unsigned char g_no_data[1];

/* ---- Small helpers ---------------------------------------------------- */

ko_vpx_codec *vpx_of(pjmedia_vid_codec *codec)
{
    // A null codec and a codec without instance data both come out as null, so callers need a
    // single check.
    return codec ? static_cast<ko_vpx_codec *>(codec->codec_data) : nullptr;
}

/* Both locks in the documented order, released in the reverse one. */
struct both_locks
{
    explicit both_locks(ko_vpx_codec *vpx) : enc(vpx->enc_lock), dec(vpx->dec_lock) {}
    // Members are constructed in the order they are declared, whatever the initialiser list says,
    // and destroyed in reverse. Swapping these two declarations would therefore swap the lock
    // order.
    ko_vpx_lock_guard enc;
    ko_vpx_lock_guard dec;
};

// Any id other than VP8 is described as VP9, so callers pass one of these two. The payload type
// set here matters later: factory_alloc_codec chooses the codec by it, not by the format id.
void fill_info(pjmedia_vid_codec_info *info, pj_uint32_t fmt_id, pjmedia_dir dir)
{
    const bool vp8 = fmt_id == PJMEDIA_FORMAT_VP8;
    pj_bzero(info, sizeof(*info));
    info->fmt_id = fmt_id;
    info->pt = vp8 ? RTP_PT_VP8 : RTP_PT_VP9;
    // pj_str only points at the text. String literals live as long as the program, so the info can
    // be copied and kept freely.
    info->encoding_name = pj_str(const_cast<char *>(vp8 ? "VP8" : "VP9"));
    info->encoding_desc =
        pj_str(const_cast<char *>(vp8 ? "WebRTC libvpx VP8" : "WebRTC libvpx VP9"));
    // The usual RTP video clock. The encoder's time base and rtp_duration count in the same
    // 1/90000 s ticks.
    info->clock_rate = 90000;
    info->dir = dir;
    info->packings = PJMEDIA_VID_PACKING_PACKETS;
    info->fps_cnt = 3;
    info->fps[0] = {15, 1};
    info->fps[1] = {25, 1};
    info->fps[2] = {30, 1};
    info->codec_impl = VID_CODEC_IMPL_SW;
    info->dec_fmt_id_cnt = 1;
    info->dec_fmt_id[0] = PJMEDIA_FORMAT_I420;
}

// Writes exactly kInfoCnt entries, so the array must have that much room. Encoding and decoding
// are separate entries because an instance works in one direction only.
void fill_infos(pjmedia_vid_codec_info info[kInfoCnt])
{
    fill_info(&info[0], PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_ENCODING);
    fill_info(&info[1], PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_DECODING);
    fill_info(&info[2], PJMEDIA_FORMAT_VP9, PJMEDIA_DIR_ENCODING);
    fill_info(&info[3], PJMEDIA_FORMAT_VP9, PJMEDIA_DIR_DECODING);
}

/* The library's log lines, already prefixed "VPX: ", into the engine's
 * log at their own level. */
void vpx_log_hook(int level, const char *text, size_t len)
{
    if (!text)
        return;
    // The last of the len bytes is left out, so lengths 0 and 1 both log an empty message. The
    // precision in the format also means the text needs no terminator within that length.
    const int n = len > 0 ? (int)(len - 1) : 0;
    // PJ_LOG builds the name of its macro from the level, so the level has to be a literal and
    // each one needs its own case. Values outside 1 to 5 go out at level 6.
    switch (level) {
    case 1: PJ_LOG(1, (THIS_FILE, "%.*s", n, text)); break;
    case 2: PJ_LOG(2, (THIS_FILE, "%.*s", n, text)); break;
    case 3: PJ_LOG(3, (THIS_FILE, "%.*s", n, text)); break;
    case 4: PJ_LOG(4, (THIS_FILE, "%.*s", n, text)); break;
    case 5: PJ_LOG(5, (THIS_FILE, "%.*s", n, text)); break;
    default: PJ_LOG(6, (THIS_FILE, "%.*s", n, text)); break;
    }
}

bool is_vpx_fmt(pj_uint32_t id)
{
    return id == PJMEDIA_FORMAT_VP8 || id == PJMEDIA_FORMAT_VP9;
}

// An instance serves a single direction, so a combined direction is refused as well as none.
bool is_dir(pjmedia_dir dir)
{
    return dir == PJMEDIA_DIR_ENCODING || dir == PJMEDIA_DIR_DECODING;
}

/* A zero size or frame-rate term would divide by zero on the way (the
 * height scaling, kf_max_dist, the RTP duration). */
pj_status_t check_enc_fmt(const pjmedia_vid_codec_param *param, const char *who)
{
    const pjmedia_video_format_detail &v = param->enc_fmt.det.vid;
    // The width check also covers the division in vpx_open, where the height is scaled by max
    // width over width.
    if (v.size.w == 0 || v.size.h == 0 || v.fps.num == 0 || v.fps.denum == 0) {
        PJ_LOG(2, (THIS_FILE, "%s: invalid format %ux%u at %u/%u fps", who, v.size.w, v.size.h,
                   v.fps.num, v.fps.denum));
        return PJ_EINVAL;
    }
    /* Packets carry at least one payload byte behind the longest
     * descriptor, or a frame would never be handed out. */
    if (param->dir == PJMEDIA_DIR_ENCODING && param->enc_mtu <= KO_VPX_DESC_LONG) {
        PJ_LOG(2, (THIS_FILE, "%s: enc_mtu %u leaves no payload room", who, param->enc_mtu));
        return PJ_EINVAL;
    }
    return PJ_SUCCESS;
}

/* ---- Encoder configuration -------------------------------------------- */

/* One temporal-layer pattern: the library's layer fields, the codec's
 * per-frame flag words (a period that may span several of the library's),
 * and each layer's target in percent of the overall one. */
struct ts_pattern
{
    // Number of leading entries in use in decimator and target_pct.
    unsigned layers;
    // Length of the library's own layer cycle in frames, and so the number of layer_id entries in
    // use.
    unsigned periodicity;
    // Divides the full frame rate, layer by layer and cumulatively. With {4, 2, 1} at 30 fps,
    // layer 0 alone gives 7.5 fps, layers 0 and 1 give 15, and all three give 30.
    unsigned decimator[4];
    unsigned layer_id[8];           /* per frame of the library's period */
    // Number of flag words in use. It can exceed periodicity: the third pattern repeats its layers
    // every 2 frames but its flags every 8.
    unsigned flag_cnt;
    pj_uint32_t flags[KO_VPX_TS_MAX_PERIOD];
    // Cumulative like the decimators: an entry covers its layer and all below it, so the last one
    // in use is 100.
    unsigned target_pct[4];
    const char *text;
};

/* The patterns' words combine these VP8 frame flags. */
static_assert(VP8_EFLAG_NO_REF_GF == 0x20000 && VP8_EFLAG_NO_UPD_LAST == 0x40000 &&
                  VP8_EFLAG_NO_UPD_ENTROPY == 0x100000 && VP8_EFLAG_NO_REF_ARF == 0x200000 &&
                  VP8_EFLAG_NO_UPD_GF == 0x400000 && VP8_EFLAG_NO_UPD_ARF == 0x800000,
              "the library's frame flags");

// The words can be read from the flags asserted above. 0xC00000 forbids golden and alt-ref
// updates, so the frame refreshes only the last-frame buffer. 0xD40000 also forbids the last-frame
// and entropy updates, so nothing later depends on that frame and it can be dropped without
// harming the rest. A word's position must agree with layer_id: in the first pattern word 0
// belongs to layer 0 and word 1 to layer 1.
const ts_pattern g_patterns[5] = {
    /* 1: base and one enhancement layer, alternating. */
    {2, 2, {2, 1}, {0, 1}, 2, {0xC00000, 0xD40000}, {60, 100},
     "set_temporal_layer_pattern [0, 1]"},
    /* 2: one base frame in three. */
    {2, 3, {3, 1}, {0, 1, 1}, 3, {0xC00000, 0xD40000, 0xD40000}, {50, 100},
     "set_temporal_layer_pattern [0, 1, 1]"},
    /* 3: two layers over an 8-frame flag period that rotates the golden
     * and alt-ref buffers. */
    {2, 2, {2, 1}, {0, 1}, 8,
     {0x820000, 0x860000, 0xC20000, 0x840000, 0xC20000, 0x840000, 0xC20000, 0xD40000},
     {60, 100}, "set_temporal_layer_pattern [0, 1] x 4"},
    /* 4: three layers. */
    {3, 4, {4, 2, 1}, {0, 2, 1, 2}, 8,
     {0x820000, 0xD60000, 0x860000, 0xD40000, 0xC20000, 0xD40000, 0x840000, 0xD40000},
     {45, 65, 100}, "set_temporal_layer_pattern [0, 2, 1, 2] x 2"},
    /* 5: four layers. */
    {4, 8, {8, 4, 2, 1}, {0, 3, 2, 3, 1, 3, 2, 3}, 16,
     {0xE20000, 0xD40000, 0x660000, 0xD40000, 0xA60000, 0xD40000, 0x440000, 0xD40000,
      0xE20000, 0xD40000, 0x440000, 0xD40000, 0xA40000, 0xD40000, 0x440000, 0xD40000},
     {40, 60, 75, 100}, "set_temporal_layer_pattern [0, 3, 2, 3, 1, 3, 2, 3] x 2"},
};

// Modes 1 to 5 map to entries 0 to 4. Null stands for a single layer, which covers mode 0 as well
// as unknown modes.
const ts_pattern *pattern_of(int mode)
{
    return mode >= 1 && mode <= 5 ? &g_patterns[mode - 1] : nullptr;
}

/* Each layer's rate: the library takes it from here, not from the
 * overall target, so it follows every change of that target. */
void set_ts_targets(const ts_pattern *p, vpx_codec_enc_cfg_t *cfg)
{
    // The shares are cumulative and rounded down. With a target of 256 kbit/s and shares {60,
    // 100}, layer 0 gets 153 and layer 1 gets 256. The overall target must be final before this
    // runs.
    for (unsigned i = 0; i < p->layers; ++i)
        cfg->ts_target_bitrate[i] =
            (unsigned)((pj_uint64_t)cfg->rc_target_bitrate * p->target_pct[i] / 100u);
}

/* The parameter's share of the configuration, at open and at modify. */
void apply_update_step(const pjmedia_vid_codec_param *param, vpx_codec_enc_cfg_t *cfg)
{
    // Changes only the fields named here and relies on the caller for the rest. A setting outside
    // its accepted range leaves the field as it was: the library default or caller's value at
    // open, the value from the previous configuration at modify.
    const vid_encoder_params_t &e = param->encoder_param;
    cfg->g_error_resilient = (vpx_codec_er_flags_t)e.vpx_error_resilient;
    cfg->g_lag_in_frames = (unsigned)e.vpx_g_lag_in_frames;
    cfg->rc_dropframe_thresh = (unsigned)e.vpx_drop_frame_threshold;
    cfg->rc_resize_allowed = (unsigned)e.vpx_rc_resize_allowed;
    cfg->rc_resize_up_thresh = (unsigned)e.vpx_rc_resize_up_thresh;
    cfg->rc_resize_down_thresh = (unsigned)e.vpx_rc_resize_down_thresh;
    cfg->rc_undershoot_pct = (unsigned)e.vpx_rc_undershoot_pct;
    cfg->rc_overshoot_pct = (unsigned)e.vpx_rc_overshoot_pct;
    cfg->rc_buf_sz = (unsigned)e.vpx_rc_buf_sz;
    cfg->rc_buf_initial_sz = (unsigned)e.vpx_rc_buf_initial_sz;
    cfg->rc_buf_optimal_sz = (unsigned)e.vpx_rc_buf_optimal_sz;
    cfg->rc_recovery_size_weight = (double)e.ltrp_kf_frame_size_wt;
    cfg->rc_recovery_cf_weight = (double)e.ltrp_kf_correction_factor_wt;
    cfg->rc_recovery_bpm_weight = (double)e.ltrp_kf_bpmb_wt;

    /* The multipliers come from the server: clamp before converting, so a
     * huge one cannot overflow (NaN fails the > 0 test). */
    if (e.vpx_enc_thread_multiplier > 0) {
        // The added 0.5 rounds to the nearest whole number once the cast truncates. Six cores at
        // 0.6 give 3.6, then 4.1, so 4 threads; one core at 0.25 gives 0.75 and is lifted to 1.
        float t = (float)param->cpu_cores * e.vpx_enc_thread_multiplier + 0.5f;
        if (!(t >= 1.0f))
            t = 1.0f;
        if (t > kMaxThreads)
            t = kMaxThreads;
        cfg->g_threads = (unsigned)t;
    }
    // The limits count only when both are positive. If the minimum exceeds the maximum, the
    // minimum wins, because the outer PJ_MAX is applied last.
    if (e.vpx_enc_min_threads > 0 && e.vpx_enc_max_threads > 0) {
        const unsigned lo = (unsigned)e.vpx_enc_min_threads;
        const unsigned hi = (unsigned)e.vpx_enc_max_threads;
        cfg->g_threads = PJ_MAX(lo, PJ_MIN(cfg->g_threads, hi));
    }
    // Scales the target in place, so callers must set rc_target_bitrate from avg_bps again before
    // each call, or repeated modifies would multiply it over and over. A target of 256 with a
    // multiplier of 1.5 becomes 384.
    if (e.vpx_bitrate_multiplier > 0) {
        double r = (double)cfg->rc_target_bitrate * (double)e.vpx_bitrate_multiplier;
        if (r > kMaxTargetKbps)
            r = kMaxTargetKbps;
        cfg->rc_target_bitrate = (unsigned)r;
    }

    // Keeps minimum <= maximum at every step. If the maximum stands at 30 and the new minimum is
    // 40, the maximum is pulled up to 40.
    if (e.vpx_min_qp >= 0 && e.vpx_min_qp <= 63) {
        cfg->rc_min_quantizer = (unsigned)e.vpx_min_qp;
        if (cfg->rc_max_quantizer < cfg->rc_min_quantizer)
            cfg->rc_max_quantizer = cfg->rc_min_quantizer;
    }
    // Compared with the minimum just settled above, so this has to come second. A maximum at or
    // below the minimum is ignored instead of producing an empty range.
    if (e.vpx_max_qp >= 1 && e.vpx_max_qp <= 63 &&
        (unsigned)e.vpx_max_qp > cfg->rc_min_quantizer)
        cfg->rc_max_quantizer = (unsigned)e.vpx_max_qp;
}

void log_control_failure(const ko_vpx_codec *vpx, const char *name, vpx_codec_err_t err)
{
    PJ_LOG(1, (THIS_FILE, "vpx_codec_control `%s` failed : %s", name,
               ko_vpx_err_text(vpx, err)));
}

// The library's control call is variadic, so the compiler can't check the argument's type. Use
// this helper only for control ids that expect an int; the region map, which needs a pointer,
// makes its own call. A failure is logged and not returned.
void control_int(ko_vpx_codec *vpx, int id, const char *name, int value)
{
    const vpx_codec_err_t err = vpx->lib->codec_control_(&vpx->enc, id, value);
    if (err != VPX_CODEC_OK)
        log_control_failure(vpx, name, err);
}

/* Float deltas from the server, truncated; a value the library would
 * refuse stays one it refuses, but never overflows the int. */
int delta_of(float v)
{
    if (v > 64.0f)
        return 64;
    if (v < -64.0f)
        return -64;
    // Truncation is toward zero, so -2.7 becomes -2. Callers test for NaN first, because
    // converting NaN to an int is undefined.
    return (int)v;
}

// Both corners belong to the region, so at a width of 720 the largest x1 is 719. Segment 0 is
// reserved for the background, which leaves 1 to 3 for regions. The comparison is done in 64 bits
// so that a signed corner and an unsigned size can't be confused.
bool region_valid(const pjmedia_vid_codec_roi &r, unsigned width, unsigned height)
{
    return r.segment_id >= 1 && r.segment_id <= 3 && r.x0 >= 0 && r.x0 < r.x1 &&
           (pj_int64_t)r.x1 < (pj_int64_t)width && r.y0 >= 0 && r.y0 < r.y1 &&
           (pj_int64_t)r.y1 < (pj_int64_t)height;
}

/* The region-of-interest map for the stored regions at the encoder's
 * current size. PJ_EBUG when ROI encoding is off; 0 otherwise, also when
 * there is nothing to set or the library refused the map (logged). */
pj_status_t apply_roi(ko_vpx_codec *vpx, const pjmedia_vid_codec_param *param)
{
    const vid_encoder_params_t &e = param->encoder_param;
    if (!e.enable_roi_encoding)
        return PJ_EBUG;
    // NaN marks a delta as not set, which keeps 0 usable as a real value.
    const bool has_lf = !std::isnan(e.vpx_roi_delta_lf) || !std::isnan(e.vpx_bg_delta_lf);
    const bool has_q = !std::isnan(e.vpx_roi_delta_qp) || !std::isnan(e.vpx_bg_delta_qp);
    // Regions stored before the encoder is open aren't lost: apply_encoder_controls comes back
    // here once it has been initialised.
    if (vpx->roi_cnt == 0 || (!has_lf && !has_q) || !vpx->enc_inited)
        return PJ_SUCCESS;

    // Taken from the configuration, not from the parameter passed in, because the map's dimensions
    // must match the frame size the encoder is using.
    const unsigned width = vpx->enc_cfg.g_w;
    const unsigned height = vpx->enc_cfg.g_h;
    // One cell per 16x16 macroblock, rounded up so that a partial block at the edge has a cell
    // too. 720x600 gives 45 columns and 38 rows, 1710 cells.
    const unsigned rows = (height + 15u) / 16u;
    const unsigned cols = (width + 15u) / 16u;
    const pj_size_t cells = (pj_size_t)rows * cols;
    pj_status_t st = ko_vpx_buf_grow(vpx, &vpx->roi_map, &vpx->roi_map_size, cells);
    // Missing memory costs only the regions; encoding carries on without them.
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "ROI map of %ux%u macroblocks: no buffer (%d)", cols, rows, st));
        return PJ_SUCCESS;
    }
    // The buffer is reused and still holds the previous map. Zero puts each cell in the background
    // segment before the regions are drawn.
    pj_bzero(vpx->roi_map, cells);
    if (has_q) {
        for (unsigned i = 0; i < vpx->roi_cnt; ++i) {
            const pjmedia_vid_codec_roi &r = vpx->roi[i];
            // Checked here and not when the regions are stored, because the frame size may have
            // changed since. It also keeps the writes below within the map.
            if (!region_valid(r, width, height)) {
                PJ_LOG(1, (THIS_FILE, "Incorrect ROI area set"));
                continue;
            }
            // Each block the region touches is marked, including partly covered ones. x from 16 to
            // 47 marks columns 1 and 2. Where regions overlap, the later one wins.
            for (unsigned y = (unsigned)r.y0 / 16u; y <= (unsigned)r.y1 / 16u; ++y)
                for (unsigned x = (unsigned)r.x0 / 16u; x <= (unsigned)r.x1 / 16u; ++x)
                    vpx->roi_map[(pj_size_t)y * cols + x] = r.segment_id;
        }
    }

    vpx_roi_map_t map;
    pj_bzero(&map, sizeof(map));
    map.enabled = 1;
    map.roi_map = vpx->roi_map;
    map.rows = rows;
    map.cols = cols;
    // Index 0 is the background. A delta that isn't set stays at the zero from pj_bzero.
    if (!std::isnan(e.vpx_bg_delta_qp))
        map.delta_q[0] = delta_of(e.vpx_bg_delta_qp);
    if (!std::isnan(e.vpx_bg_delta_lf))
        map.delta_lf[0] = delta_of(e.vpx_bg_delta_lf);
    // The three region segments share the same deltas, so segment ids 1 to 3 differ in the map but
    // not in effect.
    for (unsigned s = 1; s < 4; ++s) {
        if (!std::isnan(e.vpx_roi_delta_qp))
            map.delta_q[s] = delta_of(e.vpx_roi_delta_qp);
        if (!std::isnan(e.vpx_roi_delta_lf))
            map.delta_lf[s] = delta_of(e.vpx_roi_delta_lf);
    }
    // The map carries a threshold for each segment. All four are given the encoder's general one,
    // so that setting regions doesn't reset it to zero.
    for (unsigned s = 0; s < 4; ++s)
        map.static_threshold[s] = (unsigned)e.vpx_static_threshold;
    // Passes the address of a local struct, so the call goes straight to the library and not
    // through control_int.
    const vpx_codec_err_t err = vpx->lib->codec_control_(&vpx->enc, VP8E_SET_ROI_MAP, &map);
    if (err != VPX_CODEC_OK)
        log_control_failure(vpx, "VP8E_SET_ROI_MAP", err);
    return PJ_SUCCESS;
}

/* After init and after every modify; a failure is logged and the rest
 * still goes. */
void apply_encoder_controls(ko_vpx_codec *vpx)
{
    const vid_encoder_params_t &e = vpx->param.encoder_param;
    const bool vp9 = vpx->param.enc_fmt.id == PJMEDIA_FORMAT_VP9;
    control_int(vpx, VP8E_SET_CPUUSED, "VP8E_SET_CPUUSED", e.vpx_cpu);
    control_int(vpx, VP8E_SET_STATIC_THRESHOLD, "VP8E_SET_STATIC_THRESHOLD",
                e.vpx_static_threshold);
    control_int(vpx, VP8E_SET_MAX_INTRA_BITRATE_PCT, "VP8E_SET_MAX_INTRA_BITRATE_PCT",
                e.vpx_max_intra_bitrate_pct);
    // The noise control has a different id for each format. For VP8 a value outside 0 to 4 is not
    // sent at all, and the encoder keeps the setting it has.
    if (vp9) {
        control_int(vpx, VP9E_SET_NOISE_SENSITIVITY, "VP9E_SET_NOISE_SENSITIVITY",
                    e.vpx_noise_sensitivity);
        control_int(vpx, VP9E_SET_AQ_MODE, "VP9E_SET_AQ_MODE", e.vpx_aq_mode);
        control_int(vpx, VP9E_SET_ROW_MT, "VP9E_SET_ROW_MT", e.vpx_row_mt);
    } else if (e.vpx_noise_sensitivity >= 0 && e.vpx_noise_sensitivity <= 4) {
        control_int(vpx, VP8E_SET_NOISE_SENSITIVITY, "VP8E_SET_NOISE_SENSITIVITY",
                    e.vpx_noise_sensitivity);
    }
    control_int(vpx, VP8E_SET_TUNING, "VP8E_SET_TUNING", e.vpx_tuning_type);
    if (e.enable_roi_encoding)
        (void)apply_roi(vpx, &vpx->param);
}

// Builds the configuration from the library's defaults and the stored parameter, then creates the
// encoder and its buffers. vpx_open must already have chosen the interface, settled the size and
// computed enc_vafp. On failure it may return with an encoder or a pool in place; the caller's
// release_instance cleans up, guided by enc_inited and enc_ltr.
pj_status_t encoder_open(ko_vpx_codec *vpx)
{
    pjmedia_vid_codec_param *param = &vpx->param;
    const vid_encoder_params_t &e = param->encoder_param;
    vpx_codec_enc_cfg_t *cfg = &vpx->enc_cfg;
    const ko_vpx_lib *lib = vpx->lib;

    if (!vpx->enc_iface || !lib->codec_enc_config_default) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open %s: no encoder interface", vpx->name));
        return PJMEDIA_CODEC_EFAILED;
    }
    // Comes first because it overwrites the whole configuration; the assignments that follow
    // adjust its defaults.
    vpx_codec_err_t err = lib->codec_enc_config_default(vpx->enc_iface, cfg, 0);
    if (err != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "vpx_codec_enc_config_default failed: %d", (int)err));
        return PJMEDIA_CODEC_EFAILED;
    }

    const pjmedia_video_format_detail &v = param->enc_fmt.det.vid;
    cfg->g_w = v.size.w;
    cfg->g_h = v.size.h;
    if (!lib->img_wrap(&vpx->enc_img, VPX_IMG_FMT_I420, cfg->g_w, cfg->g_h, 1, g_no_data)) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open %s: cannot wrap %ux%u", vpx->name, cfg->g_w,
                   cfg->g_h));
        return PJMEDIA_CODEC_EFAILED;
    }

    // Whole frames per second, rounded down: 30000/1001 gives 29. Packet timing below uses the
    // exact fraction instead.
    const unsigned fps = v.fps.num / v.fps.denum;
    cfg->g_pass = VPX_RC_ONE_PASS;
    cfg->g_threads = 1;
    cfg->rc_end_usage = v.rc_mode == PJMEDIA_VID_RC_MODE_VBR ? VPX_VBR : VPX_CBR;
    cfg->g_timebase.num = 1;
    cfg->g_timebase.den = 90000;
    // Converts bit/s to kbit/s, so 256000 becomes 256. It must be set before the layer pattern and
    // the update step, which both calculate from it.
    cfg->rc_target_bitrate = v.avg_bps / 1000u;
    cfg->kf_mode = VPX_KF_AUTO;
    // At most a minute between key frames: 15 fps allows 900 frames.
    cfg->kf_max_dist = fps * 60u;
    cfg->ss_number_layers = 1;
    cfg->rc_recovery_size_weight = (double)e.ltrp_kf_frame_size_wt;
    cfg->rc_recovery_cf_weight = (double)e.ltrp_kf_correction_factor_wt;
    cfg->rc_recovery_bpm_weight = (double)e.ltrp_kf_bpmb_wt;

    vpx->ts_mode = (pj_uint8_t)e.vpx_temporal_mode;
    (void)ko_vpx_set_temporal_layer_pattern(vpx, vpx->ts_mode, cfg);
    apply_update_step(param, cfg);
    /* The per-layer rates follow the target the update step settled. */
    if (const ts_pattern *p = pattern_of(vpx->ts_mode))
        set_ts_targets(p, cfg);
    // Temporal layers are meant to survive dropped frames, so error resilience can't stay off with
    // them. A non-zero value from the parameter is kept.
    if (vpx->ts_mode != 0 && cfg->g_error_resilient == 0)
        cfg->g_error_resilient = 1;

    PJ_LOG(4, (THIS_FILE,
               "ko_vpx_encoder_open %s rc_mode %d, vpx_bitrate_multiplier %f, "
               "vpx_drop_frame_threshold %d, vpx_error_resilient %d, vpx_min_qp %d, "
               "vpx_max_qp %d, vpx_ltr_pool_ring_size %d, vpx_ltr_frame_max_width %d",
               vpx->name, (int)v.rc_mode, (double)e.vpx_bitrate_multiplier,
               e.vpx_drop_frame_threshold, e.vpx_error_resilient, e.vpx_min_qp, e.vpx_max_qp,
               e.ltr_pool_ring_buf_max_frames, param->common_param.ltr_frame_max_width));

    // A table without an init function takes the same failure path as a refusal by the library.
    err = lib->codec_enc_init_ver
              ? lib->codec_enc_init_ver(&vpx->enc, vpx->enc_iface, cfg, 0,
                                        VPX_ENCODER_ABI_VERSION)
              : VPX_CODEC_INCAPABLE;
    if (err != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open failed: %s", ko_vpx_err_text(vpx, err)));
        /* A failed init may have left a half-made context. */
        if (vpx->enc.priv && lib->codec_destroy)
            lib->codec_destroy(&vpx->enc);
        // Leaves no stale pointers in the context. enc_inited is still false, so release_instance
        // won't destroy it a second time.
        pj_bzero(&vpx->enc, sizeof(vpx->enc));
        return PJMEDIA_CODEC_EFAILED;
    }
    // Set as soon as the context exists, so that a failure in the steps below still gets it
    // destroyed. apply_roi also depends on this flag.
    vpx->enc_inited = PJ_TRUE;

    vpx->enc_iter = nullptr;
    apply_encoder_controls(vpx);
    control_int(vpx, VP8E_SET_TOKEN_PARTITIONS, "VP8E_SET_TOKEN_PARTITIONS", 0);

    // The pool is built from buf_pool and so can't outlive it; release_instance destroys them in
    // that order.
    if (param->common_param.enable_ltr_pool) {
        if (e.ltr_pool_ring_buf_max_frames > 0) {
            pj_size_t block = 0;
            pj_status_t st =
                ko_ltr_frame_pool_block_size(param->common_param.ltr_frame_max_width, &block);
            if (st == PJ_SUCCESS)
                st = ko_ltr_frame_pool_create(
                    vpx->buf_pool, (pj_size_t)e.ltr_pool_ring_buf_max_frames,
                    param->common_param.enable_all_ltrp ? 1u : 0u, block,
                    param->common_param.enable_ltrp_logs ? PJ_TRUE : PJ_FALSE, &vpx->enc_ltr);
            if (st != PJ_SUCCESS) {
                PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open %s: ltr pool failed: %d", vpx->name,
                           st));
                vpx->enc_ltr = nullptr;
                return st;
            }
        } else {
            PJ_LOG(2, (THIS_FILE, "ltr pool is enabled, but ltr pool ring buf capacity is 0"));
            // Switched off in the stored parameter. vpx_open copies that back to the caller, who
            // can see from it that no pool is in use.
            param->common_param.enable_ltr_pool = 0;
        }
    }

    // Starts at a quarter of a raw frame: 720x600 in I420 is 648000 bytes, which gives 162000. The
    // lower bound of 1 keeps the request from being empty.
    pj_status_t st = ko_vpx_buf_grow(vpx, &vpx->enc_out, &vpx->enc_out_size,
                                     PJ_MAX(vpx->enc_vafp.framebytes / 4u, (pj_size_t)1));
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open %s: no output buffer (%d)", vpx->name, st));
        return st;
    }
    vpx->pts = 0;
    // Ticks of the 90 kHz clock per frame. 15/1 fps gives 6000, and 30000/1001 gives 3003, which
    // the rounded rate of 29 would miss. The order of multiplication before division matters for
    // that.
    vpx->rtp_duration = 90000ull * v.fps.denum / v.fps.num;
    vpx->enc_last_w = cfg->g_w;
    vpx->enc_last_h = cfg->g_h;

    PJ_LOG(4, (THIS_FILE, "ko_vpx_encoder_open %s success, size %dx%d, cpu speed: %d",
               vpx->name, (int)cfg->g_w, (int)cfg->g_h, e.vpx_cpu));
    return PJ_SUCCESS;
}

/* Undoes whatever open made, whether or not it got to the end. Both locks
 * held. */
void release_instance(ko_vpx_codec *vpx)
{
    const ko_vpx_lib *lib = vpx->lib;
    // The flag decides, not the contents of the context, so an instance that failed before or
    // during init is handled as well as a complete one.
    if (vpx->enc_inited) {
        lib->codec_destroy(&vpx->enc);
        vpx->enc_inited = PJ_FALSE;
    }
    pj_bzero(&vpx->enc, sizeof(vpx->enc));
    if (vpx->dec_inited) {
        lib->codec_destroy(&vpx->dec);
        vpx->dec_inited = PJ_FALSE;
    }
    pj_bzero(&vpx->dec, sizeof(vpx->dec));
    // The encoder's pool was made from buf_pool, so this has to happen before buf_pool is released
    // further down.
    if (vpx->enc_ltr)
        ko_ltr_frame_pool_destroy(vpx->enc_ltr);
    if (vpx->dec_ltr)
        ko_ltr_frame_pool_destroy(vpx->dec_ltr);
    vpx->enc_ltr = nullptr;
    vpx->dec_ltr = nullptr;
    // The controller was registered with this instance as its owner, so the registration must go
    // before the instance can be closed or freed.
    if (vpx->esc)
        (void)pjmedia_vid_encode_session_controller_deregister(vpx->dir, vpx, &vpx->esc);
    vpx->esc = nullptr;
    /* Every working buffer came from here. */
    if (vpx->buf_pool)
        pj_pool_release(vpx->buf_pool);
    vpx->buf_pool = nullptr;
    // These pointers led into the pool just released. With pointer and size both cleared,
    // ko_vpx_buf_grow allocates afresh after the next open instead of accepting a stale buffer.
    vpx->enc_out = nullptr;
    vpx->enc_out_size = 0;
    vpx->dec_in = nullptr;
    vpx->dec_in_size = 0;
    vpx->dec_out = nullptr;
    vpx->dec_out_size = 0;
    vpx->roi_map = nullptr;
    vpx->roi_map_size = 0;
    vpx->enc_iter = nullptr;
    // The locks, the stored parameter and the stored regions stay, so the instance can be opened
    // again.
    vpx->opened = PJ_FALSE;
}

void reset_stat(ko_vpx_dir_stat *s, pj_uint64_t now)
{
    pj_bzero(s, sizeof(*s));
    // Starts the reporting period now. If it stayed at zero, the first frame would print a line
    // covering the clock's whole running time.
    s->last_line_ms = now;
}

/* ---- Codec operations ------------------------------------------------- */

pj_status_t vpx_init(pjmedia_vid_codec *codec, pj_pool_t *pool)
{
    // Nothing to do: factory_alloc_codec has made the locks, and the rest waits for the parameter
    // that open brings.
    PJ_UNUSED_ARG(codec);
    PJ_UNUSED_ARG(pool);
    return PJ_SUCCESS;
}

// Declared early because vpx_open calls it after a failure.
pj_status_t vpx_close(pjmedia_vid_codec *codec);

// Settles the parameter on a private copy, opens one direction and registers with the session
// controller. On success the adjusted parameter is written back, so the caller's size, MTU and
// formats may change. Opening an instance that is already open succeeds without applying the new
// parameter; vpx_modify is the way to change settings.
pj_status_t vpx_open(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx && param, PJ_EINVAL);
    if (param->dir != vpx->dir)
        return PJ_EBUG;

    pj_status_t st = PJ_SUCCESS;
    {
        // The block sets how long the locks are held. vpx_close takes both again and they are
        // simple, non-recursive mutexes, so calling it inside the block would deadlock.
        both_locks locks(vpx);
        if (vpx->opened) {
            PJ_LOG(4, (THIS_FILE, "ko_vpx_encoder_open codec already opened"));
            return PJ_SUCCESS;
        }
        // Comes before anything is allocated or stored, so a refused format leaves nothing to
        // undo.
        st = check_enc_fmt(param, "ko_vpx_encoder_open");
        if (st != PJ_SUCCESS)
            return st;

        vpx->buf_pool = pj_pool_create(vpx->pf, "vpx_frame_buffer", 256, 256);
        if (!vpx->buf_pool) {
            PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open: no frame buffer pool"));
            return PJ_ENOMEM;
        }
        // From here on the work is done on this copy; a failed open leaves the caller's parameter
        // as it was.
        vpx->param = *param;
        pjmedia_vid_codec_param *p = &vpx->param;

        // Runs once. It exists so that each failing step can break out to the single cleanup below
        // with st set.
        do {
            // enc_fmt names the compressed format for decoding instances too; dec_fmt is always
            // raw I420.
            if (p->enc_fmt.id == PJMEDIA_FORMAT_VP8) {
                vpx->name = "VP8";
                vpx->enc_iface = vpx->lib->vp8_cx ? vpx->lib->vp8_cx() : nullptr;
                vpx->dec_iface = vpx->lib->vp8_dx ? vpx->lib->vp8_dx() : nullptr;
            } else if (p->enc_fmt.id == PJMEDIA_FORMAT_VP9) {
                vpx->name = "VP9";
                // The built-in table has no VP9 entries, so both interfaces stay null and the open
                // fails further down, with PJMEDIA_CODEC_EFAILED when encoding and PJ_ENOMEM when
                // decoding.
                vpx->enc_iface = vpx->lib->vp9_cx ? vpx->lib->vp9_cx() : nullptr;
                vpx->dec_iface = vpx->lib->vp9_dx ? vpx->lib->vp9_dx() : nullptr;
            } else {
                PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open unsupported format id: %X",
                           p->enc_fmt.id));
                st = PJ_EINVAL;
                break;
            }

            if (p->enc_mtu > PJMEDIA_VID_CODEC_MAX_MTU)
                p->enc_mtu = PJMEDIA_VID_CODEC_MAX_MTU;
            p->raw_fmt_id = PJMEDIA_FORMAT_I420;
            p->dec_fmt.id = PJMEDIA_FORMAT_I420;

            /* The library cannot grow past the size it was opened at: open
             * it at the largest one, modify sets the real size later. */
            pjmedia_rect_size &sz = p->enc_fmt.det.vid.size;
            const pj_uint32_t max_w = p->encoder_param.vpx_max_width;
            // Only ever enlarges. With a maximum width of 1280, a 720x600 format becomes
            // 1280x1066, since 1280 * 600 / 720 is rounded down. The product is taken in 64 bits
            // so that large sizes can't overflow it.
            if (sz.w < max_w) {
                if (p->encoder_param.enable_init_res_fix)
                    sz.h = p->encoder_param.vpx_max_height;
                else
                    sz.h = (unsigned)((pj_uint64_t)max_w * sz.h / sz.w);
                // Must follow the height calculation, which still divides by the old width.
                sz.w = max_w;
                // Reached when the fixed maximum height is 0 or when the scaled height rounds down
                // to 0.
                if (sz.h == 0) {
                    PJ_LOG(2, (THIS_FILE, "ko_vpx_encoder_open: no height at width %u", max_w));
                    st = PJ_EINVAL;
                    break;
                }
            }

            // Both layouts are computed whatever the direction. The encoder's must use the
            // enlarged size, because encoder_open sizes its output buffer from it.
            st = ko_vpx_i420_layout(p->dec_fmt.det.vid.size.w, p->dec_fmt.det.vid.size.h,
                                    &vpx->dec_vafp);
            if (st == PJ_SUCCESS)
                st = ko_vpx_i420_layout(sz.w, sz.h, &vpx->enc_vafp);
            if (st != PJ_SUCCESS)
                break;

            if (vpx->dir == PJMEDIA_DIR_ENCODING) {
                st = encoder_open(vpx);
            } else if (!vpx->dec_iface) {
                PJ_LOG(1, (THIS_FILE, "ko_vpx_encoder_open %s: no decoder interface",
                           vpx->name));
                st = PJ_ENOMEM;
            } else {
                st = ko_vpx_decoder_open(vpx);
            }
            if (st != PJ_SUCCESS)
                break;

            const pjmedia_video_format_detail &v = p->enc_fmt.det.vid;
            const int ltrp = p->common_param.ltrp_setting;
            const pj_bool_t refs = ltrp == 1 || ltrp == 3;
            (void)pjmedia_vid_encode_session_controller_register(
                p->enc_fmt.id, vpx->dir, vpx, v.fps.num / v.fps.denum, 4.0f, refs, &vpx->esc,
                vpx->pf);
            // Registration may fail without failing the open: its status is dropped, and esc is
            // checked here, in vpx_modify and in release_instance.
            if (refs && vpx->esc)
                (void)pjmedia_vid_encode_session_controller_set_reference_interval(vpx->esc,
                                                                                   4);
        } while (0);

        if (st == PJ_SUCCESS) {
            // The period starts when the open is complete, so the time spent opening doesn't lower
            // the first frame rate reported.
            const pj_uint64_t now = ko_vpx_now_ms(vpx);
            reset_stat(&vpx->enc_stat, now);
            reset_stat(&vpx->dec_stat, now);
            *param = vpx->param;
            vpx->opened = PJ_TRUE;
            return PJ_SUCCESS;
        }
        release_instance(vpx);
    }
    /* With the locks released, close runs as after any failure; it finds
     * the instance closed, its parts already released. */
    (void)vpx_close(codec);
    return st;
}

// Can be called repeatedly: an instance that isn't open gives PJ_SUCCESS and is left alone.
// Holding both locks means no operation that takes one of them is still using the contexts when
// they are destroyed.
pj_status_t vpx_close(pjmedia_vid_codec *codec)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx, PJ_EINVAL);
    both_locks locks(vpx);
    if (!vpx->opened) {
        PJ_LOG(4, (THIS_FILE, "ko_vpx_codec_close %s codec already closed", vpx->name));
        return PJ_SUCCESS;
    }
    release_instance(vpx);
    PJ_LOG(4, (THIS_FILE, "ko_vpx_codec_close %s success", vpx->name));
    return PJ_SUCCESS;
}

// Applies new settings to an open instance without recreating the encoder. The order matters: size
// and target first, then the update step that scales the target, then the layer rates derived from
// it, and the library call last. A refusal by the library is returned, but the stored parameter
// already holds the new settings and the controls are still sent.
pj_status_t vpx_modify(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx && param, PJ_EINVAL);
    if (param->dir != vpx->dir)
        return PJ_EINVAL;
    both_locks locks(vpx);
    if (!vpx->opened)
        return PJ_EUNKNOWN;
    // Checked before the copy, so that a refused format leaves the stored settings untouched.
    pj_status_t st = check_enc_fmt(param, "ko_vpx_codec_modify");
    if (st != PJ_SUCCESS)
        return st;

    pjmedia_vid_codec_param *p = &vpx->param;
    (void)pjmedia_vid_codec_param_copy_settings(p, param);
    // For a decoding instance, storing the settings is all there is to do.
    if (vpx->dir != PJMEDIA_DIR_ENCODING || !vpx->enc_inited)
        return PJ_SUCCESS;

    const pjmedia_video_format_detail &v = p->enc_fmt.det.vid;
    vpx_codec_enc_cfg_t *cfg = &vpx->enc_cfg;
    if (v.size.w != vpx->enc_last_w || v.size.h != vpx->enc_last_h) {
        PJ_LOG(4, (THIS_FILE, "ko_vpx_codec_modify %s: res changed, w %d -> %d, h %d -> %d",
                   vpx->name, (int)vpx->enc_last_w, (int)v.size.w, (int)vpx->enc_last_h,
                   (int)v.size.h));
        /* The VP9 key-frame and golden refreshes have no encoder here: VP9
         * never opens. */
    }

    // This is where the real size replaces the enlarged one that the encoder was opened with.
    cfg->g_w = v.size.w;
    cfg->g_h = v.size.h;
    (void)vpx->lib->img_wrap(&vpx->enc_img, VPX_IMG_FMT_I420, cfg->g_w, cfg->g_h, 1,
                             g_no_data);
    cfg->rc_end_usage = v.rc_mode == PJMEDIA_VID_RC_MODE_VBR ? VPX_VBR : VPX_CBR;
    // Starts again from the plain target. The configuration still holds the value already
    // multiplied last time, and the update step is about to multiply again.
    cfg->rc_target_bitrate = v.avg_bps / 1000u;
    apply_update_step(p, cfg);
    cfg->kf_mode = VPX_KF_AUTO;
    if (vpx->esc) {
        (void)pjmedia_vid_encode_session_controller_update_fps(vpx->esc, v.fps.num / v.fps.denum);
        (void)pjmedia_vid_encode_session_controller_update_keyframe_interval(
            vpx->esc, v.keyframe_interval);
    }
    /* Packet timestamps move by one frame at the new rate. */
    vpx->rtp_duration = 90000ull * v.fps.denum / v.fps.num;

    // The frame layout has to follow the new size, since it still describes the previous one.
    st = ko_vpx_i420_layout(v.size.w, v.size.h, &vpx->enc_vafp);
    if (st != PJ_SUCCESS)
        return PJ_EINVAL;

    int mode = (int)p->encoder_param.vpx_temporal_mode;
    if (mode < 0)
        mode = 0;
    // A new pattern replaces the layer fields and the per-frame flags, and sets the layer rates
    // too. With an unchanged pattern only the rates need work.
    if (mode != vpx->ts_mode) {
        vpx->ts_mode = mode;
        (void)ko_vpx_set_temporal_layer_pattern(vpx, mode, cfg);
    } else if (const ts_pattern *pat = pattern_of(mode)) {
        /* Same pattern, new target: the layers' rates must follow. */
        set_ts_targets(pat, cfg);
    }

    // Must come after the update step, which has just overwritten the field from the parameter. A
    // non-zero ltrp_setting sets it to 1 whatever the parameter asked for.
    if ((mode > 0 && cfg->g_error_resilient == 0) || p->common_param.ltrp_setting != 0)
        cfg->g_error_resilient = 1;

    st = PJ_SUCCESS;
    const vpx_codec_err_t err = vpx->lib->codec_enc_config_set(&vpx->enc, cfg);
    if (err != VPX_CODEC_OK) {
        PJ_LOG(1, (THIS_FILE, "ko_vpx_codec_modify error: %s", ko_vpx_err_text(vpx, err)));
        st = PJMEDIA_CODEC_EFAILED;
    }
    // Also repeats the region map, whose cells have to match the size just configured.
    apply_encoder_controls(vpx);
    return st;
}

// Once opened, this returns the adjusted values, such as the enlarged size and the capped MTU.
// Before the first open it is all zeros, from the zeroed allocation. Both locks are needed because
// open and modify write the copy under both.
pj_status_t vpx_get_param(pjmedia_vid_codec *codec, pjmedia_vid_codec_param *param)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx && param, PJ_EINVAL);
    both_locks locks(vpx);
    *param = vpx->param;
    return PJ_SUCCESS;
}

// Copies one direction's counters; the caller holds that direction's lock. err_cnt has two
// sources: frames without output when encoding, and errors when decoding.
void fill_dir_stat(const ko_vpx_codec *vpx, const ko_vpx_dir_stat &s, bool enc,
                   pjmedia_vid_codec_dir_stat *out)
{
    pj_bzero(out, sizeof(*out));
    pj_ansi_snprintf(out->codec_name, sizeof(out->codec_name), "%s",
                     vpx->name ? vpx->name : "");
    // The mean over the frames still in the ring, not over the whole session: a total of 120 ms
    // over 10 frames gives 12. It is 0 before the first frame.
    out->avg_frame_ms = s.ring_cnt ? s.ring_total / s.ring_cnt : 0;
    out->frame_cnt = s.frames;
    out->err_cnt = enc ? s.no_output : s.errors;
    out->zero = 0;
}

// Fills only the half of stat that belongs to the instance's direction and leaves the other half
// as the caller had it. A codec without an instance gives PJ_EIGNORED, the wrong direction
// PJ_EBUG.
pj_status_t vpx_get_stat(pjmedia_vid_codec *codec, unsigned dir, pjmedia_vid_codec_stat *stat)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    if (!vpx)
        return PJ_EIGNORED;
    PJ_ASSERT_RETURN(stat, PJ_EINVAL);
    if (dir != (unsigned)vpx->dir)
        return PJ_EBUG;
    if (dir == PJMEDIA_DIR_ENCODING) {
        // One lock is enough, since the counters are kept per direction.
        ko_vpx_lock_guard lock(vpx->enc_lock);
        fill_dir_stat(vpx, vpx->enc_stat, true, &stat->enc);
    } else {
        ko_vpx_lock_guard lock(vpx->dec_lock);
        fill_dir_stat(vpx, vpx->dec_stat, false, &stat->dec);
    }
    return PJ_SUCCESS;
}

pj_status_t vpx_get_codec_stat(pjmedia_vid_codec *codec, unsigned dir, pj_uint32_t fmt_id,
                               pj_uint32_t impl, pjmedia_vid_codec_stat *stat)
{
    PJ_UNUSED_ARG(impl);
    // Checks that the id is one of the two formats, not that it is the one this instance was
    // opened with.
    if (!is_vpx_fmt(fmt_id))
        return PJ_EINVAL;
    return vpx_get_stat(codec, dir, stat);
}

// The request goes to the session controller and not to the encoder. On an instance that isn't
// open it succeeds and nothing is remembered.
pj_status_t vpx_request_keyframe(pjmedia_vid_codec *codec, unsigned reason)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx, PJ_EINVAL);
    ko_vpx_lock_guard lock(vpx->enc_lock);
    if (!vpx->opened)
        return PJ_SUCCESS;
    return pjmedia_vid_encode_session_controller_request_keyframe(vpx->esc, reason);
}

// Replaces the stored regions and applies them at once if it can. They stay stored even when the
// result is PJ_EBUG because region encoding is off, and a later open or modify can still apply
// them.
pj_status_t vpx_set_roi(pjmedia_vid_codec *codec, const pjmedia_vid_codec_param *param,
                        const pjmedia_vid_codec_roi *regions, unsigned count)
{
    ko_vpx_codec *vpx = vpx_of(codec);
    PJ_ASSERT_RETURN(vpx && param, PJ_EINVAL);
    // Must come before the copy, because vpx->roi has a fixed size. A null array is fine when
    // count is 0.
    if (count > PJMEDIA_VID_CODEC_MAX_ROI || (count && !regions))
        return PJ_EINVAL;
    ko_vpx_lock_guard lock(vpx->enc_lock);
    for (unsigned i = 0; i < count; ++i)
        vpx->roi[i] = regions[i];
    vpx->roi_cnt = count;
    // Uses the deltas of the parameter passed in, which isn't stored. The next open or modify
    // applies the same regions with the deltas of vpx->param.
    return apply_roi(vpx, param);
}

// Shared by all instances. Its address also serves as identification: factory_dealloc_codec
// refuses a codec whose op isn't this table. Null entries are operations this codec doesn't
// provide.
pjmedia_vid_codec_op g_codec_op = {
    .init = &vpx_init,
    .open = &vpx_open,
    .close = &vpx_close,
    .modify = &vpx_modify,
    .get_param = &vpx_get_param,
    .encode_begin = &ko_vpx_encode_begin,
    .encode_more = &ko_vpx_encode_more,
    .decode = &ko_vpx_decode,
    .recover = nullptr,
    .get_stat = &vpx_get_stat,
    .get_codec_stat = &vpx_get_codec_stat,
    .request_keyframe = &vpx_request_keyframe,
    .get_frame_info = &ko_vpx_get_frame_info,
    .get_reference_index = &ko_vpx_get_reference_index,
    .ack_reference_frame = &ko_vpx_ack_reference_frame,
    .set_roi = &vpx_set_roi,
    .hold_ltr = &ko_vpx_hold_ltr,
    .get_reference_frame = &ko_vpx_get_reference_frame,
    .is_ltr_usable = &ko_vpx_is_ltr_usable,
    .prepare_encoder = nullptr,
    .deactivate_all = nullptr,
    .need_reopen = nullptr,
};

/* ---- Factory operations ----------------------------------------------- */

pj_status_t factory_test_alloc(pjmedia_vid_codec_factory *factory,
                               const pjmedia_vid_codec_info *info)
{
    // Only this factory's own address is accepted, so a null factory is refused too.
    if (!(factory == &vpx_factory && info))
        return PJ_EINVAL;
    if (!is_dir(info->dir))
        return PJ_EINVAL;
    pjmedia_vid_codec_info infos[kRoomForInfos];
    fill_infos(infos);
    // Format, direction and implementation have to match. The payload type isn't compared here,
    // although factory_alloc_codec goes by it.
    for (unsigned i = 0; i < kInfoCnt; ++i)
        if (infos[i].fmt_id == info->fmt_id && infos[i].dir == info->dir &&
            infos[i].codec_impl == info->codec_impl)
            return PJ_SUCCESS;
    return PJMEDIA_CODEC_EUNSUP;
}

// Gives a parameter that passes check_enc_fmt, with 720x600 at 15 fps and 256 kbit/s. Fields not
// set here are zero, which includes all of encoder_param.
pj_status_t factory_default_attr(pjmedia_vid_codec_factory *factory,
                                 const pjmedia_vid_codec_info *info,
                                 pjmedia_vid_codec_param *param)
{
    if (!(factory == &vpx_factory && info && param))
        return PJ_EINVAL;
    if (!is_vpx_fmt(info->fmt_id) || !is_dir(info->dir))
        return PJ_EINVAL;
    pj_bzero(param, sizeof(*param));
    param->packing = PJMEDIA_VID_PACKING_PACKETS;
    param->dir = info->dir;
    (void)pjmedia_format_init_video(&param->enc_fmt, info->fmt_id, kDefWidth, kDefHeight,
                                    kDefFps, 1);
    param->enc_fmt.det.vid.avg_bps = kDefBitrate;
    param->enc_fmt.det.vid.max_bps = kDefBitrate;
    param->enc_mtu = PJMEDIA_VID_CODEC_MAX_MTU;
    param->raw_fmt_id = PJMEDIA_FORMAT_I420;
    (void)pjmedia_format_init_video(&param->dec_fmt, PJMEDIA_FORMAT_I420, kDefWidth,
                                    kDefHeight, kDefFps, 1);
    return PJ_SUCCESS;
}

// On entry *count is the room in info, on return the number written. With room for fewer than 4
// entries it gives PJ_ETOOSMALL and writes nothing.
pj_status_t factory_enum_info(pjmedia_vid_codec_factory *factory, unsigned *count,
                              pjmedia_vid_codec_info info[])
{
    if (!(factory == &vpx_factory && count && info))
        return PJ_EINVAL;
    if (*count < kInfoCnt)
        return PJ_ETOOSMALL;
    fill_infos(info);
    *count = kInfoCnt;
    return PJ_SUCCESS;
}

// Creates an instance in a pool of its own, closed and with both locks ready. *p_codec is written
// only on success, and the caller gives the codec back through factory_dealloc_codec.
pj_status_t factory_alloc_codec(pjmedia_vid_codec_factory *factory,
                                const pjmedia_vid_codec_info *info, pjmedia_vid_codec **p_codec)
{
    if (!(factory == &vpx_factory && info && p_codec))
        return PJ_EINVAL;
    if (info->pt != RTP_PT_VP8 && info->pt != RTP_PT_VP9)
        return PJMEDIA_CODEC_EUNSUP;
    if (!is_dir(info->dir))
        return PJ_EINVAL;
    const bool vp8 = info->pt == RTP_PT_VP8;
    // Holds the codec, the instance and its locks for the instance's lifetime. Frame buffers come
    // from a second pool that open creates and close releases.
    pj_pool_t *pool = pj_pool_create(g_fdata.pf, vp8 ? "vp8" : "vp9", 512, 512);
    if (!pool) {
        PJ_LOG(1, (THIS_FILE, "vpx alloc_codec: no pool"));
        return PJ_ENOMEM;
    }
    pjmedia_vid_codec *codec = PJ_POOL_ZALLOC_T(pool, pjmedia_vid_codec);
    ko_vpx_codec *vpx = codec ? PJ_POOL_ZALLOC_T(pool, ko_vpx_codec) : nullptr;
    if (!vpx) {
        PJ_LOG(1, (THIS_FILE, "vpx alloc_codec: no memory for the instance"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    vpx->pool = pool;
    vpx->name = vp8 ? "VP8" : "VP9";
    vpx->dir = info->dir;
    vpx->pf = g_fdata.pf;
    // Library and clock are fixed here for the life of the instance, so replacing the defaults
    // can't switch tables between creating a context and destroying it.
    vpx->lib = g_lib.load();
    vpx->clock = g_clock.load();
    vpx->clock_user = g_clock_user.load();
    vpx->codec = codec;
    if (pj_lock_create_simple_mutex(pool, "vpx-encode-lock", &vpx->enc_lock) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "vpx alloc_codec: no encoder lock"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    if (pj_lock_create_simple_mutex(pool, "vpx-decode-lock", &vpx->dec_lock) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "vpx alloc_codec: no decoder lock"));
        // The first lock must be destroyed before the pool is released, since its memory is in
        // there.
        pj_lock_destroy(vpx->enc_lock);
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // Done last, when nothing can fail any more. vpx_of finds the instance through this pointer.
    codec->codec_data = vpx;
    codec->factory = factory;
    codec->op = &g_codec_op;
    *p_codec = codec;
    return PJ_SUCCESS;
}

// Closes the instance if needed and frees it whole. The codec structure lies in the same pool, so
// the caller's pointer is dead afterwards and no other call may still be running on it.
pj_status_t factory_dealloc_codec(pjmedia_vid_codec_factory *factory, pjmedia_vid_codec *codec)
{
    if (!(factory == &vpx_factory && codec))
        return PJ_EINVAL;
    ko_vpx_codec *vpx = vpx_of(codec);
    // The op check comes before the instance is used, so a codec of another kind isn't taken for
    // one of these.
    if (!vpx || codec->op != &g_codec_op)
        return PJ_EINVAL;
    /* An instance given back open would keep its library contexts and its
     * controller registration. */
    (void)vpx_close(codec);
    // vpx_close released both locks on its return, as they have to be free before they are
    // destroyed.
    pj_lock_destroy(vpx->dec_lock);
    pj_lock_destroy(vpx->enc_lock);
    pj_pool_release(vpx->pool);
    return PJ_SUCCESS;
}

pjmedia_vid_codec_factory_op g_factory_op = {
    .test_alloc = &factory_test_alloc,
    .default_attr = &factory_default_attr,
    .enum_info = &factory_enum_info,
    .alloc_codec = &factory_alloc_codec,
    .dealloc_codec = &factory_dealloc_codec,
};

} // namespace

/* ---- Shared helpers --------------------------------------------------- */

PJ_DEF(const ko_vpx_lib *) ko_vpx_lib_default(void)
{
    return &g_builtin_lib;
}

// Changes what later allocations take; existing instances keep their own copies. A null lib
// restores the built-in table, a null clock the steady clock. Init and deinit read the table from
// here too, so it should be the same one for both.
PJ_DEF(void) ko_vpx_codec_set_defaults(const ko_vpx_lib *lib, ko_vpx_clock_fn *clock,
                                       void *clock_user)
{
    g_lib.store(lib ? lib : &g_builtin_lib);
    g_clock_user.store(clock ? clock_user : nullptr);
    g_clock.store(clock);
}

// Milliseconds from an arbitrary start, good for differences but not for the time of day. A null
// instance is allowed and uses the steady clock.
PJ_DEF(pj_uint64_t) ko_vpx_now_ms(const ko_vpx_codec *vpx)
{
    if (vpx && vpx->clock)
        return vpx->clock(vpx->clock_user);
    using namespace std::chrono;
    return (pj_uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch())
        .count();
}

// Makes *buf at least needed bytes long and keeps the old contents. The old block can't be freed
// singly and stays in buf_pool until close, so growth is by doubling to keep reallocations few. On
// failure *buf and *size are unchanged and still usable.
PJ_DEF(pj_status_t) ko_vpx_buf_grow(ko_vpx_codec *vpx, pj_uint8_t **buf, pj_size_t *size,
                                    pj_size_t needed)
{
    PJ_ASSERT_RETURN(vpx && buf && size, PJ_EINVAL);
    if (*buf && needed <= *size)
        return PJ_SUCCESS;
    // There is no buf_pool before open and after close, so a request then fails here.
    if (needed > KO_VPX_BUF_CAP || !vpx->buf_pool)
        return PJ_EINVALIDOP;
    // A 1000-byte buffer asked for 1500 becomes 2000; asked for 5000 it becomes 5000.
    pj_size_t grown = *buf ? *size * 2u : needed;
    if (grown < needed)
        grown = needed;
    // Can't fall below needed, which was checked against the same cap above.
    if (grown > KO_VPX_BUF_CAP)
        grown = KO_VPX_BUF_CAP;
    pj_uint8_t *nb = static_cast<pj_uint8_t *>(pj_pool_alloc(vpx->buf_pool, grown));
    if (!nb)
        return PJ_ENOMEM;
    if (*buf && *size)
        std::memcpy(nb, *buf, *size);
    *buf = nb;
    *size = grown;
    return PJ_SUCCESS;
}

// Counts one finished frame and, once a reporting period has passed, logs the rates since the last
// line. vpx_get_stat reads the same counters under the direction's lock, so the caller should hold
// it.
PJ_DEF(void) ko_vpx_stat_frame(ko_vpx_codec *vpx, pjmedia_dir dir, pj_uint32_t frame_ms,
                               pj_size_t bytes)
{
    if (!vpx)
        return;
    const bool enc = dir == PJMEDIA_DIR_ENCODING;
    ko_vpx_dir_stat &s = enc ? vpx->enc_stat : vpx->dec_stat;
    s.frames++;
    s.bytes += bytes;
    // In a full ring, ring_pos is the oldest entry and is about to be overwritten, so its time
    // leaves the total first. That keeps ring_total exact without adding up the ring for each
    // frame.
    if (s.ring_cnt == KO_VPX_TIME_RING)
        s.ring_total -= s.ring[s.ring_pos];
    else
        s.ring_cnt++;
    s.ring[s.ring_pos] = frame_ms;
    s.ring_total += frame_ms;
    s.ring_pos = (s.ring_pos + 1u) % KO_VPX_TIME_RING;

    const pj_uint64_t now = ko_vpx_now_ms(vpx);
    // The first test catches a clock that went backwards, where the unsigned difference would wrap
    // to a huge period.
    if (now < s.last_line_ms || now - s.last_line_ms < KO_VPX_STAT_PERIOD_MS)
        return;
    const pj_uint64_t elapsed = now - s.last_line_ms;
    // Only frames since the last line count: 75 frames in 5000 ms give 15 fps.
    const unsigned fps = (unsigned)((pj_uint64_t)(s.frames - s.snap_frames) * 1000u / elapsed);
    // Bits per millisecond equal kbit/s, so no further factor is needed: 160000 bytes in 5000 ms
    // give 256.
    const double kbps = (double)(s.bytes - s.snap_bytes) * 8.0 / (double)elapsed;
    const unsigned avg = s.ring_cnt ? s.ring_total / s.ring_cnt : 0;
    const pjmedia_video_format_detail &v = vpx->param.enc_fmt.det.vid;
    if (enc) {
        // The format may not have been checked yet, so a zero denominator has to be caught here.
        const unsigned target_fps = v.fps.denum ? v.fps.num / v.fps.denum : 0;
        PJ_LOG(4, (THIS_FILE,
                   "Video encode %s stats (%dms) FPS: %d(target %d), frame count %d, dropped "
                   "count: %d, error count: %d, bitrate: %.2fkbps(target %dkb), avg. encode "
                   "time: %dms, frame rtp duration: %llu",
                   vpx->name, (int)elapsed, (int)fps, (int)target_fps, (int)s.frames,
                   (int)s.no_output, (int)s.errors, kbps, (int)(v.avg_bps / 1000u), (int)avg,
                   (unsigned long long)vpx->rtp_duration));
    } else {
        PJ_LOG(4, (THIS_FILE,
                   "Video decode %s stats (%dms) FPS: %d, frame count %d, error count: %d, "
                   "bitrate: %.2fkbps, avg. decode time: %ums",
                   vpx->name, (int)elapsed, (int)fps, (int)s.frames, (int)s.errors, kbps, avg));
    }
    // Remembers the counters as the base for the next line. The running counts themselves go on,
    // because vpx_get_stat reports totals.
    s.last_line_ms = now;
    s.snap_frames = s.frames;
    s.snap_errors = s.errors;
    s.snap_no_output = s.no_output;
    s.snap_bytes = s.bytes;
}

// Never returns null, so the result can go straight into a log format even without an instance or
// a lookup function.
PJ_DEF(const char *) ko_vpx_err_text(const ko_vpx_codec *vpx, vpx_codec_err_t err)
{
    const char *text = vpx && vpx->lib && vpx->lib->codec_err_to_string
                           ? vpx->lib->codec_err_to_string(err)
                           : nullptr;
    return text ? text : "unknown error";
}

// Lets the framework work out the I420 plane sizes and strides. The result is built in a local and
// copied at the end, so on failure *vafp keeps its old value.
PJ_DEF(pj_status_t) ko_vpx_i420_layout(unsigned width, unsigned height,
                                       pjmedia_video_apply_fmt_param *vafp)
{
    PJ_ASSERT_RETURN(vafp, PJ_EINVAL);
    const pjmedia_video_format_info *vfi =
        pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
    if (!vfi || !vfi->apply_fmt) {
        PJ_LOG(1, (THIS_FILE, "I420 is not a registered format"));
        return PJ_EINVAL;
    }
    pjmedia_video_apply_fmt_param p;
    pj_bzero(&p, sizeof(p));
    p.size.w = width;
    p.size.h = height;
    if (vfi->apply_fmt(vfi, &p) != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "No I420 layout for %ux%u", width, height));
        return PJ_EINVAL;
    }
    *vafp = p;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_vpx_post_event(ko_vpx_codec *vpx, pjmedia_event_type type,
                                      const pjmedia_format *fmt, pjmedia_dir dir)
{
    PJ_ASSERT_RETURN(vpx, PJ_EINVAL);
    pjmedia_event ev;
    pjmedia_event_init(&ev, type, nullptr, vpx->codec);
    // The payload travels inside the event's own buffer; if the struct outgrew it, the memcpy
    // below would write past its end.
    static_assert(sizeof(ko_vpx_fmt_event) <= sizeof(ev.data.buf), "event data");
    ko_vpx_fmt_event data;
    // Clears the format as well, so an event sent without one carries zeros and not stack
    // contents.
    pj_bzero(&data, sizeof(data));
    data.dir = dir;
    if (fmt)
        data.fmt = *fmt;
    std::memcpy(ev.data.buf, &data, sizeof(data));
    // Posts the event with the codec as its source instead of calling subscribers from here. The
    // event is filled completely before this.
    return pjmedia_event_publish(nullptr, vpx->codec, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

// Writes a layer pattern to the configuration and its frame flags to the instance.
// cfg->rc_target_bitrate must be set first, as the layer rates are derived from it. A mode outside
// 1 to 5 selects a single layer and returns PJ_EINVAL; this is also the normal route for mode 0,
// so open and modify ignore the result.
PJ_DEF(pj_status_t) ko_vpx_set_temporal_layer_pattern(ko_vpx_codec *vpx, int mode,
                                                      vpx_codec_enc_cfg_t *cfg)
{
    PJ_ASSERT_RETURN(vpx && cfg, PJ_EINVAL);
    // Cleared first, because a pattern fills only the entries it uses. Going from four layers to
    // two would otherwise leave old values behind.
    pj_bzero(cfg->ts_target_bitrate, sizeof(cfg->ts_target_bitrate));
    pj_bzero(cfg->ts_rate_decimator, sizeof(cfg->ts_rate_decimator));
    pj_bzero(cfg->ts_layer_id, sizeof(cfg->ts_layer_id));
    pj_bzero(vpx->ts_flags, sizeof(vpx->ts_flags));
    const ts_pattern *p = pattern_of(mode);
    if (!p) {
        cfg->ts_number_layers = 1;
        cfg->ts_periodicity = 0;
        // A period of 0 says that there are no flag words to step through.
        vpx->ts_period = 0;
        return PJ_EINVAL;
    }
    cfg->ts_number_layers = p->layers;
    cfg->ts_periodicity = p->periodicity;
    for (unsigned i = 0; i < p->layers; ++i)
        cfg->ts_rate_decimator[i] = p->decimator[i];
    for (unsigned i = 0; i < p->periodicity; ++i)
        cfg->ts_layer_id[i] = p->layer_id[i];
    set_ts_targets(p, cfg);
    for (unsigned i = 0; i < p->flag_cnt; ++i)
        vpx->ts_flags[i] = p->flags[i];
    // The flag period, not the library's: the fifth pattern has 8 layer ids but 16 flag words.
    vpx->ts_period = p->flag_cnt;
    PJ_LOG(4, (THIS_FILE, "%s", p->text));
    return PJ_SUCCESS;
}

/* ---- Init and deinit -------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_codec_vpx_init(pjmedia_vid_codec_mgr *mgr, pj_pool_factory *pf)
{
    // A quick way out without the mutex. The acquire pairs with the release store at the end, so a
    // caller that sees true also sees the completed setup.
    if (g_inited.load(std::memory_order_acquire))
        return PJ_SUCCESS;
    std::lock_guard<std::mutex> guard(g_init_mutex);
    // Asked again under the mutex, because another thread may have finished init while this one
    // waited.
    if (g_inited.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    // A missing manager is replaced by the default one, and a missing pool factory by the
    // manager's own. The manager has to be settled first for that.
    if (!mgr)
        mgr = pjmedia_vid_codec_mgr_instance();
    if (mgr && !pf)
        pf = mgr->pf;
    if (!mgr || !pf) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_vpx_init: no codec manager or pool factory"));
        return PJ_EINVAL;
    }
    pj_pool_t *pool = pj_pool_create(pf, "vpx_factory", 256, 256);
    if (!pool)
        return PJ_ENOMEM;
    pj_mutex_t *mutex = nullptr;
    pj_status_t st = pj_mutex_create_simple(pool, "vpx_factory", &mutex);
    if (st != PJ_SUCCESS) {
        pj_pool_release(pool);
        return st;
    }
    // All of this is filled in before registration, since the manager can call the factory as soon
    // as it knows it.
    g_fdata.mgr = mgr;
    g_fdata.pf = pf;
    g_fdata.pool = pool;
    g_fdata.mutex = mutex;
    vpx_factory.factory_data = &g_fdata;
    vpx_factory.op = &g_factory_op;
    st = pjmedia_vid_codec_mgr_register_factory(mgr, &vpx_factory);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_codec_vpx_init: register failed: %d", st));
        // Undone in reverse order, and with g_inited still false, so init can be tried again.
        pj_mutex_destroy(mutex);
        pj_pool_release(pool);
        pj_bzero(&g_fdata, sizeof(g_fdata));
        return st;
    }
    const ko_vpx_lib *lib = g_lib.load();
    // Both callbacks are optional in the table. They are set only after registration succeeded, so
    // a failed init leaves no hooks in the library.
    if (lib->set_log_callback)
        lib->set_log_callback(pj_log_get_level(), &vpx_log_hook);
    if (lib->set_frame_hash_callbacks)
        lib->set_frame_hash_callbacks(&ko_vpx_hash_init, &ko_vpx_hash_update);
    g_inited.store(true, std::memory_order_release);
    PJ_LOG(4, (THIS_FILE, "VPX codec initialized"));
    return PJ_SUCCESS;
}

// Undoes init and allows a new one; without a previous init it does nothing and succeeds. An
// unregister error is returned, but the teardown is completed all the same. Instances should be
// given back before this, since the factory's pool source is cleared here.
PJ_DEF(pj_status_t) pjmedia_codec_vpx_deinit(void)
{
    std::lock_guard<std::mutex> guard(g_init_mutex);
    if (!g_inited.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    // Comes first, so the manager stops offering the factory before its data is taken apart.
    const pj_status_t st = pjmedia_vid_codec_mgr_unregister_factory(g_fdata.mgr, &vpx_factory);
    const ko_vpx_lib *lib = g_lib.load();
    // Takes the log hook out of the library before the rest is released.
    if (lib->set_log_callback)
        lib->set_log_callback(0, nullptr);
    pj_mutex_destroy(g_fdata.mutex);
    pj_pool_release(g_fdata.pool);
    pj_bzero(&g_fdata, sizeof(g_fdata));
    g_inited.store(false, std::memory_order_release);
    return st;
}
