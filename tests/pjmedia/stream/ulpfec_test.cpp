/*
 * Checks ULPFEC at three levels: the masks and the encoder, the generator that collects RTP
 * packets into groups, and the pjmedia sender and receiver objects. The helpers build RTP packets
 * with predictable bytes, and protect feeds a list of them to the generator and drains the FEC
 * packets that result. The output is judged against fixed hex strings, by rebuilding a dropped
 * packet with a separate small decoder, and against the encoder run over plain copies. A group
 * must end before its FEC packets appear, and taking the last of them starts the next group.
 */
#include "ko_test.h"

#include <pjmedia/stream/rtp_fec.h>
#include <pjmedia/stream/ulpfec.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kSsrc = 0x11223344;

/* An RTP packet: version 2, the given sequence, timestamp, marker and
 * payload type, payload_len bytes counting up from seed. */
Bytes rtp(uint16_t seq, uint32_t ts, unsigned payload_len, uint8_t seed, bool marker = false,
          uint8_t pt = 120)
{
    Bytes p(12 + payload_len);
    p[0] = 0x80;
    p[1] = (uint8_t)((marker ? 0x80 : 0) | pt);
    p[2] = (uint8_t)(seq >> 8);
    p[3] = (uint8_t)seq;
    // Both fields go out with the highest byte first, so timestamp 1000 becomes 00 00 03 e8.
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = (uint8_t)(ts >> (24 - 8 * i));
        p[8 + i] = (uint8_t)(kSsrc >> (24 - 8 * i));
    }
    // The bytes rise in steps of 7 and wrap at 256. Seed 1 gives 01, 08, 0f, which is the tail of
    // the first golden packet.
    for (unsigned i = 0; i < payload_len; ++i)
        p[12 + i] = (uint8_t)(seed + i * 7);
    return p;
}

std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

uint16_t be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

/* The sequence numbers a FEC packet's mask names. */
std::vector<uint16_t> protected_seqs(const Bytes &fec)
{
    // Bit 0x40 of the first byte selects the 48-bit mask over the 16-bit one.
    const unsigned mask_size = (fec[0] & 0x40) ? 6 : 2;
    std::vector<uint16_t> seqs;
    for (unsigned bit = 0; bit < mask_size * 8; ++bit) {
        // The mask starts at byte 12, highest bit first, and bit n stands for the base sequence
        // number plus n, modulo 65536. With base 65530, bit 6 names packet 0.
        if (fec[12 + bit / 8] & (0x80 >> (bit % 8)))
            seqs.push_back((uint16_t)(be16(&fec[2]) + bit));
    }
    return seqs;
}

/* Recovery of one lost packet as RFC 5109 section 10.2 has it: XOR the
 * FEC packet's recovery fields and payload with those of the received
 * packets it protects; the sequence number is the mask's missing one and
 * the SSRC that of the media stream. */
Bytes recover(const Bytes &fec, const std::vector<Bytes> &received, uint16_t lost_seq)
{
    // The fields before the mask take 12 bytes, and the mask adds 6 or 2.
    const unsigned hdr = (fec[0] & 0x40) ? 18 : 14;
    uint8_t bits[8];                /* P X CC M PT, TS, length recovery */
    bits[0] = fec[0];
    bits[1] = fec[1];
    for (int i = 0; i < 4; ++i)
        bits[2 + i] = fec[4 + i];
    bits[6] = fec[8];
    bits[7] = fec[9];
    const unsigned prot_len = be16(&fec[10]);
    Bytes payload(fec.begin() + hdr, fec.begin() + hdr + prot_len);
    // XOR cancels each received packet out of the sums and leaves the lost one. For payload
    // lengths 3, 4 and 5 the FEC packet holds 3 ^ 4 ^ 5 = 2; taking out 3 and 4 again gives 2 ^ 3
    // ^ 4 = 5, the length of the third packet. Lengths count everything after the 12-byte RTP
    // header.
    for (const Bytes &p : received) {
        const unsigned len = (unsigned)p.size() - 12;
        bits[0] ^= p[0];
        bits[1] ^= p[1];
        for (int i = 0; i < 4; ++i)
            bits[2 + i] ^= p[4 + i];
        bits[6] ^= (uint8_t)(len >> 8);
        bits[7] ^= (uint8_t)len;
        // A packet shorter than the protection length counts as if padded with zeros, so its XOR
        // stops at its own end.
        for (unsigned i = 0; i < len && i < prot_len; ++i)
            payload[i] ^= p[12 + i];
    }
    const unsigned len = be16(&bits[6]);
    Bytes out(12 + len);
    // The top two bits of a FEC packet's first byte are the E and L flags and not a version, so
    // version 2 is put back and just the low six bits come from the XOR.
    out[0] = (uint8_t)(0x80 | (bits[0] & 0x3F));
    out[1] = bits[1];
    out[2] = (uint8_t)(lost_seq >> 8);
    out[3] = (uint8_t)lost_seq;
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = bits[2 + i];
        out[8 + i] = (uint8_t)(kSsrc >> (24 - 8 * i));
    }
    for (unsigned i = 0; i < len && i < prot_len; ++i)
        out[12 + i] = payload[i];
    return out;
}

// Gives each test its own generator, created after the base class is set up and destroyed before
// the base class is torn down.
class UlpfecTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(ulpfec_generator_create(&gen_), PJ_SUCCESS);
    }
    void TearDown() override
    {
        ulpfec_generator_destroy(gen_);
        EngineTest::TearDown();
    }

    /* Adds the packets, the last one ending the frame with fec_count
     * asked for, and collects the FEC packets. */
    std::vector<Bytes> protect(const std::vector<Bytes> &media, unsigned fec_count,
                               ulpfec_mask_type type = ULPFEC_MASK_RANDOM)
    {
        /* No frame count or factor closes the group early: a marker in
         * the middle does not end it. */
        EXPECT_EQ(ulpfec_generator_set_params(gen_, 0, 0, 255, type), PJ_SUCCESS);
        for (size_t i = 0; i < media.size(); ++i) {
            // The requested count travels with the last packet alone, next to the end-of-frame
            // flag. For three packets and one FEC packet the calls carry the counts 0, 0 and 1.
            const bool last = i + 1 == media.size();
            EXPECT_EQ(ulpfec_generator_add_packet(gen_, media[i].data(),
                                                  (unsigned)media[i].size(),
                                                  last ? fec_count : 0, last ? PJ_TRUE : 0),
                      PJ_SUCCESS);
        }
        return drain();
    }

    // Copies each packet before asking for the next, because d points at memory the generator
    // provides. Draining to the end also starts a new group, which is why protect can be called
    // again and again on one generator.
    std::vector<Bytes> drain()
    {
        std::vector<Bytes> out;
        const uint8_t *d;
        unsigned n;
        while (ulpfec_generator_next_fec(gen_, &d, &n) == PJ_SUCCESS)
            out.emplace_back(d, d + n);
        return out;
    }

    ulpfec_generator *gen_ = nullptr;
};

// Varies the timestamp, length and first payload byte from packet to packet, so that a missing or
// swapped packet changes the XOR. Payload lengths run 3, 4, 5, 6, 7 and then repeat; seeds are 16
// apart, starting 0x01, 0x11, 0x21, and repeat after sixteen packets.
std::vector<Bytes> group(const std::vector<uint16_t> &seqs)
{
    std::vector<Bytes> media;
    for (size_t i = 0; i < seqs.size(); ++i)
        media.push_back(rtp(seqs[i], 1000 + 320 * (uint32_t)i, 3 + (unsigned)i % 5,
                            (uint8_t)(0x10 * i + 1)));
    return media;
}

// Numbers wrap past 65535, so run(65530, 17) ends at 10.
std::vector<uint16_t> run(uint16_t first, unsigned n)
{
    std::vector<uint16_t> v;
    for (unsigned i = 0; i < n; ++i)
        v.push_back((uint16_t)(first + i));
    return v;
}

// The rows agree with media * factor / 256 rounded to the nearest whole number, then raised or
// capped. 3 * 255 / 256 is 2.99 and gives 3; 1 * 77 / 256 is 0.3 and is raised to 1; 2 * 640 / 256
// is 5 and is cut to the 2 media packets; 60 media packets stop at 48.
TEST(UlpfecNumFec, RoundsRaisesAndCaps)
{
    struct Row
    {
        unsigned media, factor, want;
    } rows[] = {
        {1, 77, 1},     /* computed 0, raised for a positive factor */
        {4, 64, 1},  {10, 128, 5}, {3, 255, 3},
        {10, 0, 0},     /* no protection asked */
        {0, 77, 0},     /* no media, no FEC */
        {2, 640, 2},    /* a given count's factor past 255: at most the media */
        {3, 100000, 3}, {48, 255, 48}, {60, 255, 48},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ulpfec_num_fec_packets(r.media, r.factor), r.want)
            << r.media << " media at " << r.factor;
}

TEST(UlpfecMasks, EveryGroupCoversEachPacketAndNothingElse)
{
    for (int t = 0; t < 2; ++t) {
        const ulpfec_mask_type type = t ? ULPFEC_MASK_BURSTY : ULPFEC_MASK_RANDOM;
        const unsigned max_media = t ? ULPFEC_BURSTY_MAX_MEDIA : ULPFEC_MAX_MEDIA_PACKETS;
        for (unsigned m = 1; m <= max_media; ++m) {
            for (unsigned k = 1; k <= m; ++k) {
                // Each mask takes 6 bytes however few media packets there are, so mask j starts at
                // j * 6 and has 48 columns.
                uint8_t masks[ULPFEC_MAX_FEC_PACKETS * 6];
                ASSERT_EQ(ulpfec_get_masks(type, m, k, masks), PJ_SUCCESS);
                std::vector<int> hits(48, 0);
                for (unsigned j = 0; j < k; ++j) {
                    int row_bits = 0;
                    for (unsigned b = 0; b < 48; ++b) {
                        if (masks[j * 6 + b / 8] & (0x80 >> (b % 8))) {
                            ++hits[b];
                            ++row_bits;
                        }
                    }
                    // An empty mask would make a FEC packet that protects nothing.
                    EXPECT_GT(row_bits, 0) << "type " << t << " m " << m << " k " << k;
                }
                // Columns below m need at least one hit, or that packet could not be recovered
                // from any FEC packet. Columns from m on must stay clear, as they would name
                // packets outside the group.
                for (unsigned b = 0; b < 48; ++b)
                    EXPECT_EQ(hits[b] > 0, b < m)
                        << "type " << t << " m " << m << " k " << k << " bit " << b;
            }
        }
        uint8_t masks[ULPFEC_MAX_FEC_PACKETS * 6];
        // Three requests are refused: one media packet more than the type allows, more FEC packets
        // than media packets, and no FEC packets at all.
        EXPECT_EQ(ulpfec_get_masks(type, max_media + 1, 1, masks), PJ_EINVAL);
        EXPECT_EQ(ulpfec_get_masks(type, 3, 4, masks), PJ_EINVAL);
        EXPECT_EQ(ulpfec_get_masks(type, 3, 0, masks), PJ_EINVAL);
    }
}

/* Golden FEC packets. Byte 0: E clear, L for the 6-byte mask, XOR of the
 * version bits cleared away; 2-3 the first sequence; 8-9 the XOR of the
 * lengths after the RTP header; 10-11 the protection length. */
TEST_F(UlpfecTest, GoldenPackets)
{
    // In the first row 78 is payload type 120, 0064 sequence 100, 000003e8 timestamp 1000, the two
    // 0003 fields the lengths, 8000 a mask with its first bit set, and the rest payload. In the
    // bursty pair, mask a000 names 7 and 9 and mask 4000 names 8, while the base stays 7 in both.
    // The first of that pair has length field 3 ^ 5 = 6 but protection length 5, the longer of its
    // two payloads.
    struct Row
    {
        const char *name;
        std::vector<uint16_t> seqs;
        unsigned fec_count;
        ulpfec_mask_type type;
        std::vector<std::string> want;
    } rows[] = {
        {"one packet", {100}, 1, ULPFEC_MASK_RANDOM, {"00780064000003e800030003800001080f"}},
        {"three, one FEC", run(7, 3), 1, ULPFEC_MASK_RANDOM,
         {"00780007000000a800020005e00031383f103d"}},
        {"three, two bursty FEC", run(7, 3), 2, ULPFEC_MASK_BURSTY,
         {"000000070000058000060005a000202020363d", "007800070000052800040004400011181f26"}},
        {"seventeen", run(65530, 17), 1, ULPFEC_MASK_RANDOM,
         {"4078fffa000013e800040007ffff8000000001080fd65dd0db"}},
        {"10, 11, 13", {10, 11, 13}, 1, ULPFEC_MASK_RANDOM,
         {"0078000a000000a800020005d00031383f103d"}},
        {"10, 11, 13, two FEC", {10, 11, 13}, 2, ULPFEC_MASK_RANDOM,
         {"0000000a000006c000070004c00010101026", "0078000a0000066800050005100021282f363d"}},
    };
    for (const Row &r : rows) {
        std::vector<Bytes> fec = protect(group(r.seqs), r.fec_count, r.type);
        ASSERT_EQ(fec.size(), r.want.size()) << r.name;
        for (size_t j = 0; j < fec.size(); ++j)
            EXPECT_EQ(hex(fec[j].data(), fec[j].size()), r.want[j]) << r.name << " fec " << j;
    }
}

// Seventeen consecutive numbers do not fit 16 mask bits, so the L flag is set and the mask grows
// to 6 bytes: sixteen ones in ffff and the seventeenth in 80. The header is then 18 bytes, and
// what follows it is exactly as long as the protection length.
TEST_F(UlpfecTest, SeventeenPacketsUseTheLongMask)
{
    std::vector<Bytes> fec = protect(group(run(0, 17)), 1);
    ASSERT_EQ(fec.size(), 1u);
    EXPECT_EQ(ulpfec_encoder_mask_size(nullptr), 0u);
    EXPECT_EQ(fec[0][0] & 0xC0, 0x40);
    EXPECT_EQ(hex(&fec[0][12], 6), "ffff80000000");
    EXPECT_EQ(be16(&fec[0][10]) + 18u, fec[0].size());
}

/* Every protected packet, dropped alone, comes back byte for byte from a
 * FEC packet naming it and the other packets that one names. */
TEST_F(UlpfecTest, AnyOneDroppedPacketIsRecovered)
{
    // The rows include a lone packet, a wrap from 65535 to 0, full groups of 48 and gaps. Numbers
    // 3 to 47 span 45 columns, so that row needs the long mask although it has only four packets.
    struct Row
    {
        std::vector<uint16_t> seqs;
        unsigned fec_count;
        ulpfec_mask_type type;
    } rows[] = {
        {run(1, 1), 1, ULPFEC_MASK_RANDOM},   {run(500, 3), 1, ULPFEC_MASK_RANDOM},
        {run(500, 5), 2, ULPFEC_MASK_BURSTY}, {run(65534, 12), 3, ULPFEC_MASK_BURSTY},
        {run(9, 17), 4, ULPFEC_MASK_RANDOM},  {run(0, 48), 7, ULPFEC_MASK_RANDOM},
        {{10, 11, 13}, 1, ULPFEC_MASK_RANDOM}, {{3, 9, 20, 47}, 2, ULPFEC_MASK_BURSTY},
    };
    for (const Row &r : rows) {
        // The timestamps start just below 2^32 and wrap at the second packet.
        std::vector<Bytes> media;
        for (size_t i = 0; i < r.seqs.size(); ++i) {
            /* Lengths, markers, padding and CSRC-count bits vary. */
            Bytes p = rtp(r.seqs[i], 0xFFFFFF00u + 960 * (uint32_t)i, 1 + (unsigned)(i * 37) % 200,
                          (uint8_t)(i * 13), i % 4 == 3, (uint8_t)(96 + i % 3));
            // The bits are set with no CSRC list or padding behind them. Everything past the first
            // 12 bytes counts as payload here, so the bits only have to survive the XOR.
            p[0] = (uint8_t)(0x80 | (i % 16) | (i % 2 ? 0x20 : 0));
            media.push_back(p);
        }
        std::vector<Bytes> fec = protect(media, r.fec_count, r.type);
        ASSERT_EQ(fec.size(), r.fec_count);
        for (const Bytes &f : fec)
            EXPECT_LE(f.size(), (size_t)ULPFEC_PACKET_SIZE);
        for (size_t lost = 0; lost < media.size(); ++lost) {
            const uint16_t seq = r.seqs[lost];
            bool done = false;
            for (const Bytes &f : fec) {
                // The first FEC packet that names the lost one is enough. Only the other packets
                // in its mask go into the recovery, since XORing in one it does not cover would
                // spoil the sums.
                std::vector<uint16_t> names = protected_seqs(f);
                if (std::find(names.begin(), names.end(), seq) == names.end())
                    continue;
                std::vector<Bytes> received;
                for (size_t i = 0; i < media.size(); ++i) {
                    if (i != lost &&
                        std::find(names.begin(), names.end(), r.seqs[i]) != names.end())
                        received.push_back(media[i]);
                }
                // The counts differ if the mask names a number the group never had, such as one in
                // a gap.
                EXPECT_EQ(received.size() + 1, names.size()) << "mask names a missing number";
                EXPECT_EQ(recover(f, received, seq), media[lost]) << "seq " << seq;
                done = true;
                break;
            }
            EXPECT_TRUE(done) << "seq " << seq << " in no FEC packet";
        }
    }
}

TEST_F(UlpfecTest, GapsBecomeZeroColumns)
{
    // Mask bits follow sequence numbers and not positions in the group. Columns 0, 1 and 3 give
    // binary 1101, or d0; counting positions would give e0 and name 12 in place of 13.
    std::vector<Bytes> fec = protect(group({10, 11, 13}), 1);
    ASSERT_EQ(fec.size(), 1u);
    EXPECT_EQ(be16(&fec[0][2]), 10);
    EXPECT_EQ(hex(&fec[0][12], 2), "d000");        /* 10, 11, no 12, 13 */
    EXPECT_EQ((std::vector<uint16_t>{10, 11, 13}), protected_seqs(fec[0]));
}

TEST_F(UlpfecTest, EncoderRefusesBadGroups)
{
    pj_log_set_level(6);
    // Passes the library's lines on to PJ_LOG so that log_ can be searched for them. They all go
    // out at level 3, and the level the library gave is kept in the text.
    ulpfec_set_log_callback([](const char *sender, int level, const char *text) {
        PJ_LOG(3, (sender, "%d %s", level, text));
    });
    ulpfec_encoder *enc = nullptr;
    ASSERT_EQ(ulpfec_encoder_create(&enc), PJ_SUCCESS);
    ulpfec_packet a{}, b{};
    const ulpfec_packet *media[] = {&a, &b};
    const ulpfec_packet *out[ULPFEC_MAX_FEC_PACKETS];
    // Starts at a value no row expects, so the first refusal has to set it to 0 itself.
    unsigned n = 9;
    // Numbers 0 and 48 span 49 columns and are refused, while 0 and 47 span 48 and pass. Only the
    // low byte of each number is written to the packets below, so the values here must stay under
    // 256. Length 11 is one byte short of an RTP header.
    struct Row
    {
        uint16_t seq_a, seq_b, len_a;
        pj_status_t want;
        const char *log;
    } rows[] = {
        {0, 48, 20, PJ_ETOOMANY, "num_mask_bits < 0"},      /* span of 49 */
        {5, 5, 20, PJ_ETOOMANY, "num_mask_bits < 0"},       /* not increasing */
        {0, 1, 11, PJ_ETOOSMALL, "smaller than RTP header"},
        {0, 1, ULPFEC_MAX_MEDIA_SIZE + 1, PJ_ETOOBIG, "does not fit a FEC packet"},
        {0, 47, 20, PJ_SUCCESS, "GenerateFecPayloads: fec index 0"},
        {0, 1, ULPFEC_MAX_MEDIA_SIZE, PJ_SUCCESS, "with overhead is larger than 1500"},
    };
    for (const Row &r : rows) {
        // Cleared for each row, so the expected line must come from this row's call.
        log_.clear();
        a = ulpfec_packet{};
        b = ulpfec_packet{};
        a.length = r.len_a;
        b.length = 20;
        a.data[3] = (uint8_t)r.seq_a;
        b.data[3] = (uint8_t)r.seq_b;
        // Factor 128 over two packets means 2 * 128 / 256 = 1 FEC packet, the n expected on
        // success.
        EXPECT_EQ(ulpfec_encoder_encode(enc, media, 2, 128, ULPFEC_MASK_RANDOM, out, &n), r.want)
            << r.log;
        EXPECT_EQ(n, r.want == PJ_SUCCESS ? 1u : 0u);
        EXPECT_TRUE(log_.contains(r.log)) << r.log;
        EXPECT_TRUE(log_.contains("ulpfec.c")) << r.log;
        if (r.want == PJ_SUCCESS) {
            EXPECT_LE(out[0]->length, ULPFEC_PACKET_SIZE);
        }
    }
    // The list has two entries, so the count of 49 alone has to cause this refusal.
    EXPECT_EQ(ulpfec_encoder_encode(enc, media, 49, 128, ULPFEC_MASK_RANDOM, out, &n),
              PJ_ETOOMANY);
    ulpfec_set_log_callback(nullptr);
    log_.clear();
    EXPECT_EQ(ulpfec_encoder_encode(enc, media, 49, 128, ULPFEC_MASK_RANDOM, out, &n),
              PJ_ETOOMANY);
    EXPECT_FALSE(log_.contains("EncodeFec")) << "no callback, no line";
    ulpfec_encoder_destroy(enc);
}

/* A packet whose FEC packet would pass the 1,500-byte area is not taken
 * into the group; the group goes on and its FEC packet fits. */
TEST_F(UlpfecTest, OversizePacketIsLeftUnprotected)
{
    ulpfec_generator_set_params(gen_, 0, 0, 0, ULPFEC_MASK_RANDOM);
    Bytes small = rtp(1, 0, 40, 1);
    // rtp takes a payload length, so the 12 header bytes are subtracted: big is one byte over the
    // limit as a whole packet, and largest is exactly on it. Both can use sequence number 2
    // because big never enters the group.
    Bytes big = rtp(2, 0, ULPFEC_MAX_MEDIA_SIZE + 1 - 12, 2);
    Bytes largest = rtp(2, 0, ULPFEC_MAX_MEDIA_SIZE - 12, 3);
    EXPECT_EQ(ulpfec_generator_add_packet(gen_, small.data(), (unsigned)small.size(), 0, 0),
              PJ_SUCCESS);
    // This call also carries the end-of-frame flag and a request for two FEC packets. The refusal
    // drops those too: nothing becomes pending, and the group stays open with its one packet.
    EXPECT_EQ(ulpfec_generator_add_packet(gen_, big.data(), (unsigned)big.size(), 2, PJ_TRUE),
              PJ_ETOOBIG);
    EXPECT_EQ(ulpfec_generator_media_count(gen_), 1u);
    EXPECT_EQ(ulpfec_generator_pending(gen_), 0u);
    EXPECT_EQ(ulpfec_generator_add_packet(gen_, largest.data(), (unsigned)largest.size(), 2,
                                          PJ_TRUE),
              PJ_SUCCESS);
    std::vector<Bytes> fec = drain();
    ASSERT_EQ(fec.size(), 2u);
    for (const Bytes &f : fec)
        EXPECT_LE(f.size(), (size_t)ULPFEC_PACKET_SIZE);
}

/* More FEC packets asked for than media packets: one per media packet,
 * each mask inside the group. */
TEST_F(UlpfecTest, GivenFecCountIsCappedAtTheMediaCount)
{
    // Asking for 5 FEC packets over 2 media packets corresponds to a factor of 5 * 256 / 2 = 640,
    // which is why the cap must hold for factors above 255. The last row shows a request below the
    // media count being met as it stands.
    struct Row
    {
        unsigned media, asked, want;
    } rows[] = {{2, 5, 2}, {1, 3, 1}, {3, 200, 3}, {48, 48, 48}, {5, 2, 2}};
    for (const Row &r : rows) {
        std::vector<Bytes> fec = protect(group(run(40, r.media)), r.asked);
        ASSERT_EQ(fec.size(), r.want) << r.media << " media, " << r.asked << " asked";
        for (const Bytes &f : fec) {
            std::vector<uint16_t> names = protected_seqs(f);
            ASSERT_FALSE(names.empty());
            // Names come out in mask order, so the last one is the highest. For two packets
            // starting at 40 it must be below 42.
            EXPECT_LT(names.back(), 40 + r.media);
        }
    }
}

/* When a group ends without a given count: at the maximum frames, or once
 * waiting would no longer cut the overhead. */
TEST_F(UlpfecTest, GroupsCloseByTheFactor)
{
    // At 0.25 the factor is 64, and 4 * 64 / 256 is exactly one FEC packet. At 0.3, one FEC packet
    // over three is 33 percent overhead, close to what was asked, while over two it would be 50.
    // Three FEC packets at 0.5 take six media packets, 6 * 128 / 256 = 3.
    struct Row
    {
        const char *name;
        float rate;
        unsigned max_frames, min_fec;
        unsigned packets_until_fec;     /* 0: none within 10 */
    } rows[] = {
        {"0.25: four packets make one FEC exactly", 0.25f, 0, 0, 4},
        {"0.3 with two frames at most", 0.3f, 2, 0, 2},
        {"0.5 is above 80 in Q8: four packets at least", 0.5f, 0, 0, 4},
        {"0.35 (90) waits for four as well", 0.35f, 0, 0, 4},
        {"0.3 (77) alone: one FEC packet over three", 0.3f, 0, 0, 3},
        {"at least three FEC packets", 0.5f, 0, 3, 6},
    };
    for (const Row &r : rows) {
        // Drops the FEC packets the previous row left untaken. It must come before set_params,
        // because new parameters wait while a group is open.
        ulpfec_generator_reset(gen_);
        const unsigned f = pjmedia_rtp_fec_factor_q8(r.rate);
        ulpfec_generator_set_params(gen_, f, r.max_frames, r.min_fec, ULPFEC_MASK_BURSTY);
        unsigned got = 0;
        for (unsigned i = 1; i <= 10 && !got; ++i) {
            // With the marker set, each packet is a whole frame, so max_frames acts as a limit on
            // packets here.
            Bytes p = rtp((uint16_t)i, 0, 20, 0, true);
            ASSERT_EQ(ulpfec_generator_add_packet(gen_, p.data(), (unsigned)p.size(), 0, 0),
                      PJ_SUCCESS);
            if (ulpfec_generator_pending(gen_) > 0)
                got = i;
        }
        EXPECT_EQ(got, r.packets_until_fec) << r.name;
    }
}

TEST_F(UlpfecTest, FramesEndAtTheMarkerOrTheFlagAndParamsWaitForTheNextGroup)
{
    ulpfec_generator_set_params(gen_, 128, 1, 0, ULPFEC_MASK_RANDOM);
    Bytes mid = rtp(1, 0, 20, 0);
    ASSERT_EQ(ulpfec_generator_add_packet(gen_, mid.data(), (unsigned)mid.size(), 0, 0),
              PJ_SUCCESS);
    EXPECT_EQ(ulpfec_generator_pending(gen_), 0u) << "frame not complete";
    /* Pending until the group that is open now ends. */
    ulpfec_generator_set_params(gen_, 255, 1, 0, ULPFEC_MASK_RANDOM);
    // This packet has no marker, so the flag alone ends the frame. The open group still uses
    // factor 128, giving 2 * 128 / 256 = 1; if 255 applied already, two FEC packets would be
    // pending.
    Bytes end = rtp(2, 0, 20, 0);
    ASSERT_EQ(ulpfec_generator_add_packet(gen_, end.data(), (unsigned)end.size(), 0, PJ_TRUE),
              PJ_SUCCESS);
    EXPECT_EQ(ulpfec_generator_pending(gen_), 1u) << "factor 128 over two";
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(ulpfec_generator_media_count(gen_), 0u) << "the last get starts a new group";
    const uint8_t *d;
    unsigned n;
    EXPECT_EQ(ulpfec_generator_next_fec(gen_, &d, &n), PJ_ENOTFOUND);
    // Here the flag stays 0 and the marker on the second packet ends the frame. The factor of 255
    // now applies, and 2 * 255 / 256 = 1.99 rounds to 2.
    std::vector<Bytes> two = {rtp(3, 0, 20, 0), rtp(4, 0, 20, 0, true)};
    for (const Bytes &p : two)
        ASSERT_EQ(ulpfec_generator_add_packet(gen_, p.data(), (unsigned)p.size(), 0, 0),
                  PJ_SUCCESS);
    EXPECT_EQ(ulpfec_generator_pending(gen_), 2u) << "factor 255 over two";
}

TEST_F(UlpfecTest, GroupHoldsAtMost48Packets)
{
    pj_log_set_level(6);
    ulpfec_set_log_callback([](const char *sender, int level, const char *text) {
        PJ_LOG(3, (sender, "%d %s", level, text));
    });
    // With no frame limit, and no marker or flag on the packets in the loop, the group stays open
    // while it fills.
    ulpfec_generator_set_params(gen_, 0, 0, 0, ULPFEC_MASK_RANDOM);
    for (unsigned i = 0; i < 48; ++i) {
        Bytes p = rtp((uint16_t)i, 0, 20, 0);
        ASSERT_EQ(ulpfec_generator_add_packet(gen_, p.data(), (unsigned)p.size(), 0, 0),
                  PJ_SUCCESS);
    }
    Bytes p = rtp(48, 0, 20, 0, true);
    // The 49th packet has the marker and asks for a FEC packet, yet it is refused as a whole and
    // the count stays at 48.
    EXPECT_EQ(ulpfec_generator_add_packet(gen_, p.data(), (unsigned)p.size(), 1, 0),
              PJ_ETOOMANY);
    EXPECT_TRUE(log_.contains("Can't add media packets for the frame. Max is 48"));
    EXPECT_TRUE(log_.contains("webrtc_fec.c"));
    EXPECT_EQ(ulpfec_generator_media_count(gen_), 48u);
    ulpfec_set_log_callback(nullptr);
}

/* The generator keeps a group as running XORs; the encoder over plain
 * copies must give the same bytes for every mix of lengths (longer after
 * shorter and the reverse, under and over 16 bytes, odd sizes), gaps and
 * FEC counts, where each FEC packet protects one run or many. */
TEST_F(UlpfecTest, RunningXorsMatchTheEncoderOverCopies)
{
    struct Row
    {
        const char *name;
        std::vector<uint16_t> seqs;
        std::vector<unsigned> lens;     /* payload bytes, cycled */
        ulpfec_mask_type type;
    } rows[] = {
        {"equal audio", run(100, 6), {148}, ULPFEC_MASK_BURSTY},
        {"rising", run(7, 9), {1, 15, 16, 17, 33, 64, 200, 1000, ULPFEC_MAX_PAYLOAD},
         ULPFEC_MASK_RANDOM},
        {"falling", run(7, 9), {ULPFEC_MAX_PAYLOAD, 1000, 200, 64, 33, 17, 16, 15, 0},
         ULPFEC_MASK_BURSTY},
        {"short and long in turn", run(65530, 12), {3, 1200, 40, 1199, 0, 77},
         ULPFEC_MASK_BURSTY},
        {"gaps", {10, 11, 13, 20, 21, 40}, {300, 5, 120, 47, 1200, 9}, ULPFEC_MASK_RANDOM},
        {"seventeen, long mask", run(0, 17), {31, 500, 2}, ULPFEC_MASK_RANDOM},
        {"48 packets", run(1000, 48), {160, 20, 1100, 64, 7}, ULPFEC_MASK_RANDOM},
    };
    ulpfec_encoder *enc = nullptr;
    ASSERT_EQ(ulpfec_encoder_create(&enc), PJ_SUCCESS);
    for (const Row &r : rows) {
        std::vector<Bytes> media;
        for (size_t i = 0; i < r.seqs.size(); ++i) {
            Bytes p = rtp(r.seqs[i], 0xABCD0000u + 960 * (uint32_t)i, r.lens[i % r.lens.size()],
                          (uint8_t)(i * 29 + 5), i % 3 == 2, (uint8_t)(96 + i % 5));
            p[0] = (uint8_t)(0x80 | (i % 16) | (i % 2 ? 0x20 : 0));
            media.push_back(p);
        }
        // Sized in advance because list keeps pointers to the elements, and a vector that grew
        // would move them.
        std::vector<ulpfec_packet> copies(media.size());
        std::vector<const ulpfec_packet *> list;
        for (size_t i = 0; i < media.size(); ++i) {
            ASSERT_EQ(ulpfec_packet_set(&copies[i], media[i].data(), (unsigned)media[i].size()),
                      PJ_SUCCESS);
            list.push_back(&copies[i]);
        }
        // Tries each count up to one FEC packet per media packet, which makes 107 groups over the
        // seven rows.
        for (unsigned k = 1; k <= media.size(); ++k) {
            const std::vector<Bytes> got = protect(media, k, r.type);
            const ulpfec_packet *out[ULPFEC_MAX_FEC_PACKETS];
            unsigned n = 0;
            // The encoder takes a factor and not a count. The division rounds down, and the
            // encoder's own rounding restores the count: 4 FEC packets for 9 media packets give
            // 1024 / 9 = 113, and 9 * 113 / 256 = 3.97 gives 4 again.
            ASSERT_EQ(ulpfec_encoder_encode(enc, list.data(), (unsigned)list.size(),
                                            k * 256 / (unsigned)media.size(), r.type, out, &n),
                      PJ_SUCCESS);
            ASSERT_EQ(got.size(), n) << r.name << ", " << k << " FEC";
            for (unsigned j = 0; j < n; ++j)
                EXPECT_EQ(hex(got[j].data(), got[j].size()), hex(out[j]->data, out[j]->length))
                    << r.name << ", " << k << " FEC, packet " << j;
        }
    }
    ulpfec_encoder_destroy(enc);
}

/* A refused packet leaves the group as it was. */
TEST(UlpfecGroup, RefusedPacketsLeaveTheGroup)
{
    ulpfec_group *g = new ulpfec_group;
    ASSERT_EQ(ulpfec_group_reset(g), PJ_SUCCESS);
    Bytes ok = rtp(1, 0, 20, 1);
    Bytes big = rtp(2, 0, ULPFEC_MAX_PAYLOAD + 1, 2);
    // Length 11 cannot hold the 12-byte RTP header, and big has one payload byte more than the
    // group can keep.
    struct Row
    {
        const uint8_t *data;
        unsigned length;
        pj_status_t want;
    } rows[] = {
        {nullptr, 20, PJ_EINVAL},
        {ok.data(), 11, PJ_EINVAL},
        {big.data(), (unsigned)big.size(), PJ_ETOOBIG},
        {ok.data(), (unsigned)ok.size(), PJ_SUCCESS},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ulpfec_group_add(g, r.data, r.length), r.want);
    EXPECT_EQ(g->count, 1u);
    // Still the 20 payload bytes of the accepted packet, so the refused ones did not stretch the
    // running XOR.
    EXPECT_EQ(g->run_len[0], 20u);
    // The same packet is added repeatedly and accepted, so the group does not check for rising
    // sequence numbers. The encoder does, as its row with 5 and 5 shows.
    for (unsigned i = 1; i < ULPFEC_MAX_MEDIA_PACKETS; ++i)
        ASSERT_EQ(ulpfec_group_add(g, ok.data(), (unsigned)ok.size()), PJ_SUCCESS);
    EXPECT_EQ(ulpfec_group_add(g, ok.data(), (unsigned)ok.size()), PJ_ETOOMANY);
    EXPECT_EQ(g->count, (unsigned)ULPFEC_MAX_MEDIA_PACKETS);
    EXPECT_EQ(ulpfec_group_reset(nullptr), PJ_EINVAL);
    delete g;
}

class RtpFecTest : public ko_test::EngineTest
{
};

TEST_F(RtpFecTest, ParamsGiveTheFactorAndModeZeroNothing)
{
    // The factor is the rate times 256, rounded and limited to 255: 0.3 gives 76.8 and so 77, 0.35
    // gives 89.6 and so 90, and 1.5 stops at 255. Mode 1 selects random masks, while 2 and 7 both
    // select bursty ones.
    struct Row
    {
        float rate;
        int mode;
        unsigned factor;
        ulpfec_mask_type type;
    } rows[] = {
        {0.3f, 1, 77, ULPFEC_MASK_RANDOM},
        {0.35f, 2, 90, ULPFEC_MASK_BURSTY},
        {1.5f, 7, 255, ULPFEC_MASK_BURSTY},
        {0.0f, 1, 0, ULPFEC_MASK_RANDOM},
    };
    for (const Row &r : rows) {
        pjmedia_rtp_fec_params p{r.rate, 3, 1, r.mode};
        pjmedia_rtp_fec_sender *s = nullptr;
        ASSERT_EQ(pjmedia_rtp_fec_sender_create(&p, pool(), &s), PJ_SUCCESS);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state->factor_q8, r.factor) << r.rate;
        EXPECT_EQ(s->state->mask_type, r.type) << r.rate;
        EXPECT_EQ(s->state->max_frames, 3u);
        pjmedia_rtp_fec_params off{0.9f, 9, 9, 0};
        EXPECT_EQ(s->op->set_params(s, &off), PJ_SUCCESS);
        EXPECT_EQ(s->state->factor_q8, r.factor) << "mode 0 changes nothing";
        EXPECT_EQ(s->state->max_frames, 3u);
        EXPECT_EQ(s->op->destroy(s), PJ_SUCCESS);
    }
    pjmedia_rtp_fec_params off{0.5f, 3, 1, 0};
    // Starting from a pointer that is not null shows that create writes the null itself. The
    // status is still PJ_SUCCESS, so a caller must check the pointer as well.
    pjmedia_rtp_fec_sender *s = reinterpret_cast<pjmedia_rtp_fec_sender *>(1);
    EXPECT_EQ(pjmedia_rtp_fec_sender_create(&off, pool(), &s), PJ_SUCCESS);
    EXPECT_EQ(s, nullptr);
}

TEST_F(RtpFecTest, SenderSlotsDriveTheGenerator)
{
    pjmedia_rtp_fec_params p{0.5f, 2, 1, 2};
    pjmedia_rtp_fec_sender *s = nullptr;
    ASSERT_EQ(pjmedia_rtp_fec_sender_create(&p, pool(), &s), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_rtp_fec_sender_create"));
    // 18 bytes is the larger FEC header, with the 6-byte mask. The packet taken further down has
    // the short mask and therefore 14 bytes of header.
    EXPECT_EQ(s->op->max_overhead(s), 18u);
    EXPECT_FALSE(s->op->fec_available(s));
    const uint8_t *d = nullptr;
    unsigned n = 0;
    EXPECT_EQ(s->op->get_fec_packet(s, &d, &n), PJ_ENOTFOUND);

    // Each packet is a marked frame with 30 payload bytes, and the parameters end a group after
    // two frames.
    Bytes a = rtp(1, 0, 30, 1, true), b = rtp(2, 0, 30, 2, true), c = rtp(3, 0, 30, 3, true);
    EXPECT_EQ(s->op->add_packet(s, a.data(), 30, 12, 0, 0), PJ_SUCCESS);
    EXPECT_FALSE(s->op->fec_available(s));
    /* A reset drops the group in progress. */
    EXPECT_EQ(s->op->reset(s), PJ_SUCCESS);
    // If the reset had kept a, b would be the second frame and would end the group here.
    EXPECT_EQ(s->op->add_packet(s, b.data(), 30, 12, 0, 0), PJ_SUCCESS);
    EXPECT_FALSE(s->op->fec_available(s));
    EXPECT_EQ(s->op->add_packet(s, c.data(), 30, 12, 0, 0), PJ_SUCCESS);
    ASSERT_TRUE(s->op->fec_available(s));
    ASSERT_EQ(s->op->get_fec_packet(s, &d, &n), PJ_SUCCESS);
    ASSERT_EQ(n, 14u + 30u);
    EXPECT_EQ(be16(d + 2), 2) << "the group began at b";
    EXPECT_FALSE(s->op->fec_available(s));
    EXPECT_EQ(s->op->destroy(s), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_rtp_fec_sender_destroy"));
}

// A receiver has state but no operation table, so op must be tested before use. Creation stores
// the user data for the callback, and neither creating nor destroying the receiver runs it. A null
// pool together with a null callback is refused.
TEST_F(RtpFecTest, ReceiverHasNoOperations)
{
    int calls = 0;
    pjmedia_rtp_fec_receiver *r = nullptr;
    ASSERT_EQ(pjmedia_rtp_fec_receiver_create(
                  pool(), [](void *u, const pj_uint8_t *, unsigned) { ++*(int *)u; }, &calls, &r),
              PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("pjmedia_rtp_fec_receiver_create"));
    ASSERT_NE(r->state, nullptr);
    EXPECT_EQ(r->op, nullptr);
    EXPECT_EQ(r->user_data, &calls);
    EXPECT_EQ(pjmedia_rtp_fec_receiver_destroy(r), PJ_SUCCESS);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(pjmedia_rtp_fec_receiver_create(nullptr, nullptr, nullptr, &r), PJ_EINVAL);
}

} // namespace
