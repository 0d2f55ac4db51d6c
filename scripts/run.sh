#!/usr/bin/env bash
# The main job: sets up the machine, builds the native preset and lists the modules the
# simulated kit plugs (QUELBRIN_SIM configures them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target quelbrin_list >/dev/null
exec build/native/bin/quelbrin_list "$@"
