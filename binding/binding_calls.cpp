/* Callback registration, incoming signaling, call set-up and tear-down. */
#include "binding_args.h"
#include "binding_details.h"
#include "binding_functions.h"
#include "binding_trace.h"
#include "convert_fromjs.h"
#include "work_queue.h"

#include <cstring>
#include <memory>
#include <new>

#include <pj/errno.h>
#include <pj/log.h>
#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_api.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/params/ko_voip_params_registry.h>

// Lets the functions below take a missing argument as an ordinary undefined value and leave the
// decision to the converter or type test that follows.
static v8::Local<v8::Value> arg_or_undefined(const binding_call_info &info, int pos)
{
    return pos < info.Length() ? info[pos] : v8::Local<v8::Value>(Nan::Undefined());
}

/* Each registration replaces the earlier handle and installs the engine
 * callback again; until the first one the engine hands the binding
 * nothing of that kind. */
NAN_METHOD(binding_js_register_event_callback)
{
    binding_trace trace("register_event_callback");
    // The order matters: the handle is stored first, then the flag is raised, and the engine
    // callback is installed last, so the engine's first event finds both ready. cleanup_context
    // goes the other way and lowers the flag before it drops the handle. The argument's type is
    // not checked here.
    binding_state.event_callback.Reset(arg_or_undefined(info, 0));
    binding_state.event_callback_set = true;
    ko_call_register_event_callback(ko_callevent_cb, v8::Isolate::GetCurrent());
}

NAN_METHOD(binding_js_register_signaling_xmpp_callback)
{
    binding_trace trace("register_signaling_xmpp_callback");
    binding_state.signaling_callback.Reset(arg_or_undefined(info, 0));
    binding_state.signaling_callback_set = true;
    /* The stanza's pool is handed over, so the tree lives until the loop
     * thread has turned it into JavaScript values. */
    ko_call_register_signaling_xmpp_callback(ko_send_signaling_xmpp_cb, 1,
                                             v8::Isolate::GetCurrent());
}

NAN_METHOD(binding_js_register_logging_callback)
{
    binding_trace trace("register_logging_callback");
    binding_state.logging_callback.Reset(arg_or_undefined(info, 0));
    // binding_log_func returns at once while this flag is false, so lines logged earlier reach
    // neither the log file nor the queue. The environment clean-up lowers the flag again but
    // leaves the function installed.
    binding_state.logging_callback_set = true;
    pj_log_set_log_func(binding_log_func);
}

// Null when the pool cannot be made. The callers then return without throwing and without reaching
// the engine, so JavaScript gets undefined.
pj_pool_t *binding_conversion_pool(void)
{
    pj_pool_t *pool = nullptr;
    if (ko_call_create_mem_pool(&pool, "signaling_xmpp_web_init", 512, 512) != PJ_SUCCESS)
        return nullptr;
    return pool;
}

namespace {


/* Owns a conversion pool on the loop thread until a work item takes it. */
struct pool_guard
{
    pj_pool_t *pool;
    // Covers the early returns between making the pool and handing it over. Once share_pool has
    // cleared the pointer this does nothing, so the pool is never released twice.
    ~pool_guard()
    {
        if (pool)
            pj_pool_release(pool);
    }
};

/* A work item's share of the pool: the item releases it right after its
 * engine call, and an item that never runs releases it when destroyed. */
typedef std::shared_ptr<pj_pool_t> shared_pool;

// The guard is empty afterwards on both paths, so the pool has exactly one owner or is already
// gone. When this returns false an exception is pending and the caller must return without
// queuing.
bool share_pool(pool_guard *guard, shared_pool *out)
{
    try {
        *out = shared_pool(guard->pool, pj_pool_release);
    } catch (const std::bad_alloc &) {
        /* The deleter already released the pool. */
        guard->pool = nullptr;
        Nan::ThrowError("the engine call could not be queued");
        return false;
    }
    guard->pool = nullptr;
    return true;
}

/* Queues call, an engine call over records converted into the guard's
 * pool: the work item owns the pool and releases it right after the call,
 * or when the item is dropped without running. */
template <class F>
void queue_with_pool(const Nan::FunctionCallbackInfo<v8::Value> &info, int callback_pos,
                     pool_guard *pool, F call)
{
    // The guard must hold a pool here; the callers have checked that. The record inside call is a
    // plain copy whose pointers still lead into the pool, so the pool has to travel in the same
    // lambda. Resetting shared before the engine call would leave those pointers dangling.
    shared_pool shared;
    if (!share_pool(pool, &shared))
        return;
    binding_queue_call(info, callback_pos, [call, shared]() mutable -> int32_t {
        pj_status_t st = call();
        shared.reset();
        return st;
    });
}

// A pj_str_t carries its length and need not end in a zero byte, so exactly slen bytes are copied.
// A null payload, a missing tag or a length of zero or less gives an empty name.
std::string payload_name(const xmpp_element *payload)
{
    const pj_str_t *tag = payload ? xmpp_element_tag(payload) : nullptr;
    if (!tag || !tag->ptr || tag->slen <= 0)
        return std::string();
    return std::string(tag->ptr, static_cast<size_t>(tag->slen));
}

void print_payload_name(const xmpp_element *payload)
{
    fprintf(stdout, "payload name %s\n", payload_name(payload).c_str());
    fflush(stdout);
}

/* A property of an untrusted object; one whose getter throws reads as
 * undefined. */
v8::Local<v8::Value> read_property(v8::Local<v8::Value> value, const char *name)
{
    // The guard swallows the exception of a throwing getter, so the caller can go on with the
    // other properties. The value must already be known to be an object, because As does not
    // convert it.
    Nan::TryCatch guard;
    v8::Local<v8::Value> v;
    if (!Nan::Get(value.As<v8::Object>(), Nan::New(name).ToLocalChecked()).ToLocal(&v))
        return Nan::Undefined();
    return v;
}

} /* namespace */

NAN_METHOD(binding_js_handle_incoming_signaling_receipt)
{
    binding_trace trace("handle_incoming_signaling_receipt");
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    ko_call_incoming_stanza_t record;
    // Zeroing makes a field whose conversion fails a null pointer and not stack garbage.
    std::memset(&record, 0, sizeof(record));
    // The two properties are converted independently: a bad peer_jid does not stop the payload
    // from being filled in. An argument that is no object leaves the record zeroed, and the record
    // is queued all the same.
    v8::Local<v8::Value> arg = arg_or_undefined(info, 0);
    if (arg->IsObject()) {
        ko_call_jid *peer = nullptr;
        if (convert_raw_jid_toc_with_pool(read_property(arg, "peer_jid"), pool.pool, &peer) ==
            PJ_SUCCESS)
            record.peer_jid = peer;
        xmpp_element *payload = nullptr;
        if (convert_xmpp_toc_with_pool(read_property(arg, "payload"), pool.pool, 0, &payload) ==
            PJ_SUCCESS)
            record.payload = payload;
    }
    print_payload_name(record.payload);
    queue_with_pool(info, 1, &pool, [record]() mutable {
        return ko_call_handle_incoming_xmpp_receipt(&record);
    });
}

NAN_METHOD(binding_js_handle_incoming_signaling_offer)
{
    binding_trace trace("handle_incoming_signaling_offer");
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    ko_call_incoming_stanza_t record;
    // The conversion's status is not looked at, so what it leaves unset stays zero and goes to the
    // engine that way.
    std::memset(&record, 0, sizeof(record));
    (void)convert_offer_info_toc_with_pool(arg_or_undefined(info, 0), &record, pool.pool);
    /* A number that is not given, or is not a number, counts as 0. */
    int32_t not_in_contacts = 0, wakeup_source = 0;
    // The IsNumber test comes first, so the string "5" counts as 0 and is not converted. A
    // fraction is cut, 3.7 to 3, and NaN becomes 0. The later cast to unsigned turns -1 into
    // 4294967295.
    if (info.Length() > 1 && info[1]->IsNumber() && !binding_arg_int32(info, 1, &not_in_contacts))
        return;
    if (info.Length() > 2 && info[2]->IsNumber() && !binding_arg_int32(info, 2, &wakeup_source))
        return;
    ko_call_offer_extra_t extra;
    extra.caller_not_in_contacts = static_cast<pj_uint32_t>(not_in_contacts);
    extra.wakeup_source = static_cast<pj_uint32_t>(wakeup_source);
    // Both records are captured by value because this function's frame is gone when the work item
    // runs. The completion callback is looked for at position 3, after the two numbers.
    queue_with_pool(info, 3, &pool, [record, extra]() mutable {
        return ko_call_handle_incoming_xmpp_offer(&record, &extra);
    });
}

NAN_METHOD(binding_js_handle_incoming_signaling_msg)
{
    binding_trace trace("handle_incoming_signaling_msg");
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    // Filled by the same converter as an offer, but without the two extra numbers, so the
    // completion callback moves up to position 1.
    ko_call_incoming_stanza_t record;
    std::memset(&record, 0, sizeof(record));
    (void)convert_offer_info_toc_with_pool(arg_or_undefined(info, 0), &record, pool.pool);
    print_payload_name(record.payload);
    queue_with_pool(info, 1, &pool, [record]() mutable {
        return ko_call_handle_incoming_xmpp_msg(&record);
    });
}

NAN_METHOD(binding_js_handle_incoming_signaling_ack)
{
    binding_trace trace("handle_incoming_signaling_ack");
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    ko_call_incoming_ack_t record;
    std::memset(&record, 0, sizeof(record));
    (void)convert_ack_toc_with_pool(arg_or_undefined(info, 0), &record, pool.pool);
    // The precision stops the print at the end of the type array even if its bytes hold no
    // terminator.
    fprintf(stdout, "ack type  %.*s\n", static_cast<int>(strnlen(record.type, sizeof(record.type))),
            record.type);
    fflush(stdout);
    queue_with_pool(info, 1, &pool, [record]() mutable {
        return ko_call_handle_incoming_xmpp_ack(&record);
    });
}

NAN_METHOD(binding_js_start)
{
    binding_trace trace("start");
    std::string peer, call_id;
    if (!binding_arg_text(info, 0, &peer) || !binding_arg_text(info, 1, &call_id))
        return;
    bool video = binding_arg_flag(info, 2);
    // The lambda owns copies of both strings, so the c_str pointers stay valid for the whole
    // engine call on the work queue. The peer goes to the engine as raw text; unlike in start_md,
    // no JID is converted here and no pool is needed.
    binding_queue_call(info, 3, [peer, call_id, video]() -> int32_t {
        return ko_call_start_with_raw_jid(peer.c_str(), call_id.c_str(), video ? 1 : 0);
    });
}

/* The next four call the engine directly on the loop thread; the api
 * mutex orders them against queued calls. A JID that does not convert
 * gives undefined and the engine is not called. */
NAN_METHOD(binding_js_start_md)
{
    binding_trace trace("start_md");
    std::string call_id;
    if (!binding_arg_text(info, 2, &call_id))
        return;
    bool video = binding_arg_flag(info, 3);
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    // The peer is built in the pool, which the guard keeps until this function returns, after the
    // engine call. The user comes from position 0 and its devices from position 1. The engine's
    // status is returned directly, with no completion callback.
    ko_call_participant_jid *peer = nullptr;
    if (convert_participant_jid_toc_with_pool(pool.pool, arg_or_undefined(info, 0),
                                              arg_or_undefined(info, 1), &peer) != PJ_SUCCESS)
        return;
    pj_status_t st = ko_call_start_single(peer, call_id.c_str(), video ? PJ_TRUE : PJ_FALSE);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(st));
}

/* More peers than this are not converted: the engine refuses any count
 * above its own maximum before it looks at a peer. */
#define START_GROUP_MAX_CONVERTED 16

NAN_METHOD(binding_js_start_group_call_md)
{
    binding_trace trace("start_group_call_md");
    std::string call_id;
    if (!binding_arg_text(info, 2, &call_id))
        return;
    bool video = binding_arg_flag(info, 3);
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    v8::Local<v8::Value> users = arg_or_undefined(info, 0);
    v8::Local<v8::Value> devices = arg_or_undefined(info, 1);
    if (!users->IsArray())
        return;
    uint32_t count = users.As<v8::Array>()->Length();
    // Starts as null pointers, so entries past count stay null. With 3 users, entries 0 to 2 are
    // filled and the engine is told 3. With 20, the loop is skipped and the engine gets a null
    // list with count 20.
    ko_call_participant_jid *peers[START_GROUP_MAX_CONVERTED] = {};
    if (count <= START_GROUP_MAX_CONVERTED) {
        if (count > 0 && !devices->IsArray())
            return;
        // Users and devices are paired by index, and a devices array that is too short reads as
        // undefined at the missing positions. An exception from an element's getter is swallowed
        // here: the function returns undefined and starts no call, even if earlier peers were
        // converted.
        Nan::TryCatch guard;
        for (uint32_t i = 0; i < count; ++i) {
            v8::Local<v8::Value> user, list;
            if (!Nan::Get(users.As<v8::Object>(), i).ToLocal(&user) ||
                !Nan::Get(devices.As<v8::Object>(), i).ToLocal(&list))
                return;
            if (convert_participant_jid_toc_with_pool(pool.pool, user, list, &peers[i]) !=
                PJ_SUCCESS)
                return;
        }
    }
    pj_status_t st = ko_call_start_multi(count <= START_GROUP_MAX_CONVERTED ? peers : nullptr,
                                         count, call_id.c_str(), video ? PJ_TRUE : PJ_FALSE);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(st));
}

NAN_METHOD(binding_js_invite_to_group_call_md)
{
    binding_trace trace("invite_to_group_call_md");
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    // Takes the same user and device list pair as start_md, but needs no call id.
    ko_call_participant_jid *peer = nullptr;
    if (convert_participant_jid_toc_with_pool(pool.pool, arg_or_undefined(info, 0),
                                              arg_or_undefined(info, 1), &peer) != PJ_SUCCESS)
        return;
    pj_status_t st = ko_call_invite_to_group_call(peer);
    info.GetReturnValue().Set(Nan::New<v8::Int32>(st));
}

NAN_METHOD(binding_js_resend_offer_on_decryption_failure_md)
{
    binding_trace trace("resend_offer_on_decryption_failure_md");
    if (info.Length() != 2)
        return;
    pool_guard pool{binding_conversion_pool()};
    if (!pool.pool)
        return;
    ko_call_jid *device = nullptr;
    // The JID must name a device; one that converts but is no device JID ends here with undefined.
    // The test order matters, since device is set only once the conversion has succeeded.
    if (convert_kop_jid_toc_with_pool(info[0], pool.pool, &device) != PJ_SUCCESS ||
        !ko_call_jid_as_device(device))
        return;
    std::string call_id;
    if (!binding_arg_text(info, 1, &call_id))
        return;
    pj_status_t st = ko_call_resend_offer_on_decryption_failure(device, call_id.c_str());
    info.GetReturnValue().Set(Nan::New<v8::Int32>(st));
}

// Runs as a work item. An empty call_id means the current call, whichever it is. Otherwise the
// current call is ended only if its id matches exactly: with "A" running and "B" asked for, B's
// parameters are released, A goes on and the status is 0. A failure to read the current id counts
// as no match.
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
    // Reached on every path, so the log file is emptied even when another call goes on.
    binding_log_file_empty();
    return status;
}

NAN_METHOD(binding_js_end)
{
    binding_trace trace("end");
    bool with_message = binding_arg_flag(info, 0);
    std::string call_id;
    // Null and undefined are kept away from the text conversion, which would turn them into "null"
    // and "undefined", ids that would not match the running call. Left out, the id stays empty and
    // the current call is ended.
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
    // Any other count, including a third argument meant as a callback, returns quietly with
    // nothing queued.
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
    // Reads no arguments of its own, so the completion callback is looked for at position 0.
    binding_queue_call(info, 0, []() -> int32_t { return ko_call_reject(""); });
}

NAN_METHOD(binding_js_reject_call_without_call_ctx)
{
    binding_trace trace("reject_call_without_call_ctx");
    // With exactly seven arguments, the completion position 7 lies past the last one, as with
    // accept_call.
    if (info.Length() != 7)
        return;
    std::string call_id, peer, creator, reason;
    uint32_t retry_count = 0, value = 0;
    if (!binding_arg_text(info, 0, &call_id))
        return;
    bool to_call_jid = binding_arg_flag(info, 1);
    // The chain stops at the first conversion that throws, so no further JavaScript conversion
    // runs while an exception is pending. The flag before it cannot throw and needs no test.
    if (!binding_arg_text(info, 2, &peer) || !binding_arg_text(info, 3, &creator) ||
        !binding_arg_text(info, 4, &reason) || !binding_arg_uint32(info, 5, &retry_count) ||
        !binding_arg_uint32(info, 6, &value))
        return;
    // Captures the strings by copy, as they must outlive this function. The cast gives a negative
    // retry count back its sign: -1 is read as 4294967295 and becomes -1 again.
    binding_queue_call(info, 7, [=]() -> int32_t {
        return ko_call_reject_without_call_ctx(call_id.c_str(), to_call_jid ? 1 : 0,
                                               peer.c_str(), creator.c_str(), reason.c_str(),
                                               static_cast<pj_int32_t>(retry_count), value);
    });
}
