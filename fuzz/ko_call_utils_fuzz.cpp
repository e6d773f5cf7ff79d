/* Relay addresses as they arrive in signaling.
 *
 * Input: a sequence of records, each a length byte n and n bytes of
 * address (a relay endpoint's content), then relay id, token id, protocol
 * and a flag byte when they are there. Every address goes through
 * relay_addr_to_sockaddr from a buffer of exactly n bytes, and every
 * record through add_relay_to_list; the list must never hold more than
 * eight relays, and an accepted address must be the one stored. */
#include <pjmedia/call/ko_call_utils.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* Lines are still formatted, but not written: the refusals are the
 * common case here and would drown the run's report. */
void drop_line(int, const char *, int) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_log_set_log_func(&drop_line);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ko_call_relay_list_t list{};
    size_t pos = 0;
    while (pos < size) {
        size_t n = data[pos++];
        if (n > size - pos)
            n = size - pos;
        std::vector<pj_uint8_t> bytes(data + pos, data + pos + n);
        pos += n;

        pj_sockaddr addr;
        int ok = relay_addr_to_sockaddr(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                        &addr);
        check(ok == (n == 6 || n == 18));
        if (!ok)
            check(addr.addr.sa_family == 0);
        is_private_address(&addr);
        is_link_local_address(&addr);

        if (size - pos < 4)
            break;
        pj_uint8_t relay_id = data[pos], token_id = data[pos + 1];
        int protocol = (int)(data[pos + 2] % 4) - 1;     /* -1 to 2 */
        pj_uint8_t flags = data[pos + 3];
        pos += 4;

        ko_call_relay_addr_t ra{};
        if (n == 6) {
            std::memcpy(ra.ipv4, bytes.data(), 4);
            std::memcpy(&ra.ipv4_port, bytes.data() + 4, 2);
        } else if (n == 18) {
            std::memcpy(ra.ipv6, bytes.data(), 16);
            std::memcpy(&ra.ipv6_port, bytes.data() + 16, 2);
        }
        pj_bool_t v4 = flags & 1, v6 = (flags >> 1) & 1;
        unsigned before = list.count;
        pj_status_t s = add_relay_to_list(relay_id, token_id, protocol, v4, v6, &ra, &list);
        check(list.count <= KO_CALL_MAX_RELAYS);
        check(list.count == before || (s == PJ_SUCCESS && list.count == before + 1));
        if (s == PJ_SUCCESS) {
            const ko_call_relay_entry_t *e = nullptr;
            for (unsigned i = 0; i < list.count; ++i)
                if (list.relays[i].relay_id == relay_id)
                    e = &list.relays[i];
            check(e && e->token_id == token_id);
            if (v4)
                check(std::memcmp(e->addr[protocol].ipv4, ra.ipv4, 4) == 0 &&
                      e->addr[protocol].ipv4_port == ra.ipv4_port);
            if (v6)
                check(std::memcmp(e->addr[protocol].ipv6, ra.ipv6, 16) == 0);
        } else {
            check(s == PJ_EINVAL || s == PJ_EIGNORED);
        }
    }
    return 0;
}
