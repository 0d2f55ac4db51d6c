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
import os
import re
import struct
from typing import Any, Dict, Iterator, List, Optional, Tuple

#: The file name extensions of each format, as the tool takes them.
FORMATS = {"csv": (".csv",), "raw": (".raw",), "wav": (".wav",), "hdf5": (".h5", ".hdf5")}

_MODULE_PART = re.compile(r"-m(\d{2})$")
_SPLIT_PART = re.compile(r"-(\d{4,})$")


class CaptureError(ValueError):
    """A file is not a capture the tool writes, or its parts do not fit together."""


class ModuleCapture:
    """The samples of one module.

    ``samples`` has one row per channel (``samples[0]`` is channel 0); ``rate`` is the
    rate the capture records (None when the file records none); ``metadata`` is what the
    capture says about itself (the side JSON, the HDF5 attributes); ``loss_events`` lists
    (channel, frame index) pairs where samples were lost; ``parts`` holds the metadata of
    each part of a split capture, in order.
    """

    def __init__(self, module_id: int, samples: Any, rate: Optional[float],
                 metadata: Dict[str, Any], loss_events: List[Tuple[int, int]],
                 files: List[str], parts: List[Dict[str, Any]]) -> None:
        self.id = module_id
        self.samples = samples
        self.rate = rate
        self.metadata = metadata
        self.loss_events = loss_events
        self.files = files
        self.parts = parts

    @property
    def channels(self) -> int:
        return int(self.samples.shape[0])

    @property
    def frames(self) -> int:
        return int(self.samples.shape[1])

    def channel(self, index: int) -> Any:
        return self.samples[index]

    def __repr__(self) -> str:
        return (f"ModuleCapture(id={self.id}, channels={self.channels}, "
                f"frames={self.frames}, rate={self.rate})")


class Capture:
    """A capture of one module or several, by module ID in the order they were recorded."""

    def __init__(self, path: str, format: str, modules: List[ModuleCapture],
                 metadata: Dict[str, Any]) -> None:
        self.path = path
        self.format = format
        self.modules = modules
        self.metadata = metadata

    def module(self, module_id: int) -> ModuleCapture:
        for m in self.modules:
            if m.id == module_id:
                return m
        raise KeyError(f"the capture holds no module {module_id}: it holds "
                       f"{[m.id for m in self.modules]}")

    def __getitem__(self, module_id: int) -> ModuleCapture:
        return self.module(module_id)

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


def _side_metadata(path: str) -> Dict[str, Any]:
    side = path + ".json"
    if not os.path.isfile(side):
        return {}
    with open(side, encoding="utf-8") as f:
        metadata = json.load(f)
    if not isinstance(metadata, dict):
        raise CaptureError(f"{side}: not a JSON object")
    return metadata


def _loss_events(metadata: Dict[str, Any]) -> List[Tuple[int, int]]:
    """(channel, frame index) of every loss a capture's metadata lists; a loss of every
    channel (a channel of null) gives a pair for each."""
    events = []
    channels = int(metadata.get("channels") or 1)
    for event in metadata.get("losses") or []:
        if not isinstance(event, dict) or not isinstance(event.get("frame"), int):
            continue
        channel = event.get("channel")
        for c in ([channel] if isinstance(channel, int) else range(channels)):
            events.append((int(c), int(event["frame"])))
    return events


def _rate(metadata: Dict[str, Any]) -> Optional[float]:
    rate = metadata.get("rate")
    if isinstance(rate, dict):
        rate = rate.get("value")
    return float(rate) if isinstance(rate, (int, float)) and not isinstance(rate, bool) \
        else None


def _read_csv(path: str):
    np = _numpy()
    with open(path, encoding="ascii", newline="") as f:
        header = f.readline()
        while header.startswith("#"):
            header = f.readline()
        columns = [c.strip() for c in header.strip().split(",")]
        sample_columns = [i for i, c in enumerate(columns) if re.fullmatch(r"ch\d", c)]
        if not sample_columns:
            raise CaptureError(f"{path}: no header row naming the channels (ch0,ch1)")
        body = f.read()
    if not body.strip():
        return np.zeros((len(sample_columns), 0), dtype=np.uint16)
    table = np.loadtxt(body.splitlines(), delimiter=",", ndmin=2, comments="#",
                       usecols=sample_columns, dtype=np.int64)
    if table.size and (table.min() < 0 or table.max() > 65535):
        raise CaptureError(f"{path}: a sample outside 0 to 65535")
    return np.ascontiguousarray(table.T.astype(np.uint16))


def _read_interleaved(data: bytes, channels: int, flip: int, path: str):
    np = _numpy()
    if channels not in (1, 2):
        raise CaptureError(f"{path}: {channels} channels (the tool writes 1 or 2)")
    frame_bytes = 2 * channels
    whole = len(data) // frame_bytes * frame_bytes
    values = np.frombuffer(data[:whole], dtype="<u2") ^ np.uint16(flip)
    return np.ascontiguousarray(values.reshape(-1, channels).T.astype(np.uint16))


def _read_raw(path: str, metadata: Dict[str, Any]):
    channels = int(metadata.get("channels", 0))
    if not channels:
        raise CaptureError(f"{path}: no channel count (its side file {path}.json is missing)")
    with open(path, "rb") as f:
        return _read_interleaved(f.read(), channels, 0, path)


def _read_wav(path: str) -> Tuple[Any, Dict[str, Any]]:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise CaptureError(f"{path}: not a RIFF/WAVE file")
    at = 12
    channels = rate = None
    info: Dict[str, Any] = {}
    samples = None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        body_at = at + 8
        if kind == b"data":
            # A header written for a stream of unknown length says 0xFFFFFFFF.
            end = len(data) if size == 0xFFFFFFFF else min(len(data), body_at + size)
            if channels is None:
                raise CaptureError(f"{path}: data before the fmt chunk")
            samples = _read_interleaved(data[body_at:end], channels, 0x8000, path)
            at = end + (end - body_at) % 2
            continue
        body = data[body_at:body_at + size]
        if kind == b"fmt ":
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
    metadata: Dict[str, Any] = {"format": "wav", "channels": channels, "rate": rate}
    if info:
        metadata["info"] = info
    return samples, metadata


def _read_flat(path: str, form: str) -> Tuple[Any, Dict[str, Any]]:
    """One file of one module: its samples and its metadata."""
    metadata = _side_metadata(path)
    if form == "csv":
        samples = _read_csv(path)
    elif form == "raw":
        samples = _read_raw(path, metadata)
    else:
        samples, header = _read_wav(path)
        metadata = {**header, **metadata}
    return samples, metadata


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


def _module_files(path: str) -> Dict[int, str]:
    """NAME-m03.EXT beside NAME.EXT: the names of each module's own capture."""
    stem, extension = os.path.splitext(path)
    found = {}
    for p in glob.glob(glob.escape(stem) + "-m[0-9][0-9]*" + glob.escape(extension)):
        rest = os.path.splitext(p)[0][len(stem):]
        match = re.fullmatch(r"-m(\d{2})(-\d{4,})?", rest)
        if match:
            found[int(match.group(1))] = stem + "-m" + match.group(1) + extension
    return dict(sorted(found.items()))


def _first_frame(metadata: Dict[str, Any]) -> Optional[int]:
    value = metadata.get("first_frame")
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _module_id(metadata: Dict[str, Any]) -> int:
    value = metadata.get("module")
    if isinstance(value, dict):
        value = value.get("id")
    return int(value) if isinstance(value, int) and not isinstance(value, bool) else 0


def _read_joined(path: str, form: str, module_id: Optional[int]) -> ModuleCapture:
    np = _numpy()
    files = _parts(path)
    if not files:
        raise FileNotFoundError(f"{path}: no such capture (nor split parts of it)")
    pieces, parts, events = [], [], []
    frames = 0
    for f in files:
        samples, metadata = _read_flat(f, form)
        first = _first_frame(metadata)
        if first is not None and first != frames:
            raise CaptureError(f"{f}: begins at frame {first}, but the parts before it end "
                               f"at frame {frames}")
        if pieces and samples.shape[0] != pieces[0].shape[0]:
            raise CaptureError(f"{f}: {samples.shape[0]} channels, the first part "
                               f"{pieces[0].shape[0]}")
        # Frame indexes count from the start of the recording, not of the part.
        events.extend(e for e in _loss_events(metadata) if e not in events)
        pieces.append(samples)
        parts.append(metadata)
        frames += samples.shape[1]
    samples = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=1)
    metadata = parts[0]
    if module_id is None:
        module_id = _module_id(metadata)
    return ModuleCapture(module_id, samples, _rate(metadata), metadata, events, files,
                         parts if len(parts) > 1 else [])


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
    text = out.get("metadata")
    if isinstance(text, str):
        try:
            out["metadata"] = json.loads(text)
        except ValueError:
            pass
    return out


def _read_hdf5(path: str) -> Capture:
    np = _numpy()
    try:
        import h5py
    except ImportError as e:
        raise ImportError("reading HDF5 captures needs h5py (python3-h5py)") from e
    files = _parts(path)
    if not files:
        raise FileNotFoundError(f"{path}: no such capture (nor split parts of it)")
    modules: Dict[int, Dict[str, Any]] = {}
    file_metadata: Dict[str, Any] = {}
    for f in files:
        # Reader mode opens a capture still being written, or one whose writer was killed.
        with h5py.File(f, "r", swmr=True) as h5:
            if not file_metadata:
                file_metadata = _attributes(h5.attrs)
            if "modules" not in h5:
                raise CaptureError(f"{f}: no /modules group")
            for name, group in h5["modules"].items():
                module_id = int(name)
                entry = modules.setdefault(module_id, {"pieces": [], "parts": [],
                                                       "events": [], "frames": 0})
                metadata = _attributes(group.attrs)
                datasets = sorted((k for k in group.keys() if re.fullmatch(r"ch\d", k)))
                if not datasets:
                    raise CaptureError(f"{f}: module {name} has no channel dataset")
                columns = [group[d][()] for d in datasets]
                length = min(len(c) for c in columns)
                samples = np.stack([c[:length] for c in columns]).astype(np.uint16)
                offset = entry["frames"]
                if "loss_events" in group:
                    for c, i in group["loss_events"][()].tolist():
                        entry["events"].append((int(c), int(i)))
                first = _first_frame(metadata)
                if first is not None and first != offset:
                    raise CaptureError(f"{f}: module {name} begins at frame {first}, but "
                                       f"the parts before it end at frame {offset}")
                entry["pieces"].append(samples)
                entry["parts"].append(metadata)
                entry["frames"] += samples.shape[1]
                entry.setdefault("files", []).append(f)
    result = []
    for module_id, entry in modules.items():
        pieces = entry["pieces"]
        samples = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=1)
        metadata = entry["parts"][0]
        result.append(ModuleCapture(module_id, samples, _rate(metadata), metadata,
                                    entry["events"], entry["files"],
                                    entry["parts"] if len(pieces) > 1 else []))
    return Capture(path, "hdf5", result, file_metadata)


def read_capture(path: str) -> Capture:
    """Loads the capture written to ``path`` (the name given to ``quelbrin acquire -o``).

    Raises FileNotFoundError when nothing of that name exists, CaptureError when what
    exists is not a capture the tool writes or its parts do not fit together.
    """
    path = os.fspath(path)
    form = format_of(path)
    if form == "hdf5":
        return _read_hdf5(path)
    per_module = _module_files(path) if not os.path.isfile(path) else {}
    if per_module:
        modules = [_read_joined(p, form, module_id) for module_id, p in per_module.items()]
    else:
        modules = [_read_joined(path, form, None)]
    return Capture(path, form, modules, {})
