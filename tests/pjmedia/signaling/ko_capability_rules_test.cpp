/*
 * Drives two rules that adjust a voip_params_t to what the participants of a call can do, and
 * checks both the resulting values and the log text. A test builds capability sets, wraps them as
 * participants, puts them in a call view and runs a rule on the fixture's parameters. The outcome
 * is flattened into a vector of numbers, so one comparison shows the expected changes and also any
 * unexpected one. Participants only borrow their sets, so a set has to outlive the participants
 * and views that point to it.
 */
#include "ko_test.h"

#include <pjmedia/signaling/ko_capability_def.h>
#include <pjmedia/signaling/ko_capability_rules.h>
#include <pjmedia/signaling/ko_local_capabilities.h>

#include <pj/errno.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* Every id of the catalogue. */
const pj_uint32_t kAllIds[] = {
    VOIP_CAPABILITY_AUDIO_FRAME_MS,      VOIP_CAPABILITY_AUDIO_OOB_FEC,
    VOIP_CAPABILITY_AUDIO_PIGGYBACK,     VOIP_CAPABILITY_LTRP_SETTING_2,
    VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH,  VOIP_CAPABILITY_LTRP_SETTING_1,
    VOIP_CAPABILITY_SWB,                 VOIP_CAPABILITY_ZERO_RATE_SIG,
    VOIP_CAPABILITY_SSRC_DEMUX,          VOIP_CAPABILITY_RELAY_ELECTION,
    VOIP_CAPABILITY_CODEC2,              VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED,
    VOIP_CAPABILITY_ADVERTISED_17,       VOIP_CAPABILITY_AUDIO_EXT_FEC,
    VOIP_CAPABILITY_USE_RELAY_PRIORITY,  VOIP_CAPABILITY_ONE_WAY_VID_CODEC,
    VOIP_CAPABILITY_ADVERTISED_22,       VOIP_CAPABILITY_VIDEO_ROTATION,
    VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION, VOIP_CAPABILITY_ENABLE_VORN_SFU,
};

/* A set with every catalogue id except those in `without`; max_version -1
 * gives the default empty set of a device that sent none. */
struct Set
{
    pjmedia_voip_capabilities *p = nullptr;
    // Fills the set through the create and add calls, with EXPECT checks because ASSERT macros
    // can't be used in a constructor. An id listed in `without` is simply never added, which makes
    // the set differ from a full one by exactly that id.
    explicit Set(std::vector<pj_uint32_t> without = {}, int max_version = 1)
    {
        EXPECT_EQ(pjmedia_voip_capabilities_create(max_version, nullptr, 0, &p), PJ_SUCCESS);
        // A version below 1 stops here, so the set stays without ids but is still a real object.
        // The rules treat that differently from a null set pointer: empty loses features, null
        // changes nothing.
        if (max_version < 1)
            return;
        for (pj_uint32_t id : kAllIds) {
            bool skip = false;
            for (pj_uint32_t w : without)
                skip = skip || w == id;
            if (!skip) {
                EXPECT_EQ(pjmedia_voip_capabilities_add(p, id), PJ_SUCCESS);
            }
        }
    }
    ~Set() { pjmedia_voip_capabilities_destroy(p); }
    // The destructor destroys p, so a copy would lead to the same set being destroyed twice.
    Set(const Set &) = delete;
    Set &operator=(const Set &) = delete;
};

/* The parameters the rules touch, in the fallback table's order. */
enum Field
{
    // These values index both the snapshot vector and kFallback, so all three lists must keep the
    // same order. F_LTRP has to stay last before F_COUNT: kFallback stops just short of it, and
    // tests use kFallback + F_LTRP as the end of the table.
    F_SAMPLING_RATE, F_TARGET_BITRATE, F_FRAME_MS, F_OOB_FEC, F_PIGGYBACK, F_ZERO_RATE,
    F_RE_PROTO, F_RELAY_PRIO, F_SSRC_DEMUX, F_LOCK_ORIENT, F_C2, F_EXT_FEC, F_ONE_WAY,
    F_VORN_SFU, F_LTRP, F_COUNT
};

// Widens every tracked parameter to long long so that fields of different types compare in one
// vector. A field added here needs an enum entry at the same position, and a fallback value unless
// it goes the way of LTRP.
std::vector<long long> snapshot(const voip_params_t &p)
{
    return {p.encoder.sampling_rate,
            p.rate_control.audio.def.target_bitrate,
            p.encoder.frame_length_ms,
            p.rate_control.audio.def.enable_audio_oob_fec_feature,
            p.rate_control.audio.def.enable_audio_piggyback_feature,
            p.ko_zero_rate_sig,
            p.re.proto,
            p.re.use_relay_priority,
            p.enable_ssrc_demux,
            p.video.lock_video_orientation,
            p.rate_control.audio.def.c2_mode,
            p.rate_control.audio.def.fec_mode,
            p.enable_vid_one_way_codec_nego,
            p.sfu.enable_vorn_sfu,
            p.rate_control.video.def.common_param.ltrp_setting};
}

/* Every feature on, none at its fallback. */
void full_params(voip_params_t *p)
{
    // Clearing first gives the fields not set below a known value, so no test depends on what the
    // previous case left there.
    std::memset(p, 0, sizeof(*p));
    p->encoder.sampling_rate = 48000;
    p->rate_control.audio.def.target_bitrate = 32000;
    p->encoder.frame_length_ms = 60;
    p->rate_control.audio.def.enable_audio_oob_fec_feature = 1;
    p->rate_control.audio.def.enable_audio_piggyback_feature = 1;
    p->ko_zero_rate_sig = 1;
    p->re.proto = 1;
    p->re.use_relay_priority = 1;
    p->enable_ssrc_demux = 1;
    // This flag works the other way round from its neighbours: 0 is the unlocked state and 1 is
    // the fallback.
    p->video.lock_video_orientation = 0;
    p->rate_control.audio.def.c2_mode = 1;
    p->rate_control.audio.def.fec_mode = 1;
    p->enable_vid_one_way_codec_nego = 1;
    p->sfu.enable_vorn_sfu = 1;
    p->rate_control.video.def.common_param.ltrp_setting = 1;
}

// Holds F_COUNT - 1 = 14 values, without one for LTRP, because its result depends on the kind of
// call and the incoming value and is stated per case instead.
const long long kFallback[F_COUNT - 1] = {16000, 20000, 20, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};

// Right-aligns a name the way the log does. For example, p->encoder.sampling_rate has 24
// characters and gets 16 leading spaces, while a name of 40 or more comes back unchanged.
std::string pad40(const char *s)
{
    std::string t(s);
    return t.size() < 40 ? std::string(40 - t.size(), ' ') + t : t;
}

// Stores the jid and caps pointers as given, without copying. Both may be null, which some cases
// use on purpose.
ko_cap_participant_t participant(const char *jid, const pjmedia_voip_capabilities *caps,
                                 bool is_self = false, bool connected = true)
{
    ko_cap_participant_t pt;
    std::memset(&pt, 0, sizeof(pt));
    pt.jid = jid;
    pt.caps = caps;
    pt.is_self = is_self ? PJ_TRUE : PJ_FALSE;
    pt.connected = connected ? PJ_TRUE : PJ_FALSE;
    /* Outputs start at a value neither rule writes, to see what is left. */
    pt.is_audio_video_switch_supported = 7;
    pt.is_audio_video_switch_enabled = 7;
    return pt;
}

// Gives each test a fresh local capability set and parameters with all features on. The local set
// matters even when self is not among the participants, because it also limits LTRP.
class CapRulesTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The tests match log lines, including those for capabilities that are present, so the
        // level is raised before any rule runs.
        pj_log_set_level(6);
        // Drops a local set that may be left from earlier, so the one created next is the one the
        // test sees.
        pjmedia_voip_capabilities_destroy_self();
        ASSERT_EQ(pjmedia_voip_capabilities_create_self(PJ_TRUE), PJ_SUCCESS);
        full_params(&p_);
    }
    void TearDown() override
    {
        // The local set goes before the base class tears down the engine, the reverse of the order
        // in SetUp.
        pjmedia_voip_capabilities_destroy_self();
        EngineTest::TearDown();
    }

    // Takes the participants by reference because the rule writes the audio/video switch flags
    // back into them, and tests read those afterwards. The view points straight into the vector's
    // storage.
    pj_status_t reset(std::vector<ko_cap_participant_t> &pts, bool group = false,
                      bool on_server = false)
    {
        ko_cap_call_view_t v = {pts.data(), (unsigned)pts.size(), group, on_server};
        return pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&v, &p_);
    }
    /* Lines that report a parameter put back to its fallback. */
    size_t reset_lines() const
    {
        size_t n = 0;
        // The bool result adds 1 or 0, so a line counts once, and only if it holds both markers.
        for (const auto &l : log_.lines())
            n += l.text.find(", RESET ") != std::string::npos &&
                 l.text.find(" to ") != std::string::npos;
        return n;
    }

    voip_params_t p_;
};

// Removes one capability at a time from an otherwise full peer and expects just the dependent
// parameters to move. SWB is the case with two: the sampling rate drops from 48000 to 16000 and
// the bitrate from 32000 to 20000, giving two reset lines.
TEST_F(CapRulesTest, PeerWithoutOneCapabilityGetsItsFallback)
{
    const struct
    {
        pj_uint32_t missing;
        std::vector<Field> reset;
        const char *line; /* the reset log's tail for the first field */
    } cases[] = {
        {VOIP_CAPABILITY_SWB, {F_SAMPLING_RATE, F_TARGET_BITRATE},
         "p->encoder.sampling_rate to kDefaultSamplingRate"},
        {VOIP_CAPABILITY_AUDIO_FRAME_MS, {F_FRAME_MS},
         "p->encoder.frame_length_ms to kFrameLengthDefaultMs"},
        {VOIP_CAPABILITY_AUDIO_OOB_FEC, {F_OOB_FEC},
         "p->rate_control.audio.def.enable_audio_oob_fec_feature to PJ_FALSE"},
        {VOIP_CAPABILITY_AUDIO_PIGGYBACK, {F_PIGGYBACK},
         "p->rate_control.audio.def.enable_audio_piggyback_feature to PJ_FALSE"},
        {VOIP_CAPABILITY_ZERO_RATE_SIG, {F_ZERO_RATE}, "p->ko_zero_rate_sig to kZeroRateUnsupported"},
        {VOIP_CAPABILITY_RELAY_ELECTION, {F_RE_PROTO}, "p->re.proto to KRelayElectionProtoCallee"},
        {VOIP_CAPABILITY_USE_RELAY_PRIORITY, {F_RELAY_PRIO}, "p->re.use_relay_priority to PJ_FALSE"},
        {VOIP_CAPABILITY_SSRC_DEMUX, {F_SSRC_DEMUX}, "p->enable_ssrc_demux to PJ_FALSE"},
        {VOIP_CAPABILITY_VIDEO_ROTATION, {F_LOCK_ORIENT}, "p->video.lock_video_orientation to PJ_TRUE"},
        {VOIP_CAPABILITY_CODEC2, {F_C2}, "p->rate_control.audio.def.c2_mode to kCodec2Unsupported"},
        {VOIP_CAPABILITY_AUDIO_EXT_FEC, {F_EXT_FEC},
         "p->rate_control.audio.def.fec_mode to kExtFecUnsupported"},
        {VOIP_CAPABILITY_ONE_WAY_VID_CODEC, {F_ONE_WAY}, "p->enable_vid_one_way_codec_nego to PJ_FALSE"},
        {VOIP_CAPABILITY_ENABLE_VORN_SFU, {F_VORN_SFU}, "p->sfu.enable_vorn_sfu to PJ_FALSE"},
        /* No parameter depends on these. */
        {VOIP_CAPABILITY_ADVERTISED_17, {}, nullptr},
        {VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION, {}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.missing);
        full_params(&p_);
        log_.clear();
        // The braces make a list holding this one id, not a vector of that length.
        Set peer({c.missing});
        std::vector<ko_cap_participant_t> pts = {participant("peer@s.example", peer.p)};
        // Taken before the rule runs, so fields not named in the case are expected to keep their
        // full values, LTRP included.
        std::vector<long long> want = snapshot(p_);
        for (Field f : c.reset)
            want[f] = kFallback[f];
        ASSERT_EQ(reset(pts), PJ_SUCCESS);
        EXPECT_EQ(snapshot(p_), want);
        EXPECT_EQ(reset_lines(), c.reset.size());
        if (c.line) {
            // The log prints the capability's index rather than its id; SWB, for instance, appears
            // as 6.
            const int index = PJMEDIA_VOIP_CAPABILITY_INDEX(c.missing);
            std::string name;
            // The peer lacks a single id, so a line with this text can only concern that one. If
            // there are several, the last is kept.
            for (const auto &l : log_.lines())
                if (l.text.find("has NO capability") != std::string::npos)
                    name = l.text;
            EXPECT_NE(name.find("participant peer@s.example has NO capability " +
                                std::to_string(index) + "("),
                      std::string::npos)
                << name;
            // The expected text is split at " to " because only the parameter name is padded, not
            // the value after it. For SWB that yields 16 spaces, the name, then " to
            // kDefaultSamplingRate".
            std::string tail(c.line);
            std::string param = tail.substr(0, tail.find(" to "));
            EXPECT_TRUE(log_.contains(") with version 1, RESET " + pad40(param.c_str()) +
                                      tail.substr(param.size())));
        }
        /* Applied again, nothing changes and nothing is logged as reset. */
        log_.clear();
        // The parameters are deliberately not refilled, so this pass starts from values already at
        // their fallback.
        ASSERT_EQ(reset(pts), PJ_SUCCESS);
        EXPECT_EQ(snapshot(p_), want);
        EXPECT_EQ(reset_lines(), 0u);
    }
}

// Spells out the whole lines, padding included, so the format is also checked without the help of
// pad40. The count is 1 although SWB resets two parameters, because the bitrate line names a
// different one.
TEST_F(CapRulesTest, ExactResetLineForSwb)
{
    Set peer({VOIP_CAPABILITY_SWB});
    std::vector<ko_cap_participant_t> pts = {participant("peer@s.example", peer.p)};
    ASSERT_EQ(reset(pts), PJ_SUCCESS);
    EXPECT_EQ(log_.count("participant peer@s.example has NO capability "
                         "6(                     VOIP_CAPABILITY_SWB) with version 1, RESET "
                         "                p->encoder.sampling_rate to kDefaultSamplingRate"),
              1u);
    EXPECT_EQ(log_.count("participant peer@s.example has capability "
                         "0(          VOIP_CAPABILITY_AUDIO_FRAME_MS) with version 1"),
              1u);
}

// An empty set from a peer counts as a definite lack of every capability. All 14 table values
// apply, LTRP ends at 0, and both switch flags go from the preset 7 to PJ_FALSE.
TEST_F(CapRulesTest, DefaultEmptySetLosesEverything)
{
    Set empty({}, -1);
    std::vector<ko_cap_participant_t> pts = {participant("peer@s.example", empty.p)};
    ASSERT_EQ(reset(pts), PJ_SUCCESS);
    std::vector<long long> want(kFallback, kFallback + F_LTRP);
    want.push_back(0);
    EXPECT_EQ(snapshot(p_), want);
    EXPECT_EQ(pts[0].is_audio_video_switch_supported, PJ_FALSE);
    EXPECT_EQ(pts[0].is_audio_video_switch_enabled, PJ_FALSE);
    EXPECT_TRUE(log_.contains(
        ", RESET ko_call_participant_get_detail_info(participant) ->is_audio_video_switch_supported"));
    EXPECT_TRUE(log_.contains(
        ", RESET ko_call_participant_get_detail_info(participant) ->is_audio_video_switch_enabled"));
}

TEST_F(CapRulesTest, WhoIsConsideredAndWhatTheyChange)
{
    Set full, empty({}, -1), no_switch({VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED});
    // Borrowed from the library and valid until TearDown destroys the local set.
    const pjmedia_voip_capabilities *self = pjmedia_voip_capabilities_get_self();
    // The LTRP slot of these vectors is only a placeholder, as each case overwrites it with its
    // own ltrp_out.
    std::vector<long long> untouched = snapshot(p_);
    std::vector<long long> c2_only = untouched;
    c2_only[F_C2] = 0;

    // Cases vary who is in the call, the kind of call and the incoming LTRP value. With a full
    // peer in a one-to-one call, 3 becomes 1 and 2 becomes 0, since the local side supports only
    // setting 1. The second case has no self entry, so codec2 stays on, yet LTRP is still limited.
    const struct
    {
        const char *name;
        std::vector<ko_cap_participant_t> pts;
        bool group, on_server;
        int ltrp_in;
        std::vector<long long> want; /* empty: all fallbacks, LTRP 0 */
        int ltrp_out;
    } cases[] = {
        /* The local set lacks codec2 and LTRP 2: self alone resets c2 and
         * a one-to-one peer with both LTRP settings is narrowed to 1. */
        {"self and full peer", {participant("me@s", self, true), participant("peer@s", full.p)},
         false, false, 3, c2_only, 1},
        {"ltrp 2 unsupported", {participant("peer@s", full.p)}, false, false, 2, untouched, 0},
        {"self alone keeps ltrp", {participant("me@s", self, true)}, false, false, 3, c2_only, 3},
        {"group call turns ltrp off", {participant("me@s", self, true), participant("a@s", full.p)},
         true, false, 1, c2_only, 0},
        {"no jid is no participant", {participant("", empty.p), participant(nullptr, empty.p)},
         false, false, 1, untouched, 1},
        {"server call skips unconnected", {participant("a@s", empty.p, false, false)}, true, true,
         1, untouched, 1},
        {"server call counts connected", {participant("a@s", empty.p, false, true)}, true, true, 1,
         {}, 0},
        {"unconnected counts in a client call", {participant("a@s", empty.p, false, false)}, false,
         false, 1, {}, 0},
        {"set not known yet", {participant("a@s", nullptr)}, false, false, 1, untouched, 1},
        {"one lacking peer is enough", {participant("a@s", full.p), participant("b@s", empty.p)},
         true, false, 1, {}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        full_params(&p_);
        p_.rate_control.video.def.common_param.ltrp_setting = c.ltrp_in;
        // A copy is needed because the cases are const and the rule writes into the participants.
        std::vector<ko_cap_participant_t> pts = c.pts;
        ASSERT_EQ(reset(pts, c.group, c.on_server), PJ_SUCCESS);
        std::vector<long long> want = c.want;
        // An empty `want` stands for the full fallback row; the 0 pushed after it makes room for
        // the LTRP slot set next.
        if (want.empty())
            want.assign(kFallback, kFallback + F_LTRP), want.push_back(0);
        want[F_LTRP] = c.ltrp_out;
        EXPECT_EQ(snapshot(p_), want);
    }

    /* Peers get their switch flags; self and skipped slots keep theirs. */
    std::vector<ko_cap_participant_t> pts = {participant("me@s", self, true),
                                             participant("a@s", full.p),
                                             participant("b@s", no_switch.p),
                                             participant("c@s", nullptr)};
    // Cleared so that the "not set" message checked below must come from this call and not from an
    // earlier case.
    log_.clear();
    ASSERT_EQ(reset(pts, true), PJ_SUCCESS);
    EXPECT_EQ(pts[0].is_audio_video_switch_supported, 7);
    EXPECT_EQ(pts[1].is_audio_video_switch_supported, PJ_TRUE);
    EXPECT_EQ(pts[1].is_audio_video_switch_enabled, PJ_TRUE);
    EXPECT_EQ(pts[2].is_audio_video_switch_supported, PJ_TRUE);
    EXPECT_EQ(pts[2].is_audio_video_switch_enabled, PJ_FALSE);
    EXPECT_EQ(pts[3].is_audio_video_switch_supported, 7);
    EXPECT_TRUE(log_.contains("pjmedia_voip_capabilities_reset_voip_params_if_no_capability "
                              "participant c@s's capability is not set"));
}

// Checks the second rule, which sets the orientation lock when no counted participant has the
// enabling capability. It never clears the lock: with the capability present, 0 stays 0 and 1
// stays 1. Unconnected participants of a server call and participants with a null set do not
// count.
TEST_F(CapRulesTest, VideoRotationLocksWhenNobodyEnablesIt)
{
    Set full, without({VOIP_CAPABILITY_ENABLE_VIDEO_ROTATION}), empty({}, -1);
    const struct
    {
        const char *name;
        std::vector<ko_cap_participant_t> pts;
        bool on_server;
        int lock_in, lock_out, has;
    } cases[] = {
        {"nobody", {}, false, 0, 1, 0},
        {"peer lacks it", {participant("a@s", without.p)}, false, 0, 1, 0},
        {"one has it", {participant("a@s", without.p), participant("b@s", full.p)}, false, 0, 0, 1},
        {"never cleared here", {participant("b@s", full.p)}, false, 1, 1, 1},
        {"unconnected does not count", {participant("b@s", full.p, false, false)}, true, 0, 1, 0},
        {"unknown set does not count", {participant("b@s", nullptr)}, false, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Only this field is set for each case, as it is the only parameter compared here.
        p_.video.lock_video_orientation = c.lock_in;
        std::vector<ko_cap_participant_t> pts = c.pts;
        // Built by hand because the fixture's reset() calls the other rule. In the "nobody" case
        // the count is 0, and the rule still succeeds and locks.
        ko_cap_call_view_t v = {pts.data(), (unsigned)pts.size(), PJ_FALSE, c.on_server};
        ASSERT_EQ(pjmedia_voip_capabilities_set_voip_params_from_capability(&v, &p_), PJ_SUCCESS);
        EXPECT_EQ(p_.video.lock_video_orientation, c.lock_out);
        EXPECT_TRUE(log_.contains("Applied has_enable_video_rotation = " + std::to_string(c.has) +
                                  ", p->video.lock_video_orientation = " +
                                  std::to_string(c.lock_out)));
    }
    // Relies on the log being cleared at the start of each round, so it still holds the last
    // case's lines. The case with the null set must therefore stay last in the table.
    EXPECT_TRUE(log_.contains("pjmedia_voip_capabilities_set_voip_params_from_capability "
                              "participant b@s's capability is not set"));
}

// Refused input must return PJ_EINVAL from both rules and leave the parameters as they were.
TEST_F(CapRulesTest, BadViewsAreRefused)
{
    ko_cap_participant_t one = participant("a@s", nullptr);
    // One more than the limit, with otherwise valid entries, so the count alone is the reason for
    // refusal.
    std::vector<ko_cap_participant_t> many(KO_CAP_VIEW_MAX_PARTICIPANTS + 1, one);
    // A valid view, used below so that the null parameter pointer is the only thing wrong with the
    // call.
    ko_cap_call_view_t ok = {&one, 1, PJ_FALSE, PJ_FALSE};
    // The first entry claims one participant but has no array; the second exceeds the maximum.
    ko_cap_call_view_t bad[] = {
        {nullptr, 1, PJ_FALSE, PJ_FALSE},
        {many.data(), (unsigned)many.size(), PJ_FALSE, PJ_FALSE},
    };
    const voip_params_t before = p_;
    for (ko_cap_call_view_t &v : bad) {
        EXPECT_EQ(pjmedia_voip_capabilities_set_voip_params_from_capability(&v, &p_), PJ_EINVAL);
        EXPECT_EQ(pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&v, &p_), PJ_EINVAL);
    }
    EXPECT_EQ(pjmedia_voip_capabilities_set_voip_params_from_capability(nullptr, &p_), PJ_EINVAL);
    EXPECT_EQ(pjmedia_voip_capabilities_reset_voip_params_if_no_capability(nullptr, &p_), PJ_EINVAL);
    EXPECT_EQ(pjmedia_voip_capabilities_set_voip_params_from_capability(&ok, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&ok, nullptr), PJ_EINVAL);
    EXPECT_EQ(snapshot(p_), snapshot(before));
    // A null array is accepted when the count is 0. This rule then changes nothing, unlike the
    // rotation rule, which sets the lock for an empty call.
    ko_cap_call_view_t none = {nullptr, 0, PJ_FALSE, PJ_FALSE};
    EXPECT_EQ(pjmedia_voip_capabilities_reset_voip_params_if_no_capability(&none, &p_), PJ_SUCCESS);
    EXPECT_EQ(snapshot(p_), snapshot(before));
}

} // namespace
