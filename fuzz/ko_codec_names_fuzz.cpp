/* Codec capability texts from the peer and the server.
 *
 * Input: the text itself, copied into a buffer of exactly its size plus
 * the terminator. A text that parses must write back to a text that
 * parses to the same mask and values; writing into every shorter buffer
 * must either fit or leave it empty. */
#include <pjmedia/ko_codec_names.h>

#include <pj/errno.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    pj_int32_t mask = 0;
    pj_int32_t values[VIDEO_CODEC_CAPS_VALUE_COUNT];
    if (video_codec_caps_from_string(text.data(), text.size(), &mask, values,
                                     VIDEO_CODEC_CAPS_VALUE_COUNT) != PJ_SUCCESS)
        return 0;
    check((mask & ~15) == 0);

    char out[96];
    check(video_codec_caps_to_string(out, sizeof(out), mask, values,
                                     VIDEO_CODEC_CAPS_VALUE_COUNT) == PJ_SUCCESS);
    pj_int32_t mask2 = 0;
    pj_int32_t values2[VIDEO_CODEC_CAPS_VALUE_COUNT];
    check(video_codec_caps_from_string(out, sizeof(out), &mask2, values2,
                                       VIDEO_CODEC_CAPS_VALUE_COUNT) == PJ_SUCCESS);
    check(mask2 == mask);
    /* Values of codecs outside the mask are not written. */
    for (int i = 0; i < VIDEO_CODEC_CAPS_VALUE_COUNT; ++i)
        check(values2[i] == ((mask & (1 << i)) ? values[i] : 0));

    size_t len = std::strlen(out);
    for (size_t cut = 1; cut <= len; ++cut) {
        std::vector<char> small(cut);
        pj_status_t s = video_codec_caps_to_string(small.data(), cut, mask, values,
                                                   VIDEO_CODEC_CAPS_VALUE_COUNT);
        check(s == PJ_ETOOSMALL && small[0] == '\0');
    }
    return 0;
}
