/*
 * Checks the texts that pjmedia_strerror gives for status codes, first by calling it directly and
 * then through pj_strerror. A table of codes drives the parameterised test, which also covers
 * texts cut short by small buffers and codes that have no text. Two further tests walk the code
 * range to show that its rows can be found, and compare the libsrtp slice with that library's own
 * enumerators. The last test needs the engine fixture, because it looks at what creating an
 * endpoint registers and at the log.
 */
#include "ko_test.h"

#include <pjmedia/endpoint.h>
#include <pjmedia/errno.h>
#include <pjmedia-videodev/errno.h>

#include <pj/errno.h>
#include <pj/string.h>

#include <srtp2/srtp.h>

#include <string>
#include <vector>

namespace {

struct TextCase
{
    const char *name;
    pj_status_t code;
    // Size passed to the function, terminator included. With 20, "Key frame needed (P" is 19
    // characters plus the NUL.
    size_t bufsize;
    const char *text;
};

// Codes from 259799 to 259997 belong to libsrtp and are reported by their offset: 259820 - 259799
// = 21 selects that library's text 21, while 259824 gives 25, which has none. The codes on both
// sides of a gap or slice are listed to pin its borders.
const TextCase kCases[] = {
    {"first_row", PJMEDIA_ERROR, 128, "Unspecified PJMEDIA error (PJMEDIA_ERROR)"},
    {"bad_bitstream", 220087, 128, "Bad or corrupted bitstream (PJMEDIA_CODEC_EBADBITSTREAM)"},
    {"key_frame", 220088, 128, "Key frame needed (PJMEDIA_CODEC_EKEYFRAMENEEDED)"},
    {"key_frame_cut_at_20", 220088, 20, "Key frame needed (P"},
    {"no_frame", 220089, 128, "No frame from the codec (PJMEDIA_CODEC_ENOFRAME)"},
    {"open_failed", 220091, 128,
     "Codec open failed for the received format (PJMEDIA_CODEC_EOPENFAILED)"},
    {"dec_key_frame", 220095, 128, "Decoder needs a key frame (PJMEDIA_CODEC_EDECNEEDKEYFRAME)"},
    {"ltrp", 220096, 128, "LTRP decode failed (PJMEDIA_CODEC_EFAILEDLTRP)"},
    {"frame_hash", 220097, 128, "Decoded frame hash mismatch (PJMEDIA_CODEC_EFRAMEHASH)"},
    {"switch_key_frame", 220098, 128,
     "Decoder needs a key frame after a switch (PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME)"},
    {"ltr_too_old", 220110, 128, "LTR older than its validity (PJMEDIA_CODEC_ELTRTOOOLD)"},
    {"bad_fmt", 220108, 128, "Bad format (PJMEDIA_EBADFMT)"},
    {"bad_dest", 220133, 128, "RTP media port destination is not configured (PJMEDIA_RTP_EBADDEST)"},
    {"clock_rate", 220161, 128, "Media ports have incompatible clock rate (PJMEDIA_ENCCLOCKRATE)"},
    {"key_len", 220221, 128, "Invalid SRTP key length for specific crypto (PJMEDIA_SRTP_EINKEYLEN)"},
    {"last_row", PJMEDIA_SRTP_ESDPREQSECTP, 128,
     "Secure transport required in SDP media descriptor (PJMEDIA_SRTP_ESDPREQSECTP)"},
    {"gap_between_rows", 220002, 128, "Unknown pjmedia error 220002"},
    {"gap_between_codec_rows", 220090, 128, "Unknown pjmedia error 220090"},
    {"range_start", 220000, 128, "Unknown pjmedia error 220000"},
    {"below_range", 219999, 128, "Unknown pjmedia error 219999"},
    {"range_end", 269999, 128, "Unknown pjmedia error 269999"},
    {"libsrtp_0", 259799, 128, "ok"},
    {"libsrtp_21", 259820, 128, "error pasring data"},
    {"libsrtp_1", 259800, 128, "unspecified failure"},
    {"libsrtp_24", 259823, 128, "error while using pfkey"},
    {"libsrtp_25_unknown", 259824, 128, "Unknown libsrtp error 25"},
    {"libsrtp_slice_end", 259997, 128, "Unknown libsrtp error 198"},
    {"after_libsrtp_slice", 259998, 128, "Unknown pjmedia error 259998"},
    {"unknown_cut", 220002, 8, "Unknown"},
    {"one_byte", 220088, 1, ""},
};

class PjmediaStrerror : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(PjmediaStrerror, GivesTheTextCutToTheBuffer)
{
    const TextCase &c = GetParam();
    /* Exact size plus guard bytes that must stay untouched. */
    std::vector<char> buf(c.bufsize + 4, '#');
    pj_str_t s = pjmedia_strerror(c.code, buf.data(), c.bufsize);
    EXPECT_EQ(s.ptr, buf.data());
    // The string is built from ptr and slen, so a wrong length shows here even when the buffer is
    // properly terminated.
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), c.text);
    EXPECT_EQ((size_t)s.slen, strlen(c.text));
    // The NUL has to lie within bufsize. With a one-byte buffer it is the only thing that fits, so
    // slen is 0 and buf[0] holds it.
    EXPECT_EQ(buf[(size_t)s.slen], '\0');
    for (size_t i = c.bufsize; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, PjmediaStrerror, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(PjmediaStrerrorTable, EveryRowIsFoundAndNamesItsConstant)
{
    /* A row out of order would be missed by the binary search. */
    char buf[160];
    int rows = 0;
    // Tries each code below the libsrtp slice instead of a list of known ones, so the test needs
    // no copy of the table.
    for (pj_status_t code = PJMEDIA_ERRNO_START; code < PJMEDIA_LIBSRTP_ERRNO_START; ++code) {
        pj_str_t s = pjmedia_strerror(code, buf, sizeof(buf));
        std::string text(s.ptr, (size_t)s.slen);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (text.rfind("Unknown pjmedia error ", 0) == 0) {
            EXPECT_EQ(text, "Unknown pjmedia error " + std::to_string(code));
            continue;
        }
        ++rows;
        EXPECT_NE(text.find(" (PJMEDIA_"), std::string::npos) << code << ": " << text;
        // A closing parenthesis at the end shows that the constant's name was not cut by the
        // buffer.
        EXPECT_EQ(text.back(), ')') << code;
    }
    // A row the search misses answers with the unknown text and is skipped above without a
    // failure, so this total is what catches it. Adding or removing a row in this range means
    // changing the number.
    EXPECT_EQ(rows, 106);
}

TEST(PjmediaStrerrorTable, LibsrtpCodesFollowTheLibrarysNumbering)
{
    char buf[80];
    struct
    {
        // The enumerators come from the library's header, so a change in its numbering would show
        // up here as a wrong text.
        srtp_err_status_t err;
        const char *text;
    } rows[] = {
        {srtp_err_status_fail, "unspecified failure"},
        {srtp_err_status_auth_fail, "authentication failure"},
        {srtp_err_status_replay_fail, "replay check failed (bad index)"},
        {srtp_err_status_replay_old, "replay check failed (index too old)"},
        {srtp_err_status_pfkey_err, "error while using pfkey"},
        {srtp_err_status_bad_mki, "Unknown libsrtp error 25"},
    };
    for (const auto &r : rows) {
        pj_str_t s = pjmedia_strerror(PJMEDIA_ERRNO_FROM_LIBSRTP(r.err), buf, sizeof(buf));
        EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), r.text);
    }
}

TEST(PjmediaStrerrorTable, NoBufferGivesAnEmptyText)
{
    char guard = '#';
    // With size 0 there is no room even for the terminator, so the guard byte must keep its value.
    pj_str_t s = pjmedia_strerror(220088, &guard, 0);
    EXPECT_EQ(s.slen, 0);
    EXPECT_EQ(guard, '#');
    s = pjmedia_strerror(220088, nullptr, 64);
    EXPECT_EQ(s.slen, 0);
}

class PjmediaErrorRegistration : public ko_test::EngineTest
{
};

TEST_F(PjmediaErrorRegistration, EndpointCreationRegistersTheTextsEvenWhenRefused)
{
    /* Registration comes before the argument check. */
    EXPECT_EQ(pjmedia_endpt_create(nullptr, nullptr, 0, nullptr), PJ_EINVAL);
    char buf[80];
    // This asks pj_strerror, which finds the provider by code range, so the text can appear only
    // if pjmedia_strerror was registered.
    pj_str_t s = pj_strerror(PJMEDIA_CODEC_EKEYFRAMENEEDED, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen),
              "Key frame needed (PJMEDIA_CODEC_EKEYFRAMENEEDED)");
    /* The video device codes the codecs answer come with them. */
    s = pj_strerror(PJMEDIA_EVID_INVCAP, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen),
              "Invalid or unsupported video capability (PJMEDIA_EVID_INVCAP)");

    /* Registering the same range with the same provider again is harmless. */
    EXPECT_EQ(pj_register_strerror(PJMEDIA_ERRNO_START, PJMEDIA_ERRNO_SPACE, &pjmedia_strerror),
              PJ_SUCCESS);
    s = pj_strerror(220002, buf, sizeof(buf));
    EXPECT_EQ(std::string(s.ptr, (size_t)s.slen), "Unknown pjmedia error 220002");
    EXPECT_FALSE(log_.contains("not registered"));
}

} // namespace
