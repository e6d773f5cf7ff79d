/* Reading a parameter document as it arrives at call set-up: inflate, parse
 * into nodes, and the per-member lookups and conversions of a fill. The
 * document is a fixed, realistic one of a few KB (every value a string,
 * sections of many keys, a few rule entries). */
#include <benchmark/benchmark.h>

#include <pjmedia/params/ko_voip_param_doc.h>
#include <pjmedia/params/ko_voip_param_convert.h>
#include <pjmedia/params/ko_voip_param_fillers.h>
#include <pjmedia/call/ko_call_params_defaults.h>

#include <cstring>
#include <map>
#include <memory>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>
#include <pjlib-util/json.h>

#include <zlib.h>

#include <string>
#include <vector>

namespace {

struct Runtime
{
    Runtime()
    {
        pj_init();
        /* Clamp notices of the synthetic values would flood the output. */
        pj_log_set_level(1);
        pj_caching_pool_init(&cp, nullptr, 1 << 20);
    }
    pj_caching_pool cp;
};

Runtime &runtime()
{
    static Runtime rt;
    return rt;
}

const char *const kSections[] = {"options", "rc", "vid_rc", "re", "bwe", "sfu", "aec"};
constexpr int kKeysPerSection = 24;

std::string key_name(int section, int key)
{
    return "key_" + std::to_string(section) + "_" + std::to_string(key);
}

std::string realistic_document()
{
    std::string s = "{\"test\": {\"name\": \"bucket_a\"}";
    for (int i = 0; i < (int)(sizeof(kSections) / sizeof(kSections[0])); ++i) {
        s += ", \"" + std::string(kSections[i]) + "\": {";
        for (int k = 0; k < kKeysPerSection; ++k)
            s += (k ? ", \"" : "\"") + key_name(i, k) + "\": \"" +
                 std::to_string(k * 997 % 4096) + "\"";
        s += "}";
    }
    s += ", \"rc_dyn\": [";
    for (int r = 0; r < 8; ++r)
        s += std::string(r ? ", " : "") + "{\"cond_range_rtt\": \"100,*\", \"fpp\": \"" +
             std::to_string(r % 3 + 1) + "\", \"min_bitrate\": \"0x2000\"}";
    s += "]}";
    return s;
}

std::vector<unsigned char> compress(const std::string &text)
{
    uLongf len = compressBound((uLong)text.size());
    std::vector<unsigned char> out(len);
    compress2(out.data(), &len, (const Bytef *)text.data(), (uLong)text.size(), 9);
    out.resize(len);
    return out;
}

/* The blob inflated into buf and parsed into doc, which the caller
 * destroys; false (the run marked failed) when it does not inflate. */
bool inflate_and_parse(benchmark::State &state, const std::vector<unsigned char> &blob,
                       pj_caching_pool *cp, char (&buf)[VOIP_PARAMS_INFLATE_BUF_SIZE],
                       voip_param_deserializer *doc)
{
    if (inflate_voip_params(blob.data(), blob.size(), buf, sizeof(buf)) != PJ_SUCCESS) {
        state.SkipWithError("inflate failed");
        return false;
    }
    voip_param_deserializer_create(&cp->factory, buf, VOIP_PARAM_DOC_RESERVE, doc);
    benchmark::DoNotOptimize(voip_param_deserializer_parse(doc));
    return true;
}

void BM_InflateAndParse(benchmark::State &state)
{
    pj_caching_pool &cp = runtime().cp;
    const std::string text = realistic_document();
    const std::vector<unsigned char> blob = compress(text);
    for (auto _ : state) {
        char buf[VOIP_PARAMS_INFLATE_BUF_SIZE];
        voip_param_deserializer doc;
        if (!inflate_and_parse(state, blob, &cp, buf, &doc))
            break;
        voip_param_deserializer_destroy(&doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
    state.counters["text_bytes"] = (double)text.size();
    state.counters["blob_bytes"] = (double)blob.size();
}
BENCHMARK(BM_InflateAndParse);

/* One lookup and one conversion per member, as the fillers do. */
void BM_LookupAndConvert(benchmark::State &state)
{
    pj_caching_pool &cp = runtime().cp;
    const std::string text = realistic_document();
    voip_param_deserializer doc;
    voip_param_deserializer_create(&cp.factory, text.c_str(), VOIP_PARAM_DOC_RESERVE, &doc);
    voip_param_deserializer_parse(&doc);
    std::vector<std::string> keys;
    for (int k = 0; k < kKeysPerSection; ++k)
        keys.push_back(key_name(0, k));
    for (auto _ : state) {
        const voip_param_node *sec = voip_param_deserializer_section(&doc, "options");
        for (const std::string &k : keys) {
            pj_int32_t v = 0;
            voip_param_to_int32(&v, voip_param_node_child(sec, k.c_str()), "p->x");
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
    voip_param_deserializer_destroy(&doc);
}
BENCHMARK(BM_LookupAndConvert);

/* The largest document the registry takes: members the fillers describe,
 * keyed by their short name (most keys are the member name), each section
 * in its own object, plus a few rule entries, up to what fits the inflate
 * buffer (every member at once would not). */
std::string described_document(pj_pool_t *pool)
{
    auto tables = std::make_unique<voip_param_desc_tables_t>();
    auto params = std::make_unique<voip_params_t>();
    ko_call_init_voip_params_defaults(pool, params.get(), tables.get());
    pj_log_set_level(1);
    std::map<std::string, std::map<std::string, std::string>> sections;
    /* Room for the rule entries and the punctuation of the sections. */
    pj_size_t budget = VOIP_PARAMS_INFLATE_BUF_SIZE - 1500;
    auto add = [&](const std::string &section, const std::string &key, const char *value) {
        pj_size_t cost = key.size() + std::strlen(value) + 8;
        if (cost > budget)
            return;
        budget -= cost;
        sections[section][key] = value;
    };
    for (pj_uint64_t i = 0; i < tables->options_count; ++i) {
        const voip_param_desc_t &d = tables->options[i];
        add(d.section, d.name, d.type == VOIP_PARAM_TYPE_FLOAT ? "0.5" : "1");
    }
    for (pj_uint64_t i = 0; i < tables->rc_count; ++i)
        add("rc", tables->rc[i].name, "2");
    for (pj_uint64_t i = 0; i < tables->vid_rc_count; ++i)
        add("vid_rc", tables->vid_rc[i].name, "3");
    std::string s = "{";
    bool first = true;
    for (const auto &[name, keys] : sections) {
        s += (first ? "\"" : ", \"") + name + "\": {";
        first = false;
        bool k1 = true;
        for (const auto &[k, v] : keys) {
            s += (k1 ? "\"" : ", \"") + k + "\": \"" + v + "\"";
            k1 = false;
        }
        s += "}";
    }
    s += ", \"rc_dyn\": [";
    for (int r = 0; r < 8; ++r)
        s += std::string(r ? ", " : "") + "{\"cond_range_rtt\": \"100,*\", \"init_bitrate\": \"" +
             std::to_string(16000 + r * 1000) + "\"}";
    s += "]}";
    return s;
}

/* What a call set-up pays for one parameter set: inflate, parse, and the
 * complete fill over defaults. */
void BM_InflateParseFill(benchmark::State &state)
{
    pj_caching_pool &cp = runtime().cp;
    pj_pool_t *pool = pj_pool_create(&cp.factory, "bench", 4000, 4000);
    const std::string text = described_document(pool);
    const std::vector<unsigned char> blob = compress(text);
    if (text.size() >= VOIP_PARAMS_INFLATE_BUF_SIZE) {
        state.SkipWithError("document does not fit the inflate buffer");
        return;
    }
    auto params = std::make_unique<voip_params_t>();
    ko_call_init_voip_params_defaults(pool, params.get(), nullptr);
    /* The engine's start-up inside the defaults raised the log level. */
    pj_log_set_level(1);
    pj_size_t doc_bytes = 0;
    for (auto _ : state) {
        char buf[VOIP_PARAMS_INFLATE_BUF_SIZE];
        voip_param_deserializer doc;
        if (!inflate_and_parse(state, blob, &cp, buf, &doc))
            break;
        fill_in_voip_params(pool, &doc, params.get(), nullptr);
        /* What the registry keeps of the document for the call. */
        doc_bytes = voip_param_deserializer_footprint(&doc);
        voip_param_deserializer_destroy(&doc);
        benchmark::DoNotOptimize(params.get());
    }
    state.counters["doc_bytes"] = (double)doc_bytes;
    state.counters["text_bytes"] = (double)text.size();
    state.counters["blob_bytes"] = (double)blob.size();
    pj_pool_release(pool);
}
BENCHMARK(BM_InflateParseFill);

/* The floor the full path is held to (at most twice this): the same blob
 * through plain zlib and the stock pj_json parser, nothing else, with a
 * pool large enough for the tree. */
void BM_InflateParseBaseline(benchmark::State &state)
{
    pj_caching_pool &cp = runtime().cp;
    pj_pool_t *pool = pj_pool_create(&cp.factory, "bench", 4000, 4000);
    const std::string text = described_document(pool);
    const std::vector<unsigned char> blob = compress(text);
    pj_pool_release(pool);
    for (auto _ : state) {
        char buf[VOIP_PARAMS_INFLATE_BUF_SIZE];
        uLongf out_len = sizeof(buf) - 1;
        if (uncompress((Bytef *)buf, &out_len, blob.data(), (uLong)blob.size()) != Z_OK) {
            state.SkipWithError("uncompress failed");
            break;
        }
        buf[out_len] = '\0';
        pj_pool_t *jp = pj_pool_create(&cp.factory, "json", 64000, 4000);
        unsigned size = (unsigned)out_len;
        pj_json_err_info err;
        benchmark::DoNotOptimize(pj_json_parse(jp, buf, &size, &err));
        pj_pool_release(jp);
    }
    state.counters["text_bytes"] = (double)text.size();
}
BENCHMARK(BM_InflateParseBaseline);

} // namespace

BENCHMARK_MAIN();
