/* The sound port: creation, the device stream, connection, statistics. */
#include "sound_port_int.h"

#include <pjmedia/errno.h>

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <new>

namespace {

// Joins a sound device stream to a downstream media port, resampling where the device runs at
// another rate. The create calls fill one parameter block and end in pjmedia_snd_port_create2,
// which checks the formats, builds what the callbacks need and opens the device last. Device
// callbacks reach the downstream port between snd_port_enter and snd_port_leave, which keep a busy
// count; disconnect and destroy wait on that count before the port may go away. Timing counters
// are shared under a separate lock, stat_mx. A port must be destroyed explicitly, since its locks,
// device stream and converters are not released with the pool.
const char *const kSender = SND_PORT_SENDER;

// Only the pointer is kept, so the timer object must outlive its use here. Null means the system
// clock.
std::atomic<const pjmedia_clock_timer *> g_timer{nullptr};

pj_uint64_t timer_freq()
{
    pj_timestamp f;
    f.u64 = 0;
    const pjmedia_clock_timer *t = g_timer.load();
    if (t)
        t->get_freq(t->user, &f);
    else
        pj_get_timestamp_freq(&f);
    // Never zero, because snd_port_msec divides by it.
    return f.u64 ? f.u64 : 1;
}

bool is_pcm(const pjmedia_aud_param &p)
{
    return p.ext_fmt.id == PJMEDIA_FORMAT_L16;
}

pj_uint32_t avg(pj_uint64_t total, pj_uint64_t count)
{
    // An empty count gives 0 instead of a division by zero.
    return count ? (pj_uint32_t)(total / count) : 0;
}

// Builds the parameters for both simple create calls. The device's own defaults are loaded first,
// so fields not set below, such as the extended format, keep what the device layer chose.
// device_clock_rate stays zero, so these ports open the device at the port's own rate.
pj_status_t fill_defaults(pjmedia_snd_port_param *prm, int dev_id, int fallback, unsigned dir,
                          int rec_id, int play_id, unsigned clock_rate, unsigned channel_count,
                          unsigned samples_per_frame, unsigned bits, unsigned options)
{
    pjmedia_snd_port_param_default(prm);
    // A negative id cannot be queried as a given device, so the fallback supplies the defaults.
    // rec_id is still stored as passed, while a negative play_id becomes the default playback
    // device.
    pj_status_t st = pjmedia_aud_dev_default_param(dev_id < 0 ? fallback : dev_id, &prm->base);
    if (st != PJ_SUCCESS)
        return st;
    prm->base.dir = dir;
    prm->base.rec_id = rec_id;
    prm->base.play_id = play_id < 0 ? PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV : play_id;
    prm->base.clock_rate = clock_rate;
    prm->base.channel_count = channel_count;
    prm->base.samples_per_frame = samples_per_frame;
    prm->base.bits_per_sample = bits;
    prm->options = options;
    return PJ_SUCCESS;
}

/* The two frames last equally long: spf_a / rate_a == spf_b / rate_b. */
bool same_duration(unsigned spf_a, unsigned rate_a, unsigned spf_b, unsigned rate_b)
{
    // Cross-multiplied to avoid rounding, in 64 bits to avoid overflow: 960 samples at 48000 and
    // 160 at 8000 both give 7680000, so they match. Both sizes count samples of all channels, and
    // the channel count is the same on both sides.
    return (pj_uint64_t)spf_a * rate_b == (pj_uint64_t)spf_b * rate_a;
}

pj_status_t alloc_frame(pjmedia_snd_port *p, unsigned samples, pj_int16_t **out)
{
    *out = static_cast<pj_int16_t *>(pj_pool_zalloc(p->pool, samples * sizeof(pj_int16_t)));
    if (!*out) {
        PJ_LOG(1, (kSender, "frame_buf alloc error"));
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t create_resamplers(pjmedia_snd_port *p)
{
    // Capture goes from device rate to port rate, playback the other way, each fed one whole frame
    // of its source side. As the frames last equally long, 960 device samples at 48000 come out as
    // 160 at 8000, one port frame. If the second creation fails, the first converter is left for
    // pjmedia_snd_port_destroy to release.
    pj_status_t st = pjmedia_resample_create(p->pool, PJ_FALSE, PJ_TRUE, p->channel_count,
                                             p->dev_clock_rate, p->clock_rate,
                                             p->dev_samples_per_frame, &p->cap_resample);
    if (st == PJ_SUCCESS)
        st = pjmedia_resample_create(p->pool, PJ_FALSE, PJ_TRUE, p->channel_count,
                                     p->clock_rate, p->dev_clock_rate, p->samples_per_frame,
                                     &p->play_resample);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "resample create error: %d", st));
        return st;
    }
    // Both buffers are sized in port frames, not device frames: cap_buf fits the capture
    // converter's output and play_buf the playback converter's input.
    st = alloc_frame(p, p->samples_per_frame, &p->cap_buf);
    if (st == PJ_SUCCESS)
        st = alloc_frame(p, p->samples_per_frame, &p->play_buf);
    return st;
}

pj_status_t create_meters(pjmedia_snd_port *p)
{
    pj_status_t st = audio_health_create(p->pool, PJ_TRUE, 1, 5, &p->mic);
    if (st == PJ_SUCCESS)
        st = audio_health_create(p->pool, PJ_FALSE, 1, 5, &p->spk);
    return st;
}

/* Waits until no callback is inside the port; the busy count is held by
 * enter/leave around every use of the downstream port. */
void wait_idle(pjmedia_snd_port *p, int own)
{
    std::unique_lock<std::mutex> g(p->sync->busy_mx);
    // own is the part of the busy count held by the calling thread itself. Waiting for zero from
    // inside a callback would never end, as that callback cannot leave while it waits.
    p->sync->idle.wait(g, [&] { return p->sync->busy <= own; });
}

/* How many times the calling thread is inside this port's callbacks. */
thread_local const pjmedia_snd_port *t_inside = nullptr;
thread_local int t_depth = 0;

} // namespace

pj_uint64_t snd_port_now(void)
{
    pj_timestamp ts;
    ts.u64 = 0;
    const pjmedia_clock_timer *t = g_timer.load();
    if (t)
        t->get_timestamp(t->user, &ts);
    else
        pj_get_timestamp(&ts);
    return ts.u64;
}

pj_uint64_t snd_port_msec(pj_uint64_t from, pj_uint64_t to)
{
    // Also covers a clock that stepped back: the unsigned difference would otherwise wrap to a
    // huge time.
    if (to <= from)
        return 0;
    const pj_uint64_t d = to - from;
    const pj_uint64_t f = timer_freq();
    // Whole seconds and the remainder are scaled apart, so that the full difference is never
    // multiplied by 1000 and long spans do not overflow. With f = 1000000000 and d = 2500000000
    // this gives 2000 + 500 = 2500.
    return d / f * 1000 + d % f * 1000 / f;
}

// Counts the caller in and returns the downstream port as one step under busy_mx. A disconnect
// therefore either clears the port first, and null is returned here, or sees the count and waits.
// Each call needs a matching snd_port_leave, also when the result is null, and the returned port
// may be used only until then.
pjmedia_port *snd_port_enter(pjmedia_snd_port *p)
{
    std::lock_guard<std::mutex> g(p->sync->busy_mx);
    ++p->sync->busy;
    // The depth lets a nested entry by the same thread be told apart from other threads' entries
    // when disconnect is called from inside.
    if (t_inside == p)
        ++t_depth;
    else if (!t_inside) {
        t_inside = p;
        t_depth = 1;
    }
    return p->port;
}

void snd_port_leave(pjmedia_snd_port *p)
{
    std::lock_guard<std::mutex> g(p->sync->busy_mx);
    --p->sync->busy;
    if (t_inside == p && --t_depth == 0)
        t_inside = nullptr;
    // Signalled on each leave, not only at zero, since a waiter inside a callback waits for its
    // own depth. The lock is still held, so a waiting destroy cannot go on to delete the sync
    // object while it is being signalled.
    p->sync->idle.notify_all();
}

PJ_DEF(pj_status_t) pjmedia_snd_port_set_timer(const pjmedia_clock_timer *timer)
{
    // To be set before times are taken: stamps kept from one clock cannot be compared with those
    // of another.
    g_timer.store(timer);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_param_default(pjmedia_snd_port_param *prm)
{
    PJ_ASSERT_RETURN(prm, PJ_EINVAL);
    pj_bzero(prm, sizeof(*prm));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_create(pj_pool_t *pool, int rec_id, int play_id,
                                            unsigned clock_rate, unsigned channel_count,
                                            unsigned samples_per_frame,
                                            unsigned bits_per_sample, unsigned options,
                                            pjmedia_snd_port **p_port)
{
    PJ_ASSERT_RETURN(pool && p_port, PJ_EINVAL);
    pjmedia_snd_port_param prm;
    pj_status_t st = fill_defaults(&prm, rec_id, PJMEDIA_AUD_DEFAULT_CAPTURE_DEV,
                                   PJMEDIA_DIR_CAPTURE_PLAYBACK, rec_id, play_id, clock_rate,
                                   channel_count, samples_per_frame, bits_per_sample, options);
    if (st != PJ_SUCCESS)
        return st;
    return pjmedia_snd_port_create2(pool, &prm, p_port);
}

PJ_DEF(pj_status_t) pjmedia_snd_port_create_player(pj_pool_t *pool, int play_id,
                                                   unsigned clock_rate, unsigned channel_count,
                                                   unsigned samples_per_frame,
                                                   unsigned bits_per_sample, unsigned options,
                                                   pjmedia_snd_port **p_port)
{
    PJ_ASSERT_RETURN(pool && p_port, PJ_EINVAL);
    pjmedia_snd_port_param prm;
    // With playback as the only direction, the invalid capture id is never looked up.
    pj_status_t st = fill_defaults(&prm, play_id, PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV,
                                   PJMEDIA_DIR_PLAYBACK, PJMEDIA_AUD_INVALID_DEV, play_id,
                                   clock_rate, channel_count, samples_per_frame,
                                   bits_per_sample, options);
    if (st != PJ_SUCCESS)
        return st;
    return pjmedia_snd_port_create2(pool, &prm, p_port);
}

// Creates the port in an order that has everything the callbacks use ready before the device is
// opened. Once the sync object is in place, each failure goes through pjmedia_snd_port_destroy,
// which relies on the zeroed allocation to tell which parts exist. *p_port is written only on
// success.
PJ_DEF(pj_status_t) pjmedia_snd_port_create2(pj_pool_t *pool, const pjmedia_snd_port_param *prm,
                                             pjmedia_snd_port **p_port)
{
    PJ_ASSERT_RETURN(pool && prm && p_port, PJ_EINVAL);
    const pjmedia_aud_param &b = prm->base;
    // A device rate of zero means the device runs in the port's format. If a rate is given, its
    // frame size must be given too, as a zero size is refused below.
    const bool dev_rate = prm->device_clock_rate > 0;
    const unsigned dev_clock = dev_rate ? prm->device_clock_rate : b.clock_rate;
    const unsigned dev_spf = dev_rate ? prm->device_samples_per_frame : b.samples_per_frame;
    /* A device frame of another length would be written into a smaller
     * buffer, or overrun the one-port-frame buffers. */
    if (!b.clock_rate || !b.channel_count || !b.samples_per_frame || !dev_spf ||
        !same_duration(dev_spf, dev_clock, b.samples_per_frame, b.clock_rate)) {
        PJ_LOG(1, (kSender, "pjmedia_snd_port_create2: bad format: rate %u, channels %u, "
                            "spf %u, device rate %u, device spf %u",
                   b.clock_rate, b.channel_count, b.samples_per_frame, dev_clock, dev_spf));
        return PJ_EINVAL;
    }

    // The port is pool memory, but the sync object holds C++ mutexes and a condition variable, so
    // it is made with new and has to be deleted.
    pjmedia_snd_port *p = PJ_POOL_ZALLOC_T(pool, pjmedia_snd_port);
    snd_port_sync *sync = p ? new (std::nothrow) snd_port_sync : nullptr;
    if (!sync)
        return PJ_ENOMEM;
    // Zeroed pool memory runs no constructor, so the atomic is constructed in place.
    new (&p->ec_suspended) std::atomic<int>(0);
    p->sync = sync;
    p->pool = pool;
    p->dir = (pjmedia_dir)b.dir;
    p->rec_id = b.rec_id;
    p->play_id = b.play_id;
    p->clock_rate = b.clock_rate;
    p->channel_count = b.channel_count;
    p->samples_per_frame = b.samples_per_frame;
    p->bits_per_sample = b.bits_per_sample;
    p->aud_param = b;
    p->options = prm->options;
    p->prm_ec_settings = prm->ec_settings;
    p->dev_clock_rate = dev_clock;
    p->dev_samples_per_frame = dev_spf;
    // aud_param describes what the device is opened with, so it takes the device rate and frame
    // size. clock_rate and samples_per_frame in the port itself stay those of the downstream side.
    p->aud_param.clock_rate = dev_clock;
    p->aud_param.samples_per_frame = dev_spf;

    PJ_LOG(3, (kSender, "pjmedia_snd_port_create2: sampling_rate %d, samples_per_frame %d, "
                        "device_sampling_rate %d, device_samples_per_frame %d",
               p->clock_rate, p->samples_per_frame, p->dev_clock_rate,
               p->dev_samples_per_frame));

    pj_status_t st = alloc_frame(p, p->samples_per_frame, &p->zero_frame);
    // With equal durations already checked, equal rates also mean equal frame sizes, and frames
    // can pass without conversion.
    if (st == PJ_SUCCESS && p->dev_clock_rate != p->clock_rate)
        st = create_resamplers(p);
    if (st != PJ_SUCCESS) {
        pjmedia_snd_port_destroy(p);
        return st;
    }

    // The frame time in microseconds, cut to whole milliseconds by the division: 320 mono samples
    // at 16000 give 320000 / 16000 = 20, then 20000.
    const unsigned ptime_usec = p->samples_per_frame * 1000 / p->channel_count /
                                p->clock_rate * 1000;
    pjmedia_clock_src_init(&p->cap_clocksrc, PJMEDIA_TYPE_AUDIO, p->clock_rate, ptime_usec);
    pjmedia_clock_src_init(&p->play_clocksrc, PJMEDIA_TYPE_AUDIO, p->clock_rate, ptime_usec);

    st = pj_rwmutex_create(pool, "ec-rwmutex", &p->ec_lock);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "ec rwmutex create error: %d", st));
        pjmedia_snd_port_destroy(p);
        return st;
    }
    if (p->options & PJMEDIA_SND_PORT_REC_RING) {
        st = snd_port_ring_create(p);
        if (st != PJ_SUCCESS) {
            pjmedia_snd_port_destroy(p);
            return st;
        }
    }
    // The device comes after the meters, the echo lock and the ring, because its callbacks can
    // arrive before start_sound_device returns.
    st = create_meters(p);
    if (st == PJ_SUCCESS)
        st = start_sound_device(p, pool);
    if (st != PJ_SUCCESS) {
        pjmedia_snd_port_destroy(p);
        return st;
    }
    *p_port = p;
    return PJ_SUCCESS;
}

// Stops the sources of callbacks first, waits for those still running, and only then frees what
// they use. It must not be called from inside one of this port's callbacks: the caller's own busy
// count would keep the wait from ending.
PJ_DEF(pj_status_t) pjmedia_snd_port_destroy(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    if (p->rec_clock) {
        pjmedia_clock_destroy(p->rec_clock);
        p->rec_clock = nullptr;
    }
    stop_sound_device(p);
    /* A driver whose stop does not join its threads may still be inside. */
    wait_idle(p, 0);
    snd_port_ec_destroy(p);
    if (p->ec_lock) {
        pj_rwmutex_destroy(p->ec_lock);
        p->ec_lock = nullptr;
    }
    if (p->ring_mutex) {
        pj_mutex_destroy(p->ring_mutex);
        p->ring_mutex = nullptr;
    }
    pjmedia_resample_destroy(p->cap_resample);
    pjmedia_resample_destroy(p->play_resample);
    p->cap_resample = p->play_resample = nullptr;
    audio_health_destroy(p->mic);
    audio_health_destroy(p->spk);
    p->mic = p->spk = nullptr;
    // Last, since wait_idle and the callbacks' enter and leave lock mutexes inside it.
    delete p->sync;
    p->sync = nullptr;
    return PJ_SUCCESS;
}

// Accepts only a port whose format equals the port side of this one, as frames are handed over
// without conversion; the device rate plays no part. A connected port is simply replaced, without
// waiting for a callback that already holds the old one. To free the old port, disconnect first.
PJ_DEF(pj_status_t) pjmedia_snd_port_connect(pjmedia_snd_port *p, pjmedia_port *port)
{
    PJ_ASSERT_RETURN(p && port, PJ_EINVAL);
    const pjmedia_audio_format_detail *afd = pjmedia_format_get_audio_format_detail(
        &port->info.fmt, PJ_TRUE);
    PJ_ASSERT_RETURN(afd, PJ_EINVAL);
    if (afd->clock_rate != p->clock_rate)
        return PJMEDIA_ENCCLOCKRATE;
    // Samples of all channels in one frame: 1 channel, 20000 us and 8000 Hz give 160. The product
    // needs 64 bits: 8 channels at 48000 Hz and 20000 us already make 7680000000.
    if ((pj_uint64_t)afd->channel_count * afd->frame_time_usec * afd->clock_rate / 1000000 !=
        p->samples_per_frame)
        return PJMEDIA_ENCSAMPLESPFRAME;
    if (afd->channel_count != p->channel_count)
        return PJMEDIA_ENCCHANNEL;
    if (afd->bits_per_sample != p->bits_per_sample)
        return PJMEDIA_ENCBITS;
    std::lock_guard<std::mutex> g(p->sync->busy_mx);
    p->port = port;
    return PJ_SUCCESS;
}

// When this returns, no other thread is still using the old downstream port through this one, so
// the caller may release it. The device stream keeps running and its callbacks get null from
// snd_port_enter.
PJ_DEF(pj_status_t) pjmedia_snd_port_disconnect(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    const bool from_inside = t_inside == p;
    // Destroying the clock joins its thread, which may be the very thread calling from inside a
    // callback, so in that case the clock is left for pjmedia_snd_port_destroy.
    if (p->rec_clock && !from_inside) {
        pjmedia_clock_destroy(p->rec_clock);
        p->rec_clock = nullptr;
    }
    {
        // The port is cleared before the wait, so callbacks entering meanwhile cannot pick it up.
        // The lock must be released again, because leaving callbacks need it to lower the count.
        std::lock_guard<std::mutex> g(p->sync->busy_mx);
        p->port = nullptr;
    }
    wait_idle(p, from_inside ? t_depth : 0);
    return PJ_SUCCESS;
}

PJ_DEF(pjmedia_port *) pjmedia_snd_port_get_port(pjmedia_snd_port *p)
{
    if (!p)
        return nullptr;
    std::lock_guard<std::mutex> g(p->sync->busy_mx);
    // The result is not covered by the busy count; nothing here keeps the port alive after the
    // return.
    return p->port;
}

PJ_DEF(pjmedia_aud_stream *) pjmedia_snd_port_get_snd_stream(pjmedia_snd_port *p)
{
    return p ? p->aud_stream : nullptr;
}

PJ_DEF(pjmedia_clock_src *) pjmedia_snd_port_get_clock_src(pjmedia_snd_port *p,
                                                           pjmedia_dir dir)
{
    if (!p)
        return nullptr;
    // Any direction other than plain capture, the combined one included, gets the playback clock.
    return dir == PJMEDIA_DIR_CAPTURE ? &p->cap_clocksrc : &p->play_clocksrc;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_set_rec_listener(pjmedia_snd_port *p,
                                                      pjmedia_snd_port_listener *cb,
                                                      void *user_data)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    p->rec_cb = cb;
    p->rec_user = user_data;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_set_play_listener(pjmedia_snd_port *p,
                                                       pjmedia_snd_port_listener *cb,
                                                       void *user_data)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    p->play_cb = cb;
    p->play_user = user_data;
    return PJ_SUCCESS;
}

// The counters are copied under stat_mx and averaged outside it, which keeps callbacks from
// waiting on the arithmetic. The output is zeroed first, so a meter that cannot be read leaves
// zeros.
PJ_DEF(pj_status_t) pjmedia_snd_port_get_stat(pjmedia_snd_port *p, pjmedia_snd_port_stat *s)
{
    PJ_ASSERT_RETURN(p && s, PJ_EINVAL);
    pj_bzero(s, sizeof(*s));
    snd_port_timing t;
    {
        std::lock_guard<std::mutex> g(p->sync->stat_mx);
        t = p->timing;
    }
    snd_port_ec_get_stat(p, s->ec_stat);
    s->avg_play_cb_ms = avg(t.play_dur, t.play_count);
    s->avg_rec_cb_ms = avg(t.rec_dur, t.rec_count);
    // A run of n callbacks has n - 1 gaps: three callbacks with a summed interval of 40 average
    // 20. Below two there is no gap to report.
    s->avg_rec_cb_interval_ms = t.rec_count >= 2 ? avg(t.rec_interval, t.rec_count - 1) : 0;
    s->avg_ring_fill = avg(t.ring_fill_sum, t.clock_frames);
    s->avg_rec_clock_ms = avg(t.clock_dur, t.clock_frames);
    s->ring_write_failures = (pj_uint32_t)t.ring_fail;
    s->last_rec_cb_time = t.last_rec;
    s->last_play_cb_time = t.last_play;
    audio_health_stat hs;
    if (audio_health_get_stat(p->mic, &hs) == PJ_SUCCESS) {
        s->mic_total = hs.total;
        s->mic_period = hs.period;
    }
    if (audio_health_get_stat(p->spk, &hs) == PJ_SUCCESS) {
        s->spk_total = hs.total;
        s->spk_period = hs.period;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_reset_stat(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    const pj_uint64_t now = snd_port_now();
    std::lock_guard<std::mutex> g(p->sync->stat_mx);
    pj_bzero(&p->timing, sizeof(p->timing));
    // The last callback times restart from now, not zero, so an elapsed time taken from them
    // counts from the reset and not from the clock's origin.
    p->timing.last_rec = now;
    p->timing.last_play = now;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_reset_power_stat(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    // Concerns the level meters only; the timing counters have their own reset in
    // pjmedia_snd_port_reset_stat.
    audio_health_reset_period_stat(p->mic);
    audio_health_reset_period_stat(p->spk);
    return PJ_SUCCESS;
}

// Starts a stream that is already open, as with PJMEDIA_SND_PORT_NO_AUTO_START, where creation
// opens the device without starting it.
PJ_DEF(pj_status_t) pjmedia_snd_port_start_audio_stream(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    if (!p->aud_stream) {
        PJ_LOG(3, (kSender, "pjmedia_snd_port_start_audio_stream audio stream is NULL"));
        return PJ_EBUG;
    }
    pjmedia_aud_stream_start(p->aud_stream);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_stop_audio_stream(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    if (!p->aud_stream) {
        PJ_LOG(3, (kSender, "pjmedia_snd_port_stop_audio_stream audio stream is NULL"));
        return PJ_EBUG;
    }
    // The stream stays open and can be started again, unlike after stop_sound_device, which also
    // destroys it.
    pjmedia_aud_stream_stop(p->aud_stream);
    return PJ_SUCCESS;
}

// Opens the device stream, sets up software echo cancellation if it is needed, then starts the
// clock and the stream. An open stream makes the call a no-op that succeeds. The pool serves the
// canceller.
PJ_DEF(pj_status_t) start_sound_device(pjmedia_snd_port *p, pj_pool_t *pool)
{
    PJ_ASSERT_RETURN(p && pool, PJ_EINVAL);
    if (p->aud_stream)
        return PJ_SUCCESS;
    if (p->dir < PJMEDIA_DIR_CAPTURE || p->dir > PJMEDIA_DIR_CAPTURE_PLAYBACK)
        return PJ_EBUG;
    // Refreshed before the id is looked up, so that the lookup and the stream creation work on the
    // same device list.
    if (pjmedia_aud_dev_need_refresh())
        pjmedia_aud_dev_refresh();

    pj_status_t st;
    if (p->dir & PJMEDIA_DIR_CAPTURE) {
        pjmedia_aud_dev_info info;
        st = pjmedia_aud_dev_get_info(p->aud_param.rec_id, &info);
        if (st != PJ_SUCCESS)
            return st;
        p->aud_caps = info.caps;
    }

    pjmedia_aud_param prm = p->aud_param;
    // The canceller runs in software if the settings ask for it or the capture device does not
    // offer its own.
    const bool sw_ec = (p->prm_ec_settings.options & PJMEDIA_ECHO_USE_SW_ECHO) ||
                       !(p->aud_caps & PJMEDIA_AUD_DEV_CAP_EC);
    // Only the local copy loses the flags, so the device does not cancel echo as well.
    // p->aud_param keeps them, and the check further down reads the request from there.
    if ((prm.flags & PJMEDIA_AUD_DEV_CAP_EC) && sw_ec)
        prm.flags &= ~(unsigned)(PJMEDIA_AUD_DEV_CAP_EC | PJMEDIA_AUD_DEV_CAP_EC_TAIL);

    PJ_LOG(3, (kSender, "Creating audio stream"));
    const bool pcm = is_pcm(prm);
    // Devices delivering L16 get the plain callbacks, other formats the extended ones. The port
    // itself is the callbacks' user data.
    st = pjmedia_aud_stream_create(&prm, pcm ? &snd_port_rec_cb : &snd_port_rec_cb_ext,
                                   pcm ? &snd_port_play_cb : &snd_port_play_cb_ext, p,
                                   &p->aud_stream);
    if (st != PJ_SUCCESS) {
        p->aud_stream = nullptr;
        return st;
    }
    p->ec_suspend_limit = p->clock_rate / p->samples_per_frame * 5;

    // Software cancellation is limited to PCM streams. It is set up before the stream is started
    // below, and without a requested tail length it gets 128 ms, which is also recorded in
    // aud_param.
    if ((p->aud_param.flags & PJMEDIA_AUD_DEV_CAP_EC) && sw_ec && pcm) {
        if (!(p->aud_param.flags & PJMEDIA_AUD_DEV_CAP_EC_TAIL)) {
            p->aud_param.flags |= PJMEDIA_AUD_DEV_CAP_EC_TAIL;
            p->aud_param.ec_tail_ms = 128;
            PJ_LOG(3, (kSender, "AEC tail is set to default %u ms", p->aud_param.ec_tail_ms));
        }
        /* A canceller these settings cannot make leaves the call with
         * audio but no echo cancellation rather than without audio. */
        st = pjmedia_snd_port_set_ec(p, pool, p->aud_param.ec_tail_ms,
                                     p->aud_param.ec_latency_ms, &p->prm_ec_settings);
        if (st == PJ_SUCCESS)
            PJ_LOG(3, (kSender, "Software EC created"));
        else
            PJ_LOG(2, (kSender, "Software EC not created: %d, running without", st));
    }

    PJ_LOG(3, (kSender, "Starting audio stream"));
    if (p->rec_clock) {
        st = pjmedia_clock_start(p->rec_clock, "rec_clock");
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "rec_clock start error: %d", st));
            stop_sound_device(p);
            return st;
        }
    }
    if (!(p->options & PJMEDIA_SND_PORT_NO_AUTO_START)) {
        st = pjmedia_aud_stream_start(p->aud_stream);
        if (st != PJ_SUCCESS) {
            stop_sound_device(p);
            return st;
        }
    }
    PJ_LOG(3, (kSender, "Audio stream started"));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stop_sound_device(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    if (p->aud_stream) {
        pjmedia_aud_stream_stop(p->aud_stream);
        pjmedia_aud_stream_destroy(p->aud_stream);
        // Cleared so that a second stop does nothing and a later start_sound_device opens a new
        // stream.
        p->aud_stream = nullptr;
    }
    return PJ_SUCCESS;
}
