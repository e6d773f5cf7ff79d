/* Application events: their codes and texts, the event callback slot and
 * the one poster through which every part of the engine reports to the
 * application. The poster keeps the call result, the setup error type
 * and the termination reason in step with the events it passes on. */
#ifndef __KO_CALL_EVENT_H__
#define __KO_CALL_EVENT_H__

#include <pj/types.h>

PJ_BEGIN_DECL

typedef struct ko_call_ctx_t ko_call_ctx_t;

typedef enum ko_call_event_t
{
    KO_CALL_EVENT_UNDEFINED = 0,
    KO_CALL_EVENT_OFFER_SENT = 1,
    KO_CALL_EVENT_OFFER_RECEIVED = 2,
    KO_CALL_EVENT_OFFER_ACK_RECEIVED = 3,
    KO_CALL_EVENT_OFFER_NACK_RECEIVED = 4,
    KO_CALL_EVENT_OFFER_RECEIPT_RECEIVED = 5,
    KO_CALL_EVENT_ACCEPT_FAILED = 6,
    KO_CALL_EVENT_ACCEPT_SENT = 7,
    KO_CALL_EVENT_ACCEPT_RECEIVED = 8,
    KO_CALL_EVENT_PREACCEPT_RECEIVED = 9,
    KO_CALL_EVENT_TERMINATE_RECEIVED = 10,
    KO_CALL_EVENT_REJECT_RECEIVED = 11,
    KO_CALL_EVENT_OFFER_RESENT = 12,
    KO_CALL_EVENT_AUDIO_STREAM_STARTED = 13,
    KO_CALL_EVENT_P2P_NEGOTIATION_SUCCESS = 14,
    KO_CALL_EVENT_RELAY_CREATE_SUCCESS = 15,
    KO_CALL_EVENT_CALL_STATE_CHANGED = 16,
    KO_CALL_EVENT_P2P_NEGOTIATION_FAILED = 17,
    KO_CALL_EVENT_MEDIA_STREAM_ERROR = 18,
    KO_CALL_EVENT_AUDIO_INIT_ERROR = 19,
    KO_CALL_EVENT_NO_SAMPLING_RATE = 20,
    KO_CALL_EVENT_OFFER_SEND_FAILED = 21,
    KO_CALL_EVENT_PROCESS_OFFER_FAILED = 22,
    KO_CALL_EVENT_ACCEPT_SEND_FAILED = 23,
    KO_CALL_EVENT_PROCESS_PREACCEPT_FAILED = 24,
    KO_CALL_EVENT_PROCESS_ACCEPT_FAILED = 25,
    KO_CALL_EVENT_ABOUT_TO_CREATE_SOUND_PORT = 26,
    KO_CALL_EVENT_SOUND_PORT_CREATE_FAILED = 27,
    KO_CALL_EVENT_CAND_ADDR_SEND_FAILED = 28,
    KO_CALL_EVENT_P2P_TRANSPORT_CREATE_FAILED = 29,
    KO_CALL_EVENT_P2P_MEDIA_CREATE_FAILED = 30,
    KO_CALL_EVENT_P2P_TRANSPORT_START_FAILED = 31,
    KO_CALL_EVENT_P2P_TRANSPORT_RESTART_SUCCESS = 32,
    KO_CALL_EVENT_RELAY_INFO_INVALID = 33,
    KO_CALL_EVENT_HOST_CANDIDATES_FAILED = 34,
    KO_CALL_EVENT_MEDIA_STREAM_START_ERROR = 35,
    KO_CALL_EVENT_RELAY_LATENCY_SEND_FAILED = 36,
    KO_CALL_EVENT_RELAY_ELECTION_SEND_FAILED = 37,
    KO_CALL_EVENT_CALL_ENDING = 38,
    KO_CALL_EVENT_CAPTURE_BUFFER_FILLED = 39,
    KO_CALL_EVENT_CAPTURE_FINISHED = 40,
    KO_CALL_EVENT_RX_TIMEOUT = 41,
    KO_CALL_EVENT_TX_TIMEOUT = 42,
    KO_CALL_EVENT_RX_TRAFFIC_STARTED = 43,
    KO_CALL_EVENT_RX_TRAFFIC_STOPPED = 44,
    KO_CALL_EVENT_RTCP_RECEIVED = 45,
    KO_CALL_EVENT_RTCP_BYE_RECEIVED = 46,
    KO_CALL_EVENT_RELAY_BINDS_FAILED = 47,
    KO_CALL_EVENT_SOUND_PORT_CREATED = 48,
    KO_CALL_EVENT_AUDIO_DRIVER_RESTART = 49,
    KO_CALL_EVENT_ECHO = 50,
    KO_CALL_EVENT_SELF_VIDEO_STATE_CHANGED = 51,
    KO_CALL_EVENT_PEER_VIDEO_STATE_CHANGED = 52,
    KO_CALL_EVENT_VIDEO_PORT_CREATED = 53,
    KO_CALL_EVENT_VIDEO_PORT_CREATE_FAILED = 54,
    KO_CALL_EVENT_VIDEO_DECODE_STARTED = 55,
    KO_CALL_EVENT_VIDEO_RENDER_STARTED = 56,
    KO_CALL_EVENT_VIDEO_CAPTURE_STARTED = 57,
    KO_CALL_EVENT_VIDEO_PREVIEW_FAILED = 58,
    KO_CALL_EVENT_VIDEO_PREVIEW_READY = 59,
    KO_CALL_EVENT_VIDEO_PREVIEW_MINIMIZED = 60,
    KO_CALL_EVENT_VIDEO_STREAM_CREATE_ERROR = 61,
    KO_CALL_EVENT_VIDEO_RENDER_FORMAT_CHANGED = 62,
    KO_CALL_EVENT_VIDEO_CODEC_MISMATCH = 63,
    KO_CALL_EVENT_VIDEO_DECODE_PAUSED = 64,
    KO_CALL_EVENT_VIDEO_DECODE_RESUMED = 65,
    KO_CALL_EVENT_VIDEO_ENCODE_FATAL = 66,
    KO_CALL_EVENT_VIDEO_DECODE_FATAL = 67,
    KO_CALL_EVENT_BATTERY_LOW = 68,
    KO_CALL_EVENT_PEER_BATTERY_LOW = 69,
    KO_CALL_EVENT_GROUP_INFO_CHANGED = 70,
    KO_CALL_EVENT_FIELD_STATS_READY = 71,
    KO_CALL_EVENT_CALL_WAITING_STATE_CHANGED = 72,
    KO_CALL_EVENT_MUTE_STATE_CHANGED = 73,
    KO_CALL_EVENT_INTERRUPTION_STATE_CHANGED = 74,
    KO_CALL_EVENT_PEER_INCOMING_TRAFFIC_CHANGED = 75,
    KO_CALL_EVENT_ACCEPT_RECEIPT_FAILED = 76,
    KO_CALL_EVENT_GROUP_PARTICIPANT_LEFT = 77,
    KO_CALL_EVENT_CHANGE_AUDIO_ROUTE = 78,
    KO_CALL_EVENT_ACCEPT_ACK_FAILED = 79,
    KO_CALL_EVENT_CALL_MISSED_BY_USER = 80,
    KO_CALL_EVENT_WEAK_WIFI_TO_CELLULAR = 81,
    KO_CALL_EVENT_AUTO_CONNECTED = 82,
    KO_CALL_EVENT_REJECTED_DECRYPTION_FAILURE = 83,
    KO_CALL_EVENT_PEER_DISPLAY_ORIENTATION = 84,
    KO_CALL_EVENT_OFFER_ACK_FAILED = 85,
    KO_CALL_EVENT_PENDING_CALL_AUTO_REJECTED = 86,
    KO_CALL_EVENT_FD_LEAK = 87,
    KO_CALL_EVENT_RESTART_CAMERA = 88,
    KO_CALL_EVENT_AUDIO_TEST_REPLAY_FINISHED = 89,
    KO_CALL_EVENT_SYNC_DEVICES = 90,
    KO_CALL_EVENT_VIDEO_CODEC_STATE_CHANGED = 91,
    KO_CALL_EVENT_CALL_FATAL = 92,
    KO_CALL_EVENT_UPDATE_JOINABLE_CALL_LOG = 93,
    KO_CALL_EVENT_LOBBY_NACK_RECEIVED = 94,
    KO_CALL_EVENT_PLAY_CALL_TONE = 95,
    KO_CALL_EVENT_COUNT = 96
} ko_call_event_t;

/* (event id, user data, data pointer or 0) -> value handed back to the
 * poster's caller. Events that carry a small number pass it cast to a
 * pointer. */
typedef int ko_call_event_cb_t(int event, void *user_data, void *data);

/* Registering again replaces the previous callback; NULL is stored like
 * any other value. Allowed before and after engine initialisation. */
PJ_DECL(void) ko_call_register_event_callback(ko_call_event_cb_t *cb, void *user_data);

/* "UNKNOWN EVENT" for ids outside 0..95. */
PJ_DECL(const char *) ko_call_event_name(int event);

/* Posts an event to the application: first the result bookkeeping, then
 * the callback. Returns the callback's value, 0 without one. Takes no lock
 * of its own; may run on any engine thread. */
PJ_DECL(int) post_app_event(ko_call_ctx_t *ctx, int event);
PJ_DECL(int) post_app_event_with_data(ko_call_ctx_t *ctx, int event, void *data);

/* Data of events 73, 74 and 75. */
typedef struct ko_call_peer_state_event_t
{
    char peer_jid_text[80];
    void *peer_jid;             /* the participant's JID object */
    pj_int32_t state;           /* muted / interrupted / receive stopped = 1 */
} ko_call_peer_state_event_t;

/* Data of event 49. */
typedef struct ko_call_audio_restart_event_t
{
    pj_int32_t reason;          /* 0..6 */
    pj_int32_t count;
} ko_call_audio_restart_event_t;

PJ_END_DECL

#endif /* __KO_CALL_EVENT_H__ */
