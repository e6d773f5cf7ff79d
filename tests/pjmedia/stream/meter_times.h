/* Timestamps for the meter tests: milliseconds from a fixed origin, in the
 * ticks of the runtime's counter, and a clock the tests set by hand. */
#ifndef METER_TIMES_H
#define METER_TIMES_H

#include <pjmedia/stream/meter_clock.h>

#include <pj/os.h>

#include <cstdint>

namespace meter_times {

inline std::uint64_t freq()
{
    pj_timestamp f;
    pj_get_timestamp_freq(&f);
    return f.u64;
}

/* Far from 0 (an idle meter) so that tests can step back in time. */
inline pj_timestamp at(std::int64_t ms)
{
    pj_timestamp t;
    const std::int64_t origin_ms = 1000000;
    t.u64 = (std::uint64_t)(origin_ms + ms) * freq() / 1000;
    return t;
}

/* The time meter_clock_now() reads while a ManualClock lives. */
inline pj_timestamp &manual_now()
{
    static pj_timestamp now;
    return now;
}

class ManualClock
{
public:
    ManualClock() { meter_clock_set(&read); }
    ~ManualClock() { meter_clock_set(nullptr); }
    void set_ms(std::int64_t ms) { manual_now() = at(ms); }

private:
    static void read(pj_timestamp *now) { *now = manual_now(); }
};

} // namespace meter_times

#endif
