/* The relays' round-trip statistics: the running mean, the rounded average
 * and the 32-bit sum of squared deviations, which must hold at its limits
 * when a reply comes long after the last ping (or with none out) instead
 * of overflowing. */
#include "ko_transport_p2p_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct RttCase
{
    const char *name;
    std::vector<pj_int32_t> samples;
    pj_int32_t min, max, avg, sum_sq;
};

TEST(TransportRelayRtt, SamplesGiveExtremesAverageAndSumOfSquares)
{
    const RttCase cases[] = {
        /* Terms 0, (20-15)(20-10) = 50, (30-20)(30-15) = 150. */
        {"steady", {10, 20, 30}, 10, 30, 20, 200},
        /* Mean 3.5 rounds up; the term (2-3.5)(2-5) = 4.5 is truncated. */
        {"rounding", {5, 2}, 2, 5, 4, 4},
        /* (2e9-1e9)(2e9-0) is far past 32 bits. */
        {"term past the range", {0, 2000000000}, 0, 2000000000, 1000000000, INT32_MAX},
        /* 1.8e9 + 0.6e9: each term fits, the sum does not. */
        {"sum past the range", {0, 60000, 0}, 0, 60000, 20000, INT32_MAX},
        /* The float mean of the largest sample reads 2^31. */
        {"largest sample", {INT32_MAX}, INT32_MAX, INT32_MAX, INT32_MAX, 0},
    };
    for (const RttCase &c : cases) {
        SCOPED_TRACE(c.name);
        rtt_stat_t st{};
        for (size_t i = 0; i < c.samples.size(); ++i)
            rtt_stat_add(&st, c.samples[i], 1000 + i);
        EXPECT_EQ(st.count, c.samples.size());
        EXPECT_EQ(st.min, c.min);
        EXPECT_EQ(st.max, c.max);
        EXPECT_EQ(st.last, c.samples.back());
        EXPECT_EQ(st.avg, c.avg);
        EXPECT_EQ(st.sum_sq, c.sum_sq);
    }
}

} // namespace
