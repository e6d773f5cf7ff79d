/* The transport splitter: lets every stream of a call (audio, video, one
 * per participant and payload type) share the call's one transport chain.
 * Streams attach with their payload type, the peer SSRC they serve and
 * their callbacks; received RTP and RTCP go to the stream they belong to,
 * sent RTP passes the stream's transmit hook and the traffic shaper (when
 * there is one) on its way to the member transport. */
#ifndef __TRANSPORT_SPLITTER_H__
#define __TRANSPORT_SPLITTER_H__

#include <pj/types.h>

#include <pjmedia/endpoint.h>
#include <pjmedia/params/ko_voip_params_transport.h>
#include <pjmedia/transport/ko_transport.h>

#include <ko_os.h>

PJ_BEGIN_DECL

#define TRANSPORT_SPLITTER_SLOTS 256

/* Stream tokens travel down the send calls as an integer in the token
 * pointer. */
#define TRANSPORT_SPLITTER_TOKEN_PTR(tok) ((void *)(pj_ssize_t)(tok))
#define TRANSPORT_SPLITTER_TOKEN_OF(ptr) ((pj_int32_t)(pj_ssize_t)(ptr))

typedef struct ko_traffic_shaper_t ko_traffic_shaper_t;

/* What a stream is handed: RTP with its payload type and the sender's
 * SSRC, RTCP with the is-video mark and the sender's SSRC, and every packet
 * it sends before it goes down. */
typedef void transport_splitter_rtp_cb(void *user_data, void *pkt, pj_ssize_t size, int pt,
                                       pj_uint32_t peer_ssrc);
typedef pjmedia_transport_rtcp_cb transport_splitter_rtcp_cb;
typedef void transport_splitter_tx_hook(void *user_data, const void *pkt, pj_size_t size,
                                        int pt);

/* The send step below the shaper; the shaper calls it as its output with
 * the splitter as user data. */
typedef pj_status_t transport_splitter_send_fn(void *user_data, const void *pkt, pj_size_t size,
                                               pj_uint32_t flags, void *token, int pt);

/* What the splitter needs of modules it may not include: the traffic
 * shaper, the sender bandwidth estimator and the engine's stream mutex.
 * Any entry may be NULL (the estimator then reads 0 and sees nothing; a
 * shaper given to create without shaper_send is refused). */
typedef struct transport_splitter_hooks
{
    pj_status_t (*shaper_start)(ko_traffic_shaper_t *shaper, void *user_data,
                                transport_splitter_send_fn *output);
    pj_status_t (*shaper_stop)(ko_traffic_shaper_t *shaper);
    pj_status_t (*shaper_send)(ko_traffic_shaper_t *shaper, const void *pkt, pj_size_t size,
                               pj_uint32_t flags, void *token, int pt);
    pj_uint32_t (*bwe_get_combined)(void *bwe);     /* bit/s */
    void (*bwe_on_rtp_sent)(void *bwe, const void *pkt, pj_size_t size);
    ko_mutex_t *(*stream_mutex)(void);
} transport_splitter_hooks;

/* Installs the hooks every splitter created afterwards copies; NULL takes
 * them away. The record is copied, the caller may drop it. */
PJ_DECL(pj_status_t) transport_splitter_set_hooks(const transport_splitter_hooks *hooks);

/* Pool named name ("tpad%p" when NULL) from endpt. member may be NULL
 * (sends then fail), shaper may be NULL. 70004 without endpoint,
 * configuration or out pointer; 70013 for a shaper without shaper_send in
 * the hooks; 70007 without memory. */
PJ_DECL(pj_status_t) pjmedia_transport_splitter_create(
    pjmedia_endpt *endpt, const char *name, pjmedia_transport *member, int destroy_member,
    ko_traffic_shaper_t *shaper, const voip_transport_splitter_params_t *cfg,
    pjmedia_transport **out);

/* Attaches a stream and writes its token; the identical registration
 * again gives the first token. 70004 for NULL transport or token, 70010
 * when all slots are taken, the member's status when it refuses. */
PJ_DECL(pj_status_t) transport_splitter_attach(pjmedia_transport *tp, void *user_data,
                                               transport_splitter_rtp_cb *rtp_cb,
                                               transport_splitter_rtcp_cb *rtcp_cb,
                                               transport_splitter_tx_hook *tx_hook, int pt,
                                               pj_uint32_t peer_ssrc, pj_int32_t *token);
/* Detaches the stream of pt (and token with the V2 demux on). Returns
 * only when none of the stream's callbacks runs any more, so the stream
 * may go right after. 70006 when no stream matches. */
PJ_DECL(pj_status_t) transport_splitter_detach(pjmedia_transport *tp, void *user_data, int pt,
                                               pj_int32_t token);

PJ_DECL(pj_status_t) transport_splitter_set_v2_demux(pjmedia_transport *tp, int enabled);

/* Milliseconds on a clock of the caller's; NULL restores the system's. */
typedef pj_uint64_t transport_splitter_clock_fn(void *user_data);
PJ_DECL(pj_status_t) transport_splitter_set_clock(pjmedia_transport *tp,
                                                  transport_splitter_clock_fn *now_ms,
                                                  void *user_data);

/* The transmit-rate statistics against the sender estimate. */
typedef struct transport_splitter_tx_stats_t
{
    pj_uint64_t window_bytes;
    pj_uint64_t window_bwe_sum;
    pj_uint32_t window_packets;
    pj_uint64_t window_start_ms;
    pj_uint64_t last_overshoot_ms;
    pj_uint32_t in_streak;
    pj_uint32_t had_streak;
    pj_uint32_t streak_count;
    pj_uint32_t total_streak_ms;
    pj_uint32_t current_streak_ms;
    pj_uint32_t total_between_ms;
    pj_uint32_t undershoot[3];      /* 10 %, 20 %, 40 % */
    pj_uint32_t overshoot[3];       /* 10 %, 20 %, 40 % */
    pj_uint32_t since_last[5];      /* 1 s, 5 s, 10 s, 15 s, 30 s */
    pj_uint32_t longest_streak_ms;
} transport_splitter_tx_stats_t;

PJ_DECL(pj_status_t) transport_splitter_get_tx_stats(pjmedia_transport *tp,
                                                     transport_splitter_tx_stats_t *out);
/* RTP with no stream plus sends with an unknown token. */
PJ_DECL(pj_status_t) transport_splitter_get_miss_count(pjmedia_transport *tp,
                                                       pj_uint32_t *out);

/* The end-of-call figures; the call engine registers them as field
 * statistics. An average is -1 when there is none. */
typedef struct transport_splitter_field_stats_t
{
    pj_uint32_t overshoot[3];       /* ids 699, 700, 701 */
    pj_uint32_t undershoot[3];      /* ids 710, 711, 712 */
    pj_uint32_t since_last[5];      /* ids 702 .. 706 */
    pj_uint32_t longest_streak_s;   /* id 708 */
    float avg_streak_s;             /* id 709 */
    float avg_between_s;            /* id 707 */
} transport_splitter_field_stats_t;

/* Logs the figures, closes an open streak and resets the streak figures.
 * 70004 for NULL arguments, 70020 (out untouched) when get_transport_stats
 * is off. */
PJ_DECL(pj_status_t) transport_splitter_get_field_stats(pjmedia_transport *tp,
                                                        transport_splitter_field_stats_t *out);

PJ_END_DECL

#endif /* __TRANSPORT_SPLITTER_H__ */
