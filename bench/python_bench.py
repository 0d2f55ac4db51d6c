#!/usr/bin/env python3
"""The Python package's read_frames and stream beside the C++ wrapper, in the same run.

    python_bench.py WRAPPER_BENCH [--seconds S] [--repetitions N] [--frames N]

One simulated module in always-full mode (the library's cost only, no USB rate holding it
back), as the wrapper's benchmark makes it. Each repetition measures, one after the other:
the wrapper's frame callback and the plain Quelbrin_Data_Get loop (WRAPPER_BENCH, the
quelbrin_bench_wrapper program, filtered to its always-full runs), then the package's
read_frames(N) in a loop and stream(max_block=N, frames=True), N frames at a time as the
wrapper's callback takes them. The figures are samples a second of both channels; the
table at the end gives each median beside the wrapper's median.

Run it against the package as the wheel holds it (build/native/python/wheel-stage on
PYTHONPATH): the library and the simulated kit are then the files beside the package.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python", "tests"))  # qsim

import quelbrin  # noqa: E402
from qsim import Sim  # noqa: E402

TARGET = 0.8  # of the wrapper's callback
FIFO_SAMPLES = 1_048_576
WARM_UP = 0.2


def kit_path() -> str:
    """The simulated kit beside the package's own library: the wheel's layout."""
    folder = os.path.dirname(quelbrin.__file__)
    library = os.path.join(folder, "libquelbrin.so")
    kit = os.path.join(folder, "libwdapi1021.so")
    if not (os.path.isfile(library) and os.path.isfile(kit)):
        sys.exit(f"python_bench: {folder} holds no library and kit; put the wheel's stage "
                 "(build/native/python/wheel-stage) on PYTHONPATH")
    return kit


def wrapper_run(program: str, seconds: float) -> dict:
    """The wrapper's always-full figures: {benchmark name: samples a second}."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run = subprocess.run([program, f"--deliver-seconds={seconds}",
                              "--benchmark_filter=^deliver/full/",
                              f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            sys.exit(f"python_bench: {program} failed:\n{run.stderr}")
        with open(out.name) as f:
            report = json.load(f)
    figures = {}
    for b in report["benchmarks"]:
        name = b["name"].split("/iterations:")[0]
        figures[name] = b["samples/s"]
    return figures


class Rig:
    """Module 0 alone on the bus, always full, the request log off."""

    def __init__(self) -> None:
        quelbrin._loader.load(None)  # the package's own library first: one kit for both
        self.sim = Sim(kit_path())
        c = self.sim.c
        c.qsim_set_full.restype = ctypes.c_int32
        c.qsim_set_full.argtypes = [ctypes.c_int32, ctypes.c_int32]
        c.qsim_log_enable.restype = None
        c.qsim_log_enable.argtypes = [ctypes.c_int32, ctypes.c_int32]
        c.qsim_reset()
        self.handle = self.sim.plug(0, rate=100000.0)
        c.qsim_log_enable(self.handle, 0)
        if c.qsim_set_full(self.handle, FIFO_SAMPLES) != 0:
            sys.exit("python_bench: the simulated kit refused always-full mode")


def measure(module: "quelbrin.Module", seconds: float, take) -> tuple:
    """(samples a second, reader CPU ms per million samples) of `take` over `seconds`
    after a short warm-up; `take(acq, until)` returns the samples it took by `until`."""
    with module.start() as acq:
        take(acq, time.monotonic() + WARM_UP)
        c0, t0 = time.thread_time(), time.monotonic()
        n = take(acq, t0 + seconds)
        t1, c1 = time.monotonic(), time.thread_time()
    return n / (t1 - t0), (c1 - c0) / n * 1e9 if n else 0.0


def read_frames_loop(frames: int):
    def take(acq, until: float) -> int:
        n = 0
        while time.monotonic() < until:
            n += 2 * len(acq.read_frames(frames, tolerate_overrun=True))
        return n
    return take


def stream_loop(frames: int):
    def take(acq, until: float) -> int:
        n = 0
        for block in acq.stream(max_block=frames, frames=True, tolerate_overrun=True):
            n += 2 * len(block)
            if time.monotonic() >= until:
                break
        return n
    return take


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wrapper", help="the quelbrin_bench_wrapper program")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--frames", type=int, default=100_000)
    args = parser.parse_args()
    if args.seconds <= 0 or args.repetitions <= 0 or args.frames <= 0:
        parser.error("--seconds, --repetitions and --frames must be positive")

    runs = {"wrapper callback": [], "Data_Get loop (C)": [], "python read_frames": [],
            "python stream": []}
    cpu = {"python read_frames": [], "python stream": []}
    print(f"python_bench: package {os.path.dirname(quelbrin.__file__)}, "
          f"{args.frames} frames a read, {args.seconds:g} s each, "
          f"{args.repetitions} repetitions")
    for rep in range(args.repetitions):
        # The wrapper in its own process, before the package opens the library here.
        figures = wrapper_run(args.wrapper, args.seconds)
        runs["wrapper callback"].append(figures["deliver/full/callback"])
        runs["Data_Get loop (C)"].append(figures["deliver/full/data-get-loop"])
        rig = Rig()
        with quelbrin.open() as lib:
            module = lib.module(0)
            for name, take in (("python read_frames", read_frames_loop(args.frames)),
                               ("python stream", stream_loop(args.frames))):
                rate, per_million = measure(module, args.seconds, take)
                runs[name].append(rate)
                cpu[name].append(per_million)
        rig.sim.c.qsim_reset()
        print(f"  repetition {rep + 1}: " + ", ".join(
            f"{name} {values[-1] / 1e9:.2f} G/s" for name, values in runs.items()))

    reference = statistics.median(runs["wrapper callback"])
    print(f"\nMachine: {os.cpu_count()} CPUs, load average "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(f"{'subject':<22} {'median':>10} {'of wrapper':>11} {'target':>7}  "
          f"reader CPU ms per Msample")
    for name, values in runs.items():
        median = statistics.median(values)
        ratio = median / reference
        target = f"{TARGET:.2f}" if name.startswith("python") else ""
        verdict = ""
        if target:
            verdict = "met" if ratio >= TARGET else "NOT MET"
        per = f"{statistics.median(cpu[name]):.3f}" if name in cpu else ""
        print(f"{name:<22} {median / 1e9:>8.2f} G/s {ratio:>10.2f} {target:>7}  "
              f"{verdict:<8} {per}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
