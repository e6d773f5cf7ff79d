/*
 * Builds JavaScript objects and arrays from the engine's records. The small put helpers define the
 * properties, the text helpers turn bounded C fields, counted strings and wide text into strings
 * or null, and bounded_count keeps a record's counters within its arrays. Element trees are
 * converted by node_tojs and its two callbacks, which call each other for each level. The public
 * converters open an escapable handle scope, so only the finished result outlives the call, and
 * the values are copies that no longer depend on the record.
 */
#include "convert_tojs.h"

#include <cstdio>
#include <cstring>

#include <pj/errno.h>

#include "convert_report.h"

namespace {

// Own data properties: a setter the application put on Object.prototype
// must not see (or swallow) the values.
void put(v8::Local<v8::Object> obj, const char *key, v8::Local<v8::Value> value)
{
    (void)obj->CreateDataProperty(Nan::GetCurrentContext(), Nan::New(key).ToLocalChecked(),
                                  value)
        .FromMaybe(false);
}

// Defines the element directly, like put, so setters on the prototypes are not run.
void put_at(v8::Local<v8::Array> arr, uint32_t index, v8::Local<v8::Value> value)
{
    (void)arr->CreateDataProperty(Nan::GetCurrentContext(), index, value).FromMaybe(false);
}

void put_int(v8::Local<v8::Object> obj, const char *key, pj_int32_t v)
{
    put(obj, key, Nan::New<v8::Integer>((int32_t)v));
}

// Kept apart from put_int for the upper half of the range: 4294967295 stays 4294967295 here but
// would show as -1 there.
void put_uint(v8::Local<v8::Object> obj, const char *key, pj_uint32_t v)
{
    put(obj, key, Nan::New<v8::Integer>((uint32_t)v));
}

// Null means there is no text to show, while a valid pointer with length 0 gives an empty string.
// ptr needs no terminator, only len readable bytes.
v8::Local<v8::Value> counted_text(const char *ptr, pj_size_t len)
{
    if (!ptr)
        return Nan::Null();
    // Has to precede the cast to int below, which would change a length beyond the int range.
    if (len > (pj_size_t)v8::String::kMaxLength)
        return Nan::Null();
    v8::Local<v8::String> s;
    if (!Nan::New<v8::String>(ptr, (int)len).ToLocal(&s))
        return Nan::Null();
    return s;
}

// A fixed text field, up to its first zero or its end.
v8::Local<v8::Value> field_text(const char *field, pj_size_t size)
{
    // The search stops at the end of the field, so a text that fills it without a terminator is
    // returned whole instead of being read past its end.
    const void *zero = std::memchr(field, 0, size);
    return counted_text(field, zero ? (pj_size_t)((const char *)zero - field) : size);
}

// For array members only: on a pointer, sizeof would give the size of the pointer. Code that holds
// a pointer calls field_text with an explicit size.
#define FIELD_TEXT(f) field_text((f), sizeof(f))

// A missing string or a negative length becomes null.
v8::Local<v8::Value> str_text(const pj_str_t *s)
{
    if (!s || s->slen < 0)
        return Nan::Null();
    return counted_text(s->ptr ? s->ptr : "", (pj_size_t)s->slen);
}

// Written as text because a JavaScript number is exact only up to 2^53. The largest value,
// 18446744073709551615, has 20 digits and fits the buffer with its terminator.
v8::Local<v8::Value> decimal_u64(pj_uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%llu", (unsigned long long)v);
    return Nan::New(buf).ToLocalChecked();
}

// Bytes as signed 8-bit numbers.
v8::Local<v8::Array> byte_list(const pj_uint8_t *bytes, pj_size_t len)
{
    // The cast through pj_int8_t makes the sign: 0xF0 comes out as -16 and 0x7F as 127. set_bytes
    // maps both back to the same byte.
    v8::Local<v8::Array> arr = Nan::New<v8::Array>((int)len);
    for (pj_size_t i = 0; i < len; ++i)
        put_at(arr, (uint32_t)i, Nan::New<v8::Integer>((int32_t)(pj_int8_t)bytes[i]));
    return arr;
}

// A count of entries of a record's array, held to that array.
pj_int32_t bounded_count(pj_int64_t count, pj_int32_t max, const char *what)
{
    // With max at 8, a count of 5 passes, 12 becomes 8 and -3 becomes 0, the last two with a
    // message. Callers use the result for the loop as well as for the reported count, so the two
    // agree.
    if (count >= 0 && count <= max)
        return (pj_int32_t)count;
    convert_report_num(what, count);
    return count < 0 ? 0 : max;
}

// State handed to on_attr through the void pointer of the element walk. It holds a local handle,
// so it may only live on the stack inside node_tojs's handle scope.
struct attr_walk
{
    v8::Local<v8::Object> obj;
    bool md_mode;
};

int on_attr(const char *name, const xmpp_attr_value *value, void *user)
{
    attr_walk *w = (attr_walk *)user;
    v8::Local<v8::Value> v;
    const ko_call_jid *jid = xmpp_attr_value_jid(value);
    // Only in md_mode does a JID attribute become an object; otherwise it is given as its text,
    // like the other attributes.
    if (jid && w->md_mode)
        v = convert_jid_tojs(jid);
    else
        v = str_text(xmpp_attr_get_value(value));
    put(w->obj, name, v);
    return 1;
}

// Declared ahead because on_child and node_tojs call each other.
v8::Local<v8::Value> node_tojs(const xmpp_element *el, bool md_mode, unsigned depth);

// State for on_child. The depth is that of the parent, and on_child adds one for the node it
// converts.
struct child_walk
{
    v8::Local<v8::Array> arr;
    bool md_mode;
    unsigned depth;
};

// Uses the index given by the walk to place the child, so the array keeps the tree's order.
int on_child(pj_size_t index, xmpp_element *child, void *user)
{
    child_walk *w = (child_walk *)user;
    put_at(w->arr, (uint32_t)index, node_tojs(child, w->md_mode, w->depth + 1));
    return 1;
}

// Produces [tag, attributes, content], the layout convert_xmpp_toc_with_pool reads. After a failed
// walk the node is returned as far as it got: just the tag when the attributes failed, tag and
// attributes when the children failed. Each level has its own handle scope, and only the node
// escapes.
v8::Local<v8::Value> node_tojs(const xmpp_element *el, bool md_mode, unsigned depth)
{
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Array> node = Nan::New<v8::Array>();
    put_at(node, 0, str_text(xmpp_element_tag(el)));

    // An element without attributes gets undefined in this place, not an empty object.
    v8::Local<v8::Value> attrs = Nan::Undefined();
    if (xmpp_element_attr_count(el) > 0) {
        attr_walk w = {Nan::New<v8::Object>(), md_mode};
        pj_status_t s = xmpp_element_for_each_attr(el, on_attr, &w);
        if (s != PJ_SUCCESS) {
            convert_report_num("convert_tojs: unable to create attributes, result is ", s);
            return scope.Escape(node);
        }
        attrs = w.obj;
    }
    put_at(node, 1, attrs);

    v8::Local<v8::Value> content = Nan::Undefined();
    pj_size_t len = xmpp_element_data_len(el);
    const pj_uint8_t *data = xmpp_element_data(el);
    // Data wins over children when an element has both. Data of length 0 is not shown as an empty
    // array: without children the content stays undefined.
    if (len > 0 && data) {
        content = byte_list(data, len);
    } else if (xmpp_element_child_count(el) > 0) {
        // The tree holds at most XMPP_ELEMENT_MAX_DEPTH levels; a deeper one
        // is not of the engine's making and is not followed.
        pj_status_t s = PJ_ETOOMANY;
        v8::Local<v8::Array> children =
            Nan::New<v8::Array>((int)xmpp_element_child_count(el));
        // Depths run from 0 to XMPP_ELEMENT_MAX_DEPTH - 1, the same range the opposite conversion
        // accepts. When the next level would be outside it the walk is skipped, and the initial
        // PJ_ETOOMANY turns into the reported failure.
        if (depth + 1 < XMPP_ELEMENT_MAX_DEPTH) {
            child_walk w = {children, md_mode, depth};
            s = xmpp_element_for_each_child(el, on_child, &w);
        }
        if (s != PJ_SUCCESS) {
            convert_report_num("convert_tojs: unable to create children, result is ", s);
            return scope.Escape(node);
        }
        content = children;
    }
    put_at(node, 2, content);
    return scope.Escape(node);
}

// A template because the log record and the log event are separate types that share these field
// names; a field added here must exist in both.
template <typename Log> v8::Local<v8::Object> call_log_object(const Log *log)
{
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "tx_bytes", decimal_u64(log->tx_bytes));
    put(o, "rx_bytes", decimal_u64(log->rx_bytes));
    put_int(o, "result", log->result);
    pj_int32_t n = bounded_count(log->group_call_log_count, KO_CALL_LOG_MAX_GROUP_ENTRIES,
                                 "convert_tojs: bad group_call_log_count ");
    v8::Local<v8::Array> logs = Nan::New<v8::Array>(n);
    for (pj_int32_t i = 0; i < n; ++i) {
        v8::Local<v8::Object> e = Nan::New<v8::Object>();
        put(e, "raw_jid", FIELD_TEXT(log->group_call_logs[i].jid));
        put_int(e, "result", log->group_call_logs[i].result);
        put_at(logs, (uint32_t)i, e);
    }
    put(o, "group_call_logs", logs);
    // The bounded count, not the raw one, so it equals the length of group_call_logs.
    put_int(o, "group_call_log_count", n);
    put_int(o, "video_enabled", log->video_enabled);
    put_int(o, "call_duration", log->call_duration);
    put_int(o, "caller_status", log->caller_status);
    put(o, "initial_peer_raw_jid", FIELD_TEXT(log->initial_peer_raw_jid));
    put_int(o, "initial_group_transaction_id", log->initial_group_transaction_id);
    return o;
}

/* The participant's JID object from its JID text in the record: the
 * record's JID pointer leads into the call's pool, which an ending call
 * frees while the loop thread still converts its snapshot, so it is only
 * tested for being set. The user is the text up to its first "." or "@". */
v8::Local<v8::Value> participant_jid_object(const ko_call_participant_detail_info_t *p)
{
    if (!p->jid)
        return Nan::Null();
    const char *text = p->device_raw_jid;
    // Limited to the field, which may have no terminator.
    size_t n = strnlen(text, sizeof(p->device_raw_jid));
    size_t user_len = 0;
    // "123.4@x" and "123@x" both give the user "123", since the scan ends at whichever separator
    // comes first.
    while (user_len < n && text[user_len] != '.' && text[user_len] != '@')
        ++user_len;
    if (user_len == 0)
        return Nan::Null();
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "user", counted_text(text, user_len));
    // The server is the fixed user domain, whatever follows the "@" in the record's text.
    const char *server = ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER);
    put(o, "server", counted_text(server, server ? std::strlen(server) : 0));
    return o;
}

// Reads only what the record itself holds and does not follow its JID pointer, which allows it to
// work on a snapshot after the call has ended.
v8::Local<v8::Object> participant_object(const ko_call_participant_detail_info_t *p)
{
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "device_raw_jid", FIELD_TEXT(p->device_raw_jid));
    put(o, "jid", participant_jid_object(p));
    put_int(o, "state", p->state);
    put_uint(o, "order_id", p->order_id);
    put_int(o, "is_self", p->is_self);
    put_int(o, "is_muted", p->is_muted);
    put_int(o, "is_interrupted", p->is_interrupted);
    put_int(o, "is_backgrounded", p->is_backgrounded);
    put_int(o, "video_render_started", p->video_render_started);
    put_int(o, "video_decode_started", p->video_decode_started);
    put_int(o, "video_decode_paused", p->video_decode_paused);
    put_uint(o, "video_width", p->video_width);
    put_int(o, "video_state", p->video_state);
    put_uint(o, "video_height", p->video_height);
    put_int(o, "video_orientation", p->video_orientation);
    put_int(o, "is_audio_video_switch_enabled", p->is_audio_video_switch_enabled);
    put_int(o, "is_audio_video_switch_supported", p->is_audio_video_switch_supported);
    put_int(o, "is_invited_by_self", p->is_invited_by_self);
    put_int(o, "is_call_offer_cancelled", p->is_call_offer_cancelled);
    put_int(o, "rx_connecting", p->rx_connecting);
    put_int(o, "rx_timedout", p->rx_timedout);
    put_uint(o, "rx_audio_packet_count", p->rx_audio_packet_count);
    return o;
}

// The peer count and the list of peers come from the same bounded number, so an oversized counter
// can't lead past peer_raw_jids.
v8::Local<v8::Object> call_waiting_object(const ko_call_waiting_info_t *w)
{
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put_int(o, "can_hold_and_resume_call", w->can_hold_and_resume_call);
    put_int(o, "type", w->type);
    put(o, "call_id", FIELD_TEXT(w->call_id));
    pj_int32_t n = bounded_count(w->peer_count, KO_CALL_WAITING_MAX_PEERS,
                                 "convert_tojs: bad peer_count ");
    put_int(o, "peer_count", n);
    v8::Local<v8::Array> peers = Nan::New<v8::Array>(n);
    for (pj_int32_t i = 0; i < n; ++i)
        put_at(peers, (uint32_t)i, FIELD_TEXT(w->peer_raw_jids[i]));
    put(o, "peer_raw_jids", peers);
    put_int(o, "video_enabled", w->video_enabled);
    put_int(o, "is_caller", w->is_caller);
    // Both durations are narrowed to 32 unsigned bits; higher bits would be lost.
    put_uint(o, "held_duration", (pj_uint32_t)w->held_duration);
    put_uint(o, "duration", (pj_uint32_t)w->duration);
    put_int(o, "is_ended_by_self", w->is_ended_by_self);
    put(o, "call_log_info", call_log_object(&w->call_log_info));
    return o;
}

// Writes one code point and returns the number of bytes used, 1 to 4. It checks neither range nor
// space: the caller has to replace surrogates and values above 0x10FFFF first and leave four bytes
// free.
pj_size_t put_utf8(char *out, pj_uint32_t cp)
{
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    // For 0xE9 the top bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    // For 0x20AC the three parts are 2, 2 and 0x2C, which gives E2 82 AC.
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Wide text to UTF-8, 16-bit units (surrogate pairs) or 32-bit code points
// alike; what is not a character becomes U+FFFD. Ends at a zero unit.
// Names and ids alike: keeping only each unit's low byte would garble and
// cut every name outside Latin-1.
template <class Unit>
v8::Local<v8::Value> wide_utf8(const Unit *text, pj_size_t len, const char *what)
{
    // A missing text gives null silently, an overlong one gives null with a message. The length
    // limit is also what keeps the stack buffer below large enough.
    if (!text || len > CONVERT_MAX_WIDE_TEXT_LEN) {
        if (text)
            convert_report_num(what, (long long)len);
        return Nan::Null();
    }
    // Four bytes per unit is the worst case, reached by 32-bit units. A 16-bit unit on its own
    // needs at most three, and a surrogate pair needs four for two units.
    char buf[CONVERT_MAX_WIDE_TEXT_LEN * 4];
    pj_size_t n = 0;
    for (pj_size_t i = 0; i < len && text[i] != 0; ++i) {
        pj_uint32_t cp = (pj_uint32_t)text[i];
        if (sizeof(Unit) == 2) {
            // Removes the sign extension a signed 16-bit unit type would bring along, which would
            // break the range tests that follow.
            cp &= 0xFFFF;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len) {
                pj_uint32_t lo = (pj_uint32_t)text[i + 1] & 0xFFFF;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600. The low half is then skipped so it is not converted a second time.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    ++i;
                }
            }
        }
        // Catches a high surrogate at the end of the text or before something other than a low
        // one, a stray low one, and 32-bit units outside Unicode. put_utf8 relies on this.
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = 0xFFFD;
        n += put_utf8(buf + n, cp);
    }
    return counted_text(buf, n);
}

} // namespace

// Starts the walk at depth 0, on which the depth limit in node_tojs is based. No element gives
// null.
v8::Local<v8::Value> convert_tojs(const xmpp_element *element, pj_bool_t md_mode)
{
    Nan::EscapableHandleScope scope;
    if (!element)
        return scope.Escape(Nan::Null());
    return scope.Escape(node_tojs(element, md_mode != PJ_FALSE, 0));
}

// Device JIDs give {type: 1, user, device, agent}, user and call JIDs {type: 0, user, server}, and
// other kinds null. To read a device object back with convert_kop_jid_toc_with_pool, put it under
// a jid property: in the flat form its type, device and agent are not looked at.
v8::Local<v8::Value> convert_jid_tojs(const ko_call_jid *jid)
{
    Nan::EscapableHandleScope scope;
    pj_int32_t type = ko_call_jid_get_type(jid);
    if (type != kJidTypeUser && type != kJidTypeDevice && type != kJidTypeCall)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    if (type == kJidTypeDevice) {
        put_int(o, "type", 1);
        put(o, "user", str_text(ko_call_jid_device_user_part(jid)));
        put_int(o, "device", ko_call_jid_get_device_id(jid));
        put_int(o, "agent", ko_call_jid_get_agent(jid));
    } else {
        put_int(o, "type", 0);
        put(o, "user", str_text(ko_call_jid_local_part(jid)));
        const char *server = type == kJidTypeCall
                                 ? KO_CALL_JID_CALL_SERVER
                                 : ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER);
        put(o, "server", counted_text(server, server ? std::strlen(server) : 0));
    }
    return scope.Escape(o);
}

// Gives the same {user, server} shape as participant_jid_object, but reads it from the JID itself,
// so the participant must still be alive during the call.
v8::Local<v8::Value> convert_participant_jid_tojs(const ko_call_participant_jid *pjid)
{
    Nan::EscapableHandleScope scope;
    const ko_call_jid *user = ko_call_participant_jid_user(pjid);
    if (!user)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "user", str_text(ko_call_jid_local_part(user)));
    const char *server = ko_call_jid_domain_to_str(KO_CALL_JID_DOMAIN_USER);
    put(o, "server", counted_text(server, server ? std::strlen(server) : 0));
    return scope.Escape(o);
}

// Copies the call record field by field, with the participants and the waiting call as nested
// objects. Signed and unsigned helpers are chosen per field, and using the wrong one changes how
// values above 2147483647 appear.
v8::Local<v8::Value> convert_call_info_tojs(const ko_call_info_t *info)
{
    Nan::EscapableHandleScope scope;
    if (!info)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put_int(o, "call_state", info->call_state);
    put(o, "call_id", FIELD_TEXT(info->call_id));
    put(o, "peer_raw_jid", FIELD_TEXT(info->peer_raw_jid));
    put(o, "initial_peer_raw_jid", FIELD_TEXT(info->initial_peer_raw_jid));
    put(o, "creator_raw_jid", FIELD_TEXT(info->creator_raw_jid));
    put_int(o, "caller_status", (pj_int32_t)info->caller_status);
    v8::Local<v8::Object> active = Nan::New<v8::Object>();
    put_int(active, "sec", info->call_active_time.sec);
    put_int(active, "msec", info->call_active_time.msec);
    put(o, "call_active_time", active);
    put_int(o, "call_duration", info->call_duration);
    put_int(o, "call_ending", (pj_int32_t)info->call_ending);
    put_int(o, "call_ended_by_me", (pj_int32_t)info->call_ended_by_me);
    put_uint(o, "call_result", info->call_result);
    put_uint(o, "call_setup_error_type", (pj_uint32_t)info->call_setup_error_type);
    // These totals go out as numbers, unlike tx_bytes and rx_bytes of the call log, which are
    // decimal texts.
    put_uint(o, "bytes_sent", info->bytes_sent);
    put_uint(o, "bytes_received", info->bytes_received);
    put_int(o, "video_enabled_at_call_start", (pj_int32_t)info->video_enabled_at_call_start);
    put_int(o, "video_enabled", (pj_int32_t)info->video_enabled);
    put_int(o, "video_capture_started", (pj_int32_t)info->video_capture_started);
    put_int(o, "video_preview_started", (pj_int32_t)info->video_preview_started);
    put_int(o, "self_camera_front_facing", (pj_int32_t)info->self_camera_front_facing);
    put_int(o, "video_codec", info->video_codec);
    put_uint(o, "aec_mode", (pj_uint32_t)info->aec_mode);
    put_int(o, "is_group_call", (pj_int32_t)info->is_group_call);
    put_int(o, "enable_group_call", (pj_int32_t)info->enable_group_call);
    put_int(o, "is_group_call_created_on_server", info->is_group_call_created_on_server);
    put_int(o, "initial_group_transaction_id", info->initial_group_transaction_id);
    // Held to the array before it is used, because the loop below indexes info->participants with
    // it.
    pj_int32_t n = bounded_count(info->participant_count, KO_CALL_INFO_MAX_PARTICIPANTS,
                                 "convert_tojs: bad participant_count ");
    put_int(o, "participant_count", n);
    v8::Local<v8::Array> entries = Nan::New<v8::Array>(n);
    for (pj_int32_t i = 0; i < n; ++i)
        put_at(entries, (uint32_t)i, participant_object(&info->participants[i]));
    put(o, "participants", entries);
    put_int(o, "can_invite_new_participant", (pj_int32_t)info->can_invite_new_participant);
    put_int(o, "can_switch_audio_video", (pj_int32_t)info->can_switch_audio_video);
    put(o, "call_waiting_info", call_waiting_object(&info->call_waiting_info));
    return scope.Escape(o);
}

v8::Local<v8::Value> convert_call_log_tojs(const ko_call_log_info_t *log)
{
    Nan::EscapableHandleScope scope;
    if (!log)
        return scope.Escape(Nan::Null());
    return scope.Escape(call_log_object(log));
}

// call_id_size is the size of the buffer behind call_id, not the length of the text, which may end
// earlier at a zero. A NULL call_id gives an empty string here, not null.
v8::Local<v8::Value> convert_call_state_event_tojs(pj_int32_t call_state, const char *call_id,
                                                   pj_size_t call_id_size)
{
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put_int(o, "call_state", call_state);
    put(o, "call_id", call_id ? field_text(call_id, call_id_size) : counted_text("", 0));
    return scope.Escape(o);
}

// The event carries the log fields itself, so it is passed whole to call_log_object and they
// appear nested under call_log_info.
v8::Local<v8::Value> convert_call_log_event_tojs(const ko_call_log_event_t *event)
{
    Nan::EscapableHandleScope scope;
    if (!event)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "call_log_info", call_log_object(event));
    put_int(o, "user_rating_interval", event->user_rating_interval);
    return scope.Escape(o);
}

// Unlike the participant snapshot, this follows a JID pointer in the event, so peer_device_jid
// must still be valid when the conversion runs. The registration is shown as signed bytes over its
// full fixed size.
v8::Local<v8::Value>
convert_decryption_failure_tojs(const ko_call_decryption_failure_event_t *event)
{
    Nan::EscapableHandleScope scope;
    if (!event)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "call_id", FIELD_TEXT(event->call_id));
    put(o, "peer_raw_jid", FIELD_TEXT(event->peer_jid_text));
    put(o, "peer_device_jid", convert_jid_tojs(event->peer_device_jid));
    put(o, "registration", byte_list(event->registration, sizeof(event->registration)));
    put_uint(o, "retry_count", event->retry_count);
    return scope.Escape(o);
}

// The object has no separate count; the length of users is the bounded number of entries.
v8::Local<v8::Value> convert_sync_devices_tojs(const ko_call_sync_devices_event_t *event)
{
    Nan::EscapableHandleScope scope;
    if (!event)
        return scope.Escape(Nan::Null());
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    pj_int32_t n = bounded_count(event->count, KO_CALL_SYNC_DEVICES_MAX,
                                 "convert_tojs: bad sync devices count ");
    v8::Local<v8::Array> users = Nan::New<v8::Array>(n);
    for (pj_int32_t i = 0; i < n; ++i) {
        v8::Local<v8::Object> u = Nan::New<v8::Object>();
        put(u, "user_raw_jid", FIELD_TEXT(event->users[i].user_jid));
        put(u, "phash", FIELD_TEXT(event->users[i].phash));
        put_at(users, (uint32_t)i, u);
    }
    put(o, "users", users);
    return scope.Escape(o);
}

namespace {

// Common to both device list overloads. Name and id share one Unit, so both texts must use the
// same character type. connected becomes a boolean, while isDefault and isSelected become the
// numbers 0 or 1 whatever non-zero value comes in.
template <class Unit>
v8::Local<v8::Object> device_tojs(const Unit *name, pj_size_t name_len, const Unit *uid,
                                  pj_size_t uid_len, pj_int32_t device_type,
                                  pj_uint8_t connected, pj_uint8_t is_default,
                                  pj_uint8_t is_selected)
{
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    put(o, "name", wide_utf8(name, name_len, "convert_tojs: device name too long, length "));
    put(o, "uid", wide_utf8(uid, uid_len, "convert_tojs: device id too long, length "));
    put(o, "connected", Nan::New<v8::Boolean>(connected != 0));
    put_int(o, "deviceType", device_type);
    put_int(o, "isDefault", is_default ? 1 : 0);
    put_int(o, "isSelected", is_selected ? 1 : 0);
    return o;
}

} // namespace

// A NULL list is treated as empty whatever count says, so the result is an array in either case
// and never null.
v8::Local<v8::Value> convert_device_list_tojs(const binding_device_info *devices,
                                              pj_size_t count)
{
    Nan::EscapableHandleScope scope;
    if (!devices)
        count = 0;
    v8::Local<v8::Array> arr = Nan::New<v8::Array>();
    for (pj_size_t i = 0; i < count; ++i) {
        const binding_device_info *d = &devices[i];
        put_at(arr, (uint32_t)i,
               device_tojs(d->name, d->name_len, d->uid, d->uid_len, d->device_type,
                           d->connected, d->is_default, d->is_selected));
    }
    return scope.Escape(arr);
}

// Reduces the flags to 0 or 1 before the call, so both overloads give objects of the same form.
v8::Local<v8::Value> convert_device_list_tojs(const std::vector<device_info> &devices)
{
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Array> arr = Nan::New<v8::Array>();
    for (size_t i = 0; i < devices.size(); ++i) {
        const device_info &d = devices[i];
        put_at(arr, (uint32_t)i,
               device_tojs(d.name.data(), d.name.size(), d.id.data(), d.id.size(),
                           d.type, d.enabled ? 1 : 0, d.is_default ? 1 : 0,
                           d.is_selected ? 1 : 0));
    }
    return scope.Escape(arr);
}
