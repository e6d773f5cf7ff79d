/*
 * Checks that the fillers for the test, traffic_shaper, transport_splitter, sfu and vid_driver
 * sections carry the texts of a JSON document into the right members of a voip_params_t, with the
 * right defaults, limits, log lines and descriptors. The table kKeys drives both the value test
 * and the descriptor test, so its rows stand in the order in which the fillers register members.
 * The looping tests build a small document per case, fill a fresh record through fill_all and
 * compare it with expected values or with a record filled from an empty document. Log lines
 * collect in the fixture's log_.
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

/* The five sections in their fill order. */
void fill_all(voip_param_deserializer *doc, voip_params_t *p,
              voip_param_desc_tables_t *tables)
{
    // Both targets are optional: with null tables the calls fill values alone, and with a null p
    // they register descriptors alone. Registration goes on from one filler to the next in the
    // same options table, so swapping two calls here moves descriptors and breaks the row-by-row
    // match with kKeys.
    fill_in_test(doc, p, tables);
    fill_in_traffic_shaper(doc, p, tables);
    fill_in_transport_splitter(doc, p, tables);
    fill_in_sfu(doc, p, tables);
    fill_in_vid_driver(doc, p, tables);
}

class VoipParamsTransportTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        // Overriding SetUp replaces the base version, which GoogleTest then no longer calls by
        // itself. It has to run before fresh(), which comes from that base.
        VoipParamsTest::SetUp();
        p_ = fresh();
    }

    // Hands one parsed document to all five fillers, so a key placed under the wrong section does
    // meet the filler that must ignore it. A fill builds on what p already holds: a member without
    // a default keeps its earlier value, which is why the loops below take a new record for each
    // case.
    void fill(const std::string &json, voip_params_t *p,
              voip_param_desc_tables_t *tables = nullptr)
    {
        fill_all(doc(json), p, tables);
    }

    // For the tests that work on a single record, two of which fill it twice to see what survives.
    std::unique_ptr<voip_params_t> p_;
};

// How the four bytes of a member are to be read. b32 and i32 are read alike; f32 also decides the
// descriptor type, which is INT for the other three.
enum class K { b32, i32, u32, f32 };

struct Member
{
    // Counted from the start of voip_params_t and not from the section's own struct, as the
    // descriptor offsets are.
    pj_size_t offset;
    K kind;
};

// Gives a member as a double whatever its kind, so one EXPECT_EQ serves the whole table. A double
// holds any 32-bit integer and any float exactly, so no tolerance is needed as long as the
// expected number is itself a float value: 1.5, 0.25 and 2.5 are, while 0.1 would not match.
double read(const voip_params_t &p, const Member &m)
{
    // The bytes are copied out with memcpy, so the record is not read through a pointer of some
    // other type.
    const char *at = reinterpret_cast<const char *>(&p) + m.offset;
    switch (m.kind) {
    case K::b32:
    case K::i32: { pj_int32_t v; std::memcpy(&v, at, 4); return v; }
    case K::u32: { pj_uint32_t v; std::memcpy(&v, at, 4); return v; }
    case K::f32: { float v; std::memcpy(&v, at, 4); return v; }
    }
    // Reached if kind holds none of the enumerators; the function would otherwise end without a
    // value.
    return 0;
}

/* ---- keys, in fill order --------------------------------------------------- */

struct KeyCase
{
    const char *section;
    const char *key;
    const char *text;       /* differs from the filler default */
    // The bucket is compared as a string, so the kind and the expected number of its row are not
    // looked at.
    Member m;
    double expected;
    // Descriptors carry the last part of the member path, not the key: min_spacing is registered
    // as min_packet_spacing and encoder_h264_level as level.
    const char *desc_name;
};

// Turns a member path into its offset, nested paths such as sfu.mcs_params.plr_wt included, so a
// misspelt member stops the build.
#define KC(section, key, text, kind, m, v, name)                                \
    {section, key, text, {offsetof(voip_params_t, m), kind}, (double)(v), name}

// Row i is compared with descriptor i, so a key that fills two members needs two rows, at the
// places where the members are registered: the simulcast rows stand before and after
// min_partitioning_ratio. A key added to a filler needs a row here at the same position, or the
// count check of the descriptor test fails.
const KeyCase kKeys[] = {
    KC("test", "name", "bucket-7", K::u32, abtest_bucket, 0, "abtest_bucket"),

    /* Read as a signed number, not as a boolean. */
    KC("traffic_shaper", "enable", "2", K::i32, traffic_shaper.enable, 2, "enable"),
    KC("traffic_shaper", "min_spacing", "5", K::u32, traffic_shaper.min_packet_spacing, 5,
       "min_packet_spacing"),
    KC("traffic_shaper", "tick_length", "10", K::u32, traffic_shaper.tick_length, 10,
       "tick_length"),
    KC("traffic_shaper", "window_size", "24", K::u32, traffic_shaper.window_size, 24,
       "window_size"),
    KC("traffic_shaper", "audio_priority", "2", K::i32, traffic_shaper.audio_priority, 2,
       "audio_priority"),
    KC("traffic_shaper", "max_delay", "120", K::u32, traffic_shaper.max_delay, 120,
       "max_delay"),
    KC("traffic_shaper", "max_packets", "64", K::u32, traffic_shaper.max_packets, 64,
       "max_packets"),
    KC("traffic_shaper", "max_bitrate", "1.5", K::f32, traffic_shaper.max_bitrate, 1.5,
       "max_bitrate"),
    KC("traffic_shaper", "drop_threshold", "30", K::u32, traffic_shaper.drop_threshold, 30,
       "drop_threshold"),
    KC("traffic_shaper", "queue_strategy", "2", K::i32, traffic_shaper.queue_strategy, 2,
       "queue_strategy"),
    KC("traffic_shaper", "temporal_packet_drop", "1", K::b32,
       traffic_shaper.temporal_packet_drop, 1, "temporal_packet_drop"),
    KC("traffic_shaper", "lower_queue_target", "3", K::u32, traffic_shaper.lower_queue_target,
       3, "lower_queue_target"),
    KC("traffic_shaper", "upper_queue_target", "9", K::u32, traffic_shaper.upper_queue_target,
       9, "upper_queue_target"),
    KC("traffic_shaper", "drop_time_threshold", "200", K::u32,
       traffic_shaper.drop_time_threshold, 200, "drop_time_threshold"),

    KC("transport_splitter", "get_transport_stats", "1", K::b32,
       transport_splitter.get_transport_stats, 1, "get_transport_stats"),
    KC("transport_splitter", "overshoot_margin_perc", "10", K::u32,
       transport_splitter.overshoot_margin_perc, 10, "overshoot_margin_perc"),
    KC("transport_splitter", "sample_interval_ms", "500", K::u32,
       transport_splitter.sample_interval_ms, 500, "sample_interval_ms"),
    KC("transport_splitter", "enable_tp_splitter_endpt_event_for_graceful_exit", "1", K::b32,
       transport_splitter.enable_tp_splitter_endpt_event_for_graceful_exit, 1,
       "enable_tp_splitter_endpt_event_for_graceful_exit"),
    KC("transport_splitter", "tp_splitter_endpt_event_waiting_timeout_msec", "1000", K::u32,
       transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec, 1000,
       "tp_splitter_endpt_event_waiting_timeout_msec"),

    KC("sfu", "enable_vorn_sfu", "1", K::b32, sfu.enable_vorn_sfu, 1, "enable_vorn_sfu"),
    KC("sfu", "enable_vorn_sfu_bwe", "1", K::b32, sfu.enable_vorn_sfu_bwe, 1,
       "enable_vorn_sfu_bwe"),
    KC("sfu", "enable_vorn_sfu_brc", "1", K::b32, sfu.enable_vorn_sfu_brc, 1,
       "enable_vorn_sfu_brc"),
    KC("sfu", "enable_vorn_sfu_partial_brc", "1", K::b32, sfu.enable_vorn_sfu_partial_brc, 1,
       "enable_vorn_sfu_partial_brc"),
    KC("sfu", "enable_vorn_sfu_msg_parsing", "0", K::b32, sfu.enable_vorn_sfu_msg_parsing, 0,
       "enable_vorn_sfu_msg_parsing"),
    KC("sfu", "bsr_redundancy_interval_ms", "1500", K::u32, sfu.bsr_redundancy_interval_ms,
       1500, "bsr_redundancy_interval_ms"),
    KC("sfu", "vorn_seq_num_scheme", "2", K::i32, sfu.vorn_seq_num_scheme, 2,
       "vorn_seq_num_scheme"),
    KC("sfu", "enable_vorn_retransmit_sn", "1", K::b32, sfu.enable_vorn_retransmit_sn, 1,
       "enable_vorn_retransmit_sn"),
    KC("sfu", "participant_report_interval_ms", "2000", K::u32,
       sfu.participant_report_interval_ms, 2000, "participant_report_interval_ms"),
    KC("sfu", "enable_probation", "1", K::b32, sfu.mcs_params.enable_probation, 1,
       "enable_probation"),
    KC("sfu", "plr_calc_type", "3", K::i32, sfu.mcs_params.plr_calc_type, 3, "plr_calc_type"),
    KC("sfu", "plr_wt", "0.25", K::f32, sfu.mcs_params.plr_wt, 0.25, "plr_wt"),
    KC("sfu", "enable_bwe_reset", "1", K::b32, sfu.mcs_params.enable_bwe_reset, 1,
       "enable_bwe_reset"),
    KC("sfu", "downlink_min_target_bitrate", "30000", K::u32,
       sfu.mcs_params.downlink_min_target_bitrate, 30000, "downlink_min_target_bitrate"),
    KC("sfu", "downlink_max_target_bitrate", "3000000", K::u32,
       sfu.mcs_params.downlink_max_target_bitrate, 3000000, "downlink_max_target_bitrate"),
    KC("sfu", "downlink_init_target_bitrate", "600000", K::u32,
       sfu.mcs_params.downlink_init_target_bitrate, 600000, "downlink_init_target_bitrate"),
    KC("sfu", "uplink_min_target_bitrate", "20000", K::u32,
       sfu.mcs_params.uplink_min_target_bitrate, 20000, "uplink_min_target_bitrate"),
    KC("sfu", "uplink_max_target_bitrate", "700000", K::u32,
       sfu.mcs_params.uplink_max_target_bitrate, 700000, "uplink_max_target_bitrate"),
    KC("sfu", "uplink_init_target_bitrate", "200000", K::u32,
       sfu.mcs_params.uplink_init_target_bitrate, 200000, "uplink_init_target_bitrate"),
    KC("sfu", "clamp_ul_sender_bwe", "1", K::b32, sfu.mcs_params.clamp_ul_sender_bwe, 1,
       "clamp_ul_sender_bwe"),
    KC("sfu", "clamp_dl_sender_bwe", "1", K::b32, sfu.mcs_params.clamp_dl_sender_bwe, 1,
       "clamp_dl_sender_bwe"),
    KC("sfu", "enable_pause_rampup_ul_sbwe", "1", K::b32,
       sfu.mcs_params.enable_pause_rampup_ul_sbwe, 1, "enable_pause_rampup_ul_sbwe"),
    KC("sfu", "min_bandwidth_to_rx_video", "150000", K::u32,
       sfu.brc_params.min_bandwidth_to_rx_video, 150000, "min_bandwidth_to_rx_video"),
    /* The simulcast key fills two members; see its own test. */
    KC("sfu", "enable_vorn_sfu_simulcast", "1", K::b32, sfu.brc_params.simulcast_enabled, 1,
       "simulcast_enabled"),
    KC("sfu", "min_partitioning_ratio", "2.5", K::f32, sfu.brc_params.min_partitioning_ratio,
       2.5, "min_partitioning_ratio"),
    KC("sfu", "enable_vorn_sfu_simulcast", "1", K::b32, sfu.enable_vorn_sfu_simulcast, 1,
       "enable_vorn_sfu_simulcast"),
    KC("sfu", "enable_vorn_sfu_mock_brc", "1", K::b32, sfu.enable_vorn_sfu_mock_brc, 1,
       "enable_vorn_sfu_mock_brc"),
    KC("sfu", "probation_min_sequential", "8", K::u32, sfu.probation_min_sequential, 8,
       "probation_min_sequential"),
    KC("sfu", "rx_pkt_cache_stale_threshold_ms", "800", K::u32,
       sfu.rx_pkt_cache_stale_threshold_ms, 800, "rx_pkt_cache_stale_threshold_ms"),
    KC("sfu", "vorn_rc_transport_duration_ms", "6000", K::u32,
       sfu.vorn_rc_transport_duration_ms, 6000, "vorn_rc_transport_duration_ms"),

    KC("vid_driver", "encoder_h264_profile", "100", K::u32, vid_driver.profile, 100, "profile"),
    KC("vid_driver", "encoder_h264_level", "31", K::u32, vid_driver.level, 31, "level"),
};

#undef KC

// Picks out the rows whose key writes two members, for which the single offset in the row does not
// describe all the bytes that may change.
bool is_simulcast_key(const KeyCase &c)
{
    return std::strcmp(c.key, "enable_vorn_sfu_simulcast") == 0;
}

/* Each key alone sets its member and nothing else (the simulcast key sets
 * its two members). */
TEST_F(VoipParamsTransportTest, EachKeyLandsInItsMemberOnly)
{
    // The defaults are on both sides of the comparison, so a difference comes from the one key
    // under test. This needs fresh() to hand out records with equal bytes, padding included.
    auto base = fresh();
    fill("{}", base.get());
    const pj_size_t sim[] = {offsetof(voip_params_t, sfu.brc_params.simulcast_enabled),
                             offsetof(voip_params_t, sfu.enable_vorn_sfu_simulcast)};

    for (const KeyCase &c : kKeys) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        auto p = fresh();
        fill(section_doc(c.section, c.key, c.text), p.get());
        // The members in the table take four bytes, the bucket apart. The bucket owns its whole
        // array, so bytes behind its terminating NUL are not compared.
        pj_size_t width = 4;
        if (std::strcmp(c.section, "test") == 0) {
            EXPECT_STREQ(p->abtest_bucket, c.text);
            width = sizeof(p->abtest_bucket);
        } else {
            EXPECT_EQ(read(*p, c.m), c.expected);
        }

        // Going byte by byte also catches a write into padding or into a member that has no row
        // here.
        const auto *a = reinterpret_cast<const unsigned char *>(p.get());
        const auto *b = reinterpret_cast<const unsigned char *>(base.get());
        for (pj_size_t i = 0; i < sizeof(voip_params_t); ++i) {
            bool own = i >= c.m.offset && i < c.m.offset + width;
            // Both simulcast rows send the same document, so both get the same two ranges,
            // whichever member the row itself names.
            if (is_simulcast_key(c))
                own = (i >= sim[0] && i < sim[0] + 4) || (i >= sim[1] && i < sim[1] + 4);
            if (!own && a[i] != b[i]) {
                // Stops at the first stray byte, so a misplaced write gives one message for the
                // key and not one for each byte.
                ADD_FAILURE() << "byte " << i << " outside the member changed";
                break;
            }
        }
    }
    // The log is not cleared inside the loop, so this one check covers the fills of all rows.
    EXPECT_FALSE(log_.contains("conversion fails"));
}

/* Member names, and keys of another section, are no keys here. */
TEST_F(VoipParamsTransportTest, KeysOnlyCountInTheirOwnSection)
{
    auto base = fresh();
    fill("{}", base.get());
    // Three kinds of near miss: a member name where the key is spelt otherwise (min_packet_spacing
    // for min_spacing), a dotted member path, and a real key under a section that does not own it
    // (get_transport_stats under traffic_shaper). The text 3 is not the default of a member aimed
    // at, so a wrong match shows in the memcmp.
    const std::pair<const char *, const char *> kNotKeys[] = {
        {"traffic_shaper", "min_packet_spacing"},
        {"vid_driver", "profile"},
        {"vid_driver", "level"},
        {"test", "abtest_bucket"},
        {"sfu", "simulcast_enabled"},
        {"sfu", "mcs_params.plr_wt"},
        {"options", "enable_vorn_sfu"},
        {"re", "max_packets"},
        {"traffic_shaper", "get_transport_stats"},
    };
    for (const auto &[section, key] : kNotKeys) {
        SCOPED_TRACE(std::string(section) + "." + key);
        auto p = fresh();
        fill(section_doc(section, key, "3"), p.get());
        EXPECT_EQ(std::memcmp(p.get(), base.get(), sizeof(voip_params_t)), 0);
    }
}

/* ---- defaults ---------------------------------------------------------------- */

TEST_F(VoipParamsTransportTest, DocumentsWithoutTheSectionsGiveTheDefaults)
{
    // The expected structs are compared with memcmp, so they are zeroed first: that gives the
    // padding a known value, and also the members not set below, which must come out as zero.
    voip_sfu_params_t sfu;
    std::memset(&sfu, 0, sizeof(sfu));
    sfu.enable_vorn_sfu_msg_parsing = 1;
    sfu.bsr_redundancy_interval_ms = 3000;
    sfu.participant_report_interval_ms = 1000;
    sfu.mcs_params.downlink_min_target_bitrate = 25000;
    sfu.mcs_params.downlink_max_target_bitrate = 2000000;
    sfu.mcs_params.downlink_init_target_bitrate = 500000;
    sfu.mcs_params.uplink_min_target_bitrate = 25000;
    sfu.mcs_params.uplink_max_target_bitrate = 500000;
    sfu.mcs_params.uplink_init_target_bitrate = 128000;
    sfu.brc_params.min_partitioning_ratio = 1.5f;
    sfu.probation_min_sequential = 4;
    sfu.rx_pkt_cache_stale_threshold_ms = 400;
    sfu.vorn_rc_transport_duration_ms = 4000;

    voip_traffic_shaper_params_t ts;
    std::memset(&ts, 0, sizeof(ts));
    ts.min_packet_spacing = 2;
    ts.tick_length = 20;
    ts.window_size = 12;
    ts.audio_priority = 1;
    ts.max_delay = 80;
    ts.max_packets = 36;
    ts.max_bitrate = 1.25f;
    ts.drop_threshold = 25;
    ts.lower_queue_target = 2;
    ts.upper_queue_target = 8;

    voip_transport_splitter_params_t spl;
    std::memset(&spl, 0, sizeof(spl));
    spl.overshoot_margin_perc = 5;
    spl.sample_interval_ms = 1000;
    spl.tp_splitter_endpt_event_waiting_timeout_msec = 3000;

    const char kEmptyBucket[32] = {};
    const voip_vid_driver_params_t vd = {0, 0};

    // No sections, empty sections, and known key names under a section that these fillers do not
    // read must all lead to the same record.
    const char *kDocs[] = {"{}",
                           ("{\"sfu\":{},\"traffic_shaper\":{},\"transport_splitter\":{},"
                            "\"test\":{},\"vid_driver\":{}}"),
                           "{\"options\":{\"enable_vorn_sfu\":\"1\",\"name\":\"x\"}}"};
    for (const char *json : kDocs) {
        SCOPED_TRACE(json);
        auto p = fresh();
        fill(json, p.get());
        EXPECT_EQ(std::memcmp(&p->sfu, &sfu, sizeof(sfu)), 0);
        EXPECT_EQ(std::memcmp(&p->traffic_shaper, &ts, sizeof(ts)), 0);
        EXPECT_EQ(std::memcmp(&p->transport_splitter, &spl, sizeof(spl)), 0);
        EXPECT_EQ(std::memcmp(p->abtest_bucket, kEmptyBucket, sizeof(kEmptyBucket)), 0);
        EXPECT_EQ(std::memcmp(&p->vid_driver, &vd, sizeof(vd)), 0);
    }
    // The defaults themselves pass the limits of kClamps: 36 packets, a window of 12, 4 for
    // probation_min_sequential and a wait of 3000 are all below them.
    EXPECT_FALSE(log_.contains("out of range"));
}

/* Without a default, a member keeps what an earlier fill gave it. */
TEST_F(VoipParamsTransportTest, RefillRestoresDefaultsAndKeepsTheRest)
{
    fill("{\"test\":{\"name\":\"b1\"},\"sfu\":{\"enable_vorn_sfu_simulcast\":\"1\","
         "\"participant_report_interval_ms\":\"5\"},\"traffic_shaper\":{\"enable\":\"1\","
         "\"max_packets\":\"50\"},\"vid_driver\":{\"encoder_h264_level\":\"40\"}}",
         p_.get());
    // No key is present this time. participant_report_interval_ms goes from 5 back to 1000 and
    // max_packets from 50 to 36, as both have defaults; the bucket, the simulcast pair, enable and
    // level have none and stay. A record reused for a second document therefore carries values
    // over from the first.
    fill("{}", p_.get());
    EXPECT_STREQ(p_->abtest_bucket, "b1");
    EXPECT_EQ(p_->sfu.enable_vorn_sfu_simulcast, 1);
    EXPECT_EQ(p_->sfu.brc_params.simulcast_enabled, 1);
    EXPECT_EQ(p_->sfu.participant_report_interval_ms, 1000u);
    EXPECT_EQ(p_->traffic_shaper.enable, 1);
    EXPECT_EQ(p_->traffic_shaper.max_packets, 36u);
    EXPECT_EQ(p_->vid_driver.level, 40u);
}

/* ---- special rules ------------------------------------------------------------- */

TEST_F(VoipParamsTransportTest, SimulcastKeyFillsBothSwitchesWithTwoDescriptors)
{
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    // options_count lies in the same struct, so this also makes registration start at slot 0.
    std::memset(tables.get(), 0, sizeof(*tables));
    fill("{\"sfu\":{\"enable_vorn_sfu_simulcast\":\"1\"}}", p_.get(), tables.get());
    EXPECT_EQ(p_->sfu.brc_params.simulcast_enabled, 1);
    EXPECT_EQ(p_->sfu.enable_vorn_sfu_simulcast, 1);

    std::vector<pj_int32_t> offsets;
    for (pj_uint64_t i = 0; i < tables->options_count; ++i) {
        const voip_param_desc_t &d = tables->options[i];
        // The options table holds the descriptors of the other four sections as well, hence the
        // filter by section and name.
        if (std::strcmp(d.section, "sfu") == 0 &&
            (std::strcmp(d.name, "simulcast_enabled") == 0 ||
             std::strcmp(d.name, "enable_vorn_sfu_simulcast") == 0))
            offsets.push_back(d.offset);
    }
    // Fatal, because the next lines index the vector. The order they check is that of the two
    // simulcast rows in kKeys.
    ASSERT_EQ(offsets.size(), 2u);
    EXPECT_EQ((pj_size_t)offsets[0], offsetof(voip_params_t, sfu.brc_params.simulcast_enabled));
    EXPECT_EQ((pj_size_t)offsets[1], offsetof(voip_params_t, sfu.enable_vorn_sfu_simulcast));

    /* A value that does not convert leaves both as they were. */
    fill("{\"sfu\":{\"enable_vorn_sfu_simulcast\":\"maybe\"}}", p_.get());
    EXPECT_EQ(p_->sfu.brc_params.simulcast_enabled, 1);
    EXPECT_EQ(p_->sfu.enable_vorn_sfu_simulcast, 1);
}

TEST_F(VoipParamsTransportTest, LongBucketNameIsCutTo31Characters)
{
    const std::string name = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    ASSERT_EQ(name.size(), 40u);
    // The member has 32 bytes, one of them for the NUL, so 31 of the 40 characters stay, up to the
    // letter u. The copy reports an error and the shortened text remains in place all the same.
    fill(section_doc("test", "name", name), p_.get());
    EXPECT_EQ(std::string(p_->abtest_bucket), name.substr(0, 31));
    EXPECT_EQ(p_->abtest_bucket[31], '\0');
    EXPECT_TRUE(log_.contains("pj_strcpy_s error"));
}

struct FailureCase
{
    const char *section;
    const char *key;
    const char *logged;     /* nullptr: a silent enumerated mode */
};

// A message names the member path inside the section's struct and not the JSON key, so a bad
// min_spacing is reported as p->min_packet_spacing. Whoever renames a member changes these lines
// too.
const FailureCase kFailures[] = {
    {"traffic_shaper", "min_spacing", "Parameter p->min_packet_spacing conversion fails"},
    {"traffic_shaper", "max_bitrate", "Parameter p->max_bitrate conversion fails"},
    {"traffic_shaper", "enable", "Parameter p->enable conversion fails"},
    {"traffic_shaper", "audio_priority", nullptr},
    {"traffic_shaper", "queue_strategy", nullptr},
    {"sfu", "downlink_max_target_bitrate",
     "Parameter p->mcs_params.downlink_max_target_bitrate conversion fails"},
    {"sfu", "vorn_seq_num_scheme", nullptr},
    {"sfu", "plr_calc_type", nullptr},
    {"transport_splitter", "sample_interval_ms", "Parameter p->sample_interval_ms conversion fails"},
    {"vid_driver", "encoder_h264_profile", "Parameter p->profile conversion fails"},
};

TEST_F(VoipParamsTransportTest, BadValuesKeepTheDefaultAndAreReportedUnlessEnumerated)
{
    auto base = fresh();
    fill("{}", base.get());
    for (const FailureCase &c : kFailures) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        // Without this, the message caused by traffic_shaper.enable would still be in the log when
        // the audio_priority row expects none.
        log_.clear();
        auto p = fresh();
        fill(section_doc(c.section, c.key, "high"), p.get());
        EXPECT_EQ(std::memcmp(p.get(), base.get(), sizeof(voip_params_t)), 0);
        if (c.logged)
            EXPECT_TRUE(log_.contains(c.logged));
        else
            EXPECT_FALSE(log_.contains("conversion fails"));
    }
}

/* ---- descriptors ----------------------------------------------------------------- */

TEST_F(VoipParamsTransportTest, DescriptorsFollowTheFillOrder)
{
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    std::memset(tables.get(), 0, sizeof(*tables));
    // An empty document is enough, as descriptors are registered whether or not a key is present.
    fill("{}", p_.get(), tables.get());

    // One missing or extra registration shifts the rows after it, so a wrong count ends the test
    // before the comparison by index.
    ASSERT_EQ(tables->options_count, std::size(kKeys));
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        const KeyCase &c = kKeys[i];
        const voip_param_desc_t &d = tables->options[i];
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        EXPECT_STREQ(d.section, c.section);
        EXPECT_STREQ(d.name, c.desc_name);
        EXPECT_EQ((pj_size_t)d.offset, c.m.offset);
        EXPECT_EQ(d.dyn, 0);
        if (std::strcmp(c.section, "test") == 0) {
            EXPECT_EQ(d.type, VOIP_PARAM_TYPE_STR);
            EXPECT_EQ(d.size, 32);
        } else {
            // The descriptor type is coarser than the kind: signed, unsigned and boolean members
            // all register as INT with four bytes.
            EXPECT_EQ(d.type, c.m.kind == K::f32 ? VOIP_PARAM_TYPE_FLOAT : VOIP_PARAM_TYPE_INT);
            EXPECT_EQ(d.size, 4);
        }
    }

    /* Without a record: the same descriptors. */
    auto only = std::make_unique<voip_param_desc_tables_t>();
    std::memset(only.get(), 0, sizeof(*only));
    // With a null record the fillers must register their members without touching p.
    fill_all(doc("{}"), nullptr, only.get());
    ASSERT_EQ(only->options_count, tables->options_count);
    for (pj_uint64_t i = 0; i < only->options_count; ++i)
        EXPECT_EQ(only->options[i].offset, tables->options[i].offset);
}

/* ---- values that size memory or block threads --------------------------------------- */

struct ClampCase
{
    const char *section;
    const char *key;
    const char *text;
    pj_size_t offset;
    pj_uint32_t expected;
    // Whether an "out of range" line is expected; a value equal to the limit passes without one.
    bool logged;
};

#define CC(section, key, text, m, v, logged)                                     \
    {section, key, text, offsetof(voip_params_t, m), v, logged}

// Rows on both sides of a limit show that it is inclusive: 1024 packets pass silently, while
// 100000 become 1024 with a message. A -1 for the unsigned window ends at the upper limit of 500
// and not at 0. 4000000000 still fits into 32 unsigned bits, so it converts and is then cut to
// 10000.
const ClampCase kClamps[] = {
    CC("traffic_shaper", "max_packets", "100000", traffic_shaper.max_packets, 1024, true),
    CC("traffic_shaper", "max_packets", "1024", traffic_shaper.max_packets, 1024, false),
    /* 0 is the shaper's own "use 36". */
    CC("traffic_shaper", "max_packets", "0", traffic_shaper.max_packets, 0, false),
    CC("traffic_shaper", "window_size", "-1", traffic_shaper.window_size, 500, true),
    CC("traffic_shaper", "window_size", "500", traffic_shaper.window_size, 500, false),
    CC("sfu", "probation_min_sequential", "65", sfu.probation_min_sequential, 64, true),
    CC("sfu", "probation_min_sequential", "64", sfu.probation_min_sequential, 64, false),
    CC("transport_splitter", "tp_splitter_endpt_event_waiting_timeout_msec", "4000000000",
       transport_splitter.tp_splitter_endpt_event_waiting_timeout_msec, 10000, true),
};

#undef CC

TEST_F(VoipParamsTransportTest, SizesAndWaitsFromTheNetworkAreClamped)
{
    for (const ClampCase &c : kClamps) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.text);
        // Rows for one key alternate between logged and silent, so a message left from the row
        // before would spoil the next check.
        log_.clear();
        auto p = fresh();
        fill(section_doc(c.section, c.key, c.text), p.get());
        pj_uint32_t v;
        std::memcpy(&v, reinterpret_cast<const char *>(p.get()) + c.offset, 4);
        EXPECT_EQ(v, c.expected);
        EXPECT_EQ(log_.contains("out of range"), c.logged);
    }
}

} // namespace
