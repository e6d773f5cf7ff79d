/* The video stream's transport attachment, RTP sessions, RTCP association
 * and header extenders. */
#include "vid_stream_int.h"

#include <pjmedia/format.h>

#include <pj/errno.h>
#include <pj/log.h>

#include <cstring>

// Connects a one-direction video stream to a transport splitter, prepares its RTP sessions and
// keeps the table of RTCP sessions it reports to. Attaching records a token per payload type and
// SSRC in the stream, and detaching walks the same table to undo it. Session setup fills the
// channel's slots and points its current sessions at one of them. The first RTCP association of an
// encoding stream then builds the header extensions on those current sessions, so session setup
// has to come before it. Associating and dissociating run under the stream's RTCP guard; the
// attachment and session setup functions take no lock themselves.
#define THIS_FILE "vid_stream.c"

namespace {

// Upper bound on the extenders one call may request for a session, the estimator's included; a
// larger request is refused before anything is added.
const unsigned kMaxExtenders = 14;
/* Types a FEC session carries: 2, 4, 5, 6, 7, 9 and 14. */
const pj_uint32_t kFecExtMask = 0x217A;
// Fixed payload types for codecs a decoding stream accepts besides the negotiated one.
const unsigned kPtVp8 = 102, kPtVp9 = 104, kPtH264 = 97, kPtH265 = 101;
// Sent when an encoding stream loses its last RTCP session: a report, the description and the BYE
// in one go.
const pj_uint32_t kRtcpLastBye = VID_RTCP_SR_RR | VID_RTCP_SDES | VID_RTCP_BYE;

// Exact comparison, so a direction with both bits set does not count as encoding.
bool is_enc(const pjmedia_vid_stream *s)
{
    return s->info.dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
}

/* One attachment and, with a stream cache, its OOB-NACK twin. A payload
 * type already attached with the same SSRC is not attached again: under
 * the SSRC demux the two simulcast layers share payload types. */
pj_status_t attach_one(pjmedia_vid_stream *s, unsigned pt, pj_uint32_t ssrc,
                       pj_uint32_t oob_ssrc, transport_splitter_rtp_cb *rtp_cb,
                       transport_splitter_rtcp_cb *rtcp_cb)
{
    // The pair of payload type and SSRC is the key, and the first attachment wins: if the stream's
    // own type is 102, a later request for 102 with the same SSRC succeeds without replacing the
    // callback.
    for (unsigned i = 0; i < s->attach_cnt; ++i)
        if (s->attach[i].pt == pt && s->attach[i].ssrc == ssrc)
            return PJ_SUCCESS;
    if (s->attach_cnt >= VID_STREAM_MAX_ATTACH) {
        PJ_LOG(2, (s->name, "Video stream %s has no room to attach payload type %u", s->name,
                   pt));
        return PJ_ETOOMANY;
    }
    // Only an encoding stream wants to hear about sent packets, so a decoding stream passes no
    // hook.
    transport_splitter_tx_hook *hook = is_enc(s) ? &vid_stream_on_packet_sent : nullptr;
    // The entry is filled in place but stays uncounted until both attachments succeed, so a
    // failure leaves nothing for detach to find.
    vid_stream_attachment &a = s->attach[s->attach_cnt];
    std::memset(&a, 0, sizeof(a));
    pj_status_t st = transport_splitter_attach(s->tp, s, rtp_cb, rtcp_cb, hook, (int)pt, ssrc,
                                               &a.token);
    if (st != PJ_SUCCESS) {
        PJ_LOG(2, (s->name, "Video stream %s failed to attach payload type %u: %d", s->name, pt,
                   st));
        return st;
    }
    // These two form the key for the duplicate test above, and detach needs the payload type again
    // together with the token.
    a.pt = pt;
    a.ssrc = ssrc;
    if (s->info.stream_cache_entries) {
        /* An encoding stream takes no RTP, as for the media (see below). */
        transport_splitter_rtp_cb *oob_cb = is_enc(s) ? nullptr : &vid_stream_rx_oob_nack_cb;
        // The twin shares the payload type but listens on the OOB-NACK SSRC. It takes no RTCP,
        // which the main attachment already delivers.
        st = transport_splitter_attach(s->tp, s, oob_cb, nullptr, hook, (int)pt, oob_ssrc,
                                       &a.oob_token);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "Video stream %s failed to attach OOB-NACK of %u: %d", s->name,
                       pt, st));
            (void)transport_splitter_detach(s->tp, s, (int)pt, a.token);
            // The main attachment was just given back, so its token must not linger in the slot.
            std::memset(&a, 0, sizeof(a));
            return st;
        }
    }
    ++s->attach_cnt;
    return PJ_SUCCESS;
}

/* 97 unless every H.264 decoder the manager has is switched off. */
bool h264_decodable(const pjmedia_vid_stream *s)
{
    // A zero mask, or no parameters at all, disables nothing and saves the query to the codec
    // manager.
    const pj_uint32_t off = s->param ? s->param->decoder_param.disable_h264_dec_impl_mask : 0;
    if (off == 0)
        return true;
    pj_uint32_t impls = 0;
    if (pjmedia_vid_codec_mgr_get_codec_mask2(s->codec_mgr, PJMEDIA_FORMAT_H264,
                                              PJMEDIA_DIR_DECODING, &impls) != PJ_SUCCESS)
        return false;
    // True while one implementation survives the mask: with implementations 0x3, a mask of 0x1
    // leaves 0x2 and 97 is taken, while 0x3 leaves none.
    return (impls & ~off) != 0;
}

/* The payload types a decoding stream takes besides its own, by scheme;
 * returns how many went into pts (at most 4). rtp_cb gets the callback
 * of each. */
unsigned extra_payload_types(const pjmedia_vid_stream *s, unsigned *pts,
                             transport_splitter_rtp_cb **cbs)
{
    unsigned n = 0;
    // Does no bounds check. The longest paths, all four peer flags or the combined scheme with
    // each option on, add exactly the four entries the caller's arrays hold.
    auto add = [&](unsigned pt, transport_splitter_rtp_cb *cb) {
        pts[n] = pt;
        cbs[n] = cb;
        ++n;
    };
    const unsigned flags = s->info.peer_codec_flags;
    const pjmedia_vid_codec_param *p = s->param;
    // Without a scheme the peer's advertised codecs decide; with one, the scheme and the local
    // codec parameters do, and the peer flags are not consulted.
    switch (s->info.codec_scheme) {
    case PJMEDIA_VID_CODEC_SCHEME_NONE:
        if (flags & PJMEDIA_VID_PEER_VP8)
            add(kPtVp8, &vid_stream_rx_rtp_cb);
        if (flags & PJMEDIA_VID_PEER_VP9)
            add(kPtVp9, &vid_stream_rx_rtp_cb);
        if (flags & PJMEDIA_VID_PEER_H264)
            add(kPtH264, &vid_stream_rx_rtp_cb);
        if (flags & PJMEDIA_VID_PEER_H265)
            add(kPtH265, &vid_stream_rx_rtp_cb);
        break;
    case PJMEDIA_VID_CODEC_SCHEME_H26X:
        /* A peer that falls back to VP8 is noticed, not decoded. */
        add(kPtVp8, &vid_stream_rx_vp8_watch_cb);
        break;
    case PJMEDIA_VID_CODEC_SCHEME_VPX:
    case PJMEDIA_VID_CODEC_SCHEME_VPX_H26X:
        add(kPtVp8, &vid_stream_rx_rtp_cb);
        // The plain VPX scheme shares this case but skips the H.26x types. VP9 depends on its own
        // switch under both schemes.
        if (s->info.codec_scheme == PJMEDIA_VID_CODEC_SCHEME_VPX_H26X) {
            if (h264_decodable(s))
                add(kPtH264, &vid_stream_rx_rtp_cb);
            if (p && (p->encoder_param.enable_h265_enc || p->decoder_param.enable_h265_dec))
                add(kPtH265, &vid_stream_rx_rtp_cb);
        }
        if (p && p->common_param.enable_vp9)
            add(kPtVp9, &vid_stream_rx_rtp_cb);
        break;
    default:
        break;
    }
    return n;
}

/* The third session option packs the wire ids of extensions 13 (low half)
 * and 2 (high half) of the standard format. */
pj_status_t init_session(pjmedia_vid_stream *s, pjmedia_rtp_session *ses, unsigned pt,
                         pj_uint32_t ssrc, pj_uint16_t seq)
{
    // An option of 0x00030005 gives ids {5, 3}: 5 for extension 13 and 3 for extension 2.
    const pj_uint32_t ids[2] = {s->info.rtp_opt3 & 0xFFFFu, s->info.rtp_opt3 >> 16};
    return pjmedia_rtp_session_init(ses, (int)pt, ssrc, seq, (int)s->info.standard_formats,
                                    s->info.rtp_opt2, ids);
}

// Parallel arrays indexed by session kind. Initialisers list media, FEC and OOB-NACK in that
// order, which must agree with the VID_SES_ constants.
struct SesIds
{
    unsigned pt[VID_SES_KINDS];
    pj_uint32_t ssrc[VID_SES_KINDS];
    pj_uint16_t seq[VID_SES_KINDS];
};

// Initialises each kind of session in one slot and stops at the first failure. Sessions already
// initialised stay as they are, and the caller then leaves the current pointers alone. The flag
// with_slot only selects the log text.
pj_status_t init_slot(pjmedia_vid_stream *s, pjmedia_vid_channel *ch, unsigned slot,
                      const SesIds &ids, bool with_slot)
{
    for (int k = 0; k < VID_SES_KINDS; ++k) {
        pj_status_t st = init_session(s, &ch->ses[k][slot], ids.pt[k], ids.ssrc[k], ids.seq[k]);
        if (st == PJ_SUCCESS)
            continue;
        const char *what = k == VID_SES_MEDIA ? "rtp" : "rtp fec";
        if (with_slot)
            PJ_LOG(2, (s->name, "%s : Failed to setup %s session for stream %s dir = %d "
                                "stream_id = %d",
                       THIS_FILE, what, s->name, (int)ch->dir, (int)slot));
        else
            PJ_LOG(2, (s->name, "%s : Failed to setup %s session for stream %s dir = %d",
                       THIS_FILE, what, s->name, (int)ch->dir));
        return st;
    }
    return PJ_SUCCESS;
}

// Adapter handed to the long-term reference flags extender: selector 1 asks the codec for the
// encoding index, any other value for the decoding one.
pj_status_t lt_ref_index(void *codec, int selector, pj_uint8_t *index)
{
    const unsigned dir = selector == 1 ? PJMEDIA_DIR_ENCODING : PJMEDIA_DIR_DECODING;
    return pjmedia_vid_codec_get_reference_index(static_cast<pjmedia_vid_codec *>(codec), dir,
                                                 index);
}

// Builds the extender for one type and stores it in *out; adding it to the session is left to the
// caller. Some types also leave a pointer on the session or channel, so that other code can reach
// the extender directly. Memory comes from the stream's pool.
pj_status_t create_video_rtp_extender(pjmedia_vid_stream *s, pjmedia_rtp_session *ses,
                                      unsigned type, rtp_extender **out)
{
    pj_pool_t *pool = s->pool;
    // The offset extensions measure from the first RTCP session's send state. With no session
    // associated, both time bases start at 0.
    const pjmedia_rtcp_tx_state *tx = s->rtcp_cnt && s->rtcp[0] ? s->rtcp[0]->tx : nullptr;
    pj_timestamp base;
    base.u64 = tx ? tx->ts_base : 0;
    const pj_uint32_t rtp_base = tx ? (pj_uint32_t)tx->last_rtp_ts : 0;
    const unsigned clock = s->info.codec_info.clock_rate;
    pjmedia_vid_channel *ch = s->enc;
    // The FEC session passes through here as well. This test keeps its extenders from replacing
    // the channel-wide pointers, which belong to the media session.
    const bool media = ch && ses == ch->cur[VID_SES_MEDIA];
    pj_status_t st;
    switch (type) {
    case 2:
        return transmission_offset_extender_create(pool, clock, rtp_base, &base, out);
    case 3:
        st = media_frame_info_extender(pool, out);
        if (st == PJ_SUCCESS && media)
            ch->vo_ext = *out;
        return st;
    case 4:
        return congestion_extender_create(pool, out);
    case 5:
        st = initial_bandwidth_extender_create(pool, s->info.initial_bw[0] * 8000u,
                                               s->info.initial_bw[1] * 8000u,
                                               s->info.send_initial_bw, out);
        if (st == PJ_SUCCESS)
            ses->initial_bw_ext = *out;
        return st;
    case 6:
        return short_offset_extender_create(pool, clock, rtp_base, &base,
                                            s->info.short_offset_precise, out);
    case 7:
        return audio_piggyback_extender_create(pool, out);
    case 8: {
        // Type 8 has two forms: an index when the reference pool is enabled, otherwise flags read
        // from the codec through lt_ref_index. li_is_index records which form lt_ext points to.
        const bool li = s->param && s->param->common_param.enable_ltr_pool;
        st = li ? ltr_index_extender_create(pool, out)
                : ltr_flags_extender_create(pool, &lt_ref_index, s->codec, out);
        if (st == PJ_SUCCESS && media) {
            ch->lt_ext = *out;
            ch->li_is_index = li;
        }
        return st;
    }
    case 9:
        // Type 9 is either fast ramp or probing, never both; the basic fast-ramp setting decides.
        if (s->info.strm_param.fr.enable_fr_basic) {
            st = fast_ramp_extender_create(pool, out);
            if (st == PJ_SUCCESS)
                ses->fast_ramp_ext = *out;
            return st;
        }
        st = probing_extender_create(pool, out);
        // Registration is optional: without a controller, with a full table or after a refusal the
        // extension is still made. Only registered ones enter pb_ext, so that table lists exactly
        // what has to be unregistered.
        if (st == PJ_SUCCESS && s->probing && s->pb_cnt < PJ_ARRAY_SIZE(s->pb_ext) &&
            probing_controller_register_extender(s->probing, *out) == PJ_SUCCESS) {
            /* Unregistered by destroy, before the extender's pool goes. */
            s->pb_owner = s->probing;
            s->pb_ext[s->pb_cnt++] = *out;
        }
        return st;
    case 10:
        st = crc_extender_create(pool, out);
        if (st == PJ_SUCCESS && media)
            ch->cr_ext = *out;
        return st;
    case 13:
        // A failure here only costs the signature change; the sequence number extension is created
        // regardless.
        if (pjmedia_rtp_session_set_rfc_bede_sig(ses, pool) != PJ_SUCCESS)
            PJ_LOG(4, (s->name, "Transport-wide numbers keep the session's signature"));
        st = transport_seq_num_extender(pool, out);
        if (st == PJ_SUCCESS)
            ses->tsn_ext = *out;
        return st;
    case 14:
        st = stream_subscription_extender_create(pool, s->info.stream_subscription_timeout_ms,
                                                 out);
        if (st == PJ_SUCCESS)
            ses->subscription_ext = *out;
        return st;
    default:
        PJ_LOG(2, (s->name, "EXT_HDR: Unrecognized RTP extension type %d in "
                            "create_video_rtp_extender",
                   (int)type));
        // An error status makes the caller drop this type from the mask of extensions made and
        // carry on with the others.
        return PJ_EIGNORED;
    }
}

/* On the first association of an encoding stream, under "vid-rtcp-state". */
void create_extenders(pjmedia_vid_stream *s, pjmedia_vid_stream *peer)
{
    // An encoding stream without a channel has no session to extend, so this returns without
    // logging.
    pjmedia_vid_channel *ch = s->enc;
    if (!ch)
        return;
    // The bandwidth estimator belongs to the peer stream, but its extension travels on this
    // stream's outgoing media packets. The FEC session below gets none.
    rtp_extender *extra = nullptr;
    if (peer && peer->bwe && peer->bwe_stream)
        extra = bwe_get_rtp_extender(peer->bwe);
    pj_status_t st = vid_stream_create_rtp_extenders_of_types(s, ch->cur[VID_SES_MEDIA],
                                                              s->info.ext_mask, extra);
    if (st == PJ_SUCCESS)
        st = vid_stream_create_rtp_extenders_of_types(s, ch->cur[VID_SES_FEC],
                                                      s->info.ext_mask & kFecExtMask, nullptr);
    // Only logged: the association stands even without extensions, and the caller marks them as
    // created, so no second attempt follows.
    if (st != PJ_SUCCESS)
        PJ_LOG(2, (s->name, "Video stream %s made no RTP extensions: %d", s->name, st));
}

} // namespace

// Attaches the media payload type, then FEC, then for a decoding stream the fallback codecs. It
// stops at the first error and leaves earlier attachments in the table, from where
// vid_stream_detach_transport can remove them.
pj_status_t vid_stream_attach_transport(pjmedia_vid_stream *stream)
{
    if (!stream || !stream->tp)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    const bool enc = is_enc(s);
    const pjmedia_vid_stream_info &in = s->info;
    const unsigned pt = enc ? in.tx_pt : in.rx_pt;
    const unsigned fec_pt = enc ? in.tx_fec_pt : in.rx_fec_pt;
    /* An encoding stream takes no RTP: without the SSRC demux the splitter
     * hands a packet to the first attachment of its payload type that
     * does, which must be the peer's decoding stream. */
    transport_splitter_rtp_cb *media_cb = enc ? nullptr : &vid_stream_rx_rtp_cb;
    transport_splitter_rtp_cb *fec_cb = enc ? nullptr : &vid_stream_rx_fec_cb;

    // The second set matters only for simulcast decoding, which also replaces the first one below.
    // Otherwise just the plain receive SSRCs are used.
    pjmedia_vid_stream_ssrc_set sets[2] = {{in.rx_ssrc, in.rx_fec_ssrc, in.rx_oob_nack_ssrc},
                                           in.simulcast_rx[1]};
    unsigned set_cnt = 1;
    if (!enc && in.simulcast_decoding_enabled) {
        sets[0] = in.simulcast_rx[0];
        set_cnt = 2;
    }
    // RTCP arrives through the media attachments only; the FEC and extra ones pass no RTCP
    // callback, so a report is not requested twice.
    pj_status_t st = PJ_SUCCESS;
    for (unsigned i = 0; i < set_cnt && st == PJ_SUCCESS; ++i)
        st = attach_one(s, pt, sets[i].media, sets[i].oob_nack, media_cb,
                        &vid_stream_on_rx_rtcp);
    for (unsigned i = 0; i < set_cnt && st == PJ_SUCCESS; ++i)
        st = attach_one(s, fec_pt, sets[i].fec, sets[i].oob_nack, fec_cb, nullptr);
    if (st != PJ_SUCCESS || enc)
        return st;

    // Four is the most extra_payload_types can return.
    unsigned pts[4];
    transport_splitter_rtp_cb *cbs[4];
    const unsigned n = extra_payload_types(s, pts, cbs);
    // Extra codecs are accepted on the first set's SSRCs only, even when two simulcast layers are
    // attached.
    for (unsigned i = 0; i < n && st == PJ_SUCCESS; ++i)
        st = attach_one(s, pts[i], sets[0].media, sets[0].oob_nack, cbs[i], nullptr);
    return st;
}

// Undoes the attachments in table order. Detach results are ignored so that one failure does not
// keep the rest attached.
pj_status_t vid_stream_detach_transport(pjmedia_vid_stream *stream)
{
    if (!stream)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    if (s->tp) {
        for (unsigned i = 0; i < s->attach_cnt; ++i) {
            const vid_stream_attachment &a = s->attach[i];
            (void)transport_splitter_detach(s->tp, s, (int)a.pt, a.token);
            // Mirrors the condition under which attach_one made the twin.
            if (s->info.stream_cache_entries && a.oob_token)
                (void)transport_splitter_detach(s->tp, s, (int)a.pt, a.oob_token);
        }
    }
    // Cleared even without a transport, so old tokens cannot be found and a later attach starts
    // from an empty table.
    std::memset(s->attach, 0, sizeof(s->attach));
    s->attach_cnt = 0;
    return PJ_SUCCESS;
}

// Looks up by payload type alone. When two simulcast layers share one, the token of the first
// layer attached is returned; 0 means no match.
pj_int32_t vid_stream_token_of(const pjmedia_vid_stream *stream, unsigned pt, pj_bool_t oob)
{
    if (!stream)
        return 0;
    for (unsigned i = 0; i < stream->attach_cnt; ++i)
        if (stream->attach[i].pt == pt)
            return oob ? stream->attach[i].oob_token : stream->attach[i].token;
    return 0;
}

pj_status_t vid_stream_setup_rtp_sessions(pjmedia_vid_stream *stream, pjmedia_vid_channel *ch)
{
    if (!stream || !ch)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    const pjmedia_vid_stream_info &in = s->info;
    // The stream id doubles as the slot index into the two-slot session arrays, hence the range 0
    // to 1.
    if (in.dir == (PJMEDIA_VID_STREAM_DIR_ENCODING | PJMEDIA_VID_STREAM_DIR_DECODING) ||
        in.stream_id < 0 || in.stream_id > 1)
        return PJ_EINVAL;
    // Wipes the sessions along with the extender pointers and masks they hold, so this belongs
    // before the extenders are created.
    std::memset(ch->ses, 0, sizeof(ch->ses));
    std::memset(ch->reinit_marker, 0, sizeof(ch->reinit_marker));
    const unsigned id = (unsigned)in.stream_id;
    const bool enc = ch->dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
    pj_status_t st;
    // An encoder, or a decoder without simulcast, uses just the slot named by its stream id.
    // Receiving sessions start from sequence 0, while sending ones take the configured start.
    if (enc || !in.simulcast_decoding_enabled) {
        const SesIds ids =
            enc ? SesIds{{in.tx_pt, in.tx_fec_pt, in.tx_oob_nack_pt},
                         {in.tx_ssrc, in.tx_fec_ssrc, in.tx_oob_nack_ssrc},
                         {in.tx_seq, in.tx_fec_seq, in.tx_oob_nack_seq}}
                : SesIds{{in.rx_pt, in.rx_fec_pt, in.rx_oob_nack_pt},
                         {in.rx_ssrc, in.rx_fec_ssrc, in.rx_oob_nack_ssrc},
                         {0, 0, 0}};
        st = init_slot(s, ch, id, ids, false);
    } else {
        st = PJ_SUCCESS;
        // Both layers get sessions with the same payload types and different SSRCs.
        for (unsigned slot = 0; slot < 2 && st == PJ_SUCCESS; ++slot) {
            const pjmedia_vid_stream_ssrc_set &set = in.simulcast_rx[slot];
            const SesIds ids = {{in.rx_pt, in.rx_fec_pt, in.rx_oob_nack_pt},
                                {set.media, set.fec, set.oob_nack},
                                {0, 0, 0}};
            st = init_slot(s, ch, slot, ids, true);
            // The layer that is not current gets a probation count: with stream id 0, the three
            // sessions of slot 1 are marked and those of slot 0 keep 0.
            if (st == PJ_SUCCESS && slot != id)
                for (int k = 0; k < VID_SES_KINDS; ++k)
                    ch->reinit_marker[k][slot] = in.probation_min_sequential;
        }
    }
    if (st != PJ_SUCCESS)
        return st;
    // Reached only after each session was initialised, so a failed setup never redirects the
    // current pointers.
    for (int k = 0; k < VID_SES_KINDS; ++k)
        ch->cur[k] = &ch->ses[k][id];
    return PJ_SUCCESS;
}

// Adds the extension types named in the mask to one session, where type t is bit t - 1. An
// individual type that fails is logged and skipped while the call still succeeds; ext_type_mask
// tells what was really added.
pj_status_t vid_stream_create_rtp_extenders_of_types(pjmedia_vid_stream *stream,
                                                     pjmedia_rtp_session *ses,
                                                     pj_uint32_t mask, rtp_extender *extra)
{
    if (!stream || !ses)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    // Counted before any change, so an oversized request leaves the session untouched. The full
    // FEC mask counts 7, and an estimator extender would make it 8, well under the limit.
    unsigned wanted = extra ? 1 : 0;
    for (unsigned t = 1; t <= 32; ++t)
        if (mask & (1u << (t - 1)))
            ++wanted;
    if (wanted > kMaxExtenders)
        return PJ_EINVAL;
    // Applies only outside the standard formats, and a failure here does not stop the extensions.
    if (!s->info.standard_formats &&
        s->info.zero_rate_sig_mode == PJMEDIA_VID_ZERO_RATE_ALWAYS_MODE) {
        const pj_status_t st = pjmedia_rtp_session_set_zero_rate_sig(ses, s->pool);
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (s->name, "Failed to take the zero-rate signature: %d", st));
    }
    // Goes in ahead of the typed extenders. It has no type bit, so its outcome does not show in
    // the mask.
    if (extra) {
        const pj_status_t st = pjmedia_rtp_session_add_extender(ses, extra, s->pool);
        if (st != PJ_SUCCESS)
            PJ_LOG(2, (s->name, "Failed to add the estimator's RTP extension: %d", st));
    }
    // Starts with the whole request and loses a bit per failure: a mask of 0x1002 asks for types 2
    // and 13, and if 13 fails, 0x0002 remains.
    pj_uint32_t made = mask;
    for (unsigned t = 1; t <= 32; ++t) {
        const pj_uint32_t bit = 1u << (t - 1);
        if (!(mask & bit))
            continue;
        rtp_extender *ext = nullptr;
        pj_status_t st = create_video_rtp_extender(s, ses, t, &ext);
        if (st == PJ_SUCCESS)
            st = pjmedia_rtp_session_add_extender(ses, ext, s->pool);
        if (st != PJ_SUCCESS) {
            PJ_LOG(2, (s->name, "Failed to create RTP extension (%d) type %d on video encode",
                       st, (int)t));
            made &= ~bit;
        }
    }
    // Merged with what the session already had, so further calls accumulate.
    ses->ext_type_mask |= made;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_associate_rtcp_session(pjmedia_vid_stream *stream,
                                                              pjmedia_rtcp_session *rtcp,
                                                              pjmedia_vid_stream *peer_stream)
{
    if (!stream || !rtcp)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_rtcp_lock lock(s);
    unsigned index;
    // A decoding stream reports to a single session, whereas an encoding one may serve several
    // peers and appends each at the end of the table.
    if (s->info.dir == PJMEDIA_VID_STREAM_DIR_DECODING) {
        if (s->rtcp_cnt >= 1) {
            PJ_LOG(2, (s->name,
                       "Decoding stream can be associated with at most one RTCP session."));
            return PJ_ETOOMANY;
        }
        index = 0;
        s->peer_bwe[0] = nullptr;
    } else if (s->info.dir == PJMEDIA_VID_STREAM_DIR_ENCODING) {
        if (s->rtcp_cnt >= VID_STREAM_MAX_RTCP) {
            PJ_LOG(2, (s->name, "Encoding stream cannot be associated with more RTCP sessions."));
            return PJ_ETOOMANY;
        }
        index = s->rtcp_cnt;
        // peer_bwe runs parallel to rtcp: an index must refer to the same peer in both.
        s->peer_bwe[index] = peer_stream ? peer_stream->bwe : nullptr;
    } else {
        PJ_LOG(2, (s->name, "Stream has invalid direction"));
        return PJ_EIGNORED;
    }
    // Stored before the extenders are built, because they read their time base from rtcp[0].
    s->rtcp[index] = rtcp;
    s->rtcp_cnt = index + 1;
    if (is_enc(s) && !s->extenders_created) {
        /* The offsets read the group's send state: under its lock, which
         * the guard did not take when the table was empty. */
        if (index == 0)
            pjmedia_rtcp_session_lock(rtcp);
        create_extenders(s, peer_stream);
        if (index == 0)
            pjmedia_rtcp_session_unlock(rtcp);
        // Set whether or not creation succeeded; later associations reuse the sessions as they
        // are.
        s->extenders_created = PJ_TRUE;
    }
    PJ_LOG(4, (s->name, "Video stream %s dir = %d associated with RTCP session %s(%.80s) at "
                        "index %d",
               s->name, (int)s->info.dir, rtcp->name ? rtcp->name : "", rtcp->cname,
               (int)index));
    return PJ_SUCCESS;
}

// Finds the session by its CNAME, not by its name field, and takes it out of the table. The
// session itself is not destroyed here.
PJ_DEF(pj_status_t) pjmedia_vid_stream_dissociate_rtcp_session(pjmedia_vid_stream *stream,
                                                               const char *name)
{
    if (!stream || !name)
        return PJ_EINVAL;
    pjmedia_vid_stream *s = stream;
    vid_stream_rtcp_lock lock(s);
    unsigned i = 0;
    while (i < s->rtcp_cnt &&
           std::strncmp(s->rtcp[i]->cname, name, PJMEDIA_RTCP_CNAME_LEN) != 0)
        ++i;
    if (i == s->rtcp_cnt) {
        PJ_LOG(3, (s->name, "No RTCP session %.80s associated with current stream", name));
        return PJ_EIGNORED;
    }
    /* The last peer goes: tell it who left while a session to build with
     * is still there. */
    if (s->rtcp_cnt == 1 && is_enc(s) && !s->info.rtcp_fb.sr_rr_without_sdes)
        (void)vid_stream_send_rtcp(s, kRtcpLastBye, 0, 0, nullptr, 0, 0, PJ_FALSE);
    // Kept for the log line, since the shift below overwrites its slot.
    pjmedia_rtcp_session *gone = s->rtcp[i];
    // Closes the gap while keeping the order, moving both arrays together. Removing index 1 of
    // three moves entry 2 down to 1, and the vacated slot 2 is then nulled.
    for (unsigned k = i + 1; k < s->rtcp_cnt; ++k) {
        s->rtcp[k - 1] = s->rtcp[k];
        s->peer_bwe[k - 1] = s->peer_bwe[k];
    }
    --s->rtcp_cnt;
    s->rtcp[s->rtcp_cnt] = nullptr;
    s->peer_bwe[s->rtcp_cnt] = nullptr;
    PJ_LOG(4, (s->name,
               "Video stream %s dissociate with RTCP session %s(%.80s) successfully, current "
               "associated session count %d",
               s->name, gone->name ? gone->name : "", gone->cname, (int)s->rtcp_cnt));
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_get_rtcp_setting(const pjmedia_vid_stream *stream,
                                                        pjmedia_rtcp_session_setting *out)
{
    if (!stream || !out)
        return PJ_EINVAL;
    const pjmedia_vid_stream *s = stream;
    // Defaults come first, so fields not set below still hold defined values.
    pjmedia_rtcp_session_setting_default(out);
    // Borrows the stream's own string, so the stream has to outlive this use of the setting.
    out->name = s->name;
    // The CNAME is the peer's name, cut to fit with its terminator. A session created from this
    // setting is later dissociated by that same name.
    std::snprintf(out->cname, sizeof(out->cname), "%.*s", (int)sizeof(out->cname) - 1,
                  s->info.peer);
    out->clock_rate = s->info.codec_info.clock_rate;
    out->samples_per_frame = 1;
    out->ssrc = s->info.tx_ssrc;
    out->fec_ssrc = s->info.tx_fec_ssrc;
    out->is_video = 1;
    const pjmedia_stream_rtcp_block &b = s->info.rtcp_cfg;
    out->always_send_sr = b.always_send_sr;
    out->std_fb = b.std_fb;
    out->fb_fmt = b.fb_fmt;
    out->interval_loss = b.interval_loss;
    out->interval_ms = b.interval_ms;
    out->opt = b.opt;
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) pjmedia_vid_stream_associate_vorn_media_control_session(
    pjmedia_vid_stream *stream, ko_vorn_mcs_t *mcs)
{
    // Under SFU mode a control session is mandatory; otherwise null is accepted and clears the
    // current one.
    if (!stream || (stream->info.rtcp_fb.sfu_mode && !mcs))
        return PJ_EINVAL;
    stream->mcs = mcs;
    return PJ_SUCCESS;
}
