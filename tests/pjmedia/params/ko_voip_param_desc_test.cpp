/*
 * Tests the table of descriptors that maps the members of a parameter block to offset, width, kind
 * and name. A sink ties a block to a table, a capacity and a counter; the add calls turn a
 * member's address into an offset from the block start and append a record if it fits. Override
 * recording goes the other way: it finds the record for an address and width and stores its index
 * with the current value. The rest covers short names, the all-ones unset marker and the default
 * writers.
 */
#include "ko_test.h"

#include <pjmedia/params/ko_voip_param_desc.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using ko_test::EngineTest;

class VoipParamDescTest : public EngineTest
{
};

/* A block with one member of every registered kind. */
struct Block
{
    pj_uint8_t u8;
    pj_uint16_t u16;
    pj_int32_t i32;
    float f;
    char s32[32];
    char s128[128];
    char s1024[1024];
    pj_int32_t range[2];
    pj_int32_t range_count;
    float frange[2];
    // Must stay last: with 4-byte ints and floats it sits at offset 1216 and ends at 1220, the
    // block size, with no padding behind it. The boundary test relies on that.
    pj_int32_t tail;
};

struct Sink
{
    // Room for 8 records; a capacity above that would let the add calls write past the array.
    voip_param_desc_t table[8];
    pj_uint64_t count = 0;
    voip_param_desc_sink_t sink;
    // The sink keeps pointers to this object's own table and count, so a Sink must not be copied:
    // the copy would still register into the first one.
    Sink(const Block *b, pj_size_t capacity = 8, const char *section = "sec")
    {
        // The 0xAB fill makes an untouched slot recognisable; zeros could pass for a record at
        // offset 0.
        std::memset(table, 0xAB, sizeof(table));
        voip_param_desc_sink_init(&sink, section, b, sizeof(*b), table, capacity,
                                  &count);
    }
};

/* ---- short names ------------------------------------------------------- */

struct ShortNameCase
{
    const char *path;
    // How many trailing parts to keep. Both "." and "->" separate parts: "p->webrtc.bwe_mode"
    // gives "bwe_mode" for 1 and "webrtc.bwe_mode" for 2.
    int parts;
    const char *expected;
};

const ShortNameCase kShortNames[] = {
    {"p->conds.cond_range_rtt", 1, "cond_range_rtt"},
    {"p->webrtc.bwe_mode", 1, "bwe_mode"},
    {"p->webrtc.bwe_mode", 2, "webrtc.bwe_mode"},
    {"((p->relay_bind_params) + (kTransportProtocolUDP)) ->max_bind_retries", 1,
     "max_bind_retries"},
    {"p->enable", 1, "enable"},
    {"p->enable", 5, "p->enable"},   /* more parts than the path has */
    {"builtin_aec_mode", 1, "builtin_aec_mode"},
    {"p->a.", 1, ""},
    {"", 1, ""},
};

TEST_F(VoipParamDescTest, ShortNamePointsAfterTheLastSeparators)
{
    for (const auto &c : kShortNames) {
        const char *name = voip_param_short_name(c.path, c.parts);
        ASSERT_NE(name, nullptr) << c.path;
        EXPECT_STREQ(name, c.expected) << c.path << " parts " << c.parts;
        /* Borrowed from the path, never copied. */
        EXPECT_GE(name, c.path);
        // Equality is allowed: a path that ends in a separator, or is empty, yields a pointer to
        // its terminator.
        EXPECT_LE(name, c.path + std::strlen(c.path));
    }
}

/* ---- registration ------------------------------------------------------ */

struct KindCase
{
    // Holds the short name that the record should carry, "u8" for the registered "p->u8".
    const char *path;
    size_t offset;
    int size;
    int type;
    // 0 for scalars and strings; 4 for frange, whose size is then 2 x 4 = 8.
    int elem_size;
    int elem_type;
};

TEST_F(VoipParamDescTest, WrappersRecordOffsetWidthAndKind)
{
    Block b{};
    Sink s(&b, 8, "aec");
    voip_param_desc_add_int8(&s.sink, "p->u8", 1, &b.u8, 0);
    voip_param_desc_add_int16(&s.sink, "p->u16", 1, &b.u16, 0);
    voip_param_desc_add_int32(&s.sink, "p->i32", 1, &b.i32, 7);  /* any flag -> 1 */
    voip_param_desc_add_float(&s.sink, "p->f", 1, &b.f, 0);
    voip_param_desc_add_str32(&s.sink, "p->s32", 1, b.s32, 0);
    voip_param_desc_add_str128(&s.sink, "p->s128", 1, b.s128, 0);
    voip_param_desc_add_str1024(&s.sink, "p->s1024", 1, b.s1024, 0);
    voip_param_desc_add_float_array(&s.sink, "p->frange", 1, b.frange,
                                    &voip_param_no_count, 0);

    const KindCase expected[] = {
        {"u8", offsetof(Block, u8), 1, VOIP_PARAM_TYPE_INT, 0, 0},
        {"u16", offsetof(Block, u16), 2, VOIP_PARAM_TYPE_INT, 0, 0},
        {"i32", offsetof(Block, i32), 4, VOIP_PARAM_TYPE_INT, 0, 0},
        {"f", offsetof(Block, f), 4, VOIP_PARAM_TYPE_FLOAT, 0, 0},
        {"s32", offsetof(Block, s32), 32, VOIP_PARAM_TYPE_STR, 0, 0},
        {"s128", offsetof(Block, s128), 128, VOIP_PARAM_TYPE_STR, 0, 0},
        {"s1024", offsetof(Block, s1024), 1024, VOIP_PARAM_TYPE_STR, 0, 0},
        {"frange", offsetof(Block, frange), 8, VOIP_PARAM_TYPE_ARRAY, 4,
         VOIP_PARAM_TYPE_FLOAT},
    };
    ASSERT_EQ(s.count, 8u);
    for (size_t i = 0; i < 8; ++i) {
        const voip_param_desc_t &d = s.table[i];
        EXPECT_STREQ(d.name, expected[i].path) << i;
        EXPECT_EQ(d.offset, (pj_int32_t)expected[i].offset) << i;
        EXPECT_EQ(d.size, expected[i].size) << i;
        EXPECT_EQ(d.type, expected[i].type) << i;
        EXPECT_EQ(d.elem_size, expected[i].elem_size) << i;
        EXPECT_EQ(d.elem_type, expected[i].elem_type) << i;
        EXPECT_EQ(d.dyn, i == 2 ? 1 : 0) << i;
        EXPECT_STREQ(d.section, "aec") << i;
    }
}

TEST_F(VoipParamDescTest, ArrayWithCountMemberAddsCountRecord)
{
    Block b{};
    Sink s(&b);
    // One call, two records: the array at index 0, then its count member at index 1 under the same
    // name, section and dyn flag.
    voip_param_desc_add_int_array(&s.sink, "p->range", 1, b.range, &b.range_count, 1);
    ASSERT_EQ(s.count, 2u);
    EXPECT_EQ(s.table[0].type, VOIP_PARAM_TYPE_ARRAY);
    EXPECT_EQ(s.table[0].size, 8);
    EXPECT_EQ(s.table[0].elem_type, VOIP_PARAM_TYPE_INT);
    EXPECT_EQ(s.table[1].type, VOIP_PARAM_TYPE_COUNT);
    EXPECT_EQ(s.table[1].offset, (pj_int32_t)offsetof(Block, range_count));
    EXPECT_EQ(s.table[1].size, 4);
    EXPECT_EQ(s.table[1].dyn, 1);
    EXPECT_STREQ(s.table[1].name, "range");
    EXPECT_STREQ(s.table[1].section, "sec");

    /* The placeholder stands for "no count": one record only. */
    Sink t(&b);
    voip_param_desc_add_int_array(&t.sink, "p->range", 1, b.range,
                                  &voip_param_no_count, 0);
    EXPECT_EQ(t.count, 1u);
}

TEST_F(VoipParamDescTest, CountRecordNeedsRoomLeft)
{
    Block b{};
    Sink s(&b, 1);
    voip_param_desc_add_int_array(&s.sink, "p->range", 1, b.range, &b.range_count, 0);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.table[0].type, VOIP_PARAM_TYPE_ARRAY);
    // Slot 1 still has the filler, four bytes of 0xAB, so nothing was written beyond the capacity
    // of 1.
    EXPECT_EQ(s.table[1].offset, (pj_int32_t)0xABABABAB);
}

TEST_F(VoipParamDescTest, FullTableKeepsCountAndRecords)
{
    Block b{};
    Sink s(&b, 2);
    EXPECT_EQ(voip_param_desc_add_int8(&s.sink, "p->u8", 1, &b.u8, 0), 1);
    EXPECT_EQ(voip_param_desc_add_int16(&s.sink, "p->u16", 1, &b.u16, 0), 1);
    // First slot behind the capacity of 2; its bytes are kept to show that the third add leaves
    // them alone.
    voip_param_desc_t before = s.table[2];
    // The result is 1 even though the table is full, so a caller can't learn from it whether a
    // record was made; the count tells.
    EXPECT_EQ(voip_param_desc_add_int32(&s.sink, "p->i32", 1, &b.i32, 0), 1);
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(std::memcmp(&before, &s.table[2], sizeof(before)), 0);
    EXPECT_STREQ(s.table[1].name, "u16");
}

TEST_F(VoipParamDescTest, NoTableRegistersNothing)
{
    Block b{};
    pj_uint64_t count = 0;
    voip_param_desc_sink_t sink;
    voip_param_desc_sink_init(&sink, "aec", &b, sizeof(b), nullptr, 0, &count);
    EXPECT_EQ(voip_param_desc_add_int32(&sink, "p->i32", 1, &b.i32, 0), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sink.capacity, 0u);

    voip_param_desc_t table[2];
    // This time the table is there and the counter is not; the add must return without reading the
    // count through the null pointer.
    voip_param_desc_sink_init(&sink, "aec", &b, sizeof(b), table, 2, nullptr);
    EXPECT_EQ(voip_param_desc_add_int32(&sink, "p->i32", 1, &b.i32, 0), 1);
}

TEST_F(VoipParamDescTest, MemberOutsideBlockGetsNoRecord)
{
    /* A temporary ahead of the block, one straddling its end, one past it. */
    struct Outer
    {
        // Relative to the block it lies at offset -4, which must be refused rather than stored as
        // a negative offset.
        pj_int32_t before;
        Block block;
        pj_int32_t after;
    } o{};
    Sink s(&o.block);
    voip_param_desc_add_int32(&s.sink, "tmp", 1, &o.before, 0);
    voip_param_desc_add_int32(&s.sink, "tmp", 1, &o.after, 0);
    // Starts inside at 1218 but would end at 1222, past the block size of 1220, so checking the
    // start alone is not enough.
    const char *straddle = (const char *)&o.block + sizeof(Block) - 2;
    voip_param_desc_add_int32(&s.sink, "tmp", 1, straddle, 0);
    EXPECT_EQ(s.count, 0u);

    /* The last member, ending exactly at the block end, is in. */
    voip_param_desc_add_int32(&s.sink, "p->tail", 1, &o.block.tail, 0);
    ASSERT_EQ(s.count, 1u);
    EXPECT_EQ(s.table[0].offset + s.table[0].size, (pj_int32_t)sizeof(Block));
}

/* ---- unset marker ------------------------------------------------------ */

TEST_F(VoipParamDescTest, UnsetDependsOnlyOnWidth)
{
    unsigned char buf[12];
    std::memset(buf, 0xFF, sizeof(buf));
    for (size_t w = 0; w <= sizeof(buf); ++w)
        EXPECT_TRUE(is_voip_param_unset(buf, w)) << w;
    for (size_t w = 1; w <= sizeof(buf); ++w) {
        unsigned char one_off[12];
        std::memset(one_off, 0xFF, sizeof(one_off));
        // The last byte of the width is the one that differs: for w = 5 byte 4 is 0xFE, so width 5
        // is not unset while width 4 still is.
        one_off[w - 1] = 0xFE;
        EXPECT_FALSE(is_voip_param_unset(one_off, w)) << w;
        /* Bytes beyond the width do not count. */
        EXPECT_TRUE(is_voip_param_unset(one_off, w - 1)) << w;
    }
    // A width of 0 has no byte that could differ, so it counts as unset whatever the memory holds.
    const pj_int32_t zero = 0;
    EXPECT_TRUE(is_voip_param_unset(&zero, 0));

    // A real -1, or 255 in an unsigned byte, has the same bytes as the marker and can't be told
    // from it.
    pj_int8_t i8 = -1;
    pj_uint8_t u8 = 255;
    pj_int32_t i32 = -1;
    pj_uint32_t bits = 0xFFFFFFFFu;
    float f;
    // All bits set is a NaN, which compares unequal even to itself, so the test for unset has to
    // look at the bytes.
    std::memcpy(&f, &bits, sizeof(f));
    // One bit short of the marker: just the sign bit is clear.
    pj_int32_t max = 0x7FFFFFFF;
    EXPECT_TRUE(is_voip_param_unset(&i8, sizeof(i8)));
    EXPECT_TRUE(is_voip_param_unset(&u8, sizeof(u8)));
    EXPECT_TRUE(is_voip_param_unset(&i32, sizeof(i32)));
    EXPECT_TRUE(is_voip_param_unset(&f, sizeof(f)));
    EXPECT_FALSE(is_voip_param_unset(&max, sizeof(max)));
}

TEST_F(VoipParamDescTest, MarkUnsetStaysInsideArea)
{
    unsigned char buf[16];
    std::memset(buf, 0, sizeof(buf));
    mark_voip_params_unset(buf + 4, 8);
    for (size_t i = 0; i < sizeof(buf); ++i)
        EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0xFF : 0x00) << i;
}

TEST_F(VoipParamDescTest, DefaultsWriteTheirWidthOnly)
{
    unsigned char buf[8];
    std::memset(buf, 0xCC, sizeof(buf));
    voip_param_set_default8(buf, 0x12);
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0xCC);

    std::memset(buf, 0xCC, sizeof(buf));
    voip_param_set_default16(buf, 0x1234);
    pj_uint16_t v16;
    std::memcpy(&v16, buf, 2);
    EXPECT_EQ(v16, 0x1234);
    EXPECT_EQ(buf[2], 0xCC);

    std::memset(buf, 0xCC, sizeof(buf));
    float half = 0.5f;
    pj_uint32_t bits;
    std::memcpy(&bits, &half, 4);
    voip_param_set_default32(buf, bits);
    float back;
    std::memcpy(&back, buf, 4);
    EXPECT_EQ(back, 0.5f);
    EXPECT_EQ(buf[4], 0xCC);
    EXPECT_TRUE(voip_param_should_fill());
}

/* ---- rule overrides ---------------------------------------------------- */

struct Scratch
{
    pj_uint8_t enable;      /* offset 0, width 1 */
    pj_int32_t a;           /* offset 4 */
    pj_int32_t b;           /* offset 8 */
};

class VoipParamOverrideTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        reset();
    }

    /* Scratch block with three dyn-capable members, an empty list. */
    void reset()
    {
        scratch_ = Scratch{};
        count_ = 0;
        override_count_ = 0;
        // Capacity 4 leaves one slot behind the three members, used by the duplicate descriptor
        // test. Indexes follow the order of the add calls: enable 0, a 1, b 2.
        voip_param_desc_sink_init(&sink_, "rc", &scratch_, sizeof(scratch_), table_,
                                  4, &count_);
        voip_param_desc_add_int8(&sink_, "p->enable", 1, &scratch_.enable, 1);
        voip_param_desc_add_int32(&sink_, "p->a", 1, &scratch_.a, 1);
        voip_param_desc_add_int32(&sink_, "p->b", 1, &scratch_.b, 1);
        sink_.overrides = overrides_;
        sink_.override_count = &override_count_;
    }

    Scratch scratch_{};
    voip_param_desc_t table_[4];
    pj_uint64_t count_ = 0;
    voip_param_desc_sink_t sink_;
    voip_param_override_t overrides_[VOIP_PARAM_MAX_OVERRIDES]{};
    pj_uint8_t override_count_ = 0;
};

TEST_F(VoipParamOverrideTest, RecordsIndexValueAndWidth)
{
    scratch_.b = 500;
    scratch_.enable = 0;
    // The call gets just address and width: b lies at offset 8 with width 4, which matches
    // descriptor 2. Overrides are listed in the order of recording, not in table order.
    ASSERT_TRUE(record_voip_param_override(&sink_, &scratch_.b, 4));
    ASSERT_TRUE(record_voip_param_override(&sink_, &scratch_.enable, 1));
    ASSERT_EQ(override_count_, 2);
    EXPECT_EQ(overrides_[0].index, 2);
    EXPECT_EQ(overrides_[0].width, 4);
    pj_int32_t v;
    std::memcpy(&v, overrides_[0].value, 4);
    EXPECT_EQ(v, 500);
    EXPECT_EQ(overrides_[1].index, 0);
    EXPECT_EQ(overrides_[1].width, 1);
    EXPECT_EQ(overrides_[1].value[0], 0);
    EXPECT_FALSE(log_.contains("Can't find dyn param"));
}

TEST_F(VoipParamOverrideTest, FirstMatchingDescriptorWins)
{
    /* A second descriptor at the same offset and size later in the table. */
    voip_param_desc_add_int32(&sink_, "p->a_again", 1, &scratch_.a, 1);
    ASSERT_TRUE(record_voip_param_override(&sink_, &scratch_.a, 4));
    // The duplicate sits at index 3; the search must stop at index 1.
    EXPECT_EQ(overrides_[0].index, 1);
}

TEST_F(VoipParamOverrideTest, MissingDescriptorIsLogged)
{
    /* Offset 4 with width 1 matches no descriptor's size. */
    EXPECT_FALSE(record_voip_param_override(&sink_, &scratch_.a, 1));
    EXPECT_EQ(override_count_, 0);
    EXPECT_TRUE(log_.contains("Can't find dyn param at offset 4"));
}

TEST_F(VoipParamOverrideTest, DroppedSilently)
{
    enum Arrange { kEmptyTable, kNoTable, kNoEntry, kPastEnd, kStraddlesEnd, kListFull };
    const struct
    {
        const char *name;
        Arrange arrange;
    } cases[] = {
        {"empty table", kEmptyTable}, {"no table", kNoTable},
        {"no entry", kNoEntry},       {"past block end", kPastEnd},
        {"straddles block end", kStraddlesEnd}, {"list full", kListFull},
    };
    for (const auto &c : cases) {
        reset();
        log_.clear();
        // A good member by default, so that each case fails for its own reason.
        const void *member = &scratch_.a;
        switch (c.arrange) {
        case kEmptyTable: count_ = 0; break;
        case kNoTable: sink_.table = nullptr; break;
        case kNoEntry: sink_.overrides = nullptr; break;
        // Offset 12 equals the block size, so the member starts just outside.
        case kPastEnd: member = &scratch_ + 1; break;
        // Offset 10 plus width 4 gives 14, beyond the 12 bytes of the block.
        case kStraddlesEnd: member = (const char *)&scratch_.b + 2; break;
        case kListFull: override_count_ = VOIP_PARAM_MAX_OVERRIDES; break;
        }
        pj_uint8_t before = override_count_;
        EXPECT_FALSE(record_voip_param_override(&sink_, member, 4)) << c.name;
        EXPECT_EQ(override_count_, before) << c.name;
        EXPECT_TRUE(log_.lines().empty()) << c.name;
    }
}

TEST_F(VoipParamOverrideTest, SixteenthIsLastOneRecorded)
{
    // The same member each time: repeats are appended, not merged, so they alone can fill the
    // list.
    for (int i = 0; i < VOIP_PARAM_MAX_OVERRIDES; ++i)
        ASSERT_TRUE(record_voip_param_override(&sink_, &scratch_.a, 4)) << i;
    EXPECT_FALSE(record_voip_param_override(&sink_, &scratch_.b, 4));
    EXPECT_EQ(override_count_, VOIP_PARAM_MAX_OVERRIDES);
}

} // namespace
