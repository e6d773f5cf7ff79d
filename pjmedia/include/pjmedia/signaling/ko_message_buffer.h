/* The message buffer for signaling messages that arrive before their
 * call's offer (or the acknowledgement of our own offer).
 *
 * One buffer exists per process, created by the engine's initialisation.
 * For every incoming record it gives a verdict (MESSAGE_BUFFER_*), keeps
 * early records until their call is known, replays them afterwards and
 * drops what waited too long. It remembers the last 30 call ids whose
 * offer was seen and the last 30 that were terminated.
 *
 * The buffer sits below the call engine: the call state arrives as a
 * number, the application settings and the way out for a message through
 * a send handler. It has no lock of its own; its users hold the stream
 * mutex. */
#ifndef __KO_MESSAGE_BUFFER_H__
#define __KO_MESSAGE_BUFFER_H__

#include <pj/list.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_msg.h>

PJ_BEGIN_DECL

#define MESSAGE_BUFFER_RING_SIZE 30
#define MESSAGE_BUFFER_CALL_ID_SIZE 64

/* A record kept longer than this is dropped by the next ageing. */
#define MESSAGE_BUFFER_MAX_AGE_MS 600000u

/* Bounds of what the buffer keeps: at most this many records, and the
 * internal pool (records, their JIDs and the list entries, including the
 * memory of records already replayed or aged until the list empties and
 * the pool is reset) no larger than this many bytes. A record that would
 * pass either bound is not kept: its verdict is MESSAGE_BUFFER_DROP. */
#define MESSAGE_BUFFER_MAX_ENTRIES 64u
#define MESSAGE_BUFFER_MAX_BYTES (1024u * 1024u)

/* Verdicts of message_buffer_preprocess(). */
enum
{
    MESSAGE_BUFFER_KEPT = 0,            /* kept for later, or consumed */
    MESSAGE_BUFFER_DROP = 1,
    MESSAGE_BUFFER_GO_ON = 2,
    MESSAGE_BUFFER_TERMINATED_OFFER = 3,/* an offer of a call terminated before */
    MESSAGE_BUFFER_CALL_LOG_UPDATE = 4, /* a group call's Terminate or GroupInfo */
    MESSAGE_BUFFER_END_CALL = 5         /* legacy group info for the current call */
};

/* The call state a caller hands in when there is no call. */
#define MESSAGE_BUFFER_NO_CALL 0

/* Where the buffer reads time: milliseconds of a monotonic clock. */
typedef pj_uint64_t message_buffer_clock_func(void *user_data);

/* A kept record; its memory comes from the internal pool. */
typedef struct message_buffer_entry_t
{
    PJ_DECL_LIST_MEMBER(struct message_buffer_entry_t);
    ko_call_msg *msg;                   /* deep copy, JIDs included */
    pj_size_t len;
    pj_uint64_t kept_ms;                /* the buffer's clock when kept */
} message_buffer_entry_t;

typedef struct MessageBuffer
{
    pj_pool_t *pool;                    /* "message_buffer": holds this record */
    char terminated_ids[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE];
    pj_int32_t terminated_pos;
    pj_int32_t callee_buffering;
    pj_int32_t group_call_log_updates;
    pj_int32_t multi_device;
    pj_int32_t settings_loaded;
    pj_list kept;                       /* kept messages, in arrival order */
    pj_pool_t *internal_pool;           /* "message_buffer internal": entries */
    char received_ids[MESSAGE_BUFFER_RING_SIZE][MESSAGE_BUFFER_CALL_ID_SIZE];
    pj_int32_t received_pos;
    pj_size_t kept_count;               /* entries on the list */
    message_buffer_clock_func *now_ms;
    void *clock_user;
    /* Replays in progress: the internal pool is not reset under a record
     * that a handler is still reading. */
    pj_int32_t replaying;
} MessageBuffer;

/* What the application settings give the buffer. */
typedef struct message_buffer_settings_t
{
    pj_int32_t callee_buffering;
    pj_int32_t group_call_log_level;    /* 2 or more: group call-log updates */
    pj_int32_t multi_device;
} message_buffer_settings_t;

typedef pj_status_t message_buffer_send_func(void *user_data, const ko_call_msg *msg,
                                             pj_ssize_t len);
typedef pj_status_t message_buffer_settings_func(void *user_data, const char *call_id,
                                                 message_buffer_settings_t *out);

typedef struct message_buffer_send_handler_t
{
    message_buffer_send_func *send;
    message_buffer_settings_func *load_settings;    /* NULL: no settings callback */
    void *user_data;
} message_buffer_send_handler_t;

/* Runs a replayed record; the record is the buffer's copy, valid during
 * the call. */
typedef pj_status_t message_buffer_handler_func(void *user_data, ko_call_msg *msg,
                                                pj_size_t len);

/* 70004 for NULL arguments; 70007 when a pool or the record cannot be
 * had (nothing is left behind). The clock is the runtime's timestamp. */
PJ_DECL(pj_status_t) message_buffer_create(pj_pool_factory *factory, MessageBuffer **out);

/* Releases the internal pool, then the buffer's own pool (the record goes
 * with it). Nothing for NULL. */
PJ_DECL(void) message_buffer_cleanup(MessageBuffer *buffer);

/* Installs the clock; NULL now_ms restores the runtime's. */
PJ_DECL(void) message_buffer_set_clock(MessageBuffer *buf, message_buffer_clock_func *now_ms,
                                       void *user_data);

/* The verdict (MESSAGE_BUFFER_*) for an incoming record of len bytes.
 * call_state is the call engine's state (MESSAGE_BUFFER_NO_CALL: none),
 * current_call_id the current call's id (NULL or "" without one). send
 * may be NULL: no settings then, and nothing can be sent. Old entries are
 * aged first. A NULL buffer or a record that is not whole gives
 * MESSAGE_BUFFER_DROP with a log line. */
PJ_DECL(int) message_buffer_preprocess(MessageBuffer *buf,
                                       const message_buffer_send_handler_t *send,
                                       int call_state, pj_bool_t is_caller,
                                       const char *current_call_id, const ko_call_msg *msg,
                                       pj_size_t len);

/* Replays the records kept for call_id in arrival order through handler
 * (when handler and user_data are given) and removes them; *count (when
 * given) grows by their number. The handler may run the buffer again;
 * records it keeps meanwhile wait for the next replay. */
PJ_DECL(void) message_buffer_process_buffered_messages(MessageBuffer *buf,
                                                       message_buffer_handler_func *handler,
                                                       void *user_data, const char *call_id,
                                                       pj_int32_t *count);

/* A call was torn down: a group call's id leaves the received-offer ring,
 * a one-to-one call's id joins the terminated ring. Then old entries are
 * aged. */
PJ_DECL(void) message_buffer_record_call_end(MessageBuffer *buf, pj_bool_t is_group_call,
                                             const char *call_id);

/* Drops entries kept more than MESSAGE_BUFFER_MAX_AGE_MS ago; resets the
 * internal pool when the list is then empty. */
PJ_DECL(void) message_buffer_remove_old_entries(MessageBuffer *buf);

PJ_DECL(pj_bool_t) message_buffer_callee_buffering_enabled(const MessageBuffer *buf);

/* Keeps a deep copy of a whole record. PJ_EINVAL for NULL arguments or a
 * record that is not whole, PJ_ETOOMANY when a bound of the buffer would
 * be passed, PJ_ENOMEM when the pool fails; the list is unchanged then. */
PJ_DECL(pj_status_t) message_buffer_keep(MessageBuffer *buf, const ko_call_msg *msg,
                                         pj_size_t len);

/* Call-id rings: ids compare over their first 64 characters; an empty id
 * is never added nor found. Adding an id already held changes nothing,
 * else it overwrites the slot at *pos, which moves on modulo 30. */
PJ_DECL(void) message_buffer_ring_add(const char *call_id,
                                      char ring[][MESSAGE_BUFFER_CALL_ID_SIZE], pj_int32_t *pos);
PJ_DECL(pj_bool_t) message_buffer_ring_contains(const char *call_id,
                                                const char ring[][MESSAGE_BUFFER_CALL_ID_SIZE]);
/* Clears every slot that holds call_id. */
PJ_DECL(void) message_buffer_ring_remove(const char *call_id,
                                         char ring[][MESSAGE_BUFFER_CALL_ID_SIZE]);

PJ_END_DECL

#endif /* __KO_MESSAGE_BUFFER_H__ */
