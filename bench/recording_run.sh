#!/usr/bin/env bash
# The sixteen-module recording through the quelbrin program: 16 simulated modules, counters
# on both channels at 1,000,000 samples per second each (32 million samples per second in
# all), for SECONDS (default 60), once to HDF5 and once to raw, on a memory file system;
# then compressed HDF5 of wide noise on both channels (noise:20000, uniform over 40,001
# values: next to nothing for deflate to save, so the compression's full cost every second).
# Each run prints the tool's CPU use (user + system over the wall time) and whether every
# module's channels arrived complete (the counter: each value once), with no loss; the
# compressed runs also the file's bytes against the 2 bytes a sample takes raw. Then the
# HDF5 runs' throughput and CPU set against the raw run's.
#
#   bench/recording_run.sh TOOL [SECONDS] [FOLDER]   (FOLDER default /dev/shm)
set -euo pipefail
tool=$1
seconds=${2:-60}
folder=${3:-/dev/shm}
here=$(cd "$(dirname "$0")" && pwd)
modules() {
  local sim=""
  for id in $(seq 0 15); do
    sim="$sim${sim:+;}id=$id,rate=1000000,ch0=$1,ch1=$1"
  done
  echo "$sim"
}

declare -A cpu rate
for format in raw h5 h5-compressed h5-compressed-noise; do
  base="$folder/quelbrin-bench-$$"
  extra=()
  signal=counter
  check=()
  file="$base.${format%%-*}"
  case $format in
    h5-compressed) extra=(--compress) ;;
    h5-compressed-noise) extra=(--compress); signal=noise:20000; check=(noise:20000) ;;
  esac
  if ! /usr/bin/time -f "%U %S %e" -o "$base.time" env QUELBRIN_SIM="$(modules $signal)" \
      "$tool" acquire --all --wait 2 --duration "$seconds" -q --json "${extra[@]}" \
      --output "$file" >"$base.summary"; then
    echo "recording/$format: the tool failed:"; cat "$base.summary"
  fi
  read -r user system wall <"$base.time"
  size=$(du -cb "$base"* | tail -1 | cut -f1)
  verdict=$(/usr/bin/python3 "$here/check_recording.py" "$file" "$base.summary" "${check[@]}")
  rm -f "$base"*
  cpu[$format]=$(echo "($user + $system) / $wall" | bc -l)
  rate[$format]=$(echo "$verdict" | sed -n 's/.*samples\/s: \([0-9.]*\).*/\1/p')
  samples=$(echo "$verdict" | sed -n 's/.*, \([0-9]*\) samples,.*/\1/p')
  ratio=""
  if [ -n "${extra[*]}" ] && [ "${samples:-0}" -gt 0 ]; then
    ratio=$(printf ', %.3f of raw size' "$(echo "$size / ($samples * 2)" | bc -l)")
  fi
  printf 'recording/%-20s %6.1f s, CPU %5.1f%% of a core (user %.1f s, system %.1f s), %s bytes%s; %s\n' \
    "$format" "$wall" "$(echo "${cpu[$format]} * 100" | bc -l)" "$user" "$system" "$size" \
    "$ratio" "$verdict"
done
for format in h5 h5-compressed h5-compressed-noise; do
  printf 'recording/%s vs raw: throughput %.3f, CPU %.2f x\n' "$format" \
    "$(echo "${rate[$format]:-0} / ${rate[raw]}" | bc -l)" \
    "$(echo "${cpu[$format]} / ${cpu[raw]}" | bc -l)"
done
