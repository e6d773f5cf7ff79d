/* Texts of the media framework's status codes. */
#include <pjmedia/errno.h>

#include <pjmedia/call/ko_errno_table.h>

namespace {

/* Each text ends with its constant, so a log line names the code exactly. */
#define ERR_ROW(code, msg) {code, msg " (" #code ")"}

/* Sorted by code: looked up by binary search. */
constexpr ko_errno_row kRows[] = {
    ERR_ROW(PJMEDIA_ERROR, "Unspecified PJMEDIA error"),

    ERR_ROW(PJMEDIA_SDP_EINSDP, "Invalid SDP descriptor"),
    ERR_ROW(PJMEDIA_SDP_EINVER, "Invalid SDP version line"),
    ERR_ROW(PJMEDIA_SDP_EINORIGIN, "Invalid SDP origin line"),
    ERR_ROW(PJMEDIA_SDP_EINTIME, "Invalid SDP time line"),
    ERR_ROW(PJMEDIA_SDP_EINNAME, "SDP name/subject line is empty"),
    ERR_ROW(PJMEDIA_SDP_EINCONN, "Invalid SDP connection line"),
    ERR_ROW(PJMEDIA_SDP_EMISSINGCONN, "Missing SDP connection info line"),
    ERR_ROW(PJMEDIA_SDP_EINATTR, "Invalid SDP attributes"),
    ERR_ROW(PJMEDIA_SDP_EINRTPMAP, "Invalid SDP rtpmap attribute"),
    ERR_ROW(PJMEDIA_SDP_ERTPMAPTOOLONG, "SDP rtpmap attribute too long"),
    ERR_ROW(PJMEDIA_SDP_EMISSINGRTPMAP, "Missing SDP rtpmap for dynamic payload type"),
    ERR_ROW(PJMEDIA_SDP_EINMEDIA, "Invalid SDP media line"),
    ERR_ROW(PJMEDIA_SDP_ENOFMT, "No SDP payload format in the media line"),
    ERR_ROW(PJMEDIA_SDP_EINPT, "Invalid SDP payload type in media line"),
    ERR_ROW(PJMEDIA_SDP_EINFMTP, "Invalid SDP fmtp attribute"),
    ERR_ROW(PJMEDIA_SDP_EINRTCP, "Invalid SDP rtcp attribute"),
    ERR_ROW(PJMEDIA_SDP_EINPROTO, "Invalid SDP media transport protocol"),
    ERR_ROW(PJMEDIA_SDP_EINBANDW, "Invalid SDP bandwidth info line"),

    ERR_ROW(PJMEDIA_SDPNEG_EINSTATE, "Invalid SDP negotiator state for operation"),
    ERR_ROW(PJMEDIA_SDPNEG_ENOINITIAL, "No initial local SDP in SDP negotiator"),
    ERR_ROW(PJMEDIA_SDPNEG_ENOACTIVE, "No active SDP in SDP negotiator"),
    ERR_ROW(PJMEDIA_SDPNEG_ENONEG, "No current local/remote offer/answer"),
    ERR_ROW(PJMEDIA_SDPNEG_EMISMEDIA, "SDP media count mismatch in offer/answer"),
    ERR_ROW(PJMEDIA_SDPNEG_EINVANSMEDIA, "SDP media type mismatch in offer/answer"),
    ERR_ROW(PJMEDIA_SDPNEG_EINVANSTP, "SDP media transport type mismatch in offer/answer"),
    ERR_ROW(PJMEDIA_SDPNEG_EANSNOMEDIA, "Media not present in the answer"),
    ERR_ROW(PJMEDIA_SDPNEG_ENOMEDIA, "No common media in the offer/answer"),
    ERR_ROW(PJMEDIA_SDPNEG_NOANSCODEC, "No suitable codec for remote offer"),
    ERR_ROW(PJMEDIA_SDPNEG_NOANSTELEVENT, "No suitable telephone-event for remote offer"),
    ERR_ROW(PJMEDIA_SDPNEG_NOANSUNKNOWN, "No suitable answer for unknown remote offer"),

    ERR_ROW(PJMEDIA_SDP_EMEDIANOTEQUAL, "SDP media descriptor not equal"),
    ERR_ROW(PJMEDIA_SDP_EPORTNOTEQUAL, "Port in SDP media descriptor not equal"),
    ERR_ROW(PJMEDIA_SDP_ETPORTNOTEQUAL, "Transport in SDP media descriptor not equal"),
    ERR_ROW(PJMEDIA_SDP_EFORMATNOTEQUAL, "Format in SDP media descriptor not equal"),
    ERR_ROW(PJMEDIA_SDP_ECONNNOTEQUAL, "SDP connection line not equal"),
    ERR_ROW(PJMEDIA_SDP_EATTRNOTEQUAL, "SDP attributes not equal"),
    ERR_ROW(PJMEDIA_SDP_EDIRNOTEQUAL, "SDP media direction not equal"),
    ERR_ROW(PJMEDIA_SDP_EFMTPNOTEQUAL, "SDP fmtp attribute not equal"),
    ERR_ROW(PJMEDIA_SDP_ERTPMAPNOTEQUAL, "SDP rtpmap attribute not equal"),
    ERR_ROW(PJMEDIA_SDP_ESESSNOTEQUAL, "SDP session descriptor not equal"),
    ERR_ROW(PJMEDIA_SDP_EORIGINNOTEQUAL, "SDP origin line not equal"),
    ERR_ROW(PJMEDIA_SDP_ENAMENOTEQUAL, "SDP name/subject line not equal"),
    ERR_ROW(PJMEDIA_SDP_ETIMENOTEQUAL, "SDP time line not equal"),

    ERR_ROW(PJMEDIA_CODEC_EUNSUP, "Unsupported media codec"),
    ERR_ROW(PJMEDIA_CODEC_EFAILED, "Codec internal creation error"),
    ERR_ROW(PJMEDIA_CODEC_EFRMTOOSHORT, "Codec frame is too short"),
    ERR_ROW(PJMEDIA_CODEC_EPCMTOOSHORT, "PCM frame is too short"),
    ERR_ROW(PJMEDIA_CODEC_EFRMINLEN, "Invalid codec frame length"),
    ERR_ROW(PJMEDIA_CODEC_EPCMFRMINLEN, "Invalid PCM frame length"),
    ERR_ROW(PJMEDIA_CODEC_EINMODE, "Invalid codec mode (no fmtp?)"),
    ERR_ROW(PJMEDIA_CODEC_EBADBITSTREAM, "Bad or corrupted bitstream"),
    ERR_ROW(PJMEDIA_CODEC_EKEYFRAMENEEDED, "Key frame needed"),
    ERR_ROW(PJMEDIA_CODEC_ENOFRAME, "No frame from the codec"),
    ERR_ROW(PJMEDIA_CODEC_EOPENFAILED, "Codec open failed for the received format"),
    ERR_ROW(PJMEDIA_CODEC_EDECNEEDKEYFRAME, "Decoder needs a key frame"),
    ERR_ROW(PJMEDIA_CODEC_EFAILEDLTRP, "LTRP decode failed"),
    ERR_ROW(PJMEDIA_CODEC_EFRAMEHASH, "Decoded frame hash mismatch"),
    ERR_ROW(PJMEDIA_CODEC_ESWITCHNEEDKEYFRAME, "Decoder needs a key frame after a switch"),

    ERR_ROW(PJMEDIA_EINVALIDIP, "Invalid remote media (IP) address"),
    ERR_ROW(PJMEDIA_EASYMCODEC, "Asymmetric media codec is not supported"),
    ERR_ROW(PJMEDIA_EINVALIDPT, "Invalid media payload type"),
    ERR_ROW(PJMEDIA_EMISSINGRTPMAP, "Missing rtpmap in media description"),
    ERR_ROW(PJMEDIA_EINVALIMEDIATYPE, "Invalid media type"),
    ERR_ROW(PJMEDIA_EREMOTENODTMF, "Remote does not support DTMF"),
    ERR_ROW(PJMEDIA_RTP_EINDTMF, "Invalid DTMF digit"),
    ERR_ROW(PJMEDIA_RTP_EREMNORFC2833, "Remote does not support RFC 2833"),
    ERR_ROW(PJMEDIA_EBADFMT, "Bad format"),
    ERR_ROW(PJMEDIA_CODEC_ELTRTOOOLD, "LTR older than its validity"),

    ERR_ROW(PJMEDIA_RTP_EINPKT, "Invalid RTP packet"),
    ERR_ROW(PJMEDIA_RTP_EINPACK, "Invalid RTP packing (internal error)"),
    ERR_ROW(PJMEDIA_RTP_EINVER, "Invalid RTP version"),
    ERR_ROW(PJMEDIA_RTP_EINSSRC, "RTP packet SSRC id mismatch"),
    ERR_ROW(PJMEDIA_RTP_EINPT, "RTP packet payload type mismatch"),
    ERR_ROW(PJMEDIA_RTP_EINLEN, "Invalid RTP packet length"),
    ERR_ROW(PJMEDIA_RTP_ESESSRESTART, "RTP session restarted"),
    ERR_ROW(PJMEDIA_RTP_ESESSPROBATION, "RTP session in probation"),
    ERR_ROW(PJMEDIA_RTP_EBADSEQ, "Bad sequence number in RTP packet"),
    ERR_ROW(PJMEDIA_RTP_EBADDEST, "RTP media port destination is not configured"),
    ERR_ROW(PJMEDIA_RTP_ENOCONFIG, "RTP is not configured"),

    ERR_ROW(PJMEDIA_ENOTCOMPATIBLE, "Media ports are not compatible"),
    ERR_ROW(PJMEDIA_ENCCLOCKRATE, "Media ports have incompatible clock rate"),
    ERR_ROW(PJMEDIA_ENCSAMPLESPFRAME, "Media ports have incompatible samples per frame"),
    ERR_ROW(PJMEDIA_ENCTYPE, "Media ports have incompatible media type"),
    ERR_ROW(PJMEDIA_ENCBITS, "Media ports have incompatible bits per sample"),
    ERR_ROW(PJMEDIA_ENCBYTES, "Media ports have incompatible bytes per frame"),
    ERR_ROW(PJMEDIA_ENCCHANNEL, "Media ports have incompatible number of channels"),

    ERR_ROW(PJMEDIA_ENOTVALIDWAVE, "Not a valid WAVE file"),
    ERR_ROW(PJMEDIA_EWAVEUNSUPP, "Unsupported WAVE file format"),
    ERR_ROW(PJMEDIA_EWAVETOOSHORT, "WAVE file too short"),
    ERR_ROW(PJMEDIA_EFRMFILETOOBIG, "Sound frame too large for file buffer"),
    ERR_ROW(PJMEDIA_EAVIUNSUPP, "Unsupported AVI file format"),

    ERR_ROW(PJMEDIA_ENOSNDREC, "No suitable sound capture device"),
    ERR_ROW(PJMEDIA_ENOSNDPLAY, "No suitable sound playback device"),
    ERR_ROW(PJMEDIA_ESNDINDEVID, "Invalid sound device ID"),
    ERR_ROW(PJMEDIA_ESNDINSAMPLEFMT, "Invalid sample format for sound device"),

    ERR_ROW(PJMEDIA_SRTP_ECRYPTONOTMATCH, "SRTP crypto-suite name does not match the offerer tag"),
    ERR_ROW(PJMEDIA_SRTP_EINKEYLEN, "Invalid SRTP key length for specific crypto"),
    ERR_ROW(PJMEDIA_SRTP_ENOTSUPCRYPTO, "Unsupported SRTP crypto-suite"),
    ERR_ROW(PJMEDIA_SRTP_ESDPAMBIGUEANS, "SRTP SDP contains ambiguous answer"),
    ERR_ROW(PJMEDIA_SRTP_ESDPDUPCRYPTOTAG, "Duplicated SRTP crypto tag"),
    ERR_ROW(PJMEDIA_SRTP_ESDPINCRYPTO, "Invalid SRTP crypto attribute"),
    ERR_ROW(PJMEDIA_SRTP_ESDPINCRYPTOTAG, "Invalid SRTP crypto tag"),
    ERR_ROW(PJMEDIA_SRTP_ESDPINTRANSPORT, "Invalid SDP media transport for SRTP"),
    ERR_ROW(PJMEDIA_SRTP_ESDPREQCRYPTO, "SRTP crypto attribute required"),
    ERR_ROW(PJMEDIA_SRTP_ESDPREQSECTP, "Secure transport required in SDP media descriptor"),
};

#undef ERR_ROW

// A lookup that halves the table would miss a code whose row stands out of order, and that code
// would then come out as an unknown error although its text exists. Because kRows is constexpr,
// the order can be tested while compiling, so a new row in the wrong place stops the build instead
// of failing at run time. Place a new row by the numeric value of its constant, not by its name or
// subject group.
static_assert(ko_errno_rows_sorted(kRows), "rows sorted by code");

/* The SRTP library's status texts, in its numbering: the only copy, also
 * read by the SRTP transport's log lines. */
const char *const kSrtpTexts[] = {
    "ok",
    "unspecified failure",
    "unsupported parameter",
    "couldn't allocate memory",
    "couldn't deallocate properly",
    "couldn't initialize",
    "can't process as much data as requested",
    "authentication failure",
    "cipher failure",
    "replay check failed (bad index)",
    "replay check failed (index too old)",
    "algorithm failed test routine",
    "unsupported operation",
    "no appropriate context found",
    "unable to perform desired validation",
    "can't use key any more",
    "error in use of socket",
    "error in use POSIX signals",
    "nonce check failed",
    "couldn't read data",
    "couldn't write data",
    "error pasring data",
    "error encoding data",
    "error while using semaphores",
    "error while using pfkey",
};

// The position in the array is the code itself, so "ok" answers 0, "authentication failure"
// answers 7 and the last text answers 24. This check catches a text that was dropped or added, but
// not two that changed places: the order has to be kept by hand, and a text put in the middle
// would shift the meaning of every later code.
static_assert(PJ_ARRAY_SIZE(kSrtpTexts) == 25, "one text per SRTP code, 0 to 24");

} // namespace

// Takes the library's own number, not a pj_status_t: pjmedia_strerror subtracts its base before
// calling. The result points to a constant string that lives as long as the program and must not
// be freed. A code without a text gives nullptr, which leaves the wording of the fallback to the
// caller, so each caller has to test the result before using it.
PJ_DEF(const char *) pjmedia_libsrtp_status_text(int status)
{
    // The array size is an unsigned value, so the cast keeps the comparison between signed
    // numbers. Both ends need a test because status is used directly as an index: -1 is turned
    // away by the first half, 25 by the second, and 24 is the highest value that gets through.
    if (status < 0 || status >= (int)PJ_ARRAY_SIZE(kSrtpTexts))
        return nullptr;
    return kSrtpTexts[status];
}

// Turns a status code into text in the caller's buffer. The SRTP range is tried first and answers
// by itself, with a known text or a numbered fallback; the remaining codes go through the sorted
// table, and what is not found there ends in the general fallback. Every path returns a pj_str_t,
// so a caller needs no separate error check, only a look at the length if it may have passed no
// buffer.
PJ_DEF(pj_str_t) pjmedia_strerror(pj_status_t statcode, char *buf, pj_size_t bufsize)
{
    // This is the answer when there is no room to write: the pointer is whatever the caller gave,
    // possibly null, and the length is 0. Callers should therefore go by the length and not read
    // the pointer as a C string, since nothing, not even a terminator, has been written in this
    // case.
    pj_str_t empty = {buf, 0};
    /* Nothing can be written into no buffer; the runtime's own caller never
     * passes one, a direct caller might. */
    if (!buf || bufsize == 0)
        return empty;

    // Starts as the empty view of buf, so it holds defined values before its address is handed to
    // the helpers that write the text.
    pj_str_t out = empty;
    // Both ends belong to the range. Each way through this block returns, so a code from here
    // never reaches the kRows lookup, and a row added there for such a code would never be used.
    if (statcode >= PJMEDIA_LIBSRTP_ERRNO_START && statcode <= PJMEDIA_LIBSRTP_ERRNO_END) {
        // Brings the code back to the library's numbering, which starts at 0.
        // PJMEDIA_LIBSRTP_ERRNO_START + 7 becomes 7 and finds "authentication failure", while the
        // start value itself becomes 0 and finds "ok". An offset of 25 or more has no text, so the
        // fallback below is given that offset, the number the SRTP library itself would show, and
        // not the full status code.
        const int err = statcode - PJMEDIA_LIBSRTP_ERRNO_START;
        const char *text = pjmedia_libsrtp_status_text(err);
        if (text)
            ko_errno_copy_text(text, buf, bufsize, &out);
        else
            ko_errno_format_code("Unknown libsrtp error %d", err, buf, bufsize, &out);
        return out;
    }

    // Left unset on purpose of the lookup below: it is read only after ko_errno_table_find
    // reported PJ_SUCCESS, so keep every use inside that branch.
    const char *text;
    // The range test comes first and the && stops there when it fails, so the table is searched
    // only for codes of this framework. A code can lie in the range and still have no row; it then
    // leaves this condition in the same way as a foreign code and gets the numbered text at the
    // end.
    if (statcode >= PJMEDIA_ERRNO_START && statcode < PJMEDIA_ERRNO_START + PJMEDIA_ERRNO_SPACE - 1 &&
        ko_errno_table_find(kRows, PJ_ARRAY_SIZE(kRows), statcode, &text) == PJ_SUCCESS) {
        // The stored text already carries the name of its constant, because ERR_ROW turns its
        // unexpanded argument into a string. PJMEDIA_EBADFMT, for example, gives "Bad format
        // (PJMEDIA_EBADFMT)", with the name and not the number in the brackets.
        ko_errno_copy_text(text, buf, bufsize, &out);
        return out;
    }

    // Here the complete status code is passed on, with no base subtracted, unlike the SRTP
    // fallback above. The number in this message can thus be compared directly with the value the
    // failing call returned.
    ko_errno_format_code("Unknown pjmedia error %d", statcode, buf, bufsize, &out);
    return out;
}
