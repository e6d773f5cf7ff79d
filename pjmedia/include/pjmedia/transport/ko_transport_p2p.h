/* The relay/peer-to-peer transport: the single media transport of a call.
 * It binds to the call's relays over UDP or TCP, pings them, exchanges
 * latencies with the peers and elects one relay, and reports its events to
 * signaling through a queue drained on its worker thread "p2p_thread".
 * Its socket callbacks run on the media endpoint's I/O workers.
 *
 * Local candidates are the bound address of the media socket and the
 * reflexive addresses the relays report; remote ones come from signaling.
 * Pairs of them are checked with binding messages signed with the
 * peer-to-peer keys, and media moves to the best pair that answered. */
#ifndef __KO_TRANSPORT_P2P_H__
#define __KO_TRANSPORT_P2P_H__

#include <pj/pool.h>
#include <pj/sock.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_utils.h>
#include <pjmedia/params/ko_voip_params_transport.h>
#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/transport/ko_transport.h>
#include <pjmedia/transport/ko_transport_active_sock.h>
#include <pjmedia/transport/ko_stun_msg.h>
#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params_bwe.h>

PJ_BEGIN_DECL

#define KO_TRANSPORT_P2P_MAX_STREAM_BWES 5
#define KO_TRANSPORT_P2P_MAX_PEERS 6
#define KO_TRANSPORT_P2P_JID_TEXT 80
/* Remote and local candidates, each. */
#define KO_TRANSPORT_P2P_MAX_CANDS 20
/* Peer devices given with the relay information. */
#define KO_TRANSPORT_P2P_MAX_RELAY_DEVICES 7
/* Three audio SSRCs, then three for each of the two video streams. */
#define KO_TRANSPORT_P2P_DEVICE_SSRCS 9
#define KO_TRANSPORT_P2P_MAX_LATENCIES 8
/* Latency sets of peers whose relay information has not come yet. */
#define KO_TRANSPORT_P2P_LATENCY_QUEUE 32

struct ko_tp_iface_t;

/* A local or remote candidate (also the payload of event 1). priority is
 * the candidate's type value the pair priorities are made of (1 marks a
 * peer-reflexive one); iface the local interface of a host candidate,
 * NULL otherwise. */
typedef struct ko_transport_cand_t
{
    pj_sockaddr addr;
    pj_uint32_t priority;
    pj_uint32_t port_predicting;
    pj_uint32_t is_host;
    struct ko_tp_iface_t *iface;
} ko_transport_cand_t;

/* One relay as a peer measured it. */
typedef struct ko_transport_relay_latency_t
{
    pj_sockaddr addr;
    pj_uint32_t latency;
    pj_uint8_t priority;
    pj_uint32_t ul_bw;
    pj_uint32_t dl_bw;
} ko_transport_relay_latency_t;

typedef struct ko_transport_relay_election_t
{
    pj_sockaddr addr;
    pj_uint32_t latency;
} ko_transport_relay_election_t;

/* What the call tells the transport along with its options. */
typedef struct ko_transport_p2p_call_opts_t
{
    pj_int32_t zero_rate_sig_mode;
    pj_int32_t stream_mode;
    pj_uint32_t video_enabled;
    pj_uint32_t is_group_call;
    /* The peer-to-peer message magic (2 cookie, 1 alternative; 0 keeps
     * the transport's), whether RTCP that comes before a stream attaches
     * is kept for it, the receive-start rule (0: any packet counts, else
     * RTP only) and whether peer-to-peer stays off in group calls. */
    pj_int32_t magic_sel;
    pj_int32_t save_early_rtcp;
    pj_int32_t rx_start_rule;
    pj_int32_t keep_p2p_off_in_group;
} ko_transport_p2p_call_opts_t;

/* The options as last applied. */
typedef struct ko_transport_p2p_opts_view_t
{
    pj_bool_t applied;
    pj_bool_t p2p_enabled;
    voip_tp_params_t tp;
    voip_xor_cipher_params_t xor_cipher;
    voip_re_params_t relay;
    voip_sfu_params_t sfu;
    ko_transport_p2p_call_opts_t call;
} ko_transport_p2p_opts_view_t;

/* The relay state as signaling installed it. */
typedef struct ko_transport_p2p_relay_view_t
{
    ko_call_relay_list_t relays;
    unsigned device_count;
    char device_jids[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_JID_TEXT];
    pj_uint16_t device_pids[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES];
    pj_uint32_t device_ssrcs[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_DEVICE_SSRCS];
    unsigned token_count;
    ko_call_relay_token_t tokens[KO_CALL_MSG_MAX_TOKENS];
    pj_int32_t transaction_id;          /* -1 before any relay information */
    pj_uint8_t relay_key[KO_CALL_MSG_RELAY_KEY_SIZE];
    unsigned relay_key_len;
    pj_uint32_t attribute_padding;
    int relay_af;                       /* pj_AF_INET() at creation */
    pj_bool_t relay_request;            /* set at creation */
    pj_bool_t relay_elected;
    ko_transport_relay_election_t elected;
    char elected_by[KO_TRANSPORT_P2P_JID_TEXT];
    unsigned peers_connected_count;
    char peers_connected[KO_TRANSPORT_P2P_MAX_RELAY_DEVICES][KO_TRANSPORT_P2P_JID_TEXT];
    pj_bool_t peers_connected_forced;
    pj_bool_t media_started;
} ko_transport_p2p_relay_view_t;

/* What the call registers; every slot optional. The event callback's
 * status is not acted on; the payload stays valid until the callback
 * returns. */
typedef struct ko_transport_p2p_cbs_t
{
    pj_status_t (*on_event)(int code, const void *data, void *user_data);
    void (*on_init_bwe)(void *initial_bwe, int bitrate, void *user_data);
    void (*on_one_side_init_bwe)(void *one_side_bwe, int bitrate, void *user_data);
} ko_transport_p2p_cbs_t;

/* What the transport takes from the engine above it: the application's
 * random-number callback (NULL: the runtime's pseudo-random numbers, see
 * ko_tp_random.h) and the
 * engine's API mutex, released while the worker is joined (NULL: none). */
typedef struct ko_transport_p2p_env_t
{
    pj_status_t (*get_random_bytes)(void *buf, pj_size_t len, void *user_data);
    void *rnd_user;
    struct ko_mutex_t *api_mutex;
} ko_transport_p2p_env_t;

/* Creates the transport in a pool of its own ("transport_p2p") from the
 * endpoint, whose I/O queue carries its sockets. alt_settings are the 24
 * bytes of the alternate-network settings (NULL: none), pt_map_flag and
 * packed_pts the payload-type map (audio in the low byte, then three video
 * types), callee set on the callee, which in one-to-one calls elects the
 * relay from the caller's latencies (protocol 0), time_base
 * the call's start in ms. env may be NULL. 70004 for a NULL endpoint or
 * out; a failing step's status, logged. */
PJ_DECL(pj_status_t) ko_transport_p2p_create(pjmedia_endpt *endpt,
                                             const ko_transport_p2p_cbs_t *cbs,
                                             const pj_uint8_t *alt_settings, void *call_ctx,
                                             pj_uint8_t pt_map_flag, pj_uint32_t packed_pts,
                                             const void *rtcp_kind_data, pj_bool_t callee,
                                             pj_uint64_t time_base,
                                             const ko_transport_p2p_env_t *env,
                                             pjmedia_transport **out);
PJ_DECL(pj_status_t) ko_transport_p2p_destroy(pjmedia_transport *tp);
/* The endpoint the transport was made on (the chain above it uses the
 * same one); NULL for another kind. */
PJ_DECL(pjmedia_endpt *) ko_transport_p2p_get_endpt(pjmedia_transport *tp);

/* Keeps the first min(count, 5) estimators and clears the other slots;
 * each begins with a bwe_t (transport/ko_bwe_op.h), through whose reset
 * slot they are reset when media changes path. A NULL transport, or NULL estimators with a non-zero count, is ignored
 * (70004). */
PJ_DECL(pj_status_t) ko_transport_p2p_set_stream_bwes(pjmedia_transport *tp, void *const *bwes,
                                                      unsigned count);
/* Copies up to *count kept estimators into out; *count takes the number. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_stream_bwes(pjmedia_transport *tp, void **out,
                                                      unsigned *count);

/* A peer reported its network medium (1 cellular, 2 Wi-Fi, 3 none), under
 * the API mutex. A change is logged and counted process-wide; with
 * allow_fallback and the tp option fallback_to_relay_on_peer_net_switch,
 * media leaves the direct path for the relay and the checks start over.
 * 70006 for a device id that is none of the peers. */
PJ_DECL(pj_status_t) ko_transport_p2p_on_peer_network_medium(pjmedia_transport *tp,
                                                             const char *device_id,
                                                             int net_medium,
                                                             pj_bool_t allow_fallback);
/* A peer's medium (3 when unknown); without an id the call's: the first
 * peer's, unless a further peer is cellular (1) or on Wi-Fi (2). */
PJ_DECL(int) ko_transport_p2p_get_peer_network_medium(pjmedia_transport *tp,
                                                      const char *device_id);
/* The peers' medium changes seen by every transport of the process, and
 * the last medium reported. */
PJ_DECL(void) ko_transport_get_peer_net_medium_changes(unsigned *count, int *last);

/* ----------------------------------------------------------- candidates */

/* Merges remote candidates under the list mutex: one with the same
 * address and port (with port predicting on, the same IP) takes the new
 * priority, flag and port; new ones get their pairs. 70004 for NULL or a
 * count of 0; 70010, with nothing added, when the stored and new ones
 * would be more than 20. */
PJ_DECL(pj_status_t) ko_transport_p2p_add_remote_candidates(pjmedia_transport *tp,
                                                            const ko_transport_cand_t *cands,
                                                            int count);
PJ_DECL(pj_status_t) ko_transport_p2p_get_remote_candidates(pjmedia_transport *tp,
                                                            ko_transport_cand_t *out,
                                                            unsigned max, unsigned *count);
/* Creates the media socket of the protocol the policy allows on the host
 * address and takes its bound address as host candidate; nothing when
 * candidates exist already. */
PJ_DECL(pj_status_t) ko_transport_p2p_gather_local_candidates(pjmedia_transport *tp);
/* Copies up to max local candidates under the list mutex, marking the
 * first reflexive one port-predicting when the reflexive ports seen lie
 * within the predicting range. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_local_candidates(pjmedia_transport *tp,
                                                           ko_transport_cand_t *out,
                                                           unsigned max, unsigned *count);
/* 1 when a peer-to-peer pair is in use. */
PJ_DECL(pj_bool_t) ko_transport_p2p_has_best_cand_pair(pjmedia_transport *tp);
/* The peer-to-peer reset without the relay rebind: no pair in use, pairs
 * checked or in progress waiting again. */
PJ_DECL(pj_status_t) ko_transport_p2p_reset_cand_pairs(pjmedia_transport *tp);
/* The relay path's round trip from rate control (RTCP count and RTT in
 * microseconds), for the peer-to-peer versus relay choice. */
PJ_DECL(pj_status_t) ko_transport_p2p_update_relay_rtt(pjmedia_transport *tp,
                                                       pj_uint32_t rtcp_count,
                                                       pj_uint32_t rtt_us);
/* The last candidate that is not private, loopback, link-local or shared;
 * when all are, fallback when given, else the last one (NULL for none). */
PJ_DECL(const ko_transport_cand_t *) ko_transport_find_public_addr(
    const ko_transport_cand_t *cands, unsigned count, const ko_transport_cand_t *fallback);

/* ---------------------------------------------------------------- relays */

/* Installs the relays, tokens, peer devices and relay key received in
 * signaling under all four transport mutexes. 70004, with nothing changed,
 * for NULL lists with non-zero counts, more than 5 peers or a peer without
 * a device id, no relay or more than 8, no token or more than 8, a relay
 * naming a token past the count, a token longer than 256 bytes or a key
 * longer than 24 (refused, never cut). In a group call (an id above 0
 * installed) an equal or lower id is ignored (70020) unless the relay
 * family changed. Latency messages stashed for this id are applied and
 * the election runs. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_relay_info(
    pjmedia_transport *tp, const ko_call_relay_list_t *relays, unsigned device_count,
    const char (*device_jids)[KO_TRANSPORT_P2P_JID_TEXT], const pj_uint16_t *device_pids,
    const pj_uint32_t (*device_ssrcs)[KO_TRANSPORT_P2P_DEVICE_SSRCS],
    const ko_call_relay_token_t *tokens, unsigned token_count, pj_int32_t transaction_id,
    const pj_uint8_t *relay_key, unsigned relay_key_len, pj_uint32_t attribute_padding);
/* Family pj_AF_INET() or pj_AF_INET6() (70004 otherwise); 70020 when it is
 * the family in use already. A new family points the media destination at
 * its any address until a relay of that family is elected. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_relay_af(pjmedia_transport *tp, int af);
/* While clear, relay requests go without the request bit. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_relay_request(pjmedia_transport *tp, pj_bool_t on);
/* A peer's RelayLatency message: refused (70020) below the installed
 * relay-information id, stashed above it (32 deep, the newest id wins)
 * until that relay information comes, applied at it, when the sender is a
 * peer of the relay information (else 70006), and the election runs.
 * 70004 for NULL, PJ_EBUG for more than 8 entries. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, pj_int32_t transaction_id,
    const ko_transport_relay_latency_t *entries, unsigned count);
/* The latencies a peer's last accepted message carried (applied or
 * stashed); *count 0 when none. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_remote_relay_latencies(
    pjmedia_transport *tp, const char *peer_jid, ko_transport_relay_latency_t *out,
    unsigned max, unsigned *count);
PJ_DECL(unsigned) ko_transport_p2p_queued_latency_count(pjmedia_transport *tp);
/* The relay the caller elected (one-to-one calls): 70020 in a group call
 * or when the elected latency is already lower, 70006 when the address is
 * none of the installed relays. */
PJ_DECL(pj_status_t) ko_transport_p2p_handle_relay_election(
    pjmedia_transport *tp, const char *peer_jid, const ko_transport_relay_election_t *election);
PJ_DECL(pj_status_t) ko_transport_p2p_reset_elected_relay(pjmedia_transport *tp);
/* Sends a deallocate to every relay bound over each protocol. */
PJ_DECL(pj_status_t) ko_transport_p2p_unbind_relays(pjmedia_transport *tp);
/* Marks peers connected for relay election (at most 7; more are cut with a
 * log line). */
PJ_DECL(pj_status_t) ko_transport_p2p_set_peers_connected(
    pjmedia_transport *tp, const char (*jids)[KO_TRANSPORT_P2P_JID_TEXT], unsigned count,
    pj_bool_t force);
PJ_DECL(pj_status_t) ko_transport_p2p_get_relay_view(pjmedia_transport *tp,
                                                     ko_transport_p2p_relay_view_t *out);

/* --------------------------------------------------------------- options */

/* Copies the sections under all four transport mutexes, draws the
 * scrambler seed from the random source, derives whether peer-to-peer is
 * enabled and sizes the transmit packet cache. */
PJ_DECL(pj_status_t) ko_transport_p2p_apply_options(pjmedia_transport *tp,
                                                    const voip_tp_params_t *tp_opts,
                                                    const voip_xor_cipher_params_t *xor_cipher,
                                                    const voip_re_params_t *relay,
                                                    const voip_sfu_params_t *sfu,
                                                    const ko_transport_p2p_call_opts_t *call);
PJ_DECL(pj_status_t) ko_transport_p2p_get_options(pjmedia_transport *tp,
                                                  ko_transport_p2p_opts_view_t *out);

/* ---------------------------------------------------- peer-to-peer keys */

/* The keys that sign (tx) and check (rx) peer-to-peer messages: the first
 * 16 of len bytes. A shorter key is refused (70004, logged) and the one
 * held stays. */
#define KO_TRANSPORT_P2P_KEY_SIZE 16
PJ_DECL(pj_status_t) ko_transport_p2p_set_tx_key(pjmedia_transport *tp, const pj_uint8_t *key,
                                                 unsigned len);
PJ_DECL(pj_status_t) ko_transport_p2p_set_rx_key(pjmedia_transport *tp, const pj_uint8_t *key,
                                                 unsigned len);
/* Whether each key is set, and a copy of them (either out may be NULL). */
PJ_DECL(pj_status_t) ko_transport_p2p_get_keys(pjmedia_transport *tp,
                                               pj_uint8_t tx[KO_TRANSPORT_P2P_KEY_SIZE],
                                               pj_uint8_t rx[KO_TRANSPORT_P2P_KEY_SIZE],
                                               pj_bool_t *has_tx, pj_bool_t *has_rx);

/* ------------------------------------------------------------------ media */

/* The relay/P2P transport only (70012 for another kind); the call passes
 * its pool and no session descriptions. */
PJ_DECL(pj_status_t) pjmedia_transport_media_start(pjmedia_transport *tp, pj_pool_t *pool,
                                                   const void *sdp_local,
                                                   const void *sdp_remote,
                                                   unsigned media_index);
PJ_DECL(pj_status_t) pjmedia_transport_media_stop(pjmedia_transport *tp);

/* ------------------------------------------------- events towards the call */

/* Event codes the transport reports to the call (1 to 20). */
enum ko_transport_p2p_event_code
{
    KO_TP_EVENT_REFLEXIVE_CAND = 1,
    KO_TP_EVENT_P2P_FAILED = 2,
    KO_TP_EVENT_P2P_SUCCEEDED = 3,
    KO_TP_EVENT_RELAY_CONNECTED = 4,
    KO_TP_EVENT_AUDIO_RTCP = 5,
    KO_TP_EVENT_RELAY_LATENCY = 6,
    KO_TP_EVENT_RELAY_ELECTED = 7,
    KO_TP_EVENT_RX_TRAFFIC_STOPPED = 8,
    KO_TP_EVENT_RX_TRAFFIC_STARTED = 9,
    KO_TP_EVENT_PERIODIC_TICK = 10,
    KO_TP_EVENT_RELAY_BINDS_FAILED = 11,
    KO_TP_EVENT_VIDEO_RTCP = 12,
    KO_TP_EVENT_SIGNALING_TIMER = 13,
    KO_TP_EVENT_ALT_NET_TEST_DONE = 14,
    KO_TP_EVENT_NETWORK_CONDITION = 15,
    KO_TP_EVENT_VIDEO_RATE_UPDATE = 16,
    KO_TP_EVENT_SENDER_BITRATE_CAP = 17,
    KO_TP_EVENT_PEER_INITIAL_BW = 18,
    KO_TP_EVENT_FD_LEAK = 19,
    KO_TP_EVENT_SFU_UPLINK = 20
};

/* Data of code 1: the candidate record. */
typedef ko_transport_cand_t ko_tp_event_cand_t;

/* Data of codes 5 and 12; flag 8: a BYE arrived. */
#define KO_TP_RTCP_EVENT_BYE 8
typedef struct ko_tp_event_rtcp_t
{
    pj_uint32_t flags;
    pj_uint32_t id;
} ko_tp_event_rtcp_t;

/* Data of code 6. */
typedef struct ko_tp_event_relay_latency_t
{
    pj_uint32_t transaction_id;
    ko_transport_relay_latency_t relay;
} ko_tp_event_relay_latency_t;

/* Data of code 7 is a ko_transport_relay_election_t; codes 14, 15 and 17
 * carry one pj_uint32_t. */

/* Data of code 18. */
typedef struct ko_tp_event_initial_bw_t
{
    pj_uint32_t ssrc;
    pj_uint8_t uplink;
    pj_uint8_t downlink;
} ko_tp_event_initial_bw_t;

/* Flags of code 20 (one byte). */
#define KO_TP_SFU_UL_REMOTE_ESTIMATE 0x02
#define KO_TP_SFU_UL_SENDER_UPDATE 0x10

/* Whether the calling thread is delivering an event of a transport whose
 * worker is being stopped. The stopping thread may hold the locks such an
 * event waits for, and joins the worker: the event must give up instead. */
PJ_DECL(pj_bool_t) ko_transport_p2p_worker_stopping(void);

/* Keeps a copy of cbs (NULL clears them). */
PJ_DECL(pj_status_t) ko_transport_p2p_set_callbacks(pjmedia_transport *tp,
                                                    const ko_transport_p2p_cbs_t *cbs,
                                                    void *user_data);
/* Reports one event to the call, on the calling thread, as the transport's
 * own thread does; the callback's status, or 70006 without one. The
 * transport's lock is not held across the callback. */
PJ_DECL(pj_status_t) ko_transport_p2p_post_event(pjmedia_transport *tp, int code,
                                                 const void *data);
/* Queues one event for the transport's own thread, which reports it to
 * the call as it does its own: callers may hold locks the callback takes.
 * The first len bytes of data are copied (cut at the queue's room);
 * 70010 when the queue is full, 70004 for a transport of another kind. */
PJ_DECL(pj_status_t) ko_transport_p2p_queue_event(pjmedia_transport *tp, int code,
                                                  const void *data, unsigned len);
/* The initial estimators chose a bitrate: the registered callbacks run. */
PJ_DECL(pj_status_t) ko_transport_p2p_post_init_bwe(pjmedia_transport *tp, void *initial_bwe,
                                                    int bitrate);
PJ_DECL(pj_status_t) ko_transport_p2p_post_one_side_init_bwe(pjmedia_transport *tp,
                                                             void *one_side_bwe, int bitrate);

/* ------------------------------------------------ steering from the call */

/* Opens the socket of the protocol the policy allows when missing, starts
 * the worker thread and runs one bind round. */
PJ_DECL(pj_status_t) ko_transport_p2p_start_relay_binds(pjmedia_transport *tp);
/* Starts the initial bandwidth prober (70012 when not enabled). */
PJ_DECL(pj_status_t) ko_transport_p2p_start_initial_bwe(pjmedia_transport *tp);
/* Clears the transport's state without releasing it, for a network
 * restart: relays unbound, elected relay, candidate pairs and media start
 * forgotten; the restart is counted. */
PJ_DECL(pj_status_t) ko_transport_p2p_clear_state(pjmedia_transport *tp);

/* A peer's address family as its relay latencies showed it; 0 when not
 * known. Without an id: the only peer's, 0 unless there is exactly one. */
PJ_DECL(int) ko_transport_p2p_get_peer_af(pjmedia_transport *tp, const char *device_id);

/* A peer of the relay information as the transport keeps it. */
typedef struct ko_transport_p2p_peer_view_t
{
    char device_id[KO_TRANSPORT_P2P_JID_TEXT];
    pj_uint16_t pid;
    pj_int32_t abs_rtt;                 /* ms, 0 unknown */
    pj_int32_t best_rx_relay;           /* -1 none */
    pj_bool_t paused;
    int af;                             /* 0 unknown */
    int net_medium;                     /* 1 cellular, 2 Wi-Fi, 3 none */
    pj_bool_t connected;
} ko_transport_p2p_peer_view_t;
/* Peer index of the relay information; 70006 past the peers. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_peer_info(pjmedia_transport *tp, unsigned index,
                                                    ko_transport_p2p_peer_view_t *out);

/* The SSRC of the first packet received, 0 before one. */
PJ_DECL(pj_uint32_t) ko_transport_p2p_get_first_rx_ssrc(pjmedia_transport *tp);

/* The network medium and MTU the call uses. Takes the transport's API
 * mutex ("tp_p2p-rapi-mutex", level 5), so a caller holding a mutex of a
 * higher level (the call-info mutex) is refused by the lock order. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_network_medium(pjmedia_transport *tp, int medium,
                                                         unsigned mtu);
PJ_DECL(pj_status_t) ko_transport_p2p_get_network_medium(pjmedia_transport *tp, int *medium,
                                                         unsigned *mtu);
/* A peer's stream (NULL: self's) paused or resumed. A paused peer's
 * silence is no traffic stop and its relays count as paused in the relay
 * marks; self resuming rebinds relays gone stale. 70006 for an unknown
 * peer, whose pause still suspends the traffic-stop event. */
PJ_DECL(pj_status_t) ko_transport_p2p_on_stream_pause(pjmedia_transport *tp,
                                                      const char *device_id, int paused);
/* Whether the stream of device_id (NULL: self) is paused. */
PJ_DECL(pj_bool_t) ko_transport_p2p_stream_paused(pjmedia_transport *tp, const char *device_id);

/* The set of streams the relays forward to this device, carried in every
 * allocate request until a relay confirms it; with send_now a bind goes to
 * every relay at once (the first failure is returned). */
PJ_DECL(pj_status_t) ko_transport_p2p_request_stream_subscription_alloc(
    pjmedia_transport *tp, const stream_subscription_set_t *set, pj_bool_t send_now);
/* The traffic shaper below the call's streams, told of resent bytes
 * (NULL: none). */
PJ_DECL(pj_status_t) ko_transport_p2p_set_traffic_shaper(pjmedia_transport *tp, void *shaper);

/* The last destination media went to and the last source it came from;
 * 70006 while there is none. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_tx_addr(pjmedia_transport *tp, pj_sockaddr *out);
PJ_DECL(pj_status_t) ko_transport_p2p_get_rx_addr(pjmedia_transport *tp, pj_sockaddr *out);
/* Path kinds: 0 none, 1 peer-to-peer, 2 relay over UDP, 3 relay over TCP.
 * Mode 0 with the tp option enable_new_transport_stats answers from the
 * RTP packet counts of each path (peer-to-peer when its share passes
 * transport_stats_p2p_threshold); otherwise the path of the last packet
 * received / the next one sent. */
PJ_DECL(int) ko_transport_p2p_get_rx_conn_type(pjmedia_transport *tp, int mode);
PJ_DECL(int) ko_transport_p2p_get_tx_conn_type(pjmedia_transport *tp, int mode);
/* How peer peer_idx (0..4) reaches the elected relay: 1 UDP with a direct
 * pair in use, 2 UDP, 3 only TCP, 0 unmeasured or no relay elected. */
PJ_DECL(int) ko_transport_p2p_get_peer_transport_type(pjmedia_transport *tp, int peer_idx);
/* Bytes sent / received with their IP and UDP headers. */
PJ_DECL(pj_uint64_t) ko_transport_p2p_get_tx_total_bytes(pjmedia_transport *tp);
PJ_DECL(pj_uint64_t) ko_transport_p2p_get_rx_total_bytes(pjmedia_transport *tp);
/* The statistics of the socket of the protocol in use, logged with log;
 * 70020 without a socket. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_sock_stats(pjmedia_transport *tp,
                                                     ko_transport_active_sock_stats *out,
                                                     pj_bool_t log);
/* A group call: relay information with a transaction id above 0 came. */
PJ_DECL(pj_bool_t) ko_transport_is_group_call_mode(pjmedia_transport *tp);
PJ_DECL(pj_bool_t) ko_transport_is_xor_cipher_enabled(pjmedia_transport *tp);

/* What the steering above left behind. */
typedef struct ko_transport_p2p_steer_view_t
{
    unsigned relay_bind_starts;
    unsigned initial_bwe_starts;
    unsigned state_clears;
} ko_transport_p2p_steer_view_t;
PJ_DECL(pj_status_t) ko_transport_p2p_get_steer_view(pjmedia_transport *tp,
                                                     ko_transport_p2p_steer_view_t *out);

/* ------------------------------------------- the alternative network test */

/* Test states. */
enum
{
    KO_TP_ALT_IDLE = 0,
    KO_TP_ALT_TESTING = 1,
    KO_TP_ALT_FINISHED = 2,         /* no better interface */
    KO_TP_ALT_OVER_LIMIT = 3        /* stopped by the cellular data limit */
};

/* Values of event 14 (KO_TP_EVENT_ALT_NET_TEST_DONE). */
enum
{
    KO_TP_ALT_RESULT_STAY = 0,
    KO_TP_ALT_RESULT_SWITCH = 1,
    KO_TP_ALT_RESULT_BACK_TO_WIFI = 2,
    KO_TP_ALT_RESULT_DEFAULT_HOST = 3
};

/* The application's separate cellular socket; every slot optional. This
 * platform makes none: the requests answer 70020 and the handle stays -1. */
typedef struct ko_transport_alt_hooks_t
{
    pj_status_t (*create_cell_sock)(void *ctx, int *handle);
    void (*close_cell_sock)(void *ctx, int handle);
    void *ctx;
} ko_transport_alt_hooks_t;

/* Where interface discovery asks the system: the IPv4 interface list, the
 * default host address and the default-route interface. NULL slots (and a
 * NULL table) use the runtime's calls. Tests and platform layers declare
 * interfaces here; the table must outlive its use. Process-wide. */
typedef struct ko_transport_alt_os_t
{
    pj_status_t (*enum_ifaces)(int af, unsigned *count, pj_sockaddr *out);
    pj_status_t (*host_ip)(int af, pj_sockaddr *out);
    pj_status_t (*default_iface)(int af, pj_sockaddr *out);
} ko_transport_alt_os_t;
PJ_DECL(void) ko_transport_alt_set_os(const ko_transport_alt_os_t *os);

/* What the call engine reads of the test (under the transport's
 * "tp_p2p-altnet-mutex", level 8). */
typedef struct ko_transport_alt_view_t
{
    pj_bool_t active;                   /* an alternative interface address is taken */
    pj_bool_t use_alt;                  /* written by the call for test results */
    int test_state;                     /* KO_TP_ALT_* */
    pj_int64_t ms_since_last_check;     /* since the last test started; -1 never */
    pj_bool_t on_default;               /* the active socket is on the default interface */
    pj_bool_t bind_failure_switch;
    unsigned alt_conns;                 /* alternative sockets open */
    pj_sockaddr active_addr;            /* zero: none */
    pj_bool_t over_limit;
    unsigned test_failures;
    unsigned tests_started;             /* starts that returned 0 */
    int last_test_flag;                 /* restart flag of the last start */
    unsigned active_addr_clears;        /* ko_transport_alt_clear_active_addr calls */
} ko_transport_alt_view_t;
PJ_DECL(pj_status_t) ko_transport_alt_get_view(pjmedia_transport *tp,
                                               ko_transport_alt_view_t *out);
/* Whether discovery finds an alternative interface. It reads the active
 * socket under "tp_p2p-rapi-mutex" (level 5): not for a caller holding a
 * higher engine lock (the view above only takes level 8). */
PJ_DECL(pj_bool_t) ko_transport_alt_has_alternative(pjmedia_transport *tp);
PJ_DECL(pj_status_t) ko_transport_alt_set_use_alt(pjmedia_transport *tp, pj_bool_t on);

/* At transport creation (hooks may be NULL): idle, no cellular socket,
 * counters zero. */
PJ_DECL(pj_status_t) ko_transport_alt_init(pjmedia_transport *tp,
                                           const ko_transport_alt_hooks_t *hooks);
/* Pings the relay in use through every interface and posts event 14.
 * 70002 while a test runs (unless restart), 70020 without an alternative
 * interface (the state goes back to idle). */
PJ_DECL(pj_status_t) ko_transport_alt_start_network_test(pjmedia_transport *tp,
                                                         pj_bool_t restart);
PJ_DECL(pj_status_t) ko_transport_alt_set_test_state(pjmedia_transport *tp, int state);
/* Takes the first alternative interface and posts event 14 with 1; the
 * discovery's status when there is none. */
PJ_DECL(pj_status_t) ko_transport_alt_switch_on_bind_failure(pjmedia_transport *tp);
/* Posts event 15 with value and re-arms the periodic network check. */
PJ_DECL(pj_status_t) ko_transport_alt_report_check(pjmedia_transport *tp, pj_uint32_t value);
/* The cellular data limit's counters: every datagram sent, and media by
 * payload type (95..105 video, 120..125 audio). */
PJ_DECL(pj_status_t) ko_transport_alt_count_sent_bytes(pjmedia_transport *tp, pj_uint64_t bytes);
PJ_DECL(pj_status_t) ko_transport_alt_count_media_bytes(pjmedia_transport *tp, int pt,
                                                        pj_uint64_t bytes);
/* Back to the default interface. */
PJ_DECL(pj_status_t) ko_transport_alt_clear_active_addr(pjmedia_transport *tp);
/* Forgets the separate cellular socket (70020 here: none is made). */
PJ_DECL(pj_status_t) ko_transport_alt_close_alt_sock(pjmedia_transport *tp);
PJ_DECL(pj_status_t) ko_transport_alt_create_alt_sock(pjmedia_transport *tp);
/* Neither on the default interface nor switched by a bind failure. */
PJ_DECL(pj_bool_t) ko_transport_alt_is_off_default_network(pjmedia_transport *tp);

/* Bytes sent on a non-default cellular interface: all, audio, video. */
PJ_DECL(pj_uint64_t) ko_transport_p2p_get_bytes_on_non_def_cell(pjmedia_transport *tp);
PJ_DECL(pj_uint64_t) ko_transport_p2p_get_audio_bytes_on_non_def_cell(pjmedia_transport *tp);
PJ_DECL(pj_uint64_t) ko_transport_p2p_get_video_bytes_on_non_def_cell(pjmedia_transport *tp);

/* On a system network change: 70020 when the active socket's address is
 * gone (the alternative address is cleared), else a test is started. */
PJ_DECL(pj_status_t) ko_transport_p2p_check_network_change(pjmedia_transport *tp);

/* The relay family for an IP-version setting (0 IPv4, 2 IPv6, 3 the
 * family of addr), the other family when the host has none of it. */
PJ_DECL(int) ko_transport_select_af(int setting, const pj_sockaddr *addr);

/* ------------------------------------------------------ address helpers */

/* 1 when the default-route lookup of family af gives a usable address
 * (IPv4 non-zero; IPv6 neither ::1 nor link-local). */
PJ_DECL(int) ko_transport_has_local_addr(int af);
/* pj_AF_INET6() for pj_AF_INET(), else pj_AF_INET(). */
PJ_DECL(int) ko_transport_other_af(int af);
/* "IPv4", "IPv6" or "unknown". */
PJ_DECL(const char *) ko_transport_af_name(int af);
/* The 4-byte IPv4 (family pj_AF_INET()) or 16-byte IPv6 address and the
 * port of a candidate, network order; out is zeroed first. */
PJ_DECL(void) ko_transport_candidate_to_msg_addr(int af, const ko_transport_cand_t *cand,
                                                 ko_call_endpoint_addr_t *out);

/* ------------------------------------------- what the call's events read */

/* The peer-to-peer pair in use (-1: none), under the rate-control mutex;
 * the setter is the checks'. 70012, and no pair in use, while
 * peer-to-peer is off. */
PJ_DECL(pj_status_t) ko_transport_p2p_set_best_cand_pair(pjmedia_transport *tp, int index);

/* The forwarding server's media-control session: there is none in this
 * build, so *out is NULL and PJ_ENOTFOUND is returned. 70004 for NULL. */
PJ_DECL(pj_status_t) ko_transport_p2p_get_vorn_mcs(pjmedia_transport *tp, void **out);

PJ_END_DECL

#endif /* __KO_TRANSPORT_P2P_H__ */
