"""A started acquisition: aligned frames, a frame callback, its rate and its losses."""

from __future__ import annotations

import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, NamedTuple, Optional, Tuple

from . import _samples
from ._checks import seconds
from .errors import ParamError, QuelbrinError

if TYPE_CHECKING:  # pragma: no cover
    from .library import Module


class Rate(NamedTuple):
    """The acquisition's sample rate per channel, in samples per second.

    `source` says where it comes from: "declared" (given to start), "measured" (from the
    samples that reached the library so far), or "unknown" (not enough arrived yet; `hz`
    is then None).
    """
    hz: Optional[float]
    source: str


#: How long samples must have been arriving before a measured rate is given.
_MEASURE_AFTER = 0.05


class _RateMeter:
    """Samples of channel 0 that reached the library over time, for the measured rate;
    one per module and start, kept by the library session."""

    def __init__(self) -> None:
        self._first: Optional[Tuple[float, int]] = None
        self._last: Optional[Tuple[float, int]] = None
        self._lock = threading.Lock()

    def note(self, arrived: int) -> None:
        now = time.monotonic()
        with self._lock:
            if arrived <= 0:
                return
            if self._first is None:
                self._first = (now, arrived)
            # Only a count that grew dates the rate: looks after the end bring nothing new.
            if self._last is None or arrived > self._last[1]:
                self._last = (now, arrived)

    def rate(self) -> Optional[float]:
        with self._lock:
            if self._first is None or self._last is None:
                return None
            span = self._last[0] - self._first[0]
            if span < _MEASURE_AFTER:
                return None
            return (self._last[1] - self._first[1]) / span


class _CallbackThread:
    """The frame callback's thread of an acquisition (local or remote): started by
    on_frames, ended and joined by stop_callback(), which raises what the callback raised."""

    _thread: Optional[threading.Thread] = None
    _failure: Optional[BaseException] = None

    def __init__(self) -> None:
        self._thread = None
        self._quit = threading.Event()
        self._failure = None

    def _thread_ended(self) -> None:
        """Called once the thread is joined."""

    def _end_thread(self) -> None:
        thread = self._thread
        if thread is None:
            return
        self._quit.set()
        if thread is not threading.current_thread():
            thread.join()
        self._thread = None
        self._thread_ended()

    def _hand_over(self, every: int, take: Callable[[int], Tuple[Any, Tuple[Any, ...], bool]],
                   put_back: Callable[[Any], None],
                   callback: Callable[[Any, Tuple[Any, ...]], None]) -> None:
        """The thread's loop: `every` frames a call, fewer when a loss comes (handed over at
        once with the frames gathered until then) or at the end. `take(want)` gives up to
        `want` frames, the losses found after them and whether the recording ended; frames
        gathered but not handed over go back through `put_back`. What fails is kept for
        stop_callback()."""
        batch: List[Any] = []
        have = 0
        try:
            while not self._quit.is_set():
                part, lost, ended = take(every - have)
                if len(part):
                    batch.append(part)
                    have += len(part)
                if have == every or lost or (ended and have):
                    frames = _samples.join_frames(batch)
                    batch, have = [], 0
                    callback(frames, lost)
                if ended:
                    return
        except BaseException as error:  # raised again in the caller's thread
            self._failure = error
        finally:
            if batch:
                put_back(_samples.join_frames(batch))

    def _end_callback_then(self, stop: Callable[[], None]) -> None:
        """Ends the callback thread, runs `stop` whatever the callback raised, then raises
        that."""
        failure: Optional[BaseException] = None
        try:
            self.stop_callback()
        except BaseException as error:
            failure = error
        stop()
        if failure is not None:
            raise failure

    def stop_callback(self) -> None:
        """Ends the callback thread and waits for it; raises what the callback raised."""
        self._end_thread()
        failure, self._failure = self._failure, None
        if failure is not None:
            raise failure

    @property
    def callback_running(self) -> bool:
        """The callback thread runs (it ends by itself once the acquisition ends)."""
        return self._thread is not None and self._thread.is_alive()


class Acquisition(_CallbackThread):
    """What :meth:`Module.start` returns: the started acquisition of one module.

    Use it in ``with`` (leaving the block stops it), or call :meth:`stop`. Reads through it
    and through its module are the same reads; the frame callback takes the samples on a
    thread of its own while it runs.
    """

    def __init__(self, module: "Module", declared_rate: Optional[float]) -> None:
        super().__init__()
        #: The module this acquisition runs on.
        self.module = module
        self._declared = declared_rate
        self._stopped = False

    def __enter__(self) -> "Acquisition":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "stopped" if self._stopped else "started"
        return f"<quelbrin.Acquisition of module {self.module.id}, {state}>"

    @property
    def rate(self) -> Rate:
        """The rate given to start, else as measured so far (Rate.source says which)."""
        if self._declared is not None:
            return Rate(self._declared, "declared")
        measured = self.module._library._meters[self.module.id].rate() \
            if 0 <= self.module.id < len(self.module._library._meters) else None
        return Rate(measured, "measured" if measured is not None else "unknown")

    @property
    def loss(self) -> Tuple[int, ...]:
        """The channels on which samples were seen lost, since the start."""
        return self.module._seen_loss()

    @property
    def stopped(self) -> bool:
        return self._stopped

    def read_frames(self, n: int, timeout: float = 5.0, *,
                    tolerate_overrun: bool = False) -> Any:
        """Exactly `n` aligned frames, as :meth:`Module.read_frames`."""
        self._not_calling("read_frames")
        return self.module.read_frames(n, timeout, tolerate_overrun=tolerate_overrun)

    def read_exactly(self, channel: int, n: int, timeout: float = 5.0, *,
                     tolerate_overrun: bool = False) -> Any:
        """Exactly `n` samples of one channel, as :meth:`Module.read_exactly`."""
        self._not_calling("read_exactly")
        return self.module.read_exactly(channel, n, timeout,
                                        tolerate_overrun=tolerate_overrun)

    def stream(self, max_block: int = 65536, **options: Any) -> Iterator[Any]:
        """Blocks (or frames) until the acquisition ends, as :meth:`Module.stream`."""
        self._not_calling("stream")
        return self.module.stream(max_block, **options)

    def _not_calling(self, what: str) -> None:
        if self._thread is not None and self._thread.is_alive():
            raise QuelbrinError(f"{what}: the frame callback takes this acquisition's samples; "
                                "stop_callback() first")

    def on_frames(self, every: int, callback: Callable[[Any, Tuple[int, ...]], None], *,
                  poll: float = 0.001) -> None:
        """Calls ``callback(frames, lost)`` with every `every` frames, on a thread of its own.

        `frames` is an (every, 2) array (a list of (ch0, ch1) tuples without NumPy); `lost`
        the channels newly found to have lost samples (usually empty). A loss is handed
        over at once, with the frames gathered until then, so a batch may be shorter.
        The thread runs until :meth:`stop_callback` or :meth:`stop` (frames not yet handed
        over stay readable), or until the acquisition ends (the last, shorter batch is
        handed over). What the callback raises ends the thread and is raised again by
        stop_callback() or stop().
        """
        size = self.module._count(every, "every")
        if size <= 0:
            raise ParamError(f"every={size}: a batch holds at least one frame")
        pause = seconds(poll, "poll")
        if not callable(callback):
            raise TypeError("callback must be callable")
        if self._stopped:
            raise ParamError("on_frames: the acquisition is stopped")
        self.module._check_frames()
        if self._thread is not None and self._thread.is_alive():
            raise QuelbrinError("on_frames: a frame callback runs already")
        self._quit.clear()
        self._failure = None
        stops = self.module._stop_count()
        self._thread = threading.Thread(target=self._call_back,
                                        args=(size, callback, pause, stops),
                                        name=f"quelbrin-frames-{self.module.id}", daemon=True)
        self._thread.start()
        self.module._library._callbacks.add(self)

    def _call_back(self, every: int, callback: Callable[[Any, Tuple[int, ...]], None],
                   pause: float, stops: int) -> None:
        reader = self.module._frames
        told: set = set()  # channels whose loss the callback has been given

        def take(want: int) -> Tuple[Any, Tuple[int, ...], bool]:
            part, lost_now, ended = reader.take(want, pause, stops)
            fresh = tuple(c for c in lost_now if c not in told)
            told.update(fresh)
            return part, fresh, ended

        self._hand_over(every, take, reader.put_back, callback)

    def _thread_ended(self) -> None:
        self.module._library._callbacks.discard(self)

    def stop(self) -> None:
        """Ends the callback thread, then stops the module (see :meth:`Module.stop`).

        What the library holds stays readable. Raises what the callback raised, after the
        module has been stopped.
        """
        if self._stopped:
            return

        def stop_module() -> None:
            self.module.stop()
            self._stopped = True

        self._end_callback_then(stop_module)
