/*
 * These tests feed numbered PCM or Opus frames into an encoding stream and check the RTP packets
 * that come out, byte for byte where the codec allows it. Most tests go through put, which runs
 * the whole send path; a few write entries into the frame cache with store and then call
 * stream_cache_flush, so that they can choose frame numbers and DTX states freely. The packets,
 * refusals and resend requests are recorded in sm_, which sent() and the loops read back. A loop
 * that runs several cases clears those records and destroys its stream before the next one. Time
 * comes from a fake clock moved by advance_ms, so limits can be tested to the millisecond.
 */
#include "stream_fixture.h"

#include <pjmedia/stream/stream_send.h>

#include "stream_send_int.h"

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp_fb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <future>
#include <thread>

namespace {

using stream_test::SentRtp;

class StreamSendTest : public stream_test::SendFixture
{
protected:
    /* A PCM stream sending up to fpp frames per packet. */
    pjmedia_stream *make_fpp(unsigned fpp, pjmedia_stream_info si)
    {
        // The count goes into the info before creation and is set on the stream again afterwards,
        // so the stream packs fpp frames whatever creation made of the info. The casts keep eight
        // bits, so fpp has to stay below 256. A failed creation comes back as null, which callers
        // check before they go on.
        si.param.info.frm_per_pkt = (pj_uint8_t)fpp;
        pjmedia_stream *s = make(si);
        if (s)
            s->frames_per_packet = (pj_uint8_t)fpp;
        return s;
    }
    /* Stores entries straight into the cache: numbers, 0 size for an end
     * of spurt, each with its DTX state. */
    static void store(pjmedia_stream *s, pj_uint32_t number, bool empty, pj_uint32_t dtx = 0)
    {
        // The order is fixed: get the slot, fill it, push the entry, then unlock the cache. If no
        // slot is given, the assertion leaves the helper before the null slot could be written to.
        pj_uint8_t *slot = nullptr;
        pj_size_t room = 0;
        ASSERT_EQ(ko_stream_cache_get_buffer(s->cache, &slot, &room), PJ_SUCCESS);
        const std::vector<pj_uint8_t> p = payload({number});
        std::memcpy(slot, p.data(), p.size());
        // The payload is copied even for an end of spurt, but the pushed size of 0 is what makes
        // the entry one. The frame type is 0 then as well.
        EXPECT_EQ(ko_stream_cache_push(s->cache, empty ? 0 : p.size(), number, 1, 0,
                                       empty ? 0 : PJMEDIA_AUD_FRM_OPUS_REGULAR, 1, PJ_FALSE, dtx),
                  PJ_SUCCESS);
        EXPECT_EQ(ko_stream_cache_unlock(s->cache), PJ_SUCCESS);
    }
    /* The header and payload a packet of frames must carry. */
    static void expect_packet(const SentRtp &p, bool marker, const std::vector<unsigned> &frames,
                              pj_uint32_t ts_frame, int pt = 120)
    {
        // A fatal failure here leaves this helper but not the calling test. It keeps the header
        // and payload reads below from going past the end of a short packet.
        ASSERT_GE(p.bytes.size(), 12u);
        // 0x80 is RTP version 2 with no padding, no extension and no CSRC list. The header is
        // therefore exactly 12 bytes, which is why the payload is taken from byte 12 on.
        EXPECT_EQ(p.bytes[0], 0x80);
        EXPECT_EQ(p.pt(), pt);
        EXPECT_EQ(p.marker(), marker);
        // A frame is 160 samples, 20 ms at 8 kHz, and frame number n has timestamp n * 160. A
        // packet expected to carry the timestamp of frame 3 must say 480.
        EXPECT_EQ(p.ts(), ts_frame * 160);
        EXPECT_EQ(p.ssrc(), stream_test::kMediaSsrc);
        const std::vector<pj_uint8_t> body(p.bytes.begin() + 12, p.bytes.end());
        EXPECT_EQ(body, payload(frames));
    }
};

/* Frames in, packets out: what each script of voice (v), silent DTX (d)
 * frames puts on the wire. Frame k of a script is frame number k + 1. */
struct Script
{
    // The name is put in the trace, so a failure tells which script it belongs to.
    const char *name;
    unsigned fpp;
    bool ts_fix;
    const char *frames;
    struct Pkt
    {
        bool marker;
        std::vector<unsigned> frames;
        unsigned ts_frame;
    };
    // Packets in sending order. The frames of a packet are the numbers its payload is built from,
    // while ts_frame is the frame whose timestamp it carries; the two are apart because an end of
    // spurt can lend its timestamp to a packet it is not in.
    std::vector<Pkt> want;
};

TEST_F(StreamSendTest, ScriptedFramesGiveGoldenPackets)
{
    const Script scripts[] = {
        {"one per packet", 1, false, "vvv", {{false, {1}, 1}, {false, {2}, 2}, {false, {3}, 3}}},
        {"three per packet carry the last timestamp", 3, false, "vvvvvv",
         {{false, {1, 2, 3}, 3}, {false, {4, 5, 6}, 6}}},
        /* The end of spurt forces out two; the spurt after the gap is marked. */
        {"DTX forces a 2-frame packet", 3, true, "vvdvvv",
         {{false, {1, 2}, 2}, {true, {4, 5, 6}, 6}}},
        /* Without the fix the short packet takes the end of spurt's timestamp. */
        {"DTX without the timestamp fix", 3, false, "vvdvvv",
         {{false, {1, 2}, 3}, {true, {4, 5, 6}, 6}}},
    };
    for (const Script &sc : scripts) {
        SCOPED_TRACE(sc.name);
        // The scripts share one recorder, so the packets of the previous script have to go before
        // the counts below mean anything.
        sm_.rtp.clear();
        pjmedia_stream_info si = pcm_info();
        si.param.setting.flags |= PJMEDIA_CODEC_DTX;
        // In the script "vvdvvv" this decides the timestamp of the short packet: with the fix it
        // is that of frame 2, 320, and without it that of the silent frame 3, 480. The payload and
        // the marker are the same either way.
        si.dtx.sender_ts_fix = sc.ts_fix ? 1 : 0;
        pjmedia_stream *s = make_fpp(sc.fpp, si);
        ASSERT_NE(s, nullptr);
        for (unsigned k = 0; sc.frames[k]; ++k)
            ASSERT_EQ(put(s, k + 1, sc.frames[k] == 'd'), PJ_SUCCESS);
        const std::vector<SentRtp> got = sent();
        // Fatal, because the loop below indexes want by the packets that were sent.
        ASSERT_EQ(got.size(), sc.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            expect_packet(got[i], sc.want[i].marker, sc.want[i].frames, sc.want[i].ts_frame);
            // Sequence numbers have no gap, even across the silence, where the timestamp does
            // jump. The cast lets the sum wrap at 16 bits: after 65535 comes 0.
            EXPECT_EQ(got[i].seq(), (pj_uint16_t)(got[0].seq() + i));
        }
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        // The stream was destroyed by hand, so its pointer must leave streams_ too, or the list
        // would keep a pointer to a destroyed stream.
        streams_.pop_back();
    }
}

TEST_F(StreamSendTest, EndOfSpurtMarkerFollowsTheRule)
{
    /* An end of spurt, then three frames whose first has dtx_first. */
    struct Case
    {
        // Rule 0 marks the first packet after an end of spurt whatever the DTX state. Rule 1 marks
        // it unless its first frame has a DTX state, so {1, 1} gives no marker. With rule 2, and
        // with the unlisted value 7, there is no marker.
        int rule;
        pj_uint32_t dtx_first;
        bool marker;
    } cases[] = {
        {0, 0, true}, {0, 1, true}, {1, 0, true}, {1, 1, false}, {2, 0, false}, {7, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " dtx " << c.dtx_first);
        sm_.rtp.clear();
        pjmedia_stream_info si = pcm_info();
        si.dtx.voice_rtp_marker = c.rule;
        pjmedia_stream *s = make_fpp(3, si);
        ASSERT_NE(s, nullptr);
        // The cache is filled directly because the DTX state of frame 11 has to be chosen by the
        // test. Entry 10 is the end of spurt: it sends no packet of its own, which is why one
        // packet is expected, and it only influences the marker of the next.
        store(s, 10, true);
        store(s, 11, false, c.dtx_first);
        store(s, 12, false);
        store(s, 13, false);
        // No force is needed, as frames 11, 12 and 13 fill a packet of three.
        EXPECT_EQ(stream_cache_flush(s, PJ_FALSE), PJ_SUCCESS);
        const std::vector<SentRtp> got = sent();
        ASSERT_EQ(got.size(), 1u);
        expect_packet(got[0], c.marker, {11, 12, 13}, 13);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        streams_.pop_back();
    }
}

TEST_F(StreamSendTest, FrameNumberGapEndsThePacket)
{
    pjmedia_stream *s = make_fpp(3, pcm_info());
    ASSERT_NE(s, nullptr);
    store(s, 1, false);
    store(s, 2, false);
    // Number 3 is missing, and a packet holds consecutive frames only. So 1 and 2 go out as a
    // packet of two although a third would fit, and the flush is not forced.
    store(s, 4, false);
    EXPECT_EQ(stream_cache_flush(s, PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    expect_packet(sent()[0], false, {1, 2}, 2);
    /* Frame 4 waits for company; a forced flush sends it alone. */
    EXPECT_EQ(stream_cache_flush(s, PJ_TRUE), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 2u);
    expect_packet(sent()[1], false, {4}, 4);
    // With the cache empty, even a forced flush has nothing to send and says so with PJ_EIGNORED
    // instead of success.
    EXPECT_EQ(stream_cache_flush(s, PJ_TRUE), PJ_EIGNORED);
}

TEST_F(StreamSendTest, FailedSendLeavesFramesForTheNextFlush)
{
    pjmedia_stream *s = make_fpp(1, pcm_info());
    ASSERT_NE(s, nullptr);
    sm_.refuse_rtp = true;
    // The refusal reaches the caller of put, and it is counted as a failure without being counted
    // as a packet. Frame 1 must stay in the cache, because the next put is expected to send it
    // first.
    EXPECT_EQ(put(s, 1), PJ_EBUSY);
    EXPECT_EQ(s->rtcp[0]->tx->stat.rtp_fail, 1);
    EXPECT_EQ(s->rtcp[0]->tx->stat.rtp_pkt, 0);
    sm_.refuse_rtp = false;
    // One put now sends two packets: the frame left over from the refusal and the new one, each
    // with its own timestamp (160 and 320).
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    const std::vector<SentRtp> got = sent();
    ASSERT_EQ(got.size(), 2u);
    expect_packet(got[0], false, {1}, 1);
    expect_packet(got[1], false, {2}, 2);
    /* Both packets of the one frame are in the RTCP session, in order. */
    const pjmedia_rtcp_tx_state *tx = s->rtcp[0]->tx;
    EXPECT_EQ(tx->stat.rtp_pkt, 2);
    // RTCP counts payload bytes, not headers; the 24 taken off are the two 12-byte RTP headers.
    EXPECT_EQ(tx->stat.bytes, (pj_int32_t)(got[0].bytes.size() + got[1].bytes.size() - 24));
    EXPECT_EQ((pj_uint32_t)tx->last_rtp_ts, 2u * 160);
    // The later success does not take back the earlier failure.
    EXPECT_EQ(tx->stat.rtp_fail, 1);
}

TEST_F(StreamSendTest, PrefixedPacketGoesAsPayloadType125)
{
    pjmedia_stream_info si = pcm_info();
    si.prefix.fec_mode = 2;
    si.prefix.opus_fec_cache_size = 10;
    // One older frame is to travel in front of the packet's own, so the first packet has nothing
    // to carry and the second carries frame 1.
    si.prefix.fec_frames = 1;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    const std::vector<SentRtp> got = sent();
    ASSERT_EQ(got.size(), 2u);
    /* Nothing older than the first frame: it goes plain. */
    expect_packet(got[0], false, {1}, 1);
    const SentRtp &p = got[1];
    EXPECT_EQ(p.pt(), 125);
    EXPECT_EQ(p.ts(), 2u * 160);
    EXPECT_EQ(p.seq(), (pj_uint16_t)(got[0].seq() + 1));
    /* L = 322: (L - 1) >> 2, then the signature with (L - 1) & 3. */
    std::vector<pj_uint8_t> want = {80, 0x25};
    const std::vector<pj_uint8_t> older = payload({1}), own = payload({2});
    want.insert(want.end(), older.begin(), older.end());
    want.insert(want.end(), own.begin(), own.end());
    EXPECT_EQ(std::vector<pj_uint8_t>(p.bytes.begin() + 12, p.bytes.end()), want);
    // Just the second packet had a prefix. Its 324 bytes are the two length bytes and the 322 of
    // the older payload; the packet's own payload is not counted.
    EXPECT_EQ(s->prefix_frames, 1u);
    EXPECT_EQ(s->prefix_bytes, 324u);
}

TEST_F(StreamSendTest, UlpfecFollowsItsMediaPacketWhole)
{
    pjmedia_stream_info si = pcm_info();
    si.ulpfec_on = 1;
    si.ulpfec_send_on = 1;
    // These settings make each media packet a protection group of its own, so an FEC packet
    // follows directly: two frames give media, FEC, media, FEC.
    si.ulpfec.rate = 1.0f;
    si.ulpfec.max_frames = 1;
    si.ulpfec.min_fec_pkts = 1;
    si.ulpfec.mode = 2;
    /* A low rate gives a small channel buffer; the FEC packet is larger. */
    si.param.info.avg_bps = si.param.info.min_bps = si.param.info.max_bps = 6000;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    // This is the condition the test depends on. An FEC packet here has 12 + 14 + 322 = 348 bytes,
    // so it could not pass whole through a buffer of under 300.
    ASSERT_LT(s->enc->out_pkt_size, 300u);
    for (unsigned n = 1; n <= 2; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    const std::vector<SentRtp> got = sent();
    ASSERT_EQ(got.size(), 4u);
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // Media packets are at even places and their FEC packets at the odd place after them. FEC
        // has its own SSRC and payload type but repeats the timestamp of the packet it protects.
        const SentRtp &media = got[2 * i], &fec = got[2 * i + 1];
        expect_packet(media, false, {i + 1}, i + 1);
        EXPECT_EQ(fec.pt(), PJMEDIA_STREAM_PT_FEC);
        EXPECT_TRUE(fec.marker());
        EXPECT_EQ(fec.ssrc(), stream_test::kFecSsrc);
        EXPECT_EQ(fec.ts(), media.ts());
        /* One protected packet: the FEC payload is its copy behind the
         * 14-byte FEC header, whose base is its sequence. */
        ASSERT_EQ(fec.bytes.size(), 12u + 14u + media.bytes.size() - 12u);
        // The base sequence is big-endian in the third and fourth byte of the FEC header, that is
        // bytes 14 and 15 of the packet. The protected payload starts at 12 + 14 = 26. Parity over
        // a single packet is that packet itself, so a plain comparison will do.
        EXPECT_EQ((pj_uint16_t)(fec.bytes[14] << 8 | fec.bytes[15]), media.seq());
        EXPECT_TRUE(std::equal(media.bytes.begin() + 12, media.bytes.end(),
                               fec.bytes.begin() + 26));
    }
    EXPECT_EQ(s->tx_fec_dropped, 0u);
}

TEST_F(StreamSendTest, ResendIntervalAsksForAnOlderPacket)
{
    struct Case
    {
        unsigned interval_ms, fpp;
        // How many packets back the interval reaches: the interval divided by the packet's
        // duration, rounded down. With 20 ms frames, 60 ms is 3 packets of one frame but 1 packet
        // of three, and 40 ms is less than one packet of three, so nothing is asked for.
        int back;                       /* -1: no resend */
    } cases[] = {{60, 1, 3}, {20, 1, 1}, {40, 3, -1}, {60, 3, 1}, {0, 1, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval_ms << " ms, " << c.fpp << " frames");
        sm_.rtp.clear();
        sm_.resends.clear();
        pjmedia_stream *s = make_fpp(c.fpp, pcm_info());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(pjmedia_stream_set_rtx_resend_interval(s, c.interval_ms), PJ_SUCCESS);
        // Enough frames for three full packets at any fpp in the table.
        for (unsigned n = 1; n <= 3 * c.fpp; ++n)
            ASSERT_EQ(put(s, n), PJ_SUCCESS);
        const std::vector<SentRtp> got = sent();
        ASSERT_EQ(got.size(), 3u);
        if (c.back < 0) {
            EXPECT_TRUE(sm_.resends.empty());
        } else {
            // Each sent packet asks for one resend, the first included, although the number it
            // asks for comes before anything this stream sent. The cast keeps the subtraction
            // right when it goes below 0.
            ASSERT_EQ(sm_.resends.size(), 3u);
            for (size_t i = 0; i < 3; ++i)
                EXPECT_EQ(sm_.resends[i], (pj_uint16_t)(got[i].seq() - c.back));
            EXPECT_EQ(s->rtx.sent, 3u);
        }
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        streams_.pop_back();
    }
}

/* The events one stream posts, as its subscribers see them. */
struct PostedEvents
{
    pjmedia_event_mgr *mgr = nullptr;
    std::mutex mx;
    std::condition_variable cv;
    // Filled by the callback and read by the test, so both sides hold mx while they touch it.
    std::vector<pjmedia_event> seen;

    static pj_status_t on_event(pjmedia_event *ev, void *user)
    {
        PostedEvents *p = static_cast<PostedEvents *>(user);
        std::lock_guard<std::mutex> g(p->mx);
        // The event is copied, because the pointer is the manager's and the test looks at the
        // event after the callback has returned.
        p->seen.push_back(*ev);
        p->cv.notify_all();
        return PJ_SUCCESS;
    }
    void watch(pj_pool_t *pool, pjmedia_stream *s)
    {
        // Option 0 leaves the manager its own worker thread. Posted events therefore arrive at
        // some later moment and on another thread, which is what the mutex and the bounded wait
        // are for.
        ASSERT_EQ(pjmedia_event_mgr_create(pool, 0, &mgr), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_subscribe(mgr, &on_event, this, s), PJ_SUCCESS);
    }
    /* The first event of type, waited for within a bound. */
    bool wait_for(pjmedia_event_type type, pjmedia_event *out)
    {
        std::unique_lock<std::mutex> g(mx);
        // The condition is tested before the first sleep, so an event that came in before the call
        // is found too. A match stays in seen; a second wait for the same type returns the same
        // event.
        return cv.wait_for(g, std::chrono::seconds(10), [&] {
            for (const pjmedia_event &e : seen) {
                if (e.type == type) {
                    *out = e;
                    return true;
                }
            }
            return false;
        });
    }
    ~PostedEvents()
    {
        // The manager goes first, in the destructor's body, while the mutex, the condition
        // variable and the list that on_event uses still exist. It is null if watch was not called
        // or could not create one.
        if (mgr)
            EXPECT_EQ(pjmedia_event_mgr_destroy(mgr), PJ_SUCCESS);
    }
};

TEST_F(StreamSendTest, MutedStreamSendsEncodedSilence)
{
    pjmedia_stream_info si = pcm_info();
    si.speaker_status_events = 1;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    PostedEvents events;
    events.watch(pool("events"), s);
    ASSERT_EQ(pjmedia_stream_mute(s), PJ_SUCCESS);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    // The microphone's frame 1 is replaced by silence, payload 0, but the packet still takes the
    // timestamp of frame 1. The RTP clock thus runs on through the mute, and frame 2 after it is
    // at 320 without a marker.
    expect_packet(sent()[0], false, {0}, 1);
    EXPECT_EQ(s->tx_voice_state, PJMEDIA_STREAM_VOICE_NOT_SENDING);
    EXPECT_EQ(s->tx_audio_level, 127);
    pjmedia_event ev;
    // The event is posted and not delivered inside put, so it has to be waited for.
    ASSERT_TRUE(events.wait_for(PJMEDIA_EVENT_SPEAKER_STATUS_CHANGED, &ev));
    EXPECT_EQ(ev.data.u64, (pj_uint64_t)PJMEDIA_STREAM_VOICE_NOT_SENDING);
    EXPECT_EQ(ev.src, s);
    ASSERT_EQ(pjmedia_stream_unmute(s), PJ_SUCCESS);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 2u);
    expect_packet(sent()[1], false, {2}, 2);
}

/* With RTCP-statistics events on, each report posts its sessions' links;
 * without, or for a compound without a report, nothing is posted. */
TEST_F(StreamSendTest, ReportsPostTheLinkStatistics)
{
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        pjmedia_stream_info si = pcm_info();
        si.rtcp_stat_events = on;
        pjmedia_stream *s = make_fpp(1, si);
        ASSERT_NE(s, nullptr);
        PostedEvents events;
        events.watch(pool("events"), s);
        ASSERT_GE(s->rtcp_cnt, 1);
        // A value the test can recognise in the event, to show that the link described is that of
        // this session.
        s->rtcp[0]->peer_ssrc = 0xABCD0001;
        // The compound without a report goes first. With events on, two sends must still give a
        // single post, which is how this one is shown to give none.
        ASSERT_EQ(send_rtcp(s, PJMEDIA_RTCP_PKT_SDES, nullptr, PJ_FALSE, PJ_TRUE), PJ_SUCCESS);
        ASSERT_EQ(send_rtcp(s, PJMEDIA_RTCP_PKT_RR, nullptr, PJ_FALSE, PJ_TRUE), PJ_SUCCESS);
        /* A marker posted last comes after what the stream posted. */
        pjmedia_event mark;
        ASSERT_EQ(pjmedia_event_init(&mark, PJMEDIA_EVENT_NONE, nullptr, s), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_event_publish(events.mgr, s, &mark, PJMEDIA_EVENT_PUBLISH_POST_EVENT),
                  PJ_SUCCESS);
        pjmedia_event ev;
        // Once the marker is here, whatever was posted before it has been delivered. Without this
        // wait, a count of 0 with events off could merely mean that an event was still on its way.
        ASSERT_TRUE(events.wait_for(PJMEDIA_EVENT_NONE, &ev));
        // Declared after events, so it is released before the destructor of events stops the
        // manager; on_event needs the same mutex to finish.
        std::lock_guard<std::mutex> g(events.mx);
        unsigned links = 0;
        for (const pjmedia_event &e : events.seen) {
            if (e.type != PJMEDIA_EVENT_RTCP_LINK_STATS)
                continue;
            ++links;
            pjmedia_stream_link_stats_event d;
            // The event carries its data as raw bytes, so they are copied into the typed structure
            // before its fields are read.
            std::memcpy(&d, e.data.buf, sizeof(d));
            EXPECT_EQ(d.count, (pj_uint32_t)s->rtcp_cnt);
            EXPECT_EQ(d.link[0].peer_ssrc, 0xABCD0001u);
            EXPECT_GE(d.link[0].loss_rx, 0.0f);
            EXPECT_LE(d.link[0].loss_rx, 1.0f);
        }
        EXPECT_EQ(links, on ? 1u : 0u) << "one report, one post";
    }
}

TEST_F(StreamSendTest, FrameOfTypeNoneIsSentAsSilence)
{
    pjmedia_stream *s = make_fpp(1, pcm_info());
    ASSERT_NE(s, nullptr);
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
    pjmedia_frame f;
    // The frame has no buffer and size 0. Its type alone makes the stream send silence of one
    // frame's length, and the timestamp moves on by 160 as for a voice frame.
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_NONE;
    ASSERT_EQ(port->put_frame(port, &f), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    expect_packet(sent()[0], false, {0}, 1);
}

TEST_F(StreamSendTest, RefusalsOfPutFrame)
{
    pjmedia_stream_info si = pcm_info();
    pjmedia_stream *unassociated = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &unassociated),
              PJ_SUCCESS);
    // Created without the fixture's helper, so it is added to the list by hand.
    streams_.push_back(unassociated);
    ASSERT_EQ(pjmedia_stream_start(unassociated), PJ_SUCCESS);
    // The stream is started but has no RTCP session, and that alone makes put_frame refuse the
    // frame.
    EXPECT_EQ(put(unassociated, 1), PJ_EINVALIDOP);

    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pjmedia_stream_pause(s, PJMEDIA_STREAM_DIR_ENCODING), PJ_SUCCESS);
    // A paused encoder takes the frame and drops it: the caller sees success, and no packet goes
    // out.
    EXPECT_EQ(put(s, 1), PJ_SUCCESS);
    EXPECT_TRUE(sent().empty());
    ASSERT_EQ(pjmedia_stream_resume(s, PJMEDIA_STREAM_DIR_ENCODING), PJ_SUCCESS);
    /* A header that leaves no room in the MTU: too small, nothing sent. */
    for (unsigned mtu : {0u, 10u, 12u}) {
        s->enc_mtu = mtu;
        EXPECT_EQ(put(s, 2), PJ_ETOOSMALL) << mtu;
    }
    EXPECT_TRUE(sent().empty());
    s->enc_mtu = 53;
    EXPECT_EQ(put(s, 3), PJ_SUCCESS);
}

TEST_F(StreamSendTest, InitialBandwidthGoesOffAfterThreeSeconds)
{
    pjmedia_stream_info si = pcm_info();
    si.bwe.initial_bw_on = 1;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    // The limit is strict: at exactly 3,000 ms the initial bandwidth is still in use, and the
    // first frame put after that, at 3,001, turns it off. The check happens in put, so time
    // passing alone changes nothing.
    advance_ms(3000);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    EXPECT_EQ(s->initial_bw_off, 0);
    advance_ms(1);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    EXPECT_EQ(s->initial_bw_off, 1);
}

TEST_F(StreamSendTest, VadComesBackAfter600MsOfAudio)
{
    pjmedia_stream_info si = pcm_info();
    si.param.setting.flags |= PJMEDIA_CODEC_VAD;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    // VAD was asked for in the info, but the stream starts with it off.
    ASSERT_EQ(s->codec_param.setting.flags & PJMEDIA_CODEC_VAD, 0u);
    /* 31 frames of 160 samples: 4,800 sent before the last, not more. */
    for (unsigned n = 1; n <= 31; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    EXPECT_EQ(s->codec_param.setting.flags & PJMEDIA_CODEC_VAD, 0u);
    // 600 ms at 8 kHz are 4,800 samples. Before frame 32 there are 31 * 160 = 4,960, the first
    // count above that, so this frame turns VAD on.
    ASSERT_EQ(put(s, 32), PJ_SUCCESS);
    EXPECT_NE(s->codec_param.setting.flags & PJMEDIA_CODEC_VAD, 0u);
}

TEST_F(StreamSendTest, AsymmetricBufferTakesWhatFits)
{
    pjmedia_stream_info si = pcm_info();
    si.param.info.enc_ptime = 10;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    // The encoder's 10 ms differ from the 20 ms frames put in, and this is the case that needs the
    // intermediate buffer.
    ASSERT_NE(s->enc_buf, nullptr);
    // Four times what the buffer holds, so a copy that trusted the frame's size would overrun it.
    std::vector<pj_int16_t> big(s->enc_buf_size * 4, 7);
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
    pjmedia_frame f;
    std::memset(&f, 0, sizeof(f));
    f.type = PJMEDIA_FRAME_TYPE_AUDIO;
    f.buf = big.data();
    f.size = big.size() * sizeof(pj_int16_t);
    /* The PCM codec takes 20 ms only, so the 10 ms passes fail to encode;
     * the buffer must still not run over. */
    (void)port->put_frame(port, &f);
    EXPECT_LE(s->enc_buf_count, s->enc_buf_size);
    EXPECT_LE(s->enc_buf_pos, s->enc_buf_count);
    /* Only the samples that fit were handed to the encoder. */
    EXPECT_EQ(s->tx_duration, s->enc_buf_size);
}

TEST_F(StreamSendTest, ThousandFramesTakeNoPoolMemory)
{
    pjmedia_stream *s = make_fpp(1, pcm_info());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    // Measured after the first frame, so that anything allocated once on first use is not counted.
    // A pool gives nothing back before it is released, so an allocation per frame would grow for
    // as long as the call lasts.
    const pj_size_t before = pj_pool_get_used_size(s->pool);
    for (unsigned n = 2; n <= 1001; ++n)
        ASSERT_EQ(put(s, n), PJ_SUCCESS);
    EXPECT_EQ(pj_pool_get_used_size(s->pool), before);
    // Shows that the frames were really sent, and that memory did not stay level because they were
    // dropped.
    EXPECT_EQ(sent().size(), 1001u);
}

TEST_F(StreamSendTest, PiggybackKeepsFreshFramesForTheVideo)
{
    pjmedia_stream_info si = pcm_info();
    si.piggyback = 1;
    si.video_enabled = 1;
    si.piggyback_timeout_ms = 100;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    // Frame 1 is 60 ms old at the second put, below the timeout of 100, so neither frame goes out.
    advance_ms(60);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    EXPECT_TRUE(sent().empty());
    /* Frame 1 is now 100 ms old and goes as audio; frame 2 still waits. */
    advance_ms(40);
    ASSERT_EQ(put(s, 3), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 1u);
    expect_packet(sent()[0], false, {1}, 1);
    // The time is now 160: frame 2, stored at 60, has reached 100 ms and is sent, while frame 3 is
    // 60 ms old and stays.
    advance_ms(60);
    ASSERT_EQ(put(s, 4), PJ_SUCCESS);
    ASSERT_EQ(sent().size(), 2u);
    expect_packet(sent()[1], false, {2}, 2);
    /* A forced flush (the end of a spurt) waits too unless excluded. */
    s->si.piggyback_exclude_force_flush = 1;
    // With the exclusion on, the answer depends on the force argument alone: false for a forced
    // flush and true for an ordinary one, with the same cache.
    ASSERT_EQ(stream_piggyback_timeout_due(s, PJ_TRUE), PJ_FALSE);
    ASSERT_EQ(stream_piggyback_timeout_due(s, PJ_FALSE), PJ_TRUE);
}

TEST_F(StreamSendTest, OpusFramesGoOutAsOpusPackets)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    // No header extensions, so the Opus payload starts at byte 12, where the checks below look for
    // it.
    si.rtp_ext_types = 0;
    si.rtcp_opt.sdes_off = 1;
    si.param.info.frm_per_pkt = 3;
    pjmedia_stream *s = make(si);
    ASSERT_NE(s, nullptr);
    s->frames_per_packet = 3;
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
    std::vector<pj_int16_t> pcm(320);
    for (unsigned n = 0; n < 30; ++n) {
        // A square wave with a period of 40 samples, 400 Hz at 16 kHz. The offset n * 320 keeps it
        // continuous from one frame to the next.
        for (unsigned i = 0; i < pcm.size(); ++i)
            pcm[i] = (pj_int16_t)(8000 * ((i + n * 320) % 40 < 20 ? 1 : -1));
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = pcm.data();
        f.size = pcm.size() * sizeof(pj_int16_t);
        ASSERT_EQ(port->put_frame(port, &f), PJ_SUCCESS) << n;
    }
    const std::vector<SentRtp> got = sent();
    ASSERT_EQ(got.size(), 10u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pt(), 120);
        /* Three 20 ms frames at 16 kHz: the last one's timestamp. */
        EXPECT_EQ(got[i].ts(), (pj_uint32_t)(3 * (i + 1) * 320));
        // Both the first payload byte and the frame count after it are read below, so at least 14
        // bytes are needed.
        ASSERT_GT(got[i].bytes.size(), 13u);
        /* Code 3 (several frames) with a count of 3 in the second byte. */
        EXPECT_EQ(got[i].bytes[12] & 3, 3);
        EXPECT_EQ(got[i].bytes[13] & 0x3F, 3);
    }
}

TEST_F(StreamSendTest, RtpClockFollowsTheMediaTimeBase)
{
    pjmedia_stream_info si = pcm_info();
    si.media_time_base = stream_test::fake_ticks().load();
    si.max_ts_jitter_ms = 200;
    pjmedia_stream *s = make_fpp(1, si);
    ASSERT_NE(s, nullptr);
    /* A second after the base the clock says 8,000: far from 160. */
    advance_ms(1000);
    // The frames alone would say 160 while the clock says 8,000. That is 980 ms apart, more than
    // the 200 allowed, so the timestamp jumps to the clock.
    ASSERT_EQ(put(s, 1), PJ_SUCCESS);
    /* 20 ms later it is where the frames put it. */
    advance_ms(20);
    ASSERT_EQ(put(s, 2), PJ_SUCCESS);
    /* Within 200 ms of drift nothing moves; beyond, whole frames again. */
    advance_ms(190);
    // The clock is at 1,210 ms, or 9,680, and the frames say 8,320. The difference of 170 ms is
    // within the limit, so the frames win. At the next put the clock says 11,520 against 8,480,
    // which is 380 ms, and the timestamp moves.
    ASSERT_EQ(put(s, 3), PJ_SUCCESS);
    advance_ms(230);
    ASSERT_EQ(put(s, 4), PJ_SUCCESS);
    const std::vector<SentRtp> got = sent();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].ts(), 8000u);
    EXPECT_EQ(got[1].ts(), 8160u);
    EXPECT_EQ(got[2].ts(), 8320u);
    EXPECT_EQ(got[3].ts(), 8u * 1440);
    /* Forced, the timestamp goes on the clock even without drift. */
    advance_ms(40);
    ASSERT_EQ(update_rtp_session_ts(s, s->enc, PJ_TRUE), PJ_SUCCESS);
    // Read from the header template because no packet is sent here: 1,480 ms at 8 kHz are 11,840,
    // which is 74 whole frames.
    EXPECT_EQ(stream_send::template_ts(&s->enc->rtp[PJMEDIA_STREAM_RTP_MEDIA]), 8u * 1480);
    s->si.media_time_base = 0;
    // Without a time base there is no clock to follow, and forcing does not change that.
    EXPECT_EQ(update_rtp_session_ts(s, s->enc, PJ_TRUE), PJ_EINVALIDOP);
}

TEST_F(StreamSendTest, DestroyWaitsForARunningPutFrame)
{
    pjmedia_stream *s = make_fpp(1, pcm_info());
    ASSERT_NE(s, nullptr);
    std::atomic<unsigned> puts{0};
    std::atomic<pj_status_t> last{PJ_SUCCESS};
    std::thread capture([&] {
        // The thread keeps putting frames until it gets PJ_EIGNORED, the answer of a stream that
        // is being or has been destroyed. Other results do not end the loop.
        for (unsigned n = 1;; ++n) {
            const pj_status_t st = put(s, n);
            ++puts;
            if (st == PJ_EIGNORED) {
                last = st;
                return;
            }
        }
    });
    // Destroy must meet a thread that is already busy sending, so the test waits for 20 finished
    // puts first.
    while (puts.load() < 20)
        std::this_thread::yield();
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    streams_.pop_back();
    capture.join();
    EXPECT_EQ(last.load(), PJ_EIGNORED);
}

} // namespace
