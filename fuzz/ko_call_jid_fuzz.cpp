/* JID texts as they arrive in stanza attributes.
 *
 * The input is the text itself. Each of the four parsers reads it as a
 * bounded text (an exact-size copy, no terminator) and, when it holds no
 * zero byte, as a zero-terminated text too; both readings must agree. A
 * JID that parses must be whole (terminated texts, the local part the
 * prefix before "@", the kind the parser promises), must read back as the
 * same JID from its own text, must clone equal, must have a short log form
 * inside its text, and must either fit a record field or be refused by the
 * copy without a write past it. */
#include <pjmedia/signaling/ko_call_jid.h>

#include <pj/errno.h>
#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ko_fuzz.h"

namespace {

enum parser_kind { any, user, device, group };

pj_status_t run_str(int k, pj_pool_t *pool, ko_call_jid **out, const pj_str_t *t)
{
    switch (k) {
    case any: return ko_call_jid_parse_str(pool, out, t);
    case user: return ko_call_jid_parse_user_str(pool, out, t);
    case device: return ko_call_jid_parse_device_str(pool, out, t);
    default: return ko_call_jid_parse_group_str(pool, out, t);
    }
}

pj_status_t run_cstr(int k, pj_pool_t *pool, ko_call_jid **out, const char *t)
{
    switch (k) {
    case any: return ko_call_jid_parse(pool, out, t);
    case user: return ko_call_jid_parse_user(pool, out, t);
    case device: return ko_call_jid_parse_device(pool, out, t);
    default: return ko_call_jid_parse_group(pool, out, t);
    }
}

bool same_text(const pj_str_t &a, const pj_str_t &b)
{
    return a.slen == b.slen && (a.slen == 0 || std::memcmp(a.ptr, b.ptr, (size_t)a.slen) == 0);
}

void check_terminated(const pj_str_t &s)
{
    check(s.slen >= 0);
    if (s.slen > 0)
        check(s.ptr && s.ptr[s.slen] == '\0' && std::strlen(s.ptr) == (size_t)s.slen);
}

void check_jid(pj_pool_t *pool, int k, const ko_call_jid *j)
{
    check(j != nullptr);
    const pj_int32_t t = ko_call_jid_get_type(j);
    switch (k) {
    case user: check(t == kJidTypeUser); break;
    case device: check(t == kJidTypeDevice); break;
    case group: check(t == kJidTypeGroup); break;
    default:
        check(t == kJidTypeUser || t == kJidTypeDevice || t == kJidTypeGroup ||
              t == kJidTypeCall);
    }
    check_terminated(j->text);
    check_terminated(j->primary_text);
    check(j->local_part.ptr == j->text.ptr && j->local_part.slen > 0 &&
          j->local_part.slen < j->text.slen && j->text.ptr[j->local_part.slen] == '@');
    check(ko_call_jid_domain_to_str(j->domain) != nullptr);
    if (t == kJidTypeDevice) {
        check(j->user_part.ptr == j->text.ptr && j->user_part.slen > 0 &&
              j->user_part.slen < j->local_part.slen);
        check(j->agent >= 0 && j->device >= 0);
        check((j->primary_text.slen > 0) == (j->agent == 0 && j->device == 0));
    }
    check(ko_call_jid_get_str(j) != nullptr);

    /* The JID's own text names the same JID again. */
    ko_call_jid *back = nullptr;
    check(ko_call_jid_parse(pool, &back, j->text.ptr) == PJ_SUCCESS);
    check(ko_call_jid_equals_same_type(j, back));
    check(back->agent == j->agent && back->device == j->device);

    ko_call_jid *copy = nullptr;
    pj_status_t s = t == kJidTypeGroup ? ko_call_jid_clone(pool, &copy, j)
                                       : ko_call_jid_clone_any(pool, &copy, j);
    check(s == PJ_SUCCESS && copy != j && ko_call_jid_equals_same_type(copy, j));
    check(same_text(*ko_call_jid_get_str(copy), *ko_call_jid_get_str(j)));

    pj_str_t l = ko_call_jid_get_log_str(j);
    check(l.ptr >= j->text.ptr && l.slen >= 0 && l.ptr + l.slen == j->text.ptr + j->text.slen);

    struct
    {
        char field[KO_CALL_JID_CSTR_SIZE];
        char guard;
    } rec;
    std::memset(&rec, 0x5a, sizeof(rec));
    const pj_str_t *use = ko_call_jid_get_str(j);
    s = COPY_KO_STR_TO_CSTR(rec.field, use);
    check(rec.guard == 0x5a);
    if (use->slen < KO_CALL_JID_CSTR_SIZE)
        check(s == PJ_SUCCESS && std::strcmp(rec.field, use->ptr) == 0);
    else
        check(s == PJ_ETOOSMALL && (unsigned char)rec.field[0] == 0x5a);
}

/* Refused lines are formatted but not written. */
void drop_line(int, const char *, int) {}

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
    pj_pool_t *pool = pj_pool_create(&cp.factory, "fuzz_jid", 512, 512, nullptr);
    if (!pool) {
        pj_caching_pool_destroy(&cp);
        return 0;
    }

    std::vector<char> bounded((const char *)data, (const char *)data + size);
    pj_str_t text{bounded.empty() ? nullptr : bounded.data(), (pj_ssize_t)size};
    const bool has_zero = std::memchr(data, 0, size) != nullptr;
    std::vector<char> terminated(bounded);
    terminated.push_back('\0');

    for (int k = any; k <= group; ++k) {
        ko_call_jid *a = nullptr;
        pj_status_t sa = run_str(k, pool, &a, &text);
        check(sa == PJ_SUCCESS || sa == PJ_EINVAL || sa == PJ_EIGNORED);
        check((sa == PJ_SUCCESS) == (a != nullptr));
        if (sa == PJ_EIGNORED)
            check(k == user || k == device);
        if (has_zero) {
            check(sa == PJ_EINVAL);
            continue;
        }
        ko_call_jid *b = nullptr;
        pj_status_t sb = run_cstr(k, pool, &b, terminated.data());
        check(sa == sb);
        if (sa != PJ_SUCCESS)
            continue;
        check(ko_call_jid_equals_same_type(a, b));
        check_jid(pool, k, a);
    }

    pj_pool_release(pool);
    pj_caching_pool_destroy(&cp);
    return 0;
}
