/*
 * These tests set the counters of a stream, or of the RTCP session it is associated with, to known
 * values and check what the statistics getters copy out. Session figures need an association
 * first: without one the getters answer PJ_EGONE or PJ_EINVALIDOP, and the receive bitrate is 0.
 * Codec, NACK, DTX and similar counters are read from the stream itself, so the tests write its
 * fields directly. The values within a test mostly differ from one another, so that a field copied
 * from the wrong place is noticed.
 */
#include "ko_pcm_codec.h"
#include "stream_fixture.h"
#include "stream_sessions.h"

#include <pjmedia/stream/meter_clock.h>
#include <pjmedia/stream/stream_ctl.h>

namespace {

// The streams come from the fixture, and the sessions from sessions_. Sessions made there with
// make share one send state, so a test that gives a stream two of them models one group and not
// two separate calls.
class StreamStatTest : public stream_test::StreamFixture
{
protected:
    pjmedia_stream *make(pjmedia_stream_info si)
    {
        si.rtcp_opt.sdes_off = 1;
        return create(si);
    }
    pjmedia_stream *make(unsigned dir) { return make(info(dir)); }

    // Owns the sessions; a stream is given a bare pointer, so a session has to outlive its
    // association.
    stream_test::Sessions sessions_;
};

/* Without a session a stream has no statistics to give; with one they are
 * the session's, whole, and the counters the call engine reads come from
 * it. */
TEST_F(StreamStatTest, StatisticsAreTheFirstSessions)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(dec, nullptr);
    pjmedia_stream_stat st;
    // The stream exists and the arguments are good, so the error is not PJ_EINVAL: it tells the
    // caller that there is no session to ask, and the log line says the same.
    EXPECT_EQ(pjmedia_stream_get_stat(dec, &st), PJ_EGONE);
    EXPECT_TRUE(log_.contains("pjmedia_stream_get_stat: no RTCP session associated with this "
                              "stream"));
    EXPECT_EQ(pjmedia_stream_get_stat2(dec, &st, PJ_TRUE), PJ_EGONE);
    EXPECT_EQ(pjmedia_stream_get_stat_with_seq(dec, &st), PJ_EGONE);

    pjmedia_rtcp_session *sess = sessions_.make("peer");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    /* Packets 1, 2, 2 again and 3 of 100 bytes, 20 ms apart. */
    const pj_uint16_t seqs[] = {1, 2, 2, 3};
    // Timestamps follow the sequence, 320 samples or 20 ms at 16 kHz per packet, so the second
    // packet 2 repeats both values and is a true duplicate.
    for (pj_uint16_t q : seqs)
        ASSERT_EQ(pjmedia_rtcp_rx_rtp2(sess, q, 320u * q, 100, PJ_FALSE, PJ_FALSE, PJ_FALSE,
                                       PJ_TRUE),
                  PJ_SUCCESS);
    pj_timestamp now;
    pj_get_timestamp(&now);
    ASSERT_EQ(pjmedia_rtcp_tx_rtp(sess, &now, 640, 80), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtcp_tx_rtp_failed(sess), PJ_SUCCESS);
    // One sample goes into each running record, so its count is 1 and its last value is the
    // sample. The loss figure is set directly, as if a report from the peer had brought it.
    pj_math_stat_update(&sess->stat.rtt, 45000);
    pj_math_stat_update(&sess->stat.peer.jitter, 7000);
    sess->stat.peer.cum_lost = 3;

    ASSERT_EQ(pjmedia_stream_get_stat(dec, &st), PJ_SUCCESS);
    pjmedia_rtcp_stat want;
    // The session's own answer serves as the reference for values the test can't know beforehand,
    // such as the start time.
    ASSERT_EQ(pjmedia_rtcp_get_stat(sess, &want), PJ_SUCCESS);
    EXPECT_EQ(st.session.rx.rtp_pkt, want.rx.rtp_pkt);
    EXPECT_EQ(st.session.tx.rtp_pkt, want.tx.rtp_pkt);
    EXPECT_EQ(st.session.stat.start_ts, want.stat.start_ts);
    struct Field
    {
        const char *what;
        // Widened to 64 bits, so that counters of different types fit in one table and one loop.
        pj_uint64_t got, want;
    } fields[] = {
        {"rx packets", st.rx_pkt, 4},
        {"rx bytes", st.rx_bytes, 400},
        {"rx duplicates", st.rtcp.rx.dup, 1},
        {"tx packets", st.tx_pkt, 1},
        {"tx bytes", st.tx_bytes, 80},
        {"tx send errors", st.rtcp.tx_send_errors, 1},
        {"tx loss as the peer saw it", st.rtcp.tx.loss, 3},
        {"tx jitter as the peer saw it", (pj_uint64_t)st.rtcp.tx.jitter.last, 7000},
        {"round trip", st.rtt_us, 45000},
        {"round trip record", (pj_uint64_t)st.rtcp.rtt.n, 1},
        {"start", st.start_stamp, want.stat.start_ts},
        {"no jitter buffer asked for", (pj_uint64_t)st.has_jb, 0},
    };
    for (const Field &f : fields)
        EXPECT_EQ(f.got, f.want) << f.what;

    ASSERT_EQ(pjmedia_stream_get_stat2(dec, &st, PJ_TRUE), PJ_SUCCESS);
    // The same call with the jitter buffer asked for; the session's figures stay what they were.
    EXPECT_TRUE(st.has_jb);
    EXPECT_EQ(st.rx_pkt, 4u);
    EXPECT_EQ(pjmedia_stream_get_stat(dec, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_get_stat(nullptr, &st), PJ_EINVAL);
}

/* An encoding stream adds the next sequence of each of its sessions; the
 * unfixed form is one less. */
TEST_F(StreamStatTest, StatisticsWithTheNextSequences)
{
    struct Case
    {
        int fix;
        // Expected values for first sequences of 500, 7000 and 65535. With the fix each is one
        // more, and 65535 + 1 wraps to 0 in 16 bits; without it they are the first sequences
        // themselves.
        pj_uint16_t media, fec, oob;
    } cases[] = {{1, 501, 7001, 0}, {0, 500, 7000, 65535}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fix);
        pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
        si.last_seqnum_offset_fix = c.fix;
        // No packet is sent in this test, so the reported numbers follow from these starting
        // values alone.
        si.tx.first_seq[PJMEDIA_STREAM_RTP_MEDIA] = 500;
        si.tx.first_seq[PJMEDIA_STREAM_RTP_FEC] = 7000;
        si.tx.first_seq[PJMEDIA_STREAM_RTP_OOB_NACK] = 65535;
        pjmedia_stream *enc = make(si);
        ASSERT_NE(enc, nullptr);
        ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sessions_.make("p"), nullptr),
                  PJ_SUCCESS);
        pjmedia_stream_stat st;
        ASSERT_EQ(pjmedia_stream_get_stat_with_seq(enc, &st), PJ_SUCCESS);
        EXPECT_EQ(st.session.rtp_seq, c.media);
        EXPECT_EQ(st.session.fec_seq, c.fec);
        EXPECT_EQ(st.session.nack_seq, c.oob);
    }
}

// The clock function takes no user pointer, so the time it returns has to be a global that the
// test moves.
pj_timestamp g_clock;

void test_clock(pj_timestamp *now)
{
    *now = g_clock;
}

/* A new statistics segment clears a decoding stream's session period and
 * its buffer's counters; nothing else has a segment to restart. The
 * receive bitrate is the single session's. */
TEST_F(StreamStatTest, ResetAndReceiveBitrateNeedOneSession)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(dec, nullptr);
    // Without a session a reset is an error, while the bitrate has no way to report one and is
    // simply 0.
    EXPECT_EQ(stream_reset_stat(dec, 0), PJ_EINVALIDOP);
    EXPECT_EQ(get_cur_rx_bitrate(dec), 0u);
    pjmedia_rtcp_session *sess = sessions_.make("peer");
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(dec, sess, nullptr), PJ_SUCCESS);
    // Two records of the same round trip: rtt covers the whole call and rtt_p the current period.
    // Both get a sample, so that the reset can be seen to clear one and spare the other.
    pj_math_stat_update(&sess->stat.rtt, 45000);
    pj_math_stat_update(&sess->stat.rtt_p, 45000);
    /* 1,000 bytes, then 1,000 more 600 ms later. */
    meter_clock_set(&test_clock);
    g_clock.u64 = 1000000;
    ASSERT_EQ(pjmedia_rtcp_update_rx_bitrate(sess, 1000, nullptr), PJ_SUCCESS);
    g_clock.u64 = meter_clock_add_ms(g_clock.u64, 600);
    ASSERT_EQ(pjmedia_rtcp_update_rx_bitrate(sess, 1000, nullptr), PJ_SUCCESS);
    // Read while the test clock is still in place; the real clock has no relation to the times the
    // two samples were given.
    const pj_uint32_t bps = get_cur_rx_bitrate(dec);
    meter_clock_set(nullptr);
    EXPECT_GT(bps, 0u);

    ASSERT_EQ(stream_reset_stat(dec, 0), PJ_SUCCESS);
    EXPECT_EQ(sess->stat.rtt_p.n, 0);
    EXPECT_EQ(sess->stat.rtt.n, 1);     /* the whole call's stays */

    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING);
    ASSERT_NE(enc, nullptr);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sessions_.make("a"), nullptr),
              PJ_SUCCESS);
    // This stream has a session, so it is the direction that makes the reset fail and not a
    // missing association.
    EXPECT_EQ(stream_reset_stat(enc, 0), PJ_EINVALIDOP);
    ASSERT_EQ(pjmedia_stream_associate_rtcp_session(enc, sessions_.make("b"), nullptr),
              PJ_SUCCESS);
    // With two sessions there is no single receive bitrate to give, so the answer is 0, the same
    // as for no stream.
    EXPECT_EQ(get_cur_rx_bitrate(enc), 0u);
    EXPECT_EQ(get_cur_rx_bitrate(nullptr), 0u);
}

/* The setting a session of the stream is made with: clock and packet in
 * RTP units (G.722 at its 8 kHz RTP clock whatever it samples at), the
 * own SSRCs, the info's block and extension settings. */
TEST_F(StreamStatTest, RtcpSettingOfTheStream)
{
    struct Case
    {
        const char *what;
        int pt;
        pj_uint64_t time_base;
        // The samples of a 20 ms packet on the RTP clock: 16,000 / 50 = 320, and 8,000 / 50 = 160
        // for G.722.
        pj_uint32_t clock, samples;
    } cases[] = {
        {"Opus at 16 kHz, 20 ms", 120, 0, 16000, 320},
        {"with a media time base", 120, 0x1234, 16000, 320},
        {"G.722", PJMEDIA_STREAM_PT_G722, 0, 8000, 160},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
        si.media_time_base = c.time_base;
        si.rtcp.always_send_sr = 1;
        si.rtcp.fb_fmt = 15;
        si.rtcp.interval_ms = 250;
        si.rtcp.opt.plr_max_disorder_dist = 20;
        si.std_mode = 1;
        si.loss_info_ext = 1;
        si.loss_info_ext_int_ms = 300;
        pjmedia_stream *s = make(si);
        ASSERT_NE(s, nullptr);
        /* The stream's own view of the payload type decides. */
        s->si.fmt.pt = (unsigned)c.pt;
        pjmedia_stream_rtcp_setting set;
        // Filled with a pattern first, so that a field the getter leaves unwritten does not pass
        // for a 0.
        std::memset(&set, 0xAB, sizeof(set));
        ASSERT_EQ(pjmedia_stream_get_rtcp_setting(s, &set), PJ_SUCCESS);
        EXPECT_STREQ(set.rtcp.name, s->name.ptr);
        EXPECT_STREQ(set.rtcp.cname, "user:alice@example.org");
        EXPECT_EQ(set.rtcp.clock_rate, c.clock);
        EXPECT_EQ(set.rtcp.samples_per_frame, c.samples);
        EXPECT_EQ(set.rtcp.ssrc, stream_test::kMediaSsrc);
        EXPECT_EQ(set.rtcp.fec_ssrc, stream_test::kFecSsrc);
        EXPECT_EQ(set.oob_nack_ssrc, stream_test::kOobSsrc);
        EXPECT_EQ(set.rtcp.is_video, 0u);
        EXPECT_EQ(set.rtcp.ntp_ts_base, 0u);
        EXPECT_EQ(set.media_time_base, c.time_base);
        // Bytes 4 to 7 of an RTP header are its timestamp, most significant byte first. The
        // template holds the value the stream would send from.
        const pj_uint8_t *h = s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA].hdr_template;
        const pj_uint32_t ts = (pj_uint32_t)h[4] << 24 | (pj_uint32_t)h[5] << 16 |
                               (pj_uint32_t)h[6] << 8 | h[7];
        // With a media time base, the session is given that base and a timestamp of 0; without
        // one, it is given the stream's current timestamp.
        EXPECT_EQ(set.rtp_ts, c.time_base ? 0u : ts);
        EXPECT_EQ(set.rtcp.always_send_sr, 1u);
        EXPECT_EQ(set.rtcp.fb_fmt, 15);
        EXPECT_EQ(set.rtcp.interval_ms, 250u);
        EXPECT_EQ(set.rtcp.opt.plr_max_disorder_dist, 20);
        EXPECT_EQ(set.std_mode, 1);
        EXPECT_EQ(set.loss_info_ext, 1);
        EXPECT_EQ(set.loss_info_ext_int_ms, 300u);
    }
    EXPECT_EQ(pjmedia_stream_get_rtcp_setting(nullptr, nullptr), PJ_EINVAL);
}

/* The codec's own statistics with the prefix counts of the direction
 * asked for; a codec without statistics says so. */
TEST_F(StreamStatTest, CodecStatisticsWithThePrefixCounts)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    si.prefix.fec_mode = 2;
    pjmedia_stream *enc = make(si);
    ASSERT_NE(enc, nullptr);
    // Written directly into the stream, so no prefixed packet has to be sent for the getter to
    // have something to report.
    enc->prefix_bytes = 1234;
    enc->prefix_frames = 56;
    enc->frames_per_packet = 3;
    pjmedia_stream_codec_stat cs;
    ASSERT_EQ(pjmedia_stream_get_codec_stat(enc, PJMEDIA_STREAM_DIR_ENCODING, &cs), PJ_SUCCESS);
    EXPECT_EQ(cs.codec.one, 1u);        /* the codec's encoder block */
    EXPECT_EQ(cs.frames_per_packet, 3u);
    EXPECT_EQ(cs.prefix_bytes_sent, 1234u);
    EXPECT_EQ(cs.prefix_frames_sent, 56u);
    EXPECT_EQ(cs.prefix_bytes_rcvd, 0u);

    si = info(PJMEDIA_STREAM_DIR_DECODING);
    si.prefix.fec_mode = 1;
    pjmedia_stream *dec = make(si);
    ASSERT_NE(dec, nullptr);
    dec->rx.prefix.rx_bytes = 99;
    dec->rx.prefix_taken = 9;
    dec->rx.prefix_decoded = 7;
    // Small values in the fields the sender uses. If the getter read those for a decoding stream,
    // it would give 1 and 2 in place of 99 and 9.
    dec->prefix_bytes = 1;              /* the sender's and the in-band ones are apart */
    dec->prefix_frames = 2;
    dec->inband_fec_decoded = 3;
    ASSERT_EQ(pjmedia_stream_get_codec_stat(dec, PJMEDIA_STREAM_DIR_DECODING, &cs), PJ_SUCCESS);
    EXPECT_EQ(cs.prefix_bytes_rcvd, 99u);
    EXPECT_EQ(cs.prefix_frames_from_jb, 9u);
    EXPECT_EQ(cs.prefix_frames_decoded, 7u);
    // The same structure held 3 here, and 1234 in the sent bytes, from the encoder's query. Both
    // are 0 now, so the getter clears what was there before it fills in the direction asked for.
    EXPECT_EQ(cs.frames_per_packet, 0u);
    EXPECT_EQ(cs.prefix_bytes_sent, 0u);

    /* Prefix off: only the codec's. */
    pjmedia_stream *plain = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(plain, nullptr);
    plain->prefix_bytes = 99;
    ASSERT_EQ(pjmedia_stream_get_codec_stat(plain, PJMEDIA_STREAM_DIR_DECODING, &cs),
              PJ_SUCCESS);
    EXPECT_EQ(cs.prefix_bytes_rcvd, 0u);

    ASSERT_EQ(ko_pcm_codec_register(pjmedia_endpt_get_codec_mgr(endpt_)), PJ_SUCCESS);
    si = info(PJMEDIA_STREAM_DIR_ENCODING);
    // The format and its default parameters are replaced together, and the RTP clock is set to 8
    // kHz to match.
    si.fmt = ko_pcm_codec_info(8000);
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(pjmedia_endpt_get_codec_mgr(endpt_), &si.fmt,
                                                  &si.param),
              PJ_SUCCESS);
    si.rtp_clock_khz = 8;
    pjmedia_stream *pcm = make(si);
    ASSERT_NE(pcm, nullptr);
    // The stream and its codec are fine; the codec merely keeps no statistics, and the caller
    // learns that from PJ_EUNKNOWN.
    EXPECT_EQ(pjmedia_stream_get_codec_stat(pcm, PJMEDIA_STREAM_DIR_ENCODING, &cs), PJ_EUNKNOWN);
    EXPECT_TRUE(log_.contains("codec stats query unsupported"));
    // The stream uses a codec of this factory, so it is destroyed before the factory is
    // unregistered.
    EXPECT_EQ(pjmedia_stream_destroy(pcm), PJ_SUCCESS);
    streams_.pop_back();
    EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
}

pj_uint64_t manual_ms(void *user)
{
    // The user pointer is the variable holding the time, so a test moves the clock by assigning to
    // it.
    return *static_cast<pj_uint64_t *>(user);
}

/* The counters the getters copy; NACK's only while NACK is on. The played
 * time runs from the last decoded frame's timestamp on the stream's
 * clock. */
TEST_F(StreamStatTest, CountersAndPlayedTime)
{
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(dec, nullptr);
    pjmedia_stream_nack_stat nack;
    // NACK is off at first, so the getter refuses rather than return zeros that would look like a
    // quiet call. Setting the flag on the live stream is enough to change the answer.
    EXPECT_EQ(pjmedia_stream_get_nack_stat(dec, &nack), PJ_EINVALIDOP);
    dec->si.nack.on = 1;
    dec->nack.req_pkts_sent = 4;
    dec->nack.retransmit_discard = 2;
    ASSERT_EQ(pjmedia_stream_get_nack_stat(dec, &nack), PJ_SUCCESS);
    EXPECT_EQ(nack.req_pkts_sent, 4u);
    EXPECT_EQ(nack.retransmit_discard, 2u);

    dec->rtx.processed = 5;
    dec->inband_fec_decoded = 6;
    dec->dtx.full = 7;
    // One place inside the array, to show that the buckets keep their positions in the copy.
    dec->frame_loss.loss[3] = 8;
    dec->rx_pkts = 10;
    dec->rx_frames = 30;
    dec->last_rx_frames = 3;
    pjmedia_stream_rtx_count rtx;
    pjmedia_stream_inband_fec_stat fec;
    pjmedia_stream_dtx_count dtx;
    pjmedia_stream_frame_loss loss;
    pjmedia_stream_rx_fpp_stat fpp;
    ASSERT_EQ(pjmedia_stream_get_rtx_stat(dec, &rtx), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_inband_fec_stat(dec, &fec), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_dtx_stat(dec, &dtx), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_frame_loss_stat(dec, &loss), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_stream_get_rx_fpp_stat(dec, &fpp), PJ_SUCCESS);
    EXPECT_EQ(rtx.processed, 5u);
    EXPECT_EQ(fec.decoded, 6u);
    EXPECT_EQ(dtx.full, 7u);
    EXPECT_EQ(loss.loss[3], 8u);
    EXPECT_EQ(fpp.pkts, 10u);
    EXPECT_EQ(fpp.frames, 30u);
    EXPECT_EQ(fpp.last, 3u);
    EXPECT_EQ(pjmedia_stream_get_rtx_stat(dec, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_get_nack_stat(nullptr, &nack), PJ_EINVAL);

    pj_uint64_t now = 5000;
    ASSERT_EQ(pjmedia_stream_set_clock(dec, &manual_ms, &now), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(dec, 0, 0), 0u);   /* nothing decoded yet */
    dec->last_decoded_ts = 16000 * 3;                          /* 3 s at 16 kHz */
    dec->last_decoded_at = 4990;
    // 48,000 samples at 16 kHz are 3,000 ms, and 5,000 - 4,990 = 10 ms have passed since that
    // frame was decoded, which gives 3,010.
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(dec, 0, 0), 3010u);
    now = 4000;                                                /* a clock that went back */
    // The time since decoding would be 4,000 - 4,990, below 0. It counts as 0, so the result falls
    // back to the 3,000 ms of the last frame and does not wrap to a huge number.
    EXPECT_EQ(pjmedia_stream_get_elapsed_ms(dec, 0, 0), 3000u);
}

} // namespace
