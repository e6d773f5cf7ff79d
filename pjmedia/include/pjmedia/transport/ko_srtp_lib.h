/* The SRTP transport's only door to libsrtp: a table of 15 operations and
 * the crypto-suite table it offers. Statuses here are libsrtp's own (0 is
 * success); the transport adds PJMEDIA_LIBSRTP_ERRNO_START before handing
 * one on. */
#ifndef __KO_SRTP_LIB_H__
#define __KO_SRTP_LIB_H__

#include <pj/types.h>

PJ_BEGIN_DECL

#define KO_SRTP_SUITE_COUNT 3

typedef void ko_srtp_log_func(int level, const char *sender, const char *text);

/* What the counter operations answer for an SSRC the session has no
 * stream of yet: libsrtp makes one only once a packet of it verifies. */
#define KO_SRTP_LIB_NO_STREAM 2

typedef struct srtp_lib_ops
{
    /* 0 also when another part of the process initialised libsrtp first;
     * deinit then leaves it up. */
    int (*srtp_lib_init)(void);
    int (*srtp_lib_deinit)(void);
    /* direction 1 transmit (any outbound SSRC), else receive; key holds
     * master key and salt of the encryption suite's length. */
    int (*srtp_lib_create)(void **session, int enc_index, int auth_index, int direction,
                           const pj_uint8_t *key);
    int (*srtp_lib_dealloc)(void *session);
    int (*srtp_lib_protect)(void *session, void *pkt, int *len);
    int (*srtp_lib_unprotect)(void *session, void *pkt, int *len);
    int (*srtp_lib_protect_rtcp)(void *session, void *pkt, int *len);
    int (*srtp_lib_unprotect_rtcp)(void *session, void *pkt, int *len);
    /* First row whose name begins with name[0..len); 0 for an empty name,
     * -1 for none. */
    int (*srtp_lib_suite_index)(const char *name, pj_size_t len);
    int (*srtp_lib_suite_count)(void);
    const char *(*srtp_lib_suite_name)(int index);
    int (*srtp_lib_suite_key_length)(int index);
    int (*srtp_lib_set_log_handler)(ko_srtp_log_func *log);
    /* For an SSRC without a stream, makes its stream (with the session's
     * key) that starts at roc: a receiver that joins after the sender's
     * first wrap decrypts from the first packet. */
    int (*srtp_lib_set_roc)(void *session, pj_uint32_t ssrc, pj_uint32_t roc);
    /* KO_SRTP_LIB_NO_STREAM before the SSRC has a stream. */
    int (*srtp_lib_get_roc)(void *session, pj_uint32_t ssrc, pj_uint32_t *roc);
} srtp_lib_ops;

/* The table in use: the one over the system's libsrtp unless a test put
 * another in its place. */
PJ_DECL(const srtp_lib_ops *) ko_srtp_lib_ops(void);
/* The table over the system's libsrtp, whatever is in use. */
PJ_DECL(const srtp_lib_ops *) ko_srtp_lib_default_ops(void);
/* For tests that watch what reaches libsrtp (a table forwarding to the
 * default one); NULL restores the default. Set while no transport runs. */
PJ_DECL(void) ko_srtp_lib_set_ops(const srtp_lib_ops *ops);

/* Text of a libsrtp status; above 24 "Unknown libsrtp error %d" written
 * into buf (32 bytes are enough). */
PJ_DECL(const char *) get_libsrtp_errstr(int status, char *buf, pj_size_t size);

/* Bytes a protect may append: the largest tag, the SRTCP index and room
 * for a master key index, which libsrtp may touch. */
#define KO_SRTP_TRAILER_ROOM 148

PJ_END_DECL

#endif /* __KO_SRTP_LIB_H__ */
