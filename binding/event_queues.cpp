/* The queues that carry call events, outgoing stanzas, log lines and
 * device changes from engine threads to the JavaScript loop thread. A
 * producer copies its input into the queue under the queue's mutex and
 * wakes the loop; the flush takes the whole queue out under the same
 * mutex and calls JavaScript with no binding lock held, since a callback
 * may call straight back into the engine, which may post or log again. */
#include "binding_details.h"
#include "binding_trace.h"
#include "binding_utf16.h"
#include "convert_tojs.h"

#include <cstddef>
#include <cstring>
#include <new>

#include <pj/errno.h>
#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_info_api.h>
#include <pjmedia/call/ko_call_utils.h>

namespace {

/* A zero-terminated text read within size bytes: the engine's fields end
 * with their terminator, but the copy must not trust that. */
std::string bounded_text(const char *text, size_t size)
{
    if (!text)
        return std::string();
    const void *zero = std::memchr(text, 0, size);
    return std::string(text, zero ? static_cast<size_t>(static_cast<const char *>(zero) - text)
                                  : size);
}

std::string jid_part(const pj_str_t *s)
{
    if (!s || !s->ptr || s->slen <= 0)
        return std::string();
    return std::string(s->ptr, static_cast<size_t>(s->slen));
}

void copy_jid(const ko_call_jid *jid, binding_jid_copy *out)
{
    out->present = jid != nullptr;
    out->type = ko_call_jid_get_type(jid);
    out->agent = ko_call_jid_get_agent(jid);
    out->device = ko_call_jid_get_device_id(jid);
    out->user = jid_part(out->type == kJidTypeDevice ? ko_call_jid_device_user_part(jid)
                                                     : ko_call_jid_local_part(jid));
}

/* The copied JID as the converters read it; its texts point into copy. */
void rebuild_jid(const binding_jid_copy &copy, ko_call_jid *jid)
{
    std::memset(jid, 0, sizeof(*jid));
    jid->type = copy.type;
    pj_str_t user = {const_cast<char *>(copy.user.data()),
                     static_cast<pj_ssize_t>(copy.user.size())};
    jid->text = user;
    jid->local_part = user;
    jid->user_part = user;
    jid->agent = copy.agent;
    jid->device = copy.device;
}

/* Fills the item's kind and payload from the event data. */
void fill_call_event(binding_call_event *item, int event, void *data)
{
    item->event = static_cast<uint32_t>(event);
    item->kind = kEventPayloadNone;
    item->value = 0;
    switch (event) {
    case KO_CALL_EVENT_REJECT_RECEIVED:
        item->kind = kEventPayloadText;
        /* The data opens with the rejected call's id. */
        item->text = bounded_text(static_cast<const char *>(data),
                                  sizeof(ko_call_reject_received_event_t::call_id));
        break;
    case KO_CALL_EVENT_CALL_STATE_CHANGED:
        item->kind = kEventPayloadCallState;
        if (data) {
            const ko_call_info_t *snapshot = static_cast<const ko_call_info_t *>(data);
            item->value = snapshot->call_state;
            item->text = bounded_text(snapshot->call_id, sizeof(snapshot->call_id));
        }
        break;
    case KO_CALL_EVENT_FIELD_STATS_READY:
        /* The record and its texts go when the callback returns: the
         * dictionary copies what JavaScript gets, here. */
        item->kind = kEventPayloadFieldStats;
        (void)binding_field_stats_build(data, &item->field_stats);
        break;
    case KO_CALL_EVENT_CALL_ENDING:
        item->kind = kEventPayloadCallLog;
        if (data)
            item->record.call_log = *static_cast<const ko_call_log_event_t *>(data);
        else
            std::memset(&item->record.call_log, 0, sizeof(item->record.call_log));
        break;
    case KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE:
        item->kind = kEventPayloadDecryptionFailure;
        if (data) {
            item->record.decryption_failure =
                *static_cast<const ko_call_decryption_failure_event_t *>(data);
            /* The JID belongs to the incoming message's pool. */
            copy_jid(item->record.decryption_failure.peer_device_jid, &item->peer_device);
        } else {
            std::memset(&item->record.decryption_failure, 0,
                        sizeof(item->record.decryption_failure));
            copy_jid(nullptr, &item->peer_device);
        }
        item->record.decryption_failure.peer_device_jid = nullptr;
        break;
    case KO_CALL_EVENT_SYNC_DEVICES:
        item->kind = kEventPayloadSyncDevices;
        if (data)
            item->record.sync_devices = *static_cast<const ko_call_sync_devices_event_t *>(data);
        else
            std::memset(&item->record.sync_devices, 0, sizeof(item->record.sync_devices));
        break;
    case KO_CALL_EVENT_SELF_VIDEO_STATE_CHANGED:
    case KO_CALL_EVENT_PEER_VIDEO_STATE_CHANGED:
        /* The data is the video state itself, not a pointer. */
        item->kind = kEventPayloadVideoState;
        item->value = static_cast<int32_t>(reinterpret_cast<intptr_t>(data));
        break;
    default:
        break;
    }
}

v8::Local<v8::Value> text_value(const std::string &text)
{
    v8::Local<v8::Value> v;
    if (!Nan::New(text.data(), static_cast<int>(text.size())).ToLocal(&v))
        return Nan::Null();
    return v;
}

v8::Local<v8::Value> payload_tojs(const binding_call_event &item)
{
    switch (item.kind) {
    case kEventPayloadText:
        return text_value(item.text);
    case kEventPayloadCallState:
        return convert_call_state_event_tojs(item.value, item.text.c_str(), item.text.size() + 1);
    case kEventPayloadFieldStats:
        return convert_field_stats_tojs(item.field_stats);
    case kEventPayloadCallLog:
        return convert_call_log_event_tojs(&item.record.call_log);
    case kEventPayloadDecryptionFailure: {
        ko_call_decryption_failure_event_t ev = item.record.decryption_failure;
        ko_call_jid jid;
        if (item.peer_device.present) {
            rebuild_jid(item.peer_device, &jid);
            ev.peer_device_jid = &jid;
        }
        return convert_decryption_failure_tojs(&ev);
    }
    case kEventPayloadSyncDevices:
        return convert_sync_devices_tojs(&item.record.sync_devices);
    case kEventPayloadVideoState:
        return Nan::New<v8::Int32>(item.value);
    case kEventPayloadNone:
    default:
        return Nan::Null();
    }
}

/* The callback registered now, or empty when it is gone or is not a
 * function: an item whose callback went meanwhile is dropped. */
v8::Local<v8::Function> current_callback(const Nan::Persistent<v8::Value> &handle)
{
    if (handle.IsEmpty())
        return v8::Local<v8::Function>();
    v8::Local<v8::Value> cb = Nan::New(handle);
    if (cb.IsEmpty() || !cb->IsFunction())
        return v8::Local<v8::Function>();
    return cb.As<v8::Function>();
}

void call_js(v8::Local<v8::Function> cb, const char *resource_name, int argc,
             v8::Local<v8::Value> *argv)
{
    Nan::AsyncResource resource(resource_name);
    /* The result is of no interest and a throwing callback is the host's
     * to report; the flush goes on with the next item. */
    (void)resource.runInAsyncScope(Nan::GetCurrentContext()->Global(), cb, argc, argv);
}

/* Length of text up to its first c, or all of it. */
size_t length_until(const char *text, size_t length, char c)
{
    const void *at = std::memchr(text, c, length);
    return at ? static_cast<size_t>(static_cast<const char *>(at) - text) : length;
}

/* Whether a created video port is the self user's own: the self JID up to
 * its first "." against the port's JID up to its first "." (a device of
 * the self user) or its first "@" (the plain self user JID). */
bool is_self_video_port(const char *jid)
{
    const size_t length = std::strlen(jid);
    const size_t p1 = length_until(jid, length, '.');
    const size_t p2 = length_until(jid, length, '@');
    std::lock_guard<std::mutex> guard(binding_state.self_jid_mutex);
    const std::string &self = binding_state.self_jid;
    const size_t s = length_until(self.data(), self.size(), '.');
    return (p1 == s && std::memcmp(jid, self.data(), s) == 0) ||
           (p2 == s && std::memcmp(jid, self.data(), s) == 0);
}

/* Offers and upgrade requests set up the preview; a created video port of
 * another participant gets its render window. No binding lock is held:
 * the engine is called. */
void video_side_effects(int event, void *data)
{
    switch (event) {
    case KO_CALL_EVENT_OFFER_SENT:
    case KO_CALL_EVENT_OFFER_RECEIVED:
        setup_video_preview_render_window();
        break;
    case KO_CALL_EVENT_SELF_VIDEO_STATE_CHANGED:
    case KO_CALL_EVENT_PEER_VIDEO_STATE_CHANGED:
        if (reinterpret_cast<intptr_t>(data) == kVideoStateUpgradeRequest)
            setup_video_preview_render_window();
        break;
    case KO_CALL_EVENT_VIDEO_PORT_CREATED: {
        const char *jid = static_cast<const char *>(data);
        if (jid && !is_self_video_port(jid))
            setup_video_render_window(jid);
        break;
    }
    default:
        break;
    }
}

void print_banner(const char *title)
{
    fprintf(stdout, "=================================== %s =================================\n",
            title);
}

} /* namespace */

int ko_callevent_cb(int event, void *, void *data)
{
    binding_trace trace("ko_callevent_cb");
    if (binding_state.event_callback_set.load()) {
        bool queued = false;
        try {
            binding_call_event item;
            fill_call_event(&item, event, data);
            std::lock_guard<std::mutex> guard(binding_state.event_queue_mutex);
            binding_state.event_queue.push_back(std::move(item));
            queued = true;
        } catch (const std::bad_alloc &) {
            /* No engine thread may see an exception: the event is lost. */
        }
        if (queued && binding_state.handles_live.load())
            uv_async_send(&binding_state.event_async);
    }
    /* Whether or not the event was queued. */
    video_side_effects(event, data);
    return 0;
}

pj_status_t ko_send_signaling_xmpp_cb(pj_pool_t *pool, const char *call_id,
                                      const char *target_jid, xmpp_element *stanza, void *)
{
    binding_trace trace("ko_send_signaling_xmpp_cb");
    /* The engine handed the pool over: every refusal releases it here.
     * Without a pool the tree would go when this returns, before the loop
     * thread could read it. */
    if (!binding_state.signaling_callback_set.load() || !target_jid || !pool || !stanza) {
        if (pool)
            pj_pool_release(pool);
        return PJ_EINVAL;
    }
    try {
        binding_signaling_event item{call_id ? std::string(call_id) : std::string(),
                                     std::string(target_jid), stanza, pool};
        std::lock_guard<std::mutex> guard(binding_state.signaling_queue_mutex);
        binding_state.signaling_queue.push_back(std::move(item));
    } catch (const std::bad_alloc &) {
        if (pool)
            pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    if (binding_state.handles_live.load())
        uv_async_send(&binding_state.signaling_async);
    return PJ_SUCCESS;
}

void flush_call_event(uv_async_t *)
{
    binding_trace trace("flush_call_event");
    Nan::HandleScope scope;
    /* One snapshot for every event of this flush, taken at flush time. */
    ko_call_info_t call_info;
    std::memset(&call_info, 0, sizeof(call_info));
    bool have_info = ko_call_get_call_info(&call_info) == PJ_SUCCESS;

    std::deque<binding_call_event> items;
    {
        std::lock_guard<std::mutex> guard(binding_state.event_queue_mutex);
        items.swap(binding_state.event_queue);
    }
    while (!items.empty()) {
        print_banner("CALL EVENT");
        fflush(stdout);
        Nan::HandleScope item_scope;
        v8::Local<v8::Value> argv[3] = {
            Nan::New<v8::Int32>(static_cast<int32_t>(items.front().event)),
            payload_tojs(items.front()),
            have_info ? convert_call_info_tojs(&call_info) : v8::Local<v8::Value>(Nan::Null()),
        };
        items.pop_front();
        v8::Local<v8::Function> cb = current_callback(binding_state.event_callback);
        if (!cb.IsEmpty())
            call_js(cb, "binding:call_event", 3, argv);
    }
}

/* What the dump shows of a JID: the last four characters of its user
 * number and the rest (device numbers, server), so standard output never
 * carries a whole phone-number-like id. The callback gets the full text. */
static std::string jid_log_form(const std::string &jid)
{
    const std::size_t end = jid.find_first_of(".:@");
    const std::size_t user_end = end == std::string::npos ? jid.size() : end;
    return user_end > 4 ? jid.substr(user_end - 4) : jid;
}

void flush_signaling_event_xmpp(uv_async_t *)
{
    binding_trace trace("flush_signaling_event_xmpp");
    Nan::HandleScope scope;
    std::deque<binding_signaling_event> items;
    {
        std::lock_guard<std::mutex> guard(binding_state.signaling_queue_mutex);
        items.swap(binding_state.signaling_queue);
    }
    while (!items.empty()) {
        binding_signaling_event &item = items.front();
        print_banner("XMPP SIGNAL");
        const std::string shown = jid_log_form(item.target_jid);
        fprintf(stdout, "call_id: %s\ntarget_jid: %s\n", item.call_id.c_str(), shown.c_str());
        fflush(stdout);
        Nan::HandleScope item_scope;
        v8::Local<v8::Value> argv[3] = {
            text_value(item.call_id),
            text_value(item.target_jid),
            convert_tojs(item.stanza, binding_state.md_mode.load() ? PJ_TRUE : PJ_FALSE),
        };
        /* The node array holds no engine memory, so the pool goes before
         * JavaScript runs. */
        if (item.pool)
            pj_pool_release(item.pool);
        items.pop_front();
        v8::Local<v8::Function> cb = current_callback(binding_state.signaling_callback);
        if (!cb.IsEmpty())
            call_js(cb, "binding:signaling", 3, argv);
    }
}

void flush_log_event(uv_async_t *)
{
    Nan::HandleScope scope;
    std::deque<binding_log_line> lines;
    {
        std::lock_guard<std::mutex> guard(binding_state.log_queue_mutex);
        lines.swap(binding_state.log_queue);
    }
    for (const binding_log_line &line : lines) {
        v8::Local<v8::Function> cb = current_callback(binding_state.logging_callback);
        if (cb.IsEmpty())
            return;
        Nan::HandleScope item_scope;
        /* The string ends at the first zero byte, as the file does. */
        size_t n = strnlen(line.text.data(), line.text.size());
        v8::Local<v8::Value> argv[2] = {Nan::New<v8::Int32>(line.level),
                                        text_value(line.text.substr(0, n))};
        call_js(cb, "binding:log", 2, argv);
    }
}

namespace {

const char *device_type_text(int32_t type)
{
    switch (type) {
    case 0: return "audio capture";
    case 1: return "audio playback";
    case 2: return "video capture";
    default: return "Unknown Device";
    }
}

const char *device_event_text(int32_t event)
{
    switch (event) {
    case 0: return "device added";
    case 1: return "device removed";
    case 2: return "device updated";
    default: return "";
    }
}

/* UTF-8, as getAVDevices gives the ids, so an event's id matches the
 * listed one (a locale-dependent conversion would not). */
std::string device_id_text(const std::u16string &id)
{
    std::string out;
    if (binding_utf16_to_utf8(id.data(), id.size(), &out) != PJ_SUCCESS)
        out.clear();
    return out;
}

} /* namespace */

void flush_device_event(uv_async_t *)
{
    /* A wake-up left from before the clean-up: nothing to hand over. */
    if (binding_device_events_closed())
        return;
    binding_trace trace("flush_device_event");
    Nan::HandleScope scope;
    std::deque<binding_device_event> items;
    {
        std::lock_guard<std::mutex> guard(binding_state.device_queue_mutex);
        items.swap(binding_state.device_queue);
    }
    while (!items.empty()) {
        const binding_device_event &item = items.front();
        std::string id;
        try {
            id = device_id_text(item.device_id);
        } catch (const std::bad_alloc &) {
        }
        print_banner("DEVICE EVENT");
        fprintf(stdout, " DEVICE TYPE: %s\n DEVICE_EVENT_TYPE: %s\n DEVICE ID: %s\n",
                device_type_text(item.device_type), device_event_text(item.event), id.c_str());
        fflush(stdout);
        Nan::HandleScope item_scope;
        v8::Local<v8::Value> argv[3] = {Nan::New<v8::Int32>(item.device_type),
                                        Nan::New<v8::Int32>(item.event), text_value(id)};
        items.pop_front();
        v8::Local<v8::Function> cb = current_callback(binding_state.device_callback);
        if (!cb.IsEmpty())
            call_js(cb, "binding:device", 3, argv);
    }
}
