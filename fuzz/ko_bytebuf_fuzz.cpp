/* Drives the byte cursor with a script of operations over hostile data.
 *
 * Input: byte 0 is the script length k; bytes 1..k are operations (low 3
 * bits pick the operation, the high 5 bits its count); the rest is the data,
 * copied into a buffer of exactly its size so any touch past it is caught.
 * After every step the cursor must still lie inside its bytes, and every
 * successful read must give back the data at the old position. */
#include <pjmedia/ko_bytebuf.h>

#include <pj/errno.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

void check_inside(const ko_bytebuf &b, const pj_uint8_t *lo, pj_size_t len)
{
    check(b.pos <= b.size);
    check(ko_bytebuf_remaining(&b) == b.size - b.pos);
    check(b.size == 0 || (b.data >= lo && b.data + b.size <= lo + len));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    size_t k = data[0];
    if (k > size - 1)
        k = size - 1;
    const uint8_t *ops = data + 1;
    std::vector<pj_uint8_t> mem(data + 1 + k, data + size);
    std::vector<pj_uint8_t> shadow = mem;   /* what the bytes must hold */
    const pj_uint8_t *lo = mem.empty() ? nullptr : mem.data();

    ko_bytebuf outer, sub;
    check(ko_bytebuf_init(&outer, lo, mem.size()) == PJ_SUCCESS);
    ko_bytebuf *b = &outer;
    bool have_sub = false;

    for (size_t i = 0; i < k; ++i) {
        pj_size_t n = ops[i] >> 3;
        pj_uint8_t tmp[32];
        pj_size_t at = b->data ? (pj_size_t)(b->data - lo) + b->pos : 0;
        pj_size_t left = ko_bytebuf_remaining(b);
        pj_status_t s = PJ_SUCCESS;
        switch (ops[i] & 7) {
        case 0:
            s = ko_bytebuf_read(b, tmp, n);
            if (s == PJ_SUCCESS)
                check(std::memcmp(tmp, shadow.data() + at, n) == 0);
            else
                check(s == (n == 0 ? PJ_EINVAL : left == 0 ? PJ_EEOF : PJ_ETOOSMALL));
            break;
        case 1:
            std::memset(tmp, (int)i, sizeof(tmp));
            s = ko_bytebuf_write(b, tmp, n);
            if (s == PJ_SUCCESS)
                std::memcpy(shadow.data() + at, tmp, n);
            else
                check(s == (n == 0 ? PJ_EINVAL : left == 0 ? PJ_EEOF : PJ_ETOOSMALL));
            break;
        case 2:
            s = ko_bytebuf_advance(b, n);
            check((s == PJ_SUCCESS) == (n <= left));
            break;
        case 3:
            s = ko_bytebuf_set_pos(b, n);
            check((s == PJ_SUCCESS) == (n <= b->size));
            break;
        case 4:
            s = ko_bytebuf_shrink(b, n);
            check((s == PJ_SUCCESS) == (n <= left));
            break;
        case 5:
            if (b == &outer) {
                s = ko_bytebuf_sub(&outer, &sub, n);
                check((s == PJ_SUCCESS) == (n <= left));
                have_sub = have_sub || s == PJ_SUCCESS;
            }
            break;
        case 6:
            /* Switch between the outer cursor and the last sub-cursor. */
            b = (b == &outer && have_sub) ? &sub : &outer;
            break;
        default:
            if (left > 0)
                check(*ko_bytebuf_cur(b) == shadow[at]);
            break;
        }
        check_inside(outer, lo, mem.size());
        if (have_sub)
            check_inside(sub, lo, mem.size());
    }
    check(mem == shadow);
    return 0;
}
