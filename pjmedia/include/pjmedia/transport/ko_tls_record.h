/* TLS-looking records around the TCP media connections.
 *
 * No TLS cryptography takes place: the records only frame packets that are
 * SRTP-protected already, so a TCP connection to a relay looks like TLS on
 * the wire. The client opens with a ClientHello, answers the server's
 * handshake record with a ChangeCipherSpec in compatibility mode and sends
 * every packet in an application-data record. Multi-byte fields are
 * big-endian. */
#ifndef __KO_TLS_RECORD_H__
#define __KO_TLS_RECORD_H__

#include <pj/types.h>
#include <pjmedia/params/ko_voip_params_transport.h>

/* The longest record body either side accepts: TLS's own ciphertext limit.
 * A length above it is refused at once instead of being waited for. */
#ifndef KO_TLS_RECORD_MAX_BODY_LEN
#  define KO_TLS_RECORD_MAX_BODY_LEN 18432u
#endif

/* A random server name is "www." + L letters + ".com" with
 * L = random mod KO_TLS_RANDOM_NAME_LABEL_MOD, at least
 * KO_TLS_RANDOM_NAME_LABEL_MIN. */
#ifndef KO_TLS_RANDOM_NAME_LABEL_MOD
#  define KO_TLS_RANDOM_NAME_LABEL_MOD 120u
#endif
#ifndef KO_TLS_RANDOM_NAME_LABEL_MIN
#  define KO_TLS_RANDOM_NAME_LABEL_MIN 8u
#endif

/* A configured server name is cut to this many characters. */
#define KO_TLS_SERVER_NAME_MAX_LEN 127u

#define KO_TLS_RECORD_HEADER_LEN 5u
#define KO_TLS_CHANGE_CIPHER_SPEC_LEN 6u
/* The longest ClientHello: session id and the longest server name. */
#define KO_TLS_CLIENT_HELLO_MAX_LEN (10u + 66u + 32u + 9u + KO_TLS_SERVER_NAME_MAX_LEN)

/* Record types. */
#define KO_TLS_TYPE_CHANGE_CIPHER_SPEC 20u
#define KO_TLS_TYPE_ALERT 21u
#define KO_TLS_TYPE_HANDSHAKE 22u
#define KO_TLS_TYPE_APP_DATA 23u

PJ_BEGIN_DECL

/* Where the ClientHello's random fields come from: the application's
 * random-number callback in the engine, a fixed sequence in tests. */
typedef struct ko_tls_random
{
    pj_status_t (*get_random_bytes)(void *buf, pj_size_t len, void *user_data);
    void *user_data;
} ko_tls_random;

/* One complete record at the start of received bytes. */
typedef struct ko_tls_record_view
{
    pj_uint8_t type;
    const pj_uint8_t *body;     /* inside the bytes given to the reader */
    pj_size_t body_len;
    pj_size_t record_len;       /* header + body: the bytes to consume */
} ko_tls_record_view;

/* The 5-byte header of an application-data record carrying packet_len
 * bytes. PJ_ETOOBIG when the capacity is below 5 or the packet is longer
 * than a record body may be; PJ_EINVAL for missing arguments. */
PJ_DECL(pj_status_t) ko_tls_build_app_data_header(pj_uint8_t *buf, pj_size_t capacity,
                                                  pj_size_t packet_len, pj_size_t *written);

/* The ChangeCipherSpec record, 14 03 03 00 01 01. PJ_ETOOBIG below 6. */
PJ_DECL(pj_status_t) ko_tls_build_change_cipher_spec(pj_uint8_t *buf, pj_size_t capacity,
                                                     pj_size_t *written);

/* The ClientHello record for the given settings; random fields (and a
 * random server name when asked for) from rnd. PJ_ETOOBIG when the capacity
 * cannot hold the whole record (nothing is written then), the random
 * source's status when it fails, PJ_EINVAL for missing arguments. */
PJ_DECL(pj_status_t) ko_tls_build_client_hello(pj_uint8_t *buf, pj_size_t capacity,
                                               const voip_tls_config_t *cfg,
                                               const ko_tls_random *rnd, pj_size_t *written);

/* Reads the record at the start of len received bytes; every length is
 * checked against the bytes there before anything is read.
 * PJ_ETOOSMALL: the record is not complete yet (wait for more bytes).
 * PJ_EINVAL: a zero record length, or a handshake record whose inner
 * length does not match its record length: reading stops.
 * PJ_ETOOBIG: a length above KO_TLS_RECORD_MAX_BODY_LEN: reading stops.
 * Records of other types are returned for the caller to skip. */
PJ_DECL(pj_status_t) ko_tls_record_read(const pj_uint8_t *data, pj_size_t len,
                                        ko_tls_record_view *out);

/* Size of the next segment of a TCP send of `remaining` bytes sent in
 * random segments: min_size + 1 + random mod (max_size - min_size), at most
 * remaining. Equal (or inverted) sizes give segments of min_size; a segment
 * is never empty while bytes remain. PJ_EINVAL without out. */
PJ_DECL(pj_status_t) ko_tls_segment_len(pj_size_t remaining, pj_uint32_t min_size,
                                        pj_uint32_t max_size, pj_uint32_t random,
                                        pj_size_t *out);

PJ_END_DECL

#endif /* __KO_TLS_RECORD_H__ */
