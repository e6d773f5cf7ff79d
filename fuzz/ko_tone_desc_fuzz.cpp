/* Tone description texts from the server's parameters.
 *
 * Input: the text itself, in a buffer of exactly its size (no
 * terminator). Whatever parses must be whole tones (a length, no flags),
 * must read back the same from its own rendering, and must parse the same
 * into any array that holds it and fail into any that does not. */
#include <pjmedia/callmedia/ko_tone_playback_manager.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ko_fuzz.h"

namespace {

bool same_tones(const pjmedia_tonegen_tone *a, const pjmedia_tonegen_tone *b, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        if (a[i].freq1 != b[i].freq1 || a[i].freq2 != b[i].freq2 ||
            a[i].on_msec != b[i].on_msec || a[i].off_msec != b[i].off_msec ||
            a[i].volume != b[i].volume || a[i].flags != b[i].flags)
            return false;
    return true;
}

/* Refused texts log; the lines are formatted but not written. */
void drop_line(int, const char *, int) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_log_set_level(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);

    pjmedia_tonegen_tone tones[KO_TONE_DESC_MAX_TONES];
    unsigned count = 99;
    pj_status_t st = ko_tone_desc_parse(text.get(), size, tones, KO_TONE_DESC_MAX_TONES, &count);
    check(st == PJ_SUCCESS || st == PJ_EINVAL);
    if (st != PJ_SUCCESS) {
        check(count == 0);
        return 0;
    }
    check(count >= 1 && count <= KO_TONE_DESC_MAX_TONES);
    for (unsigned i = 0; i < count; ++i)
        check((tones[i].on_msec || tones[i].off_msec) && tones[i].flags == 0);

    std::string again;
    for (unsigned i = 0; i < count; ++i) {
        char one[64];
        std::snprintf(one, sizeof(one), "[%u,%u,%u,%u,%u]", (unsigned)tones[i].freq1,
                      (unsigned)tones[i].freq2, (unsigned)tones[i].on_msec,
                      (unsigned)tones[i].off_msec, (unsigned)(pj_uint16_t)tones[i].volume);
        again += one;
    }
    pjmedia_tonegen_tone back[KO_TONE_DESC_MAX_TONES];
    unsigned back_count = 0;
    check(ko_tone_desc_parse(again.c_str(), again.size(), back, KO_TONE_DESC_MAX_TONES,
                             &back_count) == PJ_SUCCESS);
    check(back_count == count && same_tones(back, tones, count));

    /* Exactly as many as it holds, then one fewer. */
    std::unique_ptr<pjmedia_tonegen_tone[]> exact(new pjmedia_tonegen_tone[count]);
    unsigned n = 0;
    check(ko_tone_desc_parse(text.get(), size, exact.get(), count, &n) == PJ_SUCCESS);
    check(n == count && same_tones(exact.get(), tones, count));
    if (count > 1)
        check(ko_tone_desc_parse(text.get(), size, exact.get(), count - 1, &n) == PJ_EINVAL &&
              n == 0);
    return 0;
}
