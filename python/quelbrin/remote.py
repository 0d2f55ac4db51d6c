"""Modules that ``quelbrin serve`` publishes over NATS, read like local ones.

    import quelbrin.remote

    with quelbrin.remote.connect("nats://broker:4222") as net:
        print(net.hosts())                      # [Host(name='a', modules=(...), ...)]
        with net.module("a", 0).start(samples=100_000) as acq:
            for frames in acq.stream(frames=True):   # (N, 2) int32, gapless or DataLossError
                ...
            print(acq.losses, acq.rate)

The package reaches the broker through the project's own C++ client, the library
libquelbrin_remote.so (Linux only: the NATS C client it is built on is built for Linux here);
on other systems connect() raises RemoteUnavailableError.
"""

from __future__ import annotations

import atexit
import ctypes
import json
import os
import sys
import threading
import time
import weakref
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

from . import _loader, _samples
from ._checks import count, optional_seconds, seconds
from .acquisition import Rate, _CallbackThread
from .captures import LossRange
from .errors import (DataLossError, LibraryNotFoundError, ParamError, QuelbrinError,
                     ReadTimeoutError)
from .library import Block

#: Environment variable naming libquelbrin_remote.so (or its folder).
REMOTE_LIBRARY_ENV = "QUELBRIN_REMOTE_LIBRARY"
REMOTE_LIBRARY_NAME = "libquelbrin_remote.so"
_ABI_VERSION = 3

# Result codes of quelbrin_remote.h.
_OK, _ARGUMENT, _SETTINGS, _NETWORK, _NO_REPLY, _REFUSED = range(6)


class RemoteError(QuelbrinError):
    """A failure reaching or using modules over the network. Its text holds no secret."""


class RemoteUnavailableError(RemoteError):
    """quelbrin.remote cannot work here: not Linux, or libquelbrin_remote.so (or the NATS
    C client it needs, Debian's libnats3.4) cannot be loaded."""


class SettingsError(RemoteError, ValueError):
    """The connection settings are incomplete or contradict (a password without a user,
    a token beside a user, no URL, a URL of another scheme)."""


class NetworkError(RemoteError, ConnectionError):
    """The broker cannot be reached or refused the connection (no such broker, wrong
    credentials, TLS not trusted), or the link failed."""


class NoReplyError(RemoteError, TimeoutError):
    """No host answered a request in time (the host is not running, or not on this broker)."""


class RefusedError(RemoteError):
    """The host refused a control request; `reply` holds its whole answer."""

    def __init__(self, message: str, reply: Optional[Dict[str, Any]] = None) -> None:
        super().__init__(message)
        self.reply = reply or {}


_ERRORS = {_ARGUMENT: ParamError, _SETTINGS: SettingsError, _NETWORK: NetworkError,
           _NO_REPLY: NoReplyError, _REFUSED: RefusedError}


class HostModule(NamedTuple):
    id: int
    running: bool


class Host(NamedTuple):
    """A host that answered discovery, as ``quelbrin list --nats`` shows it."""
    name: str
    modules: Tuple[HostModule, ...]
    read_only: bool
    durable: bool


class ClockEstimate(NamedTuple):
    """How far a host's UTC clock stands from ours: the host's minus ours lies within
    offset_ns +- uncertainty_ns. `consistent` is False when the kept exchanges disagreed
    (a clock was set while measuring); `exchanges` are the kept ones, shortest first."""
    offset_ns: int
    uncertainty_ns: int
    consistent: bool
    exchanges: Tuple[Dict[str, int], ...]


#: Loss causes: the host's own account, then what this reader saw.
CAUSES = ((1, "module_overrun"), (2, "library_ring"), (4, "publishing_backlog"),
          (8, "network"))


class Loss(NamedTuple):
    """Frames lost before frame `frame` of the reading, and why.

    Frames are numbered as they are read, from 0, and lost ones take no number (as for a
    module of this computer): `frames` frames are missing between frame `frame - 1` and
    frame `frame`. A module overrun or library ring loss gives the samples the host counted
    instead, or 0 where it could not count them. `causes` names the cause:
    "module_overrun", "library_ring", "publishing_backlog" (the host could not publish
    them in time), "network" (published, but never reached this reader: the broker or the
    link went away, or this reader fell far behind). `channels` are the channels an overrun
    or ring loss was seen on; frame losses take both.

    An overrun or ring loss is a range, as the host placed it: every frame before `frame`
    is whole and the gap lies just before a frame from `frame` to `last_frame`;
    `later_undetectable` says that further such losses on its channel could not be seen
    until the next start. Frame losses stand exactly at `frame` (`last_frame` the same).
    """
    frame: int
    frames: int
    causes: Tuple[str, ...]
    channels: Tuple[int, ...]
    last_frame: int
    later_undetectable: bool


class _QbrLoss(ctypes.Structure):
    _fields_ = [("frame", ctypes.c_uint64), ("frames", ctypes.c_uint64),
                ("causes", ctypes.c_uint32), ("channels", ctypes.c_uint32),
                ("last_frame", ctypes.c_uint64), ("later_undetectable", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


_char_pp = ctypes.POINTER(ctypes.c_void_p)
_PROTOTYPES = {
    "qbr_abi_version": (ctypes.c_int, []),
    "qbr_last_error": (None, [ctypes.c_char_p, ctypes.c_int]),
    "qbr_free": (None, [ctypes.c_void_p]),
    "qbr_connect": (ctypes.c_int, [ctypes.c_char_p] * 6 + [ctypes.c_int,
                                                            ctypes.POINTER(ctypes.c_void_p)]),
    "qbr_close": (None, [ctypes.c_void_p]),
    "qbr_url": (ctypes.c_int, [ctypes.c_void_p, _char_pp]),
    "qbr_connection": (ctypes.c_int, [ctypes.c_void_p, _char_pp]),
    "qbr_discover": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, _char_pp]),
    "qbr_request": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                   ctypes.c_char_p, ctypes.c_int, _char_pp]),
    "qbr_clock": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                 ctypes.c_int, _char_pp]),
    "qbr_open_reader": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_void_p)]),
    "qbr_stop_reader": (ctypes.c_int, [ctypes.c_void_p]),
    "qbr_close_reader": (None, [ctypes.c_void_p]),
    "qbr_read": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_int64, ctypes.c_int, ctypes.POINTER(ctypes.c_uint64),
                                ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int)]),
    "qbr_take_losses": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_QbrLoss), ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_int)]),
    "qbr_reader_state": (ctypes.c_int, [ctypes.c_void_p, _char_pp]),
}

_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _load(path: Optional[str] = None, platform: str = sys.platform) -> ctypes.CDLL:
    """libquelbrin_remote.so, from `path`, else QUELBRIN_REMOTE_LIBRARY, else the package's
    folder, else the system's search path; the first one loaded stays for the process."""
    global _lib
    if not platform.startswith("linux"):
        raise RemoteUnavailableError(
            f"quelbrin.remote reads served modules on Linux only, not on {platform}: the "
            "NATS client it is built on is built for Linux; read the hosts from a Linux "
            "machine, or record there with quelbrin acquire --nats")
    with _lib_lock:
        if _lib is not None and path is None:
            return _lib
        places, explicit = _loader.candidates(
            path, dict(os.environ), os.path.dirname(os.path.abspath(__file__)), platform,
            name=REMOTE_LIBRARY_NAME, env_name=REMOTE_LIBRARY_ENV)

        def open_one(where: str, target: str) -> ctypes.CDLL:
            lib = ctypes.CDLL(target)
            version = getattr(lib, "qbr_abi_version", None)
            if version is not None and version() != _ABI_VERSION:
                raise OSError(f"its interface is version {version()}, not {_ABI_VERSION}")
            return lib

        lib, _, tried = _loader.load_first(places, open_one, _PROTOTYPES)
        if lib is not None:
            _lib = lib
            return lib
        lines = "\n".join(f"  {place}: {why}" for place, why in tried)
        hint = "" if explicit else (f"\nSet {REMOTE_LIBRARY_ENV} to the library file; it "
                                    "needs the NATS C client (Debian: libnats3.4).")
        error = RemoteUnavailableError(f"cannot load {REMOTE_LIBRARY_NAME}; tried:\n{lines}"
                                       f"{hint}")
        error.__cause__ = LibraryNotFoundError(str(error), tried)
        raise error


def _last_error(lib: ctypes.CDLL) -> str:
    text = ctypes.create_string_buffer(4096)
    lib.qbr_last_error(text, len(text))
    return text.value.decode("utf-8", "replace")


def _check(lib: ctypes.CDLL, result: int, what: str) -> None:
    if result != _OK:
        cls = _ERRORS.get(result, RemoteError)
        raise cls(f"{what}: {_last_error(lib)}")


def _text(lib: ctypes.CDLL, call: Callable[..., int], what: str, *args: Any) -> str:
    """The text a call hands out, released again."""
    out = ctypes.c_void_p()
    result = call(*args, ctypes.byref(out))
    try:
        text = ctypes.string_at(out.value).decode("utf-8", "replace") if out.value else ""
    finally:
        if out.value:
            lib.qbr_free(out)
    if result == _REFUSED:
        reply = json.loads(text) if text else {}
        raise RefusedError(f"{what}: {_last_error(lib)}", reply if isinstance(reply, dict) else {})
    _check(lib, result, what)
    return text


def _ms(value: float) -> int:
    return min(int(value * 1000), 2**31 - 1)


def _encoded(value: Optional[str], name: str) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return os.fsencode(value) if name in ("credentials", "ca") else value.encode("utf-8")


def connect(url: Optional[str] = None, *, user: Optional[str] = None,
            password: Optional[str] = None, token: Optional[str] = None,
            credentials: Optional[str] = None, ca: Optional[str] = None,
            timeout: float = 5.0, library: Optional[str] = None) -> "Remote":
    """Connects to a NATS broker, as ``quelbrin --nats`` does.

    Each setting left out comes from its QUELBRIN_NATS_* variable (URL, USER, PASSWORD,
    TOKEN, CREDS, CA). `url` may list a cluster's nodes, comma-separated; `credentials` is
    a credentials file (JWT and seed), `ca` PEM certificates to trust (implies TLS).
    `timeout` bounds the first connection; afterwards the client reconnects by itself.
    Raises SettingsError, NetworkError (the broker cannot be reached or refuses us) or
    RemoteUnavailableError; no message names a password or token.
    """
    wait = seconds(timeout, "timeout")
    lib = _load(library)
    handle = ctypes.c_void_p()
    result = lib.qbr_connect(_encoded(url, "url"), _encoded(user, "user"),
                             _encoded(password, "password"), _encoded(token, "token"),
                             _encoded(credentials, "credentials"), _encoded(ca, "ca"),
                             max(_ms(wait), 1), ctypes.byref(handle))
    _check(lib, result, "connect")
    return Remote(lib, handle)


class Remote:
    """One connection to a broker: hosts, their modules, their clocks."""

    def __init__(self, lib: ctypes.CDLL, handle: ctypes.c_void_p) -> None:
        self._lib = lib
        self._handle: Optional[ctypes.c_void_p] = handle
        self._lock = threading.Lock()
        self._acquisitions: "set[RemoteAcquisition]" = set()
        self.url = _text(lib, lib.qbr_url, "url", handle)
        _open.add(self)

    def __enter__(self) -> "Remote":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<quelbrin.remote.Remote {self.url}, {state}>"

    def _live(self) -> ctypes.c_void_p:
        if self._handle is None:
            raise RemoteError("the connection is closed")
        return self._handle

    def close(self) -> None:
        """Stops the recordings this connection started and that still run (as closing a
        local session stops its modules), ends every reading, then the connection. Open
        connections are closed so at interpreter exit."""
        with self._lock:
            acquisitions, self._acquisitions = list(self._acquisitions), set()
        for acq in acquisitions:
            try:
                acq.stop()
            except Exception:  # noqa: BLE001 - closing goes on: a host gone has nothing to stop
                pass
            acq._end_thread()
            acq._close_reader()
        if self._handle is not None:
            self._lib.qbr_close(self._handle)
            self._handle = None

    def connection(self) -> Dict[str, Any]:
        """{"connected", "disconnects", "reconnects", "slow_consumer_signals"}."""
        return json.loads(_text(self._lib, self._lib.qbr_connection, "connection", self._live()))

    def hosts(self, wait: float = 0.5) -> List[Host]:
        """The hosts that answer within `wait` seconds, by name, with their modules."""
        text = _text(self._lib, self._lib.qbr_discover, "discover", self._live(),
                     _ms(seconds(wait, "wait")))
        return [Host(h["host"], tuple(HostModule(m["id"], m["running"]) for m in h["modules"]),
                     h["read_only"], h["durable"]) for h in json.loads(text)["hosts"]]

    def module(self, host: str, id: int) -> "RemoteModule":
        """A module of a host; nothing is asked of the host until it is used."""
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        return RemoteModule(self, host, count(id, "id", 15))

    def clock(self, host: str, exchanges: int = 16, keep: int = 4,
              timeout: float = 1.0) -> ClockEstimate:
        """The host's clock offset from ours, by request and reply (the `keep` exchanges
        with the shortest round trips of `exchanges`). NoReplyError when none came back."""
        text = _text(self._lib, self._lib.qbr_clock, f"clock of host {host}", self._live(),
                     host.encode("utf-8"), count(exchanges, "exchanges"), count(keep, "keep"),
                     _ms(seconds(timeout, "timeout")))
        j = json.loads(text)
        return ClockEstimate(j["offset_ns"], j["uncertainty_ns"], j["consistent"],
                             tuple(j["exchanges"]))


_open: "weakref.WeakSet[Remote]" = weakref.WeakSet()


@atexit.register
def _close_open() -> None:
    for remote in list(_open):
        remote.close()


# Keyword names of start() as the host's start request spells them.
_START_FIELDS = ("channels", "samples", "duration", "clock", "threshold", "input_type",
                 "option", "trigger", "count", "count2", "rate", "start_timeout", "lease")


class RemoteModule:
    """A module of a host that ``quelbrin serve`` serves. Control goes by request and reply;
    the host parses and bounds each value as its command line does and answers a refused
    request with RefusedError, changing nothing. A host serving read-only refuses them all."""

    def __init__(self, remote: Remote, host: str, id: int) -> None:
        self.remote = remote
        self.host = host
        self.id = id

    def __repr__(self) -> str:
        return f"<quelbrin.remote.RemoteModule {self.host}:{self.id}>"

    def request(self, op: str, timeout: float = 15.0, **fields: Any) -> Dict[str, Any]:
        """One control request ({"op": op, ...fields}); the host's reply when it says ok."""
        body = json.dumps({"op": op, **fields})
        lib = self.remote._lib
        text = _text(lib, lib.qbr_request, f"{op} on {self.host}:{self.id}", self.remote._live(),
                     self.host.encode("utf-8"), self.id, body.encode("utf-8"),
                     _ms(seconds(timeout, "timeout")))
        return json.loads(text)

    def start(self, *, durable: bool = False, **settings: Any) -> "RemoteAcquisition":
        """Starts the module with the settings ``quelbrin acquire`` takes, by their names
        with '_' for '-': channels, samples or duration, clock ("TYPE:VALUE[:PARAM]"),
        threshold ("LEVEL[:BAND]"), input_type ("A:B"), option, trigger, count or count2,
        rate, start_timeout. Without samples or duration it runs until stop().

        The host keeps the module acquiring for as long as this reading holds its lease:
        `lease` seconds (1 to 3600; the host's default, 15, when left out), renewed by the
        reader every third of it. A reading closed without stop(), or a program that dies,
        stops renewing, and the host stops the module once the lease lapses. ``lease=0``
        asks for none: the module then runs until someone stops it.

        The reading is subscribed before the start, so it holds the recording from its
        first frame. `durable` reads from the host's stream (a host serving --durable;
        ``Host.durable`` says so), which keeps every block for a reader that falls behind.
        """
        unknown = sorted(set(settings) - set(_START_FIELDS))
        if unknown:
            raise ParamError(f"start: unknown setting {', '.join(unknown)}; known: "
                             f"{', '.join(_START_FIELDS)}")
        channels = settings.get("channels", 2)
        request = json.dumps({"op": "start",
                              **{k.replace("_", "-"): v for k, v in settings.items()}})
        return RemoteAcquisition(self, channels if channels in (1, 2) else 2, request,
                                 durable)

    def attach(self, *, channels: int = 2, durable: bool = False) -> "RemoteAcquisition":
        """Joins the recording the module runs already (another program started it, or
        the host serves read-only), from the first message that arrives, numbered 0. Its
        stop() ends the reading only, never the module."""
        if channels not in (1, 2):
            raise ParamError(f"channels={channels!r}: 1 or 2")
        return RemoteAcquisition(self, channels, None, durable)

    def stop(self) -> str:
        """Stops the module's recording; how it ended, as the host says."""
        return str(self.request("stop").get("end", ""))

    def status(self) -> Dict[str, Any]:
        """The module's status as the host gives it: state, fill, rate, losses, ..."""
        return self.request("status")

    def select_clock(self, clock_type: int, value: int, param: int = 0) -> None:
        self.request("clock", value=f"{int(clock_type)}:{int(value)}:{int(param)}")

    def set_threshold(self, level: int, band: int = 0) -> None:
        self.request("threshold", value=f"{int(level)}:{int(band)}")

    def set_input_types(self, type1: int, type2: int) -> None:
        self.request("input-type", value=f"{int(type1)}:{int(type2)}")

    def write_dio(self, value: int) -> None:
        self.request("dio-write", value=count(value, "value", 255))

    def read_dio(self) -> int:
        return int(self.request("dio-read")["input"])


class RemoteAcquisition(_CallbackThread):
    """A remote module's recording as it arrives: the reading API of a local
    :class:`quelbrin.Acquisition` (read_frames, stream, on_frames, rate, loss), with every
    loss at its frame and cause in `losses`.

    Frames come in order; where frames are missing the reads stop at the gap and raise
    DataLossError (its `losses` say where and why, its `data` what came before), unless
    `tolerate_loss` is given, and the reading goes on after the gap either way.
    """

    def __init__(self, module: RemoteModule, channels: int, start_request: Optional[str],
                 durable: bool) -> None:
        super().__init__()
        self.module = module
        self._lib = module.remote._lib
        self._started = start_request is not None
        self._stopped = False
        self._pending: List[Any] = []  # frames put back by the callback thread
        self._read_lock = threading.Lock()
        #: Every loss seen so far, in the order of the frames.
        self.losses: List[Loss] = []
        self._final: Dict[str, Any] = {"ended": True, "fault": None, "channels": channels,
                                       "rate": 0.0, "rate_source": "unknown",
                                       "clock_pair": None}
        self._reader: Optional[ctypes.c_void_p] = ctypes.c_void_p()
        what = f"{'start' if self._started else 'attach'} {module.host}:{module.id}"
        result = self._lib.qbr_open_reader(
            module.remote._live(), module.host.encode("utf-8"), module.id, channels,
            None if start_request is None else start_request.encode("utf-8"), int(durable),
            ctypes.byref(self._reader))
        if result == _REFUSED:
            self._reader = None
            raise RefusedError(f"{what}: {_last_error(self._lib)}")
        if result != _OK:
            self._reader = None
        _check(self._lib, result, what)
        with module.remote._lock:
            module.remote._acquisitions.add(self)

    def __enter__(self) -> "RemoteAcquisition":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "stopped" if self._stopped else "started" if self._started else "attached"
        return f"<quelbrin.remote.RemoteAcquisition {self.module.host}:{self.module.id}, {state}>"

    def _close_reader(self) -> None:
        if self._reader:
            # What the reader knew stays for rate, status and clock_pair.
            self._final = self.state()
            self._final["ended"] = True
        reader, self._reader = self._reader, None
        if reader:
            self._lib.qbr_close_reader(reader)
        with self.module.remote._lock:
            self.module.remote._acquisitions.discard(self)

    def state(self) -> Dict[str, Any]:
        """What the reader knows: frames handed on ("frames"), buffered and lost, the
        module's state ("idle", "waiting", "acquiring"), the rate, the latest clock pair, where frame 0 lies in the host's recording ("first_host_frame"), and
        whether the recording ended ("ended") or failed ("fault")."""
        if not self._reader:
            return dict(self._final)
        return json.loads(_text(self._lib, self._lib.qbr_reader_state, "state", self._reader))

    @property
    def rate(self) -> Rate:
        """The rate the host gives in its messages, and where it came from ("declared",
        "kit", "measured"); Rate(None, "unknown") until the host knows it."""
        s = self.state()
        if not s["rate"] or s["rate_source"] == "unknown":
            return Rate(None, "unknown")
        return Rate(float(s["rate"]), s["rate_source"])

    @property
    def loss(self) -> Tuple[int, ...]:
        """The channels on which samples were lost, as a local acquisition's `loss`."""
        seen = set()
        for loss in self.losses:
            seen.update(loss.channels)
        return tuple(sorted(seen))

    @property
    def loss_ranges(self) -> List[LossRange]:
        """Where each loss seen so far lies, as a capture's `loss_ranges`: a
        :class:`quelbrin.LossRange` for each channel of each loss, in this reading's frames."""
        return [LossRange(c, loss.frame, loss.last_frame, loss.later_undetectable)
                for loss in self.losses for c in loss.channels]

    @property
    def clock_pair(self) -> Optional[Tuple[int, int, int, int]]:
        """The latest clock pair the host sent, about one a second: (frame of this reading,
        the host's frame index, host UTC ns, host monotonic ns)."""
        pair = self.state()["clock_pair"]
        return None if pair is None else (pair["frame"], pair["host_frame"], pair["utc_ns"],
                                          pair["monotonic_ns"])

    @property
    def stopped(self) -> bool:
        return self._stopped

    def _channels_lost(self, loss: "_QbrLoss") -> Tuple[int, ...]:
        if loss.channels:
            return tuple(c for c in (0, 1) if loss.channels & (1 << c))
        return (0, 1) if self.state()["channels"] == 2 else (0,)

    def _take(self, limit: int, wait: float) -> Tuple[Any, List[Loss], bool]:
        """Up to `limit` frames as they come, waiting up to `wait` s for the first, or else
        the losses standing before the next frame; whether the recording has ended and all
        of it is read."""
        if self._pending:
            frames = self._pending.pop(0)
            return frames, [], False
        if not self._reader:
            return _samples.frames(_samples.empty(0)[0], _samples.empty(0)[0]), [], True
        ch0, a0 = _samples.empty(limit)
        ch1, a1 = _samples.empty(limit)
        first = ctypes.c_uint64()
        got = ctypes.c_int64()
        at_loss = ctypes.c_int()
        _check(self._lib, self._lib.qbr_read(self._reader, a0, a1, limit, _ms(wait),
                                             ctypes.byref(first), ctypes.byref(got),
                                             ctypes.byref(at_loss)), "read")
        n = got.value
        frames = _samples.frames(_samples.trimmed(ch0, n), _samples.trimmed(ch1, n))
        losses: List[Loss] = []
        # A loss after frames is taken by the next call, so that each loss is in `losses`
        # before the frames after it are handed on, and never before those ahead of it.
        if at_loss.value and n == 0:
            raw = (_QbrLoss * 64)()
            taken = ctypes.c_int()
            _check(self._lib, self._lib.qbr_take_losses(self._reader, raw, 64,
                                                        ctypes.byref(taken)), "losses")
            for r in raw[:taken.value]:
                losses.append(Loss(r.frame, r.frames,
                                   tuple(name for bit, name in CAUSES if r.causes & bit),
                                   self._channels_lost(r), max(r.last_frame, r.frame),
                                   bool(r.later_undetectable)))
            self.losses.extend(losses)
        ended = False
        if n == 0 and not losses:
            state = self.state()
            if state["fault"]:
                raise RemoteError(f"{self.module.host}:{self.module.id}: {state['fault']}")
            ended = bool(state["ended"])
        return frames, losses, ended

    def _need_frames(self) -> None:
        if self._reader and self.state()["channels"] != 2:
            raise ParamError("frames need both channels; this module sends channel 0 only")

    def _not_calling(self, what: str) -> None:
        if self._thread is not None and self._thread.is_alive():
            raise QuelbrinError(f"{what}: the frame callback takes this acquisition's frames; "
                                "stop_callback() first")

    @staticmethod
    def _tolerates(tolerate_loss: Optional[bool], tolerate_overrun: bool) -> bool:
        return bool(tolerate_overrun) if tolerate_loss is None else bool(tolerate_loss)

    def _loss_error(self, losses: List[Loss], data: Any) -> DataLossError:
        where = ", ".join(f"{l.frames} before frame {l.frame} ({'+'.join(l.causes)})"
                          for l in losses)
        channels = tuple(sorted({c for l in losses for c in l.channels}))
        error = DataLossError(f"{self.module.host}:{self.module.id} lost frames: {where}",
                              channels, data)
        error.losses = losses  # type: ignore[attr-defined]
        return error

    def read_frames(self, n: int, timeout: float = 5.0, *, tolerate_loss: Optional[bool] = None,
                    tolerate_overrun: bool = False) -> Any:
        """Exactly `n` frames, an (n, 2) int32 array. ReadTimeoutError (with `.data`) when
        they do not come in time or the recording ends first; DataLossError at a loss."""
        self._not_calling("read_frames")
        want = count(n, "n")
        wait = seconds(timeout, "timeout")
        tolerate = self._tolerates(tolerate_loss, tolerate_overrun)
        self._need_frames()
        deadline = time.monotonic() + wait
        parts: List[Any] = []
        have = 0
        with self._read_lock:
            while have < want:
                left = deadline - time.monotonic()
                part, losses, ended = self._take(want - have, max(left, 0.0))
                if len(part):
                    parts.append(part)
                    have += len(part)
                if losses and not tolerate:
                    raise self._loss_error(losses, _samples.join_frames(parts))
                if have < want and (ended or left <= 0):
                    why = "the recording ended" if ended else f"{wait} s passed"
                    raise ReadTimeoutError(f"read_frames({want}): {why} after {have} frames",
                                           _samples.join_frames(parts))
        return _samples.join_frames(parts)

    def stream(self, max_block: int = 65536, *, tolerate_loss: Optional[bool] = None,
               tolerate_overrun: bool = False, timeout: Optional[float] = None,
               settle: float = 0.2, frames: bool = False) -> Iterator[Any]:
        """Frames as they arrive until the recording has ended and all of it is read:
        (N, 2) arrays with frames=True, else Block(ch0, ch1). A loss raises DataLossError
        unless tolerated. `timeout`: ReadTimeoutError when nothing comes for that long.
        `settle` is accepted as a local stream takes it; the host says when it ended.
        A tolerated loss is in `losses` before the stream yields the frames after it."""
        self._not_calling("stream")
        block = count(max_block, "max_block")
        if block <= 0:
            raise ParamError("max_block must be at least 1")
        quiet = optional_seconds(timeout, "timeout")
        seconds(settle, "settle")
        tolerate = self._tolerates(tolerate_loss, tolerate_overrun)
        if frames:
            self._need_frames()
        return self._stream(block, tolerate, quiet, frames)

    def _stream(self, block: int, tolerate: bool, quiet: Optional[float],
                frames: bool) -> Iterator[Any]:
        last = time.monotonic()
        while True:
            with self._read_lock:
                part, losses, ended = self._take(block, 0.1)
            if len(part):
                last = time.monotonic()
                yield part if frames else Block(*_samples.split_frames(part))
            if losses and not tolerate:
                raise self._loss_error(losses, part)
            if ended:
                self._close_reader()
                return
            if quiet is not None and time.monotonic() - last > quiet:
                raise ReadTimeoutError(f"stream: nothing came for {quiet} s", None)

    def on_frames(self, every: int, callback: Callable[[Any, Tuple[Loss, ...]], None]) -> None:
        """Calls ``callback(frames, lost)`` with every `every` frames on a thread of its own.

        `lost` holds the losses found right after these frames (usually ``()``); a loss is
        handed over at once with the frames gathered until then. The thread ends when the
        recording has ended (the last, shorter batch handed over), or at stop_callback() or
        stop(); frames not yet handed over stay readable. What the callback raises ends the thread and is
        raised again by stop_callback() or stop().
        """
        size = count(every, "every")
        if size <= 0:
            raise ParamError(f"every={size}: a batch holds at least one frame")
        if not callable(callback):
            raise TypeError("callback must be callable")
        if self._thread is not None and self._thread.is_alive():
            raise QuelbrinError("on_frames: a frame callback runs already")
        self._need_frames()
        self._quit.clear()
        self._failure = None
        self._thread = threading.Thread(target=self._call_back, args=(size, callback),
                                        name=f"quelbrin-remote-{self.module.host}-"
                                             f"{self.module.id}", daemon=True)
        self._thread.start()

    def _call_back(self, every: int, callback: Callable[[Any, Tuple[Loss, ...]], None]) -> None:
        def take(want: int) -> Tuple[Any, Tuple[Loss, ...], bool]:
            with self._read_lock:
                part, losses, ended = self._take(want, 0.05)
            return part, tuple(losses), ended

        self._hand_over(every, take, lambda frames: self._pending.insert(0, frames), callback)

    def stop(self) -> None:
        """Ends the callback thread, then stops the module's recording if this acquisition
        started it (an attached one only stops taking more) and waits for the frames the
        host sent. What arrived stays readable. Raises what the callback raised, after."""
        if self._stopped:
            return

        def stop_reader() -> None:
            self._stopped = True
            if self._reader:
                _check(self._lib, self._lib.qbr_stop_reader(self._reader),
                       f"stop {self.module.host}:{self.module.id}")

        self._end_callback_then(stop_reader)
