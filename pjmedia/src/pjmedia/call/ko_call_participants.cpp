/* Participant lifecycle: creation at call start, the one-to-one sync with
 * the call state, the participant lists of signaling messages, device
 * updates, call-log items and the ring timeout. */
#include <pjmedia/call/ko_call_participants.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/ko_codec_names.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

// The level is pasted into the name of the log function, so it must be a literal digit and not a
// variable. Arguments are evaluated only when the level is enabled. The do/while wrapper makes a
// call one statement, which the unbraced if and else branches below rely on.
#define PART_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

// With equal sizes, a reject reason that arrived terminated also fits the local buffer in
// call_update_participants. A smaller buffer would make copy_text drop a long reason to an empty
// text.
static_assert(KO_CALL_REASON_TEXT == KO_CALL_MSG_REASON_SIZE, "reason texts are copied whole");
// The blob length is tested against KO_CALL_DEVICE_CAPS_WIRE before it is copied into a device, so
// both limits have to agree.
static_assert(KO_CALL_DEVICE_CAPS_WIRE == KO_CALL_MSG_CAPABILITY_SIZE,
              "a device keeps the whole capability blob");

namespace {

const char *const kSender = "ko_call_participants";

/* A GroupInfo pid of all ones means "not given". */
constexpr pj_uint16_t kPidAbsent = 0xFFFF;

// Holds the table's address, not a copy, and null means that no hooks are installed. Users load it
// once into a local, so that the test and the call see the same table even if another one is
// stored meanwhile.
std::atomic<const ko_call_participants_hooks_t *> g_hooks{nullptr};

// A mutex that does not exist counts as not held, so the functions that need the lock then refuse
// with PJ_EBUG instead of running unguarded.
pj_bool_t stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

// Caps the group's own count at KO_CALL_GROUP_MAX_PARTICIPANTS, so loops over participants[] stay
// bounded whatever allocated_slots holds. A slot below the count may still be null, so the loops
// test each pointer.
unsigned slot_count(const ko_call_group_t *g)
{
    return g->allocated_slots < KO_CALL_GROUP_MAX_PARTICIPANTS ? g->allocated_slots
                                                               : KO_CALL_GROUP_MAX_PARTICIPANTS;
}

// Gives a pointer into the participant's own JID, not a clone, or null when the participant has
// none. Whoever needs the JID beyond the participant's life has to clone it.
ko_call_jid *user_jid_of(const ko_call_participant_t *p)
{
    const ko_call_participant_jid *j = static_cast<const ko_call_participant_jid *>(p->info.jid);
    return j ? j->user : nullptr;
}

/* A wire JID whose text fits a stored field of `size` (terminator
 * included). */
bool jid_fits(const ko_call_jid *j, pj_size_t size)
{
    // The strict comparison keeps one byte for the terminator: in a field of 64 bytes a text of 63
    // fits and one of 64 does not. Null and empty JIDs fail as well.
    return j && j->text.ptr && j->text.slen > 0 && (pj_size_t)j->text.slen < size;
}

/* A text that does not fit is left empty rather than cut. */
void copy_text(char *dst, const char *src, pj_size_t size);

bool text_terminated(const char *text, pj_size_t size)
{
    // The search stops at the field's size, so a wire field filled to its last byte without a
    // terminator is reported and not read past its end.
    return std::memchr(text, '\0', size) != nullptr;
}

void copy_text(char *dst, const char *src, pj_size_t size)
{
    // A null source ends as an empty text too, so callers can pass optional texts without testing
    // them first.
    if (!src || pj_strcpy_s(dst, size, src) != PJ_SUCCESS)
        dst[0] = '\0';
}

/* A JID's text as a C string; the caller checked that it fits. */
void jid_to_cstr(const ko_call_jid *j, char *out, pj_size_t size)
{
    // The output starts empty, so a JID that fails jid_fits gives an empty string and not stale
    // bytes. JID texts carry a length and need no terminator of their own, hence the one added
    // after the copy.
    out[0] = '\0';
    if (jid_fits(j, size)) {
        std::memcpy(out, j->text.ptr, (pj_size_t)j->text.slen);
        out[j->text.slen] = '\0';
    }
}

// The texts are copied into the parameters, while creator_jid is passed on as a pointer and still
// belongs to the context. Zeroing first gives a defined value to fields that are not set here.
void fill_create_params_impl(const ko_call_ctx_t *ctx, ko_call_participant_create_params_t *out)
{
    pj_bzero(out, sizeof(*out));
    out->video_enabled_at_start = (pj_int32_t)ctx->video_enabled_at_call_start;
    copy_text(out->self_jid, ctx->self_device_jid_text, sizeof(out->self_jid));
    copy_text(out->peer_jid, ctx->peer_jid_text, sizeof(out->peer_jid));
    out->creator_jid = ctx->creator_jid;
    out->is_caller = (pj_int32_t)ctx->is_caller;
    copy_text(out->call_id, ctx->call_id, sizeof(out->call_id));
    out->transport = ctx->transport_srtp;
    out->vorn_mode = ctx->vorn_mode;
}

pj_status_t set_state(ko_call_participant_t *p, int state)
{
    p->info.state = state;
    return PJ_SUCCESS;
}

// Slots that are no longer in use do not match. A user who left and is listed again therefore
// counts as new in prepare_list and gets a fresh participant.
ko_call_participant_t *find_in_use_by_user(ko_call_group_t *g, const ko_call_jid *user)
{
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (p && participant_slot_in_use(p) && ko_call_jid_equals(user_jid_of(p), user))
            return p;
    }
    return nullptr;
}

/* ------------------------------------------------ a list, checked whole */

/* What phase one prepares so that applying the list cannot fail half-way
 * on the list's own data. */
struct prepared_list
{
    // Maps a step to an entry's index in the message, whereas the other arrays are indexed by that
    // entry index. With self listed last of three, order holds 2, 0, 1.
    unsigned order[KO_CALL_MSG_MAX_PARTICIPANTS];   /* self's entry first */
    // Set for entries of peers whose listed state is out of use but not invalid; null for the
    // others.
    ko_call_jid *left_jid[KO_CALL_MSG_MAX_PARTICIPANTS];  /* event 77 clones */
    // Stays null for self, who is created from the self device text and without a participant JID.
    ko_call_participant_jid *new_pjid[KO_CALL_MSG_MAX_PARTICIPANTS];
    bool is_self[KO_CALL_MSG_MAX_PARTICIPANTS];
    // True when the entry has no error, its state is in use and no participant in use has its user
    // JID. Such entries are created after the existing participants have been updated.
    bool is_new[KO_CALL_MSG_MAX_PARTICIPANTS];
};

// Tests what later steps take for granted about one entry: texts that fit their stored fields,
// terminated strings and a device count within bounds. One failure makes prepare_list refuse the
// whole list.
pj_status_t check_entry(const ko_call_participant_info_t *e)
{
    if (!jid_fits(e->user_jid, KO_CALL_GROUP_JID_TEXT) ||
        !text_terminated(e->reason, sizeof(e->reason)))
        return PJ_EBUG;
    // Has to come before the loop, which uses the count from the message as its bound for
    // devices[].
    if (e->device_count > KO_CALL_MSG_MAX_DEVICES)
        return PJ_EBUG;
    // Later steps read devices[0] of an entry without asking whether it exists, so an entry
    // without an error must bring a device. An entry that reports an error may have none.
    if (e->error == 0 && e->device_count == 0)
        return PJ_EBUG;
    // Devices are checked whether or not they carry an error code, so one malformed device refuses
    // the list even if it would be skipped later.
    for (pj_uint64_t k = 0; k < e->device_count; ++k) {
        const ko_call_device_info_t *d = &e->devices[k];
        if (!jid_fits(d->device_jid, KO_CALL_GROUP_JID_TEXT) ||
            d->capability.length > KO_CALL_DEVICE_CAPS_WIRE ||
            !text_terminated(d->dec, sizeof(d->dec)) ||
            !text_terminated(d->device, sizeof(d->device)))
            return PJ_EBUG;
    }
    return PJ_SUCCESS;
}

// Works in three passes: check every entry, fix the order, then make the clones and participant
// JIDs that applying will need. It reads the group but changes no participant, so the caller can
// give up on any failure here. The caller must already have capped participant_count at
// KO_CALL_MSG_MAX_PARTICIPANTS, the size of the arrays in prepared_list.
pj_status_t prepare_list(ko_call_ctx_t *ctx, const ko_call_group_info_t *info,
                         const ko_call_jid *self_user, prepared_list *out)
{
    ko_call_group_t *g = ctx->group;
    const unsigned n = info->participant_count;
    pj_bzero(out, sizeof(*out));
    for (unsigned i = 0; i < n; ++i) {
        const ko_call_participant_info_t *e = &info->participants[i];
        if (check_entry(e) != PJ_SUCCESS) {
            PART_LOG(2, "call_update_participants: entry %u is malformed, list refused", i);
            return PJ_EBUG;
        }
        // Comparing with the earlier entries only is enough to meet each pair once. Without this
        // test, two entries for an unknown user would both be marked new, and two participants
        // would be created for one user.
        for (unsigned j = 0; j < i; ++j) {
            if (ko_call_jid_equals(info->participants[j].user_jid, e->user_jid)) {
                PART_LOG(2, "call_update_participants: user of entry %u listed twice, "
                            "list refused", i);
                return PJ_EBUG;
            }
        }
    }

    unsigned k = 0;
    // Two passes instead of a sort keep the peers in the order of the message behind self.
    for (unsigned i = 0; i < n; ++i)
        if (ko_call_jid_equals(info->participants[i].user_jid, self_user))
            out->order[k++] = i;
    for (unsigned i = 0; i < n; ++i)
        if (!ko_call_jid_equals(info->participants[i].user_jid, self_user))
            out->order[k++] = i;

    for (unsigned i = 0; i < n; ++i) {
        const ko_call_participant_info_t *e = &info->participants[i];
        out->is_self[i] = ko_call_jid_equals(e->user_jid, self_user) != 0;
        const int s = (int)e->state;
        // Self and the invalid state are left out because no participant-left event is posted for
        // them. The clone is made even if the user turns out not to be in the group, since
        // matching against participants comes later.
        if (!participant_state_is_in_use(s) && s != kParticipantStateInvalid &&
            !out->is_self[i] &&
            ko_call_jid_clone(g->pool, &out->left_jid[i], e->user_jid) != PJ_SUCCESS) {
            PART_LOG(1, "call_update_participants can't clone user jid");
            return PJ_ENOMEM;
        }
        // Entries that match a participant in use are updated in place instead. An unknown user
        // with an error or an ended state is neither updated nor created.
        if (participant_state_is_in_use(s) && e->error == 0 &&
            !find_in_use_by_user(g, e->user_jid)) {
            out->is_new[i] = true;
            if (!out->is_self[i]) {
                // Fails when every device of the new peer carries an error. That refuses the whole
                // list, still before any participant has changed.
                pj_status_t st = create_participant_jid_from_xmpp_user(ctx, &out->new_pjid[i], e);
                if (st != PJ_SUCCESS)
                    return st;
            }
        }
    }
    return PJ_SUCCESS;
}

/* The ring of a peer listed as terminated tells whether it timed out. */
int terminated_state_of(const ko_call_participant_t *p)
{
    // An offer already marked as cancelled wins over the ring time, however long the peer rang.
    if (p->info.is_call_offer_cancelled)
        return kParticipantStateCancelOffer;
    // A ring shorter than KO_CALL_RING_CANCEL_MS counts as a cancelled offer; one of exactly that
    // length already counts as timed out.
    const pj_uint64_t rang = ko_call_stamp_diff_ms(p->ring_start_time, ko_call_clock_stamp());
    return rang < KO_CALL_RING_CANCEL_MS ? kParticipantStateCancelOffer
                                         : kParticipantStateTimedout;
}

// The result of each device is dropped on purpose: a device with an error or one unknown to the
// participant must not keep the others from being filled. A call active elsewhere leaves the
// device data alone. Only a GroupInfo message lets the pid through.
pj_status_t fill_from_devices(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                              const ko_call_participant_info_t *e, int kind)
{
    if (ctx->call_state == kCallStateCallActiveElseWhere)
        return PJ_SUCCESS;
    /* The call context has no group codec negotiation setting yet. */
    for (pj_uint64_t k = 0; k < e->device_count; ++k)
        (void)call_fill_participant_from_device(p, &e->devices[k],
                                                kind == kMessageTypeGroupInfo, PJ_FALSE);
    return PJ_SUCCESS;
}

pj_status_t post_participant_left(ko_call_ctx_t *ctx, ko_call_jid *clone, int old_state,
                                  int new_state, const ko_call_participant_info_t *e)
{
    // The record carries the clone from prepare_list rather than the participant's own JID,
    // because the participant may be destroyed later in the same update. The reason stays empty
    // unless the new state is rejected.
    ko_call_participant_left_event_t rec;
    pj_bzero(&rec, sizeof(rec));
    jid_to_cstr(clone, rec.user_jid_text, sizeof(rec.user_jid_text));
    rec.user_jid = clone;
    rec.old_state = old_state;
    rec.new_state = new_state;
    if (new_state == kParticipantStateRejected)
        copy_text(rec.reject_reason, e->reason, sizeof(rec.reject_reason));
    (void)post_app_event_with_data(ctx, KO_CALL_EVENT_GROUP_PARTICIPANT_LEFT, &rec);
    return PJ_SUCCESS;
}

// A failure makes the callers abandon the update. An entry that passed check_entry, has no error
// and is listed as connected meets every condition call_set_connected_device tests.
pj_status_t connect_device(ko_call_participant_t *p, const ko_call_participant_info_t *e)
{
    pj_status_t st = call_set_connected_device(p, e);
    if (st != PJ_SUCCESS)
        PART_LOG(1, "Error determine connected device in group call %d", st);
    return st;
}

/* No peer left: Terminate, event 10, and the call ends. */
pj_status_t end_with_terminate(ko_call_ctx_t *ctx, bool only_invitee_rejected,
                               const char *reason)
{
    PART_LOG(4, "call_update_participants ending the call, only 1 participant left in the "
                "group");
    // The result is settled before the hooks run, so sending the Terminate and tearing down the
    // call happen with the reject reason already applied.
    if (only_invitee_rejected)
        set_call_result_from_reject_reason(ctx, reason);
    // Loaded once so that send_terminate and end_call come from the same table.
    const ko_call_participants_hooks_t *h = g_hooks.load();
    if (h && h->send_terminate) {
        // A Terminate that cannot be sent is only logged. The event is still posted and the call
        // still ends, since there is no peer left to wait for.
        pj_status_t st = h->send_terminate(ctx, h->user);
        if (st != PJ_SUCCESS)
            PART_LOG(2, "call_update_participants: Terminate not sent, error %d", st);
    } else {
        PART_LOG(2, "call_update_participants: no Terminate sender installed");
    }
    (void)post_app_event(ctx, KO_CALL_EVENT_TERMINATE_RECEIVED);
    // The teardown's status becomes the result of call_update_participants, which returns straight
    // after this function.
    if (h && h->end_call)
        return h->end_call(ctx, h->user);
    /* The call teardown is a higher layer's; without it nothing ends here. */
    PART_LOG(2, "call_update_participants: no call teardown installed");
    return PJ_SUCCESS;
}

// The states passed in are ignored because the sync reads ctx->call_state itself. PJ_EIGNORED is
// the expected answer for a call active elsewhere and is therefore not logged as a failure.
void follow_call_state(ko_call_ctx_t *ctx, ko_call_state_t prev, ko_call_state_t next)
{
    (void)prev;
    (void)next;
    pj_status_t st = call_sync_participants_with_call_state(ctx);
    if (st != PJ_SUCCESS && st != PJ_EIGNORED)
        PART_LOG(3, "call_sync_participants_with_call_state failed, error %d", st);
}

} // namespace

// Only the pointer is stored, so the table must stay valid for as long as it is installed. Passing
// null removes the hooks, and the code then logs the missing sender or teardown and carries on.
PJ_DEF(pj_status_t) ko_call_participants_set_hooks(const ko_call_participants_hooks_t *hooks)
{
    g_hooks.store(hooks);
    return PJ_SUCCESS;
}

// From here on a change of call state reaches call_sync_participants_with_call_state through
// follow_call_state. That sync needs the stream mutex held by whoever changes the state.
PJ_DEF(pj_status_t) ko_call_participants_install(void)
{
    ko_call_set_state_follow_callback(&follow_call_state);
    return PJ_SUCCESS;
}

/* --------------------------------------------------------- call start */

PJ_DEF(pj_status_t) call_create_participants_one_to_one(ko_call_ctx_t *ctx,
                                                        const char *peer_jid_text,
                                                        const ko_call_participant_jid *pjid,
                                                        pj_bool_t generate_ssrcs)
{
    if (!ctx || !ctx->group || !peer_jid_text)
        return PJ_EINVAL;
    ko_call_group_t *g = ctx->group;
    pj_status_t st = ko_call_group_set_call_jid(g, ctx->call_id);
    if (st != PJ_SUCCESS)
        return st;
    // Makes repeated calls harmless: call_update_participants comes here for each empty list while
    // the call was not created on the server, and only the first one creates anything.
    if (g->participant_count > 0)
        return PJ_SUCCESS;
    ko_call_participant_create_params_t params;
    call_fill_participant_create_params(ctx, &params);
    // The two sides get mirrored states. For the caller self is creating and the peer outgoing,
    // the same pair the sync sets for kCallStateCalling; for the callee the two are swapped.
    const bool caller = ctx->is_caller != 0;
    if (!ko_call_group_create_participant(g, ctx->self_device_jid_text, nullptr,
                                          caller ? kParticipantStateCreating
                                                 : kParticipantStateOutgoing,
                                          PJ_FALSE, get_self_platform_name(), generate_ssrcs,
                                          &params, ctx))
        return PJ_EUNKNOWN;
    if (!ko_call_group_create_participant(g, peer_jid_text, pjid,
                                          caller ? kParticipantStateOutgoing
                                                 : kParticipantStateCreating,
                                          PJ_TRUE, "", generate_ssrcs, &params, ctx))
        return PJ_EUNKNOWN;
    return PJ_SUCCESS;
}

// Creates self if it is missing, then one participant per peer text, stopping at the first that
// fails. The pjids array may be null, and so may its elements, in which case a peer is created
// without a participant JID. The limit of KO_CALL_GROUP_MAX_PARTICIPANTS - 1 peers leaves a slot
// for self.
PJ_DEF(pj_status_t) call_create_participants_group(ko_call_ctx_t *ctx,
                                                   const char *const *peer_jid_texts,
                                                   const ko_call_participant_jid *const *pjids,
                                                   unsigned count, pj_bool_t generate_ssrcs)
{
    if (!ctx || !ctx->group || (count && !peer_jid_texts) ||
        count > KO_CALL_GROUP_MAX_PARTICIPANTS - 1)
        return PJ_EINVAL;
    ko_call_group_t *g = ctx->group;
    pj_status_t st = ko_call_group_set_call_jid(g, ctx->call_id);
    if (st != PJ_SUCCESS)
        return st;
    // Counts the peers only, not self.
    g->invite_count = (pj_int32_t)count;
    ko_call_participant_create_params_t params;
    call_fill_participant_create_params(ctx, &params);
    const bool caller = ctx->is_caller != 0;
    if (!get_self_participant(ctx) &&
        !ko_call_group_create_participant(g, ctx->self_device_jid_text, nullptr,
                                          caller ? kParticipantStateCreating
                                                 : kParticipantStateOutgoing,
                                          PJ_FALSE, get_self_platform_name(), generate_ssrcs,
                                          &params, ctx))
        return PJ_EUNKNOWN;
    for (unsigned i = 0; i < count; ++i) {
        ko_call_participant_t *p = ko_call_group_create_participant(
            g, peer_jid_texts[i], pjids ? pjids[i] : nullptr, kParticipantStateOutgoing, PJ_TRUE,
            "", generate_ssrcs, &params, ctx);
        if (!p)
            return PJ_EUNKNOWN;
        // The mark has consequences later: call_update_participants keeps an invited, still
        // outgoing peer that a list does not mention, and call_remove_participant_md accepts only
        // participants that have it.
        p->info.is_invited_by_self = caller ? 1 : 0;
    }
    return PJ_SUCCESS;
}

// Removes an invitee by describing the present group, marking that one entry invalid and applying
// the result as if it were a received list. It accepts only a peer invited by self that is still
// outgoing, with a saved offer and an offer deadline. The stream mutex must be held, because
// call_update_participants refuses to run without it.
PJ_DEF(pj_status_t) call_remove_participant_md(ko_call_ctx_t *ctx, ko_call_participant_t *p)
{
    if (!ctx || !ctx->group || !p || !p->info.is_invited_by_self ||
        p->info.state != kParticipantStateOutgoing || !p->saved_offer ||
        !timestamp_is_set(p->offer_deadline))
        return PJ_EBUG;
    const ko_call_jid *who = user_jid_of(p);
    ko_call_group_info_t *info = PJ_POOL_ZALLOC_T(ctx->group->pool, ko_call_group_info_t);
    if (!info)
        return PJ_ENOMEM;
    pj_status_t st = call_get_group_info(ctx, nullptr, PJ_FALSE, PJ_FALSE, PJ_FALSE, PJ_FALSE,
                                         info);
    if (st != PJ_SUCCESS)
        return st;
    bool matched = false;
    for (unsigned i = 0; i < info->participant_count && i < KO_CALL_MSG_MAX_PARTICIPANTS; ++i) {
        ko_call_participant_info_t *e = &info->participants[i];
        if (!ko_call_jid_equals(e->user_jid, who))
            continue;
        // The entry is marked and not dropped, because an invited peer that is outgoing survives a
        // list that does not name it. The invalid state also means that no participant-left event
        // is posted.
        e->state = kParticipantStateInvalid;
        matched = true;
        PART_LOG(4, "call_remove_participant_md: set %s state to kParticipantStateInvalid",
                 p->info.device_raw_jid);
    }
    if (!matched) {
        PART_LOG(3, "call_remove_participant: can not find participant %s",
                 p->info.device_raw_jid);
        return PJ_ENOTFOUND;
    }
    // The status is kept aside so that the group-info event goes out whether or not the update
    // succeeded.
    st = call_update_participants(ctx, info, 0, nullptr, nullptr, nullptr);
    (void)post_app_event(ctx, KO_CALL_EVENT_GROUP_INFO_CHANGED);
    return st;
}

/* ------------------------------------------------------ one-to-one sync */

PJ_DEF(pj_status_t) call_sync_participants_with_call_state(ko_call_ctx_t *ctx)
{
    // Both states and the call log are changed here, so the caller must hold the stream mutex;
    // otherwise nothing is touched.
    if (!ctx || !ctx->group || !stream_mutex_held())
        return PJ_EBUG;
    // Another device has the call, so the participants here keep their states. The distinct status
    // lets follow_call_state tell this from a failure.
    if (ctx->call_state == kCallStateCallActiveElseWhere)
        return PJ_EIGNORED;
    ko_call_participant_t *self = get_self_participant(ctx);
    ko_call_participant_t *peer = get_peer_participant(ctx);
    if (!self || !peer)
        return PJ_EBUG;

    // s is the new state of self and q that of the peer. Both are chosen first and set after the
    // switch, so an unexpected call state returns with both participants unchanged.
    int s;
    int q;
    switch (ctx->call_state) {
    case kCallStateNone:
        s = q = kParticipantStateTerminated;
        break;
    case kCallStateCalling:
        s = kParticipantStateCreating;
        q = kParticipantStateOutgoing;
        break;
    // The caller's view once the peer has answered in some way: only the peer moves on, from
    // outgoing to receipt, while self stays creating.
    case kCallStatePreacceptReceived:
    case kCallStateAcceptReceived:
        s = kParticipantStateCreating;
        q = kParticipantStateReceipt;
        break;
    // The callee's view, with the roles swapped: self is in receipt and the peer creating, whether
    // or not the call has been accepted yet.
    case kCallStateReceivedCall:
    case kCallStateAcceptSent:
    case kCallStateReceivedCallWithoutOffer:
        s = kParticipantStateReceipt;
        q = kParticipantStateCreating;
        break;
    case kCallStateCallActive:
        s = q = kParticipantStateConnected;
        ko_call_participant_stamp_connected_time(self);
        ko_call_participant_stamp_connected_time(peer);
        break;
    default:
        return PJ_EBUG;
    }
    (void)set_state(self, s);
    (void)set_state(peer, q);
    // Only the peer is logged, since self has no item in the call log.
    return call_update_call_log_item(ctx->group, peer, ctx->is_caller, ctx->creator_jid);
}

/* ------------------------------------------------------- call-log items */

PJ_DEF(pj_status_t) call_update_call_log_item(ko_call_group_t *group,
                                              const ko_call_participant_t *p,
                                              pj_bool_t is_caller,
                                              const ko_call_jid *creator_jid)
{
    if (!group || !p)
        return PJ_EINVAL;
    if (p->info.is_self)
        return PJ_SUCCESS;
    const ko_call_jid *user = user_jid_of(p);
    // The user JID is the key of the item, so a participant without one that fits cannot be
    // logged.
    if (!jid_fits(user, KO_CALL_GROUP_JID_TEXT))
        return PJ_EINVAL;
    char key[KO_CALL_GROUP_JID_TEXT];
    jid_to_cstr(user, key, sizeof(key));

    ko_call_group_log_item_t *head = &group->call_log_list;
    ko_call_group_log_item_t *item = nullptr;
    // The list is circular and ends when the walk returns to the head. The null test covers a head
    // that was zeroed but not initialised.
    for (ko_call_group_log_item_t *it = head->next; it && it != head; it = it->next) {
        if (std::strncmp(it->user_jid, key, sizeof(it->user_jid)) == 0) {
            item = it;
            break;
        }
    }
    const pj_int32_t result = participant_call_log_result(p->info.state);
    // Connected is final for an item: when a peer who was connected later leaves, the result
    // derived from the new state must not replace the fact that the user took part.
    if (item && result != kCallLogConnected && item->result == kCallLogConnected)
        return PJ_SUCCESS;
    // An existing item is unlinked and its memory used again, so each user keeps a single item.
    // Putting it back below also moves it to the place its new result calls for.
    if (item) {
        pj_list_erase(item);
        PART_LOG(4, "call_update_call_log_item: removed %s %s", item->user_jid,
                 ko_call_log_result_name(item->result));
    } else {
        if (!group->pool)
            return PJ_EINVAL;
        item = PJ_POOL_ZALLOC_T(group->pool, ko_call_group_log_item_t);
        if (!item) {
            PART_LOG(1, "call_update_call_log_item: no memory for %s", key);
            return PJ_ENOMEM;
        }
        copy_text(item->user_jid, key, sizeof(item->user_jid));
    }
    item->result = result;
    // On an incoming call the creator goes first once connected. With items A and B in the list
    // and creator C connecting, the order becomes C, A, B; for any other result or user the item
    // goes last.
    const bool front = !is_caller && creator_jid && ko_call_jid_equals(user, creator_jid) &&
                       result == kCallLogConnected;
    if (front)
        pj_list_push_front(head, item);
    else
        pj_list_push_back(head, item);
    PART_LOG(4, "call_update_call_log_item: added %s [%s] at %s", item->user_jid,
             ko_call_log_result_name(result), front ? "front" : "back");
    return PJ_SUCCESS;
}

/* ------------------------------------------------------ device entries */

PJ_DEF(pj_status_t) call_update_participant_device_capabilities(pj_bool_t is_self,
                                                                ko_call_device_t *device,
                                                                int version,
                                                                const pj_uint8_t *bytes,
                                                                int length)
{
    if (!stream_mutex_held())
        return PJ_EBUG;
    if (!device || !device->device_jid) {
        PART_LOG(3, "call_update_participant_device_capabilities: device_info or jid is NULL");
        return PJ_EINVAL;
    }
    // Capabilities in messages describe peers, so an entry about self leaves its device as it is.
    if (is_self)
        return PJ_SUCCESS;
    const int jl = ko_call_jid_log_len(device->device_jid);
    const char *jp = ko_call_jid_log_ptr(device->device_jid);
    // A blob with no version, no bytes or an excessive length is passed over. Capabilities the
    // device already has then stay in force, and only a device without any gets the default below.
    if (version > 0 && bytes && length > 0 && length <= KO_CALL_DEVICE_CAPS_WIRE) {
        // Version, length and bytes must all match before parsing is skipped. This is the usual
        // case when the same device data arrives with one list after another.
        if (device->caps && device->caps_version == version && device->caps_wire_len == length &&
            std::memcmp(device->caps_wire, bytes, (pj_size_t)length) == 0) {
            PART_LOG(4, "call_update_participant_device_capabilities: %.*s, no change detected.",
                     jl, jp);
            return PJ_SUCCESS;
        }
        // The old object is released before parsing, so a blob that fails to parse leaves caps
        // null and leads to the default below, not back to the previous capabilities.
        if (device->caps) {
            (void)pjmedia_voip_capabilities_destroy(device->caps);
            device->caps = nullptr;
        }
        pjmedia_voip_capabilities *caps = nullptr;
        if (ko_call_parse_capabilities(pjmedia_voip_capabilities_current_version(), bytes,
                                       (pj_size_t)length, &caps) == 0 &&
            caps) {
            // The raw bytes are stored only after a successful parse, as they are what the next
            // blob is compared with.
            device->caps = caps;
            device->caps_version = version;
            device->caps_wire_len = length;
            std::memcpy(device->caps_wire, bytes, (pj_size_t)length);
            PART_LOG(4, "call_update_participant_device_capabilities: %.*s, version %d, len %d",
                     jl, jp, version, length);
        }
    }
    if (!device->caps) {
        PART_LOG(4, "call_update_participant_device_capabilities: %.*s, version %d, fallback "
                    "to the default capabilities",
                 jl, jp, version);
        pj_status_t st = pjmedia_voip_capabilities_create(-1, nullptr, 0, &device->caps);
        if (st != PJ_SUCCESS)
            return st;
        // Version -1 marks the default. The comparison above runs only for versions over 0, so the
        // first real blob can't be mistaken for unchanged and replaces the default.
        device->caps_version = -1;
        device->caps_wire_len = 0;
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) set_vid_dec_capability_str(ko_call_device_t *device, const char *text)
{
    if (!device || !text)
        return PJ_EINVAL;
    char *dec = device->video_info.dec;
    const pj_size_t size = sizeof(device->video_info.dec);
    // The text must end within the size of the stored field; a longer one is refused before
    // anything changes.
    if (strnlen(text, size) >= size)
        return PJ_EINVAL;
    // An empty stored text does not count as unchanged, so the first call gets as far as setting
    // the mask even when the text given is empty.
    if (dec[0] && std::strncmp(dec, text, size) == 0)
        return PJ_SUCCESS;
    const char *use = text[0] ? text : "VP8";
    copy_text(dec, use, size);
    // Text and mask are handled apart. An empty input is stored as VP8, while an input that yields
    // no known codec keeps its own text and only the mask falls back to VP8.
    pj_int32_t mask = 0;
    if (video_codec_caps_from_string(dec, size, &mask, nullptr, 0) != PJ_SUCCESS || mask == 0) {
        PART_LOG(2, "Gcall_codec_nego: set_vid_dec_capability_str dec_mask to VP8 since "
                    "converting vid_dec_cap_str %.*s to bitmask failed",
                 (int)size, dec);
        mask = vid_codec_type_from_string("VP8");
    }
    device->dec_mask = (pj_uint32_t)mask;
    PART_LOG(4, "Gcall_codec_nego: Setting Peer %.*s vid_dec to %s based on input %.*s",
             ko_call_jid_log_len(device->device_jid), ko_call_jid_log_ptr(device->device_jid),
             dec, (int)size, text);
    return PJ_SUCCESS;
}

// Changes the active device only; entries in the participant's device table keep their decoder
// text and mask.
PJ_DEF(pj_status_t) ko_call_participant_set_vid_dec_capability(ko_call_participant_t *p,
                                                               const char *text)
{
    return p ? set_vid_dec_capability_str(&p->active_device, text) : PJ_EINVAL;
}

PJ_DEF(pj_status_t) call_fill_participant_from_device(ko_call_participant_t *p,
                                                      const ko_call_device_info_t *dev,
                                                      pj_bool_t is_group_info,
                                                      pj_bool_t codec_nego)
{
    if (!p || !dev)
        return PJ_EINVAL;
    // Tested before the JID and the texts, so a device that only reports an error is ignored and
    // not rejected as invalid.
    if (dev->error) {
        PART_LOG(4, "call_fill_participant_from_device skip device with error code");
        return PJ_EIGNORED;
    }
    if (!jid_fits(dev->device_jid, KO_CALL_GROUP_JID_TEXT) ||
        dev->capability.length > KO_CALL_DEVICE_CAPS_WIRE ||
        !text_terminated(dev->device, sizeof(dev->device)))
        return PJ_EINVAL;
    // A participant with a device table is searched only there, and the active device is
    // considered just when there is no table. A device found in neither is ignored, never added.
    ko_call_device_t *d = nullptr;
    if (p->devices && p->device_count) {
        for (pj_uint64_t i = 0; i < p->device_count && i < KO_CALL_GROUP_MAX_DEVICES; ++i) {
            if (ko_call_jid_equals(p->devices[i].device_jid, dev->device_jid)) {
                d = &p->devices[i];
                break;
            }
        }
    } else if (ko_call_jid_equals(p->active_device.device_jid, dev->device_jid)) {
        d = &p->active_device;
    }
    if (!d)
        return PJ_EIGNORED;

    // Zero means the message gave no platform, so the known one is kept.
    if (dev->platform)
        d->platform = (pj_int32_t)dev->platform;
    if (dev->capability.version > 0) {
        pj_status_t st = call_update_participant_device_capabilities(
            p->info.is_self, d, dev->capability.version, dev->capability.mask,
            (int)dev->capability.length);
        if (st != PJ_SUCCESS)
            return st;
    }
    // The pid is taken from GroupInfo messages alone, and the all-ones value leaves the stored one
    // in place.
    if (is_group_info && dev->pid != kPidAbsent)
        d->pid = (pj_int16_t)dev->pid;
    // The first non-empty device text stays; later messages do not overwrite it.
    if (!p->info.is_self && d->device_text[0] == '\0')
        copy_text(d->device_text, dev->device, sizeof(d->device_text));
    if (codec_nego && !p->info.is_self && text_terminated(dev->dec, sizeof(dev->dec)) &&
        set_vid_dec_capability_str(d, dev->dec) == PJ_SUCCESS)
        PART_LOG(4, "Gcall_codec_nego: Device %.*s with vid_dec_cap_str %s added based on group "
                    "info",
                 ko_call_jid_log_len(d->device_jid), ko_call_jid_log_ptr(d->device_jid),
                 d->video_info.dec);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_set_connected_device(ko_call_participant_t *p,
                                              const ko_call_participant_info_t *entry)
{
    // The entry must itself be connected and without an error, because its first device is then
    // taken as the connected one.
    if (!p || !entry || entry->state != kParticipantStateConnected || entry->error ||
        entry->device_count < 1 || entry->device_count > KO_CALL_MSG_MAX_DEVICES)
        return PJ_EINVAL;
    if (!p->devices || !p->device_count)
        return PJ_SUCCESS;
    const ko_call_jid *want = entry->devices[0].device_jid;
    for (pj_uint64_t i = 0; i < p->device_count && i < KO_CALL_GROUP_MAX_DEVICES; ++i) {
        if (!ko_call_jid_equals(p->devices[i].device_jid, want))
            continue;
        // The active device is a copy of the table entry, so values written to the table
        // afterwards do not show in it. That is why the update fills the devices first and
        // connects afterwards.
        p->active_device = p->devices[i];
        (void)COPY_KO_STR_TO_CSTR(p->info.device_raw_jid, ko_call_jid_get_str(want));
        return PJ_SUCCESS;
    }
    /* Not among the known devices: the active one stays. */
    PART_LOG(3, "call_set_connected_device: %.*s is not a device of %s",
             ko_call_jid_log_len(want), ko_call_jid_log_ptr(want), p->info.device_raw_jid);
    return PJ_SUCCESS;
}

// Clones the user and device JIDs into the group's pool, so the result does not depend on the
// message it was read from. The output is written only on success. It fails if no device without
// an error remains.
PJ_DEF(pj_status_t) create_participant_jid_from_xmpp_user(ko_call_ctx_t *ctx,
                                                          ko_call_participant_jid **out,
                                                          const ko_call_participant_info_t *entry)
{
    if (!ctx || !ctx->group || !ctx->group->pool || !out || !entry || entry->error ||
        entry->device_count > KO_CALL_MSG_MAX_DEVICES)
        return PJ_EINVAL;
    pj_pool_t *pool = ctx->group->pool;
    ko_call_jid *user = nullptr;
    if (ko_call_jid_clone(pool, &user, entry->user_jid) != PJ_SUCCESS || !user) {
        PART_LOG(1, "create_participant_jid_from_xmpp_user can't clone user jid");
        return PJ_EINVAL;
    }
    // Holds the usable devices without gaps, n being their number. For three devices of which the
    // second has an error, the first and third land in devs[0] and devs[1], and n ends at 2.
    ko_call_jid *devs[KO_CALL_MSG_MAX_DEVICES] = {};
    pj_size_t n = 0;
    for (pj_uint64_t k = 0; k < entry->device_count; ++k) {
        if (entry->devices[k].error)
            continue;
        if (ko_call_jid_clone_device(pool, &devs[n], entry->devices[k].device_jid) !=
                PJ_SUCCESS ||
            !devs[n]) {
            PART_LOG(1, "create_participant_jid_from_xmpp_user can't clone device jid");
            return PJ_EINVAL;
        }
        ++n;
    }
    if (n == 0) {
        PART_LOG(1, "create_participant_jid_from_xmpp_user no valid device!");
        return PJ_EINVAL;
    }
    ko_call_participant_jid *pjid = nullptr;
    if (ko_call_participant_jid_create(pool, &pjid, user, n, devs) != PJ_SUCCESS || !pjid) {
        PART_LOG(1, "create_participant_jid_from_xmpp_user can't create participant jid");
        return PJ_EINVAL;
    }
    *out = pjid;
    return PJ_SUCCESS;
}

namespace {

/* Step 13: a join or a leave the application hears itself (event 95:
 * 0 joined, 1 left), or a leave the call's short tone tells. */
void call_lifecycle_tones(ko_call_ctx_t *ctx, bool connected, bool left)
{
    // A join is announced only through the application's event. When the application does not play
    // the tones, a join is silent and just a leave starts the short tone.
    const bool app_tones = ctx->app_settings.app_plays_call_tones != 0;
    if (connected && app_tones) {
        pj_int32_t what = 0;
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_PLAY_CALL_TONE, &what);
    }
    if (!left)
        return;
    if (app_tones) {
        pj_int32_t what = 1;
        (void)post_app_event_with_data(ctx, KO_CALL_EVENT_PLAY_CALL_TONE, &what);
    } else if (ctx->tone_manager) {
        (void)ko_call_media_start_tone(ctx->tone_manager, KO_CALL_TONE_GROUP_CALL_EVENT_SHORT);
    }
}

} // namespace

/* ------------------------------------------------- applying a list */

PJ_DEF(pj_status_t) call_update_participants(ko_call_ctx_t *ctx,
                                             const ko_call_group_info_t *info, int kind,
                                             const voip_params_t *params, const void *relay,
                                             ko_call_update_flags_t *flags)
{
    // Cleared ahead of every check, so the caller finds both flags false on an early return.
    if (flags)
        pj_bzero(flags, sizeof(*flags));
    if (!ctx || !ctx->group || !info || info->participant_count > KO_CALL_MSG_MAX_PARTICIPANTS)
        return PJ_EBUG;
    // Participants are changed, created and destroyed below, so the stream mutex has to be held
    // throughout by the caller.
    if (!stream_mutex_held())
        return PJ_EBUG;
    // A list that arrives while the call is ending is dropped and reported as a success, which
    // keeps it from reviving participants or ending the call twice.
    if (ctx->call_ending)
        return PJ_SUCCESS;
    ko_call_group_t *g = ctx->group;
    pj_status_t st = ko_call_group_set_call_jid(g, ctx->call_id);
    if (st != PJ_SUCCESS)
        return st;
    const unsigned n = info->participant_count;
    // An empty list on a call that the server has not made a group call means plain one-to-one
    // participants. Once the server has created the group, an empty list is applied like any other
    // and drops whoever it does not name.
    if (n == 0 && !ctx->is_group_call_created_on_server)
        return call_create_participants_one_to_one(ctx, ctx->peer_jid_text, nullptr, PJ_TRUE);

    /* Self's user JID: from self, else from the self device text. */
    ko_call_participant_t *self = get_self_participant(ctx);
    const ko_call_jid *self_user = self ? user_jid_of(self) : nullptr;
    if (!self_user) {
        self_user = user_jid_from_string(g->pool, ctx->self_device_jid_text);
        if (!self_user)
            return PJ_EINVAL;
    }
    /* Checked whole first: a bad entry leaves every participant as it was. */
    prepared_list prep;
    st = prepare_list(ctx, info, self_user, &prep);
    if (st != PJ_SUCCESS)
        return st;

    // Read before anything changes, because the count is rebuilt below. Each participant created
    // from the first list is given the same value.
    const bool first = g->participant_count == 0;
    /* The media-type switch restarts streams, which are not built here. */
    (void)params;
    (void)relay;
    // Only a non-empty list of these message kinds marks the call as created on the server and
    // updates the transaction id.
    const bool from_server = n > 0 && (kind == kMessageTypeOffer || kind == kMessageTypeOfferAck ||
                                       kind == kMessageTypeGroupInfo ||
                                       kind == kMessageTypeLobbyAck);
    if (from_server) {
        ctx->is_group_call_created_on_server = 1;
        g->transaction_id = (pj_int32_t)info->transaction_id;
    }

    bool connected = false;
    bool left = false;
    bool only_invitee_rejected = false;
    char reject_reason[KO_CALL_REASON_TEXT] = "";
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!p || !participant_slot_in_use(p))
            continue;
        // The old state is kept because the next step overwrites it, and the decisions on stamps,
        // events and connecting compare old with new.
        const int d = p->info.state;
        // Each participant is presumed gone until the list names it, so those left out are
        // destroyed in the next pass. Peers invited by self and still outgoing are spared, as a
        // list may not know them yet.
        if (!(d == kParticipantStateOutgoing && p->info.is_invited_by_self))
            (void)set_state(p, kParticipantStateInvalid);
        const ko_call_participant_info_t *e = nullptr;
        unsigned ei = 0;
        for (unsigned k = 0; k < n; ++k) {
            ei = prep.order[k];
            if (ko_call_jid_equals(info->participants[ei].user_jid, user_jid_of(p))) {
                e = &info->participants[ei];
                break;
            }
        }
        if (!e)
            continue;
        if (from_server)
            p->offer_deadline = 0;
        // An error ends the participant without a participant-left event; only the call log is
        // brought up to date.
        if (e->error) {
            (void)set_state(p, kParticipantStateInvalid);
            (void)call_update_call_log_item(g, p, ctx->is_caller, ctx->creator_jid);
            continue;
        }
        int s = (int)e->state;
        // Stamped on the change to connected only, so lists that repeat the state do not restart
        // the time.
        if (d != kParticipantStateConnected && s == kParticipantStateConnected)
            ko_call_participant_stamp_connected_time(p);
        // Terminated says little about a peer that never connected, so the ring time refines it to
        // cancelled or timed out. A peer that was connected keeps the terminated state.
        if (!p->info.is_self && d != kParticipantStateConnected &&
            s == kParticipantStateTerminated)
            s = terminated_state_of(p);
        (void)set_state(p, s);
        PART_LOG(4, "call_update_participants %s, state[%s->%s], is_invited_by_self %d, call "
                    "state %s",
                 p->info.device_raw_jid, participant_state_name(d), participant_state_name(s),
                 p->info.is_invited_by_self, ko_call_state_name(ctx->call_state));
        (void)fill_from_devices(ctx, p, e, kind);
        // With the state unchanged only the device data was refreshed; log, events and connecting
        // are for changes.
        if (s == d)
            continue;
        (void)call_update_call_log_item(g, p, ctx->is_caller, ctx->creator_jid);
        if (!participant_state_is_in_use(s) && s != kParticipantStateInvalid &&
            !p->info.is_self && !p->info.is_call_offer_cancelled) {
            (void)post_participant_left(ctx, prep.left_jid[ei], d, s, e);
            left = true;
        }
        // Two entries mean self and a single invitee, so this rejection can decide the result of
        // the whole call. The reason is saved for end_with_terminate, which runs after the loops.
        if (s == kParticipantStateRejected && p->info.is_invited_by_self && n == 2) {
            copy_text(reject_reason, e->reason, sizeof(reject_reason));
            only_invitee_rejected = true;
        }
        if (s == kParticipantStateConnected && !p->info.is_self) {
            connected = true;
            st = connect_device(p, e);
            if (st != PJ_SUCCESS)
                return st;
        }
        /* Sending the local network medium to a peer that joined is the
         * Transport sender's, in a higher layer. */
    }

    // Counted afresh instead of adjusted per leave, so the number matches the slots in use
    // whatever happened above.
    g->participant_count = 0;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!p)
            continue;
        if (participant_slot_in_use(p)) {
            ++g->participant_count;
            /* An invited participant's streams go with the media module. */
            continue;
        }
        (void)ko_call_group_destroy_participant(g, p, get_self_participant(ctx),
                                                ctx->transport_srtp, ctx->conf_bridge,
                                                ctx->call_ending ? PJ_TRUE : PJ_FALSE, PJ_FALSE);
    }

    ko_call_participant_create_params_t cp;
    call_fill_participant_create_params(ctx, &cp);
    for (unsigned k = 0; k < n; ++k) {
        const unsigned ei = prep.order[k];
        if (!prep.is_new[ei])
            continue;
        const ko_call_participant_info_t *e = &info->participants[ei];
        if (flags)
            flags->participant_added = PJ_TRUE;
        char jid_text[KO_CALL_GROUP_JID_TEXT];
        // Self is created from its own device text, not from the message. A peer is created from
        // its first device, which check_entry made sure exists.
        if (prep.is_self[ei])
            copy_text(jid_text, ctx->self_device_jid_text, sizeof(jid_text));
        else
            jid_to_cstr(e->devices[0].device_jid, jid_text, sizeof(jid_text));
        ko_call_participant_t *p = ko_call_group_create_participant(
            g, jid_text, prep.is_self[ei] ? nullptr : prep.new_pjid[ei], (int)e->state,
            first ? PJ_TRUE : PJ_FALSE, e->devices[0].device, PJ_TRUE, &cp, ctx);
        // A peer that cannot be created is skipped and the rest are still added. The count below
        // then decides whether enough participants remain.
        if (!p)
            continue;
        (void)fill_from_devices(ctx, p, e, kind);
        if (!p->info.is_self && p->info.state == kParticipantStateConnected) {
            connected = true;
            st = connect_device(p, e);
            if (st != PJ_SUCCESS)
                return st;
        }
    }
    /* The common decoder mask waits for the group codec negotiation
     * setting. */

    unsigned in_use = 0;
    bool peer_active = false;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!p || !participant_slot_in_use(p))
            continue;
        ++in_use;
        if (!p->info.is_self && participant_is_active(p))
            peer_active = true;
    }
    // The call goes on only with two participants in use and at least one active peer. If a single
    // invitee rejects, self is the only one left in use, so the call ends with that reject reason.
    if (in_use < 2 || !peer_active)
        return end_with_terminate(ctx, only_invitee_rejected, reject_reason);

    // Follows the present size in both directions: three in use make it a group call, and a drop
    // back to two makes it one-to-one again.
    ctx->is_group_call = in_use > 2 ? 1 : 0;
    if (ctx->call_state == kCallStateCallActiveElseWhere)
        /* The rekey-needed flag belongs to the key module. */
        return PJ_SUCCESS;
    // With one peer left, the context's peer fields must name that peer, who need not be the one
    // the call began with. The stored peer_jid points into the participant's active device and is
    // not a clone.
    if (in_use == 2) {
        ko_call_participant_t *peer = get_peer_participant(ctx);
        if (!peer)
            return PJ_EBUG;
        copy_text(ctx->peer_jid_text, peer->info.device_raw_jid, sizeof(ctx->peer_jid_text));
        ctx->peer_jid = peer->active_device.device_jid;
    }
    /* The critical group info (parameters, rekey, relays, stream restarts)
     * needs the stream, key and relay modules. */
    call_lifecycle_tones(ctx, connected, left);
    // Set only when the call goes on here; an update that ended the call or found it active
    // elsewhere leaves the flag false.
    if (left && flags)
        flags->participant_left = PJ_TRUE;
    PART_LOG(4, "call_update_participants status %d, group count %d, is_group_call %d, "
                "group_created_on_server %d, peer_jid %s",
             0, (int)g->participant_count, (int)ctx->is_group_call,
             (int)ctx->is_group_call_created_on_server, ctx->peer_jid_text);
    return PJ_SUCCESS;
}

/* ------------------------------------------------------ ring timeout */

PJ_DEF(pj_status_t) call_check_for_unanswered_group_call_offers(ko_call_ctx_t *ctx)
{
    if (!ctx || !ctx->group)
        return PJ_EINVAL;
    // Takes the stream mutex itself, unlike the functions above that expect it held, and keeps it
    // during the send_peer_state hook.
    ko_mutex_t *m = ko_call_stream_mutex();
    if (!m || ko_mutex_lock(m) != PJ_SUCCESS)
        return PJ_EBUG;
    ko_call_group_t *g = ctx->group;
    const ko_call_participants_hooks_t *h = g_hooks.load();
    pj_status_t result = PJ_SUCCESS;
    // One time stamp serves the whole pass, so all peers are measured against the same moment.
    const pj_uint64_t now = ko_call_clock_stamp();
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!p || p->info.is_self || !participant_is_ringing(p) ||
            !timestamp_is_set(p->ring_start_time))
            continue;
        const pj_uint64_t rang = ko_call_stamp_diff_ms(p->ring_start_time, now);
        // A ring that has lasted exactly KO_CALL_RING_TIMEOUT_MS is already reported.
        if (rang < KO_CALL_RING_TIMEOUT_MS)
            continue;
        PART_LOG(4, "call_check_for_unanswered_group_call_offers: %s didn't accept the call "
                    "for %d ms",
                 p->info.device_raw_jid, (int)rang);
        pj_status_t st = PJ_SUCCESS;
        if (h && h->send_peer_state)
            st = h->send_peer_state(ctx, p, KO_CALL_PEER_STATE_UNANSWERED, h->user);
        else
            PART_LOG(2, "call_check_for_unanswered_group_call_offers: no PeerState sender "
                        "installed");
        // The first failure is what the caller gets, but the loop goes on so that one peer does
        // not hold up the others.
        if (st != PJ_SUCCESS && result == PJ_SUCCESS)
            result = st;
        // Clearing the start time makes the check above skip this peer from now on, so it is
        // reported once, even when the message could not be sent.
        p->ring_start_time = 0;
    }
    (void)ko_mutex_unlock(m);
    return result;
}

// Neither pointer is tested, so both must be valid.
PJ_DEF(void) call_fill_participant_create_params(const ko_call_ctx_t *ctx,
                                                 ko_call_participant_create_params_t *out)
{
    fill_create_params_impl(ctx, out);
}
