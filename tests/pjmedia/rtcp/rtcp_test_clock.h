/* One hand-set clock for the RTCP tests: the counter (meter_clock_now) and
 * the wall clock (pjmedia_rtcp_wall_now) both read it, so NTP times follow
 * the counter exactly unless a test moves one of them alone. SessionTest
 * is one session with its own send state on that clock. */
#ifndef RTCP_TEST_CLOCK_H
#define RTCP_TEST_CLOCK_H

#include <pjmedia/rtcp/rtcp.h>
#include <pjmedia/stream/meter_clock.h>

#include <pj/os.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace rtcp_test {

struct ClockState {
    std::int64_t usec = 1700000000LL * 1000000;  /* wall clock, us since 1970 */
    std::int64_t wall_skew_us = 0;              /* wall clock minus counter time */
};

inline ClockState &clock_state()
{
    static ClockState s;
    return s;
}

inline std::uint64_t freq()
{
    pj_timestamp f;
    pj_get_timestamp_freq(&f);
    return f.u64;
}

/* Counter ticks of a wall-clock time: origin 0 at 1,600,000,000 s. */
inline std::uint64_t ticks_of(std::int64_t usec)
{
    const std::int64_t rel = usec - 1600000000LL * 1000000;
    return (std::uint64_t)((unsigned __int128)rel * freq() / 1000000);
}

class ManualClock
{
public:
    ManualClock()
    {
        clock_state() = ClockState();
        meter_clock_set(&read_ts);
        pjmedia_rtcp_set_wall_clock(&read_wall);
    }
    ~ManualClock()
    {
        meter_clock_set(nullptr);
        pjmedia_rtcp_set_wall_clock(nullptr);
    }
    void advance_ms(std::int64_t ms) { clock_state().usec += ms * 1000; }
    void advance_us(std::int64_t us) { clock_state().usec += us; }
    /* Moves the wall clock alone. */
    void skew_wall_ms(std::int64_t ms) { clock_state().wall_skew_us += ms * 1000; }
    std::int64_t now_us() const { return clock_state().usec; }
    pj_timestamp now_ts() const
    {
        pj_timestamp t;
        read_ts(&t);
        return t;
    }

private:
    static void read_ts(pj_timestamp *now) { now->u64 = ticks_of(clock_state().usec); }
    static void read_wall(pj_time_val *now)
    {
        std::int64_t us = clock_state().usec + clock_state().wall_skew_us;
        now->sec = (long)(us / 1000000);
        now->msec = (long)(us % 1000000 / 1000);
    }
};

/* A session whose group is its own; tests adjust setting, then start(). */
class SessionTest : public ::testing::Test
{
protected:
    ManualClock clock;
    pjmedia_rtcp_tx_state tx = {};
    std::unique_ptr<pjmedia_rtcp_session> sess{new pjmedia_rtcp_session()};
    pjmedia_rtcp_session_setting setting;

    void SetUp() override
    {
        pjmedia_rtcp_session_setting_default(&setting);
        setting.clock_rate = 8000;
        setting.samples_per_frame = 160;
        setting.ssrc = 0x1111;
        setting.opt.cur_rx_bitrate_calc_win_sz = 1000;
        sess->tx = &tx;
    }

    void start()
    {
        ASSERT_EQ(PJ_SUCCESS, pjmedia_rtcp_init2(sess.get(), &setting));
        ASSERT_EQ(PJ_SUCCESS,
                  pjmedia_rtcp_reset_session_stat(sess.get(), PJMEDIA_RTCP_RESET_RX_BLOCK));
    }
};

} // namespace rtcp_test

#endif
