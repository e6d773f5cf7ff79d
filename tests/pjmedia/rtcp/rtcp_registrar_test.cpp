/*
 * Exercises the registrar that hands out RTCP sessions by group: one audio group and two video
 * groups, each with a fixed number of slots, one lock and one shared send state. The fixture
 * starts the registrar before each test and stops it afterwards, and the tests judge it by
 * returned pointers, active counts, session fields and log lines. Log lines matter because
 * unregistering a participant who is not there still returns success. The remaining tests cover
 * the mean absolute level of audio blocks and the frame lengths with which the Opus codec
 * registers.
 */
#include "ko_test.h"
#include "rtcp_test_clock.h"
#include "../codec_opus_fixture.h"

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/rtcp/rtcp_registrar.h>

#include <pj/errno.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a setting whose frame length fits its clock: 960 samples at 48000 are 20 ms, 3000 ticks
// at 90000 are a thirtieth of a second. The copy stops one short of the CNAME's size, so the last
// byte stays as the defaults call left it.
pjmedia_rtcp_session_setting make_setting(const char *jid, pj_uint32_t ssrc,
                                          pj_bool_t video = PJ_FALSE)
{
    pjmedia_rtcp_session_setting s;
    pjmedia_rtcp_session_setting_default(&s);
    strncpy(s.cname, jid, sizeof(s.cname) - 1);
    s.ssrc = ssrc;
    s.is_video = video;
    s.clock_rate = video ? 90000 : 48000;
    s.samples_per_frame = video ? 3000 : 960;
    s.opt.cur_rx_bitrate_calc_win_sz = 1000;
    return s;
}

unsigned active(pj_bool_t audio, unsigned video_slot)
{
    // No group can hold 99 sessions, so a call that succeeds without writing the count is noticed.
    unsigned n = 99;
    EXPECT_EQ(pjmedia_rtcp_registrar_get_active_count(audio, video_slot, &n), PJ_SUCCESS);
    return n;
}

class RtcpRegistrarTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_rtcp_registrar_init(pool("registrar")), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // The registrar was given a pool from the base fixture, so it is shut down before the base
        // is torn down.
        EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
        EngineTest::TearDown();
    }

    // Registers a session that must be accepted and derives the setting's video flag from the
    // group asked for, so the two agree. A refusal is recorded as a failure but does not stop the
    // test; the caller then gets whatever the registrar left in the pointer, which starts as null.
    pjmedia_rtcp_session *reg(const char *jid, pj_uint32_t ssrc, pj_bool_t audio,
                              unsigned video_slot = 0)
    {
        pjmedia_rtcp_session_setting s = make_setting(jid, ssrc, !audio);
        pjmedia_rtcp_session *sess = nullptr;
        pj_status_t st = pjmedia_rtcp_registrar_register_session(&s, audio, video_slot, &sess);
        EXPECT_EQ(st, PJ_SUCCESS) << jid;
        return sess;
    }

    // Time moves only when a test advances it, so a start time stored in a send state can be
    // compared exactly. As a member it exists before SetUp starts the registrar.
    rtcp_test::ManualClock clock_;
};

/* One lock per group: the streams of a group's sessions take it around
 * every call on them, so a session and the shared send state have one
 * owner at a time; another group's sessions do not wait for it. */
TEST_F(RtcpRegistrarTest, SessionsOfAGroupShareOneLock)
{
    pjmedia_rtcp_session *a = reg("a@x", 1, PJ_TRUE);
    pjmedia_rtcp_session *b = reg("b@x", 2, PJ_TRUE);
    pjmedia_rtcp_session *v = reg("v@x", 3, PJ_FALSE, 0);
    ASSERT_TRUE(a && b && v);
    ASSERT_NE(a->group_lock, nullptr);
    EXPECT_EQ(a->group_lock, b->group_lock);
    EXPECT_NE(a->group_lock, v->group_lock);

    pjmedia_rtcp_session_lock(a);
    pjmedia_rtcp_session_lock(b);   /* recursive: a stream may nest calls */
    // Both start as the opposite of what is expected below, so a thread that never reached the
    // trylocks would fail the test.
    pj_status_t same = PJ_SUCCESS, other = PJ_EBUSY;
    // The probe has to run on another thread: the lock is recursive, so a trylock from this one
    // would succeed although the lock is held.
    std::thread t([&] {
        // PJLIB keeps the thread's record in this descriptor, so it has to live as long as the
        // thread uses PJLIB; here it lasts until the lambda ends.
        pj_thread_desc desc = {};
        pj_thread_t *th = nullptr;
        (void)pj_thread_register("rtcp-group", desc, &th);
        same = pj_mutex_trylock(b->group_lock);
        if (same == PJ_SUCCESS)
            pj_mutex_unlock(b->group_lock);
        other = pj_mutex_trylock(v->group_lock);
        if (other == PJ_SUCCESS)
            pj_mutex_unlock(v->group_lock);
    });
    // Joining before the unlocks guarantees that the group's lock was held, twice, during both
    // trylocks.
    t.join();
    pjmedia_rtcp_session_unlock(b);
    pjmedia_rtcp_session_unlock(a);
    EXPECT_NE(same, PJ_SUCCESS) << "the group's lock is held";
    EXPECT_EQ(other, PJ_SUCCESS) << "another group's is free";

    /* Re-registering keeps the lock; a session of its own has none. */
    ASSERT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "a@x", 0), PJ_SUCCESS);
    // Session b is still registered, so the group never emptied and the newcomer gets the lock
    // that b already uses.
    EXPECT_EQ(reg("c@x", 4, PJ_TRUE)->group_lock, b->group_lock);
    pjmedia_rtcp_session own;
    // Zeroing leaves group_lock null. Locking and unlocking such a session must simply return, so
    // code that uses a session outside the registrar can make the same calls.
    std::memset(&own, 0, sizeof(own));
    pjmedia_rtcp_session_lock(&own);
    pjmedia_rtcp_session_unlock(&own);
}

TEST_F(RtcpRegistrarTest, AudioAndVideoSessionsOfOneCallFallIntoTheirGroups)
{
    // Every session gets its own SSRC, so the send state's SSRC shows which registration set it
    // up.
    pjmedia_rtcp_session *a_alice = reg("alice@x", 0xA0, PJ_TRUE);
    pjmedia_rtcp_session *a_bob = reg("bob@x", 0xB0, PJ_TRUE);
    pjmedia_rtcp_session *v0_alice = reg("alice@x", 0xA1, PJ_FALSE, 0);
    pjmedia_rtcp_session *v0_bob = reg("bob@x", 0xB1, PJ_FALSE, 0);
    pjmedia_rtcp_session *v1_alice = reg("alice@x", 0xA2, PJ_FALSE, 1);
    ASSERT_TRUE(a_alice && a_bob && v0_alice && v0_bob && v1_alice);

    /* One send state per group, shared by its sessions; the group's first
     * setting gives it its identity. */
    EXPECT_EQ(a_alice->tx, a_bob->tx);
    EXPECT_EQ(v0_alice->tx, v0_bob->tx);
    EXPECT_NE(a_alice->tx, v0_alice->tx);
    EXPECT_NE(v0_alice->tx, v1_alice->tx);
    EXPECT_NE(a_alice->tx, v1_alice->tx);
    // Alice registered first in each group, so her SSRC is the group's; Bob's 0xB0 and 0xB1 do not
    // replace it.
    EXPECT_EQ(a_alice->tx->ssrc, 0xA0u);
    EXPECT_EQ(v0_alice->tx->ssrc, 0xA1u);
    EXPECT_EQ(v1_alice->tx->ssrc, 0xA2u);
    EXPECT_EQ(v0_alice->tx->clock_rate, 90000u);
    EXPECT_STREQ(a_bob->cname, "bob@x");
    EXPECT_STREQ(v0_bob->cname, "bob@x");

    EXPECT_EQ(active(PJ_TRUE, 0), 2u);
    EXPECT_EQ(active(PJ_FALSE, 0), 2u);
    EXPECT_EQ(active(PJ_FALSE, 1), 1u);
    // Five registrations but three groups: only the first session of each group initialises a send
    // state.
    EXPECT_EQ(log_.count("Init sending stats for first RTCP session"), 3u);
    EXPECT_TRUE(log_.contains("Register audio session succeeded, active session count 2"));
    EXPECT_TRUE(log_.contains("Register video session succeeded, active session count 1"));

    /* Dissociating a participant's audio leaves its video alone, and the
     * video slot is ignored for audio. */
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "alice@x", 1), PJ_SUCCESS);
    // The call above passed video slot 1 together with the audio flag, and still only the audio
    // count drops, from 2 to 1.
    EXPECT_TRUE(log_.contains(
        "Unregister audio rtcp session for alice@x succeeded, active session count 1"));
    EXPECT_EQ(active(PJ_TRUE, 0), 1u);
    EXPECT_EQ(active(PJ_FALSE, 0), 2u);
    EXPECT_EQ(active(PJ_FALSE, 1), 1u);
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_FALSE, "alice@x", 1), PJ_SUCCESS);
    // Alice is also registered in video slot 0; leaving slot 1 must not remove her there.
    EXPECT_EQ(active(PJ_FALSE, 0), 2u);
    EXPECT_EQ(active(PJ_FALSE, 1), 0u);
}

// Runs the same scenario on each of the three groups. The count of 7 expected in the log and the
// names p2, p5 and p7 are written for seven slots, so a change of PJMEDIA_RTCP_REGISTRAR_SLOTS has
// to be followed here.
TEST_F(RtcpRegistrarTest, AFullGroupRefusesTheEighthAndReusesTheLowestFreeSlot)
{
    struct Group { pj_bool_t audio; unsigned video_slot; const char *kind; };
    const Group groups[] = {{PJ_TRUE, 0, "audio"}, {PJ_FALSE, 0, "video"}, {PJ_FALSE, 1, "video"}};
    for (const Group &g : groups) {
        SCOPED_TRACE(std::string(g.kind) + " " + std::to_string(g.video_slot));
        std::vector<pjmedia_rtcp_session *> s;
        for (int i = 0; i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i) {
            std::string jid = "p" + std::to_string(i);
            // The SSRCs run from 100 to 106, so p0 gives the group its identity of 100.
            s.push_back(reg(jid.c_str(), 100 + i, g.audio, g.video_slot));
        }
        for (int i = 1; i < PJMEDIA_RTCP_REGISTRAR_SLOTS; ++i)
            EXPECT_NE(s[i], s[i - 1]);

        log_.clear();
        pjmedia_rtcp_session_setting extra = make_setting("p7", 107, !g.audio);
        // A marker that is never dereferenced. A null start could not show whether a refused
        // registration leaves the caller's pointer alone or clears it.
        pjmedia_rtcp_session *out = reinterpret_cast<pjmedia_rtcp_session *>(0x1);
        EXPECT_EQ(pjmedia_rtcp_registrar_register_session(&extra, g.audio, g.video_slot, &out),
                  PJ_ETOOMANY);
        EXPECT_EQ(out, reinterpret_cast<pjmedia_rtcp_session *>(0x1));
        EXPECT_TRUE(log_.contains(std::string("Register ") + g.kind +
                                  " session failed, active session count 7"));

        /* Free slots 5 and 2: the next two registrations take 2, then 5. */
        ASSERT_EQ(pjmedia_rtcp_registrar_unregister_session(g.audio, "p5", g.video_slot),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_rtcp_registrar_unregister_session(g.audio, "p2", g.video_slot),
                  PJ_SUCCESS);
        EXPECT_EQ(active(g.audio, g.video_slot), 5u);
        // Slots were freed in the order 5, 2, so getting slot 2 first shows that the lowest free
        // one is taken, not the one freed first. The old pointers can be compared because a slot
        // keeps its address when it is reused.
        EXPECT_EQ(reg("q2", 202, g.audio, g.video_slot), s[2]);
        EXPECT_EQ(reg("q5", 205, g.audio, g.video_slot), s[5]);
        EXPECT_STREQ(s[2]->cname, "q2");
        EXPECT_EQ(active(g.audio, g.video_slot), 7u);
        /* The group was never empty: its identity stays the first one's. */
        EXPECT_EQ(s[2]->tx->ssrc, 100u);
    }
}

TEST_F(RtcpRegistrarTest, TheFirstSessionAfterAllLeftRestartsTheGroupsSendState)
{
    pjmedia_rtcp_session *a = reg("alice@x", 0x1111, PJ_FALSE, 1);
    pjmedia_rtcp_session *b = reg("bob@x", 0x2222, PJ_FALSE, 1);
    ASSERT_TRUE(a && b);
    // The send state belongs to the group and outlives its sessions, so this pointer is still used
    // after both have left.
    pjmedia_rtcp_tx_state *tx = a->tx;
    tx->stat.rtp_pkt = 50;
    tx->stat.bytes = 5000;
    // Leaves a trace in the second slot, to be looked for when that slot is taken again.
    b->rx.bad = 9;

    /* Leaving does not touch the send state, even when the group empties. */
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_FALSE, "alice@x", 1), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_FALSE, "bob@x", 1), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_FALSE, 1), 0u);
    EXPECT_EQ(tx->ssrc, 0x1111u);
    EXPECT_EQ(tx->stat.rtp_pkt, 50);

    /* The group's next session starts it again with its own SSRC. */
    log_.clear();
    // Moves the time away from that of the first registrations, so a start time left over from
    // them would not match the check on ts_base.
    clock_.advance_ms(5000);
    pjmedia_rtcp_session *c = reg("carol@x", 0x3333, PJ_FALSE, 1);
    // The group is empty, so Carol gets the lowest slot, which was Alice's; the send state also
    // stays at its address and only its contents start again.
    ASSERT_EQ(c, a);
    EXPECT_EQ(c->tx, tx);
    EXPECT_EQ(tx->ssrc, 0x3333u);
    EXPECT_EQ(tx->stat.rtp_pkt, 0);
    EXPECT_EQ(tx->stat.bytes, 0);
    EXPECT_EQ(tx->ts_base, clock_.now_ts().u64);
    EXPECT_EQ(log_.count("Init sending stats for first RTCP session"), 1u);

    /* A slot taken again is initialised whole. */
    pjmedia_rtcp_session *d = reg("dave@x", 0x4444, PJ_FALSE, 1);
    ASSERT_EQ(d, b);
    // Dave's slot loses the 9 left by Bob, while the shared send state keeps Carol's SSRC because
    // she is still registered. Session data is reset per registration, send state only when the
    // group was empty.
    EXPECT_EQ(d->rx.bad, 0);
    EXPECT_STREQ(d->cname, "dave@x");
    EXPECT_EQ(tx->ssrc, 0x3333u);
    EXPECT_EQ(log_.count("Init sending stats for first RTCP session"), 1u);
}

TEST_F(RtcpRegistrarTest, UnregisterMatchesTheWholeJidAndOnlyOnce)
{
    ASSERT_TRUE(reg("alice@x/1", 1, PJ_TRUE));
    ASSERT_TRUE(reg("bob@x", 2, PJ_TRUE));

    /* A prefix or a longer text of a CNAME is another participant. */
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "alice@x", 0), PJ_SUCCESS);
    // Success is returned although nobody matched; only the unchanged count and the log line tell
    // a miss from a removal.
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "bob@x/2", 0), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_TRUE, 0), 2u);
    EXPECT_TRUE(log_.contains(
        "Unregister audio rtcp session for alice@x failed, active session count 2"));

    /* A JID longer than a CNAME holds is compared over 80 characters only. */
    std::string long_jid(200, 'j');
    // The JID is far longer than a CNAME can hold, so this also checks that the comparison stays
    // within bounds and matches nobody.
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, long_jid.c_str(), 0), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_TRUE, 0), 2u);

    log_.clear();
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "bob@x", 0), PJ_SUCCESS);
    // The second call finds nobody and must not lower the count again: it stays at 1 for
    // alice@x/1, and the log shows one success and one failure.
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, "bob@x", 0), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_TRUE, 0), 1u);
    EXPECT_EQ(log_.count("for bob@x succeeded, active session count 1"), 1u);
    EXPECT_EQ(log_.count("for bob@x failed, active session count 1"), 1u);
}

TEST_F(RtcpRegistrarTest, BadArgumentsAreRefusedAndChangeNothing)
{
    pjmedia_rtcp_session_setting s = make_setting("alice@x", 1);
    pjmedia_rtcp_session *out = nullptr;
    EXPECT_EQ(pjmedia_rtcp_registrar_register_session(nullptr, PJ_TRUE, 0, &out), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtcp_registrar_register_session(&s, PJ_TRUE, 0, nullptr), PJ_EINVAL);
    // Video slots are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(pjmedia_rtcp_registrar_register_session(&s, PJ_FALSE, 2, &out), PJ_EINVAL);
    EXPECT_EQ(out, nullptr);
    // A null JID is reported as PJ_EBUG, unlike the other bad arguments here, which give
    // PJ_EINVAL.
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, nullptr, 0), PJ_EBUG);
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_FALSE, "alice@x", 2), PJ_EINVAL);
    unsigned n = 0;
    EXPECT_EQ(pjmedia_rtcp_registrar_get_active_count(PJ_FALSE, 2, &n), PJ_EINVAL);
    EXPECT_EQ(pjmedia_rtcp_registrar_get_active_count(PJ_TRUE, 0, nullptr), PJ_EINVAL);
    // The helper asks for all three groups, so a refused registration that still took a slot would
    // show.
    EXPECT_EQ(active(PJ_TRUE, 0), 0u);
    EXPECT_EQ(active(PJ_FALSE, 0), 0u);
    EXPECT_EQ(active(PJ_FALSE, 1), 0u);

    /* The video slot means nothing for audio. */
    EXPECT_EQ(pjmedia_rtcp_registrar_register_session(&s, PJ_TRUE, 5, &out), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_TRUE, 0), 1u);
    // A null pool is refused even while the registrar is running, and the shutdown in TearDown
    // must still succeed after it.
    EXPECT_EQ(pjmedia_rtcp_registrar_init(nullptr), PJ_EINVAL);
}

TEST_F(RtcpRegistrarTest, DeinitDiscardsEverySessionAndInitStartsEmpty)
{
    ASSERT_TRUE(reg("alice@x", 1, PJ_TRUE));
    ASSERT_TRUE(reg("bob@x", 2, PJ_FALSE, 0));
    EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
    // Shutting down twice is allowed. The start that follows gives TearDown a running registrar
    // again.
    EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_rtcp_registrar_init(pool("again")), PJ_SUCCESS);
    EXPECT_EQ(active(PJ_TRUE, 0), 0u);
    EXPECT_EQ(active(PJ_FALSE, 0), 0u);
    pjmedia_rtcp_session *s = reg("carol@x", 3, PJ_TRUE);
    ASSERT_TRUE(s);
    // The first audio session had SSRC 1; reading 3 shows that the send state was set up anew for
    // the first session after the restart.
    EXPECT_EQ(s->tx->ssrc, 3u);
}

/* Both threads hold up to four sessions of the audio group at once, so the
 * group overflows now and then; every session handed out stays its
 * owner's alone (its CNAME untouched) until the owner unregisters it. */
TEST_F(RtcpRegistrarTest, RegistrationsFromTwoThreads)
{
    const int rounds = 200;
    // Counts are collected in atomics and checked after the joins, so the workers make no test
    // assertions themselves.
    std::atomic<int> full{0};
    std::atomic<int> shared{0};
    std::atomic<int> errors{0};
    auto worker = [&](char who) {
        /* As the engine's entry points do on an application's thread. */
        if (register_external_thread() != PJ_SUCCESS) {
            // A thread that PJLIB does not know must not go on to the registrar, so the worker
            // gives up and the error count fails the test.
            ++errors;
            return;
        }
        for (int round = 0; round < rounds; ++round) {
            // Empty again at the start of each round, since everything held is unregistered at the
            // end of the last. Two workers with four each can ask for eight sessions at once, one
            // more than the group holds.
            std::vector<std::pair<std::string, pjmedia_rtcp_session *>> held;
            for (int i = 0; i < 4; ++i) {
                std::string jid = std::string(1, who) + std::to_string(i);
                pjmedia_rtcp_session_setting s = make_setting(jid.c_str(), 7);
                pjmedia_rtcp_session *sess = nullptr;
                pj_status_t st = pjmedia_rtcp_registrar_register_session(&s, PJ_TRUE, 0, &sess);
                // A full group is an expected outcome, counted apart from errors. The refused name
                // is not added to the held list, so it is not unregistered later.
                if (st == PJ_ETOOMANY)
                    ++full;
                else if (st != PJ_SUCCESS || !sess)
                    ++errors;
                else
                    held.emplace_back(jid, sess);
            }
            for (const auto &h : held) {
                // The names start with the worker's letter, so a slot handed to both threads would
                // show the other's CNAME here. The check comes before the unregistration, after
                // which the slot may be taken by the other thread.
                if (h.first != h.second->cname)
                    ++shared;
                if (pjmedia_rtcp_registrar_unregister_session(PJ_TRUE, h.first.c_str(), 0) !=
                    PJ_SUCCESS)
                    ++errors;
            }
        }
    };
    std::thread t1(worker, 'a');
    std::thread t2(worker, 'b');
    t1.join();
    t2.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(shared.load(), 0);
    EXPECT_EQ(active(PJ_TRUE, 0), 0u);
    // Each attempt logs exactly one outcome: 2 threads x 200 rounds x 4 = 1600 lines.
    EXPECT_EQ(log_.count("Register audio session succeeded") +
                  log_.count("Register audio session failed"),
              2u * rounds * 4u);
    EXPECT_EQ(log_.count("Register audio session failed"), (size_t)full.load());
    // This text ends both registration and unregistration failures. If it appears just as often as
    // full registrations were counted, no unregistration failed, which its return value would not
    // reveal.
    EXPECT_EQ(log_.count(" failed, active session count"), (size_t)full.load())
        << "an unregistration missed its session";
}

TEST(RtcpMeanLevel, MeanOfAbsoluteValues)
{
    struct Case { const char *name; std::vector<pj_int16_t> block; pj_uint32_t mean; };
    // The division drops the fraction: 1 + 1 + 2 + 2 = 6 over 4 gives 1, and 32767 + 32768 over 2
    // gives 32767. The magnitude of -32768 does not fit in 16 bits, so it has to be widened before
    // the sign is dropped. In the long block the sum is 200000 x 32768 = 6553600000, above the
    // 32-bit limit of 4294967295.
    const Case cases[] = {
        {"empty", {}, 0},
        {"silence", {0, 0, 0, 0}, 0},
        {"signs count alike", {100, -100, 300, -300}, 200},
        {"rounds down", {1, -1, 2, -2}, 1},
        {"most negative sample", {-32768, -32768}, 32768},
        {"full scale both ways", {32767, -32768}, 32767},
        {"the speech threshold", std::vector<pj_int16_t>(960, -19816), 19816},
        /* a 32-bit sum would wrap here */
        {"long full-scale block", std::vector<pj_int16_t>(200000, -32768), 32768},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pjmedia_audio_calc_mean_abs_level(c.block.data(), (unsigned)c.block.size()),
                  c.mean)
            << c.name;
    }
    const pj_int16_t one[] = {5};
    // A count of zero gives 0 even with a valid pointer, and a null pointer gives 0 even with a
    // count.
    EXPECT_EQ(pjmedia_audio_calc_mean_abs_level(one, 0), 0u);
    EXPECT_EQ(pjmedia_audio_calc_mean_abs_level(nullptr, 4), 0u);
}

using RtcpOpusRegistration = ko_test::OpusEndptTest;

TEST_F(RtcpOpusRegistration, OnlyTwentyAndThirtyMillisecondFramesRegister)
{
    pjmedia_codec_opus_config def;
    // Filled with a non-zero pattern so that the 30 ms read below must have been written by the
    // defaults call.
    std::memset(&def, 0x5a, sizeof(def));
    ASSERT_EQ(pjmedia_codec_opus_config_default(&def), PJ_SUCCESS);
    EXPECT_EQ(def.frm_ptime, 30u);
    EXPECT_EQ(pjmedia_codec_opus_config_default(nullptr), PJ_EINVAL);

    struct Case { pj_uint32_t ptime; pj_status_t status; };
    const Case cases[] = {{20, PJ_SUCCESS}, {30, PJ_SUCCESS}, {40, PJ_EINVAL},
                          {10, PJ_EINVAL}, {60, PJ_EINVAL}, {0, PJ_EINVAL}};
    for (const Case &c : cases) {
        pjmedia_codec_opus_config cfg = def;
        cfg.frm_ptime = c.ptime;
        EXPECT_EQ(pjmedia_codec_opus_init_with_config(endpt_, &cfg), c.status) << c.ptime;
        // A refused frame length must also leave the codec unregistered, not just return an error.
        EXPECT_EQ(pjmedia_codec_opus_is_registered(), c.status == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE)
            << c.ptime;
        // Runs after refused attempts too and must succeed then. It lets each case start
        // unregistered, so the registered flag reflects that case alone.
        ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    }

    /* Without a configuration the defaults (30 ms) apply. */
    EXPECT_EQ(pjmedia_codec_opus_init_with_config(endpt_, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(pjmedia_codec_opus_init_with_config(nullptr, &def), PJ_EINVAL);
}

TEST_F(RtcpOpusRegistration, TheFactorysFailureIsReturned)
{
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    // Takes away the codec manager while the endpoint remains, so the arguments are valid but the
    // factory cannot be registered.
    ASSERT_EQ(pjmedia_codec_mgr_destroy(mgr), PJ_SUCCESS);
    pjmedia_codec_opus_config cfg;
    pjmedia_codec_opus_config_default(&cfg);
    // 20 ms is an accepted length, so the refusal cannot come from the configuration check; that
    // would give PJ_EINVAL, not the PJ_EINVALIDOP expected here.
    cfg.frm_ptime = 20;
    EXPECT_EQ(pjmedia_codec_opus_init_with_config(endpt_, &cfg), PJ_EINVALIDOP);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
}

} // namespace
