/* The tone generator port: a queue of tones rendered by a pair of
 * recursive sine oscillators. */
#include <pjmedia/tonegen.h>

#include <pj/errno.h>
#include <pj/lock.h>
#include <pj/log.h>
#include <pj/string.h>

#include <math.h>

namespace {

const char *const THIS_FILE = "tonegen.cpp";

/* Single precision, as the oscillator runs. */
constexpr float kPi = 3.1415927f;
constexpr unsigned kFadeInMsec = 1;
constexpr unsigned kFadeOutMsec = 2;
constexpr unsigned kBitsPerSample = 16;
constexpr unsigned kGainOne = 0xFFFF;

/* s0 and s1 follow a sine whose peak is volume / cos(pi f / rate): 41 %
 * above the volume at a quarter of the rate, and without bound at half. */
struct oscillator
{
    float a;
    float s0;
    float s1;
};

struct tonegen_port
{
    pjmedia_port base;          /* first: the port is cast back from it */
    unsigned samples_per_frame; /* all channels; the port info keeps only a duration */
    unsigned options;           /* creation options */
    unsigned playback_options;  /* of the last play */
    unsigned fade_in_len;       /* sample frames */
    unsigned fade_out_len;
    /* A leaf lock outside the engine's order: held only over the queue and
     * the oscillators, never while another lock is taken or across a
     * callback. The bridge's thread takes it under its own lock. */
    pj_lock_t *lock;
    oscillator osc[2];
    bool dual;
    bool multiply;
    unsigned count;
    unsigned cur;               /* index of the tone playing */
    pj_uint64_t pos;            /* sample frames into the current tone */
    pjmedia_tonegen_tone tones[PJMEDIA_TONEGEN_MAX_TONES];
};

tonegen_port *tonegen_of(pjmedia_port *port)
{
    if (!port || port->info.signature != PJMEDIA_SIG_PORT_TONEGEN)
        return nullptr;
    return reinterpret_cast<tonegen_port *>(port);
}

pj_int16_t saturate16(pj_int32_t v)
{
    if (v > 32767)
        return 32767;
    if (v < -32768)
        return -32768;
    return (pj_int16_t)v;
}

/* Truncates toward zero like the integer conversion, saturating first:
 * a loud tone clips instead of wrapping into a click. */
pj_int16_t sample_of(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    if (v != v)
        return 0;
    return (pj_int16_t)v;
}

/* Durations sum two 16-bit fields and multiply by the rate: 64 bits. */
pj_uint64_t samples_of(pj_uint32_t msec, unsigned rate)
{
    return (pj_uint64_t)msec * rate / 1000;
}

void oscillator_init(oscillator *o, unsigned freq, unsigned rate, pj_int32_t volume)
{
    o->a = 2.0f * sinf(kPi * (float)freq / (float)rate);
    o->s0 = 0.0f;
    o->s1 = (float)-volume;
}

pj_int16_t oscillator_next(oscillator *o)
{
    o->s0 = o->s0 - o->a * o->s1;
    o->s1 = o->s1 + o->a * o->s0;
    return sample_of(o->s0);
}

void start_tone(tonegen_port *tg, const pjmedia_tonegen_tone *t)
{
    const unsigned rate = PJMEDIA_PIA_SRATE(&tg->base.info);
    oscillator_init(&tg->osc[0], t->freq1, rate, t->volume);
    tg->dual = t->freq2 != 0;
    if (tg->dual)
        oscillator_init(&tg->osc[1], t->freq2, rate, t->volume);
    tg->multiply = (tg->playback_options & PJMEDIA_TONEGEN_MULTIPLY) != 0;
}

/* n sample frames of the current tone at out, each on every channel. */
void generate(tonegen_port *tg, pj_int16_t *out, unsigned n, unsigned channels)
{
    for (unsigned i = 0; i < n; ++i) {
        pj_int16_t v = oscillator_next(&tg->osc[0]);
        if (tg->dual) {
            pj_int32_t x1 = v;
            pj_int32_t x2 = oscillator_next(&tg->osc[1]);
            /* (-32768)^2 >> 15 is 32768: saturate. */
            v = tg->multiply ? saturate16((x1 * x2) >> 15) : (pj_int16_t)((x1 + x2) >> 1);
        }
        for (unsigned c = 0; c < channels; ++c)
            out[i * channels + c] = v;
    }
}

/* Scales n sample frames by a gain starting at gain and moving by step
 * (added when rising, taken away when falling). */
void apply_gain(pj_int16_t *out, unsigned n, unsigned channels, pj_int32_t gain,
                pj_int32_t step)
{
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            pj_int16_t *s = &out[i * channels + c];
            *s = (pj_int16_t)((*s * gain) >> 16);
        }
        gain += step;
    }
}

/* The chunk of the on part just generated, at out: a chunk that starts the
 * tone fades in, else one that ends the on part fades out. */
void fade_chunk(const tonegen_port *tg, pj_int16_t *out, unsigned n, unsigned channels,
                bool starts, bool ends)
{
    if (starts) {
        unsigned len = n < tg->fade_in_len ? n : tg->fade_in_len;
        if (len)
            apply_gain(out, len, channels, 0, (pj_int32_t)(kGainOne / len));
    } else if (ends) {
        unsigned len = n < tg->fade_out_len ? n : tg->fade_out_len;
        if (len) {
            pj_int32_t step = (pj_int32_t)(kGainOne / len);
            apply_gain(out + (n - len) * channels, len, channels,
                       (pj_int32_t)kGainOne - step, -step);
        }
    }
}

void empty_queue(tonegen_port *tg)
{
    tg->count = 0;
    tg->cur = 0;
    tg->pos = 0;
}

bool repeats(const tonegen_port *tg)
{
    return ((tg->options | tg->playback_options) & PJMEDIA_TONEGEN_LOOP) != 0;
}

void frame_none(pjmedia_frame *frame)
{
    frame->type = PJMEDIA_FRAME_TYPE_NONE;
    frame->size = 0;
}

pj_uint64_t tone_end(const pjmedia_tonegen_tone *t, unsigned rate)
{
    return samples_of((pj_uint32_t)t->on_msec + t->off_msec, rate);
}

/* Position 0 of the next tone; false past the last one without repeat. */
bool next_tone(tonegen_port *tg, bool repeat)
{
    tg->pos = 0;
    if (++tg->cur < tg->count)
        return true;
    if (!repeat)
        return false;
    tg->cur = 0;
    return true;
}

/* Up to room sample frames of the current tone (of a non-zero length) at
 * out, from its position on; returns how many. */
unsigned play_tone(tonegen_port *tg, pj_int16_t *out, unsigned room, unsigned channels)
{
    const unsigned rate = PJMEDIA_PIA_SRATE(&tg->base.info);
    pjmedia_tonegen_tone *t = &tg->tones[tg->cur];
    const pj_uint64_t on = samples_of(t->on_msec, rate);
    const pj_uint64_t end = tone_end(t, rate);
    unsigned done = 0;

    /* A single tone that repeats keeps its phase. */
    if (tg->pos == 0 && (tg->count > 1 || !(t->flags & PJMEDIA_TONE_INITIALIZED))) {
        start_tone(tg, t);
        t->flags |= PJMEDIA_TONE_INITIALIZED;
        if (tg->cur > 0)
            tg->tones[tg->cur - 1].flags &= ~PJMEDIA_TONE_INITIALIZED;
    }
    if (tg->pos < on) {
        const pj_uint64_t left = on - tg->pos;
        const unsigned cnt = left < room ? (unsigned)left : room;
        generate(tg, out, cnt, channels);
        if (t->flags & PJMEDIA_TONE_ENABLE_FADE)
            fade_chunk(tg, out, cnt, channels, tg->pos == 0, tg->pos + cnt == on);
        tg->pos += cnt;
        done = cnt;
    }
    if (tg->pos >= on && tg->pos < end && done < room) {
        const pj_uint64_t left = end - tg->pos;
        const unsigned cnt = left < room - done ? (unsigned)left : room - done;
        pj_bzero(out + (pj_size_t)done * channels,
                 (pj_size_t)cnt * channels * sizeof(pj_int16_t));
        tg->pos += cnt;
        done += cnt;
    }
    return done;
}

/* Under the lock. */
pj_status_t fill_frame(tonegen_port *tg, pjmedia_frame *frame)
{
    const unsigned rate = PJMEDIA_PIA_SRATE(&tg->base.info);
    const unsigned channels = PJMEDIA_PIA_CCNT(&tg->base.info);
    const pj_size_t bytes = (pj_size_t)tg->samples_per_frame * sizeof(pj_int16_t);

    if (tg->count == 0) {
        frame_none(frame);
        return PJ_SUCCESS;
    }
    if (!frame->buf || (frame->capacity && frame->capacity < bytes)) {
        frame_none(frame);
        return frame->buf ? PJ_ETOOSMALL : PJ_EINVAL;
    }
    const bool repeat = repeats(tg);
    if (tg->cur >= tg->count) {
        tg->cur = 0;
        tg->pos = 0;
        if (!repeat) {
            empty_queue(tg);
            frame_none(frame);
            return PJ_SUCCESS;
        }
    }
    if (tg->pos >= tone_end(&tg->tones[tg->cur], rate) && !next_tone(tg, repeat)) {
        empty_queue(tg);
        frame_none(frame);
        return PJ_SUCCESS;
    }

    pj_int16_t *out = (pj_int16_t *)frame->buf;
    const unsigned n = tg->samples_per_frame / channels;
    unsigned done = 0;
    /* Tones in a row that gave no sample: a repeating queue of tones that
     * all last 0 samples would spin here for ever. */
    unsigned idle = 0;
    bool more = true;
    while (done < n && more) {
        if (tone_end(&tg->tones[tg->cur], rate) == 0) {
            if (++idle >= tg->count)
                break;
        } else {
            idle = 0;
            done += play_tone(tg, out + (pj_size_t)done * channels, n - done, channels);
            if (tg->pos < tone_end(&tg->tones[tg->cur], rate))
                continue;   /* the frame is full */
        }
        more = next_tone(tg, repeat);
    }
    if (done < n)
        pj_bzero(out + (pj_size_t)done * channels,
                 (pj_size_t)(n - done) * channels * sizeof(pj_int16_t));

    frame->type = PJMEDIA_FRAME_TYPE_AUDIO;
    frame->size = bytes;
    if (tg->cur >= tg->count) {
        tg->cur = 0;
        if (repeat)
            tg->pos = 0;
        else
            empty_queue(tg);
    }
    return PJ_SUCCESS;
}

pj_status_t tonegen_get_frame(pjmedia_port *port, pjmedia_frame *frame)
{
    tonegen_port *tg = tonegen_of(port);
    if (!tg || !frame)
        return PJ_EINVAL;
    pj_lock_acquire(tg->lock);
    pj_status_t status = fill_frame(tg, frame);
    pj_lock_release(tg->lock);
    return status;
}

pj_status_t tonegen_on_destroy(pjmedia_port *port)
{
    tonegen_port *tg = tonegen_of(port);
    if (!tg)
        return PJ_EINVAL;
    if (!tg->lock)
        return PJ_SUCCESS;
    /* Waits for a get_frame still inside. */
    pj_lock_acquire(tg->lock);
    pj_lock_release(tg->lock);
    pj_status_t status = pj_lock_destroy(tg->lock);
    tg->lock = nullptr;
    return status;
}

} // namespace

PJ_DEF(pj_status_t) pjmedia_tonegen_create2(pj_pool_t *pool,
                                            const pj_str_t *name,
                                            unsigned clock_rate,
                                            unsigned channel_count,
                                            unsigned samples_per_frame,
                                            unsigned bits_per_sample,
                                            unsigned options,
                                            pjmedia_port **p_port)
{
    if (!pool || !p_port || !clock_rate || !samples_per_frame ||
        bits_per_sample != kBitsPerSample || (channel_count != 1 && channel_count != 2) ||
        samples_per_frame % channel_count != 0)
        return PJ_EINVAL;

    tonegen_port *tg = PJ_POOL_ZALLOC_T(pool, tonegen_port);
    if (!tg)
        return PJ_ENOMEM;
    pj_str_t port_name;
    if (name && name->ptr && name->slen > 0) {
        char *copy = (char *)pj_pool_alloc(pool, (pj_size_t)name->slen);
        if (!copy)
            return PJ_ENOMEM;
        pj_memcpy(copy, name->ptr, (pj_size_t)name->slen);
        pj_strset(&port_name, copy, (pj_size_t)name->slen);
    } else {
        pj_cstr(&port_name, "tonegen");
    }

    pj_status_t status = pjmedia_port_info_init(&tg->base.info, &port_name,
                                                PJMEDIA_SIG_PORT_TONEGEN, clock_rate,
                                                channel_count, bits_per_sample,
                                                samples_per_frame);
    if (status != PJ_SUCCESS)
        return status;
    tg->samples_per_frame = samples_per_frame;
    tg->base.get_frame = &tonegen_get_frame;
    tg->base.on_destroy = &tonegen_on_destroy;
    tg->options = options;
    tg->fade_in_len = clock_rate * kFadeInMsec / 1000;
    tg->fade_out_len = clock_rate * kFadeOutMsec / 1000;

    if (options & PJMEDIA_TONEGEN_NO_LOCK)
        status = pj_lock_create_null_mutex(pool, "tonegen", &tg->lock);
    else
        status = pj_lock_create_simple_mutex(pool, "tonegen", &tg->lock);
    if (status != PJ_SUCCESS) {
        PJ_LOG(2, (THIS_FILE, "pjmedia_tonegen_create2: lock error %d", status));
        return status;
    }
    *p_port = &tg->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_tonegen_play(pjmedia_port *port,
                                         unsigned count,
                                         const pjmedia_tonegen_tone tones[],
                                         unsigned options)
{
    tonegen_port *tg = tonegen_of(port);
    if (!tg || !count || !tones)
        return PJ_EINVAL;

    pj_lock_acquire(tg->lock);
    if (count > PJMEDIA_TONEGEN_MAX_TONES - tg->count) {
        pj_lock_release(tg->lock);
        return PJ_ETOOMANY;
    }
    tg->playback_options = options;
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_tonegen_tone *t = &tg->tones[tg->count + i];
        *t = tones[i];
        if (t->volume == 0)
            t->volume = PJMEDIA_TONEGEN_DEFAULT_VOLUME;
        else if (t->volume < 0)
            t->volume = saturate16(-(pj_int32_t)t->volume);
        t->flags = t->off_msec ? PJMEDIA_TONE_ENABLE_FADE : 0;
    }
    tg->count += count;
    pj_lock_release(tg->lock);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_tonegen_stop(pjmedia_port *port)
{
    tonegen_port *tg = tonegen_of(port);
    if (!tg)
        return PJ_EINVAL;
    pj_lock_acquire(tg->lock);
    empty_queue(tg);
    pj_lock_release(tg->lock);
    return PJ_SUCCESS;
}
