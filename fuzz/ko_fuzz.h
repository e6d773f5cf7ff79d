/* What the fuzz targets share: a broken expectation aborts, so the fuzzer
 * keeps the input that caused it. */
#ifndef KO_FUZZ_H
#define KO_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

/* Reads an input from the front; past its end every read gives 0, so a
 * short input is a valid one. */
struct Reader
{
    const std::uint8_t *p;
    std::size_t n;
    bool more() const { return n > 0; }
    std::uint8_t u8()
    {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    std::uint16_t u16() { return (std::uint16_t)(u8() | (u8() << 8)); }
    std::uint32_t u32() { return (std::uint32_t)u16() | ((std::uint32_t)u16() << 16); }
};

#endif
