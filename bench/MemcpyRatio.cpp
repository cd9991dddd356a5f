/*
 * Runs the registered benchmarks and adds to the console output how fast each one is against the
 * benchmark named Memcpy with the same arguments. ReportRuns collects the time of each successful
 * repetition as results come in. Finalize compares them after the last run, so the baseline may
 * run before or after the others.
 */
#include "MemcpyRatio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

namespace {

constexpr const char* kBaseline = "Memcpy";

class MemcpyRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            const bool repetition = run.run_type == Run::RT_Iteration;
            if (repetition && !run.error_occurred)
                times_[{run.run_name.function_name, run.run_name.args}].push_back(
                    run.GetAdjustedRealTime());
            // With several repetitions the single runs are recorded but not printed: five
            // repetitions add five times, and only the aggregate rows reach the console.
            if (!repetition || run.repetitions <= 1)
                shown.push_back(run);
        }
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        char line[160];
        bool header = false;
        for (auto& [key, times] : times_) {
            if (key.first == kBaseline)
                continue;
            auto baseline = times_.find({kBaseline, key.second});
            if (baseline == times_.end())
                continue;
            if (!header) {
                out << "\nratio to " << kBaseline
                    << " of the same bytes in this run (its time / the benchmark's), best and "
                       "median of the repetitions:\n";
                header = true;
            }
            const std::string name = key.first + (key.second.empty() ? "" : "/" + key.second);
            // Above 1 is faster than the baseline: 100 ns for Memcpy against 80 ns gives 1.250.
            std::snprintf(line, sizeof line, "  %-48s best %6.3f  median %6.3f  (%zu runs)\n",
                          name.c_str(), Best(baseline->second) / Best(times),
                          Median(baseline->second) / Median(times), times.size());
            out << line;
        }
        out.flush();
    }

private:
    static double Best(const std::vector<double>& times) {
        return *std::min_element(times.begin(), times.end());
    }

    // Takes a copy so that sorting leaves the recorded order alone. The list is never empty, as a
    // map entry arises with its first time. For an even count the middle two are averaged: 1, 2,
    // 4, 9 gives 3.
    static double Median(std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }

    // (function name, arguments) -> real time per iteration of each repetition
    std::map<std::pair<std::string, std::string>, std::vector<double>> times_;
};

} // namespace

int RunWithMemcpyRatios(int argc, char** argv) {
    // Initialize takes its own flags out of argv, so whatever is left besides the program name is
    // unknown and ends the run.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return EXIT_FAILURE;
    MemcpyRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}

} // namespace bench
