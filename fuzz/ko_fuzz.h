/* What the fuzz targets share: a broken expectation aborts, so the fuzzer
 * keeps the input that caused it. */
#ifndef KO_FUZZ_H
#define KO_FUZZ_H

#include <cstdlib>

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

#endif
