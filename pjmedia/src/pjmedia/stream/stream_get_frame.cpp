/* The playback side of a decoding audio stream: one port frame per pull,
 * filled from the jitter buffer with decoded, concealed or zero frames,
 * the loss buckets kept, and the NACK request built at the end. */
#include "stream_rx_int.h"

#include <pjmedia-codec/ko_opus_packet.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using stream_rx::Busy;
using stream_rx::Lock;
using stream_rx::name_of;

namespace {

// Fills one port frame of 16-bit samples per pull from the jitter buffer. Each pass of the pull
// loop takes one jitter buffer frame and decodes it, conceals it, writes zeroes, or drops it as
// silence, with the buffer's mutex held throughout. Decoding a frame also updates the loss record,
// which compares the current time with the moment the next frame was due. This constant is the
// shortest gap, in milliseconds, that enters the loss buckets.
const unsigned kLossPeriodMs = 120;

bool can_conceal(const pjmedia_stream *s)
{
    // The codec must offer recovery, have it switched on, and not have used up its run of
    // concealed frames; the run ends when a real frame arrives.
    return s->codec->op->recover && (s->codec_param.setting.flags & PJMEDIA_CODEC_PLC_MASK) &&
           s->plc_cnt < s->max_plc_cnt;
}

/* One concealed frame into out; the samples written, 0 when none. */
unsigned conceal(pjmedia_stream *s, pj_int16_t *out, unsigned room)
{
    pjmedia_frame f;
    pj_bzero(&f, sizeof(f));
    f.buf = out;
    // Room is in 16-bit samples, capacity in bytes.
    f.capacity = (pj_size_t)room * 2;
    if (s->codec->op->recover(s->codec, room * 2, &f) != PJ_SUCCESS)
        return 0;
    const unsigned n = (unsigned)PJ_MIN(f.size / 2, (pj_size_t)room);
    // Only a call that produced samples uses up part of the allowed run.
    if (n)
        ++s->plc_cnt;
    return n;
}

void note_type(pjmedia_stream *s, pj_uint8_t type)
{
    // Keeps the length of the current run of equal types: normal, normal, missing leaves missing
    // with a count of 1.
    if (type == s->jb_last_frm) {
        ++s->jb_last_frm_cnt;
    } else {
        s->jb_last_frm = type;
        s->jb_last_frm_cnt = 1;
    }
}

/* Whether a CELT-marked frame is silence: the packet's voice flags, else
 * (a check that cannot tell) the decoder's after decoding. */
enum Voice
{
    kVoice,
    kSilent,
    kUnknown
};

Voice voice_of(const pjmedia_frame &in)
{
    pj_bool_t vad = PJ_FALSE;
    if (ko_opus_check_vad_flags(static_cast<const pj_uint8_t *>(in.buf), in.size, &vad) !=
        PJ_SUCCESS)
        return kUnknown;
    return vad ? kVoice : kSilent;
}

} // namespace

PJ_DEF(pj_status_t) stream_update_frame_loss(pjmedia_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    // Nothing is due before the first decoded frame, and a gap counts only if the previous frame
    // was not a normal or CELT one. The caller must therefore run this before it records the new
    // type and the new due time.
    if (!s->next_decode_at || s->jb_last_frm == PJMEDIA_JB_NORMAL_FRAME ||
        s->jb_last_frm == PJMEDIA_JB_CELT_FRAME)
        return PJ_SUCCESS;
    const pj_uint64_t now = stream_rx::now_ms(s);
    if (now <= s->next_decode_at)
        return PJ_SUCCESS;
    const pj_uint64_t gap = now - s->next_decode_at;
    pjmedia_stream_frame_loss &f = s->frame_loss;
    f.interval = kLossPeriodMs;
    f.total += (pj_uint32_t)gap;
    if (gap < kLossPeriodMs)
        return PJ_SUCCESS;
    /* The buckets keep lost time, as the total does. */
    ++f.period_count;
    // The thresholds double: 120, 240, 480 and 960 ms. A frame due at 1000 and decoded at 1300 has
    // a gap of 300, which is added to the total and to the first two buckets.
    for (unsigned i = 0; i < 4; ++i) {
        if (gap >= (pj_uint64_t)kLossPeriodMs << i)
            f.loss[i] += (pj_uint32_t)gap;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_get_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    pjmedia_stream *s = port ? static_cast<pjmedia_stream *>(port->port_data.pdata) : nullptr;
    if (!s || !frame)
        return PJ_EINVAL;
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    frame->size = 0;
    Busy busy(s, PJMEDIA_STREAM_BUSY_GET);
    if (!busy.in())
        return PJ_EIGNORED;
    if (!s->dec || !s->jb || !s->codec || !s->codec->op || !s->codec->op->decode ||
        !s->samples_per_frame)
        return PJ_EINVALIDOP;
    // A paused channel still succeeds, with the frame left at type NONE and size 0.
    if (s->dec->paused)
        return PJ_SUCCESS;
    pj_int16_t *out = static_cast<pj_int16_t *>(frame->buf);
    unsigned want = PJMEDIA_PIA_SPF(&s->port.info);
    // A capacity of 0 is taken as not given, and the full port frame is then written.
    if (frame->capacity && frame->capacity / 2 < want)
        want = (unsigned)(frame->capacity / 2);
    if (!out || !want)
        return PJ_EINVAL;

    const unsigned ptime = s->codec_param.info.frm_ptime;
    unsigned filled = 0;    /* samples written, zeroes included */
    unsigned made = 0;      /* of them decoded or concealed */
    Lock jb(s->jb_mutex);
    (void)pjmedia_jbuf_update_uniform_delay(s->jb);
    /* A silent CELT frame gives its place to the next one, at most as
     * often as the buffer held frames when the pull began. */
    unsigned drops_left = pjmedia_jbuf_get_size(s->jb);
    // Each pass either writes samples or uses up one of the limited drops, so the loop must end.
    while (filled < want) {
        const unsigned room = want - filled;
        pjmedia_frame in;
        pj_bzero(&in, sizeof(in));
        in.buf = s->rx.frame_buf;
        in.capacity = PJ_MIN((pj_size_t)s->frame_size, sizeof(s->rx.frame_buf));
        // Stays in force if the jitter buffer sets no type, so the pass is handled as a lost
        // frame.
        pj_uint8_t type = PJMEDIA_JB_MISSING_FRAME;
        int seq = 0;
        (void)get_frame4(s->jb, &in, &type, &seq);

        if (type == PJMEDIA_JB_MISSING_FRAME) {
            const unsigned n = can_conceal(s) ? conceal(s, out + filled, room) : 0;
            if (!n) {
                pj_bzero(out + filled, (pj_size_t)room * 2);
                // Once concealment fails, the whole rest of the port frame is silence and no
                // further frame is taken in this pull.
                filled = want;
            } else {
                filled += n;
                made += n;
            }
        } else if (type == PJMEDIA_JB_ZERO_EMPTY_FRAME ||
                   type == PJMEDIA_JB_ZERO_PREFETCH_FRAME) {
            if (type != s->jb_last_frm) {
                pjmedia_jb_state state;
                if (pjmedia_jbuf_get_state(s->jb, &state) == PJ_SUCCESS)
                    PJ_LOG(5, (name_of(s), "Jitter buffer empty (prefetch=%d), type %d",
                               state.prefetch, (int)type));
            }
            // With an empty buffer there is no next frame to fetch, so concealment repeats until
            // the frame is full or its limit is reached, and zeroes cover the rest.
            while (filled < want && can_conceal(s)) {
                const unsigned n = conceal(s, out + filled, want - filled);
                if (!n)
                    break;
                filled += n;
                made += n;
            }
            if (filled < want)
                pj_bzero(out + filled, (pj_size_t)(want - filled) * 2);
            filled = want;
        } else {
            const bool celt = type == PJMEDIA_JB_CELT_FRAME;
            if (in.bit_info == PJMEDIA_AUD_FRM_OPUS_REDUNDANCY)
                ++s->rx.prefix_taken;
            // Any arriving frame, even one that then fails to decode, allows a full run of
            // concealment again.
            s->plc_cnt = 0;
            Voice voice = celt ? voice_of(in) : kVoice;
            if (celt && voice == kSilent && drops_left) {
                --drops_left;
                (void)pjmedia_jbuf_note_dropped_frame(s->jb);
                // Skips the type record and the decode times as well, so a dropped frame leaves no
                // trace in them. With no drops left, silence is decoded and played.
                continue;
            }
            if (celt && voice != kUnknown)
                (void)jbuf_update_get(s->jb);
            pjmedia_frame dec;
            pj_bzero(&dec, sizeof(dec));
            dec.buf = out + filled;
            dec.capacity = (pj_size_t)room * 2;
            /* Only the room left: a frame that does not fit is refused,
             * never written past the port frame. */
            pj_status_t st = s->codec->op->decode(s->codec, &in, room * 2, &dec);
            unsigned n = st == PJ_SUCCESS ? (unsigned)PJ_MIN(dec.size / 2, (pj_size_t)room) : 0;
            if (st == PJ_SUCCESS && celt && voice == kUnknown) {
                if (!dec.vad && drops_left) {
                    --drops_left;
                    (void)pjmedia_jbuf_note_dropped_frame(s->jb);
                    // The samples are already in the output, but filled has not moved, so the next
                    // frame overwrites them.
                    continue;
                }
                (void)jbuf_update_get(s->jb);
            }
            if (!n) {
                if (st != PJ_SUCCESS)
                    PJ_LOG(4, (name_of(s), "%s: %s [err:%d]", name_of(s),
                               "codec decode() error", st));
                // A failed decode becomes one frame of zeroes. They count as filled but not as
                // made, and n is at least 1, so the loop advances.
                n = PJ_MIN(s->samples_per_frame, room);
                pj_bzero(out + filled, (pj_size_t)n * 2);
            } else {
                made += n;
                if (in.bit_info == PJMEDIA_AUD_FRM_OPUS_REDUNDANCY)
                    ++s->rx.prefix_decoded;
                if (in.inband_fec)
                    ++s->inband_fec_decoded;
            }
            filled += n;
            (void)stream_update_frame_loss(s);
            const pj_uint64_t now = stream_rx::now_ms(s);
            s->last_decoded_at = now;
            // Set after the loss update, which needed the old due time. With 20 ms frames the next
            // one is due 20 ms from now.
            s->next_decode_at = now + ptime;
            s->last_decoded_ts = (pj_uint32_t)in.timestamp.u64;
        }
        note_type(s, type);
    }
    // Built while the jitter buffer is still locked, after this pull has taken its frames.
    if (s->si.nack.on)
        (void)stream_send_audio_nack(s);
    jb.unlock();

    // One decoded or concealed stretch makes the whole frame audio: 480 made of 960 wanted gives
    // 1920 bytes. If all of it is zeroes the frame keeps type NONE and size 0.
    if (made) {
        frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame->size = (pj_size_t)want * 2;
        frame->timestamp.u64 = 0;
    }
    return PJ_SUCCESS;
}
