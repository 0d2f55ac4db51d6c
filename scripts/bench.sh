#!/usr/bin/env bash
# Sets the machine up, builds the native preset and runs every benchmark: the decode and
# the ring beside their references, then which CPUs share a cache and the whole path, the
# idle cost and the run of sixteen modules behind one simulated USB 2.0 bus, then the C++
# wrapper's callback and blocking reads beside a plain Quelbrin_Data_Get loop; the Python
# package's read_frames and stream (as the wheel holds it) beside the wrapper's callback;
# the tool's file writers (HDF5 against raw); the sixteen-module recording through the
# tool, 60 s to HDF5 and to raw on a memory file system, and compressed, of a counter and
# of wide noise; last, the live view: sixteen modules at 1 MS/s in quelbrin scope with the
# page open in headless Chromium. Each program ends with its table of ratios. The output
# also goes to build/native/bench-results.txt.
#
#   scripts/bench.sh           the full run (the bus rate is confirmed over 30 s)
#   scripts/bench.sh --quick   short runs, a few minutes less; the figures are rougher
set -euo pipefail
cd "$(dirname "$0")/.."

micro=(--benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
       --benchmark_enable_random_interleaving=true)
path=(--path-seconds=5 --idle-seconds=5 --search-seconds=3 --confirm-seconds=30)
wrapper=(--deliver-seconds=3 --idle-seconds=5 --wake-trials=500 --benchmark_repetitions=5
         --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true)
python=(--seconds=3 --repetitions=5)
scope_seconds=20
recording_seconds=60
serve_seconds=20
if [ "${1:-}" = "--quick" ]; then
  micro=(--benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
         --benchmark_enable_random_interleaving=true)
  path=(--path-seconds=2 --idle-seconds=2 --search-seconds=2 --confirm-seconds=5)
  wrapper=(--deliver-seconds=1 --idle-seconds=2 --wake-trials=200 --benchmark_repetitions=3
           --benchmark_report_aggregates_only=true --benchmark_enable_random_interleaving=true)
  python=(--seconds=1 --repetitions=3)
  scope_seconds=5
  recording_seconds=10
  serve_seconds=5
elif [ $# -gt 0 ]; then
  echo "usage: scripts/bench.sh [--quick]" >&2
  exit 2
fi

bash scripts/setup.sh
cmake --preset native >/dev/null
if ! cmake --build --preset native -j "${JOBS:-8}" --target quelbrin_bench_micro quelbrin_bench_path quelbrin_bench_wrapper \
    quelbrin_bench_sink quelbrin_bench_cores quelbrin_cli python_wheel \
    >build/native/bench-build.log 2>&1; then
  tail -n 30 build/native/bench-build.log >&2
  exit 1
fi

out=build/native/bench-results.txt
{
  echo "# $(date -u +%Y-%m-%dT%H:%MZ), $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  lscpu | grep -E '(Model name|^CPU\(s\)|Thread\(s\) per|Core\(s\) per|L2 cache|L3 cache|Hypervisor)' || true
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  build/native/bin/quelbrin_bench_micro "${micro[@]}" --benchmark_color=false
  # The whole path's figure depends on whether its two threads' CPUs share a cache.
  build/native/bin/quelbrin_bench_cores
  build/native/bin/quelbrin_bench_path "${path[@]}" --benchmark_color=false
  build/native/bin/quelbrin_bench_wrapper "${wrapper[@]}" --benchmark_color=false
  PYTHONPATH=build/native/python/wheel-stage "${PYTHON:-/usr/bin/python3}" bench/python_bench.py \
    build/native/bin/quelbrin_bench_wrapper "${python[@]}"
  build/native/bin/quelbrin_bench_sink "${micro[@]}" --benchmark_color=false
  bench/recording_run.sh build/native/bin/quelbrin "$recording_seconds"
  bench/serve_run.sh build/native/bin/quelbrin build/native/bin/quelbrin_bench_serve_consumer \
    16 1000000 "$serve_seconds"
  for rate in 4000000 10000000; do
    bench/serve_run.sh build/native/bin/quelbrin build/native/bin/quelbrin_bench_serve_consumer \
      1 "$rate" 5
  done
  node bench/scope_bench.mjs build/native/bin/quelbrin tools/quelbrin/web "$scope_seconds"
} 2>&1 | tee "$out"
