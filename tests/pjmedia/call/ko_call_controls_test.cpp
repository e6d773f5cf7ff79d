/* The in-call controls on a call set up by the signaling fixtures: mute,
 * the network medium and MTU with the lock order of the transport hand-over,
 * the identity change, the peer interruption with its bridge links, the
 * render window and the video wrappers over the least call media. */
#include "ko_test_media_chain.h"
#include "ko_test_sound_port.h"
#include "../signaling/ko_call_flow_fixture.h"
#include "ko_test_transport.h"
#include "ko_test_endpt.h"
#include "../signaling/ko_call_incall_handle_fixture.h"

#include "ko_call_bitrate.h"

#include <pjmedia/call/ko_call_controls.h>
#include <pjmedia/call/ko_call_media.h>
#include <pjmedia/callmedia/ko_call_media_graph.h>
#include <pjmedia/callmedia/ko_call_sound_setup.h>
#include <pjmedia/callmedia/ko_tone_playback_manager.h>
#include <pjmedia/stream/stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <functional>

namespace {

using incall_test::IncallTest;

// The user outside the fixture's call. Tests that skip make_group_of_three() use it as a valid jid
// of a stranger, so the lookup fails and not the parsing.
#define PEER2 "300" KO_END_TEST_USER_SERVER

/* The fixture's call, CallActive, with the stream mutex given back: the
 * controls take api first, which a thread holding stream may not. */
class ControlsTest : public IncallTest
{
protected:
    void SetUp() override
    {
        IncallTest::SetUp();
        ko_call_register_event_callback(&record_with_interruptions, this);
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    }

    // Keeps a copy of each interruption event that carries data, then hands the event on to the
    // fixture's recorder whatever its kind, so events_ and last_data() go on working after this
    // callback is registered.
    static int record_with_interruptions(int event, void *ud, void *data)
    {
        auto *self = static_cast<ControlsTest *>(ud);
        if (event == KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED && data)
            self->interruptions_.push_back(*static_cast<ko_call_peer_state_event_t *>(data));
        return record_data_event(event, ud, data);
    }
    void TearDown() override
    {
        /* The streams and the chain they are attached to go before the
         * relay transport under it. */
        (void)ko_mutex_lock(ko_call_stream_mutex());
        // Closing the chain and its streams needs the stream mutex, which SetUp gave back. It is
        // released again before the transport is destroyed, so the transport takes its own locks
        // with no call mutex held by this thread.
        chain_.close(ctx_);
        (void)ko_mutex_unlock(ko_call_stream_mutex());
        if (ctx_ && ctx_->transport_p2p) {
            EXPECT_EQ(ko_transport_p2p_destroy(ctx_->transport_p2p), PJ_SUCCESS);
            // Cleared so that the base teardown does not meet a pointer to a destroyed transport.
            ctx_->transport_p2p = nullptr;
        }
        (void)ko_mutex_lock(ko_call_stream_mutex());
        // The base runs with the stream mutex held, the state in which its own SetUp left this
        // thread.
        IncallTest::TearDown();
    }
    // Opened by start_streams() only for a test that has no transport yet, but closed in each
    // TearDown, so close() has to cope with a chain that was never opened.
    ko_test::TestMediaChain chain_;

    // Gives the call a relay transport that TearDown destroys. Call it before start_streams(),
    // which otherwise finds no transport and opens chain_ in its place.
    void with_transport()
    {
        ASSERT_EQ(ko_test::make_p2p_transport(&ctx_->transport_p2p), PJ_SUCCESS);
    }

    /* The audio streams of self and every connected peer on a bridge. */
    void start_streams()
    {
        // A transport made by the test is kept. Opening the chain as well would give the call a
        // second one.
        if (!ctx_->transport_p2p && !ctx_->active_transport)
            ASSERT_EQ(chain_.open(ctx_), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        // EXPECT and not ASSERT: a fatal failure returns from this helper at once and would leave
        // the stream mutex locked for the rest of the test.
        EXPECT_EQ(start_stream(ctx_), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_NE(ctx_->conf_bridge, nullptr);
    }

    /* Whether p's stream port feeds the master slot, which self hears. */
    bool feeds_self(const ko_call_participant_t *p)
    {
        // A negative slot means the port is not on the bridge, and it must be sorted out before
        // the cast turns it into a huge unsigned number. The link itself is looked up in the
        // captured log, so do not clear log_ between start_streams() and this check.
        return p->conf_slot >= 0 && ko_test::conf_linked(log_, (unsigned)p->conf_slot, 0);
    }

    /* self, 200 and 300 connected in a server-made group call. */
    void make_group_of_three()
    {
        ctx_->is_group_call = 1;
        // Three connected participants: self, 200 and 300. The handler runs under the stream
        // mutex, and its result is checked with EXPECT so that the unlock below is still reached.
        auto m = group_info(1, connected(3));
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        EXPECT_EQ(handle_group_info(ctx_, m.get()), PJ_SUCCESS);
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_NE(peer(), nullptr);
        ASSERT_NE(find_active_participant_by_jid(ctx_, user_jid(PEER2)), nullptr);
        // Drops what the change to a group posted and sent, so a test that counts afterwards sees
        // only what its own control caused. interruptions_ and log_ are not cleared.
        events_.clear();
        data_.clear();
        trees_.clear();
    }

    // Counts the sent trees whose text contains the needle. A tree counts once however often the
    // needle occurs in it, so one tree with "mute" in two places still gives 1.
    size_t trees_with(const std::string &needle) const
    {
        size_t n = 0;
        for (const std::string &t : trees_)
            n += t.find(needle) != std::string::npos;
        return n;
    }

    // Copies of the interruption events in the order they were posted, so index 0 is the first
    // peer reported.
    std::vector<ko_call_peer_state_event_t> interruptions_;

    /* All the call mutexes are free again. */
    static void expect_unlocked()
    {
        // Called after refused controls as well as successful ones: an early return that forgets
        // an unlock leaves a count above 0 here.
        EXPECT_EQ(ko_call_api_mutex()->lock_count, 0);
        EXPECT_EQ(ko_call_stream_mutex()->lock_count, 0);
        EXPECT_EQ(ko_call_conf_mutex()->lock_count, 0);
        EXPECT_EQ(ko_call_call_info_mutex()->lock_count, 0);
    }
};

/* ----------------------------------------------------------------- mute */

TEST_F(ControlsTest, MuteSendsMuteAndPostsTheSelfState)
{
    start_streams();
    ko_call_participant_t *self = get_self_participant(ctx_);
    pjmedia_stream *stream = get_self_audio_stream(ctx_);
    ASSERT_NE(stream, nullptr);

    // Mute first, then unmute on the same call. The records are emptied in each round, so the
    // single tree and the event found belong to that round and not to the one before.
    for (int state : {1, 0}) {
        SCOPED_TRACE(state);
        trees_.clear();
        data_.clear();
        ASSERT_EQ(ko_call_mute(state), PJ_SUCCESS);
        expect_unlocked();
        EXPECT_EQ(self->info.is_muted, state);
        // The state is kept in two places, the participant's info and the stream, and both have to
        // follow the control.
        EXPECT_EQ(pjmedia_stream_is_muted(stream), state ? PJ_TRUE : PJ_FALSE);
        EXPECT_EQ(trees_with("mute"), 1u);
        ko_call_peer_state_event_t ev;
        ASSERT_TRUE(last_data(KO_CALL_EVENT_MUTE_STATE_CHANGED, &ev));
        // Despite the field names the event is about self: the text is self's device jid, while
        // peer_jid is the jid of the participant.
        EXPECT_STREQ(ev.peer_jid_text, self->info.device_raw_jid);
        EXPECT_EQ(ev.peer_jid, self->info.jid);
        EXPECT_EQ(ev.state, state);
    }
}

TEST_F(ControlsTest, MuteWithoutARunningCallSendsNothing)
{
    const struct
    {
        const char *name;
        std::function<void(ko_call_ctx_t *)> make;
    } rows[] = {
        {"teardown", [](ko_call_ctx_t *c) { c->call_ending = 1; }},
        {"no call", [](ko_call_ctx_t *c) { c->call_state = kCallStateNone; }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row spoils one field, and both are put back at the end of the loop. Otherwise the
        // second row would still be refused because of the first row's call_ending.
        const pj_int32_t state = ctx_->call_state;
        r.make(ctx_);
        log_.clear();
        EXPECT_EQ(ko_call_mute(PJ_TRUE), 670007);
        expect_unlocked();
        EXPECT_TRUE(trees_.empty());
        EXPECT_EQ(count_events(KO_CALL_EVENT_MUTE_STATE_CHANGED), 0u);
        // The refusal has to come before the flag is written, or self would count as muted with no
        // peer told.
        EXPECT_EQ(get_self_participant(ctx_)->info.is_muted, 0);
        EXPECT_TRUE(log_.contains("ko_call_mute should only be called after voip call is started"));
        ctx_->call_ending = 0;
        ctx_->call_state = state;
    }
}

/* -------------------------------------------------------- network medium */

TEST_F(ControlsTest, MtuOutsideOneTo1479BecomesTheDefault)
{
    with_transport();
    const struct
    {
        // The edge is tested from both sides: 1479 is the largest value kept, and 1 the smallest.
        // 1480 is itself the default, so that row reads the same either way, and 9000 shows that
        // larger values are replaced, not cut by some amount.
        int given, used;
    } rows[] = {{0, 1480}, {-1, 1480}, {-1500, 1480}, {1480, 1480}, {9000, 1480},
                {1200, 1200}, {1479, 1479}, {1, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.given);
        ASSERT_EQ(ko_call_set_network_medium(KO_CALL_NETWORK_WIFI, r.given), PJ_SUCCESS);
        EXPECT_EQ(ctx_->network_medium, KO_CALL_NETWORK_WIFI);
        EXPECT_EQ(ctx_->network_mtu, r.used);
        int medium = 0;
        unsigned mtu = 0;
        // Read back from the transport too, since the corrected value has to arrive there and not
        // the one given: -1500 must show up as 1480 in both places.
        ASSERT_EQ(ko_transport_p2p_get_network_medium(ctx_->transport_p2p, &medium, &mtu),
                  PJ_SUCCESS);
        EXPECT_EQ(medium, KO_CALL_NETWORK_WIFI);
        EXPECT_EQ(mtu, (unsigned)r.used);
    }
    expect_unlocked();
}

/* The transport's API mutex ranks below call-info: told under call-info
 * it would be refused; the control tells it after releasing call-info. */
TEST_F(ControlsTest, TheTransportIsToldOutsideTheCallInfoMutex)
{
    with_transport();
    // The wrong order on purpose, to show that the lock check does report it. Without this step
    // the clean result further down would prove little.
    ko_call_lock_call_info_mutex();
    (void)ko_transport_p2p_set_network_medium(ctx_->transport_p2p, KO_CALL_NETWORK_CELLULAR,
                                              1000);
    ko_call_unlock_call_info_mutex();
    // Taking the anomaly also removes it, so the 0 expected after the control speaks for the
    // control alone.
    EXPECT_EQ(take_anomaly(), KO_OS_ERR_LOCK_ORDER);

    ASSERT_EQ(ko_call_set_network_medium(KO_CALL_NETWORK_CELLULAR, 1000), PJ_SUCCESS);
    EXPECT_EQ(take_anomaly(), 0);
    int medium = 0;
    unsigned mtu = 0;
    ASSERT_EQ(ko_transport_p2p_get_network_medium(ctx_->transport_p2p, &medium, &mtu),
              PJ_SUCCESS);
    EXPECT_EQ(medium, KO_CALL_NETWORK_CELLULAR);
    EXPECT_EQ(mtu, 1000u);
}

TEST_F(ControlsTest, WithoutARunningCallTheMediumIsNoneAndTheProcessKeepsTheValues)
{
    const struct
    {
        const char *name;
        pj_int32_t state;
        pj_uint32_t ending;
    } rows[] = {{"none", kCallStateNone, 0},
                {"elsewhere", kCallStateCallActiveElseWhere, 0},
                {"ending", kCallStateCallActive, 1}};
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    // Raised before each update, giving 1001, 1002 and 1003. With the same medium and MTU as in
    // the last row the update would count as no change, and the record would prove nothing.
    int mtu = 1000;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ctx_->call_state = r.state;
        ctx_->call_ending = r.ending;
        // Preset to a real medium so that the NONE found afterwards must have been written by the
        // refused call.
        ctx_->network_medium = KO_CALL_NETWORK_WIFI;
        // The two entry points differ without a running call: this one returns an error and resets
        // the medium to NONE, while the update below succeeds and stores the values in the last
        // call record, leaving the call's medium at NONE.
        EXPECT_EQ(ko_call_set_network_medium(KO_CALL_NETWORK_WIFI, 1200), 670007);
        EXPECT_EQ(ctx_->network_medium, KO_CALL_NETWORK_NONE);

        ++mtu;
        EXPECT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_CELLULAR, mtu), PJ_SUCCESS);
        EXPECT_EQ(ctx_->network_medium, KO_CALL_NETWORK_NONE);
        EXPECT_EQ(rec->self_network_medium, KO_CALL_NETWORK_CELLULAR);
        EXPECT_EQ(rec->self_network_mtu, mtu);
        expect_unlocked();
    }
    // Back to the running call the fixture made, so that teardown ends the same kind of call SetUp
    // started.
    ctx_->call_state = kCallStateCallActive;
    ctx_->call_ending = 0;
}

TEST_F(ControlsTest, TheValuesInForceChangeNothing)
{
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    // Taken as a starting value because the record belongs to the process and not to this call.
    // The call's own update counter can be compared with plain numbers.
    const pj_int32_t changes = rec->self_network_change_count;
    ASSERT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_WIFI, 1300), PJ_SUCCESS);
    EXPECT_EQ(ctx_->network_medium, KO_CALL_NETWORK_WIFI);
    EXPECT_EQ(ctx_->network_mtu, 1300);
    EXPECT_EQ(ctx_->network_medium_updates, 1);
    EXPECT_EQ(rec->self_network_change_count, changes + 1);

    // Emptied after the first update, which may log. The check below then covers only the repeated
    // one.
    log_.clear();
    ctx_->network_mtu = 777;    /* would be overwritten by a second apply */
    ASSERT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_WIFI, 1300), PJ_SUCCESS);
    EXPECT_EQ(ctx_->network_mtu, 777);
    EXPECT_EQ(ctx_->network_medium_updates, 1);
    EXPECT_EQ(rec->self_network_change_count, changes + 1);
    EXPECT_FALSE(log_.contains("ko_call_update_network_medium"));

    /* A changed MTU alone is a change. */
    ASSERT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_WIFI, 1301), PJ_SUCCESS);
    // The marker 777 is gone, so this update was applied in full: 1300 to 1301 is enough with the
    // medium unchanged.
    EXPECT_EQ(ctx_->network_mtu, 1301);
    EXPECT_EQ(ctx_->network_medium_updates, 2);
    expect_unlocked();
}

TEST_F(ControlsTest, AMediumOutsideTheThreeIsRefused)
{
    ko_last_call_record_t *rec = ko_call_get_last_call_record();
    for (int medium : {0, 4, -1}) {
        SCOPED_TRACE(medium);
        log_.clear();
        EXPECT_EQ(ko_call_update_network_medium(medium, 1200), PJ_EINVAL);
        // Nothing may be stored before the medium is checked, since the record's values are what
        // the next call starts with.
        EXPECT_EQ(rec->self_network_medium, KO_CALL_NETWORK_NONE);
        EXPECT_EQ(ctx_->network_medium_updates, 0);
        EXPECT_TRUE(log_.contains("invalid network medium"));
    }
}

/* ---------------------------------------------------- identity change */

TEST_F(ControlsTest, IdentityChangeFollowsTheCallState)
{
    ko_call_jid *dev = device("200.1:1" KO_END_TEST_USER_SERVER);
    EXPECT_EQ(ko_call_notify_device_identity_changed(nullptr), PJ_EINVAL);

    ctx_->call_state = kCallStateCallActiveElseWhere;
    // The three states give three answers: a call active elsewhere is ignored, an ending one is
    // refused with 670007, and a running one is handled.
    EXPECT_EQ(ko_call_notify_device_identity_changed(dev), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Ignore device identity change in non-md protocol"));
    // This has to be checked before the successful notification below, which logs that very line.
    // log_ is not cleared in between.
    EXPECT_FALSE(log_.contains("detect peer identity changed"));

    ctx_->call_state = kCallStateCallActive;
    ctx_->call_ending = 1;
    EXPECT_EQ(ko_call_notify_device_identity_changed(dev), 670007);
    ctx_->call_ending = 0;

    EXPECT_EQ(ko_call_notify_device_identity_changed(dev), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("detect peer identity changed in 1:1 call"));
    expect_unlocked();
}

/* ---------------------------------------------------- peer interruption */

TEST_F(ControlsTest, InterruptionOfAStrangerOrWithoutACallIsRefused)
{
    start_streams();
    /* What the refusals post, not the sound port's events. */
    events_.clear();
    // 300 is not in this call, and a stranger gets the same status as a missing call. A null jid
    // is told apart as PJ_EINVAL.
    EXPECT_EQ(ko_call_peer_call_interrupted(PEER2, PJ_TRUE, 0), 670007);
    EXPECT_EQ(ko_call_peer_call_interrupted(nullptr, PJ_TRUE, 0), PJ_EINVAL);

    /* An ending call is refused before its pool gives anything. */
    ctx_->call_ending = 1;
    // A pool gives its memory back only as a whole, so anything allocated before the refusal would
    // show as a larger used size.
    const pj_size_t used = pj_pool_get_used_size(ctx_->call_pool);
    EXPECT_EQ(ko_call_peer_call_interrupted(KO_END_TEST_PEER, PJ_TRUE, 0), 670007);
    EXPECT_EQ(pj_pool_get_used_size(ctx_->call_pool), used);
    ctx_->call_ending = 0;

    EXPECT_EQ(peer()->info.is_interrupted, 0);
    EXPECT_TRUE(feeds_self(peer()));
    EXPECT_TRUE(events_.empty());
    expect_unlocked();
}

TEST_F(ControlsTest, TheOnlyPeerInterruptedCutsItsAudioToSelfUntilItIsBack)
{
    with_transport();
    // The transport has to know the peer, or there would be no stream of it to pause and resume
    // below.
    ASSERT_TRUE(ko_test::tp_add_peer(ctx_->transport_p2p, KO_END_TEST_PEER));
    start_streams();
    ko_call_participant_t *p = peer();
    ASSERT_TRUE(feeds_self(p));

    ASSERT_EQ(ko_call_peer_call_interrupted(KO_END_TEST_PEER, PJ_TRUE, 0), PJ_SUCCESS);
    expect_unlocked();
    EXPECT_EQ(p->info.is_interrupted, 1);
    // An interruption acts in three places, the peer's flag, its bridge link to self and its
    // stream in the transport, and the return of the peer has to undo each of them.
    EXPECT_FALSE(feeds_self(p));
    EXPECT_TRUE(ko_transport_p2p_stream_paused(ctx_->transport_p2p, KO_END_TEST_PEER));
    ASSERT_EQ(interruptions_.size(), 1u);
    EXPECT_STREQ(interruptions_[0].peer_jid_text, p->info.device_raw_jid);
    EXPECT_EQ(interruptions_[0].state, 1);

    ASSERT_EQ(ko_call_peer_call_interrupted(KO_END_TEST_PEER, PJ_FALSE, 0), PJ_SUCCESS);
    EXPECT_EQ(p->info.is_interrupted, 0);
    EXPECT_TRUE(feeds_self(p));
    EXPECT_FALSE(ko_transport_p2p_stream_paused(ctx_->transport_p2p, KO_END_TEST_PEER));
    ASSERT_EQ(interruptions_.size(), 2u);
    EXPECT_EQ(interruptions_[1].state, 0);
    /* A peer coming back plays no tone. */
    EXPECT_EQ(tone_playback_manager_playing_tone(ctx_->tone_manager), 0u);
}

TEST_F(ControlsTest, InAGroupTheLinksGoOnlyWhenEveryPeerIsInterrupted)
{
    // The group comes before the streams, so that 300 is already connected when start_streams()
    // gives each peer a stream and a slot.
    make_group_of_three();
    start_streams();
    ko_call_participant_t *a = peer();
    ko_call_participant_t *b = find_active_participant_by_jid(ctx_, user_jid(PEER2));
    ASSERT_TRUE(feeds_self(a) && feeds_self(b));

    /* One of two: the others still talk, and self hears a short tone. */
    ASSERT_EQ(ko_call_peer_call_interrupted(KO_END_TEST_PEER, PJ_TRUE, 1), PJ_SUCCESS);
    EXPECT_TRUE(feeds_self(a) && feeds_self(b));
    EXPECT_EQ(tone_playback_manager_playing_tone(ctx_->tone_manager),
              (unsigned)KO_TONE_GROUP_CALL_EVENT_SHORT);
    // The segment flag was given here too, but it takes effect only once no peer is left talking.
    // With 1 of 2 interrupted the stamp stays 0, with 2 of 2 it is set.
    EXPECT_EQ(ctx_->segment_start_stamp, 0u);

    /* Both: self's audio links go and, with the segment flag, a segment
     * begins. */
    ASSERT_EQ(ko_call_peer_call_interrupted(PEER2, PJ_TRUE, 1), PJ_SUCCESS);
    EXPECT_FALSE(feeds_self(a));
    EXPECT_FALSE(feeds_self(b));
    EXPECT_NE(ctx_->segment_start_stamp, 0u);

    ASSERT_EQ(interruptions_.size(), 2u);
    EXPECT_STREQ(interruptions_[0].peer_jid_text, a->info.device_raw_jid);
    EXPECT_EQ(interruptions_[0].peer_jid, a->info.jid);
    EXPECT_STREQ(interruptions_[1].peer_jid_text, b->info.device_raw_jid);
    EXPECT_EQ(interruptions_[1].state, 1);
    expect_unlocked();
}

TEST_F(ControlsTest, InterruptionWithoutABridgeFailsWithoutAnEvent)
{
    // start_streams() was not called, so there is no bridge to take links from.
    EXPECT_EQ(ctx_->conf_bridge, nullptr);
    // The peer's flag is written before the bridge is needed and is not rolled back. A caller must
    // not read this error as "nothing changed".
    EXPECT_EQ(ko_call_peer_call_interrupted(KO_END_TEST_PEER, PJ_TRUE, 0), PJ_ENOTFOUND);
    /* The peer's state is its own, whatever the bridge. */
    EXPECT_EQ(peer()->info.is_interrupted, 1);
    EXPECT_EQ(count_events(KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED), 0u);
    expect_unlocked();
}

/* ------------------------------------------------------- render window */

TEST_F(ControlsTest, RenderWindowGoesToTheParticipantsSlot)
{
    // Just an address to recognise again: with no render port nothing draws into it.
    int window = 0;
    log_.clear();
    // A well-formed jid of someone outside the call gives PJ_ENOTFOUND, whereas a jid that cannot
    // be made at all, such as null, gives PJ_EINVAL.
    EXPECT_EQ(ko_call_video_set_render_hwnd(PEER2, &window), PJ_ENOTFOUND);
    EXPECT_TRUE(log_.contains("participant can not be null in ko_call_video_set_render_hwnd"));
    EXPECT_EQ(ko_call_video_set_render_hwnd("", &window), PJ_EINVAL);
    EXPECT_EQ(ko_call_video_set_render_hwnd(nullptr, &window), PJ_EINVAL);
    EXPECT_TRUE(log_.contains("Failed to create user jid from raw jid"));

    /* Without a render port the window is kept for later. */
    ASSERT_EQ(ko_call_video_set_render_hwnd(KO_END_TEST_PEER, &window), PJ_SUCCESS);
    EXPECT_EQ(peer()->video[0].render_window, &window);

    ctx_->call_ending = 1;
    // Null differs from the window already kept, so a control that stored it before looking at the
    // call state would be caught by the check below.
    EXPECT_EQ(ko_call_video_set_render_hwnd(KO_END_TEST_PEER, nullptr), 670007);
    ctx_->call_ending = 0;
    EXPECT_EQ(peer()->video[0].render_window, &window);
    expect_unlocked();
}

/* --------------------------------------------------------- video wrappers */

TEST_F(ControlsTest, VideoWrappersPassTheCallMediaStatusOn)
{
    const struct
    {
        const char *name;
        std::function<pj_status_t()> call;
        // The line logged by the call media, which shows that the wrapper reached it and did not
        // produce the status itself. exit_line is the wrapper's own closing line, or null where
        // none is checked.
        const char *media_line;
        const char *exit_line;
    } rows[] = {
        {"camera on", [] { return ko_call_video_turn_camera_on(); }, "call_video_turn_camera_on",
         "ko_call_video_turn_camera_on Exit"},
        {"camera off", [] { return ko_call_video_turn_camera_off(); },
         "call_video_turn_camera_off", "ko_call_video_turn_camera_off Exit"},
        {"pause", [] { return ko_call_video_stream_pause(KO_CALL_VIDEO_DIR_CAPTURE, 1); },
         "pause_video_stream", "ko_call_video_stream_pause EXIT with status 70012"},
        {"resume", [] { return ko_call_video_stream_resume(KO_CALL_VIDEO_DIR_RENDER, 1); },
         "resume_video_capture_and_render", "ko_call_video_stream_resume EXIT with status 70012"},
        {"request", [] { return ko_call_video_request_upgrade(); }, "call_video_request_upgrade",
         "ko_call_video_request_upgrade Exit"},
        {"reject", [] { return ko_call_video_reject_upgrade(3); }, "call_video_reject_upgrade",
         "ko_call_video_reject_upgrade Exit"},
        {"cancel", [] { return ko_call_video_cancel_upgrade(3); }, "call_video_cancel_upgrade",
         "ko_call_video_cancel_upgrade Exit"},
        {"accept", [] { return ko_call_video_upgrade_asymmetric(0, PJ_FALSE); },
         "call_video_accept_upgrade failed with status 70012.",
         "ko_call_video_upgrade_asymmetric Exit"},
        {"preview", [] { return ko_call_setup_video_preview(nullptr); },
         "call_setup_video_preview", nullptr},
        {"preview for a call", [] { return ko_call_setup_video_preview_for_call(nullptr, "X"); },
         "call_setup_video_preview", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_.clear();
        // PJ_ENOTSUP is 70012, the number in the exit lines of pause and resume, so the status
        // returned and the status logged are the same one.
        EXPECT_EQ(r.call(), PJ_ENOTSUP);
        EXPECT_TRUE(log_.contains(r.media_line));
        if (r.exit_line) {
            // Exactly one: a wrapper with several ways out must not log its exit twice.
            EXPECT_EQ(log_.count(r.exit_line), 1u);
        }
        expect_unlocked();
    }
    /* A refused accept leaves the camera alone. */
    log_.clear();
    EXPECT_EQ(ko_call_video_upgrade_asymmetric(0, PJ_FALSE), PJ_ENOTSUP);
    EXPECT_FALSE(log_.contains("call_video_turn_camera_off"));
}

/* ------------------------------------------------- before initialisation */

class ControlsBeforeInitTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The base fixture is kept for its pool and log, and only the call engine is shut down,
        // which leaves the state before initialisation.
        ko_call_voip_shutdown_for_test();
    }
};

TEST_F(ControlsBeforeInitTest, MediumAndIdentityNeedTheEngine)
{
    // 670010 stands apart from 670007: here the engine itself is not up, while the other means
    // that there is no running call. Without an engine the medium is not kept for later either.
    EXPECT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_WIFI, 1200), 670010);
    pj_pool_t *p = pool();
    ko_call_jid *dev = nullptr;
    // Parsing a jid needs only a pool, so the refusal below comes from the engine's state and not
    // from a bad device.
    ASSERT_EQ(ko_call_jid_parse_device(p, &dev, "200.1:1" KO_END_TEST_USER_SERVER), PJ_SUCCESS);
    EXPECT_EQ(ko_call_notify_device_identity_changed(dev), 670010);
}

/* ------------------------------------------------------------ call start */

class ControlsFlowTest : public flow::CallFlowTest
{
};

/* A medium given between calls is the next call's. */
TEST_F(ControlsFlowTest, ANewCallTakesTheProcessWideMediumAndMtu)
{
    become(flow::kCaller);
    ASSERT_EQ(ko_call_update_network_medium(KO_CALL_NETWORK_WIFI, 1400), PJ_SUCCESS);
    ko_call_ctx_t *ctx = ko_call_get_ctx();
    // With no call there is nothing to apply the medium to. It waits in the process-wide record
    // until a call starts.
    EXPECT_EQ(ctx->network_medium, KO_CALL_NETWORK_NONE);

    ASSERT_EQ(ko_call_start_single(peer(flow::kCallee), "5A7E0000000000000000000000000C01",
                                   PJ_FALSE),
              PJ_SUCCESS);
    EXPECT_EQ(ctx->network_medium, KO_CALL_NETWORK_WIFI);
    EXPECT_EQ(ctx->network_mtu, 1400);
    // Follows from the medium taken over, so the values must be in the context before the start
    // records it.
    EXPECT_EQ(ctx->on_wifi_at_start, 1);
    ASSERT_NE(ctx->transport_p2p, nullptr);
    int medium = 0;
    unsigned mtu = 0;
    // The transport is made during the start and gets the values there, as the test sets no medium
    // afterwards. 1400 is below the default of 1480, so reading it back shows that the stored
    // value was handed on.
    ASSERT_EQ(ko_transport_p2p_get_network_medium(ctx->transport_p2p, &medium, &mtu),
              PJ_SUCCESS);
    EXPECT_EQ(medium, KO_CALL_NETWORK_WIFI);
    EXPECT_EQ(mtu, 1400u);
}

} // namespace
