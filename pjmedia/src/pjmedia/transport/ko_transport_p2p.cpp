/* The call transport object: creation, options, the operation table, the
 * worker thread "p2p_thread" with its timer heap and 100 ms upkeep, the
 * event queue towards signaling, media start and stop, and teardown. */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <pjmedia/transport/ko_tp_random.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Carries a call transport from creation to teardown. Pjmedia calls arrive through g_p2p_op, and
// ko_tp_from checks the object before an operation uses it. The worker waits on worker_sem, polls
// the timer heap, which runs ko_tp_upkeep, then flushes queued sends, delivers events and polls
// the bandwidth prober. Events go through a ring that ko_transport_post_event fills and drain_cbq
// empties with its lock released around the callback. Creation and options come before media
// start, which starts the worker; op_destroy clears only the session, while
// ko_transport_p2p_destroy stops the worker, closes the sockets and releases the pool.
pj_uint64_t sys_mono_ms(void *)
{
    pj_time_val tv;
    pj_gettickcount(&tv);
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

pj_uint64_t sys_wall_ms(void *)
{
    pj_time_val tv;
    pj_gettimeofday(&tv);
    // Widened before the multiplication: a wall time such as 1,700,000,000 s gives
    // 1,700,000,000,000 ms, which does not fit in 32 bits.
    return (pj_uint64_t)tv.sec * 1000u + (pj_uint64_t)tv.msec;
}

pj_status_t op_get_info(pjmedia_transport *, void *) { return PJ_SUCCESS; }

pj_status_t op_attach(pjmedia_transport *tp, void *user_data, pjmedia_transport_rtp_cb *rtp_cb,
                      pjmedia_transport_rtcp_cb *rtcp_cb, void *tx_hook, int pt,
                      pj_uint32_t peer_ssrc)
{
    (void)tx_hook;
    (void)pt;
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    pj_uint8_t replay[KO_TP_SAVED_RTCP_MAX];
    unsigned replay_len = 0;
    ko_mutex_lock(t->rrx_mutex);
    // Attaches are counted but callbacks are not stacked: a second attach replaces the first one's
    // callbacks, and they stay until op_detach has been called as often as op_attach.
    ++t->attach_count;
    t->stream_user = user_data;
    t->rtp_cb = rtp_cb;
    t->rtcp_cb = rtcp_cb;
    // The early packet is moved to the stack and its length cleared under the receive lock, so it
    // is replayed at most once even if two attaches race.
    if (t->cfg.save_early_rtcp && t->saved_rtcp_len) {
        replay_len = t->saved_rtcp_len;
        std::memcpy(replay, t->saved_rtcp, replay_len);
        t->saved_rtcp_len = 0;
    }
    ko_mutex_unlock(t->rrx_mutex);
    /* Handed up without the receive lock, as every packet is. */
    if (replay_len && rtcp_cb) {
        PJ_LOG(4, (KO_TP_SENDER, "Replaying saved RTCP pkt"));
        rtcp_cb(user_data, replay, (pj_ssize_t)replay_len, 0, peer_ssrc);
    }
    return PJ_SUCCESS;
}

pj_status_t op_detach(pjmedia_transport *tp, void *)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    ko_mutex_lock(t->rrx_mutex);
    // Two attaches and one detach leave the callbacks in place; the second detach clears them. The
    // test for a positive count makes a surplus detach harmless to the counter.
    if (t->attach_count > 0 && --t->attach_count == 0) {
        t->stream_user = nullptr;
        t->rtp_cb = nullptr;
        t->rtcp_cb = nullptr;
    }
    ko_mutex_unlock(t->rrx_mutex);
    return PJ_SUCCESS;
}

pj_status_t op_send_rtp3(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token, int pt);

pj_status_t op_send_rtp2(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token)
{
    if (!pkt || size < 2)
        return PJ_EINVAL;
    // The payload type is the low seven bits of the second RTP byte; the top bit is the marker. A
    // byte of 0xE0 gives 0x60, payload type 96. The size test above guarantees that this byte
    // exists.
    const int pt = static_cast<const pj_uint8_t *>(pkt)[1] & 0x7F;
    return op_send_rtp3(tp, pkt, size, flags, token, pt);
}

pj_status_t op_send_rtp(pjmedia_transport *tp, const void *pkt, pj_size_t size, void *token)
{
    return op_send_rtp2(tp, pkt, size, 0, token);
}

pj_status_t op_send_rtcp2(pjmedia_transport *tp, const pj_sockaddr_t *, unsigned,
                          const void *pkt, pj_size_t size)
{
    /* RTCP takes the RTP path; the address is not used. */
    return op_send_rtp(tp, pkt, size, nullptr);
}

pj_status_t op_send_rtcp(pjmedia_transport *tp, const void *pkt, pj_size_t size)
{
    // RTCP passes through op_send_rtp2 as well, so its second byte is masked like a payload type:
    // a sender report, packet type 200, reaches ko_tp_send_rtp as 72.
    return op_send_rtcp2(tp, nullptr, 0, pkt, size);
}

pj_status_t op_send_rtp3(pjmedia_transport *tp, const void *pkt, pj_size_t size,
                         pj_uint32_t flags, void *token, int pt)
{
    (void)token;
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !pkt)
        return PJ_EINVAL;
    return ko_tp_send_rtp(t, pkt, size, flags, pt);
}

pj_status_t op_media_start(pjmedia_transport *tp, pj_pool_t *, const void *, const void *,
                           unsigned)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    t->media_started = 1;
    pj_status_t st = start_worker_thread(t);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "start_worker_thread error"));
        return st;
    }
    ko_mutex_lock(t->rapi_mutex);
    if (t->cfg.elected_relay >= 0) {
        PJ_LOG(4, (KO_TP_SENDER, "transport_media_start: resending extra relay bind to chosen "
                                 "relay %d",
                   t->cfg.elected_relay));
        (void)ko_tp_bind_relay(t, t->cfg.elected_relay, t->proto, PJ_TRUE);
    }
    ko_mutex_unlock(t->rapi_mutex);
    // Called after the unlock, because the flush takes rapi_mutex itself when the TCP socket has
    // to be swapped. Flushing here sends what is queued without waiting for the worker's next
    // pass.
    ko_tp_flush_sends(t);
    t->started = 1;
    return PJ_SUCCESS;
}

pj_status_t op_media_stop(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    t->started = 0;
    PJ_LOG(4, (KO_TP_SENDER, "Stopping transport worker thread"));
    (void)stop_worker_thread_and_timer(t);
    PJ_LOG(4, (KO_TP_SENDER, "Stopping transport worker thread: done"));
    return PJ_SUCCESS;
}

void close_iface_socks(transport_p2p *t, unsigned iface)
{
    for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
        ko_transport_active_sock *sock = t->ifaces[iface].sock[p];
        if (!sock)
            continue;
        /* The receive threads look their socket up in this table under the
         * network-test mutex; the close itself waits on the socket's own
         * lock, which comes before that mutex, so it runs outside it. */
        if (t->altnet_mutex)
            (void)ko_mutex_lock(t->altnet_mutex);
        t->ifaces[iface].sock[p] = nullptr;
        if (t->altnet_mutex)
            (void)ko_mutex_unlock(t->altnet_mutex);
        (void)ko_transport_active_sock_close(sock);
    }
}

void log_destroy_stats(const transport_p2p *t)
{
    const ko_tp_stats_t *s = &t->stats;
    // The pairs print bytes before packets, except resent and unknown, which print packets first.
    // The arguments must stay in step with the format string when a counter is added.
    PJ_LOG(4, (KO_TP_SENDER,
               "data statistics at transport_destroy: total_tx_bytes %llu, rtcp %llu/%llu, "
               "video %llu/%llu, video_fec %llu/%llu, audio %llu/%llu, audio_fec %llu/%llu, "
               "relay_ping %llu/%llu, relay_bind %llu/%llu, relay_probe %llu/%llu, "
               "p2p_neg %llu/%llu, resent %llu/%llu, unknown %llu/%llu, rtp_tx p2p %llu relay "
               "%llu, at last rx p2p %llu relay %llu, rtp_rx p2p %llu relay %llu",
               (unsigned long long)s->tx_bytes, (unsigned long long)s->tx_rtcp_bytes,
               (unsigned long long)s->tx_rtcp_pkts, (unsigned long long)s->tx_video_bytes,
               (unsigned long long)s->tx_video_pkts, (unsigned long long)s->tx_video_fec_bytes,
               (unsigned long long)s->tx_video_fec_pkts, (unsigned long long)s->tx_audio_bytes,
               (unsigned long long)s->tx_audio_pkts, (unsigned long long)s->tx_audio_fec_bytes,
               (unsigned long long)s->tx_audio_fec_pkts, (unsigned long long)s->ping_bytes,
               (unsigned long long)s->ping_pkts, (unsigned long long)s->bind_bytes,
               (unsigned long long)s->bind_pkts, (unsigned long long)s->probe_bytes,
               (unsigned long long)s->probe_pkts, (unsigned long long)s->p2p_neg_bytes,
               (unsigned long long)s->p2p_neg_pkts, (unsigned long long)s->resent_pkts,
               (unsigned long long)s->resent_bytes, (unsigned long long)s->unknown_pkts,
               (unsigned long long)s->unknown_bytes, (unsigned long long)s->rtp_tx_p2p,
               (unsigned long long)s->rtp_tx_relay, (unsigned long long)s->rtp_tx_p2p_at_rx,
               (unsigned long long)s->rtp_tx_relay_at_rx, (unsigned long long)s->rtp_rx_p2p,
               (unsigned long long)s->rtp_rx_relay));
}

void set_any_media_dest(transport_p2p *t)
{
    // A null host gives the wildcard address with port 0, in the family of relay_af, so relay_af
    // must be set before this is called.
    pj_bzero(&t->media_dest, sizeof(t->media_dest));
    pj_sockaddr_init(t->relay_af, &t->media_dest, nullptr, 0);
}

/* Ends the media session; the object stays and can gather again. */
pj_status_t op_destroy(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    log_destroy_stats(t);
    // Set before the semaphore is posted, so that a thread woken by the post already sees the
    // flag.
    t->pipeline_ready = 1;
    (void)ko_sem_post(t->pipeline_sem);

    // Index 0 is a real pair, so "none chosen" has to be -1.
    t->best_cand_pair_idx = -1;
    t->pair_failures_after_switch = 0;
    t->rx_started = 0;
    t->rtp_received = 0;
    t->non_default_cellular = 0;
    if (t->stats.send_slot_refusals) {
        PJ_LOG(3, (KO_TP_SENDER, "num_times_queued_send_request_hit_limit = %u",
                   t->stats.send_slot_refusals));
        t->stats.send_slot_refusals = 0;
    }
    if (t->ifaces[0].sock[t->proto]) {
        ko_transport_active_sock_stats st;
        (void)ko_transport_active_sock_get_stats(t->ifaces[0].sock[t->proto], &st, PJ_TRUE);
    }
    close_iface_socks(t, 0);
    t->tcp_created = 0;

    // Zero means that nothing was received, and no gap is worked out. Only gaps from 450 to 59999
    // ms are logged: 449 and 60000 are both left out.
    if (t->last_rx_ms) {
        const pj_uint64_t idle = ko_tp_now_ms(t) - t->last_rx_ms;
        if (idle >= 450 && idle <= 59999)
            PJ_LOG(4, (KO_TP_SENDER, "No Rx traffic for: %dms", (int)idle));
    }

    // The list mutex is taken before the rapi mutex, as in ko_tp_upkeep and ko_transport_lock_all;
    // the opposite order could deadlock with the worker.
    ko_mutex_lock(t->list_mutex);
    ko_mutex_lock(t->rapi_mutex);
    reset_relays_info(t);
    ko_mutex_unlock(t->rapi_mutex);
    ko_mutex_unlock(t->list_mutex);

    (void)reset_transport_bwe(t->init_bwe);
    (void)ko_one_side_bwe_reset(t->one_side_bwe, &t->base);

    t->num_conns = 0;
    t->local_cand_count = 0;
    t->cand_pair_count = 0;
    t->relay_active = 0;
    t->binds_failed_posted = 0;
    t->refl_port_lo = t->refl_port_hi = 0;
    pj_bzero(&t->first_refl_addr, sizeof(t->first_refl_addr));
    t->last_refl_ms = 0;
    t->bind_start_ms = t->bind_restart_ms = 0;
    t->first_bind_ms = 0;
    // In retry modes 3 and 4 this lets p2p_retry_allowed turn peer-to-peer on again in the next
    // session if it was switched off in this one.
    t->network_changed = 1;
    set_any_media_dest(t);
    ++t->local_cand_generation;
    return PJ_SUCCESS;
}

pj_status_t op_resend_rtp(pjmedia_transport *tp, int kind, pj_uint16_t seq, unsigned threshold_ms,
                          pj_size_t *sent)
{
    transport_p2p *t = ko_tp_from(tp);
    // The count is zeroed on this path too, so a caller that looks only at sent does not read an
    // unset value.
    if (!t) {
        if (sent)
            *sent = 0;
        return PJ_EINVAL;
    }
    return ko_tp_resend_rtp(t, kind, seq, threshold_ms, sent);
}

pj_status_t op_get_packet_cache(pjmedia_transport *tp, ko_packet_cache **out)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !out)
        return PJ_EINVAL;
    *out = t->packet_cache;
    return PJ_SUCCESS;
}

// The entries are positional and must follow the order of the fields in pjmedia_transport_op. A
// null entry is an operation this transport does not offer, which callers have to test for, as
// pjmedia_transport_media_start does. The table's address also identifies the transport in
// ko_tp_from, so there must be only this one.
pjmedia_transport_op g_p2p_op = {
    &op_get_info,  &op_attach,     &op_detach,    &op_send_rtp,  &op_send_rtp2,
    &op_send_rtp3, &op_send_rtcp,  &op_send_rtcp2, nullptr,      nullptr,
    &op_media_start, &op_media_stop, &op_destroy, nullptr,       &op_resend_rtp,
    nullptr,       &op_get_packet_cache};

void on_init_bwe_result(void *bwe, int bitrate, void *user)
{
    ko_transport_p2p_cbs_t cbs;
    void *cb_user = nullptr;
    // The callbacks are copied under the queue lock and called after it is released, so the
    // callback may itself post events or take other locks.
    ko_tp_take_cbs(static_cast<transport_p2p *>(user), &cbs, &cb_user);
    if (cbs.on_init_bwe)
        cbs.on_init_bwe(bwe, bitrate, cb_user);
}

void on_one_side_result(void *bwe, int bitrate, void *user)
{
    ko_transport_p2p_cbs_t cbs;
    void *cb_user = nullptr;
    ko_tp_take_cbs(static_cast<transport_p2p *>(user), &cbs, &cb_user);
    if (cbs.on_one_side_init_bwe)
        cbs.on_one_side_init_bwe(bwe, bitrate, cb_user);
}

void upkeep_timer_cb(pj_timer_heap_t *heap, pj_timer_entry *e)
{
    (void)heap;
    transport_p2p *t = static_cast<transport_p2p *>(e->user_data);
    ko_tp_upkeep(t);
    t->last_upkeep_ms = ko_tp_now_ms(t);
    pj_time_val delay = {0, KO_TP_UPKEEP_MS};
    // The timer fires once per scheduling, so each run arms the next. The delay counts from the
    // end of the upkeep: 100 ms of delay after 5 ms of work gives a period of about 105 ms.
    pj_status_t st = pj_timer_heap_schedule(t->timer_heap, &t->upkeep_timer, &delay);
    if (st != PJ_SUCCESS)
        PJ_LOG(1, (KO_TP_SENDER, "pj_timer_heap_schedule error: %d", st));
}

/* The transport whose event this thread is delivering, if any. */
thread_local const transport_p2p *tl_delivering = nullptr;

/* Delivers the queued events; the queue's lock is not held across a
 * callback. */
void drain_cbq(transport_p2p *t)
{
    pj_mutex_lock(t->cbq_mutex);
    // Equal indexes mean an empty ring; ko_transport_post_event never lets a full ring look like
    // this.
    while (t->cbq_read != t->cbq_write) {
        // Once the worker is told to stop, the remaining events stay in the ring undelivered. A
        // manually stepped transport has no such thread and keeps delivering even when it is not
        // running.
        if (!t->running && !t->manual_worker) {
            PJ_LOG(4, (KO_TP_SENDER, "worker thread exiting, do not process the cb queue."));
            break;
        }
        // The copy still points to the payload buffer of the ring slot. That buffer stays
        // untouched during the callback because the ring keeps one slot free: after read moves
        // from 3 to 4, the writer can reach 3 but finds the ring full there until read moves on to
        // 5. This holds while one thread at a time drains the ring.
        cbq_item_t item = t->cbq[t->cbq_read];
        t->cbq_read = (t->cbq_read + 1) % KO_TP_EVENT_QUEUE;
        // Read again for each event under the lock, so callbacks replaced between two events take
        // effect from the next one.
        ko_transport_p2p_cbs_t cbs = t->cbs;
        void *cb_user = t->cb_user;
        pj_mutex_unlock(t->cbq_mutex);
        if (cbs.on_event) {
            // Marks this thread for the length of the callback, which is how
            // ko_transport_p2p_worker_stopping knows which transport it is being asked about.
            tl_delivering = t;
            (void)cbs.on_event(item.code, item.len ? item.payload : nullptr, cb_user);
            tl_delivering = nullptr;
        }
        pj_mutex_lock(t->cbq_mutex);
    }
    pj_mutex_unlock(t->cbq_mutex);
}

void poll_prober(transport_p2p *t, unsigned *wait_ms)
{
    ko_mutex_lock(t->rapi_mutex);
    (void)pj_initial_bwe_poll(t->init_bwe, &t->base, wait_ms);
    ko_mutex_unlock(t->rapi_mutex);
}

int p2p_worker_thread(void *arg)
{
    transport_p2p *t = static_cast<transport_p2p *>(arg);
    PJ_LOG(4, (KO_TP_SENDER, "p2p_worker_thread enter"));
    unsigned wait = KO_TP_UPKEEP_MS;
    // The loop ends when stop_worker_thread_and_timer clears running; that function also posts
    // worker_sem, so the worker does not sleep out its wait first.
    while (t->running) {
        (void)ko_sem_wait_for(t->worker_sem, wait);
        pj_time_val next = {0, 0};
        (void)pj_timer_heap_poll(t->timer_heap, &next);
        // The order matters: upkeep runs inside the heap poll above, so packets it queues and
        // events it posts go out in this same pass instead of after the next wait.
        ko_tp_alt_poll(t);
        ko_tp_flush_sends(t);
        drain_cbq(t);
        /* An empty heap answers with a huge delay; the semaphore wakes the
         * worker for anything else, so a second is a safe ceiling. */
        pj_uint64_t ms = (next.sec < 0 || next.msec < 0)
                             ? 0
                             : (pj_uint64_t)next.sec * 1000u + (pj_uint64_t)next.msec;
        // A timer due in 0 s 100 ms gives a wait of 100, a negative delay gives 0, and anything
        // over a second is cut to 1000.
        wait = ms > 1000 ? 1000 : (unsigned)ms;
        poll_prober(t, &wait);
    }
    PJ_LOG(4, (KO_TP_SENDER, "p2p_worker_thread exit"));
    // Left armed, the entry would still be in the heap when a later start schedules it again.
    pj_timer_heap_cancel_if_active(t->timer_heap, &t->upkeep_timer, 0);
    // Cleared last, so that a start which finds it set knows the old worker has not finished.
    t->stopping = 0;
    return 0;
}

/* Destroys what exists; used by a failed create and by destroy. */
void release_all(transport_p2p *t)
{
    // Each part is tested because creation can fail at any point; the transport comes from zeroed
    // memory, so a part that was never made is null here.
    if (t->pipeline_sem)
        (void)ko_sem_destroy(t->pipeline_sem);
    if (t->timer_heap)
        pj_timer_heap_destroy(t->timer_heap);
    ko_mutex_t *mutexes[] = {t->list_mutex, t->rc_mutex, t->rrx_mutex, t->rapi_mutex};
    for (ko_mutex_t *m : mutexes)
        if (m)
            (void)ko_mutex_destroy(m);
    if (t->wt_mutex)
        pj_mutex_destroy(t->wt_mutex);
    if (t->altnet_mutex)
        (void)ko_mutex_destroy(t->altnet_mutex);
    if (t->cbq_mutex)
        pj_mutex_destroy(t->cbq_mutex);
    if (t->ioq_key_cache)
        pj_mutex_destroy(t->ioq_key_cache);
    if (t->worker_sem)
        (void)ko_sem_destroy(t->worker_sem);
    if (t->packet_cache)
        (void)ko_packet_cache_destroy(t->packet_cache);
    if (t->init_bwe)
        (void)pj_initial_bwe_destroy(t->init_bwe);
    if (t->one_side_bwe)
        (void)ko_one_side_bwe_destroy(t->one_side_bwe, &t->base);
    /* The keys do not outlive the transport in its pool's memory. */
    pj_bzero(t->cfg.p2p_tx_key, sizeof(t->cfg.p2p_tx_key));
    pj_bzero(t->cfg.p2p_rx_key, sizeof(t->cfg.p2p_rx_key));
    pj_bzero(t->cfg.relay_key, sizeof(t->cfg.relay_key));
    for (unsigned i = 0; i < KO_TP_MAX_RELAYS; ++i)
        pj_bzero(t->cfg.relays[i].key, sizeof(t->cfg.relays[i].key));
    // The lock comes from new, not from the pool, so releasing the pool would neither destroy nor
    // free it.
    delete t->ctl_lock;
    t->ctl_lock = nullptr;
    t->base.type = KO_TRANSPORT_TYPE_NONE;
    // The transport itself lives in this pool, so the pointer is taken out first and nothing may
    // touch t after the release.
    pj_pool_t *pool = t->pool;
    t->pool = nullptr;
    pj_pool_release(pool);
}

pj_status_t create_mutexes(transport_p2p *t)
{
    // Each row holds the name, the level in the engine's lock order and the member to fill. On
    // failure the mutexes already made are left in place, and release_all destroys them.
    struct
    {
        const char *name;
        int level;
        ko_mutex_t **out;
    } order[] = {{"tp_p2p-list-mutex", KO_MUTEX_TP_LIST, &t->list_mutex},
                 {"tp_p2p-rc-mutex", KO_MUTEX_TP_RC, &t->rc_mutex},
                 {"tp_p2p-rrx-mutex", KO_MUTEX_TP_RRX, &t->rrx_mutex},
                 {"tp_p2p-rapi-mutex", KO_MUTEX_TP_RAPI, &t->rapi_mutex}};
    pj_status_t st;
    for (auto &m : order) {
        if ((st = ko_mutex_create_simple(t->pool, m.name, m.level, m.out)) != PJ_SUCCESS)
            goto fail;
    }
    /* Plain mutexes outside the engine order: thread start and stop, the
     * event queue and the send slots, each a leaf never held across a
     * callback or while another lock is taken. */
    if ((st = pj_mutex_create_simple(t->pool, "tp_p2p-wt-mutex", &t->wt_mutex)) != PJ_SUCCESS ||
        (st = pj_mutex_create_recursive(t->pool, "tp_p2p-cbq-mutex", &t->cbq_mutex)) !=
            PJ_SUCCESS ||
        (st = ko_mutex_create_simple(t->pool, "tp_p2p-altnet-mutex", KO_MUTEX_TP_ALTNET,
                                     &t->altnet_mutex)) != PJ_SUCCESS ||
        (st = pj_mutex_create_simple(t->pool, "ioq_key_cache", &t->ioq_key_cache)) !=
            PJ_SUCCESS)
        goto fail;
    return PJ_SUCCESS;
fail:
    PJ_LOG(1, (KO_TP_SENDER, "pj_mutex_create error: %d", st));
    return st;
}

// Returns at the first part that fails without undoing the earlier ones; ko_transport_p2p_create
// answers any failure with release_all.
pj_status_t create_parts(transport_p2p *t)
{
    pj_status_t st = pj_initial_bwe_create(t->pool, &on_init_bwe_result, t, &t->init_bwe);
    if (st != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "pj_initial_bwe_create error: %d", st));
        return st;
    }
    // Event payloads and send buffers are allocated once, here, so posting an event or queueing a
    // packet later only copies into existing memory.
    for (unsigned i = 0; i < KO_TP_EVENT_QUEUE; ++i) {
        t->cbq[i].payload = static_cast<pj_uint8_t *>(pj_pool_zalloc(t->pool, KO_TP_EVENT_PAYLOAD));
        if (!t->cbq[i].payload) {
            PJ_LOG(1, (KO_TP_SENDER, "cbq payload allocation failed"));
            return PJ_ENOMEM;
        }
    }
    for (unsigned i = 0; i < KO_TP_SEND_SLOTS; ++i) {
        t->send_slots[i].buf =
            static_cast<pj_uint8_t *>(pj_pool_alloc(t->pool, KO_TP_SEND_SLOT_SIZE));
        if (!t->send_slots[i].buf) {
            PJ_LOG(1, (KO_TP_SENDER, "send slot allocation failed"));
            return PJ_ENOMEM;
        }
        pj_ioqueue_op_key_init(&t->send_slots[i].key, sizeof(t->send_slots[i].key));
    }
    if ((st = ko_sem_create(t->pool, 0, 1, &t->worker_sem)) != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "ko_sem_create error %d", st));
        return st;
    }
    if ((st = create_mutexes(t)) != PJ_SUCCESS)
        return st;
    if ((st = pj_timer_heap_create(t->pool, KO_TP_TIMER_ENTRIES, &t->timer_heap)) != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "pj_timer_heap_create error"));
        return st;
    }
    pj_lock_t *heap_lock = nullptr;
    if ((st = pj_lock_create_simple_mutex(t->pool, "timer_heap_lock", &heap_lock)) !=
        PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "pj_lock_create_simple_mutex error"));
        return st;
    }
    // PJ_TRUE hands the lock to the heap, which destroys it with itself; release_all therefore has
    // no separate step for it.
    pj_timer_heap_set_lock(t->timer_heap, heap_lock, PJ_TRUE);
    if ((st = ko_sem_create(t->pool, 0, 1, &t->pipeline_sem)) != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "ko_sem_create error"));
        return st;
    }
    // The transport is stored as the entry's user data, where upkeep_timer_cb picks it up.
    pj_timer_entry_init(&t->upkeep_timer, 1, t, &upkeep_timer_cb);
    if ((st = ko_packet_cache_create(t->pool, &t->packet_cache)) != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "ko_packet_cache_create error: %d", st));
        return st;
    }
    if ((st = ko_one_side_bwe_create(t->pool, &on_one_side_result, t, &t->one_side_bwe,
                                     &t->base)) != PJ_SUCCESS) {
        PJ_LOG(1, (KO_TP_SENDER, "ko_one_side_bwe_create error: %d", st));
        return st;
    }
    t->cand_pairs = static_cast<ko_tp_cand_pair_t *>(
        pj_pool_zalloc(t->pool, sizeof(ko_tp_cand_pair_t) * KO_TP_MAX_CAND_PAIRS));
    if (!t->cand_pairs) {
        PJ_LOG(1, (KO_TP_SENDER, "candidate pair table allocation failed"));
        return PJ_ENOMEM;
    }
    // The nothrow form returns null on failure, so this step reports PJ_ENOMEM like the pool
    // allocations instead of throwing out of the create call.
    t->ctl_lock = new (std::nothrow) std::mutex();
    if (!t->ctl_lock) {
        PJ_LOG(1, (KO_TP_SENDER, "control lock allocation failed"));
        return PJ_ENOMEM;
    }
    return PJ_SUCCESS;
}

pj_status_t draw_random(transport_p2p *t, void *buf, pj_size_t len)
{
    return ko_tp_random_bytes(t->env.get_random_bytes, t->env.rnd_user, buf, len);
}

/* Whether the 100 ms duties may re-enable peer-to-peer (the checks run
 * only while it is on). */
pj_bool_t p2p_retry_allowed(transport_p2p *t)
{
    // The option is the upper limit: when it is off, no retry mode can turn peer-to-peer on. Only
    // the runtime flag below can drop and come back during a call.
    if (!t->cfg.p2p_enabled)
        return PJ_FALSE;
    if (t->p2p_runtime_enabled)
        return PJ_TRUE;
    const pj_uint64_t off_for = ko_tp_now_ms(t) - t->p2p_off_ms;
    const pj_uint32_t timeout = t->cfg.re.p2p_retry_timeout;
    pj_bool_t on = PJ_FALSE;
    // Mode 2 waits for the timeout, mode 3 for a network change, mode 4 for whichever comes first,
    // and any other mode keeps peer-to-peer off. In mode 4 with a timeout of 30000, being off for
    // 12000 ms is not enough by itself, but a network change at that point turns it on.
    switch (t->cfg.re.p2p_retry_mode) {
    case 2:
        on = off_for >= timeout;
        break;
    case 3:
        if (t->network_changed)
            PJ_LOG(3, (KO_TP_SENDER, "Enabling P2P back after network change"));
        on = t->network_changed != 0;
        break;
    case 4:
        on = off_for >= timeout || t->network_changed;
        break;
    default:
        return PJ_FALSE;
    }
    // Logged only when the time was reached, so a mode 4 return caused by the network change alone
    // does not claim that the threshold was met.
    if (on && (t->cfg.re.p2p_retry_mode == 2 ||
               (t->cfg.re.p2p_retry_mode == 4 && off_for >= timeout)))
        PJ_LOG(3, (KO_TP_SENDER, "Enabling P2P back after %u ms, threshold is %u ms",
                   (unsigned)off_for, timeout));
    // From the next tick on, the early return above answers, so the mode is not looked at again
    // until the flag drops.
    if (on)
        t->p2p_runtime_enabled = 1;
    return on;
}

} // namespace

/* ------------------------------------------------------------- helpers */

transport_p2p *ko_tp_from(pjmedia_transport *tp)
{
    // Both the type and the operation table must match before the cast. The cast itself needs base
    // to be the first member of transport_p2p, because callers hold a pointer to base.
    if (!tp || tp->type != KO_TRANSPORT_TYPE_P2P || tp->op != &g_p2p_op)
        return nullptr;
    return reinterpret_cast<transport_p2p *>(tp);
}

pj_uint64_t ko_tp_now_ms(const transport_p2p *t) { return t->clock.mono_ms(t->clock.user); }
pj_uint64_t ko_tp_wall_ms(const transport_p2p *t) { return t->clock.wall_ms(t->clock.user); }

const char *ko_tp_proto_name(int proto)
{
    return proto == 0 ? "UDP" : proto == 1 ? "TCP" : "Undefined";
}

pj_status_t ko_tp_set_clock(transport_p2p *t, const ko_tp_clock_t *clock, pj_bool_t manual)
{
    // Both readers are required, since ko_tp_now_ms and ko_tp_wall_ms call them without a test.
    // Call this before the worker starts: start_worker_thread reads manual_worker to decide
    // whether to create a thread.
    if (!t || !clock || !clock->mono_ms || !clock->wall_ms)
        return PJ_EINVAL;
    t->clock = *clock;
    t->manual_worker = manual;
    return PJ_SUCCESS;
}

pj_status_t ko_tp_step(transport_p2p *t)
{
    if (!t)
        return PJ_EINVAL;
    // Does the worker's pass without a thread or a timer, by comparing the clock with the last
    // upkeep. The stamp moves to the current time, so a step that comes 350 ms late runs upkeep
    // once, not three times.
    if (t->running && ko_tp_now_ms(t) - t->last_upkeep_ms >= KO_TP_UPKEEP_MS) {
        t->last_upkeep_ms = ko_tp_now_ms(t);
        ko_tp_upkeep(t);
    }
    ko_tp_alt_poll(t);
    ko_tp_flush_sends(t);
    drain_cbq(t);
    unsigned wait = KO_TP_UPKEEP_MS;
    poll_prober(t, &wait);
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------- the object */

PJ_DEF(pj_status_t) ko_transport_p2p_create(pjmedia_endpt *endpt,
                                            const ko_transport_p2p_cbs_t *cbs,
                                            const pj_uint8_t *alt_settings, void *call_ctx,
                                            pj_uint8_t pt_map_flag, pj_uint32_t packed_pts,
                                            const void *rtcp_kind_data, pj_bool_t callee,
                                            pj_uint64_t time_base,
                                            const ko_transport_p2p_env_t *env,
                                            pjmedia_transport **out)
{
    if (!endpt || !out)
        return PJ_EINVAL;
    *out = nullptr;
    pj_pool_t *pool = pjmedia_endpt_create_pool(endpt, "transport_p2p", 1000, 1000);
    if (!pool) {
        PJ_LOG(1, (KO_TP_SENDER, "transport_p2p pool creation failed"));
        return PJ_ENOMEM;
    }
    // Zeroed memory is part of the design: fields not set below start at 0 or null, and
    // release_all relies on that after a partial creation.
    transport_p2p *t = PJ_POOL_ZALLOC_T(pool, transport_p2p);
    if (!t) {
        PJ_LOG(1, (KO_TP_SENDER, "transport_p2p allocation failed"));
        pj_pool_release(pool);
        return PJ_ENOMEM;
    }
    t->pool = pool;
    t->endpt = endpt;
    t->ioqueue = pjmedia_endpt_get_ioqueue(endpt);
    init_stun_tid(t->cfg.cur_tid);
    std::memcpy(t->cfg.prev_tid, t->cfg.cur_tid, STUN_TID_LEN);
    std::snprintf(t->base.name, sizeof(t->base.name), "%s", pj_pool_getobjname(pool));
    t->base.op = &g_p2p_op;
    t->base.type = KO_TRANSPORT_TYPE_P2P;
    t->base.user_data = call_ctx;
    // Both structures are copied, so the caller may drop its own; whatever their pointers refer to
    // has to outlive the transport.
    if (cbs)
        t->cbs = *cbs;
    t->cb_user = call_ctx;
    if (env)
        t->env = *env;
    t->cfg.callee = callee ? 1 : 0;
    // The system clocks are installed before any part is created, so ko_tp_now_ms can be called
    // from here on.
    t->clock.mono_ms = &sys_mono_ms;
    t->clock.wall_ms = &sys_wall_ms;

    t->best_cand_pair_idx = -1;
    t->net_medium = 3;
    t->iface0_is_default = 1;
    // Relay index 0 is valid, so every "no relay yet" field has to be set to -1 by hand; the
    // zeroed memory would otherwise mean the first relay.
    for (unsigned i = 0; i < KO_TP_MAX_PEERS; ++i) {
        t->cfg.peers[i].net_medium = 3;
        t->cfg.peers[i].best_rx_relay = -1;
    }
    t->cfg.elected_relay = -1;
    t->cfg.relay_tid = -1;
    t->cfg.stash_tid = -1;
    t->cfg.magic_sel = 2;
    t->last_rx_relay = -1;
    t->relay_af = pj_AF_INET();
    t->pt_map_flag = pt_map_flag;
    t->pt_map = packed_pts;
    t->rtcp_kind_data = rtcp_kind_data;
    t->time_base = time_base;
    // Copies the full size of the member whatever the caller passed, so a non-null array must be
    // at least that long.
    if (alt_settings)
        std::memcpy(t->alt_settings, alt_settings, sizeof(t->alt_settings));
    // Ties connection i to configured relay i for good, so one index serves both tables.
    for (unsigned i = 0; i < KO_TP_MAX_RELAYS; ++i)
        t->conns[i].relay = &t->cfg.relays[i];
    // Follows the setting of relay_af above, which decides the address family.
    set_any_media_dest(t);
    /* What the control functions answer before signaling installs
     * anything. */
    t->relay_view.transaction_id = -1;
    t->relay_view.relay_af = pj_AF_INET();
    t->relay_view.relay_request = PJ_TRUE;

    pj_status_t st = create_parts(t);
    if (st == PJ_SUCCESS)
        st = ko_transport_alt_init(&t->base, nullptr);
    // release_all frees the transport together with its pool, so the caller is left with the null
    // stored in out at the start.
    if (st != PJ_SUCCESS) {
        release_all(t);
        return st;
    }
    *out = &t->base;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_apply_options(pjmedia_transport *tp,
                                                   const voip_tp_params_t *tp_opts,
                                                   const voip_xor_cipher_params_t *xor_cipher,
                                                   const voip_re_params_t *relay,
                                                   const voip_sfu_params_t *sfu,
                                                   const ko_transport_p2p_call_opts_t *call)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !tp_opts || !xor_cipher || !relay || !sfu || !call)
        return PJ_EINVAL;
    pj_uint8_t rnd[32];
    // Drawn before the locks are taken, so the environment's random source is not called with all
    // four transport mutexes held.
    pj_status_t rnd_st = draw_random(t, rnd, sizeof(rnd));

    ko_transport_lock_all(t);
    transport_p2p_config *c = &t->cfg;
    c->tp = *tp_opts;
    c->xor_cipher = *xor_cipher;
    c->re = *relay;
    c->sfu = *sfu;
    // The seed must not be longer than the 32 bytes drawn. The stack copy is wiped below whether
    // or not the draw succeeded.
    if (rnd_st == PJ_SUCCESS)
        std::memcpy(t->scrambler_seed, rnd, sizeof(t->scrambler_seed));
    else
        PJ_LOG(2, (KO_TP_SENDER, "get_random_bytes error: %d", rnd_st));
    pj_bzero(rnd, sizeof(rnd));

    const pj_bool_t group = c->relay_tid > 0 || call->is_group_call;
    // Peer-to-peer needs all three: not disabled, UDP allowed by the policy, and no objection from
    // a group call. A group call keeps it only if keep_p2p_off_in_group is 0 and the restart
    // option is set; changing either one turns it off.
    const pj_bool_t p2p = !c->tp.disable_p2p_transport &&
                          (c->tp.transport_protocol_policy & VOIP_TP_POLICY_UDP) &&
                          !(group && (call->keep_p2p_off_in_group ||
                                      !c->tp.restart_p2p_negotiation_upon_group_call_downgrade));
    c->p2p_enabled = p2p ? 1 : 0;
    // Starts the runtime flag afresh, so an earlier switch-off during the call is forgotten when
    // options are applied again.
    t->p2p_runtime_enabled = c->p2p_enabled;
    if (!p2p)
        PJ_LOG(3, (KO_TP_SENDER,
                   "Warning: ko_transport_p2p_apply_options: P2P negotiation disabled"));
    if (c->tp.discard_peer_packets_for_non_contact)
        PJ_LOG(3, (KO_TP_SENDER, "Warning: ko_transport_p2p_apply_options: caller is not in "
                                 "callee's address book, discard incoming packets before call "
                                 "is accepted."));
    // Zero means "not given" and keeps the current value, which is 2 after creation.
    if (call->magic_sel)
        c->magic_sel = call->magic_sel;
    c->save_early_rtcp = call->save_early_rtcp;
    c->rx_start_rule = call->rx_start_rule;
    // Holds the range within 0 to 100: -5 becomes 0 and 250 becomes 100.
    if (c->tp.port_predicting_range < 0)
        c->tp.port_predicting_range = 0;
    else if (c->tp.port_predicting_range > 100)
        c->tp.port_predicting_range = 100;
    ko_transport_unlock_all(t);

    // Done after the transport mutexes are released. A failure is logged and does not fail the
    // call, so the other options stay in force.
    pj_status_t st = ko_packet_cache_init_entries(t->packet_cache, c->tp.tx_cache_size_pkts);
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (KO_TP_SENDER, "packet cache of %u packets: %d", c->tp.tx_cache_size_pkts, st));

    // Taken only after the transport mutexes are released, so here it is never nested inside them.
    // The options are stored as the caller gave them, without the limit above: a port range of 250
    // stays 250 here and is 100 in cfg.
    std::lock_guard<std::mutex> g(*t->ctl_lock);
    t->opts.applied = PJ_TRUE;
    t->opts.p2p_enabled = p2p;
    t->opts.tp = *tp_opts;
    t->opts.xor_cipher = *xor_cipher;
    t->opts.relay = *relay;
    t->opts.sfu = *sfu;
    t->opts.call = *call;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_transport_p2p_destroy(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    PJ_LOG(4, (KO_TP_SENDER, "Destroying transport p2p"));
    // Set before anything is torn down, so that send and connect completions arriving from now on
    // return without touching the slots or the connection state.
    t->destroying = 1;
    (void)stop_worker_thread_and_timer(t);
    // The worker has been stopped by now, so its loop can no longer flush sends into sockets that
    // are being closed.
    close_iface_socks(t, 0);
    for (unsigned i = 1; i < KO_TP_MAX_IFACES; ++i)
        close_iface_socks(t, i);
    ko_tp_alt_release(t);

    // The wait stands between closing the sockets and releasing the pool: endpoint threads get the
    // chance to leave their callbacks while the transport's memory still exists.
    if (t->cfg.tp.enable_endpt_event_for_graceful_exit && t->endpt) {
        int held = 0;
        ko_mutex_t *api = t->env.api_mutex;
        // Given up only if this thread owns it, because an endpoint thread could be waiting for
        // it. held keeps the depth, so a mutex locked twice is locked twice again afterwards.
        if (t->cfg.tp.enable_unlock_for_graceful_exit && api &&
            __atomic_load_n(&api->owner, __ATOMIC_RELAXED) == pj_thread_this())
            (void)ko_mutex_unlock_all(api, &held);
        PJ_LOG(4, (KO_TP_SENDER, "Waiting endpoint event"));
        if (pjmedia_endpt_wait_worker_events(t->endpt,
                                             t->cfg.tp.endpt_event_waiting_timeout_msec) !=
            PJ_SUCCESS)
            PJ_LOG(1, (KO_TP_SENDER, "Timeout for waiting event for graceful exit (%u)",
                       t->cfg.tp.endpt_event_waiting_timeout_msec));
        PJ_LOG(4, (KO_TP_SENDER, "Waiting endpoint event done"));
        if (held)
            (void)ko_mutex_lock_n(api, held);
    }
    release_all(t);
    return PJ_SUCCESS;
}

/* ------------------------------------------------------------ the worker */

pj_status_t start_worker_thread(transport_p2p *t)
{
    pj_status_t st = PJ_SUCCESS;
    pj_mutex_lock(t->wt_mutex);
    // A second start while running does nothing and returns success. wt_mutex keeps start and stop
    // from overlapping.
    if (!t->running) {
        // Raised before the thread is created, because the worker tests it as soon as it enters
        // its loop.
        t->running = 1;
        // Still set here when stop was called on the worker itself, which cannot wait for its own
        // end; the earlier worker exists, so no second one is created.
        if (!t->stopping) {
            if (t->manual_worker) {
                /* The test steps the loop itself. */
                t->last_upkeep_ms = ko_tp_now_ms(t);
            } else {
                pj_time_val delay = {0, KO_TP_UPKEEP_MS};
                // Armed before the thread exists, so the worker's first poll already finds the
                // upkeep entry in the heap.
                st = pj_timer_heap_schedule(t->timer_heap, &t->upkeep_timer, &delay);
                if (st != PJ_SUCCESS) {
                    PJ_LOG(1, (KO_TP_SENDER, "pj_timer_heap_schedule error: %d", st));
                    t->running = 0;
                } else {
                    PJ_LOG(4, (KO_TP_SENDER, "Starting transport worker thread"));
                    st = pj_thread_create(t->pool, "p2p_thread", &p2p_worker_thread, t, 0, 0,
                                          &t->worker);
                    if (st != PJ_SUCCESS) {
                        PJ_LOG(1, (KO_TP_SENDER, "pj_thread_create error"));
                        // Undoes the steps above in full, so that a later start can try again from
                        // the same state.
                        pj_timer_heap_cancel_if_active(t->timer_heap, &t->upkeep_timer, 0);
                        t->running = 0;
                        t->worker = nullptr;
                    } else {
                        PJ_LOG(4, (KO_TP_SENDER, "Starting transport worker thread: done"));
                    }
                }
            }
        }
    }
    pj_mutex_unlock(t->wt_mutex);
    return st;
}

pj_status_t stop_worker_thread_and_timer(transport_p2p *t)
{
    PJ_LOG(4, (KO_TP_SENDER, "stop_worker_thread_and_timer enter"));
    pj_mutex_lock(t->wt_mutex);
    /* The worker may be finishing a callback that needs the API mutex.
     * A thread that holds a mutex above it cannot give it up without
     * breaking the order; the event callback does not wait for the API
     * mutex once the call is ending, which such callers set first. */
    int held = 0;
    ko_mutex_t *api = t->env.api_mutex;
    if (t->worker && pj_thread_this() != t->worker && api && __atomic_load_n(&api->owner, __ATOMIC_RELAXED) == pj_thread_this() &&
        api->lock_count > 0 && !ko_mutex_holds_above(api->priority))
        (void)ko_mutex_unlock_all(api, &held);
    // Must come before running is cleared. The worker clears stopping when it leaves its loop; set
    // afterwards, the flag could be raised after the worker had gone and would stay set.
    if (t->running)
        t->stopping = 1;
    t->running = 0;
    (void)ko_sem_post(t->worker_sem);
    if (t->worker) {
        // Joining itself would block the worker for ever, so a stop from within a callback only
        // clears running, and the loop ends after the callback returns.
        if (pj_thread_this() != t->worker) {
            pj_thread_join(t->worker);
            pj_thread_destroy(t->worker);
            t->worker = nullptr;
        }
    } else {
        // There is no worker thread to clear the flag, as with manual stepping, so it is cleared
        // here.
        t->stopping = 0;
    }
    pj_mutex_unlock(t->wt_mutex);
    // Taken again only after wt_mutex is released, so this thread does not wait for the API mutex
    // while blocking others from start and stop.
    if (held)
        (void)ko_mutex_lock_n(api, held);
    PJ_LOG(4, (KO_TP_SENDER, "stop_worker_thread_and_timer exit"));
    return PJ_SUCCESS;
}

void ko_tp_upkeep(transport_p2p *t)
{
    ko_mutex_lock(t->list_mutex);
    if (p2p_retry_allowed(t))
        ko_p2p_check_tick(t);
    // All relay duties of a pass run under one hold of rapi_mutex, taken inside the list mutex, so
    // they see the same relay state. With no relays configured the lock is not taken at all.
    if (t->cfg.relay_count) {
        ko_mutex_lock(t->rapi_mutex);
        (void)ko_tp_bind_round(t);
        ko_tp_ping_round(t);
        ko_tp_binds_failed_check(t);
        ko_tp_relay_liveness(t);
        ko_mutex_unlock(t->rapi_mutex);
    }
    ko_mutex_unlock(t->list_mutex);

    const pj_uint64_t now = ko_tp_now_ms(t);
    // The posted flag makes the first pass send the event whatever the clock says. With upkeep
    // about every 100 ms the 50 ms limit has passed each time, so this event goes out on every
    // pass, and the one below on roughly every tenth.
    if (!t->tick13_posted || now - t->last_tick13_ms >= 50) {
        t->tick13_posted = 1;
        t->last_tick13_ms = now;
        (void)ko_transport_post_event(t, KO_TP_EVENT_SIGNALING_TIMER, nullptr, 0);
    }
    if (!t->tick10_posted || now - t->last_tick10_ms >= 1000) {
        t->tick10_posted = 1;
        t->last_tick10_ms = now;
        (void)ko_transport_post_event(t, KO_TP_EVENT_PERIODIC_TICK, nullptr, 0);
    }
}

pj_status_t ko_transport_post_event(transport_p2p *t, int code, const void *payload,
                                    unsigned len)
{
    if (!t || (len && !payload))
        return PJ_EINVAL;
    pj_mutex_lock(t->cbq_mutex);
    // One slot always stays unused, so that equal indexes can mean empty: a ring of 8 would hold 7
    // events. When it is full the new event is refused and the older ones are kept; the caller is
    // not blocked.
    const unsigned next = (t->cbq_write + 1) % KO_TP_EVENT_QUEUE;
    if (next == t->cbq_read) {
        pj_mutex_unlock(t->cbq_mutex);
        PJ_LOG(2, (KO_TP_SENDER, "cbq full, cannot post callback events"));
        return PJ_ETOOMANY;
    }
    cbq_item_t *item = &t->cbq[t->cbq_write];
    item->code = code;
    // A longer payload is cut to KO_TP_EVENT_PAYLOAD bytes and still reported as success, so the
    // receiver must go by the length it is given.
    item->len = len > KO_TP_EVENT_PAYLOAD ? KO_TP_EVENT_PAYLOAD : len;
    if (item->len)
        std::memcpy(item->payload, payload, item->len);
    t->cbq_write = next;
    pj_mutex_unlock(t->cbq_mutex);
    (void)ko_sem_post(t->worker_sem);
    return PJ_SUCCESS;
}

void ko_tp_take_cbs(transport_p2p *t, ko_transport_p2p_cbs_t *cbs, void **user)
{
    pj_mutex_lock(t->cbq_mutex);
    *cbs = t->cbs;
    *user = t->cb_user;
    pj_mutex_unlock(t->cbq_mutex);
}

void ko_transport_lock_all(transport_p2p *t)
{
    // This order is binding for code that takes several of these mutexes: ko_tp_upkeep and
    // op_destroy take the list mutex and then rapi, as here. They are released in reverse.
    ko_mutex_lock(t->rrx_mutex);
    ko_mutex_lock(t->list_mutex);
    ko_mutex_lock(t->rapi_mutex);
    ko_mutex_lock(t->rc_mutex);
}

void ko_transport_unlock_all(transport_p2p *t)
{
    ko_mutex_unlock(t->rc_mutex);
    ko_mutex_unlock(t->rapi_mutex);
    ko_mutex_unlock(t->list_mutex);
    ko_mutex_unlock(t->rrx_mutex);
}

pj_bool_t ko_tp_assert_held(ko_mutex_t *const *mutexes, unsigned n)
{
    // A single mutex marked KO_MUTEX_UNCHECKED makes the whole check pass, since its holder cannot
    // be verified.
    for (unsigned i = 0; i < n; ++i)
        if (mutexes[i] && mutexes[i]->priority == KO_MUTEX_UNCHECKED)
            return PJ_TRUE;
    return ko_mutex_assert_locked(mutexes, n);
}

connection_t *ko_transport_get_relay_conn(transport_p2p *t, int idx)
{
    ko_mutex_t *held[] = {t->rrx_mutex, t->rapi_mutex, t->rc_mutex};
    // Null stands for two cases, a failed lock check and an index outside the table, so callers
    // must test the result. A valid index gives a connection even if no relay is configured there.
    if (!ko_tp_assert_held(held, 3))
        return nullptr;
    if (idx < 0 || idx >= KO_TP_MAX_RELAYS) {
        PJ_LOG(1, (KO_TP_SENDER, "idx %d doesn't exist (max %d)", idx, KO_TP_MAX_RELAYS));
        return nullptr;
    }
    return &t->conns[idx];
}

/* ------------------------------------------------------- media start/stop */

PJ_DEF(pj_status_t) pjmedia_transport_media_start(pjmedia_transport *tp, pj_pool_t *pool,
                                                  const void *sdp_local, const void *sdp_remote,
                                                  unsigned media_index)
{
    if (!tp)
        return PJ_EINVAL;
    // Works for any transport through its own table; a missing table or a null entry gives
    // PJ_ENOTSUP, which callers can tell apart from the PJ_EINVAL of a null transport.
    if (!tp->op || !tp->op->media_start)
        return PJ_ENOTSUP;
    return tp->op->media_start(tp, pool, sdp_local, sdp_remote, media_index);
}

PJ_DEF(pj_status_t) pjmedia_transport_media_stop(pjmedia_transport *tp)
{
    if (!tp)
        return PJ_EINVAL;
    if (!tp->op || !tp->op->media_stop)
        return PJ_ENOTSUP;
    return tp->op->media_stop(tp);
}

PJ_DEF(pj_bool_t) ko_transport_p2p_worker_stopping(void)
{
    // The pointer is per thread, so the answer is true only inside an event callback of a
    // transport that is being stopped. Elsewhere it is null and the answer is PJ_FALSE. A callback
    // can ask this before waiting for a lock that the stopping thread may hold.
    const transport_p2p *t = tl_delivering;
    return t && t->stopping ? PJ_TRUE : PJ_FALSE;
}
