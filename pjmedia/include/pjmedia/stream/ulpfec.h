/* The ULPFEC encoder (RFC 5109, one level-0 header) and its packet masks.
 *
 * Media packets go in as whole RTP packets; each FEC packet is the XOR of
 * the media packets its mask names, behind a 14-byte (2-byte mask) or
 * 18-byte (6-byte mask) FEC header. The encoder owns 48 preallocated FEC
 * packet areas; its output points into them until the next encode. No lock
 * inside: the owner serialises the calls. */
#ifndef __PJMEDIA_STREAM_ULPFEC_H__
#define __PJMEDIA_STREAM_ULPFEC_H__

#include <pj/log.h>
#include <pj/types.h>

PJ_BEGIN_DECL

#define ULPFEC_MAX_MEDIA_PACKETS 48
#define ULPFEC_MAX_FEC_PACKETS   48
#define ULPFEC_MAX_OVERHEAD      18     /* FEC header with a 6-byte mask */
#define ULPFEC_PACKET_SIZE       1500   /* data area of a media copy or FEC packet */
#define ULPFEC_RTP_HEADER_SIZE   12
#define ULPFEC_MASK_SIZE_SHORT   2
#define ULPFEC_MASK_SIZE_LONG    6
#define ULPFEC_BURSTY_MAX_MEDIA  12     /* the bursty table's largest group */

/* The longest media packet protected: its FEC packet (payload after the
 * RTP header behind the longest FEC header) still fits the data area. */
#define ULPFEC_MAX_MEDIA_SIZE \
    (ULPFEC_PACKET_SIZE - ULPFEC_MAX_OVERHEAD + ULPFEC_RTP_HEADER_SIZE)

typedef enum ulpfec_mask_type
{
    ULPFEC_MASK_RANDOM = 0,
    ULPFEC_MASK_BURSTY = 1
} ulpfec_mask_type;

typedef struct ulpfec_packet
{
    pj_uint16_t length;
    pj_uint8_t data[ULPFEC_PACKET_SIZE];
} ulpfec_packet;

/* Receives every ULPFEC log line, already formatted; sender is the
 * module's log name. */
typedef void ulpfec_log_callback(const char *sender, int level, const char *text);

/* Installs the log callback (none: nothing is logged). */
PJ_DECL(pj_status_t) ulpfec_set_log_callback(ulpfec_log_callback *cb);

/* Whether a line of this level would reach the callback. */
PJ_DECL(pj_bool_t) ulpfec_log_enabled(int level);

/* Formats and hands one line to the callback when its level is logged. */
PJ_DECL(void) ulpfec_log(const char *sender, int level, const char *fmt, ...)
    PJ_LOG_PRINTF(3, 4);

/* FEC packets for media_count packets at the Q8 factor: rounded, at least 1
 * for a positive factor, never more than the media packets nor the 48
 * preallocated ones, 0 without media. */
PJ_DECL(unsigned) ulpfec_num_fec_packets(unsigned media_count, unsigned factor_q8);

/* Copies the fec_count masks of a group of media_count packets into out,
 * ULPFEC_MASK_SIZE_LONG bytes per FEC packet (bit 0 is the top bit of the
 * first byte, the group's first packet). PJ_EINVAL outside 1 <= fec_count
 * <= media_count <= 48 (12 for the bursty table). */
PJ_DECL(pj_status_t) ulpfec_get_masks(ulpfec_mask_type type, unsigned media_count,
                                      unsigned fec_count, pj_uint8_t *out);

/* Copies a packet into p's data area; PJ_EINVAL when it does not fit. */
PJ_DECL(pj_status_t) ulpfec_packet_set(ulpfec_packet *p, const pj_uint8_t *data,
                                       unsigned length);

typedef struct ulpfec_encoder ulpfec_encoder;

/* Heap memory; PJ_ENOMEM when it cannot be had. */
PJ_DECL(pj_status_t) ulpfec_encoder_create(ulpfec_encoder **out);
PJ_DECL(pj_status_t) ulpfec_encoder_destroy(ulpfec_encoder *enc);

/* Protects the media packets (in sequence order, at most 48, each a whole
 * RTP packet of 12 to ULPFEC_MAX_MEDIA_SIZE bytes) at the Q8 factor.
 * *fec_count of them come back in fec (room for 48), 0 when the factor
 * asks for none. Gaps in the sequence numbers widen the masks with zero
 * columns. PJ_ETOOMANY for more than 48 media packets or a sequence span
 * over 48, PJ_ETOOSMALL for a packet shorter than an RTP header,
 * PJ_ETOOBIG for one whose FEC packet would not fit the data area. */
PJ_DECL(pj_status_t) ulpfec_encoder_encode(ulpfec_encoder *enc,
                                           const ulpfec_packet *const *media,
                                           unsigned media_count, unsigned factor_q8,
                                           ulpfec_mask_type type,
                                           const ulpfec_packet **fec, unsigned *fec_count);

/* The longest payload (bytes after the RTP header) a group takes. */
#define ULPFEC_MAX_PAYLOAD (ULPFEC_MAX_MEDIA_SIZE - ULPFEC_RTP_HEADER_SIZE)

/* A group's row: the longest payload, rounded up to whole cache lines. */
#define ULPFEC_RUN_STRIDE ((ULPFEC_MAX_PAYLOAD + 63) / 64 * 64)

/* A group of media packets kept as running XORs instead of copies: run[i]
 * is the XOR of the payloads of packets 0..i, each taken as zero past its
 * end, over run_len[i] bytes (the longest of them). The XOR of packets a..b
 * is then that of run[b] and run[a - 1], so a FEC packet costs one pass
 * per run of consecutive packets it protects, and a group under a single
 * FEC packet is all but done when its last packet is in. Adding a packet
 * costs one XOR of its payload, as a copy would. */
typedef struct ulpfec_group
{
    unsigned count;
    pj_uint16_t seq[ULPFEC_MAX_MEDIA_PACKETS];
    pj_uint16_t len[ULPFEC_MAX_MEDIA_PACKETS];       /* payload bytes */
    pj_uint16_t run_len[ULPFEC_MAX_MEDIA_PACKETS];
    /* Running XORs of the lengths and of bytes 0-7 of the packets as they
     * lie in memory (0-1, the sequence and the timestamp as one word), as
     * run[] has the payloads. */
    pj_uint16_t run_len_xor[ULPFEC_MAX_MEDIA_PACKETS];
    pj_bool_t consecutive;      /* each sequence number one past the last */
    pj_uint64_t run_head[ULPFEC_MAX_MEDIA_PACKETS];
    /* Each row starts on a cache line, so the XORs' 16-byte loads and
     * stores of the rows never straddle two lines. */
    pj_uint8_t run[ULPFEC_MAX_MEDIA_PACKETS][ULPFEC_RUN_STRIDE] __attribute__((aligned(64)));
} ulpfec_group;

/* Empties the group. */
PJ_DECL(pj_status_t) ulpfec_group_reset(ulpfec_group *g);

/* Adds a whole RTP packet after the group's last one. PJ_EINVAL for one
 * shorter than an RTP header, PJ_ETOOBIG for one over
 * ULPFEC_MAX_MEDIA_SIZE, PJ_ETOOMANY when the group holds 48; the group
 * is unchanged by a refused packet. */
PJ_DECL(pj_status_t) ulpfec_group_add(ulpfec_group *g, const pj_uint8_t *packet,
                                      unsigned length);

/* ulpfec_encoder_encode over a group's packets: the same FEC packets, the
 * same statuses and log lines. */
PJ_DECL(pj_status_t) ulpfec_encoder_encode_group(ulpfec_encoder *enc, const ulpfec_group *g,
                                                 unsigned factor_q8, ulpfec_mask_type type,
                                                 const ulpfec_packet **fec,
                                                 unsigned *fec_count);

/* The mask size of the last encode: 2 or 6. */
PJ_DECL(unsigned) ulpfec_encoder_mask_size(const ulpfec_encoder *enc);

PJ_END_DECL

#endif
