#!/usr/bin/env python3
"""Acquires one second from a module and saves both channels as a PNG plot and a CSV file.

    python3 acquire_plot.py [--id N] [--seconds S] [--out-dir DIR] [--library PATH]

Runs against whatever kit the library is built with; with the simulated kit and no
QUELBRIN_SIM set, module 0 carries a sine on channel 0 and a counter on channel 1.
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

try:
    import quelbrin  # installed (the wheel brings its library)
except ImportError:
    # Not installed: the package from this source tree, with the library QUELBRIN_LIBRARY
    # or --library names.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import quelbrin  # noqa: E402

ZOOM = 1000  # samples shown in the close-up column


def acquire(module: quelbrin.Module, seconds: float) -> "tuple[np.ndarray, np.ndarray]":
    """Both channels of an acquisition that runs for `seconds` of wall-clock time."""
    parts = ([], [])
    module.start()
    end = time.monotonic() + seconds
    stopped = False
    # After stop() the stream still hands out what the library holds, then ends.
    for block in module.stream():
        parts[0].append(block.ch0)
        parts[1].append(block.ch1)
        if not stopped and time.monotonic() >= end:
            module.stop()
            stopped = True
    if not stopped:  # the module ended by itself before the time was up
        module.stop()
    return tuple(np.concatenate(p) if p else np.empty(0, np.int32) for p in parts)


def save_csv(path: str, ch0: np.ndarray, ch1: np.ndarray) -> None:
    # The channels may differ in length by the last block; a missing value stays empty.
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["sample", "ch0", "ch1"])
        for i in range(max(len(ch0), len(ch1))):
            out.writerow([i, ch0[i] if i < len(ch0) else "", ch1[i] if i < len(ch1) else ""])


def save_plot(path: str, ch0: np.ndarray, ch1: np.ndarray, module_id: int,
              seconds: float) -> None:
    fig, axes = plt.subplots(2, 2, figsize=(12, 7), sharey="row",
                             gridspec_kw={"width_ratios": [3, 1]})
    for row, (name, data, colour) in enumerate([("channel 0", ch0, "tab:blue"),
                                                 ("channel 1", ch1, "tab:orange")]):
        whole, close = axes[row]
        whole.plot(np.arange(len(data)), data, color=colour, linewidth=0.4)
        whole.set_title(f"{name}: {len(data):,} samples")
        close.plot(np.arange(min(ZOOM, len(data))), data[:ZOOM], color=colour)
        close.set_title(f"{name}: first {ZOOM} samples")
        whole.set_ylabel("counts")
        for ax in (whole, close):
            ax.set_ylim(-1000, 66535)
            ax.grid(True, alpha=0.3)
    for ax in axes[1]:
        ax.set_xlabel("sample")
    fig.suptitle(f"Module {module_id}, {seconds:g} s acquisition")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--id", type=int, help="device ID (default: the first present)")
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--out-dir", default=".")
    parser.add_argument("--library", help="the library file (default: QUELBRIN_LIBRARY, ...)")
    args = parser.parse_args()

    with quelbrin.open(args.library) as lib:
        present = lib.present()
        if not present:
            print("no module is present", file=sys.stderr)
            return 1
        module_id = present[0] if args.id is None else args.id
        module = lib.module(module_id)
        ch0, ch1 = acquire(module, args.seconds)

    os.makedirs(args.out_dir, exist_ok=True)
    png = os.path.join(args.out_dir, "quelbrin_capture.png")
    table = os.path.join(args.out_dir, "quelbrin_capture.csv")
    save_plot(png, ch0, ch1, module_id, args.seconds)
    save_csv(table, ch0, ch1)
    print(f"module {module_id}: {len(ch0)} + {len(ch1)} samples -> {png}, {table}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
