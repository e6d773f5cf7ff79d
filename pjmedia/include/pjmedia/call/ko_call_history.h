/* The call history: the client storage file "ko_voip_history.json" in the
 * folder the application names, loaded when a call is set up, and the
 * call record built when the call is torn down.
 *
 * The folder is the application's (the settings' storage folder); the file
 * name is fixed here and nothing from the network goes into the path. The
 * call record is built and not stored: nothing writes the file yet. */
#ifndef __KO_CALL_HISTORY_H__
#define __KO_CALL_HISTORY_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/call/ko_call_ctx.h>
#include <pjmedia/call/ko_voip_client_storage.h>
#include <pjmedia/transport/ko_transport.h>
#include <pjmedia/transport/ko_transport_p2p.h>

PJ_BEGIN_DECL

#define KO_VOIP_HISTORY_FILE_NAME "ko_voip_history.json"
/* An address without port: an IPv6 text and its terminator. */
#define KO_VOIP_HISTORY_ADDR_TEXT 46
/* A stream's statistics could not be read (the video-device range's
 * first error). */
#define KO_VOIP_HISTORY_ESTAT 520001

typedef struct ko_voip_history_t
{
    ko_storage_t *storage;
} ko_voip_history_t;

typedef struct ko_voip_history_call_record_t
{
    char call_self_ip_str[KO_VOIP_HISTORY_ADDR_TEXT];
    char call_peer_ip_str[KO_VOIP_HISTORY_ADDR_TEXT];
    pj_uint32_t video_tx_bitrate;       /* bits per second of the self video encoder */
} ko_voip_history_call_record_t;

/* The history of directory/"ko_voip_history.json", its memory from pool,
 * with the file loaded; a file that cannot be loaded leaves it empty.
 * 70004 for a missing argument or an empty directory, or one not
 * terminated within KO_CALL_STORAGE_DIR_SIZE bytes; 70007 out of memory;
 * the storage's creation failure. */
PJ_DECL(pj_status_t) ko_voip_history_create(pj_pool_t *pool, const char *directory,
                                            ko_voip_history_t **out);

/* Destroys the storage's mutex; the memory stays in the pool. 70004 for
 * NULL. */
PJ_DECL(pj_status_t) ko_voip_history_destroy(ko_voip_history_t *history);

/* Builds the call's record (and drops it). 70004 for a missing argument;
 * else the result of ko_voip_history_generate_call_record. */
PJ_DECL(pj_status_t) ko_voip_history_save_call_record(ko_voip_history_t *history,
                                                      pjmedia_transport *transport,
                                                      pj_pool_t *pool, ko_call_ctx_t *call);

/* Fills record: the self and peer public addresses, then the video send
 * bitrate of the self stream 0. 70004 for a missing argument or a call
 * without video; the first failing step's status. */
PJ_DECL(pj_status_t) ko_voip_history_generate_call_record(pj_pool_t *pool,
                                                          pjmedia_transport *transport,
                                                          ko_call_ctx_t *call,
                                                          ko_voip_history_call_record_t *record);

/* The last non-private address among the transport's local candidates
 * into self_text and among its remote candidates into peer_text, each
 * without port (a text stays empty when there is none); both texts hold
 * KO_VOIP_HISTORY_ADDR_TEXT bytes. 70004 for a missing argument or a
 * transport that is not the relay/peer-to-peer one. */
PJ_DECL(pj_status_t) ko_voip_history_set_self_and_peer_public_addr_str(
    pj_pool_t *pool, pjmedia_transport *transport, char *self_text, char *peer_text);

/* The last IPv4 or IPv6 address of cands that is not private, printed
 * without port into text (KO_VOIP_HISTORY_ADDR_TEXT bytes); PJ_FALSE, with
 * text empty, when there is none. */
PJ_DECL(pj_bool_t) ko_voip_history_public_addr_text(const ko_transport_cand_t *cands,
                                                    unsigned count, char *text);

/* Bits per second the self participant's video stream stream_id sent
 * over its encoder's active time (0 for no active time). 70004 when video
 * is off or there is no such stream; KO_VOIP_HISTORY_ESTAT when its
 * statistics cannot be read. */
PJ_DECL(pj_status_t) ko_voip_history_set_video_tx_bitrate(ko_call_ctx_t *call, int stream_id,
                                                          ko_voip_history_call_record_t *record);

PJ_END_DECL

#endif /* __KO_CALL_HISTORY_H__ */
