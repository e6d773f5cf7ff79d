/*
 * Checks fill_in_voip_params and ko_call_init_voip_params_defaults as a whole: the default values,
 * the rule arrays and the descriptor tables. A test starts from a record holding the defaults and
 * a zeroed descriptor store, parses a JSON text through Doc, fills the record and then looks at
 * both. Several tests fill twice to show what survives a second document: entries beyond the new
 * count do, while the count and the overrides of a rewritten entry do not. The store is optional
 * for a fill, and the record is optional for describing.
 */
#include "ko_test.h"

#include <pj/errno.h>
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

// Ties a deserializer to a scope: created and parsed in the constructor, destroyed in the
// destructor. Copying is disabled because two copies would destroy the same document twice.
class Doc
{
public:
    Doc(pj_pool_factory *factory, const std::string &json)
    {
        // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(voip_param_deserializer_create(factory, json.c_str(),
                                                 VOIP_PARAM_DOC_RESERVE, &doc_),
                  PJ_SUCCESS);
        // A failed parse is only remembered here, not reported, because one test hands malformed
        // text to the filler on purpose.
        parsed_ = voip_param_deserializer_parse(&doc_);
    }
    ~Doc() { voip_param_deserializer_destroy(&doc_); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;

    // The pointer leads into this object and is good for no longer than the Doc lives.
    voip_param_deserializer *get() { return &doc_; }
    bool parsed() const { return parsed_; }

private:
    voip_param_deserializer doc_;
    bool parsed_ = false;
};

/* {"<key>":[{"init_bitrate":"1000"},{"init_bitrate":"1001"},...]} */
std::string rule_array(const char *key, int n)
{
    std::string json = std::string("{\"") + key + "\":[";
    for (int i = 0; i < n; ++i) {
        if (i)
            json += ",";
        // The value tells the rule's position, so an entry that received the wrong rule is
        // noticed. With n at 0 the result is an empty array.
        json += "{\"init_bitrate\":\"" + std::to_string(1000 + i) + "\"}";
    }
    return json + "]}";
}

// Reads an override as a number. No more than 4 bytes are copied, and for a narrower value the
// remaining bytes of v keep their 0. The bytes are copied because value is a byte buffer that need
// not be aligned for an integer.
pj_int32_t override_value(const voip_param_override_t &o)
{
    pj_int32_t v = 0;
    std::memcpy(&v, o.value, o.width <= 4 ? o.width : 4);
    return v;
}

// Keeps one record and one store for the length of a test, so consecutive fills act on the same
// state.
class VoipParamsFillTest : public EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        p_.reset(new voip_params_t);
        tables_.reset(new voip_param_desc_tables_t);
        // The counts must start at 0, because descriptors are added behind the ones already
        // counted.
        std::memset(tables_.get(), 0, sizeof(*tables_));
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        log_.clear();
    }

    // The document is destroyed on return, so the tests look at the record after its source is
    // gone. The text must parse; a failed check leaves this helper before the record is touched.
    void fill(const std::string &json, voip_param_desc_tables_t *tables)
    {
        Doc doc(&cp_.factory, json);
        ASSERT_TRUE(doc.parsed());
        fill_in_voip_params(pool(), doc.get(), p_.get(), tables);
    }

    /* Index of the rc descriptor of init_bitrate, -1 if absent. */
    int init_bitrate_index() const
    {
        // Searches by offset and size instead of by name, so that the descriptor's name can be
        // checked separately. Before anything has been described rc_count is 0 and the result is
        // -1.
        for (pj_uint64_t i = 0; i < tables_->rc_count; ++i)
            if (tables_->rc[i].offset ==
                    (pj_int32_t)offsetof(voip_rc_params_t, init_bitrate) &&
                tables_->rc[i].size == 4)
                return (int)i;
        return -1;
    }

    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
};

/* ---- defaults ---------------------------------------------------------- */

TEST_F(VoipParamsFillTest, DefaultsRoutineGivesListedValues)
{
    // The codec-dependent members are compared with this record instead of fixed numbers, so the
    // test follows the codec's own defaults. Only avg_bps is also pinned to a number.
    const ko_voip_opus_defaults_t *opus = ko_voip_opus_defaults();
    const voip_params_t &p = *p_;
    /* Filler defaults on top of the routine's own values. */
    EXPECT_EQ(p.agc.enable, 1);
    EXPECT_EQ(p.ns.enable, 1);
    EXPECT_EQ(p.aec.ec_type, 0);
    EXPECT_EQ(p.aec.enable, 0);
    EXPECT_EQ(p.aec.offset, 100u);
    EXPECT_EQ(p.aec.tail_length, 64u);
    EXPECT_EQ(p.aec.echo_on_threshold, 0u);
    EXPECT_EQ(p.aec.aec_nlp_mode, 2);
    EXPECT_EQ(p.aec.aecm_echo_mode, 5);
    EXPECT_EQ(p.aec.aecm_echo_speaker_mode, 3);
    EXPECT_EQ(p.aec.builtin_ec_switch, 1);
    EXPECT_EQ(p.agc.mode, 0);
    EXPECT_EQ(p.agc.target_level, 3);
    EXPECT_EQ(p.agc.compression_gain, 9);
    EXPECT_EQ(p.agc.limiter_enable, 1);
    EXPECT_EQ(p.encoder.encoder_complexity, opus->complexity);
    EXPECT_EQ(p.encoder.enable_cbr, opus->cbr);
    EXPECT_EQ(p.encoder.enable_fec, opus->fec);
    EXPECT_EQ(p.encoder.max_cpu, opus->max_cpu);
    EXPECT_EQ(p.encoder.bitrate, 0);
    EXPECT_EQ(p.encoder.min_bitrate, 0);
    EXPECT_EQ(p.encoder.frame_length_ms, 20);
    EXPECT_EQ(p.encoder.max_frames_per_packet, 8);
    EXPECT_EQ(p.encoder.resample, 0);
    EXPECT_EQ(p.decode.decoder_gain, opus->decoder_gain);
    EXPECT_EQ(p.decode.enable_fec, opus->decoder_fec);
    EXPECT_EQ(p.decode.delay_fec, opus->decoder_delay_fec);
    EXPECT_EQ(p.decode.plc_type, opus->plc_type);
    EXPECT_EQ(p.decode.c2_merge, 0);
    EXPECT_EQ(p.rate_control.audio.def.init_bitrate,
              (pj_int32_t)((opus->avg_bps + opus->max_bps) / 2));
    EXPECT_EQ(opus->avg_bps, 25000u);
    EXPECT_EQ(p.audio_caps, 3);
    EXPECT_EQ(p.capture_dev_id, -1);
    EXPECT_EQ(p.playback_dev_id, -1);
    EXPECT_EQ(p.rate_control.audio.dyn_count, 0);
    EXPECT_EQ(p.rate_control.video.dyn_count, 0);
    // Goes through the whole array although both counts are 0. A fill writes just the conditions
    // that a rule names, so every entry must start out marked unset, or stale values would look
    // like conditions.
    for (int i = 0; i < VOIP_PARAMS_MAX_DYN; ++i) {
        const auto &a = p.rate_control.audio.dyn[i];
        const auto &v = p.rate_control.video.dyn[i];
        ASSERT_TRUE(is_voip_param_unset(&a.conds, sizeof(a.conds))) << i;
        ASSERT_TRUE(is_voip_param_unset(&v.conds, sizeof(v.conds))) << i;
        ASSERT_EQ(a.override_count, 0) << i;
        ASSERT_EQ(v.override_count, 0) << i;
    }
}

TEST_F(VoipParamsFillTest, DefaultsNeedARecord)
{
    EXPECT_EQ(ko_call_init_voip_params_defaults(pool(), nullptr, tables_.get()),
              PJ_EINVAL);
    // The refusal must come before any describing, so the valid store that was passed stays empty.
    EXPECT_EQ(tables_->options_count, 0u);
}

TEST_F(VoipParamsFillTest, DefaultsFollowEngineWideAudioCaps)
{
    // The variable outlives this test, so its old value is kept and put back for the tests that
    // follow.
    pj_int32_t saved = ko_audio_caps_default;
    ko_audio_caps_default = 8;
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
    ko_audio_caps_default = saved;
    EXPECT_EQ(p_->audio_caps, 8);
}

/* An empty, a malformed and a section-less document all leave the audio
 * sections and the rate control exactly as the defaults routine made them. */
TEST_F(VoipParamsFillTest, EmptyOrUnusableDocumentKeepsDefaults)
{
    // The last text is well-formed but has the wrong shapes: "aec" is a string where an object is
    // expected, and "rc_dyn" is an empty array.
    const char *texts[] = {"{}", "{\"aec\":", "[]", "{\"aec\":\"5\",\"rc_dyn\":[]}"};
    std::unique_ptr<voip_params_t> fresh(new voip_params_t);
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), fresh.get(), nullptr),
              PJ_SUCCESS);
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        // Built anew for each text, so a change made by one text cannot hide or cause a failure in
        // the next.
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr),
                  PJ_SUCCESS);
        Doc doc(&cp_.factory, t);
        // The filler gets the document whether or not it parsed, which is why this test does not
        // use the fixture's fill().
        fill_in_voip_params(pool(), doc.get(), p_.get(), nullptr);
        EXPECT_EQ(std::memcmp(&p_->aec, &fresh->aec, sizeof(p_->aec)), 0);
        EXPECT_EQ(std::memcmp(&p_->agc, &fresh->agc, sizeof(p_->agc)), 0);
        EXPECT_EQ(std::memcmp(&p_->ns, &fresh->ns, sizeof(p_->ns)), 0);
        EXPECT_EQ(std::memcmp(&p_->encoder, &fresh->encoder, sizeof(p_->encoder)), 0);
        EXPECT_EQ(std::memcmp(&p_->decode, &fresh->decode, sizeof(p_->decode)), 0);
        EXPECT_EQ(std::memcmp(&p_->rate_control, &fresh->rate_control,
                              sizeof(p_->rate_control)),
                  0);
    }
}

/* ---- rule arrays ------------------------------------------------------- */

TEST_F(VoipParamsFillTest, RuleArraysStopAtSixtyFour)
{
    /* Entry 64 does not exist; the record's bytes after the array must not
     * be touched either. */
    voip_rc_params_t in_use_before = p_->rate_control.audio.in_use;
    // Entry i must hold 1000 + i, up to 1063 in entry 63. The rules with 1064 to 1069 are dropped.
    fill(rule_array("rc_dyn", 70), tables_.get());
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 64);
    int index = init_bitrate_index();
    ASSERT_GE(index, 0);
    for (int i = 0; i < 64; ++i) {
        const auto &e = p_->rate_control.audio.dyn[i];
        ASSERT_EQ(e.override_count, 1) << i;
        // Each override refers to the one rc descriptor of init_bitrate, so the index is the same
        // in all entries.
        EXPECT_EQ(e.overrides[0].index, index) << i;
        EXPECT_EQ(e.overrides[0].width, 4) << i;
        EXPECT_EQ(override_value(e.overrides[0]), 1000 + i) << i;
    }
    EXPECT_EQ(std::memcmp(&in_use_before, &p_->rate_control.audio.in_use,
                          sizeof(in_use_before)),
              0);

    fill(rule_array("vid_rc_dyn", 65), tables_.get());
    EXPECT_EQ(p_->rate_control.video.dyn_count, 64);
    /* The second document has no audio rules. */
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 0);
}

TEST_F(VoipParamsFillTest, RulesNeverChangeTheBlock)
{
    // The section value goes into def, while the rule's 8000 stays in the entry as an override and
    // must not reach def.
    fill(R"({"rc":{"init_bitrate":"30000"},"rc_dyn":[{"init_bitrate":"8000"}]})",
         tables_.get());
    EXPECT_EQ(p_->rate_control.audio.def.init_bitrate, 30000);
    ASSERT_EQ(p_->rate_control.audio.dyn[0].override_count, 1);
    EXPECT_EQ(override_value(p_->rate_control.audio.dyn[0].overrides[0]), 8000);
}

TEST_F(VoipParamsFillTest, FillWithoutStoreStillRecordsOverrides)
{
    // No store is passed, so there is no table of the caller's to look the parameter up in; the
    // override must be found and recorded all the same.
    fill(rule_array("rc_dyn", 3), nullptr);
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 3);
    for (int i = 0; i < 3; ++i) {
        const auto &e = p_->rate_control.audio.dyn[i];
        ASSERT_EQ(e.override_count, 1) << i;
        EXPECT_EQ(override_value(e.overrides[0]), 1000 + i) << i;
    }
    EXPECT_FALSE(log_.contains("Can't find dyn param"));
}

TEST_F(VoipParamsFillTest, EntriesPastTheCountKeepTheirContent)
{
    fill(rule_array("rc_dyn", 5), tables_.get());
    // Entries 0 and 1 are rewritten and the count drops to 2. The values 1002 to 1004 remain
    // behind it, so the content of an entry means nothing without dyn_count.
    fill(rule_array("rc_dyn", 2), tables_.get());
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 2);
    /* Entries 2 to 4 still hold the first document's rules. */
    for (int i = 2; i < 5; ++i) {
        ASSERT_EQ(p_->rate_control.audio.dyn[i].override_count, 1) << i;
        EXPECT_EQ(override_value(p_->rate_control.audio.dyn[i].overrides[0]), 1000 + i);
    }
    // Neither document reached entry 5, so it is still as the defaults made it.
    EXPECT_EQ(p_->rate_control.audio.dyn[5].override_count, 0);
}

TEST_F(VoipParamsFillTest, RuleOverridesRebuiltEachFill)
{
    fill(rule_array("rc_dyn", 1), tables_.get());
    // Same entry, but a text that cannot be converted. The count must be 0 and not show the 1000
    // of the first fill: unlike conditions, old overrides are dropped before the rule is read.
    fill(R"({"rc_dyn":[{"init_bitrate":"fast"}]})", tables_.get());
    EXPECT_EQ(p_->rate_control.audio.dyn[0].override_count, 0);
    EXPECT_TRUE(log_.contains("Parameter p->init_bitrate conversion fails"));
}

/* ---- descriptor store -------------------------------------------------- */

TEST_F(VoipParamsFillTest, FillWithoutStoreFillsNormally)
{
    fill(R"({"encode":{"bitrate":"20000"},"rc":{"init_bitrate":"30000"}})", nullptr);
    EXPECT_EQ(p_->encoder.bitrate, 20000);
    EXPECT_EQ(p_->rate_control.audio.def.init_bitrate, 30000);
}

TEST_F(VoipParamsFillTest, FullOptionsTableStillFills)
{
    // Raising the count alone makes the table look full without filling it. Slot 0 gets a pattern
    // so that a write that wrapped round to the start would be seen.
    tables_->options_count = VOIP_PARAM_DESC_OPTIONS_CAP;
    std::memset(&tables_->options[0], 0x5A, sizeof(tables_->options[0]));
    voip_param_desc_t before = tables_->options[0];
    // Both sections must still reach the record when their descriptors find no room. With
    // algorithm "aecm", the mode 2 lands in aecm_echo_mode in place of the default 5.
    fill(R"({"encode":{"bitrate":"20000"},"aec":{"algorithm":"aecm","mode":"2"}})",
         tables_.get());
    EXPECT_EQ(tables_->options_count, (pj_uint64_t)VOIP_PARAM_DESC_OPTIONS_CAP);
    EXPECT_EQ(std::memcmp(&before, &tables_->options[0], sizeof(before)), 0);
    EXPECT_EQ(p_->encoder.bitrate, 20000);
    EXPECT_EQ(p_->aec.aecm_echo_mode, 2);
}

TEST_F(VoipParamsFillTest, DescribeBuildsTablesInSectionOrder)
{
    // Passing the store makes the defaults routine record descriptors while it fills the record.
    ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), tables_.get()),
              PJ_SUCCESS);
    const std::vector<std::string> order = {
        "test", "options", "traffic_shaper", "transport_splitter", "init_bwe",
        "history_based_bwe", "history_storage", "encode", "decode", "re",
        "xor_cipher", "bwe", "sfu", "aec", "agc", "ns", "vid_driver"};
    /* The section of each descriptor never goes back in the order. */
    size_t pos = 0;
    for (pj_uint64_t i = 0; i < tables_->options_count; ++i) {
        const char *s = tables_->options[i].section;
        // Fatal, because the loop below compares the pointer with a std::string, which must not be
        // given a null.
        ASSERT_NE(s, nullptr) << i;
        size_t at = pos;
        // The search starts at the section of the previous descriptor, so a section may repeat or
        // be skipped, but not return. After "aec" at position 13 an "encode" would be sought from
        // 13 on, not be found, and fail the check that follows.
        while (at < order.size() && order[at] != s)
            ++at;
        ASSERT_LT(at, order.size()) << "descriptor " << i << " of " << s
                                    << " out of section order";
        pos = at;
        // The offset is signed and must be known not to be negative before the cast in the next
        // check. Offsets in this table count from the start of voip_params_t, so offset plus size
        // has to stay within it.
        ASSERT_GE(tables_->options[i].offset, 0);
        ASSERT_LE((size_t)tables_->options[i].offset + tables_->options[i].size,
                  sizeof(voip_params_t));
    }
    int index = init_bitrate_index();
    ASSERT_GE(index, 0);
    EXPECT_STREQ(tables_->rc[index].section, "rc");
    EXPECT_STREQ(tables_->rc[index].name, "init_bitrate");
    EXPECT_EQ(tables_->rc[index].dyn, 1);
}

TEST_F(VoipParamsFillTest, NullRecordOnlyDescribes)
{
    // With a null record there is nothing to write values into, yet both the options and the rc
    // table must be built.
    describe_voip_params(pool(), nullptr, tables_.get());
    EXPECT_GT(tables_->options_count, 0u);
    EXPECT_GE(init_bitrate_index(), 0);
}

} // namespace
