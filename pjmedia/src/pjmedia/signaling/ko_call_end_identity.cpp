/* The reaction to a peer device whose identity changed: the call ends when
 * the device in the call became invalid, and a caller still ringing the
 * peer's devices stops offering the call to it. */
#include <pjmedia/signaling/ko_call_end.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/signaling/ko_call_msg_offer.h>
#include <pjmedia/signaling/ko_call_setup_send.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

#define END_LOG(level, ...)                                                               \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "ko_call_end";

bool stream_mutex_held()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    return m && ko_mutex_assert_locked(&m, 1);
}

/* A peer device's identity changed: the call ends when that device is the
 * one in the call (a companion that answered) or is the primary device
 * while another one answered. */
void identity_change_check(ko_call_ctx_t *ctx, ko_call_participant_t *p,
                           const ko_call_jid *device)
{
    const bool primary = ko_call_jid_is_primary_device(device) != PJ_FALSE;
    const bool active = ko_call_jid_equals(p->active_device.device_jid, device) != PJ_FALSE;
    if (primary == active)
        return;
    END_LOG(4, "detects peer device %.*s becomes invalid, ending current call",
            ko_call_jid_log_len(device), ko_call_jid_log_ptr(device));
    pj_status_t status = make_and_send_terminate_with_reason(ctx, "");
    if (status != PJ_SUCCESS)
        END_LOG(1, "make_and_send_terminate_with_reason error: %d", status);
    ctx->call_term_reason = KO_CALL_TERM_DEVICE_INVALID;
    status = end_call(ctx);
    if (status != PJ_SUCCESS)
        END_LOG(1, "end_call error: %d", status);
}

/* The caller still rings several devices of the peer: the device leaves
 * the offer's destinations. */
pj_status_t remove_offer_destination(ko_call_participant_t *p, const ko_call_jid *device)
{
    ko_call_msg *saved = ko_call_participant_get_saved_offer(p);
    if (!saved || saved->hdr.kind != kMessageTypeOffer)
        return PJ_SUCCESS;
    ko_call_offer_t *offer = reinterpret_cast<ko_call_offer_t *>(saved);
    ko_call_destination_list_t *d = &offer->destinations;
    const pj_uint64_t count =
        d->count < KO_CALL_MSG_MAX_DESTINATIONS ? d->count : KO_CALL_MSG_MAX_DESTINATIONS;
    pj_uint64_t pos = count;
    for (pj_uint64_t i = 0; i < count; ++i) {
        if (ko_call_jid_equals(d->jids[i], device)) {
            pos = i;
            break;
        }
    }
    if (pos == count)
        return PJ_SUCCESS;
    if (ko_call_jid_is_primary_device(device)) {
        if (pos != 0) {
            END_LOG(1, "notify_device_identity_change: primary device should be placed at "
                       "beginning, found at index %d",
                    (int)pos);
            return PJ_EBUG;
        }
        END_LOG(4, "notify_device_identity_change: remove all companion devices");
        d->count = 0;
        return PJ_SUCCESS;
    }
    END_LOG(4, "notify_device_identity_change: remove companion device at index=%d", (int)pos);
    const pj_uint64_t last = count - 1;
    /* The key slot holds at most its own size, whatever key_len says. */
    const pj_size_t key_len =
        offer->key_len < KO_CALL_MSG_KEY_SIZE ? (pj_size_t)offer->key_len : KO_CALL_MSG_KEY_SIZE;
    d->jids[pos] = d->jids[last];
    std::memcpy(offer->keys[pos], offer->keys[last], key_len);
    offer->key_count[pos] = offer->key_count[last];
    d->jids[last] = nullptr;
    d->count = last;
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) notify_device_identity_change(ko_call_ctx_t *ctx, const ko_call_jid *device)
{
    if (!ctx || !device)
        return PJ_EINVAL;
    (void)stream_mutex_held();
    /* The JID's texts are zero-terminated pool copies. */
    const char *text = ko_call_jid_str_ptr(ko_call_jid_get_str(device));
    ko_call_jid *user = ctx->call_pool && text ? user_jid_from_string(ctx->call_pool, text)
                                               : nullptr;
    if (!user) {
        END_LOG(1, "notify_device_identity_change: failed to create user jid, error %d",
                PJ_EINVAL);
        return PJ_EINVAL;
    }
    ko_call_participant_t *p = find_active_participant_by_jid(ctx, user);
    if (!p)
        return PJ_SUCCESS;

    if (ctx->is_group_call || ctx->is_group_call_created_on_server) {
        if (participant_is_connected(p))
            identity_change_check(ctx, p, device);
        return PJ_SUCCESS;
    }
    END_LOG(3, "notify_device_identity_change: detect peer identity changed in 1:1 call, "
               "current call state %s",
            ko_call_state_name(ctx->call_state));
    if (!ctx->is_caller || ctx->callee_device_determined ||
        (ctx->call_state != kCallStateCalling && ctx->call_state != kCallStatePreacceptReceived)) {
        identity_change_check(ctx, p, device);
        return PJ_SUCCESS;
    }
    return remove_offer_destination(p, device);
}
