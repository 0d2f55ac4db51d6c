"""The package without NumPy, in a child process where importing numpy fails.

The child also takes its bus from QUELBRIN_SIM, as a user's script would, rather than from
the control API.
"""

from __future__ import annotations

import json
import subprocess
import sys

from conftest import subprocess_env

CHILD = r"""
import array, json, sys
sys.modules["numpy"] = None  # makes "import numpy" raise ImportError
import quelbrin
out = {"have_numpy": quelbrin.HAVE_NUMPY}
with quelbrin.open() as lib:
    out["present"] = lib.present()
    m = lib.module(5)
    out["empty"] = [type(m.read(0)).__name__, len(m.read(0))]
    m.start(3000, count_select=quelbrin.CountSelect.COUNT1)
    first = m.read_exactly(0, 1000, timeout=10)
    blocks = list(m.stream(settle=2.0))
    m.stop()
    rest = array.array("i")
    for b in blocks:
        assert isinstance(b.ch0, array.array) and b.ch0.typecode == "i", type(b.ch0)
        rest.extend(b.ch0)
    ch1 = array.array("i")
    for b in blocks:
        ch1.extend(b.ch1)
    out["first"] = [type(first).__name__, first.typecode, list(first)]
    out["ch0"] = list(first) + list(rest)
    out["ch1"] = list(ch1)
    with m.start(2000, count_select=quelbrin.CountSelect.COUNT1) as acq:
        frames = acq.read_frames(500, timeout=10)
        out["frames"] = [type(frames).__name__, [list(f) for f in frames[:3]], len(frames)]
        batches = []
        acq.on_frames(600, lambda f, lost: batches.append((len(f), list(f[0]), lost)))
        while acq.callback_running:
            pass
    out["batches"] = batches
print(json.dumps(out))
"""


def test_arrays_without_numpy():
    env = subprocess_env(QUELBRIN_SIM="id=5,rate=200000,ch0=counter,ch1=counter")
    run = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["have_numpy"] is False
    assert out["present"] == [5]
    assert out["empty"] == ["array", 0]
    assert out["first"][:2] == ["array", "i"]
    assert out["first"][2] == list(range(1000))
    assert out["ch0"] == list(range(3000))
    assert out["ch1"] == list(range(3000))
    assert out["frames"] == ["list", [[0, 0], [1, 1], [2, 2]], 500]  # (ch0, ch1) pairs
    assert out["batches"] == [[600, [500, 500], []], [600, [1100, 1100], []],
                              [300, [1700, 1700], []]]
