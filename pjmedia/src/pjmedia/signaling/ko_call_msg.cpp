/* Signaling message records: record lengths, the incoming record check and
 * the bounded helpers for the shared parts. */
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstddef>
#include <cstring>

/* Dispatch compares the first bytes of a record with the header; the
 * header's fields sit at fixed places on the 64-bit target. */
static_assert(offsetof(ko_call_common_header_t, kind) == 0, "kind first");
// The kind takes byte 0 and peer_jid starts at 65, which leaves 64 bytes for the call id.
static_assert(offsetof(ko_call_common_header_t, call_id) == 1, "call_id");
static_assert(offsetof(ko_call_common_header_t, peer_jid) == 65, "peer_jid");
// Checked only where pointers have 8 bytes, since their size and alignment move this field and the
// header's total size.
static_assert(sizeof(void *) != 8 || offsetof(ko_call_common_header_t, peer_user_jid) == 152,
              "peer_user_jid");
static_assert(sizeof(void *) != 8 || sizeof(ko_call_common_header_t) == 176,
              "common header is 176 bytes");

/* Each record type starts with its header. */
#define KO_HDR_FIRST(T) static_assert(offsetof(T, hdr) == 0, #T " header first")
// ko_call_msg_check and ko_call_msg_init cast a bare record pointer to the header before they know
// the record's type. That works only while the header sits at offset 0, so a new record type
// belongs in this list too.
KO_HDR_FIRST(ko_call_msg);
KO_HDR_FIRST(ko_call_offer_t);
KO_HDR_FIRST(ko_call_accept_t);
KO_HDR_FIRST(ko_call_reject_t);
KO_HDR_FIRST(ko_call_terminate_t);
KO_HDR_FIRST(ko_call_transport_t);
KO_HDR_FIRST(ko_call_offer_ack_t);
KO_HDR_FIRST(ko_call_relay_latency_t);
KO_HDR_FIRST(ko_call_relay_election_t);
KO_HDR_FIRST(ko_call_interruption_t);
KO_HDR_FIRST(ko_call_mute_t);
KO_HDR_FIRST(ko_call_preaccept_t);
KO_HDR_FIRST(ko_call_video_state_t);
KO_HDR_FIRST(ko_call_notify_t);
KO_HDR_FIRST(ko_call_group_info_msg_t);
KO_HDR_FIRST(ko_call_rekey_t);
KO_HDR_FIRST(ko_call_peer_state_t);
KO_HDR_FIRST(ko_call_video_state_ack_t);
KO_HDR_FIRST(ko_call_flow_control_t);
KO_HDR_FIRST(ko_call_accept_ack_t);
KO_HDR_FIRST(ko_call_lobby_t);
KO_HDR_FIRST(ko_call_lobby_ack_t);
#undef KO_HDR_FIRST

/* A video state is read and written with the video information's layout. */
static_assert(offsetof(ko_call_video_state_t, dec) - offsetof(ko_call_video_state_t, state) ==
                  offsetof(ko_call_video_info_t, dec),
              "video state laid out as video information");

namespace {

const char *const kSender = "ko_call_msg";

/* Record size by kind; 0 for kinds without a record. */
const pj_size_t kSizes[KO_CALL_MSG_KIND_COUNT] = {
    0,                                  /* None */
    sizeof(ko_call_offer_t),
    sizeof(ko_call_receipt_t),          /* Offer Receipt */
    sizeof(ko_call_accept_t),
    sizeof(ko_call_reject_t),
    sizeof(ko_call_terminate_t),
    sizeof(ko_call_transport_t),
    sizeof(ko_call_offer_ack_t),        /* OfferAck */
    sizeof(ko_call_offer_ack_t),        /* OfferNack */
    sizeof(ko_call_relay_latency_t),
    sizeof(ko_call_relay_election_t),
    sizeof(ko_call_interruption_t),
    sizeof(ko_call_mute_t),
    sizeof(ko_call_preaccept_t),
    sizeof(ko_call_receipt_t),          /* AcceptReceipt */
    sizeof(ko_call_video_state_t),
    sizeof(ko_call_notify_t),
    sizeof(ko_call_group_info_msg_t),
    sizeof(ko_call_rekey_t),
    sizeof(ko_call_peer_state_t),
    sizeof(ko_call_video_state_ack_t),
    sizeof(ko_call_flow_control_t),
    0,                                  /* ActiveOnWebClient: never produced */
    sizeof(ko_call_accept_ack_t),
    sizeof(ko_call_lobby_t),
    sizeof(ko_call_lobby_ack_t),
};

// Looks at n bytes at most, so it can be used on an array that may have no terminator, where
// strlen would run on.
bool has_zero(const char *p, size_t n)
{
    return std::memchr(p, 0, n) != nullptr;
}

// Limits a stored count to the array it describes. The parameter has 64 bits so that the
// comparison comes before any narrowing: 4294967297 is cut to cap here, while narrowed to 32 bits
// first it would pass as 1.
unsigned bounded(pj_uint64_t count, size_t cap, const char *what)
{
    if (count <= cap)
        return (unsigned)count;
    PJ_LOG(2, (kSender, "%s count %llu past its %u entries, using %u", what,
               (unsigned long long)count, (unsigned)cap, (unsigned)cap));
    return (unsigned)cap;
}

} // namespace

/* ------------------------------------------------------ length and check */

PJ_DEF(pj_size_t) ko_call_msg_get_size(int kind)
{
    // The kind can come straight from a record's first byte, so it is range checked before it
    // indexes the table.
    if (kind < 0 || kind >= KO_CALL_MSG_KIND_COUNT)
        return 0;
    // The table is positional: its entries must stay in the order of the kind values. A kind added
    // at the end without an entry reads as 0, and both ko_call_msg_check and ko_call_msg_init then
    // refuse it.
    return kSizes[kind];
}

// Asks only that both texts end inside their arrays, so that they can be read as C strings later.
// An empty text passes, and neither the kind nor peer_user_jid is looked at.
PJ_DEF(int) ko_call_common_header_is_valid(const ko_call_common_header_t *header)
{
    if (!header)
        return 0;
    return has_zero(header->call_id, sizeof(header->call_id)) &&
           has_zero(header->peer_jid, sizeof(header->peer_jid));
}

// Tests from the outside in: enough bytes for a header, then terminated header texts, then the
// exact length for the kind. Counts inside the record are not examined, so readers still need the
// count functions at the end.
PJ_DEF(ko_call_msg_check_t) ko_call_msg_check(const void *record, pj_size_t len)
{
    // Must come first, as the later steps read header fields from the record.
    if (!record || len < sizeof(ko_call_common_header_t))
        return KO_CALL_MSG_SHORT;
    const ko_call_common_header_t *hdr = static_cast<const ko_call_common_header_t *>(record);
    if (!ko_call_common_header_is_valid(hdr))
        return KO_CALL_MSG_BAD_HEADER;
    pj_size_t want = ko_call_msg_get_size(hdr->kind);
    // A kind with no record has size 0 and ends here as a bad length, as does a record even one
    // byte longer or shorter than its type.
    if (want == 0 || len != want)
        return KO_CALL_MSG_BAD_LEN;
    return KO_CALL_MSG_WHOLE;
}

/* ------------------------------------------------------------ shared parts */

PJ_DEF(pj_status_t) ko_call_msg_init(void *record, pj_size_t size, int kind)
{
    // The caller's size must match the table before anything is written, so a buffer whose size
    // doesn't fit the kind is refused untouched.
    pj_size_t want = ko_call_msg_get_size(kind);
    if (!record || want == 0 || size != want)
        return PJ_EINVAL;
    // Everything but the kind starts as zero. Parts whose unset value is not zero, such as relay
    // information or capability blobs, still need their own init function afterwards.
    std::memset(record, 0, size);
    static_cast<ko_call_common_header_t *>(record)->kind = (pj_uint8_t)kind;
    return PJ_SUCCESS;
}

// Copies up to the first zero or len bytes, whichever is shorter, and always terminates dst. A
// text that is too long is cut, not refused: "abcdef" with len 6 into 4 bytes leaves "abc" and
// returns PJ_ETOOBIG, so dst is usable even then.
PJ_DEF(pj_status_t) ko_call_msg_set_text(char *dst, pj_size_t size, const char *src,
                                         pj_size_t len)
{
    if (!dst || size == 0)
        return PJ_EINVAL;
    pj_size_t n = 0;
    // A null source counts as empty text: n stays 0, dst is cleared and the result is PJ_SUCCESS.
    if (src) {
        /* Never past len: the source may be a stanza text without a zero. */
        const void *z = std::memchr(src, 0, len);
        n = z ? (pj_size_t)(static_cast<const char *>(z) - src) : len;
    }
    pj_status_t status = PJ_SUCCESS;
    // One byte is kept for the terminator. The subtraction can't wrap because size 0 was refused
    // above.
    if (n > size - 1) {
        n = size - 1;
        status = PJ_ETOOBIG;
    }
    if (n)
        std::memcpy(dst, src, n);
    // Writes the terminator and clears the rest, so no tail of a longer earlier text stays in the
    // record. With size 8 and n 3, five bytes are zeroed.
    std::memset(dst + n, 0, size - n);
    return status;
}

PJ_DEF(void) ko_call_relay_info_init(ko_call_relay_info_t *info)
{
    if (!info)
        return;
    std::memset(info, 0, sizeof(*info));
    // Has to follow the memset, which would otherwise overwrite the none value with 0.
    info->transaction_id = KO_CALL_MSG_NONE_U32;
}

PJ_DEF(void) ko_call_capability_blob_init(ko_call_capability_blob_t *blob)
{
    if (!blob)
        return;
    std::memset(blob, 0, sizeof(*blob));
    // Keeps a blob that was never set distinct from one set with version 0.
    blob->version = -1;
}

PJ_DEF(void) ko_call_device_info_init(ko_call_device_info_t *dev)
{
    if (!dev)
        return;
    std::memset(dev, 0, sizeof(*dev));
    dev->pid = KO_CALL_MSG_NONE_PID;
    // The memset above also covers this nested blob, so its -1 version must be put in afterwards.
    ko_call_capability_blob_init(&dev->capability);
}

PJ_DEF(void) ko_call_participant_info_init(ko_call_participant_info_t *part)
{
    if (!part)
        return;
    std::memset(part, 0, sizeof(*part));
    part->state = 1;
    // Runs over the whole array although device_count is 0, so each slot already holds its none
    // values before it is counted.
    for (ko_call_device_info_t &dev : part->devices)
        ko_call_device_info_init(&dev);
}

PJ_DEF(void) ko_call_fs_upload_options_init(ko_call_fs_upload_options_t *opts)
{
    if (!opts)
        return;
    std::memset(opts, 0, sizeof(*opts));
    opts->userrate_interval = KO_CALL_MSG_NONE_U32;
}

PJ_DEF(pj_status_t) ko_call_candidate_list_add(ko_call_candidate_list_t *list,
                                               const ko_call_candidate_t *cand)
{
    if (!list || !cand)
        return PJ_EINVAL;
    // Testing with >= also refuses a count that is already past the array, which == would let
    // through to an out-of-range write.
    if (list->count >= KO_CALL_MSG_MAX_CANDIDATES) {
        PJ_LOG(3, (kSender, "candidate list full (%u), candidate dropped", (unsigned)list->count));
        return PJ_ETOOMANY;
    }
    list->candidates[list->count++] = *cand;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_destination_list_add(ko_call_destination_list_t *list,
                                                 struct ko_call_jid_t *jid)
{
    if (!list || !jid)
        return PJ_EINVAL;
    if (list->count >= KO_CALL_MSG_MAX_DESTINATIONS) {
        PJ_LOG(3, (kSender, "destination list full (%llu), destination dropped",
                   (unsigned long long)list->count));
        return PJ_ETOOMANY;
    }
    // The list keeps the pointer, not a copy, so the JID must live as long as the list is used.
    list->jids[list->count++] = jid;
    return PJ_SUCCESS;
}

// Appends one token, or leaves the list as it was on any error. Null bytes with len 0 are accepted
// and add an empty token.
PJ_DEF(pj_status_t) ko_call_relay_info_add_token(ko_call_relay_info_t *info,
                                                 const pj_uint8_t *bytes, pj_size_t len)
{
    if (!info || (!bytes && len))
        return PJ_EINVAL;
    if (info->token_count >= KO_CALL_MSG_MAX_TOKENS) {
        PJ_LOG(3, (kSender, "relay token list full (%u), token dropped",
                   (unsigned)info->token_count));
        return PJ_ETOOMANY;
    }
    if (len > KO_CALL_MSG_TOKEN_SIZE) {
        PJ_LOG(3, (kSender, "relay token of %u bytes is above %u, dropped", (unsigned)len,
                   (unsigned)KO_CALL_MSG_TOKEN_SIZE));
        return PJ_ETOOBIG;
    }
    // This takes the slot by raising the count, so every check that can fail has to stand before
    // it.
    ko_call_relay_token_t &tok = info->tokens[info->token_count++];
    std::memset(&tok, 0, sizeof(tok));
    if (len)
        std::memcpy(tok.bytes, bytes, len);
    tok.length = (pj_uint32_t)len;
    return PJ_SUCCESS;
}

// Replaces the key as a whole. One that is too long is refused rather than cut, unlike text in
// ko_call_msg_set_text, and the earlier key and its length remain.
PJ_DEF(pj_status_t) ko_call_relay_info_set_key(ko_call_relay_info_t *info,
                                               const pj_uint8_t *bytes, pj_size_t len)
{
    if (!info || (!bytes && len))
        return PJ_EINVAL;
    if (len > KO_CALL_MSG_RELAY_KEY_SIZE) {
        PJ_LOG(3, (kSender, "relay key of %u bytes is above %u, dropped", (unsigned)len,
                   (unsigned)KO_CALL_MSG_RELAY_KEY_SIZE));
        return PJ_ETOOBIG;
    }
    // Clears the full buffer so that a shorter key doesn't leave the last bytes of a longer one
    // behind it.
    std::memset(info->relay_key, 0, sizeof(info->relay_key));
    if (len)
        std::memcpy(info->relay_key, bytes, len);
    info->relay_key_len = (pj_uint32_t)len;
    return PJ_SUCCESS;
}

// Sets version, mask and length together, and changes none of them on an error. With len 0 the
// version is still stored, beside a cleared mask.
PJ_DEF(pj_status_t) ko_call_capability_blob_set(ko_call_capability_blob_t *blob,
                                                pj_int32_t version, const pj_uint8_t *bytes,
                                                pj_size_t len)
{
    if (!blob || (!bytes && len))
        return PJ_EINVAL;
    if (len > KO_CALL_MSG_CAPABILITY_SIZE) {
        PJ_LOG(3, (kSender, "capability of %u bytes is above %u, dropped", (unsigned)len,
                   (unsigned)KO_CALL_MSG_CAPABILITY_SIZE));
        return PJ_ETOOBIG;
    }
    std::memset(blob->mask, 0, sizeof(blob->mask));
    if (len)
        std::memcpy(blob->mask, bytes, len);
    blob->version = version;
    blob->length = (pj_uint32_t)len;
    return PJ_SUCCESS;
}

/* ----------------------------------------------------------- usable counts */

PJ_DEF(unsigned) ko_call_candidate_list_count(const ko_call_candidate_list_t *list)
{
    // Loops over the array should take their limit from here, not from the raw field, because
    // ko_call_msg_check accepts a record whatever its counts say. The stored count itself is not
    // corrected.
    return list ? bounded(list->count, KO_CALL_MSG_MAX_CANDIDATES, "candidate") : 0;
}

PJ_DEF(unsigned) ko_call_destination_list_count(const ko_call_destination_list_t *list)
{
    return list ? bounded(list->count, KO_CALL_MSG_MAX_DESTINATIONS, "destination") : 0;
}

PJ_DEF(unsigned) ko_call_relay_list_count(const ko_call_relay_list_t *list)
{
    return list ? bounded(list->count, KO_CALL_MAX_RELAYS, "relay") : 0;
}

PJ_DEF(unsigned) ko_call_relay_token_count(const ko_call_relay_info_t *info)
{
    return info ? bounded(info->token_count, KO_CALL_MSG_MAX_TOKENS, "relay token") : 0;
}

PJ_DEF(unsigned) ko_call_relay_token_length(const ko_call_relay_token_t *token)
{
    // Limits the bytes of one token; the number of tokens is limited separately by
    // ko_call_relay_token_count.
    return token ? bounded(token->length, KO_CALL_MSG_TOKEN_SIZE, "relay token byte") : 0;
}

PJ_DEF(unsigned) ko_call_relay_key_length(const ko_call_relay_info_t *info)
{
    return info ? bounded(info->relay_key_len, KO_CALL_MSG_RELAY_KEY_SIZE, "relay key byte") : 0;
}

PJ_DEF(unsigned) ko_call_capability_blob_length(const ko_call_capability_blob_t *blob)
{
    return blob ? bounded(blob->length, KO_CALL_MSG_CAPABILITY_SIZE, "capability byte") : 0;
}

PJ_DEF(unsigned) ko_call_participant_device_count(const ko_call_participant_info_t *part)
{
    // Covers one participant, so it has to be asked again for each one that
    // ko_call_group_info_participant_count admits.
    return part ? bounded(part->device_count, KO_CALL_MSG_MAX_DEVICES, "device") : 0;
}

PJ_DEF(unsigned) ko_call_group_info_participant_count(const ko_call_group_info_t *group)
{
    return group ? bounded(group->participant_count, KO_CALL_MSG_MAX_PARTICIPANTS, "participant")
                 : 0;
}

PJ_DEF(unsigned) ko_call_relay_latency_count(const ko_call_relay_latency_t *msg)
{
    return msg ? bounded(msg->latency_count, KO_CALL_MSG_MAX_LATENCIES, "relay latency") : 0;
}

PJ_DEF(unsigned) ko_call_rekey_key_length(const ko_call_rekey_t *msg)
{
    // The result is the number of key bytes that may be read; 0 means either no message or an
    // empty key.
    return msg ? bounded(msg->key_len, KO_CALL_MSG_KEY_SIZE, "rekey key byte") : 0;
}

PJ_DEF(unsigned) ko_call_offer_video_count(const ko_call_offer_t *offer)
{
    // The missed-call event derives its has_video flag from this, so a null offer reads as one
    // without video.
    return offer ? bounded(offer->video_count, KO_CALL_MSG_MAX_VIDEOS, "video") : 0;
}

PJ_DEF(unsigned) ko_call_offer_key_length(const ko_call_offer_t *offer)
{
    return offer ? bounded(offer->key_len, KO_CALL_MSG_KEY_SIZE, "offer key byte") : 0;
}

PJ_DEF(unsigned) ko_call_offer_ack_params_count(const ko_call_offer_ack_t *ack)
{
    // Parameter sets and errors in an ack have separate counts and limits, so one result can't
    // serve as the bound for the other array.
    return ack ? bounded(ack->voip_params_count, KO_CALL_MSG_MAX_ACK_PARAMS, "parameter set") : 0;
}

PJ_DEF(unsigned) ko_call_offer_ack_error_count(const ko_call_offer_ack_t *ack)
{
    return ack ? bounded(ack->error_count, KO_CALL_MSG_MAX_ACK_ERRORS, "ack error") : 0;
}
