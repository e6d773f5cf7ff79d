/* The ringback table: one row per telephone country calling code, and the
 * lookup of a number's row. */
#include <pjmedia/tonegen_ringback.h>

#include <pj/errno.h>

namespace {

/* A tone and its cadence, shared by the codes below it. */
struct cadence
{
    // The first, or only, tone of the cadence. Rows with a single tone put it here and leave freq2
    // at 0.
    pj_uint16_t freq1;
    // The second tone, or 0 when there is none: k425_1500_3500 is 425 alone, k440p480_2000_4000 is
    // 440 with 480.
    pj_uint16_t freq2;
    // PJ_TRUE to multiply the two tones, PJ_FALSE to mix them. Rows with freq2 at 0 keep it
    // PJ_FALSE, since there is nothing to multiply by.
    pj_bool_t multiply;
    // How many entries of duration count, as single on or off times and not as pairs, so one
    // on/off pair is 2. It is written by hand and must agree with the list beside it.
    unsigned duration_cnt;
    // On and off times in turn, starting with on. Entries not listed are zero-filled, so only
    // duration_cnt tells a listed 0 from an unused one. The type limits one time to 65535 ms.
    pj_uint16_t duration[PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS];
};

// Joins a country code with a shared cadence into one public row, at compile time. The row keeps
// the code pointer as given, so code has to be a string literal or something that lives as long.
constexpr pjmedia_tonegen_ringback row(const char *code, const cadence &c)
{
    // The initialiser is positional and follows the field order of pjmedia_tonegen_ringback. An
    // array member cannot be initialised from another array, so the times are copied one by one.
    // Raising PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS above 8 needs more elements here, or a ninth
    // time would silently become 0.
    return {code, c.freq1, c.freq2, c.multiply, c.duration_cnt,
            {c.duration[0], c.duration[1], c.duration[2], c.duration[3], c.duration[4],
             c.duration[5], c.duration[6], c.duration[7]}};
}

/* "p" mixes two frequencies, "x" multiplies them; then on/off pairs in ms. */
constexpr cadence k440p480_2000_4000 = {440, 480, PJ_FALSE, 2, {2000, 4000}};
// Multiplying is not the same sound as mixing: the product of sines at 425 and 50 is an equal mix
// of 375 and 475, with no 425 left in it.
constexpr cadence k425x50_2000_1000 = {425, 50, PJ_TRUE, 2, {2000, 1000}};
// A name without "p" or "x" is a single tone: 425 for 1500 ms, then 3500 ms of silence, a cycle of
// 5000 ms.
constexpr cadence k425_1500_3500 = {425, 0, PJ_FALSE, 2, {1500, 3500}};
constexpr cadence k425_1200_4600 = {425, 0, PJ_FALSE, 2, {1200, 4600}};
constexpr cadence k425_1000_4000 = {425, 0, PJ_FALSE, 2, {1000, 4000}};
constexpr cadence k400_1700_3300 = {400, 0, PJ_FALSE, 2, {1700, 3300}};
constexpr cadence k425_1700_3300 = {425, 0, PJ_FALSE, 2, {1700, 3300}};
constexpr cadence k450_400_200 = {450, 0, PJ_FALSE, 2, {400, 200}};
constexpr cadence k450_1000_4000 = {450, 0, PJ_FALSE, 2, {1000, 4000}};
constexpr cadence k440_1700_3300 = {440, 0, PJ_FALSE, 2, {1700, 3300}};
constexpr cadence k440_1500_3500 = {440, 0, PJ_FALSE, 2, {1500, 3500}};
constexpr cadence k400_1000_4000 = {400, 0, PJ_FALSE, 2, {1000, 4000}};
constexpr cadence k400_2000_4000 = {400, 0, PJ_FALSE, 2, {2000, 4000}};
constexpr cadence k425_1000_5000 = {425, 0, PJ_FALSE, 2, {1000, 5000}};
constexpr cadence k440_1500_3000 = {440, 0, PJ_FALSE, 2, {1500, 3000}};
constexpr cadence k400_1000_5000 = {400, 0, PJ_FALSE, 2, {1000, 5000}};
constexpr cadence k440_1000_3000 = {440, 0, PJ_FALSE, 2, {1000, 3000}};
// A double ring needs four entries: 400 on, 200 off, 400 on, 2000 off, together 3000 ms.
constexpr cadence k425_400_200_400_2000 = {425, 0, PJ_FALSE, 4, {400, 200, 400, 2000}};
// Uses eight entries, 14600 ms in all, which is as many as row() copies.
constexpr cadence k425_1000_4000_1000_2000_1000_5000_400_200 =
    {425, 0, PJ_FALSE, 8, {1000, 4000, 1000, 2000, 1000, 5000, 400, 200}};
constexpr cadence k400p450_400_200_400_2000 = {400, 450, PJ_FALSE, 4, {400, 200, 400, 2000}};
// The count is 4 although the second pair is zero, so code that walks the times meets two entries
// of no length after the first 5000 ms.
constexpr cadence k425_1000_4000_0_0 = {425, 0, PJ_FALSE, 4, {1000, 4000, 0, 0}};
constexpr cadence k425_1660_3330 = {425, 0, PJ_FALSE, 2, {1660, 3330}};
// Differs from k400p450_400_200_400_2000 only in multiply, so the two must stay separate
// constants.
constexpr cadence k400x450_400_200_400_2000 = {400, 450, PJ_TRUE, 4, {400, 200, 400, 2000}};
constexpr cadence k400x33_400_200_400_2000 = {400, 33, PJ_TRUE, 4, {400, 200, 400, 2000}};
constexpr cadence k400_400_200_400_2000 = {400, 0, PJ_FALSE, 4, {400, 200, 400, 2000}};
constexpr cadence k400_400_200_400_4000 = {400, 0, PJ_FALSE, 4, {400, 200, 400, 4000}};
constexpr cadence k425_1710_3310 = {425, 0, PJ_FALSE, 2, {1710, 3310}};
constexpr cadence k400p450_400_200 = {400, 450, PJ_FALSE, 2, {400, 200}};
constexpr cadence k445_1000_4000 = {445, 0, PJ_FALSE, 2, {1000, 4000}};
constexpr cadence k425_1000_3000 = {425, 0, PJ_FALSE, 2, {1000, 3000}};
constexpr cadence k425_1500_3000 = {425, 0, PJ_FALSE, 2, {1500, 3000}};
constexpr cadence k425_1200_4700 = {425, 0, PJ_FALSE, 2, {1200, 4700}};
constexpr cadence k425_1000_9000 = {425, 0, PJ_FALSE, 2, {1000, 9000}};
constexpr cadence k425_1200_3700 = {425, 0, PJ_FALSE, 2, {1200, 3700}};
constexpr cadence k425_800_3200 = {425, 0, PJ_FALSE, 2, {800, 3200}};
constexpr cadence k400x16_2000_4000 = {400, 16, PJ_TRUE, 2, {2000, 4000}};
constexpr cadence k420_1000_5000 = {420, 0, PJ_FALSE, 2, {1000, 5000}};
// Three pairs, 14250 ms in all; the first ring lasts only 250 ms and the other two 1000 ms.
constexpr cadence k425_250_4000_1000_4000_1000_4000 =
    {425, 0, PJ_FALSE, 6, {250, 4000, 1000, 4000, 1000, 4000}};
constexpr cadence k425_1200_5000 = {425, 0, PJ_FALSE, 2, {1200, 5000}};
constexpr cadence k440_500_4000_2000_4000 = {440, 0, PJ_FALSE, 4, {500, 4000, 2000, 4000}};
constexpr cadence k425_1200_4650 = {425, 0, PJ_FALSE, 2, {1200, 4650}};
constexpr cadence k400_1000_3000 = {400, 0, PJ_FALSE, 2, {1000, 3000}};
constexpr cadence k425_1750_3250 = {425, 0, PJ_FALSE, 2, {1750, 3250}};
constexpr cadence k425_15000_500 = {425, 0, PJ_FALSE, 2, {15000, 500}};
constexpr cadence k400x17_400_200_400_2000 = {400, 17, PJ_TRUE, 4, {400, 200, 400, 2000}};
constexpr cadence k450_1000_10000 = {450, 0, PJ_FALSE, 2, {1000, 10000}};
constexpr cadence k425x24_400_200_400_2000 = {425, 24, PJ_TRUE, 4, {400, 200, 400, 2000}};
constexpr cadence k400p450_400_300_400_2000 = {400, 450, PJ_FALSE, 4, {400, 300, 400, 2000}};
constexpr cadence k425x25_400_200_400_2000 = {425, 25, PJ_TRUE, 4, {400, 200, 400, 2000}};
constexpr cadence k425x25_375_250_375_2000 = {425, 25, PJ_TRUE, 4, {375, 250, 375, 2000}};
constexpr cadence k400x16_1000_2000 = {400, 16, PJ_TRUE, 2, {1000, 2000}};
constexpr cadence k440p480_1000_2000 = {440, 480, PJ_FALSE, 2, {1000, 2000}};
constexpr cadence k440p480_400_200_400_3000 = {440, 480, PJ_FALSE, 4, {400, 200, 400, 3000}};
constexpr cadence k450_2000_4000 = {450, 0, PJ_FALSE, 2, {2000, 4000}};
constexpr cadence k400x25_400_200_400_2600 = {400, 25, PJ_TRUE, 4, {400, 200, 400, 2600}};
constexpr cadence k435_1200_4400 = {435, 0, PJ_FALSE, 2, {1200, 4400}};
constexpr cadence k420x40_1200_4800 = {420, 40, PJ_TRUE, 2, {1200, 4800}};
// No times at all: the count is 0 and the whole array is zero. The cycle length adds up to 0, so a
// reader has to test duration_cnt before it indexes or divides by that sum.
constexpr cadence k400_none = {400, 0, PJ_FALSE, 0, {}};
constexpr cadence k440_400_200_400_2000 = {440, 0, PJ_FALSE, 4, {400, 200, 400, 2000}};
constexpr cadence k400p450_400_200_400_2200 = {400, 450, PJ_FALSE, 4, {400, 200, 400, 2200}};
// Has the same numbers as k400x25_400_200_400_2600 but mixes the tones where that one multiplies
// them.
constexpr cadence k400p25_400_200_400_2600 = {400, 25, PJ_FALSE, 4, {400, 200, 400, 2600}};
constexpr cadence k425_1100_3100 = {425, 0, PJ_FALSE, 2, {1100, 3100}};
constexpr cadence k425_400_4000 = {425, 0, PJ_FALSE, 2, {400, 4000}};

/* Grouped by tone. The first row is the fallback. No code is a prefix of
 * another, so the order decides nothing else. */
constexpr pjmedia_tonegen_ringback kRows[] = {
    row("1", k440p480_2000_4000), row("53", k440p480_2000_4000),
    row("20", k425x50_2000_1000),
    row("213", k425_1500_3500), row("222", k425_1500_3500), row("253", k425_1500_3500),
    row("216", k425_1200_4600), row("506", k425_1200_4600), row("966", k425_1200_4600),
    row("220", k425_1000_4000), row("226", k425_1000_4000), row("230", k425_1000_4000),
    row("231", k425_1000_4000), row("232", k425_1000_4000), row("251", k425_1000_4000),
    row("260", k425_1000_4000), row("265", k425_1000_4000), row("297", k425_1000_4000),
    row("298", k425_1000_4000), row("30", k425_1000_4000), row("31", k425_1000_4000),
    row("352", k425_1000_4000), row("355", k425_1000_4000), row("358", k425_1000_4000),
    row("372", k425_1000_4000), row("378", k425_1000_4000), row("385", k425_1000_4000),
    row("386", k425_1000_4000), row("39", k425_1000_4000), row("41", k425_1000_4000),
    row("420", k425_1000_4000), row("421", k425_1000_4000), row("45", k425_1000_4000),
    row("47", k425_1000_4000), row("48", k425_1000_4000), row("52", k425_1000_4000),
    row("54", k425_1000_4000), row("55", k425_1000_4000), row("595", k425_1000_4000),
    row("598", k425_1000_4000), row("62", k425_1000_4000), row("678", k425_1000_4000),
    row("853", k425_1000_4000), row("856", k425_1000_4000), row("963", k425_1000_4000),
    row("965", k425_1000_4000), row("98", k425_1000_4000),
    row("221", k400_1700_3300),
    row("223", k425_1700_3300), row("236", k425_1700_3300), row("257", k425_1700_3300),
    row("224", k450_400_200),
    row("225", k450_1000_4000), row("86", k450_1000_4000), row("92", k450_1000_4000),
    row("94", k450_1000_4000),
    row("227", k440_1700_3300), row("237", k440_1700_3300), row("250", k440_1700_3300),
    row("229", k440_1500_3500), row("262", k440_1500_3500), row("33", k440_1500_3500),
    row("508", k440_1500_3500), row("590", k440_1500_3500), row("594", k440_1500_3500),
    row("596", k440_1500_3500), row("681", k440_1500_3500), row("687", k440_1500_3500),
    row("689", k440_1500_3500),
    row("233", k400_1000_4000), row("66", k400_1000_4000), row("674", k400_1000_4000),
    row("234", k400_2000_4000),
    row("239", k425_1000_5000), row("46", k425_1000_5000),
    row("241", k440_1500_3000),
    row("244", k400_1000_5000), row("258", k400_1000_5000), row("351", k400_1000_5000),
    row("246", k440_1000_3000), row("247", k440_1000_3000),
    row("248", k425_400_200_400_2000), row("60", k425_400_200_400_2000),
    row("675", k425_400_200_400_2000), row("686", k425_400_200_400_2000),
    row("968", k425_400_200_400_2000),
    row("254", k425_1000_4000_1000_2000_1000_5000_400_200),
    row("255", k400p450_400_200_400_2000), row("350", k400p450_400_200_400_2000),
    row("356", k400p450_400_200_400_2000), row("44", k400p450_400_200_400_2000),
    row("64", k400p450_400_200_400_2000), row("971", k400p450_400_200_400_2000),
    row("256", k425_1000_4000_0_0),
    row("261", k425_1660_3330), row("377", k425_1660_3330),
    row("263", k400x450_400_200_400_2000),
    row("264", k400x33_400_200_400_2000), row("27", k400x33_400_200_400_2000),
    row("267", k400_400_200_400_2000), row("353", k400_400_200_400_2000),
    row("960", k400_400_200_400_2000),
    row("268", k400_400_200_400_4000),
    row("269", k425_1710_3310),
    row("290", k400p450_400_200), row("500", k400p450_400_200), row("677", k400p450_400_200),
    row("299", k445_1000_4000),
    row("32", k425_1000_3000),
    row("34", k425_1500_3000), row("357", k425_1500_3000),
    row("354", k425_1200_4700),
    row("359", k425_1000_9000),
    row("36", k425_1200_3700),
    row("370", k425_800_3200), row("373", k425_800_3200), row("375", k425_800_3200),
    row("7", k425_800_3200), row("992", k425_800_3200), row("996", k425_800_3200),
    row("40", k400x16_2000_4000),
    row("43", k420_1000_5000),
    row("49", k425_250_4000_1000_4000_1000_4000),
    row("503", k425_1200_5000),
    row("504", k440_500_4000_2000_4000),
    row("507", k425_1200_4650), row("593", k425_1200_4650),
    row("56", k400_1000_3000), row("972", k400_1000_3000),
    row("592", k425_1750_3250),
    row("597", k425_15000_500),
    row("61", k400x17_400_200_400_2000),
    row("63", k450_1000_10000),
    row("65", k425x24_400_200_400_2000),
    row("673", k400p450_400_300_400_2000),
    row("679", k425x25_400_200_400_2000),
    row("685", k425x25_375_250_375_2000),
    row("81", k400x16_1000_2000),
    row("82", k440p480_1000_2000), row("850", k440p480_1000_2000),
    row("852", k440p480_400_200_400_3000),
    row("90", k450_2000_4000),
    row("91", k400x25_400_200_400_2600),
    row("961", k435_1200_4400),
    row("962", k420x40_1200_4800),
    row("964", k400_none),
    row("973", k440_400_200_400_2000),
    row("974", k400p450_400_200_400_2200),
    row("975", k400p25_400_200_400_2600),
    row("977", k425_1100_3100),
    row("993", k425_400_4000),
};

// pjmedia_tonegen_ringback_get checks its index against the constant and not against the array. If
// the two could differ, an index might run past the table or leave its last rows out of reach, so
// adding or removing a row means changing the constant too.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == PJMEDIA_TONEGEN_RINGBACK_ROWS);

/* Whether code (NUL-terminated) starts the len bytes at text. */
bool is_prefix(const char *code, const char *text, pj_size_t len)
{
    // The loop is driven by code's terminator; text needs none, because len bounds it.
    pj_size_t i = 0;
    for (; code[i]; ++i) {
        // The length is tested first, so text[len] is never read. With code "44" and the one byte
        // "4", the first digit matches and then i reaches len, which gives false.
        if (i >= len || text[i] != code[i])
            return false;
    }
    // All of code matched. Text may go on after it, as a full number does, and an empty code would
    // match everything.
    return true;
}

} // namespace

// Gives access by position, for walking the whole table. The row handed out is static and
// constant: it stays valid for the life of the program and is not freed.
PJ_DEF(pj_status_t) pjmedia_tonegen_ringback_get(unsigned index,
                                                 const pjmedia_tonegen_ringback **p_row)
{
    // On failure *p_row is left as it was. The index is unsigned, so a negative value passed in
    // becomes a large one and is refused as well.
    if (!p_row || index >= PJMEDIA_TONEGEN_RINGBACK_ROWS)
        return PJ_EINVAL;
    *p_row = &kRows[index];
    return PJ_SUCCESS;
}

// Finds the row whose code begins the number. The text has to start with the country code itself:
// no "+" or leading zeros are stripped, and since every code is digits not starting with 0, "+44"
// and "0044" both end at the fallback.
PJ_DEF(pj_status_t) pjmedia_tonegen_lookup_ringback(const pj_str_t *text,
                                                    const pjmedia_tonegen_ringback **p_row)
{
    // The only failing case. An unknown or empty number still succeeds, with the first row, so a
    // caller cannot tell the fallback from a real match on "1".
    if (!p_row)
        return PJ_EINVAL;
    *p_row = &kRows[0];
    // slen is signed. A negative length has to stop here, because the cast to pj_size_t below
    // would turn it into a huge one.
    if (!text || !text->ptr || text->slen <= 0)
        return PJ_SUCCESS;
    // Bound by reference on purpose: &r must be the address of a table row, not of a loop copy
    // that is gone after the return.
    for (const pjmedia_tonegen_ringback &r : kRows) {
        // A number starting "4930" fails on "41", "420", "45" and the others before it, then
        // matches "49" and takes that row.
        if (is_prefix(r.code, text->ptr, (pj_size_t)text->slen)) {
            *p_row = &r;
            break;
        }
    }
    return PJ_SUCCESS;
}
