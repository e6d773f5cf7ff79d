/* The video stream's send path: the encoder MTU, the FEC count, pacing and
 * the piggyback room as tables; then put_frame on a stream record built by
 * hand around a scripted codec and a transport that keeps every packet, so
 * that each packet's header, extensions, cache slot and FEC companions can
 * be read back. */
#include "ko_test.h"
#include "ko_test_stream.h"
#include "ko_test_video.h"
#include "ko_test_vid_stream.h"
#include "meter_times.h"
#include "vid_stream_int.h"

#include <pjmedia/ko_thread.h>
#include <pjmedia/stream/rtp_ext.h>

#include <pj/string.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

/* ---- Tables of the pure rules ---------------------------------------- */

struct MtuCase
{
    // Becomes the suffix of the generated test name, so googletest needs it unique in the table
    // and limited to letters, digits and underscores.
    const char *name;
    unsigned mtu;
    unsigned ext;
    // Address family as a raw number. The 2 rows expect 28 bytes off for the IP and UDP headers
    // (20 + 8), the 23 rows 48 (40 + 8).
    int af;
    // Bytes the FEC header takes from each packet; 0 when there is no FEC.
    unsigned fec;
    unsigned want;
};

// Each expected value is written as its deductions: path MTU, less 12 for the RTP header, the
// extension, IP and UDP, the FEC header and a fixed 60. The smallest accepted path leaves 101 - 12
// - 28 - 60 = 1 byte. In the last row 120 - 12 - 32 - 48 - 18 - 60 is -50, which must come out as
// 0 and not wrap round in unsigned arithmetic.
const MtuCase kMtuCases[] = {
    /* Outside 101..1,470 the path counts as 1,470. */
    {"mtu_100_is_default", 100, 4, 2, 0, 1470 - 12 - 4 - 28 - 60},
    {"mtu_1471_is_default", 1471, 4, 2, 0, 1470 - 12 - 4 - 28 - 60},
    {"mtu_0_is_default", 0, 0, 2, 0, 1470 - 12 - 28 - 60},
    {"mtu_1470_ipv4", 1470, 8, 2, 0, 1470 - 12 - 8 - 28 - 60},
    {"mtu_101_is_taken", 101, 0, 2, 0, 1},
    {"ipv6_and_fec", 1200, 8, 23, 18, 1200 - 12 - 8 - 48 - 18 - 60},
    {"nothing_left_is_0", 120, 32, 23, 18, 0},
};

class VidStreamEncodeMtu : public ::testing::TestWithParam<MtuCase>
{
};

TEST_P(VidStreamEncodeMtu, DeductsHeadersFromThePathMtu)
{
    const MtuCase &c = GetParam();
    EXPECT_EQ(vid_stream_encode_mtu_of(c.mtu, c.ext, c.af, c.fec), c.want);
}

// The lambda names each instance after its row, so a failure reports the row's name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Table, VidStreamEncodeMtu, ::testing::ValuesIn(kMtuCases),
                         [](const auto &i) { return std::string(i.param.name); });

struct FecCase
{
    const char *name;
    bool key;
    // Key-frame interval. Zero changes the rule itself: a key frame is then judged by the bytes
    // sent in the GOP, like a delta frame.
    int kfi;
    unsigned pkts;
    // FEC packets already made in this GOP. One is enough to stop more for delta frames, however
    // many bytes have gone out.
    unsigned fec_in_gop;
    // Compared with two MTUs, strictly: 2,000 bytes give no FEC packet here and 2,001 give one.
    unsigned bytes_since_key;
    unsigned want;
};

// The byte counts below are written as multiples of this, so the two-MTU limit stays visible in
// the rows.
const unsigned kMtu = 1000;

// With an interval, a key frame of n packets gets n / 4 + 1 FEC packets in integer division, at
// most 8: 27 gives 6 + 1 = 7, 28 gives 7 + 1 = 8, and 40 would give 11 but stops at 8. A delta
// frame gets none when an interval is set, even after 50 MTUs.
const FecCase kFecCases[] = {
    {"key_27_packets", true, 2, 27, 0, 0, 7},
    {"key_28_packets", true, 2, 28, 0, 0, 8},
    {"key_40_packets", true, 2, 40, 0, 0, 8},
    {"key_1_packet", true, 2, 1, 0, 0, 1},
    /* Without a key-frame interval a key frame is just a GOP's start. */
    {"key_kfi_0_small", true, 0, 27, 0, 2 * kMtu, 0},
    {"key_kfi_0_past_two_mtus", true, 0, 27, 0, 2 * kMtu + 1, 1},
    {"delta_kfi_0_at_two_mtus", false, 0, 3, 0, 2 * kMtu, 0},
    {"delta_kfi_0_past_two_mtus", false, 0, 3, 0, 2 * kMtu + 1, 1},
    {"delta_gop_already_protected", false, 0, 3, 1, 50 * kMtu, 0},
    {"delta_with_kfi", false, 2, 3, 0, 50 * kMtu, 0},
};

class VidStreamFecCount : public ::testing::TestWithParam<FecCase>
{
};

TEST_P(VidStreamFecCount, FollowsFrameKindAndGop)
{
    const FecCase &c = GetParam();
    EXPECT_EQ(vid_stream_fec_count_of(c.key, c.kfi, c.pkts, c.fec_in_gop, c.bytes_since_key,
                                      kMtu),
              c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, VidStreamFecCount, ::testing::ValuesIn(kFecCases),
                         [](const auto &i) { return std::string(i.param.name); });

struct PacingCase
{
    const char *name;
    // Bytes sent so far, set against what the rate would have allowed in the elapsed time.
    pj_uint64_t bytes;
    pj_uint32_t rate_bps;
    // Time already used. Once it reaches the frame time, 33 ms in this test, the wait is 0
    // whatever the rate.
    pj_uint64_t elapsed_ms;
    unsigned want_ms;
};

// The wait is the time the bytes need at the rate, less the elapsed time, cut to a 10 ms step and
// to what is left of the frame time. 1,250 bytes are 10,000 bits, 10 ms at 1 Mbit/s, so after 4 ms
// 6 remain. At 1 bit/s and 30 ms the step is cut to 33 - 30 = 3.
const PacingCase kPacingCases[] = {
    {"rate_0_is_no_pacing", 5000, 0, 0, 0},
    /* 1,000 bytes at 1 bit/s would be 8,000 s under "vid-encode". */
    {"tiny_rate_waits_one_step", 1000, 1, 0, 10},
    {"tiny_rate_stops_at_frame_time", 1000, 1, 33, 0},
    {"tiny_rate_last_step_is_short", 1000, 1, 30, 3},
    {"ahead_of_rate_waits", 1250, 1000000, 4, 6},
    {"on_time_does_not_wait", 1250, 1000000, 10, 0},
};

TEST(VidStreamPacing, WaitIsBoundedByStepAndFrameTime)
{
    for (const PacingCase &c : kPacingCases) {
        SCOPED_TRACE(c.name);
        // The last argument is the frame time in ms, the bound that the tiny_rate rows run into.
        EXPECT_EQ(vid_stream_pacing_wait_ms(c.bytes, c.rate_bps, c.elapsed_ms, 33), c.want_ms);
    }
}

/* ---- A stream record around a scripted codec ------------------------ */

struct Sent
{
    // A copy of the packet, so it stays readable after the sender has reused its own buffer for
    // the next one.
    std::vector<pj_uint8_t> bytes;
    pj_uint32_t flags = 0;
    int call = 0;               /* 1 send_rtp, 2 send_rtp2, 3 send_rtp3 */
};

struct CaptureTp
{
    // Must stay the first member: tp_of casts the transport pointer straight back to the whole
    // record.
    pjmedia_transport base;
    pjmedia_transport_op op;
    std::vector<Sent> sent;
    // Any value but PJ_SUCCESS makes every send return it, and the packet is then not recorded.
    pj_status_t fail = PJ_SUCCESS;
};

CaptureTp *tp_of(pjmedia_transport *tp)
{
    return reinterpret_cast<CaptureTp *>(tp);
}

// Common end of the three send callbacks. They differ only in the flags they pass on and in the
// call number, which lets a test tell which entry point the stream chose.
pj_status_t keep(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t flags,
                 int call)
{
    CaptureTp *c = tp_of(tp);
    // Checked before recording, so that a failed send leaves no trace in the list of sent packets.
    if (c->fail != PJ_SUCCESS)
        return c->fail;
    Sent s;
    s.bytes.assign(static_cast<const pj_uint8_t *>(pkt),
                   static_cast<const pj_uint8_t *>(pkt) + size);
    s.flags = flags;
    s.call = call;
    c->sent.push_back(s);
    return PJ_SUCCESS;
}

pj_status_t tp_send(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *)
{
    // This entry point has no flags argument, so 0 is recorded for it.
    return keep(tp, pkt, size, 0, 1);
}

pj_status_t tp_send2(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t flags,
                     void *)
{
    return keep(tp, pkt, size, flags, 2);
}

pj_status_t tp_send3(pjmedia_transport *tp, const void *pkt, pj_size_t size, pj_uint32_t flags,
                     void *, int)
{
    return keep(tp, pkt, size, flags, 3);
}

/* One packet the codec hands out; size 0 is a side output (PSNR, hash). */
struct OutPkt
{
    // Payload bytes. script_emit fills them with a pattern that depends on the frame and on the
    // position in the frame.
    unsigned size;
    // Handed to the stream as the frame's bit_info, from where VID_PKT_KEY reaches the frame info
    // extension, the transport flags and the cache entry.
    pj_uint32_t flags;
    bool hash = false;
};

// A codec that plays back a list instead of encoding. script_begin picks the list for the new
// frame and emits its first output, script_more emits the next ones, and the other callbacks
// record what the stream asked for, so a test can check both directions.
struct ScriptCodec
{
    // Its codec_data must point back to this record; codec_of relies on that and not on the member
    // order.
    pjmedia_vid_codec codec;
    pjmedia_vid_codec_op op;
    std::vector<OutPkt> frame;          /* every frame's outputs */
    std::vector<OutPkt> key_frame;      /* the first frame's, when set */
    pj_uint16_t hash = 0x1234;
    // Index of the next output in the current list; script_begin sets it back to 0.
    unsigned pos = 0;
    // Points at one of the two lists above, not at their elements, so a test may assign new
    // outputs between frames. It is null until the first script_begin.
    const std::vector<OutPkt> *cur = nullptr;
    // Counts frames that were really begun: a begin that fails through begin_status does not raise
    // it. The payload pattern, the hash and the choice of the key_frame list depend on it.
    unsigned frames = 0;
    // Options of each encode call with a picture, including calls that then fail, in call order.
    std::vector<pjmedia_vid_encode_opt> opts;
    // A copy of each parameter set passed to modify, including those refused, so that a revert
    // shows up as a second entry.
    std::vector<pjmedia_vid_codec_param> modifies;
    std::vector<pj_status_t> modify_status;     /* consumed in order, then 0 */
    std::vector<pj_status_t> begin_status;      /* consumed in order, then 0 */
    /* LTRs the encoder holds: index -> RTP id; acknowledged ones in order */
    std::vector<std::pair<pj_uint8_t, pj_uint16_t>> held, acked;
};

ScriptCodec *codec_of(pjmedia_vid_codec *c)
{
    return static_cast<ScriptCodec *>(c->codec_data);
}

// Emits the output at pos and reports through more whether the list has others. The stream is
// expected to go on with encode_more until more is false, which is how one put_frame sends several
// packets.
pj_status_t script_emit(ScriptCodec *sc, unsigned out_size, pjmedia_frame *out,
                        pj_bool_t *more)
{
    // Covers both a call before any frame was begun and one after the last output.
    if (!sc->cur || sc->pos >= sc->cur->size())
        return PJMEDIA_CODEC_ENOFRAME;
    const OutPkt &p = (*sc->cur)[sc->pos++];
    // Both the size limit the stream passes and the capacity of its buffer must hold the output;
    // checked before a byte is written.
    if (p.size > out_size || p.size > out->capacity)
        return PJ_ETOOSMALL;
    // pos has already moved on, so it counts from 1 here: the first packet of frame 1 starts with
    // byte 17, the second with 18, and the first of frame 2 with 33. Neighbouring packets
    // therefore differ, and a mix-up shows in a byte comparison.
    for (unsigned i = 0; i < p.size; ++i)
        static_cast<pj_uint8_t *>(out->buf)[i] = (pj_uint8_t)(sc->frames * 16 + sc->pos + i);
    out->size = p.size;
    out->bit_info = p.flags;
    // Only ever sets the flag; script_begin clears it when a frame starts. The value is hash plus
    // the frame count, so frame 1 reports 0x1235.
    if (p.hash) {
        out->has_frame_hash = 1;
        out->frame_hash = (pj_uint16_t)(sc->hash + sc->frames);
    }
    *more = sc->pos < sc->cur->size();
    return PJ_SUCCESS;
}

pj_status_t script_begin(pjmedia_vid_codec *c, const pjmedia_vid_encode_opt *opt,
                         const pjmedia_frame *in, unsigned out_size, pjmedia_frame *out,
                         pj_bool_t *more)
{
    ScriptCodec *sc = codec_of(c);
    // An empty picture yields nothing and leaves no entry in opts, so opts lines up with the
    // pictures given.
    if (in->size == 0)
        return PJMEDIA_CODEC_ENOFRAME;
    // Stored before the scripted status is looked at, so the options of a refused encode can be
    // checked as well.
    sc->opts.push_back(*opt);
    // One status is used up per call. A queued PJ_SUCCESS lets the call go on, which makes it
    // possible to fail a later frame.
    if (!sc->begin_status.empty()) {
        const pj_status_t st = sc->begin_status.front();
        sc->begin_status.erase(sc->begin_status.begin());
        if (st != PJ_SUCCESS)
            return st;
    }
    // Raised before the list is chosen, so the first frame is number 1. A test that sets the count
    // back to 0 makes its next frame the first again.
    ++sc->frames;
    sc->cur = (sc->frames == 1 && !sc->key_frame.empty()) ? &sc->key_frame : &sc->frame;
    sc->pos = 0;
    out->has_frame_hash = 0;
    out->timestamp = in->timestamp;
    return script_emit(sc, out_size, out, more);
}

pj_status_t script_more(pjmedia_vid_codec *c, unsigned out_size, pjmedia_frame *out,
                        pj_bool_t *more)
{
    return script_emit(codec_of(c), out_size, out, more);
}

pj_status_t script_modify(pjmedia_vid_codec *c, const pjmedia_vid_codec_param *p)
{
    ScriptCodec *sc = codec_of(c);
    // Recorded even when the call is about to be refused, since the tests count attempts, not
    // successes.
    sc->modifies.push_back(*p);
    if (sc->modify_status.empty())
        return PJ_SUCCESS;
    const pj_status_t st = sc->modify_status.front();
    sc->modify_status.erase(sc->modify_status.begin());
    return st;
}

// Reports the RTP id now held under an index. An index can be reused for a newer picture, so the
// caller must also compare the id: with {3, 777} held, a question about {3, 778} succeeds here but
// returns 777.
pj_status_t script_hold(pjmedia_vid_codec *c, pj_uint8_t index, pj_uint16_t *rtp_id)
{
    for (const auto &h : codec_of(c)->held)
        if (h.first == index) {
            *rtp_id = h.second;
            return PJ_SUCCESS;
        }
    return PJ_ENOTFOUND;
}

// Records the pair only; the unsigned argument is not looked at.
pj_status_t script_ack(pjmedia_vid_codec *c, unsigned, pj_uint8_t index, pj_uint16_t rtp_id)
{
    codec_of(c)->acked.push_back({index, rtp_id});
    return PJ_SUCCESS;
}

// Media and FEC have their own SSRC, payload type and sequence numbers, so a packet sent through
// the wrong session shows in the checks.
const pj_uint32_t kSsrc = 0x11223344;
const pj_uint32_t kFecSsrc = 0x55667788;
const unsigned kPt = 102;
const unsigned kFecPt = 103;
// One frame at 30 fps on the 90,000 Hz video clock: 90000 / 30.
const pj_uint32_t kTsStep = 3000;

// The stream and its encoding channel are filled in by hand, without the stream's own create call.
// What a test needs beyond the basic sending state it must add itself: add_extenders for header
// extensions, associate_rtcp before put can succeed, and the FEC sender, cache or dropper where
// used.
class VidStreamSend : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Set before created_ms is read below, so that the stream's age equals the clock value a
        // test sets later.
        clock_.set_ms(0);
        pool_ = pool("vsend", 64000, 64000);
        // Cleared first, so that an operation not scripted here is a null pointer and not a random
        // one. The codec operations get the same treatment.
        std::memset(&tp_.op, 0, sizeof(tp_.op));
        tp_.op.send_rtp = &tp_send;
        tp_.op.send_rtp2 = &tp_send2;
        tp_.op.send_rtp3 = &tp_send3;
        std::memset(&tp_.base, 0, sizeof(tp_.base));
        tp_.base.op = &tp_.op;

        std::memset(&sc_.codec, 0, sizeof(sc_.codec));
        std::memset(&sc_.op, 0, sizeof(sc_.op));
        sc_.op.encode_begin = &script_begin;
        sc_.op.encode_more = &script_more;
        sc_.op.modify = &script_modify;
        sc_.op.hold_ltr = &script_hold;
        sc_.op.ack_reference_frame = &script_ack;
        sc_.codec.op = &sc_.op;
        // The way back from the codec handle to the script, used by codec_of in each callback.
        sc_.codec.codec_data = &sc_;
        // The default frame: three packets, 2,500 bytes. Many expected counts below rest on it,
        // such as 5 packets after a two-packet key frame, 6 after two frames and 21 failures after
        // seven.
        sc_.frame = {{1000, 0}, {1000, 0}, {500, 0}};

        std::memset(&param_, 0, sizeof(param_));
        pjmedia_format_init_video(&param_.enc_fmt, PJMEDIA_FORMAT_VP8, 640, 360, 30, 1);
        param_.enc_mtu = 1200;
        param_.raw_fmt_id = PJMEDIA_FORMAT_I420;
        param_.encoder_param.vpx_roi_delta_qp = NAN;
        param_.encoder_param.vpx_bg_delta_qp = NAN;

        void *mem = pj_pool_zalloc(pool_, sizeof(pjmedia_vid_stream));
        // Built in place in pool memory. The pool does not run destructors, so TearDown calls this
        // one explicitly, and the channel's too.
        s_ = new (mem) pjmedia_vid_stream();
        s_->pool = pool_;
        s_->param = &param_;
        s_->codec = &sc_.codec;
        s_->tp = &tp_.base;
        std::snprintf(s_->name, sizeof(s_->name), "vid_send_test");
        s_->info.codec_info.clock_rate = 90000;
        s_->info.tx_pt = kPt;
        s_->info.tx_fec_pt = kFecPt;
        s_->info.mtu = 1470;
        // Clock rate, timestamp step and frame time must agree with the 30 fps format above:
        // 90,000 Hz, 3,000 ticks and 33 ms.
        s_->ts_step = kTsStep;
        s_->frame_ms = 33;
        s_->created_ms = vid_stream_now_ms();
        // The send path takes these locks, so they must exist before the first put; TearDown
        // destroys the same five.
        for (ko_mutex_t **m : {&s_->enc_mutex, &s_->dec_mutex, &s_->fec_mutex, &s_->event_mutex,
                               &s_->rtcp_mutex})
            ASSERT_EQ(ko_mutex_create_recursive(pool_, "vid-test", KO_MUTEX_UNCHECKED, m),
                      PJ_SUCCESS);

        void *cm = pj_pool_zalloc(pool_, sizeof(pjmedia_vid_channel));
        ch_ = new (cm) pjmedia_vid_channel();
        ch_->stream = s_;
        ch_->dir = PJMEDIA_VID_STREAM_DIR_ENCODING;
        ch_->pt = kPt;
        // Room for the largest frame packet plus 628 bytes; the piggyback test uses the same size
        // as its buffer capacity.
        ch_->buf_size = VID_STREAM_MAX_FRAME_SIZE + 628;
        ch_->buf = static_cast<pj_uint8_t *>(pj_pool_alloc(pool_, ch_->buf_size));
        ch_->port.port_data.pdata = s_;
        // The session starts at sequence number 100 and counts up before sending, so the first
        // media packet is number 101.
        ASSERT_EQ(pjmedia_rtp_session_init(&ch_->ses[VID_SES_MEDIA][0], kPt, kSsrc, 100, 0, 0,
                                           nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtp_session_init(&ch_->ses[VID_SES_FEC][0], kFecPt, kFecSsrc, 500, 0,
                                           0, nullptr),
                  PJ_SUCCESS);
        // The send path works on the sessions cur points at, so both must be set even though just
        // one of each kind exists.
        ch_->cur[VID_SES_MEDIA] = &ch_->ses[VID_SES_MEDIA][0];
        ch_->cur[VID_SES_FEC] = &ch_->ses[VID_SES_FEC][0];
        s_->enc = ch_;
    }

    // The FEC sender and the cache go first, then the locks, and the two records last of all,
    // since the earlier steps still read their pointers. A test that destroys a sender or a
    // dropper itself must clear the pointer in the stream.
    void TearDown() override
    {
        if (s_->fec_sender && s_->fec_sender->op->destroy)
            s_->fec_sender->op->destroy(s_->fec_sender);
        if (s_->stream_cache)
            ko_stream_cache_destroy(s_->stream_cache);
        for (ko_mutex_t *m :
             {s_->enc_mutex, s_->dec_mutex, s_->fec_mutex, s_->event_mutex, s_->rtcp_mutex})
            ko_mutex_destroy(m);
        ch_->~pjmedia_vid_channel();
        s_->~pjmedia_vid_stream();
        // The sleep hook is not part of the stream, so it has to be put back or a later test would
        // run with this one's.
        vid_stream_set_sleep_fn(nullptr);
        EngineTest::TearDown();
    }

    /* The media session's extenders, as the attachment would make them. */
    void add_extenders(bool ltr_index)
    {
        pjmedia_rtp_session *m = ch_->cur[VID_SES_MEDIA];
        ASSERT_EQ(media_frame_info_extender(pool_, &ch_->vo_ext), PJ_SUCCESS);
        ASSERT_EQ(crc_extender_create(pool_, &ch_->cr_ext), PJ_SUCCESS);
        // Without this branch lt_ext stays null and the loop below passes over it.
        if (ltr_index) {
            ASSERT_EQ(ltr_index_extender_create(pool_, &ch_->lt_ext), PJ_SUCCESS);
            ch_->li_is_index = PJ_TRUE;
        }
        rtp_extender *ib = nullptr;
        ASSERT_EQ(initial_bandwidth_extender_create(pool_, 10, 20, PJ_TRUE, &ib), PJ_SUCCESS);
        m->initial_bw_ext = ib;
        // All extenders sit on the media session alone; the FEC session gets none here.
        for (rtp_extender *e : {ch_->vo_ext, ch_->cr_ext, ch_->lt_ext, ib})
            if (e)
                ASSERT_EQ(pjmedia_rtp_session_add_extender(m, e, pool_), PJ_SUCCESS);
        // Left off until the stream has a frame hash to send. Otherwise packets without a hash
        // would carry "CR" too.
        crc_extender_set_enabled(ch_->cr_ext, PJ_FALSE);
    }

    // Fills the session table directly. The session uses the media SSRC, so packets sent are
    // counted in rtcp_tx_, and put_frame no longer refuses.
    void associate_rtcp()
    {
        ASSERT_EQ(ko_test::init_rtcp_session(&rtcp_, &rtcp_tx_, "peer@test", kSsrc, 90000, 3000),
                  PJ_SUCCESS);
        s_->rtcp[0] = &rtcp_;
        s_->rtcp_cnt = 1;
    }

    // Sends one picture through the port callback's function. ts_ms matters to the tests with a
    // wall-clock base, and a psnr other than NAN makes the stream ask the encoder for PSNR.
    pj_status_t put(double psnr = NAN, pj_uint64_t ts_ms = 0)
    {
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.buf = picture_;
        f.size = sizeof(picture_);
        // Written after the memset on purpose: 0.0 left there is a number, while NAN stands for no
        // value.
        f.psnr = psnr;
        f.timestamp.u64 = ts_ms;
        return vid_stream_put_frame(&ch_->port, &f);
    }

    /* Packets of one payload type, parsed. */
    struct Rx
    {
        pj_uint8_t pt;
        bool marker;
        pj_uint16_t seq;
        pj_uint32_t ts;
        pjmedia_rtp_ext_info ext;
        unsigned payload_len;
        // The whole packet, header and extensions included, for comparison with the cache and for
        // reading raw header bytes.
        std::vector<pj_uint8_t> raw;
    };
    // Returns the sent packets of one payload type in send order. The list of sent packets itself
    // is left as it is, so it can be called after each put and then covers everything sent since
    // the list was last cleared.
    std::vector<Rx> parsed(unsigned pt) const
    {
        std::vector<Rx> out;
        for (const Sent &p : tp_.sent) {
            // The second header byte holds the marker in its top bit and the payload type in the
            // other seven.
            if ((p.bytes[1] & 0x7F) != pt)
                continue;
            // A new session for each packet, so that no sequence state from the packet before can
            // influence how this one is decoded.
            pjmedia_rtp_session rx;
            pjmedia_rtp_session_init(&rx, (int)pt, 0, 0, 0, 0, nullptr);
            Rx r;
            std::memset(&r.ext, 0, sizeof(r.ext));
            const void *hdr = nullptr, *payload = nullptr;
            unsigned plen = 0;
            EXPECT_EQ(pjmedia_rtp_decode_rtp(&rx, p.bytes.data(), (int)p.bytes.size(), &hdr,
                                             &r.ext, &payload, &plen, nullptr, nullptr, nullptr),
                      PJ_SUCCESS);
            r.pt = (pj_uint8_t)(p.bytes[1] & 0x7F);
            r.marker = (p.bytes[1] & 0x80) != 0;
            // Read from the bytes in network order and not taken from the decoder, so the checks
            // see what is really on the wire: sequence number in bytes 2 and 3, timestamp in 4 to
            // 7.
            r.seq = (pj_uint16_t)((p.bytes[2] << 8) | p.bytes[3]);
            r.ts = ((pj_uint32_t)p.bytes[4] << 24) | ((pj_uint32_t)p.bytes[5] << 16) |
                   ((pj_uint32_t)p.bytes[6] << 8) | p.bytes[7];
            r.payload_len = plen;
            r.raw = p.bytes;
            out.push_back(r);
        }
        return out;
    }

    meter_times::ManualClock clock_;
    pj_pool_t *pool_ = nullptr;
    CaptureTp tp_;
    ScriptCodec sc_;
    pjmedia_vid_codec_param param_;
    pjmedia_vid_stream *s_ = nullptr;
    pjmedia_vid_channel *ch_ = nullptr;
    pjmedia_rtcp_session rtcp_;
    pjmedia_rtcp_tx_state rtcp_tx_ = {};
    // One I420 picture of 640 x 360: a full luma plane and two quarter-size chroma planes. The
    // scripted codec looks at its size, not at its pixels.
    pj_uint8_t picture_[640 * 360 * 3 / 2] = {};
};

TEST_F(VidStreamSend, RefusesWithoutRtcpSession)
{
    EXPECT_EQ(put(), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("put_frame: no RTCP session associated with this stream"));
    EXPECT_TRUE(tp_.sent.empty());
}

TEST_F(VidStreamSend, PacketsCarryMarkerTimestampsAndFrameInfo)
{
    add_extenders(false);
    associate_rtcp();
    // Two packets for the key frame and three for the default frame after it give the five packets
    // checked below.
    sc_.key_frame = {{1000, VID_PKT_KEY}, {800, VID_PKT_KEY}};
    ASSERT_EQ(put(), PJ_SUCCESS);
    ASSERT_EQ(put(), PJ_SUCCESS);
    const std::vector<Rx> p = parsed(kPt);
    ASSERT_EQ(p.size(), 5u);
    const bool marker[] = {false, true, false, false, true};
    for (size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].marker, marker[i]);
        EXPECT_EQ(p[i].seq, (pj_uint16_t)(101 + i));
        EXPECT_TRUE(p[i].ext.present & RTP_EXT_P_VO);
        EXPECT_FALSE(p[i].ext.present & RTP_EXT_P_CR);
    }
    /* One frame step between frames, none inside a frame. */
    EXPECT_EQ(p[1].ts, p[0].ts);
    // The step is added once per frame, so the third packet, first of the second frame, is 3,000
    // ahead of the first two.
    EXPECT_EQ(p[2].ts, p[0].ts + kTsStep);
    EXPECT_EQ(p[4].ts, p[2].ts);
    EXPECT_EQ(p[0].ext.frame_info & VID_PKT_KEY, VID_PKT_KEY);
    EXPECT_EQ(p[2].ext.frame_info & VID_PKT_KEY, 0u);
    EXPECT_EQ(p[0].payload_len, 1000u);
    EXPECT_EQ(p[4].payload_len, 500u);
    /* The key flag reaches the transport; everything goes out with flags. */
    EXPECT_EQ(tp_.sent[0].flags, VID_PKT_KEY);
    EXPECT_EQ(tp_.sent[0].call, 2);
    // The sequence number of the key frame's first packet, not of its last one, 102.
    EXPECT_EQ(s_->tx.last_key_seq, 101);
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_KEY_FRAMES), 1u);
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_LAST_KEY_FRAME_PKTS), 2u);
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_ENCODED_FRAMES), 2u);
    // 1,000 + 800 for the key frame and 2,500 for the default one; headers and extensions are not
    // counted.
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_PAYLOAD_BYTES), 4300u);
    EXPECT_EQ(rtcp_tx_.stat.rtp_pkt, 5);
}

TEST_F(VidStreamSend, FrameHashGoesOnTheNextPacketSentOnly)
{
    add_extenders(false);
    associate_rtcp();
    struct Case
    {
        const char *name;
        std::vector<OutPkt> frame;
        /* index (over all media packets of two frames) of the one with "CR" */
        size_t with_hash;
    };
    const Case cases[] = {
        /* Reported with the last packet: the next frame's first carries it. */
        {"with_last_packet", {{700, 0}, {700, 0, true}}, 2},
        /* Reported before the first packet, as the VPX codec's side output. */
        {"before_first_packet", {{0, 0, true}, {700, 0}, {700, 0}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tp_.sent.clear();
        sc_.frame = c.frame;
        // Makes the next frame number 1 again, so both cases expect the same hash, 0x1235.
        sc_.frames = 0;
        ASSERT_EQ(put(), PJ_SUCCESS);
        // The second frame reports no hash, so a "CR" found in it can only come from the frame
        // before.
        sc_.frame = {{700, 0}, {700, 0}};
        ASSERT_EQ(put(), PJ_SUCCESS);
        const std::vector<Rx> p = parsed(kPt);
        ASSERT_EQ(p.size(), 4u);
        for (size_t i = 0; i < p.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ((p[i].ext.present & RTP_EXT_P_CR) != 0, i == c.with_hash);
            if (i == c.with_hash)
                EXPECT_EQ(p[i].ext.crc, (pj_uint16_t)(sc_.hash + 1));
        }
        // Back to the state add_extenders leaves, so that nothing switched on in one case leaks
        // into the next.
        crc_extender_set_enabled(ch_->cr_ext, PJ_FALSE);
    }
}

TEST_F(VidStreamSend, InitialBandwidthWindowClosesOnFirstFrameAfter3s)
{
    add_extenders(false);
    associate_rtcp();
    s_->info.send_initial_bw = PJ_TRUE;
    /* The receive side reads "IB" once its parser is in the table. */
    ASSERT_EQ(initial_bandwidth_ext_register_parser(), PJ_SUCCESS);
    struct Step
    {
        std::int64_t at_ms;
        bool ib;
    };
    /* No frame before 3,000 ms: the first one after closes the window. */
    const Step steps[] = {{3000, true}, {3001, false}, {9000, false}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.at_ms);
        clock_.set_ms(st.at_ms);
        tp_.sent.clear();
        ASSERT_EQ(put(), PJ_SUCCESS);
        const std::vector<Rx> p = parsed(kPt);
        ASSERT_FALSE(p.empty());
        // The decision holds for the whole frame, so all its packets must agree.
        for (const Rx &r : p)
            EXPECT_EQ((r.ext.present & RTP_EXT_P_IB) != 0, st.ib);
    }
    EXPECT_TRUE(s_->tx.ib_window_closed);
}

TEST_F(VidStreamSend, PendingMtuWithoutFormatChangesOnlyTheMtu)
{
    associate_rtcp();
    const pjmedia_format before = param_.enc_fmt;
    // Only stores the new value and marks it pending; the encoder hears of it with the next put.
    ASSERT_EQ(vid_stream_change_encode_mtu(s_, 1000, 2), PJ_SUCCESS);
    /* No extender on the media session: its header adds no extension. */
    EXPECT_EQ(s_->tx.mtu, 1000u - 12 - 28 - 60);
    ASSERT_EQ(put(), PJ_SUCCESS);
    ASSERT_EQ(sc_.modifies.size(), 1u);
    EXPECT_EQ(sc_.modifies[0].enc_mtu, 1000u - 12 - 28 - 60);
    // The whole format is compared, since an MTU change must not reach the encoder looking like a
    // format change.
    EXPECT_EQ(std::memcmp(&sc_.modifies[0].enc_fmt, &before, sizeof(before)), 0);
    EXPECT_EQ(param_.enc_mtu, 1000u - 12 - 28 - 60);
    EXPECT_FALSE(s_->tx.has_mtu);
    /* Applied once. */
    ASSERT_EQ(put(), PJ_SUCCESS);
    EXPECT_EQ(sc_.modifies.size(), 1u);
    // With nothing pending the call reports PJ_EIGNORED and leaves the codec alone, which is why
    // put can call it for every frame.
    EXPECT_EQ(vid_stream_apply_pending_encode_param(s_), PJ_EIGNORED);
}

TEST_F(VidStreamSend, ChangeEncodeMtuReadsChannelAndFec)
{
    pjmedia_rtp_fec_params fp = {0.5f, 8, 1, PJMEDIA_RTP_FEC_MODE_RANDOM};
    pjmedia_rtp_fec_sender *fs = nullptr;
    ASSERT_EQ(pjmedia_rtp_fec_sender_create(&fp, pool_, &fs), PJ_SUCCESS);
    // Asked of the sender itself, so the expected value follows the FEC mode's real header size.
    const unsigned fec_hdr = fs->op->max_overhead(fs);
    ASSERT_GT(fec_hdr, 0u);
    struct Case
    {
        const char *name;
        bool channel;
        bool fec;
        int af;
        unsigned want;
    };
    const Case cases[] = {
        {"ipv4_no_fec", true, false, 2, 1470 - 12 - 28 - 60},
        {"ipv6", true, false, 23, 1470 - 12 - 48 - 60},
        {"fec_header", true, true, 2, 1470 - 12 - 28 - 60 - fec_hdr},
        /* Without an encoding channel a minimal extension is assumed. */
        {"no_channel", false, false, 2, 1470 - 12 - 4 - 28 - 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With no channel there is no header to measure, and 4 bytes are deducted instead; with
        // this channel, which has no extender, the extension costs 0.
        s_->enc = c.channel ? ch_ : nullptr;
        // Mode and sender are switched together, so a case has either full FEC state or none.
        s_->fec.mode = c.fec ? PJMEDIA_RTP_FEC_MODE_RANDOM : 0;
        s_->fec_sender = c.fec ? fs : nullptr;
        // Cleared for each case, or the flag left by the one before would hide a call that does
        // not set it.
        s_->tx.has_mtu = PJ_FALSE;
        ASSERT_EQ(vid_stream_change_encode_mtu(s_, 1470, c.af), PJ_SUCCESS);
        EXPECT_TRUE(s_->tx.has_mtu);
        EXPECT_EQ(s_->tx.mtu, c.want);
    }
    s_->enc = ch_;
    // TearDown destroys the sender the stream points at, so the pointer is cleared before the
    // sender is destroyed here.
    s_->fec_sender = nullptr;
    fs->op->destroy(fs);
    // 1458 is the 1,470 path less the 12-byte RTP header, the first of the deductions.
    EXPECT_TRUE(log_.contains("change_encode_mtu = 1458, subtracted RTP hdr"));
}

TEST_F(VidStreamSend, EncoderChangeFollowsFormatOrReverts)
{
    associate_rtcp();
    pjmedia_format h264;
    pjmedia_format_init_video(&h264, PJMEDIA_FORMAT_H264, 1280, 720, 15, 1);
    struct Case
    {
        const char *name;
        pj_status_t modify;
        size_t modifies;
        pj_uint32_t fmt_id;
        unsigned pt;
        pj_uint32_t throttle;
        pj_uint32_t ts_step;
    };
    // When the change is applied, payload type, key-frame throttle and timestamp step move with
    // the format: 15 fps gives 90000 / 15 = 6,000. In the other two cases all of them must keep
    // the values set at the top of the loop.
    const Case cases[] = {
        {"applied", PJ_SUCCESS, 1, PJMEDIA_FORMAT_H264, 97, 1000, 6000},
        /* A refusal is undone in the codec too. */
        {"refused_reverts", PJ_EINVAL, 2, PJMEDIA_FORMAT_VP8, kPt, 400, kTsStep},
        /* Nothing done: the codec is not asked again. */
        {"ignored", PJ_EIGNORED, 1, PJMEDIA_FORMAT_VP8, kPt, 400, kTsStep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The applied case leaves H.264 values behind, so each case starts again from VP8.
        pjmedia_format_init_video(&param_.enc_fmt, PJMEDIA_FORMAT_VP8, 640, 360, 30, 1);
        ch_->pt = kPt;
        s_->keyframe_throttle_ms = 400;
        s_->ts_step = kTsStep;
        sc_.modifies.clear();
        // A single status: the change gets it, and the call that reverts a refused change finds
        // the queue empty and succeeds.
        sc_.modify_status = {c.modify};
        ASSERT_EQ(pjmedia_vid_stream_set_pending_encode_param(s_, &h264, &param_.common_param,
                                                              &param_.encoder_param),
                  PJ_SUCCESS);
        // The caller gets the status of the change, not that of the revert.
        EXPECT_EQ(vid_stream_apply_pending_encode_param(s_), c.modify);
        EXPECT_EQ(sc_.modifies.size(), c.modifies);
        // The second call carries the old format back to the codec, which may have taken over part
        // of the refused one.
        if (c.modifies == 2)
            EXPECT_EQ(sc_.modifies[1].enc_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_VP8);
        EXPECT_EQ(param_.enc_fmt.id, c.fmt_id);
        EXPECT_EQ(ch_->pt, c.pt);
        EXPECT_EQ(s_->keyframe_throttle_ms, c.throttle);
        EXPECT_EQ(s_->ts_step, c.ts_step);
        // Pending state is used up whatever the outcome, so a refused format is not tried again
        // with each frame.
        EXPECT_FALSE(s_->tx.has_fmt);
    }
}

TEST_F(VidStreamSend, LtrSamplingFollowsRingSizeAndRtt)
{
    add_extenders(true);
    associate_rtcp();
    param_.common_param.enable_ltr_pool = 1;
    param_.common_param.ltr_frame_max_width = 640;
    param_.encoder_param.ltr_rtt_add_ms = 100;
    struct Case
    {
        const char *name;
        int ring;
        std::vector<bool> save;     /* per frame */
    };
    // The sampling distance is an integer division: 30 x 100 / (1 x 1,000) = 3, so frames 0 and 3
    // are saved. With a ring of 4 it is 3,000 / 4,000 = 0, and each frame is saved.
    const Case cases[] = {
        /* A ring of no frames stops sampling (and divides nothing). */
        {"ring_0_never_samples", 0, {false, false, false}},
        /* 30 fps x 100 ms over 1 frame x 1,000: every third frame. */
        {"ring_1", 1, {true, false, false, true, false}},
        {"ring_4", 4, {true, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        param_.encoder_param.ltr_pool_ring_buf_max_frames = c.ring;
        // The schedule counts frames from here, so both counters start over to make frame 0 of
        // each case a sampling point.
        s_->tx.frame_cnt = 0;
        s_->tx.ltr_next_sample = 0;
        sc_.opts.clear();
        for (size_t i = 0; i < c.save.size(); ++i)
            ASSERT_EQ(put(), PJ_SUCCESS);
        ASSERT_EQ(sc_.opts.size(), c.save.size());
        for (size_t i = 0; i < c.save.size(); ++i)
            EXPECT_EQ(sc_.opts[i].save_ltr != 0, c.save[i]) << "frame " << i;
    }
}

TEST_F(VidStreamSend, KeyFrameFecFollowsItsFrame)
{
    associate_rtcp();
    pjmedia_rtp_fec_params fp = {0.5f, 8, 1, PJMEDIA_RTP_FEC_MODE_RANDOM};
    ASSERT_EQ(pjmedia_rtp_fec_sender_create(&fp, pool_, &s_->fec_sender), PJ_SUCCESS);
    s_->fec.rate = 0.5f;
    s_->fec.mode = PJMEDIA_RTP_FEC_MODE_RANDOM;
    s_->fec.key_frame_fec = 1;
    // A non-zero interval selects the key-frame rule, n / 4 + 1: 27 / 4 + 1 = 7.
    param_.enc_fmt.det.vid.keyframe_interval = 2;
    sc_.key_frame.assign(27, OutPkt{300, VID_PKT_KEY});
    sc_.frame = {{300, VID_PKT_DROPPABLE}};
    ASSERT_EQ(put(), PJ_SUCCESS);
    EXPECT_EQ(parsed(kFecPt).size(), 7u);
    /* A droppable frame is not protected. */
    ASSERT_EQ(put(), PJ_SUCCESS);
    const std::vector<Rx> fec = parsed(kFecPt);
    EXPECT_EQ(fec.size(), 7u);
    const std::vector<Rx> media = parsed(kPt);
    // 27 packets of the key frame and the single droppable one.
    ASSERT_EQ(media.size(), 28u);
    for (const Rx &f : fec) {
        EXPECT_TRUE(f.marker);
        /* At the time of the key frame they protect. */
        EXPECT_EQ(f.ts, media[0].ts);
    }
    EXPECT_EQ(s_->tx.fec_in_gop, 7u);
    EXPECT_TRUE(log_.contains("generating 7 fec packets for 27 packets in key frame"));
}

TEST_F(VidStreamSend, CacheHoldsEachPacketAsSent)
{
    associate_rtcp();
    // Eight entries for five packets, so nothing is overwritten before it is looked up.
    ASSERT_EQ(ko_stream_cache_create(pool_, 8, VID_STREAM_CACHE_ENTRY, &s_->stream_cache),
              PJ_SUCCESS);
    sc_.key_frame = {{1300, VID_PKT_KEY}, {1300, VID_PKT_KEY}};
    ASSERT_EQ(put(), PJ_SUCCESS);
    ASSERT_EQ(put(), PJ_SUCCESS);
    const std::vector<Rx> p = parsed(kPt);
    ASSERT_EQ(p.size(), 5u);
    std::vector<pj_uint16_t> seqs;
    for (const Rx &r : p)
        seqs.push_back(r.seq);
    ko_stream_cache_entry *found[8];
    // On the way in the room in found, on the way out the number of entries written to it.
    unsigned n = 8;
    EXPECT_EQ(ko_stream_cache_find_for_nack(s_->stream_cache, p[0].seq, seqs.data(),
                                            (unsigned)seqs.size(), found, &n),
              PJ_SUCCESS);
    // The lookup returns with the cache locked so that the entries cannot be replaced; each lookup
    // needs this unlock. Reading them afterwards works here because no other thread sends.
    ko_stream_cache_unlock(s_->stream_cache);
    ASSERT_EQ(n, p.size());
    for (unsigned i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(found[i]->size, p[i].raw.size());
        EXPECT_EQ(std::memcmp(found[i]->data, p[i].raw.data(), p[i].raw.size()), 0);
        // extra keeps the flags the packet was sent with: the key flag for the two packets of the
        // first frame, 0 for the rest.
        EXPECT_EQ(found[i]->extra, i < 2 ? VID_PKT_KEY : 0u);
    }
}

TEST_F(VidStreamSend, PiggybackRoomIsBoundBySlot)
{
    struct Case
    {
        const char *name;
        bool mtu_fix;
        unsigned mtu;
        pj_size_t len;
        pj_size_t cap;
        unsigned want;
    };
    // The room is the smallest of the limit, the slot and the buffer, less the packet's length:
    // 1,470 - 1,000 = 470 by default, 1,200 - 1,000 = 200 when the MTU counts, 1,470 - 1,400 = 70
    // when the MTU is larger than the slot, and 1,100 - 1,000 = 100 when the buffer is the limit.
    const Case cases[] = {
        {"default_limit", false, 1200, 1000, 1470, 470},
        {"mtu_fix_smaller_mtu", true, 1200, 1000, 1470, 200},
        /* A path MTU above the slot still leaves the packet in its slot. */
        {"mtu_fix_larger_mtu", true, 1500, 1400, VID_STREAM_MAX_FRAME_SIZE + 628, 70},
        {"full_packet", false, 1200, 1470, 1470, 0},
        {"small_buffer", false, 1200, 1000, 1100, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s_->info.audio_piggyback_mtu_fix = c.mtu_fix;
        s_->info.mtu = c.mtu;
        EXPECT_EQ(vid_stream_piggyback_room(s_, c.len, c.cap), c.want);
    }
}

TEST_F(VidStreamSend, ZeroRateSignatureIsSwitchedOnOnce)
{
    add_extenders(false);
    associate_rtcp();
    struct Case
    {
        const char *name;
        pjmedia_vid_zero_rate_state before, after;
        bool signature;
    };
    // The state moves one way, and only from ShouldAdd. While waiting for the peer, packets keep
    // the plain profile.
    const Case cases[] = {
        {"wait_peer_keeps_plain", kZeroRateStateWaitPeer, kZeroRateStateWaitPeer, false},
        {"should_add_switches", kZeroRateStateShouldAdd, kZeroRateStateAdded, true},
        {"added_stays", kZeroRateStateAdded, kZeroRateStateAdded, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tp_.sent.clear();
        s_->zero_rate = c.before;
        ASSERT_EQ(put(), PJ_SUCCESS);
        EXPECT_EQ(s_->zero_rate, c.after);
        const std::vector<Rx> p = parsed(kPt);
        ASSERT_FALSE(p.empty());
        for (const Rx &r : p) {
            /* The profile field of the extension: "ko" is the signature. */
            const bool sig = r.raw[12] == 'k' && r.raw[13] == 'o';
            EXPECT_EQ(sig, c.signature);
            EXPECT_TRUE(r.ext.present & RTP_EXT_P_VO);
        }
    }
}

TEST_F(VidStreamSend, SendHookRecordsPacketsWithTransportWideNumbers)
{
    add_extenders(false);
    associate_rtcp();
    pjmedia_rtp_session *m = ch_->cur[VID_SES_MEDIA];
    rtp_extender *tsn = nullptr;
    ASSERT_EQ(transport_seq_num_extender(pool_, &tsn), PJ_SUCCESS);
    m->tsn_ext = tsn;
    ASSERT_EQ(pjmedia_rtp_session_add_extender(m, tsn, pool_), PJ_SUCCESS);
    ASSERT_EQ(tfb_stores_create(pool_, nullptr, &s_->tfb_tx), PJ_SUCCESS);
    sc_.frame = {{600, 0}, {600, 0}};
    // Produces a real packet with room for the transport-wide number; the cases below pass copies
    // of it to the hook directly.
    ASSERT_EQ(put(), PJ_SUCCESS);
    ASSERT_EQ(tp_.sent.size(), 2u);
    struct Case
    {
        const char *name;
        bool std_tsn;
        // The type passed to the hook, not the one in the packet: 'g' is 103, the FEC payload
        // type, while the packet's own header still says 102.
        int pt;
        // 0 stands for the packet's full length; 11 is one byte short of an RTP header.
        size_t len;
        bool recorded;
        bool tw_seq;
    };
    const Case cases[] = {
        {"short_is_ignored", true, kPt, 11, false, false},
        {"media_gets_transport_number", true, kPt, 0, true, true},
        {"fec_not_recorded_with_numbers", true, 'g', 0, false, false},
        {"plain_records_rtp_seq", false, kPt, 0, true, false},
        {"plain_records_fec", false, 'g', 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the store, which leaves start negative, so a start of 0 or more afterwards means
        // that this case's packet was recorded.
        ASSERT_EQ(tfb_stores_reset(nullptr, s_->tfb_tx), PJ_SUCCESS);
        s_->info.standard_formats = c.std_tsn;
        s_->info.transport_seq_num = c.std_tsn;
        // A copy, because the hook writes the number into the packet in place and the later cases
        // need the original.
        std::vector<pj_uint8_t> pkt = tp_.sent[0].bytes;
        const size_t len = c.len ? c.len : pkt.size();
        const pj_uint16_t rtp_seq = (pj_uint16_t)((pkt[2] << 8) | pkt[3]);
        // Read before the call, as recording a packet uses up the number.
        const pj_uint16_t next_tw = s_->tfb_tx->next_tw_seq;
        vid_stream_on_packet_sent(s_, pkt.data(), len, c.pt);
        const tfsb_store *st = s_->tfb_tx;
        EXPECT_EQ(st->start >= 0, c.recorded);
        if (!c.recorded || st->start < 0)
            continue;
        const tfsb_entry &e = st->entry[st->start];
        EXPECT_EQ(e.ssrc, kSsrc);
        EXPECT_EQ(e.size, pkt.size());
        /* The store numbers every packet it keeps; only with both switches
         * does the number go into the packet. */
        EXPECT_EQ(e.seq, next_tw);
        EXPECT_EQ(e.marker, (pkt[1] & 0x80) ? 1u : 0u);
        // The RTP sequence number must survive: the transport-wide number goes into the extension,
        // not over the header.
        EXPECT_EQ((pj_uint16_t)((pkt[2] << 8) | pkt[3]), rtp_seq);
        if (!c.tw_seq) {
            EXPECT_EQ(pkt, tp_.sent[0].bytes);
            continue;
        }
        /* The number is in the packet as it leaves. */
        pjmedia_rtp_session rx;
        pjmedia_rtp_session_init(&rx, kPt, 0, 0, 0, 0, nullptr);
        pjmedia_rtp_ext_info ext;
        std::memset(&ext, 0, sizeof(ext));
        // Tells the decoder to look for the extension.
        ext.tsn_enabled = 1;
        const void *hdr = nullptr, *payload = nullptr;
        unsigned plen = 0;
        ASSERT_EQ(pjmedia_rtp_decode_rtp(&rx, pkt.data(), (int)pkt.size(), &hdr, &ext, &payload,
                                         &plen, nullptr, nullptr, nullptr),
                  PJ_SUCCESS);
        EXPECT_TRUE(ext.present & RTP_EXT_P_TSN);
        EXPECT_EQ(ext.tsn, next_tw);
    }
    // TearDown does not know about these stores, so the test releases them itself.
    tfb_stores_destroy(nullptr, &s_->tfb_tx);
}

/* The session table changes under "vid-rtcp-state" while frames go out;
 * under TSan an unlocked read of it by the send path is a reported race. */
TEST_F(VidStreamSend, SessionTableChangesWhileSending)
{
    associate_rtcp();
    const int kRounds = 200;
    std::thread table([&] {
        // A thread not started by pjlib must be registered before it uses pjlib calls, the lock
        // below included.
        EXPECT_EQ(register_external_thread(), PJ_SUCCESS);
        for (int i = 0; i < kRounds; ++i) {
            // Count and pointer change under one hold of the lock, so the sender sees either a
            // session or none, never a count of 1 with a null pointer.
            vid_stream_lock r(s_->rtcp_mutex);
            s_->rtcp_cnt = (i % 2) ? 0u : 1u;
            s_->rtcp[0] = (i % 2) ? nullptr : &rtcp_;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        const pj_status_t st = put();
        // Either answer is right, depending on whether the table held a session at that moment;
        // any other status is an error.
        EXPECT_TRUE(st == PJ_SUCCESS || st == PJ_EINVALIDOP) << st;
    }
    // Joined before the test ends, since the thread uses the stream and the RTCP session of the
    // fixture.
    table.join();
}

TEST_F(VidStreamSend, EncodeOptionsPerFrame)
{
    associate_rtcp();
    // Every second encoded frame: steps 0 and 2 ask for a hash, 1 and 3 do not.
    s_->info.strm_param.video_frame_crc_sample_interval = 2;
    struct Step
    {
        double psnr;
        bool device_request;
        bool want_psnr, want_hash, force_key;
    };
    /* The hash every second encoded frame; a refused request forces one key frame. */
    const Step steps[] = {
        {NAN, false, false, true, false},
        {31.5, false, true, false, false},
        {NAN, true, false, true, true},
        {NAN, false, false, false, false},
    };
    for (const Step &st : steps) {
        // Written at each step, but only step 2 sets it. The forced key frame must not repeat in
        // step 3.
        s_->fb.device_keyframe_request = st.device_request;
        ASSERT_EQ(put(st.psnr), PJ_SUCCESS);
    }
    ASSERT_EQ(sc_.opts.size(), PJ_ARRAY_SIZE(steps));
    for (size_t i = 0; i < sc_.opts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sc_.opts[i].want_psnr != 0, steps[i].want_psnr);
        EXPECT_EQ(sc_.opts[i].want_frame_hash != 0, steps[i].want_hash);
        EXPECT_EQ(sc_.opts[i].force_keyframe != 0, steps[i].force_key);
    }
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_DEVICE_KEY_FRAMES), 1u);
    EXPECT_FALSE(s_->fb.device_keyframe_request);
}

TEST_F(VidStreamSend, EncoderErrorsEndThePutFrame)
{
    associate_rtcp();
    struct Case
    {
        const char *name;
        pj_status_t begin;
        unsigned errors;
    };
    // Both statuses come back from put_frame unchanged. They differ in bookkeeping: a plain
    // failure is counted and uses up a timestamp step, a fatal one does neither.
    const Case cases[] = {
        {"fatal", VID_STREAM_ENC_FATAL, 0},
        {"failure", PJMEDIA_CODEC_EFAILED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tp_.sent.clear();
        vid_stream_count_set(s_->st.enc.cnt, PJMEDIA_VID_ENC_ERRORS, 0);
        ASSERT_EQ(put(), PJ_SUCCESS);
        sc_.begin_status = {c.begin};
        EXPECT_EQ(put(), c.begin);
        ASSERT_EQ(put(), PJ_SUCCESS);
        const std::vector<Rx> p = parsed(kPt);
        // Three packets each from the frames before and after the failed one, which sends nothing.
        ASSERT_EQ(p.size(), 6u);
        EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_ERRORS), c.errors);
        /* A failed encode still takes its frame's time; a fatal one stops all. */
        EXPECT_EQ(p[3].ts - p[0].ts, c.errors ? 2 * kTsStep : kTsStep);
    }
}

TEST_F(VidStreamSend, WallClockBaseSetsEveryPacketsTimestamp)
{
    associate_rtcp();
    s_->info.wall_clock_base_ms = 1000;
    ASSERT_EQ(put(NAN, 1500), PJ_SUCCESS);
    ASSERT_EQ(put(NAN, 1533), PJ_SUCCESS);
    const std::vector<Rx> p = parsed(kPt);
    ASSERT_EQ(p.size(), 6u);
    // The timestamp is (frame time - base) x 90: 500 ms gives 45,000 and 533 ms gives 47,970, not
    // the 48,000 that adding a fixed step would give.
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_EQ(p[i].ts, i < 3 ? 500u * 90 : 533u * 90) << i;
}

TEST_F(VidStreamSend, AllLtrpUsesThePeersLtrOrFallsBack)
{
    add_extenders(true);
    associate_rtcp();
    param_.common_param.enable_ltr_pool = 1;
    param_.common_param.enable_all_ltrp = 1;
    param_.common_param.ltr_frame_max_width = 640;
    s_->info.strm_param.start_all_ltrp = 1;
    using Ltr = std::pair<pj_uint8_t, pj_uint16_t>;
    struct Case
    {
        const char *name;
        Ltr peer_ack;
        bool remembered;            /* the last LTR used before: {3, 777} */
        std::vector<Ltr> acked;
        unsigned fallbacks, to_key;
        bool force_key;
    };
    // The stream tries the peer's acknowledged LTR first, then the one it used last, and forces a
    // key frame when neither is held. The second row needs the id compared as well as the index:
    // the codec holds 777 under index 3, not 778.
    const Case cases[] = {
        {"peer_ack_held", {3, 777}, false, {{3, 777}}, 0, 0, false},
        /* Same index, another picture: the remembered LTR serves. */
        {"peer_ack_stale_uses_last", {3, 778}, true, {{3, 777}}, 1, 0, false},
        {"nothing_held_forces_key", {5, 999}, false, {}, 0, 1, true},
    };
    sc_.held = {{3, 777}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i : {PJMEDIA_VID_ENC_LAST_LTR_FALLBACKS, PJMEDIA_VID_ENC_LTRP_TO_KEY_VP8})
            vid_stream_count_set(s_->st.enc.cnt, i, 0);
        // The last case leaves all-LTRP paused, so the state is set again for each one.
        s_->tx.all_ltrp_paused = PJ_FALSE;
        s_->tx.ltr_valid = c.remembered;
        s_->tx.ltr_index = 3;
        s_->tx.ltr_rtp_id = 777;
        sc_.acked.clear();
        sc_.opts.clear();
        // Plays the part of the peer: this is the acknowledgement the send path reads back from
        // the extender.
        ltr_index_extender_set_pair(ch_->lt_ext, c.peer_ack.first, c.peer_ack.second, 0);
        ASSERT_EQ(put(), PJ_SUCCESS);
        EXPECT_EQ(sc_.acked, c.acked);
        ASSERT_EQ(sc_.opts.size(), 1u);
        EXPECT_EQ(sc_.opts[0].force_keyframe != 0, c.force_key);
        EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_LAST_LTR_FALLBACKS),
                  c.fallbacks);
        EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_LTRP_TO_KEY_VP8),
                  c.to_key);
        /* A forced key frame pauses all-LTRP and forgets the peer's ack. */
        EXPECT_EQ(s_->tx.all_ltrp_paused != 0, c.force_key);
        // A result of 0 means that no pair is stored any more.
        EXPECT_EQ(ltr_index_extender_get_pair(ch_->lt_ext, nullptr, nullptr, 0) == 0,
                  c.force_key);
        EXPECT_TRUE(s_->tx.all_ltrp_mark);
    }
    // This counter is not reset in the loop: three frames with all-LTRP on are one switch, not
    // three.
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_ALL_LTRP_SWITCHES), 1u);
}

TEST_F(VidStreamSend, FrameDropperSwitchedOnWithAFormatDropsFrames)
{
    associate_rtcp();
    s_->dropper = vid_frame_dropper_create(pool_);
    ASSERT_NE(s_->dropper, nullptr);
    s_->info.publish_frame_dropped = PJ_TRUE;
    int t = 0;
    int handed_back = 0;
    // t is kept outside, so the second batch goes on in time where the first stopped, 33 ms per
    // picture.
    auto frames = [&](int n) {
        for (int i = 0; i < n; ++i, ++t) {
            clock_.set_ms(t * 33);
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.type = PJMEDIA_FRAME_TYPE_VIDEO;
            f.buf = picture_;
            f.size = sizeof(picture_);
            f.psnr = NAN;
            ASSERT_EQ(vid_stream_put_frame(&ch_->port, &f), PJ_SUCCESS);
            // A dropped picture comes back through dropped_buf, so this counts the drops as the
            // caller sees them, to be matched with the stream's own counter.
            handed_back += f.dropped_buf == picture_;
        }
    };
    /* Off until a format switches it on; its rates follow the input. */
    frames(10);
    EXPECT_EQ(handed_back, 0);
    pjmedia_format low = param_.enc_fmt;
    low.det.vid.avg_bps = 8000;
    ASSERT_EQ(pjmedia_vid_stream_set_pending_encode_param(s_, &low, &param_.common_param,
                                                          &param_.encoder_param),
              PJ_SUCCESS);
    // Stored as pending next to the format; both take effect with the next picture.
    ASSERT_EQ(vid_stream_set_pending_frame_dropper(s_, PJ_TRUE), PJ_SUCCESS);
    /* 2,500 bytes a frame against 1 kB/s: most frames cannot go out. */
    const int kFrames = 60;
    frames(kFrames);
    EXPECT_TRUE(log_.contains("resetting frame dropper, avg_bps at 8000bps"));
    const pj_uint64_t dropped =
        vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_DROPPED_FRAMES);
    EXPECT_GT(dropped, (pj_uint64_t)kFrames / 2);
    EXPECT_EQ((pj_uint64_t)handed_back, dropped);
    // Each of the 70 pictures must be counted exactly once, as encoded or as dropped.
    EXPECT_EQ(vid_stream_count_get(s_->st.enc.cnt, PJMEDIA_VID_ENC_ENCODED_FRAMES) + dropped,
              (pj_uint64_t)(kFrames + 10));
    // TearDown does not destroy the dropper, so it happens here, and the pointer is cleared after
    // it.
    vid_frame_dropper_destroy(s_->dropper);
    s_->dropper = nullptr;
}

// Global because the sleep hook is a plain function pointer and cannot carry any state; the pacing
// test clears it for each case.
std::vector<unsigned> g_sleeps;
void fake_sleep(unsigned ms)
{
    g_sleeps.push_back(ms);
    /* Sleeping is time passing on the test's clock. */
    meter_times::manual_now().u64 += (pj_uint64_t)ms * meter_times::freq() / 1000;
}

TEST_F(VidStreamSend, PacingEndsWithinAFrameTime)
{
    associate_rtcp();
    vid_stream_set_sleep_fn(&fake_sleep);
    s_->info.pacing = PJ_TRUE;
    // Six packets, so the tiny rate has several gaps in which it could wait too long.
    sc_.frame.assign(6, OutPkt{1000, 0});
    struct Case
    {
        const char *name;
        pj_uint32_t rate;
        unsigned max_total_ms;
        bool sleeps;
    };
    // At 1 bit/s the waits may add up to one frame time at most, for example 10 + 10 + 10 + 3. At
    // 1 Gbit/s the whole frame of 48,000 bits takes under 0.05 ms, which rounds down to no wait.
    const Case cases[] = {
        {"rate_0_no_pacing", 0, 0, false},
        {"tiny_rate_bounded", 1, 33, true},
        {"fast_rate_no_wait", 1000000000, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_sleeps.clear();
        s_->info.pacing_rate_bps = c.rate;
        ASSERT_EQ(put(), PJ_SUCCESS);
        unsigned total = 0;
        for (unsigned ms : g_sleeps) {
            EXPECT_LE(ms, 10u);
            total += ms;
        }
        EXPECT_LE(total, c.max_total_ms);
        EXPECT_EQ(!g_sleeps.empty(), c.sleeps);
    }
}

TEST_F(VidStreamSend, SendFailuresNeverEndTheFrame)
{
    associate_rtcp();
    tp_.fail = PJ_EINVALIDOP;
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(put(), PJ_SUCCESS);
    // Each put still drains the codec and succeeds, although no packet got out.
    EXPECT_EQ(sc_.frames, 7u);
    // Seven frames of three packets: a failed packet does not stop the ones after it.
    EXPECT_EQ(s_->tx.tx_fail_cnt, 21u);
    /* Rate-limited: the first and the twenty-first failure. */
    EXPECT_EQ(log_.count("Transport send_rtp() error"), 2u);
}

/* ---- A VP8 encoding stream over the capture transport --------------- */

namespace vp8 {

using ko_test::kVidFecPt;
using ko_test::kVidPt;

// In these masks extension id n is bit n - 1, so id 3 is 4 and id 10 is 512.
const pj_uint32_t kMaskVo = 1u << (3 - 1);
const pj_uint32_t kMaskCr = 1u << (10 - 1);
const pj_uint32_t kMaskLt = 1u << (8 - 1);
const pj_uint32_t kMaskIb = 1u << (5 - 1);

// Unlike the scripted fixture above, the stream is made by make_stream and encodes real pictures,
// so packet sizes and counts are not known beforehand and the checks work from timestamps.
class VidStreamSendVp8 : public ko_test::VideoStreamTest
{
protected:
    struct Pkt
    {
        unsigned pt;
        bool marker;
        pj_uint16_t seq;
        pj_uint32_t ts;
        pjmedia_rtp_ext_info ext;
        std::vector<pj_uint8_t> bytes;
    };

    // Decodes with a fresh session for each packet, so the order of calls does not matter.
    static Pkt parse(const std::vector<pj_uint8_t> &b)
    {
        Pkt p;
        p.pt = b[1] & 0x7F;
        p.marker = (b[1] & 0x80) != 0;
        p.seq = (pj_uint16_t)((b[2] << 8) | b[3]);
        p.ts = ((pj_uint32_t)b[4] << 24) | ((pj_uint32_t)b[5] << 16) |
               ((pj_uint32_t)b[6] << 8) | b[7];
        std::memset(&p.ext, 0, sizeof(p.ext));
        pjmedia_rtp_session rx;
        pjmedia_rtp_session_init(&rx, (int)p.pt, 0, 0, 0, 0, nullptr);
        const void *hdr = nullptr, *payload = nullptr;
        unsigned plen = 0;
        EXPECT_EQ(pjmedia_rtp_decode_rtp(&rx, b.data(), (int)b.size(), &hdr, &p.ext, &payload,
                                         &plen, nullptr, nullptr, nullptr),
                  PJ_SUCCESS);
        p.bytes = b;
        return p;
    }

    meter_times::ManualClock clock_;
};

TEST_F(VidStreamSendVp8, PacketsByTheTableWithCacheAndFec)
{
    clock_.set_ms(0);
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // Must be enough for all media packets of the test, as each of them is looked up at the end.
    si.stream_cache_entries = 400;
    si.fec.rate = 0.5f;
    si.fec.mode = PJMEDIA_RTP_FEC_MODE_RANDOM;
    si.fec.key_frame_fec = 1;
    si.ext_mask = kMaskVo | kMaskCr | kMaskLt | kMaskIb;
    si.send_initial_bw = PJ_TRUE;
    si.initial_bw[0] = 10;
    si.initial_bw[1] = 20;
    // A hash for every frame, which is why each frame's first packet is expected to carry "CR".
    si.strm_param.video_frame_crc_sample_interval = 1;
    ASSERT_EQ(initial_bandwidth_ext_register_parser(), PJ_SUCCESS);
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    // Must come before the first picture, which the send path would refuse without a session.
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, rtcp_.make(s, "peer@test"), nullptr),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_start(s), PJ_SUCCESS);
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_get_port(s, PJMEDIA_VID_STREAM_DIR_ENCODING, &port), PJ_SUCCESS);

    const int kFrames = 4;
    for (int t = 0; t < kFrames; ++t) {
        ko_test::I420 pic = ko_test::moving_pattern(ko_test::kVidWidth, ko_test::kVidHeight, t);
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_VIDEO;
        f.buf = pic.bytes.data();
        f.size = pic.bytes.size();
        f.psnr = NAN;
        f.timestamp.u64 = (pj_uint64_t)t * 33;
        ASSERT_EQ(port->put_frame(port, &f), PJ_SUCCESS) << "frame " << t;
        // Moved after the put, so picture t is sent at t x 33 ms, the same as its own timestamp.
        clock_.set_ms((t + 1) * 33);
    }

    std::vector<Pkt> media, fec;
    for (const auto &sent : chain_.capture.rtp_copy()) {
        Pkt p = parse(sent.bytes);
        (p.pt == kVidPt ? media : fec).push_back(p);
        // True only for the very first media packet, which has just been added to the list.
        if (p.pt == kVidPt && p.seq == media.front().seq)
            EXPECT_EQ(sent.flags & VID_PKT_KEY, VID_PKT_KEY) << "the key frame's flag goes down";
    }
    ASSERT_FALSE(media.empty());

    /* Frames by timestamp: one frame step apart, numbered without gaps,
     * the marker on each frame's last packet, "CR" on its first. */
    std::vector<size_t> first_of;
    for (size_t i = 0; i < media.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i].seq, (pj_uint16_t)(si.tx_seq + 1 + i));
        // Frame borders are found by a change of timestamp alone, so the marker can then be
        // checked against them independently.
        const bool first = i == 0 || media[i].ts != media[i - 1].ts;
        const bool last = i + 1 == media.size() || media[i + 1].ts != media[i].ts;
        if (first) {
            if (i)
                EXPECT_EQ(media[i].ts, media[i - 1].ts + s->ts_step);
            // Must come before the key flag check below, which takes a list of one entry to mean
            // the first frame.
            first_of.push_back(i);
        }
        EXPECT_EQ(media[i].marker, last);
        EXPECT_TRUE(media[i].ext.present & RTP_EXT_P_VO);
        EXPECT_TRUE(media[i].ext.present & RTP_EXT_P_LT);
        EXPECT_TRUE(media[i].ext.present & RTP_EXT_P_IB);
        EXPECT_EQ(media[i].ext.ib_first, 10);
        EXPECT_EQ((media[i].ext.present & RTP_EXT_P_CR) != 0, first);
        EXPECT_EQ((media[i].ext.frame_info & VID_PKT_KEY) != 0, first_of.size() == 1);
    }
    ASSERT_EQ(first_of.size(), (size_t)kFrames);

    /* The key frame of n packets is protected by n / 4 + 1 FEC packets at
     * its timestamp; FEC packets carry no media extension. */
    const unsigned key_pkts = (unsigned)first_of[1];
    // The formula without its limit of 8 holds for key frames below 32 packets; a bigger picture
    // or rate would need the limit here too. More FEC packets may follow for later frames, hence
    // "at least".
    ASSERT_GE(fec.size(), key_pkts / 4 + 1);
    for (unsigned i = 0; i < key_pkts / 4 + 1; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fec[i].ts, media[0].ts);
        EXPECT_TRUE(fec[i].marker);
        EXPECT_FALSE(fec[i].ext.present & (RTP_EXT_P_VO | RTP_EXT_P_CR | RTP_EXT_P_LT));
        // The initial bandwidth extension is on both sessions here, unlike the three media
        // extensions ruled out above.
        EXPECT_TRUE(fec[i].ext.present & RTP_EXT_P_IB);
    }

    /* Every media packet is in the cache as it went out. */
    std::vector<pj_uint16_t> seqs;
    for (const Pkt &p : media)
        seqs.push_back(p.seq);
    std::vector<ko_stream_cache_entry *> found(seqs.size());
    unsigned n = (unsigned)found.size();
    // Asks for all sequence numbers at once. The result is expected in the order asked for, so
    // entry i is compared with packet i.
    EXPECT_EQ(ko_stream_cache_find_for_nack(s->stream_cache, media[0].seq, seqs.data(),
                                            (unsigned)seqs.size(), found.data(), &n),
              PJ_SUCCESS);
    ko_stream_cache_unlock(s->stream_cache);
    ASSERT_EQ(n, media.size());
    for (unsigned i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(found[i]->size, media[i].bytes.size());
        EXPECT_EQ(std::memcmp(found[i]->data, media[i].bytes.data(), found[i]->size), 0);
    }
    EXPECT_EQ(vid_stream_count_get(s->st.enc.cnt, PJMEDIA_VID_ENC_ENCODED_FRAMES),
              (pj_uint64_t)kFrames);
    EXPECT_EQ(vid_stream_count_get(s->st.enc.cnt, PJMEDIA_VID_ENC_KEY_FRAMES), 1u);
}

} // namespace vp8

} // namespace
