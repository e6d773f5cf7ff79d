/* The estimator wrappers over a missing object, an empty table and a
 * recording one; the tables' slot order; the options copy; and the drain of
 * acknowledged sent packets into a recording estimator. */
#include "ko_test.h"

#include <pjmedia/ratecontrol/bwe_ops.h>

#include <pj/errno.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

/* What the recording tables saw: the slot and its arguments, in order. */
struct Call
{
    // Position of the function pointer in its table, counted from 0; the slot order test below
    // pins the same numbers with offsetof.
    int slot;
    std::vector<std::int64_t> args;
    bool operator==(const Call &o) const { return slot == o.slot && args == o.args; }
};

// Shared by all the recording tables, because a lambda stored in a C function pointer cannot
// capture anything. It must be cleared before each wrapper call that is to be counted.
std::vector<Call> g_calls;
// These bytes exist for their addresses. The pointers below are cast from them to stand for opaque
// objects and may be compared or passed on, but not dereferenced.
char g_frc_tag, g_ext_tag, g_shaper_tag;
auto *const kFrc = reinterpret_cast<struct fast_ramp_controller *>(&g_frc_tag);
auto *const kExt = reinterpret_cast<rtp_extender *>(&g_ext_tag);
auto *const kShaper = reinterpret_cast<ko_traffic_shaper_t *>(&g_shaper_tag);

void note(int slot, std::vector<std::int64_t> args = {})
{
    g_calls.push_back({slot, std::move(args)});
}

// Turns a pointer into the integer type of Call::args, so that pointers and numbers can be checked
// in one list.
std::int64_t ptr(const void *p)
{
    return (std::int64_t)reinterpret_cast<std::intptr_t>(p);
}

/* ------------------------------------------------- recording sender side */

/* Each answer differs from the wrappers' own, so a wrapper that answers
 * for a filled slot shows. */
const sender_bwe_ops kSenderRec = {
    .clamp = [](sender_bwe_t *, pj_uint32_t lo, pj_uint32_t hi) { note(0, {lo, hi}); },
    .get_combined_bwe = [](sender_bwe_t *) -> pj_uint32_t { note(1); return 1001; },
    .update = [](sender_bwe_t *, const struct rtcp_rc_stats *st, int src) -> pj_status_t {
        // Integer answers are 1000 plus the slot, so slot 2 gives 1002. A wrapper wired to a
        // neighbouring slot would return the wrong number as well as record the wrong slot.
        note(2, {ptr(st), src});
        return 1002;
    },
    .set_remote_bwe = [](sender_bwe_t *, pj_uint32_t bps) -> pj_status_t {
        note(3, {bps});
        return 1003;
    },
    .get_remote_bwe = [](sender_bwe_t *) -> pj_uint32_t { note(4); return 1004; },
    .get_bwe = [](sender_bwe_t *) -> pj_uint32_t { note(5); return 1005; },
    .rx_bwe_hit_tx_bwe = [](sender_bwe_t *) { note(6); return 1006; },
    .get_packet_loss = [](sender_bwe_t *) { note(7); return 0.25f; },
    .get_stats = [](sender_bwe_t *, sender_bwe_stats *out) {
        note(8, {ptr(out)});
        // The slot returns nothing, so it leaves its mark in the caller's struct, where the
        // get_stats case reads it back.
        out->conservative_ramp_up_held_count = 1008;
    },
    .on_rtp_sent = [](sender_bwe_t *, const void *pkt, pj_size_t len) -> pj_status_t {
        note(9, {ptr(pkt), (std::int64_t)len});
        return 1009;
    },
    .on_rtp_received = [](sender_bwe_t *, const pjmedia_rtp_ext_info *h) -> pj_status_t {
        note(10, {ptr(h)});
        return 1010;
    },
    .set_traffic_shaper = [](sender_bwe_t *, ko_traffic_shaper_t *sh) -> pj_status_t {
        note(11, {ptr(sh)});
        return 1011;
    },
    .take_probed_bwe = [](sender_bwe_t *, pj_uint32_t p, pj_uint32_t lo, pj_uint32_t hi) {
        // With no result and no output argument, the recorded values are the sole evidence here;
        // three different numbers would reveal swapped arguments.
        note(12, {p, lo, hi});
    },
    .reset_stats = [](sender_bwe_t *) { note(13); },
    .get_ceiling = [](sender_bwe_t *, pj_uint32_t *c, pj_uint32_t *cc) -> pj_status_t {
        note(14, {ptr(c), ptr(cc)});
        return 1014;
    },
    .set_fast_ramp_controller = [](sender_bwe_t *, struct fast_ramp_controller *f)
        -> pj_status_t {
        note(15, {ptr(f)});
        return 1015;
    },
    .get_fast_ramp_controller = [](sender_bwe_t *) { note(16); return kFrc; },
    .has_ramped_down = [](sender_bwe_t *) { note(17); return 1017; },
};

// The table exists but all its function pointers are null, which is a different situation from an
// object without a table.
const sender_bwe_ops kSenderEmpty = {};

struct SenderCase
{
    const char *name;
    std::function<std::int64_t(sender_bwe_t *)> call;
    // Expected results for three situations: no object or no table, a table whose slot is null,
    // and a slot that is filled. The calls' various return types are all widened to 64 bits.
    std::int64_t missing, empty, filled;
    Call seen;
};

// Globals rather than locals, because both the call and the expected argument list need the same
// address after sender_cases() has returned.
sender_bwe_stats g_stats;
pj_uint32_t g_ceiling, g_cong;
const pj_uint8_t kPkt[12] = {0x80};
// Shares its address with kExt and kRc. That does no harm, as no slot takes two of them and
// nothing reads through them.
pjmedia_rtp_ext_info *const kHdr = reinterpret_cast<pjmedia_rtp_ext_info *>(&g_ext_tag);
const struct rtcp_rc_stats *const kRc = reinterpret_cast<const struct rtcp_rc_stats *>(&g_ext_tag);

std::vector<SenderCase> sender_cases()
{
    return {
        {"clamp", [](sender_bwe_t *s) { sender_bwe_clamp(s, 100, 200); return 0; }, 0, 0, 0,
         {0, {100, 200}}},
        {"get_combined_bwe", [](sender_bwe_t *s) { return sender_bwe_get_combined_bwe(s); },
         0, 0, 1001, {1, {}}},
        {"update", [](sender_bwe_t *s) { return sender_bwe_update(s, kRc, 3); }, PJ_EINVAL,
         PJ_EINVALIDOP, 1002, {2, {ptr(kRc), 3}}},
        {"set_remote_bwe", [](sender_bwe_t *s) { return sender_bwe_set_remote_bwe(s, 640000); },
         PJ_EINVAL, PJ_EINVALIDOP, 1003, {3, {640000}}},
        {"get_remote_bwe", [](sender_bwe_t *s) { return sender_bwe_get_remote_bwe(s); }, 0, 0,
         1004, {4, {}}},
        {"get_bwe", [](sender_bwe_t *s) { return sender_bwe_get_bwe(s); }, 0, 0, 1005, {5, {}}},
        {"rx_bwe_hit_tx_bwe", [](sender_bwe_t *s) { return sender_bwe_rx_bwe_hit_tx_bwe(s); },
         0, 0, 1006, {6, {}}},
        {"get_packet_loss",
         [](sender_bwe_t *s) { return (std::int64_t)(sender_bwe_get_packet_loss(s) * 1000); },
         0, 0, 250, {7, {}}},
        {"get_stats",
         [](sender_bwe_t *s) {
             // Preset on every call: a wrapper with nothing behind it must leave the struct alone,
             // so 7 comes back, while the filled slot overwrites it with 1008.
             g_stats.conservative_ramp_up_held_count = 7;
             sender_bwe_get_stats(s, &g_stats);
             return g_stats.conservative_ramp_up_held_count;
         },
         7, 7, 1008, {8, {ptr(&g_stats)}}},
        {"on_rtp_sent", [](sender_bwe_t *s) { return sender_bwe_on_rtp_sent(s, kPkt, 12); }, 0,
         0, 1009, {9, {ptr(kPkt), 12}}},
        {"on_rtp_received", [](sender_bwe_t *s) { return sender_bwe_on_rtp_received(s, kHdr); },
         0, 0, 1010, {10, {ptr(kHdr)}}},
        {"set_traffic_shaper",
         [](sender_bwe_t *s) { return sender_bwe_set_traffic_shaper(s, kShaper); }, 0, 0, 1011,
         {11, {ptr(kShaper)}}},
        {"take_probed_bwe",
         [](sender_bwe_t *s) { sender_bwe_take_probed_bwe(s, 900, 100, 2000); return 0; }, 0,
         0, 0, {12, {900, 100, 2000}}},
        {"reset_stats", [](sender_bwe_t *s) { sender_bwe_reset_stats(s); return 0; }, 0, 0, 0,
         {13, {}}},
        {"get_ceiling",
         [](sender_bwe_t *s) { return sender_bwe_get_ceiling(s, &g_ceiling, &g_cong); }, 0, 0,
         1014, {14, {ptr(&g_ceiling), ptr(&g_cong)}}},
        {"set_fast_ramp_controller",
         [](sender_bwe_t *s) { return sender_bwe_set_fast_ramp_controller(s, kFrc); }, 0, 0,
         1015, {15, {ptr(kFrc)}}},
        {"get_fast_ramp_controller",
         [](sender_bwe_t *s) { return ptr(sender_bwe_get_fast_ramp_controller(s)); }, 0, 0,
         ptr(kFrc), {16, {}}},
        {"has_ramped_down", [](sender_bwe_t *s) { return sender_bwe_has_ramped_down(s); }, 0, 0,
         1017, {17, {}}},
    };
}

class BweOpsTest : public ko_test::EngineTest
{
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The list is global, so calls recorded by an earlier test would otherwise still be in it.
        g_calls.clear();
    }
};

TEST_F(BweOpsTest, SenderWrappersAnswerForAMissingObjectAnEmptySlotAndPassAFilledOneOn)
{
    for (const SenderCase &c : sender_cases()) {
        SCOPED_TRACE(c.name);
        // Three objects that differ in their table pointer: none, one with null slots, and the
        // recording one.
        sender_bwe_t no_table = {nullptr}, empty = {&kSenderEmpty}, filled = {&kSenderRec};
        // Cleared per row, so that the size check below counts this row's call and no other.
        g_calls.clear();
        EXPECT_EQ(c.call(nullptr), c.missing);
        EXPECT_EQ(c.call(&no_table), c.missing);
        EXPECT_EQ(c.call(&empty), c.empty);
        // Checked before the filled call: the three calls so far had no function to reach.
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(c.call(&filled), c.filled);
        // Has to be an ASSERT, since the next lines read element 0. It also catches a wrapper that
        // calls its slot twice.
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].slot, c.seen.slot);
        EXPECT_EQ(g_calls[0].args, c.seen.args);
    }
}

/* --------------------------------------------- recording packet-fed side */

bwe_stream_t g_rec_stream;

// The same scheme as the sender table, with numeric answers of 2000 plus the slot. Slots that
// return a pointer hand out a known address instead.
const bwe_ops kBweRec = {
    .destroy = [](bwe_t *) { note(0); },
    .attach_stream = [](bwe_t *, pj_uint32_t rate, pj_bool_t audio) {
        note(1, {rate, audio});
        return &g_rec_stream;
    },
    .update_rtt = [](bwe_t *, pj_uint32_t rtt) { note(2, {rtt}); },
    .process = [](bwe_t *) { note(3); },
    .get_estimate = [](bwe_t *) -> pj_uint32_t { note(4); return 2004; },
    .get_min_bitrate = [](bwe_t *) -> pj_uint32_t { note(5); return 2005; },
    .reset = [](bwe_t *) { note(6); },
    .transport_changed = [](bwe_t *) { note(7); },
    .rx_rtp_marker = [](bwe_t *) { note(8); },
    .get_rtp_extender = [](bwe_t *) { note(9); return kExt; },
};

const bwe_ops kBweEmpty = {};

// Needs no column for the failing situations, because every wrapper listed below gives 0 or null
// in all of them.
struct BweCase
{
    const char *name;
    std::function<std::int64_t(bwe_t *)> call;
    std::int64_t filled;
    Call seen;
};

TEST_F(BweOpsTest, PacketFedWrappersGiveNothingWithoutAnObjectOrSlot)
{
    // Wrappers without a result are made to return 0 so that one signature fits all rows; for
    // those rows the recorded call is the real check. PJ_TRUE shows up in the recorded arguments
    // as 1.
    const BweCase cases[] = {
        {"destroy", [](bwe_t *b) { bwe_destroy(b); return 0; }, 0, {0, {}}},
        {"attach_stream", [](bwe_t *b) { return ptr(bwe_attach_stream(b, 90000, PJ_TRUE)); },
         ptr(&g_rec_stream), {1, {90000, 1}}},
        {"update_rtt", [](bwe_t *b) { bwe_update_rtt(b, 85); return 0; }, 0, {2, {85}}},
        {"process", [](bwe_t *b) { bwe_process(b); return 0; }, 0, {3, {}}},
        {"get_estimate", [](bwe_t *b) { return bwe_get_estimate(b); }, 2004, {4, {}}},
        {"reset", [](bwe_t *b) { bwe_reset(b); return 0; }, 0, {6, {}}},
        {"transport_changed", [](bwe_t *b) { bwe_transport_changed(b); return 0; }, 0, {7, {}}},
        {"rx_rtp_marker", [](bwe_t *b) { bwe_rx_rtp_marker(b); return 0; }, 0, {8, {}}},
        {"get_rtp_extender", [](bwe_t *b) { return ptr(bwe_get_rtp_extender(b)); }, ptr(kExt),
         {9, {}}},
    };
    for (const BweCase &c : cases) {
        SCOPED_TRACE(c.name);
        bwe_t no_table = {nullptr}, empty = {&kBweEmpty}, filled = {&kBweRec};
        g_calls.clear();
        // No object, no table and a null slot all have to give the same nothing.
        EXPECT_EQ(c.call(nullptr), 0);
        EXPECT_EQ(c.call(&no_table), 0);
        EXPECT_EQ(c.call(&empty), 0);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(c.call(&filled), c.filled);
        ASSERT_EQ(g_calls.size(), 1u);
        // Compares slot and arguments together through Call's operator==.
        EXPECT_EQ(g_calls[0], c.seen);
    }
}

pjmedia_rtp_arrival_info g_seen_info;

const bwe_stream_ops kStreamRec = {
    .detach = [](bwe_stream_t *) { note(0); },
    .set_offset = [](bwe_stream_t *, pj_uint32_t ntp, pj_uint32_t rtp) { note(1, {ntp, rtp}); },
    .incoming_packet = [](bwe_stream_t *, const pjmedia_rtp_arrival_info *i) {
        // Records the address, not the contents: the wrapper must pass on the caller's record
        // itself and not a copy.
        note(2, {ptr(i)});
    },
    .configure_bitrates = [](bwe_stream_t *, pj_int32_t lo, pj_int32_t hi) -> pj_status_t {
        note(3, {lo, hi});
        // Stream answers are 3000 plus the slot, apart from both other tables and from the -1 of a
        // failed call.
        return 3003;
    },
    .get_usage_state = [](bwe_stream_t *, pj_uint32_t, pj_uint8_t *) { note(4); return 1; },
    .set_bwe = [](bwe_stream_t *, pj_uint32_t bps, pj_uint32_t t) { note(5, {bps, t}); },
};

const bwe_stream_ops kStreamEmpty = {};

struct StreamCase
{
    const char *name;
    std::function<std::int64_t(bwe_stream_t *)> call;
    // One column covers a missing object and an empty slot, since the stream wrappers do not tell
    // them apart.
    std::int64_t missing, filled;
    Call seen;
};

TEST_F(BweOpsTest, StreamWrappersGiveNothingAndConfigureGivesMinusOneWithoutObjectOrSlot)
{
    const StreamCase cases[] = {
        {"set_offset", [](bwe_stream_t *s) { bwe_stream_set_offset(s, 0x12345678, 9); return 0; },
         0, 0, {1, {0x12345678, 9}}},
        {"incoming_packet",
         [](bwe_stream_t *s) { bwe_stream_incoming_packet(s, &g_seen_info); return 0; }, 0, 0,
         {2, {ptr(&g_seen_info)}}},
        {"configure_bitrates",
         [](bwe_stream_t *s) { return bwe_stream_configure_bitrates(s, 30000, 2000000); }, -1,
         3003, {3, {30000, 2000000}}},
        {"set_bwe", [](bwe_stream_t *s) { bwe_stream_set_bwe(s, 450000, 0); return 0; }, 0, 0,
         {5, {450000, 0}}},
    };
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The second member is the stream's estimator, set to &bwe_ in the drain tests below. The
        // recording slots ignore it, so null will do.
        bwe_stream_t no_table = {nullptr, nullptr}, empty = {&kStreamEmpty, nullptr};
        bwe_stream_t filled = {&kStreamRec, nullptr};
        g_calls.clear();
        EXPECT_EQ(c.call(nullptr), c.missing);
        EXPECT_EQ(c.call(&no_table), c.missing);
        EXPECT_EQ(c.call(&empty), c.missing);
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(c.call(&filled), c.filled);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0], c.seen);
    }
}

TEST_F(BweOpsTest, ConfigureBitratesLogsTheBoundsOnlyForAnObject)
{
    const char *const line = "bwe_stream_configure_bitrates min 30000, max 2000000";
    bwe_stream_t empty = {&kStreamEmpty, nullptr};
    EXPECT_EQ(bwe_stream_configure_bitrates(nullptr, 30000, 2000000), -1);
    EXPECT_FALSE(log_.contains(line));
    // The log line comes before the slot is looked up: the call fails with -1 just like the one
    // above, yet the bounds are logged.
    EXPECT_EQ(bwe_stream_configure_bitrates(&empty, 30000, 2000000), -1);
    EXPECT_EQ(log_.count(line), 1u);
}

/* Callers index the tables by position: reset is slot 6 of the packet-fed
 * table wherever an estimator is built. */
TEST_F(BweOpsTest, TablesKeepTheirSlotsInOrder)
{
    // The tables hold nothing but function pointers, so slot n lies at n pointer sizes; with
    // 8-byte pointers, slot 6 is at byte 48.
    const size_t p = sizeof(void *);
    struct
    {
        const char *name;
        size_t offset, slot;
    } const rows[] = {
        {"sender clamp", offsetof(sender_bwe_ops, clamp), 0},
        {"sender update", offsetof(sender_bwe_ops, update), 2},
        {"sender get_remote_bwe", offsetof(sender_bwe_ops, get_remote_bwe), 4},
        {"sender get_packet_loss", offsetof(sender_bwe_ops, get_packet_loss), 7},
        {"sender on_rtp_sent", offsetof(sender_bwe_ops, on_rtp_sent), 9},
        {"sender take_probed_bwe", offsetof(sender_bwe_ops, take_probed_bwe), 12},
        {"sender has_ramped_down", offsetof(sender_bwe_ops, has_ramped_down), 17},
        {"bwe attach_stream", offsetof(bwe_ops, attach_stream), 1},
        {"bwe get_estimate", offsetof(bwe_ops, get_estimate), 4},
        {"bwe reset", offsetof(bwe_ops, reset), 6},
        {"bwe get_rtp_extender", offsetof(bwe_ops, get_rtp_extender), 9},
        {"stream incoming_packet", offsetof(bwe_stream_ops, incoming_packet), 2},
        {"stream set_bwe", offsetof(bwe_stream_ops, set_bwe), 5},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.offset, r.slot * p) << r.name;
    // The offsets above would not notice a slot added at the end of a table, but the total size
    // does.
    EXPECT_EQ(sizeof(sender_bwe_ops), 18 * p);
    EXPECT_EQ(sizeof(bwe_ops), 10 * p);
    EXPECT_EQ(sizeof(bwe_stream_ops), 6 * p);
}

TEST_F(BweOpsTest, OptionsCopyTheEstimatorSectionAndLeaveTheUnsetFieldsZero)
{
    voip_bwe_params_t in{};
    // The inputs differ from one another, so two fields swapped in the copy would show up in the
    // comparison below.
    in.webrtc.bwe_mode = 3;
    in.webrtc.max_unknown_on_rate_increase = 11;
    in.webrtc.use_audio_packet_rate = 12;
    in.webrtc.reset_rcc_on_bwe_reset = 13;
    in.webrtc.reset_bwe_on_stream_active_for_audio_call = 14;
    in.webrtc.reset_bwe_on_stream_active_for_video_call = 15;
    in.webrtc.reset_oud_timestamp_on_bwe_reset = 16;
    in.webrtc.override_fec_ssrc_with_rtp_ssrc = 17;
    in.webrtc.action_on_rtp_marker = 2;
    in.webrtc.start_remb_with_init_bwe = 18;
    in.webrtc.start_remb_with_init_bwe_multiplier = 1.5f;
    in.bwe_impl = 5;
    in.enable_short_offset = 19;
    in.short_offset_precise = 20;
    in.run_bwe_on_sender_side = 21;
    bwe_options out;
    // Filled with 0x5A so that a field the copy forgets cannot pass as zero by luck.
    std::memset(&out, 0x5A, sizeof(out));
    ASSERT_EQ(bwe_options_from_params(&in, &out), PJ_SUCCESS);
    // Widens fields of different sizes into one list, so that a failure prints all of them at
    // once. The order must match want below, entry by entry.
    const std::vector<std::int64_t> got = {
        out.max_unknown_on_rate_increase, out.use_audio_packet_rate, out.reset_rcc_on_bwe_reset,
        out.reset_oud_timestamp_on_bwe_reset, out.action_on_rtp_marker,
        out.action_on_transport_change, out.reset_rcc_on_new_stream,
        out.reset_bwe_on_stream_active_for_audio_call,
        out.reset_bwe_on_stream_active_for_video_call, out.override_fec_ssrc_with_rtp_ssrc,
        out.start_remb_with_init_bwe, out.bwe_mode, out.bwe_impl, out.enable_short_offset,
        out.short_offset_precise, out.run_bwe_on_sender_side};
    // The two zeros are action_on_transport_change and reset_rcc_on_new_stream, which have no
    // counterpart set in the input.
    const std::vector<std::int64_t> want = {11, 12, 13, 16, 2, 0, 0, 14, 15, 17, 18, 3, 5,
                                            19, 20, 21};
    EXPECT_EQ(got, want);
    // Checked apart from the integers, where 1.5 would not fit.
    EXPECT_FLOAT_EQ(out.start_remb_with_init_bwe_multiplier, 1.5f);
    /* Field order: the two 8-bit actions sit together after the four
     * 32-bit switches. */
    EXPECT_EQ(offsetof(bwe_options, action_on_rtp_marker), 16u);
    EXPECT_EQ(offsetof(bwe_options, action_on_transport_change), 17u);
    EXPECT_LT(offsetof(bwe_options, start_remb_with_init_bwe_multiplier),
              offsetof(bwe_options, bwe_mode));
    EXPECT_LT(offsetof(bwe_options, bwe_impl), offsetof(bwe_options, run_bwe_on_sender_side));
    EXPECT_EQ(bwe_options_from_params(nullptr, &out), PJ_EINVAL);
    EXPECT_EQ(bwe_options_from_params(&in, nullptr), PJ_EINVAL);
}

/* ---------------------------------------------------------------- drain */

/* A recording estimator, stream and sender for the drain. */
struct Drain
{
    // Copies of the records, so they can still be examined after the drain has returned.
    std::vector<pjmedia_rtp_arrival_info> records;
    // One list for all three tables, which makes the order between packets, estimator and sender
    // visible.
    std::vector<std::string> order;
    std::vector<pj_uint32_t> remote;
    pj_uint32_t estimate = 500000;
};

// Points at the running test's Drain, since the table functions below cannot capture it. It is
// null outside a test, so a drain table may be called only between SetUp and TearDown.
Drain *g_drain;

struct DrainBwe
{
    bwe_t head;
};

// Fills just the two slots the drain needs from an estimator; the rest stay null through the
// designated initialiser.
const bwe_ops kDrainBwe = {
    .process = [](bwe_t *) { g_drain->order.push_back("process"); },
    .get_estimate = [](bwe_t *) -> pj_uint32_t {
        g_drain->order.push_back("estimate");
        return g_drain->estimate;
    },
};

const bwe_stream_ops kDrainStream = {
    .incoming_packet = [](bwe_stream_t *, const pjmedia_rtp_arrival_info *i) {
        g_drain->records.push_back(*i);
        g_drain->order.push_back("packet");
    },
};

const sender_bwe_ops kDrainSender = {
    .set_remote_bwe = [](sender_bwe_t *, pj_uint32_t bps) -> pj_status_t {
        g_drain->remote.push_back(bps);
        g_drain->order.push_back("remote");
        return PJ_SUCCESS;
    },
};

class BweDrainTest : public BweOpsTest
{
protected:
    void SetUp() override
    {
        BweOpsTest::SetUp();
        g_drain = &d_;
    }
    void TearDown() override
    {
        // Cleared before d_ goes away with the test object, so the pointer does not outlive it.
        g_drain = nullptr;
        BweOpsTest::TearDown();
    }
    /* An acknowledged entry whose fields all derive from its index. */
    void ack(int i)
    {
        tfsb_entry &e = ring_->entry[i];
        e.ssrc = 0x1000 + (pj_uint32_t)i;
        // Multiplied by 7 so that the sequence number differs from the ring index and from tw_seq
        // for every entry but 0. The largest value, 3399 * 7 = 23793, still fits in 16 bits, so no
        // two entries share one.
        e.seq = (pj_uint16_t)(i * 7);
        e.tw_seq = (pj_uint16_t)i;
        e.size = 100 + (pj_uint64_t)i;
        // Send and arrival times start from different bases, so mixing the two up would be
        // noticed.
        e.send_ms = 5000 + (pj_uint64_t)i;
        e.arrival_ms = 9000 + (pj_uint64_t)i;
        e.marker = 1;
    }
    std::vector<pj_uint16_t> seqs() const
    {
        std::vector<pj_uint16_t> out;
        for (const auto &r : d_.records)
            out.push_back(r.seq);
        return out;
    }
    // Both ends are included, and first may be greater than last, in which case the range wraps
    // past the end of the ring.
    pj_status_t drain(pj_int32_t first, pj_int32_t last)
    {
        return bwe_apply_transport_feedback(ring_.get(), first, last, &bwe_, &stream_,
                                            &sender_);
    }

    // Value-initialised; the wrapped range test below relies on an entry that ack() has not filled
    // being taken as not arrived.
    std::unique_ptr<tfsb_store> ring_{new tfsb_store()};
    Drain d_;
    bwe_t bwe_ = {&kDrainBwe};
    bwe_stream_t stream_ = {&kDrainStream, &bwe_};
    sender_bwe_t sender_ = {&kDrainSender};
};

TEST_F(BweDrainTest, AWrappedRangeRunsThroughTheLastSlotToZeroAndSkipsWhatDidNotArrive)
{
    // Range 3398 to 1 visits slots 3398, 3399, 0 and 1. Slot 3399 was not acknowledged, which
    // leaves three records with sequence numbers 23786, 0 and 7.
    for (int i : {3397, 3398, 0, 1, 2})
        ack(i);
    /* 3399 is lost; 3397 and 2 lie outside the range. */
    ASSERT_EQ(drain(3398, 1), PJ_SUCCESS);
    EXPECT_EQ(seqs(), (std::vector<pj_uint16_t>{(pj_uint16_t)(3398 * 7), 0, 7}));
    // The estimator is processed once, after the last packet, and its estimate is read after that;
    // another order would hand the sender a figure that ignores this feedback.
    EXPECT_EQ(d_.order, (std::vector<std::string>{"packet", "packet", "packet", "process",
                                                  "estimate", "remote"}));
    EXPECT_EQ(d_.remote, (std::vector<pj_uint32_t>{500000}));

    const pjmedia_rtp_arrival_info &r = d_.records[0];
    EXPECT_EQ(r.ssrc, 0x1000u + 3398);
    EXPECT_EQ(r.size, 100u + 3398);
    EXPECT_EQ(r.rtp_time_ms, 5000u + 3398) << "the send time stands in for the RTP time";
    EXPECT_EQ(r.arrival_ms, 9000 + 3398);
    // Values that ack() does not supply must be zero in the record rather than whatever the memory
    // held.
    EXPECT_EQ(r.arrival_ts, 0u);
    EXPECT_EQ(r.cn_present, 0);
    EXPECT_EQ(r.cn_seq, 0u);
}

TEST_F(BweDrainTest, RangesInOrderOneEntryAndTheWholeRing)
{
    // Expected sequence numbers are index * 7, so 10 to 12 gives 70 to 84. When last is just below
    // first, as in 5 to 4, the range is the full ring, starting at 35 and ending at 28, and not an
    // empty one.
    struct
    {
        const char *name;
        pj_int32_t first, last;
        size_t records;
        pj_uint16_t first_seq, last_seq;
    } const cases[] = {
        {"in order", 10, 12, 3, 70, 84},
        {"one entry", 3399, 3399, 1, (pj_uint16_t)(3399 * 7), (pj_uint16_t)(3399 * 7)},
        {"whole ring from the middle", 5, 4, TFSB_STORE_LEN, 35, 28},
        {"whole ring from zero", 0, 3399, TFSB_STORE_LEN, 0, (pj_uint16_t)(3399 * 7)},
    };
    for (int i = 0; i < TFSB_STORE_LEN; ++i)
        ack(i);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh Drain empties the records but keeps the address, so g_drain remains
        // valid.
        d_ = Drain{};
        ASSERT_EQ(drain(c.first, c.last), PJ_SUCCESS);
        // An ASSERT, because front() and back() must not be called on an empty vector.
        ASSERT_EQ(d_.records.size(), c.records);
        EXPECT_EQ(d_.records.front().seq, c.first_seq);
        EXPECT_EQ(d_.records.back().seq, c.last_seq);
        // One estimate per drain, whether it fed one packet or the whole ring.
        EXPECT_EQ(d_.remote.size(), 1u);
    }
}

TEST_F(BweDrainTest, AnIndexOutsideTheRingIsRefusedBeforeAnythingIsRead)
{
    for (int i = 0; i < TFSB_STORE_LEN; ++i)
        ack(i);
    // Either end alone can make a range invalid, by being negative or by reaching TFSB_STORE_LEN,
    // one past the last slot. The last pair has equal ends, so a one-entry range gets no
    // exemption.
    const pj_int32_t cases[][2] = {{TFSB_STORE_LEN, 0}, {0, TFSB_STORE_LEN}, {-1, 5}, {5, -1},
                                   {0x7FFFFFFF, 3}, {TFSB_STORE_LEN + 1, TFSB_STORE_LEN + 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << ".." << c[1]);
        EXPECT_EQ(drain(c[0], c[1]), PJ_EINVAL);
        // The order list is not reset between the pairs, so a step run for any of them would also
        // fail the ones after it. Even process must not run.
        EXPECT_TRUE(d_.order.empty());
    }
    EXPECT_EQ(bwe_apply_transport_feedback(nullptr, 0, 1, &bwe_, &stream_, &sender_), PJ_EINVAL);
    EXPECT_TRUE(d_.order.empty());
}

TEST_F(BweDrainTest, OnlyAValidEstimateReachesTheSenderAndEachStepNeedsItsObjects)
{
    ack(7);
    ack(8);
    // Both BWE_ESTIMATE_NONE and 0 mean there is no estimate: it is read but not passed on.
    // Without a sender it is not even read. Without a stream the packets are skipped, but the
    // estimator still runs and reports. Without an estimator nothing happens at all, although a
    // stream is there to take the packets.
    struct
    {
        const char *name;
        bool with_bwe, with_stream, with_sender;
        pj_uint32_t estimate;
        std::vector<std::string> order;
    } const cases[] = {
        {"valid estimate", true, true, true, 480000,
         {"packet", "packet", "process", "estimate", "remote"}},
        {"local none", true, true, true, BWE_ESTIMATE_NONE,
         {"packet", "packet", "process", "estimate"}},
        {"receive-side none", true, true, true, 0, {"packet", "packet", "process", "estimate"}},
        {"no sender", true, true, false, 480000, {"packet", "packet", "process"}},
        {"no stream", true, false, true, 480000, {"process", "estimate", "remote"}},
        {"no estimator", false, true, true, 480000, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        d_ = Drain{};
        // Set after the reset above, which puts the default of 500000 back.
        d_.estimate = c.estimate;
        // Called directly, as drain() passes all three objects. A missing object is not an error:
        // the result is PJ_SUCCESS in every row, and the steps that need the object are left out.
        ASSERT_EQ(bwe_apply_transport_feedback(ring_.get(), 7, 8, c.with_bwe ? &bwe_ : nullptr,
                                               c.with_stream ? &stream_ : nullptr,
                                               c.with_sender ? &sender_ : nullptr),
                  PJ_SUCCESS);
        EXPECT_EQ(d_.order, c.order);
        if (!d_.remote.empty())
            EXPECT_EQ(d_.remote[0], c.estimate);
    }
}

} // namespace
