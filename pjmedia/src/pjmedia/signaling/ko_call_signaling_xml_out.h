/* The outgoing stanza builder: turns a signaling message record into a
 * stanza tree and hands it to the application's send-signaling callback
 * (ko_call_register_signaling_xmpp_callback(), ko_call.h).
 *
 * The stanza forms are a wire format shared with the peers and the
 * server: element and attribute names, value texts, presence rules and
 * byte contents are fixed.
 *
 * Everything a stanza refers to lives in the stanza's own pool: byte
 * contents are copied, and so is every JID it carries as an attribute, so
 * a stanza handed over with its pool stays whole after the call (and the
 * call pool its record's JIDs came from) has gone. */
#ifndef __KO_CALL_SIGNALING_XML_OUT_H__
#define __KO_CALL_SIGNALING_XML_OUT_H__

#include <pj/pool.h>
#include <pj/types.h>

#include <pjmedia/signaling/ko_call_msg.h>
#include <pjmedia/signaling/ko_call_xml_utils.h>

PJ_BEGIN_DECL

/* Builds the stanza of the record in a pool of its own and sends it to the
 * peer named by the header's peer_jid. PJ_EBUG (70008) for a NULL record,
 * a length below the header's or no registered callback; PJ_ENOMEM when no
 * pool can be made; the builder's status when the stanza cannot be built;
 * PJ_EUNKNOWN (70001) when the target JID does not parse or the callback
 * fails; 0 when sent. With pool handover the callback owns the pool (and
 * everything in the stanza) afterwards; else the pool goes on return. */
PJ_DECL(pj_status_t) voip_signaling_outgoing_xml(const ko_call_msg *msg, pj_size_t len);

/* The stanza tree of a record, allocated from pool. PJ_EBUG for NULL
 * arguments, a length other than the kind's record length, a header text
 * without its terminator or a record the kind's form cannot carry;
 * PJ_ENOTSUP for a kind without an outgoing form; a JID copy's status when
 * a JID cannot be copied into the pool; 0 with *out set. */
PJ_DECL(pj_status_t) convert_msg_to_xmpp(pj_pool_t *pool, const ko_call_msg *msg,
                                         pj_size_t len, xmpp_element **out);

/* The one sample rate of a rate set: 48000 when bit 8 is set, else 24000
 * for bit 4, 16000 for bit 2, else 8000. */
PJ_DECL(pj_int32_t) audio_rate_from_flags(pj_uint32_t rates);

/* The "enc" text of a video codec: "h.264", "vp8", "vp8/h.264", else "". */
PJ_DECL(const char *) video_codec_text(pj_uint32_t codec);

PJ_END_DECL

#endif /* __KO_CALL_SIGNALING_XML_OUT_H__ */
