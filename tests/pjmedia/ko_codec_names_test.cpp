/*
 * Checks the lookups between a video codec's fourcc, index, type bit and name, and the parsing of
 * type and implementation texts. Both tests walk a table of inputs and compare each row with its
 * expected result. Unknown input must give the fallback of its lookup: index -1, type 0, fourcc 0
 * or a null name.
 */
#include "ko_test.h"

#include <pjmedia/format.h>
#include <pjmedia/ko_codec_names.h>

#include <string>

namespace {

/* Each codec's identities, and values that are none of them. */
TEST(KoCodecNames, FourccIndexTypeAndNameOfEachCodec)
{
    const struct
    {
        const char *name;
        pj_uint32_t fourcc;
        int index;
        // One bit per codec, 1 shifted left by the index: index 3 gives type 8.
        pj_int32_t type;
        const char *text;
    } rows[] = {
        {"h264", 0x34363248, 0, 1, "H264"},
        {"vp8", 0x3850564C, 1, 2, "VP8"},
        {"vp9", 0x3950564C, 2, 4, "VP9"},
        {"h265", 0x35363248, 3, 8, "H265"},
        {"nv12", PJMEDIA_FORMAT_NV12, -1, 0, nullptr},
        {"i420", PJMEDIA_FORMAT_I420, -1, 0, nullptr},
        {"hybrid", PJMEDIA_FOURCC('H', 'Y', 'B', 'R'), -1, 0, nullptr},
        /* The letters in the other byte order are another value. */
        {"vp8_swapped", 0x4C565038, -1, 0, nullptr},
        {"zero", 0, -1, 0, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vid_codec_fourcc_to_index(r.fourcc), r.index);
        EXPECT_EQ(vid_codec_fourcc_to_type(r.fourcc), r.type);
        if (r.index < 0)
            continue;
        EXPECT_EQ(vid_codec_type_to_fourcc(r.type), r.fourcc);
        EXPECT_EQ(vid_codec_type_index(r.type), r.index);
        EXPECT_STREQ(vid_codec_type_name(r.type), r.text);
    }
    /* Only a single type bit names a codec. */
    for (pj_int32_t type : {0, 3, 6, 16, 15, -1, 0x102}) {
        SCOPED_TRACE(type);
        // 3, 6 and 15 combine codec bits, 16 is a bit without a codec, and 0x102 holds the VP8 bit
        // plus a higher one, so masking the low bits would wrongly accept it.
        EXPECT_EQ(vid_codec_type_to_fourcc(type), 0u);
        EXPECT_EQ(vid_codec_type_name(type), nullptr);
        EXPECT_EQ(vid_codec_type_index(type), -1);
    }
}

TEST(KoCodecNames, TypeAndImplementationTexts)
{
    const struct
    {
        const char *text;
        // The two parsers read the same text independently: "2" is type 2 and also implementation
        // 2, while "8" is only a type. Case is ignored, but the whole text has to match, so "VP8 "
        // and "SWX" give 0.
        pj_int32_t type, impl;
    } rows[] = {
        {"H264", 1, 0}, {"h.264", 1, 0}, {"Avc", 1, 0},  {"1", 1, 1},
        {"vp8", 2, 0},  {"2", 2, 2},     {"VP9", 4, 0},  {"4", 4, 4},
        {"H265", 8, 0}, {"h.265", 8, 0}, {"hevc", 8, 0}, {"8", 8, 0},
        {"sw", 0, 1},   {"Hw", 0, 2},    {"PT", 0, 4},
        {"H.263", 0, 0}, {"3", 0, 0},    {"", 0, 0},     {"VP8 ", 0, 0},
        {"SWX", 0, 0},  {"VP", 0, 0},    {nullptr, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        EXPECT_EQ(vid_codec_type_from_string(r.text), r.type);
        EXPECT_EQ(vid_codec_impl_from_string(r.text), r.impl);
    }
}

} // namespace
