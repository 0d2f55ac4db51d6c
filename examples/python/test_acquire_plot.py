"""Runs the example against the simulated kit and checks what it saved: from this source
tree, and with the wheel installed.

QUELBRIN_LIBRARY names the library (default: the native build of this tree); QUELBRIN_WHEEL
the wheel to install (without it, that test is skipped).
"""

from __future__ import annotations

import csv
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


SIM = "id=3,rate=50000,ch0=sine:500:20000:32768,ch1=counter"


def run_example(python, out_dir, env, cwd=None):
    env = {**env, "QUELBRIN_SIM": SIM, "PYTHONDONTWRITEBYTECODE": "1"}
    run = subprocess.run([python, os.path.join(HERE, "acquire_plot.py"), "--out-dir",
                          str(out_dir)], env=env, capture_output=True, text=True, timeout=120,
                         cwd=cwd)
    assert run.returncode == 0, run.stderr
    assert "module 3:" in run.stdout
    return run


def test_example_saves_both_channels(tmp_path):
    env = dict(os.environ)
    env.setdefault("QUELBRIN_LIBRARY",
                   os.path.join(ROOT, "build", "native", "lib", "libquelbrin.so"))
    run_example(sys.executable, tmp_path, env)
    check_saved(tmp_path)


def test_example_uses_the_installed_wheel_before_the_source_tree(tmp_path):
    wheel = os.environ.get("QUELBRIN_WHEEL")
    if not wheel:
        pytest.skip("QUELBRIN_WHEEL names no wheel")
    venv = tmp_path / "venv"
    # The system's site-packages for NumPy and matplotlib; quelbrin only from the wheel.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
                    "--disable-pip-version-check", wheel], check=True)
    # Nothing points at the build: the wheel's own library has to be the one found.
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUELBRIN_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    out = tmp_path / "out"
    run_example(python, out, env, cwd=str(tmp_path))
    check_saved(out)


def check_saved(tmp_path):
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
