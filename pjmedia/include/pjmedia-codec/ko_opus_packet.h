/* Reading an Opus packet's SILK flags without decoding it.
 *
 * The voice-activity and redundancy (in-band FEC) flags of SILK sit at the
 * top of the first payload byte, per channel: d voice-activity flags (one
 * per SILK frame of the Opus frame) and then the redundancy flag. Only a
 * packet of one Opus frame is read (framing code 0, or code 3 with a frame
 * count of 1); a CELT-only packet carries no such flags. Both inspectors
 * keep no state and read no byte beyond len. */
#ifndef __KO_OPUS_PACKET_H__
#define __KO_OPUS_PACKET_H__

#include <pj/types.h>

PJ_BEGIN_DECL

/* *vad becomes 1 when a voice-activity flag of any channel is set, else 0;
 * it is 0 on every failure. PJ_EINVAL without pkt or vad or for len 2 or
 * less; PJ_EUNKNOWN (logged at level 2) for framing codes 1 and 2 and a
 * code 3 of more frames than one; PJ_EINVALIDOP for a CELT-only packet;
 * PJ_EBUG when the padding length or the first payload byte lies beyond
 * len. */
PJ_DECL(pj_status_t) ko_opus_check_vad_flags(const pj_uint8_t *pkt, pj_size_t len,
                                             pj_bool_t *vad);

/* PJ_TRUE when a redundancy flag of any channel is set; PJ_FALSE otherwise
 * and for every packet ko_opus_check_vad_flags refuses (logged alike). */
PJ_DECL(pj_bool_t) ko_opus_packet_has_fec(const pj_uint8_t *pkt, pj_size_t len);

PJ_END_DECL

#endif /* __KO_OPUS_PACKET_H__ */
