"""Sample buffers: NumPy int32 arrays when NumPy is installed, array('i') otherwise.

The library writes straight into the buffer's memory, so both kinds hand ctypes an address.
"""

from __future__ import annotations

import array
import ctypes
from typing import Any, Sequence, Tuple

try:
    import numpy
except ImportError:  # the package works without it, with array('i') in its place
    numpy = None  # type: ignore[assignment]

HAVE_NUMPY: bool = numpy is not None

if array.array("i").itemsize != 4:  # pragma: no cover - no supported platform
    raise ImportError("array('i') is not 32 bits wide on this platform")

#: What read(), read_exactly() and stream() return: numpy.ndarray (int32) or array.array('i').
Samples = Any


def empty(n: int) -> Tuple[Samples, int]:
    """A buffer of `n` samples and the address of its first element."""
    if numpy is not None:
        buf = numpy.empty(n, dtype=numpy.int32)
        return buf, buf.ctypes.data
    buf = array.array("i", bytes(4 * n))
    return buf, (buf.buffer_info()[0] if n else 0)


def trimmed(buf: Samples, n: int) -> Samples:
    """The first `n` samples of `buf`, without a copy when it is already that long."""
    if len(buf) == n:
        return buf
    if numpy is not None:
        return buf[:n].copy()  # a copy, so the larger block is not kept alive
    return buf[:n]


def concatenate(parts: Sequence[Samples]) -> Samples:
    """The parts one after the other, as one buffer."""
    if numpy is not None:
        if not parts:
            return numpy.empty(0, dtype=numpy.int32)
        return numpy.concatenate(parts).astype(numpy.int32, copy=False)
    out = array.array("i")
    for part in parts:
        out.extend(part)
    return out


def pointer(address: int) -> "ctypes._Pointer[ctypes.c_int32]":
    """A ctypes int32 pointer at `address` (a null pointer for 0)."""
    return ctypes.cast(ctypes.c_void_p(address or None), ctypes.POINTER(ctypes.c_int32))


def frames(ch0: Samples, ch1: Samples) -> Any:
    """Two channels of equal length as frames: an (N, 2) int32 array, or without NumPy a
    list of (ch0, ch1) tuples."""
    if numpy is not None:
        out = numpy.empty((len(ch0), 2), dtype=numpy.int32)
        out[:, 0] = ch0
        out[:, 1] = ch1
        return out
    return list(zip(ch0, ch1))


def join_frames(parts: Sequence[Any]) -> Any:
    """Frames of several parts, one after the other."""
    if numpy is not None:
        if not parts:
            return numpy.empty((0, 2), dtype=numpy.int32)
        return parts[0] if len(parts) == 1 else numpy.concatenate(parts)
    out: list = []
    for part in parts:
        out.extend(part)
    return out


def split_frames(f: Any) -> Tuple[Samples, Samples]:
    """The two channels of frames, as sample buffers."""
    if numpy is not None:
        return (numpy.ascontiguousarray(f[:, 0], dtype=numpy.int32),
                numpy.ascontiguousarray(f[:, 1], dtype=numpy.int32))
    return array.array("i", (a for a, _ in f)), array.array("i", (b for _, b in f))
