/* The traffic shaper: budget, queues and the thread that drains them. */
#include <pjmedia/transport/ko_traffic_shaper.h>

#include <pjmedia/event.h>
#include <pjmedia/ko_event_wait.h>
#include <pjmedia/transport/ko_transport.h>

#include <ko_os.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/string.h>

#include <cstdint>
#include <cmath>
#include <cstring>

namespace {

const char *const kSender = "ko_traffic_shaper";

const unsigned kBucketAmounts = 4;
/* The thread looks again at least this often while it paces. */
const unsigned kMaxSleepMs = 120;
/* An "infinite" wait re-checks its state this often; the event ends it. */
const unsigned kIdleWaitMs = 1000;

} // namespace

struct ko_shaper_node
{
    ko_shaper_node *next;
    pj_uint8_t *buf;            /* KO_TRAFFIC_SHAPER_MAX_PACKET bytes */
    pj_uint32_t length;
    pj_uint32_t flags;
    pj_uint64_t enqueued;       /* clock units */
    void *token;
    pj_int32_t pt;
};

struct ko_shaper_queue
{
    ko_shaper_node *head;
    ko_shaper_node *tail;
};

struct ko_traffic_shaper_t
{
    voip_traffic_shaper_params_t cfg;
    pj_int32_t mode;

    pj_pool_t *pool;
    /* Outside the engine's order: a leaf taken by the senders, the
     * thread, the rate controllers and the relay transport's resend path
     * with any engine lock held; it is released around the output and
     * never held while another lock is taken or an event is published. */
    ko_mutex_t *mutex;
    void *out_user;
    ko_traffic_shaper_output_fn *output;

    ko_traffic_shaper_clock_fn *clock;  /* NULL: the high-resolution timestamp */
    void *clock_user;
    pj_uint64_t freq;                   /* clock units per second */
    pj_int32_t manual;                  /* no thread: the test steps the loop */
    pj_uint64_t tick_units;

    pj_uint64_t last_send;              /* 0 unset */
    pj_uint64_t tick_clock;             /* 0 unset */

    pj_int32_t *ring;                   /* window_size entries, token ring only */
    pj_int32_t rate;
    pj_int32_t audio_bitrate;
    pj_int32_t video_bitrate;

    pj_int32_t available;
    pj_int32_t cap;
    pj_uint32_t ring_index;

    pj_int32_t bucket_enabled;
    pj_uint32_t bucket_index;
    pj_uint32_t bucket_amount[kBucketAmounts];

    pj_int32_t running;
    pj_int32_t paused;
    pj_int32_t started;                 /* thread made, or manual start */
    ko_event_t *kick;                   /* "timer kick", manual reset */
    pj_thread_t *thread;

    pj_int32_t queued;
    pj_int32_t queued_key;

    ko_shaper_queue audio_q;
    ko_shaper_queue video_q;
    ko_shaper_node *free_list;

    pj_int32_t overflow_state;          /* 0 normal, 1 waiting for a key frame, 2 key frame */
    pj_int32_t keyf_pending;            /* published once the mutex is released */

    pj_uint32_t st_overflow;
    pj_uint32_t st_queue_empty;
    pj_uint32_t st_queued;
    pj_uint32_t st_max_delay;
    pj_uint32_t st_min_delay;
    pj_uint32_t st_queue_ms;
    pj_uint32_t st_offered;

    pj_uint64_t last_fail_log;          /* 0 never */
};

namespace {

/* A float result put into the 32-bit fields: out-of-range values would be
 * undefined in the cast, so they are held at the ends. */
pj_int32_t to_i32(double v)
{
    if (!(v == v))
        return 0;
    if (v >= (double)INT32_MAX)
        return INT32_MAX;
    if (v <= (double)INT32_MIN)
        return INT32_MIN;
    return (pj_int32_t)v;
}

pj_int32_t sat_add(pj_int32_t a, pj_int64_t b)
{
    return to_i32((double)((pj_int64_t)a + b));
}

pj_uint64_t now_of(const ko_traffic_shaper_t *s)
{
    if (s->clock)
        return s->clock(s->clock_user);
    pj_timestamp ts;
    if (pj_get_timestamp(&ts) != PJ_SUCCESS)
        return 0;
    return ts.u64;
}

pj_uint64_t ms_units(const ko_traffic_shaper_t *s, pj_uint64_t ms)
{
    return ms * s->freq / 1000u;
}

/* Whole ms in units, truncated (what passed). */
pj_uint64_t units_ms(const ko_traffic_shaper_t *s, pj_uint64_t units)
{
    return units * 1000u / s->freq;
}

/* Whole ms in units, rounded up (what to wait). */
pj_uint64_t units_ms_up(const ko_traffic_shaper_t *s, pj_uint64_t units)
{
    return (units * 1000u + s->freq - 1) / s->freq;
}

pj_uint64_t since(pj_uint64_t now, pj_uint64_t then)
{
    return now > then ? now - then : 0;
}

bool is_video_pt(const pj_uint8_t *pkt)
{
    const int pt = pkt[1] & 0x7f;
    return pt >= 95 && pt <= 105;
}

bool is_dropped(const ko_shaper_node *n) { return (n->flags & KO_TP_SEND_NO_TRANSMIT) != 0; }
bool is_key(const ko_shaper_node *n) { return (n->flags & KO_TP_SEND_KEY_FRAME) != 0; }

void queue_push(ko_shaper_queue *q, ko_shaper_node *n)
{
    n->next = nullptr;
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
}

ko_shaper_node *queue_pop(ko_shaper_queue *q)
{
    ko_shaper_node *n = q->head;
    if (n) {
        q->head = n->next;
        if (!q->head)
            q->tail = nullptr;
        n->next = nullptr;
    }
    return n;
}

void free_node(ko_traffic_shaper_t *s, ko_shaper_node *n)
{
    n->next = s->free_list;
    s->free_list = n;
}

/* A node leaves the queues: the counts hold only packets still to be
 * transmitted, so a node marked dropped was already taken out. */
void uncount(ko_traffic_shaper_t *s, const ko_shaper_node *n)
{
    if (is_dropped(n))
        return;
    if (s->queued > 0)
        --s->queued;
    if (is_key(n) && s->queued_key > 0)
        --s->queued_key;
}

void flush_queue(ko_traffic_shaper_t *s, ko_shaper_queue *q)
{
    while (ko_shaper_node *n = queue_pop(q)) {
        uncount(s, n);
        free_node(s, n);
    }
}

/* ------------------------------------------------------------ budget */

pj_status_t advance_clock(ko_traffic_shaper_t *s)
{
    const pj_uint64_t now = now_of(s);
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING) {
        if (s->tick_clock == 0) {
            s->tick_clock = now;
            return PJ_SUCCESS;
        }
        /* A tick is over once its length has passed: the thread sleeps
         * exactly up to the boundary and must find the new tick there. */
        while (since(now, s->tick_clock) >= s->tick_units) {
            s->tick_clock += s->tick_units;
            s->ring_index = (s->ring_index + 1) % s->cfg.window_size;
            s->available = sat_add(s->available, s->ring[s->ring_index]);
            s->ring[s->ring_index] = 0;
        }
        return PJ_SUCCESS;
    }
    if (!s->bucket_enabled)
        return PJ_SUCCESS;
    while (since(now, s->tick_clock) >= s->tick_units) {
        s->tick_clock += s->tick_units;
        if (s->bucket_index < UINT32_MAX)
            ++s->bucket_index;
        pj_int64_t add;
        if (s->bucket_index < kBucketAmounts)
            add = (pj_int64_t)s->bucket_amount[s->bucket_index] * 8;
        else
            add = to_i32(std::pow(0.9, (double)(s->bucket_index - 3)) * 8.0 *
                         (double)s->bucket_amount[3]);
        s->available = sat_add(s->available, add);
    }
    return PJ_SUCCESS;
}

/* Bits of size leave the budget; with spacing the gap to the last send is
 * checked against the minimum. */
void charge(ko_traffic_shaper_t *s, pj_size_t size, bool spacing)
{
    const pj_int64_t bits = (pj_int64_t)size * 8;
    s->available = sat_add(s->available, -bits);
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING)
        s->ring[s->ring_index] = sat_add(s->ring[s->ring_index], bits);
    else if (s->available < 0)
        s->available = 0;
    const pj_uint64_t now = now_of(s);
    const pj_uint64_t prev = s->last_send;
    s->last_send = now ? now : 1;
    if (spacing && prev != 0 && units_ms(s, since(now, prev)) < s->cfg.min_packet_spacing)
        ++s->st_min_delay;
}

/* Charges and hands the packet out, the mutex released around the
 * output. */
pj_status_t send_packet(ko_traffic_shaper_t *s, const void *pkt, pj_size_t size,
                        pj_uint32_t flags, void *token, int pt)
{
    charge(s, size, true);
    ko_traffic_shaper_output_fn *output = s->output;
    void *user = s->out_user;
    pj_status_t st = PJ_EINVALIDOP;     /* not started: nowhere to send */
    if (output) {
        ko_mutex_unlock(s->mutex);
        st = output(user, pkt, size, flags, token, pt);
        ko_mutex_lock(s->mutex);
    }
    if (st != PJ_SUCCESS) {
        const pj_uint64_t now = now_of(s);
        if (s->last_fail_log == 0 || since(now, s->last_fail_log) >= s->freq) {
            s->last_fail_log = now ? now : 1;
            PJ_LOG(2, (kSender, "shaper send packet failed %d", st));
        }
    }
    return st;
}

bool can_send_now(ko_traffic_shaper_t *s, bool video, pj_size_t size)
{
    if (s->paused)
        return false;
    if (s->cfg.audio_priority == 2 && !video)
        return true;
    const ko_shaper_queue *q = video ? &s->video_q : &s->audio_q;
    if (q->head)
        return false;
    const pj_int64_t bits = (pj_int64_t)size * 8;
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING) {
        if (s->last_send != 0 &&
            since(now_of(s), s->last_send) < ms_units(s, s->cfg.min_packet_spacing))
            return false;
        if ((pj_int64_t)s->cap - s->ring[s->ring_index] < bits)
            return false;
    }
    return s->available >= bits;
}

/* Queueing delay of what waits, in ms, as if every packet were 500
 * bytes. */
pj_uint64_t queue_delay_estimate(const ko_traffic_shaper_t *s)
{
    if (s->cfg.drop_time_threshold == 0 || s->queued <= 0)
        return 0;
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING) {
        if (s->rate <= 0)
            return 0;
        return (pj_uint64_t)s->queued * 4000000u / (pj_uint64_t)s->rate;
    }
    pj_uint64_t sum = 0;
    for (unsigned i = 0; i < kBucketAmounts; ++i)
        sum += s->bucket_amount[i];
    /* An unfed bucket gives no estimate; the packet count still limits. */
    if (sum == 0)
        return 0;
    return (pj_uint64_t)s->queued * s->cfg.tick_length * 2000u / sum;
}

bool over_limit(const ko_traffic_shaper_t *s)
{
    return (pj_uint32_t)s->queued >= s->cfg.drop_threshold ||
           queue_delay_estimate(s) > s->cfg.drop_time_threshold;
}

/* Sends the head of the queue whose turn it is; a dropped-marked head
 * passes through for the bookkeeping below and the next one is taken. */
pj_status_t send_oldest(ko_traffic_shaper_t *s)
{
    pj_status_t st = PJ_SUCCESS;
    for (;;) {
        ko_shaper_queue *q;
        if (!s->audio_q.head && !s->video_q.head)
            return st;
        if (!s->video_q.head)
            q = &s->audio_q;
        else if (!s->audio_q.head)
            q = &s->video_q;
        else if (s->cfg.audio_priority == 1)
            q = &s->audio_q;
        else
            q = s->video_q.head->enqueued < s->audio_q.head->enqueued ? &s->video_q
                                                                      : &s->audio_q;
        ko_shaper_node *n = queue_pop(q);
        const bool dropped = is_dropped(n);
        if (!dropped) {
            const pj_uint64_t waited = units_ms(s, since(now_of(s), n->enqueued));
            s->st_queue_ms += (pj_uint32_t)waited;
            if (waited > s->cfg.max_delay)
                ++s->st_max_delay;
        }
        /* Counted out before the mutex is released: a drain meanwhile
         * must not find it still counted. */
        uncount(s, n);
        st = send_packet(s, n->buf, n->length, n->flags, n->token, n->pt);
        free_node(s, n);
        if (!dropped || st != PJ_SUCCESS)
            return st;
    }
}

/* Video up to the first key-frame packet goes back to the free list. */
void drop_before_key_frame(ko_traffic_shaper_t *s)
{
    while (s->video_q.head && !is_key(s->video_q.head)) {
        ko_shaper_node *n = queue_pop(&s->video_q);
        uncount(s, n);
        free_node(s, n);
    }
}

pj_status_t enqueue(ko_traffic_shaper_t *s, const void *pkt, pj_size_t size, bool video,
                    pj_uint32_t flags, void *token, int pt)
{
    if (!s->free_list) {
        ++s->st_overflow;
        send_oldest(s);
        if (!s->free_list) {
            PJ_LOG(2, (kSender, "no free space after attempting send"));
            return PJ_ENOMEM;
        }
    }
    ko_shaper_node *n = s->free_list;
    s->free_list = n->next;
    ++s->st_queued;
    const pj_size_t len = size < KO_TRAFFIC_SHAPER_MAX_PACKET ? size : KO_TRAFFIC_SHAPER_MAX_PACKET;
    std::memcpy(n->buf, pkt, len);
    n->token = token;
    n->pt = pt;
    n->length = (pj_uint32_t)len;
    n->flags = flags;
    n->enqueued = now_of(s);
    queue_push(video ? &s->video_q : &s->audio_q, n);
    ++s->queued;
    if (is_key(n))
        ++s->queued_key;

    if (over_limit(s) && s->cfg.temporal_packet_drop) {
        ko_shaper_queue *qs[2] = {&s->audio_q, &s->video_q};
        for (ko_shaper_queue *q : qs)
            for (ko_shaper_node *m = q->head; m; m = m->next)
                if ((m->flags & KO_TP_SEND_DROPPABLE) && !is_dropped(m)) {
                    uncount(s, m);
                    m->flags |= KO_TP_SEND_NO_TRANSMIT;
                }
    }
    if (over_limit(s) && s->cfg.queue_strategy != 0 && s->overflow_state == 0) {
        if (s->queued_key > 0) {
            drop_before_key_frame(s);
        } else {
            s->overflow_state = 1;
            if (s->cfg.queue_strategy == 2)
                s->keyf_pending = 1;
        }
    }
    pj_status_t st = ko_event_set(s->kick);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "waking timer thread failed %d", st));
    return PJ_SUCCESS;
}

/* ms until the head of q may leave (token ring), or infinite. */
pj_uint32_t time_until_sendable(ko_traffic_shaper_t *s, const ko_shaper_queue *q)
{
    if (s->mode != KO_TRAFFIC_SHAPER_MODE_TOKEN_RING || !q->head)
        return KO_TRAFFIC_SHAPER_WAIT_INFINITE;
    if (s->last_send == 0)
        return 0;
    const pj_uint64_t now = now_of(s);
    const ko_shaper_node *head = q->head;
    const pj_int64_t bits = (pj_int64_t)head->length * 8;
    pj_uint64_t to_budget = 0;
    const unsigned w = s->cfg.window_size;
    if ((pj_int64_t)s->cap - s->ring[s->ring_index] < bits || s->available < bits) {
        const pj_uint64_t boundary = s->tick_clock + s->tick_units;
        to_budget = units_ms_up(s, since(boundary, now));
        pj_int64_t avail = s->available;
        for (unsigned i = 1; i < w; ++i) {
            avail += s->ring[(s->ring_index + i) % w];
            if (avail >= bits)
                break;
            to_budget += s->cfg.tick_length;
        }
    }
    const pj_uint64_t gap = units_ms(s, since(now, s->last_send));
    const pj_uint64_t to_spacing = gap < s->cfg.min_packet_spacing ? s->cfg.min_packet_spacing - gap : 0;
    const pj_uint64_t age = units_ms(s, since(now, head->enqueued));
    const pj_uint64_t to_deadline = age < s->cfg.max_delay ? s->cfg.max_delay - age : 0;
    pj_uint64_t r = to_budget > to_spacing ? to_budget : to_spacing;
    if (to_deadline < r)
        r = to_deadline;
    return r >= KO_TRAFFIC_SHAPER_WAIT_INFINITE ? KO_TRAFFIC_SHAPER_WAIT_INFINITE - 1
                                                : (pj_uint32_t)r;
}

/* Steps 1 and 2 of the thread's pass, under the mutex. */
pj_uint32_t plan_locked(ko_traffic_shaper_t *s)
{
    pj_uint32_t wait;
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING) {
        const pj_uint32_t a = time_until_sendable(s, &s->audio_q);
        const pj_uint32_t v = time_until_sendable(s, &s->video_q);
        wait = a < v ? a : v;
    } else if (!s->bucket_enabled) {
        wait = KO_TRAFFIC_SHAPER_WAIT_INFINITE;
    } else if (!s->audio_q.head && !s->video_q.head) {
        const pj_uint64_t boundary = s->tick_clock + s->tick_units;
        wait = (pj_uint32_t)units_ms_up(s, since(boundary, now_of(s)));
    } else {
        wait = s->cfg.min_packet_spacing;
    }
    if (s->paused) {
        ko_event_reset(s->kick);
        wait = KO_TRAFFIC_SHAPER_WAIT_INFINITE;
    } else if (wait == KO_TRAFFIC_SHAPER_WAIT_INFINITE) {
        ++s->st_queue_empty;
        ko_event_reset(s->kick);
    } else {
        ko_event_set(s->kick);
    }
    return wait;
}

/* Step 4 after a timed wait, under the mutex: one packet leaves, whatever
 * the budget says (its deadline may have come). */
void wake_locked(ko_traffic_shaper_t *s)
{
    if (s->paused)
        return;
    pj_status_t st = advance_clock(s);
    if (st == PJ_SUCCESS)
        st = send_oldest(s);
    if (st != PJ_SUCCESS)
        PJ_LOG(4, (kSender, "traffic shaper timer callback failed %d", st));
}

void publish_keyf(ko_traffic_shaper_t *s)
{
    pjmedia_event_mgr *mgr = pjmedia_event_mgr_instance();
    if (!mgr) {
        PJ_LOG(4, (kSender, "no event manager for the key frame request"));
        return;
    }
    pjmedia_event ev;
    pjmedia_event_init(&ev, PJMEDIA_EVENT_KEYFRAME_REQUESTED, nullptr, s);
    pj_status_t st = pjmedia_event_publish(mgr, s, &ev, PJMEDIA_EVENT_PUBLISH_POST_EVENT);
    if (st != PJ_SUCCESS)
        PJ_LOG(3, (kSender, "key frame request not published %d", st));
}

int shaper_thread(void *arg)
{
    ko_traffic_shaper_t *s = static_cast<ko_traffic_shaper_t *>(arg);
    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "timer thread: mutex lock failed %d", st));
        return st;
    }
    while (s->running) {
        const pj_uint32_t wait = plan_locked(s);
        ko_mutex_unlock(s->mutex);
        if (wait == KO_TRAFFIC_SHAPER_WAIT_INFINITE) {
            st = ko_event_wait_for(s->kick, kIdleWaitMs);
            if (st != PJ_SUCCESS && st != PJ_ETIMEDOUT) {
                PJ_LOG(1, (kSender, "timer thread: event wait failed %d", st));
                return st;
            }
        } else if (wait > 0) {
            pj_thread_sleep(wait < kMaxSleepMs ? wait : kMaxSleepMs);
        }
        st = ko_mutex_lock(s->mutex);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "timer thread: mutex lock failed %d", st));
            return st;
        }
        if (wait != KO_TRAFFIC_SHAPER_WAIT_INFINITE && s->running)
            wake_locked(s);
    }
    ko_mutex_unlock(s->mutex);
    return 0;
}

void apply_rate(ko_traffic_shaper_t *s)
{
    const pj_int32_t next = sat_add(s->audio_bitrate, s->video_bitrate);
    if (!s->running) {
        s->rate = next;
        return;
    }
    if (next == s->rate)
        return;
    const unsigned w = s->cfg.window_size;
    const pj_int32_t x = to_i32((float)((double)next - (double)s->rate) *
                                (float)s->cfg.tick_length * (float)w / 1000.0f);
    if (w > 1) {
        const pj_int32_t share = x / (pj_int32_t)(w - 1);
        for (unsigned i = 0; i < w; ++i) {
            const unsigned k = (s->ring_index + i) % w;
            s->ring[k] = sat_add(s->ring[k], share);
        }
        s->available = sat_add(s->available, x % (pj_int32_t)(w - 1));
    } else {
        /* One tick: nothing to spread over, the change is there at once. */
        s->available = sat_add(s->available, x);
    }
    s->rate = next;
    s->cap = to_i32((float)next * s->cfg.max_bitrate * (float)s->cfg.tick_length / 1000.0f);
}

pj_status_t set_share(ko_traffic_shaper_t *s, pj_int32_t bps, bool video)
{
    if (!s || bps < 0)
        return PJ_EINVAL;
    if (s->mode != KO_TRAFFIC_SHAPER_MODE_TOKEN_RING)
        return PJ_SUCCESS;
    ko_mutex_lock(s->mutex);
    pj_int32_t *share = video ? &s->video_bitrate : &s->audio_bitrate;
    if (*share != bps) {
        *share = bps;
        apply_rate(s);
    }
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

/* Holds a server-given size to what the memory it sizes allows. */
void bound(pj_uint32_t *v, pj_uint32_t max, const char *what)
{
    if (*v > max) {
        PJ_LOG(3, (kSender, "traffic shaper %s %u above %u, using %u", what, *v, max, max));
        *v = max;
    }
}

} // namespace

PJ_DEF(pj_status_t) ko_traffic_shaper_create(int mode, const voip_traffic_shaper_params_t *cfg,
                                             pj_pool_t *pool, ko_traffic_shaper_t **out)
{
    if (!cfg || !pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    ko_traffic_shaper_t *s = PJ_POOL_ZALLOC_T(pool, ko_traffic_shaper_t);
    if (!s) {
        PJ_LOG(1, (kSender, "not enough memory for traffic shaper"));
        return PJ_ENOMEM;
    }
    s->cfg = *cfg;
    voip_traffic_shaper_params_t *c = &s->cfg;
    if (!(c->max_bitrate > 0.0f) || !std::isfinite(c->max_bitrate))
        c->max_bitrate = 1.25f;
    if (c->max_delay == 0)
        c->max_delay = 80;
    if (c->tick_length == 0)
        c->tick_length = 20;
    if (c->window_size == 0)
        c->window_size = 12;
    if (c->max_packets == 0)
        c->max_packets = 36;
    bound(&c->tick_length, KO_TRAFFIC_SHAPER_TICK_MAX, "tick length");
    bound(&c->window_size, VOIP_TRAFFIC_SHAPER_WINDOW_SIZE_MAX, "window size");
    bound(&c->max_packets, VOIP_TRAFFIC_SHAPER_MAX_PACKETS_MAX, "max packets");
    if (c->drop_threshold == 0)
        c->drop_threshold = c->max_packets;
    s->mode = mode == KO_TRAFFIC_SHAPER_MODE_BUCKET ? KO_TRAFFIC_SHAPER_MODE_BUCKET
                                                    : KO_TRAFFIC_SHAPER_MODE_TOKEN_RING;
    s->pool = pool;

    /* The pool's own allocations first: the runtime's mutex asserts on a
     * refused allocation in debug builds, so what can fail cleanly does so
     * before it. */
    s->ring = static_cast<pj_int32_t *>(pj_pool_calloc(pool, c->window_size, sizeof(pj_int32_t)));
    ko_shaper_node *nodes = s->ring ? static_cast<ko_shaper_node *>(pj_pool_calloc(
                                          pool, c->max_packets, sizeof(ko_shaper_node)))
                                    : nullptr;
    pj_uint8_t *bufs = nodes ? static_cast<pj_uint8_t *>(pj_pool_alloc(
                                   pool, (pj_size_t)c->max_packets * KO_TRAFFIC_SHAPER_MAX_PACKET))
                             : nullptr;
    if (!bufs) {
        PJ_LOG(1, (kSender, "not enough memory for traffic shaper"));
        return PJ_ENOMEM;
    }
    for (pj_uint32_t i = c->max_packets; i-- > 0;) {
        nodes[i].buf = bufs + (pj_size_t)i * KO_TRAFFIC_SHAPER_MAX_PACKET;
        free_node(s, &nodes[i]);
    }
    pj_status_t st = ko_mutex_create_simple(pool, "ko_traffic_mtx", KO_MUTEX_UNCHECKED, &s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "mutex create failed %d", st));
        return st;
    }
    st = ko_event_create(pool, "timer kick", PJ_FALSE, &s->kick);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "event create failed %d", st));
        ko_mutex_destroy(s->mutex);
        return st;
    }
    pj_timestamp f;
    st = pj_get_timestamp_freq(&f);
    if (st != PJ_SUCCESS || f.u64 == 0) {
        if (st == PJ_SUCCESS)
            st = PJ_EINVALIDOP;
        PJ_LOG(1, (kSender, "failed to get timestamp frequency %d", st));
        ko_event_destroy(s->kick);
        ko_mutex_destroy(s->mutex);
        return st;
    }
    s->freq = f.u64;
    s->tick_units = ms_units(s, c->tick_length);
    *out = s;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_destroy(ko_traffic_shaper_t *s)
{
    if (!s)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    const bool started = s->started != 0;
    ko_mutex_unlock(s->mutex);
    if (started)
        return PJ_EINVAL;
    ko_event_destroy(s->kick);
    pj_status_t st = ko_mutex_destroy(s->mutex);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper mutex destroy failed %d", st));
    return st;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_set_clock(ko_traffic_shaper_t *s,
                                                ko_traffic_shaper_clock_fn *clock,
                                                void *user_data, pj_uint64_t freq,
                                                pj_bool_t manual)
{
    if (!s || (clock && freq == 0))
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    if (s->started) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVALIDOP;
    }
    if (clock) {
        s->clock = clock;
        s->clock_user = user_data;
        s->freq = freq;
    } else {
        pj_timestamp f;
        s->clock = nullptr;
        s->clock_user = nullptr;
        if (pj_get_timestamp_freq(&f) == PJ_SUCCESS && f.u64)
            s->freq = f.u64;
    }
    s->tick_units = ms_units(s, s->cfg.tick_length);
    s->manual = manual ? 1 : 0;
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_start(ko_traffic_shaper_t *s, void *user_data,
                                            ko_traffic_shaper_output_fn *output)
{
    if (!s || !output)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    if (s->started) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVAL;
    }
    if (s->mode == KO_TRAFFIC_SHAPER_MODE_TOKEN_RING) {
        if (s->rate == 0)
            s->rate = 64000;
        const voip_traffic_shaper_params_t *c = &s->cfg;
        const pj_int32_t e = to_i32((float)s->rate * (float)c->tick_length / 1000.0f);
        const pj_int32_t g = to_i32((float)e / c->max_bitrate);
        s->ring_index = 0;
        s->ring[0] = 0;
        for (unsigned i = 1; i < c->window_size; ++i)
            s->ring[i] = g;
        s->available = to_i32((double)e * c->window_size - (double)g * (c->window_size - 1));
        s->cap = to_i32((float)e * c->max_bitrate);
        PJ_LOG(4, (kSender,
                   "starting traffic shaper in bucket mode: max bits %d set bits %d "
                   "available bits %d per tick %d",
                   e, g, s->available, s->cap));
    }
    s->out_user = user_data;
    s->output = output;
    s->running = 1;
    pj_status_t st = ko_event_reset(s->kick);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper start: event reset failed %d", st));
    if (!s->manual) {
        st = pj_thread_create(s->pool, "shaper thread", &shaper_thread, s, 0, 0, &s->thread);
        if (st != PJ_SUCCESS) {
            PJ_LOG(1, (kSender, "traffic shaper start: thread create failed %d", st));
            s->running = 0;
            s->thread = nullptr;
            ko_mutex_unlock(s->mutex);
            return st;
        }
    }
    s->started = 1;
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_stop(ko_traffic_shaper_t *s)
{
    if (!s)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "traffic shaper stop: mutex lock failed %d", st));
        return st;
    }
    if (!s->started) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVAL;
    }
    pj_thread_t *th = s->thread;
    /* The output runs on that thread: a stop from there would join itself. */
    if (th && th == pj_thread_this()) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVALIDOP;
    }
    s->running = 0;
    st = ko_event_set(s->kick);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper stop: event set failed %d", st));
    st = ko_mutex_unlock(s->mutex);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper stop: mutex unlock failed %d", st));
    if (th) {
        st = pj_thread_join(th);
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (kSender, "traffic shaper stop: thread join failed %d", st));
        pj_thread_destroy(th);
    }
    ko_mutex_lock(s->mutex);
    s->thread = nullptr;
    s->started = 0;
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_send(ko_traffic_shaper_t *s, const void *pkt,
                                           pj_size_t size, pj_uint32_t flags, void *token,
                                           int pt)
{
    if (!s || !pkt || size < KO_TRAFFIC_SHAPER_MIN_PACKET || size > KO_TRAFFIC_SHAPER_MAX_PACKET)
        return PJ_EINVAL;
    const pj_uint8_t *bytes = static_cast<const pj_uint8_t *>(pkt);
    const bool video = is_video_pt(bytes);
    const bool marker = (bytes[1] & 0x80) != 0;
    const bool key = (flags & KO_TP_SEND_KEY_FRAME) != 0;

    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "failure locking shaper mutex %d", st));
        return st;
    }
    const pj_status_t clock_st = advance_clock(s);
    if (clock_st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "failure advancing bucket %d", clock_st));

    if (s->overflow_state == 2 && video && (!key || marker))
        s->overflow_state = 0;
    if (s->overflow_state == 1 && key) {
        s->overflow_state = 2;
        flush_queue(s, &s->video_q);
    }
    ++s->st_offered;
    if (can_send_now(s, video, size))
        st = send_packet(s, pkt, size, flags, token, pt);
    else
        st = enqueue(s, pkt, size, video, flags, token, pt);
    const bool keyf = s->keyf_pending != 0;
    s->keyf_pending = 0;
    ko_mutex_unlock(s->mutex);
    /* Published unlocked: the manager's mutex is taken while subscribers
     * run, and one of them may reach back into this shaper. */
    if (keyf)
        publish_keyf(s);
    /* A full pool is the caller's news; a failed output was logged. */
    if (st == PJ_ENOMEM)
        return st;
    return clock_st;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_pause(ko_traffic_shaper_t *s, pj_bool_t drain)
{
    if (!s)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "traffic shaper pause: mutex lock failed %d", st));
        return st;
    }
    s->paused = 1;
    st = ko_event_set(s->kick);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper pause: event set failed %d", st));
    if (drain) {
        flush_queue(s, &s->audio_q);
        flush_queue(s, &s->video_q);
        s->queued = 0;
        s->queued_key = 0;
    }
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_resume(ko_traffic_shaper_t *s)
{
    if (!s)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "traffic shaper resume: mutex lock failed %d", st));
        return st;
    }
    s->paused = 0;
    st = ko_event_set(s->kick);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (kSender, "traffic shaper resume: event set failed %d", st));
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_set_audio_bitrate(ko_traffic_shaper_t *s, pj_int32_t bps)
{
    return set_share(s, bps, false);
}

PJ_DEF(pj_status_t) ko_traffic_shaper_set_video_bitrate(ko_traffic_shaper_t *s, pj_int32_t bps)
{
    return set_share(s, bps, true);
}

PJ_DEF(pj_status_t) ko_traffic_shaper_set_bucket(ko_traffic_shaper_t *s,
                                                 const pj_uint32_t amount[4])
{
    if (!s || !amount)
        return PJ_EINVAL;
    if (s->mode != KO_TRAFFIC_SHAPER_MODE_BUCKET)
        return PJ_EINVALIDOP;
    ko_mutex_lock(s->mutex);
    for (unsigned i = 0; i < kBucketAmounts; ++i)
        s->bucket_amount[i] = amount[i];
    const pj_uint64_t now = now_of(s);
    s->tick_clock = now;
    s->bucket_index = 0;
    s->bucket_enabled = 1;
    s->available = sat_add(s->available, (pj_int64_t)amount[0] * 8);
    ko_event_set(s->kick);
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_account_resend(ko_traffic_shaper_t *s, pj_size_t bytes)
{
    if (!s || bytes > 0xffffu)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(s->mutex);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (kSender, "shaper mutex lock failed in rtp resend %d", st));
        return st;
    }
    advance_clock(s);
    charge(s, bytes, false);
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_get_stats(ko_traffic_shaper_t *s,
                                                ko_traffic_shaper_stats_t *out)
{
    if (!s || !out)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    out->overflow_count = s->st_overflow;
    out->queue_empty_count = s->st_queue_empty;
    out->queued_packets = s->st_queued;
    out->max_delay_violations = s->st_max_delay;
    out->min_delay_violations = s->st_min_delay;
    out->avg_queue_ms =
        s->st_offered ? (pj_uint32_t)((float)s->st_queue_ms / (float)s->st_offered) : 0;
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_get_budget(ko_traffic_shaper_t *s, pj_int32_t *available,
                                                 pj_int32_t *cap)
{
    if (!s || !available || !cap)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    advance_clock(s);
    *available = s->available;
    *cap = s->cap;
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_plan(ko_traffic_shaper_t *s, pj_uint32_t *wait_ms)
{
    if (!s || !wait_ms)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    if (!s->manual || !s->running) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVALIDOP;
    }
    *wait_ms = plan_locked(s);
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_traffic_shaper_wake(ko_traffic_shaper_t *s)
{
    if (!s)
        return PJ_EINVAL;
    ko_mutex_lock(s->mutex);
    if (!s->manual || !s->running) {
        ko_mutex_unlock(s->mutex);
        return PJ_EINVALIDOP;
    }
    wake_locked(s);
    ko_mutex_unlock(s->mutex);
    return PJ_SUCCESS;
}
