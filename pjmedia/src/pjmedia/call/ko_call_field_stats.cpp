/* The field statistics record: registration, release, copy and the two
 * merges. */
#include <pjmedia/call/ko_call_field_stats.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

// The level is pasted into the name of the log function, so it must be a literal digit and not a
// variable. The arguments are evaluated only when the level is enabled.
#define FS_LOG(level, ...)                                                                \
    do {                                                                                  \
        if ((level) <= pj_log_get_level())                                                \
            pj_log_##level(kSender, __VA_ARGS__);                                         \
    } while (0)

namespace {

const char *const kSender = "fs_utils";

/* Read by whichever thread takes a snapshot; replaced whole. */
std::atomic<const ko_call_field_stats_self_hooks *> g_self_hooks{nullptr};

/* Longest text a statistic keeps; longer ones are cut. */
const pj_size_t kMaxTextLen = 4095;

/* The unset value a merge writes: the quiet NaN with the sign bit. */
const pj_uint64_t kMergeUnsetBits = 0xFFF8000000000000ULL;

// Built from the shared name list, so a name's index is also its slot's index.
// ko_field_stat_slot_by_name does a binary search here, so the list must stay in strcmp order; a
// name out of place may not be found.
const char *const kSlotNames[] = {
#define KO_FS_SLOT_NAME_(n) #n,
    KO_FIELD_STAT_NAMES(KO_FS_SLOT_NAME_)
#undef KO_FS_SLOT_NAME_
};

// Descriptors hold byte offsets from the start of the record, while slot_at checks them against
// the size of the values alone. Both agree only as long as the values come first and slots are 8
// bytes without padding.
static_assert(sizeof(ko_field_stat_value_t) == 8, "8-byte slots");
static_assert(sizeof(ko_field_stat_values_t) == KO_FIELD_STATS_SLOTS * 8, "656 slots");
static_assert(offsetof(ko_field_stats_t, values) == 0, "values first");

// All bits set is a NaN, and it is the same pattern ko_field_stat_init writes with its 0xFF fill.
double unset_value()
{
    ko_field_stat_value_t v;
    v.bits = ~(pj_uint64_t)0;
    return v.num;
}

// Differs from unset_value in its bits, but is_set treats both as unset.
double merge_unset_value()
{
    ko_field_stat_value_t v;
    v.bits = kMergeUnsetBits;
    return v.num;
}

// A NaN compares unequal even to itself, so comparing with unset_value() would never match; use
// this test instead.
bool is_set(double v)
{
    return !std::isnan(v);
}

/* The slot at a byte offset, or null when the offset names no slot. */
ko_field_stat_value_t *slot_at(ko_field_stats_t *rec, pj_uint32_t offset)
{
    // Offset 8 gives the second slot, 12 gives null. A negative stored offset turns into a huge
    // unsigned one and is refused by the range test.
    if (offset % sizeof(ko_field_stat_value_t) != 0 ||
        offset >= sizeof(ko_field_stat_values_t))
        return nullptr;
    return reinterpret_cast<ko_field_stat_value_t *>(reinterpret_cast<char *>(rec) + offset);
}

// The same rule as slot_at, but for a pointer handed in by a caller: it must lie inside this
// record's values and on a slot boundary.
bool slot_in_record(const ko_field_stats_t *rec, const ko_field_stat_value_t *slot)
{
    const char *base = reinterpret_cast<const char *>(&rec->values);
    const char *p = reinterpret_cast<const char *>(slot);
    if (p < base || p >= base + sizeof(rec->values))
        return false;
    return (p - base) % sizeof(ko_field_stat_value_t) == 0;
}

// Checked before loops over the descriptors, because the count is a signed field of a structure
// that callers own.
bool count_valid(const ko_field_stats_t *rec)
{
    return rec->count >= 0 && rec->count <= KO_FIELD_STATS_MAX_DESCS;
}

// Returns a new[] copy that the receiving slot owns and must release with delete[], or null when
// memory runs out. A text of 5000 bytes is kept as its first 4095, and the bounded strnlen reads
// no further than that.
char *dup_text(const char *text)
{
    pj_size_t len = strnlen(text, kMaxTextLen);
    char *copy = new (std::nothrow) char[len + 1];
    if (!copy)
        return nullptr;
    pj_memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

// The test comes first because a slot fresh from init holds all-ones bits, which is no pointer
// that delete[] could take. The slot ends up null either way.
void release_text(ko_field_stat_value_t *slot)
{
    if (ko_field_stat_has_text(slot))
        delete[] slot->text;
    slot->text = nullptr;
}

/* Appends a descriptor; the caller checked the table has room. */
void append_desc(ko_field_stats_t *rec, const char *name, pj_int32_t id, pj_uint8_t type,
                 pj_uint8_t acc, pj_uint8_t seg, const ko_field_stat_value_t *slot)
{
    // The name is kept as a pointer, not copied, so it must outlive the record and its copies. The
    // offset is relative to the record, which keeps it right after a block copy.
    ko_field_stat_desc_t *d = &rec->descs[rec->count++];
    d->id = id;
    d->type = type;
    d->name = name;
    d->accumulate_mode = acc;
    d->segment_mode = seg;
    d->value_offset = (pj_int32_t)(reinterpret_cast<const char *>(slot) -
                                   reinterpret_cast<const char *>(rec));
    d->value_size = (pj_uint16_t)sizeof(ko_field_stat_value_t);
}

// Makes the checks shared by both add functions and changes nothing, so a refused add leaves the
// record as it was.
pj_status_t check_add(const char *name, const ko_field_stat_value_t *slot,
                      const ko_field_stats_t *rec)
{
    if (!name || !slot || !rec || !count_valid(rec))
        return PJ_EINVAL;
    if (!slot_in_record(rec, slot)) {
        FS_LOG(2, "fs %s: slot outside the record", name);
        return PJ_EINVAL;
    }
    if (rec->count >= KO_FIELD_STATS_MAX_DESCS) {
        FS_LOG(4, "fs %s: %d statistics already registered", name, rec->count);
        return PJ_ETOOMANY;
    }
    return PJ_SUCCESS;
}

/* ---- merges -------------------------------------------------------------- */

bool by_offset(const ko_field_stat_desc_t &a, const ko_field_stat_desc_t &b)
{
    // Compared as unsigned to match join_t::head. A signed order would put negative offsets first
    // and break the join, which expects them last.
    return (pj_uint32_t)a.value_offset < (pj_uint32_t)b.value_offset;
}

void sort_descs(ko_field_stats_t *rec)
{
    ko_field_stat_desc_t *b = rec->descs, *e = rec->descs + rec->count;
    // Tables already in order are left untouched, so descriptors that share an offset keep their
    // order then; std::sort does not promise that.
    if (!std::is_sorted(b, e, by_offset))
        std::sort(b, e, by_offset);
}

// What join_t found at one offset. The pointers lead into the records' own tables, so those must
// not change while a step is in use.
struct step_t
{
    const ko_field_stat_desc_t *desc; /* the descriptor kept for this step */
    const ko_field_stat_desc_t *dst;  /* heads that had the offset, else null */
    const ko_field_stat_desc_t *cur;
    const ko_field_stat_desc_t *prev;
    pj_uint32_t offset;
};

/* Walks the three sorted tables like a merge join, one offset per step. */
class join_t
{
public:
    // Keeps the record pointers only. All three tables must be sorted by offset and stay unchanged
    // until the walk ends.
    join_t(const ko_field_stats_t *d, const ko_field_stats_t *c, const ko_field_stats_t *p)
    {
        recs_[0] = d;
        recs_[1] = c;
        recs_[2] = p;
    }

    bool next(step_t *s)
    {
        // Offsets are 32 bits wide and the end mark is 64, so no real offset can be mistaken for
        // an exhausted table.
        pj_uint64_t low = kExhausted;
        for (int k = 0; k < 3; ++k)
            low = std::min(low, head(k));
        if (low == kExhausted)
            return false;
        const ko_field_stat_desc_t *had[3] = {nullptr, nullptr, nullptr};
        // Each table whose head has the lowest offset moves on by one. With offsets {0, 16}, {0,
        // 8} and {8} the steps are 0 from the first two, 8 from the last two and 16 from the
        // first. A repeated offset within one table gives a further step.
        for (int k = 0; k < 3; ++k) {
            if (head(k) == low)
                had[k] = &recs_[k]->descs[pos_[k]++];
        }
        s->dst = had[0];
        s->cur = had[1];
        s->prev = had[2];
        // When the records describe a slot differently, dst's descriptor wins, then prev's, then
        // cur's; it decides the type and the merge mode.
        s->desc = had[0] ? had[0] : had[2] ? had[2] : had[1];
        s->offset = (pj_uint32_t)low;
        return true;
    }

private:
    static const pj_uint64_t kExhausted = ~(pj_uint64_t)0;

    pj_uint64_t head(int k) const
    {
        if (pos_[k] >= recs_[k]->count)
            return kExhausted;
        return (pj_uint32_t)recs_[k]->descs[pos_[k]].value_offset;
    }

    const ko_field_stats_t *recs_[3];
    int pos_[3] = {0, 0, 0};
};

// The call_t of dst, cur and prev, used as weights for the averages. Any of them may be unset.
struct times_t
{
    double ta, tc, tp;
};

typedef void combine_fn(const ko_field_stat_desc_t *d, double *dst, double c, double p,
                        const times_t &t);

// Folds the current value c into the running value *d according to the descriptor's accumulate
// mode. p is the value at the previous snapshot, needed where c already includes what was counted
// earlier. An unknown mode leaves *d alone.
void combine_accumulate(const ko_field_stat_desc_t *desc, double *d, double c, double p,
                        const times_t &t)
{
    const double ta = t.ta, tc = t.tc, tp = t.tp;
    switch (desc->accumulate_mode) {
    case KO_FS_ACC_LAST:
        if (is_set(c))
            *d = c;
        break;
    case KO_FS_ACC_FIRST:
        if (!is_set(*d))
            *d = c;
        break;
    // Here c is an amount of its own: running 10 and current 4 give 14. An unset c keeps the
    // running value.
    case KO_FS_ACC_SUM:
        if (!is_set(c))
            break;
        *d = is_set(*d) ? *d + c : c;
        break;
    case KO_FS_ACC_MIN:
        if (!is_set(c))
            break;
        *d = is_set(*d) ? std::min(*d, c) : c;
        break;
    case KO_FS_ACC_MAX:
        if (!is_set(c))
            break;
        *d = is_set(*d) ? std::max(*d, c) : c;
        break;
    case KO_FS_ACC_TIME_AVG: {
        // The weight is the time since the previous snapshot. With ta 10, *d 20, tc 15, tp 10 and
        // c 50, w is 5 and the result is (200 + 250) / 15 = 30. A total weight of zero keeps the
        // old average instead of dividing by it.
        double w = is_set(tp) ? tc - tp : tc;
        if (!is_set(*d))
            *d = c;
        else if (!is_set(c) || ta + w == 0)
            break;
        else
            *d = (ta * *d + w * c) / (ta + w);
        break;
    }
    // For counters that keep growing, only the growth is added: *d 50, c 120 and p 100 give 70.
    // Without a previous value, c becomes the running value.
    case KO_FS_ACC_SUM_DELTA:
        if (!is_set(p)) {
            if (is_set(c))
                *d = c;
        } else if (is_set(c)) {
            double x = c - p;
            *d = is_set(*d) ? *d + x : x;
        }
        break;
    // Here c averages over all of tc, including the stretch p already covered, so that stretch is
    // taken out again. With *d 30, ta 10, c 40, tc 20, p 30 and tp 10 the result is (300 + 800 -
    // 300) / 20 = 40. With no running average it is the average of the new stretch alone, (800 -
    // 300) / 10 = 50.
    case KO_FS_ACC_CUMULATIVE_AVG:
        // Nothing to take out, so both averages are weighted by their full times: 20 over 10 and
        // 40 over 10 give 30.
        if (!is_set(p) || !is_set(tp)) {
            if (!is_set(*d))
                *d = c;
            else if (!is_set(c) || ta + tc == 0)
                break;
            else
                *d = (ta * *d + tc * c) / (ta + tc);
        } else if (!is_set(c) || !is_set(tc)) {
            break;
        } else if (is_set(*d) && is_set(ta) && ta + tc != tp) {
            *d = (ta * *d + tc * c - tp * p) / (ta + tc - tp);
        } else if (tc != tp) {
            *d = (tc * c - tp * p) / (tc - tp);
        }
        break;
    default:
        break;
    }
}

// Derives the value for the stretch between two snapshots. An unset c writes nothing, so *d keeps
// what it had, or the unset value if the slot is new to dst.
void combine_segment(const ko_field_stat_desc_t *desc, double *d, double c, double p,
                     const times_t &t)
{
    const double tc = t.tc, tp = t.tp;
    const bool have_all = is_set(tp) && is_set(tc) && is_set(p);
    switch (desc->segment_mode) {
    case KO_FS_SEG_CURRENT:
        if (is_set(c))
            *d = c;
        break;
    // Counter growth since the previous snapshot: c 120 and p 100 give 20. Without p the whole
    // count belongs to the segment.
    case KO_FS_SEG_DELTA:
        if (is_set(c))
            *d = is_set(p) ? c - p : c;
        break;
    // Recovers the segment's own average: c 40 over 20 and p 30 over 10 give (800 - 300) / 10 =
    // 50.
    case KO_FS_SEG_AVG_FROM_CUMULATIVE:
        /* An empty segment (tc == tp) has no average of its own: keep the
         * current value. */
        if (is_set(c))
            *d = have_all && tc != tp ? (c * tc - p * tp) / (tc - tp) : c;
        break;
    // The reverse of the case above: a segment average of 50 with tc 20, p 30 and tp 10 gives (500
    // + 300) / 20 = 40.
    case KO_FS_SEG_CUMULATIVE_FROM_AVG:
        if (is_set(c))
            *d = have_all && tc != 0 ? (c * (tc - tp) + p * tp) / tc : c;
        break;
    default:
        break;
    }
}

// Joins the three records by slot offset and writes the union of their statistics to dst, using
// combine for numbers. The tables are sorted in place, which is why cur and prev are not const.
// dst may also be passed as cur or prev.
pj_status_t merge(ko_field_stats_t *dst, ko_field_stats_t *cur, ko_field_stats_t *prev,
                  combine_fn *combine)
{
    if (!count_valid(dst) || !count_valid(cur) || !count_valid(prev))
        return PJ_EINVAL;
    sort_descs(dst);
    if (cur != dst)
        sort_descs(cur);
    if (prev != dst && prev != cur)
        sort_descs(prev);

    /* Size the union first so a refused merge leaves dst as it was. */
    int total = 0;
    {
        // This pass skips offsets that name no slot, just as the second one drops them, so both
        // arrive at the same count.
        join_t j(dst, cur, prev);
        step_t s;
        while (j.next(&s)) {
            if (slot_at(dst, s.offset))
                ++total;
        }
    }
    // Records that each fit can still exceed the limit together when they hold different
    // statistics.
    if (total > KO_FIELD_STATS_MAX_DESCS) {
        FS_LOG(2, "fs merge: %d statistics exceed the record", total);
        return PJ_ETOOMANY;
    }

    const times_t t = {dst->call_t, cur->call_t, prev->call_t};
    // Collected aside because the join still reads dst's descriptors; writing in place could
    // overwrite entries it has yet to reach.
    ko_field_stat_desc_t table[KO_FIELD_STATS_MAX_DESCS];
    int n = 0;
    pj_status_t status = PJ_SUCCESS;
    join_t j(dst, cur, prev);
    step_t s;
    while (j.next(&s)) {
        ko_field_stat_value_t *d = slot_at(dst, s.offset);
        if (!d)
            continue; /* names no slot: dropped */
        table[n++] = *s.desc;
        if (s.desc->type <= KO_FS_TYPE_REAL) {
            // A statistic its record did not register counts as unset, whatever bits the slot
            // holds. Both values are read before *d is written, so a record that doubles as dst
            // still supplies its old number.
            double c = s.cur ? slot_at(cur, s.offset)->num : unset_value();
            double p = s.prev ? slot_at(prev, s.offset)->num : unset_value();
            // The slot was not registered in dst, so its bits mean nothing yet; combine must see
            // no running value there.
            if (!s.dst)
                d->num = merge_unset_value();
            combine(s.desc, &d->num, c, p, t);
        } else if (s.desc->type == KO_FS_TYPE_TEXT && s.cur && cur != dst) {
            /* dst gets a text of its own: the current record keeps and
             * later releases its own. */
            const ko_field_stat_value_t *c = slot_at(cur, s.offset);
            // The old text is deleted only if dst itself registered the slot as text. Otherwise
            // its bits may be a number and not an owned pointer.
            if (s.dst && s.dst->type == KO_FS_TYPE_TEXT)
                release_text(d);
            d->text = nullptr;
            if (ko_field_stat_has_text(c)) {
                d->text = dup_text(c->text);
                if (!d->text) {
                    FS_LOG(1, "fs %s: no memory for the text", s.desc->name);
                    // The statistic stays registered without a text and the merge goes on, so the
                    // numbers are complete even when this status is returned.
                    status = PJ_ENOMEM;
                }
            }
        }
    }
    // The table is in offset order, so the next merge finds dst already sorted.
    pj_memcpy(dst->descs, table, sizeof(table[0]) * (pj_size_t)n);
    dst->count = n;
    return status;
}

void copy_fixed_texts(ko_field_stats_t *dst, const ko_field_stats_t *src)
{
    // Copying a string onto itself would be an overlapping copy.
    if (dst == src)
        return;
    (void)PJ_STRCPY_S(dst->call_random_id, sizeof(dst->call_random_id), src->call_random_id);
    (void)PJ_STRCPY_S(dst->peer_jid, sizeof(dst->peer_jid), src->peer_jid);
    (void)PJ_STRCPY_S(dst->abtest_bucket, sizeof(dst->abtest_bucket), src->abtest_bucket);
}

// An unset code in src keeps the one dst already has, so a late snapshot without a result does not
// erase an earlier one.
void copy_codes(ko_field_stats_t *dst, const ko_field_stats_t *src)
{
    if (is_set(src->call_side))
        dst->call_side = src->call_side;
    if (is_set(src->call_result))
        dst->call_result = src->call_result;
    if (is_set(src->call_term_reason))
        dst->call_term_reason = src->call_term_reason;
}

/* The fixed texts must end inside their fields before anything copies
 * them. */
void terminate_fixed_texts(ko_field_stats_t *rec)
{
    rec->call_random_id[sizeof(rec->call_random_id) - 1] = '\0';
    rec->peer_jid[sizeof(rec->peer_jid) - 1] = '\0';
    rec->abtest_bucket[sizeof(rec->abtest_bucket) - 1] = '\0';
}

} // namespace

// Texts the record may already own are not released here, only forgotten; call
// ko_field_stat_free_strings first when reusing a record.
PJ_DEF(pj_status_t) ko_field_stat_init(ko_field_stats_t *rec)
{
    if (!rec)
        return PJ_EINVAL;
    // Filling with 0xFF makes every slot read as unset without a loop.
    pj_memset(&rec->values, 0xFF, sizeof(rec->values));
    rec->count = 0;
    pj_bzero(rec->descs, sizeof(rec->descs));
    pj_bzero(rec->call_random_id, sizeof(rec->call_random_id));
    pj_bzero(rec->peer_jid, sizeof(rec->peer_jid));
    pj_bzero(rec->abtest_bucket, sizeof(rec->abtest_bucket));
    rec->call_side = unset_value();
    rec->call_result = unset_value();
    rec->call_term_reason = unset_value();
    rec->call_t = unset_value();
    return PJ_SUCCESS;
}

// Registers a number and stores it in its slot. The type and modes are not checked here; the
// merges act on them later and leave a value alone when they don't know its mode.
PJ_DEF(pj_status_t) ko_field_stat_add_number(const char *name, pj_int32_t id, pj_uint8_t type,
                                             pj_uint8_t accumulate_mode,
                                             pj_uint8_t segment_mode, double value,
                                             ko_field_stat_value_t *slot,
                                             ko_field_stats_t *rec)
{
    pj_status_t st = check_add(name, slot, rec);
    if (st != PJ_SUCCESS)
        return st;
    append_desc(rec, name, id, type, accumulate_mode, segment_mode, slot);
    slot->num = value;
    FS_LOG(3, "fs %-36s : %.0f", name, value);
    return PJ_SUCCESS;
}

PJ_DEF(pj_status_t) ko_field_stat_add_string(const char *name, pj_int32_t id, const char *text,
                                             ko_field_stat_value_t *slot,
                                             ko_field_stats_t *rec)
{
    if (!text)
        return PJ_EINVAL;
    // Checked before the text is copied, so a refused add has nothing to release.
    pj_status_t st = check_add(name, slot, rec);
    if (st != PJ_SUCCESS)
        return st;
    // The copy is made before the old text goes, so running out of memory keeps the old one, and
    // text may even point at the string this slot holds now.
    char *copy = dup_text(text);
    if (!copy) {
        FS_LOG(1, "fs %s: no memory for the text", name);
        return PJ_ENOMEM;
    }
    /* Registering the same text statistic again replaces its text. */
    for (pj_int32_t i = 0; i < rec->count; ++i) {
        // A text descriptor for this slot shows that the slot owns a string. The old descriptor
        // stays and another is appended, so one slot can have two; ko_field_stat_copy allows for
        // that.
        if (rec->descs[i].type == KO_FS_TYPE_TEXT && slot_at(rec, (pj_uint32_t)rec->descs[i].value_offset) == slot) {
            release_text(slot);
            break;
        }
    }
    append_desc(rec, name, id, KO_FS_TYPE_TEXT, 0, 0, slot);
    slot->text = copy;
    FS_LOG(3, "fs %-36s : '%s'", name, copy);
    return PJ_SUCCESS;
}

// Writes a plain double without adding a descriptor. The name serves only the log and may be null.
PJ_DEF(pj_status_t) ko_field_stat_set_value(double *field, double value, const char *name)
{
    if (!field)
        return PJ_EINVAL;
    *field = value;
    if (name)
        FS_LOG(3, "fs %-36s : %.0f", name, value);
    return PJ_SUCCESS;
}

PJ_DEF(void) ko_field_stat_free_strings(ko_field_stats_t *rec)
{
    if (!rec || !count_valid(rec))
        return;
    for (pj_int32_t i = 0; i < rec->count; ++i) {
        if (rec->descs[i].type != KO_FS_TYPE_TEXT)
            continue;
        ko_field_stat_value_t *slot = slot_at(rec, (pj_uint32_t)rec->descs[i].value_offset);
        if (slot && ko_field_stat_has_text(slot)) {
            delete[] slot->text;
            // Nulling the slot keeps a second descriptor for it, or a second call, from deleting
            // the same text again. The descriptors themselves stay registered.
            slot->text = nullptr;
        }
    }
}

// Makes dst an independent copy of src that owns its texts. dst must have been initialised,
// because its count and slots are read to release what it holds.
PJ_DEF(pj_status_t) ko_field_stat_copy(ko_field_stats_t *dst, const ko_field_stats_t *src)
{
    if (!dst || !src || !count_valid(src) || !count_valid(dst))
        return PJ_EINVAL;
    // Going on would release the very texts that are to be copied.
    if (dst == src)
        return PJ_SUCCESS;
    // Must come before the block copy, which overwrites the only pointers to dst's old texts.
    ko_field_stat_free_strings(dst);
    pj_memcpy(dst, src, sizeof(*dst));
    // Done on the copy because src is const.
    terminate_fixed_texts(dst);
    /* The block copy shares src's texts: give dst its own. Every text
     * slot is first emptied so a failed copy leaves nothing shared. */
    for (pj_int32_t i = 0; i < dst->count; ++i) {
        if (dst->descs[i].type != KO_FS_TYPE_TEXT)
            continue;
        ko_field_stat_value_t *slot = slot_at(dst, (pj_uint32_t)dst->descs[i].value_offset);
        if (slot && ko_field_stat_has_text(slot))
            slot->text = nullptr;
    }
    pj_status_t status = PJ_SUCCESS;
    for (pj_int32_t i = 0; i < dst->count; ++i) {
        const ko_field_stat_desc_t *d = &dst->descs[i];
        if (d->type != KO_FS_TYPE_TEXT)
            continue;
        ko_field_stat_value_t *to = slot_at(dst, (pj_uint32_t)d->value_offset);
        // Read from src, since dst's own slot was emptied in the loop above.
        const ko_field_stat_value_t *from = ko_field_stat_value_at(src, d);
        if (!to || !from || !ko_field_stat_has_text(from) || to->text)
            continue; /* no text, or a second descriptor of the same slot */
        to->text = dup_text(from->text);
        if (!to->text) {
            FS_LOG(1, "fs %s: no memory for the text", d->name);
            // The loop goes on, so the other texts are still copied; the failed one stays null in
            // dst.
            status = PJ_ENOMEM;
        }
    }
    return status;
}

// Folds a new snapshot into the running totals: first the statistics, then the fixed texts, the
// codes and last the time covered. The merge weighs averages by the old call_t, so the time must
// not be updated earlier. current and previous are modified too, since their tables are sorted.
PJ_DEF(pj_status_t) ko_field_stat_accumulate(ko_field_stats_t *running,
                                             ko_field_stats_t *current,
                                             ko_field_stats_t *previous)
{
    if (!running || !current || !previous)
        return PJ_EINVAL;
    pj_status_t st = merge(running, current, previous, combine_accumulate);
    // With these two codes no value was merged. PJ_ENOMEM passes through because the numbers were
    // merged already, and the call time has to follow them.
    if (st == PJ_EINVAL || st == PJ_ETOOMANY)
        return st;
    terminate_fixed_texts(current);
    copy_fixed_texts(running, current);
    copy_codes(running, current);
    // Taken as copies before running->call_t changes. With running at 30, tc 50 and tp 40 the new
    // time is 10 + 30 = 40.
    const double tc = current->call_t, tp = previous->call_t;
    if (is_set(tc)) {
        if (is_set(tp))
            running->call_t = (tc - tp) + (is_set(running->call_t) ? running->call_t : 0);
        else
            running->call_t = tc;
    }
    return st;
}

// Works like ko_field_stat_accumulate, but produces what happened between the two snapshots
// instead of a running total.
PJ_DEF(pj_status_t) ko_field_stat_difference(ko_field_stats_t *segment,
                                             ko_field_stats_t *current,
                                             ko_field_stats_t *previous)
{
    if (!segment || !current || !previous)
        return PJ_EINVAL;
    pj_status_t st = merge(segment, current, previous, combine_segment);
    if (st == PJ_EINVAL || st == PJ_ETOOMANY)
        return st;
    terminate_fixed_texts(current);
    copy_fixed_texts(segment, current);
    copy_codes(segment, current);
    const double tc = current->call_t, tp = previous->call_t;
    // With tc 50 and tp 40 the segment lasts 10; without a previous time it runs from the start.
    if (is_set(tc))
        segment->call_t = is_set(tp) ? tc - tp : tc;
    return st;
}

PJ_DEF(pj_uint32_t) ko_field_stat_codec_code(const char *codec_name)
{
    if (!codec_name)
        return 0;
    if (std::strcmp(codec_name, "VP8") == 0)
        return 8;
    if (std::strcmp(codec_name, "VP9") == 0)
        return 9;
    // Other names get a multiplicative hash: "AB" gives 65 * 33 + 66 = 2211. Unsigned arithmetic
    // wraps on long names, and reading bytes as unsigned char gives the same code whether plain
    // char is signed or not.
    pj_uint32_t hash = 0;
    for (const unsigned char *p = (const unsigned char *)codec_name; *p; ++p)
        hash = hash * 33u + *p;
    return hash;
}

PJ_DEF(const ko_field_stat_value_t *) ko_field_stat_value_at(const ko_field_stats_t *rec,
                                                             const ko_field_stat_desc_t *d)
{
    if (!rec || !d)
        return nullptr;
    // The cast only lets slot_at serve readers and writers alike; the result is const again. It is
    // null when the offset names no slot.
    return slot_at(const_cast<ko_field_stats_t *>(rec), (pj_uint32_t)d->value_offset);
}

PJ_DEF(ko_field_stat_value_t *) ko_field_stat_slot_by_name(ko_field_stats_t *rec,
                                                           const char *name)
{
    if (!rec || !name)
        return nullptr;
    const char *const *b = kSlotNames, *const *e = kSlotNames + KO_FIELD_STATS_KNOWN_SLOTS;
    const char *const *it = std::lower_bound(
        b, e, name, [](const char *a, const char *key) { return std::strcmp(a, key) < 0; });
    // lower_bound returns the first name not less than the key, which may be a different one, so
    // equality still has to be tested.
    if (it == e || std::strcmp(*it, name) != 0)
        return nullptr;
    // The name's index is used as the slot's index, which holds as long as both follow the same
    // list.
    return reinterpret_cast<ko_field_stat_value_t *>(&rec->values) + (it - b);
}

PJ_DEF(const char *) ko_field_stat_slot_name(int index)
{
    if (index < 0 || index >= KO_FIELD_STATS_KNOWN_SLOTS)
        return nullptr;
    return kSlotNames[index];
}

PJ_DEF(void) ko_call_field_stats_set_self_hooks(const ko_call_field_stats_self_hooks *hooks)
{
    // Only the pointer is kept, so the hooks must outlive their use. Release here pairs with the
    // acquire in the getter: a thread that sees the pointer also sees the fields filled in before
    // this call. Null removes the hooks.
    g_self_hooks.store(hooks, std::memory_order_release);
}

PJ_DEF(const ko_call_field_stats_self_hooks *) ko_call_field_stats_get_self_hooks(void)
{
    return g_self_hooks.load(std::memory_order_acquire);
}
