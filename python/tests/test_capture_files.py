"""read_capture on files made by hand: damaged and hostile ones are refused with
CaptureError (the fault that revealed them as its cause) within a bounded allocation, and a
WAV whose writer was killed before it brought its header up to date reads whole.

No tool is needed: each file is built here, small, to show one fault.
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys

import pytest

import quelbrin
from conftest import subprocess_env

np = pytest.importorskip("numpy")

COUNTER = (np.arange(3000) % 65536).astype(np.uint16)


def side(path, **fields) -> None:
    with open(str(path) + ".json", "w") as f:
        json.dump(fields, f)


def wav_bytes(frames, rate, data_size=None, riff_size=None, extra=b"") -> bytes:
    """A two-channel 16-bit WAV of `frames` ((N, 2) module values), sizes as given."""
    pcm = (frames.astype(np.int32) - 32768).astype("<i2").tobytes()
    data_size = len(pcm) if data_size is None else data_size
    riff_size = 36 + data_size + len(extra) if riff_size is None else riff_size
    return (b"RIFF" + struct.pack("<I", riff_size) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" +
            struct.pack("<I", data_size) + pcm + extra)


def counter_frames(n):
    c = (np.arange(n) % 65536).astype(np.uint16)
    return np.stack([c, c], axis=1)


# --- hostile files: (name, what to write, the cause expected or None) ------------------

def csv_file(text):
    def make(path):
        path.write_text(text)
    return make


def raw_with(**fields):
    def make(path):
        path.write_bytes(COUNTER.tobytes())
        with open(str(path) + ".json", "wb") as f:
            f.write(fields.pop("_text") if "_text" in fields else json.dumps(fields).encode())
    return make


def wav_cut_in_fmt(path):
    path.write_bytes(wav_bytes(counter_frames(10), 1000)[:30])


def h5(build):
    def make(path):
        h5py = pytest.importorskip("h5py")
        with h5py.File(path, "w") as f:
            build(f)
    return make


def module_group(f, **attrs):
    g = f.create_group("modules/03")
    for k, v in attrs.items():
        g.attrs[k] = v
    return g


def contiguous_never_written(f):
    g = module_group(f)
    g.create_dataset("ch0", shape=(2 ** 33,), dtype="<u2")


def chunk_claiming_gigabytes(f):
    # A chunk of 2**30 samples (2 GiB) stored as 40 bytes that claim to be deflate.
    g = module_group(f)
    d = g.create_dataset("ch0", shape=(2 ** 30,), maxshape=(None,), chunks=(2 ** 30,),
                         dtype="<u2", compression="gzip")
    d.id.write_direct_chunk((0,), bytes(40))


def modules_is_a_dataset(f):
    f.create_dataset("modules", data=[1, 2, 3])


def group_named_oddly(f):
    f.create_group("modules/xy").create_dataset("ch0", data=COUNTER)


def metadata_attribute_not_json(f):
    module_group(f, metadata="{not json").create_dataset("ch0", data=COUNTER)


def truncated(build):
    def make(path):
        h5(build)(path)
        size = os.path.getsize(path)
        with open(path, "r+b") as f:
            f.truncate(size // 2)
    return make


def two_chunks(f):
    module_group(f).create_dataset("ch0", data=np.zeros(8192, np.uint16), chunks=(4096,),
                                   maxshape=(None,))


DEEP = b"[" * 100_000 + b"]" * 100_000

HOSTILE = [
    ("word.csv", csv_file("ch0,ch1\n1,2\n3,abc\n"), None),
    ("fraction.csv", csv_file("ch0,ch1\n1,2\n1.5,3\n"), None),
    ("exponent.csv", csv_file("ch0\n1e3\n"), None),
    ("ragged.csv", csv_file("ch0,ch1\n1,2\n3\n"), ValueError),
    ("empty-cell.csv", csv_file("ch0,ch1\n1,,2\n"), ValueError),
    ("huge.csv", csv_file("ch0\n99999999999999999999999\n"), None),
    ("columns.csv", csv_file("a,b\n1,2\n"), None),
    ("fmt-cut.wav", wav_cut_in_fmt, None),
    ("channels-word.raw", raw_with(channels="two"), None),
    ("channels-bool.raw", raw_with(channels=True), None),
    ("deep.raw", raw_with(_text=DEEP), RecursionError),
    ("latin1.raw", raw_with(_text=b'{"channels": 2, "x": "\xe9"}'), UnicodeDecodeError),
    ("json-nan.raw", raw_with(_text=b"{\"channels\": 2, \"rate\": NaN}"), None),
    ("losses-number.raw", raw_with(channels=2, losses=5), None),
    ("losses-no-frame.raw", raw_with(channels=2, losses=[{"kind": "overrun"}]), None),
    ("losses-strings.raw", raw_with(channels=2, losses=["overrun"]), None),
    ("rate-word.raw", raw_with(channels=2, rate="fast"), None),
    ("first-frame-word.raw", raw_with(channels=2, first_frame="0"), None),
    ("modules-dataset.h5", h5(modules_is_a_dataset), None),
    ("odd-group.h5", h5(group_named_oddly), None),
    ("metadata-attr.h5", h5(metadata_attribute_not_json), ValueError),
    ("cut.h5", truncated(two_chunks), None),
    ("not-hdf5.h5", csv_file("ch0\n1\n"), OSError),
]


@pytest.mark.parametrize("name,make,cause", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_files_raise_capture_error_with_their_cause(tmp_path, name, make, cause):
    path = tmp_path / name
    make(path)
    with pytest.raises(quelbrin.CaptureError) as caught:
        quelbrin.read_capture(str(path))
    assert name.split(".")[0] in str(caught.value) or str(path) in str(caught.value)
    if cause is not None:
        assert isinstance(caught.value.__cause__, cause), repr(caught.value.__cause__)


READ_BOUNDED = r"""
import resource, sys
limit = 1 << 30  # far below what the declared samples would take
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
import quelbrin
try:
    capture = quelbrin.read_capture(sys.argv[1])
except quelbrin.CaptureError as e:
    print("refused", e)
else:
    print("read", capture[3].samples.shape[1])
"""


def run_bounded(path) -> str:
    r = subprocess.run([sys.executable, "-c", READ_BOUNDED, str(path)], capture_output=True,
                       text=True, env=subprocess_env(), timeout=120)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_hdf5_declaring_billions_of_samples_reads_what_it_holds_in_bounded_memory(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "declared.h5"
    with h5py.File(path, "w") as f:
        g = module_group(f)
        for ch in ("ch0", "ch1"):
            # 2**33 samples declared, one chunk of 1,024 written: as a killed capture
            # whose extent was flushed before its last chunks.
            d = g.create_dataset(ch, shape=(2 ** 33,), maxshape=(None,), chunks=(1024,),
                                 dtype="<u2")
            d[:1024] = COUNTER[:1024]
    assert os.path.getsize(path) < 100_000
    assert run_bounded(path).split() == ["read", "1024"]
    module = quelbrin.read_capture(str(path))[3]
    assert np.array_equal(module.samples[1], COUNTER[:1024])


@pytest.mark.parametrize("build", [contiguous_never_written, chunk_claiming_gigabytes])
def test_hdf5_bombs_are_refused_in_bounded_memory(tmp_path, build):
    # Read in a child whose address space is capped: a reader that believed the file
    # would allocate gigabytes.
    path = tmp_path / "bomb.h5"
    h5(build)(path)
    assert os.path.getsize(path) < 100_000
    assert run_bounded(path).startswith("refused ")


@pytest.mark.parametrize("text,expected", [
    ("ch0,ch1\n1,2\n65535,0\n", [[1, 65535], [2, 0]]),
    ("# a comment\nch0,ch1\n1,2\n# between\n3,4\n", [[1, 3], [2, 4]]),
    ("time,ch0,ch1\n0.000000,5,6\n0.000010,7,8\n", [[5, 7], [6, 8]]),
    ("ch0\r\n9\r\n", [[9]]),
    ("ch0,ch1\n", [[], []]),
])
def test_csv_of_whole_samples_reads(tmp_path, text, expected):
    path = tmp_path / "ok.csv"
    path.write_text(text, newline="")
    samples = quelbrin.read_capture(str(path)).modules[0].samples
    assert samples.tolist() == expected


# --- a WAV whose writer was killed ----------------------------------------------------

@pytest.mark.parametrize("data_size,riff_size,tail", [
    (0, 36, b""),               # killed before its first header update
    (4000, 36 + 4000, b""),     # its header as of an earlier flush
    (0, 36, b"\x01\x02\x03"),   # and a frame cut in the middle
], ids=["sizes-0", "stale", "part-frame"])
def test_a_killed_wav_reads_every_whole_frame_with_the_side_file_rate(tmp_path, data_size,
                                                                        riff_size, tail):
    path = tmp_path / "killed.wav"
    frames = counter_frames(5000)
    path.write_bytes(wav_bytes(frames, 0, data_size, riff_size) + tail)
    side(path, channels=2, rate=100000, complete=False, module={"id": 4})
    module = quelbrin.read_capture(str(path))[4]
    assert module.header_short
    assert module.frames == 5000
    assert np.array_equal(module.samples.T, frames)
    assert module.rate == 100000


def test_a_complete_wav_with_its_info_chunk_is_not_short(tmp_path):
    path = tmp_path / "done.wav"
    info = b"INFO" + b"ICMT" + struct.pack("<I", 2) + b"{}"
    frames = counter_frames(100)
    path.write_bytes(wav_bytes(frames, 50000, extra=b"LIST" + struct.pack("<I", len(info)) +
                               info))
    module = quelbrin.read_capture(str(path)).modules[0]
    assert not module.header_short
    assert module.frames == 100
    assert module.rate == 50000
    assert module.metadata["info"] == {"ICMT": "{}"}


def test_a_killed_wav_without_any_rate_says_none(tmp_path):
    path = tmp_path / "norate.wav"
    path.write_bytes(wav_bytes(counter_frames(10), 0, 0, 36))
    module = quelbrin.read_capture(str(path)).modules[0]
    assert module.header_short and module.frames == 10
    assert module.rate is None
