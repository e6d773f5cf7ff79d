/* The tone playback manager. */
#include <pjmedia/callmedia/ko_tone_playback_manager.h>

#include <pjmedia/call/ko_call_media_hooks.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_state.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>

#define TONE_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

struct ko_tone_playback_manager_t
{
    pj_pool_t *pool;
    unsigned playing;           /* the type playing now, 0 none */
    unsigned requested;         /* bit set of requested types */
    pj_uint64_t short_tone_stamp;   /* when the short group-call tone started */
};

static_assert(KO_CALL_TONE_INCOMING_PENDING_CALL == KO_TONE_INCOMING_PENDING_CALL,
              "the call core requests the pending-call tone by its value");

namespace {

const char *const kSender = "ko_tone_playback";

constexpr unsigned kKnownTones = KO_TONE_GROUP_CALL_EVENT_SHORT | KO_TONE_RECONNECTING |
                                 KO_TONE_INTERRUPTION | KO_TONE_VIDEO_UPGRADE_REQUEST |
                                 KO_TONE_OFFER_SENT | KO_TONE_RINGBACK | KO_TONE_CONNECTING |
                                 KO_TONE_BUSY | KO_TONE_INCOMING_PENDING_CALL;

/* The highest bit looked at when choosing the next tone. */
constexpr unsigned kTopBit = 1024;

/* Not a tone type: what the playback gives for such a request. */
constexpr pj_status_t kNotATone = -1;

const char *tone_name(unsigned type)
{
    switch (type) {
    case KO_TONE_NONE: return "kToneTypeNone";
    case KO_TONE_GROUP_CALL_EVENT_SHORT: return "kToneTypeGroupCallEventShortTone";
    case KO_TONE_RECONNECTING: return "kToneTypeReconnecting";
    case KO_TONE_INTERRUPTION: return "kToneTypeInterruption";
    case KO_TONE_VIDEO_UPGRADE_REQUEST: return "kToneTypeVideoUpgradeRequest";
    case KO_TONE_OFFER_SENT: return "kToneTypeOfferSent";
    case KO_TONE_RINGBACK: return "kToneTypeRingback";
    case KO_TONE_CONNECTING: return "kToneTypeConnecting";
    case KO_TONE_BUSY: return "kToneTypeBusy";
    case KO_TONE_INCOMING_PENDING_CALL: return "kToneTypeIncomingPendingCall";
    default: return "";
    }
}

/* The mutex layer logs and records a missing hold. */
void check_stream_mutex()
{
    ko_mutex_t *m = ko_call_stream_mutex();
    if (m)
        (void)ko_mutex_assert_locked(&m, 1);
}

/* Nothing sounds yet: playing is recording the type. */
pj_status_t start_playback_tone(ko_tone_playback_manager_t *m, unsigned type)
{
    if (m->playing == type)
        return PJ_SUCCESS;
    m->playing = type;
    TONE_LOG(4, "start_playback_tone type %s", tone_name(type));
    return PJ_SUCCESS;
}

pj_status_t stop_playback_tone(ko_tone_playback_manager_t *m, unsigned type)
{
    if (m->playing != type) {
        TONE_LOG(4, "stop_playback_tone type %d not match current playback tone type %d",
                 (int)type, (int)m->playing);
        return PJ_SUCCESS;
    }
    m->playing = KO_TONE_NONE;
    TONE_LOG(4, "stop_playback_tone type %d", (int)type);
    return PJ_SUCCESS;
}

unsigned top_requested(unsigned set)
{
    for (unsigned bit = kTopBit; bit; bit >>= 1)
        if (set & bit)
            return bit;
    return 0;
}

pj_status_t play_next_top_priority_tone(ko_tone_playback_manager_t *m)
{
    unsigned top = top_requested(m->requested);
    TONE_LOG(4, "tone_playback_manager_play_next_top_priority_tone Selected %s as next "
                "priority tone ",
             tone_name(top));
    if (top == 0) {
        /* A tone already sounding goes on. */
        TONE_LOG(4, "tone_playback_manager_play_next_top_priority_tone Nothing to be played");
        return PJ_SUCCESS;
    }
    if (!(top & kKnownTones))
        return kNotATone;
    if (top == KO_TONE_GROUP_CALL_EVENT_SHORT)
        m->short_tone_stamp = ko_call_clock_stamp();
    /* Connecting uses the reconnecting cadence and is recorded as it. */
    if (top == KO_TONE_CONNECTING)
        top = KO_TONE_RECONNECTING;
    return start_playback_tone(m, top);
}

} // namespace

PJ_DEF(pj_status_t) ko_tone_playback_manager_create(pj_pool_t *pool,
                                                    ko_tone_playback_manager_t **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    auto *m = static_cast<ko_tone_playback_manager_t *>(
        pj_pool_zalloc(pool, sizeof(ko_tone_playback_manager_t)));
    if (!m) {
        TONE_LOG(1, "ko_tone_playback_manager_create: no memory");
        return PJ_ENOMEM;
    }
    m->pool = pool;
    *out = m;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tone_playback_manager_start_tone(ko_tone_playback_manager_t *m,
                                                     unsigned tone)
{
    if (!m)
        return PJ_EINVAL;
    if (tone == KO_TONE_NONE) {
        if (m->playing == KO_TONE_RINGBACK)
            (void)tone_playback_manager_stop_tone(m, KO_TONE_RINGBACK);
        return PJ_EIGNORED;
    }
    TONE_LOG(4, "tone_playback_manager_start_tone Attempting to start %s", tone_name(tone));
    check_stream_mutex();
    m->requested |= tone;
    pj_status_t status = play_next_top_priority_tone(m);
    /* The short tone plays once and never comes back when another ends. */
    m->requested &= ~(unsigned)KO_TONE_GROUP_CALL_EVENT_SHORT;
    return status;
}

PJ_DEF(pj_status_t) tone_playback_manager_stop_tone(ko_tone_playback_manager_t *m,
                                                    unsigned tones)
{
    if (!m)
        return PJ_EINVAL;
    TONE_LOG(4, "tone_playback_manager_stop_tone Stopping %s ", tone_name(tones));
    check_stream_mutex();
    m->requested &= ~tones;
    if (tones & ~kKnownTones)
        return kNotATone;
    for (unsigned bit = 1; bit <= KO_TONE_INCOMING_PENDING_CALL; bit <<= 1)
        if (tones & bit)
            (void)stop_playback_tone(m, bit);
    return play_next_top_priority_tone(m);
}

PJ_DEF(pj_bool_t) tone_playback_manager_query_tone(const ko_tone_playback_manager_t *m,
                                                   unsigned tones)
{
    return m && (m->requested & tones) ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(void) tone_playback_manager_stop_expired_tone(ko_tone_playback_manager_t *m)
{
    if (!m || m->playing != KO_TONE_GROUP_CALL_EVENT_SHORT)
        return;
    if (ko_call_stamp_diff_ms(m->short_tone_stamp, ko_call_clock_stamp()) >=
        KO_TONE_SHORT_TONE_MS)
        (void)stop_playback_tone(m, KO_TONE_GROUP_CALL_EVENT_SHORT);
}

PJ_DEF(unsigned) tone_playback_manager_playing_tone(const ko_tone_playback_manager_t *m)
{
    return m ? m->playing : KO_TONE_NONE;
}

PJ_DEF(pj_status_t) tone_playback_manager_cleanup(ko_tone_playback_manager_t *m)
{
    if (!m)
        return PJ_EINVAL;
    /* No port or bridge to release: only the playing tone ends. */
    m->playing = KO_TONE_NONE;
    return PJ_SUCCESS;
}
