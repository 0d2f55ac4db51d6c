"""Configuration and digital I/O of a module, and how every failure is reported."""

from __future__ import annotations

import pytest

import quelbrin
from quelbrin import ChannelMode, CountSelect, State
import qsim


def test_settings_reach_the_module(sim, lib):
    handle = sim.plug(0)
    module = lib.module(0)
    module.select_clock(3, 5, 2)
    module.set_threshold(1000, 20)
    module.set_input_types(1, 0)
    state = sim.state(handle)
    assert (state.clockCode, state.clockValue, state.clockParam) == (0x08, 5, 2)
    assert (state.level, state.band) == (1000, 20)
    assert list(state.inputType) == [1, 0]
    assert module.input_types() == (1, 0)
    module.set_input_types(0, 1)
    assert module.input_types() == (0, 1)


@pytest.mark.parametrize("value", [0, 0x5A, 0xA5, 255])
def test_digital_port_round_trip(sim, lib, value):
    handle = sim.plug(0, dioLoopback=1)
    module = lib.module(0)
    module.write_dio(value)
    assert sim.state(handle).dioOutput == value
    assert module.read_dio() == value


def test_digital_input_as_the_module_reports_it(sim, lib):
    handle = sim.plug(0)
    module = lib.module(0)
    for value in (0x00, 0x81, 0xFF):
        sim.c.qsim_set_dio_input(handle, value)
        assert module.read_dio() == value


def test_trigger_releases_a_start_that_waits_for_it(sim, lib):
    sim.plug(0)
    module = lib.module(0)
    module.start(option=1)
    assert module.status().state == State.WAITING
    module.trigger()
    assert module.status().state == State.ACQUIRING
    module.stop()
    assert module.status().state == State.IDLE


def test_start_sends_the_count_in_the_selected_field(sim, lib):
    handle = sim.plug(0)
    module = lib.module(0)
    for count, select, fields in [(1000, CountSelect.COUNT2, (0, 1000)),
                                  (quelbrin.MAX_COUNT, CountSelect.COUNT1,
                                   (quelbrin.MAX_COUNT, 0))]:
        module.start(count, count_select=select, option=3)
        state = sim.state(handle)
        assert (state.count1, state.count2) == fields
        assert (state.countSel, state.option) == (select, 3)
        module.stop()


# (call, arguments) that the library refuses with result 8, and those the package refuses
# itself because the value does not fit the C argument (a byte of 256 would arrive as 0).
LIBRARY_REFUSES = [
    ("select_clock", (6, 0, 0)), ("select_clock", (0, 6, 0)), ("select_clock", (0, 200, 0)),
    ("select_clock", (5, 24, 9)), ("set_threshold", (0, 0)), ("set_threshold", (65535, 0)),
    ("set_threshold", (1, -1)), ("set_threshold", (1, 3278)), ("set_input_types", (2, 0)),
    ("set_input_types", (0, 2)), ("read", (2,)), ("read_exactly", (2, 1)),
    ("start", (0,), {"count_select": CountSelect.COUNT1}),
    ("start", (quelbrin.MAX_COUNT + 1,)), ("start", (-1,)), ("start", (0,), {"option": 4}),
    ("start", (0,), {"count_select": 2}), ("start", (0,), {"channel_mode": 2}),
]
PACKAGE_REFUSES = [
    ("write_dio", (256,)), ("write_dio", (-1,)), ("select_clock", (256, 7, 0)),
    ("set_input_types", (257, 0)), ("set_threshold", (2**31, 0)), ("read", (256,)),
    ("read", (0, -1)), ("start", (2**32,)), ("start", (0,), {"option": 260}),
    ("read_exactly", (0, -5)), ("stream", (0,)),
]


@pytest.mark.parametrize("case", LIBRARY_REFUSES + PACKAGE_REFUSES,
                         ids=lambda c: f"{c[0]}{c[1]}{c[2] if len(c) > 2 else ''}")
def test_bad_parameters_raise_and_send_nothing(sim, lib, case):
    name, args = case[0], case[1]
    kwargs = case[2] if len(case) > 2 else {}
    handle = sim.plug(0)
    module = lib.module(0)
    sim.c.qsim_log_clear(handle)
    with pytest.raises(quelbrin.ParamError) as raised:
        result = getattr(module, name)(*args, **kwargs)
        if name == "stream":
            next(result)
    assert raised.value.code == 8
    assert isinstance(raised.value, ValueError)
    assert sim.writes(handle) == 0, "a refused call must send nothing"
    assert sim.state(handle).statusByte == 0, "a refused start must not start"


def test_non_integers_are_refused(sim, lib):
    sim.plug(0)
    module = lib.module(0)
    with pytest.raises(TypeError):
        module.write_dio(1.5)
    with pytest.raises(TypeError):
        module.start("100")


@pytest.mark.parametrize("ident", [16, -1, 32767])
def test_bad_id_is_the_library_answer(sim, lib, ident):
    sim.plug(0)
    with pytest.raises(quelbrin.IdError) as raised:
        lib.module(ident, wait=0).trigger()
    assert raised.value.code == 1
    assert raised.value.function == "Quelbrin_Trigger"
    assert "QUELBRIN_ERR_ID" in str(raised.value)


def test_absent_module_and_one_that_leaves(sim, lib):
    handle = sim.plug(0)
    module = lib.module(0)
    with pytest.raises(quelbrin.NoDeviceError) as raised:
        lib.module(4, wait=0).read_dio()
    assert raised.value.code == 6
    module.start()
    sim.unplug(handle)
    for call in (module.read_dio, module.status, module.waiting, lambda: module.read(0),
                 module.stop):
        with pytest.raises(quelbrin.NoDeviceError):
            call()


# Each call and the command whose exchange fails under it.
TRANSFER_CASES = [
    (lambda m: m.read_dio(), "dio_read"), (lambda m: m.write_dio(1), "dio_write"),
    (lambda m: m.select_clock(0, 7, 0), "clock_select"),
    (lambda m: m.set_threshold(1, 0), "th_level_set"),
    (lambda m: m.set_input_types(0, 0), "input_type"),
    (lambda m: m.input_types(), "check_input_type"), (lambda m: m.trigger(), "trigger"),
    (lambda m: m.start(), "adc_start"), (lambda m: m.stop(), "adc_stop"),
    (lambda m: m.status(), "status"),
]


@pytest.mark.parametrize("call, command", TRANSFER_CASES, ids=[c for _, c in TRANSFER_CASES])
@pytest.mark.parametrize("direction", [qsim.DIR_WRITE, qsim.DIR_READ], ids=["write", "read"])
def test_failed_exchange_raises_transfer_error(sim, lib, call, command, direction):
    handle = sim.plug(0)
    module = lib.module(0)
    sim.fault(handle, command, qsim.FAULT_ERROR, direction)
    with pytest.raises(quelbrin.TransferError) as raised:
        call(module)
    assert raised.value.code == 9
    assert "result 9 (QUELBRIN_ERR_TRANSFER)" in str(raised.value)
    call(module)  # the fault fires once; the same call then succeeds
    module.stop()


def test_worker_that_cannot_start_raises_thread_error(sim, lib):
    handle = sim.plug(0)
    module = lib.module(0)
    sim.c.qsim_fail_thread_start(1)
    with pytest.raises(quelbrin.ThreadError) as raised:
        module.start(channel_mode=ChannelMode.BOTH)
    assert raised.value.code == 99
    assert sim.state(handle).statusByte & 0x01, "the module was told to start"
    assert sim.c.qsim_live_threads() == 0
    module.stop()  # leaves the started-without-worker condition
    module.start()
    sim.advance(handle, 10)
    assert list(module.read_exactly(0, 10)) == list(range(10))
    module.stop()


def test_unknown_result_code_still_raises():
    error = quelbrin.errors.error_for(42, "Quelbrin_Trigger", "Id=0")
    assert type(error) is quelbrin.QuelbrinError
    assert error.code == 42 and "unknown result 42" in str(error)
