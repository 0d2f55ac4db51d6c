"""quelbrin.remote against real brokers and quelbrin serve processes."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import time

import numpy
import pytest

import quelbrin
import quelbrin.remote as qr
from conftest import broker, broker_url

FRAME_LOSSES = {"publishing_backlog", "network"}


class Counter:
    """Checks a counter recording as it is read: frame k holds k mod 65536 on both channels
    until a loss, and each frame loss stands exactly where its frames are missing: lost
    frames take no number, so the values jump there by the frames lost.

    An overrun's count is of samples over the channels, and the host reports it with the
    message after it was seen, so the jump may come before the report (its range begins at
    or before the frame it is reported at): each break that no frame loss explains is noted
    (`breaks`) and the values taken up again from it; a test compares them with the overruns
    reported."""

    def __init__(self):
        self.position = 0
        self.frames = 0
        self.losses = []
        self.offset = [0, 0]
        self.breaks = []

    def frames_in(self, frames):
        for c in (0, 1):
            start = 0
            while start < len(frames):
                expected = (self.position + start + self.offset[c] +
                            numpy.arange(len(frames) - start)) % 65536
                wrong = numpy.nonzero(frames[start:, c] != expected)[0]
                if not len(wrong):
                    break
                start += int(wrong[0])
                self.breaks.append((c, self.position + start))
                self.offset[c] = int(frames[start, c]) - self.position - start
        self.position += len(frames)
        self.frames += len(frames)

    def overruns(self):
        return [l for l in self.losses if not FRAME_LOSSES.intersection(l.causes)]

    def check(self):
        """No break in the values but where an overrun was reported."""
        assert len(self.breaks) <= 2 * len(self.overruns()), (self.breaks, self.losses)

    def losses_in(self, losses):
        for loss in losses:
            assert loss.causes, loss
            if FRAME_LOSSES.intersection(loss.causes):
                assert loss.frame == loss.last_frame == self.position, (loss, self.position)
                self.offset = [o + loss.frames for o in self.offset]
            else:
                assert loss.frame <= min(loss.last_frame, self.position), (loss, self.position)
            self.losses.append(loss)

    def read(self, acq, **options):
        seen = len(acq.losses)
        for frames in acq.stream(frames=True, tolerate_loss=True, **options):
            self.losses_in(acq.losses[seen:])  # those standing before these frames
            seen = len(acq.losses)
            self.frames_in(frames)
        self.losses_in(acq.losses[seen:])


def test_a_counter_reads_gapless_through_read_frames_and_stream(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    assert qr.Host(host.name, (qr.HostModule(2, False),), False, False) in remote.hosts()
    module = remote.module(host.name, 2)
    counter = Counter()
    with module.start(samples=250_000, rate=100_000) as acq:
        counter.frames_in(acq.read_frames(60_000, timeout=10))
        blocks = 0
        for block in acq.stream():           # Block(ch0, ch1), as a local stream gives
            assert len(block.ch0) == len(block.ch1)
            counter.frames_in(numpy.column_stack([block.ch0, block.ch1]))
            blocks += 1
        with pytest.raises(quelbrin.ReadTimeoutError, match="ended"):
            acq.read_frames(1, timeout=5)
        assert acq.rate == quelbrin.Rate(100_000.0, "declared")
        assert counter.overruns() == acq.losses  # nothing lost on the way
        assert acq.state()["state"] == "idle"
        frame, host_frame, utc_ns, _ = acq.clock_pair
        assert 0 <= frame == host_frame < 250_000 and utc_ns > 0
    assert counter.frames == 250_000 and blocks > 1
    counter.check()
    assert module.status()["published_frames"] == 250_000


def test_a_hosts_overrun_comes_with_the_range_the_host_placed_it_in(plain, serve):
    """A host whose drain is throttled overruns; each channel's loss is the host's range in
    this reading's frames, and the counter's real first gap lies inside it."""
    remote, url = plain
    host = serve(url, sim="id=2,rate=2000000,ch0=counter,ch1=counter",
                 extra=["--throttle", "400"], remote=remote)
    parts = []
    with remote.module(host.name, 2).start(samples=5_500_000) as acq:
        for frames in acq.stream(frames=True, tolerate_loss=True):
            parts.append(frames)
        losses, ranges = list(acq.losses), acq.loss_ranges
    frames = numpy.concatenate(parts)
    assert len(frames) == 5_500_000  # overruns take no frames: all the host sent came
    assert sorted(r.channel for r in ranges) == [0, 1], losses
    for loss in losses:
        assert loss.causes in (("module_overrun",), ("library_ring",)), loss
    for r in ranges:
        jumps = numpy.nonzero(numpy.diff(frames[:, r.channel].astype(numpy.int64)) % 65536 != 1)[0]
        assert len(jumps), f"channel {r.channel} has no gap to place"
        gap = int(jumps[0]) + 1
        assert r.first <= gap <= r.last, (r, gap)
        assert r.last - r.first < 3_145_728, r  # narrower than the ring and FIFO together
        assert r.later_undetectable, r


def test_on_frames_hands_over_every_frame_in_batches(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    counter = Counter()
    sizes = []

    def take(frames, lost):
        counter.frames_in(frames)
        counter.losses_in(lost)
        sizes.append(len(frames))

    with remote.module(host.name, 2).start(samples=105_000) as acq:
        acq.on_frames(10_000, take)
        deadline = time.monotonic() + 20
        while acq.callback_running and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not acq.callback_running, "the callback thread did not end with the recording"
    if not counter.losses:  # an overrun, reported, hands its batch over early
        assert sizes == [10_000] * 10 + [5_000]
    assert counter.frames == 105_000
    counter.check()

    def fail(frames, lost):
        raise RuntimeError("from the callback")

    acq = remote.module(host.name, 2).start()
    acq.on_frames(1000, fail)
    with pytest.raises(RuntimeError, match="from the callback"):
        time.sleep(0.5)
        acq.stop()


def test_a_broker_restart_costs_frames_each_reported_at_its_place():
    # Its own broker, killed and started again mid-recording; hosts of its own too.
    url = broker_url("python-restart")
    from conftest import Served
    with qr.connect(url) as remote:
        # At 1 MS/s the host's reconnect buffer (8 MiB) holds about two seconds, less than
        # the outage: frames are lost for sure, by the host (publishing backlog) or on the
        # way (network, which the backlog's report also becomes when it is lost itself).
        host = Served(url, f"restart-{time.monotonic_ns()}",
                      sim="id=2,rate=1000000,ch0=counter,ch1=counter")
        try:
            host.wait_answering(remote)
            counter = Counter()
            acq = remote.module(host.name, 2).start()
            stop = threading.Event()

            def outage():
                time.sleep(1.0)
                broker("python-restart", "kill")
                time.sleep(4.0)
                broker("python-restart", "restart")
                time.sleep(3.0)  # both sides reconnect, then frames flow again
                stop.set()

            t = threading.Thread(target=outage)
            t.start()
            reading = threading.Thread(target=counter.read, args=(acq,))
            reading.start()
            stop.wait(60)
            acq.stop()
            t.join()
            reading.join(60)
            assert not reading.is_alive()
            assert remote.connection()["reconnects"] >= 1
            assert counter.frames > 200_000
            # What the outage took is accounted for by place and cause: the counter's values
            # jump by exactly the frames each loss reports, where it reports them.
            assert counter.position == counter.frames
            counter.check()
            assert any(FRAME_LOSSES.intersection(l.causes) for l in counter.losses)
        finally:
            host.end()


def test_a_durable_reader_gets_every_block_through_a_broker_restart():
    # A JetStream broker of its own, killed and started again mid-recording: the reader
    # reading the host's stream reconnects and takes up where it was, nothing lost.
    url = broker_url("python-restart-js")
    from conftest import Served
    with qr.connect(url) as remote:
        host = Served(url, f"durable-{time.monotonic_ns()}",
                      extra=["--durable", "--durable-bytes", str(16 << 20)])
        try:
            host.wait_answering(remote)
            assert next(h for h in remote.hosts() if h.name == host.name).durable
            counter = Counter()
            outage = threading.Thread(target=lambda: (
                time.sleep(1.0), broker("python-restart-js", "kill"),
                time.sleep(1.5), broker("python-restart-js", "restart")))
            with remote.module(host.name, 2).start(samples=400_000, durable=True) as acq:
                outage.start()
                counter.read(acq)
                outage.join()
                assert remote.connection()["reconnects"] >= 1
            assert counter.frames == 400_000
            assert acq.losses == [], acq.losses
            counter.check()
        finally:
            host.end()


def test_two_readers_of_one_module_both_read_it_whole(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    with qr.connect(url) as other:
        module = remote.module(host.name, 2)
        watcher = other.module(host.name, 2).attach()
        counters = [Counter(), Counter()]
        with module.start(samples=150_000) as acq:
            t = threading.Thread(target=counters[1].read, args=(watcher,))
            t.start()
            counters[0].read(acq)
            t.join(30)
        assert not t.is_alive()
        assert [c.frames for c in counters] == [150_000, 150_000]
        for c in counters:
            c.check()
            assert c.overruns() == c.losses


def test_control_requests_reach_the_module_and_a_refusal_changes_nothing(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote, sim="id=2,rate=100000,ch0=counter,ch1=counter,dio=0x5a")
    module = remote.module(host.name, 2)
    assert module.read_dio() == 0x5A
    module.set_threshold(100, 10)
    module.select_clock(2, 5)
    for bad in (dict(samples=-1), dict(clock="9:9"), dict(channels="two")):
        with pytest.raises(qr.RefusedError):
            module.start(**bad)
    assert module.status()["running"] is False
    with pytest.raises(quelbrin.ParamError, match="unknown setting"):
        module.start(sample=10)
    with pytest.raises(qr.NoReplyError):
        remote.module("nobody-here", 0).request("status", timeout=0.3)


def test_the_hosts_clock_is_measured(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    estimate = remote.clock(host.name, exchanges=8, keep=3)
    # Host and reader share this machine's clock: the offset lies within its uncertainty.
    assert estimate.consistent and len(estimate.exchanges) == 3
    assert abs(estimate.offset_ns) <= estimate.uncertainty_ns + 1_000_000
    with pytest.raises(qr.NoReplyError):
        remote.clock("nobody-here", exchanges=1, timeout=0.2)


SECRET = "s3cret-pass"


@pytest.mark.parametrize("settings, error", [
    (dict(url="nats://127.0.0.1:1"), qr.NetworkError),                 # nothing listens
    (dict(url="AUTH"), qr.NetworkError),                                # anonymous, refused
    (dict(url="AUTH", user="rig", password="wrong-" + SECRET), qr.NetworkError),
    (dict(url="AUTH", password=SECRET), qr.SettingsError),              # no user
    (dict(url="http://127.0.0.1:4222"), qr.SettingsError),
])
def test_a_connection_that_cannot_be_made_says_why_without_its_secret(settings, error):
    if settings["url"] == "AUTH":
        settings = dict(settings, url=broker_url("python-auth"))
    with pytest.raises(error) as raised:
        qr.connect(timeout=2, **settings)
    assert SECRET not in str(raised.value)


def test_credentials_from_options_or_environment_connect(monkeypatch):
    url = broker_url("python-auth")
    with qr.connect(url, user="rig", password=SECRET) as remote:
        assert remote.connection()["connected"]
        assert SECRET not in repr(remote)
    monkeypatch.setenv("QUELBRIN_NATS_URL", url.replace("nats://", f"nats://rig:{SECRET}@"))
    with qr.connect() as remote:
        assert remote.connection()["connected"]
        assert SECRET not in repr(remote) and "***" in remote.url


def test_other_systems_are_told_that_remote_reading_needs_linux():
    with pytest.raises(qr.RemoteUnavailableError, match="Linux only"):
        qr._load(platform="win32")


@pytest.mark.parametrize("readme", ["README.md", "python/README.md"])
def test_the_readme_snippet_runs_against_served_modules(plain, serve, readme):
    remote, url = plain
    host = serve(url, sim="id=0,ch0=counter,ch1=counter;id=3,ch0=counter,ch1=counter",
                 remote=remote)
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    with open(os.path.join(root, readme), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    code = next(b for b in blocks if "quelbrin.remote" in b)
    code = code.replace("nats://127.0.0.1:4222", url).replace('"a"', repr(host.name))
    code += "print('done', acq.losses, acq.rate.hz > 0)\n"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, PYTHONPATH=os.path.join(root, "python")))
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().splitlines()[-1] == "done [] True", run.stdout


def test_a_program_that_ends_without_stopping_leaves_no_module_running(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    code = (f"import quelbrin.remote as qr\n"
            f"net = qr.connect({url!r})\n"
            f"net.module({host.name!r}, 2).start().read_frames(1000, timeout=10)\n")
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ,
                                              PYTHONPATH=os.path.join(here, "..")))
    assert run.returncode == 0, run.stderr
    assert remote.module(host.name, 2).status()["running"] is False
def test_a_readers_lease_holds_while_it_reads_and_its_end_frees_the_module(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    module = remote.module(host.name, 2)
    counter = Counter()
    with module.start(lease=1) as acq:
        until = time.monotonic() + 4  # four lease lengths, renewed by the reader
        while time.monotonic() < until:
            counter.frames_in(acq.read_frames(20_000, timeout=10))
        assert module.status()["running"] is True
        assert module.status()["lease"]["seconds"] == 1.0
    assert counter.frames >= 300_000 and acq.losses == []
    counter.check()
    assert module.status()["last_stop"] == "stop request"

    # A program that dies holding the lease: the host stops the module once it lapses.
    code = (f"import os, quelbrin.remote as qr\n"
            f"net = qr.connect({url!r})\n"
            f"net.module({host.name!r}, 2).start(lease=1).read_frames(1000, timeout=10)\n"
            f"os._exit(0)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, env=dict(os.environ,
                                              PYTHONPATH=os.path.join(os.path.dirname(
                                                  os.path.abspath(__file__)), "..")))
    assert run.returncode == 0, run.stderr
    deadline = time.monotonic() + 20
    while module.status()["running"] and time.monotonic() < deadline:
        time.sleep(0.05)
    status = module.status()
    assert status["running"] is False and status["last_stop"] == "lease expired", status
    with module.start(samples=1000) as again:
        assert len(again.read_frames(1000, timeout=10)) == 1000


def test_a_host_that_dies_ends_the_reading_with_the_reason(plain, serve):
    remote, url = plain
    host = serve(url, remote=remote)
    acq = remote.module(host.name, 2).start()
    acq.read_frames(10_000, timeout=10)
    host.proc.kill()
    host.proc.wait()
    started = time.monotonic()
    with pytest.raises(qr.RemoteError, match="stopped answering"):
        for _ in acq.stream(frames=True, tolerate_loss=True):
            pass
    assert time.monotonic() - started < 30


def test_a_python_reader_and_a_recorder_read_one_module_at_once(plain, serve, tmp_path):
    remote, url = plain
    host = serve(url, remote=remote)
    counter = Counter()
    with remote.module(host.name, 2).start(samples=200_000) as acq:
        out = tmp_path / "joined.raw"
        recorder = subprocess.Popen([os.environ["QUELBRIN_TOOL"], "acquire", "--nats", url,
                                     "--id", f"{host.name}:2", "--join", "-n", "50000",
                                     "-o", str(out), "-q"], stderr=subprocess.PIPE, text=True)
        counter.read(acq)
        _, err = recorder.communicate(timeout=60)
        assert recorder.returncode == 0, err
    assert counter.frames == 200_000 and counter.overruns() == counter.losses
    counter.check()
    recorded = numpy.fromfile(out, dtype="<u2").reshape(-1, 2)
    assert len(recorded) == 50_000
    assert ((numpy.diff(recorded[:, 0].astype(int)) % 65536) == 1).all()
