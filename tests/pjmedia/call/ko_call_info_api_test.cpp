/* The application's reads of the call through the engine's own context,
 * with the call clock in the test's hand. */
#include "ko_call_group_fixture.h"

#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_waiting.h>
#include <pjmedia/stream/jbuf.h>
#include <pjmedia/stream/stream_record.h>
#include <pjmedia/stream/stream_rx.h>
#include <pjmedia/transport/transport_splitter.h>

#include "ko_test_stream.h"

#include <ko_os.h>
#include <pj/errno.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr pj_uint64_t kPerMs = 1000;
constexpr pj_uint64_t kPerSec = 1000000;

std::atomic<pj_uint64_t> g_stamp{0};
/* While set, each read of the clock notes whether its thread holds the
 * stream mutex: the slot walk reads it for the slot it found. */
std::atomic<bool> g_probe{false};
std::atomic<int> g_reads_held{0}, g_reads_free{0};
pj_uint64_t fake_stamp(void *)
{
    if (g_probe) {
        const ko_mutex_t *m = ko_call_stream_mutex();
        const bool held = m && m->lock_count > 0 && pj_thread_is_registered() &&
                          m->owner == pj_thread_this();
        ++(held ? g_reads_held : g_reads_free);
    }
    return g_stamp.load();
}
pj_uint64_t fake_freq(void *) { return kPerSec; }
void fake_wall(void *, pj_time_val *tv)
{
    tv->sec = 1700000000;
    tv->msec = 0;
}

const char *const kSelf = "111@user.ko.example";
const char *const kPeer = "222@user.ko.example";

class CallInfoApiTest : public ko_test::CallGroupTest
{
protected:
    void SetUp() override
    {
        CallGroupTest::SetUp();
        ko_call_clock_t clk = {&fake_stamp, &fake_freq, &fake_wall, nullptr};
        ko_call_set_clock(&clk);
        g_stamp = 1000 * kPerSec;
        info_.reset(new ko_call_info_t());
        /* The application's reads run with no engine mutex held. */
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    }
    void TearDown() override
    {
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        release_pending_call();
        ko_call_set_clock(nullptr);
        CallGroupTest::TearDown();
    }

    /* A one-to-one call with self and the peer, in state. */
    void call_in(int state)
    {
        pj_ansi_strcpy(ctx_->call_id, "C0FFEE");
        ko_call_participant_create_params_t params{};
        pj_ansi_strcpy(params.self_jid, kSelf);
        pj_ansi_strcpy(params.peer_jid, kPeer);
        pj_ansi_strcpy(params.call_id, ctx_->call_id);
        ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
        self_ = ko_call_group_create_participant(group_, kSelf, nullptr,
                                                 kParticipantStateConnected, PJ_TRUE, "",
                                                 PJ_FALSE, &params, ctx_);
        peer_ = ko_call_group_create_participant(group_, kPeer, nullptr,
                                                 kParticipantStateConnected, PJ_FALSE, "",
                                                 PJ_FALSE, &params, ctx_);
        ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
        ASSERT_NE(self_, nullptr);
        ASSERT_NE(peer_, nullptr);
        ctx_->call_state = state;
    }
    /* Active since `ago_ms` before now. */
    void active_for(pj_uint64_t ago_ms)
    {
        call_in(kCallStateCallActive);
        ctx_->active_stamp = g_stamp - ago_ms * kPerMs;
        ctx_->stats_active_stamp = ctx_->active_stamp;
    }

    /* Whether another thread can take the call-info mutex now. */
    bool call_info_mutex_free()
    {
        bool taken = false;
        std::thread t([&] {
            (void)ko_call_entry(KO_CALL_ENTRY_NO_INIT);
            taken = ko_mutex_lock(ko_call_call_info_mutex()) == PJ_SUCCESS;
            if (taken)
                (void)ko_mutex_unlock(ko_call_call_info_mutex());
        });
        t.join();
        return taken;
    }

    std::unique_ptr<ko_call_info_t> info_;
    ko_call_participant_t *self_ = nullptr;
    ko_call_participant_t *peer_ = nullptr;
};

TEST_F(CallInfoApiTest, NoCallGivesStateNoneAndTheWaitingCallOnly)
{
    /* A waiting call made by hand: the holder needs no active call. */
    ko_call_offer_t *offer = new ko_call_offer_t;
    ASSERT_EQ(ko_call_msg_init(offer, sizeof(*offer), kMessageTypeOffer), PJ_SUCCESS);
    pj_ansi_strcpy(offer->hdr.call_id, "WAITING1");
    pj_ansi_strcpy(offer->hdr.peer_jid, kPeer);
    ASSERT_EQ(ko_call_jid_parse_device(pool("jid"), &offer->hdr.call_creator_device_jid,
                                       "222.0:0@user.ko.example"),
              PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_lock(ko_call_stream_mutex()), PJ_SUCCESS);
    EXPECT_EQ(handle_pending_call_offer(ctx_, offer), PJ_SUCCESS);
    ASSERT_EQ(ko_mutex_unlock(ko_call_stream_mutex()), PJ_SUCCESS);
    delete offer;

    std::memset(info_.get(), 0x5a, sizeof(*info_));
    EXPECT_EQ(ko_call_get_call_info(info_.get()), KO_CALL_ENOTACTIVE);
    EXPECT_EQ(info_->call_state, kCallStateNone);
    EXPECT_EQ(info_->call_waiting_info.type, 1);
    EXPECT_STREQ(info_->call_waiting_info.call_id, "WAITING1");
    EXPECT_STREQ(info_->call_waiting_info.peer_raw_jids[0], kPeer);
    EXPECT_STREQ(info_->call_id, "");
    EXPECT_EQ(info_->call_duration, 0);
    EXPECT_TRUE(call_info_mutex_free());

    EXPECT_EQ(ko_call_get_call_info(nullptr), PJ_EINVAL);
}

TEST_F(CallInfoApiTest, WithoutTheRequirementACallingCallIsFilledWithoutDuration)
{
    call_in(kCallStateCalling);
    EXPECT_EQ(ko_call_fill_call_info(info_.get(), PJ_FALSE), PJ_SUCCESS);
    EXPECT_EQ(info_->call_state, kCallStateCalling);
    EXPECT_STREQ(info_->call_id, "C0FFEE");
    EXPECT_EQ(info_->call_duration, -1);
    EXPECT_EQ(info_->call_audio_duration, -1);
    EXPECT_EQ(info_->call_video_duration, -1);
}

TEST_F(CallInfoApiTest, ActiveCallSplitsItsDurationIntoVideoAndAudio)
{
    active_for(90000);
    ctx_->call_result = kCallResultConnected;
    ctx_->video_time_ms = 30000;
    EXPECT_EQ(ko_call_get_call_info(info_.get()), PJ_SUCCESS);
    EXPECT_EQ(info_->call_duration, 90000);
    EXPECT_EQ(info_->call_video_duration, 30000);
    EXPECT_EQ(info_->call_audio_duration, 60000);
    EXPECT_EQ(ko_call_get_active_duration(), 90000);
    EXPECT_EQ(get_call_active_time_for_stats(), 90000);
}

TEST_F(CallInfoApiTest, CallerStatusFollowsTheCallSide)
{
    active_for(10);
    struct Case
    {
        pj_uint32_t is_caller;
        pj_int32_t call_side;
        pj_uint32_t caller_status;
    };
    const Case cases[] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 2, 1}};
    for (const Case &c : cases) {
        ctx_->is_caller = c.is_caller;
        ctx_->call_side = c.call_side;
        ASSERT_EQ(ko_call_get_call_info(info_.get()), PJ_SUCCESS);
        EXPECT_EQ(info_->caller_status, c.caller_status)
            << "is_caller " << c.is_caller << " side " << c.call_side;
    }
}

TEST_F(CallInfoApiTest, CallIdNeedsRoomForItsTerminator)
{
    call_in(kCallStateCallActive);
    char exact[6];      /* "C0FFEE" without room for the NUL */
    std::memset(exact, 'x', sizeof(exact));
    EXPECT_EQ(ko_call_get_call_id(exact, sizeof(exact)), PJ_ETOOSMALL);
    EXPECT_EQ(exact[0], '\0');
    EXPECT_TRUE(call_info_mutex_free());

    char fits[7];
    EXPECT_EQ(ko_call_get_call_id(fits, sizeof(fits)), PJ_SUCCESS);
    EXPECT_STREQ(fits, "C0FFEE");
    EXPECT_EQ(ko_call_get_call_id(nullptr, 7), PJ_EINVAL);

    ctx_->call_state = kCallStateNone;
    EXPECT_EQ(ko_call_get_call_id(fits, sizeof(fits)), KO_CALL_ENOTACTIVE);
    EXPECT_STREQ(fits, "");
    EXPECT_TRUE(call_info_mutex_free());
}

TEST_F(CallInfoApiTest, DurationsAreRefusedUnlessActive)
{
    call_in(kCallStateAcceptSent);
    EXPECT_EQ(ko_call_get_active_duration(), -670007);
    EXPECT_EQ(get_call_active_time_for_stats(), -670007);
    EXPECT_EQ(get_call_setup_duration(), -670007);
    EXPECT_TRUE(call_info_mutex_free());
}

TEST_F(CallInfoApiTest, ActiveDurationWrapsAt28Bits)
{
    /* 2^28 ms and 5 more, half of it from an earlier segment. */
    const pj_uint64_t total = (1ull << 28) + 5;
    g_stamp = 400000 * kPerSec;     /* later than three days of call */
    active_for(total - 1000);
    ctx_->segment_active_duration_ms = 1000;
    EXPECT_EQ(ko_call_get_active_duration(), 5);
    EXPECT_EQ(get_call_active_duration_ms(ctx_, g_stamp), 5);
}

TEST_F(CallInfoApiTest, SetupDurationLeavesOutTheTimeToAnswer)
{
    active_for(0);
    const pj_uint64_t t0 = ctx_->active_stamp - 20000 * kPerMs;
    ctx_->call_start_stamp = t0;
    /* caller: 300 ms to send, the callee answers after 15 s, 400 ms more */
    ctx_->is_caller = 1;
    ctx_->offer_sent_stamp = t0 + 300 * kPerMs;
    ctx_->first_accept_stamp = ctx_->active_stamp - 400 * kPerMs;
    EXPECT_EQ(get_call_setup_duration(), 700);
    /* callee: 200 ms to handle the offer, the user answers, 500 ms more */
    ctx_->is_caller = 0;
    ctx_->offer_handled_stamp = t0 + 200 * kPerMs;
    ctx_->accept_by_user_stamp = ctx_->active_stamp - 500 * kPerMs;
    EXPECT_EQ(get_call_setup_duration(), 700);
}

/* A peer's decoding stream as the call makes one: Opus at 16 kHz on a
 * splitter over a transport that takes everything, its own RTCP session,
 * the stream and
 * its jitter buffer on the call clock; packets go in as the splitter
 * hands them over and frames come out as the bridge pulls them. */
class PeerStream
{
public:
    pj_status_t create(pjmedia_endpt *endpt, pj_pool_t *pool)
    {
        pjmedia_stream_info si;
        pj_status_t st = ko_test::opus_stream_info(endpt, PJMEDIA_STREAM_DIR_DECODING,
                                                   kPeer, &si);
        si.jb.prefetch_ms = 0;
        si.jb.min_prefetch_ms = 0;
        si.jb.max_disorder_dist = 0;
        si.jb.discard_algo = PJMEDIA_JB_DISCARD_NONE;
        voip_transport_splitter_params_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        if (st == PJ_SUCCESS)
            st = pjmedia_transport_splitter_create(endpt, "peer splitter", &tp_.base, 0, nullptr,
                                                   &cfg, &splitter_);
        if (st == PJ_SUCCESS)
            st = pjmedia_stream_create(endpt, pool, &si, splitter_, nullptr, &stream_);
        if (st != PJ_SUCCESS)
            return st;
        if ((st = pjmedia_stream_set_clock(stream_, &call_ms, nullptr)) != PJ_SUCCESS ||
            (st = pjmedia_jbuf_set_clock(stream_->jb, &jb_ms, nullptr, 1000)) != PJ_SUCCESS ||
            (st = ko_test::init_rtcp_session(&sess_, &tx_, "peer", ko_test::kMediaSsrc, 16000,
                                             320)) != PJ_SUCCESS ||
            (st = pjmedia_stream_associate_rtcp_session(stream_, &sess_, nullptr)) != PJ_SUCCESS)
            return st;
        return pjmedia_stream_start(stream_);
    }
    ~PeerStream()
    {
        if (slot_)
            *slot_ = nullptr;
        if (stream_)
            EXPECT_EQ(pjmedia_stream_destroy(stream_), PJ_SUCCESS);
        if (splitter_)
            EXPECT_EQ(splitter_->op->destroy(splitter_), PJ_SUCCESS);
    }
    pjmedia_stream *get() const { return stream_; }
    /* Into a participant's slot, which it leaves again on going. */
    void put_in(pjmedia_stream **slot)
    {
        slot_ = slot;
        *slot = stream_;
    }

    /* Packet seq of one 20 ms SILK frame, RTP time seq x 320. */
    void deliver(pj_uint16_t seq)
    {
        const pj_uint32_t ts = 320u * seq, ssrc = ko_test::kMediaSsrc;
        std::vector<pj_uint8_t> p = {0x80, 120, (pj_uint8_t)(seq >> 8), (pj_uint8_t)seq,
                                     (pj_uint8_t)(ts >> 24), (pj_uint8_t)(ts >> 16),
                                     (pj_uint8_t)(ts >> 8), (pj_uint8_t)ts,
                                     (pj_uint8_t)(ssrc >> 24), (pj_uint8_t)(ssrc >> 16),
                                     (pj_uint8_t)(ssrc >> 8), (pj_uint8_t)ssrc, 0x08};
        p.resize(12 + 40, 0);
        on_rx_rtp(stream_, p.data(), (pj_ssize_t)p.size(), 120, ssrc);
    }
    pj_status_t pull()
    {
        std::vector<pj_int16_t> buf(PJMEDIA_PIA_SPF(&stream_->port.info));
        pjmedia_frame f;
        std::memset(&f, 0, sizeof(f));
        f.buf = buf.data();
        f.capacity = buf.size() * 2;
        return stream_->port.get_frame(&stream_->port, &f);
    }

private:
    static pj_uint64_t call_ms(void *) { return g_stamp.load() / kPerMs; }
    static void jb_ms(void *, pj_timestamp *now) { now->u64 = g_stamp.load() / kPerMs; }

    ko_test::StubTransport tp_;
    pjmedia_transport *splitter_ = nullptr;
    pjmedia_rtcp_tx_state tx_ = {};
    pjmedia_rtcp_session sess_ = {};
    pjmedia_stream *stream_ = nullptr;
    pjmedia_stream **slot_ = nullptr;
};

/* The time a peer's stream has played: the last decoded frame's RTP time
 * (three 20 ms frames: the third starts at 60 ms) and the second since. */
TEST_F(CallInfoApiTest, AudioStreamTimeOfAParticipant)
{
    active_for(0);
    PeerStream stream;
    ASSERT_NE(ctx_->endpt, nullptr);
    ASSERT_EQ(stream.create(ctx_->endpt, pool("stream")), PJ_SUCCESS);
    for (pj_uint16_t seq = 1; seq <= 3; ++seq)
        stream.deliver(seq);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(stream.pull(), PJ_SUCCESS);
    stream.put_in(&peer_->audio.stream);
    g_stamp += 1000 * kPerMs;
    const pj_uint32_t expected = 60 + 1000;

    /* From a clock thread that holds no engine mutex. */
    pj_uint32_t got = 0;
    std::thread t([&] {
        (void)ko_call_entry(KO_CALL_ENTRY_NO_INIT);
        got = aud_stream_time(kPeer);
    });
    t.join();
    EXPECT_EQ(got, expected);

    /* The stream it reads is a slot's, which changes under the stream
     * mutex: the walk holds it, and gives it back. */
    g_reads_held = 0;
    g_reads_free = 0;
    g_probe = true;
    std::thread probe([&] {
        (void)ko_call_entry(KO_CALL_ENTRY_NO_INIT);
        got = aud_stream_time(kPeer);
    });
    probe.join();
    g_probe = false;
    EXPECT_EQ(got, expected);
    EXPECT_GT(g_reads_held.load(), 0);
    EXPECT_EQ(g_reads_free.load(), 0);
    EXPECT_EQ(ko_call_stream_mutex()->lock_count, 0);

    EXPECT_EQ(aud_stream_time(kSelf), 0u) << "self has no stream";
    EXPECT_TRUE(log_.contains("aud_stream_time failed, no active remote stream for " +
                              std::string(kSelf)));
    EXPECT_EQ(aud_stream_time(nullptr), 0u);
    ctx_->call_ending = 1;
    EXPECT_EQ(aud_stream_time(kPeer), 0u);
    ctx_->call_ending = 0;
}

} // namespace
