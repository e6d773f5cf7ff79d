#include "ko_test.h"

#include <pjmedia/video/vpx_hash.h>

#include <pj/errno.h>

#include <cstring>

namespace {

struct CrcCase
{
    const char *text;
    pj_uint16_t crc;
};

/* The catalogue's check value, a short string, one byte that sets the top
 * bit (the table's upper half) and the empty input. */
const CrcCase crc_cases[] = {
    {"123456789", 0x31C3},
    {"abc", 0x9DD6},
    {"\x80", 0x9188},
    {"", 0x0000},
};

TEST(KoVpxHash, KnownValues)
{
    for (const CrcCase &c : crc_cases) {
        pj_uint16_t v = 0xffff;
        ASSERT_EQ(ko_vpx_crc16((const pj_uint8_t *)c.text, strlen(c.text), &v), PJ_SUCCESS);
        EXPECT_EQ(v, c.crc) << '"' << c.text << '"';
    }
}

/* The library feeds a picture row by row: updates in pieces must chain to
 * the hash of the whole, from whatever init leaves. */
TEST(KoVpxHash, RowsChainToTheWhole)
{
    const char *text = "123456789";
    for (size_t split = 0; split <= 9; ++split) {
        pj_uint16_t v = 0x5a5a;
        ko_vpx_hash_init(&v);
        ko_vpx_hash_update(&v, (const pj_uint8_t *)text, split);
        ko_vpx_hash_update(&v, (const pj_uint8_t *)text + split, 9 - split);
        EXPECT_EQ(v, 0x31C3) << "split at " << split;
    }
}

TEST(KoVpxHash, RefusesMissingBuffers)
{
    pj_uint16_t v = 0;
    EXPECT_EQ(ko_vpx_crc16((const pj_uint8_t *)"a", 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(ko_vpx_crc16(nullptr, 1, &v), PJ_EINVAL);
    EXPECT_EQ(ko_vpx_crc16(nullptr, 0, &v), PJ_SUCCESS);
    EXPECT_EQ(v, 0);
}

} // namespace
