/* The watch over a running call's network and media: network changes and
 * transport restarts, the alternative-network quality check, the
 * one-second statistics tick with its send and receive timeouts, the
 * audio device callback health with its audio stream restarts, and the
 * audio stream controls those restarts use (ko_call_audio_health.h). All
 * work on the process-wide call context. */
#ifndef __KO_CALL_NETWATCH_H__
#define __KO_CALL_NETWATCH_H__

#include <pj/types.h>

#include <pjmedia/call/ko_call_audio_health.h>

PJ_BEGIN_DECL

/* The self participant's stream statistics as the tick copies them out. */
typedef struct ko_call_stream_stats_t
{
    pj_uint32_t tx_audio_packets;
    pj_uint64_t tx_audio_bytes;
    pj_uint32_t rx_audio_packets;
    pj_uint64_t rx_audio_bytes;
    pj_uint64_t tx_video_bytes;
    pj_uint64_t rx_video_bytes;
    pj_uint32_t rx_jitter_us;
    pj_uint8_t rx_loss_fraction;        /* of 256 */
} ko_call_stream_stats_t;

/* 0 while a call runs and its relay information has come; 670015 before
 * the relay information; 670007 without a running call. The caller holds
 * the api mutex. */
PJ_DECL(pj_status_t) check_call_state_active_internal(void);

/* The operating system or the application reported a network change: the
 * transport restarts on the default network. The caller holds the api
 * mutex. */
PJ_DECL(pj_status_t) ko_call_on_network_change(void);
PJ_DECL(pj_status_t) ko_call_restart_on_default_network(void);
/* Restarts the call's transport; with take_stream_lock the stream mutex
 * is taken here (a hold of this thread is released first), else the
 * caller holds it. Posts "P2P transport restart success" on success. */
PJ_DECL(pj_status_t) restart_network_internal(pj_bool_t take_stream_lock);
/* An alternative-network test finished with test_result. */
PJ_DECL(void) ko_call_check_network_condition(int test_result);

/* The one-second tick: timeouts and audio health; copies the self
 * participant's statistics into dst. 70004 for NULL, 670007 without an
 * active call. */
PJ_DECL(pj_status_t) ko_call_get_stream_statistics(ko_call_stream_stats_t *dst);

/* The medium of the path in use (ko_call_network_medium). */
PJ_DECL(int) get_current_network_medium(void);
/* The settings' "user_allow_alt_network" value for this call. */
PJ_DECL(int) get_user_allow_alt_network(void);
/* The address media goes to (comes from) printed into buf (at least 32
 * bytes) and its path type; the caller holds the api mutex. */
PJ_DECL(pj_status_t) get_media_tx_address(char *buf, pj_size_t size, int path, int *type);
PJ_DECL(pj_status_t) get_media_rx_address(char *buf, pj_size_t size, int path, int *type);

/* ---- Test seam -------------------------------------------------------- */

/* Transport steps of a network restart a test can make fail. */
typedef enum ko_call_restart_step
{
    KO_CALL_RESTART_STEP_MEDIA_STOP = 1,
    KO_CALL_RESTART_STEP_CLEAR_STATE,
    KO_CALL_RESTART_STEP_RELAY_BINDS,
    KO_CALL_RESTART_STEP_MEDIA_START
} ko_call_restart_step;

/* Asked before each step; a non-zero status makes that step fail with it.
 * NULL removes the hook. */
typedef pj_status_t ko_call_restart_fault_func(ko_call_restart_step step);
PJ_DECL(void) ko_call_set_restart_fault_hook(ko_call_restart_fault_func *hook);

PJ_END_DECL

#endif /* __KO_CALL_NETWATCH_H__ */
