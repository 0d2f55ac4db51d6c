/*
 * Runs the registered benchmarks and then prints a table that sets chosen results against each
 * other or against fixed values. A console reporter stores every counter under benchmark name and
 * counter name as the runs finish, and the table looks them up once all runs are over. Benchmarks
 * must therefore be registered before RunWithSummary is called, and the names in its ratios must
 * match the registered ones.
 */
#include "summary.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <unistd.h>

namespace bench {
namespace {

// Remembers each benchmark's rate while the console shows the runs as usual. With
// repetitions, the median stands for the benchmark.
class Collector : public benchmark::ConsoleReporter {
public:
    // Colours only for a terminal, so that a saved run reads as plain text.
    Collector() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            // A failed run stores nothing, so its name yields no figure from this run.
            if (run.error_occurred) {
                continue;
            }
            // The name without suffixes such as "/real_time", so that ratios can use the name
            // given at registration. Runs that differ just in such suffixes share one entry, and
            // the later one replaces the earlier.
            const std::string name = run.run_name.function_name;
            for (const auto& counter : run.counters) {
                const std::string key = name + "|" + counter.first;
                // Of the aggregates just the median is kept; mean, standard deviation and the like
                // are passed over.
                if (run.run_type == Run::RT_Aggregate) {
                    if (run.aggregate_name == "median") {
                        medians_[key] = counter.second.value;
                    }
                } else {
                    // Repetitions overwrite each other here, which does no harm when a median
                    // exists, since Value looks there first.
                    singles_[key] = counter.second.value;
                }
            }
        }
    }
    // Leaves *value untouched when it returns false, so the caller's preset survives.
    bool Value(const std::string& name, const std::string& counter, double* value) const {
        for (const auto* table : {&medians_, &singles_}) {
            auto it = table->find(name + "|" + counter);
            if (it != table->end()) {
                *value = it->second;
                return true;
            }
        }
        return false;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, double> singles_;
};

// Scales only the RATE counter: 26,624,000 becomes "26.6 M/s", while a size of 1.5 prints as
// "1.5".
std::string Human(double value, const std::string& counter) {
    char text[32];
    if (counter != RATE) {
        std::snprintf(text, sizeof text, "%.4g", value);
    } else if (value >= 1e9) {
        std::snprintf(text, sizeof text, "%.2f G/s", value / 1e9);
    } else if (value >= 1e6) {
        std::snprintf(text, sizeof text, "%.1f M/s", value / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f /s", value);
    }
    return text;
}

}  // namespace

// Takes the first "model name" line. If the file cannot be opened or has no such line, the
// fallback text stays.
std::string MachineLine() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(colon + 2);
            }
            break;
        }
    }
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// Returns 2 if arguments remain that the benchmark library does not know. A missed target shows in
// the table but leaves the result at 0.
int RunWithSummary(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\nMachine: %s\n", MachineLine().c_str());
    std::printf("%-34s %-34s %12s %12s %7s %7s  %s\n", "subject", "reference", "subject",
                "reference", "ratio", "target", "");
    for (const Ratio& r : ratios) {
        double subject = 0.0;
        // With an empty reference name this fixed value is the divisor: 1.5 bytes a sample against
        // 2.0 gives 0.75.
        double reference = r.referenceValue;
        if (!collector.Value(r.subject, r.counter, &subject) ||
            (!r.reference.empty() && !collector.Value(r.reference, r.counter, &reference))) {
            continue;  // filtered out of this run
        }
        // A reference of zero prints a ratio of 0 instead of dividing by it.
        const double ratio = reference > 0.0 ? subject / reference : 0.0;
        std::string verdict;
        if (r.target > 0.0) {
            // atMost turns the comparison round for figures where smaller is better. A target of 0
            // means the row is for information and gets no verdict.
            verdict = (r.atMost ? ratio <= r.target : ratio >= r.target) ? "met" : "NOT MET";
        }
        char target[16] = "";
        if (r.target > 0.0) {
            std::snprintf(target, sizeof target, "%.2f", r.target);
        }
        // Without a reference name, the note takes that column and the last one stays empty.
        std::printf("%-34s %-34s %12s %12s %7.2f %7s  %s %s\n", r.subject.c_str(),
                    r.reference.empty() ? r.note.c_str() : r.reference.c_str(),
                    Human(subject, r.counter).c_str(), Human(reference, r.counter).c_str(), ratio, target,
                    verdict.c_str(), r.reference.empty() ? "" : r.note.c_str());
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
