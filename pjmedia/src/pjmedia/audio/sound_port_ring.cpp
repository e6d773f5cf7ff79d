/* The sound port's record ring: the record callback only writes captured
 * device frames into it, and the "rec_clock" clock drains it at the port's
 * frame rate, so the capture thread never waits on the call's processing. */
#include "sound_port_int.h"

#include <pjmedia/ko_thread.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = SND_PORT_SENDER;

/* A failed write is reported at most this often. */
const pj_uint64_t kReportMs = 1000;

/* Under ring_mutex. */
void ring_put(pjmedia_snd_port *p, const pj_int16_t *src, unsigned n)
{
    unsigned w = (p->ring_read + p->ring_len) % p->ring_cap;
    const unsigned first = n < p->ring_cap - w ? n : p->ring_cap - w;
    pj_memcpy(p->ring + w, src, first * sizeof(pj_int16_t));
    pj_memcpy(p->ring, src + first, (n - first) * sizeof(pj_int16_t));
    p->ring_len += n;
}

/* Under ring_mutex. */
void ring_get(pjmedia_snd_port *p, pj_int16_t *dst, unsigned n)
{
    const unsigned r = p->ring_read;
    const unsigned first = n < p->ring_cap - r ? n : p->ring_cap - r;
    pj_memcpy(dst, p->ring + r, first * sizeof(pj_int16_t));
    pj_memcpy(dst + first, p->ring, (n - first) * sizeof(pj_int16_t));
    p->ring_read = (r + n) % p->ring_cap;
    p->ring_len -= n;
}

/* Takes the oldest device frame and its capture stamp; false when the ring
 * holds less than a frame. Adds what it saw to *fill. */
bool take_frame(pjmedia_snd_port *p, pj_timestamp *ts, pj_uint64_t *fill)
{
    const unsigned spf = p->dev_samples_per_frame;
    pj_mutex_lock(p->ring_mutex);
    *fill += p->ring_len / spf;
    const bool got = p->ring_len >= spf;
    if (got) {
        ring_get(p, p->ring_frame, spf);
        *ts = p->ring_ts[p->ts_read];
        p->ts_read = (p->ts_read + 1) % PJMEDIA_SND_PORT_RING_FRAMES;
    }
    pj_mutex_unlock(p->ring_mutex);
    return got;
}

} // namespace

pj_status_t snd_port_ring_create(pjmedia_snd_port *p)
{
    /* Whole device frames, so the capture stamps never outnumber the
     * frames they belong to. */
    p->ring_cap = PJMEDIA_SND_PORT_RING_FRAMES * p->dev_samples_per_frame;
    p->ring = static_cast<pj_int16_t *>(
        pj_pool_calloc(p->pool, p->ring_cap, sizeof(pj_int16_t)));
    if (!p->ring) {
        PJ_LOG(1, (kSender, "rec_circ_buf alloc error"));
        return PJ_ENOMEM;
    }
    /* A leaf: held only around the ring's copies, never while calling
     * out of the port. */
    pj_status_t st = pj_mutex_create_simple(p->pool, "circ_buf_mutex", &p->ring_mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "circ_buf_mutex create error: %d", st));
        return st;
    }
    p->ring_frame = static_cast<pj_int16_t *>(
        pj_pool_calloc(p->pool, p->dev_samples_per_frame, sizeof(pj_int16_t)));
    if (!p->ring_frame) {
        PJ_LOG(1, (kSender, "frame_buf alloc error"));
        return PJ_ENOMEM;
    }
    st = pjmedia_clock_create(p->pool, p->clock_rate, p->channel_count, p->samples_per_frame,
                              PJMEDIA_CLOCK_NO_HIGHEST_PRIO, &snd_port_rec_clock_cb, p,
                              &p->rec_clock);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "rec_clock create error: %d", st));
        p->rec_clock = nullptr;
    }
    return st;
}

pj_status_t snd_port_ring_write(pjmedia_snd_port *p, const pjmedia_frame *frame)
{
    const unsigned spf = p->dev_samples_per_frame;
    unsigned n = (unsigned)(frame->size / sizeof(pj_int16_t));
    if (n > spf)
        n = spf;
    pj_mutex_lock(p->ring_mutex);
    const bool room = p->ring_cap - p->ring_len >= spf;
    if (room) {
        ring_put(p, static_cast<const pj_int16_t *>(frame->buf), n);
        /* A short frame still takes a whole frame's place. */
        if (n < spf) {
            pj_int16_t pad[64];
            pj_bzero(pad, sizeof(pad));
            for (unsigned left = spf - n; left;) {
                const unsigned k = left < 64 ? left : 64;
                ring_put(p, pad, k);
                left -= k;
            }
        }
        p->ring_ts[p->ts_write] = frame->timestamp;
        p->ts_write = (p->ts_write + 1) % PJMEDIA_SND_PORT_RING_FRAMES;
    }
    pj_mutex_unlock(p->ring_mutex);
    if (room)
        return PJ_SUCCESS;

    const pj_uint64_t now = snd_port_now();
    bool report = false;
    pj_uint64_t count;
    {
        std::lock_guard<std::mutex> g(p->sync->stat_mx);
        count = ++p->timing.ring_fail;
        if (!p->timing.ring_fail_report ||
            snd_port_msec(p->timing.ring_fail_report, now) >= kReportMs) {
            p->timing.ring_fail_report = now ? now : 1;
            report = true;
        }
    }
    if (report)
        PJ_LOG(3, (kSender, "rec_circ_buf write failed %u times: %d", (unsigned)count,
                   PJ_ETOOBIG));
    return PJ_ETOOBIG;
}

void snd_port_rec_clock_cb(const pj_timestamp *, void *user_data)
{
    pjmedia_snd_port *p = static_cast<pjmedia_snd_port *>(user_data);
    register_external_thread();
    pjmedia_port *down = snd_port_enter(p);
    const pj_uint64_t start = snd_port_now();
    if (!down) {
        snd_port_leave(p);
        PJ_LOG(2, ("rec_clock", "snd_port or snd_port->port is NULL"));
        return;
    }
    pj_uint64_t fill = 0;
    pj_uint64_t delivered = 0;
    pj_timestamp ts;
    /* At most a full ring per tick: a capture thread writing as fast as
     * the tick reads must not keep the tick (and a disconnect joining the
     * clock) going for ever. */
    while (delivered < PJMEDIA_SND_PORT_RING_FRAMES && take_frame(p, &ts, &fill)) {
        pj_int16_t *samples = p->ring_frame;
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
        pf.timestamp = ts;
        pjmedia_port_put_frame(down, &pf);
        ++delivered;
    }
    const pj_uint64_t end = snd_port_now();
    {
        std::lock_guard<std::mutex> g(p->sync->stat_mx);
        p->timing.ring_fill_sum += fill;
        if (delivered) {
            p->timing.clock_frames += delivered;
            p->timing.clock_dur += snd_port_msec(start, end);
        }
    }
    snd_port_leave(p);
}
