/* The field statistics record: registration limits, the two merges by
 * mode, merge order independence and text ownership across copies and
 * merges (the sanitizer build proves no text is freed twice or read after
 * release). */
#include <pjmedia/call/ko_call_field_stats.h>

#include <pj/errno.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

// NaN is how these tests write "unset" into numbers and call times.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ties the release of a record's texts to the release of the record, so a test that leaves early
// through a failed ASSERT still frees both.
struct rec_deleter
{
    void operator()(ko_field_stats_t *r) const
    {
        // The texts must go before the record, because the pointers to them are stored inside it.
        ko_field_stat_free_strings(r);
        delete r;
    }
};
typedef std::unique_ptr<ko_field_stats_t, rec_deleter> rec_ptr;

// Uses EXPECT rather than ASSERT because a gtest ASSERT returns with no value and so compiles only
// in void functions. The record is initialised before anything else touches it, since the deleter
// later reads its contents.
rec_ptr make_rec()
{
    rec_ptr r(new ko_field_stats_t);
    EXPECT_EQ(PJ_SUCCESS, ko_field_stat_init(r.get()));
    return r;
}

// Equality for expected values: two unset values match, an unset and a set one do not, and two set
// ones may differ by less than 1e-9 to absorb rounding in the averages.
bool same(double a, double b)
{
    // Needed before the subtraction: any comparison with NaN is false, so an expected unset result
    // would otherwise be reported as a mismatch.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) < 1e-9;
}

std::string show(double v)
{
    return std::isnan(v) ? "unset" : std::to_string(v);
}

/* One statistic through one merge: D is the running (or segment) value,
 * C and P the current and previous snapshots', NaN for unset. */
struct merge_case
{
    // An accumulate mode or a segment mode, depending on which table the case sits in; run_merge's
    // seg flag says which.
    int mode;
    double d, c, p;
    // Call times given to the D, C and P records. The averaging modes use them as weights; the
    // other rows mostly leave them unset.
    double ta, tc, tp;
    double want;
};

// Registers jb_lost with the mode under test in the position the chosen merge reads, and 1 in the
// other. An unset v is registered too, so the statistic has a table entry in the record even when
// its value is NaN.
void register_all(ko_field_stats_t *rec, const merge_case &k, double v, bool seg)
{
    // A failed ASSERT here leaves only this helper, not the calling test; run_merge then goes on
    // to its own checks.
    ASSERT_EQ(PJ_SUCCESS,
              ko_field_stat_add_number("jb_lost", 277, KO_FS_TYPE_REAL,
                                       seg ? 1 : (pj_uint8_t)k.mode,
                                       seg ? (pj_uint8_t)k.mode : 1, v,
                                       KO_FS_SLOT(rec, jb_lost), rec));
}

// Builds three fresh records for a case, sets their call times and runs one merge into the first.
// The inputs for D are read before the merge overwrites them, and the result is the destination's
// jb_lost.
double run_merge(const merge_case &k, bool seg)
{
    rec_ptr d = make_rec(), c = make_rec(), p = make_rec();
    register_all(d.get(), k, k.d, seg);
    register_all(c.get(), k, k.c, seg);
    register_all(p.get(), k, k.p, seg);
    d->call_t = k.ta;
    c->call_t = k.tc;
    p->call_t = k.tp;
    pj_status_t st = seg ? ko_field_stat_difference(d.get(), c.get(), p.get())
                         : ko_field_stat_accumulate(d.get(), c.get(), p.get());
    EXPECT_EQ(PJ_SUCCESS, st);
    // The same statistic is registered in all three records, so the merge must pair the entries
    // into one instead of listing it three times.
    EXPECT_EQ(1, d->count);
    return d->values.jb_lost.num;
}

TEST(FieldStatsMerge, AccumulateModes)
{
    const double N = kNaN;
    // With P, the cumulative average removes the earlier part first: (10*1000 + 20*3000 - 12*2000)
    // / (1000 + 3000 - 2000) = 23. With Ta unset, D drops out: (60000 - 24000) / 1000 = 36. Where
    // Ta + Tc == Tp the full divisor is zero, and the result is the segment's own average, (20000
    // - 24000) / (1000 - 2000) = 4. An unknown mode such as 9 keeps D.
    const merge_case cases[] = {
        /* mode                       D    C    P    Ta   Tc   Tp   want */
        {KO_FS_ACC_LAST,             5,   7,   N,   N,   N,   N,   7},
        {KO_FS_ACC_LAST,             5,   N,   3,   N,   N,   N,   5},
        {KO_FS_ACC_FIRST,            5,   7,   N,   N,   N,   N,   5},
        {KO_FS_ACC_FIRST,            N,   7,   N,   N,   N,   N,   7},
        {KO_FS_ACC_SUM,              5,   7,   N,   N,   N,   N,   12},
        {KO_FS_ACC_SUM,              N,   7,   N,   N,   N,   N,   7},
        {KO_FS_ACC_SUM,              5,   N,   N,   N,   N,   N,   5},
        {KO_FS_ACC_MIN,              5,   7,   N,   N,   N,   N,   5},
        {KO_FS_ACC_MIN,              5,   2,   N,   N,   N,   N,   2},
        {KO_FS_ACC_MIN,              N,   7,   N,   N,   N,   N,   7},
        {KO_FS_ACC_MAX,              5,   7,   N,   N,   N,   N,   7},
        {KO_FS_ACC_MAX,              5,   N,   N,   N,   N,   N,   5},
        /* time average: weight Tc - Tp, or Tc without Tp */
        {KO_FS_ACC_TIME_AVG,         10,  20,  N,   1000, 3000, 2000, 15},
        {KO_FS_ACC_TIME_AVG,         10,  20,  N,   1000, 3000, N,    17.5},
        {KO_FS_ACC_TIME_AVG,         N,   20,  N,   1000, 3000, N,    20},
        {KO_FS_ACC_TIME_AVG,         10,  N,   N,   1000, 3000, N,    10},
        {KO_FS_ACC_TIME_AVG,         10,  20,  N,   0,    1000, 1000, 10}, /* Ta + w = 0 */
        /* sum of deltas: without P the current value itself */
        {KO_FS_ACC_SUM_DELTA,        5,   9,   N,   N,   N,   N,   9},
        {KO_FS_ACC_SUM_DELTA,        5,   9,   4,   N,   N,   N,   10},
        {KO_FS_ACC_SUM_DELTA,        N,   9,   4,   N,   N,   N,   5},
        {KO_FS_ACC_SUM_DELTA,        5,   N,   4,   N,   N,   N,   5},
        /* cumulative average */
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  N,   1000, 1000, N,    15},
        {KO_FS_ACC_CUMULATIVE_AVG,   N,   20,  N,   1000, 1000, N,    20},
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  N,   0,    0,    N,    10},
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  12,  1000, 3000, 2000, 23},
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  12,  N,    3000, 2000, 36},
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  12,  N,    2000, 2000, 10}, /* Tc == Tp */
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  12,  1000, 1000, 2000, 4},  /* Ta + Tc == Tp */
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  N,   12,  1000, 3000, 2000, 10},
        {KO_FS_ACC_CUMULATIVE_AVG,   10,  20,  12,  1000, N,    2000, 10},
        {9,                          5,   7,   3,   1,   2,   1,   5},
    };
    // Non-fatal checks let every row run, and the message prints the row's inputs, since a line
    // number alone would not tell which row failed.
    for (const merge_case &k : cases) {
        double got = run_merge(k, false);
        EXPECT_TRUE(same(k.want, got)) << "mode " << k.mode << " D " << show(k.d) << " C "
                                       << show(k.c) << " P " << show(k.p) << ": want "
                                       << show(k.want) << " got " << show(got);
    }
}

TEST(FieldStatsMerge, SegmentModes)
{
    const double N = kNaN;
    // The two averaging modes are inverses. From cumulative: (20*2000 - 10*1000) / (2000 - 1000) =
    // 30. To cumulative: (30*1000 + 10*1000) / 2000 = 20, where 30 weighs the segment's 1000 and
    // 10 the time before it. When a needed time is unset or the divisor is zero, the current value
    // is passed through. Mode 0 gives unset, unlike the accumulate merge, which keeps D for an
    // unknown mode.
    const merge_case cases[] = {
        /* mode                             D  C    P    Ta Tc    Tp    want */
        {KO_FS_SEG_CURRENT,                 N, 7,   3,   N, 2000, 1000, 7},
        {KO_FS_SEG_CURRENT,                 N, N,   3,   N, 2000, 1000, N},
        {KO_FS_SEG_DELTA,                   N, 7,   3,   N, 2000, 1000, 4},
        {KO_FS_SEG_DELTA,                   N, 7,   N,   N, 2000, 1000, 7},
        {KO_FS_SEG_DELTA,                   N, N,   3,   N, 2000, 1000, N},
        {KO_FS_SEG_AVG_FROM_CUMULATIVE,     N, 20,  10,  N, 2000, 1000, 30},
        {KO_FS_SEG_AVG_FROM_CUMULATIVE,     N, 20,  N,   N, 2000, 1000, 20},
        {KO_FS_SEG_AVG_FROM_CUMULATIVE,     N, 20,  10,  N, 2000, N,    20},
        {KO_FS_SEG_AVG_FROM_CUMULATIVE,     N, 20,  10,  N, 1000, 1000, 20}, /* empty segment */
        {KO_FS_SEG_CUMULATIVE_FROM_AVG,     N, 30,  10,  N, 2000, 1000, 20},
        {KO_FS_SEG_CUMULATIVE_FROM_AVG,     N, 30,  10,  N, 0,    0,    30}, /* Tc = 0 */
        {KO_FS_SEG_CUMULATIVE_FROM_AVG,     N, 30,  10,  N, N,    1000, 30},
        {KO_FS_SEG_CUMULATIVE_FROM_AVG,     N, N,   10,  N, 2000, 1000, N},
        {0,                                 N, 30,  10,  N, 2000, 1000, N},
    };
    // D is unset in each row because a segment is computed from the two snapshots alone.
    for (const merge_case &k : cases) {
        double got = run_merge(k, true);
        EXPECT_TRUE(same(k.want, got)) << "mode " << k.mode << " C " << show(k.c) << " P "
                                       << show(k.p) << ": want " << show(k.want) << " got "
                                       << show(got);
    }
}

// Covers the members outside the statistics table: the call time, the call side and result, and
// the fixed text buffers.
TEST(FieldStatsMerge, FixedFieldsAndCallTime)
{
    rec_ptr run = make_rec(), cur = make_rec(), prev = make_rec();
    run->call_t = 5000;
    run->call_result = 1;
    cur->call_t = 9000;
    cur->call_side = 2;
    std::strcpy(cur->call_random_id, "rid-1");
    std::strcpy(cur->peer_jid, "peer@s.example");
    prev->call_t = 6000;
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_accumulate(run.get(), cur.get(), prev.get()));
    // The running time grows by the time since the previous snapshot: 5000 + (9000 - 6000).
    EXPECT_EQ(8000, run->call_t);
    EXPECT_EQ(2, run->call_side);
    EXPECT_EQ(1, run->call_result); /* unset in current: kept */
    EXPECT_STREQ("rid-1", run->call_random_id);
    EXPECT_STREQ("peer@s.example", run->peer_jid);

    rec_ptr seg = make_rec();
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_difference(seg.get(), cur.get(), prev.get()));
    // A segment's time is just the distance between the snapshots, 9000 - 6000, with no running
    // total in it.
    EXPECT_EQ(3000, seg->call_t);
    // Without a previous time the segment covers the call from its start, so the current 9000 is
    // taken whole.
    prev->call_t = kNaN;
    rec_ptr seg2 = make_rec();
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_difference(seg2.get(), cur.get(), prev.get()));
    EXPECT_EQ(9000, seg2->call_t);
}

/* A statistic only the previous snapshot has is kept in the table, with
 * the merge's unset value, never the previous value. */
TEST(FieldStatsMerge, StatisticOnlyInPreviousStaysUnset)
{
    rec_ptr run = make_rec(), cur = make_rec(), prev = make_rec();
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_NUMBER(prev.get(), jb_puts, 153, KO_FS_TYPE_REAL,
                                           KO_FS_ACC_SUM, KO_FS_SEG_DELTA, 42));
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_accumulate(run.get(), cur.get(), prev.get()));
    ASSERT_EQ(1, run->count);
    EXPECT_STREQ("jb_puts", run->descs[0].name);
    // Compared as bits because NaN is not equal to itself. The pattern also differs from the
    // all-ones fill that init leaves, so this shows that the merge wrote the slot rather than
    // skipping it.
    EXPECT_EQ(0xFFF8000000000000ULL, run->values.jb_puts.bits);
}

// Registers the same four statistics in the sequence given by order. The value is base plus the
// statistic's index, not its position, so with base 10 jb_lost is 11 in any sequence and only the
// table order differs between records.
void fill(ko_field_stats_t *rec, const int *order, double base)
{
    struct entry
    {
        const char *name;
        int id;
        ko_field_stat_value_t *slot;
        int acc, seg;
    } const all[] = {
        {"call_avg_rtt", 107, KO_FS_SLOT(rec, call_avg_rtt), KO_FS_ACC_TIME_AVG,
         KO_FS_SEG_CURRENT},
        {"jb_lost", 277, KO_FS_SLOT(rec, jb_lost), KO_FS_ACC_SUM, KO_FS_SEG_DELTA},
        {"video_rx_bitrate", 169, KO_FS_SLOT(rec, video_rx_bitrate),
         KO_FS_ACC_CUMULATIVE_AVG, KO_FS_SEG_AVG_FROM_CUMULATIVE},
        {"active_relay_protocol", 412, KO_FS_SLOT(rec, active_relay_protocol), KO_FS_ACC_LAST,
         KO_FS_SEG_CURRENT},
    };
    // The modes are chosen so that time-weighted, summed, cumulative and last-value merging all
    // take part in the order check.
    for (int i = 0; i < 4; ++i) {
        const entry &e = all[order[i]];
        ASSERT_EQ(PJ_SUCCESS, ko_field_stat_add_number(e.name, e.id, KO_FS_TYPE_REAL,
                                                       (pj_uint8_t)e.acc, (pj_uint8_t)e.seg,
                                                       base + order[i], e.slot, rec));
    }
}

// Merges records registered in one reference order, then the same values in shuffled orders, and
// requires identical slots and an identical table. The orders differ between the three records of
// one merge too, so matching entries by position would fail here.
TEST(FieldStatsMerge, RegistrationOrderDoesNotChangeTheResult)
{
    const int sorted[4] = {0, 1, 2, 3};
    const int orders[][3][4] = {
        {{3, 2, 1, 0}, {1, 3, 0, 2}, {2, 0, 3, 1}},
        {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}},
    };
    // Pass 0 runs the accumulate merge and pass 1 the segment merge on the same inputs.
    for (int seg = 0; seg < 2; ++seg) {
        rec_ptr rd = make_rec(), rc = make_rec(), rp = make_rec();
        fill(rd.get(), sorted, 10);
        fill(rc.get(), sorted, 30);
        fill(rp.get(), sorted, 20);
        rd->call_t = 1000;
        rc->call_t = 4000;
        rp->call_t = 2000;
        auto run = [&](ko_field_stats_t *d, ko_field_stats_t *c, ko_field_stats_t *p) {
            return seg ? ko_field_stat_difference(d, c, p) : ko_field_stat_accumulate(d, c, p);
        };
        ASSERT_EQ(PJ_SUCCESS, run(rd.get(), rc.get(), rp.get()));
        for (const auto &o : orders) {
            rec_ptr d = make_rec(), c = make_rec(), p = make_rec();
            fill(d.get(), o[0], 10);
            fill(c.get(), o[1], 30);
            fill(p.get(), o[2], 20);
            d->call_t = 1000;
            c->call_t = 4000;
            p->call_t = 2000;
            ASSERT_EQ(PJ_SUCCESS, run(d.get(), c.get(), p.get()));
            ASSERT_EQ(rd->count, d->count);
            // A byte comparison also covers the untouched slots, whose NaN patterns would not
            // compare equal as numbers.
            EXPECT_EQ(0, std::memcmp(&rd->values, &d->values, sizeof(d->values)));
            for (int i = 0; i < d->count; ++i) {
                EXPECT_STREQ(rd->descs[i].name, d->descs[i].name);
                if (i > 0) {
                    // The merged table must be in strictly ascending slot offset, which also means
                    // that no slot appears twice. The input orders do not have this property:
                    // active_relay_protocol has index 3 in fill but the first slot.
                    EXPECT_LT(d->descs[i - 1].value_offset, d->descs[i].value_offset);
                }
            }
        }
    }
}

TEST(FieldStatsRecord, InitLeavesEverythingUnset)
{
    rec_ptr r = make_rec();
    EXPECT_EQ(0, r->count);
    // All bits set reads as NaN when taken as a double, so one fill pattern makes a slot unset as
    // a number.
    EXPECT_EQ(~0ULL, r->values.active_relay_protocol.bits);
    EXPECT_EQ(~0ULL, r->values.spare[0].bits);
    EXPECT_FALSE(ko_field_stat_is_set(r->call_t));
    EXPECT_FALSE(ko_field_stat_is_set(r->call_side));
    EXPECT_FALSE(ko_field_stat_has_text(KO_FS_SLOT(r.get(), call_relay_server)));
    EXPECT_STREQ("", r->call_random_id);
    // Freeing a record that holds no text must not take the fill pattern for a pointer. The
    // deleter repeats the call when the test ends.
    ko_field_stat_free_strings(r.get());
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_init(nullptr));
}

TEST(FieldStatsRecord, TheSlotNamesAreSortedAndFound)
{
    EXPECT_STREQ("active_relay_protocol", ko_field_stat_slot_name(0));
    EXPECT_STREQ("alloc_error_bitmap", ko_field_stat_slot_name(1));
    // Strictly less, so duplicates fail as well as misplaced names.
    for (int i = 1; i < KO_FIELD_STATS_KNOWN_SLOTS; ++i)
        EXPECT_LT(std::strcmp(ko_field_stat_slot_name(i - 1), ko_field_stat_slot_name(i)), 0)
            << ko_field_stat_slot_name(i);
    EXPECT_EQ(nullptr, ko_field_stat_slot_name(KO_FIELD_STATS_KNOWN_SLOTS));
    EXPECT_LE(KO_FIELD_STATS_KNOWN_SLOTS, KO_FIELD_STATS_SLOTS);
    rec_ptr r = make_rec();
    EXPECT_EQ(KO_FS_SLOT(r.get(), video_rx_bitrate),
              ko_field_stat_slot_by_name(r.get(), "video_rx_bitrate"));
    // One letter short of a real name: the lookup must match whole names, not prefixes.
    EXPECT_EQ(nullptr, ko_field_stat_slot_by_name(r.get(), "video_rx_bitrat"));
}

TEST(FieldStatsRecord, The513thStatisticIsRefused)
{
    rec_ptr r = make_rec();
    // Fills the table exactly to its limit. The spare slots are reused through i % 100, because
    // the limit counts registrations, not distinct slots.
    for (int i = 0; i < KO_FIELD_STATS_MAX_DESCS; ++i)
        ASSERT_EQ(PJ_SUCCESS,
                  ko_field_stat_add_number("n", i, KO_FS_TYPE_INT, 1, 1, i,
                                           &r->values.spare[i % 100], r.get()));
    // Still unset at this point, hence the byte comparison below instead of a numeric one.
    const double before = r->values.jb_lost.num;
    // A refused registration must leave no trace: the count stays at the limit, the number slot
    // keeps its bits and the text slot gains no text.
    EXPECT_EQ(PJ_ETOOMANY, KO_FS_ADD_NUMBER(r.get(), jb_lost, 277, KO_FS_TYPE_INT, 1, 1, 5));
    EXPECT_EQ(PJ_ETOOMANY, KO_FS_ADD_STRING(r.get(), call_relay_server, 17, "1.2.3.4:3478"));
    EXPECT_EQ(KO_FIELD_STATS_MAX_DESCS, r->count);
    EXPECT_EQ(0, std::memcmp(&before, &r->values.jb_lost.num, sizeof(before)));
    EXPECT_FALSE(ko_field_stat_has_text(KO_FS_SLOT(r.get(), call_relay_server)));
}

TEST(FieldStatsRecord, BadArgumentsAreRefused)
{
    rec_ptr r = make_rec(), other = make_rec();
    // A slot that belongs to no record. Descriptors store an offset from the record's values, so a
    // slot outside them, or in another record, cannot be described and must be refused.
    ko_field_stat_value_t outside;
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_add_number(nullptr, 1, 3, 1, 1, 1,
                                                  KO_FS_SLOT(r.get(), jb_lost), r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_add_number("x", 1, 3, 1, 1, 1, nullptr, r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_add_number("x", 1, 3, 1, 1, 1, &outside, r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_add_number("x", 1, 3, 1, 1, 1,
                                                  KO_FS_SLOT(other.get(), jb_lost), r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_add_string("x", 1, nullptr,
                                                  KO_FS_SLOT(r.get(), call_relay_server),
                                                  r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_set_value(nullptr, 1, "call_t"));
    EXPECT_EQ(0, r->count);
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_accumulate(r.get(), nullptr, r.get()));
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_difference(nullptr, r.get(), r.get()));
    // Any count above the limit would send a loop past the end of the table, so both the merge and
    // the free have to check it first.
    r->count = 600; /* a corrupt table is not walked */
    EXPECT_EQ(PJ_EINVAL, ko_field_stat_accumulate(r.get(), other.get(), other.get()));
    ko_field_stat_free_strings(r.get());
    // Restores a valid count before the deleter handles the record.
    r->count = 0;
}

// Each source fits alone, but 300 entries in the low slots and 300 in later ones share none, so
// their union needs 600. The merge must find this out before it changes anything in the
// destination.
TEST(FieldStatsMerge, AUnionOver512IsRefusedAndLeavesTheDestination)
{
    rec_ptr d = make_rec(), c = make_rec(), p = make_rec();
    ko_field_stat_value_t *slots = reinterpret_cast<ko_field_stat_value_t *>(&d->values);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(PJ_SUCCESS, ko_field_stat_add_number("a", i, 3, KO_FS_ACC_SUM, 1, 1,
                                                       &slots[i], d.get()));
    ko_field_stat_value_t *cs = reinterpret_cast<ko_field_stat_value_t *>(&c->values);
    for (int i = 300; i < 600; ++i)
        ASSERT_EQ(PJ_SUCCESS,
                  ko_field_stat_add_number("b", i, 3, KO_FS_ACC_SUM, 1, 1, &cs[i], c.get()));
    rec_ptr before = make_rec();
    // A plain byte copy is fine here only because the record holds numbers. With texts, both
    // records would point to the same memory and both deleters would free it.
    std::memcpy(before.get(), d.get(), sizeof(*d));
    EXPECT_EQ(PJ_ETOOMANY, ko_field_stat_accumulate(d.get(), c.get(), p.get()));
    EXPECT_EQ(0, std::memcmp(before.get(), d.get(), sizeof(*d)));
    rec_ptr seg = make_rec();
    // The segment merge counts the union of its two snapshots in the same way, and a failure
    // leaves the fresh destination empty.
    EXPECT_EQ(PJ_ETOOMANY, ko_field_stat_difference(seg.get(), d.get(), c.get()));
    EXPECT_EQ(0, seg->count);
}

/* Texts: each record owns its own. Releasing one never frees another's,
 * and a replaced text is freed once. */
TEST(FieldStatsText, CopiesAndMergesOwnTheirTexts)
{
    rec_ptr snap = make_rec();
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_STRING(snap.get(), call_relay_server, 17, "10.0.0.1:3478"));
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_NUMBER(snap.get(), jb_lost, 277, KO_FS_TYPE_REAL,
                                           KO_FS_ACC_SUM, KO_FS_SEG_DELTA, 3));

    rec_ptr copy = make_rec();
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_copy(copy.get(), snap.get()));
    // Different pointers show that the copy duplicated the text instead of sharing it.
    EXPECT_NE(snap->values.call_relay_server.text, copy->values.call_relay_server.text);

    rec_ptr running = make_rec();
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_STRING(running.get(), call_relay_server, 17, "old"));
    rec_ptr prev = make_rec();
    // The current text replaces "old", which the merge has to release itself, since nothing else
    // still points to it.
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_accumulate(running.get(), snap.get(), prev.get()));
    rec_ptr seg = make_rec();
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_difference(seg.get(), snap.get(), prev.get()));

    /* The snapshot goes first; the others still read their texts. */
    ko_field_stat_free_strings(snap.get());
    EXPECT_EQ(nullptr, snap->values.call_relay_server.text);
    // The first call cleared the pointer, so repeating it frees nothing. The deleter relies on the
    // same property.
    ko_field_stat_free_strings(snap.get());
    EXPECT_STREQ("10.0.0.1:3478", copy->values.call_relay_server.text);
    EXPECT_STREQ("10.0.0.1:3478", running->values.call_relay_server.text);
    EXPECT_STREQ("10.0.0.1:3478", seg->values.call_relay_server.text);

    /* Copying over a record with texts releases them first. */
    ASSERT_EQ(PJ_SUCCESS, ko_field_stat_copy(copy.get(), running.get()));
    EXPECT_STREQ("10.0.0.1:3478", copy->values.call_relay_server.text);
    // The running record had no jb_lost, so the sum started from the snapshot's 3, and the copy
    // carries that over.
    EXPECT_EQ(3, copy->values.jb_lost.num);
}

TEST(FieldStatsText, ReRegisteringATextReplacesIt)
{
    rec_ptr r = make_rec();
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_STRING(r.get(), call_self_ip_str, 9, "1.1.1.1"));
    ASSERT_EQ(PJ_SUCCESS, KO_FS_ADD_STRING(r.get(), call_self_ip_str, 9, "2.2.2.2"));
    // Registration appends without looking for an existing entry, so two descriptors now refer to
    // one slot. Freeing must therefore clear the pointer, or walking both entries would release
    // the same text twice.
    EXPECT_EQ(2, r->count);
    EXPECT_STREQ("2.2.2.2", r->values.call_self_ip_str.text);
    ko_field_stat_free_strings(r.get());
    EXPECT_EQ(nullptr, r->values.call_self_ip_str.text);
}

// VP8 and VP9 have fixed codes; other names are hashed from 0 with h = h * 33 + byte. The match is
// exact and case-sensitive: "VP80" and "vp8" go through the hash, and the empty name stays 0.
TEST(FieldStatsRecord, CodecCodes)
{
    const struct
    {
        const char *name;
        pj_uint32_t want;
    } cases[] = {
        {"VP8", 8}, {"VP9", 9}, {"", 0}, {"A", 65}, {"VP80", ((86u * 33 + 80) * 33 + 56) * 33 + 48},
        {"H264", (((72u * 33 + 50) * 33 + 54) * 33 + 52)},
        {"vp8", ((118u * 33 + 112) * 33 + 56)},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.want, ko_field_stat_codec_code(k.name)) << k.name;
    /* Unsigned wrap-around, not overflow. */
    const std::string longname(64, '\xff');
    pj_uint32_t h = 0;
    for (unsigned char ch : longname)
        h = h * 33u + ch;
    EXPECT_EQ(h, ko_field_stat_codec_code(longname.c_str()));
}

TEST(FieldStatsRecord, ValueAtRefusesOffsetsOutsideTheSlots)
{
    rec_ptr r = make_rec();
    ko_field_stat_desc_t d = {};
    // Slots are 8 bytes wide, so offset 8 is the second one, alloc_error_bitmap.
    d.value_offset = 8;
    EXPECT_EQ(&r->values.alloc_error_bitmap, ko_field_stat_value_at(r.get(), &d));
    // In turn: before the first slot, inside the values but not on a slot boundary, exactly one
    // past the last slot, and far beyond the record.
    const pj_int32_t bad[] = {-8, 4, (pj_int32_t)sizeof(r->values), 1 << 30};
    for (pj_int32_t off : bad) {
        d.value_offset = off;
        EXPECT_EQ(nullptr, ko_field_stat_value_at(r.get(), &d)) << off;
    }
}

} // namespace
