"""The Python snippets of the READMEs, run as a user would run them: the repository's
README (aligned frames) and this package's own (settings, reads, a stream to its end)."""

from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest

from conftest import subprocess_env

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def first_python_block(path):
    with open(path, encoding="utf-8") as f:
        found = re.search(r"```python\n(.*?)```", f.read(), re.S)
    assert found, f"{path} has no Python snippet"
    return found.group(1)


@pytest.mark.parametrize("readme, check", [
    ("README.md", "print(frames.shape, frames.dtype, frames[:2].tolist())"),
    ("python/README.md", "print(total, acq.rate.source)"),
])
def test_readme_snippet_runs(readme, check):
    code = first_python_block(os.path.join(ROOT, readme)) + check + "\n"
    run = subprocess.run([sys.executable, "-c", code], env=subprocess_env(QUELBRIN_SIM=""),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    last = run.stdout.strip().splitlines()[-1]
    if readme == "README.md":
        # The default module: a sine on channel 0, a counter on channel 1.
        assert last.startswith("(10000, 2) int32 [["), last
        assert re.search(r"\[\d+, 0\], \[\d+, 1\]\]$", last), last
    else:
        assert last == "100000 measured", last
