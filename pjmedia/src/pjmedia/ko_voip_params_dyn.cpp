/* Conditions of the "rc_dyn" and "vid_rc_dyn" rule entries. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

PJ_DEF(void) fill_in_rc_dyn_conds(const voip_param_node *node,
                                  voip_param_desc_tables_t *tables,
                                  voip_rc_dyn_entry_t *entry)
{
}

PJ_DEF(void) fill_in_vid_rc_dyn_conds(const voip_param_node *node,
                                      voip_param_desc_tables_t *tables,
                                      vid_rc_dyn_entry_t *entry)
{
}
