/* What the parameter registry holds while a peer opens call after call:
 * 2,000 texts of about 9 KB under distinct call ids, with and without the
 * engine's keeper hook. held_bytes is what the documents' pools hold at
 * the end. */
#include <benchmark/benchmark.h>

#include <pjmedia/call/ko_call_params_defaults.h>
#include <pjmedia/params/ko_voip_params_registry.h>

#include <pj/log.h>
#include <pj/os.h>
#include <pj/pool.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr int kCalls = 2000;

/* About 9 KB: sections of short string-valued keys, as the server sends. */
std::string large_document()
{
    std::string s = "{";
    for (int sec = 0; s.size() < 9000; ++sec) {
        s += (sec ? ", \"section_" : "\"section_") + std::to_string(sec) + "\": {";
        for (int k = 0; k < 40; ++k)
            s += (k ? ", \"key_" : "\"key_") + std::to_string(k) + "\": \"" +
                 std::to_string(k * 997 % 4096) + "\"";
        s += "}";
    }
    return s + "}";
}

pj_status_t keep_current(void *, voip_params_kept_calls *kept)
{
    std::snprintf(kept->call_id[0], VOIP_PARAMS_CALL_ID_SIZE, "%s", "current");
    kept->count = 1;
    return PJ_SUCCESS;
}

const voip_params_registry_hooks kKeepCurrent = {&keep_current};

void BM_DistinctCallsHeld(benchmark::State &state)
{
    pj_log_set_level(1);
    pj_caching_pool cp;
    pj_caching_pool_init(&cp, nullptr, 0);
    pj_pool_t *pool = pj_pool_create(&cp.factory, "bench", 4000, 4000);
    auto params = std::make_unique<voip_params_t>();
    if (ko_call_init_voip_params_defaults(pool, params.get(), nullptr) != PJ_SUCCESS) {
        state.SkipWithError("no defaults");
        return;
    }
    const std::string text = large_document();
    double held = 0, docs = 0;
    for (auto _ : state) {
        /* The engine's registry draws from the engine's factory; this one
         * from cp, which is what is measured. */
        destroy_voip_params_registry();
        create_voip_params_registry(&cp.factory);
        if (state.range(0))
            voip_params_registry_set_hooks(&kKeepCurrent, nullptr);
        const pj_size_t before = cp.used_size;
        parse_voip_params(pool, "current", text.c_str(), params.get());
        for (int i = 0; i < kCalls; ++i) {
            char id[32];
            std::snprintf(id, sizeof(id), "call-%d", i);
            parse_voip_params(pool, id, text.c_str(), params.get());
        }
        held = (double)(cp.used_size - before);
        docs = (double)voip_params_registry_size();
    }
    destroy_voip_params_registry();
    state.counters["text_bytes"] = (double)text.size();
    state.counters["held_bytes"] = held;
    state.counters["docs"] = docs;
    state.counters["parse_per_s"] =
        benchmark::Counter((double)(kCalls + 1), benchmark::Counter::kIsIterationInvariantRate);
    pj_pool_release(pool);
    pj_caching_pool_destroy(&cp);
}
BENCHMARK(BM_DistinctCallsHeld)->Arg(0)->Arg(1)->ArgName("hooked")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
