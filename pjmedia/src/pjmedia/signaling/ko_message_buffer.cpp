/* The message buffer for early signaling messages: verdicts, keeping,
 * replay and ageing. */
#include <pjmedia/signaling/ko_message_buffer.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_call_jid.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstring>

namespace {

const char *const kSender = "ko_message_buffer";

// The level is pasted into the function name, so it must be a literal digit such as 3 or 4; a
// variable would not compile. The arguments are evaluated only when that level is enabled, so
// nothing the program depends on may happen inside them.
#define MB_LOG(level, ...)                                                                \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

// The array's sizeof counts the terminator, so code that compares or appends the suffix takes one
// off.
const char kCallSuffix[] = "@" KO_CALL_JID_CALL_SERVER;

// Measured from timestamp zero, so a single reading means little and callers work with
// differences. The ignored parameter gives the function the shape of a clock callback, which lets
// it stand in now_ms.
pj_uint64_t runtime_now_ms(void *)
{
    pj_timestamp zero, now;
    zero.u64 = 0;
    pj_get_timestamp(&now);
    return pj_elapsed_msec64(&zero, &now);
}

// Falls back to the runtime clock when no callback is stored, so callers need not test for one.
pj_uint64_t now_ms(const MessageBuffer *buf)
{
    return buf->now_ms ? buf->now_ms(buf->clock_user) : runtime_now_ms(nullptr);
}

/* A call id as a terminated text of at most 63 characters; "" for NULL. */
void call_id_text(const char *id, char out[MESSAGE_BUFFER_CALL_ID_SIZE])
{
    // Zeroing the whole field first supplies the terminator, because at most SIZE - 1 bytes are
    // copied over it. It also means that a ring slot being reused keeps no tail of a longer id it
    // held before.
    std::memset(out, 0, MESSAGE_BUFFER_CALL_ID_SIZE);
    if (id)
        std::memcpy(out, id, strnlen(id, MESSAGE_BUFFER_CALL_ID_SIZE - 1));
}

// NULL on either side is no match, but two empty ids are equal. Where an empty id means "no call",
// the caller has to test for that itself, as message_buffer_preprocess does for the current call.
bool same_call_id(const char *a, const char *b)
{
    return a && b && std::strncmp(a, b, MESSAGE_BUFFER_CALL_ID_SIZE) == 0;
}

/* The sender's JID text is that of a group call JID. */
bool peer_is_call_jid(const ko_call_msg *msg)
{
    const char *jid = msg->hdr.peer_jid;
    pj_size_t n = strnlen(jid, sizeof(msg->hdr.peer_jid));
    // The length test comes first so that jid + n - s cannot point before the field when the text
    // is shorter than the suffix. The text length itself is bounded by the field size, in case the
    // field is filled to its end.
    pj_size_t s = sizeof(kCallSuffix) - 1;
    return n >= s && std::memcmp(jid + n - s, kCallSuffix, s) == 0;
}

void load_settings(MessageBuffer *buf, const message_buffer_send_handler_t *send,
                   const char *call_id)
{
    // Set before the outcome is known: when the loader fails, the three flags keep their former
    // values and the next attempt comes with the next offer or offer ack. Without a loader all
    // three are switched off.
    buf->settings_loaded = 1;
    if (!send || !send->load_settings) {
        buf->callee_buffering = 0;
        buf->group_call_log_updates = 0;
        buf->multi_device = 0;
        return;
    }
    // Cleared first, so a field that the loader leaves alone reads as off.
    message_buffer_settings_t s;
    pj_bzero(&s, sizeof(s));
    if (send->load_settings(send->user_data, call_id, &s) != PJ_SUCCESS)
        return;
    MB_LOG(4, "MessageBuffer Application settings loaded enable_callee_message_buffer is %d",
           s.callee_buffering);
    buf->callee_buffering = s.callee_buffering ? 1 : 0;
    // A level is reduced to a flag here: level 1 gives 0, level 2 and above give 1.
    buf->group_call_log_updates = s.group_call_log_level >= 2 ? 1 : 0;
    buf->multi_device = s.multi_device ? 1 : 0;
}

/* Tells the server that this device is not in the group call `call_id`. */
void send_terminate_to_call(const message_buffer_send_handler_t *send, const ko_call_msg *msg,
                            const char *call_id)
{
    if (!send || !send->send) {
        MB_LOG(3, "MessageBuffer no sender for the terminate of call %s", call_id);
        return;
    }
    ko_call_terminate_t t;
    ko_call_msg_init(&t, sizeof(t), kMessageTypeTerminate);
    std::memcpy(t.hdr.call_id, call_id, strnlen(call_id, sizeof(t.hdr.call_id) - 1));
    /* 63 characters of id and the suffix fit in the 80 of the field. */
    pj_size_t n = strnlen(t.hdr.call_id, sizeof(t.hdr.call_id));
    std::memcpy(t.hdr.peer_jid, t.hdr.call_id, n);
    std::memcpy(t.hdr.peer_jid + n, kCallSuffix, sizeof(kCallSuffix) - 1);
    t.hdr.call_creator_device_jid = msg->hdr.call_creator_device_jid;
    // The terminate lives on this stack frame, so the pointer handed to the callback is good only
    // until the callback returns. A failure is logged and goes no further: the verdict in
    // message_buffer_preprocess is the same either way.
    pj_status_t status = send->send(send->user_data, (const ko_call_msg *)&t,
                                    (pj_ssize_t)sizeof(t));
    if (status != PJ_SUCCESS)
        MB_LOG(3, "MessageBuffer sending terminate for call %s failed: %d", call_id, status);
}

// Takes the entry off its list but frees nothing, since pool memory cannot be returned piece by
// piece. The replay depends on this: it unlinks its entries first and reads them afterwards. The
// test keeps the unsigned count from wrapping below 0.
void unlink_entry(MessageBuffer *buf, message_buffer_entry_t *e)
{
    pj_list_erase(e);
    if (buf->kept_count > 0)
        --buf->kept_count;
}

/* Entry memory goes only with the whole pool, and never under a record
 * that a replay is still handing out. */
void reset_pool_if_empty(MessageBuffer *buf)
{
    // An empty kept list is not enough, because a replay moves its entries to a list of its own
    // and they still live in this pool. Until the reset happens, the memory of entries already
    // dropped goes on counting against the byte limit in message_buffer_keep.
    if (pj_list_empty(&buf->kept) && buf->replaying == 0 && buf->internal_pool) {
        pj_pool_reset(buf->internal_pool);
        buf->kept_count = 0;
    }
}

} // namespace

// Uses two pools: one holds the record for its whole life, the other holds the kept messages and
// can be reset at any quiet moment without losing the record. *out is written only on success, and
// each failure releases what was created before it.
PJ_DEF(pj_status_t) message_buffer_create(pj_pool_factory *factory, MessageBuffer **out)
{
    if (!factory || !out)
        return PJ_EINVAL;
    pj_pool_t *pool = pj_pool_create(factory, "message_buffer", 256, 256);
    if (!pool)
        return PJ_ENOMEM;
    MessageBuffer *buffer = PJ_POOL_ZALLOC_T(pool, MessageBuffer);
    if (!buffer) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    buffer->pool = pool;
    buffer->internal_pool = pj_pool_create(factory, "message_buffer internal", 2000, 1000);
    if (!buffer->internal_pool) {
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    // Links the list head to itself, which is how an empty list looks. The walks below end on
    // reaching the head again, so they need this even when nothing was ever kept.
    pj_list_init(&buffer->kept);
    buffer->now_ms = &runtime_now_ms;
    *out = buffer;
    return PJ_SUCCESS;
}

PJ_DEF(void) message_buffer_cleanup(MessageBuffer *buffer)
{
    if (!buffer)
        return;
    if (4 <= pj_log_get_level())
        pj_log_4(kSender, "MessageBuffer clean up");
    // Released before the record's own pool, since the pointer to it is stored in the record and
    // would be gone afterwards.
    if (buffer->internal_pool) {
        pj_pool_release(buffer->internal_pool);
        buffer->internal_pool = nullptr;
    }
    pj_pool_release(buffer->pool);      /* the record lives in it */
}

// A null callback restores the runtime clock and drops the user data with it. Entries already kept
// carry times of the former clock, so a change of clock belongs before the first message is kept;
// otherwise ages are taken between two unrelated time bases.
PJ_DEF(void) message_buffer_set_clock(MessageBuffer *buf, message_buffer_clock_func *now_ms,
                                      void *user_data)
{
    if (!buf)
        return;
    buf->now_ms = now_ms ? now_ms : &runtime_now_ms;
    buf->clock_user = now_ms ? user_data : nullptr;
}

/* ------------------------------------------------------------------ rings */

PJ_DEF(pj_bool_t) message_buffer_ring_contains(const char *call_id,
                                               const char ring[][MESSAGE_BUFFER_CALL_ID_SIZE])
{
    // An empty id is refused because free slots are empty strings: it would match the first of
    // them and be reported as present.
    if (!call_id || !ring || call_id[0] == '\0')
        return PJ_FALSE;
    for (int i = 0; i < MESSAGE_BUFFER_RING_SIZE; ++i) {
        if (std::strncmp(ring[i], call_id, MESSAGE_BUFFER_CALL_ID_SIZE) == 0)
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

PJ_DEF(void) message_buffer_ring_add(const char *call_id,
                                     char ring[][MESSAGE_BUFFER_CALL_ID_SIZE], pj_int32_t *pos)
{
    if (!call_id || !ring || !pos || call_id[0] == '\0')
        return;
    // An id that is already there keeps its place, so repeated messages of one call neither use up
    // slots nor postpone the moment at which the id is overwritten.
    if (message_buffer_ring_contains(call_id, ring))
        return;
    pj_int32_t at = *pos;
    // A position outside the ring starts again at 0, so the index below stays inside the array. In
    // a full ring the slot at this position holds the oldest id, which is the one replaced; after
    // the last slot the position wraps to 0.
    if (at < 0 || at >= MESSAGE_BUFFER_RING_SIZE)
        at = 0;
    call_id_text(call_id, ring[at]);
    *pos = (at + 1) % MESSAGE_BUFFER_RING_SIZE;
}

PJ_DEF(void) message_buffer_ring_remove(const char *call_id,
                                        char ring[][MESSAGE_BUFFER_CALL_ID_SIZE])
{
    if (!call_id || !ring || call_id[0] == '\0')
        return;
    // Slots are blanked where they are and the write position stays put, so a hole is filled again
    // only when the position comes round to it.
    for (int i = 0; i < MESSAGE_BUFFER_RING_SIZE; ++i) {
        if (std::strncmp(ring[i], call_id, MESSAGE_BUFFER_CALL_ID_SIZE) == 0)
            std::memset(ring[i], 0, MESSAGE_BUFFER_CALL_ID_SIZE);
    }
}

/* ---------------------------------------------------------------- entries */

PJ_DEF(pj_status_t) message_buffer_keep(MessageBuffer *buf, const ko_call_msg *msg,
                                        pj_size_t len)
{
    if (!buf || !msg || !buf->internal_pool)
        return PJ_EINVAL;
    // The record is checked against its length before any header field is read; the code below
    // relies on a whole message.
    if (ko_call_msg_check(msg, len) != KO_CALL_MSG_WHOLE)
        return PJ_EINVAL;
    const char *kind = message_kind_name(msg->hdr.kind);
    // Both limits are tested before anything is allocated. The byte figure is the pool's used
    // size, so it includes entries that were unlinked since the last pool reset, not just those
    // still in the list.
    if (buf->kept_count >= MESSAGE_BUFFER_MAX_ENTRIES ||
        pj_pool_get_used_size(buf->internal_pool) + sizeof(message_buffer_entry_t) + len >
            MESSAGE_BUFFER_MAX_BYTES) {
        MB_LOG(3, "MessageBuffer full (%zu entries, %zu bytes), dropping type %s for call-id: %s",
               buf->kept_count, pj_pool_get_used_size(buf->internal_pool), kind,
               msg->hdr.call_id);
        return PJ_ETOOMANY;
    }
    message_buffer_entry_t *e = PJ_POOL_ZALLOC_T(buf->internal_pool, message_buffer_entry_t);
    void *copy = e ? pj_pool_alloc(buf->internal_pool, len) : nullptr;
    if (!copy) {
        MB_LOG(1, "MessageBuffer out of memory keeping type %s for call-id: %s", kind,
               msg->hdr.call_id);
        return PJ_ENOMEM;
    }
    // The clone is given the internal pool, so whatever it takes from there lasts as long as the
    // entry does and comes on top of the estimate made above. After a failure the memory already
    // taken stays in the pool until its next reset.
    pj_status_t status = clone_incoming_message(buf->internal_pool, copy, len, msg, len);
    if (status != PJ_SUCCESS) {
        MB_LOG(1, "MessageBuffer copy of type %s for call-id: %s failed: %d", kind,
               msg->hdr.call_id, status);
        return status;
    }
    e->msg = (ko_call_msg *)copy;
    e->len = len;
    e->kept_ms = now_ms(buf);
    // The entry is linked only once its copy is complete, so a failed clone leaves no half-filled
    // record for a replay to find. Adding at the back keeps arrival order, which is the order of
    // the replay.
    pj_list_push_back(&buf->kept, e);
    ++buf->kept_count;
    MB_LOG(4,
           "Received type %s before receiving call offer for call-id: %s, save message, it will "
           "be processed later. Size of cache: %zu",
           kind, msg->hdr.call_id, buf->kept_count);
    return PJ_SUCCESS;
}

PJ_DEF(void) message_buffer_remove_old_entries(MessageBuffer *buf)
{
    if (!buf)
        return;
    MB_LOG(4, "message_buffer_remove_old_entries Size of cache is %zu", buf->kept_count);
    const pj_uint64_t now = now_ms(buf);
    message_buffer_entry_t *e = (message_buffer_entry_t *)buf->kept.next;
    while (e != (message_buffer_entry_t *)&buf->kept) {
        // Read before the entry may be unlinked, as an unlinked entry no longer leads on to the
        // rest of the list. An entry exactly as old as the limit stays; it has to be older to go.
        message_buffer_entry_t *next = e->next;
        /* A clock that went back counts as no time passed. */
        if (now > e->kept_ms && now - e->kept_ms > MESSAGE_BUFFER_MAX_AGE_MS)
            unlink_entry(buf, e);
        e = next;
    }
    // Runs even when nothing was removed in this pass, so memory left by an earlier replay is
    // recovered here too.
    reset_pool_if_empty(buf);
}

PJ_DEF(void) message_buffer_process_buffered_messages(MessageBuffer *buf,
                                                      message_buffer_handler_func *handler,
                                                      void *user_data, const char *call_id,
                                                      pj_int32_t *count)
{
    if (!buf || !call_id)
        return;
    MB_LOG(4, "message_buffer_process_buffered_messages begin Cache with Size %zu",
           buf->kept_count);
    char id[MESSAGE_BUFFER_CALL_ID_SIZE];
    // Cut to the stored length first, so an id that is too long is compared in the same form that
    // the rest of the buffer uses.
    call_id_text(call_id, id);

    /* The records of this call move to a list of their own first: the
     * handler may run the buffer again (ageing, keeping), which must neither
     * unlink them under us nor add to what this replay walks. */
    pj_list mine;
    pj_list_init(&mine);
    message_buffer_entry_t *e = (message_buffer_entry_t *)buf->kept.next;
    while (e != (message_buffer_entry_t *)&buf->kept) {
        message_buffer_entry_t *next = e->next;
        if (same_call_id(e->msg->hdr.call_id, id)) {
            unlink_entry(buf, e);
            pj_list_push_back(&mine, e);
        }
        e = next;
    }

    // Raised before the first handler call, because from here on the entries are in neither the
    // kept list nor its count. A counter serves nested replays: when an inner one lowers it from 2
    // to 1, the outer one's remaining entries are still protected from a pool reset.
    ++buf->replaying;
    while (!pj_list_empty(&mine)) {
        e = (message_buffer_entry_t *)mine.next;
        pj_list_erase(e);
        MB_LOG(4, "message_buffer_process_buffered_messages processing MESSAGE: %s",
               message_kind_name(e->msg->hdr.kind));
        // Without both a handler and user data the messages are discarded, yet still counted. The
        // message belongs to the pool, so a handler that needs it after returning has to take a
        // copy.
        if (handler && user_data)
            handler(user_data, e->msg, e->len);
        // Added to, not set: the caller supplies the starting value.
        if (count)
            ++*count;
    }
    --buf->replaying;
    reset_pool_if_empty(buf);
    MB_LOG(4, "MessageBuffer message_buffer_process_buffered_messages end Cache with Size %zu",
           buf->kept_count);
}

PJ_DEF(void) message_buffer_record_call_end(MessageBuffer *buf, pj_bool_t is_group_call,
                                            const char *call_id)
{
    if (!buf)
        return;
    // A finished group call is only forgotten, so later messages for its id are again treated as
    // coming before an offer. A one-to-one call is remembered as ended, which lets
    // message_buffer_preprocess turn away its stragglers while callee buffering is on.
    if (is_group_call) {
        message_buffer_ring_remove(call_id, buf->received_ids);
    } else {
        MB_LOG(4, "Recording terminate");
        message_buffer_ring_add(call_id, buf->terminated_ids, &buf->terminated_pos);
    }
    message_buffer_remove_old_entries(buf);
}

PJ_DEF(pj_bool_t) message_buffer_callee_buffering_enabled(const MessageBuffer *buf)
{
    return buf && buf->callee_buffering ? PJ_TRUE : PJ_FALSE;
}

/* -------------------------------------------------------------- verdicts */

PJ_DEF(int) message_buffer_preprocess(MessageBuffer *buf,
                                      const message_buffer_send_handler_t *send, int call_state,
                                      pj_bool_t is_caller, const char *current_call_id,
                                      const ko_call_msg *msg, pj_size_t len)
{
    // The verdicts below depend on their order: device and log rules come first, then calls known
    // to have ended, then offers, then calls whose offer was seen, and last the early messages
    // that may be stored. Nothing of the record is read before this check passes.
    if (!buf || !msg || ko_call_msg_check(msg, len) != KO_CALL_MSG_WHOLE) {
        MB_LOG(3, "MessageBuffer dropping a record that is not whole (%zu bytes)", len);
        return MESSAGE_BUFFER_DROP;
    }
    /* Ageing on every arrival bounds how long anything stays, calls or not. */
    message_buffer_remove_old_entries(buf);

    const int kind = msg->hdr.kind;
    char id[MESSAGE_BUFFER_CALL_ID_SIZE];
    call_id_text(msg->hdr.call_id, id);
    char current[MESSAGE_BUFFER_CALL_ID_SIZE];
    call_id_text(current_call_id, current);
    // The emptiness test matters because two empty ids compare equal: with no current call, a
    // message without an id would otherwise count as belonging to it.
    const bool is_current = current[0] != '\0' && same_call_id(id, current);
    const bool no_call = call_state == MESSAGE_BUFFER_NO_CALL;

    MB_LOG(4, "MessageBuffer is_settings_loaded: %d", buf->settings_loaded);
    // Reloaded with each offer and offer ack, so a new call starts with fresh settings and the
    // messages between them reuse the stored flags.
    if (!buf->settings_loaded || kind == kMessageTypeOffer || kind == kMessageTypeOfferAck)
        load_settings(buf, send, id);

    if (!buf->multi_device) {
        // A message without a device JID passes as if it came from the primary device. Legacy
        // group info cannot be handled in this mode, so it ends the call it belongs to and is
        // dropped for any other.
        const ko_call_jid *dev = msg->hdr.peer_device_jid;
        if (dev && !ko_call_jid_is_primary_device(dev))
            return MESSAGE_BUFFER_DROP;
        if (message_has_legacy_group_info(kind, const_cast<ko_call_msg *>(msg)))
            return is_current ? MESSAGE_BUFFER_END_CALL : MESSAGE_BUFFER_DROP;
    }

    if (buf->group_call_log_updates && peer_is_call_jid(msg) && (no_call || !is_current)) {
        // Applies to group calls this device is not in, either because there is no call or because
        // another one is current. Kinds other than these two fall through to the rules below.
        if (kind == kMessageTypeTerminate || kind == kMessageTypeGroupInfo) {
            MB_LOG(4, "MessageBuffer updating call log from message type %d", kind);
            return MESSAGE_BUFFER_CALL_LOG_UPDATE;
        }
    } else if (buf->multi_device && no_call && kind == kMessageTypeGroupInfo) {
        send_terminate_to_call(send, msg, id);
        return MESSAGE_BUFFER_DROP;
    }

    // Tested before offers are recorded, so a late offer of an ended call does not enter the
    // received ring and open the way for its other messages. It gets a verdict of its own, while
    // the rest are simply dropped.
    if (buf->callee_buffering && message_buffer_ring_contains(id, buf->terminated_ids)) {
        MB_LOG(4, "MessageBuffer Ignoring message: %s because call has been terminated",
               message_kind_name(kind));
        return kind == kMessageTypeOffer ? MESSAGE_BUFFER_TERMINATED_OFFER : MESSAGE_BUFFER_DROP;
    }

    if (kind == kMessageTypeOffer || kind == kMessageTypeOfferAck) {
        MB_LOG(4, "MessageBuffer Recording call received");
        // From here on the ring test below lets the other messages of this call straight through
        // instead of storing them.
        message_buffer_ring_add(id, buf->received_ids, &buf->received_pos);
        return MESSAGE_BUFFER_GO_ON;
    }
    if (message_buffer_ring_contains(id, buf->received_ids))
        return MESSAGE_BUFFER_GO_ON;

    if (kind == kMessageTypeTerminate) {
        /* The callee ending our own call before the OfferAck came: the
         * terminate handler must end it, not the ring swallow it. */
        if (is_caller && is_current) {
            MB_LOG(4, "MessageBuffer terminate for the current call %s before its offer ack",
                   id);
            return MESSAGE_BUFFER_GO_ON;
        }
        // The recorded id makes an offer that arrives after its own terminate come out as a
        // terminated offer, provided callee buffering is on.
        if (!peer_is_call_jid(msg)) {
            MB_LOG(4, "Recording terminate");
            message_buffer_ring_add(id, buf->terminated_ids, &buf->terminated_pos);
        } else {
            MB_LOG(4, "Ignoring terminate for group calls %s", id);
        }
        // No copy is stored on this path. The verdict only says that the message has been dealt
        // with; at most the id remains, in the terminated ring.
        return MESSAGE_BUFFER_KEPT;
    }

    // A caller stores early messages of its current call whatever the settings say; for other
    // calls, and for a callee, callee buffering must be on. A caller with buffering off that gets
    // a message for another call has 0 for both flags, so the message goes on unbuffered.
    const int as_caller = is_caller && (is_current || buf->callee_buffering) ? 1 : 0;
    const int as_callee = !is_caller && buf->callee_buffering ? 1 : 0;
    MB_LOG(4, "MessageBuffer should_buffer_caller = %d, should_buffer_callee = %d", as_caller,
           as_callee);
    if (!as_caller && !as_callee)
        return MESSAGE_BUFFER_GO_ON;
    MB_LOG(4, "Buffering message: %s", message_kind_name(kind));
    // When it cannot be stored the message is dropped, not passed on, so the handlers do not see
    // it ahead of its offer.
    if (message_buffer_keep(buf, msg, len) != PJ_SUCCESS) {
        MB_LOG(3, "MessageBuffer could not keep type %s for call-id: %s, dropped",
               message_kind_name(kind), id);
        return MESSAGE_BUFFER_DROP;
    }
    return MESSAGE_BUFFER_KEPT;
}
