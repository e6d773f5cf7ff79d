/* The video stream's ties to the outside: the splitter attachments by
 * direction and codec scheme (OOB-NACK twins, simulcast layers), the RTP
 * sessions of both simulcast slots, the RTCP-session table with its
 * limits, the header extenders the first association makes, the BYE the
 * last dissociation sends, and the RTCP setting the call registers. */
#include "ko_test_vid_stream.h"
#include "vid_stream_int.h"

#include <pjmedia/ko_thread.h>
#include <pjmedia/ratecontrol/probing_controller.h>
#include <pjmedia/stream/vid_stream.h>

#include <pj/errno.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::kVidFecPt;
using ko_test::kVidFecSsrc;
using ko_test::kVidOobSsrc;
using ko_test::kVidPt;
using ko_test::kVidSsrc;
using ko_test::VidCapture;

// Payload type and SSRC of each attachment. Comparing two lists also compares their order, so the
// tests fix the order in which a stream attaches.
typedef std::vector<std::pair<int, pj_uint32_t>> AttachList;

// Works on a copy of the capture's records and drops everything but the two values the tests
// compare.
AttachList attaches_of(VidCapture &c)
{
    AttachList out;
    for (const VidCapture::Attach &a : c.attach_copy())
        out.emplace_back(a.pt, a.ssrc);
    return out;
}

// One row of the scheme table: the settings put into the stream's info and the attachments
// expected from them, in order. With receive type 97 under H26X, for example, 97 comes first as
// the media type, then FEC 103, then 102 as the extra one.
struct SchemeCase
{
    const char *name;
    unsigned scheme;
    unsigned peer_flags;
    unsigned rx_pt;
    // h264_off becomes a disable mask of 1, or 0 when false.
    bool vp9, h265, h264_off;
    AttachList expect;
};

// Short names keep the rows of the table readable.
const pj_uint32_t S = kVidSsrc, F = kVidFecSsrc;

/* A decoding stream attaches its media and FEC types, then the extra ones
 * of its scheme; one already attached with the same SSRC is not attached
 * twice. */
const SchemeCase kSchemeCases[] = {
    {"none_takes_the_peers_codecs", PJMEDIA_VID_CODEC_SCHEME_NONE, 0xF, kVidPt, false, false,
     false, {{102, S}, {103, F}, {104, S}, {97, S}, {101, S}}},
    {"none_without_peer_codecs", PJMEDIA_VID_CODEC_SCHEME_NONE, 0, kVidPt, false, false, false,
     {{102, S}, {103, F}}},
    {"h26x_watches_vp8", PJMEDIA_VID_CODEC_SCHEME_H26X, 0, 97, false, false, false,
     {{97, S}, {103, F}, {102, S}}},
    {"vpx", PJMEDIA_VID_CODEC_SCHEME_VPX, 0xF, kVidPt, false, false, false,
     {{102, S}, {103, F}}},
    {"vpx_with_vp9", PJMEDIA_VID_CODEC_SCHEME_VPX, 0, kVidPt, true, false, false,
     {{102, S}, {103, F}, {104, S}}},
    {"vpx_h26x_all", PJMEDIA_VID_CODEC_SCHEME_VPX_H26X, 0, kVidPt, true, true, false,
     {{102, S}, {103, F}, {97, S}, {101, S}, {104, S}}},
    /* No H.264 decoder is registered here: masking some off leaves none. */
    {"vpx_h26x_h264_masked_off", PJMEDIA_VID_CODEC_SCHEME_VPX_H26X, 0, kVidPt, false, false,
     true, {{102, S}, {103, F}}},
};

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class VidStreamTp : public ko_test::VideoStreamTest
{
};

// Joins the stream fixture with a test parameter, so the table's rows run with the same chain and
// helpers as the plain tests.
class VidStreamAttachScheme : public VidStreamTp,
                              public ::testing::WithParamInterface<SchemeCase>
{
};

TEST_P(VidStreamAttachScheme, AttachesTheSchemesPayloadTypes)
{
    const SchemeCase &c = GetParam();
    // The info starts from the fixture's defaults, and the row then overrides what it is about.
    // codec_param is a pointer, so the writes through it change the record it refers to and not a
    // copy inside si.
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    si.codec_scheme = c.scheme;
    si.peer_codec_flags = c.peer_flags;
    si.rx_pt = c.rx_pt;
    si.codec_param->common_param.enable_vp9 = c.vp9;
    si.codec_param->decoder_param.enable_h265_dec = c.h265;
    si.codec_param->decoder_param.disable_h264_dec_impl_mask = c.h264_off ? 1u : 0u;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    // Checks the same attachments from three sides: what the splitter's transport saw, how many
    // the stream counted, and that each payload type has a token. No cache is asked for in this
    // test, so the two counts agree.
    EXPECT_EQ(attaches_of(chain_.capture), c.expect);
    EXPECT_EQ(s->attach_cnt, c.expect.size());
    for (const auto &a : c.expect)
        EXPECT_NE(vid_stream_token_of(s, (unsigned)a.first, PJ_FALSE), 0) << a.first;
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, VidStreamAttachScheme, ::testing::ValuesIn(kSchemeCases),
                         [](const auto &i) { return std::string(i.param.name); });

/* With a stream cache every attachment has an OOB-NACK twin on the same
 * payload type; an encoding stream attaches the transmit types with the
 * receive SSRCs and no extra types. */
TEST_F(VidStreamTp, TwinsAndEncodingAttachments)
{
    pjmedia_vid_stream_info dec = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    // A non-zero number of cache entries is what brings the twins.
    dec.stream_cache_entries = 50;
    pjmedia_vid_stream *d = make_stream(dec);
    ASSERT_NE(d, nullptr);
    // Each twin directly follows its main attachment and differs from it in the SSRC alone.
    EXPECT_EQ(attaches_of(chain_.capture),
              (AttachList{{102, S}, {102, kVidOobSsrc}, {103, F}, {103, kVidOobSsrc}}));
    // A twin shares the entry of its main attachment: four attachments were captured, but the
    // stream counts two.
    EXPECT_EQ(d->attach_cnt, 2u);
    EXPECT_NE(vid_stream_token_of(d, kVidPt, PJ_TRUE), 0);
    // The payload type is the same for both, so the token is what tells a twin from its main
    // attachment.
    EXPECT_NE(vid_stream_token_of(d, kVidPt, PJ_TRUE), vid_stream_token_of(d, kVidPt, PJ_FALSE));

    // A second chain has its own capture, so the decoding stream's four attachments do not mix
    // with those of the encoding stream.
    ko_test::VidChain *other = add_chain();
    pjmedia_vid_stream_info enc = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // 96 and 98 differ from the receive types 102 and 103, so the result shows which set was used.
    enc.tx_pt = 96;
    enc.tx_fec_pt = 98;
    // These settings gave a decoding stream three extra types in the table above. Here they must
    // add none.
    enc.codec_scheme = PJMEDIA_VID_CODEC_SCHEME_NONE;
    enc.peer_codec_flags = 0xF;
    pjmedia_vid_stream *e = make_stream(enc, other->splitter);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(attaches_of(other->capture), (AttachList{{96, S}, {98, F}}));
}

/* Under the SSRC demux both simulcast layers share the payload types:
 * each layer's media and FEC are attached, and a packet of the second
 * layer finds the stream. */
TEST_F(VidStreamTp, SimulcastAttachesBothLayers)
{
    // The demux is switched before the stream is made, because the attachments are made during
    // creation.
    ASSERT_EQ(transport_splitter_set_v2_demux(chain_.splitter, 1), PJ_SUCCESS);
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    si.simulcast_decoding_enabled = PJ_TRUE;
    si.probation_min_sequential = 4;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    const pjmedia_vid_stream_ssrc_set &l0 = si.simulcast_rx[0], &l1 = si.simulcast_rx[1];
    // The two layers' media come first and their FEC after, each pair in slot order.
    EXPECT_EQ(attaches_of(chain_.capture), (AttachList{{102, l0.media},
                                                       {102, l1.media},
                                                       {103, l0.fec},
                                                       {103, l1.fec}}));
    ASSERT_NE(s->dec->rx_cache, nullptr);

    pj_uint32_t before = 0, after = 0;
    ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &before), PJ_SUCCESS);
    // Ten packets are enough for misses to show in the count, where a single one could go
    // unnoticed. They carry the second layer's SSRC, which the payload type alone would not tell
    // from the first.
    for (int i = 0; i < 10; ++i)    /* the splitter counts every tenth miss in its log */
        chain_.capture.deliver_rtp(ko_test::vid_rtp_packet(kVidPt, (pj_uint16_t)i, 0, l1.media,
                                                           {0x10, 0}));
    ASSERT_EQ(transport_splitter_get_miss_count(chain_.splitter, &after), PJ_SUCCESS);
    EXPECT_EQ(after, before);
}

// Reads bytes 2 and 3 of the RTP header, high byte first: 0x12 and 0x34 give 0x1234.
pj_uint16_t template_seq(const pjmedia_rtp_session &ses)
{
    return (pj_uint16_t)(ses.hdr_template[2] << 8 | ses.hdr_template[3]);
}

// Reads the SSRC from bytes 8 to 11 of the RTP header in network order. Each of the upper bytes is
// widened before its shift, as a plain int could overflow when shifted by 24.
pj_uint32_t template_ssrc(const pjmedia_rtp_session &ses)
{
    const pj_uint8_t *b = ses.hdr_template + 8;
    return (pj_uint32_t)b[0] << 24 | (pj_uint32_t)b[1] << 16 | (pj_uint32_t)b[2] << 8 | b[3];
}

TEST_F(VidStreamTp, SessionsOfTheStreamsSlot)
{
    // Each direction is tried with simulcast on and off, and decoding simulcast with either slot
    // as the stream's own. This separates the effect of the id from that of the simulcast switch.
    struct
    {
        unsigned dir;
        int id;
        bool simulcast;
    } cases[] = {{PJMEDIA_VID_STREAM_DIR_ENCODING, 0, false},
                 {PJMEDIA_VID_STREAM_DIR_ENCODING, 1, true},
                 {PJMEDIA_VID_STREAM_DIR_DECODING, 1, false},
                 {PJMEDIA_VID_STREAM_DIR_DECODING, 0, true},
                 {PJMEDIA_VID_STREAM_DIR_DECODING, 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("dir " + std::to_string(c.dir) + " id " + std::to_string(c.id) +
                     (c.simulcast ? " simulcast" : ""));
        pjmedia_vid_stream_info si = info(c.dir);
        si.stream_id = c.id;
        si.simulcast_decoding_enabled = c.simulcast;
        si.probation_min_sequential = 5;
        pjmedia_vid_stream *s = make_stream(si, nullptr);
        ASSERT_NE(s, nullptr);
        const bool enc = c.dir == PJMEDIA_VID_STREAM_DIR_ENCODING;
        pjmedia_vid_channel *ch = enc ? s->enc : s->dec;
        // Listed in the order of the VID_SES_ constants, media, FEC and OOB-NACK, because the
        // loops use the session kind as index. The sequence numbers below follow the same order.
        const unsigned pts[3] = {kVidPt, kVidFecPt, ko_test::kVidOobPt};
        for (int k = 0; k < VID_SES_KINDS; ++k) {
            // The current session of each kind is a pointer into the two-slot table, at the slot
            // given by the stream's id.
            EXPECT_EQ(ch->cur[k], &ch->ses[k][c.id]) << k;
            EXPECT_EQ(ch->cur[k]->default_pt, pts[k]) << k;
        }
        const pj_uint16_t seqs[3] = {si.tx_seq, si.tx_fec_seq, si.tx_oob_nack_seq};
        // The starting sequence numbers are checked for the sending side, where they go into the
        // prepared header.
        if (enc) {
            for (int k = 0; k < VID_SES_KINDS; ++k)
                EXPECT_EQ(template_seq(*ch->cur[k]), seqs[k]) << k;
            EXPECT_EQ(template_ssrc(*ch->cur[VID_SES_FEC]), kVidFecSsrc);
        }
        // A decoding simulcast stream prepares both slots, each with its own layer's SSRCs. The
        // marker is 0 for the slot in use and the probation length for the other: with id 1, slot
        // 0 holds 5 and slot 1 holds 0.
        if (!enc && c.simulcast) {
            for (unsigned slot = 0; slot < 2; ++slot) {
                const pjmedia_vid_stream_ssrc_set &set = si.simulcast_rx[slot];
                EXPECT_EQ(template_ssrc(ch->ses[VID_SES_MEDIA][slot]), set.media);
                EXPECT_EQ(template_ssrc(ch->ses[VID_SES_OOB_NACK][slot]), set.oob_nack);
                for (int k = 0; k < VID_SES_KINDS; ++k)
                    EXPECT_EQ(ch->reinit_marker[k][slot], (int)slot == c.id ? 0u : 5u);
            }
        } else {
            // An encoding stream comes here even with simulcast on. With id 1 the other slot is 1
            // - 1 = 0, and its payload type must still be zero.
            const unsigned other = 1 - (unsigned)c.id;
            EXPECT_EQ(ch->ses[VID_SES_MEDIA][other].default_pt, 0) << "untouched slot";
        }
        // Each round makes its own stream, so this one goes before the next is created.
        destroy_stream(s);
    }
}

/* ---- RTCP association ---------------------------------------------- */

TEST_F(VidStreamTp, DecodingStreamTakesOneSession)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_DECODING));
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a"), *b = rtcp_.make(s, "peer-b");
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    // The limit is met by an error and not by replacement: the first session stays in entry 0 and
    // the count stays at 1.
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, b, nullptr), PJ_ETOOMANY);
    EXPECT_TRUE(log_.contains("Decoding stream can be associated with at most one RTCP session."));
    EXPECT_EQ(s->rtcp_cnt, 1u);
    EXPECT_EQ(s->rtcp[0], a);
    // Header extenders belong to the sending side, so associating a decoding stream makes none.
    EXPECT_FALSE(s->extenders_created);
}

TEST_F(VidStreamTp, EncodingStreamTakesSevenSessionsAndClosesGaps)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    std::vector<pjmedia_rtcp_session *> all;
    // One session more than the table takes, so the last can test the limit and later fill the
    // freed place.
    for (int i = 0; i < 8; ++i)
        all.push_back(rtcp_.make(s, "peer-" + std::to_string(i)));
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, all[i], nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, all[7], nullptr), PJ_ETOOMANY);
    EXPECT_TRUE(log_.contains("Encoding stream cannot be associated with more RTCP sessions."));
    ASSERT_EQ(s->rtcp_cnt, 7u);

    /* An unknown name changes nothing. */
    EXPECT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-7"), PJ_EIGNORED);
    // peer-7 was refused above, so its name is not in the table although its session exists.
    EXPECT_TRUE(log_.contains("No RTCP session peer-7 associated with current stream"));
    EXPECT_EQ(s->rtcp_cnt, 7u);

    ASSERT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-2"), PJ_SUCCESS);
    ASSERT_EQ(s->rtcp_cnt, 6u);
    // Removing entry 2 moves the later ones down by one and keeps their order, so code that walks
    // the table up to rtcp_cnt meets no hole.
    const std::vector<pjmedia_rtcp_session *> left = {all[0], all[1], all[3],
                                                      all[4], all[5], all[6]};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(s->rtcp[i], left[i]) << i;
    // The place left at the end is cleared, so no stale pointer remains beyond the count.
    EXPECT_EQ(s->rtcp[6], nullptr);
    // The new session goes behind the last one, which is entry 6 again.
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, all[7], nullptr), PJ_SUCCESS);
    EXPECT_EQ(s->rtcp[6], all[7]);
}

TEST_F(VidStreamTp, AssociationArguments)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a");
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(nullptr, a, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, nullptr), PJ_EINVAL);
    /* A record whose direction was lost is refused as ignored. */
    s->info.dir = 0;
    // PJ_EIGNORED sets this case apart from the null arguments above, which give PJ_EINVAL.
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_EIGNORED);
    EXPECT_TRUE(log_.contains("Stream has invalid direction"));
    // The direction is put back before the fixture ends. The count shows that none of the refused
    // calls left an entry behind.
    s->info.dir = PJMEDIA_VID_STREAM_DIR_ENCODING;
    EXPECT_EQ(s->rtcp_cnt, 0u);
}

/* Types 1 to 14 of the info's mask, 11 and 12 are unknown here and
 * dropped; the FEC session takes the subset 0x217A, the OOB-NACK one
 * none. */
TEST_F(VidStreamTp, FirstAssociationMakesTheExtenders)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // Type n is bit n - 1, so 0x3FFE holds types 2 to 14, and clearing bit 12 takes out type 13.
    // The result is 0x2FFE.
    const pj_uint32_t all = 0x3FFE & ~(1u << 12);   /* types 2..14 but 13 */
    si.ext_mask = all;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    pjmedia_vid_channel *ch = s->enc;
    // Creation alone makes no extenders, so the mask is still empty here.
    EXPECT_EQ(ch->cur[VID_SES_MEDIA]->ext_type_mask, 0u);

    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a"), *b = rtcp_.make(s, "peer-b");
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    // Bits 10 and 11 are types 11 and 12, so 0x2FFE becomes 0x23FE. The FEC session's share of
    // that is 0x23FE & 0x217A = 0x217A, its whole subset.
    const pj_uint32_t known = all & ~((1u << 10) | (1u << 11));
    EXPECT_EQ(ch->cur[VID_SES_MEDIA]->ext_type_mask, known);
    EXPECT_EQ(ch->cur[VID_SES_FEC]->ext_type_mask, known & 0x217Au);
    EXPECT_EQ(ch->cur[VID_SES_OOB_NACK]->ext_type_mask, 0u);
    EXPECT_EQ(ch->cur[VID_SES_OOB_NACK]->extender, nullptr);
    EXPECT_TRUE(log_.contains("Unrecognized RTP extension type 11"));
    EXPECT_TRUE(log_.contains("Unrecognized RTP extension type 12"));
    // The channel and the session keep direct pointers to certain extenders besides the chain
    // itself.
    EXPECT_NE(ch->vo_ext, nullptr);
    EXPECT_NE(ch->lt_ext, nullptr);
    EXPECT_FALSE(ch->li_is_index);
    EXPECT_NE(ch->cr_ext, nullptr);
    EXPECT_NE(ch->cur[VID_SES_MEDIA]->initial_bw_ext, nullptr);
    EXPECT_NE(ch->cur[VID_SES_MEDIA]->subscription_ext, nullptr);
    EXPECT_TRUE(s->extenders_created);

    /* Made once: later associations and dissociations leave them. */
    rtp_extender *head = ch->cur[VID_SES_MEDIA]->extender;
    // The messages from the first association would otherwise satisfy the search at the end of the
    // test.
    log_.clear();
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, b, nullptr), PJ_SUCCESS);
    // The table is emptied completely and filled again. An unchanged head and a log without new
    // warnings show that even this does not build the chain a second time.
    ASSERT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-a"), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-b"), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(s->extenders_created);
    EXPECT_EQ(ch->cur[VID_SES_MEDIA]->extender, head);
    EXPECT_FALSE(log_.contains("Unrecognized RTP extension"));
}

/* The peer's estimator rides on the media session, ahead of the others,
 * and its table entry sits beside the peer's session. */
TEST_F(VidStreamTp, PeerEstimatorGoesFirstOnTheMediaSession)
{
    // A fake estimator with a real extender, so the test can recognise that extender by its
    // address in the chain.
    ko_test::VidFakeBwe bwe;
    ASSERT_EQ(congestion_extender_create(pool(), &bwe.ext), PJ_SUCCESS);
    pjmedia_vid_stream_info dsi = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    dsi.bwe = &bwe.base;
    // The peer gets a chain of its own, apart from the encoding streams in this test.
    pjmedia_vid_stream *peer = make_stream(dsi, add_chain()->splitter);
    ASSERT_NE(peer, nullptr);
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a"), *b = rtcp_.make(s, "peer-b");
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    // Entry i of peer_bwe belongs to entry i of rtcp. The first session came without a peer, so
    // its place is null and the estimator lands in entry 1.
    EXPECT_EQ(s->peer_bwe[0], nullptr);
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, b, peer), PJ_SUCCESS);
    EXPECT_EQ(s->peer_bwe[1], &bwe.base);
    /* Made on the first association, which had no peer: none. */
    EXPECT_EQ(s->enc->cur[VID_SES_MEDIA]->extender, nullptr);

    // A fresh stream is needed, because the first one has already made its extenders and does not
    // make them again.
    pjmedia_vid_stream *s2 = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING),
                                         add_chain()->splitter);
    ASSERT_NE(s2, nullptr);
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s2, rtcp_.make(s2, "peer-c"), peer),
              PJ_SUCCESS);
    // The peer's extender is the head of the media chain. The FEC session gets nothing from the
    // peer.
    EXPECT_EQ(s2->enc->cur[VID_SES_MEDIA]->extender, bwe.ext);
    EXPECT_EQ(s2->enc->cur[VID_SES_FEC]->extender, nullptr);
}

/* Mode 1 outside the standard format signs the sessions' headers with
 * the zero-rate signature from the start; the state follows the mode. */
TEST_F(VidStreamTp, ZeroRateModeAtCreationAndOnTheExtenders)
{
    // Mode 1 appears with both formats, since there the format decides the signature while the
    // state stays the same.
    struct
    {
        int mode;
        pj_uint32_t standard;
        pjmedia_vid_zero_rate_state state;
        bool signed_zero_rate;
    } cases[] = {{0, 0, kZeroRateStateWaitPeer, false},
                 {1, 0, kZeroRateStateAdded, true},
                 {1, 1, kZeroRateStateAdded, false},
                 {2, 0, kZeroRateStateNone, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " standard " +
                     std::to_string(c.standard));
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
        si.zero_rate_sig_mode = c.mode;
        si.standard_formats = c.standard;
        // Bit 3 is also part of the FEC subset 0x217A, so both sessions get an extender and the
        // loop below can examine each.
        si.ext_mask = 1u << 3;      /* "CN" */
        pjmedia_vid_stream *s = make_stream(si, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->zero_rate, c.state);
        // The extenders are made by this first association, so it has to come before the tags are
        // read.
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, rtcp_.make(s, "p"), nullptr),
                  PJ_SUCCESS);
        for (int k : {VID_SES_MEDIA, VID_SES_FEC}) {
            rtp_extender *ext = s->enc->cur[k]->extender;
            ASSERT_NE(ext, nullptr) << k;
            pj_uint16_t tag = 0;
            pj_uint8_t id = 0;
            ASSERT_EQ(rtp_extender_get_tag(ext, &tag, &id), PJ_SUCCESS);
            // Just the zero-rate signature is tested for. In the other modes the tag may have a
            // different value, which is printed on failure.
            EXPECT_EQ(tag == RTP_EXT_SIG_ZERO_RATE, c.signed_zero_rate) << k << " " << tag;
        }
        destroy_stream(s);
    }
}

TEST_F(VidStreamTp, ExtenderSetsBeyondFourteenAreRefused)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    pjmedia_rtp_session *ses = s->enc->cur[VID_SES_MEDIA];
    // 0x7FFF has fifteen bits set, one more than a set may hold.
    EXPECT_EQ(vid_stream_create_rtp_extenders_of_types(s, ses, 0x7FFF, nullptr), PJ_EINVAL);
    rtp_extender *extra = nullptr;
    ASSERT_EQ(congestion_extender_create(pool(), &extra), PJ_SUCCESS);
    // The fourteen types of 0x3FFF would fit alone, but the extra extender counts too and makes
    // fifteen.
    EXPECT_EQ(vid_stream_create_rtp_extenders_of_types(s, ses, 0x3FFF, extra), PJ_EINVAL);
    // A refused set leaves no part of a chain on the session.
    EXPECT_EQ(ses->extender, nullptr);
    EXPECT_EQ(vid_stream_create_rtp_extenders_of_types(nullptr, ses, 1, nullptr), PJ_EINVAL);
    EXPECT_EQ(vid_stream_create_rtp_extenders_of_types(s, nullptr, 1, nullptr), PJ_EINVAL);
}

/* The LTR pool chooses "LI" for type 8; the fast-ramp switch "FR" for
 * type 9, else "PB", which the probing controller holds until the stream
 * goes. */
TEST_F(VidStreamTp, KindsOfTypesEightAndNine)
{
    // One controller serves both rounds, so extenders left behind by the first stream would still
    // be there in the second.
    probing_controller *pc = nullptr;
    ASSERT_EQ(probing_controller_create(pool(), nullptr, &pc), PJ_SUCCESS);
    for (bool fr : {false, true}) {
        SCOPED_TRACE(fr ? "fast ramp" : "probing");
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
        // Bits 7 and 8 are types 8 and 9.
        si.ext_mask = (1u << 7) | (1u << 8);
        si.codec_param->common_param.enable_ltr_pool = 1;
        si.codec_param->common_param.ltr_frame_max_width = 640;
        si.strm_param.fr.enable_fr_basic = fr;
        pjmedia_vid_stream *s = make_stream(si);
        ASSERT_NE(s, nullptr);
        // Set before the association, because that is when the extenders are made and the probing
        // ones are handed to the controller.
        s->probing = pc;
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, rtcp_.make(s, "p"), nullptr),
                  PJ_SUCCESS);
        EXPECT_TRUE(s->enc->li_is_index);
        EXPECT_NE(s->enc->lt_ext, nullptr);
        EXPECT_EQ(s->enc->cur[VID_SES_MEDIA]->fast_ramp_ext != nullptr, fr);
        // Bit 8 is in the FEC subset 0x217A and bit 7 is not, so type 9 is made for both sessions.
        // Without fast ramp that gives two probing extenders, with it none.
        EXPECT_EQ(s->pb_cnt, fr ? 0u : 2u);     /* media and FEC each */
        destroy_stream(s);
        /* Both slots are free again. */
        rtp_extender *x = nullptr, *y = nullptr;
        // Two new extenders stand in for the two the stream held. If destroying the stream had not
        // released those, the registrations below would find no room.
        ASSERT_EQ(probing_extender_create(pool(), &x), PJ_SUCCESS);
        ASSERT_EQ(probing_extender_create(pool(), &y), PJ_SUCCESS);
        EXPECT_EQ(probing_controller_register_extender(pc, x), PJ_SUCCESS);
        EXPECT_EQ(probing_controller_register_extender(pc, y), PJ_SUCCESS);
        // Taken out again, so the next round and the controller's destruction start from an empty
        // controller.
        EXPECT_EQ(probing_controller_unregister_extender(pc, x), PJ_SUCCESS);
        EXPECT_EQ(probing_controller_unregister_extender(pc, y), PJ_SUCCESS);
    }
    EXPECT_EQ(probing_controller_destroy(pc), PJ_SUCCESS);
}

/* The last peer of an encoding stream that sends SDES hears SR/RR, SDES
 * and BYE in one compound before its session goes. */
TEST_F(VidStreamTp, LastDissociationSaysBye)
{
    for (bool sdes_off : {false, true}) {
        SCOPED_TRACE(sdes_off ? "without SDES" : "with SDES");
        pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
        // This switch decides whether the final compound is sent at all.
        si.rtcp_fb.sr_rr_without_sdes = sdes_off;
        pjmedia_vid_stream *s = make_stream(si);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, rtcp_.make(s, "peer-a"), nullptr),
                  PJ_SUCCESS);
        ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, rtcp_.make(s, "peer-b"), nullptr),
                  PJ_SUCCESS);
        // RTCP may have gone out before this point, so the checks compare with the number seen
        // here and not with zero.
        const size_t sent = chain_.capture.rtcp_copy().size();
        ASSERT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-a"), PJ_SUCCESS);
        // One peer is still associated, so nothing is sent yet.
        EXPECT_EQ(chain_.capture.rtcp_copy().size(), sent);
        ASSERT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-b"), PJ_SUCCESS);
        const auto rtcp = chain_.capture.rtcp_copy();
        if (sdes_off) {
            // With SDES switched off the last peer leaves without a packet.
            EXPECT_EQ(rtcp.size(), sent);
        } else {
            ASSERT_EQ(rtcp.size(), sent + 1);
            const std::vector<int> types = ko_test::vid_rtcp_types(rtcp.back());
            ASSERT_EQ(types.size(), 3u);
            // In RTCP 200 is a sender report and 201 a receiver report; either may open the
            // compound. 202 is SDES and 203 is BYE.
            EXPECT_TRUE(types[0] == 200 || types[0] == 201) << types[0];
            EXPECT_EQ(types[1], 202);
            EXPECT_EQ(types[2], 203);
        }
        EXPECT_EQ(s->rtcp_cnt, 0u);
        destroy_stream(s);
    }
}

TEST_F(VidStreamTp, RtcpSettingForTheRegistrar)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_ENCODING);
    // Values chosen to be recognised when they come back, so a field that is not carried over
    // shows up.
    si.rtcp_cfg.always_send_sr = 1;
    si.rtcp_cfg.interval_ms = 750;
    si.rtcp_cfg.fb_fmt = 15;
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session_setting set;
    ASSERT_EQ(pjmedia_vid_stream_get_rtcp_setting(s, &set), PJ_SUCCESS);
    // The name is the stream's own, while the CNAME is the one the fixture uses for the peer.
    EXPECT_STREQ(set.name, s->name);
    EXPECT_STREQ(set.cname, ko_test::kVidPeer);
    EXPECT_EQ(set.ssrc, kVidSsrc);
    EXPECT_EQ(set.fec_ssrc, kVidFecSsrc);
    // 90000 is the usual RTP clock rate for video.
    EXPECT_EQ(set.clock_rate, 90000u);
    EXPECT_EQ(set.samples_per_frame, 1u);
    EXPECT_EQ(set.is_video, 1u);
    EXPECT_EQ(set.always_send_sr, 1u);
    EXPECT_EQ(set.interval_ms, 750u);
    EXPECT_EQ(set.fb_fmt, 15);
    EXPECT_EQ(pjmedia_vid_stream_get_rtcp_setting(nullptr, &set), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_get_rtcp_setting(s, nullptr), PJ_EINVAL);

    /* The call media's way: through the registrar's video group. */
    ASSERT_EQ(pjmedia_rtcp_registrar_init(pool("registrar")), PJ_SUCCESS);
    pjmedia_rtcp_session *reg = nullptr;
    // The session comes from the registrar here and not from the fixture's maker, but it is
    // associated in the same way.
    ASSERT_EQ(ko_test::vid_register_rtcp(s, "peer-r", 0, &reg), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, reg, nullptr), PJ_SUCCESS);
    // The steps are undone in reverse: the stream drops its pointer to the session first, then the
    // registrar gives the session up, and last the registrar itself ends.
    EXPECT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-r"), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtcp_registrar_unregister_session(PJ_FALSE, "peer-r", 0), PJ_SUCCESS);
    EXPECT_EQ(pjmedia_rtcp_registrar_deinit(), PJ_SUCCESS);
}

TEST_F(VidStreamTp, MediaControlSessionSetter)
{
    pjmedia_vid_stream_info si = info(PJMEDIA_VID_STREAM_DIR_DECODING);
    pjmedia_vid_stream *s = make_stream(si);
    ASSERT_NE(s, nullptr);
    // An address is enough, as the test compares the stored pointer and does not read through it.
    ko_vorn_mcs_t *mcs = reinterpret_cast<ko_vorn_mcs_t *>(&si);
    EXPECT_EQ(pjmedia_vid_stream_associate_vorn_media_control_session(nullptr, mcs), PJ_EINVAL);
    EXPECT_EQ(pjmedia_vid_stream_associate_vorn_media_control_session(s, mcs), PJ_SUCCESS);
    EXPECT_EQ(s->mcs, mcs);
    // Null is accepted while SFU mode is off, which lets a caller take the session away.
    EXPECT_EQ(pjmedia_vid_stream_associate_vorn_media_control_session(s, nullptr), PJ_SUCCESS);
    // In SFU mode the stream must have a media control session, so the same null is now refused.
    s->info.rtcp_fb.sfu_mode = PJ_TRUE;
    EXPECT_EQ(pjmedia_vid_stream_associate_vorn_media_control_session(s, nullptr), PJ_EINVAL);
}

/* Association and dissociation change the table while the send and
 * receive paths read it under "vid-rtcp-state": under TSan an unguarded
 * change shows as a race. */
TEST_F(VidStreamTp, TableChangesHoldTheRtcpMutex)
{
    pjmedia_vid_stream *s = make_stream(info(PJMEDIA_VID_STREAM_DIR_ENCODING));
    ASSERT_NE(s, nullptr);
    pjmedia_rtcp_session *a = rtcp_.make(s, "peer-a"), *b = rtcp_.make(s, "peer-b");
    // This session stays for the whole test, so the reader finds at least one entry on each pass
    // while the other one comes and goes.
    ASSERT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, a, nullptr), PJ_SUCCESS);
    std::atomic<bool> stop(false);
    std::thread reader([&] {
        // PJLIB expects a thread it did not start to be registered before it makes library calls.
        ASSERT_EQ(register_external_thread(), PJ_SUCCESS);
        unsigned seen = 0;
        // The body runs once even if the stop flag is set before the thread gets going, so the
        // count checked at the end cannot stay at zero for lack of a pass.
        do {
            // Held for one pass over the table, so count and entries belong together. It is
            // released before the stop flag is read, which gives the other thread its turn.
            vid_stream_rtcp_lock lock(s);
            for (unsigned i = 0; i < s->rtcp_cnt; ++i)
                seen += s->rtcp[i]->cname[0] == 'p';
        } while (!stop.load());
        EXPECT_GT(seen, 0u);
    });
    // Each round adds entry 1 and takes it away again, so both the count and the table change
    // under the reader.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(pjmedia_vid_stream_associate_rtcp_session(s, b, nullptr), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_vid_stream_dissociate_rtcp_session(s, "peer-b"), PJ_SUCCESS);
    }
    // The reader refers to this function's locals, so it is stopped and joined before they go.
    stop.store(true);
    reader.join();
}

} // namespace
