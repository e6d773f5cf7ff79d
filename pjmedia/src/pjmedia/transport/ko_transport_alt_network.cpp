/* The alternate network test: an extra UDP socket per alternative IPv4
 * interface, rounds of pings to the relay in use through every socket,
 * the verdict from the share of pongs per interface (event 14), and the
 * data limit on a non-default cellular interface while the default
 * network is Wi-Fi. State under "tp_p2p-altnet-mutex" (level 8). */
#include "ko_transport_p2p_int.h"

#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_xor_scrambler.h>

#include <pj/errno.h>
#include <pj/addr_resolv.h>
#include <pj/ip_helper.h>
#include <pj/log.h>
#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/string.h>

#include <atomic>
#include <cstring>

namespace {

const char *const kSender = KO_TP_SENDER;
// Value of net_medium that stands for Wi-Fi. Bytes are counted, and the cellular limit applied,
// only while net_medium has this value.
const int kMediumWifi = 2;
// Size of the host arrays on the stack here. Addresses past the fifth are not looked at, so
// neither an alternative nor the active address is found among them.
const unsigned kMaxHosts = 5;

// Optional table of replacements for the three system queries below. Only the pointer is kept, so
// the table must stay valid for as long as it is installed. The release store in
// ko_transport_alt_set_os pairs with the acquire loads, so a reader that sees the pointer also
// sees the filled table.
std::atomic<const ko_transport_alt_os_t *> g_os{nullptr};

// Each entry of the table is optional on its own: a null table or a null member falls back to the
// pjlib call. On input *count is the capacity of out, on return the number of addresses.
pj_status_t os_enum(int af, unsigned *count, pj_sockaddr *out)
{
    const ko_transport_alt_os_t *os = g_os.load(std::memory_order_acquire);
    if (os && os->enum_ifaces)
        return os->enum_ifaces(af, count, out);
    return pj_enum_ip_interface(af, count, out);
}

pj_status_t os_host_ip(int af, pj_sockaddr *out)
{
    const ko_transport_alt_os_t *os = g_os.load(std::memory_order_acquire);
    if (os && os->host_ip)
        return os->host_ip(af, out);
    return pj_gethostip(af, out);
}

pj_status_t os_default_iface(int af, pj_sockaddr *out)
{
    const ko_transport_alt_os_t *os = g_os.load(std::memory_order_acquire);
    if (os && os->default_iface)
        return os->default_iface(af, out);
    return pj_getdefaultipinterface(af, out);
}

/* Same family and address; ports do not matter. */
bool same_ip(const pj_sockaddr *a, const pj_sockaddr *b)
{
    // Families other than IPv4 and IPv6 compare as different, even with themselves. An address
    // cleared to zero therefore matches nothing, which find_interfaces relies on when there is no
    // active socket yet.
    const int af = a->addr.sa_family;
    if (af != b->addr.sa_family)
        return false;
    if (af == pj_AF_INET())
        return a->ipv4.sin_addr.s_addr == b->ipv4.sin_addr.s_addr;
    if (af == pj_AF_INET6())
        return std::memcmp(&a->ipv6.sin6_addr, &b->ipv6.sin6_addr, 16) == 0;
    return false;
}

bool usable_v4(const pj_sockaddr *a)
{
    return a->addr.sa_family == pj_AF_INET() && a->ipv4.sin_addr.s_addr != 0;
}

// Text for log lines, without the port. The result is either buf or a constant string, so buf must
// live as long as the result is used. An address that was never filled in gives "none" instead of
// being handed to the printer.
const char *ip_text(const pj_sockaddr *a, char *buf, int len)
{
    if (a->addr.sa_family != pj_AF_INET() && a->addr.sa_family != pj_AF_INET6())
        return "none";
    return pj_sockaddr_print(a, buf, len, 0);
}

// Yields the state only if the transport is valid and ko_transport_alt_init has run. *out is set
// even when the result is null, so a caller can tell the two cases apart.
ko_tp_alt_t *alt_of(pjmedia_transport *tp, transport_p2p **out)
{
    transport_p2p *t = ko_tp_from(tp);
    *out = t;
    return t ? t->altnet : nullptr;
}

// The ids of the round, evaluation and check timers follow one another, so subtracting the first
// gives the index 0, 1 or 2 into timers, due_ms and armed.
unsigned which_of(int id) { return (unsigned)(id - KO_TP_ALT_TIMER_ROUND); }

/* The heap entry only wakes the worker: what is due is decided on the
 * transport's clock, so a scripted clock drives the test in tests. */
void timer_cb(pj_timer_heap_t *heap, pj_timer_entry *e)
{
    (void)heap;
    ko_tp_alt_poll(static_cast<transport_p2p *>(e->user_data));
}

// Callers hold the altnet lock. Arming a timer that is already armed moves its due time. The heap
// entry wakes the worker, while due_ms and armed are what ko_tp_alt_poll goes by.
pj_status_t arm(transport_p2p *t, int id, pj_uint32_t delay_ms)
{
    ko_tp_alt_t *a = t->altnet;
    const unsigned w = which_of(id);
    a->due_ms[w] = ko_tp_now_ms(t) + delay_ms;
    a->armed[w] = 1;
    // An entry may sit in the heap only once, so an earlier schedule is taken out before the new
    // one goes in.
    pj_timer_heap_cancel_if_active(t->timer_heap, &a->timers[w], 0);
    // Split into seconds and milliseconds: 6500 ms becomes 6 s and 500 ms.
    pj_time_val delay = {(long)(delay_ms / 1000), (long)(delay_ms % 1000)};
    pj_status_t st = pj_timer_heap_schedule(t->timer_heap, &a->timers[w], &delay);
    if (st != PJ_SUCCESS) {
        // Without a heap entry nothing would wake the worker for this timer, so it does not stay
        // marked as armed. The caller gets the error and decides what becomes of the test.
        a->armed[w] = 0;
        PJ_LOG(2, (kSender, "pj_timer_heap_schedule error: %d", st));
    }
    return st;
}

void disarm(transport_p2p *t, int id)
{
    ko_tp_alt_t *a = t->altnet;
    const unsigned w = which_of(id);
    a->armed[w] = 0;
    pj_timer_heap_cancel_if_active(t->timer_heap, &a->timers[w], 0);
}

pj_status_t post_u32(transport_p2p *t, int code, pj_uint32_t value)
{
    return ko_transport_post_event(t, code, &value, sizeof(value));
}

/* The worker closes them: it is the thread that sends on them. */
void give_up_alt_socks_locked(transport_p2p *t)
{
    ko_tp_alt_t *a = t->altnet;
    // Starts at 1 because interface 0 carries the traffic in use and is never given up here. Slots
    // are emptied at once under the lock, so a lookup no longer finds the socket, while the close
    // itself waits in the closing list for close_given_up.
    for (unsigned i = 1; i < a->conns && i < KO_TP_MAX_IFACES; ++i) {
        for (int p = 0; p < KO_TP_PROTOCOLS; ++p) {
            ko_transport_active_sock *s = t->ifaces[i].sock[p];
            t->ifaces[i].sock[p] = nullptr;
            if (s && a->closing_count < PJ_ARRAY_SIZE(a->closing))
                a->closing[a->closing_count++] = s;
        }
        pj_bzero(&t->ifaces[i].addr, sizeof(t->ifaces[i].addr));
    }
    // conns counts interface 0 too, so 1 means that no alternative socket is open. The semaphore
    // then wakes the worker to empty the closing list.
    a->conns = 1;
    (void)ko_sem_post(t->worker_sem);
}

// A value of -1 means there is no cellular socket; 0 is a valid descriptor. The descriptor is
// closed through the hook, if one was given, and forgotten either way.
void forget_cell_sock_locked(ko_tp_alt_t *a)
{
    if (a->cell_sock != -1 && a->hooks.close_cell_sock)
        a->hooks.close_cell_sock(a->hooks.ctx, a->cell_sock);
    a->cell_sock = -1;
}

// Cancels the round and evaluation timers and clears the counters, the copied transaction id and
// the ping target. The periodic check timer is left running, since it does not belong to a single
// test.
void stop_test_locked(transport_p2p *t)
{
    disarm(t, KO_TP_ALT_TIMER_ROUND);
    disarm(t, KO_TP_ALT_TIMER_EVAL);
    pj_bzero(&t->altnet->test, sizeof(t->altnet->test));
}

// Changes state together with the clean-up that goes with it. IDLE and OVER_LIMIT give up the
// alternative sockets; FINISHED keeps them, so the next test can use them again. Leaving TESTING
// for any state stops the timers and wipes the results, so whatever is needed from a->test must be
// read before the call.
void set_state_locked(transport_p2p *t, int state)
{
    ko_tp_alt_t *a = t->altnet;
    // Setting the current state again has no effect at all, clean-up included.
    // ko_transport_alt_init steps through TESTING first for this reason.
    if (a->state == state)
        return;
    const bool was_testing = a->state == KO_TP_ALT_TESTING;
    if (state == KO_TP_ALT_IDLE || state == KO_TP_ALT_OVER_LIMIT) {
        give_up_alt_socks_locked(t);
        forget_cell_sock_locked(a);
    }
    a->state = state;
    if (was_testing && state != KO_TP_ALT_TESTING)
        stop_test_locked(t);
}

/* The address of interface 0's socket in use; its pointer is read under
 * rapi (taken here unless held), its address asked of the system. */
pj_status_t active_sock_addr(transport_p2p *t, pj_sockaddr *out, bool rapi_held)
{
    if (!rapi_held)
        ko_mutex_lock(t->rapi_mutex);
    // Slot 1 is preferred when proto is 1, slot 0 otherwise. If the preferred slot is empty, slot
    // 0 is the fallback, and PJ_ENOTFOUND means that interface 0 has no usable socket yet.
    ko_transport_active_sock *s = t->ifaces[0].sock[t->proto == 1 ? 1 : 0];
    if (!s)
        s = t->ifaces[0].sock[0];
    if (!rapi_held)
        ko_mutex_unlock(t->rapi_mutex);
    if (!s)
        return PJ_ENOTFOUND;
    return ko_transport_get_sock_bound_addr(s, out);
}

/* What discovery needs of the transport, read before it runs. */
struct Active
{
    pj_status_t st;         /* of reading the active socket's address */
    pj_sockaddr addr;
};

// Gathered ahead of the altnet lock, because reading the socket takes rapi and rapi comes before
// altnet in the lock order. On failure addr stays zeroed and st tells why.
Active read_active(transport_p2p *t, bool rapi_held)
{
    Active r;
    pj_bzero(&r.addr, sizeof(r.addr));
    r.st = active_sock_addr(t, &r.addr, rapi_held);
    return r;
}

/* Alternative IPv4 interfaces (at most KO_TP_ALT_MAX_ALTS) into alts. */
pj_status_t find_interfaces(transport_p2p *t, const Active &act, bool cell_sock,
                            pj_sockaddr *alts, unsigned *count)
{
    *count = 0;
    pj_sockaddr hosts[kMaxHosts];
    unsigned n = kMaxHosts;
    pj_status_t st = os_enum(pj_AF_INET(), &n, hosts);
    if (st != PJ_SUCCESS)
        return st;
    // n bounds the loops over hosts, so a reported count above the capacity must not get through.
    if (n > kMaxHosts)
        n = kMaxHosts;
    pj_sockaddr host;
    pj_bzero(&host, sizeof(host));
    if ((st = os_host_ip(pj_AF_INET(), &host)) != PJ_SUCCESS)
        return st;
    /* Before interface 0 has a socket nothing is active: every interface
     * is an alternative. */
    if (act.st != PJ_SUCCESS && act.st != PJ_ENOTFOUND)
        return act.st;
    const pj_sockaddr &active = act.addr;
    unsigned available = 0;
    bool active_listed = false;
    for (unsigned i = 0; i < n; ++i) {
        if (!usable_v4(&hosts[i]))
            continue;
        ++available;
        if (same_ip(&hosts[i], &active)) {
            active_listed = true;
            continue;
        }
        // Addresses beyond the limit still count as available but are not tried. The port is
        // cleared so that the system picks a free one when the socket is bound.
        if (*count < KO_TP_ALT_MAX_ALTS) {
            alts[*count] = hosts[i];
            pj_sockaddr_set_port(&alts[*count], 0);
            ++*count;
        }
    }
    // A cellular socket stands for one more usable network when the active address is not in the
    // list. One listed host and such a socket make 2, where the host alone would make 1 and be
    // refused.
    if (!active_listed && cell_sock)
        ++available;
    char h[PJ_INET6_ADDRSTRLEN], ac[PJ_INET6_ADDRSTRLEN];
    if (t->relay_af == pj_AF_INET())
        PJ_LOG(4, (kSender, "Found %d ipv4 hosts. %d avaliable. Default host:%s. Active host:%s.",
                   (int)n, (int)available, ip_text(&host, h, sizeof(h)),
                   ip_text(&active, ac, sizeof(ac))));
    for (unsigned i = 0; i < n; ++i)
        PJ_LOG(4, (kSender, "The #%d ipv4 host ip:%s", (int)i, ip_text(&hosts[i], h, sizeof(h))));
    if (*count >= 1 && available > 1)
        return PJ_SUCCESS;
    PJ_LOG(4, (kSender, "No alternative interface or there is only one interface to use: "
                        "count_alt=%d, count_total=%d",
               (int)*count, (int)available));
    *count = 0;
    return PJ_EIGNORED;
}

/* UDP sockets bound to the alternative addresses, no transport lock held;
 * socks[i] NULL where one failed. */
unsigned create_sockets(transport_p2p *t, const pj_sockaddr *alts, unsigned n,
                        ko_transport_active_sock **socks, pj_sockaddr *bound)
{
    voip_asock_cfg_t cfg;
    pj_bzero(&cfg, sizeof(cfg));
    ko_transport_active_sock_cb cb;
    pj_bzero(&cb, sizeof(cb));
    cb.on_data_recvfrom = &ko_tp_on_data_recvfrom;
    cb.on_data_sent = &ko_tp_on_data_sent;
    cb.on_connect_complete = &ko_tp_on_connect_complete;
    unsigned made = 0;
    for (unsigned i = 0; i < n; ++i) {
        ko_transport_active_sock *s = nullptr;
        pj_status_t st = ko_transport_active_sock_create_with_sock(
            KO_ASOCK_KIND_UDP, t->pool, t->ioqueue, &alts[i], &cfg, &cb, t, 0, &s,
            PJ_INVALID_SOCKET, nullptr);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "ko_transport_active_sock_create error: %d", st));
            continue;
        }
        // alts holds port 0, so the real port is known only after binding. On failure made does
        // not advance, and the next socket reuses this entry of bound.
        if ((st = ko_transport_get_sock_bound_addr(s, &bound[made])) != PJ_SUCCESS) {
            PJ_LOG(2, (kSender, "ko_transport_get_sock_bound_addr error: %d", st));
            (void)ko_transport_active_sock_close(s);
            continue;
        }
        socks[made++] = s;
    }
    if (!made)
        PJ_LOG(3, (kSender, "No alternative socket is created"));
    return made;
}

// Starts a test on the sockets now in ifaces, with cleared counters. The verdict is due one
// timeout after the last round: 10 rounds 500 ms apart with a 2000 ms timeout give 9 * 500 + 2000
// = 6500 ms.
void begin_rounds_locked(transport_p2p *t)
{
    ko_tp_alt_t *a = t->altnet;
    const voip_tp_params_t *tp = &t->cfg.tp;
    pj_bzero(&a->test, sizeof(a->test));
    const pj_uint32_t rounds = tp->ping_alt_round_total;
    // Computed in 64 bits because the product can exceed 32, and cut to 0x7FFFFFFF ms when armed.
    // Zero rounds are handled apart, since 0 - 1 would wrap around; evaluate_locked then reports
    // the bad parameter.
    const pj_uint64_t eval =
        (pj_uint64_t)(rounds ? rounds - 1 : 0) * tp->ping_alt_time_between_rounds_in_msec +
        tp->ping_alt_timeout_in_msec;
    // Kept after the test ends, because ko_transport_alt_get_view measures the time since the last
    // test from it. Zero there means that no test has begun.
    a->test_start_ms = ko_tp_now_ms(t);
    // A delay of 0 leaves the first round to the next ko_tp_alt_poll, so the thread that asks for
    // the test does not send pings itself. If either timer cannot be armed the test could not
    // complete, and it ends as FINISHED.
    if (arm(t, KO_TP_ALT_TIMER_ROUND, 0) != PJ_SUCCESS ||
        arm(t, KO_TP_ALT_TIMER_EVAL, eval > 0x7FFFFFFF ? 0x7FFFFFFF : (pj_uint32_t)eval) !=
            PJ_SUCCESS)
        set_state_locked(t, KO_TP_ALT_FINISHED);
}

/* The relay's UDP address in the relay family, or NULL. */
const pj_sockaddr *relay_udp_addr(transport_p2p *t, int idx)
{
    relay_info_t *r = &t->cfg.relays[idx];
    for (int s = KO_TP_SLOT_UDP_FIRST; s <= KO_TP_SLOT_UDP_SECOND; ++s)
        if (r->slots[s].set && r->slots[s].addr.addr.sa_family == t->relay_af)
            return &r->slots[s].addr;
    return nullptr;
}

/* Whether the active socket's address is still one of the host's. */
bool active_network_present(transport_p2p *t, const pj_sockaddr *active)
{
    pj_sockaddr hosts[kMaxHosts];
    unsigned n = kMaxHosts;
    // A failed enumeration counts as absent, so the caller does not ping on the strength of an
    // unknown network.
    if (os_enum(active->addr.sa_family, &n, hosts) != PJ_SUCCESS)
        return false;
    for (unsigned i = 0; i < n && i < kMaxHosts; ++i)
        if (same_ip(&hosts[i], active))
            return true;
    return false;
}

/* Timer entry 2; rapi and altnet held. */
void ping_round_locked(transport_p2p *t)
{
    ko_tp_alt_t *a = t->altnet;
    const voip_tp_params_t *tp = &t->cfg.tp;
    const int nrelays = (int)t->cfg.relay_count;
    int relay = -1;
    if (t->last_rx_relay >= 0 && t->last_rx_relay < nrelays)
        relay = t->last_rx_relay;
    else if (t->cfg.elected_relay >= 0 && t->cfg.elected_relay < nrelays)
        relay = t->cfg.elected_relay;
    if (relay < 0) {
        if (nrelays <= 0) {
            PJ_LOG(3, (kSender, "Test network condition: failed to find relay to test "
                                "condition, last_recv_relay_idx=%d, min_latency_relay_idx=%d, "
                                "num_relays=%d",
                       t->last_rx_relay, t->cfg.elected_relay, nrelays));
            return;
        }
        pj_sockaddr active;
        // rapi is already held by ko_tp_alt_poll, so the address is read without taking it again.
        pj_status_t st = active_sock_addr(t, &active, true);
        if (st != PJ_SUCCESS) {
            PJ_LOG(3, (kSender, "Failed to get active socket address: %d", st));
            return;
        }
        if (!active_network_present(t, &active)) {
            PJ_LOG(3, (kSender, "Test network condition: Current active network is no longer "
                                "available"));
            return;
        }
        PJ_LOG(3, (kSender, "Test network condition: fallback to relay 0 to test condition"));
        relay = 0;
    }
    // Copied once, before the first ping, as the mark that separates this test's pings from older
    // ones. ko_tp_alt_on_pong counts only ids newer than it.
    if (a->test.rounds == 0)
        std::memcpy(a->test.tid, t->cfg.cur_tid, STUN_TID_LEN);
    const pj_sockaddr *dest = relay_udp_addr(t, relay);
    if (!dest) {
        PJ_LOG(3, (kSender, "Test network condition: failed to get active relay address"));
        set_state_locked(t, KO_TP_ALT_FINISHED);
        return;
    }
    // Interface 0 is measured only while it is the default network, because evaluate_locked looks
    // at its loss only in that case.
    bool skip_default = !t->iface0_is_default;
    if (tp->enable_ping_with_rtp_packet) {
        // With this setting interface 0 is not pinged from here. The destination is published
        // instead, and ko_tp_alt_ping_target hands it out while the test runs.
        a->test.target = *dest;
        skip_default = true;
    }
    for (unsigned i = 0; i < a->conns && i < KO_TP_MAX_IFACES; ++i) {
        if (i == 0 && skip_default)
            continue;
        pj_size_t size = i == 0 ? tp->ping_def_payload_size : tp->ping_alt_payload_size;
        // With padded set, a non-zero size divisible by 4 is made one byte smaller: 100 becomes
        // 99, while 98 stays as it is.
        if (size && size % 4 == 0 && t->cfg.padded)
            --size;
        // A failed send only logs. The round still counts, so the missing pong shows up as loss on
        // that interface.
        pj_status_t st = ko_tp_ping_relay_sized(t, relay, i, size, dest);
        if (st != PJ_SUCCESS) {
            char d[PJ_INET6_ADDRSTRLEN + 10];
            PJ_LOG(3, (kSender, "Failed to send ping to relay server %s using #%d connection to "
                                "test alternative interface: %d",
                       pj_sockaddr_print(dest, d, sizeof(d), 3), (int)i, st));
        }
    }
    // Raised after sending, so rounds is the number of pings each tested interface should have
    // answered so far. It is also the ceiling for the pong counters.
    ++a->test.rounds;
    a->test.round_ms = ko_tp_now_ms(t);
    if (a->test.rounds < tp->ping_alt_round_total &&
        arm(t, KO_TP_ALT_TIMER_ROUND, tp->ping_alt_time_between_rounds_in_msec) != PJ_SUCCESS)
        set_state_locked(t, KO_TP_ALT_FINISHED);
}

/* Share of lost pongs; in float like the thresholds, so 9 of 10 lose
 * exactly the threshold 0.1 and do not pass it. */
float loss_of(pj_uint32_t pongs, pj_uint32_t rounds)
{
    // Pongs above the number of rounds are cut off, since the unsigned difference would wrap: 12
    // of 10 gives a loss of 0, 7 of 10 gives 0.3. rounds must not be 0, which evaluate_locked
    // checks first.
    const pj_uint32_t got = pongs > rounds ? rounds : pongs;
    return (float)(rounds - got) / (float)rounds;
}

// A rough figure, used for the log only: bytes answered over the time from first to last pong. Ten
// pongs of 1000 bytes over 2000 ms give 1000 * 10 * 1000 / 2000 = 5000 bytes per second. It needs
// two pongs at different times, otherwise the divisor would be zero and 0 is returned.
double bandwidth_of(const ko_tp_alt_test_t *r, unsigned i, pj_uint32_t size)
{
    if (r->pongs[i] < 2 || r->last_pong_ms[i] <= r->first_pong_ms[i])
        return 0.0;
    return (double)size * r->pongs[i] * 1000.0 /
           (double)(r->last_pong_ms[i] - r->first_pong_ms[i]);
}

/* Timer entry 3; altnet held. */
void evaluate_locked(transport_p2p *t)
{
    ko_tp_alt_t *a = t->altnet;
    const voip_tp_params_t *tp = &t->cfg.tp;
    const pj_uint32_t rounds = tp->ping_alt_round_total;
    char text[PJ_INET6_ADDRSTRLEN + 10];
    if (rounds == 0) {
        PJ_LOG(1, (kSender, "VOIP parameter error, ping_alt_round_total should not be zero"));
        set_state_locked(t, KO_TP_ALT_IDLE);
        return;
    }
    if (t->iface0_is_default) {
        const float loss = loss_of(a->test.pongs[0], rounds);
        PJ_LOG(4, (kSender, "Loss %.1f%% of pongs from default network interface:%s, "
                            "bandwidth=%.2f",
                   (double)loss * 100.0, ip_text(&t->ifaces[0].addr, text, sizeof(text)),
                   bandwidth_of(&a->test, 0, tp->ping_def_payload_size)));
        // The comparison is strict: a loss equal to the threshold sends the test on to the
        // alternatives.
        if (loss < tp->ping_def_threshold_loss) {
            (void)post_u32(t, KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_ALT_RESULT_STAY);
            return;
        }
    }
    pj_sockaddr host;
    pj_bzero(&host, sizeof(host));
    pj_status_t st = os_host_ip(pj_AF_INET(), &host);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Failed to get host ip: %d", st));
        set_state_locked(t, KO_TP_ALT_FINISHED);
        return;
    }
    if (a->conns <= 1) {
        set_state_locked(t, KO_TP_ALT_FINISHED);
        return;
    }
    int best = -1;
    // Loss lies between 0 and 1, so 2 is above any real value.
    float best_loss = 2.0f;
    for (unsigned i = 1; i < a->conns && i < KO_TP_MAX_IFACES; ++i) {
        const float loss = loss_of(a->test.pongs[i], rounds);
        PJ_LOG(4, (kSender, "Loss %.1f%% of pongs from alternative network interface:%s, "
                            "bandwidth=%.2f",
                   (double)loss * 100.0, ip_text(&t->ifaces[i].addr, text, sizeof(text)),
                   bandwidth_of(&a->test, i, tp->ping_alt_payload_size)));
        // Losses of 0.3, 0.1 and 0.1 against a threshold of 0.5 all pass, and the first with 0.1
        // is chosen, because a later equal loss does not replace it.
        if (!(loss < tp->ping_alt_threshold_loss))
            continue;
        // An alternative that holds the host's own address ends the search, even if another one
        // lost fewer pongs. Interface 0 being off the default network is reported first in that
        // case.
        if (same_ip(&t->ifaces[i].addr, &host)) {
            if (!t->iface0_is_default)
                (void)post_u32(t, KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_ALT_RESULT_DEFAULT_HOST);
            best = (int)i;
            break;
        }
        if (best < 0 || loss < best_loss) {
            best = (int)i;
            best_loss = loss;
        }
    }
    if (best < 0) {
        set_state_locked(t, KO_TP_ALT_FINISHED);
        return;
    }
    // Checked last, once there is something to switch to. Moving from the default Wi-Fi to another
    // network would use more of a data allowance that is already spent, so the sockets are given
    // up as well.
    if (t->iface0_is_default && t->net_medium == kMediumWifi && a->over_limit) {
        PJ_LOG(4, (kSender, "over non-default cellular data limit, don't switch"));
        set_state_locked(t, KO_TP_ALT_OVER_LIMIT);
        return;
    }
    // Only the address is remembered, with the port cleared. ko_tp_alt_bind_addr supplies it when
    // interface 0 is bound anew.
    a->active_addr = t->ifaces[best].addr;
    pj_sockaddr_set_port(&a->active_addr, 0);
    PJ_LOG(4, (kSender, "Test network success, switching to %s",
               ip_text(&a->active_addr, text, sizeof(text))));
    (void)post_u32(t, KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_ALT_RESULT_SWITCH);
}

// Posts the value and arms the check timer again, so one call starts a periodic report. Later
// reports come from ko_tp_alt_poll with the value 0, in whatever state the test is.
void report_check_locked(transport_p2p *t, pj_uint32_t value)
{
    (void)post_u32(t, KO_TP_EVENT_NETWORK_CONDITION, value);
    /* An interval of 0 would fire on every pass of the worker. */
    if (t->cfg.tp.check_active_net_interval_in_msec)
        (void)arm(t, KO_TP_ALT_TIMER_CHECK, t->cfg.tp.check_active_net_interval_in_msec);
}

// Bytes matter only when Wi-Fi is the default network and the traffic runs on something else.
bool counting_locked(const transport_p2p *t)
{
    return !t->iface0_is_default && t->net_medium == kMediumWifi;
}

// Empties the closing list under the lock but closes the sockets after releasing it, because a
// socket's own lock comes after the transport's. The local copy makes this possible, and a socket
// queued meanwhile waits for the next call.
void close_given_up(transport_p2p *t)
{
    ko_tp_alt_t *a = t->altnet;
    ko_transport_active_sock *gone[PJ_ARRAY_SIZE(a->closing)];
    unsigned n = 0;
    ko_mutex_lock(t->altnet_mutex);
    n = a->closing_count;
    std::memcpy(gone, a->closing, n * sizeof(gone[0]));
    a->closing_count = 0;
    ko_mutex_unlock(t->altnet_mutex);
    for (unsigned i = 0; i < n; ++i)
        (void)ko_transport_active_sock_close(gone[i]);
}

// Runs f(t, a) with the altnet lock held and returns its status. If there is no state or the lock
// fails, f does not run, so variables it would fill keep the values the caller gave them. The
// lambda should take no rapi lock, as that one comes first in the order.
template <typename F> pj_status_t under_altnet(pjmedia_transport *tp, F f)
{
    transport_p2p *t = nullptr;
    ko_tp_alt_t *a = alt_of(tp, &t);
    if (!a)
        return PJ_EINVAL;
    pj_status_t st = ko_mutex_lock(t->altnet_mutex);
    if (st != PJ_SUCCESS)
        return st;
    st = f(t, a);
    (void)ko_mutex_unlock(t->altnet_mutex);
    return st;
}

} // namespace

/* ------------------------------------------------------------ the seams */

PJ_DEF(void) ko_transport_alt_set_os(const ko_transport_alt_os_t *os)
{
    // A null pointer brings back the pjlib calls.
    g_os.store(os, std::memory_order_release);
}

// Does the work of the three timers on the worker thread. The closing list is emptied at the start
// for sockets given up earlier, and again at the end for those the timers gave up in this pass.
// Call it without the altnet lock.
void ko_tp_alt_poll(transport_p2p *t)
{
    if (!t || !t->altnet)
        return;
    close_given_up(t);
    ko_tp_alt_t *a = t->altnet;
    const pj_uint64_t now = ko_tp_now_ms(t);
    /* The ping round reads the relays under rapi, taken first. */
    ko_mutex_lock(t->rapi_mutex);
    ko_mutex_lock(t->altnet_mutex);
    // Rounds come before the evaluation, so a round that is due together with it goes out first.
    // Each id is visited once: a timer armed again by its handler waits for a later call. One that
    // is not yet due on the transport's clock stays armed.
    for (int id = KO_TP_ALT_TIMER_ROUND; id <= KO_TP_ALT_TIMER_CHECK; ++id) {
        const unsigned w = which_of(id);
        if (!a->armed[w] || now < a->due_ms[w])
            continue;
        // Cleared before the handler runs, because the handler may arm the same timer again. A
        // round or evaluation that comes due outside TESTING is dropped.
        a->armed[w] = 0;
        if (id == KO_TP_ALT_TIMER_ROUND && a->state == KO_TP_ALT_TESTING)
            ping_round_locked(t);
        else if (id == KO_TP_ALT_TIMER_EVAL && a->state == KO_TP_ALT_TESTING)
            evaluate_locked(t);
        else if (id == KO_TP_ALT_TIMER_CHECK)
            report_check_locked(t, 0);
    }
    ko_mutex_unlock(t->altnet_mutex);
    ko_mutex_unlock(t->rapi_mutex);
    close_given_up(t);
}

// Closes what is in the closing list and takes the three entries out of the heap, which would
// otherwise keep pointers into this transport's state. Sockets still held in ifaces are not closed
// here.
void ko_tp_alt_release(transport_p2p *t)
{
    if (!t || !t->altnet)
        return;
    close_given_up(t);
    for (int w = 0; w < 3; ++w)
        pj_timer_heap_cancel_if_active(t->timer_heap, &t->altnet->timers[w], 0);
}

void ko_tp_alt_on_pong(transport_p2p *t, unsigned iface, const pj_uint8_t tid[STUN_TID_LEN])
{
    if (!t || !t->altnet || iface >= KO_TP_MAX_IFACES)
        return;
    ko_tp_alt_t *a = t->altnet;
    ko_mutex_lock(t->altnet_mutex);
    // Counts a pong only if a round has gone out, which is when test.tid is set, and never more
    // pongs than rounds. After 3 rounds a fourth pong on the same interface is ignored, so
    // duplicates cannot push the loss below zero.
    if (a->state == KO_TP_ALT_TESTING && a->test.rounds > 0 && iface < a->conns &&
        /* Every ping advances the id: the test's are those after the copy. */
        is_stun_tid_newer(a->test.tid, tid) &&
        a->test.pongs[iface] < a->test.rounds) {
        const pj_uint64_t now = ko_tp_now_ms(t);
        if (!a->test.pongs[iface])
            a->test.first_pong_ms[iface] = now;
        a->test.last_pong_ms[iface] = now;
        ++a->test.pongs[iface];
    }
    ko_mutex_unlock(t->altnet_mutex);
}

// Finds the interface by comparing pointers over all slots, and returns -1 if there is none. A
// socket that was given up is no longer in a slot, so late data from it also gives -1.
int ko_tp_alt_iface_of(transport_p2p *t, ko_transport_active_sock *sock)
{
    if (!t || !t->altnet || !sock)
        return -1;
    int found = -1;
    ko_mutex_lock(t->altnet_mutex);
    for (unsigned i = 0; i < KO_TP_MAX_IFACES && found < 0; ++i)
        for (int p = 0; p < KO_TP_PROTOCOLS; ++p)
            if (t->ifaces[i].sock[p] == sock)
                found = (int)i;
    ko_mutex_unlock(t->altnet_mutex);
    return found;
}

// Returns the UDP socket of an alternative, null for interface 0 or an empty slot. The pointer is
// used after the lock is released: giving a socket up only queues it, and the worker closes it in
// ko_tp_alt_poll, so on the worker it holds until that call.
ko_transport_active_sock *ko_tp_alt_sock(transport_p2p *t, unsigned iface)
{
    if (!t || !t->altnet || iface == 0 || iface >= KO_TP_MAX_IFACES)
        return nullptr;
    ko_mutex_lock(t->altnet_mutex);
    ko_transport_active_sock *s = t->ifaces[iface].sock[0];
    ko_mutex_unlock(t->altnet_mutex);
    return s;
}

pj_bool_t ko_tp_alt_ping_target(transport_p2p *t, pj_sockaddr *target)
{
    if (!t || !t->altnet)
        return PJ_FALSE;
    ko_tp_alt_t *a = t->altnet;
    ko_mutex_lock(t->altnet_mutex);
    // True only while a test runs, interface 0 is the default network and a round has set the
    // target. stop_test_locked clears the target with the rest. *target is written only when the
    // result is true.
    const bool on = a->state == KO_TP_ALT_TESTING && t->iface0_is_default &&
                    a->test.target.addr.sa_family != 0;
    if (on && target)
        *target = a->test.target;
    ko_mutex_unlock(t->altnet_mutex);
    return on ? PJ_TRUE : PJ_FALSE;
}

// Gives the address chosen by a test or by a bind failure, if it fits the relay family, and
// otherwise leaves *out alone. It also records that interface 0 leaves the default network, which
// is one of the conditions for counting cellular bytes, so it is not a plain query.
pj_bool_t ko_tp_alt_bind_addr(transport_p2p *t, pj_sockaddr *out)
{
    if (!t || !t->altnet)
        return PJ_FALSE;
    ko_mutex_lock(t->altnet_mutex);
    const bool on = t->altnet->active_addr.addr.sa_family == t->relay_af;
    if (on) {
        *out = t->altnet->active_addr;
        pj_sockaddr_set_port(out, 0);
        t->iface0_is_default = 0;
    }
    ko_mutex_unlock(t->altnet_mutex);
    return on ? PJ_TRUE : PJ_FALSE;
}

// Handles data from the alternative sockets: it undoes the scrambling, finds the relay by source
// address and passes on ping responses. Anything else is dropped, and each path returns PJ_TRUE.
// The buffer is changed in place. rrx stays held from descrambling to the ping handler, so every
// early return must release it.
pj_bool_t ko_tp_alt_on_data_recvfrom(transport_p2p *t, ko_transport_active_sock *sock,
                                     int iface, void *data, pj_size_t size,
                                     const pj_sockaddr *src)
{
    (void)sock;
    pj_uint8_t *msg = static_cast<pj_uint8_t *>(data);
    ko_mutex_lock(t->rrx_mutex);
    if (t->cfg.xor_cipher.enabled) {
        pj_size_t prefix = 0;
        // If descrambling fails, or the prefix would take up the whole packet, the pointer and
        // size stay as they were and the data goes on through the checks below.
        if (ko_xor_descramble(msg, size, 0, &t->cfg.xor_cipher, &prefix) == PJ_SUCCESS &&
            prefix < size) {
            msg += prefix;
            size -= prefix;
        }
    }
    pj_sockaddr from;
    ko_tp_normalise_source(src, &from);
    int proto = 0;
    const int relay = find_relay_by_addr(t->cfg.relays, t->cfg.relay_count, &from, &proto);
    if (relay < 0) {
        ko_mutex_unlock(t->rrx_mutex);
        PJ_LOG(2, (kSender, "Error: received data from invalid relay idx: %d", relay));
        return PJ_TRUE;
    }
    if (iface == 0) {
        ko_mutex_unlock(t->rrx_mutex);
        PJ_LOG(2, (kSender, "Unexpected data from alternative interface, idx: %d", iface));
        return PJ_TRUE;
    }
    if (iface >= KO_TP_MAX_IFACES) {
        ko_mutex_unlock(t->rrx_mutex);
        PJ_LOG(2, (kSender, "Error: no active connection for incoming data, idx: %d", iface));
        return PJ_TRUE;
    }
    // The type is the first two bytes in network order: 0x01 and 0x02 give 0x0102. A packet
    // shorter than a STUN header gets type 0, so the header bytes are not read from it.
    const pj_uint16_t type = size >= STUN_HDR_LEN ? (pj_uint16_t)((msg[0] << 8) | msg[1]) : 0;
    if (type == STUN_MSG_PING_PAYLOAD_RESPONSE && t->cfg.relays[relay].key_len) {
        const relay_info_t *r = &t->cfg.relays[relay];
        if (!verify_stun_msg_integrity(msg, size, r->key, r->key_len, PJ_TRUE)) {
            ko_mutex_unlock(t->rrx_mutex);
            PJ_LOG(2, (kSender, "Error: Dropping incoming relay message (integrity check "
                                "failed)."));
            return PJ_TRUE;
        }
        // The integrity attribute is cut off after it has been verified, so the length field in
        // the header has to shrink by the same amount as size. Verification comes first, as it
        // needs the message as it was received.
        const pj_uint16_t len =
            (pj_uint16_t)(((msg[2] << 8) | msg[3]) - STUN_INTEGRITY_ATTR_LEN);
        msg[2] = (pj_uint8_t)(len >> 8);
        msg[3] = (pj_uint8_t)len;
        size -= STUN_INTEGRITY_ATTR_LEN;
    }
    if (type == STUN_MSG_PING_RESPONSE || type == STUN_MSG_PING_PAYLOAD_RESPONSE)
        (void)handle_ping_response(t, relay, (unsigned)iface, msg, size, PJ_FALSE);
    ko_mutex_unlock(t->rrx_mutex);
    return PJ_TRUE;
}

/* ------------------------------------------------------- the interface */

PJ_DEF(pj_status_t) ko_transport_alt_init(pjmedia_transport *tp,
                                          const ko_transport_alt_hooks_t *hooks)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t)
        return PJ_EINVAL;
    if (!t->altnet) {
        t->altnet = PJ_POOL_ZALLOC_T(t->pool, ko_tp_alt_t);
        if (!t->altnet) {
            PJ_LOG(1, (kSender, "alternate network state allocation failed"));
            return PJ_ENOMEM;
        }
        for (int id = KO_TP_ALT_TIMER_ROUND; id <= KO_TP_ALT_TIMER_CHECK; ++id)
            pj_timer_entry_init(&t->altnet->timers[which_of(id)], id, t, &timer_cb);
    }
    return under_altnet(tp, [&](transport_p2p *tt, ko_tp_alt_t *a) {
        /* Again on a live transport: what a test left open is given up. */
        if (a->conns > 1 || a->state != KO_TP_ALT_IDLE) {
            // With open sockets and a state of IDLE, asking for IDLE would return early. Going
            // through TESTING makes the second call do the whole clean-up, timers included.
            set_state_locked(tt, KO_TP_ALT_TESTING);
            set_state_locked(tt, KO_TP_ALT_IDLE);
        }
        a->state = KO_TP_ALT_IDLE;
        // Zeroed memory would read as descriptor 0, and every check for a cellular socket compares
        // with -1.
        a->cell_sock = -1;
        if (a->conns < 1)
            a->conns = 1;
        // The hooks are copied, so the caller's structure is not needed afterwards. A null
        // argument leaves earlier hooks in place.
        if (hooks)
            a->hooks = *hooks;
        a->cell_bytes = a->cell_audio_bytes = a->cell_video_bytes = 0;
        a->over_limit = 0;
        a->test_failures = 0;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_get_view(pjmedia_transport *tp, ko_transport_alt_view_t *out)
{
    if (!out)
        return PJ_EINVAL;
    // Cleared first, so a caller that ignores the status sees zeros and not stale data.
    pj_bzero(out, sizeof(*out));
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) {
        out->active = a->active_addr.addr.sa_family != 0;
        out->use_alt = a->use_alt;
        out->test_state = a->state;
        // -1 means that no test has started yet. The value counts from the start of the last test,
        // not from its verdict.
        out->ms_since_last_check =
            a->test_start_ms ? (pj_int64_t)(ko_tp_now_ms(t) - a->test_start_ms) : -1;
        out->on_default = t->iface0_is_default ? PJ_TRUE : PJ_FALSE;
        out->bind_failure_switch = a->bind_failure_switch;
        out->alt_conns = a->conns > 1 ? a->conns - 1 : 0;
        out->active_addr = a->active_addr;
        out->over_limit = a->over_limit;
        out->test_failures = a->test_failures;
        out->tests_started = a->tests_started;
        out->last_test_flag = a->last_restart;
        out->active_addr_clears = a->active_addr_clears;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_bool_t) ko_transport_alt_has_alternative(pjmedia_transport *tp)
{
    transport_p2p *t = ko_tp_from(tp);
    if (!t || !t->altnet)
        return PJ_FALSE;
    // The active address, the cellular flag and the interface search are three separate steps, so
    // no system query runs under the altnet lock. The answer describes that moment only.
    const Active act = read_active(t, false);
    bool cell = false;
    (void)under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        cell = a->cell_sock != -1;
        return PJ_SUCCESS;
    });
    pj_sockaddr alts[KO_TP_ALT_MAX_ALTS];
    unsigned n = 0;
    return find_interfaces(t, act, cell, alts, &n) == PJ_SUCCESS ? PJ_TRUE : PJ_FALSE;
}

PJ_DEF(pj_status_t) ko_transport_alt_set_use_alt(pjmedia_transport *tp, pj_bool_t on)
{
    return under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        a->use_alt = on ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
}

// Works in three stages: claim the test under the lock, create sockets without it, then install
// them under the lock again. With sockets left from a FINISHED test the first stage already starts
// the rounds. PJ_EPENDING means a test was running and restart was not asked for.
PJ_DEF(pj_status_t) ko_transport_alt_start_network_test(pjmedia_transport *tp, pj_bool_t restart)
{
    bool create = false;
    bool cell = false;
    pj_status_t st = under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) -> pj_status_t {
        // Read before a restart, since going to IDLE also forgets the cellular socket.
        cell = a->cell_sock != -1;
        if (restart) {
            // Drops the old sockets and timers, so a restart goes on to create new sockets.
            set_state_locked(t, KO_TP_ALT_IDLE);
        } else if (a->state == KO_TP_ALT_TESTING) {
            PJ_LOG(4, (kSender, "Testing network conditions is already in progress, pending "
                                "completion."));
            return PJ_EPENDING;
        }
        // Set before the lock is released, so a second caller without restart gets PJ_EPENDING
        // while the sockets are being made.
        a->state = KO_TP_ALT_TESTING;
        if (a->conns <= 1) {
            create = true;
            return PJ_SUCCESS;
        }
        PJ_LOG(4, (kSender, "Testing network conditions: re-use existing alternative sockets"));
        begin_rounds_locked(t);
        ++a->tests_started;
        a->last_restart = restart ? 1 : 0;
        return PJ_SUCCESS;
    });
    if (st != PJ_SUCCESS || !create)
        return st;

    /* Sockets are made with no transport lock held: a socket's lock comes
     * after the transport's. */
    transport_p2p *t = ko_tp_from(tp);
    pj_sockaddr alts[KO_TP_ALT_MAX_ALTS];
    unsigned n = 0;
    ko_transport_active_sock *socks[KO_TP_ALT_MAX_ALTS] = {};
    pj_sockaddr bound[KO_TP_ALT_MAX_ALTS];
    st = find_interfaces(t, read_active(t, false), cell, alts, &n);
    unsigned made = 0;
    if (st == PJ_SUCCESS) {
        made = create_sockets(t, alts, n, socks, bound);
        if (!made)
            st = PJ_EIGNORED;
    }
    return under_altnet(tp, [&](transport_p2p *tt, ko_tp_alt_t *a) -> pj_status_t {
        if (st != PJ_SUCCESS) {
            // The claim is undone, or the state would stay at TESTING and refuse later starts.
            // With no second network the caller gets PJ_EIGNORED.
            ++a->test_failures;
            set_state_locked(tt, KO_TP_ALT_IDLE);
            return st;
        }
        // The lock was free while the sockets were made, so the claim is checked again. Sockets
        // that are no longer needed go to the worker for closing. If another test is running its
        // start counts as success, otherwise the result is PJ_ECANCELLED.
        if (a->state != KO_TP_ALT_TESTING || a->conns > 1) {
            /* Another caller moved the test on meanwhile. */
            for (unsigned i = 0; i < made && a->closing_count < PJ_ARRAY_SIZE(a->closing); ++i)
                a->closing[a->closing_count++] = socks[i];
            (void)ko_sem_post(tt->worker_sem);
            return a->state == KO_TP_ALT_TESTING ? PJ_SUCCESS : PJ_ECANCELLED;
        }
        // Alternatives start at interface 1, as 0 is the active one: two sockets fill 1 and 2 and
        // make conns 3. They must be in place before begin_rounds_locked, whose pings run over
        // conns.
        for (unsigned i = 0; i < made; ++i) {
            tt->ifaces[1 + i].sock[0] = socks[i];
            tt->ifaces[1 + i].addr = bound[i];
        }
        a->conns = 1 + made;
        begin_rounds_locked(tt);
        ++a->tests_started;
        a->last_restart = restart ? 1 : 0;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_set_test_state(pjmedia_transport *tp, int state)
{
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *) {
        // Brings the clean-up of set_state_locked with it, so IDLE closes the sockets. Setting
        // TESTING here arms no timer and sends no pings.
        set_state_locked(t, state);
        return PJ_SUCCESS;
    });
}

// Takes the first alternative without pinging it and posts the same switch event as a successful
// test. bind_failure_switch then selects the separate data limit. The state is left at TESTING on
// success, which holds off a normal start.
PJ_DEF(pj_status_t) ko_transport_alt_switch_on_bind_failure(pjmedia_transport *tp)
{
    transport_p2p *tr = ko_tp_from(tp);
    if (!tr || !tr->altnet)
        return PJ_EINVAL;
    // Read before the altnet lock is taken, because it takes rapi, which comes first in the lock
    // order.
    const Active act = read_active(tr, false);
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) -> pj_status_t {
        t->net_medium = kMediumWifi;
        set_state_locked(t, KO_TP_ALT_TESTING);
        pj_sockaddr alts[KO_TP_ALT_MAX_ALTS];
        unsigned n = 0;
        pj_status_t st = find_interfaces(t, act, a->cell_sock != -1, alts, &n);
        if (st != PJ_SUCCESS) {
            set_state_locked(t, KO_TP_ALT_IDLE);
            return st;
        }
        a->active_addr = alts[0];
        a->bind_failure_switch = 1;
        (void)post_u32(t, KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_ALT_RESULT_SWITCH);
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_report_check(pjmedia_transport *tp, pj_uint32_t value)
{
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *) {
        report_check_locked(t, value);
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_count_sent_bytes(pjmedia_transport *tp, pj_uint64_t bytes)
{
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) {
        // Once the limit is passed, counting stops until ko_transport_alt_init resets the flag, so
        // the switch back is posted once.
        if (!counting_locked(t) || a->over_limit)
            return PJ_SUCCESS;
        a->cell_bytes += bytes;
        const pj_uint64_t kb = a->bind_failure_switch
                                   ? t->cfg.tp.non_def_cell_data_limit_on_bind_failure_in_kbytes
                                   : t->cfg.tp.non_def_cell_data_limit_in_kbytes;
        // A limit of 0 means no limit after a normal switch, but no allowance at all after a bind
        // failure: the first report then passes it. A limit of 100 is reached at 102400 bytes. The
        // bytes are added before the check, so the total can end above the limit.
        if ((kb || a->bind_failure_switch) && a->cell_bytes >= kb * 1024u) {
            a->over_limit = 1;
            PJ_LOG(3, (kSender, "over non-default cellular data limit, switching back to wifi"));
            // With the address cleared, ko_tp_alt_bind_addr no longer offers the cellular one when
            // the socket is bound again.
            pj_bzero(&a->active_addr, sizeof(a->active_addr));
            (void)post_u32(t, KO_TP_EVENT_ALT_NET_TEST_DONE, KO_TP_ALT_RESULT_BACK_TO_WIFI);
        }
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_count_media_bytes(pjmedia_transport *tp, int pt,
                                                       pj_uint64_t bytes)
{
    return under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) {
        if (!counting_locked(t))
            return PJ_SUCCESS;
        // Payload types 95 to 105 count as video and 120 to 125 as audio; others are left out.
        // These totals do not feed the limit and go on growing after it is reached.
        if (pt >= 95 && pt <= 105)
            a->cell_video_bytes += bytes;
        else if (pt >= 120 && pt <= 125)
            a->cell_audio_bytes += bytes;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_clear_active_addr(pjmedia_transport *tp)
{
    return under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        pj_bzero(&a->active_addr, sizeof(a->active_addr));
        ++a->active_addr_clears;
        return PJ_SUCCESS;
    });
}

PJ_DEF(pj_status_t) ko_transport_alt_create_alt_sock(pjmedia_transport *tp)
{
    transport_p2p *t = nullptr;
    if (!alt_of(tp, &t))
        return PJ_EINVAL;
    PJ_LOG(4, (kSender, "separate cellular socket is not supported here"));
    return PJ_EIGNORED;
}

PJ_DEF(pj_status_t) ko_transport_alt_close_alt_sock(pjmedia_transport *tp)
{
    pj_status_t st = under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        forget_cell_sock_locked(a);
        return PJ_SUCCESS;
    });
    // The socket is forgotten, yet PJ_EIGNORED is the normal result. Any other status means that
    // the state was missing or the lock failed.
    return st == PJ_SUCCESS ? PJ_EIGNORED : st;
}

PJ_DEF(pj_bool_t) ko_transport_alt_is_off_default_network(pjmedia_transport *tp)
{
    pj_bool_t off = PJ_FALSE;
    (void)under_altnet(tp, [&](transport_p2p *t, ko_tp_alt_t *a) {
        // A switch forced by a bind failure does not count as being off the default network.
        off = !t->iface0_is_default && !a->bind_failure_switch ? PJ_TRUE : PJ_FALSE;
        return PJ_SUCCESS;
    });
    return off;
}

// Read under the lock, so a 64-bit total is not seen half written on a 32-bit platform. Without
// the state the result is 0, the same as for no traffic.
PJ_DEF(pj_uint64_t) ko_transport_p2p_get_bytes_on_non_def_cell(pjmedia_transport *tp)
{
    pj_uint64_t v = 0;
    (void)under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        v = a->cell_bytes;
        return PJ_SUCCESS;
    });
    return v;
}

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_audio_bytes_on_non_def_cell(pjmedia_transport *tp)
{
    pj_uint64_t v = 0;
    (void)under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        v = a->cell_audio_bytes;
        return PJ_SUCCESS;
    });
    return v;
}

PJ_DEF(pj_uint64_t) ko_transport_p2p_get_video_bytes_on_non_def_cell(pjmedia_transport *tp)
{
    pj_uint64_t v = 0;
    (void)under_altnet(tp, [&](transport_p2p *, ko_tp_alt_t *a) {
        v = a->cell_video_bytes;
        return PJ_SUCCESS;
    });
    return v;
}

// Compares the active address with the system's default one to refresh iface0_is_default, then
// starts a test. The system queries are made before the altnet lock is taken. If a test is already
// running, its PJ_EPENDING is passed to the caller.
PJ_DEF(pj_status_t) ko_transport_p2p_check_network_change(pjmedia_transport *tp)
{
    transport_p2p *t = nullptr;
    if (!alt_of(tp, &t))
        return PJ_EINVAL;
    pj_sockaddr active, def;
    pj_bzero(&active, sizeof(active));
    pj_bzero(&def, sizeof(def));
    pj_status_t st = active_sock_addr(t, &active, false);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (kSender, "Failed to get active socket address: %d", st));
        return st;
    }
    const bool have_default = os_default_iface(active.addr.sa_family, &def) == PJ_SUCCESS;
    const bool present = active_network_present(t, &active);
    bool gone = false;
    st = under_altnet(tp, [&](transport_p2p *tt, ko_tp_alt_t *a) {
        // If the default address cannot be read, interface 0 is taken to be off the default
        // network, and the test then leaves its loss out of the verdict.
        tt->iface0_is_default = have_default && same_ip(&active, &def) ? 1 : 0;
        gone = !present && a->active_addr.addr.sa_family == 0;
        if (gone)
            pj_bzero(&a->active_addr, sizeof(a->active_addr));
        return PJ_SUCCESS;
    });
    if (st != PJ_SUCCESS)
        return st;
    if (gone) {
        PJ_LOG(3, (kSender, "Current active network is no longer available"));
        return PJ_EIGNORED;
    }
    st = ko_transport_alt_start_network_test(tp, PJ_FALSE);
    if (st == PJ_SUCCESS)
        PJ_LOG(4, (kSender, "Start checking network condition"));
    return st;
}

/* ------------------------------------------------------ address helpers */

PJ_DEF(int) ko_transport_has_local_addr(int af)
{
    pj_sockaddr a;
    pj_bzero(&a, sizeof(a));
    if (af == pj_AF_INET())
        return os_default_iface(af, &a) == PJ_SUCCESS && usable_v4(&a) ? 1 : 0;
    if (af != pj_AF_INET6())
        return 0;
    PJ_LOG(4, (kSender, "checking if ipv6 supported"));
    if (os_default_iface(af, &a) != PJ_SUCCESS || a.addr.sa_family != pj_AF_INET6())
        return 0;
    char text[PJ_INET6_ADDRSTRLEN];
    PJ_LOG(4, (kSender, "IPv6 addr %s", ip_text(&a, text, sizeof(text))));
    const pj_uint8_t *b = reinterpret_cast<const pj_uint8_t *>(&a.ipv6.sin6_addr);
    static const pj_uint8_t lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, lo6, 16) == 0)
        return 0;
    // Link-local addresses share their first ten bits, so only the top two bits of the second byte
    // are compared: 0x9a & 0xc0 is 0x80 and is refused, 0xc1 & 0xc0 is 0xc0 and is kept.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return 0;
    return 1;
}

// Setting 2 asks for IPv6, setting 3 follows the family of addr, and any other value means IPv4,
// as does 3 with a null addr. If the host has no address of the chosen family, the other one is
// returned without a check of its own, so the result does not prove that the host is connected.
PJ_DEF(int) ko_transport_select_af(int setting, const pj_sockaddr *addr)
{
    int af = pj_AF_INET();
    if (setting == 2)
        af = pj_AF_INET6();
    else if (setting == 3 && addr && addr->addr.sa_family == pj_AF_INET6())
        af = pj_AF_INET6();
    if (!ko_transport_has_local_addr(af))
        af = ko_transport_other_af(af);
    return af;
}
