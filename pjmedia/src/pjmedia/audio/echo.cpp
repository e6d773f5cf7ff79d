/* The echo canceller's front-end: the played path's delay buffer and
 * latency frames in front of the algorithm's table. */
#include <pjmedia/audio/echo.h>

#include <pjmedia/audio/delaybuf.h>
#include <pjmedia/audio/echo_webrtc_v2_aec.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string.h>

/* The settings record's layout, as the call media fills it. */
static_assert(sizeof(pjmedia_echo_settings) == 44, "the settings record is 44 bytes");
static_assert(offsetof(pjmedia_echo_settings, kind) == 4, "kind after the options word");
static_assert(offsetof(pjmedia_echo_settings, agc_compression_gain) == 20, "gain words aligned");
static_assert(offsetof(pjmedia_echo_settings, ns_on) == 32, "noise suppression after them");
static_assert(offsetof(pjmedia_echo_settings, nlp_mode) == 36, "NLP mode the last used byte");

namespace {

constexpr unsigned kDelayBufFrames = 17;

} // namespace

struct pjmedia_echo_state
{
    pj_pool_t *pool;            /* "ec%p", its name is the log sender */
    const char *obj_name;
    unsigned samples_per_frame;
    void *state;
    const pjmedia_echo_algo_op *op;

    /* Written by the playback thread once the latency frames are filled;
     * the capture thread reads it without a lock. */
    std::atomic<bool> lat_ready;
    /* A leaf lock outside the engine's order: playback moves free frames
     * to the latency list while capture takes the oldest and puts it back,
     * both under only the read side of the sound port's echo lock. Held
     * over the list moves alone, never across the delay buffer or the
     * algorithm. */
    pj_lock_t *lat_lock;
    pj_int16_t **free_frm;      /* stack of free latency frames */
    unsigned free_cnt;
    pj_int16_t **lat_frm;       /* ring, oldest at lat_head */
    unsigned lat_head;
    unsigned lat_cnt;
    unsigned lat_cap;

    pjmedia_delay_buf *delay_buf;   /* "ec_delay_buf" */
    pj_int16_t *frm_buf;            /* the played frame the delay buffer may change */
};

namespace {

pj_status_t fail(pjmedia_echo_state *ec, pj_status_t status)
{
    if (ec->state && ec->op && ec->op->destroy)
        ec->op->destroy(ec->state);
    if (ec->delay_buf)
        pjmedia_delay_buf_destroy(ec->delay_buf);
    if (ec->lat_lock)
        pj_lock_destroy(ec->lat_lock);
    pj_pool_release(ec->pool);
    return status;
}

pj_int16_t *pop_oldest(pjmedia_echo_state *ec)
{
    pj_lock_acquire(ec->lat_lock);
    pj_int16_t *f = nullptr;
    if (ec->lat_cnt) {
        f = ec->lat_frm[ec->lat_head];
        ec->lat_head = (ec->lat_head + 1) % ec->lat_cap;
        --ec->lat_cnt;
    }
    pj_lock_release(ec->lat_lock);
    return f;
}

void push_latest(pjmedia_echo_state *ec, pj_int16_t *f)
{
    pj_lock_acquire(ec->lat_lock);
    if (ec->lat_cnt < ec->lat_cap) {
        ec->lat_frm[(ec->lat_head + ec->lat_cnt) % ec->lat_cap] = f;
        ++ec->lat_cnt;
    }
    pj_lock_release(ec->lat_lock);
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_echo_create2(pj_pool_t *pool, unsigned clock_rate,
                                         unsigned channel_count, unsigned samples_per_frame,
                                         unsigned tail_ms, unsigned latency_ms,
                                         const pjmedia_echo_settings *settings,
                                         pjmedia_echo_state **p_echo)
{
    if (!pool || !settings || !p_echo || !clock_rate || !channel_count || !samples_per_frame)
        return PJ_EINVAL;
    /* The latency frames and the delay buffer divide by the frame time. */
    const unsigned ptime = (unsigned)((pj_uint64_t)samples_per_frame * 1000 / clock_rate);
    if (ptime == 0) {
        PJ_LOG(3, ("echo", "Frame of %u samples at %u Hz is under 1 ms", samples_per_frame,
                   clock_rate));
        return PJ_EINVAL;
    }

    pj_pool_t *own = pj_pool_create(pool->factory, "ec%p", 256, 256, nullptr);
    if (!own)
        return PJ_ENOMEM;
    pjmedia_echo_state *ec = PJ_POOL_ZALLOC_T(own, pjmedia_echo_state);
    if (!ec) {
        pj_pool_release(own);
        return PJ_ENOMEM;
    }
    new (&ec->lat_ready) std::atomic<bool>(false);
    ec->pool = own;
    ec->obj_name = pj_pool_getobjname(own);
    ec->samples_per_frame = samples_per_frame;
    ec->frm_buf = (pj_int16_t *)pj_pool_calloc(own, samples_per_frame, sizeof(pj_int16_t));
    if (!ec->frm_buf)
        return fail(ec, PJ_ENOMEM);

    if (!(settings->options & PJMEDIA_ECHO_USE_WEBRTC)) {
        PJ_LOG(3, (ec->obj_name, "the echo algorithm is not supported %d", settings->kind));
        return fail(ec, PJ_EINVAL);
    }
    ec->op = &ko_echo_webrtc_v2_aec_op;
    PJ_LOG(3, (ec->obj_name, "Creating %s", ec->op->name));
    pj_status_t status = ec->op->create(own, clock_rate, channel_count, samples_per_frame,
                                        tail_ms, settings, &ec->state);
    if (status != PJ_SUCCESS) {
        ec->state = nullptr;
        return fail(ec, status);
    }

    /* The latency (the server's offset) is capped before it sizes the
     * frame list. */
    unsigned latency = latency_ms;
    if (latency > PJMEDIA_ECHO_MAX_LATENCY_MS)
        latency = PJMEDIA_ECHO_MAX_LATENCY_MS;
    if (!ec->op->playback && !ec->op->capture) {
        if (latency < ptime)
            latency = ptime;
        const unsigned n = latency / ptime;
        ec->free_frm = (pj_int16_t **)pj_pool_calloc(own, n, sizeof(pj_int16_t *));
        ec->lat_frm = (pj_int16_t **)pj_pool_calloc(own, n, sizeof(pj_int16_t *));
        if (!ec->free_frm || !ec->lat_frm)
            return fail(ec, PJ_ENOMEM);
        for (unsigned i = 0; i < n; ++i) {
            ec->free_frm[i] =
                (pj_int16_t *)pj_pool_calloc(own, samples_per_frame, sizeof(pj_int16_t));
            if (!ec->free_frm[i])
                return fail(ec, PJ_ENOMEM);
        }
        ec->free_cnt = n;
        ec->lat_cap = n;
        status = pj_lock_create_simple_mutex(own, "ec_latency", &ec->lat_lock);
        if (status != PJ_SUCCESS)
            return fail(ec, status);
        status = pjmedia_delay_buf_create(own, "ec_delay_buf", clock_rate, samples_per_frame,
                                          channel_count, kDelayBufFrames * ptime,
                                          settings->options & PJMEDIA_ECHO_USE_SIMPLE_FIFO,
                                          &ec->delay_buf);
        if (status != PJ_SUCCESS)
            return fail(ec, status);
    }
    PJ_LOG(3, (ec->obj_name,
               "pjmedia_echo_create2: %s created, clock_rate=%d, channel=%d, samples per "
               "frame=%d, tail length=%d ms, latency=%d ms",
               ec->op->name, clock_rate, channel_count, samples_per_frame, tail_ms, latency));
    *p_echo = ec;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_echo_destroy(pjmedia_echo_state *ec)
{
    if (!ec)
        return PJ_EINVAL;
    if (ec->op->destroy)
        ec->op->destroy(ec->state);
    if (ec->delay_buf)
        pjmedia_delay_buf_destroy(ec->delay_buf);
    if (ec->lat_lock)
        pj_lock_destroy(ec->lat_lock);
    pj_pool_release(ec->pool);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_echo_playback(pjmedia_echo_state *ec, const pj_int16_t play_frm[])
{
    if (!ec || !play_frm)
        return PJ_EINVAL;
    if (ec->op->playback)
        return ec->op->playback(ec->state, const_cast<pj_int16_t *>(play_frm));

    memcpy(ec->frm_buf, play_frm, ec->samples_per_frame * sizeof(play_frm[0]));
    pjmedia_delay_buf_put(ec->delay_buf, ec->frm_buf);

    /* One latency frame per played frame until none is free. */
    if (ec->lat_ready.load(std::memory_order_relaxed))
        return PJ_SUCCESS;
    pj_lock_acquire(ec->lat_lock);
    pj_int16_t *f = ec->free_cnt ? ec->free_frm[--ec->free_cnt] : nullptr;
    pj_lock_release(ec->lat_lock);
    if (!f) {
        ec->lat_ready.store(true, std::memory_order_release);
        return PJ_SUCCESS;
    }
    /* On an underflow the delay buffer's own fill-in is what is kept. */
    pjmedia_delay_buf_get(ec->delay_buf, f);
    push_latest(ec, f);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_echo_capture(pjmedia_echo_state *ec, pj_int16_t rec_frm[],
                                         unsigned options)
{
    if (!ec || !rec_frm)
        return PJ_EINVAL;
    if (ec->op->capture)
        return ec->op->capture(ec->state, rec_frm, options);
    if (!ec->lat_ready.load(std::memory_order_acquire))
        return PJ_SUCCESS;

    pj_int16_t *f = pop_oldest(ec);
    if (!f)
        return PJ_SUCCESS;
    pj_status_t status = ec->op->cancel(ec->state, rec_frm, f, options, nullptr);
    if (pjmedia_delay_buf_get(ec->delay_buf, f) != PJ_SUCCESS)
        memset(f, 0, ec->samples_per_frame * sizeof(f[0]));
    push_latest(ec, f);
    return status;
}

PJ_DEF(pj_status_t) pjmedia_echo_cancel(pjmedia_echo_state *ec, pj_int16_t rec_frm[],
                                        const pj_int16_t play_frm[], unsigned options,
                                        void *reserved)
{
    if (!ec || !rec_frm || !play_frm)
        return PJ_EINVAL;
    return ec->op->cancel(ec->state, rec_frm, play_frm, options, reserved);
}

PJ_DEF(pj_status_t) pjmedia_echo_get_stat(pjmedia_echo_state *ec, pjmedia_echo_stat *stat)
{
    if (!ec || !stat)
        return PJ_EINVAL;
    if (!ec->op->get_stat)
        return PJ_ENOTSUP;
    return ec->op->get_stat(ec->state, stat);
}

PJ_DEF(pj_status_t) pjmedia_echo_reset(pjmedia_echo_state *ec)
{
    if (!ec)
        return PJ_EINVAL;
    if (ec->op->reset_hook)
        return ec->op->reset_hook(ec->state);
    return PJ_SUCCESS;
}
