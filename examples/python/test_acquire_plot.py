"""Runs the example against the simulated kit and checks what it saved.

QUELBRIN_LIBRARY names the library (default: the native build of this tree).
"""

from __future__ import annotations

import csv
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def test_example_saves_both_channels(tmp_path):
    env = dict(os.environ)
    env.setdefault("QUELBRIN_LIBRARY",
                   os.path.join(ROOT, "build", "native", "lib", "libquelbrin.so"))
    env["QUELBRIN_SIM"] = "id=3,rate=50000,ch0=sine:500:20000:32768,ch1=counter"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    run = subprocess.run([sys.executable, os.path.join(HERE, "acquire_plot.py"),
                          "--out-dir", str(tmp_path)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "module 3:" in run.stdout

    with open(tmp_path / "quelbrin_capture.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    with open(tmp_path / "quelbrin_capture.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["sample", "ch0", "ch1"]
    body = rows[1:]
    # One second at 50 kS/s, give or take the start-up and the last block.
    assert 40_000 <= len(body) <= 60_000
    ch0 = [int(r[1]) for r in body if r[1]]
    ch1 = [int(r[2]) for r in body if r[2]]
    assert ch1 == [i % 65536 for i in range(len(ch1))], "the counter arrived with a gap"
    assert 12_768 <= min(ch0) < 13_000 and 52_500 < max(ch0) <= 52_768, "not the sine"
