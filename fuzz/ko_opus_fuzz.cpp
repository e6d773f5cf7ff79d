/* The Opus codec's receive side over hostile payloads.
 *
 * Input: byte 0 picks one of the codecs below, the rest is the payload,
 * copied into a buffer of exactly its size. It runs through parse, decode
 * (as FEC data too), recover and the repacketizer operations; no output
 * size may pass its capacity and no byte behind a capacity is written. */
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
    unsigned rate, channels, ms;
    bool delayed_fec;
};

const Setup kSetups[] = {
    {16000, 1, 20, true}, {16000, 1, 20, false}, {8000, 2, 20, true},
    {48000, 1, 60, true}, {24000, 2, 40, false}, {8000, 1, 120, true},
};
const unsigned kSetupCnt = sizeof(kSetups) / sizeof(kSetups[0]);
const pj_uint8_t kGuard = 0xa5;

struct Env
{
    pj_caching_pool cp;
    pjmedia_endpt *endpt = nullptr;
    pjmedia_codec *codec[kSetupCnt] = {};

    Env()
    {
        pj_log_set_level(0);
        check(pj_init() == PJ_SUCCESS);
        pj_caching_pool_init(&cp, nullptr, 0);
        check(pjmedia_endpt_create(&cp.factory, nullptr, 0, &endpt) == PJ_SUCCESS);
        check(pjmedia_codec_opus_init(endpt) == PJ_SUCCESS);
        pjmedia_codec_mgr *mgr = pjmedia_endpt_get_codec_mgr(endpt);
        for (unsigned i = 0; i < kSetupCnt; ++i) {
            codec[i] = fuzz_open_opus(mgr, kSetups[i].rate, kSetups[i].channels,
                                      kSetups[i].ms, kSetups[i].delayed_fec);
        }
    }
};

/* An output frame over a buffer with guard bytes behind its capacity. */
struct Out
{
    std::vector<pj_uint8_t> buf;
    pjmedia_frame frame;
    unsigned cap;

    explicit Out(unsigned capacity) : buf(capacity + 16, kGuard), cap(capacity)
    {
        std::memset(&frame, 0, sizeof(frame));
        frame.buf = buf.data();
        frame.capacity = capacity;
    }
    void verify() const
    {
        check(frame.size <= cap);
        for (size_t i = cap; i < buf.size(); ++i)
            check(buf[i] == kGuard);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    static Env env;
    if (size < 1)
        return 0;
    const unsigned which = data[0] % kSetupCnt;
    pjmedia_codec *c = env.codec[which];
    const Setup &s = kSetups[which];
    std::vector<pj_uint8_t> pkt(data + 1, data + size);
    pj_uint8_t *p = pkt.empty() ? nullptr : pkt.data();
    const unsigned fs = s.rate * s.ms / 1000;

    /* Parse, and every frame it gives back through the codec. */
    pjmedia_frame frames[KO_OPUS_MAX_FRAMES];
    std::memset(frames, 0, sizeof(frames));
    unsigned cnt = (data[0] >> 4) % 4 == 0 ? 2 : KO_OPUS_MAX_FRAMES;
    pj_timestamp ts;
    ts.u64 = 1u << 20;
    const pj_status_t st = c->op->parse(c, p, pkt.size(), &ts, 120, &cnt, frames);
    check(st == PJ_SUCCESS || cnt == 0);
    check(cnt <= KO_OPUS_MAX_FRAMES);
    for (unsigned i = 0; i < cnt; ++i) {
        check(frames[i].size <= frames[i].capacity);
        check(frames[i].timestamp.u64 <= ts.u64);
    }
    if (st == PJ_SUCCESS && cnt)
        c->op->repacketizer_init(c, PJMEDIA_CODEC_REPACK_FIRST);

    /* Whole packet and each frame: decode, as FEC data, and the repacketizers. */
    std::vector<pjmedia_frame> inputs;
    pjmedia_frame whole;
    std::memset(&whole, 0, sizeof(whole));
    whole.type = PJMEDIA_FRAME_TYPE_AUDIO;
    whole.buf = p;
    whole.size = pkt.size();
    whole.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
    inputs.push_back(whole);
    for (unsigned i = 0; i < cnt && i < 4; ++i)
        inputs.push_back(frames[i]);
    const unsigned room = (data[0] & 8) ? fs * 2 * s.channels : fs * s.channels;
    for (pjmedia_frame &in : inputs) {
        for (int fec = 0; fec < 2; ++fec) {
            in.inband_fec = (pj_uint32_t)fec;
            Out o(room);
            c->op->decode(c, &in, room + 100, &o.frame);
            o.verify();
        }
        const unsigned limit = in.size > 1 ? (unsigned)in.size * 2 : 0;
        c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_FIRST, &in, limit);
        c->op->repacketizer_cat(c, PJMEDIA_CODEC_REPACK_SECOND, &in, 0);
    }
    Out rec(room);
    c->op->recover(c, room + 100, &rec.frame);
    rec.verify();

    for (unsigned which_rp : {PJMEDIA_CODEC_REPACK_FIRST, PJMEDIA_CODEC_REPACK_SECOND}) {
        for (unsigned cap : {1u, 60u, 1500u}) {
            Out o(cap);
            unsigned len = cap + 50;    /* the frame's capacity is the bound */
            c->op->repacketizer_out(c, which_rp, PJMEDIA_AUD_FRM_OPUS_REGULAR, &len, &o.frame);
            check(len <= cap);
            o.verify();
            Out r(cap);
            len = cap;
            c->op->repacketizer_out_range(c, which_rp, PJMEDIA_AUD_FRM_OPUS_REGULAR, 1, -1, &len,
                                          &r.frame);
            check(len <= cap);
            r.verify();
            Out f(cap);
            len = cap;
            int last = -1;
            c->op->repacketizer_out_fit(c, which_rp, PJMEDIA_AUD_FRM_OPUS_REGULAR, 0, &last,
                                        &len, &f.frame);
            check(len <= cap);
            f.verify();
        }
        c->op->repacketizer_init(c, which_rp);
    }
    return 0;
}
