/*
 * Tests the fillers that copy five JSON sections of server parameters into a voip_params_t record
 * and, when given tables, append one descriptor per member. The tests run fill_all on a small JSON
 * document and then inspect the record, the captured log or the descriptor list. Tables of cases
 * drive most checks, with captureless lambdas reading or writing the member a row is about.
 * Members fall into two groups: those with a filler default are rewritten on each fill, while the
 * others keep what the record held if their key is absent. Tests therefore set the record to a
 * known state whenever leftovers could matter.
 */
#include "ko_voip_params_test.h"

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/params/ko_voip_params.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::VoipParamsTest;

/* The five sections these fillers own, in their fill order. */
void fill_all(voip_param_deserializer *doc, voip_params_t *p,
              voip_param_desc_tables_t *tables)
{
    // Descriptors are appended in call order, so moving one of these calls shifts the positions
    // that DescriptorsNameEveryMemberOnceInFillOrder checks. The order of sections inside the JSON
    // does not matter: document_of writes bwe first, yet it is filled last.
    fill_in_init_bwe(doc, p, tables);
    fill_in_history_based_bwe(doc, p, tables);
    fill_in_history_storage(doc, p, tables);
    fill_in_xor_cipher(doc, p, tables);
    fill_in_bwe(doc, p, tables);
}

// Googletest builds a new fixture object for each test, so no record or log state passes from one
// test to the next. Within a test, the record lives on across fills.
class VoipParamsBweTest : public VoipParamsTest
{
protected:
    // The base set-up has to run first, because the helpers used here and in fill come from that
    // fixture.
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        p_ = fresh();
    }

    // Does not clear p_ first, so members without a filler default carry over from the previous
    // fill. RefillRestoresDefaultsButKeepsOthers relies on this; tests that need a clean start
    // reset the record themselves. With null tables no descriptors are collected.
    void fill(const std::string &json, voip_param_desc_tables_t *tables = nullptr)
    {
        fill_all(doc(json), p_.get(), tables);
    }

    // Owned by the fixture and treated as plain bytes: several tests memset, memcpy or memcmp the
    // whole record, which works only while voip_params_t stays trivially copyable.
    std::unique_ptr<voip_params_t> p_;
};

// Rounds an expected value the way a float member stores it. The getters widen float to double, so
// 0.95 stored as float comes back as about 0.949999988 and would not equal the double literal
// 0.95.
float as_float(double d) { return static_cast<float>(d); }

/* ---- every key lands in its member ---- */

struct KeyCase
{
    // Section and key are the JSON spelling, which can differ from the member name:
    // init_bwe.enabled is stored in enabled_for_video_call.
    const char *section;
    const char *key;
    // Put between quotes in the JSON without escaping, so it must hold no quote or backslash.
    // Integer texts may be hexadecimal or negative: 0x100000 is expected as 1048576.
    const char *text;
    // A plain function pointer, which the lambda from GET converts to because it captures nothing.
    // That lets rows for members of different types share one table.
    double (*get)(const voip_params_t &);
    double expected;
};

// Double is the common type for comparison since it holds each 32-bit integer and each float
// exactly; 4294967295 survives the cast unchanged.
#define GET(m) [](const voip_params_t &p) -> double { return (double)p.m; }

/* Texts differ from the filler defaults so a missed key shows. */
const KeyCase kKeys[] = {
    {"bwe", "bwe_mode", "4", GET(bwe.webrtc.bwe_mode), 4},
    {"bwe", "max_unknown_on_rate_increase", "1", GET(bwe.webrtc.max_unknown_on_rate_increase), 1},
    {"bwe", "use_audio_packet_rate", "false", GET(bwe.webrtc.use_audio_packet_rate), 0},
    {"bwe", "reset_rcc_on_bwe_reset", "0", GET(bwe.webrtc.reset_rcc_on_bwe_reset), 0},
    {"bwe", "reset_bwe_on_stream_active_for_audio_call", "true",
     GET(bwe.webrtc.reset_bwe_on_stream_active_for_audio_call), 1},
    {"bwe", "reset_bwe_on_stream_active_for_video_call", "FALSE",
     GET(bwe.webrtc.reset_bwe_on_stream_active_for_video_call), 0},
    {"bwe", "reset_oud_timestamp_on_bwe_reset", "1", GET(bwe.webrtc.reset_oud_timestamp_on_bwe_reset), 1},
    {"bwe", "override_fec_ssrc_with_rtp_ssrc", "1", GET(bwe.webrtc.override_fec_ssrc_with_rtp_ssrc), 1},
    {"bwe", "action_on_rtp_marker", "3", GET(bwe.webrtc.action_on_rtp_marker), 3},
    {"bwe", "start_remb_with_init_bwe", "1", GET(bwe.webrtc.start_remb_with_init_bwe), 1},
    {"bwe", "start_remb_with_init_bwe_multiplier", "1.5",
     GET(bwe.webrtc.start_remb_with_init_bwe_multiplier), 1.5},
    {"bwe", "bwe_impl", "5", GET(bwe.bwe_impl), 5},
    {"bwe", "enable_short_offset", "1", GET(bwe.enable_short_offset), 1},
    {"bwe", "short_offset_precise", "1", GET(bwe.short_offset_precise), 1},
    {"bwe", "run_bwe_on_sender_side", "1", GET(bwe.run_bwe_on_sender_side), 1},
    {"bwe", "delay_based_bwe_bitrate_estimator_enabled", "1",
     GET(bwe.delay_based_bwe_bitrate_estimator_enabled), 1},
    {"bwe", "delay_based_bwe_trendline_filter_enabled", "0",
     GET(bwe.delay_based_bwe_trendline_filter_enabled), 0},
    {"bwe", "enable_transport_seq_num_ext", "1", GET(bwe.enable_transport_seq_num_ext), 1},

    {"init_bwe", "enabled", "1", GET(init_bwe.enabled_for_video_call), 1},
    {"init_bwe", "enabled_for_video_upgrade", "1", GET(init_bwe.enabled_for_video_upgrade), 1},
    {"init_bwe", "max_bytes", "12000", GET(init_bwe.max_bytes), 12000},
    {"init_bwe", "min_bitrate", "64000", GET(init_bwe.min_bitrate), 64000},
    {"init_bwe", "max_bitrate", "0x100000", GET(init_bwe.max_bitrate), 0x100000},
    {"init_bwe", "max_tx_rott_based_bitrate", "200000", GET(init_bwe.max_tx_rott_based_bitrate), 200000},
    {"init_bwe", "delay_ms", "250", GET(init_bwe.delay_ms), 250},
    {"init_bwe", "his_enable", "1", GET(init_bwe.his_enable), 1},
    {"init_bwe", "his_recent_call_threshold_sec_cell", "-5",
     GET(init_bwe.his_recent_call_threshold_sec_cell), -5},
    {"init_bwe", "his_recent_call_threshold_sec_wifi", "900",
     GET(init_bwe.his_recent_call_threshold_sec_wifi), 900},
    {"init_bwe", "his_match_peer_jid", "0", GET(init_bwe.his_match_peer_jid), 0},
    {"init_bwe", "his_always_use_if_avail", "1", GET(init_bwe.his_always_use_if_avail), 1},
    {"init_bwe", "his_use_local_rx_bitrate", "0", GET(init_bwe.his_use_local_rx_bitrate), 0},
    {"init_bwe", "his_bitrate_multiplier", "0.75", GET(init_bwe.his_bitrate_multiplier), 0.75},
    {"init_bwe", "his_use_recent_probing", "1", GET(init_bwe.his_use_recent_probing), 1},
    {"init_bwe", "his_use_recent_probing_rx_bitrate", "0",
     GET(init_bwe.his_use_recent_probing_rx_bitrate), 0},
    {"init_bwe", "use_local_probing_rx_bitrate", "1", GET(init_bwe.use_local_probing_rx_bitrate), 1},
    {"init_bwe", "stop_probing_after_call_start", "0", GET(init_bwe.stop_probing_after_call_start), 0},
    {"init_bwe", "stop_probing_after_accept_received", "1",
     GET(init_bwe.stop_probing_after_accept_received), 1},
    {"init_bwe", "bwe_clamp_scheme_after_call_start", "1",
     GET(init_bwe.bwe_clamp_scheme_after_call_start), 1},
    {"init_bwe", "max_iterations", "3", GET(init_bwe.max_iterations), 3},
    {"init_bwe", "additional_iter_threshold", "1.25", GET(init_bwe.additional_iter_threshold), 1.25},
    {"init_bwe", "byte_multiplier_per_iter", "2.5", GET(init_bwe.byte_multiplier_per_iter), 2.5},
    {"init_bwe", "bitrate_multiplier_per_iter", "1.125", GET(init_bwe.bitrate_multiplier_per_iter), 1.125},
    {"init_bwe", "need_higher_estimate_each_iter", "0", GET(init_bwe.need_higher_estimate_each_iter), 0},
    {"init_bwe", "enable_one_side_mode", "1", GET(init_bwe.enable_one_side_mode), 1},
    {"init_bwe", "probing_pkt_size", "1200", GET(init_bwe.probing_pkt_size), 1200},
    {"init_bwe", "probing_req_timeout_ms", "4000", GET(init_bwe.probing_req_timeout_ms), 4000},
    {"init_bwe", "probing_res_timeout_ms", "2000", GET(init_bwe.probing_res_timeout_ms), 2000},
    {"init_bwe", "init_secondary_video_stream_bitrate", "500000",
     GET(init_bwe.init_secondary_video_stream_bitrate), 500000},
    {"init_bwe", "stop_probing_before_accept_send", "1", GET(init_bwe.stop_probing_before_accept_send), 1},
    {"init_bwe", "cap_estimated_bitrate", "1", GET(init_bwe.cap_estimated_bitrate), 1},
    {"init_bwe", "enable_peer_bwe_based_clamping", "1", GET(init_bwe.enable_peer_bwe_based_clamping), 1},
    {"init_bwe", "enable_hist_based", "1", GET(init_bwe.enable_hist_based), 1},
    {"init_bwe", "max_hist_init_bitrate", "2000000", GET(init_bwe.max_hist_init_bitrate), 2000000},
    {"init_bwe", "init_high_end_bitrate", "768000", GET(init_bwe.init_high_end_bitrate), 768000},

    {"history_based_bwe", "enabled", "1", GET(history_based_bwe.enabled_for_video_call), 1},
    {"history_storage", "enabled", "True", GET(history_storage.enabled), 1},

    {"xor_cipher", "enabled", "1", GET(xor_cipher.enabled), 1},
    {"xor_cipher", "p1", "69069", GET(xor_cipher.p1), 69069},
    {"xor_cipher", "p2", "4294967295", GET(xor_cipher.p2), 4294967295.0},
};

/* One document with every key of the five sections. */
std::string document_of(const KeyCase *cases, size_t n)
{
    // A row whose section is not listed here would be left out of the document without notice, and
    // its expectation would then fail. A new section has to be added here as well as in fill_all.
    const char *sections[] = {"bwe", "init_bwe", "history_based_bwe", "history_storage",
                              "xor_cipher"};
    std::string json = "{";
    bool first_section = true;
    // Sections without a matching row are still written as empty objects. For the single row
    // xor_cipher.p1 the result is four empty sections followed by "xor_cipher":{"p1":"69069"}.
    for (const char *s : sections) {
        json += first_section ? "" : ",";
        first_section = false;
        json += "\"" + std::string(s) + "\":{";
        // Reset for each section, so that the comma goes between keys and never before the first
        // one.
        bool first = true;
        for (size_t i = 0; i < n; ++i) {
            if (std::strcmp(cases[i].section, s) != 0)
                continue;
            json += first ? "" : ",";
            first = false;
            json += "\"" + std::string(cases[i].key) + "\":\"" + cases[i].text + "\"";
        }
        json += "}";
    }
    return json + "}";
}

TEST_F(VoipParamsBweTest, EveryKeyLandsInItsMember)
{
    fill(document_of(kKeys, std::size(kKeys)));
    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        /* The float texts are exact in binary, so no tolerance is needed. */
        EXPECT_EQ(c.get(*p_), c.expected);
    }
    // Catches a key that is read with the wrong converter but happens to leave the expected value
    // behind.
    EXPECT_FALSE(log_.contains("conversion fails"));
}

/* Each key alone, so a row that reads another row's key shows too. */
TEST_F(VoipParamsBweTest, EachKeyAloneChangesOnlyItsMember)
{
    // The reference record: zeroed first because members without a default keep their old bytes,
    // then filled from an empty document. Every later difference from it must come from the one
    // key under test.
    auto base = std::make_unique<voip_params_t>();
    std::memset(base.get(), 0, sizeof(*base));
    fill_all(doc("{}"), base.get(), nullptr);
    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        // Drops the value of the previous row. Without this copy, a member that has no default
        // would still hold it and be reported as changed by the next key.
        std::memcpy(p_.get(), base.get(), sizeof(*p_));
        fill(document_of(&c, 1));
        EXPECT_EQ(c.get(*p_), c.expected);
        // Compares against the reference rather than against zero, since other members rightly
        // hold their defaults. Only members listed in kKeys are compared; stray writes elsewhere
        // are looked for by the byte comparison in
        // AbsentKeysGiveFillerDefaultsAndTouchNothingElse.
        for (const KeyCase &other : kKeys)
            if (&other != &c && other.get(*p_) != other.get(*base))
                ADD_FAILURE() << "also changed: " << other.section << "." << other.key;
    }
}

/* ---- defaults ---- */

struct DefaultCase
{
    // Used in failure messages only; the member itself is chosen by the setter.
    const char *name;
    void (*set)(voip_params_t &);
};

// The assignment converts v to the member's own type, so the bytes match what a filler stores and
// can be compared with memcmp.
#define SET(m, v) [](voip_params_t &p) { p.m = v; }

// Must list exactly the members that have a filler default. A missing row makes the whole-record
// comparison fail, and a row for a member without default fails as "not defaulted".
const DefaultCase kDefaults[] = {
    {"bwe_mode", SET(bwe.webrtc.bwe_mode, 0)},
    {"use_audio_packet_rate", SET(bwe.webrtc.use_audio_packet_rate, 1)},
    {"reset_rcc_on_bwe_reset", SET(bwe.webrtc.reset_rcc_on_bwe_reset, 1)},
    {"reset_bwe_on_stream_active_for_video_call",
     SET(bwe.webrtc.reset_bwe_on_stream_active_for_video_call, 1)},
    {"start_remb_with_init_bwe_multiplier",
     SET(bwe.webrtc.start_remb_with_init_bwe_multiplier, 1.0f)},
    {"bwe_impl", SET(bwe.bwe_impl, 0)},
    {"delay_based_bwe_trendline_filter_enabled",
     SET(bwe.delay_based_bwe_trendline_filter_enabled, 1)},
    {"max_bytes", SET(init_bwe.max_bytes, 8000)},
    {"max_bitrate", SET(init_bwe.max_bitrate, 350000)},
    {"max_tx_rott_based_bitrate", SET(init_bwe.max_tx_rott_based_bitrate, 128000)},
    {"his_recent_call_threshold_sec_cell", SET(init_bwe.his_recent_call_threshold_sec_cell, 60)},
    {"his_recent_call_threshold_sec_wifi", SET(init_bwe.his_recent_call_threshold_sec_wifi, 300)},
    {"his_match_peer_jid", SET(init_bwe.his_match_peer_jid, 1)},
    {"his_use_local_rx_bitrate", SET(init_bwe.his_use_local_rx_bitrate, 1)},
    {"his_bitrate_multiplier", SET(init_bwe.his_bitrate_multiplier, 1.0f)},
    {"his_use_recent_probing_rx_bitrate", SET(init_bwe.his_use_recent_probing_rx_bitrate, 1)},
    {"stop_probing_after_call_start", SET(init_bwe.stop_probing_after_call_start, 1)},
    {"bwe_clamp_scheme_after_call_start", SET(init_bwe.bwe_clamp_scheme_after_call_start, 0)},
    {"max_iterations", SET(init_bwe.max_iterations, 1)},
    {"additional_iter_threshold", SET(init_bwe.additional_iter_threshold, 0.95f)},
    {"byte_multiplier_per_iter", SET(init_bwe.byte_multiplier_per_iter, 1.6f)},
    {"bitrate_multiplier_per_iter", SET(init_bwe.bitrate_multiplier_per_iter, 1.6f)},
    {"need_higher_estimate_each_iter", SET(init_bwe.need_higher_estimate_each_iter, 1)},
    {"probing_pkt_size", SET(init_bwe.probing_pkt_size, 500)},
    {"probing_req_timeout_ms", SET(init_bwe.probing_req_timeout_ms, 3000)},
    {"probing_res_timeout_ms", SET(init_bwe.probing_res_timeout_ms, 1500)},
    {"init_secondary_video_stream_bitrate", SET(init_bwe.init_secondary_video_stream_bitrate, 778000)},
    {"max_hist_init_bitrate", SET(init_bwe.max_hist_init_bitrate, 1000000)},
    {"init_high_end_bitrate", SET(init_bwe.init_high_end_bitrate, 512000)},
    {"xor_p1", SET(xor_cipher.p1, VOIP_XOR_CIPHER_DEFAULT_P1)},
    {"xor_p2", SET(xor_cipher.p2, VOIP_XOR_CIPHER_DEFAULT_P2)},
};

/* A record full of a byte pattern, filled from a document without these
 * sections, must differ from the pattern exactly at the filler defaults:
 * members without default keep what they held, nothing else is touched. */
TEST_F(VoipParamsBweTest, AbsentKeysGiveFillerDefaultsAndTouchNothingElse)
{
    // Three ways for keys to be absent: no sections at all, sections that are empty or hold just
    // an unknown key, and a root that is an array instead of an object. All must give the same
    // record.
    for (const char *json : {"{}", "{\"bwe\":{},\"init_bwe\":{\"unknown\":\"7\"}}", "[1,2]"}) {
        SCOPED_TRACE(json);
        // A non-zero pattern is needed because some defaults are 0: with a zeroed record, a
        // bwe_mode that was never written would look the same as one set to its default.
        std::memset(p_.get(), 0x5A, sizeof(*p_));
        auto want = std::make_unique<voip_params_t>();
        // Copying the patterned record, instead of building a new one, also makes the padding
        // bytes equal, so the memcmp below can cover the full size.
        std::memcpy(want.get(), p_.get(), sizeof(*p_));
        for (const DefaultCase &d : kDefaults)
            d.set(*want);

        fill(json);
        // Names the member at fault, which the whole-record comparison cannot do. Applying one
        // default to a copy of the result must change no byte; if it does, the filler had not set
        // that member.
        auto one = std::make_unique<voip_params_t>();
        for (const DefaultCase &d : kDefaults) {
            std::memcpy(one.get(), p_.get(), sizeof(*one));
            d.set(*one);
            EXPECT_EQ(std::memcmp(one.get(), p_.get(), sizeof(*one)), 0)
                << "not defaulted: " << d.name;
        }
        // The opposite direction: also fails when a filler writes a member that has no default or
        // bytes outside its sections.
        EXPECT_EQ(std::memcmp(want.get(), p_.get(), sizeof(*p_)), 0);
        /* Written by the parameter switch only. */
        EXPECT_EQ(p_->bwe.webrtc.reset_bwe_on_stream_active, 0x5A5A5A5A);
    }
}

// Defaults are applied per section: the presence of init_bwe must not keep the missing bwe section
// from being defaulted.
TEST_F(VoipParamsBweTest, DocumentWithoutBweGivesEstimatorDefaults)
{
    fill("{\"init_bwe\":{\"enabled\":\"1\"}}");
    EXPECT_EQ(p_->bwe.webrtc.bwe_mode, 0);
    EXPECT_EQ(p_->bwe.bwe_impl, 0);
    EXPECT_EQ(p_->bwe.webrtc.use_audio_packet_rate, 1);
    EXPECT_EQ(p_->bwe.webrtc.start_remb_with_init_bwe_multiplier, 1.0f);
}

/* A second fill from a document without the keys brings defaulted members
 * back and keeps the first document's value where there is no default. */
TEST_F(VoipParamsBweTest, RefillRestoresDefaultsButKeepsOthers)
{
    fill("{\"bwe\":{\"bwe_impl\":\"5\",\"enable_short_offset\":\"1\"},"
         "\"xor_cipher\":{\"enabled\":\"1\",\"p1\":\"5\"}}");
    // Makes sure the first fill took effect; otherwise finding the defaults after the second fill
    // would prove nothing.
    ASSERT_EQ(p_->bwe.bwe_impl, 5);
    ASSERT_EQ(p_->xor_cipher.p1, 5u);
    fill("{}");
    EXPECT_EQ(p_->bwe.bwe_impl, 0);
    EXPECT_EQ(p_->bwe.enable_short_offset, 1);
    EXPECT_EQ(p_->xor_cipher.enabled, 1);
    EXPECT_EQ(p_->xor_cipher.p1, VOIP_XOR_CIPHER_DEFAULT_P1);
}

/* Both ends scramble with the defaults unless told otherwise: they must
 * give the 32-bit sequence its full period (multiplier 1 mod 4, odd addend). */
TEST_F(VoipParamsBweTest, DefaultScramblerConstantsGiveFullPeriod)
{
    fill("{}");
    // The switch has no filler default, so this 0 is what the new record already held.
    EXPECT_EQ(p_->xor_cipher.enabled, 0);
    // These are the known conditions for x * p1 + p2 modulo 2^32 to visit all values before
    // repeating. An even addend, or a multiplier that is 3 modulo 4, would make the sequence fall
    // into shorter cycles.
    EXPECT_EQ(p_->xor_cipher.p1 % 4, 1u);
    EXPECT_EQ(p_->xor_cipher.p2 % 2, 1u);
}

/* ---- special rules ---- */

/* The switches of "init_bwe" and "history_based_bwe" are read from
 * "enabled"; a key spelt like the member is no key. */
TEST_F(VoipParamsBweTest, VideoCallSwitchesReadFromEnabledOnly)
{
    fill("{\"init_bwe\":{\"enabled_for_video_call\":\"1\"},"
         "\"history_based_bwe\":{\"enabled_for_video_call\":\"1\"}}");
    // Neither switch has a default, so 0 means that the misspelt key was ignored and the member
    // left alone.
    EXPECT_EQ(p_->init_bwe.enabled_for_video_call, 0);
    EXPECT_EQ(p_->history_based_bwe.enabled_for_video_call, 0);

    fill("{\"init_bwe\":{\"enabled\":\"true\"},\"history_based_bwe\":{\"enabled\":\"true\"}}");
    EXPECT_EQ(p_->init_bwe.enabled_for_video_call, 1);
    EXPECT_EQ(p_->history_based_bwe.enabled_for_video_call, 1);
}

TEST_F(VoipParamsBweTest, ResetOnStreamActiveIsNoKey)
{
    // 7 differs both from the 1 in the document and from a cleared 0, so any write by the filler
    // shows.
    p_->bwe.webrtc.reset_bwe_on_stream_active = 7;
    fill("{\"bwe\":{\"reset_bwe_on_stream_active\":\"1\"}}");
    EXPECT_EQ(p_->bwe.webrtc.reset_bwe_on_stream_active, 7);
}

struct BadValueCase
{
    const char *name;
    const char *json;
    double (*get)(const voip_params_t &);
    double expected;
    // When set, the text must occur exactly once. When null, the test checks that no "conversion
    // fails" message appears.
    const char *log;    /* nullptr: nothing logged */
};

// An expected 0 or a default depends on the member: max_bitrate falls back to 350000, whereas
// action_on_rtp_marker has no default and keeps the 0 of the cleared record. The mode_quiet row
// reads back bwe_impl only, but its log check covers both bad keys.
const BadValueCase kBadValues[] = {
    {"float_not_a_number", "{\"init_bwe\":{\"additional_iter_threshold\":\"abc\"}}",
     GET(init_bwe.additional_iter_threshold), as_float(0.95),
     "Parameter p->additional_iter_threshold conversion fails"},
    {"uint32_not_a_number", "{\"init_bwe\":{\"max_bitrate\":\"fast\"}}",
     GET(init_bwe.max_bitrate), 350000, "Parameter p->max_bitrate conversion fails"},
    {"uint8_not_a_number", "{\"bwe\":{\"action_on_rtp_marker\":\"x\"}}",
     GET(bwe.webrtc.action_on_rtp_marker), 0,
     "Parameter p->webrtc.action_on_rtp_marker conversion fails"},
    /* Enumerated modes fail without a message. */
    {"mode_quiet", "{\"bwe\":{\"bwe_mode\":\"abc\",\"bwe_impl\":\"def\"}}",
     GET(bwe.bwe_impl), 0, nullptr},
    {"clamp_scheme_quiet", "{\"init_bwe\":{\"bwe_clamp_scheme_after_call_start\":\"on\"}}",
     GET(init_bwe.bwe_clamp_scheme_after_call_start), 0, nullptr},
    /* The server writes values as texts; a JSON number is no value. */
    {"json_number", "{\"bwe\":{\"bwe_impl\":5}}", GET(bwe.bwe_impl), 0, nullptr},
    {"json_bool", "{\"xor_cipher\":{\"enabled\":true}}", GET(xor_cipher.enabled), 0, nullptr},
    {"empty_text", "{\"init_bwe\":{\"max_bytes\":\"\"}}", GET(init_bwe.max_bytes), 8000, nullptr},
    /* Booleans: "yes" is no boolean and stays quiet; 2 counts as true. */
    {"bool_yes", "{\"history_storage\":{\"enabled\":\"yes\"}}", GET(history_storage.enabled), 0,
     nullptr},
    {"bool_two", "{\"history_storage\":{\"enabled\":\"2\"}}", GET(history_storage.enabled), 1,
     "is converted as boolean but the value 2 is not 0 or 1"},
    /* The first of a repeated key counts. */
    {"repeated_key", "{\"xor_cipher\":{\"p2\":\"11\",\"p2\":\"13\"}}", GET(xor_cipher.p2), 11,
     nullptr},
};

TEST_F(VoipParamsBweTest, BadValuesKeepDefaultsWithTheRightMessage)
{
    for (const BadValueCase &c : kBadValues) {
        SCOPED_TRACE(c.name);
        // Messages of earlier rows would otherwise spoil the exact count of one and the check for
        // silence.
        log_.clear();
        // Cleared, not patterned, so that members without a default have a predictable value of 0
        // after a failed conversion.
        std::memset(p_.get(), 0, sizeof(*p_));
        fill(c.json);
        EXPECT_EQ(c.get(*p_), c.expected);
        if (c.log)
            EXPECT_EQ(log_.count(c.log), 1u);
        else
            EXPECT_FALSE(log_.contains("conversion fails"));
    }
}

/* The probe size comes from the network and sizes probe packets. */
struct ClampCase
{
    const char *text;
    pj_uint32_t expected;
    // True when the value had to be changed; the limits 20 and 1400 themselves pass without a
    // message.
    bool logged;
};

// Tests both limits and their direct neighbours: 19 is raised to 20 and 1401 lowered to 1400. A
// negative text ends at the upper limit, not the lower one, because the member is unsigned.
const ClampCase kClamps[] = {
    {"20", 20, false},   {"1400", 1400, false}, {"19", 20, true},
    {"0", 20, true},     {"1401", 1400, true},  {"100000", 1400, true},
    {"-1", 1400, true},  /* 4294967295 once cut to 32 bits */
};

TEST_F(VoipParamsBweTest, ProbingPacketSizeIsClamped)
{
    for (const ClampCase &c : kClamps) {
        SCOPED_TRACE(c.text);
        log_.clear();
        // The record needs no reset between rows, since the filler writes this member on every
        // fill.
        fill(std::string("{\"init_bwe\":{\"probing_pkt_size\":\"") + c.text + "\"}}");
        EXPECT_EQ(p_->init_bwe.probing_pkt_size, c.expected);
        EXPECT_EQ(log_.contains("init_bwe.probing_pkt_size"), c.logged);
    }
}

/* ---- descriptors ---- */

struct DescCase
{
    const char *section;
    // The member name, not the JSON key: the switch read from init_bwe.enabled is described as
    // enabled_for_video_call.
    const char *name;
    // Counted from the start of the whole voip_params_t, not from the section's own struct.
    size_t offset;
    pj_uint16_t size;
    // In these rows 2 goes with the float members and 1 with the integer ones, whatever their
    // size.
    pj_uint8_t type;
};

// A sample, not the full list: it covers each section, both type codes and the one-byte member.
// The full count and the order are checked separately.
const DescCase kDescs[] = {
    {"bwe", "bwe_mode", offsetof(voip_params_t, bwe.webrtc.bwe_mode), 4, 1},
    {"bwe", "action_on_rtp_marker", offsetof(voip_params_t, bwe.webrtc.action_on_rtp_marker), 1, 1},
    {"bwe", "start_remb_with_init_bwe_multiplier",
     offsetof(voip_params_t, bwe.webrtc.start_remb_with_init_bwe_multiplier), 4, 2},
    {"bwe", "bwe_impl", offsetof(voip_params_t, bwe.bwe_impl), 4, 1},
    {"init_bwe", "enabled_for_video_call", offsetof(voip_params_t, init_bwe.enabled_for_video_call),
     4, 1},
    {"init_bwe", "additional_iter_threshold",
     offsetof(voip_params_t, init_bwe.additional_iter_threshold), 4, 2},
    {"init_bwe", "init_high_end_bitrate", offsetof(voip_params_t, init_bwe.init_high_end_bitrate),
     4, 1},
    {"history_based_bwe", "enabled_for_video_call",
     offsetof(voip_params_t, history_based_bwe.enabled_for_video_call), 4, 1},
    {"history_storage", "enabled", offsetof(voip_params_t, history_storage.enabled), 4, 1},
    {"xor_cipher", "enabled", offsetof(voip_params_t, xor_cipher.enabled), 4, 1},
    {"xor_cipher", "p1", offsetof(voip_params_t, xor_cipher.p1), 4, 1},
    {"xor_cipher", "p2", offsetof(voip_params_t, xor_cipher.p2), 4, 1},
};

struct Tables
{
    // The empty parentheses value-initialise the tables, so options_count starts at 0 and the
    // fillers append from the first slot.
    std::unique_ptr<voip_param_desc_tables_t> t{new voip_param_desc_tables_t()};
    std::vector<voip_param_desc_t> options() const
    {
        // Two pointers select the range constructor of vector, which copies just the used entries
        // and not the whole fixed array.
        return {t->options, t->options + t->options_count};
    }
};

// Returns null both when nothing matches and when two entries match, so one null check in the
// caller covers both. The result points into v and is valid only while v is neither changed nor
// destroyed.
const voip_param_desc_t *find_desc(const std::vector<voip_param_desc_t> &v, const char *section,
                                   const char *name)
{
    const voip_param_desc_t *hit = nullptr;
    for (const auto &d : v)
        if (std::strcmp(d.section, section) == 0 && std::strcmp(d.name, name) == 0) {
            if (hit)
                return nullptr; /* registered twice */
            hit = &d;
        }
    return hit;
}

void expect_descriptors(const std::vector<voip_param_desc_t> &v)
{
    for (const DescCase &c : kDescs) {
        SCOPED_TRACE(std::string(c.section) + "." + c.name);
        const voip_param_desc_t *d = find_desc(v, c.section, c.name);
        // ASSERT leaves only this function, which must return void for that. The remaining rows
        // are then skipped, but the calling test goes on.
        ASSERT_NE(d, nullptr) << "missing or registered twice";
        EXPECT_EQ((size_t)d->offset, c.offset);
        EXPECT_EQ(d->size, c.size);
        EXPECT_EQ(d->type, c.type);
    }
}

TEST_F(VoipParamsBweTest, DescriptorsNameEveryMemberOnceInFillOrder)
{
    Tables tb;
    fill("{}", tb.t.get());
    auto v = tb.options();

    /* One per member: 36 + 1 + 1 + 3 + 18, in the fillers' order. */
    ASSERT_EQ(v.size(), 59u);
    const char *want_sections[] = {"init_bwe", "history_based_bwe", "history_storage",
                                   "xor_cipher", "bwe"};
    // Gives init_bwe positions 0 to 35, history_based_bwe 36, history_storage 37, xor_cipher 38 to
    // 40 and bwe 41 to 58. Adding a member means changing its count, the total of 59 and, for the
    // earlier sections, the fixed positions below.
    const size_t counts[] = {36, 1, 1, 3, 18};
    size_t at = 0;
    for (size_t s = 0; s < 5; ++s)
        for (size_t i = 0; i < counts[s]; ++i, ++at)
            EXPECT_STREQ(v[at].section, want_sections[s]) << at;

    expect_descriptors(v);
    for (const auto &d : v) {
        EXPECT_EQ(d.dyn, 0) << d.name;
        // The end of each member must lie inside the record, so that code using offset and size
        // cannot reach past it.
        EXPECT_LE((size_t)d.offset + d.size, sizeof(voip_params_t)) << d.name;
        EXPECT_STRNE(d.name, "reset_bwe_on_stream_active");
    }
    /* xor_cipher: the switch first, then the two parameters. */
    EXPECT_STREQ(v[38].name, "enabled");
    EXPECT_STREQ(v[39].name, "p1");
    EXPECT_STREQ(v[40].name, "p2");
}

/* Without a record only descriptors are made, at the same offsets. */
TEST_F(VoipParamsBweTest, DescriptorsWithoutRecordMatchThoseWithRecord)
{
    Tables with, without;
    fill("{}", with.t.get());
    // The document does hold a value here, so the filler has to skip storing it when the record is
    // null and still register the descriptor. The offsets must not depend on the address of a
    // record.
    fill_all(doc("{\"bwe\":{\"bwe_impl\":\"5\"}}"), nullptr, without.t.get());
    auto a = with.options(), b = without.options();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].offset, b[i].offset) << i;
        EXPECT_EQ(a[i].size, b[i].size) << i;
        EXPECT_STREQ(a[i].name, b[i].name) << i;
    }
    // The loop above leaves out section and type; this covers them for the sampled members.
    expect_descriptors(b);
}

TEST_F(VoipParamsBweTest, FillWithoutOrWithFullTableStillFills)
{
    fill("{\"bwe\":{\"bwe_impl\":\"5\"}}", nullptr);
    EXPECT_EQ(p_->bwe.bwe_impl, 5);

    Tables full;
    // Claims that the table is full without filling its entries, so options() must not be used on
    // it here.
    full.t->options_count = VOIP_PARAM_DESC_OPTIONS_CAP;
    // The first fill already set max_bitrate to its default; clearing the record makes the last
    // check prove that the second fill wrote it.
    std::memset(p_.get(), 0, sizeof(*p_));
    fill("{\"init_bwe\":{\"max_bytes\":\"9\"}}", full.t.get());
    // A full table must drop new descriptors and keep its count, while values and defaults are
    // still stored in the record.
    EXPECT_EQ(full.t->options_count, (pj_uint64_t)VOIP_PARAM_DESC_OPTIONS_CAP);
    EXPECT_EQ(p_->init_bwe.max_bytes, 9u);
    EXPECT_EQ(p_->init_bwe.max_bitrate, 350000u);
}

} // namespace
