/* The encoder complexity that follows the measured encode time.
 *
 * Every 500 ms of audio the encode time of that window is compared with
 * the configured CPU share: well over it halves the complexity, well under
 * it for 2 s raises it one step, up to the highest complexity a reduction
 * happened at (the cap). A level that keeps being reduced from is given up
 * for good after ten strikes. */
#include "ko_opus_int.h"

#include <ko_os.h>
#include <pj/log.h>

#define THIS_FILE KO_OPUS_THIS_FILE

/* The engine error recorded for a counter that ran backwards. */
#define KO_OPUS_ERR_CLOCK 300

pj_uint32_t ko_opus_load(pj_uint64_t ticks, pj_uint64_t audio_ms, pj_uint64_t freq)
{
    if (audio_ms == 0 || freq == 0)
        return 0;
    /* ticks x 1000 / (ms x freq / 1000), kept in range for long calls. */
    const long double v = (long double)ticks * 1000.0L * 1000.0L / ((long double)audio_ms * freq);
    return v > 4294967295.0L ? 0xffffffffu : (pj_uint32_t)v;
}

static int get_complexity(ko_opus_codec *c)
{
    opus_int32 v = 0;
    if (c->lib->encoder_ctl(c->enc, OPUS_GET_COMPLEXITY_REQUEST, &v) != OPUS_OK)
        return c->complexity;
    return (int)v;
}

static void set_complexity(ko_opus_codec *c, int v)
{
    if (c->lib->encoder_ctl(c->enc, OPUS_SET_COMPLEXITY_REQUEST, (opus_int32)v) == OPUS_OK)
        c->complexity = v;
}

void ko_opus_complexity_update(ko_opus_codec *c, pj_uint64_t start, pj_uint64_t end)
{
    pj_uint64_t ticks = 0;
    if (end < start) {
        PJ_LOG(1, (THIS_FILE, "update_encode_time, end %llu is before start %llu.",
                   (unsigned long long)end, (unsigned long long)start));
        ko_os_set_last_error(KO_OPUS_ERR_CLOCK);
    } else {
        ticks = end - start;
    }
    c->enc_ms += c->frame_ms;
    c->enc_ticks += ticks;
    c->win_ms += c->frame_ms;
    c->win_ticks += ticks;
    if (c->win_ms < KO_OPUS_CX_WINDOW_MS)
        return;

    const pj_uint64_t t = ko_opus_load(c->win_ticks, c->win_ms, c->counter_freq);
    const pj_uint64_t budget = c->max_cpu;
    if (t < 8 * budget) {
        c->low_load_ms += c->win_ms;
        if (c->low_load_ms >= KO_OPUS_CX_RAISE_MS) {
            c->low_load_ms = 0;
            const int cx = get_complexity(c);
            if (cx < c->cx_cap) {
                PJ_LOG(3, (THIS_FILE, "Increasing encoder complexity: %d->%d, avg encode time: "
                           "%d ms/s", cx, cx + 1, (int)t));
                set_complexity(c, cx + 1);
            }
            if (cx == c->cx_level && c->cx_strikes > 0)
                --c->cx_strikes;
        }
    } else if (t > 10 * budget) {
        c->low_load_ms = 0;
        const int cx = get_complexity(c);
        if (cx > c->cx_cap)
            c->cx_cap = cx;
        if (cx >= 2) {
            PJ_LOG(3, (THIS_FILE, "Reducing encoder complexity: %d->%d, avg encode time: %d ms/s",
                       cx, cx / 2, (int)t));
            if (cx > c->cx_level) {
                c->cx_level = cx;
                c->cx_strikes = 1;
            } else if (++c->cx_strikes >= KO_OPUS_CX_STRIKES) {
                if (c->cx_level <= c->cx_cap) {
                    c->cx_cap = c->cx_level - 1;
                    PJ_LOG(3, (THIS_FILE, "Permanently capping encoder complexity at %d",
                               c->cx_cap));
                }
                c->cx_level = 0;
                c->cx_strikes = 0;
            }
            set_complexity(c, cx / 2);
        }
    } else {
        c->low_load_ms = 0;
    }
    c->win_ms = 0;
    c->win_ticks = 0;
}
