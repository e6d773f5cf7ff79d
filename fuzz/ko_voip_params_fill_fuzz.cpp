/* The whole record filled from a parameter document over defaults, rule
 * sections included.
 *
 * The input is tried as a zlib or gzip blob first and, when it does not
 * inflate, taken as the JSON text itself. The server's rules must stay
 * within their arrays and name rate-control descriptors that exist, with
 * the descriptor's width; a fill without a descriptor store must give
 * the same rate control as one with. */
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ko_fuzz.h"

namespace {

void drop_line(int, const char *, int) {}

pj_caching_pool g_cp;

template <typename Entry>
void check_rules(const voip_param_deserializer *doc, const char *key, const Entry *dyn,
                 unsigned count, const voip_param_desc_t *table, pj_uint64_t table_count,
                 size_t block_size)
{
    pj_size_t given = voip_param_deserializer_count(doc, key);
    check(count == (given < VOIP_PARAMS_MAX_DYN ? given : VOIP_PARAMS_MAX_DYN));
    for (unsigned i = 0; i < count; ++i) {
        const Entry &e = dyn[i];
        check(e.override_count <= VOIP_PARAM_MAX_OVERRIDES);
        for (unsigned j = 0; j < e.override_count; ++j) {
            const voip_param_override_t &o = e.overrides[j];
            check(o.index < table_count);
            const voip_param_desc_t &d = table[o.index];
            check(d.dyn == 1);
            check(o.width >= 1 && o.width <= 4 && o.width == d.size);
            check(d.offset >= 0 && (size_t)d.offset + d.size <= block_size);
        }
    }
}

/* The defaults record, made once: it holds no pointer into a pool, so a
 * copy of it is what the defaults routine would give each time. */
const voip_params_t &defaults()
{
    static std::unique_ptr<voip_params_t> rec;
    if (!rec) {
        pj_pool_t *pool = pj_pool_create(&g_cp.factory, "fuzz_defaults", 4000, 4000);
        rec.reset(new voip_params_t);
        check(ko_call_init_voip_params_defaults(pool, rec.get(), nullptr) == PJ_SUCCESS);
        check(rec->tx_net_cond_params_in_json == nullptr &&
              rec->rx_net_cond_params_in_json == nullptr);
        pj_pool_release(pool);
        /* The engine's start-up inside raised the level again. */
        pj_log_set_level(4);
    }
    return *rec;
}

void check_fill(voip_param_deserializer *doc)
{
    static std::unique_ptr<voip_params_t> p(new voip_params_t), q(new voip_params_t);
    static std::unique_ptr<voip_param_desc_tables_t> tables(new voip_param_desc_tables_t);
    pj_pool_t *pool = pj_pool_create(&g_cp.factory, "fuzz_fill", 4000, 4000);
    check(pool != nullptr);
    std::memset(tables.get(), 0, sizeof(*tables));
    std::memcpy(p.get(), &defaults(), sizeof(*p));
    fill_in_voip_params(pool, doc, p.get(), tables.get());

    check(tables->options_count <= VOIP_PARAM_DESC_OPTIONS_CAP);
    check(tables->rc_count == 51);
    check(tables->rc_dyn_count == 32);
    check(tables->vid_rc_count <= VOIP_PARAM_DESC_VID_RC_CAP);
    check(tables->vid_rc_dyn_count == 67);
    const auto &rc = p->rate_control;
    check_rules(doc, "rc_dyn", rc.audio.dyn, rc.audio.dyn_count, tables->rc,
                tables->rc_count, sizeof(voip_rc_params_t));
    check_rules(doc, "vid_rc_dyn", rc.video.dyn, rc.video.dyn_count, tables->vid_rc,
                tables->vid_rc_count, sizeof(vid_rc_params_t));

    /* Without a store the fill names rule members by the shared layout:
     * same blocks, same rules, same descriptor indexes. */
    std::memcpy(q.get(), &defaults(), sizeof(*q));
    fill_in_voip_params(pool, doc, q.get(), nullptr);
    check(std::memcmp(&p->rate_control, &q->rate_control, sizeof(p->rate_control)) == 0);
    pj_pool_release(pool);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_caching_pool_init(&g_cp, nullptr, 0);
    defaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(VOIP_PARAMS_INFLATE_BUF_SIZE, '\0');
    if (inflate_voip_params(data, size, text.data(), text.size()) != PJ_SUCCESS) {
        text.assign((const char *)data, (const char *)data + size);
        text.push_back('\0');
    }
    voip_param_deserializer doc;
    if (voip_param_deserializer_create(&g_cp.factory, text.data(), VOIP_PARAM_DOC_RESERVE,
                                       &doc) != PJ_SUCCESS)
        return 0;
    voip_param_deserializer_parse(&doc);
    check_fill(&doc);
    voip_param_deserializer_destroy(&doc);
    return 0;
}
