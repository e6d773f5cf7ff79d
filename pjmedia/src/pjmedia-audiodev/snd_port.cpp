/* The sound port: what the audio driver reported, for the call to read. */
#include <pjmedia-audiodev/snd_port.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// Keeps the record of one sound port: whether its device is open and running, which media port is
// attached, and statistics built from what the driver's callbacks report. The record lives in pool
// memory, the on_ calls feed it, and pjmedia_snd_port_get_stat hands out a copy with the averages
// worked out at that moment. Opening is decided by a stored result that
// pjmedia_snd_port_set_open_result can change, so no device is touched here. After creation the
// record is read and written under its own mutex, which lets callbacks and readers run on
// different threads.
const char *const kSender = "snd_port";

/* One second at the highest device rate: a driver never moves more in one
 * callback, so a larger count is a broken report. */
constexpr unsigned kMaxSamplesPerCb = 48000;
constexpr pj_int32_t kFullScale = 32767;

/* A running average of callback durations. */
struct cb_avg
{
    pj_uint64_t sum_us;
    pj_uint64_t count;
    // The whole sum is kept, so rounding does not build up: 100, 200 and 250 us give 550 / 3 =
    // 183. With no callback yet the answer is 0 and no division takes place.
    pj_uint32_t value() const { return count ? (pj_uint32_t)(sum_us / count) : 0; }
    void add(unsigned us)
    {
        sum_us += us;
        ++count;
    }
};

// Power figures of one direction, plus the running sum of frame means behind stat.avg. The sum and
// stat.count belong together: clearing one alone would skew the next average.
struct power_acc
{
    pjmedia_snd_port_power_stat stat;
    pj_int64_t mean_sum;
};

/* Peak and mean absolute amplitude of one frame. */
void frame_power(const pj_int16_t *s, unsigned n, pj_int32_t *peak, pj_int32_t *mean)
{
    pj_int64_t sum = 0;
    pj_int32_t p = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Widening lets -32768 become 32768, which a 16-bit sample cannot hold. Samples 100, -300
        // and 200 give a peak of 300 and a mean of 600 / 3 = 200.
        pj_int32_t a = std::abs((pj_int32_t)s[i]);
        if (a > p)
            p = a;
        sum += a;
    }
    *peak = p;
    *mean = n ? (pj_int32_t)(sum / n) : 0;
}

// Folds in one frame with equal weight whatever its length: max and min range over frame peaks,
// avg over frame means. Peaks 500 then 200 with means 100 then 50 leave max 500, min 200 and avg
// 75.
void power_add(power_acc *acc, pj_int32_t peak, pj_int32_t mean)
{
    pjmedia_snd_port_power_stat &st = acc->stat;
    // The first frame seeds both bounds; min would otherwise stay at its zeroed start for good,
    // since no peak is below 0.
    if (st.count == 0 || peak > st.max)
        st.max = peak;
    if (st.count == 0 || peak < st.min)
        st.min = peak;
    ++st.count;
    acc->mean_sum += mean;
    st.avg = (pj_int32_t)(acc->mean_sum / st.count);
}

} // namespace

struct pjmedia_snd_port
{
    /* A leaf outside the lock order: guards only this record and is never
     * held while another lock is taken or a callback runs. */
    mutable std::mutex lock;
    pjmedia_snd_port_param param;
    // Borrowed: stored and handed back, but not dereferenced or freed here.
    void *media_port;
    pj_bool_t open;
    pj_bool_t running;
    unsigned open_count;
    // What start_sound_device will answer. Creation zeroes it, which is PJ_SUCCESS, so opening
    // works unless another result is set.
    pj_status_t open_result;
    // The callback averages and the mic and spk parts are filled only in the copy made by
    // pjmedia_snd_port_get_stat; the live figures are in the members below.
    pjmedia_snd_port_stat stat;
    cb_avg play_cb;
    cb_avg rec_cb;
    cb_avg clock_cb;
    power_acc mic;
    power_acc spk;
    unsigned ec_resets;
    pjmedia_snd_port_ec_settings ec;
    unsigned ec_applies;
};

PJ_DEF(pj_status_t) pjmedia_snd_port_create(pj_pool_t *pool, const pjmedia_snd_port_param *param,
                                            pjmedia_snd_port **out)
{
    // stamp_freq is a divisor in pjmedia_snd_port_on_rec_cb, which does not check it again, so a
    // zero has to be stopped here.
    if (!pool || !param || !out || !param->clock_rate || !param->samples_per_frame ||
        !param->stamp_freq)
        return PJ_EINVAL;
    void *mem = pj_pool_calloc(pool, 1, sizeof(pjmedia_snd_port));
    if (!mem) {
        PJ_LOG(1, (kSender, "pjmedia_snd_port_create: out of memory"));
        return PJ_ENOMEM;
    }
    /* Pool memory is never given back piecemeal; the mutex holds no
     * resource of its own, so the record needs no destructor. */
    pjmedia_snd_port *p = new (mem) pjmedia_snd_port();
    p->param = *param;
    *out = p;
    return PJ_SUCCESS;
}

// Marks the port closed and lets go of the media port, but frees nothing: the record itself lasts
// as long as its pool.
PJ_DEF(pj_status_t) pjmedia_snd_port_destroy(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->open = PJ_FALSE;
    port->running = PJ_FALSE;
    port->media_port = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_connect(pjmedia_snd_port *port, void *media_port)
{
    if (!port || !media_port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->media_port = media_port;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_disconnect(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->media_port = nullptr;
    return PJ_SUCCESS;
}

PJ_DEF(void *) pjmedia_snd_port_get_port(const pjmedia_snd_port *port)
{
    if (!port)
        return nullptr;
    std::lock_guard<std::mutex> g(port->lock);
    return port->media_port;
}

// A second call while the device is open gives PJ_EINVALIDOP and counts nothing. Otherwise the
// stored open_result decides, and only a success sets the flags and raises open_count.
PJ_DEF(pj_status_t) start_sound_device(pjmedia_snd_port *port, pj_pool_t *pool)
{
    if (!port || !pool)
        return PJ_EINVAL;
    pj_status_t st;
    {
        // The result is copied to st inside this block, so the log call below runs with the lock
        // released.
        std::lock_guard<std::mutex> g(port->lock);
        if (port->open)
            return PJ_EINVALIDOP;
        st = port->open_result;
        if (st == PJ_SUCCESS) {
            port->open = PJ_TRUE;
            port->running = PJ_TRUE;
            ++port->open_count;
        }
    }
    if (st != PJ_SUCCESS && pj_log_get_level() >= 1)
        pj_log_1(kSender, "start_sound_device: the device refused to open: %d", st);
    return st;
}

// Closes the device and ends running with it, after which start_sound_device is accepted again.
// Statistics and open_count carry on across a reopening.
PJ_DEF(pj_status_t) stop_sound_device(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    if (!port->open)
        return PJMEDIA_EAUD_NOTREADY;
    port->open = PJ_FALSE;
    port->running = PJ_FALSE;
    return PJ_SUCCESS;
}

// Resumes a device that was paused but not closed. Opening already sets running, so this matters
// only after pjmedia_snd_port_stop_audio_stream; repeating it changes nothing.
PJ_DEF(pj_status_t) pjmedia_snd_port_start_audio_stream(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    if (!port->open)
        return PJMEDIA_EAUD_NOTREADY;
    port->running = PJ_TRUE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_stop_audio_stream(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    if (!port->open)
        return PJMEDIA_EAUD_NOTREADY;
    port->running = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) pjmedia_snd_port_is_open(const pjmedia_snd_port *port)
{
    if (!port)
        return PJ_FALSE;
    std::lock_guard<std::mutex> g(port->lock);
    return port->open;
}

PJ_DEF(pj_bool_t) pjmedia_snd_port_is_running(const pjmedia_snd_port *port)
{
    if (!port)
        return PJ_FALSE;
    std::lock_guard<std::mutex> g(port->lock);
    return port->running;
}

PJ_DEF(unsigned) pjmedia_snd_port_open_count(const pjmedia_snd_port *port)
{
    if (!port)
        return 0;
    std::lock_guard<std::mutex> g(port->lock);
    return port->open_count;
}

// The snapshot is taken under one lock, so its counters, averages and power figures belong to the
// same moment.
PJ_DEF(pj_status_t) pjmedia_snd_port_get_stat(const pjmedia_snd_port *port,
                                              pjmedia_snd_port_stat *out)
{
    if (!port || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    *out = port->stat;
    // These have to follow the structure copy, which would otherwise overwrite them with the
    // unfilled fields of port->stat.
    out->avg_play_cb_us = port->play_cb.value();
    out->avg_rec_cb_us = port->rec_cb.value();
    out->avg_clock_cb_us = port->clock_cb.value();
    out->mic = port->mic.stat;
    out->spk = port->spk.stat;
    return PJ_SUCCESS;
}

// Clears the three echo figures last reported and counts the request; ec_ms_per_sec keeps its
// value.
PJ_DEF(pj_status_t) pjmedia_snd_port_reset_ec_state(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->stat.echo_likelihood = 0;
    port->stat.echo_likelihood_before_ec = 0;
    port->stat.echo_energy = 0;
    ++port->ec_resets;
    return PJ_SUCCESS;
}

PJ_DEF(unsigned) pjmedia_snd_port_ec_reset_count(const pjmedia_snd_port *port)
{
    if (!port)
        return 0;
    std::lock_guard<std::mutex> g(port->lock);
    return port->ec_resets;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_reset_power_stat(pjmedia_snd_port *port)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    // Zeroing the whole accumulator takes mean_sum and count down together, so the next frame
    // seeds max and min afresh.
    pj_bzero(&port->mic, sizeof(port->mic));
    pj_bzero(&port->spk, sizeof(port->spk));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_set_ec_settings(pjmedia_snd_port *port,
                                                     const pjmedia_snd_port_ec_settings *s)
{
    if (!port || !s)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->ec = *s;
    // Counts calls, not changes: applying equal settings twice raises it by two.
    ++port->ec_applies;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_get_ec_settings(const pjmedia_snd_port *port,
                                                     pjmedia_snd_port_ec_settings *out,
                                                     unsigned *apply_count)
{
    if (!port || !out)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    *out = port->ec;
    if (apply_count)
        *apply_count = port->ec_applies;
    return PJ_SUCCESS;
}

// Takes effect at the next start_sound_device; a device that is already open stays open.
PJ_DEF(pj_status_t) pjmedia_snd_port_set_open_result(pjmedia_snd_port *port, pj_status_t status)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->open_result = status;
    return PJ_SUCCESS;
}

namespace {

// Screens a driver's report before the lock is taken or a sample is read. A null buffer passes
// only with a count of 0; 48000 samples pass and 48001 do not. A refused report changes no
// statistic.
bool bad_report(const pjmedia_snd_port *port, const pj_int16_t *samples, unsigned count,
                const char *what)
{
    if (!port || (!samples && count))
        return true;
    if (count > kMaxSamplesPerCb) {
        if (pj_log_get_level() >= 2)
            pj_log_2(kSender, "%s: %u samples in one callback refused", what, count);
        return true;
    }
    return false;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_snd_port_on_rec_cb(pjmedia_snd_port *port, pj_uint64_t stamp,
                                               const pj_int16_t *samples, unsigned count,
                                               unsigned cb_us)
{
    if (bad_report(port, samples, count, "pjmedia_snd_port_on_rec_cb"))
        return PJ_EINVAL;
    pj_int32_t peak = 0;
    pj_int32_t mean = 0;
    // Scanned before locking, so the loop over the samples does not keep readers waiting.
    frame_power(samples, count, &peak, &mean);
    std::lock_guard<std::mutex> g(port->lock);
    pjmedia_snd_port_stat &st = port->stat;
    // A last stamp of 0 stands for no callback yet. An equal or lower stamp leaves the old
    // interval in place, as the unsigned difference of a lower one would wrap. At a stamp_freq of
    // 10000000, a gap of 200000 ticks gives 200000 * 1000000 / 10000000 = 20000 us.
    if (st.last_rec_cb_stamp && stamp > st.last_rec_cb_stamp)
        st.rec_cb_interval_us =
            (pj_uint32_t)((stamp - st.last_rec_cb_stamp) * 1000000 / port->param.stamp_freq);
    st.last_rec_cb_stamp = stamp;
    port->rec_cb.add(cb_us);
    st.samples_recorded += count;
    ++st.frames_recorded;
    // An empty report has a peak of 0 too, so it is counted here as well.
    if (peak == 0)
        ++st.zero_frames;
    // The test is >= because a sample of -32768 has the absolute value 32768, one above
    // kFullScale.
    if (peak >= kFullScale)
        ++st.max_energy_frames;
    power_add(&port->mic, peak, mean);
    return PJ_SUCCESS;
}

// The playback counterpart of pjmedia_snd_port_on_rec_cb, with less kept: no interval, no frame
// count and no tally of silent or full-scale frames.
PJ_DEF(pj_status_t) pjmedia_snd_port_on_play_cb(pjmedia_snd_port *port, pj_uint64_t stamp,
                                                const pj_int16_t *samples, unsigned count,
                                                unsigned cb_us)
{
    if (bad_report(port, samples, count, "pjmedia_snd_port_on_play_cb"))
        return PJ_EINVAL;
    pj_int32_t peak = 0;
    pj_int32_t mean = 0;
    frame_power(samples, count, &peak, &mean);
    std::lock_guard<std::mutex> g(port->lock);
    port->stat.last_play_cb_stamp = stamp;
    port->play_cb.add(cb_us);
    port->stat.samples_played += count;
    power_add(&port->spk, peak, mean);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_on_clock_cb(pjmedia_snd_port *port, unsigned cb_us)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->clock_cb.add(cb_us);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_on_put_frame_overflow(pjmedia_snd_port *port,
                                                           unsigned capture_buf_frames)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    // The overflows add up, while capture_buf_frames holds just the latest level reported.
    ++port->stat.put_frame_overflows;
    port->stat.capture_buf_frames = capture_buf_frames;
    return PJ_SUCCESS;
}

// Replaces the four figures under one lock, so a reader does not see a mix of two reports.
PJ_DEF(pj_status_t) pjmedia_snd_port_set_echo_stat(pjmedia_snd_port *port, pj_int32_t likelihood,
                                                   pj_int32_t likelihood_before_ec,
                                                   pj_int32_t energy, pj_int32_t ec_ms_per_sec)
{
    if (!port)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(port->lock);
    port->stat.echo_likelihood = likelihood;
    port->stat.echo_likelihood_before_ec = likelihood_before_ec;
    port->stat.echo_energy = energy;
    port->stat.ec_ms_per_sec = ec_ms_per_sec;
    return PJ_SUCCESS;
}
