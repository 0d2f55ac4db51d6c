#!/usr/bin/env bash
# Modules served over NATS: one `quelbrin serve` with MODULES simulated modules (counters on
# both channels at RATE samples per second each) through one local nats-server to one
# recorder (quelbrin_bench_serve_consumer), for SECONDS. Prints the recorder's verdict
# (every frame, each once, in order, no loss reported), the latency from a block's arrival
# at serve to its arrival at the recorder (median, 99th percentile), and the CPU of serve,
# the broker and the recorder over the recording.
#
#   bench/serve_run.sh TOOL CONSUMER [MODULES] [RATE] [SECONDS]   (defaults 16 1000000 20)
set -euo pipefail
tool=$1
consumer=$2
modules=${3:-16}
rate=${4:-1000000}
seconds=${5:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /dev/shm/quelbrin-serve-bench.XXXXXX)
trap 'kill $serve 2>/dev/null || true; /usr/bin/python3 "$here/../tests/net/nats_broker.py" stop "$work/broker"; rm -rf "$work"' EXIT
/usr/bin/python3 "$here/../tests/net/nats_broker.py" start "$work/broker" plain
url=$(cat "$work/broker/url")
broker=$(cat "$work/broker/n1.pid")
sim=""
for id in $(seq 0 $((modules - 1))); do
  sim="$sim${sim:+;}id=$id,rate=$rate,ch0=counter,ch1=counter"
done
QUELBRIN_SIM="$sim" "$tool" serve --nats "$url" --name bench --wait 2 2>"$work/serve.err" &
serve=$!
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
serve0=$(ticks $serve); broker0=$(ticks $broker); t0=$(date +%s.%N)
"$consumer" "$url" bench "$modules" $((rate * seconds)) || true
serve1=$(ticks $serve); broker1=$(ticks $broker); t1=$(date +%s.%N)
wall=$(echo "$t1 - $t0" | bc -l)
printf 'serve/%dx%d   CPU of serve %.1f%% of a core, of the broker %.1f%%, over %.1f s\n' \
  "$modules" "$rate" "$(echo "($serve1 - $serve0) * 100 / $hz / $wall" | bc -l)" \
  "$(echo "($broker1 - $broker0) * 100 / $hz / $wall" | bc -l)" "$wall"
