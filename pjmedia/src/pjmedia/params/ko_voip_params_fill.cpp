/* The whole-record fill: every section in a fixed order, then the two
 * rate-control blocks and the two rule arrays. The section order fixes
 * the order of the descriptor tables and of the log dump. */
#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/string.h>

#if defined(_MSC_VER)
#  define KO_NOINLINE __declspec(noinline)
#elif defined(__GNUC__)
#  define KO_NOINLINE __attribute__((noinline))
#else
#  define KO_NOINLINE
#endif

namespace {

/* Rule overrides name rate-control descriptors by index, so the blocks and
 * the rules must be filled against one descriptor store. */
void fill_rate_control(voip_param_deserializer *doc, voip_params_t *p,
                       voip_param_desc_tables_t *tables)
{
    fill_in_rc(0, voip_param_deserializer_section(doc, "rc"),
               p ? &p->rate_control.audio.def : NULL, tables, NULL);
    fill_in_vid_rc(0, voip_param_deserializer_section(doc, "vid_rc"),
                   p ? &p->rate_control.video.def : NULL, tables, NULL);
    if (!p)
        return;

    unsigned n = (unsigned)voip_param_deserializer_count(doc, "rc_dyn");
    if (n > VOIP_PARAMS_MAX_DYN)
        n = VOIP_PARAMS_MAX_DYN;
    for (unsigned i = 0; i < n; ++i) {
        const voip_param_node *rule = voip_param_deserializer_get(doc, "rc_dyn", i);
        voip_rc_dyn_entry_t *entry = &p->rate_control.audio.dyn[i];
        fill_in_rc_dyn_conds(rule, NULL, entry);
        fill_in_rc(1, rule, NULL, tables, entry);
    }
    p->rate_control.audio.dyn_count = (pj_uint8_t)n;

    n = (unsigned)voip_param_deserializer_count(doc, "vid_rc_dyn");
    if (n > VOIP_PARAMS_MAX_DYN)
        n = VOIP_PARAMS_MAX_DYN;
    for (unsigned i = 0; i < n; ++i) {
        const voip_param_node *rule = voip_param_deserializer_get(doc, "vid_rc_dyn", i);
        vid_rc_dyn_entry_t *entry = &p->rate_control.video.dyn[i];
        fill_in_vid_rc_dyn_conds(rule, NULL, entry);
        fill_in_vid_rc(1, rule, NULL, tables, entry);
    }
    p->rate_control.video.dyn_count = (pj_uint8_t)n;
}

/* Kept out of line so that only fills without a caller's store carry the
 * store on their stack. */
KO_NOINLINE void fill_rate_control_own_store(voip_param_deserializer *doc,
                                             voip_params_t *p)
{
    voip_param_desc_tables_t own;
    pj_bzero(&own, sizeof(own));
    fill_rate_control(doc, p, &own);
}

} // namespace

PJ_DEF(void) fill_in_voip_params(pj_pool_t *pool, voip_param_deserializer *doc,
                                 voip_params_t *p, voip_param_desc_tables_t *tables)
{
    fill_in_test(doc, p, tables);
    fill_in_options(pool, doc, p, tables);
    fill_in_traffic_shaper(doc, p, tables);
    fill_in_transport_splitter(doc, p, tables);
    fill_in_init_bwe(doc, p, tables);
    fill_in_history_based_bwe(doc, p, tables);
    fill_in_history_storage(doc, p, tables);
    fill_in_encode(doc, p, tables);
    fill_in_decode(doc, p, tables);
    fill_in_re(doc, p, tables);
    fill_in_xor_cipher(doc, p, tables);
    fill_in_bwe(doc, p, tables);
    fill_in_sfu(doc, p, tables);
    fill_in_aec(doc, p, tables);
    fill_in_agc(doc, p, tables);
    fill_in_ns(doc, p, tables);
    fill_in_vid_driver(doc, p, tables);

    if (tables) {
        fill_in_rc_dyn_conds(voip_param_empty_node(), tables, NULL);
        fill_in_vid_rc_dyn_conds(voip_param_empty_node(), tables, NULL);
        fill_rate_control(doc, p, tables);
    } else {
        fill_rate_control_own_store(doc, p);
    }
}

PJ_DEF(void) describe_voip_params(pj_pool_t *pool, voip_params_t *p,
                                  voip_param_desc_tables_t *tables)
{
    voip_param_deserializer doc;
    voip_param_deserializer_init_empty(&doc);
    fill_in_voip_params(pool, &doc, p, tables);
    voip_param_deserializer_destroy(&doc);
}
