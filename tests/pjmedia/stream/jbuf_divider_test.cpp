/* The jitter buffer's fixed-divisor division gives the quotients of '/'. */
#include "jbuf_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

/* Powers of two take the shift alone; 7 and 1,000,000 need the 65-bit
 * magic, 3 and 1,000 the plain one; the rest sit at the ends of the
 * range, where a magic one short or one long shows first. */
const pj_uint64_t kDivisors[] = {
    1, 2, 3, 5, 7, 10, 20, 30, 40, 60, 641, 1000, 1999, 48000, 1000000, 1000000000,
    (1ull << 32) - 1, 1ull << 32, (1ull << 32) + 1, (1ull << 63) - 1, 1ull << 63,
    (1ull << 63) + 1, UINT64_MAX - 1, UINT64_MAX,
};

std::vector<pj_uint64_t> dividends(pj_uint64_t d, std::mt19937_64 &rng)
{
    std::vector<pj_uint64_t> n = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, UINT64_MAX,
                                  UINT64_MAX - 1, UINT64_MAX / d * d, UINT64_MAX / d * d - 1};
    for (int i = 0; i < 2000; ++i) {
        pj_uint64_t v = rng() >> (rng() % 64);
        pj_uint64_t q = v / d;
        n.push_back(v);
        n.push_back(q * d);
        if (q)
            n.push_back(q * d - 1);
    }
    return n;
}

class JbufDivider : public ::testing::TestWithParam<pj_uint64_t>
{
};

TEST_P(JbufDivider, GivesTheQuotientOfEveryDividend)
{
    const pj_uint64_t d = GetParam();
    jb_divider dv;
    jb_divider_init(&dv, d);
    std::mt19937_64 rng(d);
    for (pj_uint64_t n : dividends(d, rng)) {
        ASSERT_EQ(jb_div(&dv, n), n / d) << n << " / " << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Divisors, JbufDivider, ::testing::ValuesIn(kDivisors));

} // namespace
