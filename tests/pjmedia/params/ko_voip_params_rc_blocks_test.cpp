/* What the audio ("rc") and video ("vid_rc") rate-control blocks share:
 * the block fill, its descriptors and the rule overrides, run for each
 * block through a traits struct. Each block's own behaviour stays in its
 * own file. */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ko_test::RcKey;
using ko_test::VoipParamsTest;
using ko_test::bits_at;
using ko_test::bytes_of;
using ko_test::holds_default;
using ko_test::object_of;
using ko_test::override_bytes;
using ko_test::quoted;
using ko_test::value_at;

/* A member named by its descriptor path, and the value it must hold. */
struct PathValue
{
    // Compared with the path field of a row, so it must be spelled exactly as there, including the
    // p-> prefix.
    const char *path;
    double value;
};

/* The audio block. Rows are named by descriptor path. */
struct AudioBlock
{
    using block_t = voip_rc_params_t;
    using entry_t = voip_rc_dyn_entry_t;
    // Serves both as the object's name in the document and as the section string expected in each
    // descriptor.
    static constexpr const char *kSection = "rc";
    // Names the array of rule objects that the whole-record fill reads next to the block's own
    // section.
    static constexpr const char *kRules = "rc_dyn";
    static constexpr size_t kTableCap = VOIP_PARAM_DESC_RC_CAP;
    // The 51 audio rows less the five marked as not overridable. DescriptorsFollowFillOrder adds
    // up the dyn flags and compares the sum with this, so a changed flag needs a new number here.
    static constexpr int kDynRows = 46;

    static const RcKey *keys() { return ko_test::kAudioRcKeys; }
    static size_t key_count() { return ko_test::kAudioRcKeyCount; }
    // Returns the part of the record that holds the block as def and the parsed rules as dyn and
    // dyn_count.
    static auto &rate(voip_params_t &p) { return p.rate_control.audio; }
    static voip_param_desc_t *table(voip_param_desc_tables_t &t) { return t.rc; }
    // A reference, because some tests overwrite the count to set up a table by hand.
    static pj_uint64_t &count(voip_param_desc_tables_t &t) { return t.rc_count; }
    static void fill(int mode, const voip_param_node *node, block_t *block,
                     voip_param_desc_tables_t *tables, entry_t *entry)
    {
        // Gives both fillers one name, so the shared tests can call either through the traits.
        fill_in_rc(mode, node, block, tables, entry);
    }

    /* The defaults routine sets it from the codec's rates, not the filler. */
    static bool computed_default(const RcKey &k)
    {
        // This row has no filler default, so without the exception the defaults test would expect
        // it to be zero.
        return k.offset == offsetof(voip_rc_params_t, init_bitrate);
    }

    /* One overridable key, one member. */
    static constexpr const char *kOneKeyRule = R"({"fpp":"1"})";
    // Must be the path of the member that the rule above feeds; the tests use it to find the
    // expected descriptor index.
    static constexpr const char *kOneKeyPath = "p->frames_per_packet";
    /* Two overridable keys; what the first leaves in the block. */
    static constexpr const char *kPairDoc = R"({"fpp":"3","maxrtt":"500"})";
    // Read back after rules have been filled too. The one-key rule sets the same member to 1, so a
    // rule leaking into the audio block would break the 3.
    static constexpr PathValue kPairCheck = {"p->frames_per_packet", 3};
    /* A one-byte and a four-byte overridable member. */
    static constexpr const char *kNarrowPath = "p->enable_rate_control";
    // The widths are asserted where the two paths are used, so a member that changes size fails
    // there with a clear cause.
    static constexpr const char *kWidePath = "p->ratecontrol_maxrtt";
    /* One value equal to its default, one its opposite. */
    static constexpr const char *kHeldRule = R"({"enable":"false","c2_max_frames":"9"})";
    static std::vector<PathValue> held()
    {
        // Listed in fill order, since slots are compared by position. The filler default of enable
        // is 1 and the rule gives 0; c2_max_frames gets 9, which is its default, and is still
        // recorded.
        return {{"p->enable_rate_control", 0}, {"p->c2_max_frames", 9}};
    }
    /* Keys written against fill order, and the order they are kept in. */
    static constexpr const char *kOrderRule = R"({"jb_pk_threshold_ms":"90","fpp":"2"})";
    static std::vector<const char *> order()
    {
        // The rule names jb_pk_threshold_ms first, but frames_per_packet has the earlier row.
        return {"p->frames_per_packet", "p->jb_pk_threshold_ms"};
    }
};

/* The video block. */
struct VideoBlock
{
    using block_t = vid_rc_params_t;
    using entry_t = vid_rc_dyn_entry_t;
    static constexpr const char *kSection = "vid_rc";
    static constexpr const char *kRules = "vid_rc_dyn";
    static constexpr size_t kTableCap = VOIP_PARAM_DESC_VID_RC_CAP;
    // Kept by hand, and checked against the sum of the dyn flags in DescriptorsFollowFillOrder.
    static constexpr int kDynRows = 226;

    static const RcKey *keys() { return ko_test::kVidRcKeys; }
    static size_t key_count() { return ko_test::kVidRcKeyCount; }
    static auto &rate(voip_params_t &p) { return p.rate_control.video; }
    static voip_param_desc_t *table(voip_param_desc_tables_t &t) { return t.vid_rc; }
    static pj_uint64_t &count(voip_param_desc_tables_t &t) { return t.vid_rc_count; }
    static void fill(int mode, const voip_param_node *node, block_t *block,
                     voip_param_desc_tables_t *tables, entry_t *entry)
    {
        fill_in_vid_rc(mode, node, block, tables, entry);
    }

    // No video member is exempt, so the defaults test checks every row.
    static bool computed_default(const RcKey &) { return false; }

    static constexpr const char *kOneKeyRule = R"({"max_fps":"30"})";
    static constexpr const char *kOneKeyPath = "p->max_fps";
    /* The second key feeds two members. */
    static constexpr const char *kPairDoc = R"({"max_fps":"30","vpx_max_width":"640"})";
    // Only the first key is read back by value; the two members fed by the second are covered by
    // the byte comparison of the block.
    static constexpr PathValue kPairCheck = {"p->max_fps", 30};
    static constexpr const char *kNarrowPath = "p->monochrome_ratio";
    static constexpr const char *kWidePath = "p->max_fps";
    static constexpr const char *kHeldRule =
        R"({"min_fec_ratio":"0.1","nack_enabled":"false","monochrome_mode_ratio":"-2"})";
    static std::vector<PathValue> held()
    {
        // Fill order again, not the order of the rule: monochrome_ratio comes before nack_enabled
        // although its key is written last.
        return {{"p->min_fec_ratio", 0.1},
                {"p->monochrome_ratio", -2},
                {"p->strm_param.nack_enabled", 0}};
    }
    // Three keys but only two expected overrides: pld_logs is not overridable and must vanish
    // without taking a slot.
    static constexpr const char *kOrderRule =
        R"({"fr_min_init_bitrate_bps":"90000","pld_logs":"1","max_fps":"2"})";
    static std::vector<const char *> order()
    {
        return {"p->max_fps", "p->strm_param.fr.fr_min_init_bitrate_bps"};
    }
};

// Fixture for tests written once and run for each traits struct. B supplies the block and entry
// types, the filler and the expected rows; the tests reach members through this-> because the base
// class depends on the type parameter.
template <class B> class VoipParamsRcBlockTest : public VoipParamsTest
{
protected:
    using block_t = typename B::block_t;
    using entry_t = typename B::entry_t;

    void SetUp() override
    {
        VoipParamsTest::SetUp();
        p_.reset(new voip_params_t);
        // A fatal failure here makes the framework skip the test body, so no test runs on a
        // half-prepared record.
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
        tables_ = fresh_tables();
        entry_.reset(new entry_t);
        std::memset(entry_.get(), 0, sizeof(*entry_));
        // Drops what the set-up logged, because several tests expect the log to be completely
        // empty.
        log_.clear();
    }

    /* The block's object of {"<section>":<object>}. */
    const voip_param_node *section(const std::string &object)
    {
        const std::string name = B::kSection;
        return voip_param_deserializer_section(doc("{" + quoted(name) + ":" + object + "}"),
                                               B::kSection);
    }

    // The block inside the full record, so direct fills and whole-record fills are checked through
    // the same accessor.
    block_t &block() { return B::rate(*p_).def; }
    pj_uint64_t &table_count() { return B::count(*tables_); }
    const voip_param_desc_t *table() { return B::table(*tables_); }

    /* Mode 0 of the record's block, with the descriptor tables. */
    void fill_block(const std::string &object)
    {
        B::fill(0, section(object), &block(), tables_.get(), nullptr);
    }

    /* Mode 1 of entry_ from one rule element, against tables_. */
    void fill_rule(const std::string &object)
    {
        // The block argument is null: a rule writes its result to the entry alone.
        B::fill(1, section(object), nullptr, tables_.get(), entry_.get());
    }

    // Produces descriptors without touching a block. Rules need them, as an override stores the
    // index of a descriptor and not an offset.
    void describe() { B::fill(0, voip_param_empty_node(), nullptr, tables_.get(), nullptr); }

    /* Byte copies, padding included, for memcmp. */
    std::vector<pj_uint8_t> block_bytes()
    {
        // Taken as raw bytes so that a stray write to a member without a row is seen as well.
        const auto *at = reinterpret_cast<const pj_uint8_t *>(&block());
        return std::vector<pj_uint8_t>(at, at + sizeof(block_t));
    }

    static std::vector<const RcKey *> all_keys()
    {
        return ko_test::keys_of(B::keys(), B::key_count());
    }

    // Looks rows up by path rather than by key, because one key may feed two members and would
    // then be ambiguous.
    static const RcKey &row(const std::string &path)
    {
        for (size_t i = 0; i < B::key_count(); ++i)
            if (path == B::keys()[i].path)
                return B::keys()[i];
        // A non-void function cannot use a fatal assertion, so the failure is recorded and row 0
        // returned to keep the reference valid. The test goes on but is already marked as failed.
        ADD_FAILURE() << "no row " << path;
        return B::keys()[0];
    }

    // Works by pointer distance, so k must refer to an element of the table itself, as row()
    // returns; a copy would give a meaningless number. The result is also the descriptor index, as
    // rows and descriptors share the fill order.
    static size_t index_of(const RcKey &k) { return (size_t)(&k - B::keys()); }

    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
    std::unique_ptr<entry_t> entry_;
};

// Names the two instantiations after their sections, so reports show rc and vid_rc in place of 0
// and 1.
struct BlockName
{
    template <class B> static std::string GetName(int) { return B::kSection; }
};

using Blocks = ::testing::Types<AudioBlock, VideoBlock>;
TYPED_TEST_SUITE(VoipParamsRcBlockTest, Blocks, BlockName);

/* ---- block ------------------------------------------------------------- */

TYPED_TEST(VoipParamsRcBlockTest, EveryKeyLandsInItsMember)
{
    // One document with all keys at once, so a key that wrote over another's member would also be
    // caught.
    this->fill_block(object_of(this->all_keys()));
    for (const RcKey *k : this->all_keys()) {
        SCOPED_TRACE(k->path);
        /* The float texts are exact in binary. */
        EXPECT_EQ(value_at(&this->block(), *k), k->expected);
    }
    EXPECT_TRUE(this->log_.lines().empty());
}

TYPED_TEST(VoipParamsRcBlockTest, DefaultsRoutineLeavesFillerDefaultsAndZeros)
{
    // No fill is called here: the values seen are those left by the defaults routine in SetUp.
    for (const RcKey *k : this->all_keys()) {
        // For audio this skips init_bitrate, which DefaultsRoutineSetsInitBitrateFromTheCodecRates
        // checks on its own.
        if (TypeParam::computed_default(*k))
            continue;
        SCOPED_TRACE(k->path);
        if (k->has_default)
            EXPECT_TRUE(holds_default(&this->block(), *k));
        else
            EXPECT_EQ(bits_at(&this->block(), *k), 0u);
    }
}

/* A filler default is written on every fill; a member without one keeps
 * whatever the previous fill stored. */
TYPED_TEST(VoipParamsRcBlockTest, RefillWithoutKeysResetsOnlyDefaultedMembers)
{
    // The first fill moves members away from their starting values and the second supplies no
    // keys. In the audio block c2_max_frames goes to 12 and back to its default 9, while
    // frames_per_packet goes to 3 and stays there.
    this->fill_block(object_of(this->all_keys()));
    this->fill_block("{}");
    for (const RcKey *k : this->all_keys()) {
        SCOPED_TRACE(k->path);
        if (k->has_default)
            EXPECT_TRUE(holds_default(&this->block(), *k));
        else
            EXPECT_EQ(value_at(&this->block(), *k), k->expected);
    }
}

/* ---- descriptors ------------------------------------------------------- */

TYPED_TEST(VoipParamsRcBlockTest, DescriptorsFollowFillOrder)
{
    this->describe();
    // Fatal, because the loop below reads one descriptor per row.
    ASSERT_EQ(this->table_count(), (pj_uint64_t)TypeParam::key_count());
    int dyn = 0;
    for (size_t i = 0; i < TypeParam::key_count(); ++i) {
        const RcKey &k = TypeParam::keys()[i];
        const voip_param_desc_t &d = this->table()[i];
        SCOPED_TRACE(k.path);
        EXPECT_EQ(d.offset, (pj_int32_t)k.offset);
        EXPECT_EQ(d.size, k.width);
        // Only two types exist here: signed, unsigned and one-byte integers all count as INT, and
        // the size field tells their widths apart.
        EXPECT_EQ(d.type, k.type == ko_test::F32 ? VOIP_PARAM_TYPE_FLOAT : VOIP_PARAM_TYPE_INT);
        EXPECT_EQ(d.dyn, k.dyn ? 1 : 0);
        EXPECT_EQ(d.elem_size, 0);
        EXPECT_STREQ(d.section, TypeParam::kSection);
        EXPECT_STREQ(d.name, k.name);
        dyn += d.dyn;
    }
    EXPECT_EQ(dyn, TypeParam::kDynRows);
}

// Describing the whole record must give this section the same rows as describing it alone,
// otherwise override indexes would depend on which route built the table.
TYPED_TEST(VoipParamsRcBlockTest, WholeDescribeGivesTheSameTable)
{
    this->describe();
    std::unique_ptr<voip_param_desc_tables_t> whole(new voip_param_desc_tables_t);
    // The comparison runs over the table's full capacity, so rows beyond the used ones must be
    // zero rather than leftover memory.
    std::memset(whole.get(), 0, sizeof(*whole));
    describe_voip_params(this->pool(), nullptr, whole.get());
    ASSERT_EQ(TypeParam::count(*whole), (pj_uint64_t)TypeParam::key_count());
    EXPECT_EQ(std::memcmp(TypeParam::table(*whole), this->table(),
                          sizeof(voip_param_desc_t) * TypeParam::kTableCap),
              0);
}

/* ---- rule overrides ---------------------------------------------------- */

/* Each key alone: one override per dyn-capable member it feeds, naming the
 * member's own descriptor with the converted value; none for the others. */
TYPED_TEST(VoipParamsRcBlockTest, EachKeyAloneOverridesOnlyItsMembers)
{
    this->describe();
    // Rows that share a key would repeat the same rule, so a key already inserted is skipped.
    std::set<std::string> done;
    for (const RcKey *k : this->all_keys()) {
        if (!done.insert(k->key).second)
            continue;
        SCOPED_TRACE(k->key);
        this->fill_rule(object_of({k}));
        // Every overridable row fed by this key, in row order. It stays empty for a key that
        // cannot be overridden, and the rule must then record nothing.
        std::vector<size_t> want;
        for (size_t i = 0; i < TypeParam::key_count(); ++i)
            if (TypeParam::keys()[i].dyn && std::strcmp(TypeParam::keys()[i].key, k->key) == 0)
                want.push_back(i);
        ASSERT_EQ(this->entry_->override_count, want.size());
        for (size_t n = 0; n < want.size(); ++n) {
            const RcKey &r = TypeParam::keys()[want[n]];
            EXPECT_EQ(this->entry_->overrides[n].index, want[n]);
            EXPECT_EQ(this->entry_->overrides[n].width, r.width);
            // Width and type come from the member's own row, the number from the first row of the
            // key: both members receive the same text.
            EXPECT_EQ(override_bytes(this->entry_->overrides[n]), bytes_of(r, k->expected));
        }
    }
    EXPECT_TRUE(this->log_.lines().empty());
}

/* A default never becomes an override, and an override may carry the value
 * the default would have given or its opposite. */
TYPED_TEST(VoipParamsRcBlockTest, OverrideHoldsConvertedValueNotDefault)
{
    this->describe();
    this->fill_rule(TypeParam::kHeldRule);
    const std::vector<PathValue> held = TypeParam::held();
    ASSERT_EQ(this->entry_->override_count, held.size());
    for (size_t n = 0; n < held.size(); ++n) {
        SCOPED_TRACE(held[n].path);
        const RcKey &k = this->row(held[n].path);
        const voip_param_override_t &o = this->entry_->overrides[n];
        EXPECT_EQ(o.index, this->index_of(k));
        EXPECT_EQ(o.width, k.width);
        // Compared as bytes made from the same number, since a value such as 0.1 has no exact
        // binary form.
        EXPECT_EQ(override_bytes(o), bytes_of(k, held[n].value));
    }
}

TYPED_TEST(VoipParamsRcBlockTest, EachRuleFillStartsAFreshList)
{
    this->describe();
    // Makes the entry look full and fills its slots with junk. A fill that appended would find no
    // room, and one that only reset the count would leave 0x5A behind.
    this->entry_->override_count = VOIP_PARAM_MAX_OVERRIDES;
    std::memset(this->entry_->overrides, 0x5A, sizeof(this->entry_->overrides));
    this->fill_rule(TypeParam::kOneKeyRule);
    ASSERT_EQ(this->entry_->override_count, 1);
    EXPECT_EQ(this->entry_->overrides[0].index, this->index_of(this->row(TypeParam::kOneKeyPath)));
    /* The unused slots are cleared, not left from the earlier rule. */
    EXPECT_EQ(this->entry_->overrides[1].index, 0);
    // Index 0 is also the index of a real row, so the zero width is checked along with it.
    EXPECT_EQ(this->entry_->overrides[1].width, 0);

    this->fill_rule("{}");
    EXPECT_EQ(this->entry_->override_count, 0);
}

TYPED_TEST(VoipParamsRcBlockTest, AnyNonZeroModeIsARule)
{
    this->describe();
    for (int mode : {2, 7}) {
        SCOPED_TRACE(mode);
        // A real block is passed this time, unlike in fill_rule, to show that a non-zero mode
        // leaves it alone even when it could write to it.
        const std::vector<pj_uint8_t> before = this->block_bytes();
        TypeParam::fill(mode, this->section(TypeParam::kOneKeyRule), &this->block(),
                        this->tables_.get(), this->entry_.get());
        // Still one on the second pass, because each rule fill starts its list again.
        EXPECT_EQ(this->entry_->override_count, 1);
        EXPECT_EQ(this->block_bytes(), before);
        // Rule fills read the table and must not add descriptors to it.
        EXPECT_EQ(this->table_count(), (pj_uint64_t)TypeParam::key_count());
    }
}

/* The table does not describe this layout (a table from another fill, or
 * a width that disagrees): the key is refused and named by offset. */
TYPED_TEST(VoipParamsRcBlockTest, DescriptorOfOtherWidthIsRefusedAndLogged)
{
    const RcKey &narrow = this->row(TypeParam::kNarrowPath);
    const RcKey &wide = this->row(TypeParam::kWidePath);
    ASSERT_EQ(narrow.width, 1u);
    ASSERT_EQ(wide.width, 4u);
    // A table of one hand-made row in place of describe(). Offset, type and dyn flag suit the
    // narrow member, so the wrong size of 4 is the only ground for refusing it.
    voip_param_desc_t &d = TypeParam::table(*this->tables_)[0];
    d.offset = (pj_int32_t)narrow.offset;
    d.size = 4;
    d.type = VOIP_PARAM_TYPE_INT;
    d.dyn = 1;
    this->table_count() = 1;
    // The narrow key finds its offset with another width; the wide key finds no row at all. Both
    // are refused and logged.
    this->fill_rule("{" + quoted(narrow.key) + ":\"1\"," + quoted(wide.key) + ":\"9\"}");
    EXPECT_EQ(this->entry_->override_count, 0);
    EXPECT_TRUE(this->log_.contains("Can't find dyn param at offset " +
                                    std::to_string(narrow.offset)));
    EXPECT_TRUE(this->log_.contains("Can't find dyn param at offset " +
                                    std::to_string(wide.offset)));
}

TYPED_TEST(VoipParamsRcBlockTest, NothingRecordedWithoutTableOrEntry)
{
    // The order of these cases matters: the empty-table case must come before describe() fills
    // tables_.
    const std::string rule = TypeParam::kPairDoc;
    /* No tables at all. */
    TypeParam::fill(1, this->section(rule), nullptr, nullptr, this->entry_.get());
    EXPECT_EQ(this->entry_->override_count, 0);
    /* An empty table. */
    this->fill_rule(rule);
    EXPECT_EQ(this->entry_->override_count, 0);
    /* No entry: the table is only read. */
    this->describe();
    TypeParam::fill(1, this->section(rule), nullptr, this->tables_.get(), nullptr);
    EXPECT_EQ(this->table_count(), (pj_uint64_t)TypeParam::key_count());
    /* A missing rule element reads as an empty one. */
    TypeParam::fill(1, nullptr, nullptr, this->tables_.get(), this->entry_.get());
    EXPECT_EQ(this->entry_->override_count, 0);
    // Absent or empty tables are passed over in silence. A table that has rows but no fitting one
    // is logged, as the test above shows.
    EXPECT_TRUE(this->log_.lines().empty());
}

/* ---- through the whole fill -------------------------------------------- */

TYPED_TEST(VoipParamsRcBlockTest, RulesNeverTouchTheBlock)
{
    const std::string section = quoted(TypeParam::kSection);
    const std::string rules = quoted(TypeParam::kRules);
    const std::string block_doc = TypeParam::kPairDoc;
    // Two rules: the first holds all keys and overflows the override list, the second holds one
    // key and shows that the next rule still gets a list of its own.
    const std::string rule_list =
        "[" + object_of(this->all_keys()) + "," + TypeParam::kOneKeyRule + "]";
    fill_in_voip_params(this->pool(), this->doc("{" + section + ":" + block_doc + "}"),
                        this->p_.get(), this->tables_.get());
    // The reference state: the same block section with no rule list in the document.
    const std::vector<pj_uint8_t> without_rules = this->block_bytes();

    // The second fill has to describe into an empty table, as the first one did.
    std::memset(this->tables_.get(), 0, sizeof(*this->tables_));
    fill_in_voip_params(this->pool(),
                        this->doc("{" + section + ":" + block_doc + "," + rules + ":" +
                                  rule_list + "}"),
                        this->p_.get(), this->tables_.get());
    EXPECT_EQ(this->block_bytes(), without_rules);
    EXPECT_EQ(value_at(&this->block(), this->row(TypeParam::kPairCheck.path)),
              TypeParam::kPairCheck.value);
    auto &rate = TypeParam::rate(*this->p_);
    ASSERT_EQ(rate.dyn_count, 2);
    // Stops at the limit although the rule names more overridable keys than that.
    EXPECT_EQ(rate.dyn[0].override_count, VOIP_PARAM_MAX_OVERRIDES);
    ASSERT_EQ(rate.dyn[1].override_count, 1);
    EXPECT_EQ(rate.dyn[1].overrides[0].index,
              this->index_of(this->row(TypeParam::kOneKeyPath)));
}

/* The fill's own store gives the indexes a caller's store would. */
TYPED_TEST(VoipParamsRcBlockTest, FillWithoutStoreGivesSameOverrides)
{
    // Only rules and no block section, so descriptors must be available even though the document
    // never mentions the block.
    const std::string json = "{" + quoted(TypeParam::kRules) + ":[" +
                             object_of(this->all_keys()) + "," + TypeParam::kOrderRule + "]}";
    fill_in_voip_params(this->pool(), this->doc(json), this->p_.get(), this->tables_.get());
    // Keeps the first result, since the next fill overwrites the rules in p_.
    std::unique_ptr<voip_params_t> with_store(new voip_params_t);
    *with_store = *this->p_;

    // The same document with no table from the caller; the indexes must not depend on who provides
    // the storage.
    fill_in_voip_params(this->pool(), this->doc(json), this->p_.get(), nullptr);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto &a = TypeParam::rate(*with_store).dyn[i];
        const auto &b = TypeParam::rate(*this->p_).dyn[i];
        // Guards the comparison below, which two empty lists would also pass.
        ASSERT_GT(b.override_count, 0);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    }
    const auto &second = TypeParam::rate(*this->p_).dyn[1];
    const std::vector<const char *> order = TypeParam::order();
    // Fatal, so the loop does not read slots that were never recorded.
    ASSERT_EQ(second.override_count, order.size());
    for (size_t n = 0; n < order.size(); ++n)
        EXPECT_EQ(second.overrides[n].index, this->index_of(this->row(order[n]))) << order[n];
}

} // namespace
