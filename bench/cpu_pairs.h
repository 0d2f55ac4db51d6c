// Which CPUs share a cache: the round trip of one cache line between two threads pinned to
// two CPUs. Between cores behind one last-level cache it takes about a hundred nanoseconds;
// between cores behind different ones (another chiplet or socket, or a virtual machine's
// CPUs that its host spreads over them) several times that, and a block handed from one
// thread to another then crosses at a fraction of a copy's speed.
#ifndef QUELBRIN_BENCH_CPU_PAIRS_H
#define QUELBRIN_BENCH_CPU_PAIRS_H

#include <vector>

namespace bench {

// The CPUs this process may run on, in order.
std::vector<int> AllowedCpus();

// Pins the calling thread to one CPU (false when it may not run there), or lets it run on
// `cpus` again.
bool PinThread(int cpu);
void AllowThread(const std::vector<int>& cpus);

// The shortest of 40 averages of 2,000 round trips of a cache line between a thread on
// `a` and one on `b`, in nanoseconds: the shortest, because a thread the scheduler sets
// aside only ever lengthens a trip. Negative when a == b or either CPU is not allowed.
double RoundTripNs(int a, int b);

}  // namespace bench

#endif
