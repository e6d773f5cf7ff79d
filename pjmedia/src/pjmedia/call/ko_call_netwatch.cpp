/* Provisional: the network and media watch is being written; every entry
 * refuses with PJ_ENOTSUP until it lands. */
#include <pjmedia/call/ko_call_netwatch.h>

#include <pj/errno.h>

PJ_DEF(pj_status_t) check_call_state_active_internal(void) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_on_network_change(void) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_restart_on_default_network(void) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) restart_network_internal(pj_bool_t) { return PJ_ENOTSUP; }
PJ_DEF(void) ko_call_check_network_condition(int) {}
PJ_DEF(pj_status_t) ko_call_get_stream_statistics(ko_call_stream_stats_t *) { return PJ_ENOTSUP; }
PJ_DEF(void) on_audio_stream_started(void) {}
PJ_DEF(pj_int64_t) get_call_active_ms(void) { return -PJ_ENOTSUP; }
PJ_DEF(int) get_current_network_medium(void) { return 3; }
PJ_DEF(int) get_user_allow_alt_network(void) { return 0; }
PJ_DEF(pj_status_t) get_media_tx_address(char *, pj_size_t, int, int *) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) get_media_rx_address(char *, pj_size_t, int, int *) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_aud_stream_restart(void) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_aud_stream_start(pj_bool_t) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_aud_stream_stop(pj_bool_t) { return PJ_ENOTSUP; }
PJ_DEF(pj_status_t) ko_call_aud_dev_refresh(void) { return PJ_ENOTSUP; }
