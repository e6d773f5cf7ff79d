/*
 * Exercises the Opus codec from registration on an endpoint's codec manager, through allocation
 * and reuse of codec objects, to the open, modify, parse, encode, decode and recover operations.
 * Registration is shared by the whole process, so the first tests compare the number of live pools
 * before and after to show that failure and removal give back what was taken. Codec tests follow a
 * fixed order: allocate, optionally replace the library table, open, use, then close or give back.
 * The table must be replaced before open, and a recording table then shows which control requests
 * reach the library. Buffers are often sized exactly or followed by guard bytes, so that an access
 * outside them shows.
 */
#include "../pjmedia/codec_opus_fixture.h"
#include "ko_fail_pool.h"
#include "ko_opus_fixture.h"
#include "ko_opus_int.h"

#include <pjmedia/codec.h>
#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/ko_thread.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

// Stands in for the pool factory's create function and fails at once, which simulates running out
// of memory before registration owns anything.
pj_pool_t *no_pool(pj_pool_factory *, const char *, pj_size_t, pj_size_t)
{
    return nullptr;
}

using CodecOpusTest = ko_test::OpusEndptTest;

TEST_F(CodecOpusTest, RegistersOncePerProcessAndDeinitGivesThePoolBack)
{
    // Counts the pools currently in use. A registered factory holds exactly one, so the later
    // checks expect this number or one more.
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    /* A later call, even without an endpoint, finds it registered. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    // The null endpoint is accepted only because the registered state is looked at first. With
    // nothing registered the same call gives PJ_EINVAL.
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_SUCCESS);
    EXPECT_EQ(cp_.used_count, before + 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 1u);

    ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before);
    // A second removal finds nothing to remove and still reports success.
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);

    /* Registering again after a deinit works. */
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_TRUE(pjmedia_codec_opus_is_registered());
}

TEST_F(CodecOpusTest, FailuresLeaveNothingBehindAndAllowALaterTry)
{
    EXPECT_EQ(pjmedia_codec_opus_init(nullptr), PJ_EINVAL);

    const pj_size_t before = cp_.used_count;
    // The original function has to come back right after the failing call, because the manager's
    // init and the final registration below use the same pool factory.
    auto saved = cp_.factory.create_pool;
    cp_.factory.create_pool = &no_pool;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_ENOMEM);
    cp_.factory.create_pool = saved;
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    /* An endpoint whose codec manager is gone. */
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    ASSERT_EQ(pjmedia_codec_mgr_destroy(mgr), PJ_SUCCESS);
    // Counted afresh, since destroying the manager can change the number of pools in use.
    // Comparing with the earlier count would mix that change with what the failed registration
    // did.
    const pj_size_t without_mgr = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_EINVALIDOP);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, without_mgr);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 0u);

    /* Once it is back, the same endpoint registers. */
    ASSERT_EQ(pjmedia_codec_mgr_init(mgr, &cp_.factory), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    // With the manager back, the total is the starting count plus the codec factory's own pool, so
    // none of the failed attempts kept one.
    EXPECT_EQ(cp_.used_count, before + 1);
}

/* A factory holding 31 of the manager's 32 codec slots. */
pj_status_t crowd_enum(pjmedia_codec_factory *, unsigned *count, pjmedia_codec_info info[])
{
    const unsigned n = PJMEDIA_CODEC_MGR_MAX_CODECS - 1;
    // Writes no more entries than the caller's array has room for, whatever number this factory
    // offers.
    for (unsigned i = 0; i < n && i < *count; ++i) {
        std::memset(&info[i], 0, sizeof(info[i]));
        info[i].type = PJMEDIA_TYPE_AUDIO;
        info[i].encoding_name = pj_str(const_cast<char *>("crowd"));
        // A different clock rate for each entry keeps the otherwise identical codecs distinct.
        info[i].clock_rate = 1000 + i;
        info[i].channel_cnt = 1;
    }
    *count = n;
    return PJ_SUCCESS;
}

// The factory lives on the test's stack and owns nothing, so there is nothing to release here.
pj_status_t crowd_destroy(void)
{
    return PJ_SUCCESS;
}

TEST_F(CodecOpusTest, ARefusedRegistrationIsReturnedAndKeepsNothing)
{
    // Only the enumerate and destroy entries are filled. The rest are null, so this factory can
    // take part in registration and removal but must not be asked to allocate a codec.
    pjmedia_codec_factory_op op = {nullptr, nullptr, &crowd_enum, nullptr, nullptr,
                                   &crowd_destroy};
    pjmedia_codec_factory crowd;
    std::memset(&crowd, 0, sizeof(crowd));
    crowd.op = &op;
    pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt_);
    // Has to come before the Opus registration, so that the slots are already taken when its two
    // codecs ask for room.
    ASSERT_EQ(pjmedia_codec_mgr_register_factory(mgr, &crowd), PJ_SUCCESS);

    const pj_size_t before = cp_.used_count;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_ETOOMANY) << "two codecs, one slot";
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    EXPECT_EQ(cp_.used_count, before) << "the factory's pool went back";
    // The count is unchanged, so the codec that would have fitted was not added without the other:
    // registration takes both or neither.
    EXPECT_EQ(mgr->codec_cnt, PJMEDIA_CODEC_MGR_MAX_CODECS - 1);
    EXPECT_EQ(log_.count("pjmedia_codec_opus_init success"), 0u);

    /* With room again it registers. */
    ASSERT_EQ(pjmedia_codec_mgr_unregister_factory(mgr, &crowd), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(mgr->codec_cnt, 2u);
}


TEST(CodecOpusFailPool, AMutexThatCannotBeMadeReleasesThePool)
{
#ifndef NDEBUG
    GTEST_SKIP() << "the runtime asserts on a mutex it cannot allocate in debug builds";
#endif
    // A separate pool factory rather than the fixture's, because it can make one chosen pool run
    // out of room. It tracks how many pools were created and how many are live.
    ko_fail_pool_factory f;
    ASSERT_EQ(ko_fail_pool_factory_create(&f, KO_FAIL_POOL_NONE), PJ_SUCCESS);
    pjmedia_endpt *endpt = nullptr;
    ASSERT_EQ(pjmedia_endpt_create(&f.base, nullptr, 0, &endpt), PJ_SUCCESS);

    /* The next pool made is the factory's: it has room for nothing. */
    const unsigned live = f.live;
    // The number of pools created so far is also the zero-based index of the next one, so the
    // limit falls on the pool that registration is about to make.
    f.limited = f.created;
    pj_status_t st = pjmedia_codec_opus_init(endpt);
    EXPECT_NE(st, PJ_SUCCESS);
    // Without this check an error from somewhere else would satisfy the test. The flag confirms
    // that an allocation was turned down in the limited pool.
    EXPECT_TRUE(f.refused) << "the factory's pool was not the one that ran out";
    EXPECT_EQ(f.live, live);
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());

    // Lifting the limit must be enough for the same endpoint to register, which shows the failed
    // attempt left no half-made state in the way.
    f.limited = KO_FAIL_POOL_NONE;
    EXPECT_EQ(pjmedia_codec_opus_init(endpt), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_EQ(f.live, live);
    EXPECT_EQ(pjmedia_endpt_destroy(endpt), PJ_SUCCESS);
    // Destroyed last, because the endpoint's memory comes from this factory.
    EXPECT_EQ(ko_fail_pool_factory_destroy(&f), PJ_SUCCESS);
}

// Makes a string view without copying. The cast only satisfies the parameter type: the characters
// must not be written through the result, and they must outlive it.
pj_str_t text(const char *s)
{
    return pj_str(const_cast<char *>(s));
}

// Copies by length, because a pj_str_t need not end in a zero byte. A null pointer is replaced by
// an empty literal, which is valid only with a length of 0.
std::string str(const pj_str_t &s)
{
    return std::string(s.ptr ? s.ptr : "", (size_t)s.slen);
}

// Builds the description used to look up a codec. The name is borrowed from the caller, and the
// zero fill gives the fields not set here a defined value.
pjmedia_codec_info audio_info(const char *name, unsigned rate, unsigned pt = 120)
{
    pjmedia_codec_info info;
    std::memset(&info, 0, sizeof(info));
    info.type = PJMEDIA_TYPE_AUDIO;
    info.pt = pt;
    info.encoding_name = text(name);
    info.clock_rate = rate;
    info.channel_cnt = 1;
    return info;
}

/* With the factory registered on the endpoint's manager. */
class CodecOpusFactoryTest : public ko_test::OpusEndptTest
{
protected:
    void SetUp() override
    {
        // The base set-up must run first, since it provides the endpoint that the next line
        // registers on.
        OpusEndptTest::SetUp();
        ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
        // The manager belongs to the endpoint, so this pointer is valid only while the endpoint
        // exists.
        mgr_ = pjmedia_endpt_get_codec_mgr(endpt_);
    }
    pjmedia_codec_mgr *mgr_ = nullptr;
};

TEST_F(CodecOpusFactoryTest, OffersSixteenThenEightKilohertzAtNormalPriority)
{
    ASSERT_EQ(mgr_->codec_cnt, 2u);
    const struct
    {
        const char *id;
        unsigned pt, rate;
    } want[] = {{"opus/16000/1", 120, 16000}, {"opus/8000/1", 121, 8000}};
    for (unsigned i = 0; i < 2; ++i) {
        // The position in the list matters as well as the content: at equal priority, 16000 Hz is
        // offered ahead of 8000 Hz.
        const pjmedia_codec_desc &d = mgr_->codec_desc[i];
        EXPECT_STREQ(d.id, want[i].id);
        EXPECT_EQ(d.prio, PJMEDIA_CODEC_PRIO_NORMAL);
        EXPECT_EQ(d.info.type, PJMEDIA_TYPE_AUDIO);
        EXPECT_EQ(d.info.pt, want[i].pt);
        EXPECT_EQ(d.info.clock_rate, want[i].rate);
        EXPECT_EQ(d.info.channel_cnt, 1u);
        EXPECT_EQ(d.info.lib, (unsigned)PJMEDIA_CODEC_LIB_BUILTIN);
        EXPECT_EQ(str(d.info.encoding_name), "opus");
    }

    /* 255 on the prefix of the 8000 Hz codec alone puts it first at 254. */
    pj_str_t prefix = text("opus/8000");
    // The prefix matches "opus/8000/1" but not "opus/16000/1", so only one entry changes priority,
    // and the list is then reordered.
    ASSERT_EQ(pjmedia_codec_mgr_set_codec_priority(mgr_, &prefix, 255), PJ_SUCCESS);
    EXPECT_STREQ(mgr_->codec_desc[0].id, "opus/8000/1");
    EXPECT_EQ(mgr_->codec_desc[0].prio, PJMEDIA_CODEC_PRIO_NEXT_HIGHER);
    EXPECT_STREQ(mgr_->codec_desc[1].id, "opus/16000/1");
    EXPECT_EQ(mgr_->codec_desc[1].prio, PJMEDIA_CODEC_PRIO_NORMAL);
}

TEST_F(CodecOpusFactoryTest, DefaultsFollowTheRateTable)
{
    struct
    {
        unsigned rate;
        unsigned row_rate, avg, min, max;
    } cases[] = {
        {16000, 16000, 25000, 6000, 32000},
        {8000, 8000, 12000, 6000, 16000},
        {24000, 24000, 30000, 6000, 30000},
        {48000, 48000, 40000, 6000, 40000},
        /* No row of its own: the first row. */
        {12000, 16000, 25000, 6000, 32000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        // The mixed case shows that the name is matched without regard to case. Payload type 97
        // differs from the registered 120 and 121, so finding it in the result shows it was taken
        // from this description.
        pjmedia_codec_info info = audio_info("OpUs", c.rate, 97);
        pjmedia_codec_param param;
        // The pattern makes a field that the call forgets to fill show up as a wrong value and not
        // as a plausible zero.
        std::memset(&param, 0x5a, sizeof(param));
        ASSERT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &info, &param), PJ_SUCCESS);
        // The result holds the rate of the row used, not the one asked for: a request for 12000
        // comes back as 16000 with that row's bitrates.
        EXPECT_EQ(param.info.clock_rate, c.row_rate);
        EXPECT_EQ(param.info.avg_bps, c.avg);
        EXPECT_EQ(param.info.min_bps, c.min);
        EXPECT_EQ(param.info.max_bps, c.max);
        EXPECT_EQ(param.info.channel_cnt, 1u);
        EXPECT_EQ(param.info.frm_per_pkt, 1);
        EXPECT_EQ(param.info.frm_ptime, 20);
        EXPECT_EQ(param.info.pcm_bits_per_sample, 16);
        EXPECT_EQ(param.info.pt, 97) << "the info's payload type";
        /* Concealment 1, encoder FEC, decoder FEC and delayed FEC; no DTX. */
        EXPECT_EQ(param.setting.flags, (1u << PJMEDIA_CODEC_PLC_SHIFT) | PJMEDIA_CODEC_ENC_FEC |
                                           PJMEDIA_CODEC_DEC_FEC | PJMEDIA_CODEC_DEC_DELAY_FEC);
        EXPECT_EQ(param.setting.max_cpu, 0u);
        EXPECT_EQ(param.setting.vad_threshold, 0);
        EXPECT_EQ(param.setting.bitrate_only, 0u);
        EXPECT_EQ(param.setting.modify_flags, 0u);

        const char *enc[][2] = {{"encoder_complexity", "1"},
                                {"cbr", "0"},
                                {"auto_bitrate", "0"},
                                {"packet_loss_perc", "0"}};
        // Names and order are both checked. The modify cases below rely on the order when they
        // overwrite the first entry and leave "cbr" in the second.
        ASSERT_EQ(param.setting.enc_fmtp.cnt, 4);
        for (unsigned i = 0; i < 4; ++i) {
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].name), enc[i][0]);
            EXPECT_EQ(str(param.setting.enc_fmtp.param[i].val), enc[i][1]);
        }
        ASSERT_EQ(param.setting.dec_fmtp.cnt, 1);
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].name), "decoder_gain");
        EXPECT_EQ(str(param.setting.dec_fmtp.param[0].val), "0");
    }
}

TEST_F(CodecOpusFactoryTest, OtherCodecsGetNoDefaults)
{
    pjmedia_codec_info video = audio_info("opus", 16000);
    // Only the media type differs from an accepted description, so the refusal can come from
    // nothing else.
    video.type = PJMEDIA_TYPE_VIDEO;
    struct
    {
        const char *name;
        pjmedia_codec_info info;
    } refused[] = {
        {"other_codec", audio_info("speex", 16000)},
        {"opus_prefix_only", audio_info("opu", 16000)},
        {"rate_without_opus", audio_info("opus", 44100)},
        {"video", video},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        pjmedia_codec_param param;
        // The name must match in full, so "opu" is refused although "opus" begins with it. The
        // rate must also be one that the codec supports.
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &c.info, &param),
                  PJMEDIA_CODEC_EUNSUP);
    }
}

TEST_F(CodecOpusFactoryTest, DeinitAndTheEndpointsDestroyUnregisterIt)
{
    ASSERT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 0u);
    pjmedia_codec_info info = audio_info("opus", 16000);
    pjmedia_codec_param param;
    EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr_, &info, &param), PJMEDIA_CODEC_EUNSUP);

    /* Registered again, it goes with the endpoint's codec manager. */
    ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
    EXPECT_EQ(mgr_->codec_cnt, 2u);
    // Taken while registered, so the factory's pool is included in the count.
    const pj_size_t before = cp_.used_count;
    ASSERT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
    // Cleared so that the fixture's clean-up does not touch the destroyed endpoint. The cached
    // manager pointer is dead from here on as well.
    endpt_ = nullptr;
    EXPECT_FALSE(pjmedia_codec_opus_is_registered());
    // At least two pools must have gone. Losing just one could be the endpoint's own pool and
    // would say nothing about the factory's.
    EXPECT_LT(cp_.used_count, before - 1) << "the factory's pool went with the endpoint";
}

/* ---- the factory ---- */

using OpusFactoryTest = ko_test::OpusCodecTest;
using ko_test::OpusRequest;
using ko_test::kRead;
using ko_test::recorded_requests;

TEST_F(OpusFactoryTest, AcceptsOpusAtItsFiveRatesOnly)
{
    struct Case { pjmedia_type type; const char *name; unsigned rate; pj_status_t st; };
    const Case cases[] = {
        {PJMEDIA_TYPE_AUDIO, "opus", 16000, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, "OPUS", 8000, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, "Opus", 12000, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, "opus", 24000, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, "opus", 48000, PJ_SUCCESS},
        {PJMEDIA_TYPE_AUDIO, "opus", 44100, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_AUDIO, "opus", 0, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_AUDIO, "speex", 16000, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_AUDIO, "opus2", 16000, PJMEDIA_CODEC_EUNSUP},
        {PJMEDIA_TYPE_VIDEO, "opus", 16000, PJMEDIA_CODEC_EUNSUP},
    };
    for (const Case &c : cases) {
        pjmedia_codec_info i = info(c.rate);
        i.type = c.type;
        i.encoding_name = pj_str(const_cast<char *>(c.name));
        // Starts as a non-null pointer that must not be used. Finding null after a refusal
        // therefore shows that the call cleared it.
        pjmedia_codec *codec = reinterpret_cast<pjmedia_codec *>(0x1);
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr(), &i, &codec), c.st) << c.name << c.rate;
        if (c.st == PJ_SUCCESS) {
            ASSERT_NE(codec, nullptr);
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(mgr(), codec), PJ_SUCCESS);
        } else {
            EXPECT_EQ(codec, nullptr);
        }
    }
}

TEST_F(OpusFactoryTest, AGivenBackCodecIsReusedAndItsPoolReleased)
{
    const pj_size_t pools = cp_.used_count;
    pjmedia_codec *a = alloc();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cp_.used_count, pools + 1);
    pjmedia_codec_param p = defaults(16000);
    ASSERT_EQ(a->op->open(a, &p), PJ_SUCCESS);
    // Makes the fixture forget the codec, which is given back by hand on the next step and must
    // not be given back twice.
    codecs_.clear();
    /* Giving back an open codec closes it. */
    ASSERT_EQ(pjmedia_codec_mgr_dealloc_codec(mgr(), a), PJ_SUCCESS);
    // Nothing here called close, so this line in the log shows that giving the codec back did it.
    EXPECT_TRUE(log_.contains("opus_codec_close: fec_cnt: 0, plc_cnt: 0"));
    EXPECT_EQ(cp_.used_count, pools);

    pjmedia_codec *b = alloc();
    // The same object comes back from the free list. Its pool does not survive in between: the
    // count above returned to its earlier value.
    EXPECT_EQ(b, a);
    pjmedia_codec_stat st;
    // The reused object must not remember that it was open before, so it refuses statistics until
    // the next open.
    EXPECT_EQ(b->op->get_stat(b, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_EINVAL) << "not open";

    pjmedia_codec foreign;
    std::memset(&foreign, 0, sizeof(foreign));
    // A zeroed object that this factory never made must be turned away and not put on the free
    // list.
    EXPECT_EQ(b->factory->op->dealloc_codec(b->factory, &foreign), PJ_EINVAL);
}

/* Streams on two threads allocate and give back codecs at once: the free
 * list hands each object to one of them only. */
TEST_F(OpusFactoryTest, TwoThreadsShareTheFreeList)
{
    std::atomic<int> errors{0};
    std::mutex seen_lock;   /* the test's own: guards the set of live codecs */
    std::set<pjmedia_codec *> live;
    auto worker = [&] {
        // A thread created outside the library has to be registered with it before it makes any
        // other library call.
        if (register_external_thread() != PJ_SUCCESS) {
            ++errors;
            return;
        }
        const pjmedia_codec_info i = info(16000);
        // Each round holds three codecs at once, so the list is both emptied and refilled while
        // the other thread works on it.
        for (int round = 0; round < 200; ++round) {
            pjmedia_codec *held[3] = {};
            // Iterates by reference so that the allocated pointer lands in the array, where the
            // second loop finds it. An entry left null by a failure is skipped there.
            for (pjmedia_codec *&c : held) {
                if (pjmedia_codec_mgr_alloc_codec(mgr(), &i, &c) != PJ_SUCCESS || !c) {
                    ++errors;
                    continue;
                }
                std::lock_guard<std::mutex> g(seen_lock);
                if (!live.insert(c).second)
                    ++errors;   /* handed out twice */
            }
            for (pjmedia_codec *c : held) {
                if (!c)
                    continue;
                {
                    std::lock_guard<std::mutex> g(seen_lock);
                    // The entry has to go before the codec is given back. In the other order the
                    // second thread could receive the object and find it still in the set, which
                    // would be counted as a double hand-out. The lock is dropped first, so the
                    // threads still meet inside the factory.
                    live.erase(c);
                }
                if (pjmedia_codec_mgr_dealloc_codec(mgr(), c) != PJ_SUCCESS)
                    ++errors;
            }
        }
    };
    const pj_size_t pools = cp_.used_count;
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(cp_.used_count, pools) << "every codec's pool went back";
}

TEST_F(OpusFactoryTest, AnExternalLibraryFallsBackToTheBuiltIn)
{
    // Asks for an external library. The allocation still succeeds, and the log tells that the
    // internal one is used in its place.
    const pjmedia_codec_info i = info(16000, PJMEDIA_CODEC_LIB_EXTERNAL);
    pjmedia_codec *c = nullptr;
    ASSERT_EQ(pjmedia_codec_mgr_alloc_codec(mgr(), &i, &c), PJ_SUCCESS);
    // Handed to the fixture's list because this codec was not allocated through the fixture's own
    // helper.
    codecs_.push_back(c);
    EXPECT_EQ(log_.count("Loading external opus failed, using internal"), 1u);
    pjmedia_codec_param p = defaults(16000);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    pjmedia_codec_stat st;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_ENCODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.lib_kind, 1u);
    EXPECT_EQ(st.one, 1u);
}

/* ---- open, close, modify ---- */

using OpusOpenTest = ko_test::OpusCodecTest;

TEST_F(OpusOpenTest, RefusesAnUnsupportedFrameLengthBeforeAllocating)
{
    struct Case { unsigned rate; unsigned ms; pj_status_t st; };
    const Case cases[] = {
        {16000, 10, PJ_EINVAL}, {16000, 30, PJ_EINVAL}, {16000, 0, PJ_EINVAL},
        {48000, 130, PJ_EINVAL}, {48000, 65535, PJ_EINVAL}, {16000, 5, PJ_EINVAL},
        {16000, 20, PJ_SUCCESS}, {8000, 40, PJ_SUCCESS}, {24000, 60, PJ_SUCCESS},
        {16000, 80, PJ_SUCCESS}, {16000, 100, PJ_SUCCESS}, {48000, 120, PJ_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        pjmedia_codec *codec = alloc(c.rate);
        ASSERT_NE(codec, nullptr);
        // The cast relies on the generic codec being the first part of the Opus codec object, so
        // that both share one address.
        pj_pool_t *pool = reinterpret_cast<ko_opus_codec *>(codec)->pool;
        // The pool's used size reveals any allocation. An equal size after a refusal means that
        // the frame length was checked before memory was taken.
        const pj_size_t used = pj_pool_get_used_size(pool);
        pjmedia_codec_param p = defaults(c.rate);
        // The field is 16 bits wide, so 65535 is the largest length a caller can ask for. The
        // lengths accepted here are the multiples of 20 ms from 20 to 120.
        p.info.frm_ptime = (pj_uint16_t)c.ms;
        EXPECT_EQ(codec->op->open(codec, &p), c.st);
        if (c.st != PJ_SUCCESS) {
            EXPECT_EQ(pj_pool_get_used_size(pool), used) << "allocated before refusing";
        }
    }
}

/* A parameter set and the requests open makes for it, in order. */
struct OpenCase
{
    const char *name;
    // Applied to the 16 kHz defaults, so a case states only its differences. A lambda without
    // captures converts to this plain function pointer.
    void (*edit)(pjmedia_codec_param &p);
    // Each entry holds the side ('i' for initialization, 'e' for the encoder, 'd' for the
    // decoder), the request number and its value. kRead stands in for the value when the request
    // reads a setting.
    std::vector<OpusRequest> requests;
};

const OpenCase kOpenCases[] = {
    {"defaults", [](pjmedia_codec_param &) {},
     {{'i', 0, OPUS_APPLICATION_VOIP}, {'e', 4024, 3001}, {'e', 4012, 1}, {'e', 4013, kRead},
      {'e', 4011, kRead}, {'e', 4010, 1}, {'e', 4002, 25000}, {'e', 4022, 1},
      {'e', 4098, 5100}, {'e', 4101, 5105}, {'d', 4098, 5100}, {'d', 4101, 5105}}},
    {"everything_switched",
     [](pjmedia_codec_param &p) {
         ko_test::set_fmtp(p, "encoder_complexity", "7");
         ko_test::set_fmtp(p, "cbr", "1");
         // With automatic bitrate on, request 4002 is missing from the expected list: the average
         // is not sent and the library chooses.
         ko_test::set_fmtp(p, "auto_bitrate", "1");
         // Replaces the whole set of flags. Leaving out encoder FEC turns request 4012 from 1 into
         // 0, while DTX adds request 4016 with 1.
         p.setting.flags = PJMEDIA_CODEC_DTX | PJMEDIA_CODEC_DEC_FEC;
         p.setting.restart_inactive_cnt = 1;
         p.setting.non_speech_bitrate = 8000;
         p.setting.enc_vad_use = 2;
         p.setting.enc_vad_mode = 1;
         p.setting.dec_vad_use = 1;
         p.setting.app_mode = PJMEDIA_CODEC_APP_AUDIO;
         // One threshold serves both sides: 40 is sent as request 4090 to the encoder and again to
         // the decoder.
         p.setting.vad_threshold = 40;
         p.setting.dec_fmtp.param[0].val = pj_str(const_cast<char *>("-300"));
     },
     {{'i', 0, OPUS_APPLICATION_AUDIO}, {'e', 4024, 3001}, {'e', 4012, 0}, {'e', 4013, kRead},
      {'e', 4011, kRead}, {'e', 4010, 7}, {'e', 4006, 0}, {'e', 4016, 1}, {'e', 4103, 1},
      {'e', 4092, 8000}, {'e', 4022, 1}, {'e', 4098, 5102}, {'e', 4101, 5106},
      {'d', 4034, -300}, {'e', 4090, 40}, {'d', 4090, 40}, {'d', 4098, 5101},
      {'d', 4101, 5105}}},
    {"out_of_range_values_are_not_sent",
     [](pjmedia_codec_param &p) {
         // Complexity runs from 0 to 10 in the library, so 11 is dropped and request 4010 does not
         // appear. Open still succeeds with the library's own choice.
         ko_test::set_fmtp(p, "encoder_complexity", "11");
         ko_test::set_fmtp(p, "cbr", "2");
         p.info.avg_bps = 52000;    /* above what is fixed: the library picks */
         p.setting.app_mode = PJMEDIA_CODEC_APP_LOW_DELAY;
         // The decoder gain is a signed 16-bit quantity. 40000 lies above its maximum of 32767, so
         // request 4034 is left out.
         p.setting.dec_fmtp.param[0].val = pj_str(const_cast<char *>("40000"));
     },
     {{'i', 0, OPUS_APPLICATION_RESTRICTED_LOWDELAY}, {'e', 4024, 3001}, {'e', 4012, 1},
      {'e', 4013, kRead}, {'e', 4011, kRead}, {'e', 4022, 1}, {'e', 4098, 5100},
      {'e', 4101, 5105}, {'d', 4098, 5100}, {'d', 4101, 5105}}},
};

class OpusOpenRequests : public ko_test::OpusCodecTest,
                         public ::testing::WithParamInterface<OpenCase>
{
};

TEST_P(OpusOpenRequests, IssuesTheRequestsInOrder)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    // Must sit between allocation and open. Once the codec is open the table can no longer be
    // changed, as the last check of this test shows.
    ASSERT_EQ(ko_opus_codec_set_lib_table(c, ko_test::recording_lib_table()), PJ_SUCCESS);
    pjmedia_codec_param p = defaults(16000);
    GetParam().edit(p);
    // The recorded list is shared between tests, so it is emptied right before the call whose
    // requests are compared.
    recorded_requests().clear();
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    EXPECT_EQ(recorded_requests(), GetParam().requests);
    EXPECT_TRUE(log_.contains("opus settings: encoder complexity:"));
    EXPECT_EQ(ko_opus_codec_set_lib_table(c, ko_opus_builtin_lib_table()), PJ_EINVALIDOP);
}

INSTANTIATE_TEST_SUITE_P(Sets, OpusOpenRequests, ::testing::ValuesIn(kOpenCases),
                         [](const auto &i) { return std::string(i.param.name); });

struct ModifyCase
{
    const char *name;
    void (*edit)(pjmedia_codec_param &p);
    std::vector<OpusRequest> requests;
    const char *line;   /* a line modify logs, or "" */
};

const ModifyCase kModifyCases[] = {
    {"bitrate_only",
     [](pjmedia_codec_param &p) {
         // A non-zero value here selects the short path: the current bitrate is read and the new
         // one is set, and nothing else is sent.
         p.setting.bitrate_only = 20000;
         p.setting.flags = 0;             /* ignored: only the bitrate changes */
     },
     {{'e', 4003, kRead}, {'e', 4002, 20000}}, "Updating bitrate only to 20000bps"},
    {"bitrate_only_with_cbr_first",
     [](pjmedia_codec_param &p) {
         // Equal to the bitrate that open set, so the value is read with 4003 but no 4002 follows.
         p.setting.bitrate_only = 25000;  /* the bitrate in use: not set again */
         // Overwrites the first entry, formerly the complexity, while the default "cbr" of 0 stays
         // in the second. The expected 4006 with 0 turns variable bitrate off, so the first entry
         // is the one that counts.
         p.setting.enc_fmtp.param[0].name = pj_str(const_cast<char *>("cbr"));
         p.setting.enc_fmtp.param[0].val = pj_str(const_cast<char *>("1"));
     },
     {{'e', 4007, kRead}, {'e', 4006, 0}, {'e', 4003, kRead}},
     "Updating VBR setting only to: 0"},
    {"lbrr_threshold_only",
     [](pjmedia_codec_param &p) {
         // This flag also selects a short path. The threshold is read with 4097 and set to 35 with
         // 4096, and the bitrate, DTX and FEC requests of a full update stay away.
         p.setting.modify_flags = PJMEDIA_CODEC_MODIFY_LBRR_VAD_THRESHOLD;
         p.setting.new_lbrr_vad_threshold = 35;
     },
     {{'e', 4097, kRead}, {'e', 4096, 35}}, "Updating LBRR VAD threshold to: 35"},
    {"full_update",
     [](pjmedia_codec_param &p) {
         ko_test::set_fmtp(p, "packet_loss_perc", "20");
         p.info.avg_bps = 20000;
         // Replaces the whole set of flags. DTX goes from off to on (4017 reads, 4016 sets 1) and
         // in-band FEC from on to off (4013 reads, 4012 sets 0).
         p.setting.flags = PJMEDIA_CODEC_DTX;   /* DTX on, in-band FEC off */
     },
     {{'e', 4007, kRead}, {'e', 4015, kRead}, {'e', 4014, 20}, {'e', 4003, kRead},
      {'e', 4002, 20000}, {'e', 4001, kRead}, {'e', 4017, kRead}, {'e', 4016, 1},
      {'e', 4013, kRead}, {'e', 4012, 0}},
     "Updating encoder packet loss perc: 20%"},
    {"full_update_to_auto",
     [](pjmedia_codec_param &p) {
         ko_test::set_fmtp(p, "auto_bitrate", "1");
         // A loss of 101 percent is out of range, so neither the read 4015 nor the set 4014
         // appears. The rest of the update carries on.
         ko_test::set_fmtp(p, "packet_loss_perc", "101");
     },
     {{'e', 4007, kRead}, {'e', 4003, kRead}, {'e', 4002, OPUS_AUTO}, {'e', 4001, kRead},
      {'e', 4017, kRead}, {'e', 4013, kRead}},
     "Updating bitrate to auto"},
    {"full_update_target_is_the_lower_of_average_and_maximum",
     [](pjmedia_codec_param &p) {
         p.info.avg_bps = 30000;
         // Below the average of 30000, so 28000 becomes the target. The loss stays at its default
         // of 0, which is why 4015 is read and no 4014 follows.
         p.info.max_bps = 28000;
     },
     {{'e', 4007, kRead}, {'e', 4015, kRead}, {'e', 4003, kRead}, {'e', 4002, 28000},
      {'e', 4001, kRead}, {'e', 4017, kRead}, {'e', 4013, kRead}},
     "Updating bitrate to 28000bps"},
};

class OpusModifyRequests : public ko_test::OpusCodecTest,
                           public ::testing::WithParamInterface<ModifyCase>
{
};

TEST_P(OpusModifyRequests, FollowsItsPrecedence)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(ko_opus_codec_set_lib_table(c, ko_test::recording_lib_table()), PJ_SUCCESS);
    pjmedia_codec_param p = defaults(16000);
    // Opened with the unedited defaults, so the edits made next are real changes against the
    // running settings.
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    GetParam().edit(p);
    // Drops the requests made by open, so that the comparison covers modify alone.
    recorded_requests().clear();
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
    EXPECT_EQ(recorded_requests(), GetParam().requests);
    if (*GetParam().line) {
        EXPECT_TRUE(log_.contains(GetParam().line));
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, OpusModifyRequests, ::testing::ValuesIn(kModifyCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* ---- parse ---- */

using OpusParseTest = ko_test::OpusCodecTest;

/* Three 20 ms packets at 16 kHz joined into one by the bare library. */
std::vector<pj_uint8_t> three_frame_packet(std::vector<std::vector<pj_uint8_t>> *parts)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
    // 960 samples at 16 kHz last 60 ms, enough for three frames of 320 samples.
    const std::vector<pj_int16_t> pcm = ko_test::speech_like(16000, 960);
    OpusRepacketizer *rp = opus_repacketizer_create();
    parts->assign(3, std::vector<pj_uint8_t>(400));
    for (int i = 0; i < 3; ++i) {
        const int n = opus_encode(enc, &pcm[i * 320], 320, (*parts)[i].data(), 400);
        (*parts)[i].resize(n > 0 ? n : 0);
        // The library's repacketizer keeps pointers to the packets it is given and does not copy
        // them. The parts therefore have to stay in place, unchanged, until the joined packet has
        // been written.
        opus_repacketizer_cat(rp, (*parts)[i].data(), (opus_int32)(*parts)[i].size());
    }
    std::vector<pj_uint8_t> out(1500);
    const opus_int32 n = opus_repacketizer_out(rp, out.data(), (opus_int32)out.size());
    // A negative result is an error code. It becomes an empty packet, which the caller tests for.
    out.resize(n > 0 ? n : 0);
    opus_repacketizer_destroy(rp);
    opus_encoder_destroy(enc);
    return out;
}

TEST_F(OpusParseTest, StampsEachFrameBackFromThePacketTimestamp)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    std::vector<std::vector<pj_uint8_t>> parts;
    std::vector<pj_uint8_t> pkt = three_frame_packet(&parts);
    ASSERT_FALSE(pkt.empty());

    pjmedia_frame frames[4];
    std::memset(frames, 0, sizeof(frames));
    // The count works both ways: the size of the array goes in and the number of frames written
    // comes out.
    unsigned cnt = 4;
    pj_timestamp ts;
    ts.u64 = 100000;
    ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, 120, &cnt, frames), PJ_SUCCESS);
    ASSERT_EQ(cnt, 3u);
    // The packet's timestamp belongs to its last frame. With 320 samples a frame, the first of
    // three lies two frames back, 640 samples earlier.
    const pj_uint64_t want[] = {100000 - 640, 100000 - 320, 100000};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].timestamp.u64, want[i]);
        EXPECT_EQ(frames[i].type, PJMEDIA_FRAME_TYPE_AUDIO);
        EXPECT_EQ(frames[i].bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR);
        // Each buffer has the size of one decoded frame: 320 samples of two bytes.
        EXPECT_EQ(frames[i].capacity, 640u);
        /* Each frame comes back as the one-frame packet it was. */
        ASSERT_EQ(frames[i].size, parts[i].size());
        EXPECT_EQ(std::memcmp(frames[i].buf, parts[i].data(), parts[i].size()), 0);
    }
    pjmedia_codec_stat st;
    ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_DECODER, &st), PJ_SUCCESS);
    EXPECT_EQ(st.last_parse_cnt, 3u);

    /* Room for two: the first two, stamped as before. */
    cnt = 2;
    ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, 120, &cnt, frames), PJ_SUCCESS);
    ASSERT_EQ(cnt, 2u);
    // The stamps still count back from all three frames, so the second gets 99680. Counting only
    // the two that fit would give it 100000.
    EXPECT_EQ(frames[1].timestamp.u64, 100000u - 320);
    EXPECT_TRUE(log_.contains("Warning: received frames per packet don't fit into array: 3"));

    /* A one-frame packet is its own frame. */
    cnt = 4;
    ASSERT_EQ(c->op->parse(c, parts[0].data(), parts[0].size(), &ts, 120, &cnt, frames),
              PJ_SUCCESS);
    ASSERT_EQ(cnt, 1u);
    // A single frame needs no rebuilding, so the result points straight into the caller's packet.
    // That packet must stay alive for as long as the frame is used.
    EXPECT_EQ(frames[0].buf, parts[0].data());
    EXPECT_EQ(frames[0].size, parts[0].size());
    EXPECT_EQ(frames[0].timestamp.u64, 100000u);
}

TEST_F(OpusParseTest, RefusesBadPacketsAndCounts)
{
    pjmedia_codec *c = open(defaults(16000));
    ASSERT_NE(c, nullptr);
    pjmedia_frame frames[2];
    pj_timestamp ts;
    ts.u64 = 0;
    /* A 40 ms frame into a 20 ms codec, a bad packet, no room. */
    pj_uint8_t forty[] = {0x10, 0x01, 0x02};    /* SILK NB 40 ms */
    pj_uint8_t bad[] = {0x03};                  /* code 3 without its count */
    struct Case { pj_uint8_t *pkt; pj_size_t size; unsigned room; };
    const Case cases[] = {{forty, sizeof(forty), 2}, {bad, sizeof(bad), 2},
                          {forty, sizeof(forty), 0}, {nullptr, 3, 2}};
    for (const Case &k : cases) {
        unsigned cnt = k.room;
        EXPECT_EQ(c->op->parse(c, k.pkt, k.size, &ts, 120, &cnt, frames), PJ_EINVAL);
        // Refusals also set the count to zero, so a caller that loops over the frames without
        // looking at the status finds none.
        EXPECT_EQ(cnt, 0u);
    }
}

TEST_F(OpusParseTest, AFrameTooLongForItsBufferBecomesAnEmptyFrame)
{
    /* 8 kHz, 20 ms: each frame buffer holds 320 bytes. A code-2 packet of
     * a 400-byte and a 10-byte SILK frame. */
    pjmedia_codec *c = open(defaults(8000));
    ASSERT_NE(c, nullptr);
    // The first frame's length is coded in two bytes: 252 + 4 * 37 = 400. The second has no stored
    // length and takes what is left.
    std::vector<pj_uint8_t> pkt = {0x0a, 252, 37};
    pkt.resize(3 + 400 + 10, 0x5a);
    pjmedia_frame frames[2];
    pj_timestamp ts;
    ts.u64 = 1000;
    // Repeated to provoke the same log line several times, which is what the final check on rate
    // limiting needs.
    for (int round = 0; round < 5; ++round) {
        std::memset(frames, 0, sizeof(frames));
        unsigned cnt = 2;
        ASSERT_EQ(c->op->parse(c, pkt.data(), pkt.size(), &ts, 121, &cnt, frames), PJ_SUCCESS);
        ASSERT_EQ(cnt, 2u);
        EXPECT_EQ(frames[0].type, PJMEDIA_FRAME_TYPE_NONE);
        EXPECT_EQ(frames[0].size, 0u);
        // The frame that did not fit keeps its place in time, 160 samples before the last, so the
        // gap can still be concealed at the right moment.
        EXPECT_EQ(frames[0].timestamp.u64, 1000u - 160);
        EXPECT_EQ(frames[1].type, PJMEDIA_FRAME_TYPE_AUDIO);
        // The TOC byte that parsing puts in front, plus the ten bytes of frame data.
        EXPECT_EQ(frames[1].size, 11u);
        EXPECT_LE(frames[1].size, frames[1].capacity);
    }
    /* The line is rate-limited: once for the five packets. */
    EXPECT_EQ(log_.count("does not fit 320 bytes"), 1u);
}

/* ---- decode and encode bounds ---- */

using OpusBoundsTest = ko_test::OpusCodecTest;

// Makes one packet with the bare library and not the codec, so the packet's channel count can
// differ from the one the codec was opened with.
std::vector<pj_uint8_t> bare_packet(unsigned rate, int channels, int bitrate)
{
    int err = 0;
    OpusEncoder *enc = opus_encoder_create((opus_int32)rate, channels, OPUS_APPLICATION_VOIP,
                                           &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    const unsigned fs = rate / 50;
    // Five frames of 20 ms from one mono signal, which is copied into every channel below.
    const std::vector<pj_int16_t> mono = ko_test::speech_like(rate, fs * 5);
    std::vector<pj_int16_t> pcm(fs * channels);
    std::vector<pj_uint8_t> out(1500);
    opus_int32 n = 0;
    for (int f = 0; f < 5; ++f) {
        for (unsigned i = 0; i < fs; ++i)
            for (int ch = 0; ch < channels; ++ch)
                pcm[i * channels + ch] = mono[f * fs + i];
        // Each pass overwrites the previous packet. Only the fifth is returned, after the encoder
        // has had four frames to settle.
        n = opus_encode(enc, pcm.data(), (int)fs, out.data(), (opus_int32)out.size());
    }
    opus_encoder_destroy(enc);
    out.resize(n > 0 ? n : 0);
    return out;
}

TEST_F(OpusBoundsTest, DecodeSizesItsOutputByTheCodecsChannels)
{
    struct Case { unsigned codec_channels; int packet_channels; };
    const Case cases[] = {{2, 1}, {1, 2}, {2, 2}, {1, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.codec_channels << "/" << k.packet_channels);
        pjmedia_codec_param p = defaults(16000);
        p.info.channel_cnt = k.codec_channels;
        // Without delayed FEC, decode outputs the packet it was just given and not the one before,
        // so the result belongs to this pair of channel counts.
        p.setting.flags &= ~PJMEDIA_CODEC_DEC_DELAY_FEC;
        pjmedia_codec *c = open(p);
        ASSERT_NE(c, nullptr);
        const std::vector<pj_uint8_t> pkt = bare_packet(16000, k.packet_channels, 40000);
        ASSERT_FALSE(pkt.empty());
        ASSERT_EQ(opus_packet_get_nb_channels(pkt.data()), k.packet_channels);

        /* Exactly one frame of the codec's channels: heap room, so an
         * overrun is caught. */
        const unsigned room = 320 * 2 * k.codec_channels;
        // 320 samples of two bytes for each channel: 640 bytes for a mono codec and 1280 for a
        // stereo one, whatever the packet holds.
        std::vector<pj_uint8_t> out(room);
        pjmedia_frame in, of;
        std::memset(&in, 0, sizeof(in));
        std::memset(&of, 0, sizeof(of));
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<pj_uint8_t *>(pkt.data());
        in.size = pkt.size();
        of.buf = out.data();
        of.capacity = room;
        ASSERT_EQ(c->op->decode(c, &in, room, &of), PJ_SUCCESS);
        EXPECT_EQ(of.size, room);
        ASSERT_EQ(c->op->recover(c, room, &of), PJ_SUCCESS);
        EXPECT_EQ(of.size, room);

        /* Half a frame of room, on a heap block of just that size: the
         * decoder is never handed more. */
        std::vector<pj_uint8_t> half(room / 2);
        of.buf = half.data();
        // Only the frame's capacity shrinks. The size passed to decode stays at the full frame, so
        // the smaller of the two has to win.
        of.capacity = half.size();
        const pj_status_t st = c->op->decode(c, &in, room, &of);
        // The status is left open and only shown on failure. What must hold is that the reported
        // size stays within the buffer.
        EXPECT_LE(of.size, half.size()) << st;
    }
}

TEST_F(OpusBoundsTest, EncodeWritesAtMostTheOutputsCapacity)
{
    pjmedia_codec_param p = defaults(16000);
    p.info.avg_bps = 32000;
    pjmedia_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    const std::vector<pj_int16_t> pcm = ko_test::speech_like(16000, 320 * 10);
    for (unsigned cap : {1500u, 40u, 12u, 3u, 2u}) {
        SCOPED_TRACE(cap);
        // Sixteen guard bytes follow the stated capacity, and the loop at the end checks that they
        // keep their value.
        std::vector<pj_uint8_t> buf(cap + 16, 0xee);
        pjmedia_frame in, out;
        std::memset(&in, 0, sizeof(in));
        std::memset(&out, 0, sizeof(out));
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<pj_int16_t *>(&pcm[320 * 5]);
        in.size = 640;
        out.buf = buf.data();
        out.capacity = cap;
        /* The op's own room argument is larger: the frame's capacity wins. */
        const pj_status_t st = c->op->encode(c, &in, 1500, &out);
        // The smallest capacities may lead to an error or to a tiny packet. Both are accepted as
        // long as the size respects the limit.
        EXPECT_LE(out.size, cap) << st;
        for (unsigned i = cap; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xee) << "written past the capacity at " << i;
    }
}

/* An encode that reads every sample it is handed, so a buffer shorter than
 * the frame shows under the address checker. */
opus_int32 reading_encode(OpusEncoder *st, const opus_int16 *pcm, int frame_size,
                          unsigned char *data, opus_int32 max_data_bytes)
{
    // Being volatile, the sum keeps the compiler from removing reads whose result is never used.
    volatile int sum = 0;
    for (int i = 0; pcm && i < frame_size; ++i)
        sum = sum + pcm[i];
    return opus_encode(st, pcm, frame_size, data, max_data_bytes);
}

TEST_F(OpusBoundsTest, ARedundancyOnlyEncodeNeverReadsTheInput)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    // A copy of the built-in table with one entry replaced, so the remaining calls still reach the
    // real library.
    ko_opus_lib_table lib = *ko_opus_builtin_lib_table();
    lib.encode = &reading_encode;
    ASSERT_EQ(ko_opus_codec_set_lib_table(c, &lib), PJ_SUCCESS);
    pjmedia_codec_param p = defaults(16000);
    ko_test::set_fmtp(p, "packet_loss_perc", "20");
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // Sends the loss of 20 percent to the encoder, as the full update case above shows for request
    // 4014. An encoder that expects loss has a reason to add redundancy.
    ASSERT_EQ(c->op->modify(c, &p), PJ_SUCCESS);
    const std::vector<pj_int16_t> pcm = ko_test::speech_like(16000, 320 * 8);
    // Eight frames of speech give the encoder earlier voice from which to build the redundancy it
    // keeps.
    for (int i = 0; i < 8; ++i)
        encode(c, &pcm[i * 320], 320);
    /* A frame of type none that claims a frame's size over two bytes. */
    std::vector<pj_int16_t> tiny(1, 0x7fff);
    pjmedia_frame in, out;
    std::memset(&in, 0, sizeof(in));
    std::memset(&out, 0, sizeof(out));
    in.type = PJMEDIA_FRAME_TYPE_NONE;
    in.buf = tiny.data();
    // Claims 320 samples where only one exists, so reading a second sample already leaves the heap
    // block.
    in.size = 640;
    in.timestamp.u64 = 777;
    std::vector<pj_uint8_t> buf(1500);
    out.buf = buf.data();
    out.capacity = buf.size();
    // Here the call returns 1 and not PJ_SUCCESS, although it does produce a packet.
    EXPECT_EQ(c->op->encode(c, &in, (unsigned)buf.size(), &out), 1);
    EXPECT_EQ(out.timestamp.u64, 777u);
    /* What the encoder kept from the last frame: its redundancy alone. */
    ASSERT_EQ(out.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(out.bit_info, PJMEDIA_AUD_FRM_OPUS_REDUNDANCY);
    EXPECT_GE(out.size, 2u);
    EXPECT_TRUE(out.inband_fec);
    /* The next encode is a regular one again. */
    pjmedia_frame next;
    encode(c, &pcm[0], 320, &next);
    // The redundancy-only mode lasts for one call and must not stick to the encoder.
    EXPECT_EQ(next.bit_info, PJMEDIA_AUD_FRM_OPUS_REGULAR);
}

/* The held packet of delayed FEC is the codec's copy: the caller's buffer
 * may be gone by the next call. */
TEST_F(OpusBoundsTest, DelayedFecHoldsACopyOfThePacket)
{
    pjmedia_codec *enc = open(defaults(16000));
    pjmedia_codec *dec = open(defaults(16000));     /* delayed FEC by default */
    pjmedia_codec_param ref_p = defaults(16000);
    // The reference decoder has no delay. Its output for a packet is what the delayed decoder
    // should give one call later.
    ref_p.setting.flags &= ~PJMEDIA_CODEC_DEC_DELAY_FEC;
    pjmedia_codec *ref = open(ref_p);
    ASSERT_TRUE(enc && dec && ref);
    const std::vector<pj_int16_t> pcm = ko_test::speech_like(16000, 320 * 10);
    std::vector<pj_int16_t> want;
    for (int i = 0; i < 10; ++i) {
        // Allocated separately for each round, so that using it after the delete is something a
        // memory checker can catch.
        std::vector<pj_uint8_t> *pkt = new std::vector<pj_uint8_t>(encode(enc, &pcm[i * 320], 320));
        ASSERT_FALSE(pkt->empty());
        const std::vector<pj_int16_t> r = decode(ref, *pkt, 320);
        const std::vector<pj_int16_t> got = decode(dec, *pkt, 320);
        /* Destroyed before the decoder outputs it, one call later. */
        std::fill(pkt->begin(), pkt->end(), 0xff);
        delete pkt;
        // In the first round the delayed decoder has no earlier packet to output, and the second
        // is skipped as the start of the signal. From the third on, its output is compared with
        // the reference's output of the round before.
        if (i >= 2) {
            ASSERT_EQ(got.size(), 320u);
            EXPECT_GT(ko_test::correlation(got.data(), want.data(), 320), 0.95) << i;
        }
        // Stored only after the comparison, which keeps the reference one packet behind, matching
        // the delay.
        want = r;
    }
    /* One longer than the copy can hold is not held (and not read later). */
    std::vector<pj_uint8_t> big(KO_OPUS_HELD_MAX + 1, 0);
    big[0] = 0x08;
    // One byte above what the held copy can take. The packet is dropped with a log line and not
    // cut short.
    decode(dec, big, 320);
    EXPECT_TRUE(log_.contains("not held"));
    pjmedia_frame of;
    std::vector<pj_int16_t> out(320);
    std::memset(&of, 0, sizeof(of));
    of.buf = out.data();
    of.capacity = 640;
    // With nothing held there is no packet to take redundancy from, and recover still has to fill
    // the frame successfully.
    EXPECT_EQ(dec->op->recover(dec, 640, &of), PJ_SUCCESS);
}

/* The redundancy flag of a received packet's first frame sits after the
 * voice-activity flags of the SILK frames its TOC gives, whatever the
 * codec's frame length. */
TEST_F(OpusBoundsTest, FirstFrameRedundancyFlagFollowsTheToc)
{
    pjmedia_codec_param p = defaults(8000);
    // A codec of 120 ms spans six SILK frames, which would place the flag at bit 6. The packet's
    // frames hold only three, so it belongs at bit 3.
    p.info.frm_ptime = 120;
    p.setting.flags &= ~PJMEDIA_CODEC_DEC_DELAY_FEC;
    pjmedia_codec *c = open(p);
    ASSERT_NE(c, nullptr);
    /* SILK NB 60 ms (three SILK frames), two equal frames: 120 ms. */
    struct Case { pj_uint8_t first_byte; pj_uint8_t toc; unsigned counted; };
    const Case cases[] = {
        {0x10, 0x19, 1},    /* mono: VAD bits 0-2, LBRR bit 3 */
        {0x02, 0x19, 0},    /* bit 6 is no flag for three SILK frames */
        {0xe0, 0x19, 0},    /* voice only */
        {0x01, 0x1d, 1},    /* stereo: the second channel's LBRR is bit 7 */
    };
    unsigned want = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)k.first_byte);
        // Framing code 1 splits the data after the TOC into two equal frames, hence five bytes
        // each. Both begin with the same flag byte, yet a packet adds at most one to the counter,
        // because only its first frame is looked at.
        std::vector<pj_uint8_t> pkt = {k.toc, k.first_byte, 0, 0, 0, 0, k.first_byte, 0, 0, 0, 0};
        std::vector<pj_int16_t> pcm(960 * 2);
        pjmedia_frame in, of;
        std::memset(&in, 0, sizeof(in));
        std::memset(&of, 0, sizeof(of));
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = pkt.data();
        in.size = pkt.size();
        of.buf = pcm.data();
        of.capacity = pcm.size() * 2;
        // The status is not checked, since these nearly empty frames are made only for their
        // flags. The counter read below is the result that matters.
        c->op->decode(c, &in, (unsigned)of.capacity, &of);
        // The statistic grows over the codec's life, so the expectation is a running total: 1, 1,
        // 1 and then 2.
        want += k.counted;
        pjmedia_codec_stat st;
        ASSERT_EQ(c->op->get_stat(c, PJMEDIA_CODEC_STAT_DECODER, &st), PJ_SUCCESS);
        EXPECT_EQ(st.lbrr_rcvd, want);
    }
}

TEST_F(OpusBoundsTest, BadArgumentsAreRefused)
{
    pjmedia_codec *c = alloc();
    ASSERT_NE(c, nullptr);
    pjmedia_frame in, out;
    std::memset(&in, 0, sizeof(in));
    std::memset(&out, 0, sizeof(out));
    pj_int16_t pcm[320] = {0};
    out.buf = pcm;
    out.capacity = sizeof(pcm);
    /* Not open yet. */
    EXPECT_EQ(c->op->encode(c, &in, sizeof(pcm), &out), PJ_EINVAL);
    EXPECT_EQ(c->op->decode(c, &in, sizeof(pcm), &out), PJ_EINVAL);
    EXPECT_EQ(c->op->recover(c, sizeof(pcm), &out), PJ_EINVAL);
    // Starts as true so that the false found afterwards shows that the call resets it even when it
    // refuses.
    pj_bool_t dtx = PJ_TRUE;
    EXPECT_EQ(c->op->get_in_dtx(c, &dtx), PJ_EINVAL);
    EXPECT_FALSE(dtx);
    pjmedia_codec_param p = defaults(16000);
    ASSERT_EQ(c->op->open(c, &p), PJ_SUCCESS);
    // The refused second open leaves the first one in force. The later DTX query and the close,
    // which both succeed, depend on that.
    EXPECT_EQ(c->op->open(c, &p), PJ_EINVALIDOP) << "already open";
    EXPECT_EQ(c->op->encode(c, &in, sizeof(pcm), nullptr), PJ_EINVAL);
    // A size of zero leaves no room for a single sample, so it is refused as an argument before
    // anything is decoded.
    EXPECT_EQ(c->op->decode(c, &in, 0, &out), PJ_EINVAL);
    EXPECT_EQ(c->op->recover(c, 0, &out), PJ_EINVAL);
    EXPECT_EQ(c->op->get_in_dtx(c, &dtx), PJ_SUCCESS);
    EXPECT_EQ(c->op->close(c), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("opus_codec_close: fec_cnt:"));
}

} // namespace
