// What every benchmark program measures and ends with: the clocks, a sleep, a benchmark
// that cannot run, and the program's own numeric flags.
#ifndef QUELBRIN_BENCH_HELPERS_H
#define QUELBRIN_BENCH_HELPERS_H

#include <benchmark/benchmark.h>

namespace bench {

// Steady wall-clock time, and the CPU time of the whole process or of the calling thread.
double Seconds();
double ProcessCpuSeconds();
double ThreadCpuSeconds();
void Sleep(double seconds);

// Ends a benchmark that cannot run, with its reason.
void Fail(benchmark::State& state, const char* why);

enum class Accept { NonNegative, Positive };
// Reads `arg` when it is `name=<number>`; a number out of range, or none, ends the program
// with status 2.
bool Flag(const char* arg, const char* name, double* value, Accept accept = Accept::NonNegative);

}  // namespace bench

#endif
