/*
 * Checks how a set of call capabilities is built, queried, written for a peer and read back. An id
 * holds a version from bit 16 up and a bit index in its low byte. On the wire one byte gives the
 * top version, followed by a length and a mask for each version in descending order, so a lower
 * block is known only by its position. Tables of cases drive the parameterized tests, while small
 * helpers own the sets and call the writers with buffers of known size. Expected bytes are spelled
 * out, so writing and reading are each held to a fixed form.
 */
#include "ko_test.h"

#include <pjmedia/signaling/ko_capability_def.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <pj/errno.h>

#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;
using Bytes = std::vector<pj_uint8_t>;

/* Owns a set for the length of a test. */
struct Caps
{
    // Its address is handed to the create and parse calls, which fill it in. While it is null the
    // destructor does nothing.
    pjmedia_voip_capabilities *p = nullptr;
    Caps() = default;
    // A copy would hold the same pointer and destroy the set twice.
    Caps(const Caps &) = delete;
    Caps &operator=(const Caps &) = delete;
    ~Caps()
    {
        if (p)
            pjmedia_voip_capabilities_destroy(p);
    }
};

/* The engine's own set, in the order it advertises it. */
void make_local(Caps &c, bool av_switch)
{
    // A null mask of length 0 starts an empty version-1 set. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &c.p), PJ_SUCCESS);
    const pj_uint32_t ids[] = {
        VOIP_CAPABILITY_AUDIO_FRAME_MS,     VOIP_CAPABILITY_AUDIO_OOB_FEC,
        VOIP_CAPABILITY_RELAY_ELECTION,     VOIP_CAPABILITY_SWB,
        VOIP_CAPABILITY_USE_RELAY_PRIORITY, VOIP_CAPABILITY_ZERO_RATE_SIG,
        VOIP_CAPABILITY_SSRC_DEMUX,         VOIP_CAPABILITY_AUDIO_EXT_FEC,
        VOIP_CAPABILITY_ADVERTISED_17,      VOIP_CAPABILITY_ENABLE_VORN_SFU,
        VOIP_CAPABILITY_LTRP_SETTING_1,     VOIP_CAPABILITY_ONE_WAY_VID_CODEC,
        VOIP_CAPABILITY_AUDIO_PIGGYBACK,    VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH,
    };
    for (pj_uint32_t id : ids)
        ASSERT_EQ(pjmedia_voip_capabilities_add(c.p, id), PJ_SUCCESS);
    // The extra id has index 11, which turns the second mask byte from 0x03 (bits 8 and 9) into
    // 0x0B (bits 8, 9 and 11).
    if (av_switch) {
        ASSERT_EQ(pjmedia_voip_capabilities_add(c.p, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED),
                  PJ_SUCCESS);
    }
    for (pj_uint32_t id : {VOIP_CAPABILITY_VIDEO_ROTATION, VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION,
                           VOIP_CAPABILITY_ADVERTISED_22})
        ASSERT_EQ(pjmedia_voip_capabilities_add(c.p, id), PJ_SUCCESS);
}

/* Serialises into a buffer of capacity cap plus guard bytes; checks the
 * guard and gives the written bytes (empty on failure, with *status). */
Bytes serialize(const pjmedia_voip_capabilities *caps, int version, pj_size_t cap, bool all,
                int *status)
{
    // The eight bytes past cap are the guard. The call is told only about cap, so a change there
    // is an overrun.
    Bytes buf(cap + 8, 0xee);
    // Goes in as the capacity and comes back as the number of bytes written, or 0 on failure.
    pj_size_t len = cap;
    *status = ko_call_serialize_capabilities(caps, version, buf.data(), &len, all);
    for (pj_size_t i = cap; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xee) << "written past the capacity at " << i;
    if (*status != 0) {
        EXPECT_EQ(len, 0u);
        return {};
    }
    return Bytes(buf.begin(), buf.begin() + (long)len);
}

// Failure gives an empty vector. A set with no bits makes get_bytes fail too, so an empty result
// means either "refused" or "nothing set".
Bytes mask_for(const pjmedia_voip_capabilities *caps, int peer_version)
{
    // Room for a whole mask, so a short buffer cannot be what makes the call fail.
    Bytes out(PJMEDIA_VOIP_CAPABILITIES_MASK_LEN);
    pj_size_t len = out.size();
    if (pjmedia_voip_capabilities_get_bytes(caps, peer_version, out.data(), &len) != PJ_SUCCESS)
        return {};
    // get_bytes lowers len to just past the last non-zero byte of the mask.
    out.resize(len);
    return out;
}

// Adds nothing of its own; it gives these tests a suite name and the log_ they search for
// messages.
class KoVoipCapabilitiesTest : public EngineTest
{
};

/* --- golden wire forms ------------------------------------------------------- */

struct GoldenCase
{
    const char *name;
    bool av_switch;
    pj_size_t cap;
    // True writes a block for the requested version and each one below it; false writes the
    // requested version alone. For version 1 the two give the same bytes.
    bool all;
    // In F7 03 DE 03 the third byte, 0xDE, is 1101 1110: bits 1 to 4, 6 and 7 of byte 2, which are
    // indexes 17 to 20, 22 and 23.
    Bytes wire;
};

/* The local set: indexes 0,1,2,4,5,6,7 | 8,9 | 17,18,19,20,22,23 | 24,25
 * (and 11 with audio/video switching). */
const GoldenCase kLocalGolden[] = {
    {"offer_all_versions", false, 64, true, {0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03}},
    {"reply_one_version", false, 63, false, {0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03}},
    {"with_av_switch", true, 63, false, {0x01, 0x04, 0xF7, 0x0B, 0xDE, 0x03}},
    {"smallest_capacity", false, 7, false, {0x01, 0x04, 0xF7, 0x03, 0xDE, 0x03}},
};

// The base is already a gtest fixture, so only the parameter interface is added, which supplies
// GetParam.
class KoVoipCapabilitiesGolden : public KoVoipCapabilitiesTest,
                                 public ::testing::WithParamInterface<GoldenCase>
{
};

TEST_P(KoVoipCapabilitiesGolden, LocalSetWritesExactBytesAndParsesBack)
{
    const GoldenCase &c = GetParam();
    Caps local;
    make_local(local, c.av_switch);
    // A value that no expected result uses, so a status left unset would show.
    int s = -2;
    EXPECT_EQ(serialize(local.p, 1, c.cap, c.all, &s), c.wire);
    EXPECT_EQ(s, 0);

    Caps back;
    // Parses the expected bytes, not the ones just written, so a writer fault cannot hide a reader
    // fault.
    EXPECT_EQ(ko_call_parse_capabilities(1, c.wire.data(), c.wire.size(), &back.p), 0);
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(back.p), 1);
    // Goes through every index a low byte can hold, so a bit that appears from nowhere is caught
    // as well as one that is lost.
    for (int index = 0; index < 256; ++index) {
        pj_uint32_t id = 0x10000u + (pj_uint32_t)index;
        EXPECT_EQ(pjmedia_voip_capabilities_has(back.p, id),
                  pjmedia_voip_capabilities_has(local.p, id))
            << index;
    }
}

// gtest appends the returned name to the test's name, so names in a table must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wire, KoVoipCapabilitiesGolden, ::testing::ValuesIn(kLocalGolden),
                         [](const auto &i) { return std::string(i.param.name); });

/* A version-2 set: 0x10000 (bit 0) under version 1; 0x20001 (bit 1) and
 * 0x20009 (bit 9) under version 2. A version-1 peer sees both version-2 bits
 * cleared, but the mask keeps its length (the last non-zero byte is found
 * before clearing). */
TEST_F(KoVoipCapabilitiesTest, LowerVersionPeerSeesMaskWithoutHigherVersionBits)
{
    Caps caps;
    ASSERT_EQ(pjmedia_voip_capabilities_create(2, nullptr, 0, &caps.p), PJ_SUCCESS);
    for (pj_uint32_t id : {0x10000u, 0x20001u, 0x20009u})
        ASSERT_EQ(pjmedia_voip_capabilities_add(caps.p, id), PJ_SUCCESS);

    // Bits 0 and 1 give 0x03 in the first byte; bit 9 is bit 1 of the second, giving 0x02.
    EXPECT_EQ(mask_for(caps.p, 2), (Bytes{0x03, 0x02}));
    EXPECT_EQ(mask_for(caps.p, 1), (Bytes{0x01, 0x00}));
    // A peer version above the set's own is refused, not lowered to 2.
    EXPECT_EQ(mask_for(caps.p, 3), Bytes{});

    int s = -2;
    // One version byte, 02, then length 02 with mask 03 02 for version 2, then length 02 with mask
    // 01 00 for version 1. The second block has no version byte.
    EXPECT_EQ(serialize(caps.p, 2, 64, true, &s),
              (Bytes{0x02, 0x02, 0x03, 0x02, 0x02, 0x01, 0x00}));
    // With a single block the leading byte is the version asked for, so this starts with 01
    // although the set is version 2.
    EXPECT_EQ(serialize(caps.p, 1, 63, false, &s), (Bytes{0x01, 0x02, 0x01, 0x00}));
    EXPECT_EQ(serialize(caps.p, 2, 63, false, &s), (Bytes{0x02, 0x02, 0x03, 0x02}));

    /* Each receiver takes the highest version it knows. */
    const Bytes wire = {0x02, 0x02, 0x03, 0x02, 0x02, 0x01, 0x00};
    Caps v1, v2;
    // The reader starts at version 2, steps over length 02 and its two bytes, and takes the mask
    // 01 00 for version 1.
    ASSERT_EQ(ko_call_parse_capabilities(1, wire.data(), wire.size(), &v1.p), 0);
    // A local version above the wire's is brought down to the wire's, so 5 yields a version-2 set.
    ASSERT_EQ(ko_call_parse_capabilities(5, wire.data(), wire.size(), &v2.p), 0);
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(v1.p), 1);
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(v2.p), 2);
    EXPECT_TRUE(pjmedia_voip_capabilities_has(v1.p, 0x10000));
    // Bit 1 belongs to version 2 and was already cleared in the version-1 block.
    EXPECT_FALSE(pjmedia_voip_capabilities_has(v1.p, 0x10001));
    EXPECT_TRUE(pjmedia_voip_capabilities_has(v2.p, 0x20009));
    // Bit 9 is set, but version 3 is above the set's version, and that is enough for a false
    // answer.
    EXPECT_FALSE(pjmedia_voip_capabilities_has(v2.p, 0x30009));
}

/* --- set operations ---------------------------------------------------------- */

TEST_F(KoVoipCapabilitiesTest, AddRefusesVersionZeroAndVersionsAboveTheSet)
{
    Caps caps;
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &caps.p), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_voip_capabilities_add(caps.p, 0x00005), -1);
    EXPECT_TRUE(log_.contains("Capability version 0 is too big, max allowed 1"));
    // The limit is the version the set was created with, so the same id would be accepted by a
    // version-2 set.
    EXPECT_EQ(pjmedia_voip_capabilities_add(caps.p, 0x20005), -1);
    EXPECT_TRUE(log_.contains("Capability version 2 is too big, max allowed 1"));
    EXPECT_EQ(mask_for(caps.p, 1), Bytes{});     /* nothing was set */
    // A missing set gives PJ_EINVAL, while a refused version gives -1.
    EXPECT_EQ(pjmedia_voip_capabilities_add(nullptr, 0x10005), PJ_EINVAL);
}

TEST_F(KoVoipCapabilitiesTest, BitsEightToFifteenOfAnIdAreIgnored)
{
    Caps caps;
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &caps.p), PJ_SUCCESS);
    // Splits into version 1, an ignored middle byte 0xAB and index 5, so it sets the same bit as
    // 0x10005: bit 5 of byte 0, or 0x20.
    ASSERT_EQ(pjmedia_voip_capabilities_add(caps.p, 0x1AB05), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_voip_capabilities_has(caps.p, 0x10005));
    EXPECT_TRUE(pjmedia_voip_capabilities_has(caps.p, 0x1FF05));
    EXPECT_FALSE(pjmedia_voip_capabilities_has(caps.p, 0x10004));
    EXPECT_EQ(mask_for(caps.p, 1), (Bytes{0x20}));
    /* Index 255 is the highest an id can reach. */
    ASSERT_EQ(pjmedia_voip_capabilities_add(caps.p, 0x100FF), PJ_SUCCESS);
    // Index 255 lies in byte 255 / 8 = 31, so the mask runs to 32 bytes.
    EXPECT_EQ(mask_for(caps.p, 1).size(), 32u);
}

TEST_F(KoVoipCapabilitiesTest, HasIsFalseOutsideTheSetsVersions)
{
    // Only the first eight bytes are 0xff; the language zeroes the other 56. Both sets are given
    // length 8, which covers bits 0 to 63.
    const pj_uint8_t all_ones[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Caps empty, v1;
    // Version -1 is accepted, but no id has a version that low, so each lookup is false even
    // though the mask bits are set.
    ASSERT_EQ(pjmedia_voip_capabilities_create(-1, all_ones, 8, &empty.p), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, all_ones, 8, &v1.p), PJ_SUCCESS);
    struct { pj_uint32_t id; bool in_empty, in_v1; } rows[] = {
        {0x00001, false, false},    /* version 0 */
        {0x10001, false, true},
        {0x1003F, false, true},     /* last bit given */
        {0x10040, false, false},    /* first bit not given */
        {0x20001, false, false},    /* above the set's version */
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(pjmedia_voip_capabilities_has(empty.p, r.id) != PJ_FALSE, r.in_empty);
        EXPECT_EQ(pjmedia_voip_capabilities_has(v1.p, r.id) != PJ_FALSE, r.in_v1);
    }
    EXPECT_FALSE(pjmedia_voip_capabilities_has(nullptr, 0x10001));
    // A null set and a versionless one both report -1, so the version alone cannot tell them
    // apart.
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(nullptr), -1);
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(empty.p), -1);
}

TEST_F(KoVoipCapabilitiesTest, CreateRefusesMoreThanTheMaskAndClearsOut)
{
    Bytes bytes(65, 1);
    // A non-null dummy that is not followed. It shows that a refused create clears the output
    // instead of leaving it alone.
    pjmedia_voip_capabilities *out = reinterpret_cast<pjmedia_voip_capabilities *>(&bytes);
    EXPECT_EQ(pjmedia_voip_capabilities_create(1, bytes.data(), 65, &out), PJ_EINVAL);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(log_.contains("Not enough buffer for pjmedia_voip_capabilities_create"));
    EXPECT_EQ(pjmedia_voip_capabilities_create(1, bytes.data(), 1, nullptr), PJ_EINVAL);
    // Null bytes are refused when a length comes with them; null with length 0 is how an empty set
    // is made.
    EXPECT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 3, &out), PJ_EINVAL);
    EXPECT_EQ(pjmedia_voip_capabilities_destroy(nullptr), PJ_EINVAL);

    Caps full;
    // 64 bytes is the largest mask accepted, one less than the refused case above.
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, bytes.data(), 64, &full.p), PJ_SUCCESS);
    EXPECT_EQ(mask_for(full.p, 1), Bytes(64, 1));
}

/* --- mask for a peer ------------------------------------------------------------- */

struct MaskCase
{
    const char *name;
    Bytes mask;         /* given to create, version 1 */
    // Above the set's version the call fails. Below it, bits given straight to create are still
    // returned, as the row for peer 0 shows.
    int peer_version;
    // Must reach the last non-zero byte: 01 00 04 needs 3, and a capacity of 2 fails instead of
    // cutting the mask short.
    pj_size_t cap;
    pj_status_t want;
    Bytes out;
};

// Zeros are dropped only at the end: 01 00 04 00 00 ends at its third byte and keeps the inner
// zero. A mask of zeros has no last set byte, and that counts as a failure, not an empty success.
const MaskCase kMaskCases[] = {
    {"trims_trailing_zeros", {0x01, 0x00, 0x04, 0x00, 0x00}, 1, 64, PJ_SUCCESS, {0x01, 0x00, 0x04}},
    {"capacity_exactly_enough", {0x01, 0x00, 0x04}, 1, 3, PJ_SUCCESS, {0x01, 0x00, 0x04}},
    {"capacity_one_short", {0x01, 0x00, 0x04}, 1, 2, PJ_EINVAL, {}},
    {"capacity_zero", {0x01}, 1, 0, PJ_EINVAL, {}},
    {"all_zero", {0x00, 0x00}, 1, 64, PJ_EINVAL, {}},
    {"peer_above_set", {0x01}, 2, 64, PJ_EINVAL, {}},
    {"peer_below_set", {0x01}, 0, 64, PJ_SUCCESS, {0x01}},
};

class KoVoipCapabilitiesMask : public KoVoipCapabilitiesTest,
                               public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(KoVoipCapabilitiesMask, CopiesUpToTheLastSetByteOrFails)
{
    const MaskCase &c = GetParam();
    Caps caps;
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, c.mask.data(), c.mask.size(), &caps.p),
              PJ_SUCCESS);
    // The four guard bytes also keep the buffer pointer non-null when the capacity is 0, so that
    // row tests the capacity and not a missing buffer.
    Bytes out(c.cap + 4, 0xee);
    pj_size_t len = c.cap;
    EXPECT_EQ(pjmedia_voip_capabilities_get_bytes(caps.p, c.peer_version, out.data(), &len),
              c.want);
    // Also checks len on failure: had it stayed at the capacity, filler bytes would be compared
    // with an empty vector.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + (long)len), c.out);
    for (pj_size_t i = c.cap; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xee) << i;
}

INSTANTIATE_TEST_SUITE_P(Mask, KoVoipCapabilitiesMask, ::testing::ValuesIn(kMaskCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoVoipCapabilitiesTest, MaskWithMissingArgumentsSetsLengthZero)
{
    Caps caps;
    const pj_uint8_t one = 1;
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, &one, 1, &caps.p), PJ_SUCCESS);
    pj_uint8_t out[4];
    pj_size_t len = sizeof(out);
    EXPECT_EQ(pjmedia_voip_capabilities_get_bytes(nullptr, 1, out, &len), PJ_EINVAL);
    EXPECT_EQ(len, 0u);
    // Set again so that the zero checked next comes from the second call and not from the first.
    len = sizeof(out);
    EXPECT_EQ(pjmedia_voip_capabilities_get_bytes(caps.p, 1, nullptr, &len), PJ_EINVAL);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(pjmedia_voip_capabilities_get_bytes(caps.p, 1, out, nullptr), PJ_EINVAL);
}

/* --- writing failures ----------------------------------------------------------------- */

TEST_F(KoVoipCapabilitiesTest, SerializeFailuresWriteNothingUsable)
{
    Caps local, zero;
    make_local(local, false);
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, nullptr, 0, &zero.p), PJ_SUCCESS);
    // Bad arguments or too little room give -1. A set that cannot supply a mask for the version
    // gives PJ_EINVAL, just as get_bytes does for the same cases. The local set takes 1 + 1 + 4 =
    // 6 bytes, yet a capacity of 7 is the smallest that works.
    struct { const char *name; const pjmedia_voip_capabilities *caps; int version;
             pj_size_t cap; int want; } rows[] = {
        {"version_zero", local.p, 0, 63, -1},
        {"capacity_zero", local.p, 1, 0, -1},
        {"no_spare_byte", local.p, 1, 6, -1},   /* 6 bytes would fit exactly */
        {"all_zero_mask", zero.p, 1, 63, PJ_EINVAL},
        {"version_above_set", local.p, 2, 63, PJ_EINVAL},
        {"no_set", nullptr, 1, 63, PJ_EINVAL},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        int s = 0;
        EXPECT_EQ(serialize(r.caps, r.version, r.cap, true, &s), Bytes{});
        EXPECT_EQ(s, r.want);
    }
    // Starts non-zero to show that a missing buffer still clears the length.
    pj_size_t len = 63;
    EXPECT_EQ(ko_call_serialize_capabilities(local.p, 1, nullptr, &len, PJ_TRUE), -1);
    EXPECT_EQ(len, 0u);
    pj_uint8_t buf[8];
    EXPECT_EQ(ko_call_serialize_capabilities(local.p, 1, buf, nullptr, PJ_TRUE), -1);
}

/* --- reading ------------------------------------------------------------------------- */

struct ParseCase
{
    const char *name;
    int local_version;
    Bytes wire;
    // Broken framing gives -1. A 65-byte mask is framed correctly but is larger than a set can
    // hold, so it gives PJ_EINVAL.
    int want;
    int version;        /* of the set made */
    // Empty for a parsed mask with no bits too, because mask_for turns that failure into an empty
    // vector although the parse succeeded.
    Bytes mask;         /* as a same-version peer would be sent it */
};

// In 02 01 FF 01 F7 a version-1 reader skips length 01 and FF and takes F7, while a version-2
// reader takes FF. Reading stops after the chosen block, so a stray 0x99 behind it does no harm.
// The full mask is a version byte, the length 64 and 64 bytes of 0x80, 66 in all.
const ParseCase kParseCases[] = {
    {"skips_unknown_higher_version", 1, {0x02, 0x01, 0xFF, 0x01, 0xF7}, 0, 1, {0xF7}},
    {"takes_highest_known", 2, {0x02, 0x01, 0xFF, 0x01, 0xF7}, 0, 2, {0xFF}},
    {"local_above_wire", 9, {0x01, 0x01, 0xF7}, 0, 1, {0xF7}},
    {"empty_mask", 1, {0x01, 0x00}, 0, 1, {}},
    {"trailing_bytes_ignored", 1, {0x01, 0x01, 0x05, 0x99}, 0, 1, {0x05}},
    {"full_mask", 1, [] { Bytes b{0x01, 64}; b.resize(66, 0x80); return b; }(), 0, 1, Bytes(64, 0x80)},
    {"mask_longer_than_a_set", 1, [] { Bytes b{0x01, 65}; b.resize(67, 0x80); return b; }(),
     PJ_EINVAL, 0, {}},
    {"length_past_end", 1, {0x01, 0x05, 0xF7}, -1, 0, {}},
    {"length_byte_missing", 1, {0x01}, -1, 0, {}},
    {"lower_version_missing", 1, {0x02, 0x01, 0xFF}, -1, 0, {}},
    {"lower_version_cut", 1, {0x02, 0x01, 0xFF, 0x02, 0xF7}, -1, 0, {}},
    {"version_zero", 1, {0x00, 0x01, 0xF7}, -1, 0, {}},
    {"no_bytes", 1, {}, -1, 0, {}},
    {"local_version_zero", 0, {0x01, 0x01, 0xF7}, -1, 0, {}},
};

class KoVoipCapabilitiesParse : public KoVoipCapabilitiesTest,
                                public ::testing::WithParamInterface<ParseCase>
{
};

TEST_P(KoVoipCapabilitiesParse, MakesTheKnownVersionOrRefuses)
{
    const ParseCase &c = GetParam();
    Bytes wire = c.wire;     /* exact size: an over-read is caught */
    Caps caps;
    // If a refusal left this in place, the check below would fail and the destructor would then
    // hand a vector's address to destroy.
    caps.p = reinterpret_cast<pjmedia_voip_capabilities *>(&wire);   /* must be cleared */
    // data() of an empty vector need not be null, so null is passed explicitly for the row without
    // bytes.
    int s = ko_call_parse_capabilities(c.local_version, wire.empty() ? nullptr : wire.data(),
                                       wire.size(), &caps.p);
    EXPECT_EQ(s, c.want);
    if (c.want != 0) {
        EXPECT_EQ(caps.p, nullptr);
        return;
    }
    ASSERT_NE(caps.p, nullptr);
    EXPECT_EQ(pjmedia_voip_capabilities_get_version(caps.p), c.version);
    EXPECT_EQ(mask_for(caps.p, c.version), c.mask);
}

INSTANTIATE_TEST_SUITE_P(Wire, KoVoipCapabilitiesParse, ::testing::ValuesIn(kParseCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoVoipCapabilitiesTest, EveryTruncationOfTheUsedVersionIsRefused)
{
    const Bytes full = {0x02, 0x02, 0x03, 0x02, 0x02, 0x01, 0x00};
    // The reader is version 1 and needs both blocks. A cut at 4 leaves the version-2 block whole
    // but loses the next length; a cut at 6 loses only the final mask byte.
    for (pj_size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes wire(full.begin(), full.begin() + (long)cut);
        pjmedia_voip_capabilities *out = nullptr;
        EXPECT_EQ(ko_call_parse_capabilities(1, wire.empty() ? nullptr : wire.data(), wire.size(),
                                             &out),
                  -1);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(ko_call_parse_capabilities(1, full.data(), full.size(), nullptr), -1);
}

/* --- raw bits ------------------------------------------------------------------------ */

struct BitCase
{
    // Selects bit index % 8 of byte index / 8, so 15 is the top bit of the second byte, 0x80.
    int index;
    pj_size_t len;
    int set_result;     /* of setting the bit in a zeroed buffer */
    Bytes after;
};

const BitCase kBitCases[] = {
    {0, 2, 0, {0x01, 0x00}},
    {7, 2, 0, {0x80, 0x00}},
    {8, 2, 0, {0x00, 0x01}},
    {15, 2, 0, {0x00, 0x80}},
    {16, 2, -1, {0x00, 0x00}},   /* one past the buffer */
    {-1, 2, -1, {0x00, 0x00}},
};

class KoVoipCapabilitiesBits : public KoVoipCapabilitiesTest,
                               public ::testing::WithParamInterface<BitCase>
{
};

TEST_P(KoVoipCapabilitiesBits, SetTestAndClearStayInsideTheBuffer)
{
    const BitCase &c = GetParam();
    Bytes b(c.len, 0);
    EXPECT_EQ(pjmedia_voip_capabilities_set_bit(b.data(), b.size(), c.index, 1), c.set_result);
    EXPECT_EQ(b, c.after);
    // An index outside the buffer reads as clear, so the bit is expected set only where setting it
    // succeeded.
    EXPECT_EQ(pjmedia_voip_capabilities_test_bit(b.data(), b.size(), c.index) != PJ_FALSE,
              c.set_result == 0);
    /* Any value other than 1 clears. */
    EXPECT_EQ(pjmedia_voip_capabilities_set_bit(b.data(), b.size(), c.index, 2), c.set_result);
    // Holds for refused indexes too: neither call may touch the buffer.
    EXPECT_EQ(b, Bytes(c.len, 0));
}

// The cases have no name field, so gtest numbers them.
INSTANTIATE_TEST_SUITE_P(Bits, KoVoipCapabilitiesBits, ::testing::ValuesIn(kBitCases));

TEST_F(KoVoipCapabilitiesTest, BitsOfANullBufferAreAbsent)
{
    // The null pointer decides the result even though the stated length would cover bit 0.
    EXPECT_FALSE(pjmedia_voip_capabilities_test_bit(nullptr, 8, 0));
    EXPECT_EQ(pjmedia_voip_capabilities_set_bit(nullptr, 8, 0, 1), -1);
}

} // namespace
