/* The Opus codec's operations: encoder and decoder set-up from the codec
 * parameters, encoding with voice-activity and redundancy bookkeeping,
 * decoding with in-band FEC (optionally one frame late), concealment,
 * splitting multi-frame packets, statistics. */
#include "ko_opus_int.h"

#include <pjmedia-codec/ko_opus_packet.h>
#include <pjmedia/errno.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cmath>
#include <cstring>

#define THIS_FILE KO_OPUS_THIS_FILE

// Matches the ko_opus_counter_func signature, so ko_opus_codec_set_counter can install it as the
// default. The user argument is ignored, and ts starts at 0 so that a failed read yields 0 and not
// stack contents.
PJ_DEF(pj_uint64_t) ko_opus_hr_counter(void *)
{
    pj_timestamp ts;
    ts.u64 = 0;
    pj_get_timestamp(&ts);
    return ts.u64;
}

// The result is a divisor in ticks_to_ms, so it must not be zero: when the platform gives no
// frequency or reports 0, one million ticks per second stands in.
PJ_DEF(pj_uint64_t) ko_opus_hr_freq(void)
{
    pj_timestamp f;
    f.u64 = 0;
    if (pj_get_timestamp_freq(&f) != PJ_SUCCESS || f.u64 == 0)
        return 1000000;
    return f.u64;
}

namespace {

/* The bitrate above which a fixed bitrate is left to the library. */
const pj_uint32_t k_max_fixed_bps = 51000;

/* Frame lengths the codec opens with: each sizes 48 frame buffers. */
const unsigned k_frame_ms[] = {20, 40, 60, 80, 100, 120};

/* Samples per channel of the longest Opus frame (120 ms at 48 kHz). */
const int k_max_frame_samples = 5760;

/* Per-packet failure lines: the first, then one in this many. */
const pj_uint32_t k_log_every = 100;

// The cast holds only while the pjmedia_codec is the first thing in ko_opus_codec, so that both
// share one address. It does no check of its own; callers test for null first.
ko_opus_codec *to_codec(pjmedia_codec *codec)
{
    return reinterpret_cast<ko_opus_codec *>(codec);
}

/* A bounded signed decimal; PJ_FALSE for anything else. */
pj_bool_t parse_int(const pj_str_t *s, long *out)
{
    // Eleven characters are enough for "-2147483648", sign included, and keep the running value
    // far below the range of long long, so the loop needs no overflow test.
    if (!s || !s->ptr || s->slen <= 0 || s->slen > 11)
        return PJ_FALSE;
    pj_ssize_t i = 0;
    pj_bool_t neg = PJ_FALSE;
    if (s->ptr[0] == '-' || s->ptr[0] == '+') {
        neg = s->ptr[0] == '-';
        i = 1;
    }
    // A lone sign has no digits and is refused. Because the whole string must be digits, "12a" is
    // refused too, and out is written only on success.
    if (i >= s->slen)
        return PJ_FALSE;
    long long v = 0;
    for (; i < s->slen; ++i) {
        const char ch = s->ptr[i];
        if (ch < '0' || ch > '9')
            return PJ_FALSE;
        v = v * 10 + (ch - '0');
    }
    *out = (long)(neg ? -v : v);
    return PJ_TRUE;
}

// The comparison ignores case and covers the whole name, so "CBR" matches "cbr" but "cbr2" does
// not. A null or unset name matches nothing.
pj_bool_t name_is(const pj_str_t *name, const char *text)
{
    return name && name->ptr && pj_stricmp2(name, text) == 0;
}

// Unknown modes fall back to VoIP, so the result can go to the library without a further check.
int app_of(pj_int32_t mode)
{
    switch (mode) {
    case PJMEDIA_CODEC_APP_AUDIO:
        return OPUS_APPLICATION_AUDIO;
    case PJMEDIA_CODEC_APP_LOW_DELAY:
        return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    default:
        return OPUS_APPLICATION_VOIP;
    }
}

opus_int32 vad_use_of(pj_int32_t use)
{
    return use == 1 ? OPUS_VAD_USE_CELT : use == 2 ? OPUS_VAD_USE_ALWAYS : OPUS_VAD_USE_DEFAULT;
}

opus_int32 vad_mode_of(pj_int32_t mode)
{
    return mode == 1 ? OPUS_VAD_MODE_ACTIVITY_MINUS_MUSIC : OPUS_VAD_MODE_ACTIVITY;
}

// The fallback decides what a failed read means to a caller that compares before setting. Passing
// the wanted value makes a failure look like "already so" and nothing is set; passing a value
// outside the valid range, such as -1 for a percentage, forces the set.
int enc_get(ko_opus_codec *c, int request, int fallback)
{
    opus_int32 v = 0;
    return c->lib->encoder_ctl(c->enc, request, &v) == OPUS_OK ? (int)v : fallback;
}

// The library's result is handed back, but the callers here do not look at it: a request the
// library refuses leaves its own setting in place.
int enc_set(ko_opus_codec *c, int request, int value)
{
    return c->lib->encoder_ctl(c->enc, request, (opus_int32)value);
}

// Goes through long double because ticks * 1000 could overflow 64 bits on a fast counter. The
// result is cut to whole milliseconds: 2,500,000 ticks at 1 GHz give 2. counter_freq must not be
// zero.
pj_uint64_t ticks_to_ms(const ko_opus_codec *c, pj_uint64_t ticks)
{
    return (pj_uint64_t)((long double)ticks * 1000.0L / (long double)c->counter_freq);
}

/* Closes the segment since the last bitrate change at seg_bps (the
 * encoder's bitrate over it; automatic segments are left out) and starts
 * one at next_bps. */
void account_bitrate(ko_opus_codec *c, int seg_bps, int next_bps)
{
    // The sum is weighted by time, in bps times ms, so dividing it by bitrate_ms gives the
    // average. With 2000 ms at 24000 bps and 1000 ms at 48000 bps it is 96,000,000 / 3000 = 32000
    // bps. A counter that did not advance adds nothing.
    const pj_uint64_t now = ko_opus_now(c);
    const pj_uint64_t ms = now > c->bitrate_since ? ticks_to_ms(c, now - c->bitrate_since) : 0;
    if (seg_bps > 0) {
        c->bitrate_sum += ms * (pj_uint64_t)seg_bps;
        c->bitrate_ms += ms;
    }
    c->bitrate_since = now;
    c->bitrate = next_bps;
}

// Has a side effect: each call advances the count, so it must be called once per failure and only
// when there is one. The count is shared by the parse and hold failures, which therefore thin out
// each other's lines.
pj_bool_t log_due(ko_opus_codec *c)
{
    return (c->bad_frame_logs++ % k_log_every) == 0;
}

/* The redundancy flag of a packet's first frame, with the SILK frame count
 * and channels of its TOC as the packet inspectors read them. */
pj_bool_t first_frame_has_lbrr(ko_opus_codec *c, const pj_uint8_t *pkt, pj_size_t len)
{
    // The top bit of the TOC byte marks a CELT-only packet, which has no SILK layer and so no
    // redundancy flag. The length limit keeps the cast to opus_int32 below from going negative.
    if (!pkt || len < 2 || len > 0x7fffffff || (pkt[0] & 0x80))
        return PJ_FALSE;
    unsigned char toc = 0;
    const unsigned char *frames[48];
    opus_int16 sizes[48];
    const int n = c->lib->packet_parse(pkt, (opus_int32)len, &toc, frames, sizes, nullptr);
    // A frame of one byte or none has no SILK header worth reading, and an empty one has no byte
    // at frames[0][0] at all.
    if (n < 1 || sizes[0] <= 1)
        return PJ_FALSE;
    const unsigned config = (toc >> 3) & 0x0f;
    // A table of sixteen two-bit entries, indexed by config, which is below 16 because CELT-only
    // was ruled out. Each group of four in configs 0 to 11 reads 1, 1, 2, 3, for 10, 20, 40 and 60
    // ms; configs 12 to 15 (hybrid) all read 1.
    const unsigned silk_frames = (0x55E5E5E5u >> (2 * config)) & 3u;
    const unsigned channels = (toc & 0x04) ? 2 : 1;
    const pj_uint8_t b = frames[0][0];
    for (unsigned ch = 0; ch < channels; ++ch) {
        // Each channel's header bits are one voice flag per SILK frame and then its redundancy
        // flag, from the top bit down. Mono 20 ms tests position 1, mask 0x40. The largest case,
        // the second channel of stereo 60 ms, is 1 * 4 + 3 = 7, mask 0x01, so one byte is enough.
        const unsigned pos = ch * (silk_frames + 1) + silk_frames;
        if (b & (0x80u >> pos))
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

/* -dBov of the samples, 127 for silence or none. */
pj_uint8_t level_of(const pj_int16_t *pcm, unsigned n)
{
    if (!pcm || n == 0)
        return 127;
    double sum = 0;
    for (unsigned i = 0; i < n; ++i)
        sum += (double)pcm[i] * pcm[i];
    // Full scale is 32767. An RMS of 3277 gives about -20 dB and so a level of 20. Zero is
    // returned early as 127 because its logarithm is not finite.
    const double rms = std::sqrt(sum / n);
    if (rms <= 0)
        return 127;
    double l = 20.0 * std::log10(rms / 32767.0);
    if (l < -127)
        l = -127;
    if (l > 0)
        l = 0;
    return (pj_uint8_t)((-(int)std::lround(l)) & 0x7f);
}

// The usable output size is the smaller of the caller's out_size and the frame's capacity; a
// capacity of 0 counts as not given. It is held to the largest opus_int32, since the encoder takes
// the size as one. A null buffer gives 0, which callers refuse.
unsigned room_of(const pjmedia_frame *out, unsigned out_size)
{
    if (!out->buf)
        return 0;
    pj_size_t room = out_size;
    if (out->capacity && out->capacity < room)
        room = out->capacity;
    return room > 0x7fffffff ? 0x7fffffffu : (unsigned)room;
}

/* ---- codec operations ---- */

pj_status_t codec_init(pjmedia_codec *, pj_pool_t *)
{
    return PJ_SUCCESS;
}

// Pool memory cannot be given back piece by piece, so a state block is kept across opens and
// replaced only when a larger one is needed: a codec opened in stereo and then in mono keeps the
// stereo blocks. A failed allocation records size 0, so the next open tries again.
pj_status_t alloc_states(ko_opus_codec *c)
{
    const int enc_size = c->lib->encoder_get_size((int)c->channels);
    const int dec_size = c->lib->decoder_get_size((int)c->channels);
    const int rp_size = c->lib->repacketizer_get_size();
    if (enc_size <= 0 || dec_size <= 0 || rp_size <= 0)
        return PJ_EINVAL;
    if (c->enc_mem < enc_size) {
        c->enc = static_cast<OpusEncoder *>(pj_pool_alloc(c->pool, (pj_size_t)enc_size));
        c->enc_mem = c->enc ? enc_size : 0;
    }
    if (c->dec_mem < dec_size) {
        c->dec = static_cast<OpusDecoder *>(pj_pool_alloc(c->pool, (pj_size_t)dec_size));
        c->dec_mem = c->dec ? dec_size : 0;
    }
    if (!c->enc || !c->dec)
        return PJ_ENOMEM;
    return PJ_SUCCESS;
}

/* Repacketizers, frame buffers and the silence of a redundancy-only
 * encode; kept across opens that need no more. */
pj_status_t alloc_buffers(ko_opus_codec *c)
{
    const int rp_size = c->lib->repacketizer_get_size();
    for (OpusRepacketizer *&rp : c->rp) {
        if (!rp)
            rp = static_cast<OpusRepacketizer *>(pj_pool_alloc(c->pool, (pj_size_t)rp_size));
        if (!rp)
            return PJ_ENOMEM;
        // Initialised at each open, even when the memory is reused, so that no frames or packet
        // pointers from an earlier session remain.
        c->lib->repacketizer_init(rp);
    }
    c->acct.data_bytes = 0;
    c->acct.len_bytes = 0;
    c->acct.lengths_differ = PJ_FALSE;
    c->acct.first_len = -1;

    // Two bytes per sample of one channel: 20 ms at 48 kHz is 960 samples and so 1920 bytes for
    // one encoded frame. codec_parse passes this size to the library as the limit and turns a
    // longer frame into a gap.
    c->frame_buf_size = c->frame_size * 2;
    if (c->frame_buf_alloc < c->frame_buf_size) {
        for (pj_uint8_t *&b : c->frame_buf) {
            b = static_cast<pj_uint8_t *>(pj_pool_alloc(c->pool, c->frame_buf_size));
            if (!b) {
                // Some buffers may already be new and others old or null here. Recording size 0
                // makes the next open allocate the whole set again, so a mixed set is not taken as
                // complete.
                c->frame_buf_alloc = 0;
                return PJ_ENOMEM;
            }
        }
        c->frame_buf_alloc = c->frame_buf_size;
    }
    const unsigned samples = c->frame_size * c->channels;
    if (c->silence_samples < samples) {
        // Zeroed once and then only read, so it remains silence for later encodes. The size is in
        // 16-bit samples over all channels, hence times 2 for bytes.
        c->silence = static_cast<pj_int16_t *>(pj_pool_zalloc(c->pool, samples * 2));
        if (!c->silence) {
            c->silence_samples = 0;
            return PJ_ENOMEM;
        }
        c->silence_samples = samples;
    }
    return PJ_SUCCESS;
}

// Opens both directions or neither. The parameters are checked before anything in the codec
// changes, then the encoder is set up, then the buffers, then the decoder; enc_open and dec_open
// are raised as each half becomes ready, and a failure leaves both down so that open can be tried
// again.
pj_status_t codec_open(pjmedia_codec *codec, pjmedia_codec_param *param)
{
    if (!codec || !param)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);

    PJ_LOG(4, (THIS_FILE, "Using sample rate: %d", (int)param->info.clock_rate));
    /* The frame length sizes the frame buffers: it is checked first. */
    pj_bool_t frame_ok = PJ_FALSE;
    for (unsigned ms : k_frame_ms)
        frame_ok = frame_ok || param->info.frm_ptime == ms;
    if (!frame_ok || !ko_opus_rate_supported(param->info.clock_rate) ||
        (param->info.channel_cnt != 1 && param->info.channel_cnt != 2)) {
        PJ_LOG(1, (THIS_FILE, "opus open: unsupported frame length %u ms, rate %u, channels %u",
                   param->info.frm_ptime, param->info.clock_rate, param->info.channel_cnt));
        return PJ_EINVAL;
    }
    // The states and buffers may be in use by an open session, so opening again needs a
    // codec_close first.
    if (c->enc_open || c->dec_open)
        return PJ_EINVALIDOP;
    c->clock_rate = param->info.clock_rate;
    c->channels = param->info.channel_cnt;
    c->frame_ms = param->info.frm_ptime;
    // Samples per channel in one frame, for example 48000 * 20 / 1000 = 960. Buffer sizes,
    // concealment length and the timestamps of split packets all derive from it.
    c->frame_size = c->clock_rate * c->frame_ms / 1000;

    pj_status_t status = alloc_states(c);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "malloc error"));
        return status == PJ_ENOMEM ? PJ_ENOMEM : PJ_EINVAL;
    }
    // Initialising wipes the encoder state, so each setting below has to be applied after this
    // call and again at each open.
    int rc = c->lib->encoder_init(c->enc, (opus_int32)c->clock_rate, (int)c->channels,
                                  app_of(param->setting.app_mode));
    if (rc != OPUS_OK) {
        PJ_LOG(1, (THIS_FILE, "encoder_init error: %d", rc));
        return PJ_EINVAL;
    }

    const pj_uint32_t flags = param->setting.flags;
    enc_set(c, OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE);
    enc_set(c, OPUS_SET_INBAND_FEC_REQUEST, (flags & PJMEDIA_CODEC_ENC_FEC) ? 1 : 0);
    // Read back from the encoder, so the field and the log line show what the library accepted and
    // not what was asked for.
    c->enc_fec = enc_get(c, OPUS_GET_INBAND_FEC_REQUEST, 0);

    int complexity = 1;
    c->vbr = PJ_TRUE;
    c->auto_bitrate = PJ_TRUE;
    const pjmedia_codec_fmtp &ef = param->setting.enc_fmtp;
    // Entries are applied in order, so the last valid one of a repeated name wins. Values that do
    // not parse or lie outside 0 and 1 for the switches are passed over and leave the defaults set
    // above.
    for (unsigned i = 0; i < ef.cnt && i < PJMEDIA_CODEC_MAX_FMTP_CNT; ++i) {
        long v = 0;
        if (!parse_int(&ef.param[i].val, &v))
            continue;
        if (name_is(&ef.param[i].name, "encoder_complexity"))
            complexity = (int)v;
        else if (name_is(&ef.param[i].name, "cbr") && (v == 0 || v == 1))
            c->vbr = v == 0;
        else if (name_is(&ef.param[i].name, "auto_bitrate") && (v == 0 || v == 1))
            c->auto_bitrate = v == 1;
    }
    // Read before any change: it is logged as the old value, and it is also what c->complexity
    // records when the requested one lies outside 1 to 10 and is not applied.
    const int was = enc_get(c, OPUS_GET_COMPLEXITY_REQUEST, 0);
    const pj_bool_t cx_set = complexity >= 1 && complexity <= 10;
    if (cx_set)
        enc_set(c, OPUS_SET_COMPLEXITY_REQUEST, complexity);

    const pj_uint32_t avg = param->info.avg_bps;
    // A fixed rate needs "auto_bitrate" given as 0, as automatic is the default, and an average
    // within min_bps and the limit. With auto_bitrate 0 and an average of 64000, no rate is set
    // and the settings line says "auto".
    pj_bool_t fixed = !c->auto_bitrate && avg >= param->info.min_bps && avg <= k_max_fixed_bps;
    if (fixed)
        enc_set(c, OPUS_SET_BITRATE_REQUEST, (int)avg);

    if (!c->vbr)
        enc_set(c, OPUS_SET_VBR_REQUEST, 0);
    c->dtx = (flags & PJMEDIA_CODEC_DTX) != 0;
    if (c->dtx)
        enc_set(c, OPUS_SET_DTX_REQUEST, 1);
    if (param->setting.restart_inactive_cnt)
        enc_set(c, OPUS_SET_DTX_COUNT_RESET_REQUEST, 1);
    c->non_speech_bitrate = param->setting.non_speech_bitrate;
    if (c->non_speech_bitrate)
        enc_set(c, OPUS_SET_NON_SPEECH_BITRATE_REQUEST, c->non_speech_bitrate);
    enc_set(c, OPUS_SET_FORCE_CHANNELS_REQUEST, (int)c->channels);
    enc_set(c, OPUS_SET_VAD_USE_REQUEST, vad_use_of(param->setting.enc_vad_use));
    enc_set(c, OPUS_SET_VAD_MODE_REQUEST, vad_mode_of(param->setting.enc_vad_mode));

    status = alloc_buffers(c);
    if (status != PJ_SUCCESS) {
        PJ_LOG(1, (THIS_FILE, "malloc error"));
        return PJ_ENOMEM;
    }
    // Until a packet has been parsed, the statistics report one frame per packet.
    c->parse_cnt = 1;
    c->enc_open = PJ_TRUE;

    rc = c->lib->decoder_init(c->dec, (opus_int32)c->clock_rate, (int)c->channels);
    if (rc != OPUS_OK) {
        PJ_LOG(1, (THIS_FILE, "decoder_init error: %d", rc));
        // The encoder was already marked open; this takes it back so that a failed open does not
        // leave half a codec in use or block the next attempt.
        c->enc_open = PJ_FALSE;
        return PJ_EINVAL;
    }
    c->dec_gain = 0;
    const pjmedia_codec_fmtp &df = param->setting.dec_fmtp;
    for (unsigned i = 0; i < df.cnt && i < PJMEDIA_CODEC_MAX_FMTP_CNT; ++i) {
        long v = 0;
        // The limits are those of a signed 16-bit number, which is what the gain request takes, in
        // steps of 1/256 dB: 256 means 1 dB louder. Zero needs no call because a freshly
        // initialised decoder applies no gain.
        if (name_is(&df.param[i].name, "decoder_gain") && parse_int(&df.param[i].val, &v) &&
            v != 0 && v >= -32768 && v <= 32767) {
            c->dec_gain = (int)v;
            c->lib->decoder_ctl(c->dec, OPUS_SET_GAIN_REQUEST, (opus_int32)v);
        }
    }
    c->dec_fec = (flags & PJMEDIA_CODEC_DEC_FEC) != 0;
    // Delayed FEC builds on FEC, so its flag counts only when the decoder FEC flag is set too. It
    // changes how codec_decode and codec_recover work: their output then runs one packet behind
    // the input.
    c->dec_delay_fec = c->dec_fec && (flags & PJMEDIA_CODEC_DEC_DELAY_FEC) != 0;
    c->has_held = PJ_FALSE;
    c->held_len = 0;
    c->plc_type = (int)((flags & PJMEDIA_CODEC_PLC_MASK) >> PJMEDIA_CODEC_PLC_SHIFT);
    c->dec_open = PJ_TRUE;

    c->vad_threshold = param->setting.vad_threshold;
    // Zero means no threshold was given, and both library states keep their own. Otherwise the
    // same value goes to both, which is why it waits until the decoder is initialised.
    if (c->vad_threshold) {
        enc_set(c, OPUS_SET_VAD_THRESHOLD_REQUEST, c->vad_threshold);
        c->lib->decoder_ctl(c->dec, OPUS_SET_VAD_THRESHOLD_REQUEST,
                            (opus_int32)c->vad_threshold);
    }
    c->lib->decoder_ctl(c->dec, OPUS_SET_VAD_USE_REQUEST,
                        vad_use_of(param->setting.dec_vad_use));
    c->lib->decoder_ctl(c->dec, OPUS_SET_VAD_MODE_REQUEST,
                        vad_mode_of(param->setting.dec_vad_mode));
    // A percentage outside 1 to 100, including an unset 0, becomes 10.
    c->max_cpu = (param->setting.max_cpu >= 1 && param->setting.max_cpu <= 100)
                     ? param->setting.max_cpu : 10;
    c->complexity = cx_set ? complexity : was;
    c->audio_level = param->setting.calc_audio_level != 0;

    char bitrate_text[16] = "auto";
    if (fixed)
        pj_ansi_snprintf(bitrate_text, sizeof(bitrate_text), "%dbps", (int)avg);
    PJ_LOG(4, (THIS_FILE, "opus settings: encoder complexity: %d (was %d), bitrate: %s, "
               "frame length: %dms, sample_rate: %d, VBR: %d, DTX: %d, FEC: %d, channels: %d, "
               "decoder gain: %d, FEC: %d, delay: %d, PLC: %d, vad_threshold: %d, "
               "non_speech_bitrate: %d, max_cpu_pct: %d, calculate_audio_level: %d\n",
               c->complexity, was, bitrate_text, (int)c->frame_ms, (int)c->clock_rate,
               (int)c->vbr, (int)c->dtx, c->enc_fec, (int)c->channels, c->dec_gain,
               (int)c->dec_fec, (int)c->dec_delay_fec, c->plc_type, c->vad_threshold,
               c->non_speech_bitrate, (int)c->max_cpu, (int)c->audio_level));
    // Starts the first bitrate segment only once the set-up has succeeded. c->bitrate is the rate
    // credited to the time from here on; OPUS_AUTO is negative and so is not taken as a rate.
    c->bitrate_since = ko_opus_now(c);
    c->bitrate = fixed ? (int)avg : OPUS_AUTO;
    return PJ_SUCCESS;
}

pj_status_t codec_close(pjmedia_codec *codec)
{
    if (!codec)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    // Remembered before the flag is cleared: the last bitrate segment is closed only for a codec
    // that was open, so a second close adds no time, and a codec never opened does not query an
    // encoder it may not have.
    const pj_bool_t was_open = c->enc_open;
    c->enc_open = PJ_FALSE;
    c->dec_open = PJ_FALSE;
    c->has_held = PJ_FALSE;
    c->held_len = 0;
    if (was_open) {
        // The encoder can still be asked here because closing releases nothing: its state stays in
        // the pool for the next open.
        const int cur = enc_get(c, OPUS_GET_BITRATE_REQUEST, 0);
        account_bitrate(c, cur, cur);
    }
    // Stays 0 when no time was recorded at a known rate, which also avoids dividing by zero.
    const pj_uint64_t avg_bitrate = c->bitrate_ms ? c->bitrate_sum / c->bitrate_ms : 0;
    PJ_LOG(4, (THIS_FILE, "opus_codec_close: fec_cnt: %d, plc_cnt: %d, avg encode time: %d ms/s, "
               "avg decode time: %d ms/s, avg_target_bitrate: %dbps", (int)c->fec_cnt,
               (int)c->plc_cnt, (int)ko_opus_load(c->enc_ticks, c->enc_ms, c->counter_freq),
               (int)ko_opus_load(c->dec_ticks, c->dec_ms, c->counter_freq), (int)avg_bitrate));
    return PJ_SUCCESS;
}

/* VBR from a "cbr" value of 0 or 1, when the encoder's differs. */
void update_vbr(ko_opus_codec *c, long cbr, const char *line)
{
    const int vbr = cbr == 0 ? 1 : 0;
    if (enc_get(c, OPUS_GET_VBR_REQUEST, vbr) != vbr) {
        PJ_LOG(4, (THIS_FILE, line, vbr));
        enc_set(c, OPUS_SET_VBR_REQUEST, vbr);
        c->vbr = vbr != 0;
    }
}

// Works in one of three ways: a bitrate-only change, a redundancy threshold change, or a full
// update. The first two return early and ignore the other parameters. Settings are compared with
// the encoder's own values first, so repeating the same parameters causes no needless calls or log
// lines.
pj_status_t codec_modify(pjmedia_codec *codec, const pjmedia_codec_param *param)
{
    if (!codec || !param)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    if (!c->enc_open)
        return PJ_EINVALIDOP;
    const pjmedia_codec_fmtp &ef = param->setting.enc_fmtp;
    const unsigned fmtp_cnt = ef.cnt < PJMEDIA_CODEC_MAX_FMTP_CNT ? ef.cnt
                                                                 : PJMEDIA_CODEC_MAX_FMTP_CNT;

    if (param->setting.bitrate_only) {
        long v = 0;
        // In this short form only the first fmtp entry is looked at; a "cbr" further down the list
        // has no effect.
        if (fmtp_cnt > 0 && name_is(&ef.param[0].name, "cbr") &&
            parse_int(&ef.param[0].val, &v) && (v == 0 || v == 1))
            update_vbr(c, v, "Updating VBR setting only to: %d");
        const int want = (int)param->setting.bitrate_only;
        const int cur = enc_get(c, OPUS_GET_BITRATE_REQUEST, 0);
        if (cur != want) {
            PJ_LOG(3, (THIS_FILE, "Updating bitrate only to %dbps", want));
            // The rate is taken as given, without the min_bps and upper limits of the full update.
            // c->auto_bitrate is left alone, so a later full update on an automatic codec puts the
            // bitrate back to automatic.
            enc_set(c, OPUS_SET_BITRATE_REQUEST, want);
            // Called after the set but with the old rate as the first argument: the time up to now
            // was spent at cur, and only what follows counts as want.
            account_bitrate(c, cur, want);
        }
        return PJ_SUCCESS;
    }

    if (param->setting.modify_flags & PJMEDIA_CODEC_MODIFY_LBRR_VAD_THRESHOLD) {
        const int want = param->setting.new_lbrr_vad_threshold;
        if (enc_get(c, OPUS_GET_LBRR_VAD_THRESHOLD_REQUEST, -1) != want) {
            enc_set(c, OPUS_SET_LBRR_VAD_THRESHOLD_REQUEST, want);
            PJ_LOG(4, (THIS_FILE, "Updating LBRR VAD threshold to: %d", want));
        }
        return PJ_SUCCESS;
    }

    // The lower of the average and the maximum, so an average of 40000 with a maximum of 32000
    // aims at 32000.
    const pj_uint32_t target = param->info.avg_bps < param->info.max_bps ? param->info.avg_bps
                                                                          : param->info.max_bps;
    // Starts from the current mode, so an update without an "auto_bitrate" entry keeps it.
    pj_bool_t automatic = c->auto_bitrate;
    for (unsigned i = 0; i < fmtp_cnt; ++i) {
        long v = 0;
        if (!parse_int(&ef.param[i].val, &v))
            continue;
        if (name_is(&ef.param[i].name, "packet_loss_perc") && v >= 0 && v <= 100) {
            // A failed read gives -1, which differs from each accepted percentage, so the value is
            // then set in any case.
            if (enc_get(c, OPUS_GET_PACKET_LOSS_PERC_REQUEST, -1) != v) {
                enc_set(c, OPUS_SET_PACKET_LOSS_PERC_REQUEST, (int)v);
                PJ_LOG(3, (THIS_FILE, "Updating encoder packet loss perc: %d%%", (int)v));
            }
        } else if (name_is(&ef.param[i].name, "cbr") && (v == 0 || v == 1)) {
            update_vbr(c, v, "Updating VBR setting to: %d");
        } else if (name_is(&ef.param[i].name, "auto_bitrate") && (v == 0 || v == 1)) {
            automatic = v == 1;
        }
    }
    c->auto_bitrate = automatic;
    const int cur = enc_get(c, OPUS_GET_BITRATE_REQUEST, 0);
    int next = cur;
    if (automatic) {
        if (cur != OPUS_AUTO) {
            PJ_LOG(3, (THIS_FILE, "Updating bitrate to auto"));
            enc_set(c, OPUS_SET_BITRATE_REQUEST, OPUS_AUTO);
            next = OPUS_AUTO;
        }
    } else if (target >= param->info.min_bps && target <= k_max_fixed_bps &&
               (int)target != cur) {
        PJ_LOG(3, (THIS_FILE, "Updating bitrate to %dbps", (int)target));
        enc_set(c, OPUS_SET_BITRATE_REQUEST, (int)target);
        next = (int)target;
    }
    const int app = app_of(param->setting.app_mode);
    if (enc_get(c, OPUS_GET_APPLICATION_REQUEST, app) != app) {
        PJ_LOG(4, (THIS_FILE, "Updating app_mode to %d", app));
        enc_set(c, OPUS_SET_APPLICATION_REQUEST, app);
    }
    // The segment is closed only when the rate changed; otherwise the running one simply goes on.
    if (next != cur)
        account_bitrate(c, cur, next);
    const int dtx = (param->setting.flags & PJMEDIA_CODEC_DTX) ? 1 : 0;
    const int cur_dtx = enc_get(c, OPUS_GET_DTX_REQUEST, dtx);
    if (cur_dtx != dtx) {
        PJ_LOG(4, (THIS_FILE, "DTX change: %d -> %d", cur_dtx, dtx));
        enc_set(c, OPUS_SET_DTX_REQUEST, dtx);
        c->dtx = dtx != 0;
    }
    const int fec = (param->setting.flags & PJMEDIA_CODEC_ENC_FEC) ? 1 : 0;
    if (enc_get(c, OPUS_GET_INBAND_FEC_REQUEST, fec) != fec) {
        enc_set(c, OPUS_SET_INBAND_FEC_REQUEST, fec);
        c->enc_fec = fec;
    }
    return PJ_SUCCESS;
}

// Splits a packet into single frames. frame_cnt carries the size of frames[] in and the number
// filled out; it is zeroed before the remaining checks, so a caller that gets an error also sees
// no frames.
pj_status_t codec_parse(pjmedia_codec *codec, void *pkt, pj_size_t pkt_size, const pj_timestamp *ts,
                        unsigned, unsigned *frame_cnt, pjmedia_frame frames[])
{
    if (!frame_cnt || *frame_cnt == 0)
        return PJ_EINVAL;
    const unsigned room = *frame_cnt;
    *frame_cnt = 0;
    if (!codec || !pkt || !ts || !frames || pkt_size == 0 || pkt_size > 0x7fffffff)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    if (!c->dec_open)
        return PJ_EINVALIDOP;

    const unsigned char *data = static_cast<const unsigned char *>(pkt);
    // The frame length is in the TOC byte and must equal the one the codec was opened with, as
    // buffers and timestamps depend on it. A 40 ms packet is refused by a codec opened for 20 ms.
    if (opus_packet_get_samples_per_frame(data, (opus_int32)c->clock_rate) != (int)c->frame_size)
        return PJ_EINVAL;
    OpusRepacketizer *rp = c->rp[1];
    int n;
    // The low two bits of the TOC byte are 0 for a packet of exactly one frame. It needs no
    // splitting, so it is only parsed to check that it is well formed.
    if ((data[0] & 3) == 0) {
        unsigned char toc = 0;
        const unsigned char *fr[48];
        opus_int16 sizes[48];
        n = c->lib->packet_parse(data, (opus_int32)pkt_size, &toc, fr, sizes, nullptr);
        if (n < 0)
            return PJ_EINVAL;
    } else {
        /* Appending parses the packet: a packet of more frames is not parsed
         * twice. */
        c->lib->repacketizer_init(rp);
        const int rc = c->lib->repacketizer_cat(rp, data, (opus_int32)pkt_size);
        if (rc != OPUS_OK) {
            if (log_due(c))
                PJ_LOG(1, (THIS_FILE, "opus_repacketizer_cat error: %d", rc));
            return PJ_EINVAL;
        }
        n = c->lib->repacketizer_get_nb_frames(rp);
    }
    // Set before the count is limited below, so the statistics show what the packet held and not
    // what was handed on.
    c->parse_cnt = (unsigned)n;

    if (n == 1) {
        pjmedia_frame &f = frames[0];
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        // No copy is made: the frame points into the caller's packet and is valid only as long as
        // that is. Frames of a split packet instead point into frame_buf, which the next split
        // packet overwrites.
        f.buf = pkt;
        f.size = pkt_size;
        f.capacity = pkt_size;
        f.timestamp = *ts;
        *frame_cnt = 1;
        return PJ_SUCCESS;
    }

    // Two limits apply in turn, the codec's own buffers and then the caller's array. Frames are
    // dropped from the end of the packet, while n keeps the true count for the timestamps.
    int cnt = n;
    if (cnt > KO_OPUS_MAX_FRAMES) {
        if (log_due(c))
            PJ_LOG(2, (THIS_FILE, "Warning: received frames per packet: %d", cnt));
        cnt = KO_OPUS_MAX_FRAMES;
    }
    if (cnt > (int)room) {
        if (log_due(c))
            PJ_LOG(2, (THIS_FILE, "Warning: received frames per packet don't fit into "
                       "array: %d", cnt));
        cnt = (int)room;
    }
    for (int i = 0; i < cnt; ++i) {
        pjmedia_frame &f = frames[i];
        // The packet's timestamp goes to its last frame and the others count back from it. With n
        // = 3, 960 samples per frame and a timestamp of 9600, the frames get 7680, 8640 and 9600.
        // Using n and not cnt keeps these right when trailing frames are dropped.
        f.timestamp.u64 = ts->u64 - (pj_uint64_t)(n - 1 - i) * c->frame_size;
        f.buf = c->frame_buf[i];
        f.capacity = c->frame_buf_size;
        const opus_int32 len = c->lib->repacketizer_out_range(rp, i, i + 1, c->frame_buf[i],
                                                              (opus_int32)c->frame_buf_size);
        if (len < 0) {
            /* A frame longer than its buffer: the stream sees a gap. */
            if (log_due(c))
                PJ_LOG(2, (THIS_FILE, "parse: frame %d of %d does not fit %u bytes: %d", i, n,
                           c->frame_buf_size, (int)len));
            // The entry is kept, with its timestamp, and still counted, so the frames after it
            // keep their places.
            f.type = PJMEDIA_FRAME_TYPE_NONE;
            f.bit_info = 0;
            f.size = 0;
            continue;
        }
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.bit_info = PJMEDIA_AUD_FRM_OPUS_REGULAR;
        f.size = (pj_size_t)len;
    }
    *frame_cnt = (unsigned)cnt;
    return PJ_SUCCESS;
}

// Success is reported as 1, not PJ_SUCCESS, both for a packet and for nothing to send; the output
// type tells the two apart. An input of type NONE asks for a redundancy-only packet, which leaves
// the packet counters and the timing alone.
pj_status_t codec_encode(pjmedia_codec *codec, const pjmedia_frame *input, unsigned out_size,
                         pjmedia_frame *output)
{
    if (!codec || !output)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    output->size = 0;
    output->bit_info = 0;
    if (!input || !c->enc_open)
        return PJ_EINVAL;
    const unsigned room = room_of(output, out_size);
    if (room == 0)
        return PJ_EINVAL;
    unsigned char *out = static_cast<unsigned char *>(output->buf);

    const pj_bool_t lbrr_only = input->type == PJMEDIA_FRAME_TYPE_NONE;
    if (!lbrr_only && input->type != PJMEDIA_FRAME_TYPE_AUDIO)
        return PJ_EINVAL;
    const pj_int16_t *pcm = nullptr;
    unsigned samples = 0;
    opus_int32 n;
    pj_bool_t vad = PJ_FALSE;
    if (lbrr_only) {
        /* The input is not read: the library writes what it kept. */
        samples = c->frame_size;
        enc_set(c, OPUS_SET_LBRR_ONLY_REQUEST, 1);
        n = c->lib->encode(c->enc, c->silence, (int)c->frame_size, out, (opus_int32)room);
        // Switched off again whether or not the encode worked; left on, it would turn the next
        // normal frame into a redundancy-only one.
        enc_set(c, OPUS_SET_LBRR_ONLY_REQUEST, 0);
    } else {
        pcm = static_cast<const pj_int16_t *>(input->buf);
        // Bytes to samples per channel: 3840 bytes of stereo are 960. A size above the longest
        // frame, or one without a buffer, becomes 0, which the encoder rejects, so bad input ends
        // in the error return below and is not read past its end.
        samples = (unsigned)(input->size / (2 * c->channels));
        if (samples > (unsigned)k_max_frame_samples || (!pcm && samples))
            samples = 0;
        const pj_uint64_t start = ko_opus_now(c);
        n = c->lib->encode(c->enc, pcm ? pcm : c->silence, (int)samples, out, (opus_int32)room);
        const pj_uint64_t end = ko_opus_now(c);
        // Three bytes or more count as a real packet. Its voice flag is read from the packet
        // itself, and the encoder is asked only when the packet cannot tell.
        if (n >= 3) {
            pj_bool_t flag = PJ_FALSE;
            if (ko_opus_check_vad_flags(out, (unsigned)n, &flag) != PJ_SUCCESS)
                flag = enc_get(c, OPUS_GET_VAD_DECISION_REQUEST, 0) != 0;
            vad = flag;
            if (vad)
                ++c->voice_pkts;
            else
                ++c->non_voice_pkts;
            if (first_frame_has_lbrr(c, out, (pj_size_t)n))
                ++c->fec_sent;
            ko_opus_complexity_update(c, start, end);
        } else if (n > 0) {
            ++c->non_voice_pkts;
            // One or two bytes mean the encoder had nothing worth sending. Setting n to 1 sends
            // both cases through the branch below that returns a frame of type NONE with size 1.
            n = 1;
            ko_opus_complexity_update(c, start, end);
        } else {
            PJ_LOG(1, (THIS_FILE, "opus_encode error: %d", (int)n));
        }
    }

    output->timestamp = input->timestamp;
    if (n < 0) {
        PJ_LOG(1, (THIS_FILE, "opus_codec_encode error: %d, num_samples: %d, output_buf_len: %d, "
                   "lbrr: %d", (int)n, (int)samples, (int)room, (int)lbrr_only));
        // The type is not set on this path; size and bit_info were already cleared at the top.
        return PJ_EUNKNOWN;
    }
    if (n <= 1) {
        output->type = PJMEDIA_FRAME_TYPE_NONE;
        output->size = n == 1 ? 1 : 0;
        output->vad = 0;
        output->inband_fec = 0;
        return 1;
    }
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = (pj_size_t)n;
    output->bit_info = lbrr_only ? PJMEDIA_AUD_FRM_OPUS_REDUNDANCY : PJMEDIA_AUD_FRM_OPUS_REGULAR;
    output->vad = vad ? 1 : 0;
    output->inband_fec = ko_opus_packet_has_fec(out, (unsigned)n) ? 1 : 0;
    if (c->audio_level) {
        // The level sits in the low seven bits and the voice flag in the top one: level 20 with
        // voice is 0x94. Without input samples, as in a redundancy-only packet, the level is 127.
        const pj_uint8_t level = level_of(pcm, pcm ? samples * c->channels : 0);
        output->audio_level = (pj_uint8_t)(level | (vad ? 0x80 : 0));
    }
    return 1;
}

/* Samples per channel a decode may write into room bytes. */
int decode_room(const ko_opus_codec *c, unsigned room)
{
    const unsigned per_sample = 2 * c->channels;
    // For stereo, 3840 bytes hold 960 samples per channel. A buffer too small for one sample gives
    // 0, which the callers refuse. The cap is the most a single packet can decode to.
    unsigned n = room / per_sample;
    if (n > (unsigned)k_max_frame_samples)
        n = (unsigned)k_max_frame_samples;
    return (int)n;
}

/* A decode's or concealment's n samples per channel as the output frame;
 * no sample is an error. */
pj_status_t pcm_output(const ko_opus_codec *c, int n, pjmedia_frame *output)
{
    if (n <= 0) {
        output->type = PJMEDIA_FRAME_TYPE_NONE;
        return PJ_EUNKNOWN;
    }
    output->type = PJMEDIA_FRAME_TYPE_AUDIO;
    output->size = (pj_size_t)n * 2 * c->channels;
    return PJ_SUCCESS;
}

/* One frame of concealment (or of FEC from pkt): never more than a frame. */
int conceal(ko_opus_codec *c, const unsigned char *pkt, opus_int32 len, pj_int16_t *pcm,
            int max_samples)
{
    // The library fills as many samples as it is asked for when concealing, so the length must be
    // one frame and not the whole buffer. With a packet, the FEC flag makes it rebuild the frame
    // before that packet; with null it extrapolates from past audio.
    int fs = (int)c->frame_size < max_samples ? (int)c->frame_size : max_samples;
    return c->lib->decode(c->dec, pkt, len, pcm, fs, pkt ? 1 : 0);
}

void read_dec_vad(ko_opus_codec *c, pjmedia_frame *output)
{
    opus_int32 v = 0;
    if (c->lib->decoder_ctl(c->dec, OPUS_GET_VAD_DECISION_REQUEST, &v) == OPUS_OK)
        output->vad = v ? 1 : 0;
    else
        output->vad = 0;
}

void hold_packet(ko_opus_codec *c, const pj_uint8_t *pkt, pj_size_t len)
{
    // Whatever was held is dropped when the new packet is empty or too long, so that old audio is
    // not decoded a second time. Only the too-long case is logged.
    if (len == 0 || len > KO_OPUS_HELD_MAX) {
        if (len && log_due(c))
            PJ_LOG(2, (THIS_FILE, "decode: packet of %u bytes not held", (unsigned)len));
        c->has_held = PJ_FALSE;
        c->held_len = 0;
        return;
    }
    // Copied because the packet is needed at the next call, when the caller's buffer may hold
    // something else.
    std::memcpy(c->held, pkt, len);
    c->held_len = (unsigned)len;
    c->has_held = PJ_TRUE;
}

// Without delayed FEC the given packet is decoded at once. With it, the held packet is decoded and
// the new one held. For packets 1, 2, a lost 3, then 4: decode(1) conceals, decode(2) plays 1,
// codec_recover plays 2, and decode(4) rebuilds 3 from the redundancy in 4.
pj_status_t codec_decode(pjmedia_codec *codec, const pjmedia_frame *input, unsigned out_size,
                         pjmedia_frame *output)
{
    if (!codec || !input || !output || out_size == 0)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    output->size = 0;
    if (!c->dec_open || !output->buf)
        return PJ_EINVAL;
    const int max_samples = decode_room(c, room_of(output, out_size));
    if (max_samples == 0)
        return PJ_EINVAL;
    pj_int16_t *pcm = static_cast<pj_int16_t *>(output->buf);
    const pj_uint8_t *pkt = static_cast<const pj_uint8_t *>(input->buf);
    // A missing buffer or a length beyond opus_int32 is handled as a lost packet: the call goes on
    // with length 0 and ends in concealment.
    pj_size_t len = pkt ? input->size : 0;
    if (len > 0x7fffffff)
        len = 0;
    const pj_uint64_t start = ko_opus_now(c);

    const pj_bool_t has_lbrr = first_frame_has_lbrr(c, pkt, len);
    if (has_lbrr)
        ++c->fec_received;

    int n;
    if (!c->dec_delay_fec) {
        // Here the caller decides: inband_fec on the input means that the packet is given for the
        // lost frame before it, not for its own audio.
        const int fec = input->inband_fec ? 1 : 0;
        if (len == 0)
            n = 0;
        else if (fec)
            n = conceal(c, pkt, (opus_int32)len, pcm, max_samples);
        else
            n = c->lib->decode(c->dec, pkt, (opus_int32)len, pcm, max_samples, 0);
        if (n > 0) {
            read_dec_vad(c, output);
            if (fec)
                ++c->fec_cnt;
        } else {
            // Reached for an empty packet and for one that failed to decode alike, so the listener
            // gets a frame of concealment in place of a hole.
            n = conceal(c, nullptr, 0, pcm, max_samples);
            ++c->plc_cnt;
        }
    } else {
        n = 0;
        if (c->has_held) {
            n = c->lib->decode(c->dec, c->held, (opus_int32)c->held_len, pcm, max_samples, 0);
            if (n > 0)
                read_dec_vad(c, output);
        }
        // Must follow the decode above, which reads the same buffer, and comes before the recovery
        // below, which uses the caller's packet and not the held copy.
        hold_packet(c, pkt, len);
        if (n <= 0) {
            n = len ? conceal(c, pkt, (opus_int32)len, pcm, max_samples) : 0;
            if (n > 0) {
                // The library falls back to plain concealment when a packet has no redundancy, and
                // still returns samples. The flag found earlier is what tells a recovery from a
                // concealment in the counters.
                if (has_lbrr)
                    ++c->fec_cnt;
                else
                    ++c->plc_cnt;
            } else {
                n = conceal(c, nullptr, 0, pcm, max_samples);
                ++c->plc_cnt;
            }
        }
    }

    const pj_uint64_t end = ko_opus_now(c);
    // A full frame length is added per call, whatever was decoded, as the base against which
    // dec_ticks gives the decoding load.
    c->dec_ms += c->frame_ms;
    c->dec_ticks += end > start ? end - start : 0;
    output->timestamp = input->timestamp;
    return pcm_output(c, n, output);
}

// Called when no packet arrived. In delayed mode the held packet is still due and is played first.
// That leaves nothing held, so the next codec_decode knows a frame is missing and tries the
// redundancy of its own packet.
pj_status_t codec_recover(pjmedia_codec *codec, unsigned out_size, pjmedia_frame *output)
{
    if (!codec || !output)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    output->size = 0;
    if (!c->dec_open || !output->buf)
        return PJ_EINVAL;
    const int max_samples = decode_room(c, room_of(output, out_size));
    if (max_samples == 0)
        return PJ_EINVAL;
    pj_int16_t *pcm = static_cast<pj_int16_t *>(output->buf);
    int n = 0;
    if (c->dec_delay_fec && c->has_held) {
        n = c->lib->decode(c->dec, c->held, (opus_int32)c->held_len, pcm, max_samples, 0);
        // Cleared even when the decode failed, so that one packet is never tried twice.
        c->has_held = PJ_FALSE;
        c->held_len = 0;
        if (n > 0)
            read_dec_vad(c, output);
    }
    if (n <= 0) {
        n = conceal(c, nullptr, 0, pcm, max_samples);
        ++c->plc_cnt;
    }
    return pcm_output(c, n, output);
}

// Writes only the groups named in which; the rest of stat is left untouched. The encoder group
// needs an open encoder because it asks for the current bitrate, while the decoder group is plain
// counters and can be read after a close.
pj_status_t codec_get_stat(pjmedia_codec *codec, unsigned which, pjmedia_codec_stat *stat)
{
    if (!codec || !stat)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    if (which & PJMEDIA_CODEC_STAT_ENCODER) {
        if (!c->enc_open)
            return PJ_EINVAL;
        stat->avg_enc_time = ko_opus_load(c->enc_ticks, c->enc_ms, c->counter_freq);
        const int cur = enc_get(c, OPUS_GET_BITRATE_REQUEST, 0);
        // Works on copies, so that the segment still running can be included without closing it:
        // asking for statistics does not disturb the accounting.
        pj_uint64_t sum = c->bitrate_sum;
        pj_uint64_t ms = c->bitrate_ms;
        const pj_uint64_t now = ko_opus_now(c);
        if (now > c->bitrate_since) {
            const pj_uint64_t more = ticks_to_ms(c, now - c->bitrate_since);
            sum += more * (pj_uint64_t)(c->bitrate > 0 ? c->bitrate : 0);
            ms += more;
        }
        // With no time recorded yet, the encoder's current bitrate stands in for the average, and
        // a negative one is shown as 0.
        stat->avg_bitrate = ms ? (pj_uint32_t)(sum / ms) : (pj_uint32_t)(cur > 0 ? cur : 0);
        stat->complexity = (pj_uint32_t)c->complexity;
        stat->one = 1;
        stat->cur_bitrate = (pj_uint32_t)(cur > 0 ? cur : 0);
        stat->lbrr_sent = c->fec_sent;
        stat->voice_pkts = c->voice_pkts;
        stat->nonvoice_pkts = c->non_voice_pkts;
        stat->lib_kind = (pj_uint32_t)c->lib_kind;
        std::memset(stat->enc_reserved, 0, sizeof(stat->enc_reserved));
    }
    if (which & PJMEDIA_CODEC_STAT_DECODER) {
        stat->avg_dec_time = ko_opus_load(c->dec_ticks, c->dec_ms, c->counter_freq);
        stat->last_parse_cnt = c->parse_cnt;
        stat->plc_cnt = c->plc_cnt;
        stat->fec_cnt = c->fec_cnt;
        stat->lbrr_rcvd = c->fec_received;
        std::memset(stat->dec_reserved, 0, sizeof(stat->dec_reserved));
    }
    return PJ_SUCCESS;
}

pj_status_t codec_get_in_dtx(pjmedia_codec *codec, pj_bool_t *in_dtx)
{
    if (!codec || !in_dtx)
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    opus_int32 v = 0;
    // The open flag is tested first, so an encoder that was never set up is not queried. On
    // failure the caller still gets a defined value, PJ_FALSE.
    if (!c->enc_open || c->lib->encoder_ctl(c->enc, OPUS_GET_IN_DTX_REQUEST, &v) != OPUS_OK) {
        *in_dtx = PJ_FALSE;
        return PJ_EINVAL;
    }
    *in_dtx = v ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

} // namespace

// Filled by position, so the order must match the members of pjmedia_codec_op. Its address also
// serves as a type mark: ko_opus_codec_set_counter compares against it before casting a codec.
pjmedia_codec_op ko_opus_codec_op = {
    &codec_init,
    &codec_open,
    &codec_close,
    &codec_modify,
    &codec_parse,
    &codec_encode,
    &codec_decode,
    &codec_recover,
    &codec_get_stat,
    &codec_get_in_dtx,
    &ko_opus_repack_init,
    &ko_opus_repack_cat,
    &ko_opus_repack_out,
    &ko_opus_repack_out_range,
    &ko_opus_repack_out_fit,
};

// Replaces the clock used for load and bitrate timing; a null now restores the platform counter. A
// custom counter needs a non-zero frequency, as ticks are divided by it.
PJ_DEF(pj_status_t) ko_opus_codec_set_counter(pjmedia_codec *codec, ko_opus_counter_func *now,
                                              void *user, pj_uint64_t freq)
{
    if (!codec || codec->op != &ko_opus_codec_op || (now && freq == 0))
        return PJ_EINVAL;
    ko_opus_codec *c = to_codec(codec);
    if (now) {
        c->counter = now;
        c->counter_user = user;
        c->counter_freq = freq;
    } else {
        c->counter = &ko_opus_hr_counter;
        c->counter_user = nullptr;
        c->counter_freq = ko_opus_hr_freq();
    }
    // The old start time came from the previous counter, and a difference between two counters
    // means nothing, so the running segment starts afresh.
    c->bitrate_since = ko_opus_now(c);
    return PJ_SUCCESS;
}

