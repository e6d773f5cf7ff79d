/* The virtual audio device: its factory, and streams over memory paced by
 * a media clock. */
#include <pjmedia-audiodev/virtual_audio_dev.h>

#include <pjmedia/clock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

const char *const kSender = "virtual_audio_dev.cc";

constexpr unsigned kDefaultRate = 8000;
constexpr unsigned kFrameMsec = 20;
constexpr unsigned kInputLatencyMs = 100;
constexpr unsigned kOutputLatencyMs = 140;

/* Bounds on what a stream's parameters may ask, so that they can size the
 * buffers: rates and channel counts of real devices, a frame of at most
 * one second. */
constexpr unsigned kMaxRate = 192000;
constexpr unsigned kMaxChannels = 8;
constexpr unsigned kMaxBufferSec = 60;

struct virtual_audio_factory
{
    pjmedia_aud_dev_factory base;
    pj_pool_t *base_pool;               /* "virtual audio base": this record */
    pj_pool_t *pool;                    /* "virtual_audio": the device list */
    pj_pool_factory *pf;
    unsigned dev_count;
    pjmedia_aud_dev_info dev_info;
};

/* Interleaved samples in a circle. */
struct sample_ring
{
    pj_int16_t *buf;
    unsigned cap;
    unsigned head;                      /* oldest sample */
    unsigned len;

    void push(const pj_int16_t *s, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            buf[(head + len + i) % cap] = s[i];
        len += n;
    }
    void pop(pj_int16_t *out, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
            out[i] = buf[(head + i) % cap];
        drop(n);
    }
    void drop(unsigned n)
    {
        head = (head + n) % cap;
        len -= n;
    }
};

struct virtual_audio_stream
{
    pjmedia_aud_stream base;
    pjmedia_aud_param param;
    pj_pool_t *pool;                    /* "virtual-audio-dev" */
    void *user_data;
    pjmedia_aud_rec_cb rec_cb;
    pjmedia_aud_play_cb play_cb;
    pjmedia_clock *clock;
    /* The owner's, but a stop from a callback writes it on the clock
     * thread. */
    std::atomic<bool> clock_running;
    pj_size_t frame_bytes;
    unsigned ts_inc;                    /* samples per channel per frame */
    pj_int16_t *rec_buf;                /* the driver's frame buffers */
    pj_int16_t *play_buf;

    /* Written by the owner, read once per tick by the clock thread. */
    std::atomic<unsigned> running;

    /* A leaf outside the lock order: guards the memory and the counters
     * below; held only to copy, never across a callback. */
    std::mutex mem_lock;
    std::condition_variable ticked;
    sample_ring capture;
    sample_ring played;
    pj_uint64_t tick_limit;
    pj_uint64_t ticks;
    pj_uint64_t rec_frames;
    pj_uint64_t play_frames;
    pj_uint64_t rec_ts;                 /* written on the clock thread under mem_lock */
    pj_uint64_t play_ts;
    pj_uint64_t rec_underruns;
    pj_uint64_t played_dropped;
};

pj_status_t factory_init(pjmedia_aud_dev_factory *f);
pj_status_t factory_destroy(pjmedia_aud_dev_factory *f);
unsigned factory_get_dev_count(pjmedia_aud_dev_factory *f);
pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory *f, unsigned index,
                                 pjmedia_aud_dev_info *info);
pj_status_t factory_default_param(pjmedia_aud_dev_factory *f, unsigned index,
                                  pjmedia_aud_param *param);
pj_status_t factory_create_stream(pjmedia_aud_dev_factory *f, const pjmedia_aud_param *param,
                                  pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                  void *user_data, pjmedia_aud_stream **p_strm);
pj_status_t factory_refresh(pjmedia_aud_dev_factory *f);

pj_status_t stream_get_param(pjmedia_aud_stream *s, pjmedia_aud_param *param);
pj_status_t stream_get_cap(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, void *value);
pj_status_t stream_set_cap(pjmedia_aud_stream *s, pjmedia_aud_dev_cap cap, const void *value);
pj_status_t stream_start(pjmedia_aud_stream *s);
pj_status_t stream_stop(pjmedia_aud_stream *s);
pj_status_t stream_destroy(pjmedia_aud_stream *s);

pjmedia_aud_dev_factory_op factory_op = {
    .init = &factory_init,
    .destroy = &factory_destroy,
    .get_dev_count = &factory_get_dev_count,
    .get_dev_info = &factory_get_dev_info,
    .default_param = &factory_default_param,
    .create_stream = &factory_create_stream,
    .refresh = &factory_refresh,
    .need_refresh = nullptr,
};

pjmedia_aud_stream_op stream_op = {
    .get_param = &stream_get_param,
    .get_cap = &stream_get_cap,
    .set_cap = &stream_set_cap,
    .start = &stream_start,
    .stop = &stream_stop,
    .destroy = &stream_destroy,
};

/* --- factory --------------------------------------------------------------- */

pj_status_t factory_init(pjmedia_aud_dev_factory *f)
{
    pj_status_t st = factory_refresh(f);
    if (st != PJ_SUCCESS)
        return st;
    PJ_LOG(4, (kSender, "Virtual audio factory initialized"));
    return PJ_SUCCESS;
}

pj_status_t factory_destroy(pjmedia_aud_dev_factory *f)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (vf->pool) {
        PJ_LOG(4, (kSender, "virtual_audio_factory_destroy()"));
        pj_pool_release(vf->pool);
        vf->pool = nullptr;
    }
    /* The record lives in the base pool: every create has its destroy. */
    pj_pool_release(vf->base_pool);
    return PJ_SUCCESS;
}

unsigned factory_get_dev_count(pjmedia_aud_dev_factory *f)
{
    return reinterpret_cast<virtual_audio_factory *>(f)->dev_count;
}

pj_status_t factory_get_dev_info(pjmedia_aud_dev_factory *f, unsigned index,
                                 pjmedia_aud_dev_info *info)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (!info || index >= vf->dev_count)
        return PJ_EINVAL;
    *info = vf->dev_info;
    return PJ_SUCCESS;
}

pj_status_t factory_default_param(pjmedia_aud_dev_factory *f, unsigned index,
                                  pjmedia_aud_param *param)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (!param || index >= vf->dev_count)
        return PJ_EINVAL;
    const pjmedia_aud_dev_info &di = vf->dev_info;

    pj_bzero(param, sizeof(*param));
    if (di.input_count && di.output_count) {
        param->dir = PJMEDIA_DIR_CAPTURE_PLAYBACK;
        param->rec_id = (pjmedia_aud_dev_index)index;
        param->play_id = (pjmedia_aud_dev_index)index;
    } else if (di.input_count) {
        param->dir = PJMEDIA_DIR_CAPTURE;
        param->rec_id = (pjmedia_aud_dev_index)index;
        param->play_id = PJMEDIA_AUD_INVALID_DEV;
    } else if (di.output_count) {
        param->dir = PJMEDIA_DIR_PLAYBACK;
        param->play_id = (pjmedia_aud_dev_index)index;
        param->rec_id = PJMEDIA_AUD_INVALID_DEV;
    } else {
        return PJMEDIA_EAUD_INVDEV;
    }
    param->clock_rate = di.default_samples_per_sec;
    param->channel_count = 1;
    param->samples_per_frame = di.default_samples_per_sec * kFrameMsec / 1000;
    param->bits_per_sample = 16;
    param->flags = di.caps;
    param->input_latency_ms = kInputLatencyMs;
    param->output_latency_ms = kOutputLatencyMs;
    PJ_LOG(4, (kSender, "virtual_audio_factory_default_param clock = %d flags = %d spf = %d",
               (int)param->clock_rate, (int)param->flags, (int)param->samples_per_frame));
    return PJ_SUCCESS;
}

pj_status_t factory_refresh(pjmedia_aud_dev_factory *f)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    PJ_LOG(4, (kSender, "virtual_audio_factory_refresh()"));
    if (vf->pool) {
        pj_pool_release(vf->pool);
        vf->pool = nullptr;
    }
    vf->pool = pj_pool_create(vf->pf, "virtual_audio", 256, 256);
    if (!vf->pool) {
        PJ_LOG(1, (kSender, "virtual_audio_factory_refresh: out of memory"));
        vf->dev_count = 0;
        return PJ_ENOMEM;
    }
    vf->dev_count = 1;
    pjmedia_aud_dev_info &di = vf->dev_info;
    pj_bzero(&di, sizeof(di));
    pj_ansi_strcpy(di.name, "default");
    pj_ansi_strcpy(di.driver, "virtual");
    di.input_count = 1;
    di.output_count = 1;
    di.default_samples_per_sec = kDefaultRate;
    di.caps = PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING;
    PJ_LOG(4, (kSender, "Added sound device %s", di.name));
    return PJ_SUCCESS;
}

/* --- memory stream ----------------------------------------------------------- */

virtual_audio_stream *as_virtual(pjmedia_aud_stream *s)
{
    if (!s || s->op != &stream_op)
        return nullptr;
    return reinterpret_cast<virtual_audio_stream *>(s);
}

/* One tick: playback first, then capture, as a device plays before it
 * hears its own echo. */
void on_tick(const pj_timestamp *, void *user)
{
    virtual_audio_stream *s = static_cast<virtual_audio_stream *>(user);
    const unsigned run = s->running.load(std::memory_order_acquire);
    if (!run)
        return;
    {
        std::lock_guard<std::mutex> g(s->mem_lock);
        if (s->tick_limit && s->ticks >= s->tick_limit)
            return;
    }
    const unsigned n = s->param.samples_per_frame;

    if (run & PJMEDIA_DIR_PLAYBACK) {
        pj_bzero(s->play_buf, s->frame_bytes);
        pjmedia_frame frame{};
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.buf = s->play_buf;
        frame.size = s->frame_bytes;
        frame.capacity = s->frame_bytes;
        frame.timestamp.u64 = s->play_ts;
        if (s->play_cb)
            s->play_cb(s->user_data, &frame);
        std::lock_guard<std::mutex> g(s->mem_lock);
        sample_ring &r = s->played;
        unsigned keep = n < r.cap ? n : r.cap;
        const pj_int16_t *src = s->play_buf + (n - keep);
        if (r.len + keep > r.cap) {
            unsigned drop = r.len + keep - r.cap;
            r.drop(drop);
            s->played_dropped += drop;
        }
        s->played_dropped += n - keep;
        r.push(src, keep);
        ++s->play_frames;
        s->play_ts += s->ts_inc;
    }

    if (run & PJMEDIA_DIR_CAPTURE) {
        pj_uint64_t ts;
        {
            std::lock_guard<std::mutex> g(s->mem_lock);
            unsigned have = s->capture.len < n ? s->capture.len : n;
            s->capture.pop(s->rec_buf, have);
            if (have < n) {
                pj_bzero(s->rec_buf + have, (n - have) * sizeof(pj_int16_t));
                ++s->rec_underruns;
            }
            ts = s->rec_ts;
        }
        pjmedia_frame frame{};
        frame.type = PJMEDIA_FRAME_TYPE_AUDIO;
        frame.buf = s->rec_buf;
        frame.size = s->frame_bytes;
        frame.capacity = s->frame_bytes;
        frame.timestamp.u64 = ts;
        if (s->rec_cb)
            s->rec_cb(s->user_data, &frame);
        std::lock_guard<std::mutex> g(s->mem_lock);
        ++s->rec_frames;
        s->rec_ts += s->ts_inc;
    }

    {
        std::lock_guard<std::mutex> g(s->mem_lock);
        ++s->ticks;
    }
    s->ticked.notify_all();
}

/* Replaces both buffers; the old ones go only when both new ones exist. */
pj_status_t alloc_buffers(virtual_audio_stream *s, unsigned cap_n, unsigned play_n)
{
    pj_int16_t *c = new (std::nothrow) pj_int16_t[cap_n];
    pj_int16_t *p = new (std::nothrow) pj_int16_t[play_n];
    if (!c || !p) {
        delete[] c;
        delete[] p;
        PJ_LOG(1, (kSender, "virtual audio stream: no memory for %u + %u samples", cap_n,
                   play_n));
        return PJ_ENOMEM;
    }
    std::lock_guard<std::mutex> g(s->mem_lock);
    delete[] s->capture.buf;
    delete[] s->played.buf;
    s->capture = {c, cap_n, 0, 0};
    s->played = {p, play_n, 0, 0};
    return PJ_SUCCESS;
}

void free_stream(virtual_audio_stream *s)
{
    if (s->clock)
        pjmedia_clock_destroy(s->clock);
    delete[] s->capture.buf;
    delete[] s->played.buf;
    pj_pool_t *pool = s->pool;
    s->~virtual_audio_stream();
    pj_pool_release(pool);
}

bool param_fits(const pjmedia_aud_param *p)
{
    if (!p->clock_rate || p->clock_rate > kMaxRate || !p->channel_count ||
        p->channel_count > kMaxChannels || !p->samples_per_frame)
        return false;
    /* Whole frames per channel of at most one second. */
    return p->samples_per_frame % p->channel_count == 0 &&
           p->samples_per_frame / p->channel_count <= p->clock_rate;
}

pj_status_t factory_create_stream(pjmedia_aud_dev_factory *f, const pjmedia_aud_param *param,
                                  pjmedia_aud_rec_cb rec_cb, pjmedia_aud_play_cb play_cb,
                                  void *user_data, pjmedia_aud_stream **p_strm)
{
    virtual_audio_factory *vf = reinterpret_cast<virtual_audio_factory *>(f);
    if (!param || !p_strm)
        return PJ_EINVAL;
    if (param->bits_per_sample != 16) {
        PJ_LOG(1, (kSender, "Error creating devices : %d (%u bits per sample)",
                   PJMEDIA_EAUD_SAMPFORMAT, param->bits_per_sample));
        return PJMEDIA_EAUD_SAMPFORMAT;
    }
    if (!param_fits(param)) {
        PJ_LOG(1, (kSender, "Error creating devices : %d (rate %u, %u channels, %u samples)",
                   PJ_EINVAL, param->clock_rate, param->channel_count,
                   param->samples_per_frame));
        return PJ_EINVAL;
    }

    pj_pool_t *pool = pj_pool_create(vf->pf, "virtual-audio-dev", 1024, 1024);
    if (!pool)
        return PJ_ENOMEM;
    void *mem = pj_pool_calloc(pool, 1, sizeof(virtual_audio_stream));
    const pj_size_t frame_bytes = (pj_size_t)param->samples_per_frame * sizeof(pj_int16_t);
    void *rec_mem = pj_pool_calloc(pool, 1, frame_bytes);
    void *play_mem = pj_pool_calloc(pool, 1, frame_bytes);
    if (!mem || !rec_mem || !play_mem) {
        PJ_LOG(1, (kSender, "Error creating devices : %d", PJ_ENOMEM));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    virtual_audio_stream *s = new (mem) virtual_audio_stream();
    s->base.op = &stream_op;
    s->param = *param;
    s->pool = pool;
    s->user_data = user_data;
    s->rec_cb = rec_cb;
    s->play_cb = play_cb;
    s->frame_bytes = frame_bytes;
    s->ts_inc = param->samples_per_frame / param->channel_count;
    s->rec_buf = static_cast<pj_int16_t *>(rec_mem);
    s->play_buf = static_cast<pj_int16_t *>(play_mem);

    const unsigned one_sec = param->clock_rate * param->channel_count;
    pj_status_t st = alloc_buffers(s, one_sec, one_sec);
    if (st == PJ_SUCCESS)
        st = pjmedia_clock_create(pool, param->clock_rate, param->channel_count,
                                  param->samples_per_frame, 0, &on_tick, s, &s->clock);
    if (st != PJ_SUCCESS) {
        s->clock = nullptr;
        PJ_LOG(1, (kSender, "Error creating devices : %d", st));
        free_stream(s);
        return PJMEDIA_EAUD_SYSERR;
    }
    *p_strm = &s->base;
    return PJ_SUCCESS;
}

pj_status_t stream_get_param(pjmedia_aud_stream *strm, pjmedia_aud_param *param)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s || !param)
        return PJ_EINVAL;
    *param = s->param;
    return PJ_SUCCESS;
}

pj_status_t stream_get_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap cap, void *value)
{
    if (!strm || !value)
        return PJ_EINVAL;
    if (cap != PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING)
        return PJMEDIA_EAUD_INVCAP;
    *static_cast<unsigned *>(value) = 0;
    return PJ_SUCCESS;
}

pj_status_t stream_set_cap(pjmedia_aud_stream *strm, pjmedia_aud_dev_cap, const void *value)
{
    if (!strm || !value)
        return PJ_EINVAL;
    return PJMEDIA_EAUD_INVCAP;
}

/* The clock serves both directions; the first direction started starts it. */
pj_status_t ensure_clock(virtual_audio_stream *s)
{
    if (s->clock_running.load())
        return PJ_SUCCESS;
    pj_status_t st = pjmedia_clock_start(s->clock, "virtual_aud");
    if (st == PJ_SUCCESS)
        s->clock_running.store(true);
    return st;
}

pj_status_t stop_directions(virtual_audio_stream *s, unsigned dir)
{
    /* Both at once, so that no tick serves half the stream. */
    s->running.fetch_and(~dir, std::memory_order_release);
    if (dir & PJMEDIA_DIR_PLAYBACK)
        PJ_LOG(4, (kSender, "[pb] Stopped virtual audio playback stream"));
    if (dir & PJMEDIA_DIR_CAPTURE)
        PJ_LOG(4, (kSender, "[cap ] Stopped virtual audio capture stream"));
    if (s->running.load(std::memory_order_acquire) || !s->clock_running.load())
        return PJ_SUCCESS;
    /* Joins the clock thread: once this returns no callback is running
     * (from the callback itself the thread only goes idle). */
    pj_status_t st = pjmedia_clock_stop(s->clock);
    if (st != PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "%s Error stopping virtual audio %s stream:0x%x",
                   (dir & PJMEDIA_DIR_CAPTURE) ? "[cap ]" : "[pb]",
                   (dir & PJMEDIA_DIR_CAPTURE) ? "capture" : "playback", (unsigned)st));
        return PJMEDIA_EAUD_START_FAILED;
    }
    s->clock_running.store(false);
    return PJ_SUCCESS;
}

pj_status_t stream_start(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    const unsigned dir = s->param.dir & PJMEDIA_DIR_CAPTURE_PLAYBACK;
    pj_status_t st = ensure_clock(s);
    if (st != PJ_SUCCESS) {
        if (dir & PJMEDIA_DIR_PLAYBACK)
            PJ_LOG(4, (kSender, "[pb] Error starting virtual audio playback stream:0x%x",
                       (unsigned)st));
        else
            PJ_LOG(4, (kSender, "[cap ] Error starting virtual audio capture stream:0x%x",
                       (unsigned)st));
        stop_directions(s, dir);
        return PJMEDIA_EAUD_START_FAILED;
    }
    /* Both directions in one step: the clock may already be ticking (a
     * thread left idle by a stop from a callback), and a tick must not
     * play without recording. Playback is named first, as it starts
     * first on a device. */
    s->running.fetch_or(dir, std::memory_order_release);
    if (dir & PJMEDIA_DIR_PLAYBACK)
        PJ_LOG(4, (kSender, "[pb] Started virtual audio playback stream"));
    if (dir & PJMEDIA_DIR_CAPTURE)
        PJ_LOG(4, (kSender, "[cap ] Started virtual audio capture stream"));
    return PJ_SUCCESS;
}

pj_status_t stream_stop(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    return stop_directions(s, s->param.dir);
}

pj_status_t stream_destroy(pjmedia_aud_stream *strm)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    /* The clock's thread cannot join itself: a destroy from a callback is
     * refused and leaves the stream as it was. */
    if (s->clock) {
        pj_status_t st = pjmedia_clock_destroy(s->clock);
        if (st != PJ_SUCCESS)
            return st;
        s->clock = nullptr;
    }
    free_stream(s);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pjmedia_aud_dev_factory *) pjmedia_virtual_aud_factory(pj_pool_factory *pf)
{
    if (!pf)
        return nullptr;
    pj_pool_t *pool = pj_pool_create(pf, "virtual audio base", 256, 256);
    if (!pool)
        return nullptr;
    virtual_audio_factory *vf = PJ_POOL_ZALLOC_T(pool, virtual_audio_factory);
    if (!vf) {
        PJ_LOG(1, (kSender, "virtual audio factory: out of memory"));
        pj_pool_release(pool);
        return nullptr;
    }
    vf->base_pool = pool;
    vf->pf = pf;
    vf->base.op = &factory_op;
    return &vf->base;
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_set_buffers(pjmedia_aud_stream *strm,
                                                           unsigned capture_samples,
                                                           unsigned played_samples)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    const pj_uint64_t max =
        (pj_uint64_t)s->param.clock_rate * s->param.channel_count * kMaxBufferSec;
    if (!capture_samples || !played_samples || capture_samples > max || played_samples > max)
        return PJ_EINVAL;
    if (s->clock_running.load())
        return PJ_EINVALIDOP;
    return alloc_buffers(s, capture_samples, played_samples);
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_put_capture(pjmedia_aud_stream *strm,
                                                           const pj_int16_t *samples,
                                                           unsigned count)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s || (!samples && count))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(s->mem_lock);
    if (count > s->capture.cap - s->capture.len)
        return PJ_ETOOMANY;
    s->capture.push(samples, count);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_get_played(pjmedia_aud_stream *strm,
                                                          pj_int16_t *samples, unsigned max,
                                                          unsigned *count)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s || !count || (!samples && max))
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(s->mem_lock);
    unsigned n = s->played.len < max ? s->played.len : max;
    s->played.pop(samples, n);
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_get_stat(pjmedia_aud_stream *strm,
                                                        pjmedia_virtual_aud_stat *stat)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s || !stat)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(s->mem_lock);
    stat->ticks = s->ticks;
    stat->rec_frames = s->rec_frames;
    stat->play_frames = s->play_frames;
    stat->rec_timestamp = s->rec_ts;
    stat->play_timestamp = s->play_ts;
    stat->rec_underruns = s->rec_underruns;
    stat->played_dropped = s->played_dropped;
    stat->capture_level = s->capture.len;
    stat->played_level = s->played.len;
    stat->running = s->running.load(std::memory_order_acquire);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_set_tick_limit(pjmedia_aud_stream *strm,
                                                              pj_uint64_t ticks)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    std::lock_guard<std::mutex> g(s->mem_lock);
    s->tick_limit = ticks;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_virtual_aud_stream_wait_ticks(pjmedia_aud_stream *strm,
                                                          pj_uint64_t ticks,
                                                          unsigned timeout_ms)
{
    virtual_audio_stream *s = as_virtual(strm);
    if (!s)
        return PJ_EINVAL;
    std::unique_lock<std::mutex> g(s->mem_lock);
    bool done = s->ticked.wait_for(g, std::chrono::milliseconds(timeout_ms),
                                   [&] { return s->ticks >= ticks; });
    return done ? PJ_SUCCESS : PJ_ETIMEDOUT;
}
