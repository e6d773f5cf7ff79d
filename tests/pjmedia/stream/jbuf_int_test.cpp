/* What the jitter buffer's quick paths must keep: the fixed-divisor
 * division gives the quotients of '/', an emptied slot forgets what it
 * held, and both gets report a frame alike. */
#include "jbuf_int.h"

#include "jbuf_fixture.h"
#include "ko_test.h"

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

/* Powers of two take the shift alone; 7 and 1,000,000 need the 65-bit
 * magic, 3 and 1,000 the plain one; the rest sit at the ends of the
 * range, where a magic one short or one long shows first. */
const pj_uint64_t kDivisors[] = {
    1, 2, 3, 5, 7, 10, 20, 30, 40, 60, 641, 1000, 1999, 48000, 1000000, 1000000000,
    (1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1, (1ull << 63) - 1, 1ull << 63,
    (1ull << 63) + 1, UINT64_MAX - 1, UINT64_MAX,
};

std::vector<pj_uint64_t> dividends(pj_uint64_t d, std::mt19937_64 &rng)
{
    std::vector<pj_uint64_t> n = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, UINT64_MAX,
                                  UINT64_MAX - 1, UINT64_MAX / d * d, UINT64_MAX / d * d - 1};
    for (int i = 0; i < 2000; ++i) {
        pj_uint64_t v = rng() >> (rng() % 64);
        pj_uint64_t q = v / d;
        n.push_back(v);
        n.push_back(q * d);
        if (q)
            n.push_back(q * d - 1);
    }
    return n;
}

class JbufDivider : public ::testing::TestWithParam<pj_uint64_t>
{
};

TEST_P(JbufDivider, GivesTheQuotientOfEveryDividend)
{
    const pj_uint64_t d = GetParam();
    jb_divider dv;
    jb_divider_init(&dv, d);
    std::mt19937_64 rng(d);
    for (pj_uint64_t n : dividends(d, rng)) {
        ASSERT_EQ(jb_div(&dv, n), n / d) << n << " / " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Divisors, JbufDivider, ::testing::ValuesIn(kDivisors));

/* --- slots and the two gets ------------------------------------------- */

using TestClock = jbuf_test::Clock;

class JbufSlots : public ko_test::EngineTest
{
protected:
    /* No prefetch, no disorder wait, no discarding. */
    pjmedia_jbuf *make(unsigned capacity, pj_bool_t fec = PJ_FALSE)
    {
        jbuf_test::Config c;
        c.capacity = capacity;
        c.fec = fec;
        return jbuf_test::make_jbuf(pool("jb"), c, &clock_);
    }
    pj_status_t put(pjmedia_jbuf *jb, int seq, pj_uint32_t bit, size_t size = 10)
    {
        std::vector<pj_uint8_t> b(size, (pj_uint8_t)(seq + 1));
        pjmedia_frame f = {};
        f.buf = b.data();
        f.size = b.size();
        f.bit_info = bit;
        f.seq = (pj_uint32_t)seq;
        f.timestamp.u64 = (pj_uint64_t)seq * 320;
        return pjmedia_jbuf_put_frame3(jb, seq, &f, PJ_FALSE);
    }

    TestClock clock_;
};

/* Four slots. Frames 0 and 1 are played; 2 and 5 are held, so the list runs over the
 * never used slot of frame 3 and the slot frame 0 left (frame 4), both
 * empty; the end of a DTX period marks them discarded. A late redundant
 * copy of either is then refused as existing and counted, whatever the
 * slot held before. */
struct ReuseCase
{
    const char *name;
    int seq;
};

const ReuseCase kReuses[] = {
    {"never_used_slot", 3},
    {"slot_of_a_played_frame", 4},
};

class JbufReuse : public JbufSlots, public ::testing::WithParamInterface<ReuseCase>
{
};

TEST_P(JbufReuse, EmptyDiscardedSlotRefusesLateCopy)
{
    pjmedia_jbuf *jb = make(4);
    ASSERT_NE(jb, nullptr);
    pj_uint8_t out[100];
    pj_uint8_t type = 0;
    for (int seq = 0; seq < 2; ++seq) {
        ASSERT_EQ(put(jb, seq, 4), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_jbuf_get_frame3(jb, out, sizeof(out), nullptr, &type, nullptr,
                                          nullptr, nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(type, PJMEDIA_JB_NORMAL_FRAME);
    }
    ASSERT_EQ(put(jb, 2, 4), PJ_SUCCESS);
    ASSERT_EQ(put(jb, 5, 4), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_get_size(jb), 4u);
    ASSERT_EQ(pjmedia_jbuf_set_dtx(jb, 1), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_set_dtx(jb, 0), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_apply_dtx_adjust(jb, 2), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_jbuf_get_eff_size(jb), 2);

    pjmedia_jb_state before, after;
    ASSERT_EQ(pjmedia_jbuf_get_state(jb, &before), PJ_SUCCESS);
    EXPECT_EQ(put(jb, GetParam().seq, 1), PJ_EEXISTS);
    ASSERT_EQ(pjmedia_jbuf_get_state(jb, &after), PJ_SUCCESS);
    EXPECT_EQ(after.discard, before.discard + 1);
    EXPECT_EQ(pjmedia_jbuf_get_eff_size(jb), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, JbufReuse, ::testing::ValuesIn(kReuses),
                         [](const auto &i) { return std::string(i.param.name); });

/* The same frames through get_frame3 on one buffer and get_frame4 on a
 * twin: the same types, frame numbers, sizes, bit information, timestamps
 * and bytes, and get_frame4's record is the one put (its other fields
 * included) but for the caller's buffer and room. */
TEST_F(JbufSlots, BothGetsReportTheSameFrames)
{
    pjmedia_jbuf *a = make(10, PJ_TRUE);
    pjmedia_jbuf *b = make(10, PJ_TRUE);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    /* Frame number, bit information, size; a gap at 3, which frame 4's
     * bytes fill as in-band FEC, and a redundant copy (bit 1) that frame
     * 5's primary keeps behind it. */
    const struct
    {
        int seq;
        pj_uint32_t bit;
        size_t size;
    } puts[] = {{0, 4, 10}, {1, 5, 20}, {2, 4, 0}, {4, 4, 30}, {5, 1, 12}, {5, 4, 40}};
    for (const auto &p : puts) {
        for (pjmedia_jbuf *jb : {a, b}) {
            std::vector<pj_uint8_t> bytes(p.size, (pj_uint8_t)(0x30 + p.seq));
            pjmedia_frame f = {};
            f.type = PJMEDIA_FRAME_TYPE_AUDIO;
            f.buf = bytes.data();
            f.size = bytes.size();
            f.bit_info = p.bit;
            f.seq = (pj_uint32_t)(100 + p.seq);
            f.timestamp.u64 = 7000 + (pj_uint64_t)p.seq * 320;
            f.vad = 1;
            f.audio_level = 0x85;
            f.qp = 21 + p.seq;
            ASSERT_EQ(pjmedia_jbuf_put_frame3(jb, p.seq, &f, PJ_FALSE), PJ_SUCCESS);
        }
    }
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        pj_uint8_t buf3[64], buf4[64];
        memset(buf3, 0xEE, sizeof(buf3));
        memset(buf4, 0xEE, sizeof(buf4));
        pj_size_t size3 = 999;
        pj_uint8_t type3 = 0xFF, type4 = 0xFF;
        pj_uint32_t bit3 = 999, ts3 = 999;
        int seq3 = -1, seq4 = -1;
        ASSERT_EQ(pjmedia_jbuf_get_frame3(a, buf3, sizeof(buf3), &size3, &type3, &bit3, &ts3,
                                          &seq3),
                  PJ_SUCCESS);
        pjmedia_frame f = {};
        f.buf = buf4;
        f.capacity = sizeof(buf4);
        ASSERT_EQ(get_frame4(b, &f, &type4, &seq4), PJ_SUCCESS);
        EXPECT_EQ(type4, i < 6 ? PJMEDIA_JB_NORMAL_FRAME : PJMEDIA_JB_ZERO_EMPTY_FRAME);
        EXPECT_EQ(f.inband_fec, i == 3 ? 1u : 0u);
        EXPECT_EQ(type3, type4);
        EXPECT_EQ(seq3, seq4);
        EXPECT_EQ(size3, f.size);
        EXPECT_EQ(bit3, f.bit_info);
        EXPECT_EQ(ts3, f.timestamp.u32.lo);
        EXPECT_EQ(memcmp(buf3, buf4, sizeof(buf3)), 0);
        EXPECT_EQ(f.buf, buf4);
        EXPECT_EQ(f.capacity, sizeof(buf4));
        if (i < 6) {
            /* The FEC frame's size and bits are frame 4's. */
            const size_t sizes[] = {10, 20, 0, 30, 30, 52};
            const pj_uint32_t bits[] = {4, 5, 4, 4, 4, 5};
            EXPECT_EQ(seq4, i);
            EXPECT_EQ(f.size, sizes[i]);
            EXPECT_EQ(f.bit_info, bits[i]);
        }
        if (i < 6 && i != 3) {
            EXPECT_EQ(f.seq, (pj_uint32_t)(100 + seq4));
            EXPECT_EQ(f.timestamp.u64, 7000 + (pj_uint64_t)seq4 * 320);
            EXPECT_EQ(f.vad, 1u);
            EXPECT_EQ(f.audio_level, 0x85);
            EXPECT_EQ(f.qp, 21 + seq4);
        }
    }
}

} // namespace
