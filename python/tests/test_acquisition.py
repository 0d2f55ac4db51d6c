"""Acquisition: reading, waiting for samples, streaming, and losses that must not pass."""

from __future__ import annotations

import threading
import time

import numpy
import pytest

import quelbrin
from quelbrin import ChannelMode, CountSelect, State


def counter(start, stop):
    """What the simulated counter source produces for samples start..stop-1."""
    return numpy.arange(start, stop, dtype=numpy.int64) % 65536


def test_read_takes_the_oldest_waiting_samples(module, sim):
    m, handle = module
    first = m.read(0)
    assert first.dtype == numpy.int32 and len(first) == 0  # before any start
    m.start()
    sim.advance(handle, 1000)
    wait_waiting(m, 1000, 1000)
    part = m.read(0, 300)
    assert numpy.array_equal(part, counter(0, 300))
    assert m.waiting()[:2] == (700, 1000)
    assert numpy.array_equal(m.read(0), counter(300, 1000))
    assert len(m.read(0, 5)) == 0  # nothing more waits
    m.stop()
    # What was taken in stays readable after the stop, until the next start.
    assert numpy.array_equal(m.read(1, 10**9), counter(0, 1000))
    m.start()  # discards what was left
    assert m.waiting()[:2] == (0, 0)
    assert len(m.read(1)) == 0
    m.stop()


def test_waiting_reports_both_fill_percentages_in_order(module, sim):
    m, handle = module
    m.start()
    sim.c.qsim_force_counts(handle, 524288, 104858)  # 50 % and 10 % of the module's FIFO
    deadline = time.monotonic() + 10
    while m.waiting()[2:] != (50, 10):
        assert time.monotonic() < deadline, m.waiting()
    m.stop()


def test_status_follows_the_acquisition(module, sim):
    m, handle = module
    assert m.status() == (State.IDLE, False, False)
    m.start(100, count_select=CountSelect.COUNT1)
    assert m.status().state == State.ACQUIRING
    sim.advance(handle, 100)  # the simulated module ends by itself after its count
    assert m.status().state == State.IDLE
    m.stop()


def wait_waiting(m, samples0, samples1):
    """Waits until the library holds that many samples per channel (the worker pushes a
    block a moment after the module has handed it out)."""
    deadline = time.monotonic() + 10
    while m.waiting()[:2] != (samples0, samples1):
        assert time.monotonic() < deadline, m.waiting()
        time.sleep(0.001)


def produce(sim, handle, total, chunk):
    """Advances the manual clock in steps, letting the worker fetch each one."""
    done = 0
    while done < total:
        step = min(chunk, total - done)
        sim.advance(handle, step)
        done += step
        sim.wait_delivered(handle, done)


@pytest.mark.parametrize("ending", ["module ends its count", "stop from another thread"])
def test_stream_delivers_the_counter_complete_and_in_order(module, sim, lib, ending):
    m, handle = module
    total = 250_000  # several wraps of the 16-bit counter, several worker blocks
    if ending == "module ends its count":
        m.start(total, count_select=CountSelect.COUNT1)
    else:
        m.start()

    def producer():
        produce(sim, handle, total, 37_000)
        if ending == "stop from another thread":
            lib.module(0, wait=0).stop()  # another object for the same module

    thread = threading.Thread(target=producer)
    thread.start()
    blocks = list(m.stream(max_block=20_000, settle=2.0))  # generous under load
    thread.join()
    m.stop()
    assert all(len(b.ch0) <= 20_000 and len(b.ch1) <= 20_000 for b in blocks)
    for ch in (0, 1):
        got = numpy.concatenate([b[ch] for b in blocks])
        assert got.dtype == numpy.int32
        assert numpy.array_equal(got, counter(0, total)), f"channel {ch}"


def test_stream_of_channel_0_only(module, sim):
    m, handle = module
    m.start(5000, count_select=CountSelect.COUNT1, channel_mode=ChannelMode.CHANNEL0_ONLY)
    sim.advance(handle, 5000)
    blocks = list(m.stream(settle=2.0))
    m.stop()
    assert numpy.array_equal(numpy.concatenate([b.ch0 for b in blocks]), counter(0, 5000))
    assert sum(len(b.ch1) for b in blocks) == 0
    assert m.waiting().fill1 == 0


def test_stream_times_out_without_samples(module, sim):
    m, handle = module
    m.start()
    with pytest.raises(quelbrin.ReadTimeoutError):
        next(m.stream(timeout=0.05))
    m.stop()


def test_read_exactly_waits_for_samples_still_coming(module, sim):
    m, handle = module
    m.start()
    thread = threading.Thread(target=produce, args=(sim, handle, 120_000, 10_000))
    thread.start()
    got = m.read_exactly(1, 120_000, timeout=30)
    thread.join()
    m.stop()
    assert numpy.array_equal(got, counter(0, 120_000))


def test_read_exactly_times_out_with_what_arrived(module, sim):
    m, handle = module
    m.start()
    sim.advance(handle, 5)
    wait_waiting(m, 5, 5)
    with pytest.raises(quelbrin.ReadTimeoutError) as raised:
        m.read_exactly(0, 10, timeout=0.05)
    assert isinstance(raised.value, TimeoutError)
    assert numpy.array_equal(raised.value.data, counter(0, 5))
    sim.advance(handle, 5)  # the five missing ones are not lost: the next read has them
    assert numpy.array_equal(m.read_exactly(0, 5), counter(5, 10))
    m.stop()


# Status bytes of an acquiring module with overrun flags, and the channels they name.
OVERRUNS = [(0x0B, (0,)), (0x07, (1,)), (0x0F, (0, 1))]


@pytest.mark.parametrize("status_byte, lost", OVERRUNS)
def test_module_overrun_raises_data_loss(module, sim, status_byte, lost):
    m, handle = module
    m.start()
    sim.advance(handle, 100)
    wait_waiting(m, 100, 100)
    sim.c.qsim_force_status(handle, status_byte)
    with pytest.raises(quelbrin.DataLossError) as raised:
        next(m.stream())
    assert raised.value.channels == lost
    assert len(raised.value.data.ch0) == 100  # what was read comes with the error
    sim.advance(handle, 10)
    wait_waiting(m, 10, 10)
    for ch in (0, 1):
        if ch in lost:
            with pytest.raises(quelbrin.DataLossError) as raised:
                m.read_exactly(ch, 10)
            assert numpy.array_equal(raised.value.data, counter(100, 110))
        else:
            assert numpy.array_equal(m.read_exactly(ch, 10), counter(100, 110))
    sim.advance(handle, 10)
    wait_waiting(m, 10, 10)
    tolerated = m.read_exactly(lost[0], 10, tolerate_overrun=True)
    assert numpy.array_equal(tolerated, counter(110, 120))
    sim.c.qsim_force_status(handle, -1)
    m.stop()


def test_full_ring_is_a_loss_even_unreported(module, sim):
    m, handle = module
    m.start()
    # Nobody reads: the ring of 2,097,152 samples per channel fills and drops the rest.
    produce(sim, handle, quelbrin.RING_CAPACITY + 1000, 1_000_000)
    wait_waiting(m, quelbrin.RING_CAPACITY, quelbrin.RING_CAPACITY)
    assert m.status().overrun == (True, True)
    m.stop()  # an idle module reports no overrun flags; the full ring still tells
    assert m.status() == (State.IDLE, False, False)
    with pytest.raises(quelbrin.DataLossError) as raised:
        m.read_exactly(0, 10)
    assert raised.value.channels == (0,)
    assert numpy.array_equal(raised.value.data, counter(0, 10))
    with pytest.raises(quelbrin.DataLossError) as raised:
        next(m.stream())
    # Channel 0 is no longer full, but its loss was seen before the stop and is kept.
    assert raised.value.channels == (0, 1)
