/*
 * Drives pjmedia streams through their control calls and checks what each one leaves behind: the
 * returned status, fields read straight from the stream and session structs, lines captured in
 * log_, and RTCP packets collected by member_. A test creates a stream from an info block,
 * associates named RTCP sessions with it when the behaviour needs them, makes its calls and
 * destroys the stream. Expected values mostly sit in small tables, and several tables run all
 * their rows on one stream, so a row can depend on the state left by the row before it. Log lines
 * and sent packets accumulate through a test, which is why later checks compare running totals.
 */
#include "stream_fixture.h"

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/rtcp/transport_feedback_util.h>
#include <pjmedia/stream/stream_ctl.h>

#include <pj/os.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using stream_test::rtcp_types;
using stream_test::StreamFixture;

class StreamCtlTest : public StreamFixture
{
protected:
    pjmedia_rtcp_session *session(const std::string &cname) { return sessions_.make(cname); }
    // Creates a stream for the given direction, with SDES sent by default; passing sdes_off = 1
    // keeps association and dissociation from adding packets to the RTCP counts. The check is an
    // EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns a pointer.
    pjmedia_stream *make(unsigned dir, int sdes_off = 0)
    {
        pjmedia_stream_info si = info(dir);
        si.rtcp_opt.sdes_off = sdes_off;
        pjmedia_stream *s = nullptr;
        EXPECT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
        return s;
    }

    // Belongs to the fixture object rather than to a test body, so sessions handed out by
    // session() stay in place until the body has destroyed the streams they were associated with.
    stream_test::Sessions sessions_;
};

// RTCP packet types for source description and goodbye, as rtcp_types() reports them for each
// packet inside a compound.
const int kSdes = 202, kBye = 203;

/* An encoding stream reports to seven peers, a decoding one to its own;
 * a refused association changes nothing. */
TEST_F(StreamCtlTest, AssociationsStopAtTheirLimit)
{
    // limit is the number of associations that must succeed. The next one has to fail, so the
    // encoding row makes eight calls and the decoding row two.
    struct Case
    {
        unsigned dir;
        unsigned limit;
    } cases[] = {{PJMEDIA_STREAM_DIR_ENCODING, 7}, {PJMEDIA_STREAM_DIR_DECODING, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        pjmedia_stream *s = make(c.dir, 1);
        // Each session gets its own cname, peer0 to peer6 for the encoding stream, so the refusal
        // that follows comes from the count and not from a repeated name.
        for (unsigned i = 0; i < c.limit; ++i)
            ASSERT_EQ(pjmedia_stream_associate_rtcp_session(
                          s, session("peer" + std::to_string(i)), nullptr),
                      PJ_SUCCESS);
        // Remembered so that the refused call can be shown to leave slot 0 alone as well as the
        // count.
        pjmedia_rtcp_session *first = s->rtcp[0];
        EXPECT_EQ(pjmedia_stream_associate_rtcp_session(s, session("one too many"), nullptr),
                  PJ_ETOOMANY);
        EXPECT_EQ(s->rtcp_cnt, c.limit);
        EXPECT_EQ(s->rtcp[0], first);
        EXPECT_EQ(s->rtcp_init_done, 1);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    }
    // Checked after the loop because the log holds the lines from both streams by then, one
    // wording for each direction.
    EXPECT_TRUE(log_.contains("Encoding stream cannot be associated with more RTCP sessions."));
    EXPECT_TRUE(log_.contains("Decoding stream can be associated with at most one RTCP session."));
    EXPECT_EQ(pjmedia_stream_associate_rtcp_session(nullptr, session("x"), nullptr), PJ_EINVAL);
}

/* Dissociation keeps the order of the rest; only the last session of an
 * encoding stream sends SDES and BYE, and SDES off sends nothing. */
TEST_F(StreamCtlTest, LastDissociationSaysGoodbye)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("a"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("b"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("c"), nullptr), PJ_SUCCESS);
    /* Each association announced the stream. */
    auto sent = member_.rtcp_copy();
    // Three associations give three packets. The list keeps growing for the rest of the test, so
    // index 3 below is the first packet sent by a dissociation.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(rtcp_types(sent[0]), std::vector<int>{kSdes});

    // An unknown cname is reported as ignored, and the count of 2 after the next call shows that
    // it removed nothing.
    EXPECT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "nobody"), PJ_EIGNORED);
    // The middle session is removed on purpose: c has to move from slot 2 to slot 1, while a stays
    // in slot 0.
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "b"), PJ_SUCCESS);
    ASSERT_EQ(s->rtcp_cnt, 2u);
    EXPECT_STREQ(s->rtcp[0]->cname, "a");
    EXPECT_STREQ(s->rtcp[1]->cname, "c");
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "a"), PJ_SUCCESS);
    // Still 3 after two dissociations, because c remains associated; the goodbye waits for the
    // last one.
    EXPECT_EQ(member_.rtcp_copy().size(), 3u);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(s, "c"), PJ_SUCCESS);
    sent = member_.rtcp_copy();
    ASSERT_EQ(sent.size(), 4u);
    // SDES and BYE travel together in one compound packet, in that order, so the total rises by
    // one and not by two.
    EXPECT_EQ(rtcp_types(sent[3]), (std::vector<int>{kSdes, kBye}));
    EXPECT_EQ(s->rtcp_cnt, 0u);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);

    // SDES is switched off in the info at creation, so this case needs a stream of its own. Its
    // packets would land in the same member_ list, which therefore has to stay at 4.
    pjmedia_stream *quiet = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(quiet, session("q"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(quiet, "q"), PJ_SUCCESS);
    EXPECT_EQ(member_.rtcp_copy().size(), 4u);
    EXPECT_EQ(pjmedia_stream_destroy(quiet), PJ_SUCCESS);

    /* A decoding stream has no one to say goodbye to. */
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, session("d"), nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_dissociate_rtcp_session(dec, "d"), PJ_SUCCESS);
    EXPECT_EQ(member_.rtcp_copy().size(), 4u);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);
}

// Clock callback that returns whatever the user pointer refers to. A test moves time by writing to
// its own variable, which must outlive the stream's use of the clock.
pj_uint64_t manual_ms(void *user)
{
    return *static_cast<pj_uint64_t *>(user);
}

/* The send bitrate over what went out since the last read, held between
 * its floor and 50 kbit/s; two reads in one millisecond divide by
 * nothing. */
TEST_F(StreamCtlTest, TxBitrateIsClamped)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    pj_uint64_t now = 1000;
    ASSERT_EQ(pjmedia_stream_set_clock(s, &manual_ms, &now), PJ_SUCCESS);
    pj_uint32_t bps = 0;
    // The first read has no earlier one to measure from, so it fails, yet it still writes the
    // 15000 floor to the output. It also starts the interval: the first step's 24000 only works
    // out if time is counted from this read at 1000.
    EXPECT_EQ(pjmedia_stream_get_tx_bitrate(s, &bps), PJ_EINVAL);
    EXPECT_EQ(bps, 15000u);
    // One read of the bitrate. ms, rtp and rtcp are increments added just before the read, voice
    // selects the floor, and bps is the expected result of bytes x 8 x 1000 / ms after clamping.
    struct Step
    {
        pj_uint64_t ms;
        pj_uint64_t rtp, rtcp;
        int voice;
        // The first row gives 3000 x 8 = 24000 over one second, and the second (2000 + 500) x 8 =
        // 20000. 1250 bytes while not sending give exactly 10000, below the speaking floor of
        // 15000, so that state uses the lower floor too. 100000 bytes in 500 ms would be 1,600,000
        // and are cut to 50000.
        pj_uint32_t bps;
    } steps[] = {
        {1000, 3000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 24000},
        {1000, 2000, 500, PJMEDIA_STREAM_VOICE_SPEAKING, 20000},     /* RTCP counts */
        {1000, 100, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 15000},        /* floor */
        {1000, 100, 0, PJMEDIA_STREAM_VOICE_SILENT, 10000},          /* lower floor */
        {1000, 1250, 0, PJMEDIA_STREAM_VOICE_NOT_SENDING, 10000},
        {500, 100000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},      /* ceiling */
        {0, 3000, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},          /* 0 ms: the last */
        {20, 100, 0, PJMEDIA_STREAM_VOICE_SPEAKING, 50000},          /* 3,100 bytes in 20 ms */
    };
    for (const Step &st : steps) {
        now += st.ms;
        // Added rather than assigned, because a read at 0 ms must leave its bytes pending. In the
        // last row 100 bytes in 20 ms would be only 40000; the expected 50000 is reached because
        // the 3000 bytes from the row before still count.
        s->rtp_bytes_since += st.rtp;
        s->rtcp_bytes_since += st.rtcp;
        s->tx_voice_state = st.voice;
        ASSERT_EQ(pjmedia_stream_get_tx_bitrate(s, &bps), PJ_SUCCESS);
        EXPECT_EQ(bps, st.bps) << st.ms << "/" << st.rtp;
    }
    EXPECT_EQ(pjmedia_stream_get_tx_bitrate(s, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* The peer's zero-rate signature, once seen, switches the encoding
 * sessions at the next put_frame, and only once. */
TEST_F(StreamCtlTest, ZeroRateSwitchesOnce)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    // With a signature value of 0 the stream starts out waiting for the peer, which the state
    // check after creation confirms.
    si.zero_rate_sig = 0;
    // Gives the stream a FEC session, so the switch can be checked on a second session besides the
    // media one.
    si.ulpfec_on = 1;
    pjmedia_stream *s = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    ASSERT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    pjmedia_frame frame = {};

    pjmedia_event ev;
    // Zeroing the event leaves data.u64 at 0, which is the case without data: the call succeeds
    // but the state stays at waiting.
    pj_bzero(&ev, sizeof(ev));
    ev.type = PJMEDIA_EVENT_KO_SIG_EXT_UPDATED;
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);   /* no data: nothing */
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    // Putting a frame while still waiting must not create an extender, so the one found later
    // comes from the switch.
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender, nullptr);

    ev.data.u64 = 1;
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
    // The event only moves the state on. The extenders are made by the next put_frame, which then
    // sets the state to done.
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_SHOULD_ADD);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_DONE);
    // Both pointers are read after the switch; the media one is kept to show that a later event
    // and frame do not build a new extender.
    rtp_extender *media = s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender;
    rtp_extender *fec = s->enc->rtp[PJMEDIA_STREAM_RTP_FEC].extender;
    EXPECT_NE(media, nullptr);
    EXPECT_NE(fec, nullptr);
    /* Resends have no session of their own here. */
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK].extender, nullptr);

    /* A second signature event changes nothing: the switch is done. */
    ASSERT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_SUCCESS);
    (void)pjmedia_port_put_frame(&s->port, &frame);
    EXPECT_EQ(s->zero_rate.load(), PJMEDIA_STREAM_ZR_DONE);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].extender, media);
    // One line in total, although two events carried data: the second found the state at done and
    // did not ask for the switch again.
    EXPECT_EQ(log_.count("state changed to kZeroRateStateShouldAdd"), 1u);

    // An event type this handler does not take returns PJ_EUNKNOWN and leaves a log line, unlike
    // the event without data, which succeeds quietly.
    ev.type = PJMEDIA_EVENT_LTRR;
    EXPECT_EQ(pjmedia_stream_handle_event(s, &ev), PJ_EUNKNOWN);
    EXPECT_TRUE(log_.contains("pjmedia_stream_handle_event: unrecognized event"));
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* The first association makes the header extenders the info asks for,
 * on the media and FEC sessions, none on the resend session; a type the
 * stream does not know is left out of the mask, and later associations
 * make nothing more. */
TEST_F(StreamCtlTest, FirstAssociationMakesTheExtenders)
{
    // Extension type t sits at bit t - 1 of the mask, so type 2 is 0x2 and type 14 is 0x2000.
    auto bit = [](unsigned t) { return 1u << (t - 1); };
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.rtcp_opt.sdes_off = 1;
    si.ulpfec_on = 1;
    // The seven types add up to 0x2556. Type 7 is the one the stream does not recognise; the
    // others are expected to be made.
    si.rtp_ext_types = bit(2) | bit(3) | bit(5) | bit(7) | bit(9) | bit(11) | bit(14);
    pjmedia_stream *s = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    pjmedia_rtp_session &media = s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    // Creation alone makes no extender, even though the types are already in the info; that waits
    // for the first association.
    EXPECT_EQ(media.extender, nullptr);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("a"), nullptr), PJ_SUCCESS);
    // Dropping type 7 (0x40) from 0x2556 leaves 0x2516. The masks are compared only on the
    // requested bits, so other bits a session may carry do not affect the result.
    const pj_uint32_t made = si.rtp_ext_types & ~bit(7);
    EXPECT_EQ(media.ext_type_mask & si.rtp_ext_types, made);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_FEC].ext_type_mask & si.rtp_ext_types, made);
    EXPECT_EQ(s->enc->rtp[PJMEDIA_STREAM_RTP_OOB_NACK].ext_type_mask & si.rtp_ext_types, 0u);
    EXPECT_NE(s->enc->vo_ext, nullptr);
    EXPECT_NE(media.initial_bw_ext, nullptr);
    EXPECT_NE(media.fast_ramp_ext, nullptr);
    EXPECT_NE(media.loss_info_ext, nullptr);
    EXPECT_NE(media.subscription_ext, nullptr);
    // Two lines each, here and for type 14, because the request is worked through once for the
    // media session and once for the FEC session.
    EXPECT_EQ(log_.count("Unrecognized RTP extension type 7 in create_rtp_extender"), 2u);
    EXPECT_EQ(log_.count("Enabling RTP extension type 14 on encode"), 2u);
    // Kept to show that the second association reuses the extender; the unchanged count of log
    // lines says the same.
    rtp_extender *first = media.extender;
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, session("b"), nullptr), PJ_SUCCESS);
    EXPECT_EQ(media.extender, first);
    EXPECT_EQ(log_.count("Enabling RTP extension type 14 on encode"), 2u);

    /* More than fourteen at once is refused whole. */
    EXPECT_EQ(create_rtp_extenders_of_types(s, &media, 0x7FFF, nullptr), PJ_EINVAL);
    EXPECT_EQ(create_rtp_extenders_of_types(nullptr, &media, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* Settings the call media steers: the RTCP interval in its range, the
 * buffer's minimum delay with the last packet's frames and its cap, and
 * the PiP flag reaching the associated session. */
TEST_F(StreamCtlTest, SettingsTakeTheirRanges)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, 1);
    // For a refused value the interval column is not used: the loop compares with the value held
    // before the call. Accepted values are stored at 16 units per millisecond, so 1 gives 16 and
    // 30000 gives 480000.
    struct Interval
    {
        unsigned ms;
        pj_status_t status;
        pj_uint32_t interval;
    } intervals[] = {{0, PJ_EINVAL, 0}, {30001, PJ_EINVAL, 0}, {1, PJ_SUCCESS, 16},
                     {30000, PJ_SUCCESS, 480000}};
    for (const Interval &c : intervals) {
        // Read before each call, so that a refusal has to keep the previous setting and not reset
        // it.
        const pj_uint32_t before = dec->rtcp_interval;
        EXPECT_EQ(pjmedia_stream_set_rtcp_interval(dec, c.ms), c.status) << c.ms;
        EXPECT_EQ(dec->rtcp_interval, c.status == PJ_SUCCESS ? c.interval : before) << c.ms;
    }

    // The expected frames are ms + last_rx_frames x 20, held to cap, divided by 20 and rounded up.
    // So 41 ms needs 3 frames, and 90 + 3 x 20 = 150 is cut to 100, which gives 5.
    struct Delay
    {
        unsigned ms, cap, last_rx_frames;
        // When ms itself is at or above the cap, the result is 0 frames. The row with 100 follows
        // one that left 5, so this clears the old minimum and does not keep it.
        int frames;
    } delays[] = {
        {0, 100, 0, 0},   {60, 100, 0, 3},  {41, 100, 0, 3},
        {60, 100, 2, 5},  /* 60 + 2 x 20 ms reaches the cap */
        {90, 100, 3, 5},  /* 150 cut to the cap */
        {100, 100, 0, 0}, /* not below the cap */
        {150, 100, 0, 0},
    };
    for (const Delay &c : delays) {
        dec->last_rx_frames = c.last_rx_frames;
        ASSERT_EQ(pjmedia_stream_set_jb_min_delay(dec, c.ms, c.cap), PJ_SUCCESS);
        pjmedia_jb_state st;
        ASSERT_EQ(pjmedia_stream_get_jb_state(dec, &st), PJ_SUCCESS);
        EXPECT_EQ(st.min_delay_frames, c.frames) << c.ms << "/" << c.last_rx_frames;
    }

    // The session is associated before PiP is switched, since the flag is read back from the
    // session and not from the stream.
    pjmedia_rtcp_session *sess = session("p");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_process_pip_mode(dec, 1), PJ_SUCCESS);
    EXPECT_EQ(sess->pip_mode, 1u);
    ASSERT_EQ(pjmedia_stream_process_pip_mode(dec, 0), PJ_SUCCESS);
    EXPECT_EQ(sess->pip_mode, 0u);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);

    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    // A minimum delay is refused on an encoding stream as not supported.
    EXPECT_EQ(pjmedia_stream_set_jb_min_delay(enc, 60, 100), PJ_ENOTSUP);
    EXPECT_EQ(pjmedia_stream_get_frames_per_packet(enc), 1u);
    // A null stream reads as 1 frame per packet, the same as a stream with no packing, so callers
    // get a usable divisor.
    EXPECT_EQ(pjmedia_stream_get_frames_per_packet(nullptr), 1u);
    EXPECT_EQ(pjmedia_stream_destroy(enc), PJ_SUCCESS);
}

/* Each bit of the change mask takes its own fields and only those; the
 * MTU is an encoding stream's and recomputes the encoder's room when it
 * changes. */
TEST_F(StreamCtlTest, UpdateInfoTakesTheMaskedFields)
{
    // Holds a new value for every field read below. Each stream in the loop gets this same block,
    // and only the mask decides what is taken from it.
    pjmedia_stream_info next = info(PJMEDIA_STREAM_DIR_ENCODING);
    next.rtcp_opt.multi_report = 1;
    next.sfu_mode = 1;
    next.nack.on = 1;
    next.mtu = 1200;
    next.af = PJMEDIA_STREAM_AF_INET6;
    next.prefix.fec_mode = 0;
    next.prefix.fec_frames = 4;
    next.prefix.fec_pkts = 2;
    next.prefix.fec_nack = 1;
    next.rtcp_stat_events = 1;
    // Ties one field to the mask bit that should carry it over. want is the value expected after
    // that bit; under any other mask the field must equal what the stream reported before.
    struct Read
    {
        const char *what;
        unsigned bit;
        std::function<int(const pjmedia_stream_info &)> field;
        int want;
    } reads[] = {
        {"RTCP options", 0x01, [](const pjmedia_stream_info &i) { return i.rtcp_opt.multi_report; },
         1},
        {"NACK", 0x02, [](const pjmedia_stream_info &i) { return i.nack.on; }, 1},
        {"MTU", 0x08, [](const pjmedia_stream_info &i) { return (int)i.mtu; }, 1200},
        {"family", 0x08, [](const pjmedia_stream_info &i) { return i.af; },
         PJMEDIA_STREAM_AF_INET6},
        {"prefix mode 0 reads 1", 0x10, [](const pjmedia_stream_info &i) {
             return i.prefix.fec_mode;
         }, 1},
        {"prefix frames", 0x10, [](const pjmedia_stream_info &i) { return i.prefix.fec_frames; },
         4},
        {"prefix NACK", 0x10, [](const pjmedia_stream_info &i) { return i.prefix.fec_nack; }, 1},
        {"RTCP events", 0x20, [](const pjmedia_stream_info &i) { return i.rtcp_stat_events; },
         1},
        {"SFU", 0x40, [](const pjmedia_stream_info &i) { return i.sfu_mode; }, 1},
    };
    // Every bit is tried alone on a fresh stream, so no change carries over. 0x04 and 0x80 have no
    // row in the table, which means none of the listed fields may move under them.
    for (unsigned mask : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x20u, 0x40u, 0x80u}) {
        SCOPED_TRACE(mask);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
        pjmedia_stream_info before;
        ASSERT_EQ(pjmedia_stream_get_info(s, &before), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_stream_update_info(s, &next, mask), PJ_SUCCESS);
        pjmedia_stream_info after;
        ASSERT_EQ(pjmedia_stream_get_info(s, &after), PJ_SUCCESS);
        for (const Read &r : reads)
            EXPECT_EQ(r.field(after), r.bit == mask ? r.want : r.field(before)) << r.what;
        // The encoder's room is the MTU less the IP and UDP headers: 1200 - 48 = 1152 for IPv6 (40
        // + 8), and 1470 - 28 = 1442 for IPv4 (20 + 8). Bit 0x08 brings the family along with the
        // MTU, so both parts change together.
        EXPECT_EQ(s->enc_mtu, mask == 0x08 ? 1200u - 48 : 1470u - 28);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    }

    /* An unchanged MTU leaves the encoder's alone; a decoding stream has
     * none to change. */
    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    ASSERT_EQ(pjmedia_stream_update_info(enc, &next, PJMEDIA_STREAM_INFO_MTU), PJ_SUCCESS);
    // Taken after the first update, because the loop above has already logged the same line. Only
    // a further line from the repeated update would raise the count.
    const size_t lines = log_.count("change_encode_mtu = 1152");
    ASSERT_EQ(pjmedia_stream_update_info(enc, &next, PJMEDIA_STREAM_INFO_MTU), PJ_SUCCESS);
    EXPECT_EQ(log_.count("change_encode_mtu = 1152"), lines);
    EXPECT_EQ(pjmedia_stream_destroy(enc), PJ_SUCCESS);
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, 1);
    ASSERT_EQ(pjmedia_stream_update_info(dec, &next, PJMEDIA_STREAM_INFO_MTU), PJ_SUCCESS);
    // The call on a decoding stream succeeds, but the MTU in its info stays at the value it was
    // created with.
    EXPECT_EQ(dec->si.mtu, info(PJMEDIA_STREAM_DIR_DECODING).mtu);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_update_info(nullptr, &next, 1), PJ_EINVAL);
}

/* What the codec is handed on modify, seen through its table. */
struct ModifySpy
{
    // ops is a copy of the codec's table with modify replaced, and real keeps the original table
    // for forwarding and for putting back. got holds the last parameters passed, answer the status
    // to return, and calls the number of calls.
    pjmedia_codec_op ops;
    pjmedia_codec_op *real = nullptr;
    pjmedia_codec_param got;
    pj_status_t answer = PJ_SUCCESS;
    int calls = 0;
};
// The table entry is a plain function pointer with no user argument, so spy_modify finds its state
// through this global. It has to be set before the table is swapped in.
ModifySpy *g_spy;

// Records the parameters first, so they can be checked even when the change is refused. With a
// failing answer the real codec is not called and keeps its settings; otherwise the call goes on
// to the original modify.
pj_status_t spy_modify(pjmedia_codec *codec, const pjmedia_codec_param *param)
{
    ++g_spy->calls;
    g_spy->got = *param;
    if (g_spy->answer != PJ_SUCCESS)
        return g_spy->answer;
    return g_spy->real->modify(codec, param);
}

/* Frames per packet asked of the stream are at most the negotiated ones,
 * kept in the first session; the codec always hears 1 (the stream packs
 * its frames). The DTX bit is taken only when the codec took the change. */
TEST_F(StreamCtlTest, ModifyCodecParamPacksFramesItself)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.rtcp_opt.sdes_off = 1;
    // Three is the negotiated packing and the upper limit for what later calls may ask for.
    si.param.info.frm_per_pkt = 3;
    pjmedia_stream *s = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    pjmedia_rtcp_session *sess = session("p");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(s, sess, nullptr), PJ_SUCCESS);
    ModifySpy spy;
    g_spy = &spy;
    // The original table is saved before the pointer is redirected. The replacement is a local
    // object, so the original goes back before the stream is destroyed.
    spy.real = s->codec->op;
    spy.ops = *s->codec->op;
    spy.ops.modify = &spy_modify;
    s->codec->op = &spy.ops;

    // The rows run in order on one stream. Asking for 0 reaches the codec as 0 and leaves the 3
    // from the row before. In the last row the packing still changes to 1 although the codec
    // refuses, while DTX keeps the value set by the third row.
    struct Case
    {
        unsigned asked;
        pj_status_t answer;
        bool dtx;
        unsigned fpp;           /* the stream's afterwards */
        unsigned told;          /* what the codec heard */
        bool dtx_after;
    } cases[] = {
        {2, PJ_SUCCESS, true, 2, 1, true},
        {5, PJ_SUCCESS, false, 3, 1, false},   /* cut to the negotiated 3 */
        {0, PJ_SUCCESS, true, 3, 0, true},     /* none asked: kept */
        {1, PJ_EINVAL, false, 1, 1, true},     /* refused: DTX stays */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        pjmedia_codec_param p;
        // Starts from the stream's current parameters, so each row alters only the packing and the
        // DTX flag.
        ASSERT_EQ(pjmedia_stream_get_codec_param(s, &p), PJ_SUCCESS);
        p.setting.frm_per_pkt = (pj_uint8_t)c.asked;
        p.setting.flags = c.dtx ? (p.setting.flags | PJMEDIA_CODEC_DTX)
                                : (p.setting.flags & ~PJMEDIA_CODEC_DTX);
        spy.answer = c.answer;
        EXPECT_EQ(pjmedia_stream_modify_codec_param(s, &p), c.answer);
        EXPECT_EQ(pjmedia_stream_get_frames_per_packet(s), c.fpp);
        // The session must hold the same number as the stream reports, since the value is kept
        // there.
        EXPECT_EQ(sess->frames_per_packet, c.fpp);
        EXPECT_EQ(spy.got.setting.frm_per_pkt, c.told);
        pjmedia_codec_param now;
        ASSERT_EQ(pjmedia_stream_get_codec_param(s, &now), PJ_SUCCESS);
        EXPECT_EQ((now.setting.flags & PJMEDIA_CODEC_DTX) != 0, c.dtx_after);
    }
    EXPECT_EQ(spy.calls, 4);
    /* A codec that cannot change its parameters refuses them all. */
    pjmedia_codec_op fixed = *spy.real;
    // A table without a modify entry makes the stream answer PJ_ENOTSUP by itself. The table is
    // restored straight afterwards because fixed is also a local.
    fixed.modify = nullptr;
    s->codec->op = &fixed;
    pjmedia_codec_param p = si.param;
    EXPECT_EQ(pjmedia_stream_modify_codec_param(s, &p), PJ_ENOTSUP);
    s->codec->op = spy.real;
    EXPECT_EQ(pjmedia_stream_modify_codec_param(s, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
}

/* Setters that need something the stream lacks refuse, each with its
 * status, and change nothing; with it they reach it. */
TEST_F(StreamCtlTest, SettersRefuseWhatTheyCannotServe)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.rtcp_opt.sdes_off = 1;
    si.ulpfec_on = 1;
    pjmedia_stream *fec = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &fec), PJ_SUCCESS);
    pjmedia_stream *plain = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    tfb_store *rx = nullptr;
    tfsb_store *tx = nullptr;
    ASSERT_EQ(tfb_stores_create(pool(), &rx, &tx), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_set_transport_feedback_stores(plain, rx, tx), PJ_SUCCESS);
    // One received packet is queued before any session exists, so the feedback call in the table
    // has something to discard.
    ASSERT_EQ(tfb_store_add_rx_packet(rx, 0x1234, 7, 1000), PJ_SUCCESS);

    // These rows run before plain gets a session, because most of them depend on it being absent.
    // The same calls are repeated further down, once there is a session, and then succeed.
    struct Refusal
    {
        const char *what;
        std::function<pj_status_t()> call;
        pj_status_t status;
    } refusals[] = {
        {"ULPFEC settings without a sender",
         [&] { return pjmedia_stream_set_fec_params(plain, 0.5f, 4, 1); }, PJ_EINVAL},
        {"flow control without a session",
         [&] { return pjmedia_stream_set_flow_control_params(plain, 500000, 640, 15); },
         PJ_EINVALIDOP},
        {"feedback loss without a session",
         [&] { return pjmedia_stream_set_tf_fraction_lost(plain, 0.25f); }, PJ_EIGNORED},
        {"feedback without a session", [&] { return pjmedia_stream_send_rtcp_tf(plain); },
         PJ_EINVALIDOP},
        {"estimator reset without a session", [&] { return send_bwe_reset(plain); },
         PJ_EINVALIDOP},
        {"SFU mode without its session",
         [&] {
             // SFU mode is set directly in the stream's info for this one call and cleared again,
             // so that the same call with a null session succeeds later in the test.
             plain->si.sfu_mode = 1;
             const pj_status_t st =
                 pjmedia_stream_associate_vorn_media_control_session(plain, nullptr);
             plain->si.sfu_mode = 0;
             return st;
         },
         PJ_EINVAL},
        {"no stream", [&] { return pjmedia_stream_set_fec_params(nullptr, 0.5f, 4, 1); },
         PJ_EINVAL},
        {"no stream to switch", [&] { return pjmedia_stream_enable_sending_fec(nullptr, 1); },
         PJ_EINVAL},
        {"no stream for stores",
         [&] { return pjmedia_stream_set_transport_feedback_stores(nullptr, rx, tx); },
         PJ_EINVAL},
    };
    for (const Refusal &r : refusals)
        EXPECT_EQ(r.call(), r.status) << r.what;
    // 70013 is the numeric value of PJ_EINVALIDOP, the status this call returned in the table.
    EXPECT_TRUE(log_.contains("Error sending REMB reset: 70013"));
    /* Feedback nobody will get is dropped. */
    EXPECT_EQ(rx->ring[0].start, -1);
    EXPECT_EQ(member_.rtcp_copy().size(), 0u);

    ASSERT_EQ(pjmedia_stream_set_fec_params(fec, 0.5f, 4, 1), PJ_SUCCESS);
    EXPECT_EQ(fec->fec_param.max_frames, 4);
    EXPECT_EQ(fec->fec_param.min_fec_pkts, 1);
    EXPECT_EQ(fec->fec_param_changed, 1);
    ASSERT_EQ(pjmedia_stream_enable_sending_fec(fec, 1), PJ_SUCCESS);
    // Enabling FEC on a stream that has a FEC sender marks a reset as pending. On plain the same
    // call succeeds but leaves the mark at 0, as it has no sender to reset.
    EXPECT_EQ(fec->fec_reset_pending, 1);
    EXPECT_TRUE(log_.contains("pjmedia_stream_enable_sending_fec: 1"));
    ASSERT_EQ(pjmedia_stream_enable_sending_fec(plain, 1), PJ_SUCCESS);
    EXPECT_EQ(plain->fec_reset_pending, 0);
    EXPECT_EQ(pjmedia_stream_associate_vorn_media_control_session(plain, nullptr), PJ_SUCCESS);

    pjmedia_rtcp_session *sess = session("peer");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(plain, sess, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_set_flow_control_params(plain, 500000, 640, 15), PJ_SUCCESS);
    EXPECT_EQ(sess->tx->fc_bitrate, 500000u);
    ASSERT_EQ(pjmedia_stream_set_tf_fraction_lost(plain, 0.25f), PJ_SUCCESS);
    EXPECT_FLOAT_EQ(sess->tf.plr, 0.25f);
    /* The 8-byte reset and the feedback go out as RTCP. */
    ASSERT_EQ(send_bwe_reset(plain), PJ_SUCCESS);
    // Packet 7 was dropped by the earlier attempt, so new arrivals are needed for the next
    // feedback. Sending uses them up, and a second send straight after finds nothing and is
    // ignored without a packet.
    ASSERT_EQ(tfb_store_add_rx_packet(rx, 0x1234, 8, 2000), PJ_SUCCESS);
    ASSERT_EQ(tfb_store_add_rx_packet(rx, 0x1234, 9, 3000), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_send_rtcp_tf(plain), PJ_SUCCESS);
    auto sent = member_.rtcp_copy();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].size(), 8u);
    EXPECT_EQ(rtcp_types(sent[0]), std::vector<int>{209});
    EXPECT_EQ(rtcp_types(sent[1]), std::vector<int>{205});
    EXPECT_EQ(pjmedia_stream_send_rtcp_tf(plain), PJ_EIGNORED);   /* nothing new */
    EXPECT_EQ(member_.rtcp_copy().size(), 2u);
    // The stream using the feedback stores is destroyed before the stores themselves.
    EXPECT_EQ(pjmedia_stream_destroy(plain), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_destroy(fec), PJ_SUCCESS);
    (void)tfb_stores_destroy(&rx, &tx);
}

/* The debug time series of the single session and the jitter buffer go
 * to files in the folder given; a folder that is missing, empty or
 * climbs out with ".." is refused, and so is a stream without exactly one
 * session. */
TEST_F(StreamCtlTest, TimeSeriesFilesAndRefusedFolders)
{
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ko_ts_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // This folder name contains two dots but is not a parent reference. It must be accepted, which
    // means only a whole path component of ".." is refused.
    const std::string odd = dir + "/a..b";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    const char *files[] = {"ko_log_rtt.tmp", "ko_log_rx_jitter.tmp", "ko_log_rx_bwe.tmp",
                           "ko_log_tx_bwe.tmp", "ko_log_stream_jb_delay.tmp"};
    auto exists = [](const std::string &p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0;
    };

    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, 1);
    // Tried before the association to reach the case without a session; opening and closing fail
    // with the same status, each with its own log line.
    EXPECT_EQ(log_time_series(dec, pool(), dir.c_str()), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("log_time_series: no RTCP session associated with this stream"));
    EXPECT_EQ(close_time_series(dec), PJ_EINVALIDOP);
    EXPECT_TRUE(log_.contains("close_time_series: no RTCP session associated with this stream"));
    pjmedia_rtcp_session *sess = session("peer");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);

    // The parent reference is placed at the end, the start and the middle of a path. The last row
    // is well formed but does not exist, so there the failure comes from opening a file, and the
    // line names that file.
    struct Refused
    {
        const char *dir;
        const char *line;
    } refused[] = {
        {nullptr, "Logging to file failed because no directory given."},
        {"", "Logging to file failed because no directory given."},
        {"/tmp/..", "Logging to file failed because could not open /tmp/..."},
        {"../tmp", "Logging to file failed because could not open ../tmp."},
        {"/tmp/../etc", "Logging to file failed because could not open /tmp/../etc."},
        {"/nonexistent-ko-folder",
         "could not open /nonexistent-ko-folder/ko_log_stream_jb_delay.tmp."},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.dir ? r.dir : "null");
        EXPECT_EQ(log_time_series(dec, pool(), r.dir), PJ_EBUG);
        EXPECT_TRUE(log_.contains(r.line));
        // A refused folder must leave no file attached to the session, including when the failure
        // comes from opening.
        EXPECT_EQ(sess->stat.rtt.log_file, nullptr);
        EXPECT_EQ(sess->rx.jitter.log_file, nullptr);
    }

    // Both folders go through a full open, update and close on the same session, which also shows
    // that logging can start again after a close.
    for (const std::string &d : {dir, odd}) {
        SCOPED_TRACE(d);
        ASSERT_EQ(log_time_series(dec, pool(), d.c_str()), PJ_SUCCESS);
        for (const char *f : files)
            EXPECT_TRUE(exists(d + "/" + f)) << f;
        /* A copy of the statistics never carries the session's files. */
        pjmedia_stream_stat st;
        ASSERT_EQ(pjmedia_stream_get_stat(dec, &st), PJ_SUCCESS);
        EXPECT_NE(sess->rx.jitter.log_file, nullptr);
        EXPECT_EQ(st.session.rx.jitter.log_file, nullptr);
        EXPECT_EQ(st.session.stat.peer.remb.log_file, nullptr);
        EXPECT_EQ(st.rtcp.rx.jitter.log_file, nullptr);
        // Exactly one sample goes in between opening and closing, which is what fixes the file
        // size checked below.
        pj_math_stat_update(&sess->stat.rtt, 45000);
        ASSERT_EQ(close_time_series(dec), PJ_SUCCESS);
        EXPECT_EQ(sess->stat.rtt.log_file, nullptr);
        /* One sample: its time and its value. */
        std::ifstream in(d + "/ko_log_rtt.tmp", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Four bytes of time followed by four of value, so the value is copied from offset 4. The
        // time varies from run to run and is not compared.
        ASSERT_EQ(bytes.size(), 8u);
        pj_int32_t value = 0;
        std::memcpy(&value, bytes.data() + 4, 4);
        EXPECT_EQ(value, 45000);
    }
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);
    // The files go first because rmdir removes only empty folders, and the inner folder goes
    // before the outer one that contains it.
    for (const std::string &d : {dir, odd}) {
        for (const char *f : files)
            (void)unlink((d + "/" + f).c_str());
    }
    (void)rmdir(odd.c_str());
    (void)rmdir(dir.c_str());
}

/* Resetting PiP ends the mode and clears its counts in every session
 * and the jitter buffer; the rest of the statistics stay. */
TEST_F(StreamCtlTest, PipResetClearsEverySession)
{
    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, 1);
    // Two sessions are used so that a reset reaching only the first one would fail the checks.
    pjmedia_rtcp_session *a = session("a"), *b = session("b");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, a, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, b, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_process_pip_mode(enc, 1), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_stream_in_pip(enc));
    for (pjmedia_rtcp_session *s : {a, b}) {
        EXPECT_EQ(s->pip_mode, 1u);
        // The PiP counts are given non-zero values by hand, so reading 0 afterwards proves they
        // were cleared. rtp_pkt is the control: it is not a PiP count and has to keep its 9.
        s->rx.pip_pkt = 5;
        s->rx.pip_bytes = 500;
        s->rx.pip_lost = 2;
        s->reorder.pip_expected = 7;
        s->rx.rtp_pkt = 9;
    }
    ASSERT_EQ(pjmedia_stream_reset_pip(enc), PJ_SUCCESS);
    // The stream's own flag and the pip_mode of each session are checked separately, as the reset
    // has to end the mode in both places.
    EXPECT_FALSE(pjmedia_stream_in_pip(enc));
    for (pjmedia_rtcp_session *s : {a, b}) {
        EXPECT_EQ(s->pip_mode, 0u);
        EXPECT_EQ(s->rx.pip_pkt, 0u);
        EXPECT_EQ(s->rx.pip_bytes, 0u);
        EXPECT_EQ(s->rx.pip_lost, 0);
        EXPECT_EQ(s->reorder.pip_expected, 0u);
        EXPECT_EQ(s->rx.rtp_pkt, 9);
    }
    EXPECT_EQ(pjmedia_stream_destroy(enc), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_reset_pip(nullptr), PJ_EINVAL);
}

} // namespace
