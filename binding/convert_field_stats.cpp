/* Field statistics to JavaScript. */
#include "convert_field_stats.h"

#include <cstring>

#include <pj/errno.h>
#include <pjmedia/call/ko_call_field_stats.h>

// entries holds the statistics in order of first insertion, and index maps a name to its position
// there. Setting a known name replaces the value in place, so positions already in index stay
// valid.
void binding_field_stats_dict::set(const std::string &name, const binding_field_stat_value &value)
{
    auto it = index.find(name);
    if (it != index.end()) {
        entries[it->second].second = value;
        return;
    }
    index.emplace(name, entries.size());
    entries.emplace_back(name, value);
}

// Drops the fraction towards zero, so -1.9 gives -1. The bounds are exclusive and one beyond the
// int32 range on the low side, so 2147483647.5 still converts. NaN fails both comparisons and also
// gives INT32_MIN.
int32_t binding_field_stat_truncate(double x)
{
    /* Out of range is undefined in C++; the processor's conversion gives
     * the lowest value for it. */
    if (!(x > -2147483649.0 && x < 2147483648.0))
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Builds an object with the two report fields and a nested call_ended_stats object holding the
// statistics. The escapable scope frees the temporary handles and lets only the outer object out.
v8::Local<v8::Value> convert_field_stats_tojs(const binding_field_stats_dict &dict)
{
    Nan::EscapableHandleScope scope;
    v8::Local<v8::Object> o = Nan::New<v8::Object>();
    Nan::Set(o, Nan::New("data_type").ToLocalChecked(), Nan::New<v8::Int32>(dict.data_type));
    Nan::Set(o, Nan::New("is_last_field_stats_report").ToLocalChecked(),
             Nan::New<v8::Int32>(dict.is_last_report));
    v8::Local<v8::Object> stats = Nan::New<v8::Object>();
    for (const auto &entry : dict.entries) {
        v8::Local<v8::String> key;
        // A name V8 cannot make a string of, such as one that is too long, loses its entry; a text
        // value that fails the same way becomes null.
        if (!Nan::New(entry.first).ToLocal(&key))
            continue;
        const binding_field_stat_value &v = entry.second;
        v8::Local<v8::Value> value;
        switch (v.kind) {
        case kFieldStatFlag:
        case kFieldStatCode:
        case kFieldStatInteger:
            value = Nan::New<v8::Int32>(v.integer);
            break;
        case kFieldStatReal:
            value = Nan::New<v8::Number>(v.real);
            break;
        case kFieldStatText: {
            v8::Local<v8::String> text;
            if (Nan::New(v.text).ToLocal(&text))
                value = text;
            else
                value = Nan::Null();
            break;
        }
        }
        Nan::Set(stats, key, value);
    }
    Nan::Set(o, Nan::New("call_ended_stats").ToLocalChecked(), stats);
    return scope.Escape(o);
}

// Adds the event's statistics to dict without clearing it, so entries already there stay unless a
// name repeats. An event without a record still succeeds, with only the two report fields filled
// in.
pj_status_t binding_field_stats_build(const void *event_data, binding_field_stats_dict *dict)
{
    if (!event_data || !dict)
        return PJ_EINVAL;
    const ko_call_field_stats_event_t *ev =
        static_cast<const ko_call_field_stats_event_t *>(event_data);
    dict->data_type = ev->data_type;
    dict->is_last_report = ev->is_last_report;
    const ko_field_stats_t *rec = ev->stats;
    if (!rec)
        return PJ_SUCCESS;

    // The record's count is clamped to 0..KO_FIELD_STATS_MAX_DESCS, so a bad value cannot lead the
    // loop outside descs.
    const pj_int32_t count =
        rec->count < 0 ? 0 : (rec->count > KO_FIELD_STATS_MAX_DESCS ? KO_FIELD_STATS_MAX_DESCS
                                                                     : rec->count);
    for (pj_int32_t i = 0; i < count; ++i) {
        const ko_field_stat_desc_t *d = &rec->descs[i];
        const ko_field_stat_value_t *slot = ko_field_stat_value_at(rec, d);
        if (!slot || !d->name)
            continue;
        binding_field_stat_value v{};
        if (d->type == KO_FS_TYPE_TEXT) {
            if (!ko_field_stat_has_text(slot))
                continue;
            v.kind = kFieldStatText;
            v.text = slot->text;
        } else if (d->type >= KO_FS_TYPE_BOOL && d->type <= KO_FS_TYPE_REAL) {
            const double x = slot->num;
            // An unset number is left out altogether, so JavaScript can tell it from a real 0.
            if (!ko_field_stat_is_set(x))
                continue;
            switch (d->type) {
            case KO_FS_TYPE_BOOL:
                v.kind = kFieldStatFlag;
                // Numbers are stored as doubles; whatever is not zero counts as true, so 2.0
                // becomes 1.
                v.integer = x != 0 ? 1 : 0;
                break;
            case KO_FS_TYPE_CODE:
                v.kind = kFieldStatCode;
                v.integer = binding_field_stat_truncate(x);
                break;
            case KO_FS_TYPE_INT:
            case KO_FS_TYPE_DURATION:
                v.kind = kFieldStatInteger;
                v.integer = binding_field_stat_truncate(x);
                break;
            default:
                v.kind = kFieldStatReal;
                v.real = x;
                break;
            }
        } else {
            continue;
        }
        dict->set(d->name, v);
    }

    /* The record's own fields, always, over statistics of the same names. */
    auto text = [](const char *field, size_t size) {
        binding_field_stat_value v{};
        v.kind = kFieldStatText;
        // strnlen stops at the array's size, so a field filled to its last byte without a
        // terminator is not read past its end.
        v.text.assign(field, strnlen(field, size));
        return v;
    };
    auto real = [](double x) {
        binding_field_stat_value v{};
        v.kind = kFieldStatReal;
        v.real = x;
        return v;
    };
    // These come after the loop because set keeps the last value for a name. They skip the loop's
    // unset checks, so an empty id is still reported as an empty text.
    dict->set("call_random_id", text(rec->call_random_id, sizeof(rec->call_random_id)));
    dict->set("call_side", real(rec->call_side));
    dict->set("call_result", real(rec->call_result));
    dict->set("call_term_reason", real(rec->call_term_reason));
    dict->set("call_t", real(rec->call_t));
    dict->set("abtest_bucket", text(rec->abtest_bucket, sizeof(rec->abtest_bucket)));
    return PJ_SUCCESS;
}
