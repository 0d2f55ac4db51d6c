// Runs the registered benchmarks and ends with a table of ratios between them, so that
// every figure is set against its reference measured in the same run.
#ifndef QUELBRIN_BENCH_SUMMARY_H
#define QUELBRIN_BENCH_SUMMARY_H

#include <string>
#include <vector>

namespace bench {

// Every benchmark reports its throughput in the counter of this name.
constexpr const char* RATE = "samples/s";

// subject / reference, both benchmark names (the reference may instead be a fixed value).
struct Ratio {
    std::string subject;
    std::string reference;
    double referenceValue;  // used when `reference` is empty
    double target;          // the ratio aimed at; 0 for none
    std::string note;
    std::string counter = RATE;  // the counter compared
    bool atMost = false;         // the target is a ceiling, not a floor
};

// The processor's model and core count, one line.
std::string MachineLine();

// benchmark::Initialize, the runs, then the table; the process's exit status.
int RunWithSummary(int argc, char** argv, const std::vector<Ratio>& ratios);

}  // namespace bench

#endif
