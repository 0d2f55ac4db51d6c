"""The simulated kit's control API (quelbrin_sim.h) through ctypes, for the tests.

The kit library must be the very file the quelbrin library was loaded with: the process
then holds one copy, and what the tests plug is what the library sees.
"""

from __future__ import annotations

import ctypes
import re
import time
from pathlib import Path
from typing import Optional

SOURCE_COUNTER, SOURCE_SINE, SOURCE_SQUARE, SOURCE_NOISE, SOURCE_CONSTANT = range(5)
DIR_WRITE, DIR_READ, DIR_ANY = 1, 2, 3
FAULT_ERROR, FAULT_SHORT, FAULT_LONG, FAULT_TIMEOUT, FAULT_BLOCK, FAULT_UNPLUG = range(1, 7)
STATUS_ERROR = 0x20000001
FIFO_SAMPLES = 1_048_576
VENDOR_ID, PRODUCT_ID = 0x1D50, 0x6A71



def _wire_encoding() -> tuple[dict[str, int], int]:
    """The command codes (by snake_case name) and the OUT pipe, read from the one definition
    of the module protocol's encoding, kit/include/kit_wire.h."""
    header = Path(__file__).resolve().parents[2] / "kit" / "include" / "kit_wire.h"
    text = header.read_text()
    found = re.findall(r"constexpr uint8_t Cmd(\w+) = 0x([0-9A-Fa-f]+);", text)
    commands = {re.sub(r"(?<!^)([A-Z])", r"_\1", name).lower(): int(value, 16)
                for name, value in found}
    pipe_out = re.search(r"constexpr uint32_t PIPE_OUT = 0x([0-9A-Fa-f]+);", text)
    if not commands or pipe_out is None:
        raise RuntimeError(f"{header}: no command codes or OUT pipe found")
    return commands, int(pipe_out.group(1), 16)


# Command codes of the module protocol, for faults aimed at one exchange.
CMD, PIPE_OUT = _wire_encoding()


class Signal(ctypes.Structure):
    _fields_ = [("source", ctypes.c_int32), ("frequency", ctypes.c_double),
                ("amplitude", ctypes.c_double), ("offset", ctypes.c_double),
                ("seed", ctypes.c_uint32), ("path", ctypes.c_char * 260),
                ("loop", ctypes.c_int32), ("channel", ctypes.c_int32)]


class ModuleConfig(ctypes.Structure):
    _fields_ = [("reportedId", ctypes.c_uint32), ("vendorId", ctypes.c_uint16),
                ("productId", ctypes.c_uint16), ("sampleRate", ctypes.c_double),
                ("signal", Signal * 2), ("dioInput", ctypes.c_uint8),
                ("dioLoopback", ctypes.c_int32), ("failIdQuery", ctypes.c_int32)]


class ModuleState(ctypes.Structure):
    _fields_ = [("plugged", ctypes.c_int32), ("clockCode", ctypes.c_uint8),
                ("clockValue", ctypes.c_uint8), ("clockParam", ctypes.c_uint8),
                ("level", ctypes.c_int32), ("band", ctypes.c_int32),
                ("inputType", ctypes.c_uint8 * 2), ("dioOutput", ctypes.c_uint8),
                ("statusByte", ctypes.c_uint8), ("fifoCount", ctypes.c_int32 * 2),
                ("overrun", ctypes.c_int32 * 2), ("count1", ctypes.c_uint32),
                ("count2", ctypes.c_uint32), ("option", ctypes.c_uint8),
                ("countSel", ctypes.c_uint8), ("sampleRate", ctypes.c_double),
                ("produced", ctypes.c_uint64 * 2), ("delivered", ctypes.c_uint64 * 2)]


class LogEntry(ctypes.Structure):
    _fields_ = [("pipe", ctypes.c_uint32), ("length", ctypes.c_uint32),
                ("moved", ctypes.c_uint32), ("status", ctypes.c_uint32),
                ("bytes", ctypes.c_uint8 * 16)]


_i32 = ctypes.c_int32
_PROTOTYPES = {
    "qsim_default_config": (None, [ctypes.POINTER(ModuleConfig)]),
    "qsim_plug": (_i32, [ctypes.POINTER(ModuleConfig)]),
    "qsim_unplug": (_i32, [_i32]),
    "qsim_reset": (None, []),
    "qsim_wait_idle": (_i32, [_i32]),
    "qsim_state": (_i32, [_i32, ctypes.POINTER(ModuleState)]),
    "qsim_set_rate": (_i32, [_i32, ctypes.c_double]),
    "qsim_advance": (_i32, [_i32, ctypes.c_uint32]),
    "qsim_set_dio_input": (_i32, [_i32, ctypes.c_uint8]),
    "qsim_force_status": (_i32, [_i32, _i32]),
    "qsim_force_counts": (_i32, [_i32, _i32, _i32]),
    "qsim_log_count": (_i32, [_i32]),
    "qsim_log_get": (_i32, [_i32, _i32, ctypes.POINTER(LogEntry)]),
    "qsim_log_clear": (None, [_i32]),
    "qsim_fault": (_i32, [_i32, _i32, _i32, _i32, _i32, _i32]),
    "qsim_clear_faults": (None, [_i32]),
    "qsim_fail_init": (None, [ctypes.c_uint32]),
    "qsim_fail_thread_start": (None, [_i32]),
    "qsim_live_threads": (_i32, []),
    "qsim_live_mutexes": (_i32, []),
}

WAIT_MS = 10_000


class Sim:
    """The control API, with the few conveniences the tests share."""

    def __init__(self, path: str) -> None:
        self.c = ctypes.CDLL(path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            fn = getattr(self.c, name)
            fn.restype, fn.argtypes = restype, argtypes
        probe = ModuleConfig()
        self.c.qsim_default_config(ctypes.byref(probe))
        # A layout that drifted from the header shows here rather than as odd test failures.
        if (probe.vendorId, probe.productId, probe.sampleRate) != (VENDOR_ID, PRODUCT_ID,
                                                                  100000.0):
            raise RuntimeError("QsimModuleConfig layout does not match quelbrin_sim.h")

    def config(self, id: int = 0, rate: float = 0.0, **fields: object) -> ModuleConfig:
        """A module configuration: counters on both channels, manual clock by default."""
        c = ModuleConfig()
        self.c.qsim_default_config(ctypes.byref(c))
        c.reportedId = id
        c.sampleRate = rate
        for key, value in fields.items():
            setattr(c, key, value)
        return c

    def plug(self, id: int = 0, rate: float = 0.0, wait: bool = True,
             **fields: object) -> int:
        """Plugs a module; with `wait`, returns once the kit has offered it."""
        handle = self.c.qsim_plug(ctypes.byref(self.config(id, rate, **fields)))
        assert handle != 0, "the simulated bus refused the module"
        if wait:
            self.idle()
        return handle

    def unplug(self, handle: int) -> None:
        assert self.c.qsim_unplug(handle) == 0
        self.idle()

    def idle(self) -> None:
        assert self.c.qsim_wait_idle(WAIT_MS) == 0, "attach/detach handling timed out"

    def state(self, handle: int) -> ModuleState:
        s = ModuleState()
        assert self.c.qsim_state(handle, ctypes.byref(s)) == 0
        return s

    def advance(self, handle: int, samples: int) -> None:
        assert self.c.qsim_advance(handle, samples) == 0

    def wait_delivered(self, handle: int, samples: int, channels: tuple = (0, 1),
                       timeout: float = 10.0) -> None:
        """Waits until the library's worker has fetched `samples` of each channel."""
        deadline = time.monotonic() + timeout
        while any(self.state(handle).delivered[c] < samples for c in channels):
            assert time.monotonic() < deadline, "the worker did not fetch the samples"
            time.sleep(0.001)

    def writes(self, handle: int) -> int:
        """How many writes (requests) the module has received since the log was cleared."""
        entry = LogEntry()
        count = 0
        for i in range(self.c.qsim_log_count(handle)):
            if self.c.qsim_log_get(handle, i, ctypes.byref(entry)) == 0 and entry.pipe == PIPE_OUT:
                count += 1
        return count

    def fault(self, handle: int, command: Optional[str], fault: int = FAULT_ERROR,
              direction: int = DIR_ANY, value: int = 0, skip: int = 0) -> None:
        code = -1 if command is None else CMD[command]
        assert self.c.qsim_fault(handle, direction, code, fault, value, skip) == 0
