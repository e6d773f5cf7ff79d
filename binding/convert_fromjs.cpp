/*
 * Turns JavaScript values into engine records whose memory comes from the caller's pool. Texts go
 * through convert_to_std_string, which applies the byte limit and refuses embedded zeros; the JID
 * converters hand the result to the engine's parse and create functions, and the node converter
 * walks nested arrays by calling itself through add_children. The offer and acknowledgement
 * converters combine these and carry on when a single field fails, while the others stop at the
 * first error and leave their out-param NULL. Property reads can run application code, so they
 * happen under a Nan::TryCatch opened by the calling converter.
 */
#include "convert_fromjs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pj/errno.h>

#include "convert_report.h"

namespace {

// A getter that throws makes Nan::Get return an empty handle, which is read here as undefined. The
// exception itself stays pending, so call this only with a Nan::TryCatch open further up, as the
// public converters do.
v8::Local<v8::Value> get_prop(v8::Local<v8::Object> obj, const char *name)
{
    v8::Local<v8::Value> v;
    if (!Nan::Get(obj, Nan::New(name).ToLocalChecked()).ToLocal(&v))
        return Nan::Undefined();
    return v;
}

// Works on anything with numbered properties, not only arrays. A hole or an index past the end
// reads as undefined, which is what lets callers loop over a length taken earlier even if a getter
// shortens the list meanwhile.
v8::Local<v8::Value> get_index(v8::Local<v8::Object> obj, uint32_t index)
{
    v8::Local<v8::Value> v;
    if (!Nan::Get(obj, index).ToLocal(&v))
        return Nan::Undefined();
    return v;
}

// ToInt32 / ToUint32; a value whose conversion throws (a symbol, a
// throwing valueOf) reads as 0 like any other non-number.
pj_int32_t to_int32(v8::Local<v8::Value> v)
{
    // Fractions are cut toward zero and larger values wrap modulo 2^32: 1.9 gives 1, 4294967295
    // gives -1, NaN gives 0.
    return Nan::To<int32_t>(v).FromMaybe(0);
}

pj_uint32_t to_uint32(v8::Local<v8::Value> v)
{
    // Negative numbers wrap instead of failing: -1 gives 4294967295.
    return Nan::To<uint32_t>(v).FromMaybe(0);
}

// The UTF-8 bytes of a string into a fixed text field of the incoming
// records: up to the whole field, without a terminator when it is full. A
// longer text is refused rather than cut inside a character.
bool copy_field(v8::Local<v8::Value> v, char *field, pj_size_t size, pj_pool_t *pool,
                const char *refusal)
{
    // The text is made in the pool first, so a refused value leaves the field exactly as it was.
    // Since size is also the limit of the conversion, len can't exceed the field in the copy
    // below.
    char *text = nullptr;
    pj_size_t len = 0;
    pj_status_t s = convert_to_std_string(v, pool, size, &text, &len);
    if (s != PJ_SUCCESS) {
        convert_report_num(refusal, s);
        return false;
    }
    // Clearing the whole field removes the tail of an earlier, longer text and supplies the
    // terminator for a text shorter than the field.
    std::memset(field, 0, size);
    std::memcpy(field, text, len);
    return true;
}

// An optional sign and decimal digits after leading white space that fit
// in 64 bits; anything else leaves the field alone.
void parse_decimal_field(v8::Local<v8::Value> v, pj_int64_t *field, pj_pool_t *pool)
{
    // Only strings are taken. A JavaScript number is exact for whole values only up to 2^53, so a
    // 64-bit field can't be carried by one in full.
    if (!v->IsString())
        return;
    char *text = nullptr;
    if (convert_to_std_string(v, pool, CONVERT_MAX_DECIMAL_TEXT_LEN, &text, nullptr) !=
        PJ_SUCCESS)
        return;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    char *end = nullptr;
    // strtoll sets errno on overflow but doesn't clear it on success, so an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    long long n = std::strtoll(p, &end, 10);
    // When end has not moved there were no digits, as in "" or "abc"; the field then keeps its
    // former value, the same as on overflow.
    if (end == p || errno == ERANGE)
        return;
    *field = (pj_int64_t)n;
}

// Shared by the flat form and the wrapped type 0 form. A user or server that is missing or not a
// string arrives here as "", so it is the create function that judges an empty user.
pj_status_t kop_jid_from(v8::Local<v8::Object> o, pj_pool_t *pool, ko_call_jid **out)
{
    char *user = nullptr;
    char *server = nullptr;
    pj_status_t s =
        convert_to_std_string(get_prop(o, "user"), pool, CONVERT_MAX_JID_TEXT_LEN, &user, nullptr);
    if (s == PJ_SUCCESS)
        s = convert_to_std_string(get_prop(o, "server"), pool, CONVERT_MAX_JID_TEXT_LEN, &server,
                                  nullptr);
    if (s != PJ_SUCCESS) {
        convert_report_num("convert_kop_jid_toc_with_pool failed to read jid text, result=", s);
        return s;
    }
    ko_call_jid *jid = nullptr;
    // The server only selects the kind of JID and is not passed on: any text other than the call
    // server, "" included, leads to a user JID made from the user text alone.
    if (std::strcmp(server, KO_CALL_JID_CALL_SERVER) == 0) {
        s = ko_call_jid_create_call(pool, &jid, user);
        if (s != PJ_SUCCESS) {
            convert_report_num(
                "convert_kop_jid_toc_with_pool failed to create group call jid, result=", s);
            return s;
        }
    } else {
        s = ko_call_jid_create_user(pool, &jid, user);
        if (s != PJ_SUCCESS) {
            convert_report_num("convert_kop_jid_toc_with_pool failed to create user jid, result=",
                               s);
            return s;
        }
    }
    *out = jid;
    return PJ_SUCCESS;
}

// Adds one attribute for each own enumerable property with a string key; inherited ones are left
// out. The type of the value picks the form: an object is read as a JID, a number becomes decimal
// text, and the rest goes through the string conversion. The first failure ends the walk, with
// earlier attributes already set on el.
pj_status_t add_attrs(v8::Local<v8::Object> attrs, pj_pool_t *pool, xmpp_element *el)
{
    v8::Local<v8::Context> ctx = Nan::GetCurrentContext();
    v8::Local<v8::Array> names;
    // Index keys such as 0 would come back as numbers, and convert_to_std_string would turn them
    // into an empty name; kConvertToString delivers them as "0". The call can fail when the object
    // is a proxy whose traps throw.
    if (!attrs
             ->GetOwnPropertyNames(ctx,
                                   static_cast<v8::PropertyFilter>(v8::ONLY_ENUMERABLE |
                                                                   v8::SKIP_SYMBOLS),
                                   v8::KeyConversionMode::kConvertToString)
             .ToLocal(&names)) {
        convert_report_line("convert_xmpp_toc_with_pool failed, cannot read attributes");
        return PJ_EINVAL;
    }
    uint32_t count = names->Length();
    if (count > XMPP_ELEMENT_MAX_ATTRS) {
        convert_report_num("convert_xmpp_toc_with_pool failed, too many attributes, count is",
                           count);
        return PJ_ETOOMANY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        v8::Local<v8::Value> key = get_index(names, i);
        char *name = nullptr;
        pj_status_t s = convert_to_std_string(key, pool, XMPP_ATTR_MAX_NAME_LEN, &name, nullptr);
        if (s == PJ_SUCCESS) {
            v8::Local<v8::Value> v;
            // Looked up with the original key, not the converted name. A getter that throws counts
            // as undefined and so ends up as an empty text in the last branch.
            if (!Nan::Get(attrs, key).ToLocal(&v))
                v = Nan::Undefined();
            if (v->IsObject()) {
                // The status of the JID conversion is dropped: after a failure jid is still NULL,
                // and the result of xmpp_element_add_jid_attr decides whether the node is refused.
                ko_call_jid *jid = nullptr;
                (void)convert_kop_jid_toc_with_pool(v, pool, &jid);
                s = xmpp_element_add_jid_attr(pool, el, name, jid);
            } else if (v->IsNumber()) {
                // The longest result, -2147483648, takes 11 characters and a terminator. The
                // number passes through to_int32 first, so 3.7 is written as "3" and 4294967296 as
                // "0".
                char num[16];
                std::snprintf(num, sizeof(num), "%d", (int)to_int32(v));
                s = xmpp_element_add_attr(pool, el, name, num);
            } else {
                char *text = nullptr;
                // Booleans, null and undefined land here too and become "" with a message, because
                // they are not strings.
                s = convert_to_std_string(v, pool, XMPP_ATTR_MAX_VALUE_LEN, &text, nullptr);
                if (s == PJ_SUCCESS)
                    s = xmpp_element_add_attr(pool, el, name, text);
            }
        }
        // A name or text over its limit gets the tree's own answer.
        if (s == PJ_ETOOBIG)
            s = PJ_EINVAL;
        if (s != PJ_SUCCESS) {
            convert_report_num("convert_xmpp_toc_with_pool failed, failed to set attr, error = ",
                               s);
            return s;
        }
    }
    return PJ_SUCCESS;
}

// Converts each entry one level deeper and appends it in list order. The first bad child fails the
// whole list, and through the returned status its parents as well.
pj_status_t add_children(v8::Local<v8::Array> list, pj_pool_t *pool, unsigned depth,
                         xmpp_element *el)
{
    uint32_t n = list->Length();
    if (n > XMPP_ELEMENT_MAX_CHILDREN) {
        convert_report_num("convert_xmpp_toc_with_pool failed, too many children, count is", n);
        return PJ_ETOOMANY;
    }
    // n is read once. If application code run by a child shortens the list, the missing entries
    // read as undefined and are refused as nodes that are no objects.
    for (uint32_t i = 0; i < n; ++i) {
        xmpp_element *child = nullptr;
        pj_status_t s = convert_xmpp_toc_with_pool(get_index(list, i), pool, depth + 1, &child);
        if (s != PJ_SUCCESS)
            return s;
        s = xmpp_element_add_child(el, child);
        if (s != PJ_SUCCESS) {
            convert_report_num2("convert_xmpp_toc_with_pool failed, add child at ", i,
                                ", result is ", s);
            return s;
        }
    }
    return PJ_SUCCESS;
}

// Content given as numbers, one per byte. The buffer is sized from a single reading of the length
// and the loop uses the same n, so a list that changes while it is read can't overrun it.
pj_status_t set_bytes(v8::Local<v8::Array> list, pj_pool_t *pool, xmpp_element *el)
{
    uint32_t n = list->Length();
    // Refused whole: a stanza cut to the limit would reach the engine as a
    // different, shorter payload.
    if (n > XMPP_ELEMENT_MAX_DATA_LEN) {
        convert_report_num("convert_xmpp_toc_with_pool failed, too much data, length is", n);
        return PJ_ETOOBIG;
    }
    // One byte at least: the tree wants a pointer even for empty content.
    pj_uint8_t *bytes = (pj_uint8_t *)pj_pool_alloc(pool, n ? n : 1);
    if (!bytes) {
        convert_report_num("convert_xmpp_toc_with_pool failed, failed to set data, result is ",
                           PJ_ENOMEM);
        return PJ_ENOMEM;
    }
    // Keeping the low eight bits accepts signed and unsigned notation alike: -16 and 240 both
    // store 0xF0, which matches the signed numbers byte_list produces in the other direction.
    // Entries that are not numbers mostly follow ToUint32, so undefined stores 0.
    for (uint32_t k = 0; k < n; ++k)
        bytes[k] = (pj_uint8_t)(to_uint32(get_index(list, k)) & 0xFF);
    pj_status_t s = xmpp_element_set_data(el, bytes, n);
    if (s != PJ_SUCCESS) {
        convert_report_num("convert_xmpp_toc_with_pool failed, failed to set data, result is ", s);
        return s;
    }
    return PJ_SUCCESS;
}

} // namespace

// Measures the text, allocates exactly that plus a terminator, writes it and then looks for
// embedded zeros. *out and *len are set only on success, so callers start their pointers at
// nullptr.
pj_status_t convert_to_std_string(v8::Local<v8::Value> value, pj_pool_t *pool,
                                  pj_size_t max_len, char **out, pj_size_t *len)
{
    if (!pool || !out)
        return PJ_EINVAL;
    v8::Isolate *isolate = v8::Isolate::GetCurrent();
    int n = 0;
    v8::Local<v8::String> str;
    if (!value.IsEmpty() && value->IsString()) {
        str = value.As<v8::String>();
        // Every UTF-16 unit is at least one UTF-8 byte: a long string is
        // refused before it is walked.
        if ((pj_size_t)str->Length() > max_len)
            return PJ_ETOOBIG;
        // The exact check comes second because units and bytes differ: "é" is one UTF-16 unit but
        // two bytes, so a text may pass the first test and still be too long here.
        n = str->Utf8Length(isolate);
        if (n < 0 || (pj_size_t)n > max_len)
            return PJ_ETOOBIG;
    } else {
        convert_report_line("convert_to_std_string invalid object");
    }
    char *buf = (char *)pj_pool_alloc(pool, (pj_size_t)n + 1);
    if (!buf)
        return PJ_ENOMEM;
    // With n at 0 str may be an empty handle, as for a value that is not a string, and must not be
    // used. A lone surrogate is written as U+FFFD, which takes the same three bytes that
    // Utf8Length counted for it.
    if (n > 0)
        str->WriteUtf8(isolate, buf, n, nullptr,
                       v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
    // The write flags leave out the terminator, so it is added here in the extra byte allocated
    // above.
    buf[n] = '\0';
    // Searches the n text bytes without the terminator: "a", zero, "b" has n = 3 and is refused
    // for the zero at position 1.
    if (std::memchr(buf, '\0', (size_t)n))
        return PJ_EINVAL;
    *out = buf;
    if (len)
        *len = (pj_size_t)n;
    return PJ_SUCCESS;
}

pj_status_t convert_raw_jid_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                          ko_call_jid **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // Checked here because convert_to_std_string would accept a value of another type as "" and
    // pass that to the parser.
    if (value.IsEmpty() || !value->IsString()) {
        convert_report_line("convert_raw_jid_toc_with_pool failed, not string");
        return PJ_EINVAL;
    }
    Nan::TryCatch guard;
    char *text = nullptr;
    pj_status_t s = convert_to_std_string(value, pool, CONVERT_MAX_JID_TEXT_LEN, &text, nullptr);
    ko_call_jid *jid = nullptr;
    if (s == PJ_SUCCESS)
        s = ko_call_jid_parse(pool, &jid, text);
    if (s != PJ_SUCCESS) {
        convert_report_num(
            "convert_raw_jid_toc_with_pool failed, cannot create jid from string, result=", s);
        return s;
    }
    *out = jid;
    return PJ_SUCCESS;
}

// Tells the forms apart by the jid property: an object there is the wrapped form, null is an
// error, and anything else, such as undefined, means the object itself is read as the flat form.
pj_status_t convert_kop_jid_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                          ko_call_jid **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    if (value.IsEmpty() || !value->IsObject()) {
        convert_report_line("convert_kop_jid_toc_with_pool failed, not object");
        return PJ_EINVAL;
    }
    Nan::TryCatch guard;
    v8::Local<v8::Object> obj = value.As<v8::Object>();
    v8::Local<v8::Value> wrapped = get_prop(obj, "jid");
    // IsObject is false for null, so without this test {jid: null} would be treated as the flat
    // form.
    if (wrapped->IsNull()) {
        convert_report_bare("convert_kop_jid_toc_with_pool failed, KopJid is null");
        return PJ_EINVAL;
    }
    if (!wrapped->IsObject()) {
        // Flat form: the object itself is the JID.
        if (get_prop(obj, "user")->IsUndefined())
            return PJ_EINVAL;
        return kop_jid_from(obj, pool, out);
    }
    v8::Local<v8::Object> o = wrapped.As<v8::Object>();
    v8::Local<v8::Value> type = get_prop(o, "type");
    if (!type->IsNumber()) {
        convert_report_bare("convert_kop_jid_toc_with_pool failed, type is invalid");
        return PJ_EINVAL;
    }
    // Compared as a double, without conversion to an integer, so 0.5 or 1.5 is refused instead of
    // being cut to a valid type. NaN fails both comparisons and is refused as well.
    double t = type.As<v8::Number>()->Value();
    if (t == 0)
        return kop_jid_from(o, pool, out);
    if (t != 1)
        return PJ_EINVAL;
    char *user = nullptr;
    pj_status_t s =
        convert_to_std_string(get_prop(o, "user"), pool, CONVERT_MAX_JID_TEXT_LEN, &user, nullptr);
    ko_call_jid *jid = nullptr;
    // A missing device or agent reads as 0. The create function takes the agent before the device,
    // and swapping the two would compile without complaint.
    if (s == PJ_SUCCESS) {
        pj_int32_t device = to_int32(get_prop(o, "device"));
        pj_int32_t agent = to_int32(get_prop(o, "agent"));
        s = ko_call_jid_create_device(pool, &jid, user, agent, device);
    }
    if (s != PJ_SUCCESS) {
        convert_report_num("convert_kop_jid_toc_with_pool failed to create device jid, result=",
                           s);
        return s;
    }
    *out = jid;
    return PJ_SUCCESS;
}

// Builds the element from three positions: 0 is the tag, 1 the attributes, 2 the content. *out is
// set as the last step, so a tree that failed halfway is never handed to the caller.
pj_status_t convert_xmpp_toc_with_pool(v8::Local<v8::Value> value, pj_pool_t *pool,
                                       unsigned depth, xmpp_element **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    // Bounds the recursion through add_children. An array that contains itself would otherwise
    // recurse until the stack runs out; here it is refused once depth reaches the limit.
    if (depth >= XMPP_ELEMENT_MAX_DEPTH) {
        convert_report_num("convert_xmpp_toc_with_pool failed, bad curr_depth", depth);
        return PJ_ETOOMANY;
    }
    if (value.IsEmpty() || !value->IsObject())
        return PJ_EINVAL;
    Nan::TryCatch guard;
    // Each node releases its JavaScript handles on return, so a wide tree does not pile them up.
    // The element is pool memory and outlives the scope.
    Nan::HandleScope scope;
    v8::Local<v8::Object> node = value.As<v8::Object>();

    char *tag = nullptr;
    xmpp_element *el = nullptr;
    pj_status_t s = convert_to_std_string(get_index(node, 0), pool, XMPP_ELEMENT_MAX_TAG_LEN,
                                          &tag, nullptr);
    if (s == PJ_SUCCESS) {
        convert_report_text("convert_xmpp_toc_with_pool tag str ", tag);
        s = xmpp_element_create(pool, &el, tag);
    } else if (s == PJ_ETOOBIG) {
        s = PJ_EINVAL;  // the tree's answer to a tag over its limit
    }
    if (s != PJ_SUCCESS) {
        convert_report_num("convert_xmpp_toc_with_pool failed to create element, result ", s);
        return s;
    }

    v8::Local<v8::Value> attrs = get_index(node, 1);
    // A value that is no object (a text, a number) carries no attributes.
    if (attrs->IsObject()) {
        s = add_attrs(attrs.As<v8::Object>(), pool, el);
        if (s != PJ_SUCCESS)
            return s;
    }

    // Only a real array counts as content. A string or a typed array is ignored, and the element
    // is returned without data or children.
    v8::Local<v8::Value> content = get_index(node, 2);
    if (content->IsArray()) {
        v8::Local<v8::Array> list = content.As<v8::Array>();
        // The first entry decides for the whole list. [5, 6] is bytes; [["a"], 5] is a list of
        // children and fails at entry 1; an empty array has no first entry and is set as data of
        // length 0.
        if (get_index(list, 0)->IsObject())
            s = add_children(list, pool, depth, el);
        else
            s = set_bytes(list, pool, el);
        if (s != PJ_SUCCESS)
            return s;
    }
    *out = el;
    return PJ_SUCCESS;
}

// Each field is read on its own and a failure in one does not stop the next, so success means only
// that the object was usable. Callers have to check the pointers they need.
pj_status_t convert_offer_info_toc_with_pool(v8::Local<v8::Value> value,
                                             ko_call_incoming_stanza_t *record,
                                             pj_pool_t *pool)
{
    if (!record || !pool || value.IsEmpty() || !value->IsObject())
        return PJ_EINVAL;
    Nan::TryCatch guard;
    v8::Local<v8::Object> obj = value.As<v8::Object>();

    v8::Local<v8::Value> v = get_prop(obj, "peer_platform");
    if (v->IsString())
        (void)copy_field(v, record->peer_platform, sizeof(record->peer_platform), pool,
                         "convert_offer_info_toc_with_pool failed, bad peer_platform, result=");
    v = get_prop(obj, "peer_app_version");
    if (v->IsString())
        (void)copy_field(v, record->peer_app_version, sizeof(record->peer_app_version), pool,
                         "convert_offer_info_toc_with_pool failed, bad peer_app_version, result=");
    parse_decimal_field(get_prop(obj, "epoch_msec"), &record->epoch_msec, pool);
    parse_decimal_field(get_prop(obj, "elapsed_msec"), &record->elapsed_msec, pool);
    v = get_prop(obj, "is_offline");
    // Numbers only: a boolean true leaves is_offline unchanged.
    if (v->IsNumber())
        record->is_offline = to_int32(v);

    // The record gets pointers into the pool, so the pool must outlive the record's use. They are
    // stored only after a successful conversion; otherwise the record keeps the caller's zeroed
    // value.
    ko_call_jid *jid = nullptr;
    if (convert_raw_jid_toc_with_pool(get_prop(obj, "peer_jid"), pool, &jid) == PJ_SUCCESS)
        record->peer_jid = jid;
    xmpp_element *payload = nullptr;
    if (convert_xmpp_toc_with_pool(get_prop(obj, "payload"), pool, 0, &payload) == PJ_SUCCESS)
        record->payload = payload;
    return PJ_SUCCESS;
}

// Follows the same field-by-field scheme as convert_offer_info_toc_with_pool, including the pool
// pointers left in the record.
pj_status_t convert_ack_toc_with_pool(v8::Local<v8::Value> value,
                                      ko_call_incoming_ack_t *record, pj_pool_t *pool)
{
    if (!record || !pool || value.IsEmpty() || !value->IsObject())
        return PJ_EINVAL;
    Nan::TryCatch guard;
    v8::Local<v8::Object> obj = value.As<v8::Object>();

    v8::Local<v8::Value> v = get_prop(obj, "type");
    if (v->IsString())
        (void)copy_field(v, record->type, sizeof(record->type), pool,
                         "convert_ack_toc_with_pool failed, bad type, result=");
    v = get_prop(obj, "error");
    if (v->IsNumber())
        record->error = to_uint32(v);

    ko_call_jid *jid = nullptr;
    if (convert_raw_jid_toc_with_pool(get_prop(obj, "peer_jid"), pool, &jid) == PJ_SUCCESS)
        record->peer_jid = jid;
    xmpp_element *ack = nullptr;
    if (convert_xmpp_toc_with_pool(get_prop(obj, "ack"), pool, 0, &ack) == PJ_SUCCESS)
        record->ack = ack;
    return PJ_SUCCESS;
}

// Checks the peer and the number of devices before converting any device, then leaves the final
// verdict to ko_call_participant_jid_create.
pj_status_t convert_participant_jid_toc_with_pool(pj_pool_t *pool, v8::Local<v8::Value> peer,
                                                  v8::Local<v8::Value> devices,
                                                  ko_call_participant_jid **out)
{
    if (!pool || !out)
        return PJ_EINVAL;
    *out = nullptr;
    Nan::TryCatch guard;
    ko_call_jid *user = nullptr;
    pj_status_t s = convert_raw_jid_toc_with_pool(peer, pool, &user);
    if (s != PJ_SUCCESS)
        return s;
    if (!ko_call_jid_as_user(user) || devices.IsEmpty() || !devices->IsArray())
        return PJ_EINVAL;
    v8::Local<v8::Array> list = devices.As<v8::Array>();
    uint32_t n = list->Length();
    if (n == 0)
        return PJ_EINVAL;
    // This limit has to come before the loop, since n indexes the fixed array entries.
    if (n > KO_CALL_PARTICIPANT_MAX_DEVICES)
        return PJ_ETOOMANY;
    // Starting from NULL matters: an entry whose text does not parse is skipped in the loop and
    // stays NULL.
    ko_call_jid *entries[KO_CALL_PARTICIPANT_MAX_DEVICES] = {};
    for (uint32_t i = 0; i < n; ++i) {
        ko_call_jid *jid = nullptr;
        if (convert_raw_jid_toc_with_pool(get_index(list, i), pool, &jid) == PJ_SUCCESS)
            entries[i] = ko_call_jid_as_device(jid);
    }
    // The create function refuses the entries left empty.
    return ko_call_participant_jid_create(pool, out, user, n, entries);
}
