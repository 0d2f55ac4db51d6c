"""Fixtures for quelbrin.remote: real brokers that CTest fixtures started (nats_broker.py),
and `quelbrin serve` processes as hosts, started and ended by each test.

QUELBRIN_TEST_BROKERS is the folder of the brokers, QUELBRIN_TEST_BROKER_SCRIPT their
script, QUELBRIN_TOOL the quelbrin program, QUELBRIN_REMOTE_LIBRARY libquelbrin_remote.so.
"""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package folder, python/

import quelbrin.remote  # noqa: E402

# Counters on both channels: every frame's place shows in its values.
COUNTERS = "id=2,rate=100000,ch0=counter,ch1=counter"
_names = itertools.count()


def broker_url(kind):
    root = os.environ.get("QUELBRIN_TEST_BROKERS")
    if not root:
        pytest.fail("QUELBRIN_TEST_BROKERS is not set: run these tests through ctest, whose "
                    "fixtures start the brokers")
    with open(os.path.join(root, kind, "url")) as f:
        return f.read().strip()


def broker(kind, command):
    """Runs the broker script's `command` (kill, restart) on the broker of this kind."""
    subprocess.run([sys.executable, os.environ["QUELBRIN_TEST_BROKER_SCRIPT"], command,
                    os.path.join(os.environ["QUELBRIN_TEST_BROKERS"], kind)], check=True)


class Served:
    """A quelbrin serve process: host `name` on `url` with the simulated modules `sim`."""

    def __init__(self, url, name, sim=COUNTERS, extra=(), env=None):
        self.name = name
        self.log = os.path.join(os.environ.get("QUELBRIN_TEST_OUT", "."), f"serve-{name}.log")
        environ = dict(os.environ, QUELBRIN_SIM=sim, **(env or {}))
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen([os.environ["QUELBRIN_TOOL"], "serve", "--nats", url,
                                          "--name", name, *extra], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, env=environ)

    def wait_answering(self, remote, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(h.name == self.name for h in remote.hosts(wait=0.2)):
                return
            assert self.proc.poll() is None, f"serve ended: {self.output()}"
        pytest.fail(f"host {self.name} never answered: {self.output()}")

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def serve():
    """Starts hosts with unique names (`serve(url, sim=..., extra=[...])`) on a broker and
    ends them after the test."""
    started = []

    def start(url, sim=COUNTERS, extra=(), remote=None, env=None):
        host = Served(url, f"py{os.getpid()}-{next(_names)}", sim, extra, env)
        started.append(host)
        if remote is not None:
            host.wait_answering(remote)
        return host

    yield start
    for host in started:
        host.end()


@pytest.fixture
def plain():
    """A connection to the suite's plain broker and its URL."""
    url = broker_url("python")
    with quelbrin.remote.connect(url) as remote:
        yield remote, url
