/* Walks received bytes as a stream of TLS-looking records, the way a TCP
 * connection reads them: record after record until one is incomplete or
 * refused. The input sits in a buffer of exactly its size, so any read
 * past a record shows. Every record handed out must lie inside the bytes,
 * and a handshake record must carry a matching inner length. */
#include <pjmedia/transport/ko_tls_record.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <vector>

#include "ko_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    std::vector<pj_uint8_t> mem(data, data + size);
    const pj_uint8_t *p = mem.data();
    size_t left = mem.size();
    while (left > 0) {
        ko_tls_record_view v;
        pj_status_t s = ko_tls_record_read(p, left, &v);
        if (s != PJ_SUCCESS) {
            check(s == PJ_ETOOSMALL || s == PJ_EINVAL || s == PJ_ETOOBIG);
            check(s != PJ_ETOOSMALL || left < 5 || left - 5 < ((size_t)p[3] << 8 | p[4]));
            break;
        }
        check(v.record_len == v.body_len + 5 && v.record_len <= left);
        check(v.body == p + 5 && v.body_len > 0 && v.body_len <= KO_TLS_RECORD_MAX_BODY_LEN);
        check(v.type == p[0]);
        if (v.type == KO_TLS_TYPE_HANDSHAKE)
            check(((size_t)v.body[1] << 16 | (size_t)v.body[2] << 8 | v.body[3]) + 5 ==
                  v.body_len);
        p += v.record_len;
        left -= v.record_len;
    }
    return 0;
}
