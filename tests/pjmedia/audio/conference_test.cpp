/* The bridge's creation, slots and connections, and the master slot's
 * removal. */
#include "conference_fixture.h"

#include "conference_int.h"

namespace {

using conf_test::ConfTest;
using conf_test::TestPort;

// One call of pjmedia_conf_create and the status it must return. spf counts the samples of all
// channels: 1920 at 48000 Hz in stereo is 960 a channel, or 20 ms.
struct CreateCase
{
    const char *name;
    unsigned slots, rate, channels, spf, bits, options;
    pj_status_t expect;
};

// Each refused row departs from a good one in as little as it can, so that its status has one
// cause. 321 samples leave one over when split by 2 channels. own_sound_port differs from mono_16k
// only in bit 0x02 of the options, and gets PJ_ENOTSUP, not PJ_EINVAL.
const CreateCase kCreateCases[] = {
    {"mono_16k", 6, 16000, 1, 320, 16, 0x1A, PJ_SUCCESS},
    {"stereo_48k", 3, 48000, 2, 1920, 16, 0x12, PJ_SUCCESS},
    {"bits_8", 6, 16000, 1, 320, 8, 0x1A, PJ_EINVAL},
    {"no_slots", 0, 16000, 1, 320, 16, 0x1A, PJ_EINVAL},
    {"no_rate", 6, 0, 1, 320, 16, 0x1A, PJ_EINVAL},
    {"no_channels", 6, 16000, 0, 320, 16, 0x1A, PJ_EINVAL},
    {"no_frame", 6, 16000, 1, 0, 16, 0x1A, PJ_EINVAL},
    {"frame_not_split_by_channels", 6, 16000, 2, 321, 16, 0x1A, PJ_EINVAL},
    {"frame_beyond_limit", 6, 48000, 2, KO_CONF_MAX_FRAME + 2, 16, 0x1A, PJ_EINVAL},
    {"own_sound_port", 6, 16000, 1, 320, 16, 0x18, PJ_ENOTSUP},
};

class ConfCreate : public ko_test::EngineTest,
                   public ::testing::WithParamInterface<CreateCase>
{
};

TEST_P(ConfCreate, RefusesBadParametersAndDescribesItsMasterPort)
{
    const CreateCase &c = GetParam();
    pjmedia_conf *conf = nullptr;
    ASSERT_EQ(pjmedia_conf_create(pool(), c.slots, c.rate, c.channels, c.spf, c.bits,
                                  c.options, nullptr, &conf),
              c.expect);
    // A refused creation ends the case here, since conf then has no bridge to look at.
    if (c.expect != PJ_SUCCESS)
        return;
    pjmedia_port *m = pjmedia_conf_get_master_port(conf);
    ASSERT_NE(m, nullptr);
    // A pj_str_t carries its length and need not end in a zero, so the string is built from both
    // ptr and slen.
    EXPECT_EQ(std::string(m->info.name.ptr, (size_t)m->info.name.slen), "Conf");
    EXPECT_EQ(m->info.signature, PJMEDIA_FOURCC('P', 'A', 'C', 'F'));
    EXPECT_EQ(PJMEDIA_PIA_SRATE(&m->info), c.rate);
    EXPECT_EQ(PJMEDIA_PIA_CCNT(&m->info), c.channels);
    EXPECT_EQ(PJMEDIA_PIA_SPF(&m->info), c.spf);
    EXPECT_EQ(PJMEDIA_PIA_BITS(&m->info), 16u);
    /* The port's own destroy takes the bridge down, once. */
    EXPECT_EQ(pjmedia_port_destroy(m), PJ_SUCCESS);
    // The bridge went with its master port above, so this second destroy has to find nothing left
    // to do and still report success.
    EXPECT_EQ(pjmedia_conf_destroy(conf), PJ_SUCCESS);
}

// The row names become part of the test names: they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConfCreate, ::testing::ValuesIn(kCreateCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(ConfTest, SlotsFillFromOneAndRefuseWhatDoesNotFit)
{
    // Four slots with the master in slot 0 leave 1 to 3 for the ports added here.
    make(16000, 2, 640, PJMEDIA_CONF_MASTER_PUSH, nullptr, 4);
    unsigned a = 0, b = 0, c = 0, d = 0;
    add("a", 16000, 2, 640, &a);
    add("b", 16000, 1, 320, &b);        /* mono on a stereo bridge */
    // 960 samples over 3 channels are 320 each, as on the bridge, so only the channel count can be
    // at fault. Three channels are neither the bridge's two nor mono.
    TestPort three("three", 16000, 3, 960);
    EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), three.port(), nullptr, &d),
              PJMEDIA_ENCCHANNEL);
    // Slot 3 is still free here, so the refusal comes from the frame size. That c then gets slot 3
    // shows that neither refused port used up a slot.
    TestPort big("big", 48000, 2, KO_CONF_MAX_FRAME + 2);
    EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), big.port(), nullptr, &d), PJ_EINVAL);
    add("c", 16000, 2, 640, &c);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    TestPort late("late", 16000, 2, 640);
    EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), late.port(), nullptr, &d), PJ_ETOOMANY);

    /* A freed slot is taken again; slot 0 stays the master's even once
     * it is gone. */
    ASSERT_EQ(pjmedia_conf_remove_port(conf_, b), PJ_SUCCESS);
    // Slots 0 and 2 are now both empty. A search that began at 0 would hand the master's slot to
    // the next port; d == b below rules that out.
    ASSERT_EQ(pjmedia_conf_remove_port(conf_, 0), PJ_SUCCESS);
    pj_str_t name = pj_str(const_cast<char *>("named"));
    ASSERT_EQ(pjmedia_conf_add_port(conf_, pool(), late.port(), &name, &d), PJ_SUCCESS);
    EXPECT_EQ(d, b);
    // The bridge is full again at this point, yet the answer is the channel error and not
    // PJ_ETOOMANY. It also shows that the channel check still works with slot 0's port gone.
    EXPECT_EQ(pjmedia_conf_add_port(conf_, pool(), three.port(), nullptr, &d),
              PJMEDIA_ENCCHANNEL);
    // The name passed to pjmedia_conf_add_port wins over the port's own, "late".
    EXPECT_EQ(std::string(conf_->ports[b]->name.ptr, (size_t)conf_->ports[b]->name.slen),
              "named");
}

struct SlotOpCase
{
    const char *name;
    // Takes the bridge as an argument because the table is built from plain lambdas without
    // captures; no_bridge ignores it and passes null.
    std::function<pj_status_t(pjmedia_conf *)> op;
    pj_status_t expect;
};

TEST_F(ConfTest, SlotOperationsRefuseSlotsOutOfRangeOrEmpty)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH, nullptr, 4);
    unsigned a = 0;
    add("a", 16000, 1, 320, &a);
    // Of the four slots, 0 and 1 are taken, 2 and 3 are empty, and 4 is the first index out of
    // range. Disconnecting two occupied slots that were not connected counts as success, while an
    // empty slot at either end is an error.
    const SlotOpCase cases[] = {
        {"connect_level", [](pjmedia_conf *c) { return pjmedia_conf_connect_port(c, 0, 1, 1); },
         PJ_EINVAL},
        {"connect_range", [](pjmedia_conf *c) { return pjmedia_conf_connect_port(c, 0, 4, 0); },
         PJ_EINVAL},
        {"connect_empty", [](pjmedia_conf *c) { return pjmedia_conf_connect_port(c, 2, 0, 0); },
         PJ_EINVAL},
        {"disconnect_empty",
         [](pjmedia_conf *c) { return pjmedia_conf_disconnect_port(c, 1, 3); }, PJ_EINVAL},
        {"disconnect_unconnected",
         [](pjmedia_conf *c) { return pjmedia_conf_disconnect_port(c, 1, 0); }, PJ_SUCCESS},
        {"remove_range", [](pjmedia_conf *c) { return pjmedia_conf_remove_port(c, 4); },
         PJ_EINVAL},
        {"remove_empty", [](pjmedia_conf *c) { return pjmedia_conf_remove_port(c, 3); },
         PJ_EINVAL},
        {"no_bridge", [](pjmedia_conf *) { return pjmedia_conf_remove_port(nullptr, 1); },
         PJ_EINVAL},
    };
    for (const SlotOpCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(conf_), c.expect);
        // Checked after every row: a refused connect must not count, and a disconnect that found
        // nothing must not take the unsigned count below 0.
        EXPECT_EQ(conf_->connect_cnt, 0u);
    }
}

TEST_F(ConfTest, ConnectionsCountOnceAndGoWithEitherEnd)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t va = 1000, vb = 2000;
    unsigned a = 0, b = 0, s = 0;
    source("a", &va, &a);
    source("b", &vb, &b);
    TestPort *sink = add("sink", 16000, 1, 320, &s);

    connect(a, s);
    connect(a, s);                          /* changes nothing */
    EXPECT_TRUE(log_.contains("Port 1 (a) transmitting to port 3 (sink)"));
    // The repeated connect must not log again either.
    EXPECT_EQ(log_.count("transmitting to port 3"), 1u);
    connect(0, a);
    EXPECT_TRUE(log_.contains("Port 0 (Master/sound) transmitting to port 1 (a)"));
    EXPECT_EQ(conf_->connect_cnt, 2u);
    tick();
    /* One transmitter overwrites: twice listed it would have summed. */
    ASSERT_EQ(sink->got.size(), 320u);
    EXPECT_EQ(sink->got[0], 1000);

    connect(b, s);
    // There are now four connections: a to s, 0 to a, b to s and s to a. The sink hears 1000 +
    // 2000 = 3000, which does not overflow, so no gain changes it.
    connect(s, a);
    sink->got.clear();
    tick();
    ASSERT_EQ(sink->got.size(), 320u);
    EXPECT_EQ(sink->got[319], 3000);

    /* Removing a takes its listener (s), its transmitters (0 and s) and
     * leaves b alone into s. */
    ASSERT_EQ(pjmedia_conf_remove_port(conf_, a), PJ_SUCCESS);
    // Three of the four connections had a at one end; b to s is the one that stays. The counts on
    // the other ports must drop too, or the next tick would treat s as a port with two
    // transmitters.
    EXPECT_EQ(conf_->connect_cnt, 1u);
    EXPECT_EQ(conf_->ports[s]->transmitter_cnt, 1u);
    EXPECT_EQ(conf_->ports[s]->listener_cnt, 0u);
    EXPECT_EQ(conf_->ports[0]->listener_cnt, 0u);
    sink->got.clear();
    tick();
    ASSERT_EQ(sink->got.size(), 320u);
    EXPECT_EQ(sink->got[0], 2000);

    ASSERT_EQ(pjmedia_conf_disconnect_port(conf_, b, s), PJ_SUCCESS);
    EXPECT_TRUE(log_.contains("Port 2 (b) stop transmitting to port 3 (sink)"));
    EXPECT_EQ(conf_->connect_cnt, 0u);
    sink->got.clear();
    tick();
    // A port without transmitters is not written to at all, not even with silence.
    EXPECT_TRUE(sink->got.empty());
}

TEST_F(ConfTest, SourcesThatFailOrGiveNoAudioAreLeftOut)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t va = 1000, vb = 2000;
    unsigned a = 0, b = 0;
    TestPort *pa = source("a", &va, &a);
    TestPort *pb = source("b", &vb, &b);
    connect(a, 0);
    connect(b, 0);
    // The two ways of giving nothing are tried together: a returns an error, b succeeds with a
    // frame of type none.
    pa->get_status = PJ_EINVAL;
    pb->get_type = PJMEDIA_FRAME_TYPE_NONE;
    conf_test::Tick t = tick();
    EXPECT_EQ(t.type, PJMEDIA_FRAME_TYPE_NONE);
    // The samples are checked as well as the type, so that a reader who ignores the type gets
    // silence and not stale data.
    EXPECT_EQ(t.samples, std::vector<pj_int16_t>(320, 0));
    pa->get_status = PJ_SUCCESS;
    // The failure did not disconnect a: it is heard again in the next tick. b still gives no
    // audio, so the result is 1000 and not 3000.
    t = tick();
    EXPECT_EQ(t.type, PJMEDIA_FRAME_TYPE_AUDIO);
    EXPECT_EQ(t.samples, std::vector<pj_int16_t>(320, 1000));
}

/* A source's get_frame that removes a slot read earlier in the same tick:
 * the removed port's frame is not mixed any more (its owner may free it as
 * soon as the removal returns). */
TEST_F(ConfTest, SlotRemovedDuringATickIsNotMixed)
{
    make(16000, 1, 320, PJMEDIA_CONF_MASTER_PUSH);
    const pj_int16_t vb = 1000, vc = 2000;
    unsigned b = 0, c = 0, s = 0;
    source("b", &vb, &b);
    TestPort *pc = source("c", &vc, &c);
    TestPort *sink = add("sink", 16000, 1, 320, &s);
    connect(b, s);
    connect(c, s);
    // The original generator is copied first, since the assignment below replaces it and the new
    // one calls it for the sample values.
    auto plain = pc->gen;
    bool removed = false;
    pc->gen = [&](unsigned long n) {
        // The generator runs once a sample, so the flag keeps the removal to the first one. Slots
        // are read in order: b in slot 1 has already given its frame when c in slot 2 is asked.
        // The removal runs inside the tick, on its thread, and so must not wait for the tick to
        // end.
        if (!removed) {
            removed = true;
            EXPECT_EQ(pjmedia_conf_remove_port(conf_, b), PJ_SUCCESS);
        }
        return plain(n);
    };
    tick();
    // 3000 here would mean that the frame of b was still mixed in.
    EXPECT_EQ(sink->got, std::vector<pj_int16_t>(320, 2000));
    EXPECT_EQ(conf_->ports[s]->transmitter_cnt, 1u);
}

/* Slot 0 removed: no NULL port is destroyed, the master gives zeroed
 * frames of type none and refuses captured frames, and the bridge still
 * goes cleanly. With and without a delay buffer on slot 0. */
TEST_F(ConfTest, RemovingTheMasterSlot)
{
    for (unsigned options : {0u, (unsigned)PJMEDIA_CONF_MASTER_PUSH}) {
        SCOPED_TRACE(options);
        make(16000, 1, 320, options);
        // If make failed there is no bridge to test, and the lines below would follow a null
        // pointer.
        if (!conf_)
            continue;
        const pj_int16_t va = 1234;
        unsigned a = 0, s = 0;
        source("a", &va, &a);
        TestPort *sink = add("sink", 16000, 1, 320, &s);
        connect(a, 0);
        connect(0, s);
        // One sample short of a bridge frame: refused whole, so the sink later holds only the 320
        // samples of the good frame.
        EXPECT_EQ(put(std::vector<pj_int16_t>(319, 7)), PJMEDIA_ENCSAMPLESPFRAME);
        ASSERT_EQ(put(std::vector<pj_int16_t>(320, 7)), PJ_SUCCESS);
        // With master push the sink got the captured frame during put; with options 0 it gets it
        // in this tick. Checking the sink only after the tick suits both.
        EXPECT_EQ(tick().samples[0], 1234);
        EXPECT_EQ(sink->got, std::vector<pj_int16_t>(320, 7));

        ASSERT_EQ(pjmedia_conf_remove_port(conf_, 0), PJ_SUCCESS);
        // Both connections had slot 0 at one end, so none is left.
        EXPECT_EQ(conf_->connect_cnt, 0u);
        EXPECT_EQ(conf_->ports[s]->transmitter_cnt, 0u);
        conf_test::Tick t = tick();
        EXPECT_EQ(t.status, PJ_SUCCESS);
        EXPECT_EQ(t.type, PJMEDIA_FRAME_TYPE_NONE);
        EXPECT_EQ(t.samples, std::vector<pj_int16_t>(320, 0));
        EXPECT_EQ(put(std::vector<pj_int16_t>(320, 7)), PJ_EGONE);
        // The slot is empty now, so a second removal fails like that of any empty slot.
        EXPECT_EQ(pjmedia_conf_remove_port(conf_, 0), PJ_EINVAL);
        unsigned under = 9, over = 9;
        // The query must succeed without slot 0 and its delay buffer; only the status is checked,
        // not the two counts.
        EXPECT_EQ(pjmedia_conf_get_master_delay_buf_stat(conf_, &under, &over), PJ_SUCCESS);
        EXPECT_EQ(pjmedia_conf_destroy(conf_), PJ_SUCCESS);
        // The bridge goes before the ports it was given, and the pointer is cleared so that
        // nothing uses the destroyed bridge before the next round makes a new one.
        conf_ = nullptr;
        ports_.clear();
    }
}

} // namespace
