/*
 * Checks the exact bytes that RTP header extenders put into a packet, alone and as children of one
 * combined header. A value goes through two steps: the builder writes the extension and sets the X
 * bit, then the update call stamps the fields that depend on the moment of sending. The fixture's
 * helpers run these steps on a hand-made packet, and the tests compare the result byte for byte.
 * Time comes from a process-wide clock hook fed by globals, so a test sets the counter before it
 * stamps. The last test parses a sent packet back into values.
 */
#include "ko_test.h"

#include <pjmedia/stream/rtp_ext.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/errno.h>

#include <cstring>
#include <vector>

namespace {

typedef std::vector<pj_uint8_t> Bytes;

/* The counter ticks once per millisecond. */
pj_uint64_t g_now_ms = 0;

// A frequency of 1000 makes one count one millisecond, so a test moves time just by assigning
// g_now_ms. The user pointer is not needed.
pj_status_t fake_clock(pj_timestamp *now, pj_timestamp *freq, void *)
{
    now->u64 = g_now_ms;
    freq->u64 = 1000;
    return PJ_SUCCESS;
}

// Puts every test on a counter that starts at zero. The clock hook and g_now_ms are global, so
// SetUp resets both after the base set-up, and TearDown takes the hook out again before the base
// tear-down. A test may install another clock midway and need not restore it.
class RtpExtenderTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        g_now_ms = 0;
        rtp_extender_set_clock(fake_clock, nullptr);
    }
    void TearDown() override
    {
        rtp_extender_set_clock(nullptr, nullptr);
        EngineTest::TearDown();
    }

    /* The extension bytes the builder writes, or empty when it refuses. */
    Bytes build(rtp_extender *e, pj_size_t bound = 100, pj_status_t *st_out = nullptr)
    {
        // 0x80 is RTP version 2 with no flags and 96 is the payload type. Accepting an extension
        // has to turn the first byte into 0x90, which is the same byte with the X bit (0x10) set.
        pj_uint8_t hdr[12] = {0x80, 96};
        pj_uint8_t buf[64];
        // The filler makes a padding byte that the builder fails to write visible, since the
        // expected padding is zero.
        std::memset(buf, 0xEE, sizeof(buf));
        pj_size_t len = 0;
        pj_status_t st = pjmedia_rtp_ext_build_header_ext(e, hdr, buf, sizeof(buf), bound,
                                                          &len);
        if (st_out)
            *st_out = st;
        // A refusal must leave the header as it was. An X bit without an extension behind it would
        // make a receiver read payload as extension.
        if (st != PJ_SUCCESS) {
            EXPECT_EQ(hdr[0], 0x80) << "X bit set on a refused header";
            return Bytes();
        }
        EXPECT_EQ(hdr[0], 0x90);
        return Bytes(buf, buf + len);
    }

    /* A sent packet carrying ext: sequence seq, timestamp ts. */
    static Bytes packet(const Bytes &ext, pj_uint16_t seq, pj_uint32_t ts)
    {
        // The first byte already has the X bit set. Sequence and timestamp go in big-endian order,
        // and 1, 2, 3, 4 is the SSRC that completes the 12-byte fixed header.
        Bytes p = {0x90, 96, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq,
                   (pj_uint8_t)(ts >> 24), (pj_uint8_t)(ts >> 16), (pj_uint8_t)(ts >> 8),
                   (pj_uint8_t)ts, 1, 2, 3, 4};
        p.insert(p.end(), ext.begin(), ext.end());
        // Two payload bytes follow, so the extension does not end where the packet does. send()
        // cuts them off again, and both places must agree on the count.
        p.insert(p.end(), {0xAA, 0xBB});
        return p;
    }

    /* Built, then stamped at transmission; the extension bytes after it. */
    Bytes send(rtp_extender *e, pj_uint16_t seq = 1, pj_uint32_t ts = 0,
               pj_status_t want = PJ_SUCCESS)
    {
        Bytes ext = build(e);
        // A refused build has nothing to stamp, so the empty result goes straight back and the
        // caller's comparison fails on it.
        if (ext.empty())
            return ext;
        Bytes p = packet(ext, seq, ts);
        EXPECT_EQ(pjmedia_rtp_ext_update_sent(e, p.data(), p.size()), want);
        // Drops the 12 header bytes and the two payload bytes, which leaves the extension alone
        // with its tag, word count and padding.
        return Bytes(p.begin() + 12, p.end() - 2);
    }

    // Children go in list order, which is also the order of their elements in the header. EXPECT
    // is used here because the ASSERT macros return without a value and so do not compile in a
    // function that returns a pointer.
    rtp_extender *multi(pj_uint16_t sig, std::initializer_list<rtp_extender *> kids,
                        pj_bool_t rfc_mode = PJ_FALSE, const pj_uint32_t *map = nullptr)
    {
        rtp_extender *m = nullptr;
        EXPECT_EQ(multiple_ext_header_create(pool(), sig, rfc_mode, map, &m), PJ_SUCCESS);
        for (rtp_extender *k : kids)
            EXPECT_EQ(multiple_ext_header_add(m, k), PJ_SUCCESS);
        return m;
    }
};

// Stands in for a codec lookup: codec points to an array of ints indexed by selector, where zero
// means no such reference. Otherwise the index is selector + 2, so {0, 1, 1} gives 3 for selector
// 1 and 4 for selector 2. These are the two bytes expected in the "LT both values" case.
pj_status_t codec_ref(void *codec, int selector, pj_uint8_t *index)
{
    const int *have = (const int *)codec;
    if (!have[selector])
        return PJ_ENOTFOUND;
    *index = (pj_uint8_t)(selector + 2);
    return PJ_SUCCESS;
}

// Only the build step runs here, so fields filled in at sending still read zero. LS shows this:
// its values are set to 9 and 0x1F, yet its four value bytes are 0. IB counts in units of 8000,
// rounding down, so 807999 becomes 100 and 16000 becomes 2.
TEST_F(RtpExtenderTest, SingleFormBytesOfEachKind)
{
    pj_pool_t *p = pool();
    // Static because the case lambdas have to convert to plain function pointers. They can capture
    // nothing, but may still name a static local.
    static int both_refs[3] = {0, 1, 1};
    struct
    {
        const char *name;
        rtp_extender *(*make)(pj_pool_t *);
        // Bytes 0 and 1 are the tag, and bytes 2 and 3 count the 32-bit words after the first four
        // bytes. The value is padded with zeros to a full word: SS with two SSRCs takes 3 + 2 * 4
        // = 11 bytes, padded to 12, so its count is 3.
        Bytes want;
    } cases[] = {
        {"TO", [](pj_pool_t *p) { rtp_extender *e; transmission_offset_extender_create(p, 8000, 0, nullptr, &e); return e; },
         {'T', 'O', 0, 1, 0, 0, 0, 0}},
        {"to", [](pj_pool_t *p) { rtp_extender *e; short_offset_extender_create(p, 8000, 0, nullptr, 0, &e); return e; },
         {'t', 'o', 0, 1, 0, 0, 0, 0}},
        {"VO", [](pj_pool_t *p) { rtp_extender *e; media_frame_info_extender(p, &e); media_frame_info_extender_set_info(e, 0x05); return e; },
         {'V', 'O', 0, 1, 5, 0, 0, 0}},
        {"CN", [](pj_pool_t *p) { rtp_extender *e; congestion_extender_create(p, &e); return e; },
         {'C', 'N', 0, 1, 0, 0, 0, 0}},
        {"IB", [](pj_pool_t *p) { rtp_extender *e; initial_bandwidth_extender_create(p, 807999, 16000, 1, &e); return e; },
         {'I', 'B', 0, 1, 100, 2, 0, 0}},
        {"AP carries the bound", [](pj_pool_t *p) { rtp_extender *e; audio_piggyback_extender_create(p, &e); return e; },
         {'A', 'P', 0, 1, 0, 100, 0, 0}},
        {"LT both values", [](pj_pool_t *p) { rtp_extender *e; ltr_flags_extender_create(p, codec_ref, both_refs, &e); ltr_flags_extender_update(e, 1, 0); return e; },
         {'L', 'T', 0, 1, 0x07, 3, 4, 0}},
        {"LT without codec", [](pj_pool_t *p) { rtp_extender *e; ltr_flags_extender_create(p, nullptr, nullptr, &e); ltr_flags_extender_update(e, 0, 1); return e; },
         {'L', 'T', 0, 1, 0x08, 0, 0, 0}},
        {"PB", [](pj_pool_t *p) { rtp_extender *e; probing_extender_create(p, &e); probing_extender_set_enabled(e, 1); probing_extender_set_cluster(e, 7, 3); return e; },
         {'P', 'B', 0, 1, 7, 3, 0, 0}},
        {"FR writes at transmission only", [](pj_pool_t *p) { rtp_extender *e; fast_ramp_extender_create(p, &e); fast_ramp_extender_set_enabled(e, 1, 1); fast_ramp_extender_set_state(e, 3, 3); return e; },
         {'F', 'R', 0, 1, 0, 0, 0, 0}},
        {"CR", [](pj_pool_t *p) { rtp_extender *e; crc_extender_create(p, &e); crc_extender_set_enabled(e, 1); crc_extender_set_crc(e, 0xBEEF); return e; },
         {'C', 'R', 0, 1, 0xBE, 0xEF, 0, 0}},
        {"LS", [](pj_pool_t *p) { rtp_extender *e; loss_info_extender_create(p, &e); loss_info_extender_set_values(e, 9, 0x1F); return e; },
         {'L', 'S', 0, 1, 0, 0, 0, 0}},
        {"LI simple", [](pj_pool_t *p) { rtp_extender *e; ltr_index_extender_create(p, &e); ltr_index_extender_set_index(e, 0x85); ltr_index_extender_enable_index(e, 1); ltr_index_extender_set_marked_index(e, 9); ltr_index_extender_enable_marked_index(e, 1); return e; },
         {'L', 'I', 0, 1, 0x05, 0x89, 0, 0}},
        {"LI multi-field", [](pj_pool_t *p) { rtp_extender *e; ltr_index_extender_create(p, &e); ltr_index_extender_set_multi_format(e, 1); ltr_index_extender_set_index(e, 0x85); ltr_index_extender_enable_index(e, 1); ltr_index_extender_set_pair(e, 0x22, 0x1234, 1); ltr_index_extender_set_pair(e, 0x33, 0x5678, 0); return e; },
         {'L', 'I', 0, 2, 0x0D, 0x85, 0x22, 0x12, 0x34, 0, 0, 0}},
        {"SS", [](pj_pool_t *p) { rtp_extender *e; stream_subscription_extender_create(p, 1000, &e); rtp_ext_subscription s = {{1, 0x0A0B0C0D, 3, 4}, 2, 1}; stream_subscription_extender_update(e, &s); return e; },
         {'S', 'S', 0, 3, 0x82, 0, 1, 0, 0, 0, 1, 0x0A, 0x0B, 0x0C, 0x0D, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rtp_extender *e = c.make(p);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(build(e), c.want);
    }
}

// The status tells two kinds of absence apart: PJ_EINVAL for most of the cases, PJ_EIGNORED for a
// CR that is off and a simple LI without an index. build() also checks for each that the X bit
// stays clear.
TEST_F(RtpExtenderTest, KindsThatStayOffAPacket)
{
    pj_pool_t *p = pool();
    struct
    {
        const char *name;
        rtp_extender *(*make)(pj_pool_t *);
        pj_status_t st;
    } cases[] = {
        {"IB disabled", [](pj_pool_t *p) { rtp_extender *e; initial_bandwidth_extender_create(p, 8000, 8000, 0, &e); return e; }, PJ_EINVAL},
        {"PB disabled", [](pj_pool_t *p) { rtp_extender *e; probing_extender_create(p, &e); return e; }, PJ_EINVAL},
        {"FR disabled", [](pj_pool_t *p) { rtp_extender *e; fast_ramp_extender_create(p, &e); return e; }, PJ_EINVAL},
        {"CR disabled", [](pj_pool_t *p) { rtp_extender *e; crc_extender_create(p, &e); return e; }, PJ_EIGNORED},
        {"LI simple without index", [](pj_pool_t *p) { rtp_extender *e; ltr_index_extender_create(p, &e); return e; }, PJ_EIGNORED},
        {"SS never updated", [](pj_pool_t *p) { rtp_extender *e; stream_subscription_extender_create(p, 1000, &e); return e; }, PJ_EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pj_status_t st;
        EXPECT_TRUE(build(c.make(p), 100, &st).empty());
        EXPECT_EQ(st, c.st);
    }
    rtp_extender *ss;
    ASSERT_EQ(stream_subscription_extender_create(p, 1000, &ss), PJ_SUCCESS);
    rtp_ext_subscription s = {{1, 2, 3, 4}, 1, 1};
    ASSERT_EQ(stream_subscription_extender_update(ss, &s), PJ_SUCCESS);
    pj_status_t st;
    // One SSRC needs 3 + 4 = 7 value bytes, far above the bound of 2. The subscription itself is
    // valid, so the status is PJ_ETOOSMALL and not the PJ_EINVAL of one that was never updated.
    EXPECT_TRUE(build(ss, 2, &st).empty());
    EXPECT_EQ(st, PJ_ETOOSMALL);
    EXPECT_EQ(stream_subscription_extender_update(nullptr, &s), PJ_EINVAL);
}

// An offset is the time since the base minus the media time since the first timestamp. With the
// clock at 1100 the send time equals timestamp 5000 + 800 = 5800, so TO for 5700 is 100. For 45800
// the difference is -40000, which is held at -32768 and sent as FF FF 80 00.
TEST_F(RtpExtenderTest, OffsetsStampedAtTransmission)
{
    pj_timestamp base;
    base.u64 = 1000;
    rtp_extender *to, *so, *sp;
    ASSERT_EQ(transmission_offset_extender_create(pool(), 8000, 5000, &base, &to), PJ_SUCCESS);
    ASSERT_EQ(short_offset_extender_create(pool(), 8000, 5000, &base, 0, &so), PJ_SUCCESS);
    ASSERT_EQ(short_offset_extender_create(pool(), 8000, 5000, &base, 1, &sp), PJ_SUCCESS);
    g_now_ms = 1100; /* 100 ms = 800 clock units after the time base */
    struct
    {
        const char *name;
        rtp_extender *e;
        pj_uint32_t ts;
        // The "to" kind sends a signed 16-bit count of milliseconds. Timestamp 6600 lies 1600
        // units, or 200 ms, after the start, so 100 - 200 = -100 goes out as 0xFF9C. The integer
        // form rounds the media time before it subtracts and the precise form after, hence 13
        // against 12.
        Bytes want;
    } cases[] = {
        {"TO", to, 5700, {'T', 'O', 0, 1, 0, 0, 0, 100}},
        {"TO clamped low", to, 5000 + 800 + 40000, {'T', 'O', 0, 1, 0xFF, 0xFF, 0x80, 0x00}},
        {"TO clamped high", to, 5000u - 40000u, {'T', 'O', 0, 1, 0xFF, 0xFF, 0x80, 0x00}},
        /* 100 ms - 703 / 8 ms truncated to 87 */
        {"to integer", so, 5703, {'t', 'o', 0, 1, 0, 13, 0, 0}},
        /* (800,000 - 703,000) * 1000 / 8,000,000 = 12.125 */
        {"to precise", sp, 5703, {'t', 'o', 0, 1, 0, 12, 0, 0}},
        {"to negative", so, 5000 + 1600, {'t', 'o', 0, 1, 0xFF, 0x9C, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.e, 1, c.ts), c.want);
    }
}

/* The runtime's counter runs in nanoseconds: whole milliseconds are cut
 * toward zero at every boundary, before the time base too, and far from
 * it. */
pj_uint64_t g_now_ns = 0;

// One count is one nanosecond, so the extenders have to scale by the reported frequency to arrive
// at the same milliseconds.
pj_status_t ns_clock(pj_timestamp *now, pj_timestamp *freq, void *)
{
    now->u64 = g_now_ns;
    freq->u64 = 1000000000u;
    return PJ_SUCCESS;
}

// The extender is created while the millisecond clock is still installed and stamped under the
// nanosecond one. The expected values hold only if ticks are scaled by the frequency reported at
// sending.
TEST_F(RtpExtenderTest, NanosecondCounterGivesWholeMilliseconds)
{
    const pj_uint64_t base_ns = 7000000000000ull;   /* about two hours of uptime */
    pj_timestamp base;
    base.u64 = base_ns;
    rtp_extender *so;
    ASSERT_EQ(short_offset_extender_create(pool(), 8000, 0, &base, 0, &so), PJ_SUCCESS);
    rtp_extender_set_clock(ns_clock, nullptr);
    const pj_uint64_t fifty_min = 3000000000000ull;
    struct
    {
        const char *name;
        // Signed, so that a case can lie before the time base. At -1,500,000 ns the result is -1
        // ms (0xFFFF), whereas rounding down would give -2 (0xFFFE).
        pj_int64_t after_base_ns;
        pj_uint32_t ts;     /* 8 units a millisecond */
        // Expected offset as a big-endian 16-bit value. In the 50 minute cases the media time is
        // 2,999,990 ms, so 3,000,000 ms elapsed gives 10 and one millisecond more gives 11.
        pj_uint8_t hi, lo;
    } cases[] = {
        {"just below 1 ms", 999999, 0, 0, 0},
        {"at 1 ms", 1000000, 0, 0, 1},
        {"just below 25 ms", 24999999, 0, 0, 24},
        {"1.5 ms before the base", -1500000, 0, 0xFF, 0xFF},
        {"50 min, just below", (pj_int64_t)fifty_min + 999999, 8 * 2999990, 0, 10},
        {"50 min, at the boundary", (pj_int64_t)fifty_min + 1000000, 8 * 2999990, 0, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sum is made in signed arithmetic so that a negative offset moves the counter back
        // from the base, then cast to the unsigned type of the counter.
        g_now_ns = (pj_uint64_t)((pj_int64_t)base_ns + c.after_base_ns);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(send(so, 1, c.ts), (Bytes{'t', 'o', 0, 1, c.hi, c.lo, 0, 0}));
    }

    /* The congestion ring steps as it does on a millisecond counter: a
     * packet 999,999 ns after a step stays in its millisecond, one more
     * nanosecond moves on. */
    rtp_extender *by_ms, *by_ns;
    ASSERT_EQ(congestion_extender_create(pool(), &by_ms), PJ_SUCCESS);
    ASSERT_EQ(congestion_extender_create(pool(), &by_ns), PJ_SUCCESS);
    // Each pair is the same moment on both counters. Their origins differ by base_ns, so equal
    // results show that just the distance between packets matters.
    std::vector<std::pair<pj_uint64_t, pj_uint64_t>> times;   /* ms, ns */
    for (pj_uint64_t k = 1; k <= 30; ++k)
        times.push_back({k, base_ns + k * 1000000});
    times.push_back({30, base_ns + 30 * 1000000 + 999999});
    times.push_back({31, base_ns + 31 * 1000000});
    // The previous step was at 31 ms exactly, so 20,999,999 ns have passed, and that still counts
    // as 20 whole milliseconds.
    times.push_back({51, base_ns + 51 * 1000000 + 999999});   /* 20 steps, not 21 */
    pj_uint16_t seq = 1000;
    for (const auto &t : times) {
        SCOPED_TRACE(t.first);
        // The hook is global, so the matching clock has to be put in before each send. Both
        // extenders get the same sequence number, which leaves the clock as the sole difference
        // between them.
        g_now_ms = t.first;
        rtp_extender_set_clock(fake_clock, nullptr);
        const Bytes want = send(by_ms, seq);
        g_now_ns = t.second;
        rtp_extender_set_clock(ns_clock, nullptr);
        EXPECT_EQ(send(by_ns, seq), want);
        ++seq;
    }
}

// The first byte holds the state: 2 in the top two bits and 5 cut to 1 in the next two give 0x90,
// and 0x08 is added for absolute time. An 11-bit time in units of 16 ms follows, with a result of
// zero replaced by 1. In the second word 3 takes the top three bits and 0x2064 keeps its low 13,
// which gives 0x6064.
TEST_F(RtpExtenderTest, FastRampWordsAndTimeNeverZero)
{
    rtp_extender *fr;
    ASSERT_EQ(fast_ramp_extender_create(pool(), &fr), PJ_SUCCESS);
    fast_ramp_extender_set_enabled(fr, 1, 1);
    fast_ramp_extender_set_state(fr, 2, 5); /* B keeps its low 2 bits */
    fast_ramp_extender_set_stop_notification(fr, 3, 0x2064);
    pj_timestamp base;
    base.u64 = 500;
    fast_ramp_extender_set_timing(fr, 0, 0, &base);
    struct
    {
        const char *name;
        pj_uint64_t now;
        pj_bool_t absolute;
        pj_int32_t offset;
        Bytes want;
    } cases[] = {
        /* (1000 + 8) >> 4 = 63 */
        {"relative", 1500, 0, 0, {'F', 'R', 0, 1, 0x90, 0x3F, 0x60, 0x64}},
        {"relative zero sent as 1", 500, 0, 0, {'F', 'R', 0, 1, 0x90, 0x01, 0x60, 0x64}},
        {"offset added", 500, 0, 160, {'F', 'R', 0, 1, 0x90, 0x0A, 0x60, 0x64}},
        /* 0x7FF wraps: 32,760 ms + 8 = 2048 * 16 */
        {"absolute wraps to 1", 32760, 1, 0, {'F', 'R', 0, 1, 0x98, 0x01, 0x60, 0x64}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_now_ms = c.now;
        // A null time base keeps the one set before the loop. That is why the relative case at
        // 1500 measures 1000 ms from 500.
        fast_ramp_extender_set_timing(fr, c.absolute, c.offset, nullptr);
        EXPECT_EQ(send(fr), c.want);
    }
    /* The two-byte form as an element has no room for the second word. */
    fast_ramp_extender_set_enabled(fr, 1, 0);
    g_now_ms = 1500;
    fast_ramp_extender_set_timing(fr, 0, 0, nullptr);
    // An element starts with one byte, the id in its high four bits and the value size less one in
    // its low four. 0x91 is therefore id 9 with two value bytes, and one zero completes the word.
    EXPECT_EQ(send(multi(RTP_EXT_SIG_RFC, {fr})),
              (Bytes{0xBE, 0xDE, 0, 1, 0x91, 0x90, 0x3F, 0}));
}

// The hint is the distance from the current sequence number to the last one sent at least 20 ms
// earlier, so it counts the packets of that window.
TEST_F(RtpExtenderTest, CongestionHintLooksTwentyMillisecondsBack)
{
    rtp_extender *cn;
    ASSERT_EQ(congestion_extender_create(pool(), &cn), PJ_SUCCESS);
    pj_uint16_t seq = 1000;
    Bytes got;
    for (int i = 0; i < 30; ++i) {
        ++g_now_ms;
        got = send(cn, seq++);
    }
    // The last packet is 1029 at 30 ms, and 20 ms earlier, at 10 ms, 1009 was sent: 1029 - 1009 =
    // 20.
    EXPECT_EQ(got[4], 20) << "one packet a millisecond";
    /* Two packets in the same millisecond count both. */
    got = send(cn, seq++);
    EXPECT_EQ(got[4], 21);
    g_now_ms += 21;
    // The clock is now at 51 ms. The last packet sent by 31 ms was 1030, so 1031 is one ahead of
    // it.
    got = send(cn, seq++);
    EXPECT_EQ(got[4], 1) << "after 21 ms of silence";
    ++g_now_ms;
    // Sequence 5 lies behind 1030, so there is no forward distance to report and the byte takes
    // its top value, 255.
    got = send(cn, 5);
    EXPECT_EQ(got[4], 255) << "sequence behind the history";
}

TEST_F(RtpExtenderTest, MediaFrameInfoSkipsAMarkedZeroOnce)
{
    rtp_extender *vo;
    ASSERT_EQ(media_frame_info_extender(pool(), &vo), PJ_SUCCESS);
    pj_status_t st;
    media_frame_info_extender_set_info(vo, 0x80);
    // 0x80 is a mark on top of the value 0. The first build is refused and uses the mark up, so
    // the following builds send a plain zero.
    EXPECT_TRUE(build(vo, 100, &st).empty());
    EXPECT_EQ(st, PJ_EIGNORED);
    EXPECT_EQ(build(vo), (Bytes{'V', 'O', 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(build(vo), (Bytes{'V', 'O', 0, 1, 0, 0, 0, 0}));
    media_frame_info_extender_set_info(vo, 0x81);
    // With a nonzero value the mark skips nothing: the very first build goes out, carrying 1
    // without the 0x80 bit.
    EXPECT_EQ(build(vo), (Bytes{'V', 'O', 0, 1, 1, 0, 0, 0}));
    /* Setters of another kind leave it alone. */
    crc_extender_set_crc(vo, 0xFFFF);
    EXPECT_EQ(build(vo), (Bytes{'V', 'O', 0, 1, 1, 0, 0, 0}));
}

// With a lifetime of 100 and an update at 1000, the moment 1100 still belongs to the subscription
// and 1101 does not. Expiry is remembered, so turning the clock back does not revive it. Another
// update does, and it also raises the counter in the value.
TEST_F(RtpExtenderTest, SubscriptionEndsOneLifetimeAfterItsUpdate)
{
    rtp_extender *ss;
    ASSERT_EQ(stream_subscription_extender_create(pool(), 100, &ss), PJ_SUCCESS);
    rtp_ext_subscription s = {{7, 8, 9, 10}, 9, 0};
    g_now_ms = 1000;
    ASSERT_EQ(stream_subscription_extender_update(ss, &s), PJ_SUCCESS);
    g_now_ms = 1100;
    Bytes got = build(ss);
    // Four SSRCs take 3 + 16 = 19 bytes, padded to 20, after the four bytes of tag and count. The
    // 9 requested entries are cut to the 4 that the structure holds.
    ASSERT_EQ(got.size(), 4u + 20u);
    EXPECT_EQ(got[4], 0x04) << "unsubscribe, count cut to 4";
    EXPECT_EQ(got[6], 1);
    EXPECT_TRUE(log_.contains("with 4 SSRCs to be unsubscribed"));
    g_now_ms = 1101;
    EXPECT_TRUE(build(ss).empty());
    g_now_ms = 1000;
    EXPECT_TRUE(build(ss).empty()) << "stays off until the next update";
    ASSERT_EQ(stream_subscription_extender_update(ss, &s), PJ_SUCCESS);
    got = build(ss);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[6], 2) << "update counter";
}

TEST_F(RtpExtenderTest, LtrIndexPairs)
{
    rtp_extender *li, *vo;
    ASSERT_EQ(ltr_index_extender_create(pool(), &li), PJ_SUCCESS);
    ASSERT_EQ(media_frame_info_extender(pool(), &vo), PJ_SUCCESS);
    pj_uint8_t b = 1;
    pj_uint16_t v = 1;
    // An empty slot answers 0 and clears the output byte, which is why b starts at 1.
    EXPECT_EQ(ltr_index_extender_get_pair(li, &b, &v, 0), 0);
    EXPECT_EQ(b, 0);
    ltr_index_extender_set_pair(li, 0x33, 0x5678, 0);
    EXPECT_EQ(ltr_index_extender_get_pair(li, &b, &v, 0), 1);
    EXPECT_EQ(v, 0x5678);
    EXPECT_EQ(ltr_index_extender_get_pair(li, &b, &v, 1), 0);
    ltr_index_extender_clear_pair(li, 0);
    EXPECT_EQ(ltr_index_extender_get_pair(li, &b, &v, 0), 0);
    // A VO extender has no pairs: the setter ignores it and the getter reports an empty slot, so
    // passing the wrong kind does no harm to its state.
    ltr_index_extender_set_pair(vo, 1, 1, 1);
    EXPECT_EQ(ltr_index_extender_get_pair(vo, &b, &v, 1), 0);
    /* Multi-field form with nothing enabled is the flags byte alone. */
    ltr_index_extender_set_multi_format(li, 1);
    // The simple form is refused when no index is enabled, but this form still has its flags byte
    // to send.
    EXPECT_EQ(build(li), (Bytes{'L', 'I', 0, 1, 0, 0, 0, 0}));
}

// Each element is one byte of id and size less one, then the value, with padding only at the end
// of the whole header. For sizes 4, 2 and 1 that makes 5 + 3 + 2 = 10 bytes, padded to 12, so the
// word count is 3. The same children serve in several headers here.
TEST_F(RtpExtenderTest, MultipleHeaderLayouts)
{
    pj_pool_t *p = pool();
    rtp_extender *to, *ib, *vo, *cr, *tsn;
    ASSERT_EQ(transmission_offset_extender_create(p, 8000, 0, nullptr, &to), PJ_SUCCESS);
    ASSERT_EQ(initial_bandwidth_extender_create(p, 800000, 16000, 1, &ib), PJ_SUCCESS);
    ASSERT_EQ(media_frame_info_extender(p, &vo), PJ_SUCCESS);
    media_frame_info_extender_set_info(vo, 5);
    ASSERT_EQ(crc_extender_create(p, &cr), PJ_SUCCESS);
    ASSERT_EQ(transport_seq_num_extender(p, &tsn), PJ_SUCCESS);
    // The first entry replaces id 13 and the second id 2. In rfc_mode the element bytes thus
    // become 0x31 and 0x53, in place of 0xD1 and 0x23.
    const pj_uint32_t map[2] = {3, 5};
    struct
    {
        const char *name;
        rtp_extender *hdr;
        Bytes want;
    } cases[] = {
        {"sizes 4, 2, 1 padded to 12", multi(RTP_EXT_SIG_RFC, {to, ib, vo}),
         {0xBE, 0xDE, 0, 3, 0x23, 0, 0, 0, 0, 0x51, 100, 2, 0x30, 5, 0, 0}},
        {"reversed signature", multi(RTP_EXT_SIG_REVERSED, {vo}), {0xDE, 0xBE, 0, 1, 0x30, 5, 0, 0}},
        {"refused child left out", multi(RTP_EXT_SIG_ZERO_RATE, {to, cr, vo}),
         {'k', 'o', 0, 2, 0x23, 0, 0, 0, 0, 0x30, 5, 0}},
        {"rfc_mode maps ids 13 and 2", multi(RTP_EXT_SIG_RFC, {tsn, to}, PJ_TRUE, map),
         {0xBE, 0xDE, 0, 2, 0x31, 0, 0, 0x53, 0, 0, 0, 0}},
        {"map unused without rfc_mode", multi(RTP_EXT_SIG_RFC, {tsn}, PJ_FALSE, map),
         {0xBE, 0xDE, 0, 1, 0xD1, 0, 0, 0}},
        {"empty zero-rate header", multi(RTP_EXT_SIG_ZERO_RATE, {}), {'k', 'o', 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.hdr), c.want);
    }

    rtp_extender *zr = multi(RTP_EXT_SIG_ZERO_RATE, {});
    // A zero-rate header may be empty unless this is turned off, as the last layout case shows.
    // The RFC signature does not accept the setting at all.
    ASSERT_EQ(multiple_ext_header_set_allow_empty(zr, 0), PJ_SUCCESS);
    rtp_extender *rfc = multi(RTP_EXT_SIG_RFC, {});
    EXPECT_EQ(multiple_ext_header_set_allow_empty(rfc, 1), PJ_EINVAL);
    pj_status_t st;
    EXPECT_TRUE(build(zr, 100, &st).empty());
    EXPECT_EQ(st, PJ_EINVAL);
    EXPECT_TRUE(build(rfc, 100, &st).empty());
    EXPECT_EQ(st, PJ_EINVAL);
    /* Only the refused child: nothing to send either. */
    rtp_extender *only_cr = multi(RTP_EXT_SIG_RFC, {cr});
    // An RFC header without children is refused, while one whose sole child declines still comes
    // out, as four bytes with a word count of zero.
    EXPECT_EQ(build(only_cr), (Bytes{0xBE, 0xDE, 0, 0}));
}

TEST_F(RtpExtenderTest, MultipleHeaderLimits)
{
    pj_pool_t *p = pool();
    rtp_extender *m = multi(RTP_EXT_SIG_RFC, {});
    // Fourteen children is the limit. At two bytes each they fill 28 bytes, or 7 words, and with
    // the first four bytes the extension is 32 long. The last element therefore starts at 4 + 13 *
    // 2 and holds the value 13.
    for (int i = 0; i < 14; ++i) {
        rtp_extender *vo;
        ASSERT_EQ(media_frame_info_extender(p, &vo), PJ_SUCCESS);
        media_frame_info_extender_set_info(vo, (pj_uint8_t)i);
        ASSERT_EQ(multiple_ext_header_add(m, vo), PJ_SUCCESS);
    }
    Bytes got = build(m);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got[3], 7);
    EXPECT_EQ(got[4 + 26], 0x30);
    EXPECT_EQ(got[4 + 27], 13);
    rtp_extender *extra;
    ASSERT_EQ(media_frame_info_extender(p, &extra), PJ_SUCCESS);
    EXPECT_EQ(multiple_ext_header_add(m, extra), PJ_ETOOMANY);

    rtp_extender *big = multi(RTP_EXT_SIG_RFC, {});
    // The space limit is separate from the limit on children: seven TO elements of 5 bytes need
    // 35, more than the 32 allowed, although each was accepted when added.
    for (int i = 0; i < 7; ++i) {
        rtp_extender *to;
        ASSERT_EQ(transmission_offset_extender_create(p, 8000, 0, nullptr, &to), PJ_SUCCESS);
        ASSERT_EQ(multiple_ext_header_add(big, to), PJ_SUCCESS);
    }
    pj_status_t st;
    EXPECT_TRUE(build(big, 100, &st).empty()) << "35 bytes of elements";
    EXPECT_EQ(st, PJ_EINVAL);
    EXPECT_TRUE(log_.contains("cannot reserve space for multiple header 35 > 32"));

    /* An SS of four SSRCs (19 bytes) cannot be a one-byte element. */
    rtp_extender *ss, *vo;
    ASSERT_EQ(stream_subscription_extender_create(p, 1000, &ss), PJ_SUCCESS);
    rtp_ext_subscription s = {{1, 2, 3, 4}, 4, 1};
    ASSERT_EQ(stream_subscription_extender_update(ss, &s), PJ_SUCCESS);
    ASSERT_EQ(media_frame_info_extender(p, &vo), PJ_SUCCESS);
    media_frame_info_extender_set_info(vo, 9);
    // Four bits of size less one reach 16 bytes at most, so the SS child is left out and VO
    // becomes the first element.
    EXPECT_EQ(build(multi(RTP_EXT_SIG_RFC, {ss, vo})), (Bytes{0xBE, 0xDE, 0, 1, 0x30, 9, 0, 0}));

    // A combined header cannot be the child of another, and only a combined header takes children.
    EXPECT_EQ(multiple_ext_header_add(m, big), PJ_EINVAL);
    EXPECT_EQ(multiple_ext_header_add(vo, extra), PJ_EINVAL);
    EXPECT_EQ(multiple_ext_header_add(m, nullptr), PJ_EINVAL);
    rtp_extender *bad = nullptr;
    EXPECT_EQ(multiple_ext_header_create(p, 0x1234, 0, nullptr, &bad), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("EXT_HDR: invalid mult_hdr_sig 1234"));
    EXPECT_EQ(multiple_ext_header_change_sig(m, 0x1234), PJ_EINVAL);
    EXPECT_EQ(multiple_ext_header_change_sig(vo, RTP_EXT_SIG_RFC), PJ_EINVAL);
    // The signature can change while children are attached, and the tag reported for the header
    // follows it.
    ASSERT_EQ(multiple_ext_header_change_sig(m, RTP_EXT_SIG_ZERO_RATE), PJ_SUCCESS);
    pj_uint16_t tag;
    pj_uint8_t id;
    ASSERT_EQ(rtp_extender_get_tag(m, &tag, &id), PJ_SUCCESS);
    EXPECT_EQ(tag, RTP_EXT_SIG_ZERO_RATE);
    EXPECT_EQ(id, 15);
}

TEST_F(RtpExtenderTest, TransmissionStampThroughMultipleHeader)
{
    pj_pool_t *p = pool();
    rtp_extender *to, *tsn, *ls, *vo;
    ASSERT_EQ(transmission_offset_extender_create(p, 1000, 0, nullptr, &to), PJ_SUCCESS);
    ASSERT_EQ(transport_seq_num_extender(p, &tsn), PJ_SUCCESS);
    ASSERT_EQ(loss_info_extender_create(p, &ls), PJ_SUCCESS);
    ASSERT_EQ(media_frame_info_extender(p, &vo), PJ_SUCCESS);
    media_frame_info_extender_set_info(vo, 4);
    transport_seq_num_extender_set_seq(tsn, 0xABCD);
    loss_info_extender_set_values(ls, 9, 0x1F);
    const pj_uint32_t map[2] = {12, 1};
    rtp_extender *m = multi(RTP_EXT_SIG_RFC, {tsn, to, ls, vo}, PJ_TRUE, map);
    g_now_ms = 50;
    // The clock runs at 1000 units a second here, so TO is 50 - 20 = 30. LS sends its second value
    // first, cut from 0x1F to its low four bits. The elements take 3 + 5 + 3 + 2 = 13 bytes,
    // padded to 16, hence 4 words.
    EXPECT_EQ(send(m, 1, 20), (Bytes{0xBE, 0xDE, 0, 4, 0xC1, 0xAB, 0xCD, 0x13, 0, 0, 0, 30,
                                     0xB1, 0x0F, 9, 0x30, 0x04, 0, 0, 0}));

    /* The stamp refuses packets that are not this extender's. */
    Bytes ext = build(m);
    Bytes pkt = packet(ext, 1, 0);
    // Each damaged copy differs from the good packet in one respect, so a refusal can be put down
    // to that alone: here the X bit, next the signature.
    Bytes no_x = pkt;
    no_x[0] = 0x80;
    EXPECT_EQ(pjmedia_rtp_ext_update_sent(m, no_x.data(), no_x.size()), PJ_EINVAL);
    Bytes other = pkt;
    other[12] = 'k';
    other[13] = 'o';
    EXPECT_EQ(pjmedia_rtp_ext_update_sent(m, other.data(), other.size()), PJ_EINVAL);
    // The length given ends after 8 bytes of elements, while the word count announces 16. The
    // update has to check this before it writes, or it would stamp beyond the packet.
    EXPECT_EQ(pjmedia_rtp_ext_update_sent(m, pkt.data(), 12 + 4 + 8), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_ext_update_sent(nullptr, pkt.data(), pkt.size()), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtp_ext_update_sent(vo, pkt.data(), pkt.size()), PJ_EINVAL);
}

/* Each reading moves the clock on by a millisecond. */
int g_readings = 0;

// Since time moves with every call, a second reading for the same packet would show up both in the
// count and in the stamped values.
pj_status_t moving_clock(pj_timestamp *now, pj_timestamp *freq, void *)
{
    ++g_readings;
    now->u64 = g_now_ms++;
    freq->u64 = 1000;
    return PJ_SUCCESS;
}

/* The clock-driven children of one header describe the same moment of
 * sending: one reading for the packet, not one per child. */
TEST_F(RtpExtenderTest, OneClockReadingStampsTheWholePacket)
{
    pj_pool_t *p = pool();
    pj_timestamp base;
    base.u64 = 0;
    rtp_extender *so, *cn, *to;
    ASSERT_EQ(short_offset_extender_create(p, 8000, 0, &base, 0, &so), PJ_SUCCESS);
    ASSERT_EQ(congestion_extender_create(p, &cn), PJ_SUCCESS);
    ASSERT_EQ(transmission_offset_extender_create(p, 8000, 0, &base, &to), PJ_SUCCESS);
    rtp_extender *m = multi(RTP_EXT_SIG_REVERSED, {so, cn, to});
    Bytes ext = build(m);
    ASSERT_EQ(ext.size(), 16u);
    // The moving clock goes in after the build and the count is reset, so the number below covers
    // the stamping alone.
    rtp_extender_set_clock(moving_clock, nullptr);
    g_readings = 0;
    g_now_ms = 40; /* 320 clock units after the base */
    Bytes pkt = packet(ext, 7, 0);
    ASSERT_EQ(pjmedia_rtp_ext_update_sent(m, pkt.data(), pkt.size()), PJ_SUCCESS);
    EXPECT_EQ(g_readings, 1);
    /* Both offsets from the same reading: 40 ms, 320 clock units. */
    EXPECT_EQ(Bytes(pkt.begin() + 16, pkt.begin() + 19), (Bytes{0x61, 0, 40}));
    // 320 units are 0x0140. A second reading would give 41 ms, which is 328 units or 0x0148. The
    // CN element lies between the two ranges compared.
    EXPECT_EQ(Bytes(pkt.begin() + 21, pkt.begin() + 26), (Bytes{0x23, 0, 0, 0x01, 0x40}));

    /* Alone, each still reads the clock for itself. */
    Bytes one = build(so);
    Bytes single = packet(one, 7, 0);
    g_readings = 0;
    ASSERT_EQ(pjmedia_rtp_ext_update_sent(so, single.data(), single.size()), PJ_SUCCESS);
    EXPECT_EQ(g_readings, 1);
}

/* A kind defined outside this module, beside known ones: its id, size,
 * value and stamp are asked through its own table on every packet. */
int g_foreign_id = 12;

// The id comes from a global so that the test can change the answer between two packets.
pj_status_t foreign_tag(rtp_extender *, pj_uint16_t *tag, pj_uint8_t *id)
{
    *tag = RTP_EXT_TAG('X', 'X');
    *id = (pj_uint8_t)g_foreign_id;
    return PJ_SUCCESS;
}
pj_status_t foreign_size(rtp_extender *, pj_size_t *size)
{
    *size = 1;
    return PJ_SUCCESS;
}
pj_status_t foreign_write(rtp_extender *, const pj_uint8_t *, pj_uint8_t *v, pj_size_t)
{
    v[0] = 0x5A;
    return PJ_SUCCESS;
}
pj_status_t foreign_update(rtp_extender *, const pj_uint8_t *, pj_uint8_t *v, pj_size_t,
                           pj_size_t)
{
    // Inverting instead of storing shows that the stamp ran exactly once: 0x5A becomes 0xA5, and a
    // second run would turn it back.
    v[0] ^= 0xFF;
    return PJ_SUCCESS;
}

TEST_F(RtpExtenderTest, ForeignChildAskedEachPacket)
{
    static const rtp_extender_op ops = {foreign_tag, foreign_size, foreign_write,
                                        foreign_update};
    // This extender lives on the stack and not in the pool. The header calls it on each packet, so
    // it has to outlive the last send.
    rtp_extender foreign = {&ops};
    rtp_extender *tsn, *ls;
    ASSERT_EQ(transport_seq_num_extender(pool(), &tsn), PJ_SUCCESS);
    ASSERT_EQ(loss_info_extender_create(pool(), &ls), PJ_SUCCESS);
    transport_seq_num_extender_set_seq(tsn, 0x0102);
    loss_info_extender_set_values(ls, 9, 3);
    rtp_extender *m = multi(RTP_EXT_SIG_REVERSED, {&foreign, tsn, ls});
    g_foreign_id = 12;
    EXPECT_EQ(send(m), (Bytes{0xDE, 0xBE, 0, 2, 0xC0, 0xA5, 0xD1, 1, 2, 0xB1, 3, 9}));
    /* The kind now answers another id: the header follows it. */
    g_foreign_id = 5;
    // Only the id nibble changes, from 0xC0 to 0x50. An id remembered when the child was added
    // would still give 0xC0.
    EXPECT_EQ(send(m), (Bytes{0xDE, 0xBE, 0, 2, 0x50, 0xA5, 0xD1, 1, 2, 0xB1, 3, 9}));
}

/* What one side sends, the other decodes: the whole path in both forms. */
TEST_F(RtpExtenderTest, SentHeaderDecodesToTheSameValues)
{
    pj_pool_t *p = pool();
    rtp_extender *to, *cn, *ib, *vo, *ls, *cr, *ss;
    ASSERT_EQ(transmission_offset_extender_create(p, 8000, 0, nullptr, &to), PJ_SUCCESS);
    ASSERT_EQ(congestion_extender_create(p, &cn), PJ_SUCCESS);
    ASSERT_EQ(initial_bandwidth_extender_create(p, 240000, 80000, 1, &ib), PJ_SUCCESS);
    ASSERT_EQ(media_frame_info_extender(p, &vo), PJ_SUCCESS);
    ASSERT_EQ(loss_info_extender_create(p, &ls), PJ_SUCCESS);
    ASSERT_EQ(crc_extender_create(p, &cr), PJ_SUCCESS);
    ASSERT_EQ(stream_subscription_extender_create(p, 1000, &ss), PJ_SUCCESS);
    media_frame_info_extender_set_info(vo, 0x12);
    loss_info_extender_set_values(ls, 40, 3);
    crc_extender_set_enabled(cr, 1);
    crc_extender_set_crc(cr, 0x4242);
    rtp_ext_subscription s = {{0x11111111, 0, 0, 0}, 1, 1};
    ASSERT_EQ(stream_subscription_extender_update(ss, &s), PJ_SUCCESS);
    // The elements take 5 + 2 + 3 + 2 + 3 + 3 + 8 = 26 bytes, padded to 28, which stays below the
    // limit of 32.
    rtp_extender *m = multi(RTP_EXT_SIG_ZERO_RATE, {to, cn, ib, vo, ls, cr, ss});
    g_now_ms = 10; /* 80 clock units */
    Bytes ext = build(m);
    Bytes pkt = packet(ext, 300, 50);
    ASSERT_EQ(pjmedia_rtp_ext_update_sent(m, pkt.data(), pkt.size()), PJ_SUCCESS);
    // The same packet goes through both parsers, which must agree. The raw one takes the whole
    // packet, while the cursor one starts at byte 12, behind the fixed header, and gets that
    // header separately.
    for (int cursor = 0; cursor < 2; ++cursor) {
        SCOPED_TRACE(cursor ? "cursor" : "raw");
        pjmedia_rtp_ext_info i;
        // Cleared so that a field the parser leaves alone reads zero. For cn_seq that equals the
        // expected value, so the check of present is what proves that the element was read.
        std::memset(&i, 0, sizeof(i));
        if (cursor) {
            ko_bytebuf b;
            ko_bytebuf_init(&b, pkt.data() + 12, pkt.size() - 12);
            ASSERT_EQ(pjmedia_rtp_ext_parse_header_s(&b, pkt.data(), &i), PJ_SUCCESS);
        } else {
            ASSERT_EQ(pjmedia_rtp_ext_parse_header(pkt.data(), pkt.size(), &i), PJ_SUCCESS);
        }
        // The parsed length includes the four bytes of signature and word count.
        EXPECT_EQ(i.ext_len, ext.size());
        // Compared for equality, so a kind reported without having been sent fails just like one
        // that is lost.
        EXPECT_EQ(i.present, 0x0001u | 0x0002 | 0x0008 | 0x0800 | 0x0004 | 0x4000 | 0x0080 |
                                 0x2000);
        // 10 ms are 80 units, less the timestamp 50. The IB values come back in units of 8000:
        // 240000 as 30 and 80000 as 10.
        EXPECT_EQ(i.tx_offset, 30u);
        EXPECT_EQ(i.cn_seq, 0) << "first packet: nothing 20 ms back";
        EXPECT_EQ(i.ib_first, 30);
        EXPECT_EQ(i.ib_second, 10);
        EXPECT_EQ(i.frame_info, 0x12);
        EXPECT_EQ(i.ls_first, 40);
        EXPECT_EQ(i.ls_second, 3);
        EXPECT_EQ(i.crc, 0x4242);
        EXPECT_EQ(i.ss_count, 1);
        EXPECT_EQ(i.ss_ssrc[0], 0x11111111u);
    }
}

} // namespace
