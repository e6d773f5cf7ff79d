/*
 * Drives the participant table of a call and what is built on it: creating, finding and destroying
 * participants, the snapshots and group records filled from the table, the invite check, and the
 * audio streams and conference links. Tests go through the fixture's create(), which puts a
 * participant into a slot of group_ for the shared ctx_, and then read the slot or ask a function
 * of the whole call. Changes to the table need the stream mutex, which the fixture holds. Refused
 * calls are checked for what they leave behind as well as for their status, since a half-filled
 * slot would affect the next create.
 */
#include "ko_test_sound_port.h"
#include "ko_call_group_fixture.h"
#include "ko_test_media_chain.h"
#include "ko_test.h"

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A macro and not a constant, so that it joins a neighbouring literal while compiling: "100" U is
// one string.
#define U "@" KO_CALL_JID_DEFAULT_USER_SERVER

const char kSelf[] = "100" U;
const char kPeer[] = "101" U;

std::string user(int n)
{
    return std::to_string(n) + U;
}

// Two vectors kept in step: data[i] belongs to events[i].
struct EventLog
{
    std::vector<int> events;
    std::vector<int> data;
};

int record_event(int event, void *user_data, void *data)
{
    auto *log = static_cast<EventLog *>(user_data);
    log->events.push_back(event);
    // Reads the payload as an int, so the events posted in these tests must carry an int or
    // nothing; -1 stands for no payload.
    log->data.push_back(data ? *static_cast<int *>(data) : -1);
    return 0;
}

/* The engine's own context and group, bound to a fresh call pool, with
 * the stream mutex held as the signaling code holds it. */
class KoGroupCallTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ko_call_register_event_callback(&record_event, &events_);
        pj_ansi_strcpy(params_.self_jid, kSelf);
        pj_ansi_strcpy(params_.peer_jid, kPeer);
    }
    void TearDown() override
    {
        // events_ is a member of the fixture, so the callback is taken off before the object can
        // go away.
        ko_call_register_event_callback(nullptr, nullptr);
        CallGroupTest::TearDown();
    }

    // Goes through the real creation call with the usual values filled in and returns null when it
    // refuses. The same params_ serve each participant.
    ko_call_participant_t *create(const std::string &jid, int state = kParticipantStateConnected,
                                  const ko_call_participant_jid *pjid = nullptr,
                                  pj_bool_t first = PJ_FALSE, const char *device = "")
    {
        return ko_call_group_create_participant(group_, jid.c_str(), pjid, state, first, device,
                                                PJ_FALSE, &params_, ctx_);
    }

    /* A participant JID of user n with `count` devices (primary first). */
    ko_call_participant_jid *pjid(int n, unsigned count)
    {
        pj_pool_t *p = pool("jid");
        ko_call_jid *u = nullptr;
        EXPECT_EQ(ko_call_jid_parse_user(p, &u, user(n).c_str()), PJ_SUCCESS);
        ko_call_jid *devs[KO_CALL_PARTICIPANT_MAX_DEVICES] = {};
        for (unsigned i = 0; i < count && i < KO_CALL_PARTICIPANT_MAX_DEVICES; ++i) {
            // User 101 with two devices gives "101.0:0" and "101.1:1", each followed by the
            // server, so the devices of one user never compare equal.
            std::string t = std::to_string(n) + "." + std::to_string(i) + ":" +
                            std::to_string(i) + U;
            EXPECT_EQ(ko_call_jid_parse_device(p, &devs[i], t.c_str()), PJ_SUCCESS);
        }
        ko_call_participant_jid *out = nullptr;
        EXPECT_EQ(ko_call_participant_jid_create(p, &out, u, count ? count : 1, devs),
                  PJ_SUCCESS);
        return out;
    }

    ko_call_participant_create_params_t params_{};
    EventLog events_;
};

TEST_F(KoGroupCallTest, SevenSlotsFullPostsTheEventAndAFreedSlotIsReused)
{
    ASSERT_NE(create(kSelf), nullptr);
    ASSERT_NE(create(kPeer, kParticipantStateConnected, nullptr, PJ_TRUE), nullptr);
    // Users 102 to 106 take slots 2 to 6. With self and the first peer that makes seven, the full
    // table.
    for (int i = 2; i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i)
        ASSERT_NE(create(user(100 + i), kParticipantStateOutgoing), nullptr) << i;
    EXPECT_EQ(ko_call_group_get_allocated_count(group_), 7u);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 7u);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(ko_call_group_get_participant(group_, i)->info.order_id, i);
    EXPECT_EQ(ko_call_group_get_self_participant(group_), ko_call_group_get_participant(group_, 0));

    // Copies of all seven records, compared byte by byte after the refused create, show that the
    // failure changed no existing participant.
    ko_call_participant_t before[7];
    for (unsigned i = 0; i < 7; ++i)
        before[i] = *ko_call_group_get_participant(group_, i);
    EXPECT_EQ(create(user(200)), nullptr);
    EXPECT_TRUE(log_.contains("ko_call_group_create_participant failed: no empty slot"));
    // A full table is reported twice, by the null result and by one fatal event with the value 1.
    ASSERT_EQ(events_.events.size(), 1u);
    EXPECT_EQ(events_.events[0], KO_CALL_EVENT_CALL_FATAL);
    EXPECT_EQ(events_.data[0], 1);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 7u);
    for (unsigned i = 0; i < 7; ++i)
        EXPECT_EQ(std::memcmp(&before[i], ko_call_group_get_participant(group_, i),
                              sizeof(before[i])), 0) << i;

    ko_call_participant_t *gone = ko_call_group_get_participant(group_, 3);
    ASSERT_EQ(ko_call_group_destroy_participant(group_, gone, group_->self_participant, nullptr,
                                                nullptr, PJ_FALSE, PJ_FALSE),
              PJ_SUCCESS);
    // Destroying clears the record but leaves the slot allocated, so gone can still be read here
    // and comes back from the next create.
    EXPECT_EQ(gone->info.state, kParticipantStateInvalid);
    EXPECT_EQ(gone->info.device_raw_jid[0], '\0');
    EXPECT_EQ(gone->conf_slot, -1);

    ko_call_participant_t *again = create(user(200), kParticipantStateOutgoing);
    EXPECT_EQ(again, gone);
    EXPECT_EQ(ko_call_group_get_allocated_count(group_), 7u);
    // Ids 0, 1, 2, 4, 5 and 6 are in use, so the new one is 7 and not the freed 3; a late joiner
    // sorts behind those already there.
    EXPECT_EQ(again->info.order_id, 7u);    /* one past the largest in use */
    EXPECT_NE(again->ring_start_time, 0u);
}

TEST_F(KoGroupCallTest, DuplicateJidIsRefusedInAnyState)
{
    ko_call_participant_t *first = create(kPeer, kParticipantStateOutgoing);
    ASSERT_NE(first, nullptr);
    const ko_call_participant_t copy = *first;
    EXPECT_EQ(create(kPeer), nullptr);
    EXPECT_TRUE(log_.contains("participant " + std::string(kPeer) + " already exists"));
    EXPECT_EQ(std::memcmp(&copy, first, sizeof(copy)), 0);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 1u);

    /* A peer that left keeps its JID text: still a duplicate. */
    first->info.state = kParticipantStateTerminated;
    // The two lookups differ: by name finds a record in any state, while the active one skips a
    // terminated peer. Creation refuses this JID although no active participant has it.
    EXPECT_EQ(find_participant_by_name(ctx_, kPeer), first);
    EXPECT_EQ(find_active_participant_by_name(ctx_, kPeer), nullptr);
    EXPECT_EQ(create(kPeer), nullptr);
}

TEST_F(KoGroupCallTest, DeviceCountsOfAParticipantJid)
{
    struct Case
    {
        unsigned devices;
        bool created;
        pj_uint64_t list;
    } const cases[] = {{0, false, 0}, {1, true, 0}, {5, true, 5}, {6, false, 0}};
    // Each case takes a new user number; otherwise the duplicate rule would refuse the later ones.
    int n = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devices);
        // For 0 and 6 a proper one-device JID is built first and its count overwritten below,
        // since no such JID can be made directly.
        ko_call_participant_jid *j = pjid(n, c.devices == 0 || c.devices > 5 ? 1 : c.devices);
        /* The JID module refuses 0 and 6; a record that says so anyway
         * must not be read past its five devices. */
        ko_call_jid *none[6] = {};
        ko_call_participant_jid *refused = nullptr;
        if (c.devices == 0 || c.devices > 5) {
            EXPECT_EQ(ko_call_participant_jid_create(pool(), &refused, j->user, c.devices, none),
                      PJ_EINVAL);
        }
        j->device_count = c.devices;

        const pj_uint32_t count = ko_call_group_get_participant_count(group_);
        ko_call_participant_t *p = create(user(n), kParticipantStateOutgoing, j);
        EXPECT_EQ(p != nullptr, c.created);
        if (p) {
            EXPECT_EQ(ko_call_participant_get_device_count(p), c.list);
            EXPECT_EQ(p->active_device.device_jid, j->devices[0]);
            for (pj_uint64_t i = 0; i < c.list; ++i) {
                EXPECT_EQ(ko_call_participant_get_device(p, i)->device_jid, j->devices[i]);
                EXPECT_EQ(ko_call_participant_get_device(p, i)->pid, -1);
                EXPECT_EQ(find_participant_device(p, j->devices[i]), &p->devices[i]);
            }
            // The index one past the list gives null. With an empty list that is index 0, so a
            // single-device peer must be read through active_device.
            EXPECT_EQ(ko_call_participant_get_device(p, c.list), nullptr);
            if (c.list == 0) {
                // A null device matches here because this peer has no list to search.
                EXPECT_EQ(find_participant_device(p, nullptr), &p->active_device);
            }
            EXPECT_EQ(ko_call_group_get_participant_count(group_), count + 1);
        } else {
            /* Undone: the count is back and the JID may be used again. */
            EXPECT_EQ(ko_call_group_get_participant_count(group_), count);
            EXPECT_EQ(find_participant_by_name(ctx_, user(n).c_str()), nullptr);
            // With the true count back, the same record is accepted, which shows that the earlier
            // refusal left neither its JID nor a used slot.
            j->device_count = 1;
            EXPECT_NE(create(user(n), kParticipantStateOutgoing, j), nullptr);
        }
        ++n;
    }
}

TEST_F(KoGroupCallTest, BadJidTextsFailCleanly)
{
    // Ninety digits before the server make a text that is well formed but too long.
    const std::string too_long = std::string(90, '7') + U;
    const char *const texts[] = {"not-a-jid", "155@other.example", too_long.c_str(), ""};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        EXPECT_EQ(ko_call_group_create_participant(group_, t, nullptr, kParticipantStateConnected,
                                                   PJ_FALSE, "", PJ_FALSE, &params_, ctx_),
                  nullptr);
        EXPECT_EQ(ko_call_group_get_participant_count(group_), 0u);
        // The JID text must be wiped on failure, since a leftover would make a later create of the
        // same JID look like a duplicate.
        EXPECT_EQ(group_->participants[0]->info.device_raw_jid[0], '\0');
    }
    // Invalid and Rejected are not states a participant can start in. The create after them uses
    // the same JID and succeeds, so the two refusals kept nothing.
    EXPECT_EQ(create(kPeer, kParticipantStateInvalid), nullptr);
    EXPECT_EQ(create(kPeer, kParticipantStateRejected), nullptr);
    EXPECT_NE(create(kPeer), nullptr);
}

TEST_F(KoGroupCallTest, TableChangesNeedTheStreamMutex)
{
    ko_call_participant_t *p = create(kPeer);
    ASSERT_NE(p, nullptr);
    // The fixture holds this mutex; letting it go makes the calls below break the locking rule.
    // Each is turned away before it changes the table, and the participant made earlier is still
    // intact.
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(create(user(102)), nullptr);
    EXPECT_EQ(ko_call_group_destroy_participant(group_, p, nullptr, nullptr, nullptr, PJ_FALSE,
                                                PJ_FALSE),
              PJ_EBUG);
    EXPECT_EQ(ko_call_group_alloc_participants(group_, 2), PJ_EBUG);
    EXPECT_EQ(clear_participant_audio_stream(p), PJ_EBUG);
    // The misuse also leaves an anomaly, which is collected here as part of the expected outcome.
    EXPECT_NE(take_anomaly(), 0);
    EXPECT_EQ(ko_call_group_get_participant_count(group_), 1u);
    EXPECT_STREQ(p->info.device_raw_jid, kPeer);
    // Puts back the locked state that the fixture set up, before its teardown runs.
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
}

TEST_F(KoGroupCallTest, SlotAllocationBounds)
{
    // The bulk call takes 6 and refuses 7, and the refusal leaves the count at 2. Index 6, the
    // seventh slot, comes from the single-slot call, which accepts neither 0 nor 7.
    EXPECT_EQ(ko_call_group_alloc_participants(group_, 7), PJ_EINVAL);
    EXPECT_EQ(ko_call_group_get_allocated_count(group_), 2u);
    EXPECT_EQ(ko_call_group_alloc_participants(group_, 6), PJ_SUCCESS);
    EXPECT_EQ(ko_call_group_get_allocated_count(group_), 6u);
    EXPECT_EQ(ko_call_group_alloc_participant_slot(group_, group_->pool, 0), nullptr);
    EXPECT_EQ(ko_call_group_alloc_participant_slot(group_, group_->pool, 7), nullptr);
    EXPECT_NE(ko_call_group_alloc_participant_slot(group_, group_->pool, 6), nullptr);
    EXPECT_EQ(ko_call_group_get_participant(group_, 7), nullptr);
}

TEST_F(KoGroupCallTest, OneToOneOrderIdsAndPeerLookup)
{
    ko_call_participant_t *self = create(kSelf, kParticipantStateCreating);
    ko_call_participant_t *peer = create(kPeer, kParticipantStateOutgoing, nullptr, PJ_TRUE);
    ASSERT_TRUE(self && peer);
    EXPECT_EQ(self->info.order_id, 0u);
    EXPECT_TRUE(self->info.is_self);
    EXPECT_EQ(peer->info.order_id, 1u);
    EXPECT_EQ(get_self_participant(ctx_), self);
    EXPECT_EQ(get_peer_participant(ctx_), peer);
    // The user part of the participant's own JID is enough to find it again.
    EXPECT_EQ(find_participant_by_jid(ctx_, ko_call_participant_jid_user(
                                                static_cast<ko_call_participant_jid *>(
                                                    peer->info.jid))),
              peer);
    ko_call_participant_t *third = create(user(102), kParticipantStateInvited);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->info.order_id, 2u);

    // A group call has several peers and so no single one to return. Callers have to handle null
    // there, as they do for a null context.
    ctx_->is_group_call = 1;
    EXPECT_EQ(get_peer_participant(ctx_), nullptr);
    EXPECT_EQ(get_peer_participant(nullptr), nullptr);
}

TEST_F(KoGroupCallTest, IsCallJidString)
{
    struct Case
    {
        const char *text;
        // The text must end in "@call". Nothing needs to stand before it, but nothing may follow
        // it.
        bool yes;
    } const cases[] = {{"@call", true}, {"abc@call", true}, {"call", false},
                       {"@cal", false}, {"abc@call.x", false}, {"", false}, {nullptr, false}};
    for (const Case &c : cases)
        EXPECT_EQ(is_call_jid_string(c.text) != 0, c.yes) << (c.text ? c.text : "NULL");
}

/* Slots 0..4: self, then four peers; `ringing` picks the one that is
 * still rung. Order ids are set out of slot order to show the sort. */
struct InfoCase
{
    const char *name;
    int ringing;                        /* slot, or -1 */
    std::vector<pj_uint32_t> orders;    /* per slot */
    std::vector<int> listed;            /* slots, in the expected order */
};

TEST_F(KoGroupCallTest, CallInformationSnapshotListsTheParticipants)
{
    // At most four are listed. With slot 2 ringing, slots 0, 1, 3 and 4 stay, with order ids 0, 4,
    // 2 and 1, which sort to 0, 4, 3, 1. With all connected, slots 0 to 3 are taken first and then
    // sorted to 0, 3, 2, 1; slot 4 is left out even though its order id is 1, so the choice is
    // made before the sort.
    const InfoCase cases[] = {
        {"one_ringing_left_out", 2, {0, 4, 3, 2, 1}, {0, 4, 3, 1}},
        {"all_connected_first_four", -1, {0, 4, 3, 2, 1}, {0, 3, 2, 1}},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table; the participants of the case before would
        // otherwise count as duplicates.
        ko_call_group_reset(group_);
        ASSERT_EQ(ko_call_group_init(group_, pool("call"), ctx_), PJ_SUCCESS);
        for (int i = 0; i < 5; ++i) {
            ko_call_participant_t *p = create(i ? user(100 + i) : kSelf,
                                              i == c.ringing ? kParticipantStateOutgoing
                                                             : kParticipantStateConnected);
            ASSERT_NE(p, nullptr);
            // Replaces the id that creation gave, which would follow the slot order and hide
            // whether a sort takes place.
            p->info.order_id = c.orders[i];
        }
        ko_call_info_t *info = new ko_call_info_t();
        std::unique_ptr<ko_call_info_t> hold(info);
        // The call information mutex is taken around the fill and released before the results are
        // compared.
        ko_call_lock_call_info_mutex();
        EXPECT_EQ(ko_call_info_fill(ctx_, info, PJ_FALSE), PJ_SUCCESS);
        ko_call_unlock_call_info_mutex();
        ASSERT_EQ(info->participant_count, c.listed.size());
        for (size_t k = 0; k < c.listed.size(); ++k)
            EXPECT_STREQ(info->participants[k].device_raw_jid,
                         c.listed[k] ? user(100 + c.listed[k]).c_str() : kSelf) << k;
        EXPECT_TRUE(info->participants[0].is_self);
        // One participant is left out in either case, and the log says so. The log is cleared
        // after each round so that the next case has to produce its own line.
        EXPECT_TRUE(log_.contains("can not add participant"));
        log_.clear();
    }
    EXPECT_EQ(take_anomaly(), 0);
}

TEST_F(KoGroupCallTest, CallInformationWithoutSelfIsRefused)
{
    ASSERT_NE(create(kPeer), nullptr);
    std::unique_ptr<ko_call_info_t> info(new ko_call_info_t());
    ko_call_lock_call_info_mutex();
    // A call that has a peer but no self gives no snapshot: the status says the call is not active
    // and the list stays empty.
    EXPECT_EQ(ko_call_info_fill(ctx_, info.get(), PJ_TRUE), KO_CALL_ENOTACTIVE);
    ko_call_unlock_call_info_mutex();
    EXPECT_EQ(info->participant_count, 0u);
}

TEST_F(KoGroupCallTest, GroupInfoOfConnectedOnlyLeavesARungPeerOut)
{
    ASSERT_NE(create(kSelf), nullptr);
    ASSERT_NE(create(kPeer), nullptr);
    ko_call_participant_t *rung = create(user(102), kParticipantStateOutgoing, pjid(102, 3));
    ASSERT_NE(rung, nullptr);
    group_->transaction_id = 9;
    std::unique_ptr<ko_call_group_info_t> gi(new ko_call_group_info_t());

    // The first flag after the JID keeps connected participants only, so the rung peer is not
    // listed. The user format still reflects it, because its device count is looked at before the
    // filter takes effect on the list.
    ASSERT_EQ(call_get_group_info(ctx_, nullptr, PJ_TRUE, PJ_FALSE, PJ_TRUE, PJ_FALSE, gi.get()),
              PJ_SUCCESS);
    EXPECT_EQ(gi->participant_count, 2u);
    EXPECT_EQ(gi->transaction_id, 9u);
    EXPECT_EQ(gi->user_format, 1u);     /* the rung peer has three devices */

    // Now one peer is excluded by JID and the state filter is off, which leaves self at index 0
    // and the rung peer at index 1.
    ASSERT_EQ(call_get_group_info(ctx_, kPeer, PJ_FALSE, PJ_FALSE, PJ_FALSE, PJ_FALSE, gi.get()),
              PJ_SUCCESS);
    ASSERT_EQ(gi->participant_count, 2u);
    EXPECT_EQ(gi->participants[1].state, (pj_uint32_t)kParticipantStateOutgoing);
    EXPECT_EQ(gi->participants[1].device_count, 3u);
    // Compares pointers: the group record refers to the participant's JID objects, so it must not
    // be used after they are gone.
    EXPECT_EQ(gi->participants[1].devices[2].device_jid, rung->devices[2].device_jid);
    EXPECT_TRUE(log_.contains("2 participants excluding " + std::string(kPeer)));
}

TEST_F(KoGroupCallTest, GroupInfoCarriesTheCapabilitiesOfConnectedPeers)
{
    ko_call_participant_t *peer = create(kPeer, kParticipantStateConnected, nullptr, PJ_FALSE,
                                         "desktop");
    ASSERT_NE(peer, nullptr);
    const pj_uint8_t mask[] = {0x05};
    // The set is stored in the participant's active device, which owns it from here: destroying
    // the peer frees it.
    ASSERT_EQ(pjmedia_voip_capabilities_create(1, mask, sizeof(mask), &peer->active_device.caps),
              PJ_SUCCESS);
    pj_ansi_strcpy(peer->active_device.video_info.dec, "VP8");
    std::unique_ptr<ko_call_group_info_t> gi(new ko_call_group_info_t());

    ASSERT_EQ(call_get_group_info(ctx_, nullptr, PJ_FALSE, PJ_TRUE, PJ_TRUE, PJ_TRUE, gi.get()),
              PJ_SUCCESS);
    ASSERT_EQ(gi->participant_count, 1u);
    const ko_call_device_info_t &d = gi->participants[0].devices[0];
    /* The wire form of version 1 alone, as the capabilities module writes it. */
    pj_uint8_t wire[64];
    // Carries the buffer's capacity in and the written length out.
    pj_size_t len = sizeof(wire);
    // The expected bytes come from the serializer itself, so the test does not repeat the wire
    // layout.
    ASSERT_EQ(ko_call_serialize_capabilities(peer->active_device.caps, 1, wire, &len, PJ_FALSE), 0);
    EXPECT_EQ(d.capability.version, 1);
    ASSERT_EQ(d.capability.length, len);
    EXPECT_EQ(std::memcmp(d.capability.mask, wire, len), 0);
    EXPECT_STREQ(d.dec, "VP8");
    EXPECT_STREQ(d.device, "desktop");

    // The same record is filled again with the flags off. Version -1 and empty texts show that the
    // earlier values are reset and not left standing.
    ASSERT_EQ(call_get_group_info(ctx_, nullptr, PJ_FALSE, PJ_FALSE, PJ_FALSE, PJ_FALSE, gi.get()),
              PJ_SUCCESS);
    EXPECT_EQ(gi->participants[0].devices[0].capability.version, -1);
    EXPECT_STREQ(gi->participants[0].devices[0].dec, "");
    EXPECT_STREQ(gi->participants[0].devices[0].device, "");

    /* Destroying the peer frees its set (the sanitizer build sees a leak). */
    EXPECT_EQ(ko_call_group_destroy_participant(group_, peer, nullptr, nullptr, nullptr, PJ_FALSE,
                                                PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(peer->active_device.caps, nullptr);
}

TEST_F(KoGroupCallTest, StreamsState)
{
    // With no participants at all the answer is ALL, since none is without a stream. A null
    // context, checked at the end, gives NONE instead.
    EXPECT_EQ(call_get_streams_state(ctx_, PJ_FALSE), KO_CALL_STREAMS_ALL);
    ko_call_participant_t *self = create(kSelf);
    ko_call_participant_t *peer = create(kPeer);
    ASSERT_TRUE(self && peer);
    // This peer is still rung and never gets a stream. The answer reaches ALL below without it, so
    // just connected participants are counted.
    ASSERT_NE(create(user(102), kParticipantStateOutgoing), nullptr);
    EXPECT_EQ(call_get_streams_state(ctx_, PJ_FALSE), KO_CALL_STREAMS_NONE);
    self->audio.started = 1;
    EXPECT_EQ(call_get_streams_state(ctx_, PJ_FALSE), KO_CALL_STREAMS_SOME);
    peer->audio.started = 1;
    EXPECT_EQ(call_get_streams_state(ctx_, PJ_FALSE), KO_CALL_STREAMS_ALL);
    // The other flag value asks about different streams; started audio does not count for them.
    EXPECT_EQ(call_get_streams_state(ctx_, PJ_TRUE), KO_CALL_STREAMS_NONE);
    EXPECT_EQ(call_get_streams_state(nullptr, PJ_FALSE), KO_CALL_STREAMS_NONE);
}

TEST_F(KoGroupCallTest, GroupCallLogsPutConnectedPeersFirst)
{
    // A pj_list links the nodes themselves and does not copy them, so items must stay alive while
    // the list is read. They go in as missed, connected, rejected to show the reordering.
    ko_call_group_log_item_t items[3] = {};
    const int results[] = {kCallLogMissed, kCallLogConnected, kCallLogRejected};
    for (int i = 0; i < 3; ++i) {
        pj_ansi_strcpy(items[i].user_jid, user(101 + i).c_str());
        items[i].result = results[i];
        pj_list_push_back(&group_->call_log_list, &items[i]);
    }
    // The capacity of out going in, the number of entries coming out. It is set again before each
    // call because the previous call overwrote it.
    int count = 8;
    ko_call_group_log_entry_t out[8] = {};
    /* Neither created on the server nor invited by self: no logs. */
    EXPECT_EQ(call_get_group_call_logs(ctx_, out, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 0);

    ko_call_group_inc_invite_count(group_);
    // A null output asks for the number alone, so the capacity of 0 does not limit the answer of
    // 3.
    count = 0;
    EXPECT_EQ(call_get_group_call_logs(ctx_, nullptr, &count), PJ_SUCCESS);
    EXPECT_EQ(count, 3);
    // With room for one entry the connected peer 102 is kept although it is second in the list:
    // the ordering comes before the cut.
    count = 1;
    EXPECT_EQ(call_get_group_call_logs(ctx_, out, &count), PJ_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(out[0].jid), user(102));
    count = 8;
    EXPECT_EQ(call_get_group_call_logs(ctx_, out, &count), PJ_SUCCESS);
    ASSERT_EQ(count, 3);
    // Behind the connected peer the rest keep their own order, 101 and then 103.
    EXPECT_EQ(std::string(out[1].jid), user(101));
    EXPECT_EQ(out[2].result, kCallLogRejected);
    EXPECT_EQ(call_get_group_call_logs(ctx_, out, nullptr), PJ_EINVAL);
}

TEST_F(KoGroupCallTest, InterruptionAndWebClientFlags)
{
    // With no peers the answer is true, as nothing contradicts it; a caller that needs at least
    // one peer must check that separately.
    EXPECT_TRUE(all_peers_interrupted(ctx_));
    ko_call_participant_t *self = create(kSelf);
    ko_call_participant_t *peer = create(kPeer, kParticipantStateConnected, nullptr, PJ_FALSE,
                                         "web");
    ASSERT_TRUE(self && peer);
    EXPECT_TRUE(is_connected_one_to_one_call(ctx_));
    EXPECT_TRUE(group_has_web_client(ctx_));
    EXPECT_FALSE(all_peers_interrupted(ctx_));
    EXPECT_FALSE(any_participant_interrupted(ctx_));
    // An interrupted self counts for "any participant" but not for "all peers".
    self->info.is_interrupted = 1;
    EXPECT_TRUE(any_participant_interrupted(ctx_));
    EXPECT_FALSE(all_peers_interrupted(ctx_));
    peer->info.is_interrupted = 1;
    EXPECT_TRUE(all_peers_interrupted(ctx_));
    // A terminated peer keeps its record and device text, yet it no longer counts as a web client
    // or as the other end of a connected call.
    peer->info.state = kParticipantStateTerminated;
    EXPECT_FALSE(group_has_web_client(ctx_));
    EXPECT_FALSE(is_connected_one_to_one_call(ctx_));
}

TEST_F(KoGroupCallTest, AccessorsOfANullRecord)
{
    EXPECT_EQ(ko_call_participant_get_video_stream_id(nullptr), -1);
    EXPECT_EQ(get_participant_created_video_stream_index(nullptr), -1);
    EXPECT_EQ(ko_call_participant_get_video_slot(nullptr, 0), nullptr);
    EXPECT_FALSE(participant_slot_in_use(nullptr));
    EXPECT_FALSE(ko_call_participant_is_set(nullptr));
    // Returns nothing to compare: reaching the next statement is the check.
    ko_call_participant_set_last_rx_time(nullptr, 5);
    // Destroying no participant is a success, so cleanup code may pass null. A null group is an
    // error.
    EXPECT_EQ(ko_call_group_destroy_participant(group_, nullptr, nullptr, nullptr, nullptr,
                                                PJ_FALSE, PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(ko_call_group_destroy_participant(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                PJ_FALSE, PJ_FALSE),
              PJ_EBUG);

    ko_call_participant_t *p = create(kPeer);
    ASSERT_NE(p, nullptr);
    // Video slots are 0 and 1, so 2 is the first index outside.
    EXPECT_EQ(ko_call_participant_get_video_slot(p, 2), nullptr);
    EXPECT_EQ(get_participant_created_video_stream_index(p), -1);
    // A stream counts when its slot is both created and enabled; either flag alone gives -1.
    p->video[1].created = 1;
    EXPECT_EQ(get_participant_created_video_stream_index(p), -1);   /* slot 1 disabled */
    p->video[1].enabled = 1;
    EXPECT_EQ(get_participant_created_video_stream_index(p), 1);
    EXPECT_EQ(get_self_capture_port(p, 0), nullptr);
}

} // namespace

namespace {

/* One rule of the invite check each: the base call is an active
 * one-to-one audio call with group calls on; a case changes what its rule
 * reads. */
struct AddCheckCase
{
    const char *name;
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    void (*change)(ko_call_ctx_t *ctx, ko_call_participant_t *self, ko_call_participant_t *peer);
    pj_status_t expect;
};

// The refusal codes are written as numbers, so a change of a constant shows up as a failure. An
// ending call and one that is not active share a code. Two rules are relaxed for group calls: the
// peer on hold and the peer without VP8.
const AddCheckCase kAddCheckCases[] = {
    {"base call", [](ko_call_ctx_t *, ko_call_participant_t *, ko_call_participant_t *) {},
     PJ_SUCCESS},
    {"not active", [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->call_state = 5;
     }, 670015},
    {"ending", [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->call_ending = 1;
     }, 670015},
    {"group calls off", [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->voip_params.enable_group_call = 0;
     }, 670025},
    {"self asks for video", [](ko_call_ctx_t *, ko_call_participant_t *s, ko_call_participant_t *) {
         s->info.video_state = 3;
     }, 670026},
    {"peer on hold", [](ko_call_ctx_t *, ko_call_participant_t *, ko_call_participant_t *p) {
         p->info.is_interrupted = 1;
     }, 670031},
    {"peer on hold in a group call",
     [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *p) {
         c->is_group_call = 1;
         p->info.is_interrupted = 1;
     }, PJ_SUCCESS},
    {"video without VP8 here", [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->video_enabled = 1;
         // The peer supports VP8 here and self does not; the next case swaps the two and expects
         // another code, so the caller can tell which side lacks it.
         c->self_support_vpx = 0;
         c->peer_support_vpx = 1;
     }, 670024},
    {"video without VP8 on the peer",
     [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->video_enabled = 1;
         c->self_support_vpx = 1;
         c->peer_support_vpx = 0;
     }, 670033},
    {"group video call, peer without VP8",
     [](ko_call_ctx_t *c, ko_call_participant_t *, ko_call_participant_t *) {
         c->is_group_call = 1;
         c->video_enabled = 1;
         c->self_support_vpx = 1;
         c->peer_support_vpx = 0;
     }, PJ_SUCCESS},
    {"first failing rule wins",
     [](ko_call_ctx_t *c, ko_call_participant_t *s, ko_call_participant_t *p) {
         // Three rules fail together, and the answer is the code for disabled group calls. That
         // rule is therefore tested before the video request and the hold.
         c->voip_params.enable_group_call = 0;
         s->info.video_state = 3;
         p->info.is_interrupted = 1;
     }, 670025},
};

} // namespace

TEST_F(KoGroupCallTest, AddParticipantCheckAnswersTheFirstFailingRule)
{
    ko_call_participant_t *self = create(kSelf);
    ko_call_participant_t *peer = create(kPeer, kParticipantStateConnected, nullptr, PJ_TRUE);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(peer, nullptr);
    for (const AddCheckCase &c : kAddCheckCases) {
        SCOPED_TRACE(c.name);
        // One context serves all cases, so each field that a case may change is set back first. A
        // new case that touches another field needs a reset here too.
        ctx_->call_state = KO_CALL_CTX_STATE_CALL_ACTIVE;
        ctx_->call_ending = 0;
        ctx_->is_group_call = 0;
        ctx_->video_enabled = 0;
        ctx_->self_support_vpx = 1;
        ctx_->peer_support_vpx = 1;
        ctx_->voip_params.enable_group_call = 1;
        self->info.video_state = 0;
        peer->info.is_interrupted = 0;
        c.change(ctx_, self, peer);
        EXPECT_EQ(call_add_participant_check(ctx_), c.expect);
    }
    EXPECT_EQ(call_add_participant_check(nullptr), PJ_EINVAL);
}

TEST_F(KoGroupCallTest, AddParticipantCheckRefusesAFifthInUse)
{
    ASSERT_NE(create(kSelf), nullptr);
    ASSERT_NE(create(kPeer, kParticipantStateConnected, nullptr, PJ_TRUE), nullptr);
    ctx_->call_state = KO_CALL_CTX_STATE_CALL_ACTIVE;
    ctx_->is_group_call = 1;
    ctx_->voip_params.enable_group_call = 1;
    // A participant counts from the time it is rung or invited, not from when it connects, and
    // self counts as well. Self, the peer and 102 make three, which is allowed; with 103 there are
    // four, and the next invite is refused.
    ASSERT_NE(create(user(102), kParticipantStateOutgoing), nullptr);
    EXPECT_EQ(call_add_participant_check(ctx_), PJ_SUCCESS) << "three in use";
    ASSERT_NE(create(user(103), kParticipantStateInvited), nullptr);
    EXPECT_EQ(call_add_participant_check(ctx_), 670023) << "four in use";
}

/* Self carries the local capability set: its switch flags say what the set
 * advertises, and destroying self frees the set for the next call's
 * set-up to make again. */
TEST_F(KoGroupCallTest, SelfCarriesTheLocalCapabilitySet)
{
    struct Case
    {
        bool make_set;
        pj_bool_t av_switch;
        pj_int32_t enabled, supported;
    };
    // Without a set both flags are 0. With one, the switch is reported as supported either way,
    // and as enabled only when the set was made with it on.
    const Case cases[] = {
        {false, PJ_FALSE, 0, 0},
        {true, PJ_FALSE, 0, 1},
        {true, PJ_TRUE, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.make_set ? (c.av_switch ? "switch on" : "switch off") : "no set");
        (void)pjmedia_voip_capabilities_destroy_self();
        if (c.make_set) {
            ASSERT_EQ(pjmedia_voip_capabilities_create_self(c.av_switch), PJ_SUCCESS);
        }
        ko_call_participant_t *self = create(kSelf);
        ASSERT_NE(self, nullptr);
        // Without a set both sides are null. Otherwise self holds the shared local set itself and
        // not a copy, so destroying self takes the set away for everyone.
        EXPECT_EQ(self->active_device.caps, pjmedia_voip_capabilities_get_self());
        EXPECT_EQ(self->info.is_audio_video_switch_enabled, c.enabled);
        EXPECT_EQ(self->info.is_audio_video_switch_supported, c.supported);
        ASSERT_EQ(ko_call_group_destroy_participant(group_, self, self, nullptr, nullptr, PJ_FALSE,
                                                    PJ_FALSE),
                  PJ_SUCCESS);
        EXPECT_EQ(pjmedia_voip_capabilities_get_self(), nullptr);
    }
}

/* Destroying a participant takes its receive context off the SRTP
 * transport, unless the participant is kept for reuse. */
TEST_F(KoGroupCallTest, DestroyRemovesTheReceiveContextUnlessKept)
{
    pjmedia_transport *srtp = nullptr;
    ASSERT_EQ(ko_transport_srtp_create(pool("srtp"), &srtp), PJ_SUCCESS);
    // Both rounds use the same transport and peer JID, so each must end with no context left, or
    // the next round would not count exactly one.
    for (pj_bool_t keep : {PJ_FALSE, PJ_TRUE}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        ko_call_participant_t *peer = create(kPeer);
        ASSERT_NE(peer, nullptr);
        pjmedia_srtp_crypto req;
        // The receive context is set up from the participant's own record, the same record that
        // destroying later uses to find what to remove.
        ASSERT_EQ(fill_participant_srtp_crypto(peer, &req), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_transport_srtp_add(srtp, &req), PJ_SUCCESS);
        unsigned count = 0;
        ASSERT_EQ(ko_transport_srtp_get_context_count(srtp, &count), PJ_SUCCESS);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(ko_call_group_destroy_participant(group_, peer, nullptr, srtp, nullptr, keep,
                                                    PJ_FALSE),
                  PJ_SUCCESS);
        ASSERT_EQ(ko_transport_srtp_get_context_count(srtp, &count), PJ_SUCCESS);
        // Keeping the participant leaves its context on the transport, so whoever keeps it has to
        // remove the context later, as done below.
        EXPECT_EQ(count, keep ? 1u : 0u);
        if (keep) {
            /* The kept record is not reused here: free its slot by hand. */
            ASSERT_EQ(ko_call_group_destroy_participant(group_, peer, nullptr, srtp, nullptr,
                                                        PJ_FALSE, PJ_FALSE),
                      PJ_SUCCESS);
            ASSERT_EQ(ko_transport_srtp_get_context_count(srtp, &count), PJ_SUCCESS);
            EXPECT_EQ(count, 0u);
        }
    }
    EXPECT_EQ(ko_transport_srtp_destroy(srtp), PJ_SUCCESS);
}

namespace {

/* The streams start for self and every connected peer: the master slot
 * feeds self's stream port, each peer's feeds the master slot; the
 * conference loops undo and make the links of each side; the teardown of
 * a participant takes its port off the bridge. */
TEST_F(KoGroupCallTest, StartStreamAndConferenceLinks)
{
    // No bridge exists yet, so there is nothing to disconnect. The 3 is both link bits together,
    // self and peers.
    EXPECT_EQ(disconnect_participant_ports_from_conf_port(ctx_, 3, 0), PJ_ENOTFOUND);
    ko_call_participant_t *self = create(kSelf, kParticipantStateConnected);
    ko_call_participant_t *a = create(user(102), kParticipantStateConnected);
    ko_call_participant_t *ringing = create(user(103), kParticipantStateOutgoing);
    ASSERT_TRUE(self && a && ringing);
    // The pool, the call state and the media chain are all in place before start_stream is called.
    ctx_->call_pool = call_pool_;
    ctx_->call_state = kCallStateCalling;
    ko_test::TestMediaChain chain;
    ASSERT_EQ(chain.open(ctx_), PJ_SUCCESS);
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    ASSERT_NE(ctx_->conf_bridge, nullptr);
    EXPECT_NE(self->audio.stream, nullptr);
    EXPECT_NE(a->audio.stream, nullptr);
    // The rung peer gets neither a stream nor a bridge port while it has not connected.
    EXPECT_EQ(ringing->audio.stream, nullptr);
    EXPECT_EQ(ringing->conf_slot, -1);
    pjmedia_conf *conf = ctx_->conf_bridge;
    // Read after the start, because a participant without a port has slot -1, which would turn
    // into a huge unsigned number.
    const unsigned s = (unsigned)self->conf_slot, p = (unsigned)a->conf_slot;
    // The arguments are source, then sink: slot 0 feeds self's port, and the peer's port feeds
    // slot 0.
    EXPECT_TRUE(ko_test::conf_linked(log_, 0, s));
    EXPECT_TRUE(ko_test::conf_linked(log_, p, 0));
    /* Starting again makes nothing twice. */
    pjmedia_stream *kept = self->audio.stream;
    // A second start keeps the same stream and leaves two links, so it can be called again when a
    // further peer connects.
    ASSERT_EQ(start_stream(ctx_), PJ_SUCCESS);
    EXPECT_EQ(self->audio.stream, kept);
    EXPECT_EQ(ko_test::conf_links(log_).size(), 2u);

    /* The master slot: bit 1 feeds self, bit 2 hears peers. */
    ASSERT_EQ(disconnect_participant_ports_from_conf_port(ctx_, 3, 0), PJ_SUCCESS);
    // Both links are gone but the ports remain, so each side can be linked again by its own bit
    // without a new stream.
    EXPECT_EQ(ko_test::conf_links(log_).size(), 0u);
    ASSERT_EQ(connect_participant_ports_to_conf_port(ctx_, KO_CALL_CONF_LINK_SELF, 0, 0),
              PJ_SUCCESS);
    EXPECT_TRUE(ko_test::conf_linked(log_, 0, s));
    EXPECT_FALSE(ko_test::conf_linked(log_, p, 0));
    ASSERT_EQ(connect_participant_ports_to_conf_port(ctx_, KO_CALL_CONF_LINK_PEERS, 0, 0),
              PJ_SUCCESS);
    EXPECT_TRUE(ko_test::conf_linked(log_, p, 0));

    // Given the bridge, the destroy also removes the peer's port and with it the link into slot 0.
    // The link from slot 0 to self is the one that stays.
    ASSERT_EQ(ko_call_group_destroy_participant(group_, a, self, nullptr, conf, PJ_FALSE,
                                                PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(ko_test::conf_links(log_).size(), 1u);
    // The order matters: the chain is closed first, then self's port comes off the bridge, and the
    // bridge is destroyed last, when nothing uses it any more.
    chain.close(ctx_);
    ASSERT_EQ(remove_participant_conf_ports(ctx_, KO_CALL_CONF_LINK_SELF), PJ_SUCCESS);
    EXPECT_EQ(self->conf_slot, -1);
    EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);
    // The context must not keep a pointer to the destroyed bridge or to the pool when the
    // fixture's teardown goes over it.
    ctx_->conf_bridge = nullptr;
    ctx_->call_state = kCallStateNone;
    ctx_->call_pool = nullptr;
}

} // namespace
