/* Video rate-control filler: the "vid_rc" block, and the overrides of the
 * "vid_rc_dyn" rules. The block's keys arrive with the video rate
 * control. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/string.h>

PJ_DEF(void) fill_in_vid_rc(int mode, const voip_param_node *node, vid_rc_params_t *block,
                            voip_param_desc_tables_t *tables, vid_rc_dyn_entry_t *entry)
{
    if (mode != 0 && entry) {
        pj_bzero(entry->overrides, sizeof(entry->overrides));
        entry->override_count = 0;
    }
}
