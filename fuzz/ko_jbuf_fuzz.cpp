/* The jitter buffer driven by hostile input.
 *
 * Input: a header byte (bits 0-1 capacity class, bit 2 video, bit 3 CELT
 * support, bit 4 FEC look-ahead, bits 5-7 discard algorithm and stretch),
 * then operations, each an opcode byte and its arguments: puts of any
 * frame number, size, bit information and bytes; gets into buffers of
 * exactly the capacity the input names; peeks, removals, resets, DTX,
 * dropped frames, the three NACK builders with any room, and clock steps.
 * The buffer never writes past a caller's room, never reports more NACK
 * entries than the room, and its size stays within the capacity. */
#include <pjmedia/stream/jbuf.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

// Time the jitter buffer sees, in milliseconds. Only the clock-step operation moves it, so a saved
// input replays with the same timing.
pj_uint64_t g_ms;

void fuzz_clock(void *, pj_timestamp *now) { now->u64 = g_ms; }

const pj_uint8_t kGuard = 0xA5;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const pj_uint8_t *data, size_t size)
{
    // The caching pool outlives a single input, while the pool made from it below is created and
    // released per input. The static initialiser that follows sets it up once, before its first
    // use.
    static pj_caching_pool cp;
    static bool once = [] {
        pj_log_set_level(0);
        pj_init();
        pj_caching_pool_init(&cp, nullptr, 0);
        return true;
    }();
    (void)once;
    Reader r{data, size};
    const pj_uint8_t hdr = r.u8();
    static const unsigned kCaps[4] = {1, 7, 50, 100};
    const unsigned cap = kCaps[hdr & 3];
    const unsigned frame_size = 64;
    pj_pool_t *pool = pj_pool_create(&cp.factory, "fuzz_jbuf", 4000, 4000, nullptr);
    if (!pool)
        return 0;
    pjmedia_jbuf *jb = nullptr;
    // Bit 5 does double duty: it turns on the disorder value 12 and is also the low bit of the
    // discard choice (hdr >> 5) % 5. Header 0xE0 gives 7 % 5 = 2 for discard, disorder 12 and
    // stretch on.
    const int disorder = (hdr & 0x20) ? 12 : 0;
    if (pjmedia_jbuf_create(pool, "jb", frame_size, 20, 16000, cap, 90, disorder, 1, 100, 5,
                            1.5f, 25, (hdr >> 2) & 1, (hdr >> 3) & 1, (hdr >> 4) & 1,
                            &jb) != PJ_SUCCESS) {
        pj_pool_release(pool);
        return 0;
    }
    // The clock is a global, so it is rewound here; otherwise one input would start at the time
    // the previous one ended.
    g_ms = 1000;
    check(pjmedia_jbuf_set_clock(jb, &fuzz_clock, nullptr, 1000) == PJ_SUCCESS);
    (void)pjmedia_jbuf_set_discard(jb, (hdr >> 5) % 5);
    (void)pjmedia_jbuf_set_stretch(jb, (hdr >> 7) & 1);
    (void)pjmedia_jb_pk(pool, 4, 40, 2, 10000, 20000, (pj_uint8_t)(hdr % 3), jb);

    int ops = 0;
    // The cap of 2000 operations bounds the time a long input can take. An operation cut off by
    // the end of the input still runs, with zeros for its missing arguments.
    while (r.more() && ops++ < 2000) {
        const pj_uint8_t op = r.u8();
        // The opcode modulo 10 picks the operation, and bit 4 of the same byte serves as a flag
        // for puts and gets. Bytes 10 and 20 are both puts, but only 20 (0x14) has the flag set.
        switch (op % 10) {
        case 0:
        case 1:
        case 2: {
            const int seq = (int)r.u16();
            // Lengths run from 0 to 71, so some frames exceed the 64-byte frame size by up to 7
            // bytes.
            const size_t len = r.u8() % (frame_size + 8);
            const pj_uint32_t bit = r.u8() % 8;
            std::vector<pj_uint8_t> bytes(len);
            for (size_t i = 0; i < len; ++i)
                bytes[i] = r.u8();
            pjmedia_frame f;
            std::memset(&f, 0, sizeof(f));
            f.buf = bytes.empty() ? nullptr : bytes.data();
            f.size = len;
            f.bit_info = bit;
            // Drawn separately from the seq argument, so the two numbers may disagree.
            f.seq = (pj_uint32_t)r.u16();
            // One 20 ms frame at 16000 Hz is 320 samples, so frame 3 is stamped 960.
            f.timestamp.u64 = (pj_uint64_t)seq * 320;
            (void)pjmedia_jbuf_put_frame3(jb, seq, &f, (op >> 4) & 1);
            break;
        }
        case 3:
        case 4: {
            // Room runs from 0 to 79, which covers none, too little, exactly enough and more than
            // a full frame.
            const size_t room = r.u8() % (frame_size + 16);
            std::vector<pj_uint8_t> buf(room + 128, kGuard);
            pj_size_t got = 0;
            pj_uint8_t type = 0;
            pj_uint32_t bit = 0, ts = 0;
            int seq = 0;
            check(pjmedia_jbuf_get_frame3(jb, buf.data(), room, &got, &type, &bit, &ts, &seq) ==
                  PJ_SUCCESS);
            check(got <= room);
            /* The stream drops what comes out as CELT and says so. */
            if (type == PJMEDIA_JB_CELT_FRAME)
                (void)pjmedia_jbuf_note_dropped_frame(jb);
            // The scan starts at room, not at got: bytes between the two belong to the caller's
            // room and may change.
            for (size_t i = room; i < buf.size(); ++i)
                check(buf[i] == kGuard);
            if ((op >> 4) & 1)
                (void)jbuf_update_get(jb);
            break;
        }
        case 5: {
            const void *b = nullptr;
            pj_size_t sz = 0;
            pj_uint8_t type = 0;
            pj_timestamp at;
            (void)pjmedia_jbuf_peek_frame(jb, r.u8(), &b, &sz, &type, nullptr, nullptr, nullptr,
                                          &at);
            // sz starts at 0, so a peek that finds nothing and leaves it alone passes.
            check(sz <= frame_size);
            break;
        }
        case 6:
            (void)pjmedia_jbuf_remove_frame(jb, r.u8() % 8);
            break;
        case 7: {
            // One byte picks both the call and its argument. From 192 up it is a minimum delay in
            // steps of 20: 200 gives 160, and 255 gives the largest, 1260.
            const pj_uint8_t k = r.u8();
            if (k < 32)
                (void)pjmedia_jbuf_reset(jb);
            else if (k < 64)
                (void)pjmedia_jbuf_reset_partial(jb);
            else if (k < 128)
                (void)pjmedia_jbuf_set_dtx(jb, k & 1);
            else if (k < 160)
                (void)pjmedia_jbuf_apply_dtx_adjust(jb, k & 3);
            else if (k < 192)
                (void)pjmedia_jbuf_note_dropped_frame(jb);
            else
                (void)pjmedia_jbuf_set_min_delay(jb, (unsigned)(k - 192) * 20);
            break;
        }
        case 8: {
            const unsigned room = r.u8() % 130;
            std::vector<pj_uint16_t> seqs(room + 4, 0xA5A5);
            // count goes in as the room and comes back as the number of entries.
            unsigned count = room, total = 0;
            // The remainder by 3 picks the builder, bit 3 is a flag and the high nibble a
            // quantity. 0x2B (43) leaves 1, so it builds by timestamp with the flag set and 2 * 80
            // = 160.
            const pj_uint8_t which = r.u8();
            const pj_uint64_t skip = (pj_uint64_t)r.u8() * 1000;
            const unsigned age = r.u8();
            // With no room the builder gets a null pointer, although the vector still holds its
            // four guard entries.
            pj_uint16_t *p = room ? seqs.data() : nullptr;
            if (which % 3 == 0)
                (void)build_audio_nack_seqs(jb, p, &count, skip, age, which & 8);
            else if (which % 3 == 1)
                (void)build_audio_nack_seqs_by_ts(jb, p, &count, skip, age, which & 8,
                                                  (which >> 4) * 80);
            else
                (void)build_video_nack_seqs(jb, p, &count, &total, which >> 4, age);
            check(count <= room);
            for (unsigned i = room; i < seqs.size(); ++i)
                check(seqs[i] == 0xA5A5);
            break;
        }
        default:
            g_ms += r.u8();
            break;
        }
        // Checked after every operation, so a broken size is caught at the step that caused it.
        check(pjmedia_jbuf_get_size(jb) <= cap);
        check(pjmedia_jbuf_get_eff_size(jb) >= 0);
    }
    pjmedia_jb_state st;
    check(pjmedia_jbuf_get_state(jb, &st) == PJ_SUCCESS);
    (void)pjmedia_jbuf_destroy(jb);
    // The buffer was created from this pool, so it is destroyed first.
    pj_pool_release(pool);
    return 0;
}
