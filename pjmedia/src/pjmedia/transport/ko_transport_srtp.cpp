/* The SRTP transport: per-participant libsrtp contexts between the relay
 * transport below and the splitter above. */
#include <pjmedia/transport/ko_transport_srtp.h>
#include <pjmedia/transport/ko_srtp_lib.h>
#include <pjmedia/transport/ko_transport_recv.h>
#include <pjmedia/ko_byte_order.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

const char *const kSender = "transport_srtp";
const char *const kPoolName = "srtp_p";
const pj_size_t kPoolSize = 1000;
/* Room behind a packet of the largest size for what protect appends. */
const pj_size_t kTxCapacity = KO_SRTP_TX_BUFFER_SIZE + KO_SRTP_TRAILER_ROOM;
/* Largest packet a receive callback unprotects. */
const pj_size_t kRxMax = 2048;

// One entry of the fixed context table. An entry with in_use 0 counts as free, and
// create_srtp_context sets the mark only once the libsrtp session exists, so a lookup never
// returns a half-built context. Destroying an entry zeroes it whole, counters included.
typedef struct srtp_slot_t
{
    pjmedia_srtp_crypto crypto;     /* key, name and JID point into the pool */
    pj_int32_t in_use;
    void *session;
    pj_uint8_t *tx_buffers[KO_SRTP_TX_BUFFERS];  /* transmit context only */
    pj_uint32_t packets;
    pj_uint32_t errors;
    // Taken from the transport's running counter at creation. A participant whose context was
    // rebuilt shows a new number even if it landed in the same slot.
    pj_uint32_t generation;
} srtp_slot_t;

// State of one SRTP layer. Outgoing packets are copied into a transmit buffer, protected there and
// passed to the member; incoming ones arrive through srtp_rtp_cb or srtp_rtcp_cb, are unprotected
// and go on to the attached user. The lock covers the table, the buffer marks and the user's
// callbacks, and is released before the member or the user is called. The record lives in its own
// pool, so releasing that pool frees the record too.
typedef struct transport_srtp
{
    pjmedia_transport base;         /* first: the record is reached through it */
    pj_pool_t *pool;
    /* Outside the engine order: held only around libsrtp and the table,
     * never while the member or a stream is called. */
    ko_mutex_t *lock;
    pjmedia_srtp_setting setting;
    pj_bool_t session_inited;
    // Applies to the whole transport, not to one context: packets pass both ways untouched.
    // create_srtp_context sets it and transport_media_start clears it; stopping the session leaves
    // it as it is.
    pj_bool_t bypass_srtp;
    srtp_slot_t slots[KO_SRTP_MAX_CONTEXTS];
    // The single transmit context, or null. Sending needs no SSRC lookup because of it, and
    // create_srtp_context refuses a second one while it is set.
    srtp_slot_t *tx_ctx;
    pj_uint8_t rx_count;
    // Set only while the first receive context is alone. Adding a second clears it, and going back
    // from two to one does not restore it, so the one left is then found by its SSRC list.
    srtp_slot_t *single_rx_ctx;
    pj_uint8_t *tx_buffers[KO_SRTP_TX_BUFFERS];
    /* A separate busy mark: a packet whose first word is 0 would otherwise
     * make its buffer look free while it is in flight. */
    pj_bool_t tx_busy[KO_SRTP_TX_BUFFERS];
    pj_uint32_t rx_unknown_ssrc_count;
    // The user and both callbacks come from the first attach and are cleared when the count
    // returns to 0. Read them under the lock, together with the increment of inflight.
    void *user_data;
    pjmedia_transport_rtp_cb *rtp_cb;
    pjmedia_transport_rtcp_cb *rtcp_cb;
    int attach_count;
    /* Receive callbacks that read the user under the lock and have not
     * left it yet: the last detach waits for them (under the lock). */
    int inflight;
    // Null for a transport made by ko_transport_srtp_create, so each use tests the pointer, the
    // table and the slot before calling down.
    pjmedia_transport *member;
    pj_uint32_t generation;
} transport_srtp;

/* Sessions alive in the process: the library stays up while any is. */
std::atomic<int> g_live_transports{0};
// Set after a successful library start and cleared by the deinit, so a create that follows a
// deinit starts libsrtp again.
std::atomic<bool> g_lib_inited{false};

const srtp_lib_ops *lib()
{
    return ko_srtp_lib_ops();
}

// Moves a libsrtp status into the pj status range, so callers can tell it from the transport's own
// errors.
pj_status_t from_lib(int st)
{
    return PJMEDIA_ERRNO_FROM_LIBSRTP(st);
}

// Gate for the public calls and the operation slots: a null transport or one of another type gives
// null, which the callers turn into PJ_EINVAL. The type must be tested before the cast, since the
// cast itself checks nothing.
transport_srtp *as_srtp(pjmedia_transport *tp)
{
    if (!tp || tp->type != KO_TRANSPORT_TYPE_SRTP)
        return nullptr;
    return reinterpret_cast<transport_srtp *>(tp);
}

// Holds the mutex for a scope, so early returns release it. The transport's mutex is recursive,
// which lets a guarded function call another that takes its own Guard, as start does with stop.
class Guard
{
public:
    explicit Guard(ko_mutex_t *m) : m_(m) { ko_mutex_lock(m_); }
    ~Guard() { ko_mutex_unlock(m_); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

private:
    ko_mutex_t *m_;
};

void wipe_bytes(void *p, pj_size_t n)
{
    /* volatile so the wipe is not optimised away */
    volatile pj_uint8_t *b = static_cast<volatile pj_uint8_t *>(p);
    for (pj_size_t i = 0; i < n; ++i)
        b[i] = 0;
}

void libsrtp_log(int level, const char *sender, const char *text)
{
    (void)level;
    PJ_LOG(1, (sender, "%s", text));
}

bool str_eq(const pj_str_t &a, const char *b, pj_size_t blen)
{
    // A negative slen is rejected before the cast, which would turn it into a huge length. With
    // blen 0 the comparison is skipped, so a null pointer with length 0 is never read.
    return a.slen >= 0 && (pj_size_t)a.slen == blen && (blen == 0 || std::memcmp(a.ptr, b, blen) == 0);
}

bool same_bytes(const pj_str_t &a, const pj_str_t &b)
{
    return a.slen == b.slen && (a.slen == 0 || std::memcmp(a.ptr, b.ptr, (size_t)a.slen) == 0);
}

// Suite names are compared without regard to case, unlike keys and JIDs. The same suite spelled in
// another case therefore does not force a context to be rebuilt.
bool same_name(const pj_str_t &a, const pj_str_t &b)
{
    return a.slen == b.slen && (a.slen == 0 || strncasecmp(a.ptr, b.ptr, (size_t)a.slen) == 0);
}

bool has_ssrc(const srtp_slot_t *s, pj_uint32_t ssrc)
{
    // A count above the array size is read as 0, so a bad count matches nothing instead of running
    // past the array.
    const unsigned n = s->crypto.ssrc_count <= KO_SRTP_SSRC_COUNT ? s->crypto.ssrc_count : 0;
    for (unsigned i = 0; i < n; ++i)
        if (s->crypto.ssrcs[i] == ssrc)
            return true;
    return false;
}

// Writes the list for a log line. An entry takes 12 characters, so two SSRCs give used = 24, with
// the last comma at index 22; the trim below ends the text there.
void ssrc_text(const pjmedia_srtp_crypto *c, char *buf, pj_size_t size)
{
    pj_size_t used = 0;
    buf[0] = '\0';
    const unsigned n = c->ssrc_count <= KO_SRTP_SSRC_COUNT ? c->ssrc_count : 0;
    for (unsigned i = 0; i < n && used + 1 < size; ++i) {
        int w = std::snprintf(buf + used, size - used, "0x%08X, ", c->ssrcs[i]);
        if (w < 0)
            break;
        // snprintf returns the length it wanted, which may exceed the room left. The clamp keeps
        // used inside the buffer for the next round and for the trim.
        used += (pj_size_t)w;
        if (used >= size)
            used = size - 1;
    }
    /* the last separator goes */
    if (used >= 2 && buf[used - 2] == ',') {
        used -= 2;
        buf[used] = '\0';
    }
}

// Copies a counted string into the pool and adds a terminator. An empty or null source gives a
// null pointer with length 0 and still succeeds. The destination is cleared before the source is
// read, so the two must not be the same object.
pj_status_t dup_str(pj_pool_t *pool, pj_str_t *dst, const pj_str_t &src)
{
    dst->ptr = nullptr;
    dst->slen = 0;
    if (src.slen <= 0 || !src.ptr)
        return PJ_SUCCESS;
    char *p = static_cast<char *>(pj_pool_alloc(pool, (pj_size_t)src.slen + 1));
    if (!p) {
        PJ_LOG(1, (kSender, "out of memory copying a crypto"));
        return PJ_ENOMEM;
    }
    std::memcpy(p, src.ptr, (size_t)src.slen);
    p[src.slen] = '\0';
    dst->ptr = p;
    dst->slen = src.slen;
    return PJ_SUCCESS;
}

// Zeroes the key bytes but leaves the pointer and length. Pool memory is not given back piece by
// piece, so without this the key would stay readable until the pool is released.
void wipe_crypto(pjmedia_srtp_crypto *c)
{
    if (c->key.ptr && c->key.slen > 0)
        wipe_bytes(c->key.ptr, (pj_size_t)c->key.slen);
}

/* ------------------------------------------------------------ contexts */

/* Under the lock. */
void destroy_srtp_context(transport_srtp *t, srtp_slot_t *s)
{
    /* Any slot in use goes, started or not: a context left behind would
     * keep its key and its libsrtp session. */
    if (!s->in_use)
        return;
    const int idx = (int)(s - t->slots);
    const bool tx = s->crypto.direction == KO_SRTP_DIRECTION_SELF;
    PJ_LOG(4, (kSender,
               "destroy_srtp_context for %.*s at index %d, %s total packets %d, error packets %d.",
               (int)s->crypto.jid.slen, s->crypto.jid.ptr ? s->crypto.jid.ptr : "", idx,
               tx ? "TX" : "RX", (int)s->packets, (int)s->errors));
    // Both shortcuts must be dropped before the slot is wiped, or the next send or lookup would
    // use a context without a session.
    if (t->tx_ctx == s)
        t->tx_ctx = nullptr;
    if (t->single_rx_ctx == s)
        t->single_rx_ctx = nullptr;
    // Only receive contexts are counted. The count decides in create_srtp_context whether a new
    // one may become the single receive context.
    if (!tx && t->rx_count > 0)
        --t->rx_count;
    if (s->session) {
        // A failure here is only logged: the slot is wiped and free for reuse either way.
        int st = lib()->srtp_lib_dealloc(s->session);
        if (st != 0) {
            char b[32];
            PJ_LOG(4, (kSender, "Failed to dealloc SRTP context: %s",
                       get_libsrtp_errstr(st, b, sizeof(b))));
        }
    }
    // This has to come before the slot is zeroed, because the slot holds the only pointer to the
    // key copy in the pool.
    wipe_crypto(&s->crypto);
    wipe_bytes(s, sizeof(*s));
}

/* Under the lock. */
pj_status_t create_srtp_context(transport_srtp *t, const pjmedia_srtp_crypto *c)
{
    // A transmit context is accepted only while none exists, and a direction other than the two
    // known ones is refused too. A caller replacing the transmit context has to destroy the old
    // one first.
    if (!(c->direction == KO_SRTP_DIRECTION_PEER ||
          (c->direction == KO_SRTP_DIRECTION_SELF && !t->tx_ctx)))
        return PJ_EBUG;  /* 70008: a second transmit context */
    srtp_slot_t *s = nullptr;
    for (auto &e : t->slots)
        if (!e.in_use) {
            s = &e;
            break;
        }
    if (!s) {
        PJ_LOG(4, (kSender, "create_srtp_context no empty slot"));
        return PJ_ENOMEM;
    }
    // The flags can switch off either half of the suite. A suite at index 1 with
    // KO_SRTP_FLAG_NO_ENCRYPTION gives enc = 0 and auth = 1. A name the library does not know
    // gives a negative index, which is refused below unless both flags are set.
    const int suite = lib()->srtp_lib_suite_index(c->name.ptr, c->name.slen > 0 ? (pj_size_t)c->name.slen : 0);
    const int enc = (c->flags & KO_SRTP_FLAG_NO_ENCRYPTION) ? 0 : suite;
    const int auth = (c->flags & KO_SRTP_FLAG_NO_AUTHENTICATION) ? 0 : suite;
    if (enc < 0 || auth < 0)
        return PJMEDIA_SRTP_ENOTSUPCRYPTO;
    // With neither encryption nor authentication no context is made and no slot is used; the whole
    // transport switches to passing packets through. This returns before the key and JID checks,
    // so such a crypto may lack both.
    if (enc == 0 && auth == 0) {
        t->bypass_srtp = PJ_TRUE;
        return PJ_SUCCESS;
    }
    const int need = enc ? lib()->srtp_lib_suite_key_length(enc) : 0;
    /* Without encryption libsrtp still derives its keys from a full key. */
    const int want = need ? need : lib()->srtp_lib_suite_key_length(auth);
    // The key must have exactly the wanted length, since the library gets only a pointer to it.
    // The JID limit matches the text buffer in srtp_rtp_cb. The JID and SSRC count checks share
    // the key length status.
    if (!c->key.ptr || c->key.slen != want || !c->jid.ptr || c->jid.slen < 1 ||
        c->jid.slen > KO_SRTP_JID_TEXT || c->ssrc_count > KO_SRTP_SSRC_COUNT)
        return PJMEDIA_SRTP_EINKEYLEN;

    pj_status_t status = PJ_SUCCESS;
    s->crypto = *c;
    // The struct copy above borrowed the caller's pointers. Clearing them first means that a
    // failed copy below wipes only the pool copies made so far, never the caller's own key.
    s->crypto.key.ptr = s->crypto.name.ptr = s->crypto.jid.ptr = nullptr;
    if ((status = dup_str(t->pool, &s->crypto.key, c->key)) != PJ_SUCCESS ||
        (status = dup_str(t->pool, &s->crypto.name, c->name)) != PJ_SUCCESS ||
        (status = dup_str(t->pool, &s->crypto.jid, c->jid)) != PJ_SUCCESS) {
        wipe_crypto(&s->crypto);
        wipe_bytes(s, sizeof(*s));
        return status;
    }
    int st = lib()->srtp_lib_create(&s->session, enc, auth, c->direction,
                                    reinterpret_cast<const pj_uint8_t *>(s->crypto.key.ptr));
    if (st != 0) {
        status = from_lib(st);
        s->session = nullptr;
    } else {
        s->in_use = 1;
        // Incremented before use, so the first context of a transport gets generation 1.
        s->generation = ++t->generation;
        if (c->direction == KO_SRTP_DIRECTION_SELF) {
            for (int i = 0; i < KO_SRTP_TX_BUFFERS; ++i)
                s->tx_buffers[i] = t->tx_buffers[i];
            t->tx_ctx = s;
        } else {
            // With rx_count 0 the new context becomes the single one. With rx_count 1 the shortcut
            // is cleared, and from then on receive lookups go by SSRC.
            t->single_rx_ctx = t->rx_count == 0 ? s : nullptr;
            ++t->rx_count;
        }
    }
    char ssrcs[180];
    ssrc_text(c, ssrcs, sizeof(ssrcs));
    // Logged before the wipe below. The text comes from the caller's crypto, so it does not depend
    // on the slot's state after a failure.
    PJ_LOG(4, (kSender, "create_srtp_context %.*s %s at index %d, rx count %d, status %d, ssrcs [%s]",
               (int)c->jid.slen, c->jid.ptr, c->direction == KO_SRTP_DIRECTION_SELF ? "tx" : "rx",
               (int)(s - t->slots), (int)t->rx_count, status, ssrcs));
    // A failed slot goes back to all zero, key included, so the next create finds it free.
    if (status != PJ_SUCCESS) {
        wipe_crypto(&s->crypto);
        wipe_bytes(s, sizeof(*s));
    }
    return status;
}

/* Under the lock. direction 0 any, 1 transmit, 2 receive. */
srtp_slot_t *srtp_find_context(transport_srtp *t, pj_uint32_t ssrc, int direction)
{
    // With a single receive context the SSRC is not compared at all, so a packet whose SSRC is
    // missing from the list still reaches that context. Once there are several, an unlisted SSRC
    // finds nothing.
    if (direction == KO_SRTP_DIRECTION_PEER && t->single_rx_ctx)
        return t->single_rx_ctx;
    if (direction == KO_SRTP_DIRECTION_SELF && t->tx_ctx)
        return t->tx_ctx;
    // Direction 0 takes neither shortcut. Rollover counter calls therefore need the SSRC to be
    // listed in a context, even when there is only one.
    for (auto &s : t->slots)
        if (s.in_use && (direction == 0 || s.crypto.direction == direction) && has_ssrc(&s, ssrc))
            return &s;
    return nullptr;
}

// Matches the JID byte for byte in either direction. A participant added again with the other
// direction is thus seen as changed, not as a second entry.
srtp_slot_t *find_by_jid(transport_srtp *t, const char *jid, pj_size_t len)
{
    for (auto &s : t->slots)
        if (s.in_use && str_eq(s.crypto.jid, jid, len))
            return &s;
    return nullptr;
}

/* ----------------------------------------------------------- library */

pj_status_t pjmedia_srtp_deinit_lib(pjmedia_endpt *)
{
    /* A transport of another endpoint may still hold sessions. */
    if (g_live_transports.load() > 0 || !g_lib_inited.load())
        return PJ_SUCCESS;
    int st = lib()->srtp_lib_deinit();
    if (st != 0) {
        char b[32];
        PJ_LOG(4, (kSender, "Failed to deinitialize libsrtp: %s", get_libsrtp_errstr(st, b, sizeof(b))));
    }
    // Cleared even when the library reported a failure, so a later create runs the library start
    // again.
    g_lib_inited.store(false);
    return PJ_SUCCESS;
}

/* Once per process; the mutex only orders concurrent first creates (a
 * leaf: nothing else is taken under it). */
std::mutex g_init_lock;

pj_status_t pjmedia_srtp_init_lib(pjmedia_endpt *endpt)
{
    std::lock_guard<std::mutex> guard(g_init_lock);
    if (g_lib_inited.load())
        return PJ_SUCCESS;
    int st = lib()->srtp_lib_init();
    if (st != 0) {
        char b[32];
        PJ_LOG(4, (kSender, "Failed to initialize libsrtp: %s", get_libsrtp_errstr(st, b, sizeof(b))));
        return from_lib(st);
    }
    PJ_LOG(4, (kSender, "srtp_init: done"));
    // Without an endpoint, as in ko_transport_srtp_create, nothing is registered to shut the
    // library down. A failed registration is logged and does not fail the start.
    if (endpt && pjmedia_endpt_atexit(endpt, &pjmedia_srtp_deinit_lib) != PJ_SUCCESS)
        PJ_LOG(4, (kSender, "Failed to register libsrtp deinit."));
    // Set last, so a failed start leaves the flag false and the next create tries again.
    g_lib_inited.store(true);
    return PJ_SUCCESS;
}

/* ---------------------------------------------------------- receiving */

/* The relay transport's hook: the sender's counter from a vorn message,
 * for the packet that message carries up next. Runs under the member's
 * receive mutex, under which the context lock is a leaf. */
pj_status_t on_vorn_roc(void *user_data, pj_uint32_t ssrc, pj_uint32_t roc)
{
    transport_srtp *t = static_cast<transport_srtp *>(user_data);
    return pjmedia_transport_srtp_update_roc(&t->base, ssrc, roc);
}

// Called under the lock. The test uses the value before the increment, so the 1st, 11th and 21st
// unknown packets are logged while each one is counted.
void count_unknown(transport_srtp *t, pj_uint32_t ssrc, const char *what)
{
    if (t->rx_unknown_ssrc_count++ % 10 == 0)
        PJ_LOG(3, (kSender, "%s unknown ssrc 0x%X", what, ssrc));
}

/* libsrtp reads the packet by 32-bit words: an unaligned one is worked on
 * in an aligned copy. */
struct rx_buffer
{
    alignas(8) pj_uint8_t bytes[kRxMax + 16];
};

/* The transport whose callback this thread is inside: a detach from
 * within it does not wait for itself. */
thread_local const transport_srtp *tl_inside = nullptr;

/* Counts a callback out when it leaves, on every path. */
class InflightGuard
{
public:
    // Does not count the callback in: that happens earlier, in the same hold of the lock that read
    // the user. The previous tl_inside is kept so that a callback nested inside another
    // transport's callback restores the outer one.
    explicit InflightGuard(transport_srtp *t) : t_(t), prev_(tl_inside) { tl_inside = t; }
    ~InflightGuard()
    {
        tl_inside = prev_;
        ko_mutex_lock(t_->lock);
        --t_->inflight;
        ko_mutex_unlock(t_->lock);
    }
    InflightGuard(const InflightGuard &) = delete;
    InflightGuard &operator=(const InflightGuard &) = delete;

private:
    transport_srtp *t_;
    const transport_srtp *prev_;
};

// Runs for each RTP packet from the member. It takes a snapshot of the user under the lock, finds
// the context and unprotects under the lock again, and calls the user with the lock released.
void srtp_rtp_cb(void *user_data, void *pkt, pj_ssize_t size)
{
    transport_srtp *t = static_cast<transport_srtp *>(user_data);
    if (!t || !pkt || size <= 0)
        return;
    ko_mutex_lock(t->lock);
    void *user = t->user_data;
    pjmedia_transport_rtp_cb *cb = t->rtp_cb;
    const bool attached = t->attach_count > 0 && user && cb;
    const bool bypass = t->bypass_srtp != 0;
    // Must share one hold of the lock with the read of the user. Otherwise a detach could see 0 in
    // flight and return while this thread still holds the old pointer.
    if (attached)
        ++t->inflight;
    ko_mutex_unlock(t->lock);
    if (!attached) {
        PJ_LOG(3, (kSender, "srtp_rtp_cb: not attached"));
        return;
    }
    // Built only after the unattached return above, because its destructor takes one off the count
    // and that path never added one.
    InflightGuard inflight(t);
    if (bypass) {
        cb(user, pkt, size);
        return;
    }
    rx_buffer copy;
    pj_uint8_t *p = static_cast<pj_uint8_t *>(pkt);
    // An address with either low bit set is not on a 4-byte boundary: one ending in 6 gives 6 & 3
    // = 2 and is copied. An aligned packet is unprotected in place, so the member's buffer is
    // changed.
    if (((pj_size_t)p & 3u) != 0) {
        if ((pj_size_t)size > kRxMax)
            return;
        std::memcpy(copy.bytes, p, (pj_size_t)size);
        p = copy.bytes;
    }
    // The RTP header is 12 bytes with the SSRC in bytes 8 to 11, in network order. A shorter
    // packet has none and is looked up as 0.
    const pj_uint32_t ssrc = size >= 12 ? ko_be_get32(p + 8) : 0;
    // Narrows the size to int without overflow. A packet of 2048 bytes keeps its length; one of
    // 5000 becomes 2049, which is enough to fail the size test below.
    int len = size > (pj_ssize_t)kRxMax ? (int)kRxMax + 1 : (int)size;
    int st = -1;
    srtp_slot_t *ctx = nullptr;
    char jid[KO_SRTP_JID_TEXT + 1] = "";
    {
        Guard g(t->lock);
        // Tested again under this hold: the session may have been stopped since the snapshot
        // above, and its libsrtp sessions freed.
        if (!t->session_inited)
            return;
        ctx = srtp_find_context(t, ssrc, KO_SRTP_DIRECTION_PEER);
        if (!ctx) {
            count_unknown(t, ssrc, "srtp_rtp_cb");
            return;
        }
        ++ctx->packets;
        /* Oversized packets never reach libsrtp; they count as failures. */
        st = len > (int)kRxMax ? 2 : lib()->srtp_lib_unprotect(ctx->session, p, &len);
        /* The rollover counter stays libsrtp's own RFC 3711 estimate. */
        if (st != 0) {
            const pj_uint32_t n = ++ctx->errors;
            // Logs the 1st, 11th, 21st failure and so on, counted per context, so a participant
            // with a wrong key does not flood the log.
            if ((n - 1) % 10 == 0) {
                std::snprintf(jid, sizeof(jid), "%.*s", (int)ctx->crypto.jid.slen, ctx->crypto.jid.ptr);
                char b[32];
                PJ_LOG(4, (kSender,
                           "srtp_rtp_cb: Failed to unprotect SRTP, pkt size=%ld, err=%s, ssrc=0x%X, "
                           "rx_ctx jid=%s",
                           (long)size, get_libsrtp_errstr(st, b, sizeof(b)), ssrc, jid));
            }
        }
    }
    // The length is what unprotect left, without the authentication tag. The pointer may lead into
    // the stack copy, so the user can rely on it only during the call.
    if (st == 0)
        cb(user, p, len);
}

// Follows the same path as srtp_rtp_cb, except that the SSRC comes from the member instead of
// being read from the packet.
void srtp_rtcp_cb(void *user_data, void *pkt, pj_ssize_t size, int is_video, pj_uint32_t ssrc)
{
    transport_srtp *t = static_cast<transport_srtp *>(user_data);
    if (!t || !pkt || size <= 0)
        return;
    ko_mutex_lock(t->lock);
    void *user = t->user_data;
    pjmedia_transport_rtcp_cb *cb = t->rtcp_cb;
    const bool bypass = t->bypass_srtp != 0;
    if (user && cb)
        ++t->inflight;
    ko_mutex_unlock(t->lock);
    if (!user || !cb)
        return;
    InflightGuard inflight(t);
    if (bypass) {
        cb(user, pkt, size, is_video, ssrc);
        return;
    }
    // Unlike in the RTP path, an oversized packet is dropped here before any context is looked up,
    // so it appears in no counter.
    if ((pj_size_t)size > kRxMax)
        return;
    rx_buffer copy;
    pj_uint8_t *p = static_cast<pj_uint8_t *>(pkt);
    if (((pj_size_t)p & 3u) != 0) {
        std::memcpy(copy.bytes, p, (pj_size_t)size);
        p = copy.bytes;
    }
    int len = (int)size;
    int st = -1;
    {
        Guard g(t->lock);
        if (!t->session_inited)
            return;
        srtp_slot_t *ctx = srtp_find_context(t, ssrc, KO_SRTP_DIRECTION_PEER);
        if (!ctx) {
            count_unknown(t, ssrc, "srtp_rtcp_cb");
            return;
        }
        ++ctx->packets;
        st = lib()->srtp_lib_unprotect_rtcp(ctx->session, p, &len);
        if (st != 0 && (ctx->errors++ % 10) == 0) {
            char b[32];
            PJ_LOG(4, (kSender,
                       "srtp_rtcp_cb: Failed to unprotect SRTCP, is_video:%d, pkt size=%ld, err=%s, "
                       "ssrc=0x%X",
                       is_video, (long)size, get_libsrtp_errstr(st, b, sizeof(b)), ssrc));
        }
    }
    if (st == 0)
        cb(user, p, len, is_video, ssrc);
}

/* ------------------------------------------------------------ sending */

/* Under the lock; -1 when all are in flight. */
int take_tx_buffer(transport_srtp *t)
{
    // Hands out the first free buffer and marks it in the same hold of the lock, so two senders
    // never get the same one. The taker has to return it through free_tx_buffer.
    for (int i = 0; i < KO_SRTP_TX_BUFFERS; ++i)
        if (!t->tx_busy[i]) {
            t->tx_busy[i] = PJ_TRUE;
            return i;
        }
    return -1;
}

// Takes the lock itself, since senders call it after the member's send, when they no longer hold
// it.
void free_tx_buffer(transport_srtp *t, int i)
{
    Guard g(t->lock);
    t->tx_busy[i] = PJ_FALSE;
}

/* Under one hold of the lock: the bypass switch, then a buffer and the
 * protect into it. Success with *idx < 0 for the bypass, else with the
 * buffer taken and *st the library's answer; an error when nothing goes
 * out. The member is called with the lock released either way. */
pj_status_t protect_into_buffer(transport_srtp *t, const void *pkt, pj_size_t size, bool rtcp,
                                int *idx, int *len, int *st)
{
    const char *fn = rtcp ? "transport_send_rtcp2" : "transport_send_rtp2";
    Guard g(t->lock);
    *idx = -1;
    // Tested before the session and the transmit context, so a bypassing transport can send with
    // neither.
    if (t->bypass_srtp)
        return PJ_SUCCESS;
    if (!t->session_inited) {
        PJ_LOG(3, (kSender, "%s: !srtp->session_inited", fn));
        return PJ_EINVALIDOP;
    }
    if (!t->tx_ctx) {
        PJ_LOG(3, (kSender, "%s: srtp->tx_ctx == NULL", fn));
        return PJ_EINVALIDOP;
    }
    *idx = take_tx_buffer(t);
    if (*idx < 0) {
        PJ_LOG(3, (kSender, "%s: Failed to get %s", fn,
                   rtcp ? "rtcp_tx_buffer" : "rtp_tx_buffer"));
        return PJ_ENOMEM;
    }
    // Protect works in place and lengthens the packet, while the caller's packet is const; hence
    // the copy. Both callers have already limited size to KO_SRTP_MAX_PACKET.
    std::memcpy(t->tx_buffers[*idx], pkt, size);
    ++t->tx_ctx->packets;
    *st = rtcp ? lib()->srtp_lib_protect_rtcp(t->tx_ctx->session, t->tx_buffers[*idx], len)
               : lib()->srtp_lib_protect(t->tx_ctx->session, t->tx_buffers[*idx], len);
    // A failed protect still returns PJ_SUCCESS, with the buffer taken. The caller reads the
    // library's answer from st and must free the buffer in that case too.
    if (*st != 0)
        ++t->tx_ctx->errors;
    return PJ_SUCCESS;
}

pj_status_t transport_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                                pj_uint32_t flags, void *token)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !pkt)
        return PJ_EINVAL;
    if (size > KO_SRTP_MAX_PACKET) {
        PJ_LOG(2, (kSender, "transport_send_rtp2: packet too big %zu > %d", size, KO_SRTP_MAX_PACKET));
        return PJ_ETOOBIG;
    }
    pjmedia_transport *m = t->member;
    int idx = -1, len = (int)size, st = 0;
    const pj_status_t taken = protect_into_buffer(t, pkt, size, false, &idx, &len, &st);
    if (taken != PJ_SUCCESS)
        return taken;
    // A negative index together with success means bypass: the caller's own packet goes down
    // unchanged, and there is no buffer to free.
    if (idx < 0) {
        if (!m || !m->op || !m->op->send_rtp2)
            return PJ_EINVALIDOP;
        return m->op->send_rtp2(m, pkt, size, flags, token);
    }
    pj_status_t status;
    if (st == 0) {
        // The busy mark, not the lock, protects the buffer during this call. The buffer may be
        // reused as soon as the call returns.
        status = m && m->op && m->op->send_rtp2
                     ? m->op->send_rtp2(m, t->tx_buffers[idx], (pj_size_t)len, flags, token)
                     : PJ_EINVALIDOP;
    } else {
        PJ_LOG(4, (kSender, "srtp_protect failed with status %d, header %p size %zu", st, pkt, size));
        status = from_lib(st);
    }
    // Reached after a sent packet, a failed protect and a missing member alike. Each path that
    // skipped it would lose one buffer for good, until sends ended in PJ_ENOMEM.
    free_tx_buffer(t, idx);
    return status;
}

pj_status_t transport_send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *token)
{
    return transport_send_rtp2(tp, pkt, size, 0, token);
}

pj_status_t transport_send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *addr,
                                 unsigned addr_len, const void *pkt, pj_size_t size)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !pkt)
        return PJ_EINVAL;
    if (size > KO_SRTP_MAX_PACKET)
        return PJ_ETOOBIG;
    // An empty packet is refused here, before a buffer is taken or the transmit context's counters
    // move.
    if (size == 0)
        return PJ_ETOOSMALL;
    pjmedia_transport *m = t->member;
    int idx = -1, len = (int)size, st = 0;
    const pj_status_t taken = protect_into_buffer(t, pkt, size, true, &idx, &len, &st);
    if (taken != PJ_SUCCESS)
        return taken;
    if (idx < 0) {
        if (!m || !m->op || !m->op->send_rtcp2)
            return PJ_EINVALIDOP;
        return m->op->send_rtcp2(m, addr, addr_len, pkt, size);
    }
    pj_status_t status;
    if (st == 0)
        status = m && m->op && m->op->send_rtcp2
                     ? m->op->send_rtcp2(m, addr, addr_len, t->tx_buffers[idx], (pj_size_t)len)
                     : PJ_EINVALIDOP;
    else
        status = from_lib(st);
    free_tx_buffer(t, idx);
    return status;
}

pj_status_t transport_send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
{
    // A null address with length 0 leaves the choice of destination to the member.
    return transport_send_rtcp2(tp, nullptr, 0, pkt, size);
}

/* ------------------------------------------------------ the other slots */

/* info begins with the count of specific entries the record holds; this
 * transport adds none. */
pj_status_t srtp_transport_get_info(pjmedia_transport *tp, void *info)
{
    if (!tp || !info)
        return PJ_EINVAL;
    if (*static_cast<const unsigned *>(info) >= 4)
        return PJ_ETOOMANY;
    return PJ_ENOMEM;
}

pj_status_t transport_attach(pjmedia_transport *tp, void *user_data,
                             pjmedia_transport_rtp_cb *rtp_cb, pjmedia_transport_rtcp_cb *rtcp_cb,
                             void *tx_hook, int pt, pj_uint32_t peer_ssrc)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    int count;
    {
        Guard g(t->lock);
        // Only the first attach sets the user. Later ones raise the count and leave the callbacks
        // alone. The user is stored before the member is attached, so a packet arriving during
        // that call already finds it.
        if (t->attach_count == 0) {
            t->user_data = user_data;
            t->rtp_cb = rtp_cb;
            t->rtcp_cb = rtcp_cb;
        }
        count = ++t->attach_count;
    }
    pjmedia_transport *m = t->member;
    // The member gets this transport as its user along with the two callbacks here, which puts
    // unprotect between the member and the real user.
    pj_status_t status = m && m->op && m->op->attach
                             ? m->op->attach(m, t, &srtp_rtp_cb, &srtp_rtcp_cb, tx_hook, pt, peer_ssrc)
                             : PJ_EINVALIDOP;
    if (status == PJ_SUCCESS) {
        PJ_LOG(4, (kSender, "srtp transport attach pt %u, attach_count %d", (unsigned)pt, count));
        return PJ_SUCCESS;
    }
    Guard g(t->lock);
    // Undoes this attach alone. With another attach still held, the count stays above 0 and the
    // user stays in place.
    if (--t->attach_count <= 0) {
        t->attach_count = 0;
        t->user_data = nullptr;
        t->rtp_cb = nullptr;
        t->rtcp_cb = nullptr;
    }
    return status;
}

pj_status_t transport_detach(pjmedia_transport *tp, void *user_data)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pjmedia_transport *m = t->member;
    // The member is detached first to stop new packets; then the user is cleared, and last the
    // callbacks already under way are waited for. In another order a packet could reach a user
    // that is about to go.
    if (m && m->op && m->op->detach)
        (void)m->op->detach(m, t);
    int count;
    {
        Guard g(t->lock);
        if (t->attach_count > 0 && --t->attach_count == 0) {
            t->user_data = nullptr;
            t->rtp_cb = nullptr;
            t->rtcp_cb = nullptr;
        }
        count = t->attach_count;
    }
    if (count == 0) {
        /* A receive callback that read the user before it was cleared may
         * still be on its way into it: the user may go once this returns. */
        const int own = tl_inside == t ? 1 : 0;
        ko_mutex_lock(t->lock);
        if (t->inflight > own)
            PJ_LOG(4, (kSender, "srtp transport detach waits for %d receive callbacks",
                       t->inflight - own));
        // The lock is released around each 1 ms sleep because a leaving callback needs it to lower
        // inflight; holding it here would block both threads.
        while (t->inflight > own) {
            ko_mutex_unlock(t->lock);
            pj_thread_sleep(1);
            ko_mutex_lock(t->lock);
        }
        ko_mutex_unlock(t->lock);
    }
    (void)user_data;
    PJ_LOG(4, (kSender, "srtp transport detach stream %u, attach_count %d", 0u, count));
    return PJ_SUCCESS;
}

pj_status_t transport_media_start(pjmedia_transport *tp, pj_pool_t *pool, const void *sdp_local,
                                  const void *sdp_remote, unsigned media_index)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !pool)
        return PJ_EINVAL;
    int bypass;
    {
        Guard g(t->lock);
        // Clears a bypass left from an earlier session. Contexts have to be created after this
        // call for a crypto without protection to switch the bypass on again.
        t->bypass_srtp = PJ_FALSE;
        bypass = t->bypass_srtp;
    }
    PJ_LOG(4, (kSender, "transport_media_start, bypass_srtp %d", bypass));
    pjmedia_transport *m = t->member;
    if (!m || !m->op || !m->op->media_start)
        return PJ_SUCCESS;
    return m->op->media_start(m, pool, sdp_local, sdp_remote, media_index);
}

pj_status_t transport_media_stop(pjmedia_transport *tp)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "transport_media_stop."));
    pjmedia_transport *m = t->member;
    // A member that fails to stop is only logged. The contexts below are destroyed anyway, so the
    // session keys do not outlive the media.
    if (m && m->op && m->op->media_stop && m->op->media_stop(m) != PJ_SUCCESS)
        PJ_LOG(4, (kSender, "SRTP failed stop underlying media transport."));
    return pjmedia_transport_srtp_stop(tp);
}

/* The member pointer never changes after create, so the member is called
 * without this transport's lock (its own locks rank in the engine order). */
pj_status_t transport_set_sender_bwe(pjmedia_transport *tp, void *bwe)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pjmedia_transport *m = t->member;
    // A member without this slot is not an error, unlike in transport_resend_rtp, where the caller
    // needs to know that nothing was sent.
    if (m && m->op && m->op->set_sender_bwe)
        return m->op->set_sender_bwe(m, bwe);
    return PJ_SUCCESS;
}

pj_status_t transport_resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq, unsigned age_ms,
                                 pj_size_t *sent)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pjmedia_transport *m = t->member;
    if (!m || !m->op || !m->op->resend_rtp)
        return PJ_EINVALIDOP;
    // The member resends by sequence number from its own side. No protect runs here and no
    // transmit buffer is taken.
    return m->op->resend_rtp(m, kind, seq, age_ms, sent);
}

pj_status_t transport_get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pjmedia_transport *m = t->member;
    if (!m || !m->op || !m->op->get_packet_cache)
        return PJ_EINVAL;
    return m->op->get_packet_cache(m, out);
}

pj_status_t op_destroy(pjmedia_transport *tp)
{
    return srtp_transport_destroy(tp);
}

// The entries are positional and must follow the order of pjmedia_transport_op. A null one marks
// an operation this transport does not offer.
pjmedia_transport_op g_srtp_op = {
    &srtp_transport_get_info, &transport_attach,     &transport_detach,
    &transport_send_rtp,      &transport_send_rtp2,  nullptr,
    &transport_send_rtcp,     &transport_send_rtcp2, nullptr,
    nullptr,                  &transport_media_start, &transport_media_stop,
    &op_destroy,              &transport_set_sender_bwe, &transport_resend_rtp,
    nullptr,                  &transport_get_packet_cache};

pj_status_t check_cryptos(const pjmedia_srtp_setting *s)
{
    // Bounds the loop below and the later ones over the copied setting, whose array has this fixed
    // size.
    if (s->crypto_count > KO_SRTP_MAX_CRYPTOS)
        return PJ_EINVAL;
    for (unsigned i = 0; i < s->crypto_count; ++i) {
        const pjmedia_srtp_crypto &c = s->crypto[i];
        const int idx = lib()->srtp_lib_suite_index(c.name.ptr, c.name.slen > 0 ? (pj_size_t)c.name.slen : 0);
        if (idx < 0)
            return PJMEDIA_SRTP_ENOTSUPCRYPTO;
        // A key longer than the suite needs passes this check on the setting. create_srtp_context
        // is stricter and wants the exact length.
        if (c.key.slen < lib()->srtp_lib_suite_key_length(idx))
            return PJMEDIA_SRTP_EINKEYLEN;
    }
    return PJ_SUCCESS;
}

pj_status_t copy_setting(transport_srtp *t, const pjmedia_srtp_setting *s)
{
    t->setting = *s;
    // transport_srtp_create does not check the cryptos when use is 0, so their count is dropped
    // here and none of them is looked at.
    if (t->setting.use == 0)
        t->setting.crypto_count = 0;
    for (unsigned i = 0; i < t->setting.crypto_count; ++i) {
        pjmedia_srtp_crypto &c = t->setting.crypto[i];
        const int idx = lib()->srtp_lib_suite_index(c.name.ptr, c.name.slen > 0 ? (pj_size_t)c.name.slen : 0);
        // The library's own string replaces the caller's, so the name needs no copy in the pool.
        c.name = pj_str(const_cast<char *>(lib()->srtp_lib_suite_name(idx)));
        // The source needs its own variable: dup_str clears the destination first, and passing
        // c.key for both would leave an empty key.
        pj_str_t key = c.key;
        if (dup_str(t->pool, &c.key, key) != PJ_SUCCESS)
            return PJ_ENOMEM;
        // The JID still points into the caller's memory after the struct copy, so it is dropped
        // rather than kept past the call.
        c.jid.ptr = nullptr;
        c.jid.slen = 0;
    }
    return PJ_SUCCESS;
}

// Takes over the pool: each failure releases it, and on success srtp_transport_destroy does. The
// caller must not release it after calling this.
pj_status_t create_common(pj_pool_t *pool, pjmedia_transport *member,
                          const pjmedia_srtp_setting *setting, pjmedia_transport **out)
{
    transport_srtp *t = PJ_POOL_ZALLOC_T(pool, transport_srtp);
    if (!t) {
        PJ_LOG(1, (kSender, "transport_srtp_create: out of memory"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    t->pool = pool;
    // Allocated once at creation, so sending needs no memory and a send can run short only when
    // all buffers are in flight.
    for (auto &b : t->tx_buffers) {
        b = static_cast<pj_uint8_t *>(pj_pool_zalloc(pool, kTxCapacity));
        if (!b) {
            PJ_LOG(1, (kSender, "transport_srtp_create: out of memory"));
            pj_pool_release(pool);
            return PJ_ENOMEM;
        }
    }
    pj_status_t status;
    if (setting) {
        status = copy_setting(t, setting);
    } else {
        PJ_LOG(4, (kSender, "pjmedia_srtp_setting_default "));
        pjmedia_srtp_setting_default(&t->setting);
        status = PJ_SUCCESS;
    }
    // Recursive because guarded calls nest: start calls stop, and update_roc calls roc_access,
    // each taking the lock again.
    if (status == PJ_SUCCESS)
        status = ko_mutex_create_recursive(pool, kPoolName, KO_MUTEX_UNCHECKED, &t->lock);
    if (status != PJ_SUCCESS) {
        for (unsigned i = 0; i < t->setting.crypto_count; ++i)
            wipe_crypto(&t->setting.crypto[i]);
        pj_pool_release(pool);
        return status;
    }
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", kPoolName);
    t->base.type = KO_TRANSPORT_TYPE_SRTP;
    t->base.op = &g_srtp_op;
    t->member = member;
    // Counted only when nothing can fail any more, and matched by the decrement in
    // srtp_transport_destroy. While it is above 0, the library is not shut down.
    g_live_transports.fetch_add(1);
    /* A relay transport below hands up the rollover counters of vorn
     * messages; another member has no such hook and refuses it. */
    if (member)
        (void)ko_transport_p2p_set_rx_roc_hook(member, &on_vorn_roc, t);
    PJ_LOG(4, (kSender, "transport_srtp_create done"));
    *out = &t->base;
    return PJ_SUCCESS;
}

}  // namespace

/* ============================================================ public */

PJ_DEF(void) pjmedia_srtp_setting_default(pjmedia_srtp_setting *opt)
{
    if (!opt)
        return;
    std::memset(opt, 0, sizeof(*opt));
    opt->use = 1;
    opt->close_member_tp = 1;
    // Starts at 1 because index 0 means no protection in this code. With a suite count of 3, the
    // names at 1 and 2 are offered and crypto_count becomes 2. The keys stay empty.
    const int n = lib()->srtp_lib_suite_count();
    for (int i = 1; i < n && opt->crypto_count < KO_SRTP_MAX_CRYPTOS; ++i)
        opt->crypto[opt->crypto_count++].name = pj_str(const_cast<char *>(lib()->srtp_lib_suite_name(i)));
}

PJ_DEF(pj_status_t) transport_srtp_create(pjmedia_endpt *endpt, pjmedia_transport *member,
                                          const pjmedia_srtp_setting *setting,
                                          pjmedia_transport **out)
{
    if (!endpt || !member || !out)
        return PJ_EINVAL;
    *out = nullptr;
    PJ_LOG(4, (kSender, "Check crypto availability "));
    // A use of 2 demands protection, so a setting that lists no crypto is refused before anything
    // is allocated.
    if (setting && setting->crypto_count == 0 && setting->use == 2)
        return PJMEDIA_SRTP_ESDPREQCRYPTO;
    (void)lib()->srtp_lib_set_log_handler(&libsrtp_log);
    if (setting && setting->use != 0) {
        pj_status_t st = check_cryptos(setting);
        if (st != PJ_SUCCESS)
            return st;
    }
    pj_status_t status = pjmedia_srtp_init_lib(endpt);
    if (status != PJ_SUCCESS)
        return status;
    // The transport gets a pool of its own, so that one release at destroy frees the record, the
    // buffers and the copied strings.
    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, kPoolName, kPoolSize, kPoolSize);
    if (!pool) {
        PJ_LOG(1, (kSender, "transport_srtp_create: out of memory"));
        return PJ_ENOMEM;
    }
    return create_common(pool, member, setting, out);
}

// Makes a transport without a member and starts its session empty, so participants can be added
// right away. Until a transmit context is added, sending returns PJ_EINVALIDOP.
PJ_DEF(pj_status_t) ko_transport_srtp_create(pj_pool_t *pool, pjmedia_transport **out)
{
    if (!pool || !out || !pool->factory)
        return PJ_EINVAL;
    *out = nullptr;
    pj_status_t status = pjmedia_srtp_init_lib(nullptr);
    if (status != PJ_SUCCESS)
        return status;
    // Only the factory of the caller's pool is used. The transport may therefore outlive that
    // pool, though not the factory.
    pj_pool_t *own = pj_pool_create(pool->factory, kPoolName, kPoolSize, kPoolSize, nullptr);
    if (!own) {
        PJ_LOG(1, (kSender, "ko_transport_srtp_create: out of memory"));
        return PJ_ENOMEM;
    }
    pjmedia_srtp_setting s;
    pjmedia_srtp_setting_default(&s);
    s.close_member_tp = 0;
    status = create_common(own, nullptr, &s, out);
    if (status == PJ_SUCCESS)
        status = pjmedia_transport_srtp_start(*out, nullptr, 0);
    return status;
}

// Tears down in order: the counter hook, the member or its attachments, the contexts, the stored
// keys, the lock and then the pool. Each step relies on what the later ones remove, so keep that
// order. The pointer is invalid afterwards.
PJ_DEF(pj_status_t) srtp_transport_destroy(pjmedia_transport *tp)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pjmedia_transport *m = t->member;
    /* Before the member may go, and before anything of this transport
     * does: the member's receive threads are out of the hook on return. */
    if (m)
        (void)ko_transport_p2p_set_rx_roc_hook(m, nullptr, t);
    if (t->setting.close_member_tp && m && m->op && m->op->destroy) {
        (void)m->op->destroy(m);
    } else if (m && m->op && m->op->detach) {
        /* A member that outlives this transport must not hand it packets
         * any more: give back every attachment still held. */
        int held;
        {
            Guard g(t->lock);
            // The count is taken and zeroed in one hold of the lock, and the member is then
            // detached without it. Three open attaches give three detach calls.
            held = t->attach_count;
            t->attach_count = 0;
            t->user_data = nullptr;
            t->rtp_cb = nullptr;
            t->rtcp_cb = nullptr;
        }
        for (int i = 0; i < held; ++i)
            (void)m->op->detach(m, t);
    }
    (void)pjmedia_transport_srtp_stop(tp);
    ko_mutex_lock(t->lock);
    ko_mutex_unlock(t->lock);
    PJ_LOG(4, (kSender, "transport_destroy rx_unknown_ssrc_count %d.", (int)t->rx_unknown_ssrc_count));
    for (unsigned i = 0; i < t->setting.crypto_count && i < KO_SRTP_MAX_CRYPTOS; ++i)
        wipe_crypto(&t->setting.crypto[i]);
    ko_mutex_destroy(t->lock);
    t->base.type = KO_TRANSPORT_TYPE_NONE;
    g_live_transports.fetch_sub(1);
    // The record itself lies in this pool, so nothing may touch it after this line.
    pj_pool_release(t->pool);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_destroy(pjmedia_transport *tp)
{
    return srtp_transport_destroy(tp);
}

// Replaces the whole set of contexts: a running session is stopped first, with its keys and
// counters. The result is all or nothing, since one failing crypto removes every context.
PJ_DEF(pj_status_t) pjmedia_transport_srtp_start(pjmedia_transport *tp,
                                                 const pjmedia_srtp_crypto *cryptos, unsigned count)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    pj_status_t status = PJ_SUCCESS;
    int bypass;
    {
        // Held over the whole change, so a packet sees either the old set or the finished new one,
        // never a part of it.
        Guard g(t->lock);
        if (t->session_inited)
            (void)pjmedia_transport_srtp_stop(tp);
        /* contexts are made while the session counts as started, so a
         * failure part-way can destroy what it made */
        t->session_inited = PJ_TRUE;
        // A null list is allowed whatever the count, and starts a session without contexts.
        for (unsigned i = 0; cryptos && i < count && status == PJ_SUCCESS; ++i)
            status = create_srtp_context(t, &cryptos[i]);
        if (status != PJ_SUCCESS) {
            for (auto &s : t->slots)
                destroy_srtp_context(t, &s);
            t->session_inited = PJ_FALSE;
        }
        bypass = t->bypass_srtp;
    }
    PJ_LOG(4, (kSender, "pjmedia_transport_srtp_start bypass_srtp %d.", bypass));
    return status;
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_stop(pjmedia_transport *tp)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "pjmedia_transport_srtp_stop."));
    // The packet paths test session_inited and use the libsrtp session under this same lock, so
    // none can be inside a session while it is freed. Calling stop twice does no harm: the second
    // call finds no slot in use.
    Guard g(t->lock);
    for (auto &s : t->slots)
        destroy_srtp_context(t, &s);
    t->session_inited = PJ_FALSE;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_add(pjmedia_transport *tp, const pjmedia_srtp_crypto *c)
{
    transport_srtp *t = as_srtp(tp);
    // A null transport, crypto or JID pointer gives PJ_EINVAL. A JID that is present but empty or
    // too long gives PJMEDIA_SRTP_EINKEYLEN.
    if (!t || !c || !c->jid.ptr || c->jid.slen <= 0 || c->jid.slen > KO_SRTP_JID_TEXT)
        return t && c && c->jid.ptr ? PJMEDIA_SRTP_EINKEYLEN : PJ_EINVAL;
    if (c->ssrc_count > KO_SRTP_SSRC_COUNT || (c->key.slen > 0 && !c->key.ptr) ||
        (c->name.slen > 0 && !c->name.ptr))
        return PJ_EINVAL;
    const int jl = (int)c->jid.slen;
    Guard g(t->lock);
    srtp_slot_t *s = find_by_jid(t, c->jid.ptr, (pj_size_t)c->jid.slen);
    // When only the SSRCs differ, the libsrtp session is kept. Rebuilding it would lose the
    // rollover counters and replay state, and packets of a long-running stream could stop
    // verifying.
    if (s && same_bytes(s->crypto.key, c->key) && same_name(s->crypto.name, c->name) &&
        s->crypto.flags == c->flags && s->crypto.direction == c->direction) {
        std::memcpy(s->crypto.ssrcs, c->ssrcs, sizeof(s->crypto.ssrcs));
        s->crypto.ssrc_count = c->ssrc_count;
        char text[180];
        ssrc_text(&s->crypto, text, sizeof(text));
        PJ_LOG(4, (kSender,
                   "pjmedia_transport_srtp_add %.*s, no change in the crypto settings, updating the "
                   "ssrcs: [%s] .",
                   jl, c->jid.ptr, text));
        return PJ_SUCCESS;
    }
    if (s) {
        PJ_LOG(4, (kSender, "pjmedia_transport_srtp_add %.*s, crypto changed, recreating.", jl, c->jid.ptr));
        // The old context must go before the new one is made: a second transmit context is refused
        // while the first exists, and a full table needs the slot. If the creation then fails, the
        // participant has no context.
        destroy_srtp_context(t, s);
    }
    pj_status_t status = create_srtp_context(t, c);
    PJ_LOG(4, (kSender, "pjmedia_transport_srtp_add %.*s, status %d.", jl, c->jid.ptr, status));
    return status;
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_remove(pjmedia_transport *tp, const char *jid)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !jid)
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "pjmedia_transport_srtp_remove %s.", jid));
    Guard g(t->lock);
    srtp_slot_t *s = find_by_jid(t, jid, std::strlen(jid));
    // An unknown JID is not an error, so a participant can be removed twice.
    if (s)
        destroy_srtp_context(t, s);
    return PJ_SUCCESS;
}

namespace {

/* Under the lock (recursive). With no_stream_is_zero, an SSRC in a context
 * whose libsrtp stream no packet has made yet reads as counter 0. */
pj_status_t roc_access(transport_srtp *t, pj_uint32_t ssrc, pj_uint32_t *get, pj_uint32_t set,
                       const char *what, bool no_stream_is_zero = false)
{
    PJ_LOG(4, (kSender, "%s for ssrc 0x%08X", what, ssrc));
    Guard g(t->lock);
    // Looks in both directions and needs the SSRC to be listed, so the counter of the transmit
    // stream can be reached as well.
    srtp_slot_t *s = srtp_find_context(t, ssrc, 0);
    if (!s) {
        PJ_LOG(3, (kSender, "%s ssrc 0x%08X not found.", what, ssrc));
        return PJ_ENOTFOUND;
    }
    // A non-null get selects reading, and set is then ignored; with a null get the value of set is
    // written.
    const int st = get ? lib()->srtp_lib_get_roc(s->session, ssrc, get)
                       : lib()->srtp_lib_set_roc(s->session, ssrc, set);
    if (st == KO_SRTP_LIB_NO_STREAM && get && no_stream_is_zero) {
        *get = 0;
        return PJ_SUCCESS;
    }
    if (st != 0) {
        ++s->errors;
        char b[32];
        PJ_LOG(3, (kSender, "%s failed, err=%s, ssrc 0x%08X", what,
                   get_libsrtp_errstr(st, b, sizeof(b)), ssrc));
        return from_lib(st);
    }
    return PJ_SUCCESS;
}

}  // namespace

// The rollover counter is the number of times the 16-bit sequence number has wrapped. SRTP builds
// the packet index from both: counter 2 with sequence 10 gives 2 * 65536 + 10 = 131082.
PJ_DEF(pj_status_t) pjmedia_transport_srtp_get_roc(pjmedia_transport *tp, pj_uint32_t ssrc,
                                                   pj_uint32_t *roc)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !roc)
        return PJ_EINVAL;
    return roc_access(t, ssrc, roc, 0, "pjmedia_transport_srtp_get_roc");
}

PJ_DEF(pj_status_t) pjmedia_transport_srtp_set_roc(pjmedia_transport *tp, pj_uint32_t ssrc,
                                                   pj_uint32_t roc)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    return roc_access(t, ssrc, nullptr, roc, "pjmedia_transport_srtp_set_roc");
}

// Moves the counter to the sender's value, never backwards. The lock is recursive, so both
// roc_access calls run inside this one hold.
PJ_DEF(pj_status_t) pjmedia_transport_srtp_update_roc(pjmedia_transport *tp,
                                                      pj_uint32_t ssrc, pj_uint32_t roc)
{
    transport_srtp *t = as_srtp(tp);
    if (!t)
        return PJ_EINVAL;
    /* Read and write as one step: a packet unprotected in between would
     * move the counter the comparison was made with. */
    Guard g(t->lock);
    pj_uint32_t cur = 0;
    /* An SSRC none of whose packets has verified yet has no stream: its
     * counter is 0 until this update makes the stream (a late joiner). */
    pj_status_t st = roc_access(t, ssrc, &cur, 0, "pjmedia_transport_srtp_get_roc", true);
    if (st != PJ_SUCCESS) {
        PJ_LOG(3, (kSender, "Failed to get the current srtp roc for ssrc 0x%08X. Error status %d",
                   ssrc, st));
        return st;
    }
    // With a current counter of 3, a value of 2 is refused and 5 is written. An equal value passes
    // and is written too, which is what makes the stream of a late joiner whose counter is 0.
    if (roc < cur) {
        PJ_LOG(3, (kSender,
                   "Unexpected received VORN roc that is smaller than the current srtp roc for ssrc "
                   "0x%08X. roc to update: %d. srtp roc: %d",
                   ssrc, (int)roc, (int)cur));
        return PJ_ETOOSMALL;
    }
    st = roc_access(t, ssrc, nullptr, roc, "pjmedia_transport_srtp_set_roc");
    if (st != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "Failed to update srtp roc for ssrc 0x%08X. Error status %d", ssrc, st));
    else
        PJ_LOG(3, (kSender, "Update srtp roc for ssrc 0x%08X %d -> %d", ssrc, (int)cur, (int)roc));
    return st;
}

// Copies a snapshot under the lock, so the counters belong together. A changed generation tells
// the caller that the context was rebuilt and its counters began again.
PJ_DEF(pj_status_t) ko_transport_srtp_get_context(pjmedia_transport *tp, const char *jid,
                                                  ko_transport_srtp_context_info_t *out)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !jid || !out)
        return PJ_EINVAL;
    Guard g(t->lock);
    const srtp_slot_t *s = find_by_jid(t, jid, std::strlen(jid));
    if (!s)
        return PJ_ENOTFOUND;
    out->direction = s->crypto.direction;
    std::memcpy(out->ssrcs, s->crypto.ssrcs, sizeof(out->ssrcs));
    out->ssrc_count = s->crypto.ssrc_count;
    out->generation = s->generation;
    out->packets = s->packets;
    out->errors = s->errors;
    out->slot = (int)(s - t->slots);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_get_context_count(pjmedia_transport *tp, unsigned *count)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !count)
        return PJ_EINVAL;
    Guard g(t->lock);
    unsigned n = 0;
    for (const auto &s : t->slots)
        n += s.in_use ? 1 : 0;
    *count = n;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_srtp_get_unknown_ssrc_count(pjmedia_transport *tp, pj_uint32_t *count)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !count)
        return PJ_EINVAL;
    Guard g(t->lock);
    *count = t->rx_unknown_ssrc_count;
    return PJ_SUCCESS;
}

// Lends the libsrtp session without a hold on it. The pointer is good only until the context is
// removed, rebuilt or stopped, which the lock taken here does not prevent after the return.
PJ_DEF(pj_status_t) ko_transport_srtp_get_session(pjmedia_transport *tp, int slot, void **session)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !session || slot < 0 || slot >= KO_SRTP_MAX_CONTEXTS)
        return PJ_EINVAL;
    Guard g(t->lock);
    if (!t->slots[slot].in_use)
        return PJ_ENOTFOUND;
    *session = t->slots[slot].session;
    return PJ_SUCCESS;
}

// Gives the address of the key copy in the pool, not a new copy. The bytes turn to zero when the
// context is destroyed, while the memory itself remains until the transport's pool is released.
PJ_DEF(pj_status_t) ko_transport_srtp_get_key_area(pjmedia_transport *tp, int slot, const void **area,
                                                   pj_size_t *len)
{
    transport_srtp *t = as_srtp(tp);
    if (!t || !area || !len || slot < 0 || slot >= KO_SRTP_MAX_CONTEXTS)
        return PJ_EINVAL;
    Guard g(t->lock);
    if (!t->slots[slot].in_use)
        return PJ_ENOTFOUND;
    *area = t->slots[slot].crypto.key.ptr;
    *len = (pj_size_t)t->slots[slot].crypto.key.slen;
    return PJ_SUCCESS;
}
