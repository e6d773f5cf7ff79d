/* Each benchmark beside its baseline in one run: the console output as
 * usual, then one line per pair with the time per iteration of the one
 * over the other's, by the clock and by the benchmark thread's own CPU
 * time, and the most it may be. With repetitions the medians are
 * compared, else the single runs. */
#ifndef KO_BENCH_RATIO_H
#define KO_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ko_bench {

struct Pair
{
    const char *name;
    const char *baseline;
    double limit;            /* the most name's time may be, in baselines; 0: none */
};

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    /* Colours only on a terminal: the output is also kept in logs. */
    explicit RatioReporter(std::vector<Pair> pairs)
        : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular),
          pairs_(std::move(pairs))
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.iterations == 0)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median)
                continue;
            Seen &s = seen_[r.run_name.function_name];
            /* A median beats the repetitions it sums up. */
            if (median || !s.median) {
                s.time = r.GetAdjustedRealTime();
                s.cpu = r.GetAdjustedCPUTime();
                s.median = median;
            }
        }
    }

    void print_ratios() const
    {
        std::printf("\n%-48s %8s %8s %8s\n", "time over its baseline's", "ratio", "cpu",
                    "at most");
        for (const Pair &p : pairs_) {
            auto a = seen_.find(p.name), b = seen_.find(p.baseline);
            if (a == seen_.end() || b == seen_.end() || b->second.time <= 0 ||
                b->second.cpu <= 0)
                continue;
            const std::string label = std::string(p.name) + " / " + p.baseline;
            char limit[16] = "-";
            if (p.limit > 0)
                std::snprintf(limit, sizeof(limit), "%.2f", p.limit);
            std::printf("%-48s %8.2f %8.2f %8s\n", label.c_str(), a->second.time / b->second.time,
                        a->second.cpu / b->second.cpu, limit);
        }
    }

private:
    struct Seen
    {
        double time = 0;
        double cpu = 0;
        bool median = false;
    };
    std::vector<Pair> pairs_;
    std::map<std::string, Seen> seen_;
};

/* Runs the benchmarks selected on the command line with the pairs'
 * reporter; false for arguments it does not know. */
inline bool run_with_ratios(int *argc, char **argv, std::vector<Pair> pairs)
{
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv))
        return false;
    RatioReporter reporter(std::move(pairs));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return true;
}

} // namespace ko_bench

#endif
