/* A one-to-one call through the public API on each side, with the test as
 * the peer and the server: the peer's stanzas are the ones this engine
 * sent in the other role, the server's are written here. */
#include "ko_call_flow_fixture.h"

#include "ko_call_signaling_xml_out.h"
#include <pjmedia/signaling/ko_call_dispatch.h>
#include <pjmedia/signaling/ko_call_msg.h>

namespace {

using namespace flow;

// Ids in these tests differ only in their last digits, so their sort order is easy to see. That
// order matters where two calls cross.
const char *const kCallId = "5A7E0000000000000000000000000001";

// The recording helpers restart the engine and wipe the shared records. A test therefore records
// first, keeps the returned strings, and only then calls become() for the role it checks.
class CallFlow : public CallFlowTest
{
protected:
    /* The offer the caller's engine sends for call_id. */
    std::string record_offer(const std::string &call_id)
    {
        become(kCaller);
        EXPECT_EQ(ko_call_start_single(peer(kCallee), call_id.c_str(), PJ_FALSE), PJ_SUCCESS);
        // The bytes are copied out before the call is ended, so they hold the offer whatever the
        // ending sends afterwards.
        std::string wire = last_sent("offer").wire;
        EXPECT_EQ(ko_call_end(PJ_FALSE), PJ_SUCCESS);
        return wire;
    }

    /* The callee's preaccept and accept for that offer. */
    struct Answer
    {
        std::string preaccept, accept;
    };
    Answer record_answer(const std::string &offer)
    {
        // The offer must come from record_offer(), as it is decoded and handed in as if from the
        // caller's device. The call ends here, and the answers stay usable by a caller engine that
        // starts a call with the same id.
        become(kCallee);
        EXPECT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
        Answer a;
        // The preaccept is already there once the offer has been handled. The accept exists only
        // after ko_call_accept().
        a.preaccept = last_sent("preaccept").wire;
        EXPECT_EQ(ko_call_accept(), PJ_SUCCESS);
        a.accept = last_sent("accept").wire;
        EXPECT_EQ(ko_call_end(PJ_FALSE), PJ_SUCCESS);
        return a;
    }

    /* A record of kind from the caller's device for the current call. */
    std::string record_of(int kind, const std::string &call_id, const std::string &reason = "")
    {
        // Each kind has its own record size, so the buffer is sized by kind and then viewed as the
        // common header followed by the fields of that kind.
        std::vector<pj_uint8_t> buf(ko_call_msg_get_size(kind));
        ko_call_msg *m = reinterpret_cast<ko_call_msg *>(buf.data());
        EXPECT_EQ(ko_call_msg_init(m, buf.size(), kind), PJ_SUCCESS);
        fill_field(m->hdr.call_id, call_id);
        // This is the peer as seen by the side that writes the record. The sender that the engine
        // under test sees is passed to give_msg() separately, which lets the same helper serve a
        // reject that comes from the callee.
        fill_field(m->hdr.peer_jid, user_text(kCallee));
        if (kind == kMessageTypeTerminate)
            fill_field(reinterpret_cast<ko_call_terminate_t *>(m)->reason, reason);
        if (kind == kMessageTypeReject)
            fill_field(reinterpret_cast<ko_call_reject_t *>(m)->reason, reason);
        if (kind == kMessageTypeMute)
            reinterpret_cast<ko_call_mute_t *>(m)->state = 1;
        // If the conversion fails, root stays null, the expectation records it and the caller gets
        // an empty string.
        xmpp_element *root = nullptr;
        EXPECT_EQ(convert_msg_to_xmpp(pool("rec", 4000, 4000), m, buf.size(), &root), PJ_SUCCESS);
        return root ? stanza_wire::encode(root) : std::string();
    }
};

/* ------------------------------------------------------------ the callee */

TEST_F(CallFlow, CalleeRingsAnswersAndIsTerminated)
{
    // Recording comes before become(kCallee), because it runs the same engine as the caller and
    // clears all counters on the way.
    std::string offer = record_offer(kCallId);
    ASSERT_FALSE(offer.empty());

    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    // Handling the offer alone makes the call ring and sends the preaccept; nothing has been
    // accepted yet.
    EXPECT_EQ(state(), kCallStateReceivedCall);
    EXPECT_EQ(event_count(KO_CALL_EVENT_OFFER_RECEIVED), 1u);
    Sent pre = last_sent("preaccept");
    EXPECT_EQ(pre.call_id, kCallId);

    ASSERT_EQ(ko_call_accept(), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateAcceptSent);
    EXPECT_EQ(sent_count("accept"), 1u);
    /* Answering twice sends nothing more. */
    EXPECT_EQ(ko_call_accept(), PJ_SUCCESS);
    EXPECT_EQ(sent_count("accept"), 1u);

    // The server's acknowledgement does not move the call on. The state stays at accept sent, as
    // no media connection is made in this test.
    EXPECT_EQ(server_accept_ack(kCallId, kCaller), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateAcceptSent);

    ASSERT_EQ(give_msg(device_text(kCaller, 0, 0),
                       tree_of(record_of(kMessageTypeTerminate, kCallId))),
              PJ_SUCCESS);
    // The peer's terminate ends the call by itself, with no ko_call_end() from the application.
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(event_count(KO_CALL_EVENT_TERMINATE_RECEIVED), 1u);
}

/* A call to one device of the user that is not its primary one: the
 * offer goes to that device. */
TEST_F(CallFlow, CallToANonPrimaryDeviceSendsItsOffer)
{
    become(kCaller);
    // The second number is 1 here, while peer() and become() use device (0, 0), so this text
    // cannot be confused with the user's first device.
    const std::string device = device_text(kCallee, 0, 1);
    ASSERT_EQ(ko_call_start_with_raw_jid(device.c_str(), "5A7E0000000000000000000000000077",
                                         PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateCalling);
    // The target must be the full device text and not the user address, or the offer would not be
    // bound to that one device.
    EXPECT_EQ(last_sent("offer").target, device);
    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);
}

TEST_F(CallFlow, FailedAcceptLeavesTheCallRingingForARetry)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    // Sends fail only from here on. The offer has been handled and the preaccept recorded, so the
    // accept is what gets refused.
    fail_sends(PJ_EUNKNOWN);
    EXPECT_NE(ko_call_accept(), PJ_SUCCESS);
    // The call goes back to ringing instead of ending, and the application hears of it twice: once
    // for the send and once for the accept as a whole.
    EXPECT_EQ(state(), kCallStateReceivedCall);
    EXPECT_EQ(event_count(KO_CALL_EVENT_ACCEPT_SEND_FAILED), 1u);
    EXPECT_EQ(event_count(KO_CALL_EVENT_ACCEPT_FAILED), 1u);
    EXPECT_EQ(ko_call_get_ctx()->accept_started, 0);

    /* The retry really answers. */
    fail_sends(PJ_SUCCESS);
    ASSERT_EQ(ko_call_accept(), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateAcceptSent);
    // on_send() does not record refused stanzas, so this one accept is the retry's.
    EXPECT_EQ(sent_count("accept"), 1u);
}

TEST_F(CallFlow, InCallMessagesReachTheirHandlersFromTheCallsMembersOnly)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    ASSERT_EQ(ko_call_accept(), PJ_SUCCESS);

    std::string mute = record_of(kMessageTypeMute, kCallId);
    ASSERT_FALSE(mute.empty());
    /* A peer's message claiming the call JID is not the server's. */
    EXPECT_EQ(give_msg(std::string(kCallId) + "@call", tree_of(mute)), PJ_SUCCESS);
    // The handler returns success for a message it ignores, so the event count is what tells
    // whether the mute was acted on.
    EXPECT_EQ(event_count(KO_CALL_EVENT_MUTE_STATE_CHANGED), 0u);
    // The same bytes, now from the caller's device, are counted. Only the sender differs between
    // the two attempts.
    EXPECT_EQ(give_msg(device_text(kCaller, 0, 0), tree_of(mute)), PJ_SUCCESS);
    EXPECT_EQ(event_count(KO_CALL_EVENT_MUTE_STATE_CHANGED), 1u);
}

TEST_F(CallFlow, StrangersTerminateEndsNothing)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    ASSERT_EQ(state(), kCallStateReceivedCall);

    std::string term = record_of(kMessageTypeTerminate, kCallId);
    EXPECT_EQ(give_msg(device_text(kStranger, 0, 0), tree_of(term)), PJ_SUCCESS);
    // The return value was success here too, so the unchanged state and the log line are what
    // prove that the terminate was dropped.
    EXPECT_EQ(state(), kCallStateReceivedCall);
    EXPECT_TRUE(log_.contains("ignore message from an unknown user"));
    /* Nor does one that claims to come from the call JID: a peer's
     * Terminate is never the server's. */
    std::string reject = record_of(kMessageTypeReject, kCallId, "busy");
    EXPECT_EQ(give_msg(std::string(kCallId) + "@call", tree_of(reject)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateReceivedCall);
    // Zero terminate events after both attempts: neither the stranger nor the call address got
    // through to the application.
    EXPECT_EQ(event_count(KO_CALL_EVENT_TERMINATE_RECEIVED), 0u);
}

TEST_F(CallFlow, AnsweredElsewhereOnlyTheCallsMembersEndIt)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // The state is written straight into the context rather than reached by an exchange of
    // stanzas. The offer before it is still needed, since it gives the call its id and its
    // members.
    ctx->call_state = kCallStateCallActiveElseWhere;

    ko_call_terminate_t term;
    ASSERT_EQ(ko_call_msg_init(&term, sizeof(term), kMessageTypeTerminate), PJ_SUCCESS);
    fill_field(term.hdr.call_id, kCallId);
    // The record goes to the dispatcher directly, without give_msg(), so the sender is whatever
    // this header field says.
    fill_field(term.hdr.peer_jid, device_text(kStranger, 0, 0));
    ko_call_msg *m = reinterpret_cast<ko_call_msg *>(&term);
    EXPECT_EQ(voip_signaling_dispatch_incoming_msg(ctx, m, sizeof(term)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateCallActiveElseWhere);
    /* A record shorter than its kind is not read in this state either. */
    fill_field(term.hdr.peer_jid, device_text(kCaller, 0, 0));
    // The sender is now a member of the call, so the missing last byte is the only thing that can
    // stop this record.
    EXPECT_EQ(voip_signaling_dispatch_incoming_msg(ctx, m, sizeof(term) - 1), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateCallActiveElseWhere);

    // The same record at its full length ends the call, which shows that the two attempts above
    // failed for their sender and their length alone.
    EXPECT_EQ(voip_signaling_dispatch_incoming_msg(ctx, m, sizeof(term)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(event_count(KO_CALL_EVENT_TERMINATE_RECEIVED), 1u);
}

// One reason per case. The name becomes the last part of the test's name, so it may hold only
// letters, digits and underscores and must be unique.
struct RejectCase
{
    const char *name;
    const char *reason;
};

class CalleeRejects : public CallFlow, public ::testing::WithParamInterface<RejectCase>
{
};

TEST_P(CalleeRejects, WithItsReasonAndTheCallEnds)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    // Drops the preaccept, so what is counted below comes from the reject itself.
    clear_sent();
    ASSERT_EQ(ko_call_reject(GetParam().reason), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateNone);
    ASSERT_EQ(sent_count("reject"), 1u);
    // The reason is looked for as plain text in the encoded bytes, so this relies on the wire
    // format writing attribute values as they are.
    EXPECT_NE(last_sent("reject").wire.find(GetParam().reason), std::string::npos);
    /* Nothing rings any more. */
    EXPECT_EQ(ko_call_reject(GetParam().reason), 670015);
}

INSTANTIATE_TEST_SUITE_P(Reasons, CalleeRejects,
                         ::testing::Values(RejectCase{"busy", "busy"},
                                           RejectCase{"declined", "declined"},
                                           RejectCase{"timeout", "timeout"},
                                           RejectCase{"unavailable", "unavailable"}),
                         [](const ::testing::TestParamInfo<RejectCase> &i) {
                             // Gives names such as
                             // Reasons/CalleeRejects.WithItsReasonAndTheCallEnds/busy instead of a
                             // bare index.
                             return std::string(i.param.name);
                         });

TEST_F(CallFlow, OfferDuringACallIsAnsweredBusy)
{
    // Both offers are recorded one after the other as the caller. The second recording restarts
    // the engine, but the first offer is already held as a string.
    std::string first = record_offer(kCallId);
    std::string second = record_offer("5A7E0000000000000000000000000002");
    become(kCallee);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(first)), PJ_SUCCESS);
    clear_sent();
    EXPECT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(second)), PJ_SUCCESS);
    // The first call keeps ringing undisturbed. The busy reject goes out without any call to
    // ko_call_reject().
    EXPECT_EQ(state(), kCallStateReceivedCall);
    EXPECT_EQ(sent_count("reject"), 1u);
    EXPECT_NE(last_sent("reject").wire.find("busy"), std::string::npos);
}

TEST_F(CallFlow, OfferOfACallerWhoGaveUpIsMissed)
{
    std::string offer = record_offer(kCallId);
    become(kCallee);
    /* 90 s is the default caller timeout. */
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer), 90000), PJ_SUCCESS);
    // The offer's age is 90000 ms, exactly the limit, so the limit itself already counts as too
    // late. The call never becomes active here and is reported once as missed.
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(event_count(KO_CALL_EVENT_CALL_MISSED_BY_USER), 1u);
    // Without a preaccept, the caller is not told that this device is ringing.
    EXPECT_EQ(sent_count("preaccept"), 0u);
}

TEST_F(CallFlow, CalleeBuffersWhatComesBeforeTheOffer)
{
    std::string offer = record_offer(kCallId);
    // The third argument turns on the buffering of messages that arrive before their offer;
    // become() leaves it off by default.
    become(kCallee, 1, 1);
    /* A Terminate that overtakes its Offer is kept as "terminated"; the
     * Offer then only reports a missed call. */
    ASSERT_EQ(give_msg(device_text(kCaller, 0, 0),
                       tree_of(record_of(kMessageTypeTerminate, kCallId))),
              PJ_SUCCESS);
    // There is no call yet, so the terminate has nothing to end. Its effect shows only when the
    // offer with the same call id arrives.
    EXPECT_EQ(state(), kCallStateNone);
    ASSERT_EQ(give_offer(device_text(kCaller, 0, 0), tree_of(offer)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(event_count(KO_CALL_EVENT_CALL_MISSED_BY_USER), 1u);
}

/* ------------------------------------------------------------ the caller */

TEST_F(CallFlow, CallerIsPreacceptedAcceptedAndEnds)
{
    // Three roles in a row: caller to record the offer, callee to record the answers to it, then
    // caller again for the real check. The same call id is used throughout, so the recorded
    // answers fit the new call.
    std::string offer = record_offer(kCallId);
    Answer answer = record_answer(offer);
    ASSERT_FALSE(answer.preaccept.empty());
    ASSERT_FALSE(answer.accept.empty());

    become(kCaller);
    ASSERT_EQ(ko_call_start_single(peer(kCallee), kCallId, PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateCalling);
    EXPECT_EQ(event_count(KO_CALL_EVENT_OFFER_SENT), 1u);
    // Only one call can run at a time. A second start is refused with its own status and must
    // leave the first call as it was.
    EXPECT_EQ(ko_call_start_single(peer(kCallee), "other", PJ_FALSE), 670001);

    /* The preaccept overtakes the server's acknowledgement: it waits for
     * it and is replayed after it. */
    ASSERT_EQ(give_msg(device_text(kCallee, 0, 0), tree_of(answer.preaccept)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateCalling);
    // The held preaccept takes effect inside this call: the state goes from calling to preaccept
    // received without another message from the peer.
    ASSERT_EQ(server_offer_ack(kCallId, kCallee), PJ_SUCCESS);
    EXPECT_EQ(event_count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 1u);
    EXPECT_EQ(state(), kCallStatePreacceptReceived);
    EXPECT_EQ(event_count(KO_CALL_EVENT_PREACCEPT_RECEIVED), 1u);

    ASSERT_EQ(give_msg(device_text(kCallee, 0, 0), tree_of(answer.accept)), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateAcceptReceived);
    EXPECT_EQ(event_count(KO_CALL_EVENT_ACCEPT_RECEIVED), 1u);
    // The accept alone does not make a connected call, so the result set so far says accepted but
    // not connected.
    EXPECT_EQ(ko_call_get_ctx()->call_result, kCallResultAcceptedButNotConnected);

    clear_sent();
    ASSERT_EQ(ko_call_end(PJ_TRUE), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateNone);
    EXPECT_EQ(sent_count("terminate"), 1u);
    // The first end has removed the call, so a second one finds nothing to end and returns an
    // error instead of sending another terminate.
    EXPECT_EQ(ko_call_end(PJ_TRUE), 670007);
}

TEST_F(CallFlow, CallerHearsTheReject)
{
    become(kCaller);
    ASSERT_EQ(ko_call_start_single(peer(kCallee), kCallId, PJ_FALSE), PJ_SUCCESS);
    // The acknowledgement comes first here. Otherwise the callee's message could be held back, as
    // happens to the early preaccept in the test above.
    ASSERT_EQ(server_offer_ack(kCallId, kCallee), PJ_SUCCESS);
    std::string rej = record_of(kMessageTypeReject, kCallId, "busy");
    ASSERT_EQ(give_msg(device_text(kCallee, 0, 0), tree_of(rej)), PJ_SUCCESS);
    EXPECT_EQ(event_count(KO_CALL_EVENT_REJECT_RECEIVED), 1u);
    // The reason text "busy" in the reject is turned into this result. It has to be read before
    // ko_call_end(), while the call is still there.
    EXPECT_EQ(ko_call_get_ctx()->call_result, kCallResultPeerBusy);
    /* The application ends the call after the event. */
    EXPECT_EQ(ko_call_end(PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(state(), kCallStateNone);
}

TEST_F(CallFlow, TwoDevicesCallingEachOtherMeetInOneCall)
{
    /* The peer's call id sorts below ours: we give ours up and answer. */
    const std::string ours = "5A7E0000000000000000000000000009";
    const std::string theirs = "5A7E0000000000000000000000000001";
    std::string peer_offer;
    {
        // The engine first plays the other device to get a real offer with their id. That call is
        // ended before the engine comes back as our side.
        become(kCallee);
        ASSERT_EQ(ko_call_start_single(peer(kCaller), theirs.c_str(), PJ_FALSE), PJ_SUCCESS);
        peer_offer = last_sent("offer").wire;
        ASSERT_EQ(ko_call_end(PJ_FALSE), PJ_SUCCESS);
    }
    become(kCaller);
    ASSERT_EQ(ko_call_start_single(peer(kCallee), ours.c_str(), PJ_FALSE), PJ_SUCCESS);
    ASSERT_EQ(server_offer_ack(ours, kCallee), PJ_SUCCESS);
    clear_sent();
    ASSERT_EQ(give_offer(device_text(kCallee, 0, 0), tree_of(peer_offer)), PJ_SUCCESS);
    // The context now carries their id: our outgoing call has been replaced, not kept beside the
    // new one.
    EXPECT_EQ(std::string(ko_call_get_ctx()->call_id), theirs);
    EXPECT_EQ(state(), kCallStateAcceptSent);
    // The test never calls ko_call_accept(). The accept is sent while the crossing offer is
    // handled, and this event tells the application about it.
    EXPECT_EQ(event_count(KO_CALL_EVENT_AUTO_CONNECTED), 1u);
    EXPECT_EQ(sent_count("accept"), 1u);
}

/* ------------------------------------------------------------- dispatch */

TEST_F(CallFlow, DispatchLengthChecksAreExact)
{
    become(kCallee);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // One byte more than the record needs, so the case with a length that is too long still stays
    // inside the buffer. With a record of S bytes the vector holds S + 1.
    std::vector<pj_uint8_t> rec(ko_call_msg_get_size(kMessageTypeTransport) + 1);
    ko_call_msg *m = reinterpret_cast<ko_call_msg *>(rec.data());
    // Initialised with the true record size S, which is rec.size() - 1. Only the length given to
    // the dispatcher varies below.
    ASSERT_EQ(ko_call_msg_init(m, rec.size() - 1, kMessageTypeTransport), PJ_SUCCESS);
    fill_field(m->hdr.call_id, kCallId);
    fill_field(m->hdr.peer_jid, device_text(kCaller, 0, 0));

    struct
    {
        // The lengths tried are one byte short of the common header, then S - 1 and S + 1 for a
        // record of S bytes, so each check is probed right at its edge.
        pj_size_t len;
        const char *line;
    } cases[] = {
        {sizeof(ko_call_common_header_t) - 1, "invalid length"},
        {rec.size() - 2, "invalid len"},
        {rec.size(), "invalid len"},
    };
    // Every case returns success, so the log line is the only sign of the refusal. The log is
    // cleared each time so that an earlier line cannot satisfy a later case.
    for (const auto &c : cases) {
        log_.clear();
        EXPECT_EQ(voip_signaling_dispatch_incoming_msg(ctx, m, c.len), PJ_SUCCESS) << c.len;
        EXPECT_TRUE(log_.contains(c.line)) << c.len;
    }
    /* The exact size gets past the checks (and finds no call). */
    log_.clear();
    // No offer has been given since become(), so the missing call is the next thing the dispatcher
    // can stop at once the length is accepted.
    EXPECT_EQ(voip_signaling_dispatch_incoming_msg(ctx, m, rec.size() - 1), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("no active call, ignore message"));
}

} // namespace
