/*
 * Checks how a constexpr table of rows drives the filling of a plain struct from the texts of a
 * parsed document. A row ties a member's offset and kind to a key, an override flag, an optional
 * default and, in one case, its own converter. The tests run the table against a probe struct and
 * look at three results: the bytes stored in the struct, the descriptors added to the fixture's
 * tables, and the override list a rule fill records. A sink over those tables has to be set up
 * before a fill. With no node only defaults are stored, and with no block only descriptors are
 * made.
 */
#include "ko_voip_params_test.h"

#include "ko_voip_param_rows.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

/* One member of every kind; the rows below cover them in this order. */
struct probe_block
{
    // With the usual alignment the three one-byte members take offsets 0 to 2 and leave a padding
    // byte at 3, which gives the default test a gap to watch.
    pj_uint8_t b8;
    pj_int8_t i8;
    pj_uint8_t u8;
    pj_int16_t i16;
    pj_uint16_t u16;
    pj_int32_t b32;
    pj_int32_t i32;
    pj_int32_t e32;
    pj_uint32_t u32;
    float f;
    float nan_f;
    char s32[32];
    char s128[128];
    pj_int32_t ipair[2];
    float fpair[2];
    pj_int32_t codec;
};

// Stores 7 whatever the text says, so a 7 in the member shows that the row's own converter ran and
// not the one its INT32 kind would pick.
pj_bool_t to_seven(void *member, const voip_param_node *node, const char *path)
{
    // Empty text has to report failure, because the rule fill records an overridable row as soon
    // as its converter succeeds.
    if (!voip_param_node_value_len(node))
        return PJ_FALSE;
    PJ_LOG(3, ("rows_test", "own converter for %s", path));
    *(pj_int32_t *)member = 7;
    return PJ_TRUE;
}

// The null key makes the builder derive it from the last component of the path, so P(INT8, i8,
// ...) has the path "p->i8" and reads the key "i8".
#define P(kind, m, dyn, def)                                                   \
    VOIP_PARAM_ROW(probe_block, kind, m, "p->" #m, nullptr, dyn, def)
#define D voip_param_default

// Row order is part of the tests: the static asserts, the expected descriptors and the recorded
// override rows all refer to positions here, so a new row belongs at the end or those numbers must
// move. Several defaults need the exact kind to survive: 200 does not fit an int8, 65000 an int16,
// nor 4000000000 an int32.
constexpr voip_param_row_t kRows[] = {
    P(BOOL8, b8, 1, D(1)),
    P(INT8, i8, 1, D(-6)),
    P(UINT8, u8, 0, D(200)),
    P(INT16, i16, 1, D(-2)),
    P(UINT16, u16, 0, D(65000)),
    P(BOOL32, b32, 0, D(1)),
    P(INT32, i32, 1, D(-7)),
    P(ENUM32, e32, 1, D(3)),
    P(UINT32, u32, 1, D(4000000000.0)),
    P(FLOAT, f, 1, D(0.1)),
    P(FLOAT, nan_f, 0, voip_param_default_bits(0xFFC00000u)),
    P(STR32, s32, 0, VOIP_PARAM_NO_DEFAULT),
    P(STR128, s128, 0, VOIP_PARAM_NO_DEFAULT),
    P(INT_PAIR, ipair, 0, VOIP_PARAM_NO_DEFAULT),
    P(FLOAT_PAIR, fpair, 0, VOIP_PARAM_NO_DEFAULT),
    VOIP_PARAM_ROW_CONV(probe_block, INT32, codec, "p->codec", "codec_key", 1,
                        VOIP_PARAM_NO_DEFAULT, &to_seven),
};

#undef P
#undef D

constexpr pj_size_t kRowCount = PJ_ARRAY_SIZE(kRows);

/* The builder resolves keys and default bits while compiling. */
static_assert(kRows[0].key[0] == 'b' && kRows[0].key[1] == '8' && !kRows[0].key[2]);
// The default is held as 32 bits even for a one-byte member; the low byte, 0xFA, is -6 again when
// read as an int8.
static_assert(kRows[1].def_bits == 0xFFFFFFFAu, "-6 keeps its two's complement");
static_assert(kRows[9].def_bits == 0x3DCCCCCDu, "0.1 as a float");
static_assert(kRows[15].conv == &to_seven);
/* A kind must match the member's type, not only its width. */
static_assert(!voip_param_row_kind_fits<float>(VOIP_PARAM_ROW_INT32));
static_assert(!voip_param_row_kind_fits<pj_uint32_t>(VOIP_PARAM_ROW_INT32));
static_assert(!voip_param_row_kind_fits<pj_int32_t>(VOIP_PARAM_ROW_FLOAT));
static_assert(!voip_param_row_kind_fits<pj_int8_t>(VOIP_PARAM_ROW_UINT8));
static_assert(!voip_param_row_kind_fits<char[128]>(VOIP_PARAM_ROW_STR32));

class VoipParamRowsTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        tables_ = fresh_tables();
    }

    /* A sink over tables_->rc with the probe block as base. */
    void sink_over(voip_param_desc_sink_t *sink, const probe_block *base)
    {
        // The sink gets the address of the count, so a fill through it shows up in
        // tables_->rc_count at once. Member offsets are taken relative to base.
        voip_param_desc_sink_init(sink, "probe", base, sizeof(*base), tables_->rc,
                                  VOIP_PARAM_DESC_RC_CAP, &tables_->rc_count);
    }

    // Takes the inside of a JSON object without its braces; an empty string gives an object with
    // no keys, where each lookup finds nothing.
    const voip_param_node *object(const std::string &members)
    {
        return voip_param_deserializer_section(doc("{\"o\":{" + members + "}}"), "o");
    }

    std::unique_ptr<voip_param_desc_tables_t> tables_;
};

TEST_F(VoipParamRowsTest, DefaultsLandInTheirMemberAndNowhereElse)
{
    probe_block b;
    // A non-zero pattern exposes stray writes of zeros as well as of values.
    std::memset(&b, 0xAB, sizeof(b));
    voip_param_desc_sink_t sink;
    sink_over(&sink, &b);
    // The null node leaves no text to convert, so whatever changes in the block comes from the
    // defaults.
    voip_param_fill_rows(&sink, &b, nullptr, kRows, kRowCount);

    EXPECT_EQ(b.b8, 1);
    EXPECT_EQ(b.i8, -6);
    EXPECT_EQ(b.u8, 200);
    EXPECT_EQ(b.i16, -2);
    EXPECT_EQ(b.u16, 65000);
    EXPECT_EQ(b.b32, 1);
    EXPECT_EQ(b.i32, -7);
    EXPECT_EQ(b.e32, 3);
    EXPECT_EQ(b.u32, 4000000000u);
    EXPECT_EQ(b.f, 0.1f);
    // A NaN never compares equal to itself, so the check is on the bits, which also covers the
    // sign and payload.
    pj_uint32_t nan_bits;
    std::memcpy(&nan_bits, &b.nan_f, 4);
    EXPECT_EQ(nan_bits, 0xFFC00000u);

    /* Every byte outside a defaulted member, padding included, is untouched. */
    std::set<pj_size_t> written;
    // Collects the byte offsets that may change: a two-byte member at offset 6 adds 6 and 7. Rows
    // without a default add nothing, so their members must keep the pattern.
    for (const voip_param_row_t &r : kRows)
        if (r.has_default)
            for (pj_size_t i = 0; i < r.width; ++i)
                written.insert(r.offset + i);
    const auto *bytes = reinterpret_cast<const pj_uint8_t *>(&b);
    for (pj_size_t i = 0; i < sizeof(b); ++i) {
        if (!written.count(i)) {
            EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
        }
    }
}

TEST_F(VoipParamRowsTest, DescriptorsFollowTheKind)
{
    // Only array rows have an element size and type; for the others both stay 0.
    struct Want
    {
        pj_uint8_t type;
        pj_uint16_t size;
        pj_uint8_t elem_size;
        pj_uint8_t elem_type;
    };
    // Listed in the order of kRows. Flags and enums are described as plain integers, and a pair as
    // one 8-byte array of 4-byte elements.
    const Want want[kRowCount] = {
        {VOIP_PARAM_TYPE_INT, 1, 0, 0},      {VOIP_PARAM_TYPE_INT, 1, 0, 0},
        {VOIP_PARAM_TYPE_INT, 1, 0, 0},      {VOIP_PARAM_TYPE_INT, 2, 0, 0},
        {VOIP_PARAM_TYPE_INT, 2, 0, 0},      {VOIP_PARAM_TYPE_INT, 4, 0, 0},
        {VOIP_PARAM_TYPE_INT, 4, 0, 0},      {VOIP_PARAM_TYPE_INT, 4, 0, 0},
        {VOIP_PARAM_TYPE_INT, 4, 0, 0},      {VOIP_PARAM_TYPE_FLOAT, 4, 0, 0},
        {VOIP_PARAM_TYPE_FLOAT, 4, 0, 0},    {VOIP_PARAM_TYPE_STR, 32, 0, 0},
        {VOIP_PARAM_TYPE_STR, 128, 0, 0},
        {VOIP_PARAM_TYPE_ARRAY, 8, 4, VOIP_PARAM_TYPE_INT},
        {VOIP_PARAM_TYPE_ARRAY, 8, 4, VOIP_PARAM_TYPE_FLOAT},
        {VOIP_PARAM_TYPE_INT, 4, 0, 0},
    };
    /* Descriptors only: no block, the layout lends the addresses. */
    const probe_block layout = {};
    voip_param_desc_sink_t sink;
    sink_over(&sink, &layout);
    voip_param_fill_rows(&sink, nullptr, nullptr, kRows, kRowCount);

    /* Pairs carry no count member, so one descriptor per row. */
    ASSERT_EQ(tables_->rc_count, kRowCount);
    for (pj_size_t i = 0; i < kRowCount; ++i) {
        const voip_param_desc_t &d = tables_->rc[i];
        SCOPED_TRACE(kRows[i].path);
        EXPECT_EQ(d.offset, (pj_int32_t)kRows[i].offset);
        EXPECT_EQ(d.type, want[i].type);
        EXPECT_EQ(d.size, want[i].size);
        EXPECT_EQ(d.elem_size, want[i].elem_size);
        EXPECT_EQ(d.elem_type, want[i].elem_type);
        EXPECT_EQ(d.dyn, kRows[i].dyn);
        EXPECT_STREQ(d.section, "probe");
        // Skips the three characters of "p->". The name follows the path and not the key, so the
        // last row is named "codec" although it reads "codec_key".
        EXPECT_STREQ(d.name, kRows[i].path + 3);
    }
}

TEST_F(VoipParamRowsTest, EachKindReadsThroughItsConverter)
{
    /* Texts that only the right converter takes as given. */
    const voip_param_node *o = object(
        "\"b8\":\"true\",\"i8\":\"-3\",\"u8\":\"300\",\"i16\":\"-2b\",\"u16\":\"0x10\","
        "\"b32\":\"TRUE\",\"i32\":\"-9\",\"e32\":\"zz\",\"u32\":\"4294967295\","
        "\"f\":\"2.5\",\"s32\":\"name\",\"s128\":\"long name\",\"ipair\":\"4,5\","
        "\"fpair\":\"0.5,*\",\"codec\":\"x\",\"codec_key\":\"vp8\"");
    probe_block b = {};
    // Preset to a value that the text does not contain, so that an element skipped by "*" can be
    // seen to keep it.
    b.fpair[1] = 9.0f;
    voip_param_desc_sink_t sink;
    sink_over(&sink, &b);
    log_.clear();
    voip_param_fill_rows(&sink, &b, o, kRows, kRowCount);

    EXPECT_EQ(b.b8, 1);
    EXPECT_EQ(b.i8, -3);
    // 300 - 256 = 44.
    EXPECT_EQ(b.u8, 44);                    /* cut to the width */
    EXPECT_EQ(b.i16, -2);                   /* "-2b" is not binary: logged, default kept */
    EXPECT_EQ(b.u16, 16);
    EXPECT_EQ(b.b32, 1);
    EXPECT_EQ(b.i32, -9);
    EXPECT_EQ(b.e32, 3);                    /* failed quietly, default kept */
    EXPECT_EQ(b.u32, 4294967295u);
    EXPECT_EQ(b.f, 2.5f);
    EXPECT_STREQ(b.s32, "name");
    EXPECT_STREQ(b.s128, "long name");
    EXPECT_EQ(b.ipair[0], 4);
    EXPECT_EQ(b.ipair[1], 5);
    EXPECT_EQ(b.fpair[0], 0.5f);
    EXPECT_EQ(b.fpair[1], 9.0f);            /* "*" keeps the element */
    EXPECT_EQ(b.codec, 7);                  /* the row's own converter, its own key */

    // The default and a decimal reading of the text would both give -2, so this line is what shows
    // that the conversion failed.
    EXPECT_TRUE(log_.contains("Parameter p->i16 conversion fails"));
    EXPECT_FALSE(log_.contains("p->e32"));
    EXPECT_TRUE(log_.contains("own converter for p->codec"));
}

// A row is recorded when its text converts and its dyn flag is set; the cases below take away one
// condition at a time.
TEST_F(VoipParamRowsTest, RuleRowsRecordOnlyConvertedDynMembers)
{
    const probe_block layout = {};
    voip_param_desc_sink_t describe;
    // Each row yields one descriptor, so a row's number is also its position in the descriptor
    // table, and the expected indexes can be row numbers.
    sink_over(&describe, &layout);
    voip_param_fill_rows(&describe, nullptr, nullptr, kRows, kRowCount);

    struct Case
    {
        const char *name;
        const char *members;
        std::vector<pj_size_t> rows;        /* recorded, in row order */
    };
    const Case cases[] = {
        /* A default is never an override, even for a dyn member. */
        {"nothing_given", "", {}},
        /* u8 and b32 convert but may not be overridden. */
        {"not_dyn", "\"u8\":\"5\",\"b32\":\"1\"", {}},
        /* e32 does not convert. */
        {"failed", "\"e32\":\"zz\"", {}},
        {"dyn_ones", "\"i8\":\"-1\",\"u32\":\"9\",\"codec_key\":\"z\"", {1, 8, 15}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        voip_param_override_t overrides[VOIP_PARAM_MAX_OVERRIDES];
        // The list and the count start with rubbish, so a fill that did not reset them would be
        // noticed.
        std::memset(overrides, 0x5A, sizeof(overrides));
        pj_uint8_t count = 99;
        probe_block scratch = {};
        voip_param_desc_sink_t sink;
        sink_over(&sink, &scratch);
        voip_param_fill_rule_rows(&sink, &scratch, object(c.members), kRows, kRowCount,
                                  overrides, &count);
        ASSERT_EQ(count, c.rows.size());
        for (pj_size_t i = 0; i < c.rows.size(); ++i) {
            const voip_param_row_t &r = kRows[c.rows[i]];
            EXPECT_EQ(overrides[i].index, c.rows[i]);
            EXPECT_EQ(overrides[i].width, r.width);
            // An override carries the member's bytes as converted, cut to its width: "-1" for i8
            // is the single byte 0xFF, and the codec row holds the four bytes of 7.
            EXPECT_EQ(std::memcmp(overrides[i].value, (const char *)&scratch + r.offset,
                                  r.width),
                      0);
        }
        /* The list is emptied first, past the recorded ones too. */
        for (pj_size_t i = c.rows.size(); i < VOIP_PARAM_MAX_OVERRIDES; ++i)
            EXPECT_EQ(overrides[i].width, 0);
    }
}

// With neither a list nor a count the rule fill still converts into the block, but it records no
// override and adds no descriptor.
TEST_F(VoipParamRowsTest, RuleRowsWithoutAnEntryRecordNothing)
{
    probe_block scratch = {};
    voip_param_desc_sink_t sink;
    sink_over(&sink, &scratch);
    voip_param_fill_rule_rows(&sink, &scratch, object("\"i32\":\"5\""), kRows, kRowCount,
                              nullptr, nullptr);
    EXPECT_EQ(scratch.i32, 5);
    EXPECT_EQ(sink.overrides, nullptr);
    EXPECT_EQ(tables_->rc_count, 0u);
}

// Two functions cut the name from a path, one for the row's key and one for the descriptor. They
// have to agree on dots, on arrows after brackets and spaces, and on a path with no separator.
TEST_F(VoipParamRowsTest, DerivedKeyIsTheDescriptorName)
{
    const char *paths[] = {
        "p->x",
        "vp->tp.ko_asock_cfg.udp_pref_min_port",
        "((p->relay_bind_params) + (kTransportProtocolUDP)) ->max_bind_retries",
        "p->conds.cond_param_for_congestion.cond_congestion_abs_rtt_thr",
        "plain",
    };
    for (const char *path : paths)
        EXPECT_STREQ(voip_param_row_last_component(path), voip_param_short_name(path, 1))
            << path;
}

} // namespace
