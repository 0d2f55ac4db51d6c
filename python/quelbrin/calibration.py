"""Physical units: how a channel's counts become values, as ``quelbrin acquire`` records it.

    cal = quelbrin.Calibration.from_file("rig.json", module=3)
    volts = cal.values(module.read_frames(1000))      # (1000, 2) floats

A channel's value is ``table(gain * count + offset)``, or ``gain * count + offset``
without a table. A table is 2 to 64 points ``(from, to)``, ``from`` strictly increasing,
linear between them; below its first point and above its last the value is that point's
``to`` (it is not extrapolated). The rules are the tool's: a bad entry raises
CalibrationError naming it, as the tool refuses it with exit 2.
"""

from __future__ import annotations

import json
import math
import os
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

CHANNEL_NAME_MAX = 64
UNIT_MAX = 32
TABLE_POINTS_MIN = 2
TABLE_POINTS_MAX = 64
CALIBRATION_MAX_BYTES = 1 << 20

_CHANNEL_KEYS = ("name", "unit", "gain", "offset", "table", "input_type")
_MODULE_KEY = re.compile(r"(?:[A-Za-z0-9_-]{1,64}:)?(?:[0-9]|1[0-5])")
_FORBIDDEN = re.compile(r'[\x00-\x1f\x7f,"\[\]]')


class CalibrationError(ValueError):
    """A calibration entry the tool would refuse; the message names the entry."""


def _number(value: Any, where: str, key: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise CalibrationError(f"{where}: {key!r} must be a number")
    if not math.isfinite(value):
        raise CalibrationError(f"{where}: {key!r} must be finite")
    return float(value)


def _label(text: Any, most: int, where: str, kind: str) -> str:
    if not isinstance(text, str):
        raise CalibrationError(f"{where}: {kind} must be text")
    size = len(text.encode("utf-8", "surrogatepass"))
    if size == 0 or size > most:
        raise CalibrationError(f"{where}: {kind} must be 1 to {most} bytes, not {size}")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as e:
        raise CalibrationError(f"{where}: {kind} is not UTF-8") from e
    if _FORBIDDEN.search(text):
        raise CalibrationError(f'{where}: {kind} holds a control character or one of , " [ ]')
    return text


class ChannelScale:
    """How one channel's counts become values in `unit`."""

    def __init__(self, gain: float = 1.0, offset: float = 0.0, unit: str = "",
                 table: Optional[Iterable[Sequence[float]]] = None,
                 input_type: Optional[int] = None, *, where: str = "scale") -> None:
        self.gain = _number(gain, where, "gain")
        if self.gain == 0:
            raise CalibrationError(f"{where}: a gain of 0 makes every count the same value")
        self.offset = _number(offset, where, "offset")
        self.unit = _label(unit, UNIT_MAX, where, "the unit")
        points: List[Tuple[float, float]] = []
        if table is not None:
            table = list(table)
            if not TABLE_POINTS_MIN <= len(table) <= TABLE_POINTS_MAX:
                raise CalibrationError(f"{where}: 'table' must list {TABLE_POINTS_MIN} to "
                                       f"{TABLE_POINTS_MAX} points [from, to]")
            for i, point in enumerate(table):
                at = f"{where}, point {i + 1} of 'table'"
                if isinstance(point, (str, bytes)) or not hasattr(point, "__len__") or \
                        len(point) != 2:
                    raise CalibrationError(f"{at}: a point is [from, to]: two numbers")
                p = (_number(point[0], at, "from"), _number(point[1], at, "to"))
                if points and not p[0] > points[-1][0]:
                    raise CalibrationError(f"{at}: the points must be in increasing order of "
                                           f"'from' ({p[0]:g} follows {points[-1][0]:g})")
                points.append(p)
        self.table: Optional[Tuple[Tuple[float, float], ...]] = tuple(points) or None
        if input_type is not None and (isinstance(input_type, bool) or
                                       input_type not in (0, 1)):
            raise CalibrationError(f"{where}: 'input_type' must be 0 or 1")
        self.input_type = input_type

    def values(self, counts: Any) -> Any:
        """The values of `counts` (a number or an array) in this scale's unit, as floats."""
        import numpy as np
        linear = self.gain * np.asarray(counts, dtype=np.float64) + self.offset
        if self.table is None:
            return linear
        # np.interp holds the ends' values beyond the table, as the tool does.
        return np.interp(linear, [p[0] for p in self.table], [p[1] for p in self.table])

    def value(self, count: float) -> float:
        return float(self.values(count))

    def to_json(self) -> Dict[str, Any]:
        return {"unit": self.unit, "gain": self.gain, "offset": self.offset,
                "table": [list(p) for p in self.table] if self.table else None,
                "input_type": self.input_type}

    def __repr__(self) -> str:
        table = f", table of {len(self.table)} points" if self.table else ""
        return f"ChannelScale({self.gain:g} x count + {self.offset:g} {self.unit}{table})"


class ChannelCalibration:
    """One channel's name and scale, each of them possibly None."""

    def __init__(self, name: Optional[str] = None, scale: Optional[ChannelScale] = None, *,
                 where: str = "channel") -> None:
        self.name = None if name is None else _label(name, CHANNEL_NAME_MAX, where,
                                                     "a channel's name")
        self.scale = scale

    @classmethod
    def from_json(cls, entry: Any, where: str) -> "ChannelCalibration":
        """A channel's entry of a calibration file: name, unit, gain, offset, table,
        input_type."""
        if not isinstance(entry, dict):
            raise CalibrationError(f"{where}: a channel is an object of "
                                   f"{', '.join(_CHANNEL_KEYS)}")
        for key in entry:
            if key not in _CHANNEL_KEYS:
                raise CalibrationError(f"{where}: unknown key {key!r}; a channel takes "
                                       f"{', '.join(_CHANNEL_KEYS)}")
        scale = None
        if any(k != "name" for k in entry):
            if "unit" not in entry:
                raise CalibrationError(f"{where}: a scale needs its 'unit'")
            scale = ChannelScale(entry.get("gain", 1.0), entry.get("offset", 0.0),
                                 entry["unit"], entry.get("table"), entry.get("input_type"),
                                 where=where)
        return cls(entry.get("name"), scale, where=where)


class Calibration:
    """One module's channels: names and scales. A channel without a scale stays in counts."""

    def __init__(self, channels: Optional[Sequence[ChannelCalibration]] = None) -> None:
        channels = list(channels or [])
        if len(channels) > 2:
            raise CalibrationError("a module has two channels")
        self.channels = channels + [ChannelCalibration() for _ in range(2 - len(channels))]

    @classmethod
    def parse(cls, text: str, module: Any, host: Optional[str] = None,
              origin: str = "calibration") -> "Calibration":
        """Module `module` (of `host`, for a module served by it) of a calibration file's
        text; a module the file leaves out has neither names nor scales. `module` is an ID,
        or a module object (a local one, or a remote one, whose host then is taken)."""
        if not isinstance(module, int):
            host = host if host is not None else getattr(module, "host", None)
            module = module.id
        def unique(pairs):
            keys = [k for k, _ in pairs]
            for k in keys:
                if keys.count(k) > 1:
                    raise CalibrationError(f"{origin}: the key {k!r} is given twice")
            return dict(pairs)
        try:
            document = json.loads(text, object_pairs_hook=unique,
                                  parse_constant=lambda c: _refuse(f"{origin}: {c} is no "
                                                                   "finite number"))
        except CalibrationError:
            raise
        except ValueError as e:
            raise CalibrationError(f"{origin}: not JSON ({e})") from e
        if not isinstance(document, dict) or "modules" not in document:
            raise CalibrationError(f"{origin}: a calibration is an object with a 'modules' "
                                   "object")
        for key in document:
            if key not in ("modules", "$schema"):
                raise CalibrationError(f"{origin}: unknown key {key!r}; a calibration holds "
                                       "'modules' only")
        modules = document["modules"]
        if not isinstance(modules, dict):
            raise CalibrationError(f"{origin}: 'modules' must be an object keyed by module")
        found = None
        wanted = f"{host}:{module}" if host else str(module)
        for key, entry in modules.items():
            where = f'{origin}, module "{key}"'
            if not _MODULE_KEY.fullmatch(key):
                raise CalibrationError(f"{where}: not a module: an ID 0 to 15, or HOST:ID")
            if not isinstance(entry, dict):
                raise CalibrationError(f"{where}: a module is an object of 'ch0' and 'ch1'")
            channels = [ChannelCalibration(), ChannelCalibration()]
            for name, channel in entry.items():
                if name not in ("ch0", "ch1"):
                    raise CalibrationError(f"{where}: unknown key {name!r}; a module holds "
                                           "'ch0' and 'ch1'")
                channels[int(name[2])] = ChannelCalibration.from_json(channel,
                                                                      f"{where} {name}")
            if key == wanted:
                found = cls(channels)
        return found or cls()

    @classmethod
    def from_file(cls, path: str, module: Any, host: Optional[str] = None) -> "Calibration":
        """As :meth:`parse`, from a calibration file (at most 1 MiB)."""
        path = os.fspath(path)
        if os.path.getsize(path) > CALIBRATION_MAX_BYTES:
            raise CalibrationError(f"{path}: larger than a calibration can be (1 MiB)")
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CalibrationError(f"{path}: not UTF-8") from e
        return cls.parse(text, module, host, path)

    @classmethod
    def from_metadata(cls, metadata: Dict[str, Any]) -> "Calibration":
        """What a capture's metadata says (its ``channel_names`` and ``calibration``)."""
        names = metadata.get("channel_names") or []
        scales = metadata.get("calibration") or []
        if not isinstance(names, list) or not isinstance(scales, list):
            raise CalibrationError("metadata: 'channel_names' and 'calibration' are lists")
        channels = []
        for c in range(min(2, max(len(names), len(scales)))):
            where = f"metadata, channel {c}"
            s = scales[c] if c < len(scales) else None
            scale = None
            if s is not None:
                if not isinstance(s, dict):
                    raise CalibrationError(f"{where}: a scale is an object")
                scale = ChannelScale(s.get("gain", 1.0), s.get("offset", 0.0),
                                     s.get("unit", ""), s.get("table"), s.get("input_type"),
                                     where=where)
            channels.append(ChannelCalibration(names[c] if c < len(names) else None, scale,
                                               where=where))
        return cls(channels)

    @property
    def scaled(self) -> bool:
        """Whether any channel has a scale."""
        return any(c.scale is not None for c in self.channels)

    @property
    def names(self) -> Tuple[Optional[str], Optional[str]]:
        return tuple(c.name for c in self.channels)  # type: ignore[return-value]

    @property
    def units(self) -> Tuple[str, str]:
        """Each channel's unit; "counts" for one without a scale."""
        return tuple(c.scale.unit if c.scale else "counts"
                     for c in self.channels)  # type: ignore[return-value]

    def channel_values(self, channel: int, counts: Any) -> Any:
        """One channel's counts as floats in its unit (counts as floats without a scale)."""
        import numpy as np
        scale = self.channels[channel].scale
        return scale.values(counts) if scale else np.asarray(counts, dtype=np.float64)

    def values(self, frames: Any, *, rows: bool = False) -> Any:
        """Samples as floats in each channel's unit: frames of shape (N, channels), as
        read_frames gives them, or with ``rows=True`` one row per channel (channels, N),
        as a capture's ``samples``."""
        import numpy as np
        data = np.asarray(frames)
        if data.ndim != 2 or (data.shape[0] if rows else data.shape[1]) > 2:
            raise ValueError("values() takes frames (N, channels), or with rows=True "
                             "(channels, N), of one or two channels")
        out = np.empty(data.shape, dtype=np.float64)
        if rows:
            for c in range(data.shape[0]):
                out[c] = self.channel_values(c, data[c])
        else:
            for c in range(data.shape[1]):
                out[:, c] = self.channel_values(c, data[:, c])
        return out

    def __repr__(self) -> str:
        parts = []
        for i, c in enumerate(self.channels):
            parts.append(f"ch{i}" + (f" {c.name}" if c.name else "") +
                         (f" {c.scale!r}" if c.scale else ""))
        return f"Calibration({'; '.join(parts)})"


def _refuse(message: str):
    raise CalibrationError(message)
