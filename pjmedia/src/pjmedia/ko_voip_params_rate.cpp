/* Audio rate-control filler: the "rc" block, and the overrides of the
 * "rc_dyn" rules.
 *
 * Mode 0 fills a block and registers its descriptors; mode 1 reads one
 * rule element into a zeroed scratch block and turns every dyn-capable key
 * that converted into an override of the rule's entry. The block keys
 * arrive with the rate controllers; for now "rc" carries its start
 * bitrate, whose default the defaults routine writes. */
#include <pjmedia/ko_voip_param_fillers.h>
#include <pjmedia/ko_voip_param_utils.h>

#include <pj/string.h>

namespace {

void rc_sink_init(voip_param_desc_sink_t *sink, const voip_rc_params_t *block,
                  voip_param_desc_tables_t *tables)
{
    voip_param_desc_sink_init(sink, "rc", block, sizeof(*block),
                              tables ? tables->rc : NULL,
                              tables ? VOIP_PARAM_DESC_RC_CAP : 0,
                              tables ? &tables->rc_count : NULL);
}

} // namespace

PJ_DEF(void) fill_in_rc(int mode, const voip_param_node *node, voip_rc_params_t *block,
                        voip_param_desc_tables_t *tables, voip_rc_dyn_entry_t *entry)
{
    voip_rc_params_t scratch;
    pj_bzero(&scratch, sizeof(scratch));
    voip_param_desc_sink_t sink;

    if (mode == 0) {
        voip_rc_params_t *b = block ? block : &scratch;
        rc_sink_init(&sink, b, tables);
        voip_param_desc_add_int32(&sink, "p->init_bitrate", 1, &b->init_bitrate, 1);
        if (block && voip_param_should_fill())
            voip_param_to_int32(&b->init_bitrate,
                                voip_param_node_child(node, "init_bitrate"),
                                "p->init_bitrate");
        return;
    }

    /* The record's block is never touched by a rule. */
    rc_sink_init(&sink, &scratch, tables);
    if (entry) {
        pj_bzero(entry->overrides, sizeof(entry->overrides));
        entry->override_count = 0;
        sink.overrides = entry->overrides;
        sink.override_count = &entry->override_count;
    }
    if (voip_param_should_fill() &&
        voip_param_to_int32(&scratch.init_bitrate,
                            voip_param_node_child(node, "init_bitrate"),
                            "p->init_bitrate"))
        record_voip_param_override(&sink, &scratch.init_bitrate,
                                   sizeof(scratch.init_bitrate));
}
