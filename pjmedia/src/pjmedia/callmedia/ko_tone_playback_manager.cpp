/* The tone playback manager. */
#include <pjmedia/callmedia/ko_tone_playback_manager.h>

#include <pjmedia/call/ko_call.h>
#include <pjmedia/call/ko_call_errno.h>
#include <pjmedia/call/ko_call_media_hooks.h>
#include <pjmedia/call/ko_call_state.h>
#include <pjmedia/tonegen_ringback.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <cstring>

// Plays a call's signal tones through one tone generator connected to slot 0 of the conference
// bridge. Requests are kept as bits in a set, and the highest requested bit decides what sounds.
// Starting or stopping a tone changes the set and then runs the selection again, which fills the
// manager's tone array from a fixed table, a parsed description or a ringback row and hands it to
// the playback step. That step makes the generator on first use and records the playing type.
// Callers hold the stream mutex when they change requests, and the conf mutex is taken inside for
// the playback itself. Cleanup detaches the generator from the bridge before destroying it.
#define TONE_LOG(level, ...)                                                              \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

// Allocated from the caller's pool. The pool, bridge and parameters are kept as plain pointers, so
// they must stay valid while the manager is in use; the peer JID is the one input copied here.
struct ko_tone_playback_manager_t
{
    pj_pool_t *pool;
    pjmedia_conf *bridge;               /* NULL once cleaned up */
    const voip_params_t *params;        /* the call's live parameters */
    pj_str_t peer_jid;                  /* chooses the ringback row */
    unsigned clock_rate;
    unsigned samples_per_frame;
    // Set after a successful start and reset by a stop or by cleanup. It can differ from the
    // highest requested bit, because a connecting request is recorded here as reconnecting.
    unsigned playing;                   /* the type playing now, 0 none */
    // Bits stay set while a higher tone sounds, so a lower one can take over once the higher one
    // is withdrawn.
    unsigned requested;                 /* bit set of requested types */
    // Meaningful while the short group-call tone is playing; the expiry check looks at no other
    // type.
    pj_uint64_t short_tone_end;         /* call-clock stamp */
    // Made by the first tone that starts and then reused. It is set together with slot, after the
    // bridge has accepted the port.
    pjmedia_port *port;                 /* the "ringback" generator, once made */
    int slot;                           /* its bridge slot, -1 without one */
    /* What the next play queues: every table fits, so no play allocates. */
    pjmedia_tonegen_tone tones[PJMEDIA_TONEGEN_MAX_TONES];
};

static_assert(KO_CALL_TONE_INCOMING_PENDING_CALL == KO_TONE_INCOMING_PENDING_CALL,
              "the call core requests the pending-call tone by its value");
// The parser's value array has this size. Changing either constant changes its stack use and the
// longest text it accepts.
static_assert(KO_TONE_DESC_MAX_TONES * KO_TONE_DESC_VALUES_PER_TONE == 160,
              "a description holds at most 160 values");

namespace {

const char *const kSender = "ko_tone_playback_manager.c";

// The types that may be withdrawn. A stop request with a bit outside this set gets kNotATone and
// leaves the playback alone.
constexpr unsigned kKnownTones = KO_TONE_GROUP_CALL_EVENT_SHORT | KO_TONE_RECONNECTING |
                                 KO_TONE_INTERRUPTION | KO_TONE_VIDEO_UPGRADE_REQUEST |
                                 KO_TONE_OFFER_SENT | KO_TONE_RINGBACK | KO_TONE_CONNECTING |
                                 KO_TONE_BUSY | KO_TONE_INCOMING_PENDING_CALL;

/* The highest bit looked at when choosing the next tone. */
constexpr unsigned kTopBit = 1024;

/* Not a tone type: what the playback gives for such a request. */
constexpr pj_status_t kNotATone = -1;

/* A peer's JID text is short; more is not read. */
constexpr pj_size_t kMaxPeerJidLen = 256;

/* A ringback row's on time of 0 means a tone that does not pause. */
constexpr pj_uint16_t kEndlessOnMs = 10000;

// Loops the queued tones until they are stopped. Tones started with options 0 play through once
// instead.
constexpr unsigned kRepeat = PJMEDIA_TONEGEN_LOOP;
constexpr unsigned kRepeatMultiply = PJMEDIA_TONEGEN_LOOP | PJMEDIA_TONEGEN_MULTIPLY;

/* The fixed tables. Volume 0 is the generator's default. */
const pjmedia_tonegen_tone kShortTones[] = {
    {400, 0, 150, 50, 0, 0},
    {400, 0, 250, 50, 0, 0},
};
const pjmedia_tonegen_tone kReconnectingTones[] = {
    {480, 0, 200, 200, 0, 0},
    {480, 0, 200, 3000, 0, 0},
};
// Used when the live parameters hold no usable description for this tone. The fifth number in a
// row is the volume.
const pjmedia_tonegen_tone kVideoUpgradeTones[] = {
    {600, 0, 150, 50, 6000, 0},
    {600, 0, 150, 3000, 6000, 0},
};
const pjmedia_tonegen_tone kBusyTones[] = {
    {480, 620, 500, 500, 0, 0},
};
const pjmedia_tonegen_tone kPendingCallTones[] = {
    {600, 0, 150, 50, 5000, 0},
    {600, 0, 150, 3000, 5000, 0},
};
// Played without looping, so the repeats are written out: 2 tones times 3 gives 6 entries, lasting
// 3 * (150 + 50 + 150 + 3000) = 10050 ms.
constexpr unsigned kPendingCallRepeats = 3;

// The expiry deadline is computed from the constant, not the table. Both come to 500 ms, and
// changing one alone would cut the tone short or leave it recorded as playing after it ended.
static_assert(KO_TONE_SHORT_TONE_MS == 150 + 50 + 250 + 50,
              "the short tone ends when its two tones have played");

// Matches single types. A set of several bits, which a stop request may carry, gives the empty
// string in the log.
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
    // Without a stream mutex there is nothing to check. This checks that the caller holds the lock
    // and does not take it.
    if (m)
        (void)ko_mutex_assert_locked(&m, 1);
}

/* The conf mutex is recursive: callers that already hold it may call in. */
struct conf_lock
{
    // Holding the lock through an object's lifetime releases it on each early return of the
    // playback functions.
    conf_lock() { (void)ko_mutex_lock(ko_call_conf_mutex()); }
    ~conf_lock() { (void)ko_mutex_unlock(ko_call_conf_mutex()); }
    conf_lock(const conf_lock &) = delete;
    conf_lock &operator=(const conf_lock &) = delete;
};

bool is_digit(char c)
{
    // Compares directly because isdigit from the C library is undefined for negative char values,
    // which bytes above 127 can be.
    return c >= '0' && c <= '9';
}

// Larger bit values mean higher priority. For a set of 20, which is 16 + 4, the scan down from
// 1024 returns 16. Bits above 1024 are not looked at, and an empty set gives 0.
unsigned top_requested(unsigned set)
{
    for (unsigned bit = kTopBit; bit; bit >>= 1)
        if (set & bit)
            return bit;
    return 0;
}

/* Copies a fixed table repeats times into m's array. */
unsigned fill_repeated(ko_tone_playback_manager_t *m, const pjmedia_tonegen_tone *tones,
                       unsigned count, unsigned repeats)
{
    // Overwrites the array from its start and stops at its capacity, so too many repeats are cut
    // off instead of running past the end. The return value is the number of entries to play.
    unsigned n = 0;
    for (unsigned r = 0; r < repeats; ++r)
        for (unsigned i = 0; i < count && n < PJMEDIA_TONEGEN_MAX_TONES; ++i)
            m->tones[n++] = tones[i];
    return n;
}

/* A ringback row's durations come in on/off pairs; a row without any
 * still sounds one endless tone. */
unsigned build_tones_from_row(ko_tone_playback_manager_t *m, const pjmedia_tonegen_ringback *row,
                              pj_int16_t volume, unsigned repeats)
{
    // The count comes from the row, so it is limited to the size of the duration array before it
    // is used as an index.
    unsigned durations = row->duration_cnt;
    if (durations > PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS)
        durations = PJMEDIA_TONEGEN_RINGBACK_MAX_DURATIONS;
    // An odd last duration is dropped: 5 durations give 2 pairs. With 0 or 1 the count becomes 1,
    // so the first pair is read even though the row does not count it.
    unsigned pairs = durations / 2;
    if (pairs == 0)
        pairs = 1;
    unsigned n = 0;
    for (unsigned r = 0; r < repeats; ++r) {
        for (unsigned i = 0; i < pairs && n < PJMEDIA_TONEGEN_MAX_TONES; ++i) {
            pjmedia_tonegen_tone *t = &m->tones[n++];
            pj_bzero(t, sizeof(*t));
            t->freq1 = row->freq1;
            t->freq2 = row->freq2;
            // An on time of 0 becomes 10000 ms. With an off time of 0 and looping playback, the
            // tone then follows itself without a pause.
            t->on_msec = row->duration[2 * i] ? row->duration[2 * i] : kEndlessOnMs;
            t->off_msec = row->duration[2 * i + 1];
            t->volume = volume;
        }
    }
    return n;
}

/* Parses one of the live parameters' descriptions into m's array. */
pj_status_t parse_param_desc(ko_tone_playback_manager_t *m, const char *desc, pj_size_t size,
                             unsigned *count)
{
    return ko_tone_desc_parse(desc, size, m->tones, PJMEDIA_TONEGEN_MAX_TONES, count);
}

pj_status_t create_port(ko_tone_playback_manager_t *m)
{
    // The bridge is NULL after cleanup, and a generator without a bridge could not be heard.
    if (!m->bridge) {
        TONE_LOG(1, "No conf bridge present, could not create ringback port");
        return KO_CALL_ENOCONF;
    }
    pj_str_t name = pj_str(const_cast<char *>("ringback"));
    pjmedia_port *port = nullptr;
    // One channel of 16-bit samples, with the clock rate and frame size given when the manager was
    // created.
    pj_status_t st = pjmedia_tonegen_create2(m->pool, &name, m->clock_rate, 1,
                                             m->samples_per_frame, 16, 0, &port);
    if (st != PJ_SUCCESS) {
        TONE_LOG(1, "ringback port create error");
        return st;
    }
    unsigned slot = 0;
    st = pjmedia_conf_add_port(m->bridge, m->pool, port, &name, &slot);
    if (st != PJ_SUCCESS) {
        TONE_LOG(1, "conf add port error");
        /* Not left half made: the next tone tries again. */
        (void)pjmedia_port_destroy(port);
        return st;
    }
    // Stored after both steps have succeeded, so a non-null port means slot holds a valid bridge
    // slot. The playback code relies on this when it connects the port.
    m->port = port;
    m->slot = (int)slot;
    TONE_LOG(4, "Ringback port created");
    return PJ_SUCCESS;
}

/* Stops the playing tone (and disconnects the port) as type; used on the
 * expiry path too, where the stream mutex is already held. */
pj_status_t stop_playback(ko_tone_playback_manager_t *m, unsigned type)
{
    conf_lock lock;
    // Not an error: withdrawing a tone that is merely waiting must leave the one that is sounding
    // alone. The stop request relies on this when it tries its bits in turn.
    if (m->playing != type) {
        TONE_LOG(4, "stop_playback_tone type %d not match current playback tone type %d",
                 (int)type, (int)m->playing);
        return PJ_SUCCESS;
    }
    if (m->port)
        (void)pjmedia_tonegen_stop(m->port);
    // The port stays in the bridge and is just disconnected from slot 0, so the next tone can
    // reuse it.
    if (m->bridge && m->slot >= 0)
        (void)pjmedia_conf_disconnect_port(m->bridge, (unsigned)m->slot, 0);
    m->playing = KO_TONE_NONE;
    TONE_LOG(4, "stop_playback_tone type %d", (int)type);
    return PJ_SUCCESS;
}

} // namespace

PJ_DEF(pj_status_t) ko_tone_desc_parse(const char *text, pj_size_t len,
                                       pjmedia_tonegen_tone *tones, unsigned max,
                                       unsigned *count)
{
    // Cleared before the checks, so a failed parse reports no tones. The output array is not
    // written until the whole text has been accepted.
    if (count)
        *count = 0;
    if (!tones || !count || max == 0)
        return PJ_EINVAL;
    // Keeps max_values within the local array, whatever capacity the caller passes.
    if (max > KO_TONE_DESC_MAX_TONES)
        max = KO_TONE_DESC_MAX_TONES;
    // The text may fill its buffer without a terminating NUL, so the search for the end is limited
    // to len.
    const pj_size_t end = text ? strnlen(text, len) : 0;
    if (end == 0) {
        TONE_LOG(1, "connecting_tone_desc string is empty.");
        return PJ_EINVAL;
    }

    const unsigned max_values = max * KO_TONE_DESC_VALUES_PER_TONE;
    pj_uint32_t values[KO_TONE_DESC_MAX_TONES * KO_TONE_DESC_VALUES_PER_TONE];
    unsigned n = 0;
    pj_size_t i = 0;
    for (;;) {
        /* A value needs at least one character before it that is not a
         * digit: a text opening with a digit describes nothing. */
        const pj_size_t gap = i;
        // Whatever is not a digit separates values, signs and points included: "-5" reads as 5 and
        // "1.5" as the two values 1 and 5.
        while (i < end && !is_digit(text[i]))
            ++i;
        // Ends the parse at the end of the text, with or without trailing separators. After a
        // first value the gap is never empty, since the digit loop stops on a non-digit or at the
        // end.
        if (i == gap || i == end)
            break;
        pj_uint32_t v = 0;
        for (; i < end && is_digit(text[i]); ++i) {
            v = v * 10 + (pj_uint32_t)(text[i] - '0');
            // Tested after each digit, so a long run of digits is refused at the first excess
            // instead of growing further.
            if (v > KO_TONE_DESC_MAX_VALUE) {
                TONE_LOG(1, "connecting_tone_desc value %d is out of range: expected at most %d",
                         (int)n + 1, (int)KO_TONE_DESC_MAX_VALUE);
                return PJ_EINVAL;
            }
        }
        // Tested before storing, so exactly max_values values are accepted and one more fails
        // without writing past the array.
        if (n == max_values) {
            TONE_LOG(1, "connecting_tone_desc string has too many values: expected at most %d",
                     (int)max_values);
            return PJ_EINVAL;
        }
        values[n++] = v;
    }
    // A partial group would leave a tone with missing fields, so the whole text is refused rather
    // than its last tone dropped.
    if (n % KO_TONE_DESC_VALUES_PER_TONE) {
        TONE_LOG(1, "number of values parsed from connecting_tone_desc should be a multiple of "
                    "%d, got %d instead",
                 (int)KO_TONE_DESC_VALUES_PER_TONE, (int)n);
        return PJ_EINVAL;
    }
    const unsigned tone_count = n / KO_TONE_DESC_VALUES_PER_TONE;
    // Reached when no value was read, as with a text without digits or one that opens with a
    // digit.
    if (tone_count == 0) {
        TONE_LOG(1, "connecting_tone_desc string does not describe any tones.");
        return PJ_EINVAL;
    }
    /* A tone of no length sounds nothing: such a text is a broken one,
     * and refusing it lets the caller's default tone play. */
    for (unsigned t = 0; t < tone_count; ++t) {
        const pj_uint32_t *v = &values[t * KO_TONE_DESC_VALUES_PER_TONE];
        // One of the two times may be 0. A tone with just an off time is accepted as a silent gap.
        if (v[2] == 0 && v[3] == 0) {
            TONE_LOG(1, "connecting_tone_desc tone %d has neither on nor off time", (int)t);
            return PJ_EINVAL;
        }
    }
    for (unsigned t = 0; t < tone_count; ++t) {
        const pj_uint32_t *v = &values[t * KO_TONE_DESC_VALUES_PER_TONE];
        pjmedia_tonegen_tone *out = &tones[t];
        // The values were limited while parsing. Their order in a group is first frequency, second
        // frequency, on time, off time, volume.
        out->freq1 = (pj_uint16_t)v[0];
        out->freq2 = (pj_uint16_t)v[1];
        out->on_msec = (pj_uint16_t)v[2];
        out->off_msec = (pj_uint16_t)v[3];
        /* 16 bits as they come: above 32767 reads as a negative volume,
         * which the generator plays at its magnitude. */
        out->volume = (pj_int16_t)(pj_uint16_t)v[4];
        out->flags = 0;
    }
    *count = tone_count;
    TONE_LOG(4, "parsed connecting tone. number of tones parsed: %d.", (int)tone_count);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) tone_playback_manager_create(pj_pool_t *pool, pjmedia_conf *bridge,
                                                 const voip_params_t *params,
                                                 const char *peer_jid_text,
                                                 unsigned clock_rate,
                                                 unsigned samples_per_frame,
                                                 ko_tone_playback_manager_t **out)
{
    if (!pool || !bridge || !params || !peer_jid_text || !clock_rate || !samples_per_frame ||
        !out)
        return PJ_EINVAL;
    auto *m = static_cast<ko_tone_playback_manager_t *>(
        pj_pool_zalloc(pool, sizeof(ko_tone_playback_manager_t)));
    // Looks at no more than 256 characters, so a longer text is shortened, and the copy below adds
    // its own terminator.
    const pj_size_t jid_len = strnlen(peer_jid_text, kMaxPeerJidLen);
    char *jid = m ? static_cast<char *>(pj_pool_alloc(pool, jid_len + 1)) : nullptr;
    if (!m || !jid) {
        TONE_LOG(1, "tone_playback_manager_create: no memory");
        return PJ_ENOMEM;
    }
    std::memcpy(jid, peer_jid_text, jid_len);
    jid[jid_len] = '\0';
    m->pool = pool;
    m->bridge = bridge;
    m->params = params;
    m->peer_jid = pj_str(jid);
    m->clock_rate = clock_rate;
    m->samples_per_frame = samples_per_frame;
    // The zeroed memory would otherwise say slot 0, which is a real slot and the one the tones are
    // sent to. Negative means that no port has been added.
    m->slot = -1;
    *out = m;
    return PJ_SUCCESS;
}

// Replaces whatever is sounding with the given tones and records them as type. Priority is not
// considered here; the selection function has settled it before calling.
PJ_DEF(pj_status_t) start_playback_tone(ko_tone_playback_manager_t *m,
                                        const pjmedia_tonegen_tone *tones, unsigned count,
                                        unsigned options, unsigned type)
{
    if (!m || !tones || !count)
        return PJ_EINVAL;
    conf_lock lock;
    // A tone that is already playing goes on without its cadence starting over. The selection runs
    // after each request change, so this case is common.
    if (m->playing == type)
        return PJ_SUCCESS;
    // Cleanup clears the bridge, so a start that comes after it fails here.
    if (!m->bridge) {
        TONE_LOG(1, "start_playback_tone, conf bridge is not created yet");
        return PJ_EBUG;
    }
    pj_status_t st = m->port ? PJ_SUCCESS : create_port(m);
    if (st != PJ_SUCCESS)
        return st;
    /* What played before is dropped, not finished. */
    (void)pjmedia_tonegen_stop(m->port);
    st = pjmedia_tonegen_play(m->port, count, tones, options);
    if (st != PJ_SUCCESS) {
        TONE_LOG(1, "tonegen play error");
        return st;
    }
    // Sink slot 0 with level adjustment 0. The tones are queued first, so the generator has
    // something to play once it is connected.
    st = pjmedia_conf_connect_port(m->bridge, (unsigned)m->slot, 0, 0);
    if (st != PJ_SUCCESS) {
        TONE_LOG(1, "conf port connect error");
        return st;
    }
    // Recorded after both playing and connecting have succeeded.
    m->playing = type;
    TONE_LOG(4, "start_playback_tone type %s", tone_name(type));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) stop_playback_tone(ko_tone_playback_manager_t *m, unsigned type)
{
    if (!m)
        return PJ_EINVAL;
    return stop_playback(m, type);
}

// Starts the highest requested tone. The top value is a single bit or 0, so a request made of
// several bits is resolved before the switch.
PJ_DEF(pj_status_t) tone_playback_manager_play_next_top_priority_tone(
    ko_tone_playback_manager_t *m)
{
    if (!m)
        return PJ_EINVAL;
    const unsigned top = top_requested(m->requested);
    TONE_LOG(4, "tone_playback_manager_play_next_top_priority_tone Selected %s as next "
                "priority tone ",
             tone_name(top));
    const voip_params_t *p = m->params;
    unsigned n = 0;
    switch (top) {
    case KO_TONE_NONE:
        /* A tone already sounding goes on. */
        TONE_LOG(4, "tone_playback_manager_play_next_top_priority_tone Nothing to be played");
        return PJ_SUCCESS;
    case KO_TONE_GROUP_CALL_EVENT_SHORT:
        // The tone is not looped, but its connection and the playing record remain until the
        // expiry check sees this deadline, 500 ms from now.
        m->short_tone_end = ko_call_stamp_add_ms(ko_call_clock_stamp(), KO_TONE_SHORT_TONE_MS);
        n = fill_repeated(m, kShortTones, PJ_ARRAY_SIZE(kShortTones), 1);
        return start_playback_tone(m, m->tones, n, 0, KO_TONE_GROUP_CALL_EVENT_SHORT);
    case KO_TONE_RECONNECTING:
    case KO_TONE_CONNECTING:
    case KO_TONE_INTERRUPTION:
        n = fill_repeated(m, kReconnectingTones, PJ_ARRAY_SIZE(kReconnectingTones), 1);
        /* Connecting uses the reconnecting cadence and is recorded as it. */
        return start_playback_tone(m, m->tones, n, kRepeat,
                                   top == KO_TONE_INTERRUPTION ? KO_TONE_INTERRUPTION
                                                               : KO_TONE_RECONNECTING);
    case KO_TONE_VIDEO_UPGRADE_REQUEST:
        // The parser writes no tones when it fails, and the built-in table then fills the array. A
        // missing or broken description therefore still gives a sound.
        if (parse_param_desc(m, p->video_upgrade_requestee_tone_desc,
                             sizeof(p->video_upgrade_requestee_tone_desc), &n) != PJ_SUCCESS)
            n = fill_repeated(m, kVideoUpgradeTones, PJ_ARRAY_SIZE(kVideoUpgradeTones), 1);
        return start_playback_tone(m, m->tones, n, kRepeat, KO_TONE_VIDEO_UPGRADE_REQUEST);
    case KO_TONE_OFFER_SENT: {
        // Unlike the video upgrade tone there is no fallback: a description that cannot be parsed
        // returns its error and starts nothing.
        pj_status_t st = parse_param_desc(m, p->connecting_tone_desc,
                                          sizeof(p->connecting_tone_desc), &n);
        if (st != PJ_SUCCESS)
            return st;
        return start_playback_tone(m, m->tones, n, kRepeat, KO_TONE_OFFER_SENT);
    }
    case KO_TONE_RINGBACK: {
        const pjmedia_tonegen_ringback *row = nullptr;
        // The row is chosen by the peer's JID. If the lookup fails, its error goes to the caller
        // and the playback is left as it was.
        pj_status_t st = pjmedia_tonegen_lookup_ringback(&m->peer_jid, &row);
        if (st != PJ_SUCCESS)
            return st;
        n = build_tones_from_row(m, row, 0, 1);
        return start_playback_tone(m, m->tones, n, row->multiply ? kRepeatMultiply : kRepeat,
                                   KO_TONE_RINGBACK);
    }
    case KO_TONE_BUSY:
        n = fill_repeated(m, kBusyTones, PJ_ARRAY_SIZE(kBusyTones), 1);
        return start_playback_tone(m, m->tones, n, kRepeat, KO_TONE_BUSY);
    case KO_TONE_INCOMING_PENDING_CALL:
        // No deadline is set for this tone. It stays recorded as playing until it is stopped or
        // replaced, even after its 6 entries have run out.
        n = fill_repeated(m, kPendingCallTones, PJ_ARRAY_SIZE(kPendingCallTones),
                          kPendingCallRepeats);
        return start_playback_tone(m, m->tones, n, 0, KO_TONE_INCOMING_PENDING_CALL);
    // Reached when the highest bit is not one of the types above.
    default:
        return kNotATone;
    }
}

PJ_DEF(pj_status_t) tone_playback_manager_start_tone(ko_tone_playback_manager_t *m,
                                                     unsigned tone)
{
    if (!m)
        return PJ_EINVAL;
    // A request for no tone withdraws a ringback that is sounding and leaves other tones alone.
    // The result is PJ_EIGNORED in either case.
    if (tone == KO_TONE_NONE) {
        if (m->playing == KO_TONE_RINGBACK)
            (void)tone_playback_manager_stop_tone(m, KO_TONE_RINGBACK);
        return PJ_EIGNORED;
    }
    TONE_LOG(4, "tone_playback_manager_start_tone Attempting to start %s", tone_name(tone));
    check_stream_mutex();
    m->requested |= tone;
    // The highest requested tone is started, which may not be the one just asked for. The status
    // belongs to that tone.
    pj_status_t status = tone_playback_manager_play_next_top_priority_tone(m);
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
    // Withdrawn before the validity check, so unknown bits are also removed from the set.
    m->requested &= ~tones;
    if (tones & ~kKnownTones)
        return kNotATone;
    /* Callers withdraw several at once (the ringback and both connecting
     * cadences when media arrives): each stops its own playback. */
    for (unsigned bit = 1; bit <= KO_TONE_INCOMING_PENDING_CALL; bit <<= 1)
        if (tones & bit)
            (void)stop_playback(m, bit);
    // Lets a waiting lower tone take over. If the highest tone was not withdrawn, it is already
    // playing and simply goes on. The status is that of this start, not of the stops.
    return tone_playback_manager_play_next_top_priority_tone(m);
}

PJ_DEF(unsigned) tone_playback_manager_query_tone(const ko_tone_playback_manager_t *m,
                                                  unsigned tones)
{
    // Reports requests, not sound: a bit may be set while a higher tone plays. The result is the
    // matching part of the set, so a nonzero value can hold several bits.
    return m ? m->requested & tones : 0;
}

PJ_DEF(void) tone_playback_manager_stop_expired_tone(ko_tone_playback_manager_t *m)
{
    // Must be called repeatedly while the short tone plays, since no timer is armed for the
    // deadline. Other types return at once.
    if (!m || m->playing != KO_TONE_GROUP_CALL_EVENT_SHORT)
        return;
    if (ko_call_clock_stamp() >= m->short_tone_end)
        (void)stop_playback(m, KO_TONE_GROUP_CALL_EVENT_SHORT);
}

PJ_DEF(unsigned) tone_playback_manager_playing_tone(const ko_tone_playback_manager_t *m)
{
    // Gives the recorded type, so a connecting tone reads as reconnecting.
    return m ? m->playing : KO_TONE_NONE;
}

PJ_DEF(pj_status_t) tone_playback_manager_cleanup(ko_tone_playback_manager_t *m)
{
    if (!m)
        return PJ_EINVAL;
    // A failing step does not end the cleanup. The later steps still run, and the last error is
    // the one returned.
    pj_status_t status = PJ_SUCCESS;
    if (m->bridge) {
        TONE_LOG(4, "Removing ringback port");
        // The slot is negative when no tone has been started, and then there is nothing to take
        // out of the bridge.
        if (m->slot >= 0) {
            pj_status_t st = pjmedia_conf_disconnect_port(m->bridge, (unsigned)m->slot, 0);
            if (st != PJ_SUCCESS) {
                TONE_LOG(1, "Error pjmedia_conf_disconnect_port: %d", st);
                status = st;
            }
            /* Out of the bridge, so no tick reads the port once it is
             * destroyed, however long the bridge lives on. */
            st = pjmedia_conf_remove_port(m->bridge, (unsigned)m->slot);
            if (st != PJ_SUCCESS) {
                TONE_LOG(1, "Error pjmedia_conf_remove_port: %d", st);
                status = st;
            }
        }
        m->slot = -1;
        // Marks the manager as cleaned up: later starts are refused and a second cleanup skips
        // this block. The bridge itself belongs to the caller and is not destroyed.
        m->bridge = nullptr;
    }
    if (m->port) {
        TONE_LOG(4, "Destroying ringback port");
        pj_status_t st = pjmedia_port_destroy(m->port);
        if (st != PJ_SUCCESS) {
            TONE_LOG(1, "Error destroying ringback port: %d", st);
            status = st;
        }
        // Cleared so that a second cleanup does not destroy the port again.
        m->port = nullptr;
    }
    m->playing = KO_TONE_NONE;
    return status;
}
