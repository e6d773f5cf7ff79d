/*
 * Holds the table of audio rate-control keys and tests what is particular to filling that section.
 * A row pairs a document key with the member it feeds, the text to write and the value expected
 * back. Rows stand in fill order, so a row's position is also its descriptor index. The tests
 * drive fill_in_rc in two ways: mode 0 writes a block and describes its members, while a non-zero
 * mode turns a rule into a list of overrides. Overrides name members by descriptor index, so
 * describe() has to run before fill_rule().
 */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Expands to four fields of a row: the member's name, the path that log messages use, its offset
// inside the block and its width. Offset and width come from the struct itself, so moving or
// resizing a member needs no edit in the table.
#define M(m) #m, "p->" #m, offsetof(voip_rc_params_t, m), sizeof(voip_rc_params_t::m)
// For members the filler leaves alone when their key is absent. The 0 only fills the slot of the
// default value; the block tests look at has_default before they use it.
#define NO_DEF false, 0

namespace ko_test {

/* The "rc" section. */
const RcKey kAudioRcKeys[] = {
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

// The shared block tests hand the rows out as a bare pointer, which loses the array's length, so
// the count is kept beside it.
const size_t kAudioRcKeyCount = std::size(kAudioRcKeys);

} // namespace ko_test

namespace {

using ko_test::VoipParamsTest;
using ko_test::RcKey;
using ko_test::bytes_of;
using ko_test::object_of;
using ko_test::override_bytes;
using ko_test::value_at;

// A reference with the bound in its type, so the length stays known at compile time.
const RcKey (&kRcKeys)[std::size(ko_test::kAudioRcKeys)] = ko_test::kAudioRcKeys;
constexpr size_t kRcCount = std::size(ko_test::kAudioRcKeys);
// Adding or removing a row stops the build here. That is the moment to recheck the indexes written
// as plain numbers below, such as 3 for fpp and 6 for maxrtt.
static_assert(kRcCount == 51, "the rc section has 51 keys");

std::vector<const RcKey *> all_keys() { return ko_test::keys_of(kRcKeys, kRcCount); }

class VoipParamsRcTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        // A new record for each test, because a fill keeps members that have no filler default and
        // values would otherwise leak between tests.
        p_.reset(new voip_params_t);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
        tables_ = fresh_tables();
        entry_.reset(new voip_rc_dyn_entry_t);
        std::memset(entry_.get(), 0, sizeof(*entry_));
        // Cleared last, so that a test sees only the messages of its own fills.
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
        // No entry is passed, since mode 0 records no overrides.
        fill_in_rc(0, rc_object(object), &p_->rate_control.audio.def, tables_.get(), nullptr);
    }

    /* Mode 1 of entry_ from one rule element, against tables_. */
    void fill_rule(const std::string &object, int mode = 1)
    {
        fill_in_rc(mode, rc_object(object), nullptr, tables_.get(), entry_.get());
    }

    // An empty node and no block: the only result is the descriptor rows in tables_, which rule
    // fills then search.
    void describe() { fill_in_rc(0, voip_param_empty_node(), nullptr, tables_.get(), nullptr); }

    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
    std::unique_ptr<voip_rc_dyn_entry_t> entry_;
};

/* ---- block ------------------------------------------------------------- */

/* The one member the defaults routine computes rather than the filler:
 * the mean of the codec's average and peak rates, rounded down, summed
 * without wrapping. */
TEST_F(VoipParamsRcTest, DefaultsRoutineSetsInitBitrateFromTheCodecRates)
{
    // Rates of 20001 and 30000, for example, would give 25000.5 and so 25000. Casting the first
    // operand is enough to make the whole sum a double.
    const ko_voip_opus_defaults_t *opus = ko_voip_opus_defaults();
    const voip_rc_params_t &b = p_->rate_control.audio.def;
    EXPECT_EQ((double)b.init_bitrate, std::floor(((double)opus->avg_bps + opus->max_bps) / 2));
    EXPECT_EQ(b.low_data_usage_mode, 0);
}

TEST_F(VoipParamsRcTest, LowDataUsageModeHasNoKey)
{
    // Starts at 1 while the document says 0, so a store through that name would show. The
    // neighbouring low_data_usage_bitrate does have a key, and its 9000 proves that the object was
    // read.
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
    // All four end at zero for two reasons: c2_mode has a filler default of 0, while the other
    // three have none and keep the zero of the defaults routine.
    EXPECT_EQ(b.max_bwe, 0);
    EXPECT_EQ(b.c2_mode, 0);
    EXPECT_EQ(b.frames_per_packet, 0);
    EXPECT_EQ(b.enable_dtx, 0);
    // The message names the member path, not the document key: the key maxbwe is reported as
    // p->max_bwe.
    EXPECT_TRUE(log_.contains("Parameter p->max_bwe conversion fails"));
    EXPECT_TRUE(log_.contains("Parameter p->frames_per_packet conversion fails"));
    /* Enumerated modes and booleans fail without a word. */
    EXPECT_FALSE(log_.contains("p->c2_mode"));
    EXPECT_FALSE(log_.contains("p->enable_dtx"));
}

/* ---- descriptors ------------------------------------------------------- */

TEST_F(VoipParamsRcTest, FullTableStillFillsTheBlock)
{
    // The count claims a full table before the fill starts. Describing has to stop at the cap, yet
    // the values must still reach the block.
    tables_->rc_count = VOIP_PARAM_DESC_RC_CAP;
    fill_block(R"({"fpp":"4"})");
    EXPECT_EQ(tables_->rc_count, (pj_uint64_t)VOIP_PARAM_DESC_RC_CAP);
    EXPECT_EQ(p_->rate_control.audio.def.frames_per_packet, 4);
}

/* ---- rule overrides ---------------------------------------------------- */

TEST_F(VoipParamsRcTest, OverridesKeepFillOrderNotDocumentOrder)
{
    describe();
    // The rule names maxrtt first, but fpp is row 3 and maxrtt row 6, so fpp must take slot 0.
    fill_rule(R"({"maxrtt":"500","fpp":"3"})");
    ASSERT_EQ(entry_->override_count, 2);
    const voip_param_override_t &fpp = entry_->overrides[0];
    const voip_param_override_t &rtt = entry_->overrides[1];
    EXPECT_EQ(fpp.index, 3);
    EXPECT_EQ(fpp.width, 1);
    EXPECT_EQ(fpp.value[0], 3);
    EXPECT_EQ(rtt.index, 6);
    EXPECT_EQ(rtt.width, 4);
    // The value is kept as raw bytes, so it is copied into an integer rather than read through a
    // cast pointer.
    pj_int32_t v;
    std::memcpy(&v, rtt.value, 4);
    EXPECT_EQ(v, 500);
}

TEST_F(VoipParamsRcTest, UnconvertibleRuleValueRecordsNothing)
{
    describe();
    // Only fpp converts. The failed keys must not leave an empty slot, so fpp is the first and
    // only override.
    fill_rule(R"({"maxbwe":"fast","c2_mode":"fast","fpp":"2"})");
    ASSERT_EQ(entry_->override_count, 1);
    EXPECT_EQ(entry_->overrides[0].index, 3);
    // A count rather than a plain search, so a second report of the same failure would be noticed.
    EXPECT_EQ(log_.count("Parameter p->max_bwe conversion fails"), 1u);
    EXPECT_FALSE(log_.contains("c2_mode"));
}

TEST_F(VoipParamsRcTest, SeventeenthOverrideIsDroppedSilently)
{
    describe();
    // The object holds every key, 46 of them overridable, so the list fills up long before the
    // rule is used up.
    fill_rule(object_of(all_keys()));
    ASSERT_EQ(entry_->override_count, VOIP_PARAM_MAX_OVERRIDES);
    /* Row 0 is not dyn-capable; rows 1 to 16 are the first sixteen. */
    for (int i = 0; i < VOIP_PARAM_MAX_OVERRIDES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry_->overrides[i].index, i + 1);
        // Slot i belongs to row i + 1 because row 0 is skipped: slot 2 holds row 3, fpp, with the
        // value 3.
        EXPECT_EQ(override_bytes(entry_->overrides[i]),
                  bytes_of(kRcKeys[i + 1], kRcKeys[i + 1].expected));
    }
    EXPECT_TRUE(log_.lines().empty());
}

/* A count beyond the table's room must not send the look-up past it. */
TEST_F(VoipParamsRcTest, LookupStaysInsideTheTable)
{
    describe();
    tables_->rc_count = 100000;
    // This key belongs to the last row. With 51 rows described, the expected index is 50, whatever
    // the overstated count says.
    fill_rule(R"({"audio_resend_interval_msec":"5"})");
    ASSERT_EQ(entry_->override_count, 1);
    EXPECT_EQ(entry_->overrides[0].index, kRcCount - 1);
}

} // namespace
