#!/bin/sh
# Ctrl-C under Wine: console control events cannot be sent between Wine programs that have
# no console window, but Wine turns a SIGINT to a Windows program into its Ctrl-C event.
# This sends one to an acquiring quelbrin.exe, then lets tool_tests.exe check what it left.
# Usage: wine_interrupt.sh WINE_LOADER BIN_DIR   (WINEPREFIX set; run in a scratch folder)
set -u
wine=$1
bin=$2
stem=wine_interrupt
rm -f $stem.wav $stem.json $stem.err
QUELBRIN_SIM='id=0,ch0=counter,ch1=counter' \
  "$wine" "$bin/quelbrin.exe" acquire --output $stem.wav --json \
  </dev/null >$stem.json 2>$stem.err &
pid=$!
waited=0
while [ ! -f $stem.wav ] && [ $waited -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
sleep 0.7
kill -INT $pid
# A signal that went astray must not leave the program running past the test.
waited=0
while kill -0 $pid 2>/dev/null && [ $waited -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
if kill -0 $pid 2>/dev/null; then
  echo "quelbrin.exe did not end within 60 s of SIGINT" >&2
  kill -KILL $pid
  wait $pid
  exit 1
fi
wait $pid
rc=$?
if [ $rc -ne 0 ]; then
  echo "quelbrin.exe ended with $rc after SIGINT" >&2
  cat $stem.err >&2
  exit 1
fi
QUELBRIN_TOOL_TEST_INTERRUPTED=$stem "$wine" "$bin/tool_tests.exe" \
  --gtest_filter='OutsideInterrupt.*' </dev/null
