/* The parameter document from the network: inflate, read, look up.
 *
 * The input is tried as a zlib or gzip blob first and, when it does not
 * inflate, taken as the JSON text itself (the uncompressed form the
 * signaling may carry). The reader must judge a text exactly as pj_json
 * does and build the tree pj_json's converts to: whenever the text is
 * shallow enough for pj_json to be run safely, both are run and must
 * agree on acceptance, on the error position and on every node. */
#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_convert.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pjlib-util/json.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ko_fuzz.h"

namespace {

/* Lines are formatted but not written. */
void drop_line(int, const char *, int) {}

pj_caching_pool g_cp;

/* Brackets bound pj_json's recursion whatever it makes of the text. */
bool shallow(const char *text, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
        n += text[i] == '[' || text[i] == '{';
    return n <= 512;
}

std::string str(const pj_str_t &s)
{
    return s.ptr && s.slen > 0 ? std::string(s.ptr, (size_t)s.slen) : std::string();
}

/* Our node against pj_json's element: the same text, and for an object
 * the same children under each key in order (an array member gives one
 * child per element; nothing inside an array inside an array). */
void same_tree(const voip_param_node *n, const pj_json_elem *el)
{
    check(n != voip_param_empty_node());
    std::string text(voip_param_node_value(n), voip_param_node_value_len(n));
    check(text == (el->type == PJ_JSON_VAL_STRING ? str(el->value.str) : std::string()));
    if (el->type != PJ_JSON_VAL_OBJ) {
        check(!voip_param_node_has_members(n));
        return;
    }
    std::map<std::string, size_t> seen;
    const pj_json_elem *head = (const pj_json_elem *)&el->value.children;
    for (const pj_json_elem *m = el->value.children.next; m != head; m = m->next) {
        std::string key = str(m->name);
        if (m->type != PJ_JSON_VAL_ARRAY) {
            same_tree(voip_param_node_get(n, key.c_str(), seen[key]++), m);
            continue;
        }
        const pj_json_elem *ahead = (const pj_json_elem *)&m->value.children;
        for (const pj_json_elem *e = m->value.children.next; e != ahead; e = e->next)
            same_tree(voip_param_node_get(n, key.c_str(), seen[key]++), e);
    }
    size_t total = 0;
    for (const auto &[key, count] : seen) {
        check(voip_param_node_count(n, key.c_str()) == count);
        check(voip_param_node_get(n, key.c_str(), count) == voip_param_empty_node());
        total += count;
    }
    check(voip_param_node_has_members(n) == (total > 0));
}

void against_pj_json(const char *text, size_t len, const voip_param_deserializer *doc)
{
    voip_param_json_check_result res;
    pj_status_t st = voip_param_json_check(text, len, VOIP_PARAM_DOC_MAX_DEPTH, &res);
    check(st == PJ_SUCCESS || st == PJ_EINVAL || st == PJ_ETOOBIG);
    check(res.max_depth <= VOIP_PARAM_DOC_MAX_DEPTH);
    check((st == PJ_SUCCESS) == (doc->root == 0));
    if (st == PJ_ETOOBIG || len == 0 || (st != PJ_SUCCESS && !shallow(text, len)))
        return;
    pj_pool_t *pool = pj_pool_create(&g_cp.factory, "fuzz_json", 4000, 4000);
    check(pool != nullptr);
    std::vector<char> copy(text, text + len + 1);
    unsigned n = (unsigned)len;
    pj_json_err_info err;
    pj_json_elem *root = pj_json_parse(pool, copy.data(), &n, &err);
    check((root != nullptr) == (st == PJ_SUCCESS));
    if (root)
        same_tree(voip_param_deserializer_node_at(doc, doc->root), root);
    else
        check(err.line == res.line && err.col == res.col && err.err_char == res.err_char);
    pj_pool_release(pool);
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
    /* The converters see enough shapes in the first nodes. */
    for (pj_int32_t i = 0; i < 64; ++i) {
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
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    pj_init();
    pj_log_set_log_func(&drop_line);
    pj_log_set_level(4);
    pj_caching_pool_init(&g_cp, nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(VOIP_PARAMS_INFLATE_BUF_SIZE, '\0');
    if (inflate_voip_params(data, size, text.data(), text.size()) != PJ_SUCCESS) {
        check(text[0] == '\0');
        text.assign((const char *)data, (const char *)data + size);
        text.push_back('\0');
    }
    const size_t len = strlen(text.data());

    voip_param_deserializer doc;
    if (voip_param_deserializer_create(&g_cp.factory, text.data(), VOIP_PARAM_DOC_RESERVE,
                                       &doc) != PJ_SUCCESS)
        return 0;
    if (voip_param_deserializer_parse(&doc)) {
        check(doc.root == 0 && voip_param_deserializer_node_at(&doc, 0) != nullptr);
        walk(&doc);
    } else {
        check(doc.root == -1);
        check(voip_param_deserializer_section(&doc, "options") == voip_param_empty_node());
    }
    against_pj_json(text.data(), len, &doc);
    voip_param_deserializer_destroy(&doc);
    return 0;
}
