"""Fixtures: the package under test, the simulated kit beside the library, and sessions.

QUELBRIN_LIBRARY names the library under test (default: the native build of this tree);
QSIM_LIBRARY the simulated kit (default: libwdapi1021.so beside the library).
"""

from __future__ import annotations

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))  # the package folder, python/

LIBRARY = os.path.abspath(os.environ.get(
    "QUELBRIN_LIBRARY", os.path.join(ROOT, "build", "native", "lib", "libquelbrin.so")))
os.environ["QUELBRIN_LIBRARY"] = LIBRARY  # also for the subprocesses some tests start
SIM_LIBRARY = os.path.abspath(os.environ.get(
    "QSIM_LIBRARY", os.path.join(os.path.dirname(LIBRARY), "libwdapi1021.so")))

import quelbrin  # noqa: E402
from qsim import Sim  # noqa: E402

_sim = None


@pytest.fixture
def sim():
    """The simulated kit on a bare bus; after the test, the library is closed, the bus
    bare again, and no kit thread is left running."""
    global _sim
    if _sim is None:
        quelbrin._loader.load(LIBRARY)  # the library first, so both share one kit
        _sim = Sim(SIM_LIBRARY)
    _sim.c.qsim_reset()
    mutexes = _sim.c.qsim_live_mutexes()
    yield _sim
    session = quelbrin.library._session
    if session is not None:
        session.close()
    _sim.c.qsim_reset()
    assert _sim.c.qsim_live_threads() == 0, "a worker thread was never waited for"
    assert _sim.c.qsim_live_mutexes() == mutexes, "a lock was never closed"


@pytest.fixture
def lib(sim):
    """An open session over the bare bus."""
    with quelbrin.open() as session:
        sim.idle()
        yield session


@pytest.fixture
def module(sim, lib):
    """Module 0 on a manual clock (counters on both channels), and its sim handle."""
    handle = sim.plug(0)
    return lib.module(0), handle


def subprocess_env(**extra: str) -> dict:
    """The environment for a child Python that imports the package from this tree."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(HERE), HERE])
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env
