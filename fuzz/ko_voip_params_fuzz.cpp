/* The parameter document from the network: inflate, parse, walk, convert,
 * fill.
 *
 * The input is tried as a zlib or gzip blob first and, when it does not
 * inflate, taken as the JSON text itself (the uncompressed form the
 * signaling may carry). The first nodes the parse produced then go through
 * the converters, and the sections are looked up by key. Last the whole
 * record is filled from the document over defaults: the server's rules
 * must stay within their arrays and name rate-control descriptors that
 * exist, with the descriptor's width.
 *
 * The nesting check must judge a text exactly as pj_json does; whenever
 * the text is shallow enough for pj_json to be run safely, both are run
 * and must agree. */
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/params/ko_voip_param_convert.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pjlib-util/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

/* Lines are formatted but not written. */
void drop_line(int, const char *, int) {}

void check_against_pj_json(pj_pool_factory *factory, const char *text, size_t len)
{
    voip_param_json_check_result res;
    pj_status_t st = voip_param_json_check(text, len, VOIP_PARAM_DOC_MAX_DEPTH, &res);
    check(st == PJ_SUCCESS || st == PJ_EINVAL || st == PJ_ETOOBIG);
    check(res.max_depth <= VOIP_PARAM_DOC_MAX_DEPTH);
    if (st == PJ_ETOOBIG || len == 0)
        return;
    pj_pool_t *pool = pj_pool_create(factory, "fuzz_json", 1000, 1000);
    check(pool != nullptr);
    std::vector<char> copy(text, text + len + 1);
    unsigned n = (unsigned)len;
    pj_json_err_info err;
    bool parsed = pj_json_parse(pool, copy.data(), &n, &err) != nullptr;
    pj_pool_release(pool);
    check(parsed == (st == PJ_SUCCESS));
}

void convert_node(const voip_param_node *n)
{
    pj_int8_t i8;
    pj_uint8_t u8;
    pj_int16_t i16;
    pj_uint16_t u16;
    pj_int32_t i32, pair[2] = {0, 0}, count = 0;
    pj_uint32_t u32;
    float f, fpair[2] = {0, 0};
    char s32[32], s128[128], s1024[1024];
    voip_param_to_bool8(&u8, n, "p->b8");
    voip_param_to_bool32(&i32, n, "p->b32");
    voip_param_to_int8(&i8, n, "p->i8");
    voip_param_to_uint8(&u8, n, "p->u8");
    voip_param_to_int16(&i16, n, "p->i16");
    voip_param_to_uint16(&u16, n, "p->u16");
    voip_param_to_int32(&i32, n, "p->i32");
    voip_param_to_uint32(&u32, n, "p->u32");
    voip_param_to_int32_quiet(&i32, n, "p->mode");
    voip_param_to_float(&f, n, "p->f");
    voip_param_to_str32(s32, n, "p->s32");
    voip_param_to_str128(s128, n, "p->s128");
    voip_param_to_str1024(s1024, n, "p->s1024");
    check(voip_param_to_list(pair, &count, n, &voip_param_elem_to_int32, "p->list") ==
              PJ_FALSE ||
          (count >= 1 && count <= VOIP_PARAM_LIST_SIZE));
    voip_param_to_list(fpair, nullptr, n, &voip_param_elem_to_float, "p->flist");
    voip_param_to_codec_mask(&i32, n, "p->mask");
    voip_param_to_codec_impl(&i32, n, "p->impl");
    voip_param_to_codec_type(&i32, n, "p->type");
}

void walk(const voip_param_deserializer *doc)
{
    /* The converters see enough shapes in the first nodes; every node of a
     * large document through all of them would starve the rest. */
    for (pj_int32_t i = 0; i < 256; ++i) {
        const voip_param_node *n = voip_param_deserializer_node_at(doc, i);
        if (!n)
            break;
        convert_node(n);
    }
    static const char *const kSections[] = {"test", "options", "rc", "vid_rc", "re",
                                            "bwe", "sfu", "aec", "a", ""};
    static const char *const kKeys[] = {"name", "enable", "fpp", "a", "b", "k", ""};
    for (const char *sec : kSections) {
        const voip_param_node *s = voip_param_deserializer_section(doc, sec);
        for (const char *key : kKeys) {
            pj_size_t n = voip_param_node_count(s, key);
            for (pj_size_t i = 0; i < n && i < 8; ++i)
                convert_node(voip_param_node_child(voip_param_node_get(s, key, i), key));
            check(voip_param_node_get(s, key, n) == voip_param_empty_node());
        }
    }
    for (const char *rules : {"rc_dyn", "vid_rc_dyn", "a"}) {
        pj_size_t n = voip_param_deserializer_count(doc, rules);
        for (pj_size_t i = 0; i < n && i < 64; ++i)
            convert_node(voip_param_node_child(voip_param_deserializer_get(doc, rules, i),
                                               "fpp"));
    }
}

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
const voip_params_t &defaults(pj_pool_t *pool)
{
    static std::unique_ptr<voip_params_t> rec;
    if (!rec) {
        rec.reset(new voip_params_t);
        check(ko_call_init_voip_params_defaults(pool, rec.get(), nullptr) == PJ_SUCCESS);
        check(rec->tx_net_cond_params_in_json == nullptr &&
              rec->rx_net_cond_params_in_json == nullptr);
    }
    return *rec;
}

void check_fill(pj_pool_factory *factory, voip_param_deserializer *doc)
{
    pj_pool_t *pool = pj_pool_create(factory, "fuzz_fill", 4000, 4000);
    check(pool != nullptr);
    std::unique_ptr<voip_params_t> p(new voip_params_t);
    std::unique_ptr<voip_param_desc_tables_t> tables(new voip_param_desc_tables_t);
    std::memset(tables.get(), 0, sizeof(*tables));
    std::memcpy(p.get(), &defaults(pool), sizeof(*p));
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

    /* Without a store the fill keeps one of its own: same blocks, same
     * rules, same descriptor indexes. */
    std::unique_ptr<voip_params_t> q(new voip_params_t);
    std::memcpy(q.get(), &defaults(pool), sizeof(*q));
    fill_in_voip_params(pool, doc, q.get(), nullptr);
    check(std::memcmp(&p->rate_control, &q->rate_control, sizeof(p->rate_control)) == 0);
    pj_pool_release(pool);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_log_set_level(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pj_caching_pool cp;
    if (pj_caching_pool_init(&cp, nullptr, 0) != PJ_SUCCESS)
        return 0;

    std::vector<char> text(VOIP_PARAMS_INFLATE_BUF_SIZE, '\0');
    if (inflate_voip_params(data, size, text.data(), text.size()) != PJ_SUCCESS) {
        check(text[0] == '\0');
        text.assign((const char *)data, (const char *)data + size);
        text.push_back('\0');
    }
    const size_t len = strlen(text.data());
    check_against_pj_json(&cp.factory, text.data(), len);

    voip_param_deserializer doc;
    if (voip_param_deserializer_create(&cp.factory, text.data(), VOIP_PARAM_DOC_RESERVE,
                                       &doc) == PJ_SUCCESS) {
        if (voip_param_deserializer_parse(&doc)) {
            check(voip_param_deserializer_node_at(&doc, doc.root) != nullptr);
            walk(&doc);
        } else {
            check(doc.root == -1);
            check(voip_param_deserializer_section(&doc, "options") == voip_param_empty_node());
        }
        check_fill(&cp.factory, &doc);
        voip_param_deserializer_destroy(&doc);
    }
    pj_caching_pool_destroy(&cp);
    return 0;
}
