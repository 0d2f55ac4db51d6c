"""The library session and its modules."""

from __future__ import annotations

import atexit
import ctypes
import enum
import operator
import threading
import time
import weakref
from typing import Any, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

from . import _loader, _samples
from ._checks import count as _count_arg, optional_seconds, seconds
from ._samples import Samples
from .acquisition import Acquisition, _RateMeter
from .errors import (AlreadyOpenError, DataLossError, IdError, LoadError, NoDeviceError,
                     NotLoadedError, ParamError, QuelbrinError, ReadTimeoutError, error_for)

#: Device IDs run from 0 to this bound, exclusive.
MODULE_COUNT = 16
#: Samples each channel's ring in the library holds; a full ring drops what follows.
RING_CAPACITY = 2_097_152
#: The largest count of an acquisition start.
MAX_COUNT = 1_048_576
#: How long present() and module() wait for modules by default, in seconds. The USB kit
#: reports modules on its own thread shortly after the library opens.
DEFAULT_WAIT = 1.0
#: How long the set of present modules must stay unchanged before present() trusts it.
_SETTLE = 0.05
#: Pause between polls of the library while waiting for samples, in seconds.
DEFAULT_POLL = 0.002
#: Samples that came within this many seconds count as still coming: frame reads then
#: pause a tenth of their poll.
_FLOWING = 0.01


class State(enum.IntEnum):
    """A module's acquisition state, as Quelbrin_Status_Get reports it."""
    IDLE = 0       #: not acquiring
    WAITING = 1    #: started, waiting for its trigger
    ACQUIRING = 2  #: taking samples


class ChannelMode(enum.IntEnum):
    """Which channels an acquisition takes."""
    BOTH = 0           #: channels 0 and 1
    CHANNEL0_ONLY = 1  #: channel 0 only; channel 1 receives nothing


class CountSelect(enum.IntEnum):
    """Which of the start command's two count fields carries the count."""
    COUNT2 = 0  #: the second field (0 to 1,048,576)
    COUNT1 = 1  #: the first field (1 to 1,048,576)


class Status(NamedTuple):
    """A module's acquisition state and per-channel overrun flags.

    The overrun flags are reported only while the module is acquiring (State.ACQUIRING);
    in the other states they read False. A flag covers the module's own buffer and the
    library's ring, and stays set until the next start.
    """
    state: State
    overrun0: bool
    overrun1: bool

    @property
    def overrun(self) -> Tuple[bool, bool]:
        """Both flags, indexed by channel."""
        return (self.overrun0, self.overrun1)


class Waiting(NamedTuple):
    """Samples waiting in the library per channel, and the module's fill percentages
    (0 to 100, of its 1,048,576-sample buffer per channel) as last seen."""
    samples0: int
    samples1: int
    fill0: int
    fill1: int


class Block(NamedTuple):
    """One block of a stream: the samples of each channel that arrived since the last."""
    ch0: Samples
    ch1: Samples


def _integer(value: object, name: str) -> int:
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _fit(value: object, name: str, low: int, high: int, kind: str) -> int:
    """`value` as an int of the C argument's range; ParamError instead of a silent wrap."""
    v = _integer(value, name)
    if not low <= v <= high:
        raise ParamError(f"{name}={v} does not fit the library's {kind} argument "
                         f"({low} to {high}); nothing was sent")
    return v


def _byte(value: object, name: str) -> int:
    return _fit(value, name, 0, 255, "byte")


def _int32(value: object, name: str) -> int:
    return _fit(value, name, -2**31, 2**31 - 1, "32-bit")


_session_lock = threading.Lock()
_session: Optional["Library"] = None


def open(path: Optional[str] = None) -> "Library":  # noqa: A001 - the natural name here
    """Opens the library and returns its session; use it as a context manager.

    Args:
        path: the library file (or its folder). Without it: QUELBRIN_LIBRARY, then the
            package's own folder, then the system's search path.

    Raises:
        AlreadyOpenError: a session is open in this process already (the library holds one
            state per process); close it first.
        LibraryNotFoundError: no library could be loaded; the message names what was tried.
        LoadError: Quelbrin_Load answered a nonzero status; the library stays closed.
    """
    global _session
    with _session_lock:
        if _session is not None:
            raise AlreadyOpenError(
                f"the library is already open in this process (from {_session.path}); "
                "close that session first")
        lib, where = _loader.load(path)
        status = lib.Quelbrin_Load()
        if status != 0:
            raise LoadError(status)
        _session = Library(lib, where)
        return _session


@atexit.register
def _close_at_exit() -> None:
    # Unload joins the acquisition workers; leaving them to the interpreter's exit is a race.
    session = _session
    if session is not None:
        session.close()


class Library:
    """An open session of the library. Made by :func:`quelbrin.open`.

    Closing it (leaving the ``with`` block, or :meth:`close`) stops every acquisition
    worker, forgets every module and frees the library's memory; the modules are not told
    to stop. Call open and close while no other thread uses the library.
    """

    def __init__(self, lib: ctypes.CDLL, path: str) -> None:
        self._lib = lib
        self._open = True
        # stop() calls per device ID, so that a stream sees a stop from any thread and
        # through any Module object of the same ID.
        self._stops = [0] * MODULE_COUNT
        # Acquisitions whose frame callback may be running.
        self._callbacks: "weakref.WeakSet[Acquisition]" = weakref.WeakSet()
        # Per device ID, since its last start: the channels seen to lose samples (kept
        # after the stop, when the module no longer reports its flags), the frame reader's
        # unpaired samples, and the samples that arrived over time (the measured rate).
        self._seen: List[Set[int]] = [set() for _ in range(MODULE_COUNT)]
        self._readers: List[Optional["_FrameReader"]] = [None] * MODULE_COUNT
        self._meters: List[_RateMeter] = [_RateMeter() for _ in range(MODULE_COUNT)]
        self._taken0 = [0] * MODULE_COUNT
        self._modes = [int(ChannelMode.BOTH)] * MODULE_COUNT
        #: The library file this session loaded.
        self.path: str = path
        #: The USB kit serving the modules, as the kit says (a :class:`quelbrin.Kit`).
        self.kit: "_loader.Kit" = _loader.kit_identity(lib)

    def __enter__(self) -> "Library":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"<quelbrin.Library {'open' if self._open else 'closed'} from {self.path!r}, "
                f"{self.kit}>")

    @property
    def is_open(self) -> bool:
        """True until the session is closed."""
        return self._open

    def close(self) -> None:
        """Closes the library (Quelbrin_Unload). Does nothing when already closed."""
        global _session
        with _session_lock:
            if not self._open:
                return
            # A frame callback's thread calls into the library: it ends before the library
            # closes under it. What it raised stays for its acquisition's stop().
            for acquisition in list(self._callbacks):
                acquisition._end_thread()
            self._lib.Quelbrin_Unload()
            self._open = False
            if _session is self:
                _session = None

    def _check_open(self, function: str) -> None:
        if not self._open:
            raise NotLoadedError(f"{function}: this library session is closed", code=2,
                                 function=function)

    def _present_now(self) -> List[int]:
        self._check_open("Quelbrin_Chk")
        return [i for i in range(MODULE_COUNT) if self._lib.Quelbrin_Chk(i) == 0]

    def present(self, wait: float = DEFAULT_WAIT) -> List[int]:
        """The IDs of the modules present, in ascending order.

        Modules appear a moment after the library opens, as the USB kit reports them. With
        `wait` above 0 this waits up to that many seconds for the first module, and then
        until the set has stayed the same for a short moment; with 0 it answers at once.
        """
        wait = seconds(wait, "wait")
        deadline = time.monotonic() + wait
        ids = self._present_now()
        if wait <= 0:
            return ids
        stable_since = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= deadline or (ids and now - stable_since >= _SETTLE):
                return ids
            time.sleep(0.005)
            latest = self._present_now()
            if latest != ids:
                ids, stable_since = latest, time.monotonic()

    def module(self, id: int, wait: float = DEFAULT_WAIT) -> "Module":
        """The module with this device ID (0 to 15).

        With `wait` above 0, waits up to that many seconds for it to be present and raises
        NoDeviceError if it is not; IdError for an ID outside 0 to 15. With `wait` 0 nothing
        is checked here and the module's own calls report what the library answers.
        """
        ident = _fit(id, "id", -2**15, 2**15 - 1, "16-bit ID")
        wait = seconds(wait, "wait")
        if wait > 0:
            return self.wait_for_module(ident, wait)
        return Module(self, ident)

    def wait_for_module(self, id: int, timeout: float = DEFAULT_WAIT) -> "Module":
        """Waits up to `timeout` seconds for the module with this ID and returns it.

        Raises NoDeviceError when it does not appear in time, IdError outside 0 to 15,
        ParamError for a time-out that is negative, infinite or NaN.
        """
        ident = _fit(id, "id", -2**15, 2**15 - 1, "16-bit ID")
        limit = seconds(timeout, "timeout")
        self._check_open("Quelbrin_Chk")
        if not 0 <= ident < MODULE_COUNT:
            raise IdError(f"wait_for_module({ident}): the device ID is outside 0 to 15",
                          code=1)
        deadline = time.monotonic() + limit
        while self._lib.Quelbrin_Chk(ident) != 0:
            if time.monotonic() >= deadline:
                raise NoDeviceError(f"wait_for_module({ident}): no module with this ID "
                                    f"appeared within {limit:g} s", code=6,
                                    function="Quelbrin_Chk")
            time.sleep(0.005)
            self._check_open("Quelbrin_Chk")
        return Module(self, ident)


class Module:
    """One module, addressed by its device ID. Made by :meth:`Library.module`.

    Every method makes at most one call of the library and raises the QuelbrinError
    subclass of a nonzero result. Methods may be called from any thread; start and stop
    of one module from one thread at a time.
    """

    def __init__(self, library: Library, id: int) -> None:
        self._library = library
        self._lib = library._lib
        #: The device ID.
        self.id: int = id

    def __repr__(self) -> str:
        simulated = {True: ", simulated", False: "", None: ", simulated: not said by the kit"}
        return f"<quelbrin.Module {self.id}{simulated[self._library.kit.simulated]}>"

    def _call(self, function: str, *args: object, detail: str = "") -> None:
        self._library._check_open(function)
        code = getattr(self._lib, function)(self.id, *args)
        if code != 0:
            text = f"Id={self.id}" + (", " + detail if detail else "")
            raise error_for(code, function, text)

    # --- configuration and digital I/O ------------------------------------------------

    def select_clock(self, clock_type: int, value: int, param: int = 0) -> None:
        """Selects the module's clock (Quelbrin_Clock_Select).

        Args:
            clock_type: 0 to 5.
            value: for clock types 0 to 5 in turn: 7..199, 0..19, 0..15, 0..11, 0 only,
                0..24.
            param: 0 to 8.
        """
        t, v, p = (_byte(clock_type, "clock_type"), _byte(value, "value"),
                   _byte(param, "param"))
        self._call("Quelbrin_Clock_Select", t, v, p,
                   detail=f"ClockType={t}, ClockValue={v}, ClockParam={p}")

    def set_threshold(self, level: int, band: int = 0) -> None:
        """Sets the threshold level (1 to 65,534) and its band (0 to 3,277)."""
        lv, bd = _int32(level, "level"), _int32(band, "band")
        self._call("Quelbrin_ThLevel_Set", lv, bd, detail=f"Level={lv}, Band={bd}")

    def set_input_types(self, type1: int, type2: int) -> None:
        """Sets the two input-type selections, each 0 or 1."""
        a, b = _byte(type1, "type1"), _byte(type2, "type2")
        self._call("Quelbrin_InputType", a, b, detail=f"Type1={a}, Type2={b}")

    def input_types(self) -> Tuple[int, int]:
        """The two input-type selections, read back from the module."""
        a, b = ctypes.c_uint8(), ctypes.c_uint8()
        self._call("Quelbrin_CheckInputType", ctypes.byref(a), ctypes.byref(b))
        return (a.value, b.value)

    def read_dio(self) -> int:
        """The module's digital input byte (0 to 255)."""
        value = ctypes.c_uint8()
        self._call("Quelbrin_Dio_Read", ctypes.byref(value))
        return value.value

    def write_dio(self, value: int) -> None:
        """Writes the module's digital output byte (0 to 255)."""
        v = _byte(value, "value")
        self._call("Quelbrin_Dio_Write", v, detail=f"Value={v}")

    def trigger(self) -> None:
        """Sends the trigger command."""
        self._call("Quelbrin_Trigger")

    # --- acquisition ------------------------------------------------------------------

    def start(self, count: int = 0, *, count_select: int = CountSelect.COUNT2,
              option: int = 0, channel_mode: int = ChannelMode.BOTH,
              rate: Optional[float] = None) -> Acquisition:
        """Starts an acquisition (Quelbrin_Adc_Start) and returns it.

        The returned :class:`Acquisition` stops the module when its ``with`` block ends or
        its stop() is called; the module's own stop() does the same.

        Samples of the previous acquisition that were not read are discarded. A worker
        still running for this module is stopped first.

        Args:
            count: the count sent to the module, in the field `count_select` names:
                CountSelect.COUNT1 takes 1 to 1,048,576, CountSelect.COUNT2 (the default)
                0 to 1,048,576. The other field is sent as 0.
            count_select: CountSelect.COUNT1 or CountSelect.COUNT2.
            option: 0 to 3, passed to the module unchanged (its start option).
            channel_mode: ChannelMode.BOTH or ChannelMode.CHANNEL0_ONLY.
            rate: the sample rate per channel the clock was set to, in samples per second,
                if known; Acquisition.rate then gives it as declared. Without it, the rate
                is measured from the samples as they arrive.

        Raises:
            ParamError: an argument is out of range; nothing was sent.
            ThreadError: the module was told to start but no worker runs; call stop().
        """
        n = _int32(count, "count")
        sel = _byte(count_select, "count_select")
        opt = _byte(option, "option")
        mode = _byte(channel_mode, "channel_mode")
        declared = None
        if rate is not None:
            declared = seconds(rate, "rate")  # the same test: finite, not negative
            if declared == 0:
                raise ParamError("rate=0: a declared rate is above 0 samples per second")
        count1, count2 = (n, 0) if sel == CountSelect.COUNT1 else (0, n)
        self._call("Quelbrin_Adc_Start", count1, count2, opt, sel, mode,
                   detail=f"Count1={count1}, Count2={count2}, Option={opt}, "
                          f"CountSel={sel}, ChannelMode={mode}")
        if 0 <= self.id < MODULE_COUNT:
            lib = self._library
            lib._seen[self.id] = set()
            lib._readers[self.id] = None
            lib._meters[self.id] = _RateMeter()
            lib._taken0[self.id] = 0
            lib._modes[self.id] = mode
        return Acquisition(self, declared)

    def stop(self) -> None:
        """Stops the acquisition and waits for the worker to end (Quelbrin_Adc_Stop).

        Samples already in the library stay readable until the next start. On a
        TransferError nothing changed and the call may be repeated. The module reports
        overruns only while it acquires: their flags are read once more just before it is
        told to stop, and a loss seen then is kept for the reads that follow.
        """
        if 0 <= self.id < MODULE_COUNT and self._library.is_open:
            try:
                self._losses((0, 1), self.status())
            except QuelbrinError:
                pass  # the stop itself reports what is wrong with the module
        self._call("Quelbrin_Adc_Stop")
        self._library._stops[self.id] += 1

    def status(self) -> Status:
        """The acquisition state and the overrun flags, asked of the module."""
        state, overrun = ctypes.c_uint8(), ctypes.c_uint8(0)
        self._call("Quelbrin_Status_Get", ctypes.byref(state), ctypes.byref(overrun))
        flags = overrun.value if state.value == State.ACQUIRING else 0
        return Status(State(state.value), bool(flags & 1), bool(flags & 2))

    def waiting(self) -> Waiting:
        """Samples waiting in the library per channel and the module's fill percentages.

        Asks the library only; nothing is sent to the module.
        """
        out = [ctypes.c_int32() for _ in range(4)]
        self._call("Quelbrin_Length", *(ctypes.byref(v) for v in out))
        return Waiting(*(v.value for v in out))

    def read(self, channel: int, n: Optional[int] = None) -> Samples:
        """Takes the samples of `channel` (0 or 1) that are waiting, oldest first, up to
        `n` (all of them when None); returns them at once, possibly none.

        Returns a NumPy int32 array, or an array('i') without NumPy; values 0 to 65535.
        This does not look at overrun flags: see read_exactly() and stream().
        """
        ch = _byte(channel, "channel")
        limit = RING_CAPACITY if n is None else _count_arg(n, "n")
        # The ring only grows between these calls, so its count bounds what is taken.
        w = self.waiting()
        have = w.samples0 if ch == 0 else w.samples1 if ch == 1 else 0
        taken = self._take(ch, min(limit, have))
        if ch == 0:
            self._arrived(len(taken), w.samples0 - len(taken))
        return taken

    def _arrived(self, taken0: int, waiting0: int) -> None:
        """Counts channel 0's samples taken and still waiting, for the measured rate."""
        if 0 <= self.id < MODULE_COUNT:
            lib = self._library
            lib._taken0[self.id] += taken0
            lib._meters[self.id].note(lib._taken0[self.id] + waiting0)

    def _count(self, value: object, name: str) -> int:
        return _count_arg(value, name)

    def _seen_loss(self) -> Tuple[int, ...]:
        if not 0 <= self.id < MODULE_COUNT:
            return ()
        return tuple(sorted(self._library._seen[self.id]))

    @property
    def _frames(self) -> "_FrameReader":
        lib = self._library
        reader = lib._readers[self.id] if 0 <= self.id < MODULE_COUNT else None
        if reader is None:
            reader = _FrameReader(self)
            if 0 <= self.id < MODULE_COUNT:
                lib._readers[self.id] = reader
        return reader

    def _take(self, ch: int, n: int) -> Samples:
        buf, address = _samples.empty(max(n, 1))  # the library refuses a null array
        got = self._take_into(ch, address, n)
        return _samples.trimmed(buf, got)

    def _take_into(self, ch: int, address: int, n: int) -> int:
        length = ctypes.c_int32(n)
        self._call("Quelbrin_Data_Get", ch, _samples.pointer(address), ctypes.byref(length),
                   detail=f"Channel={ch}")
        return length.value

    def _stop_count(self) -> int:
        return self._library._stops[self.id] if 0 <= self.id < MODULE_COUNT else 0

    def _losses(self, channels: Tuple[int, ...], st: Status) -> Tuple[int, ...]:
        """The channels among `channels` that lost samples, as far as can be seen now."""
        lost = [c for c in (0, 1) if st.overrun[c]]
        # A full ring drops what follows, and its flag is reported only while the module
        # acquires: a ring at capacity counts as a loss too.
        w = self.waiting()
        lost += [c for c in (0, 1) if c not in lost and
                 (w.samples0 if c == 0 else w.samples1) >= RING_CAPACITY]
        if not 0 <= self.id < MODULE_COUNT:
            return tuple(sorted(c for c in lost if c in channels))
        # What was seen once stays a loss until the next start, also after the stop.
        seen = self._library._seen[self.id]
        seen.update(lost)
        return tuple(sorted(c for c in seen if c in channels))

    def read_exactly(self, channel: int, n: int, timeout: float = 5.0, *,
                     tolerate_overrun: bool = False, poll: float = DEFAULT_POLL) -> Samples:
        """Takes exactly `n` samples of `channel`, waiting for them as they arrive.

        Args:
            channel: 0 or 1.
            n: how many samples, 0 to 2**31 - 1.
            timeout: seconds to wait for all of them.
            tolerate_overrun: False (the default) raises DataLossError as soon as the
                module reports an overrun on this channel or its ring is full.
            poll: pause between looks at the library while samples are missing.

        Raises:
            ReadTimeoutError: fewer than `n` arrived in time; `.data` holds those that did.
            DataLossError: samples were lost; `.data` holds those read so far.
        """
        ch = _byte(channel, "channel")
        total = _count_arg(n, "n")
        limit = seconds(timeout, "timeout")
        pause = seconds(poll, "poll")
        buf, address = _samples.empty(max(total, 1))
        got = 0
        deadline = time.monotonic() + limit
        while True:
            # Looked at before the take, since taking drains a full ring; and once more
            # after the last take, so that a loss while it ran is not missed.
            watch = not tolerate_overrun and ch in (0, 1)  # other channels: the library's 8
            lost = self._losses((ch,), self.status()) if watch else ()
            moved = self._take_into(ch, address + 4 * got, total - got)
            got += moved
            if ch == 0:
                self._arrived(moved, self.waiting().samples0)
            if not lost and got >= total and watch:
                lost = self._losses((ch,), self.status())
            if lost:
                raise DataLossError(f"module {self.id}: channel {ch} lost samples "
                                    f"(after {got} of {total} read)", lost,
                                    _samples.trimmed(buf, got))
            if got >= total:
                return _samples.trimmed(buf, total)
            if time.monotonic() >= deadline:
                raise ReadTimeoutError(f"module {self.id}: {got} of {total} samples of "
                                       f"channel {ch} arrived within {limit:g} s",
                                       _samples.trimmed(buf, got))
            time.sleep(pause)

    def read_frames(self, n: int, timeout: float = 5.0, *, tolerate_overrun: bool = False,
                    poll: float = DEFAULT_POLL) -> Any:
        """Takes exactly `n` aligned frames of both channels, waiting for them.

        Frame i holds sample i of each channel: an (n, 2) NumPy int32 array (column 0 is
        channel 0, each column contiguous in memory), or without NumPy a list of
        (ch0, ch1) tuples. Samples of one channel that arrived before their partners on the
        other wait for them.

        Raises:
            ReadTimeoutError: fewer than `n` arrived in time; `.data` holds those that did.
            DataLossError: a channel lost samples; `.data` holds the frames read so far.
            ParamError: a count or time-out out of range, or a channel-0-only acquisition.
        """
        total = _count_arg(n, "n")
        limit = seconds(timeout, "timeout")
        pause = seconds(poll, "poll")
        self._check_frames()
        reader = self._frames
        np = _samples.numpy
        # With NumPy the frames go straight into one block, its columns filled in order.
        block = np.empty((2, total), dtype=np.int32) if np is not None else None
        parts: List[Any] = []
        got = 0

        def so_far() -> Any:
            if block is None:
                return _samples.join_frames(parts)
            return (block if got == total else block[:, :got].copy()).T

        deadline = time.monotonic() + limit
        while True:
            lost = () if tolerate_overrun else self._losses((0, 1), self.status())
            if block is not None:
                if got < total:
                    got += reader.fill(block, got, total - got)
            else:
                part = reader.pull(total - got)
                if len(part):
                    parts.append(part)
                    got += len(part)
            if not lost and got >= total and not tolerate_overrun:
                lost = self._losses((0, 1), self.status())
            if lost:
                raise DataLossError(f"module {self.id}: channel(s) "
                                    f"{', '.join(map(str, lost))} lost samples (after {got} "
                                    f"of {total} frames)", lost, so_far())
            if got >= total:
                return so_far()
            if time.monotonic() >= deadline:
                raise ReadTimeoutError(f"module {self.id}: {got} of {total} frames arrived "
                                       f"within {limit:g} s", so_far())
            time.sleep(reader.pause(pause))

    def _check_frames(self) -> None:
        if 0 <= self.id < MODULE_COUNT and \
                self._library._modes[self.id] == ChannelMode.CHANNEL0_ONLY:
            raise ParamError(f"module {self.id}: frames need both channels; this "
                             "acquisition takes channel 0 only")

    def stream(self, max_block: int = 65536, *, tolerate_overrun: bool = False,
               timeout: Optional[float] = None, settle: float = 0.2,
               poll: float = DEFAULT_POLL, frames: bool = False) -> Iterator[Any]:
        """Yields blocks of both channels as they arrive, until the acquisition ends.

        The stream ends once stop() has been called for this module (from another thread,
        or through another Module object of the same ID) and what it left is read, or once
        the module reports IDLE and no sample has arrived for `settle` seconds. It neither
        starts nor stops the acquisition.
        Channel 1's part of each block is empty under ChannelMode.CHANNEL0_ONLY.

        Args:
            max_block: the most samples of one channel (or frames) in one block.
            tolerate_overrun: False (the default) raises DataLossError when the module
                reports an overrun or a ring is full; `.data` holds that last block.
            timeout: seconds without any sample after which ReadTimeoutError is raised;
                None waits as long as the module is started.
            settle: how long an idle module must bring nothing before the stream ends.
            poll: pause between looks at the library when nothing is waiting.
            frames: True yields aligned frames instead of Blocks: (N, 2) arrays (lists of
                (ch0, ch1) without NumPy), both channels of equal length in every one.
        """
        size = _int32(max_block, "max_block")
        if size <= 0:
            raise ParamError(f"max_block={size}: a block holds at least one sample")
        limit = optional_seconds(timeout, "timeout")
        quiet = seconds(settle, "settle")
        pause = seconds(poll, "poll")
        if frames:
            self._check_frames()
        reader = self._frames if frames else None
        stops = self._stop_count()
        last_data = time.monotonic()
        idle_since: Optional[float] = None
        while True:
            stopped = self._stop_count() != stops
            # Tolerating losses, the state matters only once nothing arrives.
            st = None if tolerate_overrun else self.status()
            lost = () if st is None else self._losses((0, 1), st)
            if reader is not None:
                block: Any = reader.pull(size)
                arrived = len(block) > 0
            else:
                block = Block(self.read(0, size), self.read(1, size))
                arrived = len(block.ch0) > 0 or len(block.ch1) > 0
            now = time.monotonic()
            if lost:
                raise DataLossError(f"module {self.id}: channel(s) "
                                    f"{', '.join(map(str, lost))} lost samples", lost, block)
            if arrived:
                last_data = now
                yield block
                continue
            if stopped:
                return
            if st is None:
                st = self.status()
            if st.state == State.IDLE:
                idle_since = now if idle_since is None else idle_since
                if now - max(idle_since, last_data) >= quiet:
                    return
            else:
                idle_since = None
            if limit is not None and now - last_data >= limit:
                raise ReadTimeoutError(f"module {self.id}: no sample for {limit:g} s")
            time.sleep(pause if reader is None else reader.pause(pause))


class _FrameReader:
    """Pairs the samples of the two channels into frames; what one channel brought before
    its partner arrived waits here, so that no sample is skipped or paired wrongly."""

    def __init__(self, module: Module) -> None:
        self._module = module
        self._carry = [_samples.concatenate([]), _samples.concatenate([])]
        self._last_data = time.monotonic()
        self._idle_since: Optional[float] = None
        self._moved = float("-inf")  # when a pull last brought samples

    def pause(self, poll: float) -> float:
        """The pause before the next look: while samples keep coming, a tenth of `poll`,
        since the rings hold only milliseconds of a fast module; `poll` once they stop."""
        return poll / 10 if time.monotonic() - self._moved < _FLOWING else poll

    def pull(self, n: int) -> Any:
        """Up to `n` frames of what waits now; no waiting, no status query."""
        if _samples.numpy is not None:
            return self._pull_array(n)
        for ch in (0, 1):
            need = n - len(self._carry[ch])
            if need > 0:
                got = self._module.read(ch, need)
                if len(got):
                    self._carry[ch] = _samples.concatenate([self._carry[ch], got])
                    self._moved = time.monotonic()
        c0, c1 = self._carry
        k = min(len(c0), len(c1), n)
        out = _samples.frames(c0[:k], c1[:k])
        self._carry = [c0[k:], c1[k:]]
        return out

    def _pull_array(self, n: int) -> Any:
        """pull() with NumPy: up to `n` frames in a block of their own."""
        np = _samples.numpy
        w = self._module.waiting()
        carry = self._carry
        size = min(n, max(len(carry[0]) + w.samples0, len(carry[1]) + w.samples1))
        if size <= 0:
            return np.empty((0, 2), dtype=np.int32)
        block = np.empty((2, size), dtype=np.int32)
        k = self.fill(block, 0, size, w)
        # A block of fewer frames than it has room for is copied, so that the larger one
        # is not kept alive by it.
        return (block if k == size else block[:, :k].copy()).T

    def fill(self, block: Any, at: int, n: int, w: Optional[Waiting] = None) -> int:
        """Up to `n` frames of what waits now into the columns from `at` of `block`, a
        (2, N) int32 NumPy array: the library writes each channel straight into its row,
        and the row's transpose is the frames, so no sample is copied again unless the
        channels brought different counts. Returns how many frames it wrote."""
        np = _samples.numpy
        m = self._module
        if w is None:
            w = m.waiting()
        carry = self._carry
        address, row = block.ctypes.data + 4 * at, block.strides[0]
        held = [0, 0]
        for ch in (0, 1):
            c = carry[ch]
            k = min(len(c), n)
            if k:
                block[ch, at:at + k] = c[:k]
            got = m._take_into(ch, address + ch * row + 4 * k, n - k) if k < n else 0
            held[ch] = k + got
            if ch == 0:
                m._arrived(got, w.samples0 - got)
        k = min(held)
        if held[0] or held[1]:
            self._moved = time.monotonic()
        for ch in (0, 1):
            c = carry[ch]
            if len(c) > n:  # more waited here than this fill takes
                carry[ch] = np.concatenate([block[ch, at + k:at + n], c[n:]])
            else:
                carry[ch] = block[ch, at + k:at + held[ch]].copy()
        return k

    def put_back(self, frames: Any) -> None:
        """Frames taken but not handed over go back in front, in order."""
        ch0, ch1 = _samples.split_frames(frames)
        self._carry = [_samples.concatenate([ch0, self._carry[0]]),
                       _samples.concatenate([ch1, self._carry[1]])]

    def take(self, n: int, pause: float, stops: int,
             settle: float = 0.2) -> Tuple[Any, Tuple[int, ...], bool]:
        """One step of the frame callback: (frames, channels lost so far, ended)."""
        m = self._module
        stopped = m._stop_count() != stops
        st = m.status()
        lost = m._losses((0, 1), st)
        part = self.pull(n)
        now = time.monotonic()
        if len(part):
            self._last_data = now
            return part, lost, False
        if stopped:
            return part, lost, True
        if st.state == State.IDLE:
            self._idle_since = now if self._idle_since is None else self._idle_since
            if now - max(self._idle_since, self._last_data) >= settle:
                return part, lost, True
        else:
            self._idle_since = None
        time.sleep(self.pause(pause))
        return part, lost, False
