/*
 * Exercises how a call takes the server's answer to its offer, from small look-ups in error and
 * device lists up to handle_offer_ack itself. The base fixture prepares a caller in the calling
 * state and an empty OfferAck record, ack_, which a test fills before handing it over; events,
 * sends and time go through rec_. Errors in the record are dealt with first by handle_offer_nack,
 * and the rest of the acknowledgement is used only if that step lets it go on. The set-up fixture
 * adds what the later steps need: a parameter set, an audio rate callback and switch hooks.
 * Results are read from context fields, recorded events, the group and the log.
 */
#include "../call/ko_call_group_fixture.h"
#include <pjmedia/signaling/ko_call_send.h>
#include "ko_test.h"
#include "ko_test_crypto.h"
#include "ko_test_tones.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/call/ko_call_participants.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/audio/conference.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/params/ko_voip_params_store.h>
#include <pjmedia/params/ko_voip_params_switch.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_offer_ack.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A literal, so that it joins its neighbour at compile time: "1" U is one string, with no
// std::string needed.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

std::string user(int n)
{
    return std::to_string(n) + U;
}

// device(101, 0, 3) gives "101.0:3@" and the server name: user, agent, then device number.
std::string device(int n, int agent, int dev)
{
    return std::to_string(n) + "." + std::to_string(agent) + ":" + std::to_string(dev) + U;
}

/* Bounded copy into a fixed text field; tests never overflow it. */
template <size_t N> void set_text(char (&dst)[N], const std::string &src)
{
    // N is deduced from the array, so a plain pointer, whose size would be unknown, does not
    // compile here.
    std::snprintf(dst, N, "%s", src.c_str());
}

// Invited users are numbered from 102 up. 998 and 999 appear only in error lists and are never put
// into the group.
const int kSelf = 100;
const int kPeer = 101;

// Four packed entries take 4 * 91 = 364 bytes, and the count brings the event to 368. sync_bytes
// below builds its expected image from the same numbers, so they have to change together.
static_assert(sizeof(ko_call_sync_device_entry_t) == 91, "packed entries of 91 bytes");
static_assert(offsetof(ko_call_sync_devices_event_t, count) == 364, "count after four entries");
static_assert(sizeof(ko_call_sync_devices_event_t) == 368, "368 bytes of event data");

// Collects what the engine reports through its callbacks and also supplies the fake time, so a
// test both drives the handler and reads its effects here.
struct Recorder
{
    std::vector<int> events;
    std::vector<ko_call_offer_nack_event_t> nacks;
    std::vector<std::vector<unsigned char>> syncs;      /* event 90 bytes */
    // In ticks of the 1000 per second that clock_freq reports. It is not 0, so a stamp taken from
    // it differs from one that was never set.
    pj_uint64_t now = 5000;
    int sends = 0;
};

// Copies the payload during the callback, so a test can look at it after the handler has returned.
// The event number is kept even when data is null.
int record_event(int event, void *user_data, void *data)
{
    auto *r = static_cast<Recorder *>(user_data);
    r->events.push_back(event);
    if (event == KO_CALL_EVENT_OFFER_NACK_RECEIVED && data)
        r->nacks.push_back(*static_cast<ko_call_offer_nack_event_t *>(data));
    if (event == KO_CALL_EVENT_SYNC_DEVICES && data) {
        const auto *b = static_cast<const unsigned char *>(data);
        // Takes all bytes of the event, unused entries included, so that a comparison with
        // sync_bytes also shows that those are zero.
        r->syncs.emplace_back(b, b + sizeof(ko_call_sync_devices_event_t));
    }
    return 0;
}

// Time stands still until a test changes now, which lets stamps be compared with exact values.
pj_uint64_t clock_stamp(void *user)
{
    return static_cast<Recorder *>(user)->now;
}

pj_uint64_t clock_freq(void *)
{
    return 1000;
}

void clock_wall(void *, pj_time_val *tv)
{
    tv->sec = 1;
    tv->msec = 0;
}

// count_send ignores its last argument and finds the recorder here instead. It is valid from SetUp
// to TearDown only.
Recorder *g_rec = nullptr;

// Stands in for the transport: it counts the message, releases the pool that came with it and
// reports success, so the sender goes on as if the message had left.
pj_status_t count_send(pj_pool_t *pool, const char *, const char *, xmpp_element *, void *)
{
    ++g_rec->sends;
    if (pool)
        pj_pool_release(pool);
    return PJ_SUCCESS;
}

/* The engine's context and group on a fresh call pool, self known, the
 * stream mutex held, a fake clock and an event recorder. */
class KoCallOfferAckTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        // The base goes first, since the context, the group and the call pool used below come from
        // it.
        CallGroupTest::SetUp();
        ko_call_clock_t clk = {&clock_stamp, &clock_freq, &clock_wall, &rec_};
        ko_call_set_clock(&clk);
        ko_call_register_event_callback(&record_event, &rec_);
        g_rec = &rec_;
        ko_call_register_signaling_xmpp_callback(&count_send, 1, nullptr);
        voip_crypto_callbacks_t cbs = crypto_.callbacks();
        ASSERT_EQ(ko_call_register_crypto_callbacks(&cbs), PJ_SUCCESS);
        std::strcpy(ctx_->call_id, "c1");
        // The self device text is the plain user form without agent and device number, so
        // user(kSelf) in an error list equals it.
        std::strcpy(ctx_->self_device_jid_text, user(kSelf).c_str());
        std::strcpy(ctx_->peer_jid_text, user(kPeer).c_str());
        // A caller that is still calling is the state in which a one-to-one NACK silences the
        // call. Tests of other roles and states change these two fields.
        ctx_->is_caller = 1;
        ctx_->call_state = kCallStateCalling;
        ASSERT_EQ(ko_call_group_set_call_jid(group_, ctx_->call_id), PJ_SUCCESS);
        pj_ansi_strcpy(params_.self_jid, ctx_->self_device_jid_text);
        pj_ansi_strcpy(params_.peer_jid, ctx_->peer_jid_text);
        init_voip_params_store(&ctx_->voip_params_store, call_pool_);
        ack_ = std::make_unique<ko_call_offer_ack_t>();
        // This clears the whole record, so it has to come before the three inits further down:
        // they write not-given values other than zero, which it would wipe out.
        ASSERT_EQ(ko_call_msg_init(ack_.get(), sizeof(*ack_), kMessageTypeOfferAck), PJ_SUCCESS);
        std::strcpy(ack_->hdr.call_id, "c1");
        std::strcpy(ack_->hdr.peer_jid, user(kPeer).c_str());
        ko_call_participant_info_init(&ack_->user_info);
        ko_call_fs_upload_options_init(&ack_->fs_upload);
        ko_call_relay_info_init(&ack_->relay);
    }
    void TearDown() override
    {
        // The callbacks lead into this fixture, so they are withdrawn before the base takes the
        // engine down. g_rec is cleared only after the send callback that dereferences it is gone.
        ko_call_register_signaling_xmpp_callback(nullptr, 0, nullptr);
        ko_call_register_event_callback(nullptr, nullptr);
        ko_call_set_clock(nullptr);
        g_rec = nullptr;
        CallGroupTest::TearDown();
    }

    ko_call_participant_t *create(int n, int state, bool invited_by_self = false)
    {
        ko_call_participant_t *p = ko_call_group_create_participant(
            group_, user(n).c_str(), nullptr, state, n == kPeer, "", PJ_FALSE, &params_, ctx_);
        EXPECT_NE(p, nullptr) << n;
        // EXPECT_NE records a failure but does not stop, so the pointer still has to be tested
        // before the write.
        if (p)
            p->info.is_invited_by_self = invited_by_self ? 1 : 0;
        return p;
    }

    /* Self connected, the peer (user 101) connected and not invited by
     * self, and the invitations of self in state outgoing. */
    void make_group(const std::vector<int> &invitees)
    {
        create(kSelf, kParticipantStateConnected);
        create(kPeer, kParticipantStateConnected);
        for (int n : invitees) {
            create(n, kParticipantStateOutgoing, true);
            // The invite count is kept in step by hand, one for each outgoing participant, as a
            // NACK is weighed against a group with open invitations.
            ko_call_group_inc_invite_count(group_);
        }
        ctx_->is_group_call = 1;
        ctx_->is_group_call_created_on_server = 1;
        // Leaves the calling state that SetUp chose, so a NACK against this group does not silence
        // the call.
        ctx_->call_state = kCallStateCallActive;
    }

    ko_call_participant_t *find(int n)
    {
        // The search looks at active participants only, so an invitation that was withdrawn comes
        // back as null.
        ko_call_jid *u = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(pool("find"), &u, user(n).c_str()), PJ_SUCCESS);
        return find_active_participant_by_jid(ctx_, u);
    }

    void add_error(pj_uint32_t code, const std::string &jid)
    {
        // Appends without a bound of its own: a test may add at most four errors. Tests that need
        // a larger count set error_count directly.
        ko_call_ack_error_t *e = &ack_->errors[ack_->error_count++];
        e->code = code;
        set_text(e->jid, jid.c_str());
    }

    /* One entry of user n with one device and a phash. */
    ko_call_participant_info_t *add_entry(ko_call_group_info_t *info, int n, int state,
                                          const char *phash = "")
    {
        // At most seven participants fit into one record.
        ko_call_participant_info_t *e = &info->participants[info->participant_count++];
        fill_entry(e, n, state, phash);
        return e;
    }

    void fill_entry(ko_call_participant_info_t *e, int n, int state, const char *phash)
    {
        // Has to come before the fields below: it resets the state, the device count and the
        // device slots.
        ko_call_participant_info_init(e);
        // The record only points at the parsed jids, so this pool has to outlast the record's use
        // in the test.
        pj_pool_t *p = pool("wire");
        EXPECT_EQ(ko_call_jid_parse_user(p, &e->user_jid, user(n).c_str()), PJ_SUCCESS);
        e->state = (pj_uint32_t)state;
        e->device_count = 1;
        ko_call_device_info_init(&e->devices[0]);
        // The device jid is parsed from the plain user text. Tests that need certain devices
        // replace it afterwards.
        EXPECT_EQ(ko_call_jid_parse_device(p, &e->devices[0].device_jid, user(n).c_str()),
                  PJ_SUCCESS);
        set_text(e->phash, phash);
    }

    // Counts the posts of one event since the start of the test, or since the test last cleared
    // the list.
    int count(int event) const
    {
        int n = 0;
        for (int e : rec_.events)
            n += e == event;
        return n;
    }

    ko_test::TestCrypto crypto_;
    ko_call_participant_create_params_t params_{};
    Recorder rec_;
    std::unique_ptr<ko_call_offer_ack_t> ack_;
};

/* ------------------------------------------------------ error lists */

TEST(KoCallOfferAckErrors, ContainJidLooksAtTheFirstFourErrorsOnly)
{
    /* Six entries, so a count past the record's four would be read. */
    ko_call_ack_error_t errors[6] = {};
    set_text(errors[0].jid, "1" U);
    set_text(errors[3].jid, "4" U);
    set_text(errors[5].jid, "6" U);

    // The row with count 6 shows the cap: "6" sits at index 5, inside the count but past the four
    // entries that are looked at. With count 3 the entry at index 3 is outside. The last row gives
    // "1" without the server name, so the whole text has to match, not just its beginning.
    struct Case
    {
        unsigned count;
        const char *jid;
        pj_bool_t found;
    } cases[] = {
        {4, "1" U, PJ_TRUE},  {4, "4" U, PJ_TRUE},  {3, "4" U, PJ_FALSE},
        {6, "6" U, PJ_FALSE}, {4, "2" U, PJ_FALSE}, {0, "1" U, PJ_FALSE},
        {4, "1", PJ_FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ack_errors_contain_jid(errors, c.count, c.jid), c.found)
            << c.jid << " in " << c.count;
    // A missing list or a missing jid means not found, and the count of 4 beside the null list
    // must not be used.
    EXPECT_FALSE(ack_errors_contain_jid(nullptr, 4, "1" U));
    EXPECT_FALSE(ack_errors_contain_jid(errors, 4, nullptr));
}

TEST_F(KoCallOfferAckTest, NamesSelfOrAConnectedParticipantButNotAnInvitee)
{
    make_group({102});
    ko_call_ack_error_t errors[KO_CALL_MSG_MAX_ACK_ERRORS] = {};
    struct Case
    {
        std::string jid;
        pj_bool_t named;
    } cases[] = {
        {user(kSelf), PJ_TRUE},     /* the self device text */
        {user(kPeer), PJ_TRUE},     /* connected */
        {user(102), PJ_FALSE},      /* only invited */
        {user(999), PJ_FALSE},
    };
    for (const Case &c : cases) {
        // The jid goes into the second slot and the first stays empty, so the search has to go on
        // past an error that names nobody.
        set_text(errors[1].jid, c.jid.c_str());
        EXPECT_EQ(offer_nack_names_self_or_connected(ctx_, errors, 2), c.named) << c.jid;
    }
}

TEST_F(KoCallOfferAckTest, DevicePidComesFromTheMatchingUserInfoDevice)
{
    pj_pool_t *p = pool("wire");
    ko_call_participant_info_t info;
    ko_call_participant_info_init(&info);
    info.device_count = 3;
    // -1 leaves the device with its init value 0xFFFF, which must come back as -1 and not as
    // 65535. 300 does not fit into a byte, so a result cut to eight bits would show up as 44.
    const int pids[] = {7, -1, 300};
    for (int i = 0; i < 3; ++i) {
        ko_call_device_info_init(&info.devices[i]);
        ASSERT_EQ(ko_call_jid_parse_device(p, &info.devices[i].device_jid,
                                           device(kPeer, 0, i).c_str()),
                  PJ_SUCCESS);
        if (pids[i] >= 0)
            info.devices[i].pid = (pj_uint16_t)pids[i];
    }
    for (int i = 0; i < 3; ++i) {
        // The devices differ only in their device number. A match on the user alone would return
        // 7, the first device's pid, for all three.
        ko_call_jid *d = nullptr;
        ASSERT_EQ(ko_call_jid_parse_device(p, &d, device(kPeer, 0, i).c_str()), PJ_SUCCESS);
        EXPECT_EQ(find_device_pid_in_user_info(&info, d), pids[i]) << i;
    }
    ko_call_jid *absent = nullptr;
    ASSERT_EQ(ko_call_jid_parse_device(p, &absent, device(kPeer, 0, 4).c_str()), PJ_SUCCESS);
    EXPECT_EQ(find_device_pid_in_user_info(&info, absent), -1);
    // Neither a missing entry nor a missing device is an error to the caller: both give the same
    // -1 as a device that is not listed.
    EXPECT_EQ(find_device_pid_in_user_info(nullptr, absent), -1);
    EXPECT_EQ(find_device_pid_in_user_info(&info, nullptr), -1);

    /* A count from the wire past the array is not followed. */
    info.device_count = 1000;
    EXPECT_EQ(find_device_pid_in_user_info(&info, absent), -1);
}

/* ------------------------------------------------------ sync devices */

std::vector<unsigned char> sync_bytes(const std::vector<std::pair<std::string, std::string>> &u)
{
    // Entry i starts at i * 91 with the phash, and the jid follows 11 bytes later, so the second
    // jid lies at 91 + 11 = 102. Bytes that are not written stay zero, which supplies the
    // terminators. At most four pairs fit before the count.
    std::vector<unsigned char> b(368, 0);
    for (size_t i = 0; i < u.size(); ++i) {
        std::memcpy(&b[i * 91], u[i].first.data(), u[i].first.size());
        std::memcpy(&b[i * 91 + 11], u[i].second.data(), u[i].second.size());
    }
    // One byte is enough, as the count does not go above 4; the other three stay zero.
    b[364] = (unsigned char)u.size();   /* little-endian count */
    return b;
}

TEST_F(KoCallOfferAckTest, SyncDevicesReportsGroupParticipantsWithAPhash)
{
    // Ten characters and their zero fill the event's 11-byte text exactly.
    add_entry(&ack_->group_info, 101, 1, "AbCdEfGhIj");     /* ten characters */
    add_entry(&ack_->group_info, 102, 1, "");
    add_entry(&ack_->group_info, 103, 1, "x");
    fill_entry(&ack_->user_info, 109, 1, "ignored");        /* the group wins */
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    ASSERT_EQ(rec_.syncs.size(), 1u);
    // The participant without a phash leaves no gap: 103 takes the second entry and the count is
    // 2.
    EXPECT_EQ(rec_.syncs[0], sync_bytes({{"AbCdEfGhIj", user(101)}, {"x", user(103)}}));
}

TEST_F(KoCallOfferAckTest, SyncDevicesFallsBackToTheCalleeAndStopsAtFour)
{
    // No group entry exists at this point, so the callee's own entry is the source.
    fill_entry(&ack_->user_info, 109, 1, "callee");
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    ASSERT_EQ(rec_.syncs.size(), 1u);
    EXPECT_EQ(rec_.syncs[0], sync_bytes({{"callee", user(109)}}));

    /* Six with a phash: the first four are reported. */
    for (int n = 101; n <= 106; ++n)
        add_entry(&ack_->group_info, n, 1, ("p" + std::to_string(n)).c_str());
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    ASSERT_EQ(rec_.syncs.size(), 2u);
    // The callee's entry is still filled in from the first half and yet is not reported, as the
    // group list takes its place. Users 105 and 106 are dropped; they do not bring a second event.
    EXPECT_EQ(rec_.syncs[1], sync_bytes({{"p101", user(101)},
                                         {"p102", user(102)},
                                         {"p103", user(103)},
                                         {"p104", user(104)}}));
}

TEST_F(KoCallOfferAckTest, SyncDevicesWithoutAPhashPostsNothing)
{
    // Tries both sources: first the callee alone, then a group whose only participant has no
    // phash. Neither may post an event with a count of 0.
    fill_entry(&ack_->user_info, 109, 1, "");
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    add_entry(&ack_->group_info, 101, 1, "");
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    EXPECT_EQ(count(KO_CALL_EVENT_SYNC_DEVICES), 0);
}

TEST_F(KoCallOfferAckTest, SyncDevicesTakesAnUnterminatedPhashBounded)
{
    fill_entry(&ack_->user_info, 109, 1, "");
    // Leaves the field without a zero byte. The event must take ten characters and keep its
    // eleventh byte as the terminator, and not read on into the fields that follow.
    std::memset(ack_->user_info.phash, 'z', sizeof(ack_->user_info.phash));
    handle_offer_ack_sync_devices(ctx_, ack_.get());
    ASSERT_EQ(rec_.syncs.size(), 1u);
    EXPECT_EQ(rec_.syncs[0], sync_bytes({{"zzzzzzzzzz", user(109)}}));
}

/* ------------------------------------------------------ NACK */

TEST_F(KoCallOfferAckTest, NackOutsideOneToFourErrorsIsIgnored)
{
    // 0 means there is nothing to refuse, 5 is the first count past the four slots, and 255 is the
    // largest the field can hold. A count out of range is refused whole, unlike in
    // ko_call_offer_ack_error_count, which cuts it to four.
    for (pj_uint8_t n : {(pj_uint8_t)0, (pj_uint8_t)5, (pj_uint8_t)255}) {
        ack_->error_count = n;
        EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_EIGNORED) << (int)n;
    }
    // A refused count must leave no trace, neither an event nor a recorded code.
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_EQ(ctx_->offer_nack_error, 0u);
}

TEST_F(KoCallOfferAckTest, OneToOneNackRecordsTheCodeAndSilencesTheCall)
{
    ASSERT_EQ(call_create_participants_one_to_one(ctx_, ctx_->peer_jid_text, nullptr, PJ_FALSE),
              PJ_SUCCESS);
    // The first error names nobody. The context takes its code from this one, 403, and not from
    // the 404 that follows.
    add_error(403, "");
    add_error(404, user(102));

    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->offer_nack_error, 403u);
    EXPECT_EQ(ctx_->offer_ack_received, 1u);
    ASSERT_EQ(rec_.nacks.size(), 1u);
    EXPECT_EQ(rec_.nacks[0].error_count, 2u);
    EXPECT_EQ(rec_.nacks[0].errors[0].code, 403u);
    EXPECT_STREQ(rec_.nacks[0].errors[0].jid, user(kPeer).c_str());   /* from the sender */
    EXPECT_STREQ(rec_.nacks[0].errors[1].jid, user(102).c_str());
    EXPECT_EQ(ctx_->call_result, kCallResultServerNack);
    /* Stopped after the NACK: no acknowledgement, no stamp. */
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 0);
    EXPECT_EQ(ctx_->offer_ack_stamp, 0u);
    EXPECT_TRUE(log_.contains("handle_offer_nack: call offer to " + user(kPeer) +
                              " is nacked by server. NACKed participants are"));
    EXPECT_TRUE(log_.contains("Error jid: " + user(102) + ", error code: 404"));

    /* Nothing leaves for the call any more. */
    ko_call_mute_t mute;
    ASSERT_EQ(ko_call_msg_init(&mute, sizeof(mute), kMessageTypeMute), PJ_SUCCESS);
    fill_outgoing_message_header(ctx_, kMessageTypeMute, &mute.hdr, nullptr);
    // The send reports PJ_SUCCESS although nothing goes out, so only the counter in rec_ can show
    // that the message was dropped.
    EXPECT_EQ(send_outgoing_message(ctx_, reinterpret_cast<const ko_call_msg *>(&mute),
                                    (pj_ssize_t)sizeof(mute)),
              PJ_SUCCESS);
    EXPECT_EQ(rec_.sends, 0);
}

TEST_F(KoCallOfferAckTest, NackOutsideCallingKeepsSending)
{
    // Outside the calling state the event still goes to the application, but no code is recorded,
    // and it is this field that the previous test finds set on the silenced call.
    ctx_->call_state = kCallStateCallActive;
    add_error(403, user(kPeer));
    EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->offer_nack_error, 0u);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_NACK_RECEIVED), 1);
}

TEST_F(KoCallOfferAckTest, NackNotModifiedOrBadRequestLeavesTheGroupAlone)
{
    for (pj_uint32_t code : {304u, 400u}) {
        // Each code starts with an emptied group. User 102 survives the first pass, so without the
        // reset it would be created a second time.
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, call_pool_, ctx_), PJ_SUCCESS);
        ASSERT_EQ(ko_call_group_set_call_jid(group_, ctx_->call_id), PJ_SUCCESS);
        // Cleared along with the group, so that the counts of 1 and 0 below hold for this code
        // alone.
        rec_.events.clear();
        make_group({102});
        // Sends add_error back to slot 0, so the record again carries a single error.
        ack_->error_count = 0;
        add_error(code, user(102));
        EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_SUCCESS) << code;
        ASSERT_NE(find(102), nullptr) << code;
        // The invitation is still open and uncounted: with these codes the event is the only
        // effect checked here.
        EXPECT_EQ(find(102)->info.state, kParticipantStateOutgoing) << code;
        EXPECT_EQ(ko_call_group_get_nack_count(group_), 0) << code;
        EXPECT_EQ(count(KO_CALL_EVENT_OFFER_NACK_RECEIVED), 1) << code;
        EXPECT_EQ(count(KO_CALL_EVENT_GROUP_INFO_CHANGED), 0) << code;
    }
}

TEST_F(KoCallOfferAckTest, GroupNackWithdrawsTheNamedInvitationOnly)
{
    make_group({102, 103});
    add_error(404, user(102));
    EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_SUCCESS);
    // Both invitations were made alike, so the difference between 102 and 103 comes from the name
    // in the error alone.
    EXPECT_EQ(find(102), nullptr);
    ASSERT_NE(find(103), nullptr);
    EXPECT_EQ(find(103)->info.state, kParticipantStateOutgoing);
    ASSERT_NE(find(kPeer), nullptr);
    EXPECT_EQ(find(kPeer)->info.state, kParticipantStateConnected);
    EXPECT_EQ(ko_call_group_get_nack_count(group_), 1);
    EXPECT_EQ(count(KO_CALL_EVENT_GROUP_INFO_CHANGED), 1);
    EXPECT_TRUE(log_.contains("handle_offer_nack: reset group call invite state for " + user(102)));
    // create() passes null in place of a participant jid with devices, which is the case this log
    // line reports.
    EXPECT_TRUE(log_.contains("handle_offer_nack no multi_device_info, use active_device_info "
                              "instead!"));
}

TEST_F(KoCallOfferAckTest, GroupNackNamingSelfWithdrawsEveryInvitation)
{
    make_group({102, 103});
    // Self is named by the second error, after a user the group does not know, so a match anywhere
    // in the list must count and not just in its first entry.
    add_error(403, user(999));
    add_error(403, user(kSelf));
    EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(find(102), nullptr);
    EXPECT_EQ(find(103), nullptr);
    ASSERT_NE(find(kPeer), nullptr);        /* connected peers stay */
    // The count goes up by one for each invitation withdrawn, not for each error: here two errors
    // and two invitations, in the test above one of each.
    EXPECT_EQ(ko_call_group_get_nack_count(group_), 2);
}

TEST_F(KoCallOfferAckTest, GroupNackKeepsTheDeviceListOfAParticipant)
{
    // No invitees here, because user 104 is made by hand below with a device list, which create()
    // cannot give it.
    make_group({});
    /* An invitee with two devices: its entry lists both. */
    pj_pool_t *p = pool("jid");
    ko_call_participant_jid pjid{};
    ASSERT_EQ(ko_call_jid_parse_user(p, &pjid.user, user(104).c_str()), PJ_SUCCESS);
    pjid.device_count = 2;
    ASSERT_EQ(ko_call_jid_parse_device(p, &pjid.devices[0], device(104, 0, 0).c_str()),
              PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_parse_device(p, &pjid.devices[1], device(104, 0, 3).c_str()),
              PJ_SUCCESS);
    ko_call_participant_t *q = ko_call_group_create_participant(
        group_, user(104).c_str(), &pjid, kParticipantStateOutgoing, PJ_FALSE, "", PJ_FALSE,
        &params_, ctx_);
    ASSERT_NE(q, nullptr);
    q->info.is_invited_by_self = 1;
    ko_call_group_inc_invite_count(group_);
    // Neither error names self or the invitee, so the handler goes through the group without
    // withdrawing anything. Both devices must still be there afterwards.
    add_error(404, user(999));
    add_error(404, user(998));

    EXPECT_EQ(handle_offer_nack(ctx_, ack_.get()), PJ_SUCCESS);
    ASSERT_NE(find(104), nullptr);
    EXPECT_EQ(find(104)->info.state, kParticipantStateOutgoing);
    EXPECT_EQ(ko_call_participant_get_device_count(find(104)), 2u);
    EXPECT_EQ(ko_call_group_get_nack_count(group_), 0);
}

TEST_F(KoCallOfferAckTest, CalleeWithoutInvitationsIgnoresTheAck)
{
    ctx_->is_caller = 0;
    // The record carries a valid error, yet neither the received flag nor an event may follow: a
    // callee that invited nobody has no offer of its own that could be answered.
    add_error(403, user(kPeer));
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EIGNORED);
    EXPECT_EQ(ctx_->offer_ack_received, 0u);
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_TRUE(log_.contains(
        "Call offer ack for a non-group call is received on callee side, ignoring"));
}

TEST_F(KoCallOfferAckTest, CalleeInvitationNackIsHandled)
{
    make_group({102});
    // The role is callee, but the group has an open invitation made by self, so this
    // acknowledgement does answer an offer of this side.
    ctx_->is_caller = 0;
    add_error(404, user(102));
    /* The acknowledgement lists no group participant: done after the NACK. */
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(find(102), nullptr);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 0);
}

TEST_F(KoCallOfferAckTest, DuplicateAckIsIgnoredButItsNackIsNot)
{
    make_group({102});
    // A stamp other than 0 marks the acknowledgement as already taken. 77 differs from the clock's
    // 5000, so a second stamping would show.
    ctx_->offer_ack_stamp = 77;
    // With a participant listed the handler goes on after the NACK step and reaches the duplicate
    // test; an empty list would end it earlier with PJ_SUCCESS.
    add_entry(&ack_->group_info, kSelf, kParticipantStateConnected);
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Received a duplicate call offer ack, ignore"));
    EXPECT_EQ(ctx_->offer_ack_stamp, 77u);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 0);

    add_error(404, user(102));
    // The return value is the same as before, but the errors are dealt with ahead of the duplicate
    // test, so the invitation is withdrawn all the same.
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EIGNORED);
    EXPECT_EQ(find(102), nullptr);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_NACK_RECEIVED), 1);
    EXPECT_EQ(ctx_->offer_ack_stamp, 77u);
}

TEST_F(KoCallOfferAckTest, OutOfRangeErrorCountIgnoresTheWholeAck)
{
    // 9 errors cannot fit into four slots. The NACK step refuses the count, and that ends the
    // handling before the stamp is taken, so a proper acknowledgement can still follow.
    ack_->error_count = 9;
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EIGNORED);
    EXPECT_EQ(ctx_->offer_ack_stamp, 0u);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_NACK_RECEIVED), 0);
}

TEST_F(KoCallOfferAckTest, NullArguments)
{
    EXPECT_EQ(handle_offer_ack(nullptr, ack_.get()), PJ_EINVAL);
    EXPECT_EQ(handle_offer_ack(ctx_, nullptr), PJ_EINVAL);
    EXPECT_EQ(handle_offer_nack(nullptr, ack_.get()), PJ_EINVAL);
    // These return nothing, so the test is simply that they come back without touching the missing
    // argument.
    handle_offer_ack_sync_devices(nullptr, ack_.get());
    handle_offer_ack_sync_devices(ctx_, nullptr);
    EXPECT_FALSE(offer_nack_names_self_or_connected(nullptr, ack_->errors, 1));
}

/* ------------------------------------------------------ the set-up */

pj_int32_t g_rate_option = -1;

// Offers a single device rate whatever option it is asked for, and keeps that option in
// g_rate_option. A value of -1 there means that the callback was not reached.
pj_status_t one_rate(pj_int32_t *rates, unsigned *count, pj_int32_t option)
{
    g_rate_option = option;
    rates[0] = 16000;
    *count = 1;
    return PJ_SUCCESS;
}

// Answers yes to both questions, so that the parameter switch is not held back by a transport the
// tests do not create. The context keeps a pointer to it, hence the static lifetime.
const ko_voip_params_switch_hooks kSwitchHooks = {
    .transport_present = [](ko_call_ctx_t *) -> pj_bool_t { return PJ_TRUE; },
    .self_participant_present = [](ko_call_ctx_t *) -> pj_bool_t { return PJ_TRUE; },
};

/* A caller whose acknowledgement carries one parameter set that the
 * switch can apply and the audio devices can serve. */
class KoCallOfferAckSetUpTest : public KoCallOfferAckTest
{
protected:
    void SetUp() override
    {
        KoCallOfferAckTest::SetUp();
        ctx_->call_pool = call_pool_;   /* the bridge comes from it */
        g_rate_option = -1;
        ko_call_register_audio_device_rate_callback(&one_rate);
        ctx_->switch_hooks = &kSwitchHooks;
        // The defaults fill the whole set, so the fields chosen below have to be written after
        // this call.
        ASSERT_EQ(ko_call_init_voip_params_defaults(call_pool_, &ack_->voip_params[0], nullptr),
                  PJ_SUCCESS);
        ack_->voip_params_count = 1;
        // 24000 is what the rate callback must be asked for and 16000 is what it answers, so the
        // tests can tell the two apart.
        ack_->voip_params[0].audio_sampling_rate = 24000;
        ack_->voip_params[0].ringback_mode = 0;
        ack_->voip_params[0].caller_timeout = 4321;     /* marks the set */
    }
    void TearDown() override
    {
        ko_call_register_audio_device_rate_callback(nullptr);
        // The sound port goes first, disconnected and then destroyed, so that no audio frames are
        // being pulled while the tones are released. It is null when a test did not get as far as
        // opening it.
        if (ctx_->sound_port) {
            EXPECT_EQ(pjmedia_snd_port_disconnect(ctx_->sound_port), PJ_SUCCESS);
            EXPECT_EQ(pjmedia_snd_port_destroy(ctx_->sound_port), PJ_SUCCESS);
            ctx_->sound_port = nullptr;
        }
        ko_test::release_call_tones(ctx_);
        ctx_->call_pool = nullptr;
        KoCallOfferAckTest::TearDown();
    }

    /* A group call created on the server: self and one invitee, and the
     * acknowledgement that lists them at transaction tid. */
    void server_group(pj_uint32_t tid)
    {
        // User 103 is in the acknowledgement's list but is not created in the group, so finding it
        // afterwards proves that the list was applied.
        create(kSelf, kParticipantStateCreating);
        create(102, kParticipantStateOutgoing, true);
        ko_call_group_inc_invite_count(group_);
        ctx_->is_group_call_created_on_server = 1;
        ack_->group_info.transaction_id = tid;
        ack_->group_info.user_format = 1;
        add_entry(&ack_->group_info, kSelf, kParticipantStateConnected);
        add_entry(&ack_->group_info, 102, kParticipantStateOutgoing);
        add_entry(&ack_->group_info, 103, kParticipantStateOutgoing);
    }
};

TEST_F(KoCallOfferAckSetUpTest, ServerGroupAckCompletesTheCallerSetUp)
{
    server_group(5);
    // The acknowledgement replaces exactly this result. The next test starts from another one and
    // sees it kept.
    ctx_->call_result = kCallResultCallOfferAckNotReceived;
    ack_->joinable = 1;
    ack_->fs_upload.upload_field_stats = 1;
    ack_->fs_upload.userrate_interval = 9;
    // Moves the clock off its starting 5000, so the stamp shows the time of this acknowledgement.
    rec_.now = 8000;

    ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->offer_ack_received, 1u);
    EXPECT_EQ(ctx_->offer_ack_stamp, 8000u);
    EXPECT_EQ(ctx_->joinable_call, 1u);
    EXPECT_EQ(ctx_->call_result, kCallResultMissedNoReceipt);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 1);
    /* The group took the acknowledgement's list and transaction. */
    EXPECT_EQ(ko_call_group_get_transaction_id(group_), 5);
    EXPECT_NE(find(103), nullptr);
    EXPECT_EQ(g_rate_option, 24000);
    EXPECT_EQ(ctx_->fs_upload.upload_field_stats, 1u);
    EXPECT_EQ(ctx_->fs_upload.userrate_interval, 9u);
    EXPECT_EQ(ctx_->voip_params.caller_timeout, 4321u);      /* the set is in use */
    EXPECT_EQ(ctx_->peer_support_vpx, 1);
    EXPECT_EQ(ctx_->buffered_message_count, 0);
    /* The bridge is there for the calling tone before any stream. */
    pjmedia_conf *bridge = ctx_->conf_bridge;
    EXPECT_NE(bridge, nullptr);

    /* A second one changes nothing. */
    rec_.now = 9000;
    // 6 is newer than the 5 the group holds, so it is the stamp and not a stale transaction that
    // makes the handler refuse this one.
    ack_->group_info.transaction_id = 6;
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EIGNORED);
    EXPECT_EQ(ctx_->offer_ack_stamp, 8000u);
    EXPECT_EQ(ko_call_group_get_transaction_id(group_), 5);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 1);
    // The same pointer as before: the duplicate must not build a second bridge over the one in
    // use.
    EXPECT_EQ(ctx_->conf_bridge, bridge);
}

TEST_F(KoCallOfferAckSetUpTest, OnlyAnAckNotReceivedResultBecomesMissedNoReceipt)
{
    server_group(5);
    ctx_->call_result = kCallResultMissed;
    ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->call_result, kCallResultMissed);
    // The record was cleared by its init, so joinable is 0 and the call stays not joinable.
    EXPECT_EQ(ctx_->joinable_call, 0u);
}

TEST_F(KoCallOfferAckSetUpTest, NoDeviceRatePostsEventTwentyAndFails)
{
    server_group(5);
    ko_call_register_audio_device_rate_callback(nullptr);
    // Only the failure is pinned, not its status code. The application learns the reason from the
    // event.
    EXPECT_NE(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_NO_SAMPLING_RATE), 1);
    /* Acknowledged all the same: a resent acknowledgement is a duplicate. */
    EXPECT_NE(ctx_->offer_ack_stamp, 0u);
}

TEST_F(KoCallOfferAckSetUpTest, ActiveGroupCallStopsAfterTheParticipants)
{
    server_group(5);
    // A group call that is already active has its audio and parameters in place, so the
    // acknowledgement may update its participants and nothing further.
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCallActive;
    ko_call_register_audio_device_rate_callback(nullptr);   /* would fail if reached */
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_NE(find(103), nullptr);
    // Both marks of a full set-up must be missing: the rate callback was not asked, and 4321 did
    // not reach the parameters in use.
    EXPECT_EQ(g_rate_option, -1);
    EXPECT_NE(ctx_->voip_params.caller_timeout, 4321u);
}

TEST_F(KoCallOfferAckSetUpTest, StaleGroupTransactionKeepsTheParticipants)
{
    server_group(5);
    ctx_->is_group_call = 1;
    ctx_->call_state = kCallStateCallActive;
    // The group already stands at transaction 5, the same as the acknowledgement's. An equal
    // number counts as stale, so 103 is not added, yet the event is posted and the call succeeds.
    group_->transaction_id = 5;
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(find(103), nullptr);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 1);
}

TEST_F(KoCallOfferAckSetUpTest, AckWithErrorsAndParticipantsGoesOn)
{
    server_group(5);
    // The record has both an error and a participant list. The list is what lets the handler go
    // on; with errors alone it would stop after the NACK and leave the stamp at 0.
    add_error(404, user(103));
    ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_NACK_RECEIVED), 1);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_ACK_RECEIVED), 1);
    EXPECT_NE(ctx_->offer_ack_stamp, 0u);
}

TEST_F(KoCallOfferAckSetUpTest, RingbackModePicksTheCallingTone)
{
    // A requested value of 0 means that neither tone may play. That holds for mode 0 and also for
    // 7, which is neither of the two modes that ask for a tone.
    struct Case
    {
        pj_int32_t mode;
        unsigned requested;
    } cases[] = {
        {0, 0},
        {KO_CALL_RINGBACK_MODE_RINGBACK, KO_TONE_RINGBACK},
        {KO_CALL_RINGBACK_MODE_OFFER_SENT, KO_TONE_OFFER_SENT},
        {7, 0},
    };
    for (const Case &c : cases) {
        // The tones are made anew for each mode, because one still playing from the last pass
        // would satisfy the query.
        ko_test::release_call_tones(ctx_);
        ASSERT_EQ(ko_test::make_call_tones(ctx_, call_pool_), PJ_SUCCESS);
        ko_tone_playback_manager_t *m = ctx_->tone_manager;
        // Without this the second pass would be ignored as a duplicate.
        ctx_->offer_ack_stamp = 0;
        ack_->voip_params[0].ringback_mode = c.mode;
        // Builds the group on the first pass only, as server_group also appends to the record's
        // list. Later passes meet an equal transaction number, which does not stop the set-up
        // while the call is not an active group call.
        if (!find(kSelf))
            server_group(5);
        ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS) << c.mode;
        // Asks for either tone first and for the exact one after it, so a wrong tone passes here
        // but fails below.
        EXPECT_EQ(tone_playback_manager_query_tone(m, KO_TONE_RINGBACK | KO_TONE_OFFER_SENT) != 0,
                  c.requested != 0)
            << c.mode;
        if (c.requested) {
            EXPECT_TRUE(tone_playback_manager_query_tone(m, c.requested)) << c.mode;
        }
    }
}

TEST_F(KoCallOfferAckSetUpTest, OneToOneAckGivesTheCalleeDevicesTheirRelayIds)
{
    /* The callee with two devices; the acknowledgement lists one of them
     * and a device the call does not know. */
    pj_pool_t *p = pool("jid");
    ko_call_participant_jid pjid{};
    ASSERT_EQ(ko_call_jid_parse_user(p, &pjid.user, user(kPeer).c_str()), PJ_SUCCESS);
    pjid.device_count = 2;
    ASSERT_EQ(ko_call_jid_parse_device(p, &pjid.devices[0], device(kPeer, 0, 0).c_str()),
              PJ_SUCCESS);
    ASSERT_EQ(ko_call_jid_parse_device(p, &pjid.devices[1], device(kPeer, 0, 3).c_str()),
              PJ_SUCCESS);
    ASSERT_EQ(call_create_participants_one_to_one(ctx_, ctx_->peer_jid_text, &pjid, PJ_FALSE),
              PJ_SUCCESS);
    ko_call_participant_t *peer = get_peer_participant(ctx_);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(ko_call_participant_get_device_count(peer), 2u);
    peer->devices[0].pid = 55;      /* not listed: loses its stale id */

    fill_entry(&ack_->user_info, kPeer, 1, "");
    // Replaces the single device that fill_entry made. Device 3 comes first in this list but
    // second in the call, so a pid has to be matched by jid and not by position.
    ack_->user_info.device_count = 2;
    ASSERT_EQ(ko_call_jid_parse_device(p, &ack_->user_info.devices[0].device_jid,
                                       device(kPeer, 0, 3).c_str()),
              PJ_SUCCESS);
    ack_->user_info.devices[0].pid = 12;
    ko_call_device_info_init(&ack_->user_info.devices[1]);
    ASSERT_EQ(ko_call_jid_parse_device(p, &ack_->user_info.devices[1].device_jid,
                                       device(kPeer, 0, 9).c_str()),
              PJ_SUCCESS);
    // 13 belongs to device 9, which the call does not know, so it must end up on neither of the
    // callee's devices.
    ack_->user_info.devices[1].pid = 13;

    ASSERT_EQ(ko_test::make_call_tones(ctx_, call_pool_), PJ_SUCCESS);
    ko_tone_playback_manager_t *m = ctx_->tone_manager;
    ack_->voip_params[0].ringback_mode = KO_CALL_RINGBACK_MODE_RINGBACK;
    // Set to 0 beforehand, so that a write of 1 by the handler would show.
    ctx_->peer_support_vpx = 0;

    /* No relay in the acknowledgement: the set-up still goes on to the
     * tone. */
    ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(peer->devices[0].pid, -1);
    EXPECT_EQ(peer->devices[1].pid, 12);
    EXPECT_EQ(ctx_->peer_support_vpx, 0);     /* only a server group sets it */
    EXPECT_TRUE(tone_playback_manager_query_tone(m, KO_TONE_RINGBACK));
}

TEST_F(KoCallOfferAckSetUpTest, AckReplaysTheBufferedMessagesOfItsCall)
{
    server_group(5);
    MessageBuffer *buf = ko_call_get_message_buffer();
    ASSERT_NE(buf, nullptr);
    /* An offer receipt that overtook the acknowledgement, and one of
     * another call. */
    for (const char *call_id : {"c1", "c2"}) {
        ko_call_receipt_t receipt;
        ASSERT_EQ(ko_call_msg_init(&receipt, sizeof(receipt), kMessageTypeOfferReceipt),
                  PJ_SUCCESS);
        set_text(receipt.hdr.call_id, call_id);
        // The two receipts differ in sender as well as in call id, so they cannot be taken for
        // copies of one message.
        set_text(receipt.hdr.peer_jid, std::string(call_id) + "@call");
        ASSERT_EQ(message_buffer_keep(buf, &receipt, sizeof(receipt)), PJ_SUCCESS);
    }
    // Starts at 2 to show that the replay adds to the count: one replayed receipt makes 3, where
    // an overwrite would leave 1.
    ctx_->buffered_message_count = 2;
    /* The acknowledgement came through the buffer, which noted its call. */
    message_buffer_ring_add("c1", buf->received_ids, &buf->received_pos);

    ASSERT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_SUCCESS);
    EXPECT_EQ(ctx_->buffered_message_count, 3);
    EXPECT_EQ(count(KO_CALL_EVENT_OFFER_RECEIPT_RECEIVED), 1);
    EXPECT_NE(ctx_->offer_receipt_stamp, 0u);

    /* The other call's record is still kept. */
    pj_int32_t left = 0;
    // Asked for c2 directly, the buffer must still count one record. Had the replay taken records
    // without regard to their call id, left would be 0.
    message_buffer_process_buffered_messages(buf, nullptr, nullptr, "c2", &left);
    EXPECT_EQ(left, 1);
}

TEST_F(KoCallOfferAckSetUpTest, ToneFailureIsReturned)
{
    server_group(5);
    // A mode that asks for a tone is needed: with mode 0 there would be nothing to start and so
    // nothing that could fail.
    ack_->voip_params[0].ringback_mode = KO_CALL_RINGBACK_MODE_OFFER_SENT;
    /* A bridge the call already has, without the tones its set-up would
     * have made: neither calling tone can start. */
    ASSERT_EQ(pjmedia_conf_create(call_pool_, 6, 16000, 1, 320, 16, PJMEDIA_CONF_NO_DEVICE,
                                  nullptr, &ctx_->conf_bridge),
              PJ_SUCCESS);
    // Without a tone manager the tone step cannot succeed, and its status must come back from
    // handle_offer_ack unchanged.
    ctx_->tone_manager = nullptr;
    EXPECT_EQ(handle_offer_ack(ctx_, ack_.get()), PJ_EINVAL);
}

} // namespace
