"""Reading back the captures ``quelbrin acquire`` writes.

    capture = quelbrin.read_capture("run.h5")
    for module in capture:
        print(module.id, module.rate, module.samples.shape)

Every format the tool writes loads the same way: CSV, raw (with its side JSON), WAV and
HDF5; a recording of several modules (``run-m03.csv`` beside ``run-m05.csv``, or one HDF5
file) and a split one (``run-0001.raw``, ``run-0002.raw``, ...) load from the name given to
``-o``, their parts joined in order. Samples are the module's unsigned values in NumPy
``uint16`` arrays, one row per channel. HDF5 needs h5py; NumPy is needed for all formats.
"""

from __future__ import annotations

import glob
import json
import math
import os
import re
import struct
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple

from .calibration import Calibration, CalibrationError

#: The file name extensions of each format, as the tool takes them.
FORMATS = {"csv": (".csv",), "raw": (".raw",), "wav": (".wav",), "hdf5": (".h5", ".hdf5")}

_MODULE_PART = re.compile(r"-m(\d{2})$")
_SPLIT_PART = re.compile(r"-(\d{4,})$")
#: A CSV column's heading: the channel, its name, the unit of its values ("counts -> V"
#: for counts of a scaled channel, "V" for values).
_CSV_COLUMN = re.compile(r"(ch[01])(?: ([^\[\]]+?))?(?: \[(counts -> )?([^\[\]]+)\])?")
#: The most deflate expands: a stored chunk never unpacks to more than this many times its
#: size (plus its few bytes of framing), so a chunk claiming more is no deflate output.
_INFLATE_MAX = 1032
_INFLATE_SLACK = 4096


class CaptureError(ValueError):
    """A file is not a capture the tool writes, or its parts do not fit together.

    Every fault of a file's content raises it (a truncated chunk, a cell that is no
    sample, metadata of the wrong shape); the fault that revealed it, where there is one,
    is its ``__cause__``.
    """


class LossRange(NamedTuple):
    """Where one loss lies: its gap is just before a frame from ``first`` to ``last`` of
    ``channel``, both included (equal where the place is known exactly), and every frame
    before ``first`` is whole. ``later_undetectable`` says that further losses of its kind
    on that channel could not be seen until the next start (an overrun: the library's flag
    stays set from the first refused sample on)."""
    channel: int
    first: int
    last: int
    later_undetectable: bool


class ModuleCapture:
    """The samples of one module.

    ``samples`` has one row per channel (``samples[0]`` is channel 0); ``rate`` is the
    rate the capture records (None when the file records none); ``metadata`` is what the
    capture says about itself, in the side JSON's flat shape for every format (an HDF5
    group's ``metadata`` attribute, with the group's other attributes beside its fields);
    ``loss_ranges`` lists a :class:`LossRange` for each channel of each loss, and
    ``loss_events`` the same as (channel, first frame) pairs, the frames before which are
    whole; ``parts``
    holds the metadata of each part of a split capture, in order; ``header_short`` is True
    when a WAV header gave sizes short of what its file holds (its writer was killed before
    it brought them up to date) and the samples were read to the file's end. ``host`` names
    the host a module recorded over the network came from (``quelbrin acquire --nats``), and
    is None for a module of the recording computer.
    """

    def __init__(self, module_id: int, samples: Any, rate: Optional[float],
                 metadata: Dict[str, Any], loss_ranges: List[LossRange],
                 files: List[str], parts: List[Dict[str, Any]],
                 header_short: bool = False, host: Optional[str] = None) -> None:
        self.id = module_id
        self.host = host
        self.samples = samples
        self.rate = rate
        self.metadata = metadata
        self.loss_ranges = loss_ranges
        self.loss_events = [(r.channel, r.first) for r in loss_ranges]
        self.files = files
        self.parts = parts
        self.header_short = header_short
        #: The channels' names and scales the capture records (a Calibration without any
        #: when it has none).
        self.calibration = _calibration(metadata)
        #: Each channel's unit of `samples`: "counts", or the scale's unit once read with
        #: units=True.
        self.units: Tuple[str, ...] = ("counts",) * int(samples.shape[0])

    @property
    def names(self) -> Tuple[Optional[str], ...]:
        """Each channel's name, None where it has none."""
        return self.calibration.names[:self.channels]

    def _to_units(self) -> None:
        """`samples` as float64 in each scaled channel's unit; a capture without any scale
        stays in counts."""
        if self.samples.dtype.kind == "f":
            # A CSV written with --units: values already, in the units its header names
            # (its side file, where there is one, says the same).
            with open(self.files[0], "rb") as f:
                header = f.readline()
                while header.startswith(b"#"):
                    header = f.readline()
            _, units = _csv_columns(header, self.files[0])
            self.units = tuple(u or "counts" for u in units)
            return
        if self.calibration.scaled:
            self.samples = self.calibration.values(self.samples, rows=True)
            self.units = self.calibration.units[:self.channels]

    @property
    def channels(self) -> int:
        return int(self.samples.shape[0])

    @property
    def frames(self) -> int:
        return int(self.samples.shape[1])

    def channel(self, index: int) -> Any:
        return self.samples[index]

    def __repr__(self) -> str:
        where = f"host={self.host!r}, " if self.host is not None else ""
        return (f"ModuleCapture({where}id={self.id}, channels={self.channels}, "
                f"frames={self.frames}, rate={self.rate})")


def _calibration(metadata: Dict[str, Any]) -> Calibration:
    try:
        return Calibration.from_metadata(metadata)
    except CalibrationError as e:
        raise CaptureError(f"a calibration the tool never writes ({e})") from e


class Metadata(dict):
    """A module's metadata: the side JSON's fields, flat.

    HDF5 captures once gave these nested under a ``"metadata"`` key; that key still
    answers, with the same fields, for code written then.
    """

    def __missing__(self, key: str) -> Any:
        if key == "metadata":
            return self
        raise KeyError(key)


class Capture:
    """A capture of one module or several, by module ID in the order they were recorded.

    Modules of other hosts are named by host and ID: ``capture.module(3, host="a")`` or
    ``capture["a", 3]``; an ID alone names a module when only one host has it.
    """

    def __init__(self, path: str, format: str, modules: List[ModuleCapture],
                 metadata: Dict[str, Any]) -> None:
        self.path = path
        self.format = format
        self.modules = modules
        self.metadata = metadata

    def module(self, module_id: int, host: Optional[str] = None) -> ModuleCapture:
        found = [m for m in self.modules
                 if m.id == module_id and (host is None or m.host == host)]
        if len(found) == 1:
            return found[0]
        names = [m.id if m.host is None else f"{m.host}:{m.id}" for m in self.modules]
        if found:
            raise KeyError(f"hosts {[m.host for m in found]} each have a module {module_id}: "
                           f"name the host, capture.module({module_id}, host=...)")
        wanted = module_id if host is None else f"{host}:{module_id}"
        raise KeyError(f"the capture holds no module {wanted}: it holds {names}")

    def __getitem__(self, key: Any) -> ModuleCapture:
        if isinstance(key, tuple) and len(key) == 2:
            return self.module(key[1], host=key[0])
        return self.module(key)

    def __iter__(self) -> Iterator[ModuleCapture]:
        return iter(self.modules)

    def __len__(self) -> int:
        return len(self.modules)

    def __repr__(self) -> str:
        return f"Capture({self.path!r}, format={self.format!r}, modules={self.modules})"


def _numpy():
    try:
        import numpy
    except ImportError as e:
        raise ImportError("quelbrin.read_capture needs NumPy") from e
    return numpy


def format_of(path: str) -> str:
    """The format a capture's name says, by its extension."""
    extension = os.path.splitext(path)[1].lower()
    for name, extensions in FORMATS.items():
        if extension in extensions:
            return name
    raise CaptureError(f"{path}: not a capture name (.csv, .raw, .wav, .h5 or .hdf5)")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _json(text: bytes, where: str) -> Any:
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as e:  # bad UTF-8 and bad JSON are ValueErrors
        raise CaptureError(f"{where}: not JSON the tool writes ({e})") from e


def _side_metadata(path: str) -> Dict[str, Any]:
    side = path + ".json"
    if not os.path.isfile(side):
        return Metadata()
    with open(side, "rb") as f:
        metadata = _json(f.read(), side)
    if not isinstance(metadata, dict):
        raise CaptureError(f"{side}: not a JSON object")
    return Metadata(metadata)


def _channel_count(metadata: Dict[str, Any], where: str) -> Optional[int]:
    channels = metadata.get("channels")
    if channels is None:
        return None
    if not _is_int(channels) or channels not in (1, 2):
        raise CaptureError(f"{where}: channels {channels!r} (the tool writes 1 or 2)")
    return channels


def _loss_ranges(metadata: Dict[str, Any], where: str) -> List[LossRange]:
    """The place of every loss a capture's metadata lists; a loss of every channel (a
    channel of null) gives one for each. Metadata written before losses had ranges names
    one frame: the range is that frame alone."""
    losses = metadata.get("losses")
    if losses is None:
        return []
    if not isinstance(losses, list):
        raise CaptureError(f"{where}: 'losses' is not a list")
    channels = _channel_count(metadata, where) or 1
    ranges = []
    for event in losses:
        if not isinstance(event, dict):
            event = {}
        frame = event.get("frame")
        channel = event.get("channel")
        last = event.get("last_frame", frame)
        later = event.get("later_undetectable", False)
        if not _is_int(frame) or frame < 0 or not (
                channel is None or (_is_int(channel) and 0 <= channel <= 1)):
            raise CaptureError(f"{where}: a loss that names no frame and channel: "
                               f"{str(event)[:80]}")
        if not _is_int(last) or last < frame or not isinstance(later, bool):
            raise CaptureError(f"{where}: a loss whose range or later_undetectable is "
                               f"wrong: {str(event)[:80]}")
        for c in ([channel] if channel is not None else range(channels)):
            ranges.append(LossRange(c, frame, last, later))
    return ranges


def _rate(metadata: Dict[str, Any], where: str) -> Optional[float]:
    rate = metadata.get("rate")
    if isinstance(rate, dict):
        rate = rate.get("value")
    if rate is None:
        return None
    if isinstance(rate, bool) or not isinstance(rate, (int, float)) or \
            not math.isfinite(rate) or rate <= 0:
        raise CaptureError(f"{where}: rate {str(rate)[:40]} is no rate")
    return float(rate)


def _csv_columns(header: bytes, path: str) -> Tuple[bool, List[Optional[str]]]:
    """Whether a CSV capture has a time column, and per channel the unit its column's
    values are in (None for counts)."""
    text = header.decode("utf-8", "replace").strip()
    columns = [c.strip() for c in text.split(",")]
    timed = columns[0] == "time"
    channels = columns[1:] if timed else columns
    units: List[Optional[str]] = []
    for i, column in enumerate(channels):
        match = _CSV_COLUMN.fullmatch(column)
        if not match or match.group(1) != f"ch{i}" or len(channels) > 2:
            raise CaptureError(f"{path}: no header row naming the channels (ch0,ch1), "
                               f"but {header[:60]!r}")
        units.append(match.group(4) if match.group(4) and not match.group(3) else None)
    if not channels:
        raise CaptureError(f"{path}: no header row naming the channels (ch0,ch1), "
                           f"but {header[:60]!r}")
    return timed, units


def _read_csv(path: str, values: bool = False):
    """A CSV capture's samples, one row per channel: counts as uint16, or, when a column
    holds values (--units; `values` must then be True), every channel as float64: the
    scaled ones' values, the others' counts."""
    np = _numpy()
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n", 1)
    skipped = 1
    while lines[0].startswith(b"#") and len(lines) > 1:
        lines = lines[1].split(b"\n", 1)
        skipped += 1
    header, body = lines[0], lines[1] if len(lines) > 1 else b""
    timed, units = _csv_columns(header, path)
    channels = len(units)
    in_values = any(u is not None for u in units)
    if in_values and not values:
        raise CaptureError(f"{path}: its columns hold values in "
                           f"{', '.join(u for u in units if u)} (written with --units), not "
                           "counts: read it with units=True")
    if b"#" in body:
        body = re.sub(rb"(?m)^#[^\n]*(\n|$)", b"", body)
    if timed:
        body = re.sub(rb"(?m)^[^,\n]*,", b"", body)
    if in_values:
        return _read_csv_values(path, body, units)
    # Samples are whole numbers: a cell of anything but digits is no sample (NumPy would
    # read 1.5 as 1).
    odd = body.translate(None, b"0123456789, \t\r\n")
    if odd:
        line = skipped + 1 + body[:body.index(odd[:1])].count(b"\n")
        raise CaptureError(f"{path}: line {line}: {odd[:1]!r} in a sample (samples are "
                           "whole numbers from 0 to 65535)")
    if not body.strip():
        return np.zeros((channels, 0), dtype=np.uint16)
    if re.search(rb"\d{6}", body):
        raise CaptureError(f"{path}: a sample outside 0 to 65535")
    table = _csv_table(path, body, channels, np.int64, "samples")
    if table.size and (table.min() < 0 or table.max() > 65535):
        raise CaptureError(f"{path}: a sample outside 0 to 65535")
    return np.ascontiguousarray(table.T.astype(np.uint16))


def _csv_table(path: str, body: bytes, channels: int, dtype: Any, what: str):
    """The rows of a CSV capture's body, `channels` cells each."""
    np = _numpy()
    try:
        table = np.loadtxt(body.decode("ascii").splitlines(), delimiter=",", ndmin=2,
                           dtype=dtype)
    except ValueError as e:
        raise CaptureError(f"{path}: rows that are not {channels} {what} each ({e})") from e
    if table.shape[1] != channels:
        raise CaptureError(f"{path}: rows of {table.shape[1]} {what} under a header of "
                           f"{channels} channels")
    return table


def _read_csv_values(path: str, body: bytes, units: List[Optional[str]]):
    """The rows of a CSV capture written with --units: values of the scaled channels,
    counts of the others, all as float64."""
    np = _numpy()
    channels = len(units)
    if not body.strip():
        return np.zeros((channels, 0), dtype=np.float64)
    odd = body.translate(None, b"0123456789,.-+eE \t\r\n")
    if odd:
        raise CaptureError(f"{path}: {odd[:1]!r} in a value")
    table = _csv_table(path, body, channels, np.float64, "values")
    if not np.isfinite(table).all():
        raise CaptureError(f"{path}: a value that is not finite")
    for c, unit in enumerate(units):
        column = table[:, c]
        if unit is None and column.size and (
                (column != np.round(column)).any() or column.min() < 0 or column.max() > 65535):
            raise CaptureError(f"{path}: channel {c} holds counts, and a cell is none")
    return np.ascontiguousarray(table.T)


def _read_interleaved(data: Any, channels: int, flip: int, path: str):
    np = _numpy()
    if channels not in (1, 2):
        raise CaptureError(f"{path}: {channels} channels (the tool writes 1 or 2)")
    frame_bytes = 2 * channels
    whole = len(data) // frame_bytes * frame_bytes
    values = np.frombuffer(data, dtype="<u2", count=whole // 2) ^ np.uint16(flip)
    return np.ascontiguousarray(values.reshape(-1, channels).T.astype(np.uint16))


def _read_raw(path: str, metadata: Dict[str, Any]):
    channels = _channel_count(metadata, path + ".json")
    if not channels:
        raise CaptureError(f"{path}: no channel count (its side file {path}.json is missing)")
    with open(path, "rb") as f:
        return _read_interleaved(f.read(), channels, 0, path)


def _chunk_id(data: bytes, at: int) -> bool:
    """Whether a RIFF chunk header (four printable ASCII letters and a size that fits)
    starts at `at`."""
    if at + 8 > len(data):
        return False
    kind = data[at:at + 4]
    size = struct.unpack_from("<I", data, at + 4)[0]
    return all(32 <= b < 127 for b in kind) and at + 8 + size <= len(data)


def _read_wav(path: str) -> Tuple[Any, Dict[str, Any], bool]:
    """A WAV file's samples, its header's metadata, and whether the header's sizes fall
    short of the file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise CaptureError(f"{path}: not a RIFF/WAVE file")
    riff_end = 8 + struct.unpack_from("<I", data, 4)[0]
    at = 12
    channels = rate = None
    info: Dict[str, Any] = {}
    samples = None
    short = False
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body_at = at + 8
        if kind == b"data":
            if channels is None:
                raise CaptureError(f"{path}: data before the fmt chunk")
            end = body_at + size
            # A header written for a stream of unknown length says 0xFFFFFFFF. A writer
            # killed before it brought its header up to date leaves sizes (and the RIFF
            # size) short of the samples it wrote: the data then runs to the file's end.
            if size == 0xFFFFFFFF or end > len(data):
                end = len(data)
            elif end < len(data) and riff_end < len(data) and not _chunk_id(data, end):
                end, short = len(data), True
            samples = _read_interleaved(memoryview(data)[body_at:end], channels, 0x8000,
                                        path)
            at = end + (end - body_at) % 2
            continue
        body = data[body_at:body_at + size]
        if kind == b"fmt ":
            if len(body) < 16:
                raise CaptureError(f"{path}: a fmt chunk of {len(body)} bytes")
            tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", body)
            if tag != 1 or bits != 16:
                raise CaptureError(f"{path}: not 16-bit PCM")
        elif kind == b"LIST" and body[:4] == b"INFO":
            i = 4
            while i + 8 <= len(body):
                key, length = body[i:i + 4].decode("ascii", "replace"), \
                    struct.unpack_from("<I", body, i + 4)[0]
                info[key] = body[i + 8:i + 8 + length].rstrip(b"\0").decode("utf-8",
                                                                              "replace")
                i += 8 + length + length % 2
        at = body_at + size + size % 2
    if samples is None:
        raise CaptureError(f"{path}: no data chunk")
    # A rate of 0: the writer had none to give (it may be in the side file).
    metadata: Dict[str, Any] = {"format": "wav", "channels": channels,
                                "rate": rate or None}
    if info:
        metadata["info"] = info
    return samples, metadata, short


def _read_flat(path: str, form: str, units: bool = False) -> Tuple[Any, Dict[str, Any], bool]:
    """One file of one module: its samples, its metadata, and whether a header was short."""
    metadata = _side_metadata(path)
    short = False
    if form == "csv":
        samples = _read_csv(path, units)
    elif form == "raw":
        samples = _read_raw(path, metadata)
    else:
        samples, header, short = _read_wav(path)
        side_rate = metadata.get("rate")
        metadata = Metadata({**header, **metadata})
        if side_rate is None:
            metadata["rate"] = header["rate"]
    return samples, metadata, short


def _parts(path: str) -> List[str]:
    """The files a name given to -o stands for: itself, or its split parts in order."""
    stem, extension = os.path.splitext(path)
    pattern = glob.escape(stem) + "-" + "[0-9]" * 4 + "*" + glob.escape(extension)
    parts = [p for p in glob.glob(pattern)
             if _SPLIT_PART.search(os.path.splitext(p)[0][len(stem):])]
    parts.sort(key=lambda p: int(_SPLIT_PART.search(os.path.splitext(p)[0]).group(1)))
    if os.path.isfile(path) and not parts:
        return [path]
    return parts


# A module's tag in a file or group name: "03", or "a-03" for module 3 of host a.
_HOST_TAG = r"(?:([A-Za-z0-9_-]{1,64})-)?"


def _module_files(path: str) -> Dict[Tuple[str, int], str]:
    """NAME-m03.EXT (NAME-a-m03.EXT for host a) beside NAME.EXT: the names of each
    module's own capture, by (host or "", ID)."""
    stem, extension = os.path.splitext(path)
    found = {}
    for p in glob.glob(glob.escape(stem) + "-*m[0-9][0-9]*" + glob.escape(extension)):
        rest = os.path.splitext(p)[0][len(stem):]
        match = re.fullmatch(r"-" + _HOST_TAG + r"m(\d{2})(-\d{4,})?", rest)
        if match:
            host = match.group(1) or ""
            tag = (host + "-" if host else "") + "m" + match.group(2)
            found[(host, int(match.group(2)))] = stem + "-" + tag + extension
    return dict(sorted(found.items()))


def _first_frame(metadata: Dict[str, Any], where: str) -> Optional[int]:
    value = metadata.get("first_frame")
    if value is None:
        return None
    if not _is_int(value) or value < 0:
        raise CaptureError(f"{where}: first_frame {str(value)[:40]} is no frame index")
    return value


def _module_id(metadata: Dict[str, Any]) -> int:
    value = metadata.get("module")
    if isinstance(value, dict):
        value = value.get("id")
    return int(value) if isinstance(value, int) and not isinstance(value, bool) else 0


def _read_joined(path: str, form: str, module_id: Optional[int],
                 host: Optional[str] = None, units: bool = False) -> ModuleCapture:
    np = _numpy()
    files = _parts(path)
    if not files:
        raise FileNotFoundError(f"{path}: no such capture (nor split parts of it)")
    pieces, parts, events = [], [], []
    seen = set()
    frames = 0
    short = False
    for f in files:
        samples, metadata, cut = _read_flat(f, form, units)
        short = short or cut
        first = _first_frame(metadata, f)
        if first is not None and first != frames:
            raise CaptureError(f"{f}: begins at frame {first}, but the parts before it end "
                               f"at frame {frames}")
        if pieces and samples.dtype != pieces[0].dtype:
            raise CaptureError(f"{f}: holds {'values' if samples.dtype.kind == 'f' else 'counts'}"
                               f", the first part the others")
        if pieces and samples.shape[0] != pieces[0].shape[0]:
            raise CaptureError(f"{f}: {samples.shape[0]} channels, the first part "
                               f"{pieces[0].shape[0]}")
        # Frame indexes count from the start of the recording, not of the part, and each
        # part repeats the losses of the parts before it.
        for event in _loss_ranges(metadata, f):
            if event not in seen:
                seen.add(event)
                events.append(event)
        pieces.append(samples)
        parts.append(metadata)
        frames += samples.shape[1]
    samples = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=1)
    metadata = parts[0]
    if module_id is None:
        module_id = _module_id(metadata)
    if host is None:
        named = metadata.get("module")
        named = named.get("host") if isinstance(named, dict) else None
        host = named if isinstance(named, str) else None
    return ModuleCapture(module_id, samples, _rate(metadata, files[0]), metadata, events,
                         files, parts if len(parts) > 1 else [], short, host=host)


def _attributes(attrs) -> Dict[str, Any]:
    np = _numpy()
    out: Dict[str, Any] = {}
    for key, value in attrs.items():
        if isinstance(value, bytes):
            value = value.decode("utf-8", "replace")
        elif isinstance(value, np.generic):
            value = value.item()
        elif isinstance(value, np.ndarray):
            value = value.tolist()
        out[key] = value
    return out


def _group_metadata(attrs: Dict[str, Any], where: str) -> Metadata:
    """A module group's metadata in the side file's shape: the fields of its `metadata`
    attribute (the side file's JSON), then the group's other attributes that it lacks."""
    flat = Metadata()
    text = attrs.get("metadata")
    if text is not None:
        fields = _json(text.encode("utf-8") if isinstance(text, str) else bytes(text), where)
        if not isinstance(fields, dict):
            raise CaptureError(f"{where}: its metadata attribute is not a JSON object")
        flat.update(fields)
    for key, value in attrs.items():
        # The group's `module` is its ID, the side file's an object holding it.
        if key not in ("metadata", "module") and key not in flat:
            flat[key] = value
    if "module" not in flat and _is_int(attrs.get("module")):
        flat["module"] = {"id": attrs["module"]}
    return flat


def _stored_rows(dataset, file_size: int, where: str) -> int:
    """How many leading rows of `dataset` its file really holds, checked against the
    file's size before anything is read: a dataset may declare far more than was
    written (a killed capture, or a file made to look large), and a chunk may claim to
    unpack to more than it can."""
    import h5py
    rows = dataset.shape[0]
    row_bytes = dataset.dtype.itemsize * int(math.prod(dataset.shape[1:]))
    plist = dataset.id.get_create_plist()
    layout = plist.get_layout()
    if layout == h5py.h5d.COMPACT:
        return rows  # inside the object's header, which the file holds
    if layout != h5py.h5d.CHUNKED:
        stored = dataset.id.get_storage_size()
        offset = dataset.id.get_offset()
        if rows * row_bytes > stored or (stored and (offset is None or
                                                     offset + stored > file_size)):
            raise CaptureError(f"{where}: declares {rows} rows the file does not hold")
        return rows
    chunk = dataset.chunks
    if tuple(chunk[1:]) != tuple(dataset.shape[1:]):
        raise CaptureError(f"{where}: chunks of {chunk}, not whole rows")
    chunk_bytes = chunk[0] * row_bytes
    filtered = plist.get_nfilters() > 0
    held = 0
    trailing = (0,) * (len(dataset.shape) - 1)
    # Chunk by chunk from the start, as far as they were written (each one a lookup).
    for _ in range(dataset.id.get_num_chunks()):
        if held >= rows:
            break
        info = dataset.id.get_chunk_info_by_coord((held,) + trailing)
        if info.byte_offset is None:
            break
        if info.byte_offset + info.size > file_size:
            raise CaptureError(f"{where}: the chunk at row {held} runs past the file's end "
                               f"(the file is cut short)")
        if chunk_bytes > (info.size * _INFLATE_MAX + _INFLATE_SLACK if filtered
                          else info.size):
            raise CaptureError(f"{where}: the chunk at row {held} claims {chunk_bytes} "
                               f"bytes from {info.size}")
        held += chunk[0]
    return min(held, rows)


def _read_dataset(dataset, file_size: int, where: str):
    rows = _stored_rows(dataset, file_size, where)
    try:
        return dataset[:rows] if rows else dataset[:0]
    except OSError as e:
        raise CaptureError(f"{where}: unreadable ({e})") from e


def _read_group(h5, name: str, group, file_size: int, offset: int, f: str) -> Dict[str, Any]:
    """One module group of one HDF5 file: samples, metadata, loss events."""
    np = _numpy()
    import h5py
    where = f"{f}: module {name}"
    if not re.fullmatch(_HOST_TAG + r"\d{2}", name) or not isinstance(group, h5py.Group):
        raise CaptureError(f"{f}: /modules/{name} is no module group")
    metadata = _group_metadata(_attributes(group.attrs), where)
    datasets = sorted((k for k in group.keys() if re.fullmatch(r"ch\d", k)))
    if not datasets:
        raise CaptureError(f"{where} has no channel dataset")
    columns = []
    for d in datasets:
        ds = group[d]
        if not isinstance(ds, h5py.Dataset) or ds.ndim != 1 or ds.dtype.kind != "u" or \
                ds.dtype.itemsize != 2:
            raise CaptureError(f"{where}: {d} is not a dataset of 16-bit samples")
        columns.append(_read_dataset(ds, file_size, f"{where}: {d}"))
    length = min(len(c) for c in columns)
    samples = np.stack([c[:length] for c in columns]).astype(np.uint16)
    events = []
    if "loss_events" in group:
        ds = group["loss_events"]
        # Rows of (channel, index, last index, later undetectable); files written before
        # losses had ranges hold the first two.
        if not isinstance(ds, h5py.Dataset) or ds.ndim != 2 or ds.shape[1] not in (2, 4) or \
                ds.dtype.kind not in "ui":
            raise CaptureError(f"{where}: loss_events is not a table of (channel, index, "
                               "last index, later undetectable)")
        table = _read_dataset(ds, file_size, f"{where}: loss_events")
        for row in table.tolist():
            c, first = int(row[0]), int(row[1])
            last, later = (int(row[2]), int(row[3])) if len(row) == 4 else (first, 0)
            if c not in (0, 1) or last < first or later not in (0, 1):
                raise CaptureError(f"{where}: loss_events holds a row that is no loss: "
                                   f"{row}")
            events.append(LossRange(c, first, last, bool(later)))
    first = _first_frame(metadata, where)
    if first is not None and first != offset:
        raise CaptureError(f"{where} begins at frame {first}, but the parts before it end "
                           f"at frame {offset}")
    return {"samples": samples, "metadata": metadata, "events": events}


class _unreadable:
    """HDF5's own failures inside a file (a damaged index, a link to nowhere) as the
    CaptureError they are."""

    def __init__(self, path: str) -> None:
        self.path = path

    def __enter__(self) -> None:
        return None

    def __exit__(self, kind, error, trace) -> bool:
        if isinstance(error, (OSError, KeyError, RuntimeError)) and \
                not isinstance(error, (FileNotFoundError, PermissionError)):
            raise CaptureError(f"{self.path}: unreadable ({error})") from error
        return False


def _read_hdf5(path: str) -> Capture:
    np = _numpy()
    try:
        import h5py
    except ImportError as e:
        raise ImportError("reading HDF5 captures needs h5py (python3-h5py)") from e
    files = _parts(path)
    if not files:
        raise FileNotFoundError(f"{path}: no such capture (nor split parts of it)")
    modules: Dict[Tuple[str, int], Dict[str, Any]] = {}
    file_metadata: Dict[str, Any] = {}
    for f in files:
        file_size = os.path.getsize(f)
        try:
            # Reader mode opens a capture still being written, or one whose writer was
            # killed.
            h5 = h5py.File(f, "r", swmr=True)
        except (FileNotFoundError, PermissionError):
            raise
        except OSError as e:
            raise CaptureError(f"{f}: not an HDF5 file that opens ({e})") from e
        with h5, _unreadable(f):
            if not file_metadata:
                file_metadata = _attributes(h5.attrs)
            if "modules" not in h5 or not isinstance(h5["modules"], h5py.Group):
                raise CaptureError(f"{f}: no /modules group")
            for name, group in h5["modules"].items():
                tag = re.fullmatch(_HOST_TAG + r"(\d{2})", name)
                key = (tag.group(1) or "", int(tag.group(2))) if tag else ("", -1)
                entry = modules.setdefault(key, {"pieces": [], "parts": [],
                                                       "events": [], "frames": 0,
                                                       "files": []})
                part = _read_group(h5, name, group, file_size, entry["frames"], f)
                entry["events"].extend(part["events"])
                entry["pieces"].append(part["samples"])
                entry["parts"].append(part["metadata"])
                entry["frames"] += part["samples"].shape[1]
                entry["files"].append(f)
    result = []
    for (host, module_id), entry in modules.items():
        pieces = entry["pieces"]
        samples = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=1)
        metadata = entry["parts"][0]
        name = (host + "-" if host else "") + f"{module_id:02d}"
        result.append(ModuleCapture(module_id, samples,
                                    _rate(metadata, f"{entry['files'][0]}: module {name}"),
                                    metadata, entry["events"], entry["files"],
                                    entry["parts"] if len(pieces) > 1 else [],
                                    host=host or None))
    return Capture(path, "hdf5", result, file_metadata)


def read_capture(path: str, units: bool = False) -> Capture:
    """Loads the capture written to ``path`` (the name given to ``quelbrin acquire -o``).

    Samples are counts (uint16) as stored. With ``units=True`` a module whose capture
    records a calibration has its samples as float64 in each channel's unit (a channel
    without a scale as its counts), and ``module.units`` names them; a capture without a
    calibration stays in counts. A CSV written with ``--units`` holds values and reads
    only with ``units=True``.

    Raises FileNotFoundError when nothing of that name exists, and CaptureError, with
    the fault that revealed it as its cause, when what exists is not a capture the tool
    writes or its parts do not fit together. What a reader allocates is bounded by the
    size of the files it reads.
    """
    path = os.fspath(path)
    form = format_of(path)
    if form == "hdf5":
        capture = _read_hdf5(path)
    else:
        per_module = _module_files(path) if not os.path.isfile(path) else {}
        if per_module:
            modules = [_read_joined(p, form, module_id, host or None, units)
                       for (host, module_id), p in per_module.items()]
        else:
            modules = [_read_joined(path, form, None, None, units)]
        capture = Capture(path, form, modules, {})
    if units:
        for module in capture:
            module._to_units()
    return capture
