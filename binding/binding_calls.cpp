/* Callback registration, incoming signaling, call set-up and tear-down. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "work_queue.h"

#include <string.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pjmedia/call/ko_call_api.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/params/ko_voip_params_registry.h>

static v8::Local<v8::Value> arg_or_undefined(const binding_call_info &info, int pos)
{
    return pos < info.Length() ? info[pos] : v8::Local<v8::Value>(Nan::Undefined());
}

/* The engine-side event and stanza callbacks come with the event queues;
 * until then the handles are kept and nothing is delivered to them. */
NAN_METHOD(binding_js_register_event_callback)
{
    binding_trace trace("register_event_callback");
    binding_state.event_callback.Reset(arg_or_undefined(info, 0));
    binding_state.event_callback_set = true;
}

NAN_METHOD(binding_js_register_signaling_xmpp_callback)
{
    binding_trace trace("register_signaling_xmpp_callback");
    binding_state.signaling_callback.Reset(arg_or_undefined(info, 0));
    binding_state.signaling_callback_set = true;
}

NAN_METHOD(binding_js_register_logging_callback)
{
    binding_trace trace("register_logging_callback");
    binding_state.logging_callback.Reset(arg_or_undefined(info, 0));
    binding_state.logging_callback_set = true;
    pj_log_set_log_func(binding_log_func);
}

/* The incoming stanza, ack and receipt records are built by the
 * JavaScript-to-engine conversions, which are not here yet: the entry
 * points keep their place in the queue and answer PJ_ENOTSUP. */
static int32_t not_supported(void)
{
    return PJ_ENOTSUP;
}

NAN_METHOD(binding_js_handle_incoming_signaling_receipt)
{
    binding_trace trace("handle_incoming_signaling_receipt");
    binding_queue_call(info, 1, not_supported);
}

NAN_METHOD(binding_js_handle_incoming_signaling_offer)
{
    binding_trace trace("handle_incoming_signaling_offer");
    int32_t not_in_contacts = 0, wakeup_source = 0;
    if (info.Length() > 1 && info[1]->IsNumber() && !binding_arg_int32(info, 1, &not_in_contacts))
        return;
    if (info.Length() > 2 && info[2]->IsNumber() && !binding_arg_int32(info, 2, &wakeup_source))
        return;
    binding_queue_call(info, 3, not_supported);
}

NAN_METHOD(binding_js_handle_incoming_signaling_msg)
{
    binding_trace trace("handle_incoming_signaling_msg");
    binding_queue_call(info, 1, not_supported);
}

NAN_METHOD(binding_js_handle_incoming_signaling_ack)
{
    binding_trace trace("handle_incoming_signaling_ack");
    binding_queue_call(info, 1, not_supported);
}

NAN_METHOD(binding_js_start)
{
    binding_trace trace("start");
    std::string peer, call_id;
    if (!binding_arg_text(info, 0, &peer) || !binding_arg_text(info, 1, &call_id))
        return;
    bool video = binding_arg_flag(info, 2);
    binding_queue_call(info, 3, [peer, call_id, video]() -> int32_t {
        return ko_call_start_with_raw_jid(peer.c_str(), call_id.c_str(), video ? 1 : 0);
    });
}

/* The participant and device JIDs of the next four functions are built by
 * the JavaScript-to-engine conversions, which are not here yet: after
 * their texts are read they return undefined, as for a JID that does not
 * convert, and the engine is not called. */
NAN_METHOD(binding_js_start_md)
{
    binding_trace trace("start_md");
    std::string call_id;
    if (!binding_arg_text(info, 2, &call_id))
        return;
}

NAN_METHOD(binding_js_start_group_call_md)
{
    binding_trace trace("start_group_call_md");
    std::string call_id;
    if (!binding_arg_text(info, 2, &call_id))
        return;
}

NAN_METHOD(binding_js_invite_to_group_call_md)
{
    binding_trace trace("invite_to_group_call_md");
}

NAN_METHOD(binding_js_resend_offer_on_decryption_failure_md)
{
    binding_trace trace("resend_offer_on_decryption_failure_md");
}

static int32_t end_call(bool with_message, const std::string &call_id)
{
    int32_t status;
    if (!call_id.empty()) {
        char current[64] = "";
        if (ko_call_get_call_id(current, sizeof(current)) != 0 ||
            strcmp(current, call_id.c_str()) != 0) {
            /* Another call goes on: only the ended one's parameters go. */
            (void)release_voip_params_of_call(call_id.c_str());
            status = 0;
        } else {
            status = ko_call_end(with_message ? 1 : 0);
        }
    } else {
        status = ko_call_end(with_message ? 1 : 0);
    }
    binding_log_file_empty();
    return status;
}

NAN_METHOD(binding_js_end)
{
    binding_trace trace("end");
    bool with_message = binding_arg_flag(info, 0);
    std::string call_id;
    if (info.Length() > 1 && !info[1]->IsNullOrUndefined() && !binding_arg_text(info, 1, &call_id))
        return;
    binding_queue_call(info, 3, [with_message, call_id]() -> int32_t {
        return end_call(with_message, call_id);
    });
}

/* Exactly two arguments; the completion position 2 can then never hold a
 * callback, so the status does not reach JavaScript. */
NAN_METHOD(binding_js_accept_call)
{
    binding_trace trace("acceptCall");
    if (info.Length() != 2)
        return;
    bool first = binding_arg_flag(info, 0);
    bool video = binding_arg_flag(info, 1);
    binding_queue_call(info, 2, [first, video]() -> int32_t {
        return ko_call_accept_asymmetric(first ? 1 : 0, video ? 1 : 0);
    });
}

NAN_METHOD(binding_js_reject_call)
{
    binding_trace trace("rejectCall");
    binding_queue_call(info, 0, []() -> int32_t { return ko_call_reject(""); });
}

NAN_METHOD(binding_js_reject_call_without_call_ctx)
{
    binding_trace trace("reject_call_without_call_ctx");
    if (info.Length() != 7)
        return;
    std::string call_id, peer, creator, reason;
    uint32_t retry_count = 0, value = 0;
    if (!binding_arg_text(info, 0, &call_id))
        return;
    bool to_call_jid = binding_arg_flag(info, 1);
    if (!binding_arg_text(info, 2, &peer) || !binding_arg_text(info, 3, &creator) ||
        !binding_arg_text(info, 4, &reason) || !binding_arg_uint32(info, 5, &retry_count) ||
        !binding_arg_uint32(info, 6, &value))
        return;
    binding_queue_call(info, 7, [=]() -> int32_t {
        return ko_call_reject_without_call_ctx(call_id.c_str(), to_call_jid ? 1 : 0,
                                               peer.c_str(), creator.c_str(), reason.c_str(),
                                               static_cast<pj_int32_t>(retry_count), value);
    });
}
