/*
 * Checks how the conditions of dynamic rate control rules are described and read, for audio and
 * for video. Two tables list the conditions in fill order, and text_for, bytes_for and rule_of
 * derive from a row and its position the JSON text, the expected bytes and a whole rule. The tests
 * pass these to the two condition fillers directly, with either a table store or an entry, and
 * then through fill_in_voip_params. An unset condition has all its bytes at 0xFF, so most checks
 * compare raw bytes and confirm that the neighbours kept that mark.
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

namespace {

using ko_test::VoipParamsTest;

// The kind selects the text, the expected bytes and the descriptor type of a condition. INT8,
// INT32, UINT32 and CODEC_MASK all expect an integer descriptor; they differ in width, range or
// the form of the text.
enum CondKind { INT_RANGE, FLOAT_RANGE, INT8, INT32, UINT32, FLOAT, CODEC_MASK };

/* One condition, in fill order: its position is its descriptor's index. */
struct CondKey
{
    // The key looked up in the rule's JSON object. It differs from name for the renamed
    // conditions, and the nested congestion members use it without their path.
    const char *key;
    const char *name;       /* short name of the descriptor */
    // Descriptors and bytes_at use this from the start of the entry, while rest_unset uses it from
    // the start of conds. Both hold only as long as conds is the first member of the entry.
    size_t offset;          /* from the start of the entry */
    size_t size;
    CondKind kind;
};

// Key and descriptor name both come from the member's name, and offset and size from the struct
// itself, so a change of layout needs no edit here.
#define A(kind, m) {#m, #m, offsetof(voip_rc_dyn_entry_t, conds.m), sizeof(voip_rc_dyn_conds_t::m), kind}
// For a condition whose JSON key is not its member name.
#define A_KEY(kind, m, key) {key, #m, offsetof(voip_rc_dyn_entry_t, conds.m), sizeof(voip_rc_dyn_conds_t::m), kind}
// For members of the nested cond_param_for_congestion: the offset goes through the nested struct,
// but key and name are the bare member name. The size is given as 4 instead of being taken from
// the member.
#define A_CONG(m)                                                              \
    {#m, #m, offsetof(voip_rc_dyn_entry_t, conds.cond_param_for_congestion.m), 4, INT32}

// The row order is part of the check: row i must match descriptor i, and i also goes into the
// row's text and expected bytes. RangeTexts and RuleWithOneConditionAndOneOverride pick
// cond_range_rtt as row 6, so a row added before it must move that index too.
const CondKey kAudioConds[] = {
    A(INT_RANGE, cond_range_sec_since_start),
    A(INT_RANGE, cond_range_gcall_size),
    A(INT_RANGE, cond_range_cellular_peer_pct),
    A(INT_RANGE, cond_range_target_total_bitrate),
    A(INT_RANGE, cond_range_packet_loss_pct),
    A(INT_RANGE, cond_range_rx_packet_loss_pct),
    A(INT_RANGE, cond_range_rtt),
    A(INT_RANGE, cond_range_ema_target_total_bitrate),
    A(INT_RANGE, cond_range_ema_packet_loss_pct),
    A(INT_RANGE, cond_range_ema_rx_packet_loss_pct),
    A(INT_RANGE, cond_range_ema_rtt),
    A(INT_RANGE, cond_range_no_rtcp_time),
    A(INT_RANGE, cond_range_tx_bwe),
    A(INT8, cond_net_medium),
    A(INT8, cond_peer_net_medium),
    A(INT32, cond_platform_mask),
    A(INT32, cond_peer_platform_mask),
    A(INT32, cond_congestion_signal_mask),
    A(INT32, cond_total_bitrate_hysteresis),
    A_KEY(INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    A(INT32, cond_rtt_hysteresis),
    A(INT32, cond_tx_bwe_hysteresis),
    A_CONG(cond_congestion_abs_rtt_thr),
    A_CONG(cond_congestion_no_rtcp_thr),
    A_CONG(cond_congestion_no_init_rtt_thr),
    A_CONG(cond_congestion_no_data_thr),
    A(INT32, cond_permanent_if_matched),
    A(FLOAT, cond_target_total_bitrate_ema_alpha),
    A(FLOAT, cond_packet_loss_pct_ema_alpha),
    A(FLOAT, cond_packet_rx_loss_pct_ema_alpha),
    A(FLOAT, cond_rtt_ema_alpha),
    A(UINT32, cond_pip_threshold_ms),
};

// The same three forms as for audio, but measured on the video entry and its conditions. Equal
// member names in the two structs may lie at different offsets, so the audio macros cannot serve
// here.
#define V(kind, m) {#m, #m, offsetof(vid_rc_dyn_entry_t, conds.m), sizeof(vid_rc_dyn_conds_t::m), kind}
#define V_KEY(kind, m, key) {key, #m, offsetof(vid_rc_dyn_entry_t, conds.m), sizeof(vid_rc_dyn_conds_t::m), kind}
#define V_CONG(m)                                                              \
    {#m, #m, offsetof(vid_rc_dyn_entry_t, conds.cond_param_for_congestion.m), 4, INT32}

// Row order matters as in the audio table. The four codec masks sit in rows 41 to 44, so they take
// the odd and the even text of text_for in turn.
const CondKey kVideoConds[] = {
    V(INT_RANGE, cond_range_sec_since_start),
    V(INT_RANGE, cond_range_gcall_size),
    V(INT_RANGE, cond_range_cellular_peer_pct),
    V(INT_RANGE, cond_range_target_bitrate),
    V(INT_RANGE, cond_range_target_total_bitrate),
    V(INT_RANGE, cond_range_packet_loss_pct),
    V(INT_RANGE, cond_range_rtt),
    V(INT_RANGE, cond_range_avg_target_bitrate),
    V(INT_RANGE, cond_range_avg_target_total_bitrate),
    V(INT_RANGE, cond_range_avg_packet_loss_pct),
    V(INT_RANGE, cond_range_avg_rtt),
    V_KEY(INT_RANGE, cond_range_short_term_rtt, "cond_range_sterm_rtt"),
    V_KEY(INT_RANGE, cond_range_long_term_rtt, "cond_range_lterm_rtt"),
    V(INT_RANGE, cond_range_ema_target_bitrate),
    V(INT_RANGE, cond_range_ema_target_total_bitrate),
    V(INT_RANGE, cond_range_ema_packet_loss_pct),
    V(INT_RANGE, cond_range_ema_rtt),
    V(INT_RANGE, cond_range_rtt_initial),
    V(INT_RANGE, cond_range_no_rtcp_time),
    V(INT_RANGE, cond_range_vp8_frames),
    V(INT_RANGE, cond_range_avg_vp8_enc_latency),
    V(INT_RANGE, cond_range_vp9_frames),
    V(INT_RANGE, cond_range_avg_vp9_enc_latency),
    V(INT_RANGE, cond_range_remb),
    V(FLOAT_RANGE, cond_range_remb_minus_peer_rx_br),
    V(FLOAT_RANGE, cond_range_remb_div_by_peer_rx_br),
    V(INT_RANGE, cond_range_peer_rx_bitrate),
    V(INT_RANGE, cond_range_init_bwe_bitrate),
    V(FLOAT_RANGE, cond_range_tgt_br_div_by_ceiling),
    V(FLOAT_RANGE, cond_range_tgt_br_div_by_cong_ceiling),
    V(INT_RANGE, cond_range_peer_screen_w),
    V(INT_RANGE, cond_range_peer_screen_h),
    V(INT_RANGE, cond_range_peer_screen_area),
    V(INT_RANGE, cond_range_speaker_level),
    V(INT8, cond_net_medium),
    V(INT8, cond_peer_net_medium),
    V(INT32, cond_speaker_status),
    V(INT32, cond_codec_scheme),
    V(INT32, cond_codec_type),
    V(INT32, cond_ongoing_all_ltrp),
    V(INT32, cond_in_congestion),
    V(CODEC_MASK, cond_codecs_contain_only),
    V(CODEC_MASK, cond_codecs_contain_any),
    V(CODEC_MASK, cond_codecs_contain_none),
    V(CODEC_MASK, cond_codecs_contain_all),
    V(INT32, cond_platform_mask),
    V(INT32, cond_peer_platform_mask),
    V(INT32, cond_congestion_signal_mask),
    V(INT32, cond_battery_low_threshold),
    V(INT32, cond_battery_drop_threshold),
    V(INT32, cond_battery_ever_drop_below),
    V(INT32, cond_battery_ever_drop_faster_than),
    V(INT32, cond_battery_is_charging),
    V(INT32, cond_low_quality_vid_mode),
    V(INT32, cond_bitrate_hysteresis),
    V(INT32, cond_total_bitrate_hysteresis),
    V(INT32, cond_rtt_hysteresis),
    V_KEY(INT32, cond_packet_loss_hysteresis, "cond_pkt_loss_hysteresis"),
    V_CONG(cond_congestion_abs_rtt_thr),
    V_CONG(cond_congestion_no_rtcp_thr),
    V_CONG(cond_congestion_no_init_rtt_thr),
    V_CONG(cond_congestion_no_data_thr),
    V(INT32, cond_permanent_if_matched),
    V(FLOAT, cond_rtt_ema_alpha),
    V(FLOAT, cond_target_total_bitrate_ema_alpha),
    V(FLOAT, cond_target_bitrate_ema_alpha),
    V(FLOAT, cond_packet_loss_pct_ema_alpha),
};

#undef A
#undef A_KEY
#undef A_CONG
#undef V
#undef V_KEY
#undef V_CONG

// A row dropped or added by mistake stops the build here, before it can shift the positions that
// the expected values are made from.
static_assert(std::size(kAudioConds) == 32, "32 audio conditions");
static_assert(std::size(kVideoConds) == 67, "67 video conditions");

/* A text per condition, distinct by position so a key read into another
 * condition shows, and the bytes it must give. Codec bits: H264 1, VP8 2,
 * VP9 4, H265 8. */
std::string text_for(const CondKey &c, int i)
{
    // None of these texts yields a value whose bytes are all 0xFF, so a condition that was read
    // can always be told from an unset one.
    switch (c.kind) {
    case INT_RANGE: return std::to_string(i) + "," + std::to_string(1000 + i);
    // The first number is the larger one: row 24 gives "24.5,24.25". The pair must be stored as
    // written, without sorting. Halves and quarters are exact in a float, so comparing bytes is
    // sound.
    case FLOAT_RANGE: return std::to_string(i) + ".5," + std::to_string(i) + ".25";
    // The highest INT8 row is video row 35, which gives -45, so the value fits 8 bits, and it is
    // negative to show that the sign survives.
    case INT8: return std::to_string(-10 - i);
    case INT32: return std::to_string(7 * i + 1);
    // Above the largest signed 32-bit value, 2147483647, so a conversion limited to the signed
    // range could not produce it.
    case UINT32: return "4000000000";
    case FLOAT: return std::to_string(i) + ".75";
    // Odd rows give 2 | 8 = 10 and even rows 1 | 4 = 5. The ":3" after H264 must not change the
    // mask.
    case CODEC_MASK: return i % 2 ? "VP8,H265" : "H264:3,VP9";
    }
    return "";
}

// Builds the bytes that text_for's text for the same row must lead to, so the two switches have to
// be changed together. The result is as long as the member, and what a kind writes must fit in it:
// 8 bytes for a range, 4 for an INT32.
std::vector<pj_uint8_t> bytes_for(const CondKey &c, int i)
{
    std::vector<pj_uint8_t> out(c.size);
    // Copies as many bytes as the type of v has, so the cast at each call sets the width written.
    // The second element of a range goes to offset 4.
    auto put = [&](size_t at, auto v) { std::memcpy(out.data() + at, &v, sizeof(v)); };
    switch (c.kind) {
    case INT_RANGE: put(0, (pj_int32_t)i); put(4, (pj_int32_t)(1000 + i)); break;
    case FLOAT_RANGE: put(0, (float)(i + 0.5)); put(4, (float)(i + 0.25)); break;
    case INT8: put(0, (pj_int8_t)(-10 - i)); break;
    case INT32: put(0, (pj_int32_t)(7 * i + 1)); break;
    case UINT32: put(0, (pj_uint32_t)4000000000u); break;
    case FLOAT: put(0, (float)(i + 0.75)); break;
    case CODEC_MASK: put(0, (pj_int32_t)(i % 2 ? 2 | 8 : 1 | 4)); break;
    }
    return out;
}

using ko_test::quoted;

// With only at -1 the rule carries all n keys; otherwise it carries the one row. The value still
// follows the table position, so row 6 alone gives {"cond_range_rtt":"6,1006"} and bytes_for(c, 6)
// remains the right expectation.
std::string rule_of(const CondKey *conds, size_t n, int only = -1)
{
    std::string json = "{";
    for (size_t i = 0; i < n; ++i) {
        // The sign is tested first because -1 turned into size_t would be a huge index that equals
        // no row, and the rule would come out empty.
        if (only >= 0 && (size_t)only != i)
            continue;
        // A length above 1 means a pair already follows the opening brace, so a comma is due.
        // Testing i would put a comma before the pair when a single later row is chosen.
        json += (json.size() > 1 ? "," : "") + quoted(conds[i].key) + ":" +
                quoted(text_for(conds[i], (int)i));
    }
    return json + "}";
}

// The pointer must be the entry itself, not its conds, to match the base of c.offset.
std::vector<pj_uint8_t> bytes_at(const void *entry, const CondKey &c)
{
    const pj_uint8_t *at = static_cast<const pj_uint8_t *>(entry) + c.offset;
    return std::vector<pj_uint8_t>(at, at + c.size);
}

/* Every byte of the conditions outside [offset, offset + size) is unset. */
bool rest_unset(const void *conds, size_t conds_size, size_t offset, size_t size)
{
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(conds);
    // A single differing byte is enough to fail, so even a partly overwritten neighbour is
    // noticed. The bytes inside the given range are not judged here; bytes_at covers those.
    for (size_t i = 0; i < conds_size; ++i)
        if ((i < offset || i >= offset + size) && b[i] != 0xFF)
            return false;
    return true;
}

// Holds two separate targets: p_ is a whole parameter record for fills from a document, while
// audio_ and video_ are single entries handed straight to the condition fillers.
class VoipParamsDynTest : public VoipParamsTest
{
protected:
    void SetUp() override
    {
        VoipParamsTest::SetUp();
        p_.reset(new voip_params_t);
        ASSERT_EQ(ko_call_init_voip_params_defaults(pool(), p_.get(), nullptr), PJ_SUCCESS);
        tables_ = fresh_tables();
        reset_entries();
        // Cleared last, so that checks for an empty log see what the test itself causes and
        // nothing from building the defaults.
        log_.clear();
    }

    // The whole entry is zeroed first, which puts override_count at 0, and the conditions are
    // marked unset afterwards. In the other order the zeroing would wipe the marks and every
    // condition would look like a real 0.
    void reset_entries()
    {
        audio_.reset(new voip_rc_dyn_entry_t);
        std::memset(audio_.get(), 0, sizeof(*audio_));
        mark_voip_params_unset(&audio_->conds, sizeof(audio_->conds));
        video_.reset(new vid_rc_dyn_entry_t);
        std::memset(video_.get(), 0, sizeof(*video_));
        mark_voip_params_unset(&video_->conds, sizeof(video_->conds));
    }

    /* Element 0 of {"r":[<object>]}. */
    const voip_param_node *rule(const std::string &object)
    {
        // The object is pasted into the array as it stands, so it must be complete JSON with its
        // braces.
        return voip_param_deserializer_get(doc("{\"r\":[" + object + "]}"), "r", 0);
    }

    void read_audio(const std::string &object)
    {
        // Without a table store the filler reads keys into the entry. The describing tests make
        // the opposite call, with a store and a null entry.
        fill_in_rc_dyn_conds(rule(object), nullptr, audio_.get());
    }

    void read_video(const std::string &object)
    {
        fill_in_vid_rc_dyn_conds(rule(object), nullptr, video_.get());
    }

    void fill(const std::string &json, voip_param_desc_tables_t *tables)
    {
        fill_in_voip_params(pool(), doc(json), p_.get(), tables);
    }

    std::unique_ptr<voip_params_t> p_;
    std::unique_ptr<voip_param_desc_tables_t> tables_;
    std::unique_ptr<voip_rc_dyn_entry_t> audio_;
    std::unique_ptr<vid_rc_dyn_entry_t> video_;
};

/* ---- descriptors ------------------------------------------------------- */

void expect_descriptors(const voip_param_desc_t *table, pj_uint64_t count,
                        const CondKey *conds, size_t n, const char *section,
                        size_t conds_size)
{
    // A fatal check, because the loop below indexes the table by the expected count. It leaves
    // this helper only; the calling test goes on.
    ASSERT_EQ(count, (pj_uint64_t)n);
    for (size_t i = 0; i < n; ++i) {
        const CondKey &c = conds[i];
        const voip_param_desc_t &d = table[i];
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d.offset, (pj_int32_t)c.offset);
        // For the integer kinds the width shows here alone, as an INT8 and an INT32 condition
        // share one descriptor type.
        EXPECT_EQ(d.size, c.size);
        EXPECT_LE(c.offset + c.size, conds_size);
        EXPECT_STREQ(d.section, section);
        EXPECT_STREQ(d.name, c.name);
        EXPECT_EQ(d.dyn, 0);
        switch (c.kind) {
        case INT_RANGE:
        case FLOAT_RANGE:
            EXPECT_EQ(d.type, VOIP_PARAM_TYPE_ARRAY);
            EXPECT_EQ(d.elem_size, 4);
            // Type and elem_size do not separate the two kinds of range; elem_type is what does.
            EXPECT_EQ(d.elem_type,
                      c.kind == INT_RANGE ? VOIP_PARAM_TYPE_INT : VOIP_PARAM_TYPE_FLOAT);
            break;
        case FLOAT:
            EXPECT_EQ(d.type, VOIP_PARAM_TYPE_FLOAT);
            break;
        default:
            EXPECT_EQ(d.type, VOIP_PARAM_TYPE_INT);
            EXPECT_EQ(d.elem_size, 0);
            break;
        }
    }
}

/* Describing reads no key, even from a rule that carries them all. */
TEST_F(VoipParamsDynTest, DescribingRegistersEveryConditionAndReadsNothing)
{
    fill_in_rc_dyn_conds(rule(rule_of(kAudioConds, std::size(kAudioConds))), tables_.get(),
                         nullptr);
    fill_in_vid_rc_dyn_conds(rule(rule_of(kVideoConds, std::size(kVideoConds))),
                             tables_.get(), nullptr);
    expect_descriptors(tables_->rc_dyn, tables_->rc_dyn_count, kAudioConds,
                       std::size(kAudioConds), "rc", sizeof(voip_rc_dyn_conds_t));
    expect_descriptors(tables_->vid_rc_dyn, tables_->vid_rc_dyn_count, kVideoConds,
                       std::size(kVideoConds), "vid_rc", sizeof(vid_rc_dyn_conds_t));
    // Conditions go into the rc_dyn and vid_rc_dyn tables of the store. The rc table, which the
    // override indexes of a rule refer to, must not grow from them.
    EXPECT_EQ(tables_->rc_count, 0u);
    EXPECT_EQ(tables_->options_count, 0u);
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(VoipParamsDynTest, WholeDescribeGivesTheSameTables)
{
    // Goes through the routine that describes all sections, with no record and no document. It
    // must reach the same rows in the same order as the direct filler calls.
    describe_voip_params(pool(), nullptr, tables_.get());
    expect_descriptors(tables_->rc_dyn, tables_->rc_dyn_count, kAudioConds,
                       std::size(kAudioConds), "rc", sizeof(voip_rc_dyn_conds_t));
    expect_descriptors(tables_->vid_rc_dyn, tables_->vid_rc_dyn_count, kVideoConds,
                       std::size(kVideoConds), "vid_rc", sizeof(vid_rc_dyn_conds_t));
}

/* ---- reading ----------------------------------------------------------- */

TEST_F(VoipParamsDynTest, EveryConditionKeyLandsInItsMember)
{
    // All keys sit in one rule, so a key that also wrote over another condition read before it
    // would break that condition's bytes.
    read_audio(rule_of(kAudioConds, std::size(kAudioConds)));
    for (size_t i = 0; i < std::size(kAudioConds); ++i) {
        SCOPED_TRACE(kAudioConds[i].key);
        EXPECT_EQ(bytes_at(audio_.get(), kAudioConds[i]), bytes_for(kAudioConds[i], (int)i));
    }
    read_video(rule_of(kVideoConds, std::size(kVideoConds)));
    for (size_t i = 0; i < std::size(kVideoConds); ++i) {
        SCOPED_TRACE(kVideoConds[i].key);
        EXPECT_EQ(bytes_at(video_.get(), kVideoConds[i]), bytes_for(kVideoConds[i], (int)i));
    }
    EXPECT_TRUE(log_.lines().empty());
}

/* Each key alone sets its own condition and leaves every other byte of
 * the conditions unset; a key read into the wrong member shows here. */
TEST_F(VoipParamsDynTest, EachConditionKeyAloneSetsOnlyItsMember)
{
    for (size_t i = 0; i < std::size(kAudioConds); ++i) {
        const CondKey &c = kAudioConds[i];
        SCOPED_TRACE(c.key);
        // Without fresh entries the previous key's bytes would still be set and rest_unset would
        // fail for the wrong reason.
        reset_entries();
        read_audio(rule_of(kAudioConds, std::size(kAudioConds), (int)i));
        EXPECT_EQ(bytes_at(audio_.get(), c), bytes_for(c, (int)i));
        EXPECT_TRUE(rest_unset(&audio_->conds, sizeof(audio_->conds), c.offset, c.size));
        // Condition keys must not be recorded as overrides of the rule.
        EXPECT_EQ(audio_->override_count, 0);
    }
    for (size_t i = 0; i < std::size(kVideoConds); ++i) {
        const CondKey &c = kVideoConds[i];
        SCOPED_TRACE(c.key);
        reset_entries();
        read_video(rule_of(kVideoConds, std::size(kVideoConds), (int)i));
        EXPECT_EQ(bytes_at(video_.get(), c), bytes_for(c, (int)i));
        EXPECT_TRUE(rest_unset(&video_->conds, sizeof(video_->conds), c.offset, c.size));
    }
}

/* The pair texts: "*" and an empty item keep the (unset) element; bad
 * pairs leave the whole condition unset. */
TEST_F(VoipParamsDynTest, RangeTexts)
{
    // Four bytes of 0xFF read as a signed 32-bit integer are -1.
    const pj_int32_t U = -1; /* an unset element */
    // The prefix of a number chooses its base, so "0x10,010" gives 16 and octal 8. A failed pair
    // is dropped as a whole: "1,x" does not leave 1 in the first element, and "1,2,3" does not
    // keep its first two numbers.
    const struct
    {
        const char *text;
        pj_int32_t lo, hi;
        // Null means that the text must be accepted without a log line, which also holds for the
        // pairs with a missing bound.
        const char *logged;
    } cases[] = {
        {"0,200", 0, 200, nullptr},
        {"*,7", U, 7, nullptr},
        {",9", U, 9, nullptr},
        {"5,", 5, U, nullptr},
        {"5", 5, U, nullptr},
        {"0x10,010", 16, 8, nullptr},
        {"1,2,3", U, U, "Parameter p->conds.cond_range_rtt conversion fails due to "
                        "insufficient array size 2"},
        {"1,x", U, U, "Parameter p->conds.cond_range_rtt conversion fails"},
        /* -1 is the unset marker itself: such a bound cannot be told from
         * no bound. */
        {"-1,-1", U, U, nullptr},
    };
    // Row 6 must stay cond_range_rtt, the key used in the rule below.
    const CondKey &rtt = kAudioConds[6];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        reset_entries();
        log_.clear();
        read_audio(std::string("{\"cond_range_rtt\":\"") + c.text + "\"}");
        EXPECT_EQ(audio_->conds.cond_range_rtt[0], c.lo);
        EXPECT_EQ(audio_->conds.cond_range_rtt[1], c.hi);
        if (c.logged)
            EXPECT_TRUE(log_.contains(c.logged));
        else
            EXPECT_TRUE(log_.lines().empty());
        EXPECT_TRUE(rest_unset(&audio_->conds, sizeof(audio_->conds), rtt.offset, rtt.size));
    }
}

TEST_F(VoipParamsDynTest, UnconvertibleConditionStaysUnset)
{
    read_audio(R"({"cond_net_medium":"wifi","cond_rtt_ema_alpha":"fast",)"
               R"("cond_pip_threshold_ms":"soon","cond_pkt_loss_hysteresis":"-"})");
    // The whole struct is tested at once, so none of the four failed conversions may leave a
    // partial value, and none may touch another condition.
    EXPECT_TRUE(is_voip_param_unset(&audio_->conds, sizeof(audio_->conds)));
    EXPECT_TRUE(log_.contains("Parameter p->conds.cond_net_medium conversion fails"));
    EXPECT_TRUE(log_.contains("Parameter p->conds.cond_rtt_ema_alpha conversion fails"));
    EXPECT_TRUE(log_.contains("Parameter p->conds.cond_pip_threshold_ms conversion fails"));
    // The log names the member, cond_packet_loss_hysteresis, although the rule used the key
    // cond_pkt_loss_hysteresis.
    EXPECT_TRUE(log_.contains("Parameter p->conds.cond_packet_loss_hysteresis conversion fails"));

    /* A key given as a JSON number carries no text. */
    read_video(R"({"cond_net_medium":3,"cond_range_rtt":[1,2]})");
    EXPECT_TRUE(is_voip_param_unset(&video_->conds, sizeof(video_->conds)));
}

/* Renamed conditions are read from their keys only: the member names and
 * the nested path are no keys. */
TEST_F(VoipParamsDynTest, RenamedKeysOnly)
{
    read_audio(R"({"cond_packet_loss_hysteresis":"5",)"
               R"("cond_param_for_congestion.cond_congestion_no_data_thr":"6"})");
    read_video(R"({"cond_range_short_term_rtt":"1,2","cond_range_long_term_rtt":"3,4"})");
    EXPECT_TRUE(is_voip_param_unset(&audio_->conds, sizeof(audio_->conds)));
    EXPECT_TRUE(is_voip_param_unset(&video_->conds, sizeof(video_->conds)));
}

/* ---- through the whole fill -------------------------------------------- */

TEST_F(VoipParamsDynTest, RuleWithOneConditionAndOneOverride)
{
    // One rule mixes both sorts of key. The condition goes into conds and "fpp" becomes an
    // override, so override_count is 1 and not 2.
    fill(R"({"rc_dyn":[{"cond_range_rtt":"0,200","fpp":"3"}]})", tables_.get());
    ASSERT_EQ(p_->rate_control.audio.dyn_count, 1);
    const voip_rc_dyn_entry_t &e = p_->rate_control.audio.dyn[0];
    EXPECT_EQ(e.conds.cond_range_rtt[0], 0);
    EXPECT_EQ(e.conds.cond_range_rtt[1], 200);
    // The 8 bytes are the two 32-bit elements of cond_range_rtt.
    EXPECT_TRUE(rest_unset(&e.conds, sizeof(e.conds), kAudioConds[6].offset, 8));
    ASSERT_EQ(e.override_count, 1);
    EXPECT_EQ(e.overrides[0].index, 3);
    // The override stores its value in the width of the parameter it replaces, here one byte, so
    // the 3 is found in value[0].
    EXPECT_EQ(e.overrides[0].width, 1);
    EXPECT_EQ(e.overrides[0].value[0], 3);
    // The override carries no name; its index leads to the descriptor in the rc table of the same
    // store, where "fpp" appears under its member name.
    EXPECT_STREQ(tables_->rc[e.overrides[0].index].name, "frames_per_packet");
}

TEST_F(VoipParamsDynTest, SixtyFiveRulesGiveSixtyFourEntries)
{
    std::string a = "[", v = "[";
    for (int i = 0; i < 65; ++i) {
        // The lower bound equals the rule's position, so entry i must hold i. The last rule,
        // "64,0", has no entry to go to and is dropped.
        std::string r = "{\"cond_range_rtt\":\"" + std::to_string(i) + ",0\"}";
        a += (i ? "," : "") + r;
        v += (i ? "," : "") + r;
    }
    // No store is passed, so this also shows that reading conditions does not depend on one.
    fill("{\"rc_dyn\":" + a + "],\"vid_rc_dyn\":" + v + "]}", nullptr);
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 64);
    EXPECT_EQ(p_->rate_control.video.dyn_count, 64);
    for (int i = 0; i < 64; ++i) {
        // Fatal, so a shifted array stops at the first wrong entry instead of reporting all the
        // following ones.
        ASSERT_EQ(p_->rate_control.audio.dyn[i].conds.cond_range_rtt[0], i);
        ASSERT_EQ(p_->rate_control.video.dyn[i].conds.cond_range_rtt[0], i);
    }
}

/* Conditions are overwritten key by key: a later fill keeps what its rule
 * does not name, and entries past the count keep theirs. */
TEST_F(VoipParamsDynTest, ConditionsOverwrittenKeyByKey)
{
    fill(R"({"rc_dyn":[{"cond_range_rtt":"1,2","cond_net_medium":"1"},)"
         R"({"cond_net_medium":"2"}]})",
         tables_.get());
    // Entry 0 gets 3 and 4 for the range and keeps cond_net_medium 1 from the first fill.
    // dyn_count drops from 2 to 1, yet entry 1 still holds its 2, so a reader has to stop at
    // dyn_count.
    fill(R"({"rc_dyn":[{"cond_range_rtt":"3,4"}]})", tables_.get());
    EXPECT_EQ(p_->rate_control.audio.dyn_count, 1);
    const voip_rc_dyn_entry_t &e0 = p_->rate_control.audio.dyn[0];
    EXPECT_EQ(e0.conds.cond_range_rtt[0], 3);
    EXPECT_EQ(e0.conds.cond_range_rtt[1], 4);
    EXPECT_EQ(e0.conds.cond_net_medium, 1);
    EXPECT_EQ(p_->rate_control.audio.dyn[1].conds.cond_net_medium, 2);
}

TEST_F(VoipParamsDynTest, VideoRulesUseTheVideoConditions)
{
    // The same key stands in both arrays with different numbers, so a rule read by the wrong
    // filler would show up either in the audio entry or in the values of the video one.
    fill(R"({"rc_dyn":[{"cond_range_vp8_frames":"1,2"}],)"
         R"("vid_rc_dyn":[{"cond_range_vp8_frames":"3,4","cond_codecs_contain_any":"VP8"}]})",
         tables_.get());
    /* The audio rule knows no such condition. */
    const voip_rc_dyn_entry_t &a = p_->rate_control.audio.dyn[0];
    EXPECT_TRUE(is_voip_param_unset(&a.conds, sizeof(a.conds)));
    const vid_rc_dyn_entry_t &v = p_->rate_control.video.dyn[0];
    EXPECT_EQ(v.conds.cond_range_vp8_frames[0], 3);
    EXPECT_EQ(v.conds.cond_range_vp8_frames[1], 4);
    // VP8 is bit 2 of the codec mask.
    EXPECT_EQ(v.conds.cond_codecs_contain_any, 2);
    // The neighbouring mask must stay unset: the key sets one mask, not the whole family.
    EXPECT_TRUE(is_voip_param_unset(&v.conds.cond_codecs_contain_all, 4));
}

} // namespace
