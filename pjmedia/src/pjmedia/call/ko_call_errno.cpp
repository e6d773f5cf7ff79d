/* The call engine's own status texts. */
#include <pjmedia/call/ko_call_errno.h>

#include <pjmedia/call/ko_errno_table.h>

#include <pj/log.h>
#include <pj/string.h>

namespace {

const char *const kSender = "ko_call";

/* Entry k is the text of KO_CALL_ERRNO_START + k. */
const char *const kTexts[] = {
    "ERROR: Undefined error",
    "ERROR: Call already started",
    "ERROR: Transport addr too early",
    "ERROR: Message ignored",
    "ERROR: Too many threads",
    "ERROR: Thread register error",
    "ERROR: Audio codec register error",
    "ERROR: Call not active",
    "ERROR: No media being transmitted",
    "ERROR: No media being received",
    "ERROR: voip stack not initialized",
    "ERROR: Unknown error",
    "ERROR: SRTP error",
    "ERROR: No elected relay",
    "ERROR: No active audio stream",
    "ERROR: Invalid call state for this op",
    "ERROR: No conference bridge present",
    "ERROR: Call capture already active",
    "ERROR: Video is not enabled",
    "ERROR: Audio access denied",
    "ERROR: Invalid video state",
    "ERROR: User already in the group call",
    "ERROR: User not in the group call",
    "ERROR: Exceeds maximum limit in a group call",
    "ERROR: No matching codec for group call",
    "ERROR: Group call not enabled",
    "ERROR: Can not start group call while switching from audio call to video call",
    "ERROR: Call id mismatch for pending call",
    "ERROR: Can not request video upgrade in a group call",
    "ERROR: Call id does not match pending call id while accepting pending call",
    "ERROR: Cannot place current call on hold",
    "ERROR: Cannot invite participant to group call while call on hold",
    "ERROR: Cannot upgrade while call on hold",
    "ERROR: No matching codec on peer for group call",
    "ERROR: Call is active somewhere else",
    "ERROR: No app data stream found when getting send/register API call",
    "ERROR: Cannot resume media streams while interrupted",
    "ERROR: Audio device is stale",
};

// ko_strerror bounds its index by the code constants and not by the array, so a missing text would
// be read past the end. Only the number of texts is checked here; their order must be kept by
// hand.
static_assert(PJ_ARRAY_SIZE(kTexts) == KO_CALL_ERRNO_LAST - KO_CALL_ERRNO_START + 1,
              "one text per code");

} // namespace

// Turns a status into its text by using the distance from KO_CALL_ERRNO_START as the table index.
// The returned string points into buf, so it is valid only as long as the caller's buffer.
PJ_DEF(pj_str_t) ko_strerror(pj_status_t code, char *buf, pj_size_t size)
{
    pj_str_t result;
    result.ptr = buf;
    result.slen = 0;
    if (!buf || size == 0)
        return result;
    pj_bzero(buf, size);

    // KO_CALL_ERRNO_START + 7 gives index 7, "ERROR: Call not active"; a code below the start
    // gives a negative index and is caught by the range test.
    pj_status_t index = code - KO_CALL_ERRNO_START;
    if (index < 0 || index > KO_CALL_ERRNO_LAST - KO_CALL_ERRNO_START) {
        if (4 <= pj_log_get_level())
            pj_log_4(kSender, "ko_strerror invalid error code: %d", code);
        // An unknown code falls back to entry 0, the undefined error, so the caller still has
        // something to print; the log line above has already kept the real code.
        index = 0;
    }
    /* The rest of the buffer stays zeroed: callers print the result as a
     * C string. */
    ko_errno_copy_text(kTexts[index], buf, size, &result);
    return result;
}
