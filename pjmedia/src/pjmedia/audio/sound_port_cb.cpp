/* The sound port's device callbacks: playback asks the downstream port for
 * a frame, record hands one to it (or to the ring). */
#include "sound_port_int.h"

#include <pjmedia/ko_thread.h>

#include <pj/log.h>
#include <pj/string.h>

namespace {

// Runs the audio device's threads through the port. Playback pulls a frame from the downstream
// port, plays it or silence, and gives the echo canceller its reference; recording measures,
// resamples and echo-cancels captured audio before passing it down, or queues it in ring mode. The
// canceller works at the port's rate, so it sees playback samples before resampling and captured
// samples after it. The ext variants pass frames through unprocessed. The callbacks work between
// snd_port_enter and snd_port_leave, and the timing totals change under stat_mx.
void add_play_timing(pjmedia_snd_port *p, pj_uint64_t start)
{
    // Read before taking the lock, so a wait for stat_mx is not counted as callback time.
    const pj_uint64_t end = snd_port_now();
    std::lock_guard<std::mutex> g(p->sync->stat_mx);
    ++p->timing.play_count;
    p->timing.play_dur += snd_port_msec(start, end);
    p->timing.last_play = end;
}

// last_rec is the end of this callback; the next snd_port_rec_cb measures its interval from there
// to its own start.
void add_rec_timing(pjmedia_snd_port *p, pj_uint64_t start)
{
    const pj_uint64_t end = snd_port_now();
    std::lock_guard<std::mutex> g(p->sync->stat_mx);
    ++p->timing.rec_count;
    p->timing.rec_dur += snd_port_msec(start, end);
    p->timing.last_rec = end;
}

/* A port frame from the downstream port, at the device's rate in frame.
 * Returns the port-rate samples, or NULL when there was no audio. */
const pj_int16_t *pull(pjmedia_snd_port *p, pjmedia_port *down, pjmedia_frame *frame)
{
    // At equal rates downstream fills the device's own buffer, which then also serves as the
    // canceller's reference.
    if (p->dev_clock_rate == p->clock_rate) {
        if (pjmedia_port_get_frame(down, frame) != PJ_SUCCESS ||
            frame->type != PJMEDIA_FRAME_TYPE_AUDIO)
            return nullptr;
        return static_cast<const pj_int16_t *>(frame->buf);
    }
    // The copy keeps the device's timestamp but takes the port's buffer and size: 320 samples per
    // port frame give 640 bytes, whatever the device frame holds.
    pjmedia_frame pf = *frame;
    pf.buf = p->play_buf;
    pf.size = pf.capacity = p->samples_per_frame * sizeof(pj_int16_t);
    if (pjmedia_port_get_frame(down, &pf) != PJ_SUCCESS ||
        pf.type != PJMEDIA_FRAME_TYPE_AUDIO)
        return nullptr;
    pjmedia_resample_run(p->play_resample, p->play_buf, static_cast<pj_int16_t *>(frame->buf));
    frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame->size = p->dev_samples_per_frame * sizeof(pj_int16_t);
    return p->play_buf;
}

} // namespace

pj_status_t snd_port_play_cb(void *user_data, pjmedia_frame *frame)
{
    pjmedia_snd_port *p = static_cast<pjmedia_snd_port *>(user_data);
    // Kept because downstream can change frame->size when it fills this frame directly, and
    // silence must cover the whole device frame.
    const pj_size_t frame_size = frame->size;
    register_external_thread();
    pjmedia_port *down = snd_port_enter(p);
    const pj_uint64_t start = snd_port_now();
    pjmedia_clock_src_update(&p->play_clocksrc, &frame->timestamp);
    const pj_int16_t *port_samples = down ? pull(p, down, frame) : nullptr;

    if (port_samples) {
        audio_health_update(p->spk, static_cast<const pj_int16_t *>(frame->buf),
                            (unsigned)(frame->size / sizeof(pj_int16_t)));
    } else {
        // A failed pull may have altered type, size or buffer, so all three are set again.
        frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame->size = frame_size;
        pj_bzero(frame->buf, frame_size);
    }
    if (p->play_cb)
        p->play_cb(frame->buf, (unsigned)frame->size, p->play_user);
    // The reference must be one port frame long, so silence comes from zero_frame and not from the
    // device-sized buffer.
    snd_port_ec_playback(p, port_samples ? port_samples : p->zero_frame,
                         port_samples != nullptr);
    add_play_timing(p, start);
    snd_port_leave(p);
    return PJ_SUCCESS;
}

pj_status_t snd_port_rec_cb(void *user_data, pjmedia_frame *frame)
{
    pjmedia_snd_port *p = static_cast<pjmedia_snd_port *>(user_data);
    register_external_thread();
    pjmedia_port *down = snd_port_enter(p);
    const pj_uint64_t start = snd_port_now();
    {
        std::lock_guard<std::mutex> g(p->sync->stat_mx);
        // Zero means no recording callback has been timed yet, so there is no gap to add.
        if (p->timing.last_rec)
            p->timing.rec_interval += snd_port_msec(p->timing.last_rec, start);
    }
    // The counter replaces the device's stamp and travels with the frame, through the ring too, so
    // a queued frame keeps its capture time.
    frame->timestamp.u64 = start;
    pjmedia_clock_src_update(&p->cap_clocksrc, &frame->timestamp);

    // Without a downstream port the frame is dropped before the listener, the ring or the
    // canceller sees it.
    if (!down) {
        snd_port_leave(p);
        return PJ_SUCCESS;
    }
    if (p->rec_cb)
        p->rec_cb(frame->buf, (unsigned)frame->size, p->rec_user);

    if (p->options & PJMEDIA_SND_PORT_REC_RING) {
        // Metering, resampling and echo cancelling wait for the ring tick. The result can be
        // ignored here because a full ring is counted and reported by the write itself.
        snd_port_ring_write(p, frame);
    } else {
        pj_int16_t *samples = static_cast<pj_int16_t *>(frame->buf);
        audio_health_update(p->mic, samples, p->dev_samples_per_frame);
        if (p->dev_clock_rate != p->clock_rate) {
            pjmedia_resample_run(p->cap_resample, samples, p->cap_buf);
            samples = p->cap_buf;
        }
        snd_port_ec_capture(p, samples);
        pjmedia_frame pf;
        pj_bzero(&pf, sizeof(pf));
        pf.type = PJMEDIA_FRAME_TYPE_AUDIO;
        pf.buf = samples;
        pf.size = pf.capacity = p->samples_per_frame * sizeof(pj_int16_t);
        pf.timestamp = frame->timestamp;
        pjmedia_port_put_frame(down, &pf);
    }
    add_rec_timing(p, start);
    snd_port_leave(p);
    return PJ_SUCCESS;
}

pj_status_t snd_port_rec_cb_ext(void *user_data, pjmedia_frame *frame)
{
    pjmedia_snd_port *p = static_cast<pjmedia_snd_port *>(user_data);
    pjmedia_port *down = snd_port_enter(p);
    if (down)
        pjmedia_port_put_frame(down, frame);
    snd_port_leave(p);
    return PJ_SUCCESS;
}

// With no downstream port the frame is marked as carrying nothing; its buffer is left as it was.
pj_status_t snd_port_play_cb_ext(void *user_data, pjmedia_frame *frame)
{
    pjmedia_snd_port *p = static_cast<pjmedia_snd_port *>(user_data);
    pjmedia_port *down = snd_port_enter(p);
    if (down)
        pjmedia_port_get_frame(down, frame);
    else
        frame->type = PJMEDIA_FRAME_TYPE_NONE;
    snd_port_leave(p);
    return PJ_SUCCESS;
}
