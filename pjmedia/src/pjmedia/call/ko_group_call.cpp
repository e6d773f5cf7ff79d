/* The group record of the call, its participants and their devices, the
 * small accessors every module reaches them through, and the views of the
 * participant table (group info, call information entries, call logs). */
#include <pjmedia/call/ko_group_call.h>

#include <pjmedia/audio/conference.h>
#include <pjmedia/stream/stream.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_field_stats_post.h>
#include <pjmedia/call/ko_call_participant_keys.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/signaling/ko_capability_def.h>
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/signaling/ko_local_capabilities.h>
#include <pjmedia/signaling/ko_voip_capabilities.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <algorithm>
#include <cstring>

// The level is pasted into the function name, so it must be a literal digit such as 1 or 4, not a
// variable. The arguments are evaluated only when that level is enabled, so they must carry no
// side effect the code depends on.
#define GROUP_LOG(level, ...)                                                             \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

static_assert(KO_CALL_GROUP_JID_TEXT == KO_CALL_JID_CSTR_SIZE,
              "participant JID texts are the JID module's fixed texts");
// set_devices checks a device count once, against KO_CALL_GROUP_MAX_DEVICES, and then indexes the
// device array of a participant JID with it. The two limits have to stay equal for that single
// check to cover the array.
static_assert(KO_CALL_GROUP_MAX_DEVICES == KO_CALL_PARTICIPANT_MAX_DEVICES,
              "a device list holds every device of a participant JID");
static_assert(KO_CALL_GROUP_MAX_PARTICIPANTS <= KO_CALL_MSG_MAX_PARTICIPANTS,
              "a group info holds every participant");

namespace {

const char *const kSender = "ko_group_call";

/* A group call takes a new invitee only while fewer than four are in use. */
constexpr unsigned kMaxInvitableInUse = 4;

/* The data of event 92 when no slot is free. */
constexpr int kNoSlotEventData = 1;

// Tells whether the stream mutex is held. A mutex that does not exist counts as not held, so the
// functions that demand it refuse their work until it has been made.
pj_bool_t stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

/* The views lock the stream mutex themselves (it is recursive, so a
 * caller that holds it already may call them). */
class StreamLock
{
public:
    // Taking the lock can fail, either because there is no mutex or because the lock call returns
    // an error. The constructor cannot report that, so a user whose result depends on the lock
    // asks locked() before touching the group.
    StreamLock() : m_(ko_call_stream_mutex())
    {
        locked_ = m_ && ko_mutex_lock(m_) == PJ_SUCCESS;
    }
    // Unlocks only what this object locked. The mutex is recursive, so an extra unlock would take
    // away a level that belongs to the caller.
    ~StreamLock()
    {
        if (locked_)
            (void)ko_mutex_unlock(m_);
    }
    // A copy would unlock the same level a second time when it is destroyed, hence no copying or
    // assignment.
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;
    bool locked() const { return locked_; }

private:
    ko_mutex_t *m_;
    bool locked_;
};

// A missing context gives a null group, and slot_count turns a null group into zero. Loops over
// the slots therefore need no check of their own and simply run no rounds.
ko_call_group_t *group_of(const ko_call_ctx_t *ctx)
{
    return ctx ? ctx->group : nullptr;
}

/* Slot i of a group, or NULL; only allocated slots are looked at. */
ko_call_participant_t *slot(const ko_call_group_t *g, unsigned i)
{
    if (!g || i >= g->allocated_slots || i >= KO_CALL_GROUP_MAX_PARTICIPANTS)
        return nullptr;
    return g->participants[i];
}

unsigned slot_count(const ko_call_group_t *g)
{
    if (!g)
        return 0;
    // The count is clamped to the array size, so a loop bounded by this result cannot index past
    // participants[], whatever allocated_slots holds.
    return std::min<unsigned>(g->allocated_slots, KO_CALL_GROUP_MAX_PARTICIPANTS);
}

// Compares whole texts, at most KO_CALL_GROUP_JID_TEXT characters of them. Case and any device
// part count, so two devices of one user are different here. Neither pointer may be null.
bool jid_text_equals(const char *a, const char *b)
{
    return std::strncmp(a, b, KO_CALL_GROUP_JID_TEXT) == 0;
}

/* A text that does not fit is left empty rather than cut. */
pj_status_t copy_text(char *dst, pj_size_t size, const char *src)
{
    // The destination is emptied before anything else, so it must have room for at least one byte.
    // A null source is a normal case: it leaves the text empty and returns success.
    dst[0] = '\0';
    if (!src)
        return PJ_SUCCESS;
    pj_status_t status = pj_strcpy_s(dst, size, src);
    if (status != PJ_SUCCESS)
        dst[0] = '\0';
    return status;
}

// The user part of the participant's JID record, or null for a slot that has been wiped and so has
// no record. The participant itself must not be null.
ko_call_jid *participant_user_jid(const ko_call_participant_t *p)
{
    const ko_call_participant_jid *j = static_cast<const ko_call_participant_jid *>(p->info.jid);
    return j ? j->user : nullptr;
}

/* Undoes a participant that failed half-way: its slot is free again and
 * the JID text no longer blocks a retry. */
void undo_participant(ko_call_group_t *g, ko_call_participant_t *p, bool counted)
{
    // The caller passes counted as true only for failures after ko_call_group_create_participant
    // has raised participant_count. An earlier failure must not lower it, or another participant
    // would go uncounted.
    if (counted && g->participant_count > 0)
        --g->participant_count;
    // The shortcut to self is dropped before the wipe; otherwise it would keep pointing at an
    // empty slot that the next participant may take.
    if (g->self_participant == p)
        g->self_participant = nullptr;
    pj_bzero(p, sizeof(*p));
    // Zero is a valid conference slot number, and for_each_conf_slot skips only negative ones. A
    // wiped record therefore needs -1 to say that it has no port in the bridge.
    p->conf_slot = -1;
}

/* Devices of a participant JID: the active device is the primary one; a
 * list exists only with more than one device. */
pj_status_t set_devices(ko_call_group_t *g, ko_call_participant_t *p,
                        const ko_call_participant_jid *pjid)
{
    // Needs p->info.jid to be in place already, because the devices are recorded there as well as
    // in the participant. A count outside 1 to KO_CALL_GROUP_MAX_DEVICES is refused.
    const pj_uint64_t n = pjid->device_count;
    if (n < 1 || n > KO_CALL_GROUP_MAX_DEVICES) {
        GROUP_LOG(1, "ko_call_group_create_participant failed: %s has %llu devices",
                  p->info.device_raw_jid, (unsigned long long)n);
        return PJ_EINVAL;
    }
    // Every entry is checked before anything is stored, so a null device leaves the participant as
    // it was.
    for (pj_uint64_t i = 0; i < n; ++i)
        if (!pjid->devices[i])
            return PJ_EINVAL;
    // With three devices the list has three entries and p->device_count is 3. With one device
    // there is no list and p->device_count stays 0, though the JID record still says 1. Readers of
    // the list must fall back to active_device in the second case.
    if (n > 1) {
        ko_call_device_t *list = static_cast<ko_call_device_t *>(
            pj_pool_zalloc(g->pool, sizeof(ko_call_device_t) * (pj_size_t)n));
        if (!list) {
            GROUP_LOG(1, "ko_call_group_create_participant failed: no memory for %llu devices",
                      (unsigned long long)n);
            return PJ_ENOMEM;
        }
        for (pj_uint64_t i = 0; i < n; ++i) {
            // Only the pointer is taken. The device JIDs behind pjid must live as long as this
            // participant does.
            list[i].device_jid = pjid->devices[i];
            list[i].pid = -1;
        }
        p->devices = list;
        p->device_count = n;
    }
    // The first entry becomes the active device, so the order of pjid->devices matters to the
    // caller.
    p->active_device.device_jid = pjid->devices[0];
    ko_call_participant_jid *own = static_cast<ko_call_participant_jid *>(p->info.jid);
    own->device_count = n;
    for (pj_uint64_t i = 0; i < n; ++i)
        own->devices[i] = pjid->devices[i];
    return PJ_SUCCESS;
}

} // namespace

/* ------------------------------------------------------- the group record */

PJ_DEF(pj_status_t) ko_call_group_create(pj_pool_t *pool, ko_call_group_t **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    // The record comes zeroed from the pool, without a pool or context of its own. Until
    // ko_call_group_init sets them, ko_call_group_create_participant returns null.
    ko_call_group_t *group = PJ_POOL_ZALLOC_T(pool, ko_call_group_t);
    if (!group)
        return PJ_ENOMEM;
    // An empty pjlib list is a head that points to itself. A zeroed head has null links, and
    // walking it as call_get_group_call_logs does would follow a null pointer.
    pj_list_init(&group->call_log_list);
    *out = group;
    return PJ_SUCCESS;
}

// The record is pool memory, so it is wiped here and its storage goes when the pool is released.
// Unlike ko_call_group_reset, a null group is an error.
PJ_DEF(pj_status_t) ko_call_group_destroy(ko_call_group_t *group)
{
    if (!group)
        return PJ_EINVAL;
    return ko_call_group_reset(group);
}

PJ_DEF(pj_status_t) ko_call_group_reset(ko_call_group_t *group)
{
    if (!group)
        return PJ_SUCCESS;
    // This only forgets the participants. Their audio streams, SRTP contexts and capability sets
    // are released by ko_call_group_destroy_participant, which has to run first. The pool and
    // context pointers are cleared too, so the group needs ko_call_group_init before it is used
    // again.
    pj_bzero(group, sizeof(*group));
    pj_list_init(&group->call_log_list);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_call_group_init(ko_call_group_t *group, pj_pool_t *pool,
                                       ko_call_ctx_t *ctx)
{
    if (!group || !pool || !ctx)
        return PJ_SUCCESS;
    // The pool has to be set before the slots are allocated below, since
    // ko_call_group_alloc_participants takes their memory from it.
    group->pool = pool;
    group->call_ctx = ctx;
    pj_list_init(&group->call_log_list);
    // Two slots cover self and one peer. ko_call_group_create_participant adds more when they are
    // needed. The caller must hold the stream mutex, or this returns PJ_EBUG with the pool and
    // context already set.
    return ko_call_group_alloc_participants(group, 2);
}

// Starts the slot table afresh with n empty slots, where n may be at most one less than the array
// size. When memory runs out, the slots made so far stay allocated and counted.
PJ_DEF(pj_status_t) ko_call_group_alloc_participants(ko_call_group_t *group, unsigned n)
{
    if (!group)
        return PJ_EINVAL;
    if (!stream_mutex_held())
        return PJ_EBUG;
    if (n > KO_CALL_GROUP_MAX_PARTICIPANTS - 1)
        return PJ_EINVAL;
    // The pointers are cleared first because ko_call_group_alloc_participant_slot refuses an index
    // that is already filled. Former participants are dropped without being torn down, so this is
    // for a group that has none alive.
    for (auto &p : group->participants)
        p = nullptr;
    group->allocated_slots = 0;
    for (unsigned i = 0; i < n; ++i)
        if (!ko_call_group_alloc_participant_slot(group, group->pool, i))
            return PJ_ENOMEM;
    return PJ_SUCCESS;
}

PJ_DEF(ko_call_participant_t *) ko_call_group_alloc_participant_slot(ko_call_group_t *group,
                                                                      pj_pool_t *pool,
                                                                      unsigned i)
{
    // An index that is already filled gives null, just like a failed allocation, so a live
    // participant is never replaced.
    if (!group || !pool || i >= KO_CALL_GROUP_MAX_PARTICIPANTS || group->participants[i])
        return nullptr;
    ko_call_participant_t *p = PJ_POOL_ZALLOC_T(pool, ko_call_participant_t);
    if (!p) {
        GROUP_LOG(1, "Failed to allocate Participant [%d]", (int)i);
        return nullptr;
    }
    p->conf_slot = -1;
    group->participants[i] = p;
    // The count also serves as the upper bound of the slot loops, so slots have to be filled from
    // 0 upwards without gaps. If index 5 were filled while only 0 and 1 existed, the count would
    // be 3 and slot 5 would never be visited.
    ++group->allocated_slots;
    GROUP_LOG(4, "Total number of Allocated Call Participants: %d", (int)group->allocated_slots);
    return p;
}

PJ_DEF(pj_status_t) ko_call_group_set_call_jid(ko_call_group_t *group, const char *call_id)
{
    if (!group || !call_id)
        return PJ_EINVAL;
    // The first call id wins: once the text is set, a later call with another id leaves it alone
    // and still succeeds.
    if (group->call_jid_text[0] == '\0') {
        int n = pj_ansi_snprintf(group->call_jid_text, sizeof(group->call_jid_text), "%s@call",
                                 call_id);
        // snprintf returns the length it wanted to write, without the terminator, so a result
        // equal to the buffer size already means the text was cut. A cut id is cleared rather than
        // kept, which also lets a later call set it.
        if (n < 0 || n >= (int)sizeof(group->call_jid_text)) {
            GROUP_LOG(1, "ko_call_group_set_call_jid: call id too long");
            group->call_jid_text[0] = '\0';
            return PJ_ETOOSMALL;
        }
    }
    // The transaction id starts over only while nobody is in the group; with participants present
    // it must go on from its current value.
    if (group->participant_count == 0)
        group->transaction_id = 0;
    return PJ_SUCCESS;
}

PJ_DEF(ko_call_participant_t *)
ko_call_group_create_participant(ko_call_group_t *group, const char *jid_text,
                                 const ko_call_participant_jid *pjid, int state,
                                 pj_bool_t first, const char *device_text,
                                 pj_bool_t generate_ssrcs,
                                 const ko_call_participant_create_params_t *params,
                                 ko_call_ctx_t *ctx)
{
    // The state must be one that counts as in use. With any other, the finished participant would
    // look like a free slot, and the next call here would overwrite it.
    if (!group || !jid_text || !params || !group->pool || !participant_state_is_in_use(state))
        return nullptr;
    if (!stream_mutex_held())
        return nullptr;

    // All allocated slots are compared, not just those in use. A participant that was destroyed
    // with keep set still has its JID text and so blocks a new one with the same text.
    for (unsigned i = 0; i < slot_count(group); ++i) {
        ko_call_participant_t *q = group->participants[i];
        if (q && jid_text_equals(q->info.device_raw_jid, jid_text)) {
            GROUP_LOG(3, "ko_call_group_create_participant failed: participant %s already exists",
                      jid_text);
            return nullptr;
        }
    }

    // The lowest slot not in use is taken, and a missing one is allocated on the way. With slots 0
    // and 1 in use after ko_call_group_init, i reaches 2, finds no record, allocates it and takes
    // it. If slot 0 had been free, it would have been reused without allocating.
    int index = -1;
    for (unsigned i = 0; i < KO_CALL_GROUP_MAX_PARTICIPANTS; ++i) {
        if (!group->participants[i] &&
            !ko_call_group_alloc_participant_slot(group, group->pool, i))
            break;
        if (!participant_state_is_in_use(group->participants[i]->info.state)) {
            index = (int)i;
            break;
        }
    }
    // The index is still -1 when every slot is in use or when a new slot could not be allocated.
    // Both cases are reported to the application by the same event.
    if (index < 0) {
        GROUP_LOG(3, "ko_call_group_create_participant failed: no empty slot");
        int data = kNoSlotEventData;
        post_app_event_with_data(ctx, KO_CALL_EVENT_CALL_FATAL, &data);
        return nullptr;
    }
    GROUP_LOG(4, "Found free participant slot %d\n", index);

    ko_call_participant_t *p = group->participants[index];
    // The slot may hold the remains of a former participant, so everything is cleared before the
    // new one is filled in.
    pj_bzero(p, sizeof(*p));
    p->conf_slot = -1;
    // Self is recognised by text alone, so jid_text has to be spelled exactly like
    // params->self_jid.
    p->info.is_self = jid_text_equals(jid_text, params->self_jid) ? 1 : 0;
    // The text is copied because it is the participant's key: the duplicate check above and the
    // lookups by name compare against it. A text that does not fit is refused, as a shortened one
    // could match somebody else.
    if (copy_text(p->info.device_raw_jid, sizeof(p->info.device_raw_jid), jid_text) !=
        PJ_SUCCESS) {
        GROUP_LOG(1, "ko_call_group_create_participant failed: participant jid too long");
        undo_participant(group, p, false);
        return nullptr;
    }

    if (p->info.is_self) {
        group->self_participant = p;
        /* The screen size is the application's; the rate controls and the
         * quality manager come with the rate-control module. */
    }

    ko_call_jid *user = nullptr;
    // The record is built here even when pjid is given. Its user comes from jid_text and not from
    // pjid, which supplies only the devices further down.
    ko_call_participant_jid *own = PJ_POOL_ZALLOC_T(group->pool, ko_call_participant_jid);
    if (!own || ko_call_jid_parse_user(group->pool, &user, jid_text) != PJ_SUCCESS || !user) {
        GROUP_LOG(1, "ko_call_group_create_participant failed: cannot create user jid from %s",
                  jid_text);
        undo_participant(group, p, false);
        return nullptr;
    }
    own->user = user;
    p->info.jid = own;

    p->active_device.pid = -1;
    (void)copy_text(p->active_device.device_text, sizeof(p->active_device.device_text),
                    device_text);
    p->info.state = state;
    if (params->video_enabled_at_start)
        p->info.video_state = kVideoStateEnabled;
    // Only video slot 0 starts enabled. get_peer_video_stream looks for the first enabled slot
    // when there are several streams, so it finds this one by default.
    p->video[0].enabled = 1;
    p->video[1].enabled = 0;
    p->video_stream_id = 0;
    if (participant_state_is_ringing(state))
        p->ring_start_time = ko_call_clock_stamp();
    /* Self's capability set is the process-wide local set; the switch
     * flags say what it advertises. */
    if (p->info.is_self) {
        // The pointer is shared with the rest of the process rather than copied, and the
        // const_cast only makes it fit the field. ko_call_group_destroy_participant therefore
        // releases self's set through a call of its own and not like a peer's.
        const pjmedia_voip_capabilities *local = pjmedia_voip_capabilities_get_self();
        p->active_device.caps = const_cast<pjmedia_voip_capabilities *>(local);
        p->info.is_audio_video_switch_enabled =
            pjmedia_voip_capabilities_has(local, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH_ENABLED);
        p->info.is_audio_video_switch_supported =
            pjmedia_voip_capabilities_has(local, VOIP_CAPABILITY_AUDIO_VIDEO_SWITCH);
    }

    // From here on the participant is counted, so every failure below passes true to
    // undo_participant, while those above pass false.
    ++group->participant_count;

    // The order ids decide the sequence in call_fill_call_info_participants. Self gets 0 and the
    // original peer 1.
    if (p->info.is_self) {
        p->info.order_id = 0;
    } else if (first && jid_text_equals(jid_text, params->peer_jid)) {
        p->info.order_id = 1;
    } else {
        // Starting from 1 keeps that number for the original peer, so anyone else gets 2 or more.
        // With ids 0, 1 and 4 in use the new one is 5: gaps are not filled, so a newcomer sorts
        // after everybody present.
        pj_uint32_t m = 1;
        for (unsigned i = 0; i < slot_count(group); ++i) {
            ko_call_participant_t *q = group->participants[i];
            // The new participant is already marked in use, so it has to be left out of the search
            // explicitly.
            if (q && q != p && participant_state_is_in_use(q->info.state))
                m = std::max(m, q->info.order_id);
        }
        p->info.order_id = m + 1;
    }

    // Without a participant JID, the text itself is parsed as the only device. Either way
    // active_device and the JID record name the same first device.
    if (pjid) {
        if (set_devices(group, p, pjid) != PJ_SUCCESS) {
            undo_participant(group, p, true);
            return nullptr;
        }
    } else if (ko_call_jid_parse_device(group->pool, &p->active_device.device_jid, jid_text) !=
               PJ_SUCCESS) {
        GROUP_LOG(1, "ko_call_group_create_participant failed: cannot create device jid from %s",
                  jid_text);
        undo_participant(group, p, true);
        return nullptr;
    } else {
        ko_call_participant_jid *own = static_cast<ko_call_participant_jid *>(p->info.jid);
        own->device_count = 1;
        own->devices[0] = p->active_device.device_jid;
    }

    // This is the last step that can fail, and it runs once the devices are known. Past it the
    // participant stays in the group.
    if (generate_ssrcs &&
        call_generate_device_ssrcs_for_participant(group, p, params->call_id) != PJ_SUCCESS) {
        GROUP_LOG(1, "ko_call_group_create_participant failed: cannot generate ssrcs for %s",
                  jid_text);
        undo_participant(group, p, true);
        return nullptr;
    }
    /* Field statistics and the call-log item come with their own modules;
     * the record keeps their fields zeroed until then. */

    GROUP_LOG(4, "ko_call_group_create_participant for %s, state %s, at index %d, "
                 "participant count %d",
              jid_text, participant_state_name(state), index, (int)group->participant_count);
    return p;
}

// Releases what a participant holds and, unless keep is set, frees its slot for reuse. The caller
// must hold the stream mutex. participant_count is not changed here, unlike in undo_participant.
PJ_DEF(pj_status_t) ko_call_group_destroy_participant(ko_call_group_t *group,
                                                      ko_call_participant_t *p,
                                                      ko_call_participant_t *self,
                                                      struct pjmedia_transport *srtp,
                                                      void *conf_bridge, pj_bool_t keep,
                                                      pj_bool_t two_streams)
{
    if (!group || !stream_mutex_held())
        return PJ_EBUG;
    // An empty JID text marks a slot that was never filled or has been wiped, so there is nothing
    // to release and the call succeeds. A participant that was kept still has its text and goes
    // through the whole teardown again.
    if (!p || p->info.device_raw_jid[0] == '\0')
        return PJ_SUCCESS;
    GROUP_LOG(4, "ko_call_group_destroy_participant '%s' Enter", p->info.device_raw_jid);
    const pj_uint64_t start = ko_call_clock_stamp();
    /* The records go with the call pool; the texts they own do not. */
    ko_call_field_stats_release_segments(&p->field_stats);

    /* Its receive context goes, under the JID text it was added with; a
     * peer that never got one is no failure. */
    if (!keep && srtp) {
        pjmedia_srtp_crypto req;
        // The JID is a counted string without a terminator, while the removal wants a C string.
        // The length must be below the buffer size so that the terminator fits: with a 64-byte
        // buffer, 63 characters would be the longest accepted.
        if (fill_participant_srtp_crypto(p, &req) == PJ_SUCCESS && req.jid.ptr &&
            req.jid.slen >= 0 && req.jid.slen < KO_CALL_INFO_JID_TEXT) {
            char jid[KO_CALL_INFO_JID_TEXT];
            pj_memcpy(jid, req.jid.ptr, (pj_size_t)req.jid.slen);
            jid[req.jid.slen] = '\0';
            (void)pjmedia_transport_srtp_remove(srtp, jid);
        }
    }
    /* Its audio stream leaves the bridge, then goes with its RTCP
     * session; there are no video streams. */
    (void)two_streams;
    (void)ko_call_media_teardown_participant_audio(group, p, self, conf_bridge);

    // Who owns the capability sets depends on the participant. Self uses the process-wide set, a
    // peer with a device list has one for each device, and a peer without a list has the one of
    // its active device.
    pj_status_t status = PJ_SUCCESS;
    if (p->info.is_self) {
        /* The next call's set-up makes the local set again. */
        if (p->active_device.caps)
            (void)pjmedia_voip_capabilities_destroy_self();
    } else if (p->device_count) {
        // A device count without a list contradicts what set_devices builds. The error is kept
        // until the active pointer has been cleared, and then returned before the slot is wiped.
        if (!p->devices) {
            status = PJ_EBUG;
        } else {
            for (pj_uint64_t i = 0; i < p->device_count; ++i) {
                if (p->devices[i].caps) {
                    (void)pjmedia_voip_capabilities_destroy(p->devices[i].caps);
                    // A kept participant can be destroyed again, and a pointer left here would
                    // then be released twice.
                    p->devices[i].caps = nullptr;
                }
            }
        }
    } else if (p->active_device.caps) {
        (void)pjmedia_voip_capabilities_destroy(p->active_device.caps);
    }
    // With a device list this pointer is only cleared, not released by itself. It is cleared in
    // every case, so that a kept record does not point to a set that is gone.
    p->active_device.caps = nullptr;
    if (status != PJ_SUCCESS)
        return status;

    // With keep set, the JID text, state and the rest of the information remain readable, and the
    // lookups that ignore the state still find the participant.
    if (!keep) {
        if (group->self_participant == p)
            group->self_participant = nullptr;
        pj_bzero(p, sizeof(*p));
        p->conf_slot = -1;
    }
    GROUP_LOG(4, "ko_call_group_destroy_participant Exit, elapsed %d ms",
              (int)ko_call_stamp_diff_ms(start, ko_call_clock_stamp()));
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------------- lookups */

PJ_DEF(ko_call_participant_t *) get_self_participant(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    return g ? g->self_participant : nullptr;
}

// The peer has a meaning only in a one-to-one call, so a group call gives null even when a single
// other participant is left. Callers must expect null in a group call.
PJ_DEF(ko_call_participant_t *) get_peer_participant(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    if (!g || ctx->is_group_call)
        return nullptr;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (p && participant_slot_in_use(p) && !p->info.is_self)
            return p;
    }
    return nullptr;
}

PJ_DEF(ko_call_participant_t *) find_peer_participant(const ko_call_ctx_t *ctx)
{
    return get_peer_participant(ctx);
}

namespace {

/* The first allocated participant that matches, in slot order; with
 * in_use_only, only one whose slot is in use. */
template <typename Match>
ko_call_participant_t *find_participant(const ko_call_ctx_t *ctx, bool in_use_only,
                                        Match match)
{
    ko_call_group_t *g = group_of(ctx);
    if (!g)
        return nullptr;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (p && (!in_use_only || participant_slot_in_use(p)) && match(p))
            return p;
    }
    return nullptr;
}

} // namespace

// Matches on the user, so any device of that user leads to the participant. Slots not in use are
// searched too, which makes a kept participant visible here.
PJ_DEF(ko_call_participant_t *) find_participant_by_jid(const ko_call_ctx_t *ctx,
                                                        const ko_call_jid *jid)
{
    if (!jid)
        return nullptr;
    return find_participant(ctx, false, [jid](const ko_call_participant_t *p) {
        return ko_call_jid_equals(participant_user_jid(p), jid);
    });
}

// Active here means that the slot is in use. That is the test of participant_slot_in_use, not that
// of participant_is_active.
PJ_DEF(ko_call_participant_t *) find_active_participant_by_jid(const ko_call_ctx_t *ctx,
                                                               const ko_call_jid *jid)
{
    if (!jid)
        return nullptr;
    return find_participant(ctx, true, [jid](const ko_call_participant_t *p) {
        return ko_call_jid_equals(participant_user_jid(p), jid);
    });
}

// The text is compared with the JID text given at creation, including its device part if it has
// one. Another device of the same user is not found; find_participant_by_jid is the lookup for
// that.
PJ_DEF(ko_call_participant_t *) find_participant_by_name(const ko_call_ctx_t *ctx,
                                                         const char *text)
{
    if (!text)
        return nullptr;
    return find_participant(ctx, false, [text](const ko_call_participant_t *p) {
        return jid_text_equals(p->info.device_raw_jid, text);
    });
}

PJ_DEF(ko_call_participant_t *) find_active_participant_by_name(const ko_call_ctx_t *ctx,
                                                                const char *text)
{
    if (!text)
        return nullptr;
    return find_participant(ctx, true, [text](const ko_call_participant_t *p) {
        return jid_text_equals(p->info.device_raw_jid, text);
    });
}

// Self is counted when it is connected, which is why is_connected_one_to_one_call expects 2 and
// not 1.
PJ_DEF(int) count_connected_participants(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    int n = 0;
    for (unsigned i = 0; i < slot_count(g); ++i)
        if (participant_is_connected(g->participants[i]))
            ++n;
    return n;
}

PJ_DEF(struct pjmedia_stream *) get_self_audio_stream(const ko_call_ctx_t *ctx)
{
    ko_call_participant_t *p = get_self_participant(ctx);
    return p ? p->audio.stream : nullptr;
}

PJ_DEF(struct pjmedia_vid_stream *) get_self_video_stream(const ko_call_ctx_t *ctx)
{
    return get_self_video_stream_by_id(ctx, 0);
}

PJ_DEF(struct pjmedia_vid_stream *) get_self_video_stream_by_id(const ko_call_ctx_t *ctx, int id)
{
    return get_participant_video_stream(get_self_participant(ctx), id);
}

PJ_DEF(struct pjmedia_stream *) get_peer_audio_stream(const ko_call_ctx_t *ctx)
{
    ko_call_participant_t *p = get_peer_participant(ctx);
    return p ? p->audio.stream : nullptr;
}

PJ_DEF(struct pjmedia_vid_stream *) get_peer_video_stream(const ko_call_ctx_t *ctx)
{
    ko_call_participant_t *p = get_peer_participant(ctx);
    if (!p)
        return nullptr;
    // With several streams the first enabled slot decides, and its stream is returned even if it
    // is still null; the search does not go on to a later slot. Without them, slot 0 is used
    // whether or not it is enabled.
    if (ctx->multi_stream_video) {
        for (auto &v : p->video)
            if (v.enabled)
                return v.stream;
        return nullptr;
    }
    return p->video[0].stream;
}

/* ------------------------------------------------------------- predicates */

PJ_DEF(pj_bool_t) participant_slot_in_use(const ko_call_participant_t *p)
{
    // A null participant counts as not in use. The loops in the views rely on this and pass slot
    // pointers without checking them first, as with the connected, active and ringing tests below.
    return p && participant_state_is_in_use(p->info.state);
}

PJ_DEF(pj_bool_t) participant_is_active(const ko_call_participant_t *p)
{
    return p && participant_state_is_active(p->info.state);
}

PJ_DEF(pj_bool_t) participant_is_connected(const ko_call_participant_t *p)
{
    return p && participant_state_is_connected(p->info.state);
}

PJ_DEF(pj_bool_t) participant_is_ringing(const ko_call_participant_t *p)
{
    return p && participant_state_is_ringing(p->info.state);
}

PJ_DEF(pj_bool_t) participant_is_invited(const ko_call_participant_t *p)
{
    return p && participant_state_is_invited(p->info.state);
}

// All four conditions are needed: self sent the invitation, the state is still outgoing, an offer
// is stored, and a deadline is set. A deadline of 0 means that none is running.
PJ_DEF(pj_bool_t) participant_has_unanswered_offer(const ko_call_participant_t *p)
{
    return p && p->info.is_invited_by_self && p->info.state == kParticipantStateOutgoing &&
           p->saved_offer && p->offer_deadline;
}

// This looks at the JID text and not at the state, so a participant kept after its teardown is
// still set although its slot may no longer be in use.
PJ_DEF(pj_bool_t) ko_call_participant_is_set(const ko_call_participant_t *p)
{
    return p && p->info.device_raw_jid[0] != '\0';
}

PJ_DEF(pj_bool_t) self_has_capture_port(const ko_call_participant_t *p)
{
    return p && p->info.is_self && (p->video[0].port || p->video[1].port);
}

PJ_DEF(pj_bool_t) is_call_jid_string(const char *text)
{
    static const char kSuffix[] = "@call";
    const pj_size_t n = sizeof(kSuffix) - 1;
    if (!text)
        return PJ_FALSE;
    const pj_size_t len = std::strlen(text);
    // The length test comes first so that the comparison cannot start before the text. The suffix
    // has 5 characters: for "ab@call", with 7, the comparison starts at offset 2, while "call",
    // with 4, is rejected at once. The bare suffix is accepted.
    return len >= n && std::memcmp(text + len - n, kSuffix, n) == 0;
}

/* ---------------------------------------------------- group record fields */

PJ_DEF(pj_uint32_t) ko_call_group_get_participant_count(const ko_call_group_t *group)
{
    // The group must not be null here, nor in the other getters of this section that return a
    // number. The setters and counters ignore a null group, and the getters that return pointers
    // give null for it.
    return group->participant_count;
}

PJ_DEF(pj_int32_t) ko_call_group_get_transaction_id(const ko_call_group_t *group)
{
    return group->transaction_id;
}

PJ_DEF(pj_int32_t) ko_call_group_get_offer_transaction_id(const ko_call_group_t *group)
{
    return group->offer_transaction_id;
}

PJ_DEF(void) ko_call_group_set_offer_transaction_id(ko_call_group_t *group, pj_int32_t id)
{
    if (group)
        group->offer_transaction_id = id;
}

PJ_DEF(pj_int32_t) ko_call_group_get_invite_count(const ko_call_group_t *group)
{
    return group->invite_count;
}

PJ_DEF(void) ko_call_group_inc_invite_count(ko_call_group_t *group)
{
    if (group)
        ++group->invite_count;
}

PJ_DEF(pj_int32_t) ko_call_group_get_nack_count(const ko_call_group_t *group)
{
    return group->nack_count;
}

PJ_DEF(void) ko_call_group_inc_nack_count(ko_call_group_t *group)
{
    if (group)
        ++group->nack_count;
}

// This is the number of slots, not of participants: free slots are included. Use it as the bound
// for ko_call_group_get_participant and test each result for being in use.
PJ_DEF(unsigned) ko_call_group_get_allocated_count(const ko_call_group_t *group)
{
    return group->allocated_slots;
}

PJ_DEF(ko_call_participant_t *) ko_call_group_get_participant(const ko_call_group_t *group,
                                                               unsigned i)
{
    return slot(group, i);
}

PJ_DEF(ko_call_participant_t *) ko_call_group_get_self_participant(const ko_call_group_t *group)
{
    return group ? group->self_participant : nullptr;
}

PJ_DEF(void *) ko_call_group_get_vid_quality_manager(const ko_call_group_t *group)
{
    return group ? group->vid_quality_manager : nullptr;
}

/* ---------------------------------------------------- participant fields */

PJ_DEF(ko_call_participant_detail_info_t *)
ko_call_participant_get_detail_info(ko_call_participant_t *p)
{
    // The pointer leads into the slot itself, and slots are reused. Once the participant has been
    // destroyed, the same address may describe a different one, so it should not be kept across a
    // teardown. The same holds for the other accessors that return addresses of fields.
    return p ? &p->info : nullptr;
}

PJ_DEF(ko_call_device_t *) ko_call_participant_get_active_device(ko_call_participant_t *p)
{
    return p ? &p->active_device : nullptr;
}

PJ_DEF(const char *) ko_call_participant_get_vid_dec_capability_str(ko_call_participant_t *p)
{
    return p ? p->active_device.video_info.dec : nullptr;
}

PJ_DEF(pj_uint64_t) ko_call_participant_get_device_count(const ko_call_participant_t *p)
{
    // This is 0 for a participant with a single device, because set_devices makes a list only for
    // two or more. ko_call_participant_get_device then returns null for every index, and the
    // device is found through ko_call_participant_get_active_device.
    return p->device_count;
}

PJ_DEF(ko_call_device_t *) ko_call_participant_get_device(ko_call_participant_t *p,
                                                           pj_uint64_t i)
{
    if (!p || !p->devices || i >= p->device_count)
        return nullptr;
    return &p->devices[i];
}

PJ_DEF(ko_call_device_t *) find_participant_device(ko_call_participant_t *p,
                                                   const ko_call_jid *device_jid)
{
    if (!p)
        return nullptr;
    // Without a list the active device is returned and device_jid is not compared at all. A
    // non-null result therefore proves a match only for a participant that has several devices.
    if (!p->devices || !p->device_count)
        return &p->active_device;
    for (pj_uint64_t i = 0; i < p->device_count; ++i)
        if (ko_call_jid_equals(p->devices[i].device_jid, device_jid))
            return &p->devices[i];
    return nullptr;
}

PJ_DEF(pj_uint8_t *) ko_call_participant_get_p2p_key(ko_call_participant_t *p)
{
    return p ? p->p2p_key : nullptr;
}

PJ_DEF(ko_call_audio_stream_slot_t *)
ko_call_participant_get_audio_stream_info(ko_call_participant_t *p)
{
    return p ? &p->audio : nullptr;
}

PJ_DEF(ko_call_video_slot_t *) ko_call_participant_get_video_slots(ko_call_participant_t *p)
{
    return p ? p->video : nullptr;
}

PJ_DEF(ko_call_video_slot_t *) ko_call_participant_get_video_slot(ko_call_participant_t *p, int id)
{
    // The id is signed and may come in negative, so both ends are checked.
    // get_participant_video_stream and get_self_capture_port rely on this for their own ids.
    if (!p || id < 0 || id >= KO_CALL_PARTICIPANT_VIDEO_SLOTS)
        return nullptr;
    return &p->video[id];
}

PJ_DEF(struct pjmedia_vid_stream *) get_participant_video_stream(ko_call_participant_t *p, int id)
{
    ko_call_video_slot_t *v = ko_call_participant_get_video_slot(p, id);
    return v ? v->stream : nullptr;
}

PJ_DEF(struct pjmedia_port *) get_participant_video_port(ko_call_participant_t *p)
{
    if (!p)
        return nullptr;
    // Slot 0 is preferred, and slot 1 is used only when slot 0 has no port. The result is null
    // when neither has one.
    return p->video[0].port ? p->video[0].port : p->video[1].port;
}

PJ_DEF(struct pjmedia_port *) get_self_capture_port(ko_call_participant_t *p, int id)
{
    if (!p || !p->info.is_self)
        return nullptr;
    ko_call_video_slot_t *v = ko_call_participant_get_video_slot(p, id);
    return v ? v->port : nullptr;
}

// A slot counts only if its stream has been created and is enabled as well. With slot 0 enabled
// but not created and slot 1 both, the result is 1; with no such slot it is -1.
PJ_DEF(int) get_participant_created_video_stream_index(const ko_call_participant_t *p)
{
    if (!p)
        return -1;
    for (int i = 0; i < KO_CALL_PARTICIPANT_VIDEO_SLOTS; ++i)
        if (p->video[i].created && p->video[i].enabled)
            return i;
    return -1;
}

PJ_DEF(void *) ko_call_participant_get_bwe(ko_call_participant_t *p)
{
    return p ? p->bwe : nullptr;
}

PJ_DEF(ko_call_participant_flow_control_t *)
ko_call_participant_get_flow_control(ko_call_participant_t *p)
{
    return p ? &p->flow_control : nullptr;
}

PJ_DEF(struct ko_call_msg *) ko_call_participant_get_saved_offer(ko_call_participant_t *p)
{
    return p ? p->saved_offer : nullptr;
}

PJ_DEF(void) ko_call_participant_set_saved_offer(ko_call_participant_t *p,
                                                 struct ko_call_msg *offer)
{
    if (p)
        p->saved_offer = offer;
}

PJ_DEF(pj_uint64_t *) ko_call_participant_get_offer_deadline(ko_call_participant_t *p)
{
    // Returned by address so that the caller can change it in place. Writing 0 there makes
    // participant_has_unanswered_offer false.
    return p ? &p->offer_deadline : nullptr;
}

PJ_DEF(pj_uint64_t *) ko_call_participant_get_last_rx_time(ko_call_participant_t *p)
{
    return p ? &p->last_rx_time : nullptr;
}

PJ_DEF(void) ko_call_participant_set_last_rx_time(ko_call_participant_t *p, pj_uint64_t t)
{
    if (p)
        p->last_rx_time = t;
}

PJ_DEF(pj_uint64_t *) ko_call_participant_get_last_tx_time(ko_call_participant_t *p)
{
    return p ? &p->last_tx_time : nullptr;
}

PJ_DEF(void) ko_call_participant_set_last_tx_time(ko_call_participant_t *p, pj_uint64_t t)
{
    if (p)
        p->last_tx_time = t;
}

PJ_DEF(void) ko_call_participant_stamp_connected_time(ko_call_participant_t *p)
{
    if (p)
        p->connected_time = ko_call_clock_stamp();
}

PJ_DEF(ko_call_stream_stat_block_t *) ko_call_participant_get_stream_stat(ko_call_participant_t *p)
{
    return p ? &p->stream_stat : nullptr;
}

PJ_DEF(ko_call_field_stats_segments_t *)
ko_call_participant_get_field_stats(ko_call_participant_t *p)
{
    return p ? &p->field_stats : nullptr;
}

PJ_DEF(pj_uint32_t *) ko_call_participant_get_jb_min_delay_hint(ko_call_participant_t *p)
{
    return p ? &p->jb_min_delay_hint : nullptr;
}

PJ_DEF(pj_int32_t) ko_call_participant_get_video_stream_id(const ko_call_participant_t *p)
{
    // New participants start with id 0, so -1 for a null participant cannot be mistaken for that
    // default.
    return p ? p->video_stream_id : -1;
}

PJ_DEF(void) ko_call_participant_set_video_stream_id(ko_call_participant_t *p, pj_int32_t id)
{
    if (!p)
        return;
    p->video_stream_id = id;
    /* Telling video stream 0 to ignore receiver reports for id -1 is the
     * video stream's; it picks the id up when it is created. */
}

PJ_DEF(pj_int32_t) ko_call_participant_get_rtcp_stream_id(const ko_call_participant_t *p)
{
    return p->rtcp_stream_id;
}

PJ_DEF(void) ko_call_participant_set_rtcp_stream_id(ko_call_participant_t *p, pj_int32_t id)
{
    if (p)
        p->rtcp_stream_id = id;
}

PJ_DEF(pj_uint64_t)
ko_call_participant_get_num_of_peers_video_disabled(const ko_call_participant_t *p)
{
    return p->num_peers_video_disabled;
}

PJ_DEF(void) ko_call_particpant_set_num_of_peers_video_disabled(ko_call_participant_t *p,
                                                                pj_uint64_t n)
{
    p->num_peers_video_disabled = n;
}

/* ------------------------------------------------------------ group views */

PJ_DEF(pj_bool_t) group_uses_multi_device_format(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    // Either of two things is enough: a participant connected on a device other than the primary
    // one, or one in use with more than one device. A peer still ringing on two devices gives
    // true; self and a peer both connected on primary devices, without lists, give false. The
    // caller should hold the stream mutex, as no lock is taken here.
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (participant_is_connected(p) && p->active_device.device_jid &&
            !ko_call_jid_is_primary_device(p->active_device.device_jid))
            return PJ_TRUE;
        if (participant_slot_in_use(p) && p->device_count > 1)
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) fill_group_info_device_extras(const ko_call_participant_t *p,
                                                  pj_bool_t with_caps, pj_bool_t with_dec,
                                                  char *dec, pj_size_t dec_size,
                                                  ko_call_capability_blob_t *caps_out)
{
    if (!p || !caps_out || (with_dec && (!dec || !dec_size)))
        return PJ_EINVAL;
    const ko_call_device_t *d = &p->active_device;
    // Version -1 with length 0 says that there are no capabilities. It is set before anything is
    // tried, so a missing or failed serialization leaves that answer.
    caps_out->version = -1;
    caps_out->length = 0;
    // When the device has no decoder text the buffer is not written at all, so the caller passes
    // it in already emptied, as call_get_group_info does by zeroing its result.
    if (with_dec && d->video_info.dec[0]) {
        (void)copy_text(dec, dec_size, d->video_info.dec);
        GROUP_LOG(4, "Gcall_codec_nego: Filling participant's vid_dec as %.*s", (int)dec_size,
                  dec);
    }
    if (with_caps && d->caps) {
        const int version = pjmedia_voip_capabilities_get_version(d->caps);
        /* Room for 63 bytes: the wire form of one version. */
        pj_size_t len = sizeof(caps_out->mask) - 1;
        // The length goes in as the room available and comes back as the bytes used. The version
        // is stored only on success, so the blob never claims a version without its mask.
        if (ko_call_serialize_capabilities(d->caps, version, caps_out->mask, &len, PJ_FALSE) ==
            0) {
            caps_out->version = version;
            caps_out->length = (pj_uint32_t)len;
        }
    }
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_get_group_info(ko_call_ctx_t *ctx, const char *exclude,
                                        pj_bool_t connected_only, pj_bool_t with_caps,
                                        pj_bool_t with_device_text, pj_bool_t with_dec,
                                        ko_call_group_info_t *out)
{
    if (!ctx || !out)
        return PJ_EINVAL;
    ko_call_group_t *g = group_of(ctx);
    if (!g)
        return PJ_EINVAL;
    // Held for the whole walk, so that no participant under the same mutex changes between the
    // format flag and the entries.
    StreamLock lock;
    if (!lock.locked())
        return PJ_EBUG;

    // The result is cleared as a whole, so texts that are not filled in below stay empty and
    // unused entries read as zero.
    pj_bzero(out, sizeof(*out));
    out->transaction_id = (pj_uint32_t)g->transaction_id;
    out->user_format = group_uses_multi_device_format(ctx) ? 1 : 0;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        // Both tests are false for a null slot, which is what makes the use of p below valid. The
        // exclusion compares the full JID text and so leaves out one exact participant.
        const bool taken =
            connected_only ? participant_is_connected(p) : participant_slot_in_use(p);
        if (!taken || (exclude && jid_text_equals(p->info.device_raw_jid, exclude)))
            continue;
        if (out->participant_count >= KO_CALL_MSG_MAX_PARTICIPANTS)
            break;
        ko_call_participant_info_t *e = &out->participants[out->participant_count++];
        // The JIDs in the result are pointers into the call's records, not copies. They must not
        // be used after those records are gone, and the lock is already released when the caller
        // reads them.
        e->user_jid = participant_user_jid(p);
        e->state = (pj_uint32_t)p->info.state;

        // Self and a connected peer are listed with the one device they are using, and only they
        // carry capabilities, decoder and device text. Anyone else is listed with all known
        // devices and version -1.
        if (p->info.is_self || participant_is_connected(p)) {
            ko_call_device_t *d = &p->active_device;
            ko_call_device_info_t *de = &e->devices[0];
            e->device_count = 1;
            de->device_jid = d->device_jid;
            (void)fill_group_info_device_extras(p, with_caps, with_dec, de->dec, sizeof(de->dec),
                                                &de->capability);
            if (with_device_text)
                (void)copy_text(de->device, sizeof(de->device), d->device_text);
            GROUP_LOG(4, "call_get_group_info: device %.*s's voip_capability: version %d, "
                         "bit_mask_length %d, vid_dec:%.*s",
                      ko_call_jid_log_len(d->device_jid), ko_call_jid_log_ptr(d->device_jid),
                      de->capability.version, (int)de->capability.length,
                      (int)sizeof(de->dec), de->dec);
        } else if (p->devices && p->device_count) {
            // The list is cut to what a message entry can hold; devices beyond that limit are left
            // out without an error.
            const pj_uint64_t n = std::min<pj_uint64_t>(p->device_count, KO_CALL_MSG_MAX_DEVICES);
            for (pj_uint64_t k = 0; k < n; ++k) {
                e->devices[k].device_jid = p->devices[k].device_jid;
                // The cleared result holds 0 here, which would read as a real version, so the
                // absence has to be written out.
                e->devices[k].capability.version = -1;
            }
            e->device_count = n;
        } else {
            GROUP_LOG(2, "call_get_group_info no multi_device_info, use active_device_info "
                         "instead!");
            e->devices[0].device_jid = p->active_device.device_jid;
            e->devices[0].capability.version = -1;
            e->device_count = 1;
        }
    }
    GROUP_LOG(4, "ko_call_get_group_info: %d participants excluding %s",
              (int)out->participant_count, exclude ? exclude : "NONE");
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_fill_call_info_participants(ko_call_ctx_t *ctx, ko_call_info_t *info)
{
    if (!info)
        return PJ_EBUG;
    ko_call_group_t *g = group_of(ctx);
    if (!g)
        return PJ_EINVAL;
    StreamLock lock;
    if (!lock.locked())
        return PJ_EBUG;

    int in_use = 0;
    for (unsigned i = 0; i < slot_count(g); ++i)
        if (participant_slot_in_use(g->participants[i]))
            ++in_use;
    // The number of participants that cannot fit; zero or less means that all do. If three fitted
    // and five were in use, it would be 2, and the first two that are not connected would be left
    // out. After that it is 0 and everybody else is taken.
    int spare = in_use - KO_CALL_INFO_MAX_PARTICIPANTS;

    ko_call_participant_t *taken[KO_CALL_INFO_MAX_PARTICIPANTS];
    unsigned n = 0;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!participant_slot_in_use(p))
            continue;
        // The test of n is still needed when more participants are connected than fit, since
        // connected ones are taken whatever the surplus is.
        if (n < KO_CALL_INFO_MAX_PARTICIPANTS && (spare <= 0 || participant_is_connected(p))) {
            taken[n++] = p;
        } else {
            GROUP_LOG(3, "ko_call_get_group_info: can not add participant %s, no space left",
                      p->info.device_raw_jid);
            --spare;
        }
    }
    // Self comes first with order id 0, then the original peer with 1. The sort is stable, so
    // participants with equal ids stay in slot order.
    std::stable_sort(taken, taken + n, [](const ko_call_participant_t *a,
                                          const ko_call_participant_t *b) {
        return a->info.order_id < b->info.order_id;
    });
    // The whole information record is copied, but its JID member is a pointer and still refers to
    // the group's own record.
    for (unsigned i = 0; i < n; ++i)
        info->participants[i] = taken[i]->info;
    info->participant_count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) call_get_group_call_logs(ko_call_ctx_t *ctx,
                                             ko_call_group_log_entry_t *entries, int *count)
{
    if (!count)
        return PJ_EINVAL;
    ko_call_group_t *g = group_of(ctx);
    if (!g) {
        *count = 0;
        return PJ_EINVAL;
    }
    // Unlike the views that lock for themselves, this one demands that the caller already holds
    // the stream mutex. Each early return sets the count to 0, so a caller that ignores the status
    // reads no entries.
    if (!stream_mutex_held()) {
        *count = 0;
        return PJ_EBUG;
    }
    // A call that was not created as a group call on the server and in which nobody was invited
    // has no group logs, which is success with zero entries and not an error.
    if (!ctx->is_group_call_created_on_server && g->invite_count <= 0) {
        *count = 0;
        return PJ_SUCCESS;
    }
    const ko_call_group_log_item_t *head = &g->call_log_list;
    // Without an array the call only reports how many entries there are, so a caller can ask for
    // the size first and then come back with the memory.
    if (!entries) {
        *count = (int)pj_list_size(head);
        return PJ_SUCCESS;
    }
    // On the second use the count goes in as the room in entries and comes back as the number
    // written. A list longer than the room is cut without an error.
    const int room = *count;
    int n = 0;
    /* Connected peers first, then the others, each in list order. */
    for (int pass = 0; pass < 2; ++pass) {
        for (const ko_call_group_log_item_t *it = head->next; it != head && n < room;
             it = it->next) {
            const bool connected = it->result == kCallLogConnected;
            // The first pass takes the connected entries and the second the rest. For a list of
            // missed A, connected B and connected C the order is B, C, A; with room for two, A is
            // the one dropped.
            if (connected != (pass == 0))
                continue;
            (void)copy_text(entries[n].jid, sizeof(entries[n].jid), it->user_jid);
            entries[n].result = it->result;
            GROUP_LOG(4, "call_get_group_call_logs: %s %s at index %d", entries[n].jid,
                      connected ? "connected" : "not connected", n);
            ++n;
        }
    }
    GROUP_LOG(4, "call_get_group_call_logs: %d call logs for group call participants", n);
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(int) call_get_streams_state(ko_call_ctx_t *ctx, pj_bool_t video)
{
    if (!ctx) {
        GROUP_LOG(3, "call_get_streams_state: call context is not passed in, can not get "
                     "streams state");
        return KO_CALL_STREAMS_NONE;
    }
    ko_call_group_t *g = group_of(ctx);
    StreamLock lock;
    int connected = 0;
    int started = 0;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!participant_is_connected(p))
            continue;
        ++connected;
        // For video only slot 0 is looked at, so a stream started in slot 1 alone does not count.
        if (video ? p->video[0].started : p->audio.started)
            ++started;
    }
    // Self is counted along with the peers. Three connected with two started give SOME. With
    // nobody connected both counts are 0, so the answer is ALL; a caller that needs a live stream
    // must check for participants separately.
    if (started == connected)
        return KO_CALL_STREAMS_ALL;
    return started ? KO_CALL_STREAMS_SOME : KO_CALL_STREAMS_NONE;
}

PJ_DEF(pj_bool_t) all_peers_interrupted(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    (void)stream_mutex_held();
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        // One peer in use that is not interrupted settles the answer. With no peers at all the
        // result is true, and self's own interruption plays no part.
        if (participant_slot_in_use(p) && !p->info.is_self && !p->info.is_interrupted)
            return PJ_FALSE;
    }
    return PJ_TRUE;
}

namespace {

/* Runs op on every participant in use that has a conference slot, with
 * its slot and whether it is self. */
template <typename Op> pj_status_t for_each_conf_slot(ko_call_ctx_t *ctx, unsigned bits, Op op)
{
    ko_call_group_t *g = group_of(ctx);
    // The context is tested here and not only through group_of, since the bridge is read from it.
    // The callbacks below can therefore use ctx->conf_bridge unchecked.
    if (!ctx || !ctx->conf_bridge)
        return PJ_ENOTFOUND;
    (void)stream_mutex_held();
    pj_status_t last = PJ_SUCCESS;
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        if (!participant_slot_in_use(p) || p->conf_slot < 0)
            continue;
        // The bits choose whom the operation reaches: self, the peers, or both when both bits are
        // set.
        const unsigned want = p->info.is_self ? KO_CALL_CONF_LINK_SELF : KO_CALL_CONF_LINK_PEERS;
        if (!(bits & want))
            continue;
        pj_status_t st = op(p);
        // A failure does not stop the walk, so one bad port does not keep the others from being
        // handled. The status returned is that of the last failure.
        if (st != PJ_SUCCESS)
            last = st;
    }
    return last;
}

} // namespace

PJ_DEF(pj_status_t) connect_participant_ports_to_conf_port(ko_call_ctx_t *ctx, unsigned bits,
                                                           unsigned port, int level)
{
    return for_each_conf_slot(ctx, bits, [&](ko_call_participant_t *p) {
        const unsigned slot = (unsigned)p->conf_slot;
        // The bridge call takes the source first and then the sink. For self the given port feeds
        // self's slot, so its sound goes out with self's stream; a peer's slot feeds the port,
        // which receives what the peer sends.
        return p->info.is_self ? pjmedia_conf_connect_port(ctx->conf_bridge, port, slot, level)
                               : pjmedia_conf_connect_port(ctx->conf_bridge, slot, port, level);
    });
}

PJ_DEF(pj_status_t) disconnect_participant_ports_from_conf_port(ko_call_ctx_t *ctx,
                                                                unsigned bits, unsigned port)
{
    return for_each_conf_slot(ctx, bits, [&](ko_call_participant_t *p) {
        const unsigned slot = (unsigned)p->conf_slot;
        // Source and sink must be in the same order as in connect_participant_ports_to_conf_port,
        // because the bridge identifies a connection by its direction too.
        return p->info.is_self ? pjmedia_conf_disconnect_port(ctx->conf_bridge, port, slot)
                               : pjmedia_conf_disconnect_port(ctx->conf_bridge, slot, port);
    });
}

PJ_DEF(pj_status_t) remove_participant_conf_ports(ko_call_ctx_t *ctx, unsigned bits)
{
    return for_each_conf_slot(ctx, bits, [&](ko_call_participant_t *p) {
        pj_status_t st = pjmedia_conf_remove_port(ctx->conf_bridge, (unsigned)p->conf_slot);
        if (st != PJ_SUCCESS)
            GROUP_LOG(1, "Error removing stream port for participant %s: %d",
                      p->info.device_raw_jid, st);
        // The slot is forgotten even when the removal failed. Later connect and disconnect calls
        // then skip the participant, instead of acting on a number the bridge may have given to
        // another port.
        p->conf_slot = -1;
        return st;
    });
}

PJ_DEF(pj_bool_t) any_participant_interrupted(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        // This differs from all_peers_interrupted in two ways: self is included, and the
        // participant must be active rather than merely in use.
        if (participant_is_active(p) && p->info.is_interrupted)
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) call_add_participant_check(const ko_call_ctx_t *ctx)
{
    if (!ctx)
        return PJ_EINVAL;
    // The checks run in a fixed order and the first that fails gives the error, so moving one
    // changes which reason the caller sees when several apply.
    if (!ko_call_ctx_is_call_active(ctx) || ctx->call_ending)
        return KO_CALL_EINVALIDSTATE;
    if (!ctx->voip_params.enable_group_call)
        return KO_CALL_EGROUPDISABLED;
    ko_call_group_t *g = group_of(ctx);
    unsigned in_use = 0;
    // Everyone in use counts, self and those who have not yet answered included. With self and two
    // others the count is 3 and one more may be invited; with four in use the limit is reached.
    for (unsigned i = 0; i < slot_count(g); ++i)
        in_use += participant_slot_in_use(g->participants[i]) ? 1 : 0;
    if (in_use >= kMaxInvitableInUse)
        return KO_CALL_EGROUPLIMIT;
    const ko_call_participant_t *self = g ? g->self_participant : nullptr;
    if (self && self->info.video_state == kVideoStateUpgradeRequest)
        return KO_CALL_EGROUPWHILEUPGRADE;
    // Hold blocks the invitation only while the call is still one-to-one. In a group call an
    // interrupted participant does not prevent adding another.
    if (!ctx->is_group_call && any_participant_interrupted(ctx))
        return KO_CALL_EINVITEONHOLD;
    if (ctx->video_enabled && !ctx->self_support_vpx)
        return KO_CALL_EGROUPCODEC;
    /* Group codec negotiation has no setting yet, so the common decoder
     * is VP8/VP9 or nothing: the peer must support it. */
    if (!ctx->is_group_call && ctx->video_enabled && !ctx->peer_support_vpx)
        return KO_CALL_EPEERGROUPCODEC;
    return PJ_SUCCESS;
}

PJ_DEF(pj_bool_t) is_connected_one_to_one_call(const ko_call_ctx_t *ctx)
{
    return ctx && !ctx->is_group_call && count_connected_participants(ctx) == 2;
}

PJ_DEF(pj_bool_t) group_has_web_client(const ko_call_ctx_t *ctx)
{
    ko_call_group_t *g = group_of(ctx);
    for (unsigned i = 0; i < slot_count(g); ++i) {
        ko_call_participant_t *p = g->participants[i];
        // The length bound is the size of the field, so this compares the whole text and not a
        // prefix: "web" matches, "web2" does not.
        if (participant_slot_in_use(p) && std::strncmp(p->active_device.device_text, "web",
                                                       sizeof(p->active_device.device_text)) == 0)
            return PJ_TRUE;
    }
    return PJ_FALSE;
}

PJ_DEF(pj_status_t) clear_participant_audio_stream(ko_call_participant_t *p)
{
    if (!p)
        return PJ_EINVAL;
    if (!stream_mutex_held())
        return PJ_EBUG;
    // Only the references and flags are cleared; the stream itself is not destroyed here. Whoever
    // calls this must still own the stream or have disposed of it already.
    p->audio.stream = nullptr;
    p->audio.started = 0;
    p->audio.created = 0;
    return PJ_SUCCESS;
}

/* ---------------------------------------------------- call-information hooks */

namespace {

pj_bool_t hook_has_self_participant(ko_call_ctx_t *ctx)
{
    return get_self_participant(ctx) != nullptr;
}

pj_status_t hook_fill_participants(ko_call_ctx_t *ctx, ko_call_info_t *info)
{
    return call_fill_call_info_participants(ctx, info);
}

/* Self's audio stream carries the peers' RTCP sessions: its first one
 * counts what went to and came from the first peer. There are no video
 * streams to add. */
void hook_stream_bytes(ko_call_ctx_t *ctx, pj_uint32_t *sent, pj_uint32_t *received)
{
    *sent = *received = 0;
    // Both results were set to zero above, so every early return below reports no traffic instead
    // of leaving them undefined.
    const ko_call_participant_t *self = get_self_participant(ctx);
    if (!self || !self->audio.stream || !ctx->group)
        return;
    /* Without a peer's session the stream has nothing to count (and would
     * log each time it is asked). */
    bool session = false;
    const unsigned n = ko_call_group_get_allocated_count(ctx->group);
    // One peer with an RTCP session is enough, so the search stops at the first. Self's own slot
    // is skipped, since its session would say nothing about a peer.
    for (unsigned i = 0; i < n && !session; ++i) {
        const ko_call_participant_t *q = ko_call_group_get_participant(ctx->group, i);
        session = q && q != self && q->audio.rtcp;
    }
    if (!session)
        return;
    pjmedia_stream_stat st;
    if (pjmedia_stream_get_stat(self->audio.stream, &st) != PJ_SUCCESS)
        return;
    *sent = (pj_uint32_t)st.tx_bytes;
    *received = (pj_uint32_t)st.rx_bytes;
}

} // namespace

PJ_DEF(void) ko_call_group_fill_info_hooks(ko_call_info_hooks *hooks)
{
    if (!hooks)
        return;
    // The three functions are local to this source, so this table is how other modules reach them.
    // Any other member of the structure keeps the value the caller gave it.
    hooks->has_self_participant = &hook_has_self_participant;
    hooks->fill_participants = &hook_fill_participants;
    hooks->stream_bytes = &hook_stream_bytes;
}
