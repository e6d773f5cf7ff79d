#include "ko_test.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using KoOpusPacketTest = ko_test::EngineTest;

struct PacketCase
{
    const char *name;
    std::vector<pj_uint8_t> bytes;
    pj_status_t status;         /* of ko_opus_check_vad_flags */
    bool vad;
    bool fec;
    const char *line;           /* the framing line's "TOC .., fc .." part, or "" */
};

/* TOC bytes: configuration << 3 | stereo << 2 | framing code. */
const PacketCase kCases[] = {
    /* SILK narrowband 20 ms mono: voice at bit 7 of the payload byte,
     * redundancy at bit 6. */
    {"nb20_voice_and_fec", {0x08, 0xC0, 0x00}, PJ_SUCCESS, true, true, ""},
    {"nb20_voice_only", {0x08, 0x80, 0x00}, PJ_SUCCESS, true, false, ""},
    {"nb20_fec_only", {0x08, 0x40, 0x00}, PJ_SUCCESS, false, true, ""},
    {"nb20_later_bits_are_no_flags", {0x08, 0x3F, 0xFF}, PJ_SUCCESS, false, false, ""},
    {"two_bytes", {0x08, 0xC0}, PJ_EINVAL, false, false, ""},
    {"one_byte", {0x08}, PJ_EINVAL, false, false, ""},
    /* 40 ms: two SILK frames a channel. Mono: voice 0-1, fec 2. */
    {"mono40_second_voice", {0x10, 0x40, 0x00}, PJ_SUCCESS, true, false, ""},
    {"mono40_fec", {0x10, 0x20, 0x00}, PJ_SUCCESS, false, true, ""},
    {"mono40_no_second_channel", {0x10, 0x1F, 0x00}, PJ_SUCCESS, false, false, ""},
    /* Stereo 40 ms: channel 0 voice 0-1 and fec 2, channel 1 voice 3-4
     * and fec 5. */
    {"stereo40_ch0_fec", {0x14, 0x20, 0x00}, PJ_SUCCESS, false, true, ""},
    {"stereo40_ch1_first_voice", {0x14, 0x10, 0x00}, PJ_SUCCESS, true, false, ""},
    {"stereo40_ch1_second_voice", {0x14, 0x08, 0x00}, PJ_SUCCESS, true, false, ""},
    {"stereo40_ch1_fec", {0x14, 0x04, 0x00}, PJ_SUCCESS, false, true, ""},
    {"stereo40_bits_past_ch1", {0x14, 0x03, 0x00}, PJ_SUCCESS, false, false, ""},
    /* 60 ms: three SILK frames; stereo fills the byte, fec of channel 1
     * at bit 0. */
    {"mono60_fec", {0x18, 0x10, 0x00}, PJ_SUCCESS, false, true, ""},
    {"stereo60_ch1_fec", {0x1C, 0x01, 0x00}, PJ_SUCCESS, false, true, ""},
    {"stereo60_ch1_third_voice", {0x1C, 0x02, 0x00}, PJ_SUCCESS, true, false, ""},
    /* Wideband 10 ms, and hybrid super-wideband 20 ms: one SILK frame. */
    {"wb10_fec", {0x40, 0x40, 0x00}, PJ_SUCCESS, false, true, ""},
    {"hybrid_swb20_voice", {0x68, 0x80, 0x00}, PJ_SUCCESS, true, false, ""},
    {"hybrid_fb20_stereo_ch1_fec", {0x7C, 0x10, 0x00}, PJ_SUCCESS, false, true, ""},
    /* CELT only: no SILK flags to read. */
    {"celt_only", {0x80, 0xFF, 0xFF}, PJ_EINVALIDOP, false, false, ""},
    {"celt_only_stereo", {0xFC, 0xFF, 0xFF}, PJ_EINVALIDOP, false, false, ""},
    /* Framing codes 1 and 2 carry two frames. */
    {"code1", {0x09, 0xC0, 0xC0}, PJ_EUNKNOWN, false, false, "TOC 9, fc 0"},
    {"code2", {0x0A, 0x01, 0xC0, 0xC0}, PJ_EUNKNOWN, false, false, "TOC a, fc 0"},
    {"celt_code1_is_a_framing_refusal", {0x81, 0xFF, 0xFF}, PJ_EUNKNOWN, false, false,
     "TOC 81, fc 0"},
    /* Code 3: the frame count must be 1. */
    {"code3_one_frame", {0x0B, 0x01, 0xC0}, PJ_SUCCESS, true, true, ""},
    {"code3_one_frame_vbr", {0x0B, 0x81, 0x80, 0x00}, PJ_SUCCESS, true, false, ""},
    {"code3_two_frames", {0x0B, 0x02, 0xC0, 0xC0}, PJ_EUNKNOWN, false, false, "TOC b, fc 2"},
    {"code3_no_frames", {0x0B, 0x00, 0xC0}, PJ_EUNKNOWN, false, false, "TOC b, fc 0"},
    {"code3_two_frames_padded", {0x0B, 0x42, 0x00, 0xC0}, PJ_EUNKNOWN, false, false,
     "TOC b, fc 42"},
    /* Padding: the payload starts after the padding length. */
    {"code3_padding", {0x0B, 0x41, 0x02, 0x40, 0x00, 0x00}, PJ_SUCCESS, false, true, ""},
    {"code3_padding_zero", {0x0B, 0x41, 0x00, 0x80}, PJ_SUCCESS, true, false, ""},
    {"code3_padding_255_goes_on", {0x0B, 0x41, 0xFF, 0x01, 0xC0}, PJ_SUCCESS, true, true, ""},
    {"code3_padding_length_is_last_byte", {0x0B, 0x41, 0x02}, PJ_EBUG, false, false, ""},
    {"code3_padding_255_to_the_end", {0x0B, 0x41, 0xFF, 0xFF, 0xFF}, PJ_EBUG, false, false,
     ""},
    {"code3_padding_255_then_length_last", {0x0B, 0xC1, 0xFF, 0x00}, PJ_EBUG, false, false,
     ""},
};

TEST_F(KoOpusPacketTest, InspectorsReadTheFlagsOfOneFramePackets)
{
    for (const PacketCase &c : kCases) {
        SCOPED_TRACE(c.name);
        /* Exactly the packet's bytes: a read past them is a heap overflow
         * under ASan. */
        const size_t n = c.bytes.size();
        std::unique_ptr<pj_uint8_t[]> pkt(new pj_uint8_t[n]);
        std::memcpy(pkt.get(), c.bytes.data(), n);

        log_.clear();
        pj_bool_t vad = 7;
        EXPECT_EQ(ko_opus_check_vad_flags(pkt.get(), n, &vad), c.status);
        EXPECT_EQ(vad, c.vad ? PJ_TRUE : PJ_FALSE);
        EXPECT_EQ(ko_opus_packet_has_fec(pkt.get(), n), c.fec ? PJ_TRUE : PJ_FALSE);

        const std::string line = c.line;
        EXPECT_EQ(log_.count("Invalid TOC"), line.empty() ? 0u : 2u);
        if (!line.empty()) {
            EXPECT_EQ(log_.count("ko_opus_check_vad_flags: Invalid " + line), 1u);
            EXPECT_EQ(log_.count("ko_opus_packet_has_fec: Invalid " + line), 1u);
        }
        for (const ko_test::LogLine &l : log_.lines())
            if (l.text.find("Invalid TOC") != std::string::npos)
                EXPECT_EQ(l.level, 2) << l.text;
    }
}

TEST_F(KoOpusPacketTest, NoPacketOrNoFlagIsRefused)
{
    const pj_uint8_t pkt[] = {0x08, 0xC0, 0x00};
    pj_bool_t vad = 7;
    EXPECT_EQ(ko_opus_check_vad_flags(nullptr, 3, &vad), PJ_EINVAL);
    EXPECT_EQ(vad, PJ_FALSE);
    EXPECT_EQ(ko_opus_check_vad_flags(pkt, 0, &vad), PJ_EINVAL);
    EXPECT_EQ(ko_opus_check_vad_flags(pkt, sizeof(pkt), nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_opus_packet_has_fec(nullptr, 3), PJ_FALSE);
    EXPECT_EQ(ko_opus_packet_has_fec(pkt, 0), PJ_FALSE);
}

} // namespace
