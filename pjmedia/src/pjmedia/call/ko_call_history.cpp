/* The call history file and the call record built at teardown. */
#include <pjmedia/call/ko_call_history.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/stream/vid_stream.h>
#include <pjmedia/transport/ko_transport_p2p.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <cstring>

// Opens the history storage in the application's folder and builds a call record from the
// transport and the video stream. Creation joins the folder and the fixed file name, then creates
// and loads the storage, and destruction closes that storage. For a record, the public addresses
// are looked up first and the video send rate is worked out second, and the first failure ends the
// work. Path, handle and storage are created with the caller's pool, which must outlive the
// history.
#define HISTORY_LOG(level, ...)                                                           \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

// Sender name for HISTORY_LOG, whose level is pasted into a function name and so must be a literal
// digit.
const char *const kSender = "ko_voip_history";

} // namespace

// The caller's out pointer is written only on full success, so after an error it still holds its
// old value.
PJ_DEF(pj_status_t) ko_voip_history_create(pj_pool_t *pool, const char *directory,
                                           ko_voip_history_t **out)
{
    if (!pool || !directory || !out)
        return PJ_EINVAL;
    /* The folder is the application's; refuse one that would put the file
     * somewhere it did not name (the root for an empty text). */
    const pj_size_t dir_len = strnlen(directory, KO_CALL_STORAGE_DIR_SIZE);
    // A length equal to the limit means strnlen found no terminator in that range, so the text is
    // too long or not terminated.
    if (dir_len == 0 || dir_len == KO_CALL_STORAGE_DIR_SIZE) {
        HISTORY_LOG(1, "ko_voip_history_create : Invalid storage directory, length:%u status:%d",
                    (unsigned)dir_len, PJ_EINVAL);
        return PJ_EINVAL;
    }
    // The 22 extra bytes must hold the slash, the file name and the terminator, which leaves at
    // most 20 characters for the name. A folder of 10 characters gives 32 bytes. A longer file
    // name needs a larger number here.
    const pj_size_t size = dir_len + 22;
    char *path = static_cast<char *>(pj_pool_alloc(pool, size));
    if (!path) {
        HISTORY_LOG(1, "ko_voip_history_create : Memory allocation for path failed, status:%d",
                    PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    if (PJ_SPRINTF_S(path, size, "%s/%s", directory, KO_VOIP_HISTORY_FILE_NAME) < 0)
        return PJ_EINVAL;
    HISTORY_LOG(4, "ko_storage path: %s", path);

    ko_storage_t *storage = nullptr;
    pj_status_t st = ko_storage_create(pool, path, &storage);
    if (st != PJ_SUCCESS) {
        HISTORY_LOG(1, "ko_storage_create error");
        return st;
    }
    // A failed load is only logged. On first use there is no file yet, and the history must still
    // come up with its storage empty.
    if (ko_storage_load(storage) != PJ_SUCCESS)
        HISTORY_LOG(1, "ko_storage_load failed (common reason: file does not exist)");

    ko_voip_history_t *h = PJ_POOL_ZALLOC_T(pool, ko_voip_history_t);
    if (!h) {
        HISTORY_LOG(1, "create ko_voip_history failed (PJ_POOL_ZALLOC_T returns NULL)");
        // Releasing the pool would not run the storage's own cleanup, so it is destroyed here
        // before the only pointer to it is lost.
        ko_storage_destroy(storage);
        return PJ_ENOMEM;
    }
    h->storage = storage;
    *out = h;
    return PJ_SUCCESS;
}

// Closes the storage but leaves the handle itself to the pool it came from.
PJ_DEF(pj_status_t) ko_voip_history_destroy(ko_voip_history_t *history)
{
    if (!history)
        return PJ_EINVAL;
    pj_status_t st = PJ_SUCCESS;
    if (history->storage)
        st = ko_storage_destroy(history->storage);
    // Cleared even if the destroy failed, so a second call finds nothing to destroy and returns
    // success.
    history->storage = nullptr;
    return st;
}

PJ_DEF(pj_status_t) ko_voip_history_save_call_record(ko_voip_history_t *history,
                                                     pjmedia_transport *transport,
                                                     pj_pool_t *pool, ko_call_ctx_t *call)
{
    if (!history || !transport || !pool || !call)
        return PJ_EINVAL;
    HISTORY_LOG(4, "%s: start", "ko_voip_history_save_call_record");
    ko_voip_history_call_record_t record;
    // Zeroing gives both address texts a terminator and the bitrate a defined value before
    // anything is filled in.
    pj_bzero(&record, sizeof(record));
    const pj_status_t st = ko_voip_history_generate_call_record(pool, transport, call, &record);
    HISTORY_LOG(4, "%s: end", "ko_voip_history_save_call_record");
    return st;
}

// Fills the caller's record in two steps. If the second one fails, the addresses from the first
// remain in the record although an error is returned.
PJ_DEF(pj_status_t) ko_voip_history_generate_call_record(pj_pool_t *pool,
                                                         pjmedia_transport *transport,
                                                         ko_call_ctx_t *call,
                                                         ko_voip_history_call_record_t *record)
{
    if (!pool || !transport || !call || !record)
        return PJ_EINVAL;
    pj_status_t st = ko_voip_history_set_self_and_peer_public_addr_str(
        pool, transport, record->call_self_ip_str, record->call_peer_ip_str);
    if (st != PJ_SUCCESS) {
        HISTORY_LOG(1, "%s: Failed to set self and peer public addr. Error status: %d",
                    "ko_voip_history_generate_call_record", st);
        return st;
    }
    HISTORY_LOG(4,
                "ko_voip_history_set_self_and_peer_public_addr_str: call_self_ip_str: %s, "
                "call_peer_ip_str: %s",
                record->call_self_ip_str, record->call_peer_ip_str);
    // Stream 0 is the one measured. A call without video has no such stream, so this step and the
    // whole function then return PJ_EINVAL.
    st = ko_voip_history_set_video_tx_bitrate(call, 0, record);
    if (st != PJ_SUCCESS) {
        HISTORY_LOG(1, "ko_voip_history_set_video_tx_bitrate error");
        return st;
    }
    HISTORY_LOG(4, "ko_voip_history_set_video_tx_bitrate: %u", record->video_tx_bitrate);
    return PJ_SUCCESS;
}

// Each text buffer must hold KO_VOIP_HISTORY_ADDR_TEXT bytes, since the plain pointers carry no
// size. Finding no public address is not an error: the text stays empty and the result is success.
PJ_DEF(pj_status_t) ko_voip_history_set_self_and_peer_public_addr_str(
    pj_pool_t *pool, pjmedia_transport *transport, char *self_text, char *peer_text)
{
    if (!pool || !transport || !self_text || !peer_text)
        return PJ_EINVAL;
    // Emptied before the candidates are read, so the caller gets valid empty texts even when
    // either list cannot be obtained.
    self_text[0] = '\0';
    peer_text[0] = '\0';
    ko_transport_cand_t local[KO_TRANSPORT_P2P_MAX_CANDS];
    ko_transport_cand_t remote[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned n_local = 0, n_remote = 0;
    if (ko_transport_p2p_get_local_candidates(transport, local, KO_TRANSPORT_P2P_MAX_CANDS,
                                              &n_local) != PJ_SUCCESS ||
        ko_transport_p2p_get_remote_candidates(transport, remote, KO_TRANSPORT_P2P_MAX_CANDS,
                                               &n_remote) != PJ_SUCCESS)
        return PJ_EINVAL;

    if (ko_voip_history_public_addr_text(local, n_local, self_text))
        HISTORY_LOG(4, "self_public_addr_str: %s", self_text);
    if (ko_voip_history_public_addr_text(remote, n_remote, peer_text))
        HISTORY_LOG(4, "peer_public_addr_str: %s", peer_text);
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) ko_voip_history_public_addr_text(const ko_transport_cand_t *cands,
                                                   unsigned count, char *text)
{
    if (!text)
        return PJ_FALSE;
    text[0] = '\0';
    if (!cands)
        return PJ_FALSE;
    const pj_sockaddr *found = nullptr;
    // The loop does not stop at the first match, so the last public address wins. With one private
    // candidate followed by public A and public B, the result is B.
    for (unsigned i = 0; i < count; ++i) {
        // The family is checked first, so only IPv4 and IPv6 addresses reach the private-range
        // test.
        const int af = cands[i].addr.addr.sa_family;
        if ((af == pj_AF_INET() || af == pj_AF_INET6()) && !is_private_address(&cands[i].addr))
            found = &cands[i].addr;
    }
    /* The printer answers a text of its own, not ours, when it fails. */
    if (!found || pj_sockaddr_print(found, text, KO_VOIP_HISTORY_ADDR_TEXT, 0) != text) {
        // A failed print may have left part of an address behind, so the buffer is emptied again.
        text[0] = '\0';
        return PJ_FALSE;
    }
    return text[0] ? PJ_TRUE : PJ_FALSE;
}

// Stores the average video send rate over the encoder's active time, in bits per second. On an
// error the record's bitrate is left as it was.
PJ_DEF(pj_status_t) ko_voip_history_set_video_tx_bitrate(ko_call_ctx_t *call, int stream_id,
                                                         ko_voip_history_call_record_t *record)
{
    if (!call || !record)
        return PJ_EINVAL;
    // With video disabled the stream is not even looked up, and the call ends in PJ_EINVAL, unlike
    // the KO_VOIP_HISTORY_ESTAT used for unreadable statistics.
    pjmedia_vid_stream *stream =
        call->video_enabled ? get_self_video_stream_by_id(call, stream_id) : nullptr;
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream_stat stat;
    pjmedia_vid_channel_stat ch;
    if (pjmedia_vid_stream_get_stat(stream, PJ_FALSE, &stat) != PJ_SUCCESS ||
        pjmedia_vid_stream_get_channel_stat(stream, PJ_FALSE, PJMEDIA_VID_CHANNEL_ENCODER, &ch,
                                            PJ_FALSE) != PJ_SUCCESS)
        return KO_VOIP_HISTORY_ESTAT;
    /* In 64 bits: a few megabytes sent would overflow 32. */
    const pj_uint64_t active_ms = ch.enc.active_ms;
    // Stays 0 when the encoder was never active, which also avoids a division by zero.
    pj_uint64_t bps = 0;
    if (active_ms)
        bps = stat.tx_bytes > UINT64_MAX / 8000u ? UINT64_MAX : stat.tx_bytes * 8000u / active_ms;
    // The field has 32 bits, so larger rates are held at the maximum instead of wrapping. In the
    // normal case, 1500000 bytes over 60000 ms give 12000000000 / 60000 = 200000 bits per second.
    if (bps > 0xFFFFFFFFull)
        bps = 0xFFFFFFFFull;
    record->video_tx_bitrate = (pj_uint32_t)bps;
    return PJ_SUCCESS;
}
