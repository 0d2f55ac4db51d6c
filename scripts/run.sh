#!/usr/bin/env bash
# The main job: sets up the machine, builds the native preset and runs the quelbrin tool
# against the simulated module: two seconds of both channels into build/capture.csv, then
# the summary. Arguments, when given, replace that command (e.g. `scripts/run.sh list`).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target quelbrin_cli >/dev/null
if [ $# -eq 0 ]; then
  set -- acquire --duration 2 --output build/capture.csv
fi
exec build/native/bin/quelbrin "$@"
