/* Media events and the event manager.
 *
 * A media component publishes a pjmedia_event naming itself as publisher;
 * every subscriber registered for that publisher, or for all publishers,
 * gets a callback. An event is either delivered at once on the publishing
 * thread (synchronous) or posted to a queue of PJMEDIA_EVENT_QUEUE_SIZE
 * events that the manager's worker thread "ev_thread" drains.
 *
 * Synchronous delivery holds the manager's mutex throughout, so callbacks of
 * different publishing threads never overlap; a callback that publishes
 * synchronously adds to the queue being delivered instead of recursing, and
 * that event reaches the subscribers after the current one has reached all
 * of them. Posted events are delivered with the mutex released around each
 * callback, so such a callback may publish, subscribe or unsubscribe.
 *
 * A full queue loses the event (logged); the manager remembers the largest
 * depth any queue reached, PJMEDIA_EVENT_QUEUE_SIZE + 1 after a loss.
 *
 * Wherever a manager may be NULL, NULL selects the global manager (the one
 * created last); without one the call fails with PJ_EINVAL. */
#ifndef __PJMEDIA_EVENT_H__
#define __PJMEDIA_EVENT_H__

#include <pjmedia/types.h>

PJ_BEGIN_DECL

#define PJMEDIA_EVENT_NAME_SIZE 80
#define PJMEDIA_EVENT_DATA_SIZE 680
#define PJMEDIA_EVENT_QUEUE_SIZE 32

/* Event codes: four characters, the first in the lowest byte. */
typedef enum pjmedia_event_type
{
    PJMEDIA_EVENT_NONE = 0,
    PJMEDIA_EVENT_FMT_CHANGED = PJMEDIA_FOURCC('F', 'M', 'C', 'H'),
    PJMEDIA_EVENT_VIDEO_RENDER_STARTED = PJMEDIA_FOURCC('R', 'N', 'S', 'T'),
    PJMEDIA_EVENT_VIDEO_CAPTURE_STARTED = PJMEDIA_FOURCC('C', 'P', 'S', 'T'),
    PJMEDIA_EVENT_VIDEO_SWITCH_TO_VPX = PJMEDIA_FOURCC('S', 'V', 'P', '8'),
    PJMEDIA_EVENT_VIDEO_ENCODE_FATAL_ERROR = PJMEDIA_FOURCC('E', 'N', 'F', 'E'),
    PJMEDIA_EVENT_VIDEO_DECODE_FATAL_ERROR = PJMEDIA_FOURCC('D', 'E', 'F', 'E'),
    PJMEDIA_EVENT_VIDE = PJMEDIA_FOURCC('V', 'I', 'D', 'E'),
    PJMEDIA_EVENT_VIDEO_DECODE_PAUSED = PJMEDIA_FOURCC('D', 'E', 'P', 'A'),
    PJMEDIA_EVENT_VIDEO_DECODE_RESUMED = PJMEDIA_FOURCC('D', 'E', 'R', 'E'),
    PJMEDIA_EVENT_PEER_STREAM_SUBSCRIPTION = PJMEDIA_FOURCC('P', 'S', 'S', 'U'),
    PJMEDIA_EVENT_STREAM_SUBSCRIPTION_UPDATE = PJMEDIA_FOURCC('S', 'S', 'S', 'U'),
    PJMEDIA_EVENT_PEER_INITIAL_BANDWIDTH = PJMEDIA_FOURCC('P', 'I', 'B', 'W'),
    PJMEDIA_EVENT_KO_SIG_EXT_UPDATED = PJMEDIA_FOURCC('S', 'I', 'G', 'E'),
    PJMEDIA_EVENT_SEND_RTCP = PJMEDIA_FOURCC('S', 'R', 'T', 'C'),
    PJMEDIA_EVENT_TRANSPORT_FEEDBACK = PJMEDIA_FOURCC('T', 'P', 'F', 'B'),
    PJMEDIA_EVENT_NACK = PJMEDIA_FOURCC('N', 'A', 'C', 'K'),
    PJMEDIA_EVENT_NACK_AUDIO = PJMEDIA_FOURCC('N', 'A', 'K', '2'),
    PJMEDIA_EVENT_KEYFRAME_REQUESTED = PJMEDIA_FOURCC('K', 'E', 'Y', 'F'),
    PJMEDIA_EVENT_KEYFRAME_FOUND = PJMEDIA_FOURCC('I', 'F', 'R', 'F'),
    /* The decoder's last, golden and alt-ref references all renewed. */
    PJMEDIA_EVENT_VIDEO_REFS_REFRESHED = PJMEDIA_EVENT_KEYFRAME_FOUND,
    PJMEDIA_EVENT_LTRR = PJMEDIA_FOURCC('L', 'T', 'R', 'R'),
    PJMEDIA_EVENT_LTRP = PJMEDIA_FOURCC('L', 'T', 'R', 'P'),
    PJMEDIA_EVENT_ALTR = PJMEDIA_FOURCC('A', 'L', 'T', 'R'),
    PJMEDIA_EVENT_LRLI = PJMEDIA_FOURCC('L', 'R', 'L', 'I'),
    PJMEDIA_EVENT_NPSR = PJMEDIA_FOURCC('N', 'P', 'S', 'R'),
    PJMEDIA_EVENT_PVSC = PJMEDIA_FOURCC('P', 'V', 'S', 'C'),
    PJMEDIA_EVENT_VCSC = PJMEDIA_FOURCC('V', 'C', 'S', 'C'),
    PJMEDIA_EVENT_PSLQ = PJMEDIA_FOURCC('P', 'S', 'L', 'Q'),
    PJMEDIA_EVENT_SPSC = PJMEDIA_FOURCC('S', 'P', 'S', 'C'),
    PJMEDIA_EVENT_FRAME_DROPPED = PJMEDIA_FOURCC('F', 'R', 'D', 'R'),
    PJMEDIA_EVENT_FRMP = PJMEDIA_FOURCC('F', 'R', 'M', 'P'),
    PJMEDIA_EVENT_FRST = PJMEDIA_FOURCC('F', 'R', 'S', 'T'),
    PJMEDIA_EVENT_BWVR = PJMEDIA_FOURCC('B', 'W', 'V', 'R'),
    PJMEDIA_EVENT_DEVICE_FORMAT_CHANGED = PJMEDIA_FOURCC('D', 'V', 'F', 'C'),
    PJMEDIA_EVENT_ENC_FMT_CHANGED = PJMEDIA_FOURCC('E', 'N', 'F', 'C'),
    PJMEDIA_EVENT_OPENGL_BUFFER_FORMAT_FALLBACK = PJMEDIA_FOURCC('O', 'B', 'F', 'F'),
    PJMEDIA_EVENT_SPEAKER_STATUS_CHANGED = PJMEDIA_FOURCC('S', 'P', 'K', 'S'),
    PJMEDIA_EVENT_RTCP_LINK_STATS = PJMEDIA_FOURCC('R', 'L', 'N', 'K'),
    PJMEDIA_EVENT_RTCP = PJMEDIA_FOURCC('R', 'T', 'C', 'P')
} pjmedia_event_type;

/* One event, copied by value into the queues. */
typedef struct pjmedia_event
{
    pjmedia_event_type type;
    char name[PJMEDIA_EVENT_NAME_SIZE];     /* publisher's name, "" if none */
    pj_timestamp timestamp;                 /* media timestamp, 0 if none */
    const void *src;                        /* the object the event is about */
    const void *epub;                       /* the publisher */
    /* Laid out per event type by the publishers; the manager never looks
     * inside. The other members only give the area their alignment. */
    union
    {
        pj_uint8_t buf[PJMEDIA_EVENT_DATA_SIZE];
        void *ptr;
        pj_uint64_t u64;
        double dbl;
    } data;
} pjmedia_event;

/* A subscriber's callback; a non-zero status goes back to a synchronous
 * publisher (the first one of a publish), posted events drop it. */
typedef pj_status_t pjmedia_event_cb(pjmedia_event *event, void *user_data);

typedef struct pjmedia_event_mgr pjmedia_event_mgr;

/* Options of pjmedia_event_mgr_create. */
enum pjmedia_event_mgr_flag
{
    /* No worker and no semaphore: posted events stay queued. */
    PJMEDIA_EVENT_MGR_NO_THREAD = 1
};

/* Flags of pjmedia_event_publish. */
enum pjmedia_event_publish_flag
{
    PJMEDIA_EVENT_PUBLISH_DEFAULT = 0,
    /* Queue the event for "ev_thread" instead of delivering it at once. */
    PJMEDIA_EVENT_PUBLISH_POST_EVENT = 1
};

/* Zeroes event, sets type, the timestamp when given and both src and epub
 * to src. PJ_EINVAL without an event. */
PJ_DECL(pj_status_t) pjmedia_event_init(pjmedia_event *event, pjmedia_event_type type,
                                        const pj_timestamp *ts, const void *src);
/* The same, then copies name when given; a longer name is cut to
 * PJMEDIA_EVENT_NAME_SIZE - 1 characters and logged. */
PJ_DECL(pj_status_t) pjmedia_event_init_named(pjmedia_event *event,
                                              pjmedia_event_type type,
                                              const char *name,
                                              const pj_timestamp *ts,
                                              const void *src);

/* The manager record comes from pool, its own pool "evt mgr" from the same
 * factory. The new manager becomes the global one; out may be NULL. */
PJ_DECL(pj_status_t) pjmedia_event_mgr_create(pj_pool_t *pool, unsigned options,
                                              pjmedia_event_mgr **mgr);
/* Stops the worker (events still queued are dropped) and releases the
 * manager's pool; the global manager is cleared when it was this one. Never
 * from a callback of the same manager. */
PJ_DECL(pj_status_t) pjmedia_event_mgr_destroy(pjmedia_event_mgr *mgr);
PJ_DECL(pjmedia_event_mgr *) pjmedia_event_mgr_instance(void);

/* A second subscription with the same callback, user data and publisher
 * does nothing. epub NULL subscribes to every publisher. */
PJ_DECL(pj_status_t) pjmedia_event_subscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                             void *user_data, void *epub);
/* As pjmedia_event_subscribe; *in_callback (caller-owned) is 1 while the
 * callback runs for this subscription, so the owner can wait for it to be
 * 0 after unsubscribing. */
PJ_DECL(pj_status_t) pjmedia_event_subscribe2(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                              void *user_data, void *epub,
                                              volatile pj_int32_t *in_callback);
/* Removes every subscription of cb whose user data and publisher match;
 * NULL user data or publisher matches any. With both given, at most one
 * subscription is removed. */
PJ_DECL(pj_status_t) pjmedia_event_unsubscribe(pjmedia_event_mgr *mgr, pjmedia_event_cb *cb,
                                               void *user_data, void *epub);

/* Sets event->epub to epub and delivers or posts a copy of the event. A
 * posted event that is lost to a full queue still gives 0. */
PJ_DECL(pj_status_t) pjmedia_event_publish(pjmedia_event_mgr *mgr, void *epub,
                                           pjmedia_event *event, unsigned flags);

/* The largest number of events any queue held at once since the last clear
 * (0 without a manager). */
PJ_DECL(pj_int32_t) pjmedia_event_mgr_get_max_depth(pjmedia_event_mgr *mgr);
/* Clears it, with the posted queue's depth and, while a synchronous publish
 * is in progress, that queue's depth. */
PJ_DECL(pj_status_t) pjmedia_event_mgr_clear_max_depth(pjmedia_event_mgr *mgr);

PJ_END_DECL

#endif /* __PJMEDIA_EVENT_H__ */
