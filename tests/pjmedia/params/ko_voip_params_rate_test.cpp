#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

using ko_test::ValueType;
using ko_test::I8;
using ko_test::U8;
using ko_test::I32;
using ko_test::U32;
using ko_test::F32;
using ko_test::read_value;
using ko_test::value_bytes;
using ko_test::override_bytes;
using ko_test::quoted;

/* One key of the "rc" section, in fill order: its position is the index
 * of its rc descriptor. text differs from the default so a missed key or
 * a default written after the read shows. */
struct RcKey
{
    const char *key;
    const char *name;
    size_t offset;
    size_t width;
    ValueType type;
    bool has_default;
    double def;
    const char *text;
    double expected;
    bool dyn;
};

#define M(m) #m, offsetof(voip_rc_params_t, m), sizeof(voip_rc_params_t::m)
#define NO_DEF false, 0

const RcKey kRcKeys[] = {
    {"enable_audio_piggyback_feature", M(enable_audio_piggyback_feature), I32, true, 1, "0", 0, false},
    {"enable", M(enable_rate_control), U8, true, 1, "false", 0, true},
    {"dtx", M(enable_dtx), I32, NO_DEF, "1", 1, true},
    {"fpp", M(frames_per_packet), I8, NO_DEF, "3", 3, true},
    {"minfpp", M(min_frames_per_packet), I8, NO_DEF, "-2", -2, true},
    {"maxfpp", M(max_frames_per_packet), I8, NO_DEF, "6", 6, true},
    {"maxrtt", M(ratecontrol_maxrtt), I32, NO_DEF, "500", 500, true},
    {"init_bitrate", M(init_bitrate), I32, NO_DEF, "24000", 24000, true},
    {"target_bitrate", M(target_bitrate), I32, NO_DEF, "32000", 32000, true},
    {"pkt_size_thresh_bitrate", M(pkt_size_thresh_bitrate), I32, NO_DEF, "20000", 20000, true},
    {"low_data_usage_bitrate", M(low_data_usage_bitrate), I32, NO_DEF, "12000", 12000, true},
    {"vid_max_br_pct", M(vid_max_br_pct), I32, NO_DEF, "80", 80, true},
    {"maxfpp_duration", M(max_frames_per_packet_duration), I32, NO_DEF, "120", 120, true},
    {"maxbwe", M(max_bwe), I32, NO_DEF, "0x20000", 0x20000, true},
    {"dtx_wait_period", M(dtx_wait_period), I32, NO_DEF, "300", 300, true},
    {"early_rtt_computation", M(early_rtt_computation), I32, NO_DEF, "true", 1, true},
    {"enable_audio_oob_fec_feature", M(enable_audio_oob_fec_feature), I32, NO_DEF, "1", 1, true},
    {"enable_audio_oob_fec_for_sender", M(enable_audio_oob_fec_for_sender), I32, NO_DEF, "1", 1, true},
    {"audio_oob_fec_ratio", M(audio_oob_fec_ratio), F32, true, 0.5, "0.75", 0.75, true},
    {"audio_oob_fec_min_pkts", M(audio_oob_fec_min_pkts), I32, true, 1, "2", 2, true},
    {"audio_oob_fec_max_pkts", M(audio_oob_fec_max_pkts), I32, true, 4, "6", 6, true},
    {"enable_audio_pkt_piggyback_for_sender", M(enable_audio_pkt_piggyback_for_sender), I32, NO_DEF, "1", 1, true},
    {"audio_piggyback_timeout_msec", M(audio_piggyback_timeout_msec), I32, true, 80, "120", 120, true},
    {"c2_mode", M(c2_mode), I32, true, 0, "2", 2, true},
    {"c2_max_frames", M(c2_max_frames), I32, true, 9, "12", 12, true},
    {"c2_max_pkts", M(c2_max_pkts), I32, true, 3, "5", 5, true},
    {"c2_min_battery", M(c2_min_battery), I32, true, 20, "15", 15, true},
    {"c2_overlap", M(c2_overlap), I32, true, 1, "0", 0, true},
    {"c2_max_cpu", M(c2_max_cpu), I32, true, 10, "25", 25, true},
    {"c2_timeout", M(c2_timeout), I32, NO_DEF, "4000", 4000, true},
    {"c2_nack", M(c2_nack), I32, true, 1, "0", 0, true},
    {"fec_mode", M(fec_mode), I32, true, 0, "3", 3, true},
    {"fec_frames", M(fec_frames), U8, true, 0, "2", 2, true},
    {"fec_pkts", M(fec_pkts), U8, true, 1, "200", 200, true},
    {"fec_timeout", M(fec_timeout), U32, true, 0, "4294967295", 4294967295.0, true},
    {"fec_nack", M(fec_nack), I32, true, 1, "0", 0, true},
    {"enable_unknown_net_fix", M(enable_unknown_net_fix), I32, NO_DEF, "1", 1, false},
    {"enable_remb_throttling", M(enable_remb_throttling), I32, NO_DEF, "1", 1, false},
    {"rx_throttled_kbps", M(rx_throttled_kbps), U32, true, 10000, "64", 64, true},
    {"nack_delay", M(nack_delay), I32, NO_DEF, "40", 40, true},
    {"nack_timeout", M(nack_timeout), I32, NO_DEF, "900", 900, true},
    {"jb_hist_cutoff", M(jb_hist_cutoff), F32, true, 100.0, "97.5", 97.5, true},
    {"jb_pk_max_num", M(jb_pk_max_num), I8, true, 0, "4", 4, false},
    {"jb_pk_agg", M(jb_pk_agg), I32, true, 0, "1", 1, false},
    {"jb_pk_trigger", M(jb_pk_trigger), I8, true, 2, "3", 3, true},
    {"jb_pk_max_hold", M(jb_pk_max_hold), I32, true, 20000, "15000", 15000, true},
    {"jb_pk_max_period", M(jb_pk_max_period), I32, true, 10000, "5000", 5000, true},
    {"jb_pk_threshold_ms", M(jb_pk_threshold_ms), I32, true, 78, "100", 100, true},
    {"app_mode", M(app_mode), I32, true, 0, "1", 1, true},
    {"min_plr_to_opus", M(min_plr_to_opus), I32, NO_DEF, "7", 7, true},
    {"audio_resend_interval_msec", M(audio_resend_interval_msec), U32, NO_DEF, "250", 250, true},
};

#undef M
#undef NO_DEF

constexpr size_t kRcCount = std::size(kRcKeys);
static_assert(kRcCount == 51, "the rc section has 51 keys");

double value_at(const void *block, const RcKey &k)
{
    return read_value(static_cast<const char *>(block) + k.offset, k.type);
}

/* The value bytes an override of k must carry for the value v. */
std::vector<pj_uint8_t> bytes_of(const RcKey &k, double v)
{
    return value_bytes(k.type, k.width, v);
}

/* {"k1":"t1",...} over the given keys. */
std::string object_of(const std::vector<const RcKey *> &keys)
{
    std::string json = "{";
    for (const RcKey *k : keys)
        json += (json.size() > 1 ? "," : "") + quoted(k->key) + ":" + quoted(k->text);
    return json + "}";
}

std::vector<const RcKey *> all_keys()
{
    std::vector<const RcKey *> v;
    for (const RcKey &k : kRcKeys)
        v.push_back(&k);
    return v;
}

class VoipParamsRcTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        p_.reset(new voip_params_t);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
        tables_ = fresh_tables();
        entry_.reset(new voip_rc_dyn_entry_t);
        std::memset(entry_.get(), 0, sizeof(*entry_));
        log_.clear();
    }

    /* The "rc" object of {"rc":<object>}. */
    const voip_param_node *rc_object(const std::string &object)
    {
        return voip_param_deserializer_section(doc("{\"rc\":" + object + "}"), "rc");
    }

    /* Mode 0 of the record's block, with the descriptor tables. */
    void fill_block(const std::string &object)
    {
        fill_in_rc(0, rc_object(object), &p_->rate_control.audio.def, tables_.get(), nullptr);
    }

    /* Mode 1 of entry_ from one rule element, against tables_. */
    void fill_rule(const std::string &object, int mode = 1)
    {
        fill_in_rc(mode, rc_object(object), nullptr, tables_.get(), entry_.get());
    }

    void describe() { fill_in_rc(0, voip_param_empty_node(), nullptr, tables_.get(), nullptr); }

    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
    std::unique_ptr<voip_rc_dyn_entry_t> entry_;
};

/* ---- block ------------------------------------------------------------- */

TEST_F(VoipParamsRcTest, EveryKeyLandsInItsMember)
{
    fill_block(object_of(all_keys()));
    for (const RcKey &k : kRcKeys) {
        SCOPED_TRACE(k.key);
        /* The float texts are exact in binary. */
        EXPECT_EQ(value_at(&p_->rate_control.audio.def, k), k.expected);
    }
    EXPECT_FALSE(log_.contains("conversion fails"));
}

TEST_F(VoipParamsRcTest, DefaultsRoutineLeavesFillerDefaultsAndZeros)
{
    const ko_voip_opus_defaults_t *opus = ko_voip_opus_defaults();
    const voip_rc_params_t &b = p_->rate_control.audio.def;
    for (const RcKey &k : kRcKeys) {
        SCOPED_TRACE(k.key);
        double want = k.has_default ? k.def : 0;
        if (k.offset == offsetof(voip_rc_params_t, init_bitrate))
            want = ((double)opus->avg_bps + opus->max_bps) / 2;
        EXPECT_EQ(value_at(&b, k), want);
    }
    EXPECT_EQ(b.low_data_usage_mode, 0);
    /* Rounding down shows only with an odd sum; the stand-in's is even. */
    EXPECT_EQ(b.init_bitrate, (pj_int32_t)((opus->avg_bps + opus->max_bps) / 2));
}

/* A filler default is written on every fill; a member without one keeps
 * whatever the previous fill stored. */
TEST_F(VoipParamsRcTest, RefillWithoutKeysResetsOnlyDefaultedMembers)
{
    fill_block(object_of(all_keys()));
    fill_block("{}");
    for (const RcKey &k : kRcKeys) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(value_at(&p_->rate_control.audio.def, k), k.has_default ? k.def : k.expected);
    }
}

TEST_F(VoipParamsRcTest, LowDataUsageModeHasNoKey)
{
    p_->rate_control.audio.def.low_data_usage_mode = 1;
    fill_block(R"({"low_data_usage_mode":"0","low_data_usage_bitrate":"9000"})");
    EXPECT_EQ(p_->rate_control.audio.def.low_data_usage_mode, 1);
    EXPECT_EQ(p_->rate_control.audio.def.low_data_usage_bitrate, 9000);
    for (pj_uint64_t i = 0; i < tables_->rc_count; ++i)
        EXPECT_NE(tables_->rc[i].offset,
                  (pj_int32_t)offsetof(voip_rc_params_t, low_data_usage_mode));
}

TEST_F(VoipParamsRcTest, FailedConversionsKeepTheMember)
{
    fill_block(R"({"maxbwe":"fast","c2_mode":"fast","fpp":"x","dtx":"maybe"})");
    const voip_rc_params_t &b = p_->rate_control.audio.def;
    EXPECT_EQ(b.max_bwe, 0);
    EXPECT_EQ(b.c2_mode, 0);
    EXPECT_EQ(b.frames_per_packet, 0);
    EXPECT_EQ(b.enable_dtx, 0);
    EXPECT_TRUE(log_.contains("Parameter p->max_bwe conversion fails"));
    EXPECT_TRUE(log_.contains("Parameter p->frames_per_packet conversion fails"));
    /* Enumerated modes and booleans fail without a word. */
    EXPECT_FALSE(log_.contains("p->c2_mode"));
    EXPECT_FALSE(log_.contains("p->enable_dtx"));
}

/* ---- descriptors ------------------------------------------------------- */

TEST_F(VoipParamsRcTest, DescriptorsFollowFillOrder)
{
    describe();
    ASSERT_EQ(tables_->rc_count, (pj_uint64_t)kRcCount);
    int dyn = 0;
    for (size_t i = 0; i < kRcCount; ++i) {
        const RcKey &k = kRcKeys[i];
        const voip_param_desc_t &d = tables_->rc[i];
        SCOPED_TRACE(k.key);
        EXPECT_EQ(d.offset, (pj_int32_t)k.offset);
        EXPECT_EQ(d.size, k.width);
        EXPECT_EQ(d.type, k.type == F32 ? VOIP_PARAM_TYPE_FLOAT : VOIP_PARAM_TYPE_INT);
        EXPECT_EQ(d.dyn, k.dyn ? 1 : 0);
        EXPECT_STREQ(d.section, "rc");
        EXPECT_STREQ(d.name, k.name);
        dyn += d.dyn;
    }
    EXPECT_EQ(dyn, 46);
}

TEST_F(VoipParamsRcTest, WholeDescribeGivesTheSameRcTable)
{
    describe();
    std::unique_ptr<voip_param_desc_tables_t> whole(new voip_param_desc_tables_t);
    std::memset(whole.get(), 0, sizeof(*whole));
    describe_voip_params(pool(), nullptr, whole.get());
    ASSERT_EQ(whole->rc_count, (pj_uint64_t)kRcCount);
    EXPECT_EQ(std::memcmp(whole->rc, tables_->rc, sizeof(whole->rc)), 0);
}

TEST_F(VoipParamsRcTest, FullTableStillFillsTheBlock)
{
    tables_->rc_count = VOIP_PARAM_DESC_RC_CAP;
    fill_block(R"({"fpp":"4"})");
    EXPECT_EQ(tables_->rc_count, (pj_uint64_t)VOIP_PARAM_DESC_RC_CAP);
    EXPECT_EQ(p_->rate_control.audio.def.frames_per_packet, 4);
}

/* ---- rule overrides ---------------------------------------------------- */

/* Each key alone: a dyn-capable key gives one override naming its own
 * descriptor with the converted value; the others give none. */
TEST_F(VoipParamsRcTest, EachKeyAloneOverridesOnlyItsMember)
{
    describe();
    for (size_t i = 0; i < kRcCount; ++i) {
        const RcKey &k = kRcKeys[i];
        SCOPED_TRACE(k.key);
        fill_rule(object_of({&k}));
        if (!k.dyn) {
            EXPECT_EQ(entry_->override_count, 0);
            continue;
        }
        ASSERT_EQ(entry_->override_count, 1);
        EXPECT_EQ(entry_->overrides[0].index, i);
        EXPECT_EQ(entry_->overrides[0].width, k.width);
        EXPECT_EQ(override_bytes(entry_->overrides[0]), bytes_of(k, k.expected));
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsRcTest, OverridesKeepFillOrderNotDocumentOrder)
{
    describe();
    fill_rule(R"({"maxrtt":"500","fpp":"3"})");
    ASSERT_EQ(entry_->override_count, 2);
    const voip_param_override_t &fpp = entry_->overrides[0];
    const voip_param_override_t &rtt = entry_->overrides[1];
    EXPECT_EQ(fpp.index, 3);
    EXPECT_EQ(fpp.width, 1);
    EXPECT_EQ(fpp.value[0], 3);
    EXPECT_EQ(rtt.index, 6);
    EXPECT_EQ(rtt.width, 4);
    pj_int32_t v;
    std::memcpy(&v, rtt.value, 4);
    EXPECT_EQ(v, 500);
}

/* A default never becomes an override, and an override may carry the value
 * the default would have given or its opposite. */
TEST_F(VoipParamsRcTest, OverrideHoldsConvertedValueNotDefault)
{
    describe();
    fill_rule(R"({"enable":"false","c2_max_frames":"9"})");
    ASSERT_EQ(entry_->override_count, 2);
    EXPECT_EQ(entry_->overrides[0].index, 1);
    EXPECT_EQ(entry_->overrides[0].width, 1);
    EXPECT_EQ(entry_->overrides[0].value[0], 0);
    EXPECT_EQ(entry_->overrides[1].index, 24);
    EXPECT_EQ(override_bytes(entry_->overrides[1]), bytes_of(kRcKeys[24], 9));
}

TEST_F(VoipParamsRcTest, UnconvertibleRuleValueRecordsNothing)
{
    describe();
    fill_rule(R"({"maxbwe":"fast","c2_mode":"fast","fpp":"2"})");
    ASSERT_EQ(entry_->override_count, 1);
    EXPECT_EQ(entry_->overrides[0].index, 3);
    EXPECT_EQ(log_.count("Parameter p->max_bwe conversion fails"), 1u);
    EXPECT_FALSE(log_.contains("c2_mode"));
}

TEST_F(VoipParamsRcTest, SeventeenthOverrideIsDroppedSilently)
{
    describe();
    fill_rule(object_of(all_keys()));
    ASSERT_EQ(entry_->override_count, VOIP_PARAM_MAX_OVERRIDES);
    /* Row 0 is not dyn-capable; rows 1 to 16 are the first sixteen. */
    for (int i = 0; i < VOIP_PARAM_MAX_OVERRIDES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry_->overrides[i].index, i + 1);
        EXPECT_EQ(override_bytes(entry_->overrides[i]),
                  bytes_of(kRcKeys[i + 1], kRcKeys[i + 1].expected));
    }
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsRcTest, EachRuleFillStartsAFreshList)
{
    describe();
    entry_->override_count = VOIP_PARAM_MAX_OVERRIDES;
    std::memset(entry_->overrides, 0x5A, sizeof(entry_->overrides));
    fill_rule(R"({"fpp":"1"})");
    ASSERT_EQ(entry_->override_count, 1);
    EXPECT_EQ(entry_->overrides[0].index, 3);
    /* The unused slots are cleared, not left from the earlier rule. */
    EXPECT_EQ(entry_->overrides[1].index, 0);
    EXPECT_EQ(entry_->overrides[1].width, 0);

    fill_rule("{}");
    EXPECT_EQ(entry_->override_count, 0);
}

TEST_F(VoipParamsRcTest, AnyNonZeroModeIsARule)
{
    describe();
    voip_rc_params_t before = p_->rate_control.audio.def;
    fill_in_rc(7, rc_object(R"({"fpp":"2"})"), &p_->rate_control.audio.def, tables_.get(),
               entry_.get());
    EXPECT_EQ(entry_->override_count, 1);
    EXPECT_EQ(std::memcmp(&before, &p_->rate_control.audio.def, sizeof(before)), 0);
    EXPECT_EQ(tables_->rc_count, (pj_uint64_t)kRcCount);
}

/* The rc table does not describe this layout (a table from another fill,
 * or a width that disagrees): the key is refused and named by offset. */
TEST_F(VoipParamsRcTest, DescriptorOfOtherWidthIsRefusedAndLogged)
{
    voip_param_desc_t &d = tables_->rc[0];
    d.offset = (pj_int32_t)offsetof(voip_rc_params_t, enable_rate_control);
    d.size = 4;
    d.type = VOIP_PARAM_TYPE_INT;
    d.dyn = 1;
    tables_->rc_count = 1;
    fill_rule(R"({"enable":"1","maxrtt":"9"})");
    EXPECT_EQ(entry_->override_count, 0);
    EXPECT_TRUE(log_.contains(
        "Can't find dyn param at offset " +
        std::to_string(offsetof(voip_rc_params_t, enable_rate_control))));
    EXPECT_TRUE(log_.contains("Can't find dyn param at offset " +
                              std::to_string(offsetof(voip_rc_params_t, ratecontrol_maxrtt))));
}

TEST_F(VoipParamsRcTest, NothingRecordedWithoutTableOrEntry)
{
    const std::string rule = R"({"fpp":"3","maxrtt":"500"})";
    /* No tables at all. */
    fill_in_rc(1, rc_object(rule), nullptr, nullptr, entry_.get());
    EXPECT_EQ(entry_->override_count, 0);
    /* An empty rc table. */
    fill_rule(rule);
    EXPECT_EQ(entry_->override_count, 0);
    /* No entry: the table is only read. */
    describe();
    fill_in_rc(1, rc_object(rule), nullptr, tables_.get(), nullptr);
    EXPECT_EQ(tables_->rc_count, (pj_uint64_t)kRcCount);
    /* A missing rule element reads as an empty one. */
    fill_in_rc(1, nullptr, nullptr, tables_.get(), entry_.get());
    EXPECT_EQ(entry_->override_count, 0);
    EXPECT_TRUE(log_.lines().empty());
}

/* A count beyond the table's room must not send the look-up past it. */
TEST_F(VoipParamsRcTest, LookupStaysInsideTheTable)
{
    describe();
    tables_->rc_count = 100000;
    fill_rule(R"({"audio_resend_interval_msec":"5"})");
    ASSERT_EQ(entry_->override_count, 1);
    EXPECT_EQ(entry_->overrides[0].index, kRcCount - 1);
}

/* ---- through the whole fill -------------------------------------------- */

TEST_F(VoipParamsRcTest, RulesNeverTouchTheBlock)
{
    std::string rc = object_of({&kRcKeys[3], &kRcKeys[6]});
    std::string rules = "[" + object_of(all_keys()) + ",{\"fpp\":\"1\"}]";
    fill_in_voip_params(pool(), doc("{\"rc\":" + rc + "}"), p_.get(), tables_.get());
    voip_rc_params_t without_rules = p_->rate_control.audio.def;

    std::memset(tables_.get(), 0, sizeof(*tables_));
    fill_in_voip_params(pool(), doc("{\"rc\":" + rc + ",\"rc_dyn\":" + rules + "}"), p_.get(),
                        tables_.get());
    EXPECT_EQ(std::memcmp(&without_rules, &p_->rate_control.audio.def, sizeof(without_rules)),
              0);
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 2);
    EXPECT_EQ(p_->rate_control.audio.dyn[0].override_count, VOIP_PARAM_MAX_OVERRIDES);
    EXPECT_EQ(p_->rate_control.audio.dyn[1].override_count, 1);
}

/* The fill's own store gives the indexes a caller's store would. */
TEST_F(VoipParamsRcTest, FillWithoutStoreGivesSameOverrides)
{
    const std::string json =
        "{\"rc_dyn\":[" + object_of(all_keys()) + R"(,{"jb_pk_threshold_ms":"90","fpp":"2"}]})";
    fill_in_voip_params(pool(), doc(json), p_.get(), tables_.get());
    std::unique_ptr<voip_params_t> with_store(new voip_params_t);
    *with_store = *p_;

    fill_in_voip_params(pool(), doc(json), p_.get(), nullptr);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const voip_rc_dyn_entry_t &a = with_store->rate_control.audio.dyn[i];
        const voip_rc_dyn_entry_t &b = p_->rate_control.audio.dyn[i];
        ASSERT_GT(b.override_count, 0);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
    }
    EXPECT_EQ(p_->rate_control.audio.dyn[1].overrides[0].index, 3);
    EXPECT_EQ(p_->rate_control.audio.dyn[1].overrides[1].index, 47);
}

} // namespace
