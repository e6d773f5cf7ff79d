/* The video stream's creation and destruction: the sizes it derives from
 * the format (frame size cap, jitter buffer in packets), what each
 * direction gets (channel, port, buffers, caches), the formats it refuses,
 * and a destroy that leaves nothing attached. */
#include "ko_fail_pool.h"
#include "ko_test_vid_stream.h"
#include "vid_stream_int.h"

#include <pjmedia/ko_thread.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/errno.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using ko_test::kVidPt;
using ko_test::kVidSsrc;

// Rows are filled by position: picture size and frame rate, jitter buffer settings in
// milliseconds, then the expected bytes, chunks and packets. A field moved or inserted here shifts
// the values of each row below.
struct SizeCase
{
    const char *name;
    unsigned w, h;
    unsigned fps;
    // The maximum comes first here but last in the call of vid_stream_calc_jb_size. Where it is
    // -1, 0 or shorter than one frame (20 against 33 ms), the results are those of 500 ms: 65 *
    // 500 / 33 = 984 packets.
    int jb_max, jb_init, jb_min_pre, jb_max_pre;
    // frame_size is width * height * 4, at most 131072: 160 x 120 gives 76800, while 640 x 480
    // would give 1228800. chunks grows with it but has a floor: 16384 bytes are an eighth of the
    // cap, yet count 30 chunks and not 8. The packet counts are chunks * ms / frame ms, rounded
    // down: 38 * 1000 / 33 = 1151.
    unsigned frame_size, chunks, max_count, init_pre, min_pre, max_pre;
};

/* 30 fps is 33 ms a frame. Prefetches below a frame take their fallbacks
 * (0, 1, four fifths of the maximum). */
const SizeCase kSizeCases[] = {
    {"capped_2000x2000", 2000, 2000, 30, -1, -1, -1, -1, 131072, 65, 984, 0, 1, 787},
    {"capped_640x480_jb_below_a_frame", 640, 480, 30, 20, -1, -1, -1, 131072, 65, 984, 0, 1,
     787},
    {"small_160x120", 160, 120, 30, 0, -1, -1, -1, 76800, 38, 575, 0, 1, 460},
    {"tiny_takes_30_chunks", 64, 64, 30, -1, -1, -1, -1, 16384, 30, 454, 0, 1, 363},
    {"zero_size_is_capped", 0, 0, 30, -1, -1, -1, -1, 131072, 65, 984, 0, 1, 787},
    {"given_ms_in_packets", 160, 120, 30, 1000, 100, 66, 500, 76800, 38, 1151, 115, 76, 575},
    {"15_fps", 160, 120, 15, 0, -1, -1, -1, 76800, 38, 287, 0, 1, 229},
};

class VidStreamSizing : public ::testing::TestWithParam<SizeCase>
{
};

// The frame size from the first calculator is fed to the second, so a row checks both in a chain.
// 160 x 120 at 15 fps gives 76800 bytes, 38 chunks and 1000 / 15 = 66 ms a frame, hence 38 * 500 /
// 66 = 287 packets, and four fifths of that, 229, as the largest prefetch.
TEST_P(VidStreamSizing, FrameSizeAndJitterBufferInPackets)
{
    const SizeCase &c = GetParam();
    const unsigned fs = vid_stream_calc_frame_size(c.w, c.h);
    EXPECT_EQ(fs, c.frame_size);
    const pjmedia_ratio fps = {c.fps, 1};
    vid_stream_jb_size jb;
    // An ASSERT, because jb is uninitialised and its fields can be read only after success.
    ASSERT_EQ(vid_stream_calc_jb_size(fs, &fps, c.jb_init, c.jb_min_pre, c.jb_max_pre, c.jb_max,
                                      &jb),
              PJ_SUCCESS);
    EXPECT_EQ(jb.chunks, c.chunks);
    EXPECT_EQ(jb.max_count, c.max_count);
    EXPECT_EQ(jb.init_prefetch, c.init_pre);
    EXPECT_EQ(jb.min_prefetch, c.min_pre);
    EXPECT_EQ(jb.max_prefetch, c.max_pre);
}

INSTANTIATE_TEST_SUITE_P(Cases, VidStreamSizing, ::testing::ValuesIn(kSizeCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(VidStreamSizingEdge, ZeroFrameRateTermsAreRefused)
{
    vid_stream_jb_size jb;
    // The whole milliseconds of a frame serve as a divisor, so these rates must be refused before
    // any division: 0/1 has no frame duration, 30/0 has no rate, and 2000/1 comes to 1000 / 2000 =
    // 0 ms in integers.
    for (pjmedia_ratio fps : {pjmedia_ratio{0, 1}, pjmedia_ratio{30, 0}, pjmedia_ratio{2000, 1}})
        EXPECT_EQ(vid_stream_calc_jb_size(131072, &fps, 0, 0, 0, 0, &jb), PJ_EINVAL)
            << fps.num << "/" << fps.denum;
}

class VidStreamCreate : public ko_test::VideoStreamTest
{
};

TEST_F(VidStreamCreate, EncodingStreamGetsItsChannelPortAndTiming)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    si.stream_cache_entries = 50;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);

    EXPECT_STREQ(s->name, "vid_str_0_bob@example.org");
    EXPECT_EQ(std::strlen(s->cname), (size_t)VID_STREAM_CNAME_LEN);
    EXPECT_NE(std::strchr(s->cname, '@'), nullptr);
    EXPECT_EQ(s->frame_size, 131072u);      /* 640 x 360 x 4 is above the cap */
    // 90000 / 30 = 3000 clock ticks a frame, and 1000 / 30 = 33 ms rounded down. The step cannot
    // be taken from the rounded milliseconds, which would give 33 * 90 = 2970 and let the
    // timestamps drift.
    EXPECT_EQ(s->ts_step, 3000u);
    EXPECT_EQ(s->frame_ms, 33u);
    EXPECT_EQ(s->info.bitrate_cap, s->param->enc_fmt.det.vid.max_bps);
    EXPECT_NE(s->info.codec_param, si.codec_param);     /* a clone of the stream's */
    EXPECT_EQ(s->param->dir, PJMEDIA_DIR_ENCODING);
    EXPECT_GE(s->param->cpu_cores, 1u);
    EXPECT_EQ(s->keyframe_throttle_ms, 400u);
    EXPECT_EQ(s->fir_throttle_ms, 400u);
    for (ko_mutex_t *m : {s->enc_mutex, s->dec_mutex, s->fec_mutex, s->event_mutex,
                          s->rtcp_mutex})
        EXPECT_NE(m, nullptr);
    ASSERT_NE(s->stream_cache, nullptr);
    EXPECT_EQ(s->stream_cache->count, 50u);
    EXPECT_NE(s->rtcp_buf, nullptr);
    EXPECT_EQ(s->dec, nullptr);
    EXPECT_EQ(s->jb, nullptr);

    ASSERT_NE(s->enc, nullptr);
    const pjmedia_vid_channel &ch = *s->enc;
    // A new channel carries the API pause, so it does not run until pjmedia_vid_stream_start is
    // called.
    EXPECT_EQ(ch.paused.load(), VID_STREAM_PAUSE_API);
    EXPECT_EQ(ch.pt, kVidPt);
    EXPECT_EQ(ch.buf_size, 131072u + 128u);
    EXPECT_EQ(std::string(ch.port.info.name.ptr, ch.port.info.name.slen), "vid_enc_bob@exa");
    EXPECT_EQ(ch.port.info.signature, PJMEDIA_FOURCC('P', 'V', 'S', 'T'));
    EXPECT_EQ(ch.port.info.fmt.id, s->param->raw_fmt_id);
    EXPECT_EQ(ch.port.info.fmt.det.vid.size.w, 640u);
    EXPECT_NE(ch.port.put_frame, nullptr);
    EXPECT_EQ(ch.port.get_frame, nullptr);
}

/* The packet buffer holds a frame and the headers: 500 bytes more when
 * the "TO", "VO" or "CN" extensions may ride on it. */
TEST_F(VidStreamCreate, EncodingBufferFollowsFrameSizeAndExtensions)
{
    // Bits 1 and 2 of the mask each bring the extra 500 bytes, 128 + 500 = 628, while bit 3 brings
    // none. The 16 x 16 rows, 16 * 16 * 4 = 1024, lie far below the cap and show that the buffer
    // follows the frame size and is not simply allocated at the cap.
    struct
    {
        unsigned w, h;
        pj_uint32_t ext_mask;
        pj_size_t size;
    } cases[] = {{640, 360, 0, 131072 + 128},
                 {640, 360, 1u << 1, 131072 + 628},
                 {16, 16, 0, 1024 + 128},
                 {16, 16, 1u << 2, 1024 + 628},
                 {16, 16, 1u << 3, 1024 + 128}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " mask " +
                     std::to_string(c.ext_mask));
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
        si.codec_param->enc_fmt.det.vid.size = {c.w, c.h};
        si.ext_mask = c.ext_mask;
        pjmedia_vid_stream *s = make_stream(si, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->enc->buf_size, c.size);
        destroy_stream(s);
    }
}

TEST_F(VidStreamCreate, DecodingStreamGetsJitterBufferAndFrameArray)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    si.reorder_pct = 95.0f;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->enc, nullptr);
    ASSERT_NE(s->dec, nullptr);
    // 65 is the chunk count of a frame at the size cap, and the array of received frames gets
    // twice as many entries, 130. The log line checked below repeats that number.
    EXPECT_EQ(s->chunks_per_frame, 65u);
    EXPECT_EQ(s->rx_frame_cnt, 130u);
    EXPECT_NE(s->rx_frames, nullptr);
    EXPECT_NE(s->jb, nullptr);
    EXPECT_NE(s->reorder, nullptr);
    EXPECT_NE(s->plrh, nullptr);
    EXPECT_NE(s->fec_receiver, nullptr);
    EXPECT_EQ(s->stream_cache, nullptr);
    EXPECT_TRUE(log_.contains("Video stream vid_str_0_bob@example.org created, rx_frame_cnt 130"));

    pjmedia_port &port = s->dec->port;
    EXPECT_EQ(std::string(port.info.name.ptr, port.info.name.slen), "vid_dec_bob@exa");
    EXPECT_EQ(port.info.fmt.id, s->param->dec_fmt.id);
    EXPECT_NE(port.get_frame, nullptr);
    /* The port's lock is the decoder's: another thread cannot take it. */
    ASSERT_EQ(pjmedia_port_lock(&port), PJ_SUCCESS);
    // Starts as success so that a thread which fails to register, and so leaves the lambda early,
    // makes the check after the join fail instead of passing unnoticed.
    pj_status_t other = PJ_SUCCESS;
    // A second thread makes the attempt, because a recursive mutex would let its owner in again.
    // It must be a trylock: the test thread holds the lock until after the join, so a blocking
    // call would hang both.
    std::thread t([&] {
        ASSERT_EQ(register_external_thread(), PJ_SUCCESS);
        other = ko_mutex_trylock(s->dec_mutex);
        if (other == PJ_SUCCESS)
            (void)ko_mutex_unlock(s->dec_mutex);
    });
    t.join();
    EXPECT_NE(other, PJ_SUCCESS);
    ASSERT_EQ(pjmedia_port_unlock(&port), PJ_SUCCESS);
}

TEST_F(VidStreamCreate, BitrateCapTakesTheFormatOrThreeTimesTheAverage)
{
    // Mode 1 lifts the cap to at least three times the average, 3 * 500000 = 1500000: 0 and 100000
    // both end there, while 1 << 30 is larger and stays. Mode 0 keeps a given cap as it is, and a
    // cap of 0 then takes the format's maximum, 900000.
    struct
    {
        pj_uint32_t cap;
        int mode;
        pj_uint32_t expect_factor_of_avg;   /* 0: the format's maximum */
        pj_uint32_t expect;
    } cases[] = {{0, 0, 0, 0}, {0, 1, 3, 0}, {100000, 1, 3, 0}, {100000, 0, 0, 100000},
                 {1u << 30, 1, 0, 1u << 30}};
    for (const auto &c : cases) {
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
        si.codec_param->enc_fmt.det.vid.max_bps = 900000;
        si.codec_param->enc_fmt.det.vid.avg_bps = 500000;
        si.bitrate_cap = c.cap;
        si.bitrate_cap_mode = c.mode;
        pjmedia_vid_stream *s = make_stream(si, nullptr);
        ASSERT_NE(s, nullptr);
        // The factor only selects the fixed 1500000 and is not multiplied, so a row with a factor
        // other than 3 needs a change here.
        const pj_uint32_t want = c.expect ? c.expect
                                 : c.expect_factor_of_avg ? 1500000u
                                                          : 900000u;
        EXPECT_EQ(s->info.bitrate_cap, want) << c.cap << " mode " << c.mode;
        destroy_stream(s);
    }
}

/* Formats whose terms would divide by zero, or give no RTP clock, are
 * refused before anything is attached. */
TEST_F(VidStreamCreate, RefusesZeroFrameRateTermsAndSlowClocks)
{
    // The third row is a valid ratio, but 1000 / 1001 is 0 in whole milliseconds. The last has a
    // good frame rate and a clock of less than one tick a millisecond.
    struct
    {
        const char *what;
        unsigned num, denum;
        unsigned clock;
    } cases[] = {{"zero fps", 0, 1, 90000},
                 {"zero denominator", 30, 0, 90000},
                 {"frames under 1 ms", 1001, 1, 90000},
                 {"clock under 1000", 30, 1, 999}};
    for (unsigned dir : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " dir " + std::to_string(dir));
            pjmedia_vid_stream_info si = info(dir);
            // Both formats get the bad rate, so the row is bad whichever of them the direction
            // makes creation read.
            for (pjmedia_format *f : {&si.codec_param->enc_fmt, &si.codec_param->dec_fmt})
                f->det.vid.fps = {c.num, c.denum};
            si.codec_info.clock_rate = c.clock;
            pj_status_t st = PJ_SUCCESS;
            EXPECT_EQ(make_stream(si, nullptr, &st), nullptr);
            EXPECT_EQ(st, PJ_EINVAL);
        }
    }
    EXPECT_TRUE(chain_.capture.attach_copy().empty());
}

/* A codec instance serves one direction, so does a stream. */
TEST_F(VidStreamCreate, RefusesBothDirectionsAndAThirdSlot)
{
    pjmedia_vid_stream_info both = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    both.dir = PJMEDIA_VID_STREAM_DIR_ENCODING | PJMEDIA_VID_STREAM_DIR_DECODING;
    pj_status_t st = PJ_SUCCESS;
    EXPECT_EQ(make_stream(both, nullptr, &st), nullptr);
    EXPECT_NE(st, PJ_SUCCESS);

    pjmedia_vid_stream_info slot = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    // Slots count from 0, so 2 is the first number past the two that exist.
    slot.stream_id = 2;
    EXPECT_EQ(make_stream(slot, nullptr, &st), nullptr);
    EXPECT_EQ(st, PJ_EINVAL);
    EXPECT_TRUE(chain_.capture.attach_copy().empty());
}

TEST_F(VidStreamCreate, WithoutCodecParameterTakesTheManagersDefault)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    si.codec_param = nullptr;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->param, nullptr);
    // The info must point at the very object the stream uses. With two copies, a later change to
    // one would not be seen through the other.
    EXPECT_EQ(s->info.codec_param, s->param);
    EXPECT_EQ(s->param->dec_fmt.id, (pj_uint32_t)PJMEDIA_FORMAT_I420);
}

/* A decoding stream joins the receive-side estimator with the video
 * clock and its bounds; one that refuses it is dropped, and the stream
 * works without. */
TEST_F(VidStreamCreate, DecodingStreamJoinsTheEstimator)
{
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refused" : "taken");
        // A new estimator each round starts with fresh counters. The stream keeps its address, so
        // the stream has to be destroyed before the round ends and the estimator goes out of
        // scope.
        ko_test::VidFakeBwe bwe;
        bwe.refuse = refuse;
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
        si.bwe = &bwe.base;
        si.min_bwe = 100000;
        si.max_bwe = 2000000;
        si.init_bwe = 600000;
        pjmedia_vid_stream *s = make_stream(si, nullptr);
        ASSERT_NE(s, nullptr);
        if (refuse) {
            // A refusal does not fail the creation. The pointers are cleared instead, the one in
            // the info too, so that nothing goes on using an estimator that does not know the
            // stream.
            EXPECT_EQ(s->bwe, nullptr);
            EXPECT_EQ(s->info.bwe, nullptr);
            EXPECT_EQ(s->bwe_stream, nullptr);
            EXPECT_TRUE(log_.contains("Video stream failed to attach to bandwidth estimator"));
        } else {
            EXPECT_EQ(s->bwe, &bwe.base);
            EXPECT_EQ(s->bwe_stream, &bwe.att);
            EXPECT_EQ(bwe.clock_rate, 90000u);
            EXPECT_FALSE(bwe.is_audio);
            EXPECT_EQ(bwe.min_bps, 100000);
            EXPECT_EQ(bwe.max_bps, 2000000);
            EXPECT_EQ(bwe.set_bps, 600000u);
        }
        destroy_stream(s);
    }
    /* An encoding stream has nothing to feed it. */
    ko_test::VidFakeBwe bwe;
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    si.bwe = &bwe.base;
    ASSERT_NE(make_stream(si, nullptr), nullptr);
    EXPECT_EQ(bwe.attached, 0u);
}

/* Destroy detaches every token, the OOB-NACK twins too, so a packet that
 * arrives afterwards finds no stream. */
TEST_F(VidStreamCreate, DestroyLeavesNothingAttached)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    si.stream_cache_entries = 50;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    const size_t attached = chain_.capture.attach_copy().size();
    ASSERT_EQ(attached, 4u);            /* media and FEC, each with its twin */

    destroy_stream(s);
    EXPECT_EQ(chain_.capture.detaches, attached);
    // The number of detaches alone does not tell whether the right tokens went. So a packet with
    // the stream's own payload type and SSRC is sent in, and the splitter must count it as one
    // more miss.
    pj_uint32_t miss_before = 0, miss_after = 0;
    ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &miss_before), PJ_SUCCESS);
    chain_.capture.deliver_rtp(ko_test::vid_rtp_packet(kVidPt, 1, 3000, kVidSsrc, {0x10, 0}));
    ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &miss_after), PJ_SUCCESS);
    EXPECT_EQ(miss_after, miss_before + 1);
}

/* Creation from a pool that runs out at each allocation in turn: every
 * failure returns its status with nothing left attached, and a stream
 * made at last works as one. */
TEST_F(VidStreamCreate, EveryFailedAllocationIsUndone)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime asserts on a refused mutex allocation";
#endif
    for (unsigned dir : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
        SCOPED_TRACE(dir);
        pjmedia_vid_stream_info si = info(dir);
        // The optional parts are switched on so that creation passes through their set-up as well,
        // and a failure there has to be undone too.
        si.stream_cache_entries = 8;
        si.reorder_pct = 90.0f;
        si.simulcast_decoding_enabled = PJ_TRUE;
        si.probation_min_sequential = 4;
        si.fec.mode = 1;
        si.fec.rate = 0.25f;
        ko_fail_pool_factory f;
        ASSERT_EQ(ko_fail_pool_factory_create(&f, 0), PJ_SUCCESS);
        unsigned runs = 0;
        bool made = false;
        // Each round lets another allocation fail; ko_fail_pool_next_run moves the failure on and
        // ends the loop once there is none left to try. The bound of 1000 keeps a creation that
        // never succeeds from looping forever.
        do {
            ++runs;
            // A new pool for each round, released at its end, keeps leftovers of a failed round
            // out of the next. The stream is created directly so that it allocates from this pool.
            pj_pool_t *p = pj_pool_create(&f.base, "vstrm", 512, 512, nullptr);
            ASSERT_NE(p, nullptr);
            pjmedia_vid_stream *s = nullptr;
            const pj_status_t st = pjmedia_vid_stream_create(endpt_, p, &si, chain_.splitter,
                                                             nullptr, &s);
            if (st == PJ_SUCCESS) {
                made = true;
                EXPECT_NE(s->attach_cnt, 0u);
                EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
            } else {
                // A failed creation leaves the caller no stream to destroy, so all the undoing has
                // to happen inside it.
                EXPECT_EQ(s, nullptr);
            }
            pj_uint32_t before = 0, after = 0;
            ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &before), PJ_SUCCESS);
            chain_.capture.deliver_rtp(ko_test::vid_rtp_packet(kVidPt, 1, 0, kVidSsrc, {0}));
            ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &after), PJ_SUCCESS);
            EXPECT_EQ(after, before + 1) << "run " << runs << " left an attachment";
            pj_pool_release(p);
            (void)take_anomaly();   /* a mutex that could not be made records one */
        } while (ko_fail_pool_next_run(&f) && runs < 1000);
        // These two keep the loop from passing without testing much: creation got through in the
        // end, and it took more than 10 rounds, so failures were really injected on the way.
        EXPECT_TRUE(made);
        EXPECT_GT(runs, 10u);
        EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
    }
}

/* Without a transport the stream still runs its own parts (the tests of
 * the paths above it make such streams). */
TEST_F(VidStreamCreate, WorksWithoutTransportAndInTheCallersPool)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    pj_pool_t *p = pool("caller", 4000, 4000);
    pjmedia_vid_stream *s = nullptr;
    ASSERT_EQ(pjmedia_vid_stream_create(endpt_, p, &si, nullptr, nullptr, &s), PJ_SUCCESS);
    // With a pool passed in, the stream lives in p and own_pool stays null, as there is no pool of
    // its own to release.
    EXPECT_EQ(s->own_pool, nullptr);
    EXPECT_EQ(s->pool, p);
    EXPECT_EQ(s->attach_cnt, 0u);
    EXPECT_EQ(pjmedia_vid_stream_destroy(s), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_destroy(nullptr), PJ_EINVAL);
}

} // namespace
