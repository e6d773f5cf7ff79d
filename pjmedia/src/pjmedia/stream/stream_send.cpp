/* The send path's entry: frames from the bridge, encoded into the stream
 * cache, and the realignment of the RTP clock on the media time base. */
#include <pjmedia/stream/stream_send.h>

#include "stream_send_int.h"

#include <pjmedia/event.h>
#include <pjmedia/rtcp/rtcp_fb.h>
#include <pjmedia/stream/rtp_extender.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

using namespace stream_send;

namespace {

/* Silence for one codec frame: 120 ms of 48 kHz stereo. */
const unsigned kSilenceSamples = 48 * 120 * 2;
const pj_int16_t kSilence[kSilenceSamples] = {};

bool encoded_ok(pj_status_t st)
{
    /* The codecs answer 1 for a packet made. */
    return st == PJ_SUCCESS || st == 1;
}

void prefix_ready(pjmedia_stream *s)
{
    if (s->tx_prefix_ready)
        return;
    stream_repack_ctx ctx = send_repack_ctx(s);
    /* No pool: a writer needs no staging buffer. */
    if (stream_opus_fec_init(&s->tx_prefix, nullptr, s->si.prefix.fec_mode, &ctx,
                             s->fec_cache) == PJ_SUCCESS)
        s->tx_prefix_ready = 1;
}

void initial_bw_check(pjmedia_stream *s)
{
    if (!s->si.bwe.initial_bw_on || s->initial_bw_off || !s->enc)
        return;
    if (meter_clock_ms_between(s->created_at, now_ticks()) <= PJMEDIA_STREAM_INITIAL_BW_MS)
        return;
    for (int k = 0; k < PJMEDIA_STREAM_RTP_KINDS; ++k)
        initial_bandwidth_extender_set_enabled(s->enc->rtp[k].initial_bw_ext, PJ_FALSE);
    s->initial_bw_off = 1;
}

void vad_check(pjmedia_stream *s)
{
    const bool codec_vad = (s->codec_param.setting.flags & PJMEDIA_CODEC_VAD) != 0;
    if ((s->vad_enabled != 0) == codec_vad)
        return;
    const pj_uint64_t due = (pj_uint64_t)s->codec_param.info.clock_rate *
                            PJMEDIA_STREAM_VAD_OFF_MS / 1000;
    if ((pj_uint64_t)(pj_uint32_t)(s->tx_duration - s->ts_vad_disabled) <= due)
        return;
    if (s->vad_enabled)
        s->codec_param.setting.flags |= PJMEDIA_CODEC_VAD;
    else
        s->codec_param.setting.flags &= ~PJMEDIA_CODEC_VAD;
    if (s->codec->op->modify)
        (void)s->codec->op->modify(s->codec, &s->codec_param);
    PJ_LOG(4, (name_of(s), "VAD re-enabled"));
}

/* The asymmetric buffer: the samples the last pass consumed go, the new
 * ones (zeros for a frame without buffer) are appended as far as the
 * buffer reaches, and one encoder packet is handed out when it holds one. */
void rebuffer(pjmedia_stream *s, pjmedia_frame *f)
{
    if (s->enc_buf_pos) {
        const unsigned left = s->enc_buf_count - s->enc_buf_pos;
        pj_memmove(s->enc_buf, s->enc_buf + s->enc_buf_pos, left * sizeof(pj_int16_t));
        s->enc_buf_count = left;
        s->enc_buf_pos = 0;
    }
    if (f->type == PJMEDIA_FRAME_TYPE_AUDIO) {
        unsigned add = (unsigned)(f->size / sizeof(pj_int16_t));
        const unsigned room = s->enc_buf_size - s->enc_buf_count;
        if (add > room) {
            PJ_LOG(4, (name_of(s), "put_frame: %u samples do not fit the encode buffer, %u "
                                   "kept", add, room));
            add = room;
        }
        if (f->buf)
            pj_memcpy(s->enc_buf + s->enc_buf_count, f->buf, add * sizeof(pj_int16_t));
        else
            pj_bzero(s->enc_buf + s->enc_buf_count, add * sizeof(pj_int16_t));
        s->enc_buf_count += add;
    }
    if (s->enc_buf_count >= s->enc_samples_per_pkt) {
        f->type = PJMEDIA_FRAME_TYPE_AUDIO;
        f->buf = s->enc_buf;
        f->size = s->enc_samples_per_pkt * sizeof(pj_int16_t);
        s->enc_buf_pos = s->enc_samples_per_pkt;
    } else {
        f->type = PJMEDIA_FRAME_TYPE_NONE;
        f->buf = nullptr;
        f->size = 0;
    }
}

void speaker_not_sending(pjmedia_stream *s)
{
    if (!s->si.speaker_status_events || !s->speaker ||
        s->tx_voice_state == PJMEDIA_STREAM_VOICE_NOT_SENDING)
        return;
    s->tx_voice_state = PJMEDIA_STREAM_VOICE_NOT_SENDING;
    s->tx_audio_level = SPEAKER_STATUS_SILENT_LEVEL;
    s->tx_speaker_changed = 1;
    PJ_LOG(5, (name_of(s), "speaker status %d", s->tx_voice_state));
}

void speaker_update(pjmedia_stream *s, const pjmedia_frame *out)
{
    if (!s->si.speaker_status_events || !s->speaker)
        return;
    if (s->tx_voice_state == PJMEDIA_STREAM_VOICE_NOT_SENDING)
        (void)speaker_status_detector_reset(s->speaker);
    (void)speaker_status_detector_update(s->speaker, out->audio_level);
    const int state = (int)speaker_status_detector_get_state(s->speaker);
    if (state != s->tx_voice_state) {
        s->tx_voice_state = state;
        s->tx_speaker_changed = 1;
        PJ_LOG(5, (name_of(s), "speaker status %d", state));
    }
    s->tx_audio_level = speaker_status_detector_get_level(s->speaker);
}

/* The caches' slots of one frame, released together. */
struct Slots
{
    ko_stream_cache *cache = nullptr;
    ko_stream_cache *fec = nullptr;
    void release_fec()
    {
        if (fec)
            (void)ko_stream_cache_unlock(fec);
        fec = nullptr;
    }
    void release()
    {
        release_fec();
        if (cache)
            (void)ko_stream_cache_unlock(cache);
        cache = nullptr;
    }
};

} // namespace

PJ_DEF(pj_status_t) stream_put_frame_imp(pjmedia_stream *stream, const pjmedia_frame *frame)
{
    if (!stream || !frame || !stream->enc || !stream->codec || !stream->cache)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    pjmedia_channel *ch = s->enc;
    if (s->rtcp_cnt == 0) {
        if (!s->put_refusal_logged.exchange(1))
            PJ_LOG(4, (name_of(s), "put_frame: no RTCP session associated with this stream"));
        return PJ_EINVALIDOP;
    }
    if (ch->paused) {
        s->enc_buf_count = s->enc_buf_pos = 0;
        PJ_LOG(6, (name_of(s), "put_frame: stream is paused"));
        return PJ_SUCCESS;
    }
    const auto &ci = s->codec_param.info;
    unsigned samples = 0;
    if (frame->type == PJMEDIA_FRAME_TYPE_AUDIO)
        samples = (unsigned)(frame->size / 2 / ci.channel_cnt);
    else if (frame->type == PJMEDIA_FRAME_TYPE_EXTENDED)
        samples = s->samples_per_frame / ci.channel_cnt;
    s->tx_duration += samples;
    if (s->has_g722_mpeg_bug)
        samples = s->rtp_tx_ts_len_per_pkt;
    const pj_uint32_t ts_step = (pj_uint32_t)((pj_uint64_t)s->si.rtp_clock_khz * samples /
                                              s->samples_per_ms);

    Slots slots;
    pj_uint8_t *slot = nullptr;
    pj_size_t room = 0;
    pj_status_t st = ko_stream_cache_get_buffer(s->cache, &slot, &room);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (name_of(s), "put_frame: error getting stream_cache buffer"));
        return st;
    }
    slots.cache = s->cache;
    pj_uint8_t *fec_slot = nullptr;
    pj_size_t fec_room = 0;
    if (s->si.prefix.fec_mode == STREAM_OPUS_FEC_WRITE && s->fec_cache) {
        if (ko_stream_cache_get_buffer(s->fec_cache, &fec_slot, &fec_room) == PJ_SUCCESS)
            slots.fec = s->fec_cache;
        else
            PJ_LOG(3, (name_of(s), "put_frame: error getting opus_fec_cache buffer"));
    }

    pjmedia_frame out;
    clear_frame(&out);
    out.buf = slot;
    out.capacity = room;
    /* Cleared only for a frame that has a redundancy slot. */
    pjmedia_frame fec_out;
    fec_out.size = 0;
    pjmedia_codec *codec = s->codec;
    pj_bool_t force = PJ_FALSE;
    pjmedia_rtp_session *media = &ch->rtp[PJMEDIA_STREAM_RTP_MEDIA];

    const bool audio = frame->type == PJMEDIA_FRAME_TYPE_AUDIO;
    if (audio && ((!frame->buf && ci.fmt_id == 0 && s->samples_per_frame < 960) || ch->muted)) {
        pjmedia_frame in;
        clear_frame(&in);
        in.type = PJMEDIA_FRAME_TYPE_AUDIO;
        in.buf = const_cast<pj_int16_t *>(kSilence);
        in.size = PJ_MIN(s->samples_per_frame, kSilenceSamples) * sizeof(pj_int16_t);
        in.timestamp.u64 = template_ts(media);
        st = codec->op->encode ? codec->op->encode(codec, &in, (unsigned)room, &out)
                               : PJ_ENOTSUP;
        if (!encoded_ok(st)) {
            PJ_LOG(2, (name_of(s), "put_frame: Encoder error on silence frame"));
            slots.release();
            return st;
        }
        speaker_not_sending(s);
    } else if ((audio && frame->buf) || frame->type == PJMEDIA_FRAME_TYPE_EXTENDED) {
        st = codec->op->encode ? codec->op->encode(codec, frame, (unsigned)room, &out)
                               : PJ_ENOTSUP;
        if (!encoded_ok(st)) {
            PJ_LOG(2, (name_of(s), "put_frame: Encoder error on audio frame"));
            slots.release();
            return PJ_EUNKNOWN;
        }
        if (slots.fec) {
            pjmedia_frame in = *frame;
            in.type = PJMEDIA_FRAME_TYPE_NONE;
            clear_frame(&fec_out);
            fec_out.buf = fec_slot;
            fec_out.capacity = fec_room;
            if (!encoded_ok(codec->op->encode(codec, &in, (unsigned)fec_room, &fec_out)))
                fec_out.size = 0;
        }
        if (out.inband_fec)
            ++s->inband_fec_encoded;
        speaker_update(s, &out);
    } else {
        out.size = 0;
        force = PJ_TRUE;
    }

    (void)pjmedia_rtp_add_ts(media->hdr_template, ts_step);
    /* Checked once the caches are released: a report never waits on them. */
    const pj_uint32_t rtp_ts = template_ts(media);
    /* The frame's one clock reading, for everything it stamps. */
    const pj_uint64_t now = now_ticks();
    s->tx_now = now;
    if (s->si.media_time_base && s->si.max_ts_jitter_ms >= 0)
        (void)update_rtp_session_ts_at(s, ch, PJ_FALSE, now);
    /* Numbered on the clock as realigned. */
    const pj_uint32_t number = template_ts(media) / ci.frm_ptime / s->si.rtp_clock_khz;

    if (out.size < 2) {
        if (s->is_streaming) {
            force = PJ_TRUE;
            s->is_streaming = 0;
            if (s->last_dtx == 0)
                ++s->dtx.total;
        }
        st = ko_stream_cache_push(s->cache, 0, number, 1, now, 0, 0, PJ_FALSE, 0);
    } else {
        if (s->si.dtx.sender_marker_fix && !s->is_streaming) {
            pj_bool_t in_dtx = PJ_FALSE;
            const pj_status_t ds = codec->op->get_in_dtx ? codec->op->get_in_dtx(codec, &in_dtx)
                                                         : PJ_ENOTSUP;
            if (ds != PJ_SUCCESS) {
                PJ_LOG(3, (name_of(s), "put_frame_imp: Error in get_dtx_state, dtx_status= %d",
                           ds));
            } else {
                if (s->last_dtx == 0 && in_dtx)
                    ++s->dtx.full;
                s->last_dtx = in_dtx ? 1 : 0;
                if (in_dtx) {
                    s->dtx.duration_ms += PJMEDIA_STREAM_DTX_PERIOD_MS;
                    force = PJ_TRUE;
                }
            }
        }
        s->is_streaming = 1;
        st = ko_stream_cache_push(s->cache, out.size, number, 1, now, out.bit_info, out.vad,
                                  PJ_FALSE, (pj_uint32_t)s->last_dtx);
    }
    if (slots.fec && fec_out.size >= 2)
        (void)ko_stream_cache_push(s->fec_cache, fec_out.size, number, 1, now, fec_out.bit_info,
                                   1, PJ_FALSE, 0);
    /* The stream cache stays held for the flush unless a report goes out
     * first: a report never waits on the caches. */
    slots.release_fec();
    if (st != PJ_SUCCESS || stream_periodic_rtcp_due(s, rtp_ts))
        slots.release();
    if (st != PJ_SUCCESS)
        return st;

    const pj_status_t rs = stream_check_periodic_rtcp(s, rtp_ts);
    if (rs != PJ_SUCCESS && rs != PJ_EIGNORED)
        PJ_LOG(3, (name_of(s), "Error sending periodic RTCP"));
    prefix_ready(s);
    pjmedia_stream_tx_batch batch;
    batch.count = 0;
    s->tx_batch = &batch;
    const bool held = slots.cache != nullptr;
    /* The flush releases the cache. */
    slots.cache = nullptr;
    if (stream_piggyback_timeout_due(s, force)) {
        st = held ? stream_cache_flush_timeout_held(s, s->si.piggyback_timeout_ms)
                  : stream_cache_flush_timeout(s, s->si.piggyback_timeout_ms);
        if (st != PJ_SUCCESS && st != PJ_EIGNORED)
            PJ_LOG(3, (name_of(s), "Error flushing audio piggyback timeout packets."));
    } else {
        st = held ? stream_cache_flush_held(s, force) : stream_cache_flush(s, force);
        if (st != PJ_SUCCESS && st != PJ_EIGNORED)
            PJ_LOG(3, (name_of(s), "Error flushing stream cache."));
    }
    s->tx_batch = nullptr;
    if (st == PJ_EIGNORED)
        st = PJ_SUCCESS;
    (void)stream_send_tx_done(s, &batch);
    return st;
}

namespace {

/* The state goes out after the frame, when none of the stream's locks is
 * held: the event's subscribers may call back into the stream. */
void publish_speaker(pjmedia_stream *s)
{
    if (!s->tx_speaker_changed)
        return;
    s->tx_speaker_changed = 0;
    pjmedia_event ev;
    if (pjmedia_event_init_named(&ev, PJMEDIA_EVENT_SPEAKER_STATUS_CHANGED, name_of(s), nullptr,
                                 s) != PJ_SUCCESS)
        return;
    ev.data.u64 = (pj_uint64_t)s->tx_voice_state;
    (void)pjmedia_event_publish(nullptr, s, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
}

pj_status_t put_frame_passes(pjmedia_stream *s, const pjmedia_frame *frame);

} // namespace

PJ_DEF(pj_status_t) stream_send_put_frame(pjmedia_stream *stream, const pjmedia_frame *frame)
{
    const pj_status_t st = put_frame_passes(stream, frame);
    if (stream)
        publish_speaker(stream);
    return st;
}

namespace {

pj_status_t put_frame_passes(pjmedia_stream *stream, const pjmedia_frame *frame)
{
    if (!stream || !frame)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (!s->enc || !s->codec)
        return PJ_EINVALIDOP;
    initial_bw_check(s);
    (void)stream_update_zero_rate_tx(s);

    pjmedia_frame f = *frame;
    if (f.type == PJMEDIA_FRAME_TYPE_NONE) {
        f.type = PJMEDIA_FRAME_TYPE_AUDIO;
        f.buf = nullptr;
        f.size = 2 * s->enc_samples_per_pkt;
    }
    vad_check(s);
    if (!s->enc_buf || !s->enc_samples_per_pkt)
        return stream_put_frame_imp(s, &f);

    pj_status_t last = PJ_SUCCESS;
    for (;;) {
        rebuffer(s, &f);
        const pj_status_t st = stream_put_frame_imp(s, &f);
        if (st != PJ_SUCCESS)
            last = st;
        if (s->enc_buf_count - s->enc_buf_pos < s->enc_samples_per_pkt)
            break;
        f.type = PJMEDIA_FRAME_TYPE_NONE;
        f.buf = nullptr;
        f.size = 0;
    }
    return last;
}

} // namespace

PJ_DEF(pj_bool_t) stream_piggyback_timeout_due(const pjmedia_stream *stream, pj_bool_t force)
{
    if (!stream)
        return PJ_FALSE;
    if (!stream->si.piggyback || !stream->si.video_enabled)
        return PJ_FALSE;
    return (stream->si.piggyback_exclude_force_flush && force) ? PJ_FALSE : PJ_TRUE;
}

PJ_DEF(pj_status_t) update_rtp_session_ts(pjmedia_stream *stream, pjmedia_channel *channel,
                                          pj_bool_t force)
{
    return update_rtp_session_ts_at(stream, channel, force, now_ticks());
}

pj_status_t stream_send::update_rtp_session_ts_at(pjmedia_stream *stream,
                                                  pjmedia_channel *channel, pj_bool_t force,
                                                  pj_uint64_t now)
{
    if (!stream || !channel)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (!s->si.media_time_base)
        return PJ_EINVALIDOP;
    const pj_uint64_t khz = s->si.rtp_clock_khz;
    const pj_uint64_t elapsed = meter_clock_ms_between(s->si.media_time_base, now);
    const pj_uint32_t c = (pj_uint32_t)(khz * elapsed);
    const pj_uint32_t d = (pj_uint32_t)(khz * s->codec_param.info.frm_ptime);
    const pj_uint32_t target = d ? c - c % d : c;
    pjmedia_rtp_session *ses = &channel->rtp[PJMEDIA_STREAM_RTP_MEDIA];
    const pj_uint32_t cur = template_ts(ses);
    const pj_int32_t drift = (pj_int32_t)(cur - target);
    const pj_uint64_t tol = khz * (pj_uint64_t)(s->si.max_ts_jitter_ms > 0
                                                    ? s->si.max_ts_jitter_ms : 0);
    const pj_uint64_t dist = drift < 0 ? (pj_uint64_t)(-(pj_int64_t)drift) : (pj_uint64_t)drift;
    if (!force && dist <= tol)
        return PJ_SUCCESS;
    put_be32(ses->hdr_template + 4, target);
    PJ_LOG(4, (name_of(s), "update_rtp_session_ts enc_t %u ms => elapsed %u ms",
               (unsigned)(khz ? cur / khz : 0), (unsigned)elapsed));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stream_on_rtp_sent(pjmedia_stream *stream, void *packet, pj_size_t length,
                                       int pt)
{
    if (!stream || !packet)
        return PJ_EINVAL;
    pjmedia_stream *s = stream;
    if (!s->enc || length < PJMEDIA_RTP_HDR_LEN)
        return PJ_EINVALIDOP;
    const int kind = pt == (int)s->si.tx.pt[PJMEDIA_STREAM_RTP_FEC] ? PJMEDIA_STREAM_RTP_FEC
                                                                     : PJMEDIA_STREAM_RTP_MEDIA;
    pj_status_t st = pjmedia_rtp_on_sent(&s->enc->rtp[kind], packet, length);
    if (!s->si.std_mode && s->tf_tx_store) {
        const pj_uint8_t *b = static_cast<const pj_uint8_t *>(packet);
        pj_timestamp now;
        meter_clock_now(&now);
        pj_uint16_t tw = 0;
        (void)tfsb_store_add_sent_packet(s->tf_tx_store, get_be32(b + 8),
                                         (pj_uint16_t)((b[2] << 8) | b[3]), length,
                                         (b[1] & 0x80) ? 1u : 0u, &now, &tw);
    }
    return st;
}

PJ_DEF(void) stream_on_rtp_sent_cb(void *user_data, const void *packet, pj_size_t length, int pt)
{
    /* The packet is the stream's own buffer on its way down. */
    (void)stream_on_rtp_sent(static_cast<pjmedia_stream *>(user_data), const_cast<void *>(packet),
                             length, pt);
}
