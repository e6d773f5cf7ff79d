/*
 * Builds stanza trees as nested values, sends them through the incoming entry points and checks
 * the records that arrive at a capturing dispatcher. Two tables carry the bulk: trees that must
 * convert, each with a check of its record, and trees that must be refused without a dispatch. The
 * remaining tests cover argument and pool checks, dispatch status, receipts, the peer address in
 * the header, and offers, which have their own entry point. Captures collect in one shared list
 * that the fixture empties around each test, so a test that sends several stanzas either clears it
 * or counts on. JID pointers in a captured record outlive their pool and may be compared with null
 * but not followed.
 */
#include "ko_call_signaling_test_util.h"

#include <pj/errno.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include "ko_call_signaling_readers.h"

#include <arpa/inet.h>

#include <functional>
#include <string>

namespace {

using namespace sigtest;

// The user part of the default sender; header checks rebuild the expected user and device texts
// from it.
const std::string kPeerUser = "15551234567";

// Adds the sending step to the shared fixture, which supplies the context, the pool for the trees
// and the capture.
class SigIn : public SignalingTest
{
protected:
    // Agent 1 and device 2 are both non-zero on purpose: the text becomes 15551234567.1:2 at the
    // user server and stays distinct from the user form. With 0 and 0 the header would show the
    // plain user form, as the primary_device case below expects.
    std::string peer() const { return device_text(kPeerUser, 1, 2); }

    // An empty sender stands for peer(), so a stanza with an empty peer text cannot be sent
    // through this helper; HeaderFromAPeerJidObject builds its stanza directly for that reason.
    // The returned status is either the conversion's error or whatever the dispatcher returned.
    pj_status_t message(const N &root, const std::string &from = "")
    {
        ko_call_incoming_stanza_t st = stanza_from(from.empty() ? peer() : from, root);
        return voip_signaling_incoming_xmpp(ctx_.get(), &st);
    }
};

// Starts a tree with the call-id that conversion insists on. A case about a missing or empty id
// starts from N directly instead.
N msg(const char *tag, const char *call_id = "call-1")
{
    return N(tag).a("call-id", call_id);
}

// Carries both enc and rate, because an accept whose audio lacks enc is refused. The rate comes
// back as a bit: 8000 gives 1, 16000 gives 2 and 48000 gives 8.
N audio(const char *rate = "16000")
{
    return N("audio").a("enc", "opus").a("rate", rate);
}

// A relay that converts: it has a token and an endpoint, and the refused cases show that leaving
// out either one fails the whole message. The endpoint content is the six-byte form, four address
// bytes and the port with its high byte first.
N relay()
{
    return N("relay")
        .a("peer_pid", "5")
        .c(N("token").d(bytes{1, 2, 3}))
        .c(N("te").a("relay_id", "1").d(te4(5, 6, 7, 8, 3478)));
}

/* -------------------------------------------------------- well-formed */

struct GoodCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores.
    const char *name;
    N root;
    // Both the kind expected in the header and the key to the expected record length, through
    // ko_call_msg_get_size.
    int kind;
    // Runs after the common header checks and gets the copied bytes, so it may cast to the record
    // type that belongs to kind.
    std::function<void(const ko_call_msg *)> check;
};

// GoogleTest finds this through the parameter's namespace and prints the name on failure; without
// it the struct would be dumped as raw bytes.
void PrintTo(const GoodCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each entry pairs a tree with the fields it should give. Next to the full trees stand sparse
// ones, which pin down the defaults a record gets when a child or attribute is absent.
std::vector<GoodCase> good_cases()
{
    return {
        {"accept",
         msg("accept")
             .a("call-creator", device_text("15550000001", 0, 0))
             .a("peer-device", "pd")
             .a("device", "d1")
             .c(audio("48000"))
             .c(N("video").a("enc", "vp8"))
             .c(N("encopt").a("keygen", "3"))
             .c(N("net").a("medium", "2"))
             .c(N("capability").a("ver", "1").d(bytes{1, 1, 0xF7}))
             .c(N("te").a("priority", "4").d(te4(1, 2, 3, 4, 1000)))
             .c(relay())
             .c(N("relaylatency").c(N("te")
                                        .a("latency", "33")
                                        .a("priority", "0x101")
                                        .a("ul_bw", "7")
                                        .a("dl_bw", "8")
                                        .d(te4(5, 6, 7, 8, 3478)))),
         kMessageTypeAccept,
         [](const ko_call_msg *m) {
             auto *a = (const ko_call_accept_t *)m;
             // 48000 alone sets the bit of value 8.
             EXPECT_EQ(a->audio_rates, 8u);
             EXPECT_EQ(a->video.present, 1u);
             EXPECT_EQ(a->video.codec, 2u);
             EXPECT_EQ(a->keygen, 3u);
             EXPECT_EQ(a->net_medium, 2u);
             EXPECT_EQ(a->capability.length, 3u);
             // The endpoint directly under accept is the one candidate. Those inside relay and
             // relaylatency belong to their own parts and must not raise this count.
             EXPECT_EQ(a->candidates.count, 1);
             EXPECT_EQ(a->relay.relays.count, 1);
             // Read from the relay element's attribute, yet kept in the accept record itself.
             EXPECT_EQ(a->peer_pid, 5);
             EXPECT_STREQ(a->peer_device, "pd");
             EXPECT_STREQ(a->device, "d1");
             // The tree has no voip_settings child, so the type stays 0.
             EXPECT_EQ(a->voip_settings_type, 0u);
             EXPECT_EQ(a->relay_latency, 33u);
             // The attribute is 0x101, which is 257; the field keeps the low eight bits, 257 - 256
             // = 1. It also shows that hexadecimal text is accepted.
             EXPECT_EQ(a->relay_latency_priority, 1);
             EXPECT_EQ(a->relay_ul_bw, 7u);
             EXPECT_EQ(a->relay_dl_bw, 8u);
             // The record keeps the port in network byte order, hence ntohs before comparing with
             // 3478.
             EXPECT_EQ(ntohs(a->relay_latency_addr.port), 3478);
             // The JID went with the conversion pool, so the test looks at whether the pointer was
             // set and not at what it points to.
             EXPECT_NE(a->hdr.call_creator_device_jid, nullptr);
         }},
        {"accept_minimal", msg("accept").c(audio()), kMessageTypeAccept,
         [](const ko_call_msg *m) {
             auto *a = (const ko_call_accept_t *)m;
             EXPECT_EQ(a->audio_rates, 2u);
             EXPECT_EQ(a->video.present, 0u);
             // With no encopt and no net child, keygen falls back to 2 and the medium to 3.
             EXPECT_EQ(a->keygen, 2u);
             EXPECT_EQ(a->net_medium, 3u);
             // Absence has its own marks: -1 for the capability version here, and the NONE
             // constants for the peer pid and the relay's transaction id below. A plain zero would
             // look like a received value.
             EXPECT_EQ(a->capability.version, -1);
             EXPECT_EQ(a->peer_pid, KO_CALL_MSG_NONE_PID);
             EXPECT_EQ(a->relay.transaction_id, KO_CALL_MSG_NONE_U32);
             EXPECT_EQ(a->relay_latency, 0u);
         }},
        {"accept_latency_without_number",
         msg("accept").c(audio()).c(N("relaylatency").c(N("te").d(te4(5, 6, 7, 8, 1)))),
         kMessageTypeAccept,
         [](const ko_call_msg *m) {
             auto *a = (const ko_call_accept_t *)m;
             // The endpoint content is valid but has no latency attribute, so the address is left
             // at zero and the accept still goes through. The same endpoint in a relaylatency
             // message gets that message refused.
             EXPECT_EQ(a->relay_latency_addr.port, 0);
         }},
        {"reject_enc",
         msg("reject").a("reason", "enc").a("count", "-3").c(
             N("registration").d(bytes{9, 8, 7, 6})),
         kMessageTypeReject,
         [](const ko_call_msg *m) {
             auto *r = (const ko_call_reject_t *)m;
             EXPECT_STREQ(r->reason, "enc");
             // The record's field is unsigned, so the text -3 is stored wrapped around and must be
             // cast back before the comparison.
             EXPECT_EQ((pj_int32_t)r->count, -3);
             // Compared byte for byte, so the four bytes must stand in the record in the order
             // they had in the content.
             EXPECT_EQ(std::memcmp(r->registration, "\x09\x08\x07\x06", 4), 0);
         }},
        {"reject_other_ignores_enc_parts",
         msg("reject").a("reason", std::string(128, 'r')).a("count", "3").c(
             N("registration").d(bytes{1})),
         kMessageTypeReject,
         [](const ko_call_msg *m) {
             auto *r = (const ko_call_reject_t *)m;
             // A reason of 128 characters is cut to 127 plus the terminator, while an over-long
             // device in an accept is refused.
             EXPECT_EQ(std::strlen(r->reason), 127u);
             // Count and registration matter just for the reason enc. Here count 3 is dropped, and
             // the one-byte registration, a wrong length under enc, does no harm.
             EXPECT_EQ(r->count, 0u);
         }},
        {"terminate", msg("terminate").a("joinable", "1").a("reason", "busy"),
         kMessageTypeTerminate,
         [](const ko_call_msg *m) {
             auto *t = (const ko_call_terminate_t *)m;
             EXPECT_EQ(t->joinable, 1u);
             EXPECT_STREQ(t->reason, "busy");
         }},
        {"terminate_joinable_true_is_not_1", msg("terminate").a("joinable", "true"),
         kMessageTypeTerminate,
         [](const ko_call_msg *m) { EXPECT_EQ(((const ko_call_terminate_t *)m)->joinable, 0u); }},
        {"transport",
         msg("transport").c(N("net").a("medium", "1")).c(N("te").d(te6(3, 9000))),
         kMessageTypeTransport,
         [](const ko_call_msg *m) {
             auto *t = (const ko_call_transport_t *)m;
             EXPECT_EQ(t->net_medium, 1u);
             EXPECT_EQ(t->candidates.count, 1);
             // te6 puts its first argument in byte 15, the last byte of the address, so a 3 there
             // shows that the 18-byte content was read as IPv6.
             EXPECT_EQ(t->candidates.candidates[0].addr.ipv6[15], 3);
         }},
        {"relaylatency_skips_bad_content",
         msg("relaylatency")
             .a("transaction-id", "4")
             .c(N("te").a("latency", "10").d(bytes{1, 2}))
             .c(N("te").a("latency", "20").d(te4(1, 1, 1, 1, 1))),
         kMessageTypeRelayLatency,
         [](const ko_call_msg *m) {
             auto *r = (const ko_call_relay_latency_t *)m;
             EXPECT_EQ(r->transaction_id, 4u);
             // The first endpoint has two content bytes and is skipped, so the second one moves up
             // to entry 0. This is an ASSERT because the lines below read that entry.
             ASSERT_EQ(r->latency_count, 1);
             EXPECT_EQ(r->latencies[0].latency, 20u);
             // An endpoint without a priority attribute gets 128.
             EXPECT_EQ(r->latencies[0].priority, 128u);
         }},
        {"relayelection",
         msg("relayelection").c(N("te").a("latency", "15").d(te4(2, 2, 2, 2, 2))),
         kMessageTypeRelayElection,
         [](const ko_call_msg *m) {
             auto *r = (const ko_call_relay_election_t *)m;
             EXPECT_EQ(r->latency, 15u);
             EXPECT_EQ(r->addr.ipv4[0], 2);
         }},
        {"mute_end", msg("mute").a("state", "end"), kMessageTypeMute,
         [](const ko_call_msg *m) { EXPECT_EQ(((const ko_call_mute_t *)m)->state, 0u); }},
        {"preaccept",
         msg("preaccept")
             .c(audio("8000"))
             .c(N("video").a("dec", "vp8"))
             .c(N("capability").a("ver", "1").d(bytes{1})),
         kMessageTypePreaccept,
         [](const ko_call_msg *m) {
             auto *p = (const ko_call_preaccept_t *)m;
             EXPECT_EQ(p->audio_rates, 1u);
             EXPECT_EQ(p->video.present, 1u);
             EXPECT_STREQ(p->video.dec, "vp8");
             // No encopt in the tree, so the same default of 2 as in an accept.
             EXPECT_EQ(p->keygen, 2u);
         }},
        {"video_state",
         msg("video").a("state", "3").a("enc", "h.264").a("screen_width", "320").a("device_orientation",
                                                                                  "2"),
         kMessageTypeVideoState,
         [](const ko_call_msg *m) {
             auto *v = (const ko_call_video_state_t *)m;
             EXPECT_EQ(v->state, 3u);   /* not overwritten by the video reader */
             EXPECT_EQ(v->codec, 1u);
             EXPECT_EQ(v->screen_width, 320u);
             EXPECT_EQ(v->device_orientation, 2u);
             EXPECT_EQ(v->voip_settings_type, 0u);
         }},
        {"notify", msg("notify").a("batterystate", "1"), kMessageTypeNotify,
         [](const ko_call_msg *m) {
             EXPECT_EQ(((const ko_call_notify_t *)m)->battery_state, 1u);
         }},
        {"group_update",
         msg("group_update")
             .c(N("group_info")
                    .a("media", "audio")
                    .c(N("participant").a("jid", device_text("15557654321", 0, 1)))),
         kMessageTypeGroupInfo,
         [](const ko_call_msg *m) {
             auto *g = (const ko_call_group_info_msg_t *)m;
             EXPECT_EQ(g->group_info.participant_count, 1u);
             EXPECT_EQ(g->group_info.media_type, 1u);
             // An update without a relay is valid, and its transaction id carries the mark for
             // absent.
             EXPECT_EQ(g->relay.transaction_id, KO_CALL_MSG_NONE_U32);
         }},
        {"rekey",
         msg("enc_rekey")
             .a("transaction-id", "12")
             .c(N("encopt").a("keygen", "4"))
             .c(N("enc").d(bytes(32, 0x77))),
         kMessageTypeReKey,
         [](const ko_call_msg *m) {
             auto *r = (const ko_call_rekey_t *)m;
             EXPECT_EQ(r->transaction_id, 12u);
             EXPECT_EQ(r->keygen, 4u);
             EXPECT_EQ(r->key_len, 32u);
             // Checking the last of the 32 bytes shows that the key was copied to its end.
             EXPECT_EQ(r->key[31], 0x77);
         }},
        {"flowcontrol", msg("flowcontrol").a("bitrate", "300000").a("fps", "15"),
         kMessageTypeFlowControl,
         [](const ko_call_msg *m) {
             auto *f = (const ko_call_flow_control_t *)m;
             EXPECT_EQ(f->bitrate, 300000u);
             EXPECT_EQ(f->fps, 15u);
             // Width and transaction id were not sent and read as NONE, which keeps them apart
             // from a received 0.
             EXPECT_EQ(f->width, KO_CALL_MSG_NONE_U32);
             EXPECT_EQ(f->transaction_id, KO_CALL_MSG_NONE_U32);
         }},
    };
}

class SigInGood : public SigIn, public ::testing::WithParamInterface<GoodCase>
{};

// Checks what the kinds have in common before the case's own check. The count and length are
// ASSERTs, since the record is cast and read right after them.
TEST_P(SigInGood, ConvertsAndReachesTheCall)
{
    const GoodCase &c = GetParam();
    ASSERT_EQ(message(c.root), PJ_SUCCESS);
    ASSERT_EQ(delivered().size(), 1u);
    const Delivered &d = delivered()[0];
    ASSERT_EQ(d.len, ko_call_msg_get_size(c.kind));
    const ko_call_msg *m = (const ko_call_msg *)d.record.data();
    EXPECT_EQ(m->hdr.kind, c.kind);
    EXPECT_STREQ(m->hdr.call_id, "call-1");
    EXPECT_EQ(std::string(m->hdr.peer_jid), peer());
    // The user form drops agent and device: 15551234567.1:2 becomes 15551234567, with the server
    // unchanged.
    EXPECT_EQ(d.peer_user, user_text(kPeerUser));
    EXPECT_EQ(d.peer_device, peer());
    EXPECT_EQ(ko_call_msg_check(m, d.len), KO_CALL_MSG_WHOLE);
    c.check(m);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SigInGood, ::testing::ValuesIn(good_cases()),
                         [](const auto &i) { return std::string(i.param.name); });

// State is 1 unless the attribute is exactly end: begin, foo, END and a missing attribute all give
// 1. Type is a number that may be hexadecimal, so 0x10 gives 16, and text that is not a number
// gives 0 instead of an error.
TEST_F(SigIn, InterruptionStateAndType)
{
    const struct
    {
        const char *state;  /* nullptr: no attribute */
        const char *type;
        pj_uint32_t want_state, want_type;
    } cases[] = {{"begin", "2", 1, 2}, {"foo", "x", 1, 0}, {nullptr, nullptr, 1, 0},
                 {"end", "0x10", 0, 16}, {"END", nullptr, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state ? c.state : "(none)");
        N root = msg("interruption");
        // Null leaves the attribute out of the tree altogether, which differs from sending it
        // empty.
        if (c.state)
            root.attrs.emplace_back("state", c.state);
        if (c.type)
            root.attrs.emplace_back("type", c.type);
        // last_as reads the newest capture, so without this a record of an earlier case could pass
        // for this one's.
        delivered().clear();
        ASSERT_EQ(message(root), PJ_SUCCESS);
        auto *m = last_as<ko_call_interruption_t>();
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->state, c.want_state);
        EXPECT_EQ(m->type, c.want_type);
    }
}

/* ---------------------------------------------------------- malformed */

struct BadCase
{
    const char *name;
    N root;
    // PJ_ENOTSUP for a tag this entry point does not take, PJ_EINVAL for a known tag whose content
    // does not convert.
    pj_status_t status;
    const char *log;    /* a line that must be there, or nullptr */
};

void PrintTo(const BadCase &c, std::ostream *os)
{
    *os << c.name;
}

// Each tree is close to a valid one and breaks one rule, so the status and the log text point at
// that rule. Offers are in the table because this entry point refuses them; they have their own.
std::vector<BadCase> bad_cases()
{
    // Built ahead of the table because it takes a loop: 21 endpoints, each valid by itself,
    // refused for their number.
    N transport = msg("transport");
    for (int i = 0; i < 21; ++i)
        transport.kids.push_back(N("te").d(te4(1, 1, 1, 1, 1)));
    return {
        {"offer_tag", msg("offer"), PJ_ENOTSUP,
         "handle_incoming_xmpp_msg: msg tag offer not supported"},
        {"tag_case_matters", msg("Accept"), PJ_ENOTSUP, "msg tag Accept not supported"},
        {"no_call_id", N("mute"), PJ_EINVAL,
         "convert_xmpp_msg_to_msg returns error 70004 for tag mute"},
        {"empty_call_id", N("mute").a("call-id", ""), PJ_EINVAL, nullptr},
        {"call_id_64", N("mute").a("call-id", std::string(64, 'c')), PJ_EINVAL, nullptr},
        {"creator_not_a_device", msg("mute").a("call-creator", "x@" KO_CALL_JID_DEFAULT_GROUP_SERVER),
         PJ_EINVAL, nullptr},
        {"accept_without_audio", msg("accept"), PJ_EINVAL,
         "error dring parsing audio element for accept"},
        {"accept_audio_without_enc", msg("accept").c(N("audio").a("rate", "16000")), PJ_EINVAL,
         "error dring parsing audio element for accept"},
        {"accept_video_without_enc_or_dec", msg("accept").c(audio()).c(N("video")), PJ_EINVAL,
         "error during parsing video element for accept"},
        {"accept_device_64", msg("accept").a("device", std::string(64, 'd')).c(audio()),
         PJ_EINVAL, nullptr},
        {"accept_bad_keygen", msg("accept").c(audio()).c(N("encopt").a("keygen", "k")), PJ_EINVAL,
         nullptr},
        {"accept_bad_relay", msg("accept").c(audio()).c(N("relay")), PJ_EINVAL,
         "bad relay tokens count 0"},
        {"reject_enc_bad_registration",
         msg("reject").a("reason", "enc").c(N("registration").d(bytes{1, 2, 3})), PJ_EINVAL,
         "invalid registration node"},
        {"transport_21_candidates", transport, PJ_EINVAL, "Candidate list size is too large"},
        {"relaylatency_te_without_latency",
         msg("relaylatency").c(N("te").d(te4(1, 1, 1, 1, 1))), PJ_EINVAL, nullptr},
        {"relaylatency_nothing_decodes",
         msg("relaylatency").c(N("te").a("latency", "1").d(bytes{1})), PJ_EINVAL, nullptr},
        {"relaylatency_none", msg("relaylatency"), PJ_EINVAL, nullptr},
        {"relayelection_two",
         msg("relayelection")
             .c(N("te").a("latency", "1").d(te4(1, 1, 1, 1, 1)))
             .c(N("te").a("latency", "1").d(te4(1, 1, 1, 1, 1))),
         PJ_EINVAL, nullptr},
        {"relayelection_no_latency", msg("relayelection").c(N("te").d(te4(1, 1, 1, 1, 1))),
         PJ_EINVAL, nullptr},
        {"preaccept_without_audio", msg("preaccept"), PJ_EINVAL,
         "error dring parsing audio element for preaccept"},
        {"preaccept_bad_video", msg("preaccept").c(audio()).c(N("video").a("enc", "vp9")),
         PJ_EINVAL, "error during parsing video element for preaccept"},
        {"video_state_without_state", msg("video"), PJ_EINVAL, nullptr},
        {"video_state_state_not_a_number", msg("video").a("state", "on"), PJ_EINVAL, nullptr},
        {"video_state_unknown_enc", msg("video").a("state", "1").a("enc", "av1"), PJ_EINVAL,
         "fill_video: unknown video encoding av1"},
        {"notify_without_battery", msg("notify"), PJ_EINVAL,
         "convert_xmpp_msg_to_msg cannot find attr batterystate or the value is malformated"},
        {"group_update_without_group", msg("group_update"), PJ_EINVAL,
         "error converting group info"},
        {"group_update_bad_relay",
         msg("group_update").c(N("relay").c(N("token").d(bytes{1}))), PJ_EINVAL,
         "error parse relay info for group update"},
        {"rekey_without_key", msg("enc_rekey"), PJ_EINVAL, "enc node is missing"},
        {"rekey_key_33", msg("enc_rekey").c(N("enc").d(bytes(33, 1))), PJ_EINVAL,
         "bad enc size 33"},
    };
}

class SigInBad : public SigIn, public ::testing::WithParamInterface<BadCase>
{};

// Besides the status, the empty capture list matters: a half-converted record must not get as far
// as the call.
TEST_P(SigInBad, IsRefusedAndNeverReachesTheCall)
{
    const BadCase &c = GetParam();
    EXPECT_EQ(message(c.root), c.status);
    EXPECT_TRUE(delivered().empty());
    if (c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }
    // Conversion failures share one closing log line, where 70004 is PJ_EINVAL as a number. An
    // unsupported tag ends before conversion, so that line is not expected for it.
    if (c.status == PJ_EINVAL) {
        EXPECT_TRUE(log_.contains("convert_xmpp_msg_to_msg returns error 70004"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SigInBad, ::testing::ValuesIn(bad_cases()),
                         [](const auto &i) { return std::string(i.param.name); });

// Entries beyond the eighth are dropped and the message still succeeds, unlike a long candidate
// list, which is refused. Of the latencies 0 to 11 the first eight stay, so entry 7 holds 7.
TEST_F(SigIn, RelayLatencyStoresAtMostEight)
{
    N root = msg("relaylatency");
    for (int i = 0; i < 12; ++i)
        root.kids.push_back(
            N("te").a("latency", std::to_string(i)).d(te4(1, 1, 1, (pj_uint8_t)i, 1)));
    ASSERT_EQ(message(root), PJ_SUCCESS);
    auto *m = last_as<ko_call_relay_latency_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->latency_count, 8);
    EXPECT_EQ(m->latencies[7].latency, 7u);
}

/* --------------------------------------------------- entry point checks */

TEST_F(SigIn, EntryPointArgumentsAndPool)
{
    ko_call_incoming_stanza_t st = stanza_from(peer(), msg("mute"));
    // A valid extra lets the offer calls below fail for the argument under test and not for this
    // one.
    ko_call_offer_extra_t extra{};
    EXPECT_EQ(voip_signaling_incoming_xmpp(nullptr, &st), PJ_EINVAL);
    EXPECT_EQ(voip_signaling_incoming_xmpp(ctx_.get(), nullptr), PJ_EINVAL);
    EXPECT_EQ(voip_signaling_incoming_offer(ctx_.get(), &st, nullptr), PJ_EINVAL);
    EXPECT_EQ(voip_signaling_incoming_receipt(nullptr, &st), PJ_EINVAL);
    // A zeroed stanza has a null payload, which is refused before any tag is read.
    ko_call_incoming_stanza_t empty{};
    EXPECT_EQ(voip_signaling_incoming_xmpp(ctx_.get(), &empty), PJ_EINVAL);
    EXPECT_EQ(voip_signaling_incoming_offer(ctx_.get(), &empty, &extra), PJ_EINVAL);

    /* No pool factory anywhere (the engine is not initialised). */
    ctx_->pool_factory = nullptr;
    // SetUp shut the engine down, so there is no other factory to fall back on once the context
    // has none.
    EXPECT_EQ(voip_signaling_incoming_xmpp(ctx_.get(), &st), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("handle_incoming_xmpp_msg: cannot allocate pool for mute"));
    // The tree can still be built, because it comes from the fixture's pool_ and not from the
    // context's factory.
    st.payload = tree(msg("offer"));
    EXPECT_EQ(voip_signaling_incoming_offer(ctx_.get(), &st, &extra), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("handle_incoming_xmpp_offer: cannot allocate pool for offer"));
    EXPECT_TRUE(delivered().empty());
}

TEST_F(SigIn, DispatchStatusIsReturnedAndTheDefaultRefuses)
{
    // The dispatcher's status must come back unchanged, so a caller can tell that the call refused
    // a message that converted well.
    dispatch_result() = PJ_EBUSY;
    EXPECT_EQ(message(msg("mute")), PJ_EBUSY);
    // Null puts the default dispatcher back. The stanza is still converted, as the log names the
    // message, and then dropped with PJ_ENOTSUP.
    ko_call_signaling_set_dispatch(nullptr);
    EXPECT_EQ(message(msg("mute")), PJ_ENOTSUP);
    EXPECT_TRUE(log_.contains("no dispatcher, MESSAGE:  Mute dropped"));
}

// A receipt needs just the tag and the call-id: accept and offer give receipt kinds of their own,
// other tags are ignored with success.
TEST_F(SigIn, ReceiptsGiveHeaderOnlyRecords)
{
    ko_call_incoming_stanza_t st = stanza_from(peer(), msg("accept"));
    ASSERT_EQ(voip_signaling_incoming_receipt(ctx_.get(), &st), PJ_SUCCESS);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0].len, sizeof(ko_call_common_header_t));
    // The captured copy ends after the header, so nothing beyond hdr may be read through this
    // pointer.
    auto *m = (const ko_call_msg *)delivered()[0].record.data();
    EXPECT_EQ(m->hdr.kind, kMessageTypeAcceptReceipt);
    EXPECT_STREQ(m->hdr.call_id, "call-1");

    st.payload = tree(msg("offer"));
    ASSERT_EQ(voip_signaling_incoming_receipt(ctx_.get(), &st), PJ_SUCCESS);
    // The list is not cleared in this test, so the second receipt is at index 1.
    EXPECT_EQ(((const ko_call_msg *)delivered()[1].record.data())->hdr.kind,
              kMessageTypeOfferReceipt);

    /* Other tags are not receipts of ours: nothing, not even a pool. */
    ctx_->pool_factory = nullptr;
    st.payload = tree(msg("terminate"));
    EXPECT_EQ(voip_signaling_incoming_receipt(ctx_.get(), &st), PJ_SUCCESS);
    // Still two: success for terminate means it was ignored, not delivered. With the factory gone,
    // an attempt to make a pool would have failed the call.
    EXPECT_EQ(delivered().size(), 2u);

    // Restored so that the next failure comes from the missing call-id and not from the missing
    // pool.
    ctx_->pool_factory = &cp_.factory;
    st.payload = tree(N("offer"));
    EXPECT_EQ(voip_signaling_incoming_receipt(ctx_.get(), &st), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("handle_incoming_xmpp_receipt: empty call-id"));
    EXPECT_TRUE(log_.contains("convert_xmpp_receipt_to_msg returns error 70004 for offer"));
}

/* ------------------------------------------------------ common header */

TEST_F(SigIn, HeaderFromAPeerJidObject)
{
    // Covers the sender given as a JID object. User and device JIDs fill both peer texts, a call
    // JID fills the header text but neither of them, and a group JID is refused.
    ko_call_jid *user = nullptr, *device = nullptr, *call = nullptr, *group = nullptr;
    ASSERT_EQ(ko_call_jid_create_user(pool_, &user, kPeerUser.c_str()), PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_create_device(pool_, &device, kPeerUser.c_str(), 3, 4), PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_create_call(pool_, &call, "call-9"), PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_create_group(pool_, &group, "1555-42"), PJ_SUCCESS);
    const struct
    {
        const char *name;
        ko_call_jid *jid;
        // False expects PJ_EINVAL; the texts after it are then unused.
        bool ok;
        std::string peer_text, user, device;
    } cases[] = {
        {"user", user, true, user_text(kPeerUser), user_text(kPeerUser), user_text(kPeerUser)},
        {"device", device, true, device_text(kPeerUser, 3, 4), user_text(kPeerUser),
         device_text(kPeerUser, 3, 4)},
        {"call", call, true, "call-9@call", "", ""},
        {"group", group, false, "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivered().clear();
        // The empty text leaves the stanza's text field zeroed, so the header can have come just
        // from the JID object set below.
        ko_call_incoming_stanza_t st = stanza_from("", msg("mute"));
        st.peer_jid = c.jid;
        ASSERT_EQ(voip_signaling_incoming_xmpp(ctx_.get(), &st), c.ok ? PJ_SUCCESS : PJ_EINVAL);
        if (!c.ok)
            continue;
        ASSERT_EQ(delivered().size(), 1u);
        const Delivered &d = delivered()[0];
        EXPECT_EQ(std::string(((const ko_call_msg *)d.record.data())->hdr.peer_jid), c.peer_text);
        EXPECT_EQ(d.peer_user, c.user);
        /* A user's primary device reads in the plain user form. */
        EXPECT_EQ(d.peer_device, c.device);
    }
}

// The same rules for a sender given as text. Agent 0 with device 0 is the primary device and is
// rewritten to the plain user form, and a text without an at sign is refused.
TEST_F(SigIn, HeaderFromThePeerText)
{
    const struct
    {
        const char *name;
        std::string text;
        bool ok;
        // An empty peer_text in a case that succeeds means that the status alone is checked. The
        // 79-character case uses this: with its terminator it fills the 80 bytes exactly.
        std::string peer_text, user;
    } cases[] = {
        {"plain_user", user_text(kPeerUser), true, user_text(kPeerUser), user_text(kPeerUser)},
        {"primary_device", device_text(kPeerUser, 0, 0), true, user_text(kPeerUser),
         user_text(kPeerUser)},
        {"call_address", "call-7@call", true, "call-7@call", ""},
        {"group", "1-2@" KO_CALL_JID_DEFAULT_GROUP_SERVER, false, "", ""},
        {"no_at", "nobody", false, "", ""},
        /* 80 bytes and no terminator: read within the field, then refused
         * as too long for the record's field. */
        {"field_full", std::string(80 - std::strlen("@" KO_CALL_JID_DEFAULT_USER_SERVER), '1') +
                           "@" KO_CALL_JID_DEFAULT_USER_SERVER,
         false, "", ""},
        {"seventy_nine", std::string(79 - std::strlen("@" KO_CALL_JID_DEFAULT_USER_SERVER), '1') +
                             "@" KO_CALL_JID_DEFAULT_USER_SERVER,
         true, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivered().clear();
        EXPECT_EQ(message(msg("mute"), c.text), c.ok ? PJ_SUCCESS : PJ_EINVAL);
        if (!c.ok || c.peer_text.empty())
            continue;
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(std::string(((const ko_call_msg *)delivered()[0].record.data())->hdr.peer_jid),
                  c.peer_text);
        EXPECT_EQ(delivered()[0].peer_user, c.user);
    }
}

// The upper edge of the id: 63 characters and the terminator make 64 bytes. The table of refused
// trees holds the other side, 64 characters.
TEST_F(SigIn, CallIdOf63CharactersFits)
{
    ASSERT_EQ(message(msg("mute", std::string(63, 'c').c_str())), PJ_SUCCESS);
    EXPECT_EQ(std::strlen(last_as<ko_call_mute_t>()->hdr.call_id), 63u);
}

/* ------------------------------------------------------------- offers */

class SigInOffer : public SigIn
{
protected:
    // Sends through the offer entry point and fills the stanza fields that travel beside the tree,
    // so that FullOffer can find them in the record.
    pj_status_t offer(const N &root, ko_call_incoming_stanza_t *st_out = nullptr)
    {
        ko_call_incoming_stanza_t st = stanza_from(peer(), root);
        // Copied without a terminator; stanza_from zeroed the structure, so the bytes after the
        // name are already zero.
        std::memcpy(st.peer_platform, "windows", 7);
        std::memset(st.peer_app_version, 'v', sizeof(st.peer_app_version));   /* no zero */
        // Wider than 32 bits on purpose: the low 32 bits are 7, and that is what the record's
        // offer_elapsed_ms must show.
        st.elapsed_msec = 0x1234500000007LL;
        if (st_out)
            *st_out = st;
        // The two values come back as caller_not_in_contacts 1 and wakeup_source 6.
        ko_call_offer_extra_t extra{1, 6};
        return voip_signaling_incoming_offer(ctx_.get(), &st, &extra);
    }

    // An offer must carry exactly one voip_settings: none and two are both refused. Tests extend
    // this tree, so what they add is what they test.
    static N base()
    {
        return msg("offer").c(N("voip_settings").a("uncompressed", "1").d("{}"));
    }
};

TEST_F(SigInOffer, FullOffer)
{
    N root = base()
                 .a("device", "laptop")
                 .a("resume", "1")
                 .a("joinable", "1")
                 .c(N("uploadfieldstat"))
                 .c(N("te").d(te4(4, 4, 4, 4, 4)))
                 .c(N("net").a("medium", "2"))
                 .c(N("audio").a("rate", "8000"))
                 .c(N("audio").a("rate", "16000"))
                 .c(N("audio").a("rate", "44100"))
                 .c(N("video").a("enc", "vp8"))
                 .c(relay())
                 .c(N("encopt").a("keygen", "2"))
                 .c(N("enc").d(bytes(32, 0x42)))
                 .c(N("capability").a("ver", "1").d(bytes{1, 4, 0xF7, 3, 0xDE, 3}))
                 .c(N("meta").a("group_jid", "1555-1@" KO_CALL_JID_DEFAULT_GROUP_SERVER));
    ASSERT_EQ(offer(root), PJ_SUCCESS);
    auto *o = last_as<ko_call_offer_t>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->hdr.kind, kMessageTypeOffer);
    EXPECT_EQ(o->caller_not_in_contacts, 1u);
    EXPECT_EQ(o->wakeup_source, 6u);
    EXPECT_EQ(o->offer_elapsed_ms, 7u);
    // 8000 gives 1 and 16000 gives 2, together 3. 44100 adds no bit and does not fail the offer.
    EXPECT_EQ(o->audio_rates, 3u);
    EXPECT_EQ(o->video_count, 1u);
    EXPECT_EQ(o->videos[0].present, 1u);
    // One endpoint stands directly under the offer; the relay's own endpoint is not a candidate.
    EXPECT_EQ(o->candidates.count, 1);
    EXPECT_EQ(o->net_medium, 2u);
    EXPECT_EQ(o->peer_pid, 5);
    EXPECT_EQ(o->key_len, 32u);
    EXPECT_EQ(o->keys[0][31], 0x42);
    EXPECT_EQ(o->capability.length, 6u);
    // The element has no attributes or content; its presence alone sets the flag.
    EXPECT_EQ(o->fs_upload.upload_field_stats, 1u);
    EXPECT_EQ(o->resume, 1u);
    EXPECT_EQ(o->joinable, 1u);
    EXPECT_STREQ(o->device, "laptop");
    // The stanza's field was filled to its end without a terminator. The record keeps 19
    // characters and ends them properly.
    EXPECT_EQ(std::string(o->peer_app_version), std::string(19, 'v'));
    EXPECT_EQ(o->peer_platform, (pj_uint32_t)platform_from_name("windows"));
    EXPECT_EQ(std::string(o->group_jid), "1555-1@" KO_CALL_JID_DEFAULT_GROUP_SERVER);
    // The group JID comes from meta and does not imply a group_info, which this tree lacks.
    EXPECT_EQ(o->group_info.participant_count, 0u);
}

TEST_F(SigInOffer, VideoEntries)
{
    /* One bad, one good: the good one lands in the first entry. */
    ASSERT_EQ(offer(base().c(N("video").a("enc", "vp9")).c(N("video").a("enc", "h.264"))),
              PJ_SUCCESS);
    auto *o = last_as<ko_call_offer_t>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->video_count, 1u);
    EXPECT_EQ(o->videos[0].codec, 1u);
    // The skipped element leaves no gap and no half-filled second entry.
    EXPECT_EQ(o->videos[1].present, 0u);
    EXPECT_TRUE(log_.contains("error during parsing video_encoding at index 0, ignoring"));

    N five = base();
    for (int i = 0; i < 5; ++i)
        five.kids.push_back(N("video").a("enc", "vp8"));
    // Each of the five entries is valid; their number alone refuses the offer.
    EXPECT_EQ(offer(five), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("video_encoding length 5 is too long"));

    // An unknown enc is skipped with a log line, but an entry with neither enc nor dec refuses the
    // whole offer.
    EXPECT_EQ(offer(base().c(N("video").a("screen_width", "1"))), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("required attribute 'enc' or 'dec' missing for offer"));
    EXPECT_TRUE(log_.contains("handle_incoming_xmpp_offer failed to parse offer, status=70004"));

    delivered().clear();
    // The smallest offer used here: no video and no key is valid, and the absent relay is marked
    // with the NONE values instead of zeros.
    ASSERT_EQ(offer(base()), PJ_SUCCESS);
    o = last_as<ko_call_offer_t>();
    EXPECT_EQ(o->video_count, 0u);
    EXPECT_EQ(o->key_len, 0u);
    EXPECT_EQ(o->peer_pid, KO_CALL_MSG_NONE_PID);
    EXPECT_EQ(o->relay.transaction_id, KO_CALL_MSG_NONE_U32);
}

// A fault in an optional part, such as the key, group, relay or capability, refuses the whole
// offer; it is not treated as if the part were absent.
TEST_F(SigInOffer, RefusedOffers)
{
    const struct
    {
        const char *name;
        N root;
        const char *log;
    } cases[] = {
        {"no_settings", msg("offer"), "error during parsing voip params"},
        {"two_settings", base().c(N("voip_settings").a("uncompressed", "1").d("{}")),
         "received 2 voip_settings, expected 1"},
        {"empty_call_id",
         N("offer").a("call-id", "").c(N("voip_settings").a("uncompressed", "1").d("{}")),
         nullptr},
        {"key_too_long", base().c(N("enc").d(bytes(33, 1))), "bad enc size 33"},
        {"bad_group", base().c(N("group_info")), "error converting group info"},
        {"bad_relay", base().c(N("relay").c(N("token"))), "can not find any relay endpoints"},
        {"bad_capability", base().c(N("capability").d(bytes{1})), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        delivered().clear();
        EXPECT_EQ(offer(c.root), PJ_EINVAL);
        EXPECT_TRUE(delivered().empty());
        // The loop does not empty log_, so a case added here needs a text of its own; one written
        // by an earlier case would match without proving anything.
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
    }
}

} // namespace
