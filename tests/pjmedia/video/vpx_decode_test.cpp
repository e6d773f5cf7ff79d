/* The VPX decoder: payload descriptors, decoding with frame hashes and the
 * key-frame wait, picture checks and their events, LTR store and restore,
 * and the reference operations. VP8 input comes from a bare library
 * encoder, packetized here with the 1-byte descriptor. */
#include "ko_test.h"
#include "ko_test_video.h"
#include "vpx_codec_priv.h"

#include <pjmedia/event.h>
#include <pjmedia/video/vid_codec_mgr.h>
#include <pjmedia/video/vpx_codec.h>
#include <pjmedia/video/vpx_hash.h>

#include <pj/lock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

/* ---- the library table the decoder calls, with counters and hooks ---- */

struct LibHooks
{
    // hook_decode raises this before it forwards, so a flush and data the library rejects count as
    // well. A value of zero therefore proves that the decoder turned the frame away itself.
    int decode_calls = 0;
    int set_reference_calls = 0;
    const vpx_image_t *fake_img = nullptr;  /* get_frame gives it once when set */
    // Set by hook_get_frame once fake_img has been handed out. SetUp clears it a single time per
    // test, so a test that plants a picture in several cases must clear it again for each case, as
    // PictureCheckRefusesTooBigAndTooSmall does.
    bool fake_given = false;
};
// Global because the hooks are plain functions in a table and get no user pointer. SetUp replaces
// it once per test; within a test the counts add up over the cases, so
// KeyFrameWaitAfterCorruptFrame compares against a snapshot instead of zero.
LibHooks g_hooks;

// Keeps the variadic signature that the table entry needs. The one argument after the id is picked
// up as a pointer and handed on unchanged, since a va_list cannot be passed to the library's
// variadic call.
vpx_codec_err_t hook_control(vpx_codec_ctx_t *ctx, int id, ...)
{
    va_list ap;
    va_start(ap, id);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    // The count is raised before the plane check below. A test that expects zero set-reference
    // calls thus shows that the decoder held the LTR back, not that this hook refused it.
    if (id == VP8_SET_REFERENCE) {
        ++g_hooks.set_reference_calls;
        /* A made-up LTR has no planes: the library would read through
         * them. */
        if (!((vpx_ref_frame_t *)arg)->img.planes[0])
            return VPX_CODEC_INVALID_PARAM;
    }
    return vpx_codec_control_(ctx, id, arg);
}

vpx_codec_err_t hook_decode(vpx_codec_ctx_t *ctx, const uint8_t *data, unsigned int sz,
                            void *priv, long deadline)
{
    ++g_hooks.decode_calls;
    return vpx_codec_decode(ctx, data, sz, priv, deadline);
}

// The library is asked first even when a fake is due, so its iterator moves on and the real
// picture of that call is dropped. The fake goes out once; a caller that loops until null would
// otherwise never see the end.
vpx_image_t *hook_get_frame(vpx_codec_ctx_t *ctx, vpx_codec_iter_t *iter)
{
    vpx_image_t *real = vpx_codec_get_frame(ctx, iter);
    if (g_hooks.fake_img && !g_hooks.fake_given) {
        g_hooks.fake_given = true;
        // The library's signature returns a non-const pointer. The picture stays the test's own
        // local, so the test must clear fake_img before that local goes out of scope.
        return const_cast<vpx_image_t *>(g_hooks.fake_img);
    }
    return real;
}

// Only control, decode and get_frame pass through the hooks; the other functions go straight to
// the library. The VP9 entries are null, so an instance using this table has to stay a VP8 one, as
// make() sets it up.
const ko_vpx_lib kLib = {
    .codec_control_ = hook_control,
    .codec_destroy = vpx_codec_destroy,
    .codec_encode = vpx_codec_encode,
    .codec_enc_config_default = vpx_codec_enc_config_default,
    .codec_enc_config_set = vpx_codec_enc_config_set,
    .vp8_cx = vpx_codec_vp8_cx,
    .vp9_cx = nullptr,
    .codec_get_cx_data = vpx_codec_get_cx_data,
    .codec_decode = hook_decode,
    .vp8_dx = vpx_codec_vp8_dx,
    .vp9_dx = nullptr,
    .codec_get_frame = hook_get_frame,
    .set_frame_hash_callbacks = vpx_set_frame_hash_callbacks,
    .codec_get_frame_hash = vpx_codec_get_frame_hash,
    .img_wrap = vpx_img_wrap,
    .codec_err_to_string = vpx_codec_err_to_string,
    .set_log_callback = vpx_set_log_callback,
    .codec_enc_init_ver = vpx_codec_enc_init_ver,
    .codec_dec_init_ver = vpx_codec_dec_init_ver,
};

// Milliseconds read by both test_clock and KoVpxRefOps::pool_clock. No SetUp resets it, so a test
// that moves it must put it back to 1000 at its end.
pj_uint64_t g_now_ms = 1000;
pj_uint64_t test_clock(void *) { return g_now_ms; }

/* ---- VP8 frames from a bare library encoder ---- */

struct Vp8Frame
{
    // Stays empty when the encoder fails. packetize() then yields no packets, and a decode call
    // with no packets is a flush.
    std::vector<pj_uint8_t> data;
    bool key = false;
    pj_uint16_t hash = 0;
};

// One encoder whose frames form a single stream: each inter frame is predicted from frames encoded
// before it, so the order of encode() calls decides what a decoder must have seen. It holds raw
// library objects that its destructor frees, so an instance must not be copied.
class Vp8Source
{
  public:
    Vp8Source(unsigned w, unsigned h) : w_(w), h_(h)
    {
        vpx_codec_enc_cfg_t cfg;
        vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
        cfg.g_w = w;
        cfg.g_h = h;
        cfg.rc_target_bitrate = 1500;
        // No lookahead, so the packet of a picture comes out of the same encode() call. With a lag
        // the first calls would return empty frames and later ones the data of earlier pictures.
        cfg.g_lag_in_frames = 0;
        cfg.rc_end_usage = VPX_CBR;
        // Stops the encoder from placing key frames by itself. Only the first frame and those
        // asked for with VPX_EFLAG_FORCE_KF are key frames, and tests rely on it, for example by
        // asserting f.key == (t == 0).
        cfg.kf_mode = VPX_KF_DISABLED;
        ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp8_cx(), &cfg, 0) == VPX_CODEC_OK;
        if (ok_)
            vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, -6);
        vpx_img_alloc(&img_, VPX_IMG_FMT_I420, w, h, 16);
    }
    ~Vp8Source()
    {
        if (ok_)
            vpx_codec_destroy(&ctx_);
        // Outside the ok_ check because the constructor allocates the picture even when the
        // encoder could not be opened.
        vpx_img_free(&img_);
    }
    bool ok() const { return ok_; }

    /* Frame t of the moving pattern; an empty frame on failure. */
    Vp8Frame encode(int t, vpx_enc_frame_flags_t flags = 0)
    {
        Vp8Frame f;
        fill(t);
        // t serves as the pattern index and as the timestamp, with a duration of 1.
        // VPX_EFLAG_CALC_HASH is added to the caller's flags because the hash arrives as a packet
        // of its own, collected in the loop below; without it f.hash would stay 0.
        if (vpx_codec_encode(&ctx_, &img_, t, 1, flags | VPX_EFLAG_CALC_HASH, VPX_DL_REALTIME) !=
            VPX_CODEC_OK)
            return f;
        vpx_codec_iter_t it = nullptr;
        while (const vpx_codec_cx_pkt_t *pkt = vpx_codec_get_cx_data(&ctx_, &it)) {
            if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) {
                // The buffer belongs to the encoder and is good only until its next call, so the
                // bytes are copied. That lets tests encode several frames first and decode them
                // later, or more than once.
                const pj_uint8_t *b = (const pj_uint8_t *)pkt->data.frame.buf;
                f.data.assign(b, b + pkt->data.frame.sz);
                f.key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
            } else if (pkt->kind == VPX_CODEC_FRAME_HASH_PKT) {
                f.hash = pkt->data.frame_hash;
            }
        }
        return f;
    }

  private:
    /* The shared pattern at odd sizes too: the formula per pixel. */
    void fill(int t)
    {
        // A pixel depends on x, y and t but not on the picture size. That is why a 641 x 481
        // source can be compared with a 640 x 480 moving_pattern; the formula here has to stay
        // equal to that helper's.
        for (unsigned y = 0; y < h_; ++y)
            for (unsigned x = 0; x < w_; ++x) {
                // The mask wraps the gradient at 256: x 10, y 20, t 3 gives 30 + 40 + 15 = 85,
                // while x 100 with the same y and t gives 355, stored as 99.
                int v = (int)((x * 3 + y * 2 + t * 5) & 0xff);
                // One 24 x 24 block is inverted and moves with t. At t 3 it covers x 72 to 95 and
                // y 72 to 95; at t 8 the row wraps, giving x 192 to 215 and y 24 to 47. In small
                // pictures it can lie outside the frame.
                if (x / 24 == (unsigned)(t % 13) && y / 24 == (unsigned)(t % 7))
                    v = 255 - v;
                // Rows are addressed by stride, not width, because the picture is allocated with a
                // 16-byte alignment and a row can be longer than w_.
                img_.planes[0][y * img_.stride[0] + x] = (unsigned char)v;
            }
        // Chroma sizes round up, so 481 luma rows need 241 chroma rows. Values stay between 112
        // and 143, and the factor p makes the two planes differ, so that swapped planes do not
        // look alike.
        for (int p = 1; p < 3; ++p)
            for (unsigned y = 0; y < (h_ + 1) / 2; ++y)
                for (unsigned x = 0; x < (w_ + 1) / 2; ++x)
                    img_.planes[p][y * img_.stride[p] + x] =
                        (unsigned char)(128 + ((x + y * p + t) & 31) - 16);
    }

    unsigned w_, h_;
    vpx_codec_ctx_t ctx_;
    vpx_image_t img_;
    bool ok_ = false;
};

/* The 1-byte descriptor: S on the first packet, N on every non-key one. */
std::vector<std::vector<pj_uint8_t>> packetize(const Vp8Frame &f, size_t mtu = 1200)
{
    std::vector<std::vector<pj_uint8_t>> out;
    // Each packet spends one byte on the descriptor, so the offset moves by mtu - 1. A 2500-byte
    // frame at 1200 becomes payloads of 1199, 1199 and 102 bytes, with descriptors 0x10, 0x00,
    // 0x00 for a key frame and 0x30, 0x20, 0x20 otherwise. mtu must be at least 2, or the loop
    // makes no progress.
    for (size_t off = 0; off < f.data.size(); off += mtu - 1) {
        const size_t n = std::min(mtu - 1, f.data.size() - off);
        std::vector<pj_uint8_t> p;
        p.push_back((pj_uint8_t)((off == 0 ? 0x10 : 0) | (f.key ? 0 : 0x20)));
        p.insert(p.end(), f.data.begin() + (long)off, f.data.begin() + (long)(off + n));
        out.push_back(p);
    }
    return out;
}

/* What the stream would add to a frame's packets. */
struct Marks
{
    // Tests fill this struct with designated initializers, which have to follow the order of
    // declaration, so keep that order when adding a field. An index of -1 means the mark is
    // absent, because 0 is a valid index.
    bool hash = true;           /* carry the sender's hash */
    int hash_delta = 0;         /* ... off by this much */
    int ltr_mark = -1;          /* mark the frame as LTR of this index */
    int ltrp_from = -1;         /* an LTRP from the LTR of this index */
    pj_uint32_t extra_bits = 0; /* more bit_info */
    int ext_tag = -1;           /* golden index on every packet */
    // RTP sequence number of the frame's first packet; later packets count up from it. It is also
    // the identity a stored LTR gets: a key frame sent with seq 500 gives an LTR with rtp_id 500.
    pj_uint16_t seq = 100;
};

/* Events the codec posts, in order. */
struct EventLog
{
    // Guards types, which the event thread appends to while the test thread waits and counts.
    std::mutex m;
    std::condition_variable cv;
    std::vector<pjmedia_event_type> types;

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        EventLog *log = (EventLog *)user;
        std::lock_guard<std::mutex> g(log->m);
        log->types.push_back(ev->type);
        log->cv.notify_all();
        return PJ_SUCCESS;
    }
    /* Waits until type shows up (the event thread delivers in order). */
    bool wait_for(pjmedia_event_type type)
    {
        // The predicate searches the whole log, so an event that arrived before the call satisfies
        // it at once. After ten seconds it returns false, which lets the caller's assertion fail
        // instead of hanging the run.
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] {
            return std::find(types.begin(), types.end(), type) != types.end();
        });
    }
    // Gives a dependable number only after drain_events(); before that, posted events may still be
    // on their way.
    int count(pjmedia_event_type type)
    {
        std::lock_guard<std::mutex> g(m);
        return (int)std::count(types.begin(), types.end(), type);
    }
};

/* A decoder instance built by hand around ko_vpx_decoder_open. */
class KoVpxDecode : public ko_test::EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_vpx_hash_install(PJ_TRUE), PJ_SUCCESS);
        g_hooks = LibHooks();
        // A manager is created only if the process has none. fmt_mgr_ stays null otherwise, and
        // TearDown then leaves the existing one alone. The event manager below follows the same
        // rule through own_mgr_.
        if (!pjmedia_video_format_mgr_instance()) {
            ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 64, 0, &fmt_mgr_),
                      PJ_SUCCESS);
        }
        mgr_ = pjmedia_event_mgr_instance();
        if (!mgr_) {
            ASSERT_EQ(pjmedia_event_mgr_create(pool("evmgr"), 0, &own_mgr_), PJ_SUCCESS);
            mgr_ = own_mgr_;
        }
        // A null publisher subscribes to events from all publishers. Both are needed here: the
        // codec's own events and the marker that drain_events() publishes under the fixture's
        // address.
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &EventLog::on_event, &events_, nullptr),
                  PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Unsubscribing comes first, so no further event reaches events_ during the teardown.
        // close() follows while the managers still exist, and it picks up the instance of a test
        // that did not close its own.
        pjmedia_event_unsubscribe(mgr_, &EventLog::on_event, &events_, nullptr);
        close();
        if (own_mgr_)
            pjmedia_event_mgr_destroy(own_mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        ko_vpx_hash_install(PJ_FALSE);
        EngineTest::TearDown();
    }

    /* The parameter open sees; cases change it before open(). */
    ko_vpx_codec *make(unsigned w = 352, unsigned h = 288)
    {
        pj_pool_t *p = pool("vpxdec", 4000, 64000);
        // Zeroed memory means that options not set below are off: no LTR pool, no size checks, no
        // standard-format rules. make() overwrites vpx_ without freeing the earlier instance, so a
        // test that loops must call close() before the next make().
        vpx_ = PJ_POOL_ZALLOC_T(p, ko_vpx_codec);
        vpx_->pool = vpx_->buf_pool = p;
        vpx_->name = "VP8";
        vpx_->dir = PJMEDIA_DIR_DECODING;
        vpx_->pf = &cp_.factory;
        vpx_->lib = &kLib;
        vpx_->clock = test_clock;
        codec_.codec_data = vpx_;
        vpx_->codec = &codec_;
        pj_lock_create_simple_mutex(p, "vpx-encode-lock", &vpx_->enc_lock);
        pj_lock_create_simple_mutex(p, "vpx-decode-lock", &vpx_->dec_lock);
        pjmedia_format_init_video(&vpx_->param.dec_fmt, PJMEDIA_FORMAT_I420, w, h, 30, 1);
        vpx_->param.dir = PJMEDIA_DIR_DECODING;
        vid_decoder_params_t &dp = vpx_->param.decoder_param;
        // These limits size the first output buffer: 1280 x 720 in I420 takes 1280 * 720 * 3 / 2 =
        // 1382400 bytes, the value FirstOutputBufferHeldToTheCap expects.
        dp.vpx_max_width = 1280;
        dp.vpx_max_height = 720;
        dp.ltr_pool_hold_list_max_frames = 4;
        vpx_->param.common_param.ltr_frame_max_width = 1280;
        return vpx_;
    }
    void open()
    {
        // A failed assertion leaves only this helper, not the calling test, and opened then stays
        // false. The flag is set by hand because the decoder's open is called directly here;
        // ko_vpx_decode answers PJ_EUNKNOWN without it.
        ASSERT_EQ(ko_vpx_decoder_open(vpx_), PJ_SUCCESS);
        vpx_->opened = PJ_TRUE;
    }
    void close()
    {
        if (!vpx_)
            return;
        // Each part is released only if it was made, so this also serves an instance that was
        // never opened and the hand-built encoder of KoVpxRefOps. The locks go last, and the null
        // pointer at the end makes a second call do nothing.
        if (vpx_->dec_inited)
            vpx_codec_destroy(&vpx_->dec);
        if (vpx_->dec_ltr)
            ko_ltr_frame_pool_destroy(vpx_->dec_ltr);
        if (vpx_->enc_ltr)
            ko_ltr_frame_pool_destroy(vpx_->enc_ltr);
        if (vpx_->esc)
            pjmedia_vid_encode_session_controller_deregister(PJMEDIA_DIR_ENCODING_DECODING,
                                                             vpx_, &vpx_->esc);
        pj_lock_destroy(vpx_->enc_lock);
        pj_lock_destroy(vpx_->dec_lock);
        vpx_ = nullptr;
    }

    /* Decodes f as the stream hands it over: the packets through
     * get_frame_info, the marks on them. */
    pj_status_t decode(const Vp8Frame &f, const Marks &m = Marks())
    {
        // Kept in members because the frames in pkts_ point into these bytes and must stay valid
        // for the whole decode call. A frame whose encoding failed has no packets and would be
        // taken as a flush, which reports success.
        wire_ = packetize(f);
        pkts_.assign(wire_.size(), pjmedia_frame());
        for (size_t i = 0; i < wire_.size(); ++i) {
            pjmedia_vid_frame_info info;
            EXPECT_EQ(ko_vpx_get_frame_info(&codec_, 102, wire_[i].data(), wire_[i].size(),
                                            &info),
                      PJ_SUCCESS);
            pjmedia_frame &p = pkts_[i];
            p.type = PJMEDIA_FRAME_TYPE_VIDEO;
            p.buf = wire_[i].data();
            p.size = wire_[i].size();
            p.payload_offset = info.desc_len;
            p.timestamp.u64 = 3000;
            p.rtp_seq = (pj_uint16_t)(m.seq + i);
            // get_frame_info can report a key frame for later packets too, because N is clear on
            // all packets of one. The i == 0 test keeps the flag on the first packet only.
            p.bit_info = (info.key_frame && i == 0 ? PJMEDIA_VID_FRM_KEYFRAME : 0) | m.extra_bits;
            p.has_frame_hash = m.hash;
            // The sum is cut back to 16 bits, so a hash of 0xffff with a delta of 1 becomes 0 and
            // is still a wrong hash.
            p.frame_hash = (pj_uint16_t)(f.hash + m.hash_delta);
            p.has_ext_tag = m.ext_tag >= 0;
            p.ext_tag = (pj_uint8_t)(m.ext_tag >= 0 ? m.ext_tag : 0);
            p.ltr_marked = m.ltr_mark >= 0;
            p.ltr_index = (pj_uint8_t)(m.ltr_mark >= 0 ? m.ltr_mark : 0);
            p.is_ltrp = m.ltrp_from >= 0;
            p.ltrp_ref_index = (pj_uint8_t)(m.ltrp_from >= 0 ? m.ltrp_from : 0);
        }
        // Cleared before each call so that a picture left from the previous frame cannot satisfy a
        // check on out_; tests of refused frames expect size 0.
        out_ = pjmedia_frame();
        return ko_vpx_decode(&codec_, pkts_.size(), pkts_.data(), 0, &out_);
    }

    /* A posted marker: every event posted before it has arrived once it
     * does. */
    void drain_events()
    {
        pjmedia_event ev;
        // The type serves purely as a marker. The log must not hold one from an earlier drain, or
        // the wait ends before the newer events arrive; a test that drains more than once clears
        // types in between.
        pjmedia_event_init(&ev, PJMEDIA_EVENT_VIDE, nullptr, this);
        ASSERT_EQ(pjmedia_event_publish(mgr_, this, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        ASSERT_TRUE(events_.wait_for(PJMEDIA_EVENT_VIDE));
    }

    ko_vpx_codec *vpx_ = nullptr;
    // The public face of the instance: make() links it to vpx_ through codec_data, and the codec
    // functions under test receive this object.
    pjmedia_vid_codec codec_ = {};
    pjmedia_event_mgr *mgr_ = nullptr;
    pjmedia_event_mgr *own_mgr_ = nullptr;
    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    EventLog events_;
    std::vector<std::vector<pj_uint8_t>> wire_;
    std::vector<pjmedia_frame> pkts_;
    pjmedia_frame out_ = {};
};

/* ---- get_frame_info ---- */

struct InfoCase
{
    const char *name;
    std::vector<pj_uint8_t> bytes;
    bool tk_fix, rfc_key;
    // For a result other than PJ_SUCCESS the test looks at nothing further, so the fields after it
    // are just filled with zeros in such rows.
    pj_status_t status;
    pj_bool_t key;
    pj_uint32_t flags;
    pj_uint8_t tid, tl0;
    pj_uint16_t pic_id;
    pj_uint64_t desc_len;
};

TEST_F(KoVpxDecode, FrameInfoTable)
{
    const pj_uint32_t S = PJMEDIA_VID_FRM_INFO_START_OF_PARTITION,
                      T = PJMEDIA_VID_FRM_INFO_HAS_TID, Y = PJMEDIA_VID_FRM_INFO_LAYER_SYNC,
                      L = PJMEDIA_VID_FRM_INFO_HAS_TL0PICIDX;
    // The layers row, read byte by byte: 0xb0 sets X, N and S; 0xe0 announces picture id,
    // TL0PICIDX and TID; 0x81 0x23 is a 15-bit id of 0x123, its top bit being M; 0x07 is TL0PICIDX
    // 7; 0x60 holds TID 1 in its top two bits and Y below them. That makes 6 descriptor bytes
    // before the payload.
    const InfoCase cases[] = {
        /* Key frames, the old way: N alone decides. */
        {"n_clear_key", {0x10, 0x9d}, false, false, PJ_SUCCESS, 1, S, 0, 0, 0, 1},
        {"n_set_inter", {0x30, 0x00}, false, false, PJ_SUCCESS, 0, S, 0, 0, 0, 1},
        /* The standard way: the first payload byte's lowest bit, read only
         * at the start of partition 0. */
        {"std_key", {0x10, 0x00}, false, true, PJ_SUCCESS, 1, S, 0, 0, 0, 1},
        {"std_inter_n_clear", {0x10, 0x01}, false, true, PJ_SUCCESS, 0, S, 0, 0, 0, 1},
        {"std_partition_1", {0x11, 0x00}, false, true, PJ_SUCCESS, 0, S, 0, 0, 0, 1},
        {"std_no_start", {0x00, 0x00}, false, true, PJ_SUCCESS, 0, 0, 0, 0, 0, 1},
        /* Picture ids: M makes it 15 bits and one byte longer. */
        {"pic_id_7", {0x90, 0x80, 0x05, 0x9d}, false, false, PJ_SUCCESS, 1, S, 0, 0, 5, 3},
        {"pic_id_15", {0x90, 0x80, 0x81, 0x23, 0x9d}, false, false, PJ_SUCCESS, 1, S, 0, 0,
         0x123, 4},
        /* The 5-byte form with temporal layers: TID 1, Y set. */
        {"layers", {0xb0, 0xe0, 0x81, 0x23, 0x07, 0x60, 0x00}, false, false, PJ_SUCCESS, 0,
         S | T | L | Y, 1, 7, 0x123, 6},
        /* K without T: the fix reads the TID/Y/KEYIDX byte, the old form
         * takes it for payload. */
        {"k_only_fixed", {0x90, 0x10, 0x20, 0x00}, true, false, PJ_SUCCESS, 1, S | Y, 0, 0, 0,
         3},
        {"k_only_old", {0x90, 0x10, 0x20, 0x00}, false, false, PJ_SUCCESS, 1, S, 0, 0, 0, 2},
        {"k_only_fixed_std_key", {0x90, 0x10, 0x20, 0x00}, true, true, PJ_SUCCESS, 1, S | Y, 0,
         0, 0, 3},
        /* Short packets: the reader's error, never a read past len. */
        {"empty", {}, false, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"no_ext_byte", {0x90}, false, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"no_pic_id_low", {0x90, 0x80, 0x81}, false, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"no_tl0", {0x90, 0x40}, false, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"no_tid_byte", {0x90, 0x20}, false, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"no_k_byte_fixed", {0x90, 0x10}, true, false, PJ_EEOF, 0, 0, 0, 0, 0, 0},
        {"std_no_payload", {0x10}, false, true, PJ_EEOF, 0, 0, 0, 0, 0, 0},
    };
    make();
    for (const InfoCase &c : cases) {
        // The options are changed on the same instance between rows, and the instance is never
        // opened. The table thus also depends on get_frame_info reading them on each call and
        // needing no open decoder.
        vpx_->param.decoder_param.vpx_payload_descriptor_t_k_fix = c.tk_fix;
        vpx_->param.decoder_param.vpx_rfc_keyframe = c.rfc_key;
        /* The bytes in a buffer of their own size, so ASan sees any
         * over-read. */
        std::vector<pj_uint8_t> exact(c.bytes);
        pjmedia_vid_frame_info info;
        // Fills the result with a pattern that is not zero, so a field the call forgets to write
        // shows up as a wrong value instead of passing as 0.
        memset(&info, 0xcc, sizeof(info));
        pj_status_t st = ko_vpx_get_frame_info(&codec_, 102, exact.empty() ? nullptr : exact.data(),
                                               exact.size(), &info);
        EXPECT_EQ(st, c.status) << c.name;
        if (st != PJ_SUCCESS)
            continue;
        EXPECT_EQ(info.key_frame, c.key) << c.name;
        EXPECT_EQ(info.flags, c.flags) << c.name;
        EXPECT_EQ(info.tid, c.tid) << c.name;
        EXPECT_EQ(info.tl0picidx, c.tl0) << c.name;
        EXPECT_EQ(info.picture_id, c.pic_id) << c.name;
        EXPECT_EQ(info.desc_len, c.desc_len) << c.name;
    }
    /* The call's standard-format switch stands for both options. */
    vpx_->param.decoder_param.vpx_payload_descriptor_t_k_fix = 0;
    vpx_->param.decoder_param.vpx_rfc_keyframe = 0;
    vpx_->param.standard_formats = 1;
    // Chosen so that both options show. Under the old rules the descriptor would be 2 bytes long
    // and the clear N bit would mean a key frame; with both on, it is 3 bytes and the payload byte
    // 0x01 says inter frame.
    const pj_uint8_t k_only[] = {0x90, 0x10, 0x20, 0x01};
    pjmedia_vid_frame_info info;
    ASSERT_EQ(ko_vpx_get_frame_info(&codec_, 104, k_only, sizeof(k_only), &info), PJ_SUCCESS);
    EXPECT_EQ(info.desc_len, 3u);
    EXPECT_FALSE(info.key_frame) << "payload bit 0 set";

    // Payload type 96 is refused, although 102 and 104 with the same bytes are accepted.
    EXPECT_EQ(ko_vpx_get_frame_info(&codec_, 96, k_only, sizeof(k_only), &info), PJ_EINVAL);
    EXPECT_EQ(ko_vpx_get_frame_info(nullptr, 102, k_only, sizeof(k_only), &info), PJ_EINVAL);
    pjmedia_vid_codec bare = {};
    EXPECT_EQ(ko_vpx_get_frame_info(&bare, 102, k_only, sizeof(k_only), &info), PJ_EINVAL);
}

/* ---- decoding ---- */

TEST_F(KoVpxDecode, ArgumentsClosedAndFlush)
{
    make();
    open();
    pjmedia_frame out = {};
    pjmedia_frame one = {};
    EXPECT_EQ(ko_vpx_decode(nullptr, 1, &one, 0, &out), PJ_EINVAL);
    EXPECT_EQ(ko_vpx_decode(&codec_, 1, nullptr, 0, &out), PJ_EINVAL);
    EXPECT_EQ(ko_vpx_decode(&codec_, 1, &one, 0, nullptr), PJ_EINVAL);
    /* A flush has no packets: a null array is fine. */
    EXPECT_EQ(ko_vpx_decode(&codec_, 0, nullptr, 0, &out), PJ_SUCCESS);
    EXPECT_EQ(ko_vpx_decode(&codec_, 0, &one, 0, &out), PJ_SUCCESS);
    /* Packets without payload. */
    one.size = 1;
    // The offset equals the size, so the packet consists of its descriptor alone. Decoding
    // succeeds with an empty output and without a library call.
    one.payload_offset = 1;
    pj_uint8_t b = 0;
    one.buf = &b;
    EXPECT_EQ(ko_vpx_decode(&codec_, 1, &one, 0, &out), PJ_SUCCESS);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(g_hooks.decode_calls, 2) << "only the flushes reach the library";

    // The direction is put back before opened is cleared, so each of the two refusals has a single
    // cause and its own status: PJ_EINVAL for the wrong direction, PJ_EUNKNOWN for a closed codec.
    vpx_->dir = PJMEDIA_DIR_ENCODING;
    EXPECT_EQ(ko_vpx_decode(&codec_, 0, nullptr, 0, &out), PJ_EINVAL);
    vpx_->dir = PJMEDIA_DIR_DECODING;
    vpx_->opened = PJ_FALSE;
    EXPECT_EQ(ko_vpx_decode(&codec_, 0, nullptr, 0, &out), PJ_EUNKNOWN);
}

/* An odd picture comes out at the even size below it, its pixels those of
 * the source, with one FMCH for the new size. */
TEST_F(KoVpxDecode, OddSizeDeliveredEvenWithFormatChange)
{
    Vp8Source src(641, 481);
    ASSERT_TRUE(src.ok());
    // Opened at a size other than the stream's, so the first picture has to announce a change. The
    // three pictures after it have the same size and must add no further event.
    make(352, 288);
    open();
    for (int t = 0; t < 4; ++t) {
        Vp8Frame f = src.encode(t);
        ASSERT_EQ(f.key, t == 0);
        ASSERT_EQ(decode(f), PJ_SUCCESS) << "frame " << t;
        ASSERT_EQ(out_.type, PJMEDIA_FRAME_TYPE_VIDEO);
        EXPECT_EQ(out_.width, 640);
        EXPECT_EQ(out_.height, 480);
        EXPECT_EQ(out_.fmt_id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
        EXPECT_EQ(out_.timestamp.u64, 3000u);
        ASSERT_EQ(out_.size, ko_test::I420::frame_bytes(640, 480));
        // The pattern is generated at the delivered size, because cutting the last column and row
        // off the source leaves the other pixels unchanged. VP8 is lossy, so the comparison is a
        // PSNR above 30 dB and not an exact match.
        ko_test::I420 want = ko_test::moving_pattern(640, 480, t);
        EXPECT_GT(ko_test::psnr(want.bytes.data(), (const uint8_t *)out_.buf, out_.size), 30.0)
            << "frame " << t;
    }
    EXPECT_EQ(vpx_->param.dec_fmt.det.vid.size.w, 640u);
    EXPECT_EQ(vpx_->param.dec_fmt.det.vid.size.h, 480u);
    drain_events();
    EXPECT_EQ(events_.count(PJMEDIA_EVENT_FMT_CHANGED), 1);
    EXPECT_EQ(events_.count(PJMEDIA_EVENT_VIDEO_REFS_REFRESHED), 1) << "the key frame only";
}

TEST_F(KoVpxDecode, FormatChangeEventUnlessTurnedOff)
{
    const struct
    {
        pj_uint32_t off;
        unsigned open_w, open_h;
        int want;
    } cases[] = {{0, 352, 288, 1}, {1, 352, 288, 0}, {0, 320, 240, 0}};
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    // One key frame serves all three cases, since it needs no earlier frame and each case starts a
    // new decoder. The third case opens at the stream's own size and so expects no event.
    const Vp8Frame key = src.encode(0);
    for (const auto &c : cases) {
        make(c.open_w, c.open_h);
        vpx_->param.no_fmt_changed_event = c.off;
        open();
        // Drops the events and the marker of the previous case. With the old marker still in the
        // log, drain_events() would return at once and the counts would mix two cases.
        events_.types.clear();
        ASSERT_EQ(decode(key), PJ_SUCCESS);
        drain_events();
        EXPECT_EQ(events_.count(PJMEDIA_EVENT_FMT_CHANGED), c.want) << "case " << &c - cases;
        close();
    }
}

/* The decoder never allocates for a picture above 1280 in a dimension: a
 * key frame announcing one is refused before the library sees it. */
TEST_F(KoVpxDecode, OversizedKeyFrameRefusedBeforeTheLibrary)
{
    make();
    open();
    Vp8Source big(1290, 720);
    ASSERT_TRUE(big.ok());
    const Vp8Frame f = big.encode(0);
    ASSERT_TRUE(f.key);
    EXPECT_EQ(decode(f), PJ_ENOTSUP);
    EXPECT_EQ(g_hooks.decode_calls, 0);
    EXPECT_EQ(out_.size, 0u);
    EXPECT_TRUE(log_.contains("Decoded video size too big, max resolution is 1280 x 1280"));

    /* A bare header announcing 16383 x 16383, and a tall one. */
    const struct
    {
        // Besides the extreme size, one header is too tall by a single row and one too wide by a
        // single column, so each dimension is checked on its own.
        unsigned w, h;
    } headers[] = {{16383, 16383}, {720, 1281}, {1281, 16}};
    for (const auto &h : headers) {
        Vp8Frame hdr;
        hdr.key = true;
        // A bare VP8 key-frame header: a 3-byte tag whose lowest bit is 0 for a key frame, the
        // start code 9d 01 2a, then width and height with the low byte first. 1281 is 0x0501 and
        // goes out as 01 05; 16383 is 0x3fff, the largest value the 14-bit fields hold.
        hdr.data = {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, (pj_uint8_t)(h.w & 0xff),
                    (pj_uint8_t)(h.w >> 8), (pj_uint8_t)(h.h & 0xff), (pj_uint8_t)(h.h >> 8),
                    0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(decode(hdr, Marks{.hash = false}), PJ_ENOTSUP) << h.w << " x " << h.h;
    }
    EXPECT_EQ(g_hooks.decode_calls, 0);

    /* 1280 x 720 is the largest that passes. */
    Vp8Source hd(1280, 720);
    ASSERT_TRUE(hd.ok());
    EXPECT_EQ(decode(hd.encode(0)), PJ_SUCCESS);
    EXPECT_EQ(out_.width, 1280);
}

/* The picture check itself, for a picture the library would hand out. */
TEST_F(KoVpxDecode, PictureCheckRefusesTooBigAndTooSmall)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    const Vp8Frame key = src.encode(0);
    // Sixteen bytes are enough only because each listed size is refused before a pixel is copied.
    // A size that passes the check would need planes of its real dimensions.
    std::vector<pj_uint8_t> plane(16, 0);
    const struct
    {
        unsigned w, h;
        // A side of 1 is refused like one that is too long: delivered sizes are rounded down to
        // even, which would leave 0.
        pj_status_t want;
    } cases[] = {{1290, 720, PJ_ENOTSUP}, {720, 1290, PJ_ENOTSUP}, {1, 240, PJ_ENOTSUP},
                 {320, 1, PJ_ENOTSUP}};
    for (const auto &c : cases) {
        make();
        open();
        vpx_image_t img = {};
        img.fmt = VPX_IMG_FMT_I420;
        img.d_w = img.w = c.w;
        img.d_h = img.h = c.h;
        for (int p = 0; p < 3; ++p)
            img.planes[p] = plane.data();
        g_hooks.fake_img = &img;
        g_hooks.fake_given = false;
        EXPECT_EQ(decode(key, Marks{.hash = false}), c.want) << c.w << " x " << c.h;
        EXPECT_EQ(out_.size, 0u);
        // img ends with this pass of the loop, so the hook must let go of its address here.
        g_hooks.fake_img = nullptr;
        close();
    }
}

/* After a corrupt frame only a key frame, or an LTRP when allowed,
 * resumes decoding. */
TEST_F(KoVpxDecode, KeyFrameWaitAfterCorruptFrame)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    std::vector<Vp8Frame> frames;
    for (int t = 0; t < 4; ++t)
        frames.push_back(src.encode(t));
    Vp8Frame corrupt = frames[1];
    // Keeps the first 12 bytes of an inter frame, so the library meets a frame that starts
    // properly and then breaks off. The hash check is turned off when it is decoded, which leaves
    // the decode error as the only cause of the result.
    corrupt.data.resize(12);

    const struct
    {
        pj_int32_t use_ltrp;
        bool ltrp;
        pj_status_t want;
        pj_uint32_t bits;           /* as the encoder flags an LTRP, or not */
    } cases[] = {
        {0, false, PJMEDIA_CODEC_EKEYFRAMENEEDED, 0},
        {0, true, PJMEDIA_CODEC_EKEYFRAMENEEDED, 0},
        {0, true, PJMEDIA_CODEC_EKEYFRAMENEEDED,
         PJMEDIA_VID_FRM_KEYFRAME | PJMEDIA_VID_FRM_LTRP},
        {1, false, PJMEDIA_CODEC_EKEYFRAMENEEDED, 0},
        {1, true, PJ_SUCCESS, 0},
        {1, true, PJ_SUCCESS, PJMEDIA_VID_FRM_KEYFRAME | PJMEDIA_VID_FRM_LTRP},
    };
    for (const auto &c : cases) {
        make();
        vpx_->param.decoder_param.use_ltrp_for_vpx_failure = c.use_ltrp;
        open();
        ASSERT_EQ(decode(frames[0]), PJ_SUCCESS);
        ASSERT_EQ(decode(corrupt, Marks{.hash = false}), PJMEDIA_CODEC_EKEYFRAMENEEDED);
        ASSERT_TRUE(vpx_->need_keyframe);
        // Counts so far include the earlier cases, the good key frame and the corrupt frame.
        // Comparing with this snapshot shows that the refused frame added no library call.
        const int calls = g_hooks.decode_calls;
        // No hash here: frame 2 was coded after frame 1, which this decoder never got intact, so a
        // picture that does come out need not match the sender's.
        Marks m{.hash = false};
        m.extra_bits = c.bits;
        if (c.ltrp)
            m.ltrp_from = 1;  /* no pool: decoded from the decoder's own references */
        EXPECT_EQ(decode(frames[2], m), c.want) << "case " << &c - cases;
        if (c.want == PJMEDIA_CODEC_EKEYFRAMENEEDED) {
            EXPECT_EQ(g_hooks.decode_calls, calls) << "the library never sees it";
            EXPECT_EQ(out_.size, 0u);
            /* A key frame always ends the wait. */
            EXPECT_EQ(decode(src.encode(10, VPX_EFLAG_FORCE_KF)), PJ_SUCCESS);
        }
        EXPECT_FALSE(vpx_->need_keyframe);
        EXPECT_GE(vpx_->dec_stat.errors, 1u);
        close();
    }
}

/* A wrong hash is reported; the decoder waits for nothing. */
TEST_F(KoVpxDecode, HashMismatchWithoutKeyFrameWait)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    make();
    open();
    ASSERT_EQ(decode(src.encode(0)), PJ_SUCCESS);
    // The frame is good and only the number sent with it is off by one. Its picture is withheld,
    // but the decoder's references have moved on, which is why frame 2 matches its own hash
    // afterwards.
    EXPECT_EQ(decode(src.encode(1), Marks{.hash_delta = 1}), PJMEDIA_CODEC_EFRAMEHASH);
    EXPECT_EQ(out_.size, 0u);
    EXPECT_FALSE(vpx_->need_keyframe);
    EXPECT_TRUE(log_.contains("crc mismatch"));
    EXPECT_EQ(decode(src.encode(2)), PJ_SUCCESS) << "the next frame, its hash right";
    EXPECT_EQ(out_.has_frame_hash, 1u);
}

/* The first output buffer comes from the server's maximum size, which
 * may be far beyond what any buffer holds. */
TEST_F(KoVpxDecode, FirstOutputBufferHeldToTheCap)
{
    const struct
    {
        // With both sides at 0xffffffff, width times height is just below 2^64 and the I420 size
        // of one and a half times that no longer fits in 64 bits. The expected cap therefore also
        // covers arithmetic that would wrap around to a small buffer.
        pj_uint32_t w, h;
        pj_size_t want;
    } cases[] = {{1280, 720, 1382400}, {3840, 2160, KO_VPX_BUF_CAP},
                 {0xffffffffu, 0xffffffffu, KO_VPX_BUF_CAP}};
    Vp8Source src(640, 480);
    ASSERT_TRUE(src.ok());
    const Vp8Frame key = src.encode(0);
    for (const auto &c : cases) {
        make();
        vpx_->param.decoder_param.vpx_max_width = c.w;
        vpx_->param.decoder_param.vpx_max_height = c.h;
        open();
        EXPECT_EQ(vpx_->dec_out_size, c.want) << c.w << " x " << c.h;
        ASSERT_NE(vpx_->dec_out, nullptr);
        EXPECT_EQ(decode(key), PJ_SUCCESS);
        // A 640 x 480 picture takes 460800 bytes, less than the smallest first buffer in the
        // table, so decoding must leave the size as it was.
        EXPECT_EQ(vpx_->dec_out_size, c.want) << "no growth for 640 x 480";
        close();
    }
}

/* A golden frame records its index as the decoding reference; when the
 * record cannot be kept the frame is still a decoded frame. */
TEST_F(KoVpxDecode, GoldenReferenceRecordingNeverFailsTheFrame)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    const Vp8Frame key = src.encode(0);
    // Three states of the session controller: none registered, registered without reference
    // tracking, registered with it. Only the last can keep an index; the frame itself must decode
    // in all three.
    enum { kNone, kRefsOff, kRefsOn };
    for (int ctl : {kNone, kRefsOff, kRefsOn}) {
        make();
        open();
        if (ctl != kNone) {
            ASSERT_EQ(pjmedia_vid_encode_session_controller_register(
                          PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_DECODING, vpx_, 30, 10.0f,
                          ctl == kRefsOn, &vpx_->esc, &cp_.factory),
                      PJ_SUCCESS);
        }
        EXPECT_EQ(decode(key, Marks{.extra_bits = PJMEDIA_VID_FRM_GOLDEN, .ext_tag = 7}),
                  PJ_SUCCESS)
            << "controller " << ctl;
        EXPECT_EQ(out_.type, PJMEDIA_FRAME_TYPE_VIDEO);
        EXPECT_GT(out_.size, 0u);
        pj_uint8_t index = 0;
        pj_status_t st = ko_vpx_get_reference_index(&codec_, PJMEDIA_DIR_DECODING, &index);
        if (ctl == kRefsOn) {
            EXPECT_EQ(st, PJ_SUCCESS);
            EXPECT_EQ(index, 7);
        } else {
            EXPECT_NE(st, PJ_SUCCESS);
        }
        // An instance that decodes has no reference for the encoding direction, and asking for one
        // gives PJ_EBUG whatever the controller's state.
        EXPECT_EQ(ko_vpx_get_reference_index(&codec_, PJMEDIA_DIR_ENCODING, &index), PJ_EBUG);
        close();
    }
}

/* Packets whose tags differ record nothing. */
TEST_F(KoVpxDecode, GoldenReferenceNeedsOneTagOnEveryPacket)
{
    Vp8Source src(640, 480);
    ASSERT_TRUE(src.ok());
    make();
    open();
    ASSERT_EQ(pjmedia_vid_encode_session_controller_register(PJMEDIA_FORMAT_VP8,
                                                             PJMEDIA_DIR_DECODING, vpx_, 30,
                                                             10.0f, PJ_TRUE, &vpx_->esc,
                                                             &cp_.factory),
              PJ_SUCCESS);
    // Packets are made by hand here because decode() puts the same tag on each of them. The small
    // mtu of 300 makes sure the key frame spans at least two.
    wire_ = packetize(src.encode(0), 300);
    ASSERT_GE(wire_.size(), 2u);
    pkts_.assign(wire_.size(), pjmedia_frame());
    for (size_t i = 0; i < wire_.size(); ++i) {
        pkts_[i].buf = wire_[i].data();
        pkts_[i].size = wire_[i].size();
        pkts_[i].payload_offset = 1;
        pkts_[i].bit_info = PJMEDIA_VID_FRM_GOLDEN | (i ? 0 : PJMEDIA_VID_FRM_KEYFRAME);
        pkts_[i].has_ext_tag = 1;
        // The second packet carries 4 and the others 3. All of them are flagged golden, so the
        // disagreement of the tags is the only thing that stops the recording.
        pkts_[i].ext_tag = (pj_uint8_t)(i == 1 ? 4 : 3);
    }
    ASSERT_EQ(ko_vpx_decode(&codec_, pkts_.size(), pkts_.data(), 0, &out_), PJ_SUCCESS);
    pj_uint8_t index = 0;
    EXPECT_NE(ko_vpx_get_reference_index(&codec_, PJMEDIA_DIR_DECODING, &index), PJ_SUCCESS);
}

/* ---- LTRs ---- */

/* An LTR stored from a key frame and restored for frame 1 (coded from
 * that key frame) makes frame 1 decode to the sender's hash again, after
 * other frames moved LAST on. */
TEST_F(KoVpxDecode, LtrStoredAndRestored)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    std::vector<Vp8Frame> frames;
    for (int t = 0; t < 4; ++t)
        frames.push_back(src.encode(t, t ? VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF : 0));
    make();
    vpx_->param.common_param.enable_ltr_pool = 1;
    open();
    ASSERT_NE(vpx_->dec_ltr, nullptr);
    // The mark goes on the packets of the key frame, and the LTR takes its identity from the first
    // packet's sequence number, hence rtp_id 500.
    ASSERT_EQ(decode(frames[0], Marks{.ltr_mark = 3, .seq = 500}), PJ_SUCCESS);
    EXPECT_EQ(out_.ltr_marked, 1u);
    EXPECT_EQ(out_.ltr_rtp_id, 500);
    ko_ltr_frame *ltr = nullptr;
    // The pool owns the entry and lends a pointer to it. It is used here only to read what the
    // store recorded, before close() destroys the pool.
    ASSERT_EQ(ko_ltr_frame_pool_find(vpx_->dec_ltr, 3, &ltr), PJ_SUCCESS);
    EXPECT_EQ(ltr->picture.width, 320u) << "the aligned size the copy records";
    EXPECT_EQ(ltr->picture.height, 240u);
    EXPECT_EQ(ltr->rtp_id, 500);
    for (int t = 1; t < 4; ++t)
        ASSERT_EQ(decode(frames[t]), PJ_SUCCESS);
    EXPECT_EQ(decode(frames[1], Marks{.hash = true, .hash_delta = 0, .ltrp_from = 3}),
              PJ_SUCCESS);
    // Exactly one restore has happened. Decoding frame 1 with it has left LAST holding frame 1's
    // own picture, so a further decode without a restore predicts from the wrong picture and the
    // hash tells.
    EXPECT_EQ(g_hooks.set_reference_calls, 1);
    /* Without the restore the same frame decodes to another picture. */
    EXPECT_EQ(decode(frames[1]), PJMEDIA_CODEC_EFRAMEHASH);
}

TEST_F(KoVpxDecode, LtrpFromMissingLtr)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    make();
    vpx_->param.common_param.enable_ltr_pool = 1;
    open();
    ASSERT_EQ(decode(src.encode(0), Marks{.ltr_mark = 3}), PJ_SUCCESS);
    // Only index 3 was stored, so index 5 has nothing to restore from. The frame is given up with
    // ltr_missing set, no reference is touched, and the decoder does not start to wait for a key
    // frame.
    EXPECT_EQ(decode(src.encode(1), Marks{.ltrp_from = 5}), PJMEDIA_CODEC_EFAILEDLTRP);
    EXPECT_EQ(out_.ltr_missing, 1u);
    EXPECT_EQ(g_hooks.set_reference_calls, 0);
    EXPECT_FALSE(vpx_->need_keyframe);
}

/* Without the pool an LTRP (flag 0x800) decodes from the decoder's own
 * references; its failure is an LTRP failure, not a plain decode error. */
TEST_F(KoVpxDecode, LtrpWithoutPool)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    make();
    open();
    ASSERT_EQ(decode(src.encode(0)), PJ_SUCCESS);
    Vp8Frame corrupt = src.encode(1);
    corrupt.data.resize(12);
    EXPECT_EQ(decode(corrupt, Marks{.hash = false, .extra_bits = PJMEDIA_VID_FRM_LTRP}),
              PJMEDIA_CODEC_EFAILEDLTRP);
    EXPECT_EQ(out_.ltr_missing, 0u);
    // The corrupt frame leaves the stream broken, so the source is made to emit a key frame; frame
    // 3 after it is then predicted from a picture this decoder has.
    EXPECT_EQ(decode(src.encode(2, VPX_EFLAG_FORCE_KF)), PJ_SUCCESS);
    EXPECT_EQ(decode(src.encode(3), Marks{.ltr_mark = 5, .extra_bits = PJMEDIA_VID_FRM_LTRP}),
              PJ_SUCCESS);
    EXPECT_EQ(out_.ltr_marked, 0u) << "no pool to store it in";
    EXPECT_EQ(g_hooks.set_reference_calls, 0);
}

/* Only pictures whose bordered copy fits the pool's block are stored: the
 * pool for 640 holds 640 x 480 (and 480 x 640), not a taller or wider
 * picture. */
TEST_F(KoVpxDecode, LtrStoreOnlyWhatFitsTheBlock)
{
    // The area alone does not decide. 656 x 368 has 241408 pixels, fewer than the 307200 of 640 x
    // 480, and is still not stored, while 480 x 640 is. An unstored picture must still decode,
    // only without the ltr_marked flag.
    const struct
    {
        unsigned w, h;
        bool stored;
    } cases[] = {{640, 480, true}, {480, 640, true}, {640, 640, false}, {640, 496, false},
                 {656, 368, false}, {320, 240, true}};
    for (const auto &c : cases) {
        Vp8Source src(c.w, c.h);
        ASSERT_TRUE(src.ok());
        make();
        vpx_->param.common_param.enable_ltr_pool = 1;
        vpx_->param.common_param.ltr_frame_max_width = 640;
        open();
        ASSERT_NE(vpx_->dec_ltr, nullptr);
        ASSERT_EQ(decode(src.encode(0), Marks{.ltr_mark = 2}), PJ_SUCCESS) << c.w << "x" << c.h;
        EXPECT_EQ(out_.ltr_marked != 0, c.stored) << c.w << " x " << c.h;
        ko_ltr_frame *ltr = nullptr;
        EXPECT_EQ(ko_ltr_frame_pool_find(vpx_->dec_ltr, 2, &ltr) == PJ_SUCCESS, c.stored)
            << c.w << " x " << c.h;
        close();
    }
}

/* An LTR whose aligned size differs from the current picture's never
 * reaches the library's set-reference, whatever the allow switch says. */
TEST_F(KoVpxDecode, LtrRestoreSizeTable)
{
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    const Vp8Frame key = src.encode(0);
    const Vp8Frame next = src.encode(1);
    const struct
    {
        const char *name;
        // The sizes are steps of 16 around the decoded 320 x 240, apart from much_wider, and each
        // row changes one dimension only. They run with both switches on and off, 20 decoders in
        // total.
        unsigned w, h;
    } sizes[] = {{"narrower", 304, 240}, {"wider", 336, 240}, {"much_wider", 640, 240},
                 {"taller", 320, 256}, {"shorter", 320, 224}};
    for (pj_int32_t allow : {0, 1})
        for (pj_int32_t size_check : {0, 1})
            for (const auto &s : sizes) {
                make();
                vpx_->param.common_param.enable_ltr_pool = 1;
                vpx_->param.common_param.allow_ltrp_for_size_mismatch = allow;
                vpx_->param.decoder_param.enable_dec_ltrp_size_check = size_check;
                open();
                ASSERT_EQ(decode(key), PJ_SUCCESS);
                /* An LTR as a differently sized stream left it. */
                ko_ltr_frame *ltr = nullptr;
                // Takes an entry without storing a picture, so it has a size but no planes. Should
                // the decoder pass it on, hook_control counts the call and returns an error
                // instead of letting the library read through null pointers.
                ASSERT_EQ(ko_ltr_frame_pool_take(vpx_->dec_ltr, 6, &ltr), PJ_SUCCESS);
                ltr->picture.width = s.w;
                ltr->picture.height = s.h;
                ltr->rtp_id = 9;
                EXPECT_EQ(decode(next, Marks{.ltrp_from = 6}), PJMEDIA_CODEC_EFAILEDLTRP)
                    << s.name << " allow " << allow << " check " << size_check;
                // The LTR was found and merely has the wrong size, so it is not reported as
                // missing, unlike in LtrpFromMissingLtr.
                EXPECT_EQ(out_.ltr_missing, 0u);
                EXPECT_EQ(g_hooks.set_reference_calls, 0) << s.name;
                close();
            }
}

/* ---- reference operations ---- */

class KoVpxRefOps : public KoVpxDecode
{
  protected:
    /* An encoder instance with an LTR pool and one LTR of w x h (aligned). */
    void make_encoder(unsigned enc_w, unsigned enc_h)
    {
        // No library encoder is opened. The reference operations are given just what this helper
        // sets up: the configured size, an LTR pool with a test clock, and a session controller
        // that tracks references.
        make();
        vpx_->dir = PJMEDIA_DIR_ENCODING;
        vpx_->param.dir = PJMEDIA_DIR_ENCODING;
        vpx_->param.common_param.enable_ltr_pool = 1;
        vpx_->enc_cfg.g_w = enc_w;
        vpx_->enc_cfg.g_h = enc_h;
        pj_size_t block = 0;
        ASSERT_EQ(ko_ltr_frame_pool_block_size(1280, &block), PJ_SUCCESS);
        ASSERT_EQ(ko_ltr_frame_pool_create(vpx_->pool, 1, 4, block, PJ_FALSE, &vpx_->enc_ltr),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_ltr_frame_pool_set_clock(vpx_->enc_ltr, &pool_clock, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_encode_session_controller_register(
                      PJMEDIA_FORMAT_VP8, PJMEDIA_DIR_ENCODING, vpx_, 30, 10.0f, PJ_TRUE,
                      &vpx_->esc, &cp_.factory),
                  PJ_SUCCESS);
    }
    void add_ltr(pj_uint8_t index, unsigned w, unsigned h, pj_uint16_t rtp_id)
    {
        // The entry's age counts from this moment on the pool's clock, so g_now_ms has to be set
        // before the call. No picture is stored; the size and rtp_id are all that the checks under
        // test look at.
        ko_ltr_frame *ltr = nullptr;
        ASSERT_EQ(ko_ltr_frame_pool_take(vpx_->enc_ltr, index, &ltr), PJ_SUCCESS);
        ltr->picture.width = w;
        ltr->picture.height = h;
        ltr->rtp_id = rtp_id;
    }
    static void pool_clock(void *, pj_timestamp *now)
    {
        pj_timestamp freq;
        pj_get_timestamp_freq(&freq);
        // Converts milliseconds to ticks of the platform timer. Multiplying first keeps the
        // fraction: at a frequency of 1000000000, 3001 ms becomes 3001000000 ticks.
        now->u64 = g_now_ms * freq.u64 / 1000;
    }
};

TEST_F(KoVpxRefOps, LtrUsableOnlyAtTheCurrentAlignedSize)
{
    const struct
    {
        const char *name;
        unsigned w, h;
        pj_bool_t want;
    } cases[] = {{"equal", 336, 256, 1},      {"narrower", 320, 256, 0},
                 {"wider", 352, 256, 0},      {"taller", 336, 272, 0},
                 {"shorter", 336, 240, 0},    {"much_wider", 640, 256, 0}};
    for (pj_int32_t allow : {0, 1})
        for (const auto &c : cases) {
            // 321 x 241 rounds up to multiples of 16 as 336 x 256, so only the row with that size
            // is usable. The allow switch changes nothing, and a larger LTR is refused like a
            // smaller one.
            make_encoder(321, 241);
            vpx_->param.common_param.allow_ltrp_for_size_mismatch = allow;
            add_ltr(1, c.w, c.h, 77);
            EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 77), c.want)
                << c.name << " allow " << allow;
            close();
        }
}

TEST_F(KoVpxRefOps, LtrUsableIdentityAndAge)
{
    make_encoder(640, 480);
    vpx_->param.encoder_param.max_ltr_validity_ms = 2000;
    g_now_ms = 1000;
    add_ltr(1, 640, 480, 77);
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 77), PJ_TRUE);
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 78), PJ_FALSE) << "another frame's identity";
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 2, 77), PJ_FALSE) << "no such LTR";
    // The LTR was taken at 1000 with a limit of 2000 ms. At 3000 its age equals the limit and it
    // still counts; at 3001 the age is 2001 and it does not.
    g_now_ms = 3000;
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 77), PJ_TRUE) << "exactly the limit";
    g_now_ms = 3001;
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 77), PJ_FALSE);
    vpx_->param.encoder_param.max_ltr_validity_ms = 0;
    EXPECT_EQ(ko_vpx_is_ltr_usable(&codec_, 1, 77), PJ_TRUE) << "no limit";
    EXPECT_EQ(ko_vpx_is_ltr_usable(nullptr, 1, 77), PJ_FALSE);
    g_now_ms = 1000;
}

TEST_F(KoVpxRefOps, PeerRequestTakenOnceAndChecked)
{
    make_encoder(640, 480);
    add_ltr(4, 640, 480, 300);
    // Starts from values the call must overwrite: with no request pending it succeeds and has to
    // clear both has and usable itself.
    pj_bool_t has = 1, usable = 1;
    pj_uint8_t index = 9;
    pj_uint16_t rtp = 9;
    ASSERT_EQ(ko_vpx_get_reference_frame(&codec_, &has, &index, &rtp, &usable), PJ_SUCCESS);
    EXPECT_FALSE(has);
    EXPECT_FALSE(usable);

    const struct
    {
        // Only the first request names an LTR that exists under that identity. The second has the
        // right index but another frame's rtp id, the third an index that was never added. All
        // three are still handed over, with usable telling them apart.
        pj_uint8_t index;
        pj_uint16_t rtp;
        pj_bool_t usable;
    } cases[] = {{4, 300, 1}, {4, 301, 0}, {5, 300, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(ko_vpx_ack_reference_frame(&codec_, PJMEDIA_DIR_DECODING, c.index, c.rtp),
                  PJ_EBUG);
        ASSERT_EQ(ko_vpx_ack_reference_frame(&codec_, PJMEDIA_DIR_ENCODING, c.index, c.rtp),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_vpx_get_reference_frame(&codec_, &has, &index, &rtp, &usable),
                  PJ_SUCCESS);
        EXPECT_TRUE(has);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(rtp, c.rtp);
        EXPECT_EQ(usable, c.usable) << "case " << &c - cases;
        // Reading a request also removes it, so the caller must act on the first answer. A second
        // read succeeds but reports that nothing is there.
        ASSERT_EQ(ko_vpx_get_reference_frame(&codec_, &has, &index, &rtp, &usable),
                  PJ_SUCCESS);
        EXPECT_FALSE(has) << "taken once";
    }
    EXPECT_EQ(ko_vpx_get_reference_frame(&codec_, nullptr, &index, &rtp, &usable), PJ_EINVAL);
}

TEST_F(KoVpxRefOps, HoldLtr)
{
    pj_uint16_t rtp = 0;
    make_encoder(640, 480);
    EXPECT_EQ(ko_vpx_hold_ltr(&codec_, 1, nullptr), PJ_EINVAL);
    add_ltr(1, 640, 480, 55);
    EXPECT_EQ(ko_vpx_hold_ltr(&codec_, 1, &rtp), PJ_SUCCESS);
    EXPECT_EQ(rtp, 55);
    EXPECT_EQ(ko_vpx_hold_ltr(&codec_, 2, &rtp), PJ_ENOTFOUND);
    // The LTR is still in the pool, but with the option off the request is ignored with its own
    // status, PJ_EIGNORED, rather than reported as not found.
    vpx_->param.common_param.enable_ltr_pool = 0;
    EXPECT_EQ(ko_vpx_hold_ltr(&codec_, 1, &rtp), PJ_EIGNORED);
    close();

    /* The decoder's size check: only an LTR it could restore now. */
    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    const Vp8Frame key = src.encode(0);
    const struct
    {
        // The key frame is 320 x 240. PJ_ETOOSMALL is returned for each size that differs from it,
        // larger ones included, so the status does not say which way the sizes differ.
        unsigned w, h;
        pj_status_t want;
    } cases[] = {{320, 240, PJ_SUCCESS}, {336, 240, PJ_ETOOSMALL}, {320, 256, PJ_ETOOSMALL},
                 {304, 240, PJ_ETOOSMALL}};
    for (const auto &c : cases) {
        make();
        vpx_->param.common_param.enable_ltr_pool = 1;
        // With this option a hold request compares the LTR with the decoded picture, which is why
        // a key frame is decoded before the LTR is taken.
        vpx_->param.decoder_param.enable_dec_ltr_size_check = 1;
        open();
        ASSERT_EQ(decode(key), PJ_SUCCESS);
        ko_ltr_frame *ltr = nullptr;
        ASSERT_EQ(ko_ltr_frame_pool_take(vpx_->dec_ltr, 8, &ltr), PJ_SUCCESS);
        ltr->picture.width = c.w;
        ltr->picture.height = c.h;
        ltr->rtp_id = 66;
        EXPECT_EQ(ko_vpx_hold_ltr(&codec_, 8, &rtp), c.want) << c.w << " x " << c.h;
        close();
    }
}


/* ---- seeds of the decoder's fuzz target ---- */

/* Frames of the moving pattern in the fuzz target's input form (see
 * fuzz/vpx_codec_fuzz.cpp): each packet a control byte, the hash, a
 * 16-bit length and the packet. With KO_VPX_SEED_DIR set the seeds are
 * written there (fuzz/corpus/vpx_codec/ holds them); either way every
 * frame in them must decode here as the target hands it over. */
namespace seeds {

struct Frame
{
    Vp8Frame f;
    Marks m;
};

void put16(std::vector<pj_uint8_t> &out, unsigned v)
{
    // Low byte first: 300, which is 0x012c, goes out as 2c 01. Values above 65535 lose their upper
    // bits, so packets must stay shorter than that.
    out.push_back((pj_uint8_t)(v & 0xff));
    out.push_back((pj_uint8_t)(v >> 8));
}

std::vector<pj_uint8_t> build(pj_uint8_t flags, const std::vector<Frame> &frames, size_t mtu)
{
    std::vector<pj_uint8_t> out{flags};
    for (const Frame &fr : frames) {
        const auto wire = packetize(fr.f, mtu);
        for (size_t i = 0; i < wire.size(); ++i) {
            // Bit 0 marks the frame's last packet, bit 1 a key frame, bit 2 a marked LTR, bit 3 an
            // LTRP, and the index sits from bit 4 up. A one-packet key frame marked as LTR 3 gives
            // 0xb7; a one-packet LTRP from LTR 3 gives 0xb9. Indexes above 7 do not fit, and a
            // frame cannot carry both kinds because they share those bits.
            pj_uint8_t ctl = 0x80;
            if (i + 1 == wire.size())
                ctl |= 1;
            if (fr.f.key)
                ctl |= 2;
            if (fr.m.ltr_mark >= 0)
                ctl |= (pj_uint8_t)(4 | (fr.m.ltr_mark << 4));
            if (fr.m.ltrp_from >= 0)
                ctl |= (pj_uint8_t)(8 | (fr.m.ltrp_from << 4));
            out.push_back(ctl);
            put16(out, fr.f.hash);
            put16(out, (unsigned)wire[i].size());
            out.insert(out.end(), wire[i].begin(), wire[i].end());
        }
    }
    return out;
}

} // namespace seeds

TEST_F(KoVpxDecode, FuzzSeedsDecode)
{
    struct Seed
    {
        const char *name;
        unsigned w, h;
        size_t mtu;
        pj_uint8_t flags;
        std::vector<seeds::Frame> frames;
    };
    // The sources below live only inside their blocks, while the frames copied into this list keep
    // their own bytes and can be decoded after the encoders are gone.
    std::vector<Seed> all;
    {
        /* An LTR from the key frame, then frame 1 again as an LTRP from it. */
        Vp8Source src(176, 144);
        ASSERT_TRUE(src.ok());
        Seed s{"ltrp_176x144", 176, 144, 1200, 0, {}};
        for (int t = 0; t < 4; ++t)
            s.frames.push_back(
                {src.encode(t, t ? VP8_EFLAG_NO_UPD_GF | VP8_EFLAG_NO_UPD_ARF : 0),
                 Marks{.ltr_mark = t ? -1 : 3}});
        // The frame is copied into a temporary before push_back can move the vector's storage, so
        // reading an element of the same vector here is sound.
        s.frames.push_back({s.frames[1].f, Marks{.ltrp_from = 3}});
        all.push_back(std::move(s));
    }
    {
        /* A key frame over several packets, inter frames after it. */
        Vp8Source src(320, 240);
        ASSERT_TRUE(src.ok());
        // The mtu of 300 shapes only the bytes that build() writes. decode() packs the same frames
        // with its default of 1200, so the check below covers the frames but not this split.
        Seed s{"multi_packet_320x240", 320, 240, 300, 1, {}};
        for (int t = 0; t < 5; ++t)
            s.frames.push_back({src.encode(t), Marks{}});
        all.push_back(std::move(s));
    }
    {
        /* A size change between two key frames, marked LTRs on both. */
        Vp8Source a(160, 120), b(96, 128);
        ASSERT_TRUE(a.ok() && b.ok());
        Seed s{"size_change", 160, 120, 1200, 0x08, {}};
        s.frames.push_back({a.encode(0), Marks{.ltr_mark = 1}});
        s.frames.push_back({a.encode(1), Marks{}});
        s.frames.push_back({b.encode(0), Marks{.ltr_mark = 2}});
        s.frames.push_back({b.encode(1), Marks{}});
        all.push_back(std::move(s));
    }
    const char *dir = std::getenv("KO_VPX_SEED_DIR");
    for (const Seed &s : all) {
        // A new decoder for each seed, with its frames decoded in order, because the inter frames
        // and the LTRP depend on those before them. Default marks carry the hash, so the pictures
        // are compared with the sender's as well.
        make();
        vpx_->param.common_param.enable_ltr_pool = 1;
        vpx_->param.common_param.ltr_frame_max_width = 640;
        open();
        for (const seeds::Frame &fr : s.frames)
            EXPECT_EQ(decode(fr.f, fr.m), PJ_SUCCESS) << s.name << " frame " << &fr - &s.frames[0];
        close();
        const std::vector<pj_uint8_t> bytes = seeds::build(s.flags, s.frames, s.mtu);
        if (dir) {
            const std::string path = std::string(dir) + "/" + s.name;
            FILE *fp = fopen(path.c_str(), "wb");
            // A directory that cannot be written to fails the test here rather than skipping the
            // seed unnoticed.
            ASSERT_NE(fp, nullptr) << path;
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), fp), bytes.size());
            fclose(fp);
        }
    }
}


/* ---- through the factory's instance ---- */

/* The factory's decoding instance: its open opens the decoder, its table
 * reaches decode and get_frame_info, its close frees what they made. */
class KoVpxDecodeOpened : public ko_test::EngineTest
{
  protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ko_vpx_hash_install(PJ_TRUE), PJ_SUCCESS);
        if (!pjmedia_video_format_mgr_instance()) {
            ASSERT_EQ(pjmedia_video_format_mgr_create(pool("fmt"), 64, 0, &fmt_mgr_),
                      PJ_SUCCESS);
        }
        ASSERT_EQ(pjmedia_vid_codec_mgr_create(pool("mgr"), &mgr_), PJ_SUCCESS);
        // Registers the VPX factory with the manager, so the manager has to exist first. TearDown
        // undoes this in reverse: the codec goes back, then the factory is removed, then the
        // manager is destroyed.
        ASSERT_EQ(pjmedia_codec_vpx_init(mgr_, &cp_.factory), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Set only if the test got as far as allocating. The codec has to be returned while its
        // factory is still registered, so this precedes the deinit.
        if (codec_) {
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, codec_), PJ_SUCCESS);
        }
        EXPECT_EQ(pjmedia_codec_vpx_deinit(), PJ_SUCCESS);
        if (mgr_)
            pjmedia_vid_codec_mgr_destroy(mgr_);
        if (fmt_mgr_)
            pjmedia_video_format_mgr_destroy(fmt_mgr_);
        ko_vpx_hash_install(PJ_FALSE);
        EngineTest::TearDown();
    }

    pjmedia_video_format_mgr *fmt_mgr_ = nullptr;
    pjmedia_vid_codec_mgr *mgr_ = nullptr;
    pjmedia_vid_codec *codec_ = nullptr;
};

TEST_F(KoVpxDecodeOpened, DecodesThroughTheOpTable)
{
    const pjmedia_vid_codec_info *info = nullptr;
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, RTP_PT_VP8, PJMEDIA_DIR_DECODING, 0,
                                                   &info),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, info, &codec_), PJ_SUCCESS);
    pjmedia_vid_codec_param p;
    memset(&p, 0, sizeof(p));
    // Defaults are loaded first and then overridden field by field; doing it the other way round
    // would wipe the values set for this test.
    ASSERT_EQ(pjmedia_vid_codec_mgr_get_default_param(mgr_, info, &p), PJ_SUCCESS);
    p.dir = PJMEDIA_DIR_DECODING;
    p.enc_fmt.det.vid.size = {320, 240};
    p.enc_fmt.det.vid.fps = {30, 1};
    p.dec_fmt.det.vid.size = {320, 240};
    p.no_fmt_changed_event = 1;
    p.common_param.enable_ltr_pool = 1;
    p.common_param.ltr_frame_max_width = 640;
    p.decoder_param.ltr_pool_hold_list_max_frames = 2;
    p.decoder_param.vpx_max_width = 640;
    p.decoder_param.vpx_max_height = 480;
    ASSERT_EQ(pjmedia_vid_codec_init(codec_, pool()), PJ_SUCCESS);
    ASSERT_EQ(codec_->op->open(codec_, &p), PJ_SUCCESS);
    // Kept so that the private state can be examined after the close as well. That works because
    // the instance stays allocated until TearDown returns it to the manager.
    ko_vpx_codec *vpx = (ko_vpx_codec *)codec_->codec_data;
    ASSERT_TRUE(vpx->dec_inited);
    ASSERT_NE(vpx->dec_ltr, nullptr);

    Vp8Source src(320, 240);
    ASSERT_TRUE(src.ok());
    for (int t = 0; t < 4; ++t) {
        const Vp8Frame f = src.encode(t);
        auto wire = packetize(f, 400);
        std::vector<pjmedia_frame> pkts(wire.size(), pjmedia_frame());
        for (size_t i = 0; i < wire.size(); ++i) {
            pjmedia_vid_frame_info fi;
            ASSERT_EQ(codec_->op->get_frame_info(codec_, RTP_PT_VP8, wire[i].data(),
                                                 wire[i].size(), &fi),
                      PJ_SUCCESS);
            pkts[i].buf = wire[i].data();
            pkts[i].size = wire[i].size();
            // Taken from get_frame_info and not assumed, so the two table entries are tested
            // together, as a receiver would use them.
            pkts[i].payload_offset = fi.desc_len;
            pkts[i].bit_info = fi.key_frame && i == 0 ? PJMEDIA_VID_FRM_KEYFRAME : 0;
            pkts[i].has_frame_hash = 1;
            pkts[i].frame_hash = f.hash;
            pkts[i].ltr_marked = t == 0;
            pkts[i].ltr_index = 1;
            // Numbers start at 40 again for each frame. Only frame 0 is marked as an LTR, so the
            // identity that hold_ltr returns below is 40.
            pkts[i].rtp_seq = (pj_uint16_t)(40 + i);
        }
        pjmedia_frame out = {};
        ASSERT_EQ(codec_->op->decode(codec_, pkts.size(), pkts.data(), 0, &out), PJ_SUCCESS)
            << "frame " << t;
        ko_test::I420 want = ko_test::moving_pattern(320, 240, t);
        ASSERT_EQ(out.size, want.bytes.size());
        EXPECT_GT(ko_test::psnr(want.bytes.data(), (const uint8_t *)out.buf, out.size), 30.0);
    }
    pj_uint16_t rtp = 0;
    EXPECT_EQ(codec_->op->hold_ltr(codec_, 1, &rtp), PJ_SUCCESS);
    EXPECT_EQ(rtp, 40);
    EXPECT_EQ(pjmedia_vid_codec_close(codec_), PJ_SUCCESS);
    // The close must clear the pointer as well as free the pool. The decode after it meets a codec
    // that exists but is not open, hence PJ_EUNKNOWN even for a flush.
    EXPECT_EQ(vpx->dec_ltr, nullptr);
    pjmedia_frame out = {};
    EXPECT_EQ(codec_->op->decode(codec_, 0, nullptr, 0, &out), PJ_EUNKNOWN);
}

} // namespace
