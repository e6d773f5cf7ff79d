/* What the audio stream's packing tests share: an endpoint with the Opus
 * and the PCM passthrough codecs registered, encoding into a stream cache
 * as the send path does, and reading the cached entries back. */
#ifndef AUDIO_CODEC_FIXTURE_H
#define AUDIO_CODEC_FIXTURE_H

#include "ko_pcm_codec.h"
#include "ko_test.h"

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/stream/ko_stream_cache.h>

#include <pj/errno.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace ko_test {

/* A 440 Hz tone with a slow swell: every frame voiced, none alike. */
inline std::vector<pj_int16_t> tone(unsigned rate, unsigned samples, double amp = 6000)
{
    std::vector<pj_int16_t> out(samples);
    for (unsigned i = 0; i < samples; ++i) {
        const double t = (double)i / rate;
        // The swell factor runs from 0.2 to 1.0 three times a second, so the peak stays within
        // amp. An amp above 32767 would not fit the 16-bit sample.
        out[i] = (pj_int16_t)(amp * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) *
                              std::sin(2 * M_PI * 440 * t));
    }
    return out;
}

class AudioCodecTest : public EngineTest
{
public:
    void SetUp() override
    {
        // The order matters: the endpoint is built on cp_.factory, and both codec registrations
        // work through the endpoint.
        EngineTest::SetUp();
        ASSERT_EQ(pjmedia_endpt_create(&cp_.factory, nullptr, 0, &endpt_), PJ_SUCCESS);
        ASSERT_EQ(pjmedia_codec_opus_init(endpt_), PJ_SUCCESS);
        ASSERT_EQ(ko_pcm_codec_register(mgr()), PJ_SUCCESS);
    }
    void TearDown() override
    {
        // Caches and codecs go first, while the codec manager and the codecs' registrations still
        // exist. The endpoint goes after them because it owns that manager.
        for (ko_stream_cache *c : caches_) {
            EXPECT_EQ(ko_stream_cache_destroy(c), PJ_SUCCESS);
        }
        for (pjmedia_codec *c : codecs_) {
            EXPECT_EQ(pjmedia_codec_mgr_dealloc_codec(mgr(), c), PJ_SUCCESS);
        }
        EXPECT_EQ(ko_pcm_codec_unregister(), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_codec_opus_deinit(), PJ_SUCCESS);
        if (endpt_) {
            EXPECT_EQ(pjmedia_endpt_destroy(endpt_), PJ_SUCCESS);
        }
        EngineTest::TearDown();
    }
    pjmedia_codec_mgr *mgr() { return pjmedia_endpt_get_codec_mgr(endpt_); }

    pjmedia_codec *open(const pjmedia_codec_info &info, pj_uint32_t clear_flags = 0)
    {
        pjmedia_codec_param p;
        EXPECT_EQ(pjmedia_codec_mgr_get_default_param(mgr(), &info, &p), PJ_SUCCESS);
        // Removes the given bits from the default flags before opening; 0 leaves the defaults as
        // they are.
        p.setting.flags &= ~clear_flags;
        pjmedia_codec *c = nullptr;
        EXPECT_EQ(pjmedia_codec_mgr_alloc_codec(mgr(), &info, &c), PJ_SUCCESS);
        // EXPECT does not stop the test, so a failed allocation has to be caught before c is used.
        if (!c)
            return nullptr;
        // Recorded before opening, so TearDown gives the codec back even if open fails.
        codecs_.push_back(c);
        EXPECT_EQ(c->op->open(c, &p), PJ_SUCCESS);
        return c;
    }
    pjmedia_codec *open_pcm(unsigned rate = 8000) { return open(ko_pcm_codec_info(rate)); }
    pjmedia_codec *open_opus(unsigned rate = 16000)
    {
        pjmedia_codec_info i;
        std::memset(&i, 0, sizeof(i));
        i.type = PJMEDIA_TYPE_AUDIO;
        // 8000 Hz uses payload type 121; every other rate uses 120.
        i.pt = rate == 8000 ? 121 : 120;
        i.encoding_name = pj_str(const_cast<char *>("opus"));
        i.clock_rate = rate;
        i.channel_cnt = 1;
        i.lib = PJMEDIA_CODEC_LIB_BUILTIN;
        return open(i);
    }

    ko_stream_cache *cache(pj_uint32_t entries = 32, pj_uint32_t slot = 1500)
    {
        ko_stream_cache *c = nullptr;
        EXPECT_EQ(ko_stream_cache_create(pool("cache", 4096, 4096), entries, slot, &c),
                  PJ_SUCCESS);
        // A failed create records nothing, so TearDown has no null cache to destroy.
        if (c)
            caches_.push_back(c);
        return c;
    }

    /* Encodes one frame into the cache's next slot as frame number; pcm
     * NULL encodes the redundancy copy of the last frame. Returns the
     * encoded bytes (empty, and an empty entry, for a DTX output). */
    static std::vector<pj_uint8_t> encode_into(pjmedia_codec *codec, ko_stream_cache *c,
                                               pj_uint32_t number, const pj_int16_t *pcm,
                                               unsigned samples, pj_uint64_t time = 0)
    {
        pj_uint8_t *slot = nullptr;
        pj_size_t room = 0;
        // The codec writes straight into the cache's slot; push then commits it and unlock ends
        // the sequence. Leaving early in between would skip the unlock.
        EXPECT_EQ(ko_stream_cache_get_buffer(c, &slot, &room), PJ_SUCCESS);
        pjmedia_frame in, out;
        std::memset(&in, 0, sizeof(in));
        std::memset(&out, 0, sizeof(out));
        in.type = pcm ? PJMEDIA_FRAME_TYPE_AUDIO : PJMEDIA_FRAME_TYPE_NONE;
        in.buf = const_cast<pj_int16_t *>(pcm);
        // The size is in bytes, two per sample: 320 samples give 640.
        in.size = pcm ? samples * 2 : 0;
        out.buf = slot;
        out.capacity = room;
        // encode reports success as 1, not as PJ_SUCCESS.
        EXPECT_EQ(codec->op->encode(codec, &in, (unsigned)room, &out), 1);
        // An output of 0 or 1 byte counts as DTX and is stored with size 0 and no bit_info; 2
        // bytes is the smallest output kept.
        const pj_size_t size = out.size >= 2 ? out.size : 0;
        EXPECT_EQ(ko_stream_cache_push(c, size, number, 1, time, size ? out.bit_info : 0,
                                       out.vad, PJ_FALSE, 0),
                  PJ_SUCCESS);
        ko_stream_cache_unlock(c);
        return std::vector<pj_uint8_t>(slot, slot + size);
    }

    /* Stores bytes as frame number (an empty vector: an end-of-spurt entry). */
    static void push_bytes(ko_stream_cache *c, pj_uint32_t number,
                           const std::vector<pj_uint8_t> &bytes, pj_uint64_t time = 0,
                           pj_uint32_t dtx = 0, pj_uint32_t bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR)
    {
        pj_uint8_t *slot = nullptr;
        pj_size_t room = 0;
        EXPECT_EQ(ko_stream_cache_get_buffer(c, &slot, &room), PJ_SUCCESS);
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!bytes.empty())
            std::memcpy(slot, bytes.data(), bytes.size());
        // Voice activity is fixed at 1 here, even for an empty entry; bit_info is dropped to 0
        // when there are no bytes.
        EXPECT_EQ(ko_stream_cache_push(c, bytes.size(), number, 1, time,
                                       bytes.empty() ? 0 : bit_info, 1, PJ_FALSE, dtx),
                  PJ_SUCCESS);
        ko_stream_cache_unlock(c);
    }

    /* Every unsent entry, oldest first; the cache stays locked until
     * ko_stream_cache_unlock. */
    static std::vector<ko_stream_cache_entry *> unsent(ko_stream_cache *c)
    {
        std::vector<ko_stream_cache_entry *> out(64);
        // Passes the room in and comes back as the number of entries found. 64 is twice the
        // default cache size, so a default cache fits.
        unsigned n = (unsigned)out.size();
        EXPECT_EQ(ko_stream_cache_get_unsent(c, out.data(), &n, 0), PJ_SUCCESS);
        out.resize(n);
        return out;
    }

    pjmedia_endpt *endpt_ = nullptr;
    // Filled by open() and cache() and emptied of use in TearDown, so a test must not release
    // these objects itself.
    std::vector<pjmedia_codec *> codecs_;
    std::vector<ko_stream_cache *> caches_;
};

} // namespace ko_test

#endif
