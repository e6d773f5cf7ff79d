/* Field statistics to JavaScript: the dictionary that event 71 carries to
 * the loop thread, built from the engine's record on the posting thread
 * (the record and its texts go as soon as the event callback returns). */
#ifndef __CONVERT_FIELD_STATS_H__
#define __CONVERT_FIELD_STATS_H__

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <nan.h>

#include <pj/types.h>

enum binding_field_stat_kind
{
    kFieldStatFlag = 0,
    kFieldStatCode = 1,
    kFieldStatInteger = 2,
    kFieldStatReal = 3,
    kFieldStatText = 4,
};

struct binding_field_stat_value
{
    binding_field_stat_kind kind;
    int32_t integer;        /* flag, code, integer */
    double real;
    std::string text;
};

/* Owns copies of everything; entries keep the order of their first
 * setting, and a later setting of a name replaces its value. */
struct binding_field_stats_dict
{
    int32_t data_type = 0;
    int32_t is_last_report = 0;
    std::vector<std::pair<std::string, binding_field_stat_value>> entries;
    std::unordered_map<std::string, size_t> index;

    void set(const std::string &name, const binding_field_stat_value &value);
};

/* A double as the processor truncates it to 32 bits: toward zero, and
 * -2147483648 for NaN, infinities and values out of range. */
int32_t binding_field_stat_truncate(double x);

/* Builds dict from the data of event 71 (data type, last-report flag,
 * record pointer). PJ_EINVAL for NULL arguments; a missing record leaves
 * only the data type and the flag. */
pj_status_t binding_field_stats_build(const void *event_data, binding_field_stats_dict *dict);

/* The payload object {data_type, is_last_field_stats_report,
 * call_ended_stats} (loop thread). */
v8::Local<v8::Value> convert_field_stats_tojs(const binding_field_stats_dict &dict);

#endif /* __CONVERT_FIELD_STATS_H__ */
