#include "stream_rx_fixture.h"

#include <pjmedia/ko_thread.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/errno.h>

#include <atomic>
#include <thread>

namespace {

using namespace stream_rx_test;

class StreamRxTest : public RxFixture
{
};

/* Packet scripts into a decoding stream: the frames the buffer then holds
 * and what the RTCP session counted. */
TEST_F(StreamRxTest, PacketScriptsGiveTheBufferedFrames)
{
    struct Pkt
    {
        int pt;
        pj_uint16_t seq;
        pj_uint32_t frame;      /* timestamp / 160 */
        unsigned frames;        /* frames in the payload; 0 an empty payload */
    };
    struct Case
    {
        const char *name;
        std::vector<Pkt> script;
        bool paused;
        std::vector<unsigned> frames;
        int rtcp_packets;
    } cases[] = {
        {"in order", {{120, 1, 1, 1}, {120, 2, 2, 1}, {120, 3, 3, 1}}, false, {1, 2, 3}, 3},
        {"two frames a packet", {{120, 1, 2, 2}, {120, 2, 4, 2}}, false, {1, 2, 3, 4}, 2},
        {"reordered", {{120, 1, 1, 1}, {120, 3, 3, 1}, {120, 2, 2, 1}}, false, {1, 2, 3}, 3},
        {"a duplicate", {{120, 1, 1, 1}, {120, 2, 2, 1}, {120, 2, 2, 1}}, false, {1, 2}, 3},
        /* 12 bytes: counted, no frame. */
        {"an empty payload", {{120, 1, 1, 1}, {120, 2, 2, 0}}, false, {1}, 2},
        {"a wrong payload type", {{120, 1, 1, 1}, {121, 2, 2, 1}}, false, {1}, 2},
        {"paused", {{120, 1, 1, 1}, {120, 2, 2, 1}}, true, {}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING);
        ASSERT_NE(s, nullptr);
        if (c.paused) {
            ASSERT_EQ(pjmedia_stream_pause(s, PJMEDIA_STREAM_DIR_DECODING), PJ_SUCCESS);
        }
        for (const Pkt &p : c.script) {
            std::vector<pj_uint8_t> payload;
            if (p.frames) {
                payload = pcm((pj_int16_t)p.seq);
                for (unsigned k = 1; k < p.frames; ++k) {
                    std::vector<pj_uint8_t> more = pcm((pj_int16_t)p.seq);
                    payload.insert(payload.end(), more.begin() + 2, more.end());
                }
            }
            /* The timestamp is the last frame's. */
            deliver(s, rtp(p.pt, p.seq, p.frame * kSamples, payload));
        }
        EXPECT_EQ(buffered(s), c.frames);
        EXPECT_EQ(s->rtcp[0]->rx.rtp_pkt, c.rtcp_packets);
    }
}

/* The tenth packet asks the encoding stream for the first SR, once; in
 * SFU mode never. */
TEST_F(StreamRxTest, InitialSrIsRequestedAtTheTenthPacket)
{
    struct Case
    {
        bool sfu;
        unsigned expected;
    } cases[] = {{false, 1}, {true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sfu);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                                 [&](pjmedia_stream_info &si) { si.sfu_mode = c.sfu; });
        ASSERT_NE(s, nullptr);
        deliver_run(s, 1, 9);
        EXPECT_TRUE(events(PJMEDIA_EVENT_SEND_RTCP).empty());
        deliver_run(s, 10, 11);
        std::vector<Seen> ev = events(PJMEDIA_EVENT_SEND_RTCP);
        ASSERT_EQ(ev.size(), c.expected);
        if (c.expected) {
            pj_uint64_t data = 0;
            std::memcpy(&data, ev[0].data.data(), sizeof(data));
            EXPECT_EQ(data, (pj_uint64_t)PJMEDIA_STREAM_SEND_RTCP_INITIAL_SR);
            EXPECT_EQ(ev[0].src, s);
        }
    }
}

/* The extensions the peer's encoder writes: initial bandwidth once, each
 * newer subscription update with its SSRCs. */
TEST_F(StreamRxTest, PeerExtensionsArePublished)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                             [](pjmedia_stream_info &si) { si.process_peer_subscription = 1; });
    ASSERT_NE(s, nullptr);
    pj_pool_t *p = pool("peer");
    pjmedia_rtp_session ib_ses, ss_ses;
    ASSERT_EQ(pjmedia_rtp_session_init(&ib_ses, 120, stream_test::kMediaSsrc, 1, 0, 0, nullptr),
              PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_init(&ss_ses, 120, stream_test::kMediaSsrc, 3, 0, 0, nullptr),
              PJ_SUCCESS);
    rtp_extender *ib = nullptr, *ss = nullptr;
    ASSERT_EQ(initial_bandwidth_extender_create(p, 300000, 90000, PJ_TRUE, &ib), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ib_ses, ib, p), PJ_SUCCESS);
    ASSERT_EQ(stream_subscription_extender_create(p, 60000, &ss), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtp_session_add_extender(&ss_ses, ss, p), PJ_SUCCESS);

    /* One packet of ses with frame n. */
    auto packet = [&](pjmedia_rtp_session &ses, pj_uint32_t n) {
        std::vector<pj_uint8_t> payload = pcm(5);
        int hl = 0;
        EXPECT_EQ(pjmedia_rtp_prepare_ext_header(&ses, &hl), PJ_SUCCESS);
        const void *hdr = nullptr;
        EXPECT_EQ(pjmedia_rtp_encode_rtp(&ses, 120, 0, (int)payload.size(), kSamples, &hdr, &hl),
                  PJ_SUCCESS);
        std::vector<pj_uint8_t> pkt(static_cast<const pj_uint8_t *>(hdr),
                                    static_cast<const pj_uint8_t *>(hdr) + hl);
        pkt[4] = (pj_uint8_t)(n * kSamples >> 24);
        pkt[5] = (pj_uint8_t)(n * kSamples >> 16);
        pkt[6] = (pj_uint8_t)(n * kSamples >> 8);
        pkt[7] = (pj_uint8_t)(n * kSamples);
        pkt.insert(pkt.end(), payload.begin(), payload.end());
        return pkt;
    };
    deliver(s, packet(ib_ses, 1));
    deliver(s, packet(ib_ses, 2));
    std::vector<Seen> ib_ev = events(PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH);
    ASSERT_EQ(ib_ev.size(), 1u);
    pjmedia_stream_initial_bw_event ibe;
    std::memcpy(&ibe, ib_ev[0].data.data(), sizeof(ibe));
    EXPECT_EQ(ibe.peer_ssrc, stream_test::kMediaSsrc);
    EXPECT_NE(ibe.rate[0], 0u);

    rtp_ext_subscription sub = {};
    sub.count = 3;
    sub.ssrc[0] = 0xA1;
    sub.ssrc[1] = 0xA2;
    sub.ssrc[2] = 0xA3;
    sub.subscribe = PJ_TRUE;
    ASSERT_EQ(stream_subscription_extender_update(ss, &sub), PJ_SUCCESS);
    deliver(s, packet(ss_ses, 3));
    deliver(s, packet(ss_ses, 4));     /* the same update again: no event */
    std::vector<Seen> ss_ev = events(PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION);
    ASSERT_EQ(ss_ev.size(), 1u);
    pjmedia_stream_subscription_event se;
    std::memcpy(&se, ss_ev[0].data.data(), sizeof(se));
    EXPECT_EQ(se.count, 3u);
    EXPECT_EQ(se.ssrc[0], 0xA1u);
    EXPECT_EQ(se.ssrc[2], 0xA3u);
    EXPECT_EQ(se.peer_ssrc, stream_test::kMediaSsrc);
}

/* A prefixed packet (PT 125) brings the frame before its own from its
 * prefix: the gap fills, marked as taken from the prefix, and plays. */
TEST_F(StreamRxTest, PrefixedPacketsFillTheFrameBefore)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                             [](pjmedia_stream_info &si) { si.prefix.fec_mode = 1; });
    ASSERT_NE(s, nullptr);
    deliver(s, rtp(120, 1, kSamples, pcm(1)));
    /* L = b0 x 4 + (b1 & 3) + 1 bytes of prefix behind the signature. */
    const std::vector<pj_uint8_t> older = pcm(2);
    const unsigned l = (unsigned)older.size();
    std::vector<pj_uint8_t> payload = {(pj_uint8_t)((l - 1) / 4),
                                       (pj_uint8_t)(0x24 | ((l - 1) % 4))};
    payload.insert(payload.end(), older.begin(), older.end());
    const std::vector<pj_uint8_t> own = pcm(3);
    payload.insert(payload.end(), own.begin(), own.end());
    deliver(s, rtp(PJMEDIA_STREAM_PT_PREFIX, 2, 3 * kSamples, payload));
    EXPECT_EQ(buffered(s), (std::vector<unsigned>{1, 2, 3}));
    pj_uint32_t bit_info = 0;
    ASSERT_EQ(pjmedia_jbuf_peek_frame(s->jb, 1, nullptr, nullptr, nullptr, &bit_info, nullptr,
                                      nullptr, nullptr),
              PJ_SUCCESS);
    EXPECT_EQ(bit_info, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
    for (pj_int16_t v : {1, 2, 3}) {
        std::vector<pj_int16_t> out = pull(s);
        ASSERT_EQ(out.size(), kSamples);
        EXPECT_EQ(out[0], v);
    }
    EXPECT_EQ(s->rx.prefix_taken, 1u);
    EXPECT_EQ(s->rx.prefix_decoded, 1u);
}

/* ULPFEC packets count as received bytes and never become audio. */
TEST_F(StreamRxTest, FecPacketsNeverReachTheBuffer)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                             [](pjmedia_stream_info &si) { si.ulpfec_on = 1; });
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->fec_receiver, nullptr);
    for (pj_uint16_t q = 1; q <= 3; ++q) {
        std::vector<pj_uint8_t> fec = rtp(PJMEDIA_STREAM_PT_FEC, q, q * kSamples, pcm(9),
                                          stream_test::kFecSsrc);
        on_rx_fec_cb(s, fec.data(), (pj_ssize_t)fec.size(), PJMEDIA_STREAM_PT_FEC,
                     stream_test::kFecSsrc);
    }
    EXPECT_EQ(pjmedia_jbuf_get_size(s->jb), 0u);
    EXPECT_EQ(s->rtcp[0]->rx.rtp_pkt, 0);
    EXPECT_GT(s->rtcp[0]->rate_bytes, 0u);
    EXPECT_TRUE(pull(s).empty());
}

/* A socket error is logged once per distinct value; a good packet
 * between makes the same one worth a line again. */
TEST_F(StreamRxTest, ReceiveErrorsAreLoggedOncePerValue)
{
    pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING);
    ASSERT_NE(s, nullptr);
    pj_uint8_t none[1] = {0};
    on_rx_rtp(s, none, -PJ_ETIMEDOUT, 120, 0);
    on_rx_rtp(s, none, -PJ_ETIMEDOUT, 120, 0);
    EXPECT_EQ(log_.count("Unable to receive RTP packet, recv() returned"), 1u);
    on_rx_rtp(s, none, -PJ_ECANCELLED, 120, 0);
    EXPECT_EQ(log_.count("Unable to receive RTP packet, recv() returned"), 2u);
    deliver_run(s, 1, 1);
    on_rx_rtp(s, none, -PJ_ECANCELLED, 120, 0);
    EXPECT_EQ(log_.count("Unable to receive RTP packet, recv() returned"), 3u);
    /* Short and undecodable packets put nothing. */
    std::vector<pj_uint8_t> bad = rtp(120, 2, 2 * kSamples, pcm(1));
    bad[0] = 0x40;
    deliver(s, bad);
    deliver(s, std::vector<pj_uint8_t>(bad.begin(), bad.begin() + 11));
    EXPECT_EQ(buffered(s), std::vector<unsigned>{1});
    EXPECT_EQ(s->rtcp[0]->rx.bad, 1);
}

/* Receive callbacks and pulls on their own threads while destroy runs:
 * once it has returned none is inside, and a late one is turned away
 * (the pool outlives the threads, so late callers only read the flag). */
TEST_F(StreamRxTest, DestroyUnderReceiveAndPull)
{
    for (int round = 0; round < 10; ++round) {
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING, [](pjmedia_stream_info &si) {
            si.nack.on = 1;
            si.ulpfec_on = 1;
        });
        ASSERT_NE(s, nullptr);
        streams_.pop_back();
        std::atomic<bool> destroyed{false};
        std::atomic<int> started{0}, pulls_after{0};    /* pulls or carried packets */
        auto media = [&] {
            /* The runtime knows every thread that enters the stream, as it
             * knows the transport and device threads. */
            EXPECT_EQ(register_external_thread(), PJ_SUCCESS);
            ++started;
            for (pj_uint16_t q = 1;; ++q) {
                const bool after = destroyed.load();
                std::vector<pj_uint8_t> p = rtp(120, q, (pj_uint32_t)q * kSamples, pcm(1));
                on_rx_rtp(s, p.data(), (pj_ssize_t)p.size(), 120, stream_test::kMediaSsrc);
                std::vector<pj_uint8_t> f = rtp(PJMEDIA_STREAM_PT_FEC, q, q * kSamples, pcm(2),
                                                stream_test::kFecSsrc);
                on_rx_fec_cb(s, f.data(), (pj_ssize_t)f.size(), PJMEDIA_STREAM_PT_FEC, 0);
                const pj_status_t carried = audio_piggyback(s, p.data(), (unsigned)p.size());
                if (after) {
                    if (carried != PJ_EIGNORED)
                        ++pulls_after;
                    break;
                }
            }
        };
        auto control = [&] {
            EXPECT_EQ(register_external_thread(), PJ_SUCCESS);
            ++started;
            for (;;) {
                const bool after = destroyed.load();
                pj_uint8_t rr[8] = {0x80, 201, 0, 1, 0x55, 0x55, 0x55, 0x55};
                on_rx_rtcp(s, rr, sizeof(rr), 0, 0x55555555);
                if (after)
                    break;
            }
        };
        auto playback = [&] {
            EXPECT_EQ(register_external_thread(), PJ_SUCCESS);
            ++started;
            std::vector<pj_int16_t> buf(kSamples);
            for (;;) {
                const bool after = destroyed.load();
                pjmedia_frame f;
                std::memset(&f, 0, sizeof(f));
                f.buf = buf.data();
                f.capacity = buf.size() * 2;
                const pj_status_t st = stream_get_frame(&s->port, &f);
                if (after) {
                    if (st != PJ_EIGNORED)
                        ++pulls_after;
                    break;
                }
            }
        };
        std::vector<std::thread> threads;
        threads.emplace_back(media);
        threads.emplace_back(control);
        threads.emplace_back(playback);
        while (started.load() < 3) {
        }
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        destroyed = true;
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(pulls_after.load(), 0);
        for (int k = 0; k < PJMEDIA_STREAM_BUSY_KINDS; ++k)
            EXPECT_EQ(s->busy[k], 0);
    }
}

} // namespace

namespace {

/* Without SSRC demultiplexing the splitter hands a packet to the first
 * registration of its payload type that takes RTP. Self's encoding stream
 * registers first with the same payload type as the peer's decoding
 * stream; it takes no RTP, so the peer's audio still reaches the decoder. */
TEST_F(StreamRxTest, EncodingStreamLeavesReceivedAudioToTheDecoder)
{
    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, nullptr, sp_);
    pjmedia_stream *dec = make(PJMEDIA_STREAM_DIR_DECODING, nullptr, sp_);
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);
    ASSERT_EQ(enc->si.tx.pt[PJMEDIA_STREAM_RTP_MEDIA], dec->si.rx.pt[PJMEDIA_STREAM_RTP_MEDIA]);
    for (pj_uint16_t q = 1; q <= 3; ++q) {
        std::vector<pj_uint8_t> p = rtp(120, q, (pj_uint32_t)q * kSamples, pcm((pj_int16_t)q));
        member_.rtp_cb(member_.user, p.data(), (pj_ssize_t)p.size());
    }
    EXPECT_EQ(buffered(dec), (std::vector<unsigned>{1, 2, 3}));
}

} // namespace
