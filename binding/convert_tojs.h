/* Engine records into JavaScript values, on the loop thread: outgoing
 * stanzas as XMPP node arrays [tag, attributes, content], JIDs as small
 * objects, the call information record, the call-log record and the
 * payloads of the call events that carry data, and the device list.
 *
 * Keys are created in a fixed order, which is the order JavaScript
 * enumerates them. The converters allocate nothing in the engine and never
 * fail as a whole: a missing JID is null, a text that cannot become a
 * string is null, a count beyond its record's array is held to the array
 * (and reported). Texts of fixed fields are read within their field only.
 * 64-bit counters become decimal strings. */
#ifndef __CONVERT_TOJS_H__
#define __CONVERT_TOJS_H__

#include <vector>

#include <nan.h>

#include <pj/types.h>

#include <pjmedia-audiodev/device_manager.h>
#include <pjmedia/call/ko_call_info.h>
#include <pjmedia/signaling/ko_call_end.h>
#include <pjmedia/signaling/ko_call_jid.h>
#include <pjmedia/signaling/ko_call_offer_ack.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

/* Longest wide text of a device record taken, in units; a longer one
 * becomes null rather than a cut name. */
#define CONVERT_MAX_WIDE_TEXT_LEN 1024

/* A device of the device manager's lists, as the converter reads it: the
 * texts are counted wide strings that stay the caller's. */
typedef struct binding_device_info
{
    const wchar_t *name;
    pj_size_t name_len;
    const wchar_t *uid;
    pj_size_t uid_len;
    pj_int32_t device_type;     /* 0 audio capture, 1 audio playback, 2 video capture */
    pj_uint8_t connected;
    pj_uint8_t is_default;
    pj_uint8_t is_selected;
} binding_device_info;

/* The node array of a stanza tree; null for NULL. JID attributes become
 * JID objects in multi-device mode, else their texts. */
v8::Local<v8::Value> convert_tojs(const xmpp_element *element, pj_bool_t md_mode);

/* {type 0, user, server} for user and call JIDs, {type 1, user, device,
 * agent} for devices; null for NULL and other kinds. */
v8::Local<v8::Value> convert_jid_tojs(const ko_call_jid *jid);

/* {user, server} of the participant's user JID; null when it has none. */
v8::Local<v8::Value> convert_participant_jid_tojs(const ko_call_participant_jid *pjid);

/* The call information object; null for NULL. */
v8::Local<v8::Value> convert_call_info_tojs(const ko_call_info_t *info);

/* The call-log object of a call-waiting record's log; null for NULL. */
v8::Local<v8::Value> convert_call_log_tojs(const ko_call_log_info_t *log);

/* Payload of event 16: {call_state, call_id}; call_id is read within
 * call_id_size bytes (NULL gives ""). */
v8::Local<v8::Value> convert_call_state_event_tojs(pj_int32_t call_state, const char *call_id,
                                                   pj_size_t call_id_size);

/* Payload of event 38: {call_log_info, user_rating_interval}. */
v8::Local<v8::Value> convert_call_log_event_tojs(const ko_call_log_event_t *event);

/* Payload of event 83; peer_device_jid must point to the queue's copy. */
v8::Local<v8::Value>
convert_decryption_failure_tojs(const ko_call_decryption_failure_event_t *event);

/* Payload of event 90: {users: [{user_raw_jid, phash}]}. */
v8::Local<v8::Value> convert_sync_devices_tojs(const ko_call_sync_devices_event_t *event);

/* The device array handed to the getAVDevices callback. */
v8::Local<v8::Value> convert_device_list_tojs(const binding_device_info *devices,
                                              pj_size_t count);
/* The same from the device manager's records. */
v8::Local<v8::Value> convert_device_list_tojs(const std::vector<device_info> &devices);

#endif /* __CONVERT_TOJS_H__ */
