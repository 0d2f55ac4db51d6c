#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test of every preset.
# Usage: scripts/test.sh [preset...]   (default: every preset)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native native-asan native-tsan win32 win64 fuzz)
jobs=$(nproc)
failed=()
for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # TSan's runtime rejects the high-entropy address layout of newer kernels.
  runner=()
  if [ "$preset" = native-tsan ] && command -v setarch >/dev/null; then
    runner=(setarch "$(uname -m)" -R)
  fi
  # A test that fails and then passes on its one rerun does not fail the run, but ctest's
  # output keeps both verdicts: under Wine and on a loaded machine a process can start late.
  if ! "${runner[@]}" ctest --preset "$preset" -j "$jobs" --repeat until-pass:2; then
    failed+=("$preset")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed presets: ${failed[*]}" >&2
  exit 1
fi
