/*
 * Exercises the packet-fed estimators, receive-side and local, and the sender-side one, both
 * through the fields of ko_bwe_t and through the generic calls that go by an op table. Objects
 * come from the fixture's pool as ko_bwe_t; ko_bwe_packet_fed and ko_bwe_sender then give the view
 * that the generic calls take. Streams attach to a packet-fed estimator and carry their own
 * bitrates. The last test joins both sides: draining transport feedback passes a stream's estimate
 * on to the sender as its remote estimate.
 */
#include "ko_test.h"

#include <pjmedia/ratecontrol/bwe_ops.h>
#include <pjmedia/ratecontrol/ko_bwe.h>

#include <pj/errno.h>

#include <memory>

namespace {

class KoBweTest : public ko_test::EngineTest
{
};

TEST_F(KoBweTest, EstimatorsKeepTheirSettingsAndDieOnce)
{
    voip_bwe_params_t settings{};
    // Mode 4 tells the two creators apart: given the same settings, the receive side stores 4
    // unchanged and the local one stores 2.
    settings.webrtc.bwe_mode = 4;
    settings.bwe_impl = 5;

    ko_bwe_t *remote = webrtc_bwe_create(pool(), 96000, 6000, &settings);
    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->kind, KO_BWE_KIND_REMOTE);
    EXPECT_EQ(remote->clock_rate, 96000u);
    EXPECT_EQ(remote->settings.webrtc.bwe_mode, 4);

    ko_bwe_t *local = webrtc_bwe_local_create(pool(), 7000, &settings);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->min_bps, 7000);
    EXPECT_EQ(local->settings.webrtc.bwe_mode, 2);     /* mode 4 is taken as 2 */

    vid_rc_params_t rc{};
    ko_bwe_t *sender = nullptr;
    ASSERT_EQ(tfrc_sender_bwe_create(pool(), &rc, 300000, &sender, 1), PJ_SUCCESS);
    EXPECT_EQ(sender->estimate_bps, 300000);
    EXPECT_EQ(sender->stream_index, 1);
    // One byte lends its address as a controller. The checks compare the pointer alone, so they do
    // not depend on what it points at.
    char controller = 0;
    auto *frc = reinterpret_cast<struct fast_ramp_controller *>(&controller);
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(ko_bwe_sender(sender), frc), PJ_SUCCESS);
    EXPECT_EQ(sender->fast_ramp_controller, frc);
    EXPECT_EQ(sender_bwe_get_fast_ramp_controller(ko_bwe_sender(sender)), frc);
    /* A packet-fed estimator has no sender-side table: nothing happens. */
    EXPECT_EQ(ko_bwe_sender(remote), nullptr);
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(ko_bwe_sender(remote), frc), PJ_SUCCESS);
    EXPECT_EQ(remote->fast_ramp_controller, nullptr);
    EXPECT_EQ(sender_bwe_set_fast_ramp_controller(nullptr, frc), PJ_SUCCESS);

    // A count of 1 after one reset also shows that creation itself is not counted. The second
    // destroy gets the same pointer and must answer PJ_EINVAL, so a destroyed estimator has to
    // stay recognisable.
    for (ko_bwe_t *b : {remote, local}) {
        bwe_reset(ko_bwe_packet_fed(b));
        EXPECT_EQ(b->reset_count, 1u);
        EXPECT_EQ(webrtc_bwe_destroy(b), PJ_SUCCESS);
        EXPECT_EQ(webrtc_bwe_destroy(b), PJ_EINVAL);
    }
    EXPECT_EQ(tfrc_sender_bwe_destroy(sender), PJ_SUCCESS);
    // Missing parameters come back as a status here; webrtc_bwe_create returns the object itself,
    // so it can show the same refusal only as null.
    EXPECT_EQ(tfrc_sender_bwe_create(pool(), nullptr, 1, &sender, 0), PJ_EINVAL);
    EXPECT_EQ(webrtc_bwe_create(pool(), 8000, 1, nullptr), nullptr);
}

/* Neither sender-side implementation takes sent or received packets or a
 * shaper; the calls still come and answer 0. */
TEST_F(KoBweTest, TheSenderSideIgnoresPacketsAndTheShaperAndKeepsItsBounds)
{
    vid_rc_params_t rc{};
    rc.conservative_mode_enabled = 1;
    ko_bwe_t *b = nullptr;
    ASSERT_EQ(tfrc_sender_bwe_create(pool(), &rc, 800000, &b, 0), PJ_SUCCESS);
    sender_bwe_t *s = ko_bwe_sender(b);
    ASSERT_NE(s, nullptr);
    // Twelve bytes are the fixed RTP header, and 0x80 in the first one means version 2 with no
    // padding, extension or CSRC.
    const pj_uint8_t pkt[12] = {0x80};
    // These three slots are null, so the wrappers below must test a slot before calling through it
    // and answer PJ_SUCCESS themselves.
    EXPECT_EQ(s->op->on_rtp_sent, nullptr);
    EXPECT_EQ(s->op->on_rtp_received, nullptr);
    EXPECT_EQ(s->op->set_traffic_shaper, nullptr);
    EXPECT_EQ(sender_bwe_on_rtp_sent(s, pkt, sizeof(pkt)), PJ_SUCCESS);
    EXPECT_EQ(sender_bwe_on_rtp_received(s, nullptr), PJ_SUCCESS);
    EXPECT_EQ(sender_bwe_set_traffic_shaper(s, nullptr), PJ_SUCCESS);

    EXPECT_EQ(sender_bwe_get_bwe(s), 800000u);
    EXPECT_EQ(sender_bwe_has_ramped_down(s), 0);
    // The estimate of 800000 lies above the new upper bound, so it falls to 500000. That cut
    // counts as a ramp-down, and the bound then reads back as the ceiling.
    sender_bwe_clamp(s, 100000, 500000);
    EXPECT_EQ(sender_bwe_get_bwe(s), 500000u);
    EXPECT_EQ(sender_bwe_get_combined_bwe(s), 500000u);
    EXPECT_EQ(sender_bwe_has_ramped_down(s), 1);
    pj_uint32_t ceiling = 0;
    EXPECT_EQ(sender_bwe_get_ceiling(s, &ceiling, nullptr), PJ_SUCCESS);
    EXPECT_EQ(ceiling, 500000u);
    // The clamp persists after the call: a probe result of 50000 is raised to the lower bound of
    // 100000 set above.
    sender_bwe_take_probed_bwe(s, 50000, 0, 0);
    EXPECT_EQ(sender_bwe_get_bwe(s), 100000u) << "the clamp's lower bound holds";
    EXPECT_EQ(sender_bwe_update(s, nullptr, SENDER_BWE_UPDATE_PERIODIC), PJ_EIGNORED);
    EXPECT_EQ(sender_bwe_set_remote_bwe(s, 0), PJ_SUCCESS);
    EXPECT_EQ(sender_bwe_get_remote_bwe(s), 0u);
    EXPECT_EQ(sender_bwe_set_remote_bwe(s, 720000), PJ_SUCCESS);
    EXPECT_EQ(sender_bwe_get_remote_bwe(s), 720000u);
    sender_bwe_stats st;
    sender_bwe_get_stats(s, &st);
    EXPECT_EQ(st.conservative_mode_enabled, 1);
}

TEST_F(KoBweTest, StreamsAttachByModeAndAddUpTheirMinimums)
{
    struct
    {
        // The mode decides which kinds may attach: 0 admits audio, 1 video, 2 and 3 both. A
        // refused stream is a null pointer.
        pj_int32_t mode;
        bool audio, video;
    } const cases[] = {{0, true, false}, {1, false, true}, {2, true, true}, {3, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        voip_bwe_params_t settings{};
        settings.webrtc.bwe_mode = c.mode;
        bwe_t *b = ko_bwe_packet_fed(webrtc_bwe_create(pool(), 48000, 6000, &settings));
        ASSERT_NE(b, nullptr);
        bwe_stream_t *a = bwe_attach_stream(b, 48000, PJ_TRUE);
        bwe_stream_t *v = bwe_attach_stream(b, 90000, PJ_FALSE);
        EXPECT_EQ(a != nullptr, c.audio);
        EXPECT_EQ(v != nullptr, c.video);
        // A refused stream is passed on as null on purpose: configuring it must answer -1 and
        // leave the sum below untouched.
        EXPECT_EQ(bwe_stream_configure_bitrates(a, 20000, 40000), a ? PJ_SUCCESS : -1);
        EXPECT_EQ(bwe_stream_configure_bitrates(v, 150000, 1500000), v ? PJ_SUCCESS : -1);
        // In modes 2 and 3 both minimums count, 20000 + 150000 = 170000; with one stream attached,
        // its own minimum is the whole sum.
        EXPECT_EQ(b->op->get_min_bitrate(b), (a ? 20000u : 0u) + (v ? 150000u : 0u));
        for (bwe_stream_t *st : {a, v}) {
            // Detaching goes through the stream's own table and must take its minimum back out,
            // which the zero sum afterwards proves.
            if (st) {
                EXPECT_EQ(st->owner, b);
                st->op->detach(st);
            }
        }
        EXPECT_EQ(b->op->get_min_bitrate(b), 0u);
        bwe_destroy(b);
    }
}

/* The local estimator's "none" is all bits set, the receive side's 0; a
 * drain hands neither to the sender, which would take it as a bitrate. */
TEST_F(KoBweTest, ADrainGivesTheSenderOnlyAnEstimateTheEstimatorHas)
{
    voip_bwe_params_t settings{};
    settings.webrtc.bwe_mode = 2;
    vid_rc_params_t rc{};
    // Entry 3 alone is given an arrival time and a size, so draining with bounds 2 and 4 finds one
    // packet to count.
    std::unique_ptr<tfsb_store> ring(new tfsb_store());
    ring->entry[3].arrival_ms = 40;
    ring->entry[3].size = 1200;
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "local" : "receive side");
        ko_bwe_t *kb = local ? webrtc_bwe_local_create(pool(), 6000, &settings)
                             : webrtc_bwe_create(pool(), 90000, 6000, &settings);
        ko_bwe_t *ks = nullptr;
        ASSERT_EQ(tfrc_sender_bwe_create(pool(), &rc, 300000, &ks, 0), PJ_SUCCESS);
        bwe_t *b = ko_bwe_packet_fed(kb);
        sender_bwe_t *s = ko_bwe_sender(ks);
        bwe_stream_t *st = bwe_attach_stream(b, 90000, PJ_FALSE);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(bwe_get_estimate(b), local ? BWE_ESTIMATE_NONE : 0u);

        ASSERT_EQ(bwe_apply_transport_feedback(ring.get(), 2, 4, b, st, s), PJ_SUCCESS);
        // The packet reached the stream, so the zero remote estimate on the next line comes from
        // the missing estimate and not from an empty drain.
        EXPECT_EQ(reinterpret_cast<ko_bwe_stream_t *>(st)->packets, 1u);
        EXPECT_EQ(sender_bwe_get_remote_bwe(s), 0u);

        // With an estimate in place, the same ring and bounds now hand 650000 to the sender.
        bwe_stream_set_bwe(st, 650000, 0);
        ASSERT_EQ(bwe_apply_transport_feedback(ring.get(), 2, 4, b, st, s), PJ_SUCCESS);
        EXPECT_EQ(sender_bwe_get_remote_bwe(s), 650000u);
    }
}

}  // namespace
