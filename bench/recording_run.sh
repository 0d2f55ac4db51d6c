#!/usr/bin/env bash
# The sixteen-module recording through the quelbrin program: 16 simulated modules, counters
# on both channels at 1,000,000 samples per second each (32 million samples per second in
# all), for SECONDS (default 60), once to HDF5 and once to raw, on a memory file system.
# Each run prints the tool's CPU use (user + system over the wall time) and whether every
# module's counter arrived complete, each value once, with no loss; then the HDF5 run's
# throughput and CPU set against the raw run's.
#
#   bench/recording_run.sh TOOL [SECONDS] [FOLDER]   (FOLDER default /dev/shm)
set -euo pipefail
tool=$1
seconds=${2:-60}
folder=${3:-/dev/shm}
here=$(cd "$(dirname "$0")" && pwd)
sim=""
for id in $(seq 0 15); do
  sim="$sim${sim:+;}id=$id,rate=1000000,ch0=counter,ch1=counter"
done

declare -A cpu rate
for format in raw h5 h5-compressed; do
  base="$folder/quelbrin-bench-$$"
  extra=()
  file="$base.${format%%-*}"
  [ "$format" = h5-compressed ] && extra=(--compress)
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "%U %S %e" -o "$base.time" env QUELBRIN_SIM="$sim" \
      "$tool" acquire --all --wait 2 --duration "$seconds" -q --json "${extra[@]}" \
      --output "$file" >"$base.summary"; then
    echo "recording/$format: the tool failed:"; cat "$base.summary"
  fi
  read -r user system wall <"$base.time"
  size=$(du -cb "$base"* | tail -1 | cut -f1)
  check=$(/usr/bin/python3 "$here/check_recording.py" "$file" "$base.summary")
  rm -f "$base"*
  cpu[$format]=$(echo "($user + $system) / $wall" | bc -l)
  rate[$format]=$(echo "$check" | sed -n 's/.*samples\/s: \([0-9.]*\).*/\1/p')
  printf 'recording/%-14s %6.1f s, CPU %5.1f%% of a core (user %.1f s, system %.1f s), %s bytes; %s\n' \
    "$format" "$wall" "$(echo "${cpu[$format]} * 100" | bc -l)" "$user" "$system" "$size" "$check"
done
for format in h5 h5-compressed; do
  printf 'recording/%s vs raw: throughput %.3f, CPU %.2f x\n' "$format" \
    "$(echo "${rate[$format]} / ${rate[raw]}" | bc -l)" \
    "$(echo "${cpu[$format]} / ${cpu[raw]}" | bc -l)"
done
