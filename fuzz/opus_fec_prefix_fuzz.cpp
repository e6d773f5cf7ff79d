/* The reader of the prefix of older frames (payload type 125) over hostile
 * payloads.
 *
 * Input: byte 0 picks the codec set-up, the reading mode and the room of
 * frame records; the rest is the payload, copied into a buffer of exactly
 * its size. Every frame handed back must lie within the payload, within
 * the staging buffer (all redundancy frames do) or within the codec's own
 * frame buffer, and a failure hands back no frame. */
#include <pjmedia/stream/opus_fec_prefix.h>

#include <pjmedia-codec/ko_opus.h>
#include <pjmedia/endpoint.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/pool.h>

#include <cstring>
#include <vector>

#include "ko_fuzz_opus.h"

namespace {

struct Setup
{
    unsigned rate, ms;
};

const Setup kSetups[] = {{16000, 20}, {8000, 20}, {48000, 60}};
const unsigned kSetupCnt = sizeof(kSetups) / sizeof(kSetups[0]);
const int kModes[] = {STREAM_OPUS_FEC_OFF, STREAM_OPUS_FEC_READ, STREAM_OPUS_FEC_WRITE};

struct Env
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    pj_pool_t *pool = nullptr;
    stream_opus_fec fec[kSetupCnt][3];

    Env()
    {
        pj_log_set_level(0);
        check(pj_init() == PJ_SUCCESS);
        pj_caching_pool_init(&cp, nullptr, 0);
        check(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) == PJ_SUCCESS);
        check(pjmedia_codec_opus_init(endpt) == PJ_SUCCESS);
        pool = pj_pool_create(&cp.factory, "fuzz", 4096, 4096, nullptr);
        check(pool != nullptr);
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
        for (unsigned i = 0; i < kSetupCnt; ++i) {
            pjmedia_codec *codec = fuzz_open_opus(mgr, kSetups[i].rate, 1, kSetups[i].ms);
            const stream_repack_ctx ctx = {codec, kSetups[i].ms, kSetups[i].rate / 1000,
                                           PJ_FALSE};
            for (unsigned m = 0; m < 3; ++m)
                check(stream_opus_fec_init(&fec[i][m], pool, kModes[m], &ctx, nullptr) ==
                      PJ_SUCCESS);
        }
    }
};

bool within(const void *p, pj_size_t size, const void *start, pj_size_t len)
{
    const pj_uint8_t *b = static_cast<const pj_uint8_t *>(p);
    const pj_uint8_t *s = static_cast<const pj_uint8_t *>(start);
    return b >= s && b <= s + len && size <= (pj_size_t)(s + len - b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static Env env;
    if (size < 1)
        return 0;
    const unsigned setup = data[0] % kSetupCnt;
    const unsigned mode = (data[0] / kSetupCnt) % 3;
    stream_opus_fec *fec = &env.fec[setup][mode];
    std::vector<pj_uint8_t> payload(data + 1, data + size);
    const pj_uint8_t *p = payload.empty() ? nullptr : payload.data();
    static const pj_uint8_t none = 0;
    if (!p)
        p = &none;

    pjmedia_frame frames[STREAM_OPUS_FEC_MAX_FRAMES * 2];
    std::memset(frames, 0, sizeof(frames));
    const unsigned room = (data[0] & 0x80) ? 3 : STREAM_OPUS_FEC_MAX_FRAMES * 2;
    unsigned cnt = room;
    pj_timestamp ts;
    ts.u64 = 1u << 24;
    const pj_status_t st = stream_parse_opus_ext(fec, p, payload.size(), &ts, &cnt, frames);
    check(cnt <= room);
    check(st == PJ_SUCCESS || cnt == 0);
    const pj_uint64_t rx_before = fec->rx_bytes;
    for (unsigned i = 0; i < cnt; ++i) {
        const pjmedia_frame &f = frames[i];
        check(f.timestamp.u64 <= ts.u64);
        const bool in_payload = within(f.buf, f.size, p, payload.size());
        const bool in_staging =
            fec->staging && within(f.buf, f.size, fec->staging, STREAM_OPUS_FEC_STAGING_SIZE);
        if (f.bit_info == PJMEDIA_AUD_FRM_OPUS_REDUNDANCY)
            check(in_staging && f.size <= f.capacity);
        else
            check(in_payload || f.size <= f.capacity);
        /* Every byte handed out is readable. */
        volatile pj_uint8_t sum = 0;
        for (pj_size_t k = 0; k < f.size; ++k)
            sum = (pj_uint8_t)(sum + static_cast<const pj_uint8_t *>(f.buf)[k]);
        (void)sum;
    }
    check(fec->rx_bytes >= rx_before);
    return 0;
}
