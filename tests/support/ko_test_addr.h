/* Socket addresses from text for the tests. Header-only. */
#ifndef KO_TEST_ADDR_H
#define KO_TEST_ADDR_H

#include <gtest/gtest.h>

#include <pj/sock.h>
#include <pj/string.h>

namespace ko_test {

// Builds the address for both wrappers below. Text that does not parse for the family is recorded
// as a non-fatal failure, so the test goes on and still receives an address value.
inline pj_sockaddr sockaddr_of(int af, const char *text, pj_uint16_t port)
{
    pj_sockaddr a;
    pj_str_t s = pj_str(const_cast<char *>(text));
    EXPECT_EQ(pj_sockaddr_init(af, &a, &s, port), PJ_SUCCESS);
    return a;
}

inline pj_sockaddr v4(const char *text, pj_uint16_t port)
{
    return sockaddr_of(pj_AF_INET(), text, port);
}

inline pj_sockaddr v6(const char *text, pj_uint16_t port)
{
    return sockaddr_of(pj_AF_INET6(), text, port);
}

} // namespace ko_test

#endif
