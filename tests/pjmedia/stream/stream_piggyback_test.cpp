/*
 * Drives both ends of carrying audio frames in another stream's packets. On the sending end,
 * frames are put in an encoding stream's cache as not yet sent and then fetched as a single RTP
 * packet, either directly or through the call guarded by the piggyback switch. On the receiving
 * end, hand-built packets go to audio_piggyback, and the jitter buffer, piggyback count, RTCP
 * counters and log show where each one went. Encoding streams run over a splitter above send_, so
 * anything they transmit themselves can be seen there.
 */
#include "stream_rx_fixture.h"

#include <pjmedia/stream/stream_resend.h>

#include <pj/errno.h>

namespace {

using namespace stream_rx_test;

const pj_uint16_t kFirstSeq = 500;

class StreamPiggybackTest : public RxFixture
{
protected:
    void SetUp() override
    {
        RxFixture::SetUp();
        send_sp_ = splitter_over(send_, "pb splitter");
        ASSERT_NE(send_sp_, nullptr);
    }
    // Two frames per packet lets a pair of cached frames leave together. oob_nack has to be
    // non-zero, since the cache size derived from it is 0 otherwise.
    pjmedia_stream *encoder()
    {
        return make(PJMEDIA_STREAM_DIR_ENCODING,
                    [](pjmedia_stream_info &si) {
                        si.param.info.frm_per_pkt = 2;
                        si.nack.oob_nack = 1;
                        si.tx.first_seq[PJMEDIA_STREAM_RTP_MEDIA] = kFirstSeq;
                    },
                    send_sp_);
    }
    /* Below the encoding stream's splitter: what it sends. */
    stream_test::SendMember send_;
    pjmedia_transport *send_sp_ = nullptr;
};

/* The unsent frames leave as one media packet continuing the stream's
 * numbering; then they count as sent for good, so neither a second fetch
 * nor a frame-number NACK sends them again. */
TEST_F(StreamPiggybackTest, UnsentFramesLeaveAsOneAudioPacket)
{
    pjmedia_stream *s = encoder();
    ASSERT_NE(s, nullptr);
    std::vector<pj_uint8_t> buf(1200, 0xEE);
    // The size goes in as the room available and comes back as the packet length; it stays as it
    // was when nothing is found.
    unsigned size = (unsigned)buf.size();
    EXPECT_EQ(pjmedia_stream_get_unsent_packet(s, buf.data(), &size), PJ_ENOTFOUND);
    EXPECT_EQ(size, buf.size());

    cache_frames(s, 7, 8, false);
    // Room for the header alone is refused without using up the frames: the next call still gets
    // both.
    size = PJMEDIA_RTP_HDR_LEN;
    EXPECT_EQ(pjmedia_stream_get_unsent_packet(s, buf.data(), &size), PJ_ETOOSMALL);

    size = (unsigned)buf.size();
    ASSERT_EQ(pjmedia_stream_get_unsent_packet(s, buf.data(), &size), PJ_SUCCESS);
    // Frame 7 goes in whole, while frame 8 goes in without its first two bytes, hence kSamples * 2
    // for the second.
    ASSERT_EQ(size, PJMEDIA_RTP_HDR_LEN + kPayload + kSamples * 2);
    EXPECT_EQ(buf[1] & 0x7F, 120);
    EXPECT_EQ((pj_uint16_t)(buf[2] << 8 | buf[3]), kFirstSeq + 1);  /* the first sent */
    const pj_uint32_t ts = (pj_uint32_t)buf[4] << 24 | (pj_uint32_t)buf[5] << 16 |
                           (pj_uint32_t)buf[6] << 8 | buf[7];
    EXPECT_EQ(ts, 8 * kSamples);        /* the last frame's */
    const std::vector<pj_uint8_t> seven = pcm(7), eight = pcm(8);
    EXPECT_TRUE(std::equal(seven.begin(), seven.end(), buf.begin() + PJMEDIA_RTP_HDR_LEN));
    EXPECT_TRUE(std::equal(eight.begin() + 2, eight.end(),
                           buf.begin() + PJMEDIA_RTP_HDR_LEN + kPayload));

    // Reset because the last fetch left the packet's length here.
    size = (unsigned)buf.size();
    EXPECT_EQ(pjmedia_stream_get_unsent_packet(s, buf.data(), &size), PJ_ENOTFOUND);
    // These are frame numbers, not RTP sequences such as 501. The request succeeds although
    // nothing is sent for it.
    const pj_uint16_t nacked[] = {7, 8};
    send_.rtp.clear();
    EXPECT_EQ(stream_handle_nack2(s, nacked, 2), PJ_SUCCESS);
    EXPECT_TRUE(send_.rtp.empty());
}

/* The video stream's call: only with piggyback on, counting packets. */
TEST_F(StreamPiggybackTest, PiggybackFetchNeedsTheSwitch)
{
    pjmedia_stream *s = encoder();
    ASSERT_NE(s, nullptr);
    cache_frames(s, 1, 2, false);
    pj_uint8_t buf[1200];
    // Only an output here: the room is passed separately, unlike in the direct fetch.
    unsigned len = 0;
    EXPECT_EQ(pjmedia_stream_get_piggyback_packet(s, buf, sizeof(buf), &len), PJ_EIGNORED);
    // A null buffer is refused even while the switch is off, so arguments are checked first.
    EXPECT_EQ(pjmedia_stream_get_piggyback_packet(s, nullptr, sizeof(buf), &len), PJ_EINVAL);
    ASSERT_EQ(pjmedia_stream_piggyback_set_params(s, PJ_TRUE, 80), PJ_SUCCESS);
    EXPECT_EQ(s->piggyback_timeout_ms, 80u);
    ASSERT_EQ(pjmedia_stream_get_piggyback_packet(s, buf, sizeof(buf), &len), PJ_SUCCESS);
    EXPECT_EQ(len, PJMEDIA_RTP_HDR_LEN + kPayload + kSamples * 2);
    EXPECT_EQ(pjmedia_stream_get_piggyback_count(s), 1u);
    EXPECT_EQ(pjmedia_stream_get_piggyback_packet(s, buf, sizeof(buf), &len), PJ_ENOTFOUND);
    EXPECT_EQ(pjmedia_stream_get_piggyback_count(s), 1u);
    // Switching off clears the timeout, whatever value comes with it.
    ASSERT_EQ(pjmedia_stream_piggyback_set_params(s, PJ_FALSE, 80), PJ_SUCCESS);
    EXPECT_EQ(s->piggyback_timeout_ms, 0u);
}

/* An audio packet split off a video packet goes the way its payload type
 * says: media into the buffer, FEC to the bitrate only, others nowhere. */
TEST_F(StreamPiggybackTest, CarriedPacketsGoByTheirPayloadType)
{
    struct Case
    {
        const char *name;
        std::vector<pj_uint8_t> pkt;
        std::vector<unsigned> frames;
        // Packets added to the piggyback count. A bare header adds none, but an unknown payload
        // type adds one although its content is dropped.
        pj_uint32_t counted;
        int rtp_pkts;           /* media packets the RTCP session counted */
        bool bytes;             /* received bytes measured */
        const char *line;
    } cases[] = {
        {"12 bytes", rtp(120, 1, kSamples, {}), {}, 0, 0, false, nullptr},
        {"media", rtp(120, 1, kSamples, pcm(3)), {1}, 1, 1, true, nullptr},
        {"FEC", rtp(PJMEDIA_STREAM_PT_FEC, 1, kSamples, pcm(3), stream_test::kFecSsrc), {}, 1,
         0, true, nullptr},
        {"another type", rtp(99, 1, kSamples, pcm(3)), {}, 1, 0, false,
         "wrong payload type 99 received for piggybacked audio packet"},
    };
    // A new stream for each row starts the counters afresh. The media row's timestamp of kSamples
    // makes it frame 1; the 3 is only its sample value. Dropped packets also return PJ_SUCCESS.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pjmedia_stream *s = make(PJMEDIA_STREAM_DIR_DECODING,
                                 [](pjmedia_stream_info &si) { si.ulpfec_on = 1; });
        ASSERT_NE(s, nullptr);
        std::vector<pj_uint8_t> pkt = c.pkt;
        EXPECT_EQ(audio_piggyback(s, pkt.data(), (unsigned)pkt.size()), PJ_SUCCESS);
        EXPECT_EQ(buffered(s), c.frames);
        EXPECT_EQ(pjmedia_stream_get_piggyback_count(s), c.counted);
        EXPECT_EQ(s->rtcp[0]->rx.rtp_pkt, c.rtp_pkts);
        EXPECT_EQ(s->rtcp[0]->rate_bytes > 0, c.bytes);
        if (c.line) {
            EXPECT_TRUE(log_.contains(c.line));
        }
    }
    // A stream that only encodes has no use for received audio and answers PJ_EIGNORED.
    pjmedia_stream *enc = make(PJMEDIA_STREAM_DIR_ENCODING, nullptr, send_sp_);
    ASSERT_NE(enc, nullptr);
    std::vector<pj_uint8_t> pkt = rtp(120, 1, kSamples, pcm(3));
    EXPECT_EQ(audio_piggyback(enc, pkt.data(), (unsigned)pkt.size()), PJ_EIGNORED);
    EXPECT_EQ(audio_piggyback(nullptr, pkt.data(), (unsigned)pkt.size()), PJ_EINVAL);
}

} // namespace
