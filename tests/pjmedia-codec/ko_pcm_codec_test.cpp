/* The PCM passthrough codec the stream tests lean on: samples come back
 * exactly, its packets read to the Opus inspectors as one SILK frame, and
 * its repacketizer and parse keep frames and timestamps in order. */
#include "ko_opus_fixture.h"
#include "ko_pcm_codec.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>

namespace {

// Gives each test its own media endpoint with the PCM codec registered on it. Tests get codecs
// through open(), which records them so that TearDown can hand them back, and a test never frees
// one itself.
class PcmCodecTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // A failed ASSERT here leaves SetUp early and gtest skips the test body, but TearDown
        // still runs. That is why endpt_ starts as null and is checked before it is destroyed.
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_EQ(ko_pcm_codec_register(mgr()), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Codecs go back first, while the manager they came from still exists; it is reached
        // through the endpoint destroyed below.
        for (pjmedia_codec *c : codecs_) {
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(mgr(), c), PJ_SUCCESS);
        }
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }
    pjmedia_codec_mgr *mgr() { return pjmedia_endpt_get_codec_mgr(endpt_); }

    // Starts from the codec's default parameters, replaces the frame time and ORs in the extra
    // flags, so a caller can switch a flag on but not off. Returns null only when allocation
    // yields no codec; a failing open is reported yet still returns the handle.
    pjmedia_codec *open(unsigned rate, unsigned ms = 20, pj_uint32_t flags = 0)
    {
        const pjmedia_codec_info info = ko_pcm_codec_info(rate);
        pjmedia_codec_param p;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr(), &info, &p), PJ_SUCCESS);
        p.info.frm_ptime = (pj_uint16_t)ms;
        p.setting.flags |= flags;
        pjmedia_codec *c = nullptr;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr(), &info, &c), PJ_SUCCESS);
        if (!c)
            return nullptr;
        // Recorded before the open call, so a codec that fails to open is still deallocated in
        // TearDown.
        codecs_.push_back(c);
        EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        return c;
    }

    // Encodes n samples and returns the packet cut to its real length. A null pcm sends a frame of
    // type NONE with size 0, which makes the codec repeat its previous frame as a redundancy copy;
    // n has no effect then.
    static std::vector<pj_uint8_t> encode(pjmedia_codec *c, const pj_int16_t *pcm, unsigned n,
                                          pjmedia_frame *out_frame = nullptr)
    {
        pjmedia_frame in;
        std::memset(&in, 0, sizeof(in));
        in.type = pcm ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
        in.buf = const_cast<pj_int16_t *>(pcm);
        in.size = pcm ? n * 2 : 0;
        std::vector<pj_uint8_t> buf(1500);
        pjmedia_frame out;
        std::memset(&out, 0, sizeof(out));
        out.buf = buf.data();
        out.capacity = buf.size();
        // Success is a return of 1 here, not PJ_SUCCESS, which is 0.
        EXPECT_EQ(c->op->encode(c, &in, (unsigned)buf.size(), &out), 1);
        if (out_frame)
            *out_frame = out;
        buf.resize(out.size);
        return buf;
    }

    // Here n is the room in samples, not a promised length. The result is cut to what the decoder
    // reports, so a short decode shows up as a size mismatch in the caller's comparison.
    static std::vector<pj_int16_t> decode(pjmedia_codec *c, const void *pkt, pj_size_t size,
                                          unsigned n)
    {
        std::vector<pj_int16_t> pcm(n);
        pjmedia_frame in, out;
        std::memset(&in, 0, sizeof(in));
        std::memset(&out, 0, sizeof(out));
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<void *>(pkt);
        in.size = size;
        out.buf = pcm.data();
        out.capacity = n * 2;
        EXPECT_EQ(c->op->decode(c, &in, n * 2, &out), PJ_SUCCESS);
        pcm.resize(out.size / 2);
        return pcm;
    }

    pjmedia_endpt *endpt_ = nullptr;
    std::vector<pjmedia_codec *> codecs_;
};

struct RateCase
{
    unsigned rate, ms;
};

TEST_F(PcmCodecTest, FramesAndTheirRedundancyCopiesComeBackSampleExact)
{
    for (const RateCase rc : {RateCase{8000, 20}, RateCase{16000, 20}, RateCase{8000, 10}}) {
        SCOPED_TRACE(rc.rate);
        pjmedia_codec *c = open(rc.rate, rc.ms);
        ASSERT_NE(c, nullptr);
        // Samples per frame: 8000 Hz at 20 ms gives 8 * 20 = 160, 16000 Hz gives 320, and 8000 Hz
        // at 10 ms gives 80.
        const unsigned n = rc.rate / 1000 * rc.ms;
        ASSERT_EQ(ko_pcm_codec_frame_bytes(c), n * 2);
        const std::vector<pj_int16_t> sig = ko_test::speech_like(rc.rate, n * 5, 3);
        for (unsigned f = 0; f < 5; ++f) {
            const pj_int16_t *in = &sig[f * n];
            pjmedia_frame info;
            const auto pkt = encode(c, in, n, &info);
            // Two bytes precede the 16-bit samples, so 160 samples make a packet of 322 bytes.
            ASSERT_EQ(pkt.size(), 2 + n * 2);
            EXPECT_EQ(info.bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR);
            const auto out = decode(c, pkt.data(), pkt.size(), n);
            ASSERT_EQ(out, std::vector<pj_int16_t>(in, in + n));

            // Must directly follow the encode of the same frame, since the copy is checked against
            // that frame's decoded samples.
            const auto red = encode(c, nullptr, n, &info);
            EXPECT_EQ(info.bit_info, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
            ASSERT_EQ(red.size(), pkt.size());
            EXPECT_EQ(decode(c, red.data(), red.size(), n), out);
        }
    }
}

TEST_F(PcmCodecTest, PacketsReadAsOneSilkFrameToTheInspectors)
{
    pjmedia_codec *c = open(8000);
    ASSERT_NE(c, nullptr);
    std::vector<pj_int16_t> loud(160, 1000), quiet(160, 0);
    struct Case
    {
        const char *what;
        std::vector<pj_uint8_t> pkt;
        pj_bool_t vad;
    };
    // Order matters: each null encode repeats the frame just before it, so both voiced packets
    // have to be made before the quiet one is encoded.
    const auto voiced = encode(c, loud.data(), 160);
    const auto voiced_red = encode(c, nullptr, 160);
    const auto silent = encode(c, quiet.data(), 160);
    const auto silent_red = encode(c, nullptr, 160);
    const Case cases[] = {
        {"voiced", voiced, 1}, {"voiced redundancy", voiced_red, 1},
        {"silent", silent, 0}, {"silent redundancy", silent_red, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_GE(k.pkt.size(), 3u);
        EXPECT_EQ(k.pkt[0], KO_PCM_CODEC_TOC);
        // Starts at 2, neither true nor false, so a call that succeeds without writing the flag
        // fails the comparison.
        pj_bool_t vad = 2;
        EXPECT_EQ(ko_opus_check_vad_flags(k.pkt.data(), k.pkt.size(), &vad), PJ_SUCCESS);
        EXPECT_EQ(vad, k.vad);
        EXPECT_EQ(ko_opus_packet_has_fec(k.pkt.data(), k.pkt.size()), PJ_FALSE);
    }
}

TEST_F(PcmCodecTest, RepackedPacketParsesIntoItsFramesWithEarlierTimestamps)
{
    pjmedia_codec *c = open(8000);
    ASSERT_NE(c, nullptr);
    const std::vector<pj_int16_t> sig = ko_test::speech_like(8000, 480, 5);
    std::vector<std::vector<pj_uint8_t>> pkts;
    for (unsigned f = 0; f < 3; ++f)
        pkts.push_back(encode(c, &sig[f * 160], 160));

    ASSERT_EQ(c->op->repacketizer_init(c, PJMEDIA_CODEC_REPACK_FIRST), PJ_SUCCESS);
    // Each packet is 2 + 320 bytes, but the joined one keeps a single two-byte head: 2 + 3 * 320 =
    // 962. The third frame is therefore refused at 961 and taken at 962.
    for (unsigned f = 0; f < 3; ++f) {
        pjmedia_frame in;
        std::memset(&in, 0, sizeof(in));
        in.buf = pkts[f].data();
        in.size = pkts[f].size();
        in.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        /* A limit one byte short of the third frame refuses it alone. */
        if (f == 2) {
            EXPECT_EQ(c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_FIRST, &in, 2 + 3 * 320 - 1),
                      PJ_ETOOBIG);
        }
        // For the third frame this is a second try with the same data, which shows that a refusal
        // leaves the frames already gathered usable.
        ASSERT_EQ(c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_FIRST, &in, 2 + 3 * 320),
                  PJ_SUCCESS);
    }
    std::vector<pj_uint8_t> packet(1500);
    pjmedia_frame out;
    std::memset(&out, 0, sizeof(out));
    out.buf = packet.data();
    out.capacity = packet.size();
    // Goes in as the room available, 1500, and comes back as the bytes written, 962.
    unsigned len = (unsigned)packet.size();
    ASSERT_EQ(c->op->repacketizer_out(c, PJMEDIA_CODEC_REPACK_FIRST, 4, &len, &out), PJ_SUCCESS);
    ASSERT_EQ(len, 2u + 3 * 320);

    pjmedia_frame frames[4];
    std::memset(frames, 0, sizeof(frames));
    // Holds the array size on the way in and the number of frames found on the way out.
    unsigned cnt = 4;
    pj_timestamp ts;
    ts.u64 = 16000;
    ASSERT_EQ(c->op->parse(c, packet.data(), len, &ts, 120, &cnt, frames), PJ_SUCCESS);
    ASSERT_EQ(cnt, 3u);
    for (unsigned f = 0; f < 3; ++f) {
        // The timestamp given to parse belongs to the last frame, and earlier ones step back by
        // 160 samples: 15680, 15840, 16000.
        EXPECT_EQ(frames[f].timestamp.u64, 16000u - (2 - f) * 160);
        EXPECT_EQ(decode(c, frames[f].buf, frames[f].size, 160),
                  std::vector<pj_int16_t>(&sig[f * 160], &sig[f * 160] + 160));
    }
}

TEST_F(PcmCodecTest, RepacketizerRefusesWhatTheStreamMustStopAt)
{
    pjmedia_codec *c = open(8000);
    ASSERT_NE(c, nullptr);
    std::vector<pj_int16_t> loud(160, 500);
    auto pkt = encode(c, loud.data(), 160);
    auto other = pkt;
    // Only the first byte differs from the accepted packet, so the refusal can come from nothing
    // else.
    other[0] = 0x10;
    struct Case
    {
        const char *what;
        std::vector<pj_uint8_t> *pkt;
        pj_uint32_t bit_info;
        pj_status_t want;
    };
    const Case cases[] = {
        {"no content flags (an empty entry)", &pkt, 0, PJ_EIGNORED},
        {"another first byte", &other, PJMEDIA_AUD_FRM_OPUS_REGULAR, PJ_EINVALIDOP},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Starting afresh for each case keeps one refusal from affecting the next.
        ASSERT_EQ(c->op->repacketizer_init(c, PJMEDIA_CODEC_REPACK_FIRST), PJ_SUCCESS);
        pjmedia_frame first;
        std::memset(&first, 0, sizeof(first));
        first.buf = pkt.data();
        first.size = pkt.size();
        first.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        // The limit of 0 does not mean zero bytes: this 322-byte packet is accepted with it. Once
        // in, it is what the second frame is judged against.
        ASSERT_EQ(c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_FIRST, &first, 0),
                  PJ_SUCCESS);
        pjmedia_frame f = first;
        f.buf = k.pkt->data();
        f.bit_info = k.bit_info;
        EXPECT_EQ(c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_FIRST, &f, 0), k.want);
    }
}

TEST_F(PcmCodecTest, SilenceWithDtxOnIsTheOneByteOutput)
{
    pjmedia_codec *c = open(8000, 20, PJMEDIA_CODEC_DTX);
    ASSERT_NE(c, nullptr);
    std::vector<pj_int16_t> quiet(160, 0), loud(160, 700);
    // Read again after each encode, because the state follows the latest frame: silence sets it
    // and the loud frame on the same codec clears it.
    pj_bool_t in_dtx = 2;
    EXPECT_EQ(encode(c, quiet.data(), 160).size(), 1u);
    ASSERT_EQ(c->op->get_in_dtx(c, &in_dtx), PJ_SUCCESS);
    EXPECT_EQ(in_dtx, PJ_TRUE);
    // A full packet again, 2 + 160 * 2 bytes.
    EXPECT_EQ(encode(c, loud.data(), 160).size(), 322u);
    ASSERT_EQ(c->op->get_in_dtx(c, &in_dtx), PJ_SUCCESS);
    EXPECT_EQ(in_dtx, PJ_FALSE);
}

} // namespace
