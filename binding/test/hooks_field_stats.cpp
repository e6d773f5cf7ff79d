/* Hooks that play the engine's side of event 71: a field statistics record
 * built from a JavaScript description, posted through the module's real
 * call-event callback and released right after it, as the engine does. */
#include "hooks.h"

#include "../binding_details.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <pjmedia/call/ko_call_event.h>
#include <pjmedia/call/ko_call_field_stats.h>

namespace {

std::string text_of(v8::Local<v8::Value> v)
{
    Nan::Utf8String utf8(v);
    return std::string(*utf8 ? *utf8 : "", static_cast<size_t>(utf8.length()));
}

v8::Local<v8::Value> get(v8::Local<v8::Object> o, const char *key)
{
    return Nan::Get(o, Nan::New(key).ToLocalChecked()).ToLocalChecked();
}

/* postFieldStats({data_type, last, stats: [[name, type, value, slot]],
 * fixed: {call_random_id, call_side, call_result, call_term_reason, call_t,
 * abtest_bucket}}): each statistic goes into the slot named slot (its own
 * name when absent); a text statistic whose value is null is registered
 * and then has its text released. Returns the status of the first
 * registration that failed, else the callback's answer. */
NAN_METHOD(hook_post_field_stats)
{
    if (!info[0]->IsObject())
        return Nan::ThrowTypeError("postFieldStats takes an object");
    v8::Local<v8::Object> desc = info[0].As<v8::Object>();
    static ko_field_stats_t rec;
    ko_field_stat_init(&rec);
    std::vector<std::string> names;     /* the descriptors keep the pointers */
    std::vector<std::pair<ko_field_stat_value_t *, char *>> released;
    v8::Local<v8::Value> stats = get(desc, "stats");
    pj_status_t failed = PJ_SUCCESS;
    if (stats->IsArray()) {
        v8::Local<v8::Array> list = stats.As<v8::Array>();
        names.reserve(list->Length());
        for (uint32_t i = 0; i < list->Length(); ++i) {
            v8::Local<v8::Array> row = Nan::Get(list, i).ToLocalChecked().As<v8::Array>();
            names.push_back(text_of(Nan::Get(row, 0).ToLocalChecked()));
            const int type = Nan::To<int32_t>(Nan::Get(row, 1).ToLocalChecked()).FromMaybe(0);
            v8::Local<v8::Value> value = Nan::Get(row, 2).ToLocalChecked();
            v8::Local<v8::Value> slot_name = Nan::Get(row, 3).ToLocalChecked();
            std::string slot_text = slot_name->IsString() ? text_of(slot_name) : names.back();
            ko_field_stat_value_t *slot = ko_field_stat_slot_by_name(&rec, slot_text.c_str());
            pj_status_t s;
            if (type == KO_FS_TYPE_TEXT) {
                std::string t = value->IsString() ? text_of(value) : "";
                s = ko_field_stat_add_string(names.back().c_str(), (pj_int32_t)i, t.c_str(), slot,
                                             &rec);
                if (s == PJ_SUCCESS && value->IsNull() && slot) {
                    /* Released as the poster does, given back before the
                     * record's own release. */
                    released.emplace_back(slot, slot->text);
                    slot->text = nullptr;
                }
            } else {
                s = ko_field_stat_add_number(names.back().c_str(), (pj_int32_t)i, (pj_uint8_t)type,
                                             KO_FS_ACC_LAST, KO_FS_SEG_CURRENT,
                                             Nan::To<double>(value).FromMaybe(0), slot, &rec);
            }
            if (s != PJ_SUCCESS && failed == PJ_SUCCESS)
                failed = s;
        }
    }
    v8::Local<v8::Value> fixed = get(desc, "fixed");
    if (fixed->IsObject()) {
        v8::Local<v8::Object> f = fixed.As<v8::Object>();
        struct { const char *key; double *field; } numbers[] = {
            {"call_side", &rec.call_side}, {"call_result", &rec.call_result},
            {"call_term_reason", &rec.call_term_reason}, {"call_t", &rec.call_t}};
        for (const auto &n : numbers) {
            v8::Local<v8::Value> v = get(f, n.key);
            if (v->IsNumber())
                ko_field_stat_set_value(n.field, Nan::To<double>(v).FromJust(), nullptr);
        }
        v8::Local<v8::Value> id = get(f, "call_random_id");
        if (id->IsString())
            std::snprintf(rec.call_random_id, sizeof(rec.call_random_id), "%s",
                          text_of(id).c_str());
        v8::Local<v8::Value> bucket = get(f, "abtest_bucket");
        if (bucket->IsString())
            std::snprintf(rec.abtest_bucket, sizeof(rec.abtest_bucket), "%s",
                          text_of(bucket).c_str());
    }
    ko_call_field_stats_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.data_type = Nan::To<int32_t>(get(desc, "data_type")).FromMaybe(0);
    ev.is_last_report = Nan::To<int32_t>(get(desc, "last")).FromMaybe(0);
    ev.stats = &rec;
    int answer = ko_callevent_cb(KO_CALL_EVENT_FIELD_STATS_READY, nullptr, &ev);
    for (auto &r : released)
        r.first->text = r.second;
    ko_field_stat_free_strings(&rec);
    info.GetReturnValue().Set(failed != PJ_SUCCESS ? failed : answer);
}

} // namespace

void hooks_field_stats_init(v8::Local<v8::Object> target)
{
    Nan::SetMethod(target, "postFieldStats", hook_post_field_stats);
}
