/* A media endpoint of a test's own, on a caching pool of its own, for the
 * tests that make transports. Header-only: the support library does not
 * link the media framework, the tests that include this do. */
#ifndef KO_TEST_ENDPT_H
#define KO_TEST_ENDPT_H

#include <pjmedia/endpoint.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/pool.h>

namespace ko_test {

class TestEndpt
{
public:
    explicit TestEndpt(unsigned workers = 0)
    {
        pj_caching_pool_init(&cp_, nullptr, 0);
        if (pjmedia_endpt_create(&cp_.factory, nullptr, workers, &endpt_) != PJ_SUCCESS)
            endpt_ = nullptr;
    }
    ~TestEndpt()
    {
        if (endpt_)
            (void)pjmedia_endpt_destroy(endpt_);
        pj_caching_pool_destroy(&cp_);
    }
    TestEndpt(const TestEndpt &) = delete;
    TestEndpt &operator=(const TestEndpt &) = delete;

    pjmedia_endpt *get() const { return endpt_; }

    /* A relay/peer-to-peer transport with no callbacks on this endpoint. */
    pj_status_t make_p2p(pjmedia_transport **out, void *call_ctx = nullptr) const
    {
        return ko_transport_p2p_create(endpt_, nullptr, nullptr, call_ctx, 0, 0, nullptr,
                                       PJ_FALSE, 0, nullptr, out);
    }

private:
    pj_caching_pool cp_;
    pjmedia_endpt *endpt_ = nullptr;
};

/* One endpoint for the whole test program, made on first use and kept to
 * the end (never torn down: nothing may run after the runtime is gone). */
inline pjmedia_endpt *shared_endpt()
{
    static TestEndpt *e = new TestEndpt(0);
    return e->get();
}

inline pj_status_t make_p2p_transport(pjmedia_transport **out, void *call_ctx = nullptr)
{
    return ko_transport_p2p_create(shared_endpt(), nullptr, nullptr, call_ctx, 0, 0, nullptr,
                                   PJ_FALSE, 0, nullptr, out);
}

} // namespace ko_test

#endif
