/*
 * Exercises the life of a media stream: creating it from an info record, the fields and packet
 * registrations that result, refusal and failed allocation, and destruction while callers are
 * inside. The fixture supplies the endpoint, the splitter sp_ and a usable info for a direction,
 * which tests alter before pjmedia_stream_create(). delivered() shows from outside whether the
 * splitter still hands a packet to someone, so it serves as the check for registrations left
 * behind. The last tests rely on the order in destroy: callers are turned away first, those inside
 * are waited for, and only then are the parts released.
 */
#include "ko_fail_pool.h"
#include "stream_fixture.h"

#include <ko_os.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using stream_test::kFecSsrc;
using stream_test::kMediaSsrc;
using stream_test::kOobSsrc;
using StreamCreateTest = stream_test::StreamFixture;

/* Each kind of packet the stream takes has its registration, and destroy
 * takes every one away. */
TEST_F(StreamCreateTest, RegistersWhatTheInfoAsksForAndDestroyUndoesIt)
{
    // The numbers are settings written into the info; the booleans say which kinds of packet must
    // then reach the stream. Direction 2 decodes and 1 encodes.
    struct Case
    {
        const char *what;
        unsigned dir;
        int ulpfec, c2, fec_mode, oob_nack;
        bool media, fec, prefix, oob;
    } cases[] = {
        {"decoding", 2, 0, 0, 0, 0, true, false, false, false},
        {"encoding", 1, 0, 0, 0, 0, true, false, false, false},
        {"decoding ulpfec", 2, 1, 0, 0, 0, true, true, false, false},
        {"decoding c2", 2, 0, 1, 0, 0, true, false, true, false},
        {"encoding prefix", 1, 0, 0, 2, 0, true, false, true, false},
        {"decoding oob nack", 2, 0, 0, 0, 1, true, false, false, true},
        /* The encoding side serves resends from its cache, not a session. */
        {"encoding oob nack", 1, 0, 0, 0, 1, true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pjmedia_stream_info si = info(c.dir);
        si.ulpfec_on = c.ulpfec;
        si.c2_mode = c.c2;
        si.prefix.fec_mode = c.fec_mode;
        si.nack.oob_nack = (pj_uint32_t)c.oob_nack;
        if (c.oob_nack)     /* resends on their own PT, to tell them apart */
            si.tx.pt[PJMEDIA_STREAM_RTP_OOB_NACK] = si.rx.pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 97;
        pjmedia_stream *s = nullptr;
        ASSERT_EQ(pjmedia_stream_create(endpt_, nullptr, &si, sp_, nullptr, &s), PJ_SUCCESS);
        // Registrations are checked from two sides: whether the splitter delivers a matching
        // packet, and whether the stream holds a nonzero token for it.
        EXPECT_EQ(delivered(120, kMediaSsrc), c.media);
        EXPECT_EQ(delivered(PJMEDIA_STREAM_PT_FEC, kFecSsrc), c.fec);
        EXPECT_EQ(delivered(PJMEDIA_STREAM_PT_PREFIX, kMediaSsrc), c.prefix);
        EXPECT_EQ(delivered(97, kOobSsrc), c.oob);
        EXPECT_EQ(s->token[PJMEDIA_STREAM_TOKEN_FEC] != 0, c.fec);
        EXPECT_EQ(s->token[PJMEDIA_STREAM_TOKEN_PREFIX] != 0, c.prefix);
        EXPECT_EQ(s->token[PJMEDIA_STREAM_TOKEN_OOB_NACK] != 0, c.oob);
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        EXPECT_FALSE(delivered(120, kMediaSsrc));
        EXPECT_FALSE(delivered(PJMEDIA_STREAM_PT_FEC, kFecSsrc));
        EXPECT_FALSE(delivered(PJMEDIA_STREAM_PT_PREFIX, kMediaSsrc));
        EXPECT_FALSE(delivered(97, kOobSsrc));
    }
}

/* What the record takes from the info and the codec: the buffer on the
 * decoding side only, the cache on the encoding side only, the port, the
 * timing and the jitter buffer's counts. */
TEST_F(StreamCreateTest, RecordFollowsTheInfo)
{
    // The jitter buffer works in frames, so at 20 ms a frame these settings become 60 / 20 = 3, 40
    // / 20 = 2 and 600 / 20 = 30, as checked below.
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_DECODING);
    si.jb.prefetch_ms = 60;
    si.jb.min_prefetch_ms = 40;
    si.jb.max_prefetch_ms = 600;
    si.param.setting.flags |= PJMEDIA_CODEC_VAD;
    pjmedia_stream *dec = nullptr;
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &dec), PJ_SUCCESS);
    EXPECT_STREQ(dec->name.ptr, "aud_str_alice@example.org");
    EXPECT_EQ(dec->cname.slen, 18);
    EXPECT_NE(dec->jb, nullptr);
    EXPECT_EQ(dec->cache, nullptr);
    EXPECT_NE(dec->dec, nullptr);
    EXPECT_EQ(dec->enc, nullptr);
    // A new stream is paused until pjmedia_stream_start() runs, after which the paused state reads
    // 0.
    EXPECT_EQ(dec->dec->paused.load(), 1);
    EXPECT_EQ(dec->samples_per_ms, 16u);
    EXPECT_EQ(dec->samples_per_frame, 320u);
    // The interval is not one fixed value: it lies from 4.5 s up to, but not including, 5.5 s,
    // counted at 16 samples per ms, so 72,000 to 87,999.
    EXPECT_GE(dec->rtcp_interval, 16u * 4500);
    EXPECT_LT(dec->rtcp_interval, 16u * 5500);
    EXPECT_EQ(dec->max_plc_cnt, 3000u);
    // The request for VAD is remembered in the stream while the flag is cleared from the
    // parameters that the codec gets.
    EXPECT_EQ(dec->vad_enabled, 1);
    EXPECT_EQ(dec->codec_param.setting.flags & PJMEDIA_CODEC_VAD, 0u);
    EXPECT_TRUE(log_.contains("VAD temporarily disabled"));
    EXPECT_EQ(dec->zero_rate.load(), PJMEDIA_STREAM_ZR_WAITING);
    pjmedia_port *port = nullptr;
    ASSERT_EQ(pjmedia_stream_get_port(dec, &port), PJ_SUCCESS);
    EXPECT_EQ(port->info.signature, PJMEDIA_STREAM_SIGNATURE);
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&port->info), 16000u);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&port->info), 320u);
    pjmedia_jb_state jb;
    ASSERT_EQ(pjmedia_stream_get_jb_state(dec, &jb), PJ_SUCCESS);
    EXPECT_EQ(jb.prefetch, 3);
    EXPECT_EQ(jb.min_prefetch, 2);
    EXPECT_EQ(jb.max_prefetch, 30);
    EXPECT_TRUE(log_.contains("jb_init=3, jb_max=100, jb_min_pre=2, jb_max_pre=30"));
    ASSERT_EQ(pjmedia_stream_start(dec), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_stream_get_paused(dec), 0u);
    EXPECT_EQ(pjmedia_stream_destroy(dec), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Audio Frame Loss Stats"));

    struct Enc
    {
        pj_uint32_t oob_nack;
        unsigned mtu;
        int af;
        int zero_rate_sig;
        unsigned entries, enc_mtu;
        // An mtu of 1200 with af 23 leaves 1,152 bytes for the encoder. 0 and 50 are not taken as
        // given, and both end at 1,442. The zero_rate_sig values 1, 0 and 7 cover the three states
        // a new stream can start in here.
        int zero_rate;
    } encs[] = {
        {0, 0, 2, 1, 63, 1442, PJMEDIA_STREAM_ZR_DONE},    /* a cache even without resends */
        {1, 1200, 23, 0, 63, 1152, PJMEDIA_STREAM_ZR_WAITING},
        {1, 50, 2, 7, 63, 1442, PJMEDIA_STREAM_ZR_NEVER},
    };
    for (const Enc &e : encs) {
        pjmedia_stream_info ei = info(PJMEDIA_STREAM_DIR_ENCODING);
        ei.nack.oob_nack = e.oob_nack;
        ei.mtu = e.mtu;
        ei.af = e.af;
        ei.zero_rate_sig = e.zero_rate_sig;
        pjmedia_stream *enc = nullptr;
        // Neither a pool nor a splitter is passed. An encoding stream can be created without them,
        // and own_pool below shows that it made a pool for itself.
        ASSERT_EQ(pjmedia_stream_create(endpt_, nullptr, &ei, nullptr, nullptr, &enc),
                  PJ_SUCCESS);
        EXPECT_EQ(enc->jb, nullptr);
        ASSERT_NE(enc->cache, nullptr);
        EXPECT_EQ(enc->cache->count, e.entries);
        EXPECT_EQ(enc->enc_mtu, e.enc_mtu);
        EXPECT_EQ(enc->zero_rate.load(), e.zero_rate);
        EXPECT_EQ(enc->frames_per_packet, 1);
        EXPECT_NE(enc->own_pool, nullptr);
        pjmedia_jb_state st;
        // With no jitter buffer on the encoding side, the state query reports that there is none
        // instead of filling st.
        EXPECT_EQ(pjmedia_stream_get_jb_state(enc, &st), PJ_ENOTFOUND);
        EXPECT_EQ(pjmedia_stream_destroy(enc), PJ_SUCCESS);
    }
}

/* The port carries the frames the codec sends in one packet; the
 * maximum the stream may pack (8 by the call's defaults) must not make the
 * bridge trade 160 ms of audio at a time. */
TEST_F(StreamCreateTest, PortFrameIsOnePacketOfTheCodecNotTheMaximum)
{
    struct Case
    {
        unsigned max_fpp, fpp, port_ms;
    } cases[] = {{8, 1, 20}, {8, 0, 20}, {1, 1, 20}, {8, 2, 40}};
    // A frame count of 0 counts as 1. Two frames make a port frame of 40 ms, or 16 * 40 = 640
    // samples, and the maximum of 8 has no effect on either.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.max_fpp << "/" << c.fpp);
        for (unsigned dir : {1u, 2u}) {
            pjmedia_stream_info si = info(dir);
            si.param.info.frm_per_pkt = (pj_uint8_t)c.max_fpp;
            si.param.setting.frm_per_pkt = (pj_uint8_t)c.fpp;
            pjmedia_stream *s = create(si);
            ASSERT_NE(s, nullptr);
            pjmedia_port *port = nullptr;
            ASSERT_EQ(pjmedia_stream_get_port(s, &port), PJ_SUCCESS);
            EXPECT_EQ(PJMEDIA_PIA_PTIME(&port->info), c.port_ms);
            EXPECT_EQ(PJMEDIA_PIA_SPF(&port->info), 16u * c.port_ms);
        }
    }
}

/* Refused infos leave nothing behind: no registration takes packets. */
TEST_F(StreamCreateTest, RefusesWhatItCannotRunOn)
{
    // spoil changes one field of an otherwise usable info, so the status can be put down to that
    // field. The lambdas capture nothing, which lets them convert to a plain function pointer.
    struct Case
    {
        const char *what;
        void (*spoil)(pjmedia_stream_info *);
        pj_status_t status;
    } cases[] = {
        {"video", [](pjmedia_stream_info *i) { i->type = PJMEDIA_TYPE_VIDEO; }, PJ_ENOTSUP},
        {"no direction", [](pjmedia_stream_info *i) { i->dir = 3; }, PJ_EINVAL},
        {"frame ms 0", [](pjmedia_stream_info *i) { i->param.info.frm_ptime = 0; }, PJ_EINVAL},
        {"clock 999", [](pjmedia_stream_info *i) { i->param.info.clock_rate = 999; },
         PJ_EINVAL},
        {"no channels", [](pjmedia_stream_info *i) { i->param.info.channel_cnt = 0; },
         PJ_EINVAL},
        {"RTP clock 0", [](pjmedia_stream_info *i) { i->rtp_clock_khz = 0; }, PJ_EINVAL},
        {"unknown codec",
         [](pjmedia_stream_info *i) { i->fmt.encoding_name = pj_str(const_cast<char *>("x")); },
         PJMEDIA_CODEC_EUNSUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned dir : {1u, 2u}) {
            pjmedia_stream_info si = info(dir);
            si.ulpfec_on = 1;
            si.c2_mode = 1;
            c.spoil(&si);
            pjmedia_stream *s = nullptr;
            EXPECT_EQ(pjmedia_stream_create(endpt_, nullptr, &si, sp_, nullptr, &s), c.status);
            EXPECT_EQ(s, nullptr);
            EXPECT_FALSE(delivered(120, kMediaSsrc));
        }
    }
    // Only the endpoint, the info and the output pointer are tested as missing; null for the pool
    // is accepted, as the other tests show.
    pjmedia_stream_info si = info(1);
    pjmedia_stream *s = nullptr;
    EXPECT_EQ(pjmedia_stream_create(nullptr, nullptr, &si, sp_, nullptr, &s), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_create(endpt_, nullptr, nullptr, sp_, nullptr, &s), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_create(endpt_, nullptr, &si, sp_, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_stream_destroy(nullptr), PJ_EINVAL);
}

/* A pool that runs out at every allocation in turn: each failing run
 * answers its status and leaves no registration on the splitter. (Only in
 * builds without assertions: the runtime's own mutex creation asserts on
 * a refused allocation in debug builds.) */
TEST_F(StreamCreateTest, EveryFailedAllocationIsUndone)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime asserts on a refused mutex allocation";
#endif
    for (unsigned dir : {1u, 2u}) {
        SCOPED_TRACE(dir);
        // The optional parts are all switched on, so that the walk through failing allocations
        // also reaches the code that sets them up.
        pjmedia_stream_info si = info(dir);
        si.ulpfec_on = 1;
        si.c2_mode = 1;
        si.prefix.fec_mode = 2;
        si.prefix.opus_fec_cache_size = 4;
        si.nack.oob_nack = 1;
        si.tx.pt[PJMEDIA_STREAM_RTP_OOB_NACK] = si.rx.pt[PJMEDIA_STREAM_RTP_OOB_NACK] = 97;
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        unsigned runs = 0;
        bool made = false;
        // Each pass creates the stream from a new pool, with the point of failure moved on by
        // ko_fail_pool_next_run(). The limit of 500 ends the loop should the factory keep asking
        // for another run.
        do {
            ++runs;
            pj_pool_t *p = pj_pool_create(&f.base, "strm", 512, 512, nullptr);
            ASSERT_NE(p, nullptr);
            pjmedia_stream *s = nullptr;
            const pj_status_t st = pjmedia_stream_create(endpt_, p, &si, sp_, nullptr, &s);
            if (st == PJ_SUCCESS) {
                made = true;
                EXPECT_TRUE(delivered(120, kMediaSsrc));
                EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
            } else {
                EXPECT_EQ(s, nullptr);
            }
            // These checks apply to both outcomes: after a failed create, and after a successful
            // one that has been destroyed again.
            EXPECT_FALSE(delivered(120, kMediaSsrc)) << "run " << runs;
            EXPECT_FALSE(delivered(PJMEDIA_STREAM_PT_FEC, kFecSsrc)) << "run " << runs;
            EXPECT_FALSE(delivered(PJMEDIA_STREAM_PT_PREFIX, kMediaSsrc)) << "run " << runs;
            EXPECT_FALSE(delivered(97, kOobSsrc)) << "run " << runs;
            // The pool came from the caller, so it is released here whether or not create
            // succeeded.
            pj_pool_release(p);
            (void)take_anomaly();   /* a mutex that could not be made records one */
        } while (ko_fail_pool_next_run(&f) && runs < 500);
        // Without a run that succeeds, the walk would not have got past the last allocation. More
        // than 10 runs show that failures really were injected along the way.
        EXPECT_TRUE(made);
        EXPECT_GT(runs, 10u);
        ko_fail_pool_factory_destroy(&f);
    }
}

/* A put_frame or a fetch that is inside when destroy starts keeps the
 * stream whole until it leaves; destroy polls and logs meanwhile. */
struct Inside
{
    pjmedia_stream *s;
    int polls;
    // Stays true only if the codec and the jitter buffer mutex were both present at each poll.
    bool whole_while_inside;
};
// The sleep hook is a plain function that receives only an unsigned, so it finds the test's record
// through this pointer.
Inside *g_inside = nullptr;

// Takes the place of the sleep between destroy's polls and plays the callers leaving: the put at
// the third poll, the fetch at the fifth. Letting them go at different times shows that destroy
// waits for both counters, not just the first to reach zero.
void poll_stand_in(unsigned)
{
    Inside *in = g_inside;
    ++in->polls;
    // Checked before a counter is cleared, so the third and fifth polls still look at a stream
    // that has someone inside.
    in->whole_while_inside = in->whole_while_inside && in->s->codec && in->s->jb_mutex;
    if (in->polls == 3)
        __atomic_store_n(&in->s->busy[PJMEDIA_STREAM_BUSY_PUT], 0, __ATOMIC_SEQ_CST);
    if (in->polls == 5)
        __atomic_store_n(&in->s->busy[PJMEDIA_STREAM_BUSY_FETCH], 0, __ATOMIC_SEQ_CST);
}

TEST_F(StreamCreateTest, DestroyWaitsForCallersInside)
{
    pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
    pjmedia_stream *s = nullptr;
    // The test's own pool holds the record, which is why s can still be read after destroy.
    ASSERT_EQ(pjmedia_stream_create(endpt_, pool(), &si, sp_, nullptr, &s), PJ_SUCCESS);
    /* As a put_frame and a fetch that counted themselves in. */
    s->busy[PJMEDIA_STREAM_BUSY_PUT] = 1;
    s->busy[PJMEDIA_STREAM_BUSY_FETCH] = 1;
    Inside in = {s, 0, true};
    g_inside = &in;
    // Installed only once the stream exists, and removed before g_inside is cleared, so the hook
    // does not run with a null pointer.
    ko_os_set_sleep_func(&poll_stand_in);
    EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
    ko_os_set_sleep_func(nullptr);
    g_inside = nullptr;
    // Destroy must return right after the poll that clears the last counter: fewer polls would
    // mean it left early.
    EXPECT_EQ(in.polls, 5);
    EXPECT_TRUE(in.whole_while_inside);
    EXPECT_EQ(s->codec, nullptr);
    EXPECT_TRUE(log_.contains("ko_os_wait_until_all_zero tries="));

    /* Callers after the flag are turned away. */
    pjmedia_frame frame = {};
    pj_uint8_t buf[8];
    unsigned size = sizeof(buf);
    EXPECT_EQ(pjmedia_port_put_frame(&s->port, &frame), PJ_EIGNORED);
    EXPECT_EQ(pjmedia_stream_get_unsent_packet(s, buf, &size), PJ_EIGNORED);
}

/* Callers on their own threads while destroy runs: none is inside once
 * destroy has returned (the pool outlives the threads, so late callers
 * only read the flag). */
TEST_F(StreamCreateTest, DestroyUnderConcurrentCallers)
{
    // Where the threads are when destroy begins differs from run to run, so the race is repeated
    // to catch more interleavings.
    for (int round = 0; round < 20; ++round) {
        pjmedia_stream_info si = info(PJMEDIA_STREAM_DIR_ENCODING);
        pjmedia_stream *s = nullptr;
        pj_pool_t *p = pool("round");
        ASSERT_EQ(pjmedia_stream_create(endpt_, p, &si, sp_, nullptr, &s), PJ_SUCCESS);
        std::atomic<bool> destroyed{false};
        std::atomic<int> inside_after{0};
        std::atomic<int> started{0};
        // Any other status keeps the loop going, so the thread ends only when the stream turns it
        // away. If destroy failed to do that, the join below would hang.
        auto put = [&] {
            ++started;
            pjmedia_frame frame = {};
            while (pjmedia_port_put_frame(&s->port, &frame) != PJ_EIGNORED) {
            }
        };
        auto fetch = [&] {
            ++started;
            pj_uint8_t buf[64];
            for (;;) {
                // The call may change size, so it is set again to the full buffer on each pass.
                unsigned size = sizeof(buf);
                /* Read before the call: one that starts after destroy
                 * returned must be turned away. */
                const bool after = destroyed.load();
                if (pjmedia_stream_get_unsent_packet(s, buf, &size) == PJ_EIGNORED)
                    break;
                // Reached only when the call was not turned away. If destroy had already returned
                // before that call began, the stream let in a caller too late.
                if (after)
                    ++inside_after;
            }
        };
        std::vector<std::thread> threads;
        threads.emplace_back(put);
        threads.emplace_back(fetch);
        threads.emplace_back(fetch);
        // Holds destroy back until the three threads are running; otherwise it could finish before
        // any of them made a call.
        while (started.load() < 3) {
        }
        EXPECT_EQ(pjmedia_stream_destroy(s), PJ_SUCCESS);
        // Set only after destroy has returned, so a fetch that sees true is certain to have
        // started later.
        destroyed = true;
        // The threads use s and the locals of this round by reference, so they must be joined
        // before the counters are read and the round ends.
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(inside_after.load(), 0);
        // Callers that were turned away must have taken back their count too, or the sum would not
        // return to 0.
        EXPECT_EQ(s->busy[0] + s->busy[1], 0);
    }
}

} // namespace
