/* What the jitter-buffer tests share: the buffer's scripted clock and a
 * buffer made from a table row of settings. */
#ifndef JBUF_FIXTURE_H
#define JBUF_FIXTURE_H

#include <pjmedia/stream/jbuf.h>

#include <gtest/gtest.h>

namespace jbuf_test {

/* The buffers' clock: milliseconds set by the test. */
struct Clock
{
    pj_uint64_t ms = 1000;
    static void read(void *user, pj_timestamp *now)
    {
        now->u64 = static_cast<Clock *>(user)->ms;
    }
};

/* Creation and set-up settings; the defaults are a 20-ms audio buffer of
 * 50 frames with no prefetch, no disorder wait and no discarding. */
struct Config
{
    unsigned frame_size = 100, ptime = 20, rate = 16000, capacity = 50;
    float percentile = 100;
    int disorder_max = 0;
    unsigned disorder_interval_s = 30;
    float disorder_percentile = 100;
    int min_elastic = 5;
    float elastic_ratio = 1.5f;
    int max_playout = 0;
    pj_bool_t video = PJ_FALSE, celt = PJ_FALSE, fec = PJ_FALSE;
    int prefetch = 0;   /* set_adaptive(prefetch, 0, 4 capacity / 5) */
    int discard = PJMEDIA_JB_DISCARD_NONE;
};

/* A buffer on the test's clock, reset after its settings; NULL (with a
 * failed expectation) when creation fails. */
inline pjmedia_jbuf *make_jbuf(pj_pool_t *pool, const Config &c, Clock *clock)
{
    pjmedia_jbuf *jb = nullptr;
    EXPECT_EQ(pjmedia_jbuf_create(pool, "jb", c.frame_size, c.ptime, c.rate, c.capacity,
                                  c.percentile, c.disorder_max, c.disorder_interval_s,
                                  c.disorder_percentile, c.min_elastic, c.elastic_ratio,
                                  c.max_playout, c.video, c.celt, c.fec, &jb),
              PJ_SUCCESS);
    if (!jb)
        return nullptr;
    EXPECT_EQ(pjmedia_jbuf_set_clock(jb, &Clock::read, clock, 1000), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_jbuf_set_adaptive(jb, (unsigned)c.prefetch, 0, 4 * c.capacity / 5),
              PJ_SUCCESS);
    EXPECT_EQ(pjmedia_jbuf_set_discard(jb, c.discard), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_jbuf_reset(jb), PJ_SUCCESS);
    return jb;
}

} // namespace jbuf_test

#endif /* JBUF_FIXTURE_H */
