/* The relay/peer-to-peer transport's record and what its modules share:
 * the object and worker (ko_transport_p2p.cpp), the control functions
 * signaling calls (ko_transport_p2p_ctl.cpp), relay binding and pinging
 * (ko_transport_relay.cpp), the latency exchange and election
 * (ko_transport_election.cpp), the receive path (ko_transport_io.cpp),
 * the send path (ko_transport_send.cpp), the candidates
 * (ko_transport_cands.cpp), the peer-to-peer checks
 * (ko_transport_p2p_check.cpp) and the alternate network test
 * (ko_transport_alt_network.cpp). Private to the transport folder and its tests. */
#ifndef __KO_TRANSPORT_P2P_INT_H__
#define __KO_TRANSPORT_P2P_INT_H__

#include <pjmedia/transport/ko_transport_p2p.h>
#include <pjmedia/transport/ko_packet_cache.h>
#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/ratecontrol/pj_initial_bwe.h>
#include <pjmedia/ratecontrol/ko_one_side_bwe.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params_bwe.h>

#include <ko_os.h>

#include <pj/ioqueue.h>
#include <pj/lock.h>
#include <pj/os.h>
#include <pj/timer.h>

#include <atomic>
#include <cstdio>
#include <mutex>

typedef struct ko_transport_active_sock ko_transport_active_sock;

/* The sender of the transport's log lines. */
#define KO_TP_SENDER "ko_transport.cc"

#define KO_TP_MAX_RELAYS 8
#define KO_TP_MAX_PEERS 5
#define KO_TP_PROTOCOLS 2
#define KO_TP_EVENT_QUEUE 32
#define KO_TP_EVENT_PAYLOAD 64
#define KO_TP_SEND_SLOTS 8
#define KO_TP_SEND_SLOT_SIZE 4096
#define KO_TP_BIND_RING 16
#define KO_TP_LATENCY_STASH 32
#define KO_TP_MAX_LATENCY_RECORDS 8
#define KO_TP_TIMER_ENTRIES 100
#define KO_TP_UPKEEP_MS 100
#define KO_TP_PING_MIN_INTERVAL_MS 3000
#define KO_TP_RELAY_SILENCE_MS 15000
#define KO_TP_RELAY_STALE_MS 60000
#define KO_TP_MAX_RX_DATAGRAM 2000
#define KO_TP_SAVED_RTCP_MAX 2000
#define KO_TP_MAX_IFACES 5
#define KO_TP_DEVICE_ID_TEXT 80
#define KO_TP_PEER_STREAM_RECORD 36
#define KO_TP_TOKEN_MAX 256
#define KO_TP_KEY_MAX 24
/* Latency bias step of a relay reset (election protocol 0). */
#define KO_TP_BIAS_STEP_MS 100000
#define KO_TP_PRIORITY_UNKNOWN 128

/* Address slots of a relay: UDP first and second family, then TCP. */
enum
{
    KO_TP_SLOT_UDP_FIRST = 0,
    KO_TP_SLOT_UDP_SECOND = 1,
    KO_TP_SLOT_TCP_FIRST = 2,
    KO_TP_SLOT_TCP_SECOND = 3
};

/* Latency entry states and kinds. */
enum
{
    KO_TP_LAT_NONE = 0,
    KO_TP_LAT_UNREACHABLE = 1,
    KO_TP_LAT_MEASURED = 2
};
enum
{
    KO_TP_LAT_KIND_SERVER_TS = 0,   /* one-way value from the relay's time stamp */
    KO_TP_LAT_KIND_RTT = 1,         /* round trip from the local receive time */
    KO_TP_LAT_KIND_ELECTION = 2     /* taken from a received election */
};

typedef struct ko_tp_latency_entry_t
{
    pj_int32_t state;
    pj_int32_t kind;
    pj_int32_t latency;
    pj_uint8_t priority;        /* lower is better */
} ko_tp_latency_entry_t;

typedef struct ko_tp_addr_slot_t
{
    pj_sockaddr addr;
    pj_int32_t set;
} ko_tp_addr_slot_t;

typedef struct relay_info_t
{
    pj_uint32_t id;
    ko_tp_addr_slot_t slots[4];
    pj_int32_t external;
    pj_uint8_t token[KO_TP_TOKEN_MAX];
    pj_uint32_t token_len;
    pj_uint8_t key[KO_TP_KEY_MAX];
    pj_uint32_t key_len;
    pj_int32_t padded;
    ko_tp_latency_entry_t peer_lat[KO_TP_MAX_PEERS][KO_TP_PROTOCOLS];
    ko_tp_latency_entry_t own_lat[KO_TP_PROTOCOLS];
    pj_int32_t mark;            /* 0 unused, 1 paused peers only, 2 in use */
    pj_int32_t latency_sent;
} relay_info_t;

typedef struct ko_tp_bind_ring_entry_t
{
    pj_uint64_t wall_ms;
    pj_uint8_t tid[STUN_TID_LEN];
    pj_int32_t carried_sub;
} ko_tp_bind_ring_entry_t;

/* One protocol's binding to one relay. */
typedef struct ko_tp_bind_rec_t
{
    pj_int32_t bound;
    pj_int32_t retries;
    pj_uint64_t last_req_ms;        /* monotonic; 0 never */
    pj_uint64_t last_req_wall_ms;
    pj_uint16_t last_type;
    ko_tp_bind_ring_entry_t ring[KO_TP_BIND_RING];
    unsigned ring_next;
    unsigned ring_count;
    pj_int32_t sub_pending;
} ko_tp_bind_rec_t;

typedef struct rtt_stat_t
{
    pj_uint32_t count;
    pj_int32_t max;
    pj_int32_t min;
    pj_int32_t last;
    pj_int32_t avg;
    float mean;
    pj_int32_t sum_sq;
    FILE *log_file;
    pj_uint64_t log_start_ms;
} rtt_stat_t;

typedef struct connection_t
{
    relay_info_t *relay;
    pj_int32_t bound;
    ko_tp_bind_rec_t bind[KO_TP_PROTOCOLS];
    pj_uint64_t last_rx_ms;         /* monotonic; 0 never */
    pj_uint32_t ping_requests;
    pj_uint32_t ping_responses;
    pj_uint64_t last_ping_ms;
    pj_uint64_t last_pong_ms;
    rtt_stat_t rtt;
} connection_t;

typedef struct peer_info_t
{
    char device_id[KO_TP_DEVICE_ID_TEXT];
    pj_uint16_t pid;
    pj_uint8_t streams[KO_TP_PEER_STREAM_RECORD];
    pj_int32_t abs_rtt;             /* ms, 0 unknown */
    pj_int32_t best_rx_relay;       /* -1 none */
    pj_int32_t paused;
    pj_uint16_t af;
    pj_int32_t net_medium;          /* 1 cellular, 2 wifi, 3 none/unknown */
    pj_int32_t has_round;
    pj_uint8_t round;
    pj_int32_t connected;
} peer_info_t;

/* The 44-byte relay latency record of RelayLatency messages and relay
 * elections. */
typedef struct ko_tp_latency_record_t
{
    pj_sockaddr addr;
    pj_uint32_t latency;
    pj_uint8_t priority;
    pj_uint8_t pad[11];
} ko_tp_latency_record_t;

typedef struct ko_tp_stash_entry_t
{
    char device_id[KO_TP_DEVICE_ID_TEXT];
    ko_tp_latency_record_t records[KO_TP_MAX_LATENCY_RECORDS];
    unsigned count;
} ko_tp_stash_entry_t;

typedef struct transport_p2p_config
{
    voip_tp_params_t tp;
    voip_re_params_t re;
    voip_xor_cipher_params_t xor_cipher;
    voip_sfu_params_t sfu;
    pj_int32_t save_early_rtcp;
    pj_int32_t magic_sel;           /* 2 cookie, 1 alternative */
    pj_int32_t rx_start_rule;
    pj_int32_t p2p_enabled;
    pj_int32_t callee;
    pj_uint8_t p2p_tx_key[KO_TRANSPORT_P2P_KEY_SIZE];
    pj_uint8_t p2p_rx_key[KO_TRANSPORT_P2P_KEY_SIZE];
    peer_info_t peers[KO_TP_MAX_PEERS];
    unsigned peer_count;
    relay_info_t relays[KO_TP_MAX_RELAYS];
    unsigned relay_count;
    pj_uint8_t round;               /* 6 bits */
    ko_tp_stash_entry_t stash[KO_TP_LATENCY_STASH];
    unsigned stash_count;
    pj_int32_t stash_tid;           /* highest stashed transaction id, -1 none */
    pj_int32_t relay_tid;           /* -1 at creation; above 0: group call */
    pj_uint8_t relay_key[KO_TP_KEY_MAX];
    unsigned relay_key_len;
    pj_int32_t padded;
    pj_uint8_t prev_tid[STUN_TID_LEN];
    pj_uint8_t cur_tid[STUN_TID_LEN];
    pj_int32_t bias;
    pj_int32_t elected_latency;
    pj_int32_t elected_relay;       /* -1 none */
    ko_transport_cand_t remote_cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned remote_cand_count;
    pj_int32_t allow_external;
    stream_subscription_set_t subs;
    pj_uint32_t first_rx_ssrc;
} transport_p2p_config;

/* The latencies one peer reported last. */
typedef struct ko_tp_latency_set_t
{
    char peer[KO_TRANSPORT_P2P_JID_TEXT];
    unsigned count;
    ko_transport_relay_latency_t entries[KO_TRANSPORT_P2P_MAX_LATENCIES];
} ko_tp_latency_set_t;

typedef struct cbq_item_t
{
    int code;
    pj_uint8_t *payload;            /* KO_TP_EVENT_PAYLOAD bytes */
    unsigned len;
} cbq_item_t;

/* A send slot: a packet on its way to a socket. Control messages built
 * under the transport's locks are queued in a slot and sent by a thread
 * that holds none (the sockets call back into the transport under their
 * own locks, so a socket lock is only ever taken after, never before,
 * the transport's). */
typedef struct ko_tp_send_slot_t
{
    pj_ioqueue_op_key_t key;        /* first: completions give it back */
    pj_int32_t in_use;
    pj_int32_t queued;              /* waits for ko_tp_flush_sends */
    pj_uint8_t *buf;
    pj_size_t len;
    pj_sockaddr dest;
    unsigned iface;
    int proto;
} ko_tp_send_slot_t;

/* One local interface: its sockets and address; 0 is the default one. */
typedef struct ko_tp_iface_t
{
    ko_transport_active_sock *sock[KO_TP_PROTOCOLS];
    pj_sockaddr addr;
} ko_tp_iface_t;

/* The counters the send and receive paths keep. */
typedef struct ko_tp_stats_t
{
    pj_uint64_t tx_bytes, rx_bytes;
    pj_uint64_t tx_rtcp_bytes, tx_rtcp_pkts;
    pj_uint64_t tx_video_bytes, tx_video_pkts, tx_video_fec_bytes, tx_video_fec_pkts;
    pj_uint64_t tx_audio_bytes, tx_audio_pkts, tx_audio_fec_bytes, tx_audio_fec_pkts;
    pj_uint64_t ping_bytes, ping_pkts, bind_bytes, bind_pkts, probe_bytes, probe_pkts;
    pj_uint64_t p2p_neg_bytes, p2p_neg_pkts;
    pj_uint64_t resent_pkts, resent_bytes, unknown_pkts, unknown_bytes;
    pj_uint64_t rtp_tx_p2p, rtp_tx_relay, rtp_tx_p2p_at_rx, rtp_tx_relay_at_rx;
    pj_uint64_t rtp_rx_p2p, rtp_rx_relay;
    pj_uint64_t rx_pkts, rx_dropped_oversize, rx_dropped_unknown_src, rx_dropped_destroying;
    pj_uint32_t send_slot_refusals;
} ko_tp_stats_t;

/* The transport's clock: monotonic and wall-clock milliseconds. Tests put
 * a scripted one here; the default reads the system's clocks. */
typedef struct ko_tp_clock_t
{
    pj_uint64_t (*mono_ms)(void *user);
    pj_uint64_t (*wall_ms)(void *user);
    void *user;
} ko_tp_clock_t;

struct transport_p2p
{
    pjmedia_transport base;         /* first: reached through it; user data the call context */
    pj_pool_t *pool;
    pjmedia_endpt *endpt;
    pj_ioqueue_t *ioqueue;
    ko_sem_t *worker_sem;
    transport_p2p_config cfg;

    ko_tp_send_slot_t send_slots[KO_TP_SEND_SLOTS];
    unsigned last_send_slot;
    pj_mutex_t *ioq_key_cache;      /* "ioq_key_cache": leaf lock of the slots */

    /* Set under the API lock, read by the receive threads under the
     * alternative network's lock. */
    std::atomic<int> net_medium;
    unsigned mtu;

    ko_transport_cand_t local_cands[KO_TRANSPORT_P2P_MAX_CANDS];
    unsigned local_cand_count;
    unsigned local_cand_generation;

    ko_tp_iface_t ifaces[KO_TP_MAX_IFACES];
    unsigned num_conns;
    pj_int32_t iface0_is_default;
    pj_int32_t non_default_cellular;
    pj_uint8_t alt_settings[24];

    std::atomic<pj_int32_t> best_cand_pair_idx;   /* -1: media goes through the relay */
    std::atomic<pj_int32_t> started;

    ko_transport_p2p_cbs_t cbs;     /* on_event: the signaling's callback */
    void *cb_user;

    ko_mutex_t *rrx_mutex;
    ko_mutex_t *list_mutex;
    ko_mutex_t *rapi_mutex;
    ko_mutex_t *rc_mutex;
    ko_mutex_t *altnet_mutex;

    pj_sockaddr media_dest;
    pj_uint64_t media_dest_changed_ms;
    connection_t conns[KO_TP_MAX_RELAYS];

    unsigned relay_resets;
    unsigned p2p_to_relay_switches;
    unsigned p2p_failures;
    unsigned pair_failures_after_switch;
    pj_uint64_t last_p2p_rx_ms;
    pj_uint64_t p2p_off_ms;
    pj_int32_t network_changed;
    pj_int32_t p2p_runtime_enabled;

    pj_timer_heap_t *timer_heap;
    pj_timer_entry upkeep_timer;
    pj_thread_t *worker;
    /* Read by the worker, the I/O threads and the senders. */
    std::atomic<pj_int32_t> running;
    std::atomic<pj_int32_t> stopping;
    pj_mutex_t *wt_mutex;           /* "tp_p2p-wt-mutex": start and stop only */
    pj_bool_t manual_worker;        /* tests step the worker themselves */
    pj_uint64_t last_upkeep_ms;

    pj_uint64_t bind_start_ms;
    pj_uint64_t bind_restart_ms;
    pj_int32_t relays_reset;
    pj_uint16_t refl_port_lo, refl_port_hi;
    pj_sockaddr first_refl_addr;
    pj_uint64_t last_refl_ms;
    pj_int32_t relay_active;
    pj_uint64_t relay_active_ms;
    pj_uint64_t first_bind_ms;
    pj_uint32_t alloc_error_mask;
    pj_uint64_t last_relay_reset_ms;

    ko_packet_cache *packet_cache;

    pj_uint64_t last_rx_ms;
    pj_int32_t rx_started;
    ko_sem_t *pipeline_sem;
    pj_int32_t pipeline_ready;
    pj_uint64_t rx_stopped_ms;
    pj_int32_t rtp_received;
    int last_rx_relay;              /* -1 none */
    pj_uint64_t last_tick10_ms, last_tick13_ms;
    pj_int32_t tick10_posted, tick13_posted;

    cbq_item_t cbq[KO_TP_EVENT_QUEUE];
    unsigned cbq_write, cbq_read;
    pj_mutex_t *cbq_mutex;          /* "tp_p2p-cbq-mutex": leaf, recursive */

    pj_int32_t media_started;
    pj_int32_t self_paused;
    ko_tp_stats_t stats;
    pj_int32_t binds_failed_posted;

    pj_uint8_t saved_rtcp[KO_TP_SAVED_RTCP_MAX];
    unsigned saved_rtcp_len;
    pj_uint8_t scrambler_seed[4];

    pj_int32_t attach_count;
    void *stream_user;
    pjmedia_transport_rtp_cb *rtp_cb;
    pjmedia_transport_rtcp_cb *rtcp_cb;
    /* Takes the rollover counter a vorn message carries (the SRTP transport
     * above installs it, ko_transport_p2p_set_rx_roc_hook); under rrx. */
    pj_status_t (*rx_roc_fn)(void *user, pj_uint32_t ssrc, pj_uint32_t roc);
    void *rx_roc_user;

    pj_initial_bwe *init_bwe;
    ko_one_side_bwe *one_side_bwe;

    int proto;                      /* 0 UDP, 1 TCP */
    pj_int32_t tcp_created;
    pj_int32_t elected_external;
    pj_int32_t tcp_closed;
    std::atomic<pj_int32_t> destroying;
    pj_int32_t probing_alloc;
    pj_int32_t simultaneous_tcp;
    pj_int32_t tcp_sock_wanted;     /* the TCP socket is made outside the locks */
    pj_int32_t tcp_close_pending;   /* and closed there */

    pj_uint8_t pt_map_flag;
    pj_uint32_t pt_map;
    const void *rtcp_kind_data;
    pj_uint64_t time_base;
    int relay_af;
    ko_tp_clock_t clock;
    ko_transport_p2p_env_t env;

    /* What signaling reads back, under its own leaf lock (never held
     * while another lock is taken or across a callback): the relay view,
     * the last latencies applied per peer, the options as applied and the
     * steering calls made. */
    std::mutex *ctl_lock;
    ko_tp_latency_set_t latencies[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES];
    unsigned latency_set_count;
    ko_transport_p2p_relay_view_t relay_view;
    ko_transport_p2p_opts_view_t opts;
    ko_transport_p2p_steer_view_t steer;
    /* Under list: the stream estimators told of resets, whether each
     * peer-to-peer key was given. */
    void *stream_bwes[KO_TRANSPORT_P2P_MAX_STREAM_BWES];
    unsigned stream_bwe_count;
    pj_bool_t has_tx_key, has_rx_key;

    /* The send path's own state. */
    std::atomic<pj_uint32_t> vorn_seq;      /* last vorn sequence number given */
    std::atomic<pj_int32_t> vorn_seq_all;   /* scheme 0 numbers every packet */
    /* The peer's uplink bandwidth (kbps) read when the media destination
     * last changed; 0 none (no forwarding-server session sets it here). */
    pj_uint16_t dest_change_uplink_kbps;
    std::atomic<pj_uint32_t> send_calls;
    /* Under ioq_key_cache: the throttled logs' counters and the last
     * destination sent to. */
    pj_uint32_t send_errors;
    pj_uint32_t scrambled_pkts;
    pj_uint64_t last_tx_log_ms;             /* 0: not logged yet */
    pj_sockaddr last_tx_dest;
    pj_uint64_t tx_vorn_bytes;              /* added by the vorn wrapping */
    /* The receive path's own state, under rrx unless said otherwise. */
    pj_uint64_t rx_stop_total_ms;       /* silence summed over the stops */
    pj_uint64_t first_video_rx_ms;      /* 0 none yet */
    pj_sockaddr last_rx_src;
    std::atomic<int> last_rx_pair;      /* pair of the last packet, -1 relay */
    std::atomic<pj_int32_t> peer_paused; /* written by the pause events */
    unsigned xor_rx_count;              /* for the every-128th log line */
    pj_uint64_t vorn_rx_bytes;
    pj_uint64_t rx_dropped_before_accept;
    pj_uint64_t rx_dropped_peer;        /* sources no pair is checked for */
    /* The control interface's own state. */
    std::atomic<void *> traffic_shaper; /* told of resent bytes; NULL none */
    pj_sockaddr last_rx_src_copy;       /* under ioq_key_cache: for the read-back */
    unsigned p2p_net_switch_fallbacks;  /* under list */
    /* The alternate network test's state, under altnet. */
    struct ko_tp_alt_t *altnet;

    /* The peer-to-peer checks' state, under list. */
    struct ko_tp_cand_pair_t *cand_pairs;   /* KO_TP_MAX_CAND_PAIRS, from the pool */
    unsigned cand_pair_count;
    pj_int32_t is_follower_in_p2p_duplex;   /* the peer chose the pair: no own checks */
    pj_uint64_t best_cand_ts;               /* last change of the pair in use; 0 unset */
    pj_int32_t p2p_resp_ok;                 /* binding responses that matched */
    rtt_stat_t p2p_rtt, relay_rtt;          /* round trips of the two paths, ms */
    pj_uint8_t p2p_tid[STUN_TID_LEN];       /* last check transaction id given */
};

/* The record behind a transport of this kind, or NULL. */
transport_p2p *ko_tp_from(pjmedia_transport *tp);

/* ---------------------------------------------------- clock and logging */

/* Test seam: a scripted clock, and with manual set no worker thread is
 * made: the test runs the worker's loop with ko_tp_step. */
pj_status_t ko_tp_set_clock(transport_p2p *t, const ko_tp_clock_t *clock, pj_bool_t manual);
/* One pass of the worker's loop: the upkeep when 100 ms passed on the
 * transport's clock, the event queue drained, the prober paced. */
pj_status_t ko_tp_step(transport_p2p *t);

pj_uint64_t ko_tp_now_ms(const transport_p2p *t);
pj_uint64_t ko_tp_wall_ms(const transport_p2p *t);
/* "UDP", "TCP" or "Undefined". */
const char *ko_tp_proto_name(int proto);

/* f() under m: m's lock error, else f's status. */
template <typename F> pj_status_t ko_tp_under(ko_mutex_t *m, F f)
{
    pj_status_t st = ko_mutex_lock(m);
    if (st != PJ_SUCCESS)
        return st;
    st = f();
    (void)ko_mutex_unlock(m);
    return st;
}

/* ------------------------------------------------------ the object */

pj_status_t ko_transport_post_event(transport_p2p *t, int code, const void *payload,
                                    unsigned len);
/* A copy of the event callbacks and their user data, taken under the
 * event queue's lock so that none is held while one runs. */
void ko_tp_take_cbs(transport_p2p *t, ko_transport_p2p_cbs_t *cbs, void **user);
void ko_transport_lock_all(transport_p2p *t);
void ko_transport_unlock_all(transport_p2p *t);
/* Whether one of the n mutexes is held by the calling thread (logged and
 * recorded when none is). A mutex left unchecked (a second transport in
 * the process: the runtime checks one mutex per level) keeps no holder,
 * so the question cannot be answered and passes. */
pj_bool_t ko_tp_assert_held(ko_mutex_t *const *mutexes, unsigned n);
/* Needs rrx, rapi or rc held; NULL with a log line for a bad index. */
connection_t *ko_transport_get_relay_conn(transport_p2p *t, int idx);
pj_status_t start_worker_thread(transport_p2p *t);
pj_status_t stop_worker_thread_and_timer(transport_p2p *t);
/* The upkeep timer's body. */
void ko_tp_upkeep(transport_p2p *t);

/* ------------------------------------------------------- send and receive */

/* Queues a copy for ko_tp_flush_sends and wakes the worker: 70014 when
 * no slot is free (counted), 70006 without the socket. */
pj_status_t ko_tp_queue_send(transport_p2p *t, unsigned iface, int proto, const void *data,
                             pj_size_t len, const pj_sockaddr *dest);
/* Sends what is queued, closes a TCP socket given up and makes the one
 * asked for; called with no transport lock held. */
void ko_tp_flush_sends(transport_p2p *t);
/* The socket callbacks. */
pj_bool_t ko_tp_on_data_recvfrom(ko_transport_active_sock *sock, void *data, pj_size_t size,
                                 const pj_sockaddr_t *src, int addr_len, pj_status_t status);
pj_bool_t ko_tp_on_data_sent(ko_transport_active_sock *sock, pj_ioqueue_op_key_t *key,
                             pj_ssize_t sent);
pj_bool_t ko_tp_on_connect_complete(ko_transport_active_sock *sock, const pj_sockaddr_t *addr,
                                    pj_status_t status);
/* ::ffff:a.b.c.d from a dual-stack socket is the IPv4 peer a.b.c.d; any
 * other source is copied as it is. */
pj_status_t ko_tp_normalise_source(const pj_sockaddr *in, pj_sockaddr *out);
/* One received datagram (the socket callback and the fuzz seam). */
pj_status_t ko_tp_receive(transport_p2p *t, unsigned iface, void *data, pj_size_t size,
                          const pj_sockaddr *src);

/* ------------------------------------------- relay binding and pinging */

pj_status_t relay_bind(transport_p2p *t, connection_t *conn, const pj_sockaddr *dest,
                       pj_bool_t allocate, int proto);
pj_status_t ko_tp_bind_round(transport_p2p *t);
pj_status_t ko_tp_bind_relay(transport_p2p *t, int idx, int proto, pj_bool_t forced);
void ko_tp_ping_round(transport_p2p *t);
void ko_tp_binds_failed_check(transport_p2p *t);
void ko_tp_relay_liveness(transport_p2p *t);
void ko_tp_rebind_stale_relays(transport_p2p *t, pj_bool_t forced);
pj_status_t handle_relay_stun_msg(transport_p2p *t, int relay_idx, int proto, pj_uint8_t *msg,
                                  pj_size_t size);
pj_status_t handle_ping_response(transport_p2p *t, int relay_idx, unsigned iface,
                                 const pj_uint8_t *msg, pj_size_t size, pj_bool_t verified);
pj_status_t handle_legacy_ping_reply(transport_p2p *t, int relay_idx, const char *fmt_new);
pj_status_t handle_allocate_response(transport_p2p *t, int relay_idx, int proto,
                                     const pj_uint8_t *msg, pj_size_t size);
void reset_relays_info(transport_p2p *t);
void rtt_stat_add(rtt_stat_t *st, pj_int32_t sample, pj_uint64_t now_ms);
/* The relay's first address of the current protocol, or NULL. */
const pj_sockaddr *ko_transport_get_relay_endpoint_addr(transport_p2p *t, connection_t *conn);
/* Relay index with a set slot equal to addr, *slot_proto its protocol; -1. */
int find_relay_by_addr(const relay_info_t *relays, unsigned count, const pj_sockaddr *addr,
                       int *slot_proto);
relay_info_t *relay_info_at(transport_p2p_config *cfg, int idx);
peer_info_t *peer_info_at(transport_p2p_config *cfg, int idx);
/* Creates the socket of a protocol on interface 0 when missing. */
pj_status_t ko_tp_create_sock(transport_p2p *t, int proto);
/* Sets the protocol in use (creating its socket) and resets the relays. */
pj_status_t ko_tp_set_protocol(transport_p2p *t, int proto);
pj_status_t set_best_transport_protocol(transport_p2p *t, int proto);
/* Maximum bind retries of a protocol (2 with IPv6 or the limit switch). */
unsigned ko_tp_max_bind_retries(const transport_p2p *t, int proto);
void ko_tp_on_tcp_connected(transport_p2p *t, const pj_sockaddr *addr);

/* ---------------------------------------- latency exchange and election */

/* An own latency sample from an allocate response (after the bind); under
 * rapi (checked). */
void ko_tp_own_latency_from_alloc(transport_p2p *t, int relay_idx, int proto,
                                  const pj_uint8_t tid[STUN_TID_LEN], pj_uint64_t server_ts,
                                  pj_bool_t has_priority, pj_uint8_t priority,
                                  pj_uint64_t rx_wall_ms);
pj_status_t set_remote_relay_latencies(transport_p2p *t, const char *device_id,
                                       pj_int32_t transaction_id,
                                       const ko_tp_latency_record_t *records, unsigned count);
pj_status_t apply_relay_latencies(transport_p2p_config *cfg, const char *device_id,
                                  const ko_tp_latency_record_t *records, unsigned count);
int unpack_and_apply_relay_latency(transport_p2p_config *cfg, int relay_idx, int peer_idx,
                                   pj_uint32_t value, pj_uint8_t priority, int proto);
pj_status_t find_best_relay(transport_p2p *t, int peer_idx, int *relay, pj_int32_t *sum,
                            pj_int32_t *ref_latency);
pj_status_t update_best_relays(transport_p2p *t);
/* Applies the stashed latency messages of the installed transaction id
 * and reruns the election; under lock-all. */
pj_status_t ko_tp_apply_stashed_latencies(transport_p2p *t);
/* The encoded own latency of a relay for sending. */
pj_uint32_t ko_tp_encode_latency(const transport_p2p_config *cfg, int proto,
                                 const ko_tp_latency_entry_t *own);
/* N better than O within a round. */
pj_bool_t ko_tp_latency_better(const ko_tp_latency_entry_t *n, const ko_tp_latency_entry_t *o);

/* ------------------- latency exchange and election: the election's helpers */

/* Points the media destination at addr when it differs, recording the time
 * of the change; relay_idx is the relay the address belongs to (its
 * external flag is remembered). Under rapi. */
void ko_tp_set_media_dest(transport_p2p *t, int relay_idx, const pj_sockaddr *addr);
/* The same with the relay's first address of protocol proto; nothing when
 * that slot is not set. */
void ko_tp_set_media_dest_to_relay(transport_p2p *t, int relay_idx, int proto);
/* Recomputes every relay's mark from the peers' best receive relays. */
void ko_tp_update_relay_marks(transport_p2p_config *cfg);
/* Stores value as the absolute round trip of peer peer_idx when
 * timestamp_source is 1 or 2 and the value is absolute; whether it was
 * stored. */
pj_bool_t ko_tp_store_peer_abs_rtt(transport_p2p *t, int peer_idx, pj_int32_t value,
                                   pj_bool_t absolute);
/* Index of the peer with this device id, or -1. */
int ko_tp_find_peer(const transport_p2p_config *cfg, const char *device_id);

/* ------------------------------------------------------------ the send path */

/* Payload-type classes of the send path, in the order the counters test
 * them. */
enum
{
    KO_TP_PT_UNKNOWN = 0,
    KO_TP_PT_VIDEO_FEC,
    KO_TP_PT_VIDEO,
    KO_TP_PT_AUDIO,
    KO_TP_PT_AUDIO_FEC,
    KO_TP_PT_RTCP
};
/* The class of payload type pt (the low 7 bits of the second byte), by the
 * payload-type map when its flag is set. */
int ko_tp_pt_class(const transport_p2p *t, int pt);
/* The send path of RTP and RTCP packets (operation send_rtp3): caches
 * audio and video, wraps for the forwarding server, sends over the relay.
 * 70013 not started, 70008 without an interface, 70011 without a free send
 * slot; 0 for a packet dropped on purpose. */
pj_status_t ko_tp_send_rtp(transport_p2p *t, const void *pkt, pj_size_t size, pj_uint32_t flags,
                           int pt);
/* Operation resend_rtp: sends the cached packet (kind 1 audio, 2 video,
 * sequence seq) again unless it was sent at most threshold_ms ago (70020),
 * too often (70010), or is of a droppable layer (70020). 70006 not cached,
 * 70008 without a path. *sent the bytes with IP and UDP header. */
pj_status_t ko_tp_resend_rtp(transport_p2p *t, int kind, pj_uint16_t seq, unsigned threshold_ms,
                             pj_size_t *sent);
/* The next free send slot after the one taken last, marked in use; -1 when
 * all are in use (the refusal is counted). */
int ko_transport_alloc_send_buf(transport_p2p *t);
void ko_transport_release_send_buf(transport_p2p *t, int slot);
/* Sends the *len bytes in slot's buffer to dest through sock, scrambled
 * first when the xor_cipher section is on (*len grows by the prefix). A
 * pending UDP send keeps the slot until its completion and counts as
 * success; otherwise the slot is released. 70006 without a socket. */
pj_status_t ko_transport_sendto(transport_p2p *t, ko_transport_active_sock *sock, int slot,
                                pj_ssize_t *len, unsigned flags, const pj_sockaddr *dest);
/* Counts a sent packet of payload type pt, bytes with IP and UDP header. */
void update_send_rtp_stat(transport_p2p *t, int pt, pj_uint64_t bytes, pj_bool_t via_p2p);
/* 28 for an IPv4 relay family, 48 for IPv6, else 0. */
unsigned ko_tp_ip_udp_overhead(const transport_p2p *t);
/* ------------------------------------------------- receive path */

/* Sender SSRC (RTCP) or SSRC (RTP) position and the packet classes. */
pj_bool_t ko_tp_is_rtcp_pkt(const pj_uint8_t *p, pj_size_t len);
/* RTP of payload type 95..105, or RTCP of a video stream: by the peers'
 * video SSRCs with the payload-type map, else by bit 4 of its first
 * byte. Takes rapi for the peers' streams; call it with rapi free. */
pj_bool_t ko_tp_is_video_pkt(transport_p2p *t, const pj_uint8_t *p, pj_size_t len);
/* The receive-traffic check: kRxTrafficStarted and kRxTrafficStopped.
 * The send path runs it on every packet sent; takes rrx. */
void ko_tp_check_rx_traffic(transport_p2p *t);
/* One media packet up to the attached stream, with no transport lock
 * held (checked): the media-pipeline wait, the RTCP video split and the
 * early RTCP kept for attach. */
pj_status_t handle_incoming_traffic(transport_p2p *t, pj_uint8_t *pkt, pj_size_t len,
                                    unsigned wait_ms, pj_bool_t save_early_rtcp);

/* ------------------------------------------------- the control interface */

/* Resets the stream estimators the call gave: media changed path. Under
 * list (checked). */
void ko_tp_reset_stream_bwes(transport_p2p *t);
/* Whether a candidate pair is being checked or has succeeded; under list. */
pj_bool_t ko_tp_p2p_negotiating(const transport_p2p *t);

/* ------------------------------------------- alternate network test */

enum
{
    KO_TP_ALT_TIMER_ROUND = 2,
    KO_TP_ALT_TIMER_EVAL = 3,
    KO_TP_ALT_TIMER_CHECK = 4
};
#define KO_TP_ALT_MAX_ALTS (KO_TP_MAX_IFACES - 1)

typedef struct ko_tp_alt_test_t
{
    pj_uint32_t pongs[KO_TP_MAX_IFACES];
    pj_uint64_t first_pong_ms[KO_TP_MAX_IFACES];
    pj_uint64_t last_pong_ms[KO_TP_MAX_IFACES];
    unsigned rounds;
    pj_uint8_t tid[STUN_TID_LEN];
    pj_sockaddr target;             /* the relay address pinged; zero none */
    pj_uint64_t round_ms;           /* last round's time */
} ko_tp_alt_test_t;

typedef struct ko_tp_alt_t
{
    pj_int32_t state;
    pj_int32_t on_default;          /* the active socket is on the default interface */
    pj_int32_t bind_failure_switch;
    pj_int32_t use_alt;             /* the call's flag */
    pj_sockaddr active_addr;        /* zero: none */
    ko_transport_alt_hooks_t hooks;
    int cell_sock;                  /* -1 none */
    ko_tp_alt_test_t test;
    pj_uint64_t test_start_ms;      /* 0 never */
    pj_timer_entry timers[3];       /* ids 2, 3, 4 */
    pj_uint64_t due_ms[3];          /* on the transport's clock */
    pj_int32_t armed[3];
    unsigned conns;                 /* connection count: 1 + alternative sockets */
    pj_uint64_t cell_bytes, cell_audio_bytes, cell_video_bytes;
    pj_int32_t over_limit;
    unsigned test_failures;
    unsigned tests_started, active_addr_clears;   /* what the call's tests read */
    pj_int32_t last_restart;
    /* Sockets given up; closed by the worker, which also sends on them. */
    ko_transport_active_sock *closing[KO_TP_ALT_MAX_ALTS * KO_TP_PROTOCOLS];
    unsigned closing_count;
} ko_tp_alt_t;

/* Fires the test's timer entries that are due on the transport's clock;
 * the worker and ko_tp_step call it with no transport lock held. Also
 * closes the alternative sockets given up. */
void ko_tp_alt_poll(transport_p2p *t);
/* Closes every alternative socket; at destroy, after the worker stopped. */
void ko_tp_alt_release(transport_p2p *t);
/* A ping answered through interface iface (tid of the answer, rrx may be
 * held). */
void ko_tp_alt_on_pong(transport_p2p *t, unsigned iface, const pj_uint8_t tid[STUN_TID_LEN]);
/* The socket's interface 1..4 under altnet, 0 for interface 0, -1 none. */
int ko_tp_alt_iface_of(transport_p2p *t, ko_transport_active_sock *sock);
/* The socket of interface iface (1..4) under altnet, or NULL. */
ko_transport_active_sock *ko_tp_alt_sock(transport_p2p *t, unsigned iface);
/* The datagram of an alternative socket (its receive callback). */
pj_bool_t ko_tp_alt_on_data_recvfrom(transport_p2p *t, ko_transport_active_sock *sock,
                                     int iface, void *data, pj_size_t size,
                                     const pj_sockaddr *src);
/* The alternate-network ping of the send path: true with *target set when
 * the packet goes inside a ping to the test's target. */
pj_bool_t ko_tp_alt_ping_target(transport_p2p *t, pj_sockaddr *target);
/* Sends a ping with payload of size bytes (0: none) to relay idx through
 * interface iface's UDP socket, without the ping interval; queued. */
/* Where interface 0's sockets bind while an alternative interface is
 * taken (that interface is then not the default one); false otherwise. */
pj_bool_t ko_tp_alt_bind_addr(transport_p2p *t, pj_sockaddr *out);
pj_status_t ko_tp_ping_relay_sized(transport_p2p *t, int idx, unsigned iface, pj_size_t size,
                                   const pj_sockaddr *dest);

/* ------------------------------- peer-to-peer candidates and checks */

#define KO_TP_MAX_CAND_PAIRS 100
#define KO_TP_PAIR_TIDS 80
#define KO_TP_PAIR_MAX_ATTEMPTS 20
#define KO_TP_CAND_PEER_REFLEXIVE 1
/* Silence after which a pair in use counts as dead. */
#define KO_TP_P2P_SILENCE_MS 5000

enum
{
    KO_TP_PAIR_WAITING = 0,
    KO_TP_PAIR_IN_PROGRESS = 1,
    KO_TP_PAIR_FAILED = 2,
    KO_TP_PAIR_SUCCEEDED = 3
};

typedef struct ko_tp_cand_pair_t
{
    ko_transport_cand_t *lcand;     /* into local_cands / cfg.remote_cands */
    ko_transport_cand_t *rcand;
    pj_uint32_t priority;
    pj_int32_t state;
    pj_uint64_t last_req_ms;
    pj_uint32_t attempts;
    pj_int32_t triggered;           /* this side answered a request on it */
    pj_uint8_t tids[KO_TP_PAIR_TIDS][STUN_TID_LEN];
    unsigned tid_next;
    pj_uint64_t success_ms;
    /* A check whose integrity verified came over the pair: only then is
     * media from its remote address taken. */
    pj_int32_t verified;
    pj_uint64_t last_resp_ms;       /* last matched response; 0 none */
} ko_tp_cand_pair_t;

/* min(l, r) * 256 + max(l, r) of the candidates' type values. */
pj_uint32_t pair_priority(const ko_transport_cand_t *l, const ko_transport_cand_t *r);
/* Appends a pair (no sort); its index, or -1 when refused or full. */
int add_cand_pair(transport_p2p *t, ko_transport_cand_t *l, ko_transport_cand_t *r);
void ko_p2p_sort_cand_pairs(transport_p2p *t);
/* Pairs for new candidates, sorted; under list. */
pj_status_t update_cand_pairs_with_local(transport_p2p *t, ko_transport_cand_t *cands,
                                         unsigned count);
pj_status_t update_cand_pairs_with_remote(transport_p2p *t, ko_transport_cand_t *cands,
                                          unsigned count);
void ko_p2p_update_remote_cand_priority(transport_p2p *t, const ko_transport_cand_t *rcand);
void update_best_cand_pair(transport_p2p *t);
/* The 100 ms checks; under list (checked). */
void ko_p2p_check_tick(transport_p2p *t);
void ko_p2p_port_predict_local(transport_p2p *t);
pj_status_t send_request(transport_p2p *t, int idx, pj_bool_t port_predicting);
pj_bool_t is_peer_msg(transport_p2p *t, const void *data, pj_size_t len);
/* A peer check message from src on conn; under list. */
pj_status_t ko_p2p_on_peer_msg(transport_p2p *t, struct ko_tp_iface_t *conn, const pj_uint8_t *msg,
                               pj_size_t len, const pj_sockaddr *src);
/* -1 without conn, -2 when no pair of conn's candidate has src as remote. */
int ko_p2p_find_cand_pair(transport_p2p *t, const struct ko_tp_iface_t *conn,
                          const pj_sockaddr *src);
/* Media from src on pair idx: follows the peer's choice in duplex mode. */
pj_status_t handle_p2p_duplex(transport_p2p *t, struct ko_tp_iface_t *conn, const pj_sockaddr *src,
                              int idx);
/* Whether the peer-to-peer round trip allows using the path. */
pj_bool_t min_rtt(transport_p2p *t);
/* The pair in use through the rate-control lock: 70012 while peer-to-peer
 * is off at run time (then none is in use). */
pj_status_t ko_tp_set_best_cand_pair(transport_p2p *t, int idx);
/* The peer-to-peer reset under list (held by the caller): run-time flag
 * off when the retry mode asks, no pair in use, checked pairs waiting. */
void ko_p2p_reset_locked(transport_p2p *t);
/* The same taking list, then the forced rebind of stale relays under rapi.
 * Call with no transport lock above rrx held. */
void ko_p2p_reset(transport_p2p *t);

/* ----------------------------------------------- candidates */

/* Creates the socket and the host candidate (get_local_candidates). */
pj_status_t get_local_candidates(transport_p2p *t);
/* Adds a host (iface set) or reflexive local candidate, or widens an
 * existing one; under list. 1 and *ev filled when a new candidate
 * resulted, 0 when none, negative on refusal. */
int ko_tp_add_local_cand(transport_p2p *t, const pj_sockaddr *addr, struct ko_tp_iface_t *iface,
                         ko_transport_cand_t *ev);
/* A peer-reflexive remote candidate learned from a verified check, with
 * its pairs; under list. The candidate, or NULL when full. */
ko_transport_cand_t *ko_tp_add_peer_reflexive_cand(transport_p2p *t, const pj_sockaddr *addr);

#endif /* __KO_TRANSPORT_P2P_INT_H__ */
