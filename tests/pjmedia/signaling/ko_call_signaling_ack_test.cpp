/*
 * Checks how acknowledgements of sent call stanzas become typed message records, and which ones
 * are refused. The ack helper wraps a type, an error code and a node tree and passes them to
 * voip_signaling_incoming_ack; a test then reads the delivered record through last_as, or the log.
 * An ack can succeed with a record, succeed with nothing delivered because it is ignored, or fail
 * with nothing delivered. The last test repeats good conversions while the pool fails at one
 * allocation after another, to show that a half-built record does not get out.
 */
#include "ko_call_signaling_test_util.h"

#include <pj/errno.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include "ko_call_signaling_ack.h"
#include "ko_fail_pool.h"

#include <string>
#include <vector>

namespace {

using namespace sigtest;

const std::string kCallee = "15559876543";

class SigAck : public SignalingTest
{
protected:
    // Sends one acknowledgement through the entry point. peer defaults to the callee's user JID,
    // since a one-to-one offer ack can take the callee from it; a test overrides it to see what
    // happens with a call address.
    pj_status_t ack(const char *type, pj_uint32_t error, const N &root,
                    const std::string &peer = user_text(kCallee))
    {
        ko_call_incoming_ack_t a;
        std::memset(&a, 0, sizeof(a));
        fill_field(a.peer_jid_text, peer);
        fill_field(a.type, type);
        a.error = error;
        a.ack = tree(root);
        return voip_signaling_incoming_ack(ctx_.get(), &a);
    }
};

// The bitrate 41000 is the marker the tests look for in the converted record: finding it shows
// that the JSON text was parsed and not just noticed.
N settings()
{
    return N("voip_settings").a("uncompressed", "1").d("{\"rc\":{\"init_bitrate\":\"41000\"}}");
}

// The token and the te node make the relay complete enough to parse; a relay with just a call-id
// is refused further down. Its call-id also names the call in a one-to-one offer ack, and peer_pid
// 9 is the fallback pid for the callee's device.
N relay(const char *call_id = "call-1")
{
    return N("relay")
        .a("call-id", call_id)
        .a("peer_pid", "9")
        .c(N("token").d(bytes{1, 2, 3}))
        .c(N("te").d(te4(5, 6, 7, 8, 3478)));
}

/* ---------------------------------------------------------------- entry */

TEST_F(SigAck, EntryPointBounds)
{
    ko_call_incoming_ack_t a;
    std::memset(&a, 0, sizeof(a));
    a.ack = tree(N("ack"));
    /* A type filling its field has no terminator: refused, not over-read. */
    std::memset(a.type, 'o', sizeof(a.type));
    EXPECT_EQ(voip_signaling_incoming_ack(ctx_.get(), &a), PJ_EINVAL);
    // Six bytes copy "offer" with its terminator, so the type is valid again and the next refusal
    // is due to the unterminated peer text.
    std::memcpy(a.type, "offer", 6);
    std::memset(a.peer_jid_text, '1', sizeof(a.peer_jid_text));
    EXPECT_EQ(voip_signaling_incoming_ack(ctx_.get(), &a), PJ_EINVAL);
    EXPECT_EQ(voip_signaling_incoming_ack(nullptr, &a), PJ_EINVAL);
    a.ack = nullptr;
    EXPECT_EQ(voip_signaling_incoming_ack(ctx_.get(), &a), PJ_EINVAL);

    /* An unknown type is dropped before any pool is made. */
    ctx_->pool_factory = nullptr;
    EXPECT_EQ(ack("receipt", 0, N("ack")), PJ_SUCCESS);
    // A known type does need a pool, so the missing factory that "receipt" did not notice now
    // surfaces as PJ_ENOMEM.
    EXPECT_EQ(ack("offer", 0, N("ack")), PJ_ENOMEM);
    EXPECT_TRUE(log_.contains("handle_incoming_xmpp_ack: cannot allocate pool for offer"));
    EXPECT_TRUE(delivered().empty());

    ko_call_msg *m = nullptr;
    pj_size_t len = 0;
    // Called directly, the converter answers a null pool or a null output with PJ_EBUG, which
    // keeps misuse by its caller apart from the PJ_EINVAL given for bad input.
    EXPECT_EQ(convert_xmpp_ack_to_msg(nullptr, &a, kMessageTypeOfferAck, &m, &len), PJ_EBUG);
    // The tree is put back so that the null output pointer is tried with an ack present.
    a.ack = tree(N("ack"));
    EXPECT_EQ(convert_xmpp_ack_to_msg(pool_, &a, kMessageTypeOfferAck, nullptr, &len), PJ_EBUG);
}

/* ----------------------------------------------------- ignored and nacks */

TEST_F(SigAck, AcknowledgementsThatCarryNothingAreIgnored)
{
    // Each tree lacks the node its type is converted from. That is not an error: the result is
    // PJ_SUCCESS, a log line says the ack is ignored, and nothing is delivered.
    const struct
    {
        const char *name;
        const char *type;
        pj_uint32_t error;
        N root;
    } cases[] = {
        {"accept_without_accept", "accept", 0, N("ack").c(relay())},
        {"video_without_video", "video", 0, N("ack")},
        {"lobby_without_group", "lobby", 0, N("ack")},
        {"lobby_error_without_error_node", "lobby", 403, N("ack").c(N("group_info"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ack(c.type, c.error, c.root), PJ_SUCCESS);
        EXPECT_TRUE(log_.contains(std::string("convert_xmpp_ack_to_msg ") + c.type +
                                  " is ignored"));
    }
    EXPECT_TRUE(delivered().empty());
    // A lobby error without its error node is logged and ignored, whereas an accept error with the
    // same gap returns PJ_EINVAL.
    EXPECT_TRUE(log_.contains("LobbyAck: got error 403 but error node not present"));
}

TEST_F(SigAck, AcceptNackNamesTheRefusedDevice)
{
    // With an error code set, both the call id and the refused device are taken from the error
    // node, and no accept node is needed.
    ASSERT_EQ(ack("accept", 403,
                  N("ack").c(N("error").a("call-id", "call-1").a("jid",
                                                                 device_text(kCallee, 2, 5)))),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_accept_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hdr.kind, kMessageTypeAcceptAck);
    EXPECT_EQ(m->error, 403u);
    EXPECT_STREQ(m->hdr.call_id, "call-1");
    EXPECT_TRUE(log_.contains("Accept ACK: error code = 403. Treating as an Accept NACK"));
    /* The device JID itself died with the pool; its slot was filled. */
    EXPECT_NE(m->error_device_jid, nullptr);
    // A nack passes without a relay, while an accept ack with error 0 and no relay is refused.
    EXPECT_EQ(m->relay.relays.count, 0);
}

TEST_F(SigAck, AcceptAckRefusals)
{
    // The rows with 403 are read from the error node, those with 0 from the accept node. They
    // share one status, so the log text identifies the check that refused. The last row fails on
    // its second settings node: an accept ack has room for a single set, unlike an offer ack.
    const struct
    {
        const char *name;
        pj_uint32_t error;
        N root;
        const char *log;
    } cases[] = {
        {"nack_without_error_node", 403, N("ack").c(N("accept").a("call-id", "c")),
         "Accept ACK: error attribute = 403 present but error node not present"},
        {"nack_without_jid", 403, N("ack").c(N("error").a("call-id", "c")),
         "Accept ACK: cannot find jid"},
        {"nack_group_jid", 403,
         N("ack").c(N("error").a("call-id", "c").a("jid", "1-2@" KO_CALL_JID_DEFAULT_GROUP_SERVER)),
         "Accept ACK: failed to create error raw device JID from XMPP Ack"},
        {"nack_without_call_id", 403, N("ack").c(N("error").a("jid", user_text(kCallee))),
         "cannot find call-id"},
        {"empty_call_id", 0, N("ack").c(N("accept").a("call-id", "")).c(relay()),
         "call_id is empty"},
        {"without_relay", 0, N("ack").c(N("accept").a("call-id", "c")),
         "error during parsing relay info"},
        {"bad_settings", 0,
         N("ack").c(N("accept").a("call-id", "c")).c(relay()).c(settings()).c(settings()),
         "cannot parse voip settings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ack("accept", c.error, c.root), PJ_EINVAL);
        EXPECT_TRUE(log_.contains(c.log));
        // 70004 is PJ_EINVAL as a number, the same status the call returned.
        EXPECT_TRUE(log_.contains("convert_xmpp_ack_to_msg returns error 70004 for accept"));
    }
    EXPECT_TRUE(delivered().empty());
}

/* ------------------------------------------------------ accept, video */

TEST_F(SigAck, AcceptAckWithRelayAndSettings)
{
    ASSERT_EQ(ack("accept", 0,
                  N("ack")
                      .c(N("accept").a("call-id", "call-1").c(N("video")))
                      .c(relay())
                      .c(settings())),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_accept_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->relay.relays.count, 1);
    EXPECT_EQ(m->peer_pid, 9);
    // The accept node holds a video child here. Type 2 is also what a video ack gets from
    // voip_settings="video".
    EXPECT_EQ(m->voip_settings_type, 2u);
    EXPECT_EQ(m->voip_params.rate_control.audio.def.init_bitrate, 41000);
    EXPECT_EQ(delivered()[0].peer_user, user_text(kCallee));
}

TEST_F(SigAck, VideoStateAck)
{
    ASSERT_EQ(ack("video", 0,
                  N("ack").c(N("video").a("call-id", "call-1").a("voip_settings", "video")).c(
                      settings())),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_video_state_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->voip_settings_type, 2u);
    EXPECT_EQ(m->voip_params.rate_control.audio.def.init_bitrate, 41000);

    // Without clearing, a second ack that delivered nothing would leave the first record for
    // last_as to find.
    delivered().clear();
    ASSERT_EQ(ack("video", 0, N("ack").c(N("video").a("call-id", "call-1"))), PJ_SUCCESS);
    // Leaving out the voip_settings attribute means no settings are expected, so their absence is
    // fine and the type stays 0.
    EXPECT_EQ(last_as<ko_call_video_state_ack_t>()->voip_settings_type, 0u);

    // Here the attribute is present but no settings node follows, and the whole ack is refused
    // instead of being delivered with type 0.
    EXPECT_EQ(ack("video", 0, N("ack").c(N("video").a("call-id", "c").a("voip_settings", "audio"))),
              PJ_EINVAL);
    EXPECT_TRUE(log_.contains("cannot parse voip settings"));
}

TEST_F(SigAck, LobbyAcks)
{
    ASSERT_EQ(ack("lobby", 0,
                  N("ack").c(N("group_info")
                                 .a("call-id", "call-1")
                                 .a("media", "audio")
                                 .c(N("participant").a("jid", device_text(kCallee, 0, 1))))),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_lobby_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->group_info.participant_count, 1u);
    EXPECT_EQ(m->error, 0u);

    delivered().clear();
    // In the error case the record is built from the error node alone: it supplies the call id,
    // the code comes from the ack, and no group is required.
    ASSERT_EQ(ack("lobby", 404, N("ack").c(N("error").a("call-id", "call-1"))), PJ_SUCCESS);
    EXPECT_EQ(last_as<ko_call_lobby_ack_t>()->error, 404u);

    // A group node without the media attribute and participants of the first ack does not convert,
    // and that is an error, unlike a group node that is missing altogether.
    EXPECT_EQ(ack("lobby", 0, N("ack").c(N("group_info").a("call-id", "c"))), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("error converting group info"));
}

/* ---------------------------------------------------------- offer acks */

TEST_F(SigAck, OneToOneOfferAckFillsTheCalleeFromThePeer)
{
    ASSERT_EQ(ack("offer", 0, N("ack").c(relay().a("joinable", "1")).c(settings()).c(settings())),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hdr.kind, kMessageTypeOfferAck);
    EXPECT_STREQ(m->hdr.call_id, "call-1");
    EXPECT_EQ(m->joinable, 1u);
    // An offer ack keeps several settings. Reading the bitrate at index 1 shows that the second
    // node landed in its own slot and did not replace the first.
    EXPECT_EQ(m->voip_params_count, 2u);
    EXPECT_EQ(m->voip_params[1].rate_control.audio.def.init_bitrate, 41000);
    EXPECT_EQ(m->relay.relays.count, 1);
    // The tree has no user node, so the callee is made from the peer JID of the ack, as one user
    // with one device.
    EXPECT_EQ(m->user_info.device_count, 1u);
    // Just the presence of the pointer is tested, because the JID was allocated from the
    // conversion pool and must not be read once the record has been delivered.
    EXPECT_NE(m->user_info.user_jid, nullptr);
    /* No participants under the relay: the callee's device gets peer_pid. */
    EXPECT_EQ(m->user_info.devices[0].pid, 9);
    EXPECT_EQ(m->error_count, 0);
}

TEST_F(SigAck, OfferAckRelayParticipantsSetDevicePids)
{
    N user = N("user")
                 .a("jid", user_text(kCallee))
                 .c(N("device").a("jid", device_text(kCallee, 0, 0)))
                 .c(N("device").a("jid", device_text(kCallee, 1, 7)));
    // The participants are applied in order. The first sets device 1:7 to 21, and the second
    // belongs to another user and is skipped with a log line. The third names the callee without a
    // device and sets the primary one to 20, as "0x14" is read as hexadecimal. The fourth has no
    // pid and ends the loop, so 99 is not reached.
    N r = relay()
              .c(N("participant").a("jid", device_text(kCallee, 1, 7)).a("pid", "21"))
              .c(N("participant").a("jid", device_text("15550000000", 0, 1)).a("pid", "22"))
              .c(N("participant").a("jid", user_text(kCallee)).a("pid", "0x14"))
              .c(N("participant").a("jid", device_text(kCallee, 1, 7)))
              .c(N("participant").a("jid", device_text(kCallee, 0, 0)).a("pid", "99"));
    ASSERT_EQ(ack("offer", 0, N("ack").c(r).c(settings()).c(user)), PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->user_info.device_count, 2u);
    EXPECT_EQ(m->user_info.devices[1].pid, 21);
    /* A user text names the primary device. */
    EXPECT_EQ(m->user_info.devices[0].pid, 20);
    EXPECT_TRUE(log_.contains("ignore unknown participant"));
    /* A participant without pid ends the step: the one after it is not read. */
    EXPECT_TRUE(log_.contains("cannot find pid for a participant"));
    EXPECT_NE(m->user_info.devices[0].pid, 99);
}

TEST_F(SigAck, GroupOfferAckWith207NeedsNoSettings)
{
    N group = N("group_info")
                  .a("call-id", "call-1")
                  .a("media", "audio")
                  .c(N("user").a("jid", user_text("15550000001")).a("error", "403"))
                  .c(N("user")
                         .a("jid", user_text("15550000002"))
                         .c(N("device").a("jid", device_text("15550000002", 0, 1))))
                  .c(N("user").a("jid", user_text("15550000003")).a("error", "408"));
    // With a group present, the ack is accepted without settings and without a relay, though a
    // one-to-one ack without settings is refused.
    ASSERT_EQ(ack("offer", 207, N("ack").c(group)), PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->voip_params_count, 0u);
    EXPECT_EQ(m->group_info.participant_count, 3u);
    /* The error list comes from the refused participants, in order. */
    ASSERT_EQ(m->error_count, 2);
    EXPECT_EQ(m->errors[0].code, 403u);
    EXPECT_EQ(std::string(m->errors[0].jid), user_text("15550000001"));
    EXPECT_EQ(m->errors[1].code, 408u);
}

TEST_F(SigAck, ErrorListFromTheGroupHoldsFour)
{
    N group = N("group_info").a("call-id", "call-1").a("media", "audio");
    for (int i = 0; i < 6; ++i)
        group.kids.push_back(
            N("user").a("jid", user_text("1555000000" + std::to_string(i))).a("error", "403"));
    ASSERT_EQ(ack("offer", 207, N("ack").c(group)), PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->group_info.participant_count, 6u);
    // The list is cut at its capacity without failing the ack. All six users stay participants,
    // and index 3 holds the user whose number ends in 3. Separate error nodes are treated more
    // strictly: five of them refuse the whole ack.
    EXPECT_EQ(m->error_count, KO_CALL_MSG_MAX_ACK_ERRORS);
    EXPECT_EQ(std::string(m->errors[3].jid), user_text("15550000003"));
}

TEST_F(SigAck, OfferNackFromErrorNodes)
{
    N root = N("ack")
                 .c(N("error").a("call-id", "call-1").a("jid", user_text("15550000001")))
                 .c(N("error").a("jid", user_text("15550000002")).a("code", "410"));
    // The error nodes are enough for a nack: the call id comes from the first one, and neither
    // settings nor a relay is needed.
    ASSERT_EQ(ack("offer", 403, root), PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->error_count, 2);
    EXPECT_EQ(m->errors[0].code, 403u);     /* the ack's error by default */
    EXPECT_EQ(m->errors[1].code, 410u);
    EXPECT_EQ(std::string(m->errors[1].jid), user_text("15550000002"));
    /* The first error names the callee. */
    EXPECT_EQ(m->user_info.error, 403u);
    EXPECT_EQ(m->user_info.device_count, 1u);
    EXPECT_EQ(m->relay.relays.count, 0);
}

TEST_F(SigAck, OfferAckRefusals)
{
    // Five nodes are one more than the error list holds, so this tree has to be refused for its
    // count, although its nodes are well formed.
    N five_errors("ack");
    for (int i = 0; i < 5; ++i)
        five_errors.kids.push_back(
            N("error").a("call-id", "c").a("jid", user_text("1555000000" + std::to_string(i))));
    // The rows share PJ_EINVAL, so log tells them apart; a null log means that the status alone is
    // checked. An error jid of 80 characters is handled like a missing one. Six settings nodes
    // fail the ack as a whole, and the surplus is not dropped. In the last row the user node has
    // no device.
    const struct
    {
        const char *name;
        pj_uint32_t error;
        N root;
        const char *log;
    } cases[] = {
        {"legacy_nack_with_only_relay", 403, N("ack").c(relay()),
         "Error nodes must be present for legacy ack which doesn't have <user> or <group_info> "
         "and when there is a valid error code "},
        {"one_to_one_without_settings", 0, N("ack").c(relay()),
         "voip settings is missing in 1:1 call offer ack"},
        {"one_to_one_bad_relay", 0, N("ack").c(N("relay").a("call-id", "c")).c(settings()),
         "error during parsing relay info"},
        {"no_call_id_anywhere", 0, N("ack").c(settings()), "cannot find call-id"},
        {"five_errors", 403, five_errors, "bad errors size 5"},
        {"error_without_jid", 403, N("ack").c(N("error").a("call-id", "c")),
         "cannot find jid or jid is bad in error node"},
        {"error_jid_80", 403,
         N("ack").c(N("error").a("call-id", "c").a("jid", std::string(80, '1'))),
         "cannot find jid or jid is bad in error node"},
        {"six_settings", 0,
         N("ack").c(relay()).c(settings()).c(settings()).c(settings()).c(settings()).c(
             settings()).c(settings()),
         "error parse voip params"},
        {"bad_group", 0, N("ack").c(N("group_info").a("call-id", "c")),
         "error converting group info"},
        {"bad_user", 0,
         N("ack").c(relay()).c(settings()).c(N("user").a("jid", user_text(kCallee))), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ack("offer", c.error, c.root), PJ_EINVAL);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
    }
    EXPECT_TRUE(delivered().empty());
}

TEST_F(SigAck, OfferAckFromACallAddressNeedsAUserNode)
{
    /* The peer is the call itself: no user JID to fill the callee from. */
    EXPECT_EQ(ack("offer", 0, N("ack").c(relay()).c(settings()), "call-1@call"), PJ_EINVAL);
    // The same call address works once a user node names the callee, since the peer text is then
    // not needed for it.
    ASSERT_EQ(ack("offer", 0,
                  N("ack").c(relay()).c(settings()).c(
                      N("user")
                          .a("jid", user_text(kCallee))
                          .c(N("device").a("jid", device_text(kCallee, 0, 0)))),
                  "call-1@call"),
              PJ_SUCCESS);
    auto *m = last_as<ko_call_offer_ack_t>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->user_info.device_count, 1u);
    // A call address holds no user, so the record is delivered with an empty peer_user, and
    // receivers must cope with that.
    EXPECT_EQ(delivered().back().peer_user, "");
}

} // namespace

/* ------------------------------------------------- pools that run out */

namespace {

// One acknowledgement for the allocation test. error is the code carried by the ack, not an
// expected status: with a working pool each of these converts successfully.
struct AckFailCase
{
    const char *name;
    const char *type;
    pj_uint32_t error;
    N root;
};

// Builds one good tree for each kind of record and for the main variants of the offer ack, so that
// their different allocations all get a turn at failing. A row must be valid, as the test first
// asserts success with an unlimited pool and stops there otherwise.
std::vector<AckFailCase> ack_fail_cases()
{
    N group = N("group_info")
                  .a("call-id", "call-1")
                  .a("media", "audio")
                  .c(N("user").a("jid", user_text("15550000001")).a("error", "403"))
                  .c(N("user")
                         .a("jid", user_text("15550000002"))
                         .c(N("device").a("jid", device_text("15550000002", 0, 1))));
    N user = N("user")
                 .a("jid", user_text(kCallee))
                 .c(N("device").a("jid", device_text(kCallee, 0, 0)))
                 .c(N("device").a("jid", device_text(kCallee, 1, 7)));
    return {
        {"accept_nack", "accept", 403,
         N("ack").c(N("error").a("call-id", "call-1").a("jid", device_text(kCallee, 2, 5)))},
        {"accept_ack", "accept", 0,
         N("ack").c(N("accept").a("call-id", "call-1").c(N("video"))).c(relay()).c(settings())},
        {"video_ack", "video", 0,
         N("ack").c(N("video").a("call-id", "call-1").a("voip_settings", "video")).c(settings())},
        {"lobby_ack", "lobby", 0,
         N("ack").c(N("group_info")
                        .a("call-id", "call-1")
                        .a("media", "audio")
                        .c(N("participant").a("jid", device_text(kCallee, 0, 1))))},
        {"offer_ack_one_to_one", "offer", 0, N("ack").c(relay()).c(settings())},
        {"offer_ack_with_user", "offer", 0,
         N("ack")
             .c(relay().c(N("participant").a("jid", device_text(kCallee, 1, 7)).a("pid", "21")))
             .c(settings())
             .c(user)},
        {"offer_ack_group", "offer", 207, N("ack").c(group)},
        {"offer_nack", "offer", 403,
         N("ack")
             .c(N("error").a("call-id", "call-1").a("jid", user_text("15550000001")))
             .c(N("error").a("jid", user_text("15550000002")).a("code", "410"))},
    };
}

} // namespace

/* Each acknowledgement with the conversion pool failing at allocation 1,
 * 2, ... in turn: either an error and nothing delivered, or the record of
 * a whole conversion. */
TEST_F(SigAck, PoolRunningOutGivesAnErrorOrTheWholeRecord)
{
    for (const AckFailCase &c : ack_fail_cases()) {
        SCOPED_TRACE(c.name);
        ko_fail_pool_factory whole;
        ASSERT_EQ(ko_fail_pool_factory_create(&whole, KO_FAIL_POOL_NONE), PJ_SUCCESS);
        whole.hold = PJ_TRUE;
        // The reference records are made with a pool that refuses nothing, so a failure at this
        // stage is the fault of the tree and not of a simulated shortage.
        ctx_->pool_factory = &whole.base;
        delivered().clear();
        ASSERT_EQ(ack(c.type, c.error, c.root), PJ_SUCCESS);
        // The same ack is converted twice. Whatever differs between the two records, such as an
        // address, does not follow from the input and cannot be demanded of the record under test.
        ASSERT_EQ(ack(c.type, c.error, c.root), PJ_SUCCESS);
        ASSERT_EQ(delivered().size(), 2u);
        // These are copies, because delivered() is cleared in each run below and the references
        // have to outlive that.
        const Delivered ref1 = delivered()[0], ref2 = delivered()[1];

        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        ctx_->pool_factory = &f.base;
        do {
            SCOPED_TRACE("allocation " + std::to_string(f.runs));
            delivered().clear();
            pj_status_t st = ack(c.type, c.error, c.root);
            // Checked before the status is looked at, so the pool must have been released after a
            // failed conversion as well as after a good one.
            EXPECT_EQ(f.live, 0u);
            if (st != PJ_SUCCESS) {
                // An error is accepted just when the pool refused an allocation in this run;
                // otherwise the conversion failed for a reason of its own.
                EXPECT_TRUE(f.refused) << "status " << st;
                EXPECT_TRUE(delivered().empty());
                // In a do-while loop, continue jumps to the condition, so a failed run still
                // advances to the next failure point.
                continue;
            }
            ASSERT_EQ(delivered().size(), 1u);
            const Delivered &got = delivered()[0];
            // Success after a refused allocation is allowed if nothing was lost by it, which the
            // comparison with both references decides.
            expect_same_record(ref1.record, ref2.record, got.record);
            EXPECT_EQ(got.peer_user, ref1.peer_user);
            EXPECT_EQ(got.peer_device, ref1.peer_device);
        } while (ko_fail_pool_next_run(&f));
        // A count of 1 would mean the loop ended before the failure point had moved on, and the
        // row would have tested next to nothing.
        EXPECT_GT(f.runs, 1u);
        // The context must stop pointing at f before f is destroyed: both factories are locals of
        // this loop pass, and the fixture goes on using ctx_ afterwards.
        ctx_->pool_factory = &cp_.factory;
        EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
        EXPECT_EQ(ko_fail_pool_factory_destroy(&whole), PJ_SUCCESS);
    }
}
