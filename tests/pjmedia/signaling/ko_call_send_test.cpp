/*
 * Exercises the way out for signaling messages: filling the common header, deciding whether the
 * call may send at all, and handing the built stanza to the registered callback. Each test gets
 * its own call context and group, while the engine itself is started once for the suite. The
 * callback notes the root tag and target of each stanza in the test's Sent record, which it
 * reaches through g_sent. Because a message held back by the call's state still returns success,
 * that record is what tells a sent message from a dropped one.
 */
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_send.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ko_test::EngineTest;

// Both vectors grow together, so roots[i] is the tag of the stanza that went to targets[i].
struct Sent
{
    std::vector<std::string> roots;     /* root tags, in send order */
    std::vector<std::string> targets;
};
// The send callback is a plain function and finds the running test's record here. SetUp points it
// at sent_ and TearDown clears it.
Sent *g_sent = nullptr;

pj_status_t count_send(pj_pool_t *pool, const char *, const char *target, xmpp_element *stanza,
                       void *)
{
    const pj_str_t *tag = xmpp_element_tag(stanza);
    // The tag is a pointer with a length, so the string is built from both and does not rely on a
    // terminator.
    g_sent->roots.emplace_back(tag->ptr, (size_t)tag->slen);
    g_sent->targets.emplace_back(target);
    // The callback is the one to release the pool. Tag and target have been copied into strings by
    // now, so nothing that is kept points into it.
    if (pool)
        pj_pool_release(pool);
    return PJ_SUCCESS;
}

class KoCallSendTest : public EngineTest
{
protected:
    static void SetUpTestSuite()
    {
        // Shutting down first gives init the same starting point whatever an earlier suite in this
        // process left running.
        ko_call_voip_shutdown_for_test();
        ASSERT_EQ(ko_call_voip_init(), PJ_SUCCESS);
    }
    static void TearDownTestSuite() { ko_call_voip_shutdown_for_test(); }

    void SetUp() override
    {
        EngineTest::SetUp();
        ko_call_jid_reset_servers();
        // make_unique value-initializes the context, so fields a test does not set, such as
        // offer_nack_error and is_group_call_created_on_server, start at zero.
        ctx_ = std::make_unique<ko_call_ctx_t>();
        std::strcpy(ctx_->call_id, "c0ffee01");
        std::strcpy(ctx_->peer_jid_text, "222.1:1@user.ko.example");
        ASSERT_EQ(ko_call_jid_parse(pool(), &creator_, "111.1:2@user.ko.example"), PJ_SUCCESS);
        // The header fill hands back this same pointer, which is why the tests compare against
        // creator_ by address and not by text.
        ctx_->creator_device_jid = creator_;
        ctx_->group = &group_;
        g_sent = &sent_;
        ko_call_register_signaling_xmpp_callback(&count_send, 1, nullptr);
    }
    void TearDown() override
    {
        // The callback goes before g_sent is cleared, since count_send uses g_sent without a null
        // check.
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        g_sent = nullptr;
        EngineTest::TearDown();
    }

    /* A zeroed record of kind T whose header went through the header fill. */
    template <typename T> std::unique_ptr<T> record(int kind)
    {
        auto m = std::make_unique<T>();
        ko_call_msg_init(m.get(), sizeof(T), kind);
        // With no destination given, the fill chooses one from the context as it stands at this
        // moment.
        fill_outgoing_message_header(ctx_.get(), kind, &m->hdr, nullptr);
        return m;
    }

    std::unique_ptr<ko_call_ctx_t> ctx_;
    // ctx_->group points here, so a test sets the group's call text through group_ and the fill
    // sees it.
    ko_call_group_t group_{};
    ko_call_jid *creator_ = nullptr;
    Sent sent_;
};

/* ------------------------------------------------------- header fill */

struct HeaderCase
{
    const char *name;
    pj_int32_t created_on_server;
    int kind;
    const char *group_call_jid;     /* the group record's text */
    const char *dest;               /* NULL: none given */
    const char *peer_jid;           /* what the header must hold */
};

// The rows fix the order of choice. A given destination wins over the rest. Without one, a call
// created on the server uses the group's text, or the call id plus "@call" when that text is
// empty. In a one-to-one call with no group text a mute goes to peer_jid_text, but a peer state
// goes to c0ffee01@call.
const HeaderCase kHeaders[] = {
    {"one_to_one_goes_to_the_peer", 0, kMessageTypeMute, "", nullptr,
     "222.1:1@user.ko.example"},
    {"peer_state_goes_to_the_call_even_one_to_one", 0, kMessageTypePeerState, "", nullptr,
     "c0ffee01@call"},
    {"created_on_server_goes_to_the_group_call_jid", 1, kMessageTypeMute, "grp-77@call",
     nullptr, "grp-77@call"},
    {"created_on_server_without_group_text_uses_the_call_id", 1, kMessageTypeTerminate, "",
     nullptr, "c0ffee01@call"},
    {"given_destination_wins", 1, kMessageTypePeerState, "grp-77@call",
     "333.2:2@user.ko.example", "333.2:2@user.ko.example"},
    {"given_destination_one_to_one", 0, kMessageTypeAccept, "", "444@user.ko.example",
     "444@user.ko.example"},
};

// GoogleTest picks this overload up by argument type and prints the row's name on a failure
// instead of the raw bytes of the struct.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class KoCallSendHeader : public KoCallSendTest,
                         public ::testing::WithParamInterface<HeaderCase>
{};

TEST_P(KoCallSendHeader, PicksTheDestination)
{
    const HeaderCase &c = GetParam();
    ctx_->is_group_call_created_on_server = c.created_on_server;
    std::strcpy(group_.call_jid_text, c.group_call_jid);

    // The cast address is only a recognisable non-null marker. It is compared and not read through
    // as a JID.
    ko_call_jid *sentinel = reinterpret_cast<ko_call_jid *>(&group_);
    ko_call_common_header_t hdr{};
    hdr.peer_user_jid = sentinel;       /* fields the fill must leave alone */
    hdr.peer_device_jid = sentinel;
    EXPECT_EQ(fill_outgoing_message_header(ctx_.get(), c.kind, &hdr, c.dest), creator_);
    EXPECT_EQ(hdr.kind, c.kind);
    EXPECT_STREQ(hdr.call_id, "c0ffee01");
    EXPECT_STREQ(hdr.peer_jid, c.peer_jid);
    EXPECT_EQ(hdr.call_creator_device_jid, creator_);
    EXPECT_EQ(hdr.peer_user_jid, sentinel);
    EXPECT_EQ(hdr.peer_device_jid, sentinel);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// new rows must be named in the same way.
INSTANTIATE_TEST_SUITE_P(Dest, KoCallSendHeader, ::testing::ValuesIn(kHeaders),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallSendTest, LongTextsAreCutToTheirFieldAndLogged)
{
    // The text has 85 + 16 = 101 characters. The field keeps 79 plus the terminator, so the whole
    // "@user.ko.example" part is lost and only the letters remain.
    const std::string dest = std::string(85, 'a') + "@user.ko.example";
    ko_call_common_header_t hdr{};
    fill_outgoing_message_header_to(ctx_.get(), kMessageTypeMute, &hdr, dest.c_str());
    EXPECT_EQ(std::string(hdr.peer_jid), dest.substr(0, 79));
    EXPECT_TRUE(log_.contains("pj_strcpy_s error"));

    /* A call id that fills its field without a terminator is read within it. */
    log_.clear();
    // The source is filled to its last byte with no terminator. The header must still end up with
    // 63 characters and a terminator of its own.
    std::memset(ctx_->call_id, 'c', sizeof(ctx_->call_id));
    fill_outgoing_message_header_to(ctx_.get(), kMessageTypeMute, &hdr, "x@call");
    EXPECT_EQ(std::string(hdr.call_id), std::string(63, 'c'));
    EXPECT_TRUE(log_.contains("pj_strcpy_s error"));
}

TEST_F(KoCallSendTest, DestinationMayBeTheHeadersOwnField)
{
    ko_call_common_header_t hdr{};
    std::strcpy(hdr.peer_jid, "333.2:2@user.ko.example");
    // Source and target are the same buffer here, so a fill that cleared the field before copying
    // would lose the address.
    fill_outgoing_message_header_to(ctx_.get(), kMessageTypeMute, &hdr, hdr.peer_jid);
    EXPECT_STREQ(hdr.peer_jid, "333.2:2@user.ko.example");
}

TEST_F(KoCallSendTest, CallJidString)
{
    char out[KO_CALL_MSG_JID_SIZE];
    make_call_jid_string("c0ffee01", out);
    EXPECT_STREQ(out, "c0ffee01@call");
    // 63 characters are what a header's call id can hold; with "@call" that makes 68, which still
    // fits.
    const std::string longest(63, 'i');
    make_call_jid_string(longest.c_str(), out);
    EXPECT_EQ(std::string(out), longest + "@call");
    // An overlong id is cut, not refused. The limit of 79 characters leaves room for an id of 74
    // plus the suffix; with 90 the suffix is gone altogether.
    make_call_jid_string(std::string(90, 'i').c_str(), out);
    EXPECT_EQ(std::string(out), std::string(79, 'i'));
}

TEST_F(KoCallSendTest, NullArgumentsFillNothing)
{
    ko_call_common_header_t hdr{};
    EXPECT_EQ(fill_outgoing_message_header(nullptr, 1, &hdr, nullptr), nullptr);
    EXPECT_EQ(fill_outgoing_message_header(ctx_.get(), 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(fill_outgoing_message_header_to(nullptr, 1, &hdr, "a@call"), nullptr);
    // The calls above passed kind 1, so a kind of zero shows that the header was not touched even
    // when only the context was missing.
    EXPECT_EQ(hdr.kind, 0);
}

/* ------------------------------------------------------- send guard */

struct GuardCase
{
    const char *name;
    pj_uint32_t offer_nack_error;
    pj_int32_t call_state;
    int kind;
    bool sent;
    const char *log;    /* "" when none is expected */
};

// The nack check comes before the state check: an offer may leave while the call is active
// elsewhere, yet with error 480 set it is dropped and the nack text is logged. Without a nack,
// active elsewhere stops the accept and the terminate but lets the offer and the rekey through.
const GuardCase kGuard[] = {
    {"active_call_sends", 0, kCallStateCallActive, kMessageTypeMute, true, ""},
    {"calling_sends_the_offer", 0, kCallStateCalling, kMessageTypeOffer, true, ""},
    {"after_offer_nack_nothing_is_sent", 403, kCallStateCallActive, kMessageTypeTerminate,
     false,
     "do not send any call stanza after call offer nack is received with error code 403"},
    {"offer_nack_beats_active_elsewhere", 480, kCallStateCallActiveElseWhere,
     kMessageTypeOffer, false,
     "do not send any call stanza after call offer nack is received with error code 480"},
    {"active_elsewhere_drops_accept", 0, kCallStateCallActiveElseWhere, kMessageTypeAccept,
     false, "Call is active elsewhere, do not send MESSAGE:  Accept to 222.1:1@user.ko.example"},
    {"active_elsewhere_drops_terminate", 0, kCallStateCallActiveElseWhere,
     kMessageTypeTerminate, false,
     "Call is active elsewhere, do not send MESSAGE:  Terminate to 222.1:1@user.ko.example"},
    {"active_elsewhere_sends_rekey", 0, kCallStateCallActiveElseWhere, kMessageTypeReKey, true,
     ""},
    {"active_elsewhere_sends_offer", 0, kCallStateCallActiveElseWhere, kMessageTypeOffer, true,
     ""},
};

void PrintTo(const GuardCase &c, std::ostream *os) { *os << c.name; }

class KoCallSendGuard : public KoCallSendTest, public ::testing::WithParamInterface<GuardCase>
{
protected:
    /* A record of the kind that the builder can write. */
    std::shared_ptr<void> make(int kind, pj_size_t *len)
    {
        // The shared_ptr<void> keeps the deleter of the real record type, so the record is freed
        // correctly although the caller only sees void. The length has to be the size of that same
        // type, because the send refuses a mismatch.
        switch (kind) {
        case kMessageTypeOffer: *len = sizeof(ko_call_offer_t); return record<ko_call_offer_t>(kind);
        case kMessageTypeAccept: *len = sizeof(ko_call_accept_t); return record<ko_call_accept_t>(kind);
        case kMessageTypeTerminate: *len = sizeof(ko_call_terminate_t); return record<ko_call_terminate_t>(kind);
        case kMessageTypeReKey: *len = sizeof(ko_call_rekey_t); return record<ko_call_rekey_t>(kind);
        // Other kinds get a mute-sized record, so a new table row whose kind has its own struct
        // needs its own case here.
        default: *len = sizeof(ko_call_mute_t); return record<ko_call_mute_t>(kind);
        }
    }
};

TEST_P(KoCallSendGuard, DecidesWhetherTheCallMaySend)
{
    const GuardCase &c = GetParam();
    ctx_->offer_nack_error = c.offer_nack_error;
    ctx_->call_state = c.call_state;
    pj_size_t len = 0;
    std::shared_ptr<void> m = make(c.kind, &len);

    /* Refused messages look sent to the sender. */
    EXPECT_EQ(send_outgoing_message(ctx_.get(), static_cast<ko_call_msg *>(m.get()),
                                    (pj_ssize_t)len),
              PJ_SUCCESS);
    EXPECT_EQ(sent_.roots.size(), c.sent ? 1u : 0u);
    // An empty text skips the check, so those rows do not prove that nothing was logged.
    if (*c.log) {
        EXPECT_TRUE(log_.contains(c.log)) << c.log;
    }
    if (c.sent) {
        ASSERT_EQ(sent_.targets.size(), 1u);
        EXPECT_EQ(sent_.targets[0], "222.1:1@user.ko.example");
    }
}

INSTANTIATE_TEST_SUITE_P(States, KoCallSendGuard, ::testing::ValuesIn(kGuard),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(KoCallSendTest, BadArgumentsAreRefused)
{
    auto m = record<ko_call_mute_t>(kMessageTypeMute);
    const ko_call_msg *msg = reinterpret_cast<ko_call_msg *>(m.get());
    EXPECT_EQ(send_outgoing_message(nullptr, msg, sizeof(*m)), PJ_EBUG);
    EXPECT_EQ(send_outgoing_message(ctx_.get(), nullptr, sizeof(*m)), PJ_EBUG);
    EXPECT_EQ(send_outgoing_message(ctx_.get(), msg, 0), PJ_EBUG);
    // The length is signed, so -1 arrives as a negative number and not as a huge size.
    EXPECT_EQ(send_outgoing_message(ctx_.get(), msg, -1), PJ_EBUG);
    EXPECT_TRUE(sent_.roots.empty());
}

/* The builder's and the callback's failures come back unchanged. */
TEST_F(KoCallSendTest, SendFailuresPassThrough)
{
    // An active call without a nack passes the send guard, so the errors below come from the steps
    // after it.
    ctx_->call_state = kCallStateCallActive;
    auto gi = record<ko_call_group_info_msg_t>(kMessageTypeGroupInfo);
    EXPECT_EQ(send_outgoing_message(ctx_.get(), reinterpret_cast<ko_call_msg *>(gi.get()),
                                    sizeof(*gi)),
              PJ_ENOTSUP);

    auto mute = record<ko_call_mute_t>(kMessageTypeMute);
    // One byte less than the struct is enough to be refused, so callers must pass the exact size
    // for the kind.
    EXPECT_EQ(send_outgoing_message(ctx_.get(), reinterpret_cast<ko_call_msg *>(mute.get()),
                                    sizeof(*mute) - 1),
              PJ_EBUG);

    // The destination is read from the header at send time. Spoiling it after the fill therefore
    // makes the send fail, although the context still holds a good peer address.
    std::strcpy(mute->hdr.peer_jid, "no-at-sign");
    EXPECT_EQ(send_outgoing_message(ctx_.get(), reinterpret_cast<ko_call_msg *>(mute.get()),
                                    sizeof(*mute)),
              PJ_EUNKNOWN);

    ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
    // A fresh record is needed because mute still carries the broken destination, which would fail
    // with a different error.
    auto again = record<ko_call_mute_t>(kMessageTypeMute);
    EXPECT_EQ(send_outgoing_message(ctx_.get(), reinterpret_cast<ko_call_msg *>(again.get()),
                                    sizeof(*again)),
              PJ_EBUG);
    EXPECT_TRUE(sent_.roots.empty());
}

/* In a call created on the server every message without a destination
 * leaves for the call JID. */
TEST_F(KoCallSendTest, ServerCallSendsToTheCallJid)
{
    ctx_->call_state = kCallStateCallActive;
    ctx_->is_group_call_created_on_server = 1;
    std::strcpy(group_.call_jid_text, "c0ffee01@call");
    // The record is made after the flag and the group text are set, because its header takes the
    // destination during the fill. Made earlier, it would go to the peer.
    auto m = record<ko_call_mute_t>(kMessageTypeMute);
    ASSERT_EQ(send_outgoing_message(ctx_.get(), reinterpret_cast<ko_call_msg *>(m.get()),
                                    sizeof(*m)),
              PJ_SUCCESS);
    ASSERT_EQ(sent_.targets.size(), 1u);
    EXPECT_EQ(sent_.targets[0], "c0ffee01@call");
    EXPECT_EQ(sent_.roots[0], "mute");
}

} // namespace
