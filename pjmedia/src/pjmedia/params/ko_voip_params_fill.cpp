/* The whole-record fill: every section in a fixed order, then the two
 * rate-control blocks and the two rule arrays. The section order fixes
 * the order of the descriptor tables and of the log dump. */
#include <pjmedia/params/ko_voip_param_fillers.h>

#include <pj/string.h>

namespace {

/* The rule elements under key, at most VOIP_PARAMS_MAX_DYN of them, each
 * into its entry by fill(rule, entry); the number filled. */
template <typename Entry, typename Fill>
pj_uint8_t fill_rules(voip_param_deserializer *doc, const char *key, Entry *dyn, Fill fill)
{
    unsigned n = (unsigned)voip_param_deserializer_count(doc, key);
    if (n > VOIP_PARAMS_MAX_DYN)
        n = VOIP_PARAMS_MAX_DYN;
    for (unsigned i = 0; i < n; ++i)
        fill(voip_param_deserializer_get(doc, key, i), &dyn[i]);
    return (pj_uint8_t)n;
}

/* Rule overrides name rate-control descriptors by index, so the blocks are
 * registered into, and the rules looked up in, one descriptor store:
 * tables, or, for a fill without one, the shared layout. */
void fill_rate_control(voip_param_deserializer *doc, voip_params_t *p,
                       voip_param_desc_tables_t *tables,
                       voip_param_desc_tables_t *lookup)
{
    fill_in_rc(0, voip_param_deserializer_section(doc, "rc"),
               p ? &p->rate_control.audio.def : NULL, tables, NULL);
    fill_in_vid_rc(0, voip_param_deserializer_section(doc, "vid_rc"),
                   p ? &p->rate_control.video.def : NULL, tables, NULL);
    if (!p)
        return;

    p->rate_control.audio.dyn_count = fill_rules(
        doc, "rc_dyn", p->rate_control.audio.dyn,
        [lookup](const voip_param_node *rule, voip_rc_dyn_entry_t *entry) {
            fill_in_rc_dyn_conds(rule, NULL, entry);
            fill_in_rc(1, rule, NULL, lookup, entry);
        });
    p->rate_control.video.dyn_count = fill_rules(
        doc, "vid_rc_dyn", p->rate_control.video.dyn,
        [lookup](const voip_param_node *rule, vid_rc_dyn_entry_t *entry) {
            fill_in_vid_rc_dyn_conds(rule, NULL, entry);
            fill_in_vid_rc(1, rule, NULL, lookup, entry);
        });
}

/* The rate-control descriptors a fill registers into an empty store
 * depend on the rows alone: built once, on first use (a thread-safe
 * static), and only read after. Rules read it; nothing writes it. */
voip_param_desc_tables_t *rate_control_layout()
{
    static voip_param_desc_tables_t layout;
    static const bool built = [] {
        fill_in_rc(0, voip_param_empty_node(), NULL, &layout, NULL);
        fill_in_vid_rc(0, voip_param_empty_node(), NULL, &layout, NULL);
        return true;
    }();
    (void)built;
    return &layout;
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
        fill_rate_control(doc, p, tables, tables);
    } else {
        fill_rate_control(doc, p, NULL, rate_control_layout());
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
