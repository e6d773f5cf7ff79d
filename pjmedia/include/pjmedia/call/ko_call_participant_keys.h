/* A participant's media identities and keys: its SRTP master key and
 * peer-to-peer message key derived from the call's end-to-end key
 * material, its SRTP context on the call's SRTP transport, the SSRCs of
 * each of its devices, its receive-side estimator, and the share of peers
 * on cellular networks that the rate control reads.
 *
 * Keys and secure SSRCs come from the application's crypto callbacks
 * (ko_call.h). Everything here runs with the stream mutex held. Key bytes
 * never reach the log. */
#ifndef __KO_CALL_PARTICIPANT_KEYS_H__
#define __KO_CALL_PARTICIPANT_KEYS_H__

#include <pj/errno.h>
#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_group_call.h>
#include <pjmedia/transport/ko_transport_srtp.h>

PJ_BEGIN_DECL

/* The only key generation version accepted. */
#define KO_CALL_KEYGEN_VERSION 2
/* Bytes of the participant keys that are used. */
#define KO_CALL_SRTP_KEY_USED 30
#define KO_CALL_P2P_KEY_USED 16
#define KO_CALL_SRTP_SUITE "AES_CM_128_HMAC_SHA1_32"
/* Secure SSRC wanted but the application gave no secure-SSRC callback. */
#define KO_CALL_ENOSECURESSRC (PJ_ERRNO_START_STATUS + 25)  /* 70025 */

/* SSRC kinds handed to get_secure_ssrc. */
enum ko_call_ssrc_kind
{
    KO_CALL_SSRC_KIND_AUDIO = 0,
    KO_CALL_SSRC_KIND_AUDIO_FEC = 1,
    KO_CALL_SSRC_KIND_VIDEO = 2,
    KO_CALL_SSRC_KIND_VIDEO_FEC = 3,
    KO_CALL_SSRC_KIND_AUDIO_OOB_NACK = 4,
    KO_CALL_SSRC_KIND_VIDEO_OOB_NACK = 5
};

/* Stores the call's key material and derives every participant's keys and
 * SRTP context. 70008 for a NULL context or key, a length of 0 or less or
 * without the stream mutex; 70004 for a keygen version other than 2 or
 * key material longer than 32 bytes (the stored length is then 0). */
PJ_DECL(pj_status_t) call_update_participant_keys(ko_call_ctx_t *ctx, const void *raw_key,
                                                  int raw_len, int keygen_ver);
/* 70008 without version-2 key material, without the derivation callback or
 * when it fails (the previous keys stay); 70004 for NULL arguments. */
PJ_DECL(pj_status_t) generate_keys_for_participant(ko_call_ctx_t *ctx, ko_call_participant_t *p);
/* A logged no-op (0) without SRTP transport, while ending or without key
 * material; else the status of the transport's add. */
PJ_DECL(pj_status_t) call_create_or_update_srtp_context_for_participant(ko_call_ctx_t *ctx,
                                                                        ko_call_participant_t *p);
/* The request for p's active device. 70004 for NULL arguments. */
PJ_DECL(pj_status_t) fill_participant_srtp_crypto(ko_call_participant_t *p,
                                                  pjmedia_srtp_crypto *out);

/* Secure SSRCs of every device of p. 70008 without group. */
PJ_DECL(pj_status_t) call_generate_device_ssrcs_for_participant(ko_call_group_t *group,
                                                                ko_call_participant_t *p,
                                                                const char *call_id);
/* The main, FEC and out-of-band NACK SSRCs of one stream (stream_index -1
 * for audio, 0 or 1 for video). Not secure: random values other than 0 and
 * 0xFFFFFFFF for self, zeros for a peer. Secure: from get_secure_ssrc,
 * 70025 without it. 70004 for NULL arguments or a bad video index. */
PJ_DECL(pj_status_t) call_generate_ssrc_for_participant(pj_pool_t *pool, const char *call_id,
                                                        const char *device_jid_text,
                                                        int stream_index, pj_bool_t is_audio,
                                                        pj_bool_t is_self, pj_bool_t secure,
                                                        pj_uint32_t out[3]);

/* A peer's receive-side estimator (70020 when it has one). A self
 * participant's sender-side estimators need the video rate control and the
 * media transport's estimator operation, which are not built: 70012. */
PJ_DECL(pj_status_t) call_create_participant_bwe(ko_call_ctx_t *ctx, ko_call_participant_t *p);
/* 70004 for NULL, 70020 for a peer without one, 70012 for self. */
PJ_DECL(pj_status_t) call_destroy_participant_bwe(ko_call_ctx_t *ctx, ko_call_participant_t *p);
/* Hands the connected peers' estimators, in slot order, to the relay/P2P
 * transport; the number handed (0 without transport). */
PJ_DECL(int) call_reset_stream_bwes(ko_call_ctx_t *ctx);
/* 70004 without context. */
PJ_DECL(pj_status_t) update_cellular_peer_pct(ko_call_ctx_t *ctx);

/* Test seam: the 32-bit random source of non-secure SSRCs; NULL restores
 * the runtime's generator. */
typedef pj_uint32_t ko_call_ssrc_random_func(void);
PJ_DECL(pj_status_t) ko_call_set_ssrc_random_func(ko_call_ssrc_random_func *func);

PJ_END_DECL

#endif /* __KO_CALL_PARTICIPANT_KEYS_H__ */
