/* The sound port's echo cancellation: the software canceller behind the
 * "ec-rwmutex" lock (the device threads use it under the read side, a
 * replacement takes the write side), or the device's own. */
#include "sound_port_int.h"

#include <pj/assert.h>
#include <pj/errno.h>
#include <pj/log.h>

namespace {

// Switches echo cancellation on and off and feeds the software canceller from both directions.
// pjmedia_snd_port_set_ec picks the software or the device path, and a tail of 0 switches off the
// one picked. In software, snd_port_ec_playback supplies what is being played as the reference,
// and snd_port_ec_capture uses it to clean recorded samples in place. A run of playback frames
// without audio suspends the canceller through ec_suspended, which capture checks as well; the
// next frame with audio wakes it.
const char *const kSender = SND_PORT_SENDER;

/* The read side of the echo lock for one scope. */
class ec_read_guard
{
public:
    explicit ec_read_guard(pjmedia_snd_port *p) : p_(p) { pj_rwmutex_lock_read(p_->ec_lock); }
    ~ec_read_guard() { pj_rwmutex_unlock_read(p_->ec_lock); }
    // A copy would release the same read lock twice.
    ec_read_guard(const ec_read_guard &) = delete;
    ec_read_guard &operator=(const ec_read_guard &) = delete;

private:
    pjmedia_snd_port *p_;
};

// Software is used on request, or when the device reports no canceller; set_device_ec can
// therefore rely on the EC capability being there.
bool prefers_software(const pjmedia_snd_port *p, const pjmedia_echo_settings *s)
{
    return (s->options & PJMEDIA_ECHO_USE_SW_ECHO) || !(p->aud_caps & PJMEDIA_AUD_DEV_CAP_EC);
}

pj_status_t set_software_ec(pjmedia_snd_port *p, pj_pool_t *pool, unsigned tail_ms,
                            unsigned latency_ms, const pjmedia_echo_settings *settings)
{
    PJ_LOG(3, (kSender, "pjmedia_snd_port_set_ec() use software echo cancellation"));
    pjmedia_aud_param prm;
    pj_status_t st = pjmedia_aud_stream_get_param(p->aud_stream, &prm);
    if (st != PJ_SUCCESS)
        return st;
    // The software canceller needs plain 16-bit samples. This check and the one above come before
    // the lock, so a refusal leaves the current canceller running.
    if (prm.ext_fmt.id != PJMEDIA_FORMAT_L16)
        return PJ_EINVALIDOP;

    // Destroying and replacing under the write side means no device thread can be inside the old
    // canceller or see its freed pointer.
    pj_rwmutex_lock_write(p->ec_lock);
    if (p->ec_state) {
        pjmedia_echo_destroy(p->ec_state);
        p->ec_state = nullptr;
    }
    st = PJ_SUCCESS;
    if (tail_ms > 0) {
        st = pjmedia_echo_create2(pool, p->clock_rate, p->channel_count, p->samples_per_frame,
                                  tail_ms, latency_ms, settings, &p->ec_state);
        if (st == PJ_SUCCESS) {
            p->ec_suspended.store(0);
        } else {
            // Creation may fail after the old canceller is gone; a null pointer makes playback and
            // capture skip cancelling.
            p->ec_state = nullptr;
        }
    }
    // Recorded even when creation failed, so these hold the last settings asked for and do not
    // prove that a canceller exists.
    p->ec_settings = *settings;
    p->ec_tail_len = tail_ms;
    pj_rwmutex_unlock_write(p->ec_lock);

    if (tail_ms == 0)
        PJ_LOG(3, (kSender, "pjmedia_snd_port_set_ec: Echo canceller is now disabled in the "
                            "sound port"));
    else if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "pjmedia_snd_port_set_ec: echo canceller not created (%d), the "
                            "port runs without one",
                   st));
    return st;
}

// The device has no use for the latency or the settings; only the tail length reaches it.
pj_status_t set_device_ec(pjmedia_snd_port *p, unsigned tail_ms)
{
    PJ_LOG(3, (kSender, "pjmedia_snd_port_set_ec() echo cancellation provided by the device"));
    pj_bool_t on = PJ_FALSE;
    pj_status_t st = pjmedia_aud_stream_get_cap(p->aud_stream, PJMEDIA_AUD_DEV_CAP_EC, &on);
    if (st != PJ_SUCCESS)
        return st;
    if (tail_ms > 0) {
        // The switch is sent only when the state has to change, while the tail length below is
        // sent on each call with a nonzero tail.
        if (!on) {
            const pj_bool_t yes = PJ_TRUE;
            st = pjmedia_aud_stream_set_cap(p->aud_stream, PJMEDIA_AUD_DEV_CAP_EC, &yes);
            if (st != PJ_SUCCESS)
                return st;
        }
        if (!(p->aud_caps & PJMEDIA_AUD_DEV_CAP_EC_TAIL))
            return PJMEDIA_EAUD_INVCAP;
        return pjmedia_aud_stream_set_cap(p->aud_stream, PJMEDIA_AUD_DEV_CAP_EC_TAIL, &tail_ms);
    }
    if (on) {
        const pj_bool_t no = PJ_FALSE;
        return pjmedia_aud_stream_set_cap(p->aud_stream, PJMEDIA_AUD_DEV_CAP_EC, &no);
    }
    return PJ_SUCCESS;
}

} // namespace

pj_status_t snd_port_ec_playback(pjmedia_snd_port *p, const pj_int16_t *samples,
                                 pj_bool_t has_audio)
{
    bool activated = false, suspended = false;
    {
        ec_read_guard g(p);
        if (!p->ec_state)
            return PJ_SUCCESS;
        if (has_audio) {
            // The exchange clears the flag and tells whether it was set, so waking up is logged
            // once and not for each frame.
            if (p->ec_suspended.exchange(0))
                activated = true;
            // Only consecutive frames without audio count towards suspension.
            p->ec_suspend_count = 0;
        } else {
            if (p->ec_suspended.load())
                return PJ_SUCCESS;
            // With a limit of 3, silent frames one to three only count; the fourth sets the flag
            // and is still fed below, and the fifth returns early above.
            if (++p->ec_suspend_count > p->ec_suspend_limit) {
                p->ec_suspended.store(1);
                suspended = true;
            }
        }
        pjmedia_echo_playback(p->ec_state, samples);
    }
    // Logged after the guard's scope, so the echo lock is not held while the log is written.
    if (activated)
        PJ_LOG(3, (kSender, "EC activated"));
    if (suspended)
        PJ_LOG(3, (kSender, "EC suspended because of inactivity"));
    return PJ_SUCCESS;
}

// Without a canceller, or while it is suspended, the samples stay untouched and the call still
// succeeds.
pj_status_t snd_port_ec_capture(pjmedia_snd_port *p, pj_int16_t *samples)
{
    ec_read_guard g(p);
    if (p->ec_state && !p->ec_suspended.load())
        return pjmedia_echo_capture(p->ec_state, samples, 0);
    return PJ_SUCCESS;
}

pj_status_t snd_port_ec_get_stat(pjmedia_snd_port *p, pj_int32_t out[5])
{
    for (int i = 0; i < 5; ++i)
        out[i] = 0;
    ec_read_guard g(p);
    pjmedia_echo_stat es;
    es.delay_median_ms = 0;
    es.delay_std_ms = 0;
    es.frac_poor_delays = 0;
    if (!p->ec_state || pjmedia_echo_get_stat(p->ec_state, &es) != PJ_SUCCESS) {
        // A median of -1 marks that there are no statistics; the status stays PJ_SUCCESS, so
        // callers must look at out[0].
        out[0] = -1;
        return PJ_SUCCESS;
    }
    out[0] = es.delay_median_ms;
    out[1] = es.delay_std_ms;
    // The fraction is given in thousandths, cut to a whole number: 0.125 becomes 125. The last two
    // entries stay 0.
    out[2] = (pj_int32_t)(es.frac_poor_delays * 1000);
    return PJ_SUCCESS;
}

// Takes no lock, so it belongs where neither a device thread nor the ring clock can still use the
// canceller. A second call does nothing.
pj_status_t snd_port_ec_destroy(pjmedia_snd_port *p)
{
    if (p->ec_state) {
        pjmedia_echo_destroy(p->ec_state);
        p->ec_state = nullptr;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_snd_port_set_ec(pjmedia_snd_port *p, pj_pool_t *pool,
                                            unsigned tail_ms, unsigned latency_ms,
                                            const pjmedia_echo_settings *settings)
{
    // Cancelling needs both the played and the recorded signal, so a one-way port is refused, with
    // the same status as a null one.
    if (!p || p->dir != PJMEDIA_DIR_CAPTURE_PLAYBACK)
        return PJ_EINVALIDOP;
    PJ_ASSERT_RETURN(pool && settings, PJ_EINVAL);
    // The request is not remembered: success here leaves ec_settings and the tail length
    // unchanged.
    if (!p->aud_stream) {
        PJ_LOG(4, (kSender, "pjmedia_snd_port_set_ec() ignored, no audio stream"));
        return PJ_SUCCESS;
    }
    PJ_LOG(3, (kSender, "pjmedia_snd_port_set_ec() tail %d ms, latency %d ms", tail_ms,
               latency_ms));
    if (prefers_software(p, settings))
        return set_software_ec(p, pool, tail_ms, latency_ms, settings);
    return set_device_ec(p, tail_ms);
}

// Resets the software canceller only; the suspension flag and silent-frame count stay as they are.
PJ_DEF(pj_status_t) pjmedia_snd_port_reset_ec_state(pjmedia_snd_port *p)
{
    PJ_ASSERT_RETURN(p, PJ_EINVAL);
    ec_read_guard g(p);
    if (p->ec_state)
        pjmedia_echo_reset(p->ec_state);
    return PJ_SUCCESS;
}

// Tells whether a software canceller exists, even a suspended one; cancellation done by the device
// does not show here.
PJ_DEF(pj_bool_t) pjmedia_snd_port_has_ec(pjmedia_snd_port *p)
{
    // The lock is tested first because the guard would otherwise be handed a null one.
    if (!p || !p->ec_lock)
        return PJ_FALSE;
    ec_read_guard g(p);
    return p->ec_state != nullptr;
}
