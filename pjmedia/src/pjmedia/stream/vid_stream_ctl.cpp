/* The video stream's control surface: start, pause and resume of the two
 * channels by reason (API 1, automatic 2) with the automatic-resume
 * deadlines, the peer's video state, picture-in-picture, the setters the
 * call media and the rate controllers feed, and the getters. */
#include "vid_stream_int.h"

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>

namespace {

// Falls back to a fixed label when the stream's name is empty, so log lines still carry a sender.
const char *name_of(const pjmedia_vid_stream *s)
{
    return s->name[0] ? s->name : "vid_stream.c";
}

/* The channels a direction word names, encoding first (the lock order). */
pjmedia_vid_channel *channel_of(pjmedia_vid_stream *s, unsigned dir)
{
    // The test is for equality, not for a bit: a mask with both directions set would give the
    // decoder. Callers pass exactly one direction and must expect null for a channel that was not
    // created.
    return dir == PJMEDIA_VID_STREAM_DIR_ENCODING ? s->enc : s->dec;
}

ko_mutex_t *mutex_of(pjmedia_vid_stream *s, unsigned dir)
{
    return dir == PJMEDIA_VID_STREAM_DIR_ENCODING ? s->enc_mutex : s->dec_mutex;
}

// Clamps to 0 when the start is not before now, since the unsigned difference would wrap. From
// 1000 to 1250 it gives 250; from 1250 to 1000 it gives 0.
pj_uint32_t elapsed_ms(pj_uint64_t since, pj_uint64_t now)
{
    return now > since ? (pj_uint32_t)(now - since) : 0;
}

// The result of the post is dropped, so an event that cannot be posted does not fail the call that
// caused it.
void post_u32(pjmedia_vid_stream *s, pjmedia_event_type type, pj_uint32_t value)
{
    (void)vid_stream_post_event(s, type, &value, sizeof(value), PJ_TRUE, nullptr);
}

// Reads a flag that other threads may write without a shared mutex. The const_cast is there
// because atomic_ref wants a non-const object; nothing is written through it. Relaxed order makes
// only the flag itself atomic, so it must not be used to publish other fields.
pj_bool_t load_bool(const pj_bool_t &b)
{
    return std::atomic_ref<pj_bool_t>(const_cast<pj_bool_t &>(b)).load(
        std::memory_order_relaxed);
}

// The writing half of load_bool. A flag shared this way has to be written through here, as a plain
// store would race with the atomic reads.
void store_bool(pj_bool_t &b, pj_bool_t v)
{
    std::atomic_ref<pj_bool_t>(b).store(v, std::memory_order_relaxed);
}

/* The running time of a channel into its active time. */
void close_active(pj_uint32_t *active_ms, pj_uint64_t *start_ms, pj_uint64_t now)
{
    *active_ms += elapsed_ms(*start_ms, now);
    *start_ms = 0;
}

} // namespace

/* ---- pause and resume ------------------------------------------------ */

pj_status_t vid_stream_pause_internal(pjmedia_vid_stream *stream, unsigned dir, unsigned reason)
{
    // A reason of 0 would set no bit, yet the blocks below would close the active time of a
    // channel that goes on running.
    if (!stream || reason == 0)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    // Read once, before any mutex is taken, so both directions are closed at the same instant and
    // time spent waiting for a lock is not counted.
    const pj_uint64_t now = vid_stream_now_ms();
    if ((dir & PJMEDIA_VID_STREAM_DIR_ENCODING) && s->enc) {
        vid_stream_lock enc(s->enc_mutex);
        // Only the step from running to paused does the accounting. A second reason merely adds
        // its bit: closing again would find the start time at 0 and add the whole clock value to
        // the active time.
        if (s->enc->paused.load() == 0) {
            close_active(&s->st.enc.active_ms, &s->st.enc.active_start_ms, now);
            vid_stream_stat_close_format(s);
            s->tx.in_idx = s->tx.in_cnt = 0;
        }
        // fetch_or returns the word as it was, so the reason is added again to log the new one.
        // With API (1) already set, an automatic pause (2) gets 1 back and logs 3.
        const unsigned word = s->enc->paused.fetch_or(reason) | reason;
        PJ_LOG(4, (name_of(s), "vid_stream_pause_internal: Encoder stream paused %d", word));
    }
    if ((dir & PJMEDIA_VID_STREAM_DIR_DECODING) && s->dec) {
        vid_stream_lock dec(s->dec_mutex);
        // As for the encoder, only the first reason closes the active time. The jitter buffer is
        // emptied at the same point, so frames queued before the pause are not played after it.
        if (s->dec->paused.load() == 0) {
            close_active(&s->st.dec.active_ms, &s->st.dec.active_start_ms, now);
            if (s->jb)
                (void)pjmedia_jbuf_reset(s->jb);
        }
        const unsigned word = s->dec->paused.fetch_or(reason) | reason;
        PJ_LOG(4, (name_of(s), "vid_stream_pause_internal: Decoder stream paused %d", word));
    }
    return PJ_SUCCESS;
}

// Takes away one reason, and the channel runs again only when no reason is left. From word 3,
// clearing 2 leaves 1 and the channel stays paused; clearing 1 then leaves 0 and does the restart
// work.
pj_status_t vid_stream_resume_internal(pjmedia_vid_stream *stream, unsigned dir, unsigned reason)
{
    if (!stream || reason == 0)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    const pj_uint64_t now = vid_stream_now_ms();
    // The check of the word outside the mutex only spares running channels the lock. The decision
    // is made again below from the value fetch_and returns.
    if ((dir & PJMEDIA_VID_STREAM_DIR_ENCODING) && s->enc && s->enc->paused.load()) {
        vid_stream_lock enc(s->enc_mutex);
        const unsigned before = s->enc->paused.fetch_and(~reason);
        const unsigned word = before & ~reason;
        // The test on the old word matters because another thread may have resumed the channel
        // between the first check and the lock. The restart work must run once for each pause.
        if (before != 0 && word == 0) {
            s->st.enc.active_start_ms = now;
            /* The decoder lost the pictures of the pause: start over from a
             * key frame, or have the device make one. */
            if (!s->codec ||
                pjmedia_vid_codec_request_keyframe(s->codec, PJMEDIA_VID_KEYFRAME_REASON_KEY) !=
                    PJ_SUCCESS)
                store_bool(s->fb.device_keyframe_request, PJ_TRUE);
            // The format's clock starts from the same instant as the active time, matching the
            // close made when the pause began.
            s->st.enc.fmt.started = PJ_TRUE;
            s->st.enc.fmt.last_ms = now;
        }
        PJ_LOG(4, (name_of(s), "vid_stream_resume_internal: Encoder stream paused %d", word));
    }
    if ((dir & PJMEDIA_VID_STREAM_DIR_DECODING) && s->dec && s->dec->paused.load()) {
        vid_stream_lock dec(s->dec_mutex);
        const unsigned before = s->dec->paused.fetch_and(~reason);
        const unsigned word = before & ~reason;
        if (before != 0 && word == 0) {
            // The last decoding time moves up to now along with the active start, so the pause
            // itself does not look like a long gap between decoded pictures.
            s->st.dec.active_start_ms = now;
            s->dc.last_decoded_ms = now;
        }
        PJ_LOG(4, (name_of(s), "vid_stream_resume_internal: Decoder stream paused %d", word));
    }
    return PJ_SUCCESS;
}

// Returns the pause word, first ending an automatic pause whose deadline has passed. No timer is
// involved in this code: the deadline takes effect when somebody calls here. With word 3 and the
// deadline reached, the automatic bit goes and 1 is returned, so an API pause outlasts the
// deadline.
unsigned vid_stream_check_paused(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch)
{
    // A missing channel reads as paused by the API, so a caller that tests for 0 does not go on to
    // use it.
    if (!ch)
        return VID_STREAM_PAUSE_API;
    const unsigned word = ch->paused.load();
    if (!stream || !(word & VID_STREAM_PAUSE_AUTO))
        return word;
    const pj_uint64_t deadline =
        std::atomic_ref<pj_uint64_t>(ch->auto_resume_ms).load(std::memory_order_relaxed);
    // A deadline of 0 means the pause has no automatic end and waits for an explicit resume.
    if (deadline == 0 || vid_stream_now_ms() < deadline)
        return word;
    const bool enc = ch->dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
    PJ_LOG(3, (name_of(stream), "Auto resuming video stream %s", enc ? "encoding" : "decoding"));
    (void)pjmedia_vid_stream_auto_resume(stream, ch->dir, PJ_TRUE);
    // Read again instead of worked out from the old word, since the resume or another thread may
    // have changed it by now.
    return ch->paused.load();
}

// Clears all pause reasons at once, where a resume takes away only its own. It covers just the
// directions in info.dir and, unlike a resume, asks for no key frame. A leftover automatic
// deadline has no effect, because vid_stream_check_paused looks at it only while the automatic bit
// is set.
PJ_DEF(pj_status_t) pjmedia_vid_stream_start(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVALIDOP;
    pjmedia_vid_stream *s = stream;
    const pj_uint64_t now = vid_stream_now_ms();
    if (s->enc && (s->info.dir & PJMEDIA_VID_STREAM_DIR_ENCODING)) {
        vid_stream_lock enc(s->enc_mutex);
        // The exchange tells whether the channel was paused. Starting one that already runs keeps
        // its start time, so the active time gathered so far is not lost.
        if (s->enc->paused.exchange(0) != 0) {
            s->st.enc.active_start_ms = now;
            s->st.enc.fmt.started = PJ_TRUE;
            s->st.enc.fmt.last_ms = now;
        }
        PJ_LOG(4, (name_of(s), "Encoder stream started"));
    } else {
        PJ_LOG(4, (name_of(s), "Encoder stream paused"));
    }
    if (s->dec && (s->info.dir & PJMEDIA_VID_STREAM_DIR_DECODING)) {
        vid_stream_lock dec(s->dec_mutex);
        if (s->dec->paused.exchange(0) != 0)
            s->st.dec.active_start_ms = now;
        PJ_LOG(4, (name_of(s), "Decoder stream started"));
    } else {
        PJ_LOG(4, (name_of(s), "Decoder stream paused"));
    }
    return PJ_SUCCESS;
}

// Sets only the API bit, so a later automatic resume cannot undo a pause the application asked
// for.
PJ_DEF(pj_status_t) pjmedia_vid_stream_pause(pjmedia_vid_stream *stream, unsigned dir)
{
    return vid_stream_pause_internal(stream, dir, VID_STREAM_PAUSE_API);
}

// Clears only the API bit. PJ_SUCCESS therefore does not mean the channel runs: an automatic pause
// may still hold it.
PJ_DEF(pj_status_t) pjmedia_vid_stream_resume(pjmedia_vid_stream *stream, unsigned dir)
{
    return vid_stream_resume_internal(stream, dir, VID_STREAM_PAUSE_API);
}

namespace {

/* The mutex of the first direction asked for: "vid-encode" when the
 * encoding bit is given, else "vid-decode". */
ko_mutex_t *auto_mutex_of(pjmedia_vid_stream *s, unsigned dir)
{
    // When both directions are asked for, the encoder's mutex is held outside and the decoder's is
    // taken inside it later, which keeps the encoding-first lock order.
    return mutex_of(s, (dir & PJMEDIA_VID_STREAM_DIR_ENCODING) ? PJMEDIA_VID_STREAM_DIR_ENCODING
                                                              : PJMEDIA_VID_STREAM_DIR_DECODING);
}

/* The automatic-resume deadline of each channel asked for (0: none). */
void set_auto_resume(pjmedia_vid_stream *s, unsigned dir, pj_uint64_t ms)
{
    // Walks the single directions because channel_of compares for equality and cannot take a
    // combined mask. Both channels get the same deadline.
    for (unsigned d : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
        pjmedia_vid_channel *ch = channel_of(s, d);
        if ((dir & d) && ch)
            std::atomic_ref<pj_uint64_t>(ch->auto_resume_ms).store(ms, std::memory_order_relaxed);
    }
}

} // namespace

// resume_ms points to a point in time on the vid_stream_now_ms clock, not to a duration: to pause
// for 2000 ms at time 5000, pass 7000. Null means no automatic end. A repeated call replaces the
// earlier deadline.
PJ_DEF(pj_status_t) pjmedia_vid_stream_auto_pause(pjmedia_vid_stream *stream, unsigned dir,
                                                  const pj_uint64_t *resume_ms, pj_bool_t take_lock)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    bool post = false;
    {
        // Held over the pause and the deadline so they change together under the first direction's
        // mutex. vid_stream_pause_internal locks the same mutex again inside, so it has to let its
        // owner re-enter. With take_lock false only this outer hold is dropped; the inner ones
        // remain.
        vid_stream_lock lock(take_lock ? auto_mutex_of(s, dir) : nullptr);
        const pj_status_t st = vid_stream_pause_internal(s, dir, VID_STREAM_PAUSE_AUTO);
        if (st != PJ_SUCCESS)
            return st;
        set_auto_resume(s, dir, resume_ms ? *resume_ms : 0);
        // The user is told only about the encoding side, and only if notification is on.
        // vcsc_posted records that the notice went out, so the resume can send its counterpart
        // even if the setting is switched off in between.
        if ((dir & PJMEDIA_VID_STREAM_DIR_ENCODING) && s->enc && s->info.vid_pause_notify_user) {
            store_bool(s->st.vcsc_posted, PJ_TRUE);
            post = true;
        }
    }
    /* Posted with the channel's mutex released: subscribers may call back. */
    if (post)
        post_u32(s, PJMEDIA_EVENT_VCSC, 1);
    return PJ_SUCCESS;
}

// Takes away the automatic reason and its deadline, whether the deadline ran out or the caller
// ends the pause early. A channel also paused by the API stays paused, though the closing event is
// still posted.
PJ_DEF(pj_status_t) pjmedia_vid_stream_auto_resume(pjmedia_vid_stream *stream, unsigned dir,
                                                   pj_bool_t take_lock)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    bool post = false;
    {
        vid_stream_lock lock(take_lock ? auto_mutex_of(s, dir) : nullptr);
        const pj_status_t st = vid_stream_resume_internal(s, dir, VID_STREAM_PAUSE_AUTO);
        if (st != PJ_SUCCESS)
            return st;
        set_auto_resume(s, dir, 0);
        // The flag is cleared before posting, so a second resume with no new pause between them
        // sends no further event.
        if ((dir & PJMEDIA_VID_STREAM_DIR_ENCODING) && load_bool(s->st.vcsc_posted)) {
            store_bool(s->st.vcsc_posted, PJ_FALSE);
            post = true;
        }
    }
    if (post)
        post_u32(s, PJMEDIA_EVENT_VCSC, 0);
    return PJ_SUCCESS;
}

// True only if each direction asked for has a channel with no pause reason: with both bits given,
// one paused channel makes it false. It does not apply an expired automatic deadline, as
// vid_stream_check_paused does. No mutex is taken, so the answer may be outdated at once.
PJ_DEF(pj_bool_t) pjmedia_vid_stream_is_running(pjmedia_vid_stream *stream, unsigned dir)
{
    // Without this test a mask naming neither direction would skip both turns of the loop and be
    // reported as running.
    if (!stream || !(dir & (PJMEDIA_VID_STREAM_DIR_ENCODING | PJMEDIA_VID_STREAM_DIR_DECODING)))
        return PJ_FALSE;
    for (unsigned d : {PJMEDIA_VID_STREAM_DIR_ENCODING, PJMEDIA_VID_STREAM_DIR_DECODING}) {
        if (!(dir & d))
            continue;
        const pjmedia_vid_channel *ch = channel_of(stream, d);
        if (!ch || ch->paused.load() != 0)
            return PJ_FALSE;
    }
    return PJ_TRUE;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_peer_video_paused(pjmedia_vid_stream *stream,
                                                             pj_bool_t paused)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    // Any non-zero input becomes PJ_TRUE, so that 5 and 1 compare equal to the stored flag and a
    // repeated report is neither counted nor posted again.
    const pj_bool_t now_paused = paused ? PJ_TRUE : PJ_FALSE;
    if (load_bool(s->st.peer_paused) == now_paused)
        return PJ_SUCCESS;
    store_bool(s->st.peer_paused, now_paused);
    if (now_paused) {
        vid_stream_count(s->st.dec.cnt, PJMEDIA_VID_DEC_PEER_PAUSES);
    } else {
        /* The quiet time of the pause is no decoding stall. */
        vid_stream_lock dec(s->dec_mutex);
        s->dc.last_decoded_ms = vid_stream_now_ms();
    }
    post_u32(s, PJMEDIA_EVENT_PVSC, now_paused ? 1 : 0);
    return PJ_SUCCESS;
}

/* ---- picture-in-picture ---------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_vid_stream_process_pip_mode(pjmedia_vid_stream *stream, int mode)
{
    if (!stream)
        return PJ_EINVAL;
    PJ_LOG(3, (name_of(stream), "%s, is_pip_mode = %d", "pjmedia_vid_stream_process_pip_mode",
               mode));
    // Keeps the session list and its count steady while the loop walks them.
    vid_stream_rtcp_lock rtcp(stream);
    for (unsigned i = 0; i < stream->rtcp_cnt; ++i)
        stream->rtcp[i]->pip_mode = (pj_uint32_t)mode;
    stream->st.pip_mode = mode;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_reset_pip(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    PJ_LOG(3, (name_of(stream), "%s: resetting pip stats for video stream",
               "pjmedia_vid_stream_reset_pip"));
    // The counters are cleared under the RTCP lock, so code that holds it does not see some
    // sessions reset and others not.
    vid_stream_rtcp_lock rtcp(stream);
    for (unsigned i = 0; i < stream->rtcp_cnt; ++i) {
        pjmedia_rtcp_session *sess = stream->rtcp[i];
        sess->rx.pip_pkt = sess->rx.pip_bytes = sess->rx.pip_counted_bytes = 0;
        sess->rx.pip_lost = 0;
        sess->reorder.pip_received = sess->reorder.pip_expected = 0;
    }
    stream->st.pip_mode = 0;
    return PJ_SUCCESS;
}

/* ---- setters ---------------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_vid_stream_enable_fec(pjmedia_vid_stream *stream, pj_bool_t on)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_lock fec(s->fec_mutex);
    const pj_bool_t disabled = on ? PJ_FALSE : PJ_TRUE;
    // Acts only on a change, so repeating the current state does not ask for another sender reset.
    // The stored flag has the opposite sense of the argument.
    if (s->fec.disabled != disabled) {
        PJ_LOG(4, (name_of(s), "pjmedia_vid_stream_enable_fec: %d", on ? 1 : 0));
        s->fec.disabled = disabled;
        /* What the sender gathered before it was off belongs to no frame. */
        if (on && s->fec_sender)
            s->fec_sender_reset_pending = PJ_TRUE;
    }
    return PJ_SUCCESS;
}

// Stores the settings and marks them as changed; they are not handed to the sender here. Without a
// FEC sender it fails with PJ_EINVAL and stores nothing.
PJ_DEF(pj_status_t) pjmedia_vid_stream_set_fec_ratio(pjmedia_vid_stream *stream, float ratio,
                                                     pj_bool_t key_frame_fec, int mode)
{
    if (!stream || !stream->fec_sender)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_lock fec(s->fec_mutex);
    s->fec.rate = ratio;
    s->fec.max_frames = 8;
    // The fraction is cut off, not rounded: a ratio of 0.5 gives 8, 0.3 gives 4 (from 4.8) and
    // 0.05 gives 0. The result goes into 8 bits, so the ratio must not be negative and must stay
    // below 16.
    s->fec.min_fec_pkts = (pj_uint8_t)(int)(ratio * 16.0f);
    s->fec.key_frame_fec = (pj_uint8_t)(key_frame_fec ? 1 : 0);
    s->fec.mode = mode;
    s->fec_params_changed = PJ_TRUE;
    PJ_LOG(4, (name_of(s), "FEC ratio used: %g, Mode: %d", (double)ratio, mode));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_vid_rc_params(pjmedia_vid_stream *stream,
                                                         const vid_strm_params_t *strm_param)
{
    if (!stream || !strm_param)
        return PJ_EINVAL;
    /* Both paths read the settings under their own mutex. */
    vid_stream_lock enc(stream->enc_mutex);
    // Taken after the encoder's mutex, the same order as elsewhere; the reverse could deadlock
    // with a thread that holds the first and waits for the second.
    vid_stream_lock dec(stream->dec_mutex);
    stream->info.strm_param = *strm_param;
    // A separate copy of the setting, reduced to PJ_TRUE or PJ_FALSE. Both are written under the
    // same locks to stay in step.
    stream->nack_enabled = strm_param->nack_enabled ? PJ_TRUE : PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_av_sync_delay(pjmedia_vid_stream *stream, pj_uint32_t ms)
{
    if (!stream)
        return PJ_EINVAL;
    vid_stream_lock dec(stream->dec_mutex);
    stream->av_sync_delay_ms = ms;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probing_controller(pjmedia_vid_stream *stream,
                                                              probing_controller *pc)
{
    if (!stream)
        return PJ_EINVAL;
    // Null leaves the present controller in place and still returns success, so this call cannot
    // detach one.
    if (pc)
        stream->probing = pc;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_probing_rate_control(pjmedia_vid_stream *stream,
                                                                void *vid_rate_control)
{
    // A controller must have been set first. The untyped pointer is cast without a check, so the
    // caller has to pass a vid_rc_params_t.
    if (!stream || !stream->probing || !vid_rate_control)
        return PJ_EINVAL;
    return probing_controller_set_rate_control(
        stream->probing, static_cast<const vid_rc_params_t *>(vid_rate_control));
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_transport_feedback(pjmedia_vid_stream *stream,
                                                              tfb_store *rx, tfsb_store *tx)
{
    if (!stream)
        return PJ_EINVAL;
    // Both pointers are replaced under one lock, so code holding it sees a matching pair. Null is
    // stored as given. Only the pointers are kept, so the stores must outlive their use by the
    // stream.
    vid_stream_rtcp_lock rtcp(stream);
    stream->tfb_rx = rx;
    stream->tfb_tx = tx;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_set_audio_stream(pjmedia_vid_stream *stream,
                                                        pjmedia_stream *audio)
{
    if (!stream)
        return PJ_EINVAL;
    vid_stream_lock enc(stream->enc_mutex);
    stream->audio = audio;
    return PJ_SUCCESS;
}

// The flags choose which groups of settings are taken from info; the other fields are not looked
// at. A failed MTU change does not stop the rest: the remaining groups are still applied and the
// failure is returned at the end.
PJ_DEF(pj_status_t) pjmedia_vid_stream_update_info(pjmedia_vid_stream *stream,
                                                   const pjmedia_vid_stream_info *info,
                                                   unsigned flags)
{
    if (!stream || !info)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    pjmedia_vid_stream_info &own = s->info;
    PJ_LOG(4, (name_of(s), "pjmedia_vid_stream_update_info (%d)", (int)flags));
    pj_status_t result = PJ_SUCCESS;
    if ((flags & PJMEDIA_VID_STREAM_UPDATE_MTU) && s->enc) {
        vid_stream_lock enc(s->enc_mutex);
        // An update that repeats the current values leaves the encoder alone.
        if (own.mtu != info->mtu || own.af != info->af) {
            own.mtu = info->mtu;
            own.af = info->af;
            result = vid_stream_change_encode_mtu(s, info->mtu, info->af);
        }
    }
    // The helper is given the stream's own copy of the configuration and not the caller's, so info
    // need not outlive the call. Without a decoder channel the group is ignored.
    if (flags & PJMEDIA_VID_STREAM_UPDATE_PLRH) {
        vid_stream_lock dec(s->dec_mutex);
        if (s->dec) {
            own.plrh = info->plrh;
            if (s->plrh)
                ko_pkt_loss_recovery_helper_set_config(s->plrh, &own.plrh);
        }
    }
    // The channel mutexes above are released at the end of their blocks, so this lock is not
    // nested in them here.
    vid_stream_rtcp_lock rtcp(s);
    if (flags & PJMEDIA_VID_STREAM_UPDATE_RTCP_FB)
        own.rtcp_fb = info->rtcp_fb;
    if (flags & PJMEDIA_VID_STREAM_UPDATE_DL_VID_PAUSE)
        own.enable_dl_vid_pause = info->enable_dl_vid_pause;
    if (flags & PJMEDIA_VID_STREAM_UPDATE_PAUSE_NOTIFY)
        own.vid_pause_notify_user = info->vid_pause_notify_user;
    // This field lies inside rtcp_fb. The flag changes it alone; if the whole group was copied
    // above, the same value is simply written again.
    if (flags & PJMEDIA_VID_STREAM_UPDATE_SFU_MODE)
        own.rtcp_fb.sfu_mode = info->rtcp_fb.sfu_mode;
    if (flags & PJMEDIA_VID_STREAM_UPDATE_SSRC) {
        own.tx_ssrc = info->tx_ssrc;
        own.tx_fec_ssrc = info->tx_fec_ssrc;
        own.tx_oob_nack_ssrc = info->tx_oob_nack_ssrc;
        own.rx_ssrc = info->rx_ssrc;
        own.rx_fec_ssrc = info->rx_fec_ssrc;
        own.rx_oob_nack_ssrc = info->rx_oob_nack_ssrc;
        for (unsigned i = 0; i < PJ_ARRAY_SIZE(own.simulcast_rx); ++i)
            own.simulcast_rx[i] = info->simulcast_rx[i];
    }
    if (flags & PJMEDIA_VID_STREAM_UPDATE_SIMULCAST) {
        own.simulcast_decoding_enabled = info->simulcast_decoding_enabled;
        own.probation_min_sequential = info->probation_min_sequential;
        own.rx_pkt_cache_stale_threshold_ms = info->rx_pkt_cache_stale_threshold_ms;
    }
    return result;
}

// Replaces only the common, encoder and decoder groups and leaves the other fields of the stream's
// parameters as they are. Both channel mutexes are held, so a reader under either one sees all
// three groups from the same update.
PJ_DEF(pj_status_t) pjmedia_vid_stream_update_non_dyn_codec_params(pjmedia_vid_stream *stream,
                                                                   const vid_rc_params_t *params)
{
    if (!stream || !params || !stream->param)
        return PJ_EINVAL;
    {
        vid_stream_lock enc(stream->enc_mutex);
        vid_stream_lock dec(stream->dec_mutex);
        stream->param->common_param = params->common_param;
        stream->param->encoder_param = params->encoder_param;
        stream->param->decoder_param = params->decoder_param;
    }
    PJ_LOG(3, (name_of(stream), "Updated non-dyn codec params"));
    return PJ_SUCCESS;
}

// Ends the request that a resume raises when there is no codec or the codec refuses a key frame.
PJ_DEF(pj_status_t) pjmedia_vid_stream_clear_keyframe_request(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    store_bool(stream->fb.device_keyframe_request, PJ_FALSE);
    return PJ_SUCCESS;
}

// Reading does not clear the request: it is reported on each call until
// pjmedia_vid_stream_clear_keyframe_request is called.
PJ_DEF(pj_bool_t) pjmedia_vid_stream_get_keyframe_request(const pjmedia_vid_stream *stream)
{
    return stream && load_bool(stream->fb.device_keyframe_request) ? PJ_TRUE : PJ_FALSE;
}

/* ---- getters ---------------------------------------------------------- */

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_info(const pjmedia_vid_stream *stream,
                                                pjmedia_vid_stream_info *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = const_cast<pjmedia_vid_stream *>(stream);
    // Different setters write info under different locks, so all three are needed for a copy that
    // is not half updated. The order is encoder, decoder, then RTCP.
    vid_stream_lock enc(s->enc_mutex);
    vid_stream_lock dec(s->dec_mutex);
    vid_stream_rtcp_lock rtcp(s);
    *out = s->info;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_port(pjmedia_vid_stream *stream, unsigned dir,
                                                pjmedia_port **out)
{
    // Exactly one direction is accepted, because channel_of would take any other value for the
    // decoder.
    if (!stream || !out ||
        (dir != PJMEDIA_VID_STREAM_DIR_ENCODING && dir != PJMEDIA_VID_STREAM_DIR_DECODING))
        return PJ_EINVAL;
    pjmedia_vid_channel *ch = channel_of(stream, dir);
    // Tells a valid direction without a channel apart from a bad argument. On success the port is
    // part of the channel, so the pointer is good only as long as the channel exists.
    if (!ch)
        return PJ_ENOTFOUND;
    *out = &ch->port;
    return PJ_SUCCESS;
}

// Gives the configured direction, which pausing does not change; pjmedia_vid_stream_is_running
// tells whether it is active.
PJ_DEF(unsigned) pjmedia_vid_stream_get_dir(const pjmedia_vid_stream *stream)
{
    return stream ? stream->info.dir : 0;
}

PJ_DEF(pjmedia_vid_codec_param)
pjmedia_vid_stream_get_encoder_param(const pjmedia_vid_stream *stream)
{
    pjmedia_vid_codec_param p;
    // A caller with no stream, or a stream without parameters, gets an all-zero structure and no
    // error code.
    pj_bzero(&p, sizeof(p));
    if (stream && stream->param) {
        vid_stream_lock enc(stream->enc_mutex);
        p = *stream->param;
    }
    return p;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_vid_rc_params(const pjmedia_vid_stream *stream,
                                                         vid_strm_params_t *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    // The encoder's mutex alone is enough, since pjmedia_vid_stream_set_vid_rc_params holds both
    // while it writes.
    vid_stream_lock enc(stream->enc_mutex);
    *out = stream->info.strm_param;
    return PJ_SUCCESS;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_rx_fmt_id(const pjmedia_vid_stream *stream)
{
    if (!stream)
        return 0;
    // An atomic read instead of the decoder's mutex, so asking for the format does not wait for
    // decoding.
    return std::atomic_ref<pj_uint32_t>(const_cast<pj_uint32_t &>(stream->dc.last_fmt_id))
        .load(std::memory_order_relaxed);
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_fec_params(const pjmedia_vid_stream *stream,
                                                      pjmedia_vid_stream_fec_param *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    vid_stream_lock fec(stream->fec_mutex);
    *out = stream->fec;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_vid_stream_is_all_ltrp_active(const pjmedia_vid_stream *stream)
{
    if (!stream || !stream->enc)
        return PJ_FALSE;
    vid_stream_lock enc(stream->enc_mutex);
    // The start setting must be on and the mode must not be paused at the moment; both are read
    // under one lock.
    return stream->info.strm_param.start_all_ltrp && !stream->tx.all_ltrp_paused ? PJ_TRUE
                                                                               : PJ_FALSE;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_cur_rx_bitrate(pjmedia_vid_stream *stream)
{
    if (!stream)
        return 0;
    vid_stream_rtcp_lock rtcp(stream);
    // A rate is given only when there is exactly one session. With none or several the result is
    // 0, so 0 does not prove that nothing arrives.
    return stream->rtcp_cnt == 1 ? pjmedia_rtcp_get_rx_bitrate(stream->rtcp[0]) : 0;
}

PJ_DEF(pj_uint32_t) pjmedia_vid_stream_get_rx_ema_bitrate(pjmedia_vid_stream *stream)
{
    if (!stream)
        return 0;
    vid_stream_rtcp_lock rtcp(stream);
    if (stream->rtcp_cnt != 1)
        return 0;
    const float v = stream->rtcp[0]->stat.rx_bitrate_avg.value;
    // Converting a negative or NaN float to unsigned is undefined, and both fail this test and
    // give 0. Fractions are dropped: 812.9 becomes 812.
    return v > 0 ? (pj_uint32_t)v : 0;
}
