/* Byte strings from text for the tests. Header-only. */
#ifndef KO_TEST_BYTES_H
#define KO_TEST_BYTES_H

#include <pj/types.h>

#include <vector>

namespace ko_test {

/* The bytes of hex digits in either case; anything else between them
 * (blanks, line breaks, colons) is passed over, so a message can be
 * written the way a capture prints it. A lone last digit is dropped. */
inline std::vector<pj_uint8_t> hex(const char *text)
{
    std::vector<pj_uint8_t> out;
    int hi = -1;
    for (const char *p = text; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            v = *p - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((pj_uint8_t)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

} // namespace ko_test

#endif
