/*
 * Checks the pjmedia video codec interface from two sides: the byte layout of its records, and the
 * calls that go through a codec's operation table. The layout test compares field offsets and
 * sizes, so it needs no codec. The call tests build one by hand from a zeroed operation table and
 * a Recorder. A test plugs in the rec_ functions it needs, makes the public call, and then reads
 * from the Recorder what reached the codec. Entries left null stand for operations that a codec
 * does not offer.
 */
#include "ko_test.h"

#include <pjmedia/video/vid_codec.h>

#include <pj/errno.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace {

/* --- record layout: the order the interface fixes ---------------------- */

/* Offsets rise in the listed order: a field moved or inserted out of turn
 * breaks every caller that fills the records by position. */
template <size_t N> bool rising(const size_t (&offsets)[N])
{
    // Neighbours are compared strictly, so equal offsets fail too: {0, 4, 4} stops at i = 2
    // because 4 <= 4. Starting at 1 keeps offsets[i - 1] inside the array.
    for (size_t i = 1; i < N; ++i)
        if (offsets[i] <= offsets[i - 1])
            return false;
    return true;
}

// rising() proves order only, not widths or gaps, so some records get exact offset or size checks
// as well. A new field belongs in its list at the place it has in the struct.
TEST(VidCodecRecords, FieldsInTheirOrder)
{
    typedef pjmedia_vid_codec_info I;
    const size_t info[] = {
        offsetof(I, fmt_id), offsetof(I, pt), offsetof(I, encoding_name),
        offsetof(I, encoding_desc), offsetof(I, clock_rate), offsetof(I, dir),
        offsetof(I, packings), offsetof(I, fps_cnt), offsetof(I, fps),
        offsetof(I, codec_impl), offsetof(I, scheme), offsetof(I, lazy_create_mask),
        offsetof(I, supported_mask), offsetof(I, dec_fmt_id_cnt), offsetof(I, dec_fmt_id),
        offsetof(I, hash_mode_mask),
    };
    EXPECT_TRUE(rising(info));

    typedef pjmedia_vid_codec_param P;
    const size_t param[] = {
        offsetof(P, dir), offsetof(P, packing), offsetof(P, common_param),
        offsetof(P, enc_fmt), offsetof(P, enc_fmtp), offsetof(P, enc_mtu),
        offsetof(P, raw_fmt_id), offsetof(P, encoder_param), offsetof(P, dec_fmt),
        offsetof(P, dec_fmtp), offsetof(P, decoder_param), offsetof(P, no_fmt_changed_event),
        offsetof(P, cpu_cores), offsetof(P, standard_formats),
    };
    EXPECT_TRUE(rising(param));

    /* The format detail: the fields before keep their places, the rate
     * control mode and implementation come last. */
    typedef pjmedia_video_format_detail D;
    const size_t detail[] = {
        offsetof(D, size), offsetof(D, fps), offsetof(D, keyframe_interval),
        offsetof(D, avg_bps), offsetof(D, max_bps), offsetof(D, profile), offsetof(D, level),
        offsetof(D, color_range), offsetof(D, rc_mode), offsetof(D, codec_impl),
    };
    EXPECT_TRUE(rising(detail));
    // The detail is bounded in size as well as order, so a field appended to it must still fit in
    // this room.
    EXPECT_LE(sizeof(D), (size_t)PJMEDIA_FORMAT_DETAIL_USER_SIZE);

    /* Seven 32-bit words. */
    typedef pjmedia_vid_encode_opt O;
    const size_t opt[] = {
        offsetof(O, force_keyframe), offsetof(O, force_golden), offsetof(O, encode_ltrp),
        offsetof(O, refresh_golden_altref), offsetof(O, want_psnr),
        offsetof(O, want_frame_hash), offsetof(O, save_ltr),
    };
    // With no padding the last word, save_ltr, starts at 4 * 6 = 24 and ends at 28, the size
    // checked below.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(opt[i], 4 * i) << i;
    EXPECT_EQ(sizeof(O), 28u);

    typedef pjmedia_vid_frame_info F;
    const size_t finfo[] = {offsetof(F, key_frame), offsetof(F, flags), offsetof(F, tid),
                            offsetof(F, tl0picidx), offsetof(F, picture_id),
                            offsetof(F, desc_len)};
    EXPECT_TRUE(rising(finfo));
    // sizeof does not evaluate its operand, so the null pointer is never dereferenced; only the
    // width of the field is taken.
    EXPECT_EQ(sizeof(((F *)nullptr)->desc_len), 8u);

    /* Encoder block first, each opening with its 128-character name. */
    EXPECT_EQ(offsetof(pjmedia_vid_codec_stat, enc), 0u);
    EXPECT_LT(offsetof(pjmedia_vid_codec_stat, enc), offsetof(pjmedia_vid_codec_stat, dec));
    EXPECT_EQ(offsetof(pjmedia_vid_codec_dir_stat, codec_name), 0u);
    EXPECT_EQ(sizeof(((pjmedia_vid_codec_dir_stat *)nullptr)->codec_name), 128u);

    EXPECT_EQ(sizeof(pjmedia_vid_codec_roi), 20u);
}

/* --- calls through the table ----------------------------------------------- */

/* A codec whose operations note what they were given. */
struct Recorder
{
    unsigned open_mtu = 0;          /* enc_mtu as open saw it */
    // Shared by several operations: u[0] is the direction for rec_get_codec_stat and rec_ack but
    // the packet count for rec_decode, which also puts the size in u[1]. Read them before the next
    // call overwrites them.
    unsigned u[4] = {};
    pj_uint32_t w[2] = {};
    pj_uint8_t index = 0;
    pj_uint16_t rtp_id = 0;
};

// codec_data must point to a Recorder, as SetUp() arranges; the cast itself checks nothing.
Recorder *rec(pjmedia_vid_codec *c) { return static_cast<Recorder *>(c->codec_data); }

pj_status_t rec_open(pjmedia_vid_codec *c, pjmedia_vid_codec_param *p)
{
    rec(c)->open_mtu = p->enc_mtu;
    return PJ_SUCCESS;
}

pj_status_t rec_get_codec_stat(pjmedia_vid_codec *c, unsigned dir, pj_uint32_t fmt_id,
                               pj_uint32_t impl, pjmedia_vid_codec_stat *)
{
    rec(c)->u[0] = dir;
    rec(c)->w[0] = fmt_id;
    rec(c)->w[1] = impl;
    // Neither PJ_SUCCESS nor the 8 of rec_ack, so the test can tell that this very answer came
    // back.
    return 7;
}

pj_status_t rec_ack(pjmedia_vid_codec *c, unsigned dir, pj_uint8_t index, pj_uint16_t rtp_id)
{
    rec(c)->u[0] = dir;
    rec(c)->index = index;
    rec(c)->rtp_id = rtp_id;
    return 8;
}

// Gives the two booleans opposite values and the index and RTP id distinct ones, so swapped
// outputs show up in the caller's variables.
pj_status_t rec_ref_frame(pjmedia_vid_codec *, pj_bool_t *has, pj_uint8_t *index,
                          pj_uint16_t *rtp_id, pj_bool_t *usable)
{
    *has = PJ_TRUE;
    *index = 0x45;
    *rtp_id = 0xBEEF;
    *usable = PJ_FALSE;
    return PJ_SUCCESS;
}

pj_bool_t rec_usable(pjmedia_vid_codec *c, pj_uint8_t index, pj_uint16_t rtp_id)
{
    rec(c)->index = index;
    rec(c)->rtp_id = rtp_id;
    return 5;                       /* any nonzero is "usable" */
}

// The two unnamed frame arguments are not recorded; only the count and the size are checked
// through this operation.
pj_status_t rec_decode(pjmedia_vid_codec *c, pj_size_t count, pjmedia_frame *, unsigned size,
                       pjmedia_frame *)
{
    rec(c)->u[0] = (unsigned)count;
    rec(c)->u[1] = size;
    return PJMEDIA_CODEC_ENOFRAME;
}

class VidCodecCallTest : public ko_test::EngineTest
{
protected:
    Recorder r_;
    // Zeroed, so every operation starts out null; a test sets just the entries it is about.
    pjmedia_vid_codec_op op_ = {};
    pjmedia_vid_codec codec_ = {};
    void SetUp() override
    {
        EngineTest::SetUp();
        // The codec only borrows the recorder and the table, both members of the same fixture, so
        // the pointers hold for the whole test.
        codec_.codec_data = &r_;
        codec_.op = &op_;
    }
};

TEST_F(VidCodecCallTest, OpenCapsTheMtuBeforeTheCodecSeesIt)
{
    op_.open = &rec_open;
    const struct
    {
        unsigned given, seen;
    } rows[] = {
        {0, 0}, {576, 576}, {1379, 1379}, {1380, 1380}, {1381, 1380}, {1500, 1380},
        {9000, 1380}, {UINT_MAX, 1380},
    };
    // The cap is 1380: 1381 comes out as 1380 while 1379 stays. A given 0 stays 0 and is not
    // replaced by a default.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.given);
        pjmedia_vid_codec_param p = {};
        p.enc_mtu = row.given;
        ASSERT_EQ(pjmedia_vid_codec_open(&codec_, &p), PJ_SUCCESS);
        EXPECT_EQ(r_.open_mtu, row.seen);
        // The cap is written back into the caller's record, so the caller sees the value the codec
        // was opened with.
        EXPECT_EQ(p.enc_mtu, row.seen);
    }
    // rec_open reads p->enc_mtu, so a null parameter has to be turned away before the codec's own
    // open runs.
    EXPECT_EQ(pjmedia_vid_codec_open(&codec_, nullptr), PJ_EINVAL);
}

/* Every operation of an empty table is "not supported" (the two booleans
 * "no"); a missing codec or table is a bad argument. */
TEST_F(VidCodecCallTest, EmptyEntriesAreNotSupported)
{
    pjmedia_vid_codec_param p = {};
    pjmedia_vid_encode_opt opt = {};
    pjmedia_frame in = {}, out = {};
    pjmedia_vid_codec_stat st;
    pjmedia_vid_frame_info fi;
    pjmedia_vid_codec_roi roi = {};
    pj_bool_t b;
    pj_uint8_t idx;
    pj_uint16_t id;
    const pj_uint8_t data[4] = {};
    // The lambdas capture the locals above by reference and share them, even b twice in one call.
    // That works because no codec operation runs to fill them.
    const std::vector<std::function<pj_status_t(pjmedia_vid_codec *)>> calls = {
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_init(c, nullptr); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_open(c, &p); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_close(c); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_modify(c, &p); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_get_param(c, &p); },
        [&](pjmedia_vid_codec *c) {
            return pjmedia_vid_codec_encode_begin(c, &opt, &in, 100, &out, &b);
        },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_encode_more(c, 100, &out, &b); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_decode(c, 1, &in, 100, &out); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_recover(c, 100, &out); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_get_stat(c, 1, &st); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_get_codec_stat(c, 1, 0, 1, &st); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_request_keyframe(c, 0); },
        [&](pjmedia_vid_codec *c) {
            return pjmedia_vid_codec_get_frame_info(c, 102, data, sizeof(data), &fi);
        },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_get_reference_index(c, 1, &idx); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_ack_reference_frame(c, 1, 2, 3); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_set_roi(c, &p, &roi, 1); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_hold_ltr(c, 4, &id); },
        [&](pjmedia_vid_codec *c) {
            return pjmedia_vid_codec_get_reference_frame(c, &b, &idx, &id, &b);
        },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_prepare_encoder(c, 1, &p); },
        [&](pjmedia_vid_codec *c) { return pjmedia_vid_codec_deactivate_all(c); },
    };
    // A codec that exists but whose op is null, as distinct from codec_, which has a table full of
    // null entries.
    pjmedia_vid_codec no_table = {};
    for (size_t i = 0; i < calls.size(); ++i) {
        // A failure reports the position in the list, counted from 0: 3 is
        // pjmedia_vid_codec_modify.
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i](&codec_), PJ_ENOTSUP);
        EXPECT_EQ(calls[i](nullptr), PJ_EINVAL);
        EXPECT_EQ(calls[i](&no_table), PJ_EINVAL);
    }
    EXPECT_EQ(pjmedia_vid_codec_is_ltr_usable(&codec_, 1, 2), PJ_FALSE);
    EXPECT_EQ(pjmedia_vid_codec_need_reopen(&codec_), PJ_FALSE);
    EXPECT_EQ(pjmedia_vid_codec_is_ltr_usable(nullptr, 1, 2), PJ_FALSE);
    EXPECT_EQ(pjmedia_vid_codec_need_reopen(nullptr), PJ_FALSE);
}

/* Arguments of one type side by side reach the codec each in its place,
 * and the codec's answer comes back unchanged. */
TEST_F(VidCodecCallTest, ArgumentsAndAnswersPassThrough)
{
    op_.get_codec_stat = &rec_get_codec_stat;
    op_.ack_reference_frame = &rec_ack;
    op_.get_reference_frame = &rec_ref_frame;
    op_.is_ltr_usable = &rec_usable;
    op_.decode = &rec_decode;

    pjmedia_vid_codec_stat st;
    // Direction 2 and implementation 4 differ, and the format id sits between them, so exchanged
    // arguments would land in the wrong recorder fields.
    EXPECT_EQ(pjmedia_vid_codec_get_codec_stat(&codec_, 2, PJMEDIA_FORMAT_VP8, 4, &st), 7);
    EXPECT_EQ(r_.u[0], 2u);
    EXPECT_EQ(r_.w[0], (pj_uint32_t)PJMEDIA_FORMAT_VP8);
    EXPECT_EQ(r_.w[1], 4u);

    // 0xFFFE needs all 16 bits, so an RTP id narrowed to 8 bits on the way would be noticed.
    EXPECT_EQ(pjmedia_vid_codec_ack_reference_frame(&codec_, 1, 0x7F, 0xFFFE), 8);
    EXPECT_EQ(r_.u[0], 1u);
    EXPECT_EQ(r_.index, 0x7F);
    EXPECT_EQ(r_.rtp_id, 0xFFFE);

    // Each starts at a value other than the expected one, so an output that is never written fails
    // its check.
    pj_bool_t has = PJ_FALSE, usable = PJ_TRUE;
    pj_uint8_t index = 0;
    pj_uint16_t rtp_id = 0;
    EXPECT_EQ(pjmedia_vid_codec_get_reference_frame(&codec_, &has, &index, &rtp_id, &usable),
              PJ_SUCCESS);
    EXPECT_EQ(has, PJ_TRUE);
    EXPECT_EQ(index, 0x45);
    EXPECT_EQ(rtp_id, 0xBEEF);
    EXPECT_EQ(usable, PJ_FALSE);

    // rec_usable answers 5 but PJ_TRUE is expected: for this boolean query any nonzero answer is
    // reduced to PJ_TRUE, unlike the status codes above.
    EXPECT_EQ(pjmedia_vid_codec_is_ltr_usable(&codec_, 9, 0x1234), PJ_TRUE);
    EXPECT_EQ(r_.index, 9);
    EXPECT_EQ(r_.rtp_id, 0x1234);

    pjmedia_frame pkts[3] = {}, out = {};
    // A codec's own error code has to come through as it is, not folded into a general failure.
    EXPECT_EQ(pjmedia_vid_codec_decode(&codec_, 3, pkts, 5000, &out), PJMEDIA_CODEC_ENOFRAME);
    EXPECT_EQ(r_.u[0], 3u);
    EXPECT_EQ(r_.u[1], 5000u);
}

} // namespace
