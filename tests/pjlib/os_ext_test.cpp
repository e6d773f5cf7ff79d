/* Millisecond arithmetic on timestamps and the OS-error range. */
#include "ko_test.h"

#include <pj/errno.h>
#include <pj/os.h>
#include <pj/os_ext.h>

#include <string>

namespace {

// At 10 MHz one millisecond is 10,000 ticks, so the expected values can be checked by hand.
pj_status_t freq_10mhz(pj_timestamp *f)
{
    f->u64 = 10000000;
    return PJ_SUCCESS;
}
// A tick lasts a little over 333 ms here: 333 ms gives 333 * 3 / 1000 = 0 ticks and 334 ms gives
// 1002 / 1000 = 1.
pj_status_t freq_3hz(pj_timestamp *f)
{
    f->u64 = 3;
    return PJ_SUCCESS;
}
// Stores a usable frequency but reports failure, so the unchanged stamp in its case proves that
// the status is honoured, not the stored value.
pj_status_t freq_unreadable(pj_timestamp *f)
{
    f->u64 = 10000000;
    return PJ_ENOTSUP;
}

struct StampCase
{
    const char *name;
    pj_timestamp_freq_func *freq;
    pj_uint64_t start;
    unsigned msec;
    pj_uint64_t after_add;
    pj_uint64_t after_sub;
};

// Ticks wrap modulo 2^64 in both directions: 0 - 10,000 is 0xffffffffffffd8f0, and the highest
// value plus 10,000 is 9,999.
const StampCase kStampCases[] = {
    {"zero_ms_is_nothing", &freq_10mhz, 5, 0, 5, 5},
    {"one_and_a_half_s_at_10mhz", &freq_10mhz, 20000000, 1500, 35000000, 5000000},
    {"one_ms_at_10mhz", &freq_10mhz, 0, 1, 10000, 0xffffffffffffd8f0ull},
    {"fraction_of_a_tick_truncates", &freq_3hz, 7, 333, 7, 7},
    {"just_one_tick", &freq_3hz, 7, 334, 8, 6},
    {"frequency_unreadable_is_nothing", &freq_unreadable, 42, 1500, 42, 42},
    {"wraps_like_the_counter", &freq_10mhz, 0xffffffffffffffffull, 1, 9999, 0xffffffffffffd8efull},
};

class TimestampMsec : public ko_test::EngineTest, public ::testing::WithParamInterface<StampCase>
{
protected:
    void TearDown() override
    {
        // The setter takes no object, so a replaced frequency would outlast the fixture and reach
        // later tests, such as the one below that uses the real clock.
        pj_os_ext_set_timestamp_freq_func(nullptr);
        EngineTest::TearDown();
    }
};

TEST_P(TimestampMsec, AddsAndSubtractsTheTicksOfTheMilliseconds)
{
    const StampCase &c = GetParam();
    pj_os_ext_set_timestamp_freq_func(c.freq);
    pj_timestamp ts;
    ts.u64 = c.start;
    pj_add_timestamp_msec(&ts, c.msec);
    EXPECT_EQ(ts.u64, c.after_add);
    // Start again from the same stamp, so that after_sub does not depend on the addition.
    ts.u64 = c.start;
    pj_sub_timestamp_msec(&ts, c.msec);
    EXPECT_EQ(ts.u64, c.after_sub);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimestampMsec, ::testing::ValuesIn(kStampCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(TimestampMsecReal, MatchesTheRuntimesElapsedTime)
{
    pj_timestamp start, ts;
    ASSERT_EQ(pj_get_timestamp(&start), PJ_SUCCESS);
    ts = start;
    pj_add_timestamp_msec(&ts, 1234);
    EXPECT_EQ(pj_elapsed_msec(&start, &ts), 1234u);
    pj_sub_timestamp_msec(&ts, 1234);
    EXPECT_EQ(ts.u64, start.u64);
    pj_add_timestamp_msec(nullptr, 1);   /* nothing to do, no crash */
}

struct OsErrorCase
{
    pj_status_t status;
    bool os_error;
};

// The range is open at both ends: 120001 to 169999 count, 120000 and 170000 do not.
const OsErrorCase kOsErrorCases[] = {
    {PJ_SUCCESS, false},
    {PJ_EINVAL, false},           /* 70,004: the runtime's own range */
    {119999, false},
    {120000, false},              /* OS code 0 */
    {120001, true},
    {130035, true},
    {PJ_STATUS_FROM_OS(111), true},
    {169999, true},
    {170000, false},              /* the application range begins */
    {220000, false},
    {-120011, false},
};

class OsError : public ::testing::TestWithParam<OsErrorCase>
{
};

TEST_P(OsError, OnlyTheOsRangeCounts)
{
    EXPECT_EQ(pj_is_os_error(GetParam().status) != 0, GetParam().os_error);
}

INSTANTIATE_TEST_SUITE_P(Edges, OsError, ::testing::ValuesIn(kOsErrorCases),
                         [](const auto &i) {
                             // Test names may not hold a minus sign, so it is spelled out. Names
                             // come from the status alone, so a status may appear once in the
                             // table.
                             return (i.param.status < 0 ? std::string("minus_") : std::string()) +
                                    std::to_string(i.param.status < 0 ? -i.param.status
                                                                      : i.param.status);
                         });

} // namespace
