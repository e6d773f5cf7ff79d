/* What the statistics texts share. */
#include <pjmedia/call/ko_call_stats_text.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/ko_codec_names.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstdio>
#include <cstring>

namespace {

/* The bounded helpers report their failures under this sender. */
const char *const kStrUtilSender = "pj_str_util";

} // namespace

// Writes the count as plain digits below 1000, with a K suffix up to 999999 and with an M suffix
// from 1000000 on, so 999 gives "999" and 1234567 gives "1.234567M".
PJ_DEF(pj_status_t) ko_call_byte_count_text(pj_uint64_t count, char *out, pj_size_t size)
{
    if (!out || size == 0)
        return PJ_EINVAL;
    const unsigned long long v = count;
    int len;
    if (v < 1000)
        len = pj_sprintf_s(out, size, "%llu", v);
    else if (v > 999999)
        len = pj_sprintf_s(out, size, "%llu.%lluM", v / 1000000, v % 1000000);
    else
        len = pj_sprintf_s(out, size, "%llu.%lluK", v / 1000, v % 1000);
    // A negative result is a failure and a length of size or more means the text did not fit.
    // Either way the buffer is emptied, so a caller that ignores the status still has a terminated
    // string.
    if (len < 0 || (pj_size_t)len >= size) {
        if (pj_log_get_level() >= 1)
            pj_log_1(kStrUtilSender, "pj_sprintf_s error %d, at %s:%u", len, __FILE__,
                     (unsigned)__LINE__);
        out[0] = '\0';
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}

PJ_DEF(const char *) ko_call_stream_path_kind_text(int kind)
{
    return media_path_type_name(kind);
}

PJ_DEF(const char *) ko_call_debug_path_kind_text(int kind)
{
    switch (kind) {
    case 0: return "Unknown";
    case 1: return "P2P";
    case 2: return "UDP Relay";
    case 3: return "TCP Relay";
    case 4: return "Mixed";
    default: return "Undefined";
    }
}

PJ_DEF(const char *) ko_call_network_medium_text(int medium)
{
    return network_medium_name(medium);
}

PJ_DEF(const char *) ko_call_transport_protocol_text(int protocol)
{
    return transport_protocol_name(protocol);
}

// Keeps at most the last four characters before the '@', or of the whole string when there is
// none: "12345678@host" gives "5678" and "ab@host" gives "ab".
PJ_DEF(pj_status_t) ko_call_peer_label(const char *jid, char *out, pj_size_t size)
{
    if (!out || size < KO_CALL_PEER_LABEL_SIZE)
        return PJ_EINVAL;
    // Cleared ahead of the null test, so a missing jid succeeds with an empty label.
    out[0] = '\0';
    if (!jid)
        return PJ_SUCCESS;
    const char *at = std::strchr(jid, '@');
    const pj_size_t user_len = at ? (pj_size_t)(at - jid) : std::strlen(jid);
    const pj_size_t n = user_len < 4 ? user_len : 4;
    std::memcpy(out, jid + user_len - n, n);
    out[n] = '\0';
    return PJ_SUCCESS;
}

PJ_DEF(const char *) ko_call_fourcc_codec_name(pj_uint32_t fourcc)
{
    const char *name = vid_codec_type_name(vid_codec_fourcc_to_type(fourcc));
    // The result goes into log formats as a string, so an unnamed codec becomes the word "null"
    // rather than a null pointer.
    return name ? name : "null";
}

// Hours are not wrapped into days. For 3723004 ms, sec is 3723, which splits into 1 hour, 2
// minutes, 3 seconds and 4 ms.
PJ_DEF(ko_call_time_parts_t) ko_call_split_ms(pj_uint64_t ms)
{
    ko_call_time_parts_t t;
    const pj_uint64_t sec = ms / 1000;
    t.hours = (long)(sec / 3600);
    t.minutes = (long)((sec % 3600) / 60);
    t.seconds = (long)(sec % 60);
    t.msec = (long)(ms % 1000);
    return t;
}

// elapsed_ms is ignored when updated is false. Otherwise 3723004 ms reads "01h:02m:03.004s ago".
PJ_DEF(pj_status_t) ko_call_last_update_text(pj_bool_t updated, pj_uint64_t elapsed_ms,
                                             char *out, pj_size_t size)
{
    if (!out || size == 0)
        return PJ_EINVAL;
    int len;
    if (!updated) {
        len = pj_sprintf_s(out, size, "%s", "never");
    } else {
        const ko_call_time_parts_t t = ko_call_split_ms(elapsed_ms);
        len = pj_sprintf_s(out, size, "%02ldh:%02ldm:%02ld.%03lds ago", t.hours, t.minutes,
                           t.seconds, t.msec);
    }
    if (len < 0 || (pj_size_t)len >= size) {
        out[0] = '\0';
        return PJ_ETOOSMALL;
    }
    return PJ_SUCCESS;
}
