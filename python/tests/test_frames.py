"""Aligned frames, the frame callback, waiting for a module, the acquisition's rate, and
the durations and counts every call checks."""

from __future__ import annotations

import math
import threading
import time

import numpy
import pytest

import quelbrin
from quelbrin import ChannelMode, CountSelect
from test_acquisition import counter, produce


def frames_of(start, stop):
    c = counter(start, stop)
    return numpy.column_stack([c, c]).astype(numpy.int32)


def test_read_frames_pairs_the_channels_as_they_arrive(module, sim):
    m, handle = module
    acq = m.start()
    thread = threading.Thread(target=produce, args=(sim, handle, 120_000, 13_000))
    thread.start()
    first = acq.read_frames(50_000, timeout=30)
    rest = m.read_frames(70_000, timeout=30)  # the module's read is the same read
    thread.join()
    acq.stop()
    assert first.shape == (50_000, 2) and first.dtype == numpy.int32
    assert numpy.array_equal(numpy.concatenate([first, rest]), frames_of(0, 120_000))


def test_read_frames_times_out_with_what_arrived(module, sim):
    m, handle = module
    with m.start() as acq:
        sim.advance(handle, 300)
        sim.wait_delivered(handle, 300)
        with pytest.raises(quelbrin.ReadTimeoutError) as raised:
            acq.read_frames(500, timeout=0.05)
        assert numpy.array_equal(raised.value.data, frames_of(0, 300))
    assert acq.stopped and m.status().state == quelbrin.State.IDLE


def test_frame_stream_has_equal_channels_in_every_block(module, sim, lib):
    m, handle = module
    total = 200_000
    acq = m.start(total, count_select=CountSelect.COUNT1)
    thread = threading.Thread(target=produce, args=(sim, handle, total, 29_000))
    thread.start()
    blocks = list(acq.stream(max_block=17_000, frames=True, settle=2.0))
    thread.join()
    acq.stop()
    assert all(b.ndim == 2 and b.shape[1] == 2 and len(b) <= 17_000 for b in blocks)
    assert numpy.array_equal(numpy.concatenate(blocks), frames_of(0, total))


def test_frames_need_both_channels(module, sim):
    m, handle = module
    with m.start(channel_mode=ChannelMode.CHANNEL0_ONLY) as acq:
        with pytest.raises(quelbrin.ParamError):
            acq.read_frames(10, timeout=0)
        with pytest.raises(quelbrin.ParamError):
            next(m.stream(frames=True))
        with pytest.raises(quelbrin.ParamError):
            acq.on_frames(10, lambda f, lost: None)


def test_on_frames_hands_over_every_n_frames_in_order(module, sim):
    m, handle = module
    acq = m.start(25_500, count_select=CountSelect.COUNT1)
    batches = []
    threads = set()
    acq.on_frames(1000, lambda f, lost: (batches.append((f, lost)),
                                         threads.add(threading.get_ident())))
    assert acq.callback_running
    with pytest.raises(quelbrin.QuelbrinError):
        acq.read_frames(1, timeout=0)  # the callback takes the samples
    produce(sim, handle, 25_500, 4000)
    deadline = time.monotonic() + 20
    while acq.callback_running:  # it ends by itself once the module has ended
        assert time.monotonic() < deadline
        time.sleep(0.01)
    acq.stop()
    assert [len(f) for f, _ in batches] == [1000] * 25 + [500]
    assert all(lost == () for _, lost in batches)
    assert numpy.array_equal(numpy.concatenate([f for f, _ in batches]), frames_of(0, 25_500))
    assert threading.get_ident() not in threads


def hold_back_700_frames(module, sim):
    """An acquisition whose callback, stopped after its first batch of 1,000 frames, held
    700 more back."""
    m, handle = module
    acq = m.start()
    got = []
    acq.on_frames(1000, lambda f, lost: got.append(f))
    produce(sim, handle, 1700, 1700)
    deadline = time.monotonic() + 10
    while not got:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    acq.stop_callback()
    return acq


def test_stopping_the_callback_keeps_what_it_had_not_handed_over(module, sim):
    acq = hold_back_700_frames(module, sim)
    assert numpy.array_equal(acq.read_frames(700, timeout=5), frames_of(1000, 1700))
    acq.stop()


def test_frames_held_back_come_first_also_in_reads_smaller_than_them(module, sim):
    acq = hold_back_700_frames(module, sim)
    handle = module[1]
    produce(sim, handle, 300, 300)
    sim.wait_delivered(handle, 2000)
    pieces = [acq.read_frames(n, timeout=5) for n in (250, 250, 450, 50)]
    acq.stop()
    assert [len(p) for p in pieces] == [250, 250, 450, 50]
    assert numpy.array_equal(numpy.concatenate(pieces), frames_of(1000, 2000))


def test_what_the_callback_raises_comes_back_from_stop(module, sim):
    m, handle = module
    acq = m.start()

    def fails(frames, lost):
        raise RuntimeError("from the callback")

    acq.on_frames(10, fails)
    sim.advance(handle, 10)
    deadline = time.monotonic() + 10
    while acq.callback_running:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    with pytest.raises(RuntimeError, match="from the callback"):
        acq.stop()
    assert acq.stopped and m.status().state == quelbrin.State.IDLE


def test_the_callback_is_told_of_a_loss(module, sim):
    m, handle = module
    acq = m.start()
    told = []
    acq.on_frames(100_000, lambda f, lost: told.append((len(f), lost)))
    sim.advance(handle, 50)
    sim.wait_delivered(handle, 50)
    sim.c.qsim_force_status(handle, 0x07)  # channel 1 overran
    deadline = time.monotonic() + 10
    while not told:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    sim.c.qsim_force_status(handle, -1)
    acq.stop()
    assert told[0][1] == (1,)
    assert acq.loss == (1,)


def test_an_overrun_seen_just_before_the_stop_is_kept(module, sim):
    m, handle = module
    acq = m.start()
    sim.advance(handle, 20)
    sim.wait_delivered(handle, 20)
    sim.c.qsim_force_status(handle, 0x0B)  # channel 0, while acquiring
    acq.stop()
    sim.c.qsim_force_status(handle, -1)
    assert acq.loss == (0,)
    assert m.status().overrun == (False, False)  # an idle module reports no flags
    assert numpy.array_equal(m.read_exactly(1, 20), counter(0, 20))
    with pytest.raises(quelbrin.DataLossError) as raised:
        m.read_exactly(0, 20)
    assert raised.value.channels == (0,)
    m.start()  # a new start forgets it
    assert m.read_exactly(0, 0) is not None
    m.stop()


def test_wait_for_module(sim, lib):
    with pytest.raises(quelbrin.NoDeviceError):
        lib.wait_for_module(4, timeout=0.05)
    timer = threading.Timer(0.1, lambda: sim.plug(4, wait=False))
    timer.start()
    try:
        assert lib.wait_for_module(4, timeout=10).id == 4
    finally:
        timer.join()
    with pytest.raises(quelbrin.IdError):
        lib.wait_for_module(16)


def test_rate_declared_or_measured(sim, lib):
    sim.plug(0, rate=200_000)
    m = lib.module(0)
    with m.start(rate=200_000) as acq:
        assert acq.rate == quelbrin.Rate(200_000, "declared")
    acq = m.start()
    assert acq.rate == quelbrin.Rate(None, "unknown")
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        m.read(0)
        time.sleep(0.01)
    rate = acq.rate
    acq.stop()
    assert rate.source == "measured"
    assert 100_000 < rate.hz < 300_000, rate  # the simulated clock runs in real time
    # Looks after the end bring nothing new and leave the measured rate as it was.
    with m.start(40_000, count_select=CountSelect.COUNT1) as acq:
        assert sum(len(f) for f in acq.stream(frames=True)) == 40_000
        for _ in range(30):
            m.read(0)
            time.sleep(0.01)
        assert 150_000 < acq.rate.hz < 300_000, acq.rate


BAD_SECONDS = [float("nan"), float("inf"), -float("inf"), -0.5]


@pytest.mark.parametrize("bad", BAD_SECONDS, ids=["nan", "inf", "-inf", "negative"])
def test_durations_must_be_finite_and_not_negative(module, sim, lib, bad):
    m, handle = module
    acq = m.start()
    calls = [
        lambda: m.read_exactly(0, 5, timeout=bad),
        lambda: m.read_exactly(0, 5, poll=bad),
        lambda: acq.read_frames(5, timeout=bad),
        lambda: next(m.stream(timeout=bad)),
        lambda: next(m.stream(settle=bad)),
        lambda: next(m.stream(poll=bad)),
        lambda: acq.on_frames(10, lambda f, lost: None, poll=bad),
        lambda: lib.present(wait=bad),
        lambda: lib.module(0, wait=bad),
        lambda: lib.wait_for_module(0, timeout=bad),
        lambda: m.start(rate=bad),
    ]
    for call in calls:
        started = time.monotonic()
        with pytest.raises(quelbrin.ParamError):
            call()
        assert time.monotonic() - started < 1.0
    acq.stop()


def test_counts_must_not_be_negative(module, sim):
    m, handle = module
    acq = m.start()
    for call in (lambda: m.read_exactly(0, -1), lambda: acq.read_frames(-1),
                 lambda: m.read(0, -5), lambda: acq.on_frames(0, lambda f, lost: None)):
        with pytest.raises(quelbrin.ParamError):
            call()
    with pytest.raises(TypeError):
        acq.read_frames(2.5)
    with pytest.raises(quelbrin.ParamError):
        m.start(rate=0)
    assert math.isclose(len(acq.read_frames(0, timeout=0)), 0)
    acq.stop()


def test_closing_the_library_ends_a_running_callback(module, sim, lib):
    m, handle = module
    acq = m.start()
    acq.on_frames(1000, lambda f, lost: None)
    sim.advance(handle, 500)
    lib.close()  # the callback's thread must not call into a library closing under it
    assert not acq.callback_running
    acq.stop_callback()  # it ended at the close, not by failing on a closed library
