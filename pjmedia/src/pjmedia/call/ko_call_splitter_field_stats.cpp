/* Registers the splitter's transmit-rate figures in the call's field
 * statistics record. */
#include <pjmedia/call/ko_call_splitter_field_stats.h>

#include <pjmedia/transport/transport_splitter.h>

#include <pj/errno.h>

// Takes one set of transmit-rate figures from the splitter transport and copies it into the call's
// statistics record. A null argument or a failed query returns before the first add, so the record
// is then unchanged and the query's own status reaches the caller. The counts are written even
// when they are 0, whereas the two averages can be left out.
PJ_DEF(pj_status_t) ko_call_splitter_field_stats_add(pjmedia_transport *splitter,
                                                     ko_field_stats_t *rec)
{
    if (!splitter || !rec)
        return PJ_EINVAL;
    // Not initialised here, so its fields may be read only after the query below has succeeded.
    transport_splitter_field_stats_t fs;
    const pj_status_t status = transport_splitter_get_field_stats(splitter, &fs);
    if (status != PJ_SUCCESS)
        return status;
    /* Results unchecked: with the table full a statistic is simply absent. */
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_10_perc_count, 699, 3, 7, 2, fs.overshoot[0]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_20_perc_count, 700, 3, 7, 2, fs.overshoot[1]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_40_perc_count, 701, 3, 7, 2, fs.overshoot[2]);
    (void)KO_FS_ADD_NUMBER(rec, transport_undershoot_10_perc_count, 710, 3, 7, 2,
                           fs.undershoot[0]);
    (void)KO_FS_ADD_NUMBER(rec, transport_undershoot_20_perc_count, 711, 3, 7, 2,
                           fs.undershoot[1]);
    (void)KO_FS_ADD_NUMBER(rec, transport_undershoot_40_perc_count, 712, 3, 7, 2,
                           fs.undershoot[2]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_since_last_1s_count, 702, 3, 7, 2,
                           fs.since_last[0]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_since_last_5s_count, 703, 3, 7, 2,
                           fs.since_last[1]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_since_last_10s_count, 704, 3, 7, 2,
                           fs.since_last[2]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_since_last_15s_count, 705, 3, 7, 2,
                           fs.since_last[3]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_since_last_30s_count, 706, 3, 7, 2,
                           fs.since_last[4]);
    (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_longest_streak_s, 708, 3, 1, 1,
                           fs.longest_streak_s);
    // A negative average means there is no value to report, and the statistic stays unset. An
    // average of exactly 0 is still written.
    if (fs.avg_streak_s >= 0.0f)
        (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_streak_avg_s, 709, 6, 1, 1,
                               fs.avg_streak_s);
    // Tested apart from the streak average, because either of the two can be present without the
    // other.
    if (fs.avg_between_s >= 0.0f)
        (void)KO_FS_ADD_NUMBER(rec, transport_overshoot_time_between_avg_s, 707, 6, 1, 1,
                               fs.avg_between_s);
    return PJ_SUCCESS;
}
