/* The video stream's receive path over a decoding stream record made by
 * hand (a running decoding channel, its RTP sessions, a jitter buffer, one
 * RTCP session and a codec that reads a one-byte payload descriptor:
 * bit 0 key frame, bit 1 start of partition). Packets are built with
 * their header extensions and handed to the callbacks the splitter would
 * call; the events the stream posts are read back from the event
 * manager. */
#include "ko_test.h"
#include "ko_test_stream.h"
#include "ko_test_vid_stream.h"
#include "ko_test_video.h"
#include "stream_sessions.h"
#include "vid_stream_int.h"

#include <pjmedia/event.h>
#include <pjmedia/ko_codec_names.h>
#include <pjmedia/stream/rtp_ext.h>

#include <pj/os.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<pj_uint8_t>;

// The SSRCs differ in all bytes between the layers, and each FEC stream shares three bytes with
// its media stream, which makes log lines easy to match.
const pj_uint32_t kSsrcA = 0x0A0A0A0A;     /* current layer */
const pj_uint32_t kSsrcB = 0x0B0B0B0B;     /* the other simulcast layer */
const pj_uint32_t kFecA = 0x0A0A0AFE;
const pj_uint32_t kFecB = 0x0B0B0BFE;
const unsigned kPtVp8 = 102;
const unsigned kPtFec = 118;
const unsigned kPtOob = 119;
// Packets a new layer must show in order before it counts. It also sizes the simulcast cache (3 *
// 4 = 12 entries) and fixes the 104 - 3 expected after the switch.
const unsigned kProbation = 3;

/* Descriptor byte of the test codec. */
const pj_uint8_t kKey = 0x01;
// Used in nearly all test packets, so that a frame start is seen although the payload is no real
// VP8.
const pj_uint8_t kStart = 0x02;

pj_status_t test_frame_info(pjmedia_vid_codec *, unsigned, const pj_uint8_t *data, pj_size_t len,
                            pjmedia_vid_frame_info *info)
{
    // The descriptor is read from data[0], so an empty payload has to be refused first.
    if (!len)
        return PJ_ETOOSMALL;
    std::memset(info, 0, sizeof(*info));
    info->key_frame = (data[0] & kKey) ? PJ_TRUE : PJ_FALSE;
    info->flags = (data[0] & kStart) ? PJMEDIA_VID_FRM_INFO_START_OF_PARTITION : 0;
    info->desc_len = 1;
    return PJ_SUCCESS;
}

// The other operations are null. The receive path under test may ask only for frame information;
// decoding with this codec would call through a null pointer.
pjmedia_vid_codec_op g_codec_op = {.get_frame_info = &test_frame_info};

/* One one-byte extension element. */
struct Ext
{
    // The id must fit in four bits and the data must be 1 to 16 bytes long, as the header byte
    // stores the length minus one in its low half.
    pj_uint8_t id;
    bytes data;
};

/* An RTP packet; with elements, behind a multiple header of the given
 * profile ("ko" is the zero-rate signature). */
bytes packet(unsigned pt, pj_uint16_t seq, pj_uint32_t ts, pj_uint32_t ssrc, bool marker,
             const bytes &payload, const std::vector<Ext> &ext = {},
             pj_uint16_t profile = RTP_EXT_SIG_REVERSED)
{
    bytes p = ko_test::rtp_packet((int)pt, seq, ts, {}, ssrc);
    if (marker)
        p[1] |= 0x80;
    if (!ext.empty()) {
        // Sets the extension bit. Without it a receiver would take the extension bytes for
        // payload.
        p[0] |= 0x10;
        bytes body;
        for (const Ext &e : ext) {
            // Element 3 with one byte gives 0x30, element 8 with three bytes gives 0x82.
            body.push_back((pj_uint8_t)(e.id << 4 | (e.data.size() - 1)));
            body.insert(body.end(), e.data.begin(), e.data.end());
        }
        // The extension length is counted in words, so the body is filled with zeros, which a
        // reader skips. One element with one byte makes 2 bytes and gets 2 zeros.
        while (body.size() % 4)
            body.push_back(0);
        // Low byte first, the reverse of network order: the profile constants are the values that
        // a little-endian machine reads from the packet.
        p.push_back((pj_uint8_t)profile);
        p.push_back((pj_uint8_t)(profile >> 8));
        p.push_back(0);
        // The number of words in the body, without this four-byte header. The high byte above is
        // fixed at zero, so the body is limited to 255 words.
        p.push_back((pj_uint8_t)(body.size() / 4));
        p.insert(p.end(), body.begin(), body.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct Seen
{
    pjmedia_event_type type;
    // The event's whole data buffer, whatever part of it the event type uses. The tests copy their
    // struct out of the front.
    bytes data;
};

/* What one jitter-buffer slot holds. */
struct Slot
{
    pj_uint8_t type;
    int seq;
    pjmedia_frame rec;
};

class VidRx : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_event_mgr_create(pool("events"), 0, &mgr_), PJ_SUCCESS);
        // The null publisher subscribes to all sources, so the stream's events and the test's own
        // marker arrive through one queue and keep their order.
        ASSERT_EQ(pjmedia_event_subscribe(mgr_, &on_event, this, nullptr), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The stream is taken down before the event manager, to which it may still post.
        destroy_stream();
        if (mgr_) {
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }

    /* The record goes with its pool; what it made goes first. */
    void destroy_stream()
    {
        // Tests with a loop call this before their first make(), and TearDown calls it for tests
        // that made no stream.
        if (!s_)
            return;
        pjmedia_jbuf_destroy(s_->jb);
        // Exists only for a simulcast stream.
        if (s_->dec->rx_cache)
            ko_rx_packet_cache_destroy(s_->dec->rx_cache);
        for (ko_mutex_t *m : {s_->dec_mutex, s_->fec_mutex, s_->rtcp_mutex, s_->event_mutex})
            ko_mutex_destroy(m);
        // Both objects were built by placement new in pool memory. Their destructors are called by
        // hand and the pool gives back the memory; a delete would be wrong here.
        s_->dec->~pjmedia_vid_channel();
        s_->~pjmedia_vid_stream();
        // Keeps TearDown from destroying the same stream again.
        s_ = nullptr;
    }

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        VidRx *f = static_cast<VidRx *>(user);
        std::lock_guard<std::mutex> g(f->ev_mx_);
        // The marker is known by the address of marker_ as its source and is not stored among the
        // events.
        if (ev->src == &f->marker_)
            f->drained_ = true;
        else
            f->events_.push_back(
                {ev->type, bytes(ev->data.buf, ev->data.buf + sizeof(ev->data.buf))});
        f->ev_cv_.notify_all();
        return PJ_SUCCESS;
    }
    /* The events of type posted so far: a marker published last arrives
     * after all of them. */
    std::vector<Seen> events(pjmedia_event_type type)
    {
        {
            std::lock_guard<std::mutex> g(ev_mx_);
            // Reset before the marker is published. The flag left by an earlier call would end the
            // wait at once, and events still on their way would be missed.
            drained_ = false;
        }
        pjmedia_event ev;
        pjmedia_event_init(&ev, PJMEDIA_EVENT_NONE, nullptr, &marker_);
        // Posted to the queue and not delivered on the spot, so it takes its place behind
        // everything the stream has posted.
        EXPECT_EQ(pjmedia_event_publish(mgr_, &marker_, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        std::unique_lock<std::mutex> g(ev_mx_);
        EXPECT_TRUE(ev_cv_.wait_for(g, std::chrono::seconds(10), [&] { return drained_; }));
        std::vector<Seen> out;
        // The list is not cleared, so a later call returns the earlier events again. A count that
        // stays at 1 therefore means that no further event came.
        for (const Seen &e : events_) {
            if (e.type == type)
                out.push_back(e);
        }
        return out;
    }

    /* A running decoding stream of VP8 on kSsrcA; simulcast adds layer B
     * in slot 1, in probation until it is first seen. */
    pjmedia_vid_stream *make(bool simulcast = false, pj_uint32_t ext_mask = 0)
    {
        pj_pool_t *p = pool("vid", 64000, 64000);
        // The memory is zeroed and the constructor then run in place, as the record has members
        // that need one. destroy_stream() has to undo exactly this.
        s_ = new (pj_pool_zalloc(p, sizeof(pjmedia_vid_stream))) pjmedia_vid_stream();
        s_->pool = p;
        std::snprintf(s_->name, sizeof(s_->name), "vid_str_0_test");
        pjmedia_vid_stream_info &in = s_->info;
        in.dir = PJMEDIA_VID_STREAM_DIR_DECODING;
        in.rx_pt = kPtVp8;
        in.rx_fec_pt = kPtFec;
        in.rx_oob_nack_pt = kPtOob;
        in.rx_ssrc = kSsrcA;
        in.codec_info.clock_rate = 90000;
        in.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_VPX;
        in.ext_mask = ext_mask;
        in.stream_cache_entries = 50;
        in.simulcast_decoding_enabled = simulcast;
        // Both layers are filled in each time; only simulcast_decoding_enabled decides whether
        // they are used.
        in.simulcast_rx[0] = {kSsrcA, kFecA, 0};
        in.simulcast_rx[1] = {kSsrcB, kFecB, 0};
        in.probation_min_sequential = kProbation;
        in.rx_pkt_cache_stale_threshold_ms = 1000;
        s_->param = PJ_POOL_ZALLOC_T(p, pjmedia_vid_codec_param);
        codec_.op = &g_codec_op;
        s_->codec = &codec_;
        // Just a non-null address for the receive path. There is no transport behind it, so a test
        // must not make the stream send.
        s_->tp = reinterpret_cast<pjmedia_transport *>(&tp_);
        EXPECT_EQ(ko_mutex_create_recursive(p, "vid-decode", KO_MUTEX_UNCHECKED, &s_->dec_mutex),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_create_recursive(p, "vid-fec", KO_MUTEX_UNCHECKED, &s_->fec_mutex),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_create_recursive(p, "vid-rtcp-state", KO_MUTEX_UNCHECKED,
                                            &s_->rtcp_mutex),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_mutex_create_recursive(p, "vid-event", KO_MUTEX_UNCHECKED,
                                            &s_->event_mutex),
                  PJ_SUCCESS);
        pjmedia_vid_channel *ch =
            new (pj_pool_zalloc(p, sizeof(pjmedia_vid_channel))) pjmedia_vid_channel();
        ch->stream = s_;
        ch->dir = PJMEDIA_VID_STREAM_DIR_DECODING;
        ch->pt = kPtVp8;
        ch->paused = 0;
        const unsigned pts[VID_SES_KINDS] = {kPtVp8, kPtFec, kPtOob};
        for (int k = 0; k < VID_SES_KINDS; ++k) {
            for (int slot = 0; slot < 2; ++slot)
                EXPECT_EQ(pjmedia_rtp_session_init(&ch->ses[k][slot], (int)pts[k], 0, 0, 0, 0,
                                                   nullptr),
                          PJ_SUCCESS);
            // Slot 0 is the current session of each kind. A simulcast switch moves these pointers
            // to slot 1.
            ch->cur[k] = &ch->ses[k][0];
            // The number of packets layer B still has to show. Only slot 1 gets it, so layer A is
            // taken from its first packet on.
            if (simulcast)
                ch->reinit_marker[k][1] = kProbation;
        }
        if (simulcast) {
            EXPECT_EQ(ko_rx_packet_cache_create(p, "vid_rx_pkt_cache", kProbation * 4,
                                                &ch->rx_cache),
                      PJ_SUCCESS);
        }
        s_->dec = ch;
        EXPECT_EQ(pjmedia_jbuf_create(p, "vid_jb", 1480, 33, 90000, 600, 100.0f, 0, 0, 0, 0, 0,
                                      0, PJ_TRUE, PJ_FALSE, PJ_FALSE, &s_->jb),
                  PJ_SUCCESS);
        // Recovered packets come back into the stream through this callback, with s_ as its user
        // data.
        EXPECT_EQ(pjmedia_rtp_fec_receiver_create(p, &vid_stream_on_fec_recovered, s_,
                                                  &s_->fec_receiver),
                  PJ_SUCCESS);
        // The SSRC passed here is the local one. The peer's is learned from the packets that
        // arrive.
        s_->rtcp[0] = sessions_.make_apart("peer", ko_test::kMediaSsrc);
        s_->rtcp_cnt = 1;
        return s_;
    }

    void deliver(const bytes &pkt, pj_uint32_t ssrc = kSsrcA)
    {
        bytes copy = pkt; /* the splitter's buffer is writable */
        // The mask removes the marker bit, which shares the byte with the payload type.
        vid_stream_rx_rtp_cb(s_, copy.data(), (pj_ssize_t)copy.size(), copy[1] & 0x7F, ssrc);
    }
    void deliver_oob(const bytes &pkt, pj_uint16_t orig_seq)
    {
        bytes copy = pkt;
        // The original number is appended in network order behind the payload: for 3 the last two
        // bytes are 00 03.
        copy.push_back((pj_uint8_t)(orig_seq >> 8));
        copy.push_back((pj_uint8_t)orig_seq);
        vid_stream_rx_oob_nack_cb(s_, copy.data(), (pj_ssize_t)copy.size(), kPtOob, kSsrcA);
    }
    /* Packets seq..seq+n-1 of one-packet frames 3,000 ticks apart. */
    void deliver_run(pj_uint16_t seq, unsigned n, pj_uint32_t ssrc = kSsrcA,
                     pj_uint32_t ts0 = 0)
    {
        for (unsigned i = 0; i < n; ++i) {
            const pj_uint16_t q = (pj_uint16_t)(seq + i);
            // The timestamp is computed from the sequence number, so separate runs fit together:
            // packet 4 has 12,000 whether it comes alone or in a run. ts0 shifts the whole run.
            deliver(packet(kPtVp8, q, ts0 + 3000u * q, ssrc, true, {kStart, 0xAA}), ssrc);
        }
    }
    std::vector<Slot> slots()
    {
        std::vector<Slot> out;
        const unsigned n = pjmedia_jbuf_get_size(s_->jb);
        for (unsigned i = 0; i < n; ++i) {
            Slot sl;
            std::memset(&sl.rec, 0, sizeof(sl.rec));
            // Places kept for missing packets are passed over, so a hole appears as a number left
            // out of the list.
            if (pjmedia_jbuf_peek_frame_info(s_->jb, i, &sl.rec, &sl.type, &sl.seq) ==
                    PJ_SUCCESS &&
                sl.type == PJMEDIA_JB_NORMAL_FRAME)
                out.push_back(sl);
        }
        return out;
    }
    // Uses the RTP number stored in the record, which is what the sender wrote, or the original
    // number for a resend.
    std::vector<int> buffered_seqs()
    {
        std::vector<int> out;
        for (const Slot &sl : slots())
            out.push_back(sl.rec.rtp_seq);
        return out;
    }

    pjmedia_vid_stream *s_ = nullptr;
    pjmedia_vid_codec codec_ = {};
    int tp_ = 0;
    stream_test::Sessions sessions_{90000, 1};
    pjmedia_event_mgr *mgr_ = nullptr;
    // Only its address matters, as an event source that no stream can have.
    int marker_ = 0;
    std::mutex ev_mx_;
    std::condition_variable ev_cv_;
    // Guarded by ev_mx_, since the event thread writes it.
    std::vector<Seen> events_;
    bool drained_ = false;
};

/* ---- receive errors and bounds ----------------------------------------- */

TEST_F(VidRx, ARepeatedReceiveErrorIsLoggedOnce)
{
    make();
    const char *line = "Unable to receive RTP packet, recv() returned";
    // A negative size carries the error code with its sign turned, and there is no data to look
    // at.
    for (int i = 0; i < 3; ++i)
        vid_stream_rx_rtp_cb(s_, nullptr, -PJ_ETIMEDOUT, 0, kSsrcA);
    EXPECT_EQ(log_.count(line), 1u);
    vid_stream_rx_rtp_cb(s_, nullptr, -PJ_ECANCELLED, 0, kSsrcA);
    EXPECT_EQ(log_.count(line), 2u) << "another error is news";
    // Clears the remembered error. Without this packet the cancelled error that follows would
    // count as a repeat and stay out of the log.
    deliver_run(1, 1);
    vid_stream_rx_rtp_cb(s_, nullptr, -PJ_ECANCELLED, 0, kSsrcA);
    EXPECT_EQ(log_.count(line), 3u) << "a good packet in between clears the last error";
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1}));
}

TEST_F(VidRx, ShortOobNackPacketsAreDroppedBeforeTheirTailIsRead)
{
    make();
    /* Exact-size buffers, so a read of the tail of too short a packet is
     * caught; none of them reaches the decoder. */
    const bytes full = packet(kPtOob, 7, 21000, kSsrcA, true, {});
    for (size_t n = 0; n < VID_STREAM_OOB_NACK_MIN; ++n) {
        SCOPED_TRACE(n);
        // The packet is 12 bytes of header without payload. Lengths beyond it are filled with
        // zeros, so n alone decides.
        bytes b(full.begin(), full.begin() + (long)std::min(n, full.size()));
        b.resize(n, 0);
        vid_stream_rx_oob_nack_cb(s_, n ? b.data() : nullptr, (pj_ssize_t)n, kPtOob, kSsrcA);
    }
    // The refusal comes before the packet is counted, not only before it is decoded.
    EXPECT_EQ(s_->rx.received.load(), 0u);
    EXPECT_EQ(s_->rtcp[0]->rx.bad, 0) << "no decode of a packet cut to its tail";
    /* A header and the two bytes: read, though it has no payload to put. */
    deliver_oob(full, 5);
    // Fourteen bytes, a header and the two-byte tail, are the shortest that count as received.
    EXPECT_EQ(s_->rx.received.load(), 1u);
}

TEST_F(VidRx, OobNackPacketTakesBackItsFirstSequenceNumber)
{
    make();
    deliver_run(1, 2);
    deliver_run(4, 1);
    // Number 900 belongs to the resend's own session; the 3 at the end is what fills the hole
    // between 2 and 4.
    deliver_oob(packet(kPtOob, 900, 9000, kSsrcA, true, {kStart, 0xBB}), 3);
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3, 4}));
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_OOB_NACK_PKTS), 1u);
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_NACKED_PKTS), 0u)
        << "an out-of-band resend is not counted twice";
    // Packets 1, 2 and 4. The resend does not enter the RTCP statistics, so the reported loss is
    // not hidden by it.
    EXPECT_EQ(s_->rtcp[0]->received, 3u) << "the resend is not accounted as a new packet";

    /* A jump in the resends' own numbering is no restart of the media. */
    deliver_oob(packet(kPtOob, 30000, 15000, kSsrcA, true, {kStart, 0xBB}), 5);
    deliver_oob(packet(kPtOob, 30001, 18000, kSsrcA, true, {kStart, 0xBB}), 6);
    // 30000 is far from 900, so that resend is refused and 5 stays missing. 30001 follows on it
    // and is accepted, which brings in 6. Packets 1 to 4 are still there: on the media session the
    // same jump would have emptied the buffer.
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3, 4, 6}));
}

/* Every truncation of a packet with extensions, through each entry point
 * and both decoders, with exact-size buffers: nothing is over-read, no
 * truncated packet is put. */
TEST_F(VidRx, EveryTruncationIsRefusedOrReadInBounds)
{
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure);
        destroy_stream();
        // All low mask bits are on, so each extension parser gets to see the cut packets.
        make(false, 0xFFFF);
        s_->info.rtp_incoming_secure_buf = secure;
        const bytes full =
            packet(kPtVp8, 10, 30000, kSsrcA, true, {kKey | kStart, 1, 2, 3},
                   {{3, {0x08}}, {8, {0x0D, 2, 3}}, {10, {0x12, 0x34}}, {5, {4, 5}}});
        for (size_t n = 0; n < full.size(); ++n) {
            // Allocated to exactly n bytes, so that a sanitizer reports a read even one byte past
            // the end.
            bytes b(full.begin(), full.begin() + (long)n);
            void *data = n ? b.data() : nullptr;
            // The same cut buffer goes through the media, resend and FEC entry points in turn,
            // each of which has its own length check.
            vid_stream_rx_rtp_cb(s_, data, (pj_ssize_t)n, kPtVp8, kSsrcA);
            vid_stream_rx_oob_nack_cb(s_, data, (pj_ssize_t)n, kPtOob, kSsrcA);
            vid_stream_rx_fec_cb(s_, data, (pj_ssize_t)n, kPtFec, kSsrcA);
        }
        // The uncut payload has 4 bytes. A record of 4 or more would mean that the size was not
        // taken from the bytes received.
        for (const Slot &sl : slots())
            EXPECT_LT(sl.rec.size, 4u) << "a cut payload, never more than was there";
    }
}

/* ---- the jitter-buffer record ------------------------------------------- */

struct RecordCase
{
    const char *name;
    unsigned pt;
    bool marker;
    pj_uint8_t desc;            /* the codec's descriptor byte */
    std::vector<Ext> ext;
    // The complete value and not a mask: a flag that is set without reason fails the case too.
    pj_uint32_t bit_info;
    // An int, so that -1 can stand apart from the tag values, which include 0.
    int ext_tag;                /* -1: none */
};

class VidRxRecord : public VidRx, public ::testing::WithParamInterface<RecordCase>
{
};

// The rows show which source wins. For an unknown payload type the codec is not asked, and element
// 3 with 0x08 gives 0x0C. For VP8 the codec's answer counts and 0x09 is cut to 0x05, unless
// element 8 marks the frame as in the LTRP row, which keeps the 0x0C inside 0x80C. A tag is set
// only when element 8 brings a second byte.
const RecordCase kRecordCases[] = {
    {"marker_ends_a_frame", kPtVp8, true, kStart, {}, VID_JB_MARKER, -1},
    {"no_marker", kPtVp8, false, kStart, {}, 0, -1},
    {"codec_key", kPtVp8, false, kKey, {}, PJMEDIA_VID_FRM_KEYFRAME, -1},
    /* "VO" with orientation bits and the key bit; the codec says not key. */
    {"codec_not_key_clears_vo_key", kPtVp8, false, 0, {{3, {0x09}}}, 0x05, -1},
    {"ltrp_keeps_key_bit", kPtVp8, false, 0, {{3, {0x08}}, {8, {0x08}}}, 0x80C, -1},
    {"lt_golden_with_index", kPtVp8, true, 0, {{8, {0x05, 7}}}, VID_JB_MARKER | 0x400, 7},
    {"lt_golden_without_index", kPtVp8, false, 0, {{8, {0x04}}}, 0x400, -1},
    {"unknown_pt_keeps_vo", 120, false, 0, {{3, {0x08}}}, 0x0C, -1},
};

TEST_P(VidRxRecord, BitInfoAndTag)
{
    const RecordCase &c = GetParam();
    make();
    deliver(packet(c.pt, 1, 3000, kSsrcA, c.marker, {c.desc, 0x55}, c.ext));
    const std::vector<Slot> got = slots();
    ASSERT_EQ(got.size(), 1u);
    const pjmedia_frame &r = got[0].rec;
    EXPECT_EQ(r.bit_info, c.bit_info) << std::hex << r.bit_info;
    // Folds the flag and the tag into one number for the comparison. The tag means nothing while
    // the flag is off.
    EXPECT_EQ(r.has_ext_tag ? (int)r.ext_tag : -1, c.ext_tag);
    EXPECT_EQ(r.timestamp.u64, 3000u);
    EXPECT_EQ(r.rtp_seq, 1);
    if (c.pt == kPtVp8) {
        EXPECT_EQ(r.payload_offset, 1u);
        // The codec type is in the low four bits, so the rest is masked away.
        EXPECT_EQ(r.extra1 & 0xFu, (pj_uint32_t)VID_CODEC_TYPE_VP8);
    } else {
        // An unknown payload type is still stored, but without codec information, and extra1 stays
        // zero.
        EXPECT_TRUE(log_.contains("Unsupported codec for jbuf."));
        EXPECT_EQ(r.extra1, 0u);
    }
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Flags, VidRxRecord, ::testing::ValuesIn(kRecordCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidRx, HashAndMarkedIndexNeedTheirMaskBits)
{
    // Bits 7 and 9 are the ids 8 and 10 less one. The same packet is sent without and with them.
    for (pj_uint32_t mask : {0u, (1u << 9) | (1u << 7)}) {
        SCOPED_TRACE(mask);
        destroy_stream();
        make(false, mask);
        s_->param->common_param.enable_ltr_pool = 1;
        /* "LI": plain index 4 (this frame is kept), marked index 2 (it
         * references that LTR); "CR" 0x1234. */
        deliver(packet(kPtVp8, 9, 3000, kSsrcA, true, {0, 0},
                       {{8, {0x04, 0x82}}, {10, {0x12, 0x34}}}));
        const std::vector<Slot> got = slots();
        ASSERT_EQ(got.size(), 1u);
        const pjmedia_frame &r = got[0].rec;
        EXPECT_TRUE(r.ltr_marked);
        EXPECT_EQ(r.ltr_index, 4);
        // The id kept for the LTR is the packet's sequence number, 9. This and the plain index are
        // stored under both masks.
        EXPECT_EQ(r.ltr_rtp_id, 9);
        // 0x82 is the mark 0x80 and index 2. The reference and the hash are read only when the
        // mask allows it.
        EXPECT_EQ(r.is_ltrp != 0, mask != 0);
        EXPECT_EQ(r.has_frame_hash != 0, mask != 0);
        if (mask) {
            EXPECT_EQ(r.ltrp_ref_index, 2);
            EXPECT_EQ(r.frame_hash, 0x1234);
        }
    }
}

/* ---- events ------------------------------------------------------------- */

TEST_F(VidRx, InitialReportIsAskedForOnceAtTheTenthPacket)
{
    make();
    deliver_run(1, 9);
    EXPECT_TRUE(events(PJMEDIA_EVENT_SEND_RTCP).empty());
    // The tenth packet: nine have been checked to post nothing, so the test pins the exact count.
    deliver_run(10, 1);
    std::vector<Seen> got = events(PJMEDIA_EVENT_SEND_RTCP);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data[0], PJMEDIA_VID_STREAM_SEND_INITIAL_RR);
    deliver_run(11, 20);
    // Still the one event from before, so twenty more packets asked for nothing.
    EXPECT_EQ(events(PJMEDIA_EVENT_SEND_RTCP).size(), 1u);
    EXPECT_EQ(log_.count("Sending initial RTCP RR"), 1u);
}

TEST_F(VidRx, PeerSignalsArePublishedOnce)
{
    make();
    // The zero-rate signature is waited for only in this state. The first packet moves it on to
    // Added, which is why the second and third post no further update.
    s_->zero_rate = kZeroRateStateWaitPeer;
    for (pj_uint16_t q = 1; q <= 3; ++q)
        deliver(packet(kPtVp8, q, 3000u * q, kSsrcA, true, {kStart, 0},
                       {{5, {40, 50}}, {8, {0x03, 6, 9}}}, RTP_EXT_SIG_ZERO_RATE));

    const std::vector<Seen> ib = events(PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH);
    ASSERT_EQ(ib.size(), 1u);
    pjmedia_vid_stream_initial_bw_event e;
    // Copied, because a byte vector gives no promise of alignment for the struct.
    std::memcpy(&e, ib[0].data.data(), sizeof(e));
    EXPECT_EQ(e.peer_ssrc, kSsrcA);
    EXPECT_EQ(e.rate[0], 40);
    EXPECT_EQ(e.rate[1], 50);

    EXPECT_EQ(events(PJMEDIA_EVENT_KO_SIG_EXT_UPDATED).size(), 1u);
    EXPECT_EQ(s_->zero_rate, kZeroRateStateAdded);

    /* Each packet acknowledging references is passed on. */
    const std::vector<Seen> lt = events(PJMEDIA_EVENT_LTRP);
    // Unlike the two signals above, reference acknowledgements are not reduced to one, as each can
    // name other references.
    ASSERT_EQ(lt.size(), 3u);
    EXPECT_EQ(bytes(lt[0].data.begin(), lt[0].data.begin() + 3), bytes({0x03, 6, 9}));
}

TEST_F(VidRx, Vp8OnAnH26xOnlyStreamAsksForTheSwitchOnce)
{
    make();
    s_->info.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_H26X;
    bytes p = packet(kPtVp8, 1, 0, kSsrcA, true, {0});
    // Uses the watch entry point, which takes VP8 packets on a stream that decodes another scheme.
    // Three packets give one request.
    for (int i = 0; i < 3; ++i)
        vid_stream_rx_vp8_watch_cb(s_, p.data(), (pj_ssize_t)p.size(), kPtVp8, kSsrcA);
    EXPECT_EQ(events(PJMEDIA_EVENT_VIDEO_SWITCH_TO_VPX).size(), 1u);
}

/* ---- the sequence check -------------------------------------------------- */

/* A jump far from the run is refused; a second packet after it is the
 * sender's restart, which empties the buffer and is not put itself. A new
 * SSRC on the session becomes the RTCP session's peer. */
TEST_F(VidRx, SequenceJumpRestartAndNewSsrc)
{
    make();
    deliver_run(1, 3);
    // The refused number is remembered while the buffer stays as it is, so a single stray packet
    // does no harm.
    deliver_run(20000, 1);
    EXPECT_TRUE(log_.contains("on_rx_rtp: discard packet, seq_st->status.flag.bad, seq 20000"));
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3}));
    // The number right after the refused one is taken as proof of a restart. This packet pays for
    // the reset and is lost; 20002 is the first one stored.
    deliver_run(20001, 1);
    EXPECT_TRUE(log_.contains("Jitter buffer and fec receiver reset"));
    EXPECT_TRUE(buffered_seqs().empty());
    deliver_run(20002, 1);
    EXPECT_EQ(buffered_seqs(), std::vector<int>({20002}));

    // Only the SSRC in the header changes. deliver() still passes kSsrcA, so the packet reaches
    // the same session with a new sender inside.
    deliver(packet(kPtVp8, 20003, 3000u * 20003, 0x0C0C0C0C, true, {kStart, 0}));
    EXPECT_TRUE(log_.contains("Changed RTP peer SSRC 0C0C0C0C (previously 0A0A0A0A)"));
    EXPECT_EQ(s_->rtcp[0]->peer_ssrc, 0x0C0C0C0Cu);
}

/* ---- channel state, FEC ------------------------------------------------- */

TEST_F(VidRx, PausedChannelCountsButStoresNothing)
{
    make();
    // The pause takes effect after the accounting, so the RTCP statistics go on and the peer does
    // not see a loss.
    s_->dec->paused = VID_STREAM_PAUSE_API;
    deliver_run(1, 3);
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(s_->rtcp[0]->received, 3u);
    s_->dec->paused = 0;
    // Accepted at once: the sequence state kept pace during the pause and did not have to start
    // again.
    deliver_run(4, 1);
    EXPECT_EQ(buffered_seqs(), std::vector<int>({4}));
}

TEST_F(VidRx, FecIntake)
{
    make();
    const bytes fec = packet(kPtFec, 1, 3000, kFecA, false, bytes(20, 0x5A));
    /* Shorter than a header and the FEC header: refused before it is read. */
    bytes cut(fec.begin(), fec.begin() + VID_STREAM_FEC_MIN_HDR + PJMEDIA_RTP_HDR_LEN - 1);
    // 14 + 12 - 1 = 25 bytes, one short of an RTP header and the smallest FEC header.
    vid_stream_rx_fec_cb(s_, cut.data(), (pj_ssize_t)cut.size(), kPtFec, kFecA);
    EXPECT_TRUE(log_.contains("on_rx_fec bytes_read 25 error"));
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_PKTS), 0u);

    bytes b = fec;
    vid_stream_rx_fec_cb(s_, b.data(), (pj_ssize_t)b.size(), kPtFec, kFecA);
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_PKTS), 1u);
    // Counts the payload alone: the packet has 32 bytes, 12 of them RTP header.
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_BYTES), 20u);
    EXPECT_EQ(s_->fec_receiver->state->fec_count, 1u);
    EXPECT_TRUE(slots().empty()) << "a FEC packet is no media";

    // For FEC a pause is checked before the counting, so the second packet leaves the count at 1.
    // Media on a paused channel is still accounted.
    s_->dec->paused = VID_STREAM_PAUSE_AUTO;
    b = packet(kPtFec, 2, 3000, kFecA, false, bytes(20, 0x5A));
    vid_stream_rx_fec_cb(s_, b.data(), (pj_ssize_t)b.size(), kPtFec, kFecA);
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_PKTS), 1u);
    EXPECT_TRUE(log_.contains("on_rx_fec channel->paused 2"));
}

TEST_F(VidRx, RecoveredPacketJoinsTheCurrentLayer)
{
    make();
    deliver_run(1, 1);
    /* The receiver rebuilds a packet with whatever SSRC its FEC carried. */
    const bytes rebuilt = packet(kPtVp8, 2, 6000, 0xDEADBEEF, true, {kStart, 1});
    // Calls the receiver's callback directly, which tests the way back into the stream without
    // needing FEC data that really repairs something.
    s_->fec_receiver->on_repaired(s_->fec_receiver->user_data, rebuilt.data(),
                                  (unsigned)rebuilt.size());
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2}));
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_FEC_RECOVERED), 1u);
    // The SSRC of a rebuilt packet is not to be trusted as news of the peer: 0xDEADBEEF must
    // change neither the session nor the RTCP peer.
    EXPECT_EQ(s_->dec->cur[VID_SES_MEDIA]->peer_ssrc, kSsrcA);
    EXPECT_FALSE(log_.contains("Changed RTP peer SSRC"));
}

/* ---- estimators and probing --------------------------------------------- */

/* Media and FEC packets are traffic to the receive-side estimator; a
 * resend is not, and estimation on the sender side takes none. */
TEST_F(VidRx, EstimatorSeesMediaAndFecButNoResend)
{
    for (bool sender_side : {false, true}) {
        SCOPED_TRACE(sender_side);
        destroy_stream();
        ko_test::VidFakeBwe bwe;
        make();
        s_->bwe = &bwe.base;
        s_->bwe_stream = &bwe.att;
        s_->info.run_bwe_on_sender_side = sender_side;
        s_->rtcp[0]->peer_ssrc = kSsrcA;
        deliver_run(1, 3);
        deliver_oob(packet(kPtOob, 50, 9000, kSsrcA, true, {kStart, 0}), 4);
        bytes fec = packet(kPtFec, 1, 3000, kFecA, false, bytes(20, 0x5A));
        vid_stream_rx_fec_cb(s_, fec.data(), (pj_ssize_t)fec.size(), kPtFec, kFecA);
        // Three media packets and one FEC packet make 4. The resend of packet 4 is stored, as the
        // next check shows, but left out of the estimate.
        EXPECT_EQ(bwe.packets, sender_side ? 0u : 4u);
        EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3, 4}));
    }
}

/* A probe packet of the peer's cluster is measured with one RTCP session;
 * a group call's stream leaves it. */
TEST_F(VidRx, ProbePacketsAreMeasuredInAOneToOneCall)
{
    // Registers the parser in a table shared by the whole process. The reset at the end of the
    // test takes it out again.
    ASSERT_EQ(probing_ext_register_parser(), PJ_SUCCESS);
    make();
    probing_controller *pc = nullptr;
    ASSERT_EQ(probing_controller_create(pool("probing"), nullptr, &pc), PJ_SUCCESS);
    s_->probing = pc;
    // The element's first byte is the cluster id, 7 in each of them, so the three packets are
    // counted as one cluster.
    for (pj_uint16_t q = 1; q <= 3; ++q)
        deliver(packet(kPtVp8, q, 3000u * q, kSsrcA, true, {kStart, 0}, {{9, {7, (pj_uint8_t)q}}}));
    EXPECT_EQ(s_->rx.probe.state, PROBING_STATE_RECEIVING);
    EXPECT_EQ(s_->rx.probe.highest_id, 7);
    EXPECT_EQ(s_->rx.probe.packets, 3);

    // A second RTCP session is what makes the stream a group call here.
    s_->rtcp[1] = sessions_.make_apart("other", ko_test::kMediaSsrc);
    s_->rtcp_cnt = 2;
    deliver(packet(kPtVp8, 4, 12000, kSsrcA, true, {kStart, 0}, {{9, {7, 4}}}));
    EXPECT_EQ(s_->rx.probe.packets, 3);
    EXPECT_TRUE(log_.contains("handle_probing: validate probing for group call case"));
    s_->rtcp_cnt = 1;
    EXPECT_EQ(probing_controller_destroy(pc), PJ_SUCCESS);
    pjmedia_rtp_ext_table_reset();
}

/* ---- simulcast ---------------------------------------------------------- */

struct CacheCase
{
    const char *name;
    pj_uint16_t flag;
    bool marker;
    pj_uint32_t ses_count, cur_count;
    bool cached;
};

// Any one of three conditions sends a packet to the cache: probation, no marker, or fewer packets
// than the current layer. A switch needs none of them to hold, and equal counts are enough, 10
// against 10.
const CacheCase kCacheCases[] = {
    {"in_probation", PJMEDIA_RTP_SEQ_PROBATION, true, 100, 10, true},
    {"not_a_marker", 0, false, 100, 10, true},
    {"fewer_packets_than_current", 0, true, 9, 10, true},
    {"as_many_packets_switches", 0, true, 10, 10, false},
    {"more_packets_switches", 0, true, 11, 10, false},
};

class VidRxCache : public ::testing::TestWithParam<CacheCase>
{
};

TEST_P(VidRxCache, Decision)
{
    const CacheCase &c = GetParam();
    // Compared with PJ_FALSE first, so that any non-zero answer counts as true.
    EXPECT_EQ(vid_stream_should_cache_for_simulcast(c.flag, c.marker ? PJ_TRUE : PJ_FALSE,
                                                    c.ses_count, c.cur_count) != PJ_FALSE,
              c.cached);
}

INSTANTIATE_TEST_SUITE_P(Simulcast, VidRxCache, ::testing::ValuesIn(kCacheCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(VidRx, SimulcastSwitchReplaysTheCacheAndDropsStalePackets)
{
    make(true);
    // Four packets are what layer B has to match before it may take over.
    deliver_run(1, 4, kSsrcA);          /* layer A: 4 packets */
    ASSERT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3, 4}));

    /* Layer B: a packet 2 s older than the switch, three in probation,
     * one without marker, then the marker that switches. */
    const pj_uint32_t ts = 900000;
    auto b = [&](pj_uint16_t seq, pj_uint32_t t, bool m) {
        deliver(packet(kPtVp8, seq, t, kSsrcB, m, {kStart, 0xB0}), kSsrcB);
    };
    // 180,000 ticks at 90 kHz are 2 s, twice the stale limit of 1000 ms set in make().
    b(100, ts - 180000, true);
    b(101, ts - 9000, true);
    b(102, ts - 6000, true);
    b(103, ts - 3000, false);
    EXPECT_EQ(buffered_seqs(), std::vector<int>({1, 2, 3, 4})) << "cached, not decoded";
    // 100 to 103 are held back: the first three by probation, 103 because it has no marker. A
    // switch happens only where a frame ends.
    EXPECT_EQ(s_->rx.cached.load(), 4u);
    EXPECT_EQ(s_->rx.switches.load(), 0u);
    EXPECT_EQ(s_->rtcp[0]->received, 4u) << "the layer not shown is not accounted";
    b(104, ts, true);

    EXPECT_EQ(s_->rx.switches.load(), 1u);
    // Media and FEC move to slot 1 together; FEC of layer A could not repair packets of layer B.
    EXPECT_EQ(s_->dec->cur[VID_SES_MEDIA], &s_->dec->ses[VID_SES_MEDIA][1]);
    EXPECT_EQ(s_->dec->cur[VID_SES_FEC], &s_->dec->ses[VID_SES_FEC][1]);
    EXPECT_EQ(s_->rtcp[0]->peer_ssrc, kSsrcB);
    // 104 - 3 = 101, the first of the packets that are replayed.
    EXPECT_EQ(s_->rx.last_processed_seq, 104 - kProbation);
    EXPECT_EQ(buffered_seqs(), std::vector<int>({101, 102, 103, 104}))
        << "layer A gone, the cache replayed before the switching packet, the stale one "
           "dropped";
    EXPECT_TRUE(log_.contains("ssrc 0x0B0B0B0B seq 100 ts 720000 curr_ts 900000"));
    EXPECT_EQ(s_->dec->reinit_marker[VID_SES_MEDIA][0], kProbation) << "layer A to re-probe";

    /* Layer A is now the other one: its packets wait in probation again. */
    deliver_run(5, 1, kSsrcA);
    // A packet of the old layer does not switch back by itself. It goes to the cache and has its
    // probation before it.
    EXPECT_EQ(buffered_seqs(), std::vector<int>({101, 102, 103, 104}));
    EXPECT_EQ(s_->rx.cached.load(), 5u);
}

TEST_F(VidRx, SimulcastPacketOfNoLayerIsIgnored)
{
    make(true);
    // The SSRC is that of neither layer and neither FEC stream, so there is no session to count it
    // on.
    deliver_run(1, 1, 0x12345678);
    EXPECT_TRUE(slots().empty());
    EXPECT_TRUE(log_.contains("Could not find matching RTP session for peer SSRC 0x12345678"));
}

/* ---- the session table under its lock ----------------------------------- */

/* Teardown takes the session out of the table under "vid-rtcp-state" and
 * frees it while packets still arrive: the receive path must look the
 * session up under the same mutex each time (TSan and ASan see a use
 * that does not). */
TEST_F(VidRx, DissociationWhileReceivingIsSafe)
{
    make();
    {
        // The session from make() is taken out first, so each one the receiving thread meets comes
        // from the loop below.
        vid_stream_lock rl(s_->rtcp_mutex);
        s_->rtcp[0] = nullptr;
        s_->rtcp_cnt = 0;
    }
    std::atomic<bool> stop{false};
    std::thread io([&] {
        // Every thread that calls the library has to be registered, and its descriptor must live
        // as long as the thread does. A thread_local does.
        static thread_local pj_thread_desc desc;
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("io", desc, &th);
        pj_uint16_t q = 1;
        while (!stop.load())
            deliver_run(q++, 1);
    });
    for (int round = 0; round < 300; ++round) {
        // A new heap object in each round, so that a late use touches freed memory and is
        // reported.
        auto *tx = new pjmedia_rtcp_tx_state();
        auto *sess = new pjmedia_rtcp_session();
        ASSERT_EQ(ko_test::init_rtcp_session(sess, tx, "peer", ko_test::kMediaSsrc, 90000, 1),
                  PJ_SUCCESS);
        {
            vid_stream_lock rl(s_->rtcp_mutex);
            s_->rtcp[0] = sess;
            s_->rtcp_cnt = 1;
        }
        // Gives the receiving thread a chance to find the session while it is in the table.
        std::this_thread::yield();
        {
            // Taking the mutex here waits for a receive that is using the session. After the entry
            // is cleared no new one can find it, so the deletes may follow outside the lock.
            vid_stream_lock rl(s_->rtcp_mutex);
            s_->rtcp[0] = nullptr;
            s_->rtcp_cnt = 0;
        }
        delete sess;
        delete tx;
    }
    // The thread uses s_ and has to end before the stream is destroyed.
    stop = true;
    io.join();
}

/* ---- through a real stream to its decoding port -------------------------- */

/* A decoding stream made by creation on the splitter (SSRC demux on),
 * fed VP8 frames that an encoder made and the test wrapped in RTP. */
class VidRxVp8 : public ko_test::VideoStreamTest
{
protected:
    void SetUp() override
    {
        VideoStreamTest::SetUp();
        // Needed so that packets are sorted by SSRC: the media and the resend stream arrive
        // through the same transport.
        ASSERT_EQ(transport_splitter_set_v2_demux(chain_.splitter, 1), PJ_SUCCESS);
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
        si.stream_cache_entries = 50;
        s_ = make_stream(si);
        ASSERT_NE(s_, nullptr);
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s_, rtcp_.make(s_, "peer"), nullptr),
                  PJ_SUCCESS);
        // When the start does not succeed, the channel is unpaused by hand, because a paused one
        // would store nothing.
        if (pjmedia_vid_stream_start(s_) != PJ_SUCCESS)
            s_->dec->paused = 0;
        ASSERT_EQ(ko_test::vp8_codec_param(mgr_, PJMEDIA_DIR_ENCODING, kW, kH, 30, &ep_),
                  PJ_SUCCESS);
        const pjmedia_vid_codec_info *ci = nullptr;
        ASSERT_EQ(pjmedia_vid_codec_mgr_get_codec_info(mgr_, ko_test::kVidPt,
                                                        PJMEDIA_DIR_ENCODING, 0, &ci),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_mgr_alloc_codec(mgr_, ci, &enc_), PJ_SUCCESS);
        ep_.cpu_cores = 1;
        ep_.dir = PJMEDIA_DIR_ENCODING;
        // Opening takes ep_ by pointer and may change it. This copy keeps the values that were
        // asked for and hands them to the modify call.
        const pjmedia_vid_codec_param asked = ep_;
        ASSERT_EQ(pjmedia_vid_codec_init(enc_, pool("enc")), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_open(enc_, &ep_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_codec_modify(enc_, &asked), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before the encoder was allocated. The codec goes back before the
        // base class takes down what it came from.
        if (enc_) {
            EXPECT_EQ(pjmedia_vid_codec_close(enc_), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_vid_codec_mgr_dealloc_codec(mgr_, enc_), PJ_SUCCESS);
        }
        VideoStreamTest::TearDown();
    }

    /* Picture t as RTP packets (marker on the last), numbered from seq_. */
    std::vector<bytes> encode(int t, bool key)
    {
        // The position in this list is the picture number, and pull_all() looks pictures up by it.
        // A test therefore has to encode 0, 1, 2 and so on, without gaps.
        pics_.push_back(ko_test::moving_pattern(kW, kH, t));
        std::vector<bytes> payloads;
        const pj_status_t st = ko_test::vid_encode_payloads(
            enc_, pics_.back().bytes.data(), pics_.back().bytes.size(), 0, key, 1200, &payloads);
        EXPECT_EQ(st, PJ_SUCCESS);
        std::vector<bytes> pkts;
        // One picture may need several packets. They share a timestamp, and seq_ runs on over all
        // pictures.
        for (size_t i = 0; i < payloads.size(); ++i)
            pkts.push_back(ko_test::vid_rtp_packet(ko_test::kVidPt, seq_++, ts_of(t),
                                                   ko_test::kVidSsrc, payloads[i],
                                                   i + 1 == payloads.size()));
        return pkts;
    }
    static pj_uint32_t ts_of(int t) { return 9000u + 3000u * (pj_uint32_t)t; }
    /* The frames the port hands out: picture numbers, each checked. */
    std::vector<int> pull_all()
    {
        pjmedia_port *port = &s_->dec->port;
        std::vector<int> shown;
        // One and a half bytes for each pixel, the size of an I420 picture.
        bytes room(kW * kH * 3 / 2);
        // More pulls than the tests have pictures. A pull without a picture still succeeds and is
        // skipped, so the result is just what was shown, in order.
        for (int i = 0; i < 20 && port; ++i) {
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.buf = room.data();
            f.capacity = room.size();
            EXPECT_EQ(port->get_frame(port, &f), PJ_SUCCESS);
            if (f.type != PJMEDIA_FRAME_TYPE_VIDEO || !f.size)
                continue;
            // Turns ts_of() round: 15000 - 9000 = 6000, and 6000 / 3000 is picture 2.
            const int t = (int)((f.timestamp.u32.lo - 9000u) / 3000u);
            shown.push_back(t);
            // The codec is lossy, so the picture is compared by likeness. A wrong or broken
            // picture falls below 30 dB.
            EXPECT_GE(ko_test::psnr(room.data(), pics_[(size_t)t].bytes.data(), f.size), 30.0)
                << "picture " << t;
        }
        return shown;
    }

    static const unsigned kW = ko_test::kVidWidth, kH = ko_test::kVidHeight;
    pjmedia_vid_stream *s_ = nullptr;
    pjmedia_vid_codec_param ep_;
    pjmedia_vid_codec *enc_ = nullptr;
    std::vector<ko_test::I420> pics_;
    pj_uint16_t seq_ = 100;
};

/* Frames shown by timestamp and like their pictures; a packet that came
 * only as an out-of-band resend completes its frame, which shows too. */
TEST_F(VidRxVp8, PacketsInFramesOut)
{
    pj_uint16_t held_seq = 0;
    bytes held;
    pj_uint16_t oob_seq = 5000;
    for (int t = 0; t < 6; ++t) {
        std::vector<bytes> pkts = encode(t, t == 0);
        for (size_t i = 0; i < pkts.size(); ++i) {
            // Holds back the first packet of picture 2, so the frame cannot be decoded until the
            // resend comes.
            if (t == 2 && i == 0) {
                held = pkts[i];
                held_seq = (pj_uint16_t)(held[2] << 8 | held[3]);
                continue;
            }
            chain_.capture.deliver_rtp(pkts[i]);
        }
        // Only after picture 3 has arrived, so the hole lies between packets already in the
        // buffer.
        if (t == 3) {
            /* The resend: its own session's numbers and SSRC, the first
             * number at its end. */
            bytes r = held;
            // Bytes 2 and 3 are the sequence number and 8 to 11 the SSRC. The timestamp stays,
            // since it ties the packet to its frame.
            r[2] = (pj_uint8_t)(oob_seq >> 8);
            r[3] = (pj_uint8_t)oob_seq;
            r[8] = (pj_uint8_t)(ko_test::kVidOobSsrc >> 24);
            r[9] = (pj_uint8_t)(ko_test::kVidOobSsrc >> 16);
            r[10] = (pj_uint8_t)(ko_test::kVidOobSsrc >> 8);
            r[11] = (pj_uint8_t)ko_test::kVidOobSsrc;
            r.push_back((pj_uint8_t)(held_seq >> 8));
            r.push_back((pj_uint8_t)held_seq);
            ++oob_seq;
            chain_.capture.deliver_rtp(r);
        }
    }
    // All six are shown in order. Without the resend picture 2 would be missing, and the ones
    // after it that build on it would suffer.
    EXPECT_EQ(pull_all(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_OOB_NACK_PKTS), 1u);
    EXPECT_EQ(vid_stream_count_get(s_->st.dec.cnt, PJMEDIA_VID_DEC_NACKED_PKTS), 0u)
        << "an out-of-band resend is not counted twice";
}

/* Decode on arrival: the first packet of the next frame has the frame
 * before it decoded on the receive thread; the port hands that picture
 * out once. */
TEST_F(VidRxVp8, EarlyDecodeOnTheNextFramesFirstPacket)
{
    s_->info.dec_on_arrival = 1;
    for (const bytes &p : encode(0, true))
        chain_.capture.deliver_rtp(p);
    EXPECT_EQ(s_->rx.pending.size, 0u) << "nothing before the next frame begins";
    const std::vector<bytes> next = encode(1, false);
    // The new timestamp tells the stream that picture 0 is complete, so one packet is enough to
    // start the decoding.
    chain_.capture.deliver_rtp(next[0]);
    ASSERT_GT(s_->rx.pending.size, 0u);
    // The pending picture is the earlier one: its time is 9000, not the 12000 of the packet that
    // caused it.
    EXPECT_EQ(s_->rx.pending.timestamp.u32.lo, ts_of(0));
    for (size_t i = 1; i < next.size(); ++i)
        chain_.capture.deliver_rtp(next[i]);
    // Picture 0 comes once, from the pending place, and is not decoded a second time out of the
    // jitter buffer.
    EXPECT_EQ(pull_all(), (std::vector<int>{0, 1}));
}

} // namespace
