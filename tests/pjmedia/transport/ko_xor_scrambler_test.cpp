/*
 * Checks the keystream scrambler against a second implementation written out in the tests,
 * ref_next and ref_scramble, which share no code with the module. The tests scramble in place,
 * compare the bytes and the keystream value left behind, then descramble and expect the data back.
 * The value x ties successive calls together: a call starts from it and leaves in it the first
 * word it did not use. Further tests pin what a refusal leaves alone and how the bytes of a random
 * source become the starting value.
 */
#include "ko_test.h"

#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<pj_uint8_t>;

const voip_xor_cipher_params_t kPrm = {VOIP_XOR_CIPHER_DEFAULT_P1, VOIP_XOR_CIPHER_DEFAULT_P2, 1};

/* The keystream as the wire defines it, written out here on its own so a
 * fault shared by the module's step and its users still shows. */
pj_uint32_t ref_next(pj_uint32_t x) { return 1664525u * x + 1013904223u; }

// Emits the words from x on, high byte first, as the prefix, then XORs the data with the words
// that follow. The last word is used up even when it covers only 1 to 3 bytes: 7 bytes behind a
// 28-byte prefix take 7 + 2 = 9 words, and x_after gets the tenth.
Bytes ref_scramble(pj_uint32_t x, const Bytes &data, pj_uint32_t *x_after)
{
    // The length hangs on the low two bits of the second word, so it is taken before x moves. From
    // x = 1 the next word is 1015568748, low bits 0, giving 16 bytes; from x = 4 the low bits are
    // 3, giving 28.
    const size_t prefix = 16 + 4 * (ref_next(x) & 3);
    Bytes out;
    for (size_t i = 0; i < prefix / 4; ++i, x = ref_next(x))
        for (int s = 24; s >= 0; s -= 8)
            out.push_back((pj_uint8_t)(x >> s));
    for (size_t i = 0; i < data.size(); i += 4, x = ref_next(x))
        for (size_t j = 0; j < 4 && i + j < data.size(); ++j)
            out.push_back((pj_uint8_t)(data[i + j] ^ (x >> (24 - 8 * j))));
    *x_after = x;
    return out;
}

/* Scrambles data from x in a buffer of the given room; the output bytes. */
Bytes scramble(pj_uint32_t *x, const Bytes &data, pj_size_t room = 4096,
               pj_status_t expect = PJ_SUCCESS)
{
    // The data must not be longer than room, or the copy below runs past the buffer.
    Bytes buf(room, 0xEE);
    std::copy(data.begin(), data.end(), buf.begin());
    // Starts nonzero so that an output size which is never written shows up in the result.
    pj_size_t out = 1;
    EXPECT_EQ(ko_xor_scramble(x, buf.data(), buf.size(), data.size(), &kPrm, &out), expect);
    buf.resize(out);
    return buf;
}

struct FixedRandom
{
    Bytes bytes;
    pj_status_t status = PJ_SUCCESS;
    pj_size_t asked = 0;
    static pj_status_t get(void *buf, pj_size_t len, void *user)
    {
        auto *self = static_cast<FixedRandom *>(user);
        // Recorded before the status check, so a failing draw still shows how much was asked for.
        self->asked = len;
        if (self->status != PJ_SUCCESS)
            return self->status;
        // Positions past the end of the given list read as 0, so a short list still fills the
        // whole request.
        for (pj_size_t i = 0; i < len; ++i)
            static_cast<pj_uint8_t *>(buf)[i] = i < self->bytes.size() ? self->bytes[i] : 0;
        return PJ_SUCCESS;
    }
};

class KoXorScramblerTest : public ko_test::EngineTest
{
};

TEST_F(KoXorScramblerTest, MatchesTheKeystreamForAFixedSeed)
{
    /* A 7-byte datagram from 0x12345678 (prefix of 28 bytes: one whole
     * group and a 3-byte tail), then a TCP length 0x04b0 continuing the
     * sequence (prefix of 24 bytes). */
    const Bytes first = {
        0x12, 0x34, 0x56, 0x78, 0x75, 0x43, 0x27, 0x77, 0xcd, 0x30, 0x5e, 0x6a,
        0x25, 0xdb, 0xfa, 0xc1, 0x4b, 0x5c, 0x95, 0x2c, 0x84, 0xde, 0x0e, 0x9b,
        0xe2, 0xaa, 0x73, 0x3e, 0xeb, 0x0d, 0x82, 0x81, 0xf7, 0xd6, 0x82,
    };
    const Bytes second = {
        0xa6, 0x30, 0x75, 0xff, 0x81, 0xcf, 0x8b, 0x52, 0x20, 0x7d, 0xb2, 0x89,
        0x67, 0x54, 0x9a, 0x54, 0x43, 0x6c, 0x41, 0xa3, 0x34, 0x00, 0x3a, 0xa6,
        0xb6, 0xb6,
    };
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    const Bytes length = {0x04, 0xb0};

    /* The literals against the reference loop, so neither can drift. */
    pj_uint32_t rx = 0x12345678, rx2;
    // The start is passed by value, so rx can also receive the value after; the second call then
    // carries on from 0xa63075ff.
    ASSERT_EQ(ref_scramble(rx, data, &rx), first);
    ASSERT_EQ(ref_scramble(rx, length, &rx2), second);

    pj_uint32_t x = 0x12345678;
    EXPECT_EQ(scramble(&x, data), first);
    EXPECT_EQ(x, 0xa63075ffu) << "the next datagram starts after the last word used";
    EXPECT_EQ(scramble(&x, length), second);
    EXPECT_EQ(x, 0x6eda88c8u);
}

TEST_F(KoXorScramblerTest, RoundTripsEverySizeAndPrefix)
{
    /* Seeds 1, 2, 3, 4 give prefixes of 16, 20, 24 and 28 bytes. Every
     * size up to 300 crosses each way a wide pass can end (whole vectors,
     * a partial one, a 1-3 byte tail, the word after the last); then a
     * media packet and the largest. */
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 300; ++n)
        sizes.push_back(n);
    sizes.push_back(1200);
    // With the 28-byte prefix of seed 4 this fills the 4096-byte buffer to its last byte.
    sizes.push_back(4096 - 28);
    for (pj_uint32_t seed = 1; seed <= 4; ++seed) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " n " << n);
            Bytes data(n);
            for (size_t i = 0; i < n; ++i)
                data[i] = (pj_uint8_t)(i * 7 + seed);
            pj_uint32_t x = seed, rx;
            Bytes wire = scramble(&x, data);
            // Follows from the step: modulo 4 the multiplier is 1 and the increment 3, so the low
            // bits of the next word are (seed - 1) & 3.
            const size_t prefix = 12 + 4 * seed;
            ASSERT_EQ(wire.size(), prefix + n);
            EXPECT_EQ(wire, ref_scramble(seed, data, &rx));
            EXPECT_EQ(x, rx);

            pj_size_t skip = 0;
            // With n = 0 all that follows the prefix is restored, in place. The comparison with
            // the reference therefore has to come before this call.
            ASSERT_EQ(ko_xor_descramble(wire.data(), wire.size(), 0, &kPrm, &skip), PJ_SUCCESS);
            EXPECT_EQ(skip, prefix);
            EXPECT_EQ(Bytes(wire.begin() + skip, wire.end()), data);
        }
    }
}

TEST_F(KoXorScramblerTest, TcpLengthUsesTopBytesOfOneWordAndLeavesThePacket)
{
    for (pj_uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        pj_uint32_t x = seed;
        Bytes frame = scramble(&x, {0x01, 0x2c});
        ASSERT_EQ(frame.size(), 14 + 4 * seed) << "18, 22, 26 or 30 bytes";
        pj_uint32_t k = seed;
        // Steps over the prefix words: the frame without its 2 length bytes, divided by 4, so k
        // ends on the word that covers the length.
        for (size_t i = 0; i < (frame.size() - 2) / 4; ++i)
            k = ref_next(k);
        EXPECT_EQ(frame[frame.size() - 2], (pj_uint8_t)(0x01 ^ (k >> 24)));
        EXPECT_EQ(frame[frame.size() - 1], (pj_uint8_t)(0x2c ^ (k >> 16)));
        EXPECT_EQ(x, ref_next(k)) << "one keystream value for the 2 bytes";

        /* The packet follows unscrambled; only n bytes are touched. */
        Bytes stream = frame;
        stream.insert(stream.end(), {0xAA, 0xBB, 0xCC});
        pj_size_t skip = 0;
        ASSERT_EQ(ko_xor_descramble(stream.data(), stream.size(), 2, &kPrm, &skip), PJ_SUCCESS);
        EXPECT_EQ(Bytes(stream.begin() + skip, stream.end()), (Bytes{0x01, 0x2c, 0xAA, 0xBB, 0xCC}));
    }
}

TEST_F(KoXorScramblerTest, DescrambleRefusesShortPlainAndDamagedData)
{
    pj_uint32_t x = 4;     /* 28-byte prefix */
    const Bytes wire = scramble(&x, {9, 8, 7, 6, 5});
    ASSERT_EQ(wire.size(), 33u);

    // The zeros and the RTP packet are long enough for the prefix their first word leads to, 28
    // bytes against 40 and 32 given, so they fail on content and not on length. The huge n is
    // there for the length sum: 28 + (pj_size_t)-1 wraps to 27, which would seem to fit into 33
    // bytes.
    struct Case
    {
        const char *what;
        Bytes data;
        pj_size_t n;
        pj_status_t status;
    } cases[] = {
        {"empty", {}, 0, PJ_ETOOSMALL},
        {"15 bytes", Bytes(wire.begin(), wire.begin() + 15), 0, PJ_ETOOSMALL},
        {"cut inside the prefix", Bytes(wire.begin(), wire.begin() + 27), 0, PJ_ETOOSMALL},
        {"fewer than n after the prefix", wire, 6, PJ_ETOOSMALL},
        {"n larger than the data", wire, (pj_size_t)-1, PJ_ETOOSMALL},
        {"exactly n after the prefix", wire, 5, PJ_SUCCESS},
        {"prefix only", Bytes(wire.begin(), wire.begin() + 28), 0, PJ_SUCCESS},
        {"zeros", Bytes(40, 0), 0, PJ_EINVAL},
        {"an RTP header", {0x80, 0x78, 0x12, 0x34, 0, 0, 0x03, 0xc0, 0xde, 0xad, 0xbe, 0xef,
                           1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         0, PJ_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<pj_uint8_t[]> mem(new pj_uint8_t[c.data.size() + 1]);
        std::copy(c.data.begin(), c.data.end(), mem.get());
        // No prefix has 99 bytes, so a 0 after a refusal must have been written by the call.
        pj_size_t skip = 99;
        EXPECT_EQ(ko_xor_descramble(mem.get(), c.data.size(), c.n, &kPrm, &skip), c.status);
        if (c.status != PJ_SUCCESS) {
            EXPECT_EQ(skip, 0u);
            EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), mem.get())) << "left as it was";
        }
    }

    /* Any one bit changed in the prefix: refused (or, for the first word,
     * a different prefix that does not check either). */
    for (size_t bit = 0; bit < 28 * 8; ++bit) {
        // Starts from the untouched wire so that exactly one bit differs. A flip in the first word
        // cannot go unnoticed by luck: the multiplier is odd, so two different words never have
        // the same successor.
        Bytes bad = wire;
        bad[bit / 8] ^= (pj_uint8_t)(1u << (bit % 8));
        pj_size_t skip = 0;
        EXPECT_NE(ko_xor_descramble(bad.data(), bad.size(), 0, &kPrm, &skip), PJ_SUCCESS)
            << "bit " << bit;
    }

    /* Other parameters do not take our traffic either. */
    const voip_xor_cipher_params_t other = {kPrm.p1 + 4, kPrm.p2, 1};
    Bytes copy = wire;
    pj_size_t skip = 0;
    EXPECT_EQ(ko_xor_descramble(copy.data(), copy.size(), 0, &other, &skip), PJ_EINVAL);
}

TEST_F(KoXorScramblerTest, ScrambleRefusesWhatDoesNotFit)
{
    // With a 28-byte prefix, 10 bytes need 38 and 4069 need 4097. The 4069-byte case gets 8192
    // bytes of room, so only the output limit of 4096 can refuse it.
    struct Case
    {
        const char *what;
        size_t n, room;
        pj_status_t status;
    } cases[] = {
        {"largest output", 4096 - 28, 4096, PJ_SUCCESS},
        {"one over the output limit", 4096 - 27, 8192, PJ_ETOOBIG},
        {"room for the data but not the prefix", 10, 37, PJ_ETOOSMALL},
        {"room smaller than the prefix", 0, 27, PJ_ETOOSMALL},
        {"exact room", 10, 38, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pj_uint32_t x = 4;     /* 28-byte prefix */
        Bytes data(c.n, 0x5A);
        Bytes buf(c.room, 0xEE);
        std::copy(data.begin(), data.end(), buf.begin());
        const Bytes before = buf;
        pj_size_t out = 1;
        EXPECT_EQ(ko_xor_scramble(&x, buf.data(), buf.size(), c.n, &kPrm, &out), c.status);
        if (c.status == PJ_SUCCESS) {
            EXPECT_EQ(out, 28 + c.n);
            // A success has moved x and rewritten buf, so the checks below are for refusals only.
            continue;
        }
        EXPECT_EQ(out, 0u);
        EXPECT_EQ(x, 4u) << "the keystream does not move on a refusal";
        EXPECT_EQ(buf, before);
    }
    pj_uint32_t x = 0;
    pj_uint8_t buf[8];
    pj_size_t out;
    // Data longer than the buffer is a bad argument, told apart from PJ_ETOOSMALL, which is for
    // data that fits until its prefix is added.
    EXPECT_EQ(ko_xor_scramble(&x, buf, sizeof(buf), 9, &kPrm, &out), PJ_EINVAL);
    EXPECT_EQ(ko_xor_scramble(&x, buf, sizeof(buf), 0, nullptr, &out), PJ_EINVAL);
}

TEST_F(KoXorScramblerTest, InitDrawsTheStartFromTheRandomSource)
{
    FixedRandom fr;
    fr.bytes = {0xde, 0xad, 0xbe, 0xef, 0x11, 0x22};
    ko_xor_random src{&FixedRandom::get, &fr};
    const voip_xor_cipher_params_t prm = {7, 9, 1};
    ko_xor_state st{};
    ASSERT_EQ(ko_xor_init(&prm, &src, &st), PJ_SUCCESS);
    EXPECT_EQ(fr.asked, 32u);
    // The first four drawn bytes, high byte first; the 0x11 and 0x22 behind them do not show in x.
    EXPECT_EQ(st.x, 0xdeadbeefu);
    EXPECT_EQ(st.p1, 7u);
    EXPECT_EQ(st.p2, 9u);
    EXPECT_EQ(st.enabled, 1);

    fr.status = PJ_EUNKNOWN;
    // A failed draw must leave the earlier state whole, p1 and p2 included, although other
    // parameters are passed.
    ko_xor_state kept = st;
    EXPECT_EQ(ko_xor_init(&kPrm, &src, &st), PJ_EUNKNOWN);
    EXPECT_EQ(std::memcmp(&kept, &st, sizeof(st)), 0);

    ko_xor_random none{nullptr, nullptr};
    EXPECT_EQ(ko_xor_init(&kPrm, &none, &st), PJ_EINVAL);
}

}  // namespace
