"""Checks a sixteen-module recording of counters: every module's channels hold the counter
complete, each value once and in order, and the summary reports no loss. One module at a
time, so that a minute of sixteen modules never sits in memory whole. Prints one line:
"ok|FAILED ..., N samples, samples/s: R" (samples written per second, all channels).
A recording of noise (the simulated module's noise:AMPLITUDE around 32768) cannot be
checked value by value: there every channel must hold as many samples as the summary
reports for its module, each within the noise's range.

    check_recording.py CAPTURE SUMMARY.json [noise:AMPLITUDE]   (CAPTURE: NAME.raw or NAME.h5)
"""

import glob
import json
import re
import sys

import numpy as np


def raw_channels(path):
    for name in sorted(glob.glob(path[:-len(".raw")] + "-m[0-9][0-9].raw")):
        frames = np.memmap(name, dtype="<u2", mode="r").reshape(-1, 2)
        yield name, [frames[:, 0], frames[:, 1]]


def hdf5_channels(path):
    import h5py
    with h5py.File(path, "r") as f:
        for name, group in f["modules"].items():
            yield name, [group["ch0"][()], group["ch1"][()]]


def main():
    path, summary_path = sys.argv[1], sys.argv[2]
    noise = int(sys.argv[3].split(":")[1]) if len(sys.argv) > 3 else None
    with open(summary_path, encoding="utf-8") as f:
        summary = json.load(f)
    problems = []
    if summary["total"]["data_lost"]:
        problems.append("the summary reports a loss")
    seconds = max(m["seconds"] for m in summary["modules"])
    samples = 0
    modules = 0
    reader = hdf5_channels if path.endswith(".h5") else raw_channels
    reported = {m["id"]: m["samples_per_channel"] for m in summary["modules"]}
    for name, channels in reader(path):
        modules += 1
        expected = (np.arange(len(channels[0])) % 65536).astype(np.uint16)
        for c, values in enumerate(channels):
            if noise is None and not np.array_equal(values, expected):
                problems.append(f"{name} channel {c} is not the counter")
            if noise is not None and (
                    len(values) != reported.get(int(re.search(r"(\d\d)(\.raw)?$", name)[1])) or
                    len(values) and (values.min() < 32768 - noise or values.max() > 32768 + noise)):
                problems.append(f"{name} channel {c} is not the module's noise")
            samples += len(values)
    if modules != 16:
        problems.append(f"{modules} modules")
    verdict = "ok" if not problems else "FAILED: " + "; ".join(problems)
    print(f"{verdict}, {samples} samples, samples/s: {samples / seconds:.0f}")


main()
