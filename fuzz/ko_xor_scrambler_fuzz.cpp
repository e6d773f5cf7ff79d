/* Descrambles hostile bytes, and checks that what we scramble comes back.
 *
 * Input: bytes 0-3 the start value, byte 4 picks n for the descramble
 * (0: everything after the prefix), the rest is the data. The data is
 * descrambled as received, in a buffer of exactly its size; then scrambled
 * from the start value and descrambled again, which must give back the
 * data and the prefix length. */
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

const voip_xor_cipher_params_t kPrm = {VOIP_XOR_CIPHER_DEFAULT_P1, VOIP_XOR_CIPHER_DEFAULT_P2, 1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    if (size < 5)
        return 0;
    pj_uint32_t x = (pj_uint32_t)data[0] << 24 | (pj_uint32_t)data[1] << 16 |
                    (pj_uint32_t)data[2] << 8 | data[3];
    const size_t n = data[4];
    const std::vector<pj_uint8_t> payload(data + 5, data + size);

    std::vector<pj_uint8_t> rx(payload);
    pj_size_t skip = 7;
    pj_status_t s = ko_xor_descramble(rx.data(), rx.size(), n, &kPrm, &skip);
    if (s == PJ_SUCCESS) {
        check(skip >= KO_XOR_PREFIX_MIN_LEN && skip <= KO_XOR_PREFIX_MAX_LEN && skip % 4 == 0);
        check(skip + n <= rx.size());
        check(std::memcmp(rx.data(), payload.data(), skip) == 0);
        const size_t done = n ? skip + n : rx.size();
        check(std::memcmp(rx.data() + done, payload.data() + done, rx.size() - done) == 0);
    } else {
        check(skip == 0 && rx == payload);
    }

    std::vector<pj_uint8_t> tx(payload.size() + KO_XOR_PREFIX_MAX_LEN);
    if (!payload.empty())
        std::memcpy(tx.data(), payload.data(), payload.size());
    const pj_uint32_t start = x;
    pj_size_t out = 0;
    s = ko_xor_scramble(&x, tx.data(), tx.size(), payload.size(), &kPrm, &out);
    if (s != PJ_SUCCESS) {
        check(s == PJ_ETOOBIG && x == start && out == 0);
        return 0;
    }
    check(out == ko_xor_prefix_len(&kPrm, start) + payload.size());
    tx.resize(out);
    s = ko_xor_descramble(tx.data(), tx.size(), 0, &kPrm, &skip);
    check(s == PJ_SUCCESS && skip == out - payload.size());
    check(payload.empty() || std::memcmp(tx.data() + skip, payload.data(), payload.size()) == 0);
    return 0;
}
