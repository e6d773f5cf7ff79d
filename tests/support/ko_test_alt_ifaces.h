/* Interfaces declared to the transport's alternate network discovery:
 * loopback addresses the host can bind stand in for other networks. */
#ifndef KO_TEST_ALT_IFACES_H
#define KO_TEST_ALT_IFACES_H

#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <atomic>
#include <string>
#include <vector>

namespace ko_alt_test {

/* The declared world: host addresses in order, the default host address
 * and the default-route address ("" makes that lookup fail). */
struct Ifaces
{
    std::vector<std::string> hosts;
    std::string host_ip;
    std::string default_route;
};

inline std::atomic<const Ifaces *> &current()
{
    static std::atomic<const Ifaces *> c{nullptr};
    return c;
}

inline pj_status_t addr_of(const std::string &ip, pj_sockaddr *out)
{
    if (ip.empty())
        return PJ_ENOTFOUND;
    pj_str_t s = pj_str(const_cast<char *>(ip.c_str()));
    return pj_sockaddr_init(pj_AF_INET(), out, &s, 0);
}

inline pj_status_t enum_ifaces(int af, unsigned *count, pj_sockaddr *out)
{
    const Ifaces *w = current().load();
    unsigned n = 0;
    if (af == pj_AF_INET())
        for (const std::string &ip : w->hosts)
            if (n < *count && addr_of(ip, &out[n]) == PJ_SUCCESS)
                ++n;
    *count = n;
    return PJ_SUCCESS;
}

inline pj_status_t host_ip(int af, pj_sockaddr *out)
{
    return af == pj_AF_INET() ? addr_of(current().load()->host_ip, out) : PJ_ENOTFOUND;
}

inline pj_status_t default_iface(int af, pj_sockaddr *out)
{
    return af == pj_AF_INET() ? addr_of(current().load()->default_route, out) : PJ_ENOTFOUND;
}

/* Declares w while it lives. */
class Scope
{
public:
    explicit Scope(const Ifaces &w) : w_(w)
    {
        current().store(&w_);
        static const ko_transport_alt_os_t os = {&enum_ifaces, &host_ip, &default_iface};
        ko_transport_alt_set_os(&os);
    }
    ~Scope()
    {
        ko_transport_alt_set_os(nullptr);
        current().store(nullptr);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    Ifaces w_;
};

/* The active socket on 127.0.0.1 (the default route) and a second network
 * on 127.0.0.2. */
inline Ifaces two_networks()
{
    return Ifaces{{"127.0.0.1", "127.0.0.2"}, "127.0.0.1", "127.0.0.1"};
}

} // namespace ko_alt_test

#endif
